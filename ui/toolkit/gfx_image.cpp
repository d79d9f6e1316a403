/*
 * Keeps bitmaps in records with an origin and permission flags, cuts drawing surfaces out of them,
 * and clips blits before bitmap_blit sees them. The blit entry points widen their rects to 64
 * bits, replace a missing one by the image's own area, and pass both to blit_clipped, which turns
 * drawing coordinates into bitmap pixels; tiling takes that path once per tile. Records start
 * zeroed in alloc_image. A record owns its bitmap once gfx_image_wrap succeeds; when it fails, the
 * caller still has to free the bitmap.
 */
#include "ui/toolkit/gfx_image.h"

#include <cstring>

#include "base/kx_mem.h"

namespace {

// Rect arithmetic in 64 bits: callers' coordinates may be anywhere in the
// 32-bit range, and their sums and differences must not wrap.
struct rect64 {
    i64 left, top, right, bottom;
};

rect64 widen(const gfx_rect &r) {
    return {r.left, r.top, r.right, r.bottom};
}

// Inverted rects count as empty, which is how a failed intersection shows up.
bool empty64(const rect64 &r) {
    return r.left >= r.right || r.top >= r.bottom;
}

// Disjoint inputs give an inverted rect, not a cleared one: 0..10 with 20..30 gives 20..10.
// Further intersections keep it inverted, so one empty64 test at the end of a chain is enough.
rect64 intersect(const rect64 &a, const rect64 &b) {
    return {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
            a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
}

rect64 offset(const rect64 &r, i64 dx, i64 dy) {
    return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Only called on rects already clipped to a bitmap, so the values fit.
gfx_rect narrow(const rect64 &r) {
    return {(i32)r.left, (i32)r.top, (i32)r.right, (i32)r.bottom};
}

// Without a bitmap the rect has no area but keeps its origin, so whatever is clipped against it
// comes out empty.
rect64 image_rect64(const gfx_image *image) {
    if (image->bmp == nullptr) return {image->x, image->y, image->x, image->y};
    return {image->x, image->y, (i64)image->x + image->bmp->width,
            (i64)image->y + image->bmp->height};
}

// The zeroing matters: it gives the origin (0, 0) and the null bitmap that gfx_surface_sub returns
// for a rectangle clipped away.
gfx_image *alloc_image() {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(gfx_image), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(gfx_image));
    return static_cast<gfx_image *>(p);
}

// The clipped blit of a source whose pixels cover src_area (drawing
// coordinates of the source, origin at its top-left).
i32 blit_clipped(gfx_image *surface, const bitmap *src, const rect64 &src_area, const rect64 &d,
                 const rect64 &s, i32 alpha, i32 blend) {
    rect64 surf = image_rect64(surface);
    // Both clipped rects relative to their own unclipped top-left, intersected.
    rect64 sc = offset(intersect(s, src_area), -s.left, -s.top);
    rect64 dc = offset(intersect(d, surf), -d.left, -d.top);
    // With both rects measured from their own corner, the overlap is what both sides can supply,
    // and the smaller extent wins without stretching. Example: d columns -5..15 on a surface
    // starting at 0, s columns 0..20 of a 20-wide source: sc is 0..20, dc is 5..20, common is
    // 5..20. That becomes destination pixels 0..15 and source pixels 5..20.
    rect64 common = intersect(sc, dc);
    if (empty64(common)) return 0;
    // Adding the rect's corner returns to drawing coordinates, and taking off the origin gives
    // bitmap pixels.
    gfx_rect dst_px = narrow(offset(common, d.left - surface->x, d.top - surface->y));
    gfx_rect src_px = narrow(offset(common, s.left - src_area.left, s.top - src_area.top));
    return bitmap_blit(surface->bmp, src, &dst_px, &src_px, alpha, blend);
}

} // namespace

// A null bm is accepted and gives a record without bitmap.
gfx_image *gfx_image_wrap(bitmap *bm, u32 kind, u32 flags) {
    gfx_image *image = alloc_image();
    if (image == nullptr) return nullptr;
    image->bmp = bm;
    image->kind = kind;
    image->flags = flags;
    return image;
}

gfx_image *gfx_image_create_blank(const gfx_size *size, i32 bpp, u32 flags) {
    if (size == nullptr) return nullptr;
    bitmap *bm = bpp == 16 ? bitmap_create(size->width, size->height, 16, PIXEL_RGB565)
                           : bitmap_create(size->width, size->height, bpp, PIXEL_ARGB);
    if (bm == nullptr) return nullptr;
    gfx_image *image = gfx_image_wrap(bm, GFX_IMAGE_KIND_BLANK, flags);
    if (image == nullptr) bitmap_free(bm);
    return image;
}

// The bitmap goes first, since its pointer is read from the record. For a surface it is the view
// made by bitmap_sub_view.
i32 gfx_image_free(gfx_image *image) {
    if (image == nullptr) return 0;
    if (image->bmp != nullptr) bitmap_free(image->bmp);
    kx_ui_mem_free(image);
    return 0;
}

void gfx_image_size(const gfx_image *image, gfx_size *out) {
    if (out == nullptr) return;
    bool has = image != nullptr && image->bmp != nullptr;
    out->width = has ? image->bmp->width : 0;
    out->height = has ? image->bmp->height : 0;
}

void gfx_image_rect(const gfx_image *image, gfx_rect *out) {
    if (out == nullptr) return;
    if (image == nullptr) {
        *out = {0, 0, 0, 0};
        return;
    }
    // Saturated: an origin near the end of the range must not wrap the rect.
    rect64 r = image_rect64(image);
    // Only the far edges can pass the 32-bit range: x = 2147483600 with width 100 gives right =
    // 2147483647.
    auto clamp = [](i64 v) { return (i32)(v > INT32_MAX ? INT32_MAX : v); };
    *out = {image->x, image->y, clamp(r.right), clamp(r.bottom)};
}

i32 gfx_image_bpp(const gfx_image *image) {
    return image == nullptr ? -1 : bitmap_bpp(image->bmp);
}

i32 gfx_image_is_empty(const gfx_image *image) {
    return image == nullptr || image->bmp == nullptr ? 1 : 0;
}

// The record keeps its bitmap pointer, origin and flags; only the bitmap behind it is changed.
i32 gfx_image_resize(gfx_image *image, const gfx_size *size) {
    if (image == nullptr) return 1;
    return bitmap_resize(image->bmp, size);
}

gfx_image *gfx_image_scale(const gfx_image *image, i32 width, i32 height) {
    if (image == nullptr || image->bmp == nullptr) return nullptr;
    bitmap *bm = bitmap_scale(image->bmp, width, height);
    if (bm == nullptr) return nullptr;
    gfx_image *out = gfx_image_wrap(bm, image->kind, image->flags);
    if (out == nullptr) bitmap_free(bm);
    return out;
}

gfx_image *gfx_surface_sub(const gfx_image *surface, const gfx_rect *rect, i32 keep_coordinates) {
    if (surface == nullptr || rect == nullptr) return nullptr;
    gfx_image *sub = alloc_image();
    if (sub == nullptr) return nullptr;
    sub->kind = surface->kind;
    sub->flags = surface->flags;
    rect64 parent = image_rect64(surface);
    rect64 want = widen(*rect);
    rect64 left = intersect(want, parent);
    // Not a failure: the record is returned without bitmap, and blits onto it are refused with 1.
    if (surface->bmp == nullptr || empty64(left)) return sub;
    // Taking off the parent's origin turns drawing coordinates into pixels of the parent's bitmap.
    gfx_rect px = narrow(offset(left, -(i64)surface->x, -(i64)surface->y));
    sub->bmp = bitmap_sub_view(surface->bmp, &px);
    if (sub->bmp == nullptr) {
        kx_ui_mem_free(sub);
        return nullptr;
    }
    if (keep_coordinates) {
        // The clipped corner, not the requested one, is where the view's first pixel lies in the
        // parent's coordinates.
        sub->x = (i32)left.left;
        sub->y = (i32)left.top;
    } else {
        // (0, 0) stays at the requested corner even when that part was clipped away. With the
        // parent starting at 0 and a request from -10, the view's first column is column 10 of the
        // request, so x becomes 10.
        sub->x = want.left < parent.left ? (i32)(parent.left - want.left) : 0;
        sub->y = want.top < parent.top ? (i32)(parent.top - want.top) : 0;
    }
    return sub;
}

bool gfx_surface_drawable(const gfx_image *surface) {
    return surface != nullptr && surface->bmp != nullptr && (surface->flags & GFX_IMAGE_DRAWABLE);
}

namespace {

// Runs before any rect is built, because image_rect64 reads through the record without a null
// check.
bool blit_refused(const gfx_image *surface, const gfx_image *image) {
    return image == nullptr || image->bmp == nullptr || !(image->flags & GFX_IMAGE_SOURCE) ||
           !gfx_surface_drawable(surface);
}

} // namespace

i32 gfx_blit(gfx_image *surface, const gfx_image *image, const gfx_rect *drect,
             const gfx_rect *srect, i32 alpha, i32 blend) {
    if (blit_refused(surface, image)) return 1;
    // The default begins at the surface's origin, so the source's corner lands there and not
    // necessarily at (0, 0).
    rect64 d = drect != nullptr ? widen(*drect) : image_rect64(surface);
    rect64 s = srect != nullptr ? widen(*srect) : image_rect64(image);
    return blit_clipped(surface, image->bmp, image_rect64(image), d, s, alpha, blend);
}

i32 gfx_blit_bitmap(gfx_image *surface, const bitmap *bm, const gfx_rect *drect,
                    const gfx_rect *srect, i32 alpha, i32 blend) {
    if (bm == nullptr || !gfx_surface_drawable(surface)) return 1;
    rect64 area = {0, 0, bm->width, bm->height};
    rect64 d = drect != nullptr ? widen(*drect) : image_rect64(surface);
    rect64 s = srect != nullptr ? widen(*srect) : area;
    return blit_clipped(surface, bm, area, d, s, alpha, blend);
}

i32 gfx_blit_tiled(gfx_image *surface, const gfx_image *image, const gfx_rect *drect,
                   const gfx_rect *srect, i32 alpha, i32 blend) {
    if (blit_refused(surface, image)) return 1;
    rect64 d = drect != nullptr ? widen(*drect) : image_rect64(surface);
    rect64 s = srect != nullptr ? widen(*srect) : image_rect64(image);
    i64 tw = s.right - s.left, th = s.bottom - s.top;
    // An empty tile would never advance. Tiles wholly outside the surface draw
    // nothing, so the walk starts at the first one that can touch it and stops
    // after the last; the pattern keeps its phase at D's top-left.
    if (tw <= 0 || th <= 0) return 0;
    rect64 visible = intersect(d, image_rect64(surface));
    if (empty64(visible)) return 0;
    // Skips whole tiles left of the visible part. With d.left = -25, tw = 10 and visible.left = 0,
    // 25 / 10 * 10 = 20 and the walk starts at -5, whose tile covers -5..5.
    i64 x0 = d.left + (visible.left - d.left) / tw * tw;
    for (i64 y = d.top + (visible.top - d.top) / th * th; y < visible.bottom; y += th) {
        // Only the destination is shortened for the last row; blit_clipped drops the source rows
        // beyond it.
        i64 bottom = y + th < d.bottom ? y + th : d.bottom;
        for (i64 x = x0; x < visible.right; x += tw) {
            rect64 tile_s = s;
            i64 right = x + tw;
            if (right > d.right) {
                // The last column is cut on both sides: a 10-wide tile at x = 20 with d.right = 24
                // uses the first 4 source columns.
                tile_s.right = s.left + (d.right - x);
                right = d.right;
            }
            rect64 tile_d = {x, y, right, bottom};
            // The first tile that fails ends the walk; tiles drawn before it stay on the surface.
            if (blit_clipped(surface, image->bmp, image_rect64(image), tile_d, tile_s, alpha,
                             blend) != 0)
                return 1;
        }
    }
    return 0;
}
