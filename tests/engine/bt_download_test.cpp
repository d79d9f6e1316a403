// Torrent tasks through the engine's API: a torrent made by mktorrent, its
// files named by a fake BitTorrent hub and server hub on 127.0.0.1 (ids and
// block hashes computed here from the files), their bytes served by nginx.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "engine/data_buffer.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "engine/file_info.h"
#include "engine/task_manager.h"
#include "peer/bt/bt_task.h"
#include "base/kx_time.h"
#include "sources/reporter.h"
#include "sources/res_query.h"
#include "tests/engine/engine_fake_task.h"
#include "tests/engine/file_side_env.h"
#include "tests/fakes/fake_bt_hub.h"
#include "tests/fakes/fake_report.h"
#include "tests/local_nginx.h"
#include "tests/test_support.h"

namespace {

using hub_entry = fake_bt_hub::file;

class BtDownload : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *tool : {"mktorrent"})
            ASSERT_EQ(system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0);
        engine_api_test_env_up();
        host_ = download_test_folder("brivane_bt_", &inside_);
        ASSERT_FALSE(host_.empty());
        ASSERT_EQ(mkdir((host_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((host_ + "/tmp").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((host_ + "/src").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((host_ + "/src/album").c_str(), 0700), 0);
        res_query_preset_setting(nullptr, nullptr);
        res_query_preset_setting("res_query_setting.bt_hub_addr", "127.0.0.1");
        res_query_preset_setting("res_query_setting.bt_hub_port", std::to_string(hub_.port()).c_str());
        res_query_preset_setting("res_query_setting.shub_addr", "127.0.0.1");
        res_query_preset_setting("res_query_setting.shub_port", std::to_string(hub_.port()).c_str());
        reporter_preset_setting(nullptr, nullptr);
    }
    void TearDown() override {
        if (engine_up_) {
            EXPECT_EQ(engine_uninit(), 0);
            engine_api_test_env_after_stop();
        }
        res_query_preset_setting(nullptr, nullptr);
        reporter_preset_setting(nullptr, nullptr);
        kx_file_set_program_dir(nullptr);
        std::string cmd = "rm -rf '" + host_ + "'";
        if (!host_.empty()) system(cmd.c_str());
    }
    // Makes album/ with the given files, its torrent (pieces of 2^log2
    // bytes) and serves each file under www/.
    void make_torrent(const std::vector<hub_entry> &files, u32 log2 = 18) {
        files_ = files;
        for (auto &f : files) {
            write_host(host_ + "/src/album/" + f.name, f.bytes);
            write_host(host_ + "/www/" + f.name, f.bytes);
            chmod((host_ + "/www/" + f.name).c_str(), 0644);
        }
        std::string cmd = "mktorrent -l " + std::to_string(log2) + " -o " + host_ +
                          "/t.torrent " + host_ + "/src/album >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
        info_hash_ = fake_bt_hub::info_hash_of(read_host(host_ + "/t.torrent"));
        ASSERT_EQ(info_hash_.size(), 20u);
        ASSERT_TRUE(nginx_.start(host_, host_ + "/www")) << read_host(host_ + "/error.log");
        hub_.set_torrent(files_, info_hash_, "http://127.0.0.1:" + std::to_string(nginx_.port));
    }
    void engine_up(std::vector<std::pair<const char *, const char *>> settings = {}) {
        for (auto &kv : settings) reporter_preset_setting(kv.first, kv.second);
        ASSERT_EQ(engine_init(nullptr), 0);
        engine_up_ = true;
        on_engine(std::function<i32()>([] {
            dispatcher_set_period_ms_for_test(20);
            return 0;
        }));
    }
    void engine_down() {
        ASSERT_EQ(engine_uninit(), 0);
        engine_up_ = false;
        engine_api_test_env_after_stop();
        reporter_preset_setting(nullptr, nullptr);
    }
    u32 create(std::vector<u32> indexes, i32 *rc = nullptr) {
        std::string t = host_ + "/t.torrent";
        u32 id = 0;
        i32 r = engine_create_bt_task(t.c_str(), (u32)t.size(), inside_.c_str(), (u32)inside_.size(),
                                      indexes.data(), (u32)indexes.size(), 1, &id);
        if (rc) *rc = r;
        else EXPECT_EQ(r, 0);
        return id;
    }
    engine_task_info wait_end(u32 id, int ms = 30000) { return wait_task_end(id, ms); }
    int gets(const std::string &name) {
        return local_nginx::count_lines(host_ + "/access.log", "GET /" + name);
    }
    std::string url_of(const std::string &name) {
        return "http://127.0.0.1:" + std::to_string(nginx_.port) + "/" + name;
    }

    std::string host_, inside_, info_hash_;
    std::vector<hub_entry> files_;
    bool engine_up_ = false;
    fake_bt_hub::hubs hub_;
    local_nginx::server nginx_;
};

TEST_F(BtDownload, ThreeFilesWithTheMiddleUnselectedLandByteIdenticalInTheTitleFolder) {
    make_torrent({{"a.bin", random_bytes(1500000, 1)},
                  {"b.bin", random_bytes(700000, 2)},
                  {"c.bin", random_bytes(2300000, 3)}});
    // A file that already stands where c.bin goes, and is not the torrent's.
    ASSERT_EQ(mkdir((host_ + "/dl/album").c_str(), 0700), 0);
    write_host(host_ + "/dl/album/c.bin", "someone else's file");
    engine_up();
    u32 id = create({0, 2});
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id, 60000);
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_EQ(read_host(host_ + "/dl/album/a.bin"), files_[0].bytes);
    EXPECT_EQ(read_host(host_ + "/dl/album/c.bin"), "someone else's file");
    EXPECT_EQ(read_host(host_ + "/dl/album/c_1.bin"), files_[2].bytes);
    EXPECT_FALSE(host_exists(host_ + "/dl/album/b.bin"));
    EXPECT_EQ(gets("b.bin"), 0);
    EXPECT_EQ(hub_.asked().count(1), 0u) << "the unselected file was asked for";
    bt_sub_file_status st{};
    ASSERT_EQ(engine_get_bt_sub_file_info(id, 2, &st), 0);
    EXPECT_EQ(st.state, 2u);
    EXPECT_EQ(st.file_size, files_[2].bytes.size());
    EXPECT_EQ(engine_get_bt_sub_file_info(id, 1, &st), 15364);
    for (auto &e : std::filesystem::directory_iterator(host_ + "/dl/album"))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    EXPECT_EQ(engine_stop_task(id), 0);
    EXPECT_EQ(engine_destroy_task(id), 0);
}

std::string hex_upper(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Bytes nginx sent for name (the combined log's size field), over all requests.
u64 bytes_sent(const std::string &log, const std::string &name) {
    std::ifstream in(log);
    std::string line;
    u64 total = 0;
    while (std::getline(in, line)) {
        if (line.find("GET /" + name) == std::string::npos) continue;
        size_t q = line.find("\" ");
        if (q == std::string::npos) continue;
        unsigned status = 0;
        unsigned long long n = 0;
        if (sscanf(line.c_str() + q + 2, "%u %llu", &status, &n) == 2) total += n;
    }
    return total;
}

TEST_F(BtDownload, AStopAfterFourMiBAndANewStartResumeWithoutFetchingAgain) {
    make_torrent({{"a.bin", random_bytes(3 << 20, 4)},
                  {"b.bin", random_bytes(300000, 5)},
                  {"c.bin", random_bytes(6 << 20, 6)}},
                 18);
    nginx_.~server();
    new (&nginx_) local_nginx::server();
    ASSERT_TRUE(nginx_.start(host_, host_ + "/www", "limit_rate 200k; location = /status { stub_status; }"));
    hub_.set_torrent(files_, info_hash_, "http://127.0.0.1:" + std::to_string(nginx_.port));
    engine_up({{"bt.max_bt_accelerate_num", "2"}});
    u32 id = create({0, 2});
    ASSERT_EQ(engine_start_task(id), 0);
    const u64 total = files_[0].bytes.size() + files_[2].bytes.size();
    engine_task_info info{};
    ASSERT_TRUE(wait_until([&] { return engine_get_task_info(id, &info) == 0 && info.received >= (4u << 20); },
                           60000));
    ASSERT_EQ(engine_stop_task(id), 0);
    ASSERT_EQ(engine_destroy_task(id), 0);
    // The requests the stop cut short count for the first run: nginx logs
    // them only once it sees their connections closed.
    ASSERT_TRUE(local_nginx::wait_all_closed(nginx_.port));
    const u64 first = bytes_sent(host_ + "/access.log", "a.bin") + bytes_sent(host_ + "/access.log", "c.bin");
    ASSERT_TRUE(host_exists(host_ + "/dl/album/c.bin.qv.cfg"));

    id = create({2, 0});
    ASSERT_EQ(engine_start_task(id), 0);
    info = wait_end(id, 60000);
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_EQ(read_host(host_ + "/dl/album/a.bin"), files_[0].bytes);
    EXPECT_EQ(read_host(host_ + "/dl/album/c.bin"), files_[2].bytes);
    EXPECT_FALSE(host_exists(host_ + "/dl/album/c.bin.qv"));
    EXPECT_FALSE(host_exists(host_ + "/dl/album/c.bin.qv.cfg"));
    EXPECT_EQ(engine_stop_task(id), 0);
    EXPECT_EQ(engine_destroy_task(id), 0);
    ASSERT_TRUE(local_nginx::wait_all_closed(nginx_.port));
    const u64 all = bytes_sent(host_ + "/access.log", "a.bin") + bytes_sent(host_ + "/access.log", "c.bin");
    EXPECT_GE(first, 4u << 20);
    EXPECT_LE(all - first, total - (4u << 20) + (1u << 20)) << "the second run fetched what was written";
}

// A span whose bytes arrive changed fails its block check and is fetched
// again from the file's other server; the file still lands byte for byte.
TEST_F(BtDownload, ASpanCorruptedOnceIsFetchedAgain) {
    make_torrent({{"a.bin", random_bytes(200000, 17)},
                  {"b.bin", random_bytes(100000, 18)},
                  {"c.bin", random_bytes(1500000, 19)}});
    ASSERT_EQ(mkdir((host_ + "/www/mirror").c_str(), 0755), 0);
    write_host(host_ + "/www/mirror/c.bin", files_[2].bytes);
    chmod((host_ + "/www/mirror/c.bin").c_str(), 0644);
    hub_.set_mirrored(true);
    engine_up();
    // Unit 20 of c.bin lies in its second block (256 KiB blocks).
    on_engine(std::function<i32()>([] {
        bt_dm_corrupt_once_for_test(2, 20);
        return 0;
    }));
    u32 id = create({0, 2});
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id, 60000);
    on_engine(std::function<i32()>([] {
        bt_dm_corrupt_once_for_test(0xFFFFFFFFu, 0);
        return 0;
    }));
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_EQ(read_host(host_ + "/dl/album/c.bin"), files_[2].bytes);
    // nginx logs a request as it ends; the block came twice.
    auto c_bytes = [&] {
        return bytes_sent(host_ + "/access.log", "c.bin") +
               bytes_sent(host_ + "/access.log", "mirror/c.bin");
    };
    ASSERT_TRUE(wait_until([&] { return c_bytes() >= files_[2].bytes.size() + 16384; }, 5000))
        << c_bytes();
    EXPECT_EQ(engine_stop_task(id), 0);
    EXPECT_EQ(engine_destroy_task(id), 0);
}

// Files the hub knows nothing of have no source: after the idle ticks each
// fails with 15389 and the task with 15400.
TEST_F(BtDownload, FilesWithoutHubIdsFailAfterTheIdleTicks) {
    make_torrent({{"a.bin", random_bytes(100000, 7)}, {"b.bin", random_bytes(50000, 8)}}, 15);
    hub_.set_known(false);
    kx_time_set_tick_source(test_offset_tick);
    engine_up({{"bt.sub_file_idle_ticks", "3"}});
    u32 id = create({0, 1});
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info{};
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        test_tick_offset() += 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ended = engine_get_task_info(id, &info) == 0 && info.state == TASK_STATE_FAILED;
    }
    kx_time_set_tick_source(nullptr);
    test_tick_offset() = 0;
    ASSERT_TRUE(ended);
    EXPECT_EQ(info.error, 15400);
    bt_sub_file_status st{};
    ASSERT_TRUE(wait_until([&] {
        return engine_get_bt_sub_file_info(id, 0, &st) == 0 && st.error == 15389;
    }, 5000)) << st.error;
    EXPECT_EQ(st.state, 3u);
    EXPECT_FALSE(host_exists(host_ + "/dl/album/a.bin"));
    EXPECT_EQ(engine_stop_task(id), 0);
    EXPECT_EQ(engine_destroy_task(id), 0);
}

TEST_F(BtDownload, CreationRefusals) {
    make_torrent({{"a.bin", random_bytes(40000, 9)},
                  {"b.bin", random_bytes(30000, 10)},
                  {"c.bin", random_bytes(20000, 11)}},
                 15);
    engine_up();
    u32 first = create({0});
    ASSERT_NE(first, 0u);
    struct row { const char *what; std::vector<u32> indexes; i32 rc; };
    const row cases[] = {
        {"the same torrent again, other files", {1, 2}, DT_ERR_ORIGIN_RESOURCE_EXIST},
        {"an index twice", {2, 2}, 15364},
    };
    for (const row &c : cases) {
        i32 rc = 0;
        create(c.indexes, &rc);
        EXPECT_EQ(rc, c.rc) << c.what;
    }
    EXPECT_EQ(engine_destroy_task(first), 0);
    const row alone[] = {
        {"an index beyond the files", {3}, 15364},
        {"more indexes than files", {0, 1, 2, 0}, 15364},
    };
    for (const row &c : alone) {
        i32 rc = 0;
        create(c.indexes, &rc);
        EXPECT_EQ(rc, c.rc) << c.what;
    }
    // The engine's own API refuses an empty list; the task refuses it too.
    std::string t = host_ + "/t.torrent", dir = inside_;
    EXPECT_EQ(on_engine(std::function<i32()>([&] {
                  bt_task_create_param p{t.c_str(), dir.c_str(), nullptr, 0, 1};
                  task *out = nullptr;
                  return bt_task_create(&p, &out);
              })),
              15364);
    // A torrent whose piece hashes do not match its piece count.
    std::string bytes = read_host(t);
    size_t at = bytes.find("6:pieces");
    ASSERT_NE(at, std::string::npos);
    size_t colon = bytes.find(':', at + 8);
    u32 len = (u32)std::stoul(bytes.substr(at + 8, colon - at - 8));
    std::string cut = bytes.substr(0, at + 8) + std::to_string(len - 20) + ":" +
                      bytes.substr(colon + 1, len - 20) + bytes.substr(colon + 1 + len);
    write_host(t, cut);
    i32 rc = 0;
    create({0}, &rc);
    EXPECT_EQ(rc, 15362);
    // Two selected files at one place on disk would share their data and
    // progress files.
    write_host(t, "d4:infod5:filesld6:lengthi10e4:pathl5:a.bineed6:lengthi10e4:pathl5:a.binee"
                  "e4:name5:album12:piece lengthi32768e6:pieces20:" + std::string(20, 'p') + "ee");
    create({1, 0}, &rc);
    EXPECT_EQ(rc, DT_ERR_INVALID_FILE_NAME);
}

// A file already at its target is taken only when the torrent's pieces over
// it verify; the piece that straddles the unselected middle file is read
// from the piece store when the store holds that file's units.
TEST_F(BtDownload, AFileAtTheTargetIsTakenOnlyWhenItsPiecesVerify) {
    // Pieces of 32 KiB: a.bin is bytes 0..99999, piece 3 (98304..131071)
    // straddles a.bin and the unselected b.bin (whose first two units are
    // task units 7 and 8).
    make_torrent({{"a.bin", random_bytes(100000, 14)},
                  {"b.bin", random_bytes(50000, 15)},
                  {"c.bin", random_bytes(70000, 16)}},
                 15);
    hub_.set_known(false); // nothing is fetched: only what the disk holds counts
    const std::string album = host_ + "/dl/album/";
    std::string hex;
    for (unsigned char c : info_hash_) {
        static const char d[] = "0123456789ABCDEF";
        hex += d[c >> 4], hex += d[c & 15];
    }
    auto store_b_units = [&] {
        const std::string &b = files_[1].bytes;
        write_host(album + hex + ".tmp", b.substr(0, 32768));
        std::string cfg;
        for (u32 v : {2u, 16384u, 1u, 7u, 2u, 1u, 7u, 2u, 2u, 2u, 7u, 1u, 0u, 8u, 1u, 1u})
            for (int i = 0; i < 4; ++i) cfg += (char)((v >> (8 * i)) & 0xFF);
        write_host(album + hex + ".tmp.cfg", cfg);
    };
    struct row {
        const char *what;
        size_t flip; // byte of a.bin changed, or npos
        bool store;
        bool taken;
    };
    const size_t none = std::string::npos;
    const row cases[] = {
        {"intact, the straddling piece unreadable", none, false, true},
        {"intact, the straddling piece from the store", none, true, true},
        {"a byte changed in a piece inside the file", 40000, false, false},
        {"a byte changed in the straddling piece", 99000, true, false},
    };
    engine_up();
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(album);
        ASSERT_EQ(mkdir(album.c_str(), 0700), 0);
        std::string a = files_[0].bytes;
        if (c.flip != none) a[c.flip] = (char)(a[c.flip] ^ 0x5A);
        write_host(album + "a.bin", a);
        if (c.store) store_b_units();
        u32 id = create({0, 2});
        ASSERT_EQ(engine_start_task(id), 0);
        bt_sub_file_status st{};
        ASSERT_TRUE(wait_until([&] {
            return engine_get_bt_sub_file_info(id, 0, &st) == 0 && st.state != 0;
        }, 10000));
        EXPECT_EQ(st.state, c.taken ? 2u : 1u);
        EXPECT_EQ(engine_stop_task(id), 0);
        EXPECT_EQ(engine_destroy_task(id), 0);
        // A file that was there is never touched.
        EXPECT_EQ(read_host(album + "a.bin"), a);
    }
    EXPECT_EQ(gets("a.bin"), 0);
}

// A finished torrent is reported file by file and as a whole: the
// statistics hub hears 4007 per file and 4011, the emb hub 2105 per file
// and 2103; the files the hub named are not offered to it again (4003).
TEST_F(BtDownload, AFinishedTorrentIsReportedFileByFileAndWhole) {
    fake_hub::server stat{fake_report::answer}, emb{fake_report::answer};
    make_torrent({{"a.bin", random_bytes(300000, 21)},
                  {"b.bin", random_bytes(100000, 22)},
                  {"c.bin", random_bytes(500000, 23)}});
    engine_up({{"reporter_setting.stat_hub_addr", "127.0.0.1"},
               {"reporter_setting.stat_hub_port", std::to_string(stat.port()).c_str()},
               {"reporter_setting.emb_hub_report_host", "127.0.0.1"},
               {"reporter_setting.emb_hub_report_port", std::to_string(emb.port()).c_str()}});
    u32 id = create({0, 2});
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id, 60000);
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    auto commands = [](fake_hub::server &s) {
        std::multiset<u32> c;
        for (const auto &p : fake_report::packets(s)) c.insert(p.command);
        return c;
    };
    ASSERT_TRUE(wait_until([&] { return commands(stat).size() >= 3 && commands(emb).size() >= 3; },
                           10000));
    std::multiset<u32> st = commands(stat), em = commands(emb);
    EXPECT_EQ(st.count(4007), 2u);
    EXPECT_EQ(st.count(4011), 1u);
    EXPECT_EQ(em.count(2105), 2u);
    EXPECT_EQ(em.count(2103), 1u);
    EXPECT_EQ(em.count(2109), 0u);
    EXPECT_EQ(engine_stop_task(id), 0);
    EXPECT_EQ(engine_destroy_task(id), 0);
}

// Files start largest first (equal sizes by index), at most
// bt.sub_file_max_num at a time and while the bytes in progress stay below
// bt.max_cur_downloading_size.
TEST_F(BtDownload, FilesStartLargestFirstUnderTheCountAndTheCap) {
    const u32 U = 16384;
    make_torrent({{"a.bin", random_bytes(10 * U, 24)},
                  {"b.bin", random_bytes(200 * U, 25)},
                  {"c.bin", random_bytes(50 * U, 26)},
                  {"d.bin", random_bytes(5 * U, 27)},
                  {"e.bin", random_bytes(50 * U, 28)}},
                 15);
    hub_.set_known(false); // no sources: whatever starts stays downloading
    struct row {
        const char *what;
        const char *files, *cap;
        std::vector<u32> selected;
        std::vector<u32> state; // of a..e after the first fill (9: not selected)
    };
    const row cases[] = {
        {"three at a time", "3", "314572800", {0, 1, 2, 3}, {1, 1, 1, 0, 9}},
        {"the cap reached by 200 + 50 units", "3", "4096000", {0, 1, 2, 3}, {0, 1, 1, 0, 9}},
        {"equal sizes go by index", "2", "314572800", {2, 3, 4}, {9, 9, 1, 0, 1}},
        {"one at a time", "1", "314572800", {3, 4, 2}, {9, 9, 1, 0, 0}},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        engine_up({{"bt.sub_file_max_num", c.files}, {"bt.max_cur_downloading_size", c.cap}});
        u32 id = create(c.selected);
        ASSERT_EQ(engine_start_task(id), 0);
        // One fill starts them all; one refresh then shows them all.
        bt_sub_file_status st{};
        ASSERT_TRUE(wait_until([&] {
            for (u32 i : c.selected)
                if (engine_get_bt_sub_file_info(id, i, &st) == 0 && st.state == 1) return true;
            return false;
        }, 10000));
        for (u32 i = 0; i < 5; ++i) {
            i32 rc = engine_get_bt_sub_file_info(id, i, &st);
            if (c.state[i] == 9) {
                EXPECT_EQ(rc, 15364) << i;
                continue;
            }
            ASSERT_EQ(rc, 0) << i;
            EXPECT_EQ(st.state, c.state[i]) << "file " << i;
        }
        EXPECT_EQ(engine_stop_task(id), 0);
        EXPECT_EQ(engine_destroy_task(id), 0);
        engine_down();
        std::filesystem::remove_all(host_ + "/dl/album");
    }
}

// The title names a folder inside the download folder and nothing else: a
// separator in it is replaced, and ".." refuses the torrent.
TEST_F(BtDownload, TheTitleFolderStaysInsideTheDownloadFolder) {
    make_torrent({{"a.bin", random_bytes(40000, 29)}, {"b.bin", random_bytes(30000, 30)}}, 15);
    const std::string original = read_host(host_ + "/t.torrent");
    auto with_name = [&](const std::string &name) {
        std::string t = original;
        size_t at = t.find("4:name5:album");
        EXPECT_NE(at, std::string::npos);
        t.replace(at, 13, "4:name" + std::to_string(name.size()) + ":" + name);
        write_host(host_ + "/t.torrent", t);
        hub_.set_torrent(files_, fake_bt_hub::info_hash_of(t),
                        "http://127.0.0.1:" + std::to_string(nginx_.port));
    };
    engine_up();
    with_name("..");
    i32 rc = 0;
    create({0}, &rc);
    EXPECT_EQ(rc, 15362);
    with_name("al/um");
    u32 id = create({0, 1});
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id, 30000);
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_EQ(read_host(host_ + "/dl/al_um/a.bin"), files_[0].bytes);
    EXPECT_EQ(read_host(host_ + "/dl/al_um/b.bin"), files_[1].bytes);
    EXPECT_FALSE(host_exists(host_ + "/dl/al"));
    EXPECT_EQ(engine_stop_task(id), 0);
    EXPECT_EQ(engine_destroy_task(id), 0);
}

// An empty selected file is made at the task's creation and counts as
// complete; a file of another size standing there stays, the empty one goes
// beside it.
TEST_F(BtDownload, AnEmptyFileIsMadeAtCreationBesideAnyOtherFile) {
    make_torrent({{"a.bin", random_bytes(40000, 31)}, {"e.bin", ""}}, 15);
    struct row {
        const char *what;
        const char *there; // what stands at album/e.bin first, or null
        const char *made;  // where the empty file is
    };
    const row cases[] = {
        {"nothing there", nullptr, "e.bin"},
        {"another file there", "not empty", "e_1.bin"},
    };
    engine_up();
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(host_ + "/dl/album");
        if (c.there) {
            ASSERT_EQ(mkdir((host_ + "/dl/album").c_str(), 0700), 0);
            write_host(host_ + "/dl/album/e.bin", c.there);
        }
        u32 id = create({1});
        EXPECT_TRUE(host_exists(host_ + "/dl/album/" + c.made));
        EXPECT_EQ(read_host(host_ + "/dl/album/" + c.made), "");
        ASSERT_EQ(engine_start_task(id), 0);
        engine_task_info info = wait_end(id, 10000);
        EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
        if (c.there) {
            EXPECT_EQ(read_host(host_ + "/dl/album/e.bin"), c.there);
        }
        EXPECT_EQ(engine_stop_task(id), 0);
        EXPECT_EQ(engine_destroy_task(id), 0);
    }
}

// A single-file torrent lives in the download folder itself; a large file
// found there is checked over several ticks and then taken whole.
TEST_F(BtDownload, ALargeFileAtTheTargetIsCheckedOverSeveralTicksAndTaken) {
    const std::string body = random_bytes(20u << 20, 20);
    write_host(host_ + "/src/big.bin", body);
    ASSERT_EQ(system(("mktorrent -l 20 -o " + host_ + "/t.torrent " + host_ +
                      "/src/big.bin >/dev/null 2>&1").c_str()),
              0);
    info_hash_ = fake_bt_hub::info_hash_of(read_host(host_ + "/t.torrent"));
    files_ = {{"big.bin", body}};
    hub_.set_torrent(files_, info_hash_, "http://127.0.0.1:1");
    write_host(host_ + "/dl/big.bin", body);
    engine_up();
    u32 id = create({0});
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id, 30000);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_EQ(read_host(host_ + "/dl/big.bin"), body);
    EXPECT_TRUE(hub_.asked().empty()) << "a file taken from the disk is never asked for";
    EXPECT_EQ(engine_stop_task(id), 0);
    EXPECT_EQ(engine_destroy_task(id), 0);
}

// A destroy answers 4120 and ends only once the files being written have
// closed: their progress files name what was written.
// The hub knows none of the files, so the task's own data interface is the
// only way in: these tests serve it as a source of the torrent's byte stream
// would, unit by unit, exactly what the task asks for (at most 64 units a
// call; only the middle file's units when only_middle is set). Deliveries
// of the middle file's units are counted by its unit; the first copy of the
// units in bad_middle_units is changed.
struct stream_source {
    u32 task_id = 0;
    std::vector<hub_entry> files;
    std::map<u32, u32> middle_asked;
    std::set<u32> bad_middle_units;
    bool only_middle = false;

    i32 serve() {
        bt_task *t = bt_task_find_for_test(task_id);
        if (!t) return -1;
        bt_dm *dm = &t->dm;
        const u32 unit = 16384;
        dispatcher_ops ops{};
        bt_dm_fill_dispatcher_ops(dm, &ops);
        range_list want;
        range_list_init(&want);
        ops.get_uncomplete_ranges(ops.user, &want);
        u32 budget = 64;
        for (range_node *n = want.head; n && budget; n = n->next)
            for (u32 u = n->index; u < n->index + n->num && budget; ++u, --budget) {
                range one{u, 1}, local{};
                u32 index = 0;
                if (bt_task_range_to_file(&dm->map, &one, &index, &local) != 0) continue;
                if (only_middle && index != 1) continue;
                const std::string &bytes = files[index].bytes;
                u64 at = (u64)local.index * unit;
                u32 len = (u32)std::min<u64>(unit, bytes.size() - at);
                u32 size = unit;
                void *buf = nullptr;
                if (data_buffer_alloc(&size, &buf) != 0) break;
                std::memcpy(buf, bytes.data() + at, len);
                if (index == 1 && ++middle_asked[local.index] == 1 &&
                    bad_middle_units.count(local.index))
                    static_cast<u8 *>(buf)[100] ^= 0x5A;
                bt_dm_put_piece_data(dm, &one, &buf, len, size, nullptr);
            }
        range_list_clear(&want);
        return 0;
    }
    // Whether the store holds every one of the middle file's units given.
    bool middle_stored(const std::vector<u32> &units) {
        bool all = false;
        on_engine(std::function<i32()>([&] {
            bt_task *t = bt_task_find_for_test(task_id);
            if (!t) return 0;
            all = true;
            for (u32 u : units) {
                range one{t->dm.map.items[1].first_unit + u, 1};
                all = all && bt_tmpfile_in_stored(&t->dm.checker.store, &one);
            }
            return 0;
        }));
        return all;
    }
};

// Pieces of 64 KiB over files of 300000, 100000 and 500000 bytes: piece 4
// holds a.bin's end and b.bin's first 27680 bytes (b's units 0 and 1),
// piece 6 b.bin's last 6784 bytes (its units 5 and 6) and c.bin's start.
std::vector<hub_entry> straddled_middle() {
    return {{"a.bin", random_bytes(300000, 21)},
            {"b.bin", random_bytes(100000, 22)},
            {"c.bin", random_bytes(500000, 23)}};
}

// The pieces that straddle the unselected middle file need a few of its
// units: those are asked for, kept in the piece store only and verified from
// there; the first copy of one of them is bad, so its piece fails and both of
// its middle units are asked for again. The rest of the middle file is never
// asked for nor written, and the store goes with the task's success.
TEST_F(BtDownload, PiecesAcrossTheUnselectedMiddleFileAreVerifiedFromTheStore) {
    make_torrent(straddled_middle(), 16);
    hub_.set_known(false);
    engine_up();
    static stream_source src;
    src = stream_source{};
    src.task_id = create({0, 2});
    src.files = files_;
    src.bad_middle_units = {0};
    ASSERT_EQ(engine_start_task(src.task_id), 0);
    bool stored_seen = false;
    engine_task_info info{};
    ASSERT_TRUE(wait_until(
        [&] {
            on_engine(std::function<i32()>([] { return src.serve(); }));
            stored_seen = stored_seen || src.middle_stored({5, 6});
            EXPECT_FALSE(host_exists(host_ + "/dl/album/b.bin"));
            return engine_get_task_info(src.task_id, &info) == 0 && info.state != TASK_STATE_RUNNING;
        },
        60000));
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_TRUE(read_host(host_ + "/dl/album/a.bin") == files_[0].bytes) << "a.bin differs";
    EXPECT_TRUE(read_host(host_ + "/dl/album/c.bin") == files_[2].bytes) << "c.bin differs";
    EXPECT_FALSE(host_exists(host_ + "/dl/album/b.bin"));
    EXPECT_TRUE(stored_seen) << "the middle file's units never reached the store";
    std::map<u32, u32> expected{{0, 2}, {1, 2}, {5, 1}, {6, 1}};
    EXPECT_EQ(src.middle_asked, expected);
    EXPECT_EQ(gets("a.bin") + gets("b.bin") + gets("c.bin"), 0);
    for (auto &e : std::filesystem::directory_iterator(host_ + "/dl/album"))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    EXPECT_EQ(engine_stop_task(src.task_id), 0);
    EXPECT_EQ(engine_destroy_task(src.task_id), 0);
}

// What the store held when a task went is found again by the next task of
// the torrent through the range file: the middle file's units are not asked
// for a second time, and the pieces over them still verify.
TEST_F(BtDownload, ThePieceStoreIsFoundAgainByTheNextTask) {
    make_torrent(straddled_middle(), 16);
    hub_.set_known(false);
    engine_up();
    static stream_source src;
    src = stream_source{};
    src.task_id = create({0, 2});
    src.files = files_;
    src.only_middle = true;
    ASSERT_EQ(engine_start_task(src.task_id), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            on_engine(std::function<i32()>([] { return src.serve(); }));
            return src.middle_stored({0, 1, 5, 6});
        },
        20000));
    ASSERT_EQ(engine_stop_task(src.task_id), 0);
    ASSERT_EQ(engine_destroy_task(src.task_id), 0);
    EXPECT_TRUE(host_exists(host_ + "/dl/album/" + hex_upper(info_hash_) + ".tmp.cfg"));

    src.middle_asked.clear();
    src.only_middle = false;
    src.task_id = create({0, 2});
    ASSERT_EQ(engine_start_task(src.task_id), 0);
    engine_task_info info{};
    ASSERT_TRUE(wait_until(
        [&] {
            on_engine(std::function<i32()>([] { return src.serve(); }));
            return engine_get_task_info(src.task_id, &info) == 0 && info.state != TASK_STATE_RUNNING;
        },
        60000));
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_TRUE(read_host(host_ + "/dl/album/a.bin") == files_[0].bytes) << "a.bin differs";
    EXPECT_TRUE(read_host(host_ + "/dl/album/c.bin") == files_[2].bytes) << "c.bin differs";
    EXPECT_TRUE(src.middle_asked.empty()) << src.middle_asked.size() << " units asked again";
    EXPECT_FALSE(host_exists(host_ + "/dl/album/" + hex_upper(info_hash_) + ".tmp"));
    EXPECT_EQ(engine_stop_task(src.task_id), 0);
    EXPECT_EQ(engine_destroy_task(src.task_id), 0);
}

TEST_F(BtDownload, DestroyWaitsForTheRunningFilesToClose) {
    make_torrent({{"a.bin", random_bytes(3 << 20, 12)}, {"b.bin", random_bytes(1 << 20, 13)}}, 18);
    nginx_.~server();
    new (&nginx_) local_nginx::server();
    ASSERT_TRUE(nginx_.start(host_, host_ + "/www", "limit_rate 500k;"));
    hub_.set_torrent(files_, info_hash_, "http://127.0.0.1:" + std::to_string(nginx_.port));
    engine_up();
    std::string t = host_ + "/t.torrent", dir = inside_;
    static task *made = nullptr;
    made = nullptr;
    ASSERT_EQ(on_engine(std::function<i32()>([&] {
                  const u32 sel[2] = {0, 1};
                  bt_task_create_param p{t.c_str(), dir.c_str(), sel, 2, 1};
                  i32 rc = bt_task_create(&p, &made);
                  if (rc == 0) rc = bt_task_start(reinterpret_cast<bt_task *>(made));
                  return rc;
              })),
              0);
    // Outside the engine's task list nothing ticks the task: the test does.
    ASSERT_TRUE(wait_until([&] {
        on_engine(std::function<i32()>([] {
            bt_task *b = reinterpret_cast<bt_task *>(made);
            bt_dm_on_tick(&b->dm);
            return bt_task_update_status(b);
        }));
        return host_exists(host_ + "/dl/album/b.bin.qv") && host_exists(host_ + "/dl/album/a.bin.qv");
    }, 10000));
    EXPECT_EQ(on_engine(std::function<i32()>([] {
                  bt_task *b = reinterpret_cast<bt_task *>(made);
                  bt_task_stop(b);
                  return bt_task_destroy(b);
              })),
              TM_ERR_WAIT_FOR_SIGNAL);
    // The record is given back once the closes are through; the engine then
    // holds no file of it open and the progress files are there.
    ASSERT_TRUE(wait_until([&] { return host_exists(host_ + "/dl/album/a.bin.qv.cfg"); }, 10000));
    EXPECT_TRUE(host_exists(host_ + "/dl/album/b.bin.qv.cfg"));
}

} // namespace
