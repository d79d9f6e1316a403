// The API's start and end, its network functions and its settings functions.
// Each posted function checks on the caller's thread, then runs its handler on
// the task-manager thread through one synchronous call.
#include "taskmgr/ovk_api.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "base/kx_buf_cursor.h"
#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_thread.h"
#include "peer/emule/ed2k_link.h"
#include "sources/uac.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_engine.h"
#include "taskmgr/ovk_api_internal.h"
#include "taskmgr/ovk_link.h"
#include "taskmgr/ovk_net.h"
#include "taskmgr/ovk_seed.h"
#include "taskmgr/ovk_tasks.h"
#include "taskmgr/ovk_thread.h"

namespace {

std::mutex g_life_lock; // one ovk_init or ovk_uninit at a time
std::atomic<int> g_inited{0};
char g_init_dir[OVK_SYSTEM_PATH_MAX]; // handed to the thread's init callback
// The engine's received total at the last cellular speed reading.
std::atomic<u32> g_speed_total{0};

// The calling scheme's first two steps: -1 before ovk_init, then the thread's
// last error.
i32 gate() {
    if (!g_inited.load(std::memory_order_acquire)) return -1;
    return ovk_thread_error();
}

// The synchronous call. A call refused because the thread is not running
// answers as the gate would: the thread's error, or -1 after ovk_uninit.
i32 call(ovk_call_handler handler, ovk_call *c) {
    i32 rc = ovk_sync_call(handler, c, &c->done_event, &c->result);
    if (rc == FRAME_NOT_RUNNING) {
        i32 g = gate();
        return g != 0 ? g : -1;
    }
    return rc;
}

// Task-manager thread: the handler's last act.
i32 finish(void *c, i32 result) {
    static_cast<ovk_call *>(c)->result = result;
    kx_event_set(c);
    return 0;
}

ovk_call *as_call(void *c) {
    return static_cast<ovk_call *>(c);
}

// A directory that exists as a directory.
bool dir_exists(const char *path) {
    return kx_fs_is_dir(path) == 1;
}

// Copies the first len bytes of text into out (size bytes) and ends it.
void copy_len(char *out, u32 size, const char *text, u32 len) {
    if (len >= size) len = size - 1;
    std::memcpy(out, text, len);
    out[len] = '\0';
}

// A name or value the settings file can hold whole: below 64 bytes.
bool fits_setting(const char *text) {
    return kx_strlen(text) < KX_CFG_TEXT_MAX;
}

// ---- handlers (task-manager thread) ----

// arg[0] tells ovk_uninit that the shut-down ran here.
i32 h_shutdown(void *c) {
    as_call(c)->arg[0].n = 1;
    return finish(c, ovk_ctl_shutdown());
}

i32 h_set_network_callback(void *c) {
    ovk_ctl_set_network_callback(reinterpret_cast<ovk_network_callback>(as_call(c)->arg[0].p));
    return finish(c, 0);
}

i32 h_set_access_point(void *c) {
    i32 id = (i32)as_call(c)->arg[0].n;
    if (ovk_gprs_get_state() != KX_NET_STATE_IDLE) return finish(c, -1);
    i32 err = ovk_cfg_set_int(OVK_KEY_IAP_ID, id);
    if (err == 0) err = ovk_cfg_set_int(OVK_KEY_UI_IAP_ID, id);
    if (err != 0) return finish(c, err);
    return finish(c, ovk_connect(id));
}

i32 h_disconnect(void *c) {
    return finish(c, ovk_disconnect_network(0));
}

i32 h_get_network_state(void *c) {
    as_call(c)->arg[0].n = ovk_gprs_get_state();
    return finish(c, 0);
}

i32 h_get_ui_access_point(void *c) {
    i32 id = -1;
    i32 err = ovk_cfg_get_int(OVK_KEY_UI_IAP_ID, &id);
    if (err != 0) id = -1;
    if (id == 0) id = -1;
    *static_cast<int *>(as_call(c)->arg[0].p) = id;
    return finish(c, err);
}

i32 h_set_encoding_mode(void *c) {
    i32 mode = (i32)as_call(c)->arg[0].n;
    i32 err = ovk_cfg_set_int(OVK_KEY_ENCODING_MODE, mode);
    // The task manager's torrent parser takes the mode as its default (values
    // above 5 are refused there but stay stored).
    if (err == 0) ovk_seed_set_default_encoding((u32)mode);
    if (err == 0 && ovk_engine_running()) err = ovk_engine_set_encoding_mode((u32)mode);
    return finish(c, err);
}

i32 h_set_download_path(void *c) {
    return finish(c, ovk_cfg_set_string(OVK_KEY_DOWNLOAD_PATH,
                                        static_cast<const char *>(as_call(c)->arg[0].p)));
}

char g_download_path[OVK_NAME_MAX];

i32 h_get_download_path(void *c) {
    char value[KX_CFG_TEXT_MAX] = "";
    i32 err = ovk_cfg_get_string(OVK_KEY_DOWNLOAD_PATH, value);
    if (err == 0) kx_strncpy(g_download_path, value, sizeof g_download_path);
    return finish(c, err);
}

i32 h_set_task_event_callback(void *c) {
    ovk_ctl_set_task_event_callback(
        reinterpret_cast<ovk_task_event_callback>(as_call(c)->arg[0].p));
    return finish(c, 0);
}

i32 h_set_max_running_tasks(void *c) {
    u32 n = (u32)as_call(c)->arg[0].n;
    i32 err = ovk_cfg_set_int(OVK_KEY_MAX_RUNNING_TASKS, (i32)n);
    if (err == 0) ovk_h_set_max_running(n);
    if (err == 0 && ovk_engine_running()) err = ovk_engine_set_max_tasks(n);
    return finish(c, err);
}

i32 h_get_int_with_default(void *c) {
    ovk_call *k = as_call(c);
    i32 value = (i32)k->arg[1].n;
    i32 err = ovk_cfg_get_int(static_cast<const char *>(k->arg[0].p), &value);
    k->arg[2].n = value;
    return finish(c, err);
}

i32 h_set_download_speed_limit(void *c) {
    i32 kb = (i32)as_call(c)->arg[0].n;
    i32 err = ovk_cfg_set_int(OVK_KEY_DOWNLOAD_LIMIT, kb);
    if (err == 0 && ovk_engine_running()) {
        i32 up = OVK_DEFAULT_SPEED_LIMIT;
        ovk_cfg_get_int(OVK_KEY_UPLOAD_LIMIT, &up);
        // The engine refuses 0; a stored 0 (or any negative) means no limit.
        if (up <= 0) up = OVK_DEFAULT_SPEED_LIMIT;
        err = ovk_engine_set_speed_limit(kb, up);
    }
    return finish(c, err);
}

i32 h_set_task_auto_start(void *c) {
    return finish(c, ovk_cfg_set_bool(OVK_KEY_TASK_AUTO_START, (i32)as_call(c)->arg[0].n));
}

i32 h_get_task_auto_start(void *c) {
    i32 value = ovk_ctl_auto_start();
    i32 err = ovk_cfg_get_bool(OVK_KEY_TASK_AUTO_START, &value);
    as_call(c)->arg[0].n = value;
    return finish(c, err);
}

i32 h_set_download_piece_size(void *c) {
    u32 kb = (u32)as_call(c)->arg[0].n;
    i32 err = ovk_cfg_set_int(OVK_KEY_PIECE_SIZE, (i32)kb);
    // Only a running engine takes the range size; it is not written at engine start.
    if (err == 0 && ovk_engine_running())
        err = kx_cfg_set_int(OVK_KEY_MAX_CMWAP_RANGE, (i32)(kb / OVK_CMWAP_RANGE_DIVISOR));
    return finish(c, err);
}

i32 h_set_int(void *c) {
    ovk_call *k = as_call(c);
    return finish(c, ovk_cfg_set_int(static_cast<const char *>(k->arg[0].p), (i32)k->arg[1].n));
}

i32 h_set_string(void *c) {
    ovk_call *k = as_call(c);
    return finish(c, ovk_cfg_set_string(static_cast<const char *>(k->arg[0].p),
                                        static_cast<const char *>(k->arg[1].p)));
}

i32 h_get_string(void *c) {
    ovk_call *k = as_call(c);
    return finish(c, ovk_cfg_get_string(static_cast<const char *>(k->arg[0].p),
                                        static_cast<char *>(k->arg[1].p)));
}

i32 h_get_int(void *c) {
    ovk_call *k = as_call(c);
    return finish(c, ovk_cfg_get_int(static_cast<const char *>(k->arg[0].p),
                                     static_cast<i32 *>(k->arg[1].p)));
}

i32 h_set_bool(void *c) {
    ovk_call *k = as_call(c);
    return finish(c, ovk_cfg_set_bool(static_cast<const char *>(k->arg[0].p), (i32)k->arg[1].n));
}

i32 h_get_bool(void *c) {
    ovk_call *k = as_call(c);
    return finish(c, ovk_cfg_get_bool(static_cast<const char *>(k->arg[0].p),
                                      static_cast<i32 *>(k->arg[1].p)));
}

// The running-task table's speeds, summed (the cellular case is read directly).
i32 h_get_download_speed(void *c) {
    u32 sum = 0;
    if (ovk_h_get_download_speed(&sum) != 0) sum = 0;
    as_call(c)->arg[0].n = sum;
    return finish(c, 0);
}

enum : u32 { OVK_ED2K_LINK_MAX = 2048 }; // as the engine takes a link

i32 h_get_ed2k_link_info(void *c) {
    // Without a connection dialling is started and the answer is 1726.
    if (!ovk_connect_on_demand(1)) return finish(c, OVK_ERR_NO_CONNECTION);
    const char *text = static_cast<const char *>(as_call(c)->arg[0].p);
    u8 *out = static_cast<u8 *>(as_call(c)->arg[1].p);
    // The engine's parser keeps no state: it runs here, on a copy.
    std::string copy(text, strnlen(text, OVK_ED2K_LINK_MAX + 1));
    if (copy.size() > OVK_ED2K_LINK_MAX) return finish(c, -1);
    ed2k_link link;
    i32 rc = ed2k_parse_link(copy.data(), &link);
    if (rc == 0) {
        u8 *p = out;
        i32 room = (i32)OVK_ED2K_INFO_SIZE;
        kx_buf_put_bytes(&p, &room, link.name, OVK_ED2K_NAME_SIZE);
        kx_buf_put_u64(&p, &room, link.size);
        kx_buf_put_bytes(&p, &room, link.root_hash, ED2K_ROOT_HASH_SIZE);
        kx_buf_put_u32(&p, &room, link.part_hash_bytes / ED2K_HASH_SIZE);
        kx_buf_put_bytes(&p, &room, link.hash, ED2K_HASH_SIZE);
        p += 4;
        room -= 4;
        kx_buf_put_u32(&p, &room, kx_list_size(&link.sources));
        u32 address = kx_strlen(link.source_address);
        if (address < OVK_ED2K_ADDRESS_SIZE) kx_buf_put_bytes(&p, &room, link.source_address, address);
    }
    ed2k_link_free(&link);
    return finish(c, rc);
}

// Posted integer getter: key, default, the value when the stored one is 0,
// and the failure value.
i32 get_int_setting(const char *key, i32 deflt, i32 zero_reads, i32 failure) {
    if (gate() != 0) return failure;
    ovk_call c{};
    c.arg[0].p = const_cast<char *>(key);
    c.arg[1].n = deflt;
    if (call(h_get_int_with_default, &c) != 0) return failure;
    i32 v = (i32)c.arg[2].n;
    return v == 0 ? zero_reads : v;
}

// Posted call of a handler that takes one number.
i32 post_number(ovk_call_handler h, i64 n) {
    i32 g = gate();
    if (g != 0) return g;
    ovk_call c{};
    c.arg[0].n = n;
    return call(h, &c);
}

i32 post_pointer(ovk_call_handler h, void *p) {
    i32 g = gate();
    if (g != 0) return g;
    ovk_call c{};
    c.arg[0].p = p;
    return call(h, &c);
}

// The checks every call on a named setting makes, in this order: started, its
// arguments given, the gate, a name the settings file can hold.
i32 check_named_setting(const char *name, bool value_given) {
    if (!g_inited.load(std::memory_order_acquire)) return -1;
    if (!name || !value_given) return INVALID_ARGUMENT;
    i32 g = gate();
    if (g != 0) return g;
    if (!fits_setting(name)) return INVALID_ARGUMENT;
    return 0;
}

// Posted call of a handler that takes a setting's name and the caller's value
// buffer.
i32 post_named(ovk_call_handler h, const char *name, void *value) {
    i32 err = check_named_setting(name, value != nullptr);
    if (err != 0) return err;
    ovk_call c{};
    c.arg[0].p = const_cast<char *>(name);
    c.arg[1].p = value;
    return call(h, &c);
}

} // namespace

// ---- start and end ----

int ovk_init(const char *system_dir, u32 len) {
    std::lock_guard<std::mutex> guard(g_life_lock);
    if (g_inited.load() || ovk_thread_state() != KX_THREAD_STOPPED) return ALREADY_OV_INIT;
    if (!ovk_engine_version_ok(ovk_engine_version())) return INVALID_ENGINE_VERSION;
    if (!system_dir || system_dir[0] == '\0' || len == 0 || len >= OVK_SYSTEM_PATH_MAX)
        return INVALID_ARGUMENT;
    i32 err = uac_init(system_dir, len);
    if (err != 0) return err;
    copy_len(g_init_dir, sizeof g_init_dir, system_dir, len);
    if (g_init_dir[0] == '\0' || !dir_exists(g_init_dir)) err = INVALID_FILE_PATH;
    if (err == 0) err = kx_list_pool_init();
    if (err == 0) {
        err = ovk_thread_start(ovk_on_init, g_init_dir, ovk_on_uninit, nullptr);
        // A failed start-up has ended the thread; collect it.
        if (err != 0) ovk_thread_stop();
    }
    if (err != 0) {
        uac_uninit();
        return err;
    }
    g_inited.store(1, std::memory_order_release);
    kx_sleep(10);
    return 0;
}

int ovk_uninit() {
    std::lock_guard<std::mutex> guard(g_life_lock);
    if (!g_inited.load()) return -1;
    if (ovk_on_thread()) return FRAME_SELF_WAIT;
    ovk_call c{};
    if (ovk_thread_state() == KX_THREAD_RUNNING) {
        // Another caller inside a synchronous call holds the busy slot only
        // until its handler ends (or the thread does): wait it out, the
        // shut-down must run.
        while (ovk_sync_call(h_shutdown, &c, &c.done_event, &c.result) == OVK_BUSY)
            kx_sleep(1);
    }
    // The uninit callback runs on the thread; anything still queued is
    // completed with an error when it ends.
    ovk_thread_stop();
    // A thread that ended before the handler could run leaves the shut-down
    // to this thread, now that nothing else touches the task state.
    if (c.arg[0].n == 0) ovk_ctl_shutdown();
    uac_uninit();
    g_inited.store(0, std::memory_order_release);
    return 0;
}

// ---- network ----

int ovk_set_network_callback(ovk_network_callback fn) {
    i32 g = gate();
    if (g != 0) return g;
    if (!fn) return INVALID_ARGUMENT;
    return post_pointer(h_set_network_callback, reinterpret_cast<void *>(fn));
}

int ovk_set_access_point(int iap_id) {
    return post_number(h_set_access_point, iap_id);
}

int ovk_disconnect() {
    return post_number(h_disconnect, 0);
}

int ovk_get_traffic(u32 *received, u32 *sent) {
    i32 g = gate();
    if (g != 0) return g;
    return ovk_engine_get_traffic_totals(received, sent);
}

u32 ovk_get_download_speed() {
    if (gate() != 0) return 0;
    u32 type = kx_net_get_connection_type();
    if (type != KX_NET_TYPE_NONE && type < KX_NET_TYPE_NOT_CELLULAR) {
        // On a cellular connection the speed is what arrived since the last
        // call; the total seen replaces the previous one either way.
        u32 total = 0;
        ovk_engine_get_traffic_totals(&total, nullptr);
        u32 previous = g_speed_total.exchange(total);
        return total > previous ? total - previous : 0;
    }
    ovk_call c{};
    if (call(h_get_download_speed, &c) != 0) return 0;
    return (u32)c.arg[0].n;
}

int ovk_get_network_state() {
    if (gate() != 0) return 0;
    ovk_call c{};
    if (call(h_get_network_state, &c) != 0) return 0;
    return (int)c.arg[0].n;
}

int ovk_get_ui_access_point(int *iap_id) {
    i32 g = gate();
    if (g != 0) return g;
    if (!iap_id) return INVALID_ARGUMENT;
    return post_pointer(h_get_ui_access_point, iap_id);
}

// ---- settings ----

int ovk_set_encoding_mode(int mode) {
    return post_number(h_set_encoding_mode, mode);
}

int ovk_set_download_path(const char *path, u32 len) {
    i32 g = gate();
    if (g != 0) return g;
    if (!path || path[0] == '\0' || len == 0 || len >= OVK_NAME_MAX) return INVALID_ARGUMENT;
    char dir[OVK_NAME_MAX];
    copy_len(dir, sizeof dir, path, len);
    // The settings file holds at most 63 bytes of a value: a longer folder
    // would be stored cut and name another folder.
    if (!fits_setting(dir)) return INVALID_ARGUMENT;
    if (!dir_exists(dir)) return INVALID_FILE_PATH;
    return post_pointer(h_set_download_path, dir);
}

const char *ovk_get_download_path() {
    if (gate() != 0) return nullptr;
    ovk_call c{};
    if (call(h_get_download_path, &c) != 0) return nullptr;
    return g_download_path;
}

int ovk_set_task_event_callback(ovk_task_event_callback fn) {
    i32 g = gate();
    if (g != 0) return g;
    if (!fn) return INVALID_ARGUMENT;
    return post_pointer(h_set_task_event_callback, reinterpret_cast<void *>(fn));
}

int ovk_set_max_running_tasks(u32 n) {
    i32 g = gate();
    if (g != 0) return g;
    if (n == 0 || n > OVK_MAX_RUNNING_TASKS_LIMIT) return INVALID_ARGUMENT;
    return post_number(h_set_max_running_tasks, n);
}

u32 ovk_get_max_running_tasks() {
    i32 v = get_int_setting(OVK_KEY_MAX_RUNNING_TASKS, OVK_DEFAULT_MAX_RUNNING_TASKS,
                            OVK_DEFAULT_MAX_RUNNING_TASKS, 0);
    // A hand-edited value outside 1-15 would overrun the running-task table.
    if (v < 0 || v > OVK_MAX_RUNNING_TASKS_LIMIT) v = OVK_DEFAULT_MAX_RUNNING_TASKS;
    return (u32)v;
}

int ovk_set_download_speed_limit(int kb_per_s) {
    i32 g = gate();
    if (g != 0) return g;
    if (kb_per_s == 0) return INVALID_ARGUMENT;
    return post_number(h_set_download_speed_limit, kb_per_s);
}

int ovk_get_download_speed_limit() {
    return get_int_setting(OVK_KEY_DOWNLOAD_LIMIT, OVK_DEFAULT_SPEED_LIMIT, OVK_DEFAULT_SPEED_LIMIT,
                           0);
}

int ovk_set_task_auto_start(int on) {
    return post_number(h_set_task_auto_start, on);
}

int ovk_get_task_auto_start() {
    if (gate() != 0) return 0;
    ovk_call c{};
    if (call(h_get_task_auto_start, &c) != 0) return 0;
    return (int)c.arg[0].n;
}

int ovk_set_download_piece_size(u32 kb) {
    i32 g = gate();
    if (g != 0) return g;
    if (kb < (u32)OVK_PIECE_SIZE_MIN || kb > (u32)OVK_PIECE_SIZE_MAX) return INVALID_ARGUMENT;
    return post_number(h_set_download_piece_size, kb);
}

u32 ovk_get_download_piece_size() {
    i32 v = get_int_setting(OVK_KEY_PIECE_SIZE, OVK_DEFAULT_PIECE_SIZE, OVK_DEFAULT_PIECE_SIZE,
                            OVK_DEFAULT_PIECE_SIZE);
    return (u32)v;
}

int ovk_set_prompt_tone_mode(int mode) {
    i32 g = gate();
    if (g != 0) return g;
    ovk_call c{};
    c.arg[0].p = const_cast<char *>(OVK_KEY_PROMPT_TONE);
    c.arg[1].n = mode;
    return call(h_set_int, &c);
}

int ovk_get_prompt_tone_mode() {
    return get_int_setting(OVK_KEY_PROMPT_TONE, OVK_DEFAULT_PROMPT_TONE, 0, 0);
}

int ovk_set_string_setting(const char *name, const char *value) {
    i32 err = check_named_setting(name, value != nullptr);
    if (err != 0) return err;
    // A longer value would be stored cut: refused rather than changed.
    if (!fits_setting(value)) return INVALID_ARGUMENT;
    ovk_call c{};
    c.arg[0].p = const_cast<char *>(name);
    c.arg[1].p = const_cast<char *>(value);
    return call(h_set_string, &c);
}

int ovk_get_string_setting(const char *name, char *value) {
    return post_named(h_get_string, name, value);
}

int ovk_get_int_setting(const char *name, int *value) {
    return post_named(h_get_int, name, value);
}

int ovk_set_bool_setting(const char *name, int value) {
    i32 err = check_named_setting(name, true);
    if (err != 0) return err;
    ovk_call c{};
    c.arg[0].p = const_cast<char *>(name);
    c.arg[1].n = value;
    return call(h_set_bool, &c);
}

int ovk_get_bool_setting(const char *name, int *value) {
    return post_named(h_get_bool, name, value);
}

// The calling scheme for the API's other modules.
i32 ovk_api_gate() {
    return gate();
}

i32 ovk_api_call(ovk_call_handler handler, ovk_call *c) {
    return call(handler, c);
}

i32 ovk_api_finish(void *c, i32 result) {
    return finish(c, result);
}

// ---- links ----

int ovk_get_file_name_from_url(const char *url, int url_len, char *name, u32 *name_len,
                               u64 *file_size) {
    if (name_len) {
        const char *found = url_len > 0 ? ovk_file_name_from_url(url, (u32)url_len) : nullptr;
        u32 len = found ? kx_strlen(found) : 0;
        if (len == 0) return INVALID_FILE_NAME;
        if (!name || len >= *name_len) {
            *name_len = len;
            return NOT_ENOUGH_BUFFER;
        }
        std::memset(name, 0, *name_len);
        std::memcpy(name, found, len);
        *name_len = len;
    }
    if (file_size) {
        *file_size = 0; // a link tells no size
        return KX_INVALID_FILE_SIZE;
    }
    return 0;
}

// ---- HTTP ----

const char *ovk_http_reply_field(const ovk_http_reply_info *info, int which) {
    static char status[16];
    if (!info) return nullptr;
    const char *text = nullptr;
    u32 size = 0;
    switch (which) {
    case 0:
        kx_snprintf(status, sizeof status, "%u", (u32)info->status);
        return status;
    case 1:
        text = info->last_modified;
        size = sizeof info->last_modified;
        break;
    case 2:
        text = info->cookie;
        size = sizeof info->cookie;
        break;
    case 3:
        text = info->content_encoding;
        size = sizeof info->content_encoding;
        break;
    default:
        return nullptr;
    }
    // An empty text, or one not ended within its field, gives nothing.
    u32 len = (u32)strnlen(text, size);
    return len == 0 || len == size ? nullptr : text;
}

int ovk_get_ed2k_link_info(const char *link, void *out) {
    i32 g = gate();
    if (g != 0) return g;
    if (!link || !out) return INVALID_ARGUMENT;
    std::memset(out, 0, OVK_ED2K_INFO_SIZE);
    ovk_call c{};
    c.arg[0].p = const_cast<char *>(link);
    c.arg[1].p = out;
    return call(h_get_ed2k_link_info, &c);
}
