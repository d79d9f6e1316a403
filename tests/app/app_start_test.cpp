// Start-up: the default download folder, the task manager's start with and
// without a stored folder, and the configuration it leaves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "taskmgr/ovk_api.h"
#include "tests/app/app_env.h"
#include "ui/app/app_start.h"
#include "ui/app/os_services.h"

namespace {

class app_download_root : public ::testing::Test {
  protected:
    void SetUp() override { device = app_test_device(); }
    void TearDown() override { unsetenv("BRIVANE_CARDS"); }
    std::string device;
    void card(const std::string &name) { mkdir((device + "/" + name).c_str(), 0755); }
};

TEST_F(app_download_root, picks_the_first_card_with_the_most_space_or_the_device_store) {
    card("Storage Card");
    card("Card2");
    std::string long_name(250, 'x');
    card(long_name);
    const std::string long_then_card2 = long_name + ";Card2";
    struct row {
        const char *cards;
        const char *root;
    } rows[] = {
        {nullptr, "\\My Documents\\"},
        {"Storage Card", "\\Storage Card\\"},
        // Equal free space (one file system here): the first enumerated stays.
        {"Card2;Storage Card;", "\\Card2\\"},
        {";Card2", "\\My Documents\\"},
        // A card that is not a folder ends the walk; nothing qualified, so the
        // device's own store, never a folder relative to the program.
        {"Gone;Storage Card", "\\My Documents\\"},
        // A card whose folder would not fit is passed over, never cut.
        {long_then_card2.c_str(), "\\Card2\\"},
    };
    for (const row &r : rows) {
        if (r.cards != nullptr) setenv("BRIVANE_CARDS", r.cards, 1);
        else unsetenv("BRIVANE_CARDS");
        char out[APP_DOWNLOAD_ROOT_SIZE];
        u32 size = sizeof out;
        ASSERT_EQ(0, app_default_download_root(out, &size)) << (r.cards ? r.cards : "(none)");
        EXPECT_STREQ(r.root, out) << (r.cards ? r.cards : "(none)");
        EXPECT_EQ(std::strlen(r.root), size);
    }
}

TEST_F(app_download_root, a_buffer_too_small_for_any_folder_is_refused) {
    char out[20];
    u32 size = sizeof out;
    EXPECT_EQ(1, app_default_download_root(out, &size));
    EXPECT_EQ(1, app_default_download_root(nullptr, &size));
}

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
