// eMule tasks. This build carries the subsystem switched off: the module
// starts and stops cleanly, creation answers 20483 (eMule download off), and
// since no task can exist the operations on a task are never reached.
// Engine thread only.
#pragma once

#include "base/kx_types.h"

struct task;
struct emule_task;

enum : i32 {
    EMULE_ERR_BAD_LINK = 20482,
    EMULE_ERR_DOWNLOAD_OFF = 20483,
};

// What engine_create_emule_task passes on.
struct emule_task_create_param {
    const char *ed2k_link;
    const char *directory; // ends in '/'
    const char *file_name; // optional
};

i32 emule_module_init();
i32 emule_module_uninit();
i32 emule_task_create(const emule_task_create_param *param, task **out);
i32 emule_task_start(emule_task *t);
i32 emule_task_stop(emule_task *t);
i32 emule_task_destroy(emule_task *t);
i32 emule_task_update_status(emule_task *t);
i32 emule_task_match_gcid(emule_task *t, const u8 gcid[20]);
i32 emule_task_get_file_name(emule_task *t, char *buf, u32 *len);
