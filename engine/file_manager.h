// The file manager: asynchronous open, resize, read, write and close of the
// engine's data files on the file workers (device operations 520-523).
//
// Engine thread only: every function and every callback runs there. Per file
// at most one read and one write are in flight; writes keep their order, a
// resize waits for the writes ahead of it and re-opens the file, a close waits
// until nothing is pending. Each read and write is tried three times.
//
// Ownership: a write takes over the range_buffer records of the caller's list
// into a batch; each record's data buffer goes back to the data buffer pool
// when its write completes or is dropped (never earlier: the worker writes
// from the buffers in place, so a timed-out write keeps them until the worker
// hands the operation back, and one still out when the engine stops keeps
// them for good), and the records
// are handed to the batch callback, whose owner frees them. A read's request
// stays the caller's. The fm_file record is freed right after the close
// callback; the owner must not use it afterwards.
#pragma once

#include "base/kx_device.h"
#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_types.h"
#include "engine/data_receiver.h"

enum : i32 {
    FM_CLOSING = 6246,         // a request after file_manager_close
    FM_BATCH_DROPPED = 6247,   // a write batch dropped (resize)
    FM_READ_DROPPED = 6248,    // a read dropped (resize or close)
    FM_CLOSED_OPENING = 6251,  // the file was closed before its open finished
};

enum : u32 {
    FM_NAME_MAX = 248,                  // name bytes with the terminator
    FM_DIR_MAX = 256,                   // directory bytes with the terminator
    FM_RUN_BYTES = 1u << 20,            // bytes one gathered write carries at most
    FM_HASH_LANES = 16,                 // ranges one hash takes at most
    FM_HASH_ROOM = FM_HASH_LANES << 16, // a hash's room: 64 KiB for each range
};

struct fm_file;

// Open and resize completions; the answer of a resize callback decides
// whether the queues run on (0) afterwards.
typedef i32 (*fm_open_callback)(fm_file *file, void *user_data, i32 code);
typedef void (*fm_write_callback)(fm_file *file, void *user_data, kx_list *batch, i32 code);
typedef void (*fm_read_callback)(fm_file *file, void *user_data, range_buffer *request, i32 code,
                                 u32 bytes);
typedef void (*fm_close_callback)(fm_file *file, void *user_data, i32 code);
typedef void (*fm_sync_callback)(fm_file *file, void *user_data, i32 code);
// One range of a hash: its bytes, and the hash they continue (in) or the hash
// after them (out).
struct fm_hash_range {
    u64 pos;
    u32 len;
    kx_sha1_ctx ctx;
};
// ranges: the ranges asked for with their hashes after them (code 0), else null.
typedef void (*fm_hash_callback)(fm_file *file, void *user_data, i32 code,
                                 const fm_hash_range *ranges, u32 count);

struct fm_request;

struct fm_file {
    char name[FM_NAME_MAX];
    char directory[FM_DIR_MAX];
    u32 name_len;
    u32 dir_len;
    u64 size;     // the size the file is opened with (0 = as it is)
    u64 new_size; // asked for by the last resize
    kx_file_handle handle;
    kx_list read_queue;  // fm_op*
    kx_list write_queue; // fm_op*: writes and resizes, in order
    fm_request *close_request;
    u32 open_msg_id;
    u32 reserved;
    u32 opened;
    u32 closing;
    u32 resizing;
    u32 open_in_flight;
    u32 read_in_flight;
    u32 write_in_flight;
    u32 close_posted;
    fm_request *open_request; // the first open's request while it is posted
    kx_dev_write_pieces *pieces; // names the buffers of back-to-back writes for one
                                 // gathered write (system heap; lent while it runs)
    u32 run_ops;                 // writes the write in flight carries
    u32 side_in_flight;       // syncs and hashes at their workers; the queues run on meanwhile
    u8 *hash_block;           // a hash's context and room (system heap; lent while one runs)
};

// Settings "file_manager.open_file_timeout" (-1), "file_manager.rw_file_timeout"
// (15000) and "file_manager.close_file_timeout" (5000), in ms, -1 none.
i32 file_manager_module_init();
i32 file_manager_module_uninit();

// 1624 for a null name, directory, user data or callback; 6152 when the name,
// the directory or the path they make does not fit. Posts the open; *out is the
// record at once, the open callback comes later.
i32 file_manager_create_file(const char *name, const char *directory, u64 size, void *user_data,
                             fm_open_callback open_callback, fm_file **out);
void file_manager_set_size(fm_file *file, u64 size);
// Brings the file to exactly `size` bytes: queued reads and writes are
// dropped, the file is re-opened at that size (a file that is larger loses its
// contents and is made afresh). The callback reports like an open.
i32 file_manager_resize(fm_file *file, u64 size, void *user_data, fm_open_callback callback);
i32 file_manager_write_buffers(fm_file *file, kx_list *buffers, fm_write_callback callback,
                               void *user_data);
i32 file_manager_read(fm_file *file, range_buffer *request, fm_read_callback callback,
                      void *user_data);
i32 file_manager_close(fm_file *file, fm_close_callback callback, void *user_data);
u32 file_manager_is_opened(const fm_file *file);
// Synchronous: opens the file's path for reading, reads the request's range
// into its buffer, closes. The first error.
i32 file_manager_read_direct(fm_file *file, range_buffer *request);
// Queues a sync behind the writes queued so far (also while closing, until
// the close goes out): once they are done, what they wrote is put on the
// device and callback(file, user_data, code) follows; 6247 when a resize
// dropped it. The sync goes to the file worker (operation 524) once the
// writes ahead of it are done, and the writes behind it go on while it waits
// for the device; a resize or the close waits for it. The engine thread never
// waits for the device.
i32 file_manager_sync(fm_file *file, fm_sync_callback callback, void *user_data);
// Reads 1..FM_HASH_LANES (count) ranges of the file back on a file worker and
// hashes each, continuing from its ctx; they are hashed side by side, which
// costs the processor much less than one by one. The callback gets the hashes
// after them. The engine thread neither reads nor hashes; the writes go on
// meanwhile, and a resize or the close waits for it. FM_CLOSING after the
// close; a read that meets the file's end fails with END_OF_FILE.
i32 file_manager_hash(fm_file *file, const fm_hash_range *ranges, u32 count,
                      fm_hash_callback callback, void *user_data);
// Synchronous: puts what completed writes wrote on the device (fdatasync), so
// that a progress file may name it. 0 when the file is not open yet (nothing
// was written through it).
i32 file_manager_sync_data(fm_file *file);
