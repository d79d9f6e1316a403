// API functions whose work is not built yet (tasks, link helpers, HTTP for the interface). Each answers -1, or its failure value when it
// returns a value, and does nothing else. Each moves to its module when that is built.
#include "taskmgr/ovk_api.h"

// ---- tasks ----

int ovk_create_task(const ovk_create_task_param *, u32 *) {
    return -1;
}
int ovk_start_task(u32) {
    return -1;
}
int ovk_stop_task(u32) {
    return -1;
}
int ovk_delete_task(u32, int) {
    return -1;
}
int ovk_rename_task_file(u32, const char *, u32) {
    return -1;
}
int ovk_get_task_info(u32, ovk_task_info *) {
    return -1;
}
int ovk_get_running_task_status(u32, ovk_running_task_status *) {
    return -1;
}
const char *ovk_get_task_url(u32) {
    return nullptr;
}
const char *ovk_get_task_cid(u32) {
    return nullptr;
}
const char *ovk_get_task_seed_path(u32) {
    return nullptr;
}
int ovk_get_bt_sub_file_info(u32, u32, ovk_bt_sub_file_info *) {
    return -1;
}
int ovk_get_task_user_data(u32, void *, u32 *) {
    return -1;
}
int ovk_get_task_id_list(int, u32 *, u32 *) {
    return -1;
}

// ---- torrent files, links and HTTP ----

int ovk_get_file_name_from_url(const char *, int, char *, u32 *, u64 *) {
    return -1;
}
int ovk_http_get(const ovk_http_request *) {
    return -1;
}
int ovk_http_post(const ovk_http_request *) {
    return -1;
}
const char *ovk_http_reply_field(const ovk_http_reply_info *, int) {
    return nullptr;
}
