/*
 * Holds the operations shared by the task kinds: basic state, statistics, and the intake of
 * sources found by resource queries. Statistics are pulled from the task's connect manager into
 * its header, from which the task manager fills the snapshot. Found sources go to the connect
 * manager, except where a kind's registered hooks must take an address or supply a content id.
 */
#include "engine/task.h"

#include "base/kx_time.h"
#include "engine/task_manager.h"

namespace {

// Indexed by task kind; the size and both bound checks must grow together if a kind is added. The
// pointers are kept as given, so the hooks must outlive their registration.
const task_kind_hooks *g_hooks[3] = {};

const task_kind_hooks *hooks_of(const task *t) {
    return t && t->kind <= TASK_KIND_EMULE ? g_hooks[t->kind] : nullptr;
}

} // namespace

void task_register_kind_hooks(u32 kind, const task_kind_hooks *hooks) {
    if (kind <= TASK_KIND_EMULE) g_hooks[kind] = hooks;
}

void task_base_init(task *t, u32 kind) {
    t->kind = kind;
    t->state = TASK_STATE_IDLE;
    t->end_before_stop = 0;
}

void task_base_uninit(task *t) {
    cm_teardown(&t->cm);
    dispatcher_uninit(&t->dispatcher);
}

// Only marks the header. The manager no longer ticks a failed task, but it must still be stopped
// before it can be destroyed.
void task_set_failed(task *t, i32 error) {
    t->state = TASK_STATE_FAILED;
    t->error = error;
}

void task_notify_range_done(task *t, data_pipe *pipe) {
    if (t) dispatcher_on_range_done(&t->dispatcher, pipe);
}

void task_update_statistics(task *t) {
    connect_manager *cm = &t->cm;
    t->speed = cm_update_speed(cm);
    t->server_speed = cm_get_server_speed(cm);
    t->peer_speed = cm_get_peer_speed(cm);
    t->reserved = cm_get_reserved_word(cm);
    // 3 working server pipes and 2 CDN pipes are shown as 5.
    t->working_server_pipes = cm_count_working_server_pipes(cm) + cm_count_cdn_pipes(cm);
    t->connecting_server_pipes = cm_count_connecting_server_pipes(cm);
    t->working_peer_pipes = cm_count_working_peer_pipes(cm);
    t->connecting_peer_pipes = cm_count_connecting_peer_pipes(cm);
    // Stands still once the task leaves RUNNING, play-complete included.
    if (t->state == TASK_STATE_RUNNING) kx_time(&t->last_running_time);
    if (t->state == TASK_STATE_SUCCESS || t->state == TASK_STATE_FAILED) {
        // The eight report words: the first two 1, the rest 0.
        t->report_head[0] = 1;
        t->report_head[1] = 1;
        t->report_head[2] = 0;
        for (u32 &w : t->report_tail)
            w = 0;
    }
}

u32 *task_get_query_statistics(task *t) {
    return t->query_stats;
}

i32 task_on_server_res(task_requester *req, const char *url, u32 url_len, const char *referer,
                       u32 referer_len, u32 origin, u8 res_class) {
    if (!req || !req->t) return DT_ERR_INVALID_DOWNLOAD_TASK;
    task *t = req->t;
    if (!origin) {
        cm_add_server_res(&t->cm, req->file_index, url, url_len, referer, referer_len, 0,
                          res_class);
        return 0;
    }
    const task_kind_hooks *h = hooks_of(t);
    // A redirect of the origin is taken only by a P2SP task whose kind registered the hook.
    if (t->kind != TASK_KIND_P2SP || !h || !h->on_origin_redirect)
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    return h->on_origin_redirect(t, url, url_len, referer, referer_len);
}

i32 task_on_peer_res(task_requester *req, const char *peer_id, const u8 *gcid, u64 size, u32 ip,
                     u16 tcp_port, u16 udp_port, u8 capability, u8 rank, u8 res_class) {
    if (!req || !req->t) return DT_ERR_INVALID_DOWNLOAD_TASK;
    task *t = req->t;
    u8 own[20] = {};
    if (!gcid) {
        // A peer named without a content id is taken to have the task's own.
        const task_kind_hooks *h = hooks_of(t);
        // Without a content id to lend, the peer is dropped and the answer is still 0. Otherwise
        // the hook also replaces the caller's size.
        if (!h || !h->peer_content || h->peer_content(t, req->file_index, own, &size) != 0)
            return 0;
        gcid = own;
    }
    return cm_add_peer_res(&t->cm, req->file_index, peer_id, gcid, size, capability, ip, tcp_port,
                           udp_port, rank, res_class);
}
