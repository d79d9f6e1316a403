// The questions asked before an action: deleting the selected task,
// deleting all tasks of the tab, downloading a task again from the start,
// and restoring the default settings. Each is a modal window in the
// message-box rectangle with the dialog background, the question, for the
// deletions a check box (the files too) that has the focus, and the image
// soft keys: the left one (and the phone's left soft key) runs the action,
// the right one (and the right soft key) only closes.
//
// The window owns its record (question, task id, tab). A deletion removes
// the row or node first and puts it back when the task manager refuses, so
// the list never hides a task that still exists. UI thread only.
#pragma once

#include "base/kx_types.h"

struct window;
struct checkbox;
struct ovk_task_info;

enum : u32 { CONFIRM_TAG = 96 };

enum confirm_kind : i32 {
    CONFIRM_DELETE = 0,
    CONFIRM_DELETE_ALL = 1,
    CONFIRM_REDOWNLOAD = 2,
    CONFIRM_RESTORE = 3,
};

// Each opens only on the downloading or finished tab with a selected task
// (delete all: with any task); null otherwise.
window *delete_confirm_open();
window *delete_all_confirm_open();
window *redownload_confirm_open();
// The settings page is repainted after a restore.
window *restore_confirm_open(window *settings_page);

// The OK handlers, each given the confirmation.
void task_delete_selected(window *confirm);
void task_delete_all(window *confirm);
void task_redownload(window *confirm);
void restore_defaults(window *confirm);

// The confirmation's check box (null without one) and kind, for tests.
checkbox *confirm_checkbox(window *confirm);
i32 confirm_kind_of(window *confirm);

// The selected task of the current tab (downloading row or finished node):
// 1 with its info, else 0.
i32 current_tab_selected_task(ovk_task_info *out);
// Every node of the finished tree (and the store) that files the task, and
// its playlist row; 0 when there was one.
i32 finished_tree_remove_task(const ovk_task_info *info);

// The task manager's delete and create calls the confirmations use;
// ovk_delete_task and ovk_create_task unless a test puts its own (null puts
// them back).
typedef int (*confirm_delete_fn)(u32 task_id, int delete_files);
typedef int (*confirm_create_fn)(const struct ovk_create_task_param *param, u32 *task_id);
void confirmations_set_calls(confirm_delete_fn del, confirm_create_fn create);

// What re-download opens when the new task cannot be made after the old
// one was deleted: the new-task dialog with its address, name and folder.
void redownload_reopen(const char *url, const char *name, const char *folder);
