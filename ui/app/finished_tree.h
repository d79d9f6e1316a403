// Tab 2: finished downloads in a two-level tree, six category nodes with the
// finished tasks under them, newest first; and the playlist rows of tab 3
// for the music among them.
//
// The tree's structure lives in the task manager's tree store (node 1 is its
// root): the root's first six children are the categories, and under a
// category one node per task whose data is the task id (4 bytes,
// little-endian). The widgets mirror it: a node widget per category (user
// data: its store id) and a leaf per task node (user data: the task node's
// store id). UI thread only.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

struct widget;
struct gfx_image;
struct ovk_task_info;

enum : i32 {
    FILE_CATEGORY_RECENT = 0,
    FILE_CATEGORY_VIDEO = 1,
    FILE_CATEGORY_MUSIC = 2,
    FILE_CATEGORY_BOOK = 3,
    FILE_CATEGORY_SOFTWARE = 4,
    FILE_CATEGORY_OTHER = 5,
    FILE_CATEGORY_COUNT = 6,
};

enum : u32 {
    TREE_STORE_ROOT = 1,
    PLAYLIST_ROW_TAG = 100,
};

// The category of a file name by its last extension (1 to 5).
i32 file_category(const char *name);
// The category node's name (UTF-8).
const char *file_category_name(i32 category);

// Makes the missing category nodes, files finished tasks the store misses,
// and builds the tree widgets and the playlist rows; 0 or the first error.
i32 finished_tree_build();
// Files a newly finished task under its category and under "最近下载".
i32 finished_tree_file_task(const ovk_task_info *info);
i32 finished_tree_add_task(i32 category, u32 task_id);
// 1 with the task's info when the highlighted node is a leaf whose task can
// be read, else 0.
i32 finished_tree_selected_task(ovk_task_info *out);
// The store ids of the six categories, in order; 0 or the store's error.
i32 finished_tree_categories(u32 ids[FILE_CATEGORY_COUNT]);

// The playlist: a row per music file, in order.
i32 playlist_add_file(const char *path);
// Removes the row of exactly this path; 1 when there is none.
i32 playlist_remove_file(const char *path);
i32 playlist_row_count();
// The path of row i, or null.
const char *playlist_path(i32 index);

i32 finished_leaf_on_activate(widget *leaf, i32 event_id, void *data, i32 *handled);
void finished_category_paint(widget *node, gfx_image *surface, const gfx_rect *clip);
void finished_leaf_paint(widget *leaf, gfx_image *surface, const gfx_rect *clip);
