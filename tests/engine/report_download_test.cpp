// What the report servers hear of a download made through the engine's API
// from nginx on 127.0.0.1: fake statistics and emb servers open the packets
// and compare them field by field with values worked out here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/kx_file.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "engine/file_info.h"
#include "engine/task_manager.h"
#include "sources/reporter.h"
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
        engine_task_info info =
            wait_info(id, [](const engine_task_info &i) { return i.received > 0; });
        ASSERT_GT(info.received, 0u);
        g_wall = kWallStart + c.seconds;
        info = wait_info(id, [&](const engine_task_info &i) {
            return i.last_running_time - i.start_time >= c.seconds;
        });
        ASSERT_EQ(info.last_running_time - info.start_time, c.seconds);
        ASSERT_EQ(info.state, TASK_STATE_RUNNING);
        ASSERT_EQ(engine_stop_task(id), 0);
        ASSERT_EQ(engine_destroy_task(id), 0);
        seen += c.packets;
        if (c.packets)
            ASSERT_TRUE(wait_until([&] { return emb_.requests().size() >= seen; }, 5000));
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
    EXPECT_TRUE(cid.size() == 0 || cid.size() == 20);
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
    EXPECT_GT(server, 0u);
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

} // namespace
