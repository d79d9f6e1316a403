/*
 * Builds, places, draws and closes nested popups from a tree of menu records. Opening a menu
 * measures its items, fits a rectangle around the anchor, then creates one entry widget per shown
 * item and stores the record in that widget's user_data, which is how paint and click handlers
 * find their way back. The popup pointers in the records are the only open state: painting, hit
 * tests, moving and closing walk from a menu down through whichever child has one. Closing a menu
 * held by a window goes through window_close_menu, so that the window drops its pointer and hears
 * of it.
 */
#include "ui/toolkit/menu.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/kx_mem.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/ui_app.h"

namespace {

// Default entry sizes for one popup, taken from the font of the menu being opened and not from the
// fonts of its items.
struct metrics {
    i32 char_width;
    i32 item_height;
};

metrics metrics_of(const menu_item *menu) {
    // The fallback equals what a font of size 12 gives: 12 / 2 + 1 = 7 and 12 * 5 / 3 = 20.
    if (menu->font == nullptr) return {7, 20};
    i32 size = font_get_size(menu->font);
    return {size / 2 + 1, size * 5 / 3};
}

i32 entry_height(const menu_item *item, const metrics &m) {
    return item->item_height != 0 ? item->item_height : m.item_height;
}

menu_item *root_of(menu_item *menu) {
    while (menu->parent != nullptr) menu = menu->parent;
    return menu;
}

// Finding the first open child is enough because on_entry_open closes the open sibling before it
// opens another.
menu_item *open_sub(const menu_item *menu) {
    for (menu_item *it : *menu->items)
        if (it->popup != nullptr) return it;
    return nullptr;
}

// Closes the whole menu the item belongs to, through its window when attached.
void close_whole(menu_item *item) {
    menu_item *root = root_of(item);
    if (root->win != nullptr && root->win->menu == root) window_close_menu(root->win);
    else menu_close(root);
}

// Calls the focus slot directly and leaves the window's focused pointer alone, so the same widget
// can be told again when the menu closes.
void focus_notify(widget *child, i32 flag) {
    if (child != nullptr && child->notify != nullptr && child->notify[WIDGET_NOTIFY_FOCUS] != nullptr)
        child->notify[WIDGET_NOTIFY_FOCUS](child, flag);
}

// The area the menu's popups stay in: the root's bounds when it has them,
// else the whole screen.
gfx_rect bounds_of(const menu_item *menu) {
    const menu_item *root = menu;
    while (root->parent != nullptr) root = root->parent;
    // An empty or inverted rectangle counts as no bounds; this covers the all-zero one of a new
    // record.
    if (root->bounds.right > root->bounds.left && root->bounds.bottom > root->bounds.top) return root->bounds;
    gfx_size screen{0, 0};
    gfx_screen_size(&screen);
    return {0, 0, screen.width, screen.height};
}

// The popup's rect for a size against anchor a inside the area b (the
// screen unless the menu was given bounds).
gfx_rect place_rect(i32 direction, const gfx_rect &a, i32 width, i32 height, const gfx_rect &b) {
    // W and H are the right and bottom edges of the area, not its size; the size is W - X by H -
    // Y.
    const i32 X = b.left, Y = b.top, W = b.right, H = b.bottom;
    // Last resort when neither side of the anchor has room: the popup starts at the area's top
    // left corner and may cover the anchor.
    const gfx_rect corner = {X, Y, X + width, Y + height};
    gfx_rect r = corner;
    auto beside_vertically = [&](gfx_rect &out) {
        i32 top = Y;
        // Lines the popup up with the anchor's top, then pushes it up to end at the area's edge.
        // With an area of 0 to 320, height 100 and a.top 250, 350 is too far, so top becomes 220.
        // A popup that fills the area or is taller starts at its top.
        if (height < H - Y) top = a.top + height > H ? H - height : std::max(a.top, Y);
        out.top = top;
        out.bottom = top + height;
    };
    auto across_horizontally = [&](gfx_rect &out) {
        i32 left = X;
        if (width < W - X) left = a.left + width >= W ? W - width : std::max(a.left, X);
        out.left = left;
        out.right = left + width;
    };
    switch (direction) {
    case MENU_LEFT: {
        i32 x = a.left - width;
        // No room on the left: try the right side of the anchor, then the corner.
        if (x < X) {
            x = a.right;
            if (x + width > W) return corner;
        }
        r.left = x;
        r.right = x + width;
        beside_vertically(r);
        return r;
    }
    case MENU_RIGHT:
        r.left = a.right + 1;
        r.right = a.right + width;
        if (a.right + width > W) {
            r.right = a.left;
            r.left = a.left - width;
            // Neither side fits, so the popup ends flush with the right edge and overlaps the
            // anchor. For an area 0 to 240, an anchor from 10 to 200 and width 100: 300 is past
            // 240, 10 - 100 is negative, so it spans 140 to 240.
            if (r.left < X) {
                r.right = W;
                r.left = W - width;
            }
        }
        beside_vertically(r);
        return r;
    case MENU_ABOVE:
        r.top = a.top - height;
        r.bottom = a.top;
        if (r.top < Y) {
            if (a.bottom + height > H) return corner;
            r.top = a.bottom;
            r.bottom = a.bottom + height;
        }
        across_horizontally(r);
        return r;
    // MENU_BELOW and any unknown direction: below if it fits, else above, else the corner.
    default:
        if (a.bottom + height <= H) r.top = a.bottom;
        else if (a.top - height >= Y) r.top = a.top - height;
        else return corner;
        r.bottom = r.top + height;
        across_horizontally(r);
        return r;
    }
}

void popup_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    gfx_rect all = {0, 0, w->width, w->height};
    gfx_fill_colour(surface, MENU_POPUP_FILL, &all);
    // Two nested one-pixel frames, the second drawn one pixel further in.
    const gfx_colour rings[] = {MENU_POPUP_BORDER, MENU_POPUP_INNER};
    for (i32 i = 0; i < 2; i++) {
        gfx_pen pen = {rings[i], GFX_PEN_SOLID, 1};
        i32 right = w->width - 1 - i, bottom = w->height - 1 - i;
        gfx_draw_line(surface, &pen, i, i, right + 1, i);
        gfx_draw_line(surface, &pen, i, bottom, right + 1, bottom);
        gfx_draw_line(surface, &pen, i, i, i, bottom + 1);
        gfx_draw_line(surface, &pen, right, i, right, bottom + 1);
    }
}

void entry_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    menu_item *item = static_cast<menu_item *>(w->user_data);
    if (item == nullptr) return;
    bool focused = w->has_focus != 0;
    gfx_colour colour = focused ? MENU_TEXT_FOCUSED : MENU_TEXT;
    if (focused) {
        gfx_pen white = {0xffffffff, GFX_PEN_SOLID, 1};
        gfx_brush fill = {0xffffffff, GFX_BRUSH_SOLID, nullptr};
        gfx_round_rect(surface, &fill, &white, 0, 0, w->width, w->height, 4, 4);
    }
    if (!item->items->empty()) {
        gfx_pen arrow = {colour, GFX_PEN_SOLID, 1};
        // A right-pointing triangle of vertical lines, each one pixel lower at the top and two
        // shorter. An entry 20 high gives n = 6 and three lines of length 6, 4 and 2 starting at y
        // = 6, 7 and 8.
        i32 n = w->height / 3;
        for (i32 x = w->width - n, y = n, len = n; len > 0; x++, y++, len -= 2)
            gfx_draw_line(surface, &arrow, x, y, x, y + len);
    }
    bool numbered = item->parent != nullptr && (item->parent->flags & MENU_FLAG_NUMBERED) && item->prefix != nullptr;
    char line[512];
    const char *text = item->text != nullptr ? item->text : "";
    if (numbered) {
        size_t p = std::strlen(item->prefix);
        // Prefix and text share 511 bytes plus the terminator, and the prefix goes first. With
        // "1." at most 509 bytes of text are copied. The clamp inside the subtraction keeps it
        // from wrapping below zero.
        size_t t = std::min(std::strlen(text), sizeof line - 1 - std::min(p, sizeof line - 1));
        p = std::min(p, sizeof line - 1);
        std::memcpy(line, item->prefix, p);
        std::memcpy(line + p, text, t);
        line[p + t] = 0;
        text = line;
    }
    gfx_rect r = {10, 0, w->width, w->height};
    gfx_draw_text_in_rect(w->font, surface, &r, text, colour, GFX_ALIGN_LEFT);
}

// 527 on an entry: after the item's own handler, a leaf closes the menu.
i32 on_entry_leaf(widget *w, i32, void *, i32 *) {
    menu_item *item = static_cast<menu_item *>(w->user_data);
    // Entries with sub-items are left to on_entry_open, so both handlers can be connected to every
    // entry. The close destroys the popup that holds w, so w must not be used afterwards.
    if (item != nullptr && item->items->empty()) close_whole(item);
    return 0;
}

i32 on_entry_close(widget *w, i32, void *, i32 *) {
    menu_item *item = static_cast<menu_item *>(w->user_data);
    if (item != nullptr) close_whole(item);
    return 0;
}

void open_at_entry(menu_item *item) {
    gfx_rect a;
    widget_get_screen_rect(item->entry, &a);
    // The window is null because only the root is tied to one; close_whole climbs to the root to
    // find it.
    menu_open_popup(item, &a, nullptr);
}

// 527 on an entry with sub-items: the open sibling closes; a second click on
// the same entry leaves its sub-menu closed.
i32 on_entry_open(widget *w, i32, void *, i32 *) {
    menu_item *item = static_cast<menu_item *>(w->user_data);
    if (item == nullptr || item->items->empty() || item->parent == nullptr) return 0;
    // Remembered before the close, which clears the popup pointer that would tell whether this
    // entry's own sub-menu was the open one.
    menu_item *was = open_sub(item->parent);
    if (was != nullptr) menu_close(was);
    widget_set_focus(w);
    if (was == item) return 0;
    open_at_entry(item);
    return 0;
}

i32 on_popup_left(widget *w, i32, void *, i32 *) {
    menu_item *menu = static_cast<menu_item *>(w->user_data);
    if (menu == nullptr) return 0;
    // At the root, left closes the menu through its window; deeper down it closes just this level
    // and leaves the parent popup open.
    if (menu->parent == nullptr) close_whole(menu);
    else menu_close(menu);
    return 0;
}

i32 on_popup_right(widget *w, i32, void *, i32 *) {
    menu_item *menu = static_cast<menu_item *>(w->user_data);
    // The cast relies on the widget being the first member of window.
    window *popup = reinterpret_cast<window *>(w);
    if (menu == nullptr || widget_child_count(w) <= 1 || popup->focused == nullptr) return 0;
    menu_item *item = static_cast<menu_item *>(popup->focused->user_data);
    if (item == nullptr || item->items->empty() || item->popup != nullptr) return 0;
    open_at_entry(item);
    return 0;
}

// Frees the whole subtree but neither closes popups nor unlinks the item from its parent;
// menu_free does both first.
void free_item(menu_item *item) {
    for (menu_item *c : *item->items) free_item(c);
    delete item->items;
    ui_text_free(item->text);
    ui_text_free(item->prefix);
    gfx_free(item->font);
    kx_ui_mem_free(item);
}

} // namespace

menu_item *menu_item_create(const char *text, widget *target, ui_handler handler) {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(menu_item), &p) != KX_OK || p == nullptr) return nullptr;
    // Zero is the wanted default for most fields: no popup, no parent, no bounds, computed width
    // and height. Fields that need something else are set below.
    std::memset(p, 0, sizeof(menu_item));
    menu_item *item = static_cast<menu_item *>(p);
    item->items = new (std::nothrow) std::vector<menu_item *>;
    // An item without its list is never returned, so the other functions use items without a null
    // check.
    if (item->items == nullptr) {
        kx_ui_mem_free(item);
        return nullptr;
    }
    item->text = ui_text_copy(text);
    item->target = target;
    item->handler = handler;
    item->shown = 1;
    item->direction = MENU_BELOW;
    return item;
}

i32 menu_add_item(menu_item *menu, menu_item *item) {
    if (menu == nullptr || item == nullptr) return 1;
    menu->items->push_back(item);
    // The menu now owns the item and frees it along with itself.
    item->parent = menu;
    // Replaces the MENU_BELOW of a new item so that sub-menus open sideways; a different direction
    // has to be set after adding.
    item->direction = MENU_RIGHT;
    // Copied once, so a height given to the menu later does not reach items already added.
    if (menu->item_height != 0) item->item_height = menu->item_height;
    return 0;
}

i32 menu_free(menu_item *menu) {
    if (menu == nullptr) return 1;
    // Goes through the window first, so it does not keep a pointer to a freed record. The
    // menu_close after it handles menus opened without a window and does nothing harmful to one
    // already closed.
    if (menu->win != nullptr && menu->win->menu == menu) window_close_menu(menu->win);
    menu_close(menu);
    if (menu->parent != nullptr) {
        // Takes a sub-menu out of its parent's list, or the parent would free it a second time.
        auto &list = *menu->parent->items;
        list.erase(std::remove(list.begin(), list.end(), menu), list.end());
    }
    free_item(menu);
    return 0;
}

menu_item *menu_get_item(const menu_item *menu, i32 index) {
    if (menu == nullptr || index < 0 || (size_t)index >= menu->items->size()) return nullptr;
    return (*menu->items)[(size_t)index];
}

// An open entry draws the new text at its next paint, but the popup keeps the width computed when
// it opened.
i32 menu_item_set_text(menu_item *item, const char *text) {
    if (item == nullptr) return 1;
    ui_text_free(item->text);
    item->text = ui_text_copy(text);
    return 0;
}

i32 menu_item_set_prefix(menu_item *item, const char *prefix) {
    if (item == nullptr) return 1;
    ui_text_free(item->prefix);
    item->prefix = ui_text_copy(prefix);
    return 0;
}

i32 menu_item_set_visible(menu_item *item, i32 flag) {
    if (item == nullptr) return 1;
    // Read when the popup is built; an open popup keeps its present entries.
    item->shown = flag;
    return 0;
}

i32 menu_item_set_font(menu_item *item, const font_desc *font) {
    if (item == nullptr || font == nullptr) return 1;
    // Cloned before the old font is freed, so a failed clone leaves the item with its old font.
    font_desc *clone = font_clone(font);
    if (clone == nullptr) return 1;
    gfx_free(item->font);
    item->font = clone;
    return 0;
}

i32 menu_set_direction(menu_item *menu, i32 direction) {
    if (menu == nullptr) return 1;
    menu->direction = direction;
    return 0;
}

i32 menu_set_flags(menu_item *menu, u32 flags) {
    if (menu == nullptr) return 1;
    menu->flags = flags;
    return 0;
}

i32 menu_set_bounds(menu_item *menu, const gfx_rect *bounds) {
    if (menu == nullptr) return 1;
    menu->bounds = bounds != nullptr ? *bounds : gfx_rect{0, 0, 0, 0};
    return 0;
}

i32 menu_set_anchor_handler(menu_item *menu, menu_anchor_fn callback) {
    if (menu == nullptr) return 1;
    menu->anchor_cb = callback;
    return 0;
}

// Returns 0 without a popup for a menu with no items, and 0 without rebuilding when the popup is
// already open.
i32 menu_open_popup(menu_item *menu, const gfx_rect *anchor, window *win) {
    if (menu == nullptr || anchor == nullptr) return 1;
    if (menu->items->empty()) return 0;
    menu->win = win;
    metrics m = metrics_of(menu);
    // The 10 is the vertical margin: entries start at y = 4, which leaves 6 below. Three entries
    // of 20 give a height of 70 and fill 4 to 64.
    i32 width = 0, height = 10;
    for (const menu_item *it : *menu->items) {
        i32 len = it->text != nullptr ? (i32)std::strlen(it->text) : 0;
        // Length is in bytes, so a two-byte GBK character counts as two. Without a font, 5 bytes
        // give 7 * 8 + 10 = 66. Hidden items count towards the width but not the height.
        width = std::max(width, m.char_width * (len + 3) + 10);
        if (it->shown) height += entry_height(it, m);
    }
    if (menu->fixed_width != 0) width = menu->fixed_width;
    if (menu->popup != nullptr) return 0;
    gfx_rect r = place_rect(menu->direction, *anchor, width, height, bounds_of(menu));
    window *popup = popup_create(0, &r, 1);
    if (popup == nullptr) return 1;
    menu->popup = popup;
    widget *pw = &popup->w;
    pw->user_data = menu;
    widget_set_paint_handler(pw, popup_paint);
    ui_event_connect(pw, UI_EV_MOVE_LEFT, nullptr, on_popup_left, 1);
    ui_event_connect(pw, UI_EV_MOVE_RIGHT, nullptr, on_popup_right, 1);
    i32 y = 4, k = 0;
    widget *first = nullptr;
    for (menu_item *it : *menu->items) {
        if (!it->shown) continue;
        i32 h = entry_height(it, m);
        gfx_rect er = {4, y, pw->width - 4, y + h};
        y += h;
        widget *e = widget_create(0, pw, &er, 1, 0, WIDGET_KIND_MENU_ENTRY);
        // Height was already advanced, so a failed entry leaves a gap, but it takes no number.
        if (e == nullptr) continue;
        it->entry = e;
        if (it->font != nullptr) widget_set_font(e, it->font);
        e->user_data = it;
        widget_set_paint_handler(e, entry_paint);
        ui_event_connect(e, UI_EV_CLICK, nullptr, on_entry_open, 1);
        ui_event_connect(e, UI_EV_CLICK, nullptr, on_entry_leaf, 1);
        ui_event_connect(e, UI_EV_MENU_CLOSE, nullptr, on_entry_close, 1);
        if (it->handler != nullptr) ui_event_connect(e, UI_EV_CLICK, it->target, it->handler, 0);
        widget_bind_key(e, UI_EV_KEY_DOWN, 0, UI_KEY_RIGHT_SOFT, e, UI_EV_MENU_CLOSE);
        widget_bind_key(e, UI_EV_KEY_DOWN, 0, UI_KEY_LEFT_SOFT, e, UI_EV_CLICK);
        widget_bind_key(e, UI_EV_KEY_DOWN, 0, UI_KEY_ACTION, e, UI_EV_CLICK);
        // k counts the entries created, so digits follow what is on screen and skip hidden items:
        // the third entry gets key '3' and prefix "3.". The key is bound on the popup, not the
        // entry, to work whichever entry has focus. From the tenth on there is no digit.
        if ((menu->flags & MENU_FLAG_NUMBERED) && k < 9) {
            widget_bind_key(pw, UI_EV_KEY_DOWN, 0, (u32)('1' + k), e, UI_EV_CLICK);
            char prefix[3] = {(char)('1' + k), '.', 0};
            menu_item_set_prefix(it, prefix);
        }
        k++;
        if (first == nullptr) first = e;
    }
    // Gives the keys and menu_choose_focused an entry to act on from the start.
    if (first != nullptr) widget_set_focus(first);
    return 0;
}

i32 menu_place(menu_item *menu, const gfx_rect *anchor) {
    if (menu == nullptr || anchor == nullptr || menu->popup == nullptr) return 1;
    gfx_rect r = place_rect(menu->direction, *anchor, menu->popup->w.width, menu->popup->w.height, bounds_of(menu));
    window_set_rect(menu->popup, &r);
    // The sub-menu follows after its parent has moved, since its anchor is the entry's new screen
    // position.
    if (menu_item *sub = open_sub(menu)) {
        gfx_rect a;
        widget_get_screen_rect(sub->entry, &a);
        menu_place(sub, &a);
    }
    return 0;
}

i32 menu_close(menu_item *menu) {
    if (menu == nullptr) return 1;
    if (menu_item *sub = open_sub(menu)) menu_close(sub);
    window *popup = menu->popup;
    // Cleared before the destroy, so code that runs during it already finds this menu closed.
    menu->popup = nullptr;
    if (popup != nullptr) window_destroy(popup);
    // The entries were children of the popup and are gone with it.
    for (menu_item *it : *menu->items) it->entry = nullptr;
    menu->win = nullptr;
    return 0;
}

i32 menu_paint_popups(menu_item *menu, const gfx_rect *screen_rect) {
    // From the root down, so a sub-menu is painted over the popup it came from.
    for (menu_item *m = menu; m != nullptr && m->popup != nullptr; m = open_sub(m))
        window_paint_in(m->popup, screen_rect);
    return 0;
}

window *menu_popup_at(menu_item *menu, i32 x, i32 y) {
    if (menu == nullptr || menu->popup == nullptr) return nullptr;
    // Deepest first, the reverse of the paint order, so where popups overlap the one on top gets
    // the point.
    if (menu_item *sub = open_sub(menu))
        if (window *deeper = menu_popup_at(sub, x, y)) return deeper;
    gfx_rect r;
    widget_get_rect(&menu->popup->w, &r);
    gfx_point p{x, y};
    return gfx_rect_contains(&r, &p) ? menu->popup : nullptr;
}

window *menu_deepest_popup(menu_item *menu) {
    window *deepest = nullptr;
    for (menu_item *m = menu; m != nullptr && m->popup != nullptr; m = open_sub(m)) deepest = m->popup;
    return deepest;
}

// Returns 1 when there is no callback, when it declines by returning non-zero, or when the menu is
// not open.
i32 menu_reanchor(menu_item *menu, void *arg, const gfx_rect *window_rect) {
    if (menu == nullptr || menu->anchor_cb == nullptr) return 1;
    gfx_rect a;
    if (menu->anchor_cb(arg, window_rect, &a) != 0) return 1;
    return menu_place(menu, &a);
}

i32 menu_choose_focused(menu_item *menu) {
    window *deepest = menu_deepest_popup(menu);
    widget *entry = deepest != nullptr ? deepest->focused : nullptr;
    if (entry == nullptr) return 1;
    // Sent as an ordinary click, so it takes the same handlers as a press on the entry: open a
    // sub-menu, or run the action and close.
    ui_event_send(ui_event_create_values(entry, UI_EV_CLICK, 0, 0, 0));
    return 0;
}

i32 window_open_menu(window *win, menu_item *menu, const gfx_rect *anchor) {
    if (win == nullptr || menu == nullptr) return 1;
    // One menu at a time: an earlier one would keep its popups open unowned.
    if (win->menu != nullptr && win->menu != menu) window_close_menu(win);
    win->menu = menu;
    menu_open_popup(menu, anchor, win);
    // Set again because menu_open_popup returns before storing it when the menu has no items, and
    // close_whole needs it to reach the window.
    menu->win = win;
    focus_notify(win->focused, 0);
    ui_send(&win->w, UI_EV_MENU_SHOWN, 1);
    return 0;
}

i32 window_close_menu(window *win) {
    if (win == nullptr || win->menu == nullptr) return 1;
    menu_item *menu = static_cast<menu_item *>(win->menu);
    // Cleared before closing, so a nested call finds no menu and returns at once.
    win->menu = nullptr;
    menu_close(menu);
    // Gives the focus notice back to the widget that lost it on opening, but only in an active
    // window; the visible flag is passed on, so a hidden window's widget is told 0.
    if (win->active) focus_notify(win->focused, win->w.visible);
    ui_send(&win->w, UI_EV_MENU_SHOWN, 0);
    return 0;
}

bool window_has_menu(const window *win) { return win != nullptr && win->menu != nullptr; }

i32 window_menu_choose(window *win) {
    if (win == nullptr || win->menu == nullptr) return 1;
    return menu_choose_focused(static_cast<menu_item *>(win->menu));
}
