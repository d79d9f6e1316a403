// What the window system asks of the main window. Its close request (the
// title bar's close button, the window manager's close) reaches the
// application's main window as event 16, on the null host and through SDL, and
// ends the program only when there is no window to ask. The SDL window turns
// like the phone on its key and when the window manager gives it the turned
// size.
#include <SDL2/SDL.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/toolkit/ui_fixture.h"

namespace {

using ui_close = ui_fixture;

i32 mark_handled(widget *w, i32 id, void *data, i32 *handled) {
    record_value(w, id, data, handled);
    *handled = 1;
    return 0;
}

// A request the loop handles when it is still running (no quit came first).
bool loop_still_runs(window *win) {
    ui_event_post(ui_event_create(&win->w, 0x7777, nullptr, nullptr));
    for (int i = 0; i < 16; i++) host_pump();
    for (const seen_event &e : seen())
        if (e.id == 0x7777) return true;
    return false;
}

TEST_F(ui_close, a_close_request_reaches_the_main_window_and_leaves_the_choice_to_it) {
    struct {
        const char *what;
        bool name_the_second;
        u32 want_tag;
    } cases[] = {
        {"the window named main", true, 2},
        {"none named: the first window made", false, 1},
    };
    for (const auto &c : cases) {
        window *first = make_window(1, rect(0, 0, 240, 320));
        window *second = make_window(2, rect(0, 0, 240, 320));
        for (window *w : {first, second}) {
            ui_event_connect(&w->w, UI_EV_CLOSE, nullptr, mark_handled, 0);
            ui_event_connect(&w->w, 0x7777, nullptr, record_value, 0);
        }
        if (c.name_the_second) {
            EXPECT_EQ(0, ui_app_set_main_window(second));
        }
        EXPECT_EQ(c.name_the_second ? second : first, ui_app_main_window()) << c.what;
        seen().clear();
        host_null_close();
        pump();
        ASSERT_FALSE(seen().empty()) << c.what;
        EXPECT_EQ(c.want_tag, seen()[0].widget_tag) << c.what;
        EXPECT_EQ(UI_EV_CLOSE, seen()[0].id) << c.what;
        EXPECT_TRUE(loop_still_runs(second)) << c.what << ": the close ended the program";
        window_destroy(second);
        window_destroy(first);
        EXPECT_EQ(nullptr, ui_app_main_window()) << c.what << ": a destroyed main window is forgotten";
    }
}

TEST_F(ui_close, without_a_window_the_close_request_ends_the_loop) {
    host_null_close();
    EXPECT_EQ(0, host_run());
}

// Runs the SDL loop until something ends it, or 10 s at most (then -1).
i32 run_bounded() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> hold(m);
        if (!cv.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) host_post_quit(-1);
    });
    i32 code = host_run();
    {
        std::lock_guard<std::mutex> hold(m);
        done = true;
    }
    cv.notify_one();
    guard.join();
    return code;
}

// SDL's own close request, turned into the host's by the SDL backend. SDL's
// dummy video driver needs no display.
class sdl_close : public ::testing::Test {
  protected:
    ce_app *app = nullptr;
    ui_startup *start = nullptr;
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("BRIVANE_SCREEN", "240x320", 1);
        char why[128];
        ASSERT_EQ(0, host_init(HOST_SDL, why, sizeof why)) << why;
        app = ce_app_create(nullptr, nullptr);
        start = ui_app_create(app);
        ASSERT_NE(nullptr, start);
        seen().clear();
    }
    void TearDown() override {
        ui_app_destroy(start);
        ce_app_destroy(app);
        host_uninit();
        unsetenv("SDL_VIDEODRIVER");
        unsetenv("BRIVANE_SCREEN");
    }
};

// The close handler records the request and asks for one more event, whose
// handler ends the loop with its own code: the loop went on after the close.
i32 close_then_ask(widget *w, i32 id, void *data, i32 *handled) {
    mark_handled(w, id, data, handled);
    ui_event_post(ui_event_create(w, 0x7777, nullptr, nullptr));
    return 0;
}
i32 quit_with_seven(widget *, i32, void *, i32 *) {
    host_post_quit(7);
    return 0;
}

TEST_F(sdl_close, sdl_quit_reaches_the_main_window_as_event_16) {
    gfx_rect r{0, 0, 240, 320};
    window *win = window_create(1, &r, 1, 0);
    ASSERT_NE(nullptr, win);
    ui_event_connect(&win->w, UI_EV_CLOSE, nullptr, close_then_ask, 0);
    ui_event_connect(&win->w, 0x7777, nullptr, quit_with_seven, 0);
    SDL_Event e{};
    e.type = SDL_QUIT;
    ASSERT_EQ(1, SDL_PushEvent(&e));
    EXPECT_EQ(7, run_bounded());
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ(UI_EV_CLOSE, seen()[0].id);
    window_destroy(win);
}

std::vector<gfx_size> &relayouts() {
    static std::vector<gfx_size> v;
    return v;
}
void relayout_then_quit(const gfx_size *size) {
    relayouts().push_back(*size);
    host_post_quit(9);
}

TEST_F(sdl_close, the_rotation_key_and_a_turned_size_from_the_window_manager_turn_the_screen) {
    struct step {
        bool key; // else a size from the window manager
        i32 w, h;
    };
    struct {
        const char *what;
        std::vector<step> steps;
    } cases[] = {
        {"the rotation key", {{true, 0, 0}}},
        {"the window manager's turned size", {{false, 320, 240}}},
        {"another size first changes nothing", {{false, 300, 300}, {false, 240, 100}, {false, 320, 240}}},
    };
    gfx_rect r{0, 0, 240, 320};
    window *win = window_create(1, &r, 1, 0);
    ASSERT_NE(nullptr, win);
    ui_app_set_relayout_handler(relayout_then_quit);
    for (const auto &c : cases) {
        relayouts().clear();
        gfx_size before;
        ASSERT_EQ(0, gfx_screen_size(&before));
        for (const step &st : c.steps) {
            SDL_Event e{};
            if (st.key) {
                e.type = SDL_KEYDOWN;
                e.key.keysym.sym = SDLK_F12;
            } else {
                e.type = SDL_WINDOWEVENT;
                e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
                e.window.data1 = before.width == 240 ? st.w : st.h;
                e.window.data2 = before.width == 240 ? st.h : st.w;
            }
            ASSERT_EQ(1, SDL_PushEvent(&e));
        }
        EXPECT_EQ(9, run_bounded()) << c.what;
        // Whatever SDL reports of our own resize must not turn it back.
        for (int i = 0; i < 8; i++) host_pump();
        ASSERT_EQ(1u, relayouts().size()) << c.what;
        gfx_size after;
        ASSERT_EQ(0, gfx_screen_size(&after));
        EXPECT_EQ(before.height, after.width) << c.what;
        EXPECT_EQ(before.width, after.height) << c.what;
        EXPECT_EQ(after.width, relayouts()[0].width) << c.what;
    }
    ui_app_set_relayout_handler(nullptr);
    window_destroy(win);
}

} // namespace
