// The piece checker of a BitTorrent task: the torrent's piece hashes verify
// every file that has no hub block hashes. Pieces are read back in stream
// order, across file boundaries, one unit at a time: a piece whose units all
// belong to boundary pieces (pieces that straddle a file's edge) is read from
// the piece store, any other from the sub tasks (their memory first, then
// their data files). A piece whose bytes are neither in memory nor written
// waits for the next tick of the 3000 ms timer.
//
// Engine thread only; the record is embedded in its bt_dm.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/range.h"
#include "peer/bt/bt_bitset.h"
#include "peer/bt/bt_tmpfile.h"

struct bt_dm;
struct bt_piece_check;

enum : u32 { BT_CHECK_PERIOD_MS = 3000 };

struct bt_piece_checker {
    bt_dm *dm;
    const u8 *hashes; // 20 bytes a piece, owned by the seed
    u32 hash_count;
    range_list check_list; // task units of running files verified by pieces
    bt_tmpfile store;
    u32 timer;
    kx_list queue;  // piece indexes (as pointers' worth of u32), in the order queued
    bt_bitset queued; // one bit a piece: already in the queue
    bt_piece_check *current;
};

// Loads the store and starts the timer. 6152 for a path that is too long.
i32 bt_piece_checker_init(bt_piece_checker *c, bt_dm *dm, const u8 *hashes, u32 hash_count,
                          u32 piece_count, const char *directory, const char *store_name);
// A sub file starts: its units join the check list, its boundary pieces the store's.
void bt_piece_checker_add_file(bt_piece_checker *c, u32 file_index);
// Its units leave the check list (closed, or verified by hub block hashes).
void bt_piece_checker_remove_file(bt_piece_checker *c, u32 file_index);
// The pieces under the task range whose bytes are all at hand are queued.
void bt_piece_checker_queue(bt_piece_checker *c, const range *task_range);
// The boundary units of the task range go to the store (a copy of each;
// data keeps its buffer). 15404 when a unit is not a boundary unit.
i32 bt_piece_checker_store_unit(bt_piece_checker *c, const range *task_range, const void *data,
                                u32 len);
// 1 when a unit of the range is a boundary unit.
u32 bt_piece_checker_is_boundary(const bt_piece_checker *c, const range *task_range);
// The boundary units the store still lacks (not stored, not on their way)
// into out, added to what it holds.
void bt_piece_checker_add_missing(bt_piece_checker *c, range_list *out);
// Reads one stored unit into request (its buffer at least one unit).
i32 bt_piece_checker_read_stored(bt_piece_checker *c, range_buffer *request,
                                 bt_tmpfile_read_done done, void *user);
// Runs the checks the timer would run now (the timer's own handler).
void bt_piece_checker_on_timer(bt_piece_checker *c);
// Cancels the timer, drops the queue and the check in flight, closes the store.
void bt_piece_checker_close(bt_piece_checker *c);
// The same without the file manager (creation undone, engine ending).
void bt_piece_checker_drop(bt_piece_checker *c);
