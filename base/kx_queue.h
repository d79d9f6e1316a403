// First-in-first-out ring of pooled nodes that grows and shrinks with use.
//
// Ownership: a queue owns its nodes (all queues share one slab of nodes, made by
// kx_queue_pool_init); it never owns the items it holds.
//
// The nodes form a closed ring. Besides the ring size (nodes added - nodes
// removed: how many items the ring can hold) the ring has two more nodes: the
// head node and the node after it never hold a live item. The oldest item lies
// two nodes after the head, the newest in the tail node. The item count is
// push count - pop count. All counts are 16-bit and wrap; their differences are
// read as signed 16-bit numbers, so a ring never grows past KX_QUEUE_MAX_RING.
// The usable capacity is capacity - capacity reduction (modulo 2^16).
//
// Concurrency: each ring carries its own short lock, and every operation that
// touches the ring's links or counts takes it, so one thread may push while
// another pops, also while either side makes the ring grow or shrink. The lock
// is never held while waiting for anything but the allocator lock; callers that
// wait for room or for items do so outside these functions. The counts are
// atomic, so kx_queue_item_count may be read from any thread without the lock.
#pragma once

#include "base/kx_types.h"

#include <atomic>

enum : u16 {
    KX_QUEUE_MAX_RING = 0x7FFF // largest ring size whose 16-bit differences stay positive
};

struct kx_queue_node {
    void *item;
    kx_queue_node *next;
};

struct kx_queue {
    kx_queue_node *head;
    kx_queue_node *tail;
    std::atomic<u16> push_count;
    std::atomic<u16> pop_count;
    std::atomic<u16> nodes_added;
    std::atomic<u16> nodes_removed;
    u16 capacity;
    u16 capacity_reduction;
    u16 shrink_streak;
    u16 grow_streak;
    std::atomic_flag ring_lock; // guards links, counts and streaks
};

// Node slab shared by every queue: created once (nothing when it exists) and
// destroyed at the end. Until it exists, the functions that take a node
// return -1.
i32 kx_queue_pool_init();
i32 kx_queue_pool_uninit();

// Clears the record and builds the two-node ring (ring size 0);
// capacity = max(capacity, 2) (at most KX_QUEUE_MAX_RING). kx_queue_push needs
// kx_queue_reserve first.
i32 kx_queue_init(kx_queue *queue, u32 capacity);
// Adds nodes after the tail until the ring size is at least max(n, 2); the
// capacity becomes that number plus the reduction. QUEUE_NO_ROOM (nothing
// changed) when that number exceeds KX_QUEUE_MAX_RING.
i32 kx_queue_reserve(kx_queue *queue, u32 n);
// Stores item after the tail; QUEUE_NO_ROOM when the ring is full. Never allocates.
i32 kx_queue_push(kx_queue *queue, void *item);
// Like kx_queue_push, but a full ring first gets one more node after the tail;
// QUEUE_NO_ROOM when the ring already has KX_QUEUE_MAX_RING nodes.
i32 kx_queue_push_grow(kx_queue *queue, void *item);
// The oldest item, or null and 0 when empty. The ring then advances, or shrinks
// by one node when the usable capacity is below the item count or the ring size.
i32 kx_queue_pop(kx_queue *queue, void **item);
// Like kx_queue_pop but never frees a node.
i32 kx_queue_pop_keep(kx_queue *queue, void **item);
// Called after a pop: follows the fill level and grows the ring, or lowers the
// usable capacity so that following pops free nodes.
i32 kx_queue_adapt(kx_queue *queue);
// Called after a push: lowers the capacity of a ring kept under half full and
// frees the surplus nodes through kx_queue_shrink.
i32 kx_queue_trim(kx_queue *queue);
// Frees nodes after the tail while the ring size exceeds
// max(usable capacity, item count).
i32 kx_queue_shrink(kx_queue *queue);
// Frees every node of the ring (not the items).
i32 kx_queue_uninit(kx_queue *queue);

// Items held now (push count - pop count); any thread.
inline i32 kx_queue_item_count(const kx_queue *queue) {
    return (i16)(u16)(queue->push_count.load(std::memory_order_acquire) -
                      queue->pop_count.load(std::memory_order_acquire));
}

// Items the ring can hold (nodes added - nodes removed); any thread.
inline i32 kx_queue_ring_size(const kx_queue *queue) {
    return (i16)(u16)(queue->nodes_added.load(std::memory_order_acquire) -
                      queue->nodes_removed.load(std::memory_order_acquire));
}
