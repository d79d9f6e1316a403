// Handing a link to the program: the link text's bytes, the switch files,
// the question, starting the program and looking for it, delivery over the
// program's socket, and what the user hears when it fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bho/bho_link.h"
#include "bho/bho_rule.h"
#include "fake_world.h"
#include "platform/host/host.h"
#include "platform/host/instance.h"
#include "test_support.h"

namespace {

std::string le16(std::u16string_view s) {
    return bho_message_bytes(s);
}

TEST(bho_message, link_text_bytes) {
    struct row {
        std::u16string address, referer, cookie;
        std::u16string text;
    } rows[] = {
        {u"http://h/a.mp3", u"", u"", u"http://h/a.mp3\r\n\t\t\t"},
        {u"http://h/a.mp3", u"http://r/", u"", u"http://h/a.mp3\r\nReferer: http://r/\r\n\t\t\t"},
        {u"http://h/a.mp3", u"", u"k=v", u"http://h/a.mp3\r\nCookie: k=v\r\n\t\t\t"},
        {u"ftp://h/歌.mp3", u"r", u"c", u"ftp://h/歌.mp3\r\nReferer: r\r\nCookie: c\r\n\t\t\t"},
    };
    for (const row &r : rows) {
        std::u16string message;
        bho_build_message(&message, r.address, r.referer, r.cookie);
        EXPECT_EQ(message, r.text);
    }
    // Little-endian units, no NUL: 1024 units of address give 1029 units.
    std::u16string address = u"http://h/" + std::u16string(1011, u'a') + u".mp3";
    ASSERT_EQ(address.size(), 1024u);
    std::u16string message;
    bho_build_message(&message, address);
    std::string bytes = bho_message_bytes(message);
    EXPECT_EQ(bytes.size(), 2058u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("h\0t\0", 4));
    EXPECT_EQ(bytes.substr(2052), std::string("\t\0\t\0\t\0", 6));
    EXPECT_EQ(le16(u"歌"), "\x4c\x6b");

    // A control character in any part is refused whole: nothing is appended.
    const std::u16string good = u"http://h/a.mp3";
    struct refused {
        std::u16string address, referer, cookie;
    } bad[] = {
        {u"http://h/a.mp3\r\nReferer: x", u"", u""},
        {good, u"http://r/\r\nCookie: k=v", u""},
        {good, u"", u"k=v\t\t\thttp://evil/b.mp3"},
        {good, u"r\x7f", u""},
        {good, u"", std::u16string(u"k\0v", 3)},
    };
    for (const refused &r : bad) {
        std::u16string m = u"kept";
        EXPECT_FALSE(bho_build_message(&m, r.address, r.referer, r.cookie));
        EXPECT_EQ(m, u"kept");
    }
    std::u16string m;
    EXPECT_TRUE(bho_build_message(&m, good, u"http://r/", u"k=v"));
}

struct hand_over_fixture : ::testing::Test {
    std::string dir;
    bho_helper_context ctx;
    fake_world fake;
    bho_nav_flags nav;
    std::u16string message;

    void SetUp() override {
        dir = make_temp_dir("brivane-bho-");
        ASSERT_FALSE(dir.empty());
        bho_context_init_at(&ctx, dir + "/brivane_bho_host", nullptr);
        write_host(dir + "/brivane", "");
        write_host(dir + "/bho_enable.dat", "");
        bho_build_message(&message, u"http://h/a.mp3");
    }
    void TearDown() override { remove_temp_dir(dir); }
    i32 run() {
        ctx.world = fake.world();
        return bho_hand_over(&ctx, &nav, message);
    }
};

TEST_F(hand_over_fixture, paths_come_from_the_host_and_the_program_home) {
    EXPECT_EQ(ctx.module_dir, dir + "/");
    EXPECT_EQ(ctx.program_path, dir + "/brivane");
    EXPECT_EQ(ctx.enable_path, dir + "/bho_enable.dat");
    bho_helper_context other;
    bho_context_init_at(&other, dir + "/brivane_bho_host", "/home/u/prog");
    EXPECT_EQ(other.program_path, dir + "/brivane");
    EXPECT_EQ(other.enable_path, "/home/u/prog/bho_enable.dat");
    bho_context_init_at(&other, "no-directory", nullptr);
    EXPECT_TRUE(other.module_dir.empty() && other.program_path.empty() &&
                other.enable_path.empty());
}

TEST_F(hand_over_fixture, switched_off_without_the_program_or_the_marker) {
    for (const char *missing : {"/brivane", "/bho_enable.dat"}) {
        write_host(dir + "/brivane", "");
        write_host(dir + "/bho_enable.dat", "");
        unlink((dir + missing).c_str());
        nav = {};
        EXPECT_EQ(run(), 0) << missing;
        EXPECT_EQ(fake.asks, 0) << missing;
        EXPECT_EQ(nav.asked, 0) << missing;
        EXPECT_TRUE(fake.frames.empty()) << missing;
    }
    write_host(dir + "/brivane", "");
    ctx.module_dir.clear();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(fake.asks, 0);
}

TEST_F(hand_over_fixture, no_keeps_the_link_with_the_browser) {
    fake.answer_yes = false;
    fake.running = true;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(nav.asked, 1);
    EXPECT_EQ(nav.accepted, 0);
    EXPECT_EQ(fake.looks, 0);
    EXPECT_TRUE(fake.frames.empty());
    EXPECT_EQ(fake.reports, 0);
}

TEST_F(hand_over_fixture, running_program_gets_one_link_frame_then_is_raised) {
    fake.running = true;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(nav.asked, 1);
    EXPECT_EQ(nav.accepted, 1);
    EXPECT_EQ(fake.starts, 0);
    ASSERT_EQ(fake.frames.size(), 2u);
    EXPECT_EQ(fake.frames[0].op, (u32)HOST_WM_COPYDATA);
    EXPECT_EQ(fake.frames[0].data, 1u);
    EXPECT_EQ(fake.frames[0].bytes, le16(u"http://h/a.mp3\r\n\t\t\t"));
    EXPECT_EQ(fake.frames[0].bytes.size(), 2u * (14 + 5));
    EXPECT_EQ(fake.frames[1].op, (u32)INSTANCE_OP_RAISE);
}

// Looked for until it listens, 200 ms apart, for as long as a start on a busy
// machine may take; a started program that ended gets one look more.
TEST_F(hand_over_fixture, program_started_and_looked_for_until_it_listens_or_ends) {
    struct row {
        bool start_ok;
        int up_at_look;
        int ends_at_look; // the program ends without listening; -1 never
        i32 result;
        int pauses;
    } rows[] = {
        {true, 1, -1, 1, 1},
        {true, 10, -1, 1, 10},
        {true, 60, -1, 1, 60}, // a slow start: twelve seconds
        {true, (int)BHO_LOOKS, -1, 1, (int)BHO_LOOKS}, // found at the last look
        {true, -1, -1, 0, (int)BHO_LOOKS}, // never comes up
        {true, -1, 3, 0, 4},   // ended after the third look: one look more
        {true, 4, 3, 1, 4},    // ended after handing over to one beside it
        {false, 1, -1, 0, 0},  // cannot be started
    };
    for (const row &r : rows) {
        fake_world f;
        f.start_ok = r.start_ok;
        f.up_at_look = r.up_at_look;
        f.ends_at_look = r.ends_at_look;
        bho_nav_flags flags;
        ctx.world = f.world();
        EXPECT_EQ(bho_hand_over(&ctx, &flags, message), r.result) << r.up_at_look;
        EXPECT_EQ(f.starts, 1);
        EXPECT_EQ(f.started, dir + "/brivane");
        EXPECT_EQ(f.pauses, r.pauses) << r.up_at_look;
        EXPECT_EQ(f.paused_ms, (u32)r.pauses * 200u);
        EXPECT_EQ(f.looks, r.start_ok ? 1 + r.pauses : 1);
        EXPECT_EQ(f.frames.size(), r.result == 1 ? 2u : 0u);
        // A failure after Yes is told to the user and the browser keeps the link.
        EXPECT_EQ(f.reports, r.result == 1 ? 0 : 1);
        EXPECT_EQ(flags.accepted, r.result == 1 ? 1 : 0);
        if (r.result == 0) { EXPECT_EQ(f.report_texts[0], bho_failure_text); }
    }
}

TEST_F(hand_over_fixture, refusal_by_the_program_is_reported) {
    struct row {
        bool send_ok;
        u32 answer;
    } rows[] = {{false, 1}, {true, 0xffffffffu}};
    for (const row &r : rows) {
        fake_world f;
        f.running = true;
        f.send_ok = r.send_ok;
        f.send_answer = r.answer;
        bho_nav_flags flags;
        ctx.world = f.world();
        EXPECT_EQ(bho_hand_over(&ctx, &flags, message), 0);
        EXPECT_EQ(f.reports, 1);
        EXPECT_EQ(flags.asked, 1);
        EXPECT_EQ(flags.accepted, 0);
    }
}

// The real world's dialog, starter and socket, with a scripted zenity and
// programs of our own.
struct real_world_fixture : hand_over_fixture {
    std::string old_path, old_runtime;
    void SetUp() override {
        hand_over_fixture::SetUp();
        ctx.world = bho_world_default();
        old_path = getenv("PATH") ? getenv("PATH") : "";
        old_runtime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
        mkdir((dir + "/bin").c_str(), 0755);
        mkdir((dir + "/run").c_str(), 0700);
        setenv("PATH", (dir + "/bin:" + old_path).c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", old_runtime.c_str(), 1);
        hand_over_fixture::TearDown();
    }
    // A zenity that logs its arguments, one per line, and exits with code.
    void script_zenity(int code) {
        write_host(dir + "/bin/zenity",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + dir +
                       "/zenity.log\necho end >> " + dir + "/zenity.log\nexit " +
                       std::to_string(code) + "\n");
        chmod((dir + "/bin/zenity").c_str(), 0755);
    }
};

TEST_F(real_world_fixture, scripted_question_yes_and_no) {
    const std::string question = std::string("--question\n--title=") + bho_question_title +
                                 "\n--text=" + bho_question_text + "\nend\n";
    struct row {
        int code;
        bool yes;
    } rows[] = {{0, true}, {1, false}, {5, false}, {-1, false}};
    for (const row &r : rows) {
        unlink((dir + "/zenity.log").c_str());
        if (r.code >= 0)
            script_zenity(r.code);
        else
            unlink((dir + "/bin/zenity").c_str()); // no dialog at all
        EXPECT_EQ(ctx.world.ask(ctx.world.self), r.yes) << r.code;
        if (r.code >= 0) { EXPECT_EQ(read_host(dir + "/zenity.log"), question); }
    }
}

TEST_F(real_world_fixture, failure_note_is_an_error_dialog) {
    script_zenity(0);
    ctx.world.report(ctx.world.self, bho_failure_text);
    ASSERT_TRUE(wait_until(
        [&] { return read_host(dir + "/zenity.log").find("end") != std::string::npos; }));
    EXPECT_EQ(read_host(dir + "/zenity.log"), std::string("--error\n--title=") +
                                                  bho_failure_caption +
                                                  "\n--text=" + bho_failure_text + "\nend\n");
}

TEST_F(real_world_fixture, program_starts_without_arguments_in_its_own_session) {
    // Records its argument count and whether it leads its own session, and
    // whether it got our descriptors.
    std::string out = dir + "/started";
    write_host(dir + "/brivane", "#!/bin/sh\n: > " + out + ".begun\n"
                                 "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                                 "[ \"$sid\" = \"$$\" ] && own=own || own=shared\n"
                                 "[ -e /proc/$$/fd/9 ] && fd=leaked || fd=closed\n"
                                 "echo \"$# $own $fd\" > " +
                                     out + ".tmp && mv " + out + ".tmp " + out + "\n");
    chmod((dir + "/brivane").c_str(), 0755);
    int keep = dup2(1, 9);
    ASSERT_TRUE(ctx.world.start(ctx.world.self, ctx.program_path));
    close(keep);
    // When the answer never comes, say how far the program got.
    ASSERT_TRUE(wait_until([&] { return host_exists(out); }))
        << (host_exists(out + ".begun") ? "it began" : "it never began") << " and "
        << (ctx.world.started_alive(ctx.world.self) ? "is still running" : "has ended");
    EXPECT_EQ(read_host(out), "0 own closed\n");
    EXPECT_FALSE(ctx.world.start(ctx.world.self, dir + "/missing"));
}

std::atomic<int> copies{0}, raises{0};
std::string copied;
u32 copied_data = 0;

intptr_t receiver_proc(u32 msg, uintptr_t, intptr_t lparam) {
    if (msg == HOST_WM_COPYDATA) {
        auto *cd = reinterpret_cast<const host_copydata *>(lparam);
        copied.assign(static_cast<const char *>(cd->bytes), cd->size);
        copied_data = cd->data;
        copies++;
        return 1;
    }
    if (msg == HOST_WM_ACTIVATE) raises++;
    return 0;
}

TEST_F(real_world_fixture, link_reaches_the_running_program_over_its_socket) {
    script_zenity(0);
    EXPECT_FALSE(ctx.world.look(ctx.world.self));
    ASSERT_EQ(host_init(HOST_NULL, nullptr, 0), 0);
    ASSERT_EQ(host_window_create("t", 240, 320, 1, receiver_proc), 0);
    ASSERT_EQ(instance_listen(), 0);
    EXPECT_TRUE(ctx.world.look(ctx.world.self));

    std::atomic<int> result{-1};
    std::thread t([&] { result = bho_hand_over(&ctx, &nav, message); });
    bool done = wait_until([&] {
        host_pump();
        return result.load() >= 0;
    });
    t.join();
    instance_stop();
    host_window_destroy();
    host_uninit();
    ASSERT_TRUE(done);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(copies.load(), 1);
    EXPECT_EQ(copied_data, 1u);
    EXPECT_EQ(copied, le16(u"http://h/a.mp3\r\n\t\t\t"));
    EXPECT_EQ(raises.load(), 1);
}

// A "program" that starts and ends without ever listening: told to the user
// once it has ended, not after the whole wait for a slow start.
TEST_F(real_world_fixture, a_started_program_that_ends_without_listening_is_reported) {
    script_zenity(0);
    write_host(dir + "/brivane", "#!/bin/sh\nexit 0\n");
    chmod((dir + "/brivane").c_str(), 0755);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(bho_hand_over(&ctx, &nav, message), 0);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::milliseconds(BHO_LOOKS * BHO_LOOK_PAUSE_MS / 2));
    EXPECT_EQ(nav.accepted, 0);
    // The note's dialog runs on its own; the test waits for its last line, or
    // the dialog would still be writing into the folder the test removes.
    ASSERT_TRUE(wait_until([&] {
        std::string log = read_host(dir + "/zenity.log");
        size_t error = log.find("--error\n");
        return error != std::string::npos && log.find("end\n", error) != std::string::npos;
    }));
}

} // namespace
