// The list: rows of equal structure one under the other, with an optional
// vertical scrollbar. A row is a widget made by the caller whose children are
// its cells, one per column. The list places the rows from its first shown
// row, hides those that do not fit (empty rect), keeps one highlighted row,
// moves it with the up and down keys and scrolls by row or by page.
//
// UI thread only. The list owns its column and row records; the row widgets
// are its children and go with it. Every loop that arranges until a row is
// shown stops after the last row, so no row height can make it spin.
#pragma once

#include <vector>

#include "ui/toolkit/scrollbar.h"
#include "ui/toolkit/widget.h"

enum : u32 {
    LIST_STYLE_LINE_ABOVE = 0x1000,
    LIST_STYLE_LINE_BELOW = 0x2000,
    LIST_SCROLLBAR_STYLE = 0x10700002,
};
enum : i32 {
    LIST_MIN_ROW_HEIGHT = 20,
    LIST_SCROLLBAR_MIN_WIDTH = 7,
};
enum : gfx_colour {
    LIST_LINE_ABOVE = 0xffdfdfdf,
    LIST_LINE_BELOW = 0xff79abe2,
    LIST_SELECTED_TEXT = 0xff3f3f3f,
    LIST_SELECTED_BACK = 0xffc0c0c0,
};

struct list_column {
    i32 width;
    i32 cell_kind;
    char *name;
};

struct list_row {
    widget *row;
    i32 height;
    i32 shown_height; // 0: not shown
};

struct list_widget {
    widget w;
    scrollbar *bar;
    i32 bar_width;
    i32 first;
    std::vector<list_column> *columns;
    std::vector<list_row> *rows;
};

list_widget *list_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style);
i32 list_add_column(list_widget *list, i32 width, i32 cell_kind, const char *name);
i32 list_set_scrollbar_width(list_widget *list, i32 pixels);
i32 list_attach_scrollbar(list_widget *list, i32 ignored, u32 style);
i32 list_add_row(list_widget *list, widget *row);
i32 list_remove_row(list_widget *list, widget *row);
i32 list_select_index(list_widget *list, i32 index);
i32 list_select_row(list_widget *list, widget *row);
i32 list_row_count(const list_widget *list);
widget *list_get_row(const list_widget *list, i32 index);
widget *list_get_selected_row(const list_widget *list);
i32 list_get_selected_index(const list_widget *list);
widget *list_get_cell(const list_widget *list, i32 row_index, i32 column_index);

// Places the rows from index first; the ones that do not fit are hidden.
i32 list_arrange(list_widget *list, i32 first);
i32 list_next_row(list_widget *list);
i32 list_previous_row(list_widget *list);
// The scrollbar's callback: -101 page back, 101 page forward, else the drag
// distance in percent.
i32 list_on_scroll(widget *list, i32 request);
// After the list got a new rect: from the top, then down until the selected
// row (or the last one) shows.
i32 list_rearrange(list_widget *list);
