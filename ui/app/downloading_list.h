// Tab 1: one row per unfinished task (type icon, name, state or speed,
// sizes, remaining time, a three-part bar), a header that tells how many
// tasks there are, and a 2 s refresh of the running rows' progress.
//
// A row is a plain container holding one progress bar whose user data is the
// task id; the bar is painted by downloading_row_paint from the task's info
// at paint time. The list lives in the shared UI state and goes with the
// main window. UI thread only.
#pragma once

#include <vector>

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

struct widget;
struct gfx_image;
struct progress_bar;
struct list_widget;

enum : u32 {
    DOWNLOADING_REFRESH_MS = 2000,
    DOWNLOADING_ROW_TAG = 100,
    DOWNLOADING_BAR_TAG = 101,
};

// Builds the list (rows for the waiting, running, paused and failed tasks, in
// that order) and starts the refresh; 0 or the first error.
i32 downloading_list_build();
// Appends a row for a new task; the task manager's error when its info
// cannot be read.
i32 downloading_list_add_task(u32 task_id);
// The bar of the row showing the task, or null.
progress_bar *downloading_row_of(u32 task_id);
// Removes a task's row; when the list is then empty on tab 1, the header
// takes the focus again.
void downloading_list_remove_task(u32 task_id);

void downloading_row_paint(widget *bar, gfx_image *surface, const gfx_rect *clip);
i32 downloading_row_on_highlight(widget *bar, i32 event_id, void *data, i32 *handled);
i32 downloading_row_on_activate(widget *bar, i32 event_id, void *data, i32 *handled);
i32 downloading_list_on_timer(widget *list, i32 event_id, void *data, i32 *handled);
void downloading_header_paint(widget *header, gfx_image *surface, const gfx_rect *clip);

// The ids of the tasks in one state, in the task manager's order. The count
// is asked first; when tasks were added between the two calls it is asked
// again (bounded), so no task is missed. 0 or the task manager's error.
i32 task_id_list(u32 state, std::vector<u32> *ids);
// "%u:%u:%u" of the seconds the rest takes at the speed, or "未知" (GBK)
// when the speed or the size is unknown; nothing left is 0:0:0.
void remaining_text(u64 size, u64 downloaded, u32 speed, char *out, u32 out_size);
// Downloaded x 100 / size, 0 for an unknown size, at most 100.
i32 progress_percent(u64 size, u64 downloaded);
