// Drawing primitives: lines, rectangles, rounded rectangles, solid fills and
// vertical gradients.
//
// Pixels are stored directly in the bitmap's format, never blended: a
// colour's alpha byte is stored as it is where the format has one. Each
// primitive has a bitmap routine and a surface entry point that works in the
// surface's drawing coordinates. Nothing is ever written outside the bitmap
// (for a surface: outside its view), whatever the coordinates; the work done
// is bounded by the bitmap's size, not by the coordinates.
//
// A pen width below 1 draws as 1. UI thread only.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/gfx_types.h"

// Rounded corners wider or higher than this are refused (-1): no screen is
// that large, and the arc walk takes as many steps as the radii.
enum : i32 { GFX_MAX_CORNER = 32767 };

// Bitmap routines: 0 done; -1 for a null bitmap or pen, or as stated.

// The end point is never drawn. Horizontal and vertical lines go only towards
// larger coordinates (a backward one draws nothing) and are pen-width thick
// downwards or to the right; other slopes are one pixel wide (Bresenham).
// A dotted pen draws the steps with an even index only.
i32 bitmap_draw_line(bitmap *bm, const gfx_pen *pen, i32 x0, i32 y0, i32 x1, i32 y1);
// A one-pixel outline in the pen's colour, the inside filled with the brush
// when there is one; a rectangle no more than twice the pen width wide or
// high becomes the line from (x, y) to (x + width, y + height). -1 for a
// negative width or height.
i32 bitmap_draw_rect(bitmap *bm, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                     i32 width, i32 height);
// Corners are quarter ellipses of corner_w x corner_h. Outlined, the shape
// reaches column x + width and row y + height with a one-pixel pen, and ends at
// x + width - 1, y + height - 1 with a wider one. Filled, it covers columns x
// .. x + width - 1. The caller's pen is left as it is.
i32 bitmap_draw_round_rect(bitmap *bm, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                           i32 width, i32 height, i32 corner_w, i32 corner_h);
// Fills rect (the whole bitmap when null) clipped to the bitmap. 0 for a null
// bitmap; -1 when the clipped rect is inverted.
i32 bitmap_fill_colour(bitmap *bm, gfx_colour argb, const gfx_rect *rect);
// Row i of height rows gets top + (bottom - top) * i / height per channel
// (truncated) with alpha 0xFF. -1 for a null bitmap.
i32 bitmap_fill_gradient(bitmap *bm, i32 x, i32 y, i32 width, i32 height, gfx_colour top,
                         gfx_colour bottom);

// Surface entry points: 1, drawing nothing, for a surface without bitmap or
// without GFX_IMAGE_DRAWABLE; otherwise the bitmap routine's result.
i32 gfx_draw_line(gfx_image *surface, const gfx_pen *pen, i32 x0, i32 y0, i32 x1, i32 y1);
i32 gfx_fill_rect(gfx_image *surface, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                  i32 width, i32 height);
i32 gfx_round_rect(gfx_image *surface, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                   i32 width, i32 height, i32 corner_w, i32 corner_h);
i32 gfx_fill_colour(gfx_image *surface, gfx_colour argb, const gfx_rect *rect);
i32 gfx_fill_gradient(gfx_image *surface, i32 x, i32 y, i32 width, i32 height, gfx_colour top,
                      gfx_colour bottom);
