// The engine's small HTTP service: single GET and POST requests that are not
// downloads (pages, images and member replies of the user interface). Each
// request is a job: one origin HTTP resource for the address and one HTTP pipe
// on it whose data reaches the caller's callback through the service's own
// data interface instead of a task.
//
// The callback (mini_http_request.callback) runs on the engine thread as
// callback(job id, kind, arg): kind 1 once with the reply record (http_reply*,
// null when no 200/206 head was accepted), kind 2 for each piece of the body
// with a mini_http_data*, kind 3 once, right after kind 1, with an i32* holding
// the result (0 success, else an error code). Kinds 1 and 3 come when the
// reply is complete, when the job's pipe fails, or when the job is finished by
// a cancel; never twice.
//
// Ownership: the service owns its jobs, their resources and pipes; a job lives
// until mini_http_cancel (or cancel-all / uninit), also after kind 3. The
// caller's address and body are copied before mini_http_get/_post return.
// Engine thread only.
#pragma once

#include "base/kx_types.h"
#include "engine/engine_api.h"

struct http_reply;

// Kind 2's argument: bytes of the reply body, valid during the call only.
struct mini_http_data {
    const void *data;
    u32 length;
};

enum : u32 {
    MINI_HTTP_REPLY = 1,
    MINI_HTTP_DATA = 2,
    MINI_HTTP_RESULT = 3,
    MINI_HTTP_CONNECT_RETRIES = 10, // further connect attempts after a failed one, 1 s apart
    MINI_HTTP_POST_URL_MAX = 511,
};

i32 mini_http_module_init();
// Finishes and frees every job, destroys the job pool.
i32 mini_http_module_uninit();

// -1 before init; the resource's, pipe's or allocation's error (9223 for an
// address that is not http or https) with nothing left behind and no id used.
i32 mini_http_get(const mini_http_request *request, u32 *job_id);
i32 mini_http_post(const mini_http_request *request, u32 *job_id);
// -1 before init or for an unknown id; otherwise finishes the job (kinds 1
// and 3 when not delivered yet), then frees it.
i32 mini_http_cancel(u32 job_id);
// Finishes and frees every job (engine stop).
void mini_http_cancel_all();

// Test seam: the id counter (the next id is counter + 1, wrapping past
// 4294967294 to 1).
void mini_http_set_counter(u32 counter);
u32 mini_http_job_count();
