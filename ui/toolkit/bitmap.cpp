/*
 * Keeps pixel blocks of 2, 3 or 4 bytes per pixel and copies, converts, scales and blends between
 * them. The copy and blit calls check their bitmaps and rects first, then turn the two rects into
 * one run of start pointers, strides and counts; the loops behind them check nothing themselves.
 * When layouts need no conversion, whole rows move as bytes; otherwise pixels mostly pass through
 * 0xAARRGGBB. The state kept between calls lives in the record: the buffer, its capacity, and
 * scaling tables derived from the buffer's address and size, so changing either must drop the
 * tables.
 */
#include "ui/toolkit/bitmap.h"

#include <cstring>

#include "base/kx_mem.h"

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "pixel values are stored with host stores that assume a little-endian machine"
#endif

namespace {

// With these depths bpp / 8 is exactly 2, 3 or 4, and load_px and store_px take any count other
// than 2 or 3 as 4.
bool depth_ok(i32 bpp) {
    return bpp == 16 || bpp == 24 || bpp == 32;
}

bool format_ok(i32 format) {
    return format >= 0 && format < PIXEL_FORMAT_COUNT;
}

// Formats 1, 2, 4 and 5 carry alpha when the pixels are 32 bits wide.
i32 alpha_by_construction(i32 bpp, i32 format) {
    return bpp == 32 && (format == PIXEL_BGRA || format == PIXEL_ABGR || format == PIXEL_RGBA ||
                         format == PIXEL_ARGB)
               ? 1
               : 0;
}

// Rows of width pixels and height rows in 64 bits; 0 when over the cap.
u32 capped_bytes(i64 width, i64 height, i64 bytes_per_pixel) {
    if (width <= 0 || height <= 0) return 0;
    // Each side is capped before multiplying: two sides of at most 2^26 times 4 bytes stay within
    // 2^54, while two full 32-bit sizes could overflow even 64 bits. 4096 x 4096 at 4 bytes is
    // exactly the cap and passes; 4097 x 4096 gives 0.
    if (width > (i64)BITMAP_MAX_BYTES || height > (i64)BITMAP_MAX_BYTES) return 0;
    i64 n = width * height * bytes_per_pixel;
    return n > (i64)BITMAP_MAX_BYTES ? 0 : (u32)n;
}

// Null stands for both a zero size and a failed allocation, so a size refused by capped_bytes
// cannot turn into a buffer.
u8 *alloc_zeroed(u32 size) {
    void *p = nullptr;
    if (size == 0 || kx_ui_mem_alloc(size, &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, size);
    return static_cast<u8 *>(p);
}

// Zeroing matters: the record starts as not borrowed, with null tables and table sizes of 0, so
// drop_tables and bitmap_free work on it before any scaling has happened.
bitmap *alloc_record() {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(bitmap), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(bitmap));
    return static_cast<bitmap *>(p);
}

// The recorded sizes go back to 0 along with the pointers. Since bitmap_scale accepts only
// positive targets, 0 never matches and the next call builds the tables again.
void drop_tables(bitmap *bm) {
    if (bm->column_table != nullptr) kx_ui_mem_free(bm->column_table);
    if (bm->row_table != nullptr) kx_ui_mem_free(bm->row_table);
    bm->column_table = nullptr;
    bm->row_table = nullptr;
    bm->column_table_width = 0;
    bm->row_table_height = 0;
}

inline u32 load_px(const u8 *p, i32 bytes) {
    // Narrow pixels are put together byte by byte, because a 4-byte read at the last pixel of a
    // buffer would run past its end.
    if (bytes == 2) return (u32)p[0] | (u32)p[1] << 8;
    if (bytes == 3) return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16;
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store_px(u8 *p, i32 bytes, u32 v) {
    if (bytes == 2) {
        p[0] = (u8)v;
        p[1] = (u8)(v >> 8);
    } else if (bytes == 3) {
        p[0] = (u8)v;
        p[1] = (u8)(v >> 8);
        p[2] = (u8)(v >> 16);
    } else {
        std::memcpy(p, &v, 4);
    }
}

// RGB565 widened by shifting only, as 0xFFRRGGBB.
inline u32 widen565(u32 v) {
    // The low bits stay 0, so white 0xFFFF becomes 0xFFF8FCF8, not 0xFFFFFFFF. to565 turns that
    // back into 0xFFFF, so a round trip loses nothing.
    return 0xFF000000u | (v >> 8 & 0xF8) << 16 | (v >> 3 & 0xFC) << 8 | (v << 3 & 0xFF);
}

inline u32 to565(u32 rgb) {
    return (rgb >> 16 & 0xF8) << 8 | (rgb >> 8 & 0xFC) << 3 | (rgb & 0xFF) >> 3;
}

// Right and bottom are exclusive, so equal edges mean no pixels; reversed edges count as empty
// too.
bool rect_empty(const gfx_rect *r) {
    return r->left >= r->right || r->top >= r->bottom;
}

// A right edge equal to the width is still inside. Reversed edges can pass this test, so callers
// rule out empty rects as well.
bool rect_inside(const gfx_rect *r, const bitmap *bm) {
    return r->left >= 0 && r->top >= 0 && r->right <= bm->width && r->bottom <= bm->height;
}

// One run of pixels: what every per-pixel loop of the blitter walks.
struct pixel_run {
    // Both pointers start at the top left pixel of their rect, not at row 0 of the bitmap.
    u8 *dst;
    const u8 *src;
    // Strides step a whole bitmap row in bytes, so they also skip the pixels left and right of the
    // rect.
    i32 dst_stride, src_stride;
    i32 dst_bytes, src_bytes;
    i32 width, height;
};

// Both rects must already lie inside their bitmaps, as the addresses are formed unchecked. Offsets
// are computed in 64 bits. When the rects differ in size the run takes the smaller width and
// height, so the picture is cut at the right and bottom, not stretched: a 10 x 4 source onto 6 x 8
// moves 6 x 4 pixels.
pixel_run make_run(bitmap *dst, const bitmap *src, const gfx_rect *d, const gfx_rect *s) {
    pixel_run run;
    run.dst_bytes = dst->bpp / 8;
    run.src_bytes = src->bpp / 8;
    run.dst = dst->pixels + (i64)d->top * dst->stride + (i64)d->left * run.dst_bytes;
    run.src = src->pixels + (i64)s->top * src->stride + (i64)s->left * run.src_bytes;
    run.dst_stride = dst->stride;
    run.src_stride = src->stride;
    i32 dw = d->right - d->left, sw = s->right - s->left;
    i32 dh = d->bottom - d->top, sh = s->bottom - s->top;
    run.width = dw < sw ? dw : sw;
    run.height = dh < sh ? dh : sh;
    return run;
}

// Calls f(dst pixel, src pixel) for every pixel of the run, row by row.
template <typename F>
void each_pixel(const pixel_run &run, F f) {
    u8 *drow = run.dst;
    const u8 *srow = run.src;
    for (i32 j = 0; j < run.height; ++j) {
        u8 *dp = drow;
        const u8 *sp = srow;
        for (i32 i = 0; i < run.width; ++i) {
            f(dp, sp);
            dp += run.dst_bytes;
            sp += run.src_bytes;
        }
        drow += run.dst_stride;
        srow += run.src_stride;
    }
}

// Whole rows as byte runs; overlap-safe when both lie in one buffer: rows go
// bottom to top when the source rows lie above the destination rows.
void copy_rows(u8 *dst, i32 dst_stride, const u8 *src, i32 src_stride, i32 row_bytes,
               i32 rows) {
    // Moving a picture down one row in its own buffer from the top would overwrite row 1 before it
    // was read and repeat row 0 all the way down. memmove covers only the overlap within a single
    // row.
    if (src < dst) {
        for (i32 j = rows - 1; j >= 0; --j)
            std::memmove(dst + (i64)j * dst_stride, src + (i64)j * src_stride, row_bytes);
    } else {
        for (i32 j = 0; j < rows; ++j)
            std::memmove(dst + (i64)j * dst_stride, src + (i64)j * src_stride, row_bytes);
    }
}

bool same_size(const gfx_rect *a, const gfx_rect *b) {
    return a->right - a->left == b->right - b->left && a->bottom - a->top == b->bottom - b->top;
}

// Refuses different depths or rect sizes with -1 instead of cutting to the smaller rect as the
// pixel loops do. The bytes move unchanged, alpha included.
i32 raw_copy(const pixel_run &run, const gfx_rect *d, const gfx_rect *s) {
    if (run.dst_bytes != run.src_bytes || !same_size(d, s)) return -1;
    copy_rows(run.dst, run.dst_stride, run.src, run.src_stride, run.width * run.dst_bytes,
              run.height);
    return 0;
}

// Blend 0, and blends 6 and 7 for sources without alpha at full strength.
i32 copy_convert(bitmap *dst, const bitmap *src, const pixel_run &run, const gfx_rect *d,
                 const gfx_rect *s) {
    if (run.dst_bytes == run.src_bytes) {
        // Whole rows can move only when neither side has an alpha byte to preserve; this path also
        // inherits raw_copy's demand for equal rect sizes.
        if (!dst->alpha_flag && !src->alpha_flag) return raw_copy(run, d, s);
        // The colour bytes move; the destination keeps its own alpha byte.
        if (run.dst_bytes == 4) {
            each_pixel(run, [](u8 *dp, const u8 *sp) {
                store_px(dp, 4, (load_px(dp, 4) & 0xFF000000u) | (load_px(sp, 4) & 0xFFFFFFu));
            });
            return 0;
        }
        i32 n = run.dst_bytes < 3 ? run.dst_bytes : 3;
        each_pixel(run, [n](u8 *dp, const u8 *sp) { std::memmove(dp, sp, n); });
        return 0;
    }
    if (dst->alpha_flag) {
        // The colour is decoded by the source's format and re-encoded by the destination's, with
        // only the old alpha carried over: RGB565 0xF800 onto an ARGB pixel with alpha 0x40 gives
        // 0x40F80000.
        i32 sf = src->pixel_format, df = dst->pixel_format;
        i32 db = run.dst_bytes, sb = run.src_bytes;
        each_pixel(run, [=](u8 *dp, const u8 *sp) {
            u32 keep = pixel_decode(df, load_px(dp, db)) & 0xFF000000u;
            u32 colour = pixel_decode(sf, load_px(sp, sb)) & 0x00FFFFFFu;
            store_px(dp, db, pixel_encode(df, keep | colour));
        });
        return 0;
    }
    // Native layouts of each depth: 32-bit 0x..RRGGBB, 24-bit B, G, R, RGB565.
    i32 db = run.dst_bytes, sb = run.src_bytes;
    each_pixel(run, [=](u8 *dp, const u8 *sp) {
        u32 v = load_px(sp, sb);
        // The value becomes 0xRRGGBB first, so one expression serves each pair of depths. 16-bit
        // 0xF800 becomes 0xF80000 in 24 bits and 0xFFF80000 in 32.
        u32 rgb = sb == 2 ? widen565(v) & 0xFFFFFF : v & 0xFFFFFF;
        store_px(dp, db, db == 4 ? rgb | 0xFF000000u : db == 3 ? rgb : to565(rgb));
    });
    return 0;
}

// Blends 1 to 4: a bit operation per colour channel; the destination keeps
// its alpha.
i32 logic_op(bitmap *dst, const bitmap *src, const pixel_run &run, i32 blend) {
    i32 sf = src->pixel_format, df = dst->pixel_format;
    i32 db = run.dst_bytes, sb = run.src_bytes;
    each_pixel(run, [=](u8 *dp, const u8 *sp) {
        // Decoding both sides lines up red with red even when the layouts differ. For a source
        // channel 0xF0 over 0x3C, AND gives 0x30, AND_NOT 0xC0, XOR 0xCC and OR 0xFC.
        u32 c = pixel_decode(sf, load_px(sp, sb));
        u32 d = pixel_decode(df, load_px(dp, db));
        u32 n;
        switch (blend) {
        case BLEND_AND:
            n = c & d;
            break;
        case BLEND_AND_NOT:
            n = c & ~d;
            break;
        case BLEND_XOR:
            n = c ^ d;
            break;
        default:
            n = c | d;
            break;
        }
        store_px(dp, db, pixel_encode(df, (d & 0xFF000000u) | (n & 0x00FFFFFFu)));
    });
    return 0;
}

// The colour channels of s laid over d with strength e (1..254), each
// div255(e * S + (255 - e) * D). Red and blue go together: each sum is at
// most 255 * 255, so neither field carries into the other, and below 65536
// div255 is (x + (x >> 8)) >> 8.
inline u32 mix_rgb(u32 s, u32 d, u32 e) {
    u32 f = 255 - e;
    // One channel worked through: S = 200, D = 100, e = 128 gives 25600 + 12700 = 38300; adding
    // 38300 >> 8 = 149 makes 38449, and >> 8 yields 150.
    u32 rb = (s & 0xFF00FF) * e + (d & 0xFF00FF) * f;
    rb = ((rb + (rb >> 8 & 0xFF00FF)) >> 8) & 0xFF00FF;
    u32 g = (s >> 8 & 0xFF) * e + (d >> 8 & 0xFF) * f;
    g = (g + (g >> 8)) >> 8 & 0xFF;
    return rb | g << 8;
}

// Blends 6 and 7 with weights: the source's effective alpha e is its own alpha
// (when it has one) scaled by the call's alpha; e = 0 leaves the pixel as it
// is, e = 255 replaces the colour, anything between is the standard
// e * S + (255 - e) * D. Blend 6 keeps the destination alpha; blend 7 gives
// the composite e + Ad * (255 - e).
i32 blend_over(bitmap *dst, const bitmap *src, const pixel_run &run, u32 alpha, bool composite) {
    i32 sf = src->pixel_format, df = dst->pixel_format;
    i32 db = run.dst_bytes, sb = run.src_bytes;
    bool src_alpha = src->alpha_flag != 0;
    // Strength 255 skips the division because div255(255 * 255) is 254, which would stop opaque
    // pixels from taking the e == 255 path. At strength 128 a source alpha of 200 becomes
    // div255(25600) = 100. A source without the alpha flag uses the call's strength alone,
    // whatever its top byte holds.
    auto weight = [=](u32 as) -> u32 {
        if (!src_alpha) return alpha;
        return alpha == 255 ? as : div255(alpha * as);
    };
    if (sf == PIXEL_ARGB && sb == 4 && df == PIXEL_ARGB && db == 4) {
        // The back buffer's own format, which pages and skins blend into most.
        each_pixel(run, [=](u8 *dp, const u8 *sp) {
            u32 s = load_px(sp, 4);
            u32 e = weight(s >> 24);
            if (e == 0) return;
            u32 d = load_px(dp, 4);
            u32 ad = d >> 24;
            // Full weight must bypass mix_rgb, which would turn a channel of 255 into 254: 65025 +
            // 254 = 65279, and >> 8 is 254.
            u32 rgb = e == 255 ? s & 0xFFFFFF : mix_rgb(s, d, e);
            // The sum cannot pass 255, as the second term is at most 255 - e, so the shift into
            // the top byte loses nothing. With e = 100 over a destination alpha of 128 it is 100 +
            // div255(19840) = 177.
            u32 a = composite ? (e == 255 ? 255 : e + div255(ad * (255 - e))) : ad;
            store_px(dp, 4, a << 24 | rgb);
        });
        return 0;
    }
    if (sf == PIXEL_ARGB && sb == 4 && df == PIXEL_RGB565 && db == 2) {
        // Pictures with alpha onto a 16-bit screen.
        each_pixel(run, [=](u8 *dp, const u8 *sp) {
            u32 s = load_px(sp, 4);
            u32 e = weight(s >> 24);
            if (e == 0) return;
            // The destination has no alpha to keep or composite, so both blends give the same
            // result here. The source's alpha may stay in the top byte because to565 masks it
            // away.
            u32 rgb = e == 255 ? s : mix_rgb(s, pixel_decode(PIXEL_RGB565, load_px(dp, 2)), e);
            store_px(dp, 2, to565(rgb));
        });
        return 0;
    }
    each_pixel(run, [=](u8 *dp, const u8 *sp) {
        // The same arithmetic as the ARGB loop above for the remaining format pairs, at the price
        // of a decode and an encode per pixel; a change to one loop belongs in the others too.
        u32 s = pixel_decode(sf, load_px(sp, sb));
        u32 e = weight(s >> 24);
        if (e == 0) return;
        u32 d = pixel_decode(df, load_px(dp, db));
        u32 ad = d >> 24;
        u32 rgb = e == 255 ? s & 0xFFFFFF : mix_rgb(s, d, e);
        u32 a = composite ? (e == 255 ? 255 : e + div255(ad * (255 - e))) : ad;
        store_px(dp, db, pixel_encode(df, a << 24 | rgb));
    });
    return 0;
}

} // namespace

// ---- records ----

bitmap *bitmap_create(i32 width, i32 height, i32 bpp, i32 format) {
    if (!depth_ok(bpp) || !format_ok(format)) return nullptr;
    u32 size = capped_bytes(width, height, bpp / 8);
    if (size == 0) return nullptr;
    bitmap *bm = alloc_record();
    if (bm == nullptr) return nullptr;
    bm->pixels = alloc_zeroed(size);
    // Only the record exists at this point, so it is released directly and the caller gets all or
    // nothing.
    if (bm->pixels == nullptr) {
        kx_ui_mem_free(bm);
        return nullptr;
    }
    bm->width = width;
    bm->height = height;
    bm->bpp = bpp;
    bm->stride = width * (bpp / 8);
    bm->pixel_format = format;
    bm->alpha_flag = alpha_by_construction(bpp, format);
    bm->byte_size = size;
    // This must follow the field assignments, since bitmap_set_alpha walks the pixels by the
    // record's size, depth and stride.
    bitmap_set_alpha(bm, 255);
    return bm;
}

bitmap *bitmap_view(i32 width, i32 height, i32 bpp, i32 format, i32 stride, u8 *pixels) {
    if (!depth_ok(bpp) || !format_ok(format) || pixels == nullptr) return nullptr;
    // The stride is compared in 64 bits, so a huge width cannot wrap and pass. A longer stride is
    // fine and leaves padding after each row.
    if (width <= 0 || height <= 0 || (i64)stride < (i64)width * (bpp / 8)) return nullptr;
    bitmap *bm = alloc_record();
    if (bm == nullptr) return nullptr;
    bm->width = width;
    bm->height = height;
    bm->bpp = bpp;
    bm->stride = stride;
    bm->pixel_format = format;
    bm->alpha_flag = alpha_by_construction(bpp, format);
    bm->borrowed = 1;
    bm->byte_size = (u32)((i64)stride * height);
    bm->pixels = pixels;
    return bm;
}

bitmap *bitmap_sub_view(const bitmap *bm, const gfx_rect *rect) {
    if (bm == nullptr || bm->pixels == nullptr || rect == nullptr) return nullptr;
    if (rect_empty(rect) || !rect_inside(rect, bm)) return nullptr;
    bitmap *v = alloc_record();
    if (v == nullptr) return nullptr;
    i32 bytes = bm->bpp / 8;
    v->width = rect->right - rect->left;
    v->height = rect->bottom - rect->top;
    v->bpp = bm->bpp;
    v->stride = bm->stride;
    v->pixel_format = bm->pixel_format;
    v->alpha_flag = bm->alpha_flag;
    v->borrowed = 1;
    // The last row counts only its own pixels, because the parent's buffer may end right there. A
    // 10 x 5 view of 32-bit pixels with stride 400 spans 4 * 400 + 40 = 1640 bytes.
    v->byte_size = (u32)((i64)bm->stride * (v->height - 1) + (i64)v->width * bytes);
    // A view of a view points straight into the underlying pixels, so it needs those pixels to
    // stay alive but not the intermediate record.
    v->pixels = bm->pixels + (i64)rect->top * bm->stride + (i64)rect->left * bytes;
    return v;
}

i32 bitmap_free(bitmap *bm) {
    if (bm == nullptr) return -1;
    if (!bm->borrowed && bm->pixels != nullptr) kx_ui_mem_free(bm->pixels);
    // Tables belong to the record that was scaled, even when its pixels are borrowed, so a view's
    // tables are freed as well.
    drop_tables(bm);
    kx_ui_mem_free(bm);
    return 0;
}

i32 bitmap_width(const bitmap *bm) {
    return bm == nullptr ? -1 : bm->width;
}
i32 bitmap_height(const bitmap *bm) {
    return bm == nullptr ? -1 : bm->height;
}
i32 bitmap_bpp(const bitmap *bm) {
    return bm == nullptr ? -1 : bm->bpp;
}
i32 bitmap_stride(const bitmap *bm) {
    return bm == nullptr ? -1 : bm->stride;
}
i32 bitmap_format(const bitmap *bm) {
    return bm == nullptr ? -1 : bm->pixel_format;
}

void bitmap_rect(const bitmap *bm, gfx_rect *out) {
    if (out == nullptr) return;
    out->left = 0;
    out->top = 0;
    out->right = bm == nullptr ? -1 : bm->width;
    out->bottom = bm == nullptr ? -1 : bm->height;
}

// Coordinates are not checked here; the get and put calls test them before asking for an address.
u8 *bitmap_pixel_address(const bitmap *bm, i32 x, i32 y) {
    if (bm == nullptr || bm->pixels == nullptr) return nullptr;
    return bm->pixels + (i64)y * bm->stride + (i64)x * (bm->bpp / 8);
}

// ---- pixel values ----

u32 pixel_encode(i32 format, gfx_colour argb) {
    // Each channel is cut to 8 bits, then placed by format. 0x80FF4020 becomes 0x2040FF80 as BGRA
    // and 0xFA04 as RGB565, where the alpha and the low colour bits are lost. PIXEL_ARGB takes the
    // default branch unchanged.
    u32 a = argb >> 24, r = argb >> 16 & 0xFF, g = argb >> 8 & 0xFF, b = argb & 0xFF;
    switch (format) {
    case PIXEL_XBGR:
        return 0xFF000000u | b << 16 | g << 8 | r;
    case PIXEL_BGRA:
        return b << 24 | g << 16 | r << 8 | a;
    case PIXEL_ABGR:
        return a << 24 | b << 16 | g << 8 | r;
    case PIXEL_XRGB:
        return 0xFF000000u | r << 16 | g << 8 | b;
    case PIXEL_RGBA:
        return r << 24 | g << 16 | b << 8 | a;
    case PIXEL_BGR565:
        return (b & 0xF8) << 8 | (g & 0xFC) << 3 | r >> 3;
    case PIXEL_RGB565:
        return (r & 0xF8) << 8 | (g & 0xFC) << 3 | b >> 3;
    default:
        return argb;
    }
}

gfx_colour pixel_decode(i32 format, u32 v) {
    // Cases may leave higher bits in a channel, as the masks on the last line trim them, and
    // formats without alpha keep the 0xFF set here. RGB565 0xFA04 decodes to 0xFFF84020.
    u32 a = 0xFF, r, g, b;
    switch (format) {
    case PIXEL_XBGR:
        r = v, g = v >> 8, b = v >> 16;
        break;
    case PIXEL_BGRA:
        a = v, r = v >> 8, g = v >> 16, b = v >> 24;
        break;
    case PIXEL_ABGR:
        r = v, g = v >> 8, b = v >> 16, a = v >> 24;
        break;
    case PIXEL_XRGB:
        r = v >> 16, g = v >> 8, b = v;
        break;
    case PIXEL_RGBA:
        a = v, b = v >> 8, g = v >> 16, r = v >> 24;
        break;
    case PIXEL_BGR565:
        b = v >> 8 & 0xF8, g = v >> 3 & 0xFC, r = v << 3;
        break;
    case PIXEL_RGB565:
        r = v >> 8 & 0xF8, g = v >> 3 & 0xFC, b = v << 3;
        break;
    default:
        return v;
    }
    return (a & 0xFF) << 24 | (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
}

u32 bitmap_pixel_value(const bitmap *bm, gfx_colour argb) {
    return bm == nullptr ? 0 : pixel_encode(bm->pixel_format, argb);
}

u32 bitmap_get_value(const bitmap *bm, i32 x, i32 y) {
    // A 0 answer does not tell an outside point from a stored value of 0.
    if (bm == nullptr || bm->pixels == nullptr) return 0;
    if (x < 0 || y < 0 || x >= bm->width || y >= bm->height) return 0;
    return load_px(bitmap_pixel_address(bm, x, y), bm->bpp / 8);
}

i32 bitmap_put_value(bitmap *bm, i32 x, i32 y, u32 value) {
    if (bm == nullptr || bm->pixels == nullptr) return -1;
    if (x < 0 || y < 0 || x >= bm->width || y >= bm->height) return 1;
    store_px(bitmap_pixel_address(bm, x, y), bm->bpp / 8, value);
    return 0;
}

i32 bitmap_set_pixel(bitmap *bm, i32 x, i32 y, gfx_colour argb) {
    if (bm == nullptr || bm->pixels == nullptr) return -1;
    return bitmap_put_value(bm, x, y, bitmap_pixel_value(bm, argb));
}

void bitmap_set_alpha(bitmap *bm, u8 alpha) {
    if (bm == nullptr || bm->pixels == nullptr || bm->bpp != 32) return;
    for (i32 y = 0; y < bm->height; ++y) {
        // The top byte of a little-endian value is its fourth, hence + 3. Starting again from the
        // stride for each row keeps a view from touching its parent's pixels beside it.
        u8 *p = bm->pixels + (i64)y * bm->stride + 3;
        for (i32 x = 0; x < bm->width; ++x, p += 4) *p = alpha;
    }
}

i32 bitmap_resize(bitmap *bm, const gfx_size *size) {
    if (bm == nullptr || size == nullptr || bm->borrowed) return 1;
    i32 bytes = bm->bpp / 8;
    u32 need = capped_bytes(size->width, size->height, bytes);
    if (need == 0) return 1;
    // byte_size is a capacity, not the current picture size: shrinking 100 x 100 at 4 bytes to 50
    // x 50 keeps 40000, so growing back allocates nothing. In that branch the old bytes stay but
    // are read with the new stride, so a changed width scrambles the picture until it is redrawn.
    if (bm->byte_size < need) {
        u8 *fresh = alloc_zeroed(need);
        // The new buffer is obtained before the old one is freed, which is what leaves the bitmap
        // intact on failure.
        if (fresh == nullptr) return 1;
        if (bm->pixels != nullptr) kx_ui_mem_free(bm->pixels);
        bm->pixels = fresh;
        bm->byte_size = need;
        bm->width = size->width;
        bm->height = size->height;
        bm->stride = size->width * bytes;
        bitmap_set_alpha(bm, 255);
    } else {
        bm->width = size->width;
        bm->height = size->height;
        bm->stride = size->width * bytes;
    }
    // The row table holds addresses inside the old buffer and the column table offsets computed
    // from the old width. Both could still match the next target size, so they would be used if
    // kept.
    drop_tables(bm);
    return 0;
}

// ---- copies ----

i32 bitmap_copy_rect(bitmap *dst, const bitmap *src, const gfx_rect *drect, const gfx_rect *srect) {
    if (dst == nullptr || src == nullptr || drect == nullptr || srect == nullptr) return -1;
    if (dst->pixels == nullptr || src->pixels == nullptr) return -1;
    if (dst->bpp != src->bpp || !same_size(drect, srect)) return -1;
    // One test is enough because the sizes are equal by now. It comes before the bounds check, so
    // an empty rect outside the bitmap still succeeds.
    if (rect_empty(drect)) return 0;
    // Unchecked rects would let a caller's arithmetic run the copy off the buffer.
    if (!rect_inside(drect, dst) || !rect_inside(srect, src)) return -1;
    return raw_copy(make_run(dst, src, drect, srect), drect, srect);
}

bitmap *bitmap_scale(bitmap *bm, i32 width, i32 height) {
    if (bm == nullptr || bm->pixels == nullptr || width <= 0 || height <= 0) return nullptr;
    i32 bytes = bm->bpp / 8;
    bitmap *out = bitmap_create(width, height, bm->bpp, bm->pixel_format);
    if (out == nullptr) return nullptr;
    // The flag can differ from what the format implies, so it is copied over the value
    // bitmap_create derived.
    out->alpha_flag = bm->alpha_flag;

    // A table is reused when only the target width matches; it depends on the source width too,
    // which bitmap_resize guards by dropping it. If the allocation fails the width stays 0, the
    // loop below computes offsets itself, and the next call tries again.
    if (bm->column_table_width != width) {
        if (bm->column_table != nullptr) kx_ui_mem_free(bm->column_table);
        bm->column_table = nullptr;
        bm->column_table_width = 0;
        void *p = nullptr;
        if (kx_ui_mem_alloc((u32)width * sizeof(u32), &p) == KX_OK && p != nullptr) {
            bm->column_table = static_cast<u32 *>(p);
            // Offsets are in bytes and round down: from 4 to 8 columns at 4 bytes, column 3 reads
            // source column 3 * 4 / 8 = 1, offset 4. The last column always maps below the source
            // width.
            for (i32 x = 0; x < width; ++x)
                bm->column_table[x] = (u32)((i64)x * bm->width / width * bytes);
            bm->column_table_width = width;
        }
    }
    if (bm->row_table_height != height) {
        if (bm->row_table != nullptr) kx_ui_mem_free(bm->row_table);
        bm->row_table = nullptr;
        bm->row_table_height = 0;
        void *p = nullptr;
        if (kx_ui_mem_alloc((u32)height * sizeof(u8 *), &p) == KX_OK && p != nullptr) {
            bm->row_table = static_cast<u8 **>(p);
            // These are absolute addresses, valid only while the pixel buffer stays where it is.
            for (i32 y = 0; y < height; ++y)
                bm->row_table[y] = bm->pixels + (i64)y * bm->height / height * bm->stride;
            bm->row_table_height = height;
        }
    }
    for (i32 y = 0; y < height; ++y) {
        const u8 *srow = bm->row_table != nullptr
                             ? bm->row_table[y]
                             : bm->pixels + (i64)y * bm->height / height * bm->stride;
        u8 *drow = out->pixels + (i64)y * out->stride;
        for (i32 x = 0; x < width; ++x) {
            u32 off = bm->column_table != nullptr ? bm->column_table[x]
                                                  : (u32)((i64)x * bm->width / width * bytes);
            // Raw values are copied, so alpha goes along and no format needs decoding.
            std::memcpy(drow + (i64)x * bytes, srow + off, bytes);
        }
    }
    return out;
}

// ---- the blitter ----

i32 bitmap_blit(bitmap *dst, const bitmap *src, const gfx_rect *drect, const gfx_rect *srect,
                i32 alpha, i32 blend) {
    if (dst == nullptr || src == nullptr || drect == nullptr || srect == nullptr) return -1;
    if (rect_empty(drect) || rect_empty(srect)) return 0;
    if (!rect_inside(drect, dst) || !rect_inside(srect, src)) return 0;
    if (blend < 0 || blend > BLEND_COMPOSITE) return -1;
    if (dst->pixels == nullptr || src->pixels == nullptr) return -1;
    // Strength is clamped, so -5 acts as 0 and 300 as 255. Only the two weighted blends use it;
    // plain copies and the bit operations ignore it.
    u32 a = alpha < 0 ? 0 : alpha > 255 ? 255 : (u32)alpha;
    pixel_run run = make_run(dst, src, drect, srect);
    switch (blend) {
    case BLEND_COPY:
        return copy_convert(dst, src, run, drect, srect);
    case BLEND_NONE:
        return 0;
    case BLEND_SOURCE_ALPHA:
    case BLEND_COMPOSITE:
        // With full strength and no source alpha each pixel would have weight 255, so the cheaper
        // copy does the job.
        if (a == 255 && !src->alpha_flag) return copy_convert(dst, src, run, drect, srect);
        if (blend == BLEND_COMPOSITE && a == 255 && dst->alpha_flag)
            return raw_copy(run, drect, srect);
        return blend_over(dst, src, run, a, blend == BLEND_COMPOSITE);
    // The range check and the cases above leave only blends 1 to 4 here.
    default:
        return logic_op(dst, src, run, blend);
    }
}
