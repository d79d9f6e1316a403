/*
 * Carries events from the code that makes them to the handlers connected for them. ui_event_send
 * and ui_event_post give the event to the host as a message pointer; ui_event_deliver takes it
 * from there, finds the target by mouse position or key focus, lets ui_dispatch run the handlers
 * and frees the event. Handler lists sit in the dispatcher under the widget's id, and delivery
 * requires that id to be registered with the window manager. Key bindings turn a key event into
 * another event on a chosen widget, and timers map a widget's own timer number to a host id.
 */
#include "ui/toolkit/ui_event.h"

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/kx_mem.h"
#include "ui/toolkit/ce_host.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/widget.h"
#include "ui/toolkit/window.h"

namespace {

// With a target of its own the entry calls the handler on that widget; otherwise the event's
// target is passed. The id is kept so that ui_dispatch can skip a destroyed target without
// touching the pointer.
struct handler_entry {
    widget *target;
    u32 target_id; // 0 when the entry has no target of its own
    ui_handler handler;
    i32 always;
};

// Events and their records may be made and freed on any thread, so they come
// from the locked general pool rather than the UI pool.
void *event_alloc(u32 size) {
    void *p = nullptr;
    if (kx_malloc(size, &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, size);
    return p;
}

void record_free(void *p) { kx_free(p); }

// 533, the loss of the capture, lies outside this range: it counts as UI_CLASS_OTHER, is not
// routed and reaches disabled widgets too.
bool is_mouse(i32 id) { return id >= 512 && id <= 529; }
bool is_key(i32 id) { return id >= 256 && id <= 266; }

} // namespace

struct ui_dispatcher {
    // Recursive because ui_dispatch holds it while handlers run, and those may connect, disconnect
    // or dispatch again on the same thread.
    std::recursive_mutex lock;
    // widget id -> event id -> entries, newest first
    std::map<u32, std::map<i32, std::vector<handler_entry>>> handlers;
};

ui_dispatcher *ui_dispatcher_create() { return new (std::nothrow) ui_dispatcher; }
void ui_dispatcher_destroy(ui_dispatcher *d) { delete d; }

// The target must be alive here, since its id is read. A null free_cb leaves data alone, which
// lets it hold a plain integer. On failure the caller still owns data.
ui_event *ui_event_create(widget *target, i32 id, void *data, ui_free_fn free_cb) {
    ui_event *e = static_cast<ui_event *>(event_alloc(sizeof(ui_event)));
    if (e == nullptr) return nullptr;
    e->target = target;
    e->target_id = target != nullptr ? target->id : 0;
    e->id = id;
    e->data = data;
    e->free_cb = free_cb;
    return e;
}

ui_event *ui_event_create_values(widget *target, i32 id, i32 first, i32 second, i32 third) {
    ui_values *v = static_cast<ui_values *>(event_alloc(sizeof(ui_values)));
    if (v == nullptr) return nullptr;
    *v = {first, second, third, 0};
    ui_event *e = ui_event_create(target, id, v, record_free);
    if (e == nullptr) record_free(v);
    return e;
}

ui_event *ui_event_create_key(widget *target, i32 id, u32 key, u32 modifiers) {
    ui_key_record *k = static_cast<ui_key_record *>(event_alloc(sizeof(ui_key_record)));
    if (k == nullptr) return nullptr;
    *k = {key, modifiers};
    ui_event *e = ui_event_create(target, id, k, record_free);
    if (e == nullptr) record_free(k);
    return e;
}

ui_event *ui_event_create_size(widget *target, i32 id, i32 width, i32 height) {
    gfx_size *s = static_cast<gfx_size *>(event_alloc(sizeof(gfx_size)));
    if (s == nullptr) return nullptr;
    *s = {width, height};
    ui_event *e = ui_event_create(target, id, s, record_free);
    if (e == nullptr) record_free(s);
    return e;
}

void ui_event_free(ui_event *e) {
    if (e == nullptr) return;
    if (e->free_cb != nullptr && e->data != nullptr) e->free_cb(e->data);
    kx_free(e);
}

// Despite its name this puts nothing in: it releases the old data so that ui_event_set_data will
// accept new.
void ui_event_replace_data(ui_event *e) {
    if (e == nullptr) return;
    if (e->free_cb != nullptr && e->data != nullptr) e->free_cb(e->data);
    e->data = nullptr;
    e->free_cb = nullptr;
}

i32 ui_event_set_data(ui_event *e, void *data, ui_free_fn free_cb) {
    if (e == nullptr || e->data != nullptr || e->free_cb != nullptr) return 1;
    e->data = data;
    e->free_cb = free_cb;
    return 0;
}

i32 ui_event_class(const ui_event *e) {
    if (e->id == UI_EV_QUIT) return UI_CLASS_QUIT;
    if (is_mouse(e->id)) return UI_CLASS_MOUSE;
    if (is_key(e->id)) return UI_CLASS_KEY;
    return UI_CLASS_OTHER;
}

// Takes the event over whatever it returns, so the caller must not use it afterwards. Null is
// accepted, which lets ui_send pass on a failed creation unchecked.
i32 ui_event_send(ui_event *e) {
    if (e == nullptr) return 1;
    if (ui_app_get() == nullptr || !host_window_exists()) {
        ui_event_free(e);
        return 1;
    }
    host_send(HOST_WM_USER_EVENT, (uintptr_t)e, 0);
    return 0;
}

i32 ui_event_post(ui_event *e) {
    if (e == nullptr) return 1;
    // An event the host refused is still ours, so it is freed here.
    if (ui_app_get() == nullptr || host_post(HOST_WM_USER_EVENT, (uintptr_t)e, 0) != 0) {
        ui_event_free(e);
        return 1;
    }
    return 0;
}

// Sends directly when the target's window belongs to the calling thread; otherwise, or without a
// live target, the event is posted.
i32 ui_event_send_or_post(ui_event *e) {
    if (e == nullptr) return 1;
    if (e->target != nullptr && widget_is_alive(e->target)) {
        widget *win = widget_get_window(e->target);
        if (win != nullptr && widget_is_window(win) &&
            window_get_thread(reinterpret_cast<window *>(win)) == std::this_thread::get_id())
            return ui_event_send(e);
    }
    return ui_event_post(e);
}

i32 ui_event_post_quit() { return ui_event_post(ui_event_create(nullptr, UI_EV_QUIT, nullptr, nullptr)); }

void ui_send(widget *target, i32 id, intptr_t value) {
    ui_event_send(ui_event_create(target, id, (void *)value, nullptr));
}

void ui_post(widget *target, i32 id, intptr_t value) {
    ui_event_post(ui_event_create(target, id, (void *)value, nullptr));
}

i32 ui_event_connect(widget *w, i32 id, widget *target, ui_handler handler, i32 always) {
    ui_app *app = ui_app_get();
    if (handler == nullptr || app == nullptr || w == nullptr) return 1;
    std::lock_guard<std::recursive_mutex> hold(app->dispatcher->lock);
    auto &list = app->dispatcher->handlers[w->id][id];
    // Newest first, so handlers that a widget kind connects after widget_init run ahead of the
    // core ones. Nothing looks for duplicates: a handler connected twice runs twice.
    list.insert(list.begin(), {target, target != nullptr ? target->id : 0, handler, always});
    return 0;
}

i32 ui_event_disconnect_all(widget *w) {
    ui_app *app = ui_app_get();
    if (app == nullptr || w == nullptr) return 1;
    std::lock_guard<std::recursive_mutex> hold(app->dispatcher->lock);
    // Entries on other widgets that name w as their target remain; ui_dispatch skips them by id.
    app->dispatcher->handlers.erase(w->id);
    return 0;
}

// Does not free the event. Say the list holds A, B and C, and just C has always set: when A sets
// handled, B is skipped, C runs and result holds C's value.
void ui_dispatch(ui_dispatcher *d, ui_event *e) {
    if (d == nullptr || e == nullptr || e->target == nullptr) return;
    i32 cls = ui_event_class(e);
    // By id first: until this passes, e->target may point to a freed record.
    if (!widget_id_is_alive(e->target_id)) return;
    if ((cls == UI_CLASS_MOUSE || cls == UI_CLASS_KEY) && !e->target->enabled) return;
    std::lock_guard<std::recursive_mutex> hold(d->lock);
    std::vector<handler_entry> snapshot;
    {
        auto w_it = d->handlers.find(e->target_id);
        if (w_it == d->handlers.end()) return;
        auto id_it = w_it->second.find(e->id);
        if (id_it == w_it->second.end()) return;
        // A copy: handlers may connect or disconnect while we walk.
        snapshot = id_it->second;
    }
    i32 handled = 0;
    for (const handler_entry &h : snapshot) {
        if (!widget_id_is_alive(e->target_id)) break; // a handler destroyed the target
        if (h.handler == nullptr) continue;
        if (handled && !h.always) continue;
        widget *t = h.target != nullptr ? h.target : e->target;
        u32 t_id = h.target != nullptr ? h.target_id : e->target_id;
        if (!widget_id_is_alive(t_id)) continue;
        e->result = h.handler(t, e->id, e->data, &handled);
    }
}

namespace {

// Moves the target to the focused child and applies the first matching key
// binding found from the target upwards.
void route_key(ui_event *e) {
    widget *t = e->target;
    if (widget_is_window(t)) {
        widget *f = window_get_focused_child(reinterpret_cast<window *>(t));
        if (f != nullptr) t = f;
    }
    e->target = t;
    e->target_id = t->id;
    const ui_key_record *k = static_cast<const ui_key_record *>(e->data);
    if (k == nullptr) return;
    for (widget *w = t; w != nullptr && w->key_bindings != nullptr; w = w->parent) {
        for (const key_binding &b : *w->key_bindings) {
            // The modifiers must match exactly: a binding for 512 ignores a key with 1536, that is
            // 512 and 1024 together.
            if (b.key_event != e->id || b.modifiers != k->modifiers || b.key != k->key) continue;
            // A binding whose target is gone ends the search, and the key goes unchanged to the
            // widget set above.
            if (b.target == nullptr || !widget_is_alive(b.target)) return;
            e->target = b.target;
            e->target_id = b.target->id;
            e->id = b.new_id;
            // Handlers of mouse events read a ui_values, so the key record is exchanged for a
            // zeroed one. If that allocation fails, data stays null.
            if (is_mouse(b.new_id)) {
                ui_event_replace_data(e);
                ui_values *v = static_cast<ui_values *>(event_alloc(sizeof(ui_values)));
                if (v != nullptr) ui_event_set_data(e, v, record_free);
            }
            return;
        }
    }
}

void route_mouse(ui_event *e) {
    // A click stays on the widget that got the button-up; searching again could move it.
    if (e->id == UI_EV_CLICK || e->id == UI_EV_RCLICK) return;
    ui_values *v = static_cast<ui_values *>(e->data);
    // While a button is held on the target, the event stays with it without a search, and a move
    // turns into a drag.
    if (e->target->capture_button != 0) {
        if (e->id == UI_EV_MOUSE_MOVE) e->id = UI_EV_DRAG;
        return;
    }
    if (v == nullptr) return;
    widget *found = widget_find_at(e->target, v->second, v->third);
    while (found != nullptr && !found->enabled && found->parent != nullptr) found = found->parent;
    if (found == nullptr) return;
    // Into the found widget's coordinates.
    for (widget *w = found; w != e->target && w != nullptr; w = w->parent) {
        v->second -= w->x;
        v->third -= w->y;
    }
    e->target = found;
    e->target_id = found->id;
}

} // namespace

// Owns the event: each path out frees it.
void ui_event_deliver(ui_event *e) {
    ui_app *app = ui_app_get();
    if (e == nullptr) return;
    if (app == nullptr) {
        ui_event_free(e);
        return;
    }
    i32 cls = ui_event_class(e);
    if (cls == UI_CLASS_QUIT) {
        ui_event_free(e);
        host_post_quit(0);
        return;
    }
    // A target named at creation must still be the same live widget.
    if (e->target != nullptr && !widget_id_is_alive(e->target_id)) {
        ui_event_free(e);
        return;
    }
    // Without a target the values hold screen coordinates. They are made relative to the found
    // widget, as route_mouse expects: 130,70 on a window at 100,50 turns into 30,20.
    if (cls == UI_CLASS_MOUSE && e->target == nullptr && e->id != UI_EV_CLICK && e->id != UI_EV_RCLICK) {
        ui_values *v = static_cast<ui_values *>(e->data);
        widget *w = v != nullptr ? window_manager_window_at(app->wm, v->second, v->third) : nullptr;
        widget *win = w != nullptr ? widget_get_window(w) : nullptr;
        if (w == nullptr || (win != nullptr && !win->enabled)) {
            ui_event_free(e);
            return;
        }
        gfx_point p{v->second, v->third};
        widget_from_screen_coords(w, &p);
        v->second = p.x;
        v->third = p.y;
        e->target = w;
        e->target_id = w->id;
    }
    if (cls == UI_CLASS_KEY && e->target == nullptr) {
        widget *t = window_manager_key_target(app->wm);
        if (t == nullptr) {
            ui_event_free(e);
            return;
        }
        e->target = t;
        e->target_id = t->id;
    }
    // The second round delivers the click: on_button_up writes 527 into fourth during event 514,
    // and the loop then reruns with id 527 and fourth cleared.
    for (int round = 0; round < 2 && e->target != nullptr; round++) {
        if (!widget_id_is_alive(e->target_id)) break;
        if (ui_event_class(e) == UI_CLASS_MOUSE) route_mouse(e);
        else if (ui_event_class(e) == UI_CLASS_KEY) route_key(e);
        ui_dispatch(app->dispatcher, e);
        ui_values *v = static_cast<ui_values *>(e->data);
        // The class is tested before v is read, since other events may carry an integer in data.
        if (ui_event_class(e) != UI_CLASS_MOUSE || v == nullptr || v->fourth == 0) break;
        e->id = v->fourth;
        v->fourth = 0;
    }
    ui_event_free(e);
}

// A widget holds one binding per combination of event, modifiers and key; binding again replaces
// it. Whether the target is alive is checked when the key arrives, not here.
i32 widget_bind_key(widget *w, i32 key_event, u32 modifiers, u32 key, widget *target, i32 new_id) {
    if (w == nullptr || w->key_bindings == nullptr) return 1;
    auto &list = *w->key_bindings;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->key_event == key_event && it->modifiers == modifiers && it->key == key) {
            list.erase(it);
            break;
        }
    list.push_back({key_event, modifiers, key, target, new_id});
    return 0;
}

// Timer numbers are private to the widget: the registry gives the pair of widget and number a host
// id, with 0 for none.
i32 ui_timer_start(widget *w, u32 timer_id, u32 ms) {
    ui_app *app = ui_app_get();
    if (app == nullptr || w == nullptr || app->host == nullptr) return 1;
    u32 host_id = ce_timer_registry_acquire(app->host->timers, w, timer_id);
    if (host_id == 0) return 1;
    if (host_timer_set(host_id, ms) != 0) {
        // Undone, or ui_timer_stop would later find a timer that does not run.
        ce_timer_registry_remove(app->host->timers, host_id);
        return 1;
    }
    return 0;
}

i32 ui_timer_stop(widget *w, u32 timer_id) {
    ui_app *app = ui_app_get();
    if (app == nullptr || w == nullptr || app->host == nullptr) return 1;
    u32 host_id = ce_timer_registry_find(app->host->timers, w, timer_id);
    if (host_id == 0) return 1;
    host_timer_kill(host_id);
    ce_timer_registry_remove(app->host->timers, host_id);
    return 0;
}

void ui_timer_stop_all(widget *w) {
    ui_app *app = ui_app_get();
    if (app == nullptr || w == nullptr || app->host == nullptr) return;
    ce_timer_registry *r = app->host->timers;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    // Erasing moves the next entry into slot i, so i advances past kept entries alone.
    for (size_t i = 0; i < r->entries.size();) {
        if (r->entries[i].w == w && r->entries[i].widget_id == w->id) {
            host_timer_kill(r->entries[i].host_id);
            r->entries.erase(r->entries.begin() + (long)i);
        } else {
            i++;
        }
    }
}
