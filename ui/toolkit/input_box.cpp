#include "ui/toolkit/input_box.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/kx_codepage.h"
#include "platform/host/host_input.h"
#include "ui/toolkit/ui_app.h"

const input_box_rects input_box_layouts[4] = {
    {{20, 20, 210, 36}, {20, 50, 210, 112}, {230, 50, 300, 76}, {230, 86, 300, 112}},
    {{20, 20, 220, 36}, {20, 50, 220, 160}, {34, 176, 104, 202}, {136, 176, 206, 202}},
    {{30, 30, 600, 60}, {30, 80, 600, 236}, {630, 80, 770, 136}, {630, 180, 770, 236}},
    {{30, 30, 450, 60}, {30, 80, 450, 474}, {66, 504, 206, 560}, {274, 504, 414, 560}},
};

namespace {

// The one dialog's state: the caller's arguments and the last layout.
struct input_box_state {
    char *buffer;
    i32 *length;
    i32 type;
    i32 max_len;
    input_box_dialog dialog;
};

input_box_state state{};

// GBK text to UTF-8; empty when it has no UTF-8 form (the field then starts empty).
std::string gbk_to_utf8(const char *gbk, size_t len) {
    std::string src(gbk, len);
    u32 need = 0;
    if (src.empty() || kx_gbk_to_utf8(src.c_str(), (u32)src.size(), nullptr, &need) != 0) return std::string();
    std::vector<char> out(need + 1);
    u32 size = need + 1;
    if (kx_gbk_to_utf8(src.c_str(), (u32)src.size(), out.data(), &size) != 0) return std::string();
    return std::string(out.data(), size);
}

u32 utf8_chars(const std::string &text) {
    u32 n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n;
}

bool all_digits(const std::string &text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A refused answer is said so, with the reason, so that a pasted text is not
// lost without a word; the old text stays. Host texts are UTF-8.
i32 refuse(const char *reason) {
    std::string text = std::string(reason) + "\n原来的文字未改。";
    host_message_box("输入未被接受", text.c_str());
    return 0;
}

i32 refuse_too_long() {
    std::string reason = "文字太长: 最多 " + std::to_string(state.max_len) + " 个字节 (一个汉字占 2 个字节)。";
    return refuse(reason.c_str());
}

// The answer into the caller's buffer. A text the buffer cannot take whole
// (more characters or GBK bytes than max_len, no GBK form, not digits where
// digits were asked for) is refused and the old text stays: cutting it would
// hand back something the user never typed as if it had been accepted.
i32 accept(const std::string &answer) {
    if (answer.empty()) {
        state.buffer[0] = '\0';
        *state.length = 0;
        return 1;
    }
    const char *unsaveable = "文字中有无法保存的字符。";
    if (answer.find('\0') != std::string::npos) return refuse(unsaveable);
    if (utf8_chars(answer) > (u32)state.max_len) return refuse_too_long();
    if (state.type == INPUT_BOX_DIGITS && !all_digits(answer)) return refuse("这里只能输入数字 0-9。");
    u32 need = 0;
    if (kx_utf8_to_gbk(answer.c_str(), (u32)answer.size(), nullptr, &need) != 0) return refuse(unsaveable);
    if (need > (u32)state.max_len) return refuse_too_long();
    std::vector<char> gbk(need + 1);
    u32 size = need + 1;
    if (kx_utf8_to_gbk(answer.c_str(), (u32)answer.size(), gbk.data(), &size) != 0) return refuse(unsaveable);
    std::memcpy(state.buffer, gbk.data(), size);
    state.buffer[size] = '\0';
    *state.length = (i32)size;
    return 1;
}

i32 host_kind_of(i32 type) {
    switch (type) {
    case INPUT_BOX_DIGITS: return HOST_INPUT_DIGITS;
    case INPUT_BOX_PASSWORD: return HOST_INPUT_PASSWORD;
    default: return HOST_INPUT_PLAIN;
    }
}

} // namespace

i32 input_box_layout_index(i32 width, i32 height) {
    if (width == 800 && height == 480) return 2;
    if (width == 480 && height == 800) return 3;
    return width > height ? 0 : 1;
}

void input_box_layout(input_box_dialog *dialog, i32 width, i32 height) {
    if (dialog == nullptr) return;
    dialog->width = width;
    dialog->height = height;
    dialog->frame = {0, 0, width, height};
    dialog->controls = input_box_layouts[input_box_layout_index(width, height)];
}

void input_box_position_changed(input_box_dialog *dialog, i32 cx, i32 cy) {
    if (dialog == nullptr) return;
    if (cx == dialog->height && cy == dialog->width) input_box_layout(dialog, cx, cy);
}

i32 input_box_run(char *buffer, i32 *length, const char *prompt, i32 type, i32 max_len) {
    if (buffer == nullptr || length == nullptr || max_len <= 0) return 0;
    ui_app *app = ui_app_get();
    if (app == nullptr || app->host == nullptr || app->screen == nullptr || !app->screen->main_window) return 0;
    state.buffer = buffer;
    state.length = length;
    state.type = type;
    state.max_len = max_len;
    gfx_size screen{0, 0};
    gfx_screen_size(&screen);
    input_box_layout(&state.dialog, screen.width, screen.height);

    std::string prompt_text = prompt != nullptr ? gbk_to_utf8(prompt, std::strlen(prompt)) : std::string();
    std::string text = gbk_to_utf8(buffer, strnlen(buffer, (size_t)max_len));
    host_input_request request{"My Dialog", prompt_text.c_str(), text.c_str(), "确定", "取消",
                               host_kind_of(type), state.dialog.width, state.dialog.height,
                               host_window_native_id()};
    std::string answer;
    if (host_input_run(&request, &answer) != HOST_INPUT_OK) return 0;
    return accept(answer);
}

i32 ce_input_box(char *buffer, i32 *length, const char *prompt, i32 type, i32 max_len) {
    return input_box_run(buffer, length, prompt, type, max_len);
}

const input_box_dialog *input_box_current() { return &state.dialog; }
