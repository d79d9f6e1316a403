// The main window's side of the toolkit: its window procedure, the copy of
// the back buffer to the screen, rotation, the hand-off of copy-data frames,
// the translation of host key, mouse and timer messages into toolkit events,
// and the registry mapping (widget, toolkit timer id) pairs to host timer ids.
// UI thread only; the registry has its own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/kx_types.h"
#include "platform/host/host.h"

struct ui_event;
struct widget;

struct ui_timer_entry {
    widget *w;
    u32 widget_id;
    u32 timer_id;
    u32 host_id;
};

struct ce_timer_registry {
    std::recursive_mutex lock;
    std::vector<ui_timer_entry> entries; // ascending host id
};

// The message record handed to translation: {window word, message, wParam, lParam}.
struct ce_host_message {
    u32 window;
    u32 message;
    uintptr_t wparam;
    intptr_t lparam;
};

enum : i32 {
    CE_HOST_MESSAGE_SIZE = 16,
    CE_EVENT_MESSAGE_SIZE = 28,
};

intptr_t ce_window_proc(u32 msg, uintptr_t wparam, intptr_t lparam);
i32 ce_create_main_window(i32 width, i32 height, i32 visible);

i32 ce_deliver_message(void *record, i32 size, u32 message);
ui_event *ce_translate_message(void *record, i32 size, u32 message);
ui_event *ce_translate_key(const ce_host_message *m, i32 size, u32 message);
ui_event *ce_translate_mouse(const ce_host_message *m, i32 size, u32 message);

ce_timer_registry *ce_timer_registry_create();
u32 ce_timer_registry_acquire(ce_timer_registry *r, widget *w, u32 timer_id);
u32 ce_timer_registry_find(ce_timer_registry *r, const widget *w, u32 timer_id);
i32 ce_timer_registry_lookup(ce_timer_registry *r, u32 host_id, widget **w, u32 *timer_id);
i32 ce_timer_registry_remove(ce_timer_registry *r, u32 host_id);
i32 ce_timer_registry_destroy(ce_timer_registry *r);
