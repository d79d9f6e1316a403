#include "base/kx_resolver.h"

#include <cstring>

#include "base/kx_mem.h"
#include "base/kx_socket.h"

static std::atomic<kx_resolve_fn> g_lookup{nullptr};
static kx_dev_worker *g_resolver = nullptr; // engine thread only

void kx_resolver_set_lookup_fn(kx_resolve_fn fn) {
    g_lookup.store(fn);
}

// Resolver thread: one lookup on its own copy of the name. The answer goes
// into the message only when the engine thread still waits for it; false when
// the thread has been abandoned meanwhile.
static bool lookup(kx_dev_worker *w, kx_msg *m, i32 *result) {
    kx_dev_dns_param *p = static_cast<kx_dev_dns_param *>(m->op.param);
    if (!p || !p->name) {
        *result = REACTOR_LOGIC_ERROR;
        return true;
    }
    u32 len = (u32)std::strlen(p->name);
    // The system heap: the engine's pool may be gone when an abandoned lookup returns.
    void *copy = nullptr;
    if (kx_sys_malloc(len + 1, &copy) != 0) {
        *result = OUT_OF_MEMORY;
        return true;
    }
    std::memcpy(copy, p->name, len + 1);

    kx_lock_enter(&w->queue.lock);
    w->blocked = true;
    kx_lock_leave(&w->queue.lock);

    kx_resolve_fn fn = g_lookup.load();
    u32 addr = 0;
    i32 rc = (fn ? fn : kx_gethostbyname)(static_cast<const char *>(copy), &addr);
    kx_sys_free(copy, 0);

    kx_lock_enter(&w->queue.lock);
    w->blocked = false;
    bool abandoned = w->abandoned;
    if (!abandoned) {
        if (rc == 0) {
            u32 copied = 0;
            if (p->count >= 1 && p->result) {
                p->result[0] = addr;
                copied = 1;
            }
            p->count = copied;
            *result = 0;
        } else {
            *result = REACTOR_LOGIC_ERROR;
        }
    }
    kx_lock_leave(&w->queue.lock);
    return !abandoned;
}

static void resolver_body(void *arg) {
    kx_dev_worker *w = static_cast<kx_dev_worker *>(arg);
    kx_thread_state_set(&w->state, KX_THREAD_RUNNING);
    i32 error = 0;
    bool abandoned = false;
    while (!abandoned && kx_dev_worker_running(w)) {
        if ((error = kx_dev_worker_wait(w)) != 0) break;
        for (;;) {
            kx_msg *m = nullptr;
            if ((error = kx_dev_queue_pop(&w->queue, &m)) != 0 || !m) break;
            if (!kx_dev_worker_running(w)) break; // stopping: not handed back
            i32 result = -1;
            u8 st = kx_dev_msg_state(m);
            if (st == KX_MSG_QUEUED || st == KX_MSG_RUNNING) {
                if (!lookup(w, m, &result)) {
                    abandoned = true;
                    break;
                }
            }
            if (kx_dev_queue_complete(&w->queue, m, result, &w->state) != 0) break;
        }
        if (error != 0) break;
    }
    if (error != 0) kx_frame_set_error(error);
    if (!abandoned && error == 0) kx_thread_state_set(&w->state, KX_THREAD_STOPPING);
    kx_thread_set_stopped(&w->state);
    kx_dev_worker_release(w);
}

i32 kx_dns_reactor_init(kx_handle *completion_notice) {
    if (g_resolver) return ALREADY_OV_INIT;
    kx_dev_worker *w = nullptr;
    i32 rc = kx_dev_worker_create(true, "resolver", &w);
    if (rc != 0) return rc;
    rc = kx_dev_worker_start(w, resolver_body, KX_RESOLVER_STACK);
    if (rc != 0) {
        kx_dev_worker_release(w);
        return rc;
    }
    g_resolver = w;
    if (completion_notice) *completion_notice = kx_dev_queue_completion_notice(&w->queue);
    return 0;
}

i32 kx_dns_reactor_uninit() {
    kx_dev_worker *w = g_resolver;
    if (!w) return 0;
    g_resolver = nullptr;
    // The pauses between takes give a lookup under way the time to come
    // back; with none under way they would only delay every stop.
    kx_lock_enter(&w->queue.lock);
    bool looking_up = w->blocked;
    kx_lock_leave(&w->queue.lock);
    kx_dev_worker_stop(w, looking_up ? 100 : 0, KX_DEV_STOP_WAIT_MS);
    kx_dev_worker_release(w);
    return 0;
}

bool kx_dns_reactor_running() {
    return g_resolver && kx_dev_worker_running(g_resolver);
}

i32 kx_dns_reactor_submit(kx_msg *m) {
    if (!g_resolver) return REACTOR_LOGIC_ERROR;
    return kx_dev_queue_submit(&g_resolver->queue, m);
}

i32 kx_dns_reactor_cancel(kx_msg *m, u8 new_state) {
    if (!g_resolver) return REACTOR_LOGIC_ERROR;
    return kx_dev_queue_cancel(&g_resolver->queue, m, new_state);
}

i32 kx_dns_reactor_take(kx_msg **m) {
    *m = nullptr;
    if (!g_resolver) return 0;
    return kx_dev_queue_take(&g_resolver->queue, m);
}
