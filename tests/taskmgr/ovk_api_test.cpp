// The API's calling scheme, start and end, settings in ovk.cfg, and the
// network functions, driven through the public header in a fresh program
// directory per test.
#include "taskmgr/ovk_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "base/kx_codec.h"
#include "base/kx_file.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "platform/connmgr.h"
#include "platform/serial.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_net.h"
#include "taskmgr/ovk_thread.h"
#include "tests/taskmgr/scripted_gprs.h"
#include "test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Every posted function, called with valid-looking arguments; each answers an
// int (value getters: their result compared with their failure value).
struct posted {
    const char *name;
    std::function<i64()> call;
    i64 failure; // what it answers before ovk_init
};

// The arguments are static because the stored functions run after this one has returned, and
// lambdas without a capture can only name such variables. The two callbacks are locals, so the
// entries that use them capture copies. Getters that return a pointer are reduced to 0 for null
// and 1 for anything else, which lets a single number describe the failure of every entry.
std::vector<posted> posted_functions() {
    static char text[64];
    static int number;
    static u32 count;
    static ovk_task_info info;
    static ovk_running_task_status status;
    static ovk_bt_sub_file_info sub;
    static ovk_create_task_param param;
    // The release entry gets this as null, since get_torrent_info is refused wherever the table is
    // used.
    static ovk_torrent_seed_info *seed;
    static u8 ed2k[OVK_ED2K_INFO_SIZE];
    static ovk_http_request req;
    auto net_cb = [](int, int, u32) { return 0; };
    auto task_cb = [](u32, const ovk_task_info *) { return 0; };
    return {
        {"set_network_callback", [=] { return ovk_set_network_callback(net_cb); }, -1},
        {"set_access_point", [] { return ovk_set_access_point(0); }, -1},
        {"disconnect", [] { return ovk_disconnect(); }, -1},
        {"get_network_state", [] { return ovk_get_network_state(); }, 0},
        {"get_ui_access_point", [] { return ovk_get_ui_access_point(&number); }, -1},
        {"get_download_speed", [] { return (i64)ovk_get_download_speed(); }, 0},
        {"set_encoding_mode", [] { return ovk_set_encoding_mode(2); }, -1},
        {"set_download_path", [] { return ovk_set_download_path("/tmp", 4); }, -1},
        {"get_download_path", [] { return ovk_get_download_path() == nullptr ? 0 : 1; }, 0},
        {"set_task_event_callback", [=] { return ovk_set_task_event_callback(task_cb); }, -1},
        {"set_max_running_tasks", [] { return ovk_set_max_running_tasks(5); }, -1},
        {"get_max_running_tasks", [] { return (i64)ovk_get_max_running_tasks(); }, 0},
        {"set_download_speed_limit", [] { return ovk_set_download_speed_limit(10); }, -1},
        {"get_download_speed_limit", [] { return ovk_get_download_speed_limit(); }, 0},
        {"set_task_auto_start", [] { return ovk_set_task_auto_start(1); }, -1},
        {"get_task_auto_start", [] { return ovk_get_task_auto_start(); }, 0},
        {"set_download_piece_size", [] { return ovk_set_download_piece_size(200); }, -1},
        {"get_download_piece_size", [] { return (i64)ovk_get_download_piece_size(); }, 300},
        {"set_prompt_tone_mode", [] { return ovk_set_prompt_tone_mode(2); }, -1},
        {"get_prompt_tone_mode", [] { return ovk_get_prompt_tone_mode(); }, 0},
        {"set_string_setting", [] { return ovk_set_string_setting("ui.a", "b"); }, -1},
        {"get_string_setting", [] { return ovk_get_string_setting("ui.a", text); }, -1},
        {"get_int_setting", [] { return ovk_get_int_setting("ui.n", &number); }, -1},
        {"set_bool_setting", [] { return ovk_set_bool_setting("ui.b", 1); }, -1},
        {"get_bool_setting", [] { return ovk_get_bool_setting("ui.b", &number); }, -1},
        {"create_task", [] { return ovk_create_task(&param, &count); }, -1},
        {"start_task", [] { return ovk_start_task(1); }, -1},
        {"stop_task", [] { return ovk_stop_task(1); }, -1},
        {"delete_task", [] { return ovk_delete_task(1, 0); }, -1},
        {"rename_task_file", [] { return ovk_rename_task_file(1, "a", 1); }, -1},
        {"get_task_info", [] { return ovk_get_task_info(1, &info); }, -1},
        {"get_running_task_status", [] { return ovk_get_running_task_status(1, &status); }, -1},
        {"get_task_url", [] { return ovk_get_task_url(1) == nullptr ? 0 : 1; }, 0},
        {"get_task_cid", [] { return ovk_get_task_cid(1) == nullptr ? 0 : 1; }, 0},
        {"get_task_seed_path", [] { return ovk_get_task_seed_path(1) == nullptr ? 0 : 1; }, 0},
        {"get_bt_sub_file_info", [] { return ovk_get_bt_sub_file_info(1, 0, &sub); }, -1},
        {"get_task_user_data", [] { return ovk_get_task_user_data(1, text, &count); }, -1},
        {"get_task_id_list", [] { return ovk_get_task_id_list(0, nullptr, &count); }, -1},
        {"tree_create_node", [] { return ovk_tree_create_node(1, "d", 1, &count); }, -1},
        {"tree_delete_node", [] { return ovk_tree_delete_node(2); }, -1},
        {"tree_move_node_up", [] { return ovk_tree_move_node_up(2, 1); }, -1},
        {"tree_get_children", [] { return ovk_tree_get_children(1, nullptr, &count); }, -1},
        {"tree_set_node_data", [] { return ovk_tree_set_node_data(2, "d", 1); }, -1},
        {"tree_get_node_data", [] { return ovk_tree_get_node_data(2, text, &count); }, -1},
        {"tree_set_node_name", [] { return ovk_tree_set_node_name(2, "n", 1); }, -1},
        {"tree_get_node_name", [] { return ovk_tree_get_node_name(2) == nullptr ? 0 : 1; }, 0},
        {"tree_find_node_by_data", [] { return (i64)ovk_tree_find_node_by_data(1, "d", 1); }, 0},
        {"get_torrent_info", [] { return ovk_get_torrent_info("/tmp/x.torrent", 2, &seed); }, -1},
        {"release_torrent_info", [] { return ovk_release_torrent_info(seed); }, -1},
        {"get_ed2k_link_info", [] { return ovk_get_ed2k_link_info("ed2k://|file|", ed2k); }, -1},
        {"http_get", [] { return ovk_http_get(&req); }, -1},
        {"http_post", [] { return ovk_http_post(&req); }, -1},
    };
}

// A program directory of its own for every test.
class OvkApi : public ::testing::Test {
  protected:
    // Undoes what an earlier test may have left: armed save failures, another connection backend,
    // another tick period. The short period keeps tests that wait for a tick quick. A task-manager
    // thread that was still running would make ovk_init answer ALREADY_OV_INIT, so the last line
    // stops the test before that can confuse its results.
    void SetUp() override {
        dir_ = make_temp_dir("ovk_api_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        ovk_cfg_fail_saves(0, 0);
        connmgr_use_backend("host");
        ASSERT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
    }
    // ovk_uninit comes first, so that the thread has ended before the connection, the tick period
    // and the directory are changed under it. Where the test has already closed the API it answers
    // -1, which is ignored here.
    void TearDown() override {
        ovk_uninit();
        ovk_gprs_disconnect();
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    int init() { return ovk_init(dir_.c_str(), (u32)dir_.size()); }
    std::string cfg_path() const { return dir_ + "/ovk.cfg"; }
    // Reads from disk on each call, so comparisons see what was saved and not what the module
    // holds in memory.
    std::string cfg() const { return read_host(cfg_path()); }
    std::string dir_;
};

// Reading a setting with a default also stores that default, so after a start the file holds more
// than what was set. Keys keep the order in which they were first read or set, which puts the
// prompt tone, set after the start, last.
TEST_F(OvkApi, FreshDirectoryKeepsExactlyTheSetAndDefaultedKeysAcrossARestart) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(init(), ALREADY_OV_INIT);
    EXPECT_EQ(ovk_set_prompt_tone_mode(2), 0);
    // The set key beside the keys read with their defaults at start.
    const std::string expected = "download_task.max_cache_num=8\n"
                                 "system.max_running_tasks=3\n"
                                 "system.task_store_file=" +
                                 dir_ + "/ovk_task_store.dat\n"
                                        "system.vod_cache_path=\n"
                                        "system.vod_cache_size=0\n"
                                        "system.tree_store_file=" +
                                 dir_ + "/ovk_tree_store.dat\n"
                                        "system.task_auto_start=0\n"
                                        "system.prompt_tone_mode=2\n";
    EXPECT_EQ(cfg(), expected);
    struct stat st {};
    ASSERT_EQ(stat(cfg_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(cfg_path() + ".tmp"));

    EXPECT_EQ(ovk_uninit(), 0);
    EXPECT_EQ(ovk_uninit(), -1);
    EXPECT_EQ(cfg(), expected);
    EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);

    ASSERT_EQ(init(), 0);
    // The 2 can only come from the file, since without a stored value this getter answers 1.
    EXPECT_EQ(ovk_get_prompt_tone_mode(), 2);
    EXPECT_EQ(ovk_uninit(), 0);
    EXPECT_EQ(cfg(), expected);
    // No write-test file is left in the directory.
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find("ovk_test_"), std::string::npos);
}

TEST_F(OvkApi, DirectoryWithOrWithoutItsSlashWorks) {
    std::string slashed = dir_ + "/";
    ASSERT_EQ(ovk_init(slashed.c_str(), (u32)slashed.size()), 0);
    EXPECT_EQ(ovk_set_prompt_tone_mode(3), 0);
    EXPECT_EQ(ovk_uninit(), 0);
    EXPECT_NE(cfg().find("system.prompt_tone_mode=3\n"), std::string::npos);

    char path[512];
    // A separator is added only where the directory does not end in one, and a backslash counts as
    // a separator too, so no form ends up with a doubled one.
    struct {
        const char *dir;
        const char *path;
    } cases[] = {
        {"/a/b", "/a/b/ovk_test_7"},
        {"/a/b/", "/a/b/ovk_test_7"},
        {"\\a\\b\\", "\\a\\b\\ovk_test_7"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(ovk_dir_write_test_path(c.dir, 7, path, sizeof path), 0) << c.dir;
        EXPECT_STREQ(path, c.path);
    }
    std::string long_dir(300, 'd');
    // 300 characters cannot fit into the 256 bytes offered. A shortened path would try out some
    // other place, so an error is expected instead.
    EXPECT_NE(ovk_dir_write_test_path(long_dir.c_str(), 7, path, 256), 0);
}

TEST_F(OvkApi, InitRefusesBadDirectoriesAndLeavesNoThread) {
    std::string file = dir_ + "/plain";
    write_host(file, "x");
    std::string missing = dir_ + "/missing";
    std::string long_dir(256, 'a');
    // Refusals come in two kinds. A null pointer, a length of 0 or a length of 256 is turned down
    // as an argument, whatever it points to; a usable text that names nothing, or names a plain
    // file, gives INVALID_FILE_PATH.
    struct {
        const char *dir;
        u32 len;
        int expected;
    } cases[] = {
        {nullptr, 4, INVALID_ARGUMENT},
        {"", 0, INVALID_ARGUMENT},
        {dir_.c_str(), 0, INVALID_ARGUMENT},
        {long_dir.c_str(), 256, INVALID_ARGUMENT},
        {missing.c_str(), (u32)missing.size(), INVALID_FILE_PATH},
        {file.c_str(), (u32)file.size(), INVALID_FILE_PATH},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ovk_init(c.dir, c.len), c.expected) << (c.dir ? c.dir : "null");
        EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
        // 0 is this getter's failure value. A running API would give the default 1, so the refused
        // start has left nothing open.
        EXPECT_EQ(ovk_get_prompt_tone_mode(), 0);
    }
    // Only the first len bytes name the directory.
    std::string longer = dir_ + "/ignored";
    // Taken as a whole the string names a directory that does not exist, so reading past the given
    // length would end in INVALID_FILE_PATH.
    ASSERT_EQ(ovk_init(longer.c_str(), (u32)dir_.size()), 0);
    EXPECT_EQ(ovk_uninit(), 0);
}

// A directory that cannot be written fails ovk_init with the write test's file
// error. Tests run as root, which permissions do not stop, so the directory is
// /proc, where no file can be created by anyone.
TEST_F(OvkApi, UnwritableDirectoryFailsInitWithTheWriteTestError) {
    kx_file_set_program_dir("/proc");
    for (const char *d : {"/proc", "/proc/"}) {
        int rc = ovk_init(d, (u32)strlen(d));
        EXPECT_NE(rc, 0) << d;
        // The directory does exist, so the error has to come from the attempt to write.
        // ALREADY_OV_INIT in the second round would mean that the failed start of the first was
        // still counted.
        EXPECT_NE(rc, INVALID_FILE_PATH) << d;
        EXPECT_NE(rc, ALREADY_OV_INIT) << d;
        EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
        EXPECT_EQ(ovk_set_prompt_tone_mode(1), -1);
        EXPECT_EQ(ovk_uninit(), -1);
    }
    kx_file_set_program_dir(dir_.c_str());
    // The same process can start normally afterwards, so a failed write test leaves nothing behind
    // that blocks the next ovk_init.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ovk_uninit(), 0);
}

// A refusal answers at once: it never waits for the thread. Only the refusals
// are timed; starting and stopping the thread between them may take long on a
// busy machine, and a refusal that waited on anything would cost far more than
// the bound over the whole table.
TEST_F(OvkApi, EveryPostedFunctionRefusesBeforeInitAndAfterUninit) {
    auto table = posted_functions();
    // Returns the milliseconds spent on the whole table, so the bound of 1000 covers all calls
    // together and not each one.
    auto refuse_all = [&](const char *when) {
        auto t0 = clock_type::now();
        for (const auto &p : table)
            EXPECT_EQ(p.call(), p.failure) << p.name << when;
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
    };
    EXPECT_LT(refuse_all(" before init"), 1000);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_uninit(), 0);
    // After an ordinary end the answers are the same as before the first start. An error code of
    // the thread is answered only where the thread died by itself, which a later test covers.
    EXPECT_LT(refuse_all(" after uninit"), 1000);
}

TEST_F(OvkApi, StoredValuesReadWithTheirDefaults) {
    write_host(cfg_path(), "system.max_running_tasks=0\n"
                           "system.download_piece_size=0\n"
                           "system.download_limit_speed=0\n"
                           "system.ui_iap_id=0\n");
    ASSERT_EQ(init(), 0);
    // A stored 0 does not count as a value for these keys: the count reads 3, the piece size 300,
    // and the speed limit and the access point -1.
    EXPECT_EQ(ovk_get_max_running_tasks(), 3u);
    EXPECT_EQ(ovk_get_download_piece_size(), 300u);
    EXPECT_EQ(ovk_get_download_speed_limit(), -1);
    // Starts at 5, a value that is neither stored nor a default, so the -1 below shows that the
    // getter wrote its output.
    int iap = 5;
    EXPECT_EQ(ovk_get_ui_access_point(&iap), 0);
    EXPECT_EQ(iap, -1);
    EXPECT_EQ(ovk_get_ui_access_point(nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(ovk_get_task_auto_start(), 0);
    EXPECT_EQ(ovk_get_prompt_tone_mode(), 1);
    const char *path = ovk_get_download_path();
    ASSERT_NE(path, nullptr);
    // An unset path is an empty string. Null is kept for a call that failed, as the table of
    // refusals expects.
    EXPECT_STREQ(path, "");
    EXPECT_EQ(ovk_uninit(), 0);

    // A hand-edited count beyond the running-task table reads as the default.
    write_host(cfg_path(), "system.max_running_tasks=99\n");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ovk_get_max_running_tasks(), 3u);
    EXPECT_EQ(ovk_uninit(), 0);
}

TEST_F(OvkApi, SettersCheckTheirRangesAndStoreWhatTheyAccept) {
    ASSERT_EQ(init(), 0);
    // The cases run in order and accepted values replace each other, so the checks after the loop
    // see the last ones: 15, 1000 and -1. The refused numbers lie one step outside the ranges, 0
    // and 16 around 1 to 15, and 99 and 1001 around 100 to 1000. For the speed limit 0 is refused
    // while -1 is accepted, the same -1 that is read when no limit is stored.
    struct {
        const char *what;
        std::function<int()> set;
        int expected;
    } cases[] = {
        {"max running 0", [] { return ovk_set_max_running_tasks(0); }, INVALID_ARGUMENT},
        {"max running 16", [] { return ovk_set_max_running_tasks(16); }, INVALID_ARGUMENT},
        {"max running 1", [] { return ovk_set_max_running_tasks(1); }, 0},
        {"max running 15", [] { return ovk_set_max_running_tasks(15); }, 0},
        {"piece 99", [] { return ovk_set_download_piece_size(99); }, INVALID_ARGUMENT},
        {"piece 1001", [] { return ovk_set_download_piece_size(1001); }, INVALID_ARGUMENT},
        {"piece 100", [] { return ovk_set_download_piece_size(100); }, 0},
        {"piece 1000", [] { return ovk_set_download_piece_size(1000); }, 0},
        {"limit 0", [] { return ovk_set_download_speed_limit(0); }, INVALID_ARGUMENT},
        {"limit 50", [] { return ovk_set_download_speed_limit(50); }, 0},
        {"limit -1", [] { return ovk_set_download_speed_limit(-1); }, 0},
        {"path null", [] { return ovk_set_download_path(nullptr, 3); }, INVALID_ARGUMENT},
        {"path len 0", [] { return ovk_set_download_path("/tmp", 0); }, INVALID_ARGUMENT},
        {"path len 256", [] { return ovk_set_download_path("/tmp", 256); }, INVALID_ARGUMENT},
        {"path missing", [] { return ovk_set_download_path("/no/such/dir", 12); },
         INVALID_FILE_PATH},
        {"network cb null", [] { return ovk_set_network_callback(nullptr); }, INVALID_ARGUMENT},
        {"task cb null", [] { return ovk_set_task_event_callback(nullptr); }, INVALID_ARGUMENT},
        {"auto start", [] { return ovk_set_task_auto_start(1); }, 0},
        {"encoding 4", [] { return ovk_set_encoding_mode(4); }, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.set(), c.expected) << c.what;
    EXPECT_EQ(ovk_get_max_running_tasks(), 15u);
    EXPECT_EQ(ovk_get_download_piece_size(), 1000u);
    EXPECT_EQ(ovk_get_download_speed_limit(), -1);
    // Auto start takes effect at the next start; its getter reads the stored value.
    EXPECT_EQ(ovk_get_task_auto_start(), 1);
    int mode = 0;
    // The generic getter reaches the same store as the typed setters, by the key's full name.
    EXPECT_EQ(ovk_get_int_setting("system.encoding_mode", &mode), 0);
    EXPECT_EQ(mode, 4);

    ASSERT_EQ(ovk_set_download_path(dir_.c_str(), (u32)dir_.size()), 0);
    EXPECT_STREQ(ovk_get_download_path(), dir_.c_str());
    EXPECT_NE(cfg().find("system.download_path=" + dir_ + "\n"), std::string::npos);
}

TEST_F(OvkApi, GenericSettingsTakeDefaultsAndRefuseTextsThatWouldNotReadBack) {
    ASSERT_EQ(init(), 0);
    // The buffer works in both directions: it takes the default in and brings the value out.
    // Nothing is stored under the key yet, so the text comes back unchanged. Such a read also
    // stores its default, as ui.count=42 in the saved file shows, although that key was only ever
    // read.
    char value[64] = "fallback";
    EXPECT_EQ(ovk_get_string_setting("ui.member.name", value), 0);
    EXPECT_STREQ(value, "fallback");
    int n = 42;
    EXPECT_EQ(ovk_get_int_setting("ui.count", &n), 0);
    EXPECT_EQ(n, 42);
    // Nonzero numbers are reduced to 1, both for a default, 5 here, and for a value that is set:
    // the 7 given to remember_pwd below stands in the file as 1.
    int b = 5;
    EXPECT_EQ(ovk_get_bool_setting("ui.failed_auto_restart", &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(ovk_set_string_setting("ui.member.name", "alice"), 0);
    EXPECT_EQ(ovk_set_bool_setting("ui.member.remember_pwd", 7), 0);
    // Another text goes into the buffer first, so getting alice back shows that a stored value
    // wins over the default offered.
    std::strcpy(value, "other");
    EXPECT_EQ(ovk_get_string_setting("ui.member.name", value), 0);
    EXPECT_STREQ(value, "alice");

    const std::string before = cfg();
    // 63 characters and their NUL fill the 64-byte buffer this test reads into, so 63 is accepted
    // and 64 refused.
    std::string long63(63, 'v'), long64(64, 'v');
    // A setting is stored as one line, name=value. A line break in either part or an equals sign
    // in the name would make that line read back as something else, possibly as a different key,
    // so such texts are refused when they are set and not when they are loaded.
    struct {
        const char *name;
        const char *value;
        int expected;
    } cases[] = {
        {nullptr, "x", INVALID_ARGUMENT},
        {"ui.x", nullptr, INVALID_ARGUMENT},
        {"ui.x", "line\nbreak", INVALID_ARGUMENT},
        {"ui.x", "carriage\rreturn", INVALID_ARGUMENT},
        {"ui.x\n", "v", INVALID_ARGUMENT},
        {"ui=x", "v", INVALID_ARGUMENT},
        {"ui.x", long64.c_str(), INVALID_ARGUMENT},
        // Accepted, such texts would be dropped as unreadable at the next start.
        {"ui.x", "tab\there", INVALID_ARGUMENT},
        {"ui\x01x", "v", INVALID_ARGUMENT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ovk_set_string_setting(c.name, c.value), c.expected)
            << (c.name ? c.name : "null") << " / " << (c.value ? c.value : "null");
    // No refused case may reach the file, not even those where the name is good and only the value
    // is at fault.
    EXPECT_EQ(cfg(), before);
    EXPECT_EQ(ovk_get_string_setting(nullptr, value), INVALID_ARGUMENT);
    EXPECT_EQ(ovk_get_int_setting("ui.n", nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(ovk_set_bool_setting(nullptr, 1), INVALID_ARGUMENT);

    EXPECT_EQ(ovk_set_string_setting("ui.long", long63.c_str()), 0);
    EXPECT_EQ(ovk_uninit(), 0);
    const std::string saved = cfg();
    EXPECT_NE(saved.find("ui.member.name=alice\n"), std::string::npos);
    EXPECT_NE(saved.find("ui.member.remember_pwd=1\n"), std::string::npos);
    EXPECT_NE(saved.find("ui.count=42\n"), std::string::npos);
    EXPECT_NE(saved.find("ui.long=" + long63 + "\n"), std::string::npos);
}

TEST_F(OvkApi, DamagedSettingsFileNeverStopsStartUp) {
    std::string over_long(300, 'a');
    // The first four lines are dropped: one has no equals sign, one no name, one a name of 300
    // bytes and one a control character in its name. The prompt tone line is kept once the spaces,
    // the tab and the carriage return around its parts are trimmed. The last text has the form of
    // a setting but no newline, so it is treated as cut off and dropped as well.
    write_host(cfg_path(), "no equals sign here\n"
                           "=value without a name\n" +
                               over_long + "=x\n" +
                               "bad\x01name=1\n"
                               "  system.prompt_tone_mode \t=  3  \r\n"
                               "system.encoding_mode=4\n"
                               "a tail without its newline=1");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ovk_get_prompt_tone_mode(), 3);
    int mode = 0;
    EXPECT_EQ(ovk_get_int_setting("system.encoding_mode", &mode), 0);
    EXPECT_EQ(mode, 4);
    EXPECT_EQ(ovk_uninit(), 0);
    // The keys that survived keep their places at the front and the defaults read at start follow
    // them. The prompt tone is not added a second time, because the file already supplied it.
    EXPECT_EQ(cfg(), "system.prompt_tone_mode=3\n"
                     "system.encoding_mode=4\n"
                     "download_task.max_cache_num=8\n"
                     "system.max_running_tasks=3\n"
                     "system.task_store_file=" +
                         dir_ + "/ovk_task_store.dat\n"
                                "system.vod_cache_path=\n"
                     "system.vod_cache_size=0\n"
                     "system.tree_store_file=" +
                         dir_ + "/ovk_tree_store.dat\n"
                                "system.task_auto_start=0\n");
}

TEST_F(OvkApi, FailedSaveIsReportedAndKeepsTheValue) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_set_prompt_tone_mode(2), 0);
    const std::string before = cfg();
    // Arms a single failure: the next save answers the disk-full error and the one after that
    // works again.
    ovk_cfg_fail_saves(1, KX_FILE_ERR_DISK_FULL);
    EXPECT_EQ(ovk_set_prompt_tone_mode(3), KX_FILE_ERR_DISK_FULL);
    EXPECT_EQ(cfg(), before);
    // The new value is in force although the file still says 2. Memory and file differ until a
    // later save succeeds, so a caller that gets the error must not take the old value as still
    // active.
    EXPECT_EQ(ovk_get_prompt_tone_mode(), 3);
    EXPECT_EQ(ovk_set_prompt_tone_mode(1), 0);
    EXPECT_NE(cfg().find("system.prompt_tone_mode=1\n"), std::string::npos);
}

// ---- the thread's end and the busy slot, seen through the API ----

std::atomic<int> g_entered{0};
// Keeps h_gated waiting while it is false. Both variables are atomic because the handler uses them
// on the task-manager thread while the test sets and reads them on its own.
std::atomic<bool> g_gate{false};

// Counts its entry first, so a test that sees 1 knows that the thread is held. The result is
// stored before the event is set, since the caller wakes on the event and goes on to use it. The
// call record lives on that caller's stack, so nothing here may touch it after the event.
i32 h_gated(void *c) {
    ++g_entered;
    wait_until([] { return g_gate.load(); });
    static_cast<ovk_call *>(c)->result = 0;
    kx_event_set(c);
    return 0;
}

// Makes 4321 the error of the thread, so the code that later calls answer can be traced back to
// this handler.
i32 h_fail_thread(void *) {
    ovk_thread_fail(4321);
    return 0;
}

// A synchronous call from another thread whose handler holds the
// task-manager thread until g_gate opens.
std::thread start_gated_call() {
    // Both are reset before the thread starts; doing it later could wipe out the handler's entry
    // or close a gate that was already opened. Whoever calls this has to open g_gate before
    // joining the returned thread, or the join waits for a handler that is still held.
    g_entered = 0;
    g_gate = false;
    return std::thread([] {
        ovk_call c{};
        ovk_sync_call(h_gated, &c, &c.done_event, &c.result);
    });
}

class OvkApiConcurrency : public OvkApi {};

TEST_F(OvkApiConcurrency, CallDuringASlowCallIsBusyAndGettersGiveTheirFailureValue) {
    ASSERT_EQ(init(), 0);
    // Stored beforehand, so that the 0 read while the slow call runs can only be the failure
    // value, and the 5 read afterwards shows that the setting was untouched.
    ASSERT_EQ(ovk_set_max_running_tasks(5), 0);
    std::thread slow = start_gated_call();
    ASSERT_TRUE(wait_until([] { return g_entered.load() == 1; }));
    auto t0 = clock_type::now();
    EXPECT_EQ(ovk_set_prompt_tone_mode(2), OVK_BUSY);
    EXPECT_EQ(ovk_set_string_setting("ui.a", "b"), OVK_BUSY);
    EXPECT_EQ(ovk_get_max_running_tasks(), 0u);
    EXPECT_EQ(ovk_get_download_piece_size(), 300u);
    EXPECT_EQ(ovk_get_download_path(), nullptr);
    // The gate is still closed at this point. Calls that queued up behind the slow one would be
    // waiting for it, so the bound shows that a busy answer is given at once.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count(),
              1000);
    g_gate = true;
    slow.join();
    // A call right after a failed one is not refused.
    EXPECT_EQ(ovk_set_string_setting("bad=name", "v"), INVALID_ARGUMENT);
    EXPECT_EQ(ovk_get_string_setting("ui=x", nullptr), INVALID_ARGUMENT);
    EXPECT_EQ(ovk_get_max_running_tasks(), 5u);
    EXPECT_EQ(ovk_set_prompt_tone_mode(2), 0);
}

TEST_F(OvkApiConcurrency, AfterTheThreadDiesEveryPostedFunctionAnswersItsError) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_set_prompt_tone_mode(2), 0);
    ASSERT_EQ(ovk_post_message(h_fail_thread, nullptr), 0);
    // Posting does not wait for the handler, so the thread's state has to be watched to know that
    // it has ended.
    ASSERT_TRUE(wait_until([] { return ovk_thread_state() == KX_THREAD_STOPPED; }));
    for (const auto &p : posted_functions()) {
        // Error-code functions answer the thread's error, getters their failure value.
        EXPECT_EQ(p.call(), p.failure == -1 ? 4321 : p.failure) << p.name;
    }
    // An API whose thread has died still counts as started. A new start is refused until
    // ovk_uninit has cleaned up, and that call succeeds exactly once.
    EXPECT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), ALREADY_OV_INIT);
    EXPECT_EQ(ovk_uninit(), 0);
    EXPECT_EQ(ovk_uninit(), -1);
    // The uninit callback saved the settings as the thread ended.
    EXPECT_NE(cfg().find("system.prompt_tone_mode=2\n"), std::string::npos);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ovk_get_prompt_tone_mode(), 2);
}

// ovk_uninit runs the shut-down exactly once: after waiting out another
// caller's synchronous call, and on its own thread when the task-manager
// thread has already ended with an error.
TEST_F(OvkApiConcurrency, UninitRunsTheShutDownOnceWhetherBusyOrTheThreadIsGone) {
    ASSERT_EQ(init(), 0);
    std::thread slow = start_gated_call();
    ASSERT_TRUE(wait_until([] { return g_entered.load() == 1; }));
    // Later checks compare with this value and not with fixed numbers, because other tests in the
    // same process may have added to the count.
    u32 before = ovk_ctl_shutdown_count();
    std::atomic<int> uninit_rc{99};
    std::thread closer([&] { uninit_rc = ovk_uninit(); });
    // Gives the closer time to reach its wait. On a slow machine the check below still holds,
    // since the count cannot rise before the gate opens; the pause only makes it more likely to
    // catch a shut-down that does not wait.
    kx_sleep(50);
    EXPECT_EQ(ovk_ctl_shutdown_count(), before); // still waiting for the busy slot
    g_gate = true;
    slow.join();
    closer.join();
    EXPECT_EQ(uninit_rc.load(), 0);
    EXPECT_EQ(ovk_ctl_shutdown_count(), before + 1);

    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_post_message(h_fail_thread, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return ovk_thread_state() == KX_THREAD_STOPPED; }));
    EXPECT_EQ(ovk_uninit(), 0);
    EXPECT_EQ(ovk_ctl_shutdown_count(), before + 2);
    EXPECT_EQ(ovk_uninit(), -1);
    // The count stands still for the second call, so -1 means that no shut-down was run again.
    EXPECT_EQ(ovk_ctl_shutdown_count(), before + 2);
}

// ---- network ----

struct net_report {
    int iap;
    int result;
    u32 type;
};
// Guards g_net_reports: the callback appends on the task-manager thread while the test thread
// counts, reads and clears.
std::mutex g_net_lock;
std::vector<net_report> g_net_reports;

int on_network(int iap, int result, u32 type) {
    std::lock_guard<std::mutex> guard(g_net_lock);
    g_net_reports.push_back({iap, result, type});
    return 0;
}

size_t reports() {
    std::lock_guard<std::mutex> guard(g_net_lock);
    return g_net_reports.size();
}

// Returns a copy, so the caller keeps no reference into a vector that the callback may grow
// meanwhile. at() throws if the report has not arrived, so tests first wait for the count.
net_report report_at(size_t i) {
    std::lock_guard<std::mutex> guard(g_net_lock);
    return g_net_reports.at(i);
}

class OvkApiNetwork : public OvkApi {
  protected:
    // The reports are global and outlive a test. They are cleared after the base SetUp, which has
    // by then checked that the old thread is stopped and can add no more.
    void SetUp() override {
        OvkApi::SetUp();
        std::lock_guard<std::mutex> guard(g_net_lock);
        g_net_reports.clear();
    }
};

TEST_F(OvkApiNetwork, AccessPointIsStoredDialledAndReportedOnce) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_set_network_callback(on_network), 0);
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_IDLE);
    ASSERT_EQ(ovk_set_access_point(0), 0);
    // ovk_set_access_point only starts the connection. Its outcome arrives later through the
    // callback, hence the wait before the state is read.
    ASSERT_TRUE(wait_until([] { return reports() >= 1; }));
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // several ticks
    // The pause lets the tick look at the connection several times. A state reported on every
    // tick, and not once per change, would show up as extra entries.
    ASSERT_EQ(reports(), 1u);
    net_report r = report_at(0);
    EXPECT_EQ(r.iap, 0);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.type, (u32)KX_NET_TYPE_NOT_CELLULAR);
    // A connection is up: a new access point is refused.
    EXPECT_EQ(ovk_set_access_point(0), -1);
    int iap = 9;
    EXPECT_EQ(ovk_get_ui_access_point(&iap), 0);
    EXPECT_EQ(iap, -1); // a stored 0 reads -1
    EXPECT_NE(cfg().find("system.iap_id=0\n"), std::string::npos);
    EXPECT_NE(cfg().find("system.ui_iap_id=0\n"), std::string::npos);

    // With a connection the link is parsed: a malformed one leaves the record cleared.
    u8 out[OVK_ED2K_INFO_SIZE];
    // The record is filled with a nonzero byte first, so the loop below proves that a refused link
    // wipes all of it and not just the fields parsed so far.
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(ovk_get_ed2k_link_info("ed2k://|file|a|1|00|/", out), -1);
    for (u8 byte : out)
        ASSERT_EQ(byte, 0);
    EXPECT_EQ(ovk_get_ed2k_link_info(nullptr, out), INVALID_ARGUMENT);
    // The link is well formed, but its file name is the one that stands for the parent directory.
    // That gets an error of its own, 4202, and not the -1 of a malformed link.
    EXPECT_EQ(ovk_get_ed2k_link_info("ed2k://|file|..|1|0123456789ABCDEF0123456789ABCDEF|/", out),
              4202);
    // Covers the optional parts together: an encoded space in the name, mixed case in the hash, a
    // list of part hashes, one source and a web address. ed2k parts are 9,728,000 bytes long, so
    // 20,000,000 bytes make three, which matches the three part hashes given.
    const char good[] = "ed2k://|file|a%20b.avi|20000000|0123456789ABCDEF0123456789abcdef|"
                        "p=0123456789ABCDEF0123456789ABCDEF:0123456789ABCDEF0123456789ABCDEF:"
                        "0123456789ABCDEF0123456789ABCDEF|sources,127.0.0.1:4662|"
                        "s=http://127.0.0.1/x|/";
    ASSERT_EQ(ovk_get_ed2k_link_info(good, out), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(out + OVK_ED2K_NAME_AT), "a b.avi");
    u64 size = 0;
    std::memcpy(&size, out + OVK_ED2K_SIZE_AT, 8);
    EXPECT_EQ(size, 20000000u);
    // The link's hash has 16 bytes and the comparison covers 20, so the four bytes after the hash
    // have to be zero.
    const u8 hash[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23,
                         0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out + OVK_ED2K_HASH_AT, hash, 20), 0); // what the interface reads
    EXPECT_EQ(out[OVK_ED2K_PART_COUNT_AT], 3);
    EXPECT_EQ(out[OVK_ED2K_SOURCE_COUNT_AT], 1);
    EXPECT_STREQ(reinterpret_cast<char *>(out + OVK_ED2K_ADDRESS_AT), "http://127.0.0.1/x");

    EXPECT_EQ(ovk_disconnect(), 0);
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_IDLE);
    // Without a connection the query dials and answers 1726.
    EXPECT_EQ(ovk_get_ed2k_link_info("ed2k://|file|a|1|00|/", out), 1726);
    // The same malformed link gave -1 while connected and 1726 without a connection, so the
    // connection is looked at before the link. The refused query has started dialling all the
    // same, and that attempt brings the second report.
    ASSERT_TRUE(wait_until([] { return reports() >= 2; }));
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_CONNECTED);
    EXPECT_EQ(report_at(1).result, 0);
}

TEST_F(OvkApiNetwork, StandInSettingsAreReadAtStartWithoutBeingAdded) {
    // The order of the cases matters. The second starts with an empty file right after one that
    // set all three values, so it also shows that a start drops what the start before it took from
    // the file. In the third, a host name is not a dotted address and 0x12345 is not an accepted
    // connection type, so both are ignored and the usual values apply.
    struct {
        const char *file;
        const char *gateway; // nullptr: none
        u32 type;
        const char *serial; // what the platform's serial source then answers
    } cases[] = {
        {"system.wap_gateway=127.0.0.9\n"
         "system.host_connection_type=0x10001\n"
         "system.device_serial=860000000000001\n",
         "127.0.0.9", 0x10001, "860000000000001"},
        {"", nullptr, KX_NET_TYPE_NOT_CELLULAR, nullptr},
        {"system.wap_gateway=gateway.example\n"
         "system.host_connection_type=0x12345\n",
         nullptr, KX_NET_TYPE_NOT_CELLULAR, nullptr},
        // A word beyond 32 bits is no word, not its low half.
        {"system.host_connection_type=0x100010001\n", nullptr, KX_NET_TYPE_NOT_CELLULAR, nullptr},
    };
    // The environment supplies the serial number where the settings file names none. In the first
    // case both are present, and the one from the file has to win.
    setenv("BRIVANE_SERIAL", "111111111111111", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        {
            std::lock_guard<std::mutex> guard(g_net_lock);
            // Emptied for each case, so the wait below cannot be satisfied by the report of the
            // case before.
            g_net_reports.clear();
        }
        write_host(cfg_path(), c.file);
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(kx_net_get_wap_gateway(), c.gateway ? kx_inet_addr(c.gateway) : 0u);
        char serial[32] = "";
        ASSERT_GT(platform_read_serial(serial, sizeof serial), 0);
        EXPECT_STREQ(serial, c.serial ? c.serial : "111111111111111");
        ASSERT_EQ(ovk_set_network_callback(on_network), 0);
        ASSERT_EQ(ovk_set_access_point(0), 0);
        ASSERT_TRUE(wait_until([] { return reports() >= 1; }));
        // In the last case the low 32 bits of 0x100010001 are 0x10001, which is the type the first
        // case sets. A parser that dropped the upper bits would therefore report that type here.
        EXPECT_EQ(report_at(0).type, c.type);
        EXPECT_EQ(ovk_uninit(), 0);
        // Read, never added: the file names only what the user wrote.
        EXPECT_EQ(cfg().find("system.wap_gateway") != std::string::npos,
                  std::string(c.file).find("system.wap_gateway") != std::string::npos);
        EXPECT_EQ(cfg().find("system.host_connection_type") != std::string::npos,
                  std::string(c.file).find("system.host_connection_type") != std::string::npos);
    }
    // The environment variable, the gateway and the serial setting belong to the process, and the
    // fixture's TearDown does not touch them, so they are cleared here for the tests that follow.
    unsetenv("BRIVANE_SERIAL");
    kx_net_set_wap_gateway(0);
    platform_set_serial_setting(nullptr);
}

TEST_F(OvkApiNetwork, FailedAttemptIsReportedThenTheNextSuccessOnce) {
    ASSERT_EQ(connmgr_use_backend("scripted"), CONNMGR_OK);
    // The first destination is scripted to fail. The second has no statuses at all, which the
    // backend takes as an attempt that succeeds. The number connmgr_script_add returns, 0 and then
    // 1, is the access point number used further down.
    const u32 failed[] = {CONNMGR_STATUS_FAILED};
    connmgr_script_destination d{
        "GPRS", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_CELLULAR, "cmwap", failed, 1};
    ASSERT_EQ(connmgr_script_add(&d), 0);
    connmgr_script_destination d2{"Other", CONNMGR_GUID_WAP, CONNMGR_TYPE_CELLULAR,
                                  "cmwap", nullptr,          0};
    ASSERT_EQ(connmgr_script_add(&d2), 1);

    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_set_network_callback(on_network), 0);
    ASSERT_EQ(ovk_set_access_point(0), 0);
    ASSERT_TRUE(wait_until([] { return reports() >= 1; }));
    EXPECT_EQ(report_at(0).iap, 0);
    EXPECT_EQ(report_at(0).result, -1);
    // A failed attempt has no connection to describe, so its type is 0. The state is back at idle,
    // which is what allows the next access point to be set, since that call is refused while a
    // connection is up.
    EXPECT_EQ(report_at(0).type, 0u);
    EXPECT_EQ(ovk_get_network_state(), OVK_NET_IDLE);

    ASSERT_EQ(ovk_set_access_point(1), 0);
    ASSERT_TRUE(wait_until([] { return reports() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(reports(), 2u);
    EXPECT_EQ(report_at(1).iap, 1);
    EXPECT_EQ(report_at(1).result, 0);
    EXPECT_EQ(report_at(1).type, (u32)KX_NET_TYPE_CMWAP);
    int iap = 0;
    EXPECT_EQ(ovk_get_ui_access_point(&iap), 0);
    // Unlike a stored 0, which this getter shows as -1, a 1 reads back as itself.
    EXPECT_EQ(iap, 1);
}

// ovk_uninit leaves no connection request behind, also not the one of an
// attempt that failed (the module keeps it until the next request).
TEST_F(OvkApiNetwork, UninitReleasesTheConnectionRequest) {
    const u32 failed[] = {CONNMGR_STATUS_FAILED};
    const struct {
        const char *what;
        const u32 *statuses;
        u32 count;
        int result;
    } cases[] = {{"failed", failed, 1, -1}, {"connected", nullptr, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> guard(g_net_lock);
            g_net_reports.clear();
        }
        ASSERT_TRUE(script_gprs(c.statuses, c.count));
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(ovk_set_network_callback(on_network), 0);
        ASSERT_EQ(ovk_set_access_point(0), 0);
        ASSERT_TRUE(wait_until([] { return reports() >= 1; }));
        EXPECT_EQ(report_at(0).result, c.result);
        EXPECT_EQ(ovk_uninit(), 0);
        // Checked on both sides: the backend counts the requests still open, and kx_net shows the
        // handle it remembers. Clearing the handle alone would leave a request open that nobody
        // could release any more.
        EXPECT_EQ(connmgr_script_live_connections(), 0u);
        EXPECT_EQ(kx_net_get_connection_handle(), 0u);
    }
}

} // namespace

namespace {

std::atomic<int> g_reentry_runs{0};
std::atomic<int> g_reentry_set{0};
// Both start values would fail their checks: -5 is not the 0 expected here, and the 0 in
// g_reentry_set is the very answer that must not come back. A callback that stored nothing could
// therefore not pass.
std::atomic<int> g_reentry_get{-5};

// A callback that wrongly calls the API from the task-manager thread.
int on_network_reentering(int, int, u32) {
    g_reentry_set = ovk_set_prompt_tone_mode(2);
    g_reentry_get = ovk_get_prompt_tone_mode();
    // Counted last, so once the test sees 1 both answers are already stored.
    ++g_reentry_runs;
    return 0;
}

// API calls wait for the task-manager thread to do the work, so one made on that very thread would
// wait for itself. It is refused instead: the setter gives an error and the getter its failure
// value 0.
TEST_F(OvkApiNetwork, CallbackCallingTheApiIsRefusedInsteadOfHanging) {
    g_reentry_runs = 0;
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ovk_set_network_callback(on_network_reentering), 0);
    ASSERT_EQ(ovk_set_access_point(0), 0);
    ASSERT_TRUE(wait_until([] { return g_reentry_runs.load() == 1; }));
    EXPECT_NE(g_reentry_set.load(), 0);
    EXPECT_EQ(g_reentry_get.load(), 0);
    // The thread still answers, and the busy slot was released.
    EXPECT_EQ(ovk_set_prompt_tone_mode(3), 0);
    EXPECT_EQ(ovk_get_prompt_tone_mode(), 3);
}

} // namespace

// ---- direct helpers that work without ovk_init ----

namespace {

// Builds a link in the program's own scheme, with the address set between AA and ZZ and then
// base64 encoded. The encoding makes 4 characters out of 3, so with its NUL the 256-byte buffer
// has room for an address of at most 185 characters.
std::string own_link(const std::string &address) {
    std::string wrapped = "AA" + address + "ZZ";
    char b64[256];
    EXPECT_EQ(kx_base64_encode_line(wrapped.c_str(), b64, sizeof b64), 0);
    return std::string("brivane://") + b64;
}

} // namespace

TEST(OvkFileNameFromUrl, NamesComeFromEveryLinkForm) {
    ASSERT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED); // no ovk_init
    // The name is the part behind the last slash of the path. The query is cut off before that, so
    // the slash in x=1/y does not count. A path that ends in a slash falls back to the host,
    // without user, password and port. Percent codes are decoded, characters such as | and *
    // become _, and a name that is empty after the cut at the semicolon becomes UNKNOWN_FILE_NAME.
    struct Case {
        std::string link;
        const char *name; // null: no name (INVALID_FILE_NAME)
    } cases[] = {
        {"http://host/dir/file.zip?x=1/y", "file.zip"},
        {"http://user:pw@host.example:8080/", "host.example"},
        {"ftp://files.example/pub/", "files.example"},
        {"http://h/a%20b%41.txt", "a bA.txt"},
        {"http://h/x%2Fname.txt", "_name.txt"}, // an encoded slash starts the name
        {"http://h/a|b*c", "a_b_c"},
        {"http://h/;x", "UNKNOWN_FILE_NAME"},
        {"http://h/name.mp3;jsessionid=1", "name.mp3"},
        {"ed2k://|file|movie.avi|123|0123456789ABCDEF0123456789ABCDEF|/", "movie.avi"},
        {"ed2k://|server|10.0.0.1|4661|/", nullptr},
        {"ed2k://|file|no-end", nullptr},
        {"no scheme at all", nullptr},
        {own_link("http://h/song.mp3"), "song.mp3"},
        {"brivane://QUE=", nullptr}, // too short to carry an address
        {"http://h/" + std::string(600, 'a'), nullptr}, // longer than a link may be
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        char name[300];
        // len goes in as the size of the buffer and comes back as the length of the name without
        // its NUL, so it has to be set again before each call.
        u32 len = sizeof name;
        i32 rc = ovk_get_file_name_from_url(c.link.c_str(), (int)c.link.size(), name, &len,
                                            nullptr);
        if (!c.name) {
            EXPECT_EQ(rc, INVALID_FILE_NAME);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(len, std::strlen(c.name));
    }
    // A long name is cut to 247 bytes.
    std::string long_link = "http://h/" + std::string(300, 'b');
    char name[300];
    u32 len = sizeof name;
    ASSERT_EQ(ovk_get_file_name_from_url(long_link.c_str(), (int)long_link.size(), name, &len,
                                         nullptr),
              0);
    // The link has 309 bytes and is still accepted, unlike the one of 609 in the table. Only its
    // name is shortened, from 300 bytes to 247.
    EXPECT_EQ(len, 247u);
    // Only url_len bytes of the link count.
    const char *link = "http://h/abc.txtGARBAGE";
    len = sizeof name;
    ASSERT_EQ(ovk_get_file_name_from_url(link, 16, name, &len, nullptr), 0);
    EXPECT_EQ(std::string(name), "abc.txt");
    len = sizeof name;
    // A negative length is refused, and not taken as a request to measure the string.
    EXPECT_EQ(ovk_get_file_name_from_url(link, -1, name, &len, nullptr), INVALID_FILE_NAME);
}

TEST(OvkFileNameFromUrl, BufferAndSizeAnswers) {
    const std::string link = "http://h/file.zip"; // 8 bytes of name
    char name[16];
    std::memset(name, 'x', sizeof name);
    u32 len = 8; // exactly the name's length: no room for the end
    EXPECT_EQ(ovk_get_file_name_from_url(link.c_str(), (int)link.size(), name, &len, nullptr),
              NOT_ENOUGH_BUFFER);
    // On this refusal len holds the length of the name without its NUL, and the buffer is left as
    // it was. A caller who tries again has to offer one byte more than that; 9 works below.
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(name[0], 'x');
    len = 16;
    // Without a buffer the call serves to ask for the length: 16 goes in and 8 comes out, under
    // the same code as a buffer that is too small.
    EXPECT_EQ(ovk_get_file_name_from_url(link.c_str(), (int)link.size(), nullptr, &len, nullptr),
              NOT_ENOUGH_BUFFER);
    EXPECT_EQ(len, 8u);
    // The size is never known from a link: the name is filled all the same.
    u64 size = 77;
    len = 9;
    // This code speaks only of the size, which is set to 0. A caller that asks for both has to use
    // the name in spite of the nonzero result.
    EXPECT_EQ(ovk_get_file_name_from_url(link.c_str(), (int)link.size(), name, &len, &size),
              KX_INVALID_FILE_SIZE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(std::string(name), "file.zip");
    EXPECT_EQ(len, 8u);
    size = 77;
    EXPECT_EQ(ovk_get_file_name_from_url(nullptr, 0, nullptr, nullptr, &size),
              KX_INVALID_FILE_SIZE);
    EXPECT_EQ(size, 0u);
    // With no place for a name and no size asked for there is nothing to answer, so even a null
    // link gives 0.
    EXPECT_EQ(ovk_get_file_name_from_url(nullptr, 0, nullptr, nullptr, nullptr), 0);
}

TEST(OvkHttpReplyField, FieldsAsTextAndNullForNothing) {
    ovk_http_reply_info info{};
    // The fields are picked by number: 0 is the status, 1 the modification date, 2 the cookie and
    // 3 the content encoding. 4 and -1 lie outside that range and give null, as an empty field
    // does.
    info.status = 206;
    std::strcpy(info.last_modified, "Tue, 15 Nov 1994 12:45:26 GMT");
    std::strcpy(info.cookie, "Cookie: a=b");
    EXPECT_STREQ(ovk_http_reply_field(&info, 0), "206");
    EXPECT_STREQ(ovk_http_reply_field(&info, 1), "Tue, 15 Nov 1994 12:45:26 GMT");
    EXPECT_STREQ(ovk_http_reply_field(&info, 2), "Cookie: a=b");
    EXPECT_EQ(ovk_http_reply_field(&info, 3), nullptr); // empty
    EXPECT_EQ(ovk_http_reply_field(&info, 4), nullptr);
    EXPECT_EQ(ovk_http_reply_field(&info, -1), nullptr);
    EXPECT_EQ(ovk_http_reply_field(nullptr, 0), nullptr);
    // The status is printed as an unsigned 32-bit number, so -1 comes out as 4294967295.
    info.status = -1;
    EXPECT_STREQ(ovk_http_reply_field(&info, 0), "4294967295");
    // Filling every byte leaves no NUL to end the text. Null is expected, because a caller reading
    // such a string would run on into whatever follows the field.
    std::memset(info.content_encoding, 'g', sizeof info.content_encoding); // not ended
    EXPECT_EQ(ovk_http_reply_field(&info, 3), nullptr);
}
