#include "peer/emule_task.h"

i32 emule_module_init() {
    return 0;
}

i32 emule_module_uninit() {
    return 0;
}

i32 emule_task_create(const emule_task_create_param *, task **out) {
    if (out) *out = nullptr;
    return EMULE_ERR_DOWNLOAD_OFF;
}

i32 emule_task_start(emule_task *) {
    return EMULE_ERR_DOWNLOAD_OFF;
}

i32 emule_task_stop(emule_task *) {
    return 4210;
}

i32 emule_task_destroy(emule_task *) {
    return 0;
}

i32 emule_task_update_status(emule_task *) {
    return 4210;
}

i32 emule_task_match_gcid(emule_task *, const u8 *) {
    return 0;
}

i32 emule_task_get_file_name(emule_task *, char *, u32 *) {
    return 4202;
}
