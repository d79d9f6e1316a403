/*
 * Stores the ranges callers pass in and converts at both edges: a range goes through held() before
 * it is kept, added or deleted, and through dm_interface_to_dispatch_range on its way out. The two
 * lists and the current range can therefore be compared directly. pipe_init leaves the data
 * interface null, so pipe_set_dm_interface comes before the calls that convert. The task behind a
 * pipe is found through a per-kind getter, registered from outside.
 */
#include "engine/data_pipe.h"

#include "engine/dm_interface.h"

namespace {

pipe_owner_task_fn g_p2sp_task = nullptr;
pipe_owner_task_fn g_bt_task = nullptr;
pipe_owner_task_fn g_emule_task = nullptr;

// The held form of r (slot 2); {0,0} when the pipe cannot convert.
range held(data_pipe *pipe, const range *r) {
    range out = {0, 0};
    pipe_di_range_out(pipe, r, &out);
    return out;
}

} // namespace

// Both BitTorrent kinds share one getter, and so do both eMule kinds: setting or clearing it under
// either kind does so for the other as well.
void pipe_set_owner_task_getter(u32 dm_kind, pipe_owner_task_fn fn) {
    if (dm_kind == DM_KIND_P2SP) g_p2sp_task = fn;
    if (dm_kind == DM_KIND_BT_SUB_FILE || dm_kind == DM_KIND_BT_PIECE) g_bt_task = fn;
    if (dm_kind == DM_KIND_EMULE || dm_kind == DM_KIND_EMULE_SECOND) g_emule_task = fn;
}

pipe_owner_task_fn pipe_owner_task_getter(u32 dm_kind) {
    if (dm_kind == DM_KIND_P2SP) return g_p2sp_task;
    if (dm_kind == DM_KIND_BT_SUB_FILE || dm_kind == DM_KIND_BT_PIECE) return g_bt_task;
    if (dm_kind == DM_KIND_EMULE || dm_kind == DM_KIND_EMULE_SECOND) return g_emule_task;
    return nullptr;
}

void pipe_init(data_pipe *pipe, i32 type, struct resource *res, void *owner) {
    pipe->type = type;
    pipe->start_tick = 0;
    pipe->speed = 0;
    pipe->effective_speed = 0;
    pipe->slow_strikes = 0;
    pipe->max_speed = 0;
    // A new pipe counts as able to take ranges and as ready; the dispatcher sorts pipes by these
    // two words, and one without range support is offered the whole file instead of a block.
    pipe->range_support = 1;
    pipe->ready = 1;
    pipe->state = 0;
    range_list_init(&pipe->available);
    range_list_init(&pipe->assigned);
    pipe->current = range{0, 0};
    pipe->retry = range{0, 0};
    pipe->abandoned = 0;
    pipe->global_drop = 0;
    pipe->global_entry = nullptr;
    pipe->waiting_buffer = 0;
    pipe->asked = 0;
    pipe->last_data_tick = -1;
    pipe->resource = res;
    pipe->dm = nullptr;
    pipe->owner = owner;
}

// Gives back the list nodes only; the record itself stays with its holder.
void pipe_uninit(data_pipe *pipe) {
    range_list_clear(&pipe->available);
    range_list_clear(&pipe->assigned);
}

void pipe_set_waiting_buffer(data_pipe *pipe, u32 flag) {
    pipe->waiting_buffer = flag;
}

void pipe_set_dm_interface(data_pipe *pipe, dm_interface *dm) {
    pipe->dm = dm;
}

i32 pipe_get_file_index(const data_pipe *pipe) {
    return dm_interface_get_file_index(pipe->dm);
}

// An idle pipe yields {0,0}, so callers test num to see whether there is a range.
void pipe_get_dispatch_range(data_pipe *pipe, range *out) {
    *out = range{0, 0};
    if (pipe->current.num == 0) return;
    dm_interface_to_dispatch_range(pipe, &pipe->current, out);
}

void pipe_set_current_range(data_pipe *pipe, const range *r) {
    pipe->current = held(pipe, r);
}

void pipe_clear_current_range(data_pipe *pipe) {
    range none = {0, 0};
    pipe->current = held(pipe, &none);
}

i32 pipe_add_available_range(data_pipe *pipe, const range *r) {
    range h = held(pipe, r);
    return range_list_add(&pipe->available, &h, nullptr, nullptr);
}

i32 pipe_add_assigned_range(data_pipe *pipe, const range *r) {
    range h = held(pipe, r);
    return range_list_add(&pipe->assigned, &h, nullptr, nullptr);
}

// Counts separate runs, not units or calls: adding units 0 to 4 and then 5 to 9 leaves one run.
u32 pipe_available_range_count(const data_pipe *pipe) {
    return pipe->available.node_count;
}

u32 pipe_assigned_range_count(const data_pipe *pipe) {
    return pipe->assigned.node_count;
}

// The dispatcher checks a range against this list only when the list has runs, so clearing it
// lifts that limit rather than barring every range.
void pipe_clear_available_ranges(data_pipe *pipe) {
    range_list_clear(&pipe->available);
}

void pipe_clear_assigned_ranges(data_pipe *pipe) {
    range_list_clear(&pipe->assigned);
}

// Only looks at the head; the range stays assigned until pipe_remove_assigned_range takes it out.
void pipe_get_first_assigned_range(data_pipe *pipe, range *out) {
    *out = range{0, 0};
    if (!pipe->assigned.head) return;
    range first = {pipe->assigned.head->index, pipe->assigned.head->num};
    dm_interface_to_dispatch_range(pipe, &first, out);
}

i32 pipe_remove_assigned_range(data_pipe *pipe, const range *r) {
    range h = held(pipe, r);
    return range_list_delete(&pipe->assigned, &h, nullptr, nullptr);
}

i32 pipe_trim_assigned_ranges(data_pipe *pipe) {
    return range_list_intersect_with(&pipe->assigned, &pipe->available);
}

// The owner word means something different for each kind of handle, so the kind picks the getter.
// The result is also null while no getter is set for that kind.
task *pipe_get_task(data_pipe *pipe) {
    if (!pipe || !pipe->dm || !pipe->owner) return nullptr;
    pipe_owner_task_fn get = pipe_owner_task_getter(pipe->dm->kind);
    return get ? get(pipe->owner) : nullptr;
}
