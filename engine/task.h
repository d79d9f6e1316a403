// The header every kind of engine download task (P2SP, BitTorrent, eMule)
// begins with: kind, state, error and the statistics the snapshot publishes.
// The engine task manager keeps tasks as pointers to this header and branches
// on the kind; each kind's own record follows the header.
//
// Ownership: a task record belongs to its kind, which creates and frees it;
// the engine task manager only lists it. Engine thread only.
//
// Every task embeds its dispatcher and its connect manager. The operations
// shared by the kinds (state and error, statistics for the snapshot, the
// range-done notice, sources found by the resource queries) follow the record.
#pragma once

#include "base/kx_types.h"
#include "engine/dispatcher.h"
#include "sources/connect_manager.h"

// Task kinds (task.kind).
enum : u32 {
    TASK_KIND_P2SP = 0,
    TASK_KIND_BT = 1,
    TASK_KIND_EMULE = 2,
};

// Task states (task.state, also engine_task_info.state).
enum : u32 {
    TASK_STATE_IDLE = 0,
    TASK_STATE_RUNNING = 1,
    TASK_STATE_PLAY_COMPLETE = 2, // complete in play-while-downloading mode
    TASK_STATE_SUCCESS = 3,
    TASK_STATE_FAILED = 4,
    TASK_STATE_STOPPED = 5,
};

// Data-file states (task.file_state).
enum : u32 {
    TASK_FILE_NOT_OPENED = 0,
    TASK_FILE_OPEN = 1,
    TASK_FILE_FAILED = 2,
};

enum : u32 { TASK_QUERY_STATS_WORDS = 18 };

// The `download_task` header; a kind's record is zeroed at creation.
struct task {
    u32 kind;
    u32 state;
    u32 file_state;
    u32 id;                // given by the engine task manager
    i32 error;             // meaningful in state 4
    struct dispatcher dispatcher;
    connect_manager cm;
    u32 start_time;        // seconds since 1970
    u32 last_running_time; // seconds since 1970
    u32 speed;             // bytes/s, all sources
    u32 server_speed;
    u32 peer_speed;
    u32 reserved; // the connect manager's reserved word, always 0
    u32 percent;
    u64 file_size;
    u64 received;
    u64 written;
    u32 hub_value;
    u32 report_head[3];
    u32 working_server_pipes; // CDN pipes included
    u32 connecting_server_pipes;
    u32 working_peer_pipes;
    u32 connecting_peer_pipes;
    u32 report_tail[5];
    u32 query_stats[TASK_QUERY_STATS_WORDS];
    // The end (success or failure) a task had reached when it was stopped:
    // its status shows that end until it is destroyed, not the stop.
    u32 end_before_stop;
};

using download_task = task;

struct data_pipe;
struct resource;

// Who asked a resource query: the task and the file index (-1: the task's own).
struct task_requester {
    task *t;
    i32 file_index;
};

// What a kind adds to the shared source callbacks, registered at its module
// start (null: the kind does not take such sources).
struct task_kind_hooks {
    // The origin server answered with a redirect: the kind takes the new address.
    i32 (*on_origin_redirect)(task *t, const char *url, u32 url_len, const char *referer,
                              u32 referer_len);
    // The content id and size a peer without one is taken to have; 0 when the
    // task has one to give.
    i32 (*peer_content)(task *t, i32 file_index, u8 gcid[20], u64 *size);
};
void task_register_kind_hooks(u32 kind, const task_kind_hooks *hooks);

void task_base_init(task *t, u32 kind);
void task_base_uninit(task *t);
void task_set_failed(task *t, i32 error);
void task_notify_range_done(task *t, data_pipe *pipe);
void task_update_statistics(task *t);
u32 *task_get_query_statistics(task *t);
i32 task_on_server_res(task_requester *req, const char *url, u32 url_len, const char *referer,
                       u32 referer_len, u32 origin, u8 res_class);
i32 task_on_peer_res(task_requester *req, const char *peer_id, const u8 *gcid, u64 size, u32 ip,
                     u16 tcp_port, u16 udp_port, u8 capability, u8 rank, u8 res_class);
