// The host's message queue, timers, dirty area and key state, shared by both
// backends; the null backend lives here too. The queue is a static record
// guarded by its mutex, so a post racing with shut-down either lands before
// the queue closes (and is dropped through the drop function) or is refused:
// it never writes into freed memory.
#include "platform/host/host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <deque>
#include <string>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "platform/host/host_backend.h"

namespace {

struct host_msg {
    u32 msg;
    uintptr_t wparam;
    intptr_t lparam;
    struct cross_send *sync; // a send from another thread waiting for the result
};

struct cross_send {
    bool done = false;
    bool abandoned = false;
    intptr_t result = 0;
};

struct host_timer {
    u32 period;
    u64 due;
};

struct host_state {
    std::mutex lock; // queue, open flag and cross sends
    std::condition_variable sent;
    std::deque<host_msg> queue;
    std::vector<cross_send *> handling; // sends the UI thread is running now (nested in modal loops)
    bool open = false;
    bool initialised = false;
    host_kind kind = HOST_NULL;
    const host_backend *backend = nullptr;
    host_drop_fn drop = nullptr;
    host_window_proc proc = nullptr;
    bool window = false;
    i32 screen_w = 240, screen_h = 320;
    // UI thread only from here on.
    std::map<u32, host_timer> timers;
    bool dirty = false;
    host_rect dirty_rect{};
    bool quit = false;
    i32 quit_code = 0;
    bool keys[256] = {};
    u64 null_clock = 0;
    std::vector<u32> null_frame;
    i32 frame_w = 0, frame_h = 0;
    u32 presents = 0;
    std::string message_box;
};

host_state g;

u64 now_ms() {
    if (g.kind == HOST_NULL) return g.null_clock;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

// Caller holds g.lock: waiting senders are told under it, before they may
// leave and take their records with them.
void abandon_sends(std::deque<host_msg> &left) {
    for (host_msg &m : left)
        if (m.sync != nullptr) {
            m.sync->abandoned = true;
            m.sync = nullptr;
            m.msg = 0;
        }
    g.sent.notify_all();
}

void drop_all(std::deque<host_msg> &left) {
    for (host_msg &m : left)
        if (m.msg != 0 && g.drop != nullptr) g.drop(m.msg, m.wparam, m.lparam);
}

i32 enqueue(const host_msg &m) {
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (!g.open) return 1;
        g.queue.push_back(m);
        // Under the lock, so the backend cannot close between the push and the wake.
        if (g.backend != nullptr && g.backend->wake != nullptr) g.backend->wake();
    }
    return 0;
}

// Delivers one message; paints answer through host_present.
void deliver(const host_msg &m) {
    if (m.msg == HOST_WM_QUIT) {
        g.quit = true;
        g.quit_code = (i32)m.wparam;
        return;
    }
    if (m.sync != nullptr) {
        std::lock_guard<std::mutex> hold(g.lock);
        g.handling.push_back(m.sync);
    }
    intptr_t r = g.proc != nullptr ? g.proc(m.msg, m.wparam, m.lparam) : 0;
    if (m.sync != nullptr) {
        std::lock_guard<std::mutex> hold(g.lock);
        g.handling.pop_back();
        m.sync->result = r;
        m.sync->done = true;
        g.sent.notify_all();
    }
}

void run_timers() {
    u64 now = now_ms();
    // Due timers in order of their due time, each once per pump.
    std::vector<std::pair<u64, u32>> due;
    for (auto &[id, t] : g.timers)
        if (t.due <= now) due.push_back({t.due, id});
    std::sort(due.begin(), due.end());
    for (auto &[when, id] : due) {
        auto it = g.timers.find(id);
        if (it == g.timers.end()) continue;
        host_timer &t = it->second;
        t.due = t.due + t.period > now ? t.due + t.period : now + t.period;
        host_post(HOST_WM_TIMER, id, 0);
    }
}

void paint_dirty() {
    if (!g.dirty || g.proc == nullptr) return;
    g.dirty = false;
    host_rect r = g.dirty_rect;
    g.proc(HOST_WM_PAINT, 0, (intptr_t)&r);
}

// ---- null backend ----------------------------------------------------------

i32 null_open(char *, u32) { return 0; }
void null_close() {}
i32 null_window(const char *, i32, i32, i32) { return 0; }
void null_destroy() {}
void null_present(const u8 *pixels, i32 stride, i32 width, i32 height, const host_rect *r) {
    if (g.frame_w != width || g.frame_h != height) {
        g.null_frame.assign((size_t)width * height, 0);
        g.frame_w = width;
        g.frame_h = height;
    }
    for (i32 y = r->top; y < r->bottom; y++)
        std::memcpy(&g.null_frame[(size_t)y * width + r->left], pixels + (size_t)y * stride + (size_t)r->left * 4,
                    (size_t)(r->right - r->left) * 4);
}
void null_wait(u32) {}

const host_backend null_backend = {null_open, null_close, null_window, null_destroy, null_present,
                                   null_wait, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

i32 host_parse_screen(const char *text, i32 *width, i32 *height) {
    if (text == nullptr) return 1;
    char *end = nullptr;
    long w = std::strtol(text, &end, 10);
    if (end == text || (*end != 'x' && *end != 'X')) return 1;
    const char *h_text = end + 1;
    long h = std::strtol(h_text, &end, 10);
    if (end == h_text || *end != '\0') return 1;
    if (w < 16 || h < 16 || w > 4096 || h > 4096) return 1;
    *width = (i32)w;
    *height = (i32)h;
    return 0;
}

// A write to a socket or pipe whose other end has gone raises SIGPIPE, which
// ends the process. Our own sockets send without it, but Xlib writes the X
// connection plainly: a display lost while the window draws would kill the
// program before the loss could be read and the program end in order. With
// a handler that does nothing the write fails with EPIPE instead, and,
// unlike an ignored signal, a handler is not handed on to the programs we
// start.
namespace {

void on_sigpipe(int) {}

void keep_sigpipe_from_ending_the_process() {
    struct sigaction now{};
    if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction quiet{};
    quiet.sa_handler = on_sigpipe;
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &quiet, nullptr);
}

} // namespace

i32 host_init(host_kind kind, char *why, u32 why_size) {
    if (g.initialised) return 0;
    keep_sigpipe_from_ending_the_process();
    const host_backend *b = kind == HOST_SDL ? host_sdl_backend() : &null_backend;
    if (b == nullptr) {
        if (why != nullptr) std::snprintf(why, why_size, "this build has no window system");
        return 1;
    }
    i32 w = 240, h = 320;
    const char *env = std::getenv("BRIVANE_SCREEN");
    if (env != nullptr && *env != '\0' && host_parse_screen(env, &w, &h) != 0) {
        if (why != nullptr) std::snprintf(why, why_size, "BRIVANE_SCREEN \"%s\" is not WIDTHxHEIGHT", env);
        return 1;
    }
    g.kind = kind;
    g.backend = b;
    if (b->open(why, why_size) != 0) {
        g.backend = nullptr;
        return 1;
    }
    g.screen_w = w;
    g.screen_h = h;
    g.timers.clear();
    g.dirty = false;
    g.quit = false;
    g.null_clock = 0;
    g.null_frame.clear();
    g.frame_w = g.frame_h = 0;
    g.presents = 0;
    g.message_box.clear();
    std::memset(g.keys, 0, sizeof g.keys);
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.open = true;
    }
    g.initialised = true;
    return 0;
}

void host_uninit() {
    if (!g.initialised) return;
    host_window_destroy();
    // Without a window the queue was open all the same: close it, so nothing
    // waits on a host that is gone.
    std::deque<host_msg> left;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.open = false;
        left.swap(g.queue);
        abandon_sends(left);
    }
    drop_all(left);
    g.backend->close();
    g.backend = nullptr;
    g.initialised = false;
}

host_kind host_current() { return g.kind; }
void host_set_drop_fn(host_drop_fn fn) { g.drop = fn; }

i32 host_screen_size(i32 *width, i32 *height) {
    if (!g.initialised) return 1;
    *width = g.screen_w;
    *height = g.screen_h;
    return 0;
}

i32 host_window_create(const char *title, i32 width, i32 height, i32 visible, host_window_proc proc) {
    if (!g.initialised || g.window) return 1;
    if (g.backend->window(title, width, height, visible) != 0) return 1;
    g.proc = proc;
    g.window = true;
    std::lock_guard<std::mutex> hold(g.lock);
    g.open = true;
    return 0;
}

i32 host_window_destroy() {
    if (!g.window) return 1;
    std::deque<host_msg> left;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.open = false;
        left.swap(g.queue);
        abandon_sends(left);
    }
    drop_all(left);
    g.backend->destroy();
    g.window = false;
    g.proc = nullptr;
    g.timers.clear();
    return 0;
}

bool host_window_exists() { return g.window; }

void host_window_set_visible(i32 visible) {
    if (g.window && g.backend->set_visible != nullptr) g.backend->set_visible(visible);
}

void host_window_raise() {
    if (g.window && g.backend->raise != nullptr) g.backend->raise();
}

void host_window_show_command(i32 command) {
    // 0 hides, 6 minimises; everything else shows.
    if (!g.window) return;
    if (command == 6 && g.backend->minimise != nullptr) g.backend->minimise();
    else host_window_set_visible(command != 0);
}

u64 host_window_native_id() {
    return g.window && g.backend->native_id != nullptr ? g.backend->native_id() : 0;
}

void host_window_resize(i32 width, i32 height) {
    if (!g.window) return;
    if (g.backend->resize != nullptr) g.backend->resize(width, height);
    static host_window_pos pos; // read by the UI thread when the message is handled
    pos = {width, height};
    host_post(HOST_WM_WINDOWPOSCHANGED, 0, (intptr_t)&pos);
}

void host_rotate() {
    if (!g.window) return;
    std::swap(g.screen_w, g.screen_h);
    host_window_resize(g.screen_w, g.screen_h);
}

void host_window_sized(i32 width, i32 height) {
    if (!g.window || width == height || width != g.screen_h || height != g.screen_w) return;
    std::swap(g.screen_w, g.screen_h);
    static host_window_pos pos; // read by the UI thread when the message is handled
    pos = {width, height};
    host_post(HOST_WM_WINDOWPOSCHANGED, 0, (intptr_t)&pos);
}

void host_window_invalidate(const host_rect *rect) {
    host_rect r = rect != nullptr ? *rect : host_rect{0, 0, g.screen_w, g.screen_h};
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, g.screen_w);
    r.bottom = std::min(r.bottom, g.screen_h);
    if (!g.window || r.left >= r.right || r.top >= r.bottom) return;
    if (!g.dirty) {
        g.dirty_rect = r;
    } else {
        g.dirty_rect.left = std::min(g.dirty_rect.left, r.left);
        g.dirty_rect.top = std::min(g.dirty_rect.top, r.top);
        g.dirty_rect.right = std::max(g.dirty_rect.right, r.right);
        g.dirty_rect.bottom = std::max(g.dirty_rect.bottom, r.bottom);
    }
    g.dirty = true;
}

void host_present(const u8 *pixels, i32 stride, i32 width, i32 height, const host_rect *rect) {
    if (!g.window || pixels == nullptr || rect == nullptr) return;
    host_rect r = *rect;
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, width);
    r.bottom = std::min(r.bottom, height);
    if (r.left >= r.right || r.top >= r.bottom) return;
    g.backend->present(pixels, stride, width, height, &r);
    g.presents++;
}

i32 host_timer_set(u32 id, u32 ms) {
    if (!g.window || id == 0) return 1;
    if (ms == 0) ms = 1;
    g.timers[id] = {ms, now_ms() + ms};
    return 0;
}

i32 host_timer_kill(u32 id) {
    return g.timers.erase(id) != 0 ? 0 : 1;
}

i32 host_post(u32 msg, uintptr_t wparam, intptr_t lparam) {
    return enqueue({msg, wparam, lparam, nullptr});
}

intptr_t host_send(u32 msg, uintptr_t wparam, intptr_t lparam) {
    if (!g.window || g.proc == nullptr) return 0;
    return g.proc(msg, wparam, lparam);
}

i32 host_send_from_thread(u32 msg, uintptr_t wparam, intptr_t lparam, u32 timeout_ms, intptr_t *result) {
    cross_send sync;
    if (enqueue({msg, wparam, lparam, &sync}) != 0) return 1;
    std::unique_lock<std::mutex> hold(g.lock);
    bool ok = g.sent.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                              [&] { return sync.done || sync.abandoned; });
    if (!ok || !sync.done) {
        // Take the record back out so the UI thread never writes into it.
        for (auto it = g.queue.begin(); it != g.queue.end(); ++it)
            if (it->sync == &sync) {
                g.queue.erase(it);
                return 1;
            }
        if (!sync.done && !sync.abandoned) {
            // Being handled right now: wait for it to finish.
            g.sent.wait(hold, [&] { return sync.done || sync.abandoned; });
        }
        if (!sync.done) return 1;
    }
    if (result != nullptr) *result = sync.result;
    return 0;
}

namespace {
std::atomic<host_lost_display_fn> lost_display_fn{nullptr};
}

void host_set_lost_display_fn(host_lost_display_fn fn) { lost_display_fn = fn; }

void host_display_lost() {
    // Senders waiting on the UI thread are let go (it will not run again), and
    // nothing more is taken.
    {
        std::lock_guard<std::mutex> hold(g.lock);
        g.open = false;
        // One being handled may be what painted and met the loss.
        for (cross_send *c : g.handling) c->abandoned = true;
        g.handling.clear();
        abandon_sends(g.queue);
    }
    host_lost_display_fn fn = lost_display_fn.exchange(nullptr);
    if (fn != nullptr) fn();
    std::fflush(nullptr);
    _exit(0);
}

bool host_accepting() {
    std::lock_guard<std::mutex> hold(g.lock);
    return g.open;
}

void host_post_quit(i32 code) {
    if (host_post(HOST_WM_QUIT, (uintptr_t)code, 0) != 0) {
        g.quit = true;
        g.quit_code = code;
    }
}

void host_message_box(const char *caption, const char *text) {
    const char *c = caption != nullptr ? caption : "";
    const char *t = text != nullptr ? text : "";
    if (g.backend != nullptr && g.backend->message_box != nullptr) {
        g.backend->message_box(c, t);
        return;
    }
    g.message_box = std::string(c) + ": " + t;
    std::fprintf(stderr, "%s\n", g.message_box.c_str());
}

bool host_key_pressed(u32 vk) {
    switch (vk) {
    case 16: return g.keys[160] || g.keys[161];
    case 17: return g.keys[162] || g.keys[163];
    case 18: return g.keys[164] || g.keys[165];
    default: return vk < 256 && g.keys[vk];
    }
}

void host_key_state(u32 vk, bool down) {
    if (vk < 256) g.keys[vk] = down;
}

void host_pump() {
    if (!g.initialised) return;
    // Timers first: one that fell due while the program was busy comes
    // before input that arrived after it (a key typed once the splash's
    // timer was due goes to the pages it builds, not to the splash).
    run_timers();
    g.backend->wait(0);
    // Only what is queued now; messages posted while handling wait for the
    // next pump, as a real queue would do.
    size_t n;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        n = g.queue.size();
    }
    for (size_t i = 0; i < n && !g.quit; i++) {
        host_msg m;
        {
            std::lock_guard<std::mutex> hold(g.lock);
            if (g.queue.empty()) break;
            m = g.queue.front();
            g.queue.pop_front();
        }
        deliver(m);
    }
    paint_dirty();
}

i32 host_run() {
    g.quit = false;
    while (g.initialised && !g.quit) {
        host_pump();
        if (g.quit) break;
        bool idle;
        {
            std::lock_guard<std::mutex> hold(g.lock);
            idle = g.queue.empty();
        }
        if (idle && !g.dirty) {
            u64 now = now_ms();
            u64 next = now + 50;
            for (auto &[id, t] : g.timers) next = std::min(next, t.due);
            g.backend->wait((u32)(next > now ? next - now : 0));
        }
    }
    return g.quit_code;
}

// ---- null host controls ---------------------------------------------------

static u32 vk_is_alt(u32 vk) { return vk == 18 || vk == 164 || vk == 165; }

void host_null_key(u32 vk, bool down, bool repeat) {
    host_key_state(vk, down);
    bool alt = host_key_pressed(18) || vk_is_alt(vk);
    u32 msg = down ? (alt ? HOST_WM_SYSKEYDOWN : HOST_WM_KEYDOWN) : (alt ? HOST_WM_SYSKEYUP : HOST_WM_KEYUP);
    host_post(msg, vk, repeat ? (intptr_t)HOST_KEY_REPEAT : 0);
}

void host_null_mouse(u32 msg, i32 x, i32 y, u32 mk) {
    host_post(msg, mk, (intptr_t)(((u32)y & 0xffff) << 16 | ((u32)x & 0xffff)));
}

void host_null_advance(u32 ms) {
    u64 end = g.null_clock + ms;
    // Step through each due time so periodic timers fire once per period.
    while (true) {
        u64 next = end;
        for (auto &[id, t] : g.timers) next = std::min(next, t.due);
        g.null_clock = next;
        run_timers();
        if (next >= end) break;
    }
}

void host_null_rotate() { host_rotate(); }

void host_null_close() { host_post(HOST_WM_CLOSE, 0, 0); }

const u32 *host_null_frame(i32 *width, i32 *height) {
    if (g.null_frame.empty()) return nullptr;
    *width = g.frame_w;
    *height = g.frame_h;
    return g.null_frame.data();
}

u32 host_null_presents() { return g.presents; }

const char *host_null_message_box() { return g.message_box.c_str(); }
