// Peers over TCP through the ovk_ calls alone: fake hubs on 127.0.0.1 (named
// in ovk.cfg), the origin on nginx, fake peers of the stream protocol in
// tests/fakes. A throttled origin leaves most of the file to a seeder the peer
// hub names; hostile peers beside it change nothing. The listener closes
// connections that never send their first packet, on the injectable tick.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
#include "tests/local_nginx.h"
#include "tests/peer/ed2k_reference.h"
#include "test_support.h"

namespace {

std::mutex g_lock;
std::map<u32, ovk_task_info> g_ended;

int on_task_event(u32 id, const ovk_task_info *info) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED) g_ended[id] = *info;
    return 0;
}

std::string sha1(const std::string &s) {
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char *>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char *>(d), 20);
}

// The ids a hub gives for body: block hashes, the GCID over them, the CID over samples.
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

// A peer that answers the handshake, then sends data nobody asked for and a
// header whose length wraps in 32 bits.
class hostile_peer {
  public:
    hostile_peer() {
        thread_ = std::thread([this] {
            int fd = l_.accept_one(30000);
            if (fd < 0) return;
            fake_peer::packet_in in;
            if (fake_peer::read_packet(fd, &in, 10000) && in.command == 100) {
                using namespace fake_peer;
                send_all(fd, handshake_reply(62, 0) + data(62, 0, std::string(4096, 'X')) +
                                 le32(62) + le32(0xFFFFFFF8u) + std::string(1, (char)107));
                reached = true;
                closed_within(fd, 20000);
            }
            close(fd);
        });
    }
    ~hostile_peer() { thread_.join(); }
    u16 port() const { return l_.port(); }
    std::atomic<bool> reached{false};

  private:
    fake_peer::listener l_;
    std::thread thread_;
};

class P2pDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("p2p_download_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755);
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
        write_host(dir_ + "/ovk.cfg", "ptl_setting.tcp_port=0\n" + cfg);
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
    u32 slow_id_ = 0;
    void keep_engine_running() {
        write_host(dir_ + "/www/slow.bin", pattern_bytes(8 * 1024 * 1024, 3));
        ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 32k;"));
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/slow.bin";
        ovk_create_task_param p{};
        p.url = url.c_str();
        p.url_len = (u32)url.size();
        slow_id_ = create(p);
        ASSERT_NE(slow_id_, 0u);
        ASSERT_TRUE(wait_until([] { return ptl_get_local_tcp_port() != 0; }));
    }
    u32 create(const ovk_create_task_param &p) {
        u32 id = 0;
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = ovk_create_task(&p, &id);
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(rc, 0);
        return rc == 0 ? id : 0;
    }
    ovk_task_info wait_end(u32 id, int ms = 90000) {
        ovk_task_info info{};
        EXPECT_TRUE(wait_until(
            [&] {
                std::lock_guard<std::mutex> guard(g_lock);
                auto it = g_ended.find(id);
                if (it == g_ended.end()) return false;
                info = it->second;
                return true;
            },
            ms))
            << "task " << id;
        return info;
    }
    int connect_listener() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(ptl_get_local_tcp_port());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::string dir_;
    local_nginx::server nginx_;
};

TEST_F(P2pDownload, ThrottledOriginSeederCarriesMostAndHostilePeersChangeNothing) {
    // Above 10 MiB: the hub's size ends the origin-only start at once.
    const std::string body = pattern_bytes(11 * 1024 * 1024 + 777, 61);
    write_host(dir_ + "/www/data.bin", body);
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 64k;"))
        << read_host(dir_ + "/error.log");
    fake_hub::hub_file file = identity_of(body);
    fake_peer::seeder seeder(body);
    hostile_peer hostile;
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/data.bin";
    std::atomic<int> server_queries{0};
    fake_hub::server shub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        if (o.command == 2001) server_queries++;
        return fake_hub::reply{
            fake_hub::http_reply(fake_hub::server_reply(o.sequence, 1, file, {}))};
    });
    std::atomic<int> peer_queries{0};
    fake_hub::server phub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        if (o.command == 59) peer_queries++;
        std::vector<fake_hub::hub_peer> peers = {
            {"SEEDER000000000V", htonl(INADDR_LOOPBACK), seeder.port(), 0, 0x10},
            {"HOSTILE00000000V", htonl(INADDR_LOOPBACK), hostile.port(), 0, 0x10}};
        return fake_hub::reply{fake_hub::http_reply(
            fake_hub::peer_reply(o.sequence, file.cid, file.size, file.gcid, peers))};
    });
    init("res_query_setting.shub_addr=127.0.0.1\nres_query_setting.shub_port=" +
         std::to_string(shub.port()) + "\nres_query_setting.phub_addr=127.0.0.1\n" +
         "res_query_setting.phub_port=" + std::to_string(phub.port()) + "\n");
    ovk_create_task_param p{};
    p.type = 0;
    p.url = url.c_str();
    p.url_len = (u32)url.size();
    u32 id = create(p);
    ASSERT_TRUE(wait_until([] { return ptl_get_local_tcp_port() != 0; }));
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dir_ + "/dl/data.bin") == body);
    EXPECT_GE(server_queries.load(), 1);
    EXPECT_GE(peer_queries.load(), 1);
    EXPECT_GT(seeder.bytes_served(), body.size() / 2) << "the seeder should carry most of it";
    auto cids = seeder.handshake_cids();
    ASSERT_FALSE(cids.empty());
    EXPECT_EQ(cids[0], file.gcid) << "the handshake names the file's GCID";
    EXPECT_TRUE(hostile.reached.load());
}

// Connections that send nothing are closed after 30 s of the tick; beyond the
// cap they are closed at once. First packets that name nothing we download,
// a broker answer nobody asked for, or an old version are closed unanswered.
TEST_F(P2pDownload, ListenerClosesSilentAndUnwantedConnections) {
    init("");
    keep_engine_running();
    // A few at a time, so that the backlog of 10 never overflows and every
    // connection reaches the listener at once.
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) {
        int fd = connect_listener();
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
        if (i % 8 == 7) {
            ASSERT_TRUE(wait_until([&] { return ptl_tcp_accepted_total() == (u32)i + 1; }));
        }
    }
    ASSERT_TRUE(wait_until([] { return ptl_tcp_accepted_total() == 200; }));
    // Never more than the cap stay open; the rest are closed at once.
    EXPECT_EQ(ptl_tcp_accept_count(), PTL_ACCEPT_MAX);
    int closed_at_once = 0;
    for (int fd : silent)
        if (fake_peer::closed_within(fd, 100)) closed_at_once++;
    EXPECT_EQ(closed_at_once, 200 - (int)PTL_ACCEPT_MAX);
    EXPECT_EQ(ptl_tcp_accept_count(), PTL_ACCEPT_MAX);

    using namespace fake_peer;
    struct {
        const char *name;
        std::string first;
    } unwanted[] = {
        {"unknown GCID", handshake(62, std::string(20, '\x42'), 1000, "OTHERPEER000000V")},
        {"broker answer nobody asked for", packet(59, 132, le32(77) + le64(0x1234567890ull))},
        {"version 41", packet(41, 100, std::string(20, 'a'))},
        {"longer than 256 bytes", packet(62, 100, std::string(300, 'a'))},
        {"length that wraps in 32 bits", le32(62) + le32(0xFFFFFFF8u) + std::string(1, 'd')},
    };
    // Room for them: the silent ones go once the tick passes 30 s.
    test_tick_offset() += PTL_ACCEPT_IDLE_MS + 1000;
    for (int fd : silent)
        EXPECT_TRUE(closed_within(fd, 10000));
    for (int fd : silent)
        close(fd);
    EXPECT_TRUE(wait_until([] { return ptl_tcp_accept_count() == 0; }));
    for (auto &c : unwanted) {
        int fd = connect_listener();
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(send_all(fd, c.first)) << c.name;
        packet_in in;
        EXPECT_FALSE(read_packet(fd, &in, 5000)) << c.name << ": answered";
        EXPECT_TRUE(closed_within(fd, 5000)) << c.name;
        close(fd);
    }
    // The download beside them went on.
    ovk_task_info info{};
    ASSERT_EQ(ovk_get_task_info(slow_id_, &info), 0);
    EXPECT_EQ(info.state, (u32)OVK_TASK_RUNNING);
}

// A peer that connects to us for the content of a running eMule task is
// taken: 101 code 0, then the ask for ranges. The same content id with
// another size, or one no task downloads, is closed without a reply.
TEST_F(P2pDownload, PassiveHandshakeForARunningEmuleTask) {
    const std::string body = pattern_bytes(1024 * 1024 + 5, 44);
    write_host(dir_ + "/www/data.bin", body);
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 16k;"))
        << read_host(dir_ + "/error.log");
    fake_hub::emule_ids ids;
    ids.hub_hash = std::string(20, '\x11');
    ids.part_hashes = ed2k_ref::part_hashes(body);
    ids.cid = std::string(20, '\x22');
    ids.gcid = std::string(20, '\x33');
    std::atomic<int> emule_asked{0};
    fake_hub::server emule_hub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        if (o.command != 5001) return fake_hub::reply{""};
        emule_asked++;
        return fake_hub::reply{fake_hub::http_reply(fake_hub::emule_reply(o.sequence, 1, 1, ids))};
    });
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/data.bin";
    fake_hub::server shub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        fake_hub::hub_file f;
        f.size = body.size();
        f.cid = ids.cid;
        f.gcid = ids.gcid;
        return fake_hub::reply{
            fake_hub::http_reply(fake_hub::server_reply(o.sequence, 1, f, {{url}}))};
    });
    init("res_query_setting.emule_hub_addr=127.0.0.1\nres_query_setting.emule_hub_port=" +
         std::to_string(emule_hub.port()) + "\nres_query_setting.shub_addr=127.0.0.1\n" +
         "res_query_setting.shub_port=" + std::to_string(shub.port()) + "\n");
    std::string link = "ed2k://|file|data.bin|" + std::to_string(body.size()) + "|" +
                       ed2k_ref::hex(ed2k_ref::file_hash(body)) + "|/";
    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_EMULE;
    p.url = link.c_str();
    p.url_len = (u32)link.size();
    u32 id = create(p);
    ASSERT_TRUE(wait_until([] { return ptl_get_local_tcp_port() != 0; }));
    ASSERT_TRUE(wait_until([&] { return emule_asked.load() > 0; }));

    using namespace fake_peer;
    // The task learns its GCID from the hub's answer: ask until it is taken.
    int fd = -1;
    packet_in in;
    bool answered = wait_until(
        [&] {
            if (fd >= 0) close(fd);
            fd = connect_listener();
            if (fd < 0 || !send_all(fd, handshake(62, ids.gcid, body.size(), "PASSIVE0000000V1")))
                return false;
            return read_packet(fd, &in, 200);
        },
        20000);
    ASSERT_TRUE(answered);
    EXPECT_EQ(in.command, 101);
    ASSERT_FALSE(in.body.empty());
    EXPECT_EQ((u8)in.body[0], 0) << "accepted";
    EXPECT_EQ(body_u32(in.body, 1), 16u);
    ASSERT_TRUE(read_packet(fd, &in));
    EXPECT_EQ(in.command, 102);
    const int taken = fd;
    // The listener takes first packets from version 42 on (the handshake then
    // carries nothing after the client code).
    fd = connect_listener();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, handshake(42, ids.gcid, body.size(), "PASSIVE0000000V5")));
    ASSERT_TRUE(read_packet(fd, &in));
    EXPECT_EQ(in.command, 101);
    EXPECT_EQ((u8)in.body[0], 0);
    close(fd);

    struct {
        const char *name;
        std::string first;
    } refused[] = {
        {"same GCID, another size", handshake(62, ids.gcid, body.size() + 1, "PASSIVE0000000V2")},
        {"unknown GCID", handshake(62, std::string(20, '\x44'), body.size(), "PASSIVE0000000V3")},
    };
    for (auto &c : refused) {
        fd = connect_listener();
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(send_all(fd, c.first)) << c.name;
        EXPECT_FALSE(read_packet(fd, &in, 3000)) << c.name << ": answered";
        EXPECT_TRUE(closed_within(fd, 5000)) << c.name;
        close(fd);
    }
    // The peer that was taken serves the file: the task ends with its bytes.
    ASSERT_TRUE(send_all(taken, ranges(62, {{0, body.size()}}) + packet(62, 114, "")));
    u64 served = 0; // distinct bytes
    std::set<u64> asked;
    std::vector<u64> asked_again;
    ovk_task_info info{};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (g_ended.count(id)) break;
        }
        pollfd readable{taken, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        // The task's connect manager may close the pipe near the end.
        if (!read_packet(taken, &in, 10000)) break;
        if (in.command != 106) continue;
        u64 off = body_u64(in.body, 1), len = body_u64(in.body, 9);
        ASSERT_LT(off, body.size());
        len = std::min<u64>(len, body.size() - off);
        if (!send_all(taken, data(62, off, body.substr(off, len)))) break;
        if (asked.insert(off).second)
            served += len;
        else
            asked_again.push_back(off);
    }
    info = wait_end(id);
    close(taken);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dir_ + "/dl/data.bin") == body);
    // What the peer delivers is kept: no unit is asked of it twice. Each
    // delivered range brings the next at once, so the peer, far faster than
    // the throttled origin, carries most of the file.
    EXPECT_TRUE(asked_again.empty()) << asked_again.size() << " units asked again, first at "
                                     << (asked_again.empty() ? 0 : asked_again.front());
    EXPECT_GT(served, body.size() * 3 / 4) << "the peer that connected was left waiting";
}

// A peer that connects for a P2SP task's content is refused (the lookup's
// file index names no part of a P2SP task): closed without a reply.
TEST_F(P2pDownload, PassiveHandshakeForAP2spTaskIsClosed) {
    // Above 10 MiB, so the task takes the hub's ids at once; slow enough to run throughout.
    const std::string body = pattern_bytes(11 * 1024 * 1024 + 9, 12);
    write_host(dir_ + "/www/big.bin", body);
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 32k;"));
    fake_hub::hub_file file = identity_of(body);
    std::atomic<int> peer_queries{0};
    fake_hub::server shub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        return fake_hub::reply{
            fake_hub::http_reply(fake_hub::server_reply(o.sequence, 1, file, {}))};
    });
    fake_hub::server phub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        if (o.command == 59) peer_queries++;
        return fake_hub::reply{fake_hub::http_reply(
            fake_hub::peer_reply(o.sequence, file.cid, file.size, file.gcid, {}))};
    });
    init("res_query_setting.shub_addr=127.0.0.1\nres_query_setting.shub_port=" +
         std::to_string(shub.port()) + "\nres_query_setting.phub_addr=127.0.0.1\n" +
         "res_query_setting.phub_port=" + std::to_string(phub.port()) + "\n");
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/big.bin";
    ovk_create_task_param p{};
    p.url = url.c_str();
    p.url_len = (u32)url.size();
    u32 id = create(p);
    // The peer hub is asked once the task holds the content's ids.
    ASSERT_TRUE(wait_until([&] { return peer_queries.load() > 0; }));
    ASSERT_TRUE(wait_until([] { return ptl_get_local_tcp_port() != 0; }));
    int fd = connect_listener();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fake_peer::send_all(
        fd, fake_peer::handshake(62, file.gcid, body.size(), "PASSIVE0000000V4")));
    fake_peer::packet_in in;
    EXPECT_FALSE(fake_peer::read_packet(fd, &in, 3000)) << "answered";
    EXPECT_TRUE(fake_peer::closed_within(fd, 5000));
    close(fd);
    ovk_task_info info{};
    ASSERT_EQ(ovk_get_task_info(id, &info), 0);
    EXPECT_EQ(info.state, (u32)OVK_TASK_RUNNING);
}

} // namespace
