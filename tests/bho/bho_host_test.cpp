// The host's answers to the extension: which rule asks when, how one
// navigation's Yes or No carries to its later questions and to no other,
// questions arriving together, and the channel itself.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <thread>

#include "bho/bho_host.h"
#include "bho/bho_rule.h"
#include "fake_world.h"
#include "test_support.h"

namespace {

bho_request navigate(i64 tab, const std::string &request, const std::string &url) {
    bho_request r;
    r.id = 1, r.has_id = true, r.kind = "navigate", r.tab = tab, r.request = request, r.url = url;
    return r;
}

bho_request response(i64 tab, const std::string &request, const std::string &url,
                     const std::string &type) {
    bho_request r = navigate(tab, request, url);
    r.kind = "response";
    r.headers = "Server: t\r\nContent-Type: " + type + "\r\n";
    return r;
}

struct host_fixture : ::testing::Test {
    std::string dir;
    bho_helper_context ctx;
    fake_world fake;
    bho_host *host = nullptr;

    void SetUp() override {
        dir = make_temp_dir("brivane-bho-host-");
        bho_context_init_at(&ctx, dir + "/brivane_bho_host", nullptr);
        write_host(dir + "/brivane", "");
        write_host(dir + "/bho_enable.dat", "");
        fake.running = true;
        ctx.world = fake.world();
        host = bho_host_create(&ctx);
    }
    void TearDown() override {
        bho_host_destroy(host);
        remove_temp_dir(dir);
    }
    // The address of the i-th frame sent, read back from its ASCII units.
    std::string sent_address(size_t i) {
        if (i >= fake.frames.size()) return "";
        std::string b = fake.frames[i].bytes, s;
        for (size_t k = 0; k + 1 < b.size(); k += 2)
            s.push_back(b[k]);
        return s.substr(0, s.find("\r\n"));
    }
};

TEST_F(host_fixture, rules_in_sequence_of_one_browser) {
    // Each step: the question, Yes or No, whether the browser drops the
    // request, and the question count after it.
    struct step {
        bho_request q;
        bool yes;
        bool cancel;
        int asks;
    } steps[] = {
        {navigate(1, "a", "http://h/song.mp3"), true, true, 1},   // by suffix
        {navigate(1, "b", "http://h/page.html"), true, false, 1}, // a page: nobody asked
        {response(1, "b", "http://h/page.html", "text/html"), true, false, 1},
        {navigate(1, "c", "http://h/get"), true, false, 1}, // no suffix: wait for the type
        {response(1, "c", "http://h/get", "application/octet-stream; x=1"), true, true, 2},
        {navigate(2, "d", "http://h/z.zip"), false, false, 3}, // No: the browser goes on
        {response(2, "d", "http://h/z.zip", "application/zip"), true, false, 3}, // not asked twice
        {navigate(2, "d", "http://cdn/z.zip"), true, false, 3}, // its redirect neither
        {navigate(2, "e", "http://h/y.zip"), true, true, 4},    // a new navigation asks
        {navigate(3, "f", "https://h/s.mp3"), true, false, 4},
        {response(3, "f", "http://h/x", "TEXT/HTML"), true, false, 4},
    };
    int n = 0;
    for (const step &s : steps) {
        fake.answer_yes = s.yes;
        EXPECT_EQ(bho_host_answer(host, s.q), s.cancel) << "step " << n;
        EXPECT_EQ(fake.asks, s.asks) << "step " << n;
        n++;
    }
    ASSERT_EQ(fake.frames.size(), 6u); // three links, each followed by a raise
    EXPECT_EQ(sent_address(0), "http://h/song.mp3");
    EXPECT_EQ(sent_address(2), "http://h/get");
    EXPECT_EQ(sent_address(4), "http://h/y.zip");
}

// Neither rule asks about an address with control characters, and nothing
// of it reaches the program.
TEST_F(host_fixture, addresses_with_control_characters_are_refused) {
    const std::string injected = "http://h/get\r\nReferer: http://x/\r\n\t\t\thttp://evil/b.zip";
    EXPECT_FALSE(bho_host_answer(host, navigate(1, "a", injected + ".mp3")));
    EXPECT_FALSE(bho_host_answer(host, response(1, "a", injected, "application/zip")));
    EXPECT_FALSE(bho_host_answer(host, response(2, "b", "http://h/\tget", "application/zip")));
    EXPECT_EQ(fake.asks, 0);
    EXPECT_TRUE(fake.frames.empty());
    // The same navigation is still asked about a clean link.
    EXPECT_TRUE(bho_host_answer(host, response(1, "a", "http://h/get", "application/zip")));
    EXPECT_EQ(fake.asks, 1);
}

TEST_F(host_fixture, a_yes_drops_only_the_request_it_took) {
    EXPECT_TRUE(bho_host_answer(host, response(1, "a", "http://h/get", "audio/mpeg")));
    // Other tabs, and the next navigation of this tab, download as before.
    fake.answer_yes = false;
    EXPECT_FALSE(bho_host_answer(host, response(2, "b", "http://h/page", "text/html")));
    EXPECT_FALSE(bho_host_answer(host, navigate(1, "c", "http://h/next")));
    EXPECT_FALSE(bho_host_answer(host, response(1, "c", "http://h/next", "text/html")));
    EXPECT_EQ(fake.asks, 1);
}

TEST_F(host_fixture, a_failed_hand_over_leaves_the_download_to_the_browser) {
    fake.running = false;
    fake.start_ok = false;
    EXPECT_FALSE(bho_host_answer(host, navigate(1, "a", "http://h/song.mp3")));
    EXPECT_FALSE(bho_host_answer(host, response(1, "a", "http://h/song.mp3", "audio/mpeg")));
    EXPECT_EQ(fake.asks, 1);
    EXPECT_EQ(fake.reports, 1);
}

TEST_F(host_fixture, questions_arriving_together_ask_once_per_navigation) {
    fake.hold_questions = true;
    bool first = false, second = false, other = false;
    std::thread a(
        [&] { first = bho_host_answer(host, response(1, "r", "http://h/x", "application/zip")); });
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(fake.lock);
        return fake.asks == 1;
    }));
    std::thread b(
        [&] { second = bho_host_answer(host, response(1, "r", "http://h/x", "application/zip")); });
    // Another tab is asked while the first question is still open.
    std::thread c(
        [&] { other = bho_host_answer(host, response(2, "s", "http://h/y", "application/zip")); });
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(fake.lock);
        return fake.asks == 2;
    }));
    fake.release();
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second); // the same request, already taken: dropped, not asked
    EXPECT_TRUE(other);
    EXPECT_EQ(fake.asks, 2);
    EXPECT_EQ(fake.frames.size(), 4u);
}

struct channel_fixture : host_fixture {
    int to_host[2] = {-1, -1}, from_host[2] = {-1, -1};
    std::thread server;
    bho_serve_end end = BHO_SERVE_CLOSED;

    void SetUp() override {
        host_fixture::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(pipe(to_host), 0);
        ASSERT_EQ(pipe(from_host), 0);
        server = std::thread([this] { end = bho_host_serve(host, to_host[0], from_host[1]); });
    }
    void TearDown() override {
        if (to_host[1] >= 0) close(to_host[1]);
        if (server.joinable()) server.join();
        for (int fd : {to_host[0], from_host[0], from_host[1]})
            close(fd);
        host_fixture::TearDown();
    }
    void send(const std::string &bytes) { ASSERT_TRUE(bho_write_all(to_host[1], bytes)); }
    void finish() {
        close(to_host[1]);
        to_host[1] = -1;
        server.join();
    }
    bho_request answer() {
        std::string text;
        bho_request r;
        if (bho_read_frame(from_host[0], &text) == BHO_FRAME_OK) {
            // The answer is {"id":N,"cancel":B}: read the id with our own parser.
            bho_json_parse(text, &r);
            r.kind = text.find("\"cancel\":true") != std::string::npos ? "cancel" : "pass";
        }
        return r;
    }
};

TEST_F(channel_fixture, answers_carry_the_question_ids_and_a_held_question_holds_no_other) {
    fake.hold_questions = true;
    send(bho_frame(R"({"id":11,"kind":"navigate","tab":1,"request":"a","url":"http://h/a.mp3"})"));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(fake.lock);
        return fake.asks == 1;
    }));
    send(bho_frame(
        R"({"id":12,"kind":"navigate","tab":2,"request":"b","url":"http://h/page.html"})"));
    send(bho_frame(R"({"id":13,"kind":"something new","tab":2})"));
    // Both come back, in either order, while the first question is open.
    bho_request r = answer(), s = answer();
    EXPECT_EQ(r.id + s.id, 12 + 13);
    EXPECT_TRUE(r.id == 12 || r.id == 13);
    EXPECT_EQ(r.kind, "pass");
    EXPECT_EQ(s.kind, "pass");
    fake.release();
    r = answer();
    EXPECT_EQ(r.id, 11);
    EXPECT_EQ(r.kind, "cancel");
    finish();
    EXPECT_EQ(end, BHO_SERVE_CLOSED);
}

TEST_F(channel_fixture, a_bad_frame_ends_the_channel_after_the_answers_owed) {
    struct row {
        std::string bad;
        bho_serve_end end;
    } rows[] = {
        {std::string("\x01\x00\x01\x00", 4), BHO_SERVE_OVERSIZED}, // 65537 bytes announced
        {bho_frame("{\"id\":2,\"url\":"), BHO_SERVE_MALFORMED},
        {std::string("\x10\x00\x00\x00{\"id\"", 9), BHO_SERVE_TRUNCATED},
    };
    for (const row &r : rows) {
        TearDown();
        SetUp();
        send(bho_frame(
                 R"({"id":1,"kind":"navigate","tab":1,"request":"a","url":"http://h/a.mp3"})") +
             r.bad);
        finish();
        EXPECT_EQ(end, r.end);
        bho_request a = answer();
        EXPECT_EQ(a.id, 1);
        EXPECT_EQ(a.kind, "cancel");
    }
}

} // namespace
