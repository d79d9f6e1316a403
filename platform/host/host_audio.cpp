#include "platform/host/host_audio.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "platform/host/host.h"

namespace {

// The mixer calls the finished hook for a natural end (on the audio thread)
// and also, synchronously, for every halt we cause ourselves (stop, replace,
// free, close). `silenced` is set around our own halts so that only a
// natural end is posted. A natural end that slipped in just before a stop is
// still posted, but with a serial the stop has already moved on from, and
// the receiver drops it.
std::atomic<bool> silenced{false};
std::atomic<u32> serial{0};
u32 users = 0;
Mix_Music *music = nullptr;
bool paused = false;
i32 volume = 50;
// The short-sound channel, reserved so nothing else takes it, and its sound.
const int sound_channel = 0;
Mix_Chunk *sound = nullptr;

void drop_sound() {
    Mix_HaltChannel(sound_channel);
    if (sound != nullptr) Mix_FreeChunk(sound);
    sound = nullptr;
}

void SDLCALL on_finished() {
    if (silenced.load()) return;
    host_post(HOST_WM_MEDIA_ENDED, serial.load(), 0);
}

// Halts and frees the current piece without an end notice.
void drop_current() {
    silenced = true;
    Mix_HaltMusic();
    if (music != nullptr) Mix_FreeMusic(music);
    silenced = false;
    music = nullptr;
    paused = false;
}

void apply_volume() { Mix_VolumeMusic(volume * MIX_MAX_VOLUME / 100); }

} // namespace

i32 host_audio_open(char *why, u32 why_size) {
    if (users > 0) {
        users++;
        return 0;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::snprintf(why, why_size, "no audio: %s", SDL_GetError());
        return 1;
    }
    // Decoders that are missing only make those formats unplayable.
    Mix_Init(MIX_INIT_MP3 | MIX_INIT_OGG | MIX_INIT_FLAC);
    if (Mix_OpenAudio(44100, MIX_DEFAULT_FORMAT, 2, 2048) != 0) {
        std::snprintf(why, why_size, "no audio device: %s", Mix_GetError());
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return 1;
    }
    Mix_HookMusicFinished(on_finished);
    Mix_ReserveChannels(1);
    apply_volume();
    users = 1;
    return 0;
}

void host_audio_close() {
    if (users == 0 || --users > 0) return;
    drop_current();
    drop_sound();
    serial++;
    Mix_HookMusicFinished(nullptr);
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

i32 host_audio_play_fd(int fd, u32 *new_serial, char *why, u32 why_size) {
    if (fd < 0) {
        std::snprintf(why, why_size, "no file");
        return 1;
    }
    if (users == 0) {
        close(fd);
        std::snprintf(why, why_size, "the audio device is not open");
        return 1;
    }
    FILE *f = fdopen(fd, "rb");
    SDL_RWops *rw = f != nullptr ? SDL_RWFromFP(f, SDL_TRUE) : nullptr;
    if (rw == nullptr) {
        if (f != nullptr) std::fclose(f);
        else close(fd);
        std::snprintf(why, why_size, "cannot read the file");
        return 1;
    }
    Mix_Music *next = Mix_LoadMUS_RW(rw, 1); // frees rw (and the file) on failure too
    if (next == nullptr) {
        std::snprintf(why, why_size, "cannot decode: %s", Mix_GetError());
        return 1;
    }
    drop_current();
    music = next;
    u32 s = ++serial;
    apply_volume();
    if (Mix_PlayMusic(music, 0) != 0) {
        std::snprintf(why, why_size, "cannot play: %s", Mix_GetError());
        drop_current();
        return 1;
    }
    if (new_serial != nullptr) *new_serial = s;
    return 0;
}

i32 host_audio_play_sound_fd(int fd, char *why, u32 why_size) {
    if (fd < 0) {
        std::snprintf(why, why_size, "no file");
        return 1;
    }
    if (users == 0) {
        close(fd);
        std::snprintf(why, why_size, "the audio device is not open");
        return 1;
    }
    FILE *f = fdopen(fd, "rb");
    SDL_RWops *rw = f != nullptr ? SDL_RWFromFP(f, SDL_TRUE) : nullptr;
    if (rw == nullptr) {
        if (f != nullptr) std::fclose(f);
        else close(fd);
        std::snprintf(why, why_size, "cannot read the file");
        return 1;
    }
    Mix_Chunk *next = Mix_LoadWAV_RW(rw, 1); // frees rw (and the file) in every case
    if (next == nullptr) {
        std::snprintf(why, why_size, "cannot decode: %s", Mix_GetError());
        return 1;
    }
    drop_sound();
    sound = next;
    if (Mix_PlayChannel(sound_channel, sound, 0) < 0) {
        std::snprintf(why, why_size, "cannot play: %s", Mix_GetError());
        drop_sound();
        return 1;
    }
    return 0;
}

i32 host_audio_sound_playing() { return users > 0 && Mix_Playing(sound_channel) ? 1 : 0; }

i32 host_audio_state() {
    if (users == 0 || music == nullptr || !Mix_PlayingMusic()) return HOST_AUDIO_STOPPED;
    return paused ? HOST_AUDIO_PAUSED : HOST_AUDIO_PLAYING;
}

i32 host_audio_pause() {
    if (host_audio_state() != HOST_AUDIO_PLAYING) return 1;
    Mix_PauseMusic();
    paused = true;
    return 0;
}

i32 host_audio_resume() {
    if (host_audio_state() != HOST_AUDIO_PAUSED) return 1;
    Mix_ResumeMusic();
    paused = false;
    return 0;
}

i32 host_audio_stop() {
    if (host_audio_state() == HOST_AUDIO_STOPPED) return 1;
    // The piece stays loaded (as a stopped player keeps its medium); only
    // its serial moves on, so an end notice already on its way is dropped.
    silenced = true;
    Mix_HaltMusic();
    silenced = false;
    serial++;
    paused = false;
    return 0;
}

u32 host_audio_serial() { return serial.load(); }

i32 host_audio_volume() { return volume; }

void host_audio_set_volume(i32 v) {
    volume = v < 0 ? 0 : v > 100 ? 100 : v;
    if (users > 0) apply_volume();
}

double host_audio_position() {
    if (users == 0 || music == nullptr || host_audio_state() == HOST_AUDIO_STOPPED) return 0.0;
    double s = Mix_GetMusicPosition(music);
    return s > 0.0 ? s : 0.0;
}

double host_audio_duration() {
    if (users == 0 || music == nullptr) return 0.0;
    double s = Mix_MusicDuration(music);
    return s > 0.0 ? s : 0.0;
}
