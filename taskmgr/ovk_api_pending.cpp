// API functions whose work is not built yet (tasks, the category tree, torrent
// summaries, HTTP for the interface). Each follows the calling scheme's first
// steps and then answers KX_NOT_AVAILABLE (ovk_not_available), or its failure
// value when it returns a value, and does nothing else. Each moves to its
// module when that is built.
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"

// ---- tasks ----

int ovk_create_task(const ovk_create_task_param *, u32 *) {
    return ovk_not_available();
}
int ovk_start_task(u32) {
    return ovk_not_available();
}
int ovk_stop_task(u32) {
    return ovk_not_available();
}
int ovk_delete_task(u32, int) {
    return ovk_not_available();
}
int ovk_rename_task_file(u32, const char *, u32) {
    return ovk_not_available();
}
int ovk_get_task_info(u32, ovk_task_info *) {
    return ovk_not_available();
}
int ovk_get_running_task_status(u32, ovk_running_task_status *) {
    return ovk_not_available();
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
    return ovk_not_available();
}
int ovk_get_task_user_data(u32, void *, u32 *) {
    return ovk_not_available();
}
int ovk_get_task_id_list(int, u32 *, u32 *) {
    return ovk_not_available();
}

// ---- category tree ----

int ovk_tree_create_node(u32, const void *, u32, u32 *) {
    return ovk_not_available();
}
int ovk_tree_delete_node(u32) {
    return ovk_not_available();
}
int ovk_tree_move_node_up(u32, u32) {
    return ovk_not_available();
}
int ovk_tree_get_children(u32, u32 *, u32 *) {
    return ovk_not_available();
}
int ovk_tree_set_node_data(u32, const void *, u32) {
    return ovk_not_available();
}
int ovk_tree_get_node_data(u32, void *, u32 *) {
    return ovk_not_available();
}
int ovk_tree_set_node_name(u32, const char *, u32) {
    return ovk_not_available();
}
const char *ovk_tree_get_node_name(u32) {
    return nullptr;
}
u32 ovk_tree_find_node_by_data(u32, const void *, u32) {
    return 0;
}

// ---- torrent files and HTTP ----

int ovk_get_torrent_info(const char *, int, ovk_torrent_seed_info **) {
    return ovk_not_available();
}
int ovk_release_torrent_info(ovk_torrent_seed_info *) {
    return ovk_not_available();
}
int ovk_http_get(const ovk_http_request *) {
    return ovk_not_available();
}
int ovk_http_post(const ovk_http_request *) {
    return ovk_not_available();
}
