// The dispatcher: decides which data pipe of a task fetches which range.
//
// Every task (P2SP, BitTorrent, eMule) embeds one. It runs a cycle every
// `dispatcher.dispatcher_time_interval_s` seconds and at once when asked, and
// it answers a pipe that finished its range. It sees the task only through
// `dispatcher_ops`, the pipes through the connect manager's lists and the
// common pipe header, and hands a range to a pipe through the pipe's data
// interface (change range). Between cycles only `heads`, `crowded_heads`, the
// two markers and the timer ids persist; a cycle builds everything else anew.
// Engine thread only.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/range.h"

struct connect_manager;
struct resource;

struct dispatcher_ops {
    u64 (*get_file_size)(void *user);
    u32 (*is_origin_only)(void *user);
    u32 (*is_origin_resource)(void *user, resource *res);
    // 1 when the last priority range has just arrived.
    u32 (*get_priority_ranges)(void *user, range_list *out);
    // Leaves out untouched and answers 0 while the file size is 0; 1 when the
    // needed set has just moved on.
    u32 (*get_uncomplete_ranges)(void *user, range_list *out);
    // The task's error_block list, or null.
    i32 (*get_error_blocks)(void *user, kx_list **out);
    u32 (*is_vod)(void *user);
    void *user;
};

struct dispatcher {
    dispatcher_ops ops;
    connect_manager *cm;
    range_list heads;
    range_list crowded_heads;
    i32 first_unit;
    i32 first_unit_tick;
    u32 timer_id;
    u32 soon_timer_id;
    // The look after the size became known: its timer, and the missing
    // units and tick when it was set.
    u32 early_timer_id;
    u64 early_missing;
    u32 early_tick;
};

enum : u32 {
    DISPATCHER_TIMER_TAG = 10,
    DISPATCHER_SOON_TAG = 11,
    DISPATCHER_EARLY_TAG = 12,
    DISPATCHER_EARLY_LOOK_MS = 250,
    DISPATCHER_CROWDING_LIMIT = 2,
    DISPATCHER_NO_RANGE_THRESHOLD = 3,
};

i32 dispatcher_module_init();
i32 dispatcher_module_uninit();

void dispatcher_init(dispatcher *d, const dispatcher_ops *ops, connect_manager *cm);
void dispatcher_uninit(dispatcher *d);
i32 dispatcher_start(dispatcher *d);
void dispatcher_stop(dispatcher *d);
void dispatcher_dispatch_soon(dispatcher *d);
// The file's size has just become known: DISPATCHER_EARLY_LOOK_MS later, a
// cycle runs at once when the pipes in hand, at the pace they kept since,
// would need longer than a period for the rest (a server that limits each
// connection); a file they finish sooner is not cut among more pipes.
// Engine thread.
void dispatcher_on_size_known(dispatcher *d);
void dispatcher_dispatch(dispatcher *d);
void dispatcher_on_range_done(dispatcher *d, struct data_pipe *pipe);

// Test seam (engine thread): the period in ms of dispatchers started from now
// on, in place of the setting's seconds; 0 goes back to the setting.
void dispatcher_set_period_ms_for_test(u32 ms);
