// The UI's one shared record (app_ui_state): its windows, pages, fonts, text
// styles and every skin image; the current tab; the size configuration chosen
// once from the start-up screen (app_size_config); the loading of the skin
// set for the screen; and the background and layout record that follow the
// screen's orientation (app_on_relayout).
//
// UI thread only. The record is one static instance, zero at start; the
// widgets in it are owned by their windows (made by the page builders, gone
// with the main window at exit); the images are owned by the record and live
// until skin_unload, except the background (replaced on every relayout) and
// the member avatar (replaced by the member client). Nothing here is saved.
#pragma once

#include "base/kx_types.h"
#include "ui/app/skin_names.h"
#include "ui/toolkit/gfx_types.h"

struct window;
struct widget;
struct button;
struct label;
struct list_widget;
struct tree_widget;
struct minihtml_page;
struct menu_item;
struct font_desc;
struct font_handle;
struct gfx_text_style;
struct gfx_image;

// Text styles of the record, in order (the small style has a slot of its own).
enum : i32 {
    TEXT_STYLE_1_WHITE = 0,
    TEXT_STYLE_1_BLACK,
    TEXT_STYLE_1_GREY,
    TEXT_STYLE_1_BLUE,
    TEXT_STYLE_1_GREEN,
    TEXT_STYLE_1_RED,
    TEXT_STYLE_2_BLACK,
    TEXT_STYLE_2_GREY,
    TEXT_STYLE_3_BLUE,
    TEXT_STYLE_3_RED,
    TEXT_STYLE_3_GREEN,
    TEXT_STYLE_4_GREY,
    TEXT_STYLE_4_GREEN,
    TEXT_STYLE_4_RED,
    TEXT_STYLE_COUNT, // 14
};

enum : i32 {
    APP_TAB_SEARCH = 0,
    APP_TAB_DOWNLOADING = 1,
    APP_TAB_FINISHED = 2,
    APP_TAB_PLAYER = 3,
    APP_MENU_SLOTS = 15,
};

struct app_ui_state {
    window *main_window;
    window *player_window;
    window *floating_window; // no code makes one; stays null
    gfx_image *background;   // full-screen, for the current orientation
    font_desc *small_font;   // size 16
    font_handle *small_font_handle;
    gfx_text_style *small_style; // 0xff01427e, centred
    gfx_image *skin[SKIN_SLOT_COUNT];
    font_desc *fonts[4]; // app_size_config sizes 1 to 4
    font_handle *font_handles[4];
    gfx_text_style *styles[TEXT_STYLE_COUNT];
    button *tabs[4];
    button *left_soft_key;
    button *right_soft_key;
    label *status_label;
    list_widget *downloading_list;
    tree_widget *finished_tree;
    list_widget *playlist;
    widget *player_control;
    widget *search_panel;
    widget *login_bar;
    button *search_box;
    button *search_button;
    minihtml_page *markup_page;
    menu_item *menus[APP_MENU_SLOTS];
    label *clock_label;
    widget *empty_hint;
};

// The record. (Declared with the record's own name; write `struct
// app_ui_state` where the type is meant.)
struct app_ui_state *app_ui_state();

i32 app_get_current_tab();
void app_set_current_tab(i32 tab);

// ---- size configuration ----

struct app_size_config {
    i32 size_class;      // 4 up to 240x320, 5 for 480x800, 0 otherwise
    i32 font_size_title; // font 1
    i32 font2, font3, font4;
    i32 font5, font6; // the player control's
    i32 scrollbar_width;
    char image_dir_name[16]; // "images\" under the resource folder
};

// Fills the size configuration for the start-up screen {w, h} (not changed
// when the screen later rotates): 4/14/12/11/13/12/12/7 up to 240x320 in
// either orientation, 5/24/19/16/23/20/25/24 for exactly 480x800 or 800x480,
// all 0 otherwise; image_dir_name "images\" always.
void app_size_config(const gfx_size *screen);
const struct app_size_config *app_size_config_get();

// ---- skins ----

// The skin folder: the resource folder, then "image_240_320\" for size class
// 4, "image_480_800\" for class 5, nothing for any other class. Writes it
// into out (cut to fit) and returns its length; 0 when the resource folder
// is not known.
u32 skin_image_dir(char *out, u32 size);
// One image from the skin folder: kind 1 BMP, any other kind JPEG; null
// when the file cannot be read.
gfx_image *skin_load_image(const char *file_name, i32 kind);
// A strip: the BMP tiled across a 32-bit image 50 pixels wide and as high as
// the source (tiled downwards to 92 high when down is 1, as wide as the
// source); null when the file cannot be read.
gfx_image *skin_make_strip(const char *file_name, i32 down);
// The navigator image and the member images (navigator from the resource
// folder + image_dir_name; the rest from the resource folder + "member\");
// clears the avatar slot.
void skin_load_common();
// Loads the skin set for the screen (by its exact size) into the record:
// the common images, then every other slot from the skin folder. A file
// that cannot be read leaves its slot empty. 0, or 1 for a null size.
i32 skin_load(const gfx_size *screen);
// Frees every image of the record (at exit, and before a second skin_load).
void skin_unload();

// Background and orientation after a size change: widths 176, 240, 360, 480
// select the portrait record and "background.jpg"; 320, 640, 800 the
// landscape record and "background_cross.jpg"; any other width frees the
// background and changes nothing else. Also the toolkit's relayout handler.
void app_on_relayout(const gfx_size *screen);
