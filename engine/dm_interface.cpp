/*
 * Routes each data pipe's requests (change range, convert range, size, buffers, storing, range
 * done) to the data manager that owns the download. A pipe's handle points at one of four
 * operation tables held here: P2SP, eMule, BitTorrent sub file and BitTorrent piece. The wrappers
 * at the end look the table up through the handle and fall back to a default when the handle,
 * table or slot is absent. P2SP and eMule tables are filled from installed data-manager
 * operations, so those have to be installed before the build; the BitTorrent tables are wired to
 * fixed functions. Handing a range over goes on through a second table, indexed by pipe type.
 */
#include "engine/dm_interface.h"

#include "engine/data_buffer.h"
#include "engine/data_pipe.h"
#include "peer/bt_dm.h"
#include "peer/p2p/p2p_pipe.h"

namespace {

// Handles keep a pointer to the table they were given, so building or clearing a table in place
// changes what pipes already attached to it will call.
dm_interface_ops g_p2sp_ops = {};
dm_interface_ops g_bt_sub_file_ops = {};
dm_interface_ops g_bt_piece_ops = {};
dm_interface_ops g_emule_ops = {};

// Change-range handlers of the pipe kinds, by type 201..203.
dm_change_range_fn g_change_range[3] = {};
// The P2SP and eMule data managers' operations, when installed.
const dm_data_ops *g_p2sp_data = nullptr;
const dm_data_ops *g_emule_data = nullptr;

// The bounds check keeps the subtraction inside the three slots: type 202 reads slot 1, while 204
// gets null. Null also means that no handler is registered for the type.
dm_change_range_fn change_range_of(i32 type) {
    if (type < PIPE_TYPE_PEER || type > PIPE_TYPE_FTP) return nullptr;
    return g_change_range[type - PIPE_TYPE_PEER];
}

// Null when the pipe, its handle or the handle's table is missing. The wrappers test the single
// slot as well, because a cleared table is still a non-null pointer.
const dm_interface_ops *ops_of(data_pipe *pipe) {
    return pipe && pipe->dm ? pipe->dm->ops : nullptr;
}

bt_dm *bt_owner(data_pipe *pipe) {
    return static_cast<bt_dm *>(pipe->owner);
}
// Reads the handle unchecked. The wrappers get here only through a table found in pipe->dm, so the
// handle exists by then; a direct caller has to ensure that itself.
u32 file_index(data_pipe *pipe) {
    return (u32)pipe->dm->file_index;
}
void *file_map(data_pipe *pipe) {
    return pipe->dm->context;
}

// P2SP: hand the range to the pipe kind.
i32 p2sp_change_range(data_pipe *pipe, const range *r, u32 abandon) {
    // With no handler for the pipe's type the range goes nowhere and the answer is still 0.
    dm_change_range_fn fn = change_range_of(pipe->type);
    return fn ? fn(pipe, r, abandon) : 0;
}

// BitTorrent sub file: ranges of the pipe count from the sub file's first unit
// inside the torrent's unit space.
i32 sub_file_change_range(data_pipe *pipe, const range *r, u32 abandon) {
    range local = {0, 0};
    // A range that cannot be converted becomes the empty range and is still handed on, so the
    // pipe's handler runs with {0, 0} rather than keeping its former range unnoticed.
    if (bt_task_range_to_file_range(file_map(pipe), file_index(pipe), r, &local) != 0)
        local = range{0, 0};
    dm_change_range_fn fn = change_range_of(pipe->type);
    return fn ? fn(pipe, &local, abandon) : 0;
}
i32 sub_file_to_dispatch(data_pipe *pipe, const range *in, range *out) {
    // A failed conversion is reported as an empty range with result 0, so callers have to look at
    // the range and not at the result. The opposite conversion below passes its error code through
    // instead.
    if (bt_task_range_to_file_range(file_map(pipe), file_index(pipe), in, out) != 0)
        *out = range{0, 0};
    return 0;
}
i32 sub_file_to_pipe(data_pipe *pipe, const range *in, range *out) {
    return bt_file_range_to_task_range(file_map(pipe), file_index(pipe), in, out);
}
u64 sub_file_size(data_pipe *pipe) {
    return bt_dm_get_sub_file_size(bt_owner(pipe), file_index(pipe));
}
i32 sub_file_set_size(data_pipe *pipe, u64 size) {
    return bt_dm_check_sub_file_size(bt_owner(pipe), file_index(pipe), size);
}
i32 bt_get_buffer(data_pipe *pipe, void **buf, u32 *len) {
    return bt_dm_get_data_buffer(bt_owner(pipe), buf, len);
}
i32 sub_file_put(data_pipe *pipe, const range *r, void **buf, u32 len, u32 size, resource *src) {
    return bt_dm_put_sub_file_data(bt_owner(pipe), file_index(pipe), r, buf, len, size, src);
}
i32 sub_file_read(data_pipe *pipe, range_buffer *req, dm_read_callback cb, void *user) {
    return bt_dm_read_data(bt_owner(pipe), req, cb, user, file_index(pipe));
}
i32 bt_range_done(data_pipe *pipe) {
    return bt_dm_notify_range_done(bt_owner(pipe), pipe);
}
i32 sub_file_type(data_pipe *pipe) {
    return (i32)bt_dm_get_sub_file_type(bt_owner(pipe), file_index(pipe));
}
range_list *sub_file_checked(data_pipe *pipe) {
    return bt_dm_get_sub_file_checked_ranges(bt_owner(pipe), file_index(pipe));
}

// BitTorrent piece store.
i32 nothing_change_range(data_pipe *, const range *, u32) {
    // A range handed to a pipe on the piece table has no effect: the pipe type's handler is not
    // called.
    return 0;
}
i32 piece_to_dispatch(data_pipe *pipe, const range *in, range *out) {
    return bt_piece_to_file_range(file_map(pipe), in, out);
}
i32 piece_to_pipe(data_pipe *pipe, const range *in, range *out) {
    // Here a failure turns into an empty range and 0, whereas piece_to_dispatch returns the
    // converter's own result.
    if (bt_file_range_to_piece_range(file_map(pipe), in, out) != 0) *out = range{0, 0};
    return 0;
}
u64 piece_size(data_pipe *pipe) {
    return bt_dm_get_torrent_size(bt_owner(pipe));
}
i32 nothing_set_size(data_pipe *, u64) {
    return 0;
}
i32 piece_put(data_pipe *pipe, const range *r, void **buf, u32 len, u32 size, resource *src) {
    return bt_dm_put_piece_data(bt_owner(pipe), r, buf, len, size, src);
}
i32 nothing_read(data_pipe *, range_buffer *, dm_read_callback, void *) {
    return 0;
}
i32 nothing_file_type(data_pipe *) {
    return 0;
}
range_list *nothing_checked(data_pipe *) {
    return nullptr;
}

// The cast relies on the common data_pipe header lying at the very start of p2p_pipe.
i32 peer_pipe_change_range(data_pipe *pipe, const range *r, u32 abandon) {
    return p2p_pipe_change_range(reinterpret_cast<p2p_pipe *>(pipe), r, abandon);
}

} // namespace

dm_interface_ops *dm_interface_get_p2sp_ops() {
    return &g_p2sp_ops;
}
dm_interface_ops *dm_interface_get_bt_sub_file_ops() {
    return &g_bt_sub_file_ops;
}
dm_interface_ops *dm_interface_get_bt_piece_ops() {
    return &g_bt_piece_ops;
}

// A table whose data-manager slots (3, 4, 5, 7 to 11) come from dm; ranges
// pass unchanged and slot 0 hands a range to the pipe kind.
static i32 build_from(const dm_data_ops *dm, dm_interface_ops *table) {
    *table = dm_interface_ops{};
    // No data manager installed is not an error: the table stays empty and the wrappers use their
    // defaults.
    if (!dm) return 0;
    // The slots are filled by position, so this order has to match the field order of
    // dm_interface_ops.
    dm_interface_ops t = {
        p2sp_change_range,
        dm_interface_default_copy_range,
        dm_interface_default_copy_range,
        dm->get_file_size,
        dm->set_file_size,
        dm->get_data_buffer,
        dm_interface_default_free_buffer,
        dm->put_data,
        dm->read_data,
        dm->notify_range_done,
        dm->get_file_type,
        dm->get_checked_ranges,
    };
    // The candidate is checked before it is published. If one operation is null, the table stays
    // empty as cleared above, never half filled.
    if (!dm_interface_table_complete(&t)) return INVALID_ARGUMENT;
    *table = t;
    return 0;
}

i32 dm_interface_build_p2sp_ops(const dm_data_ops *dm) {
    return build_from(dm, &g_p2sp_ops);
}

dm_interface_ops *dm_interface_get_emule_ops() {
    return &g_emule_ops;
}

i32 dm_interface_build_emule_ops(const dm_data_ops *dm) {
    return build_from(dm, &g_emule_ops);
}

// Only the pointer is kept, so the structure must live until the next data_iface_build_all, which
// copies its functions. Installing it does not alter a table already built.
void dm_interface_set_emule_data_ops(const dm_data_ops *dm) {
    g_emule_data = dm;
}

// A slot added to dm_interface_ops has to be added to this test too, or an incomplete table would
// pass.
i32 dm_interface_table_complete(const dm_interface_ops *o) {
    if (!o) return 0;
    const bool all = o->change_range && o->pipe_range_to_dispatch_range &&
                     o->dispatch_range_to_pipe_range && o->get_file_size && o->set_file_size &&
                     o->get_data_buffer && o->free_data_buffer && o->put_data && o->read_data &&
                     o->notify_range_done && o->get_file_type && o->get_checked_ranges;
    return all ? 1 : 0;
}

void dm_interface_set_p2sp_data_ops(const dm_data_ops *dm) {
    g_p2sp_data = dm;
}

void dm_interface_build_bt_sub_file_ops() {
    g_bt_sub_file_ops = dm_interface_ops{
        sub_file_change_range,
        sub_file_to_dispatch,
        sub_file_to_pipe,
        sub_file_size,
        sub_file_set_size,
        bt_get_buffer,
        dm_interface_default_free_buffer,
        sub_file_put,
        sub_file_read,
        bt_range_done,
        sub_file_type,
        sub_file_checked,
    };
}

void dm_interface_build_bt_piece_ops() {
    g_bt_piece_ops = dm_interface_ops{
        nothing_change_range,
        piece_to_dispatch,
        piece_to_pipe,
        piece_size,
        nothing_set_size,
        bt_get_buffer,
        dm_interface_default_free_buffer,
        piece_put,
        nothing_read,
        bt_range_done,
        nothing_file_type,
        nothing_checked,
    };
}

i32 data_iface_build_all() {
    // A peer handler registered earlier is kept; the built-in one only fills an empty slot.
    if (!g_change_range[0]) g_change_range[0] = peer_pipe_change_range;
    i32 rc = dm_interface_build_p2sp_ops(g_p2sp_data);
    if (rc == 0) rc = dm_interface_build_emule_ops(g_emule_data);
    dm_interface_build_bt_sub_file_ops();
    dm_interface_build_bt_piece_ops();
    // One failed build undoes everything, including the BitTorrent tables just filled and the
    // registered handlers.
    if (rc != 0) data_iface_clear_all();
    return rc;
}

// The installed data-manager pointers survive, so a later build can use them again. Pipe handlers
// do not: other than the peer one, which the build restores, they must be registered anew.
void data_iface_clear_all() {
    g_p2sp_ops = dm_interface_ops{};
    g_bt_sub_file_ops = dm_interface_ops{};
    g_bt_piece_ops = dm_interface_ops{};
    g_emule_ops = dm_interface_ops{};
    for (dm_change_range_fn &fn : g_change_range)
        fn = nullptr;
}

// A type outside the range is ignored silently; a second registration replaces the first.
void dm_interface_register_change_range(i32 pipe_type, dm_change_range_fn fn) {
    if (pipe_type >= PIPE_TYPE_PEER && pipe_type <= PIPE_TYPE_FTP)
        g_change_range[pipe_type - PIPE_TYPE_PEER] = fn;
}

// The table is referenced, not copied, so it must outlive the handle. The caller owns the memory
// of h, which must not be null.
dm_interface *dm_interface_init(dm_interface *h, u32 kind, i32 index, void *context,
                                const dm_interface_ops *ops) {
    h->kind = kind;
    h->file_index = index;
    h->context = context;
    h->ops = ops;
    return h;
}

// Without a handle the answer is -1, which keeps it apart from the valid index 0.
i32 dm_interface_get_file_index(const dm_interface *h) {
    return h ? h->file_index : -1;
}

i32 dm_interface_default_copy_range(data_pipe *, const range *in, range *out) {
    *out = *in;
    return 0;
}

i32 dm_interface_default_free_buffer(data_pipe *, void **buf, u32 len) {
    // Returns the buffer to the shared pool; note that data_buffer_free takes the length first.
    return data_buffer_free(len, buf);
}

i32 dm_interface_change_range(data_pipe *pipe, const range *r, u32 abandon) {
    const dm_interface_ops *ops = ops_of(pipe);
    return ops && ops->change_range ? ops->change_range(pipe, r, abandon) : 0;
}

i32 dm_interface_to_dispatch_range(data_pipe *pipe, const range *in, range *out) {
    const dm_interface_ops *ops = ops_of(pipe);
    return ops && ops->pipe_range_to_dispatch_range
               ? ops->pipe_range_to_dispatch_range(pipe, in, out)
               : 0;
}

i32 pipe_di_range_out(data_pipe *pipe, const range *in, range *out) {
    const dm_interface_ops *ops = ops_of(pipe);
    return ops && ops->dispatch_range_to_pipe_range
               ? ops->dispatch_range_to_pipe_range(pipe, in, out)
               : 0;
}

// A size of 0 also stands for a pipe with no handle or no size operation.
u64 dm_interface_get_file_size(data_pipe *pipe) {
    const dm_interface_ops *ops = ops_of(pipe);
    return ops && ops->get_file_size ? ops->get_file_size(pipe) : 0;
}

i32 dm_interface_set_file_size(data_pipe *pipe, u64 size) {
    const dm_interface_ops *ops = ops_of(pipe);
    return ops && ops->set_file_size ? ops->set_file_size(pipe, size) : 0;
}

// A table without the buffer slots lends from the shared data buffers, as for a
// pipe without a handle: answering 0 without a buffer would have the pipe write
// through a pointer nobody set.
i32 dm_interface_get_buffer(data_pipe *pipe, void **buf, u32 *len) {
    const dm_interface_ops *ops = ops_of(pipe);
    if (ops && ops->get_data_buffer) return ops->get_data_buffer(pipe, buf, len);
    return data_buffer_alloc(len, buf);
}

i32 dm_interface_free_buffer(data_pipe *pipe, void **buf, u32 len) {
    const dm_interface_ops *ops = ops_of(pipe);
    if (ops && ops->free_data_buffer) return ops->free_data_buffer(pipe, buf, len);
    return data_buffer_free(len, buf);
}

i32 dm_interface_put_data(data_pipe *pipe, const range *r, void **buf, u32 data_len, u32 buf_size,
                          resource *source) {
    const dm_interface_ops *ops = ops_of(pipe);
    if (ops && ops->put_data) return ops->put_data(pipe, r, buf, data_len, buf_size, source);
    // Nobody stores this pipe's data: the buffer goes back to the shared pool,
    // as a taken-over buffer would, so the pipe never leaks it.
    if (buf && *buf) data_buffer_free(buf_size, buf);
    return 0;
}

i32 dm_interface_notify_range_done(data_pipe *pipe) {
    const dm_interface_ops *ops = ops_of(pipe);
    return ops && ops->notify_range_done ? ops->notify_range_done(pipe) : 0;
}

i32 pipe_di_slot10(data_pipe *pipe) {
    const dm_interface_ops *ops = ops_of(pipe);
    return ops && ops->get_file_type ? ops->get_file_type(pipe) : 0;
}

u32 pipe_di_kind(data_pipe *pipe) {
    return pipe && pipe->dm ? pipe->dm->kind : DM_KIND_NONE;
}
