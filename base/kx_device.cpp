/*
 * Carries socket and file operations from an engine thread to worker threads and back.
 * kx_dev_param_table copies and frees an operation's parameter record, and kx_dev_call runs the
 * operation through kx_dev_ops. A message goes in by kx_dev_queue_submit, is fetched by the worker
 * with kx_dev_queue_pop, handed back with kx_dev_queue_complete and collected with
 * kx_dev_queue_take; on a withdrawable pair a cancel can bring it back sooner through the pending
 * list. The queue lock decides between a cancel and a pop. A worker record is counted by
 * reference, so a thread that does not stop in time can still use it.
 */
#include "base/kx_device.h"

#include <errno.h>

#include <cstring>
#include <new>

#include "base/kx_digest.h"
#include "base/kx_mem.h"
#include "base/kx_poll.h"
#include "base/kx_queue.h"
#include "base/kx_socket.h"

// ---- parameter records ---------------------------------------------------------

static i32 dup_plain(const void *src, void **copy, u32 size) {
    *copy = nullptr;
    void *p = nullptr;
    // The copy is shallow: pointers inside the record still name the caller's memory. On failure
    // *copy stays null, which the release functions accept.
    i32 rc = kx_malloc(size, &p);
    if (rc != 0) return rc;
    std::memcpy(p, src, size);
    *copy = p;
    return 0;
}

// The record and its own NUL-terminated text in one block.
static i32 dup_with_text(const void *src, u32 size, const char *text, u32 text_len, void **copy,
                         char **text_copy) {
    *copy = nullptr;
    u32 n = 0;
    if (text) {
        // A text_len of 0 means that the length is unknown: the text is read to its NUL, at most
        // 0xFFFF characters. A text_len of 9 over "host" and its NUL gives n = 4.
        u32 limit = text_len ? text_len : 0xFFFFu;
        while (n < limit && text[n] != '\0')
            ++n;
    }
    void *p = nullptr;
    // Record and text share one allocation, so release_param frees both with a single kx_free. The
    // extra byte holds the NUL even for a null or empty text.
    i32 rc = kx_malloc(size + n + 1, &p);
    if (rc != 0) return rc;
    std::memcpy(p, src, size);
    char *t = static_cast<char *>(p) + size;
    if (n) std::memcpy(t, text, n);
    t[n] = '\0';
    *text_copy = t;
    *copy = p;
    return 0;
}

static i32 dup_dns(const void *src, void **copy) {
    const kx_dev_dns_param *s = static_cast<const kx_dev_dns_param *>(src);
    char *t = nullptr;
    i32 rc = dup_with_text(s, (u32)sizeof *s, s->name, s->name_len, copy, &t);
    if (rc != 0) return rc;
    kx_dev_dns_param *d = static_cast<kx_dev_dns_param *>(*copy);
    d->name = t;
    d->name_len = (u32)std::strlen(t) + 1;
    d->own_result = 0;
    // Without a result array from the caller the answer goes into the copy's own_result, which has
    // room for one entry, so count is cut to 1. The pointer has to be set here, after the copying,
    // because it points into the new block.
    if (!d->result) {
        d->result = &d->own_result;
        if (d->count > 1) d->count = 1;
    }
    return 0;
}

static i32 dup_open(const void *src, void **copy) {
    const kx_dev_open_param *s = static_cast<const kx_dev_open_param *>(src);
    char *t = nullptr;
    i32 rc = dup_with_text(s, (u32)sizeof *s, s->path, s->path_len, copy, &t);
    if (rc != 0) return rc;
    kx_dev_open_param *d = static_cast<kx_dev_open_param *>(*copy);
    d->path = t;
    d->path_len = (u32)std::strlen(t) + 1;
    return 0;
}

static i32 dup_accept(const void *src, void **copy) {
    (void)src;
    // The caller's record is ignored. The socket starts as KX_DEV_NO_HANDLE so that
    // kx_dev_drop_completion can tell an accepted connection from none.
    kx_dev_accept_param zero{KX_DEV_NO_HANDLE, {0, 0, 0}};
    return dup_plain(&zero, copy, (u32)sizeof zero);
}
static i32 dup_tcp(const void *src, void **copy) {
    return dup_plain(src, copy, (u32)sizeof(kx_dev_tcp_param));
}
static i32 dup_udp(const void *src, void **copy) {
    return dup_plain(src, copy, (u32)sizeof(kx_dev_udp_param));
}
static i32 dup_addr(const void *src, void **copy) {
    return dup_plain(src, copy, (u32)sizeof(kx_sockaddr));
}
static i32 dup_rw(const void *src, void **copy) {
    return dup_plain(src, copy, (u32)sizeof(kx_dev_rw_param));
}
static void release_param(void *copy) {
    if (copy) kx_free(copy);
}
// A lent block still in the record belongs to the record (kx_device.h).
static void release_rw(void *copy) {
    kx_dev_rw_param *p = static_cast<kx_dev_rw_param *>(copy);
    if (p && p->lent == KX_DEV_RW_LENT && p->buf) kx_sys_free(p->buf, 0);
    release_param(copy);
}

// The rows follow the order of kx_dev_ops, so a new operation needs its place in both tables. A
// null pair means that there is no record to copy or free.
const kx_dev_param_ops kx_dev_param_table[KX_OP_INDEX_MAX + 1] = {
    {nullptr, nullptr},          // 0 timer
    {dup_dns, release_param},    // 1 DNS lookup, gateway connect
    {dup_accept, release_param}, // 2 accept
    {dup_tcp, release_param},    // 3 TCP receive
    {dup_tcp, release_param},    // 4 TCP send
    {dup_udp, release_param},    // 5 UDP receive
    {dup_udp, release_param},    // 6 UDP send
    {dup_addr, release_param},   // 7 connect
    {dup_open, release_param},   // 8 file open
    {dup_rw, release_rw},        // 9 file read
    {dup_rw, release_rw},        // 10 file write
    {nullptr, nullptr},          // 11 file close
    {nullptr, nullptr},          // 12 file data sync
};

// ---- traffic totals -------------------------------------------------------------

static std::atomic<u32> g_tcp_recv{0}, g_udp_recv{0}, g_tcp_send{0}, g_udp_send{0};

u32 kx_get_tcp_recv_total() {
    return g_tcp_recv.load(std::memory_order_relaxed);
}
u32 kx_get_udp_recv_total() {
    return g_udp_recv.load(std::memory_order_relaxed);
}
u32 kx_get_tcp_send_total() {
    return g_tcp_send.load(std::memory_order_relaxed);
}
u32 kx_get_udp_send_total() {
    return g_udp_send.load(std::memory_order_relaxed);
}
void kx_dev_reset_totals() {
    g_tcp_recv.store(0, std::memory_order_relaxed);
    g_udp_recv.store(0, std::memory_order_relaxed);
    g_tcp_send.store(0, std::memory_order_relaxed);
    g_udp_send.store(0, std::memory_order_relaxed);
}

// ---- socket operations ---------------------------------------------------------------

static std::atomic<kx_dev_gateway_fn> g_gateway_fn{nullptr};

void kx_dev_set_gateway_fn(kx_dev_gateway_fn fn) {
    g_gateway_fn.store(fn);
}

// An operation gets *call nonzero the first time and 0 when it is resumed. On return 1 means
// finished with this result and 0 means run it again once the device is ready, so the caller must
// keep the same word between the calls.
static i32 finish(i32 *call, i32 result) {
    *call = 1;
    return result;
}
static i32 not_yet(i32 *call) {
    *call = 0;
    return 0;
}
// The transfers and the connect stand on the platform primitives, which retry
// interrupted calls and answer -2 when the call would block.

// First call: start the connect; later calls: the socket's pending error.
static i32 connect_to(kx_dev_op *op, const kx_sockaddr &addr, i32 *call) {
    // The resumed call must not connect again; the outcome of a connect under way is read as the
    // socket's error, 0 for success.
    if (*call == 0) return finish(call, kx_poll_socket_error((i32)op->device));
    i32 rc = kx_sock_connect(op->device, &addr);
    return rc == -2 ? not_yet(call) : finish(call, rc);
}

static i32 op_gateway_connect(kx_dev_op *op, i32 *call) {
    if (*call == 0) return finish(call, kx_poll_socket_error((i32)op->device));
    kx_dev_gateway_fn fn = g_gateway_fn.load();
    kx_sockaddr gw{};
    if (!fn || fn(&gw) != 0) return finish(call, EHOSTUNREACH);
    return connect_to(op, gw, call);
}

static i32 op_accept(kx_dev_op *op, i32 *call) {
    kx_dev_accept_param *p = static_cast<kx_dev_accept_param *>(op->param);
    u32 s = KX_SOCKET_NONE;
    kx_sockaddr peer{};
    i32 rc = kx_sock_accept(op->device, &s, &peer);
    if (rc == -2) return not_yet(call);
    if (rc != 0) return finish(call, rc);
    if (p) {
        p->sock = s;
        p->peer = peer;
    } else {
        // Nobody can receive the socket without a record, and it would stay open for good if it
        // were not closed here.
        kx_sock_close(s);
    }
    return finish(call, 0);
}

static i32 op_tcp_recv(kx_dev_op *op, i32 *call) {
    kx_dev_tcp_param *p = static_cast<kx_dev_tcp_param *>(op->param);
    if (!p) return finish(call, INVALID_ARGUMENT);
    // An empty request has to end here: a receive of 0 bytes would return n = 0 and be taken for a
    // closed connection below. A resumed call continues from done, so with len 100 and done 60 it
    // asks for 40 bytes at buf + 60.
    if (p->done >= p->len || (p->any && p->done > 0)) return finish(call, 0);
    for (;;) {
        u32 n = 0;
        i32 rc = kx_sock_recv(op->device, reinterpret_cast<char *>(p->buf + p->done),
                              p->len - p->done, &n);
        if (rc == -2) return not_yet(call);
        if (rc != 0) return finish(call, rc);
        if (n == 0) return finish(call, SOCKET_CLOSED);
        p->done += n;
        g_tcp_recv.fetch_add(n, std::memory_order_relaxed);
        if (p->any || p->done >= p->len) return finish(call, 0);
    }
}

static i32 op_tcp_send(kx_dev_op *op, i32 *call) {
    kx_dev_tcp_param *p = static_cast<kx_dev_tcp_param *>(op->param);
    if (!p) return finish(call, INVALID_ARGUMENT);
    while (p->done < p->len) {
        u32 n = 0;
        i32 rc = kx_sock_send(op->device, reinterpret_cast<const char *>(p->buf + p->done),
                              p->len - p->done, &n);
        if (rc == -2) return not_yet(call);
        if (rc != 0) return finish(call, rc);
        if (n == 0) return not_yet(call); // no room now; wait for writability
        p->done += n;
        g_tcp_send.fetch_add(n, std::memory_order_relaxed);
    }
    return finish(call, 0);
}

static i32 op_udp_recv(kx_dev_op *op, i32 *call) {
    kx_dev_udp_param *p = static_cast<kx_dev_udp_param *>(op->param);
    if (!p) return finish(call, INVALID_ARGUMENT);
    u32 n = 0;
    kx_sockaddr from{};
    i32 rc = kx_sock_recvfrom(op->device, reinterpret_cast<char *>(p->buf), p->len, &n, &from);
    if (rc == -2) return not_yet(call);
    if (rc != 0) return finish(call, rc);
    // One datagram ends the operation whatever its size; an empty one is a success with done = 0,
    // unlike n = 0 in op_tcp_recv. The record's address is written only on success.
    p->done = n;
    p->addr = from;
    g_udp_recv.fetch_add(n, std::memory_order_relaxed);
    return finish(call, 0);
}

static i32 op_udp_send(kx_dev_op *op, i32 *call) {
    kx_dev_udp_param *p = static_cast<kx_dev_udp_param *>(op->param);
    if (!p) return finish(call, INVALID_ARGUMENT);
    u32 n = 0;
    i32 rc =
        kx_sock_sendto(op->device, reinterpret_cast<const char *>(p->buf), p->len, &p->addr, &n);
    if (rc == -2) return not_yet(call);
    if (rc != 0) return finish(call, rc);
    p->done = n;
    g_udp_send.fetch_add(n, std::memory_order_relaxed);
    return finish(call, 0);
}

static i32 op_connect(kx_dev_op *op, i32 *call) {
    const kx_sockaddr *a = static_cast<const kx_sockaddr *>(op->param);
    if (!a) return finish(call, INVALID_ARGUMENT);
    return connect_to(op, *a, call);
}

// ---- file operations ---------------------------------------------------------------------

static kx_file_handle handle_of(const kx_dev_op *op) {
    return op->device == KX_DEV_NO_HANDLE ? (kx_file_handle)KX_FILE_INVALID
                                          : (kx_file_handle)op->device;
}

static void close_open(kx_dev_op *op) {
    if (op->device != KX_DEV_NO_HANDLE) kx_file_close(handle_of(op));
    // Cleared so that a later kx_dev_drop_completion on the same message does not close the handle
    // a second time.
    op->device = KX_DEV_NO_HANDLE;
}

enum : u32 { kFreeSpaceReserveKb = 500 };

static i32 op_file_open(kx_dev_op *op, i32 *call) {
    kx_dev_open_param *p = static_cast<kx_dev_open_param *>(op->param);
    if (!p || !p->path) return finish(call, INVALID_ARGUMENT);
    // Only the first call opens the file and checks the room. A resumed call comes in with the
    // handle in device and the size reached so far in actual, and goes straight on to the next
    // growth step.
    if (*call) {
        op->device = KX_DEV_NO_HANDLE;
        kx_file_handle h = KX_FILE_INVALID;
        i32 rc = kx_file_open(p->path, p->mode & 1, &h);
        if (rc != 0) return finish(call, rc);
        op->device = (u32)h;
        if (p->expected) {
            rc = kx_file_get_size(h, &p->actual);
            if (rc != 0) {
                close_open(op);
                return finish(call, rc);
            }
            u32 free_kb = 0;
            if (p->expected > p->actual && kx_get_free_disk(p->path, &free_kb) == 0) {
                u64 growth_kb = (p->expected - p->actual) / 1024;
                // The reserve is tested first because the unsigned free_kb - kFreeSpaceReserveKb
                // would otherwise wrap. Growing from 2 MB to 10 MB needs 8192 KB; with 8000 KB
                // free only 7500 count, so the open ends with DISK_SPACE_SHORT.
                if (free_kb < kFreeSpaceReserveKb || growth_kb > free_kb - kFreeSpaceReserveKb) {
                    close_open(op);
                    return finish(call, DISK_SPACE_SHORT);
                }
            }
        }
    }
    if (!p->expected || p->actual == p->expected) return finish(call, 0);
    if (p->actual > p->expected) {
        close_open(op);
        return finish(call, FILE_LARGER_THAN_EXPECTED);
    }
    i32 rc = kx_file_grow(handle_of(op), (u32)p->expected, (u32)(p->expected >> 32), &p->actual);
    if (rc != 0) {
        close_open(op);
        return finish(call, rc);
    }
    // kx_file_grow may stop short of the goal; the operation then asks to be called again, so a
    // long growth is spread over several calls.
    if (p->actual < p->expected) return not_yet(call);
    // Grown: open it afresh, so the handle starts without the growth's position.
    close_open(op);
    kx_file_handle h = KX_FILE_INVALID;
    rc = kx_file_open(p->path, p->mode & 1, &h);
    if (rc == 0) op->device = (u32)h;
    return finish(call, rc);
}

static_assert(sizeof(kx_dev_hash_lane) <= KX_DEV_HASH_SLOT, "a hash lane fits its slot");

// Reads up to `want` bytes of a hashing read's range at pos into room: the
// bytes read, or the error (END_OF_FILE before the range's end).
static i32 hash_chunk(kx_dev_op *op, u64 pos, u32 want, u8 *room, u32 *got) {
    *got = 0;
    if (!want) return 0;
    i32 rc = kx_file_read_at(handle_of(op), room, want, (u32)pos, (u32)(pos >> 32), got);
    // A read of no bytes must become an error here: hash_range repeats until each range is done
    // and would otherwise loop without progress.
    if (rc == 0 && *got == 0) rc = END_OF_FILE;
    return rc;
}

// A hashing read: each round reads the next piece of every range not yet
// done into its share of the room, hashes the length they all got side by
// side, and the rest of each piece on its own.
static i32 hash_range(kx_dev_op *op, kx_dev_rw_param *p, i32 *call) {
    if (!p->buf || !p->lanes || p->lanes > KX_DEV_HASH_LANES) return finish(call, INVALID_ARGUMENT);
    // The room behind the head is split evenly and each share is rounded down to whole 64-byte
    // SHA-1 blocks: 200000 bytes for 3 lanes give 66666, cut to 66624. A room with less than 64
    // bytes per lane gives 0 and is refused.
    const u32 share = (p->hash / p->lanes) & ~63u;
    if (!share) return finish(call, INVALID_ARGUMENT);
    u8 *room = p->buf + KX_DEV_HASH_HEAD;
    for (;;) {
        kx_sha1_ctx *ctx[KX_DEV_HASH_LANES];
        const void *data[KX_DEV_HASH_LANES];
        kx_dev_hash_lane *lane[KX_DEV_HASH_LANES];
        u32 got[KX_DEV_HASH_LANES];
        u32 n = 0, common = 0;
        for (u32 i = 0; i < p->lanes; ++i) {
            kx_dev_hash_lane *l =
                reinterpret_cast<kx_dev_hash_lane *>(p->buf + i * KX_DEV_HASH_SLOT);
            if (l->done >= l->len) continue;
            const u32 left = l->len - l->done;
            u8 *at = room + i * share;
            i32 rc = hash_chunk(op, l->pos + l->done, left < share ? left : share, at, &got[n]);
            // An error leaves before any byte of this round is hashed, so each lane's context
            // still matches its done.
            if (rc != 0) return finish(call, rc);
            ctx[n] = &l->ctx;
            data[n] = at;
            lane[n] = l;
            if (!n || got[n] < common) common = got[n];
            ++n;
        }
        if (!n) break;
        // The lanes run together only over the shortest piece. With 4096, 4096 and 1000 bytes
        // read, 1000 of each are hashed side by side, then 3096, 3096 and 0 one by one.
        kx_sha1_update_lanes(ctx, data, common, n);
        for (u32 k = 0; k < n; ++k) {
            kx_sha1_update(ctx[k], static_cast<const u8 *>(data[k]) + common, got[k] - common);
            lane[k]->done += got[k];
            p->done += got[k];
        }
    }
    return finish(call, 0);
}

static i32 op_file_read(kx_dev_op *op, i32 *call) {
    kx_dev_rw_param *p = static_cast<kx_dev_rw_param *>(op->param);
    if (!p) return finish(call, INVALID_ARGUMENT);
    if (p->hash) return hash_range(op, p, call);
    while (p->done < p->len) {
        u64 pos = p->pos + p->done;
        u32 n = 0;
        i32 rc = kx_file_read_at(handle_of(op), p->buf + p->done, p->len - p->done, (u32)pos,
                                 (u32)(pos >> 32), &n);
        if (rc != 0) return finish(call, rc);
        if (n == 0) return finish(call, END_OF_FILE);
        p->done += n;
    }
    return finish(call, 0);
}

// A gathered write: the pieces in place.
static i32 write_pieces(kx_dev_op *op, kx_dev_rw_param *p, i32 *call) {
    // buf holds a list of pieces here, not the data. The lengths are summed in 64 bits so that a
    // total beyond 32 bits cannot wrap round to equal len.
    const kx_dev_write_pieces *w = reinterpret_cast<const kx_dev_write_pieces *>(p->buf);
    if (!w || w->count > KX_DEV_WRITE_PIECES) return finish(call, INVALID_ARGUMENT);
    u64 total = 0;
    for (u32 i = 0; i < w->count; ++i)
        total += w->piece[i].len;
    if (total != p->len) return finish(call, INVALID_ARGUMENT);
    if (p->done < p->len) {
        u32 n = 0;
        i32 rc = kx_file_write_pieces_at(handle_of(op), w->piece, w->count, p->pos, p->done, &n);
        p->done += n;
        if (rc != 0) return finish(call, rc);
    }
    if (p->writeback) kx_file_start_writeback(handle_of(op), p->pos, p->len);
    return finish(call, 0);
}

static i32 op_file_write(kx_dev_op *op, i32 *call) {
    kx_dev_rw_param *p = static_cast<kx_dev_rw_param *>(op->param);
    if (!p) return finish(call, INVALID_ARGUMENT);
    if (p->pieces) return write_pieces(op, p, call);
    while (p->done < p->len) {
        u64 pos = p->pos + p->done;
        u32 n = 0;
        i32 rc = kx_file_write_at(handle_of(op), p->buf + p->done, p->len - p->done, (u32)pos,
                                  (u32)(pos >> 32), &n);
        // Counted before the error is looked at, so done tells how many bytes were reported
        // written even when the write fails halfway.
        p->done += n;
        if (rc != 0) return finish(call, rc);
        if (n == 0) return finish(call, KX_FILE_ERR_DISK_FULL); // never spin on a refused write
    }
    // The device starts on the bytes now rather than all at the next sync; a
    // failed hint changes nothing about the write.
    if (p->writeback) kx_file_start_writeback(handle_of(op), p->pos, p->len);
    return finish(call, 0);
}

static i32 op_file_close(kx_dev_op *op, i32 *call) {
    i32 rc = kx_file_close(handle_of(op));
    return finish(call, rc);
}

static i32 op_file_sync(kx_dev_op *op, i32 *call) {
    return finish(call, kx_file_datasync(handle_of(op)));
}

const kx_dev_fn kx_dev_ops[KX_OP_INDEX_MAX + 1] = {
    nullptr,     op_gateway_connect, op_accept,    op_tcp_recv,  op_tcp_send,   op_udp_recv,
    op_udp_send, op_connect,         op_file_open, op_file_read, op_file_write, op_file_close,
    op_file_sync,
};

i32 kx_dev_call(kx_dev_op *op, i32 *call) {
    // A null op falls to index 0 and is refused. A DNS lookup shares index 1 with the gateway
    // connect, so it is refused by its whole code; it would otherwise run op_gateway_connect.
    u32 idx = op ? (op->code & 0xFFu) : 0;
    if (idx == 0 || idx > KX_OP_INDEX_MAX || op->code == KX_OP_DNS) {
        *call = 1;
        return INVALID_OPERATION_TYPE;
    }
    return kx_dev_ops[idx](op, call);
}

// ---- message state seen from two threads -----------------------------------------------

u8 kx_dev_msg_state(kx_msg *m) {
    return std::atomic_ref<u8>(m->state).load(std::memory_order_acquire) & KX_MSG_STATE_MASK;
}

void kx_dev_msg_set_state(kx_msg *m, u8 state) {
    std::atomic_ref<u8> s(m->state);
    // The release store pairs with the acquire load in kx_dev_msg_state: whoever sees the new
    // state also sees what was written before it. The cancel bit is carried over. Load and store
    // are two steps, so two writers must not overlap.
    s.store((u8)((s.load(std::memory_order_relaxed) & KX_MSG_CANCEL_IN_BATCH) |
                 (state & KX_MSG_STATE_MASK)),
            std::memory_order_release);
}

void kx_dev_drop_completion(kx_msg *m) {
    // A cancel pushes a message again, so the reactor may be writing the
    // result of that second hand-back while the stop drops the first.
    if (!m || std::atomic_ref<i16>(m->result).load(std::memory_order_relaxed) != 0) return;
    // A successful open or accept holds a handle that nobody will collect any more. Both branches
    // clear it after closing, so a message dropped twice closes it once.
    if (m->op.code == KX_OP_FILE_OPEN) {
        close_open(&m->op);
    } else if (m->op.code == KX_OP_ACCEPT && m->op.param) {
        kx_dev_accept_param *p = static_cast<kx_dev_accept_param *>(m->op.param);
        if (p->sock != KX_DEV_NO_HANDLE) kx_sock_close(p->sock);
        p->sock = KX_DEV_NO_HANDLE;
    }
}

// ---- queue pair --------------------------------------------------------------------------

// A request of a withdrawable pair; msg null once withdrawn. The worker frees it.
struct kx_dev_slot {
    // The ring holds this slot instead of the message, so a cancel can empty an entry in mid-queue
    // without touching the ring.
    kx_msg *msg;
};

i32 kx_dev_queue_init(kx_dev_queue *q, bool withdrawable) {
    if (!q) return INVALID_ARGUMENT;
    // These marks are set before anything can fail, because on an error kx_dev_queue_uninit is
    // called on the half-built queue and takes down only the rings that they say were made.
    q->request_made = q->completion_made = false;
    q->space_event = KX_INVALID_HANDLE;
    q->withdrawable = withdrawable;
    q->ready = false;
    kx_lock_init(&q->lock);
    kx_list_init(&q->pending);
    i32 rc = kx_list_pool_init();
    if (rc == 0) rc = kx_queue_pool_init(); // the notice queues' rings
    if (rc == 0) q->request_made = (rc = kx_notice_queue_init(&q->request, KX_DEV_QUEUE_SIZE)) == 0;
    if (rc == 0)
        q->completion_made = (rc = kx_notice_queue_init(&q->completion, KX_DEV_QUEUE_SIZE)) == 0;
    if (rc == 0) rc = kx_event_create(&q->space_event);
    if (rc != 0) {
        kx_dev_queue_uninit(q);
        return rc;
    }
    q->ready = true;
    return 0;
}

i32 kx_dev_queue_uninit(kx_dev_queue *q) {
    if (!q) return INVALID_ARGUMENT;
    if (q->request_made) {
        void *item = nullptr;
        // Only the slots are freed; the messages they name are left alone. No other thread may
        // still be using the pair.
        while (kx_notice_queue_pop(&q->request, &item) == 0 && item)
            if (q->withdrawable) kx_free(item);
        kx_notice_queue_uninit(&q->request);
    }
    if (q->completion_made) kx_notice_queue_uninit(&q->completion);
    q->request_made = q->completion_made = false;
    if (q->space_event != KX_INVALID_HANDLE) kx_event_close(&q->space_event);
    kx_list_clear(&q->pending);
    kx_lock_destroy(&q->lock);
    q->ready = false;
    return 0;
}

kx_handle kx_dev_queue_request_notice(const kx_dev_queue *q) {
    return q->request.wait_handle;
}
kx_handle kx_dev_queue_completion_notice(const kx_dev_queue *q) {
    return q->completion.wait_handle;
}

i32 kx_dev_queue_submit(kx_dev_queue *q, kx_msg *m) {
    if ((m->state & KX_MSG_STATE_MASK) != KX_MSG_IDLE || m->inflight != 0)
        return REACTOR_LOGIC_ERROR;
    void *item = m;
    kx_dev_slot *slot = nullptr;
    if (q->withdrawable) {
        void *p = nullptr;
        i32 rc = kx_malloc((u32)sizeof(kx_dev_slot), &p);
        if (rc != 0) return rc;
        slot = static_cast<kx_dev_slot *>(p);
        slot->msg = m;
        item = slot;
    }
    // The marks go on before the push, since the worker can pop the message the moment it is in
    // the ring. If the push fails they are taken back and the slot is freed.
    m->state = (u8)((m->state & KX_MSG_CANCEL_IN_BATCH) | KX_MSG_QUEUED);
    m->inflight = 1;
    m->link = slot;
    i32 rc = kx_notice_queue_push(&q->request, item);
    if (rc != 0) {
        m->state &= KX_MSG_CANCEL_IN_BATCH;
        m->inflight = 0;
        m->link = nullptr;
        if (slot) kx_free(slot);
    }
    return rc;
}

// Pushes the message bare, without a slot and without touching its state or inflight. It must not
// be used on a withdrawable pair, where kx_dev_queue_pop would read the message as a kx_dev_slot.
i32 kx_dev_queue_push_request(kx_dev_queue *q, kx_msg *m) {
    return kx_notice_queue_push(&q->request, m);
}

i32 kx_dev_queue_cancel(kx_dev_queue *q, kx_msg *m, u8 new_state) {
    kx_lock_enter(&q->lock);
    u8 st = m->state & KX_MSG_STATE_MASK;
    if (st != KX_MSG_QUEUED && st != KX_MSG_RUNNING) {
        kx_lock_leave(&q->lock);
        return REACTOR_LOGIC_ERROR;
    }
    i32 rc = 0;
    // The link still names the slot while the worker has not taken the message.
    if (q->withdrawable && m->link) {
        // The message goes on the pending list first, so if that fails the slot still names it and
        // the worker gets it as usual. Without a link the worker already has it, and a cancel only
        // changes the state.
        rc = kx_list_push_back(&q->pending, m);
        if (rc == 0) {
            static_cast<kx_dev_slot *>(m->link)->msg = nullptr;
            m->link = nullptr;
            // Wake the engine thread's wait: the pending list is one of its sources.
            kx_notice_queue_signal(&q->completion);
        }
    }
    if (rc == 0) kx_dev_msg_set_state(m, new_state);
    kx_lock_leave(&q->lock);
    return rc;
}

static std::atomic<i32> g_take_error{0};

void kx_dev_fail_next_take(i32 error) {
    g_take_error.store(error);
}

i32 kx_dev_queue_take(kx_dev_queue *q, kx_msg **m) {
    *m = nullptr;
    if (g_take_error.load(std::memory_order_relaxed) != 0) {
        // The exchange hands the error to one take and clears it, so the takes after it work
        // again.
        i32 e = g_take_error.exchange(0);
        if (e != 0) return e;
    }
    void *item = nullptr;
    if (q->withdrawable && kx_list_size(&q->pending)) {
        kx_lock_enter(&q->lock);
        kx_list_pop_front(&q->pending, &item);
        kx_lock_leave(&q->lock);
    }
    if (!item) {
        i32 rc = kx_notice_queue_pop(&q->completion, &item);
        if (rc != 0) return rc;
        if (!item) return 0;
        // Only a worker that found the queue full waits for room.
        if (kx_notice_queue_size(&q->completion) == KX_DEV_QUEUE_SIZE - 1)
            kx_event_set_handle(q->space_event);
    }
    kx_msg *msg = static_cast<kx_msg *>(item);
    // The count is kept from wrapping below zero, because kx_dev_queue_push_request does not raise
    // it itself.
    if (msg->inflight) --msg->inflight;
    *m = msg;
    return 0;
}

i32 kx_dev_queue_pop(kx_dev_queue *q, kx_msg **m) {
    *m = nullptr;
    for (;;) {
        void *item = nullptr;
        if (!q->withdrawable) {
            i32 rc = kx_notice_queue_pop(&q->request, &item);
            *m = static_cast<kx_msg *>(item);
            return rc;
        }
        // Popping the slot, reading its message and clearing the link are one step under the lock.
        // A cancel therefore comes either before it and finds the link, or after it and finds
        // none, and never writes to a slot that has been freed.
        kx_lock_enter(&q->lock);
        i32 rc = kx_notice_queue_pop(&q->request, &item);
        kx_dev_slot *slot = static_cast<kx_dev_slot *>(item);
        kx_msg *msg = slot ? slot->msg : nullptr;
        // Taken: the cleared link tells a later cancel that the worker has it.
        if (msg) msg->link = nullptr;
        kx_lock_leave(&q->lock);
        if (rc != 0) return rc;
        if (!slot) return 0;
        // An emptied slot is freed and the loop goes on to the next request, so a withdrawn
        // message does not look like an empty queue.
        kx_free(slot);
        if (msg) {
            *m = msg;
            return 0;
        }
    }
}

i32 kx_dev_queue_complete(kx_dev_queue *q, kx_msg *m, i32 result,
                          const kx_thread_state *worker_state) {
    std::atomic_ref<i16>(m->result).store((i16)result, std::memory_order_relaxed);
    while (kx_notice_queue_size(&q->completion) >= KX_DEV_QUEUE_SIZE) {
        // Once the worker is told to stop, a full queue is not waited out: 1 is returned, this
        // push has not taken place and the caller still has the message. The 20 ms limit makes the
        // state be looked at again even if no take signals room. With a null worker_state the wait
        // lasts until there is room.
        if (worker_state && worker_state->load(std::memory_order_acquire) != KX_THREAD_RUNNING)
            return 1;
        kx_event_wait_for(&q->space_event, 20);
    }
    return kx_notice_queue_push(&q->completion, m);
}

// ---- worker ------------------------------------------------------------------------------

i32 kx_dev_worker_create(bool withdrawable, const char *name, kx_dev_worker **out) {
    *out = nullptr;
    // The system heap, not the engine's pool: an abandoned worker lets go of
    // its record after the engine may have freed that pool.
    void *p = nullptr;
    i32 rc = kx_sys_malloc((u32)sizeof(kx_dev_worker), &p);
    if (rc != 0) return rc;
    kx_dev_worker *w = new (p) kx_dev_worker();
    w->state.store(KX_THREAD_STOPPED);
    w->thread = nullptr;
    w->refs.store(1);
    w->blocked = false;
    w->abandoned = false;
    w->name = name;
    rc = kx_dev_queue_init(&w->queue, withdrawable);
    if (rc != 0) {
        w->~kx_dev_worker();
        kx_sys_free(p, 0);
        return rc;
    }
    *out = w;
    return 0;
}

static std::atomic<u32> g_fail_countdown{0};
static std::atomic<i32> g_fail_error{0};

void kx_dev_worker_fail_start(u32 nth, i32 error) {
    g_fail_error.store(error);
    g_fail_countdown.store(nth);
}

// The seam's verdict for one start: 0, or the error to fail it with.
static i32 injected_start_failure() {
    // Each start takes one count, and the one that finds 1 fails: with nth 3 two starts pass, the
    // third fails and later ones find 0. A lost exchange reloads n, so two starts cannot take the
    // same count.
    u32 n = g_fail_countdown.load();
    while (n != 0 && !g_fail_countdown.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1 ? g_fail_error.load() : 0;
}

i32 kx_dev_worker_start(kx_dev_worker *w, kx_thread_entry entry, u32 stack_size) {
    // State and reference are set before the thread exists, because it may write its own state or
    // release its reference before kx_create_thread returns.
    w->state.store(KX_THREAD_STARTING, std::memory_order_release);
    w->refs.fetch_add(1);
    i32 rc = injected_start_failure();
    if (rc == 0) rc = kx_create_thread(entry, stack_size, w, &w->thread);
    if (rc != 0) {
        // No thread will ever write the state word.
        w->refs.fetch_sub(1);
        w->thread = nullptr;
        w->state.store(KX_THREAD_STOPPED, std::memory_order_release);
        return rc;
    }
    // Returns once the entry function has replaced KX_THREAD_STARTING, so an entry that does not
    // write the state blocks the caller here. The 0 does not prove that the worker still runs;
    // kx_dev_worker_running tells.
    while (w->state.load(std::memory_order_acquire) == KX_THREAD_STARTING)
        kx_thread_state_wait(&w->state, KX_THREAD_STARTING, 20);
    return 0;
}

bool kx_dev_worker_running(const kx_dev_worker *w) {
    return w->state.load(std::memory_order_acquire) == KX_THREAD_RUNNING;
}

i32 kx_dev_worker_wait(kx_dev_worker *w) {
    kx_handle h = kx_dev_queue_request_notice(&w->queue);
    i32 rc = kx_event_wait(&h);
    // Reset before the caller looks into the queue, so a request pushed afterwards sets the event
    // again. Several pushes can share one wake-up: the caller must pop until the queue is empty.
    if (rc == 0) rc = kx_event_reset_handle(h);
    return rc;
}

static void drain(kx_dev_worker *w, u32 sleep_ms) {
    for (;;) {
        kx_msg *m = nullptr;
        kx_dev_queue_take(&w->queue, &m);
        if (sleep_ms) kx_sleep(sleep_ms);
        if (!m) return;
        kx_dev_drop_completion(m);
    }
}

enum : u32 { kStopPollMs = 2 };

// True when there was no thread or it has ended and been joined; false when it was abandoned and
// may still be using the record through its own reference. The owner's reference is not dropped
// here.
bool kx_dev_worker_stop(kx_dev_worker *w, u32 drain_sleep_ms, u32 wait_ms) {
    if (!w->thread) return true;
    u32 s = w->state.load(std::memory_order_acquire);
    if (s != KX_THREAD_STOPPED && s != KX_THREAD_STOPPING) w->state.store(KX_THREAD_STOP_REQUESTED);
    drain(w, drain_sleep_ms);
    bool ended = false;
    kx_handle notice = kx_dev_queue_request_notice(&w->queue);
    for (u32 waited = 0; waited <= wait_ms; waited += kStopPollMs) {
        u32 now = w->state.load(std::memory_order_acquire);
        if (now == KX_THREAD_STOPPED) {
            ended = true;
            break;
        }
        // blocked is read and abandoned set in one hold of the lock, so code under the same lock
        // cannot change blocked in between.
        kx_lock_enter(&w->queue.lock);
        bool blocked = w->blocked;
        if (blocked) w->abandoned = true;
        kx_lock_leave(&w->queue.lock);
        if (blocked) break;
        // Set again in each round, because the worker resets the event in kx_dev_worker_wait and
        // may go back to waiting before it has seen the stop.
        kx_event_set_handle(notice);
        // Ends early when the worker writes 3 or 4 (at most two steps short
        // of the bound).
        kx_thread_state_wait(&w->state, now, kStopPollMs);
    }
    // The worker may have ended during the last wait, after the loop's final look.
    if (!ended && w->state.load(std::memory_order_acquire) == KX_THREAD_STOPPED) ended = true;
    if (ended) {
        kx_thread_join(w->thread);
        drain(w, 0); // what it handed back after the first drain
    } else {
        kx_lock_enter(&w->queue.lock);
        w->abandoned = true;
        kx_lock_leave(&w->queue.lock);
        kx_thread_release(w->thread);
    }
    w->thread = nullptr;
    return ended;
}

void kx_dev_worker_release(kx_dev_worker *w) {
    if (!w) return;
    // fetch_sub gives the old count: of two holders the first gets 2 and leaves, the last gets 1
    // and frees. The acquire and release order shows the last one all that the other wrote.
    if (w->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (w->abandoned && !kx_mem_heap_mode()) {
        // The rings' arrays and the request slots came from the engine's pool,
        // which may be gone by now: leave them (a few hundred bytes, once per
        // abandoned worker) and free only what the system owns.
        w->queue.request.items = nullptr;
        w->queue.request.count = 0;
        w->queue.completion.items = nullptr;
        w->queue.completion.count = 0;
    }
    kx_dev_queue_uninit(&w->queue);
    // The record was built with placement new in a kx_sys_malloc block, so it is destroyed and
    // freed in two steps.
    w->~kx_dev_worker();
    kx_sys_free(w, 0);
}
