// The engine thread: the one thread on which the whole download engine runs.
//
// It is the thread frame (base/kx_frame.h) with the engine's parameters and
// its device layer: start-up brings up the message pools and queues, then the
// socket reactor, the two file workers and the resolver, the timer wheel and
// the wait set with five notices (message queue, socket completions, file
// worker 0's and 1's completions, resolver completions), and runs the init
// callback; the loop serves them with fixed quotas per pass (100 socket, 10
// file, 100 resolver completions, 10 done-list messages, 10 commands) and,
// idle, sleeps until a notice fires or its next timer is due (kx_frame.h); the
// stop first quiesces the devices (every socket operation cancelled and taken
// back; the resolver, the file workers and the socket reactor stopped), then
// runs the uninit callback (also after a failure inside the loop) and frees
// the pools.
// Messages and operations still pending at the stop are never delivered;
// commands still queued are refused (synchronous callers get an error).
#pragma once

#include "base/kx_frame.h"
#include "base/kx_types.h"

// Quotas of one completion pass.
enum : u32 {
    KX_ENGINE_SOCKET_QUOTA = 100,
    KX_ENGINE_FILE_QUOTA = 10,
    KX_ENGINE_RESOLVER_QUOTA = 100,
};

// Owner thread (the task manager's): ALREADY_OV_INIT unless the thread is
// stopped; starts it with a 256 KB stack, runs init(init_arg) on it and returns
// 0 when it runs, else the error of its start-up (the thread has then ended,
// with everything it made torn down). uninit(uninit_arg) runs on the thread
// when it stops.
i32 kx_frame_thread_start(kx_frame_cb init, void *init_arg, kx_frame_cb uninit, void *uninit_arg);
// Owner thread: asks the thread to stop and waits for it, at most 10 s. 0.
i32 kx_frame_thread_stop();
// The same wait bounded by polls x 20 ms (tests).
i32 kx_frame_thread_stop_for(u32 polls);

// The engine frame (null before the first start); any thread.
kx_frame *kx_frame_thread();
// Its thread-state word (4 before the first start); any thread.
u32 kx_frame_thread_state();

// The device layer the engine frame runs with.
const kx_frame_devices *kx_engine_devices();
