// The helper's question as the user sees it: the real dialog, asked by the
// host for a navigation, under an X server of each phone screen size. The
// pictures go to build/test/screens/bho_question-<WxH>.png.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bho/bho_json.h"
#include "test_session.h"
#include "test_support.h"

namespace {

bool on_path(const char *program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(bho_question_screen, real_dialog_under_xvfb_at_phone_sizes) {
    for (const char *tool : {"xvfb-run", "xdotool", "zenity", "import"})
        ASSERT_TRUE(on_path(tool)) << tool << " is missing; run scripts/install-deps.sh";
    std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
    for (const char *size : {"240x320", "480x800"}) {
        std::string dir = make_temp_dir("brivane-bho-ask-");
        ASSERT_FALSE(dir.empty());
        temp_dir_owner owner(dir);
        std::filesystem::copy_file(BRIVANE_BHO_HOST, dir + "/brivane_bho_host");
        write_host(dir + "/brivane", "");
        write_host(dir + "/bho_enable.dat", "");
        write_host(
            dir + "/frame",
            bho_frame(
                R"({"id":1,"kind":"navigate","tab":1,"request":"1","url":"http://127.0.0.1/a.mp3"})"));
        std::string png = std::string(BRIVANE_SCREENS_DIR) + "/bho_question-" + size + ".png";
        std::filesystem::remove(png);
        // Its own range of display numbers, apart from the other X tests'.
        std::string session = own_session_env(dir);
        ASSERT_FALSE(session.empty());
        std::string cmd = session + "env -u BRIVANE_HOME timeout -k 10 110 xvfb-run -n 160 -a -s '-screen 0 " +
                          std::string(size) + "x24' sh " BRIVANE_BHO_QUESTION_PROBE " " + dir +
                          "/brivane_bho_host " + dir + "/frame " + png + " " + dir + "/answer >" +
                          dir + "/log 2>&1";
        int rc = std::system(cmd.c_str());
        std::string log = read_host(dir + "/log"), answer = read_host(dir + "/answer");
        ASSERT_EQ(rc, 0) << size << "\n" << log;
        // Escape is No: the browser keeps the navigation.
        EXPECT_EQ(answer, bho_frame(bho_json_reply(1, false))) << size;
        EXPECT_TRUE(host_exists(png)) << size;
    }
}

} // namespace
