// The task lists on the null host: a download added through the window's
// menu and dialog, served by nginx, moves from the downloading list into the
// finished tree and the playlist; the categories by extension; how a link
// becomes a task.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_audio.h"
#include "platform/host/host_input.h"
#include "platform/host/host_shell.h"
#include "taskmgr/ovk_api.h"
#include "tests/app/app_env.h"
#include "tests/local_nginx.h"
#include "ui/app/app_events.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_start.h"
#include "ui/app/downloading_list.h"
#include "ui/app/finished_tree.h"
#include "ui/app/main_window.h"
#include "ui/app/member/member_screens.h"
#include "ui/app/member/member_session.h"
#include "ui/app/new_task_dialog.h"
#include "ui/app/os_services.h"
#include "ui/app/player/player_page.h"
#include "ui/app/player_host.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/tree_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

namespace {

TEST(file_category, by_the_last_extension_in_any_case) {
    struct row {
        const char *name;
        i32 category;
    } rows[] = {
        {"film.MP4", FILE_CATEGORY_VIDEO},  {"a.rmvb", FILE_CATEGORY_VIDEO},   {"song.MP3", FILE_CATEGORY_MUSIC},
        {"x.aiff", FILE_CATEGORY_MUSIC},    {"book.html ", FILE_CATEGORY_BOOK}, {"n.TXT", FILE_CATEGORY_BOOK},
        {"app.sisx", FILE_CATEGORY_SOFTWARE}, {"setup.exe", FILE_CATEGORY_SOFTWARE},
        {"archive.tar.gz", FILE_CATEGORY_OTHER}, {"mp3.tar", FILE_CATEGORY_OTHER}, {"noext", FILE_CATEGORY_OTHER},
        {"trailing.", FILE_CATEGORY_OTHER},  {"", FILE_CATEGORY_OTHER},        {nullptr, FILE_CATEGORY_OTHER},
        {"\tsp.\twav\r\n", FILE_CATEGORY_MUSIC},
    };
    for (const row &r : rows) EXPECT_EQ(r.category, file_category(r.name)) << (r.name ? r.name : "(null)");
}

class task_lists : public ::testing::Test {
  protected:
    std::string web;
    local_nginx::server nginx;

    void SetUp() override {
        app_test_home();
        web = make_temp_dir("brivane_lists_web");
        chmod(web.c_str(), 0755);
        mkdir((web + "/www").c_str(), 0755);
        mkdir((web + "/tmp").c_str(), 0700);
        ASSERT_TRUE(nginx.start(web, web + "/www")) << read_host(web + "/error.log");
        setenv("BRIVANE_SCREEN", screen(), 1);
        ASSERT_EQ(0, app_open(HOST_NULL));
        host_input_use(HOST_INPUT_SCRIPTED);
        host_input_script_clear();
        host_shell_use(HOST_SHELL_SCRIPTED);
        host_shell_script_clipboard(nullptr);
        host_null_advance(SPLASH_TIMER_MS);
        pump();
        ASSERT_NE(nullptr, app_ui_state()->main_window);
    }
    void TearDown() override {
        app_close();
        host_input_use(HOST_INPUT_ZENITY);
        host_shell_use(HOST_SHELL_SYSTEM);
        unsetenv("BRIVANE_SCREEN");
        remove_temp_dir(web);
    }
    virtual const char *screen() const { return "240x320"; }

    static void pump() {
        for (int i = 0; i < 8; i++) host_pump();
    }
    static void key(u32 vk) {
        host_null_key(vk, true);
        host_null_key(vk, false);
        pump();
    }
    // Runs the window until cond holds (bounded); task events arrive from
    // the task manager's thread meanwhile.
    template <class F> static bool run_until(F cond, int ms = 60000) {
        return wait_until(
            [&] {
                host_pump();
                return cond();
            },
            ms);
    }
    std::string url(const std::string &name) {
        return "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + name;
    }
    // The new-task dialog while it is open over the main window (a toast
    // over it is not the dialog).
    static window *top_dialog() {
        window *main = app_ui_state()->main_window;
        window *m = main != nullptr ? main->modal_child : nullptr;
        return m != nullptr && m->w.tag == NEW_TASK_DIALOG_TAG ? m : nullptr;
    }
    static window *top_window_of_main() { return window_modal_end(app_ui_state()->main_window); }
    static std::vector<u32> children(u32 node) {
        u32 ids[64];
        u32 n = 64;
        if (ovk_tree_get_children(node, ids, &n) != 0) return {};
        return std::vector<u32>(ids, ids + n);
    }
    static u32 node_task(u32 node) {
        u8 d[4] = {0};
        u32 len = 4;
        if (ovk_tree_get_node_data(node, d, &len) != 0) return 0;
        return (u32)d[0] | (u32)d[1] << 8 | (u32)d[2] << 16 | (u32)d[3] << 24;
    }
  public:
    void first_download();

  protected:
    static void save(const std::string &name) {
        mkdir(BRIVANE_SCREENS_DIR, 0755);
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect all{0, 0, s.width, s.height};
        ce_host_paint(&all);
        bitmap_write_png(gfx_back_buffer()->bmp, (std::string(BRIVANE_SCREENS_DIR) + "/" + name + "-" +
                                                  std::to_string(s.width) + "x" + std::to_string(s.height) + ".png")
                                                     .c_str());
    }
};

// The user's first download, through the window, at the fixture's size.
void task_lists::first_download() {
    // Sent slowly enough (about 2 s) that the row is seen before it leaves.
    nginx.~server();
    new (&nginx) local_nginx::server();
    ASSERT_TRUE(nginx.start(web, web + "/www", "location / { limit_rate 150k; }")) << read_host(web + "/error.log");
    std::string body = pattern_bytes(300 * 1024, 7);
    // A name of its own per screen size: the tests of one process share a folder.
    const std::string tune = std::string("tune-") + screen() + ".mp3";
    write_host(web + "/www/" + tune, body);
    // What the stores held before (other tests of this process may have
    // filed tasks already).
    std::vector<size_t> held;
    for (u32 cat : children(1)) held.push_back(children(cat).size());
    held.resize(FILE_CATEGORY_COUNT, 0);
    i32 songs = playlist_row_count();
    key(39); // the downloading tab
    ASSERT_EQ(APP_TAB_DOWNLOADING, app_get_current_tab());
    save("list-empty");
    key(112); // left soft key: the tab's menu
    ASSERT_TRUE(window_has_menu(app_ui_state()->main_window));
    save("menu-downloading");
    // Without a selected task the menu holds "新建任务", "下载设置" and "退出".
    key('1');
    key('1'); // "普通下载"
    window *dialog = top_dialog();
    ASSERT_NE(nullptr, dialog) << "the new-task dialog did not open";
    EXPECT_STREQ("http://", new_task_row_text(dialog, NEW_TASK_ROW_ADDRESS));
    save("dialog-new-task");
    host_input_script_push(HOST_INPUT_OK, url(tune).c_str());
    key(13);
    EXPECT_EQ(url(tune), new_task_row_text(dialog, NEW_TASK_ROW_ADDRESS));
    EXPECT_EQ(tune, std::string(new_task_row_text(dialog, NEW_TASK_ROW_NAME)));
    EXPECT_STREQ("\\My Documents\\DIDoroziza", new_task_row_text(dialog, NEW_TASK_ROW_FOLDER));
    key(112); // OK
    EXPECT_EQ(nullptr, top_dialog()) << "the dialog closes on success";
    ASSERT_EQ(1, list_row_count(app_ui_state()->downloading_list));
    save("list-running");

    ASSERT_TRUE(run_until([] { return list_row_count(app_ui_state()->downloading_list) == 0; }))
        << "the row never left";
    std::string file = app_test_device() + "/My Documents/DIDoroziza/" + tune;
    EXPECT_EQ(body, read_host(file));

    // The store: six categories in order, the task under "最近下载" and "音乐".
    std::vector<u32> cats = children(1);
    ASSERT_GE(cats.size(), 6u);
    for (i32 c = 0; c < FILE_CATEGORY_COUNT; c++) {
        char want[32];
        app_gbk(file_category_name(c), want, sizeof want);
        const char *name = ovk_tree_get_node_name(cats[(size_t)c]);
        EXPECT_STREQ(want, name != nullptr ? name : "") << c;
    }
    std::vector<u32> recent = children(cats[0]), music = children(cats[2]);
    ASSERT_EQ(held[0] + 1, recent.size());
    ASSERT_EQ(held[2] + 1, music.size());
    EXPECT_EQ(node_task(recent[0]), node_task(music[0])) << "the newest first in both";
    ovk_task_info info{};
    ASSERT_EQ(0, ovk_get_task_info(node_task(recent[0]), &info));
    EXPECT_EQ(OVK_TASK_SUCCESS, info.state);
    EXPECT_EQ(tune, std::string(info.file_name));
    for (i32 c : {1, 3, 4, 5}) EXPECT_EQ(held[(size_t)c], children(cats[(size_t)c]).size()) << c;
    ASSERT_EQ(songs + 1, playlist_row_count());
    EXPECT_EQ("\\My Documents\\DIDoroziza\\" + tune, std::string(playlist_path(songs)));
    host_null_advance(TOAST_CLOSE_MS); // the success toast goes
    pump();
    key(39);
    ASSERT_EQ(APP_TAB_FINISHED, app_get_current_tab());
    widget *first = tree_get_child(app_ui_state()->finished_tree, &app_ui_state()->finished_tree->w, 0);
    tree_select(app_ui_state()->finished_tree, first);
    tree_toggle_selected(app_ui_state()->finished_tree);
    pump();
    save("tree-finished");
    key(39);
    ASSERT_EQ(APP_TAB_PLAYER, app_get_current_tab());
    save("playlist");
}

void first_download_through_the_window(task_lists &t) { t.first_download(); }

TEST_F(task_lists, a_download_added_through_the_menu_and_dialog_lands_and_moves_to_the_finished_tree) {
    first_download_through_the_window(*this);
}

class task_lists_wvga : public task_lists {
    const char *screen() const override { return "480x800"; }
};

TEST_F(task_lists_wvga, a_download_added_through_the_menu_and_dialog_lands_and_moves_to_the_finished_tree) {
    first_download_through_the_window(*this);
}

TEST_F(task_lists, the_dialog_refuses_empty_fields_and_stays_open) {
    key(39);
    key(112);
    key('1');
    key('1');
    window *dialog = top_dialog();
    ASSERT_NE(nullptr, dialog);
    // An emptied address.
    host_input_script_push(HOST_INPUT_OK, "");
    key(13);
    key(112);
    EXPECT_EQ(dialog, top_dialog());
    EXPECT_EQ(0, list_row_count(app_ui_state()->downloading_list));
    // An address, and the name emptied.
    host_input_script_push(HOST_INPUT_OK, url("x.bin").c_str());
    key(13);
    new_task_dialog_ok(dialog);
    EXPECT_EQ(dialog, top_dialog());
    // The toasts close by themselves; then the right soft key cancels.
    host_null_advance(TOAST_CLOSE_MS);
    pump();
    key(113);
    EXPECT_EQ(nullptr, top_dialog());
}

TEST_F(task_lists, a_link_becomes_a_task_by_its_form) {
    const char folder[] = "\\My Documents\\DIDoroziza";
    struct row {
        std::string address;
        const char *name;
        int rc;
        u32 type;
        const char *stored_name; // null: not checked
    } rows[] = {
        // 40 hexadecimal digits: a task by content id, the address as its data.
        {"0123456789abcdef0123456789ABCDEF01234567", "a.bin", 0, OVK_TASK_TYPE_TCID, nullptr},
        // 40 zeros are no content id: an address, which the task manager refuses.
        {std::string(40, '0'), "z.bin", INVALID_URL, 0, nullptr},
        // The derived name in another letter case is not passed: the task
        // manager names the task from the address.
        {url("Clip.BIN"), "clip.bin", 0, OVK_TASK_TYPE_URL, "Clip.BIN"},
        {url("other.bin"), "mine.bin", 0, OVK_TASK_TYPE_URL, "mine.bin"},
    };
    for (const row &r : rows) {
        int before = list_row_count(app_ui_state()->downloading_list);
        int rc = task_add_from_link(r.address.c_str(), (u32)r.address.size(), nullptr, 0, nullptr, 0, r.name,
                                    (u32)std::strlen(r.name), folder, sizeof folder - 1, nullptr);
        EXPECT_EQ(r.rc, rc) << r.address;
        EXPECT_EQ(before + (rc == 0 ? 1 : 0), list_row_count(app_ui_state()->downloading_list));
        if (rc != 0) continue;
        widget *cell = list_get_cell(app_ui_state()->downloading_list, before, 0);
        ASSERT_NE(nullptr, cell);
        ovk_task_info info{};
        ASSERT_EQ(0, ovk_get_task_info((u32)(uintptr_t)cell->user_data, &info));
        EXPECT_EQ(r.type, info.type) << r.address;
        if (r.stored_name != nullptr) { EXPECT_STREQ(r.stored_name, info.file_name) << r.address; }
    }
}

} // namespace

namespace {

// Adds a download of a file nginx serves and runs the window until its row
// has gone (finished or failed rows: see the caller).
class task_events : public task_lists {
  protected:
    i32 add(const std::string &name) {
        std::string u = url(name);
        const char folder[] = "\\My Documents\\DIDoroziza";
        return task_add_from_link(u.c_str(), (u32)u.size(), nullptr, 0, nullptr, 0, name.c_str(),
                                  (u32)name.size(), folder, sizeof folder - 1, nullptr);
    }
    static window *over_main() { return app_ui_state()->main_window->modal_child; }
    static void close_notices() {
        host_null_advance(TOAST_CLOSE_MS);
        pump();
    }
    void box_or_dialog_over_a_toast();
};

TEST_F(task_events, a_finished_download_is_announced_by_the_tone_mode) {
    struct row {
        int mode;
        bool sound;
        u32 vibrations;
    } rows[] = {{0, false, 0}, {2, false, 1}, {1, true, 0}, {3, true, 1}};
    int n = 0;
    for (const row &r : rows) {
        ASSERT_EQ(0, ovk_set_prompt_tone_mode(r.mode));
        std::string name = "tone" + std::to_string(n++) + ".bin";
        write_host(web + "/www/" + name, pattern_bytes(4096, (unsigned)n));
        u32 vibrations = host_shell_vibrations();
        ASSERT_EQ(0, add(name));
        ASSERT_TRUE(run_until([] { return list_row_count(app_ui_state()->downloading_list) == 0; })) << name;
        EXPECT_EQ(vibrations + r.vibrations, host_shell_vibrations()) << "mode " << r.mode;
        // A sound that already ended cannot be seen; one that plays can.
        if (!r.sound || r.vibrations == 0) { EXPECT_EQ(r.sound ? 1 : 0, host_audio_sound_playing()) << "mode " << r.mode; }
        close_notices();
    }
}

TEST_F(task_events, a_downloaded_torrent_file_is_offered_as_a_task_and_a_short_name_is_not_taken_for_one) {
    // A name of one byte: nothing is read before it, nothing is offered.
    write_host(web + "/www/t", "x");
    ASSERT_EQ(0, add("t"));
    ASSERT_TRUE(run_until([] { return list_row_count(app_ui_state()->downloading_list) == 0; }));
    close_notices();
    EXPECT_EQ(nullptr, over_main());
    write_host(web + "/www/got.torrent", "d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:" +
                                             std::string(20, '\0') + "ee");
    ASSERT_EQ(0, add("got.torrent"));
    ASSERT_TRUE(run_until([] { return list_row_count(app_ui_state()->downloading_list) == 0; }));
    window *dialog = over_main();
    ASSERT_NE(nullptr, dialog);
    ASSERT_EQ((u32)NEW_TASK_DIALOG_TAG, dialog->w.tag) << "the torrent dialog opens over the success toast";
    EXPECT_STREQ("\\My Documents\\DIDoroziza\\got.torrent", new_task_row_text(dialog, 0));
}

TEST_F(task_events, a_connection_is_told_by_its_result_and_a_cellular_one_offers_one_task_at_a_time) {
    ASSERT_EQ(0, ovk_set_max_running_tasks(3));
    // A failure: a toast.
    app_on_network_event(-1, -1, 0);
    EXPECT_NE(nullptr, over_main());
    close_notices();
    EXPECT_EQ(nullptr, over_main());
    // Not cellular: nothing.
    app_on_network_event(-1, 0, 0x80000);
    EXPECT_EQ(nullptr, over_main());
    // Cellular with three tasks allowed: the question; its OK sets one.
    app_on_network_event(-1, 0, 0x20001);
    ASSERT_NE(nullptr, over_main());
    key(112);
    EXPECT_EQ(nullptr, over_main());
    EXPECT_EQ(1u, ovk_get_max_running_tasks());
    // With one task allowed the question is not asked again.
    app_on_network_event(-1, 0, 0x20001);
    EXPECT_EQ(nullptr, over_main());
}

} // namespace

namespace {

// Tasks that stay running: nginx sends slowly.
class slow_tasks : public task_lists {
  protected:
    void SetUp() override {
        task_lists::SetUp();
        nginx.~server();
        new (&nginx) local_nginx::server();
        ASSERT_TRUE(nginx.start(web, web + "/www", "location / { limit_rate 4k; }"))
            << read_host(web + "/error.log");
    }
    u32 add(const std::string &name) {
        write_host(web + "/www/" + name, pattern_bytes(1 << 20, 3));
        std::string u = url(name);
        const char folder[] = "\\My Documents\\DIDoroziza";
        i32 before = list_row_count(app_ui_state()->downloading_list);
        EXPECT_EQ(0, task_add_from_link(u.c_str(), (u32)u.size(), nullptr, 0, nullptr, 0, name.c_str(),
                                        (u32)name.size(), folder, sizeof folder - 1, nullptr));
        widget *cell = list_get_cell(app_ui_state()->downloading_list, before, 0);
        return cell != nullptr ? (u32)(uintptr_t)cell->user_data : 0;
    }
    static std::vector<u32> row_ids() {
        std::vector<u32> ids;
        list_widget *list = app_ui_state()->downloading_list;
        for (i32 i = 0; i < list_row_count(list); i++) ids.push_back((u32)(uintptr_t)list_get_cell(list, i, 0)->user_data);
        return ids;
    }
    static std::vector<u32> in_state(u32 state) {
        std::vector<u32> ids;
        task_id_list(state, &ids);
        return ids;
    }
};

TEST_F(slow_tasks, sort_puts_running_then_waiting_then_paused_and_keeps_every_row_once) {
    ASSERT_EQ(0, ovk_set_max_running_tasks(2));
    std::vector<u32> t;
    for (int i = 0; i < 5; i++) t.push_back(add("s" + std::to_string(i) + ".bin"));
    ASSERT_TRUE(run_until([] { return in_state(OVK_TASK_RUNNING).size() == 2; }));
    ASSERT_EQ(0, ovk_stop_task(t[0]));
    ASSERT_EQ(0, ovk_stop_task(t[1]));
    ASSERT_TRUE(run_until([&] {
        return in_state(OVK_TASK_RUNNING) == std::vector<u32>{t[2], t[3]} && in_state(OVK_TASK_PAUSED).size() == 2;
    })) << "running " << in_state(OVK_TASK_RUNNING).size();
    // A task the list has no row for is in the task manager's lists but
    // takes no row from another.
    ovk_create_task_param p{};
    std::string u = url("norow.bin");
    p.type = OVK_TASK_TYPE_URL;
    p.url = u.c_str();
    p.url_len = (u32)u.size();
    p.start_paused = 1;
    u32 stray = 0;
    ASSERT_EQ(0, ovk_create_task(&p, &stray));
    ASSERT_EQ(0, downloading_sort());
    std::vector<u32> rows = row_ids();
    std::vector<u32> paused = in_state(OVK_TASK_PAUSED);
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ(t[2], rows[0]);
    EXPECT_EQ(t[3], rows[1]);
    EXPECT_EQ(t[4], rows[2]);
    EXPECT_TRUE((rows[3] == t[0] && rows[4] == t[1]) || (rows[3] == t[1] && rows[4] == t[0]));
    for (u32 id : rows) EXPECT_NE(stray, id);
}

TEST(task_list_screens, a_hundred_rows_at_480x800) {
    app_test_home();
    setenv("BRIVANE_SCREEN", "480x800", 1);
    // The tasks of an earlier session, paused.
    ASSERT_EQ(0, app_open(HOST_NULL));
    host_null_advance(SPLASH_TIMER_MS);
    for (int i = 0; i < 8; i++) host_pump();
    i32 earlier = list_row_count(app_ui_state()->downloading_list);
    for (int i = 0; i < 100; i++) {
        std::string u = "http://127.0.0.1:9/clip" + std::to_string(i) + (i % 3 == 0 ? ".mp4" : i % 3 == 1 ? ".mp3" : ".zip");
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_URL;
        p.url = u.c_str();
        p.url_len = (u32)u.size();
        p.start_paused = 1;
        u32 id = 0;
        ASSERT_EQ(0, ovk_create_task(&p, &id)) << i;
    }
    app_close();
    // The next start builds a row per task.
    ASSERT_EQ(0, app_open(HOST_NULL));
    host_null_advance(SPLASH_TIMER_MS);
    for (int i = 0; i < 8; i++) host_pump();
    EXPECT_EQ(earlier + 100, list_row_count(app_ui_state()->downloading_list));
    tab_show(APP_TAB_DOWNLOADING);
    list_select_index(app_ui_state()->downloading_list, 1);
    for (int i = 0; i < 8; i++) host_pump();
    mkdir(BRIVANE_SCREENS_DIR, 0755);
    gfx_rect all{0, 0, 480, 800};
    ce_host_paint(&all);
    EXPECT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp, BRIVANE_SCREENS_DIR "/list-100-rows-480x800.png"));
    app_close();
    unsetenv("BRIVANE_SCREEN");
}

} // namespace

namespace {

TEST(downloading_row_texts, remaining_time_and_percentage_stay_in_range) {
    struct row {
        u64 size, done;
        u32 speed;
        const char *remaining; // UTF-8
        i32 percent;
    } rows[] = {
        {0, 0, 100, "未知", 0},           // size not known yet
        {1000, 0, 0, "未知", 0},          // nothing received yet
        {3600 + 61, 0, 1, "1:1:1", 0},    // no leading zeros
        {1000, 1000, 50, "0:0:0", 100},   // done
        {1000, 1500, 50, "0:0:0", 100},   // more than the size: clamped
        {200, 101, 10, "0:0:9", 50},
    };
    for (const row &r : rows) {
        char text[32], want[32];
        remaining_text(r.size, r.done, r.speed, text, sizeof text);
        app_gbk(r.remaining, want, sizeof want);
        EXPECT_STREQ(want, text) << r.size << "/" << r.done;
        EXPECT_EQ(r.percent, progress_percent(r.size, r.done)) << r.size << "/" << r.done;
    }
}

TEST_F(task_lists, the_categories_a_killed_start_left_out_are_made_and_named) {
    // The store as a start killed after two creations left it: two nodes,
    // the second without a name.
    u32 ids[FILE_CATEGORY_COUNT] = {};
    std::vector<u32> have = children(1);
    ASSERT_EQ(6u, have.size()) << "the start made them";
    for (size_t i = 2; i < have.size(); i++) ASSERT_EQ(0, ovk_tree_delete_node(have[i]));
    ASSERT_EQ(0, ovk_tree_set_node_name(have[1], "", 0));
    ASSERT_EQ(0, finished_tree_categories(ids));
    std::vector<u32> now = children(1);
    ASSERT_EQ(6u, now.size());
    for (i32 c = 0; c < FILE_CATEGORY_COUNT; c++) {
        EXPECT_EQ(now[(size_t)c], ids[c]);
        char want[32];
        app_gbk(file_category_name(c), want, sizeof want);
        const char *name = ovk_tree_get_node_name(ids[c]);
        EXPECT_STREQ(want, name != nullptr ? name : "") << c;
    }
}

TEST_F(task_lists, the_playlist_removes_the_exact_path_only) {
    ASSERT_EQ(0, playlist_add_file("\\Music/a.mp3"));
    ASSERT_EQ(0, playlist_add_file("\\Music\\a.mp3.mp3"));
    EXPECT_EQ(1, playlist_add_file("\\Music\\notes.txt")) << "only music";
    ASSERT_EQ(2, playlist_row_count());
    EXPECT_STREQ("\\Music\\a.mp3", playlist_path(0)) << "separators made one kind";
    EXPECT_EQ(1, playlist_remove_file("\\Music\\a")) << "a prefix names no file";
    EXPECT_EQ(0, playlist_remove_file("\\Music\\a.mp3"));
    ASSERT_EQ(1, playlist_row_count());
    EXPECT_STREQ("\\Music\\a.mp3.mp3", playlist_path(0));
}

} // namespace

namespace {

// A finished music file under "最近下载" and "音乐", selected in the tree.
class finished_file : public task_events {
  protected:
    ovk_task_info info{};
    void finish(const std::string &name, const std::string &body = pattern_bytes(2048, 5)) {
        write_host(web + "/www/" + name, body);
        ASSERT_EQ(0, add(name));
        ASSERT_TRUE(run_until([] { return list_row_count(app_ui_state()->downloading_list) == 0; }));
        close_notices();
        tab_show(APP_TAB_FINISHED);
        pump();
        tree_widget *tree = app_ui_state()->finished_tree;
        widget *recent = tree_get_child(tree, &tree->w, 0);
        tree_select(tree, recent);
        if (!tree_is_expanded(tree, recent)) tree_toggle_selected(tree);
        pump();
        tree_select(tree, tree_get_child(tree, recent, 0));
        pump();
        ASSERT_EQ(1, finished_tree_selected_task(&info));
        ASSERT_EQ(name, std::string(info.file_name));
    }
};

TEST_F(finished_file, rename_changes_the_file_and_a_taken_name_is_refused) {
    finish("old.mp3");
    std::string dir = app_test_device() + "/My Documents/DIDoroziza/";
    write_host(dir + "taken.mp3", "x");
    host_input_script_push(HOST_INPUT_OK, "taken.mp3");
    EXPECT_NE(0, finished_rename());
    EXPECT_TRUE(host_exists(dir + "old.mp3"));
    close_notices();
    host_input_script_push(HOST_INPUT_OK, "new.mp3");
    i32 songs = playlist_row_count();
    EXPECT_EQ(0, finished_rename());
    EXPECT_TRUE(host_exists(dir + "new.mp3"));
    EXPECT_FALSE(host_exists(dir + "old.mp3"));
    // The playlist row and the player's entry follow the file.
    ASSERT_EQ(songs, playlist_row_count());
    EXPECT_STREQ("\\My Documents\\DIDoroziza\\new.mp3", playlist_path(songs - 1));
}

TEST_F(finished_file, a_forgotten_task_leaves_every_category_and_the_playlist) {
    finish("gone.mp3");
    i32 songs = playlist_row_count();
    std::vector<u32> cats = children(1);
    size_t recent = children(cats[0]).size(), music = children(cats[2]).size();
    ASSERT_EQ(0, finished_tree_forget_task(&info, "\\My Documents\\DIDoroziza\\gone.mp3"));
    EXPECT_EQ(recent - 1, children(cats[0]).size());
    EXPECT_EQ(music - 1, children(cats[2]).size());
    EXPECT_EQ(songs - 1, playlist_row_count());
    ovk_task_info now{};
    EXPECT_TRUE(finished_tree_selected_task(&now) == 0 || now.id != info.id) << "its leaf is gone";
}

TEST_F(finished_file, a_finished_task_the_last_session_never_filed_is_filed_at_the_next_start) {
    finish("late.mp3");
    // The session ended between the task's end and its filing: the store has
    // the finished task but no leaf for it.
    auto leaves = [&](u32 under) {
        int n = 0;
        for (u32 node : children(under)) n += node_task(node) == info.id ? 1 : 0;
        return n;
    };
    std::vector<u32> cats = children(1);
    ASSERT_GE(cats.size(), 3u);
    for (u32 under : {cats[0], cats[2]})
        for (u32 node : children(under))
            if (node_task(node) == info.id) {
                ASSERT_EQ(0, ovk_tree_delete_node(node));
            }
    ASSERT_EQ(0, leaves(cats[0]) + leaves(cats[2]));
    app_close();
    ASSERT_EQ(0, app_open(HOST_NULL));
    host_null_advance(SPLASH_TIMER_MS);
    pump();
    ASSERT_NE(nullptr, app_ui_state()->main_window);
    cats = children(1);
    ASSERT_GE(cats.size(), 3u);
    EXPECT_EQ(1, leaves(cats[0])) << "under the recent list";
    EXPECT_EQ(1, leaves(cats[2])) << "under its category";
}

} // namespace

namespace {

bool shown(menu_item *m) { return m != nullptr && m->shown != 0; }

TEST_F(slow_tasks, the_downloading_menu_offers_what_the_selected_task_allows) {
    struct app_ui_state *s = app_ui_state();
    menu_item *dl = softkey_menu_for_tab(APP_TAB_DOWNLOADING);
    ASSERT_NE(nullptr, dl);
    // Nothing selected: "新建任务", "下载设置" and "退出" only.
    for (i32 i = 0; i < 3; i++) EXPECT_FALSE(shown(menu_get_item(dl, i))) << i;
    for (i32 i = 3; i < 6; i++) EXPECT_TRUE(shown(menu_get_item(dl, i))) << i;

    ASSERT_EQ(0, ovk_set_max_running_tasks(1));
    u32 running = add("r.bin"), waiting = add("w.bin");
    ASSERT_TRUE(run_until([&] { return in_state(OVK_TASK_WAITING) == std::vector<u32>{waiting}; }));
    struct row {
        u32 task;
        bool stop_first;
        bool pause_shown;
    } rows[] = {{waiting, false, true}, {running, false, true}, {waiting, true, false}};
    for (const row &r : rows) {
        if (r.stop_first) { ASSERT_EQ(0, ovk_stop_task(r.task)); }
        std::vector<u32> ids = row_ids();
        i32 at = (i32)(std::find(ids.begin(), ids.end(), r.task) - ids.begin());
        list_select_index(s->downloading_list, at);
        dl = softkey_menu_for_tab(APP_TAB_DOWNLOADING);
        for (i32 i = 0; i < 3; i++) EXPECT_TRUE(shown(menu_get_item(dl, i))) << i;
        EXPECT_EQ(r.pause_shown, shown(s->menus[MENU_ITEM_PAUSE])) << r.task;
        EXPECT_EQ(!r.pause_shown, shown(s->menus[MENU_ITEM_CONTINUE])) << r.task;
        EXPECT_TRUE(shown(s->menus[MENU_ITEM_REDOWNLOAD]));
    }
}

TEST_F(task_lists, the_left_soft_key_on_an_open_menu_chooses_its_entry) {
    key(39);
    key(112);
    ASSERT_TRUE(window_has_menu(app_ui_state()->main_window));
    key(112); // "新建任务": its sub-menu
    ASSERT_TRUE(window_has_menu(app_ui_state()->main_window));
    key(112); // "普通下载"
    EXPECT_NE(nullptr, top_dialog());
    key(113);
    // The right soft key closes an open menu.
    key(112);
    ASSERT_TRUE(window_has_menu(app_ui_state()->main_window));
    key(113);
    EXPECT_FALSE(window_has_menu(app_ui_state()->main_window));
}

} // namespace

namespace {

TEST_F(finished_file, open_file_hands_a_document_to_the_shell_and_keeps_music_for_the_player) {
    finish("paper.pdf");
    host_shell_script_clear();
    EXPECT_EQ(0, finished_open_selected());
    const host_shell_seen *seen = host_shell_script_seen();
    ASSERT_EQ(1u, seen->opened.size());
    const std::string &target = seen->opened[0];
    EXPECT_EQ("/My Documents/DIDoroziza/paper.pdf", target.substr(target.size() - 34)) << target;
    finish("song.mp3");
    host_shell_script_clear();
    EXPECT_EQ(0, finished_open_selected());
    EXPECT_TRUE(host_shell_script_seen()->opened.empty());
    // The player opened over the window and was handed the song (its bytes
    // are no music, so the player passes over it).
    EXPECT_EQ(app_ui_state()->player_window, app_ui_state()->main_window->modal_child);
    EXPECT_NE(nullptr, player_list_find(&player_host_page()->list, "\\My Documents\\DIDoroziza\\song.mp3"));
}

// The host's key codes of the action key and the two soft keys.
enum : u32 { HOST_RETURN = 13, HOST_F1 = 112, HOST_F2 = 113 };

std::string utf8_gbk(const char *utf8) {
    char out[256];
    u32 n = app_gbk(utf8, out, sizeof out);
    return std::string(out, n);
}

// The text of the notice over the main window, or "" when none is open.
std::string notice_over_main() {
    window *m = app_ui_state()->main_window->modal_child;
    const char *t = m != nullptr ? notice_text(m) : nullptr;
    return t != nullptr ? t : "";
}

// "打开文件" on a document the desktop cannot open says so; an opened one
// says nothing.
TEST_F(finished_file, open_file_that_cannot_be_opened_is_told) {
    finish("report.pdf");
    host_shell_script_clear();
    host_shell_script_open_result(0);
    EXPECT_EQ(1, finished_open_selected());
    EXPECT_EQ(1u, host_shell_script_seen()->opened.size());
    EXPECT_EQ(utf8_gbk("打开文件失败!"), notice_over_main());
    save("toast-open-failed");
    close_notices();
    host_shell_script_open_result(1);
    EXPECT_EQ(0, finished_open_selected());
    EXPECT_EQ("", notice_over_main());
}

// A message box or a dialog opened while a toast shows stays when the
// toast's time is up: only its own soft key closes it.
class task_events_wvga : public task_events {
    const char *screen() const override { return "480x800"; }
};

TEST_F(task_events, a_box_or_dialog_over_a_toast_outlives_the_toast) { box_or_dialog_over_a_toast(); }
TEST_F(task_events_wvga, a_box_or_dialog_over_a_toast_outlives_the_toast) { box_or_dialog_over_a_toast(); }

void task_events::box_or_dialog_over_a_toast() {
    std::string full = utf8_gbk("磁盘空间已满!");
    std::string added = utf8_gbk("添加任务成功!");
    ASSERT_EQ(0, toast_show(added.c_str(), (u32)added.size()));
    window *box = message_box_show(full.c_str(), (u32)full.size(), message_box_close, nullptr);
    ASSERT_NE(nullptr, box);
    pump();
    close_notices();
    EXPECT_EQ(box, over_main()) << "the box lost to the toast's timer";
    EXPECT_EQ(full, notice_over_main());
    EXPECT_EQ(nullptr, box->modal_child);
    save("box-disk-full");
    key(HOST_F1);
    EXPECT_EQ(nullptr, over_main()) << "its soft key closes it";

    ASSERT_EQ(0, toast_show(added.c_str(), (u32)added.size()));
    new_task_dialog_open(nullptr, nullptr, 0);
    pump();
    close_notices();
    window *dialog = top_dialog();
    ASSERT_NE(nullptr, dialog) << "the dialog lost to the toast's timer";
    key(HOST_F2);
    EXPECT_EQ(nullptr, over_main());
}

// A torrent picked outside the phone's storage and the program's folder is
// copied into the download folder and taken from there; one that cannot be
// read is told, and the row keeps what it had.
TEST_F(task_lists, a_torrent_picked_elsewhere_is_taken_or_told) {
    const std::string torrent = "d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces20:" +
                                std::string(20, '\0') + "ee";
    const std::string elsewhere = web + "/picked";
    std::filesystem::create_directories(elsewhere + "/dir.torrent");
    write_host(elsewhere + "/pick.torrent", torrent);
    const std::string folder = app_test_device() + "/My Documents/DIDoroziza/";
    std::filesystem::remove(folder + "pick.torrent");
    std::filesystem::remove(folder + "pick(1).torrent");
    struct row {
        std::string picked, bytes; // bytes: written to the picked file first ("" keeps it)
        const char *taken;         // null: refused and told
    } rows[] = {
        {elsewhere + "/pick.torrent", "", "\\My Documents\\DIDoroziza\\pick.torrent"},
        {elsewhere + "/pick.torrent", "", "\\My Documents\\DIDoroziza\\pick.torrent"}, // the same bytes again
        {elsewhere + "/pick.torrent", torrent + " ", "\\My Documents\\DIDoroziza\\pick(1).torrent"},
        {elsewhere + "/gone.torrent", "", nullptr},
        {elsewhere + "/dir.torrent", "", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.picked);
        if (!r.bytes.empty()) write_host(r.picked, r.bytes);
        char out[256] = "kept";
        u32 size = 255;
        host_shell_script_choose(1, r.picked.c_str());
        if (r.taken == nullptr) {
            EXPECT_EQ(0, os_choose_torrent_file(out, &size));
            EXPECT_STREQ("kept", out);
            EXPECT_EQ(utf8_gbk("无法读取该种子文件!"), notice_over_main());
            save("toast-torrent-unreadable");
            host_null_advance(TOAST_CLOSE_MS);
            pump();
            continue;
        }
        ASSERT_EQ(1, os_choose_torrent_file(out, &size));
        EXPECT_STREQ(r.taken, out);
        EXPECT_EQ(std::strlen(out), size);
        EXPECT_EQ(read_host(r.picked), read_host(folder + std::string(out).substr(25)));
        EXPECT_EQ("", notice_over_main());
    }
}

// "用户中心" while logged out opens the login dialog.
TEST_F(task_lists, member_centre_while_logged_out_opens_the_login_dialog) {
    ASSERT_EQ(APP_TAB_SEARCH, app_get_current_tab());
    ASSERT_EQ(0, member_is_logged_in());
    key(HOST_F1);
    key('2'); // "会员"
    ASSERT_TRUE(window_has_menu(app_ui_state()->main_window));
    key(40);  // past "登录(*)" to "用户中心"
    key(HOST_F1);
    EXPECT_EQ(nullptr, member_info_page_current());
    window *d = member_login_dialog_current();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(d, top_window_of_main());
    save("member-centre-logged-out");
    key(HOST_F2);
    EXPECT_EQ(nullptr, member_login_dialog_current());
}

// "检查更新" without a portal address says so, as the search does; with one
// the address goes to the opener, and an opener that fails is told.
TEST_F(task_lists, check_for_updates_says_why_nothing_opens) {
    auto check = [] {
        key(HOST_F1);
        key('4'); // "帮助"
        key('1'); // "检查更新"
    };
    ASSERT_EQ(0, ovk_set_string_setting("ui.portal_url", ""));
    host_shell_script_clear();
    check();
    EXPECT_TRUE(host_shell_script_seen()->opened.empty());
    EXPECT_EQ(utf8_gbk("未设置更新地址,无法检查更新!"), notice_over_main());
    save("toast-no-update-address");
    host_null_advance(TOAST_CLOSE_MS);
    pump();

    ASSERT_EQ(0, ovk_set_string_setting("ui.portal_url", "http://127.0.0.1:9/update"));
    check();
    ASSERT_EQ(1u, host_shell_script_seen()->opened.size());
    EXPECT_EQ("http://127.0.0.1:9/update", host_shell_script_seen()->opened[0]);
    EXPECT_EQ("", notice_over_main());
    host_shell_script_open_result(0);
    check();
    EXPECT_EQ(utf8_gbk("打开网页失败!"), notice_over_main());
    host_null_advance(TOAST_CLOSE_MS);
    pump();
    host_shell_script_clear();
    ASSERT_EQ(0, ovk_set_string_setting("ui.portal_url", ""));
}

// A finished WAV on the player tab: the action key on its row plays it in
// the player window; the panel's menu offers pause while it plays; the
// right soft key closes the panel and the playing goes on; a row removed
// while it plays hands over to the next one.
TEST_F(finished_file, a_finished_wav_plays_from_the_player_tab) {
    finish("tide.wav", app_test_wav(3000));
    struct app_ui_state *s = app_ui_state();
    player_page *page = player_host_page();
    ASSERT_NE(nullptr, page);
    tab_show(APP_TAB_PLAYER);
    pump();
    i32 row = playlist_row_count() - 1;
    ASSERT_GE(row, 0);
    EXPECT_STREQ("\\My Documents\\DIDoroziza\\tide.wav", playlist_path(row));
    list_select_index(s->playlist, row);
    pump();
    save("player-tab");
    key(HOST_RETURN);
    ASSERT_EQ(s->player_window, s->main_window->modal_child) << "the player window is shown";
    EXPECT_EQ((u32)PLAYER_STATE_PLAYING, player_get_state(page));
    EXPECT_EQ(row, page->list.cur_index);
    EXPECT_NE(nullptr, page->images[PIMG_PLAY]) << "the skin is loaded when the panel opens";
    save("player-playing");

    // The panel's menu switches "播放" and "暂停" by the state.
    key(HOST_F1);
    ASSERT_TRUE(window_has_menu(s->player_window));
    EXPECT_FALSE(s->menus[MENU_ITEM_PLAY]->shown);
    EXPECT_TRUE(s->menus[MENU_ITEM_PANEL_PAUSE]->shown);
    key(HOST_F2);
    EXPECT_FALSE(window_has_menu(s->player_window)) << "the right key closes the menu first";
    EXPECT_EQ(s->player_window, s->main_window->modal_child);
    key(HOST_F2);
    EXPECT_EQ(nullptr, s->main_window->modal_child) << "then the panel";
    EXPECT_EQ(nullptr, page->images[PIMG_PLAY]) << "its images are freed";
    EXPECT_EQ((u32)PLAYER_STATE_PLAYING, player_get_state(page));

    // "播放当前曲目" on the row that plays leaves it playing where it is.
    EXPECT_EQ(0, player_play_selected());
    EXPECT_EQ(row, page->list.cur_index);
    player_page_close();

    // A second song; removing the playing row plays the one after it.
    std::string dir = app_test_device() + "/My Documents/DIDoroziza/";
    write_host(dir + "tail.wav", app_test_wav(3000));
    ASSERT_EQ(0, playlist_add_file("\\My Documents\\DIDoroziza\\tail.wav"));
    ASSERT_EQ(0, playlist_remove_file("\\My Documents\\DIDoroziza\\tide.wav"));
    EXPECT_EQ((u32)PLAYER_STATE_PLAYING, player_get_state(page));
    player_entry *now = player_entry_at(page, page->list.cur_index);
    ASSERT_NE(nullptr, now);
    EXPECT_STREQ("\\My Documents\\DIDoroziza\\tail.wav", player_entry_path(now));
    player_control(page, PLAYER_CMD_STOP, 0);
}

} // namespace
