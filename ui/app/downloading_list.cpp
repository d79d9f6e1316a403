/*
 * Shows the unfinished tasks as rows of a list, each a container holding one progress bar whose
 * user_data is the task id. downloading_list_build makes the list and its first rows and must run
 * before the rest, which find the list in the shared UI state. Painting asks the task manager for
 * the task's current data every time, so a row stores no more than its id and the bar's value. A
 * timer refreshes that value for running tasks, and activating a row stops or starts its task.
 * Adding or removing rows also decides whether the list or the header above it can have the focus.
 */
#include "ui/app/downloading_list.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/finished_tree.h"
#include "ui/app/layout_metrics.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    LIST_TAG = 36,
    // Bounds the retries in task_id_list when the number of tasks keeps growing between its two
    // calls.
    ID_LIST_TRIES = 8,
    KEY_ACTION = 14,
    SIZES_TEXT_SIZE = 19,
};

struct app_ui_state &ui() { return *app_ui_state(); }

// The id is stored in the pointer's own value, so user_data points at nothing and must not be
// followed or freed.
u32 task_of(const widget *bar) { return (u32)(uintptr_t)bar->user_data; }

gfx_rect rect(i32 n) { return layout_rect(n); }

// One element's rects in the expanded and the compact layout.
struct row_layout {
    // Numbers for layout_rect, not coordinates.
    i32 icon, state, name, remaining, cap_left, middle, cap_right, percent;
};
const row_layout EXPANDED{72, 20, 18, 74, 24, 25, 26, 76};
// State and remaining time share rect 73 here, so downloading_row_paint draws one of them: the
// time for a running task, the state text for the others.
const row_layout COMPACT{71, 73, 16, 73, 21, 22, 23, 75};

// The bar images of a state: left cap, middle strip, right cap.
struct bar_images {
    i32 left, middle, right;
};
const bar_images GREEN{SKIN_GREEN_BAR_LEFT, SKIN_GREEN_BAR_MIDDLE, SKIN_GREEN_BAR_RIGHT};
const bar_images BLUE{SKIN_BLUE_BAR_LEFT, SKIN_BLUE_BAR_MIDDLE, SKIN_BLUE_BAR_RIGHT};
const bar_images RED{SKIN_RED_BAR_LEFT, SKIN_RED_BAR_MIDDLE, SKIN_RED_BAR_RIGHT};
const bar_images EMPTY{SKIN_EMPTY_BAR_LEFT, SKIN_EMPTY_BAR_MIDDLE, SKIN_EMPTY_BAR_RIGHT};

// What a state looks like: state text (UTF-8, null for the speed), its
// style, the name's and the percentage's styles and the bar's colour.
struct state_look {
    const char *text;
    i32 text_style, name_style, percent_style;
    const bar_images *bar;
};
// Indexed by the task state's number, so the order of the entries must follow the state values. A
// state of 5 or more gives null, and the painter then leaves out the texts and colours that depend
// on it.
const state_look *look_of(u32 state) {
    static const state_look looks[] = {
        {"等待", TEXT_STYLE_3_BLUE, TEXT_STYLE_2_BLACK, TEXT_STYLE_4_GREEN, &GREEN},
        {nullptr, TEXT_STYLE_3_BLUE, TEXT_STYLE_2_BLACK, TEXT_STYLE_4_GREEN, &GREEN},
        {"暂停", TEXT_STYLE_3_BLUE, TEXT_STYLE_2_GREY, TEXT_STYLE_4_GREY, &BLUE},
        {"完成", TEXT_STYLE_3_GREEN, TEXT_STYLE_2_BLACK, TEXT_STYLE_4_GREEN, &GREEN},
        {"失败", TEXT_STYLE_3_RED, TEXT_STYLE_2_GREY, TEXT_STYLE_4_RED, &RED},
    };
    return state < 5 ? &looks[state] : nullptr;
}

void draw_text(gfx_image *s, i32 style, const char *text, const gfx_rect &r) {
    if (style < 0 || style >= TEXT_STYLE_COUNT || text == nullptr) return;
    gfx_rect at = r;
    gfx_draw_text(s, ui().styles[style], text, (i32)std::strlen(text), &at);
}

void draw_text_right(gfx_image *s, i32 style, const char *text, const gfx_rect &r) {
    gfx_size size{};
    if (gfx_text_measure(ui().styles[style], text, (i32)std::strlen(text), &size) != 0) return;
    gfx_rect at = r;
    // Right-aligns by moving the left edge: in a rect from 100 to 160 a text 40 wide starts at
    // 120. A text 80 wide does not fit, so it starts at 100 and keeps its beginning.
    if (at.right - size.width > at.left) at.left = at.right - size.width;
    gfx_draw_text(s, ui().styles[style], text, (i32)std::strlen(text), &at);
}

void draw_image(gfx_image *s, i32 slot, const gfx_rect &r) {
    const gfx_image *image = ui().skin[slot];
    if (image == nullptr) return;
    gfx_rect at = r;
    gfx_blit(s, image, &at, nullptr, 255, 6);
}

void tile_image(gfx_image *s, i32 slot, const gfx_rect &r) {
    const gfx_image *image = ui().skin[slot];
    // draw_fill and the header work out their strips from widths that can leave nothing to tile,
    // so an empty or reversed rect is skipped.
    if (image == nullptr || r.right <= r.left) return;
    gfx_rect at = r;
    gfx_blit_tiled(s, image, &at, nullptr, 255, 6);
}

i32 icon_slot(const ovk_task_info &info) {
    // A torrent is not sorted by its name; it gets the general icon.
    if (info.type == OVK_TASK_TYPE_BT) return SKIN_TASK_TYPE_OTHER;
    switch (file_category(info.file_name)) {
    case FILE_CATEGORY_VIDEO: return SKIN_TASK_TYPE_VIDEO;
    case FILE_CATEGORY_MUSIC: return SKIN_TASK_TYPE_MUSIC;
    case FILE_CATEGORY_SOFTWARE: return SKIN_TASK_TYPE_SOFTWARE;
    default: return SKIN_TASK_TYPE_OTHER;
    }
}

// The fill of a coloured bar over the empty one, by the rules of the caps.
void draw_fill(gfx_image *s, const row_layout &l, const bar_images &bar, i32 percent) {
    // With caps at 10 to 14 and 206 to 210 the full bar is 200 wide. 50 percent fills to 110: the
    // left cap, then the strip from 14 to 110. 1 percent ends at 12, inside the left cap, so the
    // cap is drawn alone. 100 percent adds the right cap and stops the strip at 206, where that
    // cap begins.
    gfx_rect left = rect(l.cap_left), right = rect(l.cap_right);
    i32 left_w = left.right - left.left, right_w = right.right - right.left;
    gfx_rect fill{left.left, left.top, left.left + (right.right - left.left) * percent / 100, left.bottom};
    draw_image(s, bar.left, left);
    if (percent >= 100) {
        fill.right -= right_w;
        draw_image(s, bar.right, right);
    }
    if (fill.right > left.right) {
        fill.left += left_w;
        tile_image(s, bar.middle, fill);
    }
}

// The cast relies on the widget being the first member of progress_bar, so it must be given a bar
// and not its row.
i32 bar_value(const widget *bar) { return reinterpret_cast<const progress_bar *>(bar)->value; }


// added is false for rows made by downloading_list_build and true for later ones; it picks the
// tags and the event that activates the row. On failure null is returned and the half-made row,
// with any bar in it, is destroyed here.
widget *make_row(u32 task_id, bool added) {
    list_widget *list = ui().downloading_list;
    gfx_rect r = rect(15);
    widget *row = widget_create(added ? (u32)DOWNLOADING_ROW_TAG : 0u, &list->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
    if (row == nullptr) return nullptr;
    widget_set_layout_handler(row, layout_rect_parent_width);
    progress_bar *bar = progress_create(added ? (u32)DOWNLOADING_BAR_TAG : 0u, row, &r, 1, 0, 0);
    if (bar == nullptr) {
        widget_destroy(row);
        return nullptr;
    }
    widget *b = &bar->w;
    widget_set_layout_handler(b, layout_rect_parent_width);
    // The row takes the focus in place of its bar, and downloading_row_on_activate tests the row
    // for it.
    widget_set_focusable(b, 0);
    widget_set_paint_handler(b, downloading_row_paint);
    b->user_data = (void *)(uintptr_t)task_id;
    ui_event_connect(b, UI_EV_HIGHLIGHT, nullptr, downloading_row_on_highlight, 0);
    if (list_add_row(list, row) != 0) {
        widget_destroy(row);
        return nullptr;
    }
    // Rows made at start-up act on a click, rows added later on the press.
    i32 activate = added ? UI_EV_LBUTTON_DOWN : UI_EV_CLICK;
    ui_event_connect(b, activate, nullptr, downloading_row_on_activate, 0);
    // The key is bound on the row, which has the focus, but sends the event to the bar, where the
    // handler is connected.
    widget_bind_key(row, UI_EV_KEY_DOWN, 0, KEY_ACTION, b, activate);
    return row;
}

// The header may take the focus only while the list is empty.
void header_follow_rows() {
    list_widget *list = ui().downloading_list;
    widget_set_focusable(ui().empty_hint, list_row_count(list) > 0 ? 0 : 1);
    widget_invalidate(ui().empty_hint);
}

} // namespace

i32 task_id_list(u32 state, std::vector<u32> *ids) {
    ids->clear();
    for (u32 attempt = 0; attempt < ID_LIST_TRIES; attempt++) {
        u32 count = 0;
        // A first call without a buffer asks for the count, so being told the buffer is too small
        // is expected here and is no failure.
        int rc = ovk_get_task_id_list((int)state, nullptr, &count);
        if (rc != 0 && rc != NOT_ENOUGH_BUFFER) return rc;
        if (count == 0) return 0;
        // Room for a few more, in case tasks arrive between the calls.
        ids->assign(count + 4, 0);
        // With 10 tasks counted there is room for 14. If 15 exist by the second call it reports
        // too small a buffer, and the next round counts afresh.
        u32 got = (u32)ids->size();
        rc = ovk_get_task_id_list((int)state, ids->data(), &got);
        if (rc == NOT_ENOUGH_BUFFER) continue;
        if (rc != 0) {
            ids->clear();
            return rc;
        }
        // Drops the spare zero entries, and keeps to the vector's own size if the reported count
        // is larger.
        ids->resize(got < ids->size() ? got : ids->size());
        return 0;
    }
    ids->clear();
    return NOT_ENOUGH_BUFFER;
}

// Rounds down, so 999 of 1000 gives 99 and 100 means complete. An unknown size of 0 gives 0
// instead of a division by zero. The product fits in 64 bits up to about 184 million gigabytes.
i32 progress_percent(u64 size, u64 downloaded) {
    if (size == 0) return 0;
    if (downloaded >= size) return 100;
    return (i32)(downloaded * 100 / size);
}

// A speed or size of 0 gives the text for "unknown", which also keeps the division below from
// dividing by zero.
void remaining_text(u64 size, u64 downloaded, u32 speed, char *out, u32 out_size) {
    if (speed == 0 || size == 0) {
        app_gbk("未知", out, out_size);
        return;
    }
    // 10000 bytes left at 2 a second are 5000 seconds, shown as 1:23:20. The parts are not padded,
    // so 3661 seconds read 1:1:1.
    u64 rest = downloaded >= size ? 0 : (size - downloaded) / speed;
    std::snprintf(out, out_size, "%u:%u:%u", (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60),
                  (unsigned)(rest % 60));
}

i32 downloading_list_build() {
    struct app_ui_state &s = ui();
    gfx_rect r = rect(36);
    list_widget *list = list_create(LIST_TAG, &s.main_window->w, &r, 0, 0);
    // Stored before the null test, so after a failure the shared state holds null, which
    // downloading_list_add_task checks for.
    s.downloading_list = list;
    if (list == nullptr) return 1;
    widget_set_layout_handler(&list->w, layout_rect_copy<36>);
    widget_add_style(&list->w, LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW);
    list_add_column(list, s.main_window->w.width - 7, WIDGET_KIND_LABEL, "han");
    list_set_scrollbar_width(list, app_size_config_get()->scrollbar_width);
    list_attach_scrollbar(list, 0, LIST_SCROLLBAR_STYLE);
    // Asked for state by state, so the first rows stand grouped in this order. Finished tasks are
    // not asked for.
    for (u32 state : {OVK_TASK_WAITING, OVK_TASK_RUNNING, OVK_TASK_PAUSED, OVK_TASK_FAILED}) {
        std::vector<u32> ids;
        // A failing query skips that state's rows.
        if (task_id_list(state, &ids) != 0) continue;
        for (u32 id : ids) make_row(id, false);
    }
    ui_event_connect(&list->w, UI_EV_TIMER, nullptr, downloading_list_on_timer, 0);
    ui_timer_start(&list->w, 0, DOWNLOADING_REFRESH_MS);
    // The header's painter counts the list's rows, so it is put in place once the list exists.
    if (s.empty_hint != nullptr) widget_set_paint_handler(s.empty_hint, downloading_header_paint);
    header_follow_rows();
    return 0;
}

i32 downloading_list_add_task(u32 task_id) {
    ovk_task_info info{};
    // Asked first so that an id the task manager does not know gets no row; its code goes back to
    // the caller. Nothing looks for an existing row, so add a task once.
    int rc = ovk_get_task_info(task_id, &info);
    if (rc != 0) return rc;
    struct app_ui_state &s = ui();
    if (s.downloading_list == nullptr) return 1;
    if (make_row(task_id, true) == nullptr) return 1;
    // The first row brings the list back after it was hidden for being empty. On another tab it
    // stays as it is, so that the focus is not pulled away.
    if (list_row_count(s.downloading_list) == 1 && app_get_current_tab() == APP_TAB_DOWNLOADING) {
        widget_set_visible(&s.downloading_list->w, 1);
        widget_set_focus(&s.downloading_list->w);
    }
    header_follow_rows();
    widget_invalidate(&s.downloading_list->w);
    return 0;
}

// Searches row by row and gives null when the task has no row. The pointer is good until that row
// is removed.
progress_bar *downloading_row_of(u32 task_id) {
    list_widget *list = ui().downloading_list;
    for (i32 i = 0; i < list_row_count(list); i++) {
        widget *cell = list_get_cell(list, i, 0);
        if (cell != nullptr && task_of(cell) == task_id) return reinterpret_cast<progress_bar *>(cell);
    }
    return nullptr;
}

void downloading_list_remove_task(u32 task_id) {
    struct app_ui_state &s = ui();
    progress_bar *bar = downloading_row_of(task_id);
    if (bar == nullptr) return;
    // The parent is the row container that the list knows. bar belongs to it and must not be used
    // after this.
    list_remove_row(s.downloading_list, bar->w.parent);
    header_follow_rows();
    // The reverse of the first-row case in downloading_list_add_task. The header was made
    // focusable just above, so it can take the focus from the hidden list.
    if (list_row_count(s.downloading_list) == 0 && app_get_current_tab() == APP_TAB_DOWNLOADING) {
        widget_set_visible(&s.downloading_list->w, 0);
        widget_set_focus(s.empty_hint);
    }
    widget_invalidate(&s.main_window->w);
}

i32 downloading_row_on_highlight(widget *bar, i32, void *data, i32 *) {
    bool on = (intptr_t)data != 0;
    gfx_rect r = rect(on ? 17 : 15);
    // The layout handler changes together with the size; otherwise the next layout would bring
    // back the old height. The rect's bottom is used as the height, which fits a rect whose top is
    // 0.
    widget_set_layout_handler(bar, on ? layout_rect_copy<17> : layout_rect_copy<15>);
    widget_set_size(bar, gfx_size{bar->width, r.bottom});
    return 0;
}

i32 downloading_row_on_activate(widget *bar, i32, void *, i32 *handled) {
    *handled = 1;
    // An event on a row without the focus does nothing here, so a task is not stopped or started
    // through a row the user has not reached yet.
    if (bar->parent == nullptr || !bar->parent->has_focus) return 0;
    ovk_task_info info{};
    int rc = ovk_get_task_info(task_of(bar), &info);
    if (rc != 0) return rc;
    // The state is read afresh, not taken from what was last painted. Waiting and running tasks
    // stop, paused and failed ones start, and any other state is left alone.
    if (info.state == OVK_TASK_WAITING || info.state == OVK_TASK_RUNNING) return ovk_stop_task(info.id);
    if (info.state == OVK_TASK_PAUSED || info.state == OVK_TASK_FAILED) return ovk_start_task(info.id);
    return 0;
}

i32 downloading_list_on_timer(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    std::vector<u32> ids;
    // Other states are not polled, so their bars keep the last value set. A running task without a
    // row, or one whose status cannot be had, is skipped until the next tick.
    if (task_id_list(OVK_TASK_RUNNING, &ids) != 0) return 0;
    for (u32 id : ids) {
        progress_bar *bar = downloading_row_of(id);
        if (bar == nullptr) continue;
        ovk_running_task_status st{};
        if (ovk_get_running_task_status(id, &st) != 0) continue;
        progress_set_value(bar, progress_percent(st.file_size, st.downloaded));
    }
    return 0;
}

void downloading_row_paint(widget *bar, gfx_image *s, const gfx_rect *) {
    ovk_task_info info{};
    if (ovk_get_task_info(task_of(bar), &info) != 0) return;
    bool highlighted = bar->highlighted != 0;
    // A highlighted row is expanded, and in size class 5 every row is, though the selection
    // background still marks just the highlighted one.
    bool expanded = highlighted || app_size_config_get()->size_class == 5;
    const row_layout &l = expanded ? EXPANDED : COMPACT;
    if (expanded && highlighted) tile_image(s, SKIN_DOWNLOAD_TASK_SELECT, gfx_rect{0, 0, bar->width, bar->height});
    draw_image(s, icon_slot(info), rect(l.icon));

    u64 size = info.file_size, done = info.downloaded;
    u32 speed = 0;
    const state_look *look = look_of(info.state);
    bool running = info.state == OVK_TASK_RUNNING;
    if (running) {
        // A running task's live figures replace those read above. If it stopped running in
        // between, the status call fails and its record is read again.
        ovk_running_task_status st{};
        if (ovk_get_running_task_status(info.id, &st) == 0) {
            size = st.file_size;
            done = st.downloaded;
            speed = st.speed;
        } else if (ovk_get_task_info(info.id, &info) == 0) {
            size = info.file_size;
            done = info.downloaded;
        }
    }
    char text[64];
    // The state text; a running compact row shows its remaining time there.
    if (look != nullptr && !(running && !expanded)) {
        if (look->text != nullptr) {
            app_gbk(look->text, text, sizeof text);
        } else {
            // The 2 bytes held back are for the "/S" added next; the terminator is already counted
            // in the size passed.
            size_text(speed, SIZE_UNIT_B, text, sizeof text - 2, 0);
            std::strcat(text, "/S");
        }
        draw_text(s, look->text_style, text, rect(l.state));
    }
    // The name: a torrent's is UTF-8.
    char name[256];
    const char *shown = info.file_name;
    if (info.type == OVK_TASK_TYPE_BT) {
        // One byte less than the buffer, kept for the terminator. If the conversion fails, the
        // name is shown unconverted.
        u32 len = 255;
        if (kx_utf8_to_gbk(info.file_name, (u32)std::strlen(info.file_name), name, &len) == 0) {
            name[len < 255 ? len : 255] = '\0';
            shown = name;
        }
    }
    if (look != nullptr) draw_text(s, look->name_style, shown, rect(l.name));
    if (expanded) {
        char a[16], b[16];
        size_text(done, SIZE_UNIT_B, a, sizeof a, 1);
        size_text(size, SIZE_UNIT_B, b, sizeof b, 1);
        // At most 19 bytes: the sizes are cut, never the buffer overrun.
        std::string sizes = std::string(a) + "/" + b;
        sizes.resize(sizes.size() < (size_t)SIZES_TEXT_SIZE ? sizes.size() : (size_t)SIZES_TEXT_SIZE);
        std::memcpy(text, sizes.c_str(), sizes.size() + 1);
        draw_text(s, TEXT_STYLE_3_BLUE, text, rect(19));
    }
    if (expanded || running) {
        // speed is still 0 unless live figures were read, so an expanded row that is not running
        // shows the text for "unknown".
        remaining_text(size, done, speed, text, sizeof text);
        draw_text_right(s, TEXT_STYLE_3_BLUE, text, rect(l.remaining));
    }
    // The empty bar is drawn whole first and the coloured part goes over it, so this order
    // matters.
    draw_image(s, EMPTY.left, rect(l.cap_left));
    tile_image(s, EMPTY.middle, rect(l.middle));
    draw_image(s, EMPTY.right, rect(l.cap_right));
    // The timer's value comes first. While it is 0, as before the first tick, the percentage comes
    // from the sizes: 50 of 200 gives 25.
    i32 percent = bar_value(bar) != 0 ? bar_value(bar) : progress_percent(size, done);
    if (percent > 100) percent = 100;
    if (look == nullptr) return;
    if (percent > 0) draw_fill(s, l, *look->bar, percent);
    std::snprintf(text, sizeof text, "%d%%", percent);
    draw_text(s, look->percent_style, text, rect(l.percent));
}

void downloading_header_paint(widget *, gfx_image *s, const gfx_rect *) {
    list_widget *list = ui().downloading_list;
    i32 rows = list_row_count(list);
    char text[96], gbk[96];
    if (rows > 0) {
        gfx_rect bar = rect(35);
        const gfx_image *left = ui().skin[SKIN_TITLE_BG_LEFT], *right = ui().skin[SKIN_TITLE_BG_RIGHT];
        gfx_size ls{}, rs{};
        if (left != nullptr) gfx_image_size(left, &ls);
        if (right != nullptr) gfx_image_size(right, &rs);
        // The caps keep their own widths and the middle fills the rest: a bar from 0 to 240 with
        // caps 5 wide gets its strip from 5 to 235. A missing cap counts as 0 wide, so the strip
        // reaches that edge.
        draw_image(s, SKIN_TITLE_BG_LEFT, gfx_rect{bar.left, bar.top, bar.left + ls.width, bar.bottom});
        tile_image(s, SKIN_TITLE_BG_MIDDLE, gfx_rect{bar.left + ls.width, bar.top, bar.right - rs.width, bar.bottom});
        draw_image(s, SKIN_TITLE_BG_RIGHT, gfx_rect{bar.right - rs.width, bar.top, bar.right, bar.bottom});
        std::snprintf(text, sizeof text, "您有%d个任务正在下载", rows);
        app_gbk(text, gbk, sizeof gbk);
        draw_text(s, TEXT_STYLE_1_BLUE, gbk, bar);
        return;
    }
    app_gbk("正在下载0个", gbk, sizeof gbk);
    draw_text(s, TEXT_STYLE_1_BLUE, gbk, rect(33));
    app_gbk("总下载速度:0.0k/s", gbk, sizeof gbk);
    draw_text(s, TEXT_STYLE_1_BLUE, gbk, rect(34));
}
