#include "ui/app/app_standin.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ui/toolkit/controls.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

namespace {
app_ui_state_rec state{};
i32 current_tab = 0;
i32 fonts[6] = {};
i32 scrollbar = 0;
i32 size_class = 0;
gfx_rect rects[82] = {};

template <i32 N> i32 copy_rect(void *, const gfx_rect *, gfx_rect *out) {
    *out = rects[N];
    return 0;
}
widget_layout_fn handlers[82] = {};
template <i32 N> void fill_handlers() {
    handlers[N] = copy_rect<N>;
    if constexpr (N > 0) fill_handlers<N - 1>();
}
} // namespace

app_ui_state_rec &app_ui() { return state; }
i32 app_get_current_tab() { return current_tab; }
void app_set_current_tab(i32 tab) { current_tab = tab; }

void app_size_config(const gfx_size *s) {
    if ((s->width <= 240 && s->height <= 320) || (s->width <= 320 && s->height <= 240)) {
        size_class = 4;
        i32 f[6] = {14, 12, 11, 13, 12, 12};
        std::memcpy(fonts, f, sizeof f);
        scrollbar = 7;
    } else if ((s->width == 480 && s->height == 800) || (s->width == 800 && s->height == 480)) {
        size_class = 5;
        i32 f[6] = {24, 19, 16, 23, 20, 25};
        std::memcpy(fonts, f, sizeof f);
        scrollbar = 24;
    }
}
i32 app_size_font(i32 n) { return n >= 1 && n <= 6 ? fonts[n - 1] : 0; }
i32 app_size_scrollbar_width() { return scrollbar; }

void layout_metrics_select(const gfx_size *s) {
    fill_handlers<81>();
    bool big = s->width == 480 || s->width == 800;
    if (!big) {
        rects[0] = {0, 0, 240, 22};
        rects[1] = {6, 23, 234, 286};
        rects[3] = {3, 0, 237, 265};
        rects[4] = {3, 287, 38, 320};
        rects[5] = {202, 287, 237, 320};
        rects[41] = {196, 3, 238, 21};
        rects[42] = {35, 3, 196, 23};
        rects[43] = {0, 22, 240, 320};
        for (i32 i = 0; i < 4; i++) rects[53 + i] = {47 + 38 * i, 288, 78 + 38 * i, 320};
    } else {
        rects[0] = {0, 0, 480, 40};
        rects[1] = {12, 50, 468, 727};
        rects[3] = {6, 4, 474, 692};
        rects[4] = {5, 733, 75, 800};
        rects[5] = {405, 733, 475, 800};
        rects[41] = {392, 8, 470, 36};
        rects[42] = {111, 8, 392, 36};
        rects[43] = {0, 40, 480, 800};
        for (i32 i = 0; i < 4; i++) rects[53 + i] = {85 + 75 * i, 735, 155 + 75 * i, 800};
    }
}
const gfx_rect *layout_rect(i32 n) { return n >= 0 && n < 82 ? &rects[n] : nullptr; }
widget_layout_fn layout_rect_handler(i32 n) { return n >= 0 && n < 82 ? handlers[n] : nullptr; }

i32 skin_image_dir(char *out, u32 size) {
    const char *res = ce_resource_dir();
    const char *sub = size_class == 4 ? "image_240_320\\" : size_class == 5 ? "image_480_800\\" : "";
    i32 n = std::snprintf(out, size, "%s%s", res != nullptr ? res : "", sub);
    return n < 0 || (u32)n >= size ? 0 : n;
}

gfx_image *skin_load_image(const char *name, i32 kind) {
    char dir[512];
    if (skin_image_dir(dir, sizeof dir) == 0 && ce_resource_dir() == nullptr) return nullptr;
    char path[768];
    std::snprintf(path, sizeof path, "%s%s", dir, name);
    return kind == 1 ? gfx_image_load_bmp(path, (u32)std::strlen(path), 0)
                     : gfx_image_load_jpeg(path, (u32)std::strlen(path), 0);
}

void skin_load(const gfx_size *) {
    const char *names[] = {"wimbel_btn", "download_btn", "done_btn", "wimbel_btn_select",
                           "download_btn_select", "done_btn_select", "player_btn", "player_btn_select"};
    const char *suffix = size_class == 5 ? "_480_800" : "_240_320";
    for (i32 i = 0; i < 8; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%s.bmp", names[i], suffix);
        state.skin[SKIN_SEARCH_TAB + i] = skin_load_image(name, 1);
    }
}

void app_on_relayout(const gfx_size *s) {
    gfx_image_free(state.background);
    state.background = nullptr;
    i32 w = s->width;
    if (w == 176 || w == 240 || w == 360 || w == 480) state.background = skin_load_image("background.jpg", 0);
    else if (w == 320 || w == 640 || w == 800) state.background = skin_load_image("background_cross.jpg", 0);
}

void clock_text_update() {
    if (state.clock_label == nullptr) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour, tm.tm_min);
    label_set_text(state.clock_label, text);
    widget_invalidate(reinterpret_cast<widget *>(state.clock_label));
}

i32 size_text(u64 bytes, i32 min_unit, char *out, u32 size, i32 decimals) {
    i32 unit = 0;
    u64 rem = 0;
    while (bytes >= 1024) {
        rem = bytes % 1024;
        bytes /= 1024;
        unit++;
    }
    const char *letters = "BKMGT";
    if (unit < min_unit) {
        std::snprintf(out, size, "0%c", letters[min_unit]);
        return 0;
    }
    if (decimals == 0) std::snprintf(out, size, "%llu%c", (unsigned long long)bytes, letters[unit]);
    else std::snprintf(out, size, "%llu.%llu%c", (unsigned long long)bytes, (unsigned long long)(rem * 10 / 1024), letters[unit]);
    return 0;
}

const os_network_destination *os_network_destination_find(i32 id) {
    static os_network_destination system_default{{0x7cfb, 0x7edf, 0x9ed8, 0x8ba4}, 4, -1};
    return id == -1 ? &system_default : nullptr;
}
