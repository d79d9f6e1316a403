// Moving work from the task manager's thread onto the user-interface thread.
//
// The task manager calls the task-event and network-event handlers on its own
// thread. Off the UI thread they only allocate a small record (from the
// engine pool, which both threads may use), wrap it in a toolkit event for the
// main window (1285 task, 1286 network) and post it; the UI thread runs the
// real handler. The record belongs to the event: the event frees it after
// delivery, and an event still queued when the window goes is freed by the
// host's drop function, record and all.
//
// app_ui_thread_init and app_ui_thread_reset run on the UI thread; the post
// functions and app_on_ui_thread run on any thread.
#pragma once

#include "base/kx_types.h"

struct window;

// The application's own event ids, above the toolkit's.
enum : i32 {
    APP_EV_DELETE_KEY = 1281,
    APP_EV_DIALOG_LEFT = 1282,
    APP_EV_DIALOG_RIGHT = 1283,
    APP_EV_TASK = 1285,
    APP_EV_NETWORK = 1286,
    APP_EV_LINKS_READY = 1287,
    APP_EV_PAGE_BACK = 1288,
    APP_EV_PAGE_FORWARD = 1289,
    APP_EV_SEARCH_BOX = 1290,
    APP_EV_MEMBER_REPLY = 1291,
};

// Carried by event 1285: the task id and one word, always 0.
struct task_event_record {
    u32 task_id;
    u32 zero;
};

// Carried by event 1286.
struct network_event_record {
    i32 access_point_id;
    i32 result;
    u32 connection_type;
};

// Saves the calling thread as the UI thread and connects 1285 and 1286 on
// the main window, which becomes the target of every later post. 1 for a
// null window.
i32 app_ui_thread_init(window *main_window);
// Forgets the UI thread and the main window (at shut-down, after the task
// manager has stopped): later posts are refused.
void app_ui_thread_reset();
// 1 when called on the UI thread; 0 before app_ui_thread_init.
i32 app_on_ui_thread();

// Re-post a task or network event to the UI thread. 0 when posted; the
// allocator's code when the record cannot be had; 1 when there is no main
// window yet or the post is refused (the record is then freed).
i32 app_post_task_event(u32 task_id, u32 zero);
i32 app_post_network_event(i32 access_point_id, i32 result, u32 connection_type);
