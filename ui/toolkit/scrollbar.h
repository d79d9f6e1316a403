// The vertical scrollbar the list and the tree scroll with. Its range is the
// shown part of the content in percent (0 to 100). A press above or below the
// thumb asks the owner for a page back (-101) or forward (101); dragging the
// thumb reports the distance in percent from where the drag began, and the
// owner decides what that means. UI thread only.
#pragma once

#include "ui/toolkit/widget.h"

enum : i32 {
    SCROLL_PAGE_BACK = -101,
    SCROLL_PAGE_FORWARD = 101,
};
enum : u32 {
    SCROLLBAR_STYLE_THIN = 0x2,
};
enum : gfx_colour {
    SCROLLBAR_TRACK = 0xffbed9f7,
    SCROLLBAR_THUMB = 0xff6aa5e6,
};

typedef i32 (*scrollbar_fn)(widget *target, i32 request);

struct scrollbar {
    widget w;
    i32 start, end;         // the real range
    i32 anchor;             // percent where the drag began
    i32 shown_start, shown_end; // where the thumb is drawn
    i32 dragging;
    widget *target;
    scrollbar_fn callback;
};

scrollbar *scrollbar_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style);
i32 scrollbar_set_range(scrollbar *bar, i32 start, i32 end);
i32 scrollbar_get_range(const scrollbar *bar, i32 *start, i32 *end);
i32 scrollbar_set_target(scrollbar *bar, widget *target);
i32 scrollbar_set_callback(scrollbar *bar, scrollbar_fn callback);
