/*
 * Runs the settings page as a form whose rows carry only an id: the form hands that id to
 * row_value for the text to paint and to row_action when the row is edited. Changes are written
 * straight to the task manager's store or to the marker file, and a repaint then reads them back.
 * Choice dialogs report through the *_ok handlers, where false keeps the dialog open. The handlers
 * reach the page through page_of_dialogs, which is set before a dialog opens and cleared when the
 * page is destroyed. The folder dialog also serves a button outside this page, and then leaves the
 * store alone.
 */
#include "ui/app/settings_page.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_start.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/confirmations.h"
#include "ui/app/form_dialog.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/os_services.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

namespace {

const char RETRY_KEY[] = "ui.failed_auto_restart";
const char MARKER[] = "bho_enable.dat";
const char NO_BROWSER_MARKER[] = "S60v3_KT.dat";
// Appended to a storage root to form the default folder, and searched for in the folder dialog's
// row texts; both uses have to agree on this one name.
const char FOLDER_NAME[] = "DIDoroziza";

struct row_spec {
    i32 id;
    const char *label;
};
// Rows are added to the page in this order. The id ties a row to its cases in row_value and
// row_action, so a new row needs an entry here and a case in both.
const row_spec ROWS[] = {
    {SETTINGS_ACCESS_POINT, "接入网络:"}, {SETTINGS_FOLDER, "下载默认路径:"},
    {SETTINGS_PROMPT, "下载完成提示:"},   {SETTINGS_MAX_TASKS, "同时最大下载任务数:"},
    {SETTINGS_SPEED_LIMIT, "下载速度限制K/S:"}, {SETTINGS_AUTO_START, "启动后自动开始未完成任务:"},
    {SETTINGS_PIECE_SIZE, "下载块大小(KB):"}, {SETTINGS_RETRY, "任务失败自动重试:"},
    {SETTINGS_BROWSER, "浏览器关联:"},
};

// Indexed by the stored prompt mode, 0 to 3. The page can show all four, while its dialog offers
// just the first three.
const char *const PROMPT_TEXTS[4] = {"关闭", "声音", "震动 ", "根据情景模式"};

struct app_ui_state &ui() { return *app_ui_state(); }

std::string gbk(const char *utf8) {
    char out[256];
    u32 n = app_gbk(utf8, out, sizeof out);
    return std::string(out, n);
}

void toast(const char *utf8) {
    std::string t = gbk(utf8);
    toast_show(t.c_str(), (u32)t.size());
}

// Joins the two parts without a separator, so the directory has to end in one. With no directory
// the bare name is left.
std::string program_file(const char *name) {
    const char *dir = ce_app_dir();
    return std::string(dir != nullptr ? dir : "") + name;
}

std::string destination_name(const os_network_destination *d) {
    char name[129] = {0};
    // One byte less than the zeroed buffer, so the name stays terminated even when the conversion
    // fills all 128.
    u32 len = 128;
    if (kx_ucs2_to_gbk(d->name, d->name_len, name, &len) != 0) return "";
    return std::string(name, len < 128 ? len : 128);
}

// The row's value as the store holds it now.
void row_value(window *, i32 id, std::string *out) {
    // Cases that print into text break out to the shared assignment at the end; the others fill
    // out and return. An unknown id, or an access point that cannot be read, therefore shows an
    // empty value.
    char text[64] = {0};
    switch (id) {
    case SETTINGS_ACCESS_POINT: {
        int ap = 0;
        if (ovk_get_ui_access_point(&ap) != 0) break;
        const os_network_destination *d = os_network_destination_find(ap);
        *out = d != nullptr ? destination_name(d) : gbk("选择网络");
        return;
    }
    case SETTINGS_FOLDER: {
        const char *p = ovk_get_download_path();
        *out = p != nullptr ? p : "";
        return;
    }
    case SETTINGS_PROMPT: {
        int mode = ovk_get_prompt_tone_mode();
        *out = mode >= 0 && mode <= 3 ? gbk(PROMPT_TEXTS[mode]) : "";
        return;
    }
    case SETTINGS_MAX_TASKS: std::snprintf(text, sizeof text, "%u", ovk_get_max_running_tasks()); break;
    case SETTINGS_SPEED_LIMIT: {
        int limit = ovk_get_download_speed_limit();
        // A negative limit is the stored form of "no limit" and is shown as 0, the same number
        // that a user types to lift it.
        std::snprintf(text, sizeof text, "%d", limit < 0 ? 0 : limit);
        break;
    }
    case SETTINGS_AUTO_START: *out = gbk(ovk_get_task_auto_start() != 0 ? "是" : "否"); return;
    case SETTINGS_PIECE_SIZE: std::snprintf(text, sizeof text, "%u", ovk_get_download_piece_size()); break;
    case SETTINGS_RETRY: {
        int on = 0;
        ovk_get_bool_setting(RETRY_KEY, &on);
        *out = gbk(on == 1 ? "开启" : "关闭");
        return;
    }
    case SETTINGS_BROWSER: *out = gbk(kx_fs_exist(browser_marker_path().c_str()) ? "开启" : "关闭"); return;
    default: break;
    }
    *out = text;
}

// ---- sub-dialogs ----

window *page_of_dialogs = nullptr; // repainted after a change

// The choice handlers are given the dialog, not the page beneath it, so the page comes from the
// shared pointer. With no page open this does nothing.
void repaint_page() {
    if (page_of_dialogs != nullptr) form_repaint(page_of_dialogs);
}

// Gives the texts consecutive values, so a handler receives a setting's value and not a row index:
// {"1", "2", "3"} from 1 gives the values 1, 2 and 3 at rows 0, 1 and 2.
std::vector<choice_entry> numbered_entries(std::initializer_list<const char *> texts, i32 first_value) {
    std::vector<choice_entry> e;
    i32 v = first_value;
    for (const char *t : texts) e.push_back({gbk(t), v++});
    return e;
}

bool prompt_ok(window *, i32, i32 value, void *) {
    if (ovk_set_prompt_tone_mode(value) != 0) return false;
    repaint_page();
    return true;
}

bool count_ok(window *, i32, i32 value, void *) {
    if (ovk_set_max_running_tasks((u32)value) != 0) return false;
    repaint_page();
    return true;
}

bool auto_start_ok(window *, i32, i32 value, void *) {
    if (ovk_set_task_auto_start(value) != 0) return false;
    repaint_page();
    return true;
}

bool piece_ok(window *, i32, i32 value, void *) {
    // The dialog's values count hundreds of KB: row "300" carries 3 and is stored as 300.
    if (ovk_set_download_piece_size((u32)value * 100) != 0) return false;
    repaint_page();
    return true;
}

// Changing the access point depends on the network state. While connecting, the choice is dropped
// and the dialog closes. While connected, picking the current one again keeps the connection;
// another one disconnects first and is then stored. In any other state the id is simply stored.
bool access_point_ok(window *, i32, i32 id, void *) {
    int state = ovk_get_network_state();
    if (state == OVK_NET_CONNECTING) return true;
    if (state == OVK_NET_CONNECTED) {
        int current = 0;
        // Without the current one nothing can be compared: the dialog stays.
        if (ovk_get_ui_access_point(&current) != 0) return false;
        if (current == id) return true;
        ovk_disconnect();
    }
    if (ovk_set_access_point(id) != 0) return false;
    // The main window's status label is redrawn as well, since repaint_page covers only the
    // settings page.
    if (ui().status_label != nullptr) widget_invalidate(&ui().status_label->w);
    repaint_page();
    return true;
}

void free_destinations(void *) { os_network_destinations_free(); }

void open_access_point_dialog() {
    if (ovk_get_network_state() == OVK_NET_CONNECTING) {
        toast("正在切换网络...");
        return;
    }
    kx_list *list = os_network_destinations();
    std::vector<choice_entry> entries;
    int current = 0;
    bool known = ovk_get_ui_access_point(&current) == 0;
    // Row 0 stays highlighted when the current access point is unknown or is not in the list.
    i32 at = 0;
    if (list != nullptr)
        for (kx_list_node *n = list->head.next; n != nullptr && n != &list->head; n = n->next) {
            const os_network_destination *d = static_cast<const os_network_destination *>(n->item);
            if (known && d->id == current) at = (i32)entries.size();
            entries.push_back({destination_name(d), d->id});
        }
    // The destination list is released through the dialog's cleanup callback, not here. Each
    // entry's value is the destination's id, which is what access_point_ok compares and stores.
    choice_open("接入网络:", entries, at, access_point_ok, nullptr, free_destinations);
}

// The folder dialog's record: the storage list and the button it serves.
struct folder_choice {
    kx_list *list;
    // Kept beside the pointer because the button may be gone by the time a folder is chosen; the
    // id can be checked without touching the button.
    u32 button_id; // 0: the setting
    button *target;
};

// The cleanup callback of the folder dialog: it frees the storage list together with the record
// that owns it.
void free_folder_choice(void *p) {
    folder_choice *f = static_cast<folder_choice *>(p);
    if (f == nullptr) return;
    os_storage_folder_list_free(f->list);
    delete f;
}

bool folder_ok(window *dialog, i32 index, i32, void *user) {
    folder_choice *f = static_cast<folder_choice *>(user);
    std::string text = choice_text(dialog, index);
    size_t at = text.find(FOLDER_NAME);
    if (at == std::string::npos) return false;
    // Cuts off whatever follows the folder name in the row's text. sizeof counts the terminator,
    // hence the -1: with the 10-character name found at 3, as in "E:\DIDoroziza ...", the first 13
    // characters are kept.
    std::string folder = text.substr(0, at + sizeof FOLDER_NAME - 1);
    if (kx_fs_mkdir(folder.c_str()) != 0) {
        // A folder that cannot be made is said, not passed on.
        toast("无法创建该文件夹!");
        return false;
    }
    if (f != nullptr && f->button_id != 0) {
        // If the button has been destroyed, the choice is dropped and the dialog still closes;
        // target must not be read before this check.
        if (widget_id_is_alive(f->button_id)) {
            button_set_text(f->target, folder.c_str());
            widget_invalidate(&f->target->w);
        }
        return true;
    }
    if (ovk_set_download_path(folder.c_str(), (u32)folder.size()) != 0) return false;
    repaint_page();
    return true;
}

// Only a stored 1 counts as on, matching row_value; any other value flips to 1. If the setting
// cannot be read, nothing is written.
bool toggle_retry() {
    int on = 0;
    if (ovk_get_bool_setting(RETRY_KEY, &on) != 0) return false;
    return ovk_set_bool_setting(RETRY_KEY, on == 1 ? 0 : 1) == 0;
}

void toggle_browser() {
    std::string path = browser_marker_path();
    if (kx_fs_exist(path.c_str())) {
        kx_fs_delete(path.c_str()); // a file in use stays, and so does "开启"
        return;
    }
    // The file's presence alone is the setting, so an empty one is enough.
    kx_fs_replace_private(path.c_str(), "", 0);
}

void edit_speed_limit() {
    i32 value = 0;
    std::string prompt = gbk("下载速度限制K/S:");
    // Any result but 1 leaves the stored limit unchanged, so giving up the input is not taken as
    // 0.
    if (os_input_number(&value, prompt.c_str()) != 1) return;
    // 0 or nothing means no limit.
    ovk_set_download_speed_limit(value <= 0 ? -1 : value);
}

void row_action(window *page, i32 id) {
    // Has to come before the switch, because the handlers of the dialogs opened below repaint
    // through it.
    page_of_dialogs = page;
    switch (id) {
    case SETTINGS_ACCESS_POINT: open_access_point_dialog(); break;
    case SETTINGS_FOLDER: folder_dialog_open(nullptr); break;
    case SETTINGS_PROMPT: {
        int mode = ovk_get_prompt_tone_mode();
        // The highlighted row equals the mode for 0 to 2. Mode 3 has no row here, so the highlight
        // falls back to row 0.
        choice_open("下载完成提示:", numbered_entries({"关闭", "声音", "震动 "}, 0), mode >= 0 && mode <= 2 ? mode : 0,
                    prompt_ok, nullptr, nullptr);
        break;
    }
    case SETTINGS_MAX_TASKS: {
        u32 n = ovk_get_max_running_tasks();
        choice_open("同时最大下载任务数:", numbered_entries({"1", "2", "3"}, 1), n >= 1 && n <= 3 ? (i32)n - 1 : 0,
                    count_ok, nullptr, nullptr);
        break;
    }
    case SETTINGS_SPEED_LIMIT: edit_speed_limit(); break;
    case SETTINGS_AUTO_START: {
        // Row and value run opposite ways here: "是" is row 0 with value 1. The highlighted row is
        // therefore 0 when auto start is on.
        std::vector<choice_entry> e{{gbk("是"), 1}, {gbk("否"), 0}};
        choice_open("启动后自动开始未完成任务:", e, ovk_get_task_auto_start() != 0 ? 0 : 1, auto_start_ok, nullptr,
                    nullptr);
        break;
    }
    case SETTINGS_PIECE_SIZE: {
        std::vector<choice_entry> e;
        for (i32 v = 1; v <= 10; v++) e.push_back({std::to_string(v * 100), v});
        // Turns the stored size into a row: 300 / 100 - 1 = 2, the third entry.
        choice_open("下载块大小(KB):", e, (i32)ovk_get_download_piece_size() / 100 - 1, piece_ok, nullptr, nullptr);
        break;
    }
    case SETTINGS_RETRY: toggle_retry(); break;
    case SETTINGS_BROWSER: toggle_browser(); break;
    default: break;
    }
    // Shows the new value of the rows changed on the spot, the speed limit and the two toggles;
    // the dialogs' handlers repaint for themselves.
    form_repaint(page);
}

// ---- the page's soft keys and menu ----

i32 menu_edit(widget *target, i32, void *, i32 *handled) {
    *handled = 1;
    // The item's target is the page's own widget, set in page_left. The cast back relies on that
    // widget lying at the start of the window.
    window *page = reinterpret_cast<window *>(target);
    window_close_menu(page);
    form_edit_selected(page);
    return 0;
}

i32 menu_restore(widget *target, i32, void *, i32 *handled) {
    *handled = 1;
    window *page = reinterpret_cast<window *>(target);
    window_close_menu(page);
    restore_confirm_open(page);
    return 0;
}

// Built on the first press of the left key and freed with the page, so a later page builds its
// own.
menu_item *page_menu = nullptr;

// The left key has two roles: with the menu open it picks the highlighted item, otherwise it opens
// the menu.
void page_left(window *page) {
    if (window_has_menu(page)) {
        window_menu_choose(page);
        return;
    }
    if (page_menu == nullptr) {
        page_menu = menu_item_new("", nullptr, nullptr);
        menu_set_flags(page_menu, MENU_FLAG_NUMBERED);
        menu_add_item(page_menu, menu_item_new("编辑", nullptr, menu_edit));
        menu_add_item(page_menu, menu_item_new("恢复默认设置", nullptr, menu_restore));
    }
    for (i32 i = 0; i < 2; i++) {
        menu_item *item = menu_get_item(page_menu, i);
        // The items are created without a target; menu_edit and menu_restore cast this pointer to
        // find their page, so it is set before every opening.
        if (item != nullptr) item->target = &page->w;
    }
    gfx_rect anchor{};
    layout_rect_soft_key_relative(nullptr, nullptr, &anchor);
    menu_set_direction(page_menu, MENU_ABOVE);
    window_open_menu(page, page_menu, &anchor);
}

// With the menu open, the right key closes just the menu; a second press closes the page.
void page_right(window *page) {
    if (window_has_menu(page)) {
        window_close_menu(page);
        return;
    }
    dialog_close(page);
}

i32 on_page_destroy(widget *w, i32, void *, i32 *) {
    if (page_of_dialogs == reinterpret_cast<window *>(w)) page_of_dialogs = nullptr;
    // The menu is detached from the window before it is freed, so the window does not keep a
    // pointer to freed memory. Clearing page_menu then makes page_left build a new one.
    window_close_menu(reinterpret_cast<window *>(w));
    menu_free(page_menu);
    page_menu = nullptr;
    return 0;
}

} // namespace

std::string browser_marker_path() { return program_file(MARKER); }

std::string settings_value_text(i32 row) {
    std::string out;
    // row_value does not use its window argument, so a value can be read with no page open.
    row_value(nullptr, row, &out);
    return out;
}

window *settings_page_open() {
    window *page = form_open(SETTINGS_PAGE_TAG, row_value, row_action);
    if (page == nullptr) return nullptr;
    bool browser_row = !kx_fs_exist(program_file(NO_BROWSER_MARKER).c_str());
    for (const row_spec &r : ROWS) {
        if (r.id == SETTINGS_BROWSER && !browser_row) continue;
        form_add_row(page, r.label, r.id, FORM_VALUE_FRAMED);
    }
    // Connected before the page is shown, so the shared pointer and the menu are cleaned up
    // however the page is closed.
    ui_event_connect(&page->w, UI_EV_DESTROY, nullptr, on_page_destroy, 1);
    dialog_soft_keys(page, nullptr, nullptr, page_left, page_right, nullptr, nullptr);
    page_of_dialogs = page;
    window_open_modal(page, ui().main_window);
    window_set_active(page, 1);
    list_widget *list = form_list(page);
    if (list != nullptr) {
        list_select_index(list, 0);
        widget_set_focus(&list->w);
    }
    widget_invalidate(&page->w);
    return page;
}

window *folder_dialog_open(button *target) {
    folder_choice *f = new (std::nothrow) folder_choice{os_storage_folder_list(), target != nullptr ? target->w.id : 0u,
                                                        target};
    // When the allocation fails the initializer is not run, so there is no storage list to free.
    if (f == nullptr) return nullptr;
    std::vector<choice_entry> entries;
    std::string current = target != nullptr && target->text != nullptr ? target->text : "";
    if (target == nullptr) {
        const char *p = ovk_get_download_path();
        current = p != nullptr ? p : "";
    }
    // Stays 0 when no entry holds the current folder. An empty folder is left out of the
    // comparison below, since strstr finds an empty string in every text and would pick the last
    // entry.
    i32 at = 0;
    if (f->list != nullptr)
        for (kx_list_node *n = f->list->head.next; n != nullptr && n != &f->list->head; n = n->next) {
            const char *text = static_cast<const char *>(n->item);
            // The last entry that holds the current folder is the one shown chosen.
            if (!current.empty() && std::strstr(text, current.c_str()) != nullptr) at = (i32)entries.size();
            // The value is unused: folder_ok reads the chosen row's text by its index.
            entries.push_back({text, 0});
        }
    return choice_open("下载默认路径:", entries, at, folder_ok, f, free_folder_choice);
}

i32 restore_defaults_apply() {
    char root[APP_DOWNLOAD_ROOT_SIZE + 1] = {0};
    u32 n = APP_DOWNLOAD_ROOT_SIZE;
    app_default_download_root(root, &n);
    // Nothing is put between root and name, so the root has to end in its own separator.
    std::string folder = std::string(root, n) + FOLDER_NAME;
    i32 rc = ovk_set_download_path(folder.c_str(), (u32)folder.size());
    if (rc != 0) return rc;
    // Mode 1 is "声音". The calls below set three running tasks, no speed limit, no auto start and
    // pieces of 300 KB. The access point, the retry setting and the browser marker are not
    // touched.
    if ((rc = ovk_set_prompt_tone_mode(1)) != 0) return rc;
    if ((rc = ovk_set_max_running_tasks(3)) != 0) return rc;
    if ((rc = ovk_set_download_speed_limit(-1)) != 0) return rc;
    if ((rc = ovk_set_task_auto_start(0)) != 0) return rc;
    return ovk_set_download_piece_size(300);
}
