// Program entry point. The user interface proper is not built yet: the
// program opens the phone-sized main window with an empty back buffer and
// runs its message loop. A second start finds the first through its socket,
// raises it and exits 0; without a display it says so and exits 1.
#include <cstdio>

#include "platform/host/host.h"
#include "platform/host/instance.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/input_box.h"
#include "ui/toolkit/ui_app.h"

int main()
{
    // A running instance is found through its socket and raised.
    i32 listening = instance_listen();
    if (listening == 2) return instance_send(INSTANCE_OP_RAISE, 0, nullptr, 0, nullptr) == 0 ? 0 : 1;
    char why[256] = {0};
    if (host_init(HOST_SDL, why, sizeof why) != 0) {
        std::fprintf(stderr, "brivane: %s\n", why);
        instance_stop();
        return 1;
    }
    ce_app *app = ce_app_create(nullptr, nullptr);
    ui_startup *start = app != nullptr ? ui_app_create(app) : nullptr;
    if (start == nullptr) {
        std::fprintf(stderr, "brivane: the main window cannot be made\n");
        instance_stop();
        host_uninit();
        ce_app_destroy(app);
        return 1;
    }
    // Edit boxes ask for their text through the host's input dialog.
    editbox_set_input_dialog(ce_input_box);
    i32 code = host_run();
    instance_stop();
    ui_app_destroy(start);
    ce_app_destroy(app);
    host_uninit();
    return code;
}
