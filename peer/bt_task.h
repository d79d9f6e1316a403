// BitTorrent tasks. This build carries the subsystem switched off: the module
// starts and stops cleanly, creation answers 15365 (BitTorrent download off),
// and since no task can exist the operations on a task are never reached.
// Engine thread only, except bt_task_get_sub_file_status (caller's thread).
#pragma once

#include "base/kx_types.h"

struct task;
struct bt_task;
struct tm_bt_table_entry;
struct bt_sub_file_status;

enum : i32 {
    BT_ERR_FILE_INDEX = 15364,
    BT_ERR_DOWNLOAD_OFF = 15365,
};

// What engine_create_bt_task passes on.
struct bt_task_create_param {
    const char *torrent_path;
    const char *download_path; // ends in '/'
    const u32 *file_indexes;
    u32 file_count;
    u32 encoding_mode;
};

i32 bt_module_init();
i32 bt_module_uninit();
i32 bt_task_create(const bt_task_create_param *param, task **out);
i32 bt_task_start(bt_task *t);
i32 bt_task_stop(bt_task *t);
i32 bt_task_destroy(bt_task *t);
i32 bt_task_update_status(bt_task *t);
i32 bt_task_match_info_hash(bt_task *t, const u8 hash[20]);
i32 bt_task_match_gcid(bt_task *t, const u8 gcid[20]);
// The task's connect manager for the matching sub file (its index in *file_index); null when none.
void *bt_task_find_sub_file_by_gcid(bt_task *t, const u8 gcid[20], u32 *file_index);
i32 bt_task_get_file_status_board(bt_task *t, tm_bt_table_entry *out);
i32 bt_task_get_sub_file_status(tm_bt_table_entry *entry, u32 file_index, bt_sub_file_status *out);
