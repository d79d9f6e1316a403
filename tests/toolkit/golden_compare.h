// Writes a picture into build/<tree>/screens/ (to be looked at) and compares
// it exactly, pixel by pixel (RGB), with the golden image of the same name in
// tests/golden/.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "test_support.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/image_file.h"

inline void expect_golden(const bitmap *picture, const std::string &name) {
    ASSERT_NE(picture, nullptr);
    mkdir(BRIVANE_SCREENS_DIR, 0755);
    const std::string out = std::string(BRIVANE_SCREENS_DIR) + "/" + name;
    ASSERT_EQ(bitmap_write_png(picture, out.c_str()), 0);

    std::string golden = read_host(std::string(BRIVANE_GOLDEN_DIR) + "/" + name);
    ASSERT_FALSE(golden.empty()) << "no golden image; look at " << out;
    bitmap *want = bitmap_decode_png((const u8 *)golden.data(), (u32)golden.size());
    ASSERT_NE(want, nullptr);
    ASSERT_EQ(want->width, picture->width);
    ASSERT_EQ(want->height, picture->height);
    int differ = 0;
    for (i32 y = 0; y < picture->height; ++y)
        for (i32 x = 0; x < picture->width; ++x) {
            u32 got = pixel_decode(picture->pixel_format, bitmap_get_value(picture, x, y)) & 0xFFFFFF;
            u32 exp = bitmap_get_value(want, x, y);
            if (got != exp && differ++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << got << ", golden " << exp;
        }
    EXPECT_EQ(differ, 0) << "compare " << out << " with the golden image";
    bitmap_free(want);
}
