// The BitTorrent dialogs against a torrent made here: which files show, which
// start checked (above 5120 bytes and at most 2 GB), what a toggle does, and
// what OK hands to the task manager.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_shell.h"
#include "taskmgr/ovk_api.h"
#include "tests/app/app_env.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_start.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/new_task_dialog.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

namespace {

// A bencoded string is its byte count, a colon and the bytes: "set" becomes "3:set".
std::string bstr(const std::string &s) { return std::to_string(s.size()) + ":" + s; }

// A multi-file torrent of the given files (name, length); the piece hashes
// are zeros, which reading the summary does not check.
std::string torrent(const std::vector<std::pair<std::string, u64>> &files) {
    const u64 piece = 4u << 20;
    u64 total = 0;
    std::string list = "l";
    for (const auto &[name, length] : files) {
        // Each file is a dictionary with its length and a path list of one part, for example
        // d6:lengthi5120e4:pathl9:small.binee. The closing "ee" ends the list and then the
        // dictionary.
        list += "d6:lengthi" + std::to_string(length) + "e4:pathl" + bstr(name) + "ee";
        total += length;
    }
    list += "e";
    // One 20-byte hash per piece, with the last partial piece rounded up. The files made in SetUp
    // total 5368719461 bytes, which is 1280 full pieces of 4 MB and a rest: 1281 hashes.
    std::string pieces((size_t)((total + piece - 1) / piece) * 20, '\0');
    // Bencoded dictionaries keep their keys sorted, so files, name, piece length and pieces must
    // stay in this order.
    return "d4:infod5:files" + list + "4:name" + bstr("set") + "12:piece lengthi" + std::to_string(piece) +
           "e6:pieces" + bstr(pieces) + "ee";
}

// The parameter is the screen size, so each test here runs once per size.
class bt_dialogs : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        app_test_home();
        setenv("BRIVANE_SCREEN", GetParam(), 1);
        ASSERT_EQ(0, app_open(HOST_NULL));
        host_shell_use(HOST_SHELL_SCRIPTED);
        // The main window is expected only once the splash timer has run out and its events are
        // pumped; dialog() reads that window without a null check.
        host_null_advance(SPLASH_TIMER_MS);
        pump();
        std::string dir = app_test_device() + "/My Documents";
        mkdir(dir.c_str(), 0755);
        // The sizes sit on both sides of the limits: 5120 and 5121 bytes, then exactly 2 GB and 3
        // GB. The program sees this folder of the test device as \My Documents.
        write_host(dir + "/set.torrent", torrent({{"small.bin", 5120},
                                                  {"edge.bin", 5121},
                                                  {"_____padding_file_1", 100},
                                                  {"two.bin", 2147483648ull},
                                                  {"three.bin", 3221225472ull}}));
    }
    // This also runs when an ASSERT has ended a test early, so a dialog may still be open when the
    // program closes.
    void TearDown() override {
        app_close();
        host_shell_use(HOST_SHELL_SYSTEM);
        unsetenv("BRIVANE_SCREEN");
    }
    static void pump() {
        for (int i = 0; i < 8; i++) host_pump();
    }
    // Pumping after the release lets the key take effect before the caller looks at the result.
    static void key(u32 vk) {
        host_null_key(vk, true);
        host_null_key(vk, false);
        pump();
    }
    // Null means that the main window has no modal child, or that the child has another tag.
    static window *dialog() {
        window *m = app_ui_state()->main_window->modal_child;
        return m != nullptr && m->w.tag == NEW_TASK_DIALOG_TAG ? m : nullptr;
    }
    void save(const std::string &name) {
        mkdir(BRIVANE_SCREENS_DIR, 0755);
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect all{0, 0, s.width, s.height};
        // The whole screen is painted first, so the picture shows the current state. A failed
        // write is not reported and does not fail the test.
        ce_host_paint(&all);
        bitmap_write_png(gfx_back_buffer()->bmp,
                         (std::string(BRIVANE_SCREENS_DIR) + "/" + name + "-" + GetParam() + ".png").c_str());
    }
};

TEST_P(bt_dialogs, the_file_selection_checks_by_size_hides_padding_and_refuses_more_than_2_gb) {
    ASSERT_NE(nullptr, bt_task_dialog_open("\\My Documents\\set.torrent"));
    save("dialog-bt");
    key(112); // OK: the torrent is read and the file selection follows
    window *files = dialog();
    ASSERT_NE(nullptr, files) << "the file selection did not open";
    std::vector<bt_file_row> rows;
    ASSERT_EQ(0, bt_file_dialog_rows(files, &rows));
    struct want {
        u32 index;
        i32 checked;
    } expected[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}}; // 5120, 5121, 2 GB, 3 GB; the padding file is not offered
    // An ASSERT, because the loop indexes expected, which has four entries. The index counts the
    // offered files only: two.bin is fourth in the torrent but has index 2.
    ASSERT_EQ(4u, rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(expected[i].index, rows[i].index) << i;
        EXPECT_EQ(expected[i].checked, rows[i].checked) << i;
    }
    // The sum is already above 2 GB with both files checked, so the limit applies to a single file
    // and not to the selection.
    EXPECT_EQ(5121u + 2147483648ull, bt_file_dialog_selected_size(files));
    save("dialog-bt-files");

    // The 3 GB file cannot be checked.
    for (int i = 0; i < 3; i++) key(40);
    // Three steps down lead from the first row to the fourth, three.bin, and Enter tries to toggle
    // it.
    key(13);
    // Time moves past the life of a notice, so that one raised by the refusal is gone before the
    // next keys.
    host_null_advance(TOAST_CLOSE_MS);
    pump();
    ASSERT_EQ(0, bt_file_dialog_rows(files, &rows));
    EXPECT_EQ(0, rows[3].checked);
    EXPECT_EQ(5121u + 2147483648ull, bt_file_dialog_selected_size(files));
    // The small one can, and counts; unchecking takes it off again.
    for (int i = 0; i < 3; i++) key(38);
    key(13);
    // The rows are a snapshot and have to be read again after a toggle.
    ASSERT_EQ(0, bt_file_dialog_rows(files, &rows));
    EXPECT_EQ(1, rows[0].checked);
    EXPECT_EQ(5120u + 5121u + 2147483648ull, bt_file_dialog_selected_size(files));
    key(13);
    EXPECT_EQ(5121u + 2147483648ull, bt_file_dialog_selected_size(files));

    // OK hands the torrent to the task manager, whose answer decides; the
    // dialog closes either way.
    key(112);
    EXPECT_EQ(nullptr, dialog());
}

TEST_P(bt_dialogs, an_empty_path_or_a_file_that_is_no_torrent_keeps_the_dialog) {
    window *w = bt_task_dialog_open(nullptr);
    ASSERT_NE(nullptr, w);
    key(112);
    // The same window must still be there, not a new one in its place.
    EXPECT_EQ(w, dialog()) << "no path: the dialog stays";
    host_null_advance(TOAST_CLOSE_MS);
    pump();
    // The right soft key closes the dialog without starting a task.
    key(113);
    EXPECT_EQ(nullptr, dialog());
    write_host(app_test_device() + "/My Documents/bad.torrent", "not a torrent");
    w = bt_task_dialog_open("\\My Documents\\bad.torrent");
    key(112);
    EXPECT_EQ(w, dialog()) << "an unreadable torrent: the dialog stays";
}

INSTANTIATE_TEST_SUITE_P(sizes, bt_dialogs, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             // The std::string makes this a comparison of contents; two const char
                             // pointers would be compared as addresses.
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

} // namespace

namespace {

// googletest pairs tests with their instantiation when the run starts, so this one gets both sizes
// although it stands after the macro.
TEST_P(bt_dialogs, each_new_task_dialog_as_it_opens) {
    // The clipboard is set before the dialog opens, since the address row is filled from it at
    // that point.
    host_shell_script_clipboard("ed2k://|file|song.mp3|4096|0123456789ABCDEF0123456789ABCDEF|/");
    window *w = new_task_dialog_open(nullptr, nullptr, 0);
    ASSERT_NE(nullptr, w);
    // Only http, ftp, ed2k and the program's own addresses come from the clipboard.
    EXPECT_STREQ("ed2k://|file|song.mp3|4096|0123456789ABCDEF0123456789ABCDEF|/",
                 new_task_row_text(w, NEW_TASK_ROW_ADDRESS));
    save("dialog-new-task");
    key(113);
    host_shell_script_clipboard("https://127.0.0.1/a.bin");
    w = new_task_dialog_open(nullptr, nullptr, 0);
    EXPECT_STREQ("http://", new_task_row_text(w, NEW_TASK_ROW_ADDRESS));
    key(113);
    host_shell_script_clipboard(nullptr);
    w = ed2k_task_dialog_open();
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ("ed2k://", new_task_row_text(w, NEW_TASK_ROW_ADDRESS));
    save("dialog-ed2k");
    key(113);
    EXPECT_EQ(nullptr, dialog());
}

} // namespace
