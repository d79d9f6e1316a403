// The task-manager thread: one thread frame (64 messages, 8 wheel nodes, no
// devices) on which every call of the API that reads or changes the task
// manager's state runs, so that its data needs no lock; and the synchronous
// call through which an API function has its handler run there and waits for
// the result.
//
// The frame record is made once and kept for the life of the process, so a
// caller that races with ovk_uninit never touches freed memory: its command
// is refused (the ring is closed) instead.
//
// When the thread ends, by a stop or by an error, every command still queued
// is dropped and every synchronous call still waiting is completed with the
// thread's error (FRAME_NOT_RUNNING after a clean stop); new commands are
// refused. No caller is left blocked.
#pragma once

#include "base/kx_frame.h"
#include "base/kx_msg.h"
#include "base/kx_types.h"
#include "taskmgr/ovk_api.h"

typedef i32 (*ovk_thread_cb)(void *arg);
// A synchronous call's handler: runs on the task-manager thread, writes
// call->result and ends with kx_event_set(call).
typedef i32 (*ovk_call_handler)(void *call);

// Caller's thread (never the task-manager thread). ALREADY_OV_INIT (3672)
// unless the thread is stopped; starts it with a 256 KiB stack, runs
// init(init_arg) there and returns its result: 0 when running, else the
// start-up error (the thread has then ended and released what it made).
i32 ovk_thread_start(ovk_thread_cb init, void *init_arg, ovk_thread_cb uninit, void *uninit_arg);
// Caller's thread. Requests the stop and waits for the thread to end (at most
// 10 s); the uninit callback runs on the thread before it ends. 0.
i32 ovk_thread_stop();
// The thread state word (kx_thread_state values); 4 before the first start.
u32 ovk_thread_state();
// The error the thread ended with while it is stopped, else 0.
i32 ovk_thread_error();
// True on the task-manager thread.
bool ovk_on_thread();

// Any thread but the task-manager thread. OVK_BUSY at once when another
// synchronous call is in progress; otherwise runs handler(call) on the thread
// and returns call->result. The busy mark is cleared whatever the result.
// FRAME_NOT_RUNNING when the thread is not running or ended before running
// the handler (the thread's error instead when it ended with one).
i32 ovk_sync_call(ovk_call_handler handler, ovk_call *call, i32 *event_slot, i32 *result_slot);
// Any thread: queues handler(data) on the thread. 2050 for a null handler;
// FRAME_NOT_RUNNING when the thread is not running.
i32 ovk_post_message(kx_cmd_handler handler, void *data);

// Task-manager thread only (FRAME_NOT_ON_THREAD elsewhere): timers and plain
// posted messages of the thread's own queue and wheel.
i32 ovk_post_msg(const kx_dev_op *op, kx_msg_handler handler, i16 repeats, u32 timeout_ms, u32 *id);
i32 ovk_start_timer(kx_msg_handler handler, i16 repeats, u32 period_ms, u32 tag, u32 user, u32 *id);
i32 ovk_cancel_timer(u32 id);

// Task-manager thread only: ends the thread's loop at the end of the current
// pass (commands already taken in that pass still run) with `error` as the
// thread's last error: a failure no handler can recover from. The uninit
// callback still runs; calls still queued are completed with `error`. 1624 for 0.
i32 ovk_thread_fail(i32 error);
