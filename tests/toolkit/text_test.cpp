// Text through the font engine: the CJK face draws Chinese and ASCII, and the
// measured width is what lands on the screen.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/kx_codepage.h"
#include "tests/toolkit/golden_compare.h"
#include "tests/toolkit/toolkit_test_support.h"
#include "ui/toolkit/gfx_draw.h"
#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/image_file.h"

namespace {

struct ink {
    i32 left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};

// Extent of the pixels that differ from white within rows [top, bottom).
ink ink_in(const bitmap *bm, i32 top, i32 bottom) {
    ink k;
    for (i32 y = top; y < bottom; y++)
        for (i32 x = 0; x < bm->width; x++)
            if ((pixel_decode(bm->pixel_format, bitmap_get_value(bm, x, y)) & 0xffffff) != 0xffffff) {
                k.left = std::min(k.left, x);
                k.right = std::max(k.right, x + 1);
                k.top = std::min(k.top, y);
                k.bottom = std::max(k.bottom, y + 1);
            }
    return k;
}

using ui_text = ui_fixture;

TEST_F(ui_text, cjk_and_ascii_lines_draw_as_wide_as_measured) {
    ASSERT_NE(std::string(""), std::string(font_face_name())) << "no CJK font installed";
    gfx_image *bb = gfx_back_buffer();
    gfx_fill_colour(bb, 0xffffffff, nullptr);
    struct row {
        std::string text;
        i32 size;
        i32 align;
        gfx_rect rect;
    } rows[] = {
        {gbk("手机斐澜"), 24, GFX_ALIGN_LEFT, {10, 10, 230, 50}},
        {"Downloads 42% done", 0, GFX_ALIGN_LEFT, {10, 60, 230, 90}},
        {gbk("手机斐澜 ok"), 16, GFX_ALIGN_RIGHT, {10, 100, 230, 130}},
        {gbk("手机"), 16, GFX_ALIGN_CENTRE, {10, 140, 230, 170}},
    };
    for (const row &r : rows) {
        font_desc *fd = font_create(r.size, nullptr, "song");
        font_handle *fh = font_open(fd);
        gfx_text_style *st = gfx_text_style_create(fh, 0xff000000, 0xffffffff, nullptr, r.align, 0);
        gfx_size m{};
        ASSERT_EQ(0, gfx_text_measure(st, r.text.c_str(), (i32)r.text.size(), &m));
        ASSERT_EQ(0, gfx_draw_text(bb, st, r.text.c_str(), (i32)r.text.size(), &r.rect));
        ink k = ink_in(bb->bmp, r.rect.top, r.rect.bottom);
        i32 x0 = r.align == GFX_ALIGN_LEFT    ? r.rect.left
                 : r.align == GFX_ALIGN_RIGHT ? r.rect.right - m.width
                                              : r.rect.left + (r.rect.right - r.rect.left - m.width) / 2;
        // Glyph ink lies within the measured advance, short of it at most by
        // the side bearings of the first and last glyph.
        EXPECT_GE(k.left, x0 - 1) << r.text;
        EXPECT_LE(k.left, x0 + 3) << r.text;
        EXPECT_LE(k.right, x0 + m.width + 1) << r.text;
        EXPECT_GE(k.right, x0 + m.width - 4) << r.text;
        EXPECT_LE(k.bottom - k.top, m.height) << r.text;
        EXPECT_GT(k.bottom - k.top, m.height / 2) << r.text;
        gfx_free(st);
        font_close(fh);
        gfx_free(fd);
    }
    // Wrapped text stays inside its width.
    std::string para = gbk("手机斐澜下载管理器 keeps every task safe across restarts");
    gfx_rect wr{10, 176, 130, 196};
    ASSERT_EQ(0, gfx_draw_text_in_rect(nullptr, bb, &wr, "song 12 default", 0xff0000ff, GFX_ALIGN_LEFT));
    font_handle *fh = font_open(nullptr);
    gfx_text_style *st = gfx_text_style_create(fh, 0xff006000, 0xffffffff, nullptr, GFX_ALIGN_LEFT, 0);
    gfx_rect wr2{10, 200, 130, 310};
    gfx_size io{120, 200};
    ASSERT_EQ(0, gfx_text_measure_wrapped(st, para.c_str(), 1, &io));
    EXPECT_LE(io.width, 120);
    EXPECT_GT(io.height, 24);
    ASSERT_EQ(0, gfx_draw_text_wrapped(bb, st, para.c_str(), 1, &wr2));
    ink k = ink_in(bb->bmp, 200, 310);
    EXPECT_LE(k.right, 131);
    gfx_free(st);
    font_close(fh);

    std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
    EXPECT_EQ(0, bitmap_write_png(bb->bmp, BRIVANE_SCREENS_DIR "/text-240x320.png"));
}

// A text drawn at one size, in a bitmap of its own, as the pixels it left.
struct drawn {
    std::vector<u32> pixels;
    bool operator==(const drawn &o) const { return pixels == o.pixels; }
};

drawn draw_alone(const std::string &text, i32 size, i32 align, gfx_rect rect, gfx_rect clip) {
    bitmap *bm = bitmap_create(240, 40, 32, PIXEL_ARGB);
    for (i32 y = 0; y < 40; y++)
        for (i32 x = 0; x < 240; x++) bitmap_set_pixel(bm, x, y, 0xffffffff);
    font_desc *fd = font_create(size, nullptr, "song");
    font_handle *fh = font_open(fd);
    gfx_text_style *st = gfx_text_style_create(fh, 0xff102030, 0xffffffff, nullptr, align, 0);
    // The clip is the bitmap's own edge: a sub-view of the clip's size.
    bitmap *view = bitmap_sub_view(bm, &clip);
    gfx_rect r = rect;
    gfx_rect_offset(&r, -clip.left, -clip.top);
    EXPECT_EQ(0, font_engine_draw(ui_app_get()->fonts, view, st, text.c_str(), &r));
    drawn d;
    for (i32 y = 0; y < 40; y++)
        for (i32 x = 0; x < 240; x++) d.pixels.push_back(bitmap_get_value(bm, x, y));
    bitmap_free(view);
    bitmap_free(bm);
    gfx_free(st);
    font_close(fh);
    gfx_free(fd);
    return d;
}

// Glyphs are kept per size and weight: drawing the same text again after
// many other sizes (more than the engine keeps at once) gives the same pixels,
// and a run cut by its clip leaves exactly the part of the whole run that lies
// inside, whichever alignment placed it.
TEST_F(ui_text, kept_glyphs_and_clipped_runs_draw_the_same_pixels) {
    std::string text = gbk("下载的文件 concert live 第12首.mp3 一个很长的名字");
    gfx_rect line{4, 0, 236, 40}, whole{0, 0, 240, 40};
    for (i32 align : {GFX_ALIGN_LEFT, GFX_ALIGN_CENTRE, GFX_ALIGN_RIGHT}) {
        drawn first = draw_alone(text, 14, align, line, whole);
        for (i32 size = 8; size < 30; size += 2) draw_alone(text, size, align, line, whole);
        EXPECT_TRUE(first == draw_alone(text, 14, align, line, whole)) << "align " << align;

        gfx_rect clip{37, 5, 151, 33};
        drawn cut = draw_alone(text, 14, align, line, clip);
        int differ = 0;
        for (i32 y = 0; y < 40; y++)
            for (i32 x = 0; x < 240; x++) {
                bool inside = x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom;
                u32 want = inside ? first.pixels[(size_t)y * 240 + x] : 0xffffffff;
                differ += cut.pixels[(size_t)y * 240 + x] != want;
            }
        EXPECT_EQ(0, differ) << "align " << align;
    }
}

// A size that has met more characters than the engine keeps for it starts
// its glyphs afresh: text drawn before and after is the same, and its width
// too.
TEST_F(ui_text, a_full_glyph_set_starts_afresh_and_draws_the_same) {
    std::string text = gbk("Abc 下载的文件 xyz");
    gfx_rect line{4, 0, 236, 40}, whole{0, 0, 240, 40};
    drawn before = draw_alone(text, 14, GFX_ALIGN_LEFT, line, whole);
    font_desc *fd = font_create(14, nullptr, "song");
    font_handle *fh = font_open(fd);
    gfx_text_style *st = gfx_text_style_create(fh, 0xff000000, 0xffffffff, nullptr, GFX_ALIGN_LEFT, 0);
    gfx_size first{}, again{};
    ASSERT_EQ(0, font_engine_measure(ui_app_get()->fonts, st, text.c_str(), &first));
    // Every Chinese character of GB2312 (6768), measured row by row.
    for (int hi = 0xB0; hi <= 0xF7; hi++) {
        std::string row;
        for (int lo = 0xA1; lo <= 0xFE; lo++) row += {(char)hi, (char)lo};
        gfx_size m{};
        EXPECT_EQ(0, font_engine_measure(ui_app_get()->fonts, st, row.c_str(), &m));
    }
    ASSERT_EQ(0, font_engine_measure(ui_app_get()->fonts, st, text.c_str(), &again));
    EXPECT_EQ(first.width, again.width);
    EXPECT_EQ(first.height, again.height);
    EXPECT_TRUE(before == draw_alone(text, 14, GFX_ALIGN_LEFT, line, whole));
    gfx_free(st);
    font_close(fh);
    gfx_free(fd);
}

// Underline, italic and strike-out as the descriptor asks, alone and together,
// each line drawn on white and compared with its golden image.
TEST_F(ui_text, styled_lines_match_their_golden_image) {
    struct styled {
        const char *text;
        i32 bold, italic, underline, strike_out;
        i32 align;
    } lines[] = {
        {"plain 文件", 0, 0, 0, 0, GFX_ALIGN_LEFT},
        {"bold 文件", 1, 0, 0, 0, GFX_ALIGN_LEFT},
        {"italic 文件", 0, 1, 0, 0, GFX_ALIGN_LEFT},
        {"underline 文件", 0, 0, 1, 0, GFX_ALIGN_CENTRE},
        {"strike 文件", 0, 0, 0, 1, GFX_ALIGN_RIGHT},
        {"all four 文件", 1, 1, 1, 1, GFX_ALIGN_LEFT},
    };
    const i32 w = 160, row = 20;
    bitmap *bm = bitmap_create(w, row * (i32)std::size(lines), 32, PIXEL_ARGB);
    ASSERT_NE(nullptr, bm);
    bitmap_fill_colour(bm, 0xffffffff, nullptr);
    i32 top = 0;
    for (const styled &l : lines) {
        font_desc *fd = font_create(14, nullptr, "song");
        fd->bold = l.bold;
        fd->italic = l.italic;
        fd->underline = l.underline;
        fd->strike_out = l.strike_out;
        font_handle *fh = font_open(fd);
        gfx_text_style *st = gfx_text_style_create(fh, 0xff203080, 0xffffffff, nullptr, l.align, 0);
        gfx_rect r{4, top, w - 4, top + row};
        std::string text = gbk(l.text);
        EXPECT_EQ(0, font_engine_draw(ui_app_get()->fonts, bm, st, text.c_str(), &r)) << l.text;
        gfx_free(st);
        font_close(fh);
        gfx_free(fd);
        top += row;
    }
    expect_golden(bm, "toolkit-text-styles-160x120.png");
    bitmap_free(bm);
}

TEST_F(ui_text, empty_missing_or_outside_text_draws_nothing) {
    gfx_image *bb = gfx_back_buffer();
    font_handle *fh = font_open(nullptr);
    gfx_text_style *st = gfx_text_style_create(fh, 0xff000000, 0xffffffff, nullptr, 0, 0);
    gfx_size m{};
    gfx_rect outside{300, 400, 400, 450};
    gfx_rect in{0, 0, 100, 20};
    EXPECT_EQ(1, gfx_text_measure(st, "", 1, &m));
    EXPECT_EQ(1, gfx_draw_text(bb, st, "abc", 3, &outside));
    EXPECT_EQ(1, gfx_draw_text(bb, st, "abc", 0, &in));
    EXPECT_EQ(1, gfx_draw_text_in_rect(nullptr, bb, &in, nullptr, 0, 0));
    gfx_free(st);
    font_close(fh);
}

} // namespace
