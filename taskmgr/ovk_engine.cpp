// The engine's lifecycle as the task manager drives it, and the engine layer.
#include "taskmgr/ovk_engine.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "base/kx_thread.h"
#include "base/kx_time.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_tasks.h"

namespace {

enum : i32 {
    ENGINE_STUB_ANSWER = 2058,      // what the engine's unprovided operation answers
    RESTART_MIN_INTERVAL_MS = 1000, // two restarts closer than this are refused
    RESTART_SETTLE_MS = 50,
    ENGINE_MAX_CONNECTIONS_LIMIT = 200,
    ENGINE_MAX_ENCODING_MODE = 5,
};

// Task-manager thread writes; any thread reads.
std::atomic<i32> g_running{0};
// Task-manager thread only: 1 from a successful engine_init of this layer to
// its engine_uninit, also while a failed settings push leaves engine running 0.
i32 g_initialised = 0;
i32 g_have_restart = 0;
u64 g_last_restart = 0;
// The millisecond tick widened to 64 bits: it never wraps, so two restarts
// are never taken as close because the 32-bit tick went round in between.
u64 g_clock = 0;
u32 g_clock_tick = 0;
i32 g_clock_started = 0;

u64 monotonic_ms() {
    u32 now = 0;
    kx_get_tick_ms(&now);
    if (g_clock_started) g_clock += (u32)(now - g_clock_tick);
    g_clock_started = 1;
    g_clock_tick = now;
    return g_clock;
}
std::atomic<ovk_engine_version_fn> g_version_source{nullptr};

// A stored integer setting with its default; a stored value outside [lo, hi]
// (a stored 0 among them, when lo > 0) reads as the default, so that a value
// edited by hand never keeps the engine from starting.
i32 setting(const char *key, i32 deflt, i32 lo, i32 hi) {
    i32 v = deflt;
    if (ovk_cfg_get_int(key, &v) != 0) return deflt;
    return (v < lo || v > hi) ? deflt : v;
}

// A speed limit in KB/s: -1 (none) or positive; 0 and other negatives read -1.
i32 speed_setting(const char *key) {
    i32 v = OVK_DEFAULT_SPEED_LIMIT;
    if (ovk_cfg_get_int(key, &v) != 0) return OVK_DEFAULT_SPEED_LIMIT;
    return v > 0 ? v : OVK_DEFAULT_SPEED_LIMIT;
}

// Task-manager thread: the start of the engine layer's task-creating calls.
i32 ensure_started() {
    if (g_running.load(std::memory_order_acquire)) return 0;
    return ovk_start_engine();
}

// A decimal number of at least one digit at *p, ending at end_char; advances *p past it.
bool take_number(const char **p, char end_char, u32 *out) {
    const char *s = *p;
    u32 v = 0;
    u32 digits = 0;
    while (*s >= '0' && *s <= '9') {
        if (v > 100000) return false;
        v = v * 10 + (u32)(*s - '0');
        ++s;
        ++digits;
    }
    if (digits == 0 || *s != end_char) return false;
    *out = v;
    *p = (end_char == '\0') ? s : s + 1;
    return true;
}

} // namespace

// ---- version ----

i32 ovk_engine_version_ok(const char *text) {
    if (!text) return 0;
    const char *p = text;
    u32 major = 0, minor = 0, build = 0;
    if (!take_number(&p, '.', &major) || !take_number(&p, '.', &minor)) return 0;
    // The third number ends the text or is followed by further dotted parts.
    const char *q = p;
    if (!take_number(&q, '.', &build) && !take_number(&p, '\0', &build)) return 0;
    return major == 1 && minor == 3 && build == 3;
}

const char *ovk_engine_version() {
    ovk_engine_version_fn fn = g_version_source.load();
    return fn ? fn() : engine_get_version();
}

void ovk_engine_set_version_source(ovk_engine_version_fn fn) {
    g_version_source.store(fn);
}

// ---- lifecycle (task-manager thread) ----

i32 ovk_engine_running() {
    return g_running.load(std::memory_order_acquire);
}

i32 ovk_start_engine() {
    ovk_ctl_set_restart_pending(0);
    if (!ovk_connect_on_demand(1)) {
        // Dialled (or dialling): the tick starts the engine once connected.
        ovk_ctl_set_restart_pending(1);
        return 0;
    }
    // Without a system path the engine would have nowhere to work; checked
    // before the engine's thread is started for nothing.
    const char *system_path = ovk_get_system_path();
    if (!system_path || system_path[0] == '\0') return INVALID_SYSTEM_PATH;

    ovk_hand_over_engine_settings();
    i32 rc = engine_init(nullptr);
    if (rc == ENGINE_ALREADY_INIT) {
        engine_uninit();
        rc = engine_init(nullptr);
    }
    if (rc != 0) return rc;
    g_initialised = 1;

    rc = engine_stub_not_implemented();
    if (rc != 0 && rc != ENGINE_STUB_ANSWER) {
        ovk_stop_engine();
        return rc;
    }
    // A failed push leaves the engine initialised and not running: the next
    // start goes through engine_init again, and ovk_stop_engine still ends it.
    rc = ovk_push_settings_to_engine();
    if (rc != 0) return rc;
    g_running.store(1, std::memory_order_release);
    return 0;
}

void ovk_stop_engine() {
    if (g_initialised || g_running.load(std::memory_order_acquire)) engine_uninit();
    // What the file said belongs to this start: an engine someone else starts
    // later begins from its defaults.
    engine_set_start_settings(nullptr, 0);
    g_initialised = 0;
    g_running.store(0, std::memory_order_release);
}

i32 ovk_restart_engine() {
    u64 now = monotonic_ms();
    if (g_have_restart && (now <= g_last_restart || now - g_last_restart < RESTART_MIN_INTERVAL_MS))
        return OV_RESTART_CRASH;
    g_have_restart = 1;
    g_last_restart = now;
    kx_sleep(RESTART_SETTLE_MS);
    i32 rc = ovk_start_engine();
    if (rc != 0) return rc;
    return ovk_tasks_resume_running();
}

i32 ovk_engine_key_handed_over(const char *name) {
    if (!name) return 0;
    static const char *const families[] = {"emule.", "bt.", "ptl_setting.", "p2p_setting.",
                                           "connect_manager."};
    for (const char *f : families)
        if (std::strncmp(name, f, std::strlen(f)) == 0) return 1;
    static const char *const hubs[] = {"res_query_setting.", "reporter_setting."};
    static const char *const ends[] = {"_addr", "_port", "_host"};
    for (const char *h : hubs) {
        if (std::strncmp(name, h, std::strlen(h)) != 0) continue;
        size_t n = std::strlen(name);
        for (const char *e : ends) {
            size_t m = std::strlen(e);
            if (n > m && std::strcmp(name + n - m, e) == 0) return 1;
        }
    }
    return 0;
}

void ovk_hand_over_engine_settings() {
    std::vector<engine_start_setting> pairs;
    ovk_cfg_for_each(
        [](const kx_cfg_record *rec, void *user) {
            if (ovk_engine_key_handed_over(rec->name))
                static_cast<std::vector<engine_start_setting> *>(user)->push_back(
                    {rec->name, rec->value});
        },
        &pairs);
    // The engine copies the pairs before the records can change.
    engine_set_start_settings(pairs.data(), (u32)pairs.size());
}

i32 ovk_push_settings_to_engine() {
    // A mode above 5 is stored when the interface sets it, but the engine
    // refuses it: at start it reads as the default.
    i32 rc = engine_set_encoding_mode((u32)setting(OVK_KEY_ENCODING_MODE, OVK_DEFAULT_ENCODING_MODE,
                                                   0, ENGINE_MAX_ENCODING_MODE));
    if (rc == 0)
        rc = engine_set_max_tasks((u32)setting(OVK_KEY_MAX_RUNNING_TASKS,
                                               OVK_DEFAULT_MAX_RUNNING_TASKS, 1,
                                               OVK_MAX_RUNNING_TASKS_LIMIT));
    if (rc == 0)
        rc = engine_set_speed_limit(speed_setting(OVK_KEY_DOWNLOAD_LIMIT),
                                    speed_setting(OVK_KEY_UPLOAD_LIMIT));
    if (rc == 0) {
        rc = engine_set_max_connections((u32)setting(OVK_KEY_MAX_TASK_CONNECTION,
                                                     OVK_DEFAULT_MAX_TASK_CONNECTION, 1,
                                                     ENGINE_MAX_CONNECTIONS_LIMIT));
        // An engine without a connect manager has no limit to set: that is
        // no reason to keep it from running.
        if (rc == ENGINE_STUB_ANSWER) rc = 0;
    }
    // The piece size is neither read nor passed on here: only a change while
    // the engine runs sets the engine's range size (in its memory store), so
    // an engine start adds nothing of it to ovk.cfg.
    return rc;
}

i32 ovk_engine_error_state() {
    return g_running.load(std::memory_order_acquire) ? engine_poll_error_state() : 0;
}

void ovk_engine_reset_words() {
    g_have_restart = 0;
    g_last_restart = 0;
    g_clock = 0;
    g_clock_started = 0;
}

// ---- the engine layer ----

i32 ovk_engine_create_task_by_url(const char *url, u32 url_len, const char *referer,
                                  u32 referer_len, const char *cookie, u32 cookie_len,
                                  const char *path, u32 path_len, const char *name, u32 name_len,
                                  u32 *task_id) {
    i32 rc = ensure_started();
    if (rc != 0) return rc;
    return engine_create_task_by_url(url, url_len, referer, referer_len, cookie, cookie_len, path,
                                     path_len, name, name_len, task_id);
}

i32 ovk_engine_create_continue_task_by_url(const char *url, u32 url_len, const char *referer,
                                           u32 referer_len, const char *cookie, u32 cookie_len,
                                           const char *path, u32 path_len, const char *name,
                                           u32 name_len, u32 *task_id) {
    i32 rc = ensure_started();
    if (rc != 0) return rc;
    return engine_create_continue_task_by_url(url, url_len, referer, referer_len, cookie,
                                              cookie_len, path, path_len, name, name_len, task_id);
}

i32 ovk_engine_create_task_by_tcid(const u8 *tcid, u64 file_size, const char *name, u32 name_len,
                                   const char *path, u32 path_len, u32 *task_id) {
    i32 rc = ensure_started();
    if (rc != 0) return rc;
    return engine_create_task_by_tcid(tcid, file_size, name, name_len, path, path_len, task_id);
}

i32 ovk_engine_create_continue_task_by_tcid(const u8 *tcid, const char *name, u32 name_len,
                                            const char *path, u32 path_len, u32 *task_id) {
    i32 rc = ensure_started();
    if (rc != 0) return rc;
    return engine_create_continue_task_by_tcid(tcid, name, name_len, path, path_len, task_id);
}

i32 ovk_engine_create_task_by_tcid_gcid(const u8 *tcid, u64 file_size, const u8 *gcid,
                                        const char *name, u32 name_len, const char *path,
                                        u32 path_len, u32 *task_id) {
    i32 rc = ensure_started();
    if (rc != 0) return rc;
    return engine_create_task_by_tcid_gcid(tcid, file_size, gcid, name, name_len, path, path_len,
                                           task_id);
}

i32 ovk_engine_create_bt_task(const char *torrent_path, u32 torrent_path_len,
                              const char *download_path, u32 download_path_len,
                              const u32 *file_indexes, u32 file_count, u32 encoding_mode,
                              u32 *task_id) {
    i32 rc = ensure_started();
    if (rc != 0) return rc;
    return engine_create_bt_task(torrent_path, torrent_path_len, download_path, download_path_len,
                                 file_indexes, file_count, encoding_mode, task_id);
}

i32 ovk_engine_create_emule_task(const char *ed2k_link, u32 link_len, const char *path,
                                 u32 path_len, const char *name, u32 name_len, u32 *task_id) {
    i32 rc = ensure_started();
    if (rc != 0) return rc;
    return engine_create_emule_task(ed2k_link, link_len, path, path_len, name, name_len, task_id);
}

i32 ovk_engine_stub_not_implemented() {
    return engine_stub_not_implemented();
}

i32 ovk_engine_start_task(u32 task_id) {
    return engine_start_task(task_id);
}

i32 ovk_engine_stop_task(u32 task_id) {
    return engine_stop_task(task_id);
}

i32 ovk_engine_destroy_task(u32 task_id) {
    return engine_destroy_task(task_id);
}

i32 ovk_engine_get_task_info(u32 task_id, engine_task_info *out) {
    return engine_get_task_info(task_id, out);
}

i32 ovk_engine_get_task_file_name(u32 task_id, char *buf, i32 *len) {
    return engine_get_task_file_name(task_id, buf, len);
}

i32 ovk_engine_get_task_tcid(u32 task_id, u8 *tcid) {
    return engine_get_task_tcid(task_id, tcid);
}

i32 ovk_engine_get_bt_sub_file_info(u32 task_id, u32 file_index, bt_sub_file_status *out) {
    return engine_get_bt_sub_file_info(task_id, file_index, out);
}

i32 ovk_engine_delete_task_files(const char *path, const char *name) {
    return engine_delete_task_files(path, name);
}

i32 ovk_engine_set_encoding_mode(u32 mode) {
    return engine_set_encoding_mode(mode);
}

i32 ovk_engine_set_max_tasks(u32 n) {
    return engine_set_max_tasks(n);
}

i32 ovk_engine_set_speed_limit(i32 download_kbs, i32 upload_kbs) {
    return engine_set_speed_limit(download_kbs, upload_kbs);
}

i32 ovk_engine_get_speed_limit(i32 *download_kbs, i32 *upload_kbs) {
    return engine_get_speed_limit(download_kbs, upload_kbs);
}

i32 ovk_engine_set_max_connections(u32 n) {
    return engine_set_max_connections(n);
}

u32 ovk_engine_get_download_speed() {
    return engine_get_download_speed();
}

i32 ovk_engine_get_traffic_totals(u32 *received, u32 *sent) {
    return engine_get_traffic_totals(received, sent);
}

i32 ovk_engine_http_get(const mini_http_request *request, u32 *job_id) {
    return engine_http_get(request, job_id);
}

i32 ovk_engine_http_post(const mini_http_request *request, u32 *job_id) {
    return engine_http_post(request, job_id);
}

i32 ovk_engine_http_cancel(u32 job_id) {
    return engine_http_cancel(job_id);
}
