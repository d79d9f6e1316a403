// The task manager's control loop: thread callbacks, network procedures and
// the 1-second tick.
#include "taskmgr/ovk_ctl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/kx_file.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "platform/connmgr.h"
#include "platform/serial.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_engine.h"
#include "taskmgr/ovk_http.h"
#include "taskmgr/ovk_net.h"
#include "taskmgr/ovk_seed.h"
#include "taskmgr/ovk_tasks.h"
#include "taskmgr/ovk_tree.h"
#include "taskmgr/ovk_thread.h"
#include "taskmgr/ovk_running.h"
#include "taskmgr/ovk_tm.h"

namespace {

// Module words: task-manager thread only.
char g_system_path[OVK_SYSTEM_PATH_MAX];
ovk_network_callback g_network_cb = nullptr;
ovk_task_event_callback g_task_event_cb = nullptr;
u32 g_tick_id = 0;
u32 g_deferred_start_id = 0;
// The one-shot look at a connection attempt that has just started.
u32 g_net_pass_id = 0;
i32 g_restart_pending = 0;
i32 g_connect_event = 0;
i32 g_net_state = OVK_CTL_NET_IDLE;
i32 g_auto_start = 0;
std::atomic<u32> g_tick_period{OVK_TICK_MS};

// Task-manager thread: the tick timer's handler.
i32 on_tick_timer(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -1 && id == g_tick_id && g_tick_id != 0) ovk_on_tick();
    return 0;
}

void reset_words() {
    g_network_cb = nullptr;
    g_task_event_cb = nullptr;
    g_tick_id = 0;
    g_deferred_start_id = 0;
    g_net_pass_id = 0;
    g_restart_pending = 0;
    g_connect_event = 0;
    g_net_state = OVK_CTL_NET_IDLE;
    g_auto_start = 0;
}

// The iap id the interface chose, with the default the caller names.
i32 ui_iap_id(i32 deflt) {
    i32 id = deflt;
    if (ovk_cfg_get_int(OVK_KEY_UI_IAP_ID, &id) != 0) id = deflt;
    return id;
}

void on_gprs_result(i32 access_point, i32 result, u32 connection_type) {
    ovk_on_connect_result(access_point, result, connection_type);
}

// The connect event, as the tick reports it: the engine restarted when it is
// waiting for this connection, then the interface told.
void report_connect_event() {
    if (!g_connect_event) return;
    g_connect_event = 0;
    if (g_net_state == OVK_CTL_NET_CONNECTED && g_restart_pending) ovk_restart_engine();
    // The interface's requests that waited for this attempt go now, or end.
    ovk_http_on_connection(g_net_state == OVK_CTL_NET_CONNECTED);
    if (g_network_cb) {
        i32 id = ui_iap_id(0);
        if (g_net_state == OVK_CTL_NET_CONNECTED)
            g_network_cb(id, 0, kx_net_get_connection_type());
        else
            g_network_cb(id, -1, 0);
    }
}

// Task-manager thread: the early look at an attempt, in the loop's next pass.
// A connection the platform has already made (a machine's own network is up
// at once) is reported now, and the tasks waiting for it are scheduled by a
// write-back pass, instead of all of it waiting up to a second for the tick.
// An undecided attempt is left to the tick.
i32 on_net_pass(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result != -1 || id != g_net_pass_id || g_net_pass_id == 0) return 0;
    g_net_pass_id = 0;
    if (g_net_state != OVK_CTL_NET_CONNECTING) return 0;
    ovk_gprs_poll_early();
    report_connect_event();
    if (g_net_state == OVK_CTL_NET_CONNECTED) ovk_tasks_arm_flush();
    return 0;
}

// An attempt has been asked for: state 1, and its early look armed.
void attempt_started() {
    g_net_state = OVK_CTL_NET_CONNECTING;
    if (g_net_pass_id != 0) return;
    if (ovk_start_timer(on_net_pass, 1, 0, 0, 0, &g_net_pass_id) != 0) g_net_pass_id = 0;
}

// Stops every task and then the cache tasks; the first error.
i32 stop_all_tasks() {
    // The cache tasks' stop-all would follow; this system never creates any.
    return ovk_tasks_stop_all();
}

// Task-manager thread: the deferred start, once the thread's loop runs.
i32 on_deferred_start(kx_dev_op *, i32 result, i16, u32, u32 id) {
    if (result == -1 && id == g_deferred_start_id && g_deferred_start_id != 0) {
        g_deferred_start_id = 0;
        ovk_tasks_start_loader();
    }
    return 0;
}

// True when the tasks are stopped, so that the engine may stop.
bool tasks_stopped() {
    return stop_all_tasks() == 0;
}

// A running engine: its tasks stopped and, when that succeeds, the engine.
void stop_engine_and_tasks() {
    if (tasks_stopped()) ovk_stop_engine();
}

// The engine's error state, one tick's reaction to it.
void on_engine_error(i32 error) {
    if (error == OVK_ERR_CONNECTION_CANCELLED) {
        // The platform took the connection away: nothing is restarted.
        ovk_disconnect_network(1);
        return;
    }
    if (error == OVK_ERR_NO_CONNECTION) {
        ovk_disconnect_network(0);
        if (g_net_state != OVK_CTL_NET_CONNECTING) ovk_connect(-1);
        return;
    }
    if (!tasks_stopped()) return;
    ovk_stop_engine();
    if (error == OVK_ERR_GATEWAY_PAGES) {
        // The gateway answers with its own pages: a fresh connection to the
        // access point in use, and the engine again once it is up.
        ovk_disconnect_network(0);
        // The user's access point (-1: the default destination), not the
        // index of whichever destination happened to serve last.
        g_connect_event = 0;
        if (ovk_gprs_connect(ui_iap_id(-1), on_gprs_result) == 0) attempt_started();
        g_restart_pending = 1;
        return;
    }
    ovk_restart_engine();
}

} // namespace

i32 ovk_dir_write_test_path(const char *dir, u32 tick, char *out, u32 size) {
    // Inside the directory whether or not it was given with its separator.
    bool has_sep = kx_path_ends_with_separator(dir, kx_strlen(dir));
    i32 n = kx_snprintf(out, size, has_sep ? "%sovk_test_%u" : "%s/ovk_test_%u", dir, tick);
    // The formatter cuts what does not fit: a text that fills the buffer may be cut.
    if (n <= 0 || (u32)n + 1 >= size) return KX_FILE_ERR_NAME_TOO_LONG;
    return KX_OK;
}

i32 ovk_dir_write_test(const char *dir) {
    u32 tick = 0;
    kx_get_tick_ms(&tick);
    char path[KX_PATH_MAX];
    i32 err = ovk_dir_write_test_path(dir, tick, path, sizeof path);
    if (err != KX_OK) return err;
    kx_file_handle h = KX_FILE_INVALID;
    err = kx_fs_open(path, 0, &h);
    if (err != KX_OK) return err;
    kx_file_close(h);
    kx_fs_delete(path);
    return KX_OK;
}

// Task-manager thread: hands the settings of the stand-ins for the phone's
// own services to them. An unset or unreadable value leaves the stand-in at
// its built-in behaviour (no gateway, the serial from the environment or the
// machine id, a connection that is not cellular).
static void apply_platform_settings() {
    char value[KX_CFG_TEXT_MAX];
    u32 gateway = 0;
    if (ovk_cfg_find_string(OVK_KEY_WAP_GATEWAY, value) == KX_OK &&
        kx_parse_ipv4(value, &gateway) != KX_OK)
        gateway = 0;
    kx_net_set_wap_gateway(gateway);

    if (ovk_cfg_find_string(OVK_KEY_DEVICE_SERIAL, value) != KX_OK) value[0] = '\0';
    platform_set_serial_setting(value);

    u32 type = KX_NET_TYPE_NOT_CELLULAR;
    if (ovk_cfg_find_string(OVK_KEY_HOST_CONNECTION_TYPE, value) == KX_OK) {
        char *end = nullptr;
        unsigned long word = std::strtoul(value, &end, 0);
        // Only a whole 32-bit word: never the low half of a longer number.
        if (end != value && *end == '\0' && word <= 0xFFFFFFFFul) type = (u32)word;
    }
    if (connmgr_host_set_connection_type(type) != 0)
        connmgr_host_set_connection_type(KX_NET_TYPE_NOT_CELLULAR);
}

i32 ovk_on_init(void *arg) {
    const char *dir = static_cast<const char *>(arg);
    if (!dir || dir[0] == '\0') return INVALID_SYSTEM_PATH;
    i32 err = ovk_dir_write_test(dir);
    if (err != KX_OK) return err;

    kx_strncpy(g_system_path, dir, sizeof g_system_path);
    g_system_path[sizeof g_system_path - 1] = '\0';
    reset_words();
    ovk_engine_reset_words();

    err = ovk_cfg_init(g_system_path);
    if (err != KX_OK) return err;
    apply_platform_settings();

    err = ovk_tasks_init();
    if (err != KX_OK) {
        ovk_cfg_uninit();
        return err;
    }

    // Cache tasks are never created on this system: of their map only the two
    // settings it reads at start remain, so that the file keeps their keys.
    char cache_path[KX_CFG_TEXT_MAX] = "";
    i32 cache_size = 0;
    ovk_cfg_get_string(OVK_KEY_VOD_CACHE_PATH, cache_path);
    ovk_cfg_get_int(OVK_KEY_VOD_CACHE_SIZE, &cache_size);

    // The category tree, then the HTTP module, then the torrent parser
    // (default mode 1 until ovk_set_encoding_mode).
    err = ovk_tree_module_init();
    if (err == KX_OK) err = ovk_tree_module_load();
    if (err == KX_OK) err = ovk_http_module_init();
    if (err == KX_OK) err = ovk_seed_module_init();
    if (err != KX_OK) {
        ovk_seed_module_uninit();
        ovk_http_module_uninit();
        ovk_tree_module_unload();
        ovk_tree_module_uninit();
        ovk_cfg_uninit();
        return err;
    }

    i32 auto_start = 0;
    ovk_cfg_get_bool(OVK_KEY_TASK_AUTO_START, &auto_start);
    g_auto_start = auto_start;
    ovk_tasks_set_auto_start((u32)auto_start);
    err = ovk_start_timer(on_tick_timer, -1, g_tick_period.load(), 0, 0, &g_tick_id);
    if (err == KX_OK) err = ovk_start_timer(on_deferred_start, 1, 0, 0, 0, &g_deferred_start_id);
    if (err != KX_OK) {
        if (g_tick_id != 0) ovk_cancel_timer(g_tick_id);
        g_tick_id = 0;
        g_deferred_start_id = 0;
        ovk_tasks_uninit();
        ovk_stop_engine();
        ovk_seed_module_uninit();
        ovk_http_module_uninit();
        ovk_tree_module_unload();
        ovk_tree_module_uninit();
        ovk_cfg_uninit();
        return err;
    }
    return KX_OK;
}

// Task-manager thread.
i32 ovk_on_uninit(void *) {
    if (g_deferred_start_id != 0) ovk_cancel_timer(g_deferred_start_id);
    if (g_tick_id != 0) ovk_cancel_timer(g_tick_id);
    if (g_net_pass_id != 0) ovk_cancel_timer(g_net_pass_id);
    g_deferred_start_id = 0;
    g_tick_id = 0;
    g_net_pass_id = 0;
    // The torrent parser, the interface's requests (their engine jobs go
    // before the engine), the tree, then the task model.
    ovk_seed_module_uninit();
    ovk_http_module_uninit();
    ovk_tree_module_unload();
    ovk_tree_module_uninit();
    ovk_tasks_uninit();
    ovk_stop_engine();
    // Also when idle: a failed attempt still holds its connection request.
    ovk_gprs_disconnect();
    reset_words();
    ovk_engine_reset_words();
    return ovk_cfg_uninit();
}

namespace {
std::atomic<u32> g_shutdowns{0};
} // namespace

// Task-manager thread, or the caller of ovk_uninit once that thread has ended.
i32 ovk_ctl_shutdown() {
    // The task model's shut-down: the loader stopped, the running list, the
    // order and the changed records written back, the running tasks paused.
    // The uninit callback finds it done.
    ovk_tasks_uninit();
    g_shutdowns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

u32 ovk_ctl_shutdown_count() {
    return g_shutdowns.load(std::memory_order_relaxed);
}

const char *ovk_get_system_path() {
    return g_system_path;
}

// ---- network procedures (task-manager thread) ----

i32 ovk_ctl_net_state() {
    return g_net_state;
}

i32 ovk_connect(i32 iap_id) {
    // The interface's requests end before their connection goes.
    ovk_http_finish_all();
    if (ovk_engine_running()) {
        stop_engine_and_tasks();
        g_restart_pending = 1;
    }
    if (ovk_gprs_get_state() != KX_NET_STATE_IDLE) ovk_gprs_disconnect();
    g_connect_event = 0;
    i32 err = ovk_gprs_connect(iap_id, on_gprs_result);
    if (err != 0) return err;
    attempt_started();
    return 0;
}

i32 ovk_connect_on_demand(i32 start) {
    if (g_net_state == OVK_CTL_NET_CONNECTED) return 1;
    if (start && g_net_state != OVK_CTL_NET_CONNECTING) {
        if (ovk_gprs_connect(ui_iap_id(-1), on_gprs_result) == 0) attempt_started();
    }
    return 0;
}

i32 ovk_disconnect_network(i32 pause_waiting) {
    // The interface's requests end before their connection goes.
    ovk_http_finish_all();
    if (ovk_engine_running()) {
        stop_engine_and_tasks();
        if (pause_waiting) {
            // While the store loads the queue is the loader's.
            if (!ovk_tasks_loader_running()) ovk_tm_pause_waiting();
        } else {
            g_restart_pending = 1;
        }
    }
    ovk_gprs_disconnect();
    g_connect_event = 0;
    g_net_state = OVK_CTL_NET_IDLE;
    return 0;
}

void ovk_on_connect_result(i32 iap_id, i32 result, u32 connection_type) {
    (void)connection_type;
    g_connect_event = 1;
    if (result == 0) {
        g_net_state = OVK_CTL_NET_CONNECTED;
        ovk_cfg_set_int(OVK_KEY_IAP_ID, iap_id);
    } else if (result == OVK_ERR_CONNECTION_CANCELLED) {
        g_net_state = OVK_CTL_NET_CANCELLED;
    } else {
        g_net_state = OVK_CTL_NET_IDLE;
    }
}

void ovk_on_tick() {
    if (g_net_state == OVK_CTL_NET_CONNECTING) ovk_gprs_poll();

    if (ovk_engine_running()) {
        i32 error = ovk_engine_error_state();
        if (error != 0) on_engine_error(error);
    }

    report_connect_event();

    ovk_task_flush();
    ovk_tree_on_tick();
}

i32 ovk_ctl_restart_pending() {
    return g_restart_pending;
}

void ovk_ctl_set_restart_pending(i32 on) {
    g_restart_pending = on ? 1 : 0;
}

void ovk_ctl_set_network_callback(ovk_network_callback fn) {
    g_network_cb = fn;
}

void ovk_ctl_set_task_event_callback(ovk_task_event_callback fn) {
    g_task_event_cb = fn;
}

ovk_task_event_callback ovk_ctl_task_event_callback() {
    return g_task_event_cb;
}

i32 ovk_ctl_auto_start() {
    return g_auto_start;
}

void ovk_ctl_set_tick_period(u32 ms) {
    g_tick_period.store(ms ? ms : (u32)OVK_TICK_MS);
}
