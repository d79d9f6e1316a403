#include "base/kx_engine_thread.h"

#include <mutex>

#include "base/kx_device.h"
#include "base/kx_file_worker.h"
#include "base/kx_resolver.h"

// The socket reactor lives in its own module. Referenced weakly so that the
// device layer also runs in a program (or a test) linked without sockets: the
// reactor is then simply not started and socket operations are refused.
i32 kx_socket_reactor_init(kx_handle *completion_notice) __attribute__((weak));
i32 kx_socket_reactor_uninit() __attribute__((weak));
i32 kx_socket_reactor_submit(kx_msg *m) __attribute__((weak));
i32 kx_socket_reactor_cancel(kx_msg *m, u8 new_state) __attribute__((weak));
i32 kx_socket_reactor_pop(kx_msg **m) __attribute__((weak));
i32 kx_socket_reactor_cancel_all(u32 sock) __attribute__((weak));
i32 kx_socket_reactor_quiesce(u32 wait_ms) __attribute__((weak));
bool kx_socket_reactor_has_done() __attribute__((weak));

static bool socket_reactor_linked() {
    return kx_socket_reactor_init && kx_socket_reactor_uninit && kx_socket_reactor_submit &&
           kx_socket_reactor_cancel && kx_socket_reactor_pop && kx_socket_reactor_cancel_all &&
           kx_socket_reactor_quiesce && kx_socket_reactor_has_done;
}

enum : u32 { kSocketQuiesceMs = 2000 };

static bool g_socket_reactor_on = false; // engine thread only

static bool is_socket(const kx_msg *m) {
    return m->op.kind == KX_DEV_TCP || m->op.kind == KX_DEV_UDP;
}
static bool is_lookup(const kx_msg *m) {
    return m->op.kind == KX_DEV_NONE && m->op.code == KX_OP_DNS;
}

// Engine thread: start-up steps 3 to 5 and the notices of step 7. What was
// made before a failure is torn down again, so a later start makes its own.
static i32 devices_start(kx_frame *f, void *) {
    kx_dev_reset_totals();
    kx_handle sock = KX_INVALID_HANDLE, dns = KX_INVALID_HANDLE;
    kx_handle files[KX_FILE_WORKERS];
    for (kx_handle &h : files)
        h = KX_INVALID_HANDLE;
    bool file_on = false, dns_on = false;
    g_socket_reactor_on = false;
    i32 rc = 0;
    if (socket_reactor_linked()) {
        rc = kx_socket_reactor_init(&sock);
        g_socket_reactor_on = (rc == 0);
    }
    if (rc == 0) file_on = (rc = kx_file_reactor_init(files)) == 0;
    if (rc == 0) dns_on = (rc = kx_dns_reactor_init(&dns)) == 0;
    kx_poll *poll = kx_frame_poll(f);
    if (rc == 0 && g_socket_reactor_on) rc = kx_poll_add_event(poll, sock);
    for (kx_handle h : files)
        if (rc == 0) rc = kx_poll_add_event(poll, h);
    if (rc == 0) rc = kx_poll_add_event(poll, dns);
    if (rc != 0) {
        if (dns_on) kx_dns_reactor_uninit();
        if (file_on) kx_file_reactor_uninit();
        if (g_socket_reactor_on) kx_socket_reactor_uninit();
        g_socket_reactor_on = false;
    }
    return rc;
}

// Engine thread, after the uninit callback (or a failed start-up): resolver,
// file workers, socket reactor.
static void devices_stop(kx_frame *, void *) {
    kx_dns_reactor_uninit();
    kx_file_reactor_uninit();
    if (g_socket_reactor_on) kx_socket_reactor_uninit();
    g_socket_reactor_on = false;
}

// Engine thread, before the uninit callback: every socket operation is
// cancelled and taken back, then all workers stop (the resolver and the file
// workers drained; a worker the stop abandons writes into nothing of the
// engine's). So the modules' uninit runs with no device able to touch their
// buffers, and closes its sockets itself.
static void devices_quiesce(kx_frame *f, void *ctx) {
    if (g_socket_reactor_on) kx_socket_reactor_quiesce(kSocketQuiesceMs);
    devices_stop(f, ctx);
}

static i32 devices_submit(kx_frame *, kx_msg *m, void *) {
    if (m->op.kind == KX_DEV_FILE) return kx_file_reactor_submit(m);
    if (is_lookup(m)) return kx_dns_reactor_submit(m);
    if (is_socket(m)) {
        if (!g_socket_reactor_on) return REACTOR_LOGIC_ERROR;
        return kx_socket_reactor_submit(m);
    }
    return INVALID_OPERATION_TYPE;
}

static i32 devices_cancel(kx_frame *, kx_msg *m, u8 new_state, void *) {
    if (m->op.kind == KX_DEV_FILE) return kx_file_reactor_cancel(m, new_state);
    if (is_lookup(m)) return kx_dns_reactor_cancel(m, new_state);
    if (is_socket(m) && g_socket_reactor_on) return kx_socket_reactor_cancel(m, new_state);
    return REACTOR_LOGIC_ERROR;
}

static i32 devices_cancel_device(kx_frame *, u32 device, u16 kind, void *) {
    if (kind != KX_DEV_TCP && kind != KX_DEV_UDP) return FRAME_INVALID_OPERATION;
    if (!g_socket_reactor_on) return 0;
    return kx_socket_reactor_cancel_all(device);
}

static i32 take_socket(kx_frame *, void *, kx_msg **m) {
    *m = nullptr;
    return g_socket_reactor_on ? kx_socket_reactor_pop(m) : 0;
}
static bool socket_has_done(kx_frame *, void *) {
    return g_socket_reactor_on && kx_socket_reactor_has_done();
}
static i32 take_file(kx_frame *, void *, kx_msg **m) {
    return kx_file_reactor_take(m);
}
static i32 take_lookup(kx_frame *, void *, kx_msg **m) {
    return kx_dns_reactor_take(m);
}

static const kx_frame_devices g_devices = [] {
    kx_frame_devices d{};
    d.ctx = nullptr;
    d.start = devices_start;
    d.quiesce = devices_quiesce;
    d.stop = devices_stop;
    d.submit = devices_submit;
    d.cancel = devices_cancel;
    d.cancel_device = devices_cancel_device;
    d.sources[0] = {take_socket, KX_ENGINE_SOCKET_QUOTA};
    d.sources[1] = {take_file, KX_ENGINE_FILE_QUOTA};
    d.sources[2] = {take_lookup, KX_ENGINE_RESOLVER_QUOTA};
    d.source_count = 3;
    d.has_work = socket_has_done;
    for (u32 i = 0; i <= KX_OP_INDEX_MAX; ++i)
        d.params[i] = kx_dev_param_table[i];
    return d;
}();

const kx_frame_devices *kx_engine_devices() {
    return &g_devices;
}

// The owner's callbacks, run by the wrappers below on the engine thread.
struct engine_callbacks {
    kx_frame_cb init;
    void *init_arg;
    kx_frame_cb uninit;
    void *uninit_arg;
};
static engine_callbacks g_callbacks{};

// Engine thread, start-up: commands are taken only once the thread runs; what
// came during the start-up is refused, and synchronous callers get their error.
static i32 engine_init(void *) {
    kx_frame *f = kx_frame_current();
    kx_cmd_ring_close(&f->ring, FRAME_NOT_RUNNING);
    i32 rc = g_callbacks.init ? g_callbacks.init(g_callbacks.init_arg) : 0;
    if (rc == 0) kx_cmd_ring_open(&f->ring);
    return rc;
}

// Engine thread, stop (also after a failure in the loop): from here on posts
// are refused, and commands still queued are completed with an error before the
// owner's uninit runs.
static i32 engine_uninit(void *) {
    kx_cmd_ring_close(&kx_frame_current()->ring, FRAME_NOT_RUNNING);
    return g_callbacks.uninit ? g_callbacks.uninit(g_callbacks.uninit_arg) : 0;
}

static std::mutex g_engine_mutex; // start and stop against each other
static std::atomic<kx_frame *> g_engine{nullptr};

kx_frame *kx_frame_thread() {
    return g_engine.load(std::memory_order_acquire);
}

u32 kx_frame_thread_state() {
    kx_frame *f = kx_frame_thread();
    return f ? kx_frame_state(f) : (u32)KX_THREAD_STOPPED;
}

i32 kx_frame_thread_start(kx_frame_cb init, void *init_arg, kx_frame_cb uninit, void *uninit_arg) {
    std::lock_guard<std::mutex> g(g_engine_mutex);
    kx_frame *f = g_engine.load(std::memory_order_acquire);
    if (!f) {
        kx_frame_params p = kx_frame_engine_params();
        p.devices = &g_devices;
        i32 rc = kx_frame_create(&p, &f);
        if (rc != 0) return rc;
        g_engine.store(f, std::memory_order_release);
    }
    u32 s = kx_frame_state(f);
    if (s != KX_THREAD_STARTING && s != KX_THREAD_STOPPED) return ALREADY_OV_INIT;
    g_callbacks = engine_callbacks{init, init_arg, uninit, uninit_arg};
    kx_frame_set_engine(f);
    return kx_frame_start(f, engine_init, nullptr, engine_uninit, nullptr);
}

i32 kx_frame_thread_stop_for(u32 polls) {
    std::lock_guard<std::mutex> g(g_engine_mutex);
    kx_frame *f = g_engine.load(std::memory_order_acquire);
    if (!f) return 0;
    kx_frame_stop_for(f, polls);
    return 0;
}

i32 kx_frame_thread_stop() {
    return kx_frame_thread_stop_for(500);
}
