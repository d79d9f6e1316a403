#include "base/kx_socket_reactor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/kx_frame.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_poll.h"
#include "base/kx_thread.h"
#include "base/kx_timer_wheel.h"

namespace {

// One socket with messages at the reactor.
struct sock_record {
    i32 sock; // first word: the set's key
    // Engine thread.
    u32 count;    // submissions the reactor holds (a cancel counts as one more)
    kx_list msgs; // every message of the socket the reactor knows
    u8 close_later;
    // Reactor thread. A queued message's link is the next message of its
    // queue; the last one's (and an unqueued one's) is the tagged record.
    u8 watched; // in the wait set
    kx_msg *read_head, *read_tail;
    kx_msg *write_head, *write_tail;
};

enum : u32 { kInlineMax = 64 };

struct reactor {
    kx_dev_queue queue;
    // Engine thread: transfers finished at their submit, in order.
    kx_msg *inline_done[kInlineMax];
    u32 inline_head = 0, inline_count = 0;
    kx_thread_state state{KX_THREAD_STOPPED};
    kx_thread *thread = nullptr;
    kx_poll *poll = nullptr;
    kx_slab *slab = nullptr;
    kx_set records;
    i32 next_entry = 1; // where the search for a fired socket starts
    bool running = false;
    u32 wait_set_size = KX_REACTOR_WAIT_SET;
};

reactor g;
std::atomic<void (*)()> g_pass_hook{nullptr};

// A link that ends a queue: the record's address with bit 0 set (records are
// at least 8-byte aligned, so the bit never belongs to a message's address).
void *tag(sock_record *r) {
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(r) | 1u);
}
bool is_tag(void *p) {
    return (reinterpret_cast<uintptr_t>(p) & 1u) != 0;
}
sock_record *untag(void *p) {
    return reinterpret_cast<sock_record *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(1));
}

// Reactor thread: the record at the end of a message's link chain.
sock_record *record_of(kx_msg *m) {
    void *p = m->link;
    while (p && !is_tag(p))
        p = static_cast<kx_msg *>(p)->link;
    return untag(p);
}

enum side { SIDE_NONE = -1, SIDE_WRITE = 0, SIDE_READ = 1 };

side side_of(u16 code) {
    switch (code) {
    case KX_OP_ACCEPT:
    case KX_OP_TCP_RECV:
    case KX_OP_UDP_RECV:
        return SIDE_READ;
    case KX_OP_TCP_SEND:
    case KX_OP_UDP_SEND:
    case KX_OP_CONNECT:
    case KX_OP_GW_CONNECT:
        return SIDE_WRITE;
    default:
        return SIDE_NONE;
    }
}

// ---- reactor thread: the queues ----

kx_msg *&head_of(sock_record *r, side s) {
    return s == SIDE_READ ? r->read_head : r->write_head;
}
kx_msg *&tail_of(sock_record *r, side s) {
    return s == SIDE_READ ? r->read_tail : r->write_tail;
}

void queue_append(sock_record *r, side s, kx_msg *m) {
    m->link = tag(r);
    if (!head_of(r, s)) {
        head_of(r, s) = tail_of(r, s) = m;
        return;
    }
    tail_of(r, s)->link = m;
    tail_of(r, s) = m;
}

kx_msg *queue_take_head(sock_record *r, side s) {
    kx_msg *m = head_of(r, s);
    if (!m) return nullptr;
    if (is_tag(m->link))
        head_of(r, s) = tail_of(r, s) = nullptr;
    else
        head_of(r, s) = static_cast<kx_msg *>(m->link);
    m->link = tag(r);
    return m;
}

bool queue_remove(sock_record *r, side s, kx_msg *m) {
    kx_msg *prev = nullptr;
    for (kx_msg *cur = head_of(r, s); cur;
         prev = cur, cur = is_tag(cur->link) ? nullptr : static_cast<kx_msg *>(cur->link)) {
        if (cur != m) continue;
        if (!prev) {
            queue_take_head(r, s);
            return true;
        }
        prev->link = m->link;
        if (tail_of(r, s) == m) tail_of(r, s) = prev;
        m->link = tag(r);
        return true;
    }
    return false;
}

// Interest follows the queues: read while the read queue holds messages,
// write while the write queue does; none takes the socket out of the set. The
// heads also say what readiness means (an accept waits on a listening socket,
// a connect for its outcome), so the wait set asks the system nothing.
i32 update_entry(sock_record *r) {
    i16 interest = (i16)((r->read_head ? KX_POLL_IN : 0) | (r->write_head ? KX_POLL_OUT : 0));
    if (interest == 0) {
        if (r->watched) kx_poll_remove(g.poll, -1, r->sock);
        r->watched = 0;
        return 0;
    }
    u8 role = KX_POLL_ROLE_DATA;
    if (r->read_head && r->read_head->op.code == KX_OP_ACCEPT) {
        role = KX_POLL_ROLE_LISTENING;
    } else if (r->write_head && (r->write_head->op.code == KX_OP_CONNECT ||
                                 r->write_head->op.code == KX_OP_GW_CONNECT)) {
        role = KX_POLL_ROLE_CONNECTING;
    }
    i32 rc = kx_poll_set_socket(g.poll, r->sock, interest, r, role);
    if (rc == 0) r->watched = 1;
    return rc;
}

// Hands a submission back. After this the message (and, when it was the
// socket's last submission here, its record) belongs to the engine thread.
// False when the reactor is being stopped and the completion was dropped.
bool hand_back(kx_msg *m, i32 result) {
    return kx_dev_queue_complete(&g.queue, m, result, &g.state) == 0;
}

// One call of the message's operation; true when it is done (finished, or
// cancelled or timed out, in which case it is not performed any more).
bool perform(kx_msg *m, i32 first, i32 *result) {
    u8 st = kx_dev_msg_state(m);
    if (st == KX_MSG_CANCELLED || st == KX_MSG_TIMED_OUT) {
        *result = -1;
        return true;
    }
    i32 call = first;
    i32 rc = kx_dev_call(&m->op, &call);
    if (call == 0) return false;
    *result = rc;
    return true;
}

i32 socket_error(i32 sock) {
    i32 err = kx_poll_socket_error(sock);
    return err != 0 ? err : SOCKET_CLOSED;
}

// The head of one side after readiness.
void serve_head(sock_record *r, side s) {
    kx_msg *m = head_of(r, s);
    i32 result = 0;
    if (!perform(m, 0, &result)) return;
    queue_take_head(r, s);
    update_entry(r);
    hand_back(m, result);
}

// The fired socket at entry idx.
i32 serve_socket(i32 idx) {
    void *user = nullptr;
    kx_poll_get_user(g.poll, idx, &user);
    sock_record *r = static_cast<sock_record *>(user);
    if (!r) return 0;
    if (kx_poll_has_error(g.poll, idx)) {
        i32 err = kx_poll_get_error(g.poll, idx);
        kx_msg *rm = queue_take_head(r, SIDE_READ);
        kx_msg *wm = queue_take_head(r, SIDE_WRITE);
        if (!rm && !wm) return REACTOR_EMPTY_FIRED;
        // Read once: reading the socket's error clears it, so both heads
        // must get the same value.
        if (err == 0) err = socket_error(r->sock);
        update_entry(r);
        if (rm) hand_back(rm, err);
        if (wm) hand_back(wm, err);
        return 0;
    }
    bool readable = kx_poll_is_readable(g.poll, idx);
    bool writable = kx_poll_is_writable(g.poll, idx);
    if (readable && !r->read_head) return REACTOR_EMPTY_FIRED;
    if (writable && !r->write_head) return REACTOR_EMPTY_FIRED;
    // While the write queue holds a message the record stays alive through
    // the read side's hand-back.
    if (readable) serve_head(r, SIDE_READ);
    if (writable) serve_head(r, SIDE_WRITE);
    return 0;
}

// The next fired socket entry, searched from the one after the socket served
// last and then from the start, so that sockets take turns. Entry 0 is the
// request notice, which every pass serves by draining the request queue.
i32 next_fired() {
    kx_poll *p = g.poll;
    i32 pos;
    if (g.next_entry >= 1 && g.next_entry <= p->highest) {
        pos = g.next_entry - 1;
        if (kx_poll_next_fired(p, &pos) == 0) {
            g.next_entry = pos + 1;
            return pos;
        }
    }
    pos = 0;
    if (kx_poll_next_fired(p, &pos) == 0) {
        g.next_entry = pos + 1;
        return pos;
    }
    return -1;
}

// Every request waiting in the request queue.
i32 drain_requests() {
    for (;;) {
        kx_msg *m = nullptr;
        kx_dev_queue_pop(&g.queue, &m);
        if (!m) return 0;
        u8 st = kx_dev_msg_state(m);
        side s = side_of(m->op.code);
        if (st == KX_MSG_QUEUED || st == KX_MSG_RUNNING) {
            if (s == SIDE_NONE) return REACTOR_BAD_CODE;
            sock_record *r = untag(m->link);
            if (head_of(r, s)) {
                queue_append(r, s, m); // the entry already watches this side
                continue;
            }
            i32 result = 0;
            if (perform(m, 1, &result)) {
                hand_back(m, result);
                continue;
            }
            queue_append(r, s, m);
            i32 rc = update_entry(r);
            if (rc != 0) {
                // A full wait set: fail the operation rather than leave it
                // queued where no readiness would ever reach it.
                queue_remove(r, s, m);
                update_entry(r);
                hand_back(m, rc);
            }
        } else if (st == KX_MSG_CANCELLED || st == KX_MSG_TIMED_OUT) {
            if (s == SIDE_NONE) return REACTOR_BAD_CODE;
            sock_record *r = record_of(m);
            if (queue_remove(r, s, m)) {
                update_entry(r);
                hand_back(m, -1);
            }
            hand_back(m, -1);
        } else {
            return REACTOR_BAD_STATE;
        }
    }
}

void reactor_body(void *) {
    kx_thread_state_set(&g.state, KX_THREAD_RUNNING);
    i32 err = 0;
    while (err == 0) {
        kx_poll_wait(g.poll, -1);
        if (g.state.load(std::memory_order_acquire) != KX_THREAD_RUNNING) break;
        if (void (*hook)() = g_pass_hook.load(std::memory_order_acquire)) hook();
        i32 idx = next_fired();
        if (idx > 0) err = serve_socket(idx);
        if (err == 0) err = drain_requests();
    }
    if (err != 0) kx_frame_set_error(err);
    kx_thread_state_set(&g.state, KX_THREAD_STOPPING);
    kx_thread_set_stopped(&g.state);
}

// ---- engine thread ----

sock_record *find_record(u32 sock) {
    i32 key = (i32)sock;
    void *e = nullptr;
    kx_set_find(&g.records, &key, &e);
    return static_cast<sock_record *>(e);
}

i32 make_record(u32 sock, sock_record **out) {
    void *p = nullptr;
    i32 rc = kx_slab_alloc(g.slab, &p);
    if (rc != 0) return rc;
    sock_record *r = static_cast<sock_record *>(p);
    std::memset(r, 0, sizeof *r);
    r->sock = (i32)sock;
    kx_list_init(&r->msgs);
    rc = kx_set_insert(&g.records, r);
    if (rc != 0) {
        kx_slab_free(g.slab, r);
        return rc;
    }
    *out = r;
    return 0;
}

void free_record(sock_record *r) {
    kx_set_erase(&g.records, r);
    kx_list_clear(&r->msgs);
    if (r->close_later) close(r->sock);
    kx_slab_free(g.slab, r);
}

bool list_remove(kx_list *l, void *item) {
    for (kx_list_node *n = l->head.next; n != &l->head; n = n->next) {
        if (n->item != item) continue;
        kx_list_erase(l, n);
        return true;
    }
    return false;
}

u8 state_of(const kx_msg *m) {
    return (u8)(m->state & KX_MSG_STATE_MASK);
}

} // namespace

void kx_socket_reactor_set_wait_set_size(u32 entries) {
    g.wait_set_size = (entries >= 2 && entries <= KX_POLL_MAX) ? entries : KX_REACTOR_WAIT_SET;
}

void kx_socket_reactor_set_pass_hook(void (*hook)()) {
    g_pass_hook.store(hook, std::memory_order_release);
}

bool kx_socket_reactor_running() {
    return g.running;
}

i32 kx_socket_reactor_init(kx_handle *completion_notice) {
    if (!completion_notice) return INVALID_ARGUMENT;
    if (g.running) return ALREADY_OV_INIT;
    i32 rc = kx_list_pool_init();
    if (rc == 0) rc = kx_set_pool_init();
    if (rc != 0) return rc;
    rc = kx_dev_queue_init(&g.queue, false);
    if (rc != 0) return rc;
    rc = kx_slab_create((u32)sizeof(sock_record), KX_REACTOR_RECORDS, 0, &g.slab);
    if (rc == 0) rc = kx_set_init(&g.records, kx_compare_first_word);
    if (rc == 0) rc = kx_poll_create(g.wait_set_size, &g.poll);
    if (rc == 0) rc = kx_poll_add_event(g.poll, kx_dev_queue_request_notice(&g.queue));
    if (rc == 0) {
        g.next_entry = 1;
        g.state.store(KX_THREAD_STARTING);
        rc = kx_create_thread(reactor_body, 0, nullptr, &g.thread);
    }
    if (rc != 0) {
        if (g.poll) kx_poll_destroy(g.poll);
        g.poll = nullptr;
        if (g.slab) kx_slab_destroy(g.slab);
        g.slab = nullptr;
        kx_dev_queue_uninit(&g.queue);
        g.state.store(KX_THREAD_STOPPED);
        return rc;
    }
    while (g.state.load(std::memory_order_acquire) == KX_THREAD_STARTING)
        kx_thread_state_wait(&g.state, KX_THREAD_STARTING, 20);
    g.running = true;
    *completion_notice = kx_dev_queue_completion_notice(&g.queue);
    return 0;
}

i32 kx_socket_reactor_uninit() {
    if (!g.running) return 0;
    g.running = false;
    u32 expected = KX_THREAD_RUNNING;
    g.state.compare_exchange_strong(expected, KX_THREAD_STOP_REQUESTED);
    // Completions nobody will deliver: release what they hold of the system.
    for (kx_msg *m = nullptr; kx_dev_queue_take(&g.queue, &m) == 0 && m;)
        kx_dev_drop_completion(m);
    kx_handle notice = kx_dev_queue_request_notice(&g.queue);
    kx_thread_wait_stopped(&g.state, &notice);
    if (g.state.load(std::memory_order_acquire) == KX_THREAD_STOPPED) {
        kx_thread_join(g.thread);
    } else {
        // A thread that never answered may still touch the queue and the
        // wait set: leave them to it.
        kx_thread_release(g.thread);
        g.thread = nullptr;
        return 0;
    }
    g.thread = nullptr;
    for (kx_msg *m = nullptr; kx_dev_queue_take(&g.queue, &m) == 0 && m;)
        kx_dev_drop_completion(m);
    g.inline_head = g.inline_count = 0; // transfers hold nothing to release
    while (g.records.count > 0) {
        sock_record *r = static_cast<sock_record *>(g.records.nil.left->element);
        r->close_later = 1; // the engine stops: every socket still here is closed
        free_record(r);
    }
    kx_set_clear(&g.records);
    kx_poll_destroy(g.poll);
    g.poll = nullptr;
    kx_slab_destroy(g.slab);
    g.slab = nullptr;
    kx_dev_queue_uninit(&g.queue);
    return 0;
}

i32 kx_socket_reactor_quiesce(u32 wait_ms) {
    if (!g.running) return 0;
    // A cancel frees no record (only a pop does), so the set stays as it is here.
    for (kx_set_node *n = g.records.nil.left; n != &g.records.nil; n = kx_set_next(&g.records, n))
        if (kx_socket_reactor_cancel_all((u32) static_cast<sock_record *>(n->element)->sock) != 0)
            break;
    for (u32 waited = 0; g.records.count > 0 && waited <= wait_ms;) {
        kx_msg *m = nullptr;
        if (kx_socket_reactor_pop(&m) != 0) break;
        if (m) {
            kx_dev_drop_completion(m);
            continue;
        }
        kx_sleep(1);
        ++waited;
    }
    return g.records.count > 0 ? REACTOR_NO_RECORD : 0;
}

// Engine thread: a transfer that may be tried at its submit.
static bool inline_code(u16 code) {
    return code == KX_OP_TCP_RECV || code == KX_OP_TCP_SEND || code == KX_OP_UDP_RECV ||
           code == KX_OP_UDP_SEND;
}

// Engine thread: one first call of a transfer that is the socket's only
// submission; true when it finished (the message then waits for a pop).
static bool try_inline(sock_record *r, kx_msg *m) {
    if (r->count != 1 || !inline_code(m->op.code) || g.inline_count == kInlineMax) return false;
    i32 call = 1;
    i32 rc = kx_dev_call(&m->op, &call);
    if (!call) return false; // the reactor goes on from where this call stopped
    m->result = (i16)rc;
    g.inline_done[(g.inline_head + g.inline_count) % kInlineMax] = m;
    ++g.inline_count;
    return true;
}

i32 kx_socket_reactor_submit(kx_msg *m) {
    if (!m) return INVALID_ARGUMENT;
    if (state_of(m) != KX_MSG_IDLE || m->inflight != 0) return REACTOR_LOGIC_ERROR;
    if (!g.running) return FRAME_NOT_RUNNING;
    sock_record *r = find_record(m->op.device);
    bool made = false;
    if (!r) {
        i32 rc = make_record(m->op.device, &r);
        if (rc != 0) return rc;
        made = true;
    }
    i32 rc = kx_list_push_back(&r->msgs, m);
    if (rc == 0) {
        ++r->count;
        m->link = tag(r);
        m->state = (u8)((m->state & KX_MSG_CANCEL_IN_BATCH) | KX_MSG_QUEUED);
        m->inflight = 1;
        if (try_inline(r, m)) return 0;
        rc = kx_dev_queue_push_request(&g.queue, m);
        if (rc != 0) {
            --r->count;
            list_remove(&r->msgs, m);
            m->link = nullptr;
            m->state &= KX_MSG_CANCEL_IN_BATCH;
            m->inflight = 0;
        }
    }
    if (rc != 0 && made && r->count == 0) free_record(r);
    return rc;
}

i32 kx_socket_reactor_cancel(kx_msg *m, u8 new_state) {
    if (!m || (new_state != KX_MSG_CANCELLED && new_state != KX_MSG_TIMED_OUT))
        return INVALID_ARGUMENT;
    u8 st = state_of(m);
    if (st != KX_MSG_QUEUED && st != KX_MSG_RUNNING) return REACTOR_LOGIC_ERROR;
    sock_record *r = find_record(m->op.device);
    if (!r) return REACTOR_NO_RECORD;
    kx_dev_msg_set_state(m, new_state);
    ++m->inflight;
    ++r->count;
    i32 rc = kx_dev_queue_push_request(&g.queue, m);
    if (rc != 0) {
        --m->inflight;
        --r->count;
        kx_dev_msg_set_state(m, st);
    }
    return rc;
}

i32 kx_socket_reactor_pop(kx_msg **out) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    if (!g.running) return 0;
    kx_msg *m = nullptr;
    if (g.inline_count > 0) {
        m = g.inline_done[g.inline_head];
        g.inline_head = (g.inline_head + 1) % kInlineMax;
        --g.inline_count;
        if (m->inflight) --m->inflight;
    } else {
        i32 rc = kx_dev_queue_take(&g.queue, &m);
        if (rc != 0 || !m) return rc;
    }
    sock_record *r = find_record(m->op.device);
    if (r) {
        if (r->count > 0) --r->count;
        if (m->inflight == 0) list_remove(&r->msgs, m);
        m->op.pending = (i16)r->msgs.count;
        if (r->count == 0 && r->msgs.count == 0) free_record(r);
    } else {
        m->op.pending = 0;
    }
    *out = m;
    return 0;
}

bool kx_socket_reactor_has_done() {
    return g.inline_count > 0;
}

i32 kx_socket_reactor_pending(u32 sock, u32 *count) {
    if (!count) return INVALID_ARGUMENT;
    *count = 0;
    if (!g.running) return 0;
    sock_record *r = find_record(sock);
    if (r) *count = r->msgs.count;
    return 0;
}

i32 kx_socket_reactor_cancel_all(u32 sock) {
    if (!g.running) return 0;
    sock_record *r = find_record(sock);
    if (!r) return 0;
    kx_frame *f = kx_frame_current();
    // A cancel pushes the message again but leaves the list as it is.
    for (kx_list_node *n = r->msgs.head.next; n != &r->msgs.head; n = n->next) {
        kx_msg *m = static_cast<kx_msg *>(n->item);
        u8 st = state_of(m);
        if (st != KX_MSG_QUEUED && st != KX_MSG_RUNNING) {
            kx_dev_msg_set_state(m, KX_MSG_CANCELLED);
            continue;
        }
        // Out of the wheel, so that its time-out cannot ask for a second cancel.
        if (f && (m->where == KX_IN_WHEEL || m->where == KX_IN_UNTIMED))
            kx_timer_wheel_unlink(&f->wheel, m);
        i32 rc = kx_socket_reactor_cancel(m, KX_MSG_CANCELLED);
        if (rc != 0) return rc;
    }
    return 0;
}

i32 kx_socket_reactor_close_later(u32 sock) {
    if (!g.running) return 0;
    sock_record *r = find_record(sock);
    if (!r || r->count == 0) return 0;
    // Pending operations end with an error now; the number stays ours until
    // the last of them has been taken back.
    shutdown((int)sock, SHUT_RDWR);
    r->close_later = 1;
    return 1;
}
