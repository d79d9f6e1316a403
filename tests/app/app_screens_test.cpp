// The program on the null host at the phone's two main sizes: the splash,
// then the main window whose four tabs are distinct screens cycled by the
// left and right keys. Each screen is written to build/<tree>/screens/.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host.h"
#include "tests/app/app_env.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/main_window.h"
#include "ui/app/app_start.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

typedef std::vector<u32> frame;

// How many pixels differ, and where the first one is, for a readable failure.
::testing::AssertionResult same_screen(const frame &a, const frame &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    size_t n = 0, first = 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i] && n++ == 0) first = i;
    if (n == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " pixels differ, the first at index " << first;
}

class app_screens : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        app_test_home();
        setenv("BRIVANE_SCREEN", GetParam(), 1);
        ASSERT_EQ(0, app_open(HOST_NULL));
    }
    void TearDown() override {
        app_close();
        unsetenv("BRIVANE_SCREEN");
    }

    static void pump() {
        for (int i = 0; i < 8; i++) host_pump();
    }
    static void key(u32 vk) {
        host_null_key(vk, true);
        host_null_key(vk, false);
        pump();
    }
    // The whole screen as painted now.
    static frame screen() {
        i32 w = 0, h = 0;
        const u32 *f = host_null_frame(&w, &h);
        if (f == nullptr) return {};
        return frame(f, f + (size_t)w * h);
    }
    void save(const std::string &page) {
        mkdir(BRIVANE_SCREENS_DIR, 0755);
        std::string path = std::string(BRIVANE_SCREENS_DIR) + "/" + page + "-" + GetParam() + ".png";
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect all{0, 0, s.width, s.height};
        ce_host_paint(&all);
        ASSERT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp, path.c_str())) << path;
    }
    // Past the splash: its timer fires, the pages are built and the status
    // line has had its first second.
    void past_splash() {
        host_null_advance(SPLASH_TIMER_MS);
        pump();
        ASSERT_NE(nullptr, app_ui_state()->main_window);
        host_null_advance(1000);
        pump();
    }
};

TEST_P(app_screens, the_splash_comes_first_and_goes_when_the_pages_exist) {
    pump();
    save("splash");
    EXPECT_EQ(nullptr, app_ui_state()->main_window) << "the pages are built on the splash's timer";
    frame splash = screen();
    ASSERT_FALSE(splash.empty());
    past_splash();
    EXPECT_FALSE(same_screen(splash, screen()));
    EXPECT_EQ(APP_TAB_SEARCH, app_get_current_tab());
}

TEST_P(app_screens, the_four_tabs_are_distinct_screens_cycled_by_right_and_left) {
    past_splash();
    const char *names[TAB_COUNT] = {"tab-search", "tab-downloading", "tab-finished", "tab-player"};
    std::vector<frame> tabs;
    for (i32 t = 0; t < TAB_COUNT; t++) {
        ASSERT_EQ(t, app_get_current_tab());
        save(names[t]);
        tabs.push_back(screen());
        key(39); // right
    }
    EXPECT_EQ(APP_TAB_SEARCH, app_get_current_tab()) << "right on the player tab wraps to search";
    EXPECT_TRUE(same_screen(tabs[0], screen()));
    for (i32 a = 0; a < TAB_COUNT; a++)
        for (i32 b = a + 1; b < TAB_COUNT; b++) EXPECT_FALSE(same_screen(tabs[a], tabs[b])) << names[a] << " and " << names[b];
    // Left goes the other way round, from search to the player tab.
    const i32 left_order[TAB_COUNT] = {3, 2, 1, 0};
    for (i32 want : left_order) {
        key(37);
        EXPECT_EQ(want, app_get_current_tab());
        EXPECT_TRUE(same_screen(tabs[(size_t)want], screen())) << names[want];
    }
}

TEST_P(app_screens, the_delete_key_on_the_search_and_player_tabs_changes_nothing) {
    past_splash();
    for (i32 tab : {APP_TAB_SEARCH, APP_TAB_PLAYER}) {
        tab_show(tab);
        pump();
        frame before = screen();
        key(8);
        EXPECT_EQ(tab, app_get_current_tab());
        EXPECT_TRUE(same_screen(before, screen()));
    }
}

TEST_P(app_screens, the_downloading_tab_without_rows_focuses_its_hint) {
    past_splash();
    tab_show(APP_TAB_DOWNLOADING);
    pump();
    ASSERT_NE(nullptr, app_ui_state()->empty_hint);
    EXPECT_TRUE(widget_is_visible(app_ui_state()->empty_hint));
    EXPECT_TRUE(widget_has_focus(app_ui_state()->empty_hint));
    tab_show(APP_TAB_PLAYER);
    EXPECT_FALSE(widget_is_visible(app_ui_state()->empty_hint));
    EXPECT_TRUE(widget_is_visible(&app_ui_state()->playlist->w));
}

TEST_P(app_screens, closing_the_main_window_ends_the_message_loop) {
    past_splash();
    ui_send(&app_ui_state()->main_window->w, UI_EV_CLOSE, 0);
    // A stuck loop is ended from outside with another code.
    std::atomic<bool> done{false};
    std::thread guard([&] {
        for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) host_post_quit(99);
    });
    i32 code = host_run();
    done = true;
    guard.join();
    EXPECT_EQ(0, code);
    // The window is still there for the shut-down to take down after the
    // task manager has stopped.
    EXPECT_NE(nullptr, app_ui_state()->main_window);
}

INSTANTIATE_TEST_SUITE_P(sizes, app_screens, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

} // namespace
