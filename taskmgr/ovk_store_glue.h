// Every call the task model makes into the task store, in one place. The
// registry, the task objects and the handlers reach the store only through
// these functions, so that the store behind them can change without touching
// the model.
//
// Threads: the task-manager thread, and the loader thread while it loads
// (the task-manager thread then keeps away from the store, except for the id
// counter of a held creation).
#pragma once

#include <atomic>

#include "base/kx_types.h"
#include "taskmgr/ovk_task.h"

enum : u32 {
    OVK_SG_RECORDS_START = 262220,
    OVK_SG_ORDER_MAX = 65535,
};

#define OVK_KEY_TASK_STORE_FILE "system.task_store_file"
#define OVK_TASK_STORE_NAME "ovk_task_store.dat"

// ---- head ----
i32 ovk_sg_open(const char *system_dir);
void ovk_sg_close();
i32 ovk_sg_read_last_id(u32 *out);
i32 ovk_sg_write_last_id(u32 id);
// The 16 ids of the stored running-id list, or null.
const u32 *ovk_sg_read_running_ids();
i32 ovk_sg_write_running_ids(const u32 *ids);
u32 ovk_sg_read_order_count();
i32 ovk_sg_read_order(u32 *ids, u32 count);
i32 ovk_sg_write_order(u32 count, const u32 *ids);

// ---- records ----
// Appends a full record (its strings with it); the task takes the offset.
i32 ovk_sg_append(ovk_task *t);
i32 ovk_sg_delete(ovk_task *t);
// Rewrites the 80-byte record in place when the task has dirty bits; clears them.
i32 ovk_sg_update(ovk_task *t);
// Strings of a stored record (NUL-ended; each static buffer holds its value
// until the next read of the same kind), null when absent.
const char *ovk_sg_read_path(const ovk_task *t);
const char *ovk_sg_read_name(const ovk_task *t);
const char *ovk_sg_read_address(const ovk_task *t);
const char *ovk_sg_read_referer(const ovk_task *t);
const u8 *ovk_sg_read_cid(const ovk_task *t);
// A torrent task's torrent path, and its selected indexes (kx_malloc'ed; the
// caller frees them), and its n-th stored per-file record.
const char *ovk_sg_read_seed_path(const ovk_task *t);
u16 *ovk_sg_read_index_array(const ovk_task *t);
const u8 *ovk_sg_read_file_record(const ovk_task *t, u32 n);
i32 ovk_sg_write_file_record(const ovk_task *t, u32 n, const u8 *file_record);
// INVALID_USER_DATA without user data; NOT_ENOUGH_BUFFER (needed length in
// *len) when buf is null or short.
i32 ovk_sg_read_user_data(const ovk_task *t, void *buf, u32 *len);
// The record appended anew with the new name (or content id), then the old
// one marked deleted; the task takes the new offset.
i32 ovk_sg_rewrite_with_name(ovk_task *t, const char *name, u32 len);
i32 ovk_sg_rewrite_with_cid(ovk_task *t, const u8 *cid);
// The load's walk: 1 and the next live record with its offset, 0 at the end.
// The record's state is normalised for the new session (auto_start: the
// setting system.task_auto_start): *state_changed when that changed it,
// *schedule when the task now waits to be scheduled.
i32 ovk_sg_next_record(ovk_task_record *out, u32 *offset, bool auto_start, bool *state_changed,
                       bool *schedule);
// Starts the walk again from the first record.
void ovk_sg_rewind();

// ---- maintenance ----
i32 ovk_sg_check(u32 tasks_in_memory);
void ovk_sg_backup();
bool ovk_sg_restore_backup();
bool ovk_sg_compaction_due();
void ovk_sg_compact();
void ovk_sg_close_idle(bool force);
