// The reporter against fake report servers on 127.0.0.1: the POSTs it sends,
// how it reads replies (and where it stops reading), its retries and the
// usage rounds on the injectable tick.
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
#include "base/kx_time.h"
#include "base/socket_test_frame.h"
#include "platform/connmgr.h"
#include "sources/reporter.h"
#include "sources/uac.h"
#include "test_support.h"
#include "tests/fakes/fake_report.h"

namespace {

using namespace sockets_test;
using fake_hub::writer;


i32 rp_init(void *) {
    i32 rc = kx_cfg_init();
    for (auto &kv : init_settings())
        if (rc == 0) rc = kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    if (rc == 0) rc = kx_socket_layer_init();
    if (rc == 0) rc = kx_list_pool_init();
    if (rc == 0) rc = reporter_init();
    return rc;
}
i32 rp_uninit(void *) {
    reporter_uninit();
    kx_socket_layer_uninit();
    reporter_forget_sockets();
    return kx_cfg_uninit();
}

// A packet of command for the link of kind: the POST head and body bytes.
i32 enqueue_bytes(u32 kind, u16 command, const std::string &body, u32 user = 0) {
    char head[REPORTER_HEAD_MAX];
    u32 n = sizeof head;
    i32 rc = reporter_build_http_header(head, &n, (u32)body.size(), kind);
    if (rc != 0) return rc;
    void *data = nullptr;
    if (kx_malloc(n + (u32)body.size(), &data) != 0) return REPORTER_NO_MEMORY;
    memcpy(data, head, n);
    memcpy(static_cast<char *>(data) + n, body.data(), body.size());
    rc = reporter_enqueue(reporter_get_link(kind), command, static_cast<u8 *>(data),
                          n + (u32)body.size(), nullptr, user);
    if (rc != 0) kx_free(data);
    return rc;
}
std::string emb_packet(u32 seq, u32 command, const std::string &fields = "") {
    std::string rest = writer().u32v(command).raw(fields).out;
    return writer().u32v(1).u32v(seq).u32v((u32)rest.size()).raw(rest).out;
}

class Reporter : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;

    void start(std::vector<std::pair<std::string, std::string>> settings) {
        init_settings() = std::move(settings);
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, rp_init, nullptr, rp_uninit, nullptr), 0);
    }
    void TearDown() override {
        if (f_) {
            kx_frame_stop(f_);
            kx_frame_destroy(f_);
        }
        init_settings().clear();
        kx_time_set_tick_source(nullptr);
        test_tick_offset() = 0;
    }
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
    u32 busy() {
        return (u32)on_frame([] { return (i32)reporter_busy_links(); });
    }
    // Moves the injectable tick on and gives the frame time to run its timers.
    void advance(u32 ms) {
        test_tick_offset() += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    static std::pair<std::string, std::string> emb(u16 port) {
        return {"reporter_setting.emb_hub_report_port", std::to_string(port)};
    }
    static std::pair<std::string, std::string> emb_host() {
        return {"reporter_setting.emb_hub_report_host", "127.0.0.1"};
    }
};

TEST(ReporterReply, FrameIsReadToTheAnnouncedLengthAndNeverPast1024Bytes) {
    auto reply = [](u32 head_pad, u32 body) {
        std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(head_pad, 'p') + "\r\n\r\n";
        return head + writer().u32v(1).u32v(0).u32v(body).out + std::string(body, 'b');
    };
    const std::string base = reply(0, 0);
    const u32 fill = 1024 - (u32)base.size(); // message body that makes 1024 bytes in all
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = c.bytes.substr(0, 1024);
        u32 head = 0, total = 0;
        EXPECT_EQ(reporter_reply_frame(reinterpret_cast<const u8 *>(b.data()), (u32)b.size(),
                                       &head, &total),
                  c.rc);
        if (c.rc == 0 || c.total) {
            EXPECT_EQ(total, c.total);
        }
    }
}

TEST(ReporterReply, CommandsAreReadByTheLinksFramingAndTheIntervalIsClamped) {
    const i32 ANY_ERROR = -99; // a cursor error: the reply is shorter than its fields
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
        reporter_reply r{};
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

TEST_F(Reporter, NoServerMeansNothingIsSent) {
    start({});
    EXPECT_EQ(on_frame([] { return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(0, 2101)); }), 0);
    EXPECT_EQ(busy(), 0u);
}

TEST_F(Reporter, PacketsGoOutOneAtATimeAsPostsAndEachAnswerLetsTheNextGo) {
    fake_hub::server server(fake_report::answer);
    start({emb_host(), emb(server.port())});
    on_frame([] {
        enqueue_bytes(REPORTER_EMB, 5101, emb_packet(0, 5101, "first"));
        return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(1, 2101, "second"));
    });
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 2; }, 5000));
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

TEST_F(Reporter, UnreachableServerGetsTwoTriesFiveSecondsApartThenThePacketIsDropped) {
    kx_time_set_tick_source(test_offset_tick);
    fake_hub::server server(fake_hub::reply_fn{}, true);
    start({emb_host(), emb(server.port())});
    on_frame([] { return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(0, 2101)); });
    ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    advance(4000);
    EXPECT_EQ(server.connections(), 1) << "the retry waits its 5 s";
    advance(1100);
    ASSERT_TRUE(wait_until([&] { return server.connections() >= 2; }, 3000));
    ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000)) << "dropped after two tries";
    advance(5000);
    advance(5000);
    EXPECT_EQ(server.connections(), 2);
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
    for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(wait_until([&] { return server.connections() >= k; }, 3000)) << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_EQ(server.connections(), k) << "one try per pause";
        if (k < 4) advance(5000);
    }
    ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000));
    // A reset connection sends nothing the fake can read; the order shows in
    // a server that only takes the second and third connections.
    EXPECT_EQ(server.connections(), 4);
}

// An answer to the packet of r whose HTTP head and message take `whole` bytes.
std::string reply_of(const fake_hub::request &r, u32 whole) {
    fake_report::packet p = fake_report::open(r);
    std::string m = fake_report::emb_answer(p.sequence, p.command + 1, 0, 200);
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
        std::atomic<int> n{0};
        fake_hub::server server([&](const fake_hub::request &r) {
            if (n++ == 0) return fake_hub::reply{c.first(r), false};
            return fake_report::answer(r);
        });
        start({emb_host(), emb(server.port())});
        on_frame([] { return enqueue_bytes(REPORTER_EMB, 2101, emb_packet(0, 2101)); });
        ASSERT_TRUE(wait_until([&] { return server.connections() >= 1 && n >= 1; }, 3000));
        if (c.retried) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_NE(busy(), 0u) << "waiting for its retry";
            advance(5000);
            ASSERT_TRUE(wait_until([&] { return n >= 2; }, 3000));
        }
        ASSERT_TRUE(wait_until([&] { return busy() == 0; }, 3000));
        EXPECT_EQ(n.load(), c.retried ? 2 : 1);
        // The link is not blocked: the next packet goes out at once.
        int before = n;
        on_frame([] { return enqueue_bytes(REPORTER_EMB, 2107, emb_packet(1, 2107)); });
        ASSERT_TRUE(wait_until([&] { return n >= before + 1 && busy() == 0; }, 3000));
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
    if (size < sizeof s) return -1;
    memcpy(buf, s, sizeof s);
    return (i32)sizeof s - 1;
}

class ReporterUsage : public Reporter {
  protected:
    void SetUp() override {
        host_dir_ = make_temp_dir("brivane_reporter_");
        ASSERT_FALSE(host_dir_.empty());
        kx_file_set_program_dir(host_dir_.c_str());
        char inside[KX_PATH_MAX];
        ASSERT_EQ(kx_file_program_dir(inside, sizeof inside), 0);
        std::string dir = inside;
        dir.pop_back();
        kx_net_set_serial_source(fixed_serial);
        uac_set_client_version("1.3.3.8", 7);
        ASSERT_EQ(uac_init(dir.c_str(), (u32)dir.size()), 0); // first start and start
        ASSERT_EQ(uac_record_event(1, 7, "ui", 2), 0);
        ASSERT_EQ(connmgr_use_backend("host"), CONNMGR_OK);
        connmgr_conn_info info{};
        info.params = CONNMGR_PARAM_DEST_GUID;
        info.destination = CONNMGR_GUID_HOST;
        ASSERT_EQ(connmgr_establish(&info, &handle_), CONNMGR_OK);
        kx_net_set_connection_handle(handle_);
        kx_time_set_tick_source(test_offset_tick);
    }
    void TearDown() override {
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
        if (p.command == UAC_CMD_SUMMARY && set_interval.exchange(false))
            return fake_hub::reply{fake_hub::http_reply(
                                       fake_report::emb_answer(p.sequence, 4102, 60, 6)),
                                   false};
        return fake_report::answer(r);
    });
    kx_net_set_state(KX_NET_STATE_CONNECTED);
    ASSERT_GT(file_size(), 8u);
    start({emb_host(), emb(server.port())});
    advance(1000);
    EXPECT_EQ(server.requests().size(), 0u) << "the first round comes after 2000 ms";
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
    advance(58000);
    EXPECT_EQ(server.requests().size(), 5u);
    advance(3000);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() >= 6; }, 3000));
    got = fake_report::packets(server);
    EXPECT_EQ(got[4].command, (u32)UAC_CMD_SUMMARY);
    EXPECT_EQ(got[5].command, (u32)UAC_CMD_SUMMARY);
}

} // namespace
