#include "ui/toolkit/gfx_draw.h"

#include <cstring>

namespace {

// Coordinates are carried in 64 bits: a surface's origin subtracted from a
// caller's coordinate, or a width added to it, must never wrap.

i64 pen_width(const gfx_pen *pen) {
    return pen->width < 1 ? 1 : pen->width;
}

i64 max64(i64 a, i64 b) {
    return a > b ? a : b;
}

i64 min64(i64 a, i64 b) {
    return a < b ? a : b;
}

void store(u8 *p, i32 bytes, u32 v) {
    if (bytes == 4) {
        std::memcpy(p, &v, 4);
    } else {
        p[0] = (u8)v;
        p[1] = (u8)(v >> 8);
        if (bytes == 3) p[2] = (u8)(v >> 16);
    }
}

void put(bitmap *bm, i64 x, i64 y, u32 value) {
    if (x < 0 || y < 0 || x >= bm->width || y >= bm->height) return;
    store(bm->pixels + y * bm->stride + x * (bm->bpp / 8), bm->bpp / 8, value);
}

// Every pixel of {l, t, r, b} inside the bitmap gets value.
void fill_area(bitmap *bm, u32 value, i64 l, i64 t, i64 r, i64 b) {
    l = max64(l, 0);
    t = max64(t, 0);
    r = min64(r, bm->width);
    b = min64(b, bm->height);
    if (l >= r || t >= b) return;
    i32 bytes = bm->bpp / 8;
    u8 *first = bm->pixels + t * bm->stride + l * bytes;
    for (i64 x = 0; x < r - l; ++x) store(first + x * bytes, bytes, value);
    for (i64 y = t + 1; y < b; ++y)
        std::memcpy(bm->pixels + y * bm->stride + l * bytes, first, (r - l) * bytes);
}

// The steps i in [lo, hi) of a walk start + dir * i, i < count, that land
// inside [0, limit).
void visible_steps(i64 start, i64 dir, i64 count, i64 limit, i64 *lo, i64 *hi) {
    if (dir > 0) {
        *lo = max64(0, -start);
        *hi = min64(count, limit - start);
    } else {
        *lo = max64(0, start - limit + 1);
        *hi = min64(count, start + 1);
    }
}

// count pixels from (x, y) stepping (dx, dy) (one of them 0, the other +-1);
// a dotted run sets only those at an even distance from the start. Only the
// steps that land inside the bitmap are visited.
void run(bitmap *bm, u32 value, i64 x, i64 y, i64 dx, i64 dy, i64 count, bool dotted) {
    i64 fixed = dx != 0 ? y : x, fixed_limit = dx != 0 ? bm->height : bm->width;
    if (fixed < 0 || fixed >= fixed_limit || count <= 0) return;
    i64 start = dx != 0 ? x : y, dir = dx != 0 ? dx : dy;
    i64 limit = dx != 0 ? bm->width : bm->height;
    i64 lo, hi;
    visible_steps(start, dir, count, limit, &lo, &hi);
    if (dotted && (lo & 1)) ++lo;
    for (i64 i = lo; i < hi; i += dotted ? 2 : 1) put(bm, x + dx * i, y + dy * i, value);
}

// A line whose straight forms are w pixels thick.
i32 thick_line(bitmap *bm, const gfx_pen *pen, i64 w, i64 x0, i64 y0, i64 x1, i64 y1) {
    if (bm == nullptr || pen == nullptr || bm->pixels == nullptr) return -1;
    u32 value = pixel_encode(bm->pixel_format, pen->colour);
    bool dotted = pen->style == GFX_PEN_DOTTED;
    i64 dx = x1 - x0, dy = y1 - y0;
    if (dx == 0 || dy == 0) {
        // Straight lines only run towards larger coordinates, w thick.
        bool vertical = dx == 0;
        i64 len = vertical ? dy : dx;
        if (len <= 0) return 0;
        if (!dotted) {
            if (vertical)
                fill_area(bm, value, x0, y0, x0 + w, y0 + len);
            else
                fill_area(bm, value, x0, y0, x0 + len, y0 + w);
            return 0;
        }
        i64 lo, hi;
        visible_steps(vertical ? y0 : x0, 1, len, vertical ? bm->height : bm->width, &lo, &hi);
        if (lo & 1) ++lo;
        for (i64 i = lo; i < hi; i += 2) {
            if (vertical)
                fill_area(bm, value, x0, y0 + i, x0 + w, y0 + i + 1);
            else
                fill_area(bm, value, x0 + i, y0, x0 + i + 1, y0 + w);
        }
        return 0;
    }
    // Bresenham in closed form: at step k the major coordinate is start + k
    // and the minor one has moved floor((2k|minor| + |major|) / (2|major|))
    // times, exactly what the error-term walk gives. Only the steps whose
    // major coordinate is inside the bitmap are visited.
    i64 adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    i64 sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    bool x_major = adx > ady;
    i64 n = x_major ? adx : ady, minor = x_major ? ady : adx;
    i64 start = x_major ? x0 : y0, dir = x_major ? sx : sy;
    i64 limit = x_major ? bm->width : bm->height;
    i64 lo, hi;
    visible_steps(start, dir, n, limit, &lo, &hi);
    for (i64 k = lo; k < hi; ++k) {
        if (dotted && (k & 1)) continue;
        i64 moved = (i64)(((unsigned __int128)(2 * k) * (u64)minor + (u64)n) / (u64)(2 * n));
        if (x_major)
            put(bm, x0 + sx * k, y0 + sy * moved, value);
        else
            put(bm, x0 + sx * moved, y0 + sy * k, value);
    }
    return 0;
}

i32 line64(bitmap *bm, const gfx_pen *pen, i64 x0, i64 y0, i64 x1, i64 y1) {
    if (pen == nullptr) return -1;
    return thick_line(bm, pen, pen_width(pen), x0, y0, x1, y1);
}

i32 rect64(bitmap *bm, const gfx_brush *brush, const gfx_pen *pen, i64 x, i64 y, i64 w, i64 h) {
    if (bm == nullptr || pen == nullptr || bm->pixels == nullptr) return -1;
    if (w < 0 || h < 0) return -1;
    i64 p = pen_width(pen);
    if (2 * p >= w || 2 * p >= h) return line64(bm, pen, x, y, x + w, y + h);
    u32 value = pixel_encode(bm->pixel_format, pen->colour);
    bool dotted = pen->style == GFX_PEN_DOTTED;
    // Each edge is walked from its own starting corner, clockwise.
    run(bm, value, x, y, 1, 0, w, dotted);
    run(bm, value, x + w - 1, y, 0, 1, h, dotted);
    run(bm, value, x + w - 1, y + h - 1, -1, 0, w, dotted);
    run(bm, value, x, y + h - 1, 0, -1, h, dotted);
    if (brush != nullptr)
        fill_area(bm, pixel_encode(bm->pixel_format, brush->colour), x + 1, y + 1, x + w - 1,
                  y + h - 1);
    return 0;
}

i32 round_rect64(bitmap *bm, const gfx_brush *brush, const gfx_pen *pen, i64 x, i64 y, i64 w,
                 i64 h, i64 rx, i64 ry) {
    if (bm == nullptr || pen == nullptr || bm->pixels == nullptr) return -1;
    if (rx > GFX_MAX_CORNER || ry > GFX_MAX_CORNER || rx < -GFX_MAX_CORNER ||
        ry < -GFX_MAX_CORNER)
        return -1;
    // The fill is drawn with lines of a copy of the pen in the brush's colour.
    gfx_pen fill_pen = *pen;
    if (brush != nullptr) fill_pen.colour = brush->colour;
    u32 value = pixel_encode(bm->pixel_format, pen->colour);
    i64 p = pen_width(pen);

    // McIlroy's integer ellipse walk on offsets (u, v) from the corner centres.
    i64 rx2 = rx * rx, ry2 = ry * ry;
    i64 u = 0, v = ry;
    i64 t = -rx2 * ry, du = 0, dv = -2 * rx2 * ry;
    i64 crit1 = -(rx2 / 4 + rx % 2 + ry2);
    i64 crit2 = -(ry2 / 4 + ry % 2 + rx2);
    i64 crit3 = -(ry2 / 4 + ry % 2);
    while (v >= 0 && u <= rx) {
        bool u_only = t + ry2 * u <= crit1 || t + rx2 * v <= crit3;
        bool v_only = !u_only && t - rx2 * v > crit2;
        i64 xl = x + rx - u, xr = x + w - rx + u, yt = y + ry - v, yb = y + h - ry + v;
        if (brush != nullptr) {
            if (!u_only) {
                line64(bm, &fill_pen, xl, yt, xr, yt);
                if (v != 0) line64(bm, &fill_pen, xl, yb, xr, yb);
            }
        } else if (p == 1) {
            // The four corners have four centres, so their points never stand
            // in for one another: each is set at every step (leaving one out
            // where u or v is 0 would open a gap where an arc meets an edge).
            put(bm, xr, yb, value);
            put(bm, xl, yt, value);
            put(bm, xr, yt, value);
            put(bm, xl, yb, value);
        } else {
            run(bm, value, xr - p, yb - p + 1, 1, 0, p, false);
            run(bm, value, xl, yt, 1, 0, p, false);
            run(bm, value, xr - p, yt, 1, 0, p, false);
            run(bm, value, xl, yb - p + 1, 1, 0, p, false);
        }
        if (u_only || !v_only) {
            ++u;
            du += 2 * ry2;
            t += du;
        }
        if (!u_only) {
            --v;
            dv += 2 * rx2;
            t += dv;
        }
    }
    if (brush != nullptr) {
        // The rows y + ry .. y + h - ry each get the same line, p thick: one
        // line as thick as all of them together.
        if (h - 2 * ry >= 0)
            thick_line(bm, &fill_pen, h - 2 * ry + p, x, y + ry, x + w, y + ry);
        line64(bm, &fill_pen, x + rx, y, x + w - rx, y);
        line64(bm, &fill_pen, x + rx, y + h, x + w - rx, y + h);
        return 0;
    }
    i64 right = p == 1 ? x + w : x + w - p, bottom = p == 1 ? y + h : y + h - p;
    line64(bm, pen, x, y + ry, x, y + h - ry);
    line64(bm, pen, right, y + ry, right, y + h - ry);
    line64(bm, pen, x + rx, y, x + w - rx, y);
    line64(bm, pen, x + rx, bottom, x + w - rx, bottom);
    return 0;
}

i32 fill64(bitmap *bm, gfx_colour argb, i64 l, i64 t, i64 r, i64 b) {
    if (bm == nullptr) return 0;
    l = max64(l, 0);
    t = max64(t, 0);
    r = min64(r, bm->width);
    b = min64(b, bm->height);
    if (l > r || t > b) return -1;
    if (bm->pixels == nullptr) return -1;
    fill_area(bm, pixel_encode(bm->pixel_format, argb), l, t, r, b);
    return 0;
}

i32 gradient64(bitmap *bm, i64 x, i64 y, i64 w, i64 h, gfx_colour top, gfx_colour bottom) {
    if (bm == nullptr || bm->pixels == nullptr) return -1;
    i64 lo = max64(0, -y), hi = min64(h, bm->height - y);
    for (i64 i = lo; i < hi; ++i) {
        u32 c = 0xFF000000u;
        for (int shift = 0; shift <= 16; shift += 8) {
            i64 a = top >> shift & 0xFF, b = bottom >> shift & 0xFF;
            c |= (u32)(a + (b - a) * i / h) << shift;
        }
        fill_area(bm, pixel_encode(bm->pixel_format, c), x, y + i, x + w, y + i + 1);
    }
    return 0;
}

} // namespace

i32 bitmap_draw_line(bitmap *bm, const gfx_pen *pen, i32 x0, i32 y0, i32 x1, i32 y1) {
    return line64(bm, pen, x0, y0, x1, y1);
}

i32 bitmap_draw_rect(bitmap *bm, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                     i32 width, i32 height) {
    return rect64(bm, brush, pen, x, y, width, height);
}

i32 bitmap_draw_round_rect(bitmap *bm, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                           i32 width, i32 height, i32 corner_w, i32 corner_h) {
    return round_rect64(bm, brush, pen, x, y, width, height, corner_w, corner_h);
}

i32 bitmap_fill_colour(bitmap *bm, gfx_colour argb, const gfx_rect *rect) {
    if (bm == nullptr) return 0;
    if (rect == nullptr) return fill64(bm, argb, 0, 0, bm->width, bm->height);
    return fill64(bm, argb, rect->left, rect->top, rect->right, rect->bottom);
}

i32 bitmap_fill_gradient(bitmap *bm, i32 x, i32 y, i32 width, i32 height, gfx_colour top,
                         gfx_colour bottom) {
    return gradient64(bm, x, y, width, height, top, bottom);
}

i32 gfx_draw_line(gfx_image *surface, const gfx_pen *pen, i32 x0, i32 y0, i32 x1, i32 y1) {
    if (!gfx_surface_drawable(surface)) return 1;
    i64 ox = surface->x, oy = surface->y;
    return line64(surface->bmp, pen, x0 - ox, y0 - oy, x1 - ox, y1 - oy);
}

i32 gfx_fill_rect(gfx_image *surface, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                  i32 width, i32 height) {
    if (!gfx_surface_drawable(surface)) return 1;
    return rect64(surface->bmp, brush, pen, x - (i64)surface->x, y - (i64)surface->y, width,
                  height);
}

i32 gfx_round_rect(gfx_image *surface, const gfx_brush *brush, const gfx_pen *pen, i32 x, i32 y,
                   i32 width, i32 height, i32 corner_w, i32 corner_h) {
    if (!gfx_surface_drawable(surface)) return 1;
    return round_rect64(surface->bmp, brush, pen, x - (i64)surface->x, y - (i64)surface->y, width,
                        height, corner_w, corner_h);
}

i32 gfx_fill_colour(gfx_image *surface, gfx_colour argb, const gfx_rect *rect) {
    if (!gfx_surface_drawable(surface)) return 1;
    bitmap *bm = surface->bmp;
    if (rect == nullptr) return fill64(bm, argb, 0, 0, bm->width, bm->height);
    i64 ox = surface->x, oy = surface->y;
    return fill64(bm, argb, rect->left - ox, rect->top - oy, rect->right - ox, rect->bottom - oy);
}

i32 gfx_fill_gradient(gfx_image *surface, i32 x, i32 y, i32 width, i32 height, gfx_colour top,
                      gfx_colour bottom) {
    if (!gfx_surface_drawable(surface)) return 1;
    return gradient64(surface->bmp, x - (i64)surface->x, y - (i64)surface->y, width, height, top,
                      bottom);
}
