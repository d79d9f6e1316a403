/*
 * Builds two kinds of list window: forms, whose rows pair a label with a value button, and choice
 * dialogs, where one entry is picked. A record hung on the window's user data holds the callbacks,
 * the list and the texts, and the window's destroy event frees it. A form keeps no values:
 * painting asks the value callback with the row's id, and a click or the action key calls the
 * action callback with it. A choice dialog owns the caller's user pointer and closes itself once
 * its ok callback agrees. Form functions need a window from form_open, since the record is cast
 * without a test.
 */
#include "ui/app/form_dialog.h"

#include <cstring>
#include <new>

#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    LIST_TAG = 1,
    // A row's tag is this plus its id: id 7 gives 1007, and row_id takes the base off again. In a
    // choice dialog the id is the entry's index.
    ROW_TAG_BASE = 1000,
    CELL_TAG = 2,
    VALUE_TAG = 3,
    KEY_ACTION = 14,
    // choice_of knows a choice dialog by this tag, so no form may be opened with it, or its record
    // would be read as a choice_state.
    CHOICE_TAG = 90,
};

// Enter on a choice entry (the program's own event, above the toolkit's).
enum : i32 { EV_CHOICE_ENTER = 1300 };

struct app_ui_state &ui() { return *app_ui_state(); }

// Owned by the window and deleted in on_form_destroy. Either callback may be null: the value then
// shows empty, and a click only selects the row. The labels are GBK, ready to draw.
struct form_state {
    form_value_fn value;
    form_action_fn action;
    list_widget *list;
    std::vector<std::pair<i32, std::string>> labels; // by row id
};

// Owned by the window and deleted in on_choice_destroy, which first hands user to free_user.
// entries is a copy, so the caller's vector need not outlive choice_open.
struct choice_state {
    list_widget *list;
    std::string title;
    std::vector<choice_entry> entries;
    choice_ok_fn ok;
    void *user;
    void (*free_user)(void *);
};

form_state *form_of(window *w) { return w != nullptr ? static_cast<form_state *>(w->w.user_data) : nullptr; }
// Only a choice dialog's user data is a choice record.
choice_state *choice_of(window *w) {
    return w != nullptr && w->w.tag == CHOICE_TAG ? static_cast<choice_state *>(w->w.user_data) : nullptr;
}

const gfx_text_style *text_style() { return ui().styles[TEXT_STYLE_1_BLACK]; }

void draw_text(gfx_image *s, const std::string &text, gfx_rect r) {
    if (text_style() == nullptr || text.empty()) return;
    gfx_draw_text(s, text_style(), text.c_str(), (i32)text.size(), &r);
}

gfx_size slot_size(i32 slot) {
    gfx_size z{};
    if (ui().skin[slot] != nullptr) gfx_image_size(ui().skin[slot], &z);
    return z;
}

void draw_slot(gfx_image *s, i32 slot, gfx_rect r) {
    if (ui().skin[slot] != nullptr) gfx_blit(s, ui().skin[slot], &r, nullptr, 255, 6);
}

// The middle of a frame can come out empty: a control 20 wide with two ends of 12 gives left 12
// and right 8, and nothing is tiled.
void tile_slot(gfx_image *s, i32 slot, gfx_rect r) {
    if (ui().skin[slot] != nullptr && r.right > r.left) gfx_blit_tiled(s, ui().skin[slot], &r, nullptr, 255, 6);
}

// The new-task dialogs' background: the skin's background under a white
// panel over the content rectangle.
void background_paint(widget *w, gfx_image *s, const gfx_rect *) {
    gfx_rect all{0, 0, w->width, w->height};
    // The window is placed at this top, so the matching strip of the background is taken: with top
    // 20 and height 200, rows 20 to 220.
    i32 top = layout_rect(43).top;
    gfx_rect src{0, top, w->width, top + w->height};
    if (ui().background == nullptr || gfx_blit(s, ui().background, &all, &src, 255, 6) != 0)
        gfx_fill_colour(s, 0xffe7e7e7, &all);
    gfx_rect panel = layout_rect(44);
    gfx_brush *brush = gfx_brush_create(0xffffffff, 0, nullptr);
    gfx_pen *pen = gfx_pen_create(0xffffffff, 1, 0);
    gfx_round_rect(s, brush, pen, panel.left, panel.top, panel.right - panel.left, panel.bottom - panel.top, 4, 4);
    gfx_free(pen);
    gfx_free(brush);
}

i32 bar_width() {
    i32 w = app_size_config_get()->scrollbar_width;
    return w < LIST_SCROLLBAR_MIN_WIDTH ? LIST_SCROLLBAR_MIN_WIDTH : w;
}

window *open_window(u32 tag) {
    if (ui().main_window == nullptr) return nullptr;
    gfx_rect r = layout_rect(43);
    window *w = window_create(tag, &r, 1, 0);
    if (w == nullptr) return nullptr;
    widget_set_layout_handler(&w->w, layout_rect_copy<43>);
    widget_set_paint_handler(&w->w, background_paint);
    return w;
}

list_widget *make_list(window *w, gfx_rect r) {
    list_widget *list = list_create(LIST_TAG, &w->w, &r, 1, 0);
    if (list == nullptr) return nullptr;
    list_add_column(list, r.right - r.left, WIDGET_KIND_LABEL, "");
    list_set_scrollbar_width(list, app_size_config_get()->scrollbar_width);
    // Rows that do not fit are reached by the keys; the bar shows where.
    list_attach_scrollbar(list, 0, LIST_SCROLLBAR_STYLE);
    return list;
}

i32 row_id(const widget *row) { return row != nullptr ? (i32)(row->tag - ROW_TAG_BASE) : -1; }

widget *row_of_value(widget *value) {
    widget *cell = value != nullptr ? value->parent : nullptr;
    return cell != nullptr ? cell->parent : nullptr;
}

// In a form the focus sits on the value button inside the row, not on the row itself, so the test
// takes in anything within it.
bool row_lit(widget *row) {
    window *win = reinterpret_cast<window *>(widget_get_window(row));
    widget *focus = win != nullptr ? window_get_focused_child(win) : nullptr;
    return row->highlighted || (focus != nullptr && widget_is_within(focus, row));
}

// ---- form rows ----

void form_cell_paint(widget *cell, gfx_image *s, const gfx_rect *) {
    widget *row = cell->parent;
    window *win = reinterpret_cast<window *>(widget_get_window(row));
    form_state *st = form_of(win);
    if (st == nullptr) return;
    gfx_rect l = layout_rect(50);
    gfx_rect all{0, 0, cell->width, cell->height};
    gfx_fill_colour(s, 0xffffffff, &all);
    // The highlight is drawn at the skin's own height, under the label.
    i32 band = slot_size(SKIN_SELECT_BG_MIDDLE).height;
    if (band <= 0) band = l.bottom + 2;
    if (row_lit(row)) form_highlight_paint(s, 0, 0, cell->width, band);
    // The search does not stop at a match, so two rows with one id would draw both labels over
    // each other; ids must be unique within a form.
    for (const auto &p : st->labels)
        if (p.first == row_id(row)) draw_text(s, p.second, l);
}

void value_paint(widget *v, gfx_image *s, const gfx_rect *) {
    widget *row = row_of_value(v);
    window *win = reinterpret_cast<window *>(widget_get_window(v));
    form_state *st = form_of(win);
    if (st == nullptr || row == nullptr) return;
    std::string text;
    // Asked at every paint and not kept, so a changed value shows as soon as the row is repainted.
    if (st->value != nullptr) st->value(win, row_id(row), &text);
    i32 left = 0;
    if (v->style & BUTTON_STYLE_NO_FRAME) {
        left = 4;
    } else {
        gfx_size head = slot_size(SKIN_BUTTON_HEAD), tail = slot_size(SKIN_BUTTON_TAIL);
        draw_slot(s, SKIN_BUTTON_HEAD, {0, 0, head.width, v->height});
        tile_slot(s, SKIN_BUTTON_BODY, {head.width, 0, v->width - tail.width, v->height});
        draw_slot(s, SKIN_BUTTON_TAIL, {v->width - tail.width, 0, v->width, v->height});
        left = 10;
    }
    draw_text(s, text, {left, 0, v->width - 4, v->height});
}

i32 on_value_click(widget *v, i32, void *, i32 *handled) {
    *handled = 1;
    widget *row = row_of_value(v);
    window *win = reinterpret_cast<window *>(widget_get_window(v));
    form_state *st = form_of(win);
    if (st == nullptr || row == nullptr) return 0;
    // Selection and focus move first, so that form_selected_id already names this row inside the
    // action. The action comes last, and neither the record nor the window is used after it.
    list_select_row(st->list, row);
    widget_set_focus(v);
    if (st->action != nullptr) st->action(win, row_id(row));
    return 0;
}

// Passes the focus on to the value button, because the action key is bound there and not on the
// row.
i32 on_row_focus(widget *row, i32, void *, i32 *) {
    widget *cell = widget_find_child(row, CELL_TAG);
    widget *value = cell != nullptr ? widget_find_child(cell, VALUE_TAG) : nullptr;
    if (value != nullptr) widget_set_focus(value);
    return 0;
}

// Runs on both gaining and losing the focus: the highlight lies under the whole row, so the row
// and not just the button must be repainted.
i32 on_value_focus(widget *v, i32, void *, i32 *) {
    widget *row = row_of_value(v);
    if (row != nullptr) widget_invalidate(row);
    return 0;
}

// Clearing the pointer makes form_of give null from here on, which the form functions take as no
// form.
i32 on_form_destroy(widget *w, i32, void *, i32 *) {
    delete static_cast<form_state *>(w->user_data);
    w->user_data = nullptr;
    return 0;
}

// ---- choice rows ----

const i32 CHOICE_MARK_LEFT = 6;

i32 text_width(const std::string &text) {
    gfx_size m{};
    if (text_style() == nullptr || text.empty()) return 0;
    gfx_text_measure(text_style(), text.c_str(), (i32)text.size(), &m);
    return m.width;
}

// Where an entry's text goes in a cell of that size: one line after the
// mark, or, when it is too wide and has a part after two blanks (a folder's
// free and total space), that part on a second line under the first, so
// the end of the text is never cut off at the cell's edge.
std::vector<std::pair<std::string, gfx_rect>> entry_lines(const std::string &text, i32 width, i32 height) {
    // With a mark 16 wide in a cell of 200 x 40 the text has 28 to 196, that is 168. If
    // "E:\Downloads  12M/64M" is wider, it splits at the last two blanks into "E:\Downloads" from
    // 0 to 20 and "12M/64M" from 20 to 40. Blanks at the very start do not split, as the first
    // line would be empty.
    gfx_size z = slot_size(SKIN_SELECT_NO);
    const gfx_rect room{CHOICE_MARK_LEFT + z.width + 6, 0, width - 4, height};
    size_t cut = text.rfind("  ");
    if (text_width(text) <= room.right - room.left || cut == std::string::npos || cut == 0)
        return {{text, room}};
    i32 half = height / 2;
    return {{text.substr(0, cut), {room.left, 0, room.right, half}},
            {text.substr(cut + 2), {room.left, half, room.right, height}}};
}

void choice_cell_paint(widget *cell, gfx_image *s, const gfx_rect *) {
    widget *row = cell->parent;
    window *win = reinterpret_cast<window *>(widget_get_window(row));
    choice_state *st = choice_of(win);
    i32 index = row_id(row);
    if (st == nullptr || index < 0 || index >= (i32)st->entries.size()) return;
    bool lit = row->highlighted != 0;
    gfx_rect all{0, 0, cell->width, cell->height};
    gfx_fill_colour(s, 0xffffffff, &all);
    if (lit) form_highlight_paint(s, 0, 0, cell->width, cell->height);
    i32 slot = lit ? SKIN_SELECT_YES : SKIN_SELECT_NO;
    gfx_size z = slot_size(slot);
    draw_slot(s, slot, {CHOICE_MARK_LEFT, (cell->height - z.height) / 2, CHOICE_MARK_LEFT + z.width,
                        (cell->height + z.height) / 2});
    for (const auto &[line, r] : entry_lines(st->entries[(size_t)index].text, cell->width, cell->height))
        draw_text(s, line, r);
}

void choice_confirm(window *win) {
    choice_state *st = choice_of(win);
    if (st == nullptr) return;
    i32 index = choice_selected(win);
    // Nothing to choose: OK changes nothing.
    if (index < 0 || index >= (i32)st->entries.size()) return;
    // A null ok callback counts as agreement. When the callback refuses, the dialog stays open and
    // another entry can be picked.
    if (st->ok == nullptr || st->ok(win, index, st->entries[(size_t)index].value, st->user)) dialog_close(win);
}

void choice_cancel(window *win) { dialog_close(win); }

i32 on_choice_cell_click(widget *cell, i32, void *, i32 *handled) {
    *handled = 1;
    widget *row = cell->parent;
    window *win = reinterpret_cast<window *>(widget_get_window(row));
    choice_state *st = choice_of(win);
    if (st == nullptr) return 0;
    // A click on the entry that has the focus confirms; on another, selects.
    if (row->highlighted && row->has_focus) {
        choice_confirm(win);
        return 0;
    }
    list_select_row(st->list, row);
    widget_set_focus(row);
    widget_invalidate(&st->list->w);
    return 0;
}

// Unlike a click, the key never just selects: it confirms the entry that is selected already.
i32 on_choice_enter(widget *row, i32, void *, i32 *handled) {
    *handled = 1;
    choice_confirm(reinterpret_cast<window *>(widget_get_window(row)));
    return 0;
}

void choice_paint(widget *w, gfx_image *s, const gfx_rect *clip) {
    background_paint(w, s, clip);
    choice_state *st = choice_of(reinterpret_cast<window *>(w));
    if (st == nullptr) return;
    gfx_rect panel = layout_rect(44);
    gfx_rect t = layout_rect(52);
    // With a panel top of 30 and a title height of 20 the title has 32 to 52 and the line lies at
    // 52. choice_open starts the list at 54 from the same two rectangles, so change both together.
    draw_text(s, st->title, {panel.left + 6, panel.top + 2, panel.right - 6, panel.top + 2 + (t.bottom - t.top)});
    gfx_pen line{0xff79abe2, GFX_PEN_SOLID, 1};
    i32 y = panel.top + 2 + (t.bottom - t.top);
    gfx_draw_line(s, &line, panel.left + 4, y, panel.right - 5, y);
}

i32 on_choice_destroy(widget *w, i32, void *, i32 *) {
    choice_state *st = static_cast<choice_state *>(w->user_data);
    // Must run before the delete, as both the function and its argument are read from the record.
    if (st != nullptr && st->free_user != nullptr) st->free_user(st->user);
    delete st;
    w->user_data = nullptr;
    return 0;
}

} // namespace

// Shared by forms and choices. The end images keep their width and the middle is tiled between
// them: 0 to 200 with ends of 5 tiles 5 to 195. If the middle image is missing, a plain fill
// replaces all three.
void form_highlight_paint(gfx_image *s, i32 left, i32 top, i32 right, i32 bottom) {
    gfx_size l = slot_size(SKIN_SELECT_BG_LEFT), r = slot_size(SKIN_SELECT_BG_RIGHT);
    if (ui().skin[SKIN_SELECT_BG_MIDDLE] == nullptr) {
        gfx_rect all{left, top, right, bottom};
        gfx_fill_colour(s, 0xffc0d8f0, &all);
        return;
    }
    draw_slot(s, SKIN_SELECT_BG_LEFT, {left, top, left + l.width, bottom});
    tile_slot(s, SKIN_SELECT_BG_MIDDLE, {left + l.width, top, right - r.width, bottom});
    draw_slot(s, SKIN_SELECT_BG_RIGHT, {right - r.width, top, right, bottom});
}

// Makes an empty form; rows come from form_add_row, and opening it modally and giving it soft keys
// are left to the caller.
window *form_open(u32 tag, form_value_fn value, form_action_fn action) {
    window *w = open_window(tag);
    if (w == nullptr) return nullptr;
    form_state *st = new (std::nothrow) form_state{value, action, nullptr, {}};
    // The record hangs on the window before the list is made, so when that fails window_destroy
    // leaves the deletion to the destroy handler and no delete is needed here.
    w->w.user_data = st;
    ui_event_connect(&w->w, UI_EV_DESTROY, nullptr, on_form_destroy, 1);
    gfx_rect lr = layout_rect(44);
    lr.left += 2;
    lr.right -= 2;
    lr.top += 2;
    st = form_of(w);
    if (st == nullptr || (st->list = make_list(w, lr)) == nullptr) {
        window_destroy(w);
        return nullptr;
    }
    return w;
}

list_widget *form_list(window *form) {
    form_state *st = form_of(form);
    return st != nullptr ? st->list : nullptr;
}

// Nests the value button in a cell in a row, which row_of_value relies on. With a list 220 wide
// and a bar of 10 the row ends at 210 and the button at 206. id must not be -1, which
// form_selected_id returns for no row. If only the button cannot be made, the row is kept with its
// label alone.
widget *form_add_row(window *form, const char *label_utf8, i32 id, i32 framed) {
    form_state *st = form_of(form);
    if (st == nullptr) return nullptr;
    char gbk[128] = {0};
    app_gbk(label_utf8, gbk, sizeof gbk);
    st->labels.push_back({id, gbk});
    gfx_rect r = layout_rect(48);
    r.right = st->list->w.width - bar_width();
    widget *row = widget_create(ROW_TAG_BASE + (u32)id, &st->list->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
    widget *cell = row != nullptr ? widget_create(CELL_TAG, row, &r, 1, 0, WIDGET_KIND_CONTAINER) : nullptr;
    if (cell == nullptr) {
        widget_destroy(row);
        return nullptr;
    }
    widget_set_focusable(cell, 0);
    widget_set_paint_handler(cell, form_cell_paint);
    ui_event_connect(row, UI_EV_FOCUS_IN, nullptr, on_row_focus, 0);
    gfx_rect vr = layout_rect(51);
    vr.right = r.right - 4;
    button *v = button_create(VALUE_TAG, cell, &vr, 1, framed == FORM_VALUE_FRAMED ? 0u : (u32)BUTTON_STYLE_NO_FRAME, "");
    if (v != nullptr) {
        widget_set_paint_handler(&v->w, value_paint);
        ui_event_connect(&v->w, UI_EV_CLICK, nullptr, on_value_click, 0);
        ui_event_connect(&v->w, UI_EV_FOCUS_IN, nullptr, on_value_focus, 1);
        ui_event_connect(&v->w, UI_EV_FOCUS_OUT, nullptr, on_value_focus, 1);
        widget_bind_key(&v->w, UI_EV_KEY_DOWN, 0, KEY_ACTION, &v->w, UI_EV_CLICK);
    }
    if (list_add_row(st->list, row) != 0) {
        widget_destroy(row);
        return nullptr;
    }
    // The first row is selected at once, so form_edit_selected has a target before any key is
    // pressed.
    if (list_row_count(st->list) == 1) list_select_index(st->list, 0);
    return row;
}

i32 form_selected_id(window *form) {
    form_state *st = form_of(form);
    return st != nullptr ? row_id(list_get_selected_row(st->list)) : -1;
}

widget *form_row(window *form, i32 id) {
    form_state *st = form_of(form);
    if (st == nullptr) return nullptr;
    for (i32 i = 0; i < list_row_count(st->list); i++) {
        widget *row = list_get_row(st->list, i);
        if (row_id(row) == id) return row;
    }
    return nullptr;
}

// Sends the value button the same event as a click or the action key, so the selected row's action
// runs through on_value_click.
void form_edit_selected(window *form) {
    form_state *st = form_of(form);
    widget *row = st != nullptr ? list_get_selected_row(st->list) : nullptr;
    widget *cell = row != nullptr ? widget_find_child(row, CELL_TAG) : nullptr;
    widget *value = cell != nullptr ? widget_find_child(cell, VALUE_TAG) : nullptr;
    if (value != nullptr) ui_send(value, UI_EV_CLICK, 0);
}

void form_repaint(window *form) {
    if (form != nullptr) widget_invalidate(&form->w);
}

i32 form_row_count(window *form) {
    form_state *st = form_of(form);
    return st != nullptr ? list_row_count(st->list) : 0;
}

// Asks the same callback as value_paint, so it returns what the row shows; empty when there is no
// callback.
std::string form_value_text(window *form, i32 id) {
    form_state *st = form_of(form);
    std::string text;
    if (st != nullptr && st->value != nullptr) st->value(form, id, &text);
    return text;
}

// Takes over user on every path: with no window or no record it is freed here, otherwise by
// on_choice_destroy, so the caller must not free it even when null comes back.
window *choice_open(const char *title_utf8, const std::vector<choice_entry> &entries, i32 highlighted,
                    choice_ok_fn ok, void *user, void (*free_user)(void *)) {
    window *w = open_window(CHOICE_TAG);
    if (w == nullptr) {
        if (free_user != nullptr) free_user(user);
        return nullptr;
    }
    char gbk[128] = {0};
    app_gbk(title_utf8 != nullptr ? title_utf8 : "", gbk, sizeof gbk);
    choice_state *st = new (std::nothrow) choice_state{nullptr, gbk, entries, ok, user, free_user};
    w->w.user_data = st;
    if (st == nullptr && free_user != nullptr) free_user(user);
    ui_event_connect(&w->w, UI_EV_DESTROY, nullptr, on_choice_destroy, 1);
    widget_set_paint_handler(&w->w, choice_paint);
    gfx_rect t = layout_rect(52);
    gfx_rect lr = layout_rect(44);
    lr.left += 2;
    lr.right -= 2;
    lr.top += 4 + (t.bottom - t.top);
    if (st == nullptr || (st->list = make_list(w, lr)) == nullptr) {
        window_destroy(w);
        return nullptr;
    }
    for (size_t i = 0; i < entries.size(); i++) {
        // Measured at the cell's own width, so that painting splits the text the same way. For a
        // title height of 20 a two-line entry gets 40, and each line keeps 20.
        gfx_rect r{0, 0, lr.right - lr.left - bar_width(), t.bottom - t.top};
        // An entry shown on two lines gets a row of two lines.
        if (entry_lines(entries[i].text, r.right, r.bottom).size() > 1) r.bottom *= 2;
        widget *row = widget_create(ROW_TAG_BASE + (u32)i, &st->list->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
        widget *cell = row != nullptr ? widget_create(CELL_TAG, row, &r, 1, 0, WIDGET_KIND_CONTAINER) : nullptr;
        if (cell == nullptr) {
            widget_destroy(row);
            continue;
        }
        widget_set_focusable(cell, 0);
        widget_set_paint_handler(cell, choice_cell_paint);
        ui_event_connect(cell, UI_EV_CLICK, nullptr, on_choice_cell_click, 0);
        ui_event_connect(row, EV_CHOICE_ENTER, nullptr, on_choice_enter, 0);
        widget_bind_key(row, UI_EV_KEY_DOWN, 0, KEY_ACTION, row, EV_CHOICE_ENTER);
        if (list_add_row(st->list, row) != 0) widget_destroy(row);
    }
    dialog_soft_keys(w, "确定", "取消", choice_confirm, choice_cancel, nullptr, nullptr);
    window_open_modal(w, ui().main_window);
    window_set_active(w, 1);
    i32 n = list_row_count(st->list);
    if (n > 0) {
        // An index outside the rows falls back to the first: 7 among five rows selects row 0.
        i32 at = highlighted >= 0 && highlighted < n ? highlighted : 0;
        list_select_index(st->list, at);
        widget_set_focus(list_get_row(st->list, at));
    }
    widget_invalidate(&w->w);
    return w;
}

i32 choice_selected(window *dialog) {
    choice_state *st = choice_of(dialog);
    return st != nullptr ? list_get_selected_index(st->list) : -1;
}

i32 choice_count(window *dialog) {
    choice_state *st = choice_of(dialog);
    return st != nullptr ? (i32)st->entries.size() : 0;
}

// Uses the cell's present size, so these are the lines and places choice_cell_paint draws.
std::vector<std::pair<std::string, gfx_rect>> choice_text_lines(window *dialog, i32 index) {
    choice_state *st = choice_of(dialog);
    widget *row = st != nullptr ? list_get_row(st->list, index) : nullptr;
    widget *cell = row != nullptr ? widget_find_child(row, CELL_TAG) : nullptr;
    if (cell == nullptr || index >= (i32)st->entries.size()) return {};
    return entry_lines(st->entries[(size_t)index].text, cell->width, cell->height);
}

std::string choice_text(window *dialog, i32 index) {
    choice_state *st = choice_of(dialog);
    if (st == nullptr || index < 0 || index >= (i32)st->entries.size()) return "";
    return st->entries[(size_t)index].text;
}

void *choice_user(window *dialog) {
    choice_state *st = choice_of(dialog);
    return st != nullptr ? st->user : nullptr;
}
