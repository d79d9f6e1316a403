// Images and surfaces: blank images, sub-surfaces and their origins, the
// clipping of the blits and the tiling walk.
#include "ui/toolkit/gfx_image.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ui/toolkit/gfx_draw.h"

#include "toolkit/toolkit_test_support.h"

namespace {

// The flags come before the depth here, the reverse of the order in gfx_image_create_blank. The
// caller owns the result, and most tests hand it straight to an image_ptr.
gfx_image *blank(i32 w, i32 h, u32 flags, i32 bpp = 32) {
    gfx_size size = {w, h};
    return gfx_image_create_blank(&size, bpp, flags);
}

// The coordinates are those of the bitmap. The image's own origin, x and y, isn't applied.
u32 at(const gfx_image *im, i32 x, i32 y) {
    return bitmap_get_value(im->bmp, x, y);
}

// A source whose pixel (x, y) holds 0xFF000000 + y * 256 + x, so that every
// pixel tells where it came from.
gfx_image *numbered(i32 w, i32 h, u32 flags = GFX_IMAGE_SOURCE) {
    // Columns sit in the low byte and rows in the next, so the numbers stay unique up to 256 x 256
    // and need the default 32 bits: pixel (1, 2) holds 0xFF000201.
    gfx_image *im = blank(w, h, flags);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x) bitmap_put_value(im->bmp, x, y, 0xFF000000u + y * 256 + x);
    return im;
}

TEST(Image, BlankImagesAndAccessors) {
    image_ptr a(blank(3, 2, 3));
    ASSERT_NE(a.im, nullptr);
    EXPECT_EQ(a->bmp->pixel_format, PIXEL_ARGB);
    // Blank means opaque black, not transparent.
    EXPECT_EQ(at(a, 2, 1), 0xFF000000u);
    EXPECT_EQ(a->kind, 0u);
    image_ptr b(blank(3, 2, 1, 16));
    EXPECT_EQ(b->bmp->pixel_format, PIXEL_RGB565);
    EXPECT_EQ(gfx_image_bpp(b), 16);
    gfx_size s;
    gfx_image_size(a, &s);
    EXPECT_EQ(s.width, 3);
    EXPECT_EQ(s.height, 2);
    a->x = 10;
    a->y = -4;
    gfx_rect r;
    gfx_image_rect(a, &r);
    EXPECT_EQ(r.left, 10);
    // The rect is the size moved to the image's position: the bottom is -4 + 2 = -2.
    EXPECT_EQ(r.bottom, -2);
    EXPECT_EQ(gfx_image_is_empty(a), 0);
    gfx_size zero = {0, 1};
    EXPECT_EQ(gfx_image_create_blank(&zero, 32, 3), nullptr);

    // Flags and kind get values different from those at creation, so that the scaled image can be
    // seen to take them over. The position isn't taken over: x is 10 here and 0 in the copy.
    a->flags = 1;
    a->kind = 3;
    image_ptr big(gfx_image_scale(a, 6, 4));
    ASSERT_NE(big.im, nullptr);
    EXPECT_EQ(big->flags, 1u);
    EXPECT_EQ(big->kind, 3u);
    EXPECT_EQ(big->x, 0);
    EXPECT_EQ(gfx_image_scale(nullptr, 2, 2), nullptr);
}

TEST(Surface, SubSurfaceOrigins) {
    image_ptr parent(blank(20, 10, 3));
    parent->x = 100; // the parent's own coordinates start at (100, 50)
    parent->y = 50;
    // The rect is in the parent's coordinates. With keep set, the origin is the top left of the
    // visible part; without it, the amount cut off there. For (95, 45) to (103, 53) the parent
    // starts at (100, 50), so 3 x 3 pixels are left and the origin is (100, 50) or (5, 5).
    const struct {
        gfx_rect rect;
        i32 keep;
        bool has_bitmap;
        i32 x, y, w, h;
    } cases[] = {
        {{105, 52, 110, 57}, 0, true, 0, 0, 5, 5},
        {{105, 52, 110, 57}, 1, true, 105, 52, 5, 5},
        {{95, 45, 103, 53}, 0, true, 5, 5, 3, 3}, // half outside: origin = clipped amount
        {{95, 45, 103, 53}, 1, true, 100, 50, 3, 3},
        {{0, 0, 10, 10}, 0, false, 0, 0, 0, 0}, // wholly outside
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, 1, true, 100, 50, 20, 10},
        {{110, 52, 105, 57}, 0, false, 0, 0, 0, 0}, // inverted
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rect.left << "," << c.rect.top << " keep " << c.keep);
        image_ptr sub(gfx_surface_sub(parent, &c.rect, c.keep));
        // A rect that misses the parent, or is inverted, still yields a record, only without a
        // bitmap. Callers have to look at bmp and not at the pointer alone.
        ASSERT_NE(sub.im, nullptr);
        EXPECT_EQ(sub->bmp != nullptr, c.has_bitmap);
        EXPECT_EQ(sub->x, c.x);
        EXPECT_EQ(sub->y, c.y);
        EXPECT_EQ(sub->flags, 3u);
        if (sub->bmp != nullptr) {
            EXPECT_EQ(sub->bmp->width, c.w);
            EXPECT_EQ(sub->bmp->height, c.h);
        }
    }
}

TEST(Surface, DrawingThroughAHalfHiddenSurface) {
    image_ptr parent(blank(20, 10, 3));
    // Only the lower right 5 x 5 pixels of this 10 x 10 rect lie on the parent, so the surface's
    // origin becomes (5, 5) and local coordinates keep counting from the hidden corner.
    const gfx_rect rect = {-5, -5, 5, 5};
    image_ptr sub(gfx_surface_sub(parent, &rect, 0));
    ASSERT_NE(sub->bmp, nullptr);
    const gfx_rect dot0 = {0, 0, 1, 1}, dot5 = {5, 5, 6, 6};
    EXPECT_EQ(gfx_fill_colour(sub, 0xFFFF0000, &dot0), -1) << "clipped away: inverted";
    EXPECT_EQ(at(parent, 0, 0), 0xFF000000u);
    EXPECT_EQ(gfx_fill_colour(sub, 0xFFFF0000, &dot5), 0);
    EXPECT_EQ(at(parent, 0, 0), 0xFFFF0000u) << "local (5, 5) is the first visible pixel";

    const gfx_rect away = {30, 30, 40, 40};
    image_ptr gone(gfx_surface_sub(parent, &away, 0));
    EXPECT_EQ(gfx_image_is_empty(gone), 1);
    gfx_pen pen = {0xFFFFFFFF, GFX_PEN_SOLID, 1};
    // Without a bitmap the drawing calls return 1. That differs from the -1 above, where a bitmap
    // exists but the rect misses it.
    EXPECT_EQ(gfx_draw_line(gone, &pen, 0, 0, 5, 0), 1);
    EXPECT_EQ(gfx_fill_colour(gone, 0xFFFFFFFF, nullptr), 1);
    EXPECT_EQ(gfx_fill_gradient(gone, 0, 0, 2, 2, 0, 0), 1);
    EXPECT_EQ(gfx_fill_rect(gone, nullptr, &pen, 0, 0, 9, 9), 1);
    EXPECT_EQ(gfx_round_rect(gone, nullptr, &pen, 0, 0, 9, 9, 2, 2), 1);
}

TEST(Surface, BlitFlagsAndMissingRecords) {
    image_ptr src(numbered(2, 2, 3));
    image_ptr only_source(blank(4, 4, GFX_IMAGE_SOURCE));
    image_ptr surface(blank(4, 4, 3));
    EXPECT_EQ(gfx_blit(only_source, src, nullptr, nullptr, 255, 0), 1) << "not drawable";
    // From here on src is drawable but no longer a source, so the next refusal comes from the
    // source's flag, while the one above came from the destination's.
    src->flags = GFX_IMAGE_DRAWABLE;
    EXPECT_EQ(gfx_blit(surface, src, nullptr, nullptr, 255, 0), 1) << "not a source";
    EXPECT_EQ(gfx_blit(nullptr, src, nullptr, nullptr, 255, 0), 1);
    EXPECT_EQ(gfx_blit(surface, nullptr, nullptr, nullptr, 255, 0), 1);
    EXPECT_EQ(gfx_blit_bitmap(surface, nullptr, nullptr, nullptr, 255, 0), 1);
    EXPECT_EQ(gfx_blit_bitmap(only_source, src->bmp, nullptr, nullptr, 255, 0), 1);
    EXPECT_EQ(at(surface, 0, 0), 0xFF000000u);
    EXPECT_EQ(gfx_blit_bitmap(surface, src->bmp, nullptr, nullptr, 255, 0), 0);
    // Pixel (1, 1) of the numbered source is 1 * 256 + 1 = 0x101. The destination still needs its
    // drawable flag, as the refused call on only_source shows.
    EXPECT_EQ(at(surface, 1, 1), 0xFF000101u) << "a bare bitmap needs no flag";
}

// Which source pixel each destination pixel holds after a blit, or 0 when it
// was left alone.
std::vector<u32> picture(const gfx_image *im) {
    // The low 16 bits are enough for the row and column of the numbered source. The tests fill the
    // destination with 0xFF00FFFF first, so an untouched pixel reads 0xFFFF, a number that a 4 x 4
    // source doesn't contain.
    std::vector<u32> out;
    for (i32 y = 0; y < im->bmp->height; ++y)
        for (i32 x = 0; x < im->bmp->width; ++x) out.push_back(at(im, x, y) & 0xFFFF);
    return out;
}

TEST(Surface, BlitClipsToBothImages) {
    image_ptr src(numbered(4, 4));
    // Corresponding corners stay paired while both rects are clipped. In the first case -10 in the
    // source pairs with -8 in the destination, so source column 0 lands on column 2. In the third,
    // destination (0, 0) is 1 right and 2 down from the rect's corner and shows source pixel (1,
    // 2), 0x201.
    const struct {
        const char *name;
        gfx_rect d, s;
        std::vector<u32> want; // 4 x 3 destination; 0xFFFF untouched
    } cases[] = {
        {"source rect starting at -10 shifts the image right",
         {-8, 0, 6, 3},
         {-10, 0, 4, 3},
         {0xFFFF, 0xFFFF, 0x000, 0x001, 0xFFFF, 0xFFFF, 0x100, 0x101, 0xFFFF, 0xFFFF, 0x200,
          0x201}},
        {"source rect starting at -2",
         {0, 0, 4, 3},
         {-2, 1, 2, 4},
         {0xFFFF, 0xFFFF, 0x100, 0x101, 0xFFFF, 0xFFFF, 0x200, 0x201, 0xFFFF, 0xFFFF, 0x300,
          0x301}},
        {"destination rect hanging off the left and top",
         {-1, -2, 3, 2},
         {0, 0, 4, 4},
         {0x201, 0x202, 0x203, 0xFFFF, 0x301, 0x302, 0x303, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
          0xFFFF}},
        {"huge rects", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
         // The source pixel (s.left + u) lands on (d.left + u): the same offsets.
         {0x000, 0x001, 0x002, 0x003, 0x100, 0x101, 0x102, 0x103, 0x200, 0x201, 0x202, 0x203}},
        {"inverted source", {0, 0, 4, 3}, {3, 3, 1, 1}, std::vector<u32>(12, 0xFFFF)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image_ptr dst(blank(4, 3, 3));
        bitmap_fill_colour(dst->bmp, 0xFF00FFFF, nullptr);
        // The result is 0 even for the inverted source, which copies nothing.
        EXPECT_EQ(gfx_blit(dst, src, &c.d, &c.s, 255, 0), 0);
        EXPECT_EQ(picture(dst), c.want);
    }
}

TEST(Surface, BlitHonoursBothOrigins) {
    image_ptr src(numbered(4, 4));
    src->x = 10; // the image covers (10, 20) .. (14, 24)
    src->y = 20;
    image_ptr dst(blank(4, 3, 3));
    dst->x = -100;
    dst->y = -100;
    bitmap_fill_colour(dst->bmp, 0xFF00FFFF, nullptr);
    // Each rect is reduced by its own image's origin: the source becomes (2, 1) to (4, 3) and the
    // destination (1, 0) to (3, 2). The first pixel copied is thus 0x102, at column 1 of row 0.
    const gfx_rect d = {-99, -100, -97, -98}, s = {12, 21, 14, 23};
    ASSERT_EQ(gfx_blit(dst, src, &d, &s, 255, 0), 0);
    EXPECT_EQ(picture(dst), (std::vector<u32>{0xFFFF, 0x102, 0x103, 0xFFFF, 0xFFFF, 0x202, 0x203,
                                              0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
}

TEST(Surface, TilingRepeatsFromTheTopLeft) {
    image_ptr src(numbered(10, 10));
    image_ptr dst(blank(30, 20, 3));
    bitmap_fill_colour(dst->bmp, 0xFF00FFFF, nullptr);
    // 25 x 15 is two and a half tiles by one and a half, so the last column and row of tiles must
    // be cut at the rect and not run on over the surface.
    const gfx_rect d = {0, 0, 25, 15};
    ASSERT_EQ(gfx_blit_tiled(dst, src, &d, nullptr, 255, 0), 0);
    for (i32 y = 0; y < 20; ++y)
        for (i32 x = 0; x < 30; ++x) {
            u32 want = x < 25 && y < 15 ? (u32)((y % 10) * 256 + x % 10) : 0xFFFF;
            ASSERT_EQ(at(dst, x, y) & 0xFFFF, want) << x << "," << y;
        }
}

TEST(Surface, TilingFarOutsideKeepsItsPhaseAndEnds) {
    image_ptr src(numbered(3, 2));
    image_ptr dst(blank(8, 4, 3));
    // A huge destination rect starting far up-left: only the tiles over the
    // surface are walked, in the phase of the rect's own corner.
    const gfx_rect d = {-3000001, -2000001, INT_MAX, INT_MAX};
    ASSERT_EQ(gfx_blit_tiled(dst, src, &d, nullptr, 255, 0), 0);
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 8; ++x) {
            // The phase counts from the rect's corner. For (0, 0) it is 3000001 % 3 = 1 and
            // 2000001 % 2 = 1, so the surface starts with source pixel (1, 1) and not (0, 0).
            i64 u = ((i64)x - d.left) % 3, v = ((i64)y - d.top) % 2;
            ASSERT_EQ(at(dst, x, y) & 0xFFFF, (u32)(v * 256 + u)) << x << "," << y;
        }
    // A tile of width 0 would never advance a walk across the destination, so it has to be caught
    // before the loop; the call counts as a success with nothing drawn.
    const gfx_rect empty_tile = {0, 0, 0, 5};
    EXPECT_EQ(gfx_blit_tiled(dst, src, nullptr, &empty_tile, 255, 0), 0) << "never loops";
    src->flags = 0;
    EXPECT_EQ(gfx_blit_tiled(dst, src, nullptr, nullptr, 255, 0), 1);
    EXPECT_EQ(gfx_blit_tiled(nullptr, src, nullptr, nullptr, 255, 0), 1);
}

} // namespace
