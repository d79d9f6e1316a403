// The seven layout variants: their fixed rows, the shape every record keeps,
// the choice of records by screen size and the switch on rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/toolkit/widget.h"

namespace {

std::string show(const gfx_rect &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

gfx_rect filled(i32 variant, i32 n) {
    gfx_rect rects[LAYOUT_RECT_COUNT];
    layout_fill_variant(variant, rects);
    return rects[n];
}

TEST(layout_metrics, fixed_rows_of_every_variant) {
    // rect, then the seven variants in table order.
    struct row {
        i32 n;
        const char *v[LAYOUT_VARIANT_COUNT];
    } rows[] = {
        {0, {"0,0,176,16", "0,0,240,22", "0,0,320,16", "0,0,360,36", "0,0,640,32", "0,0,480,40", "0,0,800,35"}},
        {1, {"3,16,173,185", "6,23,234,286", "3,17,317,205", "6,38,354,583", "6,32,634,303", "12,50,468,727",
             "9,39,791,422"}},
        {4, {"0,182,30,208", "3,287,38,320", "0,208,53,240", "2,587,52,637", "0,315,120,360", "5,733,75,800",
             "6,420,76,480"}},
        {14, {"4,68,172,185", "5,102,235,287", "3,93,316,210", "0,163,356,583", "4,126,636,308", "12,216,468,727",
              "0,194,793,420"}},
        {15, {"0,0,172,30", "0,0,240,34", "0,0,320,35", "0,0,346,72", "0,0,640,72", "0,0,480,95", "0,0,772,95"}},
        // 800x480's highlighted row is as wide as its normal row.
        {17, {"0,0,172,44", "0,0,240,45", "0,0,320,45", "0,0,346,72", "0,0,632,72", "0,0,480,95", "0,0,772,95"}},
        {36, {"5,35,171,185", "8,41,232,287", "8,35,312,206", "7,84,353,581", "4,74,636,302", "14,90,466,733",
              "14,85,786,422"}},
        {42, {"3,1,131,15", "35,3,196,23", "35,0,270,20", "48,6,282,34", "200,5,500,33", "111,8,392,36",
              "250,6,660,32"}},
        {53, {"30,182,60,208", "47,288,78,320", "70,208,101,240", "54,586,120,640", "190,315,268,360",
              "85,735,155,800", "242,420,312,480"}},
    };
    for (const row &r : rows)
        for (i32 v = 0; v < LAYOUT_VARIANT_COUNT; v++) EXPECT_EQ(r.v[v], show(filled(v, r.n))) << "rect " << r.n << " variant " << v;
}

// What every variant's record must hold for the pages to work: rects inside
// their screen, soft keys and tabs on one row without overlap, the right
// soft key's drawing rect set (480x800 too), rows that fit their lists.
TEST(layout_metrics, every_variant_keeps_its_shape) {
    for (i32 v = 0; v < LAYOUT_VARIANT_COUNT; v++) {
        SCOPED_TRACE("variant " + std::to_string(v));
        const layout_variant_seed &s = layout_seeds[v];
        gfx_rect r[LAYOUT_RECT_COUNT];
        layout_fill_variant(v, r);
        for (i32 n = 0; n < LAYOUT_RECT_COUNT; n++) {
            if (n == 45 || n == 58) continue; // no role
            EXPECT_LT(r[n].left, r[n].right) << "rect " << n << " " << show(r[n]);
            EXPECT_LT(r[n].top, r[n].bottom) << "rect " << n << " " << show(r[n]);
            EXPECT_GE(r[n].left, 0) << "rect " << n;
            EXPECT_GE(r[n].top, 0) << "rect " << n;
            EXPECT_LE(r[n].right, s.width) << "rect " << n;
            EXPECT_LE(r[n].bottom, s.height) << "rect " << n;
        }
        // Soft keys mirror each other; the four tabs sit between them.
        EXPECT_EQ(s.width - r[4].right, r[5].left);
        EXPECT_EQ(r[4].top, r[5].top);
        EXPECT_GE(r[53].left, r[4].right);
        for (i32 t = 54; t <= 56; t++) {
            EXPECT_GE(r[t].left, r[t - 1].right) << "tab " << t - 53;
            EXPECT_EQ(r[53].top, r[t].top);
            EXPECT_LE(r[t].right - r[t].left, r[53].right - r[53].left);
        }
        EXPECT_LE(r[56].right, r[5].left);
        EXPECT_EQ(r[5].right - r[5].left, r[6].right - r[6].left);
        EXPECT_EQ(r[5].bottom - r[5].top, r[6].bottom - r[6].top);
        // The highlighted row spans the normal one's width (a narrower one
        // would leave the row's right part undrawn when highlighted).
        EXPECT_LE(r[17].right, r[15].right);
        EXPECT_GE(r[17].right, r[15].right - 8);
        EXPECT_GE(r[17].bottom, r[15].bottom);
        // Row elements stay inside their rows.
        for (i32 n : {16, 21, 22, 23, 71, 73, 75}) {
            EXPECT_LE(r[n].right, r[15].right) << n;
            EXPECT_LE(r[n].bottom, r[15].bottom) << n;
        }
        for (i32 n : {18, 19, 20, 24, 25, 26, 72, 74, 76}) {
            EXPECT_LE(r[n].right, r[17].right) << n;
            EXPECT_LE(r[n].bottom, r[17].bottom) << n;
        }
        // Clock right of the status line, on the same line.
        EXPECT_GE(r[41].left, r[42].right);
        EXPECT_EQ(r[42].top, r[41].top);
        EXPECT_EQ(r[42].bottom, r[41].bottom);
        // Dialog windows cover the screen below the title strip.
        EXPECT_EQ(show({0, r[0].bottom, s.width, s.height}), show(r[43]));
    }
}

struct select_case {
    gfx_size screen;
    i32 portrait_variant;   // whose values the portrait record holds
    i32 landscape_variant;  // -1: not filled
    bool portrait_current;
};

TEST(layout_metrics, select_by_screen_and_rotate) {
    const select_case cases[] = {
        {{176, 208}, LAYOUT_176_208, -1, true},
        {{240, 320}, LAYOUT_240_320, LAYOUT_320_240, true},
        {{320, 240}, LAYOUT_240_320, LAYOUT_320_240, false},
        {{240, 400}, LAYOUT_240_320, LAYOUT_320_240, true},
        {{360, 640}, LAYOUT_360_640, LAYOUT_640_360, true},
        {{640, 360}, LAYOUT_360_640, LAYOUT_640_360, false},
        {{480, 800}, LAYOUT_480_800, LAYOUT_800_480, true},
        {{800, 480}, LAYOUT_480_800, LAYOUT_800_480, false},
        {{1024, 768}, LAYOUT_240_320, LAYOUT_320_240, true},
    };
    for (const select_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.screen.width) + "x" + std::to_string(c.screen.height));
        ASSERT_EQ(0, layout_metrics_select(&c.screen));
        EXPECT_EQ(c.portrait_current ? 1 : 0, layout_metrics_is_portrait());
        ASSERT_EQ(0, layout_metrics_set_orientation(1));
        EXPECT_EQ(show(filled(c.portrait_variant, 53)), show(layout_rect(53)));
        EXPECT_EQ(show(filled(c.portrait_variant, 0)), show(layout_rect(0)));
        if (c.landscape_variant < 0) {
            // 176x208 turned: no landscape values, the portrait record stays.
            EXPECT_EQ(1, layout_metrics_set_orientation(0));
            EXPECT_EQ(1, layout_metrics_is_portrait());
        } else {
            ASSERT_EQ(0, layout_metrics_set_orientation(0));
            EXPECT_EQ(show(filled(c.landscape_variant, 53)), show(layout_rect(53)));
        }
    }
    EXPECT_EQ(1, layout_metrics_select(nullptr));
}

TEST(layout_metrics, words_and_derived_handlers) {
    gfx_size screen{240, 320};
    app_size_config(&screen);
    layout_metrics_select(&screen);
    gfx_rect r49 = layout_rect(49), r77 = layout_rect(77);
    EXPECT_EQ(r49.bottom, layout_word(199));
    EXPECT_EQ(r77.top, layout_word(309));
    EXPECT_EQ(r77.bottom, layout_word(311));
    EXPECT_EQ(0, layout_word(328));

    const gfx_rect parent{0, 0, 200, 100};
    struct {
        widget_layout_fn fn;
        gfx_rect start;
        gfx_rect want;
    } cases[] = {
        {layout_rect_copy<53>, {9, 9, 9, 9}, {47, 288, 78, 320}},
        {layout_rect_parent, {}, {0, 0, 200, 100}},
        {layout_rect_parent_origin, {}, {0, 0, 200, 100}},
        {layout_rect_parent_width, {3, 4, 5, 6}, {3, 4, 200, 6}},
        {layout_rect_parent_inset, {}, {0, 2, 198, 98}},
        {layout_rect_node_width, {1, 2, 3, 4}, {1, 2, layout_rect(27).right, 4}},
        {layout_rect_dialog_left_key, {}, {3, 265, 38, 298}},
        {layout_rect_dialog_right_key, {}, {202, 265, 237, 298}},
        {layout_rect_line, {}, {layout_rect(40).left, layout_rect(40).bottom, layout_rect(40).right,
                                layout_rect(40).bottom + 16}},
        {layout_rect_hint, {}, {6, 23, 234, 86}},
        {layout_rect_dialog_body5, {}, {layout_rect(44).left, 14 * 5 + 17, layout_rect(44).right, layout_rect(44).bottom}},
        {layout_rect_dialog_body3, {}, {layout_rect(44).left, 14 * 3 + 13, layout_rect(44).right, layout_rect(44).bottom}},
        {layout_rect_dialog_body_inset, {}, {layout_rect(44).left + 5, r49.bottom, layout_rect(44).right - 5,
                                             layout_rect(44).bottom - r49.bottom}},
        {layout_rect_bt_row, {}, {0, 0, 193, std::max(r77.bottom - r77.top + 2, 16)}},
        {layout_rect_right_bottom68, {7, 8, 0, 0}, {7, 8, layout_rect(68).right, layout_rect(68).bottom}},
        {layout_rect_soft_key_relative, {}, {3, 287, 38, 320}}, // no key made: rect 4
    };
    for (const auto &c : cases) {
        gfx_rect r = c.start;
        EXPECT_EQ(0, c.fn(nullptr, &parent, &r));
        EXPECT_EQ(show(c.want), show(r)) << (&c - cases);
    }
}

} // namespace
