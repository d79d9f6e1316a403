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
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/main_window.h"
#include "ui/app/app_start.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

// Drives the whole program through simulated time and key presses, then checks widget state,
// status text and painted pixels. Two fixtures open and close the program around each test. Both
// set the screen size in the environment before app_open and fire the splash timer before the main
// window can be used. After an input or a clock step, the tests pump the host so that queued work
// settles before they read state or copy a frame. Pictures saved on the way are for people to look
// at; the checks compare frames held in memory.
typedef std::vector<u32> frame;

// Lets a temporary rectangle be passed where a pointer is wanted. The temporary dies at the end of
// the full expression, so use the pointer inside the same call and don't store it.
const gfx_rect *ptr_of(const gfx_rect &r) { return &r; }

// How many pixels differ, and where the first one is, for a readable failure.
::testing::AssertionResult same_screen(const frame &a, const frame &b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    size_t n = 0, first = 0;
    // The count goes up only where pixels differ, and its old value picks out the first one:
    // {1,2,3} against {1,5,6} gives n = 2 and first = 1.
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i] && n++ == 0) first = i;
    if (n == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " pixels differ, the first at index " << first;
}

class app_screens : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs.
        app_test_home();
        setenv("BRIVANE_SCREEN", GetParam(), 1);
        ASSERT_EQ(0, app_open(HOST_NULL));
    }
    void TearDown() override {
        app_close();
        unsetenv("BRIVANE_SCREEN");
    }

    // One pass may queue work for the next, so a fixed eight passes are made instead of waiting
    // for a condition.
    static void pump() {
        for (int i = 0; i < 8; i++) host_pump();
    }
    // Press and release are both queued before pumping, so a test sees the state after the
    // complete keystroke.
    static void key(u32 vk) {
        host_null_key(vk, true);
        host_null_key(vk, false);
        pump();
    }
    // The whole screen as painted now.
    static frame screen() {
        // Copies the pixels so that later painting can't alter a saved frame. With no frame the
        // result is empty, and two empty frames compare equal, which is why the splash test first
        // asserts that its frame has pixels.
        i32 w = 0, h = 0;
        const u32 *f = host_null_frame(&w, &h);
        if (f == nullptr) return {};
        return frame(f, f + (size_t)w * h);
    }
    void save(const std::string &page) {
        // The result is ignored because mkdir fails when an earlier test has already made the
        // directory.
        mkdir(BRIVANE_SCREENS_DIR, 0755);
        std::string path = std::string(BRIVANE_SCREENS_DIR) + "/" + page + "-" + GetParam() + ".png";
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect all{0, 0, s.width, s.height};
        // Repaints the full screen first, so the back buffer written below holds the current page
        // and not just the last changed area.
        ce_host_paint(&all);
        ASSERT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp, path.c_str())) << path;
    }
    // Past the splash: its timer fires, the pages are built and the status
    // line has had its first second.
    void past_splash() {
        // The clock moves only when told to, so the order matters: the splash timer must fire and
        // be pumped before the second that updates the status line. A failed assertion here leaves
        // this helper, not the calling test.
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
    // Four presses take the tab through 0, 1, 2, 3 and back to 0. The clock isn't advanced between
    // captures, so a tab shown again can be compared pixel for pixel with its first frame.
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
        // 8 is the backspace key code, which the test's name calls delete.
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
    // Checked without pumping: tab_show itself must switch the visibility.
    EXPECT_FALSE(widget_is_visible(app_ui_state()->empty_hint));
    EXPECT_TRUE(widget_is_visible(&app_ui_state()->playlist->w));
}

TEST_P(app_screens, closing_the_main_window_ends_the_message_loop) {
    past_splash();
    ui_send(&app_ui_state()->main_window->w, UI_EV_CLOSE, 0);
    // A stuck loop is ended from outside with another code.
    std::atomic<bool> done{false};
    // Waits for up to 2000 sleeps of 10 ms, about 20 seconds, so a hang becomes a failed
    // comparison of 99 with 0.
    std::thread guard([&] {
        for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) host_post_quit(99);
    });
    i32 code = host_run();
    done = true;
    // Join before any assertion that could return early: the thread uses the local flag, and
    // destroying an unjoined thread terminates the process.
    guard.join();
    EXPECT_EQ(0, code);
    // The window is still there for the shut-down to take down after the
    // task manager has stopped.
    EXPECT_NE(nullptr, app_ui_state()->main_window);
}

INSTANTIATE_TEST_SUITE_P(sizes, app_screens, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             // The string conversion compares text instead of pointers. Any size
                             // other than the first is named wvga, so a third size needs its own
                             // name, as test names must be unique.
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

} // namespace

namespace {

// Fixed at the tall 480x800 size for checks on exact coordinates and text. Set-up stops right
// after the splash, so tests of the status line advance the second themselves.
class app_main_window : public ::testing::Test {
  protected:
    void SetUp() override {
        app_test_home();
        setenv("BRIVANE_SCREEN", "480x800", 1);
        ASSERT_EQ(0, app_open(HOST_NULL));
        host_null_advance(SPLASH_TIMER_MS);
        for (int i = 0; i < 8; i++) host_pump();
        ASSERT_NE(nullptr, app_ui_state()->main_window);
    }
    void TearDown() override {
        app_close();
        unsetenv("BRIVANE_SCREEN");
    }
    static void pump() {
        for (int i = 0; i < 8; i++) host_pump();
    }
    // Takes void pointer so that different widget types can be passed without a cast. This relies
    // on the widget being the first member of each such type.
    static gfx_rect rect_of(void *w) {
        gfx_rect r{};
        widget_get_rect(static_cast<widget *>(w), &r);
        return r;
    }
    static std::string label_text(label *l) {
        char buf[64] = {0};
        label_get_text(l, buf, sizeof buf);
        return buf;
    }
};

TEST_F(app_main_window, turning_the_screen_moves_the_window_its_tabs_and_keys_to_the_other_record) {
    struct app_ui_state *ui = app_ui_state();
    // Edges are left, top, right, bottom. The tab stays 70 wide, but its height goes from 65 to 60
    // when the screen turns.
    const gfx_rect tall_tab{85, 735, 155, 800}, wide_tab{242, 420, 312, 480};
    EXPECT_TRUE(gfx_rect_equal(&tall_tab, ptr_of(rect_of(ui->tabs[0]))));
    host_null_rotate();
    pump();
    gfx_rect main = rect_of(ui->main_window);
    EXPECT_EQ(800, main.right);
    EXPECT_EQ(480, main.bottom);
    EXPECT_TRUE(gfx_rect_equal(&wide_tab, ptr_of(rect_of(ui->tabs[0]))));
    for (i32 t = 0; t < 4; t++) {
        // Looked up after the turn, so it comes from the wide record; entries 53 to 56 belong to
        // tabs 0 to 3. The literal rectangle above guards against the table and the window being
        // wrong together.
        gfx_rect want = layout_rect(53 + t);
        EXPECT_TRUE(gfx_rect_equal(&want, ptr_of(rect_of(ui->tabs[t])))) << "tab " << t;
    }
    gfx_rect key = layout_rect(5);
    EXPECT_TRUE(gfx_rect_equal(&key, ptr_of(rect_of(ui->right_soft_key))));
    tab_show(APP_TAB_DOWNLOADING);
    pump();
    mkdir(BRIVANE_SCREENS_DIR, 0755);
    gfx_rect all{0, 0, 800, 480};
    ce_host_paint(&all);
    EXPECT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp, BRIVANE_SCREENS_DIR "/tab-downloading-800x480.png"));
    host_null_rotate();
    pump();
    EXPECT_TRUE(gfx_rect_equal(&tall_tab, ptr_of(rect_of(ui->tabs[0]))));
}

TEST_F(app_main_window, the_status_line_names_the_access_point_the_speed_and_the_traffic) {
    struct row {
        i32 access_point;
        u32 speed;
        u64 received;
        i32 rc;
        // Kept as UTF-8 here and converted to GBK before comparing. 1536 / 1024 gives 1.5K, while
        // 5557452 / 1048576 is just under 5.3, so cutting off digits instead of rounding would
        // show 5.2M.
        const char *utf8;
    } rows[] = {
        {-1, 0, 5557452, 0, "系统默认-0.0B/S - 5.3M"},
        {-1, 1536, 0, 0, "系统默认-1.5K/S - 0M"},
        // An access point the phone does not have: the line is empty.
        {7, 1536, 5557452, 1, ""},
    };
    for (const row &r : rows) {
        // Left uninitialised, so the failing row also proves that an empty string is written.
        char out[48];
        EXPECT_EQ(r.rc, status_text(r.access_point, r.speed, r.received, out, sizeof out));
        char want[64] = {0};
        app_gbk(r.utf8, want, sizeof want);
        EXPECT_STREQ(want, out) << r.utf8;
    }
}

TEST_F(app_main_window, the_status_line_follows_the_timer_and_stays_when_the_task_manager_cannot_answer) {
    label *status = app_ui_state()->status_label;
    ASSERT_NE(nullptr, status);
    host_null_advance(1000);
    pump();
    char want[64] = {0};
    app_gbk("系统默认-0.0B/S - 0M", want, sizeof want);
    EXPECT_EQ(std::string(want), label_text(status));
    // Without the task manager the access-point query fails: the text stays.
    app_engine_stop();
    // A marker the timer would replace if it still wrote to the label, so finding it afterwards
    // shows that the failed query left the text alone.
    label_set_text(status, "kept");
    host_null_advance(1000);
    pump();
    EXPECT_EQ("kept", label_text(status));
}

} // namespace
