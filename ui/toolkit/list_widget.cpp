/*
 * Shows rows of cell widgets in a vertical list that scrolls by whole rows, with one highlighted
 * row and an optional scroll bar. The rows vector gives the order; list_arrange turns it and the
 * index of the first row into rectangles, and a shown_height of 0 marks a row as hidden. Keys,
 * clicks, cell sizes and the scroll bar come in through callbacks that re-arrange the rows or move
 * the highlight and the focus. The selection is kept only in the rows' highlighted flags. Columns
 * must be added before rows, because a row is accepted only when its cell count equals the column
 * count.
 */
#include "ui/toolkit/list_widget.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/kx_mem.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/ui_event.h"

namespace {

// The cast holds only while w stays at offset 0 of list_widget.
list_widget *as_list(widget *w) { return reinterpret_cast<list_widget *>(w); }

i32 count(const list_widget *list) { return (i32)list->rows->size(); }

i32 index_of(const list_widget *list, const widget *row) {
    for (i32 i = 0; i < count(list); i++)
        if ((*list->rows)[(size_t)i].row == row) return i;
    return -1;
}

bool shown(const list_widget *list, i32 index) {
    return index >= 0 && index < count(list) && (*list->rows)[(size_t)index].shown_height != 0;
}

// The tallest cell decides, but never less than LIST_MIN_ROW_HEIGHT, so a row without cells still
// takes up space.
i32 row_height(const widget *row) {
    i32 h = LIST_MIN_ROW_HEIGHT;
    for (const widget *c : *row->children) h = std::max(h, c->height);
    return h;
}

i32 selected_index(const list_widget *list) {
    for (i32 i = 0; i < count(list); i++)
        if ((*list->rows)[(size_t)i].row->highlighted) return i;
    return -1;
}

void set_cell_colours(widget *row, gfx_colour text, gfx_colour back) {
    for (widget *c : *row->children) {
        widget_set_text_colour(c, text);
        widget_set_background_colour(c, back);
    }
}

// The index must be valid; callers check it. Every row's cells are reset to black on white first,
// so colours set on a cell elsewhere do not survive a change of selection. Scrolling and focus are
// left to the caller.
void highlight(list_widget *list, i32 index) {
    for (list_row &r : *list->rows) {
        if (r.row->highlighted) widget_set_highlight(r.row, 0);
        set_cell_colours(r.row, 0xff000000, 0xffffffff);
    }
    widget *row = (*list->rows)[(size_t)index].row;
    widget_set_highlight(row, 1);
    set_cell_colours(row, LIST_SELECTED_TEXT, LIST_SELECTED_BACK);
    widget_invalidate(&list->w);
}

void select_and_focus(list_widget *list, i32 index) {
    highlight(list, index);
    widget_set_focus((*list->rows)[(size_t)index].row);
}

// Arranges from 0, 1, 2 ... until the row at index shows; at most once per row.
void arrange_until_shown(list_widget *list, i32 index, i32 from) {
    // With a list 100 high, rows of 30 and no lines, three rows fit: asking for row 5 from 0 tries
    // 0, 1, 2 and stops at 3, which shows rows 3 to 5. A row that already shows causes no
    // arranging.
    for (i32 f = from; f < count(list) && !shown(list, index); f++) list_arrange(list, f);
}

i32 bar_width(const list_widget *list) {
    return list->bar_width < 8 ? LIST_SCROLLBAR_MIN_WIDTH : list->bar_width;
}

void place_bar(list_widget *list) {
    if (list->bar == nullptr) return;
    i32 s = bar_width(list);
    gfx_rect r = {list->w.width - s, 0, list->w.width, list->w.height};
    widget_set_rect(&list->bar->w, &r);
}

// Frees what the list itself allocated: the column names and the two vectors. The row and bar
// widgets are not destroyed here. The pointers are cleared so that a second run finds nothing to
// free.
i32 on_destroy(widget *w, i32, void *, i32 *) {
    list_widget *list = as_list(w);
    if (list->columns != nullptr)
        for (list_column &c : *list->columns) ui_text_free(c.name);
    delete list->columns;
    delete list->rows;
    list->columns = nullptr;
    list->rows = nullptr;
    list->bar = nullptr;
    return 0;
}

i32 on_next(widget *w, i32, void *, i32 *) { return list_next_row(as_list(w)); }
i32 on_previous(widget *w, i32, void *, i32 *) { return list_previous_row(as_list(w)); }

// Focus given to the list goes on to its selected row; with no selection the list keeps it.
i32 on_focus_in(widget *w, i32, void *, i32 *) {
    widget *row = list_get_selected_row(as_list(w));
    if (row != nullptr) widget_set_focus(row);
    return 0;
}

i32 on_resized(widget *w, i32, void *, i32 *) {
    list_widget *list = as_list(w);
    place_bar(list);
    list_arrange(list, list->first);
    return 0;
}

void paint(widget *w, gfx_image *surface, const gfx_rect *) {
    list_widget *list = as_list(w);
    gfx_pen above = {LIST_LINE_ABOVE, GFX_PEN_SOLID, 1};
    gfx_pen below = {LIST_LINE_BELOW, GFX_PEN_SOLID, 1};
    for (const list_row &r : *list->rows) {
        if (r.shown_height == 0) continue;
        const widget *row = r.row;
        // Both lines lie outside the row's rectangle, in the pixels list_arrange leaves free for
        // these same style bits; the two must change together.
        if (w->style & LIST_STYLE_LINE_ABOVE)
            gfx_draw_line(surface, &above, row->x, row->y - 1, row->x + row->width, row->y - 1);
        if (w->style & LIST_STYLE_LINE_BELOW)
            gfx_draw_line(surface, &below, row->x, row->y + row->height, row->x + row->width, row->y + row->height);
    }
}

// Event 5 on a cell (target: its row).
i32 on_cell_resized(widget *row, i32, void *, i32 *) {
    list_widget *list = as_list(row->parent);
    i32 at = list != nullptr ? index_of(list, row) : -1;
    if (at < 0) return 0;
    list_row &r = (*list->rows)[(size_t)at];
    r.height = row_height(row);
    if (r.height == r.shown_height) return 0;
    // Taken before arranging, because list_arrange overwrites shown_height.
    bool grew = r.height > r.shown_height;
    i32 first = list->first;
    list_arrange(list, first);
    // A focused row that grew may no longer fit at the bottom, so the list scrolls down until it
    // shows. The search starts at first + 1, as first itself was just tried.
    if (grew && row->has_focus) arrange_until_shown(list, at, first + 1);
    return 0;
}

// Event 527 on a cell (target: its row).
i32 on_cell_click(widget *row, i32, void *, i32 *) {
    list_widget *list = as_list(row->parent);
    i32 at = list != nullptr ? index_of(list, row) : -1;
    if (at >= 0) select_and_focus(list, at);
    return 0;
}

} // namespace

list_widget *list_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style) {
    void *p = nullptr;
    if (rect == nullptr || kx_ui_mem_alloc(sizeof(list_widget), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(list_widget));
    list_widget *list = static_cast<list_widget *>(p);
    list->columns = new (std::nothrow) std::vector<list_column>;
    list->rows = new (std::nothrow) std::vector<list_row>;
    if (list->columns == nullptr || list->rows == nullptr ||
        widget_init(&list->w, tag, parent, rect, visible, style, WIDGET_KIND_LIST) != 0) {
        delete list->columns;
        delete list->rows;
        kx_ui_mem_free(list);
        return nullptr;
    }
    widget *w = &list->w;
    widget_set_paint_handler(w, paint);
    ui_event_connect(w, UI_EV_DESTROY, nullptr, on_destroy, 1);
    ui_event_connect(w, UI_EV_MOVE_DOWN, nullptr, on_next, 1);
    ui_event_connect(w, UI_EV_MOVE_UP, nullptr, on_previous, 1);
    ui_event_connect(w, UI_EV_FOCUS_IN, nullptr, on_focus_in, 1);
    ui_event_connect(w, UI_EV_SIZE, nullptr, on_resized, 1);
    // Codes 40 and 38 are bound for both key events and lead to the list's own move events, which
    // on_next and on_previous handle.
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) {
        widget_bind_key(w, ev, 0, 40, w, UI_EV_MOVE_DOWN);
        widget_bind_key(w, ev, 0, 38, w, UI_EV_MOVE_UP);
    }
    return list;
}

// The copied name belongs to the list and is freed in on_destroy.
i32 list_add_column(list_widget *list, i32 width, i32 cell_kind, const char *name) {
    if (list == nullptr) return 1;
    list->columns->push_back({width, cell_kind, ui_text_copy(name)});
    return 0;
}

// Only stores the width: it takes effect when a bar is attached or at the list's next size event.
// Values below 8 are replaced in bar_width.
i32 list_set_scrollbar_width(list_widget *list, i32 pixels) {
    if (list == nullptr) return 1;
    list->bar_width = pixels;
    return 0;
}

i32 list_attach_scrollbar(list_widget *list, i32, u32 style) {
    if (list == nullptr || list->bar != nullptr) return 1;
    i32 s = bar_width(list);
    gfx_rect r = {list->w.width - s, 0, list->w.width, list->w.height};
    list->bar = scrollbar_create(0, &list->w, &r, 1, style);
    if (list->bar == nullptr) return 1;
    scrollbar_set_callback(list->bar, list_on_scroll);
    scrollbar_set_target(list->bar, &list->w);
    // The bar takes no focus, so the focus can stay on a row while the user scrolls.
    widget_set_focusable(&list->bar->w, 0);
    widget_set_layer(&list->bar->w, -1);
    // Needed now that bar is set: the rows become narrower to make room and the bar gets its first
    // range.
    list_arrange(list, list->first);
    widget_invalidate(&list->w);
    return 0;
}

// Places rows from first downwards and gives all others an empty rectangle. It uses the stored
// heights and does not measure cells; first is stored as given, so callers keep it in range.
i32 list_arrange(list_widget *list, i32 first) {
    if (list == nullptr) return 1;
    list->first = first;
    const u32 style = list->w.style;
    const i32 width = list->w.width - (list->bar != nullptr ? LIST_SCROLLBAR_MIN_WIDTH : 0);
    const gfx_rect none = {0, 0, 0, 0};
    i32 y = 0, last = count(list);
    bool placing = true;
    for (i32 i = 0; i < count(list); i++) {
        list_row &r = (*list->rows)[(size_t)i];
        // Once one row does not fit, all later ones are hidden too, even shorter ones, so the
        // shown rows are always one unbroken run. The test leaves out the line pixels: with height
        // 100, rows of 30 and both lines, y goes 0, 32, 64, 96 and the fourth row is dropped.
        if (i >= first && placing && y + r.height > list->w.height) {
            placing = false;
            last = i;
        }
        if (i < first || !placing) {
            widget_set_rect(r.row, &none);
            r.shown_height = 0;
            continue;
        }
        i32 top = (style & LIST_STYLE_LINE_ABOVE) ? y + 1 : y;
        gfx_rect at = {0, top, width, top + r.height};
        widget_set_rect(r.row, &at);
        r.shown_height = r.height;
        y += r.height + ((style & LIST_STYLE_LINE_ABOVE) ? 1 : 0) + ((style & LIST_STYLE_LINE_BELOW) ? 1 : 0);
    }
    if (list->bar != nullptr) {
        i32 n = count(list);
        // The range is in percent of the row count, with last one past the final shown row: 10
        // rows with 2 to 5 showing give 20 to 60. list_on_scroll calculates back from these
        // numbers.
        if (n > 0) scrollbar_set_range(list->bar, first * 100 / n, last * 100 / n);
        else scrollbar_set_range(list->bar, 0, 99);
        widget_invalidate(&list->bar->w);
    }
    widget_invalidate(&list->w);
    return 0;
}

i32 list_add_row(list_widget *list, widget *row) {
    if (list == nullptr || row == nullptr) return 1;
    if (widget_child_count(row) != list->columns->size()) return 1;
    for (widget *cell : *row->children) {
        // The row is the target of its cells' events, so the handlers receive the row and reach
        // the list through its parent.
        ui_event_connect(cell, UI_EV_SIZE, row, on_cell_resized, 1);
        ui_event_connect(cell, UI_EV_CLICK, row, on_cell_click, 1);
    }
    if (row->parent != &list->w) {
        if (row->parent != nullptr) widget_remove_child(row->parent, row);
        widget_add_child(&list->w, row);
        widget_refresh_surfaces(row);
    }
    list->rows->push_back({row, row_height(row), 0});
    // The first row is selected at once, without taking the focus, so a filled list starts with a
    // selection.
    if (count(list) == 1) {
        list_arrange(list, 0);
        highlight(list, 0);
    } else {
        list_arrange(list, list->first);
    }
    return 0;
}

i32 list_remove_row(list_widget *list, widget *row) {
    if (list == nullptr) return 1;
    i32 at = index_of(list, row);
    if (at < 0) return 1;
    bool was_shown = shown(list, at);
    bool had_focus = row->has_focus != 0;
    widget *next = nullptr;
    // The row above takes over the selection, or the one below when the top row goes. It is held
    // as a pointer because the erase shifts the indexes.
    if (row->highlighted && count(list) > 1) next = (*list->rows)[(size_t)(at > 0 ? at - 1 : 1)].row;
    list->rows->erase(list->rows->begin() + at);
    if (was_shown) list_arrange(list, list->first > 0 ? list->first - 1 : 0);
    if (next != nullptr) {
        highlight(list, index_of(list, next));
        if (had_focus) widget_set_focus(next);
    }
    // Destroyed last, after the row has left the vector and its flags have been read.
    widget_destroy(row);
    widget_invalidate(&list->w);
    return 0;
}

i32 list_select_index(list_widget *list, i32 index) {
    if (list == nullptr || index < 0 || index >= count(list)) return 1;
    // Searching from 0 finds the smallest first row that shows the index, so a hidden row usually
    // ends up at the bottom of the list.
    arrange_until_shown(list, index, 0);
    highlight(list, index);
    return 0;
}

i32 list_select_row(list_widget *list, widget *row) {
    return list != nullptr ? list_select_index(list, index_of(list, row)) : 1;
}

i32 list_row_count(const list_widget *list) { return list != nullptr ? count(list) : 0; }

widget *list_get_row(const list_widget *list, i32 index) {
    if (list == nullptr || index < 0 || index >= count(list)) return nullptr;
    return (*list->rows)[(size_t)index].row;
}

widget *list_get_selected_row(const list_widget *list) {
    return list != nullptr ? list_get_row(list, selected_index(list)) : nullptr;
}

i32 list_get_selected_index(const list_widget *list) { return list != nullptr ? selected_index(list) : -1; }

widget *list_get_cell(const list_widget *list, i32 row_index, i32 column_index) {
    widget *row = list_get_row(list, row_index);
    if (row == nullptr || column_index < 0 || column_index >= (i32)row->children->size()) return nullptr;
    return (*row->children)[(size_t)column_index];
}

i32 list_next_row(list_widget *list) {
    if (list == nullptr) return 1;
    i32 sel = selected_index(list);
    i32 n = count(list);
    if (sel < 0) {
        for (i32 i = 0; i < n; i++)
            if (shown(list, i)) {
                select_and_focus(list, i);
                return 0;
            }
        return 1;
    }
    if (sel == n - 1) {
        list_arrange(list, 0);
        select_and_focus(list, 0);
        return 0;
    }
    highlight(list, sel + 1);
    // Arranged before the focus moves, so that the row has its real rectangle when it receives the
    // focus.
    if (!shown(list, sel + 1)) list_arrange(list, list->first + 1);
    widget_set_focus((*list->rows)[(size_t)sel + 1].row);
    return 0;
}

i32 list_previous_row(list_widget *list) {
    if (list == nullptr) return 1;
    i32 sel = selected_index(list);
    i32 n = count(list);
    if (sel < 0) return 1;
    if (sel == 0) {
        // Going up from the top wraps to the end. The rows now showing give the page size: with 10
        // rows and 4 on the page, arranging starts at row 6.
        i32 on_page = 0;
        for (i32 i = list->first; shown(list, i); i++) on_page++;
        list_arrange(list, std::max(0, n - on_page));
        // Rows of other heights may not fill the last page the same way.
        arrange_until_shown(list, n - 1, list->first);
        select_and_focus(list, n - 1);
        return 0;
    }
    highlight(list, sel - 1);
    if (!shown(list, sel - 1)) list_arrange(list, std::max(0, list->first - 1));
    widget_set_focus((*list->rows)[(size_t)sel - 1].row);
    return 0;
}

i32 list_on_scroll(widget *w, i32 request) {
    list_widget *list = as_list(w);
    if (list == nullptr || list->bar == nullptr || count(list) == 0) return 1;
    i32 n = count(list);
    i32 s = list->bar->start, e = list->bar->end;
    // One row's share of the bar in percent. Requests beyond 100 either way move by a page,
    // smaller ones beyond u by one row, and the rest leave first unchanged.
    i32 u = 100 / n;
    i32 first = list->first;
    if (request < -100) {
        // Page up. With 10 rows and a range of 50 to 90, c is 10 + 100 - 90 = 20 and first becomes
        // 3; a negative c means the top is reached.
        i32 c = u + 2 * s - e;
        first = c < 0 ? 0 : n * c / 100 + 1;
    } else if (request > 100) {
        // Page down. With 10 rows and a range of 20 to 60, 120 - 10 - 20 = 90 is below 101, so
        // first becomes 5 and the last row shown moves to the top. From 50 to 90 the sum is 120,
        // and first becomes 10 - 4 = 6, the last full page.
        first = 2 * e - u - s < 101 ? (e - u) * n / 100 : n - n * (e - s) / 100;
    } else if (request < -u) {
        if (first > 0) first--;
    } else if (request > u && e + u <= 104) {
        first++;
    }
    first = std::max(0, std::min(first, n - 1));
    list_arrange(list, first);
    bool focus_shown = false;
    for (i32 i = 0; i < n; i++)
        if (shown(list, i) && (*list->rows)[(size_t)i].row->has_focus) focus_shown = true;
    // When the focused row has scrolled out of view, the selection and focus move to the new top
    // row, so the keys continue from what is visible.
    if (!focus_shown) select_and_focus(list, first);
    return 0;
}

// Starts again from the top, then scrolls only as far as the selected row needs, or the last row
// when none is selected.
i32 list_rearrange(list_widget *list) {
    if (list == nullptr) return 1;
    i32 n = count(list);
    list_arrange(list, 0);
    if (n == 0) return 0;
    i32 want = selected_index(list);
    arrange_until_shown(list, want >= 0 ? want : n - 1, 1);
    return 0;
}
