// The common header of every download source (resource) and the map from a
// resource to the ranges it has delivered.
//
// A resource record of any kind (peer 101, HTTP/HTTPS server 102, FTP server
// 103) begins with `resource`, so the connect manager, the dispatcher, the
// correct manager and the data managers treat all kinds alike. Engine thread
// only; nothing here takes a lock.
#pragma once

#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_types.h"
#include "engine/range.h"

enum : i32 {
    RESOURCE_TYPE_PEER = 101,
    RESOURCE_TYPE_HTTP = 102,
    RESOURCE_TYPE_FTP = 103,
};

enum : u32 {
    RESOURCE_STATE_NEW = 0,
    RESOURCE_STATE_CONNECTED = 1,
    RESOURCE_STATE_ABANDONED = 2,
};

struct resource {
    i32 type;
    u32 use_state;
    u32 retry_count;
    u32 max_retries;
    u32 retry_wait_s;
    u32 fail_tick;
    u32 pipe_count;
    u32 connecting_count;
    u32 max_speed;
    i32 last_error;
    u32 retry_score;
    u32 error_count;
    u32 reopen;
    void *global_entry;
};

resource *resource_init(resource *res, i32 type);
void resource_set_last_error(resource *res, i32 code);
u32 resource_add_error(resource *res);

// Which ranges each resource has delivered and that are not checked yet. The
// map owns its lists (from the range module's list pool); the resources are
// not owned. Keys are ordered by the whole resource address.
struct res_range_map {
    kx_map map;
};

void res_range_map_init(res_range_map *m);
void res_range_map_clear(res_range_map *m);
// 0, or the error of getting a list or an entry (then nothing is recorded).
i32 res_range_map_add(res_range_map *m, resource *res, const range *r);
// Appends to out (items: resource*) every resource whose ranges overlap r, in key order.
i32 res_range_map_find_resources(res_range_map *m, const range *r, kx_list *out);
u32 res_range_map_contains(res_range_map *m, resource *res, const range *r);
i32 res_range_map_get_ranges(res_range_map *m, resource *res, range_list *out);
void res_range_map_remove_resource(res_range_map *m, resource *res);
// Subtracts r from every resource's list except keep's (null keeps none) and
// drops the entries whose list became empty.
i32 res_range_map_remove_range(res_range_map *m, const range *r, resource *keep);
