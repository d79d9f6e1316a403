/*
 * Drives the public engine calls from the test's own thread while a real engine thread, brought up
 * by engine_init, does the work behind them. One fixture owns at most one engine per test.
 * Scripted task kinds from the fake task helpers replace the real ones where a test has to count
 * or steer what reaches the engine thread. A stop also takes down modules that other tests of the
 * binary use, so each one has to be followed by engine_api_test_env_after_stop. The second fixture
 * needs no engine and checks file deletion in a temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <fstream>
#include <string>

#include "base/kx_cfg.h"
#include "base/kx_engine_thread.h"
#include "base/kx_frame.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_msg.h"
#include "base/kx_speed_limit.h"
#include "engine/engine_api.h"
#include "peer/bt/bt_seed.h"
#include "peer/bt_task.h"
#include "sources/cm_global.h"
#include "sources/cm_settings.h"
#include "peer/bt_task.h"
#include "peer/emule/emule_task.h"
#include "engine/data_buffer.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "tests/engine/engine_fake_task.h"
#include "test_support.h"

namespace {

// A test that calls engine_init or engine_uninit directly has to keep started_ right itself. After
// a direct stop it also has to restore the shared modules, because TearDown does that only for an
// engine it stops itself.
class EngineApiTest : public ::testing::Test {
  protected:
    void SetUp() override { engine_api_test_env_up(); }
    void TearDown() override {
        // Stopping an engine that is down answers -1, so the stop is tried only when one is
        // running. It comes before fake_uninstall because the stop still destroys the remaining
        // tasks through the fake operations.
        if (started_) {
            EXPECT_EQ(engine_uninit(), 0);
            engine_api_test_env_after_stop();
        }
        fake_uninstall();
    }
    // A failed ASSERT leaves only this helper, not the test that called it. started_ then stays
    // false, and TearDown does not try to stop an engine that never came up.
    void start() {
        ASSERT_EQ(engine_init(nullptr), 0);
        started_ = true;
    }
    // If the stop fails, the ASSERT returns with started_ still true, so TearDown tries to stop
    // the engine once more.
    void stop() {
        ASSERT_EQ(engine_uninit(), 0);
        started_ = false;
        engine_api_test_env_after_stop();
    }
    bool started_ = false;
};

TEST_F(EngineApiTest, InitTwiceAnswersAlreadyInitialisedAndRestartsAfterUninit) {
    EXPECT_EQ(engine_uninit(), -1);
    start();
    EXPECT_EQ(engine_init(nullptr), ENGINE_ALREADY_INIT);
    // The running engine was left alone by the refused start.
    i32 count = 4;
    // count goes in as the capacity of ids, so the two have to agree. A capacity of 0 would be
    // refused as a bad argument before the engine was asked.
    u32 ids[4];
    EXPECT_EQ(engine_get_task_ids(&count, ids), TM_ERR_NO_TASK);
    // The start brought the settings store and the range module up on the
    // engine thread; the stop takes them down again.
    char value[KX_CFG_TEXT_MAX] = "";
    EXPECT_EQ(kx_cfg_get_string("range.data_unit_size", value), 0);
    EXPECT_STREQ(value, "16384");
    ASSERT_EQ(engine_uninit(), 0);
    started_ = false;
    // This has to be read before engine_api_test_env_after_stop, which brings the settings store
    // up again and would hide that the stop took it down.
    EXPECT_EQ(kx_cfg_get_string("range.data_unit_size", value), -1);
    engine_api_test_env_after_stop();
    // The helper restores modules, not the engine, so a stop is still refused. The start that
    // follows finds those modules already up and has to succeed all the same.
    EXPECT_EQ(engine_uninit(), -1);
    start();
    EXPECT_EQ(engine_get_task_ids(&count, ids), TM_ERR_NO_TASK);
}

TEST_F(EngineApiTest, DataBuffersAreServedOnlyWhileTheEngineRuns) {
    start();
    // Allocation and release happen in one job on the engine thread, so no buffer is still out
    // when the engine stops. The job's result is the allocation's answer, 0 on success.
    EXPECT_EQ(on_engine([] {
                  u32 len = 16384;
                  void *buf = nullptr;
                  i32 rc = data_buffer_alloc(&len, &buf);
                  if (rc == 0) data_buffer_free(len, &buf);
                  return rc;
              }),
              0);
    ASSERT_EQ(engine_uninit(), 0);
    started_ = false;
    // The stop took the pool down with the engine.
    u32 len = 16384;
    void *buf = nullptr;
    // Asked before the helper below brings the pool back. The pointer has to stay null as well, so
    // that a caller cannot take a failed allocation for a buffer.
    EXPECT_EQ(data_buffer_alloc(&len, &buf), -1);
    EXPECT_EQ(buf, nullptr);
    engine_api_test_env_after_stop();
}

TEST_F(EngineApiTest, CallsThatNeedTheEngineAnswerMinusOneWhileItIsDown) {
    engine_task_info info{};
    u32 id = 0;
    i32 a = 0, b = 0;
    EXPECT_EQ(engine_start_task(1), -1);
    EXPECT_EQ(engine_stop_task(1), -1);
    EXPECT_EQ(engine_destroy_task(1), -1);
    EXPECT_EQ(engine_get_task_info(1, &info), -1);
    EXPECT_EQ(engine_set_max_tasks(5), -1);
    EXPECT_EQ(engine_get_speed_limit(&a, &b), -1);
    // The speed is returned unsigned, so the -1 of the other calls shows here as all ones. That
    // keeps it apart from a real speed of 0.
    EXPECT_EQ(engine_get_download_speed(), 0xFFFFFFFFu);
    // Polling is the exception: with no engine there is no error to report, so it answers 0 and
    // not -1.
    EXPECT_EQ(engine_poll_error_state(), 0);
    // fake_create turns any failure into id 0; the code itself is available only through its
    // optional argument.
    EXPECT_EQ(fake_create(), 0u);
    EXPECT_EQ(engine_create_emule_task("ed2k://|file|a|1|00|/", 21, "d", 1, nullptr, 0, &id), -1);
}

// Argument errors come before the initialisation check and before anything
// reaches the engine thread: the engine is down here, so any post would
// answer -1.
TEST_F(EngineApiTest, ArgumentChecksOfTheCreatesRunOnTheCallersThreadFirst) {
    // Static arrays start zeroed and each is one byte longer than its fill, so the text stays
    // terminated. 512, 256 and 248 are the shortest lengths refused for a url or referer, a path
    // and a name.
    static char long_url[513];
    std::memset(long_url, 'u', 512);
    // 255 bytes is under the path limit, but the BitTorrent and eMule creates still refuse it
    // without a final '/': adding the separator would make it 256.
    static char path255[256];
    std::memset(path255, 'p', 255);
    static char path256[257];
    std::memset(path256, 'p', 256);
    static char name248[249];
    std::memset(name248, 'n', 248);
    u32 id = 0;
    const u8 tcid[20] = {1};
    const u32 indexes[1] = {0};
    // The calls run while this table is being built, and the loop afterwards only compares. Each
    // row spoils one argument and keeps the others valid, so the code points at that argument. The
    // same mistake can have different codes: a path of 256 bytes is 4201 from the url create but
    // 4112 from the eMule create.
    struct Case {
        const char *what;
        i32 got;
        i32 want;
    } cases[] = {
        {"url of 512 bytes",
         engine_create_task_by_url(long_url, 512, nullptr, 0, nullptr, 0, "d", 1, nullptr, 0, &id),
         4200},
        {"null url",
         engine_create_task_by_url(nullptr, 5, nullptr, 0, nullptr, 0, "d", 1, "", 0, &id), 4200},
        {"empty url", engine_create_task_by_url("", 1, nullptr, 0, nullptr, 0, "d", 1, "", 0, &id),
         4200},
        {"url length 0",
         engine_create_task_by_url("http://h/", 0, nullptr, 0, nullptr, 0, "d", 1, "", 0, &id),
         4200},
        {"referer of 512",
         engine_create_task_by_url("http://h/", 9, long_url, 512, nullptr, 0, "d", 1, "", 0, &id),
         4112},
        {"null referer with a length",
         engine_create_task_by_url("http://h/", 9, nullptr, 4, nullptr, 0, "d", 1, "", 0, &id),
         4112},
        {"cookie of 512",
         engine_create_task_by_url("http://h/", 9, nullptr, 0, long_url, 512, "d", 1, "", 0, &id),
         4112},
        {"path of 256",
         engine_create_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, path256, 256, "", 0,
                                   &id),
         4201},
        {"empty path",
         engine_create_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, "", 1, "", 0, &id),
         4201},
        {"name length not the name's",
         engine_create_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, "d", 1, "abc", 5, &id),
         4202},
        {"null name with a length",
         engine_create_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, "d", 1, nullptr, 3, &id),
         4202},
        {"name of 248",
         engine_create_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, "d", 1, name248, 248,
                                   &id),
         4202},
        {"null task id",
         engine_create_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, "d", 1, "", 0, nullptr),
         4112},
        {"continue with an empty name",
         engine_create_continue_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, "d", 1, "", 0,
                                            &id),
         4202},
        {"continue with a null name",
         engine_create_continue_task_by_url("http://h/", 9, nullptr, 0, nullptr, 0, "d", 1, nullptr,
                                            0, &id),
         4202},
        {"tcid null", engine_create_task_by_tcid(nullptr, 10, "n", 1, "d", 1, &id), 4205},
        {"tcid path empty", engine_create_task_by_tcid(tcid, 10, "n", 1, "", 0, &id), 4201},
        {"tcid null name", engine_create_task_by_tcid(tcid, 10, nullptr, 1, "d", 1, &id), 4202},
        {"tcid name of 248", engine_create_task_by_tcid(tcid, 10, name248, 248, "d", 1, &id), 4202},
        {"continue tcid null id",
         engine_create_continue_task_by_tcid(tcid, "n", 1, "d", 1, nullptr), 4112},
        {"tcid+gcid size 0", engine_create_task_by_tcid_gcid(tcid, 0, tcid, "n", 1, "d", 1, &id),
         4112},
        {"tcid+gcid null gcid",
         engine_create_task_by_tcid_gcid(tcid, 5, nullptr, "n", 1, "d", 1, &id), 4112},
        {"bt torrent length not its own",
         engine_create_bt_task("a.torrent", 20, "dir/", 4, indexes, 1, 0, &id), 4112},
        {"bt null download path",
         engine_create_bt_task("a.torrent", 9, nullptr, 4, indexes, 1, 0, &id), 4112},
        {"bt no files", engine_create_bt_task("a.torrent", 9, "dir/", 4, indexes, 0, 0, &id), 4112},
        {"bt 255 without '/'",
         engine_create_bt_task("a.torrent", 9, path255, 255, indexes, 1, 0, &id), 4201},
        {"emule path of 256",
         engine_create_emule_task("ed2k://x", 8, path256, 256, nullptr, 0, &id), 4112},
        {"emule 255 without '/'",
         engine_create_emule_task("ed2k://x", 8, path255, 255, nullptr, 0, &id), 4201},
        {"emule null link", engine_create_emule_task(nullptr, 8, "d", 1, nullptr, 0, &id), 4112},
        {"emule null name with a length",
         engine_create_emule_task("ed2k://x", 8, "d", 1, nullptr, 4, &id), 4202},
    };
    // EXPECT instead of ASSERT lets the remaining rows be compared after a mismatch, and the row's
    // text says which one failed.
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// A text given by pointer and length is read no further than its length:
// every create gets its texts in heap blocks of exactly that many bytes, with
// no terminator after them (the sanitizer sees any read beyond). The engine
// is down, so a create whose checks pass answers -1.
TEST_F(EngineApiTest, CreatesReadNoTextBeyondItsLength) {
    // The block is exactly strlen bytes long, so the terminator is left out on purpose. The
    // caller's unique_ptr keeps it alive until the test ends, past every call that reads it.
    auto exact = [](const char *text) {
        size_t n = std::strlen(text);
        std::unique_ptr<char[]> block(new char[n]);
        std::memcpy(block.get(), text, n);
        return block;
    };
    // The lengths passed below are written by hand and have to match these texts: 18 for the url,
    // 9 for the torrent, 51 for the link (17 bytes, 32 digits and the closing two). One too many
    // would read past the block and fail the test for the wrong reason.
    auto url = exact("http://127.0.0.1/a"), ref = exact("r"), cookie = exact("c"),
         path = exact("dir"), name = exact("name"), torrent = exact("x.torrent"),
         link = exact("ed2k://|file|a|1|00000000000000000000000000000000|/");
    const u8 tcid[20] = {1};
    const u32 indexes[1] = {0};
    u32 id = 0;
    EXPECT_EQ(engine_create_task_by_url(url.get(), 18, ref.get(), 1, cookie.get(), 1, path.get(), 3,
                                        name.get(), 4, &id),
              -1);
    EXPECT_EQ(engine_create_continue_task_by_url(url.get(), 18, nullptr, 0, nullptr, 0, path.get(),
                                                 3, name.get(), 4, &id),
              -1);
    EXPECT_EQ(engine_create_task_by_tcid(tcid, 10, name.get(), 4, path.get(), 3, &id), -1);
    EXPECT_EQ(engine_create_bt_task(torrent.get(), 9, path.get(), 3, indexes, 1, 0, &id), -1);
    EXPECT_EQ(engine_create_emule_task(link.get(), 51, path.get(), 3, name.get(), 4, &id), -1);
    // A terminator inside a name's or a torrent path's length is refused.
    EXPECT_EQ(engine_create_task_by_url(url.get(), 18, nullptr, 0, nullptr, 0, path.get(), 3,
                                        "na\0e", 4, &id),
              DT_ERR_INVALID_FILE_NAME);
    // The literal is x, a zero byte and .torrent, so a length of 9 takes in the zero at index 1.
    // The refusal comes from the argument check, since an accepted call would answer -1 here.
    EXPECT_EQ(engine_create_bt_task("x\0.torrent", 9, path.get(), 3, indexes, 1, 0, &id),
              TM_ERR_INVALID_PARAMETER);
}

// No engine is started, so a -1 in a row would mean that its argument check was skipped or came
// too late. Id 3 belongs to no task; it is there because it is not 0, which leaves the other
// argument as the only mistake.
TEST_F(EngineApiTest, ArgumentChecksOfTheOtherCalls) {
    engine_task_info info{};
    bt_sub_file_status st{};
    char buf[8];
    // len is the capacity of buf on the way in, so 0 means there is no room for a name. count
    // plays the same part for ids below.
    i32 len = 0;
    i32 a = 0;
    u8 tcid[20];
    u32 ids[2];
    i32 count = 0;
    // The last field is the callback. The url and its length of 17 are valid, so the missing
    // callback is the only reason for the refusal.
    mini_http_request req{"http://127.0.0.1/", 17, nullptr, 0, nullptr};
    u32 job = 0;
    // Several rows sit just outside a range: 0 and 17 tasks are refused here, while SettingsCalls
    // has 16 accepted. A speed limit of 0 is refused, whereas -1 is valid and means no limit.
    struct Case {
        const char *what;
        i32 got;
        i32 want;
    } cases[] = {
        {"start id 0", engine_start_task(0), 4107},
        {"stop id 0", engine_stop_task(0), 4107},
        {"destroy id 0", engine_destroy_task(0), 4107},
        {"info id 0", engine_get_task_info(0, &info), 4107},
        {"info null out", engine_get_task_info(3, nullptr), 4112},
        {"file name size 0", engine_get_task_file_name(3, buf, &len), 4112},
        {"tcid null out", engine_get_task_tcid(3, nullptr), 4112},
        {"tcid id 0", engine_get_task_tcid(0, tcid), 4107},
        {"bt file index all ones", engine_get_bt_sub_file_info(3, 0xFFFFFFFFu, &st), 4112},
        {"max tasks 0", engine_set_max_tasks(0), 4112},
        {"max tasks 17", engine_set_max_tasks(17), 4112},
        {"speed limit 0", engine_set_speed_limit(0, -1), 4112},
        {"speed limit null", engine_get_speed_limit(&a, nullptr), 4112},
        {"connections 201", engine_set_max_connections(201), 4112},
        {"task ids capacity 0", engine_get_task_ids(&count, ids), 4112},
        {"http get without callback", engine_http_get(&req, &job), 4112},
        {"http cancel 0", engine_http_cancel(0), 4112},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(EngineApiTest, A512ByteUrlNeverReachesTheEngineThread) {
    // With the fake kind installed, a create that gets through is counted and needs neither a real
    // url nor an existing folder.
    fake_install(TASK_KIND_P2SP);
    start();
    static char long_url[513];
    std::memset(long_url, 'u', 512);
    u32 id = 0;
    EXPECT_EQ(
        engine_create_task_by_url(long_url, 512, nullptr, 0, nullptr, 0, "d", 1, nullptr, 0, &id),
        4200);
    // The counter goes up inside the kind's create operation, so 0 shows that the call was refused
    // before it got that far.
    EXPECT_EQ(g_fake.creates.load(), 0u);
    // A url of 511 bytes and an empty name pass the checks.
    EXPECT_EQ(
        engine_create_task_by_url(long_url, 511, nullptr, 0, nullptr, 0, "d", 1, nullptr, 0, &id),
        0);
    EXPECT_EQ(g_fake.creates.load(), 1u);
    // The task is left alive here. TearDown's stop destroys it while the fake operations are still
    // installed.
    EXPECT_NE(id, 0u);
}

// With BitTorrent switched off no torrent task can be made, and the create
// says so; P2SP and eMule creates are checked like any other.
TEST_F(EngineApiTest, CreatesOfKindsThisEngineLacksFailCleanly) {
    start();
    const u8 tcid[20] = {1};
    const u32 indexes[1] = {0};
    // 77 is a marker: a create that fails must leave the caller's id as it was, which is checked
    // after the last of them.
    u32 id = 77;
    // No fake kind is installed here, so in spite of its name this helper makes an ordinary url
    // create through the real P2SP kind. It asks for the folder "downloads", and the missing
    // folder is what gets refused.
    EXPECT_EQ(fake_create(), 0u);
    i32 rc = 0;
    fake_create(&rc);
    EXPECT_EQ(rc, DT_ERR_INVALID_FILE_PATH); // the folder "d" does not exist
    EXPECT_EQ(engine_create_task_by_tcid(tcid, 10, "n", 1, "d", 1, &id), DT_ERR_INVALID_FILE_PATH);
    EXPECT_EQ(engine_create_bt_task("a.torrent", 9, "dir", 3, indexes, 1, 0, &id),
              BT_ERR_DOWNLOAD_OFF);
    EXPECT_EQ(engine_create_emule_task("ed2k://x", 8, "dir", 3, nullptr, 0, &id),
              DT_ERR_INVALID_FILE_PATH); // the folder "dir" does not exist
    EXPECT_EQ(id, 77u);
    i32 count = 2;
    u32 ids[2];
    EXPECT_EQ(engine_get_task_ids(&count, ids), TM_ERR_NO_TASK);
    // Nothing left pending: a further create is admitted and refused the same way.
    fake_create(&rc);
    EXPECT_EQ(rc, DT_ERR_INVALID_FILE_PATH);
    EXPECT_EQ(engine_stub_not_implemented(), 2058);
}

TEST_F(EngineApiTest, SettingsCalls) {
    start();
    // The connection limit reaches the connect managers, capped at 20.
    auto limit = [] {
        // The limit in force lives in one of two places, depending on whether the global strategy
        // is on. It is read on the engine thread, which owns that state while the engine runs.
        return on_engine([] {
            return (i32)(gcm_is_strategy_on() ? gcm_get()->max_pipes : cm_setting(CMS_MAX_PIPE_NUM));
        });
    };
    // 44 is accepted by the call and only then cut to 20 on its way to the connect managers. 3 is
    // under the cap and arrives unchanged.
    EXPECT_EQ(engine_set_max_connections(44), 0);
    EXPECT_EQ(limit(), 20);
    EXPECT_EQ(engine_set_max_connections(3), 0);
    EXPECT_EQ(limit(), 3);
    EXPECT_EQ(engine_set_max_tasks(16), 0);
    EXPECT_EQ(on_engine([] { return (i32)tm_max_tasks(); }), 16);
    EXPECT_EQ(engine_set_speed_limit(-1, -1), 0);
    i32 down = 0, up = 0;
    EXPECT_EQ(engine_get_speed_limit(&down, &up), 0);
    EXPECT_EQ(down, 0x3FFFFF); // no limit
    EXPECT_EQ(up, 0x3FFFFF);
    EXPECT_EQ(on_engine([] { return (i32)kx_speed_limit_get_receive_size(); }),
              (i32)KX_LIMIT_RECV_SIZE_FREE);
    // 300 KB is 307200 bytes and half of that is 153600. Rounded down to whole steps of 8192 this
    // gives 18 steps, or 147456 bytes, the receive size expected below.
    EXPECT_EQ(engine_set_speed_limit(300, 40), 0);
    EXPECT_EQ(engine_get_speed_limit(&down, &up), 0);
    EXPECT_EQ(down, 300);
    EXPECT_EQ(up, 40);
    // The limiter took the download limit: half of it per receive, in 8 KB steps.
    EXPECT_EQ(on_engine([] { return (i32)kx_speed_limit_get_receive_size(); }), 147456);
    // Starts at 0 so that a lookup that writes nothing cannot pass for the stored upload limit of
    // 40.
    i32 stored = 0;
    EXPECT_EQ(kx_cfg_get_int("system.upload_limit_speed", &stored), 0);
    EXPECT_EQ(stored, 40);
    // Modes end at 5, so 6 is the first one refused. The call rejects it outright, unlike a bad
    // value found in the settings store, which is replaced by a default.
    EXPECT_EQ(engine_set_encoding_mode(6), 15368);
    EXPECT_EQ(engine_set_encoding_mode(1), 0);
    // No task has run, so the speed is a real 0 and not the all ones of an engine that is down.
    EXPECT_EQ(engine_get_download_speed(), 0u);
}

TEST_F(EngineApiTest, ProxySettingsLandInTheSettingsStoreAtStart) {
    engine_proxy_settings proxy{};
    std::strcpy(proxy.host, "127.0.0.1");
    std::strcpy(proxy.user, "me");
    std::strcpy(proxy.password, "pw");
    proxy.port = 8080;
    proxy.type = 2;
    // start() passes no proxy, so the engine is started directly here and started_ has to be set
    // by hand for TearDown to stop it.
    ASSERT_EQ(engine_init(&proxy), 0);
    started_ = true;
    char value[KX_CFG_TEXT_MAX] = "";
    // The port and the type are given as numbers, but the store hands them back as text.
    struct {
        const char *key;
        const char *want;
    } keys[] = {{"proxy.host", "127.0.0.1"},
                {"proxy.user", "me"},
                {"proxy.password", "pw"},
                {"proxy.port", "8080"},
                {"proxy.type", "2"}};
    for (const auto &k : keys) {
        // Overwritten before each lookup, so that a lookup that answers 0 without writing cannot
        // pass on the previous key's value.
        std::strcpy(value, "unset");
        EXPECT_EQ(kx_cfg_get_string(k.key, value), 0) << k.key;
        EXPECT_STREQ(value, k.want) << k.key;
    }
}

TEST_F(EngineApiTest, ErrorStateStopsMostCallsButNotStopAndDestroy) {
    fake_install(TASK_KIND_P2SP);
    start();
    // The task has to exist before the error is set, because creates are refused from then on.
    u32 id = fake_create();
    ASSERT_NE(id, 0u);
    kx_frame_set_error(2548);
    EXPECT_EQ(engine_poll_error_state(), 2548);
    engine_task_info info{};
    EXPECT_EQ(engine_start_task(id), 2548);
    EXPECT_EQ(engine_get_task_info(id, &info), 2548);
    EXPECT_EQ(engine_set_max_tasks(3), 2548);
    i32 rc = 0;
    fake_create(&rc);
    EXPECT_EQ(rc, 2548);
    // The task was never started, so this is the engine's normal answer. It shows that the stop
    // was really carried out and not turned away with 2548 like the calls above.
    EXPECT_EQ(engine_stop_task(id), TM_ERR_TASK_NOT_RUNNING);
    EXPECT_EQ(engine_destroy_task(id), 0);
    EXPECT_EQ(g_fake.destroys.load(), 1u);
    stop();
    // The stop clears the error as well, otherwise the next engine would start out refusing calls.
    EXPECT_EQ(engine_poll_error_state(), 0);
    EXPECT_EQ(kx_frame_get_error(), 0);
}

TEST_F(EngineApiTest, UninitStopsAndDestroysEveryTask) {
    fake_install(TASK_KIND_P2SP);
    start();
    // Only b is started below, so the stop meets both running and idle tasks. The count of 3
    // destroys also proves that a and b were created, although only c is checked here.
    u32 a = fake_create(), b = fake_create(), c = fake_create();
    ASSERT_NE(c, 0u);
    EXPECT_EQ(engine_start_task(b), 0);
    stop();
    EXPECT_EQ(g_fake.destroys.load(), 3u);
    EXPECT_EQ(g_fake.live.load(), 0u);
    (void)a;
}

// A loop error with tasks left ends the engine thread before anyone could stop
// them: the stop drops them (their kind frees them), takes every module down
// so that the engine starts again, and reports that tasks were left.
TEST_F(EngineApiTest, LoopErrorWithTasksLeftStopsCleanlyAndTheEngineStartsAgain) {
    fake_install(TASK_KIND_P2SP);
    start();
    u32 idle = fake_create(), running = fake_create();
    ASSERT_NE(running, 0u);
    ASSERT_EQ(engine_start_task(running), 0);
    // The failure is raised from a job on the engine thread. The job's own answer of 0 still
    // reaches this thread, because the loop ends only after the job has returned.
    ASSERT_EQ(on_engine([] { return kx_frame_fail(kx_frame_thread(), 2548); }), 0);
    // The thread ends by itself some time after the job, so its state is polled for up to 3
    // seconds.
    ASSERT_TRUE(wait_until([] { return kx_frame_thread_state() == KX_THREAD_STOPPED; }, 3000));
    EXPECT_EQ(g_fake.live.load(), 0u); // dropped by their kind as the thread ended
    // The thread is gone, but the stop is still needed to take the modules down. It succeeds with
    // a code other than 0, which is why stop(), which insists on 0, cannot be used here.
    EXPECT_EQ(engine_uninit(), TM_ERR_TASK_IS_RUNNING);
    started_ = false;
    engine_api_test_env_after_stop();
    // -1 shows that the stop before it was complete in spite of the code it returned.
    EXPECT_EQ(engine_uninit(), -1);
    start();
    EXPECT_NE(fake_create(), 0u);
    stop();
    EXPECT_EQ(g_fake.live.load(), 0u);
    (void)idle;
}

// An engine whose P2SP data manager leaves a slot of its table empty does not
// start: that pipe data would be dropped with a success answer.
TEST_F(EngineApiTest, StartRefusesAnIncompleteDataInterfaceTable) {
    // Empty braces leave every slot of the table null.
    static const dm_data_ops holed = {};
    dm_interface_set_p2sp_data_ops(&holed);
    EXPECT_EQ(engine_init(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(engine_uninit(), -1);
    // started_ is still false after the refused start, so TearDown will not restore the shared
    // modules and the test does it here.
    engine_api_test_env_after_stop();
    // Null withdraws the test's table, and the next start succeeds again.
    dm_interface_set_p2sp_data_ops(nullptr);
    start();
    EXPECT_EQ(dm_interface_table_complete(dm_interface_get_bt_sub_file_ops()), 1);
    stop();
    EXPECT_EQ(dm_interface_table_complete(dm_interface_get_bt_sub_file_ops()), 0);
}

// Each kind's module registers the kind (and its pipes' task lookup) at its
// start and takes it back at its stop.
TEST_F(EngineApiTest, KindsComeAndGoWithTheirModules) {
    // Read directly from the test thread, which is fine while no engine thread exists. Between
    // start and stop the same lookups go through on_engine.
    for (u32 kind : {TASK_KIND_P2SP, TASK_KIND_BT, TASK_KIND_EMULE})
        EXPECT_EQ(tm_registered_kind(kind), nullptr) << kind;
    EXPECT_EQ(pipe_owner_task_getter(DM_KIND_BT_PIECE), nullptr);
    start();
    EXPECT_EQ(on_engine([] { return tm_registered_kind(TASK_KIND_P2SP) != nullptr; }), 1);
    EXPECT_EQ(on_engine([] { return tm_registered_kind(TASK_KIND_BT) != nullptr; }), 1);
    EXPECT_EQ(on_engine([] { return tm_registered_kind(TASK_KIND_EMULE) != nullptr; }), 1);
    EXPECT_EQ(on_engine([] { return pipe_owner_task_getter(DM_KIND_BT_PIECE) != nullptr; }), 1);
    EXPECT_EQ(on_engine([] { return pipe_owner_task_getter(DM_KIND_P2SP) != nullptr; }), 1);
    static const tm_kind_ops other = {};
    // BT is already taken by its own module, so a second registration clashes even with an empty
    // table.
    EXPECT_EQ(on_engine([] { return tm_register_kind(TASK_KIND_BT, &other); }),
              TM_ERR_OPERATION_CLASH);
    EXPECT_EQ(on_engine([] { return tm_register_kind(TM_KIND_COUNT, &other); }),
              TM_ERR_INVALID_PARAMETER);
    // P2SP is taken as well, yet the answer is about the parameter: the null table is noticed
    // before the clash.
    EXPECT_EQ(on_engine([] { return tm_register_kind(TASK_KIND_P2SP, nullptr); }),
              TM_ERR_INVALID_PARAMETER);
    stop();
    for (u32 kind : {TASK_KIND_P2SP, TASK_KIND_BT, TASK_KIND_EMULE})
        EXPECT_EQ(tm_registered_kind(kind), nullptr) << kind;
    EXPECT_EQ(pipe_owner_task_getter(DM_KIND_BT_SUB_FILE), nullptr);
}

// The BitTorrent module brings the engine's own torrent parser up (its pools,
// the window and default mode of the settings store; a stored mode beyond 5
// falls back to 1) and takes it down; the HTTP service answers only while the
// engine runs, and its unknown jobs are -1.
TEST_F(EngineApiTest, StartSetsUpTheTorrentParserAndTheHttpService) {
    EXPECT_EQ(bt_seed_engine_module()->seed_pool, nullptr);
    start();
    EXPECT_EQ(on_engine([] {
                  bt_seed_module *m = bt_seed_engine_module();
                  return m->seed_pool && m->file_pool && m->window_size == 1024 &&
                         m->default_mode == 1;
              }),
              1);
    // 77 is a well-formed number for a job that does not exist, hence -1. Job 0 would be refused
    // as an argument with 4112.
    EXPECT_EQ(engine_http_cancel(77), -1);
    // The module reads these settings only when it starts, so it is taken down and up again inside
    // one job. The window goes from 1024 to the stored 4096, while mode 9 is above 5 and becomes
    // 1.
    EXPECT_EQ(on_engine([] {
                  // What a hand-edited store would hold at the next start.
                  kx_cfg_set_int("bt.encoding_switch_mode", 9);
                  kx_cfg_set_int("bt.seed_read_max_len", 4096);
                  bt_module_uninit();
                  i32 rc = bt_module_init();
                  bt_seed_module *m = bt_seed_engine_module();
                  return rc == 0 && m->window_size == 4096 && m->default_mode == 1;
              }),
              1);
    stop();
    EXPECT_EQ(bt_seed_engine_module()->seed_pool, nullptr);
    EXPECT_EQ(bt_seed_engine_module()->file_pool, nullptr);
    // This request has a callback, so it passes the argument check and the -1 below can only mean
    // that the engine is down.
    mini_http_request req{"http://127.0.0.1/", 17, nullptr, 0, [](u32, u32, void *) {}};
    u32 job = 0;
    EXPECT_EQ(engine_http_get(&req, &job), -1);
}

TEST_F(EngineApiTest, StopReleasesACallerLeftWaitingForATeardown) {
    fake_install(TASK_KIND_P2SP);
    start();
    // Set after fake_install, which puts the mode back to a normal create. In this mode the create
    // hands back a task together with an error, and its caller waits for a teardown that nobody
    // finishes.
    g_fake.create_mode = FAKE_CREATE_FAIL_ASYNC;
    std::atomic<i32> result{0};
    std::thread caller([&] {
        i32 rc = 0;
        fake_create(&rc);
        result = rc;
    });
    // Waits until the create has reached the fake kind. If the stop came first, the caller could
    // be turned away at once and the blocked case would go untested.
    wait_until([] { return g_fake.creates.load() != 0; }, 3000);
    ASSERT_EQ(g_fake.creates.load(), 1u);
    // The teardown never ends; stopping the engine must not leave the caller blocked.
    stop();
    // The join returns only if the stop woke the caller. The result is then the create's own
    // error, 4218, as set by fake_install.
    caller.join();
    EXPECT_EQ(result.load(), 4218);
}

TEST_F(EngineApiTest, IdentityConstants) {
    EXPECT_STREQ(engine_get_version(), "1.3.3.8");
    char buf[16];
    EXPECT_EQ(engine_copy_version(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1.3.3.8");
    // The version has 7 characters and needs 8 bytes with its terminator, so a buffer of 7 is just
    // too small.
    EXPECT_EQ(engine_copy_version(buf, 7), TM_ERR_INVALID_PARAMETER);
    EXPECT_EQ(engine_copy_partner_id(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "20010000");
    EXPECT_EQ(engine_get_client_flag(), 0x10000000u);
    EXPECT_EQ(engine_get_p2p_client_code(), 339967u);
    u32 rx = 1, tx = 1;
    // Either output may be null, so a caller can ask for one direction only.
    EXPECT_EQ(engine_get_traffic_totals(&rx, nullptr), 0);
    EXPECT_EQ(engine_get_traffic_totals(nullptr, &tx), 0);
}

TEST_F(EngineApiTest, MemoryInitBringsUpTheNodePoolsAndUninitTakesThemDown) {
    // SetUp has already brought the memory up, so this call shows that a repeated init is
    // accepted. Inits are not counted: the single uninit below takes the pools down.
    ASSERT_EQ(engine_memory_init(), 0);
    kx_list l;
    ASSERT_EQ(kx_list_init(&l), 0);
    // The list's own address is only a convenient pointer to store. What matters is that the push
    // needs a node from the pools.
    EXPECT_EQ(kx_list_push_back(&l, &l), 0);
    EXPECT_EQ(kx_list_clear(&l), 0);
    EXPECT_EQ(engine_memory_uninit(), 0);
    EXPECT_EQ(kx_list_push_back(&l, &l), -1);
    // Back up for the rest of this binary.
    ASSERT_EQ(engine_memory_init(), 0);
    EXPECT_EQ(kx_list_push_back(&l, &l), 0);
    EXPECT_EQ(kx_list_clear(&l), 0);
}

TEST_F(EngineApiTest, MemoryIsNotTakenDownUnderARunningEngine) {
    start();
    EXPECT_EQ(engine_memory_uninit(), ENGINE_THREAD_NOT_ENDED);
    // Nothing was freed: the pools still serve, here and on the engine thread.
    kx_list l;
    ASSERT_EQ(kx_list_init(&l), 0);
    EXPECT_EQ(kx_list_push_back(&l, &l), 0);
    EXPECT_EQ(kx_list_clear(&l), 0);
    // The inner list is cleared before it goes out of scope, so its node is back in the pool when
    // the job ends.
    EXPECT_EQ(on_engine([] {
                  kx_list inner;
                  i32 rc = kx_list_init(&inner);
                  if (rc == 0) rc = kx_list_push_back(&inner, &inner);
                  if (rc == 0) rc = kx_list_clear(&inner);
                  return rc;
              }),
              0);
    stop();
    // Once the thread has ended the memory can go, and come back for the rest
    // of this binary.
    EXPECT_EQ(engine_memory_uninit(), 0);
    ASSERT_EQ(engine_memory_init(), 0);
}

// ---- deleting a task's files ----

class DeleteTaskFiles : public ::testing::Test {
  protected:
    // Each test works in a fresh folder that is also made the program directory. The deletions are
    // called with no engine started.
    void SetUp() override {
        dir_ = make_temp_dir("engine_files_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
    }
    void TearDown() override {
        // The program directory is reset before the folder is removed, so it never points at a
        // deleted folder.
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    // The temporary stream closes at the end of the statement, so the one-byte file is complete
    // before the next call looks for it.
    void make(const std::string &name) { std::ofstream(dir_ + "/" + name) << "x"; }
    bool exists(const std::string &name) {
        struct stat st;
        return stat((dir_ + "/" + name).c_str(), &st) == 0;
    }
    std::string dir_;
};

// While the final file exists, the .qv and .qv.cfg files beside it are left alone, even though
// their names are built from the same name.
TEST_F(DeleteTaskFiles, FinishedDownloadLosesOnlyItsFinalFile) {
    make("a.mp3");
    make("a.mp3.qv");
    make("a.mp3.qv.cfg");
    EXPECT_EQ(engine_delete_task_files(dir_.c_str(), "a.mp3"), 0);
    EXPECT_FALSE(exists("a.mp3"));
    EXPECT_TRUE(exists("a.mp3.qv"));
    EXPECT_TRUE(exists("a.mp3.qv.cfg"));
}

TEST_F(DeleteTaskFiles, UnfinishedDownloadLosesItsDataAndProgressFiles) {
    make("b.bin.qv");
    make("b.bin.qv.cfg");
    // Another download's data file, there to show that files are picked by exact name and not by
    // their ending.
    make("other.qv");
    // The folder is accepted with a final separator here and without one in the other tests.
    std::string with_sep = dir_ + "/";
    EXPECT_EQ(engine_delete_task_files(with_sep.c_str(), "b.bin"), 0);
    EXPECT_FALSE(exists("b.bin.qv"));
    EXPECT_FALSE(exists("b.bin.qv.cfg"));
    EXPECT_TRUE(exists("other.qv"));
    // Only the progress file left: it goes, and the missing data file is the answer.
    make("c.bin.qv.cfg");
    // The answer reports the missing data file even though the progress file was deleted, so an
    // error does not mean that nothing changed.
    EXPECT_EQ(engine_delete_task_files(dir_.c_str(), "c.bin"), KX_FILE_ERR_NOT_FOUND);
    EXPECT_FALSE(exists("c.bin.qv.cfg"));
}

TEST_F(DeleteTaskFiles, BadArgumentsDeleteNothing) {
    make("d.bin");
    std::string missing = dir_ + "/nope";
    // 248 bytes is also the shortest name that the creates refuse.
    static char long_name[249];
    std::memset(long_name, 'n', 248);
    struct Case {
        const char *what;
        const char *path;
        const char *name;
    } cases[] = {
        {"null name", dir_.c_str(), nullptr},
        {"null path", nullptr, "d.bin"},
        {"missing directory", missing.c_str(), "d.bin"},
        {"name with a separator", dir_.c_str(), "x/d.bin"},
        {"empty name", dir_.c_str(), ""},
        {"name of 248", dir_.c_str(), long_name},
    };
    for (const Case &c : cases)
        EXPECT_EQ(engine_delete_task_files(c.path, c.name), TM_ERR_INVALID_PARAMETER) << c.what;
    EXPECT_TRUE(exists("d.bin"));
}

} // namespace
