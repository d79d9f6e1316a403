/*
 * Builds the modal dialogs that turn an address, an ed2k link or a torrent into a download task.
 * open_dialog makes the window with its list and hangs a dialog_state on the window's user_data;
 * labelled rows are added in index order, and the OK handlers read the values back by that index.
 * Tasks are created with ovk_create_task and then shown in the downloading list. A torrent takes
 * two dialogs: the first reads its summary and hands it to the second, which owns it. Dialogs for
 * pending links take them from a shared queue, and the destroy handler settles the rest.
 */
#include "ui/app/new_task_dialog.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/downloading_list.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/link_intake.h"
#include "ui/app/os_services.h"
#include "ui/app/settings_page.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

// In the form dialogs a row has the tag ROW_TAG_FIRST plus its index, and holds a cell (CELL_TAG)
// with the value (VALUE_TAG) inside. In the file dialog the rows share ROW_TAG_FIRST, the check
// box sits directly in the row as VALUE_TAG and the size cell inside the box as CELL_TAG.
enum : u32 {
    LIST_TAG = 71,
    ROW_TAG_FIRST = 80,
    VALUE_TAG = 1,
    CELL_TAG = 2,
    KEY_ACTION = 14,
    CID_HEX = 40,
};

enum dialog_kind : i32 { DIALOG_ADDRESS = 0, DIALOG_ED2K = 1, DIALOG_BT = 2, DIALOG_BT_FILES = 3 };

enum : u32 {
    BT_ROW_PATH = 0,
    BT_ROW_FOLDER = 1,
    // Used for the lines bt_files_paint draws and for the space bt_file_dialog_open leaves above
    // the list; the array of lines has to match.
    BT_HEADER_LINES = 5,
    BT_FILE_TOGGLED = 1300, // posted to a file's check box after its toggle
};
// Files of up to this many bytes start unchecked, though the user may check them.
const u64 BT_SMALL_FILE = 5120;
// The largest size that can be checked; exactly 2147483648 bytes still passes.
const u64 BT_LARGEST_FILE = 2147483648ull;
// A file with this anywhere in its name gets no row, and so cannot be selected.
const char BT_PADDING[] = "_____padding_file_";

struct app_ui_state &ui() { return *app_ui_state(); }

// Everything a dialog keeps: its kind, its list, the rows' labels (GBK);
// the file selection dialog also its torrent (bt_file_choice): the path and
// folder copies, the checked files' size and the torrent's summary, which it
// releases when it goes; a dialog for pending links whether it works
// through the search page's links, and the check box of the links that
// follow (null without that row).
struct dialog_state {
    dialog_kind kind;
    list_widget *list;
    std::string labels[4];
    std::string torrent_path, folder;
    u64 selected_size;
    ovk_torrent_seed_info *seed_info;
    bool from_links;
    checkbox *same;
};

// The state belongs to the window and goes with it: treat anything taken from it as gone after
// dialog_close. The result is null once on_dialog_destroy has run.
dialog_state *state_of(window *w) { return static_cast<dialog_state *>(w->w.user_data); }

// The result is built in 256 bytes, so this suits captions and names, not addresses.
std::string gbk(const char *utf8) {
    char out[256];
    u32 n = app_gbk(utf8, out, sizeof out);
    return std::string(out, n);
}

void toast(const char *utf8) {
    std::string t = gbk(utf8);
    toast_show(t.c_str(), (u32)t.size());
}

// The skin's background below the title strip under a white panel over the
// content rectangle.
void dialog_paint(widget *w, gfx_image *s, const gfx_rect *) {
    gfx_rect all{0, 0, w->width, w->height};
    i32 top = layout_rect(43).top;
    // The source starts at the window's own top, so the background continues the picture of the
    // main screen instead of starting over; without a picture the area is filled grey.
    gfx_rect src{0, top, w->width, top + w->height};
    if (ui().background == nullptr || gfx_blit(s, ui().background, &all, &src, 255, 6) != 0)
        gfx_fill_colour(s, 0xffe7e7e7, &all);
    gfx_rect panel = layout_rect(44);
    gfx_brush *brush = gfx_brush_create(0xffffffff, 0, nullptr);
    gfx_pen *pen = gfx_pen_create(0xffffffff, 1, 0);
    gfx_round_rect(s, brush, pen, panel.left, panel.top, panel.right - panel.left, panel.bottom - panel.top, 4, 4);
    gfx_free(pen);
    gfx_free(brush);
}

// The row label in rect 49, over the focus highlight when the row has it.
// A row is a container holding one cell as high as the row (which gives the
// list the row's height); the cell holds the value widget below the label.
void row_paint(widget *cell, gfx_image *s, const gfx_rect *) {
    widget *row = cell->parent;
    window *win = reinterpret_cast<window *>(widget_get_window(row));
    dialog_state *st = win != nullptr ? state_of(win) : nullptr;
    i32 index = (i32)(row->tag - ROW_TAG_FIRST);
    // labels has four entries, so an index outside 0 to 3 is not drawn.
    if (st == nullptr || index < 0 || index > 3) return;
    // The focus normally rests on the value, not on the row, so the row counts as focused when the
    // focus lies anywhere inside it.
    widget *focus = window_get_focused_child(win);
    bool focused = focus != nullptr && widget_is_within(focus, row);
    if (focused && ui().skin[SKIN_TASK_SELECT] != nullptr) {
        gfx_rect all{0, 0, cell->width, cell->height};
        gfx_blit_tiled(s, ui().skin[SKIN_TASK_SELECT], &all, nullptr, 255, 6);
    }
    gfx_rect r = layout_rect(49);
    const std::string &label = st->labels[index];
    gfx_draw_text(s, ui().styles[TEXT_STYLE_1_BLACK], label.c_str(), (i32)label.size(), &r);
}

// Finds the value by the row's position in the list, while row_paint finds the label by the row's
// tag. Both agree because rows are added in index order without gaps; keep that when adding a row.
// Null when any part is missing.
widget *row_value(window *w, i32 index) {
    dialog_state *st = state_of(w);
    widget *row = st != nullptr ? list_get_row(st->list, index) : nullptr;
    widget *cell = row != nullptr ? widget_find_child(row, CELL_TAG) : nullptr;
    return cell != nullptr ? widget_find_child(cell, VALUE_TAG) : nullptr;
}

std::string value_text(window *w, i32 index) {
    widget *v = row_value(w, index);
    if (v == nullptr) return "";
    // An edit box starts with a label, so both are read as one. Any other kind is read as a
    // button, whose text is the folder in these dialogs.
    if (v->kind == WIDGET_KIND_EDITBOX || v->kind == WIDGET_KIND_LABEL) {
        const label *l = reinterpret_cast<const label *>(v);
        return l->text != nullptr ? l->text : "";
    }
    const button *b = reinterpret_cast<const button *>(v);
    return b->text != nullptr ? b->text : "";
}

void focus_row(window *w, i32 index) {
    dialog_state *st = state_of(w);
    list_select_index(st->list, index);
    widget *v = row_value(w, index);
    if (v != nullptr) widget_set_focus(v);
}

// The name a link implies, GBK and repaired; empty when none.
std::string derived_name(const std::string &address) {
    char name[NEW_TASK_NAME_MAX + 1] = {0};
    u32 len = NEW_TASK_NAME_MAX;
    // The address is cut to NEW_TASK_ADDRESS_MAX before the name is looked for. The name comes
    // back in UTF-8 and is turned into GBK, the encoding of the dialog's texts; a failure in
    // either step gives an empty name, which callers take as no proposal.
    u32 cut = address.size() < NEW_TASK_ADDRESS_MAX ? (u32)address.size() : (u32)NEW_TASK_ADDRESS_MAX;
    if (ovk_get_file_name_from_url(address.c_str(), (int)cut, name, &len, nullptr) != 0) return "";
    char out[NEW_TASK_NAME_MAX + 2] = {0};
    u32 out_len = NEW_TASK_NAME_MAX;
    if (kx_utf8_to_gbk(name, len < NEW_TASK_NAME_MAX ? len : (u32)NEW_TASK_NAME_MAX, out, &out_len) != 0) return "";
    out[out_len < NEW_TASK_NAME_MAX ? out_len : (u32)NEW_TASK_NAME_MAX] = '\0';
    char ext[1] = {0};
    kx_sanitize_file_name(out, sizeof out, ext);
    return out;
}

i32 on_edit(widget *box, i32, void *, i32 *handled) {
    *handled = 1;
    window *w = reinterpret_cast<window *>(widget_get_window(box));
    dialog_state *st = w != nullptr ? state_of(w) : nullptr;
    // box lies in a cell and the cell in the row, hence two steps up. The tag gives the index of
    // the label, which serves as the editor's prompt.
    widget *row = box->parent != nullptr ? box->parent->parent : nullptr;
    i32 index = row != nullptr ? (i32)(row->tag - ROW_TAG_FIRST) : 0;
    const char *prompt = st != nullptr && index >= 0 && index < 4 ? st->labels[index].c_str() : "";
    editbox_edit(reinterpret_cast<editbox *>(box), prompt);
    return 0;
}

// A new address brings a new name when one can be derived from it.
i32 on_address_edited(widget *box, i32, void *data, i32 *) {
    if ((intptr_t)data != 1) return 0;
    window *w = reinterpret_cast<window *>(widget_get_window(box));
    std::string name = derived_name(value_text(w, NEW_TASK_ROW_ADDRESS));
    widget *name_box = row_value(w, NEW_TASK_ROW_NAME);
    // When nothing can be derived, what stands in the name box is kept.
    if (!name.empty() && name_box != nullptr) {
        editbox_set_text(reinterpret_cast<editbox *>(name_box), name.c_str());
        widget_invalidate(name_box);
    }
    return 0;
}

// The row's focus goes on to its value.
i32 on_row_focus(widget *row, i32, void *, i32 *) {
    widget *cell = widget_find_child(row, CELL_TAG);
    widget *value = cell != nullptr ? widget_find_child(cell, VALUE_TAG) : nullptr;
    if (value != nullptr) widget_set_focus(value);
    return 0;
}

// A new row; returns the cell the value goes into.
widget *add_row(window *w, i32 index, const char *label_utf8) {
    dialog_state *st = state_of(w);
    // Kept in the state because row_paint reads the label from there on every paint. index must be
    // 0 to 3.
    st->labels[index] = gbk(label_utf8);
    gfx_rect r = layout_rect(48);
    widget *row = widget_create(ROW_TAG_FIRST + (u32)index, &st->list->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
    if (row == nullptr) return nullptr;
    widget_set_layout_handler(row, layout_rect_parent_width);
    widget_set_paint_handler(row, [](widget *, gfx_image *, const gfx_rect *) {}); // its cell paints
    ui_event_connect(row, UI_EV_FOCUS_IN, nullptr, on_row_focus, 0);
    widget *cell = widget_create(CELL_TAG, row, &r, 1, 0, WIDGET_KIND_CONTAINER);
    if (cell == nullptr) {
        widget_destroy(row);
        return nullptr;
    }
    widget_set_layout_handler(cell, layout_rect_parent_width);
    widget_set_focusable(cell, 0);
    widget_set_paint_handler(cell, row_paint);
    return cell;
}

// A missing cell means add_row has cleaned up and nothing is left to add. A missing value still
// gets its row, so the rows after it keep their positions.
void finish_row(window *w, widget *cell, widget *value) {
    if (cell == nullptr) return;
    if (value != nullptr) {
        widget_set_layout_handler(value, layout_rect_copy<51>);
        widget_set_font(value, ui().fonts[0]);
    }
    list_add_row(state_of(w)->list, cell->parent);
}

editbox *edit_row(window *w, i32 index, const char *label_utf8, const std::string &text, i32 max) {
    widget *row = add_row(w, index, label_utf8);
    if (row == nullptr) return nullptr;
    gfx_rect r = layout_rect(51);
    editbox *box = editbox_create(VALUE_TAG, row, &r, 1, 0, text.c_str(), EDITBOX_INPUT_TEXT);
    if (box != nullptr) {
        editbox_set_max_length(box, max);
        ui_event_connect(&box->l.w, UI_EV_CLICK, nullptr, on_edit, 0);
        widget_bind_key(&box->l.w, UI_EV_KEY_DOWN, 0, KEY_ACTION, &box->l.w, UI_EV_CLICK);
    }
    finish_row(w, row, box != nullptr ? &box->l.w : nullptr);
    return box;
}

i32 on_folder_click(widget *b, i32, void *, i32 *handled) {
    *handled = 1;
    folder_dialog_open(reinterpret_cast<button *>(b));
    return 0;
}

// The chosen folder is kept as the button's text, and value_text reads it from there on OK. The
// default index suits the address dialogs; the torrent dialog passes its own.
void folder_row(window *w, i32 index = NEW_TASK_ROW_FOLDER) {
    widget *row = add_row(w, index, "保存路径:");
    if (row == nullptr) return;
    gfx_rect r = layout_rect(51);
    const char *folder = ovk_get_download_path();
    // The folder dialog changes this button only, not the setting.
    button *b = button_create(VALUE_TAG, row, &r, 1, 0, folder != nullptr ? folder : "");
    if (b != nullptr) {
        ui_event_connect(&b->w, UI_EV_CLICK, nullptr, on_folder_click, 0);
        widget_bind_key(&b->w, UI_EV_KEY_DOWN, 0, KEY_ACTION, &b->w, UI_EV_CLICK);
    }
    finish_row(w, row, b != nullptr ? &b->w : nullptr);
}

void check_box_paint(widget *w, gfx_image *s, const gfx_rect *);

// "其他任务使用相同的设置", checked at first.
void same_row(window *w) {
    widget *row = add_row(w, 3, "");
    if (row == nullptr) return;
    gfx_rect r = layout_rect(51);
    std::string text = gbk("其他任务使用相同的设置");
    checkbox *c = checkbox_create(VALUE_TAG, row, &r, 1, 0, text.c_str());
    if (c != nullptr) {
        checkbox_set_checked(c, 1);
        widget_set_paint_handler(&c->w, check_box_paint);
        widget_bind_key(&c->w, UI_EV_KEY_DOWN, 0, KEY_ACTION, &c->w, UI_EV_CLICK);
    }
    // Stays null when the box could not be made. Then links_ok takes the first link alone and the
    // destroy handler drops the others.
    state_of(w)->same = c;
    finish_row(w, row, c != nullptr ? &c->w : nullptr);
}

i32 on_dialog_destroy(widget *w, i32, void *, i32 *) {
    dialog_state *st = static_cast<dialog_state *>(w->user_data);
    // The summary is owned by the state from bt_file_dialog_open on, so this is its release
    // however the dialog is closed.
    if (st != nullptr && st->seed_info != nullptr) ovk_release_torrent_info(st->seed_info);
    // The links a dialog leaves: with the check box unchecked they wait for
    // the next link's dialog; otherwise they go with it.
    if (st != nullptr && st->from_links) {
        // Reads the check box, so this handler must run while the dialog's children still exist.
        if (st->same == nullptr || checkbox_is_checked(st->same)) pending_links_drop_all();
        pending_links_release();
    }
    delete st;
    // Cleared so that state_of gives null to a handler that runs later, not the deleted state.
    w->user_data = nullptr;
    return 0;
}

window *open_dialog(dialog_kind kind) {
    if (ui().main_window == nullptr) return nullptr;
    gfx_rect r = layout_rect(43);
    window *w = window_create(NEW_TASK_DIALOG_TAG, &r, 1, 0);
    if (w == nullptr) return nullptr;
    // seed_info and same start as null and from_links as false, which on_dialog_destroy relies on
    // when the opening fails halfway.
    dialog_state *st = new (std::nothrow) dialog_state{kind, nullptr, {}, {}, {}, 0, nullptr, false, nullptr};
    // Attached at once, together with the destroy handler: from here window_destroy also frees the
    // state, and the failure path below needs no cleanup of its own.
    w->w.user_data = st;
    ui_event_connect(&w->w, UI_EV_DESTROY, nullptr, on_dialog_destroy, 1);
    widget_set_layout_handler(&w->w, layout_rect_copy<43>);
    widget_set_paint_handler(&w->w, dialog_paint);
    gfx_rect lr = layout_rect(44);
    st->list = st != nullptr ? list_create(LIST_TAG, &w->w, &lr, 1, 0) : nullptr;
    if (st == nullptr || st->list == nullptr) {
        window_destroy(w);
        return nullptr;
    }
    widget_set_layout_handler(&st->list->w, layout_rect_copy<44>);
    list_add_column(st->list, lr.right - lr.left, WIDGET_KIND_LABEL, "");
    return w;
}

void on_cancel(window *w) {
    dialog_state *st = state_of(w);
    // Cancel gives up all waiting links, even with the check box unchecked. This has to come
    // before the close, whose handler would otherwise keep them.
    if (st != nullptr && st->from_links) pending_links_drop_all();
    dialog_close(w);
}

void show_success() { toast("添加任务成功!"); }

void close_box(window *box) { message_box_close(box); }

// Links from the browser end with a message the user confirms; the rest
// with a toast.
void show_links_success(bool from_browser) {
    if (!from_browser) {
        show_success();
        return;
    }
    std::string t = gbk("添加任务成功!");
    message_box_show(t.c_str(), (u32)t.size(), close_box, nullptr);
}

// One pending link as a task, with the dialog's folder and the given name.
i32 add_link(const link_record *r, const char *name, const std::string &folder) {
    const char *url = r->url != nullptr ? r->url : "";
    return task_add_from_link(url, (u32)std::strlen(url), r->referer, r->referer != nullptr ? (u32)std::strlen(r->referer) : 0,
                              r->cookie, r->cookie != nullptr ? (u32)std::strlen(r->cookie) : 0, name,
                              (u32)std::strlen(name), folder.c_str(), (u32)folder.size(), r->cid);
}

// The name of a following link: its own, or one derived from its address;
// GBK (unconverted when that fails) and repaired.
std::string link_name(const link_record *r) {
    char utf8[NEW_TASK_NAME_MAX + 1] = {0};
    if (r->file_name != nullptr) std::snprintf(utf8, sizeof utf8, "%s", r->file_name);
    else if (r->url != nullptr) default_file_name(r->url, (u32)std::strlen(r->url), utf8, NEW_TASK_NAME_MAX, "tmp");
    char out[NEW_TASK_NAME_MAX + 2] = {0};
    u32 len = NEW_TASK_NAME_MAX;
    if (kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &len) == 0) out[len < NEW_TASK_NAME_MAX ? len : (u32)NEW_TASK_NAME_MAX] = '\0';
    else std::snprintf(out, sizeof out, "%s", utf8);
    char ext[1] = {0};
    kx_sanitize_file_name(out, sizeof out, ext);
    return out;
}

void set_value_text(window *w, i32 index, const std::string &text) {
    widget *v = row_value(w, index);
    if (v == nullptr) return;
    if (v->kind == WIDGET_KIND_EDITBOX) editbox_set_text(reinterpret_cast<editbox *>(v), text.c_str());
    else if (v->kind == WIDGET_KIND_LABEL) label_set_text(reinterpret_cast<label *>(v), text.c_str());
    widget_invalidate(v);
}

std::string gbk_or_raw(const char *utf8) {
    if (utf8 == nullptr) return "";
    char out[NEW_TASK_ADDRESS_MAX + 1] = {0};
    u32 len = NEW_TASK_ADDRESS_MAX;
    // An address that cannot be converted is shown as it came, so the user still sees which link
    // is meant.
    if (kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &len) != 0) return utf8;
    return std::string(out, len < NEW_TASK_ADDRESS_MAX ? len : (u32)NEW_TASK_ADDRESS_MAX);
}

// OK of a dialog opened for pending links; true when it closed.
bool links_ok(window *w, const char *name, const std::string &folder) {
    dialog_state *st = state_of(w);
    pending_links *h = app_pending_links();
    if (h == nullptr || h->first == nullptr) return false;
    // Copied before the links are dropped, because it is needed after the dialog has gone.
    bool from_browser = h->from_browser != 0;
    if (add_link(h->first, name, folder) != 0) return false;
    // Dropped only once its task exists; a failed link stays first in the queue and the next OK
    // tries it again.
    pending_links_drop_first();
    // Unchecked, an event is posted rather than the next dialog opened here, so it is handled
    // after this one has closed.
    if (st->same != nullptr && !checkbox_is_checked(st->same)) {
        // The next link gets a dialog of its own.
        if (ui().markup_page != nullptr) ui_post(&ui().markup_page->w, APP_EV_LINKS_READY, 0);
        dialog_close(w);
        return true;
    }
    // Without the check box row the loop does not run. With three links of which the third fails,
    // two tasks exist, the dialog shows the third link's address and name, and OK starts again
    // with that one.
    while (st->same != nullptr && h->first != nullptr) {
        const link_record *r = h->first;
        std::string n = link_name(r);
        if (add_link(r, n.c_str(), folder) != 0) {
            // This link stays in the dialog for a correction.
            set_value_text(w, NEW_TASK_ROW_ADDRESS, gbk_or_raw(r->url));
            set_value_text(w, NEW_TASK_ROW_NAME, n);
            return false;
        }
        pending_links_drop_first();
    }
    dialog_close(w);
    show_links_success(from_browser);
    return true;
}

void ed2k_ok(window *w) {
    std::string address = value_text(w, NEW_TASK_ROW_ADDRESS);
    std::string name = value_text(w, NEW_TASK_ROW_NAME);
    if (address.empty()) {
        toast("请输入下载链接!");
        focus_row(w, NEW_TASK_ROW_ADDRESS);
        return;
    }
    if (name.empty()) {
        toast("请输入文件名!");
        focus_row(w, NEW_TASK_ROW_NAME);
        return;
    }
    std::string folder = value_text(w, NEW_TASK_ROW_FOLDER);
    if (address.size() > NEW_TASK_ADDRESS_MAX) address.resize(NEW_TASK_ADDRESS_MAX);
    char n[NEW_TASK_NAME_MAX + 2] = {0};
    std::memcpy(n, name.data(), name.size() < NEW_TASK_NAME_MAX ? name.size() : (size_t)NEW_TASK_NAME_MAX);
    char ext[1] = {0};
    kx_sanitize_file_name(n, sizeof n, ext);
    // Without a folder, or when it cannot be made, OK does nothing more and the dialog stays open.
    if (folder.empty() || kx_fs_mkdir(folder.c_str()) != 0) return;
    ovk_create_task_param p{};
    // The address box takes any text, so one without the ed2k prefix is passed on as a plain URL
    // task.
    p.type = address.compare(0, 7, "ed2k://") == 0 ? OVK_TASK_TYPE_EMULE : OVK_TASK_TYPE_URL;
    p.url = address.c_str();
    p.url_len = (u32)address.size();
    p.file_name = n;
    p.file_name_len = (u32)std::strlen(n);
    p.path = folder.c_str();
    p.path_len = (u32)folder.size();
    u32 id = 0;
    int rc = ovk_create_task(&p, &id);
    // Closed before the result is looked at, so a failure shows its error over no dialog;
    // new_task_dialog_ok works the other way round and keeps its dialog for a correction.
    dialog_close(w);
    if (rc != 0) {
        show_task_error(rc);
        return;
    }
    downloading_list_add_task(id);
    show_success();
}

// The clipboard's text when it is an address the dialogs take.
std::string clipboard_address() {
    char text[NEW_TASK_ADDRESS_MAX + 1] = {0};
    u32 size = sizeof text;
    os_clipboard_get_text(text, &size);
    // The prefix must stand at the very start and in lower case; a leading blank or other text
    // makes the clipboard count as empty.
    for (const char *prefix : {"http://", "ftp://", "ed2k://", "brivane://"})
        if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) return text;
    return "";
}

// Exactly 40 hexadecimal digits, at least one of them not 0. A string of zeros is refused, and so
// is a digit string of another length. The cast keeps isxdigit within its allowed range for bytes
// above 0x7F.
bool all_hex_not_zero(const char *s, u32 len) {
    if (len != CID_HEX) return false;
    bool nonzero = false;
    for (u32 i = 0; i < len; i++) {
        if (!std::isxdigit((unsigned char)s[i])) return false;
        if (s[i] != '0') nonzero = true;
    }
    return nonzero;
}


// ---- BitTorrent ----

// The torrent's path row: a label that opens the platform's chooser.
i32 on_choose_torrent(widget *value, i32, void *, i32 *handled) {
    *handled = 1;
    char path[256] = {0};
    u32 size = 255;
    if (os_choose_torrent_file(path, &size) != 1) return 0;
    label_set_text(reinterpret_cast<label *>(value), path);
    widget_invalidate(value);
    return 0;
}

std::string file_name_gbk(const ovk_torrent_file_info &f) {
    char out[256] = {0};
    u32 len = 255;
    if (f.name == nullptr || kx_utf8_to_gbk(f.name, f.name_len, out, &len) != 0) return "";
    return std::string(out, len < 255 ? len : 255);
}

std::string size_of(u64 bytes) {
    char t[16];
    size_text(bytes, SIZE_UNIT_B, t, sizeof t, 1);
    return t;
}

// The header over the file list: five lines, font 1 + 2 apart.
void bt_files_paint(widget *w, gfx_image *s, const gfx_rect *clip) {
    dialog_paint(w, s, clip);
    dialog_state *st = static_cast<dialog_state *>(w->user_data);
    if (st == nullptr || st->seed_info == nullptr) return;
    char title[256] = {0};
    u32 tl = 255;
    if (kx_utf8_to_gbk(st->seed_info->title, st->seed_info->title_len, title, &tl) != 0) tl = 0;
    title[tl < 255 ? tl : 255] = '\0';
    // Built on each paint, so the size follows the check boxes and the free space is asked for
    // again.
    std::string lines[BT_HEADER_LINES] = {
        gbk("种子标题:") + title,
        gbk("存储路径:") + st->folder,
        gbk("文件大小:") + size_of(st->selected_size),
        gbk("剩余空间:") + size_of(os_free_disk_space(st->folder.c_str())),
        gbk("选择下载文件:"),
    };
    gfx_rect area = layout_rect(44);
    // bt_file_dialog_open reckons with the same step. Change both, or the list covers the lines or
    // leaves a gap.
    i32 step = app_size_config_get()->font_size_title + 2;
    for (u32 i = 0; i < BT_HEADER_LINES; i++) {
        gfx_rect r{area.left + 6, area.top + 2 + (i32)i * step, area.right - 6, area.top + 2 + (i32)(i + 1) * step};
        gfx_draw_text(s, ui().styles[TEXT_STYLE_1_BLACK], lines[i].c_str(), (i32)lines[i].size(), &r);
    }
}

// A dialog's check box drawn with the skin's selection marks, as the
// choice dialogs and confirmations show theirs (the toolkit's own box is a
// fixed 14 pixels, lost in a tall screen's rows); its text follows the mark
// in the box's font and colour.
void check_box_paint(widget *w, gfx_image *s, const gfx_rect *) {
    checkbox *c = reinterpret_cast<checkbox *>(w);
    gfx_image *mark = ui().skin[checkbox_is_checked(c) ? SKIN_SELECT_YES : SKIN_SELECT_NO];
    gfx_rect m = dialog_check_mark_rect(w);
    if (mark != nullptr && m.right > m.left) {
        gfx_size z{};
        gfx_image_size(mark, &z);
        // Shrunk to a box lower than the mark, never cut.
        gfx_image *fitted = z.height > m.bottom - m.top ? gfx_image_scale(mark, m.right - m.left, m.bottom - m.top) : nullptr;
        // When scaling fails or is not needed the mark itself is drawn; only the scaled copy is
        // freed, as the mark belongs to the skin.
        gfx_blit(s, fitted != nullptr ? fitted : mark, &m, nullptr, 255, 6);
        if (fitted != nullptr) gfx_image_free(fitted);
    }
    if (c->text != nullptr) {
        // Starts 6 pixels after the mark; without a mark m.right is 0 and the text starts at 6.
        gfx_rect t{m.right + 6, 0, w->width, w->height};
        gfx_draw_text_in_rect(w->font, s, &t, c->text, w->text_colour, GFX_ALIGN_LEFT);
    }
}

// The size text right-aligned in a file's row.
void bt_file_size_paint(widget *w, gfx_image *s, const gfx_rect *) {
    const char *text = static_cast<const char *>(w->user_data);
    if (text == nullptr) return;
    gfx_rect r{0, 0, w->width, w->height};
    gfx_draw_text_in_rect(ui().fonts[0], s, &r, text, 0xff1c5490, GFX_ALIGN_RIGHT);
}

// The size cell owns its text, and this handler frees it when the cell goes, for example with its
// row.
i32 free_size_text(widget *w, i32, void *, i32 *) {
    ui_text_free(static_cast<char *>(w->user_data));
    w->user_data = nullptr;
    return 0;
}

// After a check box's own toggle: the sum follows; a file above 2 GB cannot
// be checked.
i32 on_file_toggled(widget *box, i32, void *, i32 *) {
    window *w = reinterpret_cast<window *>(widget_get_window(box));
    dialog_state *st = w != nullptr ? state_of(w) : nullptr;
    if (st == nullptr || st->seed_info == nullptr) return 0;
    // The row carries the torrent's file index, not its position in the list: skipped padding
    // files make the two differ, hence the search below.
    u32 index = (u32)(uintptr_t)box->parent->user_data;
    u64 size = 0;
    for (u32 i = 0; i < st->seed_info->file_count; i++)
        if (st->seed_info->files[i].file_index == index) size = st->seed_info->files[i].size;
    checkbox *b = reinterpret_cast<checkbox *>(box);
    if (checkbox_is_checked(b)) {
        // Such a file was never added to the sum, so taking the mark away needs no subtraction.
        if (size > BT_LARGEST_FILE) {
            checkbox_set_checked(b, 0);
            toast("系统不支持大于2G的文件!");
        } else {
            st->selected_size += size;
        }
    } else {
        // Limited to the current sum, so the unsigned value cannot wrap below 0.
        st->selected_size -= size <= st->selected_size ? size : st->selected_size;
    }
    // The whole window, because the header shows the new sum.
    widget_invalidate(&w->w);
    return 0;
}

// The click comes before the box has changed its own mark. Posting puts the count off until that
// is done, and leaving handled alone lets the box do it.
i32 on_file_click(widget *box, i32, void *, i32 *) {
    ui_post(box, BT_FILE_TOGGLED, 0);
    return 0;
}

void bt_files_ok(window *w) {
    dialog_state *st = state_of(w);
    std::vector<u32> indexes;
    for (i32 i = 0; i < list_row_count(st->list); i++) {
        widget *row = list_get_row(st->list, i);
        widget *box = row != nullptr ? widget_find_child(row, VALUE_TAG) : nullptr;
        if (box != nullptr && checkbox_is_checked(reinterpret_cast<checkbox *>(box)))
            indexes.push_back((u32)(uintptr_t)row->user_data);
    }
    std::string path = st->torrent_path, folder = st->folder;
    if (kx_fs_mkdir(folder.c_str()) != 0) return;
    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_BT;
    p.seed_path = path.c_str();
    p.seed_path_len = (u32)path.size();
    p.file_indexes = indexes.empty() ? nullptr : indexes.data();
    p.file_index_count = (u32)indexes.size();
    p.path = folder.c_str();
    p.path_len = (u32)folder.size();
    u32 id = 0;
    int rc = ovk_create_task(&p, &id);
    dialog_close(w);
    if (rc != 0) {
        show_task_error(rc);
        return;
    }
    downloading_list_add_task(id);
    show_success();
}

void bt_ok(window *w) {
    std::string path = value_text(w, BT_ROW_PATH);
    if (path.empty()) {
        toast("请选择种子文件!");
        focus_row(w, BT_ROW_PATH);
        return;
    }
    std::string folder = value_text(w, BT_ROW_FOLDER);
    ovk_torrent_seed_info *info = nullptr;
    int rc = ovk_get_torrent_info(path.c_str(), 2, &info);
    if (rc != 0 || info == nullptr) {
        // A call that reports success without a summary is shown as error 1. The dialog stays
        // open, so another torrent can be chosen.
        show_task_error(rc != 0 ? rc : 1);
        return;
    }
    // path and folder are copies and outlive this dialog. info passes to the next dialog, which
    // releases it even when it cannot open, so it must not be touched here any more.
    dialog_close(w);
    bt_file_dialog_open(path.c_str(), folder.c_str(), info);
}
} // namespace

gfx_rect dialog_check_mark_rect(const widget *box) {
    gfx_image *mark = box != nullptr ? app_ui_state()->skin[SKIN_SELECT_NO] : nullptr;
    if (mark == nullptr) return {0, 0, 0, 0};
    gfx_size z{};
    gfx_image_size(mark, &z);
    // Shrinks in proportion, never enlarges. A 40 by 40 mark in a box 30 high gives 30 by 30 at
    // top 0; a 20 by 20 mark keeps its size at top 5. The unchecked mark's size is used for both
    // states, so the text does not shift on a toggle.
    i32 h = std::min(z.height, box->height), w = z.height > 0 ? z.width * h / z.height : 0;
    i32 top = (box->height - h) / 2;
    return {2, top, 2 + w, top + h};
}

window *new_task_dialog_open(const char *address, const char *name, i32 more_links) {
    window *w = open_dialog(DIALOG_ADDRESS);
    if (w == nullptr) return nullptr;
    pending_links *h = app_pending_links();
    // An address given while links are waiting means the dialog stands for the first of them. OK
    // then goes through links_ok, and the destroy handler settles the queue.
    state_of(w)->from_links = address != nullptr && h != nullptr && h->first != nullptr;
    std::string proposed = name != nullptr ? gbk(name) : "";
    if (address != nullptr && address[0] != '\0') {
        widget *row = add_row(w, NEW_TASK_ROW_ADDRESS, "网址:");
        char shown[NEW_TASK_ADDRESS_MAX + 1] = {0};
        u32 len = NEW_TASK_ADDRESS_MAX;
        // Shown in a label, so the user cannot change it; text that does not convert is shown
        // unconverted.
        std::string text = kx_utf8_to_gbk(address, (u32)std::strlen(address), shown, &len) == 0
                               ? std::string(shown, len < NEW_TASK_ADDRESS_MAX ? len : (u32)NEW_TASK_ADDRESS_MAX)
                               : std::string(address);
        gfx_rect r = layout_rect(51);
        label *l = row != nullptr ? label_create(VALUE_TAG, row, &r, 1, 0, text.c_str()) : nullptr;
        finish_row(w, row, l != nullptr ? &l->w : nullptr);
    } else {
        std::string clip = clipboard_address();
        if (!clip.empty()) proposed = derived_name(clip);
        editbox *box = edit_row(w, NEW_TASK_ROW_ADDRESS, "网址:", clip.empty() ? "http://" : clip,
                                NEW_TASK_ADDRESS_MAX);
        if (box != nullptr) ui_event_connect(&box->l.w, UI_EV_EDIT_END, nullptr, on_address_edited, 0);
    }
    if (!proposed.empty()) {
        char n[NEW_TASK_NAME_MAX + 2] = {0};
        std::memcpy(n, proposed.data(), proposed.size() < NEW_TASK_NAME_MAX ? proposed.size() : (size_t)NEW_TASK_NAME_MAX);
        char ext[1] = {0};
        kx_sanitize_file_name(n, sizeof n, ext);
        proposed = n;
    }
    edit_row(w, NEW_TASK_ROW_NAME, "文件名:", proposed, 256);
    folder_row(w);
    // Last, as its index 3 has to be its position in the list too.
    if (more_links != 0 && state_of(w)->from_links) same_row(w);
    dialog_soft_keys(w, "确定", "取消", new_task_dialog_ok, on_cancel, nullptr, nullptr);
    window_open_modal(w, ui().main_window);
    focus_row(w, NEW_TASK_ROW_ADDRESS);
    widget_invalidate(&w->w);
    return w;
}

window *ed2k_task_dialog_open() {
    window *w = open_dialog(DIALOG_ED2K);
    if (w == nullptr) return nullptr;
    std::string clip = clipboard_address();
    std::string proposed = clip.empty() ? "" : derived_name(clip);
    // Any address the clipboard function accepts is proposed, not just ed2k ones; ed2k_ok picks
    // the task type from the text.
    editbox *box = edit_row(w, NEW_TASK_ROW_ADDRESS, "电驴链接:", clip.empty() ? "ed2k://" : clip, NEW_TASK_ADDRESS_MAX);
    if (box != nullptr) ui_event_connect(&box->l.w, UI_EV_EDIT_END, nullptr, on_address_edited, 0);
    edit_row(w, NEW_TASK_ROW_NAME, "文件名:", proposed, NEW_TASK_NAME_MAX);
    folder_row(w);
    dialog_soft_keys(w, "确定", "取消", ed2k_ok, on_cancel, nullptr, nullptr);
    window_open_modal(w, ui().main_window);
    focus_row(w, NEW_TASK_ROW_ADDRESS);
    widget_invalidate(&w->w);
    return w;
}

const char *new_task_row_text(window *dialog, i32 row) {
    // One buffer for all calls: the pointer holds until the next call, so copy the text before
    // asking for another row.
    static std::string text;
    text = dialog != nullptr ? value_text(dialog, row) : "";
    return text.c_str();
}

void new_task_dialog_set_folder(window *dialog, const char *folder) {
    widget *v = dialog != nullptr ? row_value(dialog, NEW_TASK_ROW_FOLDER) : nullptr;
    // In a dialog whose row at this index holds something else, nothing is changed.
    if (v == nullptr || folder == nullptr || v->kind != WIDGET_KIND_BUTTON) return;
    button_set_text(reinterpret_cast<button *>(v), folder);
    widget_invalidate(v);
}

void new_task_dialog_ok(window *w) {
    std::string address = value_text(w, NEW_TASK_ROW_ADDRESS);
    std::string name = value_text(w, NEW_TASK_ROW_NAME);
    if (address.empty()) {
        toast("请输入下载链接!");
        focus_row(w, NEW_TASK_ROW_ADDRESS);
        return;
    }
    if (name.empty()) {
        toast("请输入文件名!");
        focus_row(w, NEW_TASK_ROW_NAME);
        return;
    }
    if (address.size() > NEW_TASK_ADDRESS_MAX) address.resize(NEW_TASK_ADDRESS_MAX);
    char n[NEW_TASK_NAME_MAX + 2] = {0};
    std::memcpy(n, name.data(), name.size() < NEW_TASK_NAME_MAX ? name.size() : (size_t)NEW_TASK_NAME_MAX);
    char ext[1] = {0};
    kx_sanitize_file_name(n, sizeof n, ext);
    std::string folder = value_text(w, NEW_TASK_ROW_FOLDER);
    if (folder.empty()) return;
    // The queue's first record supplies the address, referer, cookie and cid; from the dialog only
    // name and folder are taken.
    if (state_of(w)->from_links) {
        links_ok(w, n, folder);
        return;
    }
    int rc = task_add_from_link(address.c_str(), (u32)address.size(), nullptr, 0, nullptr, 0, n,
                                (u32)std::strlen(n), folder.c_str(), (u32)folder.size(), nullptr);
    // A failure keeps the dialog open for a correction (its toast is shown).
    if (rc != 0) return;
    dialog_close(w);
    show_success();
}

// Creates the task in one of three forms: by cid when the link has one, by cid when the address
// itself is 40 hexadecimal digits, else by address. The user_data field carries the address in the
// first two and the cookie in the last. Errors are shown here, so callers need only keep or close
// their dialog.
i32 task_add_from_link(const char *url, u32 url_len, const char *referer, u32 referer_len, const char *cookie,
                       u32 cookie_len, const char *name, u32 name_len, const char *folder, u32 folder_len,
                       const char *cid) {
    ovk_create_task_param p{};
    if (cid != nullptr) {
        p.type = OVK_TASK_TYPE_TCID;
        p.cid = cid;
        p.user_data = url;
        p.user_data_len = url_len;
    } else if (url != nullptr && all_hex_not_zero(url, url_len)) {
        p.type = OVK_TASK_TYPE_TCID;
        p.cid = url;
        p.user_data = url;
        p.user_data_len = url_len;
    } else {
        p.type = url != nullptr && url_len >= 7 && std::strncmp(url, "ed2k://", 7) == 0 ? OVK_TASK_TYPE_EMULE
                                                                                       : OVK_TASK_TYPE_URL;
        p.url = url;
        p.url_len = url_len;
        p.referer = referer;
        p.referer_len = referer_len;
        p.user_data = cookie;
        p.user_data_len = cookie_len;
    }
    char derived[NEW_TASK_NAME_MAX + 1] = {0};
    u32 derived_len = NEW_TASK_NAME_MAX;
    bool derived_ok = url != nullptr &&
                      ovk_get_file_name_from_url(url, (int)url_len, derived, &derived_len, nullptr) == 0;
    std::string given = name != nullptr ? std::string(name, name_len) : "";
    // The task manager names the task from the address unless the name given
    // differs from that (letter case aside).
    if (p.type == OVK_TASK_TYPE_TCID || !derived_ok ||
        strcasecmp(given.c_str(), std::string(derived, derived_len).c_str()) != 0) {
        // With a derived a.zip, a given A.ZIP is left out and b.zip is passed. A cid task, or an
        // address without a derivable name, gets the given one in any case.
        p.file_name = name;
        p.file_name_len = name_len;
    }
    // folder comes with a length and need not end in a zero byte; the copy gives kx_fs_mkdir a
    // terminated string. Its result is not used, so the outcome rests with ovk_create_task.
    std::string dir(folder != nullptr ? folder : "", folder != nullptr ? folder_len : 0);
    p.path = dir.c_str();
    p.path_len = (u32)dir.size();
    kx_fs_mkdir(dir.c_str());
    u32 id = 0;
    int rc = ovk_create_task(&p, &id);
    if (rc != 0) {
        show_task_error(rc);
        return rc;
    }
    downloading_list_add_task(id);
    return 0;
}

window *bt_task_dialog_open(const char *torrent_path) {
    window *w = open_dialog(DIALOG_BT);
    if (w == nullptr) return nullptr;
    widget *cell = add_row(w, BT_ROW_PATH, "BT种子路径:");
    gfx_rect r = layout_rect(51);
    label *l = cell != nullptr ? label_create(VALUE_TAG, cell, &r, 1, 0, torrent_path != nullptr ? torrent_path : "")
                               : nullptr;
    if (l != nullptr) {
        ui_event_connect(&l->w, UI_EV_CLICK, nullptr, on_choose_torrent, 0);
        widget_bind_key(&l->w, UI_EV_KEY_DOWN, 0, KEY_ACTION, &l->w, UI_EV_CLICK);
    }
    finish_row(w, cell, l != nullptr ? &l->w : nullptr);
    folder_row(w, BT_ROW_FOLDER);
    dialog_soft_keys(w, "确定", "取消", bt_ok, on_cancel, nullptr, nullptr);
    window_open_modal(w, ui().main_window);
    focus_row(w, BT_ROW_PATH);
    widget_invalidate(&w->w);
    return w;
}

// Takes over info in every case: each failure releases it, otherwise the dialog's state does so at
// the end.
window *bt_file_dialog_open(const char *torrent_path, const char *folder, ovk_torrent_seed_info *info) {
    if (info == nullptr) return nullptr;
    window *w = torrent_path != nullptr && folder != nullptr ? open_dialog(DIALOG_BT_FILES) : nullptr;
    if (w == nullptr) {
        ovk_release_torrent_info(info);
        return nullptr;
    }
    dialog_state *st = state_of(w);
    st->seed_info = info; // released with the dialog
    st->torrent_path = torrent_path;
    st->folder = folder;
    widget_set_paint_handler(&w->w, bt_files_paint);
    // The list starts below the five header lines.
    i32 header = (i32)BT_HEADER_LINES * (app_size_config_get()->font_size_title + 2) + 4;
    gfx_rect lr = layout_rect(44);
    // With a title font of 16 the step is 18 and header 94. The last line ends at 2 + 5 * 18 = 92,
    // so the list starts 2 pixels below it.
    lr.top += header;
    // The handler from open_dialog would put the list back over the header lines at the next
    // layout.
    widget_set_layout_handler(&st->list->w, nullptr);
    widget_set_rect(&st->list->w, &lr);
    // Rows as high as the layout's BitTorrent row.
    gfx_rect bt_row{}, list_inner{0, 0, lr.right - lr.left, lr.bottom - lr.top};
    layout_rect_bt_row(nullptr, &list_inner, &bt_row);
    i32 height = bt_row.bottom;
    for (u32 i = 0; i < info->file_count; i++) {
        const ovk_torrent_file_info &f = info->files[i];
        std::string name = file_name_gbk(f);
        if (name.find(BT_PADDING) != std::string::npos) continue;
        gfx_rect rr{0, 0, lr.right - lr.left, height};
        widget *row = widget_create(ROW_TAG_FIRST, &st->list->w, &rr, 1, 0, WIDGET_KIND_CONTAINER);
        if (row == nullptr) continue;
        row->user_data = (void *)(uintptr_t)f.file_index;
        widget_set_layout_handler(row, layout_rect_parent_width);
        widget_set_paint_handler(row, [](widget *, gfx_image *, const gfx_rect *) {});
        // One cell per row: the check box, with the size drawn inside it.
        checkbox *box = checkbox_create(VALUE_TAG, row, &rr, 1, 0, name.c_str());
        // Belongs to this function until the size cell exists and has its destroy handler; up to
        // there a failure must free it by hand.
        char *size = ui_text_copy(size_of(f.size).c_str());
        gfx_rect sr{rr.right * 2 / 3, 0, rr.right - 4, height};
        widget *size_cell =
            box != nullptr ? widget_create(CELL_TAG, &box->w, &sr, 1, 0, WIDGET_KIND_CONTAINER) : nullptr;
        if (box == nullptr || size_cell == nullptr) {
            ui_text_free(size);
            widget_destroy(row);
            continue;
        }
        size_cell->user_data = size;
        widget_set_focusable(size_cell, 0);
        widget_set_paint_handler(size_cell, bt_file_size_paint);
        ui_event_connect(size_cell, UI_EV_DESTROY, nullptr, free_size_text, 1);
        widget_set_font(&box->w, ui().fonts[0]);
        widget_set_paint_handler(&box->w, check_box_paint);
        // 5120 bytes start unchecked, 5121 checked, and so does exactly 2 GB. The sum is raised
        // here directly, because the toggle handler is not connected yet.
        bool on = f.size > BT_SMALL_FILE && f.size <= BT_LARGEST_FILE;
        checkbox_set_checked(box, on ? 1 : 0);
        if (on) st->selected_size += f.size;
        ui_event_connect(&box->w, UI_EV_CLICK, nullptr, on_file_click, 0);
        ui_event_connect(&box->w, BT_FILE_TOGGLED, nullptr, on_file_toggled, 0);
        // The key is bound to the row, which takes the focus when the dialog opens, and clicks the
        // box.
        widget_bind_key(row, UI_EV_KEY_DOWN, 0, KEY_ACTION, &box->w, UI_EV_CLICK);
        list_add_row(st->list, row);
    }
    dialog_soft_keys(w, "确定", "取消", bt_files_ok, on_cancel, nullptr, nullptr);
    window_open_modal(w, ui().main_window);
    if (list_row_count(st->list) > 0) {
        list_select_index(st->list, 0);
        widget_set_focus(list_get_row(st->list, 0));
    }
    widget_invalidate(&w->w);
    return w;
}

u64 bt_file_dialog_selected_size(window *dialog) {
    dialog_state *st = dialog != nullptr ? state_of(dialog) : nullptr;
    return st != nullptr ? st->selected_size : 0;
}

i32 bt_file_dialog_rows(window *dialog, std::vector<bt_file_row> *rows) {
    dialog_state *st = dialog != nullptr ? state_of(dialog) : nullptr;
    if (st == nullptr || rows == nullptr) return 1;
    rows->clear();
    for (i32 i = 0; i < list_row_count(st->list); i++) {
        widget *row = list_get_row(st->list, i);
        // dialog must be a file dialog: its rows are added only with their box, so the search
        // finds one.
        widget *box = widget_find_child(row, VALUE_TAG);
        rows->push_back({(u32)(uintptr_t)row->user_data, checkbox_is_checked(reinterpret_cast<checkbox *>(box))});
    }
    return 0;
}
