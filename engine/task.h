// The header every kind of engine download task (P2SP, BitTorrent, eMule)
// begins with: kind, state, error and the statistics the snapshot publishes.
// The engine task manager keeps tasks as pointers to this header and branches
// on the kind; each kind's own record follows the header.
//
// Ownership: a task record belongs to its kind, which creates and frees it;
// the engine task manager only lists it. Engine thread only.
//
// The dispatcher and the connect manager that every task embeds join this
// header with the modules that define them.
#pragma once

#include "base/kx_types.h"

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
};

using download_task = task;
