// Torrent tasks through the ovk_ calls alone, as the user interface makes
// them: a torrent made by mktorrent, its files named by a fake BitTorrent
// hub and server hub on 127.0.0.1 and served by nginx.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_file.h"
#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "sources/reporter.h"
#include "peer/bt/bt_dm.h"
#include "sources/res_query.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "tests/fakes/fake_bt_hub.h"
#include "tests/local_nginx.h"
#include "test_support.h"

namespace {

std::mutex g_lock;
std::map<u32, u32> g_ended; // id -> last reported end state

int on_task_event(u32 id, const ovk_task_info *info) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED) g_ended[id] = info->state;
    else g_ended.erase(id);
    return 0;
}

u32 reported_end(u32 id) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_ended.find(id);
    return it == g_ended.end() ? 99 : it->second;
}

std::string bytes_of(size_t n, u32 seed) {
    std::string s(n, '\0');
    u32 x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = (char)x;
    }
    return s;
}

class OvkBt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        ASSERT_EQ(system("command -v mktorrent >/dev/null"), 0);
        dir_ = make_temp_dir("ovk_bt_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755);
        for (const char *d : {"/www", "/dl", "/tmp", "/src", "/src/album"})
            ASSERT_EQ(mkdir((dir_ + d).c_str(), d == std::string("/www") ? 0755 : 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        // The hub addresses go straight into the engine's store; one test
        // takes them from ovk.cfg instead.
        res_query_preset_setting(nullptr, nullptr);
        res_query_preset_setting("res_query_setting.bt_hub_addr", "127.0.0.1");
        res_query_preset_setting("res_query_setting.bt_hub_port", std::to_string(hub_.port()).c_str());
        res_query_preset_setting("res_query_setting.shub_addr", "127.0.0.1");
        res_query_preset_setting("res_query_setting.shub_port", std::to_string(hub_.port()).c_str());
        reporter_preset_setting(nullptr, nullptr);
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
    void TearDown() override {
        ovk_uninit();
        res_query_preset_setting(nullptr, nullptr);
        reporter_preset_setting(nullptr, nullptr);
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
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
    void make_torrent(const std::vector<fake_bt_hub::file> &files, const std::string &nginx_extra = "") {
        files_ = files;
        for (auto &f : files) {
            write_host(dir_ + "/src/album/" + f.name, f.bytes);
            write_host(dir_ + "/www/" + f.name, f.bytes);
            chmod((dir_ + "/www/" + f.name).c_str(), 0644);
        }
        ASSERT_EQ(system(("mktorrent -l 18 -o " + dir_ + "/t.torrent " + dir_ +
                          "/src/album >/dev/null 2>&1").c_str()),
                  0);
        ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", nginx_extra)) << read_host(dir_ + "/error.log");
        hub_.set_torrent(files_, fake_bt_hub::info_hash_of(read_host(dir_ + "/t.torrent")),
                         "http://127.0.0.1:" + std::to_string(nginx_.port));
    }
    // A torrent task of the given files (null: the default selection).
    int create(const std::vector<u32> *indexes, u32 *id) {
        std::string seed = dir_ + "/t.torrent";
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_BT;
        p.seed_path = seed.c_str();
        p.seed_path_len = (u32)seed.size();
        static const u32 none[1] = {0};
        if (indexes) {
            p.file_indexes = indexes->empty() ? none : indexes->data();
            p.file_index_count = (u32)indexes->size();
        }
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = ovk_create_task(&p, id);
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return rc;
    }
    template <class F> int retry(F call) {
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = call();
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return rc;
    }
    std::string dir_;
    std::vector<fake_bt_hub::file> files_;
    fake_bt_hub::hubs hub_;
    local_nginx::server nginx_;
};

TEST_F(OvkBt, ThreeFilesWithTheMiddleUnselectedLandInTheTitleFolderAndEachFileAnswers) {
    make_torrent({{"a.bin", bytes_of(1200000, 1)},
                  {"b.bin", bytes_of(600000, 2)},
                  {"c.bin", bytes_of(2100000, 3)}});
    init();
    std::vector<u32> sel = {2, 0};
    u32 id = 0;
    ASSERT_EQ(create(&sel, &id), 0);
    ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 60000));
    ASSERT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(read_host(dir_ + "/dl/album/a.bin"), files_[0].bytes);
    EXPECT_EQ(read_host(dir_ + "/dl/album/c.bin"), files_[2].bytes);
    EXPECT_FALSE(host_exists(dir_ + "/dl/album/b.bin"));
    EXPECT_EQ(local_nginx::count_lines(dir_ + "/access.log", "GET /b.bin"), 0);
    EXPECT_EQ(hub_.asked().count(1), 0u);
    for (auto &e : std::filesystem::directory_iterator(dir_ + "/dl/album"))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

    ovk_task_info info{};
    ASSERT_EQ(retry([&] { return ovk_get_task_info(id, &info); }), 0);
    EXPECT_EQ(info.type, (u32)OVK_TASK_TYPE_BT);
    EXPECT_STREQ(info.file_name, "album");
    EXPECT_EQ(info.file_size, files_[0].bytes.size() + files_[2].bytes.size());
    EXPECT_EQ(info.bt_file_count, 3u);
    ovk_bt_sub_file_info f{};
    ASSERT_EQ(retry([&] { return ovk_get_bt_sub_file_info(id, 2, &f); }), 0);
    EXPECT_EQ(f.file_index, 2u);
    EXPECT_EQ(f.valid, 1u);
    EXPECT_EQ(f.state, 2u);
    EXPECT_EQ(f.received, files_[2].bytes.size());
    EXPECT_EQ(retry([&] { return ovk_get_bt_sub_file_info(id, 1, &f); }), 15364);
    const char *seed = ovk_get_task_seed_path(id);
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(std::string(seed), dir_ + "/t.torrent");

    // The same torrent again is the same task; an empty selection is none.
    u32 other = 0;
    EXPECT_EQ(create(&sel, &other), 102409);
    ASSERT_EQ(retry([&] { return ovk_delete_task(id, 0); }), 0);
    std::vector<u32> empty;
    EXPECT_EQ(create(&empty, &other), 15364);
    EXPECT_EQ(read_host(dir_ + "/dl/album/c.bin"), files_[2].bytes) << "a delete keeps torrent files";
}

// With nothing preset in the engine, the hub addresses and the torrent
// settings come from ovk.cfg alone, handed to the engine at its start: the
// task downloads, and one file at a time as the file's bt.sub_file_max_num
// says (the default would run both at once).
TEST_F(OvkBt, HubAddressesAndTorrentSettingsComeFromOvkCfgAlone) {
    res_query_preset_setting(nullptr, nullptr);
    make_torrent({{"a.bin", bytes_of(1200000, 31)},
                  {"b.bin", bytes_of(300000, 32)},
                  {"c.bin", bytes_of(1600000, 33)}},
                 "limit_rate 1m;");
    const std::string port = std::to_string(hub_.port());
    write_host(dir_ + "/ovk.cfg", "res_query_setting.bt_hub_addr=127.0.0.1\n"
                                  "res_query_setting.bt_hub_port=" + port + "\n"
                                  "res_query_setting.shub_addr=127.0.0.1\n"
                                  "res_query_setting.shub_port=" + port + "\n"
                                  "bt.sub_file_max_num=1\n");
    init();
    std::vector<u32> sel = {0, 2};
    u32 id = 0;
    ASSERT_EQ(create(&sel, &id), 0);
    bool both_running = false, each_ran[2] = {false, false};
    ASSERT_TRUE(wait_until([&] {
        ovk_bt_sub_file_info a{}, c{};
        if (ovk_get_bt_sub_file_info(id, 0, &a) == 0 && ovk_get_bt_sub_file_info(id, 2, &c) == 0) {
            both_running = both_running || (a.state == 1 && c.state == 1);
            each_ran[0] = each_ran[0] || a.state == 1;
            each_ran[1] = each_ran[1] || c.state == 1;
        }
        return reported_end(id) != 99;
    }, 60000));
    ASSERT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(read_host(dir_ + "/dl/album/a.bin"), files_[0].bytes);
    EXPECT_EQ(read_host(dir_ + "/dl/album/c.bin"), files_[2].bytes);
    EXPECT_TRUE(each_ran[0] && each_ran[1]);
    EXPECT_FALSE(both_running) << "bt.sub_file_max_num of ovk.cfg was not read";
}

// A span that arrives changed is fetched again (from the file's other
// server), and a file that stood at a target stays: the download goes beside.
TEST_F(OvkBt, ACorruptedSpanIsFetchedAgainAndAFileAtTheTargetStays) {
    make_torrent({{"a.bin", bytes_of(700000, 9)},
                  {"b.bin", bytes_of(200000, 10)},
                  {"c.bin", bytes_of(1300000, 11)}});
    ASSERT_EQ(mkdir((dir_ + "/www/mirror").c_str(), 0755), 0);
    write_host(dir_ + "/www/mirror/c.bin", files_[2].bytes);
    chmod((dir_ + "/www/mirror/c.bin").c_str(), 0644);
    hub_.set_mirrored(true);
    ASSERT_EQ(mkdir((dir_ + "/dl/album").c_str(), 0700), 0);
    write_host(dir_ + "/dl/album/a.bin", "someone else's a.bin");
    init();
    bt_dm_corrupt_once_for_test(2, 30); // in c.bin's second block
    std::vector<u32> sel = {0, 2};
    u32 id = 0;
    ASSERT_EQ(create(&sel, &id), 0);
    ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 60000));
    bt_dm_corrupt_once_for_test(0xFFFFFFFFu, 0);
    ASSERT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(read_host(dir_ + "/dl/album/a.bin"), "someone else's a.bin");
    EXPECT_EQ(read_host(dir_ + "/dl/album/a_1.bin"), files_[0].bytes);
    EXPECT_EQ(read_host(dir_ + "/dl/album/c.bin"), files_[2].bytes);
    auto sent = [&](const std::string &path) {
        std::ifstream in(dir_ + "/access.log");
        std::string line;
        u64 total = 0;
        while (std::getline(in, line)) {
            if (line.find("GET " + path + " ") == std::string::npos) continue;
            size_t q = line.find("\" ");
            unsigned status = 0;
            unsigned long long n = 0;
            if (q != std::string::npos && sscanf(line.c_str() + q + 2, "%u %llu", &status, &n) == 2)
                total += n;
        }
        return total;
    };
    ASSERT_TRUE(wait_until([&] {
        return sent("/c.bin") + sent("/mirror/c.bin") >= files_[2].bytes.size() + 16384;
    }, 5000)) << "the changed span was not fetched again";
}

// A stop after 4 MiB and a start go on from what was written.
TEST_F(OvkBt, StopAndStartResumeWithoutFetchingAgain) {
    make_torrent({{"a.bin", bytes_of(3 << 20, 4)},
                  {"b.bin", bytes_of(300000, 5)},
                  {"c.bin", bytes_of(6 << 20, 6)}},
                 "limit_rate 200k; location = /status { stub_status; }");
    reporter_preset_setting("bt.max_bt_accelerate_num", "2");
    init();
    std::vector<u32> sel = {0, 2};
    u32 id = 0;
    ASSERT_EQ(create(&sel, &id), 0);
    ovk_task_info info{};
    ASSERT_TRUE(wait_until([&] {
        return ovk_get_task_info(id, &info) == 0 && info.downloaded >= (4u << 20);
    }, 60000));
    ASSERT_EQ(retry([&] { return ovk_stop_task(id); }), 0);
    ASSERT_TRUE(wait_until([&] {
        return ovk_get_task_info(id, &info) == 0 && info.state == OVK_TASK_PAUSED;
    }, 10000));
    auto sent = [&] {
        std::ifstream in(dir_ + "/access.log");
        std::string line;
        u64 total = 0;
        while (std::getline(in, line)) {
            size_t q = line.find("\" ");
            unsigned status = 0;
            unsigned long long n = 0;
            if (q != std::string::npos && sscanf(line.c_str() + q + 2, "%u %llu", &status, &n) == 2)
                total += n;
        }
        return total;
    };
    // A paused task's files answer from their saved records.
    ovk_bt_sub_file_info f{};
    ASSERT_EQ(retry([&] { return ovk_get_bt_sub_file_info(id, 2, &f); }), 0);
    EXPECT_EQ(f.file_size, files_[2].bytes.size());
    ovk_bt_sub_file_info g{};
    ASSERT_EQ(retry([&] { return ovk_get_bt_sub_file_info(id, 0, &g); }), 0);
    EXPECT_GE(f.received + g.received, 4u << 20);
    EXPECT_TRUE(f.state == 1 || f.state == 2) << f.state;
    // The requests the stop cut short count for the first run: nginx logs
    // them only once it sees their connections closed.
    ASSERT_TRUE(local_nginx::wait_all_closed(nginx_.port));
    const u64 first = sent();
    ASSERT_EQ(retry([&] { return ovk_start_task(id); }), 0);
    ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 60000));
    ASSERT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(read_host(dir_ + "/dl/album/a.bin"), files_[0].bytes);
    EXPECT_EQ(read_host(dir_ + "/dl/album/c.bin"), files_[2].bytes);
    const u64 total = files_[0].bytes.size() + files_[2].bytes.size();
    ASSERT_TRUE(local_nginx::wait_all_closed(nginx_.port)); // a request cut short counts too
    EXPECT_LE(sent() - first, total - (4u << 20) + (1u << 20)) << "the second run fetched what was written";
}

// Deleting a running torrent task without its files waits for its files to
// close and keeps them: a new task of the same torrent goes on from what was
// written.
TEST_F(OvkBt, DeletingARunningTaskKeepsItsFilesForTheNextTask) {
    // Slow enough that the file is still running when the delete comes, on a
    // busy machine too: a file finished before it has no progress files left.
    make_torrent({{"a.bin", bytes_of(3 << 20, 7)}, {"b.bin", bytes_of(100000, 8)}},
                 "limit_rate 150k;");
    init();
    std::vector<u32> sel = {0};
    u32 id = 0;
    ASSERT_EQ(create(&sel, &id), 0);
    ovk_task_info info{};
    ASSERT_TRUE(wait_until([&] {
        return ovk_get_task_info(id, &info) == 0 && info.downloaded >= (512u << 10);
    }, 60000));
    ASSERT_EQ(retry([&] { return ovk_delete_task(id, 0); }), 0);
    EXPECT_TRUE(host_exists(dir_ + "/dl/album/a.bin.qv"));
    EXPECT_TRUE(host_exists(dir_ + "/dl/album/a.bin.qv.cfg"));
    u32 again = 0;
    ASSERT_EQ(create(&sel, &again), 0);
    ASSERT_TRUE(wait_until([&] { return reported_end(again) != 99; }, 60000));
    ASSERT_EQ(reported_end(again), (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(read_host(dir_ + "/dl/album/a.bin"), files_[0].bytes);
    EXPECT_FALSE(host_exists(dir_ + "/dl/album/a.bin.qv"));
}

// Deleting a torrent task with its files (as "删除所有任务" with "同时删除所有
// 文件" does) takes everything the task wrote: the running file's data and
// progress files, the finished file, the piece store and its range file,
// and the title's folder once empty. A file it did not make stays.
TEST_F(OvkBt, DeletingWithItsFilesLeavesNothingOfTheTask) {
    make_torrent({{"a.bin", bytes_of(2 << 20, 12)},
                  {"b.bin", bytes_of(100000, 13)},
                  {"c.bin", bytes_of(300000, 14)}},
                 "limit_rate 300k;");
    ASSERT_EQ(mkdir((dir_ + "/dl/album").c_str(), 0700), 0);
    write_host(dir_ + "/dl/album/c.bin", "not the torrent's");
    init();
    std::vector<u32> sel = {0, 1};
    u32 id = 0;
    ASSERT_EQ(create(&sel, &id), 0);
    ovk_task_info info{};
    ASSERT_TRUE(wait_until([&] {
        ovk_bt_sub_file_info b{};
        return ovk_get_task_info(id, &info) == 0 && info.downloaded >= (512u << 10) &&
               ovk_get_bt_sub_file_info(id, 1, &b) == 0 && b.state == 2;
    }, 60000));
    ASSERT_EQ(retry([&] { return ovk_delete_task(id, 1); }), 0);
    std::vector<std::string> left;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir_ + "/dl"))
        left.push_back(e.path().string().substr(dir_.size()));
    EXPECT_EQ(left, (std::vector<std::string>{"/dl/album", "/dl/album/c.bin"}));
    EXPECT_EQ(read_host(dir_ + "/dl/album/c.bin"), "not the torrent's");

    // Without the file that was not its own, the title's folder goes too.
    std::filesystem::remove(dir_ + "/dl/album/c.bin");
    ASSERT_EQ(create(&sel, &id), 0);
    ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 60000));
    ASSERT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS);
    ASSERT_EQ(read_host(dir_ + "/dl/album/a.bin"), files_[0].bytes);
    ASSERT_EQ(retry([&] { return ovk_delete_task(id, 1); }), 0);
    EXPECT_FALSE(host_exists(dir_ + "/dl/album"));
}

} // namespace
