// The probe program: the scene of probe_scene.h in a real SDL window.
//   host_probe              show the scene; a second start raises the first and exits 0
//   host_probe --send TEXT  send TEXT to the running probe as a copy-data frame
//   host_probe --dump PATH  have the running probe write its back buffer and quit
//   host_probe --state      print "focus=N keyboard=K": the focused box and
//                           whether the window has the keyboard focus
// With BRIVANE_PROBE_REPAINT set the probe repaints all the time.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/host.h"
#include "platform/host/instance.h"
#include "tests/toolkit/probe/probe_scene.h"

namespace {

// The state is read on the UI thread after every key handled before it, so a
// script can wait for each key to take effect before it sends the next.
intptr_t probe_copy_data(uintptr_t wparam, const host_copydata *block) {
    if (block->data != PROBE_DATA_STATE) return probe_scene_copy_data(wparam, block);
    return 0x100 | probe_scene_focus() << 1 | (SDL_GetKeyboardFocus() != nullptr ? 1 : 0);
}

// The display went away: the host ends the process after this.
void end_without_display() {
    instance_stop();
    std::printf("host_probe: shut down in order\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--state") == 0) {
        u32 answer = 0;
        if (instance_send(HOST_WM_COPYDATA, PROBE_DATA_STATE, "", 0, &answer) != 0 || (answer & 0x100) == 0) return 1;
        std::printf("focus=%u keyboard=%u\n", (answer >> 1) & 0x7f, answer & 1);
        return 0;
    }
    if (argc == 3 && (std::strcmp(argv[1], "--send") == 0 || std::strcmp(argv[1], "--dump") == 0)) {
        u32 data = argv[1][2] == 's' ? PROBE_DATA_TEXT : PROBE_DATA_DUMP;
        u32 answer = 0;
        if (instance_send(HOST_WM_COPYDATA, data, argv[2], (u32)std::strlen(argv[2]), &answer) != 0) return 1;
        return answer == 1 ? 0 : 1;
    }
    i32 listening = instance_listen();
    if (listening != 0) {
        u32 answer = 0;
        i32 rc = listening == 2 ? instance_send(INSTANCE_OP_RAISE, 0, nullptr, 0, &answer) : 1;
        // A first instance still opening its window refuses the request (it
        // listens before its window exists): not raised.
        if (rc == 0 && answer == 0xffffffffu) rc = 1;
        if (rc == 0) std::printf("host_probe: raised the running instance\n");
        return rc == 0 ? 0 : 1;
    }
    char why[256] = {0};
    if (host_init(HOST_SDL, why, sizeof why) != 0) {
        std::fprintf(stderr, "host_probe: %s\n", why);
        instance_stop();
        return 1;
    }
    ce_app *app = ce_app_create(nullptr, probe_copy_data);
    ui_startup *start = app != nullptr ? ui_app_create(app) : nullptr;
    if (start == nullptr || probe_scene_build() != 0) return 1;
    if (std::getenv("BRIVANE_PROBE_REPAINT") != nullptr && probe_scene_keep_painting() != 0) return 1;
    host_set_lost_display_fn(end_without_display);
    i32 code = host_run();
    instance_stop();
    ui_app_destroy(start);
    ce_app_destroy(app);
    host_uninit();
    // Reached only through the orderly shut-down (not through exit()).
    std::printf("host_probe: shut down in order\n");
    return code;
}
