/*
 * Closes the slowest working pipes of one connect manager, and builds and reads the peer
 * capability byte. In cm_speed_filter, cm_filter_reset records speed, threshold and tick, both
 * working lists are sorted fastest first, and filter_list walks each from its tail, asking
 * cm_filter_is_slow about each candidate. The reset must come first, because the later steps read
 * what it records.
 */
#include "sources/cm_filter.h"

#include "base/kx_net.h"
#include "base/kx_time.h"
#include "engine/data_pipe.h"
#include "engine/resource.h"
#include "sources/cm_settings.h"
#include "sources/connect_manager.h"

namespace {

data_pipe *pipe_of(kx_list_node *n) {
    return static_cast<data_pipe *>(n->item);
}

// Rebuilds `list` ordered by effective speed, highest first; a pipe equal to
// others goes ahead of those already placed.
void sort_by_speed(kx_list *list) {
    kx_list sorted;
    kx_list_init(&sorted);
    void *item = nullptr;
    while (kx_list_size(list) > 0 && kx_list_pop_front(list, &item) == 0) {
        data_pipe *p = static_cast<data_pipe *>(item);
        kx_list_node *at = sorted.head.next;
        while (at != &sorted.head && pipe_of(at)->effective_speed > p->effective_speed)
            at = at->next;
        kx_list_insert(&sorted, p, at);
    }
    kx_list_swap(list, &sorted);
}

// Filters one working list from its slow end; the first pipe is never visited.
void filter_list(connect_manager *cm, kx_list *list, kx_list *used, kx_list *slow,
                 u32 *side_speed) {
    if (kx_list_size(list) == 0) return;
    u32 low = cm_setting(CMS_PIPES_NUM_LOW_LIMIT);
    u32 test_time = cm_setting(CMS_PIPE_SPEED_TEST_TIME);
    kx_list_node *n = list->head.prev;
    while (n != list->head.next && n != &list->head) {
        if (cm->pipe_count <= low) return;
        kx_list_node *prev = n->prev;
        data_pipe *p = pipe_of(n);
        // Pipes that are not downloading or are still inside the test time are stepped over; they
        // do not end the walk.
        if (p->state != CM_PIPE_DOWNLOADING || cm_pipe_age(p, cm->filter.tick) < test_time) {
            n = prev;
            continue;
        }
        // The list is sorted, so nothing nearer the head has a lower effective speed and the walk
        // can end. A pipe still collecting strikes ends it too.
        if (!cm_filter_is_slow(&cm->filter, p)) return;
        *side_speed = *side_speed > p->speed ? *side_speed - p->speed : 0;
        // Read before the close, after which p is not touched again.
        resource *res = p->resource;
        kx_list_erase(list, n);
        cm_close_pipe(cm, p);
        if (res && res->pipe_count == 0) cm_move_res(used, slow, res);
        n = prev;
    }
}

u32 g_local_cap_ip = 0;
u8 g_local_cap = 0;
bool g_local_cap_known = false;

} // namespace

u32 cm_now() {
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

u32 cm_pipe_age(const data_pipe *pipe, u32 now) {
    // The signed difference survives the 32-bit tick wrapping: start 0xFFFFFFF0 and now 0x10 give
    // 32.
    i32 d = (i32)(now - pipe->start_tick);
    return d < 0 ? 0 : (u32)d;
}

void cm_filter_reset(cm_filter *f, u32 speed) {
    f->task_speed = speed;
    f->threshold = (u32)((u64)speed * cm_setting(CMS_TASK_SPEED_FILTER_RATIO) / 100);
    f->tick = cm_now();
}

// With task speed 1000 and ratio 90 the threshold is 900: a pipe at 150 would leave 850 and is
// kept, one at 50 leaves 950 and may go. A pipe at 0 is droppable whatever the threshold.
u32 cm_filter_is_slow(cm_filter *f, data_pipe *pipe) {
    u32 s = pipe->speed;
    // Droppable unless the rest would stay at or below the threshold.
    bool droppable = !(s != 0 && (i64)f->threshold >= (i64)f->task_speed - (i64)s);
    bool slow = droppable && s <= cm_setting(CMS_FILT_SPEED);
    if (!slow) {
        pipe->slow_strikes = 0;
        return 0;
    }
    // A pipe that was once fast is spared at first: with a limit of 3, three slow calls return 0
    // and the fourth returns 1.
    if (pipe->max_speed > cm_setting(CMS_FILT_MAX_SPEED) &&
        pipe->slow_strikes < cm_setting(CMS_FILT_MAX_SPEED_TIME)) {
        pipe->slow_strikes++;
        return 0;
    }
    return 1;
}

void cm_sort_working_pipes(connect_manager *cm) {
    sort_by_speed(&cm->working_server_pipes);
    sort_by_speed(&cm->working_peer_pipes);
}

void cm_speed_filter(connect_manager *cm) {
    cm_filter_reset(&cm->filter, cm->server_speed + cm->peer_speed);
    cm_sort_working_pipes(cm);
    // Both sides share one pipe floor, so the side filtered first can use up what may be closed;
    // parity picks that side.
    if (cm->step_count & 1) {
        filter_list(cm, &cm->working_peer_pipes, &cm->used_peer_res, &cm->slow_peer_res,
                    &cm->peer_speed);
        filter_list(cm, &cm->working_server_pipes, &cm->used_server_res, &cm->slow_server_res,
                    &cm->server_speed);
    } else {
        filter_list(cm, &cm->working_server_pipes, &cm->used_server_res, &cm->slow_server_res,
                    &cm->server_speed);
        filter_list(cm, &cm->working_peer_pipes, &cm->used_peer_res, &cm->slow_peer_res,
                    &cm->peer_speed);
    }
}

void cm_make_capability(u8 *out, u32 f0, u32 f1, u32 f2, u32 f3, u32 f4, u32 f5, u32 f6) {
    const u32 flags[7] = {f0, f1, f2, f3, f4, f5, f6};
    u8 b = 0;
    // Flag i becomes bit i, so f0 and f2 give 0x05; bit 7 stays clear.
    for (u32 i = 0; i < 7; i++)
        if (flags[i]) b |= (u8)(1u << i);
    *out = b;
}

u32 cm_peer_cap_behind_nat(u32 cap) {
    return cap & CM_CAP_BEHIND_NAT ? 1 : 0;
}
u32 cm_peer_cap_same_nat(u32 cap) {
    return cap & CM_CAP_SAME_NAT ? 1 : 0;
}
u32 cm_peer_cap_direct_tcp(u32 cap) {
    return cap & CM_CAP_DIRECT_TCP ? 1 : 0;
}
u32 cm_peer_cap_udp(u32 cap) {
    return cap & CM_CAP_UDP ? 1 : 0;
}

u8 cm_local_peer_cap() {
    u32 ip = kx_get_local_ip();
    // The known flag matters because an address of 0 would match the initial cached address.
    if (!g_local_cap_known || ip != g_local_cap_ip) {
        g_local_cap = (u8)(CM_CAP_LOCAL_BASE | (kx_is_lan_ip(ip) ? CM_CAP_BEHIND_NAT : 0));
        g_local_cap_ip = ip;
        g_local_cap_known = true;
    }
    return g_local_cap;
}
