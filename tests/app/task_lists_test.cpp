// The task lists on the null host: a download added through the window's
// menu and dialog, served by nginx, moves from the downloading list into the
// finished tree and the playlist; the categories by extension; how a link
// becomes a task.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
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
#include "ui/app/new_task_dialog.h"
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

TEST_F(task_lists, a_download_added_through_the_menu_and_dialog_lands_and_moves_to_the_finished_tree) {
    std::string body = pattern_bytes(300 * 1024, 7);
    write_host(web + "/www/tune.mp3", body);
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
    host_input_script_push(HOST_INPUT_OK, url("tune.mp3").c_str());
    key(13);
    EXPECT_EQ(url("tune.mp3"), new_task_row_text(dialog, NEW_TASK_ROW_ADDRESS));
    EXPECT_STREQ("tune.mp3", new_task_row_text(dialog, NEW_TASK_ROW_NAME));
    EXPECT_STREQ("\\My Documents\\DIDoroziza", new_task_row_text(dialog, NEW_TASK_ROW_FOLDER));
    key(112); // OK
    EXPECT_EQ(nullptr, top_dialog()) << "the dialog closes on success";
    ASSERT_EQ(1, list_row_count(app_ui_state()->downloading_list));
    save("list-running");

    ASSERT_TRUE(run_until([] { return list_row_count(app_ui_state()->downloading_list) == 0; }))
        << "the row never left";
    std::string file = app_test_device() + "/My Documents/DIDoroziza/tune.mp3";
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
    ASSERT_EQ(1u, recent.size());
    ASSERT_EQ(1u, music.size());
    EXPECT_EQ(node_task(recent[0]), node_task(music[0]));
    ovk_task_info info{};
    ASSERT_EQ(0, ovk_get_task_info(node_task(recent[0]), &info));
    EXPECT_EQ(OVK_TASK_SUCCESS, info.state);
    EXPECT_STREQ("tune.mp3", info.file_name);
    for (i32 c : {1, 3, 4, 5}) EXPECT_TRUE(children(cats[(size_t)c]).empty()) << c;
    ASSERT_EQ(1, playlist_row_count());
    EXPECT_STREQ("\\My Documents\\DIDoroziza\\tune.mp3", playlist_path(0));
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
        if (r.stored_name != nullptr) EXPECT_STREQ(r.stored_name, info.file_name) << r.address;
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
        if (!r.sound || r.vibrations == 0) EXPECT_EQ(r.sound ? 1 : 0, host_audio_sound_playing()) << "mode " << r.mode;
        close_notices();
    }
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
