#include "base/kx_file_worker.h"

static kx_dev_worker *g_workers[KX_FILE_WORKERS] = {nullptr, nullptr}; // engine thread only

static bool is_sized_open(const kx_msg *m) {
    if (m->op.code != KX_OP_FILE_OPEN || !m->op.param) return false;
    return static_cast<const kx_dev_open_param *>(m->op.param)->expected != 0;
}

// File worker: the operation as a first call, then later calls while it is
// not finished, still wanted and the worker is not asked to stop. An open
// given up half-way closes its handle, so nothing is left open behind it.
static i32 perform(kx_dev_worker *w, kx_msg *m) {
    i32 call = 1;
    i32 rc = kx_dev_call(&m->op, &call);
    while (!call) {
        u8 st = kx_dev_msg_state(m);
        if ((st != KX_MSG_QUEUED && st != KX_MSG_RUNNING) || !kx_dev_worker_running(w)) break;
        call = 0;
        rc = kx_dev_call(&m->op, &call);
    }
    if (call) return rc;
    if (m->op.code == KX_OP_FILE_OPEN && m->op.device != KX_DEV_NO_HANDLE) {
        kx_file_close((kx_file_handle)m->op.device);
        m->op.device = KX_DEV_NO_HANDLE;
    }
    return -1;
}

static void file_worker_body(void *arg) {
    kx_dev_worker *w = static_cast<kx_dev_worker *>(arg);
    w->state.store(KX_THREAD_RUNNING, std::memory_order_release);
    i32 error = 0;
    bool end = false;
    while (!end && kx_dev_worker_running(w)) {
        if ((error = kx_dev_worker_wait(w)) != 0) break;
        for (;;) {
            kx_msg *m = nullptr;
            if ((error = kx_dev_queue_pop(&w->queue, &m)) != 0 || !m) break;
            if (!kx_dev_worker_running(w)) {
                end = true; // stopping: not handed back
                break;
            }
            i32 result = perform(w, m);
            if (kx_dev_queue_complete(&w->queue, m, result, &w->state) != 0) {
                kx_dev_drop_completion(m);
                end = true;
                break;
            }
        }
        if (error != 0) break;
    }
    if (error != 0)
        kx_frame_set_error(error);
    else
        w->state.store(KX_THREAD_STOPPING, std::memory_order_release);
    kx_thread_set_stopped(&w->state);
    kx_dev_worker_release(w);
}

i32 kx_file_reactor_init(kx_handle *notice0, kx_handle *notice1) {
    if (g_workers[0] || g_workers[1]) return ALREADY_OV_INIT;
    kx_dev_worker *w[KX_FILE_WORKERS] = {nullptr, nullptr};
    i32 rc = 0;
    for (u32 i = 0; i < KX_FILE_WORKERS && rc == 0; ++i) {
        rc = kx_dev_worker_create(i == 1, i == 0 ? "file worker 0" : "file worker 1", &w[i]);
        if (rc == 0) rc = kx_dev_worker_start(w[i], file_worker_body, KX_FILE_WORKER_STACK);
    }
    if (rc != 0) {
        for (u32 i = 0; i < KX_FILE_WORKERS; ++i) {
            if (!w[i]) continue;
            kx_dev_worker_stop(w[i], 0, KX_DEV_STOP_WAIT_MS);
            kx_dev_worker_release(w[i]);
        }
        return rc;
    }
    g_workers[0] = w[0];
    g_workers[1] = w[1];
    if (notice0) *notice0 = kx_dev_queue_completion_notice(&w[0]->queue);
    if (notice1) *notice1 = kx_dev_queue_completion_notice(&w[1]->queue);
    return 0;
}

i32 kx_file_reactor_uninit() {
    for (u32 i = 0; i < KX_FILE_WORKERS; ++i) {
        kx_dev_worker *w = g_workers[i];
        if (!w) continue;
        g_workers[i] = nullptr;
        kx_dev_worker_stop(w, 0, KX_DEV_STOP_WAIT_MS);
        kx_dev_worker_release(w);
    }
    return 0;
}

bool kx_file_reactor_running() {
    return g_workers[0] && g_workers[1] && kx_dev_worker_running(g_workers[0]) &&
           kx_dev_worker_running(g_workers[1]);
}

i32 kx_file_reactor_submit(kx_msg *m) {
    kx_dev_worker *w = g_workers[is_sized_open(m) ? 1 : 0];
    if (!w) return REACTOR_LOGIC_ERROR;
    return kx_dev_queue_submit(&w->queue, m);
}

i32 kx_file_reactor_cancel(kx_msg *m, u8 new_state) {
    kx_dev_worker *w = g_workers[is_sized_open(m) ? 1 : 0];
    if (!w) return REACTOR_LOGIC_ERROR;
    return kx_dev_queue_cancel(&w->queue, m, new_state);
}

i32 kx_file_reactor_take(kx_msg **m) {
    *m = nullptr;
    for (i32 i = KX_FILE_WORKERS - 1; i >= 0; --i) {
        if (!g_workers[i]) continue;
        i32 rc = kx_dev_queue_take(&g_workers[i]->queue, m);
        if (rc != 0 || *m) return rc;
    }
    return 0;
}
