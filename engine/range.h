// Ranges of data units and sorted, merged range lists.
//
// Every position inside a downloaded file is counted in data units (the setting
// "range.data_unit_size", 16384 bytes by default). A range names a run of whole
// units; a range list keeps such runs sorted by index, never overlapping and
// never touching (touching runs are merged), never empty.
//
// Engine thread only; this module holds no lock. Nodes and free-standing list
// records come from two pools made by range_module_init. A list owns its nodes;
// it must be cleared before its record is freed or it goes out of scope.
#pragma once

#include "base/kx_types.h"

struct range {
    u32 index;
    u32 num;
};

// One past the last unit of r, in 64 bits: a range that reaches unit
// 0xFFFFFFFF ends beyond what a u32 holds.
inline u64 range_end(const range *r) {
    return (u64)r->index + r->num;
}

struct range_node {
    u32 index;
    u32 num;
    range_node *next;
    range_node *prev;
};

struct range_list {
    u32 node_count;
    range_node *head;
    range_node *tail;
};

enum : u32 { RANGE_DEFAULT_DATA_UNIT_SIZE = 16384 };

// Module: settings "range.data_unit_size", "range.min_range_node_num" and
// "range.min_range_list_num" are read with their defaults, then both pools are
// made (each only if absent). 1025 when a pool cannot be made.
i32 range_module_init();
i32 range_module_uninit();
u32 range_get_data_unit_size();

// Free-standing list records from the list pool. A list must be empty when freed.
i32 range_list_alloc(range_list **out);
i32 range_list_free(range_list *list);

// List operations. Only range_list_add, a splitting range_list_delete and the
// intersections take nodes; when no node can be had they answer 1025 and leave
// every list exactly as it was. A list may be passed as both operands.
void range_list_init(range_list *list);
void range_list_clear(range_list *list);
i32 range_list_add(range_list *list, const range *r, range_node *hint, range_node **out);
i32 range_list_add_list(range_list *list, const range_list *other);
i32 range_list_delete(range_list *list, const range *r, range_node *hint, range_node **out);
i32 range_list_delete_list(range_list *list, const range_list *other);
i32 range_list_copy(const range_list *src, range_list *dst);
i32 range_list_intersection(const range_list *a, const range_list *b, range_list *out);
i32 range_list_intersect_with(range_list *list, const range_list *filter);

u32 range_list_is_intersect(const range_list *list, const range *r);
u32 range_list_is_include(const range_list *list, const range *r);
u32 range_list_is_include_list(const range_list *a, const range_list *b);
range range_list_first_overlap(const range_list *list, const range *r);
u32 range_list_locate(const range_list *list, const range *r);
u64 range_list_unit_count(const range_list *list);
u32 range_list_largest_node(const range_list *list, range_node **out);
u32 range_list_random_node(const range_list *list, range_node **out);
void range_list_node_at_or_after(const range_list *list, u32 unit, range_node **out);
void range_list_get_head_node(const range_list *list, range_node **out);
void range_list_get_tail_node(const range_list *list, range_node **out);
void range_list_get_next_node(const range_list *list, range_node *node, range_node **out);

u32 range_is_overlap(const range *a, const range *b);

// Conversions between units and bytes, with the module's unit size.
u64 range_unit_to_byte(u32 unit);
u32 range_bytes_to_units(u64 bytes);
u64 range_byte_length(const range *r, u64 file_size);
void range_from_bytes(range *out, u64 pos, u64 len, u64 file_size);
void range_from_bytes_inner(range *out, u64 pos, u64 len, u64 file_size);

// Test seam: after `successes` more node allocations every further one fails
// with 1025 until the seam is switched off again with a negative value.
void range_test_fail_node_alloc_after(i32 successes);
