// Task objects: the record of one download task as the task store keeps it,
// its full form (the record with its strings, held in memory for a bounded
// number of tasks), building a record from a creation request, the identities
// that make two tasks duplicates (the eigenvalue and the name key), the
// dirty-field setters, names and content id, and the task's counterpart in the
// download engine.
//
// Ownership: the registry (taskmgr/ovk_tm.h) owns every ovk_task and its
// record; a task's record is either a plain 80-byte record (strings live in
// the task store) or the head of an ovk_full_record (flag OVK_FLAG_FULL).
// Everything here runs on the task-manager thread, except while the store
// loader fills the registry alone.
#pragma once

#include "base/kx_types.h"
#include "engine/engine_api.h"
#include "taskmgr/ovk_api.h"

// Record flags (the word at offset 4).
enum : u32 {
    OVK_FLAG_TYPE_MASK = 0x0F,
    OVK_FLAG_STATE_MASK = 0xF0,
    OVK_FLAG_DELETED = 0x100,
    OVK_FLAG_NAME_FIXED = 0x200,
    OVK_FLAG_CREATE = 0x400,
    OVK_FLAG_CID = 0x800,
    OVK_FLAG_REFERER = 0x1000,
    OVK_FLAG_USER_DATA = 0x2000,
    OVK_FLAG_FULL = 0x4000,
    OVK_FLAG_ENGINE_NAME = 0x8000,
};

// Dirty bits of a task: fields changed since the record was last written.
enum : u32 {
    OVK_DIRTY_STATE = 0x1,
    OVK_DIRTY_FLAGS = 0x2,
    OVK_DIRTY_FILE_SIZE = 0x4,
    OVK_DIRTY_DOWNLOADED = 0x8,
    OVK_DIRTY_FIRST_START = 0x10,
    OVK_DIRTY_END_TIME = 0x20,
    OVK_DIRTY_ERROR = 0x40,
    OVK_DIRTY_DELETED = 0x80,
};

enum : u32 {
    OVK_TASK_RECORD_BYTES = 80,
    OVK_EIGEN_SIZE = 20,
    OVK_CID_SIZE = 20,
    OVK_PATH_LEN_MAX = 255,
    OVK_FILE_NAME_LEN_MAX = 247,
    OVK_URL_LEN_MAX = 511,
    OVK_SEED_PATH_LEN_MAX = 503,
    OVK_URL_LEN_MIN = 9,
    OVK_COOKIE_PREFIX_LEN = 7,
};

enum : i32 {
    OVK_ERR_NOT_CONNECTED_WAITING = 1729, // the task waits: counted as success
    OVK_ERR_NO_SUCH_FILE_INDEX = 15364,
    OVK_ENGINE_FILE_COMPLETE = 4222,   // DT_ERR_FILE_EXIST: the file is complete
    OVK_ENGINE_NO_PROGRESS_FILE = 4199, // DT_ERR_CFG_FILE_NOT_EXIST
    OVK_ENGINE_PROGRESS_FILE_BAD = 6159,
    OVK_ENGINE_STUB = 2058,
};

// The 80 bytes the task store keeps (little-endian on disk; the store writes
// them field by field).
struct ovk_task_record {
    u32 id;
    u32 flags;
    u8 path_len;
    u8 name_len;
    u16 url_len;     // torrent: number of selected files
    u16 referer_len; // torrent: seed-path length
    u16 reserved0;
    u32 user_data_len;
    u8 eigen[OVK_EIGEN_SIZE];
    u64 file_size;
    u64 downloaded;
    u32 first_start_time;
    u32 end_time;
    i32 error_code;
    u32 bt_file_count;
    u32 name_key;
    u32 reserved1;
};

// The record with its strings (types 0, 2, 3, 4). Each string is a NUL-ended
// copy of its length, null when absent; user_data holds user_data_len bytes.
struct ovk_full_record {
    ovk_task_record rec;
    char *path;
    char *name;
    char *url;
    char *referer;
    u8 *user_data;
    u8 cid[OVK_CID_SIZE];
    // Torrent tasks: the torrent's path, the selected file indexes
    // (ascending; their number in rec.url_len) and one stored per-file
    // record (OVK_BT_FILE_RECORD_BYTES) for each.
    char *seed_path;
    u16 *index_array;
    u8 *file_records;
};

enum : u32 { OVK_BT_FILE_RECORD_BYTES = 32, OVK_BT_DEFAULT_MIN_SIZE = 5120 };

struct ovk_task {
    ovk_task_record *record; // plain, or the head of an ovk_full_record
    u32 engine_task_id;      // 0 while the task is not in the engine
    u32 store_offset;        // 0 while not stored
    u32 dirty;
    u32 stop_requested;
    void *bt_state; // torrent file state of a running torrent task, else null
};

// The engine calls a task makes, as a table so that tests can stand a
// scripted engine in. The defaults are the task manager's engine layer.
struct ovk_task_engine_ops {
    i32 (*connect_on_demand)(i32 start); // 1 when the data connection is up
    i32 (*engine_ready)();               // 1 when the engine runs (starting it if it can)
    i32 (*create_by_url)(const char *url, u32 url_len, const char *referer, u32 referer_len,
                         const char *cookie, u32 cookie_len, const char *path, u32 path_len,
                         const char *name, u32 name_len, u32 *task_id);
    i32 (*create_continue_by_url)(const char *url, u32 url_len, const char *referer,
                                  u32 referer_len, const char *cookie, u32 cookie_len,
                                  const char *path, u32 path_len, const char *name, u32 name_len,
                                  u32 *task_id);
    i32 (*create_by_tcid)(const u8 *tcid, u64 file_size, const char *name, u32 name_len,
                          const char *path, u32 path_len, u32 *task_id);
    i32 (*create_continue_by_tcid)(const u8 *tcid, const char *name, u32 name_len,
                                   const char *path, u32 path_len, u32 *task_id);
    i32 (*create_by_tcid_gcid)(const u8 *tcid, u64 file_size, const u8 *gcid, const char *name,
                               u32 name_len, const char *path, u32 path_len, u32 *task_id);
    i32 (*create_emule)(const char *link, u32 link_len, const char *path, u32 path_len,
                        const char *name, u32 name_len, u32 *task_id);
    i32 (*stub_not_implemented)();
    i32 (*start_task)(u32 task_id);
    i32 (*stop_task)(u32 task_id);
    i32 (*destroy_task)(u32 task_id);
    i32 (*get_task_info)(u32 task_id, engine_task_info *out);
    i32 (*get_task_file_name)(u32 task_id, char *buf, i32 *len);
    i32 (*get_task_tcid)(u32 task_id, u8 *tcid);
    i32 (*delete_task_files)(const char *path, const char *name);
    i32 (*create_bt)(const char *seed_path, u32 seed_path_len, const char *path, u32 path_len,
                     const u32 *indexes, u32 count, u32 encoding_mode, u32 *task_id);
    i32 (*get_bt_sub_file_info)(u32 task_id, u32 file_index, bt_sub_file_status *out);
};
// The table in use; test seam: null restores the engine layer's.
const ovk_task_engine_ops *ovk_task_engine();
void ovk_task_set_engine_ops(const ovk_task_engine_ops *ops);

// ---- identities ----

// ELF (PJW) hash of len bytes.
u32 ovk_elf_hash(const char *text, u32 len);
// Eigenvalue of an address: length, hash & 0x7FFFFFFF, signed byte sum, 8
// zeros. INVALID_URL for a short address or an unaccepted scheme,
// INVALID_EIGENVALUE for a null one.
i32 ovk_url_eigenvalue(const char *url, u32 len, u8 *out);
// 40 hexadecimal digits to 20 bytes; INVALID_EIGENVALUE unless valid and not all zero.
i32 ovk_cid_eigenvalue(const char *hex, u8 *out);
// The eigenvalue of a request of type 0, 2, 3 or 4; INVALID_TASK_TYPE otherwise.
i32 ovk_task_eigenvalue(const ovk_create_task_param *param, u8 *out);
// A torrent task's selection: the indexes, ascending, into out (room for
// count); their number, or INVALID_FILE_NUM for an empty list or one longer
// than the torrent, INVALID_FILE_INDEX_ARRAY for an index given twice or
// one the torrent does not have (or that a stored index cannot hold).
i32 ovk_bt_select_files(const u32 *indexes, u32 count, u32 file_count, u16 *out, u32 *kept);
// The default selection: files above 5120 bytes that are not padding.
i32 ovk_bt_default_files(const ovk_torrent_seed_info *info, u16 *out, u32 *kept);
// The selected indexes of a torrent task (memory or store), kx_malloc'ed; null when unreadable.
u16 *ovk_task_bt_indexes(const ovk_task *t, u32 *count);
const char *ovk_task_seed_path(const ovk_task *t);
// Before a torrent task leaves the engine: each selected file's state, size,
// received bytes and error go into its per-file record (memory and store).
void ovk_task_save_bt_files(ovk_task *t);
// CRC-16/X-25 of folder then name in the low half, the name's ELF hash's low
// 16 bits in the high half. INVALID_FILE_NAME for a null folder or name.
i32 ovk_name_key(const char *folder, u32 folder_len, const char *name, u32 name_len, u32 *out);
// 1 when name (len bytes) is a usable file name: 1-247 bytes, no NUL, none of
// < > / \ | : " * ? nor a control character, and not "." or "..".
i32 ovk_task_name_ok(const char *name, u32 len);

// The 80 bytes of a record as the task store keeps them (little-endian), and back.
void ovk_record_to_image(const ovk_task_record *rec, u8 *image);
void ovk_record_from_image(const u8 *image, ovk_task_record *rec);

// ---- creation ----

// Builds a record in full form from the request (duplicates checked against
// the registry's maps, the record entered into the record cache). The type
// and create flag are set, the id is 0. Creation codes of ovk_api.h.
i32 ovk_task_create_record(const ovk_create_task_param *param, ovk_task_record **out);
// Frees a record in either form (leaving the record cache when it is full).
void ovk_task_free_record(ovk_task_record *rec);

// ---- accessors ----
bool ovk_task_is_full(const ovk_task *t);
ovk_full_record *ovk_task_full(const ovk_task *t); // null for a plain record
u32 ovk_task_get_state(const ovk_task *t);         // 5 when deleted
u32 ovk_task_get_type(const ovk_task *t);
// The folder / file name: from the full record, the string cache or the store.
const char *ovk_task_get_path(ovk_task *t);
const char *ovk_task_get_name(ovk_task *t);

void ovk_task_set_state(ovk_task *t, u32 state);
void ovk_task_set_file_size(ovk_task *t, u64 size);
void ovk_task_set_downloaded(ovk_task *t, u64 size, bool persist);
void ovk_task_set_first_start(ovk_task *t, u32 seconds);
void ovk_task_set_end_time(ovk_task *t, u32 seconds);
void ovk_task_set_error(ovk_task *t, i32 code);
void ovk_task_mark(ovk_task *t, u32 bits);

// ---- names and content id ----
i32 ovk_task_set_name(ovk_task *t, const char *name, u32 len);
i32 ovk_task_take_engine_name(ovk_task *t);
i32 ovk_task_take_cid(ovk_task *t);
i32 ovk_task_set_cid(ovk_task *t, const u8 *cid);
// Moves the finished file to the new name (never over an existing file), then
// renames the task.
i32 ovk_task_rename_file(ovk_task *t, const char *name, u32 len);

// ---- engine side ----
// 0, or 1729 when the task was left waiting (no connection, no engine yet, or
// a full table). A task already in the engine is left as it is (0).
i32 ovk_task_start(ovk_task *t);
void ovk_task_start_result(ovk_task *t, i32 result);
// Stops and destroys the task's engine task (if it has one) and stamps its
// end time. The engine may have made the file final since the last pass: the
// stop then reports the end, and the task is recorded finished rather than
// stopped half-way, which a later start would resume, find no progress file
// and fetch the whole file again under another name. True when finished.
bool ovk_task_release_engine(ovk_task *t);
i32 ovk_task_pause(ovk_task *t);
i32 ovk_task_delete(ovk_task *t, bool delete_files);

// Seconds since 1970, 0 when the clock cannot be read.
u32 ovk_now_seconds();
