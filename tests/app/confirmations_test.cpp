// The questions before deleting and downloading again, and the details
// screens, with real tasks downloaded from nginx on 127.0.0.1: OK and cancel
// of each, a refused deletion that puts its row or node back, a re-download
// whose new task cannot be made, and what the details of a failed and a
// finished task show.
#include <gtest/gtest.h>

#include "engine/dispatcher.h"

#include <sys/stat.h>

#include <string>

#include "tests/app/app_ui_fixture.h"
#include "tests/local_nginx.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/confirmations.h"
#include "ui/app/downloading_list.h"
#include "ui/app/finished_tree.h"
#include "ui/app/form_dialog.h"
#include "ui/app/main_window.h"
#include "ui/app/new_task_dialog.h"
#include "ui/app/softkey_menus.h"
#include "ui/app/task_details.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/tree_widget.h"

namespace {

std::string gbk(const char *utf8) {
    char out[256] = {0};
    app_gbk(utf8, out, sizeof out);
    return out;
}

u32 node_task(u32 node) {
    u8 d[4] = {0};
    u32 len = 4;
    if (ovk_tree_get_node_data(node, d, &len) != 0) return 0;
    return (u32)d[0] | (u32)d[1] << 8 | (u32)d[2] << 16 | (u32)d[3] << 24;
}

int refuse_delete(u32, int) { return 102434; }
int refuse_create(const ovk_create_task_param *, u32 *) { return INVALID_URL; }

class confirmations : public app_ui_fixture, public ::testing::WithParamInterface<const char *> {
  protected:
    std::string web;
    local_nginx::server nginx;
    std::string folder;

    void SetUp() override {
        web = make_temp_dir("brivane_confirm_web");
        chmod(web.c_str(), 0755);
        mkdir((web + "/www").c_str(), 0755);
        mkdir((web + "/tmp").c_str(), 0700);
        write_host(web + "/www/song.mp3", std::string(20000, 's'));
        write_host(web + "/www/paper.txt", std::string(3000, 'p'));
        chmod((web + "/www/song.mp3").c_str(), 0644);
        chmod((web + "/www/paper.txt").c_str(), 0644);
        ASSERT_TRUE(nginx.start(web, web + "/www")) << read_host(web + "/error.log");
        start(GetParam());
        folder = app_test_device() + "/My Documents/DIDoroziza";
        std::system(("mkdir -p '" + folder + "'").c_str());
        ASSERT_EQ(0, ovk_set_download_path("\\My Documents\\DIDoroziza", 24));
        delete_all_tasks();
    }
    void TearDown() override {
        confirmations_set_calls(nullptr, nullptr);
        delete_all_tasks();
        app_ui_fixture::TearDown();
        remove_temp_dir(web);
    }
    static void delete_all_tasks() {
        for (u32 state = 0; state <= 4; state++) {
            u32 ids[64];
            u32 n = 64;
            if (ovk_get_task_id_list((int)state, ids, &n) != 0) continue;
            for (u32 i = 0; i < n; i++) {
                downloading_list_remove_task(ids[i]);
                ovk_task_info info{};
                if (ovk_get_task_info(ids[i], &info) == 0) finished_tree_remove_task(&info);
                ovk_delete_task(ids[i], 1);
            }
        }
    }
    std::string url(const std::string &name) const {
        return "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + name;
    }
    // A task as the new-task dialog makes it: created and given its row.
    // Without a name the download fails at once (the engine has nothing to
    // write to): a failed task for the details.
    u32 add(const std::string &address, bool named = true) {
        u32 id = 0;
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_URL;
        p.url = address.c_str();
        p.url_len = (u32)address.size();
        p.path = "\\My Documents\\DIDoroziza";
        p.path_len = 24;
        std::string name = address.substr(address.rfind('/') + 1);
        if (named) {
            p.file_name = name.c_str();
            p.file_name_len = (u32)name.size();
        }
        EXPECT_EQ(0, ovk_create_task(&p, &id));
        downloading_list_add_task(id);
        return id;
    }
    u32 state_of(u32 id) {
        ovk_task_info info{};
        return ovk_get_task_info(id, &info) == 0 ? info.state : 99u;
    }
    bool wait_state(u32 id, u32 state) {
        return pump_until([&] { return state_of(id) == state; }, 60000);
    }
    // A finished task, filed in the finished tree and selected there.
    u32 finished(const std::string &name) {
        std::remove((folder + "/" + name).c_str());
        u32 id = add(url(name));
        EXPECT_TRUE(wait_state(id, OVK_TASK_SUCCESS)) << "error " << [&] {
            ovk_task_info i{};
            ovk_get_task_info(id, &i);
            return i.error_code;
        }();
        pump_until([&] { return downloading_row_of(id) == nullptr; }, 30000);
        tab_show(APP_TAB_FINISHED);
        pump();
        select_leaf(id);
        return id;
    }
    void select_leaf(u32 id) {
        tree_widget *tree = app_ui_state()->finished_tree;
        for (i32 c = 0; c < tree_child_count(tree, &tree->w); c++) {
            widget *cat = tree_get_child(tree, &tree->w, c);
            for (i32 k = 0; k < tree_child_count(tree, cat); k++) {
                widget *leaf = tree_get_child(tree, cat, k);
                u32 node = (u32)(uintptr_t)leaf->user_data;
                if (node_task(node) == id) {
                    tree_select(tree, cat);
                    if (!tree_is_expanded(tree, cat)) tree_toggle_selected(tree);
                    tree_select(tree, leaf);
                    return;
                }
            }
        }
    }
    i32 leaves_of(u32 id) {
        tree_widget *tree = app_ui_state()->finished_tree;
        i32 n = 0;
        for (i32 c = 0; c < tree_child_count(tree, &tree->w); c++) {
            widget *cat = tree_get_child(tree, &tree->w, c);
            for (i32 k = 0; k < tree_child_count(tree, cat); k++) {
                if (node_task((u32)(uintptr_t)tree_get_child(tree, cat, k)->user_data) == id) n++;
            }
        }
        return n;
    }
    void select_row(u32 id) {
        tab_show(APP_TAB_DOWNLOADING);
        pump();
        progress_bar *bar = downloading_row_of(id);
        ASSERT_NE(nullptr, bar);
        list_select_row(app_ui_state()->downloading_list, bar->w.parent);
    }
};

TEST_P(confirmations, delete_of_a_finished_task_with_its_file_removes_the_file_and_cancel_changes_nothing) {
    u32 id = finished("paper.txt");
    const std::string file = folder + "/paper.txt";
    ASSERT_TRUE(host_exists(file));
    ASSERT_EQ(2, leaves_of(id)) << "under its category and under the recent ones";

    key(8); // the phone's clear key
    window *c = top_window();
    ASSERT_EQ(CONFIRM_DELETE, confirm_kind_of(c));
    ASSERT_NE(nullptr, confirm_checkbox(c));
    EXPECT_TRUE(checkbox_is_checked(confirm_checkbox(c))) << "the files go too unless unticked";
    save("confirm-delete");
    right_soft();
    EXPECT_EQ(app_ui_state()->main_window, top_window());
    EXPECT_EQ(OVK_TASK_SUCCESS, state_of(id));
    EXPECT_EQ(2, leaves_of(id));

    delete_confirm_open();
    pump();
    left_soft();
    EXPECT_EQ(99u, state_of(id)) << "the task is gone";
    EXPECT_EQ(0, leaves_of(id));
    EXPECT_TRUE(pump_until([&] { return !host_exists(file); }, 30000)) << "and its file";
}

TEST_P(confirmations, unticking_the_box_keeps_the_file) {
    u32 id = finished("paper.txt");
    delete_confirm_open();
    pump();
    enter(); // the box has the focus: Enter unticks it
    EXPECT_FALSE(checkbox_is_checked(confirm_checkbox(top_window())));
    left_soft();
    EXPECT_EQ(99u, state_of(id));
    EXPECT_TRUE(host_exists(folder + "/paper.txt"));
    std::remove((folder + "/paper.txt").c_str());
}

TEST_P(confirmations, a_refused_deletion_puts_the_row_and_the_node_back) {
    u32 waiting = add(url("nowhere/missing.bin"));
    select_row(waiting);
    confirmations_set_calls(refuse_delete, nullptr);
    delete_confirm_open();
    pump();
    left_soft();
    EXPECT_NE(nullptr, downloading_row_of(waiting)) << "the task still exists, so does its row";
    EXPECT_NE(app_ui_state()->main_window, top_window()) << "a toast says why";

    confirmations_set_calls(nullptr, nullptr);
    u32 id = finished("song.mp3");
    i32 playlist = playlist_row_count();
    confirmations_set_calls(refuse_delete, nullptr);
    delete_confirm_open();
    pump();
    left_soft();
    EXPECT_EQ(2, leaves_of(id));
    EXPECT_EQ(playlist, playlist_row_count()) << "the song is back in the playlist";
    EXPECT_TRUE(host_exists(folder + "/song.mp3"));
}

TEST_P(confirmations, delete_all_on_the_downloading_tab_and_its_cancel) {
    u32 a = add(url("nowhere/a.bin")), b = add(url("nowhere/b.bin"));
    select_row(a);
    delete_all_confirm_open();
    pump();
    save("confirm-delete-all");
    right_soft();
    EXPECT_NE(nullptr, downloading_row_of(a));
    delete_all_confirm_open();
    pump();
    left_soft();
    EXPECT_EQ(99u, state_of(a));
    EXPECT_EQ(99u, state_of(b));
    EXPECT_EQ(0, list_row_count(app_ui_state()->downloading_list));
    EXPECT_TRUE(widget_has_focus(app_ui_state()->empty_hint)) << "the empty list's hint takes the focus";
}

int refusals = 0;
int count_refusal(u32, int) {
    refusals++;
    return 102434;
}

// Delete all on the finished tab stops at the first task the task manager
// refuses instead of asking about it again and again.
TEST_P(confirmations, delete_all_of_finished_tasks_stops_at_the_first_refusal) {
    u32 a = finished("paper.txt");
    u32 b = finished("song.mp3");
    refusals = 0;
    confirmations_set_calls(count_refusal, nullptr);
    delete_all_confirm_open();
    pump();
    left_soft();
    EXPECT_EQ(1, refusals);
    EXPECT_EQ(2, leaves_of(a));
    EXPECT_EQ(2, leaves_of(b));
    EXPECT_NE(app_ui_state()->main_window, top_window()) << "the refusal is toasted";
    confirmations_set_calls(nullptr, nullptr);
    host_null_advance(TOAST_CLOSE_MS);
    pump();
    select_leaf(a);
    delete_all_confirm_open();
    pump();
    left_soft();
    EXPECT_EQ(99u, state_of(a));
    EXPECT_EQ(99u, state_of(b));
}

TEST_P(confirmations, redownload_moves_a_finished_task_back_with_a_new_id) {
    u32 id = finished("paper.txt");
    redownload_confirm_open();
    pump();
    EXPECT_EQ(CONFIRM_REDOWNLOAD, confirm_kind_of(top_window()));
    EXPECT_EQ(nullptr, confirm_checkbox(top_window()));
    save("confirm-redownload");
    left_soft();
    EXPECT_EQ(99u, state_of(id));
    EXPECT_EQ(0, leaves_of(id));
    // A new task of the same file, filed again once it has finished (it may
    // already have: the file is small).
    u32 fresh = 0;
    for (u32 state = 0; state <= 3 && fresh == 0; state++) {
        u32 ids[8];
        u32 n = 8;
        if (ovk_get_task_id_list((int)state, ids, &n) == 0 && n > 0) fresh = ids[0];
    }
    ASSERT_NE(0u, fresh);
    EXPECT_NE(id, fresh);
    EXPECT_TRUE(wait_state(fresh, OVK_TASK_SUCCESS)) << "downloaded again";
    EXPECT_TRUE(pump_until([&] { return leaves_of(fresh) == 2; }, 30000)) << "and filed again";
}

TEST_P(confirmations, a_redownload_that_cannot_create_offers_the_task_in_the_new_task_dialog) {
    u32 id = add(url("nowhere/keep.bin"));
    select_row(id);
    confirmations_set_calls(nullptr, refuse_create);
    redownload_confirm_open();
    pump();
    left_soft();
    EXPECT_EQ(nullptr, downloading_row_of(id)) << "the old task is gone";
    window *main = app_ui_state()->main_window;
    window *dialog = main->modal_child;
    ASSERT_NE(nullptr, dialog);
    EXPECT_NE(dialog, top_window()) << "a toast over the dialog says why";
    ASSERT_EQ((u32)NEW_TASK_DIALOG_TAG, dialog->w.tag) << "nothing is lost: the dialog has it";
    EXPECT_EQ(url("nowhere/keep.bin"), new_task_row_text(dialog, NEW_TASK_ROW_ADDRESS));
    EXPECT_EQ("keep.bin", std::string(new_task_row_text(dialog, NEW_TASK_ROW_NAME)));
    EXPECT_EQ("\\My Documents\\DIDoroziza", std::string(new_task_row_text(dialog, NEW_TASK_ROW_FOLDER)));
    confirmations_set_calls(nullptr, nullptr);
    new_task_dialog_ok(dialog);
    pump();
    EXPECT_EQ(1, list_row_count(app_ui_state()->downloading_list)) << "OK makes it again";
}

TEST_P(confirmations, details_of_a_failed_and_a_finished_task) {
    // A file the server does not have: with quick dispatch steps the task
    // fails within the wait instead of after its real retries.
    dispatcher_set_period_ms_for_test(10);
    u32 failed = add("http://user:secret@127.0.0.1:" + std::to_string(nginx.port) + "/missing.txt", false);
    bool ended = wait_state(failed, OVK_TASK_FAILED);
    dispatcher_set_period_ms_for_test(0);
    ASSERT_TRUE(ended);
    ovk_task_info info{};
    ASSERT_EQ(0, ovk_get_task_info(failed, &info));
    auto rows = task_details_rows(info, info.first_start_time);
    std::vector<std::string> labels;
    for (auto &r : rows) labels.push_back(r.first);
    EXPECT_EQ((std::vector<std::string>{"网址:", "文件名:", "保存路径:", "状态:", "失败错误码:", "文件大小:", "已下载:",
                                        "预计剩余时间:"}),
              labels);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(nginx.port) + "/missing.txt", rows[0].second)
        << "the login stays out of sight";
    EXPECT_EQ(gbk("失败"), rows[3].second);
    EXPECT_EQ(std::to_string(info.error_code), rows[4].second);
    EXPECT_EQ(gbk("未知"), rows[7].second) << "nothing known of the rate";
    select_row(failed);
    window *w = details_open(&info);
    ASSERT_NE(nullptr, w);
    pump();
    save("details-failed");
    EXPECT_EQ(8, form_row_count(w));
    left_soft();
    EXPECT_EQ(app_ui_state()->main_window, top_window());

    u32 done = finished("paper.txt");
    ASSERT_EQ(0, ovk_get_task_info(done, &info));
    rows = task_details_rows(info, info.end_time + 5);
    labels.clear();
    for (auto &r : rows) labels.push_back(r.first);
    EXPECT_EQ((std::vector<std::string>{"网址:", "文件名:", "保存路径:", "状态:", "文件大小:", "已下载:", "完成时间:"}),
              labels);
    EXPECT_EQ(gbk("完成"), rows[3].second);
    EXPECT_EQ("2.9K", rows[4].second);
    char when[32];
    date_time_text(info.end_time, when, sizeof when);
    EXPECT_EQ(when, rows[6].second);
    w = details_open(&info);
    pump();
    save("details-finished");
    left_soft();
}

// A torrent task whose torrent cannot be read has no screen at all.
TEST_P(confirmations, torrent_details_without_a_readable_torrent_show_nothing) {
    ovk_task_info info{};
    info.id = 0x7fff0001; // no such task: no torrent path
    info.type = OVK_TASK_TYPE_BT;
    info.bt_file_count = 2;
    window *before = top_window();
    EXPECT_EQ(nullptr, details_open(&info));
    EXPECT_EQ(before, top_window());
}

TEST(details_address, the_login_of_an_address_is_left_out) {
    struct row {
        const char *in, *out;
    } rows[] = {
        {"http://u:p@h/a", "http://h/a"},
        {"ftp://u@h:21/x", "ftp://h:21/x"},
        {"http://h/a@b", "http://h/a@b"}, // an @ in the path is not a login
        {"http://h/?q=a@b", "http://h/?q=a@b"},
        {"http://a@b@h/x", "http://h/x"},
        {"h/x", "h/x"},
        {"", ""},
    };
    for (const row &r : rows) EXPECT_EQ(r.out, address_without_login(r.in)) << r.in;
}

INSTANTIATE_TEST_SUITE_P(sizes, confirmations, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

} // namespace
