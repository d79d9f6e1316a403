/*
 * Builds the menu trees behind the main window's left soft key and gives dialogs their own soft
 * keys. The trees are created once, with their roots and the items whose visibility varies stored
 * in slots of the shared UI state, and softkey_menu_for_tab sets visibility from the current
 * selection and login just before a menu opens. Most command handlers are thin: they look at the
 * selection or the player and pass the work on to the task manager or another screen. For dialogs,
 * a button click and a phone key both end as the same event on the window, whose handler finds its
 * callback in a table keyed by window id. The build must run before any tab's menu is asked for,
 * and the free clears every slot.
 */
#include "ui/app/softkey_menus.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/confirmations.h"
#include "ui/app/downloading_list.h"
#include "ui/app/finished_tree.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/member/member_screens.h"
#include "ui/app/member/member_session.h"
#include "ui/app/new_task_dialog.h"
#include "ui/app/os_services.h"
#include "ui/app/player/player_page.h"
#include "ui/app/player_host.h"
#include "ui/app/search_page.h"
#include "ui/app/settings_page.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/app/task_details.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/tree_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 { MINIMISE = 6, NAME_INPUT_MAX = 255 };

struct app_ui_state &ui() { return *app_ui_state(); }

widget *main_widget() { return ui().main_window != nullptr ? &ui().main_window->w : nullptr; }

// Returns the new item so that the caller can hang a submenu on it or keep it in a slot. Once
// added, the item belongs to the parent's tree; if adding fails it is freed here and null comes
// back. The target is read at creation, so the main window has to exist before the menus are
// built.
menu_item *add(menu_item *menu, const char *utf8, ui_handler handler = nullptr) {
    menu_item *item = menu_item_new(utf8, main_widget(), handler);
    if (item != nullptr && menu_add_item(menu, item) != 0) {
        menu_free(item);
        return nullptr;
    }
    return item;
}

// Passes null through, so it can be wrapped directly around add() without a check in between.
menu_item *numbered(menu_item *m) {
    if (m != nullptr) menu_set_flags(m, MENU_FLAG_NUMBERED);
    return m;
}

// The selected downloading task, or 0 with a zero record.
bool selected_download(ovk_task_info *info) {
    *info = {};
    // Only a result of exactly 1 counts as a selection; any other value makes the callers do
    // nothing or hide the task items.
    return selected_task_info(ui().downloading_list, info) == 1;
}

i32 cmd_continue(widget *, i32, void *, i32 *) {
    ovk_task_info info;
    if (selected_download(&info)) ovk_start_task(info.id);
    return 0;
}

i32 cmd_pause(widget *, i32, void *, i32 *) {
    ovk_task_info info;
    // The state is read again when the command runs, because the task may have finished or failed
    // since the menu was opened with this item visible.
    if (selected_download(&info) && (info.state == OVK_TASK_RUNNING || info.state == OVK_TASK_WAITING))
        ovk_stop_task(info.id);
    return 0;
}

i32 cmd_start_all(widget *, i32, void *, i32 *) {
    downloading_start_all();
    return 0;
}
i32 cmd_pause_all(widget *, i32, void *, i32 *) {
    downloading_pause_all();
    return 0;
}
i32 cmd_sort(widget *, i32, void *, i32 *) {
    downloading_sort();
    return 0;
}
i32 cmd_new_address(widget *, i32, void *, i32 *) {
    new_task_dialog_open(nullptr, nullptr, 0);
    return 0;
}
i32 cmd_new_bt(widget *, i32, void *, i32 *) {
    bt_task_dialog_open(nullptr);
    return 0;
}
i32 cmd_new_ed2k(widget *, i32, void *, i32 *) {
    ed2k_task_dialog_open();
    return 0;
}
i32 cmd_open_file(widget *, i32, void *, i32 *) {
    finished_open_selected();
    return 0;
}
// The text is converted to GBK first, and the toast gets the converted length, not the UTF-8 one.
void toast_utf8(const char *utf8) {
    char text[96];
    u32 n = app_gbk(utf8, text, sizeof text);
    toast_show(text, n);
}

i32 cmd_check_update(widget *, i32, void *, i32 *) {
    // Without an address nothing can open: say so, as the search does.
    char url[512] = {0};
    if (ovk_get_string_setting("ui.portal_url", url) != 0 || url[0] == '\0') {
        toast_utf8("未设置更新地址,无法检查更新!");
        return 0;
    }
    if (os_open_portal_site() != 0) toast_utf8("打开网页失败!");
    return 0;
}
i32 cmd_rename(widget *, i32, void *, i32 *) {
    finished_rename();
    return 0;
}
i32 cmd_play_selected(widget *, i32, void *, i32 *) {
    player_play_selected();
    return 0;
}
i32 cmd_enter_player(widget *, i32, void *, i32 *) {
    player_page_show();
    return 0;
}
// The mode is a template argument, so each mode becomes a plain function of its own that fits
// ui_handler, with no data to pass along with the item.
template <u32 MODE> i32 cmd_mode(widget *, i32, void *, i32 *) {
    player_mode_choose(MODE);
    return 0;
}
// The order must match mode_names in softkey_menus_build, which pairs names and handlers by index:
// index 0 is repeat one, index 3 is random.
const ui_handler MODE_COMMANDS[4] = {cmd_mode<PLAYER_MODE_REPEAT_ONE>, cmd_mode<PLAYER_MODE_SEQUENCE>,
                                     cmd_mode<PLAYER_MODE_LOOP>, cmd_mode<PLAYER_MODE_RANDOM>};
// The player panel's control items act as the page's buttons and keys.
template <i32 COMMAND, intptr_t ARGUMENT> i32 cmd_player(widget *, i32, void *, i32 *) {
    player_control(player_host_page(), COMMAND, ARGUMENT);
    return 0;
}
// Serves both the play and the pause item. What happens depends on the player's state at that
// moment, not on which item was chosen: playing pauses, paused resumes, and any other state starts
// playback.
i32 cmd_play_pause(widget *, i32, void *, i32 *) {
    player_page *p = player_host_page();
    switch (player_get_state(p)) {
    case PLAYER_STATE_PLAYING: player_control(p, PLAYER_CMD_PAUSE, 0); break;
    case PLAYER_STATE_PAUSED: player_control(p, PLAYER_CMD_RESUME, 0); break;
    default: player_control(p, PLAYER_CMD_PLAY, 0); break;
    }
    return 0;
}
i32 cmd_panel_exit(widget *, i32, void *, i32 *) {
    player_panel_exit();
    return 0;
}
i32 cmd_exit(widget *, i32, void *, i32 *) {
    exit_confirm();
    return 0;
}

i32 cmd_page_back(widget *, i32, void *, i32 *) {
    minihtml_back(ui().markup_page);
    return 0;
}
i32 cmd_page_forward(widget *, i32, void *, i32 *) {
    minihtml_forward(ui().markup_page);
    return 0;
}
i32 cmd_page_reload(widget *, i32, void *, i32 *) {
    search_page_reload();
    return 0;
}
i32 cmd_page_clear_cache(widget *, i32, void *, i32 *) {
    minihtml_clear_cache(ui().markup_page);
    return 0;
}

i32 cmd_login_or_logout(widget *, i32, void *, i32 *) {
    member_login_or_logout();
    return 0;
}

// "用户中心": the member page needs a member; without one the login dialog.
i32 cmd_member_page(widget *, i32, void *, i32 *) {
    // A login under way is tested first, so choosing the item again meanwhile gives a notice
    // instead of a second login dialog.
    if (member_is_logging_in()) toast_utf8("正在登录...");
    else if (member_is_logged_in()) member_info_page_open();
    else member_login_dialog_open();
    return 0;
}

i32 cmd_settings(widget *, i32, void *, i32 *) {
    settings_page_open();
    return 0;
}
i32 cmd_details(widget *, i32, void *, i32 *) {
    ovk_task_info info;
    if (current_tab_selected_task(&info)) details_open(&info);
    return 0;
}
i32 cmd_redownload(widget *, i32, void *, i32 *) {
    redownload_confirm_open();
    return 0;
}
i32 cmd_delete(widget *, i32, void *, i32 *) {
    delete_confirm_open();
    return 0;
}
i32 cmd_delete_all(widget *, i32, void *, i32 *) {
    delete_all_confirm_open();
    return 0;
}

void exit_ok(window *box) {
    message_box_close(box);
    ui_event_post_quit();
}
void exit_cancel(window *box) { message_box_close(box); }

// Opens a menu upwards from the left soft key.
void open_menu(window *win, menu_item *menu) {
    gfx_rect anchor{};
    layout_rect_soft_key_relative(nullptr, nullptr, &anchor);
    menu_set_direction(menu, MENU_ABOVE);
    gfx_rect area{};
    layout_rect_menu_area(nullptr, nullptr, &area);
    menu_set_bounds(menu, &area);
    window_open_menu(win, menu, &anchor);
}

// Centres at the image's own size, in the widget's coordinates: a 40-pixel image in a 60-pixel
// widget runs from 10 to 50. A larger image gets a negative start and hangs over both sides
// equally. A missing image draws nothing, so the painters needn't check the skin.
void draw_centred(gfx_image *s, const gfx_image *image, const widget *w) {
    if (image == nullptr) return;
    gfx_size size{};
    gfx_image_size(image, &size);
    gfx_rect at{(w->width - size.width) / 2, (w->height - size.height) / 2, 0, 0};
    at.right = at.left + size.width;
    at.bottom = at.top + size.height;
    gfx_blit(s, image, &at, nullptr, 255, 6);
}

// ---- dialogs ----

struct dialog_keys {
    dialog_key_fn left, right;
};
// Entries are written by dialog_soft_keys and removed by on_dialog_destroy, so an entry lasts as
// long as its window.
std::unordered_map<u32, dialog_keys> &key_table() {
    static std::unordered_map<u32, dialog_keys> t;
    return t;
}

i32 on_dialog_left(widget *w, i32, void *, i32 *handled) {
    *handled = 1;
    window *win = reinterpret_cast<window *>(widget_get_window(w));
    auto it = key_table().find(win->w.id);
    // The callback may close the dialog, which destroys the window and erases this very entry.
    // Neither the iterator nor the window may therefore be used after the call.
    if (it != key_table().end() && it->second.left != nullptr) it->second.left(win);
    return 0;
}

i32 on_dialog_right(widget *w, i32, void *, i32 *handled) {
    *handled = 1;
    window *win = reinterpret_cast<window *>(widget_get_window(w));
    auto it = key_table().find(win->w.id);
    if (it != key_table().end() && it->second.right != nullptr) it->second.right(win);
    return 0;
}

i32 on_dialog_destroy(widget *w, i32, void *, i32 *) {
    key_table().erase(w->id);
    return 0;
}

i32 click_window(widget *w, i32 event_id, void *, i32 *handled) {
    *handled = 1;
    widget *win = widget_get_window(w);
    // Tag 5 marks the left button and any other tag the right one, matching the tags given in
    // dialog_soft_keys. Sending the event that the phone key is bound to keeps both ways in on one
    // handler.
    ui_send(win, w->tag == 5 ? APP_EV_DIALOG_LEFT : APP_EV_DIALOG_RIGHT, 0);
    (void)event_id;
    return 0;
}

// Installed only on widgets made by button_create, which is what makes the cast to button valid. A
// button with no text falls back to the main window's soft-key image for its side.
void text_key_paint(widget *w, gfx_image *s, const gfx_rect *) {
    button *b = reinterpret_cast<button *>(w);
    if (b->text == nullptr || b->text[0] == '\0') {
        if (w->tag == 5) soft_key_left_paint(w, s, nullptr);
        else soft_key_right_paint(w, s, nullptr);
        return;
    }
    gfx_rect r{0, 0, w->width, w->height};
    gfx_draw_text_in_rect(ui().fonts[0], s, &r, b->text, MENU_TEXT, w->tag == 5 ? GFX_ALIGN_LEFT : GFX_ALIGN_RIGHT);
}

} // namespace

menu_item *menu_item_new(const char *utf8, widget *target, ui_handler handler) {
    char gbk[128];
    app_gbk(utf8, gbk, sizeof gbk);
    menu_item *item = menu_item_create(gbk, target, handler);
    // The menu font is applied only if it is loaded already; otherwise the item keeps whatever
    // menu_item_create gave it.
    if (item != nullptr && ui().fonts[0] != nullptr) menu_item_set_font(item, ui().fonts[0]);
    return item;
}

// Each root is an unlabelled item without target or handler that only holds its children. Entries
// that open a submenu get no handler either. The order of the add() calls matters beyond looks,
// since some entries are later found by position.
void softkey_menus_build() {
    struct app_ui_state &s = ui();
    // Search tab.
    menu_item *search = numbered(menu_item_new("", nullptr, nullptr));
    menu_item *nav = add(search, "导航");
    add(nav, "后退(4)", cmd_page_back);
    add(nav, "前进(6)", cmd_page_forward);
    add(nav, "刷新", cmd_page_reload);
    add(nav, "清空缓存", cmd_page_clear_cache);
    menu_item *member = add(search, "会员");
    // Both items run the same command, and softkey_menu_for_tab shows just one of them.
    s.menus[MENU_ITEM_LOGIN] = add(member, "登录(*)", cmd_login_or_logout);
    s.menus[MENU_ITEM_LOGOUT] = add(member, "注销(*)", cmd_login_or_logout);
    add(member, "用户中心", cmd_member_page);
    add(search, "下载设置", cmd_settings);
    menu_item *help = numbered(add(search, "帮助"));
    add(help, "检查更新", cmd_check_update);
    add(search, "退出", cmd_exit);
    s.menus[MENU_SEARCH] = search;

    // Downloading tab.
    menu_item *dl = numbered(menu_item_new("", nullptr, nullptr));
    // Task operations, sort and details must stay the entries 0, 1 and 2 of this root, in line
    // with MENU_TASK_OPERATIONS, MENU_SORT and MENU_DETAILS. An entry inserted before them would
    // be hidden in their place when no task is selected.
    menu_item *ops = numbered(add(dl, "任务操作"));
    s.menus[MENU_ITEM_CONTINUE] = add(ops, "继续下载", cmd_continue);
    s.menus[MENU_ITEM_PAUSE] = add(ops, "暂停下载", cmd_pause);
    s.menus[MENU_ITEM_REDOWNLOAD] = add(ops, "重新下载", cmd_redownload);
    add(ops, "全部开始", cmd_start_all);
    add(ops, "全部暂停", cmd_pause_all);
    add(ops, "删除任务(C键)", cmd_delete);
    add(ops, "删除所有任务", cmd_delete_all);
    add(dl, "任务排序", cmd_sort);
    add(dl, "任务详细信息", cmd_details);
    menu_item *create = numbered(add(dl, "新建任务"));
    add(create, "普通下载", cmd_new_address);
    add(create, "BT下载", cmd_new_bt);
    add(create, "电驴下载", cmd_new_ed2k);
    add(dl, "下载设置", cmd_settings);
    add(dl, "退出", cmd_exit);
    s.menus[MENU_DOWNLOADING] = dl;

    // Finished tab.
    menu_item *fin = numbered(menu_item_new("", nullptr, nullptr));
    // The first three entries here, open, operations and details, are hidden together by index 0
    // to 2, so anything that doesn't need a selected task belongs after them.
    add(fin, "打开文件", cmd_open_file);
    menu_item *fops = numbered(add(fin, "任务操作"));
    s.menus[MENU_ITEM_FINISHED_REDOWNLOAD] = add(fops, "重新下载", cmd_redownload);
    s.menus[MENU_ITEM_RENAME] = add(fops, "重新命名", cmd_rename);
    add(fops, "删除任务(C键)", cmd_delete);
    add(fops, "删除所有任务", cmd_delete_all);
    add(fin, "任务详细信息", cmd_details);
    add(fin, "下载设置", cmd_settings);
    add(fin, "退出", cmd_exit);
    s.menus[MENU_FINISHED] = fin;

    // Player tab and player panel.
    menu_item *player = numbered(menu_item_new("", nullptr, nullptr));
    s.menus[MENU_ITEM_PLAY_CURRENT] = add(player, "播放当前曲目", cmd_play_selected);
    add(player, "进入播放器", cmd_enter_player);
    const char *const mode_names[4] = {"单曲循环", "顺序播放", "列表循环", "随机播放"};
    menu_item *modes = numbered(add(player, "播放模式"));
    // The same four handlers are used again for the panel's mode submenu below, so both menus
    // change one shared mode.
    for (i32 m = 0; m < 4; m++) add(modes, mode_names[m], MODE_COMMANDS[m]);
    add(player, "退出", cmd_exit);
    s.menus[MENU_PLAYER_TAB] = player;

    menu_item *panel = numbered(menu_item_new("", nullptr, nullptr));
    menu_item *control = numbered(add(panel, "播放控制"));
    s.menus[MENU_ITEM_PLAY] = add(control, "播放", cmd_play_pause);
    s.menus[MENU_ITEM_PANEL_PAUSE] = add(control, "暂停", cmd_play_pause);
    // Play is the item shown at first. Both items have slots, so their visibility can be swapped
    // without searching the tree.
    menu_item_set_visible(s.menus[MENU_ITEM_PANEL_PAUSE], 0);
    // Next is the play command with argument -1, while cmd_play_pause sends the same command with
    // 0.
    add(control, "下一首", cmd_player<PLAYER_CMD_PLAY, -1>);
    add(control, "上一首", cmd_player<PLAYER_CMD_PREVIOUS, 0>);
    add(control, "增加音量", cmd_player<PLAYER_CMD_VOLUME_UP, 0>);
    add(control, "降低音量", cmd_player<PLAYER_CMD_VOLUME_DOWN, 0>);
    menu_item *panel_modes = numbered(add(panel, "播放模式"));
    for (i32 m = 0; m < 4; m++) add(panel_modes, mode_names[m], MODE_COMMANDS[m]);
    // This leaves the panel through cmd_panel_exit, whereas the entry with the same text in the
    // other menus asks to quit the program.
    add(panel, "退出", cmd_panel_exit);
    s.menus[MENU_PLAYER_PANEL] = panel;
}

void softkey_menus_free() {
    struct app_ui_state &s = ui();
    // Relies on the five roots being the first slots of the enum, from MENU_SEARCH to
    // MENU_PLAYER_PANEL. A new root has to go inside that range to be freed.
    for (i32 m = MENU_SEARCH; m <= MENU_PLAYER_PANEL; m++) {
        menu_free(s.menus[m]);
        s.menus[m] = nullptr;
    }
    // The remaining slots point into the trees just freed, so they are only cleared; freeing them
    // as well would free items twice.
    for (auto &slot : s.menus) slot = nullptr;
}

menu_item *softkey_menu_for_tab(i32 tab) {
    struct app_ui_state &s = ui();
    switch (tab) {
    case APP_TAB_SEARCH:
        menu_item_set_visible(s.menus[MENU_ITEM_LOGIN], !member_is_logged_in());
        menu_item_set_visible(s.menus[MENU_ITEM_LOGOUT], member_is_logged_in());
        return s.menus[MENU_SEARCH];
    case APP_TAB_DOWNLOADING: {
        menu_item *dl = s.menus[MENU_DOWNLOADING];
        ovk_task_info info;
        bool selected = selected_download(&info);
        // Without a selection the whole operations submenu is hidden, so the visibility of the
        // items inside it can be left stale.
        for (i32 i : {MENU_TASK_OPERATIONS, MENU_SORT, MENU_DETAILS}) menu_item_set_visible(menu_get_item(dl, i), selected);
        if (selected) {
            // Continue and pause are opposites: a running or waiting task offers pause, a paused,
            // failed or other one offers continue. A running BT task thus shows pause, but neither
            // continue nor redownload.
            bool active = info.state == OVK_TASK_RUNNING || info.state == OVK_TASK_WAITING;
            menu_item_set_visible(s.menus[MENU_ITEM_CONTINUE], !active);
            menu_item_set_visible(s.menus[MENU_ITEM_PAUSE], active);
            menu_item_set_visible(s.menus[MENU_ITEM_REDOWNLOAD], info.type != OVK_TASK_TYPE_BT);
        }
        return dl;
    }
    case APP_TAB_FINISHED: {
        menu_item *fin = s.menus[MENU_FINISHED];
        // The record starts zeroed, so the type tests below read a defined value even when nothing
        // is selected; the operations submenu holding those two items is hidden in that case.
        ovk_task_info info{};
        bool selected = finished_tree_selected_task(&info) == 1;
        for (i32 i = 0; i < 3; i++) menu_item_set_visible(menu_get_item(fin, i), selected);
        menu_item_set_visible(s.menus[MENU_ITEM_FINISHED_REDOWNLOAD], info.type != OVK_TASK_TYPE_BT);
        menu_item_set_visible(s.menus[MENU_ITEM_RENAME], info.type != OVK_TASK_TYPE_BT);
        return fin;
    }
    case APP_TAB_PLAYER:
        // Playing the current track needs at least one row in the playlist; the player itself can
        // be entered with an empty one.
        menu_item_set_visible(s.menus[MENU_ITEM_PLAY_CURRENT], playlist_row_count() > 0);
        return s.menus[MENU_PLAYER_TAB];
    default:
        // An unknown tab has no menu, and the left key then does nothing.
        return nullptr;
    }
}

i32 main_left_soft_key(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    window *main = ui().main_window;
    // With a menu already open the key confirms its focused entry, so a second menu is never
    // opened on top.
    if (window_has_menu(main)) {
        window_menu_choose(main);
        return 0;
    }
    menu_item *menu = softkey_menu_for_tab(app_get_current_tab());
    if (menu != nullptr) open_menu(main, menu);
    return 0;
}

i32 main_right_soft_key(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    window *main = ui().main_window;
    if (window_has_menu(main)) window_close_menu(main);
    else ce_show_main_window(nullptr, MINIMISE); // the program keeps running
    return 0;
}

void soft_key_left_paint(widget *w, gfx_image *s, const gfx_rect *) {
    window *win = reinterpret_cast<window *>(widget_get_window(w));
    // The pressed image stands for an open menu, not for a finger on the key. A widget outside any
    // window gets the normal image.
    bool open = win != nullptr && window_has_menu(win);
    draw_centred(s, ui().skin[open ? SKIN_MENU_BTN_DOWN : SKIN_MENU_BTN], w);
}

void soft_key_right_paint(widget *w, gfx_image *s, const gfx_rect *) {
    // The order matters: the navigator image is the background, and the return image is drawn over
    // it.
    draw_centred(s, ui().skin[SKIN_NAVIGATOR], w);
    draw_centred(s, ui().skin[w->has_focus ? SKIN_RETURN_BTN_DOWN : SKIN_RETURN_BTN], w);
}

void dialog_soft_keys(window *dialog, const char *left, const char *right, dialog_key_fn on_left,
                      dialog_key_fn on_right, button **left_out, button **right_out) {
    // The outputs are cleared before anything can fail, so a caller reads null for a side that got
    // no button as well as for a null dialog.
    if (left_out != nullptr) *left_out = nullptr;
    if (right_out != nullptr) *right_out = nullptr;
    if (dialog == nullptr) return;
    widget *w = &dialog->w;
    // Calling this again for the same window replaces its callbacks. The entry is in place before
    // any key is bound, so an event always finds it.
    key_table()[w->id] = {on_left, on_right};
    ui_event_connect(w, UI_EV_DESTROY, nullptr, on_dialog_destroy, 1);
    struct side {
        u32 tag;
        const char *text;
        dialog_key_fn fn;
        widget_layout_fn layout;
        i32 event;
        u32 key;
        ui_handler handler;
        button **out;
    } sides[2] = {
        {5, left, on_left, layout_rect_dialog_left_key, APP_EV_DIALOG_LEFT, UI_KEY_LEFT_SOFT, on_dialog_left, left_out},
        {6, right, on_right, layout_rect_dialog_right_key, APP_EV_DIALOG_RIGHT, UI_KEY_RIGHT_SOFT, on_dialog_right,
         right_out},
    };
    for (const side &sd : sides) {
        // A side without a callback is left out whole: no button, no event handler and no key
        // binding, so its text is ignored too.
        if (sd.fn == nullptr) continue;
        gfx_rect r{};
        sd.layout(nullptr, nullptr, &r);
        char gbk[64] = {0};
        if (sd.text != nullptr) app_gbk(sd.text, gbk, sizeof gbk);
        button *b = button_create(sd.tag, w, &r, 1, 0, gbk);
        if (b == nullptr) continue;
        // The function that gave the first rect also stays as the layout handler, so a later
        // layout places the button by the same rule.
        widget_set_layout_handler(&b->w, sd.layout);
        // The button can't take the focus, which stays with the dialog's content; the phone key
        // reaches it through the binding below.
        widget_set_focusable(&b->w, 0);
        widget_set_paint_handler(&b->w, text_key_paint);
        ui_event_connect(&b->w, UI_EV_CLICK, nullptr, click_window, 0);
        ui_event_connect(w, sd.event, nullptr, sd.handler, 0);
        // Turns the key press into the dialog event on the window itself, where the handler
        // connected just above receives it.
        widget_bind_key(w, UI_EV_KEY_DOWN, 0, sd.key, w, sd.event);
        if (sd.out != nullptr) *sd.out = b;
    }
}

// Closing comes before destroying. Destruction fires the handlers that drop the dialog's table
// entries, so the pointer must not be used after this call.
void dialog_close(window *dialog) {
    if (dialog == nullptr) return;
    window_close(dialog);
    window_destroy(dialog);
}

// Only the task ids move between rows; the cell widgets keep their places. With rows 5, 3, 9 and a
// snapshot of 9, 5, 7, the rows become 9, 5, 3: 7 has no row, and 3 is missing from the snapshot.
i32 downloading_sort() {
    // One snapshot of the four states, in the order shown.
    std::vector<u32> order;
    for (u32 state : {OVK_TASK_RUNNING, OVK_TASK_WAITING, OVK_TASK_PAUSED, OVK_TASK_FAILED}) {
        std::vector<u32> ids;
        i32 rc = task_id_list(state, &ids);
        // A failing read returns before any row has been touched, so the list keeps its old order.
        if (rc != 0) return rc;
        order.insert(order.end(), ids.begin(), ids.end());
    }
    // Only the rows' own ids are placed, so no task shows twice or goes:
    // ids without a row are left out, rows the snapshot misses keep their
    // order after the rest.
    list_widget *list = ui().downloading_list;
    std::vector<widget *> cells;
    std::vector<u32> shown;
    for (i32 i = 0; i < list_row_count(list); i++) {
        widget *cell = list_get_cell(list, i, 0);
        // A row without a cell is skipped in both vectors, which keeps cells and shown in step by
        // index.
        if (cell == nullptr) continue;
        cells.push_back(cell);
        shown.push_back((u32)(uintptr_t)cell->user_data);
    }
    std::vector<u32> sorted;
    for (u32 id : order)
        if (std::find(shown.begin(), shown.end(), id) != shown.end() &&
            std::find(sorted.begin(), sorted.end(), id) == sorted.end())
            sorted.push_back(id);
    // After this, sorted holds each shown id once. The loop below indexes it by cell, which relies
    // on the rows having distinct ids.
    for (u32 id : shown)
        if (std::find(sorted.begin(), sorted.end(), id) == sorted.end()) sorted.push_back(id);
    for (size_t i = 0; i < cells.size(); i++) {
        cells[i]->user_data = (void *)(uintptr_t)sorted[i];
        // The bar still shows the progress of the task that had this row before, so it is reset
        // along with the id.
        progress_set_value(reinterpret_cast<progress_bar *>(cells[i]), 0);
    }
    widget_invalidate(&list->w);
    return 0;
}

void downloading_start_all() {
    for (u32 state : {OVK_TASK_FAILED, OVK_TASK_PAUSED}) {
        std::vector<u32> ids;
        // A state whose list can't be read is skipped and the other is still handled. The ids are
        // a copy, so tasks changing state while being started don't disturb the loop.
        if (task_id_list(state, &ids) != 0) continue;
        for (u32 id : ids) ovk_start_task(id);
    }
}

void downloading_pause_all() {
    // Waiting tasks are stopped first, so that they are no longer queued when the running ones
    // stop.
    for (u32 state : {OVK_TASK_WAITING, OVK_TASK_RUNNING}) {
        std::vector<u32> ids;
        if (task_id_list(state, &ids) != 0) continue;
        for (u32 id : ids) ovk_stop_task(id);
    }
}

// Returns 1 when no finished task is selected, 0 when renamed or when the input was cancelled, and
// otherwise the task manager's error, which has already been shown to the user.
i32 finished_rename() {
    ovk_task_info info{};
    if (finished_tree_selected_task(&info) != 1) return 1;
    char name[NAME_INPUT_MAX + 1] = {0};
    // At most 255 bytes go into the zeroed 256-byte buffer, so the name is terminated even if it
    // had to be cut.
    i32 len = (i32)strnlen(info.file_name, NAME_INPUT_MAX);
    std::memcpy(name, info.file_name, (size_t)len);
    char prompt[64];
    app_gbk("文件重命名：", prompt, sizeof prompt);
    if (os_input_text(name, &len, prompt) != 1) return 0;
    char old_path[APP_PATH_SIZE];
    // The old path has to be worked out before the rename, while the record still matches the file
    // on disk.
    bool old_ok = task_full_path(&info, old_path) == 0;
    int rc = ovk_rename_task_file(info.id, name, (u32)std::strlen(name));
    if (rc != 0) {
        show_file_error(rc);
        return rc;
    }
    // The player's entry of the old path follows to the new one.
    ovk_task_info after{};
    char new_path[APP_PATH_SIZE];
    // The new path comes from the task's fresh record, not from the typed text. If either path
    // can't be had, the rename still stands and only the player's update is skipped.
    if (old_ok && ovk_get_task_info(info.id, &after) == 0 && task_full_path(&after, new_path) == 0)
        player_rename_path(player_host_page(), old_path, new_path);
    tree_widget *tree = ui().finished_tree;
    if (tree != nullptr) widget_invalidate(&tree->w);
    char done[64];
    u32 n = app_gbk("文件名已更改!", done, sizeof done);
    toast_show(done, n);
    return 0;
}

// Only asks: the program quits from exit_ok, and cancelling just closes the box.
void exit_confirm() {
    char text[64];
    u32 len = app_gbk("您确定退出手机斐澜?", text, sizeof text);
    message_box_show(text, len, exit_ok, exit_cancel);
}
