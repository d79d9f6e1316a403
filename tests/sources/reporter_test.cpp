// The reporter against fake report servers on 127.0.0.1: the POSTs it sends,
// how it reads replies (and where it stops reading), its retries, the usage
// rounds on the injectable tick, and the torrent and eMule report packets as
// the servers decode them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_frame.h"
#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "base/socket_test_frame.h"
#include "engine/engine_api.h"
#include "engine/file_info.h"
#include "engine/task.h"
#include "platform/connmgr.h"
#include "sources/connect_manager.h"
#include "sources/reporter.h"
#include "sources/reporter_packets.h"
#include "sources/uac.h"
#include "test_support.h"
#include "tests/fakes/fake_report.h"

namespace {

using namespace sockets_test;
using fake_hub::writer;


// Brings the layers up bottom first, with the settings stored before reporter_init so that the
// servers a test names are in place by then. The first failure is kept in rc, skips the remaining
// steps and becomes the result of the frame's start.
i32 rp_init(void *) {
    i32 rc = kx_cfg_init();
    // init_settings() is filled by start() before the frame exists. After a failed set the loop
    // runs on without doing anything more, since rc is no longer 0.
    for (auto &kv : init_settings())
        if (rc == 0) rc = kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    if (rc == 0) rc = kx_socket_layer_init();
    if (rc == 0) rc = kx_list_pool_init();
    if (rc == 0) rc = reporter_init();
    return rc;
}
// Undoes rp_init from the top down. The reporter goes while its sockets can still be handed back,
// and reporter_forget_sockets comes after the socket layer is down. Only the result of the
// settings' uninit is passed on.
i32 rp_uninit(void *) {
    reporter_uninit();
    kx_socket_layer_uninit();
    reporter_forget_sockets();
    return kx_cfg_uninit();
}

// A packet of command for the link of kind: the POST head and body bytes.
i32 enqueue_bytes(u32 kind, u16 command, const std::string &body, u32 user = 0) {
    char head[REPORTER_HEAD_MAX];
    // n goes in as the room in head and comes back as the length written, which is where the body
    // has to start.
    u32 n = sizeof head;
    i32 rc = reporter_build_http_header(head, &n, (u32)body.size(), kind);
    if (rc != 0) return rc;
    void *data = nullptr;
    // Head and body share one block, because the reporter takes a packet as a single run of bytes
    // that it sends as it stands.
    if (kx_malloc(n + (u32)body.size(), &data) != 0) return REPORTER_NO_MEMORY;
    memcpy(data, head, n);
    memcpy(static_cast<char *>(data) + n, body.data(), body.size());
    rc = reporter_enqueue(reporter_get_link(kind), command, static_cast<u8 *>(data),
                          n + (u32)body.size(), nullptr, user);
    // Once the enqueue has succeeded the block belongs to the reporter and must not be touched
    // here. After a refusal it is still ours to free.
    if (rc != 0) kx_free(data);
    return rc;
}
// Builds a packet in the clear: the words 1, sequence and length, then the command and its fields.
// The length counts from the command on, so "first" gives 4 + 5 = 9 and the packet takes 12 + 9 =
// 21 bytes. That is the 16 + 5 one test expects as Content-Length.
std::string emb_packet(u32 seq, u32 command, const std::string &fields = "") {
    std::string rest = writer().u32v(command).raw(fields).out;
    return writer().u32v(1).u32v(seq).u32v((u32)rest.size()).raw(rest).out;
}

// Fixture for one reporter on one frame. It has no SetUp that starts the frame: a test calls
// start() itself, because the settings carry the port of a fake server that must be listening
// first. The reporter's functions are called through on_frame, on the frame thread.
class Reporter : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;

    // The settings must be stored before kx_frame_start, as rp_init reads them there. A failed
    // ASSERT leaves only this helper, not the test that called it; f_ then tells TearDown whether
    // there is a frame to take down.
    void start(std::vector<std::pair<std::string, std::string>> settings) {
        init_settings() = std::move(settings);
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, rp_init, nullptr, rp_uninit, nullptr), 0);
    }
    // f_ is null when a test never started a frame or has already taken it down. The frame is
    // stopped before the tick source and offset are put back, so none of its timers sees the clock
    // jump. f_ itself is not cleared, so a test that calls this by hand must do so.
    void TearDown() override {
        if (f_) {
            kx_frame_stop(f_);
            kx_frame_destroy(f_);
        }
        init_settings().clear();
        kx_time_set_tick_source(nullptr);
        test_tick_offset() = 0;
    }
    // Runs fn on the frame thread and returns its result. The call record and fn sit on this stack
    // and the lambdas capture by reference, so this relies on the call coming back only after fn
    // has run.
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
    // The number of links that still have a packet under way or waiting for a retry. The tests
    // take 0 to mean that each packet was answered or dropped. The casts are there because
    // on_frame carries an i32.
    u32 busy() {
        return (u32)on_frame([] { return (i32)reporter_busy_links(); });
    }
    // Moves the injectable tick on and gives the frame time to run its timers.
    void advance(u32 ms) {
        // The offset counts only while test_offset_tick is the tick source, so a test that calls
        // this installs that source before start().
        test_tick_offset() += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    // The port is given as text because settings are stored as strings; the test knows its value
    // only after its fake server has been built.
    static std::pair<std::string, std::string> emb(u16 port) {
        return {"reporter_setting.emb_hub_report_port", std::to_string(port)};
    }
    static std::pair<std::string, std::string> emb_host() {
        return {"reporter_setting.emb_hub_report_host", "127.0.0.1"};
    }
};

// reporter_reply_frame returns 1 while more bytes are needed, 0 once the frame is complete and
// REPORTER_REPLY_TOO_LONG when it can never fit. The total is the HTTP head, the 12-byte message
// header and the announced body length added up.
TEST(ReporterReply, FrameIsReadToTheAnnouncedLengthAndNeverPast1024Bytes) {
    // Builds a whole reply: head_pad stretches the X header and so the HTTP head, while body is
    // both the announced length and the number of bytes that follow.
    auto reply = [](u32 head_pad, u32 body) {
        std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(head_pad, 'p') + "\r\n\r\n";
        return head + writer().u32v(1).u32v(0).u32v(body).out + std::string(body, 'b');
    };
    // With no padding and no body the HTTP head takes 24 bytes and the message header 12, so base
    // is 36 bytes and fill comes to 1024 - 36 = 988.
    const std::string base = reply(0, 0);
    const u32 fill = 1024 - (u32)base.size(); // message body that makes 1024 bytes in all
    // A reply is judged by what it announces, not by what has arrived. The case "body missing"
    // holds 39 bytes and announces 10 of body, so the total is already 46 while the result is
    // still 1. The case "1025" is refused with just 1000 bytes in hand. Bytes after the announced
    // end are ignored, not an error.
    struct {
        const char *what;
        std::string bytes;
        i32 rc;
        u32 total;
    } cases[] = {
        {"nothing yet", "", 1, 0},
        {"head without its end", "HTTP/1.1 200 OK\r\n", 1, 0},
        {"head only", "HTTP/1.1 200 OK\r\n\r\n", 1, 0},
        {"message header cut", "HTTP/1.1 200 OK\r\n\r\n" + writer().u32v(1).out, 1, 0},
        {"body missing", reply(0, 10).substr(0, base.size() + 3), 1, (u32)base.size() + 10},
        {"exactly 1024", reply(0, fill), 0, 1024},
        {"1025", reply(0, fill + 1).substr(0, 1000), REPORTER_REPLY_TOO_LONG, 0},
        {"more than announced", reply(0, 4) + "junk", 0, (u32)base.size() + 4},
        {"head of 1024 bytes and more", "HTTP/1.1 200 OK\r\n" + std::string(1100, 'h'),
         REPORTER_REPLY_TOO_LONG, 0},
        {"head leaving no room for the message", reply(1024 - (u32)base.size() + 4, 0),
         REPORTER_REPLY_TOO_LONG, 0},
        {"length beyond 32 bits of room", reply(0, 0).substr(0, base.size() - 4) +
                                              writer().u32v(0xFFFFFFF0u).out,
         REPORTER_REPLY_TOO_LONG, 0},
    };
    // The last two cases sit at the edges. A head padded to 1016 bytes leaves 8 where the message
    // header needs 12. An announced length of 0xFFFFFFF0 plus the 36 bytes before its body would
    // wrap to 20 in 32 bits and pass for a short reply, so the check has to hold without that sum
    // wrapping.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // No more than 1024 bytes are shown, as a reader with a buffer of that size would have
        // them. A head that fills all of it without ending has to be refused, since there is no
        // room for another byte.
        std::string b = c.bytes.substr(0, 1024);
        u32 head = 0, total = 0;
        EXPECT_EQ(reporter_reply_frame(reinterpret_cast<const u8 *>(b.data()), (u32)b.size(),
                                       &head, &total),
                  c.rc);
        // A total of 0 next to a nonzero result means that the case makes no claim about the
        // total, so it is not compared.
        if (c.rc == 0 || c.total) {
            EXPECT_EQ(total, c.total);
        }
    }
}

TEST(ReporterReply, CommandsAreReadByTheLinksFramingAndTheIntervalIsClamped) {
    const i32 ANY_ERROR = -99; // a cursor error: the reply is shorter than its fields
    // The command is reported even when the fields after it are cut short, and the interval then
    // stays 0. An announced interval of 60 passes unchanged, 0 and 1 are raised to the minimum,
    // and 0xFFFFFFFF is lowered to the maximum, so a server can neither make the rounds spin nor
    // stop them for good.
    struct {
        const char *what;
        u32 kind;
        std::string msg;
        i32 rc;
        u32 command;
        u32 interval;
    } cases[] = {
        {"emb answer", REPORTER_EMB, fake_report::emb_answer(3, 2102), 0, 2102, 0},
        {"usage answer", REPORTER_EMB, fake_report::emb_answer(3, 9102), 0, 9102, 0},
        {"sealed hub answer", REPORTER_STAT_HUB, fake_report::hub_answer(3, 3010), 0, 3010, 0},
        {"hub answer on the emb link", REPORTER_EMB, emb_packet(3, 2006,
                                                                writer().u32v(1).u32v(2).u32v(3)
                                                                    .u32v(4).u16v(5).u16v(6)
                                                                    .u8v(7).out),
         0, 2006, 0},
        {"interval 60", REPORTER_EMB, fake_report::emb_answer(3, 4102, 60, 6), 0, 4102, 60},
        {"interval 0 is not a spin", REPORTER_EMB, fake_report::emb_answer(3, 4102, 0, 6), 0,
         4102, REPORTER_INTERVAL_MIN_S},
        {"interval 1", REPORTER_EMB, fake_report::emb_answer(3, 4102, 1, 6), 0, 4102,
         REPORTER_INTERVAL_MIN_S},
        {"huge interval", REPORTER_EMB, fake_report::emb_answer(3, 4102, 0xFFFFFFFFu, 6), 0,
         4102, REPORTER_INTERVAL_MAX_S},
        {"interval cut short", REPORTER_EMB, fake_report::emb_answer(3, 4102, 60, 5), ANY_ERROR,
         4102, 0},
        {"answer words cut short", REPORTER_EMB, fake_report::emb_answer(3, 2102, 0, 4), ANY_ERROR,
         2102, 0},
        {"unknown command", REPORTER_EMB, fake_report::emb_answer(3, 7777), REPORTER_BAD_COMMAND,
         7777, 0},
        {"too short for a command", REPORTER_EMB, writer().u32v(1).u32v(3).u32v(0).out,
         REPORTER_BAD_COMMAND, 0, 0},
        {"no such link", 6, fake_report::emb_answer(3, 2102), REPORTER_BAD_KIND, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts out zeroed, so a reply refused before its command is read, such as one of a bare
        // 12-byte header or one for link kind 6, must leave command and interval at 0.
        reporter_reply r{};
        // The parser takes a writable pointer, which is why the loop variable is not const. Each
        // case has at least one byte, so taking the address of the first is valid.
        i32 rc = reporter_parse_reply(c.kind, reinterpret_cast<u8 *>(&c.msg[0]),
                                      (u32)c.msg.size(), &r);
        if (c.rc == ANY_ERROR)
            EXPECT_NE(rc, 0);
        else
            EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(r.command, c.command);
        EXPECT_EQ(r.interval_s, c.interval);
    }
}

// Without a server setting the enqueue still returns 0, so its caller cannot tell from the result
// that nothing went out. The link must be idle straight afterwards rather than hold the packet.
TEST_F(Reporter, NoServerMeansNothingIsSent) {
    start({});
    EXPECT_EQ(on_frame([] { return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(0, 2101)); }), 0);
    EXPECT_EQ(busy(), 0u);
}

TEST_F(Reporter, PacketsGoOutOneAtATimeAsPostsAndEachAnswerLetsTheNextGo) {
    fake_hub::server server(fake_report::answer);
    start({emb_host(), emb(server.port())});
    // Both packets are queued within one call on the frame thread. The loop cannot deal with an
    // answer to the first in between, so the second really has to wait its turn.
    on_frame([] {
        enqueue_bytes(REPORTER_EMB, 5101, emb_packet(0, 5101, "first"));
        return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(1, 2101, "second"));
    });
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 2; }, 5000));
    // A request that has reached the server may not have had its answer read yet, so the link is
    // awaited as well.
    ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000));
    auto got = fake_report::packets(server);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, 5101u);
    EXPECT_EQ(got[0].fields, "first");
    EXPECT_EQ(got[1].command, 2101u);
    std::string p = std::to_string(server.port());
    EXPECT_EQ(server.requests()[0].head,
              "POST http://127.0.0.1:" + p + "/ HTTP/1.1\r\nContent-Length: " +
                  std::to_string(16 + 5) +
                  "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
}

// Every packet asks the server to close after its reply; the next one must
// go on a new connection whether or not the server says it closes. The tick
// stands still, so a packet that failed and waits for its retry would never
// arrive.
TEST_F(Reporter, ServerThatClosesAfterEachReplyGetsTheNextPacketOnANewConnection) {
    for (bool says_so : {true, false}) {
        SCOPED_TRACE(says_so ? "the server says it closes" : "the server closes without a word");
        // Set again on each pass, because the TearDown at the end of the loop body removes the
        // tick source.
        kx_time_set_tick_source([]() -> u32 { return 1000; });
        fake_hub::server server([&](const fake_hub::request &q) {
            fake_hub::reply r = fake_report::answer(q);
            // The header goes in right after the status line. The server closes the connection in
            // both passes; only the announcement differs.
            if (says_so) r.bytes.insert(r.bytes.find("\r\n") + 2, "Connection: close\r\n");
            r.close = true;
            return r;
        });
        start({emb_host(), emb(server.port())});
        on_frame([] {
            enqueue_bytes(REPORTER_EMB, 5101, emb_packet(0, 5101, "first"));
            return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(1, 2101, "second"));
        });
        ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 2; }));
        ASSERT_TRUE(wait_until([&] { return busy() == 0; }));
        // One connection for each packet. A second packet sent on the old connection would fail
        // and wait for a retry that the standing clock never reaches.
        EXPECT_EQ(server.connections(), 2);
        auto got = fake_report::packets(server);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].fields, "second");
        // Each pass has its own server and frame, so the frame is taken down here, before the
        // server goes out of scope. Clearing f_ keeps the fixture's own TearDown from stopping the
        // same frame again.
        TearDown();
        f_ = nullptr;
    }
}

TEST_F(Reporter, UnreachableServerGetsTwoTriesFiveSecondsApartThenThePacketIsDropped) {
    kx_time_set_tick_source(test_offset_tick);
    // With an empty reply function and true, the server takes a connection and resets it, so a try
    // counts as a connection and never as a request.
    fake_hub::server server(fake_hub::reply_fn{}, true);
    start({emb_host(), emb(server.port())});
    on_frame([] { return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(0, 2101)); });
    ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, 3000));
    // Real time for the reporter to notice the failure and start its pause. If the tick moved
    // earlier, the 4000 ms would pass before the pause had begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    advance(4000);
    EXPECT_EQ(server.connections(), 1) << "the retry waits its 5 s";
    // 4000 + 1100 = 5100 ms, just past the 5000 ms pause, so the second try must come now.
    advance(1100);
    ASSERT_TRUE(wait_until([&] { return server.connections() >= 2; }, 3000));
    ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000)) << "dropped after two tries";
    // Two more pauses' worth of time, to show that no third try follows.
    advance(5000);
    advance(5000);
    EXPECT_EQ(server.connections(), 2);
    // The gap between the two accepts is the 5100 ms moved by hand plus the real time spent
    // waiting, so the upper bound leaves slack for a slow machine.
    auto ticks = server.accept_ticks();
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_GE(ticks[1] - ticks[0], 5000u);
    EXPECT_LT(ticks[1] - ticks[0], 7000u);
}

TEST_F(Reporter, SecondPacketTakesTheRetrySlotAndBothAreDroppedInTurn) {
    kx_time_set_tick_source(test_offset_tick);
    fake_hub::server server(fake_hub::reply_fn{}, true);
    start({emb_host(), emb(server.port())});
    on_frame([] {
        enqueue_bytes(REPORTER_EMB, 5101, emb_packet(0, 5101, "A"));
        return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(1, 2101, "B"));
    });
    // Two packets with two tries each make four connections. Every pause lets exactly one try
    // through, whichever packet it belongs to, so k counts tries and not packets.
    for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(wait_until([&] { return server.connections() >= k; }, 3000)) << k;
        // Lets the failure of this try be noticed before the tick moves, and gives a try that came
        // too early the time to show up in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_EQ(server.connections(), k) << "one try per pause";
        // There is no pause after the fourth try: the link has to become idle without one, since
        // nothing is left to send.
        if (k < 4) advance(5000);
    }
    ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000));
    // A reset connection sends nothing the fake can read; the order shows in
    // a server that only takes the second and third connections.
    EXPECT_EQ(server.connections(), 4);
}

// An answer to the packet of r whose HTTP head and message take `whole` bytes.
std::string reply_of(const fake_hub::request &r, u32 whole) {
    // The answer repeats the packet's sequence and carries its command plus one, so 2101 is
    // answered by 2102.
    fake_report::packet p = fake_report::open(r);
    std::string m = fake_report::emb_answer(p.sequence, p.command + 1, 0, 200);
    // The fixed part of the head is 24 bytes, and the X header is padded to make up the rest. The
    // subtraction is unsigned, so whole must be at least 24 plus the size of the message; a
    // smaller value would wrap to a huge pad.
    u32 fixed = (u32)std::string("HTTP/1.1 200 OK\r\nX: \r\n\r\n").size();
    return "HTTP/1.1 200 OK\r\nX: " + std::string(whole - fixed - m.size(), 'x') + "\r\n\r\n" + m;
}

TEST_F(Reporter, RepliesPastTheirRoomFailAndAreRetriedWhileOnesThatFitAreTaken) {
    struct {
        const char *what;
        std::function<std::string(const fake_hub::request &)> first;
        int connections_before_retry;
        bool retried;
    } cases[] = {
        {"1024 bytes in all", [](const fake_hub::request &r) { return reply_of(r, 1024); }, 1,
         false},
        {"1025 bytes in all", [](const fake_hub::request &r) { return reply_of(r, 1025); }, 1,
         true},
        {"a head that never ends",
         [](const fake_hub::request &) { return "HTTP/1.1 200 OK\r\n" + std::string(4000, 'h'); },
         1, true},
        {"more bytes than announced",
         [](const fake_hub::request &r) { return fake_report::answer(r).bytes + "trailing"; }, 1,
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        kx_time_set_tick_source(test_offset_tick);
        // Counts the requests answered. The server thread raises it while the test reads it, hence
        // the atomic.
        std::atomic<int> n{0};
        fake_hub::server server([&](const fake_hub::request &r) {
            // Only the first request gets the reply under test; a retry and the later packet get a
            // proper answer. The false leaves the connection open, so the reporter has to find the
            // end of the reply, or its excess, from the bytes alone and not from a close.
            if (n++ == 0) return fake_hub::reply{c.first(r), false};
            return fake_report::answer(r);
        });
        start({emb_host(), emb(server.port())});
        on_frame([] { return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(0, 2101)); });
        ASSERT_TRUE(wait_until([&] { return server.connections() >= 1 && n >= 1; }, 3000));
        if (c.retried) {
            // Real time for the reply to be read and refused. The packet then has to be held for
            // its retry, which shows as a busy link, before the tick is moved past the 5 s pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_NE(busy(), 0u) << "waiting for its retry";
            advance(5000);
            ASSERT_TRUE(wait_until([&] { return n >= 2; }, 3000));
        }
        ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000));
        // One request proves that the reply was accepted and two that it was refused once. Excess
        // bytes after a complete message do not cost a retry, while a reply too long for its room
        // does.
        EXPECT_EQ(n.load(), c.retried ? 2 : 1);
        // The link is not blocked: the next packet goes out at once.
        int before = n;
        // Sent without moving the tick, so a link still sitting in a retry pause would hold this
        // packet back and fail the wait.
        on_frame([] { return enqueue_bytes(REPORTER_EMB, 2107, emb_packet(1, 2107)); });
        ASSERT_TRUE(wait_until([&] { return n >= before + 1 && busy() == 0; }, 3000));
        // The frame is stopped before the tick source is put back and before this pass's server is
        // destroyed. The null f_ then makes the fixture's TearDown skip the frame.
        kx_frame_stop(f_);
        kx_frame_destroy(f_);
        f_ = nullptr;
        kx_time_set_tick_source(nullptr);
        test_tick_offset() = 0;
    }
}

// ---- usage rounds ----

i32 fixed_serial(char *buf, u32 size) {
    const char s[] = "356789012345678";
    // The buffer needs 16 bytes for the 15 digits and their NUL, while the returned length, 15,
    // leaves the NUL out.
    if (size < sizeof s) return -1;
    memcpy(buf, s, sizeof s);
    return (i32)sizeof s - 1;
}

// Adds what a usage round needs: a program directory of its own with a usage file that already
// holds three records, a fixed serial, and an open connection. It does not start the frame,
// because a test first chooses the network state and builds its server.
class ReporterUsage : public Reporter {
  protected:
    void SetUp() override {
        host_dir_ = make_temp_dir("brivane_reporter_");
        ASSERT_FALSE(host_dir_.empty());
        // The directory is set by its host path and then read back in the form the program uses,
        // which is what uac_init is given. file_size() looks at the same file through the host
        // path.
        kx_file_set_program_dir(host_dir_.c_str());
        char inside[KX_PATH_MAX];
        ASSERT_EQ(kx_file_program_dir(inside, sizeof inside), 0);
        std::string dir = inside;
        dir.pop_back();
        kx_net_set_serial_source(fixed_serial);
        uac_set_client_version("1.3.3.8", 7);
        ASSERT_EQ(uac_init(dir.c_str(), (u32)dir.size()), 0); // first start and start
        // The third record, after the two that uac_init writes. A test that counts packets relies
        // on exactly three.
        ASSERT_EQ(uac_record_event(1, 7, "ui", 2), 0);
        ASSERT_EQ(connmgr_use_backend("host"), CONNMGR_OK);
        connmgr_conn_info info{};
        info.params = CONNMGR_PARAM_DEST_GUID;
        info.destination = CONNMGR_GUID_HOST;
        ASSERT_EQ(connmgr_establish(&info, &handle_), CONNMGR_OK);
        kx_net_set_connection_handle(handle_);
        // In place before any frame starts, so the timer of the first round is measured on the
        // movable clock from the beginning.
        kx_time_set_tick_source(test_offset_tick);
    }
    void TearDown() override {
        // The base goes first so that the frame has stopped while the connection, the serial
        // source and the directory are still there. The handle is cleared from the network layer
        // before it is released, and the directory is removed last.
        Reporter::TearDown();
        kx_net_set_state(KX_NET_STATE_IDLE);
        kx_net_set_connection_handle(0);
        connmgr_release(handle_, 0);
        kx_net_set_serial_source(nullptr);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(host_dir_);
    }
    u64 file_size() {
        FILE *f = fopen((host_dir_ + "/uac").c_str(), "rb");
        // A missing file counts as 0, which differs from the 8 bytes of a file that has its head
        // and no records.
        if (!f) return 0;
        fseek(f, 0, SEEK_END);
        long n = ftell(f);
        fclose(f);
        return (u64)n;
    }
    std::string host_dir_;
    connmgr_handle handle_ = 0;
};

TEST_F(ReporterUsage, NetworkDownSendsNothingRoundAfterRound) {
    fake_hub::server server(fake_report::answer);
    // Records are waiting in the file and a server is listening, so the network state is the one
    // thing that can hold the rounds back. Four steps of 2000 ms cover several rounds.
    kx_net_set_state(KX_NET_STATE_IDLE);
    start({emb_host(), emb(server.port())});
    for (int i = 0; i < 4; ++i)
        advance(2000);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(busy(), 0u);
}

TEST_F(ReporterUsage, RecordsAreSentOneByOneAndTheFileAdvancesAndA4102SetsTheRounds) {
    std::atomic<bool> set_interval{true};
    fake_hub::server server([&](const fake_hub::request &r) {
        fake_report::packet p = fake_report::open(r);
        // The exchange hands the 4102 to the first summary alone. It stands after the command
        // test, so an event packet arriving earlier could not use the flag up. The other packets
        // get the ordinary answer.
        if (p.command == UAC_CMD_SUMMARY && set_interval.exchange(false))
            return fake_hub::reply{fake_hub::http_reply(
                                       fake_report::emb_answer(p.sequence, 4102, 60, 6)),
                                   false};
        return fake_report::answer(r);
    });
    kx_net_set_state(KX_NET_STATE_CONNECTED);
    // Makes sure there are records behind the 8-byte head; otherwise the return to 8 bytes further
    // down would prove nothing.
    ASSERT_GT(file_size(), 8u);
    start({emb_host(), emb(server.port())});
    advance(1000);
    EXPECT_EQ(server.requests().size(), 0u) << "the first round comes after 2000 ms";
    // 1000 + 1100 = 2100 ms, past the 2000 ms after which the first round comes.
    advance(1100);
    // The summary, then the three records (first start, start, the event).
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 4; }, 5000));
    ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000));
    auto got = fake_report::packets(server);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].command, (u32)UAC_CMD_SUMMARY);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(got[i].command, (u32)UAC_CMD_EVENT) << i;
    EXPECT_EQ(file_size(), 8u) << "every record sent: the file is back to its head";
    EXPECT_EQ(on_frame([] { return (i32)reporter_usage_interval_s(); }), 60);

    // The 4102 restarted the rounds: one after 2000 ms, then 60 s apart.
    advance(2100);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 5; }, 3000));
    // The restarted round has just run. 58000 ms is short of the 60 s interval by a margin that
    // covers the real time passing meanwhile, and another 3000 ms goes beyond it.
    advance(58000);
    EXPECT_EQ(server.requests().size(), 5u);
    advance(3000);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 6; }, 3000));
    got = fake_report::packets(server);
    // These later rounds consist of the summary alone, because the first one emptied the file of
    // records.
    EXPECT_EQ(got[4].command, (u32)UAC_CMD_SUMMARY);
    EXPECT_EQ(got[5].command, (u32)UAC_CMD_SUMMARY);
}

// ---- torrent and eMule report packets ----

class ReporterPackets : public Reporter {
  protected:
    // The four servers are members, so they are listening and their ports are known by the time
    // this runs. The frame can start before the report data is filled in, since nothing is sent
    // until a test raises an event.
    void SetUp() override {
        start({{"reporter_setting.stat_hub_addr", "127.0.0.1"},
               {"reporter_setting.stat_hub_port", std::to_string(stat_.port())},
               {"reporter_setting.bt_hub_addr", "127.0.0.1"},
               {"reporter_setting.bt_hub_port", std::to_string(bthub_.port())},
               {"reporter_setting.emule_hub_addr", "127.0.0.1"},
               {"reporter_setting.emule_hub_port", std::to_string(emule_.port())},
               emb_host(), emb(emb_.port())});
        bt_task_.kind = TASK_KIND_BT;
        emule_task_.kind = TASK_KIND_EMULE;
        // Every word gets its own value, so a field that is skipped, repeated or out of place
        // shows up in the byte comparison.
        for (u32 i = 0; i < TASK_QUERY_STATS_WORDS; ++i)
            query_[i] = 700 + i;
        // These values lie above 32 bits, so a counter cut to one word on its way into a packet
        // would not match.
        for (u32 i = 0; i < FILE_INFO_STATS; ++i)
            fstats_[i] = 0x100000000ull + i;
        for (u32 i = 0; i < CM_STAT_COUNT; ++i)
            cstats_[i] = 900 + i;
        // The lengths match the counts set below: three block hashes of 20 bytes and two part
        // hashes of 16. The info structs keep raw pointers into these strings, so the strings must
        // not change or go away while packets are built from them.
        hashes_ = std::string(3 * 20, 'h');
        parts_ = std::string(2 * 16, 'p');
        hub_hash_ = std::string(20, 'u');

        memcpy(bt_.info_hash, "0123456789abcdefghij", 20);
        bt_.title = "Some Album";
        bt_.file_count = 4;
        // Above 4294967296, as is the sub file's offset below, so both need a full 64-bit field on
        // the wire.
        bt_.total_size = 5000000000ull;
        bt_.piece_length = 262144;
        bt_.run_seconds = 50;
        // The three counts add up to 6000, and over 50 s that gives the speed of 120 expected in
        // packets 2103 and 5103.
        bt_.server_bytes = 1000;
        bt_.peer_bytes = 2000;
        bt_.cdn_bytes = 3000;
        bt_.end_kind = 1;
        bt_.error = 0;
        bt_.percent = 100;
        bt_.query_stats = query_;

        f_info_.index = 2;
        f_info_.offset = 4300000000ull;
        f_info_.size = 700000;
        f_info_.name = "track 2.mp3";
        f_info_.has_cid = 1;
        memcpy(f_info_.cid, "CCCCCCCCCCCCCCCCCCCC", 20);
        f_info_.gcid_from = REPORTER_GCID_COMPUTED;
        memcpy(f_info_.gcid, "GGGGGGGGGGGGGGGGGGGG", 20);
        f_info_.block_size = 262144;
        f_info_.block_hashes = reinterpret_cast<const u8 *>(hashes_.data());
        f_info_.block_count = 3;
        f_info_.download_seconds = 20;
        // The three counts add up to the file size of 700000, and over 20 s that gives a speed of
        // 35000.
        f_info_.server_bytes = 100000;
        f_info_.peer_bytes = 500000;
        f_info_.cdn_bytes = 100000;
        f_info_.status = 2;
        f_info_.error = 17;
        f_info_.percent = 100;
        f_info_.stats = fstats_;
        f_info_.conn_stats = cstats_;

        memcpy(em_.ed2k_hash, "EEEEEEEEEEEEEEEE", 16);
        em_.part_hashes = reinterpret_cast<const u8 *>(parts_.data());
        em_.part_hashes_len = (u32)parts_.size();
        em_.hub_hash = reinterpret_cast<const u8 *>(hub_hash_.data());
        em_.hub_hash_len = 20;
        em_.has_cid = 1;
        memcpy(em_.cid, "cccccccccccccccccccc", 20);
        em_.gcid_from = REPORTER_GCID_KNOWN;
        memcpy(em_.gcid, "gggggggggggggggggggg", 20);
        em_.size = 12000000;
        em_.name = "film.avi";
        em_.block_size = 262144;
        em_.block_hashes = reinterpret_cast<const u8 *>(hashes_.data());
        em_.block_count = 3;
        // The four counts add up to the size of 12000000, and over 120 s that gives a speed of
        // 100000. All four differ, so swapped fields would be noticed.
        em_.server_bytes = 4000000;
        em_.peer_bytes = 5000000;
        em_.class105_bytes = 2000000;
        em_.cdn_bytes = 1000000;
        em_.run_seconds = 120;
        em_.end_kind = 1;
        em_.percent = 100;
        em_.stats = fstats_;
        em_.conn_stats = cstats_;
        em_.query_stats = query_;

        char id[17] = "";
        kx_get_peer_id(id, sizeof id);
        peer_ = std::string(id, 16);
        // The local address is learnt from the first connection; every one
        // here is on loopback, so it is pinned to that before any packet is
        // built rather than read while it may still be unknown.
        kx_set_local_ip(inet_addr("127.0.0.1"));
        char dotted[16] = "";
        kx_inet_ntoa(kx_get_local_ip(), dotted, sizeof dotted);
        dotted_ = dotted;
    }

    // Waits until every server holds its count of packets and the links are idle.
    void settle(size_t stat, size_t bt, size_t emule, size_t emb) {
        // The counts run from the start of the test, not from the last call. The first wait
        // accepts more than expected; the exact comparison comes after the links are idle, when a
        // packet too many would have arrived as well.
        ASSERT_TRUE(wait_until([&] {
            return stat_.requests().size() >= stat && bthub_.requests().size() >= bt &&
                   emule_.requests().size() >= emule && emb_.requests().size() >= emb;
        }, 5000));
        ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000));
        EXPECT_EQ(stat_.requests().size(), stat);
        EXPECT_EQ(bthub_.requests().size(), bt);
        EXPECT_EQ(emule_.requests().size(), emule);
        EXPECT_EQ(emb_.requests().size(), emb);
    }
    void bt_event(u32 event) {
        on_frame([&] {
            // Both infos are passed for every event, task events included, so what goes out is
            // decided by the event and the data and not by which pointers are given.
            reporter_on_bt_event(&bt_task_, event, &bt_, &f_info_);
            return 0;
        });
    }

    // The packets' expected fields, written from the wire layout.
    writer emb_ids() { return writer().str("1.3.3.8").str(partner()).str(peer_); }
    std::string partner() {
        char p[16] = "";
        engine_copy_partner_id(p, sizeof p);
        return p;
    }
    std::string ver() { return "1.3.3.8"; }
    // The fields that the torrent packets on the emb link open with. The title is a parameter
    // because it can differ from the one in bt_.
    writer bt_front(const std::string &title) {
        writer w = emb_ids();
        w.str(std::string((const char *)bt_.info_hash, 20)).str(title).u32v(bt_.file_count);
        w.u64v(bt_.total_size).u32v(bt_.piece_length);
        return w;
    }
    // The GCID is a parameter because the failure packet 2109 carries an empty one even when the
    // sub file has one. The writer is returned so that the caller can append what follows.
    writer &bt_file(writer &w, const std::string &gcid) {
        w.u32v(f_info_.index).u64v(f_info_.offset).str(std::string((const char *)f_info_.cid, 20));
        return w.str(gcid).u64v(f_info_.size).str(f_info_.name);
    }
    // The tail shared by the long statistics packets 5105 and 5107: the end kind, error and
    // percent, eleven zero words, the three tables of counts and the connection type. The query
    // statistics start at word 3, as the first three are not part of the tail.
    writer &stat_tail(writer &w, u32 end_kind, u32 error, u32 percent) {
        w.u32v(end_kind).u32v(error).u32v(percent);
        for (int i = 0; i < 11; ++i)
            w.u32v(0);
        for (u32 i = 0; i < FILE_INFO_STATS; ++i)
            w.u64v(fstats_[i]);
        for (u32 i = 0; i < CM_STAT_COUNT; ++i)
            w.u32v(cstats_[i]);
        for (u32 i = 3; i < TASK_QUERY_STATS_WORDS; ++i)
            w.u32v(query_[i]);
        return w.u32v(kx_net_get_connection_type());
    }
    std::string gcid_f() { return std::string((const char *)f_info_.gcid, 20); }
    std::string cid_e() { return std::string((const char *)em_.cid, 20); }
    std::string gcid_e() { return std::string((const char *)em_.gcid, 20); }

    // The servers outlive the frame: TearDown stops it before the fixture's members are destroyed.
    fake_hub::server stat_{fake_report::answer};
    fake_hub::server bthub_{fake_report::answer};
    fake_hub::server emule_{fake_report::answer};
    fake_hub::server emb_{fake_report::answer};
    task bt_task_{};
    task emule_task_{};
    // Zeroed at the start, so flags that SetUp does not mention, such as finished_verified and
    // hub_knew, begin as 0.
    reporter_bt_task_info bt_{};
    reporter_bt_file_info f_info_{};
    reporter_emule_info em_{};
    u32 query_[TASK_QUERY_STATS_WORDS]{};
    u64 fstats_[FILE_INFO_STATS]{};
    u32 cstats_[CM_STAT_COUNT]{};
    std::string hashes_, parts_, hub_hash_, peer_, dotted_;
};

// Hub framing: sealed, the POST announcing (length & ~15) + 28; emb framing
// in the clear with 12 + length.
void expect_framing(const fake_report::packet &p, const fake_hub::request &r) {
    ASSERT_TRUE(p.ok);
    // Sealing rounds up to 16 bytes and still adds a full 16 when the length is already a
    // multiple: 32 and 47 both give 32 + 28 = 60, while 48 gives 76. In the clear, a length of 9
    // gives 21.
    if (p.hub)
        EXPECT_EQ(p.content_length, (p.length & ~15u) + 28) << p.command;
    else
        EXPECT_EQ(p.content_length, 12 + p.length) << p.command;
    EXPECT_EQ(r.body.size(), p.content_length) << p.command;
}

TEST_F(ReporterPackets, TorrentEventsSendTheirPacketsInOrderByteForByte) {
    // Looking at the counter does not use a number up, since the first packet below is expected to
    // carry seq0 itself.
    const u32 seq0 = (u32)on_frame([] { return (i32)reporter_next_sequence(); });
    for (u32 ev : {REPORTER_BT_FILE_FINISHED, REPORTER_BT_FILE_FAILED, REPORTER_BT_FILE_CLOSED,
                   REPORTER_BT_TASK_FINISHED, REPORTER_BT_TASK_STOPPED})
        bt_event(ev);
    // The finished file gives one packet on each of the three links, the failed and the closed
    // file one each on emb, the finished task one on stat and one on emb, and the stopped task one
    // on emb: 2, 1 and 5.
    settle(2, 1, 0, 5);
    auto stat = fake_report::packets(stat_);
    auto bt = fake_report::packets(bthub_);
    auto emb = fake_report::packets(emb_);
    for (size_t i = 0; i < stat.size(); ++i)
        expect_framing(stat[i], stat_.requests()[i]);
    expect_framing(bt[0], bthub_.requests()[0]);
    for (size_t i = 0; i < emb.size(); ++i)
        expect_framing(emb[i], emb_.requests()[i]);
    const std::string ih((const char *)bt_.info_hash, 20);
    const std::string cid((const char *)f_info_.cid, 20);

    // Points into the packet lists fetched above, so those must not be assigned again while the
    // table is in use.
    struct expected {
        const fake_report::packet *got;
        u32 command;
        u32 sequence; // after seq0
        std::string fields;
    };
    writer w4003;
    w4003.str(peer_).str(ih).u32v(2).u32v(1).u64v(700000).str(cid).str(gcid_f()).u32v(1);
    w4003.u32v(262144).str(hashes_).u64v(bt_.total_size).u64v(f_info_.offset).u32v(262144);
    w4003.str(partner()).u32v(0x10000000);
    writer w4007;
    w4007.str(peer_).str(ih).u32v(2).str("Some Album").u64v(700000).str(cid).str(gcid_f());
    w4007.str("track 2.mp3").u64v(700000).u64v(0).u64v(0).u32v(20).u32v(700000 / 20);
    w4007.u32v(0x10000000).str(ver()).str(partner()).u64v(bt_.total_size).u64v(f_info_.offset);
    w4007.u32v(262144).u64v(0).u64v(0);
    writer w2105 = bt_front("Some Album");
    bt_file(w2105, gcid_f()).u32v(20).u32v(700000 / 20).u32v(0);
    writer w2109 = bt_front("Some Album");
    // The empty GCID is deliberate: this packet leaves it out although f_info_ has one. The error
    // 17 and the percent follow the file, then the local address in dotted form.
    bt_file(w2109, "").u32v(17).u32v(100).str(dotted_).u32v(20).u32v(700000 / 20).u32v(0);
    writer w5105 = bt_front("Some Album");
    bt_file(w5105, gcid_f()).u32v(20).u32v(700000 / 20).u32v(0);
    for (int i = 0; i < 6; ++i)
        w5105.u32v(0);
    w5105.u64v(100000).u64v(500000).u64v(100000);
    // The error here is the sub file's 17, not the task's 0.
    stat_tail(w5105, 1, 17, 100);
    writer w4011;
    w4011.str(peer_).str(ih).str("Some Album").u32v(4).u64v(bt_.total_size).u32v(262144);
    // The speed comes from the whole torrent, 5000000000 / 50 = 100000000, which still fits one
    // word. Packet 2103 for the same event divides the bytes received instead, 6000 / 50 = 120.
    w4011.u32v(50).u32v((u32)(bt_.total_size / 50)).str("").str("").str("");
    w4011.u32v(0x10000000).str(ver()).str(partner()).u32v(0).u32v(0);
    writer w2103 = bt_front("Some Album");
    w2103.u32v(50).u32v(6000 / 50);
    writer w5103 = bt_front("Some Album");
    w5103.u32v(50).u32v(6000 / 50).u32v(0).u64v(1000).u64v(2000).u64v(3000);
    w5103.u32v(1).u32v(0).u32v(100).u32v(kx_net_get_connection_type());

    // One counter for all: finished file 4003, 4007, 2105; failed 2109;
    // closed 5105; finished task 4011, 2103; stopped 5103.
    std::vector<expected> cases = {
        {&bt[0], 4003, 0, w4003.out},   {&stat[0], 4007, 1, w4007.out},
        {&emb[0], 2105, 2, w2105.out},  {&emb[1], 2109, 3, w2109.out},
        {&emb[2], 5105, 4, w5105.out},  {&stat[1], 4011, 5, w4011.out},
        {&emb[3], 2103, 6, w2103.out},  {&emb[4], 5103, 7, w5103.out},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.got->command, c.command);
        // The links share one counter, so the sequence shows the order in which packets were built
        // even when they went to different servers.
        EXPECT_EQ(c.got->sequence, seq0 + c.sequence);
        EXPECT_EQ(c.got->fields, c.fields);
    }
}

TEST_F(ReporterPackets, EmuleEndsSendStatisticsThenSuccessThenTheResourceWhenTheHubDidNotKnowIt) {
    on_frame([&] {
        reporter_on_emule_end(&emule_task_, &em_);
        return 0;
    });
    settle(1, 0, 1, 1);
    auto st = fake_report::packets(stat_);
    auto eh = fake_report::packets(emule_);
    auto emb = fake_report::packets(emb_);
    expect_framing(st[0], stat_.requests()[0]);
    expect_framing(eh[0], emule_.requests()[0]);
    expect_framing(emb[0], emb_.requests()[0]);
    EXPECT_EQ(st[0].sequence, emb[0].sequence + 1) << "5107 first";
    EXPECT_EQ(eh[0].sequence, st[0].sequence + 1) << "5003 last";
    const std::string ed2k((const char *)em_.ed2k_hash, 16);
    const u64 all = 4000000 + 5000000 + 2000000 + 1000000;

    writer w5107 = emb_ids();
    w5107.str(ed2k).str(parts_).str(hub_hash_).str(cid_e()).str(gcid_e()).u64v(em_.size);
    w5107.str("film.avi").u32v(120).u32v((u32)(all / 120)).u32v(0);
    for (int i = 0; i < 6; ++i)
        w5107.u32v(0);
    // The order of the counts differs between the packets: here it is server, peer, class105, cdn,
    // while 5005 has class105, server, peer and no cdn count.
    w5107.u64v(4000000).u64v(5000000).u64v(2000000).u64v(1000000);
    stat_tail(w5107, 1, 0, 100);
    writer w5005;
    w5005.str(peer_).str(ed2k).u64v(em_.size).str("film.avi").str(hub_hash_).str(parts_);
    w5005.str(cid_e()).str(gcid_e()).u64v(2000000).u64v(4000000).u64v(5000000);
    w5005.u32v(120).u32v((u32)(all / 120)).u32v(0x10000000).str(ver()).str(partner());
    w5005.str("").str("").u32v(0).u64v(0).u32v(0).u64v(0).u8v(0);
    writer w5003;
    w5003.str(peer_).str(ed2k).u64v(em_.size).u32v(1).str("film.avi").str(hub_hash_);
    w5003.str(parts_).str(cid_e()).str(gcid_e()).u32v(81).u32v(262144).str(hashes_);
    w5003.str("").str("").u32v(0x10000000);
    EXPECT_EQ(emb[0].command, 5107u);
    EXPECT_EQ(emb[0].fields, w5107.out);
    EXPECT_EQ(st[0].command, 5005u);
    EXPECT_EQ(st[0].fields, w5005.out);
    EXPECT_EQ(eh[0].command, 5003u);
    EXPECT_EQ(eh[0].fields, w5003.out);

    // The hub knew the file: 5005 ends in 1 and no 5003 goes out.
    em_.hub_knew = 1;
    on_frame([&] {
        reporter_on_emule_end(&emule_task_, &em_);
        return 0;
    });
    settle(2, 0, 1, 2);
    st = fake_report::packets(stat_);
    // The last byte tells whether the hub knew the file. The rest must equal the first 5005, which
    // works because the sequence is not part of the fields.
    EXPECT_EQ(st[1].fields.back(), '\x01');
    EXPECT_EQ(st[1].fields.substr(0, st[1].fields.size() - 1),
              w5005.out.substr(0, w5005.out.size() - 1));

    // Stopped or failed: the statistics only, with their end kind.
    for (u32 end : {0u, 2u}) {
        em_.end_kind = end;
        on_frame([&] {
            reporter_on_emule_end(&emule_task_, &em_);
            return 0;
        });
    }
    // Two more packets on emb and none elsewhere: both ends send 5107 alone.
    settle(2, 0, 1, 4);
    emb = fake_report::packets(emb_);
    // Finds the start of the tail by counting 344 bytes back from the end: 14 words from the end
    // kind through the zero words, the 64-bit counts, the two tables of words and the connection
    // type. The sizes are spelled out, so a change in the length of a table has to be carried over
    // here.
    const size_t tail_at = emb[2].fields.size() - (4 + 14 * 4 + 17 * 8 + 22 * 4 + 15 * 4);
    EXPECT_EQ(fake_hub::read_u32(emb[2].fields, tail_at), 0u);
    EXPECT_EQ(fake_hub::read_u32(emb[3].fields, tail_at), 2u);
}

// Which packets an event sends and what the builders refuse.
TEST_F(ReporterPackets, GatesAndRefusals) {
    // The three counts are the packets that this one event should add on each server.
    struct gate {
        const char *what;
        std::function<void(reporter_bt_task_info &, reporter_bt_file_info &)> change;
        u32 event;
        size_t stat, bt, emb;
    };
    std::vector<gate> gates = {
        {"a sub file of 10239 bytes is not named to the hub",
         [](auto &, auto &f) { f.size = 10239; }, REPORTER_BT_FILE_FINISHED, 1, 0, 1},
        {"one of 10240 bytes is", [](auto &, auto &f) { f.size = 10240; },
         REPORTER_BT_FILE_FINISHED, 1, 1, 1},
        {"nor one already finished and verified",
         [](auto &, auto &f) { f.finished_verified = 1; }, REPORTER_BT_FILE_FINISHED, 1, 0, 1},
        {"a sub file without a CID sends nothing on its success",
         [](auto &, auto &f) { f.has_cid = 0; }, REPORTER_BT_FILE_FINISHED, 0, 0, 0},
        {"nor without a GCID", [](auto &, auto &f) { f.gcid_from = REPORTER_GCID_NONE; },
         REPORTER_BT_FILE_FINISHED, 0, 0, 0},
        {"a failed sub file without ids still reports",
         [](auto &, auto &f) {
             f.has_cid = 0;
             f.gcid_from = REPORTER_GCID_NONE;
         },
         REPORTER_BT_FILE_FAILED, 0, 0, 1},
        {"9 s of a sub file: no statistics", [](auto &, auto &f) { f.download_seconds = 9; },
         REPORTER_BT_FILE_CLOSED, 0, 0, 0},
        {"10 s: statistics", [](auto &, auto &f) { f.download_seconds = 10; },
         REPORTER_BT_FILE_CLOSED, 0, 0, 1},
        {"a sub file without statistics sends none",
         [](auto &, auto &f) { f.stats = nullptr; }, REPORTER_BT_FILE_CLOSED, 0, 0, 0},
        {"nor without the task's query statistics",
         [](auto &t, auto &) { t.query_stats = nullptr; }, REPORTER_BT_FILE_CLOSED, 0, 0, 0},
        {"a task that ran 9 s: no statistics", [](auto &t, auto &) { t.run_seconds = 9; },
         REPORTER_BT_TASK_STOPPED, 0, 0, 0},
        {"10 s: statistics", [](auto &t, auto &) { t.run_seconds = 10; },
         REPORTER_BT_TASK_STOPPED, 0, 0, 1},
    };
    // Running totals, because settle() compares against everything received since the test began.
    // A gate that adds 0 is still checked, through the exact comparison once the links are idle.
    size_t stat = 0, bt = 0, emb = 0;
    // Each gate changes a fresh copy of the good data, so one case cannot influence the next.
    const reporter_bt_task_info bt0 = bt_;
    const reporter_bt_file_info f0 = f_info_;
    for (auto &g : gates) {
        SCOPED_TRACE(g.what);
        bt_ = bt0;
        f_info_ = f0;
        g.change(bt_, f_info_);
        bt_event(g.event);
        stat += g.stat;
        bt += g.bt;
        emb += g.emb;
        settle(stat, bt, 0, emb);
    }
    auto got = fake_report::packets(emb_);
    // The first three gates put one packet each on emb and the next two none, so the failed sub
    // file's report is at index 3.
    const fake_report::packet &failed = got[3];
    ASSERT_EQ(failed.command, 2109u);
    fake_report::reader r(failed.fields);
    // Steps over the three ids, the info hash, the title, the file count, the total size, the
    // piece length, the index and the offset to reach the CID.
    r.str(), r.str(), r.str(), r.str(), r.str(), r.u32v(), r.u64v(), r.u32v(), r.u32v(), r.u64v();
    EXPECT_EQ(r.str(), "") << "CID";
    EXPECT_EQ(r.str(), "") << "GCID";

    bt_ = bt0;
    f_info_ = f0;
    struct refusal {
        const char *what;
        std::function<i32()> call;
        i32 rc;
    };
    task p2sp{};
    p2sp.kind = TASK_KIND_P2SP;
    // Each call spoils one field, keeps the result and puts the field back, so the later refusals
    // are caused by their own field and not by an earlier one.
    std::vector<refusal> refusals = {
        {"a P2SP task is no torrent", [&] { return reporter_emb_bt_task_success(&p2sp, &bt_); },
         REPORTER_WRONG_TASK},
        {"a torrent task is no eMule task",
         [&] { return reporter_emb_emule_download_stat(&bt_task_, &em_); }, REPORTER_WRONG_TASK},
        {"no CID", [&] {
             em_.has_cid = 0;
             i32 rc = reporter_report_emule_success(&emule_task_, &em_);
             em_.has_cid = 1;
             return rc;
         }, REPORTER_NO_CID},
        {"no block hashes", [&] {
             em_.block_count = 0;
             i32 rc = reporter_insert_emule_resource(&emule_task_, &em_);
             em_.block_count = 3;
             return rc;
         }, REPORTER_NO_BLOCK_HASHES},
        {"no sub file statistics", [&] {
             f_info_.stats = nullptr;
             i32 rc = reporter_emb_bt_file_download_stat(&bt_task_, &bt_, &f_info_);
             f_info_.stats = fstats_;
             return rc;
         }, REPORTER_NO_STATISTICS},
        {"a hash list past any packet's room", [&] {
             // 1048576 / 20 + 1 = 52429 hashes make 1048580 bytes, just over 1 MiB. hashes_ really
             // holds 60 bytes, so the size has to be refused before any hash is copied.
             f_info_.block_count = (1u << 20) / 20 + 1;
             i32 rc = reporter_insert_bt_file_resource(&bt_task_, &bt_, &f_info_);
             f_info_.block_count = 3;
             return rc;
         }, REPORTER_PACKET_OVERFLOW},
    };
    for (auto &c : refusals) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(on_frame(c.call), c.rc);
    }
    // The totals have not moved: no refused call left a packet behind.
    settle(stat, bt, 0, emb);
}

// The hub packets cut a title or name of 400 characters to 255 and the emb packets to 256, while
// the 16000 bytes of block hashes must go out whole. Each reader steps over the fields in wire
// order until it reaches the one under test.
TEST_F(ReporterPackets, LongTitlesAreCutAndLongHashListsStillGoOut) {
    const std::string title(400, 't');
    const std::string name(400, 'n');
    std::string many(800 * 20, 'x'); // a big file's block hashes: past 4096 bytes
    bt_.title = title.c_str();
    f_info_.name = name.c_str();
    f_info_.block_hashes = reinterpret_cast<const u8 *>(many.data());
    f_info_.block_count = 800;
    bt_event(REPORTER_BT_FILE_FINISHED);
    bt_event(REPORTER_BT_TASK_FINISHED);
    settle(2, 1, 0, 2);
    auto stat = fake_report::packets(stat_);
    auto bt = fake_report::packets(bthub_);
    auto emb = fake_report::packets(emb_);

    fake_report::reader r4003(bt[0].fields);
    // Skips the peer id, info hash, index, one word, size, CID and GCID, then one more word and
    // the block size, which leaves the reader at the hash list.
    r4003.str(), r4003.str(), r4003.u32v(), r4003.u32v(), r4003.u64v(), r4003.str(), r4003.str();
    r4003.u32v(), r4003.u32v();
    EXPECT_EQ(r4003.str(), many);

    fake_report::reader r4007(stat[0].fields);
    r4007.str(), r4007.str(), r4007.u32v();
    EXPECT_EQ(r4007.str(), title.substr(0, 255));
    r4007.u64v(), r4007.str(), r4007.str();
    EXPECT_EQ(r4007.str(), name.substr(0, 255));

    fake_report::reader r2105(emb[0].fields);
    r2105.str(), r2105.str(), r2105.str(), r2105.str();
    EXPECT_EQ(r2105.str(), title.substr(0, 256));
    // From the file count to the GCID, then the size, which leaves the reader at the file name.
    r2105.u32v(), r2105.u64v(), r2105.u32v(), r2105.u32v(), r2105.u64v(), r2105.str(), r2105.str();
    r2105.u64v();
    EXPECT_EQ(r2105.str(), name.substr(0, 256));

    fake_report::reader r4011(stat[1].fields);
    r4011.str(), r4011.str();
    EXPECT_EQ(r4011.str(), title.substr(0, 255));
    fake_report::reader r2103(emb[1].fields);
    r2103.str(), r2103.str(), r2103.str(), r2103.str();
    EXPECT_EQ(r2103.str(), title.substr(0, 256));
}

} // namespace
