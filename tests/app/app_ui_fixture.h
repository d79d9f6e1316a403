// The program on the null host, past its splash, for tests of the pages and
// dialogs: keys, pumping with a bound, the screen written to build/.../screens/
// and the settings the tests change put back.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/host.h"
#include "platform/host/host_input.h"
#include "platform/host/host_shell.h"
#include "taskmgr/ovk_api.h"
#include "tests/app/app_env.h"
#include "ui/app/app_start.h"
#include "ui/app/app_ui_state.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

class app_ui_fixture : public ::testing::Test {
  protected:
    std::string screen_size = "240x320";

    // The program at that screen size with that search service and those
    // settings (the pages and the member session read them when they are
    // built, so a change takes a start).
    void start(const char *size, const std::string &service = "",
               const std::vector<std::pair<std::string, std::string>> &settings = {}) {
        screen_size = size;
        app_test_home();
        setenv("BRIVANE_SCREEN", size, 1);
        host_input_use(HOST_INPUT_SCRIPTED);
        host_input_script_clear();
        host_shell_use(HOST_SHELL_SCRIPTED);
        host_shell_script_clipboard(nullptr);
        for (int round = 0; round < 2; round++) {
            ASSERT_EQ(0, app_open(HOST_NULL));
            host_null_advance(SPLASH_TIMER_MS);
            pump();
            ASSERT_NE(nullptr, app_ui_state()->main_window);
            std::vector<std::pair<std::string, std::string>> wanted = settings;
            wanted.emplace_back("ui.search_service", service);
            bool same = true;
            for (const auto &[name, value] : wanted) {
                char now[256] = {0};
                ovk_get_string_setting(name.c_str(), now);
                same = same && value == now;
            }
            if (same) break;
            for (const auto &[name, value] : wanted)
                ASSERT_EQ(0, ovk_set_string_setting(name.c_str(), value.c_str())) << name;
            app_close();
        }
    }
    void TearDown() override {
        app_close();
        unsetenv("BRIVANE_SCREEN");
        host_input_script_clear();
        host_shell_use(HOST_SHELL_SYSTEM);
    }

    static void pump() {
        for (int i = 0; i < 8; i++) host_pump();
    }
    static void key(u32 vk) {
        host_null_key(vk, true);
        host_null_key(vk, false);
        pump();
    }
    static void enter() { key(13); }
    static void left_soft() { key(112); }
    static void right_soft() { key(113); }
    // Pumps until the condition holds (bounded).
    static bool pump_until(const std::function<bool()> &done, int ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            host_pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The last of the main window's modal chain (the dialog on top), or the
    // main window itself.
    static window *top_window() {
        window *main = app_ui_state()->main_window;
        return main != nullptr ? window_modal_end(main) : nullptr;
    }
    void save(const std::string &page) {
        mkdir(BRIVANE_SCREENS_DIR, 0755);
        std::string path = std::string(BRIVANE_SCREENS_DIR) + "/" + page + "-" + screen_size + ".png";
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect all{0, 0, s.width, s.height};
        ce_host_paint(&all);
        ASSERT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp, path.c_str())) << path;
    }
};
