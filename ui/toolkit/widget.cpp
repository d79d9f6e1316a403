/*
 * Keeps the widget tree: creation and destruction, geometry, visibility, focus, painting and the
 * search for the widget under the mouse. Positions are relative to the parent, and a widget's
 * surface is a view into its parent's, so a move or resize rebuilds the surfaces of the subtree
 * and marks the old and new areas dirty in the owning window. The window manager holds what
 * widgets share: the table of live ids and the mouse capture. Geometry and visibility calls on a
 * window or popup branch off to the window functions. Changes are reported through the widget's
 * notify table and, for some, as events.
 */
#include "ui/toolkit/widget.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/kx_mem.h"
#include "base/kx_time.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/tree_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

window_manager *wm_of_app() {
    ui_app *app = ui_app_get();
    return app != nullptr ? app->wm : nullptr;
}

// Both the table and its slots may be null. Where the value points to a position or size, it is
// good just for the call.
void notify(widget *w, i32 slot, intptr_t value) {
    if (w->notify != nullptr && w->notify[slot] != nullptr) w->notify[slot](w, value);
}

bool drawable(const widget *w) { return w->surface != nullptr && gfx_surface_drawable(w->surface); }

// Overwrites w->surface, so a caller that has one frees it first. Without a parent surface the
// widget gets an empty image rather than null.
void make_surface(widget *w) {
    if (widget_is_window(w)) return;
    gfx_rect r;
    widget_get_rect(w, &r);
    w->surface = w->parent != nullptr && w->parent->surface != nullptr ? gfx_surface_sub(w->parent->surface, &r, 0)
                                                                        : gfx_image_wrap(nullptr, 0, 0);
}

// The core handlers every widget gets at creation.
i32 on_button_down(widget *w, i32 id, void *, i32 *) {
    window_manager *wm = wm_of_app();
    if (wm == nullptr) return 0;
    if (w->kind != WIDGET_KIND_MENU_ENTRY && w->kind != WIDGET_KIND_POPUP) {
        widget *win = widget_get_window(w);
        if (win != nullptr && widget_is_window(win)) {
            window *ww = reinterpret_cast<window *>(win);
            window_set_active(ww, 1);
            // A press outside an open menu only closes it.
            if (ww->menu != nullptr) {
                widget_release_capture();
                window_close_menu(ww);
                return 0;
            }
        }
    }
    // Checked by address, in case w did not survive the calls above. A second button pressed while
    // w holds the capture is ignored: the first one stays in charge.
    if (!widget_is_alive(w) || wm->capture == w) return 0;
    if (wm->capture != nullptr) widget_release_capture();
    wm->capture = w;
    w->capture_button = id == UI_EV_LBUTTON_DOWN ? 1 : 2;
    return 0;
}

i32 on_button_up(widget *w, i32 id, void *data, i32 *) {
    i32 button = id == UI_EV_LBUTTON_UP ? 1 : 2;
    if (w->capture_button != button) return 0;
    ui_values *v = static_cast<ui_values *>(data);
    // Edges count as inside, as in widget_hit_test: with a width of 80, x from 0 to 80 makes a
    // click and 81 does not. ui_event_deliver picks the click up from fourth.
    if (v != nullptr && v->second >= 0 && v->third >= 0 && v->second <= w->width && v->third <= w->height) {
        v->fourth = button == 1 ? UI_EV_CLICK : UI_EV_RCLICK;
        if (widget_can_focus(w) && !w->has_focus) widget_set_focus(w);
    }
    // Reached for a release outside too, which ends the capture without a click.
    widget_release_capture();
    return 0;
}

i32 on_focus_change(widget *w, i32, void *, i32 *) {
    widget_invalidate(w);
    return 0;
}

void free_record(widget *w) {
    delete w->children;
    delete w->key_bindings;
    w->children = nullptr;
    w->key_bindings = nullptr;
    gfx_image_free(w->surface);
    w->surface = nullptr;
    gfx_free(w->font);
    w->font = nullptr;
    if (w->notify != nullptr) kx_ui_mem_free(w->notify);
    w->notify = nullptr;
}

// Destroys w and its subtree, depth first.
void destroy_tree(widget *w, window_manager *wm) {
    if (wm != nullptr && wm->capture == w) widget_release_capture();
    // Dispatched directly, not through the host: the kinds free what they own
    // even while the application shuts down and the host window is gone.
    ui_app *app = ui_app_get();
    // Comes before the handlers are dropped and the id is unregistered, because ui_dispatch
    // delivers to registered ids alone.
    ui_event *e = app != nullptr ? ui_event_create(w, UI_EV_DESTROY, nullptr, nullptr) : nullptr;
    if (e != nullptr) {
        ui_dispatch(app->dispatcher, e);
        ui_event_free(e);
    }
    ui_event_disconnect_all(w);
    ui_timer_stop_all(w);
    if (w->children != nullptr) {
        std::vector<widget *> kids;
        // Taken out of w first, so that a child's destroy handler changing w->children cannot
        // upset the loop.
        kids.swap(*w->children);
        for (widget *c : kids) destroy_tree(c, wm);
    }
    free_record(w);
    if (wm != nullptr) widget_id_unregister(wm, w);
    if (wm != nullptr) {
        for (window *win : wm->windows)
            if (win->focused == w) win->focused = nullptr;
    }
    // A record given to widget_init must therefore come from the UI pool if it is to be destroyed
    // here.
    kx_ui_mem_free(w);
}

void set_rect_fields(widget *w, const gfx_rect *r) {
    w->x = r->left;
    w->y = r->top;
    w->width = r->right - r->left;
    w->height = r->bottom - r->top;
}

} // namespace

widget *widget_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, i32 kind) {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(widget), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(widget));
    widget *w = static_cast<widget *>(p);
    if (widget_init(w, tag, parent, rect, visible, style, kind) != 0) {
        kx_ui_mem_free(w);
        return nullptr;
    }
    return w;
}

// Sets up a record that the caller has allocated and zeroed; fields such as layer, notify and font
// are not set here and count on that.
i32 widget_init(widget *w, u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, i32 kind) {
    if (w == nullptr || rect == nullptr) return 1;
    w->children = new (std::nothrow) std::vector<widget *>;
    w->key_bindings = new (std::nothrow) std::vector<key_binding>;
    if (w->children == nullptr || w->key_bindings == nullptr) {
        delete w->children;
        delete w->key_bindings;
        return 1;
    }
    w->tag = tag;
    window_manager *wm = wm_of_app();
    if (wm != nullptr) {
        w->id = widget_id_next(wm);
    } else {
        // Without an application object ids count up from a random start and are not registered,
        // so widget_id_is_alive says no to them. The 1 bit keeps the start off 0, which stands for
        // no id.
        static u32 loose = 0;
        if (loose == 0) {
            u32 tick = 0;
            kx_get_tick_ms(&tick);
            std::srand(tick);
            loose = (u32)std::rand() | 1;
        }
        w->id = loose++;
    }
    set_rect_fields(w, rect);
    // visible_requested is the widget's own wish; visible also depends on the parent and the
    // surface.
    w->visible = w->visible_requested = visible;
    w->enabled = 1;
    w->has_focus = 0;
    w->focusable = 1;
    w->kind = kind;
    w->parent = parent;
    w->text_colour = 0xff000000;
    w->background_colour = 0xffffffff;
    w->style = style;
    if (kind != WIDGET_KIND_WINDOW && kind != WIDGET_KIND_POPUP) {
        make_surface(w);
        if (!drawable(w)) w->visible = 0; // a failed surface hides rather than fails
    }
    widget_add_child(parent, w);
    w->paint_handler = widget_default_paint;
    w->hit_test_handler = nullptr;
    if (wm != nullptr) widget_id_register(wm, w);
    // Connected first and with always, these end up at the back of the lists and still run when a
    // later handler has set handled.
    ui_event_connect(w, UI_EV_LBUTTON_DOWN, nullptr, on_button_down, 1);
    ui_event_connect(w, UI_EV_RBUTTON_DOWN, nullptr, on_button_down, 1);
    ui_event_connect(w, UI_EV_LBUTTON_UP, nullptr, on_button_up, 1);
    ui_event_connect(w, UI_EV_RBUTTON_UP, nullptr, on_button_up, 1);
    ui_event_connect(w, UI_EV_FOCUS_OUT, nullptr, on_focus_change, 1);
    ui_event_connect(w, UI_EV_FOCUS_IN, nullptr, on_focus_change, 1);
    // Posted, not sent, so that handlers connected right after creation still receive it.
    ui_post(w, UI_EV_CREATED, 0);
    return 0;
}

// Order matters: the focus, the parent's list and the capture let go of the subtree while its ids
// are still live, then destroy_tree frees it.
i32 widget_destroy(widget *w) {
    if (w == nullptr) return 1;
    window_manager *wm = wm_of_app();
    widget *parent = w->parent;
    if (parent != nullptr) {
        widget *win = widget_get_window(w);
        if (win != nullptr && widget_is_window(win)) {
            window *ww = reinterpret_cast<window *>(win);
            // The focus leaves the subtree: to the parent when it can take it,
            // else nowhere, never staying on a destroyed widget.
            if (ww->focused != nullptr && widget_is_within(ww->focused, w)) {
                if (widget_can_focus(parent) && parent != win) widget_set_focus(parent);
                // Still inside when the parent could not take the focus.
                if (ww->focused != nullptr && widget_is_within(ww->focused, w)) window_set_focused_child(ww, nullptr);
            }
        }
        widget_remove_child(parent, w);
        widget_invalidate(parent);
    }
    // The capture may lie anywhere below.
    if (wm != nullptr && wm->capture != nullptr && widget_is_within(wm->capture, w)) widget_release_capture();
    destroy_tree(w, wm);
    return 0;
}

void widget_get_rect(const widget *w, gfx_rect *out) {
    *out = {w->x, w->y, w->x + w->width, w->y + w->height};
}

void widget_get_client_rect(const widget *w, gfx_rect *out) { *out = {0, 0, w->width, w->height}; }

void widget_get_window_rect(const widget *w, gfx_rect *out) {
    widget_get_client_rect(w, out);
    widget_to_window_coords(w, out);
}

void widget_get_screen_rect(const widget *w, gfx_rect *out) {
    widget_get_client_rect(w, out);
    widget_to_screen_coords(w, out);
}

// Stops below the window, so the window's own position is left out, while widget_to_screen_coords
// adds it. A button at 5,5 in a panel at 10,20 in a window at 100,50 has its corner at 15,25 in
// the window and 115,75 on the screen.
void widget_to_window_coords(const widget *w, gfx_rect *rect) {
    for (const widget *p = w; p != nullptr && !widget_is_window(p); p = p->parent) gfx_rect_offset(rect, p->x, p->y);
}

void widget_from_window_coords(const widget *w, gfx_point *pt) {
    for (const widget *p = w; p != nullptr && !widget_is_window(p); p = p->parent) {
        pt->x -= p->x;
        pt->y -= p->y;
    }
}

void widget_to_screen_coords(const widget *w, gfx_rect *rect) {
    for (const widget *p = w; p != nullptr; p = p->parent) gfx_rect_offset(rect, p->x, p->y);
}

// The reverse of widget_to_screen_coords, for a point: 115,75 in that example comes back as 0,0 in
// the button.
void widget_from_screen_coords(const widget *w, gfx_point *pt) {
    for (const widget *p = w; p != nullptr; p = p->parent) {
        pt->x -= p->x;
        pt->y -= p->y;
    }
}

// Works from the top down, because a child's view is cut from its parent's new surface.
void widget_refresh_surfaces(widget *w) {
    if (widget_is_window(w)) {
        window_remake_surface(reinterpret_cast<window *>(w));
        return;
    }
    bool was = drawable(w);
    gfx_image_free(w->surface);
    w->surface = nullptr;
    make_surface(w);
    bool now = drawable(w);
    // Visibility is recomputed when the surface starts or stops being drawable: a lost surface
    // hides the widget, and a regained one restores what was requested if the parent is visible.
    if (was != now) {
        w->visible = w->visible_requested && now && (w->parent == nullptr || w->parent->visible);
        notify(w, WIDGET_NOTIFY_VISIBILITY, w->visible);
    }
    if (w->visible) notify(w, WIDGET_NOTIFY_SURFACE, 0);
    for (widget *c : *w->children) widget_refresh_surfaces(c);
}

i32 widget_set_position(widget *w, gfx_point pos) {
    if (w == nullptr) return 1;
    if (pos.x == w->x && pos.y == w->y) return 0;
    if (widget_is_window(w)) return window_set_position(reinterpret_cast<window *>(w), pos);
    // The old area is marked dirty before the fields change and the new one after; either alone
    // would leave stale pixels.
    if (w->parent != nullptr) widget_invalidate(w);
    w->x = pos.x;
    w->y = pos.y;
    widget_refresh_surfaces(w);
    widget_invalidate(w);
    notify(w, WIDGET_NOTIFY_MOVED, (intptr_t)&pos);
    return 0;
}

i32 widget_set_size(widget *w, gfx_size size) {
    if (w == nullptr) return 1;
    if (size.width == w->width && size.height == w->height) return 0;
    gfx_rect r{w->x, w->y, w->x + size.width, w->y + size.height};
    return widget_set_rect(w, &r);
}

i32 widget_set_rect(widget *w, const gfx_rect *rect) {
    if (w == nullptr || rect == nullptr) return 1;
    gfx_rect cur;
    widget_get_rect(w, &cur);
    if (gfx_rect_equal(&cur, rect)) return 0;
    if (widget_is_window(w)) return window_set_rect(reinterpret_cast<window *>(w), rect);
    // Compared before set_rect_fields overwrites the old size. From 10,10,60,30 to 20,10,70,30 the
    // size stays 50 by 20, so no size event is sent, just the moved notice.
    bool resized = rect->right - rect->left != w->width || rect->bottom - rect->top != w->height;
    widget_invalidate(w);
    set_rect_fields(w, rect);
    widget_refresh_surfaces(w);
    widget_invalidate(w);
    if (resized) {
        gfx_size s{w->width, w->height};
        notify(w, WIDGET_NOTIFY_RESIZED, (intptr_t)&s);
        ui_event_send(ui_event_create_size(w, UI_EV_SIZE, s.width, s.height));
    }
    gfx_point p{w->x, w->y};
    notify(w, WIDGET_NOTIFY_MOVED, (intptr_t)&p);
    return 0;
}

i32 widget_set_layer(widget *w, i32 layer) {
    if (w == nullptr) return 1;
    w->layer = layer;
    if (w->parent != nullptr) {
        widget *p = w->parent;
        // Taken out and put back to find its new place. The parent gets both child notices, and w
        // lands behind siblings of the same layer.
        widget_remove_child(p, w);
        widget_add_child(p, w);
    }
    notify(w, WIDGET_NOTIFY_LAYER, layer);
    widget_invalidate(w);
    return 0;
}

i32 widget_get_layer(const widget *w) { return w != nullptr ? w->layer : -1; }

// Pass 0 or 1: painting, focus and widget_is_visible compare with 1, so another nonzero value
// counts as hidden.
i32 widget_set_visible(widget *w, i32 flag) {
    if (w == nullptr) return 1;
    if (widget_is_window(w)) return window_set_visible(reinterpret_cast<window *>(w), flag);
    widget_invalidate(w); // the area it leaves, when hiding
    w->visible = w->visible_requested = flag;
    widget_invalidate(w);
    notify(w, WIDGET_NOTIFY_VISIBILITY, flag);
    struct pass {
        static void down(widget *p, i32 f) {
            for (widget *c : *p->children) {
                // A child shows when its parent shows and it asked to: a label hidden by its own
                // call stays hidden when its panel is hidden and shown again.
                c->visible = f && c->visible_requested;
                notify(c, WIDGET_NOTIFY_VISIBILITY, c->visible);
                down(c, c->visible);
            }
        }
    };
    pass::down(w, flag);
    return 0;
}

bool widget_is_visible(const widget *w) { return w != nullptr && w->visible == 1; }

i32 widget_set_enabled(widget *w, i32 flag) {
    if (w == nullptr) return 1;
    // Children keep their flag, but widget_find_at does not descend into a disabled child, so its
    // search does not reach them.
    w->enabled = flag;
    notify(w, WIDGET_NOTIFY_ENABLED, flag);
    return 0;
}

bool widget_is_enabled(const widget *w) { return w != nullptr && w->enabled != 0; }

bool widget_can_focus(const widget *w) {
    return w != nullptr && w->focusable && w->visible == 1 && w->enabled;
}

// The window keeps track of the focus, so this fails for a widget outside of one.
i32 widget_set_focus(widget *w) {
    if (!widget_can_focus(w)) return 1;
    widget *win = widget_get_window(w);
    if (win == nullptr || !widget_is_window(win)) return 1;
    return window_set_focused_child(reinterpret_cast<window *>(win), w);
}

bool widget_has_focus(const widget *w) { return w != nullptr && w->has_focus; }

i32 widget_set_focusable(widget *w, i32 flag) {
    if (w == nullptr) return 1;
    // A widget that has the focus keeps it; the flag counts when focus is next asked for.
    w->focusable = flag;
    return 0;
}

i32 widget_set_highlight(widget *w, i32 flag) {
    if (w == nullptr) return 1;
    w->highlighted = flag;
    ui_send(w, UI_EV_HIGHLIGHT, flag);
    for (widget *c : *w->children) widget_set_highlight(c, flag);
    return 0;
}

i32 widget_add_style(widget *w, u32 bits) {
    if (w == nullptr) return 1;
    w->style |= bits;
    notify(w, WIDGET_NOTIFY_STYLE, bits);
    return 0;
}

// Any one of the bits is enough.
bool widget_has_style(const widget *w, u32 bits) { return w != nullptr && (w->style & bits) != 0; }

i32 widget_set_text_colour(widget *w, gfx_colour c) {
    if (w == nullptr) return 1;
    // Takes effect at the next paint; nothing is invalidated here.
    w->text_colour = c;
    return 0;
}

i32 widget_set_background_colour(widget *w, gfx_colour c) {
    if (w == nullptr) return 1;
    w->background_colour = c;
    return 0;
}

i32 widget_set_font(widget *w, const font_desc *font) {
    if (w == nullptr || font == nullptr) return 1;
    // Cloned before the old font is freed, so a failed clone leaves the widget as it was and
    // passing w->font itself works.
    font_desc *clone = font_clone(font);
    if (clone == nullptr) return 1;
    gfx_free(w->font);
    w->font = clone;
    return 0;
}

i32 widget_set_paint_handler(widget *w, widget_paint_fn fn) {
    if (w == nullptr) return 1;
    // With null, widget_paint paints just the children.
    w->paint_handler = fn;
    return 0;
}

i32 widget_set_layout_handler(widget *w, widget_layout_fn fn) {
    if (w == nullptr) return 1;
    w->layout_handler = fn;
    return 0;
}

// Copies the table, so slots may be a temporary, but it must have all WIDGET_NOTIFY_SLOTS entries;
// a later call replaces them all.
i32 widget_notify_table(widget *w, const widget_notify_fn *slots) {
    if (w == nullptr || slots == nullptr) return 1;
    if (w->notify == nullptr) {
        void *p = nullptr;
        if (kx_ui_mem_alloc(sizeof(widget_notify_fn) * WIDGET_NOTIFY_SLOTS, &p) != KX_OK || p == nullptr) return 1;
        w->notify = static_cast<widget_notify_fn *>(p);
    }
    std::memcpy(w->notify, slots, sizeof(widget_notify_fn) * WIDGET_NOTIFY_SLOTS);
    return 0;
}

i32 widget_add_child(widget *parent, widget *child) {
    if (parent == nullptr || child == nullptr) return 1;
    auto &kids = *parent->children;
    // After the last child whose layer is >= the new one's: highest first,
    // insertion order within a layer.
    size_t at = 0;
    // With layers 5,3,3,0 a new 3 goes to index 3, before the 0, and a new 7 to the front.
    for (size_t i = kids.size(); i > 0; i--)
        if (kids[i - 1]->layer >= child->layer) {
            at = i;
            break;
        }
    kids.insert(kids.begin() + (long)at, child);
    child->parent = parent;
    notify(parent, WIDGET_NOTIFY_CHILD_ADDED, 0);
    return 0;
}

i32 widget_remove_child(widget *parent, widget *child) {
    if (parent == nullptr || child == nullptr) return 1;
    auto &kids = *parent->children;
    auto it = std::find(kids.begin(), kids.end(), child);
    if (it == kids.end()) return 1;
    kids.erase(it);
    notify(parent, WIDGET_NOTIFY_CHILD_REMOVED, 0);
    return 0;
}

bool widget_is_window(const widget *w) {
    return w != nullptr && (w->kind == WIDGET_KIND_WINDOW || w->kind == WIDGET_KIND_POPUP);
}

// Returns w itself when it has no parent, even if it is no window, so callers still test
// widget_is_window. A popup with a parent yields the window above it.
widget *widget_get_window(widget *w) {
    if (w == nullptr) return nullptr;
    if (w->parent == nullptr) return w;
    for (widget *p = w->parent; p != nullptr; p = p->parent)
        if (widget_is_window(p)) return p;
    return nullptr;
}

u32 widget_child_count(const widget *w) { return w != nullptr ? (u32)w->children->size() : 0; }

widget *widget_find_child(const widget *parent, u32 tag) {
    if (parent == nullptr) return nullptr;
    for (widget *c : *parent->children)
        if (c->tag == tag) return c;
    return nullptr;
}

bool widget_id_is_alive(u32 id) {
    window_manager *wm = wm_of_app();
    if (wm == nullptr || id == 0) return false;
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    return wm->ids.count(id) != 0;
}

// Walks the table. It answers for whatever widget lives at that address now, so code that has an
// id asks widget_id_is_alive.
bool widget_is_alive(const widget *w) {
    window_manager *wm = wm_of_app();
    if (wm == nullptr || w == nullptr) return false;
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    // By address: the record may be gone, so its id is not read.
    for (auto &[id, live] : wm->ids)
        if (live == w) return true;
    return false;
}

bool widget_is_within(const widget *inner, const widget *outer) {
    for (const widget *p = inner; p != nullptr; p = p->parent)
        if (p == outer) return true;
    return false;
}

// Does not look at visible, so widget_set_visible can mark the area of a widget it hides.
i32 widget_invalidate(widget *w) {
    if (w == nullptr || !drawable(w)) return 1;
    widget *win = widget_get_window(w);
    if (win == nullptr || !widget_is_window(win)) return 1;
    gfx_rect r;
    widget_get_window_rect(w, &r);
    return window_add_dirty(reinterpret_cast<window *>(win), &r);
}

// Takes a rectangle in the widget's own coordinates, null for all of it. Unlike widget_invalidate
// it refuses hidden widgets, and it gives its notice even for an empty rectangle.
i32 widget_invalidate_rect(widget *w, const gfx_rect *rect) {
    if (w == nullptr || w->visible != 1 || !drawable(w)) return 1;
    if (rect == nullptr) {
        widget_invalidate(w);
    } else if (!gfx_rect_is_empty(rect)) {
        widget *win = widget_get_window(w);
        if (win != nullptr && widget_is_window(win)) {
            gfx_rect r = *rect;
            widget_to_window_coords(w, &r);
            window_add_dirty(reinterpret_cast<window *>(win), &r);
        }
    }
    notify(w, WIDGET_NOTIFY_INVALIDATED, (intptr_t)rect);
    return 0;
}

void widget_default_paint(widget *, gfx_image *surface, const gfx_rect *clip) {
    gfx_fill_colour(surface, WIDGET_DEFAULT_FILL, clip);
}

// The clip is in w's own coordinates, null for all of it. The visible flag is tested for the
// children but not for w itself.
i32 widget_paint(widget *w, const gfx_rect *clip) {
    if (w == nullptr || !drawable(w)) return 1;
    gfx_rect client;
    widget_get_client_rect(w, &client);
    gfx_rect area = clip != nullptr ? *clip : client;
    if (w->paint_handler != nullptr) {
        if (!gfx_rect_equal(&area, &client)) {
            gfx_image *view = gfx_surface_sub(w->surface, &area, 1);
            if (view != nullptr) {
                if (gfx_surface_drawable(view)) w->paint_handler(w, view, &area);
                gfx_image_free(view);
            }
        } else {
            w->paint_handler(w, w->surface, &area);
        }
    }
    for (widget *c : *w->children) {
        if (c->visible != 1) continue;
        gfx_rect cr, part;
        widget_get_rect(c, &cr);
        if (gfx_rect_intersect(&part, &cr, &area) != 0 || gfx_rect_is_empty(&part)) continue;
        // Into the child's coordinates: for a child at 10,20 the part 15,25,40,40 becomes
        // 5,5,30,20.
        gfx_rect_offset(&part, -c->x, -c->y);
        widget_paint(c, &part);
    }
    return 0;
}

// Takes x and y in the parent's coordinates. Edges are inclusive: at x 10 with a width of 20, 10
// to 30 hits.
i32 widget_hit_test(widget *w, i32 x, i32 y) {
    if (w == nullptr) return 0;
    if (w->hit_test_handler != nullptr) return w->hit_test_handler(w, x, y);
    return x >= w->x && x <= w->x + w->width && y >= w->y && y <= w->y + w->height;
}

// Takes x and y in w's own coordinates and returns the deepest widget there, or w itself. The
// first child hit decides, so the highest layer wins and siblings after it are not tried.
widget *widget_find_at(widget *w, i32 x, i32 y) {
    if (w == nullptr || w->visible != 1) return w;
    for (widget *c : *w->children) {
        if (c->visible != 1 || !c->enabled || !widget_hit_test(c, x, y)) continue;
        return widget_find_at(c, x - c->x, y - c->y);
    }
    return w;
}

widget *widget_get_capture() {
    window_manager *wm = wm_of_app();
    return wm != nullptr ? wm->capture : nullptr;
}

i32 widget_release_capture() {
    window_manager *wm = wm_of_app();
    if (wm == nullptr || wm->capture == nullptr) return 1;
    widget *holder = wm->capture;
    // Cleared before the event goes out, so a handler that releases again finds nothing and cannot
    // recurse.
    wm->capture = nullptr;
    holder->capture_button = 0;
    ui_send(holder, UI_EV_CAPTURE_LOST, 0);
    return 0;
}

// The layout handler receives the current rectangle in r and changes it in place. Where the
// handler is missing or fails, the walk ends and the subtree below keeps its layout.
i32 widget_relayout(widget *w, void *arg, const gfx_rect *parent_client) {
    if (w == nullptr || w->layout_handler == nullptr) return 1;
    gfx_rect r;
    widget_get_rect(w, &r);
    if (w->layout_handler(arg, parent_client, &r) != 0) return 1;
    if (widget_is_window(w)) window_set_rect(reinterpret_cast<window *>(w), &r);
    else widget_set_rect(w, &r);
    // Taken after the new size is set, since the children lay out against it.
    gfx_rect client{0, 0, w->width, w->height};
    // A copy, so handlers may reorder the child list during the walk.
    std::vector<widget *> kids = *w->children;
    for (widget *c : kids) widget_relayout(c, arg, &client);
    // Lists and trees arrange their contents last, when their own size and their children's layout
    // are done.
    if (w->kind == WIDGET_KIND_LIST) list_rearrange(reinterpret_cast<list_widget *>(w));
    else if (w->kind == WIDGET_KIND_TREE) tree_rearrange(reinterpret_cast<tree_widget *>(w));
    return 0;
}
