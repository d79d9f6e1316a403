// Torrent tasks through the engine's API: a torrent made by mktorrent, its
// files named by a fake BitTorrent hub and server hub on 127.0.0.1 (ids and
// block hashes computed here from the files), their bytes served by nginx.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "engine/file_info.h"
#include "engine/task_manager.h"
#include "sources/reporter.h"
#include "sources/res_query.h"
#include "tests/engine/engine_fake_task.h"
#include "tests/engine/file_side_env.h"
#include "tests/fakes/fake_hub.h"
#include "tests/local_nginx.h"
#include "tests/test_support.h"

namespace {

using fake_hub::writer;

std::string cid_of(const std::string &src) {
    size_t n = src.size();
    if (n <= 61440) return sha1_raw(src);
    return sha1_raw(src.substr(0, 20480) + src.substr(n / 3, 20480) + src.substr(n - 20480, 20480));
}
std::string block_hashes(const std::string &src, u32 block) {
    std::string hashes;
    for (size_t at = 0; at < src.size(); at += block) hashes += sha1_raw(src.substr(at, block));
    return hashes;
}

// One file of the torrent as the hubs know it.
struct hub_entry {
    std::string name;
    std::string bytes;
};

// The info hash of a torrent whose last key is "info" (as mktorrent writes).
std::string info_hash_of(const std::string &torrent) {
    size_t at = torrent.find("4:infod");
    if (at == std::string::npos) return "";
    return sha1_raw(torrent.substr(at + 6, torrent.size() - 1 - (at + 6)));
}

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
        info_hash_ = info_hash_of(read_host(host_ + "/t.torrent"));
        ASSERT_EQ(info_hash_.size(), 20u);
        ASSERT_TRUE(nginx_.start(host_, host_ + "/www")) << read_host(host_ + "/error.log");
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

    // Both hubs on one port: 4001 by the file index after the info hash,
    // 2001 by the content id the query carries.
    fake_hub::reply answer(const fake_hub::request &q) {
        fake_hub::opened o = fake_hub::open_request(q.body);
        std::string m;
        if (o.command == 4001) {
            size_t at = o.body.find(info_hash_);
            u32 index = at == std::string::npos ? 0xFFFFFFFFu : fake_hub::read_u32(o.body, at + 20);
            {
                std::lock_guard<std::mutex> g(mu_);
                asked_.insert(index);
            }
            writer w;
            if (index < files_.size() && hub_knows_) {
                const std::string &b = files_[index].bytes;
                u32 block = file_info_block_size_for(b.size());
                std::string hashes = block_hashes(b, block);
                w.u32v(1).u64v(b.size()).str(cid_of(b)).str(sha1_raw(hashes));
                w.u32v(block).u32v(0).u32v(0).u32v((u32)hashes.size()).raw(hashes);
            } else {
                w.u32v(0);
            }
            m = fake_hub::seal(54, o.sequence,
                               writer().u32v(0).u16v(0).u16v(4002).u8v(1).out + w.out);
        } else if (o.command == 2001) {
            for (auto &f : files_) {
                if (o.body.find(cid_of(f.bytes)) == std::string::npos) continue;
                fake_hub::hub_file hf;
                hf.size = f.bytes.size();
                hf.cid = cid_of(f.bytes);
                hf.block_size = file_info_block_size_for(f.bytes.size());
                hf.hashes = block_hashes(f.bytes, hf.block_size);
                hf.gcid = sha1_raw(hf.hashes);
                m = fake_hub::server_reply(o.sequence, 1, hf, {{url_of(f.name), 0}});
            }
            if (m.empty()) m = fake_hub::server_reply(o.sequence, 0, {}, {});
        } else {
            m = fake_hub::seal(54, o.sequence, writer().u32v(0).u16v(0).u16v(0).u8v(0).out);
        }
        return fake_hub::reply{fake_hub::http_reply(m), true};
    }

    std::string host_, inside_, info_hash_;
    std::vector<hub_entry> files_;
    bool engine_up_ = false;
    bool hub_knows_ = true;
    std::mutex mu_;
    std::set<u32> asked_;
    fake_hub::server hub_{[this](const fake_hub::request &q) { return answer(q); }};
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
    {
        std::lock_guard<std::mutex> g(mu_);
        EXPECT_EQ(asked_.count(1), 0u) << "the unselected file was asked for";
    }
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

} // namespace
