// Image files: BMP (our own reader), PNG (libpng) and JPEG (libjpeg) read into
// bitmaps and wrapped as images, and a bitmap written out as a PNG.
//
// Every reader gives one of three layouts: 16-bit RGB565 (format 7), 24-bit
// B, G, R (format 3) or 32-bit B, G, R, A with the alpha flag (format 5), or
// null, keeping nothing, for a file that cannot be opened, a short read, a
// wrong signature, an unsupported depth or colour model, a size of zero or
// over BITMAP_MAX_BYTES, or a library error. Files are opened read-only (a
// missing file is never created) and closed in all cases. Image files come
// from outside: every length and size in them is checked before it is used.
//
// Paths are NUL-terminated GBK inside paths (the file layer resolves a
// relative one against the program's directory). The bitmap_decode_* forms
// read the same formats from memory. UI thread only.
#pragma once

#include "base/kx_file.h"
#include "base/kx_types.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/gfx_image.h"

// By the first two bytes: "BM" BMP, 0x89 0x50 PNG, 0xFF 0xD8 JPEG.
bitmap *bitmap_read_image(const char *path);
// BMP of 16, 24 or 32 bits, bottom-up or top-down; rows keep the file's
// 4-byte padding in the stride. Writes its diagnostics to standard output.
bitmap *bitmap_read_bmp(const char *path);
bitmap *bitmap_read_png(const char *path);
// Grey and colour JPEGs become 24-bit B, G, R; CMYK ones are refused. A file
// that ends before its image does is refused.
bitmap *bitmap_read_jpeg(const char *path);

bitmap *bitmap_decode_image(const u8 *data, u32 len);
bitmap *bitmap_decode_bmp(const u8 *data, u32 len);
bitmap *bitmap_decode_png(const u8 *data, u32 len);
bitmap *bitmap_decode_jpeg(const u8 *data, u32 len);

// Images of kind 3 at (0, 0) with the caller's flags; length is not used.
gfx_image *gfx_image_load(const char *path, u32 length, u32 flags);
gfx_image *gfx_image_load_bmp(const char *path, u32 length, u32 flags);
gfx_image *gfx_image_load_jpeg(const char *path, u32 length, u32 flags);

// The read step of the JPEG file source: up to size bytes; the count, or 0
// when the read fails or the file ends.
u32 jpeg_file_read(kx_file_handle file, void *buf, u32 size);

// Writes the bitmap as an 8-bit RGB PNG to a host path (UTF-8, '/'), for
// screenshots and tests; the colours are decoded from any format. 0, or -1
// when the file cannot be written (nothing is left behind).
i32 bitmap_write_png(const bitmap *bm, const char *host_path);
