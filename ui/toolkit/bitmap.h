// Bitmaps: the raster core under every image, surface, text and shape.
//
// A bitmap is a block of pixel rows in one of eight pixel formats. It either
// owns its pixels (bitmap_create, bitmap_scale, the image readers) or borrows
// them from another bitmap or buffer (bitmap_view, bitmap_sub_view): freeing a
// view never touches the borrowed pixels, so the owner must outlive its views,
// and a resize that replaces the owner's buffer leaves every view over it
// stale (the owner's users make their views again after a resize).
//
// Pixel memory: row y starts at pixels + y * stride, pixel x of a row at
// + x * bytes per pixel; values are little-endian, a 24-bit pixel is the bytes
// b0, b1, b2 of the value b0 | b1 << 8 | b2 << 16.
//
// UI thread only; no locks. Records and pixels come from the UI pool.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

// How a pixel value holds the channels; see bitmap_pixel_value.
enum : i32 {
    PIXEL_XBGR = 0,   // 32: 0xFFBBGGRR
    PIXEL_BGRA = 1,   // 32: 0xBBGGRRAA
    PIXEL_ABGR = 2,   // 32: 0xAABBGGRR
    PIXEL_XRGB = 3,   // 24 or 32: 0xFFRRGGBB (24-bit: bytes B, G, R)
    PIXEL_RGBA = 4,   // 32: 0xRRGGBBAA
    PIXEL_ARGB = 5,   // 32: 0xAARRGGBB (bytes B, G, R, A)
    PIXEL_BGR565 = 6, // 16: B in bits 11-15, G in 5-10, R in 0-4
    PIXEL_RGB565 = 7, // 16: R in bits 11-15, G in 5-10, B in 0-4
    PIXEL_FORMAT_COUNT = 8,
};

// Blend types of bitmap_blit.
enum : i32 {
    BLEND_COPY = 0,
    BLEND_AND = 1,
    BLEND_AND_NOT = 2,
    BLEND_XOR = 3,
    BLEND_OR = 4,
    BLEND_NONE = 5,
    BLEND_SOURCE_ALPHA = 6,
    BLEND_COMPOSITE = 7,
};

// No bitmap holds more pixel bytes than this (sizes are computed in 64 bits
// first), so a damaged or hostile image size never reaches the allocator.
enum : u32 { BITMAP_MAX_BYTES = 64u << 20 };

struct bitmap {
    i32 width;  // > 0
    i32 height; // > 0
    i32 column_table_width; // the target width the column table was built for; 0 = none
    i32 row_table_height;   // the target height the row table was built for; 0 = none
    i32 bpp;                // 16, 24 or 32
    i32 stride;             // bytes from one row to the next
    i32 pixel_format;       // PIXEL_*
    i32 alpha_flag;         // 1 when the pixels carry a meaningful alpha byte
    i32 borrowed;           // 1 when the pixels belong to someone else
    u32 byte_size;          // capacity of the pixel buffer
    u8 *pixels;             // row 0
    u32 *column_table;      // scaling cache: byte offset of each target column's source
    u8 **row_table;         // scaling cache: source row of each target row
};

// Owned bitmap, stride = width * bytes per pixel, pixels zeroed; 32-bit pixels
// then get alpha 255. Null for a size <= 0, a depth other than 16, 24 or 32, a
// format outside 0..7, a buffer over BITMAP_MAX_BYTES or no memory.
bitmap *bitmap_create(i32 width, i32 height, i32 bpp, i32 format);
// A bitmap over borrowed pixels; byte size = stride * height. Null as above,
// or for a null pixel pointer or a stride shorter than a row.
bitmap *bitmap_view(i32 width, i32 height, i32 bpp, i32 format, i32 stride, u8 *pixels);
// A view of the part of bm under rect, which must be non-empty and wholly inside.
bitmap *bitmap_sub_view(const bitmap *bm, const gfx_rect *rect);
// Frees the pixels unless borrowed, the scaling tables and the record; -1 for null.
i32 bitmap_free(bitmap *bm);

i32 bitmap_width(const bitmap *bm);  // -1 for null
i32 bitmap_height(const bitmap *bm); // -1 for null
i32 bitmap_bpp(const bitmap *bm);    // -1 for null
i32 bitmap_stride(const bitmap *bm); // -1 for null
i32 bitmap_format(const bitmap *bm); // -1 for null
// {0, 0, width, height}, or {0, 0, -1, -1} for null.
void bitmap_rect(const bitmap *bm, gfx_rect *out);
u8 *bitmap_pixel_address(const bitmap *bm, i32 x, i32 y);

// The colour encoded in the bitmap's format (alpha dropped by formats without it).
u32 bitmap_pixel_value(const bitmap *bm, gfx_colour argb);
u32 pixel_encode(i32 format, gfx_colour argb);
// The colour of a pixel value of that format; formats without alpha give 0xFF.
gfx_colour pixel_decode(i32 format, u32 value);
// The value stored at (x, y), read with the bitmap's bytes per pixel; 0 outside.
u32 bitmap_get_value(const bitmap *bm, i32 x, i32 y);

// Stores the low 2, 3 or 4 bytes of value at (x, y): -1 for null or no pixels,
// 1 when (x, y) is outside the bitmap (nothing written), else 0.
i32 bitmap_put_value(bitmap *bm, i32 x, i32 y, u32 value);
i32 bitmap_set_pixel(bitmap *bm, i32 x, i32 y, gfx_colour argb);
// Sets the top byte of every 32-bit pixel value; other depths are left alone.
void bitmap_set_alpha(bitmap *bm, u8 alpha);
// 1 for null arguments, a view, a size <= 0 or over BITMAP_MAX_BYTES, or no
// memory (the bitmap unchanged); 0 otherwise. Within the capacity only the
// size and stride change; beyond it a new zeroed buffer replaces the old one
// (32-bit pixels get alpha 255). The scaling tables are dropped either way.
i32 bitmap_resize(bitmap *bm, const gfx_size *size);

// Byte-run copy of equal-sized rects between bitmaps of the same depth, no
// format conversion, overlap-safe within one buffer. -1 when the depths or
// the sizes differ or a rect is not wholly inside its bitmap.
i32 bitmap_copy_rect(bitmap *dst, const bitmap *src, const gfx_rect *drect, const gfx_rect *srect);
// Nearest-neighbour copy at the target size (owned, same depth, format and
// alpha flag). The source keeps the column and row tables for the next call.
bitmap *bitmap_scale(bitmap *bm, i32 width, i32 height);

// Copies, converts or blends src's srect onto dst's drect with one of the
// blend types. -1 for a null bitmap or a blend type above 7; 0 without drawing
// for an empty rect or a rect not wholly inside its bitmap. Callers clip.
i32 bitmap_blit(bitmap *dst, const bitmap *src, const gfx_rect *drect, const gfx_rect *srect,
                i32 alpha, i32 blend);

// (x + (x >> 8) + (x >> 16)) >> 8 modulo 256: the blender's division by 255.
inline u32 div255(u32 x) {
    return ((x + (x >> 8) + (x >> 16)) >> 8) & 0xFF;
}
