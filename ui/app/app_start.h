// The program's life: the single-instance rule, the order in which the base,
// the toolkit, the splash, the task manager and the pages come up, the
// default download folder, and the order of shut-down.
//
// Start-up: app_open (base, host, toolkit, splash) -> the splash's first
// timer event runs app_on_splash_timer (task manager, pages, UI thread,
// splash gone) -> message loop -> app_close. Shut-down stops the task
// manager before any window goes, so none of its callbacks can be posted to
// a freed window. UI thread only.
#pragma once

#include "base/kx_types.h"
#include "platform/host/host.h"

struct widget;

enum : u32 {
    SPLASH_TIMER_MS = 50,
    APP_DOWNLOAD_ROOT_SIZE = 255, // the buffer of app_default_download_root
};

// The whole program: 0 for a normal end, a second start (which raises the
// first) or an end because the display went away; 1 when the window or the
// base cannot be made, the resource folder is missing, or the start cannot
// tell whether another program uses the program's folder (its lock file
// cannot be taken, or the program holding it never answers).
i32 app_win_main();

// Base memory, the UI pool and the program's directories; 1 on failure.
i32 app_platform_init();
void app_platform_uninit();

// Everything up to the splash on the given host; 1 (after undoing) when the
// toolkit or the base cannot be made.
i32 app_open(host_kind kind);
// Everything after the message loop: the task manager, the windows, the
// toolkit, the host and the base, in that order.
void app_close();

// Task manager, download folder, callbacks and encoding; 0 or the first error.
i32 app_engine_start();
void app_engine_stop();
// Sizes, layout, skin, main window and pages for the current screen.
i32 app_build_ui();
// The splash's timer handler: the post-splash steps.
i32 app_on_splash_timer(widget *w, i32 event_id, void *data, i32 *handled);

// app_default_download_root: os_services.h.
