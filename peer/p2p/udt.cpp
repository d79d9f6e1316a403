/*
 * Runs a reliable, ordered byte stream over UDP datagrams: handshake, sliding send window,
 * cumulative and bitmap ACKs, retransmission, keepalive and close. Datagrams enter through
 * udt_on_datagram, which finds the connection by its key; timers and completion notices enter
 * through udt_on_timer, which finds it by handle. Sent data waits in queue until udt_transmit
 * moves it to sent, and an ACK retires it; received packets stay in held until deliver copies them
 * into the owner's buffer. A connection is made with udt_create, entered with udt_register, then
 * started by udt_connect or udt_accept. All connections share the unlocked global g, so calls must
 * not overlap.
 */
#include "peer/p2p/udt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "peer/bt/bt_bitset.h"
#include "peer/p2p/ptl_udp.h"

namespace {

// Byte offsets of the two fields a retransmission rewrites in a data header.
constexpr u32 DATA_ACK_OFFSET = 17;
constexpr u32 DATA_WINDOW_OFFSET = 21;
constexpr u32 SCRATCH_BITS = 800;
constexpr u32 VIA_GATEWAY = 0x10000;

// The signed difference keeps the order right across the 32-bit wrap: 0xFFFFFFF0 comes before
// 0x10, since the difference is -32. It holds while the two values are less than 2^31 apart.
bool seq_before(u32 a, u32 b) {
    return (i32)(a - b) < 0;
}
bool seq_after(u32 a, u32 b) {
    return (i32)(a - b) > 0;
}

void put_le32(u8 *p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

// The local id sits in the top 16 bits so that by_key sorts by it first, which udt_local_id_in_use
// relies on. Ids 0x0102 and 0x0304 with hash 0x0A0B0C0D give 0x010203040A0B0C0D.
u64 key_word(const udt_key &k) {
    return ((u64)k.local_id << 48) | ((u64)k.peer_id << 32) | k.peer_hash;
}

u32 now_ms() {
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

// by_handle holds each connection from udt_create to udt_destroy and owns the list that udt_uninit
// empties. by_key holds just the registered ones, under the key their datagrams carry. scratch is
// reused for each incoming ACK bitmap.
struct udt_globals {
    bool up = false;
    u32 own_hash = 0;
    u32 seq_base = 0;
    u32 next_handle = 1;
    std::map<u64, udt_connection *> by_key;
    std::unordered_map<u32, udt_connection *> by_handle;
    bt_bitset scratch{};
    const udt_upcalls *up_calls = nullptr;
    const udt_env *env = nullptr;
};
udt_globals g;

// ---- the engine frame's timers ----

i32 frame_timer(kx_dev_op *op, i32 result, i16, u32, u32) {
    if (result == -2) return 0;
    // The timer carries a handle and a kind, not a pointer, so a timer that fires after the
    // connection was destroyed finds nothing in by_handle.
    udt_on_timer(op->user, op->device);
    return 0;
}
// This timer has to repeat: on_tick and on_syn_timer do not start it again and count on the next
// firing.
i32 frame_start_timer(u32 handle, u32 which, u32 period_ms, u32 *id) {
    return kx_timer_start(frame_timer, -1, period_ms, which, handle, id);
}
// A single firing with no delay. Send and receive completions reach the owner through it, from
// udt_on_timer rather than from inside udt_send or udt_recv.
i32 frame_post_notice(u32 handle, u32 which, u32 *id) {
    return kx_timer_start(frame_timer, 1, 0, which, handle, id);
}
void frame_cancel(u32 id) {
    kx_timer_cancel(id);
}
const udt_env frame_env = {frame_start_timer, frame_post_notice, frame_cancel};

const udt_env *env() {
    return g.env ? g.env : &frame_env;
}

// An id of 0 means no timer is running. Clearing it here lets the same field be cancelled twice
// without harm.
void cancel_id(u32 *id) {
    if (*id) env()->cancel(*id);
    *id = 0;
}

// An upcall may destroy its connection. Callers copy the handle beforehand and ask here
// afterwards, before they touch the pointer again.
bool alive(u32 handle) {
    return g.by_handle.count(handle) != 0;
}

// ---- upcalls ----

void up_connect(udt_connection *c, i32 error) {
    if (g.up_calls && g.up_calls->on_connect) g.up_calls->on_connect(c->device, error);
}
void up_recv(udt_connection *c, u32 mode, i32 error, u32 length) {
    if (g.up_calls && g.up_calls->on_recv) g.up_calls->on_recv(c->device, mode, error, length);
}

// ---- packets ----

void send_raw(udt_connection *c, const u8 *data, u32 length) {
    // The builders return 0 when the buffer is too small, so a failed build sends nothing and does
    // not count as traffic for the keepalive clock.
    if (length == 0) return;
    ptl_udp_send(data, length, c->peer_address, c->peer_port);
    c->last_send = now_ms();
}

void send_syn(udt_connection *c, u32 flag) {
    udt_syn_msg m{};
    m.flag = flag;
    m.src_id = c->key.local_id;
    m.dst_id = c->key.peer_id;
    // Packets carry our own hash, while key.peer_hash is the other side's. The receiver looks up
    // its key with that hash and the two ids swapped.
    m.peer_hash = g.own_hash;
    m.seq = c->next_seq;
    m.ack = c->expected;
    m.window = c->recv_window;
    u8 buf[UDT_SYN_SIZE];
    send_raw(c, buf, udt_build_syn(buf, sizeof buf, m));
}

void send_short(udt_connection *c, u8 command) {
    udt_short_msg m{c->key.local_id, c->key.peer_id, g.own_hash};
    u8 buf[UDT_SHORT_SIZE];
    send_raw(c, buf, udt_build_short(buf, sizeof buf, command, m));
}

void release_send_packet(udt_send_packet *p) {
    udt_packet_free(p->buffer);
    delete p;
}

// held owns the datagram buffers it took in on_data, so they go back to the UDP layer and not
// through udt_packet_free.
void free_held(udt_connection *c) {
    for (auto &kv : c->held)
        ptl_udp_buffer_free(kv.second.udp_buffer);
    c->held.clear();
}

// Posts the notice that the owner may send more, once for each udt_send and with at most one
// outstanding. It depends on how many packets are queued or in flight, so it does not mean that
// the data has arrived.
void send_ready_check(udt_connection *c) {
    if (!c->pending_send_length || c->send_notice_id) return;
    if (c->queue.size() + c->sent.size() >= UDT_SEND_READY_PACKETS) return;
    if (env()->post_notice(c->handle, UDT_NOTICE_SEND, &c->send_notice_id) != 0)
        c->send_notice_id = 0;
}

// Removes an acknowledged packet; a packet never sent again gives a delay
// sample (when the echo names it) and grows the window.
void retire(udt_connection *c, std::list<udt_send_packet *>::iterator it, const u32 *echo) {
    udt_send_packet *p = *it;
    // After a retransmission it is unclear which copy was acknowledged, so such a packet gives no
    // delay sample and does not grow the window. Data packets pass a null echo and so give no
    // sample either.
    if (p->retransmits == 0) {
        if (echo && *echo == p->seq) udt_rtt_sample(&c->rtt, now_ms() - p->sent_time);
        udt_rtt_backoff(&c->rtt, false);
        udt_cc_update(&c->cc, false, false);
    }
    c->sent.erase(it);
    release_send_packet(p);
    send_ready_check(c);
}

// Only the ACK and window fields, bytes 17 to 24, are refreshed. The sequence and packet number
// stay, so the receiver can recognise a duplicate. The packet carries the current ACK, which is
// why a delayed one is dropped.
void retransmit(udt_connection *c, udt_send_packet *p) {
    p->retransmits++;
    p->sent_time = now_ms();
    put_le32(p->buffer + DATA_ACK_OFFSET, c->expected);
    put_le32(p->buffer + DATA_WINDOW_OFFSET, c->recv_window);
    send_raw(c, p->buffer, p->total);
    c->ack_pending = 0;
}

// The caller must have set expected and peer_window first, because read_pos and the effective
// window are derived from them. With a SYN sequence of 1000, next_seq and window_start both become
// 1001 and nothing is in flight.
void established(udt_connection *c, i32 error) {
    if (error != 0) {
        c->state = UDT_STATE_CLOSED;
        up_connect(c, error);
        return;
    }
    // The handshake timer shares timer_id with the tick timer, so it is cancelled before the tick
    // starts.
    cancel_id(&c->timer_id);
    udt_cc_init(&c->cc, UDT_MAX_PAYLOAD);
    udt_rtt_init(&c->rtt);
    c->next_seq += 1; // the SYN takes one sequence number
    c->window_start = c->next_seq;
    c->read_pos = c->expected;
    c->next_packet_no = c->next_expected_packet_no = c->highest_held_packet_no = 1;
    c->ack_pending = 0;
    c->last_recv = now_ms();
    c->last_send = 0;
    c->effective_window = std::min(c->peer_window, udt_cc_window(&c->cc));
    if (env()->start_timer(c->handle, UDT_TIMER_TICK, UDT_TICK_MS, &c->timer_id) != 0)
        c->timer_id = 0;
    c->state = UDT_STATE_ESTABLISHED;
}

// ---- receiving ----

void deliver(udt_connection *c) {
    // Nothing is copied while an earlier completion is still waiting to be reported.
    if (!c->req_active || c->recv_notice_id) return;
    u32 window_before = c->recv_window;
    while (c->req_received < c->req_length && !c->held.empty()) {
        auto it = c->held.begin();
        udt_recv_packet &p = it->second;
        u32 end = p.seq + p.length;
        if (!seq_after(end, c->read_pos)) { // wholly read already
            ptl_udp_buffer_free(p.udp_buffer);
            c->held.erase(it);
            continue;
        }
        if (seq_after(p.seq, c->read_pos)) break; // a gap: the next bytes are missing
        u32 offset = c->read_pos - p.seq;
        // A packet may be read in parts. With sequence 100, length 50 and read_pos 120, the offset
        // is 20 and 30 bytes remain; a request that lacks 10 takes 10, read_pos becomes 130 and
        // the packet stays held.
        u32 n = std::min(c->req_length - c->req_received, p.length - offset);
        std::memcpy(c->req_buffer + c->req_received, p.payload + offset, n);
        c->read_pos += n;
        c->req_received += n;
        // The window reopens as bytes are copied out, not as they arrive, so a slow reader holds
        // the sender back.
        c->recv_window += n;
        if (offset + n == p.length) {
            ptl_udp_buffer_free(p.udp_buffer);
            c->held.erase(it);
        }
    }
    // A window reopened from below one segment is told at once: the sender
    // may be waiting for it with nothing in flight.
    if (window_before < UDT_MAX_PAYLOAD && c->recv_window >= UDT_MAX_PAYLOAD &&
        c->state == UDT_STATE_ESTABLISHED)
        udt_send_ack(c);
    if (c->req_received < c->req_length) return;
    // Mode and length are copied aside because a new udt_recv may overwrite the request fields
    // before the notice fires.
    c->recv_notice_mode = c->req_mode;
    c->recv_notice_length = c->req_length;
    c->req_active = 0;
    if (env()->post_notice(c->handle, UDT_NOTICE_RECV, &c->recv_notice_id) != 0)
        c->recv_notice_id = 0;
}

// The first packet in order starts a delay that on_tick ends; a second one before that is
// acknowledged at once. The delay is a third of the retransmission timeout or UDT_ACK_DELAY_MS,
// whichever is less.
void schedule_ack(udt_connection *c) {
    if (c->ack_pending) {
        udt_send_ack(c);
        return;
    }
    c->ack_pending = 1;
    c->ack_deadline = now_ms() + std::min<u32>(UDT_ACK_DELAY_MS, c->rtt.timeout / 3);
}

i32 on_data(udt_connection *c, const udt_data_msg &m, u8 *buffer, bool *taken) {
    if (c->state != UDT_STATE_ESTABLISHED) return -1;
    c->last_recv = now_ms();
    // echo keeps the highest sequence seen from the peer and goes back in each ACK, where the peer
    // uses it to time its own packet.
    if (seq_after(m.seq, c->echo)) c->echo = m.seq;
    // When buffers run short, packets ahead of a gap are refused and only the next expected one is
    // taken. The ACK tells the peer where we stand.
    if (ptl_udp_short_of_buffers() && m.seq != c->expected) {
        udt_send_ack(c);
        return -1;
    }
    u32 handle = c->handle;
    // The whole packet must lie within the window. With expected 1000 and a window of 2000, a
    // packet at 2900 of 200 bytes ends at 3100, past 3000, and is answered with an ACK only.
    bool outside =
        seq_before(m.seq, c->expected) || seq_after(m.seq + m.length, c->expected + c->recv_window);
    if (outside || m.length == 0) {
        udt_send_ack(c);
    } else {
        if (c->held.count(m.seq) == 0) {
            // From here held owns the datagram buffer, and taken tells the caller not to free it.
            // A duplicate leaves taken false and the buffer with the caller.
            udt_recv_packet p{m.seq, buffer, m.payload, m.length, m.packet_no};
            c->held.emplace(m.seq, p);
            *taken = true;
            if (seq_after(m.packet_no, c->highest_held_packet_no))
                c->highest_held_packet_no = m.packet_no;
        }
        if (m.seq == c->expected) {
            // One arrival can close a gap and join packets already held. With 1100 to 1199 held
            // and expected 1000, a 100-byte packet at 1000 moves expected to 1200 and takes 200
            // from the window. The packets stay in held until deliver has read them.
            for (auto it = c->held.find(c->expected);
                 it != c->held.end() && it->first == c->expected; it = c->held.find(c->expected)) {
                c->expected += it->second.length;
                c->recv_window -= std::min(c->recv_window, it->second.length);
                c->next_expected_packet_no = it->second.packet_no + 1;
            }
            schedule_ack(c);
            deliver(c);
        } else {
            // A packet beyond a gap is acknowledged without delay, so the bitmap shows the peer
            // what is missing.
            udt_send_ack(c);
        }
    }
    if (!alive(handle)) return 0;
    // deliver may have freed the datagram by now, so only header fields copied into m are used.
    // With no echo or bitmap, this handles just the cumulative ACK and the window.
    udt_on_ack_fields(c, m.seq, m.ack, m.window, nullptr, 0, nullptr, 0);
    if (alive(handle)) udt_transmit(c);
    return 0;
}

// Marks the connection closed but leaves it in both maps; the owner still has to call udt_destroy.
// Each upcall comes last because it may do so.
void on_close_packet(udt_connection *c) {
    u32 prior = c->state;
    c->state = UDT_STATE_CLOSED;
    c->ack_pending = 0;
    cancel_id(&c->timer_id);
    if (prior == UDT_STATE_ESTABLISHED) {
        // A receive that completed before the close is told first; the
        // owner's next receive then finds the connection closed.
        if (!c->req_active && c->recv_notice_id) return;
        // With no receive in progress, the close is reported as a failed header read of 0 bytes.
        u32 mode = c->req_active ? c->req_mode : UDT_RECV_HEADER;
        u32 got = c->req_active ? c->req_received : 0;
        c->req_active = 0;
        up_recv(c, mode, UDT_ERR_PEER_CLOSED, got);
    } else if (prior == UDT_STATE_SYN_SENT || prior == UDT_STATE_SYN_RECEIVED) {
        up_connect(c, UDT_ERR_PEER_CLOSED);
    }
}

// Flag 0 asks for a connection and any other value is handled as a reply. The sender's destination
// id is our local id, hence the swapped key.
void on_syn(const udt_syn_msg &m, u32 address, u16 port) {
    udt_key key{m.dst_id, m.src_id, m.peer_hash};
    udt_connection *c = udt_find(key);
    if (m.flag == 0) {
        if (!c) {
            // A request that names one of our connections but not its peer
            // or hash is not a new connection.
            if (m.dst_id != 0) {
                for (auto &kv : g.by_key)
                    if (kv.second->key.local_id == m.dst_id) return;
            }
            // The cap applies before the owner hears of the request, so a flood of handshakes
            // cannot add connections without limit.
            if (udt_half_open_count() >= UDT_MAX_HALF_OPEN) return;
            if (g.up_calls && g.up_calls->on_unmatched_syn)
                g.up_calls->on_unmatched_syn(&m, address, port);
            return;
        }
        if (c->state == UDT_STATE_CREATED) return;
        c->last_recv = now_ms();
        // A repeated request means that our reply may have been lost, so it is sent again. In
        // other states a repeat just refreshes last_recv.
        if (c->state == UDT_STATE_SYN_RECEIVED) send_syn(c, 1);
        return;
    }
    // A reply: our connection knew no peer id until now.
    if (!c) {
        // A connection opened before the peer's id was known is registered with peer id 0, so the
        // reply is looked up under that key.
        udt_connection *open = udt_find(udt_key{m.dst_id, 0, m.peer_hash});
        if (!open || open->state != UDT_STATE_SYN_SENT) return;
        // The entry is erased before the key changes, since it could not be found under its old
        // word afterwards. If the full key is already taken, the old key is put back and the reply
        // ignored.
        g.by_key.erase(key_word(open->key));
        open->key.peer_id = m.src_id;
        if (!g.by_key.emplace(key_word(open->key), open).second) {
            open->key.peer_id = 0;
            g.by_key.emplace(key_word(open->key), open);
            return;
        }
        c = open;
    }
    if (c->state == UDT_STATE_CREATED) return;
    c->last_recv = now_ms();
    if (c->state == UDT_STATE_ESTABLISHED) {
        // Our first ACK was lost: the peer still waits for it.
        udt_send_ack(c);
        return;
    }
    if (c->state != UDT_STATE_SYN_SENT) return;
    // expected and peer_window are set before established reads them. The ACK goes out before
    // up_connect because the upcall may destroy the connection, and the peer stays half open until
    // that ACK arrives.
    cancel_id(&c->timer_id);
    c->peer_window = m.window;
    c->expected = m.seq + 1;
    c->echo = m.seq;
    established(c, 0);
    udt_send_ack(c);
    up_connect(c, 0);
}

i32 on_ack(udt_connection *c, const udt_ack_msg &m) {
    u32 handle = c->handle;
    if (c->state == UDT_STATE_SYN_RECEIVED) {
        // The peer must acknowledge exactly our SYN: if it carried sequence 5000, only 5001
        // completes the handshake. established then moves next_seq to 5001, so the same ACK passes
        // the range check in udt_on_ack_fields.
        if (m.ack != c->next_seq + 1) return -1;
        established(c, 0);
        up_connect(c, 0);
        if (!alive(handle)) return 0;
    }
    if (c->state != UDT_STATE_ESTABLISHED) return -1;
    c->last_recv = now_ms();
    i32 rc = udt_on_ack_fields(c, m.next_seq, m.ack, m.window, &m.echo, m.base, m.bitmap, m.bits);
    if (alive(handle) && c->state == UDT_STATE_ESTABLISHED) udt_transmit(c);
    return rc;
}

void on_tick(udt_connection *c) {
    if (c->state != UDT_STATE_ESTABLISHED) return;
    u32 handle = c->handle;
    udt_transmit(c);
    udt_check_timeouts(c);
    u32 now = now_ms();
    if (now - c->last_send >= UDT_KEEPALIVE_MS) send_short(c, PTL_UDP_UDT_KEEPALIVE);
    // The deadline is compared by signed difference, so it still works when the millisecond clock
    // wraps.
    if (c->ack_pending && (i32)(now - c->ack_deadline) >= 0) udt_send_ack(c);
    if (now - c->last_recv >= UDT_SILENCE_MS) {
        // The upcall comes last because it may destroy the connection. The state is not changed
        // here; ending the connection is left to the owner.
        up_recv(c, UDT_RECV_HEADER, UDT_ERR_SILENCE, 0);
        (void)handle;
    }
}

// The first SYN was sent by udt_connect or udt_accept, so counter counts resends only. The firing
// after UDT_SYN_MAX_RESENDS of them closes the connection and reports -1.
void on_syn_timer(udt_connection *c) {
    c->counter++;
    if (c->counter <= UDT_SYN_MAX_RESENDS) {
        send_syn(c, c->state == UDT_STATE_SYN_RECEIVED ? 1 : 0);
        return;
    }
    cancel_id(&c->timer_id);
    c->state = UDT_STATE_CLOSED;
    up_connect(c, -1);
}

} // namespace

// ---- module ----

i32 udt_init(const char *own_peer_id) {
    // A second call changes nothing, not even the own hash, until udt_uninit has run.
    if (g.up) return 0;
    // Connection ids and sequences are what a stranger would have to guess
    // to pass for a peer: both come from the system's random source, not
    // from a clock that two engines started in the same second share. The C
    // generator (handshake sequence ids, retry waits) is seeded from it too.
    kx_srand(kx_random_u32());
    g.seq_base = kx_random_u32();
    g.own_hash = udt_peer_hash(own_peer_id);
    bt_bitset_init(&g.scratch);
    i32 rc = bt_bitset_resize(&g.scratch, SCRATCH_BITS);
    if (rc != 0) return rc;
    g.up = true;
    return 0;
}

void udt_uninit() {
    // udt_destroy removes the entry from by_handle, so the first element is fetched anew each time
    // and the loop ends.
    while (!g.by_handle.empty())
        udt_destroy(g.by_handle.begin()->second);
    bt_bitset_free(&g.scratch);
    g.up = false;
}

// The pointer is kept and the table is not copied, so it must outlive its use here. Null turns the
// upcalls off.
void udt_set_upcalls(const udt_upcalls *u) {
    g.up_calls = u;
}

// This pointer is kept too. Null goes back to the engine's own timers.
void udt_set_env(const udt_env *e) {
    g.env = e;
}

// Hashes up to 16 characters, and null gives 0. "AB" gives 65, then 65 * 16 + 66 = 1106. The top
// four bits are folded down and cleared at each step, so the result stays below 2^28. Characters
// are taken as signed, and both peers must compute the same value.
u32 udt_peer_hash(const char *peer_id) {
    u32 h = 0;
    if (!peer_id) return 0;
    for (u32 i = 0; i < PTL_PEER_ID_LEN && peer_id[i]; ++i) {
        h = (h << 4) + (u32)(i32)(signed char)peer_id[i];
        u32 top = h & 0xF0000000u;
        if (top) {
            h ^= top >> 24;
            h &= ~top;
        }
    }
    return h;
}

u32 udt_own_hash() {
    return g.own_hash;
}

// The first key at or above id << 48 belongs to this id if any does. Connections that are created
// but not yet registered are not seen.
bool udt_local_id_in_use(u16 id) {
    auto it = g.by_key.lower_bound((u64)id << 48);
    return it != g.by_key.end() && it->second->key.local_id == id;
}

// Zero is skipped because a SYN uses it to say that the peer's id is not known yet.
u16 udt_next_local_id() {
    u16 id = (u16)kx_random_u32();
    // From a random start to the first id free (65535 of them, a few in use).
    for (u32 tries = 0; tries < 0x10000u && (id == 0 || udt_local_id_in_use(id)); ++tries)
        id++;
    return id == 0 ? 1 : id;
}

// The new connection is reachable by handle only; its datagrams find it after udt_register.
// Creation is refused while the connection type has the VIA_GATEWAY bit set.
i32 udt_create(udt_connection **out, u16 local_id, u16 peer_id, u32 peer_hash, void *device) {
    *out = nullptr;
    if (kx_net_get_connection_type() & VIA_GATEWAY) return -1;
    auto *c = new (std::nothrow) udt_connection();
    if (!c) return -1;
    c->key = udt_key{local_id, peer_id, peer_hash};
    c->device = device;
    c->state = UDT_STATE_CREATED;
    c->recv_window = UDT_RECV_WINDOW;
    // Each connection starts its sequence numbers a fixed step further on from the random base, so
    // two of them do not start at the same one.
    g.seq_base += UDT_SEQUENCE_STEP;
    c->next_seq = c->window_start = g.seq_base;
    c->handle = g.next_handle++;
    if (g.next_handle == 0) g.next_handle = 1;
    udt_rtt_init(&c->rtt);
    udt_cc_init(&c->cc, UDT_MAX_PAYLOAD);
    g.by_handle[c->handle] = c;
    *out = c;
    return 0;
}

// Returns -1 when the key is taken and leaves the connection with the caller, who still has to
// destroy it.
i32 udt_register(udt_connection *c) {
    return g.by_key.emplace(key_word(c->key), c).second ? 0 : -1;
}

udt_connection *udt_find(const udt_key &key) {
    auto it = g.by_key.find(key_word(key));
    return it == g.by_key.end() ? nullptr : it->second;
}

void udt_destroy(udt_connection *c) {
    if (!c) return;
    u32 prior = c->state;
    c->state = UDT_STATE_CLOSED;
    auto it = g.by_key.find(key_word(c->key));
    // The key may belong to another connection if this one was never registered, so the entry goes
    // only if it points here.
    if (it != g.by_key.end() && it->second == c) g.by_key.erase(it);
    g.by_handle.erase(c->handle);
    cancel_id(&c->timer_id);
    cancel_id(&c->send_notice_id);
    cancel_id(&c->recv_notice_id);
    for (udt_send_packet *p : c->queue)
        release_send_packet(p);
    for (udt_send_packet *p : c->sent)
        release_send_packet(p);
    c->queue.clear();
    c->sent.clear();
    free_held(c);
    // The close needs the ids and address in c, so it is sent before the delete. A connection that
    // was never started has nobody to tell.
    if (prior != UDT_STATE_CREATED && c->peer_port != 0) send_short(c, PTL_UDP_UDT_CLOSE);
    delete c;
}

i32 udt_connect(udt_connection *c, u32 address, u16 port) {
    c->state = UDT_STATE_SYN_SENT;
    c->counter = 0;
    c->peer_address = address;
    c->peer_port = port;
    cancel_id(&c->timer_id);
    if (env()->start_timer(c->handle, UDT_TIMER_SYN, UDT_SYN_PERIOD_MS, &c->timer_id) != 0)
        c->timer_id = 0;
    send_syn(c, 0);
    return 0;
}

// Sends a request to an extra address without changing the state, the peer address or the resend
// timer.
void udt_send_syn_to(udt_connection *c, u32 address, u16 port) {
    udt_syn_msg m{};
    m.flag = 0;
    m.src_id = c->key.local_id;
    m.dst_id = 0;
    m.peer_hash = g.own_hash;
    m.seq = c->next_seq;
    m.ack = c->expected;
    m.window = c->recv_window;
    u8 buf[UDT_SYN_SIZE];
    u32 n = udt_build_syn(buf, sizeof buf, m);
    if (n) ptl_udp_send(buf, n, address, port);
}

// Any state other than created returns 0 and leaves the attempt already under way alone.
i32 udt_connect_if_idle(udt_connection *c, u32 address, u16 port) {
    if (c->state != UDT_STATE_CREATED) return 0;
    return udt_connect(c, address, port);
}

// Takes a request that on_syn passed up. The SYN uses one sequence number, so the first data byte
// expected is seq + 1. The connection is established only when on_ack sees our reply acknowledged.
i32 udt_accept(udt_connection *c, const udt_syn_msg *syn, u32 address, u16 port) {
    c->peer_address = address;
    c->peer_port = port;
    c->peer_window = syn->window;
    c->expected = syn->seq + 1;
    c->state = UDT_STATE_SYN_RECEIVED;
    c->counter = 0;
    c->last_recv = now_ms();
    cancel_id(&c->timer_id);
    if (env()->start_timer(c->handle, UDT_TIMER_SYN, UDT_SYN_PERIOD_MS, &c->timer_id) != 0)
        c->timer_id = 0;
    send_syn(c, 1);
    return 0;
}

i32 udt_packet_alloc(u32 length, u8 **out) {
    void *p = nullptr;
    i32 rc = kx_malloc(length ? length : 1, &p);
    *out = static_cast<u8 *>(p);
    return rc;
}

void udt_packet_free(u8 *p) {
    if (p) kx_free(p);
}

// Takes over packet on every path, failures included. The caller leaves the first 33 bytes free
// for the header, and length counts them.
i32 udt_send(udt_connection *c, u8 *packet, u32 length) {
    if (c->state != UDT_STATE_ESTABLISHED || length <= UDT_DATA_HEADER_SIZE) {
        udt_packet_free(packet);
        return -1;
    }
    c->pending_send_length = length;
    if (length <= UDT_MAX_PACKET) {
        auto *p = new (std::nothrow)
            udt_send_packet{packet, length, 0, length - UDT_DATA_HEADER_SIZE, 0, 0, 0, 0};
        if (!p) {
            udt_packet_free(packet);
            return -1;
        }
        c->queue.push_back(p);
    } else {
        // Pieces are gathered in a separate list, so running out of memory halfway queues none of
        // them. A length of 3033 leaves 3000 bytes, cut into 1407, 1407 and 186.
        std::list<udt_send_packet *> pieces;
        u32 left = length - UDT_DATA_HEADER_SIZE;
        const u8 *src = packet + UDT_DATA_HEADER_SIZE;
        while (left) {
            u32 n = std::min<u32>(left, UDT_MAX_PAYLOAD);
            u8 *buf = nullptr;
            auto *p = udt_packet_alloc(UDT_MAX_PACKET, &buf) == 0
                          ? new (std::nothrow)
                                udt_send_packet{buf, UDT_DATA_HEADER_SIZE + n, 0, n, 0, 0, 0, 0}
                          : nullptr;
            if (!p) {
                udt_packet_free(buf);
                for (udt_send_packet *q : pieces)
                    release_send_packet(q);
                udt_packet_free(packet);
                return 1025;
            }
            std::memcpy(buf + UDT_DATA_HEADER_SIZE, src, n);
            pieces.push_back(p);
            src += n;
            left -= n;
        }
        udt_packet_free(packet);
        c->queue.splice(c->queue.end(), pieces);
    }
    udt_transmit(c);
    send_ready_check(c);
    return 0;
}

// Holds one request at a time and completes it when all length bytes are in. The buffer must stay
// valid until then, since later datagrams are copied into it.
i32 udt_recv(udt_connection *c, u32 mode, u8 *buffer, u32 length) {
    if (c->state != UDT_STATE_ESTABLISHED) return UDT_ERR_PEER_CLOSED;
    c->req_active = 1;
    c->req_mode = mode;
    c->req_buffer = buffer;
    c->req_length = length;
    c->req_received = 0;
    deliver(c);
    return 0;
}

u32 udt_half_open_count() {
    u32 n = 0;
    for (auto &kv : g.by_key)
        if (kv.second->state == UDT_STATE_SYN_RECEIVED) n++;
    return n;
}

// ---- sending half ----

void udt_transmit(udt_connection *c) {
    if (c->state != UDT_STATE_ESTABLISHED) return;
    while (!c->queue.empty()) {
        udt_send_packet *p = c->queue.front();
        u32 in_flight = c->next_seq - c->window_start;
        // The window can shrink below what is in flight, so the subtraction is guarded. With 3000
        // bytes in flight and a window of 5000, the room is 2000: one payload of 1407 goes, and
        // the remaining 593 stops the next full one.
        u32 room = in_flight >= c->effective_window ? 0 : c->effective_window - in_flight;
        // Packets are not split or overtaken here, so sent stays in sequence order, which the ACK
        // and timeout loops depend on.
        if (room < p->payload) break;
        c->queue.pop_front();
        udt_data_msg m{};
        m.src_id = c->key.local_id;
        m.dst_id = c->key.peer_id;
        m.peer_hash = g.own_hash;
        m.seq = c->next_seq;
        m.ack = c->expected;
        m.window = c->recv_window;
        m.length = p->payload;
        // Sequence and packet numbers are given at first transmission, so a packet still in the
        // queue has neither.
        m.packet_no = c->next_packet_no;
        udt_build_data_header(p->buffer, p->total, m);
        p->seq = m.seq;
        p->packet_no = m.packet_no;
        p->sent_time = now_ms();
        send_raw(c, p->buffer, p->total);
        c->next_seq += p->payload;
        c->next_packet_no++;
        c->sent.push_back(p);
    }
}

void udt_check_timeouts(udt_connection *c) {
    u32 limit = udt_rto(&c->rtt);
    u32 now = now_ms();
    bool any = false;
    for (udt_send_packet *p : c->sent) {
        if (now - p->sent_time <= limit) continue;
        // sent is in sequence order, so once one packet lies beyond the effective window the later
        // ones do too.
        if (seq_before(p->seq, c->window_start) ||
            !seq_before(p->seq, c->window_start + c->effective_window))
            break;
        // Starting the count again lets three further ACKs trigger another fast retransmission.
        p->dup_acks = 0;
        retransmit(c, p);
        any = true;
    }
    // However many packets timed out in this pass, the congestion window and the timeout are
    // adjusted once.
    if (any) {
        udt_cc_update(&c->cc, true, true);
        udt_rtt_backoff(&c->rtt, true);
    }
}

i32 udt_on_ack_fields(udt_connection *c, u32 peer_next, u32 ack, u32 window, const u32 *echo,
                      u32 base, const u8 *bitmap, u32 bits) {
    if (c->state != UDT_STATE_ESTABLISHED) return -1;
    if (seq_after(peer_next, c->echo)) c->echo = peer_next;
    c->last_recv = now_ms();
    // An ACK must lie between window_start and next_seq; a refused one retires nothing. For the
    // edge check below, with window_start 1000 and a peer window of 5000 the edge is 6000: ACK
    // 2000 with window 4000 passes, with 3000 it is refused.
    if (seq_before(ack, c->window_start) || seq_after(ack, c->next_seq)) return -1;
    // The right edge never moves back.
    if (seq_before(ack + window, c->window_start + c->peer_window)) return -1;
    u32 handle = c->handle;
    // A packet is retired only when its last byte is covered; one acknowledged in part stays
    // whole.
    while (!c->sent.empty()) {
        udt_send_packet *p = c->sent.front();
        if (seq_after(p->seq + p->payload, ack)) break;
        retire(c, c->sent.begin(), echo);
    }
    if (bitmap && bits && bits <= UDT_MAX_ACK_BITS &&
        bt_bitset_load(&g.scratch, bitmap, (bits + 7) / 8, bits) == 0) {
        // Bit i stands for packet base + i, and the list is walked in step with the bits. With
        // base 7, packets 7, 8 and 9 in flight and bits 0, 1, 1, packet 7 stays and 8 and 9 are
        // retired.
        auto it = c->sent.begin();
        for (u32 i = 0; i < bits && it != c->sent.end(); ++i) {
            if (!bt_bitset_test(&g.scratch, i)) {
                ++it;
                continue;
            }
            if ((*it)->packet_no == base + i) {
                auto next = std::next(it);
                retire(c, it, echo);
                it = next;
            }
        }
    }
    (void)handle;
    // The windows are set after retiring, because retiring may have grown the congestion window.
    c->window_start = ack;
    c->peer_window = window;
    c->effective_window = std::min(window, udt_cc_window(&c->cc));
    if (!c->sent.empty()) {
        udt_send_packet *p = c->sent.front();
        // Counts each accepted ACK that leaves this packet oldest, including those carried by
        // data. Testing for exactly 3 resends it once, not on each ACK that follows.
        if (++p->dup_acks == 3) {
            retransmit(c, p);
            udt_cc_update(&c->cc, true, false);
        }
    }
    return 0;
}

void udt_send_ack(udt_connection *c) {
    u8 buf[UDT_MAX_PACKET];
    u8 *bitmap = buf + UDT_ACK_SIZE;
    u32 base = c->next_expected_packet_no;
    u32 bits = 0;
    if (!c->held.empty() && seq_after(c->highest_held_packet_no, base)) {
        // The bitmap runs from the first missing packet to the highest held. If 7 is expected and
        // 8 and 10 are held, that is 4 bits, the highest bit of a byte first: 0x40 and 0x10 make
        // 0x50.
        bits = c->highest_held_packet_no - base + 1;
        // Packet numbers come from the peer: never more bits than one packet holds.
        if (bits > UDT_MAX_ACK_BITS) bits = UDT_MAX_ACK_BITS;
        std::memset(bitmap, 0, (bits + 7) / 8);
        for (auto &kv : c->held) {
            // Packets joined but not yet read have numbers below base. The unsigned difference
            // then becomes huge and fails the test against bits.
            u32 i = kv.second.packet_no - base;
            if (i < bits) bitmap[i / 8] |= (u8)(128u >> (i % 8));
        }
    }
    udt_ack_msg m{};
    m.src_id = c->key.local_id;
    m.dst_id = c->key.peer_id;
    m.peer_hash = g.own_hash;
    m.window = c->recv_window;
    m.next_seq = c->next_seq;
    m.ack = c->expected;
    m.echo = c->echo;
    m.base = base;
    m.bits = bits;
    m.bitmap = bitmap;
    u8 out[UDT_MAX_PACKET];
    send_raw(c, out, udt_build_ack(out, sizeof out, m));
    c->ack_pending = 0;
}

// ---- received datagrams ----

i32 udt_on_datagram(u8 *buffer, u32 length, u32 address, u16 port, bool *taken) {
    *taken = false;
    // The caller keeps the buffer unless on_data sets taken. The result is 0, a parser's error, -1
    // when no connection matches or its state refuses the packet, or PTL_ERR_UDP_COMMAND.
    ptl_udp_head head{};
    i32 rc = ptl_udp_parse_head(buffer, length, &head);
    if (rc != 0) return rc;
    switch (head.command) {
    case PTL_UDP_UDT_SYN: {
        udt_syn_msg m{};
        rc = udt_parse_syn(buffer, length, &m);
        if (rc == 0) on_syn(m, address, port);
        return rc;
    }
    case PTL_UDP_UDT_DATA: {
        udt_data_msg m{};
        rc = udt_parse_data(buffer, length, &m);
        if (rc != 0) return rc;
        udt_connection *c = udt_find(udt_key{m.dst_id, m.src_id, m.peer_hash});
        return c ? on_data(c, m, buffer, taken) : -1;
    }
    case PTL_UDP_UDT_ACK: {
        udt_ack_msg m{};
        rc = udt_parse_ack(buffer, length, &m);
        if (rc != 0) return rc;
        udt_connection *c = udt_find(udt_key{m.dst_id, m.src_id, m.peer_hash});
        return c ? on_ack(c, m) : -1;
    }
    case PTL_UDP_UDT_CLOSE:
    case PTL_UDP_UDT_KEEPALIVE: {
        udt_short_msg m{};
        rc = udt_parse_short(buffer, length, &m);
        if (rc != 0) return rc;
        udt_connection *c = udt_find(udt_key{m.dst_id, m.src_id, m.peer_hash});
        if (!c) return -1;
        if (head.command == PTL_UDP_UDT_KEEPALIVE) {
            // A keepalive gets no answer; it only pushes back the silence limit that on_tick
            // checks.
            if (c->state == UDT_STATE_ESTABLISHED) c->last_recv = now_ms();
            return 0;
        }
        on_close_packet(c);
        return 0;
    }
    default:
        return PTL_ERR_UDP_COMMAND;
    }
}

void udt_on_timer(u32 handle, u32 which) {
    // A timer may fire after its connection is gone, so an unknown handle is ignored.
    auto it = g.by_handle.find(handle);
    if (it == g.by_handle.end()) return;
    udt_connection *c = it->second;
    switch (which) {
    case UDT_TIMER_SYN:
        on_syn_timer(c);
        break;
    case UDT_TIMER_TICK:
        on_tick(c);
        break;
    case UDT_NOTICE_SEND: {
        // The id and length are cleared before the upcall, because the owner may call udt_send
        // from inside it and that call sets both again.
        c->send_notice_id = 0;
        u32 length = c->pending_send_length;
        c->pending_send_length = 0;
        if (g.up_calls && g.up_calls->on_send) g.up_calls->on_send(c->device, length);
        break;
    }
    case UDT_NOTICE_RECV:
        // Cleared first so that a udt_recv made inside the upcall can copy held data at once;
        // deliver does nothing while the id is set.
        c->recv_notice_id = 0;
        up_recv(c, c->recv_notice_mode, 0, c->recv_notice_length);
        break;
    default:
        break;
    }
}
