// Downloads through the ovk_ calls from servers on 127.0.0.1 that misbehave
// the way real ones do: every task ends, with the right bytes or with its
// error, and a server that cuts every reply short is not asked without end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_file.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "tests/fakes/hostile_http.h"
#include "test_support.h"

namespace {

using hostile_http::how;

std::mutex g_lock;
std::map<u32, u32> g_ended; // id -> end state reported (3 or 4)

int on_task_event(u32 id, const ovk_task_info *info) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED)
        g_ended[id] = info->state;
    return 0;
}

u32 reported_end(u32 id) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_ended.find(id);
    return it == g_ended.end() ? 99 : it->second;
}

class OvkHostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("ovk_hostile_");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        // Dispatch steps every few ms: the idle steps before a task with no
        // source left fails pass in a moment instead of minutes.
        dispatcher_set_period_ms_for_test(10);
        connmgr_use_backend("host");
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
    void TearDown() override {
        ovk_uninit();
        dispatcher_set_period_ms_for_test(0);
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
    u32 create(const std::string &url, const std::string &name = "") {
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_URL;
        p.url = url.c_str();
        p.url_len = (u32)url.size();
        if (!name.empty()) {
            p.file_name = name.c_str();
            p.file_name_len = (u32)name.size();
        }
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
};

enum class end_as { success, failure, either };

struct hostile_case {
    const char *what;
    how behaviour;
    bool refused;         // no server at all: the port refuses connections
    end_as end;           // success with the served bytes, or failure with error_low
    u32 error_low;        // a failure's error, low 16 bits (0: any)
    size_t first_cut = 0; // the first reply stops after this many bytes
    // size_changes with a second file of the same size: the validators each
    // reply carries, the server's first and every later one.
    const char *extra_first = nullptr;
    const char *extra_later = nullptr;
};

const char k_v1[] = "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2024 10:00:00 GMT\r\n";
const char k_v2[] = "ETag: \"v2\"\r\nLast-Modified: Wed, 01 Jan 2025 10:00:00 GMT\r\n";
const char k_etag_v1[] = "ETag: \"v1\"\r\n";
const char k_etag_v2[] = "ETag: \"v2\"\r\n";
const char k_date_v1[] = "Last-Modified: Mon, 01 Jan 2024 10:00:00 GMT\r\n";
const char k_date_v2[] = "Last-Modified: Wed, 01 Jan 2025 10:00:00 GMT\r\n";

const hostile_case k_cases[] = {
    {"206 without Content-Range", how::part_without_range, false, end_as::success, 0, 65536},
    {"404", how::not_found, false, end_as::failure, 9244},
    {"refused port", how::normal, true, end_as::failure, 0},
    {"empty 200", how::empty_ok, false, end_as::failure, 9247},
    {"redirect to itself", how::redirect_self, false, end_as::failure, 9286},
    {"chunk extensions", how::chunk_extensions, false, end_as::success, 0},
    {"size that grows", how::size_changes, false, end_as::success, 0, 65536},
    {"size that shrinks", how::size_changes, false, end_as::success, 0, 65536},
    // A file replaced by another of the same size: only the validators tell.
    {"same size, new ETag and date", how::size_changes, false, end_as::success, 0, 65536, k_v1, k_v2},
    {"same size, new ETag", how::size_changes, false, end_as::success, 0, 65536, k_etag_v1, k_etag_v2},
    {"same size, new date", how::size_changes, false, end_as::success, 0, 65536, k_date_v1, k_date_v2},
    // A size that changes with every reply: the task gives up after a few.
    {"size that flips", how::size_flips, false, end_as::failure, 6161, 65536},
    // Each cut is a failure of the server: the task may run out of its
    // retries before the last unit, but never asks without end.
    {"every reply cut short", how::cut_short, false, end_as::either, 9241},
};

// Each case: the task ends (success with the file's bytes, or failure with
// its error), and the server was not asked without end.
TEST_F(OvkHostile, EveryTaskAgainstAMisbehavingServerEnds) {
    const std::string body = pattern_bytes(600 * 1024 + 123, 5);
    const std::string second = pattern_bytes(700 * 1024 + 7, 6);
    init();
    for (const hostile_case &c : k_cases) {
        SCOPED_TRACE(c.what);
        hostile_http::options o;
        o.behaviour = c.behaviour;
        bool shrinks = std::strstr(c.what, "shrinks") != nullptr;
        o.body = shrinks ? second : body;
        o.second = shrinks ? body : second;
        if (c.extra_first) {
            o.second = pattern_bytes(body.size(), 8);
            o.extra = c.extra_first;
            o.extra_later = c.extra_later;
        }
        o.first_cut = c.first_cut;
        std::unique_ptr<hostile_http::server> server;
        u16 port = hostile_http::refused_port();
        if (!c.refused) {
            server = std::make_unique<hostile_http::server>(o);
            port = server->port();
        }
        std::string name = std::string("f") + std::to_string(&c - k_cases) + ".bin";
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + name;
        u32 id = create(url);
        ASSERT_NE(id, 0u);
        bool ended = wait_until([&] { return reported_end(id) != 99; }, 60000);
        ovk_task_info info = info_of(id);
        EXPECT_TRUE(ended) << "state " << info.state << " bytes " << info.downloaded
                           << " requests " << (server ? server->requests() : 0);
        if (!ended) continue;
        bool success = c.end == end_as::success ||
                       (c.end == end_as::either && reported_end(id) == OVK_TASK_SUCCESS);
        if (success) {
            const std::string &want = c.behaviour == how::size_changes ? o.second : body;
            EXPECT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS)
                << "error " << info.error_code << " bytes " << info.downloaded << " requests "
                << (server ? server->requests() : 0);
            EXPECT_TRUE(read_host(dir_ + "/dl/" + name) == want);
        } else {
            EXPECT_EQ(reported_end(id), (u32)OVK_TASK_FAILED);
            if (c.error_low) {
                EXPECT_EQ(info.error_code & 0xFFFF, c.error_low);
            }
        }
        if (server) {
            EXPECT_LT(server->requests(), 300);
        }
    }
}

// The same servers with the engine's own timing (a dispatch step every 2 s,
// the task manager's 1 s tick): every task whose server fails for good ends
// with that server's failure in well under three minutes, not after the
// connect manager's 150 idle steps (5 minutes). The tasks run side by side.
TEST_F(OvkHostile, WithTheDefaultTimingAFailingServerEndsItsTaskInSeconds) {
    ovk_ctl_set_tick_period(0);
    dispatcher_set_period_ms_for_test(0);
    init();
    struct running {
        const hostile_case *c;
        std::unique_ptr<hostile_http::server> server;
        u32 id;
    };
    std::vector<running> tasks;
    for (const hostile_case &c : k_cases) {
        if (c.end != end_as::failure) continue;
        running r{&c, nullptr, 0};
        u16 port = hostile_http::refused_port();
        if (!c.refused) {
            hostile_http::options o;
            o.behaviour = c.behaviour;
            o.body = pattern_bytes(300 * 1024 + 1, 7);
            o.first_cut = c.first_cut;
            r.server = std::make_unique<hostile_http::server>(o);
            port = r.server->port();
        }
        std::string name = std::string("d") + std::to_string(&c - k_cases) + ".bin";
        r.id = create("http://127.0.0.1:" + std::to_string(port) + "/" + name);
        ASSERT_NE(r.id, 0u) << c.what;
        tasks.push_back(std::move(r));
    }
    ASSERT_GE(tasks.size(), 4u);
    // 150 idle steps of 2 s would need 300 s.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const running &r : tasks)
                if (reported_end(r.id) == 99) return false;
            return true;
        },
        150000));
    for (const running &r : tasks) {
        SCOPED_TRACE(r.c->what);
        ovk_task_info info = info_of(r.id);
        EXPECT_EQ(reported_end(r.id), (u32)OVK_TASK_FAILED) << "state " << info.state;
        if (r.c->error_low) {
            EXPECT_EQ(info.error_code & 0xFFFF, r.c->error_low);
        }
    }
}

// A download redirected to a target with a line end, a control byte or a
// blank fails, and no such byte reaches any request line.
TEST_F(OvkHostile, RedirectTargetWithControlBytesFailsTheTask) {
    init();
    for (size_t i = 0; i < hostile_http::k_bad_location_count; ++i) {
        SCOPED_TRACE(i);
        hostile_http::options plain;
        plain.body = pattern_bytes(50 * 1024 + 3, 13);
        hostile_http::server target(plain);
        hostile_http::options o = plain;
        o.behaviour = how::redirect_to;
        o.location = hostile_http::bad_location(i, target.port());
        hostile_http::server redirecting(o);
        u32 id = create("http://127.0.0.1:" + std::to_string(redirecting.port()) + "/r/f" +
                        std::to_string(i) + ".bin");
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 60000));
        EXPECT_EQ(reported_end(id), (u32)OVK_TASK_FAILED);
        for (hostile_http::server *s : {&redirecting, &target})
            for (const std::string &head : s->heads())
                EXPECT_TRUE(hostile_http::request_line_is_clean(head)) << head;
    }
}

// A task created without a file name takes it from the server's
// Content-Disposition, or else from its address, whatever the address's
// extension; a name the server gives that cannot be a file name is passed
// over for the address's.
TEST_F(OvkHostile, TaskWithoutANameTakesTheAddresssName) {
    struct name_case {
        const char *path;
        const char *disposition; // the file name the server gives, or null
        const char *saved;
    } cases[] = {
        {"/data.xyz", nullptr, "data.xyz"},
        {"/file.txt", nullptr, "file.txt"},
        {"/get?id=5", nullptr, "get"},
        {"/clip.avi", "..", "clip.avi"},
        {"/dir/show.xyz", "a\\b.mp3", "show.xyz"},
        {"/any.bin", "song.mp3", "song.mp3"},
    };
    const std::string body = pattern_bytes(100 * 1024 + 9, 11);
    init();
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.path);
        hostile_http::options o;
        o.body = body;
        if (c.disposition)
            o.extra = std::string("Content-Disposition: attachment; filename=\"") + c.disposition +
                      "\"\r\n";
        hostile_http::server server(o);
        u32 id = create("http://127.0.0.1:" + std::to_string(server.port()) + c.path);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 60000));
        ovk_task_info info = info_of(id);
        EXPECT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS) << "error " << info.error_code;
        EXPECT_STREQ(info.file_name, c.saved);
        EXPECT_TRUE(read_host(dir_ + "/dl/" + c.saved) == body);
    }
}

// A disk that has no room for the file: the task fails, and the bytes it
// reports downloaded are those its data file holds, not those that arrived
// and were lost with it. Started again once there is room, after a restart,
// it takes up its own files again: the file lands under its name, with no
// second name taken and nothing of the first attempt left behind. Before the
// restart one of its two files is taken away, as a disk too full to take the
// progress file, or a kill between the two files' creation, leaves it.
TEST_F(OvkHostile, DiskFullTaskReportsOnlyWhatItsFileHolds) {
    hostile_http::options o;
    o.body = pattern_bytes(2 * 1024 * 1024 + 5, 12);
    hostile_http::server server(o);
    const struct {
        const char *name;
        const char *gone; // the file removed while the program is stopped
    } cases[] = {
        {"big.bin", ".qv.cfg"},  // the data file stands without its progress file
        {"only.bin", ".qv"},     // the progress file stands without its data file
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_ + "/dl/" + c.name;
        kx_file_set_free_space_fn([](const char *, u64 *free_bytes) {
            *free_bytes = 100 << 10;
            return 0;
        });
        init();
        u32 id = create("http://127.0.0.1:" + std::to_string(server.port()) + "/" + c.name);
        ASSERT_NE(id, 0u);
        bool ended = wait_until([&] { return reported_end(id) != 99; }, 60000);
        kx_file_set_free_space_fn(nullptr);
        ASSERT_TRUE(ended);
        ovk_task_info info = info_of(id);
        EXPECT_EQ(reported_end(id), (u32)OVK_TASK_FAILED);
        u64 held = read_host(file + ".qv").size();
        EXPECT_EQ(info.downloaded, held) << "error " << info.error_code;
        // The record says the same after a restart.
        ASSERT_EQ(ovk_uninit(), 0);
        ASSERT_EQ(unlink((file + c.gone).c_str()), 0);
        init();
        EXPECT_EQ(info_of(id).downloaded, held);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_ended.clear();
        }
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = ovk_start_task(id);
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 60000));
        info = info_of(id);
        EXPECT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS) << "error " << info.error_code;
        EXPECT_STREQ(info.file_name, c.name);
        EXPECT_TRUE(read_host(file) == o.body);
        EXPECT_FALSE(host_exists(file + ".qv"));
        EXPECT_FALSE(host_exists(file + ".qv.cfg"));
        ASSERT_EQ(ovk_uninit(), 0);
    }
    EXPECT_EQ(run_command("ls '" + dir_ + "/dl'"), "big.bin\nonly.bin\n");
}

// A file's modification time in nanoseconds; 0 when it is not there.
long long mtime_ns(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// The child half of the kill test below: in the program folder
// BRIVANE_KILL_HOME it creates one task for each of BRIVANE_KILL_URL1 and
// _URL2 (two addresses of the same bytes), writes "cids" once the task
// manager knows both tasks' content id and "ready" (with the two task ids)
// once both progress files were saved after that; then it runs on until it
// is killed. Runs only when the kill test starts this binary for it.
TEST_F(OvkHostile, DISABLED_TwoMirrorsChild) {
    const char *home = getenv("BRIVANE_KILL_HOME");
    const char *url1 = getenv("BRIVANE_KILL_URL1");
    const char *url2 = getenv("BRIVANE_KILL_URL2");
    if (!home || !url1 || !url2) GTEST_SKIP();
    remove_temp_dir(dir_);
    dir_ = home;
    // The folder is the parent's: the child's TearDown must not remove it.
    struct not_ours {
        std::string &dir;
        ~not_ours() { dir.clear(); }
    } keep{dir_};
    kx_file_set_program_dir(dir_.c_str());
    init();
    u32 a = create(url1, "a.bin");
    u32 b = create(url2, "b.bin");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(wait_until([&] { return ovk_get_task_cid(a) && ovk_get_task_cid(b); }, 30000));
    const std::string cfg_a = dir_ + "/dl/a.bin.qv.cfg", cfg_b = dir_ + "/dl/b.bin.qv.cfg";
    long long seen_a = mtime_ns(cfg_a), seen_b = mtime_ns(cfg_b);
    write_host(dir_ + "/cids", "1");
    ASSERT_TRUE(wait_until(
        [&] { return mtime_ns(cfg_a) > seen_a && mtime_ns(cfg_b) > seen_b; }, 30000));
    write_host(dir_ + "/ready.tmp", std::to_string(a) + " " + std::to_string(b));
    ASSERT_EQ(rename((dir_ + "/ready.tmp").c_str(), (dir_ + "/ready").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::seconds(30));
}

// Two tasks for two addresses of the same bytes, the program killed while
// both run and know their content (each case a moment of its own, 20 ms
// apart): started
// again, both finish with the file's bytes, neither refused as the other's
// duplicate.
class OvkSameContentKill : public OvkHostile, public ::testing::WithParamInterface<int> {};

TEST_P(OvkSameContentKill, BothTasksFinishAfterTheRestart) {
    // Data goes to the file in whole blocks once 2 MiB are buffered; the
    // content is known once its three samples (start, a third in, end) are
    // written, and the progress file names it at its next save, after a
    // write and at most once a second. The servers hold back a band of 3 MiB
    // before the end; once both tasks know their content, and a second
    // later, they let 2.5 MiB of it go (a write, and a save naming the
    // content) and keep the rest until the kill: neither task can finish
    // before it.
    const std::string body = pattern_bytes(10 * 1024 * 1024 + 77, 21);
    const size_t band_end = body.size() - 64 * 1024;
    hostile_http::options o;
    o.body = body;
    hostile_http::server one(o), two(o);
    for (hostile_http::server *s : {&one, &two})
        s->hold(band_end - 3 * 1024 * 1024, band_end);
    const std::string url1 = "http://127.0.0.1:" + std::to_string(one.port()) + "/one/same.bin";
    const std::string url2 = "http://127.0.0.1:" + std::to_string(two.port()) + "/two/same.bin";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("BRIVANE_KILL_HOME", dir_.c_str(), 1);
        setenv("BRIVANE_KILL_URL1", url1.c_str(), 1);
        setenv("BRIVANE_KILL_URL2", url2.c_str(), 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests",
              "--gtest_filter=OvkHostile.DISABLED_TwoMirrorsChild", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    if (wait_until([&] { return host_exists(dir_ + "/cids"); }, 60000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        for (hostile_http::server *s : {&one, &two})
            s->hold(band_end - 512 * 1024, band_end);
    }
    bool ready = wait_until([&] { return host_exists(dir_ + "/ready"); }, 60000);
    if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(20 * GetParam()));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(ready) << run_command("ls -la '" + dir_ + "/dl'");
    for (hostile_http::server *s : {&one, &two})
        s->release();
    init();
    u32 ids[2] = {0, 0};
    ASSERT_EQ(std::sscanf(read_host(dir_ + "/ready").c_str(), "%u %u", &ids[0], &ids[1]), 2);
    for (u32 id : ids) {
        if (info_of(id).state == OVK_TASK_SUCCESS) continue;
        // The user starts what the kill left unfinished.
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = ovk_start_task(id);
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(rc, 0);
    }
    for (u32 id : ids) {
        if (info_of(id).state == OVK_TASK_SUCCESS && reported_end(id) == 99) continue;
        ASSERT_TRUE(wait_until([&] { return reported_end(id) != 99; }, 30000))
            << "state " << info_of(id).state << " " << run_command("ls -la '" + dir_ + "/dl'");
        EXPECT_EQ(reported_end(id), (u32)OVK_TASK_SUCCESS) << "error " << info_of(id).error_code;
    }
    EXPECT_TRUE(read_host(dir_ + "/dl/a.bin") == body);
    EXPECT_TRUE(read_host(dir_ + "/dl/b.bin") == body);
}

INSTANTIATE_TEST_SUITE_P(TenKills, OvkSameContentKill, ::testing::Range(0, 10));

} // namespace
