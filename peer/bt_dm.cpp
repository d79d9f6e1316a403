/*
 * Answers the data manager's calls as for a torrent that has no files. No function reads or
 * changes a bt_dm: lookups fail or give zero or null, and data handed in is refused. The one call
 * that does work is the buffer request, which goes to the shared allocator.
 */
#include "peer/bt_dm.h"

#include "engine/data_buffer.h"

void *bt_dm_get_file_map(bt_task *) {
    return nullptr;
}

i32 bt_dm_on_tick(bt_dm *) {
    return 0;
}

i32 bt_task_range_to_file_range(void *, u32, const range *, range *) {
    return BT_ERR_NO_FILE;
}

// Succeeds where the reverse mapping fails, so the empty range, count 0, is the caller's sign that
// nothing was mapped.
i32 bt_file_range_to_task_range(void *, u32, const range *, range *out) {
    *out = range{0, 0};
    return 0;
}

i32 bt_piece_to_file_range(void *, const range *, range *) {
    return BT_ERR_NO_FILE;
}

i32 bt_file_range_to_piece_range(void *, const range *, range *) {
    return BT_ERR_NO_FILE;
}

i32 bt_dm_get_data_buffer(bt_dm *, void **buf, u32 *len) {
    return data_buffer_alloc(len, buf);
}

// The buffer pointer is left untouched on refusal, so the buffer remains the caller's.
i32 bt_dm_put_sub_file_data(bt_dm *, u32, const range *, void **, u32, u32, resource *) {
    return BT_ERR_NO_FILE;
}

i32 bt_dm_put_piece_data(bt_dm *, const range *, void **, u32, u32, resource *) {
    return BT_ERR_NO_FILE;
}

// The callback is not called; the returned code is the sole answer.
i32 bt_dm_read_data(bt_dm *, range_buffer *, dm_read_callback, void *, u32) {
    return BT_ERR_NO_FILE;
}

u64 bt_dm_get_sub_file_size(bt_dm *, u32) {
    return 0;
}

u64 bt_dm_get_torrent_size(bt_dm *) {
    return 0;
}

i32 bt_dm_check_sub_file_size(bt_dm *, u32, u64) {
    return BT_ERR_SIZE_MISMATCH;
}

u32 bt_dm_get_sub_file_type(bt_dm *, u32) {
    return 0;
}

i32 bt_dm_notify_range_done(bt_dm *, data_pipe *) {
    return 0;
}

range_list *bt_dm_get_sub_file_checked_ranges(bt_dm *, u32) {
    return nullptr;
}

u32 bt_dm_get_sub_file_error(bt_dm *, u32) {
    return BT_ERR_NO_FILE;
}

u32 bt_dm_is_sub_file_finished(bt_dm *, u32) {
    return 0;
}

u32 bt_dm_is_sequential_mode(bt_dm *) {
    return 0;
}

// Each output may be null when the caller does not want it.
void bt_dm_get_source_bytes(bt_dm *, u64 *server, u64 *peer, u64 *cdn) {
    if (server) *server = 0;
    if (peer) *peer = 0;
    if (cdn) *cdn = 0;
}

void bt_dm_get_sub_file_source_bytes(bt_dm *dm, u32, u64 *server, u64 *peer, u64 *cdn) {
    bt_dm_get_source_bytes(dm, server, peer, cdn);
}

// Returns without writing to the output buffer, so its bytes are whatever the caller put there.
i32 bt_dm_get_sub_file_cid(bt_dm *, u32, u8 *) {
    return 0;
}

i32 bt_dm_get_sub_file_block_hashes(bt_dm *, u32, u32 *count, u8 **hashes) {
    if (count) *count = 0;
    if (hashes) *hashes = nullptr;
    return 0;
}

u32 bt_dm_get_sub_file_status(bt_dm *, u32) {
    return 0;
}

u32 bt_dm_get_sub_file_percent(bt_dm *, u32) {
    return 0;
}

u32 bt_dm_get_sub_file_run_seconds(bt_dm *, u32) {
    return 0;
}

u32 bt_dm_get_sub_file_block_size(bt_dm *, u32) {
    return 0;
}

i32 bt_dm_get_sub_file_gcid(bt_dm *, u32, u8 *) {
    return 0;
}

i32 bt_dm_compute_sub_file_gcid(bt_dm *, u32, u8 *) {
    return 0;
}

const u64 *bt_dm_get_sub_file_stats(bt_dm *, u32) {
    return nullptr;
}
