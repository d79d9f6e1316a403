// The files of a BitTorrent task, each downloaded as a file of its own: a
// bt_sub_file per selected file and, while it downloads, a sub task (a
// file_info) with its temporary data file (name + ".qv") and progress file
// (".qv.cfg") in the file's folder. The manager finds what is on disk when
// the task is made, starts files largest first (a few at a time, under a cap
// on the bytes in progress, large files in windows of that cap), stops files
// that stay idle, verifies finished files and gives them their final names,
// and decides when the whole task has succeeded or failed.
//
// Lives at the start of the task's data manager (bt_dm). Engine thread only;
// the records live from bt_dm_init until every sub task has closed after
// bt_sub_files_stop_all.
#pragma once

#include "base/kx_map.h"
#include "base/kx_speed_limit.h"
#include "base/kx_types.h"
#include "engine/range.h"

struct bt_dm;
struct bt_seed;
struct file_info;
struct resource;
struct range_buffer;
struct fm_file;

enum : u32 {
    BT_SUB_WAITING = 0,
    BT_SUB_DOWNLOADING = 1,
    BT_SUB_COMPLETE = 2,
    BT_SUB_FAILED = 3,
};

// State of the sub task.
enum : u32 {
    BT_SUB_OPENING = 0,
    BT_SUB_OPEN = 1,
    BT_SUB_CLOSING = 2,
    BT_SUB_CLOSED = 3,
};

enum : i32 {
    BT_ERR_NO_SUB_FILE = 15364,
    BT_ERR_NO_RECORD = 15378,
    BT_ERR_NO_SUB_TASK = 15384,
    BT_ERR_GCID_MISMATCH = 15386,
    BT_ERR_IDLE = 15389,
    BT_ERR_CID_MISMATCH = 15393,
    BT_ERR_OPEN_FAILED = 15394,
    BT_ERR_WAIT_PIECES = 15395,
    BT_ERR_CHECK_NO_MEMORY = 15396,
    BT_ERR_NO_BLOCK_TABLE = 15397,
    BT_ERR_SOME_FAILED = 15400,
    BT_ERR_SUB_CLOSING = 15403,
    BT_ERR_CID_FAILED = 15406,
    BT_ERR_PATH_TOO_LONG = 6152,
    BT_ERR_CFG_WITHOUT_DATA = 6159,
};

// The three settings, read by bt_sub_files_module_init.
struct bt_sub_file_settings {
    u32 idle_ticks;   // bt.sub_file_idle_ticks
    u32 max_files;    // bt.sub_file_max_num
    u64 max_size;     // bt.max_cur_downloading_size
};

struct bt_sub_file_manager;

struct bt_sub_file {
    u32 file_index;
    u32 status;
    file_info *fi;
    u32 started;
    bt_sub_file_manager *mgr;
    u64 size;
    u64 received;
    u64 written;
    i32 result;
    u32 hashes_given;
    u32 accel_ended;
    u32 finished;
    u32 state;
    kx_speed_meter meter;
    u32 idle_ticks;
    u32 start_time;
    u32 seconds_run;
    u64 server_bytes, peer_bytes, cdn2_bytes, cdn3_bytes;
    // A file already at the target when the task was made (target_taken when
    // it turned out not to be the torrent's: the download then goes beside it).
    u32 target_taken;
    // That file is checked piece by piece over the ticks before it counts.
    u32 disk_check;   // 1 while the check runs
    u32 check_next;   // the next piece to check
    u32 check_pieces; // pieces that matched
    u32 check_failed; // pieces that did not
    u64 metered; // received bytes already counted by the speed meter
};

struct bt_sub_file_manager {
    kx_map files; // file index (kx_u32_key) -> bt_sub_file*
    u32 running;
    bt_dm *dm;
    bt_seed *seed;
    char directory[256];
    u32 directory_len;
    u64 received_total;
    u64 written_total;
    u64 torrent_size;
    u64 selected_size;
    u64 current_size;
    u32 closing;
    u32 stopping;
    u32 window_count;
    bt_sub_file *large_file;
    u32 all_complete;
    u32 reported;
    u64 server_bytes, peer_bytes, cdn2_bytes, cdn3_bytes;
};

enum : u32 { BT_DISK_CHECK_BYTES_PER_TICK = 8u << 20 };

// Reads the settings; values out of range are clamped (a cap below one
// unit becomes one unit, 0 files at a time becomes 1, 0 idle ticks 1).
i32 bt_sub_files_module_init();
const bt_sub_file_settings *bt_sub_files_settings();

// Makes the records and probes the disk for each. directory ends in '/' and
// holds the files' own paths below it.
i32 bt_sub_files_init(bt_sub_file_manager *m, bt_dm *dm, bt_seed *seed, const u32 *indexes,
                      u32 count, const char *directory, u32 directory_len);
void bt_sub_files_schedule(bt_sub_file_manager *m);
void bt_sub_files_retry_results(bt_sub_file_manager *m);
void bt_sub_files_stop_all(bt_sub_file_manager *m);
// Frees the records at once (the engine thread is ending).
void bt_sub_files_drop(bt_sub_file_manager *m);

bt_sub_file *bt_sub_file_find(bt_sub_file_manager *m, u32 index);
void bt_sub_file_complete(bt_sub_file *f);
void bt_sub_file_fail(bt_sub_file *f, i32 code);
// Adds the file's next window to the data manager's needed ranges.
void bt_sub_file_add_window(bt_sub_file *f);
// Final path of a file: directory + path + name (6152 / 1424 when too long).
i32 bt_sub_file_target(bt_sub_file_manager *m, u32 index, char *out, u32 size);

// Data through a file: 15364 no record, 15403 closing or closed, 15384
// without a sub task, 6176 already received; else the sub task's answer.
i32 bt_sub_file_write(bt_sub_file_manager *m, u32 index, const range *r, void **buf, u32 len,
                      u32 buf_size, resource *res);
// The totals, folding in what the sub tasks received and wrote since.
void bt_sub_files_refresh(bt_sub_file_manager *m);
u32 bt_sub_file_percent(const bt_sub_file *f);
