// The task handlers of the API, the one-shot loader that reads the task
// store at start-up while the interface already runs, the write-back pass
// that the 1-second tick and the deferred flush run, stop-all and the model's
// shut-down. A creation or an id list asked for while the store loads waits
// for the load (bounded) on the task-manager thread.
//
// Threads: everything runs on the task-manager thread except the loader,
// which fills the registry alone while the loader-running flag is set; every
// handler and the write-back pass test the flag first and keep away from the
// registry while it is set.
#pragma once

#include "base/kx_types.h"
#include "taskmgr/ovk_api.h"

enum : u32 {
    OVK_LOADER_STACK = 64 * 1024,
    OVK_ID_LIST_WAITS = 10001,
};

// ---- module (task-manager thread) ----
// The registry's pools and init.
i32 ovk_tasks_init();
// system.task_auto_start as the control loop read it at start.
void ovk_tasks_set_auto_start(u32 on);
// The model's shut-down (loader stopped, state written back, every task freed).
void ovk_tasks_uninit();
// Starts the loader thread (the deferred start).
i32 ovk_tasks_start_loader();
bool ovk_tasks_loader_running();
// Test seam: runs on the loader thread before it reads the store.
void ovk_tasks_set_loader_hook(void (*hook)());
// The write-back pass.
void ovk_task_flush();
// Arms the one-shot deferred flush (once while armed).
void ovk_tasks_arm_flush();
// Any thread; the engine calls it (on its thread) once its snapshot shows a
// task ended: a write-back pass then takes the end at once instead of at the
// next tick (progress is still taken once a second).
void ovk_tasks_on_engine_end();
// Before the engine stops: running tasks paused, state written back.
i32 ovk_tasks_stop_all();
// The tasks recorded as running at the last stop, started again. OVK_BUSY
// while the loader runs. previous_session: also the list read at start-up
// (only when task auto-start is on).
i32 ovk_tasks_resume_running();
bool ovk_tasks_any_running();

// ---- handlers (task-manager thread) ----
i32 ovk_h_create_task(const ovk_create_task_param *param, u32 *task_id);
i32 ovk_h_start_task(u32 id);
i32 ovk_h_stop_task(u32 id);
i32 ovk_h_delete_task(u32 id, bool delete_files);
i32 ovk_h_rename_task_file(u32 id, const char *name, u32 len);
i32 ovk_h_get_task_info(u32 id, ovk_task_info *out);
i32 ovk_h_get_task_url(u32 id, char *out, u32 size);
i32 ovk_h_get_task_cid(u32 id, char *out, u32 size);
i32 ovk_h_get_task_seed_path(u32 id, char *out, u32 size);
i32 ovk_h_get_bt_sub_file_info(u32 id, u32 file_index, ovk_bt_sub_file_info *out);
i32 ovk_h_get_task_user_data(u32 id, void *buf, u32 *len);
i32 ovk_h_get_task_id_list(u32 state, u32 *ids, u32 *count);
i32 ovk_h_get_download_speed(u32 *out);
i32 ovk_h_set_max_running(u32 n);
// Any thread: the running-task table's copy of a task's slot.
i32 ovk_tasks_running_status(u32 id, ovk_running_task_status *out);
