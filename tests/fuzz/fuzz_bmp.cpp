// Fuzz target: the BMP reader on arbitrary bytes. A picture that loads is
// also laid over a small surface, so that every pixel it claims is read.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    bitmap *bm = bitmap_decode_bmp(data, (u32)size);
    if (bm == nullptr) return 0;
    // The far corner must lie inside the buffer the reader made.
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
