// The P2SP task's side of the resource queries: when it asks the server hub
// (servers and the file's identity), the peer hub, the tracker, the CDN
// manager and the partner CDN, what it does with their answers, the other
// forms of its address it asks by when the server hub knows nothing, the two
// re-query timers (120 s) and the answer-time statistics of the task header.
//
// Each query kind has a state word in the task: 0 none, 1 running, 2
// answered, 3 failed, 4 stopped. The task's requester record is what the
// resource-query client holds; p2sp_task_stop_queries takes it back from the
// client and cancels the timers, so nothing of a stopped task is called
// afterwards. Engine thread only.
#pragma once

#include "base/kx_types.h"

struct task;

enum : u32 {
    P2SP_QUERY_NONE = 0,
    P2SP_QUERY_RUNNING = 1,
    P2SP_QUERY_ANSWERED = 2,
    P2SP_QUERY_FAILED = 3,
    P2SP_QUERY_STOPPED = 4,
    P2SP_REQUERY_MS = 120000,
    P2SP_ORIGIN_ONLY_SIZE = 0xa00000, // a larger file is worth other sources at once
};

// Statistics slots of the task header: the three send ticks first, then per
// hub (shub, phub, tracker) largest, smallest, average, answers, failures.
enum : u32 { P2SP_STAT_SHUB = 0, P2SP_STAT_PHUB = 1, P2SP_STAT_TRACKER = 2 };

// Registers the answers' source callbacks with the resource-query client.
void p2sp_query_module_init();
void p2sp_query_module_uninit();

// The first server-hub query (by address or by content id). 0 when sent or
// already running; 4218 / 4219 when the address / content id is missing; the
// client's error.
i32 p2sp_task_start_queries(task *t);
// Peer hub, tracker, CDN manager and partner CDN; the first send error.
i32 p2sp_task_start_peer_queries(task *t, const u8 cid[20], const u8 gcid[20], u64 size,
                                 u32 bonus);
// Cancels every running query with the client and both re-query timers.
void p2sp_task_stop_queries(task *t);
// 1 while a hub query of the task waits for its answer.
u32 p2sp_task_queries_running(task *t);

// The next form of url to ask the server hub by (state 0 to 5, in/out):
// 0 with the form in out, -1 when there is none left, 4221 when url does not
// parse. A form that would not fit a query is passed over.
i32 p2sp_task_next_url_variant(u32 *state, const char *url, char *out, u32 size);

// Adds one answer (elapsed ms since the hub's send tick) to a hub's statistics.
void p2sp_query_note_answer(u32 *stats, u32 hub, u32 now, bool failed);
