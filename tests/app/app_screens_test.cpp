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
#include "ui/app/finished_tree.h"
#include "ui/app/player/player_page.h"
#include "ui/app/player_host.h"
#include "ui/app/softkey_menus.h"
#include "ui/app/app_start.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

typedef std::vector<u32> frame;

const gfx_rect *ptr_of(const gfx_rect &r) { return &r; }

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

// The texts of fixed places, measured in the fonts they are drawn with,
// fit their rects: the clock's widest time, and the empty list's two
// header lines inside the header.
TEST_P(app_screens, the_clock_and_the_empty_list_header_fit_their_rects) {
    past_splash();
    struct app_ui_state *ui = app_ui_state();
    ASSERT_NE(nullptr, ui->clock_label);
    gfx_rect clock{};
    widget_get_rect(&ui->clock_label->w, &clock);
    gfx_text_style *style = gfx_text_style_create(ui->font_handles[0], 0xffffffff, 0xff000000, nullptr,
                                                  GFX_ALIGN_LEFT, 1);
    ASSERT_NE(nullptr, style);
    gfx_size need{};
    ASSERT_EQ(0, gfx_text_measure(style, "00:00", 5, &need));
    gfx_free(style);
    EXPECT_LE(need.width, clock.right - clock.left - 4) << "the label draws 2 pixels in from each side";
    EXPECT_LE(clock.right, ui->main_window->w.width);
    gfx_rect hint{};
    widget_get_rect(ui->empty_hint, &hint);
    struct {
        i32 rect;
        const char *utf8;
    } lines[] = {{33, "正在下载0个"}, {34, "总下载速度:0.0k/s"}};
    for (const auto &l : lines) {
        char text[64];
        u32 len = app_gbk(l.utf8, text, sizeof text);
        gfx_size m{};
        ASSERT_EQ(0, gfx_text_measure(ui->styles[TEXT_STYLE_1_BLUE], text, (i32)len, &m));
        gfx_rect r = layout_rect(l.rect);
        EXPECT_LE(m.width, r.right - r.left) << l.utf8;
        EXPECT_LE(m.height, r.bottom - r.top) << l.utf8;
        EXPECT_LE(r.bottom, hint.bottom - hint.top) << l.utf8;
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

// The window system's close, as the host delivers it, ends the program from
// every state: during the splash, over the playing player window, under the
// exit question. The shut-down then takes everything down in order (the
// fixture's end; the sanitizers see what it leaves).
TEST_P(app_screens, the_window_system_close_ends_the_program_from_every_state) {
    enum state { SPLASH, PLAYER_PLAYING, EXIT_QUESTION };
    for (state st : {SPLASH, PLAYER_PLAYING, EXIT_QUESTION}) {
        SCOPED_TRACE(st);
        if (st != SPLASH) {
            past_splash();
            ASSERT_NE(nullptr, app_ui_state()->main_window);
        }
        if (st == PLAYER_PLAYING) {
            std::string folder = app_test_device() + "/My Documents/";
            mkdir(folder.c_str(), 0755);
            write_host(folder + "close.wav", app_test_wav(3000));
            ASSERT_EQ(0, playlist_add_file("\\My Documents\\close.wav"));
            tab_show(APP_TAB_PLAYER);
            list_select_index(app_ui_state()->playlist, playlist_row_count() - 1);
            ASSERT_EQ(0, player_play_selected());
            ASSERT_EQ((u32)PLAYER_STATE_PLAYING, player_get_state(player_host_page()));
        }
        if (st == EXIT_QUESTION) {
            exit_confirm();
            pump();
            ASSERT_NE(nullptr, app_ui_state()->main_window->modal_child);
        }
        ASSERT_EQ(0, host_post(HOST_WM_CLOSE, 0, 0));
        std::atomic<bool> done{false};
        std::thread guard([&] {
            for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) host_post_quit(99);
        });
        i32 code = host_run();
        done = true;
        guard.join();
        EXPECT_EQ(0, code) << "the close did not end the loop";
        app_close();
        ASSERT_EQ(0, app_open(HOST_NULL)); // for the next state and the fixture's end
    }
}

INSTANTIATE_TEST_SUITE_P(sizes, app_screens, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

} // namespace

namespace {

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
    const gfx_rect tall_tab{85, 735, 155, 800}, wide_tab{242, 420, 312, 480};
    EXPECT_TRUE(gfx_rect_equal(&tall_tab, ptr_of(rect_of(ui->tabs[0]))));
    host_null_rotate();
    pump();
    gfx_rect main = rect_of(ui->main_window);
    EXPECT_EQ(800, main.right);
    EXPECT_EQ(480, main.bottom);
    EXPECT_TRUE(gfx_rect_equal(&wide_tab, ptr_of(rect_of(ui->tabs[0]))));
    for (i32 t = 0; t < 4; t++) {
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
        const char *utf8;
    } rows[] = {
        {-1, 0, 5557452, 0, "系统默认-0.0B/S - 5.3M"},
        {-1, 1536, 0, 0, "系统默认-1.5K/S - 0M"},
        // Past 4 GiB, as the running total carries it.
        {-1, 0, 5ull << 30, 0, "系统默认-0.0B/S - 5.0G"},
        // An access point the phone does not have: the line is empty.
        {7, 1536, 5557452, 1, ""},
    };
    for (const row &r : rows) {
        char out[48];
        EXPECT_EQ(r.rc, status_text(r.access_point, r.speed, r.received, out, sizeof out));
        char want[64] = {0};
        app_gbk(r.utf8, want, sizeof want);
        EXPECT_STREQ(want, out) << r.utf8;
    }
}

// The player window follows a turn of the screen: the page takes the wide
// record, and all of it lies inside the window above the soft keys.
TEST_F(app_main_window, the_player_window_turned_keeps_the_whole_page_above_the_soft_keys) {
    struct app_ui_state *ui = app_ui_state();
    ASSERT_EQ(0, player_page_show());
    pump();
    player_page *page = player_host_page();
    ASSERT_NE(nullptr, page);
    for (const char *name : {"player-window-480x800", "player-window-800x480"}) {
        SCOPED_TRACE(name);
        gfx_rect window{}, control{};
        widget_get_rect(&ui->player_window->w, &window);
        widget_get_rect(&page->w, &control);
        gfx_rect key = layout_rect(4);
        EXPECT_EQ(layout_rect(0).bottom, window.top) << "the window starts under the title strip";
        EXPECT_LE(window.top + control.bottom, key.top) << "the page ends at the soft keys";
        for (i32 i = 0; i < PLAYER_SLOTS; i++) {
            EXPECT_LE(page->layout[i].right, control.right - control.left) << i;
            EXPECT_LE(page->layout[i].bottom, control.bottom - control.top) << i;
        }
        EXPECT_EQ(std::string(name) == "player-window-800x480" ? 1 : 0, page->landscape);
        // The buttons' pictures fit their buttons (the slots cut them otherwise).
        gfx_image *play = page->fitted[PIMG_PLAY] != nullptr ? page->fitted[PIMG_PLAY] : page->images[PIMG_PLAY];
        ASSERT_NE(nullptr, play);
        gfx_size picture{};
        gfx_image_size(play, &picture);
        gfx_rect button{};
        widget_get_rect(&page->play_button->w, &button);
        EXPECT_LE(picture.width, button.right - button.left);
        EXPECT_LE(picture.height, button.bottom - button.top);
        mkdir(BRIVANE_SCREENS_DIR, 0755);
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect all{0, 0, s.width, s.height};
        ce_host_paint(&all);
        EXPECT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp,
                                      (std::string(BRIVANE_SCREENS_DIR) + "/" + name + ".png").c_str()));
        host_null_rotate();
        pump();
    }
    player_page_close();
}

// The task manager's 32-bit count wraps after 4 GiB; the status line's
// total goes on from the readings.
TEST(status_traffic, the_total_follows_the_32_bit_count_across_its_wrap) {
    struct row {
        std::vector<u32> readings;
        u64 total;
    } rows[] = {
        {{}, 0},
        {{1000, 5000, 5000}, 5000},
        {{0xfffff000u, 0x00000800u}, 0x100000800ull},           // one wrap
        {{0x80000000u, 0xffffffffu, 0x7fffffffu, 0x10u}, 0x200000010ull}, // two
    };
    for (const row &r : rows) {
        traffic_total t{};
        u64 total = 0;
        for (u32 v : r.readings) total = traffic_total_add(&t, v);
        EXPECT_EQ(r.total, total) << (&r - rows);
        EXPECT_EQ(r.total, t.total);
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
    label_set_text(status, "kept");
    host_null_advance(1000);
    pump();
    EXPECT_EQ("kept", label_text(status));
}

} // namespace

namespace {

TEST_F(app_main_window, exit_from_the_menu_asks_and_ends_the_loop_only_on_ok) {
    struct app_ui_state *ui = app_ui_state();
    auto key = [](u32 vk) {
        host_null_key(vk, true);
        host_null_key(vk, false);
        for (int i = 0; i < 8; i++) host_pump();
    };
    key(112);          // the search tab's menu
    key('5');          // "退出"
    ASSERT_NE(nullptr, ui->main_window->modal_child) << "the question";
    key(113);          // cancel: the program goes on
    EXPECT_EQ(nullptr, ui->main_window->modal_child);
    key(112);
    key('5');
    ASSERT_NE(nullptr, ui->main_window->modal_child) << "the question again";
    // OK, typed into the running loop.
    host_null_key(112, true);
    host_null_key(112, false);
    std::atomic<bool> done{false};
    std::thread guard([&] {
        for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) host_post_quit(99);
    });
    i32 code = host_run();
    done = true;
    guard.join();
    EXPECT_EQ(0, code);
}

} // namespace
