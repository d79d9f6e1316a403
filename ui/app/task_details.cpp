/*
 * Shows one task on a modal screen, as label and value rows for ordinary tasks or as a header
 * above a file list for torrents. Either way the texts are gathered first and open_screen moves
 * them into a table keyed by window id, from which the form fetches values by row number. They are
 * a snapshot: nothing here refreshes them while the screen is open. Destroying the window removes
 * its entry and releases the parsed torrent with it.
 */
#include "ui/app/task_details.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "base/kx_codepage.h"
#include "base/kx_time.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/form_dialog.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/os_services.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 { USER_DATA_MAX = 513, PADDING_NAME_LEN = 18 };
// Torrent files with this text anywhere in their name are left out of the file list.
const char PADDING[] = "_____padding_file_";

struct app_ui_state &ui() { return *app_ui_state(); }

// Each screen's texts by window id: label (UTF-8) and value (GBK).
struct screen_texts {
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> header; // torrent screen (GBK)
    ovk_torrent_seed_info *seed = nullptr;
    std::vector<u32> file_index; // torrent screen: the file of each row
    ovk_task_info info{};        // torrent screen: the task as it was
};
std::unordered_map<u32, screen_texts> &screens() {
    static std::unordered_map<u32, screen_texts> s;
    return s;
}

std::string gbk(const char *utf8) {
    char out[256];
    u32 n = app_gbk(utf8, out, sizeof out);
    return std::string(out, n);
}

// Falls back to the bytes as they came when they can't be converted, so text in another encoding
// is still shown. The count goes in as the room available and comes back as the length, capped to
// the buffer.
std::string utf8_to_gbk_or_raw(const char *text, u32 len) {
    char out[OVK_NAME_MAX + 1] = {0};
    u32 n = OVK_NAME_MAX;
    if (kx_utf8_to_gbk(text, len, out, &n) != 0) return std::string(text, len);
    return std::string(out, n < OVK_NAME_MAX ? n : (u32)OVK_NAME_MAX);
}

void screen_value(window *w, i32 id, std::string *out) {
    auto it = screens().find(w->w.id);
    // An unknown window or row leaves the output as the caller set it.
    if (it == screens().end() || id < 0 || id >= (i32)it->second.rows.size()) return;
    *out = it->second.rows[(size_t)id].second;
}

i32 on_screen_destroy(widget *w, i32, void *, i32 *) {
    auto it = screens().find(w->id);
    if (it != screens().end()) {
        // The release has to come before the erase, since the entry holds the only pointer still
        // in use.
        if (it->second.seed != nullptr) ovk_release_torrent_info(it->second.seed);
        screens().erase(it);
    }
    return 0;
}

void close_screen(window *w) { dialog_close(w); }

// A file row of a finished torrent opens the file; rows of a torrent still
// on its way do nothing.
void bt_row_action(window *w, i32 id) {
    auto it = screens().find(w->w.id);
    if (it == screens().end() || it->second.seed == nullptr || id < 0 || id >= (i32)it->second.file_index.size())
        return;
    const screen_texts &t = it->second;
    // This is the state at opening: a torrent that finishes while the screen is shown opens its
    // files only after the screen is opened again.
    if (t.info.state != OVK_TASK_SUCCESS) return;
    // Row and file numbers differ once a file has been left out: if file 1 is padding, row 1
    // stands for file 2.
    u32 index = t.file_index[(size_t)id];
    if (index >= t.seed->file_count) return;
    char path[APP_PATH_SIZE];
    if (bt_sub_file_path(&t.info, &t.seed->files[index], path) == 0) os_open_file_for_user(path);
}

// Takes over the texts along with the seed, even on failure, so the caller must not release
// anything after a null result.
window *open_screen(u32 tag, screen_texts texts) {
    window *w = form_open(tag, screen_value, tag == BT_DETAILS_TAG ? bt_row_action : nullptr);
    if (w == nullptr) {
        if (texts.seed != nullptr) ovk_release_torrent_info(texts.seed);
        return nullptr;
    }
    ui_event_connect(&w->w, UI_EV_DESTROY, nullptr, on_screen_destroy, 1);
    // The labels are read from texts here, so the rows must be added before the move below empties
    // it.
    for (size_t i = 0; i < texts.rows.size(); i++) form_add_row(w, texts.rows[i].first.c_str(), (i32)i, FORM_VALUE_PLAIN);
    screens()[w->w.id] = std::move(texts);
    dialog_soft_keys(w, "确定", nullptr, close_screen, nullptr, nullptr, nullptr);
    window_open_modal(w, window_modal_end(ui().main_window));
    window_set_active(w, 1);
    list_widget *list = form_list(w);
    // Selecting the first row and focusing the list lets the keys work at once; an empty list has
    // no row to select.
    if (list != nullptr && list_row_count(list) > 0) {
        list_select_index(list, 0);
        widget_set_focus(&list->w);
    }
    widget_invalidate(&w->w);
    return w;
}

// ---- the torrent screen ----

i32 line_height() { return app_size_config_get()->font_size_title + 2 + 4; }

void bt_paint_header(widget *w, gfx_image *s, const gfx_rect *) {
    auto it = screens().find(w->id);
    const gfx_text_style *style = ui().styles[TEXT_STYLE_1_BLACK];
    if (it == screens().end() || style == nullptr) return;
    gfx_rect panel = layout_rect(44);
    // With a line height of 22, three lines start 4, 26 and 48 below the panel's top and end at
    // 70.
    i32 y = panel.top + 4;
    for (const std::string &line : it->second.header) {
        gfx_rect r{panel.left + 6, y, panel.right - 6, y + line_height()};
        gfx_draw_text(s, style, line.c_str(), (i32)line.size(), &r);
        y += line_height();
    }
}

} // namespace

// Removes everything up to the last @ of the host part. For "me:pw@host/a@b" the part ends at the
// slash, index 10, and the @ at 5 is found, leaving "host/a@b"; the later @ belongs to the path
// and stays. Taking the last one also removes a password that contains an @ itself.
std::string address_without_login(const std::string &address) {
    size_t scheme = address.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = address.find_first_of("/?#", start);
    if (end == std::string::npos) end = address.size();
    // The test for 0 keeps end - 1 from wrapping round when the host part is empty.
    size_t at = address.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return address;
    return address.substr(0, start) + address.substr(at + 1);
}

std::string details_address(const ovk_task_info &info) {
    std::string address;
    // For this type the address is kept in the task's user data rather than as its URL. A failed
    // read or a null URL gives an empty row, not an error.
    if (info.type == OVK_TASK_TYPE_TCID) {
        char data[USER_DATA_MAX + 1] = {0};
        u32 len = USER_DATA_MAX;
        if (ovk_get_task_user_data(info.id, data, &len) == 0) address.assign(data, len < USER_DATA_MAX ? len : USER_DATA_MAX);
    } else {
        const char *u = ovk_get_task_url(info.id);
        if (u != nullptr) address = u;
    }
    // A login in the address is the user's secret: the screen never shows it.
    return address_without_login(utf8_to_gbk_or_raw(address.c_str(), (u32)address.size()));
}

std::vector<std::pair<std::string, std::string>> task_details_rows(const ovk_task_info &info, u32 now) {
    std::vector<std::pair<std::string, std::string>> rows;
    char text[64];
    rows.push_back({"网址:", details_address(info)});
    rows.push_back({"文件名:", info.file_name});
    rows.push_back({"保存路径:", info.path});
    const char *state = state_text(info.state);
    rows.push_back({"状态:", state != nullptr ? state : ""});
    // The row count depends on the state: a failed task has the extra error row, and a finished
    // one shows its end time where the others show the estimate.
    if (info.state == OVK_TASK_FAILED) {
        std::snprintf(text, sizeof text, "%d", (i32)info.error_code);
        rows.push_back({"失败错误码:", text});
    }
    size_text(info.file_size, SIZE_UNIT_B, text, sizeof text, 1);
    rows.push_back({"文件大小:", text});
    progress_text(info.file_size, info.downloaded, text, sizeof text);
    rows.push_back({"已下载:", text});
    if (info.state == OVK_TASK_SUCCESS) {
        date_time_text(info.end_time, text, sizeof text);
        rows.push_back({"完成时间:", text});
    } else {
        remaining_time_text(info.first_start_time, now, info.file_size, info.downloaded, text, sizeof text);
        rows.push_back({"预计剩余时间:", text});
    }
    return rows;
}

window *task_details_open(const ovk_task_info *info) {
    if (info == nullptr) return nullptr;
    u32 now = 0;
    kx_time(&now);
    screen_texts t;
    t.rows = task_details_rows(*info, now);
    return open_screen(TASK_DETAILS_TAG, std::move(t));
}

window *bt_details_open(const ovk_task_info *info) {
    if (info == nullptr) return nullptr;
    const char *seed_path = ovk_get_task_seed_path(info->id);
    std::string path = seed_path != nullptr ? seed_path : "";
    ovk_torrent_seed_info *seed = nullptr;
    // Without a readable torrent file there is no screen at all. Beyond this point the seed is
    // held and there must be no early return before open_screen takes it.
    if (path.empty() || ovk_get_torrent_info(path.c_str(), 2, &seed) != 0 || seed == nullptr) return nullptr;
    screen_texts t;
    t.seed = seed;
    t.info = *info;
    char text[64];
    t.header.push_back(gbk("种子标题:") + utf8_to_gbk_or_raw(info->file_name, (u32)strnlen(info->file_name, OVK_NAME_MAX)));
    t.header.push_back(gbk("存储路径:") + info->path);
    size_text(info->file_size, SIZE_UNIT_B, text, sizeof text, 1);
    std::string size_line = gbk("文件大小:") + text;
    if (info->state == OVK_TASK_FAILED) {
        std::snprintf(text, sizeof text, "    %s%d", gbk("错误码:").c_str(), (i32)info->error_code);
        size_line += text;
    }
    t.header.push_back(size_line);
    // Bounded by both counts, because the task's record and the torrent file are separate sources
    // and files[i] must exist.
    for (u32 i = 0; i < info->bt_file_count && i < seed->file_count; i++) {
        ovk_bt_sub_file_info sub{};
        if (ovk_get_bt_sub_file_info(info->id, i, &sub) != 0 || sub.valid != 1) continue;
        const ovk_torrent_file_info &f = seed->files[i];
        std::string name = f.name != nullptr ? utf8_to_gbk_or_raw(f.name, f.name_len) : "";
        if (name.find(PADDING) != std::string::npos) continue;
        char got[24], size[24];
        size_text(sub.received, SIZE_UNIT_B, got, sizeof got, 1);
        size_text(f.size, SIZE_UNIT_B, size, sizeof size, 1);
        t.rows.push_back({std::string(), std::string(got) + "/" + size});
        // Pushed together with its row, which keeps file_index parallel to rows as bt_row_action
        // needs.
        t.file_index.push_back(i);
        // The label is the file's name (GBK already).
        t.rows.back().first = name;
    }
    // Labels of file rows are GBK; the form expects UTF-8 labels.
    for (auto &r : t.rows) {
        // Three times the length is enough for a name within the limit: a two-byte GBK character
        // takes three bytes in UTF-8, an ASCII one stays at one. A label that can't be converted
        // is left as it is.
        char utf8[OVK_NAME_MAX * 3 + 1] = {0};
        u32 n = sizeof utf8 - 1;
        if (kx_gbk_to_utf8(r.first.c_str(), (u32)r.first.size(), utf8, &n) == 0) r.first.assign(utf8, n);
    }
    window *w = open_screen(BT_DETAILS_TAG, std::move(t));
    if (w == nullptr) return nullptr;
    // The header sits over the top of the list.
    list_widget *list = form_list(w);
    if (list != nullptr) {
        gfx_rect r{};
        widget_get_rect(&list->w, &r);
        // Only the top moves, so the list gets shorter: by 72 at a line height of 22, just past
        // the header's last line.
        r.top += line_height() * 3 + 6;
        widget_set_rect(&list->w, &r);
    }
    widget_paint_fn base = w->w.paint_handler;
    // The paint handler is a plain function pointer, so the lambda can't capture the form's own
    // painter and finds it in this static. All torrent screens share it, which relies on their
    // forms having the same painter.
    static widget_paint_fn form_paint = nullptr;
    form_paint = base;
    widget_set_paint_handler(&w->w, [](widget *win, gfx_image *s, const gfx_rect *clip) {
        // The form is painted first, as it would otherwise cover the header.
        if (form_paint != nullptr) form_paint(win, s, clip);
        bt_paint_header(win, s, clip);
    });
    widget_invalidate(&w->w);
    return w;
}

// Returns a copy, so the result stays valid after the screen is closed. A null or unknown window
// gives an empty list.
std::vector<std::pair<std::string, std::string>> bt_details_rows(window *screen) {
    auto it = screen != nullptr ? screens().find(screen->w.id) : screens().end();
    if (it == screens().end()) return {};
    return it->second.rows;
}

window *details_open(const ovk_task_info *info) {
    if (info == nullptr) return nullptr;
    return info->type == OVK_TASK_TYPE_BT ? bt_details_open(info) : task_details_open(info);
}
