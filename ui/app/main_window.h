// The main window: the one full-screen window of the program with the tab bar
// (0 search, 1 downloading, 2 finished, 3 player), two soft keys, the status
// line (access point, speed, traffic), the clock, the fonts and text styles
// every page uses, and the host window of the player page. Everything built
// here is kept in the shared UI state and lives until main_window_destroy.
// UI thread only.
#pragma once

#include "base/kx_types.h"

struct widget;

enum : i32 { TAB_COUNT = 4 };

// Builds the window and every page; 1 when the window itself cannot be made
// (a part that cannot be made is left null).
i32 main_window_build();
// Destroys the player window and the main window with everything in them,
// and frees the fonts and text styles. Call after the task manager stopped.
void main_window_destroy();

i32 tab_show(i32 tab);
i32 tab_previous();
i32 tab_next();

// The 1 s status update and the 50 s clock update (timer handlers).
i32 status_bar_on_timer(widget *w, i32 event_id, void *data, i32 *handled);
i32 clock_on_timer(widget *w, i32 event_id, void *data, i32 *handled);
// The status line's text for an access point id, a speed and a traffic
// total, in a 48-byte buffer; 1 when the id names no destination (the text
// is then empty).
i32 status_text(i32 access_point_id, u32 speed, u64 received, char *out, u32 size);
// Shows a status text in the status label, in the largest of fonts 1 to 3
// that holds it within the label.
void status_line_set_text(const char *text);

// The status line's traffic total. The task manager counts the bytes
// received in 32 bits, which wrap after 4 GiB; each reading adds what
// arrived since the previous one (less than 4 GiB in a second), so the total
// goes on past that.
struct traffic_total {
    u64 total;
    u32 last;
};
// Takes a reading of the 32-bit count; the total so far.
u64 traffic_total_add(traffic_total *t, u32 reading);

i32 main_window_on_delete_key(widget *w, i32 event_id, void *data, i32 *handled);
