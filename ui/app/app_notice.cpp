/*
 * Puts up the program's small modal windows, toasts and message boxes, and fills the clock, the
 * state labels and the selected row's task info. Both kinds of window take the same path:
 * record_make copies the text, notice_window hangs the record on the window, soft_key and bind
 * attach the keys, and show opens it over the main window. Button clicks and bound keys end in the
 * same handler. A toast closes itself by key or timer, while a box leaves closing to its handler.
 * The destroy event frees the record, so nothing may use it after close_window.
 */
#include "ui/app/app_notice.h"

#include <cstring>

#include "base/kx_mem.h"
#include "base/kx_time.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_values.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/widget.h"
#include "ui/toolkit/window.h"

namespace {

// The program's own events of these windows, above the toolkit's range.
enum : i32 {
    EV_NOTICE_OK = 1282,     // the dialog's left soft key
    EV_NOTICE_CANCEL = 1283, // the dialog's right soft key
    TOAST_TIMER = 0,
    // notice_text checks this tag before it reads user_data as a notice_record.
    TAG_NOTICE = 0x4e4f,
    TAG_LEFT_KEY = 1,
    TAG_RIGHT_KEY = 2,
};

// What a toast or message box owns: its text and, for a box, its handlers.
struct notice_record {
    // A separate allocation of length + 1 bytes, freed together with the record.
    char *text;
    u32 length;
    // Both handlers stay null in a toast.
    message_box_fn on_ok;
    message_box_fn on_cancel;
};

// The dialog text style: font 1 in black, from the UI state once the main
// window has made its styles; a style of our own before that.
const gfx_text_style *dialog_style() {
    struct app_ui_state *ui = app_ui_state();
    if (ui->styles[TEXT_STYLE_1_BLACK] != nullptr) return ui->styles[TEXT_STYLE_1_BLACK];
    static gfx_text_style *own = nullptr;
    // Made at the first paint that needs it and then kept. If the font or style cannot be had, own
    // stays null and the next paint tries again.
    if (own == nullptr) {
        i32 size = app_size_config_get()->font_size_title;
        font_desc *desc = font_create(size, nullptr, "xfont");
        font_handle *font = desc != nullptr ? font_open(desc) : nullptr;
        if (desc != nullptr) gfx_free(desc);
        if (font != nullptr) own = gfx_text_style_create(font, 0xff000000, 0xffffffff, nullptr, GFX_ALIGN_LEFT, 1);
    }
    return own;
}

// Expects the window's own widget; a soft-key button must first go through widget_get_window.
notice_record *record_of(widget *w) { return w != nullptr ? static_cast<notice_record *>(w->user_data) : nullptr; }

void record_free(notice_record *r) {
    if (r == nullptr) return;
    if (r->text != nullptr) kx_ui_mem_free(r->text);
    kx_ui_mem_free(r);
}

i32 on_destroy(widget *w, i32, void *, i32 *) {
    record_free(record_of(w));
    // Cleared so that a later record_of or notice_text finds null instead of freed memory.
    w->user_data = nullptr;
    return 0;
}

// The text area: the window less a margin and the soft-key row.
gfx_rect text_rect(const widget *w) {
    gfx_rect keys = layout_rect(38);
    i32 margin = 6;
    // Two pixels above the key row, or the lower margin when the layout gives no row. In a window
    // of 200 by 120, keys.top 100 gives {6, 6, 194, 98}; keys.top 0 gives a bottom of 114.
    i32 bottom = keys.top > margin ? keys.top - 2 : w->height - margin;
    return {margin, margin, w->width - margin, bottom};
}

void notice_paint(widget *w, gfx_image *surface, const gfx_rect *, bool wrapped) {
    gfx_rect all{0, 0, w->width, w->height};
    // Painted before the checks, so the frame shows even when there is no record or style for the
    // text.
    dialog_background_paint(surface, &all);
    notice_record *r = record_of(w);
    const gfx_text_style *style = dialog_style();
    if (r == nullptr || style == nullptr) return;
    gfx_rect t = text_rect(w);
    if (wrapped) gfx_draw_text_wrapped(surface, style, r->text, (i32)r->length, &t);
    else gfx_draw_text(surface, style, r->text, (i32)r->length, &t);
}

void toast_paint(widget *w, gfx_image *surface, const gfx_rect *clip) { notice_paint(w, surface, clip, false); }
void box_paint(widget *w, gfx_image *surface, const gfx_rect *clip) { notice_paint(w, surface, clip, true); }

// Soft-key buttons of these windows show the skin's OK and cancel images.
void key_paint(widget *w, gfx_image *surface, const gfx_rect *, i32 slot) {
    gfx_image *image = app_ui_state()->skin[slot];
    if (image == nullptr) return;
    gfx_size s;
    gfx_image_size(image, &s);
    // Centres the image: 40 by 16 in a button of 60 by 24 lands at left 10, top 4, right 50,
    // bottom 20.
    gfx_rect d{(w->width - s.width) / 2, (w->height - s.height) / 2, 0, 0};
    d.right = d.left + s.width;
    d.bottom = d.top + s.height;
    gfx_blit(surface, image, &d, nullptr, 255, 6);
}
void ok_key_paint(widget *w, gfx_image *surface, const gfx_rect *clip) { key_paint(w, surface, clip, SKIN_OK_BTN); }
void cancel_key_paint(widget *w, gfx_image *surface, const gfx_rect *clip) {
    key_paint(w, surface, clip, SKIN_CANCEL_BTN);
}

// Destroying the window runs on_destroy, which frees the record; neither win nor its text may be
// used after this.
void close_window(window *win) {
    window_close(win);
    window_destroy(win);
}

// A toast owns nothing opened after it: a box or dialog that came up while
// it showed stands modal over it, and closing a window closes what stands
// over it. So that the toast's timer closes the toast alone, whatever stands
// over it is handed to the toast's owner first.
void close_toast(window *toast) {
    window *over = toast->modal_child;
    window *owner = toast->owner;
    // With nothing over the toast, or no owner to take over what is there, it is simply closed.
    if (over == nullptr || owner == nullptr) {
        close_window(toast);
        return;
    }
    // The link is cut on both sides before the close, so that closing the toast does not reach the
    // window over it. Main window, toast, box becomes main window, box.
    toast->modal_child = nullptr;
    over->owner = nullptr;
    close_window(toast);
    window_open_modal(over, owner);
    window_set_active(over, 1);
    widget_invalidate(&over->w);
}

// Serves the button's click, the bound keys and the timer alike, so each way out goes through
// close_toast.
i32 on_toast_close(widget *w, i32, void *, i32 *handled) {
    if (handled != nullptr) *handled = 1;
    close_toast(reinterpret_cast<window *>(widget_get_window(w)));
    return 0;
}

i32 on_box_ok(widget *w, i32, void *, i32 *handled) {
    window *win = reinterpret_cast<window *>(widget_get_window(w));
    notice_record *r = record_of(&win->w);
    if (handled != nullptr) *handled = 1;
    // The handler may close the box, which frees win and r, so nothing here touches them after the
    // call.
    if (r != nullptr && r->on_ok != nullptr) r->on_ok(win);
    return 0;
}

i32 on_box_cancel(widget *w, i32, void *, i32 *handled) {
    window *win = reinterpret_cast<window *>(widget_get_window(w));
    notice_record *r = record_of(&win->w);
    if (handled != nullptr) *handled = 1;
    if (r != nullptr && r->on_cancel != nullptr) r->on_cancel(win);
    return 0;
}

// Returns null with nothing left allocated when either allocation fails. The text need not be
// terminated, since length decides: 5 bytes are copied into 6 and a zero is added.
notice_record *record_make(const char *text, u32 length) {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(notice_record), &p) != 0 || p == nullptr) return nullptr;
    notice_record *r = static_cast<notice_record *>(p);
    std::memset(r, 0, sizeof *r);
    if (kx_ui_mem_alloc(length + 1, &p) != 0 || p == nullptr) {
        kx_ui_mem_free(r);
        return nullptr;
    }
    r->text = static_cast<char *>(p);
    std::memcpy(r->text, text, length);
    r->text[length] = '\0';
    r->length = length;
    return r;
}

// A modal window at rect 37 owning the record; null when it cannot be made
// (the record is then freed).
window *notice_window(notice_record *r, widget_paint_fn paint) {
    gfx_rect rect = layout_rect(37);
    window *win = window_create(TAG_NOTICE, &rect, 0, 0);
    if (win == nullptr) {
        record_free(r);
        return nullptr;
    }
    // From here the window owns the record, and the destroy handler connected below releases it.
    win->w.user_data = r;
    widget_set_paint_handler(&win->w, paint);
    widget_set_layout_handler(&win->w, layout_rect_copy<37>);
    ui_event_connect(&win->w, UI_EV_DESTROY, nullptr, on_destroy, 1);
    return win;
}

void show(window *win) {
    window *owner = app_ui_state()->main_window;
    // Before the main window exists there is nothing to be modal over, so the window is just made
    // visible and has no owner from here.
    if (owner != nullptr) window_open_modal(win, owner);
    else window_set_visible(win, 1);
    window_set_active(win, 1);
    widget_invalidate(&win->w);
}

// Callers ignore a null result: the keys are bound on the window itself, so they work without the
// button.
button *soft_key(window *win, u32 tag, i32 rect_n, widget_paint_fn paint, ui_handler on_click) {
    gfx_rect r = layout_rect(rect_n);
    button *b = button_create(tag, &win->w, &r, 1, 0, nullptr);
    if (b == nullptr) return nullptr;
    widget_set_focusable(&b->w, 0);
    widget_set_paint_handler(&b->w, paint);
    ui_event_connect(&b->w, UI_EV_CLICK, nullptr, on_click, 0);
    return b;
}

// Turns the key into event_id on the window, for both key-down events. It has an effect once the
// caller connects a handler to that event.
void bind(window *win, u32 key, i32 event_id) {
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) widget_bind_key(&win->w, ev, 0, key, &win->w, event_id);
}

} // namespace

void dialog_background_paint(gfx_image *surface, const gfx_rect *rect) {
    if (surface == nullptr || rect == nullptr) return;
    gfx_fill_colour(surface, DIALOG_FILL, rect);
    gfx_pen outer{DIALOG_FRAME_OUTER, GFX_PEN_SOLID, 1};
    gfx_pen inner{DIALOG_FRAME_INNER, GFX_PEN_SOLID, 1};
    const gfx_rect &r = *rect;
    auto frame = [&](const gfx_pen *pen, i32 inset) {
        // Right and bottom lie outside the rect, hence the 1 taken off. For {0, 0, 100, 50} the
        // outer frame runs from 0 to 99 and 0 to 49, the inner from 1 to 98 and 1 to 48.
        i32 l = r.left + inset, t = r.top + inset, rt = r.right - 1 - inset, b = r.bottom - 1 - inset;
        // A rect two pixels wide or less has no room for the inner frame, which is then left out.
        if (rt < l || b < t) return;
        gfx_draw_line(surface, pen, l, t, rt, t);
        gfx_draw_line(surface, pen, l, b, rt, b);
        gfx_draw_line(surface, pen, l, t, l, b);
        gfx_draw_line(surface, pen, rt, t, rt, b);
    };
    frame(&outer, 0);
    frame(&inner, 1);
}

i32 toast_show(const char *text, u32 length) {
    if (text == nullptr) return -1;
    notice_record *r = record_make(text, length);
    if (r == nullptr) return -1;
    window *win = notice_window(r, toast_paint);
    // notice_window has already freed the record, so it must not be freed again here.
    if (win == nullptr) return -1;
    soft_key(win, TAG_LEFT_KEY, 38, ok_key_paint, on_toast_close);
    bind(win, UI_KEY_LEFT_SOFT, EV_NOTICE_OK);
    bind(win, UI_KEY_ACTION, EV_NOTICE_OK);
    ui_event_connect(&win->w, EV_NOTICE_OK, nullptr, on_toast_close, 0);
    ui_event_connect(&win->w, UI_EV_TIMER, nullptr, on_toast_close, 0);
    show(win);
    ui_timer_start(&win->w, TOAST_TIMER, TOAST_CLOSE_MS);
    return 0;
}

// With both handlers null no key is bound here, and the caller must keep the returned window and
// close it with message_box_close.
window *message_box_show(const char *text, u32 length, message_box_fn on_ok, message_box_fn on_cancel) {
    if (text == nullptr) return nullptr;
    notice_record *r = record_make(text, length);
    if (r == nullptr) return nullptr;
    r->on_ok = on_ok;
    r->on_cancel = on_cancel;
    window *win = notice_window(r, box_paint);
    if (win == nullptr) return nullptr;
    if (on_ok != nullptr) {
        soft_key(win, TAG_LEFT_KEY, 38, ok_key_paint, on_box_ok);
        bind(win, UI_KEY_LEFT_SOFT, EV_NOTICE_OK);
        bind(win, UI_KEY_ACTION, EV_NOTICE_OK);
        ui_event_connect(&win->w, EV_NOTICE_OK, nullptr, on_box_ok, 0);
    }
    if (on_cancel != nullptr) {
        soft_key(win, TAG_RIGHT_KEY, 39, cancel_key_paint, on_box_cancel);
        bind(win, UI_KEY_RIGHT_SOFT, EV_NOTICE_CANCEL);
        ui_event_connect(&win->w, EV_NOTICE_CANCEL, nullptr, on_box_cancel, 0);
    }
    show(win);
    return win;
}

void message_box_close(window *box) {
    if (box != nullptr) close_window(box);
}

const char *notice_text(const window *win) {
    // The tag is tested first because other windows keep other things in user_data, as the splash
    // does its logo. The text belongs to the window and goes with it.
    if (win == nullptr || win->w.tag != TAG_NOTICE) return nullptr;
    const notice_record *r = static_cast<const notice_record *>(win->w.user_data);
    return r != nullptr ? r->text : nullptr;
}

void show_task_error(i32 code) {
    char text[APP_ERROR_TEXT_SIZE];
    u32 n = task_error_text(code, text, sizeof text);
    // The toast copies the text, so the local buffer may end with this call.
    toast_show(text, n);
}

void show_file_error(i32 code) {
    char text[APP_ERROR_TEXT_SIZE];
    u32 n = file_error_text(code, text, sizeof text);
    toast_show(text, n);
}

void clock_text_update() {
    label *clock = app_ui_state()->clock_label;
    if (clock == nullptr) return;
    u32 now = 0;
    // When the time cannot be read, the clock keeps its last text.
    if (kx_time(&now) != 0) return;
    char text[16];
    clock_text(now, text, sizeof text);
    label_set_text(clock, text);
    widget_invalidate(&clock->w);
}

// Unlike the clock update, this asks for no repaint.
void state_text_set(label *l, u32 state) {
    const char *text = state_text(state);
    if (l == nullptr || text == nullptr) return;
    label_set_text(l, text);
}

i32 selected_task_info(list_widget *list, ovk_task_info *out) {
    if (list == nullptr || out == nullptr) return 0;
    i32 index = list_get_selected_index(list);
    if (index < 0) return 0;
    widget *cell = list_get_cell(list, index, 0);
    if (cell == nullptr) return 0;
    // The pointer value is itself the task id, not an address to follow: 0x2a means task 42.
    u32 id = (u32)(uintptr_t)cell->user_data;
    return ovk_get_task_info(id, out) == 0 ? 1 : 0;
}
