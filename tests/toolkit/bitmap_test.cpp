// The raster core: pixel formats, owned bitmaps and views, resizing, scaling,
// rect copies and the blitter's copy, conversion and blend rules in every
// pixel format.
#include "ui/toolkit/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "toolkit/toolkit_test_support.h"

namespace {

// A one-pixel bitmap of that depth and format holding colour.
bitmap *pixel_of(i32 bpp, i32 format, gfx_colour colour) {
    // Null when bitmap_create refuses the depth and format pair. The colour goes in through the
    // format's own encoding, so a format without alpha loses that byte. The caller owns the
    // result, and the tests hand it to a bitmap_ptr.
    bitmap *bm = bitmap_create(1, 1, bpp, format);
    if (bm != nullptr) bitmap_set_pixel(bm, 0, 0, colour);
    return bm;
}

// Right and bottom are exclusive, so this covers exactly pixel (0, 0).
const gfx_rect ONE = {0, 0, 1, 1};

// Every depth and format pair a bitmap can have, as the blend tables walk them.
struct format_case {
    i32 bpp;
    i32 format;
};
// The order matters: the expected values in BlendTablesInEveryFormat are matched to these entries
// by position. Format 3 stands twice, at 24 and at 32 bits, so an index here is not a format
// number.
const format_case FORMATS[] = {{32, 0}, {32, 1}, {32, 2}, {24, 3}, {32, 3},
                               {32, 4}, {32, 5}, {16, 6}, {16, 7}};

// The expected table is indexed by format number. For RGB565, red 0xFF becomes 31 << 11 and green
// 0x80 becomes 32 << 5, together 0xFC00; format 6 swaps red and blue and gives 0x041F.
TEST(Bitmap, EncodesColoursInEveryFormat) {
    // 0x80FF8000: half-transparent orange.
    const u32 expected[PIXEL_FORMAT_COUNT] = {0xFF0080FF, 0x0080FF80, 0x800080FF, 0xFFFF8000,
                                              0xFF800080, 0x80FF8000, 0x041F,     0xFC00};
    for (i32 f = 0; f < PIXEL_FORMAT_COUNT; ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(pixel_encode(f, 0x80FF8000), expected[f]);
        // Decoding gives the channels back, alpha 0xFF where the format has none,
        // 16-bit channels widened by shifting only.
        gfx_colour back = pixel_decode(f, expected[f]);
        bool has_alpha = f == 1 || f == 2 || f == 4 || f == 5;
        // Red 0xFF is cut to 5 bits, 0x1F, and shifted back to 0xF8 with its low bits left zero.
        // Green 0x80 survives the cut to 6 bits, hence 0xFFF88000.
        u32 want = f >= 6 ? 0xFFF88000 : has_alpha ? 0x80FF8000 : 0xFFFF8000;
        EXPECT_EQ(back, want);
    }
}

TEST(Bitmap, CreationAndViews) {
    EXPECT_EQ(bitmap_create(4, 4, 15, PIXEL_ARGB), nullptr);
    EXPECT_EQ(bitmap_create(4, 4, 8, PIXEL_ARGB), nullptr);
    EXPECT_EQ(bitmap_create(0, 4, 32, PIXEL_ARGB), nullptr);
    EXPECT_EQ(bitmap_create(4, -1, 32, PIXEL_ARGB), nullptr);
    EXPECT_EQ(bitmap_create(4, 4, 32, 8), nullptr);
    // 0x10000 * 0x10000 * 4 is 2^34 bytes, which would wrap to 0 in 32-bit arithmetic, so the size
    // has to be checked without wrapping.
    EXPECT_EQ(bitmap_create(0x10000, 0x10000, 32, PIXEL_ARGB), nullptr) << "over the cap";
    EXPECT_EQ(bitmap_create(0x7FFFFFFF, 0x7FFFFFFF, 32, PIXEL_ARGB), nullptr);

    bitmap_ptr bm(bitmap_create(3, 2, 32, PIXEL_ARGB));
    ASSERT_NE(bm.bm, nullptr);
    EXPECT_EQ(bm->stride, 12);
    EXPECT_EQ(bm->alpha_flag, 1);
    // A new 32-bit bitmap starts as opaque black, not as zero bytes.
    for (i32 y = 0; y < 2; ++y)
        for (i32 x = 0; x < 3; ++x) EXPECT_EQ(bitmap_get_value(bm, x, y), 0xFF000000u);
    bitmap_ptr rgb24(bitmap_create(3, 1, 24, PIXEL_XRGB));
    EXPECT_EQ(rgb24->stride, 9) << "rows are not rounded up";
    EXPECT_EQ(rgb24->alpha_flag, 0);

    // Left unset on purpose of the check below: the -1 can only be there because bitmap_rect
    // writes to it even for a null bitmap.
    gfx_rect r;
    bitmap_rect(nullptr, &r);
    EXPECT_EQ(r.right, -1);
    EXPECT_EQ(bitmap_width(nullptr), -1);
    EXPECT_EQ(bitmap_bpp(nullptr), -1);
    EXPECT_EQ(bitmap_free(nullptr), -1);

    // A view's pixels are the owner's; freeing it leaves them alone.
    const gfx_rect inner = {1, 1, 3, 2};
    // The view is 2 x 1 and keeps the owner's stride of 12, since its rows still lie that far
    // apart. Its pixel (0, 0) is the owner's (1, 1).
    bitmap *view = bitmap_sub_view(bm, &inner);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->width, 2);
    EXPECT_EQ(view->stride, 12);
    EXPECT_EQ(bitmap_set_pixel(view, 0, 0, 0xFF112233), 0);
    EXPECT_EQ(bitmap_get_value(bm, 1, 1), 0xFF112233u);
    EXPECT_EQ(bitmap_put_value(view, 2, 0, 1), 1) << "outside the view";
    // Both neighbours still hold 0xFF000000. Had the write strayed into either, its colour bits
    // would show in the OR.
    EXPECT_EQ(bitmap_get_value(bm, 0, 1) | bitmap_get_value(bm, 2, 0), 0xFF000000u);
    EXPECT_EQ(bitmap_free(view), 0);
    EXPECT_EQ(bitmap_get_value(bm, 1, 1), 0xFF112233u);

    // In a 3 x 2 bitmap these fail in turn for a negative left edge, a right edge past 3, a bottom
    // edge past 2, and no width.
    const gfx_rect refused[] = {{-1, 0, 1, 1}, {0, 0, 4, 1}, {0, 0, 3, 3}, {2, 0, 2, 1}};
    for (const gfx_rect &bad : refused) EXPECT_EQ(bitmap_sub_view(bm, &bad), nullptr);
    EXPECT_EQ(bitmap_sub_view(nullptr, &inner), nullptr);

    u8 buf[8] = {};
    // Two 32-bit pixels need 8 bytes a row.
    EXPECT_EQ(bitmap_view(2, 1, 32, PIXEL_ARGB, 4, buf), nullptr) << "stride shorter than a row";
    // The view borrows buf, which is declared first and so outlives it.
    bitmap_ptr v(bitmap_view(2, 1, 32, PIXEL_ARGB, 8, buf));
    ASSERT_NE(v.bm, nullptr);
    EXPECT_EQ(v->borrowed, 1);
    EXPECT_EQ(v->alpha_flag, 1);
    gfx_size bigger = {4, 4};
    EXPECT_EQ(bitmap_resize(v, &bigger), 1) << "a view is never resized";
}

TEST(Bitmap, PutValueStoresTheLowBytesOnlyInside) {
    const struct {
        i32 bpp;
        u32 value;
        // The expected memory, low byte first. For 16 and 24 bits it ends with one 0xEE filler
        // byte, which shows that the write stopped at the pixel's own size.
        std::vector<u8> bytes;
    } cases[] = {
        {16, 0xAABBCCDD, {0xDD, 0xCC, 0xEE}},
        {24, 0xAABBCCDD, {0xDD, 0xCC, 0xBB, 0xEE}},
        {32, 0xAABBCCDD, {0xDD, 0xCC, 0xBB, 0xAA}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bpp);
        u8 buf[8];
        std::memset(buf, 0xEE, sizeof(buf));
        // The stride of 4 has room for one pixel at each of the three depths.
        bitmap_ptr bm(bitmap_view(1, 1, c.bpp, c.bpp == 16 ? 7 : 5, 4, buf));
        EXPECT_EQ(bitmap_put_value(bm, 0, 0, c.value), 0);
        EXPECT_EQ(std::vector<u8>(buf, buf + c.bytes.size()), c.bytes);
        // The four positions one step outside a 1 x 1 bitmap. The first is spelled std::pair so
        // that the list's element type can be deduced; the bare braces after it could not supply
        // one.
        for (auto [x, y] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
            EXPECT_EQ(bitmap_put_value(bm, x, y, 0), 1);
    }
    EXPECT_EQ(bitmap_put_value(nullptr, 0, 0, 0), -1);
    EXPECT_EQ(bitmap_set_pixel(nullptr, 0, 0, 0), -1);
}

TEST(Bitmap, ResizeKeepsOrReplacesTheBuffer) {
    bitmap_ptr bm(bitmap_create(4, 4, 32, PIXEL_ARGB));
    u8 *old = bm->pixels;
    gfx_size smaller = {2, 3};
    ASSERT_EQ(bitmap_resize(bm, &smaller), 0);
    EXPECT_EQ(bm->pixels, old) << "within the capacity the pixels stay";
    EXPECT_EQ(bm->stride, 8);
    // byte_size is the buffer's capacity, still 4 * 4 * 4, not the 2 * 3 * 4 = 24 bytes now in
    // use. A later resize is measured against it.
    EXPECT_EQ(bm->byte_size, 64u);

    gfx_size larger = {8, 8};
    ASSERT_EQ(bitmap_resize(bm, &larger), 0);
    EXPECT_EQ(bm->byte_size, 256u);
    EXPECT_EQ(bm->stride, 32);
    EXPECT_EQ(bitmap_get_value(bm, 7, 7), 0xFF000000u) << "new 32-bit pixels are opaque";

    gfx_size bad[] = {{0, 4}, {4, -4}, {0x10000, 0x10000}};
    for (const gfx_size &s : bad) {
        // A refused size must leave the bitmap as it was, so the width stays 8 after each attempt.
        EXPECT_EQ(bitmap_resize(bm, &s), 1);
        EXPECT_EQ(bm->width, 8);
    }
    EXPECT_EQ(bitmap_resize(nullptr, &larger), 1);
}

TEST(Bitmap, SetAlphaTouchesOnly32BitPixels) {
    bitmap_ptr bm(pixel_of(32, PIXEL_ARGB, 0xFF102030));
    // Only the top byte changes, so the colour 0x102030 stays.
    bitmap_set_alpha(bm, 0x40);
    EXPECT_EQ(bitmap_get_value(bm, 0, 0), 0x40102030u);
    // A 16-bit pixel has no alpha byte, so white stays 0xFFFF even with alpha 0.
    bitmap_ptr b16(pixel_of(16, PIXEL_RGB565, 0xFFFFFFFF));
    bitmap_set_alpha(b16, 0);
    EXPECT_EQ(bitmap_get_value(b16, 0, 0), 0xFFFFu);
}

TEST(Bitmap, ScaleIsNearestNeighbourWithCachedTables) {
    bitmap_ptr row(bitmap_create(3, 1, 32, PIXEL_ARGB));
    // The low byte holds the column number, so each scaled pixel tells which source column it came
    // from.
    for (i32 x = 0; x < 3; ++x) bitmap_put_value(row, x, 0, 0xFF000000u + x);
    bitmap_ptr wide(bitmap_scale(row, 6, 1));
    ASSERT_NE(wide.bm, nullptr);
    // Target column x reads source column x * 3 / 6 rounded down, so each source column appears
    // twice.
    const u32 want[] = {0, 0, 1, 1, 2, 2};
    for (i32 x = 0; x < 6; ++x) EXPECT_EQ(bitmap_get_value(wide, x, 0), 0xFF000000u + want[x]);
    // The tables are cached on the source bitmap and keyed by the target size, here a width of 6.
    EXPECT_EQ(row->column_table_width, 6);
    EXPECT_EQ(wide->alpha_flag, 1);

    bitmap_ptr sq(bitmap_create(4, 4, 16, PIXEL_RGB565));
    // Each value is the pixel's index, y * 4 + x. Halving picks columns 0 and 2 of rows 0 and 2,
    // which gives 0, 2, 8 and 10.
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 4; ++x) bitmap_put_value(sq, x, y, (u32)(y * 4 + x));
    bitmap_ptr half(bitmap_scale(sq, 2, 2));
    ASSERT_NE(half.bm, nullptr);
    EXPECT_EQ(bitmap_get_value(half, 0, 0), 0u);
    EXPECT_EQ(bitmap_get_value(half, 1, 0), 2u);
    EXPECT_EQ(bitmap_get_value(half, 0, 1), 8u);
    EXPECT_EQ(bitmap_get_value(half, 1, 1), 10u);
    // The same target reuses the tables; another size rebuilds them.
    bitmap_ptr again(bitmap_scale(sq, 2, 2));
    EXPECT_EQ(bitmap_get_value(again, 1, 1), 10u);
    bitmap_ptr other(bitmap_scale(sq, 1, 4));
    // With one target column and four rows, pixel (0, 3) comes from source (0, 3), whose value is
    // 3 * 4 + 0 = 12.
    EXPECT_EQ(bitmap_get_value(other, 0, 3), 12u);
    EXPECT_EQ(sq->row_table_height, 4);

    EXPECT_EQ(bitmap_scale(sq, 0, 2), nullptr);
    EXPECT_EQ(bitmap_scale(nullptr, 2, 2), nullptr);
}

TEST(Bitmap, CopyRectIsOverlapSafe) {
    bitmap_ptr bm(bitmap_create(5, 3, 32, PIXEL_ARGB));
    for (i32 y = 0; y < 3; ++y)
        for (i32 x = 0; x < 5; ++x) bitmap_put_value(bm, x, y, (u32)(y * 10 + x));
    // One pixel to the left within the same rows.
    const gfx_rect dst = {0, 0, 4, 3}, src = {1, 0, 5, 3};
    // Row 0 goes from 0 1 2 3 4 to 1 2 3 4 4: the last column lies outside the target and keeps
    // its value.
    ASSERT_EQ(bitmap_copy_rect(bm, bm, &dst, &src), 0);
    for (i32 y = 0; y < 3; ++y)
        for (i32 x = 0; x < 4; ++x) EXPECT_EQ(bitmap_get_value(bm, x, y), (u32)(y * 10 + x + 1));
    // One row down: the source lies above, so rows go bottom to top.
    const gfx_rect down_d = {0, 1, 5, 3}, down_s = {0, 0, 5, 2};
    ASSERT_EQ(bitmap_copy_rect(bm, bm, &down_d, &down_s), 0);
    // Row 2 must get row 1's old value 11. Copying top to bottom would overwrite row 1 first and
    // leave 1 here as well.
    EXPECT_EQ(bitmap_get_value(bm, 0, 2), 11u);
    EXPECT_EQ(bitmap_get_value(bm, 0, 1), 1u);

    bitmap_ptr b16(bitmap_create(5, 3, 16, PIXEL_RGB565));
    EXPECT_EQ(bitmap_copy_rect(b16, bm, &dst, &src), -1) << "depths differ";
    // Four wide like the source rect, so only the right edge 6 in a bitmap 5 wide can cause the
    // refusal.
    const gfx_rect off = {2, 0, 6, 3};
    EXPECT_EQ(bitmap_copy_rect(bm, bm, &off, &src), -1) << "outside the bitmap";
    const gfx_rect small = {0, 0, 2, 2};
    EXPECT_EQ(bitmap_copy_rect(bm, bm, &small, &src), -1) << "sizes differ";
}

// ---- the blitter ----

TEST(Blit, RefusalsDrawNothing) {
    // The results differ by cause: a null bitmap or blend 8 gives -1, while a rect that is empty
    // or reaches outside its bitmap, and blend 5, give 0. The destination is checked once at the
    // end, so no call before it may have drawn.
    bitmap_ptr dst(pixel_of(32, PIXEL_ARGB, 0xFF123456));
    bitmap_ptr src(pixel_of(32, PIXEL_ARGB, 0xFFFFFFFF));
    const gfx_rect beyond = {0, 0, 2, 1}, empty = {0, 0, 0, 1};
    EXPECT_EQ(bitmap_blit(nullptr, src, &ONE, &ONE, 255, 0), -1);
    EXPECT_EQ(bitmap_blit(dst, nullptr, &ONE, &ONE, 255, 0), -1);
    EXPECT_EQ(bitmap_blit(dst, src, &beyond, &ONE, 255, 0), 0);
    EXPECT_EQ(bitmap_blit(dst, src, &ONE, &beyond, 255, 0), 0);
    EXPECT_EQ(bitmap_blit(dst, src, &empty, &ONE, 255, 0), 0);
    EXPECT_EQ(bitmap_blit(dst, src, &ONE, &ONE, 255, 5), 0);
    EXPECT_EQ(bitmap_blit(dst, src, &ONE, &ONE, 255, 8), -1);
    EXPECT_EQ(bitmap_get_value(dst, 0, 0), 0xFF123456u);
}

// 0x80FF8000 laid over a background of 0xC0204060 in every format: the
// expected values are the standard e * S + (255 - e) * D with div255, blend 6
// keeping the destination's alpha and blend 7 compositing it.
TEST(Blit, BlendTablesInEveryFormat) {
    // At strength 255, e is the source alpha 0x80 itself, and red becomes (128 * 255 + 127 * 32) /
    // 255 = 143, 0x8F. At strength 128, e drops to 128 * 128 / 255 = 64, and red becomes 87, 0x57.
    // Quotients are rounded down.
    struct blend_case {
        const char *name;
        i32 src_bpp;
        i32 src_format;
        gfx_colour src;
        i32 alpha;
        i32 blend;
        // Raw stored values, so the channel order differs by column, and 32-bit formats without
        // alpha show 0xFF. Blend 7 treats alpha as a channel whose source is 255: with e = 64 over
        // 0xC0 it gives (64 * 255 + 191 * 192) / 255 = 207, 0xCF.
        u32 want[9]; // by FORMATS
    };
    const blend_case cases[] = {
        {"source alpha, full strength", 32, PIXEL_ARGB, 0x80FF8000, 255, 6,
         {0xFF2F608F, 0x2F608FC0, 0xC02F608F, 0x8F602F, 0xFF8F602F, 0x8F602FC0, 0xC08F602F,
          0x2B11, 0x8B05}},
        {"opaque source at half strength", 24, PIXEL_XRGB, 0xFFFF8000, 128, 6,
         {0xFF2F608F, 0x2F608FC0, 0xC02F608F, 0x8F602F, 0xFF8F602F, 0x8F602FC0, 0xC08F602F,
          0x2B11, 0x8B05}},
        {"source alpha at half strength", 32, PIXEL_ARGB, 0x80FF8000, 128, 6,
         {0xFF475057, 0x475057C0, 0xC0475057, 0x575047, 0xFF575047, 0x575047C0, 0xC0575047,
          0x428A, 0x5288}},
        {"composite at half strength", 32, PIXEL_ARGB, 0x80FF8000, 128, 7,
         {0xFF475057, 0x475057CF, 0xCF475057, 0x575047, 0xFF575047, 0x575047CF, 0xCF575047,
          0x428A, 0x5288}},
        {"16-bit source at half strength", 16, PIXEL_RGB565, 0xFFFF8000, 128, 7,
         // 0xF88000 widened from RGB565 over the background.
         {0xFF2F608C, 0x2F608CDF, 0xDF2F608C, 0x8C602F, 0xFF8C602F, 0x8C602FDF, 0xDF8C602F,
          0x2B11, 0x8B05}},
    };
    for (const blend_case &c : cases) {
        bitmap_ptr src(pixel_of(c.src_bpp, c.src_format, c.src));
        for (size_t i = 0; i < sizeof(FORMATS) / sizeof(FORMATS[0]); ++i) {
            SCOPED_TRACE(::testing::Message() << c.name << ", format " << FORMATS[i].format
                                              << " at " << FORMATS[i].bpp);
            // Made afresh for each format, since a blend changes its destination. The background's
            // channels are multiples of 8, so the 16-bit formats hold them without loss.
            bitmap_ptr dst(pixel_of(FORMATS[i].bpp, FORMATS[i].format, 0xC0204060));
            ASSERT_EQ(bitmap_blit(dst, src, &ONE, &ONE, c.alpha, c.blend), 0);
            EXPECT_EQ(bitmap_get_value(dst, 0, 0), c.want[i]);
        }
    }
}

TEST(Blit, SourceAlphaAtFullStrength) {
    // In the last case 128 * 255 / 255 would be 128 exactly, but div255 comes out just below and
    // yields 127, so white at alpha 0x80 over black is 0x7F and not 0x80.
    const struct {
        gfx_colour src, dst, want;
    } cases[] = {
        {0x00FFFFFF, 0x40123456, 0x40123456}, // transparent: untouched
        {0xFF102030, 0x40123456, 0x40102030}, // opaque: colour written, alpha kept
        {0x80FFFFFF, 0xFF000000, 0xFF7F7F7F}, // div255(255 * 255) is 254
    };
    for (const auto &c : cases) {
        bitmap_ptr src(pixel_of(32, PIXEL_ARGB, c.src));
        bitmap_ptr dst(pixel_of(32, PIXEL_ARGB, c.dst));
        bitmap_set_alpha(dst, (u8)(c.dst >> 24));
        ASSERT_EQ(bitmap_blit(dst, src, &ONE, &ONE, 255, BLEND_SOURCE_ALPHA), 0);
        EXPECT_EQ(bitmap_get_value(dst, 0, 0), c.want);
    }
    // A strength of 0 leaves every pixel alone.
    bitmap_ptr src(pixel_of(24, PIXEL_XRGB, 0xFFFFFFFF));
    bitmap_ptr dst(pixel_of(16, PIXEL_RGB565, 0xFF000000));
    ASSERT_EQ(bitmap_blit(dst, src, &ONE, &ONE, 0, BLEND_SOURCE_ALPHA), 0);
    EXPECT_EQ(bitmap_get_value(dst, 0, 0), 0u);
}

// At full strength between two bitmaps with alpha, blend 7 replaces the pixel, alpha included.
// Blending would have left red at 0x7F over black instead of 0xFF.
TEST(Blit, CompositeCopiesAlphaBetweenAlphaBitmaps) {
    bitmap_ptr src(pixel_of(32, PIXEL_ARGB, 0x80FF8000));
    bitmap_ptr dst(pixel_of(32, PIXEL_ARGB, 0xFF000000));
    ASSERT_EQ(bitmap_blit(dst, src, &ONE, &ONE, 255, BLEND_COMPOSITE), 0);
    EXPECT_EQ(bitmap_get_value(dst, 0, 0), 0x80FF8000u);
    // Into RGB565 it blends and drops alpha.
    bitmap_ptr d16(pixel_of(16, PIXEL_RGB565, 0xFF000000));
    ASSERT_EQ(bitmap_blit(d16, src, &ONE, &ONE, 255, BLEND_COMPOSITE), 0);
    // Over black, red is div255(128 * 255) = 0x7F and green div255(128 * 128) = 0x40. The alpha of
    // 0 in the expected colour has no effect, as RGB565 does not store it.
    EXPECT_EQ(bitmap_get_value(d16, 0, 0), pixel_encode(PIXEL_RGB565, 0x007F4000));
}

// Blend 0, and blends 6 and 7 for sources without alpha: the copy and
// conversion rules between depths.
TEST(Blit, CopyAndConversionRules) {
    struct copy_case {
        const char *name;
        i32 src_bpp, src_format;
        // Source and destination values are raw stored pixels written by bitmap_put_value, not
        // colours to encode, so each case fixes the exact bits, alpha byte included.
        u32 src_value;
        i32 dst_bpp, dst_format;
        u32 dst_value, want;
    };
    const copy_case cases[] = {
        {"24 into 32 keeps the destination alpha", 24, 3, 0x112233, 32, 5, 0x40000000,
         0x40112233},
        {"same depth, alpha: three bytes move", 32, 5, 0x80112233, 32, 5, 0x40000000, 0x40112233},
        {"same depth, no alpha: raw, formats not looked at", 32, 0, 0xFF112233, 32, 3, 0,
         0xFF112233},
        {"alpha source into 24 drops alpha", 32, 5, 0x80112233, 24, 3, 0, 0x112233},
        {"alpha source into 16", 32, 5, 0x80FF8000, 16, 7, 0, 0xFC00},
        {"16 into 24 widens", 16, 7, 0xFC00, 24, 3, 0, 0xF88000},
        {"16 into 32 without alpha widens, opaque", 16, 7, 0xFC00, 32, 3, 0, 0xFFF88000},
        {"16 into 32 with alpha keeps its alpha", 16, 7, 0xFC00, 32, 5, 0x20000000, 0x20F88000},
        {"24 into 32 without alpha", 24, 3, 0x112233, 32, 0, 0, 0xFF112233},
        {"32 into 24", 32, 3, 0xFF112233, 24, 3, 0, 0x112233},
        {"24 into 16", 24, 3, 0xFF8000, 16, 7, 0, 0xFC00},
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both bitmaps are rebuilt for each blend, so no pass sees the result of the one before.
        for (i32 blend : {BLEND_COPY, BLEND_SOURCE_ALPHA, BLEND_COMPOSITE}) {
            bitmap_ptr src(bitmap_create(1, 1, c.src_bpp, c.src_format));
            bitmap_ptr dst(bitmap_create(1, 1, c.dst_bpp, c.dst_format));
            bitmap_put_value(src, 0, 0, c.src_value);
            bitmap_put_value(dst, 0, 0, c.dst_value);
            // Blends 6 and 7 follow the copy rules only for sources without alpha.
            if (blend != BLEND_COPY && src->alpha_flag) continue;
            ASSERT_EQ(bitmap_blit(dst, src, &ONE, &ONE, 255, blend), 0);
            EXPECT_EQ(bitmap_get_value(dst, 0, 0), c.want) << "blend " << blend;
        }
    }
}

// The operation works on the colour bits alone, and the top byte stays 0x40. BLEND_AND_NOT is
// source & ~destination: 0xFF00FF & 0x0F0FFF = 0x0F00FF.
TEST(Blit, BitOperationsKeepTheDestinationAlpha) {
    const struct {
        i32 blend;
        u32 want;
    } cases[] = {{BLEND_AND, 0x40F00000}, {BLEND_AND_NOT, 0x400F00FF},
                 {BLEND_XOR, 0x400FF0FF}, {BLEND_OR, 0x40FFF0FF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blend);
        bitmap_ptr src(pixel_of(24, PIXEL_XRGB, 0xFFFF00FF));
        bitmap_ptr dst(pixel_of(32, PIXEL_ARGB, 0x40F0F000));
        ASSERT_EQ(bitmap_blit(dst, src, &ONE, &ONE, 255, c.blend), 0);
        EXPECT_EQ(bitmap_get_value(dst, 0, 0), c.want);
    }
}

TEST(Blit, DrawsTheTopLeftOverlapOfBothRects) {
    bitmap_ptr src(bitmap_create(4, 4, 32, PIXEL_ARGB));
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 4; ++x) bitmap_put_value(src, x, y, 0xFF000000u | (u32)(y * 4 + x));
    bitmap_ptr dst(bitmap_create(4, 4, 24, PIXEL_XRGB));
    // The drawn area takes the smaller width and the smaller height, 2 x 2, anchored at the top
    // left of each rect: source (2, 0) lands on (1, 1).
    const gfx_rect d = {1, 1, 4, 3}, s = {2, 0, 4, 4}; // 3 x 2 onto 2 x 4
    ASSERT_EQ(bitmap_blit(dst, src, &d, &s, 255, BLEND_COPY), 0);
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 4; ++x) {
            bool inside = x >= 1 && x < 3 && y >= 1 && y < 3;
            // Destination (1, 1) expects 2 and (2, 2) expects 1 * 4 + 1 + 2 = 7. The source's 0xFF
            // alpha is absent because the target has 24 bits, and pixels outside the area keep the
            // 0 they were created with.
            u32 want = inside ? (u32)((y - 1) * 4 + (x - 1) + 2) : 0;
            EXPECT_EQ(bitmap_get_value(dst, x, y), want) << x << "," << y;
        }
}

} // namespace
