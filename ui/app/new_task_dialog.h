// The dialogs that turn what the user gives into a new download: the
// new-task dialog for an address and the eMule dialog for an "ed2k://"
// address. Each is a full-screen modal window over the main window with one
// row per field and the soft keys "确定" and "取消"; OK checks the fields,
// creates the task, adds its row to the downloading list and says so. UI
// thread only.
#pragma once

#include "base/kx_types.h"

struct window;

enum : u32 {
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

// Creates one task (texts GBK, each with its length; cid null or 40
// hexadecimal digits): 0, or the task manager's code, which is also shown.
i32 task_add_from_link(const char *url, u32 url_len, const char *referer, u32 referer_len, const char *cookie,
                       u32 cookie_len, const char *name, u32 name_len, const char *folder, u32 folder_len,
                       const char *cid);

// The text of a dialog's row value (edit box, label or button); "" when the
// row does not exist.
const char *new_task_row_text(window *dialog, i32 row);
// The dialog's OK, as its left soft key runs it.
void new_task_dialog_ok(window *dialog);
