// What the image-reader fuzz targets share: a reader on arbitrary bytes, and
// a picture that loads laid over a small surface with its far corner read,
// so that every pixel it claims must lie in the buffer the reader made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/image_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The BMP reader reports refusals on standard output.
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

inline int fuzz_image_reader(bitmap *(*decode)(const u8 *, u32), const uint8_t *data,
                             size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    bitmap *bm = decode(data, (u32)size);
    if (bm == nullptr) return 0;
    volatile u32 last = bitmap_get_value(bm, bm->width - 1, bm->height - 1);
    (void)last;
    bitmap *dst = bitmap_create(16, 16, 32, PIXEL_ARGB);
    if (dst != nullptr) {
        gfx_rect d = {0, 0, 16, 16};
        gfx_rect s = {0, 0, bm->width < 16 ? bm->width : 16, bm->height < 16 ? bm->height : 16};
        bitmap_blit(dst, bm, &d, &s, 255, BLEND_SOURCE_ALPHA);
        bitmap_free(dst);
    }
    bitmap_free(bm);
    return 0;
}
