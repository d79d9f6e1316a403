// The resource-query client against fake hubs on 127.0.0.1: the answers it
// passes on, the bytes it sends, its retries on the injectable tick, and a
// reply that carries another request's sequence number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_frame.h"
#include "base/kx_list.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "base/socket_test_frame.h"
#include "sources/res_query.h"
#include "test_support.h"
#include "tests/fakes/fake_hub.h"

namespace {

using namespace sockets_test;
using fake_hub::writer;

// ---- the injectable tick ----

std::atomic<u32> g_tick_offset{0};
u32 offset_tick() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    return (u32)now + g_tick_offset.load();
}

// ---- what the callbacks saw, in order ----

int g_requester; // the requester every query names
std::mutex g_mu;
std::vector<std::string> g_events;
void note(const std::string &s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_events.push_back(s);
}
std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_events;
}
size_t event_count() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_events.size();
}

void on_server_res(void *, const char *url, u32 url_len, const char *, u32, u32, u8 cls) {
    note("mirror " + std::string(url, url_len) + " " + std::to_string(cls));
}
void on_peer_res(void *, const char *id, const u8 *, u64, u8 cap, u32, u16 tcp, u16, u8,
                 u8 cls) {
    note("peer " + std::string(id) + " " + std::to_string(tcp) + " cap " + std::to_string(cap) +
         " class " + std::to_string(cls));
}
void on_server_done(void *, i32 result, const res_query_server_reply *r) {
    note("server " + std::to_string(result) +
         (r ? " found " + std::to_string(r->result) + " hub " + std::to_string(r->hub_word) : ""));
}
void on_peer_done(void *, i32 result, u8 hub_result, u32 wait_s, u32 passed) {
    note("peers " + std::to_string(result) + " " + std::to_string(hub_result) + " " +
         std::to_string(wait_s) + " " + std::to_string(passed));
}
void on_bt_done(void *, i32 result, const res_query_bt_reply *r) {
    note("bt " + std::to_string(result) + (r ? " found " + std::to_string(r->found) : ""));
}
void on_cdn(i32 result, void *, u8 status, u32 end, const char *address, u32 port) {
    note("cdn " + std::to_string(result) + " " + std::to_string(status) + " " +
         std::to_string(end) + (address ? std::string(" ") + address : "") + " " +
         std::to_string(port));
}

// ---- the hubs' side ----

// The head of the 1006 and 4002 replies.
std::string head_a(u16 command, u32, u8 result) {
    return writer().u32v(0).u16v(0).u16v(command).u8v(result).out;
}
using fake_hub::open_request;
using fake_hub::opened;
std::string reply_2002(u32 seq) {
    fake_hub::hub_file f;
    f.size = 4096;
    f.cid = std::string(20, 'c');
    f.gcid = std::string(20, 'g');
    f.hub_word = 31337;
    f.hashes = std::string(20, 'h');
    return fake_hub::server_reply(seq, 1, f,
                                  {{"http://127.0.0.2/file.bin", 0}, {"http://127.0.0.3/file.bin", 'j'}});
}
std::string reply_60(u32 seq, char c) {
    return fake_hub::peer_reply(seq, std::string(20, 'c'), 4096, std::string(20, 'g'),
                                {{std::string(16, c), 0x0100007F, 6000}});
}
std::string reply_236(u32 seq) {
    return fake_hub::tracker_reply(seq, {{std::string(16, 't'), 0x0100007F, 6100, 6101}}, 55);
}
std::string reply_4002(u32 seq) {
    writer w;
    w.u32v(1).u64v(4096).str(std::string(20, 'c')).str(std::string(20, 'g'));
    w.u32v(1).u32v(2).u32v(3).u32v(20).raw(std::string(20, 'h'));
    return fake_hub::seal(54, seq, head_a(4002, seq, 1) + w.out);
}

// A hub that answers every request it knows with its canned reply (the
// sequence it echoes is the request's plus seq_shift).
fake_hub::reply_fn canned(u32 seq_shift = 0) {
    return [seq_shift](const fake_hub::request &q) {
        opened o = open_request(q.body);
        u32 s = o.sequence + seq_shift;
        std::string m;
        switch (o.command) {
        case 1005: m = fake_hub::seal(54, s, head_a(1006, s, 0)); break;
        case 2001: m = reply_2002(s); break;
        case 59: m = reply_60(s, q.head.find("Host: 127.0.0.1") != std::string::npos ? 'p' : 'q'); break;
        case 22: m = reply_236(s); break;
        case 4001: m = reply_4002(s); break;
        }
        return fake_hub::reply{fake_hub::http_reply(m), false};
    };
}

// ---- the frame ----

i32 rq_init(void *) {
    i32 rc = kx_cfg_init();
    for (auto &kv : init_settings())
        if (rc == 0) rc = kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    if (rc == 0) rc = kx_socket_layer_init();
    if (rc == 0) rc = kx_list_pool_init();
    if (rc == 0) rc = res_query_init();
    res_query_set_callbacks(on_server_res, on_peer_res);
    return rc;
}
i32 rq_uninit(void *) {
    res_query_uninit();
    kx_socket_layer_uninit();
    res_query_forget_sockets();
    return kx_cfg_uninit();
}

const u8 CID[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const u8 GCID[20] = {0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF};

class ResQuery : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;

    void SetUp() override {
        std::lock_guard<std::mutex> lk(g_mu);
        g_events.clear();
    }
    void start(std::vector<std::pair<std::string, std::string>> settings) {
        init_settings() = std::move(settings);
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, rq_init, nullptr, rq_uninit, nullptr), 0);
    }
    void TearDown() override {
        if (f_) {
            wait_until([&] { return on_frame([] { return (i32)res_query_busy_links(); }) == 0; },
                       3000);
            kx_frame_stop(f_);
            kx_frame_destroy(f_);
        }
        init_settings().clear();
        kx_time_set_tick_source(nullptr);
        g_tick_offset = 0;
    }
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
    static std::pair<std::string, std::string> host(const char *hub, const char *h = "127.0.0.1") {
        return {std::string("res_query_setting.") + hub + "_addr", h};
    }
    static std::pair<std::string, std::string> port(const char *hub, u16 p) {
        return {std::string("res_query_setting.") + hub + "_port", std::to_string(p)};
    }
};

TEST_F(ResQuery, HubsWithoutHostAnswerNothingFoundAtOnce) {
    start({});
    on_frame([] {
        EXPECT_EQ(res_query_server_res_by_cid(&g_requester, on_server_done, CID, 10, GCID, 0, 1), 0);
        EXPECT_EQ(res_query_peer_res(&g_requester, on_peer_done, CID, GCID, 10, 20, 4), 0);
        EXPECT_EQ(res_query_partner_cdn_peer_res(&g_requester, on_peer_done, CID, GCID, 10), 0);
        EXPECT_EQ(res_query_tracker(&g_requester, on_peer_done, 1, GCID, 10), 0);
        EXPECT_EQ(res_query_bt_hub(&g_requester, on_bt_done, GCID, 0, 0, 1), 0);
        EXPECT_EQ(res_query_cdn(GCID, on_cdn, &g_requester), 0);
        EXPECT_EQ(res_query_bt_hub(&g_requester, on_bt_done, nullptr, 0, 0, 1), RES_QUERY_BAD_ARGUMENT);
        EXPECT_EQ(res_query_cdn(nullptr, on_cdn, &g_requester), RES_QUERY_BAD_ARGUMENT);
        EXPECT_EQ(res_query_busy_links(), 0u);
        return 0;
    });
    EXPECT_EQ(events(), (std::vector<std::string>{"server 0 found 0 hub 0", "peers 0 0 600 0",
                                                  "peers 0 0 600 0", "peers 0 0 600 0",
                                                  "bt 0 found 0", "cdn 0 0 1 0"}));
}

TEST_F(ResQuery, ServerHubNamesMirrorsAndNeverSeesUserInformation) {
    fake_hub::server hub(canned());
    start({host("shub"), port("shub", hub.port())});
    const std::string url = "http://user:secret@127.0.0.1:8080/dir/file.bin";
    const std::string referer = "http://me:pw@127.0.0.1/page";
    ASSERT_EQ(on_frame([&] {
                  return res_query_server_res_by_url(&g_requester, on_server_done, url.c_str(),
                                                     (u32)url.size(), referer.c_str(),
                                                     (u32)referer.size(), 0, 1);
              }),
              0);
    ASSERT_TRUE(wait_until([] { return event_count() >= 3; }, 5000));
    EXPECT_EQ(events(), (std::vector<std::string>{"mirror http://127.0.0.2/file.bin 0",
                                                  "mirror http://127.0.0.3/file.bin 106",
                                                  "server 0 found 1 hub 31337"}));
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The hello goes first.
    EXPECT_EQ(open_request(reqs[0].body).command, 1005);
    opened q = open_request(reqs[1].body);
    EXPECT_EQ(q.command, 2001);
    EXPECT_NE(q.body.find("http://127.0.0.1:8080/dir/file.bin"), std::string::npos);
    EXPECT_NE(q.body.find("http://127.0.0.1/page"), std::string::npos);
    EXPECT_EQ(q.body.find("secret"), std::string::npos);
    EXPECT_EQ(q.body.find("user"), std::string::npos);
    std::string p = std::to_string(hub.port());
    EXPECT_EQ(reqs[1].head, "POST http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                "\r\nContent-Length: " + std::to_string(reqs[1].body.size()) +
                                "\r\nContent-Type: application/octet-stream\r\nConnection: "
                                "Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n");
}

TEST_F(ResQuery, PeerHubPartnerCdnAndTrackerPassPeersWithTheirClass) {
    fake_hub::server phub(canned()), partner(canned()), tracker(canned());
    start({host("phub"), port("phub", phub.port()), host("partner_cdn", "localhost"),
           port("partner_cdn", partner.port()), host("tracker"), port("tracker", tracker.port())});
    on_frame([] { return res_query_peer_res(&g_requester, on_peer_done, CID, GCID, 4096, 5, 4); });
    ASSERT_TRUE(wait_until([] { return event_count() >= 2; }, 5000));
    on_frame([] { return res_query_partner_cdn_peer_res(&g_requester, on_peer_done, CID, GCID, 4096); });
    ASSERT_TRUE(wait_until([] { return event_count() >= 4; }, 5000));
    on_frame([] { return res_query_partner_cdn_peer_res(&g_requester, on_peer_done, CID, GCID, 4096); });
    ASSERT_TRUE(wait_until([] { return event_count() >= 6; }, 5000));
    on_frame([] { return res_query_tracker(&g_requester, on_peer_done, 9, GCID, 4096); });
    ASSERT_TRUE(wait_until([] { return event_count() >= 8; }, 5000));
    std::string p(16, 'p'), q(16, 'q'), t(16, 't');
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "peer " + p + " 6000 cap 16 class 1", "peers 0 1 600 0",
                            "peer " + q + " 6000 cap 16 class 3", "peers 0 1 600 0",
                            "peer " + q + " 6000 cap 16 class 3", "peers 0 1 600 0",
                            "peer " + t + " 6100 cap 16 class 0", "peers 0 1 600 55"}));
    // Request kind: the caller's on the peer hub; 2 for the first partner
    // query of the run, 4 afterwards. It follows peer id, CID, size, GCID,
    // capability, address, a word and the wanted count.
    auto kind_of = [](const fake_hub::request &r) {
        opened o = open_request(r.body);
        return (int)(u8)o.body[4 + 16 + 4 + 20 + 8 + 4 + 20 + 4 + 4 + 4 + 1];
    };
    auto pr = partner.requests();
    ASSERT_EQ(pr.size(), 2u);
    EXPECT_EQ(kind_of(phub.requests().at(0)), 4);
    EXPECT_EQ(kind_of(pr[0]), 2);
    EXPECT_EQ(kind_of(pr[1]), 4);
}

TEST_F(ResQuery, CdnPageEntriesInOrderThenTheEnd) {
    fake_hub::server cdn([](const fake_hub::request &) {
        std::string page = "<html><script>var s=[{ip:\"1.2.3.4\",port:80},{ip:\"5.6.7.8\",port:81}]"
                           ";</script>{ip:\"9.9.9.9\",port:82}</html>";
        return fake_hub::reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(page.size()) + "\r\n\r\n" + page,
                               false};
    });
    start({host("cdn_manager"), port("cdn_manager", cdn.port())});
    on_frame([] { return res_query_cdn(GCID, on_cdn, &g_requester); });
    ASSERT_TRUE(wait_until([] { return event_count() >= 3; }, 5000));
    EXPECT_EQ(events(), (std::vector<std::string>{"cdn 0 0 0 1.2.3.4 80", "cdn 0 0 0 5.6.7.8 81",
                                                  "cdn 0 0 1 0"}));
    auto reqs = cdn.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")),
              "GET /getCdnresource_common?ver=2000&gcid=ABCDEF0102030405060708090A0B0C0D0E0F10FF "
              "HTTP/1.1");
    EXPECT_NE(reqs[0].head.find("Connection: Keep-Alive\r\n"), std::string::npos);
}

TEST_F(ResQuery, BtHubQueryBytesAreExact) {
    fake_hub::server hub(canned());
    start({host("bt_hub"), port("bt_hub", hub.port())});
    u8 info_hash[20];
    for (int i = 0; i < 20; ++i) info_hash[i] = (u8)(0xF0 + i);
    on_frame([&] { return res_query_bt_hub(&g_requester, on_bt_done, info_hash, 3, 1, 77); });
    ASSERT_TRUE(wait_until([] { return event_count() >= 1; }, 5000));
    EXPECT_EQ(events(), (std::vector<std::string>{"bt 0 found 1"}));
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string &sealed = reqs[0].body;
    // 12 clear bytes, then a 61-byte body sealed to 64 bytes.
    ASSERT_EQ(sealed.size(), 76u);
    EXPECT_NE(reqs[0].head.find("Content-Length: 76\r\n"), std::string::npos);
    u32 seq = fake_hub::read_u32(sealed, 4);
    EXPECT_EQ(sealed.substr(0, 12), writer().u32v(54).u32v(seq).u32v(64).out);
    char peer_id[17];
    on_frame([&] { return kx_get_peer_id(peer_id, sizeof peer_id); });
    std::string want = writer()
                           .u32v(54).u32v(seq).u32v(64)
                           .u32v(0).u16v(0).u16v(4001)
                           .str(std::string(peer_id, 16))
                           .str(std::string(reinterpret_cast<char *>(info_hash), 20))
                           .u32v(3).u32v(77).u8v(1)
                           .out;
    EXPECT_EQ(want.size(), 12u + 61);
    // The key is MD5 of the first 8 bytes; AES-128 on each block alone.
    EXPECT_EQ(fake_hub::open(sealed).substr(12), want.substr(12));
}

TEST_F(ResQuery, ReplyWithAnotherSequenceNumberIsAFailureAndTheLinkGoesOn) {
    std::atomic<int> n{0};
    fake_hub::reply_fn right = canned(), wrong = canned(1);
    fake_hub::server hub([&](const fake_hub::request &q) { return n++ == 0 ? wrong(q) : right(q); });
    start({host("bt_hub"), port("bt_hub", hub.port())});
    on_frame([] {
        res_query_bt_hub(&g_requester, on_bt_done, GCID, 0, 0, 1);
        return res_query_bt_hub(&g_requester, on_bt_done, GCID, 0, 0, 2);
    });
    ASSERT_TRUE(wait_until([] { return event_count() >= 2; }, 5000));
    EXPECT_EQ(events(), (std::vector<std::string>{"bt 8196", "bt 0 found 1"}));
}

TEST_F(ResQuery, UnreadableReplyOrAnotherCommandAnswersTheFailureFormAndTheLinkGoesOn) {
    // The first reply to each link is broken; the second request is answered.
    struct {
        const char *what;
        std::function<std::string(u32)> reply;
    } cases[] = {
        // The last byte opens to 0: no padding the client can take.
        {"padding", [](u32 seq) { return fake_hub::seal_unpadded(65, seq, std::string(16, '\0')); }},
        {"another command", [](u32 seq) { return reply_60(seq, 'x'); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_events.clear();
        }
        std::atomic<int> n{0};
        fake_hub::reply_fn right = canned();
        fake_hub::server hub([&](const fake_hub::request &q) {
            if (n++ > 0) return right(q);
            return fake_hub::reply{fake_hub::http_reply(c.reply(open_request(q.body).sequence)),
                                   false};
        });
        start({host("tracker"), port("tracker", hub.port())});
        on_frame([] {
            res_query_tracker(&g_requester, on_peer_done, 1, GCID, 10);
            return res_query_tracker(&g_requester, on_peer_done, 2, GCID, 10);
        });
        ASSERT_TRUE(wait_until([] { return event_count() >= 3; }, 3000));
        EXPECT_EQ(events(), (std::vector<std::string>{"peers -1 0 0 0",
                                                      "peer " + std::string(16, 't') +
                                                          " 6100 cap 16 class 0",
                                                      "peers 0 1 600 55"}));
        TearDown();
        f_ = nullptr;
    }
}

TEST_F(ResQuery, HubThatResetsEveryConnectionSeesFourTriesFiveSecondsApart) {
    kx_time_set_tick_source(offset_tick);
    fake_hub::server hub(fake_hub::reply_fn{}, true);
    start({host("tracker"), port("tracker", hub.port())});
    on_frame([] { return res_query_tracker(&g_requester, on_peer_done, 1, GCID, 10); });
    for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(wait_until([&] { return hub.connections() >= k; }, 5000)) << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(event_count(), k < 4 ? 0u : 1u) << k;
        if (k < 4) g_tick_offset += 5000;
    }
    ASSERT_TRUE(wait_until([] { return event_count() >= 1; }, 3000));
    EXPECT_EQ(events(), (std::vector<std::string>{"peers -1 0 0 0"}));
    g_tick_offset += 5000;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hub.connections(), 4);
    auto ticks = hub.accept_ticks();
    ASSERT_EQ(ticks.size(), 4u);
    for (size_t i = 1; i < ticks.size(); ++i) {
        u32 gap = ticks[i] - ticks[i - 1];
        EXPECT_GE(gap, 5000u) << i;
        EXPECT_LT(gap, 5800u) << i;
    }
}

TEST_F(ResQuery, ConnectThatFailsAtOnceIsRetriedAndTheQueueGoesOn) {
    kx_time_set_tick_source(offset_tick);
    // A one-character host is refused by the connect call itself.
    start({host("tracker", "x"), port("tracker", 1)});
    on_frame([] {
        EXPECT_EQ(res_query_tracker(&g_requester, on_peer_done, 1, GCID, 10), 0);
        EXPECT_EQ(res_query_tracker(&g_requester, on_peer_done, 2, GCID, 10), 0);
        return 0;
    });
    EXPECT_EQ(event_count(), 0u) << "the first failure is not the last try";
    for (int step = 0; step < 12 && event_count() < 2; ++step) {
        g_tick_offset += 5000;
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"peers -1 0 0 0", "peers -1 0 0 0"}));
    EXPECT_EQ(on_frame([] { return (i32)res_query_busy_links(); }), 0);
}

TEST_F(ResQuery, CancelledRequestInFlightIsReadAndDropped) {
    fake_hub::server hub([](const fake_hub::request &q) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return canned()(q);
    });
    start({host("tracker"), port("tracker", hub.port())});
    int a = 0, b = 0;
    on_frame([&] {
        res_query_tracker(&a, on_peer_done, 1, GCID, 10);
        return res_query_tracker(&b, on_peer_done, 2, GCID, 10);
    });
    EXPECT_EQ(on_frame([&] { return res_query_cancel(&a, RES_QUERY_TRACKER); }), 0);
    EXPECT_EQ(on_frame([&] { return res_query_cancel(&a, RES_QUERY_TRACKER); }), -1);
    ASSERT_TRUE(wait_until([] { return event_count() >= 2; }, 5000));
    EXPECT_EQ(events(), (std::vector<std::string>{"peer " + std::string(16, 't') +
                                                      " 6100 cap 16 class 0",
                                                  "peers 0 1 600 55"}));
    EXPECT_EQ(hub.requests().size(), 2u);
}

} // namespace

namespace {

// Every hub request asks the hub to close the connection after its answer;
// the next query must go on a new connection whether or not the hub says it
// closes. The tick stands still, so a query that failed and waits for its
// retry would never be answered.
u32 still_tick() { return 1000; }

TEST_F(ResQuery, HubThatClosesAfterEachReplyGetsTheNextQueryOnANewConnection) {
    for (bool says_so : {true, false}) {
        SCOPED_TRACE(says_so ? "the hub says it closes" : "the hub closes without a word");
        SetUp();
        kx_time_set_tick_source(still_tick);
        fake_hub::reply_fn inner = canned();
        fake_hub::server hub([&](const fake_hub::request &q) {
            fake_hub::reply r = inner(q);
            if (says_so) r.bytes.insert(r.bytes.find("\r\n") + 2, "Connection: close\r\n");
            r.close = true;
            return r;
        });
        start({host("tracker"), port("tracker", hub.port())});
        on_frame([] {
            res_query_tracker(&g_requester, on_peer_done, 1, GCID, 10);
            return res_query_tracker(&g_requester, on_peer_done, 2, GCID, 10);
        });
        ASSERT_TRUE(wait_until([] { return event_count() >= 4; }));
        EXPECT_EQ(hub.connections(), 2);
        EXPECT_EQ(hub.requests().size(), 2u);
        TearDown();
        f_ = nullptr;
    }
}

} // namespace
