#include "ui/app/app_start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <time.h>

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "engine/engine_api.h"
#include "platform/host/instance.h"
#include "sources/uac.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_events.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/link_intake.h"
#include "ui/app/os_services.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/main_window.h"
#include "ui/app/member/member_session.h"
#include "ui/app/search_page.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/input_box.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

const char CLIENT_VERSION[] = "1.1.2.1";
const char DOWNLOAD_FOLDER[] = "DIDoroziza";
enum : u32 { CONFIG_DIR_SIZE = 256, TAG_SPLASH = 2, ENCODING_MODE = 2 };

ce_app *host_app = nullptr;
ui_startup *toolkit = nullptr;
window *splash = nullptr;
bool platform_up = false;

// ---- start-up ----

void splash_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    const gfx_image *logo = static_cast<const gfx_image *>(w->user_data);
    if (logo == nullptr) return;
    gfx_blit(surface, logo, nullptr, nullptr, 255, 0);
}

// Closing the window while the splash shows ends the program as closing the
// main window does (the splash would otherwise only hide, and the pages come
// up a moment later).
i32 splash_on_close(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    ui_event_post_quit();
    return 0;
}

// The splash goes: the search tab is shown and focused, the logo freed.
i32 splash_on_destroy(widget *w, i32, void *, i32 *) {
    gfx_image_free(static_cast<gfx_image *>(w->user_data));
    w->user_data = nullptr;
    if (splash == reinterpret_cast<window *>(w)) splash = nullptr;
    if (app_ui_state()->main_window != nullptr) tab_show(0);
    return 0;
}

i32 open_splash() {
    gfx_size screen{};
    if (gfx_screen_size(&screen) != 0) return 1;
    gfx_rect all{0, 0, screen.width, screen.height};
    splash = window_create(TAG_SPLASH, &all, 1, 0);
    if (splash == nullptr) return 1;
    i32 w = screen.width;
    bool portrait = w == 176 || w == 240 || w == 360 || w == 480;
    splash->w.user_data = skin_load_image(portrait ? "logo_portrait.jpg" : "logo_portrait_cross.jpg", 0);
    widget_set_paint_handler(&splash->w, splash_paint);
    ui_event_connect(&splash->w, UI_EV_DESTROY, nullptr, splash_on_destroy, 1);
    ui_event_connect(&splash->w, UI_EV_TIMER, nullptr, app_on_splash_timer, 0);
    ui_event_connect(&splash->w, UI_EV_CLOSE, nullptr, splash_on_close, 0);
    ui_timer_start(&splash->w, 0, SPLASH_TIMER_MS);
    widget_invalidate(&splash->w);
    return 0;
}

// ---- storage entries ----

} // namespace

// ---- base ----

i32 app_platform_init() {
    if (engine_memory_init() != 0) return 1;
    if (kx_ui_mem_init() != 0 || ce_paths_init() != 0) {
        kx_ui_mem_uninit();
        engine_memory_uninit();
        return 1;
    }
    platform_up = true;
    return 0;
}

void app_platform_uninit() {
    if (!platform_up) return;
    platform_up = false;
    ce_paths_free();
    kx_ui_mem_uninit();
    engine_memory_uninit();
}

// ---- task manager ----

i32 app_engine_start() {
    const char *dir = ce_app_dir();
    if (dir == nullptr) return 1;
    char folder[CONFIG_DIR_SIZE] = {0};
    u32 len = (u32)std::strlen(dir);
    if (len >= sizeof folder) return INVALID_FILE_PATH;
    std::memcpy(folder, dir, len);
    i32 rc = kx_fs_mkdir(folder);
    if (rc != 0) return rc;
    rc = ovk_init(folder, len);
    if (rc != 0) return rc;
    const char *stored = ovk_get_download_path();
    if (stored != nullptr && stored[0] != '\0') {
        kx_fs_mkdir(stored);
    } else {
        char path[APP_DOWNLOAD_ROOT_SIZE + 1] = {0};
        u32 n = APP_DOWNLOAD_ROOT_SIZE;
        app_default_download_root(path, &n);
        if (n + sizeof DOWNLOAD_FOLDER > sizeof path) return INVALID_FILE_PATH;
        std::memcpy(path + n, DOWNLOAD_FOLDER, sizeof DOWNLOAD_FOLDER);
        rc = kx_fs_mkdir(path);
        if (rc != 0) return rc;
        rc = ovk_set_download_path(path, (u32)std::strlen(path));
        if (rc != 0) return rc;
    }
    ovk_set_task_event_callback(app_on_task_event);
    ovk_set_network_callback(app_on_network_event);
    ovk_set_encoding_mode(ENCODING_MODE);
    // The tasks that ran at the last shut-down start again once the network
    // is up, and the task manager does not dial for them by itself: with
    // auto start on, the user's access point is asked for now.
    if (ovk_get_task_auto_start() != 0) {
        int access_point = -1;
        ovk_get_int_setting("system.ui_iap_id", &access_point);
        ovk_set_access_point(access_point);
    }
    return 0;
}

void app_engine_stop() { ovk_uninit(); }

// ---- pages ----

i32 app_build_ui() {
    gfx_size screen{};
    if (gfx_screen_size(&screen) != 0) return 1;
    layout_metrics_select(&screen);
    skin_load(&screen);
    if (main_window_build() != 0) return 1;
    ui_app_set_relayout_handler(app_on_relayout);
    app_on_relayout(&screen);
    app_set_current_tab(0);
    // The member session caches avatars beside the member images; a folder
    // it cannot use leaves member login off, the pages stand regardless.
    char avatars[256];
    const char *res = ce_resource_dir();
    int n = std::snprintf(avatars, sizeof avatars, "%smember", res != nullptr ? res : "");
    if (n > 0 && (size_t)n < sizeof avatars) member_init(member_on_notice, avatars, (u32)n);
    return 0;
}

i32 app_on_splash_timer(widget *w, i32, void *, i32 *handled) {
    *handled = 1;
    ui_timer_stop(w, 0);
    uac_set_client_version(CLIENT_VERSION, (u32)std::strlen(CLIENT_VERSION));
    // The pages are built whatever the task manager answers; task calls then
    // answer its not-started result.
    app_engine_start();
    app_build_ui();
    app_ui_thread_init(app_ui_state()->main_window);
    // Automatic login needs no connection event: its request dials and waits
    // for the connection (the event that follows finds it logging in).
    member_auto_login();
    // Links the browser helper handed over while the splash was shown.
    app_take_pending_links();
    window *s = reinterpret_cast<window *>(w);
    window_close(s);
    window_destroy(s);
    return 0;
}

// ---- the program ----

i32 app_open(host_kind kind) {
    if (app_platform_init() != 0) {
        std::fprintf(stderr, "brivane: memory for the program cannot be had\n");
        return 1;
    }
    char why[256] = {0};
    if (host_init(kind, why, sizeof why) != 0) {
        std::fprintf(stderr, "brivane: %s\n", why);
        app_platform_uninit();
        return 1;
    }
    host_app = ce_app_create(nullptr, app_on_copy_data);
    toolkit = host_app != nullptr ? ui_app_create(host_app) : nullptr;
    if (toolkit == nullptr) {
        std::fprintf(stderr, "brivane: the main window cannot be made\n");
        ce_app_destroy(host_app);
        host_app = nullptr;
        host_uninit();
        app_platform_uninit();
        return 1;
    }
    // Edit boxes ask for their text through the host's input dialog.
    editbox_set_input_dialog(ce_input_box);
    gfx_size screen{};
    gfx_screen_size(&screen);
    app_size_config(&screen);
    open_splash();
    return 0;
}

void app_close() {
    // The task manager first: after this no callback can arrive.
    app_engine_stop();
    member_uninit();
    app_ui_thread_reset();
    if (splash != nullptr) window_destroy(splash);
    splash = nullptr;
    main_window_destroy();
    link_intake_reset();
    ui_app_destroy(toolkit);
    toolkit = nullptr;
    ce_app_destroy(host_app);
    host_app = nullptr;
    host_uninit();
    app_platform_uninit();
}

namespace {

const char LOCK_FILE[] = "brivane.lock";
// How long a start waits for the program that holds its folder to answer
// (it may be starting on a loaded machine, or ending).
constexpr u32 OTHER_PROGRAM_WAIT_MS = 30000;

u64 monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

// The program's folder and its lock file (host paths); false when they
// cannot be named.
bool program_paths(std::string *folder, std::string *lock) {
    char buf[4096];
    if (kx_file_host_path(LOCK_FILE, buf, sizeof buf) != 0) return false;
    *lock = buf;
    size_t cut = lock->rfind('/');
    if (cut == std::string::npos) return false;
    *folder = lock->substr(0, cut == 0 ? 1 : cut);
    return true;
}

// Without its resources the window would come up bare (no skin, no tabs, no
// soft keys): a start that cannot find them says so instead.
bool resources_present(std::string *missing) {
    char buf[4096];
    if (kx_file_host_path("resource", buf, sizeof buf) != 0) {
        *missing = "resource";
        return false;
    }
    struct stat st;
    if (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *missing = buf;
    return false;
}

// Once the display is gone nothing may touch it again: the host calls this
// from inside the window system's library, which is never returned into,
// and ends the process with 0 after it. What the program keeps is saved and
// its socket removed; the windows go with the process.
void end_without_display() {
    instance_stop();
    app_engine_stop();
    instance_unlock();
}

} // namespace

i32 app_win_main() {
    std::string missing;
    if (!resources_present(&missing)) {
        std::fprintf(stderr, "brivane: the resource folder %s is missing (skins, pages and sounds); ending\n",
                     missing.c_str());
        return 1;
    }
    // One program per program folder: the folder's lock decides, taken
    // before any store is opened and held until the process ends. The socket
    // only hands links over and raises the window.
    std::string folder, lock;
    if (!program_paths(&folder, &lock)) {
        std::fprintf(stderr, "brivane: the program's folder cannot be named; ending\n");
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    u64 end = monotonic_ms() + OTHER_PROGRAM_WAIT_MS;
    while (true) {
        i32 mine = instance_lock(lock.c_str());
        if (mine == 1) {
            std::fprintf(stderr, "brivane: cannot tell whether another brivane uses %s (its lock %s cannot be "
                                 "taken); ending\n",
                         folder.c_str(), lock.c_str());
            return 1;
        }
        if (mine == 0) {
            i32 listening = instance_listen();
            if (listening == 0) break;
            if (listening == 1) {
                // Alone on the folder all the same: run without the socket.
                std::fprintf(stderr, "brivane: the program's socket cannot be opened; links from the browser "
                                     "will not reach it\n");
                break;
            }
        }
        // Another program runs (on this folder, or owns the socket): bring it
        // forward. One still starting answers once its window is up; one
        // ending refuses, and its lock is free soon after.
        u32 answer = 0;
        if (instance_send(INSTANCE_OP_RAISE, 0, nullptr, 0, &answer) == 0 && answer != 0xffffffffu) {
            instance_unlock();
            return 0;
        }
        if (monotonic_ms() >= end) {
            std::fprintf(stderr, "brivane: another brivane uses %s but does not answer; ending\n", folder.c_str());
            instance_unlock();
            return 1;
        }
        timespec pause{0, 50 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (app_open(HOST_SDL) != 0) {
        instance_stop();
        instance_unlock();
        return 1;
    }
    host_set_lost_display_fn(end_without_display);
    host_run();
    instance_stop();
    app_close();
    instance_unlock();
    return 0;
}
