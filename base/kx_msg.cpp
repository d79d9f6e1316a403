/*
 * Links messages into intrusive, unlocked lists and passes commands to one owner thread through a
 * bounded ring; the last functions forward to a frame or hold a shared error code. A push takes a
 * node from the free list under pool_lock, fills it, publishes it in a slot under push_lock and
 * sets the notice event. The owner pops without a lock, gives the node back and runs the handler.
 * The ring needs init, then open, run and close on the owner thread, then uninit.
 */
#include "base/kx_msg.h"

#include <cstring>

#include "base/kx_frame.h"

// ---- message lists -----------------------------------------------------------

void kx_msg_list_init(kx_msg_list *l) {
    l->first = l->last = nullptr;
    l->count = 0;
}

// m must not be on a list: its links are overwritten without unhooking the old neighbours.
void kx_msg_list_push_back(kx_msg_list *l, kx_msg *m, u8 where) {
    m->prev = l->last;
    m->next = nullptr;
    if (l->last)
        l->last->next = m;
    else
        l->first = m;
    l->last = m;
    ++l->count;
    m->where = where;
}

// m must be on l. Membership is not checked, and a message from another list would spoil the count
// and ends of both.
void kx_msg_list_remove(kx_msg_list *l, kx_msg *m) {
    if (m->prev)
        m->prev->next = m->next;
    else
        l->first = m->next;
    if (m->next)
        m->next->prev = m->prev;
    else
        l->last = m->prev;
    m->prev = m->next = nullptr;
    --l->count;
    m->where = KX_IN_NONE;
}

kx_msg *kx_msg_list_pop_front(kx_msg_list *l) {
    kx_msg *m = l->first;
    if (m) kx_msg_list_remove(l, m);
    return m;
}

void kx_msg_list_splice(kx_msg_list *dst, kx_msg_list *src, u8 where) {
    // An empty src must stop here, or dst->last would become null below while dst still held
    // messages.
    if (!src->first) return;
    for (kx_msg *m = src->first; m; m = m->next)
        m->where = where;
    if (dst->last) {
        dst->last->next = src->first;
        src->first->prev = dst->last;
    } else {
        dst->first = src->first;
    }
    dst->last = src->last;
    dst->count += src->count;
    kx_msg_list_init(src);
}

// ---- command ring ------------------------------------------------------------

i32 kx_cmd_ring_init(kx_cmd_ring *r, kx_handle notice) {
    for (u32 i = 0; i < KX_CMD_NODES; ++i) {
        r->nodes[i] = kx_cmd_node{nullptr, nullptr, nullptr, nullptr,
                                  (i + 1 < KX_CMD_NODES) ? (i32)(i + 1) : -1};
        r->slots[i] = nullptr;
    }
    r->free_head = 0;
    r->push_count.store(0);
    r->pop_count.store(0);
    r->open.store(false);
    r->owner_tid.store(0);
    r->notice = notice;
    // Both events get a known value before the first step that can fail, because the failure path
    // hands them to uninit.
    r->space_event = KX_INVALID_HANDLE;
    r->cond.event = KX_INVALID_HANDLE;
    kx_lock_init(&r->pool_lock);
    kx_lock_init(&r->push_lock);
    i32 rc = kx_cond_init(&r->cond);
    if (rc == 0) rc = kx_event_create(&r->space_event);
    if (rc != 0) kx_cmd_ring_uninit(r);
    return rc;
}

i32 kx_cmd_ring_uninit(kx_cmd_ring *r) {
    kx_cond_destroy(&r->cond);
    kx_event_close(&r->space_event);
    kx_lock_destroy(&r->pool_lock);
    kx_lock_destroy(&r->push_lock);
    return 0;
}

void kx_cmd_ring_open(kx_cmd_ring *r) {
    r->owner_tid.store(kx_get_current_thread_id());
    r->open.store(true, std::memory_order_release);
}

// Clears the node, so callers copy out what they still need first. The free list links array
// indexes, not pointers, with -1 as its end.
static void return_node(kx_cmd_ring *r, kx_cmd_node *n) {
    n->handler = nullptr;
    n->data = nullptr;
    n->result_slot = nullptr;
    n->event_slot = nullptr;
    kx_lock_enter(&r->pool_lock);
    n->next_free = r->free_head;
    r->free_head = (i32)(n - r->nodes);
    kx_lock_leave(&r->pool_lock);
    kx_cond_signal(&r->cond);
}

// Frame thread. Pops one node (no lock: only this thread pops).
static kx_cmd_node *pop_node(kx_cmd_ring *r) {
    u32 pc = r->pop_count.load(std::memory_order_relaxed);
    // Equal counts mean an empty ring. The acquire pairs with the release in push, making the slot
    // and the node's fields visible here.
    if (r->push_count.load(std::memory_order_acquire) == pc) return nullptr;
    kx_cmd_node *n = r->slots[pc % KX_CMD_NODES];
    r->pop_count.store(pc + 1, std::memory_order_release);
    kx_event_set_handle(r->space_event);
    return n;
}

void kx_cmd_ring_close(kx_cmd_ring *r, i32 error) {
    r->open.store(false, std::memory_order_release);
    // Wake pushers waiting for a node or a slot; they see the ring closed.
    kx_cond_signal(&r->cond);
    kx_event_set_handle(r->space_event);
    // Once the push lock is free no pusher is half-way through a push.
    kx_lock_enter(&r->push_lock);
    kx_lock_leave(&r->push_lock);
    while (kx_cmd_node *n = pop_node(r)) {
        // Commands still queued are dropped without running. The error is stored before the event
        // is set, so a woken caller finds its result; the event pointer is copied because
        // return_node clears it.
        if (n->result_slot) *n->result_slot = error;
        kx_handle *ev = n->event_slot;
        return_node(r, n);
        if (ev) kx_event_set_handle(*ev);
    }
    r->owner_tid.store(0);
}

i32 kx_cmd_ring_push(kx_cmd_ring *r, kx_cmd_handler handler, void *data, i32 *result_slot,
                     kx_handle *event_slot) {
    if (!handler) return INVALID_MSG_HANDLER;
    bool self = r->owner_tid.load() == kx_get_current_thread_id();
    kx_cmd_node *n = nullptr;
    for (;;) {
        if (!r->open.load(std::memory_order_acquire)) {
            kx_cond_signal(&r->cond); // pass the wake-up on to the next waiter
            return FRAME_NOT_RUNNING;
        }
        kx_lock_enter(&r->pool_lock);
        i32 idx = r->free_head;
        if (idx >= 0) {
            n = &r->nodes[idx];
            r->free_head = n->next_free;
        }
        bool more = r->free_head >= 0;
        kx_lock_leave(&r->pool_lock);
        if (n) {
            // Wake-ups coalesce; hand one on while nodes remain.
            if (more) kx_cond_signal(&r->cond);
            break;
        }
        // The owner is the thread that gives nodes back, so waiting here would block it forever.
        if (self) return FRAME_SELF_WAIT;
        // A wake-up promises nothing: another pusher may have taken the node or the ring may have
        // closed, so the loop checks both again.
        kx_cond_wait(&r->cond, nullptr);
    }
    n->handler = handler;
    n->data = data;
    n->result_slot = result_slot;
    n->event_slot = event_slot;

    kx_lock_enter(&r->push_lock);
    for (;;) {
        // Checked again under the lock: close clears open before passing through push_lock, so a
        // push either publishes before the drain starts or stops here.
        if (!r->open.load(std::memory_order_acquire)) {
            kx_lock_leave(&r->push_lock);
            return_node(r, n);
            return FRAME_NOT_RUNNING;
        }
        u32 pc = r->push_count.load(std::memory_order_relaxed);
        // The unsigned difference counts filled slots even after a wrap: push_count 2 and
        // pop_count 0xFFFFFFFF give 3.
        if (pc - r->pop_count.load(std::memory_order_acquire) < KX_CMD_NODES) break;
        if (self) {
            kx_lock_leave(&r->push_lock);
            return_node(r, n);
            return FRAME_SELF_WAIT;
        }
        kx_event_wait(&r->space_event);
    }
    u32 pc = r->push_count.load(std::memory_order_relaxed);
    r->slots[pc % KX_CMD_NODES] = n;
    // Stored after the slot is filled, since pop_node reads the slot as soon as it sees the new
    // count.
    r->push_count.store(pc + 1, std::memory_order_release);
    // The command is already queued, so an error returned from here does not mean that it will not
    // run.
    i32 rc = kx_event_set_handle(r->notice);
    kx_lock_leave(&r->push_lock);
    return rc;
}

// Returns how many handlers ran; a result equal to max may leave commands queued. Handlers run
// with no ring lock held, so they can push, and such commands run in this same call if max allows.
u32 kx_cmd_ring_run(kx_cmd_ring *r, u32 max, void (*after_each)(void *ctx), void *ctx) {
    u32 ran = 0;
    while (ran < max) {
        kx_cmd_node *n = pop_node(r);
        if (!n) break;
        kx_cmd_handler h = n->handler;
        void *data = n->data;
        // The node goes back first: a synchronous caller may reuse its slot
        // as soon as the handler has signalled.
        return_node(r, n);
        h(data);
        ++ran;
        if (after_each) after_each(ctx);
    }
    return ran;
}

// ---- posting on the calling thread's frame ------------------------------------------

i32 kx_msg_post(const kx_dev_op *op, kx_msg_handler handler, i16 repeats, u32 timeout_ms, u32 *id) {
    return kx_frame_post(kx_frame_current(), op, handler, repeats, timeout_ms, id);
}

i32 kx_timer_start(kx_msg_handler handler, i16 repeats, u32 period_ms, u32 tag, u32 user, u32 *id) {
    return kx_frame_timer_start(kx_frame_current(), handler, repeats, period_ms, tag, user, id);
}

i32 kx_msg_cancel(u32 id) {
    // The frame is looked up from the calling thread, so an id has to be cancelled on the thread
    // that posted it.
    return kx_frame_cancel(kx_frame_current(), id);
}
i32 kx_timer_cancel(u32 id) {
    return kx_frame_cancel(kx_frame_current(), id);
}
i32 kx_msg_cancel_device(u32 device, u16 kind) {
    return kx_frame_cancel_device(kx_frame_current(), device, kind);
}

i32 kx_msg_post_command(kx_cmd_handler handler, void *data) {
    if (!handler) return INVALID_MSG_HANDLER;
    // Unlike the posts above, this targets the engine's frame whichever thread calls.
    kx_frame *f = kx_frame_engine();
    if (!f) return FRAME_NOT_RUNNING;
    return kx_frame_post_command(f, handler, data);
}

// One code for all threads, where the latest store wins. Release and acquire let a reader of a
// code also see what its writer stored before it.
static std::atomic<i32> g_engine_error{0};

i32 kx_frame_set_error(i32 code) {
    g_engine_error.store(code, std::memory_order_release);
    return 0;
}
i32 kx_frame_get_error() {
    return g_engine_error.load(std::memory_order_acquire);
}
