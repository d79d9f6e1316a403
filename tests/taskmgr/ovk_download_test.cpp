// Whole downloads through the ovk_ calls alone, as the user interface makes
// them: a program directory, the network through the platform's connection
// layer, a download folder, http:// tasks for files on nginx on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_file.h"
#include "base/kx_time.h"
#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "sources/reporter.h"
#include "sources/uac.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_thread.h"
#include "tests/fakes/fake_report.h"
#include "tests/local_nginx.h"
#include "test_support.h"

namespace {

std::mutex g_lock;
std::map<u32, u32> g_ended;        // id -> last reported end state (3 or 4)
std::atomic<int> g_off_thread{0};  // reports made on another thread
std::atomic<int> g_running_peak{0}; // most tasks reported running at once
std::set<u32> g_running;

int on_task_event(u32 id, const ovk_task_info *info) {
    if (!ovk_on_thread()) g_off_thread++;
    std::lock_guard<std::mutex> guard(g_lock);
    if (info->state == OVK_TASK_RUNNING)
        g_running.insert(id);
    else
        g_running.erase(id);
    int n = (int)g_running.size();
    if (n > g_running_peak) g_running_peak = n;
    if (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED)
        g_ended[id] = info->state;
    return 0;
}

// The end state the callback reported for id; 99 while it has none.
u32 reported_end(u32 id) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_ended.find(id);
    return it == g_ended.end() ? 99 : it->second;
}

class OvkDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("ovk_download_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755); // nginx's workers read www/
        ASSERT_EQ(mkdir((dir_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/tmp").c_str(), 0700), 0);
        // Where the program runs from, as the platform would tell it.
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
        g_running.clear();
        g_running_peak = 0;
        g_off_thread = 0;
    }
    void TearDown() override {
        ovk_uninit();
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    // Starts the task manager as the interface does and waits for its loader.
    void init() {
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
    void serve(const std::string &name, const std::string &body) {
        write_host(dir_ + "/www/" + name, body);
    }
    void start_nginx() {
        ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www")) << read_host(dir_ + "/error.log");
    }
    u32 create(const std::string &name) {
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/" + name;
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
        EXPECT_EQ(rc, 0) << url;
        return rc == 0 ? id : 0;
    }
    ovk_task_info info_of(u32 id) {
        ovk_task_info info{};
        info.state = 99;
        for (int i = 0; i < 2000; ++i) {
            if (ovk_get_task_info(id, &info) != OVK_BUSY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return info;
    }
    std::string dir_;
    local_nginx::server nginx_;
};

TEST_F(OvkDownload, HttpTaskFinishesByteIdenticalAndItsRecordSaysSoAfterARestart) {
    const std::string body = pattern_bytes(3 * 1024 * 1024 + 517, 7);
    serve("song.mp3", body);
    start_nginx();
    init();
    u32 id = create("song.mp3");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 30000));
    ASSERT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS) << "error " << info_of(id).error_code;
    EXPECT_EQ(g_off_thread.load(), 0);
    ovk_task_info info = info_of(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(info.file_size, (u64)body.size());
    EXPECT_EQ(info.downloaded, (u64)body.size());
    EXPECT_STREQ(info.file_name, "song.mp3");
    EXPECT_TRUE(read_host(dir_ + "/dl/song.mp3") == body);

    ASSERT_EQ(ovk_uninit(), 0);
    init();
    info = info_of(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(info.file_size, (u64)body.size());
    EXPECT_TRUE(read_host(dir_ + "/dl/song.mp3") == body);
}

// With the tick parked an hour, nothing waits for it: a creation made before
// any connection dials, the connection is taken at once, the task runs, and
// its end is reported as soon as the engine has it.
TEST_F(OvkDownload, WithTheTickParkedACreationDialsRunsAndReportsItsEnd) {
    ovk_ctl_set_tick_period(3600 * 1000);
    const std::string body = pattern_bytes(512 * 1024 + 3, 9);
    serve("quick.bin", body);
    start_nginx();
    ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
    ASSERT_EQ(ovk_set_task_event_callback(on_task_event), 0);
    std::string dl = dir_ + "/dl";
    ASSERT_EQ(ovk_set_download_path(dl.c_str(), (u32)dl.size()), 0);
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_IDLE);
    u32 id = create("quick.bin");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 20000));
    EXPECT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS) << "error " << info_of(id).error_code;
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTED);
    EXPECT_EQ(g_off_thread.load(), 0);
    EXPECT_TRUE(read_host(dir_ + "/dl/quick.bin") == body);
}

TEST_F(OvkDownload, LimitThreeRunsThreeOfFiveAndAllFinish) {
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 5; ++i) {
        bodies.push_back(pattern_bytes(1024 * 1024 + i * 4099, 100 + i));
        serve("f" + std::to_string(i) + ".bin", bodies.back());
    }
    // Each reply is slowed so that the three slots stay full while the
    // others wait their turn.
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 2m;"))
        << read_host(dir_ + "/error.log");
    init();
    ASSERT_EQ(ovk_set_max_running_tasks(3), 0);
    std::vector<u32> ids;
    for (unsigned i = 0; i < 5; ++i)
        ids.push_back(create("f" + std::to_string(i) + ".bin"));
    EXPECT_TRUE(wait_until([] { return g_running_peak.load() == 3; }, 20000));
    for (u32 id : ids)
        ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 30000)) << id;
    for (u32 id : ids)
        EXPECT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS)
            << id << " error " << info_of(id).error_code;
    EXPECT_EQ(g_running_peak.load(), 3);
    EXPECT_EQ(g_off_thread.load(), 0);
    for (unsigned i = 0; i < 5; ++i) {
        EXPECT_EQ(info_of(ids[i]).state, (u32)OVK_TASK_SUCCESS);
        EXPECT_TRUE(read_host(dir_ + "/dl/f" + std::to_string(i) + ".bin") == bodies[i]) << i;
    }
}

// The report servers of a program driven through the ovk_ calls: fakes on
// 127.0.0.1 hear of the finished download and get the usage file's records,
// which leave the file as they are answered. The usage round runs on the
// injectable tick.
struct report_servers {
    fake_hub::server stat{fake_report::answer};
    fake_hub::server emb{fake_report::answer};
    report_servers() {
        reporter_preset_setting("reporter_setting.stat_hub_addr", "127.0.0.1");
        reporter_preset_setting("reporter_setting.stat_hub_port",
                                std::to_string(stat.port()).c_str());
        reporter_preset_setting("reporter_setting.emb_hub_report_host", "127.0.0.1");
        reporter_preset_setting("reporter_setting.emb_hub_report_port",
                                std::to_string(emb.port()).c_str());
        kx_time_set_tick_source(test_offset_tick);
    }
    ~report_servers() {
        reporter_preset_setting(nullptr, nullptr);
        kx_time_set_tick_source(nullptr);
        test_tick_offset() = 0;
    }
    std::vector<u32> emb_commands() {
        std::vector<u32> out;
        for (const auto &p : fake_report::packets(emb))
            out.push_back(p.command);
        return out;
    }
};

TEST_F(OvkDownload, FinishedTaskIsReportedAndTheUsageRecordsLeaveTheFile) {
    report_servers servers;
    serve("clip.mp3", pattern_bytes(300 * 1024 + 11, 21));
    start_nginx();
    init();
    u32 id = create("clip.mp3");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 30000));
    ASSERT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS);
    // The task manager stops the finished task: its reports go out.
    ASSERT_TRUE(wait_until([&] { return servers.stat.requests().size() >= 1; }, 10000));
    auto stat = fake_report::packets(servers.stat);
    ASSERT_EQ(stat.size(), 1u);
    EXPECT_EQ(stat[0].command, 3009u);
    EXPECT_EQ(stat[0].content_length, (stat[0].length & ~15u) + 28);
    auto count = [&](u32 command) {
        std::vector<u32> c = servers.emb_commands();
        return std::count(c.begin(), c.end(), command);
    };
    ASSERT_TRUE(wait_until([&] { return count(2101) == 1; }, 5000));

    auto uac_size = [&] {
        FILE *f = fopen((dir_ + "/uac").c_str(), "rb");
        if (!f) return -1L;
        fseek(f, 0, SEEK_END);
        long n = ftell(f);
        fclose(f);
        return n;
    };
    // The usage rounds (the first may have come while the file downloaded): a
    // summary, then the records one by one, each answer moving the file on.
    test_tick_offset() += 2000;
    ASSERT_TRUE(wait_until([&] { return count(UAC_CMD_SUMMARY) >= 1 && uac_size() == 8; },
                           10000))
        << uac_size();
    EXPECT_GE(count(UAC_CMD_EVENT), 2) << "first start and start";
    EXPECT_EQ(count(2101), 1);
}

} // namespace
