// The host's media player: one piece at a time on the audio device (SDL2
// mixer's music channel), and short sounds on a channel of their own, with play, pause, resume, stop, volume, position
// and duration. Each piece started gets a serial; stop and replace move the
// serial on. When a piece plays to its end the audio thread posts
// HOST_WM_MEDIA_ENDED with that piece's serial to the main window, once; a
// stop, a pause or a replace posts nothing.
//
// Every call is for the UI thread; the end notice is the only thing done on
// the audio thread, and it only posts.
#pragma once

#include "base/kx_types.h"

enum : i32 {
    HOST_AUDIO_STOPPED = 1,
    HOST_AUDIO_PAUSED = 2,
    HOST_AUDIO_PLAYING = 3,
};

// Opens the audio device for one more user (the device is shared). 0, or 1
// with a one-line reason in why.
i32 host_audio_open(char *why, u32 why_size);
// One user fewer; the last one closes the device, silently.
void host_audio_close();

// Starts the medium read from fd (taken over: closed whatever happens) in
// place of the current piece. 0 and the new serial; 1 with a reason when it
// cannot be read or decoded, the current piece then going on as it was.
i32 host_audio_play_fd(int fd, u32 *serial, char *why, u32 why_size);

i32 host_audio_state();
// Each answers 0 when done, 1 when the state did not allow it (pause only
// while playing, resume only while paused, stop unless stopped).
i32 host_audio_pause();
i32 host_audio_resume();
i32 host_audio_stop();
// The current piece's serial (0 before any).
u32 host_audio_serial();

// Short sounds (the completion sound): a WAV read from fd (taken over) on a
// mixer channel of their own, beside the music, which goes on playing. A
// new sound replaces one still playing. 0, or 1 with a reason.
i32 host_audio_play_sound_fd(int fd, char *why, u32 why_size);
// 1 while a short sound plays.
i32 host_audio_sound_playing();

// Volume 0 to 100.
i32 host_audio_volume();
void host_audio_set_volume(i32 volume);

// Seconds into the current piece and its length; 0 when unknown.
double host_audio_position();
double host_audio_duration();
