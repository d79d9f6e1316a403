// A P2SP download through the ovk_ calls whose peers are reached over
// reliable UDP through a relay that loses, duplicates and reorders datagrams
// both ways. The origin on nginx is throttled; the server hub names the file,
// the peer hub two peers: one that allows UDP transports (reached by
// reliable UDP at once) and one announced as plain TCP whose TCP port is
// closed (reached by the fall-back to its UDP port). Each peer is a stream
// seeder behind a fake reliable-UDP peer of our own wire form. Everything on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/kx_file.h"
#include "base/kx_time.h"
#include "engine/engine_api.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_tcp.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "tests/fakes/fake_hub.h"
#include "tests/fakes/fake_peer.h"
#include "tests/fakes/fake_udt_peer.h"
#include "tests/local_nginx.h"
#include "test_support.h"

namespace {

// Just above the size below which a task first tries its origin alone.
constexpr size_t FILE_SIZE = 10 * 1024 * 1024 + 4321;

std::mutex g_lock;
std::map<u32, ovk_task_info> g_ended;

int on_task_event(u32 id, const ovk_task_info *info) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED) g_ended[id] = *info;
    return 0;
}

bool ended(u32 id, ovk_task_info *out) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_ended.find(id);
    if (it == g_ended.end()) return false;
    *out = it->second;
    return true;
}

std::string sha1(const std::string &bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// The identity a hub gives for body: size, block hashes (256 KiB blocks),
// GCID over them and the content id over three samples.
fake_hub::hub_file identity_of(const std::string &body) {
    fake_hub::hub_file f;
    f.size = body.size();
    f.block_size = 262144;
    for (size_t at = 0; at < body.size(); at += f.block_size)
        f.hashes += sha1(body.substr(at, f.block_size));
    f.gcid = sha1(f.hashes);
    size_t n = body.size();
    f.cid = sha1(body.substr(0, 20480) + body.substr(n / 3, 20480) + body.substr(n - 20480, 20480));
    f.hub_word = 7;
    return f;
}

class P2pUdpDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("p2p_udp_download_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755); // nginx's workers read www/
        ASSERT_EQ(mkdir((dir_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        test_tick_offset() = 0;
        kx_time_set_tick_source(test_offset_tick);
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
    void TearDown() override {
        ovk_uninit();
        kx_time_set_tick_source(nullptr);
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    void init(const std::string &cfg) {
        write_host(dir_ + "/ovk.cfg", cfg + "ptl_setting.udp_port=0\nptl_setting.tcp_port=0\n");
        ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
        ASSERT_EQ(ovk_set_task_event_callback(on_task_event), 0);
        ASSERT_EQ(ovk_set_access_point(0), 0);
        ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
        std::string dl = dir_ + "/dl";
        ASSERT_EQ(ovk_set_download_path(dl.c_str(), (u32)dl.size()), 0);
        ASSERT_TRUE(wait_until([] {
            u32 count = 0;
            return ovk_get_task_id_list(0, nullptr, &count) != OVK_BUSY;
        }));
    }
    // The engine runs while a task does: a slow download keeps it up.
    void keep_engine_running() {
        write_host(dir_ + "/www/slow.bin", pattern_bytes(8 * 1024 * 1024, 3));
        ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 32k;"));
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/slow.bin";
        ovk_create_task_param p{};
        p.url = url.c_str();
        p.url_len = (u32)url.size();
        u32 id = 0;
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = ovk_create_task(&p, &id);
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(wait_until([] { return ptl_get_local_udp_port() != 0; }));
    }
    std::string dir_;
    local_nginx::server nginx_;
};

// A datagram socket of the test on 127.0.0.1 that talks to one port there.
struct udp_client {
    int fd = -1;
    u16 to = 0;
    explicit udp_client(u16 port) : to(port) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~udp_client() { close(fd); }
    void send(const std::string &d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // The next datagram of that command within ms; empty on time-out.
    std::string wait_for(u8 command, int ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[2048];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n >= 5 && (u8)buf[4] == command) return std::string(buf, (size_t)n);
        }
        return "";
    }
};

TEST_F(P2pUdpDownload, TenMiBFromTwoLossyReliableUdpPeersOneByFallBack) {
    const std::string body = pattern_bytes(FILE_SIZE, 38);
    write_host(dir_ + "/www/movie.mp4", body);
    // The origin gives 4 KiB a second to each connection: alone it would
    // need most of an hour, and it stays below the speed at which a task
    // stops asking for more sources.
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 4k;"))
        << read_host(dir_ + "/error.log");

    // Two seeders of the stream protocol, each behind a reliable-UDP fake and a lossy relay.
    const std::string id_udp = "UDPPEER0000000AV", id_fallback = "TCPPEER0000000BV";
    fake_peer::seeder seed_a(body), seed_b(body);
    fake_udt::bridge bridge_a(id_udp, seed_a.port()), bridge_b(id_fallback, seed_b.port());
    fake_udt::relay relay_a(bridge_a.port(), 0.05, 0.02, 0.05, 11);
    fake_udt::relay relay_b(bridge_b.port(), 0.05, 0.02, 0.05, 23);
    const u16 closed_tcp = local_nginx::free_port();

    fake_hub::hub_file file = identity_of(body);
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/movie.mp4";
    fake_hub::server shub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        return fake_hub::reply{
            fake_hub::http_reply(fake_hub::server_reply(o.sequence, 1, file, {{url}}))};
    });
    std::vector<fake_hub::hub_peer> peers = {
        {id_udp, htonl(INADDR_LOOPBACK), 0, relay_a.port(), 0x40},
        {id_fallback, htonl(INADDR_LOOPBACK), closed_tcp, relay_b.port(), 0x10},
    };
    fake_hub::server phub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        std::string m = o.command == 59 ? fake_hub::peer_reply(o.sequence, file.cid, file.size,
                                                               file.gcid, peers)
                                        : fake_hub::server_reply(o.sequence, 0, file, {});
        return fake_hub::reply{fake_hub::http_reply(m)};
    });
    write_host(dir_ + "/ovk.cfg", "res_query_setting.shub_addr=127.0.0.1\n"
                                  "res_query_setting.shub_port=" +
                                      std::to_string(shub.port()) +
                                      "\n"
                                      "res_query_setting.phub_addr=127.0.0.1\n"
                                      "res_query_setting.phub_port=" +
                                      std::to_string(phub.port()) +
                                      "\n"
                                      "ptl_setting.udp_port=0\n"
                                      "ptl_setting.tcp_port=0\n");

    ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
    ASSERT_EQ(ovk_set_task_event_callback(on_task_event), 0);
    ASSERT_EQ(ovk_set_access_point(0), 0);
    ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    std::string dl = dir_ + "/dl";
    ASSERT_EQ(ovk_set_download_path(dl.c_str(), (u32)dl.size()), 0);
    ASSERT_TRUE(wait_until([] {
        u32 count = 0;
        return ovk_get_task_id_list(0, nullptr, &count) != OVK_BUSY;
    }));
    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_URL;
    p.url = url.c_str();
    p.url_len = (u32)url.size();
    u32 id = 0;
    int rc = OVK_BUSY;
    for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
        rc = ovk_create_task(&p, &id);
        if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(rc, 0);

    ovk_task_info info{};
    ASSERT_TRUE(wait_until([&] { return ended(id, &info); },
                           getenv("E2E_MS") ? atoi(getenv("E2E_MS")) : 120000))
        << "peer bytes " << bridge_a.bytes_sent() << " + " << bridge_b.bytes_sent()
        << ", connections " << bridge_a.connections() << " + " << bridge_b.connections()
        << ", datagrams in " << relay_a.passed(0) << " + " << relay_b.passed(0) << ", out "
        << relay_a.passed(1) << " + " << relay_b.passed(1);
    ASSERT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << "error " << info.error_code;
    EXPECT_TRUE(read_host(dl + "/movie.mp4") == body);

    // Both peers were reached over reliable UDP, the second after its TCP port refused.
    EXPECT_GE(bridge_a.connections(), 1);
    EXPECT_GE(bridge_b.connections(), 1);
    EXPECT_GT(bridge_a.bytes_sent(), 0u);
    EXPECT_GT(bridge_b.bytes_sent(), 0u);
    // The peers carried most of the file.
    EXPECT_GT(bridge_a.bytes_sent() + bridge_b.bytes_sent(), body.size() / 2);
    // The way was rough both ways, and nothing left 127.0.0.0/8.
    for (auto *r : {&relay_a, &relay_b}) {
        EXPECT_GT(r->dropped(), 0u);
        EXPECT_GT(r->duplicated(), 0u);
        EXPECT_GT(r->reordered(), 0u);
        EXPECT_GT(r->passed(0), 0u);
        EXPECT_GT(r->passed(1), 0u);
    }
    EXPECT_EQ(bridge_a.datagrams_to_non_loopback() + bridge_b.datagrams_to_non_loopback(), 0);
}

// A peer opens a reliable-UDP connection to us: it is accepted like a TCP
// connection, and its first packet, a handshake for content no task
// downloads, closes it.
TEST_F(P2pUdpDownload, PeerOpeningReliableUdpToUsIsAcceptedAndAHandshakeForNothingCloses) {
    init("");
    keep_engine_running();
    udp_client peer(ptl_get_local_udp_port());
    const std::string id = "CLIENTPEER00000V";
    const u32 hash = fake_udt::elf_hash(id);
    peer.send(fake_udt::syn(0, 500, 0, hash, 1000, 0, 65536));
    std::string reply = peer.wait_for(6);
    ASSERT_FALSE(reply.empty()) << "no SYN reply";
    EXPECT_EQ(fake_udt::get32(reply, 5), 1u);     // a reply
    EXPECT_EQ(fake_udt::get16(reply, 11), 500u);  // to our id
    EXPECT_EQ(fake_udt::get32(reply, 21), 1001u); // expecting what follows our SYN
    u16 their_id = fake_udt::get16(reply, 9);
    u32 their_seq = fake_udt::get32(reply, 17);
    peer.send(fake_udt::ack(500, their_id, hash, 65536, 1001, their_seq + 1, 0, 1, 0, ""));
    std::string hs = fake_peer::handshake(62, std::string(20, '\x42'), 123456, id);
    peer.send(fake_udt::data(500, their_id, hash, 1001, their_seq + 1, 65536, 1, hs));
    EXPECT_FALSE(peer.wait_for(7).empty()) << "the connection was not closed";
}

// Reliable-UDP SYNs from strangers fill only their own share of accept
// records: a flood of them (each a new connection id) leaves the TCP listener
// open to a real peer, and records whose connection never becomes
// established go well before the first packet's wait, making room for new
// SYNs.
TEST_F(P2pUdpDownload, SynFloodLeavesTheTcpListenerOpenAndHalfOpenRecordsGoSoon) {
    init("");
    keep_engine_running();
    udp_client flood(ptl_get_local_udp_port());
    const u32 hash = fake_udt::elf_hash("FLOODPEER000000V");
    const int syns = 3 * PTL_ACCEPT_UDT_MAX;
    for (int i = 0; i < syns; ++i)
        flood.send(fake_udt::syn(0, (u16)(100 + i), 0, hash, 1000, 0, 65536));
    // Every SYN within the cap is answered, none beyond it.
    int replies = 0;
    while (!flood.wait_for(6, 1000).empty())
        replies++;
    EXPECT_EQ(replies, (int)PTL_ACCEPT_UDT_MAX);
    EXPECT_EQ(ptl_udt_accept_count(), PTL_ACCEPT_UDT_MAX);

    // A peer connecting by TCP is taken and its first packet awaited.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(ptl_get_local_tcp_port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_TRUE(wait_until([] { return ptl_tcp_accept_count() == PTL_ACCEPT_UDT_MAX + 1; }, 5000));
    EXPECT_FALSE(fake_peer::closed_within(fd, 300)) << "the TCP listener was shut by the SYNs";

    // Half-open records go once their short wait has passed; the TCP
    // connection, still within its own wait, stays.
    test_tick_offset() += PTL_ACCEPT_HALF_OPEN_MS + 1000;
    EXPECT_TRUE(wait_until([] { return ptl_udt_accept_count() == 0; }, 5000));
    EXPECT_EQ(ptl_tcp_accept_count(), 1u);
    EXPECT_FALSE(fake_peer::closed_within(fd, 100));
    flood.send(fake_udt::syn(0, 999, 0, hash, 1000, 0, 65536));
    bool answered = false;
    for (std::string r = flood.wait_for(6, 5000); !r.empty() && !answered; r = flood.wait_for(6, 5000))
        answered = fake_udt::get16(r, 11) == 999; // earlier replies may still be in the socket
    EXPECT_TRUE(answered) << "a new SYN after the flood was not answered";
    close(fd);
}

} // namespace
