/*
 * Tests of the process-wide network state: connection state, type and handle, local address,
 * device serial and gateway endpoint, plus two stateless checks on address ranges and gateway
 * pages. Because setters write values that outlive a test, a shared fixture resets most of them,
 * and tests that touch the local address or gateway endpoint restore those themselves. Connection
 * checks run against a scripted connection manager whose statuses are consumed one per query.
 * Serial tests plug in a function as the source and count its calls to tell a cached answer from a
 * fresh read.
 */
#include "base/kx_net.h"

#include "base/kx_str.h"
#include "platform/connmgr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Puts the shared settings back after each test, so no test inherits a live state, a handle, a
// serial source or the scripted backend from the one before.
class KxNet : public ::testing::Test {
  protected:
    void TearDown() override {
        kx_net_set_state(KX_NET_STATE_IDLE);
        kx_net_set_connection_type(0);
        kx_net_set_connection_handle(0);
        kx_net_set_serial_source(nullptr);
        connmgr_use_backend("host");
    }
};

// The type is stored at once but reads as 0 until the state is CONNECTED, so setting it before the
// state is allowed.
TEST_F(KxNet, ConnectionTypeIsVisibleOnlyWhileConnected) {
    kx_net_set_connection_type(KX_NET_TYPE_CMWAP);
    for (i32 state : {KX_NET_STATE_IDLE, KX_NET_STATE_CONNECTING}) {
        kx_net_set_state(state);
        EXPECT_EQ(kx_net_get_connection_type(), 0u) << state;
        EXPECT_EQ(kx_net_is_connected(), 0) << state;
    }
    kx_net_set_state(KX_NET_STATE_CONNECTED);
    EXPECT_EQ(kx_net_get_connection_type(), KX_NET_TYPE_CMWAP);
    EXPECT_TRUE(kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT);
    // Connected state without a connection handle is not a live connection.
    EXPECT_EQ(kx_net_is_connected(), 0);
}

// The four scripted statuses are used up in order, one per query, so an extra or skipped query
// would shift every later expectation.
TEST_F(KxNet, IsConnectedAsksTheConnectionManagerEveryTime) {
    ASSERT_EQ(connmgr_use_backend("scripted"), CONNMGR_OK);
    const u32 seq[] = {CONNMGR_STATUS_WAITING, CONNMGR_STATUS_QUERY_FAILS, CONNMGR_STATUS_CONNECTED,
                       CONNMGR_STATUS_DISCONNECTED};
    connmgr_script_destination d{"GPRS", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_CELLULAR, "cmnet", seq,
                                 4};
    ASSERT_EQ(connmgr_script_add(&d), 0);
    connmgr_conn_info info{};
    info.params = CONNMGR_PARAM_DEST_GUID;
    info.destination = CONNMGR_GUID_INTERNET;
    connmgr_handle h = 0;
    ASSERT_EQ(connmgr_establish(&info, &h), CONNMGR_OK);

    u32 status = 0xAB;
    EXPECT_EQ(kx_connmgr_is_connected(&status), 0); // no handle yet: not even asked
    EXPECT_EQ(status, 0xABu);
    EXPECT_EQ(connmgr_script_get_counts().status, 0u);

    kx_net_set_connection_handle(h);
    const struct {
        i32 connected;
        u32 status;
    } steps[] = {{0, CONNMGR_STATUS_WAITING},
                 {0, CONNMGR_STATUS_WAITING}, // a failed query leaves the status alone
                 {1, CONNMGR_STATUS_CONNECTED},
                 {0, CONNMGR_STATUS_DISCONNECTED}};
    // The status variable is carried from step to step: the failed second query must leave the
    // WAITING written by the first.
    for (const auto &s : steps) {
        EXPECT_EQ(kx_connmgr_is_connected(&status), s.connected);
        EXPECT_EQ(status, s.status);
    }
    ASSERT_EQ(connmgr_script_set_statuses(0, nullptr, 0), CONNMGR_OK); // connected from now on
    kx_net_set_state(KX_NET_STATE_CONNECTED);
    EXPECT_EQ(kx_net_is_connected(), 1);
    EXPECT_EQ(kx_connmgr_is_connected(nullptr), 1);
    // The stored handle and the CONNECTED state are untouched here, so the answer can only turn to
    // 0 by asking the manager again.
    connmgr_release(h, 0);
    EXPECT_EQ(kx_net_is_connected(), 0);
}

TEST_F(KxNet, PrivateRanges) {
    const struct {
        const char *addr;
        i32 lan;
    } cases[] = {
        {"10.0.0.0", 1},       {"10.255.255.255", 1}, {"11.0.0.1", 0},       {"172.16.0.0", 1},
        {"172.31.255.255", 1}, {"172.32.0.0", 0},     {"172.15.255.255", 0}, {"192.168.0.1", 1},
        {"192.169.0.1", 0},    {"127.0.0.1", 0},      {"8.8.8.8", 0},        {"0.0.0.0", 0},
    };
    for (const auto &c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.addr, &a), 1);
        EXPECT_EQ(kx_is_lan_ip(a.s_addr), c.lan) << c.addr;
    }
}

TEST_F(KxNet, LocalAddressIsKeptAsSet) {
    // Connects made by earlier tests in this process record their address.
    const u32 before = kx_get_local_ip();
    kx_set_local_ip(0);
    EXPECT_EQ(kx_get_local_ip(), 0u);
    kx_set_local_ip(htonl(0xC0A80105));
    EXPECT_EQ(kx_get_local_ip(), htonl(0xC0A80105));
    kx_set_local_ip(before);
}

// A page needs status 200, a complete Content-Type line and the marker within the value's first 63
// characters. One blank, 54 fillers and the 8-character marker make exactly 63 and match; with 55
// fillers the marker ends at 64 and does not.
TEST_F(KxNet, GatewayPageRecognition) {
    const std::string wml = "HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n\r\n<wml/>";
    const struct {
        std::string data;
        i32 page;
    } cases[] = {
        {wml, 1},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 0},
        {"HTTP/1.1 206 Partial\r\nContent-Type: text/vnd.wap.wml\r\n\r\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nvnd.wap.", 0},
        // the value without its CR LF
        {"HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml", 0},
        // the marker ending past the value's first 63 characters (the blank counts)
        {"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(55, 'x') + "vnd.wap.\r\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(54, 'x') + "vnd.wap.\r\n", 1},
        {"", 0},
    };
    for (const auto &c : cases) {
        // An exactly sized copy: a read past the length is caught by the sanitizer.
        std::vector<char> buf(c.data.begin(), c.data.end());
        EXPECT_EQ(kx_is_wap_gateway_page(buf.data(), static_cast<u32>(buf.size())), c.page)
            << c.data;
    }
    // Only the given length counts, whatever follows it in memory.
    const char *cut = std::strstr(wml.c_str(), "wml\r\n") + 3;
    // The length stops just before the CR LF, which still follows in memory, so reading on past it
    // would wrongly give 1.
    EXPECT_EQ(kx_is_wap_gateway_page(wml.c_str(), static_cast<u32>(cut - wml.c_str())), 0);
    EXPECT_EQ(kx_is_wap_gateway_page(wml.c_str(), 10), 0);
    EXPECT_EQ(kx_is_wap_gateway_page(nullptr, 10), 0);
}

// Atomic because several threads may enter a serial source at once if the cache fails to hold them
// back.
std::atomic<int> g_calls{0};
std::string g_serial_answer;
i32 g_serial_rc = 0;

// Failed calls are counted too. At most size - 1 bytes are written, so for a longer answer the
// caller's buffer must already end in a zero.
i32 scripted_serial(char *buf, u32 size) {
    ++g_calls;
    if (g_serial_rc < 0) return -1;
    std::strncpy(buf, g_serial_answer.c_str(), size - 1);
    return static_cast<i32>(std::strlen(buf));
}

TEST_F(KxNet, DeviceSerialIsCachedOnlyOnceTheDeviceReportsOne) {
    g_calls = 0;
    g_serial_rc = -1;
    kx_net_set_serial_source(scripted_serial);
    EXPECT_EQ(kx_read_device_serial(), nullptr);

    g_serial_rc = 0;
    g_serial_answer = "";
    const char *s = kx_read_device_serial();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    char peer[16];
    ASSERT_EQ(kx_get_peer_id(peer, sizeof peer), 0);
    EXPECT_EQ(std::string(peer, 16), std::string(16, '\0'));
    // The failure, the empty answer and the peer id's own read make three: neither a failure nor
    // an empty serial is cached.
    EXPECT_EQ(g_calls, 3);

    g_serial_answer = "3530001234567890123"; // longer than 15: cut
    EXPECT_STREQ(kx_read_device_serial(), "353000123456789");
    g_serial_answer = "999999999999999";
    EXPECT_STREQ(kx_get_device_id(), "353000123456789");
    // Only the cut serial's read was added; the device id came from the cache, so the changed
    // answer was not seen.
    EXPECT_EQ(g_calls, 4);
    ASSERT_EQ(kx_get_peer_id(peer, sizeof peer), 0);
    // The 15 digits plus the V fill all 16 bytes, leaving no terminator, hence the explicit
    // length.
    EXPECT_EQ(std::string(peer, 16), "353000123456789V");
}

// The delay keeps the first read open long enough for the other threads to arrive before the cache
// is filled.
i32 slow_serial(char *buf, u32 size) {
    ++g_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::strncpy(buf, "111222333444555", size - 1);
    return 15;
}

TEST_F(KxNet, ConcurrentFirstReadsFillTheCacheOnce) {
    g_calls = 0;
    // Setting a source also has to drop a serial cached by an earlier test, or the count would
    // stay 0.
    kx_net_set_serial_source(slow_serial);
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = kx_read_device_serial(); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(g_calls, 1);
    for (const auto &g : got)
        EXPECT_EQ(g, "111222333444555");
}

TEST_F(KxNet, PlatformSerialComesFromTheEnvironment) {
    const char *old = std::getenv("BRIVANE_SERIAL");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("BRIVANE_SERIAL", "867530900000001", 1);
    kx_net_set_serial_source(nullptr);
    EXPECT_STREQ(kx_get_device_id(), "867530900000001");
    if (old)
        setenv("BRIVANE_SERIAL", saved.c_str(), 1);
    else
        unsetenv("BRIVANE_SERIAL");
}

TEST_F(KxNet, GatewayEndpointHasNoDefaultAddressAndPort80) {
    EXPECT_EQ(kx_net_get_wap_gateway(), 0u);
    EXPECT_EQ(kx_net_get_wap_gateway_port(), 80);
    kx_net_set_wap_gateway(htonl(0x7F000001));
    kx_net_set_wap_gateway_port(18080);
    EXPECT_EQ(kx_net_get_wap_gateway(), htonl(0x7F000001));
    EXPECT_EQ(kx_net_get_wap_gateway_port(), 18080);
    // Port 0 selects the default again and reads back as 80. The fixture does not reset the
    // endpoint, so this also cleans up for later tests.
    kx_net_set_wap_gateway_port(0);
    kx_net_set_wap_gateway(0);
    EXPECT_EQ(kx_net_get_wap_gateway_port(), 80);
}

} // namespace
