// The two screen forms the settings page and the details share: a page of
// labelled rows (label over a value) whose values are read when painted,
// and a choice dialog (a title, a list of entries with a selection mark,
// "确定" and "取消"). Both are full-screen modal windows over the main window
// with the dialog background of the new-task dialogs.
//
// A form owns its record (the window's user data) and its rows' labels; a
// choice dialog owns copies of its entry texts and, when given, frees its
// user data with the given function. UI thread only.
#pragma once

#include <string>
#include <vector>

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

struct window;
struct widget;
struct list_widget;
struct button;

// The value text (GBK) of row `id` at paint time.
typedef void (*form_value_fn)(window *form, i32 id, std::string *out);
// Row `id` was clicked (or Enter was pressed on it) after it was selected.
typedef void (*form_action_fn)(window *form, i32 id);

enum : i32 {
    FORM_VALUE_PLAIN = 0,  // read-only text
    FORM_VALUE_FRAMED = 1, // a button framed by the skin's button background
};

// A form page; the soft keys are the caller's (dialog_soft_keys).
window *form_open(u32 tag, form_value_fn value, form_action_fn action);
// Appends a row (label UTF-8) whose value is row id `id`.
widget *form_add_row(window *form, const char *label_utf8, i32 id, i32 framed);
list_widget *form_list(window *form);
// The id of the highlighted row, or -1.
i32 form_selected_id(window *form);
// The row with that id, or null.
widget *form_row(window *form, i32 id);
// Runs the highlighted row's action, as a click on its value does.
void form_edit_selected(window *form);
void form_repaint(window *form);
// The number of rows (for tests).
i32 form_row_count(window *form);
// The value text of row id as painted now.
std::string form_value_text(window *form, i32 id);

// OK of a choice: true closes the dialog.
typedef bool (*choice_ok_fn)(window *dialog, i32 index, i32 value, void *user);
struct choice_entry {
    std::string text; // GBK
    i32 value;
};
// Title UTF-8; `highlighted` is the entry shown selected at the start (the
// first when out of range). Null when the window cannot be made.
window *choice_open(const char *title_utf8, const std::vector<choice_entry> &entries, i32 highlighted,
                    choice_ok_fn ok, void *user, void (*free_user)(void *));
// The highlighted entry's index, or -1; the texts, for tests.
i32 choice_selected(window *dialog);
i32 choice_count(window *dialog);
std::string choice_text(window *dialog, i32 index);
// The lines entry `index` is drawn in, each with its rect in the entry's
// cell (a text too wide for one line is shown on two).
std::vector<std::pair<std::string, gfx_rect>> choice_text_lines(window *dialog, i32 index);
void *choice_user(window *dialog);

// Draws "select_background" (left, tiled middle, right) over the rect.
void form_highlight_paint(struct gfx_image *surface, i32 left, i32 top, i32 right, i32 bottom);
