#include "base/kx_file_worker.h"

#include <atomic>
#include <cstring>

#include "base/kx_mem.h"

static kx_dev_worker *g_workers[KX_FILE_WORKERS] = {}; // engine thread only

static bool is_sized_open(const kx_msg *m) {
    if (m->op.code != KX_OP_FILE_OPEN || !m->op.param) return false;
    return static_cast<const kx_dev_open_param *>(m->op.param)->expected != 0;
}

// Worker 1 takes the sized opens (many growth steps) and the hashing reads
// (processor-bound), worker 2 the data syncs (which wait for the device), so
// the reads and writes on worker 0 never queue behind either, nor a hash
// behind a sync.
static u32 worker_of(const kx_msg *m) {
    if (m->op.code == KX_OP_FILE_SYNC) return 2;
    if (m->op.code == KX_OP_FILE_READ && m->op.param)
        return static_cast<const kx_dev_rw_param *>(m->op.param)->hash != 0 ? 1 : 0;
    return is_sized_open(m) ? 1 : 0;
}

static std::atomic<kx_file_worker_hook> g_hook{nullptr};
static std::atomic<u32> g_stop_wait_ms{KX_DEV_STOP_WAIT_MS};

void kx_file_worker_set_hook(kx_file_worker_hook hook) {
    g_hook.store(hook);
}
void kx_file_reactor_set_stop_wait(u32 stop_wait_ms) {
    g_stop_wait_ms.store(stop_wait_ms ? stop_wait_ms : (u32)KX_DEV_STOP_WAIT_MS);
}

// One operation as the worker performs it: its own copy of the operation and
// of the record, and its own block for the path or the data.
struct file_job {
    kx_dev_op op;
    kx_dev_open_param open;
    kx_dev_rw_param rw;
    u32 rw_done; // the message's bytes done when the copy was made
    void *own;
    u8 *lent; // the poster's lent block while this worker holds it
};

// File worker, under the queue's lock while the message is alive: the copies,
// their blocks from the system heap (an abandoned worker frees them after the
// engine may have freed its pool). A lent block is taken over as it is.
static i32 job_make(kx_msg *m, file_job *j) {
    j->op = m->op;
    j->own = nullptr;
    j->lent = nullptr;
    j->rw_done = 0;
    if (!m->op.param) return 0;
    if (m->op.code == KX_OP_FILE_OPEN) {
        j->open = *static_cast<const kx_dev_open_param *>(m->op.param);
        j->op.param = &j->open;
        if (!j->open.path) return 0;
        u32 len = (u32)std::strlen(j->open.path);
        i32 rc = kx_sys_malloc(len + 1, &j->own);
        if (rc != 0) return rc;
        std::memcpy(j->own, j->open.path, len + 1);
        j->open.path = static_cast<char *>(j->own);
    } else if (m->op.code == KX_OP_FILE_READ || m->op.code == KX_OP_FILE_WRITE) {
        kx_dev_rw_param *p = static_cast<kx_dev_rw_param *>(m->op.param);
        j->rw_done = p->done;
        u32 left = p->done < p->len ? p->len - p->done : 0;
        j->rw = kx_dev_rw_param{nullptr, left, p->pos + p->done, 0, KX_DEV_RW_OWN, p->writeback,
                                p->hash};
        j->rw.lanes = p->lanes; // a hash's ranges and their progress are in its block
        j->op.param = &j->rw;
        if (p->pieces) {
            // A gathered write works in its lent block of pieces, which count
            // from their start: the record is taken as it stands.
            if (p->lent != KX_DEV_RW_LENT || !p->buf || m->op.code != KX_OP_FILE_WRITE)
                return INVALID_ARGUMENT;
            j->rw = *p;
            j->rw.lent = KX_DEV_RW_OWN;
            j->rw_done = 0;
            j->lent = p->buf;
            p->lent = KX_DEV_RW_AT_WORKER;
        } else if (p->lent == KX_DEV_RW_LENT && p->buf) {
            j->lent = p->buf;
            j->rw.buf = p->hash ? p->buf : p->buf + p->done; // a hash context stays at the head
            p->lent = KX_DEV_RW_AT_WORKER;
        } else if (p->hash) {
            return INVALID_ARGUMENT; // a hashing read works in a lent block only
        } else if (left) {
            i32 rc = kx_sys_malloc(left, &j->own);
            if (rc != 0) return rc;
            j->rw.buf = static_cast<u8 *>(j->own);
            if (m->op.code == KX_OP_FILE_WRITE) std::memcpy(j->rw.buf, p->buf + p->done, left);
        }
    }
    return 0;
}

// File worker, under the queue's lock while the message is alive: the results
// into the message.
static void job_give_back(kx_msg *m, file_job *j) {
    m->op.device = j->op.device;
    if (!m->op.param) return;
    if (m->op.code == KX_OP_FILE_OPEN) {
        static_cast<kx_dev_open_param *>(m->op.param)->actual = j->open.actual;
    } else if (m->op.code == KX_OP_FILE_READ || m->op.code == KX_OP_FILE_WRITE) {
        kx_dev_rw_param *p = static_cast<kx_dev_rw_param *>(m->op.param);
        if (j->lent) {
            p->lent = KX_DEV_RW_LENT; // the block goes back with the completion
            j->lent = nullptr;
        } else if (m->op.code == KX_OP_FILE_READ && j->rw.done) {
            std::memcpy(p->buf + j->rw_done, j->rw.buf, j->rw.done);
        }
        p->done = j->rw_done + j->rw.done;
    }
}

// File worker: the job's own block, a lent block it did not hand back (the
// message's record no longer claims it), and the handle of an open nobody
// will get.
static void job_free(file_job *j, bool drop_handle) {
    if (j->lent) kx_sys_free(j->lent, 0);
    j->lent = nullptr;
    if (drop_handle && j->op.code == KX_OP_FILE_OPEN && j->op.device != KX_DEV_NO_HANDLE) {
        kx_file_close((kx_file_handle)j->op.device);
        j->op.device = KX_DEV_NO_HANDLE;
    }
    if (j->own) kx_sys_free(j->own, 0);
    j->own = nullptr;
}

// File worker: the message's state, or false once the stop has abandoned the worker.
static bool still_owned(kx_dev_worker *w, kx_msg *m, u8 *state) {
    kx_lock_enter(&w->queue.lock);
    bool owned = !w->abandoned;
    if (owned) *state = kx_dev_msg_state(m);
    kx_lock_leave(&w->queue.lock);
    return owned;
}

// File worker: the operation as a first call, then later calls while it is
// not finished, still wanted and the worker is not asked to stop, all on the
// job's copies. An open given up half-way closes its handle, so nothing is
// left open behind it. false when the worker was abandoned (the job is freed).
static bool perform(kx_dev_worker *w, kx_msg *m, file_job *j, i32 *result) {
    kx_lock_enter(&w->queue.lock);
    bool owned = !w->abandoned;
    i32 rc = owned ? job_make(m, j) : 0;
    kx_lock_leave(&w->queue.lock);
    if (!owned) return false;
    if (rc != 0) {
        job_free(j, false);
        j->op.param = nullptr;
        *result = rc;
        return true;
    }
    kx_file_worker_hook hook = g_hook.load();
    i32 call = 1;
    if (hook) hook(j->op.code, false);
    rc = kx_dev_call(&j->op, &call);
    if (hook) hook(j->op.code, true);
    while (!call) {
        u8 st = 0;
        if (!still_owned(w, m, &st)) break;
        if ((st != KX_MSG_QUEUED && st != KX_MSG_RUNNING) || !kx_dev_worker_running(w)) break;
        if (hook) hook(j->op.code, false);
        call = 0;
        rc = kx_dev_call(&j->op, &call);
        if (hook) hook(j->op.code, true);
    }
    *result = rc;
    if (!call) {
        *result = -1;
        if (j->op.code == KX_OP_FILE_OPEN && j->op.device != KX_DEV_NO_HANDLE) {
            kx_file_close((kx_file_handle)j->op.device);
            j->op.device = KX_DEV_NO_HANDLE;
        }
    }
    return true;
}

// File worker: the results into the message and the message onto the
// completion queue, in one step under the queue's lock. 0, 1 when it is not
// handed back (the worker is stopping or abandoned; what the job opened is
// closed), or the queue's error.
static i32 hand_back(kx_dev_worker *w, kx_msg *m, file_job *j, i32 result) {
    kx_dev_queue *q = &w->queue;
    // Only this worker pushes: once there is room, the push below cannot fail for want of it.
    while (kx_notice_queue_size(&q->completion) >= KX_DEV_QUEUE_SIZE) {
        if (!kx_dev_worker_running(w)) {
            job_free(j, result == 0);
            return 1;
        }
        kx_event_wait_for(&q->space_event, 20);
    }
    kx_lock_enter(&q->lock);
    i32 rc = 1;
    if (!w->abandoned) {
        job_give_back(m, j);
        m->result = (i16)result;
        rc = kx_notice_queue_push(&q->completion, m);
    }
    kx_lock_leave(&q->lock);
    job_free(j, rc != 0 && result == 0);
    return rc;
}

static void file_worker_body(void *arg) {
    kx_dev_worker *w = static_cast<kx_dev_worker *>(arg);
    kx_thread_state_set(&w->state, KX_THREAD_RUNNING);
    i32 error = 0;
    bool end = false;
    while (!end && kx_dev_worker_running(w)) {
        if ((error = kx_dev_worker_wait(w)) != 0) break;
        // A stopping worker takes no request: worker 1's pop writes into the message.
        while (kx_dev_worker_running(w)) {
            kx_msg *m = nullptr;
            if ((error = kx_dev_queue_pop(&w->queue, &m)) != 0 || !m) break;
            if (!kx_dev_worker_running(w)) {
                end = true; // stopping: not handed back
                break;
            }
            file_job j;
            i32 result = 0;
            if (!perform(w, m, &j, &result)) {
                end = true; // abandoned by the stop: the message may be gone
                break;
            }
            i32 rc = hand_back(w, m, &j, result);
            if (rc != 0) {
                if (rc != 1) error = rc;
                end = true;
                break;
            }
        }
        if (error != 0) break;
    }
    kx_lock_enter(&w->queue.lock);
    bool abandoned = w->abandoned;
    kx_lock_leave(&w->queue.lock);
    // An abandoned worker's error belongs to no running engine.
    if (error != 0 && !abandoned)
        kx_frame_set_error(error);
    else if (error == 0)
        kx_thread_state_set(&w->state, KX_THREAD_STOPPING);
    kx_thread_set_stopped(&w->state);
    kx_dev_worker_release(w);
}

i32 kx_file_reactor_init(kx_handle notices[KX_FILE_WORKERS]) {
    for (kx_dev_worker *g : g_workers)
        if (g) return ALREADY_OV_INIT;
    static const char *const names[KX_FILE_WORKERS] = {"file worker 0", "file worker 1",
                                                       "file worker 2"};
    kx_dev_worker *w[KX_FILE_WORKERS] = {};
    i32 rc = 0;
    for (u32 i = 0; i < KX_FILE_WORKERS && rc == 0; ++i) {
        rc = kx_dev_worker_create(i == 1, names[i], &w[i]);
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
    for (u32 i = 0; i < KX_FILE_WORKERS; ++i) {
        g_workers[i] = w[i];
        if (notices) notices[i] = kx_dev_queue_completion_notice(&w[i]->queue);
    }
    return 0;
}

i32 kx_file_reactor_uninit() {
    for (u32 i = 0; i < KX_FILE_WORKERS; ++i) {
        kx_dev_worker *w = g_workers[i];
        if (!w) continue;
        g_workers[i] = nullptr;
        kx_dev_worker_stop(w, 0, g_stop_wait_ms.load());
        kx_dev_worker_release(w);
    }
    return 0;
}

bool kx_file_reactor_running() {
    for (kx_dev_worker *w : g_workers)
        if (!w || !kx_dev_worker_running(w)) return false;
    return true;
}

i32 kx_file_reactor_submit(kx_msg *m) {
    kx_dev_worker *w = g_workers[worker_of(m)];
    if (!w) return REACTOR_LOGIC_ERROR;
    return kx_dev_queue_submit(&w->queue, m);
}

i32 kx_file_reactor_cancel(kx_msg *m, u8 new_state) {
    kx_dev_worker *w = g_workers[worker_of(m)];
    if (!w) return REACTOR_LOGIC_ERROR;
    return kx_dev_queue_cancel(&w->queue, m, new_state);
}

i32 kx_file_reactor_take(kx_msg **m) {
    *m = nullptr;
    for (i32 i = KX_FILE_WORKERS - 1; i >= 0; --i) {
        if (!g_workers[i]) continue;
        i32 rc = kx_dev_queue_take(&g_workers[i]->queue, m);
        if (rc != 0 || !*m) {
            if (rc != 0) return rc;
            continue;
        }
        // Cancelled or timed out while the worker performed it: delivered as a
        // failure, so what a finished open made is nobody's to close but ours.
        u8 st = (*m)->state & KX_MSG_STATE_MASK;
        if (st == KX_MSG_CANCELLED || st == KX_MSG_TIMED_OUT) kx_dev_drop_completion(*m);
        return 0;
    }
    return 0;
}
