// HTTP get and post for the user interface: the task manager hands each
// request to the engine's small HTTP service, collects the reply into the
// caller's file or buffer, ends every request by its reply or its time-out (a
// 50 ms sweep) and calls the caller's completion callback on the task-manager
// thread. While requests run and tasks download, the download limit is lowered
// to four fifths of the measured speed so that the requests are not starved.
//
// Threads: everything runs on the task-manager thread except the engine's
// callback, which runs on the engine thread and writes into the job it finds.
// A job is in the module's map (or is the one being started) from before its
// engine request starts until after its engine job was cancelled, so neither a
// fast reply nor a late one is lost or reaches a freed record. The map and the
// "being started" slot are guarded by the module's own lock, held for lookups
// and changes only, never across an engine call.
#pragma once

#include "base/kx_types.h"
#include "taskmgr/ovk_api.h"

enum : u32 {
    OVK_HTTP_SWEEP_MS = 50,
    OVK_HTTP_HELD_MAX = 64, // requests waiting for a connection being made
};

// At the task manager's start and end (task-manager thread).
i32 ovk_http_module_init();
i32 ovk_http_module_uninit();
// Ends every job now (callbacks included), and every held request with
// OVK_ERR_NO_CONNECTION; before the data connection is re-dialled or
// dropped, and at the end.
void ovk_http_finish_all();

// Task-manager thread: holds a request (the handlers hold POSTs) made while
// the data connection is being set up (address and body copied before it returns) until the attempt
// ends. 0, or the refusal (-1 when too many wait). Its time-out counts from
// now; it ends through its completion with -1 when that passes first.
i32 ovk_http_hold(const ovk_http_request *req, bool is_post);
// Task-manager thread, when a connection attempt has ended: the held
// requests start (a start error ends one through its completion), or, when
// no connection was made, end with OVK_ERR_NO_CONNECTION.
void ovk_http_on_connection(bool connected);

// Task-manager thread: starts the engine when needed and the request. 0, or
// KX_NOT_AVAILABLE (2058) for a POST into a file, the engine's start or
// request error. The request's texts are copied before it returns.
i32 ovk_http_start(const ovk_http_request *req, bool is_post);

// Requests in flight (task-manager thread).
u32 ovk_http_job_count();
// 1 while the download limit is lowered for requests (task-manager thread).
u32 ovk_http_speed_override();
