/*
 * Implements five small widgets on top of the common widget record. Each create function allocates
 * a zeroed record, copies the text if the kind has one, installs a paint handler and connects what
 * event handlers the kind needs. Setters and event handlers then change the fields, and the paint
 * handler draws from them. An edit box is a label with extra fields behind it, so the label code
 * paints it, while its text is edited through an installed modal dialog. Records are cast to and
 * from widget, so the widget must stay at the start of each struct.
 */
#include "ui/toolkit/controls.h"

#include <algorithm>
#include <cstring>

#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/ui_event.h"

namespace {

// One hook shared by all edit boxes. editbox_edit reads it on each call, so installing another
// takes effect at the next edit.
editbox_input_fn g_input_dialog = nullptr;

// Allocates a zeroed kind record of `size` bytes and initialises its widget.
widget *make_record(u32 size, u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, i32 kind) {
    void *p = nullptr;
    if (rect == nullptr || kx_ui_mem_alloc(size, &p) != KX_OK || p == nullptr) return nullptr;
    // The create functions rely on this zero fill: they set only the fields that start as
    // something else, so texts begin as null, the marquee offset as 0 and a check box as
    // unchecked.
    std::memset(p, 0, size);
    widget *w = static_cast<widget *>(p);
    if (widget_init(w, tag, parent, rect, visible, style, kind) != 0) {
        // No text has been copied and no handler connected yet, so releasing the bare record is
        // enough.
        kx_ui_mem_free(w);
        return nullptr;
    }
    return w;
}

// Replaces *slot with a copy of text (null stays null; a failed copy leaves
// no text).
void replace_text(char **slot, const char *text) {
    ui_text_free(*slot);
    *slot = ui_text_copy(text);
}

// Null gives -1 and an empty text 0, so callers can tell the two apart. Code that uses the result
// as a size has to rule out null first or clamp it.
i32 text_length(const char *text) { return text != nullptr ? (i32)std::strlen(text) : -1; }

// Length in bytes of the GBK character starting at text[at] (1 or 2).
i32 gbk_char_bytes(const char *text, i32 at, i32 len) {
    u8 lead = (u8)text[at];
    // A lead byte with nothing after it counts as one byte, so a walk over a cut-off text ends
    // exactly at len and never steps past it.
    return lead >= 0x81 && lead <= 0xfe && at + 1 < len ? 2 : 1;
}

// The longest prefix of at most max bytes that ends on a character boundary.
i32 gbk_prefix(const char *text, i32 len, i32 max) {
    i32 at = 0;
    while (at < len) {
        i32 n = gbk_char_bytes(text, at, len);
        // For one ASCII letter followed by two double-byte characters (5 bytes) and a max of 4, at
        // goes 0, 1, 3; the next step would reach 5, so the prefix is 3 bytes.
        if (at + n > max) break;
        at += n;
    }
    return at;
}

// Measures through a temporary default font when the widget has none. If the font can't be opened
// or the style can't be made, measuring is skipped and the width stays 0, which label_on_timer
// takes as a text that fits.
i32 text_width(const font_desc *font, const char *text) {
    font_desc *temp = font == nullptr ? font_create(FONT_DEFAULT_SIZE, nullptr, "song") : nullptr;
    font_handle *h = font_open(font != nullptr ? font : temp);
    gfx_text_style *style = h != nullptr ? gfx_text_style_create(h, 0xff000000, 0xffffffff, nullptr, 0, 0) : nullptr;
    gfx_size size{0, 0};
    if (style != nullptr) gfx_text_measure(style, text, text_length(text) + 1, &size);
    // Released in the reverse order of creation: the style was made from the handle, and the
    // handle from the font description.
    gfx_free(style);
    font_close(h);
    gfx_free(temp);
    return size.width;
}

void draw_text(widget *w, gfx_image *surface, gfx_rect r, const char *text, gfx_colour colour, i32 align) {
    if (text != nullptr) gfx_draw_text_in_rect(w->font, surface, &r, text, colour, align);
}

// A horizontal or vertical line drawn as the system draws it: every pixel
// from the start up to, not including, the end, in either direction.
void hv_line(gfx_image *surface, const gfx_pen *pen, i32 x0, i32 y0, i32 x1, i32 y1) {
    // A leftward line from x 5 to x 0 must cover pixels 5 down to 1, so it is drawn rightward from
    // 1 to 6 with 6 left out. The upward case shifts y in the same way.
    if (x1 < x0) gfx_draw_line(surface, pen, x1 + 1, y0, x0 + 1, y1);
    else if (y1 < y0) gfx_draw_line(surface, pen, x0, y1 + 1, x1, y0 + 1);
    else gfx_draw_line(surface, pen, x0, y0, x1, y1);
}

void polyline(gfx_image *surface, const gfx_pen *pen, const gfx_point *pts, int n) {
    // Since each segment leaves out its end and the next one starts there, inner corners are drawn
    // once. The very last point is not drawn.
    for (int i = 0; i + 1 < n; i++) hv_line(surface, pen, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y);
}

// Event 2 of the kinds that own one text.
template <typename T> i32 free_text_on_destroy(widget *w, i32, void *, i32 *) {
    T *record = reinterpret_cast<T *>(w);
    ui_text_free(record->text);
    record->text = nullptr;
    return 0;
}

// ---- button ----

i32 button_on_press(widget *w, i32 id, void *, i32 *) {
    if (id == UI_EV_LBUTTON_DOWN) w->style |= BUTTON_STYLE_PRESSED;
    else w->style &= ~(u32)BUTTON_STYLE_PRESSED;
    widget_invalidate(w);
    return 0;
}

void button_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    if (w->visible != 1) return;
    button *b = reinterpret_cast<button *>(w);
    if (!(w->style & BUTTON_STYLE_NO_FRAME)) {
        gfx_pen frame = {(w->style & BUTTON_STYLE_PRESSED) ? 0x00000000u : 0xff777777u, GFX_PEN_SOLID, 1};
        gfx_round_rect(surface, nullptr, &frame, 1, 1, w->width - 2, w->height - 2, 3, 3);
        if (w->has_focus) {
            // The focus mark is inset by a fifth of the shorter side: a 100x40 button gives
            // min(20, 8) = 8, so the dotted box starts at (8, 8) and measures 84x24. A frameless
            // button shows no focus mark, since this sits inside the frame branch.
            i32 m = std::min(w->width / 5, w->height / 5);
            gfx_pen dots = {w->text_colour, GFX_PEN_DOTTED, 1};
            gfx_fill_rect(surface, nullptr, &dots, m, m, w->width - 2 * m, w->height - 2 * m);
        }
    }
    // The caption colour is fixed; the widget's text_colour affects only the focus dots.
    draw_text(w, surface, {2, 2, w->width - 2, w->height - 2}, b->text, 0xff181818, GFX_ALIGN_CENTRE);
}

// ---- label ----

i32 label_on_focus_in(widget *w, i32, void *, i32 *) {
    // Losing focus has no handler of its own here; label_on_timer is where the timer gets stopped.
    if (w->has_focus) ui_timer_start(w, LABEL_MARQUEE_TIMER, LABEL_MARQUEE_MS);
    return 0;
}

i32 label_on_timer(widget *w, i32, void *data, i32 *) {
    if ((uintptr_t)data != LABEL_MARQUEE_TIMER) return 0;
    label *l = reinterpret_cast<label *>(w);
    i32 len = text_length(l->text);
    if ((w->has_focus && l->text != nullptr) || len > 0) {
        // A text narrower than the label needs no scrolling, so the tick ends without a repaint.
        if (len <= 0 || text_width(w->font, l->text) < w->width) return 0;
        // Scrolling goes on until 30 pixels or more would be blank at the right. In a label 100
        // wide, 80 pixels of remaining text still move (110 > 100), while 70 do not, and the text
        // starts over from offset 0.
        if (l->offset < len && text_width(w->font, l->text + l->offset) + 30 > w->width) {
            // At least two bytes a tick, and never half a character.
            i32 step = 0;
            while (step < 2 && l->offset + step < len) step += gbk_char_bytes(l->text, l->offset + step, len);
            // The step is 2 bytes for two ASCII letters or one double-byte character, 3 for a
            // letter followed by a double-byte character, and 1 when a single byte is left.
            l->offset += step;
        } else {
            l->offset = 0;
        }
    } else {
        l->offset = 0;
        ui_timer_stop(w, LABEL_MARQUEE_TIMER);
    }
    widget_invalidate(w);
    return 0;
}

void label_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    if (w->visible != 1) return;
    label *l = reinterpret_cast<label *>(w);
    if (!(w->style & LABEL_STYLE_NO_BACKGROUND)) {
        gfx_pen pen = {w->text_colour, GFX_PEN_SOLID, 1};
        gfx_brush fill = {w->background_colour, GFX_BRUSH_SOLID, nullptr};
        gfx_fill_rect(surface, &fill, &pen, 0, 0, w->width, w->height);
    }
    if (w->style & LABEL_STYLE_SUNKEN) {
        gfx_pen black = {0xff000000, GFX_PEN_SOLID, 1};
        gfx_pen white = {0xffffffff, GFX_PEN_SOLID, 1};
        gfx_pen grey = {CONTROL_GREY, GFX_PEN_SOLID, 1};
        hv_line(surface, &black, 0, w->height, 0, 0);
        hv_line(surface, &black, 0, 0, w->width, 0);
        hv_line(surface, &white, w->width, 0, w->width, w->height);
        hv_line(surface, &white, 0, w->height, w->width, w->height);
        gfx_fill_rect(surface, nullptr, &grey, 1, 1, w->width - 2, w->height - 2);
    }
    if (l->text == nullptr) return;
    gfx_rect r = {2, 2, w->width - 2, w->height - 2};
    if (l->password) {
        i32 n = text_length(l->text);
        char *stars = nullptr;
        // The stars are built afresh on each paint. When memory runs out the text is left undrawn;
        // falling through to the plain branch would show the password.
        if (kx_ui_mem_alloc((u32)n + 1, (void **)&stars) != KX_OK || stars == nullptr) return;
        std::memset(stars, '*', (size_t)n);
        stars[n] = 0;
        draw_text(w, surface, r, stars, w->text_colour, GFX_ALIGN_LEFT);
        kx_ui_mem_free(stars);
    } else {
        // Clamped so that the pointer goes no further than the terminator, whatever the stored
        // offset.
        i32 from = std::min(l->offset, text_length(l->text));
        draw_text(w, surface, r, l->text + from, w->text_colour, GFX_ALIGN_LEFT);
    }
}

// Shared by plain labels, password labels and edit boxes. The caller passes the size of its whole
// record, so an edit box gets room for its extra fields, already zeroed. A failed text copy does
// not fail the call: the label is returned with a null text.
label *label_make(u32 size, u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text,
                  bool password) {
    widget *w = make_record(size, tag, parent, rect, visible, style, WIDGET_KIND_LABEL);
    if (w == nullptr) return nullptr;
    label *l = reinterpret_cast<label *>(w);
    l->text = ui_text_copy(text);
    widget_set_paint_handler(w, label_paint);
    ui_event_connect(w, UI_EV_DESTROY, nullptr, free_text_on_destroy<label>, 1);
    l->password = password ? 1 : 0;
    // Without these two handlers a password label never starts the marquee, so its offset stays 0.
    if (!password) {
        ui_event_connect(w, UI_EV_FOCUS_IN, nullptr, label_on_focus_in, 1);
        ui_event_connect(w, UI_EV_TIMER, nullptr, label_on_timer, 0);
    }
    return l;
}

// ---- check box ----

i32 checkbox_on_click(widget *w, i32, void *, i32 *) {
    checkbox *b = reinterpret_cast<checkbox *>(w);
    // Only a value of exactly 1 switches off; anything else becomes 1. The paint handler shows a
    // tick for any nonzero value, so the field is best kept to 0 and 1.
    b->checked = b->checked == 1 ? 0 : 1;
    widget_invalidate(w);
    return 0;
}

void checkbox_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    if (w->visible != 1) return;
    checkbox *b = reinterpret_cast<checkbox *>(w);
    gfx_pen text = {w->text_colour, GFX_PEN_SOLID, 1};
    gfx_pen grey = {CONTROL_GREY, GFX_PEN_SOLID, 1};
    gfx_pen white = {0xffffffff, GFX_PEN_SOLID, 1};
    const gfx_point dark[] = {{2, 13}, {2, 2}, {13, 2}};
    const gfx_point light[] = {{13, 2}, {13, 13}, {2, 13}};
    const gfx_point outer[] = {{1, 14}, {14, 14}, {14, 1}};
    polyline(surface, &text, dark, 3);
    polyline(surface, &grey, light, 3);
    polyline(surface, &white, outer, 3);
    gfx_brush fill = {w->enabled ? 0xffffffffu : (u32)CONTROL_GREY, GFX_BRUSH_SOLID, nullptr};
    gfx_fill_rect(surface, &fill, w->enabled ? &grey : &white, 3, 3, 10, 10);
    if (b->checked) {
        gfx_pen tick = {w->text_colour, GFX_PEN_SOLID, 2};
        // The path traces the tick three times, with its low point at y 11, then 10, then 9, which
        // thickens the stroke. These segments are slanted, so they go straight to gfx_draw_line
        // and not through hv_line.
        const gfx_point pts[] = {{4, 7}, {7, 11}, {11, 4}, {7, 10}, {4, 7}, {7, 9}, {11, 4}};
        for (int i = 0; i + 1 < 7; i++) gfx_draw_line(surface, &tick, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y);
    }
    draw_text(w, surface, {20, 0, w->width, w->height}, b->text, w->text_colour, GFX_ALIGN_LEFT);
}

// ---- progress bar ----

void progress_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    if (w->visible != 1) return;
    progress_bar *bar = reinterpret_cast<progress_bar *>(w);
    // Values above 100 wrap and are not clamped: 100 stays 100, 101 becomes 0 and 150 becomes 49.
    // The caption below uses the same reduction, so the number and the filled length agree.
    i32 v = bar->value % 101;
    gfx_pen text = {w->text_colour, GFX_PEN_SOLID, 1};
    gfx_pen back = {w->background_colour, GFX_PEN_SOLID, 1};
    hv_line(surface, &text, 0, w->height, 0, 0);
    hv_line(surface, &text, 0, 0, w->width, 0);
    hv_line(surface, &back, w->width, 0, w->width, w->height);
    hv_line(surface, &back, 0, w->height, w->width, w->height);
    i32 iw = w->width - 2, ih = w->height - 2;
    gfx_brush grey = {CONTROL_GREY, GFX_BRUSH_SOLID, nullptr};
    gfx_fill_rect(surface, &grey, &back, 1, 1, iw, ih);
    gfx_brush blue = {PROGRESS_BAR_BLUE, GFX_BRUSH_SOLID, nullptr};
    // The bar grows along its longer side, downward when it is taller than wide. Multiplying
    // before dividing keeps the integer result useful: a width of 202 gives iw 200, and at 57 the
    // fill is 57 * 200 / 100 = 114 pixels.
    if (iw < ih) gfx_fill_rect(surface, &blue, &back, 1, 1, iw, v * ih / 100);
    else gfx_fill_rect(surface, &blue, &back, 1, 1, v * iw / 100, ih);
    char caption[16];
    progress_format(bar->value % 101, caption, sizeof caption);
    draw_text(w, surface, {0, 0, w->width, w->height}, caption, w->text_colour, GFX_ALIGN_CENTRE);
}

} // namespace

char *ui_text_copy(const char *text) {
    if (text == nullptr) return nullptr;
    u32 n = (u32)std::strlen(text);
    char *copy = nullptr;
    if (kx_ui_mem_alloc(n + 1, (void **)&copy) != KX_OK || copy == nullptr) return nullptr;
    // The extra byte carries the terminator across.
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Takes only texts allocated from the UI pool, as ui_text_copy makes them. Null is accepted, so
// callers can release a field that was never set.
void ui_text_free(char *text) {
    if (text != nullptr) kx_ui_mem_free(text);
}

// ---- button ----

button *button_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text) {
    widget *w = make_record(sizeof(button), tag, parent, rect, visible, style, WIDGET_KIND_BUTTON);
    if (w == nullptr) return nullptr;
    button *b = reinterpret_cast<button *>(w);
    b->text = ui_text_copy(text);
    widget_set_paint_handler(w, button_paint);
    ui_event_connect(w, UI_EV_DESTROY, nullptr, free_text_on_destroy<button>, 1);
    ui_event_connect(w, UI_EV_LBUTTON_DOWN, nullptr, button_on_press, 1);
    ui_event_connect(w, UI_EV_CAPTURE_LOST, nullptr, button_on_press, 1);
    return b;
}

// Null is a valid text here and clears the caption, whereas label_set_text refuses it.
i32 button_set_text(button *b, const char *text) {
    if (b == nullptr) return 1;
    replace_text(&b->text, text);
    widget_invalidate(&b->w);
    return 0;
}

// The buffer must hold the text and its terminator. A button without text still writes one byte,
// the empty string, although button_get_text_length reports -1 for it.
i32 button_get_text(const button *b, char *buffer) {
    if (b == nullptr || buffer == nullptr) return 1;
    const char *t = b->text != nullptr ? b->text : "";
    std::memcpy(buffer, t, std::strlen(t) + 1);
    return 0;
}

i32 button_get_text_length(const button *b) { return b != nullptr ? text_length(b->text) : -1; }

// ---- label ----

label *label_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text) {
    return label_make(sizeof(label), tag, parent, rect, visible, style, text, false);
}

label *label_create_password(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style,
                             const char *text) {
    return label_make(sizeof(label), tag, parent, rect, visible, style, text, true);
}

i32 label_set_text(label *l, const char *text) {
    if (l == nullptr || text == nullptr) return 1;
    replace_text(&l->text, text);
    // An old offset could point past the end of the new text or into the middle of a character. No
    // repaint is requested here; editbox_edit asks for one itself after calling this.
    l->offset = 0;
    return 0;
}

i32 label_get_text(const label *l, char *buffer, i32 max) {
    if (l == nullptr || buffer == nullptr || max < 0) return 1;
    // The clamp to 0 covers a null text, whose length is -1. What gets copied is at most max
    // bytes, with no terminator added, so the caller needs the length from label_get_text_length.
    i32 n = std::max(0, std::min(text_length(l->text), max));
    if (n > 0) std::memcpy(buffer, l->text, (size_t)n);
    return 0;
}

i32 label_get_text_length(const label *l) { return l != nullptr ? text_length(l->text) : -1; }

// ---- edit box ----

void editbox_set_input_dialog(editbox_input_fn fn) { g_input_dialog = fn; }

editbox *editbox_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text,
                        i32 input_type) {
    // The input type decides at creation whether the label part is a password label, so changing
    // input_type later would not alter how the text is shown.
    label *l = label_make(sizeof(editbox), tag, parent, rect, visible, style, nullptr,
                          input_type == EDITBOX_INPUT_PASSWORD);
    if (l == nullptr) return nullptr;
    editbox *box = reinterpret_cast<editbox *>(l);
    // label_make has registered the record as a plain label, so the kind is corrected afterwards.
    l->w.kind = WIDGET_KIND_EDITBOX;
    if (text != nullptr) label_set_text(l, text);
    box->max_length = -1;
    box->input_type = input_type;
    return box;
}

i32 editbox_set_text(editbox *box, const char *text) { return box != nullptr ? label_set_text(&box->l, text) : 1; }

i32 editbox_get_text(const editbox *box, char *buffer, i32 max) {
    return box != nullptr ? label_get_text(&box->l, buffer, max) : 1;
}

i32 editbox_get_text_length(const editbox *box) { return box != nullptr ? label_get_text_length(&box->l) : -1; }

// The limit is applied only by editbox_edit, which takes zero or a negative number as
// EDITBOX_DEFAULT_MAX. It neither shortens the present text nor restricts editbox_set_text.
i32 editbox_set_max_length(editbox *box, i32 n) {
    if (box == nullptr) return -1;
    box->max_length = n;
    return 0;
}

i32 editbox_edit(editbox *box, const char *prompt) {
    if (box == nullptr) return 1;
    i32 n = box->max_length > 0 ? box->max_length : EDITBOX_DEFAULT_MAX;
    char *buffer = nullptr;
    i32 rc = kx_ui_mem_alloc((u32)n + 1, (void **)&buffer);
    if (rc != KX_OK || buffer == nullptr) return rc != KX_OK ? rc : 1;
    const char *cur = box->l.text != nullptr ? box->l.text : "";
    // The dialog works on a copy, cut to the limit at a character boundary. It is taken before
    // UI_EV_EDIT_BEGIN is sent, so a text set by that event's handler is not what the dialog
    // shows.
    i32 len = gbk_prefix(cur, text_length(cur), n);
    std::memcpy(buffer, cur, (size_t)len);
    buffer[len] = 0;
    widget *w = &box->l.w;
    // The id is saved because a handler or the modal dialog may destroy the widget. Afterwards
    // only the id can tell whether w and box may still be used.
    u32 id = w->id;
    ui_send(w, UI_EV_EDIT_BEGIN, 0);
    i32 ok = g_input_dialog != nullptr && widget_id_is_alive(id)
                 ? g_input_dialog(buffer, &len, prompt != nullptr ? prompt : "", box->input_type, n)
                 : 0;
    // With the widget gone, only the local buffer is released: no end event is sent, and the
    // caller sees the same result as a cancel.
    if (!widget_id_is_alive(id)) {
        kx_ui_mem_free(buffer);
        return 2;
    }
    if (ok == 1) {
        // The dialog's length is trusted only within the buffer.
        buffer[std::max(0, std::min(len, n))] = 0;
        label_set_text(&box->l, buffer);
        widget_invalidate(w);
        // Sent after the new text is stored, so handlers read the updated value. Nothing touches
        // the widget after this, since a handler may destroy it.
        ui_send(w, UI_EV_EDIT_END, 1);
        rc = 1;
    } else {
        ui_send(w, UI_EV_EDIT_END, 0);
        rc = 2;
    }
    kx_ui_mem_free(buffer);
    return rc;
}

// ---- check box ----

checkbox *checkbox_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text) {
    widget *w = make_record(sizeof(checkbox), tag, parent, rect, visible, style, WIDGET_KIND_CHECKBOX);
    if (w == nullptr) return nullptr;
    checkbox *b = reinterpret_cast<checkbox *>(w);
    b->text = ui_text_copy(text);
    widget_set_paint_handler(w, checkbox_paint);
    ui_event_connect(w, UI_EV_DESTROY, nullptr, free_text_on_destroy<checkbox>, 1);
    ui_event_connect(w, UI_EV_CLICK, nullptr, checkbox_on_click, 1);
    // The space key is turned into a click for both key-down events, so keyboard and mouse share
    // checkbox_on_click.
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) widget_bind_key(w, ev, 0, ' ', w, UI_EV_CLICK);
    return b;
}

// Stores the flag as given, without requesting a repaint or sending an event.
i32 checkbox_set_checked(checkbox *box, i32 flag) {
    if (box == nullptr) return 1;
    box->checked = flag;
    return 0;
}

i32 checkbox_is_checked(const checkbox *box) { return box != nullptr ? box->checked : 0; }

i32 checkbox_get_text(const checkbox *box, char *buffer) {
    if (box == nullptr || buffer == nullptr || box->text == nullptr) return 1;
    // Copies the bytes without a terminator; the caller takes the count from
    // checkbox_get_text_length.
    std::memcpy(buffer, box->text, std::strlen(box->text));
    return 0;
}

i32 checkbox_get_text_length(const checkbox *box) { return box != nullptr ? text_length(box->text) : -1; }

// ---- progress bar ----

progress_bar *progress_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, i32 value) {
    widget *w = make_record(sizeof(progress_bar), tag, parent, rect, visible, style, WIDGET_KIND_PROGRESS);
    if (w == nullptr) return nullptr;
    progress_bar *bar = reinterpret_cast<progress_bar *>(w);
    widget_set_paint_handler(w, progress_paint);
    progress_set_value(bar, value);
    return bar;
}

i32 progress_set_value(progress_bar *bar, i32 value) {
    if (bar == nullptr) return 1;
    // Stored unreduced, so progress_get_value returns exactly what was set even when the painted
    // number has wrapped.
    bar->value = value;
    widget_invalidate(&bar->w);
    return 0;
}

i32 progress_get_value(const progress_bar *bar) { return bar != nullptr ? bar->value : 1; }

i32 progress_format(i32 value, char *buffer, u32 size) {
    if (buffer == nullptr || size == 0) return 1;
    return kx_snprintf(buffer, size, "%d%%", value) < 0 ? 1 : 0;
}
