// The task manager's settings: one name=value store over the base's settings
// store, backed by "ovk.cfg" in the program's directory, owned by the
// task-manager thread (no lock) and saved after every change.
//
// The file holds the interface's secrets too (the member's password hash), so
// every save writes it as one private image: "ovk.cfg.tmp" created with mode
// 0600, written, synced and renamed over "ovk.cfg".
//
// Loading is tolerant: a line that cannot be read (no '=', an empty name, a
// control character, longer than the line buffer) is skipped, so a damaged
// file never stops start-up; only a file that cannot be opened or read does.
//
// A getter takes the caller's value as the default: a name not yet known is
// added with it (saved with the next change); a setter stores the value and
// saves the whole file, returning the save's result (a failed save leaves the
// list in memory as set). Names holding '=' and names or values holding a
// control character (CR and LF among them: no value can add a line) are
// refused with 1624, since the load would skip them.
#pragma once

#include "base/kx_cfg.h"
#include "base/kx_types.h"

// Keys of the task manager (ovk.cfg).
#define OVK_KEY_IAP_ID "system.iap_id"
#define OVK_KEY_UI_IAP_ID "system.ui_iap_id"
#define OVK_KEY_ENCODING_MODE "system.encoding_mode"
#define OVK_KEY_DOWNLOAD_PATH "system.download_path"
#define OVK_KEY_MAX_RUNNING_TASKS "system.max_running_tasks"
#define OVK_KEY_DOWNLOAD_LIMIT "system.download_limit_speed"
#define OVK_KEY_UPLOAD_LIMIT "system.upload_limit_speed"
#define OVK_KEY_TASK_AUTO_START "system.task_auto_start"
#define OVK_KEY_PIECE_SIZE "system.download_piece_size"
#define OVK_KEY_PROMPT_TONE "system.prompt_tone_mode"
#define OVK_KEY_MAX_TASK_CONNECTION "system.max_task_connection"
#define OVK_KEY_VOD_CACHE_PATH "system.vod_cache_path"
#define OVK_KEY_VOD_CACHE_SIZE "system.vod_cache_size"
// Settings of our stand-ins for the phone's own services. They have no default
// and are only read, never added, so a fresh ovk.cfg holds the task manager's
// keys alone: the operator's WAP gateway as a dotted IPv4 address (unset:
// gateway connections fail with a clear error), the device serial (unset:
// BRIVANE_SERIAL or the machine id), and the connection-type word the host's
// connection reports (unset: 0x80000, not cellular).
#define OVK_KEY_WAP_GATEWAY "system.wap_gateway"
#define OVK_KEY_DEVICE_SERIAL "system.device_serial"
#define OVK_KEY_HOST_CONNECTION_TYPE "system.host_connection_type"
// The engine's key written while the engine runs (in the engine's store).
#define OVK_KEY_MAX_CMWAP_RANGE "system.max_cmwap_range"

#define OVK_CFG_FILE_NAME "ovk.cfg"

enum : i32 {
    OVK_DEFAULT_ENCODING_MODE = 2,
    OVK_DEFAULT_MAX_RUNNING_TASKS = 3,
    OVK_MAX_RUNNING_TASKS_LIMIT = 15,
    OVK_DEFAULT_SPEED_LIMIT = -1, // no limit
    OVK_DEFAULT_PIECE_SIZE = 300, // KB
    OVK_PIECE_SIZE_MIN = 100,
    OVK_PIECE_SIZE_MAX = 1000,
    OVK_DEFAULT_PROMPT_TONE = 1,
    OVK_DEFAULT_MAX_TASK_CONNECTION = 20,
    OVK_CMWAP_RANGE_DIVISOR = 16,
};

enum : u32 { OVK_CFG_POOL_RECORDS = 16 };

// ---- the instance (task-manager thread) ----

// Makes the record pool, empties the list, enables saving and loads
// "<system_dir>/ovk.cfg" (created empty when missing). 14337 for an empty
// directory; a file error is returned after the records and the pool are freed.
i32 ovk_cfg_init(const char *system_dir);
// Saves, then frees every record and the pool; the save's result. 0 when not made.
i32 ovk_cfg_uninit();
// Writes the list as the file's new image. 14342 for an empty list (the file
// untouched), 14337 without a path; -1 when the instance is not made.
i32 ovk_cfg_save();
// The file's path as the file layer takes it.
const char *ovk_cfg_path();

i32 ovk_cfg_set_string(const char *name, const char *value);
i32 ovk_cfg_set_int(const char *name, i32 value);
i32 ovk_cfg_set_bool(const char *name, i32 value);
// value: the default on entry, the setting on return (KX_CFG_TEXT_MAX bytes).
i32 ovk_cfg_get_string(const char *name, char *value);
i32 ovk_cfg_get_int(const char *name, i32 *value);
i32 ovk_cfg_get_bool(const char *name, i32 *value);
// Reads a setting without adding it: 0 and its value (KX_CFG_TEXT_MAX bytes),
// or 1324 when the file does not name it; -1 when the instance is not made.
i32 ovk_cfg_find_string(const char *name, char *value);

// Calls fn for every record in the file's order (nothing when the instance
// is not made). Task-manager thread.
void ovk_cfg_for_each(void (*fn)(const kx_cfg_record *rec, void *user), void *user);

// Test seam: the next n saves fail with `error` before the file is touched.
void ovk_cfg_fail_saves(u32 n, i32 error);
