#include "peer/bt_task.h"

i32 bt_module_init() {
    return 0;
}

i32 bt_module_uninit() {
    return 0;
}

i32 bt_task_create(const bt_task_create_param *, task **out) {
    if (out) *out = nullptr;
    return BT_ERR_DOWNLOAD_OFF;
}

i32 bt_task_start(bt_task *) {
    return BT_ERR_DOWNLOAD_OFF;
}

i32 bt_task_stop(bt_task *) {
    return 0;
}

i32 bt_task_destroy(bt_task *) {
    return 0;
}

i32 bt_task_update_status(bt_task *) {
    return 4210;
}

i32 bt_task_match_info_hash(bt_task *, const u8 *) {
    return 0;
}

i32 bt_task_match_gcid(bt_task *, const u8 *) {
    return 0;
}

void *bt_task_find_sub_file_by_gcid(bt_task *, const u8 *, u32 *) {
    return nullptr;
}

i32 bt_task_get_file_status_board(bt_task *, tm_bt_table_entry *) {
    return BT_ERR_DOWNLOAD_OFF;
}

i32 bt_task_get_sub_file_status(tm_bt_table_entry *, u32, bt_sub_file_status *) {
    return BT_ERR_FILE_INDEX;
}
