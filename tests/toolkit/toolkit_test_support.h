// Owners that free a test's bitmaps and images when they go out of scope.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/gfx_image.h"

struct bitmap_ptr {
    bitmap *bm;
    explicit bitmap_ptr(bitmap *b) : bm(b) {}
    bitmap_ptr(const bitmap_ptr &) = delete;
    bitmap_ptr &operator=(const bitmap_ptr &) = delete;
    ~bitmap_ptr() { bitmap_free(bm); }
    bitmap *operator->() const { return bm; }
    operator bitmap *() const { return bm; }
};

struct image_ptr {
    gfx_image *im;
    explicit image_ptr(gfx_image *i) : im(i) {}
    image_ptr(const image_ptr &) = delete;
    image_ptr &operator=(const image_ptr &) = delete;
    ~image_ptr() { gfx_image_free(im); }
    gfx_image *operator->() const { return im; }
    operator gfx_image *() const { return im; }
};

// A UTF-8 literal as the program's GBK text.
inline std::string gbk(const char *utf8) {
    char out[256];
    u32 len = sizeof out;
    EXPECT_EQ(0, kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &len));
    return std::string(out, len);
}
