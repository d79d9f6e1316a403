// Owners that free a test's bitmaps and images when they go out of scope.
#pragma once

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
