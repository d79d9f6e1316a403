// The reliable transport over UDP on the injectable tick: handshakes,
// segmentation, reassembly and acknowledgement, windows, retransmission,
// give-ups and silences. The peer is played by the test with datagrams in
// the wire form (tests/fakes/fake_udt_peer.h), or is a second connection of
// this module; timers and notices are fired by hand; the socket is replaced
// by a capture of what would be sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/kx_time.h"
#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "peer/p2p/udt.h"
#include "peer/p2p/udt_cc.h"
#include "tests/fakes/fake_udt_peer.h"

namespace {

using namespace fake_udt;

const std::string OWN_ID = "OWNPEER00000000V";
const std::string PEER_ID = "REMOTEPEER00000V";
const u32 LOOP = htonl(0x7F000001);
constexpr u32 S = UDT_MAX_PAYLOAD;

// ---- the test's world ----

u32 g_now = 0;
u32 tick() {
    return g_now;
}

struct sent_dgram {
    std::string bytes;
    u32 addr;
    u16 port;
    u8 command() const { return (u8)bytes[4]; }
};
std::vector<sent_dgram> g_wire;
int g_non_loopback = 0;
i32 capture(const u8 *data, u32 length, u32 address, u16 port) {
    if ((ntohl(address) >> 24) != 127) g_non_loopback++;
    g_wire.push_back({std::string(reinterpret_cast<const char *>(data), length), address, port});
    return 0;
}

struct timer_rec {
    u32 handle, which, period;
};
std::map<u32, timer_rec> g_timers;
std::deque<std::pair<u32, timer_rec>> g_notices;
u32 g_next_id = 1;
i32 start_timer(u32 handle, u32 which, u32 period, u32 *id) {
    *id = g_next_id++;
    g_timers[*id] = {handle, which, period};
    return 0;
}
i32 post_notice(u32 handle, u32 which, u32 *id) {
    *id = g_next_id++;
    g_notices.push_back({*id, {handle, which, 0}});
    return 0;
}
void cancel(u32 id) {
    g_timers.erase(id);
    for (auto it = g_notices.begin(); it != g_notices.end(); ++it)
        if (it->first == id) {
            g_notices.erase(it);
            break;
        }
}
const udt_env k_env = {start_timer, post_notice, cancel};

struct event {
    void *device;
    int kind; // 0 connect, 1 send, 2 recv
    u32 mode;
    i32 error;
    u32 length;
};
std::vector<event> g_events;
// Devices whose connections the test accepted, by device tag.
std::vector<udt_connection *> g_accepted;
bool g_accept = true;

void on_connect(void *d, i32 e) {
    g_events.push_back({d, 0, 0, e, 0});
}
void on_send(void *d, u32 len) {
    g_events.push_back({d, 1, 0, 0, len});
}
void on_recv(void *d, u32 mode, i32 e, u32 len) {
    g_events.push_back({d, 2, mode, e, len});
}
void on_unmatched(const udt_syn_msg *syn, u32 addr, u16 port) {
    if (!g_accept) return;
    udt_connection *c = nullptr;
    void *tag = reinterpret_cast<void *>((uintptr_t)(1000 + g_accepted.size()));
    if (udt_create(&c, syn->dst_id, syn->src_id, syn->peer_hash, tag) != 0) return;
    if (udt_register(c) != 0) {
        udt_destroy(c);
        return;
    }
    g_accepted.push_back(c);
    udt_accept(c, syn, addr, port);
}
const udt_upcalls k_up = {on_connect, on_send, on_recv, on_unmatched};

class Udt : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now = 0xFFFF0000u; // every timer runs across the tick's wrap
        kx_time_set_tick_source(tick);
        g_wire.clear();
        g_timers.clear();
        g_notices.clear();
        g_events.clear();
        g_accepted.clear();
        g_accept = true;
        g_non_loopback = 0;
        ASSERT_EQ(ptl_udp_buffers_init(), 0);
        ptl_udp_set_send_hook(capture);
        udt_set_env(&k_env);
        udt_set_upcalls(&k_up);
        ASSERT_EQ(udt_init(OWN_ID.c_str()), 0);
    }
    void TearDown() override {
        udt_uninit();
        EXPECT_EQ(ptl_udp_buffers_available(), (u32)PTL_UDP_DEFAULT_MAX_BUFFERS)
            << "a buffer was kept";
        EXPECT_EQ(g_non_loopback, 0);
        ptl_udp_buffers_uninit();
        udt_set_env(nullptr);
        udt_set_upcalls(nullptr);
        ptl_udp_set_send_hook(nullptr);
        kx_time_set_tick_source(nullptr);
    }

    // A datagram as the socket would hand it over: in a pool buffer.
    i32 feed(const std::string &d) {
        u8 *buf = ptl_udp_buffer_alloc();
        EXPECT_NE(buf, nullptr);
        if (!buf) return -99;
        std::memcpy(buf, d.data(), d.size());
        bool taken = false;
        i32 rc = ptl_udp_dispatch(buf, (u32)d.size(), LOOP, 4000, &taken);
        if (!taken) ptl_udp_buffer_free(buf);
        return rc;
    }
    void run_notices() {
        while (!g_notices.empty()) {
            auto n = g_notices.front();
            g_notices.pop_front();
            udt_on_timer(n.second.handle, n.second.which);
        }
    }
    // Fires the connection's repeating timer of that kind once.
    void fire(udt_connection *c, u32 which) {
        for (auto &kv : g_timers)
            if (kv.second.handle == c->handle && kv.second.which == which) {
                udt_on_timer(c->handle, which);
                return;
            }
        ADD_FAILURE() << "no timer " << which;
    }
    std::vector<sent_dgram> take_wire() {
        std::vector<sent_dgram> w;
        w.swap(g_wire);
        return w;
    }
    static std::vector<sent_dgram> of(const std::vector<sent_dgram> &w, u8 command) {
        std::vector<sent_dgram> out;
        for (auto &d : w)
            if (d.command() == command) out.push_back(d);
        return out;
    }
    // A connection of ours to the test's peer, established by the peer's
    // SYN reply (peer id 77, initial sequence peer_seq).
    // own_seq, when given, is our initial sequence instead of the module's.
    udt_connection *client(u32 peer_seq, const u32 *own_seq = nullptr) {
        udt_connection *c = nullptr;
        EXPECT_EQ(
            udt_create(&c, udt_next_local_id(), 0, elf_hash(PEER_ID), reinterpret_cast<void *>(1)),
            0);
        EXPECT_EQ(udt_register(c), 0);
        if (own_seq) c->next_seq = c->window_start = *own_seq;
        udt_connect(c, LOOP, 4000);
        u32 ours = c->next_seq;
        feed(syn(1, 77, c->key.local_id, elf_hash(PEER_ID), peer_seq, ours + 1, 1u << 20));
        EXPECT_EQ(c->state, (u32)UDT_STATE_ESTABLISHED);
        g_events.clear();
        take_wire();
        return c;
    }
    // The peer's ACK to connection c.
    std::string ack_to(udt_connection *c, u32 ack_seq, u32 window = 1u << 20, u32 echo = 0,
                       u32 base = 1, u32 bits = 0, const std::string &bitmap = "") {
        return ack(77, c->key.local_id, elf_hash(PEER_ID), window, c->expected, ack_seq, echo, base,
                   bits, bitmap);
    }
    std::string data_to(udt_connection *c, u32 seq, const std::string &payload, u32 packet_no) {
        return data(77, c->key.local_id, elf_hash(PEER_ID), seq, c->window_start, 1u << 20,
                    packet_no, payload);
    }
    // A message of n bytes with the 33 bytes of room in front.
    static u8 *message(u32 n, char fill = 'm') {
        u8 *p = nullptr;
        udt_packet_alloc(UDT_DATA_HEADER_SIZE + n, &p);
        std::memset(p + UDT_DATA_HEADER_SIZE, fill, n);
        return p;
    }
};

// ---- handshake, segmentation, delivery ----

TEST_F(Udt, TwoEndsShakeHandsAndA3000ByteSendLeavesAs1407_1407_153) {
    udt_connection *a = nullptr;
    ASSERT_EQ(udt_create(&a, udt_next_local_id(), 0, udt_own_hash(), reinterpret_cast<void *>(1)),
              0);
    ASSERT_EQ(udt_register(a), 0);
    udt_connect(a, LOOP, 4000);
    // Shuttle datagrams between the two ends until nothing moves.
    std::vector<u32> payloads;
    auto shuttle = [&] {
        for (int round = 0; round < 200 && (!g_wire.empty() || !g_notices.empty()); ++round) {
            for (auto &d : take_wire()) {
                if (d.command() == PTL_UDP_UDT_DATA && d.bytes.size() >= 33 &&
                    get16(d.bytes, 5) == a->key.local_id)
                    payloads.push_back(get32(d.bytes, 25));
                feed(d.bytes);
            }
            run_notices();
        }
    };
    shuttle();
    ASSERT_EQ(g_accepted.size(), 1u);
    udt_connection *b = g_accepted[0];
    ASSERT_EQ(a->state, (u32)UDT_STATE_ESTABLISHED);
    ASSERT_EQ(b->state, (u32)UDT_STATE_ESTABLISHED);
    int connects = 0;
    for (auto &e : g_events)
        connects += e.kind == 0 && e.error == 0;
    EXPECT_EQ(connects, 2);

    std::string got(2967, '\0');
    udt_recv(b, UDT_RECV_DATA, reinterpret_cast<u8 *>(got.data()), (u32)got.size());
    u8 *msg = nullptr;
    udt_packet_alloc(3000, &msg);
    for (u32 i = 0; i < 2967; ++i)
        msg[33 + i] = (u8)(i * 7 + 1);
    ASSERT_EQ(udt_send(a, msg, 3000), 0);
    // The congestion window lets the second and third piece go as the first is acknowledged.
    for (int i = 0; i < 10; ++i) {
        g_now += UDT_TICK_MS;
        udt_on_timer(a->handle, UDT_TIMER_TICK);
        udt_on_timer(b->handle, UDT_TIMER_TICK);
        shuttle();
    }
    EXPECT_EQ(payloads, (std::vector<u32>{1407, 1407, 153}));
    bool delivered = false, ready = false;
    for (auto &e : g_events) {
        delivered |=
            e.kind == 2 && e.device == b->device && e.mode == UDT_RECV_DATA && e.length == 2967;
        ready |= e.kind == 1 && e.device == a->device && e.length == 3000;
    }
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(ready);
    for (u32 i = 0; i < 2967; ++i)
        ASSERT_EQ((u8)got[i], (u8)(i * 7 + 1)) << i;
}

TEST_F(Udt, SynWithForeignHashOrIdsIsIgnoredAndOnlyItsOwnReplyEstablishes) {
    udt_connection *c = nullptr;
    ASSERT_EQ(
        udt_create(&c, udt_next_local_id(), 0, elf_hash(PEER_ID), reinterpret_cast<void *>(1)), 0);
    ASSERT_EQ(udt_register(c), 0);
    udt_connect(c, LOOP, 4000);
    take_wire();
    // A reply with another peer's hash, and one naming another local id.
    feed(syn(1, 77, c->key.local_id, elf_hash(PEER_ID) ^ 1, 500, c->next_seq + 1, 65536));
    feed(syn(1, 77, (u16)(c->key.local_id + 1), elf_hash(PEER_ID), 500, c->next_seq + 1, 65536));
    EXPECT_EQ(c->state, (u32)UDT_STATE_SYN_SENT);
    EXPECT_TRUE(g_events.empty());
    // A request naming our connection's id with a foreign hash opens nothing.
    feed(syn(0, 78, c->key.local_id, 0x1234, 500, 0, 65536));
    EXPECT_TRUE(g_accepted.empty());
    EXPECT_TRUE(take_wire().empty());
    // Data for a connection not established is dropped, not held.
    EXPECT_EQ(feed(data(77, c->key.local_id, elf_hash(PEER_ID), 501, 0, 65536, 1, "xyz")), -1);
    // The right reply establishes, answered by an ACK at once.
    feed(syn(1, 77, c->key.local_id, elf_hash(PEER_ID), 500, c->next_seq + 1, 65536));
    EXPECT_EQ(c->state, (u32)UDT_STATE_ESTABLISHED);
    auto w = take_wire();
    ASSERT_EQ(of(w, PTL_UDP_UDT_ACK).size(), 1u);
    EXPECT_EQ(get32(of(w, PTL_UDP_UDT_ACK)[0].bytes, 21), 501u); // expected = peer's sequence + 1
    // The reply again (our ACK was lost, say) is answered with an ACK, not a second connect.
    feed(syn(1, 77, c->key.local_id, elf_hash(PEER_ID), 500, c->next_seq, 65536));
    EXPECT_EQ(of(take_wire(), PTL_UDP_UDT_ACK).size(), 1u);
    int connects = 0;
    for (auto &e : g_events)
        connects += e.kind == 0;
    EXPECT_EQ(connects, 1);
}

TEST_F(Udt, AcceptedConnectionWaitsForTheAckOfItsOwnSequenceAndDropsDataBefore) {
    feed(syn(0, 90, 0, elf_hash(PEER_ID), 7000, 0, 65536));
    ASSERT_EQ(g_accepted.size(), 1u);
    udt_connection *b = g_accepted[0];
    EXPECT_EQ(b->state, (u32)UDT_STATE_SYN_RECEIVED);
    auto replies = of(take_wire(), PTL_UDP_UDT_SYN);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(get32(replies[0].bytes, 5), 1u); // flag: reply
    u32 b_seq = get32(replies[0].bytes, 17);
    // The request again: the reply again, no second connection.
    feed(syn(0, 90, 0, elf_hash(PEER_ID), 7000, 0, 65536));
    EXPECT_EQ(g_accepted.size(), 1u);
    EXPECT_EQ(of(take_wire(), PTL_UDP_UDT_SYN).size(), 1u);
    // Data before the handshake ends is dropped.
    EXPECT_EQ(feed(data(90, 0, elf_hash(PEER_ID), 7001, b_seq + 1, 65536, 1, "early")), -1);
    EXPECT_TRUE(b->held.empty());
    // An ACK of anything but our sequence + 1 does not establish.
    feed(ack(90, 0, elf_hash(PEER_ID), 65536, 7001, b_seq, 0, 1, 0, ""));
    EXPECT_EQ(b->state, (u32)UDT_STATE_SYN_RECEIVED);
    feed(ack(90, 0, elf_hash(PEER_ID), 65536, 7001, b_seq + 1, 0, 1, 0, ""));
    EXPECT_EQ(b->state, (u32)UDT_STATE_ESTABLISHED);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].error, 0);
}

// ---- receiving ----

TEST_F(Udt, ReassemblyAcrossTheSequenceWrap) {
    // The peer's sequence wraps in the middle of what it sends.
    udt_connection *c = client(0xFFFFFFF8u);
    u32 e0 = c->expected; // 0xFFFFFFF9
    // Out of order: held, and an ACK at once that still asks for e0, with
    // the held packet's number in the bitmap.
    EXPECT_EQ(feed(data_to(c, e0 + 5, "FGHI", 2)), 0);
    auto w = take_wire();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(get32(w[0].bytes, 21), e0);
    EXPECT_EQ(get32(w[0].bytes, 29), 1u); // base packet number
    EXPECT_EQ(get32(w[0].bytes, 33), 2u); // bits: packets 1 and 2
    EXPECT_EQ((u8)w[0].bytes[37], 0x40);  // only packet 2 held
    // Beyond the window: dropped, answered with the unchanged expected sequence.
    EXPECT_EQ(feed(data_to(c, e0 + UDT_RECV_WINDOW, "late", 9)), 0);
    w = take_wire();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(get32(w[0].bytes, 21), e0);
    EXPECT_EQ(c->held.size(), 1u);
    // A 9-byte request waits for both packets.
    char got[10] = {};
    udt_recv(c, UDT_RECV_HEADER, reinterpret_cast<u8 *>(got), 9);
    run_notices();
    EXPECT_TRUE(g_events.empty());
    // The gap filled: both in order in one step, and the request completes.
    EXPECT_EQ(feed(data_to(c, e0, "ABCDE", 1)), 0);
    EXPECT_EQ(c->expected, e0 + 9);
    EXPECT_TRUE((i32)(c->expected - e0) > 0);
    run_notices();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].kind, 2);
    EXPECT_EQ(g_events[0].length, 9u);
    EXPECT_STREQ(got, "ABCDEFGHI");
    EXPECT_TRUE(c->held.empty());
    EXPECT_EQ(c->recv_window, (u32)UDT_RECV_WINDOW);
    // A copy of old data: dropped with an ACK.
    take_wire();
    EXPECT_EQ(feed(data_to(c, e0, "ABCDE", 1)), 0);
    EXPECT_EQ(take_wire().size(), 1u);
    EXPECT_TRUE(c->held.empty());
}

TEST_F(Udt, SecondInOrderPacketSendsThePendingAckAtOnce) {
    udt_connection *c = client(1000);
    EXPECT_EQ(feed(data_to(c, 1001, "one", 1)), 0);
    EXPECT_TRUE(take_wire().empty()); // pending, not yet sent
    EXPECT_EQ(c->ack_pending, 1u);
    EXPECT_EQ(feed(data_to(c, 1004, "two", 2)), 0);
    auto w = take_wire();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(get32(w[0].bytes, 21), 1007u);
    // A lone packet's ACK leaves with the tick once its delay has passed.
    EXPECT_EQ(feed(data_to(c, 1007, "three", 3)), 0);
    EXPECT_TRUE(of(take_wire(), PTL_UDP_UDT_ACK).empty());
    g_now += UDT_ACK_DELAY_MS;
    udt_on_timer(c->handle, UDT_TIMER_TICK);
    w = of(take_wire(), PTL_UDP_UDT_ACK);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(get32(w[0].bytes, 21), 1012u);
    udt_destroy(c);
}

// ---- the sending half ----

TEST(UdtWindow, CongestionWindowSteps) {
    struct {
        const char *name;
        u32 window, threshold; // in segments before
        int event;             // 0 ack, 1 three duplicates, 2 time-out
        u32 want_window;       // bytes after
        u32 want_threshold;
    } cases[] = {
        {"slow start adds a segment", 1, 320, 0, 2 * S, 320 * S},
        {"slow start just below the threshold", 19, 20, 0, 20 * S, 20 * S},
        {"above the threshold: S*S/window", 20, 20, 0, 20 * S + S / 20, 20 * S},
        {"at the maximum it stays", 320, 320, 0, 320 * S, 320 * S},
        {"three duplicates: 7/8, no lower than 16 segments", 32, 320, 1, 28 * S, 28 * S},
        {"three duplicates on a small window", 8, 320, 1, 16 * S, 16 * S},
        {"time-out: 8 segments become 6", 8, 320, 2, 6 * S, 16 * S},
        {"time-out: never below one segment", 1, 320, 2, S, 16 * S},
    };
    for (auto &c : cases) {
        udt_cc cc;
        udt_cc_init(&cc, S);
        cc.window = c.window * S;
        cc.threshold = c.threshold * S;
        udt_cc_update(&cc, c.event != 0, c.event == 2);
        EXPECT_EQ(cc.window, c.want_window) << c.name;
        EXPECT_EQ(cc.threshold, c.want_threshold) << c.name;
    }
    udt_cc cc;
    udt_cc_init(&cc, S);
    cc.window = 3 * S - 1;
    EXPECT_EQ(udt_cc_window(&cc), 2 * S); // whole segments only
}

TEST(UdtWindow, DelayEstimateAndBackOff) {
    struct {
        std::vector<u32> samples;
        i32 smoothed, deviation;
        u32 timeout;
    } cases[] = {
        {{10}, 0, 10, 30},    {{10, 10}, 1, 10, 41},
        {{0}, 0, 1, 30},                                            // 0 counts as 1
        {{200}, 0, 200, 200}, {{100, 100000}, 12500, 25075, 15000}, // at most 15 s
    };
    for (auto &c : cases) {
        udt_rtt r;
        udt_rtt_init(&r);
        EXPECT_EQ(udt_rto(&r), 6000u);
        for (u32 s : c.samples)
            udt_rtt_sample(&r, s);
        EXPECT_EQ(r.smoothed, c.smoothed) << c.samples.size();
        EXPECT_EQ(r.deviation, c.deviation);
        EXPECT_EQ(r.timeout, c.timeout);
    }
    // Back-off: the limit doubles from the 11th time-out pass in a row, up to 1024.
    udt_rtt r;
    udt_rtt_init(&r);
    std::vector<u32> factors;
    for (int pass = 1; pass <= 22; ++pass) {
        udt_rtt_backoff(&r, true);
        factors.push_back(r.backoff);
    }
    EXPECT_EQ(factors, (std::vector<u32>{2, 2,  2,  2,  2,   2,   2,   2,    2,    2,    4,
                                         8, 16, 32, 64, 128, 256, 512, 1024, 1024, 1024, 1024}));
    EXPECT_EQ(udt_rto(&r), 1024u * 3000);
    udt_rtt_backoff(&r, false); // an acknowledgement of a packet sent once
    EXPECT_EQ(r.backoff, 2u);
    EXPECT_EQ(r.timeout_passes, 0u);
}

TEST_F(Udt, SlowStartOnTheWireThenThreeDuplicatesRetransmitOnce) {
    // Our sequence wraps while the window grows.
    const u32 own = 0xFFFFFFFFu - 3 * S;
    udt_connection *c = client(5000, &own);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(udt_send(c, message(S), S + 33), 0);
    auto data_seqs = [&] {
        std::vector<u32> seqs;
        for (auto &d : of(take_wire(), PTL_UDP_UDT_DATA))
            seqs.push_back(get32(d.bytes, 13));
        return seqs;
    };
    // One segment in flight at first; each acknowledged segment opens one more.
    u32 first = c->window_start;
    struct {
        u32 acked_segments; // cumulative, from the first
        size_t new_packets;
        u32 window_segments;
    } steps[] = {{0, 1, 1}, {1, 2, 2}, {3, 4, 4}, {7, 8, 8}};
    for (auto &s : steps) {
        if (s.acked_segments) feed(ack_to(c, first + s.acked_segments * S));
        EXPECT_EQ(data_seqs().size(), s.new_packets) << s.acked_segments;
        EXPECT_EQ(c->cc.window, s.window_segments * S) << s.acked_segments;
    }
    // 8 in flight from first + 7S. Duplicates: the oldest goes again at the
    // third, once; the fourth does not send it again.
    u32 oldest = first + 7 * S;
    for (int dup = 1; dup <= 4; ++dup) {
        feed(ack_to(c, oldest));
        auto seqs = data_seqs();
        size_t again = std::count(seqs.begin(), seqs.end(), oldest);
        EXPECT_EQ(again, dup == 3 ? 1u : 0u) << dup;
        if (dup == 3) EXPECT_EQ(c->cc.window, 16 * S); // 7/8 of 8 segments, no lower than 16
    }
    // An ACK beyond what was sent is ignored entirely, window included.
    u32 eff = c->effective_window;
    size_t in_flight = c->sent.size();
    feed(ack_to(c, c->next_seq + 1, 1));
    EXPECT_EQ(c->effective_window, eff);
    EXPECT_EQ(c->sent.size(), in_flight);
    udt_destroy(c);
}

TEST_F(Udt, TimeOutPassRetransmitsShrinksTheWindowAndBacksOff) {
    udt_connection *c = client(5000);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(udt_send(c, message(S), S + 33), 0);
    u32 first = c->window_start;
    feed(ack_to(c, first + S));
    feed(ack_to(c, first + 3 * S));
    feed(ack_to(c, first + 7 * S)); // window 8 segments, the last one in flight
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(udt_send(c, message(S), S + 33), 0);
    udt_transmit(c);
    ASSERT_EQ(c->sent.size(), 8u);
    ASSERT_EQ(c->cc.window, 8 * S);
    take_wire();
    // Not yet: the limit is 2 x 3000 ms with no delay sample taken.
    g_now += 6000;
    udt_check_timeouts(c);
    EXPECT_TRUE(of(take_wire(), PTL_UDP_UDT_DATA).empty());
    g_now += 1;
    udt_check_timeouts(c);
    auto resent = of(take_wire(), PTL_UDP_UDT_DATA);
    // Every packet older than the limit inside the window goes again, oldest
    // first, with the current expected sequence in its ack field.
    ASSERT_FALSE(resent.empty());
    EXPECT_EQ(get32(resent[0].bytes, 13), first + 7 * S);
    EXPECT_EQ(get32(resent[0].bytes, 17), c->expected);
    EXPECT_EQ(c->cc.window, 6 * S);
    EXPECT_EQ(c->cc.threshold, 16 * S);
    EXPECT_EQ(c->rtt.timeout_passes, 1u);
    udt_destroy(c);
}

// ---- give-ups, silence, close ----

TEST_F(Udt, SynGivesUpAfterTenResends) {
    udt_connection *c = nullptr;
    ASSERT_EQ(
        udt_create(&c, udt_next_local_id(), 0, elf_hash(PEER_ID), reinterpret_cast<void *>(1)), 0);
    ASSERT_EQ(udt_register(c), 0);
    udt_connect(c, LOOP, 4000);
    EXPECT_EQ(of(take_wire(), PTL_UDP_UDT_SYN).size(), 1u);
    for (int i = 1; i <= 10; ++i) {
        g_now += UDT_SYN_PERIOD_MS;
        fire(c, UDT_TIMER_SYN);
        EXPECT_EQ(of(take_wire(), PTL_UDP_UDT_SYN).size(), 1u) << i;
        EXPECT_TRUE(g_events.empty());
    }
    g_now += UDT_SYN_PERIOD_MS;
    fire(c, UDT_TIMER_SYN);
    EXPECT_TRUE(take_wire().empty());
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].kind, 0);
    EXPECT_EQ(g_events[0].error, -1);
    EXPECT_EQ(c->state, (u32)UDT_STATE_CLOSED);
    EXPECT_TRUE(g_timers.empty());
    udt_destroy(c);
}

TEST_F(Udt, SilenceOf180SecondsIsReportedAtEveryTickAndKeepAlivesGoEvery15) {
    udt_connection *c = client(1000);
    u32 start = g_now;
    auto tick_at = [&](u32 since_start) {
        g_now = start + since_start;
        udt_on_timer(c->handle, UDT_TIMER_TICK);
    };
    tick_at(14999);
    EXPECT_TRUE(of(take_wire(), PTL_UDP_UDT_KEEPALIVE).empty());
    tick_at(15000);
    EXPECT_EQ(of(take_wire(), PTL_UDP_UDT_KEEPALIVE).size(), 1u);
    // A keep-alive from the peer is something received.
    g_now = start + 60000;
    feed(short_packet(PTL_UDP_UDT_KEEPALIVE, 77, c->key.local_id, elf_hash(PEER_ID)));
    tick_at(60000 + 179999);
    EXPECT_TRUE(g_events.empty());
    tick_at(60000 + 180000);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].kind, 2);
    EXPECT_EQ(g_events[0].error, UDT_ERR_SILENCE);
    tick_at(60000 + 180030);
    EXPECT_EQ(g_events.size(), 2u);
    udt_destroy(c);
}

TEST_F(Udt, ClosePacketEndsTheWaitingReceiveOrTheConnect) {
    udt_connection *c = client(1000);
    char buf[9];
    udt_recv(c, UDT_RECV_EXTRA, reinterpret_cast<u8 *>(buf), 9);
    feed(data_to(c, 1001, "abcd", 1));
    feed(short_packet(PTL_UDP_UDT_CLOSE, 77, c->key.local_id, elf_hash(PEER_ID)));
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].kind, 2);
    EXPECT_EQ(g_events[0].mode, (u32)UDT_RECV_EXTRA);
    EXPECT_EQ(g_events[0].error, UDT_ERR_PEER_CLOSED);
    EXPECT_EQ(g_events[0].length, 4u);
    EXPECT_EQ(c->state, (u32)UDT_STATE_CLOSED);
    // Destroying tells the peer, and calls nobody.
    take_wire();
    udt_destroy(c);
    EXPECT_EQ(of(take_wire(), PTL_UDP_UDT_CLOSE).size(), 1u);
    EXPECT_EQ(g_events.size(), 1u);

    // A receive completed but not yet told when the close comes: the data
    // first, then the next receive finds the connection closed.
    g_events.clear();
    udt_connection *e = client(3000);
    udt_recv(e, UDT_RECV_HEADER, reinterpret_cast<u8 *>(buf), 4);
    feed(data_to(e, 3001, "wxyz", 1));
    feed(short_packet(PTL_UDP_UDT_CLOSE, 77, e->key.local_id, elf_hash(PEER_ID)));
    run_notices();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].error, 0);
    EXPECT_EQ(g_events[0].length, 4u);
    EXPECT_EQ(udt_recv(e, UDT_RECV_HEADER, reinterpret_cast<u8 *>(buf), 9), UDT_ERR_PEER_CLOSED);
    udt_destroy(e);

    g_events.clear();
    udt_connection *d = nullptr;
    ASSERT_EQ(
        udt_create(&d, udt_next_local_id(), 0, elf_hash(PEER_ID), reinterpret_cast<void *>(2)), 0);
    ASSERT_EQ(udt_register(d), 0);
    udt_connect(d, LOOP, 4000);
    // The close comes before our connection knows the peer's id.
    feed(short_packet(PTL_UDP_UDT_CLOSE, 0, d->key.local_id, elf_hash(PEER_ID)));
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].kind, 0);
    EXPECT_EQ(g_events[0].error, UDT_ERR_PEER_CLOSED);
    udt_destroy(d);
}

TEST_F(Udt, SynFloodKeepsAtMostTheHalfOpenCapAndEachTimesOut) {
    for (u16 src = 1; src <= 100; ++src)
        feed(syn(0, src, 0, 0x5000 + src, 100u * src, 0, 65536));
    EXPECT_EQ(udt_half_open_count(), (u32)UDT_MAX_HALF_OPEN);
    EXPECT_EQ(g_accepted.size(), (size_t)UDT_MAX_HALF_OPEN);
    // Each gives up after its resends; the owner then destroys it.
    for (int i = 0; i <= UDT_SYN_MAX_RESENDS; ++i)
        for (udt_connection *c : g_accepted)
            fire(c, UDT_TIMER_SYN);
    int failed = 0;
    for (auto &e : g_events)
        failed += e.kind == 0 && e.error == -1;
    EXPECT_EQ(failed, UDT_MAX_HALF_OPEN);
    EXPECT_EQ(udt_half_open_count(), 0u);
    for (udt_connection *c : g_accepted)
        udt_destroy(c);
    g_accepted.clear();
    // Room again for a new peer.
    feed(syn(0, 500, 0, 0x9999, 1, 0, 65536));
    EXPECT_EQ(udt_half_open_count(), 1u);
}

TEST_F(Udt, ConnectionsCreatedInARowStart64000Apart) {
    udt_connection *a = nullptr, *b = nullptr;
    ASSERT_EQ(udt_create(&a, udt_next_local_id(), 0, 1, nullptr), 0);
    ASSERT_EQ(udt_create(&b, udt_next_local_id(), 0, 1, nullptr), 0);
    EXPECT_EQ(b->next_seq - a->next_seq, 64000u);
    EXPECT_NE(a->key.local_id, b->key.local_id);
    EXPECT_EQ(a->recv_window, 327680u);
    udt_destroy(a);
    udt_destroy(b);
}

TEST_F(Udt, AckBitmapFromHugePeerPacketNumbersStaysOnePacket) {
    udt_connection *c = client(1000);
    // A held packet numbered 2^31 would ask for a bitmap of 2^31 bits.
    feed(data_to(c, 1101, "far", 0x7FFFFFF0u));
    auto w = of(take_wire(), PTL_UDP_UDT_ACK);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_LE(w[0].bytes.size(), (size_t)UDT_MAX_PACKET);
    EXPECT_EQ(get32(w[0].bytes, 33), (u32)UDT_MAX_ACK_BITS);
    // An ACK whose bit count is far beyond its bytes is refused before any use.
    EXPECT_EQ(feed(ack_to(c, c->window_start, 1u << 20, 0, 1, 0xFFFFFFF0u, "abc")),
              PTL_ERR_UDP_MALFORMED);
    udt_destroy(c);
}

} // namespace
