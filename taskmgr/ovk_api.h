// The task manager's API: the only way the user interface drives downloads.
//
// Calling scheme of every posted function (the work runs on the task-manager
// thread through one synchronous call):
//   1. -1 before ovk_init has succeeded and after ovk_uninit (a function that
//      returns a value answers its failure value instead: 0, null, or 300 for
//      ovk_get_download_piece_size);
//   2. the task-manager thread's last error once that thread has ended with one;
//   3. INVALID_ARGUMENT (1624) for a missing pointer or a value out of bounds,
//      checked on the caller's thread (output records are cleared here);
//   4. OVK_BUSY (102403) at once while another synchronous call is in progress
//      (the caller retries later; nothing waits);
//   5. otherwise the handler's result; a function not built yet answers
//      KX_NOT_AVAILABLE (2058) here (one that returns a value, its failure
//      value), never success.
// Direct functions work on the caller's thread and never answer OVK_BUSY;
// ovk_get_file_name_from_url and ovk_http_reply_field also work without
// ovk_init.
// Every posted function may be called from any thread except the task-manager
// thread itself. The two callbacks run on the task-manager thread: they must
// not call a posted function (it would wait for its own thread); the interface
// re-posts them to its own thread.
//
// Strings are GBK text. Functions that return text return a pointer into a
// static buffer of their own that the next call of the same function
// overwrites.
#pragma once

#include "base/kx_types.h"

// ---- error codes (block 100) ----
enum : i32 {
    INVALID_ENGINE_VERSION = 102401,
    OVK_OUT_OF_MEMORY = 102402, // not returned: memory failures pass on 1025
    OVK_BUSY = 102403,
    INVALID_SYSTEM_PATH = 102404,
    TOO_MANY_TASKS = 102407,
    TOO_MANY_RUNNING_TASKS = 102408,
    TASK_ALREADY_EXIST = 102409,
    RUNNING_TASK_LOCK_CRASH = 102410,
    NOT_ENOUGH_BUFFER = 102411,
    NOT_ENOUGH_CACHE = 102412,
    INVALID_WRITE_SIZE = 102413,
    INVALID_READ_SIZE = 102414,
    OV_RESTART_CRASH = 102415,
    FILE_ALREADY_EXIST = 102416,
    OVK_UNKNOWN_FIRST = 102417, // 102417-102432 are named UNKNOWN and never returned
    OVK_UNKNOWN_LAST = 102432,
    INVALID_TASK = 102433,
    INVALID_TASK_ID = 102434,
    INVALID_TASK_TYPE = 102435,
    INVALID_TASK_STATE = 102436,
    INVALID_TASK_INFO = 102437,
    INVALID_FILE_PATH = 102438,
    INVALID_URL = 102439,
    INVALID_SEED_FILE = 102440,
    KX_INVALID_FILE_SIZE = 102441,
    INVALID_TCID = 102442,
    INVALID_GCID = 102443, // not returned
    INVALID_FILE_NAME = 102444,
    INVALID_FILE_NUM = 102445,
    INVALID_FILE_INDEX_ARRAY = 102446,
    INVALID_USER_DATA = 102447,
    INVALID_EIGENVALUE = 102448,
};
// Codes passed through from below: 1624 INVALID_ARGUMENT, 3672 (ovk_init when
// already initialised), 1726 (no data connection), 15364 (no such torrent file
// index), the engine's codes and the platform's.

// ---- task types and states ----
enum : u32 {
    OVK_TASK_TYPE_URL = 0,       // HTTP, HTTPS or FTP link
    OVK_TASK_TYPE_BT = 1,        // torrent file on the device
    OVK_TASK_TYPE_TCID = 2,      // content id alone
    OVK_TASK_TYPE_TCID_GCID = 3, // content id, GCID and size
    OVK_TASK_TYPE_EMULE = 4,     // ed2k:// link in `url`
};
enum : u32 {
    OVK_TASK_WAITING = 0,
    OVK_TASK_RUNNING = 1,
    OVK_TASK_PAUSED = 2,
    OVK_TASK_SUCCESS = 3,
    OVK_TASK_FAILED = 4,
    OVK_TASK_DELETED = 5,
};

// Network states of ovk_get_network_state.
enum : i32 {
    OVK_NET_IDLE = 0,
    OVK_NET_CONNECTING = 1,
    OVK_NET_CONNECTED = 2,
};

// ---- records ----

// What the interface fills for ovk_create_task. Each string is a pointer and
// a length in bytes (no terminator counted).
struct ovk_create_task_param {
    u32 type;
    const char *path; // null: the setting system.download_path
    u32 path_len;
    const char *file_name;
    u32 file_name_len;
    const char *url;
    u32 url_len;
    const char *referer;
    u32 referer_len;
    const char *seed_path;
    u32 seed_path_len;
    union {
        const u32 *file_index_array; // null: the default selection
        const u32 *file_indexes;     // the same word, by the name the dialogs use
    };
    u32 file_index_count;
    const char *cid; // 40 hexadecimal digits
    u64 file_size;
    const char *gcid; // 40 hexadecimal digits
    u32 flag;
    u32 start_paused;
    const void *user_data;
    u32 user_data_len;
};

enum : u32 { OVK_NAME_MAX = 256 };

// What ovk_get_task_info fills and the task-event callback receives.
struct ovk_task_info {
    u32 id;
    u32 state;
    u32 type;
    char file_name[OVK_NAME_MAX];
    char path[OVK_NAME_MAX];
    u64 file_size;
    u64 downloaded;
    u32 first_start_time;
    u32 end_time;
    u32 error_code;
    u32 bt_file_count;
    u32 deleted;
    u32 flag;
    u32 cache_extra;
};

// A copy of one slot of the running-task table.
struct ovk_running_task_status {
    u32 type;
    u32 state;
    u64 file_size;
    u64 downloaded;
    u32 speed;
    u32 reserved;
    u32 connected_pipes;
    u32 connecting_pipes;
};

// One file of a torrent task.
struct ovk_bt_sub_file_info {
    u32 file_index;
    u32 valid;
    u32 state;
    u64 file_size;
    union {
        u64 downloaded;
        u64 received; // the same word, by the name the interface reads
    };
    u32 error_code;
};

// One argument word of a synchronous call.
union ovk_word {
    void *p;
    i64 n;
};

// The parameter block of one synchronous call. It lives on the calling
// function's stack, cleared before use, and stays valid until done_event is
// set. done_event is the auto-reset event handle (a kx_handle) that the call
// creates and the handler signals; result is written by the handler.
struct ovk_call {
    i32 done_event;
    i32 result;
    ovk_word arg[4];
};

// One file of a torrent's summary.
struct ovk_torrent_file_info {
    u32 file_index;
    char *name; // the last path element, NUL-terminated
    u32 name_len;
    char *path; // the title, "/" and the directories, NUL-terminated
    u32 path_len;
    u64 offset;
    u64 size;
};

// A torrent's summary (one allocation, owned by the caller until
// ovk_release_torrent_info).
struct ovk_torrent_seed_info {
    char title[248];
    u32 title_len;
    u64 total_size;
    u32 file_count;
    u32 encoding; // 0 GBK, 1 UTF-8, 2 Big5
    u8 info_hash[20];
    ovk_torrent_file_info *files;
};

// The reply information handed to an HTTP completion (one static record,
// rebuilt for every completion).
struct ovk_http_reply_info {
    i32 status;
    char last_modified[64];
    char cookie[256];
    char content_encoding[32];
};

typedef void (*ovk_http_callback)(void *user, i32 status, void *reply_buffer, u32 received,
                                  const ovk_http_reply_info *info);

// An HTTP request of the interface.
struct ovk_http_request {
    const char *url;
    u32 url_len;
    u32 to_file;
    char dir[OVK_NAME_MAX];
    u32 dir_len;
    char file_name[OVK_NAME_MAX];
    u32 name_len;
    const void *body;
    u32 body_len;
    void *reply_buffer;
    u32 reply_buffer_size;
    ovk_http_callback callback;
    void *user;
    u32 timeout_s; // 0: no limit
};

// ---- callbacks (task-manager thread) ----

// A task whose state changed; info is the callee's to read during the call only.
typedef int (*ovk_task_event_callback)(u32 task_id, const ovk_task_info *info);
// After each connection attempt: (system.ui_iap_id, 0, connection type) on
// success, (system.ui_iap_id, -1, 0) otherwise.
typedef int (*ovk_network_callback)(int iap_id, int result, u32 connection_type);

// ---- start and end (direct) ----

// system_dir: the program's directory (first len bytes). 0; 3672 when already
// initialised; 1624 for a null or empty directory or len 0 or 256 or more;
// INVALID_FILE_PATH when the directory does not exist; the write test's file
// error when the directory cannot be written; the settings file's error.
int ovk_init(const char *system_dir, u32 len);
// -1 when not initialised; otherwise shuts the task manager down (saving its
// state) and stops its thread; 0.
int ovk_uninit();

// ---- network ----
int ovk_set_network_callback(ovk_network_callback fn);
int ovk_set_access_point(int iap_id);
int ovk_disconnect();
int ovk_get_network_state();
int ovk_get_ui_access_point(int *iap_id);
int ovk_get_traffic(u32 *received, u32 *sent);
u32 ovk_get_download_speed();

// ---- settings ----
int ovk_set_encoding_mode(int mode);
int ovk_set_download_path(const char *path, u32 len);
const char *ovk_get_download_path();
int ovk_set_task_event_callback(ovk_task_event_callback fn);
int ovk_set_max_running_tasks(u32 n);
u32 ovk_get_max_running_tasks();
int ovk_set_download_speed_limit(int kb_per_s);
int ovk_get_download_speed_limit();
int ovk_set_task_auto_start(int on);
int ovk_get_task_auto_start();
int ovk_set_download_piece_size(u32 kb);
u32 ovk_get_download_piece_size();
int ovk_set_prompt_tone_mode(int mode);
int ovk_get_prompt_tone_mode();
int ovk_set_string_setting(const char *name, const char *value);
// value holds the default on entry and has room for at least 64 bytes.
int ovk_get_string_setting(const char *name, char *value);
int ovk_get_int_setting(const char *name, int *value);
int ovk_set_bool_setting(const char *name, int value);
int ovk_get_bool_setting(const char *name, int *value);

// ---- tasks ----
int ovk_create_task(const ovk_create_task_param *param, u32 *task_id);
int ovk_start_task(u32 task_id);
int ovk_stop_task(u32 task_id);
int ovk_delete_task(u32 task_id, int delete_files);
int ovk_rename_task_file(u32 task_id, const char *new_name, u32 len);
int ovk_get_task_info(u32 task_id, ovk_task_info *out);
int ovk_get_running_task_status(u32 task_id, ovk_running_task_status *out);
const char *ovk_get_task_url(u32 task_id);
const char *ovk_get_task_cid(u32 task_id);
const char *ovk_get_task_seed_path(u32 task_id);
int ovk_get_bt_sub_file_info(u32 task_id, u32 file_index, ovk_bt_sub_file_info *out);
int ovk_get_task_user_data(u32 task_id, void *buf, u32 *len);
int ovk_get_task_id_list(int state, u32 *ids, u32 *count);

// ---- category tree (node 1 is the root) ----
int ovk_tree_create_node(u32 parent_id, const void *data, u32 data_len, u32 *node_id);
int ovk_tree_delete_node(u32 node_id);
int ovk_tree_move_node_up(u32 node_id, u32 steps);
int ovk_tree_get_children(u32 node_id, u32 *ids, u32 *count);
int ovk_tree_set_node_data(u32 node_id, const void *data, u32 len);
int ovk_tree_get_node_data(u32 node_id, void *buf, u32 *len);
int ovk_tree_set_node_name(u32 node_id, const char *name, u32 len);
const char *ovk_tree_get_node_name(u32 node_id);
u32 ovk_tree_find_node_by_data(u32 start_id, const void *data, u32 len);

// ---- torrent files, links and HTTP ----
int ovk_get_torrent_info(const char *seed_path, int encoding_mode, ovk_torrent_seed_info **out);
int ovk_release_torrent_info(ovk_torrent_seed_info *info);
enum : u32 {
    OVK_ED2K_INFO_SIZE = 816,
    // The record's fields (little-endian): the file name (GBK, NUL-terminated),
    // the size, the AICH root hash, the number of part hashes, the ed2k hash
    // (16 bytes and 4 zero bytes), the number of sources and the "s=" address
    // (empty when absent or longer than its field).
    OVK_ED2K_NAME_AT = 0,
    OVK_ED2K_NAME_SIZE = 248,
    OVK_ED2K_SIZE_AT = 248,
    OVK_ED2K_ROOT_HASH_AT = 256,
    OVK_ED2K_PART_COUNT_AT = 276,
    OVK_ED2K_HASH_AT = 280,
    OVK_ED2K_SOURCE_COUNT_AT = 300,
    OVK_ED2K_ADDRESS_AT = 304,
    OVK_ED2K_ADDRESS_SIZE = 512,
};
// out: OVK_ED2K_INFO_SIZE bytes, cleared, then filled from the link. 1726
// without a data connection (dialling is started); with one, the parse's
// result: 0, -1 for a malformed link, 4202 for a name that cannot be used.
int ovk_get_ed2k_link_info(const char *link, void *out);
// Direct; works without ovk_init. With name_len: the file name the link
// gives, copied into name (cleared for *name_len bytes, so it ends there) and
// its length in *name_len; INVALID_FILE_NAME when the link gives none;
// NOT_ENOUGH_BUFFER with the length in *name_len when name is null or
// *name_len is not above the length. With file_size: *file_size 0 and
// KX_INVALID_FILE_SIZE, since a link tells no size. Otherwise 0.
int ovk_get_file_name_from_url(const char *url, int url_len, char *name, u32 *name_len,
                               u64 *file_size);
// Asynchronous HTTP for the interface, run by the engine (started when
// needed). 0 when the request started; -1 without a data connection (dialling
// is started) or before ovk_init; INVALID_ARGUMENT for a missing request, url,
// callback or body, a folder or name of 256 bytes or more, or a buffer size
// without a buffer; INVALID_FILE_NAME for an empty name or one holding a
// separator; KX_NOT_AVAILABLE for a POST into a file; else the engine's error
// (9223 for an address that is not http:// or https://). The request's texts
// and body are copied before the call returns; the reply buffer must live
// until the completion. The completion runs once per started request on the
// task-manager thread: status 0 when the whole reply is in the file or
// buffer, -1 when timeout_s seconds passed first (or the task manager ended
// or re-dialled), NOT_ENOUGH_BUFFER when the reply did not fit the buffer
// (which holds its first reply_buffer_size bytes), another error code
// (e.g. 9244 for a missing page) otherwise. Into a file, the body is written
// as received (a gzip reply stays compressed: see ovk_http_reply_field 3) and
// an existing file of that name is replaced.
int ovk_http_get(const ovk_http_request *req);
int ovk_http_post(const ovk_http_request *req);
// Direct; works without ovk_init. which: 0 status as decimal text, 1
// last_modified, 2 cookie, 3 content_encoding; null for a null info, any
// other value, an empty text and a text not ended within its field.
const char *ovk_http_reply_field(const ovk_http_reply_info *info, int which);
