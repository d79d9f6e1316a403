// The host window system: one main window showing the toolkit's back buffer,
// its message queue, timers and key state. Two backends stand behind the same
// calls: SDL2 (a real window) and the null host of the tests (messages are
// injected, time is advanced by hand, painted frames are captured).
//
// Messages use the numbers of the phone's window system (6 activate, 15 paint,
// 71 position changed, 74 copy data, 256/257/260/261 keys, 275 timer, 512-521
// mouse, 1124 toolkit event) so the toolkit translates them as it always has.
// The window procedure is called on the UI thread only. host_post is the one
// call other threads may make; once the queue is closed it refuses (1).
#pragma once

#include <cstdint>

#include "base/kx_types.h"

enum : u32 {
    HOST_WM_ACTIVATE = 6,
    HOST_WM_PAINT = 15,
    // The window system asks the window to close (its close button, the
    // window manager); the program decides what to do.
    HOST_WM_CLOSE = 16,
    HOST_WM_QUIT = 18,
    HOST_WM_WINDOWPOSCHANGED = 71,
    HOST_WM_COPYDATA = 74,
    HOST_WM_KEYDOWN = 256,
    HOST_WM_KEYUP = 257,
    HOST_WM_SYSKEYDOWN = 260,
    HOST_WM_SYSKEYUP = 261,
    HOST_WM_TIMER = 275,
    HOST_WM_MOUSEMOVE = 512,
    HOST_WM_LBUTTONDOWN = 513,
    HOST_WM_LBUTTONUP = 514,
    HOST_WM_RBUTTONDOWN = 516,
    HOST_WM_RBUTTONUP = 517,
    HOST_WM_USER_EVENT = 1124,
    // The audio device's end of a medium (wParam: the piece's serial).
    HOST_WM_MEDIA_ENDED = 0x8001,
};

// Mouse wParam bits and the key-message lParam bit of an auto-repeated press.
enum : u32 {
    HOST_MK_SHIFT = 4,
    HOST_MK_CONTROL = 8,
    HOST_KEY_REPEAT = 1u << 30,
};

enum host_kind : i32 {
    HOST_NULL = 0,
    HOST_SDL = 1,
};

typedef intptr_t (*host_window_proc)(u32 msg, uintptr_t wparam, intptr_t lparam);

// lParam of HOST_WM_WINDOWPOSCHANGED.
struct host_window_pos {
    i32 cx;
    i32 cy;
};

// lParam of HOST_WM_COPYDATA.
struct host_copydata {
    u32 data;  // dwData
    u32 size;  // cbData
    const void *bytes;
};

// A rect {left, top, right, bottom} of the screen.
struct host_rect {
    i32 left, top, right, bottom;
};

// Called for each queued toolkit message left when the queue closes, so its
// event can be freed.
typedef void (*host_drop_fn)(u32 msg, uintptr_t wparam, intptr_t lparam);

// Chooses the backend. SDL needs a display: 1 and a one-line reason in
// `why` (at least 128 bytes) when there is none. The screen size is read
// from BRIVANE_SCREEN ("WxH", default 240x320).
i32 host_init(host_kind kind, char *why, u32 why_size);
// Closes the queue (dropping what is left through the drop function) and the
// window. Posts after this are refused.
void host_uninit();
host_kind host_current();
void host_set_drop_fn(host_drop_fn fn);

// The phone screen's size. 0, or 1 before host_init.
i32 host_screen_size(i32 *width, i32 *height);
// Parses "WxH"; 1 when malformed or out of range (16..4096).
i32 host_parse_screen(const char *text, i32 *width, i32 *height);

// The main window. Only one exists; create answers 1 when it cannot be made.
i32 host_window_create(const char *title, i32 width, i32 height, i32 visible, host_window_proc proc);
i32 host_window_destroy();
bool host_window_exists();
void host_window_set_visible(i32 visible);
void host_window_raise();
void host_window_show_command(i32 command);
// The window system's id of the main window (an X11 window), for dialogs of
// other programs to stand over it; 0 when there is none.
u64 host_window_native_id();
// Resizes the window; HOST_WM_WINDOWPOSCHANGED follows through the queue.
void host_window_resize(i32 width, i32 height);
// Turns the phone: the screen's width and height swap and the window takes
// the new size (the toolkit sees the swapped size and lays out again). The
// SDL window also turns on F12 and when the window manager gives it the
// swapped size.
void host_rotate();
// Marks an area for repaint; the loop then sends HOST_WM_PAINT with a
// host_rect* and the toolkit answers with host_present.
void host_window_invalidate(const host_rect *rect);
// Copies the rect of a 32-bit ARGB image (rows of `stride` bytes) to the screen.
void host_present(const u8 *pixels, i32 stride, i32 width, i32 height, const host_rect *rect);

i32 host_timer_set(u32 id, u32 ms);
i32 host_timer_kill(u32 id);

// Queues a message for the window; any thread. 1 when refused (no window,
// queue closed, out of memory).
i32 host_post(u32 msg, uintptr_t wparam, intptr_t lparam);
// Calls the window procedure at once; UI thread. 0 without a window.
intptr_t host_send(u32 msg, uintptr_t wparam, intptr_t lparam);
// From another thread: queues the message and waits up to timeout_ms for the
// UI thread to run it. 1 when refused or timed out; else 0 and the result.
i32 host_send_from_thread(u32 msg, uintptr_t wparam, intptr_t lparam, u32 timeout_ms, intptr_t *result);
void host_post_quit(i32 code);
// What the program does when its display is gone for good: save what it
// keeps, remove its socket. The host calls it from inside the window
// system's library, which must not be returned into (it would go on with a
// dead connection), after closing the queue; the process then ends with 0.
// It must not touch the host's window. Null: the process only ends.
typedef void (*host_lost_display_fn)();
void host_set_lost_display_fn(host_lost_display_fn fn);
// Backends: the display is gone under us. Does not return.
[[noreturn]] void host_display_lost();
// Whether the queue takes messages now (from host_init until the window goes).
// Any thread.
bool host_accepting();

// Shows a message box with an information icon and no owner, and waits for
// it to be closed. The null host keeps the text (host_null_message_box).
void host_message_box(const char *caption, const char *text);

// Whether the key (virtual-key code; 16/17/18 mean either side) is held down.
bool host_key_pressed(u32 vk);

// Runs the message loop until quit; returns the quit code.
i32 host_run();
// Handles everything pending now (queue, due timers, paint) and returns.
void host_pump();

// ---- null host only -------------------------------------------------------
// Injects a key press or release (with the pressed state kept for
// host_key_pressed) or a mouse message; both are queued.
void host_null_key(u32 vk, bool down, bool repeat = false);
void host_null_mouse(u32 msg, i32 x, i32 y, u32 mk = 0);
// Moves the host's clock on; timers that fall due are queued in order.
void host_null_advance(u32 ms);
// Swaps the screen's width and height and reports it to the window (host_rotate).
void host_null_rotate();
// The window system's request to close the window.
void host_null_close();
// The last presented screen (width x height ARGB words); null before any.
const u32 *host_null_frame(i32 *width, i32 *height);
u32 host_null_presents();
// The caption and text of the last message box, "caption: text"; empty before any.
const char *host_null_message_box();
