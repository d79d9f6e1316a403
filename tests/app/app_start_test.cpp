// Start-up: the task manager's start with and without a stored download
// folder, and the configuration it leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "taskmgr/ovk_api.h"
#include "tests/app/app_env.h"
#include "ui/app/app_start.h"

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

} // namespace
