#include "taskmgr/ovk_http.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "base/kx_file.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "sources/http_reply.h"
#include "sources/mini_http.h"
#include "taskmgr/ovk_api_internal.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_engine.h"
#include "taskmgr/ovk_running.h"
#include "taskmgr/ovk_thread.h"

namespace {

// One request of the interface. Who touches what:
// - the task-manager thread fills the record before the engine request and
//   reads it again only once `done` is set or the engine job was cancelled;
// - the engine thread (the engine's callback) writes reply, received, file,
//   overflow and result while the engine job lives, and sets `done` last.
struct ovk_http_job {
    u32 engine_id; // written by the engine thread inside the start call
    u32 is_post;
    u32 done;      // atomic: 1 once the engine delivered its result
    i32 result;
    u32 received;
    u32 overflow;  // bytes of the reply that did not fit the caller's buffer
    kx_file_handle file;
    u32 file_open;
    i32 file_error;
    u32 start_tick;
    u32 has_reply;
    ovk_http_reply_info reply;
    ovk_http_request req; // timeout_s 0 replaced by all ones
};

std::mutex g_lock; // g_map and g_starting
kx_map g_map;      // engine job id -> job
ovk_http_job *g_starting = nullptr;
kx_slab *g_jobs = nullptr;
bool g_ready = false;
u32 g_sweep_id = 0;   // task-manager thread
u32 g_override = 0;   // task-manager thread

// A request made while the data connection was being set up, kept (with
// copies of its address and body) until the attempt ends. Task-manager
// thread only.
struct held_request {
    ovk_http_request req; // url and body point into the copies below
    bool is_post;
    u32 since;            // tick when held; its time-out counts from here
    std::string url, body;
};
std::deque<held_request> g_held;

u32 load_done(ovk_http_job *j) {
    return std::atomic_ref<u32>(j->done).load(std::memory_order_acquire);
}

u32 now_ms() {
    u32 ms = 0;
    kx_get_tick_ms(&ms);
    return ms;
}

// Copies at most size - 1 bytes of a header value and ends it.
void copy_field(char *out, u32 size, const char *text, u32 len) {
    if (!text) len = 0;
    if (len > size - 1) len = size - 1;
    if (len) std::memcpy(out, text, len);
    out[len] = '\0';
}

// ---- the engine's callback (engine thread) ----

ovk_http_job *engine_job(u32 id) {
    std::lock_guard<std::mutex> hold(g_lock);
    void *v = nullptr;
    kx_map_find(&g_map, kx_u32_key(id), &v);
    if (v) return static_cast<ovk_http_job *>(v);
    // A reply faster than the start call's return: the job being started
    // received its id from this thread, before any report of that id.
    if (g_starting && g_starting->engine_id == id) return g_starting;
    return nullptr;
}

void copy_reply(ovk_http_job *j, const http_reply *r) {
    if (!r) return;
    j->reply.status = r->status;
    copy_field(j->reply.last_modified, sizeof j->reply.last_modified, r->last_modified,
               r->last_modified_len);
    // Up to 63 characters of each text, the encoding up to 31.
    copy_field(j->reply.cookie, 64, r->cookie, r->cookie_len);
    copy_field(j->reply.content_encoding, sizeof j->reply.content_encoding, r->content_encoding,
               r->content_encoding_len);
    j->has_reply = 1;
}

// The target file: dir, a '/' unless dir ends with a separator, the name.
// Opened on the first data and cut to nothing: an older, longer file of that
// name must not leave its tail behind the reply.
i32 open_target(ovk_http_job *j) {
    const ovk_http_request *q = &j->req;
    char path[OVK_NAME_MAX * 2 + 2];
    u32 n = q->dir_len;
    std::memcpy(path, q->dir, n);
    if (n == 0 || !kx_path_ends_with_separator(q->dir, n)) path[n++] = '/';
    std::memcpy(path + n, q->file_name, q->name_len);
    path[n + q->name_len] = '\0';
    kx_file_handle h = KX_FILE_INVALID;
    i32 rc = kx_fs_open(path, 0, &h);
    if (rc != 0) return rc;
    rc = kx_file_set_size(h, 0);
    if (rc != 0) {
        kx_file_close(h);
        return rc;
    }
    j->file = h;
    j->file_open = 1;
    return 0;
}

void take_data(ovk_http_job *j, const mini_http_data *d) {
    if (!d || d->length == 0) return;
    if (j->req.to_file) {
        if (!j->file_open) {
            if (j->file_error) return;
            j->file_error = open_target(j);
            if (j->file_error) return;
        }
        u32 done = 0;
        i32 rc = kx_file_write_at(j->file, d->data, d->length, j->received, 0, &done);
        if (rc != 0) {
            j->file_error = rc;
            return;
        }
        j->received += done;
        return;
    }
    u32 room = j->req.reply_buffer_size - j->received;
    u32 n = d->length < room ? d->length : room;
    if (n) std::memcpy(static_cast<char *>(j->req.reply_buffer) + j->received, d->data, n);
    j->received += n;
    j->overflow += d->length - n;
}

void on_engine(u32 id, u32 kind, void *arg) {
    ovk_http_job *j = engine_job(id);
    if (!j || load_done(j)) return;
    if (kind == MINI_HTTP_REPLY) {
        copy_reply(j, static_cast<const http_reply *>(arg));
    } else if (kind == MINI_HTTP_DATA) {
        take_data(j, static_cast<const mini_http_data *>(arg));
    } else if (kind == MINI_HTTP_RESULT) {
        j->result = arg ? *static_cast<const i32 *>(arg) : -1;
        std::atomic_ref<u32>(j->done).store(1, std::memory_order_release);
    }
}

// ---- the speed override (task-manager thread) ----

void lower_download_limit() {
    if (g_override || !ovk_engine_running() || ovk_running_count_get() == 0) return;
    i32 down = 0, up = 0;
    if (ovk_engine_get_speed_limit(&down, &up) != 0) return;
    u32 speed = ovk_engine_get_download_speed();
    if (speed == 0xFFFFFFFFu || speed <= 8192) return;
    // Four fifths of the measured speed, in KB/s.
    i32 limit = (i32)((speed & 0x1FFFFFFFu) / 1280);
    if (ovk_engine_set_speed_limit(limit, up) == 0) g_override = 1;
}

i32 stored_limit(const char *key) {
    i32 v = OVK_DEFAULT_SPEED_LIMIT;
    ovk_cfg_get_int(key, &v);
    // The engine refuses 0; a stored 0 (or any negative) means no limit.
    return v <= 0 ? OVK_DEFAULT_SPEED_LIMIT : v;
}

void lift_override() {
    if (!g_override) return;
    if (ovk_engine_running())
        ovk_engine_set_speed_limit(stored_limit(OVK_KEY_DOWNLOAD_LIMIT),
                                   stored_limit(OVK_KEY_UPLOAD_LIMIT));
    g_override = 0;
}

// ---- finishing (task-manager thread) ----

void free_job(ovk_http_job *j) {
    if (j->file_open) kx_file_close(j->file);
    j->file_open = 0;
    kx_slab_free(g_jobs, j);
}

// The engine job goes first: once its cancel has returned no engine callback
// can reach the record, which can then be closed, read and freed.
void finish(ovk_http_job *j) {
    bool engine_done = load_done(j) != 0;
    ovk_engine_http_cancel(j->engine_id);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        kx_map_erase(&g_map, kx_u32_key(j->engine_id));
    }
    if (j->file_open) kx_file_close(j->file);
    j->file_open = 0;
    // Timed out or cancelled before the engine had a result: -1.
    i32 status = engine_done ? j->result : -1;
    if (status == 0 && j->overflow > 0) status = NOT_ENOUGH_BUFFER;
    static ovk_http_reply_info info;
    const ovk_http_reply_info *given = nullptr;
    if (j->has_reply) {
        info = j->reply;
        given = &info;
    }
    ovk_http_callback cb = j->req.callback;
    void *user = j->req.user;
    void *buffer = j->req.reply_buffer;
    u32 received = j->received;
    free_job(j);
    if (cb) cb(user, status, buffer, received, given);
}

void stop_sweep() {
    if (g_sweep_id != 0) ovk_cancel_timer(g_sweep_id);
    g_sweep_id = 0;
}

// Every job that is done or whose time is up, one at a time (a callback may
// not start another request, but the map is read afresh after each).
ovk_http_job *next_to_finish(bool all) {
    u32 now = now_ms();
    std::lock_guard<std::mutex> hold(g_lock);
    for (kx_set_node *n = g_map.set.nil.left; n != &g_map.set.nil; n = kx_set_next(&g_map.set, n)) {
        auto *j = static_cast<ovk_http_job *>(static_cast<kx_pair *>(n->element)->value);
        if (all || load_done(j)) return j;
        u32 elapsed = now - j->start_tick;
        if ((i32)elapsed < 0) elapsed = 0;
        if ((u64)elapsed >= (u64)j->req.timeout_s * 1000u) return j;
    }
    return nullptr;
}

// Ends one held request through its completion (no engine job was made).
void end_held(held_request h, i32 status) {
    if (h.req.callback) h.req.callback(h.req.user, status, h.req.reply_buffer, 0, nullptr);
}

// Held requests whose own time-out passed while the connection was being
// made end with -1, as a request whose reply came too late.
void sweep_held() {
    u32 now = now_ms();
    for (size_t i = 0; i < g_held.size();) {
        u32 elapsed = now - g_held[i].since;
        if ((i32)elapsed < 0) elapsed = 0;
        // A request without a time-out waits for the attempt's own end.
        if (g_held[i].req.timeout_s == 0 || (u64)elapsed < (u64)g_held[i].req.timeout_s * 1000u) {
            i++;
            continue;
        }
        held_request h = std::move(g_held[i]);
        g_held.erase(g_held.begin() + (long)i);
        end_held(std::move(h), -1); // a callback may hold another: the index is read afresh
        i = 0;
    }
}

void sweep(bool all) {
    while (ovk_http_job *j = next_to_finish(all))
        finish(j);
    if (!all) sweep_held();
    if (g_map.set.count == 0) {
        lift_override();
        if (g_held.empty()) stop_sweep();
    }
}

i32 on_sweep(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -1 && id == g_sweep_id && g_sweep_id != 0) sweep(false);
    return 0;
}

} // namespace

i32 ovk_http_module_init() {
    if (g_ready) return 0;
    i32 rc = kx_slab_create(sizeof(ovk_http_job), 1, 0, &g_jobs);
    if (rc != 0) return rc;
    kx_map_init(&g_map, kx_compare_u32_key);
    g_starting = nullptr;
    g_sweep_id = 0;
    g_override = 0;
    g_ready = true;
    return 0;
}

i32 ovk_http_module_uninit() {
    if (!g_ready) return 0;
    stop_sweep();
    ovk_http_finish_all();
    g_ready = false;
    if (g_jobs) kx_slab_destroy(g_jobs);
    g_jobs = nullptr;
    return 0;
}

void ovk_http_finish_all() {
    if (!g_ready) return;
    sweep(true);
    ovk_http_on_connection(false);
}

void ovk_http_on_connection(bool connected) {
    if (!g_ready) return;
    // One at a time: a completion may make another request.
    std::deque<held_request> held;
    held.swap(g_held);
    while (!held.empty()) {
        held_request h = std::move(held.front());
        held.pop_front();
        if (!connected) {
            end_held(std::move(h), OVK_ERR_NO_CONNECTION);
            continue;
        }
        h.req.url = h.url.data();
        h.req.body = h.body.empty() ? nullptr : h.body.data();
        // The time already spent waiting counts against its time-out.
        u32 waited = now_ms() - h.since;
        if (h.req.timeout_s != 0) {
            u32 left_ms = (u32)((u64)h.req.timeout_s * 1000u > waited ? (u64)h.req.timeout_s * 1000u - waited : 0);
            h.req.timeout_s = left_ms == 0 ? 0 : (left_ms + 999) / 1000;
            if (h.req.timeout_s == 0) {
                end_held(std::move(h), -1);
                continue;
            }
        }
        i32 rc = ovk_http_start(&h.req, h.is_post);
        if (rc != 0) end_held(std::move(h), rc);
    }
    if (g_map.set.count == 0 && g_held.empty()) stop_sweep();
}

i32 ovk_http_hold(const ovk_http_request *req, bool is_post) {
    if (!g_ready) return -1;
    if (!req) return INVALID_ARGUMENT;
    if (is_post && req->to_file) return KX_NOT_AVAILABLE;
    if (g_held.size() >= OVK_HTTP_HELD_MAX) return -1;
    held_request h;
    h.req = *req;
    h.is_post = is_post;
    h.since = now_ms();
    h.url.assign(req->url, req->url_len);
    if (req->body_len > 0) h.body.assign(static_cast<const char *>(req->body), req->body_len);
    h.req.url = nullptr;
    h.req.body = nullptr;
    g_held.push_back(std::move(h));
    if (g_sweep_id == 0) {
        i32 rc = ovk_start_timer(on_sweep, -1, OVK_HTTP_SWEEP_MS, 0, 0, &g_sweep_id);
        if (rc != 0) {
            // Without its sweep a held request could outlive its time-out:
            // it is refused instead.
            g_sweep_id = 0;
            g_held.pop_back();
            return rc;
        }
    }
    return 0;
}

i32 ovk_http_start(const ovk_http_request *req, bool is_post) {
    if (!g_ready) return -1;
    if (!req) return INVALID_ARGUMENT;
    if (is_post && req->to_file) return KX_NOT_AVAILABLE;
    if (!ovk_engine_running()) {
        i32 rc = ovk_start_engine();
        if (rc != 0) return rc;
        // Dialling: the engine starts with the connection, the request does not wait.
        if (!ovk_engine_running()) return -1;
    }
    lower_download_limit();

    void *item = nullptr;
    i32 rc = kx_slab_alloc(g_jobs, &item);
    if (rc != 0) return rc;
    auto *j = static_cast<ovk_http_job *>(item);
    std::memset(j, 0, sizeof *j);
    j->file = KX_FILE_INVALID;
    j->is_post = is_post ? 1 : 0;
    j->req = *req;
    if (j->req.timeout_s == 0) j->req.timeout_s = 0xFFFFFFFFu;
    j->start_tick = now_ms();

    mini_http_request m{req->url, req->url_len, req->body, req->body_len, on_engine};
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_starting = j;
    }
    // The engine writes the id into the record before it can report on it.
    rc = is_post ? ovk_engine_http_post(&m, &j->engine_id) : ovk_engine_http_get(&m, &j->engine_id);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_starting = nullptr;
        if (rc == 0) {
            kx_pair pair{kx_u32_key(j->engine_id), j};
            rc = kx_map_insert(&g_map, &pair);
            if (rc != 0) g_starting = j; // still reachable until its engine job is gone
        } else {
            j->engine_id = 0;
        }
    }
    if (rc != 0) {
        if (j->engine_id != 0) {
            ovk_engine_http_cancel(j->engine_id);
            std::lock_guard<std::mutex> hold(g_lock);
            g_starting = nullptr;
        }
        free_job(j);
        if (g_map.set.count == 0) lift_override();
        return rc;
    }
    if (g_sweep_id == 0) {
        rc = ovk_start_timer(on_sweep, -1, OVK_HTTP_SWEEP_MS, 0, 0, &g_sweep_id);
        if (rc != 0) {
            // Without its sweep no job would ever end: this one is taken back.
            g_sweep_id = 0;
            ovk_engine_http_cancel(j->engine_id);
            {
                std::lock_guard<std::mutex> hold(g_lock);
                kx_map_erase(&g_map, kx_u32_key(j->engine_id));
            }
            free_job(j);
            return rc;
        }
    }
    return 0;
}

u32 ovk_http_job_count() {
    return g_ready ? g_map.set.count : 0;
}

u32 ovk_http_speed_override() {
    return g_override;
}

// ---- the API's two functions ----

namespace {

// Task-manager thread: arg[0] the request, arg[1] 1 for a POST.
i32 h_http(void *c) {
    ovk_call *k = static_cast<ovk_call *>(c);
    const ovk_http_request *req = static_cast<const ovk_http_request *>(k->arg[0].p);
    bool is_post = k->arg[1].n != 0;
    // Without a connection dialling starts. A POST (a member message: the
    // first login after a start would otherwise always fail) waits while the
    // connection is being made. A GET is refused as before: the page browser
    // reloads its page when the connection comes up, so a held GET would be
    // fetched twice. With no attempt under way every request is refused.
    if (!ovk_connect_on_demand(1)) {
        if (!is_post || ovk_ctl_net_state() != OVK_CTL_NET_CONNECTING) return ovk_api_finish(c, -1);
        return ovk_api_finish(c, ovk_http_hold(req, is_post));
    }
    return ovk_api_finish(c, ovk_http_start(req, is_post));
}

// The checks made on the caller's thread.
i32 check_request(const ovk_http_request *req) {
    if (!req || !req->url || req->url_len == 0 || !req->callback) return INVALID_ARGUMENT;
    if (req->body_len > 0 && !req->body) return INVALID_ARGUMENT;
    if (req->to_file) {
        if (req->dir_len >= OVK_NAME_MAX || req->name_len == 0 || req->name_len >= OVK_NAME_MAX)
            return INVALID_ARGUMENT;
        // The name is one name: no separator may lead the file out of the folder.
        char name[OVK_NAME_MAX];
        std::memcpy(name, req->file_name, req->name_len);
        name[req->name_len] = '\0';
        if (kx_strlen(name) != req->name_len || !kx_file_name_valid(name))
            return INVALID_FILE_NAME;
    } else if (!req->reply_buffer && req->reply_buffer_size > 0) {
        return INVALID_ARGUMENT;
    }
    return 0;
}

int post_request(const ovk_http_request *req, bool is_post) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    i32 err = check_request(req);
    if (err != 0) return err;
    ovk_call c{};
    c.arg[0].p = const_cast<ovk_http_request *>(req);
    c.arg[1].n = is_post ? 1 : 0;
    return ovk_api_call(h_http, &c);
}

} // namespace

int ovk_http_get(const ovk_http_request *req) {
    return post_request(req, false);
}

int ovk_http_post(const ovk_http_request *req) {
    return post_request(req, true);
}
