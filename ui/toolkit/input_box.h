// The modal text-input dialog: the only way a text of the toolkit is typed.
// The caller's GBK text goes to the host's dialog (platform/host/host_input.h)
// as UTF-8 and the answer comes back as GBK into the caller's buffer, under
// the rules of input_box_run. The dialog covers the screen; its controls are
// placed by one of four layouts chosen by the screen size.
//
// UI thread only. One dialog is open at a time; its state is overwritten by
// the next call.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

enum : i32 {
    INPUT_BOX_TEXT = 0,
    INPUT_BOX_DIGITS = 1,   // only the digits 0-9 are accepted
    INPUT_BOX_PASSWORD = 2, // typed characters are hidden
};

// Control ids, in the order of a layout's rects.
enum : i32 {
    INPUT_BOX_PROMPT_ID = 1004,
    INPUT_BOX_EDIT_ID = 1003,
    INPUT_BOX_OK_ID = 1,
    INPUT_BOX_CANCEL_ID = 2,
};

// Pixel rects {left, top, right, bottom} of the four controls.
struct input_box_rects {
    gfx_rect prompt, edit, ok, cancel;
};
// 0 landscape, 1 portrait, 2 800 x 480, 3 480 x 800.
extern const input_box_rects input_box_layouts[4];

// The dialog as laid out: its frame (the whole screen), its controls, and the
// screen size the layout was made for.
struct input_box_dialog {
    gfx_rect frame;
    input_box_rects controls;
    i32 width, height;
};

// The layout for a screen: 2 for 800 x 480, 3 for 480 x 800, else 0 when
// wider than high and 1 otherwise.
i32 input_box_layout_index(i32 width, i32 height);
// Lays the dialog out for the screen size.
void input_box_layout(input_box_dialog *dialog, i32 width, i32 height);
// The dialog's window became cx x cy: when that is the stored size turned,
// the layout is made again for it.
void input_box_position_changed(input_box_dialog *dialog, i32 cx, i32 cy);

// Shows the dialog over the main window and waits for it. `buffer` holds the
// current text (NUL-terminated GBK) and must hold max_len + 1 bytes; *length
// is in/out in bytes; max_len limits the characters typed and the bytes of
// the result. 1 on OK with the new text in the buffer and its length in
// *length; 0 for Cancel, when the dialog cannot be shown (null buffer or
// length, max_len <= 0, no application object, host record or main window)
// or when the answer is refused (too long for max_len, not representable in
// GBK, not digits for INPUT_BOX_DIGITS): the buffer and *length are then
// left as they came, and a refused answer is said so in a message box with
// the reason. An emptied field on OK clears the text.
i32 input_box_run(char *buffer, i32 *length, const char *prompt, i32 type, i32 max_len);

// The host glue's name for input_box_run.
i32 ce_input_box(char *buffer, i32 *length, const char *prompt, i32 type, i32 max_len);

// The last dialog laid out (for its size and controls).
const input_box_dialog *input_box_current();
