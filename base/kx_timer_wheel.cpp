/*
 * Files messages by due time in a ring of slots and hands them over once enough 10 ms boundaries
 * have passed. The tick call reads the clock and adds the boundaries crossed to pending; the
 * expiry pass turns pending into slots and laps, moves due messages to the caller's list and
 * advances current. Neither adding nor expiring reads the clock, so a tick should come before
 * both. Each message filed in a slot points back to its node, which lets unlink work without a
 * search. Messages stay the caller's: the wheel frees nodes, not messages.
 */
#include "base/kx_timer_wheel.h"

#include <cstring>

#include "base/kx_mem.h"
#include "base/kx_time.h"

static u32 read_tick() {
    // The result can be ignored: kx_get_tick_ms fails only for a null pointer.
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

i32 kx_msg_same_id(const kx_msg *candidate, const kx_msg *key) {
    return candidate->id == key->id ? 0 : 1;
}

i32 kx_timer_wheel_init(kx_timer_wheel *w, u32 node_count) {
    if (!w) return INVALID_ARGUMENT;
    std::memset(w, 0, sizeof *w);
    kx_msg_list_init(&w->untimed);
    if (node_count) {
        void *p = nullptr;
        i32 rc = kx_malloc(node_count * (u32)sizeof(kx_wheel_node), &p);
        if (rc != 0) return rc;
        w->pool = static_cast<kx_wheel_node *>(p);
        w->pool_count = node_count;
        for (u32 i = 0; i < node_count; ++i) {
            w->pool[i].next = (i + 1 < node_count) ? &w->pool[i + 1] : nullptr;
            // Tells free_node to put the node back on the free list, since a pool node is no
            // allocation of its own. laps and msgs are set by new_node on each use.
            w->pool[i].from_heap = 0;
        }
        w->free_nodes = w->pool;
    }
    w->clock = read_tick();
    // Later ticks carry sub forward instead of taking clock % 10 again: 2^32 is no multiple of 10,
    // so the remainder would jump at the wrap.
    w->sub = w->clock % KX_WHEEL_TICK_MS;
    return 0;
}

static void free_node(kx_timer_wheel *w, kx_wheel_node *n) {
    if (n->from_heap) {
        --w->heap_nodes;
        kx_free(n);
        return;
    }
    n->next = w->free_nodes;
    w->free_nodes = n;
}

static i32 new_node(kx_timer_wheel *w, kx_wheel_node **out) {
    kx_wheel_node *n = w->free_nodes;
    if (n) {
        w->free_nodes = n->next;
    } else {
        // The pool is used up, so the node comes from the allocator; the wheel can outgrow
        // node_count.
        void *p = nullptr;
        i32 rc = kx_malloc((u32)sizeof(kx_wheel_node), &p);
        if (rc != 0) return rc;
        n = static_cast<kx_wheel_node *>(p);
        n->from_heap = 1;
        ++w->heap_nodes;
    }
    n->laps = 0;
    n->next = nullptr;
    kx_msg_list_init(&n->msgs);
    *out = n;
    return 0;
}

static void detach_all(kx_msg_list *l) {
    while (kx_msg *m = kx_msg_list_pop_front(l)) {
        // The node is about to be freed, so the message must not keep pointing to it.
        m->node = nullptr;
        m->slot = -1;
    }
}

i32 kx_timer_wheel_uninit(kx_timer_wheel *w) {
    if (!w) return INVALID_ARGUMENT;
    for (u32 s = 0; s < KX_WHEEL_SLOTS; ++s) {
        kx_wheel_node *n = w->slots[s];
        while (n) {
            // Read before free_node, which frees the node or reuses its next for the free list.
            kx_wheel_node *next = n->next;
            detach_all(&n->msgs);
            free_node(w, n);
            n = next;
        }
        w->slots[s] = nullptr;
    }
    detach_all(&w->untimed);
    // Only after the slots are emptied: their chains may run through pool nodes.
    if (w->pool) kx_free(w->pool);
    w->pool = nullptr;
    w->free_nodes = nullptr;
    return 0;
}

// A tick behind the clock (a step backwards) changes nothing; otherwise the
// 10 ms boundaries crossed are counted from the sub-tick remainder, so the
// count stays right across the u32 wrap.
i32 kx_timer_wheel_tick(kx_timer_wheel *w) {
    u32 now = read_tick();
    u32 delta = now - w->clock;
    if ((i32)delta < 0) return 0;
    u64 total = (u64)w->sub + delta;
    // With sub 7 and delta 25, total is 32: three more boundaries, and sub becomes 2.
    w->pending += (u32)(total / KX_WHEEL_TICK_MS);
    w->sub = (u32)(total % KX_WHEEL_TICK_MS);
    w->clock = now;
    return 0;
}

u32 kx_timer_wheel_clock(const kx_timer_wheel *w) {
    return w->clock;
}

i32 kx_timer_wheel_add(kx_timer_wheel *w, u32 timeout_ms, kx_msg *m, i16 *slot_out) {
    if (!w || !m) return INVALID_ARGUMENT;
    if (timeout_ms == KX_TIMEOUT_NONE) {
        kx_msg_list_push_back(&w->untimed, m, KX_IN_UNTIMED);
        m->node = nullptr;
        m->slot = -1;
        if (slot_out) *slot_out = -1;
        return 0;
    }
    // Counts from the tick last read and rounds down to a boundary. 64 bits keep the sum from
    // wrapping for long time-outs.
    u64 ticks = ((u64)timeout_ms + w->sub) / KX_WHEEL_TICK_MS;
    // The distance is measured from current, which stands still until the next expiry pass, so
    // boundaries already pending are added. With current 98, pending 3, sub 7 and a time-out of
    // 2505: ticks 251, dist 254, slot 52, laps 2.
    u64 dist = w->pending + ticks;
    u32 slot = (u32)((w->current + dist) % KX_WHEEL_SLOTS);
    u32 laps = (u32)(dist / KX_WHEEL_SLOTS);

    kx_wheel_node **link = &w->slots[slot];
    // Walks the differences until laps is relative to the node at link. Adding laps 2 to a chain
    // stored as 1, 3 (laps 1 and 4) leaves 1 to place before the 3, giving 1, 1, 2.
    while (*link && laps > (*link)->laps) {
        laps -= (*link)->laps;
        link = &(*link)->next;
    }
    kx_wheel_node *n = *link;
    if (!n || n->laps != laps) {
        kx_wheel_node *fresh = nullptr;
        i32 rc = new_node(w, &fresh);
        // Nothing has been linked yet, so a failed allocation leaves the chain and the message as
        // they were.
        if (rc != 0) return rc;
        fresh->laps = laps;
        fresh->next = n;
        // The successor now counts from the new node; without this it and all nodes behind it
        // would expire late.
        if (n) n->laps -= laps;
        *link = fresh;
        n = fresh;
    }
    kx_msg_list_push_back(&n->msgs, m, KX_IN_WHEEL);
    m->node = n;
    m->slot = (i16)slot;
    if (slot_out) *slot_out = (i16)slot;
    return 0;
}

// Expires one slot. A node whose laps fit the budget is due; when `inclusive`
// a node whose laps equal a positive budget is due too (the pass has reached
// exactly its distance).
static void expire_slot(kx_timer_wheel *w, u32 slot, u32 budget, bool inclusive, kx_msg_list *out) {
    kx_wheel_node *n = w->slots[slot];
    while (n) {
        u32 d = n->laps;
        bool due = d < budget || (d == budget && (budget == 0 || inclusive));
        if (!due) {
            // The pass used up the remaining budget on this node. Later nodes are relative to it
            // and need no change.
            n->laps = d - budget;
            break;
        }
        budget -= d;
        // Cleared before the node is released, so that no expired message refers to a recycled
        // node.
        for (kx_msg *m = n->msgs.first; m; m = m->next) {
            m->node = nullptr;
            m->slot = -1;
        }
        kx_msg_list_splice(out, &n->msgs, KX_IN_EXPIRED);
        kx_wheel_node *next = n->next;
        free_node(w, n);
        n = next;
    }
    w->slots[slot] = n;
}

// Expires everything up to pending boundaries from current. With current 98 and pending 254, full
// is 2 and count 54: slots 98 to 51 were passed three times, slot 52 was reached for the third
// time, and the other slots were passed twice. Messages are appended slot by slot, so after more
// than a lap they are not in order of due time.
i32 kx_timer_wheel_expire(kx_timer_wheel *w, kx_msg_list *out) {
    if (!w || !out) return INVALID_ARGUMENT;
    u32 p = w->pending;
    u32 full = p / KX_WHEEL_SLOTS;
    u32 count = p % KX_WHEEL_SLOTS;
    u32 fresh = (w->current + count) % KX_WHEEL_SLOTS;
    for (u32 i = 0; i < count; ++i)
        expire_slot(w, (w->current + i) % KX_WHEEL_SLOTS, full + 1, false, out);
    if (full > 0) {
        // Slot fresh is inclusive because its distance is exactly reached; in the slots after it,
        // a node with laps equal to full still has part of a lap to go and stays with laps 0.
        for (u32 i = 0; i < KX_WHEEL_SLOTS - count; ++i)
            expire_slot(w, (fresh + i) % KX_WHEEL_SLOTS, full, i == 0, out);
    } else {
        // Less than a lap: in the slot just reached only laps 0 is due, and the slots beyond it
        // are untouched.
        expire_slot(w, fresh, 0, false, out);
    }
    w->current = fresh;
    w->pending = 0;
    return 0;
}

// Takes m out of node n in chain `slot`; an emptied node is unlinked and its
// laps go to its successor.
static void take_from_node(kx_timer_wheel *w, u32 slot, kx_wheel_node *n, kx_msg *m) {
    kx_msg_list_remove(&n->msgs, m);
    m->node = nullptr;
    m->slot = -1;
    if (n->msgs.count) return;
    kx_wheel_node **link = &w->slots[slot];
    while (*link && *link != n)
        link = &(*link)->next;
    if (*link) *link = n->next;
    // Keeps the later nodes' due times: removing the middle of 1, 1, 2 leaves 1, 3.
    if (n->next) n->next->laps += n->laps;
    free_node(w, n);
}

// With found set, stops at the first match, the earliest due in this slot; with found null, takes
// out every match.
static bool remove_in_slot(kx_timer_wheel *w, u32 slot, const kx_msg *key, kx_msg_pred pred,
                           kx_msg **found) {
    bool hit = false;
    kx_wheel_node *n = w->slots[slot];
    while (n) {
        // Saved first, as taking the last message frees n.
        kx_wheel_node *next = n->next;
        kx_msg *m = n->msgs.first;
        while (m) {
            kx_msg *mn = m->next;
            if (pred(m, key) == 0) {
                take_from_node(w, slot, n, m);
                hit = true;
                if (found) {
                    *found = m;
                    return true;
                }
                // When m was the node's last message the node is gone now;
                // mn is null then and the loop ends without touching it.
            }
            m = mn;
        }
        n = next;
    }
    return hit;
}

static bool remove_untimed(kx_timer_wheel *w, const kx_msg *key, kx_msg_pred pred, kx_msg **found) {
    bool hit = false;
    kx_msg *m = w->untimed.first;
    while (m) {
        kx_msg *mn = m->next;
        if (pred(m, key) == 0) {
            // node and slot need no reset: they have been null and -1 since the message was added.
            kx_msg_list_remove(&w->untimed, m);
            hit = true;
            if (found) {
                *found = m;
                return true;
            }
        }
        m = mn;
    }
    return hit;
}

i32 kx_timer_wheel_remove(kx_timer_wheel *w, const kx_msg *key, kx_msg_pred pred, i32 slot,
                          kx_msg **found) {
    // Cleared before the checks, so a null here tells the caller of no match; the return value is
    // 0 either way for a valid slot.
    if (found) *found = nullptr;
    if (!w || !key || !pred) return INVALID_ARGUMENT;
    if (slot >= 0 && slot < (i32)KX_WHEEL_SLOTS) {
        remove_in_slot(w, (u32)slot, key, pred, found);
        return 0;
    }
    if (slot == -1) {
        remove_untimed(w, key, pred, found);
        return 0;
    }
    if (slot == -2) {
        // Searches by slot number, not due time, so the match found need not be the one due
        // soonest.
        for (u32 s = 0; s < KX_WHEEL_SLOTS; ++s)
            if (remove_in_slot(w, s, key, pred, found) && found) return 0;
        remove_untimed(w, key, pred, found);
        return 0;
    }
    return INVALID_TIMER_INDEX;
}

i32 kx_timer_wheel_unlink(kx_timer_wheel *w, kx_msg *m) {
    if (!w || !m) return INVALID_ARGUMENT;
    if (m->where == KX_IN_UNTIMED) {
        kx_msg_list_remove(&w->untimed, m);
        return 0;
    }
    // Refuses a message that is not filed in a slot, such as one already expired, before its node
    // is touched.
    if (m->where != KX_IN_WHEEL || !m->node || m->slot < 0 || m->slot >= (i16)KX_WHEEL_SLOTS)
        return INVALID_TIMER_INDEX;
    take_from_node(w, (u32)m->slot, m->node, m);
    return 0;
}
