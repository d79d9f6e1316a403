// The HTTP data pipe: one connection (plain or TLS) to one HTTP resource that
// fetches the ranges the dispatcher hands it with GET requests and gives the
// data to the task through the data interface. It follows redirects, retries
// other spellings of a refused path, copes with servers that ignore ranges,
// chunked replies, replies without a length and operator WAP gateways.
//
// Ownership: the connect manager creates and destroys pipes; a pipe does not
// own its resource, data interface or owner. A pipe is never freed while a
// socket operation or timer of it is outstanding: destroy cancels them and
// the pipe goes when the last has reported back. Engine thread only.
//
// The body half (data buffers, chunked decoding, hand-over, size reports)
// lives in http_body.cpp; both halves share the record below.
#pragma once

#include "base/kx_speed_limit.h"
#include "base/kx_types.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "sources/http_reply.h"
#include "sources/http_resource.h"

struct http_tls;

enum : i32 {
    HTTP_PIPE_OUT_NOT_EMPTY = 9218,
    HTTP_PIPE_WRONG_PIPE = 9219,
    HTTP_PIPE_NO_RESOURCE = 9220,
    HTTP_PIPE_NOT_HTTP_RESOURCE = 9221,
    HTTP_PIPE_DESTROYING = 9225,
    HTTP_PIPE_FAILED_STATE = 9226,
    HTTP_PIPE_BAD_STATE = 9227,
    HTTP_PIPE_BAD_RANGE = 9228,
    HTTP_PIPE_NO_BUFFER_HANDOVER = 9238,
    HTTP_PIPE_DATA_MISFIT = 9239,
    HTTP_PIPE_ENDED_EARLY = 9241,
    HTTP_PIPE_SIZE_WAIT_LEFT = 9242,
    HTTP_PIPE_NOT_MODIFIED = 9243,
    HTTP_PIPE_NOT_FOUND = 9244,
    HTTP_PIPE_PROXY_AUTH = 9245,
    HTTP_PIPE_BAD_REQUEST_RANGE = 9246,
    HTTP_PIPE_RANGES_IGNORED = 9250,
    HTTP_PIPE_REDIRECT_TO_FTP = 9252,
    HTTP_PIPE_SERVER_BUSY = 9262,
    // Beyond the plain-HTTP codes: https and redirect chains.
    HTTP_PIPE_HTTPS_THROUGH_GATEWAY = 9280, // the WAP gateway cannot carry TLS
    HTTP_PIPE_TOO_MANY_REDIRECTS = 9286,    // more than 10 redirects in a row
    HTTP_PIPE_GATEWAY_UNUSABLE = 1728,      // engine-wide: 32 gateway 403 pages in a row
    DM_SIZE_NOT_YET = 6160,                 // the task cannot take a size yet
};

enum : u32 {
    HTTP_PIPE_MAX_REDIRECTS = 10,
    HTTP_PIPE_GATEWAY_403_LIMIT = 30,
};

enum http_conn : i32 {
    CONN_FAILED = -1,
    CONN_IDLE = 0,
    CONN_WAIT_RETRY = 1,
    CONN_CONNECTING = 2,
    CONN_CONNECTED = 3,
    CONN_SENDING = 4,
    CONN_RECEIVING = 5,
    CONN_NEXT_REQUEST = 6,
    CONN_RANGE_DONE = 7,
    CONN_CLOSING = 8,
    CONN_REOPEN = 9,
};

struct http_body_state {
    chunk_state *chunk;
    void *data_buf;
    u32 data_buf_size;
    u32 data_len;
    u32 data_target;
    char *spill;
    u32 spill_len;
    u32 spill_off;
    u32 ends_at_close;
    u32 html_checked;
};

struct http_data_pipe {
    data_pipe header; // type 202
    u32 job;
    http_reply reply;
    u64 expected;
    u64 received;
    http_body_state body;
    kx_speed_meter meter;
    http_resource *resource;
    u64 total;
    u64 request_start;
    u64 request_end; // exclusive; all ones = to the end of the file
    i32 conn;
    u32 path_mode;
    char *request;
    u32 request_size;
    u32 request_len;
    u32 socket; // KX_SOCKET_NONE when none
    http_tls *tls;
    u32 connect_tries;
    u32 max_connect_tries;
    u32 retry_timer, buffer_timer, size_timer;
    i32 last_error;
    u32 ref;        // the pipe's number in timers
    // The data interface a destroyed pipe gives its buffer back to: a copy of
    // the handle, since the task that held the handle may be gone before the
    // pipe's last socket operation is (the tables themselves are static).
    dm_interface held_copy;
    dm_interface *held_dm;
    u32 ops;        // socket (or TLS) operations outstanding: at most one
    u32 redirects;  // in a row
    u32 reply_version; // the resource's version the current reply belongs to
    u64 size_offer; // a size waiting to be accepted
    u32 size_then;  // what follows its acceptance (http_body.cpp)
    u32 range_requested, waiting_buffer, destroy_requested, header_parsed, redirected, connected,
        waiting_size, path_retry, prebuilt, whole_file, gateway_resend, resent;
};

// What a pipe needs of its task beyond the data interface; the connect
// manager fills it at its module start (every entry may be null).
struct http_pipe_task_ops {
    // A Location to an ftp:// address: a new server resource for the task.
    i32 (*add_server_resource)(data_pipe *pipe, const char *url, u32 len, const char *referer,
                               u32 origin);
    // The origin failed as often as it may: the task stops using only the origin.
    void (*origin_exhausted)(data_pipe *pipe);
    // A whole-file response without a length: no resource report to the hub.
    void (*disable_hub_report)(data_pipe *pipe);
    // 1 while the task's hub query has not settled.
    u32 (*hub_query_pending)(data_pipe *pipe);
    // The server's file was replaced by one of the same size: the task
    // forgets what it has, as for a size change. 0, or the task's refusal.
    i32 (*file_changed)(data_pipe *pipe);
};
void http_pipe_set_task_ops(const http_pipe_task_ops *ops);
// The operations for p's task: none for a job's pipe, which has no task.
const http_pipe_task_ops *http_pipe_task(const http_data_pipe *p);

// What a pipe of the engine's small HTTP service (job number not 0) tells the
// service, which fills it at its module start (every entry may be null).
// Such a pipe never reaches the task operations above: it has no task.
struct http_pipe_job_ops {
    // A 200 or 206 head was accepted (the job reads pipe->reply).
    void (*reply)(http_data_pipe *pipe);
    // The pipe failed for good (state 5): the job ends with the error.
    void (*failed)(http_data_pipe *pipe, i32 error);
};
void http_pipe_set_job_ops(const http_pipe_job_ops *ops);
const http_pipe_job_ops *http_pipe_job();

// Engine start and stop: resource pool, buffer pools, TLS context, the
// change-range handler of pipe type 202.
i32 http_pipe_module_init();
i32 http_pipe_module_uninit();

i32 http_pipe_create(void *owner, http_resource *res, http_data_pipe **out);
i32 http_pipe_set_request_text(http_data_pipe *pipe, const char *text, u32 len);
i32 http_pipe_open(http_data_pipe *pipe);
i32 http_pipe_change_range(http_data_pipe *pipe, const range *r);
void http_pipe_update_speed(http_data_pipe *pipe);
i32 http_pipe_destroy(http_data_pipe *pipe);
u32 http_pipe_receive_ranges_number();
// Any thread: pipes that exist, destroyed ones still waiting for their socket
// operations to come back included.
u32 http_pipe_live_count();
// The shared count of consecutive gateway 403 pages.
u32 http_pipe_gateway_403_count();

// ---- shared by the two halves of the pipe ----
void http_pipe_fail(http_data_pipe *pipe, i32 error);
// Moves the pipe on after a completed step by its conn.
void http_pipe_proceed(http_data_pipe *pipe);
// Closes the connection (nothing of it may be outstanding).
void http_pipe_close_socket(http_data_pipe *pipe);
// A receive on the pipe's connection (plain or TLS); the callback runs later.
i32 http_pipe_recv(http_data_pipe *pipe, char *buf, u32 len, u32 some,
                   i32 (*cb)(i32, i32, char *, u32, void *));
// A one-shot timer of the pipe (which: 1 retry, 2 buffer, 3 size).
i32 http_pipe_start_timer(http_data_pipe *pipe, u32 which, u32 ms);
bool http_pipe_gateway_mode();
// Makes the current range the start of first: at most receive_ranges_number
// units, and not past the request's end. Returns it.
range http_pipe_take_current(http_data_pipe *pipe, const range *first);
u32 http_now_ms();
// 1 when the task expects a binary file (see http_body.cpp).
bool http_pipe_binary_expected(http_data_pipe *pipe);
bool http_pipe_is_html_page(const char *data, u32 len);

// ---- the body half (http_body.cpp) ----
void http_body_clear(http_data_pipe *pipe, bool keep_expected);
// Starts a 200/206 body after its head was accepted.
void http_body_start(http_data_pipe *pipe);
// Issues the next body receive (or a hand-over) in conn 5.
void http_body_continue(http_data_pipe *pipe);
// 0 go on, 1 waiting for the task to accept it, else the error (already failed).
i32 http_body_report_size(http_data_pipe *pipe, u64 size, bool whole_file);
// A 200 or 206 head of a download pipe: its ETag and Last-Modified held
// against the version its server named before; a change is the file
// replaced. False when the pipe failed.
bool http_body_note_version(http_data_pipe *pipe);
void http_body_on_timer(http_data_pipe *pipe, u32 which);
// The data buffers' waker: every pipe waiting for a buffer tries again now.
void http_body_buffers_back();
// The pipe's buffer timer reported (expired or cancelled): it waits no more.
void http_body_buffer_timer_back(http_data_pipe *pipe);
// True when every byte of the reply's body has been read, so that the
// connection can carry the next request.
bool http_body_fully_read(http_data_pipe *pipe);
// How long a pipe (HTTP or FTP) waits before it asks again for a data buffer
// the task could not lend: 50 to 300 ms, shorter the faster it receives.
u32 http_buffer_wait_ms(kx_speed_meter *meter);
