// The soft keys and the five menus: the main window's left key opens the
// current tab's menu (or chooses its focused entry), the right key closes it
// (or hides the program); dialogs get a soft-key row of their own. The
// menus are built once with the main window and kept in the shared UI state;
// only the visibility of a few items changes, when a menu opens. Items
// whose screens do not exist yet are shown and do nothing. UI thread only.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"
#include "ui/toolkit/ui_event.h"

struct window;
struct widget;
struct button;
struct menu_item;
struct gfx_image;

// Slots of the shared state's menu words.
enum : i32 {
    MENU_SEARCH = 0,
    MENU_DOWNLOADING,
    MENU_FINISHED,
    MENU_PLAYER_TAB,
    MENU_PLAYER_PANEL,
    MENU_ITEM_LOGIN,
    MENU_ITEM_LOGOUT,
    MENU_ITEM_CONTINUE,
    MENU_ITEM_PAUSE,
    MENU_ITEM_REDOWNLOAD,
    MENU_ITEM_FINISHED_REDOWNLOAD,
    MENU_ITEM_RENAME,
    MENU_ITEM_PLAY_CURRENT,
    MENU_ITEM_PLAY,
    MENU_ITEM_PANEL_PAUSE,
};

enum : i32 {
    MENU_TASK_OPERATIONS = 0, // the downloading menu's first three roots
    MENU_SORT = 1,
    MENU_DETAILS = 2,
};

// An item (text UTF-8) in the application's menu font.
menu_item *menu_item_new(const char *utf8, widget *target, ui_handler handler);
// The five menus, into the shared state.
void softkey_menus_build();
void softkey_menus_free();
// The tab's menu with its items' visibility set as for opening.
menu_item *softkey_menu_for_tab(i32 tab);

// Main window soft keys (click handlers).
i32 main_left_soft_key(widget *w, i32 event_id, void *data, i32 *handled);
i32 main_right_soft_key(widget *w, i32 event_id, void *data, i32 *handled);
// Painters of the left (menu) and right (return) soft-key buttons.
void soft_key_left_paint(widget *w, gfx_image *surface, const gfx_rect *clip);
void soft_key_right_paint(widget *w, gfx_image *surface, const gfx_rect *clip);

typedef void (*dialog_key_fn)(window *dialog);
// The soft-key row of a dialog: buttons with the texts (UTF-8; null: the
// soft-key image) at the dialog's soft-key rects, and the phone's soft keys
// bound to them (events 1282 and 1283 on the window).
void dialog_soft_keys(window *dialog, const char *left, const char *right, dialog_key_fn on_left,
                      dialog_key_fn on_right, button **left_out, button **right_out);
void dialog_close(window *dialog);

// Commands.
i32 downloading_sort();
void downloading_start_all();
void downloading_pause_all();
void exit_confirm();
