// Images and surfaces: a bitmap with an origin and two permission flags.
//
// An image file, a blank picture, the back buffer and every widget's drawing
// area are all a gfx_image. Drawing coordinates (u, v) address bitmap pixel
// (u - x, v - y); the image rect {x, y, x + width, y + height} is the area the
// pixels cover in drawing coordinates. A surface made for a rectangle of
// another surface holds a view of its parent's bitmap (bitmap_sub_view): it
// must be freed before the parent's pixels go, and made again after the parent
// is resized. The blits clip everything to both images, then call bitmap_blit.
//
// UI thread only; records come from the UI pool. Each record owns its bitmap
// (for a surface, the view record).
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/bitmap.h"

enum : u32 {
    GFX_IMAGE_SOURCE = 1,   // flag bit 0: may be the source of a blit
    GFX_IMAGE_DRAWABLE = 2, // flag bit 1: may be drawn on
    GFX_IMAGE_KIND_BLANK = 0,
    GFX_IMAGE_KIND_FILE = 3,
};

struct gfx_image {
    i32 x; // origin
    i32 y;
    bitmap *bmp; // null for a surface whose rectangle was clipped away
    u32 kind;       // carried along unchanged: 3 for file images, 0 for blank ones
    u32 flags;      // GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE
};

// A new image at (0, 0) with a zeroed bitmap: RGB565 for 16 bits, else
// format 5 with alpha 255. Null when the bitmap or record cannot be made.
gfx_image *gfx_image_create_blank(const gfx_size *size, i32 bpp, u32 flags);
// An image record over an existing bitmap, which it then owns; null when the
// record cannot be made (the bitmap is left to the caller).
gfx_image *gfx_image_wrap(bitmap *bm, u32 kind, u32 flags);
i32 gfx_image_free(gfx_image *image);
void gfx_image_size(const gfx_image *image, gfx_size *out);
void gfx_image_rect(const gfx_image *image, gfx_rect *out);
i32 gfx_image_bpp(const gfx_image *image);
i32 gfx_image_is_empty(const gfx_image *image);
// bitmap_resize of the image's bitmap, with its results. Surfaces made over
// the image before are stale afterwards.
i32 gfx_image_resize(gfx_image *image, const gfx_size *size);
// A new image at (0, 0) with the same kind and flags and the bitmap scaled.
gfx_image *gfx_image_scale(const gfx_image *image, i32 width, i32 height);

// The surface for a rectangle of a surface. keep_coordinates 1: it keeps the
// parent's coordinates; 0: its coordinates start at the rectangle's top-left.
// A rectangle wholly outside gives a surface without bitmap. Null only for a
// null argument or when memory runs out.
gfx_image *gfx_surface_sub(const gfx_image *surface, const gfx_rect *rect, i32 keep_coordinates);

// Blits source rect (default: the image rect) of image to the destination
// rect (default: the surface's image rect): source pixel (s.left + u, s.top +
// v) lands on (d.left + u, d.top + v), only pixels inside both images are
// touched. 1 for a missing record or bitmap, an image without
// GFX_IMAGE_SOURCE or a surface without GFX_IMAGE_DRAWABLE; 0 when nothing
// is left after clipping; else bitmap_blit's result.
i32 gfx_blit(gfx_image *surface, const gfx_image *image, const gfx_rect *drect,
             const gfx_rect *srect, i32 alpha, i32 blend);
// The same with a bare bitmap at (0, 0) as source; it needs no flag.
i32 gfx_blit_bitmap(gfx_image *surface, const bitmap *bm, const gfx_rect *drect,
                    const gfx_rect *srect, i32 alpha, i32 blend);
// Repeats the source rect across and down the destination rect from its
// top-left corner, never stretched; the last column and row are cut. 1 for a
// null surface or image, or when a tile's blit answers non-zero; else 0.
i32 gfx_blit_tiled(gfx_image *surface, const gfx_image *image, const gfx_rect *drect,
                   const gfx_rect *srect, i32 alpha, i32 blend);

// Whether the surface may be drawn on (it has a bitmap and GFX_IMAGE_DRAWABLE).
bool gfx_surface_drawable(const gfx_image *surface);
