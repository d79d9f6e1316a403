/*
 * Converts between a position in content units and a thumb on a pixel track. Values set by the
 * owner go through page_slider_update, which derives the thumb from them; pen events go the other
 * way, with on_pen moving the thumb and pen_moved deriving the position and telling the callback.
 * The setters never call the callback, so it may call them without looping.
 */
#include "ui/toolkit/page/page_slider.h"

#include <cstring>

#include "base/kx_mem.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/ui_event.h"

namespace {

// Callers pass an upper bound of at least 0, replacing a negative span by 0, so the result stays
// in range.
i32 clamp(i32 v, i32 lo, i32 hi) { return v < lo ? lo : v > hi ? hi : v; }

i32 along(const page_slider *s, const ui_values *v) {
    return s->orientation == PAGE_SLIDER_VERTICAL ? v->third : v->second;
}

void thumb_rect(const page_slider *s, gfx_rect *out) {
    if (s->orientation == PAGE_SLIDER_VERTICAL) *out = {0, s->thumb_offset, s->w.width, s->thumb_offset + s->thumb_length};
    else *out = {s->thumb_offset, 0, s->thumb_offset + s->thumb_length, s->w.height};
}

void paint(widget *w, gfx_image *surface, const gfx_rect *) {
    page_slider *s = reinterpret_cast<page_slider *>(w);
    gfx_fill_colour(surface, PAGE_SLIDER_TRACK, nullptr);
    gfx_rect t;
    thumb_rect(s, &t);
    gfx_fill_colour(surface, PAGE_SLIDER_THUMB, &t);
}

// After a pen change: the position from the thumb, handed to the callback.
void pen_moved(page_slider *s) {
    // Multiplies in 64 bits before dividing, to avoid overflow and keep precision. With total
    // 1000, track 100 and thumb offset 40 the position is 400.
    i32 pos = s->track > 0 ? (i32)((i64)s->total * s->thumb_offset / s->track) : 0;
    s->position = clamp(pos, 0, s->total - s->visible > 0 ? s->total - s->visible : 0);
    widget_invalidate(&s->w);
    if (s->callback != nullptr) s->callback(s, s->position);
}

i32 on_pen(widget *w, i32 id, void *data, i32 *) {
    page_slider *s = reinterpret_cast<page_slider *>(w);
    const ui_values *v = static_cast<const ui_values *>(data);
    if (v == nullptr) return 0;
    i32 p = along(s, v);
    // The largest offset that keeps the whole thumb on the track.
    i32 room = s->track - s->thumb_length > 0 ? s->track - s->thumb_length : 0;
    if (id == UI_EV_LBUTTON_DOWN) {
        s->anchor = p;
        if (p >= s->thumb_offset && p < s->thumb_offset + s->thumb_length) {
            s->dragging = 1;
            // Keeps the grabbed point under the pen: a press at 45 on a thumb at 40 gives grip 5,
            // and a drag to 70 puts the thumb at 65.
            s->grip = p - s->thumb_offset;
            return 0;
        }
        // One thumb length is about one visible span: with total 1000, visible 200 and track 100
        // the thumb is 20 pixels, worth 200 units. dragging stays unset, so moving the pen after
        // such a press does nothing.
        s->thumb_offset = p < s->thumb_offset ? clamp(s->thumb_offset - s->thumb_length, 0, room)
                                              : clamp(s->thumb_offset + s->thumb_length, 0, room);
        pen_moved(s);
    } else if (id == UI_EV_DRAG) {
        if (!s->dragging) return 0;
        s->thumb_offset = clamp(p - s->grip, 0, room);
        pen_moved(s);
    } else if (id == UI_EV_LBUTTON_UP) {
        s->dragging = 0;
    }
    return 0;
}

} // namespace

page_slider *page_slider_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, i32 orientation) {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(page_slider), &p) != KX_OK || p == nullptr) return nullptr;
    // Zero total, position and callback form the valid starting state, in which the thumb fills
    // the track.
    std::memset(p, 0, sizeof(page_slider));
    page_slider *s = static_cast<page_slider *>(p);
    if (widget_init(&s->w, tag, parent, rect, visible, 0, WIDGET_KIND_SLIDER) != 0) {
        kx_ui_mem_free(s);
        return nullptr;
    }
    s->orientation = orientation;
    widget_set_focusable(&s->w, 0);
    widget_set_paint_handler(&s->w, paint);
    ui_event_connect(&s->w, UI_EV_LBUTTON_DOWN, nullptr, on_pen, 0);
    ui_event_connect(&s->w, UI_EV_DRAG, nullptr, on_pen, 0);
    ui_event_connect(&s->w, UI_EV_LBUTTON_UP, nullptr, on_pen, 0);
    page_slider_update(s);
    return s;
}

void page_slider_set_callback(page_slider *s, page_slider_fn fn) {
    if (s != nullptr) s->callback = fn;
}

void page_slider_update(page_slider *s) {
    if (s == nullptr) return;
    s->track = s->orientation == PAGE_SLIDER_VERTICAL ? s->w.height : s->w.width;
    // Without a total there is nothing to scale by; this also prevents a division by zero.
    if (s->total <= 0 || s->track <= 0) {
        s->thumb_offset = 0;
        s->thumb_length = s->track > 0 ? s->track : 0;
    } else {
        s->thumb_length = (i32)((i64)s->visible * s->track / s->total);
        s->thumb_offset = (i32)((i64)s->position * s->track / s->total);
        // Keeps the thumb on the track when the stored position lies beyond the current total;
        // position itself is left alone.
        s->thumb_offset = clamp(s->thumb_offset, 0, s->track - s->thumb_length > 0 ? s->track - s->thumb_length : 0);
    }
    widget_invalidate(&s->w);
}

// To shrink both values, lower the visible span first, or a total below the old span is ignored;
// to grow both, raise the total first.
void page_slider_set_total(page_slider *s, i32 total) {
    if (s == nullptr || total < s->visible || total == s->total) return;
    s->total = total;
    page_slider_update(s);
}

void page_slider_set_visible(page_slider *s, i32 visible) {
    if (s == nullptr || (s->total > 0 && visible > s->total) || visible == s->visible) return;
    s->visible = visible;
    page_slider_update(s);
}

void page_slider_set_position(page_slider *s, i32 position) {
    if (s == nullptr) return;
    // Clamped against the current total and span, so set those first: while total is 0 any
    // position becomes 0.
    s->position = clamp(position, 0, s->total - s->visible > 0 ? s->total - s->visible : 0);
    page_slider_update(s);
}
