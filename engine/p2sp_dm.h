// The data side of a P2SP task: its file_info, the choice of the file name,
// the data of every pipe through the data interface, which resource
// delivered which ranges, the reaction to blocks that fail their check, the
// dispatcher's view of what is missing, the identifier checks at the end and
// the rename to the final name. Its status is the task's result: 101 while
// running, 100 finished, anything else the task's error.
//
// Lives inside the P2SP task record; engine thread only. The record owns its
// file_info until the file is closed (dm_stop, or the finish); the task waits
// for that close before it frees itself.
#pragma once

#include "base/kx_types.h"
#include "engine/correct_manager.h"
#include "engine/dispatcher.h"
#include "engine/file_info.h"
#include "engine/resource.h"

struct data_pipe;

struct task;

enum : u32 {
    DM_STATUS_STOPPED = 99,
    DM_STATUS_DONE = 100,
    DM_STATUS_RUNNING = 101,
    DM_STATUS_CORRECT_FAILED = 102,
    DM_STATUS_CID_FAILED = 103,
    DM_STATUS_GCID_FAILED = 104,
    DM_STATUS_CID_MISMATCH = 105,
    DM_STATUS_GCID_MISMATCH = 106,
    DM_STATUS_OPEN_FAILED = 107,
    DM_STATUS_WRITE_FAILED = 108,
    DM_STATUS_NO_BLOCK_TABLE = 110,
    DM_STATUS_CHECK_NO_MEMORY = 111,
    DM_STATUS_DISK_FULL = 112,
    DM_STATUS_CID_READ_FAILED = 113,
    DM_STATUS_CID_NO_MEMORY = 114,
};

enum : i32 {
    DM_ERR_SIZE_ZERO = 6153,
    DM_ERR_NO_NAME = 6157,
    DM_ERR_NO_CFG = 6159,
    DM_ERR_SIZE_TOO_SMALL = 6160,
    DM_ERR_SIZE_NOT_BELIEVED = 6161,
    DM_ERR_NOT_THE_ORIGIN = 6162, // only the origin may change the file size
    DM_ERR_TARGET_EXISTS = 4222,  // the final name is taken by another file
};

struct p2sp_data_manager {
    file_info fi;
    res_range_map res_ranges;
    correct_manager correct;
    range_list cid_samples;
    resource *origin;
    u32 status;
    u32 origin_only;
    u32 hub_answered;
    u32 finish_pending;
    u32 close_pending;
    char suffix[16];
    u32 vod;
    u32 reserved[3];
    u64 server_bytes;
    u64 peer_bytes;
    u64 tcp_peer_bytes;
    task *owner;
    u32 file_changes; // times the origin's file changed (size or version) in this run
};

// More changes of the origin's file than this in one run fail the task with
// 6161: a server whose answers keep contradicting each other would otherwise
// have the file fetched again without end.
enum : u32 { DM_FILE_CHANGES_MAX = 3 };

i32 dm_module_init();
i32 dm_module_uninit();

void dm_init(p2sp_data_manager *dm, task *t);
void dm_fill_dispatcher_ops(p2sp_data_manager *dm, dispatcher_ops *ops);
void dm_stop(p2sp_data_manager *dm);
i32 dm_set_names(p2sp_data_manager *dm, const char *given_name, const char *directory,
                 const char *url, const char *ref_url);
i32 dm_set_urls(p2sp_data_manager *dm, const char *url, const char *ref_url);
void dm_set_origin(p2sp_data_manager *dm, resource *origin);
i32 dm_load_cfg(p2sp_data_manager *dm, const char *cfg_path);
void dm_set_cid(p2sp_data_manager *dm, const u8 cid[20]);
void dm_set_gcid(p2sp_data_manager *dm, const u8 gcid[20]);
// The suffix must pass the file-name check (else it is not taken: 4202).
i32 dm_set_file_suffix(p2sp_data_manager *dm, const char field[16]);
i32 dm_set_block_hashes(p2sp_data_manager *dm, u32 bcid_tag, const u8 *hashes, u32 count,
                        u32 block_size, u64 size);
void dm_note_hub_answer(p2sp_data_manager *dm);
void dm_on_tick(p2sp_data_manager *dm);
void dm_delete_files(p2sp_data_manager *dm);

// The origin's file was replaced by one of the same size (its validators
// changed): everything received is forgotten as for a size change. 0; 6162
// (the source is dropped) from another resource; 6161 when the file changed
// too often in this run (the task fails with it).
i32 dm_file_changed(p2sp_data_manager *dm, resource *from);
// The same for the task of a pipe (0 for a pipe of no P2SP task).
i32 dm_pipe_file_changed(data_pipe *pipe);

u32 dm_get_status(p2sp_data_manager *dm);
u64 dm_get_file_size(p2sp_data_manager *dm);
u32 dm_get_block_size(p2sp_data_manager *dm);
u32 dm_get_progress_percent(p2sp_data_manager *dm);
u64 dm_get_received_size(p2sp_data_manager *dm);
u64 dm_get_written_size(p2sp_data_manager *dm);
const char *dm_get_origin_url(p2sp_data_manager *dm);
const char *dm_get_ref_url(p2sp_data_manager *dm);
const char *dm_get_file_name(p2sp_data_manager *dm);
const char *dm_get_file_suffix(p2sp_data_manager *dm);
u32 dm_get_tcid(p2sp_data_manager *dm, u8 out[20]);
u32 dm_get_gcid(p2sp_data_manager *dm, u8 out[20]);
u32 dm_has_block_hashes(p2sp_data_manager *dm);
u32 dm_get_block_hashes(p2sp_data_manager *dm, u32 *count, const u8 **hashes);
void dm_get_source_byte_counts(p2sp_data_manager *dm, u64 *server, u64 *peer, u64 *tcp_peer);
const u64 *dm_get_file_statistics(p2sp_data_manager *dm);
u32 dm_is_vod_mode(p2sp_data_manager *dm);
// A resource goes away: it leaves every error block and the delivered map.
i32 dm_forget_resource(p2sp_data_manager *dm, resource *res);

// Pieces the task and the tests reach directly.
i32 dm_choose_file_name(p2sp_data_manager *dm);
i32 dm_set_file_size(p2sp_data_manager *dm, u64 size, resource *from);
i32 dm_put_data(p2sp_data_manager *dm, const range *r, void **buf, u32 len, u32 buf_size,
                resource *res);
void dm_range_passed(p2sp_data_manager *dm, const range *r);
void dm_range_failed(p2sp_data_manager *dm, const range *r);
void dm_finish_check(p2sp_data_manager *dm);
