// The thread frame: one thread that runs everything of its owner as reactions
// to posted messages, timers, commands from other threads and (on the engine
// frame) the completions of device operations performed by worker threads.
//
// Two frames exist in the program, built from the same code with different
// parameters: the engine frame (512 messages, 256 wheel nodes, devices on) and
// the task-manager frame (64 messages, 8 wheel nodes, no devices).
//
// Loop, while running: pump posted messages; run due timers; completion pass
// repeated while it finds work (each device completion source up to its
// quota, up to 10 done-list messages, up to 10 commands, due timers); wait at
// most 10 ms on the wait set, then reset its notices.
#pragma once

#include <atomic>

#include "base/kx_msg.h"
#include "base/kx_poll.h"
#include "base/kx_thread.h"
#include "base/kx_timer_wheel.h"
#include "base/kx_types.h"

struct kx_frame;

// One source of worker completions, polled by the loop with a quota per pass.
// take() hands back one finished message (its in-flight count already
// decreased) or null; the frame then delivers it.
struct kx_frame_source {
    i32 (*take)(kx_frame *f, void *ctx, kx_msg **m);
    u32 quota;
};

enum : u32 { KX_FRAME_MAX_SOURCES = 4 };

// The device layer of a frame (engine frame only). Every hook runs on the frame's thread.
struct kx_frame_devices {
    void *ctx;
    // Start-up, after the frame's pools, ring and wheel: start the workers and
    // add their completion notices to the frame's wait set (kx_frame_poll).
    i32 (*start)(kx_frame *f, void *ctx);
    // Stop, before the uninit callback: cancel and drain every operation the
    // workers hold, so that no worker writes into a buffer a module frees in
    // its uninit; what is drained is never delivered. Optional.
    void (*quiesce)(kx_frame *f, void *ctx);
    // Teardown: stop the workers (after the uninit callback).
    void (*stop)(kx_frame *f, void *ctx);
    // Hand an armed operation to its worker (state 0, in-flight 0 on entry).
    i32 (*submit)(kx_frame *f, kx_msg *m, void *ctx);
    // Ask the worker holding m to give it back with new_state (3 or 4).
    i32 (*cancel)(kx_frame *f, kx_msg *m, u8 new_state, void *ctx);
    // Cancel every operation of a socket (kind 1024 or 2048).
    i32 (*cancel_device)(kx_frame *f, u32 device, u16 kind, void *ctx);
    kx_frame_source sources[KX_FRAME_MAX_SOURCES];
    u32 source_count;
    // Parameter-record duplicators, indexed by the low byte of the op code (1-11).
    kx_dev_param_ops params[KX_OP_INDEX_MAX + 1];
};

struct kx_frame_params {
    u32 msg_count;   // message pool (512 engine, 64 task manager)
    u32 wheel_nodes; // wheel node pool (256 engine, 8 task manager)
    u32 stack_size;  // 0x40000 for both
    // Engine frame: -1 results take the engine-wide error word, and the
    // thread's failure is written there.
    bool engine_error;
    const kx_frame_devices *devices; // null: timers and plain messages only
};

typedef i32 (*kx_frame_cb)(void *arg);

struct kx_frame {
    kx_frame_params params;
    kx_thread_state state;
    kx_thread *thread;
    kx_frame_cb init;
    void *init_arg;
    kx_frame_cb uninit;
    void *uninit_arg;
    std::atomic<i32> start_result;
    std::atomic<i32> thread_error; // the error the thread ended with, 0 after a clean stop
    std::atomic<u32> thread_id;

    // Owned by the frame's thread.
    kx_timer_wheel wheel;
    kx_msg *msg_pool;
    kx_msg *free_msgs;
    kx_msg *live; // every allocated message (for teardown)
    kx_msg *queue_first;
    kx_msg *queue_last;
    kx_msg_list expired;
    kx_msg_list done;
    kx_msg_list timed_out; // at a worker after their time-out (the cancelled-ids bookkeeping)
    kx_poll *poll;
    u32 last_id;
    i32 loop_error;

    // Shared with other threads.
    kx_handle notice; // manual-reset wake-up of the wait (the message queue's notice)
    kx_handle notice_copy;
    kx_cmd_ring ring;
};

// Parameters of the two frames of the program (devices left null).
kx_frame_params kx_frame_engine_params();
kx_frame_params kx_frame_taskmgr_params();

// Any thread. The record lives until kx_frame_destroy; the thread is not started.
i32 kx_frame_create(const kx_frame_params *params, kx_frame **out);
// After kx_frame_stop. A frame whose thread never answered a stop is leaked
// on purpose (the thread may still touch it).
i32 kx_frame_destroy(kx_frame *f);

// Owner thread: ALREADY_OV_INIT unless the state is 0 or 4; starts the thread,
// runs init(init_arg) on it and returns its result (0 when running). A thread
// that cannot be created returns the system's error at once.
i32 kx_frame_start(kx_frame *f, kx_frame_cb init, void *init_arg, kx_frame_cb uninit,
                   void *uninit_arg);
// Owner thread: requests the stop and waits for state 4 (at most 10 s). 0.
i32 kx_frame_stop(kx_frame *f);
i32 kx_frame_stop_for(kx_frame *f, u32 polls); // bounded variant (20 ms polls)
u32 kx_frame_state(const kx_frame *f);
i32 kx_frame_thread_error(const kx_frame *f);

// The frame whose thread calls, or null.
kx_frame *kx_frame_current();
bool kx_frame_on_thread(const kx_frame *f);

// Frame thread only (FRAME_NOT_ON_THREAD otherwise).
i32 kx_frame_post(kx_frame *f, const kx_dev_op *op, kx_msg_handler handler, i16 repeats,
                  u32 timeout_ms, u32 *id);
i32 kx_frame_timer_start(kx_frame *f, kx_msg_handler handler, i16 repeats, u32 period_ms, u32 tag,
                         u32 user, u32 *id);
i32 kx_frame_cancel(kx_frame *f, u32 id);
i32 kx_frame_cancel_device(kx_frame *f, u32 device, u16 kind);
kx_poll *kx_frame_poll(kx_frame *f);
// Frame thread only (FRAME_NOT_ON_THREAD otherwise): ends the loop after this
// pass with `error` (non-zero) as the thread's error; the first one given stays.
i32 kx_frame_fail(kx_frame *f, i32 error);
u32 kx_frame_clock(kx_frame *f);
// Test seam: the next id will be last_id + 1 (wrapping to 1).
void kx_frame_set_last_id(kx_frame *f, u32 last_id);

// Any thread: queues handler(data) on the frame. FRAME_NOT_RUNNING when the
// frame's thread is not running; FRAME_SELF_WAIT when called on the frame's
// own thread and it would have to wait for room.
i32 kx_frame_post_command(kx_frame *f, kx_cmd_handler handler, void *data);
// Any thread but the frame's own (FRAME_SELF_WAIT there): the synchronous
// command. Creates an auto-reset event into *event_slot (the first word of
// `call`), queues handler(call), waits for the event and closes it. The handler
// writes *result_slot and ends with kx_event_set(call). When the frame ends
// before running it, the result is FRAME_NOT_RUNNING.
i32 kx_frame_call(kx_frame *f, kx_cmd_handler handler, void *call, kx_handle *event_slot,
                  i32 *result_slot);

// The frame that kx_msg_post_command targets (the engine's).
void kx_frame_set_engine(kx_frame *f);
kx_frame *kx_frame_engine();

// Frame-thread internals, exposed for the device layer.
i32 kx_frame_pump_msgs(kx_frame *f);
i32 kx_frame_run_timers(kx_frame *f);
// A worker's completion of m (its in-flight count already decreased).
i32 kx_frame_complete(kx_frame *f, kx_msg *m);
