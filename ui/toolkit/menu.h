// Popup menus: trees of menu_item records, a menu being an item with
// sub-items. Opening a menu shows its shown sub-items as entries (kind 265)
// in a popup window beside an anchor rectangle; an entry with sub-items opens
// a further popup beside itself, at most one per level. A menu attached to a
// window takes the window's keys (through its deepest open popup) until it
// closes; entries may be numbered 1 to 9 and chosen with the digit keys.
//
// UI thread only. A menu record lives until menu_free, which frees its
// sub-items; popups and entries exist only while open.
#pragma once

#include <vector>

#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/widget.h"
#include "ui/toolkit/window.h"

enum : i32 {
    MENU_LEFT = 1,
    MENU_RIGHT = 2,
    MENU_ABOVE = 3,
    MENU_BELOW = 4,
    UI_EV_MENU_SHOWN = 1024, // to the window: 1 opened, 0 closed
    UI_EV_MENU_CLOSE = 1025,
};
enum : u32 {
    MENU_FLAG_NUMBERED = 0x1,
};
enum : gfx_colour {
    MENU_POPUP_FILL = 0xffbadcff,
    MENU_POPUP_BORDER = 0xff95c3f2,
    MENU_POPUP_INNER = 0xfff1eaff,
    MENU_TEXT_FOCUSED = 0xff181818,
    MENU_TEXT = 0xff00427f,
};

struct menu_item;
// 0 when it wrote a new anchor (screen coordinates) for the window's rect.
typedef i32 (*menu_anchor_fn)(void *arg, const gfx_rect *window_rect, gfx_rect *anchor);

struct menu_item {
    widget *entry;     // while the parent's popup is open
    i32 item_height;   // 0: the parent menu's default
    u32 flags;         // MENU_FLAG_NUMBERED: number this menu's popup entries
    char *text;        // GBK
    font_desc *font;   // owned clone
    char *prefix;      // "1." .. "9."
    window *popup;     // open popup showing the sub-items
    i32 fixed_width;   // 0: computed from the texts
    i32 direction;     // MENU_LEFT .. MENU_BELOW
    std::vector<menu_item *> *items;
    widget *target;
    ui_handler handler;
    i32 shown;
    window *win;       // the window a root menu is attached to
    menu_anchor_fn anchor_cb;
    menu_item *parent; // the menu this item was added to
    gfx_rect bounds;   // screen area a root menu's popups stay in; empty: the screen
};

menu_item *menu_item_create(const char *text, widget *target, ui_handler handler);
i32 menu_add_item(menu_item *menu, menu_item *item);
i32 menu_free(menu_item *menu);
menu_item *menu_get_item(const menu_item *menu, i32 index);
i32 menu_item_set_text(menu_item *item, const char *text);
i32 menu_item_set_prefix(menu_item *item, const char *prefix);
i32 menu_item_set_visible(menu_item *item, i32 flag);
i32 menu_item_set_font(menu_item *item, const font_desc *font);
i32 menu_set_direction(menu_item *menu, i32 direction);
i32 menu_set_flags(menu_item *menu, u32 flags);
i32 menu_set_anchor_handler(menu_item *menu, menu_anchor_fn callback);
// Keeps every popup of the root menu inside the screen area (a menu opened
// above a soft key keeps its sub-menus off the key row); null: the screen.
i32 menu_set_bounds(menu_item *menu, const gfx_rect *bounds);

// anchor in screen coordinates; win: the window a root menu belongs to, or null.
i32 menu_open_popup(menu_item *menu, const gfx_rect *anchor, window *win);
i32 menu_place(menu_item *menu, const gfx_rect *anchor);
i32 menu_close(menu_item *menu);
i32 menu_paint_popups(menu_item *menu, const gfx_rect *screen_rect);
window *menu_popup_at(menu_item *menu, i32 x, i32 y);
window *menu_deepest_popup(menu_item *menu);
i32 menu_reanchor(menu_item *menu, void *arg, const gfx_rect *window_rect);
i32 menu_choose_focused(menu_item *menu);

i32 window_open_menu(window *win, menu_item *menu, const gfx_rect *anchor);
i32 window_close_menu(window *win);
bool window_has_menu(const window *win);
// The focused entry of the deepest popup is clicked; 1 without a menu or entry.
i32 window_menu_choose(window *win);
