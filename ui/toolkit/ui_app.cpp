/*
 * Builds and tears down the toolkit's application object and keeps the host window, the back
 * buffer and the window manager in step. ui_app_create makes the parts, publishes them through
 * g_ui_app and lets ce_host_screen_adapt create the buffer and the window. Later resizes go
 * through ce_host_screen_on_resize, which adapts again and then calls the relayout handler.
 * Functions that need the object fetch it with ui_app_get and return 1 or null while there is
 * none. The directory functions stand apart: they depend on ce_paths_init alone.
 */
#include "ui/toolkit/ui_app.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "base/kx_codepage.h"
#include "base/kx_time.h"
#include "ui/toolkit/ce_host.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

// The release store in ui_app_create pairs with the acquire load in ui_app_get, so a thread that
// sees the pointer also sees the finished object behind it.
std::atomic<ui_app *> g_ui_app{nullptr};

namespace {

std::string app_dir, resource_dir;
bool paths_ready = false;

// Events still queued when the window goes are freed here.
void drop_queued(u32 msg, uintptr_t wparam, intptr_t) {
    if (msg == HOST_WM_USER_EVENT) ui_event_free(reinterpret_cast<ui_event *>(wparam));
}

} // namespace

ce_app *ce_app_create(void *module, ce_copydata_fn copy_data) {
    ce_app *app = new (std::nothrow) ce_app{module, nullptr, copy_data};
    if (app == nullptr) return nullptr;
    app->timers = ce_timer_registry_create();
    if (app->timers == nullptr) {
        delete app;
        return nullptr;
    }
    return app;
}

// The timers of ui_timer_start live in this record's registry, reached through ui_app::host, so
// the record must outlive the ui_app built on it.
void ce_app_destroy(ce_app *app) {
    if (app == nullptr) return;
    ce_timer_registry_destroy(app->timers);
    delete app;
}

ui_startup *ui_app_create(ce_app *host) {
    if (ui_app_get() != nullptr) return nullptr;
    ui_startup *start = new (std::nothrow) ui_startup{host};
    ui_dispatcher *d = ui_dispatcher_create();
    window_manager *wm = window_manager_create();
    ce_host_screen *screen = new (std::nothrow) ce_host_screen{};
    font_engine *fonts = font_engine_create();
    ui_app *app = new (std::nothrow) ui_app{wm, d, screen, fonts, host, nullptr};
    // The parts are checked together. ui_app holds plain pointers, so deleting it frees none of
    // them and each is released once below.
    if (start == nullptr || d == nullptr || wm == nullptr || screen == nullptr || fonts == nullptr || app == nullptr) {
        delete app;
        font_engine_destroy(fonts);
        delete screen;
        window_manager_destroy(wm);
        ui_dispatcher_destroy(d);
        delete start;
        return nullptr;
    }
    screen->wm = wm;
    // Published before the adapt call, which finds the screen record through ui_app_get.
    g_ui_app.store(app, std::memory_order_release);
    host_set_drop_fn(drop_queued);
    if (ce_host_screen_adapt() != 0) {
        ui_app_destroy(start);
        return nullptr;
    }
    return start;
}

void ui_app_destroy(ui_startup *start) {
    ui_app *app = ui_app_get();
    if (app != nullptr) {
        // The window goes first: queued events are dropped and later sends
        // are not delivered.
        if (app->screen->main_window) host_window_destroy();
        app->screen->main_window = false;
        // Widgets torn down at this stage still reach the dispatcher and the timers through
        // ui_app_get, so the global pointer and the dispatcher stay until later. Widget surfaces
        // are views into the back buffer, which therefore goes after them.
        window_manager_destroy(app->wm);
        gfx_image_free(app->screen->back_buffer);
        delete app->screen;
        ui_dispatcher_destroy(app->dispatcher);
        font_engine_destroy(app->fonts);
        g_ui_app.store(nullptr, std::memory_order_release);
        delete app;
    }
    delete start;
}

// Returns 0 on success. Failures return before the stored strings are touched, so a failed repeat
// leaves earlier paths in use.
i32 ce_paths_init() {
    char buf[4096];
    const char *home = std::getenv("BRIVANE_HOME");
    std::string dir;
    if (home != nullptr && *home != '\0') {
        dir = home;
        if (dir.back() != '/') dir += '/';
    } else {
        // readlink adds no terminator; the size passed leaves one byte for it.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return 1;
        buf[n] = '\0';
        dir = buf;
        size_t cut = dir.rfind('/');
        if (cut == std::string::npos) return 1;
        // Keeps the slash: /opt/app/bin/prog becomes /opt/app/bin/, and resource_dir ends up as
        // \opt\app\bin\resource\.
        dir.resize(cut + 1);
    }
    // Inside the system paths are GBK with '\'.
    char gbk[1024];
    u32 len = sizeof gbk;
    if (kx_utf8_to_gbk(dir.c_str(), (u32)dir.size(), gbk, &len) != 0) return 1;
    app_dir.assign(gbk, len);
    // Bytewise replacement cannot split a character, since the second byte of a GBK pair is at
    // least 0x40 and '/' is 0x2F.
    for (char &c : app_dir)
        if (c == '/') c = '\\';
    resource_dir = app_dir + "resource\\";
    paths_ready = true;
    return 0;
}

const char *ce_app_dir() { return paths_ready ? app_dir.c_str() : nullptr; }
const char *ce_resource_dir() { return paths_ready ? resource_dir.c_str() : nullptr; }

void ce_paths_free() {
    paths_ready = false;
    app_dir.clear();
    resource_dir.clear();
}

// The first call creates the back buffer and the window; later ones resize them.
i32 ce_host_screen_adapt() {
    ui_app *app = ui_app_get();
    if (app == nullptr) return 1;
    ce_host_screen *s = app->screen;
    i32 w, h;
    if (host_screen_size(&w, &h) != 0) return 1;
    s->width = w;
    s->height = h;
    gfx_size size{w, h};
    if (s->back_buffer == nullptr) {
        s->back_buffer = gfx_image_create_blank(&size, 32, GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE);
        if (s->back_buffer == nullptr) return 1;
    } else {
        if (gfx_image_resize(s->back_buffer, &size) != 0) return 1;
        // Every view of the old buffer is stale now.
        window_manager_remake_surfaces(app->wm);
    }
    if (!s->main_window) {
        if (ce_create_main_window(w, h, 1) != 0) return 1;
        s->main_window = true;
    } else {
        host_window_resize(w, h);
    }
    return 0;
}

i32 ce_host_screen_on_resize() {
    ui_app *app = ui_app_get();
    if (app == nullptr || ce_host_screen_adapt() != 0) return 1;
    gfx_size size{app->screen->width, app->screen->height};
    // The new size and surfaces are in place by now. The size record is a local, good just for the
    // call.
    if (app->screen->relayout != nullptr) app->screen->relayout(&size);
    return 0;
}

i32 ce_host_paint(const gfx_rect *rect) {
    ui_app *app = ui_app_get();
    if (app == nullptr || app->screen->back_buffer == nullptr || rect == nullptr) return 1;
    window_manager_paint(app->wm, app->screen->back_buffer, rect);
    return 0;
}

i32 ce_host_invalidate(const gfx_rect *r) {
    if (ui_app_get() == nullptr || r == nullptr) return 1;
    host_rect hr{r->left, r->top, r->right, r->bottom};
    host_window_invalidate(&hr);
    return 0;
}

i32 ce_show_main_window(void *, i32 command) {
    host_window_show_command(command);
    return 0;
}

i32 ce_host_post_quit() {
    host_post_quit(0);
    return 0;
}

i32 ce_random_range(i32 low, i32 high) {
    // The range is half open: 5 and 8 give 5, 6 or 7. An empty or reversed one gives 0, even if 0
    // lies outside it. The i64 subtraction keeps this test from overflowing.
    if ((i64)high - low < 1) return 0;
    u32 tick = 0;
    kx_get_tick_ms(&tick);
    std::srand(tick);
    return low + (i32)((u32)std::rand() % (u32)(high - low));
}

i32 gfx_screen_size(gfx_size *out) {
    ui_app *app = ui_app_get();
    if (app == nullptr || app->screen == nullptr || out == nullptr) return 1;
    *out = {app->screen->width, app->screen->height};
    return 0;
}

gfx_image *gfx_back_buffer() {
    ui_app *app = ui_app_get();
    return app != nullptr && app->screen != nullptr ? app->screen->back_buffer : nullptr;
}

i32 ui_app_set_main_window(window *win) {
    ui_app *app = ui_app_get();
    if (app == nullptr) return 1;
    app->main_window = win;
    return 0;
}

window *ui_app_main_window() {
    ui_app *app = ui_app_get();
    if (app == nullptr || app->wm == nullptr) return nullptr;
    if (app->main_window != nullptr) return app->main_window;
    // Popups have a kind of their own and are passed over.
    for (window *w : app->wm->windows)
        if (w->w.kind == WIDGET_KIND_WINDOW) return w;
    return nullptr;
}

// One handler at a time; null turns relayout off.
i32 ui_app_set_relayout_handler(ce_relayout_fn fn) {
    ui_app *app = ui_app_get();
    if (app == nullptr) return 1;
    app->screen->relayout = fn;
    return 0;
}
