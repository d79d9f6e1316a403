// The toolkit's application object and the thin glue through which the
// toolkit reaches the host window: the window manager, the dispatcher, the
// host screen record with the back buffer, the font engine and the host
// application record, reachable through one global pointer. UI thread only;
// other threads read the pointer only to post events.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/kx_types.h"
#include "platform/host/host.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/gfx_values.h"

struct window_manager;
struct window;
struct ui_dispatcher;
struct font_engine;
struct ce_timer_registry;

// The copy-data callback: a frame from another program (its wParam and block).
typedef intptr_t (*ce_copydata_fn)(uintptr_t wparam, const host_copydata *block);
typedef void (*ce_relayout_fn)(const gfx_size *size);

struct ce_app {
    void *module;
    ce_timer_registry *timers;
    ce_copydata_fn copy_data;
};

struct ce_host_screen {
    i32 width, height;
    gfx_image *back_buffer; // 32 bits, format 5, flags 3
    ce_relayout_fn relayout;
    window_manager *wm;
    bool main_window;
};

struct ui_app {
    window_manager *wm;
    ui_dispatcher *dispatcher;
    ce_host_screen *screen;
    font_engine *fonts;
    ce_app *host;
    window *main_window; // receives the window system's close request; null = the first window made
};

struct ui_startup {
    ce_app *host;
};

extern std::atomic<ui_app *> g_ui_app;
inline ui_app *ui_app_get() { return g_ui_app.load(std::memory_order_acquire); }

ce_app *ce_app_create(void *module, ce_copydata_fn copy_data);
void ce_app_destroy(ce_app *app);
// Null on any failure, after undoing what was made. Needs host_init first.
ui_startup *ui_app_create(ce_app *host);
void ui_app_destroy(ui_startup *start);

// Directories: the executable's (or BRIVANE_HOME), GBK with a trailing '\'.
i32 ce_paths_init();
const char *ce_app_dir();
const char *ce_resource_dir();
void ce_paths_free();

i32 ce_host_screen_adapt();
i32 ce_host_screen_on_resize();
i32 ce_host_paint(const gfx_rect *rect);
i32 ce_host_invalidate(const gfx_rect *screen_rect);
i32 ce_show_main_window(void *ignored, i32 command);
i32 ce_host_post_quit();
i32 ce_random_range(i32 low, i32 high);

i32 gfx_screen_size(gfx_size *out);
gfx_image *gfx_back_buffer();
i32 ui_app_set_relayout_handler(ce_relayout_fn fn);
// The window that the window system's close request reaches as event 16 (its
// handlers decide: confirm, shut down in order). 1 without an application
// object. Destroying the window forgets it.
i32 ui_app_set_main_window(window *win);
// The named main window, else the first top-level window made that still
// lives; null when there is none.
window *ui_app_main_window();
