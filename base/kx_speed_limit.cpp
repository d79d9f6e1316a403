/*
 * Meters byte rates and paces socket traffic to a download and an upload limit. The queue calls
 * copy a request into a slab record and append it to a list in g; on_timer then refills both
 * budgets and runs release_pass on each list, which posts the record's operation to the socket
 * layer or answers a cancelled one through its callback. Each direction has its own limit, budget,
 * queue and wait counter. The state in g has no lock, and until kx_speed_limit_init has set
 * g.ready the queue calls fail and the passes do nothing.
 */
#include "base/kx_speed_limit.h"

#include <cstring>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "base/kx_time.h"

// ---- speed meter -------------------------------------------------------------------------

namespace {

// Ticks 1000 to 1499 all give slot 2. Slot numbers wrap at KX_METER_SLOT_RANGE, which is why they
// are compared through slot_diff and not with a plain minus.
u32 current_slot() {
    u32 ms = 0;
    kx_get_tick_ms(&ms);
    return (ms / KX_METER_SLOT_MS) % KX_METER_SLOT_RANGE;
}

// (b - a) modulo the slot range.
u32 slot_diff(u32 a, u32 b) {
    // From slot 8589918 to slot 2 the wrap is crossed: 8589920 - 8589918 + 2 = 4 slots.
    return b >= a ? b - a : KX_METER_SLOT_RANGE - a + b;
}

// Moves the window's end to one past slot and zeroes the slots it takes in, so bytes from an
// earlier turn of the ring are not counted again. With first 5 and end 10, slot 12 gives b = 13
// and grow = 3: slots 10 to 12 are cleared and first moves to 7, which keeps six slots.
void advance(kx_speed_meter *m, u32 slot) {
    u32 b = (slot + 1) % KX_METER_SLOT_RANGE;
    u32 grow = slot_diff(m->end, b);
    if (grow > KX_METER_BEHIND) return; // behind the window's end: nothing to do
    // After a long pause one turn of the ring clears everything, so the count is capped at six.
    for (u32 k = 0, n = grow < KX_METER_SLOTS ? grow : KX_METER_SLOTS; k < n; ++k)
        m->bytes[((m->end + k) % KX_METER_SLOT_RANGE) % KX_METER_SLOTS] = 0;
    m->end = b;
    if (slot_diff(m->first, b) > KX_METER_SLOTS)
        m->first = (b + KX_METER_SLOT_RANGE - KX_METER_SLOTS) % KX_METER_SLOT_RANGE;
}

} // namespace

void kx_speed_meter_init(kx_speed_meter *m) {
    if (!m) return;
    std::memset(m, 0, sizeof *m);
    m->first = current_slot();
    m->end = (m->first + 1) % KX_METER_SLOT_RANGE;
}

void kx_speed_meter_add(kx_speed_meter *m, u32 bytes) {
    if (!m) return;
    u32 s = current_slot();
    advance(m, s);
    m->bytes[s % KX_METER_SLOTS] += bytes;
}

// Advances first, so slots that passed without traffic count as zeros and the rate falls even when
// nobody adds bytes. 300000 bytes in a full window give 300000 * 1000 / (6 * 500) = 100000 bytes
// per second. The newest slot counts with its whole 500 ms even while it is still running.
i32 kx_speed_meter_get(kx_speed_meter *m, u32 *rate) {
    if (!m || !rate) return 0;
    advance(m, current_slot());
    u32 n = slot_diff(m->first, m->end);
    if (n == 0 || n > KX_METER_SLOTS) return 0;
    // A sum above 4294967 bytes would overflow 32 bits once multiplied by 1000.
    u64 sum = 0;
    for (u32 k = 0; k < n; ++k)
        sum += m->bytes[((m->first + k) % KX_METER_SLOT_RANGE) % KX_METER_SLOTS];
    *rate = (u32)(sum * 1000 / ((u64)n * KX_METER_SLOT_MS));
    return 0;
}

// ---- speed limiter -----------------------------------------------------------------------

namespace {

struct recv_request {
    u32 sock;
    u16 kind;
    u32 cancelled;
    char *buffer;
    u32 length;
    kx_socket_cb cb;
    void *user;
    u32 some;
};

struct send_request {
    u32 sock;
    u16 kind;
    u32 cancelled;
    const char *data;
    u32 length;
    kx_sockaddr addr;
    kx_socket_send_cb cb;
    void *user;
};

// Tested by equality, so 0 is a real limit: the budget then stays 0 and a request with a length
// goes only after its waits are used up.
const i64 NO_LIMIT = -1;

struct limiter {
    bool ready = false;
    i64 download_limit = NO_LIMIT; // bytes per second
    i64 upload_limit = NO_LIMIT;
    i64 download_budget = 0;
    i64 upload_budget = 0;
    u32 receive_size = KX_LIMIT_RECV_SIZE_FREE;
    kx_list recv_queue;
    kx_list send_queue;
    // Passes spent waiting at the queue's head since the last release.
    u32 recv_waits = 0;
    u32 send_waits = 0;
    u32 passes = 0;
    u32 timer_id = 0;
    u32 last_received = 0;
    u32 last_sent = 0;
    kx_speed_meter received;
    kx_speed_meter sent;
    kx_slab *recv_slab = nullptr;
    kx_slab *send_slab = nullptr;
};

limiter g;

u32 pending_of(u32 sock, u16 kind) {
    u32 n = 0;
    kx_socket_pending_count(sock, kind, &n);
    return n;
}

// The record is copied and returned to the slab before the callback runs, so the callback can
// queue a new request and nothing here touches the old record afterwards. The callback gets -2 and
// the socket's pending count.
void answer_cancelled_recv(recv_request *r) {
    recv_request q = *r;
    kx_slab_free(g.recv_slab, r);
    i32 pending = (i32)pending_of(q.sock, q.kind);
    if (q.kind == KX_DEV_UDP) {
        if (q.cb.recvfrom) q.cb.recvfrom(-2, pending, q.buffer, q.length, nullptr, q.user);
    } else if (q.cb.recv) {
        q.cb.recv(-2, pending, q.buffer, q.length, q.user);
    }
}

void answer_cancelled_send(send_request *r) {
    send_request q = *r;
    kx_slab_free(g.send_slab, r);
    if (q.cb) q.cb(-2, (i32)pending_of(q.sock, q.kind), q.data, q.length, q.user);
}

void release_recv_request(recv_request *r) {
    recv_request q = *r;
    kx_slab_free(g.recv_slab, r);
    if (q.kind == KX_DEV_UDP)
        kx_socket_post_recvfrom(q.sock, q.buffer, q.length, q.cb.recvfrom, q.user);
    else
        kx_socket_post_recv(q.sock, q.buffer, q.length, q.cb.recv, q.user, q.some);
}

void release_send_request(send_request *r) {
    send_request q = *r;
    kx_slab_free(g.send_slab, r);
    if (q.kind == KX_DEV_UDP)
        kx_socket_post_sendto(q.sock, q.data, q.length, &q.addr, q.cb, q.user);
    else
        kx_socket_post_send(q.sock, q.data, q.length, q.cb, q.user);
}

template <class R>
u32 length_of(void *item) {
    return static_cast<R *>(item)->length;
}
template <class R>
u32 cancelled_of(void *item) {
    return static_cast<R *>(item)->cancelled;
}

// Takes every cancelled request out of the queue and answers it, wherever it
// waits: one behind a waiting head must not wait for that head.
template <class R>
void answer_cancelled(kx_list *queue, void (*answer)(R *)) {
    kx_list found;
    kx_list_init(&found);
    for (kx_list_node *n = queue->head.next; n != &queue->head;) {
        // Read before the erase, which takes n out of the list.
        kx_list_node *next = n->next;
        // Pushed before it is erased: when the push fails the request stays queued, still marked,
        // and release_pass answers it once it is the head.
        if (cancelled_of<R>(n->item) && kx_list_push_back(&found, n->item) == 0)
            kx_list_erase(queue, n);
        n = next;
    }
    // The callbacks may queue and release again; the queue is consistent now.
    for (void *item = nullptr; kx_list_pop_front(&found, &item) == 0 && item; item = nullptr)
        answer(static_cast<R *>(item));
}

// One release pass over a queue against its budget.
template <class R>
void release_pass(kx_list *queue, i64 limit, i64 *budget, u32 *waits, void (*answer)(R *),
                  void (*release)(R *)) {
    answer_cancelled<R>(queue, answer);
    for (;;) {
        // Read anew each round, since a callback run by answer may have changed the queue.
        kx_list_node *n = queue->head.next;
        if (n == &queue->head) return;
        R *r = static_cast<R *>(n->item);
        if (r->cancelled) {
            kx_list_erase(queue, n);
            answer(r);
            continue;
        }
        // The comparison below is strict, so a request equal to the budget waits. With 8192-byte
        // receives against 20 KB/s each grant is 4096: a budget of 8192 holds one back, 12288 lets
        // it go and leaves 4096, and two grants later the next one goes, 8 KB per 400 ms.
        u32 len = length_of<R>(r);
        if (limit == NO_LIMIT || len == 0) {
            // No limit (or nothing to move): never held back, never charged.
        } else if ((i64)len < *budget) {
            *budget -= len;
        } else if (*waits < KX_LIMIT_MAX_WAITS) {
            // Everything behind the head waits with it, so a small request cannot overtake a large
            // one. Ten passes are counted here; the eleventh falls through to the release,
            // uncharged.
            ++*waits;
            return;
        }
        // Released: within the budget, or after waiting through 10 passes.
        *waits = 0;
        kx_list_erase(queue, n);
        release(r);
    }
}

i64 limit_bytes(i32 kbs) {
    return kbs < 0 ? NO_LIMIT : (i64)kbs * 1024;
}

// The budget of the next 200 ms: a fifth of the limit, plus, while requests
// wait, what was left unused (at most half a second's worth, one receive, at
// least 8 KB). Granting in fifths keeps the amount let through in any window
// of seconds within a fraction of a second's worth of the limit; carrying the
// rest lets requests that never fit a grant exactly (8 KB receives against a
// 20 KB/s limit) still average out at the limit instead of below it. Nothing
// is carried over an idle spell, so it cannot turn into a burst.
i64 next_budget(i64 limit, i64 left, bool waiting) {
    if (limit == NO_LIMIT) return 0; // not used: nothing is held back
    // The 8 KB floor matters for low limits. At 10 KB/s half the limit is 5120, and with the grant
    // of 2048 the budget would end at 7168, so an 8 KB receive could never fit; with the floor it
    // reaches 10240.
    i64 cap = limit / 2 > (i64)KX_LIMIT_RECV_STEP ? limit / 2 : (i64)KX_LIMIT_RECV_STEP;
    if (!waiting || left < 0) left = 0;
    return (left < cap ? left : cap) + limit / 5;
}

void refill() {
    g.download_budget = next_budget(g.download_limit, g.download_budget, g.recv_queue.count > 0);
    g.upload_budget = next_budget(g.upload_limit, g.upload_budget, g.send_queue.count > 0);
}

// Once a second: the traffic since the last look goes into the meters.
void measure() {
    // The totals are 32 bits wide and may wrap; the unsigned subtraction still holds, as from
    // 4294967000 to 200 it gives 496.
    u32 rx = kx_get_tcp_recv_total() + kx_get_udp_recv_total();
    u32 tx = kx_get_tcp_send_total() + kx_get_udp_send_total();
    kx_speed_meter_add(&g.received, rx - g.last_received);
    kx_speed_meter_add(&g.sent, tx - g.last_sent);
    g.last_received = rx;
    g.last_sent = tx;
}

// Engine thread: the 200 ms timer.
i32 on_timer(kx_dev_op *, i32 result, i16, u32, u32) {
    if (result == -2 || !g.ready) return 0;
    if (++g.passes % 5 == 0) measure();
    refill();
    // Must follow refill(), so that this pass spends the new grant.
    kx_speed_limit_release_recv();
    kx_speed_limit_release_send();
    return 0;
}

} // namespace

i32 kx_speed_limit_set(i32 download_kbs, i32 upload_kbs) {
    g.download_limit = limit_bytes(download_kbs);
    g.upload_limit = limit_bytes(upload_kbs);
    if (g.download_limit == NO_LIMIT) {
        g.receive_size = KX_LIMIT_RECV_SIZE_FREE;
    } else {
        // The mask rounds down to a multiple of 8192, which works because the step is a power of
        // two. 100 KB/s gives 51200 and so 49152; 10 KB/s gives 5120, which rounds to 0 and is
        // raised to 8192.
        i64 half = (g.download_limit / 2) & ~(i64)(KX_LIMIT_RECV_STEP - 1);
        g.receive_size = half < KX_LIMIT_RECV_STEP ? KX_LIMIT_RECV_STEP : (u32)half;
    }
    // The first grant, as the timer gives it.
    g.download_budget = next_budget(g.download_limit, 0, false);
    // The 0 for what is left means that nothing saved under the former limit survives a change.
    g.upload_budget = next_budget(g.upload_limit, 0, false);
    return g.download_limit == NO_LIMIT ? -1 : (i32)g.download_limit;
}

void kx_speed_limit_get(u32 *download_kbs, u32 *upload_kbs) {
    if (download_kbs) *download_kbs = (u32)g.download_limit >> 10;
    if (upload_kbs) *upload_kbs = (u32)g.upload_limit >> 10;
}

u32 kx_speed_limit_get_receive_size() {
    return g.receive_size;
}

u32 kx_speed_limit_get_download_speed() {
    u32 rate = 0;
    kx_speed_meter_get(&g.received, &rate);
    return rate;
}

i32 kx_speed_limit_init() {
    if (g.ready) return 0;
    i32 rc = kx_list_pool_init();
    if (rc != 0) return rc;
    kx_list_init(&g.recv_queue);
    kx_list_init(&g.send_queue);
    rc = kx_slab_create((u32)sizeof(recv_request), KX_LIMIT_REQUESTS, 0, &g.recv_slab);
    if (rc == 0) rc = kx_slab_create((u32)sizeof(send_request), KX_LIMIT_REQUESTS, 0, &g.send_slab);
    if (rc == 0) rc = kx_timer_start(on_timer, -1, KX_LIMIT_TIMER_MS, 0, 0, &g.timer_id);
    // Reached with one, both or neither slab created, hence the null checks.
    if (rc != 0) {
        if (g.recv_slab) kx_slab_destroy(g.recv_slab);
        if (g.send_slab) kx_slab_destroy(g.send_slab);
        g.recv_slab = g.send_slab = nullptr;
        return rc;
    }
    i32 down = -1, up = -1;
    kx_cfg_get_int("system.download_limit_speed", &down);
    kx_cfg_get_int("system.upload_limit_speed", &up);
    kx_speed_limit_set(down, up);
    g.recv_waits = g.send_waits = 0;
    g.passes = 0;
    // Starts from the present totals, or the first measure() would put all earlier traffic into
    // one slot.
    g.last_received = kx_get_tcp_recv_total() + kx_get_udp_recv_total();
    g.last_sent = kx_get_tcp_send_total() + kx_get_udp_send_total();
    kx_speed_meter_init(&g.received);
    kx_speed_meter_init(&g.sent);
    g.ready = true;
    return 0;
}

i32 kx_speed_limit_uninit() {
    if (!g.ready) return 0;
    // Cleared first, so the public calls and a late timer run find the limiter off while its
    // queues and slabs are taken apart.
    g.ready = false;
    // The engine stops: queued requests are dropped without a callback.
    for (void *r = nullptr; kx_list_pop_front(&g.recv_queue, &r) == 0 && r; r = nullptr)
        kx_slab_free(g.recv_slab, r);
    for (void *r = nullptr; kx_list_pop_front(&g.send_queue, &r) == 0 && r; r = nullptr)
        kx_slab_free(g.send_slab, r);
    kx_timer_cancel(g.timer_id);
    g.timer_id = 0;
    kx_slab_destroy(g.recv_slab);
    kx_slab_destroy(g.send_slab);
    g.recv_slab = g.send_slab = nullptr;
    return 0;
}

// Stores the data pointer, not the bytes, so the caller must keep them in place at least until the
// request is released or answered. Nothing is sent from here; a later release pass does that.
i32 kx_speed_limit_queue_send(u32 sock, u16 kind, const char *data, u32 length,
                              const kx_sockaddr *addr, kx_socket_send_cb cb, void *user) {
    if (!g.ready) return -1;
    void *p = nullptr;
    i32 rc = kx_slab_alloc(g.send_slab, &p);
    if (rc != 0) return rc;
    send_request *r = static_cast<send_request *>(p);
    std::memset(r, 0, sizeof *r);
    r->sock = sock;
    r->kind = kind;
    r->data = data;
    r->length = length;
    if (addr) r->addr = *addr;
    r->cb = cb;
    r->user = user;
    rc = kx_list_push_back(&g.send_queue, r);
    if (rc != 0) kx_slab_free(g.send_slab, r);
    return rc;
}

// A nonzero return means nothing was queued and the callback will not run for this request.
i32 kx_speed_limit_queue_recv(u32 sock, u16 kind, char *buffer, u32 length, kx_socket_cb cb,
                              void *user, u32 some) {
    if (!g.ready) return -1;
    void *p = nullptr;
    i32 rc = kx_slab_alloc(g.recv_slab, &p);
    if (rc != 0) return rc;
    recv_request *r = static_cast<recv_request *>(p);
    std::memset(r, 0, sizeof *r);
    r->sock = sock;
    r->kind = kind;
    r->buffer = buffer;
    r->length = length;
    r->cb = cb;
    r->user = user;
    r->some = some;
    rc = kx_list_push_back(&g.recv_queue, r);
    if (rc != 0) kx_slab_free(g.recv_slab, r);
    return rc;
}

// Each call counts as a pass, so calls between timer runs use up the head's waits sooner.
void kx_speed_limit_release_recv() {
    if (!g.ready) return;
    release_pass<recv_request>(&g.recv_queue, g.download_limit, &g.download_budget, &g.recv_waits,
                               answer_cancelled_recv, release_recv_request);
}

void kx_speed_limit_release_send() {
    if (!g.ready) return;
    release_pass<send_request>(&g.send_queue, g.upload_limit, &g.upload_budget, &g.send_waits,
                               answer_cancelled_send, release_send_request);
}

// Unlike on_timer it leaves g.passes alone and does not feed the meters.
void kx_speed_limit_tick(bool do_refill) {
    if (!g.ready) return;
    if (do_refill) refill();
    kx_speed_limit_release_recv();
    kx_speed_limit_release_send();
}

// Cancelled requests are counted too, until a release pass has answered them.
i32 kx_speed_limit_count_queued(u32 sock, u16 kind, u32 *count) {
    if (!count) return INVALID_ARGUMENT;
    *count = 0;
    if (!g.ready) return 0;
    for (kx_list_node *n = g.recv_queue.head.next; n != &g.recv_queue.head; n = n->next) {
        recv_request *r = static_cast<recv_request *>(n->item);
        if (r->sock == sock && r->kind == kind) ++*count;
    }
    for (kx_list_node *n = g.send_queue.head.next; n != &g.send_queue.head; n = n->next) {
        send_request *r = static_cast<send_request *>(n->item);
        if (r->sock == sock && r->kind == kind) ++*count;
    }
    return 0;
}

// Only sets marks, so no callback runs inside this call and the lists do not change during the
// walk.
i32 kx_speed_limit_cancel_queued(u32 sock, u16 kind) {
    if (!g.ready) return 0;
    for (kx_list_node *n = g.recv_queue.head.next; n != &g.recv_queue.head; n = n->next) {
        recv_request *r = static_cast<recv_request *>(n->item);
        if (r->sock == sock && r->kind == kind) r->cancelled = 1;
    }
    for (kx_list_node *n = g.send_queue.head.next; n != &g.send_queue.head; n = n->next) {
        send_request *r = static_cast<send_request *>(n->item);
        if (r->sock == sock && r->kind == kind) r->cancelled = 1;
    }
    return 0;
}
