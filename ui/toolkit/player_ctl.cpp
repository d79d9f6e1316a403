#include "ui/toolkit/player_ctl.h"

#include <cstring>
#include <new>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "platform/host/host.h"
#include "platform/host/host_audio.h"

namespace {

// Set by the last successful creation.
player_end_fn end_callback = nullptr;
void *end_user = nullptr;
// The serial of the last piece whose end was reported, so a piece ends once.
u32 ended_piece = 0;

i64 to_microseconds(double seconds) { return (i64)(seconds * 1000000.0); }

i32 step_volume(player_ctl *ctl, i32 delta) {
    if (ctl == nullptr) return -1;
    host_audio_set_volume(host_audio_volume() + delta);
    return 0;
}

} // namespace

player_ctl *player_ctl_create(void *, void *user, player_end_fn end) {
    player_ctl *ctl = new (std::nothrow) player_ctl{0};
    if (ctl == nullptr) return nullptr;
    char why[256];
    if (host_audio_open(why, sizeof why) != 0) {
        host_message_box("error", why);
        delete ctl;
        return nullptr;
    }
    ctl->ok = 1;
    end_callback = end;
    end_user = user;
    return ctl;
}

void player_ctl_destroy(player_ctl *ctl) {
    if (ctl == nullptr) return;
    player_ctl_stop(ctl);
    if (ctl->ok) host_audio_close();
    delete ctl;
}

i32 player_ctl_open(player_ctl *ctl, const char *path) {
    if (ctl == nullptr || path == nullptr) return -1;
    // The player takes at most 255 UTF-16 units; a longer path is refused
    // whole rather than cut to a name that is not the file asked for.
    u32 units = 0;
    if (kx_gbk_to_ucs2(path, (u32)std::strlen(path), nullptr, &units) != 0 || units == 0 ||
        units > PLAYER_MAX_PATH_UNITS)
        return -1;
    kx_file_handle file = KX_FILE_INVALID;
    if (kx_ui_fs_open_read(path, &file) != 0 || file == KX_FILE_INVALID) return -1;
    char why[256];
    return host_audio_play_fd((int)file, nullptr, why, sizeof why) == 0 ? 0 : -1;
}

i32 player_ctl_pause(player_ctl *ctl) {
    if (ctl == nullptr) return -1;
    return host_audio_pause() == 0 ? 0 : -1;
}

i32 player_ctl_resume(player_ctl *ctl) {
    if (ctl == nullptr) return -1;
    host_audio_resume();
    return 0;
}

i32 player_ctl_stop(player_ctl *ctl) {
    if (ctl == nullptr) return -1;
    host_audio_stop();
    return 0;
}

i32 player_ctl_volume_up(player_ctl *ctl, i32, i32) { return step_volume(ctl, PLAYER_VOLUME_UP_STEP); }

i32 player_ctl_volume_down(player_ctl *ctl, i32, i32) { return step_volume(ctl, -PLAYER_VOLUME_DOWN_STEP); }

i32 player_ctl_get_volume(player_ctl *ctl) {
    if (ctl == nullptr) return -1;
    return host_audio_volume();
}

i32 player_ctl_report_volume(player_ctl *ctl, player_volume_fn callback) {
    if (ctl == nullptr || callback == nullptr) return 0;
    callback(end_user, host_audio_volume(), 100, &end_user);
    return 0;
}

i32 player_ctl_poll(player_ctl *) { return 0; }

i64 player_ctl_get_position(player_ctl *ctl) {
    return ctl != nullptr ? to_microseconds(host_audio_position()) : 0;
}

i64 player_ctl_get_duration(player_ctl *ctl) {
    return ctl != nullptr ? to_microseconds(host_audio_duration()) : 0;
}

void player_ctl_media_ended(u32 serial) {
    // A stop or a newer piece has moved the serial on: that end is stale.
    if (serial == 0 || serial != host_audio_serial() || serial == ended_piece) return;
    ended_piece = serial;
    if (end_callback != nullptr) end_callback(end_user, 0);
}
