// Start-up: the task manager's start with and without a stored download
// folder, the configuration it leaves, and a second session in the same
// process on the program's own memory pools.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/kx_mem.h"
#include "platform/host/host.h"
#include "taskmgr/ovk_api.h"
#include "tests/app/app_env.h"
#include "ui/app/app_start.h"
#include "ui/app/app_ui_state.h"

namespace {

class app_engine : public ::testing::Test {
  protected:
    void SetUp() override {
        home = app_test_home();
        ASSERT_EQ(0, app_platform_init());
    }
    void TearDown() override {
        app_engine_stop();
        app_platform_uninit();
    }
    std::string home;
};

TEST_F(app_engine, without_a_stored_folder_the_default_one_is_made_and_stored_and_a_lost_one_is_made_again) {
    std::remove((home + "/ovk.cfg").c_str());
    ASSERT_EQ(0, app_engine_start());
    const char *stored = ovk_get_download_path();
    ASSERT_NE(nullptr, stored);
    EXPECT_STREQ("\\My Documents\\DIDoroziza", stored);
    std::string folder = app_test_device() + "/My Documents/DIDoroziza";
    EXPECT_TRUE(host_exists(folder));
    app_engine_stop();

    // The settings file holds the folder and is the user's alone.
    struct stat st{};
    ASSERT_EQ(0, stat((home + "/ovk.cfg").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    remove_temp_dir(folder);
    ASSERT_EQ(0, app_engine_start());
    EXPECT_STREQ("\\My Documents\\DIDoroziza", ovk_get_download_path());
    EXPECT_TRUE(host_exists(folder));
}

TEST_F(app_engine, a_second_start_is_refused_by_the_task_manager_and_a_stop_after_it_is_harmless) {
    ASSERT_EQ(0, app_engine_start());
    EXPECT_EQ(3672, app_engine_start());
    app_engine_stop();
    app_engine_stop();
}

// The program opened past its splash and closed, twice at each size, on the
// pools the shipped program runs on (the sanitizer build uses the system heap
// unless told otherwise): every pool goes with its session, so whatever the
// first session kept in the UI state and freed in the second was freed into
// a pool that no longer exists.
class app_sessions : public ::testing::Test {
  protected:
    bool heap = kx_mem_heap_mode();
    void SetUp() override {
        app_test_home();
        kx_mem_set_heap_mode(false);
    }
    void TearDown() override {
        unsetenv("BRIVANE_SCREEN");
        kx_mem_set_heap_mode(heap);
    }
};

TEST_F(app_sessions, a_second_session_on_the_programs_own_pools_frees_nothing_of_the_first) {
    for (const char *size : {"240x320", "480x800"}) {
        SCOPED_TRACE(size);
        setenv("BRIVANE_SCREEN", size, 1);
        for (int session = 0; session < 2; session++) {
            ASSERT_EQ(0, app_open(HOST_NULL));
            host_null_advance(SPLASH_TIMER_MS);
            for (int i = 0; i < 8; i++) host_pump();
            EXPECT_NE(nullptr, app_ui_state()->main_window);
            // The status line's second: it names the network destination.
            host_null_advance(1000);
            for (int i = 0; i < 8; i++) host_pump();
            app_close();
        }
    }
}

} // namespace
