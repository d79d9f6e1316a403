// What the screens show fits where it is drawn, at the four phone sizes:
// the soft-key menus and their sub-menus between the status line and the
// key row, the status line's text inside its label (clear of the clock),
// the search box's hint after the logo, the folder dialog's free and total
// space inside its entries; and the player shows no time of a track that
// has left its list. Texts are measured in the fonts they are drawn with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/app_ui_fixture.h"
#include "ui/app/app_text.h"
#include "ui/app/finished_tree.h"
#include "ui/app/form_dialog.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/main_window.h"
#include "ui/app/new_task_dialog.h"
#include "ui/app/player/player_page.h"
#include "ui/app/player_host.h"
#include "ui/app/search_page.h"
#include "ui/app/settings_page.h"
#include "ui/app/skin_names.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/ce_host.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/menu.h"
#include "platform/host/host_shell.h"

namespace {

std::string gbk(const char *utf8) {
    char out[256] = {0};
    app_gbk(utf8, out, sizeof out);
    return out;
}

std::string show(const gfx_rect &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

gfx_rect rect_of(const widget *w) {
    gfx_rect r{};
    widget_get_rect(const_cast<widget *>(w), &r);
    return r;
}

i32 width_in(const gfx_text_style *style, const std::string &text) {
    gfx_size m{};
    EXPECT_EQ(0, gfx_text_measure(style, text.c_str(), (i32)text.size(), &m)) << text;
    return m.width;
}

enum : u32 { HOST_F1 = 112, HOST_RIGHT = 39 };

class screen_fit : public app_ui_fixture, public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override { start(GetParam()); }

    // Between the title strip and the top of the soft keys and tabs.
    static gfx_rect menu_room() {
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect keys = layout_rect(4), tab = layout_rect(53);
        return {0, layout_rect(0).bottom, s.width, std::min(keys.top, tab.top)};
    }
    static void expect_inside(const gfx_rect &room, const menu_item *m, const std::string &what) {
        ASSERT_NE(nullptr, m->popup) << what;
        gfx_rect r = rect_of(&m->popup->w);
        EXPECT_TRUE(r.left >= room.left && r.top >= room.top && r.right <= room.right && r.bottom <= room.bottom)
            << what << " at " << show(r) << ", room " << show(room);
    }
    static menu_item *item_named(menu_item *menu, const char *utf8) {
        for (menu_item *it : *menu->items)
            if (it->text != nullptr && gbk(utf8) == it->text) return it;
        return nullptr;
    }
    // Opens the root with the left soft key, then each sub-menu with the
    // right key on its entry: every popup stays inside the room.
    void expect_menu_in_room(window *win, menu_item *root, const char *const *subs, size_t n) {
        const gfx_rect room = menu_room();
        key(HOST_F1);
        ASSERT_TRUE(window_has_menu(win));
        expect_inside(room, root, "root");
        for (size_t i = 0; i < n; i++) {
            menu_item *sub = item_named(root, subs[i]);
            ASSERT_NE(nullptr, sub) << subs[i];
            ASSERT_NE(nullptr, sub->entry);
            widget_set_focus(sub->entry);
            key(HOST_RIGHT);
            expect_inside(room, sub, subs[i]);
            key(37); // back to the root
            ASSERT_EQ(nullptr, sub->popup);
        }
        key(113); // the right soft key closes the menu
        EXPECT_FALSE(window_has_menu(win));
    }
};

TEST_P(screen_fit, soft_key_menus_and_their_sub_menus_stay_between_the_status_line_and_the_key_row) {
    struct app_ui_state *ui = app_ui_state();
    std::string folder = app_test_device() + "/My Documents/";
    write_host(folder + "fit.wav", app_test_wav(2000));
    ASSERT_EQ(0, playlist_add_file("\\My Documents\\fit.wav"));
    tab_show(APP_TAB_PLAYER);
    pump();
    {
        SCOPED_TRACE("player tab");
        const char *const subs[] = {"播放模式"};
        expect_menu_in_room(ui->main_window, ui->menus[MENU_PLAYER_TAB], subs, 1);
        key(HOST_F1);
        widget_set_focus(item_named(ui->menus[MENU_PLAYER_TAB], "播放模式")->entry);
        key(HOST_RIGHT);
        save("player-tab-menu");
        key(113);
    }
    ASSERT_EQ(0, player_page_show());
    pump();
    {
        SCOPED_TRACE("player window");
        const char *const subs[] = {"播放控制", "播放模式"};
        expect_menu_in_room(ui->player_window, ui->menus[MENU_PLAYER_PANEL], subs, 2);
        key(HOST_F1);
        widget_set_focus(item_named(ui->menus[MENU_PLAYER_PANEL], "播放模式")->entry);
        key(HOST_RIGHT);
        save("player-menu");
        key(113);
    }
    player_page_close();
}

// The widest lines the status line meets: the default access point with a
// fast download and a large traffic, and a long access point name.
TEST_P(screen_fit, the_status_line_keeps_its_text_inside_its_label_clear_of_the_clock) {
    struct app_ui_state *ui = app_ui_state();
    ASSERT_NE(nullptr, ui->status_label);
    ASSERT_NE(nullptr, ui->clock_label);
    const gfx_rect status = rect_of(&ui->status_label->w), clock = rect_of(&ui->clock_label->w);
    EXPECT_LE(status.right, clock.left);
    struct row {
        u32 speed;
        u64 received;
    } rows[] = {{0, 0}, {1023898, 1048471142}, {4000000, 999ull << 30}};
    const i32 styles[3] = {TEXT_STYLE_1_WHITE, TEXT_STYLE_2_BLACK, TEXT_STYLE_3_BLUE};
    for (const row &r : rows) {
        char text[48];
        ASSERT_EQ(0, status_text(-1, r.speed, r.received, text, sizeof text));
        status_line_set_text(text);
        pump();
        const font_desc *font = ui->status_label->w.font;
        ASSERT_NE(nullptr, font);
        i32 f = 0;
        while (f < 3 && (ui->fonts[f] == nullptr || font_get_size(ui->fonts[f]) != font_get_size(font))) f++;
        ASSERT_LT(f, 3) << "the line is drawn in one of fonts 1 to 3";
        // The label draws 2 pixels in from each side.
        EXPECT_LE(width_in(ui->styles[styles[f]], text), status.right - status.left - 4) << text;
        if (r.speed == 0) {
            EXPECT_EQ(0, f) << "a line that fits keeps font 1";
        }
    }
    save("status-line");
}

TEST_P(screen_fit, the_search_box_shows_its_whole_hint_after_the_logo) {
    struct app_ui_state *ui = app_ui_state();
    ASSERT_NE(nullptr, ui->search_box);
    gfx_rect text{};
    search_box_text_rect(&text);
    const gfx_rect box = rect_of(&ui->search_box->w);
    EXPECT_LE(text.right, box.right - box.left);
    EXPECT_LE(width_in(ui->styles[TEXT_STYLE_1_BLACK], gbk("按#号或点击开始搜索")), text.right - text.left);
    // The logo's picture lies inside the box, left of the text.
    gfx_size logo{};
    ASSERT_NE(nullptr, ui->skin[SKIN_SEARCH_LOGO]);
    gfx_image_size(ui->skin[SKIN_SEARCH_LOGO], &logo);
    EXPECT_LE(layout_rect(11).left + logo.width, text.left);
    EXPECT_LE(logo.height, box.bottom - box.top);
}

TEST_P(screen_fit, the_folder_dialog_shows_the_free_and_total_space_inside_its_entries) {
    host_shell_set_cards(nullptr);
    window *dialog = folder_dialog_open(nullptr);
    ASSERT_NE(nullptr, dialog);
    pump();
    ASSERT_GE(choice_count(dialog), 1);
    const gfx_text_style *style = app_ui_state()->styles[TEXT_STYLE_1_BLACK];
    for (i32 i = 0; i < choice_count(dialog); i++) {
        const std::string text = choice_text(dialog, i);
        const auto lines = choice_text_lines(dialog, i);
        ASSERT_FALSE(lines.empty());
        std::string shown;
        for (const auto &[line, r] : lines) {
            EXPECT_LE(width_in(style, line), r.right - r.left) << line;
            shown += line;
        }
        // Nothing is left out but the two blanks between folder and space.
        EXPECT_TRUE(shown == text || shown.size() + 2 == text.size()) << text;
        EXPECT_NE(std::string::npos, shown.find(text.substr(text.rfind("  ") + 2))) << "the free/total text";
    }
    save("folder-dialog");
    right_soft();
}

// Deleting the playing track stops it; the page then shows no time of it.
TEST_P(screen_fit, the_player_shows_no_time_of_a_deleted_track) {
    // The track is the list's only one: nothing follows it when it goes.
    while (playlist_row_count() > 0) ASSERT_EQ(0, playlist_remove_file(std::string(playlist_path(0)).c_str()));
    std::string folder = app_test_device() + "/My Documents/";
    write_host(folder + "gone.wav", app_test_wav(3000));
    ASSERT_EQ(0, playlist_add_file("\\My Documents\\gone.wav"));
    player_page *page = player_host_page();
    ASSERT_NE(nullptr, page);
    tab_show(APP_TAB_PLAYER);
    list_select_index(app_ui_state()->playlist, playlist_row_count() - 1);
    ASSERT_EQ(0, player_play_selected());
    ASSERT_EQ((u32)PLAYER_STATE_PLAYING, player_get_state(page));
    char elapsed[16], total[16];
    player_shown_times(page, elapsed, total, sizeof total);
    EXPECT_STREQ("00:03", total);
    // A stop keeps the track and its time.
    player_control(page, PLAYER_CMD_STOP, 0);
    player_shown_times(page, elapsed, total, sizeof total);
    EXPECT_STREQ("00:03", total);
    // Asked again while the player window is open: it plays, the window stays once.
    ASSERT_EQ(0, player_play_selected());
    ASSERT_EQ((u32)PLAYER_STATE_PLAYING, player_get_state(page));
    ASSERT_EQ(nullptr, app_ui_state()->player_window->modal_child);
    ASSERT_EQ(0, playlist_remove_file("\\My Documents\\gone.wav"));
    pump();
    EXPECT_EQ((u32)PLAYER_STATE_STOPPED, player_get_state(page));
    player_shown_times(page, elapsed, total, sizeof total);
    EXPECT_STREQ("00:00", total);
    EXPECT_STREQ("00:00", elapsed);
    save("player-deleted");
    player_page_close();
}

std::string bstr(const std::string &s) { return std::to_string(s.size()) + ":" + s; }

void check_boxes_in(widget *w, std::vector<widget *> *out) {
    if (w == nullptr) return;
    if (w->kind == WIDGET_KIND_CHECKBOX) out->push_back(w);
    if (w->children != nullptr)
        for (widget *c : *w->children) check_boxes_in(c, out);
}

// The torrent's file rows are as high as the layout's BitTorrent row, and
// every dialog check box shows the skin's selection mark (shrunk only to a
// lower box) with its text in font 1.
TEST_P(screen_fit, dialog_check_boxes_show_the_skin_mark_in_rows_of_the_layout_height) {
    struct app_ui_state *ui = app_ui_state();
    std::string dir = app_test_device() + "/My Documents";
    write_host(dir + "/fit.torrent",
               "d4:infod5:filesld6:lengthi6000e4:pathl" + bstr("one.bin") + "eed6:lengthi7000e4:pathl" +
                   bstr("two.bin") + "eee4:name" + bstr("fit") + "12:piece lengthi4194304e6:pieces" +
                   bstr(std::string(20, '\0')) + "ee");
    gfx_size mark{};
    ASSERT_NE(nullptr, ui->skin[SKIN_SELECT_NO]);
    gfx_image_size(ui->skin[SKIN_SELECT_NO], &mark);
    auto expect_marks = [&](window *dialog, size_t want_boxes, bool bt_rows) {
        ASSERT_NE(nullptr, dialog);
        std::vector<widget *> boxes;
        check_boxes_in(&dialog->w, &boxes);
        ASSERT_EQ(want_boxes, boxes.size());
        for (widget *box : boxes) {
            if (bt_rows) {
                gfx_rect parent = rect_of(box->parent->parent), row{};
                parent = {0, 0, parent.right - parent.left, parent.bottom - parent.top};
                layout_rect_bt_row(nullptr, &parent, &row);
                EXPECT_EQ(row.bottom, box->height) << "a file's row";
            }
            gfx_rect m = dialog_check_mark_rect(box);
            EXPECT_EQ(std::min(mark.height, box->height), m.bottom - m.top);
            EXPECT_GE(m.top, 0);
            EXPECT_LE(m.bottom, box->height);
            EXPECT_EQ(ui->fonts[0] != nullptr ? font_get_size(ui->fonts[0]) : -1,
                      box->font != nullptr ? font_get_size(box->font) : 0);
        }
    };
    ASSERT_NE(nullptr, bt_task_dialog_open("\\My Documents\\fit.torrent"));
    left_soft(); // the torrent is read and the file selection follows
    expect_marks(top_window(), 2, true);
    save("dialog-bt-files-fit");
    right_soft();
    // Two links handed over as the browser helper does: the dialog of the
    // first offers "其他任务使用相同的设置".
    std::string links = "http://127.0.0.1:9/a.bin\r\n\t\t\thttp://127.0.0.1:9/b.bin\r\n\t\t\t";
    std::u16string u(links.begin(), links.end());
    host_copydata cd{1, (u32)(u.size() * 2), u.data()};
    ce_window_proc(HOST_WM_COPYDATA, 0, (intptr_t)&cd);
    pump();
    ASSERT_EQ((u32)NEW_TASK_DIALOG_TAG, top_window()->w.tag);
    expect_marks(top_window(), 1, false);
    save("dialog-new-task-more");
    right_soft();
}

INSTANTIATE_TEST_SUITE_P(sizes, screen_fit, ::testing::Values("240x320", "320x240", "480x800", "800x480"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string s = i.param;
                             return "s" + s.replace(s.find('x'), 1, "_");
                         });

} // namespace
