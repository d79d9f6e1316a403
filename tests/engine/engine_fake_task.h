// A scripted task kind for the engine's API and task-manager tests, installed
// through the task manager's kind seam in place of a real kind, plus helpers
// that run a test's code on the engine thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "engine/engine_api.h"
#include "engine/task_manager.h"

struct fake_task {
    task hdr;
    u32 serial; // 1, 2, ... in creation order
    u8 gcid[20];
};

// What the next creates and destroys of the fake kind do.
enum fake_create_mode : u32 {
    FAKE_CREATE_OK = 0,
    FAKE_CREATE_FAIL = 1,       // fails with no task object
    FAKE_CREATE_FAIL_ASYNC = 2, // fails and hands back a task being torn down
};

struct fake_kind_script {
    std::atomic<u32> create_mode{FAKE_CREATE_OK};
    std::atomic<i32> create_error{4218};
    std::atomic<bool> destroy_async{false}; // destroy answers 4120
    std::atomic<u8> gcid_fill{0};           // the gcid bytes of the next task
    // The status update of the task with this id (0: none) moves it to end_state.
    std::atomic<u32> end_task{0};
    std::atomic<u32> end_state{0};
    // Counters, written on the engine thread.
    std::atomic<u32> creates{0};
    std::atomic<u32> destroys{0};
    std::atomic<u32> status_updates{0};
    std::atomic<u32> ticks{0};
    std::atomic<u32> live{0};
    // What a BT table lookup of the task answered inside its destroy.
    std::atomic<i32> bt_lookup_in_destroy{0};
};

extern fake_kind_script g_fake;

// Installs the fake operations for kind (P2SP, BitTorrent or eMule) and
// resets the script; fake_uninstall puts the built-in tables back.
void fake_install(u32 kind);
void fake_uninstall();

// Runs fn on the engine thread and returns its result (the engine must run).
i32 on_engine(const std::function<i32()> &fn);

// Creates a task of the fake kind through the engine API; its id or 0.
u32 fake_create(i32 *rc = nullptr);

// A temporary program directory (readable by nginx's workers) holding the
// download folder "dl": its host path; *inside gets the folder as the engine
// names it. The network is up on a non-cellular connection.
std::string download_test_folder(const char *prefix, std::string *inside);

// The same set-up in host, a folder that exists (with its "dl") and that
// someone else removes.
void download_test_folder_in(const std::string &host, std::string *inside);

// A task by url in the engine-side folder dir (name may be null); its id, 0
// after a failed test expectation.
u32 create_url_task(const std::string &url, const std::string &dir, const char *name);
// Waits (bounded) until the task leaves states 0 and 1; its last info.
engine_task_info wait_task_end(u32 id, int ms);

// Brings memory up once and, after an engine stop, the modules that the other
// engine tests of this binary expect to find running.
void engine_api_test_env_up();
void engine_api_test_env_after_stop();
