/*
 * Turns keys, pen events, focus and slider moves into selection and scrolling of the page's
 * current document. Keys walk the list of selectable items through step, while a tap finds the
 * item under the point, selects it and activates it. A selection is held in the document and
 * mirrored as flags on the item and the boxes around it, which select_in keeps in agreement.
 * Scrolling goes through minihtml_set_scroll, except for moves of the slider itself, where
 * minihtml_scroll_to writes the offset directly.
 */
#include "ui/toolkit/page/minihtml_input.h"

#include <vector>

#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/page/minihtml_layout.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/page/page_slider.h"

namespace {

enum : u32 { KEY_UP = 38, KEY_DOWN = 40 };
enum : i32 { SLIDER_MARGIN = 3, SLIDER_MIN = 8, SLIDER_MAX = 16 };

// Holds only while w is the first member of minihtml_page, so that both share one address.
minihtml_page *page_of(widget *w) { return reinterpret_cast<minihtml_page *>(w); }

// A negative height counts as 0; cast directly it would become a huge unsigned number.
u32 page_height(const minihtml_page *page) { return page->w.height > 0 ? (u32)page->w.height : 0; }

u32 max_scroll(const minihtml_page *page, const minihtml_doc *doc) {
    u32 ph = page_height(page);
    // Content of 500 on a page of 200 scrolls to at most 300. Shorter content gives 0, where the
    // unsigned difference would wrap.
    return doc->content_height > ph ? doc->content_height - ph : 0;
}

// The selectable items of the shown boxes, in document order.
std::vector<minihtml_item *> selectable_items(const minihtml_doc *doc) {
    std::vector<minihtml_item *> out;
    for (minihtml_box *b = doc->first_box; b != nullptr;) {
        if (!b->expanded) {
            // A closed box hides everything below it, so its children are skipped too. That way a
            // box reached by this walk has only open ancestors.
            b = minihtml_box_next_skip(b);
            continue;
        }
        for (minihtml_item *it = b->first_item; it != nullptr; it = it->next)
            if (minihtml_item_selectable(it)) out.push_back(it);
        b = minihtml_box_next(b);
    }
    return out;
}

void set_path(minihtml_item *item, i32 flag) {
    if (item == nullptr) return;
    item->selected = flag;
    for (minihtml_box *b = item->box; b != nullptr; b = b->parent) b->on_path = flag;
}

void select_in(minihtml_doc *doc, minihtml_item *item) {
    // The old path is cleared before the new one is set. The other way round, boxes that hold both
    // items would lose their flag.
    set_path(doc->selected, 0);
    doc->selected = item;
    set_path(item, 1);
}

// Scrolls so that the item (with a margin) is in view; repaints either way.
void make_visible(minihtml_page *page, const minihtml_item *item) {
    minihtml_doc *doc = page->current;
    const i32 m = MINIHTML_KEEP_MARGIN;
    // Signed and 64 bits wide, because the margin can push top below zero.
    i64 top = (i64)item->rect.top - m, bottom = (i64)item->rect.bottom + m;
    i64 ph = page_height(page);
    if (bottom > (i64)doc->scroll + ph) {
        // On a page of 200 at scroll 0, an item whose bottom with margin is 280 needs a scroll of
        // 80.
        i64 want = bottom - ph;
        if (want > top) want = top; // never past the item's own top
        if (want < 0) want = 0;
        minihtml_set_scroll(page, (u32)want);
    } else if (top < (i64)doc->scroll) {
        minihtml_set_scroll(page, top > 0 ? (u32)top : 0);
    } else {
        widget_invalidate(&page->w);
    }
}

void step(minihtml_page *page, bool forward) {
    minihtml_doc *doc = page->current;
    if (doc == nullptr) return;
    std::vector<minihtml_item *> items = selectable_items(doc);
    minihtml_item *found = nullptr;
    // The size of the list stands for "not found": nothing is selected, or the selected item now
    // sits in a closed box. Stepping then begins at the first item, or at the last when going
    // back.
    size_t at = items.size();
    for (size_t i = 0; i < items.size(); i++)
        if (items[i] == doc->selected) at = i;
    if (at == items.size()) {
        if (!items.empty()) found = forward ? items.front() : items.back();
    } else if (forward && at + 1 < items.size()) {
        found = items[at + 1];
    } else if (!forward && at > 0) {
        found = items[at - 1];
    }
    if (found != nullptr) {
        select_in(doc, found);
        make_visible(page, found);
        return;
    }
    // With no further item in this direction the page scrolls all the way to that end, so that
    // text or images beyond the last selectable item can still be reached.
    u32 target = forward ? max_scroll(page, doc) : 0;
    if (doc->scroll != target) minihtml_set_scroll(page, target);
}

void call_links(minihtml_page *page, const std::vector<minihtml_link> &links, i32 kind) {
    // The array lasts only for the call and its texts belong to the items, so a handler that needs
    // them later has to copy them. The count may be 0.
    if (page->link_handler != nullptr) page->link_handler(page, links.data(), (u32)links.size(), kind);
}

i32 on_up(widget *w, i32, void *, i32 *handled) {
    minihtml_select_prev(page_of(w));
    *handled = 1;
    return 0;
}
i32 on_down(widget *w, i32, void *, i32 *handled) {
    minihtml_select_next(page_of(w));
    *handled = 1;
    return 0;
}
// Leaves the handled flag as it was, unlike the key handlers, which set it.
i32 on_pen_event(widget *w, i32 id, void *data, i32 *) {
    const ui_values *v = static_cast<const ui_values *>(data);
    if (v != nullptr) minihtml_on_pen(page_of(w), id, v->second, v->third);
    return 0;
}
void on_resized(widget *w, intptr_t value) {
    const gfx_size *s = reinterpret_cast<const gfx_size *>(value);
    if (s != nullptr) minihtml_on_resize(page_of(w), s->width, s->height);
}
void on_focus(widget *w, intptr_t) { minihtml_select_first(page_of(w), nullptr); }

} // namespace

i32 minihtml_slider_width(i32 page_width) {
    // A twentieth of the page, kept between 8 and 16: a width of 100 gives 8, 240 gives 12 and 480
    // gives 16.
    i32 sw = page_width / 20;
    return sw < SLIDER_MIN ? SLIDER_MIN : sw > SLIDER_MAX ? SLIDER_MAX : sw;
}

void minihtml_input_attach(minihtml_page *page) {
    widget *w = &page->w;
    // The keys are only translated into move and activate events here; the handlers below are
    // connected to the move events, not to the keys.
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) {
        widget_bind_key(w, ev, 0, KEY_UP, w, UI_EV_MOVE_UP);
        widget_bind_key(w, ev, 0, KEY_DOWN, w, UI_EV_MOVE_DOWN);
        widget_bind_key(w, ev, 0, UI_KEY_ACTION, w, MINIHTML_EV_ACTIVATE);
    }
    ui_event_connect(w, UI_EV_MOVE_UP, nullptr, on_up, 0);
    ui_event_connect(w, UI_EV_MOVE_DOWN, nullptr, on_down, 0);
    for (i32 ev : {UI_EV_LBUTTON_DOWN, UI_EV_DRAG, UI_EV_LBUTTON_UP}) ui_event_connect(w, ev, nullptr, on_pen_event, 1);
    widget_notify_fn slots[WIDGET_NOTIFY_SLOTS] = {};
    slots[WIDGET_NOTIFY_RESIZED] = on_resized;
    slots[WIDGET_NOTIFY_FOCUS] = on_focus;
    widget_notify_table(w, slots);
    i32 sw = minihtml_slider_width(w->width);
    // On a page 240 wide the slider is 12 wide and reaches from 225 to 237.
    gfx_rect r{w->width - sw - SLIDER_MARGIN, 0, w->width - SLIDER_MARGIN, w->height};
    page->slider = page_slider_create(0, w, &r, 1, PAGE_SLIDER_VERTICAL);
    // The page goes on without a slider when none could be made; minihtml_on_resize checks for
    // that as well.
    if (page->slider != nullptr) {
        page_slider_set_callback(page->slider, minihtml_scroll_to);
        // Total and visible start out equal, so at first there is nothing to scroll.
        page_slider_set_total(page->slider, w->height);
        page_slider_set_visible(page->slider, w->height);
    }
}

void minihtml_select_first(minihtml_page *page, minihtml_doc *doc) {
    if (page == nullptr) return;
    if (doc == nullptr) doc = page->current;
    // An existing selection is kept, so getting the focus again does not jump back to the first
    // item.
    if (doc == nullptr || doc->selected != nullptr) return;
    std::vector<minihtml_item *> items = selectable_items(doc);
    if (!items.empty()) select_in(doc, items.front());
}

// A null item clears the selection. Otherwise the item must belong to the current document, where
// the pointer is stored.
void minihtml_select_item(minihtml_page *page, minihtml_item *item) {
    if (page == nullptr || page->current == nullptr) return;
    select_in(page->current, item);
    widget_invalidate(&page->w);
}

void minihtml_select_next(minihtml_page *page) {
    if (page != nullptr) step(page, true);
}
void minihtml_select_prev(minihtml_page *page) {
    if (page != nullptr) step(page, false);
}

void minihtml_activate(minihtml_page *page) {
    if (page == nullptr || page->current == nullptr || page->current->selected == nullptr) return;
    minihtml_doc *doc = page->current;
    minihtml_item *it = doc->selected;
    // The item is brought into view before it acts, as it may have been scrolled away since it was
    // selected.
    make_visible(page, it);
    switch (it->kind) {
    case MINIHTML_ITEM_TEXT:
        if (it->box == nullptr || it->box->first_child == nullptr) return;
        minihtml_toggle_box(it->box, page);
        // Closing a box can shorten the content: at scroll 300 with a new maximum of 120, the page
        // goes to 120.
        minihtml_set_scroll(page, doc->scroll > max_scroll(page, doc) ? max_scroll(page, doc) : doc->scroll);
        return;
    case MINIHTML_ITEM_LINK:
        minihtml_follow_link(page, it->url != nullptr ? it->url : it->href);
        return;
    case MINIHTML_ITEM_CHECKBOX:
        it->checked = !it->checked;
        widget_invalidate(&page->w);
        return;
    case MINIHTML_ITEM_DLINK:
        call_links(page, {{it->cid, it->file_name, it->url, it->href}}, MINIHTML_LINK_DOWNLOAD);
        return;
    case MINIHTML_ITEM_SUBMIT: {
        std::vector<minihtml_link> links;
        // Only check boxes in the button's own box are gathered, not those in child boxes. With
        // none ticked the handler still runs, with an empty list.
        for (minihtml_item *c = it->box->first_item; c != nullptr; c = c->next)
            if (c->kind == MINIHTML_ITEM_CHECKBOX && c->checked) links.push_back({c->cid, c->file_name, c->url, c->href});
        call_links(page, links, MINIHTML_LINK_SUBMIT);
        return;
    }
    default:
        return;
    }
}

void minihtml_on_pen(minihtml_page *page, i32 event_id, i32 x, i32 y) {
    if (page == nullptr) return;
    minihtml_doc *doc = page->current;
    // MINIHTML_NO_POINT in press_x means that no pen is down; drags and releases without a press
    // are ignored.
    bool pressed = page->press_x != (i32)MINIHTML_NO_POINT;
    if (event_id == UI_EV_LBUTTON_DOWN) {
        page->press_x = x;
        page->press_y = y;
        page->dragging = 0;
        return;
    }
    if (!pressed) return;
    if (event_id == UI_EV_DRAG) {
        if (!page->dragging) {
            i64 dx = x - page->press_x, dy = y - page->press_y;
            i64 t = page->drag_threshold;
            // Compares squares to avoid a root. With a threshold of 5, a move by 3 and 4 (25)
            // still counts as a tap, while one by 4 and 4 (32) starts a drag.
            if (dx * dx + dy * dy <= t * t) return;
            page->dragging = 1;
        }
        if (doc != nullptr && doc->content_height > page_height(page)) {
            // The content follows the pen: moving up by 10 makes the difference -10 and raises the
            // scroll by 10.
            i64 want = (i64)doc->scroll - (y - page->press_y);
            i64 top = max_scroll(page, doc);
            want = want < 0 ? 0 : want > top ? top : want;
            if ((u32)want != doc->scroll) minihtml_set_scroll(page, (u32)want);
        }
        // The press point moves along, so each drag event adds only the distance since the one
        // before.
        page->press_x = x;
        page->press_y = y;
        return;
    }
    if (event_id != UI_EV_LBUTTON_UP) return;
    bool was_drag = page->dragging != 0;
    page->press_x = page->press_y = MINIHTML_NO_POINT;
    page->dragging = 0;
    if (was_drag || doc == nullptr) return;
    // Boxes and items lie in content coordinates, so a tap at y 50 with a scroll of 300 looks at
    // 350.
    gfx_point p{x, y + (i32)doc->scroll};
    for (minihtml_box *b = doc->first_box; b != nullptr;) {
        if (!b->expanded) {
            b = minihtml_box_next_skip(b);
            continue;
        }
        // The first shown box that contains the point decides. If none of its selectable items is
        // hit, the tap does nothing and the search ends.
        if (gfx_rect_contains(&b->rect, &p)) {
            for (minihtml_item *it = b->first_item; it != nullptr; it = it->next) {
                if (!minihtml_item_selectable(it) || !gfx_rect_contains(&it->rect, &p)) continue;
                // Must come first, because minihtml_activate acts on the document's selected item.
                select_in(doc, it);
                minihtml_activate(page);
                return;
            }
            return;
        }
        b = minihtml_box_next(b);
    }
}

void minihtml_on_resize(minihtml_page *page, i32 width, i32 height) {
    if (page == nullptr) return;
    if (page->slider != nullptr) {
        i32 sw = minihtml_slider_width(width);
        gfx_rect r{width - sw - SLIDER_MARGIN, 0, width - SLIDER_MARGIN, height};
        widget_set_rect(&page->slider->w, &r);
    }
    // Every document in the history is laid out again, not just the visible one, and the current
    // one comes last.
    for (u32 i = 0; i < page->history_count; i++)
        if (page->history[i] != nullptr && page->history[i] != page->current) minihtml_layout(page, page->history[i]);
    if (page->current != nullptr) minihtml_layout(page, page->current);
    else minihtml_sync_slider(page);
}

void minihtml_scroll_to(page_slider *slider, i32 position) {
    if (slider == nullptr || slider->w.parent == nullptr) return;
    // The slider was created with the page's widget as its parent, so the parent is the page.
    minihtml_page *page = page_of(slider->w.parent);
    minihtml_doc *doc = page->current;
    if (doc == nullptr) return;
    doc->scroll = position > 0 ? (u32)position : 0;
    // Changed together with scroll: at scroll 300 on a page of 200 the view ends at 500.
    doc->view_bottom = doc->scroll + page_height(page);
    widget_invalidate(&page->w);
}
