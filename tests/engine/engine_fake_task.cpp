/*
 * Supplies scripted task kinds and shared helpers for tests that run against a live engine.
 * fake_install resets the script in g_fake and puts a table of fake operations in place of a kind.
 * The task manager then calls these on the engine thread, where they follow the script and count
 * what happens, while the test changes the script and reads the counters from its own thread.
 * on_engine runs a closure on the engine thread and waits for its result. The remaining helpers
 * keep shared modules up between engines and prepare download folders.
 */
#include "tests/engine/engine_fake_task.h"

#include "engine/correct_manager.h"
#include "engine/data_buffer.h"
#include "engine/data_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_net.h"
#include "base/kx_engine_thread.h"
#include "base/kx_mem.h"
#include "engine/engine_api.h"
#include "engine/range.h"
#include "tests/test_support.h"

fake_kind_script g_fake;

namespace {

// Never reset, so serials stay unique across the tests of one process. The first task gets 1.
u32 g_serial = 0;
fake_task g_torn_down; // the object an asynchronously failing create hands back

// Valid only while hdr is the first member of fake_task, since the task manager is given the
// address of hdr.
fake_task *as_fake(task *t) {
    return reinterpret_cast<fake_task *>(t);
}

template <u32 Kind>
i32 fake_create_op(const void *, task **out) {
    *out = nullptr;
    // Counted before the script is consulted, so failed creates count too. live goes up only for a
    // task that is really handed over.
    g_fake.creates++;
    switch (g_fake.create_mode.load()) {
    case FAKE_CREATE_FAIL:
        return g_fake.create_error.load();
    case FAKE_CREATE_FAIL_ASYNC:
        g_torn_down = fake_task{};
        *out = &g_torn_down.hdr;
        return g_fake.create_error.load();
    default:
        break;
    }
    auto *f = new fake_task{};
    f->hdr.kind = Kind;
    f->hdr.state = TASK_STATE_IDLE;
    f->serial = ++g_serial;
    std::memset(f->gcid, g_fake.gcid_fill.load(), sizeof f->gcid);
    g_fake.live++;
    *out = &f->hdr;
    return 0;
}

i32 fake_start(task *t) {
    t->state = TASK_STATE_RUNNING;
    t->start_time = 1000;
    return 0;
}

i32 fake_stop(task *t) {
    t->state = TASK_STATE_STOPPED;
    return 0;
}

// The BitTorrent lookup runs while the task still exists, and its result is kept for the test to
// read. The task is freed even when the answer is to wait for a signal.
i32 fake_destroy(task *t) {
    g_fake.destroys++;
    if (t->kind == TASK_KIND_BT) {
        bt_sub_file_status st{};
        g_fake.bt_lookup_in_destroy = tm_bt_table_get_sub_file_info(t->id, 0, &st);
    }
    g_fake.live--;
    delete as_fake(t);
    return g_fake.destroy_async.load() ? TM_ERR_WAIT_FOR_SIGNAL : 0;
}

// Every published number takes the same value, so a torn copy shows.
i32 fake_update_status(task *t) {
    u32 n = ++g_fake.status_updates;
    t->speed = t->server_speed = t->peer_speed = t->percent = n;
    t->working_server_pipes = t->connecting_server_pipes = n;
    t->working_peer_pipes = t->connecting_peer_pipes = n;
    t->last_running_time = n;
    t->file_size = t->received = t->written = n;
    // An end_task of 0 matches no task, because task ids are never 0.
    if (g_fake.end_task.load() == t->id) t->state = g_fake.end_state.load();
    return 0;
}

i32 fake_tick(task *) {
    g_fake.ticks++;
    return 0;
}

i32 fake_match_gcid(task *t, const u8 *gcid) {
    return std::memcmp(as_fake(t)->gcid, gcid, 20) == 0;
}

void *fake_find_by_gcid(task *t, const u8 *, u32 *file_index) {
    *file_index = 7;
    return t;
}

i32 fake_bt_board(task *t, tm_bt_table_entry *out) {
    out->task_id = t->id;
    out->file_count = 1;
    return 0;
}

// The entries are positional and have to follow the order of tm_kind_ops.
template <u32 Kind>
const tm_kind_ops k_fake_ops = {
    fake_create_op<Kind>,
    fake_start,
    fake_stop,
    fake_destroy,
    fake_update_status,
    fake_tick,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    fake_match_gcid,
    fake_find_by_gcid,
    fake_bt_board,
    nullptr, // drop: stopped, then destroyed
};

// call stays first, so the job's address is also that of its call parameters, which run_job passes
// to kx_event_set.
struct engine_job {
    engine_call_params call;
    const std::function<i32()> *fn;
};

i32 run_job(void *data) {
    auto *j = static_cast<engine_job *>(data);
    // The result is stored before the event is set. The waiting caller may return at once, and the
    // job lives on its stack.
    j->call.result = (*j->fn)();
    return kx_event_set(j);
}

} // namespace

void fake_install(u32 kind) {
    g_fake.create_mode = FAKE_CREATE_OK;
    g_fake.create_error = 4218;
    g_fake.destroy_async = false;
    g_fake.gcid_fill = 0;
    g_fake.bt_lookup_in_destroy = 0;
    // live is not reset, so a task leaked by an earlier test still shows.
    g_fake.creates = g_fake.destroys = g_fake.status_updates = g_fake.ticks = 0;
    g_fake.end_task = g_fake.end_state = 0;
    const tm_kind_ops *ops = kind == TASK_KIND_P2SP ? &k_fake_ops<TASK_KIND_P2SP>
                             : kind == TASK_KIND_BT ? &k_fake_ops<TASK_KIND_BT>
                                                    : &k_fake_ops<TASK_KIND_EMULE>;
    tm_set_kind_ops_for_test(kind, ops);
}

void fake_uninstall() {
    for (u32 k = 0; k < 3; ++k)
        tm_set_kind_ops_for_test(k, nullptr);
}

// Waiting here keeps both the job and whatever fn captures by reference alive while the engine
// thread uses them.
i32 on_engine(const std::function<i32()> &fn) {
    engine_job j{};
    j.fn = &fn;
    return kx_frame_call(kx_frame_thread(), run_job, &j, &j.call.event, &j.call.result);
}

u32 fake_create(i32 *rc_out) {
    static const char url[] = "http://127.0.0.1/file.bin";
    static const char path[] = "downloads";
    u32 id = 0;
    i32 rc = engine_create_task_by_url(url, sizeof url - 1, nullptr, 0, nullptr, 0, path,
                                       sizeof path - 1, nullptr, 0, &id);
    if (rc_out) *rc_out = rc;
    return rc == 0 ? id : 0;
}

void engine_api_test_env_up() {
    static bool up = false;
    if (up) return;
    // Set before the init, so a failed init is not tried again by later tests.
    up = true;
    ASSERT_EQ(engine_memory_init(), 0);
}

void engine_api_test_env_after_stop() {
    // The engine's stop ends the settings store, the range module and the data
    // modules that the data-side tests of this binary share.
    ASSERT_EQ(kx_cfg_init(), 0);
    ASSERT_EQ(range_module_init(), 0);
    ASSERT_EQ(data_buffer_module_init(), 0);
    ASSERT_EQ(data_receiver_module_init(), 0);
    ASSERT_EQ(correct_manager_module_init(), 0);
}

u32 create_url_task(const std::string &url, const std::string &dir, const char *name) {
    u32 id = 0;
    // A null name needs length 0, as the create refuses a null name with a length.
    u32 name_len = name ? (u32)strlen(name) : 0;
    EXPECT_EQ(engine_create_task_by_url(url.c_str(), (u32)url.size(), nullptr, 0, nullptr, 0,
                                        dir.c_str(), (u32)dir.size(), name, name_len, &id),
              0);
    return id;
}

// An idle task does not count as ended. On timeout the last info read is returned, zeroed if no
// read succeeded, so callers have to check the state.
engine_task_info wait_task_end(u32 id, int ms) {
    engine_task_info info{};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (engine_get_task_info(id, &info) == 0 && info.state != TASK_STATE_RUNNING &&
            info.state != TASK_STATE_IDLE)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return info;
}

void download_test_folder_in(const std::string &host, std::string *inside) {
    kx_file_set_program_dir(host.c_str());
    char buf[KX_PATH_MAX];
    EXPECT_EQ(kx_file_program_dir(buf, sizeof buf), 0);
    *inside = std::string(buf) + "dl\\";
    kx_net_set_state(2);
    kx_net_set_connection_type(0x80000);
}

// Returns the folder's path on disk, while inside receives the same place as the engine names it.
// The dl folder is made here because creates refuse a missing one.
std::string download_test_folder(const char *prefix, std::string *inside) {
    std::string host = make_temp_dir(prefix);
    EXPECT_FALSE(host.empty());
    if (host.empty()) return host;
    chmod(host.c_str(), 0755);
    EXPECT_EQ(mkdir((host + "/dl").c_str(), 0700), 0);
    download_test_folder_in(host, inside);
    return host;
}
