// Ranges that failed their hash check (error blocks): how often each failed,
// which resources supplied it, which resources to charge, and whether the range
// is fetched again from another resource, from the origin alone, or given up.
// Engine thread only; no lock.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/range.h"

struct resource;

enum : u32 {
    ERROR_BLOCK_UNDECIDED = 0,
    ERROR_BLOCK_OTHER_RESOURCE = 1,
    ERROR_BLOCK_ORIGIN = 2,
};

// Answers of correct_manager_add_error_block.
enum : i32 {
    CORRECT_REFETCH_ANY = -1, // several suppliers: fetch again, by mode
    CORRECT_REFETCH = -2,     // fetch again, by mode
    CORRECT_ORIGIN_ONLY = -3, // the data manager falls back to the origin alone
    CORRECT_GIVE_UP = -4,     // the range cannot be corrected
};

struct error_block {
    struct range range;
    u32 times;
    u32 mode;
    kx_list resources; // resource*, no duplicates
};

struct correct_manager {
    kx_list error_blocks; // error_block*, ascending by range index
    range_list priority;
    resource *origin;
};

// Reads the correct_manager.* settings and makes the error-block pool.
i32 correct_manager_module_init();
i32 correct_manager_module_uninit();

// correct_manager.max_correct_times: a block failing more often is given up.
u32 correct_manager_max_times();

void correct_manager_init(correct_manager *cm);
void correct_manager_clear(correct_manager *cm);
void correct_manager_set_origin(correct_manager *cm, resource *origin);
i32 correct_manager_add_priority_ranges(correct_manager *cm, const range_list *ranges);
void correct_manager_clear_priority_ranges(correct_manager *cm);
// Records one failure of r supplied by the resources of `suppliers` (items:
// resource*; null counts as none). -1..-4 as above, or 1025.
i32 correct_manager_add_error_block(correct_manager *cm, const range *r, kx_list *suppliers);
void correct_manager_remove_error_block(correct_manager *cm, const range *r);
void correct_manager_free_error_blocks(correct_manager *cm);
void correct_manager_forget_resource(correct_manager *cm, resource *res);
void correct_manager_clear_resource_list(kx_list *list);
void correct_manager_give_up_ranges(correct_manager *cm, const range_list *ranges);
i32 correct_manager_collect_ranges(correct_manager *cm, range_list *out);
u32 correct_manager_overlaps_error_block(correct_manager *cm, const range *r);
