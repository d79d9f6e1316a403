// Layout metrics: every element of every screen takes a fixed rectangle from
// the current layout record, through the small layout handlers below, so a
// relayout after a rotation moves everything at once.
//
// Two static records (portrait and landscape) are filled once at start-up by
// layout_metrics_select; afterwards only the current pointer moves
// (layout_metrics_set_orientation, from the relayout handler). UI thread only.
//
// Rectangle roles (rect n of the record, relative to the widget it is used in):
//   0 title strip; its bottom offsets the page panel and dialog soft keys
//   1 page area (finished tree, playlist, 63-pixel downloading header)
//   2 soft-key menu area        3 white page panel (below the title strip)
//   4, 5 left and right soft keys          6 right soft key drawing
//   7 search panel; 8 to 11 its drawing    12, 13, 14 search box, button, page
//   15, 17 downloading row normal and highlighted; 16, 18 to 26 its elements
//   27 finished tree node       28 play notice of a music leaf
//   29 playlist row             30 to 32 dialog title drawing
//   33, 34, 35 downloading header texts and bar    36 downloading list
//   37 toast and message box    38, 39 their soft keys
//   40 confirmation area        41, 42 clock, status line
//   43 dialog and player windows             44 dialog content
//   46, 47 search dialog        48 dialog row   49 text in settings rows
//   50, 51, 52 dialog label, edit box, settings sub-dialog row
//   53 to 56 tab buttons        57 search box drawing
//   59, 60 login bar and button  61 to 70 login dialog and member screen
//   71 to 76 row icons, state, remaining time, percentage
//   77 BitTorrent file row      78 player control   79 to 81 playlist row drawing
#pragma once

#include "base/kx_types.h"
#include "ui/app/layout_data.h"
#include "ui/toolkit/gfx_types.h"

struct widget;

// 328 signed words: 82 rectangles {left, top, right, bottom}.
struct layout_metrics {
    gfx_rect rects[LAYOUT_RECT_COUNT];
};

// Fills the records for the screen by its exact size and makes one current:
// 176x208 portrait only; 320x240, 640x360, 800x480 landscape current;
// 360x640, 480x800 portrait current; any other size the 240x320 and 320x240
// values with portrait current. 0, or 1 for a null size.
i32 layout_metrics_select(const gfx_size *screen);
// The current record (the 240x320 values before any select).
const layout_metrics *layout_metrics_current();
// 1 portrait, 0 landscape. A record that was never filled (the landscape one
// of 176x208) is not made current: 1, and the current record stays.
i32 layout_metrics_set_orientation(i32 portrait);
// 1 when the portrait record is current.
i32 layout_metrics_is_portrait();
// Rect n of the current record; an empty rect for n out of range.
gfx_rect layout_rect(i32 n);
// Word n of the current record (word 4n + k is edge k of rect n).
i32 layout_word(i32 n);

// ---- layout handlers (widget_layout_fn); each ignores its first argument
// and answers 0 so the toolkit applies the rect ----

// Plain copy of rect N of the current record.
template <i32 N>
i32 layout_rect_copy(void *, const gfx_rect *, gfx_rect *rect)
{
    static_assert(N >= 0 && N < LAYOUT_RECT_COUNT);
    *rect = layout_rect(N);
    return 0;
}
// The parent's client rect unchanged (the main window).
i32 layout_rect_parent(void *, const gfx_rect *parent, gfx_rect *rect);
// {0, 0, parent right, parent bottom}.
i32 layout_rect_parent_origin(void *, const gfx_rect *parent, gfx_rect *rect);
// Only the right edge, set to the parent's right (rows, cells).
i32 layout_rect_parent_width(void *, const gfx_rect *parent, gfx_rect *rect);
// The parent rect with top + 2, right - 2, bottom - 2.
i32 layout_rect_parent_inset(void *, const gfx_rect *parent, gfx_rect *rect);
// Only the right edge, set to rect 27's right (finished tree nodes).
i32 layout_rect_node_width(void *, const gfx_rect *parent, gfx_rect *rect);
// Rect 4 or 5 with top and bottom reduced by rect 0's bottom (inside dialogs).
i32 layout_rect_dialog_left_key(void *, const gfx_rect *parent, gfx_rect *rect);
i32 layout_rect_dialog_right_key(void *, const gfx_rect *parent, gfx_rect *rect);
// A text line below rect 40: its left and right, top at its bottom, height
// font 1 + 2.
i32 layout_rect_line(void *, const gfx_rect *parent, gfx_rect *rect);
// Rect 1 with the bottom at its top + 63 (the downloading header and hint).
i32 layout_rect_hint(void *, const gfx_rect *parent, gfx_rect *rect);
// Rect 44 with the top at font 1 x 5 + 17, or at font 1 x 3 + 13.
i32 layout_rect_dialog_body5(void *, const gfx_rect *parent, gfx_rect *rect);
i32 layout_rect_dialog_body3(void *, const gfx_rect *parent, gfx_rect *rect);
// Rect 44 with left + 5, right - 5, top at word 199 (rect 49's bottom),
// bottom at rect 44's bottom - word 199.
i32 layout_rect_dialog_body_inset(void *, const gfx_rect *parent, gfx_rect *rect);
// {0, 0, parent right - scroll bar width, the larger of word 311 - word 309
// + 2 and font 1 + 2}.
i32 layout_rect_bt_row(void *, const gfx_rect *parent, gfx_rect *rect);
// Left and top kept, right and bottom from rect 67 or rect 68.
i32 layout_rect_right_bottom67(void *, const gfx_rect *parent, gfx_rect *rect);
i32 layout_rect_right_bottom68(void *, const gfx_rect *parent, gfx_rect *rect);
// The left soft key's rect in screen coordinates (the soft-key menus); the
// key is app_ui_state's left soft key, rect 4 when it does not exist.
i32 layout_rect_soft_key_relative(void *, const gfx_rect *parent, gfx_rect *rect);
// The screen area the soft-key menus and their sub-menus stay in: the whole
// width between the top and the bottom of rect 2, so no popup covers the
// status line above or the soft keys and tabs below.
i32 layout_rect_menu_area(void *, const gfx_rect *parent, gfx_rect *rect);
