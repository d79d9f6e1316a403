// Tasks through the API's calls: creation and its checks, the scheduler with
// its running limit, stop, delete and rename, the loader with a held
// creation, and the state that a restart keeps. A scripted engine stands in
// for the download engine through the task objects' engine table, so that
// each test decides when the connection is up and when a task ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_file.h"
#include "base/kx_msg.h"
#include "base/kx_time.h"
#include "engine/engine_api.h"
#include "taskmgr/ovk_engine.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_running.h"
#include "taskmgr/ovk_store_glue.h"
#include "taskmgr/ovk_task.h"
#include "taskmgr/ovk_tasks.h"
#include "taskmgr/ovk_thread.h"
#include "taskmgr/ovk_tm.h"
#include "test_support.h"

namespace {

// ---- the scripted engine ----

struct scripted_engine {
    std::mutex lock;
    std::map<u32, engine_task_info> tasks;
    std::map<u32, std::string> names; // url of each engine task
    std::string file_name;            // what the engine reports as the file's name
    u32 next_id = 100;
    std::atomic<int> connected{1};
    std::atomic<int> ready{1};
    std::atomic<int> creates{0};
    std::atomic<int> destroys{0};
    std::string last_cookie;
    // Engine tasks whose file is made final just as a stop comes: the
    // stop's own status pass finds them finished.
    std::set<u32> end_at_stop;
} g_eng;

i32 e_connect(i32) {
    return g_eng.connected.load();
}
i32 e_ready() {
    return g_eng.ready.load();
}
i32 e_create_url(const char *url, u32 url_len, const char *, u32, const char *cookie,
                 u32 cookie_len, const char *, u32, const char *, u32, u32 *id) {
    std::lock_guard<std::mutex> guard(g_eng.lock);
    g_eng.creates++;
    *id = g_eng.next_id++;
    engine_task_info info{};
    info.task_id = *id;
    info.state = 1;
    g_eng.tasks[*id] = info;
    g_eng.names[*id] = std::string(url, url_len);
    g_eng.last_cookie = cookie ? std::string(cookie, cookie_len) : "";
    return 0;
}
i32 e_create_tcid(const u8 *, u64, const char *, u32, const char *, u32, u32 *id) {
    return e_create_url("tcid", 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, id);
}
i32 e_continue_tcid(const u8 *, const char *, u32, const char *, u32, u32 *id) {
    return e_create_url("tcid", 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, id);
}
i32 e_tcid_gcid(const u8 *, u64, const u8 *, const char *, u32, const char *, u32, u32 *id) {
    return e_create_url("gcid", 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, id);
}
i32 e_emule(const char *l, u32 n, const char *, u32, const char *, u32, u32 *id) {
    return e_create_url(l, n, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, id);
}
i32 e_ok() {
    return 0;
}
i32 e_id_ok(u32) {
    return 0;
}
i32 e_stop(u32 id) {
    std::lock_guard<std::mutex> guard(g_eng.lock);
    auto it = g_eng.tasks.find(id);
    if (it != g_eng.tasks.end() && g_eng.end_at_stop.count(id)) {
        it->second.state = 3;
        it->second.received = it->second.file_size;
    }
    return 0;
}
i32 e_destroy(u32 id) {
    std::lock_guard<std::mutex> guard(g_eng.lock);
    g_eng.destroys++;
    g_eng.tasks.erase(id);
    return 0;
}
i32 e_info(u32 id, engine_task_info *out) {
    std::lock_guard<std::mutex> guard(g_eng.lock);
    auto it = g_eng.tasks.find(id);
    if (it == g_eng.tasks.end()) return -1;
    *out = it->second;
    return 0;
}
i32 e_file_name(u32, char *buf, i32 *len) {
    std::lock_guard<std::mutex> guard(g_eng.lock);
    if (g_eng.file_name.empty() || (i32)g_eng.file_name.size() > *len) return -1;
    std::memcpy(buf, g_eng.file_name.data(), g_eng.file_name.size());
    *len = (i32)g_eng.file_name.size();
    return 0;
}
i32 e_tcid(u32, u8 *) {
    return -1;
}
i32 e_delete_files(const char *, const char *) {
    return 0;
}

const ovk_task_engine_ops k_scripted = {
    e_connect, e_ready,  e_create_url,  e_create_url, e_create_tcid, e_continue_tcid,
    e_tcid_gcid, e_emule, e_ok,         e_id_ok,      e_stop,        e_destroy,
    e_info,      e_file_name, e_tcid,   e_delete_files, nullptr, nullptr,
};

// Changes the engine's snapshot of the engine task of a url.
void engine_update(const std::string &url, const std::function<void(engine_task_info &)> &fn) {
    std::lock_guard<std::mutex> guard(g_eng.lock);
    for (auto &n : g_eng.names)
        if (n.second == url && g_eng.tasks.count(n.first)) fn(g_eng.tasks[n.first]);
}

// As the engine does, the end is also told to the task manager.
void engine_end(const std::string &url, u32 state, i32 error = 0) {
    engine_update(url, [&](engine_task_info &i) {
        i.state = state;
        i.error = error;
    });
    ovk_tasks_on_engine_end();
}

// ---- running code on the task-manager thread ----

// The function being run; a copy, so that nothing points into a caller's
// frame once on_thread has returned.
std::function<i32()> g_fn;
i32 h_run(void *c) {
    static_cast<ovk_call *>(c)->result = g_fn();
    kx_event_set(c);
    return 0;
}
i32 on_thread(std::function<i32()> fn) {
    g_fn = std::move(fn);
    ovk_call c{};
    for (int i = 0; i < 2000; ++i) {
        i32 rc = ovk_sync_call(h_run, &c, &c.done_event, &c.result);
        if (rc != OVK_BUSY) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return OVK_BUSY;
}

// ---- task events ----

std::mutex g_ev_lock;
std::vector<std::pair<u32, u32>> g_events; // id, state
std::atomic<int> g_events_off_thread{0};
int on_task_event(u32 id, const ovk_task_info *info) {
    if (!ovk_on_thread()) g_events_off_thread++;
    std::lock_guard<std::mutex> guard(g_ev_lock);
    g_events.emplace_back(id, info->state);
    return 0;
}
bool saw_event(u32 id, u32 state) {
    std::lock_guard<std::mutex> guard(g_ev_lock);
    for (auto &e : g_events)
        if (e.first == id && e.second == state) return true;
    return false;
}

// ---- the loader's gate ----

std::atomic<bool> g_hold_loader{false};
void loader_gate() {
    wait_until([] { return !g_hold_loader.load(); }, 10000);
}

class OvkTasks : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir("ovk_tasks_");
        ASSERT_FALSE(dir_.empty());
        dl_ = dir_ + "/dl";
        std::filesystem::create_directory(dl_);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        ovk_task_set_engine_ops(&k_scripted);
        ovk_tasks_set_loader_hook(loader_gate);
        g_eng.connected = 1;
        g_eng.ready = 1;
        g_eng.creates = 0;
        g_eng.file_name.clear();
        {
            std::lock_guard<std::mutex> guard(g_eng.lock);
            g_eng.end_at_stop.clear();
        }
        g_hold_loader = false;
        std::lock_guard<std::mutex> guard(g_ev_lock);
        g_events.clear();
        g_events_off_thread = 0;
    }
    void TearDown() override {
        g_hold_loader = false;
        ovk_uninit();
        ovk_tasks_set_loader_hook(nullptr);
        ovk_task_set_engine_ops(nullptr);
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    int init() {
        int rc = ovk_init(dir_.c_str(), (u32)dir_.size());
        if (rc == 0) ovk_set_task_event_callback(on_task_event);
        return rc;
    }
    // Waits until the loader has ended (the id list waits for it).
    void loaded() {
        u32 count = 0;
        ASSERT_TRUE(wait_until([&] {
            count = 0;
            return ovk_get_task_id_list(0, nullptr, &count) != OVK_BUSY;
        }));
    }
    // A type-0 task of url into the download folder; its id or 0.
    u32 create(const std::string &url, const char *name = nullptr, bool paused = false,
               int *rc_out = nullptr, const std::string &user_data = "") {
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_URL;
        p.url = url.c_str();
        p.url_len = (u32)url.size();
        p.path = dl_.c_str();
        p.path_len = (u32)dl_.size();
        if (name) {
            p.file_name = name;
            p.file_name_len = (u32)std::strlen(name);
        }
        p.start_paused = paused ? 1 : 0;
        if (!user_data.empty()) {
            p.user_data = user_data.data();
            p.user_data_len = (u32)user_data.size();
        }
        u32 id = 0;
        int rc = 0;
        for (int i = 0; i < 1000; ++i) {
            rc = ovk_create_task(&p, &id);
            if (rc != OVK_BUSY) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (rc_out) *rc_out = rc;
        return rc == 0 ? id : 0;
    }
    u32 state_of(u32 id) {
        ovk_task_info info{};
        for (int i = 0; i < 1000; ++i) {
            int rc = ovk_get_task_info(id, &info);
            if (rc != OVK_BUSY) return rc == 0 || rc == INVALID_FILE_NAME ? info.state : 99;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 98;
    }
    std::vector<u32> ids_in(u32 state) {
        u32 ids[64];
        u32 count = 64;
        if (ovk_get_task_id_list((int)state, ids, &count) != 0) return {};
        return std::vector<u32>(ids, ids + count);
    }
    std::vector<u32> queue_order() {
        std::vector<u32> out;
        on_thread([&] {
            ovk_task_manager *tm = ovk_tm();
            for (kx_list_node *n = tm->queue.head.next; n != &tm->queue.head; n = n->next)
                out.push_back(static_cast<ovk_task *>(n->item)->record->id);
            return 0;
        });
        return out;
    }
    std::string url(int i) { return "http://127.0.0.1/file" + std::to_string(i) + ".bin"; }
    std::string dir_;
    std::string dl_;
};

// ---- creation ----

TEST_F(OvkTasks, CreationChecksEachFieldAndRefusesDuplicates) {
    ASSERT_EQ(init(), 0);
    loaded();
    ASSERT_NE(create(url(1), "one.bin", true), 0u);
    write_host(dl_ + "/on_disk.bin", "x");
    write_host(dl_ + "/partial.bin.qv", "x");
    std::string long_name(248, 'n');
    struct {
        const char *what;
        std::string url;
        const char *name;
        std::string user_data;
        int rc;
    } cases[] = {
        {"address of 8 bytes", "http://a", "a.bin", "", INVALID_URL},
        {"scheme of mixed case", "Http://127.0.0.1/x.bin", "a.bin", "", INVALID_URL},
        {"unknown scheme", "gopher://127.0.0.1/x", "a.bin", "", INVALID_URL},
        {"same address", url(1), "other.bin", "", TASK_ALREADY_EXIST},
        {"same folder and name", url(2), "one.bin", "", FILE_ALREADY_EXIST},
        {"target on disk", url(3), "on_disk.bin", "", FILE_ALREADY_EXIST},
        {"temporary file on disk", url(4), "partial.bin", "", FILE_ALREADY_EXIST},
        {"name of 248 bytes", url(5), long_name.c_str(), "", INVALID_FILE_NAME},
        {"name ..", url(6), "..", "", INVALID_FILE_NAME},
        {"name .", url(7), ".", "", INVALID_FILE_NAME},
        {"name with a slash", url(8), "../x.bin", "", INVALID_FILE_NAME},
        {"name with a control character", url(9), "a\tb", "", INVALID_FILE_NAME},
        {"cookie with a line break", url(10), "c.bin", "Cookie: a=1\r\nX-Evil: 1", INVALID_USER_DATA},
    };
    for (const auto &c : cases) {
        int rc = 0;
        create(c.url, c.name, true, &rc, c.user_data);
        EXPECT_EQ(rc, c.rc) << c.what;
    }
    // Nothing of a refused creation stays behind: only the first task exists.
    EXPECT_EQ(ids_in(OVK_TASK_PAUSED).size(), 1u);

    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_TCID_GCID;
    std::string zeros(40, '0');
    std::string gcid(40, 'a');
    p.cid = zeros.c_str();
    p.gcid = gcid.c_str();
    p.file_size = 10;
    p.file_name = "g.bin";
    p.file_name_len = 5;
    u32 id = 0;
    EXPECT_EQ(ovk_create_task(&p, &id), INVALID_TCID);
    p.type = OVK_TASK_TYPE_TCID;
    p.cid = zeros.c_str();
    EXPECT_EQ(ovk_create_task(&p, &id), INVALID_EIGENVALUE);
}

TEST_F(OvkTasks, RecordKeepsTheCallersFieldsAndTheCookieGoesToTheEngine) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 id = create("HTTPS://127.0.0.1/Doc.PDF", nullptr, false, nullptr, "Cookie: s=1");
    ASSERT_NE(id, 0u);
    const char *u = ovk_get_task_url(id);
    ASSERT_NE(u, nullptr);
    // Only the first four letters of an upper-case scheme are stored lower-case.
    EXPECT_STREQ(u, "httpS://127.0.0.1/Doc.PDF");
    ovk_task_info info{};
    ASSERT_EQ(ovk_get_task_info(id, &info), 0);
    EXPECT_STREQ(info.file_name, "Doc.PDF");
    EXPECT_EQ(std::string(info.path), dl_);
    char buf[32] = {};
    u32 len = 3;
    EXPECT_EQ(ovk_get_task_user_data(id, buf, &len), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(len, 11u);
    len = sizeof buf;
    EXPECT_EQ(ovk_get_task_user_data(id, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "Cookie: s=1");
    ASSERT_TRUE(wait_until([&] { return state_of(id) == OVK_TASK_RUNNING; }));
    std::lock_guard<std::mutex> guard(g_eng.lock);
    EXPECT_EQ(g_eng.last_cookie, "Cookie: s=1");
}

// ---- scheduler ----

TEST_F(OvkTasks, LimitThreeRunsThreeAndTheFourthStartsWhenOneFinishes) {
    ASSERT_EQ(init(), 0);
    loaded();
    std::vector<u32> ids;
    for (int i = 1; i <= 5; ++i) ids.push_back(create(url(i)));
    ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).size() == 3; }));
    EXPECT_EQ(ids_in(OVK_TASK_RUNNING), (std::vector<u32>{ids[0], ids[1], ids[2]}));
    EXPECT_EQ(ids_in(OVK_TASK_WAITING), (std::vector<u32>{ids[3], ids[4]}));

    engine_end(url(1), 3);
    ASSERT_TRUE(wait_until([&] { return state_of(ids[3]) == OVK_TASK_RUNNING; }));
    EXPECT_EQ(state_of(ids[0]), (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(state_of(ids[4]), (u32)OVK_TASK_WAITING);
    EXPECT_TRUE(wait_until([&] { return saw_event(ids[0], OVK_TASK_SUCCESS); }));
    EXPECT_EQ(g_events_off_thread.load(), 0);
    // The finished task left the queue.
    EXPECT_EQ(queue_order(), (std::vector<u32>{ids[1], ids[2], ids[3], ids[4]}));
    ovk_running_task_status st{};
    EXPECT_EQ(ovk_get_running_task_status(ids[3], &st), 0);
    EXPECT_EQ(st.state, (u32)OVK_TASK_RUNNING);
    EXPECT_EQ(ovk_get_running_task_status(ids[4], &st), INVALID_TASK_ID);
}

// The passes driven by hand (the tick itself is parked): the slot a finished
// task leaves is filled by the pass that sees the end, or at worst the next.
TEST_F(OvkTasks, TheFourthStartsWithinTwoPassesOfOneFinishing) {
    ovk_ctl_set_tick_period(3600 * 1000);
    ASSERT_EQ(init(), 0);
    auto pass = [] { return on_thread([] { ovk_on_tick(); return 0; }); };
    std::vector<u32> ids;
    for (int i = 1; i <= 5; ++i) ids.push_back(create(url(i)));
    for (int i = 0; i < 3 && ids_in(OVK_TASK_RUNNING).size() != 3; ++i) ASSERT_EQ(pass(), 0);
    ASSERT_EQ(ids_in(OVK_TASK_RUNNING), (std::vector<u32>{ids[0], ids[1], ids[2]}));

    engine_end(url(2), 3);
    int passes = 0;
    while (passes < 2 && state_of(ids[3]) != OVK_TASK_RUNNING) {
        ASSERT_EQ(pass(), 0);
        ++passes;
    }
    EXPECT_EQ(state_of(ids[3]), (u32)OVK_TASK_RUNNING) << "after " << passes << " passes";
    EXPECT_EQ(state_of(ids[1]), (u32)OVK_TASK_SUCCESS);
    EXPECT_EQ(state_of(ids[4]), (u32)OVK_TASK_WAITING);
    EXPECT_EQ(ids_in(OVK_TASK_RUNNING), (std::vector<u32>{ids[0], ids[2], ids[3]}));
}

// With the tick parked an hour, only the passes that the calls and the
// engine's end notice arm can move a task: a created task starts, and its end, finished or
// failed, is taken and reported and its slot given to the next waiting task
// at once.
TEST_F(OvkTasks, WithTheTickParkedAnEndIsTakenAndReportedAtOnce) {
    ovk_ctl_set_tick_period(3600 * 1000);
    ASSERT_EQ(init(), 0);
    loaded();
    ASSERT_EQ(ovk_set_max_running_tasks(1), 0);
    const struct {
        u32 state;
        i32 error;
    } ends[] = {{OVK_TASK_SUCCESS, 0}, {OVK_TASK_FAILED, 7}};
    int n = 1;
    u32 running = create(url(n));
    ASSERT_TRUE(wait_until([&] { return state_of(running) == OVK_TASK_RUNNING; }, 5000));
    for (const auto &c : ends) {
        SCOPED_TRACE(c.state);
        u32 next = create(url(n + 1));
        ASSERT_NE(next, 0u);
        EXPECT_EQ(state_of(next), (u32)OVK_TASK_WAITING);
        engine_end(url(n), c.state, c.error);
        ASSERT_TRUE(wait_until([&] { return saw_event(running, c.state); }, 5000));
        ovk_task_info info{};
        ASSERT_EQ(ovk_get_task_info(running, &info), 0);
        EXPECT_EQ(info.error_code, (u32)c.error);
        ASSERT_TRUE(wait_until([&] { return state_of(next) == OVK_TASK_RUNNING; }, 5000));
        running = next;
        ++n;
    }
    EXPECT_EQ(g_events_off_thread.load(), 0);
}

TEST_F(OvkTasks, LoweringTheLimitStopsOnlyTasksBeyondIt) {
    ASSERT_EQ(init(), 0);
    loaded();
    std::vector<u32> ids;
    for (int i = 1; i <= 4; ++i) ids.push_back(create(url(i)));
    ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).size() == 3; }));
    int creates = g_eng.creates.load();
    // Exactly the number running: nothing is stopped or started again.
    ASSERT_EQ(ovk_set_max_running_tasks(3), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ids_in(OVK_TASK_RUNNING).size(), 3u);
    EXPECT_EQ(g_eng.creates.load(), creates);
    // One below: the last running task in queue order goes back to waiting.
    ASSERT_EQ(ovk_set_max_running_tasks(2), 0);
    ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).size() == 2; }));
    // The first running task in queue order went back; the table is full again.
    EXPECT_EQ(ids_in(OVK_TASK_RUNNING), (std::vector<u32>{ids[1], ids[2]}));
    EXPECT_EQ(ids_in(OVK_TASK_WAITING), (std::vector<u32>{ids[0], ids[3]}));
}

TEST_F(OvkTasks, ATaskHoldingASlotIsNeverStartedTwice) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1));
    u32 b = create(url(2));
    ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).size() == 2; }));
    int creates = g_eng.creates.load();
    // The running-id list names both; restarting it leaves them as they are.
    EXPECT_EQ(on_thread([] {
                  ovk_tm()->running_ids_dirty = 1;
                  ovk_tm_save_running_ids(true);
                  ovk_tm_restart_previous();
                  return (i32)ovk_running_count_get();
              }),
              2);
    EXPECT_EQ(g_eng.creates.load(), creates);
    EXPECT_EQ(ovk_start_task(a), INVALID_TASK_STATE);
    EXPECT_EQ(state_of(b), (u32)OVK_TASK_RUNNING);
}

TEST_F(OvkTasks, PollCarriesProgressAndTakesOnlyAUsableNameFromTheEngine) {
    ASSERT_EQ(init(), 0);
    loaded();
    struct {
        const char *engine_name;
        const char *name_after;
    } cases[] = {
        {"real.bin.qv", "real.bin"}, // the temporary suffix is dropped
        {"..", "file2.bin"},         // refused: the name from the link stays
        {"a/../../b", "file3.bin"},
    };
    int i = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.engine_name);
        std::string u = url(i++);
        u32 id = create(u);
        ASSERT_TRUE(wait_until([&] { return state_of(id) == OVK_TASK_RUNNING; }));
        {
            std::lock_guard<std::mutex> guard(g_eng.lock);
            g_eng.file_name = c.engine_name;
        }
        engine_update(u, [](engine_task_info &e) {
            e.file_size = 1000;
            e.received = 400;
            e.speed = 77;
            e.file_state = 1;
        });
        ovk_running_task_status st{};
        ASSERT_TRUE(wait_until([&] {
            return ovk_get_running_task_status(id, &st) == 0 && st.downloaded == 400;
        }));
        EXPECT_EQ(st.file_size, 1000u);
        EXPECT_EQ(st.speed, 77u);
        EXPECT_EQ(ovk_get_download_speed(), 77u);
        ovk_task_info info{};
        ASSERT_TRUE(wait_until([&] {
            return ovk_get_task_info(id, &info) == 0 && std::string(info.file_name) == c.name_after;
        }));
        EXPECT_EQ(info.file_size, 1000u);
        engine_end(u, 3);
        ASSERT_TRUE(wait_until([&] { return state_of(id) == OVK_TASK_SUCCESS; }));
        ASSERT_EQ(ovk_get_task_info(id, &info), 0);
        EXPECT_STREQ(info.file_name, c.name_after);
        EXPECT_EQ(info.downloaded, 400u);
    }
}

// The engine can make a file final between two passes of the task manager.
// A stop that comes then (the user's, a lowered limit, the shut-down) finds
// the task finished: taken as stopped half-way, it would later be resumed,
// find no progress file and fetch the whole file again under another name.
TEST_F(OvkTasks, ATaskTheEngineFinishesAsItIsStoppedIsRecordedFinished) {
    ASSERT_EQ(init(), 0);
    loaded();
    const char *stops[] = {"user", "limit", "shut-down"};
    int n = 0;
    for (const char *how : stops) {
        SCOPED_TRACE(how);
        ASSERT_EQ(ovk_set_max_running_tasks(3), 0);
        std::vector<u32> ids;
        std::vector<std::string> urls;
        for (int i = 0; i < 2; ++i) {
            urls.push_back(url(++n));
            ids.push_back(create(urls.back()));
        }
        ASSERT_TRUE(wait_until([&] {
            return state_of(ids[0]) == OVK_TASK_RUNNING && state_of(ids[1]) == OVK_TASK_RUNNING;
        }));
        for (const std::string &u : urls)
            engine_update(u, [](engine_task_info &e) {
                e.file_size = 1000;
                e.received = 400;
                e.file_state = 1;
                g_eng.end_at_stop.insert(e.task_id); // engine_update holds the lock
            });
        ovk_task_info info{};
        ASSERT_TRUE(wait_until(
            [&] { return ovk_get_task_info(ids[0], &info) == 0 && info.downloaded == 400; }));
        std::string which(how);
        if (which == "user") {
            ASSERT_EQ(ovk_stop_task(ids[0]), 0);
        } else if (which == "limit") {
            ASSERT_EQ(ovk_set_max_running_tasks(1), 0);
        } else {
            ASSERT_EQ(ovk_uninit(), 0);
            ASSERT_EQ(init(), 0);
            loaded();
        }
        // The one stopped (under the limit, one of the two) is finished, with
        // every byte; none is paused or waiting to fetch its file again.
        u32 stopped = 0;
        ASSERT_TRUE(wait_until([&] {
            for (u32 id : ids) {
                u32 st = state_of(id);
                if (st != OVK_TASK_RUNNING) stopped = id;
            }
            return stopped != 0;
        }));
        EXPECT_EQ(state_of(stopped), (u32)OVK_TASK_SUCCESS);
        ASSERT_EQ(ovk_get_task_info(stopped, &info), 0);
        EXPECT_EQ(info.downloaded, 1000u);
        EXPECT_TRUE(ids_in(OVK_TASK_PAUSED).empty());
        EXPECT_TRUE(ids_in(OVK_TASK_WAITING).empty());
        for (u32 id : ids) {
            if (state_of(id) == OVK_TASK_RUNNING) {
                ASSERT_EQ(ovk_stop_task(id), 0);
            }
        }
        ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).empty(); }));
    }
}

TEST_F(OvkTasks, AFailureWithError130RestartsOnlyWhenTheSettingIsOn) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    engine_end(url(1), 4, 130);
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_FAILED; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(state_of(a), (u32)OVK_TASK_FAILED);
    ASSERT_EQ(ovk_set_bool_setting("ui.failed_auto_restart", 1), 0);
    int creates = g_eng.creates.load();
    ASSERT_EQ(ovk_start_task(a), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    engine_end(url(1), 4, 130);
    // Failed again, and started again by the failed-task restart.
    ASSERT_TRUE(wait_until([&] { return g_eng.creates.load() == creates + 2; }));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
}

TEST(OvkFileNameFromUrl, LinkTable) {
    struct {
        const char *link;
        const char *name;
    } cases[] = {
        {"http://u:p@host:8080", "host"},
        {"http://h/a%2Fbc.txt", "_bc.txt"},
        {"http://127.0.0.1/dir/file.bin?x=1", "file.bin"},
        {"ed2k://|file|movie.avi|1234|0123456789ABCDEF0123456789ABCDEF|/", "movie.avi"},
    };
    for (const auto &c : cases) {
        char name[64];
        u32 len = sizeof name;
        EXPECT_EQ(ovk_get_file_name_from_url(c.link, (int)std::strlen(c.link), name, &len, nullptr),
                  0)
            << c.link;
        EXPECT_STREQ(name, c.name) << c.link;
    }
}

TEST(OvkHttpReplyField, EachFieldOrNull) {
    ovk_http_reply_info info{};
    info.status = 206;
    std::strcpy(info.cookie, "a=1");
    EXPECT_STREQ(ovk_http_reply_field(&info, 0), "206");
    EXPECT_EQ(ovk_http_reply_field(&info, 1), nullptr); // empty
    EXPECT_STREQ(ovk_http_reply_field(&info, 2), "a=1");
    EXPECT_EQ(ovk_http_reply_field(&info, 3), nullptr);
    EXPECT_EQ(ovk_http_reply_field(&info, 4), nullptr);
    EXPECT_EQ(ovk_http_reply_field(nullptr, 0), nullptr);
}

TEST_F(OvkTasks, RecordsBeyondTheCacheAreReadBackAndEightRunningFillIt) {
    ASSERT_EQ(init(), 0);
    loaded();
    // Ten paused tasks: the two oldest records leave the cache of full records.
    std::vector<u32> ids;
    for (int i = 1; i <= 10; ++i)
        ids.push_back(create(url(i), nullptr, true, nullptr, "data" + std::to_string(i)));
    EXPECT_EQ(on_thread([&] { return (i32)ovk_task_is_full(ovk_tm_find_task(ids[0])); }), 0);
    const char *u = ovk_get_task_url(ids[0]);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::string(u), url(1));
    ovk_task_info info{};
    ASSERT_EQ(ovk_get_task_info(ids[1], &info), 0);
    EXPECT_STREQ(info.file_name, "file2.bin");
    EXPECT_EQ(std::string(info.path), dl_);
    char buf[16] = {};
    u32 len = sizeof buf;
    ASSERT_EQ(ovk_get_task_user_data(ids[0], buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "data1");
    // Started from its plain record, it reaches the engine with its address.
    ASSERT_EQ(ovk_start_task(ids[0]), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(ids[0]) == OVK_TASK_RUNNING; }));
    {
        std::lock_guard<std::mutex> guard(g_eng.lock);
        bool seen = false;
        for (auto &n : g_eng.names) seen = seen || n.second == url(1);
        EXPECT_TRUE(seen);
    }
    ASSERT_EQ(ovk_delete_task(ids[0], 0), 0);

    // Eight running tasks whose records are all in the cache: a ninth is refused.
    ASSERT_EQ(ovk_set_max_running_tasks(15), 0);
    for (u32 id : ids) ovk_delete_task(id, 0);
    std::vector<u32> running;
    for (int i = 20; i < 28; ++i) running.push_back(create(url(i)));
    ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).size() == 8; }));
    int rc = 0;
    create(url(30), nullptr, true, &rc);
    EXPECT_EQ(rc, NOT_ENOUGH_CACHE);
    // Once one of them is paused its record can go plain again.
    ASSERT_EQ(ovk_stop_task(running[0]), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(running[0]) == OVK_TASK_PAUSED; }));
    EXPECT_NE(create(url(30), nullptr, true), 0u);
}

// ---- the engine's lifecycle around the tasks ----

// A millisecond tick ahead of the real one by an offset the test moves, so
// that the restart interval passes without waiting for it.
std::atomic<u32> g_tick_offset{0};
u32 offset_tick() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    return (u32)now + g_tick_offset.load();
}

class OvkTasksEngine : public OvkTasks {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        OvkTasks::SetUp();
        kx_time_set_tick_source(offset_tick);
    }
    void TearDown() override {
        OvkTasks::TearDown();
        kx_time_set_tick_source(nullptr);
    }
};

TEST_F(OvkTasksEngine, PlatformCancelPausesRunningAndWaitingTasksAndPlansNoRestart) {
    ASSERT_EQ(init(), 0);
    loaded();
    ASSERT_EQ(ovk_set_max_running_tasks(1), 0);
    u32 a = create(url(1));
    u32 b = create(url(2));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    EXPECT_EQ(state_of(b), (u32)OVK_TASK_WAITING);
    // Dialled on demand; the tick starts the engine once connected.
    ASSERT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    EXPECT_EQ(state_of(a), (u32)OVK_TASK_RUNNING);
    // The platform takes the connection away: the engine stops with its
    // tasks paused, the waiting task is paused too, and nothing restarts.
    g_eng.connected = 0;
    kx_frame_set_error(OVK_ERR_CONNECTION_CANCELLED);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 0; }));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_PAUSED; }));
    EXPECT_TRUE(wait_until([&] { return state_of(b) == OVK_TASK_PAUSED; }));
    EXPECT_EQ(on_thread([] { return ovk_ctl_restart_pending(); }), 0);
}

TEST_F(OvkTasksEngine, AnEngineRestartResumesTheTasksItStopped) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1));
    u32 b = create(url(2), nullptr, true);
    ASSERT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    int creates = g_eng.creates.load();
    g_tick_offset += 1500; // past the last restart's interval
    // Any other engine error: tasks stopped, engine stopped and restarted,
    // and the task it stopped runs again; the paused one stays paused.
    kx_frame_set_error(4321);
    ASSERT_TRUE(wait_until([&] { return g_eng.creates.load() == creates + 1; }));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    EXPECT_EQ(ovk_engine_running(), 1);
    EXPECT_EQ(state_of(b), (u32)OVK_TASK_PAUSED);
}

// ---- stop, delete, rename ----

TEST_F(OvkTasks, StopPausesAtTheNextPassAndDeleteRemovesTheTask) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1));
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    EXPECT_EQ(ovk_stop_task(a), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_PAUSED; }));
    EXPECT_EQ(ovk_stop_task(a), INVALID_TASK_STATE);
    // Started while the connection is down: waiting, and running once it is up.
    g_eng.connected = 0;
    EXPECT_EQ(ovk_start_task(a), 0);
    EXPECT_EQ(state_of(a), (u32)OVK_TASK_WAITING);
    g_eng.connected = 1;
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    int destroys = g_eng.destroys.load();
    EXPECT_EQ(ovk_delete_task(a, 0), 0);
    EXPECT_GT(g_eng.destroys.load(), destroys);
    EXPECT_EQ(state_of(a), 99u);
    EXPECT_EQ(ovk_delete_task(a, 0), INVALID_TASK_ID);
    EXPECT_EQ(ovk_get_task_info(0x80000001u, nullptr), INVALID_ARGUMENT);
    ovk_task_info info{};
    EXPECT_EQ(ovk_get_task_info(0x80000001u, &info), INVALID_TASK_ID);
}

TEST_F(OvkTasks, CreateWhileTheEngineCannotStartIsHeldWaiting) {
    ASSERT_EQ(init(), 0);
    loaded();
    g_eng.ready = 0;
    u32 a = create(url(1));
    ASSERT_NE(a, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(state_of(a), (u32)OVK_TASK_WAITING);
    g_eng.ready = 1;
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
}

TEST_F(OvkTasks, RenameMovesTheFinishedFileAndNeverReplacesOne) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1), "a.bin");
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_RUNNING; }));
    EXPECT_EQ(ovk_rename_task_file(a, "b.bin", 5), INVALID_TASK_STATE);
    engine_end(url(1), 3);
    ASSERT_TRUE(wait_until([&] { return state_of(a) == OVK_TASK_SUCCESS; }));
    write_host(dl_ + "/a.bin", "data");
    write_host(dl_ + "/taken.bin", "keep");
    EXPECT_EQ(ovk_rename_task_file(a, "taken.bin", 9), FILE_ALREADY_EXIST);
    EXPECT_EQ(read_host(dl_ + "/taken.bin"), "keep");
    EXPECT_EQ(ovk_rename_task_file(a, "..", 2), INVALID_FILE_NAME);
    EXPECT_EQ(ovk_rename_task_file(a, "../up.bin", 9), INVALID_FILE_NAME);
    EXPECT_EQ(ovk_rename_task_file(a, "a.bin", 5), 0); // its own name: nothing moves
    EXPECT_EQ(ovk_rename_task_file(a, "b.bin", 5), 0);
    EXPECT_FALSE(host_exists(dl_ + "/a.bin"));
    EXPECT_EQ(read_host(dl_ + "/b.bin"), "data");
    ovk_task_info info{};
    ASSERT_EQ(ovk_get_task_info(a, &info), 0);
    EXPECT_STREQ(info.file_name, "b.bin");
}

// ---- load, held creation, restart ----

TEST_F(OvkTasks, CreationDuringTheLoadWaitsForItAndIsMadeOrRefusedAtOnce) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1), "a.bin", true);
    ASSERT_EQ(ovk_uninit(), 0);

    struct {
        std::string url;
        int rc;
    } cases[] = {
        {url(2), 0},                  // made once the load is done
        {url(1), TASK_ALREADY_EXIST}, // the loaded task is seen: refused to its caller
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        g_hold_loader = true;
        ASSERT_EQ(init(), 0);
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_URL;
        p.url = c.url.c_str();
        p.url_len = (u32)c.url.size();
        p.start_paused = 1;
        std::atomic<int> rc{-100};
        u32 id = 0;
        std::thread creator([&] { rc = ovk_create_task(&p, &id); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(rc.load(), -100); // still waiting for the load
        ovk_task_info info{};
        EXPECT_EQ(ovk_get_task_info(a, &info), OVK_BUSY);
        g_hold_loader = false;
        creator.join();
        EXPECT_EQ(rc.load(), c.rc);
        EXPECT_EQ(state_of(a), (u32)OVK_TASK_PAUSED);
        if (c.rc == 0) {
            EXPECT_NE(id, a);
            EXPECT_EQ(state_of(id), (u32)OVK_TASK_PAUSED);
        }
        EXPECT_EQ(ids_in(OVK_TASK_PAUSED).size(), 2u);
        ASSERT_EQ(ovk_uninit(), 0);
    }
}

TEST_F(OvkTasks, TasksStatesAndOrderSurviveARestart) {
    ASSERT_EQ(init(), 0);
    loaded();
    std::vector<u32> ids;
    for (int i = 1; i <= 4; ++i) ids.push_back(create(url(i)));
    ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).size() == 3; }));
    engine_end(url(2), 4, 77);
    ASSERT_TRUE(wait_until([&] { return state_of(ids[1]) == OVK_TASK_FAILED; }));
    ASSERT_TRUE(wait_until([&] { return ids_in(OVK_TASK_RUNNING).size() == 3; }));
    ASSERT_EQ(ovk_stop_task(ids[3]), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(ids[3]) == OVK_TASK_PAUSED; }));
    std::vector<u32> order = queue_order();
    ASSERT_EQ(ovk_uninit(), 0);

    // Auto-start off: the tasks that were running come back paused, not started.
    g_eng.creates = 0;
    ASSERT_EQ(init(), 0);
    loaded();
    EXPECT_EQ(queue_order(), order);
    EXPECT_EQ(state_of(ids[0]), (u32)OVK_TASK_PAUSED);
    EXPECT_EQ(state_of(ids[1]), (u32)OVK_TASK_FAILED);
    EXPECT_EQ(state_of(ids[2]), (u32)OVK_TASK_PAUSED);
    EXPECT_EQ(state_of(ids[3]), (u32)OVK_TASK_PAUSED);
    ovk_task_info info{};
    ASSERT_EQ(ovk_get_task_info(ids[1], &info), 0);
    EXPECT_EQ(info.error_code, 77u);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(g_eng.creates.load(), 0);
    // Restart of the engine within this session starts nothing of the last one.
    EXPECT_EQ(on_thread([] { return ovk_tasks_resume_running(); }), 0);
    EXPECT_EQ(g_eng.creates.load(), 0);
    ASSERT_EQ(ovk_set_task_auto_start(1), 0);
    ASSERT_EQ(ovk_uninit(), 0);

    // Auto-start on: the tasks left paused by the engine stop start again.
    ASSERT_EQ(init(), 0);
    loaded();
    ASSERT_TRUE(wait_until([&] { return state_of(ids[0]) == OVK_TASK_RUNNING; }));
    EXPECT_EQ(state_of(ids[2]), (u32)OVK_TASK_RUNNING);
    EXPECT_EQ(state_of(ids[3]), (u32)OVK_TASK_PAUSED);
}

TEST_F(OvkTasks, StoredOrderDropsUnknownIdsAndQueuesTasksItMisses) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1), nullptr, true);
    u32 b = create(url(2), nullptr, true);
    u32 c = create(url(3), nullptr, true);
    ASSERT_EQ(ovk_uninit(), 0);
    // The stored order names an id no task has and misses task a.
    ASSERT_EQ(init(), 0);
    loaded();
    EXPECT_EQ(on_thread([&] {
                  u32 order[3] = {c, 999, b};
                  ovk_tm()->queue_dirty = 0;
                  return ovk_sg_write_order(3, order);
              }),
              0);
    ASSERT_EQ(on_thread([] {
                  ovk_tm_free_all_tasks();
                  ovk_tm_clear_key_maps();
                  i32 err = ovk_tm_load_tasks(nullptr);
                  return err ? err : ovk_tm_load_list_order();
              }),
              0);
    EXPECT_EQ(queue_order(), (std::vector<u32>{c, b, a}));
}

TEST_F(OvkTasks, StopAllDuringTheLoadLosesNoTask) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1), nullptr, true);
    u32 b = create(url(2), nullptr, true);
    ASSERT_EQ(ovk_uninit(), 0);

    g_hold_loader = true;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(on_thread([] { return ovk_tasks_stop_all(); }), 0);
    g_hold_loader = false;
    loaded();
    EXPECT_EQ(queue_order(), (std::vector<u32>{a, b}));
    ASSERT_EQ(ovk_uninit(), 0);
    // Nor does a shut-down while the load is held.
    g_hold_loader = true;
    ASSERT_EQ(init(), 0);
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g_hold_loader = false;
    });
    ASSERT_EQ(ovk_uninit(), 0);
    release.join();
    ASSERT_EQ(init(), 0);
    loaded();
    EXPECT_EQ(queue_order(), (std::vector<u32>{a, b}));
    EXPECT_EQ(ids_in(OVK_TASK_PAUSED), (std::vector<u32>{a, b}));
}

// ---- registry ----

// Name keys are hashes spread over the whole 32-bit range: the map must find
// each of them however far apart they lie.
TEST_F(OvkTasks, NameKeysAcrossTheWholeRangeAreFound) {
    ASSERT_EQ(init(), 0);
    loaded();
    std::vector<u32> keys;
    for (u32 i = 1; i <= 300; ++i) keys.push_back(i * 2654435761u);
    EXPECT_EQ(on_thread([&] {
                  i32 wrong = 0;
                  for (u32 k : keys) ovk_name_key_insert(k, 7);
                  for (u32 k : keys) wrong += ovk_name_key_find(k) ? 0 : 1;
                  for (size_t i = 0; i < keys.size(); i += 2) ovk_name_key_erase(keys[i]);
                  for (size_t i = 0; i < keys.size(); ++i)
                      wrong += ovk_name_key_find(keys[i]) == (i % 2 == 1) ? 0 : 1;
                  for (size_t i = 1; i < keys.size(); i += 2) ovk_name_key_erase(keys[i]);
                  return wrong;
              }),
              0);
}

TEST_F(OvkTasks, IdCounterWrapsAndSkipsIdsInUse) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1), nullptr, true);
    u32 b = create(url(2), nullptr, true);
    ASSERT_EQ(a, 1u);
    ASSERT_EQ(b, 2u);
    EXPECT_EQ(on_thread([] {
                  ovk_tm()->last_task_id = 0x7FFFFFFF;
                  return 0;
              }),
              0);
    EXPECT_EQ(create(url(3), nullptr, true), 3u);
    EXPECT_EQ(on_thread([] {
                  ovk_tm_give_back_task_id();
                  ovk_tm()->last_task_id = 1;
                  ovk_tm_give_back_task_id();
                  return (i32)(ovk_tm()->last_task_id == 0x7FFFFFFF);
              }),
              1);
    u32 ids[8];
    u32 count = 8;
    EXPECT_EQ(ovk_get_task_id_list(OVK_TASK_PAUSED, ids, &count), 0);
    count = 1;
    EXPECT_EQ(ovk_get_task_id_list(OVK_TASK_PAUSED, ids, &count), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ids[0], 1u);
    count = 5;
    EXPECT_EQ(ovk_get_task_id_list(OVK_TASK_RUNNING, ids, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST_F(OvkTasks, AnEmptyStoreStartsIdsAgain) {
    ASSERT_EQ(init(), 0);
    loaded();
    u32 a = create(url(1), nullptr, true);
    u32 b = create(url(2), nullptr, true);
    ASSERT_EQ(b, a + 1);
    ASSERT_EQ(ovk_delete_task(a, 0), 0);
    ASSERT_EQ(ovk_delete_task(b, 0), 0);
    ASSERT_EQ(ovk_uninit(), 0);
    ASSERT_EQ(init(), 0);
    loaded();
    EXPECT_EQ(create(url(3), nullptr, true), 1u);
    ASSERT_EQ(ovk_delete_task(1, 0), 0);
    ASSERT_EQ(ovk_uninit(), 0);
    // Also for a creation that came while that load ran.
    g_hold_loader = true;
    ASSERT_EQ(init(), 0);
    std::atomic<u32> id{0};
    std::thread creator([&] { id = create(url(4), nullptr, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g_hold_loader = false;
    creator.join();
    EXPECT_EQ(id.load(), 1u);
}

TEST(OvkTaskRecord, ImageIsLittleEndianAtItsOffsetsAndReadsBack) {
    ovk_task_record r{};
    r.id = 0x01020304;
    r.flags = 0x4A13; // type 3, state 1, flags 0x200, 0x800 and 0x4000
    r.path_len = 5;
    r.name_len = 7;
    r.url_len = 0x0102;
    r.referer_len = 0x0304;
    r.user_data_len = 9;
    for (u32 i = 0; i < 20; ++i) r.eigen[i] = (u8)(0xA0 + i);
    r.file_size = 0x1122334455667788ull;
    r.downloaded = 0x99;
    r.first_start_time = 0x0A0B0C0D;
    r.end_time = 0x11;
    r.error_code = -2;
    r.bt_file_count = 0x22;
    r.name_key = 0xCAFEBABE;
    u8 img[80];
    std::memset(img, 0xEE, sizeof img);
    ovk_record_to_image(&r, img);
    const u8 head[] = {0x04, 0x03, 0x02, 0x01, 0x13, 0x4A, 0x00, 0x00, 5,    7,
                       0x02, 0x01, 0x04, 0x03, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(img, head, sizeof head), 0);
    EXPECT_EQ(img[20], 0xA0);
    EXPECT_EQ(img[39], 0xB3);
    const u8 size[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(img + 40, size, 8), 0);
    EXPECT_EQ(img[48], 0x99);
    EXPECT_EQ(img[56], 0x0D);
    EXPECT_EQ(img[64], 0xFE);
    EXPECT_EQ(img[67], 0xFF);
    EXPECT_EQ(img[68], 0x22);
    EXPECT_EQ(img[72], 0xBE);
    for (int i = 76; i < 80; ++i) EXPECT_EQ(img[i], 0) << i;
    ovk_task_record back{};
    ovk_record_from_image(img, &back);
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
}

TEST(OvkTaskIdentity, EigenvalueAndNameKey) {
    u8 e[20];
    const char *u = "http://h/a";
    ASSERT_EQ(ovk_url_eigenvalue(u, 10, e), 0);
    u32 len = 0, hash = 0;
    i32 sum = 0;
    std::memcpy(&len, e, 4);
    std::memcpy(&hash, e + 4, 4);
    std::memcpy(&sum, e + 8, 4);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(hash, 0x03D8A2E1u); // worked out by hand from the PJW definition
    i32 expect_sum = 0;
    for (const char *c = u; *c; ++c) expect_sum += (signed char)*c;
    EXPECT_EQ(sum, expect_sum);
    for (int i = 12; i < 20; ++i) EXPECT_EQ(e[i], 0);
    u8 upper[20];
    ASSERT_EQ(ovk_url_eigenvalue("HTTP://h/a", 10, upper), 0);
    EXPECT_NE(std::memcmp(e, upper, 20), 0);
    EXPECT_EQ(ovk_url_eigenvalue("http://a", 8, e), INVALID_URL);
    EXPECT_EQ(ovk_url_eigenvalue(nullptr, 10, e), INVALID_EIGENVALUE);
    // The ELF (PJW) hash of known texts, worked out apart from the code. From the eighth byte on the
    // top nibble is folded back into the low bits, so only the longer texts check the fold.
    struct {
        const char *text;
        u32 hash;
    } const known[] = {
        {"abc", ('a' << 8) + ('b' << 4) + 'c'},
        {"abcdefgh", 0x089ABAA8u},
        {"http://example.com/files/a.bin", 0x058FB7FEu},
        {"a_rather_long_file_name.tar.gz", 0x024B338Au},
    };
    for (const auto &k : known)
        EXPECT_EQ(ovk_elf_hash(k.text, (u32)std::strlen(k.text)), k.hash) << k.text;
    u32 k1 = 0, k2 = 0;
    ASSERT_EQ(ovk_name_key("/d", 2, "x.bin", 5, &k1), 0);
    ASSERT_EQ(ovk_name_key("/d", 2, "y.bin", 5, &k2), 0);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(k1 >> 16, 0x48FEu); // low half of the name's hash, 0x007B48FE
    u32 long_key = 0;
    ASSERT_EQ(ovk_name_key("/d", 2, "a_rather_long_file_name.tar.gz", 30, &long_key), 0);
    EXPECT_EQ(long_key >> 16, 0x338Au);
}

} // namespace
