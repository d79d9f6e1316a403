// The small widgets: push button, label (plain with a marquee, or password),
// edit box, check box and progress bar. Each is the widget record followed by
// a few fields; each frees what it owns on event 2. Texts are GBK, owned
// copies replaced on every set. UI thread only.
#pragma once

#include "ui/toolkit/widget.h"

enum : u32 {
    BUTTON_STYLE_PRESSED = 0x1,
    BUTTON_STYLE_NO_FRAME = 0x2,
    LABEL_STYLE_NO_BACKGROUND = 0x10,
    LABEL_STYLE_SUNKEN = 0x20,
    LABEL_MARQUEE_TIMER = 0xbf0002,
    LABEL_MARQUEE_MS = 250,
};

enum : i32 {
    EDITBOX_INPUT_TEXT = 0,
    EDITBOX_INPUT_DIGITS = 1,
    EDITBOX_INPUT_PASSWORD = 2,
    EDITBOX_DEFAULT_MAX = 4096,
    UI_EV_EDIT_BEGIN = 537,
    UI_EV_EDIT_END = 544,
};

enum : gfx_colour {
    CONTROL_GREY = 0xffd0d0d0,
    PROGRESS_BAR_BLUE = 0xff0000ff,
};

struct button {
    widget w;
    char *text;
};

struct label {
    widget w;
    char *text;
    i32 offset;   // marquee: bytes left out at the start
    i32 password; // shows one star per byte and never scrolls
};

struct editbox {
    label l;
    i32 input_type;
    i32 max_length; // -1: none
};

struct checkbox {
    widget w;
    i32 checked;
    char *text;
};

struct progress_bar {
    widget w;
    i32 value;
};

button *button_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text);
i32 button_set_text(button *b, const char *text);
i32 button_get_text(const button *b, char *buffer);
i32 button_get_text_length(const button *b);

label *label_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text);
label *label_create_password(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style,
                             const char *text);
i32 label_set_text(label *l, const char *text);
i32 label_get_text(const label *l, char *buffer, i32 max);
i32 label_get_text_length(const label *l);

// The text-input dialog the edit box opens: 1 on OK with the new text in
// buffer (at most max bytes, NUL-terminated) and its length in *length; 0 on
// cancel. The host glue installs it; without one every edit is a cancel.
typedef i32 (*editbox_input_fn)(char *buffer, i32 *length, const char *prompt, i32 input_type, i32 max);
void editbox_set_input_dialog(editbox_input_fn fn);

editbox *editbox_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text,
                        i32 input_type);
i32 editbox_set_text(editbox *box, const char *text);
i32 editbox_get_text(const editbox *box, char *buffer, i32 max);
i32 editbox_get_text_length(const editbox *box);
i32 editbox_set_max_length(editbox *box, i32 n);
// Modal: 1 when the text was changed, 2 when cancelled, an error code when
// the buffer could not be made.
i32 editbox_edit(editbox *box, const char *prompt);

checkbox *checkbox_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, const char *text);
i32 checkbox_set_checked(checkbox *box, i32 flag);
i32 checkbox_is_checked(const checkbox *box);
i32 checkbox_get_text(const checkbox *box, char *buffer);
i32 checkbox_get_text_length(const checkbox *box);

progress_bar *progress_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, i32 value);
i32 progress_set_value(progress_bar *bar, i32 value);
i32 progress_get_value(const progress_bar *bar);
// The text drawn over the bar: the value and a percent sign ("57%").
i32 progress_format(i32 value, char *buffer, u32 size);

// The widget kinds' shared text helpers: an owned copy in the UI pool
// (null for null or when memory runs out) and its release.
char *ui_text_copy(const char *text);
void ui_text_free(char *text);
