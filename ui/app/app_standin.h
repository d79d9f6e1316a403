// Temporary: the shared UI state, sizes, layout, skins and texts until the
// modules that own them arrive; replaced by them on merge.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/gfx_values.h"
#include "ui/toolkit/widget.h"

// Declares the state record the pages share, reached through app_ui(), with the calls for sizes,
// layout, skins, the clock and network destinations that work beside it. It holds declarations and
// no logic.
struct window;
struct label;
struct button;
struct list_widget;

struct app_ui_state_rec {
    window *main_window;
    window *player_window;
    window *floating_window;
    gfx_image *background;
    font_desc *small_font;
    font_handle *small_font_handle;
    gfx_text_style *small_style;
    gfx_image *skin[88];
    font_desc *fonts[4];
    font_handle *font_handles[4];
    gfx_text_style *styles[14];
    button *tabs[4];
    button *left_soft_key, *right_soft_key;
    label *status_label;
    widget *downloading_list;
    widget *finished_tree;
    list_widget *playlist;
    widget *player_control;
    widget *search_panel, *login_bar, *search_box, *search_button, *markup_page;
    void *menus[15];
    label *clock_label;
    widget *empty_hint;
};
app_ui_state_rec &app_ui();

// Values count on from 4: the first three tabs are 4 to 6 and their selected images 7 to 9, three
// higher. The player tab breaks that step with 10 and 11, so adding 3 does not work for it.
enum : i32 {
    SKIN_SEARCH_TAB = 4, SKIN_DOWNLOADING_TAB, SKIN_FINISHED_TAB,
    SKIN_SEARCH_TAB_SELECTED, SKIN_DOWNLOADING_TAB_SELECTED, SKIN_FINISHED_TAB_SELECTED,
    SKIN_PLAYER_TAB, SKIN_PLAYER_TAB_SELECTED,
};

i32 app_get_current_tab();
void app_set_current_tab(i32 tab);

void app_size_config(const gfx_size *screen);
i32 app_size_font(i32 n); // fonts 1 to 6
i32 app_size_scrollbar_width();

void layout_metrics_select(const gfx_size *screen);
const gfx_rect *layout_rect(i32 n);
widget_layout_fn layout_rect_handler(i32 n);

void skin_load(const gfx_size *screen);
i32 skin_image_dir(char *out, u32 size);
gfx_image *skin_load_image(const char *name, i32 kind);
void app_on_relayout(const gfx_size *screen);

void clock_text_update();
i32 size_text(u64 bytes, i32 min_unit, char *out, u32 size, i32 decimals);

struct os_network_destination {
    // Holds 16-bit units counted by name_len: the system default fills 4 of the 64 and sets
    // name_len to 4.
    u16 name[64];
    u32 name_len;
    i32 id;
};
// Id -1 gives the system default, a static entry the caller must not free; another id gives null.
const os_network_destination *os_network_destination_find(i32 id);
