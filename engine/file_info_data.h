// The data path of a file_info: received data into memory, the rules that
// send buffered data to the data file, the received, written and verified
// lists, block checks (in memory when the whole block is there, else by
// reading it back) and reads of stored data for peers.
//
// Engine thread only. A range is received when its data was accepted into
// memory, written when the file manager reported its write done, verified
// when its block passed its hash check.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/data_receiver.h"
#include "engine/file_info.h"
#include "engine/file_manager.h"
#include "engine/range.h"

enum : i32 {
    FILE_INFO_BAD_BLOCK_INDEX = 6147,
    FILE_INFO_BLOCK_INCOMPLETE = 6148,
    FILE_INFO_BLOCK_MISMATCH = 6149,
    FILE_INFO_NOTHING_USABLE = 6175,
    FILE_INFO_ALREADY_RECEIVED = 6176,
    FILE_INFO_READ_QUEUED = 1926,
    FILE_INFO_DATA_ON_ITS_WAY = 1927,
};

// Accepts data of len bytes for r (r may be cut to what the file holds).
// 0: the buffer belongs to the record and *buf is null; on an error the
// caller still owns it.
i32 file_info_put_data(file_info *fi, const range *r, void **buf, u32 len, u32 buf_size);
// Cuts r (len bytes in buf) to its first run of units not received yet,
// moving their bytes to buf's start; 6176 when every unit is received. A
// caller that keeps its own account of the range calls it before storing and
// goes on with the cut range.
i32 file_info_take_unreceived(const file_info *fi, range *r, void *buf, u32 *len);
i32 file_info_store_data(file_info *fi, const range *r, void **buf, u32 len, u32 buf_size);
i32 file_info_flush(file_info *fi, u32 force);
i32 file_info_verify_next_block(file_info *fi);
u32 file_info_queue_block_checks(file_info *fi);
void file_info_reverify_blocks(file_info *fi);
void file_info_discard_range(file_info *fi, const range *r);
void file_info_reset_to_received(file_info *fi);
void file_info_clear_progress(file_info *fi);
i32 file_info_get_buffered_data(file_info *fi, range r, kx_list *out);
i32 file_info_read_range(file_info *fi, range_buffer *request, fm_read_callback callback,
                         void *user);
i32 file_info_read_data(file_info *fi, range_buffer *request, fm_read_callback callback,
                        void *user);
// A block check ended: applies it to the lists (block_verify) and reports it.
void file_info_block_checked(file_info *fi, u32 block, u32 ok);

// Saves the progress file once a sync queued behind the writes queued now is
// done, naming what was written when it was asked for; the engine thread
// never waits for the device. Nothing when a sync is already on its way (its
// completion saves again what completed meanwhile).
void file_info_save_cfg_synced(file_info *fi);

// Drops the stale ranges recorded before batch sequence number `before`
// (every one for 0xFFFFFFFF).
void file_info_forget_stale(file_info *fi, u32 before);

// File-manager completions.
i32 file_info_on_open_done(fm_file *file, void *user, i32 code);
void file_info_on_write_done(fm_file *file, void *user, kx_list *batch, i32 code);
void file_info_on_block_hashed(fm_file *file, void *user, i32 code, const fm_hash_range *ranges,
                               u32 count);
