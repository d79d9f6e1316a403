// How the UI talks to the user in a window: toasts (closed after 1500 ms),
// message boxes with OK and cancel handlers, the two error-code toasts, the
// status clock, task state labels, and the dialog background they share.
//
// UI thread only. A toast owns a copy of its text (freed when its window is
// destroyed); so does a message box. Both are modal over the main window (or
// over nothing before it exists) at rect 37 of the layout metrics.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

struct window;
struct label;
struct list_widget;
struct gfx_image;
struct ovk_task_info;

enum : u32 {
    TOAST_CLOSE_MS = 1500,
    DIALOG_FILL = 0xffbadcff,
    DIALOG_FRAME_OUTER = 0xff95c3f2,
    DIALOG_FRAME_INNER = 0xffd6eaff,
};

// A message box's OK or cancel handler; it closes the box (message_box_close).
typedef void (*message_box_fn)(window *box);

// The short message window; -1 when out of memory or the text is null, else 0.
i32 toast_show(const char *text, u32 length);
// A modal message window with the text wrapped to its width; an absent
// handler leaves its key without effect and its button unmade. Null when the
// window cannot be made.
window *message_box_show(const char *text, u32 length, message_box_fn on_ok, message_box_fn on_cancel);
// Closes and destroys a message box (from its handlers).
void message_box_close(window *box);
// The GBK text a toast or message box shows; null for any other window.
const char *notice_text(const window *win);
// Toasts with the error code's text (app_text.h).
void show_task_error(i32 code);
void show_file_error(i32 code);

// Fill 0xffbadcff, a one-pixel frame 0xff95c3f2 on the edge and one of
// 0xffd6eaff one pixel inside.
void dialog_background_paint(gfx_image *surface, const gfx_rect *rect);

// The local time as hh:mm into the status clock, repainted.
void clock_text_update();
// The label's text for the task state; another state leaves it unchanged.
void state_text_set(label *l, u32 state);
// 1 with the task's info when the downloading list has a highlighted row
// whose task (the first cell's user data) is known, else 0.
i32 selected_task_info(list_widget *list, ovk_task_info *out);
