#include "base/kx_queue.h"

#include "base/kx_mem.h"

#include <algorithm>
#include <thread>

namespace {

constexpr u32 QUEUE_NODES = 256;
constexpr u32 STREAK_LIMIT = 10; // the twelfth consecutive call acts

kx_slab *g_queue_nodes = nullptr;

// Holds a ring's lock for one operation. The sections are a few stores long
// (or one slab call), so a short spin with a yield is enough.
class ring_guard {
  public:
    explicit ring_guard(kx_queue *q) : q_(q) {
        for (u32 spins = 0; q_->ring_lock.test_and_set(std::memory_order_acquire); ++spins)
            if (spins >= 64) std::this_thread::yield();
    }
    ~ring_guard() { q_->ring_lock.clear(std::memory_order_release); }
    ring_guard(const ring_guard &) = delete;
    ring_guard &operator=(const ring_guard &) = delete;

  private:
    kx_queue *q_;
};

i32 usable_capacity(const kx_queue *q) {
    return (u16)(q->capacity - q->capacity_reduction);
}

void bump(std::atomic<u16> &count) {
    count.fetch_add(1, std::memory_order_acq_rel);
}

i32 take_node(kx_queue_node **node) {
    *node = nullptr;
    if (g_queue_nodes == nullptr) return -1;
    void *mem = nullptr;
    i32 err = kx_slab_alloc(g_queue_nodes, &mem);
    if (err != KX_OK) return err;
    *node = static_cast<kx_queue_node *>(mem);
    (*node)->item = nullptr;
    (*node)->next = nullptr;
    return KX_OK;
}

i32 give_node(kx_queue_node *node) {
    if (g_queue_nodes == nullptr) return -1;
    return kx_slab_free(g_queue_nodes, node);
}

// Caller holds the ring lock. One more free node right after the tail.
i32 link_after_tail(kx_queue *q) {
    kx_queue_node *node = nullptr;
    i32 err = take_node(&node);
    if (err != KX_OK) return err;
    node->next = q->tail->next;
    q->tail->next = node;
    bump(q->nodes_added);
    return KX_OK;
}

// Caller holds the ring lock.
i32 reserve_locked(kx_queue *q, u32 n) {
    u32 target = std::max<u32>(n, 2);
    if (target > KX_QUEUE_MAX_RING) return QUEUE_NO_ROOM;
    while ((u32)kx_queue_ring_size(q) < target) {
        i32 err = link_after_tail(q);
        if (err != KX_OK) return err;
    }
    q->capacity = (u16)(target + q->capacity_reduction);
    return KX_OK;
}

// Caller holds the ring lock. Free nodes lie between the tail and the head,
// so the node after the tail is free whenever the ring size exceeds the count.
i32 shrink_locked(kx_queue *q) {
    for (;;) {
        i32 n = kx_queue_ring_size(q);
        i32 keep = std::max(usable_capacity(q), kx_queue_item_count(q));
        if (n <= keep) return KX_OK;
        kx_queue_node *node = q->tail->next;
        q->tail->next = node->next;
        bump(q->nodes_removed);
        i32 err = give_node(node);
        if (err != KX_OK) return err;
    }
}

// Caller holds the ring lock.
i32 push_locked(kx_queue *q, void *item) {
    if (kx_queue_item_count(q) >= kx_queue_ring_size(q)) return QUEUE_NO_ROOM;
    kx_queue_node *node = q->tail->next;
    node->item = item;
    q->tail = node;
    bump(q->push_count);
    return KX_OK;
}

// Caller holds the ring lock.
i32 pop_locked(kx_queue *q, void **item, bool may_free) {
    i32 s = kx_queue_item_count(q);
    if (s <= 0) return KX_OK;
    kx_queue_node *spare = q->head->next;
    kx_queue_node *oldest = spare->next;
    *item = oldest->item;
    oldest->item = nullptr;
    i32 n = kx_queue_ring_size(q);
    i32 usable = usable_capacity(q);
    i32 err = KX_OK;
    if (may_free && (usable < s || usable < n)) {
        // The spare node leaves the ring; the emptied node takes its place.
        q->head->next = oldest;
        bump(q->nodes_removed);
        err = give_node(spare);
    } else {
        q->head = spare;
    }
    bump(q->pop_count);
    return err;
}

// Caller holds the ring lock: the head is moved by pops.
bool ready(const kx_queue *q) {
    return q->head != nullptr;
}

// No ring, counts at 0 and no capacity change under way: what init starts from
// and uninit leaves. Caller holds the ring lock or owns the record alone.
void clear_ring(kx_queue *q) {
    q->head = nullptr;
    q->tail = nullptr;
    q->push_count.store(0);
    q->pop_count.store(0);
    q->nodes_added.store(0);
    q->nodes_removed.store(0);
    q->capacity_reduction = 0;
    q->shrink_streak = 0;
    q->grow_streak = 0;
}

// The pops' argument checks, then one pop under the ring lock. Any thread.
i32 pop_checked(kx_queue *queue, void **item, bool may_free) {
    if (item == nullptr) return INVALID_ARGUMENT;
    *item = nullptr;
    if (queue == nullptr) return INVALID_ARGUMENT;
    ring_guard guard(queue);
    if (!ready(queue)) return INVALID_ARGUMENT;
    return pop_locked(queue, item, may_free);
}

} // namespace

// Start-up, before any queue is used.
i32 kx_queue_pool_init() {
    if (g_queue_nodes != nullptr) return KX_OK;
    return kx_slab_create(sizeof(kx_queue_node), QUEUE_NODES, 0, &g_queue_nodes);
}

// Shutdown, after every queue is released.
i32 kx_queue_pool_uninit() {
    if (g_queue_nodes == nullptr) return KX_OK;
    i32 err = kx_slab_destroy(g_queue_nodes);
    g_queue_nodes = nullptr;
    return err;
}

// The record must not be in use by another thread yet.
i32 kx_queue_init(kx_queue *queue, u32 capacity) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    clear_ring(queue);
    queue->capacity = (u16)std::clamp<u32>(capacity, 2, KX_QUEUE_MAX_RING);
    queue->ring_lock.clear();
    kx_queue_node *head = nullptr;
    kx_queue_node *spare = nullptr;
    i32 err = take_node(&head);
    if (err != KX_OK) return err;
    err = take_node(&spare);
    if (err != KX_OK) {
        give_node(head);
        return err;
    }
    head->next = spare;
    spare->next = head;
    queue->head = head;
    queue->tail = spare;
    return KX_OK;
}

// Any thread; takes the ring lock.
i32 kx_queue_reserve(kx_queue *queue, u32 n) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    ring_guard guard(queue);
    if (!ready(queue)) return INVALID_ARGUMENT;
    return reserve_locked(queue, n);
}

// Any thread; takes the ring lock.
i32 kx_queue_push(kx_queue *queue, void *item) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    ring_guard guard(queue);
    if (!ready(queue)) return INVALID_ARGUMENT;
    return push_locked(queue, item);
}

// Any thread; takes the ring lock.
i32 kx_queue_push_grow(kx_queue *queue, void *item) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    ring_guard guard(queue);
    if (!ready(queue)) return INVALID_ARGUMENT;
    i32 n = kx_queue_ring_size(queue);
    if (kx_queue_item_count(queue) >= n) {
        if (n >= KX_QUEUE_MAX_RING) return QUEUE_NO_ROOM;
        i32 err = link_after_tail(queue);
        if (err != KX_OK) return err;
    }
    return push_locked(queue, item);
}

// Any thread; takes the ring lock.
i32 kx_queue_pop(kx_queue *queue, void **item) {
    return pop_checked(queue, item, true);
}

// Any thread; takes the ring lock.
i32 kx_queue_pop_keep(kx_queue *queue, void **item) {
    return pop_checked(queue, item, false);
}

// Any thread; takes the ring lock.
i32 kx_queue_adapt(kx_queue *queue) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    ring_guard guard(queue);
    if (!ready(queue)) return INVALID_ARGUMENT;
    i32 n = kx_queue_ring_size(queue);
    i32 s = kx_queue_item_count(queue);
    if (n > 0 && s < n - 1) {
        queue->grow_streak = 0;
        if (2 * s >= n) {
            queue->shrink_streak = 0;
        } else if (queue->shrink_streak > STREAK_LIMIT) {
            // Usable capacity becomes half the ring; the next pops free nodes.
            queue->capacity_reduction = (u16)(queue->capacity - std::max(n / 2, 2));
            queue->shrink_streak = 0;
        } else {
            ++queue->shrink_streak;
        }
        return KX_OK;
    }
    queue->shrink_streak = 0;
    if (queue->grow_streak <= STREAK_LIMIT) {
        ++queue->grow_streak;
        return KX_OK;
    }
    queue->grow_streak = 0;
    i32 target = std::min<i32>(std::max(3 * n / 2, n + 1), KX_QUEUE_MAX_RING);
    if (target <= n) return KX_OK; // already as large as a ring can be
    return reserve_locked(queue, (u32)target);
}

// Any thread; takes the ring lock.
i32 kx_queue_trim(kx_queue *queue) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    ring_guard guard(queue);
    if (!ready(queue)) return INVALID_ARGUMENT;
    i32 n = kx_queue_ring_size(queue);
    i32 s = kx_queue_item_count(queue);
    if (2 * s >= n) {
        queue->shrink_streak = 0;
        return KX_OK;
    }
    if (queue->shrink_streak <= STREAK_LIMIT) {
        ++queue->shrink_streak;
        return KX_OK;
    }
    queue->shrink_streak = 0;
    queue->capacity = (u16)(queue->capacity_reduction + std::max(n / 2, 2));
    return shrink_locked(queue);
}

// Any thread; takes the ring lock.
i32 kx_queue_shrink(kx_queue *queue) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    ring_guard guard(queue);
    if (!ready(queue)) return INVALID_ARGUMENT;
    return shrink_locked(queue);
}

// No other thread may use the queue any more. The first error from the slab is
// returned; every node is given back and the record is cleared regardless.
i32 kx_queue_uninit(kx_queue *queue) {
    if (queue == nullptr) return INVALID_ARGUMENT;
    i32 first_err = KX_OK;
    {
        ring_guard guard(queue);
        if (!ready(queue)) return KX_OK;
        kx_queue_node *node = queue->head;
        do {
            kx_queue_node *next = node->next;
            i32 err = give_node(node);
            if (err != KX_OK && first_err == KX_OK) first_err = err;
            node = next;
        } while (node != queue->head);
        clear_ring(queue);
    }
    return first_err;
}
