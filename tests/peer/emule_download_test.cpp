// eMule downloads through the ovk_ calls alone: an ed2k link, a fake eMule
// hub and a fake server hub on 127.0.0.1 (named in ovk.cfg) and the file on
// nginx. The part hashes the hub gives are OpenSSL's MD4 of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_file.h"
#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "tests/fakes/fake_hub.h"
#include "tests/local_nginx.h"
#include "tests/peer/ed2k_reference.h"
#include "test_support.h"

namespace {

constexpr size_t FILE_SIZE = 20000000; // three parts, the last one short

std::mutex g_lock;
std::map<u32, ovk_task_info> g_ended; // id -> the record reported at its end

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

std::string pread_at(const std::string &path, off_t at, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    std::string out(n, '\0');
    ssize_t got = ::pread(fd, out.data(), n, at);
    ::close(fd);
    return got == (ssize_t)n ? out : "";
}

class EmuleDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("emule_download_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755); // nginx's workers read www/
        ASSERT_EQ(mkdir((dir_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        body_ = pattern_bytes(FILE_SIZE, 35);
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
    void TearDown() override {
        ovk_uninit();
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }

    // The hubs answer for the file `body_`: the eMule hub with its ids and
    // part hashes, the server hub with the address of `served` on nginx.
    void start_hubs(const std::string &served) {
        ids_.hub_hash = std::string(20, '\x11');
        ids_.part_hashes = ed2k_ref::part_hashes(body_);
        ids_.cid = std::string(20, '\x22');
        ids_.gcid = std::string(20, '\x33');
        emule_hub_.reset(new fake_hub::server([this](const fake_hub::request &r) {
            fake_hub::opened o = fake_hub::open_request(r.body);
            if (o.command != 5001) return fake_hub::reply{""};
            std::lock_guard<std::mutex> guard(g_lock);
            hub_bodies_.push_back(o.body);
            return fake_hub::reply{fake_hub::http_reply(fake_hub::emule_reply(o.sequence, 1, 1, ids_))};
        }));
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/" + served;
        server_hub_.reset(new fake_hub::server([this, url](const fake_hub::request &r) {
            fake_hub::opened o = fake_hub::open_request(r.body);
            // The hello's answer is dropped whatever it is.
            if (o.command == 2001) server_queries_++;
            fake_hub::hub_file f;
            f.size = body_.size();
            f.cid = ids_.cid;
            f.gcid = ids_.gcid;
            return fake_hub::reply{fake_hub::http_reply(fake_hub::server_reply(o.sequence, 1, f, {{url}}))};
        }));
        write_host(dir_ + "/ovk.cfg",
                   "res_query_setting.emule_hub_addr=127.0.0.1\n"
                   "res_query_setting.emule_hub_port=" + std::to_string(emule_hub_->port()) + "\n"
                   "res_query_setting.shub_addr=127.0.0.1\n"
                   "res_query_setting.shub_port=" + std::to_string(server_hub_->port()) + "\n");
    }
    void start_nginx() { ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www")) << read_host(dir_ + "/error.log"); }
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
    std::string link(const std::string &name) {
        return "ed2k://|file|" + name + "|" + std::to_string(body_.size()) + "|" +
               ed2k_ref::hex(ed2k_ref::file_hash(body_)) + "|/";
    }
    u32 create(const std::string &url, u32 paused = 0) {
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_EMULE;
        p.url = url.c_str();
        p.url_len = (u32)url.size();
        p.start_paused = paused;
        u32 id = 0;
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = ovk_create_task(&p, &id);
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(rc, 0) << url;
        return rc == 0 ? id : 0;
    }
    ovk_task_info wait_end(u32 id, int ms = 60000) {
        ovk_task_info info{};
        EXPECT_TRUE(wait_until([&] { return ended(id, &info); }, ms)) << "task " << id;
        return info;
    }
    std::string dl(const std::string &name) { return dir_ + "/dl/" + name; }

    std::string dir_, body_;
    local_nginx::server nginx_;
    fake_hub::emule_ids ids_;
    std::unique_ptr<fake_hub::server> emule_hub_, server_hub_;
    std::vector<std::string> hub_bodies_; // written on the hub's thread, read after the end
    std::atomic<int> server_queries_{0};
};

TEST_F(EmuleDownload, ThreePartFileEndsByteIdenticalUnderTheLinksName) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_STREQ(info.file_name, "data.bin");
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
    EXPECT_FALSE(host_exists(dl("data.bin.qv")));
    EXPECT_FALSE(host_exists(dl("data.bin.qv.cfg")));
    // The hub was asked by the link's hash and size, and the servers by the ids it gave.
    std::string q;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_FALSE(hub_bodies_.empty());
        q = hub_bodies_[0];
    }
    ASSERT_GE(q.size(), 60u); // the body after the command word
    EXPECT_EQ(q.substr(24, 16), ed2k_ref::file_hash(body_));
    u64 size = 0;
    std::memcpy(&size, q.data() + 40, 8);
    EXPECT_EQ(size, FILE_SIZE);
    EXPECT_GE(server_queries_.load(), 1);
}

TEST_F(EmuleDownload, PartCorruptedOnceIsFetchedAgain) {
    // The middle part is served with 64 bytes changed until the download
    // has written them; then the right file takes the served file's place.
    const size_t at = 9728000 + 4000000;
    std::string bad = body_;
    for (size_t i = 0; i < 64; ++i) bad[at + i] = (char)~bad[at + i];
    write_host(dir_ + "/www/data.bin", bad);
    write_host(dir_ + "/www/good.tmp", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    std::atomic<bool> stop{false}, swapped{false};
    std::thread watch([&] {
        const std::string wrong = bad.substr(at, 64);
        while (!stop) {
            if (pread_at(dl("data.bin.qv"), (off_t)at, 64) == wrong) {
                rename((dir_ + "/www/good.tmp").c_str(), (dir_ + "/www/data.bin").c_str());
                swapped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ovk_task_info info = wait_end(id);
    stop = true;
    watch.join();
    EXPECT_TRUE(swapped.load()) << "the changed bytes never reached the disk";
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
}

TEST_F(EmuleDownload, PartCorruptedEveryTimeEndsIn102) {
    std::string bad = body_;
    bad[FILE_SIZE - 100] ^= 0x5A; // inside the short last part
    write_host(dir_ + "/www/data.bin", bad);
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ovk_task_info info = wait_end(id, 120000);
    EXPECT_EQ(info.state, (u32)OVK_TASK_FAILED);
    EXPECT_EQ(info.error_code, 102u);
    EXPECT_FALSE(host_exists(dl("data.bin")));
}

TEST_F(EmuleDownload, FileOfTheRightSizeAtTheTargetIsTakenOnlyWhenItIsTheFile) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    // Another file of the same size: it stays, the download goes beside it.
    std::string other = pattern_bytes(FILE_SIZE, 99);
    u32 id = create(link("data.bin"), 1);
    write_host(dl("data.bin"), other);
    ASSERT_EQ(ovk_start_task(id), 0);
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("data.bin")) == other);
    EXPECT_TRUE(read_host(dl("data_1.bin")) == body_);
    ASSERT_EQ(ovk_delete_task(id, 0), 0);

    // The file itself: the task ends at once, nothing is fetched.
    std::string link2 = link("copy.bin");
    u32 id2 = create(link2, 1);
    write_host(dl("copy.bin"), body_);
    const int asked = server_queries_.load();
    ASSERT_EQ(ovk_start_task(id2), 0);
    info = wait_end(id2);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("copy.bin")) == body_);
    EXPECT_EQ(server_queries_.load(), asked);
    EXPECT_FALSE(host_exists(dl("copy.bin.qv")));
}

TEST_F(EmuleDownload, NameWithParentStepsWritesNothingOutsideTheFolder) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("..%5C..%5Cescape.bin"));
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_STREQ(info.file_name, ".._.._escape.bin");
    EXPECT_TRUE(read_host(dl(".._.._escape.bin")) == body_);
    EXPECT_FALSE(host_exists(dir_ + "/escape.bin"));
    EXPECT_FALSE(host_exists(dir_ + "/../escape.bin"));
}

} // namespace
