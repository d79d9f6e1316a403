#include "ui/app/player_host.h"

#include "sources/uac.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/player/player_page.h"
#include "ui/app/softkey_menus.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    TAG_PLAYER_WINDOW = 40,
    TAG_PLAYLIST = 41,
    TAG_PLAYER_PAGE = 42, // its buttons take the next three tags
};

enum : u32 {
    UAC_CATEGORY_PLAYER = 1,
    UAC_PLAYER_OPENED = 1,
    UAC_PLAYER_LEFT = 2,
};

enum : gfx_colour { WHITE = 0xffffffff };

struct app_ui_state &ui() { return *app_ui_state(); }

player_page *page() { return reinterpret_cast<player_page *>(ui().player_control); }

bool first_use_counted = false;

void draw_page_panel(gfx_image *surface) {
    gfx_rect r = layout_rect(3);
    gfx_brush *brush = gfx_brush_create(WHITE, 0, nullptr);
    gfx_pen *pen = gfx_pen_create(WHITE, 1, 0);
    gfx_round_rect(surface, brush, pen, r.left, r.top, r.right - r.left, r.bottom - r.top, 4, 4);
    gfx_free(pen);
    gfx_free(brush);
}

void player_window_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    struct app_ui_state &s = ui();
    if (s.background != nullptr) {
        // The background continues from the top of the player window downwards.
        i32 top = layout_rect(43).top;
        gfx_rect d{0, 0, w->width, w->height};
        gfx_rect src{0, top, w->width, top + w->height};
        gfx_blit(surface, s.background, &d, &src, 255, 6);
    }
    draw_page_panel(surface);
}

// The panel menu shows "播放" or "暂停" by the player's state.
void panel_menu_follow_state() {
    bool playing = player_get_state(page()) == PLAYER_STATE_PLAYING;
    menu_item_set_visible(ui().menus[MENU_ITEM_PLAY], playing ? 0 : 1);
    menu_item_set_visible(ui().menus[MENU_ITEM_PANEL_PAUSE], playing ? 1 : 0);
}

// The player window's keys: the left opens its menu at rect 2 (or chooses
// in the open one), the right closes the menu, or else the window.
void player_left_key(window *w) {
    menu_item *menu = ui().menus[MENU_PLAYER_PANEL];
    if (menu == nullptr) return;
    if (window_has_menu(w)) {
        window_menu_choose(w);
        return;
    }
    panel_menu_follow_state();
    // Rect 2 is in the main window's (the screen's) coordinates: the menu
    // opens upwards from its bottom, just above the soft keys, like the
    // main window's menus, and its sub-menus stay inside it.
    gfx_rect area{};
    layout_rect_menu_area(nullptr, nullptr, &area);
    gfx_rect r2 = layout_rect(2);
    gfx_rect anchor{r2.left, r2.bottom, r2.right, r2.bottom};
    menu_set_direction(menu, MENU_ABOVE);
    menu_set_bounds(menu, &area);
    window_open_menu(w, menu, &anchor);
}

void player_right_key(window *) { player_page_close(); }

i32 on_player_menu_shown(widget *w, i32, void *data, i32 *) {
    if ((intptr_t)data == 1) panel_menu_follow_state();
    widget_invalidate(w);
    return 0;
}

} // namespace

player_page *player_host_page() { return page(); }

i32 player_page_host_build() {
    struct app_ui_state &s = ui();
    gfx_rect player_rect = layout_rect(43);
    window *player = window_create(TAG_PLAYER_WINDOW, &player_rect, 0, 0);
    s.player_window = player;
    if (player != nullptr) {
        widget_set_paint_handler(&player->w, player_window_paint);
        widget_set_layout_handler(&player->w, layout_rect_copy<43>);
        dialog_soft_keys(player, nullptr, nullptr, player_left_key, player_right_key, nullptr, nullptr);
        ui_event_connect(&player->w, UI_EV_MENU_SHOWN, nullptr, on_player_menu_shown, 0);
        gfx_rect control = layout_rect(78);
        char skin[256];
        skin_image_dir(skin, sizeof skin);
        const struct app_size_config *size = app_size_config_get();
        player_page *p = player_page_create(TAG_PLAYER_PAGE, &player->w, &control, 1, 0, nullptr, skin, size->font5,
                                            size->font6);
        if (p != nullptr) {
            widget_set_layout_handler(&p->w, layout_rect_copy<78>);
            s.player_control = &p->w;
        }
    }
    gfx_rect list_rect = layout_rect(1);
    list_widget *list = list_create(TAG_PLAYLIST, s.main_window != nullptr ? &s.main_window->w : nullptr, &list_rect,
                                    0, 0);
    s.playlist = list;
    if (list == nullptr) return 1;
    widget_add_style(&list->w, LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW);
    widget_set_layout_handler(&list->w, layout_rect_copy<1>);
    list_add_column(list, (s.main_window != nullptr ? s.main_window->w.width : list_rect.right) - 7,
                    WIDGET_KIND_LABEL, "");
    list_set_scrollbar_width(list, app_size_config_get()->scrollbar_width);
    list_attach_scrollbar(list, 0, LIST_SCROLLBAR_STYLE);
    return 0;
}

i32 player_page_show() {
    struct app_ui_state &s = ui();
    if (s.player_window == nullptr || s.main_window == nullptr) return 1;
    gfx_size screen{};
    gfx_screen_size(&screen);
    player_skin_load(page(), &screen);
    if (!first_use_counted) {
        first_use_counted = true;
        uac_record_event(UAC_CATEGORY_PLAYER, UAC_PLAYER_OPENED, nullptr, 0);
    }
    if (window_has_menu(s.main_window)) window_close_menu(s.main_window);
    // Shown already (a play asked for while it is open): opening it again
    // would make it its own modal child, a loop every paint would follow.
    bool open = false;
    for (window *w = s.main_window->modal_child; w != nullptr && !open; w = w->modal_child) open = w == s.player_window;
    if (!open) window_open_modal(s.player_window, s.main_window);
    if (s.player_control != nullptr) widget_set_focus(s.player_control);
    widget_invalidate(&s.player_window->w);
    return 0;
}

void player_page_release() { player_skin_free(page()); }

void player_page_close() {
    window *w = ui().player_window;
    if (w == nullptr) return;
    if (window_has_menu(w)) {
        window_close_menu(w);
        return;
    }
    window_close(w);
    player_page_release();
}

i32 playlist_row_on_activate(widget *cell, i32, void *, i32 *handled) {
    if (handled != nullptr) *handled = 1;
    list_widget *list = ui().playlist;
    widget *row = cell != nullptr ? cell->parent : nullptr;
    if (list == nullptr || row == nullptr || list_get_selected_row(list) != row) return 0;
    player_play_selected();
    return 0;
}

i32 player_play_selected() {
    list_widget *list = ui().playlist;
    i32 index = list != nullptr ? list_get_selected_index(list) : -1;
    player_page *p = page();
    if (p == nullptr) return 1;
    // The entry now playing goes on; any other row (or a stopped or paused
    // one) starts.
    if (index >= 0 && !player_is_playing_index(p, index)) player_control(p, PLAYER_CMD_PLAY, index);
    return player_page_show();
}

void player_panel_exit() {
    player_control(page(), PLAYER_CMD_STOP, 0);
    window *w = ui().player_window;
    if (w != nullptr && window_has_menu(w)) window_close_menu(w);
    player_page_close();
    uac_record_event(UAC_CATEGORY_PLAYER, UAC_PLAYER_LEFT, nullptr, 0);
}

void player_mode_choose(u32 mode) { player_set_mode(page(), mode); }
