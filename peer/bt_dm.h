// The BitTorrent data manager and the conversions of its file map, as the
// engine's data interface reaches them. With BitTorrent switched off no data
// manager exists; these answer as for an unknown file.
// Engine thread only.
#pragma once

#include "base/kx_types.h"
#include "engine/dm_interface.h"
#include "engine/range.h"

struct bt_dm;
struct bt_task;
struct data_pipe;
struct resource;
struct range_buffer;

enum : i32 {
    BT_ERR_NO_FILE = 15378,
    BT_ERR_SIZE_MISMATCH = 6153,
};

void *bt_dm_get_file_map(bt_task *t);
i32 bt_dm_on_tick(bt_dm *dm);
i32 bt_task_range_to_file_range(void *file_map, u32 file_index, const range *in, range *out);
i32 bt_file_range_to_task_range(void *file_map, u32 file_index, const range *in, range *out);
i32 bt_piece_to_file_range(void *file_map, const range *in, range *out);
i32 bt_file_range_to_piece_range(void *file_map, const range *in, range *out);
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
u32 bt_dm_get_sub_file_error(bt_dm *dm, u32 file_index);
u32 bt_dm_is_sub_file_finished(bt_dm *dm, u32 file_index);
u32 bt_dm_is_sequential_mode(bt_dm *dm);
void bt_dm_get_source_bytes(bt_dm *dm, u64 *server, u64 *peer, u64 *cdn);
void bt_dm_get_sub_file_source_bytes(bt_dm *dm, u32 file_index, u64 *server, u64 *peer, u64 *cdn);
i32 bt_dm_get_sub_file_cid(bt_dm *dm, u32 file_index, u8 out[20]);
i32 bt_dm_get_sub_file_block_hashes(bt_dm *dm, u32 file_index, u32 *count, u8 **hashes);
u32 bt_dm_get_sub_file_status(bt_dm *dm, u32 file_index);
u32 bt_dm_get_sub_file_percent(bt_dm *dm, u32 file_index);
u32 bt_dm_get_sub_file_run_seconds(bt_dm *dm, u32 file_index);
u32 bt_dm_get_sub_file_block_size(bt_dm *dm, u32 file_index);
i32 bt_dm_get_sub_file_gcid(bt_dm *dm, u32 file_index, u8 out[20]);
i32 bt_dm_compute_sub_file_gcid(bt_dm *dm, u32 file_index, u8 out[20]);
// The sub file's statistics block (17 u64), or null without a sub task.
const u64 *bt_dm_get_sub_file_stats(bt_dm *dm, u32 file_index);
