// A toolkit on the null host: the application object, the main window and a
// pump that runs the queue until it is empty. Records what handlers saw.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "ui/toolkit/ce_host.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/widget.h"
#include "ui/toolkit/window.h"
#include "ui/toolkit/gfx_draw.h"

struct seen_event {
    u32 widget_tag;
    i32 id;
    i32 x, y;      // mouse events
    u32 key, mods; // key events
    intptr_t value;
};

// Every handler that records writes here; tests clear it as they go.
inline std::vector<seen_event> &seen() {
    static std::vector<seen_event> log;
    return log;
}

inline i32 record_mouse(widget *w, i32 id, void *data, i32 *) {
    const ui_values *v = static_cast<const ui_values *>(data);
    seen().push_back({w->tag, id, v ? v->second : -1, v ? v->third : -1, 0, 0, 0});
    return 0;
}

inline i32 record_key(widget *w, i32 id, void *data, i32 *) {
    const ui_key_record *k = static_cast<const ui_key_record *>(data);
    seen().push_back({w->tag, id, 0, 0, k ? k->key : 0, k ? k->modifiers : 0, 0});
    return 0;
}

inline i32 record_value(widget *w, i32 id, void *data, i32 *) {
    seen().push_back({w->tag, id, 0, 0, 0, 0, (intptr_t)data});
    return 0;
}

class ui_fixture : public ::testing::Test {
  protected:
    ce_app *app = nullptr;
    ui_startup *start = nullptr;
    virtual const char *screen() const { return "240x320"; }

    void SetUp() override {
        setenv("BRIVANE_SCREEN", screen(), 1);
        char why[128];
        ASSERT_EQ(0, host_init(HOST_NULL, why, sizeof why));
        app = ce_app_create(nullptr, nullptr);
        ASSERT_NE(nullptr, app);
        start = ui_app_create(app);
        ASSERT_NE(nullptr, start);
        seen().clear();
    }

    void TearDown() override {
        ui_app_destroy(start);
        ce_app_destroy(app);
        host_uninit();
        unsetenv("BRIVANE_SCREEN");
    }

    // Runs the queue (and paints) until nothing is left, bounded.
    static void pump() {
        for (int i = 0; i < 16; i++) host_pump();
    }

    static gfx_rect rect(i32 l, i32 t, i32 r, i32 b) { return {l, t, r, b}; }

    static window *make_window(u32 tag, gfx_rect r, u32 style = 0) {
        window *w = window_create(tag, &r, 1, style);
        EXPECT_NE(nullptr, w);
        return w;
    }

    static widget *make_child(u32 tag, widget *parent, gfx_rect r) {
        widget *w = widget_create(tag, parent, &r, 1, 0, WIDGET_KIND_CONTAINER);
        EXPECT_NE(nullptr, w);
        return w;
    }

    static void click(i32 x, i32 y) {
        host_null_mouse(HOST_WM_LBUTTONDOWN, x, y);
        host_null_mouse(HOST_WM_LBUTTONUP, x, y);
        pump();
    }

    static void key(u32 vk) {
        host_null_key(vk, true);
        host_null_key(vk, false);
        pump();
    }

    static u32 frame_pixel(i32 x, i32 y) {
        i32 w, h;
        const u32 *f = host_null_frame(&w, &h);
        if (f == nullptr || x >= w || y >= h) return 0;
        return f[(size_t)y * w + x];
    }
};

// The same with one full-screen window to put widgets in.
class ui_window_fixture : public ui_fixture {
  protected:
    window *win = nullptr;
    void SetUp() override {
        ui_fixture::SetUp();
        win = make_window(1, rect(0, 0, 240, 320));
    }
};

// A rect to pass by pointer in one expression.
inline const gfx_rect *ptr_rect(i32 l, i32 t, i32 r, i32 b) {
    static gfx_rect slots[8];
    static int next = 0;
    gfx_rect *p = &slots[next++ % 8];
    *p = {l, t, r, b};
    return p;
}
