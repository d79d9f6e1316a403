// The engine task manager: owns every download task of the engine, gives them
// their ids, runs the engine API's handlers on the engine thread, drives the
// 1-second task tick and publishes a snapshot of up to 16 tasks that other
// threads read without entering the engine thread.
//
// Threads: everything here runs on the engine thread, except the snapshot read
// (engine_get_task_info, any thread) and tm_bt_table_get_sub_file_info (the
// API caller's thread). The snapshot and the BitTorrent table are the only
// state shared with other threads, each behind a share board: the engine
// thread writes without ever waiting (a refresh that finds a reader is
// skipped), readers wait 1 ms at a time (snapshot) or try once (BT table).
//
// Calls: every API handler takes the caller's parameter block, which begins
// with engine_call_params {event, result}. A handler writes the result and
// signals the event, except for a create or destroy that a task finishes
// asynchronously: that call stays pending (one at a time) until the task
// calls tm_complete_pending_call.
#pragma once

#include "base/kx_thread.h"
#include "base/kx_types.h"
#include "engine/task.h"

struct kx_shareboard;
struct engine_proxy_settings;

// Error codes: TM_ERR answer the API handlers, DT_ERR come from the tasks.
enum : i32 {
    TM_ERR_UNKNOWN = 4096,
    TM_ERR_TASK_MANAGER_EXIST = 4097,
    TM_ERR_FILE_NOT_EXIST = 4098,
    TM_ERR_CFG_FILE_NOT_EXIST = 4099,
    TM_ERR_INVALID_URL = 4100,
    TM_ERR_INVALID_FILE_PATH = 4101,
    TM_ERR_INVALID_FILE_NAME = 4102,
    TM_ERR_TASK_FULL = 4103,
    TM_ERR_RUNNING_TASK_FULL = 4104,
    TM_ERR_INVALID_TCID = 4105,
    TM_ERR_INVALID_FILE_SIZE = 4106,
    TM_ERR_INVALID_TASK_ID = 4107,
    TM_ERR_INVALID_DOWNLOAD_TASK = 4108,
    TM_ERR_TASK_IS_RUNNING = 4109,
    TM_ERR_TASK_NOT_RUNNING = 4110,
    TM_ERR_IVALID_GCID = 4111,
    TM_ERR_INVALID_PARAMETER = 4112,
    TM_ERR_NO_TASK = 4113,
    TM_ERR_RES_QUERY_REQING = 4114,
    TM_ERR_BUFFER_NOT_ENOUGH = 4115,
    TM_ERR_TASK_TYPE = 4116,
    TM_ERR_TASK_IS_NOT_READY = 4117,
    TM_ERR_OPERATION_CLASH = 4119,
    TM_ERR_WAIT_FOR_SIGNAL = 4120, // internal: a task finishes the call later

    DT_ERR_UNKNOWN = 4196,
    DT_ERR_TASK_MANAGER_EXIST = 4197,
    DT_ERR_FILE_NOT_EXIST = 4198,
    DT_ERR_CFG_FILE_NOT_EXIST = 4199,
    DT_ERR_INVALID_URL = 4200,
    DT_ERR_INVALID_FILE_PATH = 4201,
    DT_ERR_INVALID_FILE_NAME = 4202,
    DT_ERR_TASK_FULL = 4203,
    DT_ERR_RUNNING_TASK_FULL = 4204,
    DT_ERR_INVALID_TCID = 4205,
    DT_ERR_INVALID_FILE_SIZE = 4206,
    DT_ERR_INVALID_TASK_ID = 4207,
    DT_ERR_INVALID_DOWNLOAD_TASK = 4208,
    DT_ERR_TASK_IS_RUNNING = 4209,
    DT_ERR_TASK_NOT_RUNNING = 4210,
    DT_ERR_INVALID_GCID = 4211,
    DT_ERR_INVALID_PARAMETER = 4212,
    DT_ERR_NO_TASK = 4213,
    DT_ERR_RES_QUERY_REQING = 4214,
    DT_ERR_BUFFER_NOT_ENOUGH = 4215,
    DT_ERR_ORIGIN_RESOURCE_EXIST = 4216,
    DT_ERR_INVALID_BCID = 4217,
    DT_ERR_GETTING_ORIGIN_URL = 4218,
    DT_ERR_GETTING_CID = 4219,
    DT_ERR_TASK_IS_NOT_READY = 4220,
    DT_ERR_URL_NOAUTH_DECODE = 4221,
    DT_ERR_FILE_EXIST = 4222,

    // An operation whose module is not part of this engine (as
    // engine_stub_not_implemented answers).
    ENGINE_NOT_PROVIDED = 2058,
};

// The name of a TM_ERR or DT_ERR code, or null.
const char *tm_error_name(i32 code);

enum : u32 {
    TM_SNAPSHOT_SLOTS = 16,
    TM_BT_TABLE_ENTRIES = 16,
    TM_MAX_TASKS_LIMIT = 16,
    TM_DEFAULT_MAX_TASKS = 5,
    TM_TICK_MS = 1000,
    // The file index tm_find_task_by_gcid reports for a P2SP task: no sub
    // manager of a P2SP connect manager has it, so such a peer is refused.
    TM_P2SP_PEER_FILE_INDEX = 15364,
};

// One snapshot slot; also the record engine_get_task_info copies out. An
// empty slot is all zero.
struct engine_task_info {
    u32 task_id;
    u32 speed; // bytes/s, all sources
    u32 server_speed;
    u32 peer_speed;
    u32 reserved;
    u32 percent;
    u32 working_server_pipes; // CDN pipes included
    u32 connecting_server_pipes;
    u32 working_peer_pipes;
    u32 connecting_peer_pipes;
    u64 file_size;
    u32 state;
    i32 error;
    u32 start_time;
    u32 last_running_time;
    u32 file_state;
    u64 received;
    u64 written;
};

// The per-file status record of a BitTorrent task's file.
struct bt_sub_file_status {
    u32 file_index;
    u32 state;
    u64 file_size;
    u64 downloaded;
    i32 error;
};

// One entry of the BT table (task id 0: free), filled by the BitTorrent task.
struct tm_bt_table_entry {
    u32 task_id;
    u32 file_count;
    kx_shareboard *board; // the task's own board over status
    bt_sub_file_status *status;
};

// The head of every synchronous call's parameter block (on the caller's stack).
struct engine_call_params {
    kx_handle event;
    i32 result;
};

// What a P2SP create passes to the P2SP task.
enum : u32 {
    P2SP_CREATE_BY_URL = 0,
    P2SP_CREATE_CONTINUE_BY_URL = 1,
    P2SP_CREATE_BY_TCID = 2,
    P2SP_CREATE_CONTINUE_BY_TCID = 3,
    P2SP_CREATE_BY_TCID_GCID = 4,
};
struct p2sp_create_param {
    u32 creation_type;
    const char *url; // NUL-terminated texts; absent ones are ""
    const char *referer;
    const char *cookie;
    const char *path;
    const char *name;
    const u8 *tcid; // 20 bytes or null
    const u8 *gcid; // 20 bytes or null
    u64 file_size;
};

// Parameter blocks of the handlers.
struct tm_create_call {
    engine_call_params call;
    u32 kind;
    const void *param; // p2sp_create_param, bt_task_create_param or emule_task_create_param
    u32 *task_id;
};
struct tm_task_call {
    engine_call_params call;
    u32 task_id;
};
struct tm_file_name_call {
    engine_call_params call;
    u32 task_id;
    char *buf;
    i32 *len; // in: size of buf; out: the size needed
};
struct tm_tcid_call {
    engine_call_params call;
    u32 task_id;
    u8 *tcid; // 20 bytes
};
struct tm_task_ids_call {
    engine_call_params call;
    i32 *count; // in: capacity of ids; out: number of tasks
    u32 *ids;
};
struct tm_value_call {
    engine_call_params call;
    i32 a;
    i32 b;
    i32 *out_a;
    i32 *out_b;
};
struct tm_http_call {
    engine_call_params call;
    const void *request; // mini_http_request
    u32 *job_id;
    u32 cancel_id;
};

// What the task manager does with a task of one kind. Every operation runs on
// the engine thread. A null operation counts as "not for this kind".
struct tm_kind_ops {
    // Creates a task from the kind's parameter block. On failure *out may hand
    // back a task being torn down asynchronously (the call then stays pending).
    i32 (*create)(const void *param, task **out);
    i32 (*start)(task *t);
    i32 (*stop)(task *t);
    // TM_ERR_WAIT_FOR_SIGNAL: the teardown ends later with tm_complete_pending_call.
    i32 (*destroy)(task *t);
    i32 (*update_status)(task *t); // run by the snapshot refresh in state 1 or 2
    i32 (*tick)(task *t);          // the 1-second step in state 1 or 2
    i32 (*get_file_name)(task *t, char *buf, u32 *len);
    i32 (*get_tcid)(task *t, u8 tcid[20]);
    i32 (*match_url)(task *t, const char *url); // 1 on a case-insensitive match
    i32 (*match_tcid)(task *t, const u8 tcid[20]);
    i32 (*match_info_hash)(task *t, const u8 hash[20]);
    i32 (*match_gcid)(task *t, const u8 gcid[20]);
    // The connect manager and file index for the content; null when none.
    void *(*find_by_gcid)(task *t, const u8 gcid[20], u32 *file_index);
    i32 (*bt_board)(task *t, tm_bt_table_entry *out);
    // Frees the task at once without waiting for anything: the engine thread
    // is ending and no completion will reach the task again. Null: stop (when
    // running), then destroy.
    i32 (*drop)(task *t);
};

enum : u32 { TM_KIND_COUNT = 3 }; // P2SP, BitTorrent, eMule

// A kind's module registers its operations at its start and takes them back
// at its stop (engine thread; the table must outlive the registration).
// TM_ERR_INVALID_PARAMETER for a kind beyond the table or null ops;
// TM_ERR_OPERATION_CLASH when the kind has other operations already. A kind
// without operations is not part of this engine: its creates answer
// ENGINE_NOT_PROVIDED.
i32 tm_register_kind(u32 kind, const tm_kind_ops *ops);
void tm_unregister_kind(u32 kind);
// The registered operations of kind, or null.
const tm_kind_ops *tm_registered_kind(u32 kind);

// ---- lifecycle (engine thread) ----
i32 tm_init(const engine_proxy_settings *proxy);
i32 tm_uninit();
// 0 when the manager exists, else -1. Any thread.
i32 tm_check_initialised();
// Engine thread, as it ends: every task still listed leaves the manager and
// its kind drops it; a call left pending is answered. The number dropped.
u32 tm_drop_all_tasks();

// ---- API handlers (engine thread; each a kx_cmd_handler over its block) ----
i32 tm_on_create(void *call);              // tm_create_call
i32 tm_on_start(void *call);               // tm_task_call
i32 tm_on_stop(void *call);                // tm_task_call
i32 tm_on_destroy(void *call);             // tm_task_call
i32 tm_on_get_file_name(void *call);       // tm_file_name_call
i32 tm_on_get_tcid(void *call);            // tm_tcid_call
i32 tm_on_get_task_ids(void *call);        // tm_task_ids_call
i32 tm_on_set_max_tasks(void *call);       // tm_value_call: a
i32 tm_on_set_speed_limit(void *call);     // tm_value_call: a download, b upload (KB/s, -1 none)
i32 tm_on_get_speed_limit(void *call);     // tm_value_call: out_a, out_b
i32 tm_on_get_download_speed(void *call);  // tm_value_call: out_a
i32 tm_on_set_max_connections(void *call); // tm_value_call: a
i32 tm_on_set_encoding_mode(void *call);   // tm_value_call: a
i32 tm_on_http_get(void *call);            // tm_http_call
i32 tm_on_http_post(void *call);           // tm_http_call
i32 tm_on_http_cancel(void *call);         // tm_http_call: cancel_id
i32 tm_on_http_cancel_all(void *call);     // engine_call_params
i32 tm_on_nothing(void *call);             // engine_call_params

// Engine thread: answers the pending call (with the result its handler
// stored); the signal's result, or result when nothing is pending.
i32 tm_complete_pending_call(i32 result);
// Engine thread: refreshes the snapshot (skipped while a reader holds it).
i32 tm_refresh_task_snapshot();
// Any thread: `notice` (null: none) is called on the engine thread once a
// refreshed snapshot first shows a task finished or failed, so that whoever
// reads the snapshot for ends need not ask it over and over.
void tm_set_end_notice(void (*notice)());

// ---- duplicate checks (engine thread; walk the task list in order) ----
i32 tm_has_task_with_url(const char *url);
i32 tm_has_task_with_tcid(const u8 tcid[20]);
i32 tm_has_bt_task_with_info_hash(const u8 hash[20]);
i32 tm_has_task_with_gcid(const u8 gcid[20]);
void *tm_find_task_by_gcid(const u8 gcid[20], u32 *file_index);
// Engine thread: the task of id (4113 without tasks, 4107 for an unknown id).
i32 tm_find_task(u32 task_id, task **out);

// ---- snapshot and BT table readers ----
// Any thread: copies the task's slot; -1 without a manager, 4107 when no slot has the id.
i32 tm_get_task_info(u32 task_id, engine_task_info *out);
// Engine thread: enter and leave the BT table (writer side, 4 tries 1 ms apart).
i32 tm_bt_table_add(task *t);
i32 tm_bt_table_remove(u32 task_id);
// API caller's thread: one try of the table's board (1174 while written);
// 4107 when no entry has the id (also stored in out->error).
i32 tm_bt_table_get_sub_file_info(u32 task_id, u32 file_index, bt_sub_file_status *out);

// ---- introspection for the engine and its tests (engine thread) ----
u32 tm_task_count();
u32 tm_max_tasks();
u32 tm_tick_timer_running();

// Test seam: puts operations over those a kind registered (null takes them
// away again) and sets the id the next task follows. Call only while no engine
// runs or on the engine thread; production code never calls these.
void tm_set_kind_ops_for_test(u32 kind, const tm_kind_ops *ops);
void tm_set_last_task_id_for_test(u32 last_id);
// Test seam (engine thread): the next start of the tick timer fails with error.
void tm_fail_next_tick_start_for_test(i32 error);
