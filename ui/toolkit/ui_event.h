// Events, their dispatch, key bindings and timers. An event names its target
// by pointer and by id; delivery looks the id up first, so an event queued
// for a widget destroyed since is freed without touching it.
//
// Handlers are connected per widget and event id; the newest runs first. A
// handler may set *handled; later entries then run only when connected with
// `always`. Dispatch walks a copy of the list, so handlers may connect,
// disconnect or destroy freely. UI thread only, except ui_event_create and
// ui_event_post, which any thread may call (a post after shut-down is refused
// and frees the event).
#pragma once

#include <cstdint>

#include "base/kx_types.h"

struct widget;

enum : i32 {
    UI_EV_DESTROY = 2,
    UI_EV_SIZE = 5,
    UI_EV_ACTIVATE = 6,
    UI_EV_FOCUS_IN = 7,
    UI_EV_FOCUS_OUT = 8,
    UI_EV_HIGHLIGHT = 9,
    UI_EV_CLOSE = 16,
    UI_EV_QUIT = 18,
    UI_EV_SHOW = 24,
    UI_EV_KEY_DOWN_BOUND = 256,
    UI_EV_KEY_UP = 257,
    UI_EV_KEY_DOWN = 266,
    UI_EV_CREATED = 272,
    UI_EV_TIMER = 275,
    UI_EV_MOUSE_MOVE = 512,
    UI_EV_LBUTTON_DOWN = 513,
    UI_EV_LBUTTON_UP = 514,
    UI_EV_RBUTTON_DOWN = 516,
    UI_EV_RBUTTON_UP = 517,
    UI_EV_CLICK = 527,
    UI_EV_RCLICK = 528,
    UI_EV_DRAG = 529,
    UI_EV_CAPTURE_LOST = 533,
    UI_EV_MOVE_LEFT = 912,
    UI_EV_MOVE_RIGHT = 913,
    UI_EV_MOVE_UP = 914,
    UI_EV_MOVE_DOWN = 915,
    UI_EV_NEXT_FOCUS = 916,
    UI_EV_PREV_FOCUS = 917,
};

enum : i32 {
    UI_CLASS_OTHER = 0,
    UI_CLASS_MOUSE = 1,
    UI_CLASS_KEY = 2,
    UI_CLASS_QUIT = 3,
};

// Key codes the toolkit binds, after the host's translation.
enum : u32 {
    UI_KEY_RIGHT_SOFT = 3,
    UI_KEY_TAB = 9,
    UI_KEY_LEFT_SOFT = 13,
    UI_KEY_ACTION = 14,
    UI_KEY_F4 = 115,
};

enum : u32 {
    UI_MOD_RSHIFT = 1,
    UI_MOD_LSHIFT = 2,
    UI_MOD_RALT = 4,
    UI_MOD_LALT = 8,
    UI_MOD_RCTRL = 16,
    UI_MOD_LCTRL = 32,
    UI_MOD_CTRL = 512,
    UI_MOD_SHIFT = 1024,
    UI_MOD_ALT = 2048,
};

typedef void (*ui_free_fn)(void *data);

struct ui_event {
    widget *target;
    u32 target_id; // the target's id when the event was made or routed
    i32 id;
    void *data;
    i32 result;
    ui_free_fn free_cb;
};

// {modifiers, x, y, click mark} for mouse events (the values record).
struct ui_values {
    i32 first, second, third, fourth;
};
struct ui_key_record {
    u32 key;
    u32 modifiers;
};

typedef i32 (*ui_handler)(widget *target, i32 event_id, void *data, i32 *handled);

struct key_binding {
    i32 key_event;
    u32 modifiers;
    u32 key;
    widget *target;
    i32 new_id;
};

ui_event *ui_event_create(widget *target, i32 id, void *data, ui_free_fn free_cb);
ui_event *ui_event_create_values(widget *target, i32 id, i32 first, i32 second, i32 third);
ui_event *ui_event_create_key(widget *target, i32 id, u32 key, u32 modifiers);
ui_event *ui_event_create_size(widget *target, i32 id, i32 width, i32 height);
void ui_event_free(ui_event *e);
void ui_event_replace_data(ui_event *e);
i32 ui_event_set_data(ui_event *e, void *data, ui_free_fn free_cb);
i32 ui_event_class(const ui_event *e);

i32 ui_event_send(ui_event *e);
i32 ui_event_post(ui_event *e);
i32 ui_event_send_or_post(ui_event *e);
i32 ui_event_post_quit();
// Convenience: make and send / post an event without data.
void ui_send(widget *target, i32 id, intptr_t value);
void ui_post(widget *target, i32 id, intptr_t value);

i32 ui_event_connect(widget *w, i32 id, widget *target, ui_handler handler, i32 always);
i32 ui_event_disconnect_all(widget *w);

// Routes, dispatches (with the click that a button-up may carry) and frees.
void ui_event_deliver(ui_event *e);

i32 widget_bind_key(widget *w, i32 key_event, u32 modifiers, u32 key, widget *target, i32 new_id);

i32 ui_timer_start(widget *w, u32 timer_id, u32 ms);
i32 ui_timer_stop(widget *w, u32 timer_id);
// Stops every timer of the widget (on destruction).
void ui_timer_stop_all(widget *w);

// The dispatcher: one per application object.
struct ui_dispatcher;
ui_dispatcher *ui_dispatcher_create();
void ui_dispatcher_destroy(ui_dispatcher *d);
void ui_dispatch(ui_dispatcher *d, ui_event *e);
