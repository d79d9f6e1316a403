// The player page on the null host: its drawing helpers from tables, the
// buttons and keys over the play order, one real piece played to its end
// through SDL2_mixer on the dummy driver, and screenshots at two sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/kx_file.h"
#include "test_support.h"
#include "toolkit/ui_fixture.h"
#include "ui/app/player/player_page.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/player_ctl.h"

namespace {

void put_le(std::string &out, u32 v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back((char)(v >> (8 * i)));
}

// A mono 16-bit PCM WAV of a tone.
std::string wav_bytes(u32 ms, double hz) {
    const u32 rate = 22050, frames = rate * ms / 1000, data = frames * 2;
    std::string w = "RIFF";
    put_le(w, 36 + data, 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2);
    put_le(w, 1, 2);
    put_le(w, rate, 4);
    put_le(w, rate * 2, 4);
    put_le(w, 2, 2);
    put_le(w, 16, 2);
    w += "data";
    put_le(w, data, 4);
    for (u32 i = 0; i < frames; i++) put_le(w, (u32)(i16)(6000 * std::sin(2 * M_PI * hz * i / rate)) & 0xffff, 2);
    return w;
}

TEST(PlayerDrawing, TimesFillsAndKnobsFromTables) {
    struct time_row { i64 us; const char *want; };
    const time_row times[] = {{0, "00:00"}, {(5 * 60 + 7) * 1000000LL, "05:07"}, {125 * 60 * 1000000LL, "125:00"},
                              {-5, "00:00"}, {59999999, "00:59"}};
    for (const auto &t : times) {
        char out[16];
        player_time_text(t.us, out, sizeof out);
        EXPECT_STREQ(out, t.want) << t.us;
    }

    struct fill_row { i64 pos, dur; i32 left, right, cap, want; };
    const fill_row fills[] = {
        {50, 100, 16, 224, 3, 104 - 4},  // half the track, less 4/3 of the cap
        {1, 100, 16, 224, 3, 0},         // clamped at 0
        {0, 100, 16, 224, 3, 0},
        {100, 100, 16, 224, 0, 208},
        {300, 100, 16, 224, 0, 208},     // a position past the end stays on the track
        {50, 0, 16, 224, 3, 0},
        {1LL << 40, 1LL << 41, 0, 1000, 0, 500}, // 64-bit product
    };
    for (const auto &f : fills)
        EXPECT_EQ(player_progress_fill(f.pos, f.dur, f.left, f.right, f.cap), f.want) << f.pos << "/" << f.dur;

    gfx_rect L[PLAYER_SLOTS];
    ASSERT_EQ(player_layout_for(240, 320, 0, L), 0);
    struct knob_row { i32 v, max, knob, want; };
    const knob_row knobs[] = {
        {50, 100, 10, 40 + 40},  // halfway along 40..120
        {100, 100, 10, 120},
        {150, 100, 10, 120},     // at most the track's right
        {1, 100, 10, 50},        // at least one knob in
        {0, 100, 10, 40 + 10},   // the rest position: slot 14's right word
        {-1, 100, 10, 50},
        {-2, 100, 10, 50},
    };
    for (const auto &k : knobs) EXPECT_EQ(player_volume_knob_right(k.v, k.max, L, k.knob), k.want) << k.v;
}

TEST(PlayerDrawing, LayoutRecordsForEveryScreen) {
    gfx_rect L[PLAYER_SLOTS];
    ASSERT_EQ(player_layout_for(176, 208, 0, L), 0);
    EXPECT_EQ(L[9].left, 72);
    EXPECT_EQ(player_layout_for(176, 208, 1, L), 1) << "176x208 has no landscape record";
    ASSERT_EQ(player_layout_for(240, 320, 0, L), 0);
    EXPECT_EQ(L[0].right, 234);
    EXPECT_EQ(L[18].top, 167);
    for (auto [w, h, land] : {std::tuple{480, 800, 0}, {800, 480, 1}, {320, 240, 1}, {360, 640, 0}, {640, 360, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        ASSERT_EQ(player_layout_for(w, h, land, L), 0);
        for (int i = 0; i < PLAYER_SLOTS; i++) {
            EXPECT_GE(L[i].left, 0);
            EXPECT_LE(L[i].right, w);
            EXPECT_LE(L[i].bottom, h);
            EXPECT_LE(L[i].left, L[i].right);
        }
        // The buttons stay square and in order.
        for (int i = 8; i <= 10; i++) EXPECT_EQ(L[i].right - L[i].left, L[i].bottom - L[i].top);
        EXPECT_LT(L[8].right, L[9].left + 1);
        EXPECT_LT(L[9].right, L[10].left + 1);
    }
}

class PlayerPage : public ui_window_fixture {
  protected:
    std::string dir;
    player_page *page = nullptr;
    void SetUp() override {
        ui_window_fixture::SetUp();
        dir = make_temp_dir("player_");
        ASSERT_FALSE(dir.empty());
        kx_file_set_program_dir(dir.c_str());
        std::filesystem::create_directories(dir + "/music");
        // The generated skins of the build, reached from the program folder.
        std::filesystem::create_directory_symlink(std::string(BRIVANE_BUILD_DIR) + "/resource", dir + "/resource");
        gfx_size screen{0, 0};
        gfx_screen_size(&screen);
        std::string skins = dir + (screen.width == 480 ? "/resource/image_480_800/" : "/resource/image_240_320/");
        gfx_rect r = rect(0, 0, screen.width, screen.height);
        page = player_page_create(100, &win->w, &r, 1, 0, nullptr, skins.c_str(), 12, 13);
        ASSERT_NE(page, nullptr);
        player_skin_load(page, &screen);
    }
    void TearDown() override {
        widget_destroy(&page->w);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir);
        ui_window_fixture::TearDown();
    }
    std::string song(const std::string &name, u32 ms = 150, double hz = 440) {
        write_host(dir + "/music/" + name, wav_bytes(ms, hz));
        std::string p = dir + "/music/" + name;
        for (auto &c : p)
            if (c == '/') c = '\\';
        return p;
    }
};

// Play with the button, skip with keys, pause and resume, volume at its ends.
TEST_F(PlayerPage, ButtonsAndKeysDriveThePlayOrder) {
    std::string a = song("a.wav", 3000), b = song("b.wav", 3000), c = song("c.wav", 3000);
    player_add_path(page, a.c_str());
    player_add_path(page, b.c_str());
    player_add_path(page, c.c_str());
    player_add_path(page, a.c_str());
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_STOPPED);

    click(125, 225); // the play/pause button
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_PLAYING);
    EXPECT_EQ(player_is_playing_index(page, 0), 1);
    widget_set_focus(&page->w);
    key(39); // Right: next
    EXPECT_EQ(page->list.cur_index, 1);
    char text[96];
    player_current_text(page, text, sizeof text);
    EXPECT_STREQ(text, "b-2/4");
    key(37); // Left: previous
    EXPECT_EQ(page->list.cur_index, 0);
    key(UI_KEY_ACTION);
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_PAUSED);
    EXPECT_EQ(page->time_timer_on, 0u);
    click(125, 225);
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_PLAYING);
    EXPECT_EQ(page->time_timer_on, 1u);

    // Play a path already listed: its first position.
    ASSERT_EQ(player_control(page, PLAYER_CMD_PLAY_PATH, (intptr_t)c.c_str()), 0);
    EXPECT_EQ(page->list.cur_index, 2);

    page->volume = 0;
    for (int i = 0; i < 12; i++) key(38);
    EXPECT_EQ(page->volume, 100);
    for (int i = 0; i < 12; i++) key(40);
    EXPECT_EQ(page->volume, 0);

    ASSERT_EQ(player_control(page, PLAYER_CMD_STOP, 0), 0);
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_STOPPED);
    EXPECT_EQ(player_control(page, 99, 0), -1);
}

// A missing file shows red and is skipped; with all files missing nothing plays.
TEST_F(PlayerPage, MissingFilesAreSkipped) {
    std::string gone = dir + "\\music\\gone.wav";
    std::string here = song("here.wav", 3000);
    player_add_path(page, gone.c_str());
    player_add_path(page, here.c_str());
    ASSERT_EQ(player_control(page, PLAYER_CMD_PLAY, 0), 0);
    EXPECT_EQ(page->list.cur_index, 1);
    EXPECT_EQ(player_entry_fresh(player_entry_at(page, 0)), 0u);
    std::filesystem::remove(dir + "/music/here.wav");
    player_control(page, PLAYER_CMD_STOP, 0);
    EXPECT_EQ(player_control(page, PLAYER_CMD_PLAY, 0), -1);
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_STOPPED);
    EXPECT_EQ(page->time_timer_on, 0u);
}

// A real piece played to its end on the dummy audio driver: the end notice
// comes back through the host's queue and the next track starts (mode 2).
TEST_F(PlayerPage, PieceEndsAndTheNextPlaysThroughTheMixer) {
    std::string a = song("one.wav", 120, 440), b = song("two.wav", 4000, 660);
    player_add_path(page, a.c_str());
    player_add_path(page, b.c_str());
    ASSERT_EQ(player_control(page, PLAYER_CMD_PLAY, 0), 0);
    ASSERT_TRUE(wait_until([&] {
        host_pump();
        return page->list.cur_index == 1;
    }, 20000));
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_PLAYING);
    player_control(page, PLAYER_CMD_STOP, 0);
}

void shot(const char *name) {
    std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
    ASSERT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp, (std::string(BRIVANE_SCREENS_DIR) + "/" + name).c_str()));
}

TEST_F(PlayerPage, Screenshot240x320) {
    player_add_path(page, song("Morning Tide.wav", 4000).c_str());
    player_add_path(page, song("Second Song.wav", 4000).c_str());
    player_add_path(page, song("Third.wav", 4000).c_str());
    ASSERT_EQ(player_control(page, PLAYER_CMD_PLAY, 1), 0);
    widget_invalidate(&page->w);
    pump();
    // The play/pause button shows pause while playing: the page is not blank.
    EXPECT_NE(frame_pixel(120, 100), 0u);
    shot("player-240x320.png");
    player_control(page, PLAYER_CMD_STOP, 0);
}

class PlayerPage480 : public PlayerPage {
  protected:
    const char *screen() const override { return "480x800"; }
};

TEST_F(PlayerPage480, Screenshot480x800) {
    gfx_rect r = rect(0, 0, 480, 800);
    widget_set_rect(&win->w, &r);
    player_add_path(page, song("Morning Tide.wav", 4000).c_str());
    player_add_path(page, song("Second Song.wav", 4000).c_str());
    ASSERT_EQ(player_control(page, PLAYER_CMD_PLAY, 0), 0);
    widget_invalidate(&win->w);
    pump();
    shot("player-480x800.png");
    player_control(page, PLAYER_CMD_STOP, 0);
}

} // namespace
