// The data side of a BitTorrent task: what its pipes, its dispatcher and the
// engine's tick see. It holds the sub files (bt_sub_file.h), the file map
// (bt_file_map.h), the piece store (bt_tmpfile.h) with the piece bitset, a
// correct manager and the resource-to-ranges map, and two lists in task
// units: what was received and what is needed now.
//
// Sub-file pipes (handle kind 1, with a file index) belong to the connect
// manager of one accelerated file and count in that file's own units; the
// task's dispatcher counts in task units. Everything runs on the engine
// thread; the record is embedded in its bt_task.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/correct_manager.h"
#include "engine/dm_interface.h"
#include "engine/range.h"
#include "engine/resource.h"
#include "peer/bt/bt_bitset.h"
#include "peer/bt/bt_file_map.h"
#include "peer/bt/bt_piece_checker.h"
#include "peer/bt/bt_sub_file.h"
#include "peer/bt/bt_tmpfile.h"

struct bt_task;
struct bt_dm;
struct bt_seed;
struct data_pipe;
struct dispatcher_ops;
struct task;

enum : u32 {
    BT_DM_STOPPED = 99,
    BT_DM_SUCCESS = 100,
    BT_DM_RUNNING = 101,
};

enum : i32 {
    BT_ERR_NO_FILE = 15378,
    BT_ERR_SIZE_MISMATCH = 6153,
    BT_ERR_BAD_RANGE = 15383,
    BT_ERR_NOT_BOUNDARY = 15404,
};

// A read-back on its way: its data manager, cleared when that goes first.
struct bt_read_back_token {
    bt_dm *dm;
};

struct bt_dm {
    bt_sub_file_manager files;
    correct_manager correct;
    res_range_map res_ranges;
    range_list received;
    range_list needed;
    bt_file_map map;
    bt_piece_checker checker;
    range_list read_back; // stored units their running sub file does not hold yet
    u32 status;
    bt_task *owner;
    bt_bitset pieces;
    bt_read_back_token *read_back_busy; // the read-back on its way, or null
};

i32 bt_dm_module_init();
i32 bt_dm_module_uninit();

// directory: the download folder (ends in '/'); for a torrent of several
// files the data folder is directory + title + "/".
i32 bt_dm_init(bt_dm *dm, bt_task *owner, bt_seed *seed, const u32 *indexes, u32 count,
               const char *directory, u32 directory_len);
void bt_dm_uninit(bt_dm *dm);
// The engine thread is ending: frees everything at once.
void bt_dm_drop(bt_dm *dm);
void bt_dm_on_tick(bt_dm *dm);
void bt_dm_fill_dispatcher_ops(bt_dm *dm, dispatcher_ops *ops);
bt_file_map *bt_dm_get_file_map(bt_dm *dm);
// The data manager of a pipe's owner (its task).
bt_dm *bt_dm_of_pipe_owner(void *owner);

// ---- what the pipes reach through the data interface ----
i32 bt_map_task_to_file(void *file_map, u32 file_index, const range *in, range *out);
i32 bt_map_file_to_task(void *file_map, u32 file_index, const range *in, range *out);
i32 bt_map_task_to_stream(void *file_map, const range *in, range *out);
i32 bt_map_stream_to_task(void *file_map, const range *in, range *out);
i32 bt_dm_get_data_buffer(bt_dm *dm, void **buf, u32 *len);
i32 bt_dm_put_sub_file_data(bt_dm *dm, u32 file_index, const range *r, void **buf, u32 len,
                            u32 buf_size, resource *src);
i32 bt_dm_put_piece_data(bt_dm *dm, const range *r, void **buf, u32 len, u32 buf_size,
                         resource *src);
i32 bt_dm_read_data(bt_dm *dm, range_buffer *request, dm_read_callback cb, void *user_data,
                    u32 file_index);
u64 bt_dm_get_sub_file_size(bt_dm *dm, u32 file_index);
u64 bt_dm_get_torrent_size(bt_dm *dm);
i32 bt_dm_check_sub_file_size(bt_dm *dm, u32 file_index, u64 size);
u32 bt_dm_get_sub_file_type(bt_dm *dm, u32 file_index);
i32 bt_dm_notify_range_done(bt_dm *dm, data_pipe *pipe);
range_list *bt_dm_get_sub_file_checked_ranges(bt_dm *dm, u32 file_index);

// ---- per-file queries ----
u32 bt_dm_get_sub_file_status(bt_dm *dm, u32 file_index);
i32 bt_dm_get_sub_file_error(bt_dm *dm, u32 file_index);
u32 bt_dm_get_sub_file_percent(bt_dm *dm, u32 file_index);
u64 bt_dm_get_sub_file_received(bt_dm *dm, u32 file_index);
u64 bt_dm_get_sub_file_written(bt_dm *dm, u32 file_index);
u32 bt_dm_is_sub_file_finished(bt_dm *dm, u32 file_index);
// 1 when known or computed now (and stored).
u32 bt_dm_get_sub_file_cid(bt_dm *dm, u32 file_index, u8 out[20]);
u32 bt_dm_get_sub_file_gcid(bt_dm *dm, u32 file_index, u8 out[20]);
// 1 when the GCID could be computed now from the file's verified block
// hashes (and is then stored).
u32 bt_dm_compute_sub_file_gcid(bt_dm *dm, u32 file_index, u8 out[20]);
u32 bt_dm_has_block_hashes(bt_dm *dm, u32 file_index);
// 0 once the sub task holds them (its units then leave the piece checks).
i32 bt_dm_set_sub_file_ids(bt_dm *dm, u32 file_index, const u8 *cid, const u8 *gcid,
                           const u8 *hashes, u32 count, u32 block_size, u32 hub_value);
// 1 while the file's sub task is opening or open.
u32 bt_dm_sub_task_usable(bt_dm *dm, u32 file_index);
void bt_dm_set_accel_ended(bt_dm *dm, u32 file_index);

// ---- whole task ----
u32 bt_dm_get_status(bt_dm *dm);
u64 bt_dm_get_received(bt_dm *dm);
u64 bt_dm_get_written(bt_dm *dm);
u32 bt_dm_get_percent(bt_dm *dm);
u64 bt_dm_get_selected_size(bt_dm *dm);

// ---- from the sub files ----
void bt_dm_on_sub_file_started(bt_dm *dm, bt_sub_file *f);
void bt_dm_on_sub_file_closed(bt_dm *dm, bt_sub_file *f);
// The piece rule for a file without hub block hashes, once all of it is
// written: complete when every piece over it verified; the pieces not
// verified yet are queued again for the checker.
void bt_dm_check_pieces_of_file(bt_dm *dm, u32 file_index);
void bt_dm_on_range_verdict(bt_dm *dm, const range *task_range, u32 ok, u32 from_piece_check);
void bt_dm_on_sub_files_closed(bt_dm *dm);
// The piece store wrote a unit: one that is neither received nor inside an
// error block is read back into its sub file.
void bt_dm_on_store_written(bt_dm *dm, const range *unit);
// One unit of the read-back list from the store into its sub file.
void bt_dm_read_back_next(bt_dm *dm);

// ---- between the sub files and the task ----
void bt_dm_request_hub_data(bt_dm *dm, u32 file_index);
void bt_dm_on_sub_file_end(bt_dm *dm, u32 file_index, u32 success);
void bt_dm_on_all_complete(bt_dm *dm);
// Every selected file is complete: the piece store and its range file are deleted.
void bt_dm_discard_store(bt_dm *dm);
// One step of the check of a file found at its target: pieces from
// f->check_next on, until about budget bytes were read (*used). 1 when the
// check is over; *taken then says whether the file counts as complete (at
// least one piece matched and none failed; pieces whose bytes are not all
// on disk are left out).
u32 bt_dm_disk_check_step(bt_dm *dm, bt_sub_file *f, u64 budget, u64 *used, u32 *taken);

// Test seam (any thread): the next data that reaches the given unit of
// the given file has its first byte changed once, as a source sending a bad
// byte would; file index 0xFFFFFFFF switches it off.
void bt_dm_corrupt_once_for_test(u32 file_index, u32 file_unit);
