// The SDL host under Xvfb against the null host: the same scene, the same
// keys and the same frame over the socket give the same back buffer. And a
// program whose X server goes away ends by itself, cleanly.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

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
    if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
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

// The display connection lost under a running program: its loop ends and it
// shuts down in order on its own, with 0, its instance socket removed (no
// abort from a thread left running, no exit from inside Xlib).
TEST(ui_sdl_lost_display, the_program_ends_with_0_and_removes_its_socket) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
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
    EXPECT_NE(std::string::npos, log.find("probe exited with 0")) << log;
    EXPECT_NE(std::string::npos, log.find("shut down in order")) << log;
}

} // namespace
