// The task manager's control loop: the init and uninit callbacks of the
// task-manager thread, the network procedures around the data-connection
// module, and the 1-second tick that polls the connection and tells the user
// interface about connection changes. Every function runs on the
// task-manager thread; the module words are not locked.
//
// Network states (ovk_ctl_net_state): 0 not connected, 1 connecting, 2
// connected, 3 the last attempt was cancelled by the platform (treated as not
// connected).
#pragma once

#include "base/kx_types.h"
#include "taskmgr/ovk_api.h"

enum : i32 {
    OVK_CTL_NET_IDLE = 0,
    OVK_CTL_NET_CONNECTING = 1,
    OVK_CTL_NET_CONNECTED = 2,
    OVK_CTL_NET_CANCELLED = 3,
};
enum : i32 {
    OVK_ERR_NO_CONNECTION = 1726,
    OVK_ERR_CONNECTION_CANCELLED = 1727,
    OVK_ERR_GATEWAY_PAGES = 1728,
};
enum : u32 {
    OVK_TICK_MS = 1000,
    OVK_SYSTEM_PATH_MAX = 256,
};

// The init callback: arg is the program's directory (NUL-terminated, below 256
// bytes). In order: the write test in that directory (its file error is the
// result), the system path and network words, the settings file, the tick
// timer. Everything made is undone on a later failure.
i32 ovk_on_init(void *arg);
// The uninit callback: cancels the tick, stops the engine (bounded by the
// engine's own stop), saves and frees the settings. 0 or the last save's error.
i32 ovk_on_uninit(void *arg);

// The shut-down that ovk_uninit runs exactly once: on the task-manager
// thread, or on the caller's thread when that thread has already ended.
i32 ovk_ctl_shutdown();
// Test seam: how many shut-downs have run in this process.
u32 ovk_ctl_shutdown_count();

// The directory given to ovk_init.
const char *ovk_get_system_path();

// The write test: creates, closes and deletes "<dir>ovk_test_<tick>" inside
// dir (a separator is added when dir has none at its end). The open's error.
i32 ovk_dir_write_test(const char *dir);
// The write test's file name for dir and tick into out (size bytes);
// KX_FILE_ERR_NAME_TOO_LONG when it does not fit.
i32 ovk_dir_write_test_path(const char *dir, u32 tick, char *out, u32 size);

// ---- network procedures ----
i32 ovk_ctl_net_state();
// Asks the data-connection module for a connection to iap_id (-1 its default
// destination) after dropping any attempt or connection; on success state 1.
i32 ovk_connect(i32 iap_id);
// 1 when connected; otherwise, with start set and no attempt under way, dials
// system.ui_iap_id (default -1); 0.
i32 ovk_connect_on_demand(i32 start);
// Drops the connection; state 0; 0.
i32 ovk_disconnect_network(i32 pause_waiting);
// The data-connection module's report of an ended attempt (from the tick's poll,
// or from the early look right after the attempt started).
void ovk_on_connect_result(i32 iap_id, i32 result, u32 connection_type);
// One pass of the 1-second tick.
void ovk_on_tick();
// Restart pending: the engine is to be (re)started, and the tasks that were
// running resumed, as soon as a connection is up.
i32 ovk_ctl_restart_pending();
void ovk_ctl_set_restart_pending(i32 on);

// ---- the interface's callbacks and start-up words ----
void ovk_ctl_set_network_callback(ovk_network_callback fn);
void ovk_ctl_set_task_event_callback(ovk_task_event_callback fn);
ovk_task_event_callback ovk_ctl_task_event_callback();
// system.task_auto_start as read when the thread started.
i32 ovk_ctl_auto_start();

// Test seam: the tick's period (0 restores OVK_TICK_MS); read at thread start.
void ovk_ctl_set_tick_period(u32 ms);
