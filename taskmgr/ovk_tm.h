// The task registry: every task object, found by id, by the content it
// downloads (its eigenvalue, one map per family of task types) and by the
// target file it writes (its name key); the queue of unfinished tasks in list
// order; a bounded cache of records held in full form; two small caches of
// folders and file names; the task-id counter; and the flush pass that
// writes changed records back and reports changed tasks to the interface.
//
// Threads: the task-manager thread owns all of it, except during the load,
// when the loader thread fills the maps alone while the task-manager thread
// keeps away (taskmgr/ovk_tasks.h). The task-id counter has one owner, the
// task-manager thread: the load never writes it.
#pragma once

#include <atomic>

#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_types.h"
#include "taskmgr/ovk_task.h"

enum : u32 {
    OVK_RUNNING_SLOTS = 16,
    OVK_QUEUE_MAX = 65535,
    OVK_DEFAULT_MAX_CACHE = 8,
    OVK_TASK_ID_LIMIT = 0x80000000u, // ids from here on are never handed out
};

#define OVK_KEY_MAX_CACHE_NUM "download_task.max_cache_num"
#define OVK_KEY_FAILED_AUTO_RESTART "ui.failed_auto_restart"

// One slot of the running-task table: the interface reads the first 40 bytes.
struct ovk_running_slot {
    ovk_running_task_status status;
    u32 task_id; // 0 = free
    u32 engine_task_id;
    u32 change_count;
    ovk_task *task;
};

struct ovk_task_manager {
    kx_slab *record_pool;
    kx_slab *task_pool;
    kx_slab *full_pool;
    kx_list queue;
    u32 queue_dirty;
    kx_map tasks;
    kx_map eigen[4]; // addresses (0, 4), content ids (2), content id and GCID (3), torrents (1)
    kx_map name_keys;
    kx_list full_records;
    u32 max_cache_num;
    u32 max_running_tasks;
    u32 running_count;
    u32 last_task_id;
    u32 running_ids_restored;
    u32 running_ids_saved; // the stored running-id list was written in this session
    u32 events_enabled;
    u32 running_ids_dirty;
    kx_list path_cache;
    kx_list name_cache;
    ovk_running_slot running[OVK_RUNNING_SLOTS];
    std::atomic<u32> table_busy;
    u32 finish_pending;
    u32 stop_pending;
    u32 schedule_pending;
    u32 flush_pending;
    u32 failed_restart_pending;
    u32 auto_start; // system.task_auto_start as held by the control loop
    u32 loaded;     // tasks the last load entered
    u32 inited;
};

// The one instance (task-manager thread).
ovk_task_manager *ovk_tm();

// ---- module ----
i32 ovk_tm_pools_create();
void ovk_tm_pools_destroy();
// Reads the settings, makes the containers, opens the store and reads its id
// counter. auto_start: system.task_auto_start as the control loop read it.
i32 ovk_tm_init(u32 auto_start);
// Frees every task and empties every container; the store stays open to the
// model (a compaction runs between the unload and the next load).
void ovk_tm_unload();
// The unload, then the store is closed.
void ovk_tm_uninit();

// ---- load (loader thread) ----
// stop: the loader's run flag; the walk ends early when it is cleared.
i32 ovk_tm_load_tasks(const std::atomic<u32> *run);
i32 ovk_tm_load_list_order();
void ovk_tm_free_all_tasks();
void ovk_tm_clear_key_maps();

// ---- task ids ----
// The next id, written to the store's counter; ids still in use are skipped.
u32 ovk_tm_next_task_id();
void ovk_tm_give_back_task_id();
void ovk_tm_save_last_id();

// ---- maps ----
ovk_task *ovk_tm_find_task(u32 id);
i32 ovk_tm_insert_task(ovk_task *t); // MAP_DUPLICATE_KEY when the id exists
void ovk_tm_erase_task(ovk_task *t);
bool ovk_eigen_find(u32 type, const u8 *eigen);
i32 ovk_eigen_insert(u32 type, const u8 *eigen, u32 id);
i32 ovk_eigen_erase(u32 type, const u8 *eigen);
bool ovk_name_key_find(u32 key);
i32 ovk_name_key_insert(u32 key, u32 id);
i32 ovk_name_key_erase(u32 key);

// ---- queue ----
i32 ovk_queue_append(ovk_task *t);
i32 ovk_queue_remove(ovk_task *t); // INVALID_TASK when not queued
bool ovk_queue_contains(const ovk_task *t);
void ovk_queue_clear();

// ---- record cache and string caches ----
i32 ovk_cache_add_full_record(ovk_task_record *rec);
i32 ovk_cache_remove(ovk_task_record *rec); // INVALID_TASK_INFO when absent
void ovk_cache_clear();
// Hands a full record's task over to a plain copy (writing its dirty fields
// first). 0, or the map's or the allocator's error (the task keeps its record).
i32 ovk_cache_make_plain(ovk_task *t);
i32 ovk_path_cache_put(const ovk_task *t, const char *text, u32 len);
const char *ovk_path_cache_find(const ovk_task *t);
i32 ovk_name_cache_put(const ovk_task *t, const char *text, u32 len);
const char *ovk_name_cache_find(const ovk_task *t);
void ovk_name_cache_drop(const ovk_task *t);
void ovk_path_cache_drop(const ovk_task *t);

// ---- lists, flush and events ----
// ids of every task in state (deleted tasks read 5), ascending; *count: room
// on entry, number found on return; NOT_ENOUGH_BUFFER when ids is short.
i32 ovk_tm_list_ids_by_state(u32 state, u32 *ids, u32 *count);
i32 ovk_tm_flush();
i32 ovk_tm_save_list_order();
// Does nothing while the engine is not started, unless engine_stopping.
i32 ovk_tm_save_running_ids(bool engine_stopping);
void ovk_tm_enable_events(bool on);
i32 ovk_notify_task_changed(ovk_task *t);
// Fills info from the task (the interface's view of it). INVALID_FILE_PATH
// without a folder, INVALID_FILE_NAME without a fixed name; the other fields
// are filled in both cases.
i32 ovk_tm_fill_info(ovk_task *t, ovk_task_info *info);
// Called by every dirty setter.
void ovk_tm_note_dirty();
