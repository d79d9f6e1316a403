#include "ui/app/app_ui_thread.h"
#include "ui/app/member/member_client.h"

#include <atomic>

#include "base/kx_mem.h"
#include "base/kx_thread.h"
#include "ui/app/app_events.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

std::atomic<u32> ui_thread_id{0};
// The target of posted events. Written on the UI thread while the task
// manager is stopped or its callbacks would be re-posted anyway; read by the
// task manager's thread.
std::atomic<window *> main_target{nullptr};

void free_record(void *record) { kx_free(record); }

i32 on_posted_task_event(widget *, i32, void *data, i32 *handled) {
    const task_event_record *r = static_cast<const task_event_record *>(data);
    if (r != nullptr) app_on_task_event(r->task_id, nullptr);
    *handled = 1;
    return 0;
}

i32 on_posted_network_event(widget *, i32, void *data, i32 *handled) {
    const network_event_record *r = static_cast<const network_event_record *>(data);
    if (r != nullptr) app_on_network_event(r->access_point_id, r->result, r->connection_type);
    *handled = 1;
    return 0;
}

// Posts the record to the main window; the event owns it from here on.
i32 post_record(i32 id, void *record) {
    window *target = main_target.load(std::memory_order_acquire);
    if (target == nullptr) {
        kx_free(record);
        return 1;
    }
    ui_event *e = ui_event_create(&target->w, id, record, free_record);
    if (e == nullptr) {
        kx_free(record);
        return 1;
    }
    return ui_event_post(e);
}

} // namespace

i32 app_ui_thread_init(window *main_window) {
    if (main_window == nullptr) return 1;
    ui_thread_id.store(kx_get_current_thread_id(), std::memory_order_release);
    ui_event_connect(&main_window->w, APP_EV_TASK, nullptr, on_posted_task_event, 0);
    ui_event_connect(&main_window->w, APP_EV_NETWORK, nullptr, on_posted_network_event, 0);
    // Member replies come to the main window from now on.
    ui_event_connect(&main_window->w, MEMBER_EV_REPLY, nullptr, member_client_on_reply_event, 0);
    member_client_set_reply_target(&main_window->w);
    main_target.store(main_window, std::memory_order_release);
    return 0;
}

void app_ui_thread_reset() {
    main_target.store(nullptr, std::memory_order_release);
    ui_thread_id.store(0, std::memory_order_release);
}

i32 app_on_ui_thread() {
    u32 id = ui_thread_id.load(std::memory_order_acquire);
    return id != 0 && id == kx_get_current_thread_id() ? 1 : 0;
}

i32 app_post_task_event(u32 task_id, u32 zero) {
    void *p = nullptr;
    i32 rc = kx_malloc(sizeof(task_event_record), &p);
    if (rc != 0) return rc;
    *static_cast<task_event_record *>(p) = {task_id, zero};
    return post_record(APP_EV_TASK, p);
}

i32 app_post_network_event(i32 access_point_id, i32 result, u32 connection_type) {
    void *p = nullptr;
    i32 rc = kx_malloc(sizeof(network_event_record), &p);
    if (rc != 0) return rc;
    *static_cast<network_event_record *>(p) = {access_point_id, result, connection_type};
    return post_record(APP_EV_NETWORK, p);
}
