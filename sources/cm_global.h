// The global connect manager: the one registry of every connect manager
// (sub managers included). At each registration it divides the global pipe
// limit evenly among the managers and makes the share their local limits.
// With the global strategy on, a manager that has run on its own for the
// test time joins the balancing: every few ticks the global manager hands
// out pipe quotas by speed class, closes the slowest pipes across all joined
// managers and brings back the best of the resources dropped as slow.
//
// Entries: a joined manager's working pipes and slow resources get an entry
// (from two pools); closing the pipe or destroying the resource marks the
// entry removed, and it is freed when its list is next re-sorted.
// Engine thread only; no locks.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "sources/cm_filter.h"

struct connect_manager;
struct data_pipe;
struct resource;

struct cm_global_manager {
    u32 max_pipes;
    u32 test_pipes;
    u32 filter_pipes;
    u32 pipe_count;
    i32 budget;
    u32 max_connecting;
    kx_list managers;
    kx_list pipe_entries;
    kx_list res_entries;
    u32 strategy_on;
    cm_filter filter;
    u32 joined;
    u32 pass_count;
    u32 tick_count;
    u32 res_count;
};

// An entry of a pipe or a resource; `removed` is set when its object goes.
struct gcm_entry {
    void *object;
    u32 removed;
};

i32 gcm_create();
void gcm_destroy();
// The record, or null before gcm_create (tests look at it).
cm_global_manager *gcm_get();
u32 gcm_is_strategy_on();
void gcm_set_max_pipe_num(u32 n);
void gcm_add_manager(connect_manager *cm);
void gcm_remove_manager(connect_manager *cm);
void gcm_count_pipe(connect_manager *cm, data_pipe *pipe);
void gcm_uncount_pipe(connect_manager *cm);
void gcm_add_pipe_entry(connect_manager *cm, data_pipe *pipe);
void gcm_add_res_entry(connect_manager *cm, resource *res);
// Marks the entry of a closed pipe or a destroyed resource removed.
void gcm_entry_release(void **entry_slot);
u32 gcm_res_room();
void gcm_res_added();
void gcm_res_removed();
void gcm_tick();
