// What a window-system backend provides to the shared host code. UI thread
// only, except wake, which any thread may call to end a wait early.
#pragma once

#include "platform/host/host.h"

struct host_backend {
    i32 (*open)(char *why, u32 why_size);
    void (*close)();
    i32 (*window)(const char *title, i32 width, i32 height, i32 visible);
    void (*destroy)();
    void (*present)(const u8 *pixels, i32 stride, i32 width, i32 height, const host_rect *rect);
    // Waits up to ms for window-system input, turning it into queued messages.
    void (*wait)(u32 ms);
    void (*wake)();
    void (*resize)(i32 width, i32 height);
    void (*set_visible)(i32 visible);
    void (*raise)();
    void (*minimise)() = nullptr;
    void (*message_box)(const char *caption, const char *text) = nullptr;
    u64 (*native_id)() = nullptr;
};

// The SDL2 backend; null when the build has none.
const host_backend *host_sdl_backend();
// The window system gave the window this size: when it is the screen's size
// turned, the screen turns as with host_rotate (the window keeps the size).
void host_window_sized(i32 width, i32 height);
// Records a key's pressed state (backends call it as keys go down and up).
void host_key_state(u32 vk, bool down);
