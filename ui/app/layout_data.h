// The numbers of the seven screen variants' layout records. Header-only and
// free of the toolkit, so the build-time skin generator sizes its images from
// the same rectangles the program lays its widgets out with.
//
// Each variant is described by nine fixed rows (title strip, page area, left
// soft key, mark-up page, downloading rows, downloading list, status line,
// first tab button); every other rectangle is derived from those rows, the
// screen size and the variant's main font size, so all 82 rectangles of a
// record are written by one fill. Rectangles are relative to the widget they
// are used in (see layout_metrics.h for each role).
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

enum : i32 {
    LAYOUT_RECT_COUNT = 82,
    LAYOUT_WORD_COUNT = 328,
    LAYOUT_HEADER_HEIGHT = 63, // the downloading header: rect 1 this high
};

// The seven variants, in the order of their tables.
enum : i32 {
    LAYOUT_176_208 = 0,
    LAYOUT_240_320 = 1,
    LAYOUT_320_240 = 2,
    LAYOUT_360_640 = 3,
    LAYOUT_640_360 = 4,
    LAYOUT_480_800 = 5,
    LAYOUT_800_480 = 6,
    LAYOUT_VARIANT_COUNT = 7,
};

struct layout_variant_seed {
    i32 width, height;
    i32 font1;      // the main font's size on this screen (geometry only)
    i32 scrollbar;  // list and tree scroll bar width
    gfx_rect title; // rect 0
    gfx_rect page;  // rect 1
    gfx_rect left_soft_key;  // rect 4
    gfx_rect markup_page;    // rect 14
    gfx_rect row;            // rect 15
    gfx_rect row_highlight;  // rect 17
    gfx_rect downloading;    // rect 36
    gfx_rect status;         // rect 42
    gfx_rect first_tab;      // rect 53
};

// The highlighted downloading row of the wide 800x480 screen is as wide as
// its normal row (772), like every other variant's pair; a highlighted row
// only 480 wide would leave the right part of the row undrawn when it gains
// the highlight. The right soft key's drawing rect of 480x800 is derived
// like every other variant's.
inline constexpr layout_variant_seed layout_seeds[LAYOUT_VARIANT_COUNT] = {
    {176, 208, 14, 7, {0, 0, 176, 16}, {3, 16, 173, 185}, {0, 182, 30, 208}, {4, 68, 172, 185},
     {0, 0, 172, 30}, {0, 0, 172, 44}, {5, 35, 171, 185}, {3, 1, 131, 15}, {30, 182, 60, 208}},
    {240, 320, 14, 7, {0, 0, 240, 22}, {6, 23, 234, 286}, {3, 287, 38, 320}, {5, 102, 235, 287},
     {0, 0, 240, 34}, {0, 0, 240, 45}, {8, 41, 232, 287}, {35, 3, 196, 23}, {47, 288, 78, 320}},
    {320, 240, 14, 7, {0, 0, 320, 16}, {3, 17, 317, 205}, {0, 208, 53, 240}, {3, 93, 316, 210},
     {0, 0, 320, 35}, {0, 0, 320, 45}, {8, 35, 312, 206}, {35, 0, 270, 20}, {70, 208, 101, 240}},
    {360, 640, 20, 12, {0, 0, 360, 36}, {6, 38, 354, 583}, {2, 587, 52, 637}, {0, 163, 356, 583},
     {0, 0, 346, 72}, {0, 0, 346, 72}, {7, 84, 353, 581}, {48, 6, 282, 34}, {54, 586, 120, 640}},
    {640, 360, 20, 12, {0, 0, 640, 32}, {6, 32, 634, 303}, {0, 315, 120, 360}, {4, 126, 636, 308},
     {0, 0, 640, 72}, {0, 0, 632, 72}, {4, 74, 636, 302}, {200, 5, 500, 33}, {190, 315, 268, 360}},
    {480, 800, 24, 24, {0, 0, 480, 40}, {12, 50, 468, 727}, {5, 733, 75, 800}, {12, 216, 468, 727},
     {0, 0, 480, 95}, {0, 0, 480, 95}, {14, 90, 466, 733}, {111, 8, 392, 36}, {85, 735, 155, 800}},
    {800, 480, 24, 24, {0, 0, 800, 35}, {9, 39, 791, 422}, {6, 420, 76, 480}, {0, 194, 793, 420},
     {0, 0, 772, 95}, {0, 0, 772, 95}, {14, 85, 786, 422}, {250, 6, 660, 32}, {242, 420, 312, 480}},
};

// Fills the 82 rectangles of one variant (out holds LAYOUT_RECT_COUNT).
// Rects 45 and 58 have no role and stay empty.
inline void layout_fill_variant(i32 variant, gfx_rect *out)
{
    const layout_variant_seed &s = layout_seeds[variant];
    for (i32 i = 0; i < LAYOUT_RECT_COUNT; i++) out[i] = gfx_rect{0, 0, 0, 0};
    const i32 W = s.width, H = s.height;
    const i32 small_side = W < H ? W : H;
    // Pixels scale with the short side; 240 is the reference.
    auto px = [small_side](i32 v) { return (v * small_side + 120) / 240; };
    const i32 f1 = s.font1;
    const i32 pad = px(4) < 2 ? 2 : px(4);
    const i32 T = s.title.bottom;

    out[0] = s.title;
    out[1] = s.page;
    // Soft-key menus open upwards from the left soft key over the page.
    out[2] = {s.left_soft_key.left, s.page.top, s.left_soft_key.left + W * 3 / 5, s.left_soft_key.top};
    // The white page panel, in the coordinates below the title strip.
    out[3] = {s.page.left - 2, s.page.top - T - 1 < 0 ? 0 : s.page.top - T - 1, s.page.right + 2, s.page.bottom - T + 1};
    out[4] = s.left_soft_key;
    const gfx_rect &k = s.left_soft_key;
    out[5] = {W - k.right, k.top, W - k.left, k.bottom};
    // The right soft key's picture fills its button.
    out[6] = {0, 0, k.right - k.left, k.bottom - k.top};

    // Search panel between the title and the mark-up page, and its parts in
    // the panel's coordinates.
    out[7] = {s.markup_page.left, s.page.top, s.markup_page.right, s.markup_page.top - 2};
    const i32 PW = out[7].right - out[7].left, PH = out[7].bottom - out[7].top;
    const i32 cap = px(6);
    out[8] = {0, 0, cap, PH};
    out[9] = {cap, 0, PW - cap, PH};
    out[10] = {PW - cap, 0, PW, PH};
    const i32 bar_h = PH * 2 / 5;
    out[59] = {0, 0, PW, bar_h};
    out[60] = {PW - pad - bar_h * 2, 2, PW - pad, bar_h - 2};
    // The search button is square and the logo inside the box as wide as
    // it is high (the skin draws it from rect 11 less 12 + px(4)), so the
    // box keeps room for the whole hint "按#号或点击开始搜索" after the logo.
    const i32 box_top = bar_h + px(4), box_h = PH - bar_h - px(4) * 2;
    out[13] = {PW - pad - box_h, box_top, PW - pad, box_top + box_h};
    out[12] = {pad, box_top, out[13].left - pad, box_top + box_h};
    const i32 box_w = out[12].right - out[12].left;
    // Inside the search box: the logo at its left, the edit images across it.
    out[11] = {px(4), 2, px(4) + box_h + 8, box_h - 2};
    out[57] = {0, 0, box_w, box_h};

    out[14] = s.markup_page;

    // Downloading rows: compact (normal) and expanded (highlighted) elements,
    // each in its row's coordinates.
    out[15] = s.row;
    out[17] = s.row_highlight;
    const i32 icon = px(16);
    const i32 pct_w = f1 * 3;
    // A row is as wide as the list, whose scroll bar covers its right end:
    // the elements stay left of it.
    const i32 list_inner = s.downloading.right - s.downloading.left - s.scrollbar;
    {
        const i32 rw = s.row.right < list_inner ? s.row.right : list_inner, rh = s.row.bottom;
        const i32 text_left = pad + icon + pad;
        const i32 line1 = (rh - 2) / 2;
        out[71] = {pad, (line1 - icon) / 2 + 2, pad + icon, (line1 - icon) / 2 + 2 + icon};
        out[16] = {text_left, 2, rw * 2 / 3, line1};
        out[73] = {rw * 2 / 3, 2, rw - pad, line1};
        const i32 bar_top = line1 + (rh - line1 - px(8)) / 2, bar_bottom = bar_top + px(8);
        const i32 bar_right = rw - pad - pct_w;
        out[21] = {text_left, bar_top, text_left + px(4), bar_bottom};
        out[22] = {text_left + px(4), bar_top, bar_right - px(4), bar_bottom};
        out[23] = {bar_right - px(4), bar_top, bar_right, bar_bottom};
        out[75] = {bar_right + 2, line1, rw - pad, rh - 1};
    }
    {
        const i32 rw = s.row_highlight.right < list_inner ? s.row_highlight.right : list_inner;
        const i32 rh = s.row_highlight.bottom;
        const i32 text_left = pad + icon + pad;
        const i32 line = (rh - 4) / 3;
        out[72] = {pad, 2 + (line - icon) / 2, pad + icon, 2 + (line - icon) / 2 + icon};
        out[18] = {text_left, 2, rw - pad, 2 + line};
        out[20] = {text_left, 2 + line, rw / 2, 2 + line * 2};
        out[19] = {rw / 2, 2 + line, rw - pad, 2 + line * 2};
        out[74] = {rw / 2, 2 + line, rw - pad, 2 + line * 2};
        const i32 bar_top = 2 + line * 2 + (line - px(8)) / 2, bar_bottom = bar_top + px(8);
        const i32 bar_right = rw - pad - pct_w;
        out[24] = {text_left, bar_top, text_left + px(4), bar_bottom};
        out[25] = {text_left + px(4), bar_top, bar_right - px(4), bar_bottom};
        out[26] = {bar_right - px(4), bar_top, bar_right, bar_bottom};
        out[76] = {bar_right + 2, 2 + line * 2, rw - pad, rh - 2};
    }

    // Finished tree nodes, their play notice and playlist rows, as wide as
    // the page area less the scroll bar.
    const i32 page_w = s.page.right - s.page.left;
    const i32 node_h = f1 + px(10);
    out[27] = {0, 0, page_w - s.scrollbar, node_h};
    out[28] = {page_w - s.scrollbar - pad - icon, (node_h - icon) / 2, page_w - s.scrollbar - pad,
               (node_h - icon) / 2 + icon};
    out[29] = {0, 0, page_w - s.scrollbar, node_h};
    out[81] = {pad, 0, pad + icon, node_h};
    out[79] = {pad * 2 + icon, 0, page_w - s.scrollbar - pad, node_h};
    out[80] = {page_w - s.scrollbar - pad - f1 * 3, 0, page_w - s.scrollbar - pad, node_h};

    // Dialog title: its strip, its text and the line under it.
    out[30] = {0, 0, W, T};
    out[31] = {pad * 2, 0, W - pad * 2, T};
    out[32] = {0, T - 2, W, T};

    // Downloading header (rect 1 with a height of 63): the title bar down to
    // the list's top, and the two texts shown when the list is empty, one
    // above the other in the middle of the header (the bar is not drawn then).
    const i32 header_bar = s.downloading.top - s.page.top;
    out[35] = {pad, 1, page_w - pad, header_bar - 1};
    // A line of font 1 with its descent.
    const i32 text_h = f1 + 6, texts_top = (LAYOUT_HEADER_HEIGHT - (text_h * 2 + 2)) / 2;
    out[33] = {pad * 2, texts_top, page_w - pad * 2, texts_top + text_h};
    out[34] = {pad * 2, out[33].bottom + 2, page_w - pad * 2, out[33].bottom + 2 + text_h};
    out[36] = s.downloading;

    // Toasts and message boxes in the middle of the screen, and the soft
    // keys drawn inside them.
    out[37] = {W / 12, H * 3 / 10, W - W / 12, H * 7 / 10};
    const i32 box_wd = out[37].right - out[37].left, box_ht = out[37].bottom - out[37].top;
    const i32 kw = k.right - k.left, kh = k.bottom - k.top;
    out[38] = {pad, box_ht - kh - pad, pad + kw, box_ht - pad};
    out[39] = {box_wd - pad - kw, box_ht - kh - pad, box_wd - pad, box_ht - pad};

    // Dialogs: the screen below the title strip and their contents.
    out[43] = {0, T, W, H};
    const i32 dlg_h = H - T;
    out[40] = {pad * 2, pad * 2, W - pad * 2, pad * 2 + (f1 + 4) * 3};
    out[44] = {pad, pad, W - pad, dlg_h - kh - 2};
    const i32 cw = out[44].right - out[44].left;
    out[46] = {pad, pad, cw - pad, pad + f1 + 12};
    out[47] = {pad, out[46].bottom + 6, cw - pad, out[46].bottom + 6 + (f1 + 8) * 3};
    const i32 row_h = (f1 + 4) * 2 + 8;
    out[48] = {0, 0, cw, row_h};
    out[49] = {6, 0, cw - 6, f1 + 12};
    out[50] = {4, 2, cw - 4, 2 + f1 + 4};
    out[51] = {4, out[50].bottom + 2, cw - 4, row_h - 2};
    out[52] = {0, 0, cw, f1 + 12};

    // Status line and clock in the title strip.
    // The clock holds "00:00" in font 1 (about three ems with the label's
    // inset); on a narrow screen it takes the room up to the status line.
    out[42] = s.status;
    const i32 clock_w = f1 * 3, clock_left = W - 2 - clock_w;
    out[41] = {s.status.right + 4 < clock_left ? s.status.right + 4 : clock_left, s.status.top, W - 2, s.status.bottom};

    // Tab buttons: the first one as given; the other three share the room
    // from its right edge to the mirror of its left edge, each centred in
    // its share and no wider than the first.
    const gfx_rect &t0 = s.first_tab;
    const i32 tw = t0.right - t0.left;
    const i32 share = (W - t0.left - t0.right) / 3;
    const i32 w_rest = share < tw ? share : tw;
    out[53] = t0;
    for (i32 i = 1; i < 4; i++) {
        const i32 left = t0.right + share * (i - 1) + (share - w_rest) / 2;
        out[53 + i] = {left, t0.top, left + w_rest, t0.bottom};
    }

    // Login dialog and member information, in the dialog's coordinates.
    const i32 lrow = f1 + px(14), label_w = f1 * 3;
    const i32 y0 = pad * 3;
    out[61] = {pad * 2, y0, pad * 2 + label_w, y0 + lrow};
    out[62] = {pad * 2 + label_w, y0, W - pad * 2, y0 + lrow};
    out[63] = {pad * 2, y0 + lrow + pad * 2, pad * 2 + label_w, y0 + lrow * 2 + pad * 2};
    out[64] = {pad * 2 + label_w, out[63].top, W - pad * 2, out[63].bottom};
    out[65] = {pad * 3, out[64].bottom + pad * 2, W - pad * 2, out[64].bottom + pad * 2 + lrow};
    out[66] = {pad * 3, out[65].bottom + pad, W - pad * 2, out[65].bottom + pad + lrow};
    out[67] = {0, 0, W - pad * 4, lrow};
    out[68] = {0, 0, px(80), px(28)};
    const i32 photo = px(64);
    out[69] = {pad * 3, pad * 3, pad * 3 + photo, pad * 3 + photo};
    out[70] = {pad * 3, out[69].bottom + px(16), W - pad * 3, out[69].bottom + px(16) + f1 + 6};

    // BitTorrent file rows: words 309 and 311 give the row's height.
    out[77] = {0, 2, W, f1 + px(12)};
    // The player control fills the player window down to the soft keys.
    out[78] = {0, 0, W, k.top - T};
}
