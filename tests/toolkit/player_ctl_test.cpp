// The media-player control on the dummy audio driver: generated WAV pieces
// play to their end and call back once; stop, pause and replace never do.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/kx_file.h"
#include "platform/host/host_audio.h"
#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/player_ctl.h"

namespace {

// Keeps what the end callback was told, so that a test can check it after the host loop has run.
// The fixture writes small WAV pieces into a private directory, creates the control with on_end as
// its callback, and each test opens pieces, pumps the loop in real time and counts the calls. The
// log is a single global, cleared before the control is created. Since the end of a piece arrives
// through the message loop, nothing is counted unless the loop is pumped.
struct end_log {
    int calls = 0;
    void *user = nullptr;
    i32 code = -1;
};
end_log ends;

// Counts every call but keeps only the latest arguments, so a test that checks them also checks
// that calls is 1.
i32 on_end(void *user, i32 code) {
    ends.calls++;
    ends.user = user;
    ends.code = code;
    return 0;
}

// Writes the low byte first, as WAV files need: 22050 is 0x5622 and becomes 22 56 00 00.
void put_le(std::string &out, u32 v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back((char)(v >> (8 * i)));
}

// A mono 16-bit PCM WAV of a 440 Hz tone.
std::string wav_bytes(u32 ms) {
    // 300 ms give 22050 * 300 / 1000 = 6615 frames and 13230 bytes of samples. The product is 32
    // bits wide, which holds for pieces up to about 194 seconds.
    const u32 rate = 22050, frames = rate * ms / 1000, data = frames * 2;
    std::string w = "RIFF";
    // The RIFF size covers what follows it: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
    // data header and the samples. That is 36 + 13230 = 13266 for 300 ms.
    put_le(w, 36 + data, 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2); // PCM
    put_le(w, 1, 2); // mono
    put_le(w, rate, 4);
    // Bytes per second, at 2 bytes a frame; the next two fields are the bytes per frame and the
    // bits per sample.
    put_le(w, rate * 2, 4);
    put_le(w, 2, 2);
    put_le(w, 16, 2);
    w += "data";
    put_le(w, data, 4);
    // A sample is cut to 16 signed bits and then masked, so -1 is stored as ff ff.
    for (u32 i = 0; i < frames; i++)
        put_le(w, (u32)(i16)(8000 * std::sin(2 * M_PI * 440 * i / rate)) & 0xffff, 2);
    return w;
}

class player_ctl_fixture : public ui_fixture {
  protected:
    std::string dir;
    player_ctl *ctl = nullptr;
    // Its address is the user data that the callbacks must hand back; the tests do not look at the
    // value.
    int user_word = 7;

    void SetUp() override {
        // SDL reads the driver name when its audio starts, so it has to be set before the control
        // is created.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ui_fixture::SetUp();
        // The process id keeps test programs that run at the same time out of each other's
        // directory. Anything left from an earlier run with the same id is removed first.
        dir = std::filesystem::temp_directory_path().string() + "/brivane-player-" + std::to_string(getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        kx_file_set_program_dir(dir.c_str());
        write("short.wav", wav_bytes(300));
        // Long enough that no stall of a busy machine between two steps of a
        // test outlasts it; the tests that play it to its end take its length.
        write("long.wav", wav_bytes(4000));
        write("\xB8\xE8.wav", wav_bytes(300)); // a GBK name: 歌.wav
        write("notes.txt", "not a sound at all\n");
        // Cleared before the control exists, so no call can be lost or carried over from another
        // test.
        ends = end_log{};
        ctl = player_ctl_create(nullptr, &user_word, on_end);
        ASSERT_NE(nullptr, ctl) << host_null_message_box();
    }

    void TearDown() override {
        // The control goes first, while the directory with the piece it may be playing is still
        // there.
        player_ctl_destroy(ctl);
        kx_file_set_program_dir(nullptr);
        std::filesystem::remove_all(dir);
        ui_fixture::TearDown();
    }

    void write(const std::string &name, const std::string &bytes) {
        // Names are GBK inside; on disk they are UTF-8.
        std::string host = name == "\xB8\xE8.wav" ? "\xE6\xAD\x8C.wav" : name;
        FILE *f = std::fopen((dir + "/" + host).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

    // Runs the host loop on the real clock for ms.
    static void run_for(u32 ms) {
        // The pieces play in real time, so the loop is run by a steady clock, which changes to the
        // system time do not disturb.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            host_pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Runs the loop until the end callback has come, at most ms.
    static bool run_until_end(u32 ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Returns at the first call. A test that expects exactly one has to run the loop a little
        // longer to catch a second.
        while (ends.calls == 0 && std::chrono::steady_clock::now() < end) {
            host_pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ends.calls > 0;
    }
};

TEST_F(player_ctl_fixture, piece_played_to_its_end_calls_back_exactly_once) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, player_ctl_open(ctl, "short.wav"));
    EXPECT_EQ(HOST_AUDIO_PLAYING, host_audio_state());
    i64 duration = player_ctl_get_duration(ctl);
    // The duration is in microseconds: 300 ms are 300000, give or take one millisecond.
    EXPECT_NEAR(300000, duration, 1000);
    ASSERT_TRUE(run_until_end(60000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Well below the 300 ms of the piece, so buffering at either end does not fail the test, while
    // an end reported at once does.
    EXPECT_GE(took.count(), 200) << "the piece ended before it could have played";
    EXPECT_EQ(&user_word, ends.user);
    EXPECT_EQ(0, ends.code);
    EXPECT_EQ(HOST_AUDIO_STOPPED, host_audio_state());
    // Nothing more arrives, and stopping an ended piece adds nothing.
    run_for(400);
    EXPECT_EQ(0, player_ctl_stop(ctl));
    run_for(100);
    EXPECT_EQ(1, ends.calls);
}

TEST_F(player_ctl_fixture, gbk_named_file_plays_and_ends) {
    ASSERT_EQ(0, player_ctl_open(ctl, "\xB8\xE8.wav"));
    ASSERT_TRUE(run_until_end(60000));
    EXPECT_EQ(1, ends.calls);
}

TEST_F(player_ctl_fixture, stop_before_the_end_never_calls_back) {
    ASSERT_EQ(0, player_ctl_open(ctl, "long.wav"));
    run_for(100);
    EXPECT_EQ(0, player_ctl_stop(ctl));
    EXPECT_EQ(HOST_AUDIO_STOPPED, host_audio_state());
    // Stopping also takes the position back to the start.
    EXPECT_EQ(0, player_ctl_get_position(ctl));
    run_for(500);
    EXPECT_EQ(0, ends.calls);
}

TEST_F(player_ctl_fixture, pause_holds_the_end_back_until_resumed) {
    ASSERT_EQ(0, player_ctl_open(ctl, "long.wav"));
    run_for(50);
    ASSERT_EQ(0, player_ctl_pause(ctl));
    EXPECT_EQ(HOST_AUDIO_PAUSED, host_audio_state());
    EXPECT_EQ(-1, player_ctl_pause(ctl)) << "pausing a paused piece";
    run_for(800);
    EXPECT_EQ(0, ends.calls);
    // The two calls differ when there is nothing to do: a second pause fails with -1, but resuming
    // a playing piece answers 0.
    EXPECT_EQ(0, player_ctl_resume(ctl));
    EXPECT_EQ(HOST_AUDIO_PLAYING, host_audio_state());
    EXPECT_EQ(0, player_ctl_resume(ctl)) << "resuming a playing piece does nothing";
    ASSERT_TRUE(run_until_end(60000));
    run_for(200);
    EXPECT_EQ(1, ends.calls);
}

TEST_F(player_ctl_fixture, replacing_a_piece_reports_only_the_new_one_ending) {
    ASSERT_EQ(0, player_ctl_open(ctl, "short.wav"));
    run_for(100);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, player_ctl_open(ctl, "long.wav"));
    // The first piece would have ended 200 ms from now.
    run_for(400);
    EXPECT_EQ(0, ends.calls);
    ASSERT_TRUE(run_until_end(60000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Counted from the second open, the first piece would end after about 200 ms and the second
    // lasts 4000, so 450 tells them apart.
    EXPECT_GE(took.count(), 450) << "the end was the first piece's";
    run_for(200);
    EXPECT_EQ(1, ends.calls);
}

TEST_F(player_ctl_fixture, stale_or_repeated_end_notices_are_dropped) {
    ASSERT_EQ(0, player_ctl_open(ctl, "short.wav"));
    // An end notice carries the serial of its piece. It is read while the piece plays, to be
    // posted after the stop.
    u32 first = host_audio_serial();
    EXPECT_EQ(0, player_ctl_stop(ctl));
    // An end that raced with the stop arrives after it.
    host_post(HOST_WM_MEDIA_ENDED, first, 0);
    pump();
    EXPECT_EQ(0, ends.calls);
    ASSERT_EQ(0, player_ctl_open(ctl, "short.wav"));
    ASSERT_TRUE(run_until_end(60000));
    // This notice carries the serial of the latest piece, so it is not stale. It must be dropped
    // because that piece has already reported its end.
    host_post(HOST_WM_MEDIA_ENDED, host_audio_serial(), 0);
    pump();
    EXPECT_EQ(1, ends.calls);
}

TEST_F(player_ctl_fixture, failed_open_reports_failure_and_keeps_the_current_piece) {
    // Each component stays under the file system's name limit.
    std::string deep;
    std::string host_deep = dir;
    // Each part adds 41 characters, so the loop stops after six with 246. The names then add 5 or
    // 6 letters and ".wav", which makes exactly 255 and 256.
    while (deep.size() < 240) {
        std::string part(40, 'd');
        deep += part + "\\";
        host_deep += "/" + part;
    }
    std::filesystem::create_directories(host_deep);
    std::string at_limit = deep + std::string(255 - deep.size() - 4, 'n') + ".wav";
    std::string over_limit = deep + std::string(256 - deep.size() - 4, 'n') + ".wav";
    ASSERT_EQ(255u, at_limit.size());
    // Both files exist and hold a proper sound, so only the length of the path can make the second
    // one fail. On disk the separators are slashes; inside they are backslashes.
    for (const std::string &p : {at_limit, over_limit}) {
        std::string host = host_deep + "/" + p.substr(deep.size());
        FILE *f = std::fopen(host.c_str(), "wb");
        ASSERT_NE(nullptr, f) << host;
        std::string w = wav_bytes(300);
        std::fwrite(w.data(), 1, w.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(0, player_ctl_open(ctl, at_limit.c_str()));
    ASSERT_EQ(0, player_ctl_open(ctl, "long.wav"));
    // Held still, so that nothing but a failed open could change it.
    ASSERT_EQ(0, player_ctl_pause(ctl));
    // The same serial after each failed open shows that no new piece took the place of the paused
    // one.
    u32 playing = host_audio_serial();
    const struct {
        const char *what;
        std::string path;
    } cases[] = {
        {"a path over 255 units", over_limit},
        {"a path of 300 characters", std::string(300, 'x') + ".wav"},
        {"a missing file", "missing.wav"},
        {"a file that is no sound", "notes.txt"},
        {"a URL", "http://127.0.0.1/a.mp3"},
        {"an empty path", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-1, player_ctl_open(ctl, c.path.c_str()));
        EXPECT_EQ(HOST_AUDIO_PAUSED, host_audio_state());
        EXPECT_EQ(playing, host_audio_serial());
    }
    // Kept apart from the table because a std::string cannot be made from a null pointer.
    EXPECT_EQ(-1, player_ctl_open(ctl, nullptr));
    // The piece paused before all the failures still resumes and reports its own end, once.
    EXPECT_EQ(0, player_ctl_resume(ctl));
    ASSERT_TRUE(run_until_end(60000));
    EXPECT_EQ(1, ends.calls);
}

TEST_F(player_ctl_fixture, volume_steps_stop_at_the_ends_of_the_scale) {
    EXPECT_EQ(PLAYER_DEFAULT_VOLUME, player_ctl_get_volume(ctl));
    const struct {
        i32 from;
        bool up;
        i32 to;
    } cases[] = {{95, true, 100}, {100, true, 100}, {50, true, 61}, {5, false, 0}, {0, false, 0}, {50, false, 41}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from);
        // Each case starts from a level set directly on the host. A step up goes from 50 to 61 and
        // a step down from 50 to 41, so the two do not cancel out; near the ends they stop at 100
        // and 0, as from 95 and from 5.
        host_audio_set_volume(c.from);
        EXPECT_EQ(0, c.up ? player_ctl_volume_up(ctl, 1, 1) : player_ctl_volume_down(ctl, 1, 1));
        EXPECT_EQ(c.to, player_ctl_get_volume(ctl));
    }
}

struct volume_report {
    void *user;
    i32 volume, max;
    void **slot;
};
volume_report reported;

// Only stores its arguments, so that the checks run in the test after the call has returned.
i32 on_volume(void *user, i32 volume, i32 max, void **slot) {
    reported = {user, volume, max, slot};
    return 0;
}

TEST_F(player_ctl_fixture, volume_report_passes_the_stored_user_data) {
    host_audio_set_volume(33);
    // Cleared first, so that the values checked below come from this call.
    reported = {};
    EXPECT_EQ(0, player_ctl_report_volume(ctl, on_volume));
    EXPECT_EQ(&user_word, reported.user);
    EXPECT_EQ(33, reported.volume);
    EXPECT_EQ(100, reported.max);
    ASSERT_NE(nullptr, reported.slot);
    // slot points to where the user data is kept, so reading through it gives the same pointer
    // that came as user.
    EXPECT_EQ(&user_word, *reported.slot);
}

TEST_F(player_ctl_fixture, missing_control_answers_without_acting) {
    // Without a control the actions and the volume answer -1, while position, duration and poll
    // answer 0, which alone does not tell a missing control from an idle one.
    EXPECT_EQ(-1, player_ctl_open(nullptr, "short.wav"));
    EXPECT_EQ(-1, player_ctl_pause(nullptr));
    EXPECT_EQ(-1, player_ctl_resume(nullptr));
    EXPECT_EQ(-1, player_ctl_stop(nullptr));
    EXPECT_EQ(-1, player_ctl_volume_up(nullptr, 0, 0));
    EXPECT_EQ(-1, player_ctl_volume_down(nullptr, 0, 0));
    EXPECT_EQ(-1, player_ctl_get_volume(nullptr));
    EXPECT_EQ(0, player_ctl_get_position(nullptr));
    EXPECT_EQ(0, player_ctl_get_duration(nullptr));
    EXPECT_EQ(0, player_ctl_poll(nullptr));
    reported = {};
    // Answers 0 here too; only the slot, still null, shows that no stored user data was handed
    // over.
    EXPECT_EQ(0, player_ctl_report_volume(nullptr, on_volume));
    EXPECT_EQ(nullptr, reported.slot);
    EXPECT_EQ(HOST_AUDIO_STOPPED, host_audio_state());
    // This one has a real control but nothing open, and a pause then fails as it does for a paused
    // piece.
    EXPECT_EQ(-1, player_ctl_pause(ctl)) << "pause while stopped";
}

// Separate from the fixture above, whose SetUp already creates a control on the dummy driver.
class player_ctl_no_audio : public ui_fixture {};

TEST_F(player_ctl_no_audio, creation_without_an_audio_device_shows_the_error) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    player_ctl *ctl = player_ctl_create(nullptr, nullptr, on_end);
    // Put back straight after the creation, so the unknown driver does not reach later tests in
    // the same program.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_EQ(nullptr, ctl);
    // rfind with position 0 looks only at the start of the string, so the message must begin with
    // "error: ".
    EXPECT_EQ(0, std::string(host_null_message_box()).rfind("error: ", 0)) << host_null_message_box();
}

} // namespace
