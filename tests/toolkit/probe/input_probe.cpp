// The text-input probe: the main window in a real SDL window, then one text
// input through the real dialog over it. Prints the result, the length, the
// text (as UTF-8) that came back into the GBK buffer, and whether the dialog
// had a main window to stand over.
#include <cstdio>
#include <cstring>

#include "base/kx_codepage.h"
#include "platform/host/host.h"
#include "platform/host/host_input.h"
#include "ui/toolkit/input_box.h"
#include "ui/toolkit/ui_app.h"

int main() {
    char why[256] = {0};
    if (host_init(HOST_SDL, why, sizeof why) != 0) {
        std::fprintf(stderr, "input_probe: %s\n", why);
        return 1;
    }
    ce_app *app = ce_app_create(nullptr, nullptr);
    ui_startup *start = app != nullptr ? ui_app_create(app) : nullptr;
    if (start == nullptr) return 1;
    host_pump();
    host_input_use(HOST_INPUT_ZENITY);
    // "旧文本" in, prompt "请输入文件名:".
    char buffer[33] = "\xBE\xC9\xCE\xC4\xB1\xBE";
    i32 length = 6;
    i32 result = input_box_run(buffer, &length, "\xC7\xEB\xCA\xE4\xC8\xEB\xCE\xC4\xBC\xFE\xC3\xFB:", INPUT_BOX_TEXT, 32);
    char utf8[128];
    u32 size = sizeof utf8;
    if (length == 0 || kx_gbk_to_utf8(buffer, (u32)std::strlen(buffer), utf8, &size) != 0) utf8[0] = '\0';
    std::printf("result=%d length=%d text=%s attached=%d\n", result, length, utf8, host_window_native_id() != 0);
    ui_app_destroy(start);
    ce_app_destroy(app);
    host_uninit();
    return 0;
}
