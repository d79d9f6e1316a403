#include "ui/app/new_task_dialog.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/downloading_list.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/os_services.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    DIALOG_TAG = 70,
    LIST_TAG = 71,
    ROW_TAG_FIRST = 80,
    VALUE_TAG = 1,
    KEY_ACTION = 14,
    CID_HEX = 40,
};

enum dialog_kind : i32 { DIALOG_ADDRESS = 0, DIALOG_ED2K = 1 };

struct app_ui_state &ui() { return *app_ui_state(); }

// Everything a dialog keeps: its kind, its list, the rows' labels (GBK).
struct dialog_state {
    dialog_kind kind;
    list_widget *list;
    std::string labels[3];
};

dialog_state *state_of(window *w) { return static_cast<dialog_state *>(w->w.user_data); }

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
void row_paint(widget *row, gfx_image *s, const gfx_rect *) {
    window *win = reinterpret_cast<window *>(widget_get_window(row));
    dialog_state *st = win != nullptr ? state_of(win) : nullptr;
    i32 index = (i32)(row->tag - ROW_TAG_FIRST);
    if (st == nullptr || index < 0 || index > 2) return;
    bool focused = row->has_focus || (window_get_focused_child(win) != nullptr &&
                                      window_get_focused_child(win)->parent == row);
    if (focused && ui().skin[SKIN_TASK_SELECT] != nullptr) {
        gfx_rect all{0, 0, row->width, row->height};
        gfx_blit_tiled(s, ui().skin[SKIN_TASK_SELECT], &all, nullptr, 255, 6);
    }
    gfx_rect r = layout_rect(49);
    const std::string &label = st->labels[index];
    gfx_draw_text(s, ui().styles[TEXT_STYLE_1_BLACK], label.c_str(), (i32)label.size(), &r);
}

widget *row_value(window *w, i32 index) {
    dialog_state *st = state_of(w);
    widget *row = st != nullptr ? list_get_row(st->list, index) : nullptr;
    return row != nullptr ? widget_find_child(row, VALUE_TAG) : nullptr;
}

std::string value_text(window *w, i32 index) {
    widget *v = row_value(w, index);
    if (v == nullptr) return "";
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
    i32 index = box->parent != nullptr ? (i32)(box->parent->tag - ROW_TAG_FIRST) : 0;
    const char *prompt = st != nullptr && index >= 0 && index < 3 ? st->labels[index].c_str() : "";
    editbox_edit(reinterpret_cast<editbox *>(box), prompt);
    return 0;
}

// A new address brings a new name when one can be derived from it.
i32 on_address_edited(widget *box, i32, void *data, i32 *) {
    if ((intptr_t)data != 1) return 0;
    window *w = reinterpret_cast<window *>(widget_get_window(box));
    std::string name = derived_name(value_text(w, NEW_TASK_ROW_ADDRESS));
    widget *name_box = row_value(w, NEW_TASK_ROW_NAME);
    if (!name.empty() && name_box != nullptr) {
        editbox_set_text(reinterpret_cast<editbox *>(name_box), name.c_str());
        widget_invalidate(name_box);
    }
    return 0;
}

i32 on_row_focus(widget *row, i32 id, void *data, i32 *handled) { return os_on_row_focus_forward(row, id, data, handled); }

widget *add_row(window *w, i32 index, const char *label_utf8) {
    dialog_state *st = state_of(w);
    st->labels[index] = gbk(label_utf8);
    gfx_rect r = layout_rect(48);
    widget *row = widget_create(ROW_TAG_FIRST + (u32)index, &st->list->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
    if (row == nullptr) return nullptr;
    widget_set_layout_handler(row, layout_rect_parent_width);
    widget_set_paint_handler(row, row_paint);
    ui_event_connect(row, UI_EV_FOCUS_IN, nullptr, on_row_focus, 0);
    return row;
}

void finish_row(window *w, widget *row, widget *value) {
    if (row == nullptr) return;
    if (value != nullptr) {
        widget_set_layout_handler(value, layout_rect_copy<51>);
        widget_set_font(value, ui().fonts[0]);
    }
    list_add_row(state_of(w)->list, row);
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

void folder_row(window *w) {
    widget *row = add_row(w, NEW_TASK_ROW_FOLDER, "保存路径:");
    if (row == nullptr) return;
    gfx_rect r = layout_rect(51);
    const char *folder = ovk_get_download_path();
    // The folder dialog of the settings changes this button once it exists.
    button *b = button_create(VALUE_TAG, row, &r, 1, 0, folder != nullptr ? folder : "");
    finish_row(w, row, b != nullptr ? &b->w : nullptr);
}

i32 on_dialog_destroy(widget *w, i32, void *, i32 *) {
    delete static_cast<dialog_state *>(w->user_data);
    w->user_data = nullptr;
    return 0;
}

window *open_dialog(dialog_kind kind) {
    if (ui().main_window == nullptr) return nullptr;
    gfx_rect r = layout_rect(43);
    window *w = window_create(DIALOG_TAG, &r, 1, 0);
    if (w == nullptr) return nullptr;
    dialog_state *st = new (std::nothrow) dialog_state{kind, nullptr, {}};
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

void on_cancel(window *w) { dialog_close(w); }

void show_success() { toast("添加任务成功!"); }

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
    if (folder.empty() || kx_fs_mkdir(folder.c_str()) != 0) return;
    ovk_create_task_param p{};
    p.type = address.compare(0, 7, "ed2k://") == 0 ? OVK_TASK_TYPE_EMULE : OVK_TASK_TYPE_URL;
    p.url = address.c_str();
    p.url_len = (u32)address.size();
    p.file_name = n;
    p.file_name_len = (u32)std::strlen(n);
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

// The clipboard's text when it is an address the dialogs take.
std::string clipboard_address() {
    char text[NEW_TASK_ADDRESS_MAX + 1] = {0};
    u32 size = sizeof text;
    os_clipboard_get_text(text, &size);
    for (const char *prefix : {"http://", "ftp://", "ed2k://", "brivane://"})
        if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) return text;
    return "";
}

bool all_hex_not_zero(const char *s, u32 len) {
    if (len != CID_HEX) return false;
    bool nonzero = false;
    for (u32 i = 0; i < len; i++) {
        if (!std::isxdigit((unsigned char)s[i])) return false;
        if (s[i] != '0') nonzero = true;
    }
    return nonzero;
}

} // namespace

window *new_task_dialog_open(const char *address, const char *name, i32) {
    window *w = open_dialog(DIALOG_ADDRESS);
    if (w == nullptr) return nullptr;
    std::string proposed = name != nullptr ? gbk(name) : "";
    if (address != nullptr && address[0] != '\0') {
        widget *row = add_row(w, NEW_TASK_ROW_ADDRESS, "网址:");
        char shown[NEW_TASK_ADDRESS_MAX + 1] = {0};
        u32 len = NEW_TASK_ADDRESS_MAX;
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
    static std::string text;
    text = dialog != nullptr ? value_text(dialog, row) : "";
    return text.c_str();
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
    int rc = task_add_from_link(address.c_str(), (u32)address.size(), nullptr, 0, nullptr, 0, n,
                                (u32)std::strlen(n), folder.c_str(), (u32)folder.size(), nullptr);
    // A failure keeps the dialog open for a correction (its toast is shown).
    if (rc != 0) return;
    dialog_close(w);
    show_success();
}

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
        p.file_name = name;
        p.file_name_len = name_len;
    }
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
