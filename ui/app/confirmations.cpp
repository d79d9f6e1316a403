/*
 * Asks the user to confirm a delete, a delete of all tasks, a re-download or a return to the
 * default settings, and then carries it out. The opening functions build the question and hand it
 * to open_confirm, which makes the modal window, hangs a confirm_state on its user_data and wires
 * the buttons and soft keys to on_ok and on_cancel. on_ok switches on the stored kind and calls
 * the matching action. The actions close the confirmation themselves and closing frees the record,
 * so whatever they need from it is read first.
 */
#include "ui/app/confirmations.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/kx_codepage.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/downloading_list.h"
#include "ui/app/finished_tree.h"
#include "ui/app/form_dialog.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/main_window.h"
#include "ui/app/new_task_dialog.h"
#include "ui/app/settings_page.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/tree_widget.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    TAG_OK_KEY = 1,
    TAG_CANCEL_KEY = 2,
    TAG_CHECK = 3,
    USER_DATA_MAX = 513,
};

// Owned by its window through user_data and freed by on_destroy. box stays null when the question
// has no check box, and the deletions then include the files. page stays null for every kind but
// CONFIRM_RESTORE.
struct confirm_state {
    confirm_kind kind;
    i32 tab;
    u32 task_id;
    std::string question; // GBK
    checkbox *box;
    u32 page_id;          // the settings page to repaint (restore)
    window *page;
};

struct app_ui_state &ui() { return *app_ui_state(); }

// Deletes and creates below go through these two pointers instead of calling the task manager by
// name, so confirmations_set_calls can swap them.
confirm_delete_fn delete_call = ovk_delete_task;
confirm_create_fn create_call = ovk_create_task;

// Null for a null window. user_data is cast without a check of its type, so the window must be one
// that open_confirm made.
confirm_state *state_of(window *w) { return w != nullptr ? static_cast<confirm_state *>(w->w.user_data) : nullptr; }

std::string gbk(const char *utf8) {
    char out[256];
    u32 n = app_gbk(utf8, out, sizeof out);
    return std::string(out, n);
}

void toast_text(const std::string &t) { toast_show(t.c_str(), (u32)t.size()); }

// The format is converted before the number goes in. The second byte of a GBK character is 0x40 or
// above, so it cannot be taken for a percent sign (0x25) and %d survives. snprintf cuts a message
// that would overrun the 128 bytes.
void toast_code(const char *utf8_format, i32 code) {
    char text[128];
    std::snprintf(text, sizeof text, gbk(utf8_format).c_str(), code);
    toast_text(text);
}

i32 font_size() { return app_size_config_get()->font_size_title; }

void confirm_paint(widget *w, gfx_image *s, const gfx_rect *) {
    gfx_rect all{0, 0, w->width, w->height};
    dialog_background_paint(s, &all);
    confirm_state *st = state_of(reinterpret_cast<window *>(w));
    const gfx_text_style *style = ui().styles[TEXT_STYLE_1_BLACK];
    if (st == nullptr || style == nullptr) return;
    gfx_rect keys = layout_rect(38);
    gfx_rect t{6, 6, w->width - 6, keys.top - 2};
    // With a title font of 16 and a check box the question runs from 8 to 26, and open_confirm
    // puts the box from 30 to 58, four below it. Change the two places together or they overlap.
    if (st->kind == CONFIRM_DELETE || st->kind == CONFIRM_DELETE_ALL) {
        // With a check box the question takes one band above it; the delete
        // question without one sits a little lower.
        t = st->box != nullptr ? gfx_rect{6, 8, w->width - 6, font_size() + 10}
                               : gfx_rect{6, 15, w->width - 6, font_size() + 17};
        gfx_draw_text(s, style, st->question.c_str(), (i32)st->question.size(), &t);
        return;
    }
    // These questions have no check box to leave room for, so they may wrap over the whole space
    // above the soft keys.
    gfx_draw_text_wrapped(s, style, st->question.c_str(), (i32)st->question.size(), &t);
}

void key_paint(widget *w, gfx_image *s, i32 slot) {
    gfx_image *image = ui().skin[slot];
    if (image == nullptr) return;
    gfx_size z{};
    gfx_image_size(image, &z);
    // Centres the image at its own size: a key 60 wide with an image 40 wide gives 10 to 50.
    gfx_rect d{(w->width - z.width) / 2, (w->height - z.height) / 2, (w->width + z.width) / 2,
               (w->height + z.height) / 2};
    gfx_blit(s, image, &d, nullptr, 255, 6);
}

// The check box with the skin's marks, as the dialogs' lists show them.
void check_paint(widget *w, gfx_image *s, const gfx_rect *) {
    checkbox *c = reinterpret_cast<checkbox *>(w);
    gfx_image *mark = ui().skin[checkbox_is_checked(c) ? SKIN_SELECT_YES : SKIN_SELECT_NO];
    i32 x = 0;
    // Without a mark image x stays 0 and the text starts at the left edge; with a mark 16 wide it
    // starts at 22.
    if (mark != nullptr) {
        gfx_size z{};
        gfx_image_size(mark, &z);
        gfx_rect d{0, (w->height - z.height) / 2, z.width, (w->height + z.height) / 2};
        gfx_blit(s, mark, &d, nullptr, 255, 6);
        x = z.width + 6;
    }
    const gfx_text_style *style = ui().styles[TEXT_STYLE_1_BLACK];
    if (c->text != nullptr && style != nullptr) {
        gfx_rect t{x, 0, w->width, w->height};
        gfx_draw_text(s, style, c->text, (i32)std::strlen(c->text), &t);
    }
}

// Destroying the window runs on_destroy, which deletes the confirm_state. Treat the window and
// every pointer into its record as gone after this call.
void close(window *w) {
    window_close(w);
    window_destroy(w);
}

// Runs for a click on the button and for the left soft key's event on the window, so w can be
// either and the window is looked up from it. The action may destroy that window, which is why
// nothing touches win or st after the switch.
i32 on_ok(widget *w, i32, void *, i32 *handled) {
    *handled = 1;
    window *win = reinterpret_cast<window *>(widget_get_window(w));
    confirm_state *st = state_of(win);
    if (st == nullptr) return 0;
    switch (st->kind) {
    case CONFIRM_DELETE: task_delete_selected(win); break;
    case CONFIRM_DELETE_ALL: task_delete_all(win); break;
    case CONFIRM_REDOWNLOAD: task_redownload(win); break;
    case CONFIRM_RESTORE: restore_defaults(win); break;
    }
    return 0;
}

i32 on_cancel(widget *w, i32, void *, i32 *handled) {
    *handled = 1;
    close(reinterpret_cast<window *>(widget_get_window(w)));
    return 0;
}

// Also runs for a window whose record could not be allocated, where deleting null does nothing.
i32 on_destroy(widget *w, i32, void *, i32 *) {
    delete static_cast<confirm_state *>(w->user_data);
    w->user_data = nullptr;
    return 0;
}

// Null without a main window, or when the window or its record cannot be made. A check box or
// button that cannot be created is left out and the confirmation still opens.
window *open_confirm(confirm_kind kind, const std::string &question, const char *check_utf8, u32 task_id) {
    if (ui().main_window == nullptr) return nullptr;
    gfx_rect r = layout_rect(37);
    window *win = window_create(CONFIRM_TAG, &r, 0, 0);
    if (win == nullptr) return nullptr;
    confirm_state *st = new (std::nothrow) confirm_state{kind, app_get_current_tab(), task_id, question, nullptr, 0,
                                                         nullptr};
    // The record and its destroy handler are attached before the null test, so from here on
    // destroying the window is all the clean-up there is to do.
    win->w.user_data = st;
    ui_event_connect(&win->w, UI_EV_DESTROY, nullptr, on_destroy, 1);
    if (st == nullptr) {
        window_destroy(win);
        return nullptr;
    }
    widget_set_layout_handler(&win->w, layout_rect_copy<37>);
    widget_set_paint_handler(&win->w, confirm_paint);
    if (check_utf8 != nullptr) {
        gfx_rect c{6, font_size() + 14, r.right - r.left - 6, font_size() * 2 + 26};
        st->box = checkbox_create(TAG_CHECK, &win->w, &c, 1, 0, gbk(check_utf8).c_str());
        if (st->box != nullptr) {
            // Ticked from the start: pressing OK straight away deletes the files too.
            checkbox_set_checked(st->box, 1);
            widget_set_font(&st->box->w, ui().fonts[0]);
            widget_set_paint_handler(&st->box->w, check_paint);
            widget_set_background_colour(&st->box->w, DIALOG_FILL);
            // Turns the action key on the focused box into its click event.
            for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN})
                widget_bind_key(&st->box->w, ev, 0, UI_KEY_ACTION, &st->box->w, UI_EV_CLICK);
        }
    }
    struct key {
        u32 tag;
        i32 rect;
        i32 slot;
        ui_handler fn;
        i32 event;
        u32 phone_key;
    } keys[2] = {{TAG_OK_KEY, 38, SKIN_OK_BTN, on_ok, APP_EV_DIALOG_LEFT, UI_KEY_LEFT_SOFT},
                 {TAG_CANCEL_KEY, 39, SKIN_CANCEL_BTN, on_cancel, APP_EV_DIALOG_RIGHT, UI_KEY_RIGHT_SOFT}};
    for (const key &k : keys) {
        gfx_rect kr = layout_rect(k.rect);
        button *b = button_create(k.tag, &win->w, &kr, 1, 0, nullptr);
        if (b != nullptr) {
            // Kept from taking the focus, which belongs to the check box; the soft keys reach the
            // same handlers.
            widget_set_focusable(&b->w, 0);
            // Neither lambda captures anything, so both convert to the plain function pointer a
            // paint handler is. That is why each names its skin slot itself instead of using the
            // loop variable.
            widget_set_paint_handler(&b->w, k.tag == TAG_OK_KEY ? [](widget *w, gfx_image *s, const gfx_rect *) {
                key_paint(w, s, SKIN_OK_BTN);
            } : [](widget *w, gfx_image *s, const gfx_rect *) { key_paint(w, s, SKIN_CANCEL_BTN); });
            ui_event_connect(&b->w, UI_EV_CLICK, nullptr, k.fn, 0);
        }
        // Bound on the window and outside the test above, so the soft key works even when its
        // button could not be created.
        for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) widget_bind_key(&win->w, ev, 0, k.phone_key, &win->w, k.event);
        ui_event_connect(&win->w, k.event, nullptr, k.fn, 0);
    }
    window_open_modal(win, window_modal_end(ui().main_window));
    window_set_active(win, 1);
    if (st->box != nullptr) widget_set_focus(&st->box->w);
    widget_invalidate(&win->w);
    return win;
}

// The task's file name as the question shows it: a torrent's is UTF-8.
std::string shown_name(const ovk_task_info &info) {
    if (info.type != OVK_TASK_TYPE_BT) return info.file_name;
    char out[OVK_NAME_MAX + 1] = {0};
    u32 len = OVK_NAME_MAX;
    // strnlen stops at OVK_NAME_MAX in case the name fills its field without a terminator. A name
    // that will not convert is shown as its raw bytes.
    if (kx_utf8_to_gbk(info.file_name, (u32)strnlen(info.file_name, OVK_NAME_MAX), out, &len) != 0)
        return info.file_name;
    return std::string(out, len < OVK_NAME_MAX ? len : (u32)OVK_NAME_MAX);
}

bool on_task_tab() {
    i32 tab = app_get_current_tab();
    return tab == APP_TAB_DOWNLOADING || tab == APP_TAB_FINISHED;
}

// The full path of a finished music file, for its playlist row.
std::string music_path(const ovk_task_info &info) {
    char path[APP_PATH_SIZE] = {0};
    // An empty string stands for "no path"; the callers then pass null or leave the playlist
    // alone.
    if (task_full_path(&info, path) != 0) return "";
    return path;
}

// Takes a task's row or nodes away, before the task manager is asked.
void take_away(i32 tab, const ovk_task_info &info) {
    if (tab == APP_TAB_DOWNLOADING) downloading_list_remove_task(info.id);
    else finished_tree_remove_task(&info);
}

// Puts them back when the task manager refused: the task still exists.
void put_back(i32 tab, const ovk_task_info &info) {
    if (tab == APP_TAB_DOWNLOADING) {
        downloading_list_add_task(info.id);
    } else {
        // Taking the nodes away dropped the playlist row as well, so it is restored here too: a
        // torrent through playlist_add_bt_files, any other task when its name is a music file's
        // and its path could be built.
        finished_tree_file_task(&info);
        std::string path = music_path(info);
        if (info.type == OVK_TASK_TYPE_BT) playlist_add_bt_files(&info);
        else if (file_category(info.file_name) == FILE_CATEGORY_MUSIC && !path.empty()) playlist_add_file(path.c_str());
    }
    // The list may have been hidden for being empty.
    tab_show(app_get_current_tab());
}

} // namespace

void confirmations_set_calls(confirm_delete_fn del, confirm_create_fn create) {
    delete_call = del != nullptr ? del : ovk_delete_task;
    create_call = create != nullptr ? create : ovk_create_task;
}

// out is cleared before the lookup, so on a tab without tasks the caller gets 0 and an empty
// record, not stale data.
i32 current_tab_selected_task(ovk_task_info *out) {
    if (out == nullptr) return 0;
    *out = {};
    switch (app_get_current_tab()) {
    case APP_TAB_DOWNLOADING: return selected_task_info(ui().downloading_list, out);
    case APP_TAB_FINISHED: return finished_tree_selected_task(out);
    default: return 0;
    }
}

i32 finished_tree_remove_task(const ovk_task_info *info) {
    if (info == nullptr) return 1;
    std::string path = music_path(*info);
    return finished_tree_forget_task(info, path.empty() ? nullptr : path.c_str());
}

window *delete_confirm_open() {
    ovk_task_info info;
    if (!on_task_tab() || !current_tab_selected_task(&info)) return nullptr;
    // The fixed words are converted one by one and joined to a name that shown_name already gives
    // in GBK; converting the joined text would garble the name.
    std::string q = gbk("确定删除") + shown_name(info) + gbk("吗?");
    bool torrent = info.type == OVK_TASK_TYPE_BT;
    // A torrent gets no check box, so task_delete_selected deletes its files with it.
    return open_confirm(CONFIRM_DELETE, q, torrent ? nullptr : "同时删除文件", info.id);
}

window *delete_all_confirm_open() {
    if (!on_task_tab()) return nullptr;
    return open_confirm(CONFIRM_DELETE_ALL, gbk("确定要删除所有任务吗?"), "同时删除所有文件", 0);
}

window *redownload_confirm_open() {
    ovk_task_info info;
    if (!on_task_tab() || !current_tab_selected_task(&info)) return nullptr;
    return open_confirm(CONFIRM_REDOWNLOAD, gbk("确定要重新下载该任务吗?"), nullptr, info.id);
}

window *restore_confirm_open(window *settings_page) {
    window *w = open_confirm(CONFIRM_RESTORE, gbk("确定要恢复默认设置?"), nullptr, 0);
    // The page can be destroyed while the question is open, so its id is kept beside the pointer
    // for restore_defaults to test. A null w gives a null record here.
    confirm_state *st = state_of(w);
    if (st != nullptr && settings_page != nullptr) {
        st->page = settings_page;
        st->page_id = settings_page->w.id;
    }
    return w;
}

checkbox *confirm_checkbox(window *confirm) {
    confirm_state *st = state_of(confirm);
    return st != nullptr ? st->box : nullptr;
}

i32 confirm_kind_of(window *confirm) {
    confirm_state *st = state_of(confirm);
    // -1 matches no confirm_kind, so it cannot be mistaken for a real question.
    return st != nullptr ? st->kind : -1;
}

void task_delete_selected(window *confirm) {
    confirm_state *st = state_of(confirm);
    if (st == nullptr) return;
    // Read before close frees the record. Without a box, as for a torrent, the files go too.
    i32 files = st->box != nullptr ? checkbox_is_checked(st->box) : 1;
    ovk_task_info info;
    // Without a selected task the confirmation stays.
    if (!current_tab_selected_task(&info)) return;
    i32 tab = app_get_current_tab();
    // info is a copy, so it outlives the row or node it came from and put_back can rebuild from
    // it.
    take_away(tab, info);
    close(confirm);
    i32 rc = delete_call(info.id, files);
    if (rc != 0) {
        put_back(tab, info);
        toast_code("删除任务失败,错误码%d.", rc);
        return;
    }
    toast_text(gbk("任务已删除!"));
}

void task_delete_all(window *confirm) {
    confirm_state *st = state_of(confirm);
    if (st == nullptr) return;
    i32 files = st->box != nullptr ? checkbox_is_checked(st->box) : 1;
    i32 tab = app_get_current_tab();
    // files and tab are taken before this because the record goes with the window.
    close(confirm);
    i32 rc = 0;
    if (tab == APP_TAB_DOWNLOADING) {
        list_widget *list = ui().downloading_list;
        // Counts down because removing a row shifts the ones after it. Going up over A, B, C,
        // removing A at 0 would move B to 0 while the loop went on to 1, which is now C.
        for (i32 i = list_row_count(list) - 1; i >= 0; i--) {
            widget *cell = list_get_cell(list, i, 0);
            u32 id = cell != nullptr ? (u32)(uintptr_t)cell->user_data : 0;
            ovk_task_info info{};
            rc = ovk_get_task_info(id, &info);
            if (rc != 0) break;
            rc = delete_call(id, files);
            // A task the task manager keeps keeps its row.
            if (rc == 0) downloading_list_remove_task(id);
        }
    } else {
        ovk_task_info info;
        // Each removal has to change the selection, as the loop ends when no task is selected. A
        // refused delete must break out, or the same task would come back for ever.
        while (finished_tree_selected_task(&info)) {
            rc = delete_call(info.id, files);
            if (rc != 0) break;
            finished_tree_remove_task(&info);
        }
    }
    if (rc != 0) toast_code("删除任务失败,错误码%d.", rc);
    else toast_text(gbk("任务已删除!"));
}

void task_redownload(window *confirm) {
    // Nothing below reads the record, so the window can go first.
    close(confirm);
    ovk_task_info info;
    i32 tab = app_get_current_tab();
    if (!current_tab_selected_task(&info)) return;
    // Everything the new task needs is read and checked while the old one
    // still exists: the task manager's texts live in buffers the next call
    // overwrites, and a task that cannot be made again must not be lost.
    std::string url, cid, user;
    if (info.type == OVK_TASK_TYPE_TCID) {
        const char *c = ovk_get_task_cid(info.id);
        // A content id of any other length counts as missing and ends in INVALID_TASK_INFO below,
        // with the old task untouched.
        if (c != nullptr && std::strlen(c) == 40) cid = c;
    } else {
        const char *u = ovk_get_task_url(info.id);
        if (u != nullptr) url = u;
    }
    // One byte more than the limit passed on, and zeroed. The length that comes back is clamped
    // before it is used.
    char data[USER_DATA_MAX + 1] = {0};
    u32 data_len = USER_DATA_MAX;
    if (ovk_get_task_user_data(info.id, data, &data_len) == 0) user.assign(data, data_len < USER_DATA_MAX ? data_len : USER_DATA_MAX);
    if ((info.type == OVK_TASK_TYPE_TCID ? cid.empty() : url.empty()) || info.file_name[0] == '\0') {
        toast_code("任务操作失败,错误码%d.", INVALID_TASK_INFO);
        return;
    }
    // p holds bare pointers into these strings and into url, cid and user, so they must stay alive
    // and unchanged until create_call returns.
    std::string name = info.file_name, folder = info.path;
    ovk_create_task_param p{};
    p.type = info.type;
    if (info.type == OVK_TASK_TYPE_TCID) {
        p.cid = cid.c_str();
    } else {
        p.url = url.c_str();
        p.url_len = (u32)url.size();
    }
    // The address a content-id task came from, or an address task's cookie.
    if (!user.empty()) {
        p.user_data = user.data();
        p.user_data_len = (u32)user.size();
    }
    p.file_name = name.c_str();
    p.file_name_len = (u32)name.size();
    p.path = folder.c_str();
    p.path_len = (u32)folder.size();
    p.start_paused = 0;

    // The 1 deletes the old files as well, so the new download starts from nothing. When this is
    // refused the row or node has not been touched yet and needs no repair.
    i32 rc = delete_call(info.id, 1);
    if (rc != 0) {
        toast_code("任务操作失败,错误码%d.", rc);
        return;
    }
    // On the downloading tab the old row stays for the new task to take over below; from here on
    // info.id just serves to find that row.
    if (tab == APP_TAB_FINISHED) finished_tree_remove_task(&info);
    u32 id = 0;
    rc = create_call(&p, &id);
    if (rc != 0) {
        if (tab == APP_TAB_DOWNLOADING) downloading_list_remove_task(info.id);
        // Nothing is lost: the user gets the task's address, name and folder
        // back in the new-task dialog, with the reason over it.
        redownload_reopen(info.type == OVK_TASK_TYPE_TCID ? (user.empty() ? cid.c_str() : user.c_str()) : url.c_str(),
                          name.c_str(), folder.c_str());
        toast_code("ovk_create_task failed, errcode = %d.", rc);
        return;
    }
    if (tab == APP_TAB_DOWNLOADING) {
        progress_bar *bar = downloading_row_of(info.id);
        if (bar != nullptr) {
            // The row keeps its place and now stands for the new task, since painting, the timer
            // and the row lookup go by this id.
            bar->w.user_data = (void *)(uintptr_t)id;
            widget_invalidate(&bar->w);
        }
    } else {
        downloading_list_add_task(id);
    }
}

void redownload_reopen(const char *url, const char *name, const char *folder) {
    // The dialog takes UTF-8; the task manager's texts are GBK.
    auto utf8 = [](const char *g) {
        char out[1024] = {0};
        u32 len = sizeof out - 1;
        // A text that cannot be converted is handed on as it stands, so the user still sees
        // something to work from.
        if (g == nullptr || kx_gbk_to_utf8(g, (u32)std::strlen(g), out, &len) != 0) return std::string(g != nullptr ? g : "");
        return std::string(out, len < sizeof out - 1 ? len : sizeof out - 1);
    };
    window *w = new_task_dialog_open(utf8(url).c_str(), utf8(name).c_str(), 0);
    if (w != nullptr) new_task_dialog_set_folder(w, folder);
}

void restore_defaults(window *confirm) {
    confirm_state *st = state_of(confirm);
    if (st == nullptr) return;
    // A failure leaves the confirmation open and the rest as it was.
    if (restore_defaults_apply() != 0) return;
    // Worked out before close frees the record. The saved id decides whether the page pointer may
    // still be used.
    window *page = st->page != nullptr && widget_id_is_alive(st->page_id) ? st->page : nullptr;
    close(confirm);
    if (page != nullptr) form_repaint(page);
}
