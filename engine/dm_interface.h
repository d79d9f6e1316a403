// The data interface: the handle through which a data pipe reaches the data of
// its task, and the table of twelve operations behind it (one table per kind
// of task data). A pipe never calls a slot itself: it goes through the
// wrappers below, which give neutral answers for a pipe without a handle or a
// table with an empty slot. Engine thread only.
//
// Ownership: the connect manager owns the handle (one inside its own record);
// every pipe it creates points to it. The tables are static and filled by
// data_iface_build_all at the connect manager's module start (the engine's
// start refuses an incomplete one) and emptied by data_iface_clear_all.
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
// The slots a data manager provides (3, 4, 5 and 7 to 11).
typedef u64 (*dm_get_file_size_fn)(data_pipe *pipe);
typedef i32 (*dm_set_file_size_fn)(data_pipe *pipe, u64 size);
typedef i32 (*dm_get_data_buffer_fn)(data_pipe *pipe, void **buf, u32 *len);
typedef i32 (*dm_put_data_fn)(data_pipe *pipe, const range *r, void **buf, u32 data_len,
                              u32 buf_size, resource *source);
typedef i32 (*dm_read_data_fn)(data_pipe *pipe, range_buffer *request, dm_read_callback cb,
                               void *user_data);
typedef i32 (*dm_pipe_query_fn)(data_pipe *pipe);
typedef range_list *(*dm_get_checked_ranges_fn)(data_pipe *pipe);

struct dm_interface_ops {
    dm_change_range_fn change_range;
    i32 (*pipe_range_to_dispatch_range)(data_pipe *pipe, const range *in, range *out);
    i32 (*dispatch_range_to_pipe_range)(data_pipe *pipe, const range *in, range *out);
    dm_get_file_size_fn get_file_size;
    dm_set_file_size_fn set_file_size;
    dm_get_data_buffer_fn get_data_buffer;
    i32 (*free_data_buffer)(data_pipe *pipe, void **buf, u32 len);
    dm_put_data_fn put_data;
    dm_read_data_fn read_data;
    dm_pipe_query_fn notify_range_done;
    dm_pipe_query_fn get_file_type;
    dm_get_checked_ranges_fn get_checked_ranges;
};

struct dm_interface {
    u32 kind;
    i32 file_index;
    void *context;
    const dm_interface_ops *ops;
};

// What a data manager provides to its kind's table: slots 3, 4, 5 and 7 to
// 11 (the range slots and the buffer return are the table's own).
struct dm_data_ops {
    dm_get_file_size_fn get_file_size;
    dm_set_file_size_fn set_file_size;
    dm_get_data_buffer_fn get_data_buffer;
    dm_put_data_fn put_data;
    dm_read_data_fn read_data;
    dm_pipe_query_fn notify_range_done;
    dm_pipe_query_fn get_file_type;
    dm_get_checked_ranges_fn get_checked_ranges;
};

// Tables (engine thread). The getters give the address of the static tables.
// A built table has all twelve slots or is left empty: a table with an empty
// slot would have a pipe's data dropped with a success answer.
dm_interface_ops *dm_interface_get_p2sp_ops();
dm_interface_ops *dm_interface_get_bt_sub_file_ops();
dm_interface_ops *dm_interface_get_bt_piece_ops();
// The eMule table (kinds 3 and 4: the eMule file and its part manager).
dm_interface_ops *dm_interface_get_emule_ops();
// The P2SP table from the P2SP data manager's operations. Null (no data
// manager in this engine) leaves the table empty and answers 0; a dm with an
// empty slot leaves it empty and answers INVALID_ARGUMENT.
i32 dm_interface_build_p2sp_ops(const dm_data_ops *dm);
// The eMule table from the eMule data manager's operations, as the P2SP one.
i32 dm_interface_build_emule_ops(const dm_data_ops *dm);
void dm_interface_set_emule_data_ops(const dm_data_ops *dm);
void dm_interface_build_bt_sub_file_ops();
void dm_interface_build_bt_piece_ops();
// 1 when every slot of ops is set, else 0 (also for null).
i32 dm_interface_table_complete(const dm_interface_ops *ops);
// The P2SP data manager installs its operations here (null takes them back);
// data_iface_build_all builds the P2SP table from them.
void dm_interface_set_p2sp_data_ops(const dm_data_ops *dm);
// Builds the tables (the connect manager's module start); the first error,
// with every table then empty.
i32 data_iface_build_all();
// Empties the tables and forgets every change-range handler.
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
