// The player's playlist and play order: entries keyed by the MD5 of their
// path (one entry may stand in the order more than once), the previous,
// current and next positions for the four play modes, what happens at the
// end of a track, and the skipping of files that have gone missing. Playing
// itself goes through the caller's functions (file check, open, random), so
// the rules run the same with the media player and in tests.
//
// UI thread only. The list owns its entries; the order holds pointers into
// them. An entry pointer stays valid until its last occurrence is removed.
#pragma once

#include <array>
#include <map>
#include <vector>

#include "base/kx_types.h"

enum : u32 {
    PLAYER_MODE_REPEAT_ONE = 0, // "单曲循环"
    PLAYER_MODE_SEQUENCE = 1,   // "顺序播放": stops after the last
    PLAYER_MODE_LOOP = 2,       // "列表循环"
    PLAYER_MODE_RANDOM = 3,     // "随机播放"
};

enum : u32 {
    PLAYER_STATE_PLAYING = 0,
    PLAYER_STATE_STOPPED = 1,
    PLAYER_STATE_PAUSED = 2,
};

struct player_entry {
    u8 key[16];
    char path[256]; // backslashes
    u32 fresh;      // 1 when added (again); 0 once its file was found missing
    u32 unused;
    u32 occurrences;
    char title[32];
    char second_line[104];
};

struct player_io {
    // 1 when the file exists.
    i32 (*exists)(void *ctx, const char *path);
    // 0 when it started playing.
    i32 (*open)(void *ctx, const char *path);
    // A number from low to high, both included.
    i32 (*random)(void *ctx, i32 low, i32 high);
    void *ctx;
};

struct player_list {
    std::map<std::array<u8, 16>, player_entry *> entries;
    std::vector<player_entry *> order;
    i32 prev_index = -1, cur_index = -1, next_index = -1;
    u32 mode = PLAYER_MODE_LOOP;
    u32 state = PLAYER_STATE_STOPPED;
    u32 missing_count = 0;
    player_io io{};
};

void player_list_init(player_list *l, const player_io *io);
// Frees every entry.
void player_list_clear(player_list *l);

// The mode's next / previous position of cur (-1 for an empty order or a cur
// outside it).
i32 player_list_next_of(player_list *l, i32 cur);
i32 player_list_prev_of(player_list *l, i32 cur);
// prev and next again from cur in the current mode.
void player_list_recompute(player_list *l);

player_entry *player_list_add(player_list *l, const char *path);
// Removes one occurrence: the one at `position` when it is this path's, else
// the first; the current position follows its track.
void player_list_remove(player_list *l, const char *path, i32 position);
// 0, or -1 when the old path is not in the list or not in the order.
i32 player_list_rename(player_list *l, const char *old_path, const char *new_path);
player_entry *player_list_find(player_list *l, const char *path);
player_entry *player_list_at(player_list *l, i32 position);
i32 player_list_first_position(player_list *l, const player_entry *e);

// Plays `position` (-1: the next). A missing or unplayable file is skipped
// to the following position; after one pass over the order with nothing
// playable the list stops and answers -1. 0 when something plays.
i32 player_list_play(player_list *l, i32 position);
// The previous track.
i32 player_list_play_previous(player_list *l);
// What the end of the current track starts; `stop` is called when the mode
// stops or restarts the track. 1 when the list stopped, 0 when something
// plays, -1 when nothing could.
i32 player_list_track_ended(player_list *l, void (*stop)(void *ctx));

// The displayed title: the title field, else the file name after the last
// backslash up to its first point; at most size - 1 bytes.
void player_entry_display_title(const player_entry *e, char *out, u32 size);
