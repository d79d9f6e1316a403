// Super-node lookups, registration and the NAT-traversal requesters and
// responders on the injectable tick: the socket is a capture of what would be
// sent, timers are fired by hand as the test's clock moves, and the net
// server and super nodes are played with datagrams in their wire form
// (tests/fakes/fake_sn.h). Addresses are 127.0.0.0/8 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/engine_api.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_nat.h"
#include "peer/p2p/ptl_sn.h"
#include "peer/p2p/ptl_tcp.h"
#include "peer/p2p/ptl_timer.h"
#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "peer/p2p/udt.h"
#include "tests/fakes/fake_sn.h"

namespace {

const u32 T0 = 0xFFFF0000u; // every timer runs across the tick's wrap
const u32 SERVER = htonl(0x7F000009);
const u16 SERVER_PORT = 8000;
const u32 SN = htonl(0x7F00000A);
const u16 SN_PORT = 7000;
const u32 STRANGER = htonl(0x7F00000B);
const u32 PEER = htonl(0x7F00000C);
const std::string SN_ID = "SUPERNODE000001V";
const std::string TARGET = "TARGETPEER00001V";

u32 g_now = T0;
u32 tick() {
    return g_now;
}

struct dgram {
    std::string bytes;
    u32 addr;
    u16 port;
    u8 command() const { return (u8)bytes[4]; }
};
std::vector<dgram> g_wire;
i32 capture(const u8 *data, u32 length, u32 address, u16 port) {
    g_wire.push_back({std::string(reinterpret_cast<const char *>(data), length), address, port});
    return 0;
}

// Timers of the modules under test, fired in due order as the clock moves.
struct timer {
    ptl_timer_fn fn;
    u32 ref, period;
    bool repeat;
    u32 due;
};
std::map<u32, timer> g_timers;
u32 g_next_timer = 1;
i32 start_timer(ptl_timer_fn fn, u32 ref, u32 period, bool repeat, u32 *id) {
    *id = g_next_timer++;
    g_timers[*id] = {fn, ref, period, repeat, g_now + period};
    return 0;
}
void cancel_timer(u32 id) {
    g_timers.erase(id);
}
const ptl_timer_env k_env = {start_timer, cancel_timer};

// Moves the clock to T0 + at, firing every timer due on the way.
void advance_to(u32 at) {
    u32 end = T0 + at;
    for (;;) {
        u32 best = 0;
        for (auto &kv : g_timers)
            if ((i32)(kv.second.due - end) <= 0 &&
                (best == 0 || (i32)(kv.second.due - g_timers[best].due) < 0))
                best = kv.first;
        if (best == 0) break;
        timer t = g_timers[best];
        g_now = t.due;
        if (t.repeat)
            g_timers[best].due += t.period;
        else
            g_timers.erase(best);
        t.fn(t.ref);
    }
    g_now = end;
}

// The reliable-UDP layer's own timers are not run here.
i32 udt_start(u32, u32, u32, u32 *id) {
    *id = 1;
    return 0;
}
i32 udt_post(u32, u32, u32 *id) {
    *id = 1;
    return 0;
}
void udt_cancel(u32) {}
const udt_env k_udt_env = {udt_start, udt_post, udt_cancel};

struct connect_event {
    ptl_device *dev;
    i32 error;
};
std::vector<connect_event> g_connects;
void dev_on_connect(i32 error, ptl_device *dev) {
    g_connects.push_back({dev, error});
}
const ptl_device_callbacks k_dev = {dev_on_connect, nullptr, nullptr, nullptr, nullptr, nullptr};
void up_connect(void *device, i32 error) {
    ptl_on_connect(error, static_cast<ptl_device *>(device));
}
const udt_upcalls k_up = {up_connect, nullptr, nullptr, nullptr};

struct answer {
    i32 error;
    u32 addr;
    u16 port;
};
std::map<void *, std::vector<answer>> g_answers;
void on_sn(i32 error, u32 addr, u16 port, void *user) {
    g_answers[user].push_back({error, addr, port});
}
void *user(int n) {
    return reinterpret_cast<void *>((uintptr_t)n);
}

i32 deliver(const std::string &d, u32 addr, u16 port) {
    std::vector<u8> copy(d.begin(), d.end());
    bool taken = false;
    return ptl_udp_dispatch(copy.data(), (u32)copy.size(), addr, port, &taken);
}
i32 from_server(const std::string &d) {
    return deliver(d, SERVER, SERVER_PORT);
}
i32 from_sn(const std::string &d) {
    return deliver(d, SN, SN_PORT);
}

int count(u8 command) {
    int n = 0;
    for (const dgram &d : g_wire)
        if (d.command() == command) n++;
    return n;
}

std::string own_id() {
    char own[17] = {};
    kx_get_peer_id(own, sizeof own);
    return own;
}

class Nat : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        g_now = T0;
        g_wire.clear();
        g_timers.clear();
        g_connects.clear();
        g_answers.clear();
        kx_time_set_tick_source(tick);
        ASSERT_EQ(kx_cfg_init(), 0);
        ASSERT_EQ(kx_cfg_set_string("p2p_setting.net_server_addr", "127.0.0.9"), 0);
        kx_set_local_ip(htonl(0x7F000001));
        ptl_udp_set_send_hook(capture);
        ptl_timer_set_env(&k_env);
        udt_set_env(&k_udt_env);
        ASSERT_EQ(udt_init(own_id().c_str()), 0);
        udt_set_upcalls(&k_up);
        ptl_server_settings_init();
        ASSERT_EQ(ptl_sn_init(), 0);
        ASSERT_EQ(nat_init(), 0);
    }
    void TearDown() override {
        for (const dgram &d : g_wire)
            EXPECT_EQ(ntohl(d.addr) >> 24, 127u) << "sent beyond loopback";
        nat_uninit();
        ptl_sn_uninit();
        udt_uninit();
        udt_set_upcalls(nullptr);
        udt_set_env(nullptr);
        ptl_timer_set_env(nullptr);
        ptl_udp_set_send_hook(nullptr);
        kx_set_local_ip(0);
        for (ptl_device *d : devices_)
            ptl_device_destroy(d);
        kx_cfg_uninit();
        kx_time_set_tick_source(nullptr);
    }
    ptl_device *device() {
        ptl_device *d = nullptr;
        EXPECT_EQ(ptl_device_create(&d, nullptr, &k_dev), 0);
        devices_.push_back(d);
        return d;
    }
    // A reliable-UDP connection in state 0 for a punch towards target.
    udt_connection *punch_connection(ptl_device *dev, const std::string &target) {
        udt_connection *c = nullptr;
        EXPECT_EQ(udt_create(&c, udt_next_local_id(), 0, udt_peer_hash(target.c_str()), dev), 0);
        EXPECT_EQ(udt_register(c), 0);
        dev->kind = PTL_KIND_UDT;
        dev->impl = c;
        dev->path = PTL_PATH_PUNCH;
        return c;
    }
    void register_with_sn() {
        ptl_register_start();
        ASSERT_EQ(from_server(fake_sn::register_reply(1, SN_ID, SN, SN_PORT)), 0);
        ASSERT_TRUE(ptl_registered());
        g_wire.clear();
    }
    std::vector<ptl_device *> devices_;
};

// ---- lookups ----

// Each query is resent on its own interval, however its first send fell
// between the module's own timer starts: 10 s apart, failing 50 s after it
// was first sent.
TEST_F(Nat, LookupIsSentFiveTimesTenSecondsApartThenFailsWithMinusOne) {
    for (u32 start : {0u, 1u, 9999u}) {
        SCOPED_TRACE(start);
        ptl_sn_uninit(); // the module's timers restarted at T0
        g_timers.clear();
        g_wire.clear();
        g_answers.clear();
        g_now = T0;
        ASSERT_EQ(ptl_sn_init(), 0);
        advance_to(start);
        ASSERT_EQ(ptl_sn_query(TARGET.c_str(), on_sn, user(1)), 0);
        ASSERT_EQ(count(0), 1);
        EXPECT_EQ(g_wire[0].bytes.size(), 25u);
        EXPECT_EQ(g_wire[0].addr, SERVER);
        EXPECT_EQ(g_wire[0].port, SERVER_PORT);
        struct {
            u32 at; // after the first send
            int sends;
            size_t answers;
        } steps[] = {{9999, 1, 0},  {10000, 2, 0}, {20000, 3, 0}, {30000, 4, 0},
                     {40000, 5, 0}, {49999, 5, 0}, {50000, 5, 1}, {100000, 5, 1}};
        for (auto &s : steps) {
            advance_to(start + s.at);
            EXPECT_EQ(count(0), s.sends) << "at " << s.at;
            EXPECT_EQ(g_answers[user(1)].size(), s.answers) << "at " << s.at;
        }
        ASSERT_FALSE(g_answers[user(1)].empty());
        EXPECT_EQ(g_answers[user(1)][0].error, -1);
        EXPECT_EQ(ptl_sn_pending_count(), 0u);
    }
}

TEST_F(Nat, FoundAnswerIsCachedFor120SecondsAndNotFoundIsNot) {
    const std::string OTHER = "UNKNOWNPEER0001V";
    ASSERT_EQ(ptl_sn_query(TARGET.c_str(), on_sn, user(1)), 0);
    ASSERT_EQ(ptl_sn_query(OTHER.c_str(), on_sn, user(2)), 0);
    // Replies from anywhere but the server's address and port change nothing.
    EXPECT_EQ(deliver(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET), SERVER, SERVER_PORT + 1),
              -1);
    EXPECT_EQ(deliver(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET), STRANGER, SERVER_PORT), -1);
    EXPECT_TRUE(g_answers.empty());
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(0, "", 0, 0, OTHER)), 0);
    ASSERT_EQ(g_answers[user(1)].size(), 1u);
    EXPECT_EQ(g_answers[user(1)][0].error, 0);
    EXPECT_EQ(g_answers[user(1)][0].addr, SN);
    EXPECT_EQ(g_answers[user(1)][0].port, SN_PORT);
    ASSERT_EQ(g_answers[user(2)].size(), 1u);
    EXPECT_EQ(g_answers[user(2)][0].error, PTL_ERR_SN_UNKNOWN_PEER);
    EXPECT_EQ(ptl_sn_cache_count(), 1u);

    struct {
        const std::string *peer;
        u32 at;
        bool packet; // asked the server, else answered from the cache
    } cases[] = {{&TARGET, 119999, false}, {&OTHER, 119999, true}, {&TARGET, 120000, true}};
    int n = 10;
    for (auto &c : cases) {
        advance_to(c.at);
        g_wire.clear();
        void *u = user(n++);
        ASSERT_EQ(ptl_sn_query(c.peer->c_str(), on_sn, u), 0);
        advance_to(c.at); // the posted cache answer
        EXPECT_EQ(count(0), c.packet ? 1 : 0) << *c.peer << " at " << c.at;
        EXPECT_EQ(g_answers[u].size(), c.packet ? 0u : 1u) << *c.peer << " at " << c.at;
    }
}

TEST_F(Nat, CacheIsSweptOnlyFrom200Entries) {
    for (u32 entries : {199u, 200u}) {
        ptl_sn_uninit(); // a fresh cache, its timers restarted at T0
        g_timers.clear();
        g_now = T0;
        ASSERT_EQ(ptl_sn_init(), 0);
        for (u32 i = 0; i < entries; ++i) {
            char id[17];
            snprintf(id, sizeof id, "PEER%011uV", i);
            ASSERT_EQ(ptl_sn_query(id, on_sn, user(1)), 0);
            ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, id)), 0);
        }
        ASSERT_EQ(ptl_sn_cache_count(), entries);
        advance_to(120000);
        EXPECT_EQ(ptl_sn_cache_count(), entries == 200 ? 0u : entries) << entries << " entries";
    }
}

TEST_F(Nat, TwoAskersOfOnePeerAreAnsweredOneReplyEach) {
    ASSERT_EQ(ptl_sn_query(TARGET.c_str(), on_sn, user(1)), 0);
    ASSERT_EQ(ptl_sn_query(TARGET.c_str(), on_sn, user(2)), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    EXPECT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(ptl_sn_pending_count(), 1u);
    // A reply for a peer nobody asked for keeps nothing.
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, "NOBODYASKED0001V")), 0);
    EXPECT_EQ(ptl_sn_cache_count(), 1u);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    EXPECT_EQ(g_answers.size(), 2u);
}

TEST_F(Nat, WithoutANetServerLookupsFailAtOnceAndNothingIsSent) {
    kx_cfg_set_string("p2p_setting.net_server_addr", "");
    ptl_server_settings_init();
    EXPECT_NE(ptl_sn_query(TARGET.c_str(), on_sn, user(1)), 0);
    ptl_register_start();
    EXPECT_TRUE(g_wire.empty());
    EXPECT_EQ(ptl_sn_pending_count(), 0u);
}

// ---- registration ----

TEST_F(Nat, FiveMissedPingsRegisterAnewNamingThePreviousSuperNode) {
    ptl_register_start();
    ASSERT_EQ(count(1), 1);
    EXPECT_EQ(g_wire[0].bytes.size(), 29u);
    // A registration reply from anyone but the net server is not taken.
    EXPECT_EQ(deliver(fake_sn::register_reply(1, SN_ID, STRANGER, 1), STRANGER, SERVER_PORT), -1);
    EXPECT_FALSE(ptl_registered());
    ASSERT_EQ(from_server(fake_sn::register_reply(1, SN_ID, SN, SN_PORT)), 0);
    ASSERT_TRUE(ptl_registered());
    ASSERT_EQ(count(2), 1);
    EXPECT_EQ(g_wire.back().addr, SN);
    EXPECT_EQ(g_wire.back().bytes.size(), 39u);
    struct {
        u32 at;
        int pings, registrations;
        bool registered;
    } steps[] = {{45000, 2, 1, true},
                 {90000, 3, 1, true},
                 {135000, 4, 1, true},
                 {180000, 4, 2, false},
                 {400000, 4, 2, false}};
    for (auto &s : steps) {
        advance_to(s.at);
        EXPECT_EQ(count(2), s.pings) << "at " << s.at;
        EXPECT_EQ(count(1), s.registrations) << "at " << s.at;
        EXPECT_EQ(ptl_registered(), s.registered) << "at " << s.at;
    }
    const dgram &again = g_wire.back();
    ASSERT_EQ(again.bytes.size(), 49u);
    EXPECT_EQ(again.bytes.substr(33, 16), SN_ID);
}

TEST_F(Nat, PingAnswersFromTheSuperNodeKeepTheRegistration) {
    register_with_sn();
    advance_to(135000); // three missed
    // An answer from elsewhere, or naming another node, counts for nothing.
    EXPECT_EQ(deliver(fake_sn::ping_reply(SN_ID), STRANGER, SN_PORT), -1);
    EXPECT_EQ(from_sn(fake_sn::ping_reply("OTHERNODE000001V")), 0);
    advance_to(180000);
    EXPECT_FALSE(ptl_registered());

    register_with_sn();
    advance_to(315000); // three missed
    EXPECT_EQ(from_sn(fake_sn::ping_reply(SN_ID)), 0);
    advance_to(360000);
    EXPECT_TRUE(ptl_registered());
    EXPECT_EQ(count(1), 0);
}

TEST_F(Nat, NewRegistrationOrderCountsOnlyFromTheSuperNode) {
    register_with_sn();
    EXPECT_EQ(deliver(fake_sn::new_registration(SN_ID), STRANGER, SN_PORT), -1);
    EXPECT_TRUE(ptl_registered());
    EXPECT_EQ(count(1), 0);
    EXPECT_EQ(from_sn(fake_sn::new_registration(SN_ID)), 0);
    EXPECT_FALSE(ptl_registered());
    ASSERT_EQ(count(1), 1);
    EXPECT_EQ(g_wire.back().bytes.size(), 49u);
    EXPECT_EQ(g_wire.back().addr, SERVER);
}

// ---- orders from strangers ----

TEST_F(Nat, OrdersToSendOrConnectAreDroppedUnlessFromTheRegisteredSuperNode) {
    const std::string orders[] = {
        fake_sn::punch_forward(TARGET, PEER, 4000, 7, 4001, 4002),
        fake_sn::tcp_forward(9, PEER, 1),
        fake_sn::udp_forward(9, PEER, 4000, TARGET),
        fake_sn::new_registration(SN_ID),
    };
    // Not registered: the super node's own address is a stranger too.
    for (const std::string &o : orders) {
        EXPECT_EQ(from_sn(o), -1) << (int)(u8)o[4];
    }
    register_with_sn();
    for (const std::string &o : orders) {
        EXPECT_EQ(deliver(o, STRANGER, SN_PORT), -1) << (int)(u8)o[4];
        EXPECT_EQ(deliver(o, SN, SN_PORT + 1), -1) << (int)(u8)o[4];
    }
    EXPECT_TRUE(g_wire.empty());
    for (u32 w = 0; w < 6; ++w)
        EXPECT_EQ(nat_record_count(w), 0u) << w;
}

// ---- punch hole, responder ----

TEST_F(Nat, PunchAnswersGoOncePerDistinctPortAndStopAtTheTenthExpiry) {
    register_with_sn();
    struct {
        u16 p1, p2, p3;
        int per_round;
    } cases[] = {{4000, 4000, 4000, 1}, {4000, 4001, 4000, 2}, {4000, 4001, 4002, 3}};
    u16 conn = 100;
    for (auto &c : cases) {
        g_wire.clear();
        g_timers.clear();
        ++conn;
        ASSERT_EQ(from_sn(fake_sn::punch_forward(TARGET, PEER, c.p1, conn, c.p2, c.p3)), 0);
        EXPECT_EQ(count(5), c.per_round);
        // A second forward of the same request while it runs is ignored.
        ASSERT_EQ(from_sn(fake_sn::punch_forward(TARGET, PEER, c.p1, conn, c.p2, c.p3)), 0);
        EXPECT_EQ(count(5), c.per_round);
        for (const dgram &d : g_wire) {
            EXPECT_EQ(d.addr, PEER);
            EXPECT_EQ(d.bytes.size(), 29u);
            EXPECT_EQ(d.bytes.substr(9, 16), own_id());
        }
        u32 base = g_now - T0;
        advance_to(base + 9 * 5000);
        EXPECT_EQ(count(5), 10 * c.per_round);
        EXPECT_EQ(nat_record_count(1), 1u);
        advance_to(base + 10 * 5000);
        EXPECT_EQ(count(5), 10 * c.per_round);
        EXPECT_EQ(nat_record_count(1), 0u);
    }
}

TEST_F(Nat, PunchResponderStopsAtTheRequestersSynAndKeepsAtMost32) {
    register_with_sn();
    kx_set_local_ip(htonl(0x0A000002)); // 10.0.0.2: private
    ASSERT_EQ(from_sn(fake_sn::punch_forward(TARGET, PEER, 4000, 77, 4000, 4000)), 0);
    ASSERT_EQ(nat_record_count(1), 1u);
    std::string syn = fake_sn::head(6) + fake_sn::le32(0) + fake_sn::le16(77) + fake_sn::le16(0) +
                      fake_sn::le32(udt_peer_hash(TARGET.c_str())) + fake_sn::le32(5) +
                      fake_sn::le32(0) + fake_sn::le32(65536) + fake_sn::le32(0);
    udt_set_upcalls(nullptr); // the SYN itself is not accepted here
    deliver(syn, PEER, 4000);
    EXPECT_EQ(nat_record_count(1), 0u);
    g_wire.clear();
    advance_to(60000);
    EXPECT_EQ(count(5), 0);

    for (u16 conn = 1; conn <= 40; ++conn)
        ASSERT_EQ(from_sn(fake_sn::punch_forward(TARGET, PEER, 4000, conn, 4000, 4000)), 0);
    EXPECT_EQ(nat_record_count(1), (u32)PTL_NAT_MAX_RESPONDERS);
}

// ---- UDP broker, responder ----

TEST_F(Nat, UdpBrokerForwardOpensOneConnectionPerRequestUntilItsRecordGoes) {
    register_with_sn();
    const std::string REQUESTER = "REQUESTER00001V";
    ASSERT_EQ(from_sn(fake_sn::udp_forward(4321, PEER, 5555, REQUESTER)), 0);
    ASSERT_EQ(count(6), 1);
    const dgram &syn = g_wire.back();
    EXPECT_EQ(syn.addr, PEER);
    EXPECT_EQ(syn.port, 5555);
    u16 dst = 0;
    std::memcpy(&dst, syn.bytes.data() + 11, 2);
    EXPECT_EQ(dst, 4321) << "the requester knows its connection by the request id";
    EXPECT_EQ(ptl_tcp_accept_count(), 1u);
    // The same request again while it runs: ignored.
    ASSERT_EQ(from_sn(fake_sn::udp_forward(4321, PEER, 5555, REQUESTER)), 0);
    EXPECT_EQ(count(6), 1);
    EXPECT_EQ(nat_record_count(5), 1u);
    // When its accept record goes, so does the entry: the request may come anew.
    ptl_tcp_listen_stop();
    EXPECT_EQ(nat_record_count(5), 0u);
    ASSERT_EQ(from_sn(fake_sn::udp_forward(4321, PEER, 5555, REQUESTER)), 0);
    EXPECT_EQ(count(6), 2);
    // Many requesters at once: no more than the cap.
    for (u32 id = 1; id <= 40; ++id)
        from_sn(fake_sn::udp_forward(id, PEER, 5555, REQUESTER));
    // The listener's cap on accept records may bind first.
    EXPECT_EQ(nat_record_count(5), std::min<u32>(PTL_NAT_MAX_RESPONDERS, PTL_ACCEPT_MAX));
    ptl_tcp_listen_stop();
    EXPECT_EQ(nat_record_count(5), 0u);
}

// ---- brokers, requester ----

TEST_F(Nat, BrokerRequestGoesToTheTargetsSuperNodeResentTwiceEvery6Seconds) {
    for (bool udp : {false, true}) {
        g_wire.clear();
        g_connects.clear();
        u32 base = g_now - T0;
        ptl_device *dev = device();
        const std::string target = udp ? "TARGETPEER00002V" : TARGET; // not in the cache yet
        ASSERT_EQ(udp ? nat_udp_broker_start(dev, target.c_str())
                      : nat_tcp_broker_start(dev, target.c_str()),
                  0);
        ASSERT_EQ(count(0), 1);
        ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, target)), 0);
        u8 cmd = udp ? 134 : 130;
        ASSERT_EQ(count(cmd), 1) << udp;
        const dgram &req = g_wire.back();
        EXPECT_EQ(req.addr, SN);
        EXPECT_EQ(req.port, SN_PORT);
        EXPECT_EQ(req.bytes.size(), udp ? 55u : 35u);
        EXPECT_EQ(req.bytes.substr(19, 16), target);
        struct {
            u32 at;
            int sends;
            size_t failed;
        } steps[] = {{5999, 1, 0},  {6000, 2, 0},  {12000, 3, 0},
                     {17999, 3, 0}, {18000, 3, 1}, {60000, 3, 1}};
        for (auto &s : steps) {
            advance_to(base + s.at);
            EXPECT_EQ(count(cmd), s.sends) << udp << " at " << s.at;
            EXPECT_EQ(g_connects.size(), s.failed) << udp << " at " << s.at;
        }
        EXPECT_EQ(g_connects[0].dev, dev);
        EXPECT_EQ(g_connects[0].error, 11279);
        EXPECT_EQ(nat_record_count(udp ? 4 : 2), 0u);
    }
}

// The listener finds a TCP-broker request for an answer (132) only by the
// id that went to the target's super node, and only once it went there.
TEST_F(Nat, TcpBrokerAnswerFindsItsRequestOnlyOnceTheRequestWentOut) {
    ptl_device *dev = device();
    ASSERT_EQ(nat_tcp_broker_start(dev, TARGET.c_str()), 0);
    auto answerable = [] {
        std::vector<u32> ids;
        for (u32 id = 0; id <= 0xFFFF; ++id)
            if (nat_tcp_broker_waiting(id)) ids.push_back(id);
        return ids;
    };
    EXPECT_TRUE(answerable().empty()) << "answerable while the lookup is out";
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    ASSERT_EQ(count(130), 1);
    u32 id = 0;
    std::memcpy(&id, g_wire.back().bytes.data() + 5, 4);
    EXPECT_EQ(answerable(), std::vector<u32>{id});
    EXPECT_EQ(nat_tcp_broker_waiting(id), dev);
}

TEST_F(Nat, ClosedDeviceIsDetachedFromItsLookupAndItsResends) {
    // Closed while the lookup is out: the lookup goes too, its reply reaches nobody.
    ptl_device *a = device();
    a->path = PTL_PATH_TCP_BROKER;
    ASSERT_EQ(nat_tcp_broker_start(a, TARGET.c_str()), 0);
    ASSERT_EQ(ptl_sn_pending_count(), 1u);
    EXPECT_EQ(ptl_device_close(a), 0);
    EXPECT_EQ(ptl_sn_pending_count(), 0u);
    EXPECT_EQ(nat_record_count(2), 0u);
    from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET));
    EXPECT_EQ(count(130), 0);

    // Closed while resending: no more resends, no call at the give-up time.
    ptl_device *b = device();
    b->path = PTL_PATH_UDP_BROKER;
    ASSERT_EQ(nat_udp_broker_start(b, TARGET.c_str()), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    ASSERT_EQ(count(134), 1);
    EXPECT_EQ(ptl_device_close(b), 0);
    advance_to(60000);
    EXPECT_EQ(count(134), 1);

    // A punch whose device is closed: its timers go with it.
    ptl_device *c = device();
    udt_connection *conn = punch_connection(c, TARGET);
    ASSERT_EQ(nat_punch_start(conn, TARGET.c_str()), 0);
    advance_to(60000); // the cached answer
    ASSERT_EQ(count(3), 1);
    EXPECT_EQ(ptl_device_close(c), 0);
    EXPECT_EQ(nat_record_count(0), 0u);
    advance_to(200000);
    EXPECT_EQ(count(3), 1);
    EXPECT_TRUE(g_connects.empty());
}

// ---- punch hole, requester ----

TEST_F(Nat, PunchRequestResendsThenSynsPerDistinctPortUntilTheTenthExpiry) {
    kx_set_local_ip(htonl(0x0A000002));
    ptl_device *dev = device();
    udt_connection *conn = punch_connection(dev, TARGET);
    ASSERT_EQ(nat_punch_start(conn, TARGET.c_str()), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    ASSERT_EQ(count(3), 1);
    EXPECT_EQ(g_wire.back().bytes.size(), 61u);
    EXPECT_EQ(g_wire.back().addr, SN);
    advance_to(20000);
    EXPECT_EQ(count(3), 3);
    // The reply from a stranger, or for another connection, changes nothing.
    std::string found =
        fake_sn::punch_reply(own_id(), TARGET, 1, PEER, 5000, conn->key.local_id, 5000, 5001);
    EXPECT_EQ(deliver(found, STRANGER, SN_PORT), -1);
    from_sn(fake_sn::punch_reply(own_id(), TARGET, 1, PEER, 5000, (u16)(conn->key.local_id + 1),
                                 5000, 5001));
    EXPECT_EQ(count(6), 0);
    ASSERT_EQ(from_sn(found), 0);
    EXPECT_EQ(count(6), 2); // ports 5000 and 5001, each once
    EXPECT_EQ(conn->state, (u32)UDT_STATE_CREATED);
    struct {
        u32 at;
        int syns;
        size_t failed;
    } steps[] = {
        {23999, 2, 0}, {24000, 4, 0}, {20000 + 9 * 4000, 20, 0}, {20000 + 10 * 4000, 20, 1}};
    for (auto &s : steps) {
        advance_to(s.at);
        EXPECT_EQ(count(6), s.syns) << "at " << s.at;
        EXPECT_EQ(g_connects.size(), s.failed) << "at " << s.at;
    }
    EXPECT_EQ(g_connects[0].error, 11279);
    EXPECT_EQ(count(3), 3);
}

TEST_F(Nat, PunchRequestUnansweredFailsAtTheThirdExpiry) {
    ptl_device *dev = device();
    ASSERT_EQ(nat_punch_start(punch_connection(dev, TARGET), TARGET.c_str()), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    advance_to(29999);
    EXPECT_EQ(count(3), 3);
    EXPECT_TRUE(g_connects.empty());
    advance_to(30000);
    ASSERT_EQ(g_connects.size(), 1u);
    EXPECT_EQ(g_connects[0].error, 11279);
}

TEST_F(Nat, NotFoundFailsOnlyTheRequestForThatVeryPeer) {
    // Two targets alike in their first 12 characters.
    const std::string A = "TWINPEERPREF0001", B = "TWINPEERPREF0002";
    ptl_device *da = device(), *db = device();
    ASSERT_EQ(nat_punch_start(punch_connection(da, A), A.c_str()), 0);
    ASSERT_EQ(nat_punch_start(punch_connection(db, B), B.c_str()), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, A)), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, B)), 0);
    ASSERT_EQ(count(3), 2);
    std::string not_found = fake_sn::punch_reply(own_id(), A, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(deliver(not_found, STRANGER, SN_PORT), 0);
    EXPECT_TRUE(g_connects.empty());
    ASSERT_EQ(from_sn(not_found), 0);
    ASSERT_EQ(g_connects.size(), 1u);
    EXPECT_EQ(g_connects[0].dev, da);
    EXPECT_EQ(nat_record_count(0), 1u);
}

// A punch answer counts only once the super node has named the target's
// address, and only from that address; the connection then goes to the
// port it came from (the target's NAT may map another than the super node
// saw). Anyone else answering in the target's name, with a punch answer or
// a SYN reply, is sent nothing.
TEST_F(Nat, PunchAnswerCountsOnlyFromTheAddressTheSuperNodeNamed) {
    kx_set_local_ip(htonl(0x0A000002)); // private: SYN replies are watched too
    ptl_device *dev = device();
    udt_connection *conn = punch_connection(dev, TARGET);
    ASSERT_EQ(nat_punch_start(conn, TARGET.c_str()), 0);
    ASSERT_EQ(from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET)), 0);
    const u16 id = conn->key.local_id;
    const std::string answer = fake_sn::punch_answer(TARGET, id);
    const std::string other_peer = fake_sn::punch_answer("SOMEBODYELSE001V", id);
    const std::string syn_reply = fake_sn::head(6) + fake_sn::le32(1) + fake_sn::le16(0) +
                                  fake_sn::le16(id) + fake_sn::le32(udt_peer_hash(TARGET.c_str())) +
                                  fake_sn::le32(5) + fake_sn::le32(0) + fake_sn::le32(65536) +
                                  fake_sn::le32(0);
    // Before the super node's reply nobody is known to be the target.
    deliver(answer, PEER, 6000);
    EXPECT_EQ(conn->state, (u32)UDT_STATE_CREATED);
    ASSERT_EQ(from_sn(fake_sn::punch_reply(own_id(), TARGET, 1, PEER, 5000, id, 5000, 5000)), 0);
    struct {
        const char *name;
        const std::string &d;
        u32 addr;
    } ignored[] = {{"answer from a stranger", answer, STRANGER},
                   {"SYN reply from a stranger", syn_reply, STRANGER},
                   {"answer naming another peer", other_peer, PEER}};
    for (auto &c : ignored) {
        deliver(c.d, c.addr, 6000);
        EXPECT_EQ(conn->state, (u32)UDT_STATE_CREATED) << c.name;
        EXPECT_EQ(nat_record_count(0), 1u) << c.name;
    }
    for (const dgram &d : g_wire)
        EXPECT_NE(d.addr, STRANGER) << "sent " << (int)d.command() << " to the stranger";
    ASSERT_EQ(deliver(answer, PEER, 6000), 0);
    EXPECT_EQ(conn->state, (u32)UDT_STATE_SYN_SENT);
    EXPECT_EQ(conn->peer_address, PEER);
    EXPECT_EQ(conn->peer_port, 6000);
    EXPECT_EQ(nat_record_count(0), 0u);
    g_wire.clear();
    advance_to(100000);
    EXPECT_EQ(count(3), 0);
    EXPECT_EQ(count(6), 0);
}

// ---- ids ----

// A run of ids each one above the one before (0 skipped).
bool is_run(const std::vector<u32> &ids) {
    for (size_t i = 1; i < ids.size(); ++i) {
        u16 a = (u16)ids[i - 1], b = (u16)ids[i];
        if ((u16)(a + 1) != b && !(a == 0xFFFF && b == 1)) return false;
    }
    return true;
}

// Connection ids and broker request ids come from the system's random
// source: one seen id tells nothing of the next, they are distinct while in
// use, and a module started again (as in another engine started in the same
// second) draws other ids.
TEST_F(Nat, ConnectionAndRequestIdsAreDrawnAtRandom) {
    auto connection_ids = [&] {
        std::vector<u32> ids;
        for (u32 i = 0; i < 8; ++i) {
            udt_connection *c = nullptr;
            EXPECT_EQ(udt_create(&c, udt_next_local_id(), 0, 100 + i, nullptr), 0);
            EXPECT_EQ(udt_register(c), 0);
            ids.push_back(c->key.local_id);
        }
        return ids;
    };
    auto request_ids = [&](bool udp) {
        size_t from = g_wire.size();
        for (u32 i = 0; i < 8; ++i) {
            ptl_device *d = device();
            EXPECT_EQ(udp ? nat_udp_broker_start(d, TARGET.c_str())
                          : nat_tcp_broker_start(d, TARGET.c_str()),
                      0);
            from_server(fake_sn::sn_reply(1, SN_ID, SN, SN_PORT, TARGET));
            advance_to(g_now - T0); // or the answer from the cache
        }
        std::vector<u32> ids;
        for (size_t i = from; i < g_wire.size(); ++i)
            if (g_wire[i].command() == (udp ? 134 : 130)) {
                u32 id = 0;
                std::memcpy(&id, g_wire[i].bytes.data() + 5, 4);
                ids.push_back(id);
            }
        return ids;
    };
    auto distinct = [](std::vector<u32> ids) {
        std::sort(ids.begin(), ids.end());
        return std::adjacent_find(ids.begin(), ids.end()) == ids.end() &&
               std::find(ids.begin(), ids.end(), 0u) == ids.end();
    };
    std::vector<u32> conns = connection_ids(), tcp = request_ids(false), udp = request_ids(true);
    nat_uninit();
    udt_uninit();
    ASSERT_EQ(udt_init(own_id().c_str()), 0);
    ASSERT_EQ(nat_init(), 0);
    std::vector<u32> conns2 = connection_ids(), tcp2 = request_ids(false), udp2 = request_ids(true);
    struct {
        const char *name;
        const std::vector<u32> &first, &again;
    } kinds[] = {
        {"connection", conns, conns2}, {"TCP broker", tcp, tcp2}, {"UDP broker", udp, udp2}};
    for (auto &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(k.first.size(), 8u);
        ASSERT_EQ(k.again.size(), 8u);
        EXPECT_FALSE(is_run(k.first));
        EXPECT_TRUE(distinct(k.first));
        EXPECT_NE(k.first, k.again);
    }
}

} // namespace
