// The engine's lifecycle as the task manager drives it: a start on demand that
// waits for the data connection, the settings pushed at start, the stop at
// ovk_uninit, the tick's reaction to the engine's error state, the engine's
// version check, and the traffic figures read through the API.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_file.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_time.h"
#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "sources/cm_settings.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_engine.h"
#include "taskmgr/ovk_net.h"
#include "taskmgr/ovk_thread.h"
#include "tests/taskmgr/scripted_gprs.h"
#include "test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0)
        .count();
}

// The engine itself is up: it answers a call that needs its thread.
bool engine_up() {
    i32 count = 4;
    u32 ids[4];
    return engine_get_task_ids(&count, ids) == TM_ERR_NO_TASK;
}

// Runs fn on the task-manager thread and answers its result.
std::function<i32()> *g_on_thread_fn = nullptr;
i32 h_run(void *c) {
    static_cast<ovk_call *>(c)->result = (*g_on_thread_fn)();
    kx_event_set(c);
    return 0;
}
i32 on_thread(std::function<i32()> fn) {
    g_on_thread_fn = &fn;
    ovk_call c{};
    return ovk_sync_call(h_run, &c, &c.done_event, &c.result);
}

std::string engine_setting(const char *name) {
    char value[KX_CFG_TEXT_MAX] = "";
    if (kx_cfg_get_string(name, value) != 0) return "<none>";
    return value;
}

// A clock ahead of the real one by an offset the test moves, so that restart
// intervals pass without waiting for them. While slowed it runs at a tenth
// of the real pace (timers still fire), so that "within 1000 ms of the last
// restart" holds across steps a busy machine may spread over seconds.
std::atomic<u32> g_tick_offset{0};
std::atomic<long long> g_slow_since{0}; // real ms the slow pace began at; 0: the real pace
u32 offset_tick() {
    long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch())
            .count();
    long long since = g_slow_since.load();
    if (since != 0 && now > since) now = since + (now - since) / 10;
    return (u32)now + g_tick_offset.load();
}
// Ends the slow pace without the clock going back.
void clock_at_real_pace() {
    u32 before = offset_tick();
    g_slow_since = 0;
    u32 after = offset_tick();
    if ((i32)(before - after) > 0) g_tick_offset += before - after;
}

class OvkEngine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("ovk_engine_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        ASSERT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
    }
    void TearDown() override {
        ovk_uninit();
        EXPECT_FALSE(engine_up());
        ovk_gprs_disconnect();
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        ovk_engine_set_version_source(nullptr);
        kx_time_set_tick_source(nullptr);
        g_slow_since = 0;
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    int init() { return ovk_init(dir_.c_str(), (u32)dir_.size()); }
    std::string dir_;
};

// ---- version ----

TEST(OvkEngineVersion, OnlyOneThreeThreeIsAccepted) {
    struct {
        const char *text;
        i32 ok;
    } cases[] = {
        {ENGINE_VERSION, 1}, {"1.3.3.0", 1}, {"1.3.3", 1},  {"1.3.3.99.7", 1}, {"1.3.4.8", 0},
        {"1.4.3.8", 0},      {"2.3.3.8", 0}, {"1.3.33", 0}, {"11.3.3", 0},     {"1.3", 0},
        {"1.3.3x", 0},       {"1..3.3", 0},  {".1.3.3", 0}, {"", 0},           {"v1.3.3", 0},
        {"1.3.-3", 0},       {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ovk_engine_version_ok(c.text), c.ok) << (c.text ? c.text : "null");
}

const char *wrong_version() {
    return "1.3.4.8";
}

TEST_F(OvkEngine, InitRefusesAnEngineOfAnotherVersionBeforeAnythingElse) {
    ovk_engine_set_version_source(wrong_version);
    EXPECT_EQ(init(), INVALID_ENGINE_VERSION);
    // Checked before the arguments, and nothing was started or written.
    EXPECT_EQ(ovk_init(nullptr, 0), INVALID_ENGINE_VERSION);
    EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
    EXPECT_EQ(ovk_uninit(), -1);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ovk.cfg"));
    ovk_engine_set_version_source(nullptr);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ovk_uninit(), 0);
}

// ---- start on demand, settings, stop ----

// The engine start reads no piece size and writes no range size: on a fresh
// installation neither key reaches ovk.cfg with the next save.
TEST_F(OvkEngine, EngineStartWritesNoPieceOrRangeSizeToTheFile) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    ASSERT_EQ(ovk_set_max_running_tasks(4), 0); // saves the file
    std::string cfg = read_host(dir_ + "/ovk.cfg");
    EXPECT_NE(cfg.find("system.max_running_tasks=4"), std::string::npos);
    EXPECT_EQ(cfg.find("system.download_piece_size"), std::string::npos);
    EXPECT_EQ(cfg.find("system.max_cmwap_range"), std::string::npos);
    EXPECT_EQ(engine_setting("system.max_cmwap_range"), "");
    // A change while the engine runs reaches the engine's memory only.
    ASSERT_EQ(ovk_set_download_piece_size(330), 0);
    EXPECT_EQ(engine_setting("system.max_cmwap_range"), "20");
    cfg = read_host(dir_ + "/ovk.cfg");
    EXPECT_NE(cfg.find("system.download_piece_size=330"), std::string::npos);
    EXPECT_EQ(cfg.find("system.max_cmwap_range"), std::string::npos);
}

TEST(OvkEngineHandOver, EngineKeyFamiliesAndHubAddressesAreHandedOverAndNothingElse) {
    const struct {
        const char *name;
        i32 handed;
    } cases[] = {
        {"emule.enable_p2sp", 1},
        {"bt.sub_file_max_num", 1},
        {"ptl_setting.udp_port", 1},
        {"p2p_setting.net_server_addr", 1},
        {"connect_manager.max_pipe_num", 1},
        {"res_query_setting.emule_hub_addr", 1},
        {"res_query_setting.shub_port", 1},
        {"reporter_setting.emb_hub_report_host", 1},
        {"reporter_setting.stat_hub_addr", 1},
        {"res_query_setting.cmd_retry_times", 0}, // not an address
        {"reporter_setting._addr", 1},
        {"system.download_path", 0},
        {"ui.member.password", 0},
        {"member.main_server_host", 0},
        {"emule", 0},   // the family needs its dot
        {"xbt.a", 0},   // a prefix only at the start
        {"btx.a", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ovk_engine_key_handed_over(c.name), c.handed) << c.name;
    EXPECT_EQ(ovk_engine_key_handed_over(nullptr), 0);
}

TEST_F(OvkEngine, EngineKeysOfTheFileAreInTheEnginesStoreBeforeItsModulesRead) {
    write_host(dir_ + "/ovk.cfg", "connect_manager.max_res_retry_times=7\n"
                                  "emule.enable_p2sp=0\n"
                                  "res_query_setting.emule_hub_addr=127.0.0.1\n"
                                  "system.device_serial=123456789012345\n"
                                  "member.main_server_host=127.0.0.9\n");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    // Read by the connect manager's module start: the file's value, not 3.
    EXPECT_EQ(cm_setting(CMS_MAX_RES_RETRY_TIMES), 7u);
    EXPECT_EQ(engine_setting("emule.enable_p2sp"), "0");
    EXPECT_EQ(engine_setting("res_query_setting.emule_hub_addr"), "127.0.0.1");
    // Keys of the task manager and the interface stay out of the engine.
    char absent[KX_CFG_TEXT_MAX] = "absent";
    ASSERT_EQ(kx_cfg_get_string("member.main_server_host", absent), 0);
    EXPECT_STREQ(absent, "absent");
    // The next start takes the file as it is then.
    EXPECT_EQ(on_thread([] {
                  ovk_stop_engine();
                  return ovk_cfg_set_string("emule.enable_p2sp", "1");
              }),
              0);
    EXPECT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    EXPECT_EQ(engine_setting("emule.enable_p2sp"), "1");
}

TEST_F(OvkEngine, StartWaitsForTheConnectionPushesTheSettingsAndUninitStopsIt) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_set_download_speed_limit(50), 0);
    ASSERT_EQ(ovk_set_max_running_tasks(5), 0);
    ASSERT_EQ(ovk_set_download_piece_size(330), 0);
    // Stored values the engine would refuse must not keep it down.
    ASSERT_EQ(ovk_set_encoding_mode(9), 0);
    ASSERT_EQ(ovk_set_string_setting("system.upload_limit_speed", "0"), 0);
    ASSERT_EQ(ovk_set_string_setting("system.max_task_connection", "500"), 0);

    // No connection yet: the start dials and leaves the engine to the tick.
    EXPECT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    EXPECT_FALSE(engine_up());
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTED);
    ASSERT_TRUE(engine_up());
    i32 down = 0, up = 0;
    ASSERT_EQ(engine_get_speed_limit(&down, &up), 0);
    EXPECT_EQ(down, 50);
    EXPECT_EQ(up, 0x3FFFFF); // no limit
    // The start leaves the range size to the engine's default; only a change
    // while the engine runs sets it (330 / 16, then 500 / 16).
    EXPECT_EQ(engine_setting("system.max_cmwap_range"), "");
    ASSERT_EQ(ovk_set_download_piece_size(330), 0);
    EXPECT_EQ(engine_setting("system.max_cmwap_range"), "20");

    // Changes reach the running engine.
    ASSERT_EQ(ovk_set_download_piece_size(500), 0);
    EXPECT_EQ(engine_setting("system.max_cmwap_range"), "31");
    ASSERT_EQ(ovk_set_download_speed_limit(70), 0);
    ASSERT_EQ(engine_get_speed_limit(&down, &up), 0);
    EXPECT_EQ(down, 70);
    EXPECT_EQ(ovk_set_max_running_tasks(2), 0);
    EXPECT_EQ(ovk_set_encoding_mode(1), 0);
    // The running engine refuses a mode above 5; the setter says so.
    EXPECT_NE(ovk_set_encoding_mode(9), 0);

    // Connected: a start is at once, also over an engine that someone else
    // left initialised (it is started afresh).
    EXPECT_EQ(on_thread([] {
                  ovk_stop_engine();
                  return 0;
              }),
              0);
    EXPECT_FALSE(engine_up());
    ASSERT_EQ(engine_init(nullptr), 0);
    EXPECT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    EXPECT_EQ(ovk_engine_running(), 1);
    EXPECT_TRUE(engine_up());

    auto t0 = clock_type::now();
    EXPECT_EQ(ovk_uninit(), 0);
    EXPECT_LT(ms_since(t0), 3000);
    EXPECT_EQ(ovk_engine_running(), 0);
    EXPECT_FALSE(engine_up());
    EXPECT_EQ(engine_poll_error_state(), 0);
}

// ---- a start while the connection is still being made ----

TEST_F(OvkEngine, ScriptedConnectionInProgressDelaysTheStartUntilTheTickSeesItUp) {
    const u32 waiting[] = {CONNMGR_STATUS_WAITING};
    ASSERT_TRUE(script_gprs(waiting, 1));
    ASSERT_EQ(init(), 0);

    EXPECT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTING);
    // Several ticks poll the undecided attempt; the engine stays down.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTING);
    EXPECT_EQ(ovk_engine_running(), 0);
    EXPECT_FALSE(engine_up());
    // A second request while dialling does not dial again.
    EXPECT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    EXPECT_EQ(connmgr_script_get_counts().establish, 1u);

    const u32 connected[] = {CONNMGR_STATUS_CONNECTED};
    ASSERT_EQ(connmgr_script_set_statuses(0, connected, 1), CONNMGR_OK);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    EXPECT_TRUE(engine_up());
    EXPECT_EQ(kx_net_get_connection_type(), (u32)KX_NET_TYPE_CMNET);
    EXPECT_EQ(connmgr_script_get_counts().establish, 1u);

    // On a cellular connection the download speed is the growth of the
    // received total since the previous reading.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto receive = [&](u32 n) {
        std::vector<u8> out(n, 'x'), in(n);
        ASSERT_EQ(write(fds[1], out.data(), n), (ssize_t)n);
        kx_dev_tcp_param p{in.data(), n, 0, 0};
        kx_dev_op op{(u32)fds[0], 2, 0, KX_OP_TCP_RECV, 0, &p, 0};
        i32 call = 1;
        EXPECT_EQ(kx_dev_call(&op, &call), 0);
        EXPECT_EQ(p.done, n);
    };
    ovk_get_download_speed(); // the reading to compare with
    receive(700);
    EXPECT_EQ(ovk_get_download_speed(), 700u);
    EXPECT_EQ(ovk_get_download_speed(), 0u);
    receive(5);
    EXPECT_EQ(ovk_get_download_speed(), 5u);
    close(fds[0]);
    close(fds[1]);
}

// ---- the early look at an attempt ----

std::mutex g_net_lock;
std::vector<int> g_net_results;

int on_network(int, int result, u32) {
    std::lock_guard<std::mutex> guard(g_net_lock);
    g_net_results.push_back(result);
    return 0;
}

std::vector<int> net_results() {
    std::lock_guard<std::mutex> guard(g_net_lock);
    return g_net_results;
}

// With the tick parked an hour: an attempt the platform has already decided
// is reported at once, and the engine start that waited for it goes ahead;
// an undecided attempt is left to the tick, which still takes it.
TEST_F(OvkEngine, ADecidedAttemptIsTakenWithoutWaitingForTheTick) {
    ovk_ctl_set_tick_period(3600 * 1000);
    const u32 waiting[] = {CONNMGR_STATUS_WAITING};
    const u32 failed[] = {CONNMGR_STATUS_FAILED};
    const u32 connected[] = {CONNMGR_STATUS_CONNECTED};
    const struct {
        const char *what;
        const u32 *statuses;
        u32 count;
        int state;                // the network state after the early look
        std::vector<int> results; // what the interface was told
        i32 engine;
    } cases[] = {
        {"connected at once", nullptr, 0, OVK_NET_CONNECTED, {0}, 1},
        {"failed", failed, 1, OVK_NET_IDLE, {-1}, 0},
        {"undecided", waiting, 1, OVK_NET_CONNECTING, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> guard(g_net_lock);
            g_net_results.clear();
        }
        ASSERT_TRUE(script_gprs(c.statuses, c.count));
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(ovk_set_network_callback(on_network), 0);
        // Asked for while no connection is up: dialled, started once it is.
        ASSERT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
        if (c.results.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            ASSERT_TRUE(wait_until([&] { return net_results().size() >= c.results.size(); }, 5000));
        }
        EXPECT_EQ(net_results(), c.results);
        EXPECT_EQ(ovk_get_network_state(), c.state);
        if (c.engine) {
            ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }, 5000));
        }
        EXPECT_EQ(ovk_engine_running(), c.engine);
        EXPECT_EQ(engine_up(), c.engine == 1);
        if (c.state == OVK_NET_CONNECTING) {
            ASSERT_EQ(connmgr_script_set_statuses(0, connected, 1), CONNMGR_OK);
            ASSERT_EQ(on_thread([] {
                          ovk_on_tick();
                          return 0;
                      }),
                      0);
            EXPECT_EQ(net_results(), std::vector<int>{0});
            EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTED);
            EXPECT_EQ(ovk_engine_running(), 1);
        }
        EXPECT_EQ(ovk_uninit(), 0);
    }
}

// ---- the tick and the engine's error state ----

TEST_F(OvkEngine, TickReactsToTheEngineErrorState) {
    kx_time_set_tick_source(offset_tick);
    ASSERT_EQ(connmgr_use_backend("scripted"), CONNMGR_OK);
    connmgr_script_destination d0{
        "GPRS", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_CELLULAR, "cmnet", nullptr, 0};
    connmgr_script_destination d1{"WAP",   CONNMGR_GUID_WAP, CONNMGR_TYPE_CELLULAR,
                                  "cmwap", nullptr,          0};
    ASSERT_EQ(connmgr_script_add(&d0), 0);
    ASSERT_EQ(connmgr_script_add(&d1), 1);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_set_access_point(1), 0); // system.iap_id 1
    ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    ASSERT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_EQ(ovk_engine_running(), 1);

    auto iap_id = [] {
        int v = -5;
        EXPECT_EQ(ovk_get_int_setting("system.iap_id", &v), 0);
        return v;
    };
    struct {
        i32 error;
        bool advance_clock; // a restart more than 1000 ms after the last one
        u32 new_attempts;   // connection attempts the reaction makes
        bool running_after;
        int iap_after; // system.iap_id: the access point the reconnection used
    } cases[] = {
        // Gateway pages: stop, reconnect to system.iap_id, restart once up.
        {OVK_ERR_GATEWAY_PAGES, true, 1, true, 1},
        // No connection: reconnect to the default destination, restart once up.
        {OVK_ERR_NO_CONNECTION, true, 1, true, 0},
        // Any other error: stop and restart at once, the connection kept.
        {4321, true, 0, true, 0},
        // The same within 1000 ms of that restart: refused, the engine stays down.
        {4321, false, 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        if (c.advance_clock) g_tick_offset += 1500;
        if (!ovk_engine_running()) {
            ASSERT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
            ASSERT_EQ(ovk_engine_running(), 1);
        }
        u32 attempts = connmgr_script_get_counts().establish;
        kx_frame_set_error(c.error);
        ASSERT_TRUE(wait_until([] { return engine_poll_error_state() == 0; }));
        if (c.running_after) {
            ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1 && engine_up(); }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(ovk_engine_running(), 0);
            EXPECT_FALSE(engine_up());
        }
        EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTED);
        EXPECT_EQ(connmgr_script_get_counts().establish - attempts, c.new_attempts);
        EXPECT_EQ(iap_id(), c.iap_after);
    }

    // Cancelled by the platform: disconnected, and nothing is restarted.
    g_tick_offset += 1500;
    ASSERT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_EQ(ovk_engine_running(), 1);
    u32 attempts = connmgr_script_get_counts().establish;
    kx_frame_set_error(OVK_ERR_CONNECTION_CANCELLED);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(engine_up());
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_IDLE);
    EXPECT_EQ(connmgr_script_get_counts().establish, attempts);
    EXPECT_EQ(on_thread([] { return ovk_ctl_restart_pending(); }), 0);
}

// A user's disconnect stops the engine and plans its restart; the next
// connection brings it back.
TEST_F(OvkEngine, DisconnectStopsTheEngineAndTheNextConnectionRestartsIt) {
    kx_time_set_tick_source(offset_tick);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(on_thread([] { return ovk_start_engine(); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    EXPECT_EQ(ovk_disconnect(), 0);
    EXPECT_EQ(ovk_engine_running(), 0);
    EXPECT_FALSE(engine_up());
    EXPECT_EQ(on_thread([] { return ovk_ctl_restart_pending(); }), 1);
    g_tick_offset += 1500; // the first start was a restart by the tick as well
    g_slow_since = std::chrono::duration_cast<std::chrono::milliseconds>(
                       clock_type::now().time_since_epoch())
                       .count();
    ASSERT_EQ(ovk_set_access_point(0), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    EXPECT_TRUE(engine_up());
    // Dialling anew at once: the engine stops, and its restart within 1000 ms
    // of the last one is refused until the next connection.
    EXPECT_EQ(on_thread([] { return ovk_connect(-1); }), 0);
    EXPECT_EQ(ovk_engine_running(), 0);
    ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ovk_engine_running(), 0);
    EXPECT_FALSE(engine_up());
    EXPECT_EQ(on_thread([] { return ovk_ctl_restart_pending(); }), 1);
    // Later, dialling anew brings it back once the connection is up.
    clock_at_real_pace();
    g_tick_offset += 1500;
    EXPECT_EQ(on_thread([] { return ovk_connect(-1); }), 0);
    ASSERT_TRUE(wait_until([] { return ovk_engine_running() == 1; }));
    EXPECT_TRUE(engine_up());
}

// ---- traffic ----

TEST_F(OvkEngine, TrafficIsTheSocketLayersTotals) {
    u32 rx = 0, tx = 0;
    EXPECT_EQ(ovk_get_traffic(&rx, &tx), -1);
    EXPECT_EQ(ovk_get_download_speed(), 0u);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_get_traffic(&rx, &tx), 0);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    u8 out[300];
    std::memset(out, 'a', sizeof out);
    kx_dev_tcp_param sp{out, sizeof out, 0, 0};
    kx_dev_op send_op{(u32)fds[0], 2, 0, KX_OP_TCP_SEND, 0, &sp, 0};
    i32 call = 1;
    ASSERT_EQ(kx_dev_call(&send_op, &call), 0);
    u8 in[120];
    kx_dev_tcp_param rp{in, sizeof in, 0, 0};
    kx_dev_op recv_op{(u32)fds[1], 2, 0, KX_OP_TCP_RECV, 0, &rp, 0};
    call = 1;
    ASSERT_EQ(kx_dev_call(&recv_op, &call), 0);
    close(fds[0]);
    close(fds[1]);

    u32 rx2 = 0, tx2 = 0;
    ASSERT_EQ(ovk_get_traffic(&rx2, &tx2), 0);
    EXPECT_EQ(rx2 - rx, 120u);
    EXPECT_EQ(tx2 - tx, 300u);
    // Either figure may be left out.
    u32 only = 0;
    EXPECT_EQ(ovk_get_traffic(&only, nullptr), 0);
    EXPECT_EQ(only, rx2);
    EXPECT_EQ(ovk_get_traffic(nullptr, &only), 0);
    EXPECT_EQ(only, tx2);
    EXPECT_EQ(ovk_get_traffic(nullptr, nullptr), 0);
    // Not on a cellular connection: the running-task table's sum (no tasks).
    EXPECT_EQ(ovk_get_download_speed(), 0u);
}

} // namespace
