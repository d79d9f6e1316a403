// The dialogs that turn what the user gives into a new download: the
// new-task dialog for an address and the eMule dialog for an "ed2k://"
// address. Each is a full-screen modal window over the main window with one
// row per field and the soft keys "确定" and "取消"; OK checks the fields,
// creates the task, adds its row to the downloading list and says so. UI
// thread only.
#pragma once

#include <vector>

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

struct window;
struct widget;
struct ovk_torrent_seed_info;

enum : u32 {
    NEW_TASK_DIALOG_TAG = 70,
    NEW_TASK_ADDRESS_MAX = 512,
    NEW_TASK_NAME_MAX = 255,
    NEW_TASK_ROW_ADDRESS = 0,
    NEW_TASK_ROW_NAME = 1,
    NEW_TASK_ROW_FOLDER = 2,
};

// The new-task dialog: with an address (UTF-8) the first row shows it and
// cannot be edited; without one it is an edit box that starts with the
// clipboard's address or "http://". name: the proposed file name (UTF-8) or
// null. Null when the window cannot be made.
window *new_task_dialog_open(const char *address, const char *name, i32 more_links);
window *ed2k_task_dialog_open();
// The BitTorrent dialog: the torrent's path (GBK; null: none yet, its row
// opens the chooser) and the folder; OK reads the torrent and goes on to the
// file selection dialog.
window *bt_task_dialog_open(const char *torrent_path);
// The file selection dialog, one row per file but padding files; a file is
// checked at first when above 5120 bytes and at most 2 GB. The dialog owns
// the torrent's summary; it is released also when the dialog cannot be made.
window *bt_file_dialog_open(const char *torrent_path, const char *folder, ovk_torrent_seed_info *info);

// The file selection dialog's rows (file index, checked) and checked size.
struct bt_file_row {
    u32 index;
    i32 checked;
};
i32 bt_file_dialog_rows(window *dialog, std::vector<bt_file_row> *rows);
u64 bt_file_dialog_selected_size(window *dialog);
// Where a dialog's check box (a torrent's file, "其他任务使用相同的设置")
// draws its mark, in the box's coordinates: the skin's selection mark,
// vertically centred and no taller than the box.
gfx_rect dialog_check_mark_rect(const widget *box);

// Creates one task (texts GBK, each with its length; cid null or 40
// hexadecimal digits): 0, or the task manager's code, which is also shown.
i32 task_add_from_link(const char *url, u32 url_len, const char *referer, u32 referer_len, const char *cookie,
                       u32 cookie_len, const char *name, u32 name_len, const char *folder, u32 folder_len,
                       const char *cid);

// The text of a dialog's row value (edit box, label or button); "" when the
// row does not exist.
const char *new_task_row_text(window *dialog, i32 row);
// Puts a folder (GBK) on the dialog's folder button.
void new_task_dialog_set_folder(window *dialog, const char *folder);
// The dialog's OK, as its left soft key runs it.
void new_task_dialog_ok(window *dialog);
