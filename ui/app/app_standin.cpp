// Temporary: the two phone-service and notice functions the main window uses
// before their modules arrive; removed when they do.
#include <cstdio>
#include <ctime>

#include "ui/app/app_notice.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/os_services.h"
#include "ui/toolkit/controls.h"

void clock_text_update() {
    label *l = app_ui_state()->clock_label;
    if (l == nullptr) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour, tm.tm_min);
    label_set_text(l, text);
    widget_invalidate(&l->w);
}

const os_network_destination *os_network_destination_find(i32 id) {
    static os_network_destination system_default{{0x7cfb, 0x7edf, 0x9ed8, 0x8ba4}, 4, -1};
    return id == -1 ? &system_default : nullptr;
}
