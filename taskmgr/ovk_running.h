// The running-task table (16 slots that the interface reads directly for its
// progress bars), the once-a-second poll of the engine's snapshot that carries
// progress, sizes, names and end states into the task records, the reap that
// takes ended and stopped tasks out of the engine, and the scheduler that
// starts waiting tasks in queue order up to the running limit.
//
// Threads: the task-manager thread, except ovk_running_copy_slot (any thread).
// Every access to the table takes its busy flag (an atomic test-and-set); the
// task-manager thread never holds it while calling out.
#pragma once

#include "base/kx_types.h"
#include "taskmgr/ovk_tm.h"

bool ovk_running_table_full();
bool ovk_running_has(const ovk_task *t);
i32 ovk_running_add(ovk_task *t);    // TOO_MANY_RUNNING_TASKS when all 16 are taken
i32 ovk_running_remove(ovk_task *t); // INVALID_TASK_ID without a slot
// Any thread: the task's slot (its first 40 bytes). INVALID_TASK_ID when not
// running, RUNNING_TASK_LOCK_CRASH when the table stays busy.
i32 ovk_running_copy_slot(u32 task_id, ovk_running_task_status *out);
i32 ovk_running_total_speed(u32 *out);
u32 ovk_running_count_get();

i32 ovk_running_poll();
i32 ovk_running_reap();
void ovk_tm_schedule();
// Starts the known tasks of the stored running-id list; running_ids_restored := 1.
void ovk_tm_restart_previous();
void ovk_tm_pause_waiting();
i32 ovk_tm_pause_running();
// The new limit; running tasks beyond it go back to waiting (only while more
// run than the limit allows).
void ovk_tm_set_max_running(u32 n, bool loader_running);
void ovk_tm_arm_failed_restart();
void ovk_tm_mark_stop();
