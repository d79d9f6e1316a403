// Hashed timer wheel: 100 slots of 10 ms (one lap = 1 s); per slot a chain of
// nodes ordered by laps still to wait, stored as differences to the node
// before. Driven by the millisecond tick (kx_get_tick_ms); all tick arithmetic
// is wrap-safe. A wheel belongs to one thread and takes no lock.
#pragma once

#include "base/kx_msg.h"
#include "base/kx_types.h"

enum : u32 { KX_WHEEL_SLOTS = 100, KX_WHEEL_TICK_MS = 10 };

struct kx_wheel_node {
    u32 laps; // difference to the node before it in the chain
    kx_msg_list msgs;
    kx_wheel_node *next;
    u8 from_heap;
};

struct kx_timer_wheel {
    kx_wheel_node *slots[KX_WHEEL_SLOTS];
    u32 current; // slot reached by the last expiry pass
    u32 pending; // 10 ms boundaries passed since that pass
    u32 clock;   // tick as last read
    u32 sub;     // ms of the clock past its last 10 ms boundary (0-9)
    kx_msg_list untimed;
    kx_wheel_node *pool;
    kx_wheel_node *free_nodes;
    u32 pool_count;
    u32 heap_nodes; // nodes borrowed from the allocator beyond the pool
};

// Predicate for kx_timer_wheel_remove: 0 when the candidate matches the key.
typedef i32 (*kx_msg_pred)(const kx_msg *candidate, const kx_msg *key);
i32 kx_msg_same_id(const kx_msg *candidate, const kx_msg *key);

i32 kx_timer_wheel_init(kx_timer_wheel *w, u32 node_count);
i32 kx_timer_wheel_uninit(kx_timer_wheel *w);
i32 kx_timer_wheel_tick(kx_timer_wheel *w);
u32 kx_timer_wheel_clock(const kx_timer_wheel *w);
// timeout_ms KX_TIMEOUT_NONE: the untimed list (slot -1).
i32 kx_timer_wheel_add(kx_timer_wheel *w, u32 timeout_ms, kx_msg *m, i16 *slot);
// Moves every due message to the end of out.
i32 kx_timer_wheel_expire(kx_timer_wheel *w, kx_msg_list *out);
// slot 0-99 that slot, -1 the untimed list, -2 every slot then the untimed list.
// found (or null) receives the match, which has left the wheel.
i32 kx_timer_wheel_remove(kx_timer_wheel *w, const kx_msg *key, kx_msg_pred pred, i32 slot,
                          kx_msg **found);
// Takes a message known to be filed (where = wheel or untimed) out at once.
i32 kx_timer_wheel_unlink(kx_timer_wheel *w, kx_msg *m);
