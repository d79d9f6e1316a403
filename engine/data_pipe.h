// The common header of every data pipe (one connection fetching data from one
// resource). Pipe records of every kind (peer 201, HTTP/HTTPS 202, FTP 203)
// begin with `data_pipe`. Engine thread only.
//
// The ranges of the header are kept in the held form, the form slot 2 of the
// pipe's data interface produces; setters convert through slot 2 and getters
// give back through slot 1 (both the identity except for BitTorrent data).
// The pipe does not own its resource, its data-interface handle or its owner.
#pragma once

#include "base/kx_types.h"
#include "engine/range.h"

struct resource;
struct dm_interface;
struct task;

enum : i32 {
    PIPE_TYPE_PEER = 201,
    PIPE_TYPE_HTTP = 202,
    PIPE_TYPE_FTP = 203,
};

struct data_pipe {
    i32 type;
    u32 start_tick;
    u32 speed;
    u32 effective_speed;
    u32 slow_strikes;
    u32 max_speed;
    u32 range_support;
    u32 ready;
    u32 state;
    range_list available;
    range_list assigned;
    range current;
    range retry;
    u32 abandoned;
    u32 global_drop;
    void *global_entry;
    u32 waiting_buffer;
    i32 last_data_tick;
    // 1 once a request was served to its end: the connect manager then
    // forgets its source's failures (and clears the flag). Bytes alone do not
    // count: a server that cuts every reply short still fails.
    u32 served;
    // 1 once the pipe has asked its task's dispatcher for a range: only a
    // pipe's first ask (it has just connected) brings a dispatch step at once.
    u32 asked;
    struct resource *resource;
    dm_interface *dm;
    void *owner;
};

void pipe_init(data_pipe *pipe, i32 type, struct resource *res, void *owner);
void pipe_uninit(data_pipe *pipe);
void pipe_set_waiting_buffer(data_pipe *pipe, u32 flag);
void pipe_set_dm_interface(data_pipe *pipe, dm_interface *dm);
i32 pipe_get_file_index(const data_pipe *pipe);
void pipe_get_dispatch_range(data_pipe *pipe, range *out);
void pipe_set_current_range(data_pipe *pipe, const range *r);
void pipe_clear_current_range(data_pipe *pipe);
i32 pipe_add_available_range(data_pipe *pipe, const range *r);
i32 pipe_add_assigned_range(data_pipe *pipe, const range *r);
u32 pipe_available_range_count(const data_pipe *pipe);
u32 pipe_assigned_range_count(const data_pipe *pipe);
void pipe_clear_available_ranges(data_pipe *pipe);
void pipe_clear_assigned_ranges(data_pipe *pipe);
void pipe_get_first_assigned_range(data_pipe *pipe, range *out);
i32 pipe_remove_assigned_range(data_pipe *pipe, const range *r);
i32 pipe_trim_assigned_ranges(data_pipe *pipe);
// The task that owns the pipe's data; null without a handle or an owner.
task *pipe_get_task(data_pipe *pipe);

// Where pipe_get_task finds the task. The P2SP data manager (DM_KIND_P2SP)
// and the BitTorrent data manager (DM_KIND_BT_SUB_FILE, which also serves the
// piece kind) each set how to get the task from the owner word of their pipes
// at their module start, and clear it (null) at their stop. Other kinds are
// ignored. Engine thread.
typedef task *(*pipe_owner_task_fn)(void *owner);
void pipe_set_owner_task_getter(u32 dm_kind, pipe_owner_task_fn fn);
// The getter pipe_get_task uses for a handle of dm_kind, or null.
pipe_owner_task_fn pipe_owner_task_getter(u32 dm_kind);
