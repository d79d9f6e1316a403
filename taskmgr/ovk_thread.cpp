// The task-manager thread over the base's thread frame, and the synchronous call.
#include "taskmgr/ovk_thread.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_make_lock; // guards the one-time making of the frame record
std::atomic<kx_frame *> g_frame{nullptr};
// The busy slot: null while no synchronous call is in progress, else the
// waiting caller's event slot.
std::atomic<i32 *> g_busy{nullptr};

kx_frame *frame() {
    return g_frame.load(std::memory_order_acquire);
}

// Caller's thread: the frame record, made on first use and never freed.
i32 make_frame(kx_frame **out) {
    std::lock_guard<std::mutex> guard(g_make_lock);
    kx_frame *f = frame();
    if (!f) {
        kx_frame_params params = kx_frame_taskmgr_params();
        i32 rc = kx_frame_create(&params, &f);
        if (rc != 0) return rc;
        g_frame.store(f, std::memory_order_release);
    }
    *out = f;
    return 0;
}

} // namespace

i32 ovk_thread_start(ovk_thread_cb init, void *init_arg, ovk_thread_cb uninit, void *uninit_arg) {
    kx_frame *f = nullptr;
    i32 rc = make_frame(&f);
    if (rc != 0) return rc;
    return kx_frame_start(f, init, init_arg, uninit, uninit_arg);
}

i32 ovk_thread_stop() {
    kx_frame *f = frame();
    if (!f) return 0;
    return kx_frame_stop(f);
}

u32 ovk_thread_state() {
    kx_frame *f = frame();
    return f ? kx_frame_state(f) : (u32)KX_THREAD_STOPPED;
}

i32 ovk_thread_error() {
    kx_frame *f = frame();
    if (!f || kx_frame_state(f) != KX_THREAD_STOPPED) return 0;
    return kx_frame_thread_error(f);
}

bool ovk_on_thread() {
    kx_frame *f = frame();
    return f && kx_frame_on_thread(f);
}

i32 ovk_sync_call(ovk_call_handler handler, ovk_call *call, i32 *event_slot, i32 *result_slot) {
    if (!handler) return INVALID_MSG_HANDLER;
    if (!call || !event_slot || !result_slot) return INVALID_ARGUMENT;
    i32 *expected = nullptr;
    if (!g_busy.compare_exchange_strong(expected, event_slot, std::memory_order_acq_rel))
        return OVK_BUSY;
    kx_frame *f = frame();
    i32 rc;
    if (!f) {
        rc = FRAME_NOT_RUNNING;
    } else {
        // An undelivered call gets the error the thread ends with.
        *result_slot = FRAME_NOT_RUNNING;
        rc = kx_frame_call(f, handler, call, event_slot, result_slot);
    }
    g_busy.store(nullptr, std::memory_order_release);
    return rc;
}

i32 ovk_post_message(kx_cmd_handler handler, void *data) {
    if (!handler) return INVALID_MSG_HANDLER;
    kx_frame *f = frame();
    if (!f) return FRAME_NOT_RUNNING;
    return kx_frame_post_command(f, handler, data);
}

i32 ovk_post_msg(const kx_dev_op *op, kx_msg_handler handler, i16 repeats, u32 timeout_ms,
                 u32 *id) {
    kx_frame *f = frame();
    if (!f || !kx_frame_on_thread(f)) return FRAME_NOT_ON_THREAD;
    return kx_frame_post(f, op, handler, repeats, timeout_ms, id);
}

i32 ovk_start_timer(kx_msg_handler handler, i16 repeats, u32 period_ms, u32 tag, u32 user,
                    u32 *id) {
    kx_frame *f = frame();
    if (!f || !kx_frame_on_thread(f)) return FRAME_NOT_ON_THREAD;
    return kx_frame_timer_start(f, handler, repeats, period_ms, tag, user, id);
}

i32 ovk_cancel_timer(u32 id) {
    kx_frame *f = frame();
    if (!f || !kx_frame_on_thread(f)) return FRAME_NOT_ON_THREAD;
    return kx_frame_cancel(f, id);
}

// Task-manager thread only.
i32 ovk_thread_fail(i32 error) {
    return kx_frame_fail(frame(), error);
}
