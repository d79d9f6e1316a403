// The media-player control behind which the player page plays finished
// audio files: open a path, pause, resume, stop, step the volume, read the
// position and duration, and be told once when a piece has played to its
// end. The host's player (platform/host/host_audio.h) does the playing; its
// end notice reaches player_ctl_media_ended on the UI thread through the main
// window's queue and becomes one call of the end callback.
//
// UI thread only. The control is owned by its creator until
// player_ctl_destroy. The end callback and its user data are process-wide:
// the last successful creation sets them.
#pragma once

#include "base/kx_types.h"

// The end callback: (user data, 0); its result is not used further.
typedef i32 (*player_end_fn)(void *user, i32 code);
// The volume report: (user data, volume, 100, address of the stored user data).
typedef i32 (*player_volume_fn)(void *user, i32 volume, i32 max, void **user_slot);

enum : i32 {
    PLAYER_MAX_PATH_UNITS = 255, // longest path the player takes, in UTF-16 units
    PLAYER_VOLUME_UP_STEP = 11,
    PLAYER_VOLUME_DOWN_STEP = 9,
    PLAYER_DEFAULT_VOLUME = 50,
};

struct player_ctl {
    i32 ok; // 1 when the audio device was opened for it
};

// A new control, or null (after showing the reason in a message box
// captioned "error"); `host` is not used.
player_ctl *player_ctl_create(void *host, void *user, player_end_fn end);
void player_ctl_destroy(player_ctl *ctl);

// Starts the file at the path (GBK, the program's form) in place of the
// current piece. 0; -1 without a control, for a path longer than
// PLAYER_MAX_PATH_UNITS or not GBK, or a file that cannot be read or played
// (the current piece then goes on).
i32 player_ctl_open(player_ctl *ctl, const char *path);
// 0 when a playing piece was paused; -1 when nothing plays.
i32 player_ctl_pause(player_ctl *ctl);
// Plays again when paused; 0.
i32 player_ctl_resume(player_ctl *ctl);
// Stops unless stopped; 0.
i32 player_ctl_stop(player_ctl *ctl);
// +11 (at most 100) / -9 (at least 0); the steps given are not used. 0.
i32 player_ctl_volume_up(player_ctl *ctl, i32 step, i32 step2);
i32 player_ctl_volume_down(player_ctl *ctl, i32 step, i32 step2);
i32 player_ctl_get_volume(player_ctl *ctl);
// Calls back with the current volume; 0 (calling nothing without a control).
i32 player_ctl_report_volume(player_ctl *ctl, player_volume_fn callback);
i32 player_ctl_poll(player_ctl *ctl);
// Microseconds; 0 without a control or when unknown.
i64 player_ctl_get_position(player_ctl *ctl);
i64 player_ctl_get_duration(player_ctl *ctl);

// The main window's handler of HOST_WM_MEDIA_ENDED: calls the end callback
// when the piece that ended is still the current one and was not ended
// before.
void player_ctl_media_ended(u32 serial);
