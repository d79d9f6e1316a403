// The SDL host under Xvfb against the null host: the same scene, the same
// keys and the same frame over the socket give the same back buffer. And a
// program whose X server goes away ends by itself, cleanly.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <SDL2/SDL.h>

#include <vector>

#include "tests/test_session.h"
#include "tests/test_support.h"
#include "tests/toolkit/probe/probe_scene.h"
#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/image_file.h"

namespace {

bool on_path(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class ui_sdl_host : public ui_fixture {};

TEST_F(ui_sdl_host, sdl_window_under_xvfb_matches_the_null_host) {
    ASSERT_TRUE(on_path("xvfb-run")) << "xvfb-run is missing; run scripts/install-deps.sh";
    ASSERT_TRUE(on_path("xdotool")) << "xdotool is missing; run scripts/install-deps.sh";

    // The null host's picture: the scene, Tab twice, the frame.
    app->copy_data = probe_scene_copy_data;
    ASSERT_EQ(0, probe_scene_build());
    pump();
    key(9);
    key(9);
    const char text[] = "hello";
    host_copydata cd{PROBE_DATA_TEXT, sizeof text - 1, text};
    EXPECT_EQ(1, host_send(HOST_WM_COPYDATA, 0, (intptr_t)&cd));
    pump();
    gfx_rect all{0, 0, 240, 320};
    ce_host_paint(&all);
    bitmap *mine = gfx_back_buffer()->bmp;

    // The SDL host's, from a probe program under its own X server.
    std::string dir = std::filesystem::temp_directory_path().string() + "/brivane-sdl-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    temp_dir_owner owner(dir);
    std::string png = dir + "/sdl.png";
    std::string cmd = own_session_env(dir) + "timeout -k 10 90 xvfb-run -a -s '-screen 0 640x480x24' sh " BRIVANE_PROBE_SCRIPT " " BRIVANE_PROBE
                      " " + png + " " + dir + " >" + dir + "/log 2>&1";
    int rc = std::system(cmd.c_str());
    std::string log;
    if (FILE *f = std::fopen((dir + "/log").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
        std::fclose(f);
    }
    ASSERT_EQ(0, rc) << log;
    EXPECT_NE(std::string::npos, log.find("raised the running instance")) << log;
    std::string bytes;
    if (FILE *f = std::fopen(png.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    bitmap *sdl = bitmap_decode_png(reinterpret_cast<const u8 *>(bytes.data()), (u32)bytes.size());
    ASSERT_NE(nullptr, sdl) << log;
    ASSERT_EQ(mine->width, sdl->width);
    ASSERT_EQ(mine->height, sdl->height);
    i32 differ = 0;
    for (i32 y = 0; y < mine->height; y++)
        for (i32 x = 0; x < mine->width; x++) {
            u32 a = pixel_decode(mine->pixel_format, bitmap_get_value(mine, x, y)) & 0xffffff;
            u32 b = pixel_decode(sdl->pixel_format, bitmap_get_value(sdl, x, y)) & 0xffffff;
            differ += a != b;
        }
    EXPECT_EQ(0, differ);
    std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
    std::filesystem::copy_file(png, BRIVANE_SCREENS_DIR "/sdl-probe-240x320.png",
                               std::filesystem::copy_options::overwrite_existing);
    bitmap_free(sdl);
}

// The display connection lost under a running program, at many moments of
// its painting: it ends on its own, in order, with 0, its instance socket
// removed (no crash in a paint that goes on after the loss, no abort from a
// thread left running, no exit with Xlib's 1).
TEST(ui_sdl_lost_display, the_program_ends_with_0_and_removes_its_socket) {
    ASSERT_TRUE(on_path("Xvfb")) << "Xvfb is missing; run scripts/install-deps.sh";
    std::string dir = std::filesystem::temp_directory_path().string() + "/brivane-lost-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    temp_dir_owner owner(dir);
    std::string cmd = own_session_env(dir) + "timeout -k 5 120 sh " BRIVANE_LOST_DISPLAY_SCRIPT " " BRIVANE_PROBE " " + dir + " >" + dir +
                      "/log 2>&1";
    int rc = std::system(cmd.c_str());
    std::string log;
    if (FILE *f = std::fopen((dir + "/log").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
        std::fclose(f);
    }
    EXPECT_EQ(0, rc) << log;
    EXPECT_NE(std::string::npos, log.find("every round ended in order")) << log;
}


// Keys as SDL hands them over (a key, then the text it types) become the
// phone's keys: "#" and "*" whether a layout has keys for them or types them
// with Shift on a digit, each once; a shifted digit is not the digit.
std::vector<std::pair<u32, uintptr_t>> keys_seen;

intptr_t record_keys(u32 msg, uintptr_t wparam, intptr_t) {
    if (msg == HOST_WM_KEYDOWN || msg == HOST_WM_KEYUP) keys_seen.emplace_back(msg, wparam);
    return 0;
}

TEST(ui_sdl_keys, signs_typed_with_shift_or_on_their_own_keys_are_the_phones_keys_once) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("BRIVANE_SCREEN", "240x320", 1);
    char why[256] = {0};
    ASSERT_EQ(0, host_init(HOST_SDL, why, sizeof why)) << why;
    ASSERT_EQ(0, host_window_create("keys", 240, 320, 1, record_keys));
    struct stroke {
        SDL_Keycode sym;
        Uint16 mod;
        const char *text; // what the key types; null for none
    };
    struct row {
        const char *what;
        std::vector<stroke> strokes;
        std::vector<uintptr_t> downs; // keys seen going down, in order
    };
    const std::vector<row> rows = {
        {"Shift+3 types #", {{SDLK_3, KMOD_LSHIFT, "#"}}, {35}},
        {"Shift+8 types *", {{SDLK_8, KMOD_RSHIFT, "*"}}, {42}},
        {"a layout's own # key", {{SDLK_HASH, KMOD_NONE, "#"}}, {35}},
        {"the keypad's *", {{SDLK_KP_MULTIPLY, KMOD_NONE, "*"}}, {42}},
        {"the keypad's / stands for #", {{SDLK_KP_DIVIDE, KMOD_NONE, "/"}}, {35}},
        {"a plain digit", {{SDLK_3, KMOD_NONE, "3"}}, {'3'}},
        {"a letter with Shift", {{SDLK_a, KMOD_LSHIFT, "A"}}, {'A'}},
        {"digits and signs in a row",
         {{SDLK_1, KMOD_NONE, "1"}, {SDLK_3, KMOD_LSHIFT, "#"}, {SDLK_HASH, KMOD_NONE, "#"}, {SDLK_2, KMOD_NONE, "2"}},
         {'1', 35, 35, '2'}},
    };
    for (const row &r : rows) {
        keys_seen.clear();
        for (const stroke &k : r.strokes) {
            SDL_Event e{};
            e.type = SDL_KEYDOWN;
            e.key.state = SDL_PRESSED;
            e.key.keysym.sym = k.sym;
            e.key.keysym.mod = k.mod;
            ASSERT_EQ(1, SDL_PushEvent(&e));
            if (k.text != nullptr) {
                SDL_Event t{};
                t.type = SDL_TEXTINPUT;
                SDL_strlcpy(t.text.text, k.text, sizeof t.text.text);
                ASSERT_EQ(1, SDL_PushEvent(&t));
            }
            e.type = SDL_KEYUP;
            e.key.state = SDL_RELEASED;
            ASSERT_EQ(1, SDL_PushEvent(&e));
        }
        for (int i = 0; i < 5; i++) host_pump();
        std::vector<uintptr_t> downs;
        int ups = 0;
        for (auto &[msg, vk] : keys_seen) {
            if (msg == HOST_WM_KEYDOWN) downs.push_back(vk);
            else ups++;
        }
        EXPECT_EQ(r.downs, downs) << r.what;
        EXPECT_EQ((int)r.downs.size(), ups) << r.what << ": every key that went down came up";
    }
    host_window_destroy();
    host_uninit();
    unsetenv("SDL_VIDEODRIVER");
}

} // namespace
