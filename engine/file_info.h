// One file the engine writes: its names and folder, size and block layout,
// content identifiers (CID, GCID, block hashes), the ranges received, written
// and verified, the data still in memory, its data file in the file manager,
// its progress file and byte counters by source.
//
// Engine thread only: every function here, the file manager's completions and
// the owner's callbacks run there. The record owns its lists, its block table,
// the buffers held in its receiver and in `pending_writes`; the owner owns
// the record and releases it with file_info_uninit once `on_closed` was called. While `closing` is set no
// callback is called.
//
// Receiving, flushing and block checks: engine/file_info_data.h; the progress
// file: engine/progress_file.h.
#pragma once

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/data_receiver.h"
#include "engine/range.h"

struct fm_file;
struct file_info;
struct resource;

enum : i32 {
    FILE_INFO_TEXT_TOO_LONG = 6152,
    FILE_INFO_NO_DIRECTORY = 6155,
    FILE_INFO_NO_NAME = 6156,
    FILE_INFO_OPEN_REFUSED = 6158,
    FILE_INFO_CID_NO_MEMORY = 6194,
    FILE_INFO_CID_READ_FAILED = 6195,
    // on_open_result codes
    FILE_INFO_OPEN_FAILED = 107,
    FILE_INFO_DISK_FULL = 112,
    // on_status codes
    FILE_INFO_WRITE_FAILED = 108,
    FILE_INFO_NO_BLOCK_TABLE = 110,
    FILE_INFO_NO_CHECK_MEMORY = 111,
    FILE_INFO_STALE_READ = 6151,
};

enum : u32 {
    FILE_INFO_TEXT_FIELD = 256, // name, directory, given name (with the terminator)
    FILE_INFO_URL_FIELD = 512,
    // The one limit for a data file's current name (".qv" included, no
    // terminator): it fits the file manager's record and the progress file's
    // reader, so every name the engine takes can be opened, saved and read back.
    FILE_INFO_NAME_MAX = 247,
    FILE_INFO_DIR_MAX = 255,
    FILE_INFO_URL_MAX = 511,
    FILE_INFO_HASH_SIZE = 20,
    FILE_INFO_CHECK_LANES = 16, // blocks one check hashes at most
    FILE_INFO_STATS = 17,
    FILE_INFO_CID_SAMPLE = 20480,
    FILE_INFO_CID_WHOLE_MAX = 61440,
    // While writes stream in, the progress file is saved at most this often
    // (each save syncs the data file first); the last writes before a close
    // or the file's end are always saved.
    FILE_INFO_CFG_SAVE_INTERVAL_MS = 1000,
    FILE_INFO_MAX_BLOCKS = 1u << 20, // the largest block table (a 2 TiB file)
};

struct file_info_callbacks {
    void (*on_open_result)(void *user_data, file_info *fi, i32 code);
    void (*on_closed)(void *user_data, file_info *fi);
    void (*on_range_checked)(void *user_data, file_info *fi, const range *r, u32 ok);
    void (*on_status)(void *user_data, file_info *fi, i32 code);
    void (*reserved)(void *user_data, file_info *fi);
};

struct file_info_blocks {
    u32 bcid_tag;
    u32 block_count;
    u8 *hashes; // block_count x 20 bytes
    u8 *bitmap; // ceil(block_count / 8) bytes, block i = bit i & 7 of byte i / 8
};

struct file_info {
    char name[FILE_INFO_TEXT_FIELD];
    char directory[FILE_INFO_TEXT_FIELD];
    char given_name[FILE_INFO_TEXT_FIELD];
    u32 temp_name;
    kx_file_handle cfg_handle; // unused: the progress file is rewritten whole
    u64 file_size;
    u32 block_size;
    u32 units_per_block;
    u32 cid_known;
    u8 cid[FILE_INFO_HASH_SIZE];
    u32 gcid_known;
    u8 gcid[FILE_INFO_HASH_SIZE];
    u32 block_verify;
    u32 hashes_given;
    u32 block_hashing;
    file_info_blocks blocks;
    u32 bitmap_loaded;
    char url[FILE_INFO_URL_FIELD];
    char ref_url[FILE_INFO_URL_FIELD];
    range_list verified;
    range_list written;
    data_receiver receiver;
    kx_list pending_writes; // range_buffer*
    kx_list check_queue;    // block indexes (as pointer-sized words), ascending
    // The blocks of the check in flight, hashed side by side; -1 a slot not
    // used or abandoned (its result is not applied).
    i32 check_blocks[FILE_INFO_CHECK_LANES];
    struct fm_file *fm_file;
    file_info_callbacks callbacks;
    void *user_data;
    range_list tolerated;
    u32 tolerate_state; // 1 undecided, 2 media, 3 not media
    u32 closing;
    u64 stats[FILE_INFO_STATS];
    u32 reverified;

    // Bits of the bitmap that the progress file vouched for; blocks outside
    // it that passed before the block hashes were given are checked again.
    u8 *loaded_bitmap;
    u32 loaded_bitmap_len;
    u32 check_in_flight; // a block's read-back hash is at the file manager
    // Write batches at the file manager carry a sequence number, oldest
    // first; ranges discarded or cleared while batches are out are kept with
    // the next number, so a batch handed over before that does not mark them
    // written when it completes.
    u32 batch_seq;
    kx_list batches_out;  // sequence numbers (pointer-sized words)
    kx_list stale_ranges; // file_info_stale*
    u32 cfg_saved_units; // written units the last progress file named
    u32 cfg_saved_tick;  // when it was saved (ms tick)
    // A save waits for a sync queued behind the writes it names: the ranges
    // written when it was asked for, named once the sync is done.
    u32 sync_pending;
    range_list sync_snapshot;
    u32 cfg_save_seq;  // progress-file saves so far
    u32 sync_save_seq; // cfg_save_seq when the pending sync was asked for
    struct fm_file *closing_file; // the data file while its close is on its way
};

// ---- module ----
// The setting "file_info.cfg_save_interval_ms" (FILE_INFO_CFG_SAVE_INTERVAL_MS).
i32 file_info_module_init();
u32 file_info_cfg_save_interval();
i32 file_info_pool_create();
i32 file_info_pool_destroy();
i32 file_info_alloc(file_info **out);
void file_info_free(file_info *fi);

// ---- life ----
void file_info_init(file_info *fi, void *user_data);
void file_info_set_callbacks(file_info *fi, const file_info_callbacks *cb);
void file_info_uninit(file_info *fi);
void file_info_set_block_verify(file_info *fi, u32 on);
void file_info_set_block_hashing(file_info *fi, u32 on);

// ---- names and paths (6152 when too long; the field then unchanged) ----
i32 file_info_set_paths(file_info *fi, const char *given_name, const char *directory);
// At most FILE_INFO_NAME_MAX bytes, and the progress file's path
// (directory, name, ".cfg") must fit the path limit.
i32 file_info_set_file_name(file_info *fi, const char *name);
i32 file_info_set_urls(file_info *fi, const char *url, const char *ref_url);
void file_info_mark_temp_name(file_info *fi);
void file_info_strip_temp_suffix(file_info *fi);
u32 file_info_get_file_name(file_info *fi, char **out);
u32 file_info_get_given_name(file_info *fi, char **out);
u32 file_info_get_directory(file_info *fi, char **out);
u32 file_info_get_url(file_info *fi, char **out);
u32 file_info_get_ref_url(file_info *fi, char **out);
// Writes "directory name suffix" into out (KX_PATH_MAX bytes); 6152 when it does not fit.
i32 file_info_path(const file_info *fi, const char *suffix, char *out);

// ---- sizes, blocks, identifiers ----
u32 file_info_block_size_for(u64 size);
i32 file_info_set_file_size(file_info *fi, u64 size);
// Hashes from outside. Refused (1624, nothing changes) for a zero size or
// block size, a block size that is not whole units, or a count other than
// ceil(size / block_size).
i32 file_info_set_block_hashes(file_info *fi, u64 size, u32 bcid_tag, const u8 *hashes, u32 count,
                               u32 block_size);
u64 file_info_get_file_size(const file_info *fi);
u32 file_info_has_file_size(const file_info *fi);
u32 file_info_get_block_size(const file_info *fi);
u32 file_info_get_block_count(const file_info *fi);
const u8 *file_info_get_block_hashes(const file_info *fi);
u32 file_info_has_block_hashes(const file_info *fi);
// The range of block b (cut at the end of a known file); num 0 beyond the table.
range file_info_block_range(const file_info *fi, u32 b);
u32 file_info_block_bit(const file_info *fi, u32 b);
void file_info_set_block_bit(file_info *fi, u32 b, u32 on);
void file_info_clear_bitmap(file_info *fi);
void file_info_set_cid(file_info *fi, const u8 cid[20]);
void file_info_set_gcid(file_info *fi, const u8 gcid[20]);
void file_info_clear_cid(file_info *fi);
void file_info_clear_gcid(file_info *fi);
u32 file_info_get_cid(const file_info *fi, u8 out[20]);
u32 file_info_get_gcid(const file_info *fi, u8 out[20]);
u32 file_info_has_cid(const file_info *fi);
u32 file_info_has_gcid(const file_info *fi);
u32 file_info_compute_cid(file_info *fi, u8 out[20], i32 *error);
u32 file_info_compute_gcid(file_info *fi, u8 out[20]);
u32 file_info_check_cid(file_info *fi, i32 *error);
u32 file_info_check_gcid(file_info *fi);
u32 file_info_all_blocks_verified(const file_info *fi);
i32 file_info_cid_sample_ranges(u64 size, range_list *out);

// ---- ranges and progress ----
u64 file_info_get_received_size(const file_info *fi);
u64 file_info_get_written_size(const file_info *fi);
// 100 only when complete with no block check pending; 99 for anything above 100.
u32 file_info_get_progress_percent(const file_info *fi);
u32 file_info_is_complete(const file_info *fi);
// 1 while a block check is at the file worker or blocks wait for one.
u32 file_info_checks_pending(const file_info *fi);
u32 file_info_is_range_received(const file_info *fi, const range *r);
u32 file_info_is_range_written(const file_info *fi, const range *r);
u32 file_info_is_range_verified(const file_info *fi, const range *r);
u32 file_info_is_range_buffered(const file_info *fi, const range *r);
u32 file_info_written_includes(const file_info *fi, const range_list *list);
range_list *file_info_get_received_ranges(file_info *fi);
range_list *file_info_get_verified_ranges(file_info *fi);
i32 file_info_add_verified_range(file_info *fi, const range *r);

// ---- byte counters ----
void file_info_add_peer_bytes(file_info *fi, resource *res, u32 bytes);
void file_info_add_failed_bytes(file_info *fi, resource *res, u32 bytes);
void file_info_add_discarded_bytes(file_info *fi, u32 bytes);
const u64 *file_info_get_statistics(const file_info *fi);

// ---- media tolerance ----
u32 file_name_has_known_extension(const char *name);
u32 file_name_is_media(const char *name);
u32 file_info_tolerate_bad_range(file_info *fi, const range *r);

// ---- data file ----
i32 file_info_open_file(file_info *fi);
i32 file_info_resize_file(file_info *fi, u64 size);
u32 file_info_is_open(const file_info *fi);
i32 file_info_close(file_info *fi);
// Moves the data file to its final name (or back to the ".qv" name), over
// any file of that name in one step.
i32 file_info_rename_final(file_info *fi);
i32 file_info_delete_cfg(file_info *fi);
i32 file_info_delete_data_file(file_info *fi);

// Calls a callback unless the record is closing.
void file_info_report_status(file_info *fi, i32 code);
