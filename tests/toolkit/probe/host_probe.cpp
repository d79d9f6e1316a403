// The probe program: the scene of probe_scene.h in a real SDL window.
//   host_probe              show the scene; a second start raises the first and exits 0
//   host_probe --send TEXT  send TEXT to the running probe as a copy-data frame
//   host_probe --dump PATH  have the running probe write its back buffer and quit
#include <cstdio>
#include <cstring>

#include "platform/host/host.h"
#include "platform/host/instance.h"
#include "tests/toolkit/probe/probe_scene.h"

int main(int argc, char **argv) {
    if (argc == 3 && (std::strcmp(argv[1], "--send") == 0 || std::strcmp(argv[1], "--dump") == 0)) {
        u32 data = argv[1][2] == 's' ? PROBE_DATA_TEXT : PROBE_DATA_DUMP;
        u32 answer = 0;
        if (instance_send(HOST_WM_COPYDATA, data, argv[2], (u32)std::strlen(argv[2]), &answer) != 0) return 1;
        return answer == 1 ? 0 : 1;
    }
    i32 listening = instance_listen();
    if (listening != 0) {
        i32 rc = listening == 2 ? instance_send(INSTANCE_OP_RAISE, 0, nullptr, 0, nullptr) : 1;
        if (rc == 0) std::printf("host_probe: raised the running instance\n");
        return rc == 0 ? 0 : 1;
    }
    char why[256] = {0};
    if (host_init(HOST_SDL, why, sizeof why) != 0) {
        std::fprintf(stderr, "host_probe: %s\n", why);
        instance_stop();
        return 1;
    }
    ce_app *app = ce_app_create(nullptr, probe_scene_copy_data);
    ui_startup *start = app != nullptr ? ui_app_create(app) : nullptr;
    if (start == nullptr || probe_scene_build() != 0) return 1;
    i32 code = host_run();
    instance_stop();
    ui_app_destroy(start);
    ce_app_destroy(app);
    host_uninit();
    return code;
}
