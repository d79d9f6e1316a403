/*
 * Turns pointer presses and drags into scroll requests for an owner, and paints the thumb from a
 * percent range. A press either asks for a page or starts a drag. During a drag the thumb is drawn
 * from a second, shown range, so it can follow the pointer while the real range moves in the
 * owner's own steps. The owner may answer a request with scrollbar_set_range from inside the
 * callback; letting go puts the shown range back on the real one.
 */
#include "ui/toolkit/scrollbar.h"

#include <cstring>

#include "base/kx_mem.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/ui_event.h"

namespace {

scrollbar *as_bar(widget *w) { return reinterpret_cast<scrollbar *>(w); }

// Cuts down to whole percent: 50 in a bar 200 high gives 25. A bar without height gives 0, which
// also avoids a division by zero.
i32 percent_at(const scrollbar *bar, const void *data) {
    const ui_values *v = static_cast<const ui_values *>(data);
    if (v == nullptr || bar->w.height <= 0) return 0;
    return v->third * 100 / bar->w.height;
}

void ask(scrollbar *bar, i32 request) {
    if (bar->callback != nullptr) bar->callback(bar->target, request);
}

i32 on_press(widget *w, i32, void *data, i32 *) {
    scrollbar *bar = as_bar(w);
    i32 p = percent_at(bar, data);
    if (p < bar->start) {
        ask(bar, SCROLL_PAGE_BACK);
    } else if (p > bar->end) {
        ask(bar, SCROLL_PAGE_FORWARD);
    } else {
        bar->anchor = p;
        bar->dragging = 1;
    }
    return 0;
}

i32 on_drag(widget *w, i32, void *data, i32 *) {
    scrollbar *bar = as_bar(w);
    if (!bar->dragging) return 0;
    i32 p = percent_at(bar, data);
    ask(bar, p - bar->anchor);
    // The callback may have destroyed the bar, so nothing in it is read before this check.
    if (!widget_is_alive(w)) return 0;
    // The owner may have scrolled: a new range moves the anchor with it, so
    // the thumb stays under the pointer.
    i32 moved = p - bar->anchor;
    // With a range of 20 to 50, a press at 30 and the pointer at 40, the request is 10. If the
    // owner answers with 32 to 62, the anchor becomes 42, the distance -2, and the thumb is drawn
    // at 30 to 60, its top still 10 above the pointer.
    i32 size = bar->end - bar->start;
    i32 s = bar->start + moved;
    if (s < 0) s = 0;
    if (s + size > 100) s = 100 - size;
    bar->shown_start = s;
    bar->shown_end = s + size;
    widget_invalidate(w);
    return 0;
}

// Also runs when the capture is lost, so a drag ends even without a button release.
i32 on_release(widget *w, i32, void *, i32 *) {
    scrollbar *bar = as_bar(w);
    bar->shown_start = bar->start;
    bar->shown_end = bar->end;
    bar->anchor = 0;
    bar->dragging = 0;
    widget_invalidate(w);
    return 0;
}

void paint(widget *w, gfx_image *surface, const gfx_rect *) {
    scrollbar *bar = as_bar(w);
    if (!w->enabled || !(w->style & SCROLLBAR_STYLE_THIN)) return;
    gfx_pen white = {0xffffffff, GFX_PEN_SOLID, 1};
    gfx_brush track = {SCROLLBAR_TRACK, GFX_BRUSH_SOLID, nullptr};
    gfx_fill_rect(surface, &track, &white, 0, 1, w->width, w->height - 2);
    i32 s = bar->dragging ? bar->shown_start : bar->start;
    i32 e = bar->dragging ? bar->shown_end : bar->end;
    i32 inner = w->height - 2;
    gfx_brush thumb = {SCROLLBAR_THUMB, GFX_BRUSH_SOLID, nullptr};
    gfx_round_rect(surface, &thumb, &white, 1, inner * s / 100, w->width - 2, inner * (e - s) / 100, 2, 2);
}

} // namespace

scrollbar *scrollbar_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style) {
    void *p = nullptr;
    if (rect == nullptr || kx_ui_mem_alloc(sizeof(scrollbar), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(scrollbar));
    scrollbar *bar = static_cast<scrollbar *>(p);
    if (widget_init(&bar->w, tag, parent, rect, visible, style, WIDGET_KIND_SCROLLBAR) != 0) {
        kx_ui_mem_free(bar);
        return nullptr;
    }
    bar->end = bar->shown_end = 100;
    widget_set_paint_handler(&bar->w, paint);
    ui_event_connect(&bar->w, UI_EV_LBUTTON_DOWN, nullptr, on_press, 0);
    ui_event_connect(&bar->w, UI_EV_DRAG, nullptr, on_drag, 0);
    ui_event_connect(&bar->w, UI_EV_LBUTTON_UP, nullptr, on_release, 0);
    ui_event_connect(&bar->w, UI_EV_CAPTURE_LOST, nullptr, on_release, 0);
    return bar;
}

i32 scrollbar_set_range(scrollbar *bar, i32 start, i32 end) {
    if (bar == nullptr) return 1;
    if (start < 0) start = 0;
    if (end > 100) end = 100;
    // Has to come before the old start is overwritten: moving it from 20 to 32 carries an anchor
    // of 30 to 42, so on_drag measures only the distance not yet scrolled.
    bar->anchor += start - bar->start;
    if (bar->anchor < 0) bar->anchor = 0;
    if (bar->anchor > 100) bar->anchor = 100;
    bar->start = bar->shown_start = start;
    bar->end = bar->shown_end = end;
    return 0;
}

i32 scrollbar_get_range(const scrollbar *bar, i32 *start, i32 *end) {
    if (bar == nullptr || start == nullptr || end == nullptr) return 1;
    *start = bar->start;
    *end = bar->end;
    return 0;
}

i32 scrollbar_set_target(scrollbar *bar, widget *target) {
    if (bar == nullptr) return 1;
    bar->target = target;
    return 0;
}

// A null callback turns the requests off.
i32 scrollbar_set_callback(scrollbar *bar, scrollbar_fn callback) {
    if (bar == nullptr) return 1;
    bar->callback = callback;
    return 0;
}
