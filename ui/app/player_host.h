// The player tab and the player panel: the playlist of tab 3 (its rows hold
// the player's entries), the player window that shows the player page over
// the main window, its soft keys and menu, and the commands of the player
// tab's menu. UI thread only.
#pragma once

#include "base/kx_types.h"

struct widget;
struct player_page;

// Builds the player window (hidden), the player page in it and the playlist
// in the main window; 1 when the playlist cannot be made.
i32 player_page_host_build();
// The player page, or null before the host was built.
player_page *player_host_page();

// Loads the player's skin for the screen, counts the player's first use,
// opens the player window over the main window and focuses the page.
// 1 when there is no player window.
i32 player_page_show();
// Closes the player window (an open menu first) and frees its skin images.
void player_page_close();
// Frees the player's skin images.
void player_page_release();

// Action on a playlist row: plays the row unless it is the one playing, then
// shows the player.
i32 playlist_row_on_activate(widget *cell, i32 event_id, void *data, i32 *handled);
// "播放当前曲目": the selected row unless it already plays, and the player.
i32 player_play_selected();
// "退出" of the player panel: stops, closes the panel, records the use.
void player_panel_exit();
// Play modes 0 to 3 from either menu.
void player_mode_choose(u32 mode);
