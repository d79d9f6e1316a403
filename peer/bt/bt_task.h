// A BitTorrent task: chosen files of one torrent, each fetched like an
// ordinary download from the sources the program's own hubs name for it
// (the peer and tracker protocols of torrents are not spoken). Type 1 of the
// engine's download tasks. It owns the seed, a connect manager of the
// BitTorrent kind, a dispatcher, the data manager with its sub files
// (bt_dm.h) and, per file, the hub query and acceleration state.
//
// Engine thread only, except bt_task_get_sub_file_status (the API caller's
// thread), which reads the status board: the engine thread publishes each
// file's status there only when it gets the board's writer side.
//
// Records come from a pool; the engine task manager lists them. A destroy
// answers 4120 and completes once every sub file has closed.
#pragma once

#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_shareboard.h"
#include "base/kx_types.h"
#include "engine/task.h"
#include "peer/bt/bt_dm.h"

struct bt_seed;
struct tm_bt_table_entry;
struct bt_sub_file_status;

enum : i32 {
    BT_ERR_FILE_INDEX = 15364,
    BT_ERR_HUB_QUERY = 131,
};

enum : u32 {
    BT_HUB_NONE = 0,
    BT_HUB_QUERYING = 1,
    BT_HUB_ANSWERED = 2,
    BT_HUB_RETRY = 3,
    BT_HUB_ENDED = 4,
};

enum : u32 {
    BT_ACCEL_NOT_YET = 0,
    BT_ACCEL_ON = 1,
    BT_ACCEL_ENDED = 4,
};

enum : u32 { BT_HUB_RETRY_MS = 120000, BT_ACCEL_REQUERY_MS = 120000 };

// What engine_create_bt_task passes on.
struct bt_task_create_param {
    const char *torrent_path;
    const char *download_path; // ends in '/'
    const u32 *file_indexes;
    u32 file_count;
    u32 encoding_mode;
};

struct bt_file_state {
    u32 file_index;
    const char *name; // the seed's (borrowed)
    u32 name_len;
    u64 size;
    u64 received;
    u64 written;
    u32 percent;
    u32 status; // of the sub file
    u32 hub_state;
    i32 error;
    u32 hub_ids;
    u32 accel;
    u32 publish;
};

struct bt_hub_query_ctx {
    task_requester req; // {task, file index}
};

struct bt_accel_ctx {
    u32 requery_timer;
    u32 tracker_passed;
    u32 shub_seq;
    u32 shub_count;
    u32 shub_state, phub_state, tracker_state;
    u32 gcid_known;
    u32 hashes_set;
    task_requester req;
};

struct bt_query_stats {
    u32 last_send[3]; // shub, phub, tracker
    struct {
        u32 longest, shortest, average, answered, failed;
    } kind[3];
};

struct bt_task {
    task hdr;
    bt_dm dm;
    bt_seed *seed;
    kx_map files; // file index -> bt_file_state*
    kx_map accel; // file index -> bt_accel_ctx*
    kx_list hub_queries; // bt_hub_query_ctx*
    u32 hub_retry_timer;
    u32 query_seq;
    kx_shareboard *board;
    bt_sub_file_status *status; // one per selected file, by index
    u32 selected_count;
    bt_query_stats stats;
    u32 destroying;
};

i32 bt_module_init();
i32 bt_module_uninit();
i32 bt_task_create(const bt_task_create_param *param, task **out);
i32 bt_task_start(bt_task *t);
i32 bt_task_stop(bt_task *t);
i32 bt_task_destroy(bt_task *t);
i32 bt_task_drop(bt_task *t);
i32 bt_task_update_status(bt_task *t);
i32 bt_task_match_info_hash(bt_task *t, const u8 hash[20]);
i32 bt_task_match_gcid(bt_task *t, const u8 gcid[20]);
// The task's connect manager for the matching sub file (its index in *file_index); null when none.
void *bt_task_find_sub_file_by_gcid(bt_task *t, const u8 gcid[20], u32 *file_index);
i32 bt_task_get_file_status_board(bt_task *t, tm_bt_table_entry *out);
i32 bt_task_get_sub_file_status(tm_bt_table_entry *entry, u32 file_index, bt_sub_file_status *out);

// ---- from the data manager ----
void bt_task_on_all_files_complete(bt_task *t);
void bt_task_on_sub_file_end(bt_task *t, u32 index, u32 success);
void bt_task_request_hub_data(bt_task *t, u32 index);
void bt_task_on_sub_files_closed(bt_task *t);
// A file's sub task is closing: its download statistics report.
void bt_task_on_sub_file_closed(bt_task *t, u32 index);

// ---- hub queries and acceleration ----
i32 bt_task_hub_query_file(bt_task *t, u32 index);
void bt_task_hub_stop_all(bt_task *t);
void bt_task_refresh_file_states(bt_task *t);
void bt_task_accelerate_next(bt_task *t);
void bt_task_accel_stop(bt_task *t, u32 index);
void bt_task_accel_stop_all(bt_task *t);
bt_file_state *bt_task_file_state(bt_task *t, u32 index);
// The hub's answer for one file, as the resource-query client hands it over.
struct res_query_bt_reply;
void bt_task_on_hub_answer(void *requester, i32 result, const res_query_bt_reply *reply);
// What of a hub answer a file of file_size bytes can use: 1 when its ids
// count (found, the torrent's size, a content id that is not all zero), and
// in *hashes_usable whether its block hashes do too (whole 20-byte hashes, a
// block size, and enough of them to cover the file).
u32 bt_hub_ids_usable(const res_query_bt_reply *reply, u64 file_size, u32 *hashes_usable);
// The hub retry timer and the re-query timers (module's timer handler).
void bt_task_on_timer(u32 id);
u32 bt_accel_count(bt_task *t);

// Test seam (engine thread): the live task of that engine id, or null.
bt_task *bt_task_find_for_test(u32 task_id);
