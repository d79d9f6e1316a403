// A P2SP download through the ovk_ calls whose one peer corrupts every other
// 16 KiB unit it serves, reached over TCP and over reliable UDP (through a
// relay). Every block the peer fills fails its check; the task must still
// end, and when it says it succeeded the file is the source's byte for byte.
// The origin on nginx is throttled so that the peer carries a share before
// it is found out; everything on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/kx_file.h"
#include "engine/engine_api.h"
#include "peer/p2p/ptl.h"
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

// Guards g_ended, which the event callback fills while the test polls it through ended().
std::mutex g_lock;
std::map<u32, ovk_task_info> g_ended;

// Records just the two final states, so an id's presence in the map means its task is over. The
// struct is copied, so the entry does not depend on info after the return.
int on_task_event(u32 id, const ovk_task_info *info) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED) g_ended[id] = *info;
    return 0;
}

// Leaves out untouched and returns false until the task's final event has been recorded.
bool ended(u32 id, ovk_task_info *out) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_ended.find(id);
    if (it == g_ended.end()) return false;
    *out = it->second;
    return true;
}

// Gives the 20 raw digest bytes, not hex; the explicit length keeps any zero bytes inside the
// digest.
std::string sha1(const std::string &bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// Must be given the true body: the seeder's damage shows up because the hashes the hub hands out
// are those of the uncorrupted bytes.
fake_hub::hub_file identity_of(const std::string &body) {
    fake_hub::hub_file f;
    f.size = body.size();
    f.block_size = 262144;
    // substr clips the last block: 10490081 bytes make 40 full blocks and one of 4321, so 41
    // digests, 820 bytes of hashes.
    for (size_t at = 0; at < body.size(); at += f.block_size)
        f.hashes += sha1(body.substr(at, f.block_size));
    f.gcid = sha1(f.hashes);
    size_t n = body.size();
    // Samples of 20 KiB from the start, from one third in and from the end; here they begin at 0,
    // 3496693 and 10469601. A body under 20480 bytes would wrap n - 20480 and make substr throw.
    f.cid = sha1(body.substr(0, 20480) + body.substr(n / 3, 20480) + body.substr(n - 20480, 20480));
    f.hub_word = 7;
    return f;
}

struct transport_case {
    const char *name;
    bool udp;
};

class P2pCorruptPeer : public ::testing::TestWithParam<transport_case> {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("p2p_corrupt_peer_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755); // nginx's workers read www/
        ASSERT_EQ(mkdir((dir_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        // An entry left by the previous transport's run would end the wait at once if its task id
        // came up again.
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
    void TearDown() override {
        // The engine stops first, while its folder and settings still stand. gtest calls TearDown
        // after a failed ASSERT in the test too.
        ovk_uninit();
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    std::string dir_;
    local_nginx::server nginx_;
};

TEST_P(P2pCorruptPeer, DownloadEndsWithTheSourceBytesOrFails) {
    const bool udp = GetParam().udp;
    const std::string body = pattern_bytes(FILE_SIZE, 71);
    write_host(dir_ + "/www/data.bin", body);
    // The limit holds for each request: a single one would need about 160 s for the whole body,
    // longer than the 100 s the test waits.
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 64k;"))
        << read_host(dir_ + "/error.log");

    fake_peer::seeder seeder(body);
    // A full 256 KiB block holds 16 units, 8 of them corrupt, so a block taken wholly from this
    // peer cannot match its hash.
    seeder.corrupt_odd_units();
    // Declared outside the if so that both live until the test ends; they are destroyed relay
    // first, then bridge, then the seeder behind them.
    std::unique_ptr<fake_udt::bridge> bridge;
    std::unique_ptr<fake_udt::relay> relay;
    const std::string peer_id = "CORRUPT0000000AV";
    fake_hub::hub_peer peer{peer_id, htonl(INADDR_LOOPBACK), seeder.port(), 0, 0x10};
    if (udp) {
        // The path is engine, relay, bridge, seeder: the same seeder serves both transports, so
        // its corruption and byte counters work alike in each.
        bridge = std::make_unique<fake_udt::bridge>(peer_id, seeder.port());
        relay = std::make_unique<fake_udt::relay>(bridge->port(), 0.02, 0.02, 0.02, 5);
        // The TCP port is 0 here, which leaves the relay's UDP port as the one way to the peer.
        peer = fake_hub::hub_peer{peer_id, htonl(INADDR_LOOPBACK), 0, relay->port(), 0x40};
    }

    fake_hub::hub_file file = identity_of(body);
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/data.bin";
    fake_hub::server shub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        return fake_hub::reply{
            fake_hub::http_reply(fake_hub::server_reply(o.sequence, 1, file, {}))};
    });
    // Command 59 gets the peer list; other commands get a plain server reply. The handler reads
    // file and peer by reference, so both must be declared before the server and stay unchanged
    // while it runs.
    fake_hub::server phub([&](const fake_hub::request &r) {
        fake_hub::opened o = fake_hub::open_request(r.body);
        std::string m = o.command == 59 ? fake_hub::peer_reply(o.sequence, file.cid, file.size,
                                                               file.gcid, {peer})
                                        : fake_hub::server_reply(o.sequence, 0, file, {});
        return fake_hub::reply{fake_hub::http_reply(m)};
    });
    // Written once both hubs have their ports, and before ovk_init is handed the folder that holds
    // it.
    write_host(dir_ + "/ovk.cfg",
               "res_query_setting.shub_addr=127.0.0.1\nres_query_setting.shub_port=" +
                   std::to_string(shub.port()) + "\nres_query_setting.phub_addr=127.0.0.1\n" +
                   "res_query_setting.phub_port=" + std::to_string(phub.port()) +
                   "\nptl_setting.udp_port=0\nptl_setting.tcp_port=0\n");
    ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
    ASSERT_EQ(ovk_set_task_event_callback(on_task_event), 0);
    ASSERT_EQ(ovk_set_access_point(0), 0);
    ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    std::string dl = dir_ + "/dl";
    ASSERT_EQ(ovk_set_download_path(dl.c_str(), (u32)dl.size()), 0);
    // Used as a readiness probe: any result but OVK_BUSY ends the wait, and the list itself is not
    // wanted.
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
    // Retries only while busy, up to 2000 times with 1 ms sleeps; any other error leaves the loop
    // at once and fails the assertion below.
    for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
        rc = ovk_create_task(&p, &id);
        if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(rc, 0);

    ovk_task_info info{};
    bool done = wait_until([&] { return ended(id, &info); }, 100000);
    // Read before the assertion so that a time-out can report how far the task got.
    ovk_task_info now{};
    ovk_get_task_info(id, &now);
    ASSERT_TRUE(done) << "still running after 100 s at " << now.downloaded << " of "
                      << body.size() << "; the peer served " << seeder.bytes_served() << " ("
                      << seeder.corrupt_bytes_served() << " corrupt)";
    // The peer was used and caught: the fault is not simply avoided.
    EXPECT_GT(seeder.corrupt_bytes_served(), 0u);
    // Either ending is accepted, but success needs the exact bytes. Comparing inside EXPECT_TRUE
    // keeps a mismatch from printing two 10 MiB strings.
    if (info.state == (u32)OVK_TASK_SUCCESS)
        EXPECT_TRUE(read_host(dl + "/data.bin") == body) << "success with other bytes";
    else
        EXPECT_EQ(info.state, (u32)OVK_TASK_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Transports, P2pCorruptPeer,
                         ::testing::Values(transport_case{"tcp", false},
                                           transport_case{"reliable_udp", true}),
                         [](const ::testing::TestParamInfo<transport_case> &i) {
                             // Becomes the test name's suffix, so a case name may hold only
                             // letters, digits and underscores and must be unique.
                             return std::string(i.param.name);
                         });

} // namespace
