/*
 * Runs one thread as a message loop, where posted messages, timers, commands and worker
 * completions all end in a handler call on that thread. A post only queues a message. The pump
 * then arms it, which files it in the timer wheel and, for a device operation, hands it to a
 * worker. It comes back through expiry, the done list or kx_frame_complete, and deliver calls the
 * handler, then re-arms or frees it. The queue, lists and wheel carry no lock because only the
 * frame's thread touches them; other threads go through the command ring, the notice and the
 * atomic state words.
 */
#include "base/kx_frame.h"

#include <pthread.h>

#include <cstring>
#include <new>

#include "base/kx_mem.h"
#include "base/kx_time.h"

// Set for the whole life of frame_body. It is what kx_frame_on_thread compares with, so the
// unlocked lists rest on this check.
static thread_local kx_frame *t_frame = nullptr;
static std::atomic<kx_frame *> g_engine_frame{nullptr};

// The two quotas bound one turn of the completion pass, so a long done list or a flood of commands
// cannot hold up due timers. kWaitMs applies only while the tick is injected (wait_ms).
enum : u32 {
    kWaitMs = 10,
    kDoneQuota = 10,
    kCommandQuota = 10,
};

kx_frame_params kx_frame_engine_params() {
    return kx_frame_params{512, 256, 0x40000, true, nullptr, "brivane-engine"};
}
kx_frame_params kx_frame_taskmgr_params() {
    return kx_frame_params{64, 8, 0x40000, false, nullptr, "brivane-taskmgr"};
}

kx_frame *kx_frame_current() {
    return t_frame;
}
bool kx_frame_on_thread(const kx_frame *f) {
    return f && t_frame == f;
}
void kx_frame_set_engine(kx_frame *f) {
    g_engine_frame.store(f, std::memory_order_release);
}
kx_frame *kx_frame_engine() {
    return g_engine_frame.load(std::memory_order_acquire);
}
u32 kx_frame_state(const kx_frame *f) {
    return f->state.load(std::memory_order_acquire);
}
i32 kx_frame_thread_error(const kx_frame *f) {
    return f->thread_error.load(std::memory_order_acquire);
}

// ---- messages ------------------------------------------------------------------

static const kx_dev_param_ops *param_ops(kx_frame *f, const kx_msg *m) {
    // The low byte of the code picks the record's handling: a file open, 520 or 0x208, has index
    // 8. Null means the frame treats the parameter as a bare pointer.
    u32 idx = m->op.code & 0xFF;
    if (!f->params.devices || idx == 0 || idx > KX_OP_INDEX_MAX) return nullptr;
    return &f->params.devices->params[idx];
}

// Frame thread.
static i32 alloc_msg(kx_frame *f, kx_msg **out) {
    // The pool is a fast path and not a limit: once it is empty, messages come from the heap and
    // from_heap tells free_msg where to return them.
    kx_msg *m = f->free_msgs;
    bool heap = false;
    if (m) {
        f->free_msgs = m->next;
    } else {
        void *p = nullptr;
        i32 rc = kx_malloc((u32)sizeof(kx_msg), &p);
        if (rc != 0) return rc;
        m = static_cast<kx_msg *>(p);
        heap = true;
    }
    // Wipes recycled links and state too, so from_heap and slot are set after it. It also leaves
    // live_prev null, as the new head of the live list needs.
    std::memset(m, 0, sizeof *m);
    m->from_heap = heap ? 1 : 0;
    m->slot = -1;
    m->live_next = f->live;
    if (f->live) f->live->live_prev = m;
    f->live = m;
    *out = m;
    return 0;
}

// Frame thread: releases the parameter record and returns the message.
static void free_msg(kx_frame *f, kx_msg *m) {
    // The release goes by op.code, which must therefore still be intact when a message is freed.
    if (m->op.param) {
        const kx_dev_param_ops *ops = param_ops(f, m);
        if (ops && ops->release) ops->release(m->op.param);
        m->op.param = nullptr;
    }
    if (m->live_prev)
        m->live_prev->live_next = m->live_next;
    else
        f->live = m->live_next;
    if (m->live_next) m->live_next->live_prev = m->live_prev;
    if (m->from_heap) {
        kx_free(m);
        return;
    }
    m->next = f->free_msgs;
    f->free_msgs = m;
}

static u32 next_id(kx_frame *f) {
    // Ids skip 0 at the wrap: after 0xFFFFFFFF comes 1.
    u32 id = f->last_id + 1;
    if (id == 0) id = 1;
    f->last_id = id;
    return id;
}

static void enqueue(kx_frame *f, kx_msg *m) {
    // The queue has its own link, qnext, because next chains the free list and the frame's message
    // lists.
    m->qnext = nullptr;
    if (f->queue_last)
        f->queue_last->qnext = m;
    else
        f->queue_first = m;
    f->queue_last = m;
}

void kx_frame_set_last_id(kx_frame *f, u32 last_id) {
    f->last_id = last_id;
}
// Frame thread only.
i32 kx_frame_fail(kx_frame *f, i32 error) {
    if (!f || !kx_frame_on_thread(f)) return FRAME_NOT_ON_THREAD;
    // Zero is refused because loop_error reads 0 as no failure; the loop would simply go on.
    if (error == 0) return INVALID_ARGUMENT;
    if (f->loop_error == 0) f->loop_error = error;
    return 0;
}
kx_poll *kx_frame_poll(kx_frame *f) {
    return f->poll;
}
u32 kx_frame_clock(kx_frame *f) {
    return kx_timer_wheel_clock(&f->wheel);
}

// Whether a device serves this operation: one of the known codes, posted with
// its own device class (kind 0 for a lookup). Anything else would reach no
// worker and end the loop as a machinery error, so it is refused at the post.
static bool device_routes(u16 kind, u16 code) {
    static const u16 known[] = {KX_OP_DNS,       KX_OP_GW_CONNECT, KX_OP_ACCEPT,
                                KX_OP_TCP_RECV,  KX_OP_TCP_SEND,   KX_OP_UDP_RECV,
                                KX_OP_UDP_SEND,  KX_OP_CONNECT,    KX_OP_FILE_OPEN,
                                KX_OP_FILE_READ, KX_OP_FILE_WRITE, KX_OP_FILE_CLOSE,
                                KX_OP_FILE_SYNC};
    bool is_known = false;
    for (u16 k : known)
        is_known = is_known || k == code;
    if (!is_known) return false;
    if (code == KX_OP_DNS) return kind == KX_DEV_NONE;
    if (kind != KX_DEV_FILE && kind != KX_DEV_TCP && kind != KX_DEV_UDP) return false;
    // The kind is exactly one device class by now, so a shared bit means that the code belongs to
    // that class.
    return (kind & code) != 0;
}

// Checks everything before it takes a message, so a refusal leaves no trace. After a 0 the
// operation has not started yet; the next pump arms it, and later failures reach the handler
// instead of the caller.
i32 kx_frame_post(kx_frame *f, const kx_dev_op *op, kx_msg_handler handler, i16 repeats,
                  u32 timeout_ms, u32 *id) {
    if (!kx_frame_on_thread(f)) return FRAME_NOT_ON_THREAD;
    if (!handler) return INVALID_MSG_HANDLER;
    if (!op) return INVALID_ARGUMENT;
    if (op->kind != 0 && op->code != 0 && (op->kind & op->code) == 0) return INVALID_OPERATION_TYPE;
    if ((op->code & 0xFF) > KX_OP_INDEX_MAX) return INVALID_OPERATION_TYPE;
    // A frame without devices carries timers and plain messages only.
    if (op->code != 0 && !f->params.devices) return INVALID_OPERATION_TYPE;
    if (op->code != 0 && !device_routes(op->kind, op->code)) return INVALID_OPERATION_TYPE;
    kx_msg *m = nullptr;
    i32 rc = alloc_msg(f, &m);
    if (rc != 0) return rc;
    m->op = *op;
    m->op.pending = 0;
    // The copied pointer still belongs to the poster. It is cleared before the duplication so that
    // freeing the message can never release the poster's record.
    m->op.param = nullptr;
    if (op->param) {
        const kx_dev_param_ops *ops = param_ops(f, m);
        if (ops && ops->dup) {
            rc = ops->dup(op->param, &m->op.param);
            if (rc != 0) {
                // A failed duplication leaves nothing to release, whatever it wrote into the
                // field.
                m->op.param = nullptr;
                free_msg(f, m);
                return rc;
            }
        } else {
            // Without a duplicator the message carries the poster's own pointer, which must stay
            // valid until the last delivery.
            m->op.param = op->param;
        }
    }
    m->handler = handler;
    m->repeats = repeats;
    m->timeout = timeout_ms;
    m->kind = KX_MSG_NORMAL;
    m->id = next_id(f);
    if (id) *id = m->id;
    enqueue(f, m);
    return 0;
}

i32 kx_frame_timer_start(kx_frame *f, kx_msg_handler handler, i16 repeats, u32 period_ms, u32 tag,
                         u32 user, u32 *id) {
    // A timer is an operation that no worker completes, so its time-out is its period and each
    // expiry is a delivery. With repeats 3 the handler sees 2, 1 and 0 left; with -1 it runs until
    // it is cancelled. A period of 0 gives a single delivery through the done list.
    kx_dev_op op{tag, 2, KX_DEV_NONE, KX_OP_TIMER, 0, nullptr, user};
    return kx_frame_post(f, &op, handler, repeats, period_ms, id);
}

i32 kx_frame_cancel(kx_frame *f, u32 id) {
    if (!kx_frame_on_thread(f)) return FRAME_NOT_ON_THREAD;
    kx_msg *m = nullptr;
    i32 rc = alloc_msg(f, &m);
    if (rc != 0) return rc;
    // The cancel travels through the same queue as the posts, so a message posted just before it
    // is already armed when the cancel looks for it. An id that is no longer held is ignored.
    m->kind = KX_MSG_CANCEL_ID;
    m->id = id;
    enqueue(f, m);
    return 0;
}

i32 kx_frame_cancel_device(kx_frame *f, u32 device, u16 kind) {
    if (!kx_frame_on_thread(f)) return FRAME_NOT_ON_THREAD;
    // Refused here, so that a bad request never reaches the loop as a machinery error.
    if ((kind != KX_DEV_TCP && kind != KX_DEV_UDP) || !f->params.devices)
        return FRAME_INVALID_OPERATION;
    kx_msg *m = nullptr;
    i32 rc = alloc_msg(f, &m);
    if (rc != 0) return rc;
    // Queued behind earlier posts, so operations posted on this socket before the call have been
    // handed to their workers when the device layer searches for them.
    m->kind = KX_MSG_CANCEL_DEVICE;
    m->op.device = device;
    m->op.kind = kind;
    enqueue(f, m);
    return 0;
}

// ---- handling and delivery ---------------------------------------------------------

static i32 deliver(kx_frame *f, kx_msg *m, i32 result, u32 elapsed);

// A message that could not be filed or handed to its worker: its poster
// already had 0 from the post, so the failure reaches it through the handler
// (once, no repeats) and the loop goes on. At the stop nothing is delivered.
static i32 fail_msg(kx_frame *f, kx_msg *m, i32 error) {
    // With no repeats and nothing in flight, deliver frees the message right after the handler.
    m->repeats = 0;
    m->state &= KX_MSG_CANCEL_IN_BATCH;
    m->inflight = 0;
    if (f->state.load(std::memory_order_acquire) == KX_THREAD_STOPPING) {
        free_msg(f, m);
        return 0;
    }
    return deliver(f, m, error, 0);
}

// Arms a message: done list for time-out 0, else the wheel and its worker.
static i32 arm(kx_frame *f, kx_msg *m) {
    // Repeats of 0 or below -1 drop the message without a handler call. This also ends a re-arm
    // with nothing left to do.
    if (m->repeats <= 0 && m->repeats != -1) {
        free_msg(f, m);
        return 0;
    }
    m->state &= KX_MSG_CANCEL_IN_BATCH;
    m->inflight = 0;
    m->result = 0;
    // Also for time-out 0: a cancel delivers it with the time since this point.
    m->start = kx_timer_wheel_clock(&f->wheel);
    // Time-out 0 never reaches the wheel or a worker, even with a device code. The handler runs
    // once from the done list with -1, 0 repeats left and 0 ms elapsed, whatever count was posted.
    if (m->timeout == 0) {
        m->repeats = 0;
        m->state |= KX_MSG_TIMED_OUT;
        kx_msg_list_push_back(&f->done, m, KX_IN_DONE);
        return 0;
    }
    // Filed before it is submitted, so an operation at a worker can be found by a cancel or a
    // time-out. A failed submit must take it out again before delivery frees it.
    i32 rc = kx_timer_wheel_add(&f->wheel, m->timeout, m, &m->slot);
    if (rc != 0) return fail_msg(f, m, rc);
    if (m->op.code != 0 && f->params.devices && f->params.devices->submit) {
        rc = f->params.devices->submit(f, m, f->params.devices->ctx);
        if (rc != 0) {
            kx_timer_wheel_unlink(&f->wheel, m);
            return fail_msg(f, m, rc);
        }
    }
    return 0;
}

static kx_msg *find_in(kx_msg_list *l, u32 id) {
    for (kx_msg *m = l->first; m; m = m->next)
        if (m->id == id) return m;
    return nullptr;
}

static i32 handle_cancel(kx_frame *f, u32 id) {
    kx_msg key;
    // The wheel searches by comparing messages, so an otherwise empty one on the stack carries the
    // id.
    std::memset(&key, 0, sizeof key);
    key.id = id;
    kx_msg *m = nullptr;
    kx_timer_wheel_remove(&f->wheel, &key, kx_msg_same_id, -2, &m);
    if (m) {
        u8 st = m->state & KX_MSG_STATE_MASK;
        // A worker still holds the message, so it cannot be delivered or freed here. The device
        // layer is asked to give it back as cancelled, and kx_frame_complete then reports -2.
        if (st == KX_MSG_QUEUED || st == KX_MSG_RUNNING) {
            const kx_frame_devices *d = f->params.devices;
            return (d && d->cancel) ? d->cancel(f, m, KX_MSG_CANCELLED, d->ctx) : 0;
        }
        // Nobody else holds it, so it goes to the done list and its handler runs later, outside
        // the cancel. A 500 ms timer cancelled after 120 ms gets -2 with 120 elapsed.
        if (m->inflight == 0) {
            m->repeats = 0;
            m->state = (u8)((m->state & KX_MSG_CANCEL_IN_BATCH) | KX_MSG_CANCELLED);
            kx_msg_list_push_back(&f->done, m, KX_IN_DONE);
        }
        return 0;
    }
    if ((m = find_in(&f->expired, id)) != nullptr) {
        // Reached when a handler cancels another message due in the same pass. kx_frame_run_timers
        // takes the 1 down to 0 and the mark turns the result into -2, so this delivery is the
        // last.
        m->repeats = 1;
        m->state |= KX_MSG_CANCEL_IN_BATCH;
    } else if ((m = find_in(&f->done, id)) != nullptr) {
        // Overwrites a waiting time-out, so the handler gets -2 instead of -1.
        m->state = (u8)((m->state & KX_MSG_CANCEL_IN_BATCH) | KX_MSG_CANCELLED);
    } else if ((m = find_in(&f->timed_out, id)) != nullptr) {
        // The worker has already been asked to return it as timed out. The flag makes
        // kx_frame_complete report -2 and drop the remaining repeats.
        m->cancel_after_timeout = 1;
    }
    return 0;
}

static i32 handle(kx_frame *f, kx_msg *m) {
    switch (m->kind) {
    case KX_MSG_CANCEL_ID: {
        // Copied out first: free_msg may put the message back in the pool or free its memory.
        u32 id = m->id;
        free_msg(f, m);
        return handle_cancel(f, id);
    }
    case KX_MSG_CANCEL_DEVICE: {
        u32 device = m->op.device;
        u16 kind = m->op.kind;
        free_msg(f, m);
        const kx_frame_devices *d = f->params.devices;
        return (d && d->cancel_device) ? d->cancel_device(f, device, kind, d->ctx) : 0;
    }
    default:
        return arm(f, m);
    }
}

i32 kx_frame_pump_msgs(kx_frame *f) {
    // Brings the wheel's clock up to date first, since arm measures start times and time-outs from
    // it.
    kx_timer_wheel_tick(&f->wheel);
    while (kx_msg *m = f->queue_first) {
        // Unlinked before it is handled, because a failed arm delivers at once and deliver enters
        // this pump again; the inner call must find a consistent queue.
        f->queue_first = m->qnext;
        if (!f->queue_first) f->queue_last = nullptr;
        m->qnext = nullptr;
        i32 rc = handle(f, m);
        if (rc != 0) return rc;
    }
    return 0;
}

static i32 deliver(kx_frame *f, kx_msg *m, i32 result, u32 elapsed) {
    // On a frame with engine_error, a -1 gives way to the engine-wide error word when that is set.
    if (result == -1 && f->params.engine_error) {
        i32 e = kx_frame_get_error();
        if (e != 0) result = e;
    }
    // The handler gets the message's own op, so the message is re-armed or freed only after it
    // returns; op must not be used later. A message still in flight with no repeats left is kept
    // for its completion.
    m->handler(&m->op, result, m->repeats, elapsed, m->id);
    i32 rc = 0;
    if (m->repeats != 0)
        rc = arm(f, m);
    else if (m->inflight == 0)
        free_msg(f, m);
    if (rc != 0) return rc;
    // Whatever the handler posted or cancelled takes effect before the next delivery, so it can
    // still stop a message later in the same batch.
    return kx_frame_pump_msgs(f);
}

static u32 since(kx_frame *f, const kx_msg *m) {
    // Unsigned subtraction survives the clock's wrap: start 0xFFFFFFFB and clock 5 give 10. A
    // start ahead of the clock counts as 0.
    u32 d = kx_timer_wheel_clock(&f->wheel) - m->start;
    return (i32)d > 0 ? d : 0;
}

i32 kx_frame_run_timers(kx_frame *f) {
    kx_timer_wheel_tick(&f->wheel);
    // Moves the due messages into a frame list and not a local one, so that handle_cancel can find
    // those still waiting while earlier handlers run.
    i32 rc = kx_timer_wheel_expire(&f->wheel, &f->expired);
    if (rc != 0) return rc;
    while (kx_msg *m = kx_msg_list_pop_front(&f->expired)) {
        u8 st = m->state & KX_MSG_STATE_MASK;
        if (st == KX_MSG_QUEUED || st == KX_MSG_RUNNING) {
            // Its completion comes back later; keep it findable for a cancel.
            kx_msg_list_push_back(&f->timed_out, m, KX_IN_TIMED_OUT);
            const kx_frame_devices *d = f->params.devices;
            if (d && d->cancel && (rc = d->cancel(f, m, KX_MSG_TIMED_OUT, d->ctx)) != 0) return rc;
            continue;
        }
        // Already taken back from its worker but still in flight; its completion will deliver it.
        if (m->inflight != 0) continue;
        if (m->repeats > 0) --m->repeats;
        // Reports the nominal time-out as the elapsed time, not the measured one.
        rc = deliver(f, m, (m->state & KX_MSG_CANCEL_IN_BATCH) ? -2 : -1, m->timeout);
        if (rc != 0) return rc;
    }
    return 0;
}

i32 kx_frame_complete(kx_frame *f, kx_msg *m) {
    // Delivery waits for the last completion, since a worker may still be using the message.
    if (m->inflight > 0) return 0;
    // A completion can overtake the time-out or a cancel, so the message may sit in any of these
    // places. It must leave its list before delivery re-files or frees it.
    switch (m->where) {
    case KX_IN_WHEEL:
    case KX_IN_UNTIMED:
        kx_timer_wheel_unlink(&f->wheel, m);
        break;
    case KX_IN_TIMED_OUT:
        kx_msg_list_remove(&f->timed_out, m);
        break;
    case KX_IN_EXPIRED:
        kx_msg_list_remove(&f->expired, m);
        break;
    case KX_IN_DONE:
        kx_msg_list_remove(&f->done, m);
        break;
    default:
        break;
    }
    i32 result;
    switch (m->state & KX_MSG_STATE_MASK) {
    case KX_MSG_QUEUED:
    case KX_MSG_RUNNING:
        result = m->result;
        // A normal completion uses up one repeat, and deliver submits the operation again while
        // some remain. A read posted with -1 and a 5000 ms time-out that finishes after 1200 ms
        // reports its result with 1200 elapsed and starts over.
        if (m->repeats > 0) --m->repeats;
        break;
    case KX_MSG_CANCELLED:
        m->repeats = 0;
        result = -2;
        break;
    case KX_MSG_TIMED_OUT:
        if (m->cancel_after_timeout || (m->state & KX_MSG_CANCEL_IN_BATCH)) {
            m->repeats = 0;
            result = -2;
        } else {
            if (m->repeats > 0) --m->repeats;
            result = -1;
        }
        m->cancel_after_timeout = 0;
        break;
    case KX_MSG_IDLE:
        m->repeats = 0;
        result = 0;
        break;
    default:
        return FRAME_INVALID_OPERATION;
    }
    m->state &= KX_MSG_CANCEL_IN_BATCH;
    return deliver(f, m, result, since(f, m));
}

static i32 run_done(kx_frame *f, u32 max, bool *work) {
    for (u32 i = 0; i < max; ++i) {
        kx_msg *m = kx_msg_list_pop_front(&f->done);
        if (!m) return 0;
        *work = true;
        u8 st = m->state & KX_MSG_STATE_MASK;
        i32 rc;
        if (st == KX_MSG_CANCELLED)
            rc = deliver(f, m, -2, since(f, m));
        else if (st == KX_MSG_TIMED_OUT)
            rc = deliver(f, m, -1, 0);
        else
            rc = FRAME_INVALID_OPERATION;
        if (rc != 0) return rc;
    }
    return 0;
}

// ---- commands ----------------------------------------------------------------------

static void pump_after_command(void *ctx) {
    kx_frame *f = static_cast<kx_frame *>(ctx);
    // The ring's callback returns nothing, so a pump error is parked in loop_error, which the loop
    // reads right after the commands. An earlier error is kept.
    if (f->loop_error == 0) f->loop_error = kx_frame_pump_msgs(f);
}

i32 kx_frame_post_command(kx_frame *f, kx_cmd_handler handler, void *data) {
    if (!handler) return INVALID_MSG_HANDLER;
    if (!f) return INVALID_ARGUMENT;
    return kx_cmd_ring_push(&f->ring, handler, data, nullptr, nullptr);
}

i32 kx_frame_call(kx_frame *f, kx_cmd_handler handler, void *call, kx_handle *event_slot,
                  i32 *result_slot) {
    if (!handler) return INVALID_MSG_HANDLER;
    if (!f || !call || !event_slot || !result_slot) return INVALID_ARGUMENT;
    // The frame's own thread would wait for a command that only it can run.
    if (kx_frame_on_thread(f)) return FRAME_SELF_WAIT;
    i32 rc = kx_event_create(event_slot);
    if (rc != 0) return rc;
    rc = kx_cmd_ring_push(&f->ring, handler, call, result_slot, event_slot);
    if (rc != 0) {
        // The command was never queued, so nobody will signal the event.
        kx_event_close(event_slot);
        return rc;
    }
    rc = kx_event_wait(event_slot);
    i32 crc = kx_event_close(event_slot);
    if (rc != 0) return rc;
    if (crc != 0) return crc;
    // Read only after the wait succeeded, when the result has been written.
    return *result_slot;
}

// ---- the thread --------------------------------------------------------------------

// How long the loop may wait: until the earliest message filed in the wheel
// is due, -1 when none is (untimed ones wait for their worker). A node in the
// slot k places after the current one, its chain's first node laps on, falls
// due once k + 100 x laps 10 ms boundaries have passed since the last expiry;
// `pending` of them have, and the next comes 10 - sub ms after the clock.
static i32 wait_ms(const kx_frame *f) {
    // An injected clock does not follow real time, so no wait can be worked out from it; the loop
    // looks again every 10 ms.
    if (kx_time_tick_injected()) return (i32)kWaitMs;
    const kx_timer_wheel &w = f->wheel;
    u64 best = ~(u64)0;
    for (u32 k = 0; k < KX_WHEEL_SLOTS; ++k) {
        const kx_wheel_node *n = w.slots[(w.current + k) % KX_WHEEL_SLOTS];
        if (!n) continue;
        u64 due = (u64)k + (u64)KX_WHEEL_SLOTS * n->laps;
        if (due < best) best = due;
    }
    if (best == ~(u64)0) return -1;
    if (best <= w.pending) return 0;
    // With the nearest message 5 places on, 2 boundaries pending and sub 3, this gives (5 - 2 - 1)
    // x 10 + 7 = 27 ms. A lap adds 100 places.
    u64 ms = (best - w.pending - 1) * KX_WHEEL_TICK_MS + (KX_WHEEL_TICK_MS - w.sub);
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (i32)ms;
}

static i32 loop(kx_frame *f) {
    const kx_frame_devices *d = f->params.devices;
    while (f->state.load(std::memory_order_acquire) == KX_THREAD_RUNNING) {
        i32 rc = kx_frame_pump_msgs(f);
        if (rc == 0) rc = kx_frame_run_timers(f);
        if (rc != 0) return rc;
        for (;;) {
            bool work = false;
            if (d) {
                for (u32 s = 0; s < d->source_count; ++s) {
                    const kx_frame_source &src = d->sources[s];
                    // The quota keeps one busy source from starving the others, the commands and
                    // the timers; what it leaves is taken on the next turn, as work is then true.
                    for (u32 q = 0; q < src.quota && src.take; ++q) {
                        kx_msg *m = nullptr;
                        if ((rc = src.take(f, d->ctx, &m)) != 0) return rc;
                        if (!m) break;
                        work = true;
                        if ((rc = kx_frame_complete(f, m)) != 0) return rc;
                    }
                }
            }
            if ((rc = run_done(f, kDoneQuota, &work)) != 0) return rc;
            if (kx_cmd_ring_run(&f->ring, kCommandQuota, pump_after_command, f) > 0) work = true;
            // Also picks up kx_frame_fail calls from handlers, so the rest of a pass still runs
            // before the loop ends.
            if (f->loop_error != 0) return f->loop_error;
            if ((rc = kx_frame_run_timers(f)) != 0) return rc;
            if (!work) break;
        }
        // Asked last before sleeping; a yes skips the wait and goes back through the state check.
        if (d && d->has_work && d->has_work(f, d->ctx)) continue;
        kx_poll_wait(f->poll, wait_ms(f));
        // The frame's own notice (posts, commands, stop requests) is drained
        // when it fired. The devices' notices belong to their completion
        // queues, which reset them as the pass empties them.
        if (kx_poll_fired(0, f->poll)) kx_event_reset_handle(f->notice);
    }
    return 0;
}

static i32 setup(kx_frame *f) {
    f->loop_error = 0;
    f->queue_first = f->queue_last = nullptr;
    f->live = nullptr;
    f->free_msgs = nullptr;
    kx_msg_list_init(&f->expired);
    kx_msg_list_init(&f->done);
    kx_msg_list_init(&f->timed_out);
    u32 n = f->params.msg_count;
    if (n) {
        void *p = nullptr;
        i32 rc = kx_malloc(n * (u32)sizeof(kx_msg), &p);
        if (rc != 0) return rc;
        f->msg_pool = static_cast<kx_msg *>(p);
        // Only the links are set here; alloc_msg wipes each message when it is taken.
        for (u32 i = 0; i < n; ++i)
            f->msg_pool[i].next = (i + 1 < n) ? &f->msg_pool[i + 1] : nullptr;
        f->free_msgs = f->msg_pool;
    }
    i32 rc = kx_timer_wheel_init(&f->wheel, f->params.wheel_nodes);
    if (rc != 0) return rc;
    rc = kx_poll_create(KX_POLL_MAX, &f->poll);
    if (rc != 0) return rc;
    // Clears a signal left over from an earlier run of the same frame.
    kx_event_reset_handle(f->notice);
    // Must be the first event in the wait set: the loop tests the frame's notice as number 0, and
    // the devices add theirs afterwards.
    return kx_poll_add_event(f->poll, f->notice_copy);
}

// Drops every message still held (their handlers are never called) and frees
// the frame's pools.
static void teardown(kx_frame *f) {
    // The wheel first: taking its nodes apart touches the messages filed in
    // them, which must still be there.
    kx_timer_wheel_uninit(&f->wheel);
    // free_msg takes the head off the live list, so this ends. It must come before the pool is
    // freed, as it reads the messages and releases their parameter records.
    while (f->live) {
        kx_msg *m = f->live;
        free_msg(f, m);
    }
    f->queue_first = f->queue_last = nullptr;
    kx_msg_list_init(&f->expired);
    kx_msg_list_init(&f->done);
    kx_msg_list_init(&f->timed_out);
    if (f->poll) kx_poll_destroy(f->poll);
    f->poll = nullptr;
    if (f->msg_pool) kx_free(f->msg_pool);
    f->msg_pool = nullptr;
    f->free_msgs = nullptr;
}

static void frame_body(void *arg) {
    kx_frame *f = static_cast<kx_frame *>(arg);
    t_frame = f;
    if (f->params.name) pthread_setname_np(pthread_self(), f->params.name);
    f->thread_id.store(kx_get_current_thread_id());
    // A setup that fails halfway still goes through teardown, which must find empty fields and not
    // those of an earlier run.
    std::memset(&f->wheel, 0, sizeof f->wheel);
    f->msg_pool = nullptr;
    f->poll = nullptr;
    const kx_frame_devices *d = f->params.devices;
    bool devices_started = false;

    i32 rc = setup(f);
    if (rc == 0) kx_cmd_ring_open(&f->ring);
    if (rc == 0 && d && d->start) {
        rc = d->start(f, d->ctx);
        devices_started = (rc == 0);
    }
    // Runs on the frame's thread with the pools, ring and devices ready, so it may post; the
    // loop's first pump arms those messages. A failure skips the loop and the uninit callback.
    if (rc == 0 && f->init) rc = f->init(f->init_arg);
    if (rc == 0) {
        kx_timer_wheel_tick(&f->wheel);
        kx_thread_state_set(&f->state, KX_THREAD_RUNNING);
        rc = loop(f);
        // Also set when the loop ended by an error. From here on fail_msg frees messages without
        // calling their handlers.
        kx_thread_state_set(&f->state, KX_THREAD_STOPPING);
        if (devices_started && d->quiesce) d->quiesce(f, d->ctx);
        if (f->uninit) {
            i32 urc = f->uninit(f->uninit_arg);
            // The loop's error wins over one from the uninit callback.
            if (rc == 0) rc = urc;
        }
    }
    // Nothing queued is left waiting: synchronous callers get an error now.
    kx_cmd_ring_close(&f->ring, rc != 0 ? rc : FRAME_NOT_RUNNING);
    // The workers stop before teardown frees the messages they may hold.
    if (devices_started && d->stop) d->stop(f, d->ctx);
    teardown(f);
    if (rc != 0) {
        // Stored before the state becomes stopped, because kx_frame_start reads it as soon as the
        // state leaves starting.
        f->start_result.store(rc, std::memory_order_release);
        if (f->params.engine_error) kx_frame_set_error(rc);
    }
    f->thread_error.store(rc, std::memory_order_release);
    f->thread_id.store(0);
    t_frame = nullptr;
    kx_thread_set_stopped(&f->state); // last touch of the record
}

i32 kx_frame_create(const kx_frame_params *params, kx_frame **out) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    if (!params) return INVALID_ARGUMENT;
    // The record outlives the engine pool: its owners keep it for the
    // process (a later start reuses it) while the pool goes with every
    // engine_memory_uninit, so it comes from the system heap.
    void *p = nullptr;
    i32 rc = kx_sys_malloc((u32)sizeof(kx_frame), &p);
    if (rc != 0) return rc;
    std::memset(p, 0, sizeof(kx_frame));
    kx_frame *f = new (p) kx_frame();
    // The parameters are copied, but the device table and the name stay pointers and must outlive
    // the frame.
    f->params = *params;
    f->state.store(KX_THREAD_STOPPED);
    f->notice = f->notice_copy = KX_INVALID_HANDLE;
    rc = kx_event_create_manual(&f->notice, &f->notice_copy);
    if (rc == 0) {
        rc = kx_cmd_ring_init(&f->ring, f->notice);
        if (rc != 0) kx_event_close(&f->notice);
    }
    if (rc != 0) {
        f->~kx_frame();
        kx_sys_free(p, (u32)sizeof(kx_frame));
        return rc;
    }
    *out = f;
    return 0;
}

i32 kx_frame_destroy(kx_frame *f) {
    if (!f) return INVALID_ARGUMENT;
    if (f->state.load() != KX_THREAD_STOPPED) return 0; // abandoned: the thread may still use it
    // The stopped state is written while the thread is still leaving, so the record is freed only
    // after the join.
    if (f->thread) kx_thread_join(f->thread);
    f->thread = nullptr;
    if (kx_frame_engine() == f) kx_frame_set_engine(nullptr);
    kx_cmd_ring_uninit(&f->ring);
    kx_event_close(&f->notice);
    f->~kx_frame();
    kx_sys_free(f, (u32)sizeof(kx_frame));
    return 0;
}

i32 kx_frame_start(kx_frame *f, kx_frame_cb init, void *init_arg, kx_frame_cb uninit,
                   void *uninit_arg) {
    if (!f) return INVALID_ARGUMENT;
    u32 s = f->state.load(std::memory_order_acquire);
    if (s != KX_THREAD_STARTING && s != KX_THREAD_STOPPED) return ALREADY_OV_INIT;
    if (kx_frame_on_thread(f)) return ALREADY_OV_INIT;
    if (f->thread) {
        // The previous thread has written 4 and is leaving.
        kx_thread_join(f->thread);
        f->thread = nullptr;
    }
    // Set before the thread exists: the wait below ends on any other value, and a stopped state
    // left from the last run would end it at once.
    f->state.store(KX_THREAD_STARTING, std::memory_order_release);
    f->init = init;
    f->init_arg = init_arg;
    f->uninit = uninit;
    f->uninit_arg = uninit_arg;
    f->start_result.store(0);
    f->thread_error.store(0);
    i32 rc = kx_create_thread(frame_body, f->params.stack_size, f, &f->thread);
    if (rc != 0) {
        // No thread will ever write the state word: answer at once.
        f->start_result.store(rc);
        f->state.store(KX_THREAD_STOPPED, std::memory_order_release);
        return rc;
    }
    // Leaves on running or, after a failed start, on stopped. The state is read again after each
    // wait, so an early return from it does no harm.
    while (f->state.load(std::memory_order_acquire) == KX_THREAD_STARTING)
        kx_thread_state_wait(&f->state, KX_THREAD_STARTING, 20);
    return f->start_result.load(std::memory_order_acquire);
}

i32 kx_frame_stop_for(kx_frame *f, u32 polls) {
    if (!f) return INVALID_ARGUMENT;
    if (kx_frame_on_thread(f)) return FRAME_SELF_WAIT;
    if (!f->thread) return 0;
    kx_thread_wait_stopped_for(&f->state, &f->notice, polls);
    // Joins only a thread that has answered. Otherwise the thread and the state stay as they are,
    // and kx_frame_destroy then leaves the record alone.
    if (f->state.load(std::memory_order_acquire) == KX_THREAD_STOPPED) {
        kx_thread_join(f->thread);
        f->thread = nullptr;
    }
    return 0;
}

i32 kx_frame_stop(kx_frame *f) {
    // 500 polls of 20 ms make the 10 s limit.
    return kx_frame_stop_for(f, 500);
}
