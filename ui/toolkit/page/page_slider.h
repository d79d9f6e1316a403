// The scroll slider (kind 275) at the right edge of a page: a track with a
// thumb whose offset and length show position and visible span out of a total
// (content units). Pen presses above or below the thumb move it by its own
// length; a drag that starts inside the thumb moves it with the pen. After a
// pen change the callback gets the new position. It never takes the focus.
// UI thread only; owned by its parent widget.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/widget.h"

struct page_slider;

enum : i32 {
    WIDGET_KIND_SLIDER = 275,
    PAGE_SLIDER_VERTICAL = 0,
    PAGE_SLIDER_HORIZONTAL = 1,
};
enum : gfx_colour {
    PAGE_SLIDER_TRACK = 0xffbed9f7,
    PAGE_SLIDER_THUMB = 0xff6aa5e6,
};

typedef void (*page_slider_fn)(page_slider *slider, i32 position);

struct page_slider {
    widget w;
    i32 thumb_offset, thumb_length, track; // pixels
    i32 position, total, visible;          // content units
    i32 orientation;
    i32 dragging;
    i32 anchor; // the press point along the track
    i32 grip;   // the pen's offset inside the thumb
    page_slider_fn callback;
};

page_slider *page_slider_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, i32 orientation);
void page_slider_set_callback(page_slider *s, page_slider_fn fn);
// Ignored when below the visible span or unchanged.
void page_slider_set_total(page_slider *s, i32 total);
// Ignored when above the total or unchanged.
void page_slider_set_visible(page_slider *s, i32 visible);
// Kept within 0 .. total - visible.
void page_slider_set_position(page_slider *s, i32 position);
// The thumb again from position, total and track (after a resize).
void page_slider_update(page_slider *s);
