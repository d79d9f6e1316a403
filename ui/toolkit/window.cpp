/*
 * Creates, shows, activates, paints and destroys top-level windows, and keeps the manager's stack
 * that decides which one is on top. The stack runs from bottom to top, and a modal window hangs
 * off its owner's modal_child instead of standing in it, so painting, hit testing and layout walk
 * from each stack entry down its modal chain. Showing or hiding a window marks screen areas dirty
 * and moves activation, which reaches windows and their focused children as events and notify
 * calls. The manager also keeps a list of all windows, stacked or not, and the table of live
 * widget ids. A window must be in the stack before the manager can activate it, and must leave its
 * links and lists before its record is freed.
 */
#include "ui/toolkit/window.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/kx_mem.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"

namespace {

// Null before the app exists or while it has no manager; callers then skip the stack work but
// still update the window itself.
window_manager *wm_of_app() {
    ui_app *app = ui_app_get();
    return app != nullptr ? app->wm : nullptr;
}

// The handlers below cast the other way, from widget to window, which holds only while w is the
// first member of window.
widget *as_widget(window *w) { return &w->w; }

// The flag is 1 for gained and 0 for lost. Both the table and the single slot are optional, so a
// widget without either is passed over.
void focus_notify(widget *child, i32 flag) {
    if (child != nullptr && child->notify != nullptr && child->notify[WIDGET_NOTIFY_FOCUS] != nullptr)
        child->notify[WIDGET_NOTIFY_FOCUS](child, flag);
}

// Events 6 and 24 go at once on the window's own thread, else through the queue.
void send_or_post(window *win, i32 id, intptr_t value) {
    ui_event_send_or_post(ui_event_create(as_widget(win), id, (void *)value, nullptr));
}

i32 on_close(widget *w, i32, void *, i32 *) {
    window_close(reinterpret_cast<window *>(w));
    return 0;
}

// The event's data carries the activation flag. Activation, non-zero, needs nothing here;
// deactivation closes the window's open menu and gives up the mouse capture if the capturing
// widget lies in this window.
i32 on_deactivate(widget *w, i32, void *data, i32 *) {
    if ((intptr_t)data != 0) return 0;
    window_close_menu(reinterpret_cast<window *>(w));
    window_manager *wm = wm_of_app();
    if (wm != nullptr && wm->capture != nullptr && widget_get_window(wm->capture) == w) widget_release_capture();
    return 0;
}

i32 on_focus_next(widget *w, i32 id, void *, i32 *) {
    window *win = reinterpret_cast<window *>(w);
    // One handler serves both directions, told apart by the event id. With no focused child the
    // move starts at the first child, or at the last when going backward.
    window_focus_move(win, win->focused, id == UI_EV_PREV_FOCUS, 1);
    return 0;
}

// Popups move among their own children, wrapping.
i32 on_popup_move(widget *w, i32 id, void *, i32 *) {
    window *win = reinterpret_cast<window *>(w);
    auto &kids = *w->children;
    if (kids.empty()) return 0;
    bool up = id == UI_EV_MOVE_UP;
    long at;
    // Adding the count before the modulo keeps the index from going negative. With four children,
    // down from 3 gives (3 + 1 + 4) % 4 = 0, and up from 0 gives (0 - 1 + 4) % 4 = 3. Without a
    // focused child, up starts at the last and down at the first.
    auto it = std::find(kids.begin(), kids.end(), win->focused);
    if (win->focused == nullptr || it == kids.end()) at = up ? (long)kids.size() - 1 : 0;
    else at = ((it - kids.begin()) + (up ? -1 : 1) + (long)kids.size()) % (long)kids.size();
    widget_set_focus(kids[(size_t)at]);
    return 0;
}

// Returns a zeroed record, so every link and pointer starts out null, which the rest of the code
// tests for. The memory is raw, hence the thread id is constructed in place, and it names the
// creating thread.
window *window_alloc() {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(window), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(window));
    window *win = static_cast<window *>(p);
    new (&win->thread) std::thread::id(std::this_thread::get_id());
    return win;
}

// The set-up shared by windows and popups. On 1 the record is still allocated and may be partly
// set up; the caller must pass it to window_abandon.
i32 window_common(window *win, u32 tag, const gfx_rect *rect, i32 visible, u32 style, i32 kind) {
    if (widget_init(as_widget(win), tag, nullptr, rect, visible, style, kind) != 0) return 1;
    win->closed = 0;
    // A window has no parent widget to take a surface from, so its surface is a view of the back
    // buffer at the window's rectangle. Without a back buffer no window can be created.
    gfx_image *bb = gfx_back_buffer();
    win->w.surface = bb != nullptr ? gfx_surface_sub(bb, rect, 0) : nullptr;
    if (win->w.surface == nullptr) return 1;
    window_manager *wm = wm_of_app();
    if (wm != nullptr) wm->windows.push_back(win);
    widget *w = as_widget(win);
    ui_event_connect(w, UI_EV_CLOSE, nullptr, on_close, 1);
    ui_event_connect(w, UI_EV_NEXT_FOCUS, nullptr, on_focus_next, 1);
    ui_event_connect(w, UI_EV_PREV_FOCUS, nullptr, on_focus_next, 1);
    // Each key is bound for both key-down events, so Tab moves the focus whichever of the two
    // arrives.
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) {
        widget_bind_key(w, ev, 0, UI_KEY_TAB, w, UI_EV_NEXT_FOCUS);
        widget_bind_key(w, ev, UI_MOD_LSHIFT, UI_KEY_TAB, w, UI_EV_PREV_FOCUS);
        widget_bind_key(w, ev, UI_MOD_RSHIFT, UI_KEY_TAB, w, UI_EV_PREV_FOCUS);
        // The translation reports the generic Shift before either side's, so
        // a real Shift+Tab arrives with this value.
        widget_bind_key(w, ev, UI_MOD_SHIFT, UI_KEY_TAB, w, UI_EV_PREV_FOCUS);
    }
    return 0;
}

// Frees a window whose creation failed half-way.
void window_abandon(window *win) {
    window_manager *wm = wm_of_app();
    if (wm != nullptr) {
        // The window may or may not have reached the list before the failure; erase-remove does
        // nothing when it is absent.
        auto &all = wm->windows;
        all.erase(std::remove(all.begin(), all.end(), win), all.end());
    }
    widget_destroy(as_widget(win));
}

// Drops every link other windows hold to win. Must run before the record is freed, since the modal
// chain and owner walks follow these pointers without checking them.
void unlink_window(window_manager *wm, window *win) {
    auto &all = wm->windows;
    all.erase(std::remove(all.begin(), all.end(), win), all.end());
    for (window *o : all) {
        if (o->modal_child == win) o->modal_child = nullptr;
        if (o->owner == win) o->owner = nullptr;
    }
    if (wm->active == win) wm->active = nullptr;
}

bool in_stack(window_manager *wm, window *win) {
    return std::find(wm->stack.begin(), wm->stack.end(), win) != wm->stack.end();
}

// Paints from back to front: the window, its menu popups, then the modal window above them. The
// modal child is visited even when its owner is not visible.
void paint_tree(window *win, const gfx_rect *area) {
    if (win == nullptr) return;
    if (win->w.visible == 1) {
        window_paint_in(win, area);
        if (win->menu != nullptr) menu_paint_popups(static_cast<menu_item *>(win->menu), area);
    }
    if (win->modal_child != nullptr) paint_tree(win->modal_child, area);
}

} // namespace

window *window_create(u32 tag, const gfx_rect *rect, i32 visible, u32 style) {
    window *win = window_alloc();
    if (win == nullptr || rect == nullptr) {
        if (win != nullptr) kx_ui_mem_free(win);
        return nullptr;
    }
    // Created hidden whatever the caller asked for; the real visibility is applied at the end,
    // once the window is in the stack and its handlers are connected.
    if (window_common(win, tag, rect, 0, style, WIDGET_KIND_WINDOW) != 0) {
        window_abandon(win);
        return nullptr;
    }
    widget *w = as_widget(win);
    if (style & WINDOW_STYLE_BACKGROUND) {
        // The layer has to be set before window_manager_add, which picks the place in the stack by
        // it. A window that is not activatable is also passed over by the mouse search and when
        // the next active window is chosen.
        w->layer = WINDOW_BACKGROUND_LAYER;
        win->activatable = 0;
    } else {
        win->activatable = 1;
    }
    window_manager *wm = wm_of_app();
    // Must come before window_set_visible: showing the window activates it, and
    // window_manager_activate gives up on a window it can't find in the stack.
    if (wm != nullptr) window_manager_add(wm, win);
    ui_event_connect(w, UI_EV_ACTIVATE, nullptr, on_deactivate, 1);
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) {
        widget_bind_key(w, ev, UI_MOD_LALT, UI_KEY_F4, w, UI_EV_CLOSE);
        widget_bind_key(w, ev, UI_MOD_RALT, UI_KEY_F4, w, UI_EV_CLOSE);
        widget_bind_key(w, ev, UI_MOD_ALT, UI_KEY_F4, w, UI_EV_CLOSE); // as for Shift+Tab
    }
    window_set_visible(win, visible);
    return win;
}

// Unlike window_create, this does not put the window in the stack. A popup is painted and found by
// the mouse through the menu of the window it belongs to.
window *popup_create(u32 tag, const gfx_rect *rect, i32 visible) {
    window *win = window_alloc();
    if (win == nullptr || rect == nullptr) {
        if (win != nullptr) kx_ui_mem_free(win);
        return nullptr;
    }
    if (window_common(win, tag, rect, 0, 0, WIDGET_KIND_POPUP) != 0) {
        window_abandon(win);
        return nullptr;
    }
    win->activatable = 1;
    widget *w = as_widget(win);
    ui_event_connect(w, UI_EV_MOVE_UP, nullptr, on_popup_move, 1);
    ui_event_connect(w, UI_EV_MOVE_DOWN, nullptr, on_popup_move, 1);
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) {
        widget_bind_key(w, ev, 0, 38, w, UI_EV_MOVE_UP);
        widget_bind_key(w, ev, 0, 40, w, UI_EV_MOVE_DOWN);
        widget_bind_key(w, ev, 0, 37, w, UI_EV_MOVE_LEFT);
        widget_bind_key(w, ev, 0, 39, w, UI_EV_MOVE_RIGHT);
    }
    window_set_visible(win, visible);
    return win;
}

// The order matters: closing first ends modal links and hands activation on while the window is
// still whole, then the menu goes, then the manager's lists, and the record last.
i32 window_destroy(window *win) {
    if (win == nullptr) return 0;
    // Popups belong to menus: a popup destroyed from outside (the manager
    // tearing down every window) is closed through its menu, which must not
    // keep the link.
    if (win->w.kind == WIDGET_KIND_POPUP && win->w.user_data != nullptr) {
        menu_item *owner = static_cast<menu_item *>(win->w.user_data);
        if (owner->popup == win) return menu_close(owner);
    }
    // window_close sets closed, so a window the user already closed is not hidden and announced a
    // second time.
    if (!win->closed) window_close(win);
    ui_app *app = ui_app_get();
    if (app != nullptr && app->main_window == win) app->main_window = nullptr;
    if (win->menu != nullptr) menu_free(static_cast<menu_item *>(win->menu));
    window_manager *wm = wm_of_app();
    if (wm != nullptr) {
        if (in_stack(wm, win)) window_manager_remove(wm, win);
        unlink_window(wm, win);
    }
    widget_destroy(as_widget(win));
    return 0;
}

// Shows or hides the window, then passes activation on. It clears closed in both directions, which
// is why window_close sets that flag again afterwards.
i32 window_set_visible(window *win, i32 flag) {
    if (win == nullptr) return 0;
    window_manager *wm = wm_of_app();
    win->closed = 0;
    if (flag) win->w.visible = 1;
    window_add_dirty(win, nullptr);
    win->w.visible = flag;
    // Runs after visible is cleared, and marks what now shows through in the windows underneath.
    if (!flag && wm != nullptr) window_manager_uncover(wm, win);
    // Popups stop here: they neither take nor hand on activation, so the window that owns the menu
    // stays active while it is open.
    if (win->w.kind == WIDGET_KIND_WINDOW) {
        if (!flag) {
            win->active = 0;
            focus_notify(win->focused, 0);
            // Searches outward from win's place in the stack, so it does nothing for a modal
            // window, which has none.
            if (wm != nullptr) window_manager_activate_next(wm, win);
        } else if (win->owner != nullptr) {
            win->active = 1;
            focus_notify(win->focused, 1);
            // The owner gets a deactivation, whose handler closes its menu and releases a capture
            // held inside it. The manager's active window does not change, since a modal window
            // acts through its chain.
            send_or_post(win->owner, UI_EV_ACTIVATE, 0);
        } else {
            window_set_active(win, 1);
        }
    }
    send_or_post(win, UI_EV_SHOW, flag);
    return 0;
}

i32 window_set_active(window *win, i32 flag) {
    if (win == nullptr) return 0;
    win->active = flag;
    if (win->activatable) {
        window_manager *wm = wm_of_app();
        // Only windows without an owner become the manager's active one. Deactivation does not go
        // through the manager, which lets window_manager_activate call back here for the old
        // window without looping.
        if (flag && win->owner == nullptr && wm != nullptr) window_manager_activate(wm, win);
        send_or_post(win, UI_EV_ACTIVATE, flag);
    }
    // An invisible window's focused child is told it has no focus, even when the window is being
    // activated.
    focus_notify(win->focused, flag && win->w.visible);
    return 0;
}

i32 window_open_modal(window *win, window *owner) {
    if (win == nullptr || owner == nullptr) return 0;
    // A modal opened over an owner that already has one goes at the end of the chain. If A already
    // shows B, opening C on A makes B the owner of C, and B is the one disabled.
    window *end = window_modal_end(owner);
    end->modal_child = win;
    win->closed = 0;
    win->owner = end;
    widget_set_enabled(as_widget(end), 0);
    focus_notify(end->focused, 0);
    window_manager *wm = wm_of_app();
    // The window is now reached through its owner's modal_child; left in the stack, it would be
    // painted twice and could be ordered apart from its owner.
    if (wm != nullptr && in_stack(wm, win)) {
        std::lock_guard<std::recursive_mutex> hold(wm->lock);
        wm->stack.erase(std::find(wm->stack.begin(), wm->stack.end(), win));
    }
    window_set_visible(win, 1);
    return 0;
}

// Hides the window without freeing it, so it can be shown again. Modal windows above it are closed
// first, from the end of the chain inward, and each one unhooks itself from its owner.
i32 window_close(window *win) {
    if (win == nullptr) return 0;
    win->closed = 1;
    if (win->modal_child != nullptr) window_close(win->modal_child);
    window *owner = win->owner;
    if (owner == nullptr) {
        window_set_visible(win, 0);
        // Set again because window_set_visible has just cleared it.
        win->closed = 1;
        return 0;
    }
    owner->modal_child = nullptr;
    widget_set_enabled(as_widget(owner), 1);
    if (owner->active) focus_notify(owner->focused, 1);
    // Cleared before hiding, so the window is treated as standing alone: the area it covered is
    // then looked up from the top of the stack, where the former owner is found as well.
    win->owner = nullptr;
    window_set_visible(win, 0);
    win->closed = 1;
    window_manager *wm = wm_of_app();
    // Put back only after hiding. While it is outside the stack, window_manager_activate_next
    // finds no place for it and leaves activation with the owner, which is told on the next line.
    if (wm != nullptr && !in_stack(wm, win)) window_manager_add(wm, win);
    send_or_post(owner, UI_EV_ACTIVATE, 1);
    return 0;
}

// Children's surfaces are views made from this one, so they are made again after it, for a move as
// well as a resize.
void window_remake_surface(window *win) {
    widget *w = as_widget(win);
    gfx_image_free(w->surface);
    gfx_image *bb = gfx_back_buffer();
    gfx_rect r;
    widget_get_rect(w, &r);
    w->surface = bb != nullptr ? gfx_surface_sub(bb, &r, 0) : nullptr;
    for (widget *c : *w->children) widget_refresh_surfaces(c);
}

i32 window_set_rect(window *win, const gfx_rect *rect) {
    if (win == nullptr || rect == nullptr) return 0;
    widget *w = as_widget(win);
    // Marks the old area; the second call below marks the new one. Both are needed, since the
    // rectangle changes in between.
    window_add_dirty(win, nullptr);
    bool resized = rect->right - rect->left != w->width || rect->bottom - rect->top != w->height;
    w->x = rect->left;
    w->y = rect->top;
    w->width = rect->right - rect->left;
    w->height = rect->bottom - rect->top;
    window_remake_surface(win);
    window_add_dirty(win, nullptr);
    // Sent only when the width or height changed, and after the new surface exists, so a handler
    // that lays out children works on the final size. A plain move sends no event.
    if (resized) ui_event_send(ui_event_create_size(w, UI_EV_SIZE, w->width, w->height));
    return 0;
}

i32 window_set_position(window *win, gfx_point pos) {
    if (win == nullptr) return 0;
    gfx_rect r{pos.x, pos.y, pos.x + win->w.width, pos.y + win->w.height};
    return window_set_rect(win, &r);
}

i32 window_set_focused_child(window *win, widget *child) {
    if (win == nullptr) return 0;
    widget *old = win->focused;
    if (old == child) return 0;
    // Stored before any event goes out, because a FOCUS_OUT handler may itself move the focus.
    win->focused = child;
    if (old != nullptr && widget_is_alive(old)) {
        old->has_focus = 0;
        ui_send(old, UI_EV_FOCUS_OUT, 0);
        focus_notify(old, 0);
    }
    // False when a handler moved the focus during FOCUS_OUT. Going from A to B, if A's handler
    // focuses C, the nested call completes for C and B is not marked as focused here.
    if (child != nullptr && win->focused == child) {
        child->has_focus = 1;
        ui_send(child, UI_EV_FOCUS_IN, 0);
        focus_notify(child, 1);
    }
    return 0;
}

widget *window_get_focused_child(const window *win) { return win != nullptr ? win->focused : nullptr; }

// Walks the widget tree in child order. With window children A and B, where A holds a1 and a2,
// forward from A with descend gives a1, from a2 it climbs to A and gives B, and from a childless B
// it wraps to A.
i32 window_focus_move(window *win, widget *from, i32 backward, i32 descend) {
    if (win == nullptr) return 0;
    widget *root = as_widget(win);
    auto &top = *root->children;
    if (top.empty()) return 0;
    widget *candidate = nullptr;
    if (from == nullptr) {
        candidate = backward ? top.back() : top.front();
    } else {
        for (int guard = 0; guard < 4096 && candidate == nullptr; guard++) {
            if (descend && !from->children->empty()) {
                candidate = from->children->front();
                break;
            }
            widget *parent = from->parent;
            if (parent == nullptr) break;
            auto &sib = *parent->children;
            auto it = std::find(sib.begin(), sib.end(), from);
            if (it == sib.end()) break;
            // Wrapping happens only in the window's own list. At the end of a nested list no
            // candidate is found and the walk climbs to the parent.
            if (sib.size() > 1 || widget_is_window(parent)) {
                if (backward) {
                    if (it != sib.begin()) candidate = *(it - 1);
                    else if (widget_is_window(parent)) candidate = sib.back();
                } else {
                    if (it + 1 != sib.end()) candidate = *(it + 1);
                    else if (widget_is_window(parent)) candidate = sib.front();
                }
                if (candidate != nullptr) break;
            }
            from = parent;
            // Having come up from inside this widget, the walk must not go down into it again, or
            // it would return to the same children.
            descend = 0;
        }
    }
    if (candidate == nullptr) candidate = backward ? top.back() : top.front();
    widget_set_focus(candidate);
    return 0;
}

// Takes a rectangle in client coordinates, or null for the whole client area. It is clipped to the
// client area, and one that misses it entirely is ignored. Nothing is painted here; the host is
// only given the area in screen coordinates.
i32 window_add_dirty(window *win, const gfx_rect *rect) {
    if (win == nullptr) return 0;
    gfx_rect r;
    widget_get_client_rect(as_widget(win), &r);
    if (rect != nullptr && gfx_rect_intersect(&r, &r, rect) != 0) return 0;
    widget_to_screen_coords(as_widget(win), &r);
    ce_host_invalidate(&r);
    return 0;
}

i32 window_paint_in(window *win, const gfx_rect *screen_rect) {
    if (win == nullptr) return 0;
    gfx_rect wr, part;
    widget_get_rect(as_widget(win), &wr);
    if (gfx_rect_intersect(&part, &wr, screen_rect) != 0 || gfx_rect_is_empty(&part)) return 0;
    // Moves the overlap into the window's own coordinates. For a window at 100,50, a screen area
    // from 120,60 to 200,100 becomes 20,10 to 100,50.
    gfx_rect_offset(&part, -wr.left, -wr.top);
    widget_paint(as_widget(win), &part);
    return 0;
}

window *window_modal_end(window *win) {
    if (win == nullptr) return nullptr;
    while (win->modal_child != nullptr) win = win->modal_child;
    return win;
}

window *window_get_owner(const window *win) { return win != nullptr ? win->owner : nullptr; }

// Null gives a default id, which equals no running thread's.
std::thread::id window_get_thread(const window *win) { return win != nullptr ? win->thread : std::thread::id(); }

// ---- the manager ----

window_manager *window_manager_create() {
    window_manager *wm = new (std::nothrow) window_manager;
    if (wm == nullptr) return nullptr;
    wm->active = nullptr;
    wm->capture = nullptr;
    wm->id_counter = 0;
    return wm;
}

void window_manager_destroy(window_manager *wm) {
    if (wm == nullptr) return;
    // Every window still alive, in the stack or not.
    while (!wm->windows.empty()) window_destroy(wm->windows.back());
    delete wm;
}

// Keeps the stack sorted by layer, with the new window above those of its own layer. With layers
// 0, 0, 3 from the bottom, a window of layer 0 goes in at index 2, under the 3. If all are higher
// it goes to the bottom.
void window_manager_add(window_manager *wm, window *win) {
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    auto &s = wm->stack;
    size_t at = 0;
    for (size_t i = s.size(); i > 0; i--)
        if (s[i - 1]->w.layer <= win->w.layer) {
            at = i;
            break;
        }
    s.insert(s.begin() + (long)at, win);
}

void window_manager_remove(window_manager *wm, window *win) {
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    // The successor is chosen before the erase because the search starts from win's place.
    // Clearing active first keeps the switch from sending win another deactivation.
    if (wm->active == win) {
        win->active = 0;
        wm->active = nullptr;
        window_manager_activate_next(wm, win);
    }
    auto it = std::find(wm->stack.begin(), wm->stack.end(), win);
    if (it != wm->stack.end()) wm->stack.erase(it);
}

// Deactivates the old window, raises the new one in the stack, then announces it. win's own active
// flag is not touched; window_set_active sets it before calling here.
void window_manager_activate(window_manager *wm, window *win) {
    if (wm->active == win) return;
    window *old = wm->active;
    if (old != nullptr) {
        old->active = 0;
        window_set_active(old, 0);
        ui_send(as_widget(old), UI_EV_ACTIVATE, 0);
    }
    {
        std::lock_guard<std::recursive_mutex> hold(wm->lock);
        auto &s = wm->stack;
        auto it = std::find(s.begin(), s.end(), win);
        if (it == s.end()) return;
        long place = it - s.begin();
        s.erase(it);
        // A negative layer is replaced by that of the window on top, and the window goes above it.
        if (win->w.layer < 0) {
            if (!s.empty()) win->w.layer = s.back()->w.layer;
            s.push_back(win);
        } else {
            // Otherwise the window rises until it meets one with a negative layer, or to the top.
            // With layers 0, 0, 0, -1, activating index 1 leaves 0, 0, -1 after the erase, and it
            // goes back in at index 2, just below the -1.
            size_t at = s.size();
            for (size_t i = (size_t)place; i < s.size(); i++)
                if (s[i]->w.layer < 0) {
                    at = i;
                    break;
                }
            s.insert(s.begin() + (long)at, win);
        }
    }
    wm->active = win;
    ui_send(as_widget(win), UI_EV_ACTIVATE, 1);
}

// Prefers the nearest visible, activatable window below win, then the nearest above. In a stack A,
// B, C, D, leaving C tries B, A, then D. If none qualifies, nothing is activated.
void window_manager_activate_next(window_manager *wm, window *win) {
    window *found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(wm->lock);
        auto &s = wm->stack;
        auto it = std::find(s.begin(), s.end(), win);
        if (it == s.end()) return;
        long at = it - s.begin();
        for (long i = at - 1; i >= 0 && found == nullptr; i--)
            if (s[(size_t)i]->w.visible == 1 && s[(size_t)i]->activatable) found = s[(size_t)i];
        for (size_t i = (size_t)at + 1; i < s.size() && found == nullptr; i++)
            if (s[i]->w.visible == 1 && s[i]->activatable) found = s[i];
    }
    // Called after the lock is released, so the handlers this sets off do not run while it is
    // held.
    if (found != nullptr) window_set_active(found, 1);
}

// Marks what win's rectangle covered, going from the nearest window underneath downward. Each
// window takes its share out of area, so those further down are not repainted for parts they don't
// show, and the walk ends when nothing is left.
void window_manager_uncover(window_manager *wm, window *win) {
    gfx_rect area;
    widget_get_rect(as_widget(win), &area);
    if (gfx_rect_is_empty(&area)) return;
    auto mark = [&](window *w) -> bool {
        gfx_rect wr, over;
        widget_get_rect(as_widget(w), &wr);
        if (gfx_rect_intersect(&over, &wr, &area) == 0 && !gfx_rect_is_empty(&over)) {
            gfx_rect local = over;
            gfx_rect_offset(&local, -wr.left, -wr.top);
            window_add_dirty(w, &local);
            gfx_rect_subtract(&area, &area, &wr);
        }
        return gfx_rect_is_empty(&area);
    };
    window *last = win;
    // A modal window lies directly on its owners, so these come first. last ends up as the window
    // at the base of the chain, the one that has a place in the stack.
    for (window *o = win->owner; o != nullptr; o = o->owner) {
        last = o;
        if (mark(o)) return;
    }
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    auto &s = wm->stack;
    // The default is the top of the stack, used for popups and for windows not in it. For a
    // stacked window the walk starts just below it.
    long start = (long)s.size() - 1;
    if (last->w.kind == WIDGET_KIND_WINDOW) {
        auto it = std::find(s.begin(), s.end(), last);
        if (it != s.end()) start = (it - s.begin()) - 1;
    }
    for (long i = start; i >= 0; i--) {
        window *w = s[(size_t)i];
        if (w->w.visible != 1) continue;
        std::vector<window *> chain;
        for (window *m = w; m != nullptr; m = m->modal_child) chain.push_back(m);
        // Goes backward through the chain because its end is the window on top.
        for (auto c = chain.rbegin(); c != chain.rend(); ++c)
            if ((*c)->w.visible == 1 && mark(*c)) return;
    }
}

// Picks the target in order: the capturing widget, an open menu's popup, the active window's
// modal, then the stack from the top. The result can be a widget inside a window when it comes
// from the capture.
widget *window_manager_window_at(window_manager *wm, i32 x, i32 y) {
    widget *cap = wm->capture;
    if (cap != nullptr && cap->enabled) {
        widget *win = widget_get_window(cap);
        // Capture is ignored while its window is disabled, as happens when a modal window opens
        // over it.
        if (win == nullptr || win->enabled) return cap;
    }
    if (wm->active != nullptr) {
        window *m = window_modal_end(wm->active);
        if (m->menu != nullptr) {
            window *popup = menu_popup_at(static_cast<menu_item *>(m->menu), x, y);
            if (popup != nullptr) return as_widget(popup);
        } else if (m != wm->active && widget_hit_test(as_widget(m), x, y)) {
            return as_widget(m);
        }
    }
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    // The topmost window under the point takes the mouse.
    for (auto it = wm->stack.rbegin(); it != wm->stack.rend(); ++it) {
        // Only the end of each chain is tested, so an owner under a modal window does not take the
        // mouse; a point outside the modal goes on to the next stack entry.
        window *m = window_modal_end(*it);
        widget *mw = as_widget(m);
        if (mw->visible == 1 && mw->enabled && m->activatable && widget_hit_test(mw, x, y)) return mw;
    }
    return nullptr;
}

// Keys go to the deepest open popup if the active chain's last window has a menu open, otherwise
// to that last window. Null means no window is active.
widget *window_manager_key_target(window_manager *wm) {
    if (wm->active == nullptr) return nullptr;
    window *m = window_modal_end(wm->active);
    window *popup = m->menu != nullptr ? menu_deepest_popup(static_cast<menu_item *>(m->menu)) : nullptr;
    return as_widget(popup != nullptr ? popup : m);
}

void window_manager_paint(window_manager *wm, gfx_image *, const gfx_rect *rect) {
    std::vector<window *> stack;
    {
        std::lock_guard<std::recursive_mutex> hold(wm->lock);
        // Painting works on a copy, so the lock is not held while paint handlers run, and a
        // handler that reorders the stack does not upset the loop.
        stack = wm->stack;
    }
    for (window *w : stack) paint_tree(w, rect);
}

void window_manager_relayout(window_manager *wm, void *arg) {
    gfx_size screen{0, 0};
    gfx_screen_size(&screen);
    gfx_rect sr{0, 0, screen.width, screen.height};
    std::vector<window *> stack;
    {
        std::lock_guard<std::recursive_mutex> hold(wm->lock);
        stack = wm->stack;
    }
    for (window *w : stack)
        for (window *m = w; m != nullptr; m = m->modal_child) {
            // Windows are laid out against the whole screen, as they have no parent. The menu is
            // anchored afterwards because it needs the window's new rectangle.
            widget_relayout(as_widget(m), arg, &sr);
            if (m->menu != nullptr) {
                gfx_rect wr;
                widget_get_rect(as_widget(m), &wr);
                menu_reanchor(static_cast<menu_item *>(m->menu), arg, &wr);
            }
        }
}

void window_manager_remake_surfaces(window_manager *wm) {
    // Uses the full list and not the stack, since modal windows and popups also hold views of the
    // back buffer.
    for (window *w : wm->windows) window_remake_surface(w);
}

// After a wrap with ids 1 and 2 still live, the loop passes over 0, 1 and 2 and returns 3. The id
// counts as live only once widget_id_register has stored it.
u32 widget_id_next(window_manager *wm) {
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    // The counter only grows; after a wrap it still skips 0 and live ids.
    do {
        wm->id_counter++;
    } while (wm->id_counter == 0 || wm->ids.count(wm->id_counter) != 0);
    return wm->id_counter;
}

void widget_id_register(window_manager *wm, widget *w) {
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    wm->ids[w->id] = w;
}

void widget_id_unregister(window_manager *wm, widget *w) {
    std::lock_guard<std::recursive_mutex> hold(wm->lock);
    auto it = wm->ids.find(w->id);
    // The pointer is compared as well, so a record whose id is registered to another widget does
    // not remove that widget's entry.
    if (it != wm->ids.end() && it->second == w) wm->ids.erase(it);
}
