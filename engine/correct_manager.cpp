/*
 * Keeps the ranges that failed verification in a list ordered by start index and decides how each
 * is fetched next. Every reported failure finds or creates the block of exactly that range, raises
 * its count, may charge a sole supplier, and answers from the block's mode and count. Blocks point
 * at resources they do not own, so correct_manager_forget_resource has to run before a resource
 * goes away. The limits and the block pool are shared by all managers and are set up by the
 * module's init.
 */
#include "engine/correct_manager.h"

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "engine/resource.h"

namespace {

// Blocks come from this pool, or from kx_malloc while it is null. free_block chooses by the same
// test, so the pool must not appear or vanish while blocks exist.
kx_slab *g_block_pool = nullptr;
u32 g_origin_correct_num = 5;
u32 g_server_max = 5;
u32 g_peer_max = 4;
u32 g_max_times = 5;

error_block *block_of(const kx_list_node *n) {
    return static_cast<error_block *>(n->item);
}

void free_block(error_block *b) {
    kx_list_clear(&b->resources);
    if (g_block_pool)
        kx_slab_free(g_block_pool, b);
    else
        kx_free(b);
}

// The memory comes uninitialised as far as callers may assume, so each field is set here before
// the block is handed out.
i32 alloc_block(error_block **out) {
    *out = nullptr;
    void *p = nullptr;
    i32 rc = g_block_pool ? kx_slab_alloc(g_block_pool, &p) : kx_malloc(sizeof(error_block), &p);
    if (rc != 0) return rc;
    if (!p) return OUT_OF_MEMORY;
    error_block *b = static_cast<error_block *>(p);
    b->range = range{0, 0};
    b->times = 0;
    b->mode = ERROR_BLOCK_UNDECIDED;
    kx_list_init(&b->resources);
    *out = b;
    return 0;
}

// Holds a resource responsible for bad data: one more error, and abandoned
// once it reaches the limit of its kind.
void charge(resource *res) {
    if (!res) return;
    u32 count = resource_add_error(res);
    // With the default limits a returned count of 4 abandons a peer, and a count of 5 abandons a
    // resource of another kind.
    u32 limit = res->type == RESOURCE_TYPE_PEER ? g_peer_max : g_server_max;
    if (count >= limit) res->use_state = RESOURCE_STATE_ABANDONED;
}

bool has_resource(const kx_list *list, const void *res) {
    for (kx_list_node *n = list->head.next; n != &list->head; n = n->next)
        if (n->item == res) return true;
    return false;
}

// Adds each supplier once, keeping the block's list free of duplicates; forget_resource relies on
// this when it stops at the first match.
void note_suppliers(error_block *b, kx_list *suppliers) {
    if (!suppliers) return;
    for (kx_list_node *n = suppliers->head.next; n != &suppliers->head; n = n->next)
        if (n->item && !has_resource(&b->resources, n->item))
            kx_list_push_back(&b->resources, n->item);
}

} // namespace

i32 correct_manager_module_init() {
    i32 rc = 0;
    g_origin_correct_num = kx_cfg_get_count("correct_manager.origin_res_correct_num", 5, &rc);
    g_server_max = kx_cfg_get_count("correct_manager.server_max_correct_num", 5, &rc);
    g_peer_max = kx_cfg_get_count("correct_manager.peer_max_correct_num", 4, &rc);
    g_max_times = kx_cfg_get_count("correct_manager.max_correct_times", 5, &rc);
    u32 per_slab = kx_cfg_get_count("correct_manager.min_alloc_error_block_num", 5, &rc);
    if (per_slab == 0) per_slab = 5;
    if (!g_block_pool) {
        i32 r2 = kx_slab_create(sizeof(error_block), per_slab, 0, &g_block_pool);
        // Without a pool the blocks come from kx_malloc, so the module still works although the
        // error is returned. An error already in rc takes precedence.
        if (r2 != 0) g_block_pool = nullptr;
        if (rc == 0) rc = r2;
    }
    return rc;
}

i32 correct_manager_module_uninit() {
    if (g_block_pool) kx_slab_destroy(g_block_pool);
    g_block_pool = nullptr;
    return 0;
}

u32 correct_manager_max_times() {
    return g_max_times;
}

void correct_manager_init(correct_manager *cm) {
    kx_list_init(&cm->error_blocks);
    range_list_init(&cm->priority);
    cm->origin = nullptr;
}

void correct_manager_clear(correct_manager *cm) {
    correct_manager_free_error_blocks(cm);
    range_list_clear(&cm->priority);
    cm->origin = nullptr;
}

void correct_manager_set_origin(correct_manager *cm, resource *origin) {
    cm->origin = origin;
}

i32 correct_manager_add_priority_ranges(correct_manager *cm, const range_list *ranges) {
    return range_list_add_list(&cm->priority, ranges);
}

void correct_manager_clear_priority_ranges(correct_manager *cm) {
    range_list_clear(&cm->priority);
}

// With default settings, a usable origin and one other supplier each time, failures 1 to 4 answer
// CORRECT_REFETCH, the fifth CORRECT_ORIGIN_ONLY, and the sixth removes the block and answers
// CORRECT_GIVE_UP.
i32 correct_manager_add_error_block(correct_manager *cm, const range *r, kx_list *suppliers) {
    if (!cm || !r || r->num == 0) return INVALID_ARGUMENT;
    u32 s = suppliers ? suppliers->count : 0;
    // Blame is possible only with exactly one supplier; among several, nobody can tell whose data
    // was bad, so none is charged.
    resource *only = s == 1 ? static_cast<resource *>(suppliers->head.next->item) : nullptr;

    kx_list_node *at = cm->error_blocks.head.next;
    error_block *found = nullptr;
    // Passes all blocks starting at or before r. Without an exact match, at ends on the first
    // later start or the list head, the insertion place that keeps the order. The same start with
    // another length is a separate block.
    for (; at != &cm->error_blocks.head && block_of(at)->range.index <= r->index; at = at->next) {
        if (block_of(at)->range.index == r->index && block_of(at)->range.num == r->num) {
            found = block_of(at);
            break;
        }
    }

    if (!found) {
        error_block *b = nullptr;
        i32 rc = alloc_block(&b);
        if (rc != 0) return rc;
        b->range = *r;
        b->times = 1;
        rc = kx_list_insert(&cm->error_blocks, b, at);
        if (rc != 0) {
            free_block(b);
            return rc;
        }
        if (s > 1) {
            b->mode = ERROR_BLOCK_UNDECIDED;
            return CORRECT_REFETCH_ANY;
        }
        if (s == 1) note_suppliers(b, suppliers);
        // Bad data from the origin alone is not charged to it; the block goes straight to origin
        // mode.
        if (s == 1 && only == cm->origin && only) {
            b->mode = ERROR_BLOCK_ORIGIN;
            return CORRECT_ORIGIN_ONLY;
        }
        if (s == 1) charge(only);
        b->mode = ERROR_BLOCK_OTHER_RESOURCE;
        return CORRECT_REFETCH;
    }

    found->times++;
    // The count was raised first, so a limit of 5 lets five failures pass. Erasing the block means
    // that a later failure of this range would start again at 1.
    if (found->times > g_max_times) {
        kx_list_erase(&cm->error_blocks, at);
        free_block(found);
        return CORRECT_GIVE_UP;
    }
    // Several suppliers put even a block in origin mode back to fetching from other resources.
    if (s > 1) {
        found->mode = ERROR_BLOCK_OTHER_RESOURCE;
        return CORRECT_REFETCH;
    }
    if (s == 1 && (only != cm->origin || !cm->origin)) charge(only);
    note_suppliers(found, suppliers);
    switch (found->mode) {
    case ERROR_BLOCK_UNDECIDED:
        found->mode = ERROR_BLOCK_OTHER_RESOURCE;
        return CORRECT_REFETCH;
    case ERROR_BLOCK_OTHER_RESOURCE:
        // With a limit of 5 the threshold is 5 / 2 + 1 = 3, so the fourth failure switches the
        // mode. This call still answers CORRECT_REFETCH; the new mode shapes the answer from the
        // next failure on.
        if (found->times > g_max_times / 2 + 1 && cm->origin &&
            cm->origin->use_state != RESOURCE_STATE_ABANDONED)
            found->mode = ERROR_BLOCK_ORIGIN;
        return CORRECT_REFETCH;
    default:
        return CORRECT_ORIGIN_ONLY;
    }
}

void correct_manager_remove_error_block(correct_manager *cm, const range *r) {
    if (!cm || !r) return;
    for (kx_list_node *n = cm->error_blocks.head.next; n != &cm->error_blocks.head; n = n->next) {
        error_block *b = block_of(n);
        // The list ascends by start index, so no match can follow.
        if (b->range.index > r->index) return;
        if (b->range.index == r->index && b->range.num == r->num) {
            kx_list_erase(&cm->error_blocks, n);
            free_block(b);
            return;
        }
    }
}

void correct_manager_free_error_blocks(correct_manager *cm) {
    void *item = nullptr;
    while (kx_list_pop_front(&cm->error_blocks, &item) == 0 && item)
        free_block(static_cast<error_block *>(item));
}

// Removes the pointer from each block's suppliers but leaves the blocks, their counts and modes
// alone.
void correct_manager_forget_resource(correct_manager *cm, resource *res) {
    if (!cm || !res) return;
    for (kx_list_node *n = cm->error_blocks.head.next; n != &cm->error_blocks.head; n = n->next) {
        kx_list *list = &block_of(n)->resources;
        for (kx_list_node *m = list->head.next; m != &list->head; m = m->next)
            if (m->item == res) {
                kx_list_erase(list, m);
                // The erased node must not be used to step on, and the list holds no second entry
                // for res.
                break;
            }
    }
    // The origin pointer must not outlive its resource.
    if (cm->origin == res) cm->origin = nullptr;
}

void correct_manager_clear_resource_list(kx_list *list) {
    void *item = nullptr;
    while (list->count > 0 && kx_list_pop_front(list, &item) == 0) {
    }
}

// Marks blocks lying wholly inside a given range rather than erasing them. The next failure
// reported for such a block exceeds the limit and gets CORRECT_GIVE_UP, which also frees it.
void correct_manager_give_up_ranges(correct_manager *cm, const range_list *ranges) {
    if (!cm || !ranges) return;
    for (const range_node *rn = ranges->head; rn; rn = rn->next) {
        // Computed in 64 bits, since index plus num may exceed 32.
        u64 end = (u64)rn->index + rn->num;
        kx_list_node *n = cm->error_blocks.head.next;
        while (n != &cm->error_blocks.head && block_of(n)->range.index < rn->index)
            n = n->next;
        for (; n != &cm->error_blocks.head && block_of(n)->range.index < end; n = n->next) {
            error_block *b = block_of(n);
            if (range_end(&b->range) > end) break;
            b->times = g_max_times + 1;
        }
    }
}

// Stops at the first error; ranges added before it stay in out.
i32 correct_manager_collect_ranges(correct_manager *cm, range_list *out) {
    for (kx_list_node *n = cm->error_blocks.head.next; n != &cm->error_blocks.head; n = n->next) {
        i32 rc = range_list_add(out, &block_of(n)->range, nullptr, nullptr);
        if (rc != 0) return rc;
    }
    return 0;
}

u32 correct_manager_overlaps_error_block(correct_manager *cm, const range *r) {
    for (kx_list_node *n = cm->error_blocks.head.next; n != &cm->error_blocks.head; n = n->next)
        if (range_is_overlap(&block_of(n)->range, r)) return 1;
    return 0;
}
