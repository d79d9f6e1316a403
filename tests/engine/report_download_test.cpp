// What the report servers hear of a download made through the engine's API
// from nginx on 127.0.0.1: fake statistics and emb servers open the packets
// and compare them field by field with values worked out here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>
#include <string>
#include <thread>

#include "base/kx_file.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "engine/file_info.h"
#include "engine/p2sp_task.h"
#include "engine/task_manager.h"
#include "sources/reporter.h"
#include "sources/reporter_packets.h"
#include "tests/engine/engine_fake_task.h"
#include "tests/engine/file_side_env.h"
#include "tests/fakes/fake_report.h"
#include "tests/local_nginx.h"
#include "tests/test_support.h"

namespace {

using fake_hub::writer;

const u32 kWallStart = 1700000000;
std::atomic<u32> g_wall{kWallStart};
i32 test_wall(u32 *s) {
    *s = g_wall.load();
    return 0;
}

class ReportDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_api_test_env_up();
        host_ = make_temp_dir("brivane_report_");
        ASSERT_FALSE(host_.empty());
        kx_file_set_program_dir(host_.c_str());
        char buf[KX_PATH_MAX];
        ASSERT_EQ(kx_file_program_dir(buf, sizeof buf), 0);
        inside_ = std::string(buf) + "dl\\";
        ASSERT_EQ(mkdir((host_ + "/dl").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((host_ + "/www").c_str(), 0755), 0);
        chmod(host_.c_str(), 0755);
        ASSERT_EQ(mkdir((host_ + "/tmp").c_str(), 0700), 0);
        kx_net_set_state(2);
        kx_net_set_connection_type(0x80000);
        g_wall = kWallStart;
        kx_time_set_wall_source(test_wall);
        reporter_preset_setting(nullptr, nullptr);
        reporter_preset_setting("reporter_setting.stat_hub_addr", "127.0.0.1");
        reporter_preset_setting("reporter_setting.stat_hub_port", std::to_string(stat_.port()).c_str());
        reporter_preset_setting("reporter_setting.shub_addr", "127.0.0.1");
        reporter_preset_setting("reporter_setting.shub_port", std::to_string(shub_.port()).c_str());
        reporter_preset_setting("reporter_setting.emb_hub_report_host", "127.0.0.1");
        reporter_preset_setting("reporter_setting.emb_hub_report_port",
                                std::to_string(emb_.port()).c_str());
    }
    void TearDown() override {
        if (engine_up_) {
            EXPECT_EQ(engine_uninit(), 0);
            engine_api_test_env_after_stop();
        }
        reporter_preset_setting(nullptr, nullptr);
        kx_time_set_wall_source(nullptr);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(host_);
    }
    void serve(const std::string &name, const std::string &body, const std::string &extra = "") {
        write_host(host_ + "/www/" + name, body);
        chmod((host_ + "/www/" + name).c_str(), 0644);
        ASSERT_TRUE(nginx_.start(host_, host_ + "/www", extra)) << read_host(host_ + "/error.log");
    }
    u32 start_task(const std::string &url) {
        EXPECT_EQ(engine_init(nullptr), 0);
        engine_up_ = true;
        on_engine(std::function<i32()>([] {
            dispatcher_set_period_ms_for_test(20);
            return 0;
        }));
        u32 id = 0;
        EXPECT_EQ(engine_create_task_by_url(url.c_str(), (u32)url.size(), nullptr, 0, nullptr, 0,
                                            inside_.c_str(), (u32)inside_.size(), nullptr, 0,
                                            &id),
                  0);
        EXPECT_EQ(engine_start_task(id), 0);
        return id;
    }
    template <class F>
    engine_task_info wait_info(u32 id, F done, int ms = 20000) {
        engine_task_info info{};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (engine_get_task_info(id, &info) == 0 && done(info)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return info;
    }
    std::string peer_id() {
        char id[17] = "";
        kx_get_peer_id(id, sizeof id);
        return std::string(id, 16);
    }
    std::string port() { return std::to_string(nginx_.port); }

    fake_hub::server shub_{fake_report::answer};
    fake_hub::server stat_{fake_report::answer};
    fake_hub::server emb_{fake_report::answer};
    local_nginx::server nginx_;
    std::string host_, inside_;
    bool engine_up_ = false;
};

std::string cid_of(const std::string &src) {
    size_t n = src.size();
    if (n <= 61440) return sha1_raw(src);
    return sha1_raw(src.substr(0, 20480) + src.substr(n / 3, 20480) + src.substr(n - 20480, 20480));
}
std::string gcid_of(const std::string &src, u32 block) {
    std::string hashes;
    for (size_t at = 0; at < src.size(); at += block)
        hashes += sha1_raw(src.substr(at, block));
    return sha1_raw(hashes);
}

TEST_F(ReportDownload, FinishedDownloadSends3009And2101ByteForByteWithoutTheUsersPassword) {
    const std::string body = pattern_bytes(100 * 16384 - 1000, 5);
    serve("song.mp3", body);
    u32 id = start_task("http://user:secret@127.0.0.1:" + port() + "/song.mp3");
    engine_task_info info = wait_info(id, [](const engine_task_info &i) {
        return i.state != TASK_STATE_RUNNING && i.state != TASK_STATE_IDLE;
    });
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    ASSERT_EQ(engine_stop_task(id), 0);
    ASSERT_TRUE(wait_until([&] { return stat_.requests().size() >= 1 && emb_.requests().size() >= 1; },
                           5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stat = fake_report::packets(stat_);
    auto emb = fake_report::packets(emb_);
    ASSERT_EQ(stat.size(), 1u);
    ASSERT_EQ(emb.size(), 1u) << "no download statistics for a run under 10 s";

    const std::string url = "http://127.0.0.1:" + port() + "/song.mp3";
    const u64 size = body.size();
    const u32 block = file_info_block_size_for(size);
    const std::string cid = cid_of(body), gcid = gcid_of(body, block);

    const fake_report::packet &s = stat[0];
    ASSERT_TRUE(s.ok && s.hub);
    EXPECT_EQ(s.command, 3009u);
    EXPECT_EQ(s.content_length, (s.length & ~15u) + 28);
    EXPECT_EQ(stat_.requests()[0].body.size(), s.content_length);
    writer w;
    w.str(peer_id()).str(cid).str(url).str("").u32v(0);
    w.u64v(size).u64v(size).u64v(0).u64v(0);
    w.u32v(0).u32v(1).str("");
    w.u8v(1).u8v(1).u8v(0);
    for (int i = 0; i < 5; ++i)
        w.u8v(0).u8v(0).u64v(0).u64v(0);
    w.u32v(0).u32v(0x10000000).str("1.3.3.8").str("20010000").u64v(0).u64v(0).str("");
    w.u32v(0).raw(std::string("\x7f\x00\x00\x01", 4)).u32v(0).u32v(0);
    w.str(gcid).u8v(0).str("");
    w.u32v(0);
    w.u32v(0).str("").str("song.mp3").u64v(0).u64v(0).u64v(0).u64v(0).str("");
    EXPECT_EQ(s.fields, w.out);

    const fake_report::packet &e = emb[0];
    ASSERT_TRUE(e.ok && !e.hub);
    EXPECT_EQ(e.command, 2101u);
    EXPECT_EQ(e.sequence, s.sequence + 1) << "one counter, 3009 first";
    EXPECT_EQ(e.content_length, 12 + e.length);
    writer x;
    x.str("1.3.3.8").str("20010000").str(peer_id()).u32v(0).str(url).str("");
    x.str(cid).str(gcid).u64v(size).u32v(block).str("song.mp3");
    x.u32v(0).u32v(0).u32v(0);
    EXPECT_EQ(e.fields, x.out);

    for (const auto &r : stat_.requests())
        EXPECT_EQ(r.head.find("secret"), std::string::npos);
    EXPECT_EQ(emb_.requests()[0].body.find("secret"), std::string::npos);
    EXPECT_EQ(emb_.requests()[0].body.find("user"), std::string::npos);
}

// A task stopped while running: 5101 only when it ran 10 s or more (the wall
// clock is the test's), and no success or failure report.
TEST_F(ReportDownload, TaskStoppedAfterTenSecondsSends5101AndAfterNineNothing) {
    const std::string body = pattern_bytes(4 * 1024 * 1024, 9);
    serve("big.bin", body, "limit_rate 64k;");
    struct {
        u32 seconds;
        size_t packets;
    } cases[] = {{9, 0}, {10, 1}};
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        g_wall = kWallStart;
        u32 id = c.seconds == 9 ? start_task("http://127.0.0.1:" + port() + "/big.bin") : 0;
        if (!id) {
            // The second case in the same engine: a fresh task.
            const std::string url = "http://127.0.0.1:" + port() + "/big.bin";
            std::string name = "big2.bin";
            ASSERT_EQ(engine_create_task_by_url(url.c_str(), (u32)url.size(), nullptr, 0, nullptr,
                                                0, inside_.c_str(), (u32)inside_.size(),
                                                name.c_str(), (u32)name.size(), &id),
                      0);
            ASSERT_EQ(engine_start_task(id), 0);
        }
        // The start stamped the start time; the first status update while
        // running stamps the last running time from the moved clock.
        g_wall = kWallStart + c.seconds;
        engine_task_info info = wait_info(id, [&](const engine_task_info &i) {
            return i.last_running_time - i.start_time >= c.seconds;
        });
        ASSERT_EQ(info.last_running_time - info.start_time, c.seconds);
        ASSERT_EQ(info.state, TASK_STATE_RUNNING);
        if (c.packets) {
            // The report carries the content id once the task knows it: wait for its samples, so
            // the id the packet carries is checked against the file's own.
            u8 tcid[20];
            ASSERT_TRUE(wait_until([&] { return engine_get_task_tcid(id, tcid) == 0; }, 60000));
        }
        ASSERT_EQ(engine_stop_task(id), 0);
        ASSERT_EQ(engine_destroy_task(id), 0);
        seen += c.packets;
        if (c.packets) {
            ASSERT_TRUE(wait_until([&] { return emb_.requests().size() >= seen; }, 5000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(emb_.requests().size(), seen);
        EXPECT_EQ(stat_.requests().size(), 0u);
    }
    auto emb = fake_report::packets(emb_);
    ASSERT_EQ(emb.size(), 1u);
    const fake_report::packet &p = emb[0];
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.command, 5101u);
    EXPECT_EQ(p.content_length, 12 + p.length);
    fake_report::reader r(p.fields);
    EXPECT_EQ(r.str(), "1.3.3.8");
    EXPECT_EQ(r.str(), "20010000");
    EXPECT_EQ(r.str(), peer_id());
    EXPECT_EQ(r.u32v(), 0u); // created by address
    EXPECT_EQ(r.str(), "http://127.0.0.1:" + port() + "/big.bin");
    EXPECT_EQ(r.str(), ""); // referer
    std::string cid = r.str(), gcid = r.str();
    EXPECT_EQ(cid, cid_of(body)) << "the id the task had worked out before the stop";
    EXPECT_EQ(gcid, "") << "not known, not all blocks verified";
    EXPECT_EQ(r.u64v(), (u64)body.size());
    EXPECT_EQ(r.u32v(), file_info_block_size_for(body.size()));
    EXPECT_EQ(r.str(), "big2.bin");
    EXPECT_EQ(r.u32v(), 10u); // run seconds
    u32 speed = r.u32v();
    EXPECT_EQ(r.u32v(), 0u); // flags
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.u32v(), 0u) << i;
    u64 server = r.u64v();
    EXPECT_EQ(speed, (u32)(server / 10));
    EXPECT_EQ(r.u64v(), 0u);
    EXPECT_EQ(r.u64v(), 0u);
    EXPECT_EQ(r.u32v(), 0u); // end kind: still running
    EXPECT_EQ(r.u32v(), 0u); // error
    EXPECT_LT(r.u32v(), 100u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(r.u32v(), 0u) << i;
    r.raw(17 * 8 + 22 * 4 + 15 * 4);
    EXPECT_EQ(r.u32v(), 0x80000u); // connection type
    EXPECT_TRUE(r.done()) << "no bytes past the last field";
}

// Tasks made on the engine thread and brought to their end state by hand, so
// that each report decision shows on its own: which packets a stop sends.
struct made_task {
    const char *what;
    u32 type;
    u64 size;
    const char *suffix;
    u32 state;
    u32 from_link;
    std::vector<u32> shub, stat, emb; // commands each server gets
};

const u8 kCid[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const u8 kGcid[20] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xFF};
const u8 kHash[20] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                      0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};

std::vector<u32> commands(fake_hub::server &s) {
    std::vector<u32> out;
    for (const auto &p : fake_report::packets(s))
        out.push_back(p.command);
    return out;
}

TEST_F(ReportDownload, StopSendsWhatTheTasksEndCallsFor) {
    const made_task cases[] = {
        {"content id task, done", P2SP_CREATE_TCID, 20480, "", TASK_STATE_SUCCESS, 0,
         {2005}, {3009}, {2101}},
        {"content id task from a link", P2SP_CREATE_TCID, 20480, "", TASK_STATE_SUCCESS, 1,
         {2005}, {3009}, {2101}},
        {"10239 bytes: not worth naming", P2SP_CREATE_TCID, 10239, "", TASK_STATE_SUCCESS, 0,
         {}, {3009}, {2101}},
        {"10240 bytes, known suffix", P2SP_CREATE_TCID, 10240, "mp3", TASK_STATE_SUCCESS, 0,
         {2005}, {3009}, {2101}},
        {"10240 bytes, unknown suffix", P2SP_CREATE_TCID, 10240, "zzq", TASK_STATE_SUCCESS, 0,
         {}, {3009}, {2101}},
        {"failed address task without a content id", P2SP_CREATE_URL, 20480, "",
         TASK_STATE_FAILED, 0, {}, {}, {2107}},
    };
    ASSERT_EQ(engine_init(nullptr), 0);
    engine_up_ = true;
    std::vector<u32> ips; // the local address as each case was built
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before[3] = {shub_.requests().size(), stat_.requests().size(),
                            emb_.requests().size()};
        ASSERT_EQ(on_engine(std::function<i32()>([&] {
                      task *t = nullptr;
                      const char url[] = "http://u:pw@127.0.0.1:1/f.bin";
                      bool by_url = c.type == P2SP_CREATE_URL;
                      i32 rc = p2sp_task_create(&t, c.type, inside_.c_str(), (u32)inside_.size(),
                                                "clip.bin", 8, by_url ? url : nullptr,
                                                by_url ? (u32)sizeof url - 1 : 0, nullptr, 0,
                                                nullptr, 0, by_url ? nullptr : kCid, c.size,
                                                nullptr);
                      if (rc != 0) return rc;
                      p2sp_task *p = reinterpret_cast<p2sp_task *>(t);
                      p->from_cid_link = c.from_link;
                      if (!by_url) {
                          dm_set_gcid(&p->dm, kGcid);
                          u32 block = file_info_block_size_for(c.size);
                          rc = dm_set_block_hashes(&p->dm, 0, kHash, 1, block, c.size);
                          char suffix[16] = {};
                          memcpy(suffix, c.suffix, strlen(c.suffix));
                          if (rc == 0) rc = dm_set_file_suffix(&p->dm, suffix);
                      }
                      t->state = c.state;
                      t->error = c.state == TASK_STATE_FAILED ? 130 : 0;
                      t->start_time = t->last_running_time = kWallStart;
                      task_update_statistics(t);
                      ips.push_back(kx_get_local_ip());
                      reporter_on_p2sp_stop(t);
                      p2sp_task_drop(t);
                      return rc;
                  })),
                  0);
        auto settled = [&] {
            return shub_.requests().size() >= before[0] + c.shub.size() &&
                   stat_.requests().size() >= before[1] + c.stat.size() &&
                   emb_.requests().size() >= before[2] + c.emb.size();
        };
        ASSERT_TRUE(wait_until(settled, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<u32> got[3] = {commands(shub_), commands(stat_), commands(emb_)};
        for (int i = 0; i < 3; ++i)
            got[i].erase(got[i].begin(), got[i].begin() + (long)before[i]);
        EXPECT_EQ(got[0], c.shub);
        EXPECT_EQ(got[1], c.stat);
        EXPECT_EQ(got[2], c.emb);
    }
    auto shub = fake_report::packets(shub_);
    auto stat = fake_report::packets(stat_);
    auto emb = fake_report::packets(emb_);
    ASSERT_EQ(stat.size(), 5u);
    ASSERT_EQ(emb.size(), 6u);
    ASSERT_EQ(shub.size(), 3u);
    const std::string cid(reinterpret_cast<const char *>(kCid), 20);
    const std::string gcid(reinterpret_cast<const char *>(kGcid), 20);
    const u32 block = file_info_block_size_for(20480);

    // A content-id task: no address, the second field 2, creation kind 2 (4
    // when made from a content-id link).
    fake_report::reader s(stat[0].fields);
    EXPECT_EQ(s.str(), peer_id());
    EXPECT_EQ(s.str(), cid);
    EXPECT_EQ(s.str(), "");
    EXPECT_EQ(s.str(), "");
    EXPECT_EQ(s.u32v(), 2u);
    for (int k = 0; k < 2; ++k) {
        fake_report::reader e(emb[k].fields);
        e.str(), e.str(), e.str();
        EXPECT_EQ(e.u32v(), k == 0 ? 2u : 4u) << k;
        EXPECT_EQ(e.str(), "") << k;
    }

    // The resource report, whole.
    u32 ip = ips[0];
    writer w;
    w.str(peer_id()).str("").str("").str("");
    w.u64v(20480).str(cid).str(gcid);
    w.u32v(90).u32v(block).str(std::string(reinterpret_cast<const char *>(kHash), 20));
    w.str("").u32v(0).u8v(0);
    w.u32v(ip).u32v(0).u32v(1).str("20010000").u32v(0x10000000).u8v(0);
    EXPECT_EQ(shub[0].fields, w.out);
    EXPECT_EQ(shub[0].content_length, (shub[0].length & ~15u) + 28);

    // The failure without a content id: no 3011, a 2107 with an empty CID and
    // an address without its user information.
    fake_report::reader f(emb[5].fields);
    EXPECT_EQ(f.str(), "1.3.3.8");
    EXPECT_EQ(f.str(), "20010000");
    EXPECT_EQ(f.str(), peer_id());
    EXPECT_EQ(f.u32v(), 0u);
    EXPECT_EQ(f.str(), "http://127.0.0.1:1/f.bin");
    EXPECT_EQ(f.str(), "");
    EXPECT_EQ(f.str(), "");  // CID
    EXPECT_EQ(f.str(), "");  // GCID
    EXPECT_EQ(f.u64v(), 0u); // no size learnt
    f.u32v();
    EXPECT_EQ(f.str(), "clip.bin");
    EXPECT_EQ(f.u32v(), 130u);
    EXPECT_EQ(f.u32v(), 0u);
    char dotted[16];
    kx_inet_ntoa(ips[5], dotted, sizeof dotted);
    EXPECT_EQ(f.str(), dotted);
    EXPECT_EQ(f.u32v(), 0u);
    EXPECT_EQ(f.u32v(), 0u);
    EXPECT_EQ(f.u32v(), 0u);
    EXPECT_TRUE(f.done());
}

} // namespace
