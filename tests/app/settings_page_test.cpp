// The settings page against the task manager's store: what each row shows,
// what each sub-dialog offers first and writes on OK (and not on cancel),
// the number input, the toggles, the browser marker file, restore defaults,
// and a restart that keeps it all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/app/app_ui_fixture.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/confirmations.h"
#include "ui/app/form_dialog.h"
#include "ui/app/settings_page.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/list_widget.h"
#include "platform/host/host_shell.h"
#include "platform/connmgr.h"
#include "base/kx_file.h"

namespace {

// The page's texts are GBK, so Chinese expectations pass through here. Plain digits are the same
// bytes in both encodings and are compared directly.
std::string gbk(const char *utf8) {
    char out[256] = {0};
    app_gbk(utf8, out, sizeof out);
    return out;
}

class settings_page : public app_ui_fixture, public ::testing::WithParamInterface<const char *> {
  protected:
    window *page = nullptr;

    // The program has to run before the store can be written, and the defaults go in before the
    // page opens, so each test starts from known rows whatever the one before it stored.
    void SetUp() override {
        start(GetParam());
        put_defaults();
        page = settings_page_open();
        ASSERT_NE(nullptr, page);
        pump();
    }
    // The store is put back while the program still runs, before the fixture's own TearDown. The
    // two marker files go too: a leftover would turn the browser row on, or hide it, in a later
    // test that uses the same home.
    void TearDown() override {
        put_defaults();
        std::remove((app_test_home() + "/bho_enable.dat").c_str());
        std::remove((app_test_home() + "/S60v3_KT.dat").c_str());
        app_ui_fixture::TearDown();
    }
    // A speed limit of -1 means no limit and is shown as 0. The retry setting is listed here
    // because the program's own restore does not touch it. The download folder and the access
    // point are not reset here.
    static void put_defaults() {
        ovk_set_prompt_tone_mode(1);
        ovk_set_max_running_tasks(3);
        ovk_set_download_speed_limit(-1);
        ovk_set_task_auto_start(0);
        ovk_set_download_piece_size(300);
        ovk_set_bool_setting("ui.failed_auto_restart", 0);
    }
    // Opens a row's editor as the page's "编辑" does.
    void edit(i32 row) {
        // A missing row ends only this helper, as a fatal check does in a function called by a
        // test; the caller carries on.
        ASSERT_NE(nullptr, form_row(page, row)) << row;
        list_select_row(form_list(page), form_row(page, row));
        // What follows depends on the row: a choice dialog opens, a scripted input runs to its
        // end, or a toggle switches at once. The pump lets it settle before the caller looks at
        // the top window.
        form_edit_selected(page);
        pump();
    }
    std::string shown(i32 row) { return form_value_text(page, row); }
};

// The page stays open while the store changes underneath it, so a row's text has to come from the
// store when it is asked for and not from a copy made at opening. The last two entries set nothing
// and show the untouched state.
TEST_P(settings_page, rows_show_the_store) {
    struct row {
        std::function<void()> set;
        i32 id;
        const char *utf8;
    } rows[] = {
        {[] { ovk_set_prompt_tone_mode(0); }, SETTINGS_PROMPT, "关闭"},
        {[] { ovk_set_prompt_tone_mode(2); }, SETTINGS_PROMPT, "震动 "},
        {[] { ovk_set_prompt_tone_mode(3); }, SETTINGS_PROMPT, "根据情景模式"},
        {[] { ovk_set_max_running_tasks(2); }, SETTINGS_MAX_TASKS, "2"},
        {[] { ovk_set_max_running_tasks(7); }, SETTINGS_MAX_TASKS, "7"},
        {[] { ovk_set_download_speed_limit(-1); }, SETTINGS_SPEED_LIMIT, "0"},
        {[] { ovk_set_download_speed_limit(250); }, SETTINGS_SPEED_LIMIT, "250"},
        {[] { ovk_set_task_auto_start(1); }, SETTINGS_AUTO_START, "是"},
        {[] { ovk_set_task_auto_start(0); }, SETTINGS_AUTO_START, "否"},
        {[] { ovk_set_download_piece_size(700); }, SETTINGS_PIECE_SIZE, "700"},
        {[] { ovk_set_bool_setting("ui.failed_auto_restart", 1); }, SETTINGS_RETRY, "开启"},
        {[] { ovk_set_bool_setting("ui.failed_auto_restart", 0); }, SETTINGS_RETRY, "关闭"},
        {[] {}, SETTINGS_BROWSER, "关闭"},
        {[] {}, SETTINGS_ACCESS_POINT, "系统默认"},
    };
    for (const row &r : rows) {
        // The task count shows what is stored even where the dialog could not offer it: 7 is shown
        // as 7, although the dialog has three entries.
        r.set();
        EXPECT_EQ(gbk(r.utf8), shown(r.id)) << r.utf8;
    }
    const char *path = ovk_get_download_path();
    EXPECT_EQ(std::string(path), shown(SETTINGS_FOLDER));
    EXPECT_EQ(9, form_row_count(page));
    EXPECT_TRUE(form_row(page, SETTINGS_ACCESS_POINT)->highlighted) << "the first row starts highlighted";
    save("settings-page");
}

TEST_P(settings_page, the_marker_file_hides_the_browser_row) {
    // The page is closed before the file is written and opened again afterwards, so the rows
    // counted are those of a page built with the file in place.
    dialog_close(page);
    write_host(app_test_home() + "/S60v3_KT.dat", "");
    page = settings_page_open();
    pump();
    EXPECT_EQ(8, form_row_count(page));
    EXPECT_EQ(nullptr, form_row(page, SETTINGS_BROWSER));
    // The retry row is still found by its id, so hiding the browser row does not shift the ids of
    // the others.
    EXPECT_NE(nullptr, form_row(page, SETTINGS_RETRY));
}

// Each choice dialog: the entry shown chosen at the start, what OK after
// one step down writes, and that cancel writes nothing.
TEST_P(settings_page, sub_dialogs_start_at_the_stored_value_and_write_on_ok_only) {
    // The field first is the index chosen when the dialog opens, and after_ok is the stored value,
    // not an index, after one step down and OK.
    struct row {
        const char *what;
        std::function<void()> set;
        i32 id;
        i32 count, first;
        std::function<i32()> read;
        i32 after_ok;
    } rows[] = {
        {"prompt", [] { ovk_set_prompt_tone_mode(1); }, SETTINGS_PROMPT, 3, 1, [] { return ovk_get_prompt_tone_mode(); }, 2},
        {"prompt mode 3 starts at the first", [] { ovk_set_prompt_tone_mode(3); }, SETTINGS_PROMPT, 3, 0,
         [] { return ovk_get_prompt_tone_mode(); }, 1},
        {"count", [] { ovk_set_max_running_tasks(2); }, SETTINGS_MAX_TASKS, 3, 1,
         [] { return (i32)ovk_get_max_running_tasks(); }, 3},
        {"count above 3 starts at the first", [] { ovk_set_max_running_tasks(9); }, SETTINGS_MAX_TASKS, 3, 0,
         [] { return (i32)ovk_get_max_running_tasks(); }, 2},
        // Down from the last entry wraps to the first.
        {"auto start off shows 否", [] { ovk_set_task_auto_start(0); }, SETTINGS_AUTO_START, 2, 1,
         [] { return ovk_get_task_auto_start(); }, 1},
        {"auto start on", [] { ovk_set_task_auto_start(1); }, SETTINGS_AUTO_START, 2, 0,
         [] { return ovk_get_task_auto_start(); }, 0},
        {"piece size", [] { ovk_set_download_piece_size(300); }, SETTINGS_PIECE_SIZE, 10, 2,
         [] { return (i32)ovk_get_download_piece_size(); }, 400},
    };
    // Two rows traced: piece size 300 opens at index 2, one step down is index 3, and OK stores
    // 400. A task count of 9 is not among the entries, so the dialog opens at index 0, and one
    // step down stores 2.
    for (const row &r : rows) {
        r.set();
        // Read back through the same getter that is used afterwards, so the check after cancel
        // compares like with like.
        i32 before = r.read();
        edit(r.id);
        window *dialog = top_window();
        ASSERT_NE(page, dialog) << r.what;
        EXPECT_EQ(r.count, choice_count(dialog)) << r.what;
        EXPECT_EQ(r.first, choice_selected(dialog)) << r.what;
        // The selection is moved before cancelling; otherwise a dialog that wrote on cancel would
        // store the old value and go unnoticed.
        key(40);
        right_soft();
        EXPECT_EQ(page, top_window()) << r.what << ": cancel closes";
        EXPECT_EQ(before, r.read()) << r.what << ": cancel writes nothing";
        // The second dialog has to start from the stored value again and not from where the
        // cancelled one was left, or after_ok would be one step off.
        edit(r.id);
        key(40);
        left_soft();
        EXPECT_EQ(page, top_window()) << r.what << ": OK closes";
        EXPECT_EQ(r.after_ok, r.read()) << r.what;
    }
    // Enter on an entry confirms as OK does.
    ovk_set_prompt_tone_mode(1);
    edit(SETTINGS_PROMPT);
    save("settings-prompt-dialog");
    // One step up from index 1 reaches index 0, which stores mode 0.
    key(38);
    enter();
    EXPECT_EQ(page, top_window());
    EXPECT_EQ(0, ovk_get_prompt_tone_mode());
}

TEST_P(settings_page, the_access_point_and_folder_dialogs) {
    edit(SETTINGS_ACCESS_POINT);
    window *dialog = top_window();
    ASSERT_NE(page, dialog);
    // How many connections the machine offers is not known, so only the first entry, the system
    // default, is relied on.
    ASSERT_GE(choice_count(dialog), 1);
    EXPECT_EQ(gbk("系统默认"), choice_text(dialog, 0));
    save("settings-access-point-dialog");
    right_soft();

    // With no cards set, the folder in the device's own documents comes first, and OK on it needs
    // no step down.
    host_shell_set_cards(nullptr);
    edit(SETTINGS_FOLDER);
    dialog = top_window();
    ASSERT_NE(page, dialog);
    ASSERT_GE(choice_count(dialog), 1);
    // A find result of 0 means the text begins this way. What follows the two spaces is left out
    // of the comparison.
    EXPECT_EQ(0u, choice_text(dialog, 0).find("\\My Documents\\DIDoroziza\\  ")) << choice_text(dialog, 0);
    save("settings-folder-dialog");
    left_soft();
    EXPECT_EQ(page, top_window());
    // The stored path has no backslash at its end, although the entry shows one.
    EXPECT_STREQ("\\My Documents\\DIDoroziza", ovk_get_download_path());
    struct stat st{};
    // The device path is looked up on the host below the test device folder, which shows that the
    // folder is really there after OK.
    EXPECT_EQ(0, stat((app_test_device() + "/My Documents/DIDoroziza").c_str(), &st));
}

// A card whose folder cannot be made: the user is told and nothing is
// stored.
TEST_P(settings_page, a_folder_that_cannot_be_made_is_said_and_not_stored) {
    std::string card = app_test_device() + "/Blocked";
    mkdir(card.c_str(), 0755);
    // A plain file already holds the name, so a folder of that name cannot be created on this
    // card.
    write_host(card + "/DIDoroziza", "a file where the folder would go");
    host_shell_set_cards("Blocked");
    std::string before = ovk_get_download_path();
    edit(SETTINGS_FOLDER);
    window *dialog = top_window();
    // The device's own folder comes first and the card second, so one step down chooses the card.
    ASSERT_EQ(2, choice_count(dialog));
    key(40);
    left_soft();
    window *toast = top_window();
    EXPECT_NE(dialog, toast) << "a toast over the dialog";
    EXPECT_NE(page, toast);
    // The path has to be the one from before the dialog, which shows that nothing is written until
    // the folder exists.
    EXPECT_EQ(before, std::string(ovk_get_download_path()));
    host_shell_set_cards(nullptr);
    // The file goes first because rmdir removes only an empty directory.
    std::remove((card + "/DIDoroziza").c_str());
    rmdir(card.c_str());
}

TEST_P(settings_page, speed_limit_input_table) {
    // The rows build on each other: the cancel row expects 99999999 because the row before it
    // stored that. Zero and an empty input both store -1 and are shown as 0.
    struct row {
        i32 result;
        const char *typed;
        i32 stored;
        const char *shown;
    } rows[] = {
        {HOST_INPUT_OK, "250", 250, "250"},
        {HOST_INPUT_OK, "0", -1, "0"},
        {HOST_INPUT_OK, "", -1, "0"},
        {HOST_INPUT_OK, "99999999", 99999999, "99999999"},
        {HOST_INPUT_CANCEL, "", 99999999, "99999999"}, // cancel changes nothing
    };
    for (const row &r : rows) {
        // Queued first, because edit() opens the input and returns only after the scripted answer
        // has been used.
        host_input_script_push(r.result, r.typed);
        edit(SETTINGS_SPEED_LIMIT);
        EXPECT_EQ(1, host_input_script_seen()->kind) << "digits only";
        // This holds on the later rows too, where a limit is already stored: the old number is not
        // offered for editing.
        EXPECT_EQ("", host_input_script_seen()->text) << "the input starts empty";
        EXPECT_EQ(r.stored, ovk_get_download_speed_limit()) << r.typed;
        EXPECT_EQ(std::string(r.shown), shown(SETTINGS_SPEED_LIMIT)) << r.typed;
    }
}

TEST_P(settings_page, toggles_switch_the_retry_setting_and_the_browser_marker_file) {
    const std::string marker = app_test_home() + "/bho_enable.dat";
    // A toggle row opens no dialog, so each edit() switches the value once: from the default 0 to
    // 1 here, and back to 0 further down.
    edit(SETTINGS_RETRY);
    int on = 0;
    ovk_get_bool_setting("ui.failed_auto_restart", &on);
    EXPECT_EQ(1, on);
    EXPECT_EQ(gbk("开启"), shown(SETTINGS_RETRY));
    edit(SETTINGS_RETRY);
    ovk_get_bool_setting("ui.failed_auto_restart", &on);
    EXPECT_EQ(0, on);

    // The toggle works from whether the file is there, so the test is of use only if it starts
    // without one.
    ASSERT_FALSE(host_exists(marker));
    edit(SETTINGS_BROWSER);
    EXPECT_TRUE(host_exists(marker)) << "the browser integration is on";
    // The file is empty: being there is the whole setting, and switching off removes it.
    EXPECT_EQ("", read_host(marker));
    EXPECT_EQ(gbk("开启"), shown(SETTINGS_BROWSER));
    edit(SETTINGS_BROWSER);
    EXPECT_FALSE(host_exists(marker));
    EXPECT_EQ(gbk("关闭"), shown(SETTINGS_BROWSER));
}

TEST_P(settings_page, the_menu_edits_and_restores_defaults_after_asking) {
    // Each value set here differs from its default, so a restore that missed one of them would
    // show in the checks below.
    ovk_set_prompt_tone_mode(0);
    ovk_set_max_running_tasks(1);
    ovk_set_download_speed_limit(80);
    ovk_set_task_auto_start(1);
    ovk_set_download_piece_size(900);
    ovk_set_bool_setting("ui.failed_auto_restart", 1);
    // The default folder must exist for the restore to go through.
    std::string folder = app_test_device() + "/My Documents/DIDoroziza";
    // The quotes are needed for the space in the folder's name. With -p the command also succeeds
    // when the folder exists already.
    std::system(("mkdir -p '" + folder + "'").c_str());
    left_soft(); // the page's menu
    save("settings-menu");
    key(50);     // "2." 恢复默认设置
    window *confirm = top_window();
    ASSERT_NE(page, confirm);
    EXPECT_EQ(CONFIRM_RESTORE, confirm_kind_of(confirm));
    save("confirm-restore");
    right_soft();
    EXPECT_EQ(page, top_window());
    EXPECT_EQ(0, ovk_get_prompt_tone_mode()) << "cancel restores nothing";
    // The second time the confirmation is opened directly, as the way through the menu has been
    // checked above.
    restore_confirm_open(page);
    pump();
    left_soft();
    EXPECT_EQ(page, top_window());
    EXPECT_EQ(1, ovk_get_prompt_tone_mode());
    EXPECT_EQ(3u, ovk_get_max_running_tasks());
    EXPECT_EQ(-1, ovk_get_download_speed_limit());
    EXPECT_EQ(0, ovk_get_task_auto_start());
    EXPECT_EQ(300u, ovk_get_download_piece_size());
    EXPECT_STREQ("\\My Documents\\DIDoroziza", ovk_get_download_path());
    int on = 0;
    ovk_get_bool_setting("ui.failed_auto_restart", &on);
    EXPECT_EQ(1, on) << "retry is not one of the defaults restored";
    EXPECT_EQ(gbk("声音"), shown(SETTINGS_PROMPT)) << "the page shows the store";
}

TEST_P(settings_page, restore_defaults_changes_nothing_when_the_default_folder_is_missing) {
    std::string folder = app_test_device() + "/My Documents/DIDoroziza";
    std::string moved = folder + ".away";
    // Moved aside and not deleted, so it can be put back at the end. If the folder was not there,
    // the rename fails and the folder is missing all the same.
    std::rename(folder.c_str(), moved.c_str());
    std::string cards_root = app_test_device() + "/My Documents";
    ovk_set_prompt_tone_mode(0);
    window *confirm = restore_confirm_open(page);
    pump();
    // OK is refused as a whole: the window stays and mode 0 is still stored, so the folder is
    // checked before the first value is written.
    left_soft();
    EXPECT_EQ(confirm, top_window()) << "the confirmation stays";
    EXPECT_EQ(0, ovk_get_prompt_tone_mode());
    right_soft();
    std::rename(moved.c_str(), folder.c_str());
}

TEST_P(settings_page, a_restart_keeps_what_the_page_set) {
    // Starting from 300 at index 2, one step down chooses 400.
    edit(SETTINGS_PIECE_SIZE);
    key(40);
    left_soft(); // 400
    host_input_script_push(HOST_INPUT_OK, "120");
    edit(SETTINGS_SPEED_LIMIT);
    // Switches the retry setting from the default 0 to 1.
    edit(SETTINGS_RETRY);
    // The page belongs to the running program, so it is closed before the program, and the pointer
    // is set anew after the restart.
    dialog_close(page);
    app_close();
    start(GetParam());
    page = settings_page_open();
    pump();
    EXPECT_EQ("400", shown(SETTINGS_PIECE_SIZE));
    EXPECT_EQ("120", shown(SETTINGS_SPEED_LIMIT));
    EXPECT_EQ(gbk("开启"), shown(SETTINGS_RETRY));
}

// The access point dialog against a scripted connection manager: the
// choice made while idle connects, the same one again while connected only
// closes, another one reconnects, and while connecting the dialog does not
// open at all.
TEST_P(settings_page, the_access_point_dialog_follows_the_network_state) {
    dialog_close(page);
    app_close();
    // The connection manager is exchanged while the program is closed, so the start below meets
    // only the scripted one.
    ASSERT_EQ(0, connmgr_use_backend("scripted"));
    // One waiting status ahead of the outcome holds the third destination in the connecting state
    // long enough for the test to see it.
    const std::uint32_t slow[] = {CONNMGR_STATUS_WAITING};
    connmgr_script_destination a{"cmnet", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_NIC, nullptr, nullptr, 0};
    connmgr_script_destination b{"wlan", CONNMGR_GUID_CORPORATE, CONNMGR_TYPE_NIC, nullptr, nullptr, 0};
    connmgr_script_destination c{"cmwap", CONNMGR_GUID_WAP, CONNMGR_TYPE_NIC, nullptr, slow, 1};
    // The returned numbers are the indexes of the destinations, 0 to 2, and come back below as the
    // stored access point.
    ASSERT_EQ(0, connmgr_script_add(&a));
    ASSERT_EQ(1, connmgr_script_add(&b));
    ASSERT_EQ(2, connmgr_script_add(&c));
    start(GetParam());
    // The first choice has to be made while idle, so any connection made at start is dropped and
    // its end waited for.
    ovk_disconnect();
    ASSERT_TRUE(pump_until([] { return ovk_get_network_state() == OVK_NET_IDLE; }));
    page = settings_page_open();
    pump();
    // After a connection the program may ask about the task count: no.
    auto settle = [&] {
        // Cancels whatever lies on top until the page or the main window is reached, so a question
        // that may or may not come up does not matter.
        pump();
        while (top_window() != page && top_window() != app_ui_state()->main_window) right_soft();
    };

    edit(SETTINGS_ACCESS_POINT);
    window *dialog = top_window();
    // The system default is entry 0 and the three destinations follow, so destination 1, "wlan",
    // is entry 2 and takes two steps down.
    ASSERT_EQ(4, choice_count(dialog));
    EXPECT_EQ("wlan", choice_text(dialog, 2));
    key(40);
    key(40);
    left_soft();
    ASSERT_TRUE(pump_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    settle();
    EXPECT_EQ(page, top_window());
    // Starts at a value that is neither an index nor the system default, so a getter that wrote
    // nothing could not pass the check.
    int ap = -2;
    ovk_get_ui_access_point(&ap);
    EXPECT_EQ(1, ap);
    EXPECT_EQ("wlan", shown(SETTINGS_ACCESS_POINT));

    // The connection attempts are counted before the same entry is confirmed again; an equal count
    // afterwards proves that no new attempt was made.
    u32 established = connmgr_script_get_counts().establish;
    edit(SETTINGS_ACCESS_POINT);
    EXPECT_EQ(2, choice_selected(top_window())) << "the chosen one is shown chosen";
    left_soft(); // the same one: only closes
    settle();
    EXPECT_EQ(page, top_window());
    EXPECT_EQ(established, connmgr_script_get_counts().establish);

    edit(SETTINGS_ACCESS_POINT);
    // One step down from entry 2 is entry 3, which is destination 2, "cmwap".
    key(40);
    left_soft(); // another one: the connection is made again
    pump();
    EXPECT_EQ(page, top_window());
    ovk_get_ui_access_point(&ap);
    EXPECT_EQ(2, ap);
    EXPECT_EQ("cmwap", shown(SETTINGS_ACCESS_POINT));
    // The stored choice and the row change at once, before the connection is up. The waiting
    // status of this destination is what the loop catches.
    ASSERT_TRUE(pump_until([] { return ovk_get_network_state() == OVK_NET_CONNECTING; }));
    edit(SETTINGS_ACCESS_POINT);
    window *toast = top_window();
    EXPECT_NE(page, toast) << "while connecting only a toast";
    EXPECT_EQ(0, choice_count(toast)) << "not the dialog";
    // The toast closes by time, so the test clock is moved on instead of waiting.
    host_null_advance(TOAST_CLOSE_MS);
    pump();
    dialog_close(page);
    // The page is gone at this point; clearing the pointer keeps it from being used before the
    // page is opened again.
    page = nullptr;
    ovk_disconnect();
    // The choice made here is stored and would carry over into later starts, so it is reset while
    // the program still runs.
    ovk_set_string_setting("system.ui_iap_id", "0");
    app_close();
    // Back to the usual connection manager, again with the program closed. The restart gives
    // TearDown a running program whose store it can reset.
    connmgr_use_backend("host");
    start(GetParam());
    page = settings_page_open();
}

// Each test above runs on a small and a large screen, listed as qvga and wvga.
INSTANTIATE_TEST_SUITE_P(sizes, settings_page, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

} // namespace
