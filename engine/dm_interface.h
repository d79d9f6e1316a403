// The data interface: the handle through which a data pipe reaches the data of
// its task, and the table of twelve operations behind it (one table per kind
// of task data). A pipe never calls a slot itself: it goes through the
// wrappers below, which give neutral answers for a pipe without a handle or a
// table with an empty slot. Engine thread only.
//
// Ownership: the connect manager owns the handle (one inside its own record);
// every pipe it creates points to it. The tables are static and filled by
// data_iface_build_all at the connect manager's module start.
#pragma once

#include "base/kx_types.h"
#include "engine/range.h"

struct data_pipe;
struct resource;
struct range_buffer;
struct fm_file;

enum : u32 {
    DM_KIND_P2SP = 0,
    DM_KIND_BT_SUB_FILE = 1,
    DM_KIND_BT_PIECE = 2,
    DM_KIND_EMULE = 3,
    DM_KIND_EMULE_SECOND = 4,
    DM_KIND_NONE = 5, // what a pipe without a handle reports
};

// Completion of a read of stored data: the file manager's read contract.
typedef void (*dm_read_callback)(fm_file *file, void *user_data, range_buffer *request, i32 code,
                                 u32 bytes);

typedef i32 (*dm_change_range_fn)(data_pipe *pipe, const range *r, u32 abandon);

struct dm_interface_ops {
    dm_change_range_fn change_range;
    i32 (*pipe_range_to_dispatch_range)(data_pipe *pipe, const range *in, range *out);
    i32 (*dispatch_range_to_pipe_range)(data_pipe *pipe, const range *in, range *out);
    u64 (*get_file_size)(data_pipe *pipe);
    i32 (*set_file_size)(data_pipe *pipe, u64 size);
    i32 (*get_data_buffer)(data_pipe *pipe, void **buf, u32 *len);
    i32 (*free_data_buffer)(data_pipe *pipe, void **buf, u32 len);
    i32 (*put_data)(data_pipe *pipe, const range *r, void **buf, u32 data_len, u32 buf_size,
                    resource *source);
    i32 (*read_data)(data_pipe *pipe, range_buffer *request, dm_read_callback cb, void *user_data);
    i32 (*notify_range_done)(data_pipe *pipe);
    i32 (*get_file_type)(data_pipe *pipe);
    range_list *(*get_checked_ranges)(data_pipe *pipe);
};

struct dm_interface {
    u32 kind;
    i32 file_index;
    void *context;
    const dm_interface_ops *ops;
};

// Tables (engine thread). The getters give the address of the static tables;
// a data module may fill the slots whose operations it owns.
dm_interface_ops *dm_interface_get_p2sp_ops();
dm_interface_ops *dm_interface_get_bt_sub_file_ops();
dm_interface_ops *dm_interface_get_bt_piece_ops();
void dm_interface_build_p2sp_ops();
void dm_interface_build_bt_sub_file_ops();
void dm_interface_build_bt_piece_ops();
void data_iface_build_all();
void data_iface_clear_all();

// Slot 0 of the P2SP and sub-file tables hands a range to the pipe kind's own
// change-range by the pipe's type (201 peer, 202 HTTP, 203 FTP). Each pipe
// module registers its handler at its module start (null unregisters); a
// type without a handler does nothing and answers 0.
void dm_interface_register_change_range(i32 pipe_type, dm_change_range_fn fn);

dm_interface *dm_interface_init(dm_interface *h, u32 kind, i32 file_index, void *context,
                                const dm_interface_ops *ops);
i32 dm_interface_get_file_index(const dm_interface *h);

// Shared slots: copy a range unchanged; give a buffer back to the shared data
// buffers (the pipe is ignored and may be null; *buf is null afterwards).
i32 dm_interface_default_copy_range(data_pipe *pipe, const range *in, range *out);
i32 dm_interface_default_free_buffer(data_pipe *pipe, void **buf, u32 len);

// Pipe-side wrappers. Without a handle, or with a table that lacks the buffer
// slots, buffers come from and go back to the shared data buffers; a put
// without a handle or slot gives the buffer back and answers 0, so streamed
// data that nobody stores never leaks a buffer.
i32 dm_interface_change_range(data_pipe *pipe, const range *r, u32 abandon);
i32 dm_interface_to_dispatch_range(data_pipe *pipe, const range *in, range *out);
i32 pipe_di_range_out(data_pipe *pipe, const range *in, range *out);
u64 dm_interface_get_file_size(data_pipe *pipe);
i32 dm_interface_set_file_size(data_pipe *pipe, u64 size);
i32 dm_interface_get_buffer(data_pipe *pipe, void **buf, u32 *len);
i32 dm_interface_free_buffer(data_pipe *pipe, void **buf, u32 len);
i32 dm_interface_put_data(data_pipe *pipe, const range *r, void **buf, u32 data_len, u32 buf_size,
                          resource *source);
i32 dm_interface_notify_range_done(data_pipe *pipe);
i32 pipe_di_slot10(data_pipe *pipe);
u32 pipe_di_kind(data_pipe *pipe);
