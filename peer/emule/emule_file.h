// The eMule data manager: one per eMule task. It stores the file through an
// engine file record (file_info) under "<name>.qv" with its progress file
// "<name>.qv.cfg", feeds the dispatcher at most 300 MiB of the file at a time,
// takes the pipes' data through the eMule data-interface table, and checks
// the data by ed2k parts of 9,728,000 bytes with MD4 (the part checker)
// instead of the engine's own block hashes. A part that fails is fetched
// again; one that keeps failing fails the task with 102.
//
// Ownership: the task owns the record; the record owns its file record, its
// lists, its part hashes and its unit buffer. The file record is closed
// before the task is freed (emule_file_close, then the file-closed callback).
// Engine thread only.
#pragma once

#include "base/kx_digest.h"
#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/correct_manager.h"
#include "engine/data_receiver.h"
#include "engine/dispatcher.h"
#include "engine/file_info.h"
#include "engine/range.h"
#include "engine/resource.h"
#include "peer/emule/ed2k_link.h"

struct emule_task;
struct emule_file;

enum : u32 {
    EMULE_WINDOW_BYTES = 314572800, // 300 MiB
    EMULE_READ_RETRY_MS = 1000,     // data received, not yet readable
    EMULE_UNREADABLE_RETRY_MS = 5000,
    EMULE_TARGET_CHECK_CHUNK = 1048576,
};

enum : i32 {
    EMULE_ERR_PART_GIVEN_UP = 102,
    EMULE_ERR_TARGET_TAKEN = 4222, // the final name belongs to a file this task did not make
};

// Checks the parts with MD4, one part at a time, one data unit at a time.
struct emule_part_checker {
    emule_file *file;
    kx_list pending; // part indexes (pointer-sized words) in queueing order
    i32 part;        // in progress; -1 none
    range_buffer request;
    u8 *unit_buf; // one data unit
    u32 unit;     // the unit being read
    u32 last_unit;
    kx_md4_ctx md4;
    u8 *part_hashes; // 16 bytes each, in part order; null until known
    u32 part_hash_bytes;
    u8 hub_hash[20];
    u32 hub_hash_len;
    u32 retry_timer; // 0 none
    u32 read_queued; // a unit read is at the file worker
    // Without part hashes the parts' own digests are kept until every part
    // has one; the file's ed2k hash then decides for all of them at once.
    u8 *computed;   // 16 bytes per part
    u8 *have;       // one byte per part
};

struct emule_file {
    file_info fi;
    emule_task *task;
    u32 ids_known;
    u8 cid[20];
    u8 gcid[20];
    u8 ed2k_hash[16];
    u64 size;
    u8 *part_bits; // one bit per part (size / P + 1 bits), lowest bit first
    u32 part_bit_count;
    range_list priority;
    range_list taken;
    range_list window;
    emule_part_checker checker;
    res_range_map res_ranges;
    correct_manager correct;
    u32 complete_file_present;
    u32 finishing;
    u32 destroy_pending;
    u32 close_pending;
    u64 window_end;
    u64 server_bytes;
    u64 peer_bytes;
    u64 class105_bytes;
    u64 cdn_bytes;
    char target_name[ED2K_NAME_SIZE]; // the final name, without ".qv"
};

// ---- module ----
// Installs the eMule data-interface table (kinds 3 and 4) and the pipes'
// owner getter; the uninit takes them back.
i32 emule_file_module_init();
void emule_file_module_uninit();

// ---- life ----
// Sets up the record for the link's file in directory (ending in a
// separator): names, size, part hashes of the link, progress loaded when the
// data file and its progress file are there. name: the final name (already a
// clean file name). 0 or an error; on an error emule_file_destroy still frees
// what was made.
i32 emule_file_create(emule_file *f, emule_task *task, const ed2k_link *link, const char *name,
                      const char *directory);
// Closes the file record (flushing it); the task's file-closed handling follows.
void emule_file_close(emule_file *f);
// Frees what the record holds besides the file record (after it was closed).
void emule_file_destroy(emule_file *f);
void emule_file_fill_dispatcher_ops(emule_file *f, dispatcher_ops *ops);

// The ids from the hub: stored, and the file record stops hashing blocks of its own.
void emule_file_set_ids(emule_file *f, const u8 cid[20], const u8 gcid[20]);
// Part hashes from the link or the hub: taken only when none are known yet,
// their count fits the size and their MD4 is the file's ed2k hash. 1 taken,
// 0 refused or already known; 1025 when memory runs out.
i32 emule_file_set_part_hashes(emule_file *f, const u8 *hashes, u32 bytes);
void emule_file_set_hub_hash(emule_file *f, const u8 *hash, u32 len);
// A resource goes away: it leaves the error blocks and the supplier map.
void emule_file_forget_resource(emule_file *f, resource *res);

// Whether `path` holds the whole file that hash and size name, read a chunk
// at a time: 1 yes, 0 no (or unreadable). Blocking; see emule_target_check.
u32 emule_file_matches(const char *path, u64 size, const u8 hash[16]);
// The ed2k hash of part hashes (count of them) for a file of size bytes: MD4
// over them, the empty part's hash added for a whole number of parts. 1 when
// it equals hash.
u32 emule_part_hashes_match(const u8 *hashes, u32 count, u64 size, const u8 hash[16]);

// ---- getters for the reporter and the task ----
u64 emule_file_get_file_size(emule_file *f);
i32 emule_file_get_gcid(emule_file *f, u8 out[20]); // 1 when the ids are known
void emule_file_get_source_bytes(emule_file *f, u64 *server, u64 *peer, u64 *class105, u64 *cdn);
void emule_file_get_ed2k_hash(emule_file *f, u8 out[16]);
void emule_file_get_part_hashes(emule_file *f, u8 **hashes, u32 *length);
void emule_file_get_hub_hash(emule_file *f, u8 **hash, u32 *length);
i32 emule_file_get_cid(emule_file *f, u8 out[20]);          // 1 when known or computed
i32 emule_file_compute_gcid(emule_file *f, u8 out[20]);     // 1 from verified block hashes
u32 emule_file_get_block_size(emule_file *f);
i32 emule_file_get_block_hashes(emule_file *f, u32 *count, u8 **hashes); // 1 when every block is verified
u32 emule_file_part_checked(emule_file *f, u32 part);

// ---- the part checker ----
i32 emule_part_init(emule_part_checker *c, emule_file *f);
void emule_part_uninit(emule_part_checker *c);
// A range was just stored: its parts that are wholly received are queued.
void emule_part_queue_received(emule_part_checker *c, const range *r);
// At creation: every part touched by received data and not checked is queued.
void emule_part_queue_unverified(emule_part_checker *c);
void emule_part_check_next(emule_part_checker *c);
// Test seam: the unit range of part i of a file of size bytes.
range emule_part_unit_range(u64 size, u32 part);
