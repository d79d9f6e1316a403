// The player page: a skinned widget (kind 276) that plays the playlist of
// finished audio files through the media-player control in one of four play
// modes, and draws the previous, current and next titles with the track
// counter, a progress bar with elapsed and total time, a volume bar and the
// previous, play/pause and next buttons. Images missing from the skin folder
// are drawn as plain shapes, so the page works with any skin set.
//
// UI thread only. The page is a child of its parent (destroyed with it); it
// owns its entries, fonts, images and the control.
#pragma once

#include "base/kx_types.h"
#include "ui/app/player/player_list.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/gfx_values.h"
#include "ui/toolkit/widget.h"

struct player_ctl;

enum : i32 {
    WIDGET_KIND_PLAYER = 276,
    PLAYER_SLOTS = 19,
    PLAYER_TIMER_ID = 8192,
    PLAYER_TIMER_MS = 1000,
    UI_EV_VOLUME_UP = 535,
    UI_EV_VOLUME_DOWN = 536,
};

enum : i32 {
    PLAYER_CMD_PLAY_PATH = 0,
    PLAYER_CMD_STOP = 1,
    PLAYER_CMD_PAUSE = 2,
    PLAYER_CMD_RESUME = 3,
    PLAYER_CMD_PLAY = 4, // a position, or -1 for the next
    PLAYER_CMD_PREVIOUS = 5,
    PLAYER_CMD_VOLUME_UP = 6,
    PLAYER_CMD_VOLUME_DOWN = 7,
};

// The skin images, in the order of their roles.
enum : i32 {
    PIMG_PLAY, PIMG_PLAY_DOWN, PIMG_PAUSE, PIMG_PAUSE_DOWN, PIMG_NEXT, PIMG_NEXT_DOWN,
    PIMG_PREV, PIMG_PREV_DOWN, PIMG_SPEAKER, PIMG_PANE_LEFT, PIMG_PANE_MIDDLE, PIMG_PANE_RIGHT,
    PIMG_VOL_LEFT, PIMG_VOL_MIDDLE, PIMG_VOL_RIGHT, PIMG_VOL_FILL, PIMG_VOL_KNOB, PIMG_KNOB,
    PIMG_BAR_LEFT, PIMG_BAR_MIDDLE, PIMG_BAR_RIGHT, PIMG_FILL_LEFT, PIMG_FILL_MIDDLE, PIMG_FILL_RIGHT,
    PIMG_TITLE_BG, PIMG_HIGHLIGHT, PIMG_HIGHLIGHT_CROSS,
    PIMG_COUNT
};

struct player_page {
    widget w;
    button *prev_button, *next_button, *play_button;
    player_list list;
    i32 volume, volume_max;
    u32 time_timer_on;
    char skin_folder[256];
    font_desc *fonts[2];
    font_handle *font_handles[2];
    gfx_text_style *styles[2];
    gfx_rect layouts[2][PLAYER_SLOTS]; // portrait, landscape
    const gfx_rect *layout;            // the current one
    gfx_image *images[PIMG_COUNT];
    // Buttons, speaker and knobs shrunk for a smaller record (a turned
    // screen); null where the image is drawn as loaded.
    gfx_image *fitted[PIMG_COUNT];
    gfx_image *background;
    i32 landscape;
    // Path of the entry whose file the control holds (opened last); empty
    // when it holds none of the list's files. The times are shown only for it.
    char medium[256];
};

player_page *player_page_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style,
                                void *control_host, const char *skin_folder, i32 title_size,
                                i32 current_size);
// The image set for the screen size, then the background (the player window opens).
void player_skin_load(player_page *page, const gfx_size *screen);
// Background, layout record and highlight for the current screen width; also
// the page's size handler.
void player_skin_background(player_page *page);
// Every skin image freed (the player window closes).
void player_skin_free(player_page *page);

player_entry *player_add_path(player_page *page, const char *path);
void player_remove_path(player_page *page, const char *path, i32 position);
i32 player_rename_path(player_page *page, const char *old_path, const char *new_path);
i32 player_control(player_page *page, i32 command, intptr_t argument);
void player_set_mode(player_page *page, u32 mode);
u32 player_get_state(player_page *page);
i32 player_is_playing_index(player_page *page, i32 position);
void player_enter(player_page *page);
player_entry *player_entry_at(player_page *page, i32 position);
const char *player_entry_path(const player_entry *e);
void player_entry_title(const player_entry *e, char *out, u32 size);
u32 player_entry_fresh(const player_entry *e);

// The layout record of a screen size (portrait or landscape); 0, or 1 when
// the size has no record of that orientation.
i32 player_layout_for(i32 width, i32 height, i32 landscape, gfx_rect out[PLAYER_SLOTS]);
// The elapsed and total times as the page shows them ("%02d:%02d"); 00:00
// when the control holds no file of the list.
void player_shown_times(player_page *page, char *elapsed, char *total, u32 size);
// "%02d:%02d" of microseconds.
void player_time_text(i64 microseconds, char *out, u32 size);
// Length of the progress fill: position x track / duration, less 4/3 of the
// fill's left cap, kept within 0 and the track.
i32 player_progress_fill(i64 position, i64 duration, i32 track_left, i32 track_right, i32 cap_width);
// Right edge of the volume knob.
i32 player_volume_knob_right(i32 volume, i32 volume_max, const gfx_rect *slots, i32 knob_width);

// The current title with its counter, "title-%d/%d"; empty without a current entry.
void player_current_text(player_page *page, char *out, u32 size);

// The paint handler of a playlist row whose user data is its player_entry.
void player_playlist_row_paint(widget *row, gfx_image *surface, const gfx_rect *clip);
