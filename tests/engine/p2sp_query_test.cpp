// The P2SP task's resource queries through the engine's API: fake hubs on
// 127.0.0.1 name mirrors (nginx on 127.0.0.2 to 127.0.0.4, pyftpdlib), peers, CDN
// nodes and the file's identity; the task takes its ranges from them and
// checks them against the hub's block hashes. Plus the address forms and the
// answer-time statistics on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_net.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "engine/p2sp_query.h"
#include "engine/p2sp_task.h"
#include "engine/task.h"
#include "sources/cm_global.h"
#include "sources/connect_manager.h"
#include "sources/http_resource.h"
#include "sources/res_query.h"
#include "tests/engine/engine_fake_task.h"
#include "tests/fakes/fake_hub.h"
#include "tests/local_ftpd.h"
#include "tests/local_nginx.h"
#include "tests/test_support.h"

namespace {

std::string sha1(const std::string &bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

std::string hex(const std::string &id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The identity a hub gives for body: size, block hashes (256 KiB blocks),
// GCID over them and the content id over three samples.
fake_hub::hub_file identity_of(const std::string &body) {
    fake_hub::hub_file f;
    f.size = body.size();
    f.block_size = 262144;
    for (size_t at = 0; at < body.size(); at += f.block_size)
        f.hashes += sha1(body.substr(at, f.block_size));
    f.gcid = sha1(f.hashes);
    size_t n = body.size();
    f.cid = n <= 61440 ? sha1(body)
                       : sha1(body.substr(0, 20480) + body.substr(n / 3, 20480) +
                              body.substr(n - 20480, 20480));
    f.hub_word = 7;
    return f;
}

// What one fake hub answers and what it was asked.
struct hub_script {
    std::mutex mu;
    u8 found = 1;
    fake_hub::hub_file file;
    std::vector<fake_hub::hub_server> servers;
    std::vector<fake_hub::hub_peer> peers;
    std::vector<fake_hub::opened> asked;
};

fake_hub::reply_fn answer_with(hub_script *s) {
    return [s](const fake_hub::request &q) {
        fake_hub::opened o = fake_hub::open_request(q.body);
        std::lock_guard<std::mutex> lk(s->mu);
        s->asked.push_back(o);
        std::string m;
        switch (o.command) {
        case 59:
            m = fake_hub::peer_reply(o.sequence, s->file.cid, s->file.size, s->file.gcid, s->peers);
            break;
        case 22: m = fake_hub::tracker_reply(o.sequence, s->peers, 9); break;
        default: // the hello's answer is dropped whatever it is
            m = fake_hub::server_reply(o.sequence, s->found, s->file, s->servers);
            break;
        }
        return fake_hub::reply{fake_hub::http_reply(m), false};
    };
}

std::vector<fake_hub::opened> asked(hub_script *s, u16 command) {
    std::lock_guard<std::mutex> lk(s->mu);
    std::vector<fake_hub::opened> out;
    for (auto &o : s->asked)
        if (o.command == command) out.push_back(o);
    return out;
}

// A closed port on 127.0.0.1 for peers that are never reached.
u16 closed_port() {
    return local_nginx::free_port();
}

class P2spQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_api_test_env_up();
        host_ = download_test_folder("brivane_query_", &inside_);
        ASSERT_FALSE(host_.empty());
    }
    void TearDown() override {
        if (engine_up_) {
            EXPECT_EQ(engine_uninit(), 0);
            engine_api_test_env_after_stop();
        }
        remove_temp_dir(host_);
    }

    // The engine with its hubs at the fakes ({hub name, port}).
    void engine_up(const std::vector<std::pair<std::string, u16>> &hubs) {
        ASSERT_EQ(engine_init(nullptr), 0);
        engine_up_ = true;
        on_engine([&] {
            // Cycles often enough for a quick test, and slow enough that a
            // pipe finishes a block before the next cycle moves it.
            dispatcher_set_period_ms_for_test(500);
            for (auto &h : hubs) {
                std::string key = "res_query_setting." + h.first;
                kx_cfg_set_string((key + "_addr").c_str(), "127.0.0.1");
                kx_cfg_set_int((key + "_port").c_str(), h.second);
            }
            // The client reads its hosts when it starts, and forgets the
            // task module's source callbacks.
            res_query_uninit();
            i32 rc = res_query_init();
            p2sp_query_module_init();
            return rc;
        });
    }

    // nginx serving body as /<name> on address, with extra server lines.
    local_nginx::server *serve(const char *address, const std::string &name,
                               const std::string &body, const std::string &extra = "") {
        std::string dir = host_ + "/" + address;
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/www").c_str(), 0755);
        mkdir((dir + "/tmp").c_str(), 0700);
        write_host(dir + "/www/" + name, body);
        chmod((dir + "/www/" + name).c_str(), 0644);
        servers_.emplace_back(new local_nginx::server);
        local_nginx::server *s = servers_.back().get();
        s->address = address;
        if (!s->start(dir, dir + "/www", extra)) return nullptr;
        return s;
    }
    // nginx logs a request only once its answer has gone out, which can be
    // after the download has ended: a check that a server was asked waits.
    int gets(const char *address, const std::string &name) {
        return local_nginx::count_lines(host_ + "/" + address + "/access.log", "GET /" + name);
    }
    static std::string url_of(const local_nginx::server *s, const std::string &name) {
        return "http://" + s->address + ":" + std::to_string(s->port) + "/" + name;
    }

    u32 create(const std::string &url, const char *name = nullptr) {
        return create_url_task(url, inside_, name);
    }
    engine_task_info wait_end(u32 id, int ms = 30000) { return wait_task_end(id, ms); }
    std::string downloaded(const char *name) { return read_host(host_ + "/dl/" + name); }
    // Downloads url (into name when given) to its end: the file must be body.
    void download(const std::string &url, const char *file, const std::string &body,
                  const char *name = nullptr) {
        u32 id = create(url, name);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(engine_start_task(id), 0);
        engine_task_info info = wait_end(id);
        EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << info.error;
        EXPECT_EQ(info.file_size, body.size());
        EXPECT_TRUE(downloaded(file) == body);
    }

    // Runs check on the engine thread with the task's connect manager (the
    // only one registered while one task lives).
    static void with_manager(const std::function<void(connect_manager *)> &check) {
        on_engine([&] {
            kx_list *l = &gcm_get()->managers;
            EXPECT_EQ(l->count, 1u);
            if (l->count) check(static_cast<connect_manager *>(l->head.next->item));
            return 0;
        });
    }

    std::string host_, inside_;
    bool engine_up_ = false;
    std::vector<std::unique_ptr<local_nginx::server>> servers_;
};

// An HTTP source of the manager on host still in use (on a list that gets
// pipes, not abandoned).
bool live_server_on(connect_manager *cm, const char *host) {
    kx_list *lists[] = {&cm->idle_server_res, &cm->used_server_res, &cm->slow_server_res,
                        &cm->retry_server_res};
    for (kx_list *l : lists)
        for (kx_list_node *n = l->head.next; n != &l->head; n = n->next) {
            resource *r = static_cast<resource *>(n->item);
            if (r->type != RESOURCE_TYPE_HTTP || r->use_state == RESOURCE_STATE_ABANDONED) continue;
            if (strcmp(reinterpret_cast<http_resource *>(r)->url.host, host) == 0) return true;
        }
    return false;
}

// The RETR commands of name the FTP server received.
size_t retr_count(const local_ftpd::server &ftpd, const std::string &name) {
    size_t n = 0;
    for (const auto &session : ftpd.sessions())
        for (const auto &command : session)
            if (command == "RETR " + name) n++;
    return n;
}

// A body and the same bytes with one byte in every 64 KiB changed.
struct good_and_wrong {
    std::string body, wrong;
    explicit good_and_wrong(unsigned seed) : body(pattern_bytes(11 * 1048576, seed)) {
        wrong = body;
        for (size_t at = 1000; at < wrong.size(); at += 65536)
            wrong[at] ^= 0x5A;
    }
};

TEST_F(P2spQuery, MirrorsTheServerHubNamesServeRangesBesideTheOrigin) {
    // Above 10 MiB: the hub's size ends the origin-only start at once.
    const std::string body = pattern_bytes(11 * 1048576 + 12345, 21);
    hub_script shub, phub, tracker;
    shub.file = identity_of(body);
    phub.file = shub.file;
    phub.peers = {{std::string(16, 'p'), htonl(INADDR_LOOPBACK), closed_port()}};
    tracker.peers = {{std::string(16, 't'), htonl(INADDR_LOOPBACK), closed_port()}};
    // The origin is slow enough that the mirror's ranges matter.
    local_nginx::server *origin = serve("127.0.0.1", "f.bin", body, "limit_rate 1m;");
    local_nginx::server *mirror = serve("127.0.0.2", "f.bin", body);
    local_nginx::server *cdn = serve("127.0.0.4", "f.bin", body); // named as a CDN server
    ASSERT_TRUE(origin && mirror && cdn) << "nginx";
    // An FTP mirror, resumed with REST like the HTTP ones take ranges.
    std::string ftp_dir = host_ + "/ftp";
    ASSERT_EQ(mkdir(ftp_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ftp_dir + "/pub").c_str(), 0755), 0);
    write_host(ftp_dir + "/pub/f.bin", body);
    local_ftpd::server ftpd;
    ASSERT_TRUE(ftpd.start(ftp_dir, ftp_dir, "alice", "s3cret")) << "pyftpdlib";
    std::string ftp_url = "ftp://127.0.0.1:" + std::to_string(ftpd.port) + "/pub/f.bin";
    shub.servers = {{url_of(mirror, "f.bin"), 0}, {url_of(cdn, "f.bin"), 'j'}, {ftp_url, 0}};
    fake_hub::server s(answer_with(&shub)), p(answer_with(&phub)), t(answer_with(&tracker));
    engine_up({{"shub", s.port()}, {"phub", p.port()}, {"tracker", t.port()}});
    // User information never reaches a hub.
    std::string url = "http://me:secret@127.0.0.1:" + std::to_string(origin->port) + "/f.bin";
    download(url, "f.bin", body);
    // nginx logs a request cut short only once it notices the close, which a
    // rate-limited reply does at its next send.
    EXPECT_TRUE(wait_until([&] { return gets("127.0.0.1", "f.bin") > 0; }, 5000));
    EXPECT_TRUE(wait_until([&] { return gets("127.0.0.2", "f.bin") > 0; }))
        << "the mirror took no range";
    EXPECT_TRUE(wait_until([&] { return gets("127.0.0.4", "f.bin") > 0; }))
        << "the CDN server took no range";
    EXPECT_GT(retr_count(ftpd, "f.bin"), 0u) << "the FTP mirror took no range";
    // Ending the origin-only start (the size is above 10 MiB) asks again, and
    // that answer's mirror is taken.
    auto by_url = asked(&shub, 2001);
    ASSERT_EQ(by_url.size(), 2u);
    for (auto &q : by_url) {
        EXPECT_EQ(q.body[0], 0) << "by address";
        EXPECT_EQ(q.body.find("secret"), std::string::npos);
        EXPECT_NE(q.body.find("http://127.0.0.1:" + std::to_string(origin->port) + "/f.bin"),
                  std::string::npos);
    }
    // The peer hub and the tracker were asked for the content the server hub named.
    auto peers = asked(&phub, 59);
    ASSERT_GE(peers.size(), 1u);
    EXPECT_NE(peers[0].body.find(shub.file.cid), std::string::npos);
    EXPECT_NE(peers[0].body.find(shub.file.gcid), std::string::npos);
    auto tracked = asked(&tracker, 22);
    ASSERT_GE(tracked.size(), 1u);
    EXPECT_NE(tracked[0].body.find(shub.file.gcid), std::string::npos);
    with_manager([](connect_manager *cm) {
        EXPECT_EQ(cm->stats[CM_STAT_CLASS1_ADMITTED], 1u) << "the peer hub's peer";
        EXPECT_EQ(cm->stats[CM_STAT_CLASS0_ADMITTED], 1u) << "the tracker's peer";
    });
}

TEST_F(P2spQuery, MirrorServingWrongBytesIsCaughtByTheBlockHashesAndDropped) {
    good_and_wrong f(22);
    hub_script shub;
    shub.file = identity_of(f.body);
    local_nginx::server *origin = serve("127.0.0.1", "g.bin", f.body, "limit_rate 4m;");
    local_nginx::server *bad = serve("127.0.0.3", "g.bin", f.wrong);
    ASSERT_TRUE(origin && bad) << "nginx";
    shub.servers = {{url_of(bad, "g.bin"), 0}};
    fake_hub::server s(answer_with(&shub));
    engine_up({{"shub", s.port()}});
    download(url_of(origin, "g.bin"), "g.bin", f.body);
    EXPECT_TRUE(wait_until([&] { return gets("127.0.0.3", "g.bin") > 0; }))
        << "the bad mirror was never tried";
    with_manager([](connect_manager *cm) {
        EXPECT_FALSE(live_server_on(cm, "127.0.0.3"));
    });
}

TEST_F(P2spQuery, ContentIdLinkAsksByGcidAndTakesMirrorsAndCdnNodes) {
    const std::string body = pattern_bytes(3 * 262144 + 777, 23);
    hub_script shub, phub;
    shub.file = identity_of(body);
    phub.file = shub.file;
    local_nginx::server *mirror = serve("127.0.0.2", "h.bin", body);
    ASSERT_TRUE(mirror) << "nginx";
    shub.servers = {{url_of(mirror, "h.bin"), 0}};
    std::mutex cdn_mu;
    std::vector<std::string> cdn_asked;
    fake_hub::server cdn([&](const fake_hub::request &q) {
        {
            std::lock_guard<std::mutex> lk(cdn_mu);
            cdn_asked.push_back(q.head);
        }
        std::string page = "<html><script>var s=[{ip:\"127.0.0.5\",port:8080},"
                           "{ip:\"127.0.0.6\",port:8081}];</script></html>";
        return fake_hub::reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(page.size()) + "\r\n\r\n" + page,
                               false};
    });
    fake_hub::server s(answer_with(&shub)), p(answer_with(&phub));
    engine_up({{"shub", s.port()}, {"phub", p.port()}, {"cdn_manager", cdn.port()}});
    char size_hex[32];
    snprintf(size_hex, sizeof size_hex, "%zx", body.size());
    std::string link = "http://127.0.0.1/x/" + hex(shub.file.cid) + "/" + hex(shub.file.gcid) +
                       "/" + size_hex + "/h.bin";
    download(link, "h.bin", body);
    EXPECT_TRUE(wait_until([&] { return gets("127.0.0.2", "h.bin") > 0; }));
    // By content id with the GCID as key.
    auto q = asked(&shub, 2001);
    ASSERT_GE(q.size(), 1u);
    EXPECT_EQ(q[0].body[0], 5);
    EXPECT_EQ(q[0].body.substr(1, 24), fake_hub::writer().str(shub.file.gcid).out);
    {
        std::lock_guard<std::mutex> lk(cdn_mu);
        ASSERT_EQ(cdn_asked.size(), 1u);
        EXPECT_EQ(cdn_asked[0].substr(0, cdn_asked[0].find("\r\n")),
                  "GET /getCdnresource_common?ver=2000&gcid=" + hex(shub.file.gcid) + " HTTP/1.1");
    }
    with_manager([](connect_manager *cm) {
        EXPECT_EQ(cm->stats[CM_STAT_CLASS2_ADMITTED], 2u) << "the CDN page's two nodes";
        EXPECT_EQ(kx_list_size(&cm->cdn_res), 2u);
    });
}

// An origin that holds every request until released (bounded), then answers
// 503: the task stays running, whatever the load, while its hub queries go
// and come back.
struct held_origin {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    fake_hub::server server{[this](const fake_hub::request &) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::seconds(60), [this] { return released; });
        return fake_hub::reply{"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", true};
    }};
    void release() {
        {
            std::lock_guard<std::mutex> lk(mu);
            released = true;
        }
        cv.notify_all();
    }
    ~held_origin() { release(); }
};

TEST_F(P2spQuery, NothingFoundAsksAgainByTheNormalisedAddressThenStops) {
    hub_script shub;
    shub.found = 0;
    held_origin origin;
    fake_hub::server s(answer_with(&shub));
    engine_up({{"shub", s.port()}});
    std::string base = "http://127.0.0.1:" + std::to_string(origin.server.port()) + "/";
    u32 id = create(base + "%7Ek.bin", "k.bin");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(engine_start_task(id), 0);
    // The query settles only when an answer leaves no further form to ask by.
    auto settled = [&] {
        u32 done = 0;
        with_manager([&](connect_manager *cm) { done = p2sp_task_shub_query_settled(cm->owner_task); });
        return done != 0;
    };
    ASSERT_TRUE(wait_until(settled, 60000));
    auto q = asked(&shub, 2001);
    ASSERT_EQ(q.size(), 2u) << "an ASCII address has no further forms";
    EXPECT_NE(q[0].body.find(base + "%7Ek.bin"), std::string::npos);
    EXPECT_NE(q[1].body.find(base + "~k.bin"), std::string::npos);
    origin.release();
    EXPECT_EQ(engine_stop_task(id), 0);
}

TEST_F(P2spQuery, ServerHubSizeOfTenMebibytesKeepsTheOriginOnlyStart) {
    // 10485760 bytes is not above the mark: the mirror in the answer is not
    // taken and the hub is not asked again (one byte more ends the origin-only
    // start, as the mirror test shows).
    const std::string body = pattern_bytes(10485760, 25);
    local_nginx::server *origin = serve("127.0.0.1", "ten.bin", body);
    local_nginx::server *mirror = serve("127.0.0.2", "ten.bin", body);
    ASSERT_TRUE(origin && mirror) << "nginx";
    hub_script shub;
    shub.file = identity_of(body);
    shub.servers = {{url_of(mirror, "ten.bin"), 0}};
    fake_hub::server s(answer_with(&shub));
    engine_up({{"shub", s.port()}});
    download(url_of(origin, "ten.bin"), "ten.bin", body);
    EXPECT_EQ(asked(&shub, 2001).size(), 1u);
    EXPECT_EQ(gets("127.0.0.2", "ten.bin"), 0);
}

// An origin that answers 404 until its retries are used up: when the server
// hub names no other source the task fails at once with the origin's own
// error, long before the connect manager's 150 idle steps (75 s at these
// 500 ms periods) would end it; when the hub names a mirror, the mirror
// carries the task to its end.
TEST_F(P2spQuery, OriginGoneForGoodEndsItsTaskUnlessTheHubNamesAMirror) {
    const std::string body = pattern_bytes(3 * 1048576 + 77, 27);
    local_nginx::server *origin = serve("127.0.0.1", "elsewhere.bin", body);
    local_nginx::server *mirror = serve("127.0.0.2", "m.bin", body);
    ASSERT_TRUE(origin && mirror) << "nginx";
    hub_script shub;
    shub.file = identity_of(body);
    fake_hub::server s(answer_with(&shub));
    engine_up({{"shub", s.port()}});
    const struct {
        const char *name;
        bool mirror_named;
    } cases[] = {{"alone.bin", false}, {"mirrored.bin", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lk(shub.mu);
            shub.found = c.mirror_named ? 1 : 0;
            shub.servers.clear();
            if (c.mirror_named) shub.servers.push_back({url_of(mirror, "m.bin"), 0});
        }
        u32 id = create(url_of(origin, c.name), c.name);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(engine_start_task(id), 0);
        engine_task_info info = wait_end(id, 40000);
        if (c.mirror_named) {
            EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << info.error;
            EXPECT_TRUE(downloaded(c.name) == body);
        } else {
            EXPECT_EQ(info.state, TASK_STATE_FAILED);
            EXPECT_EQ(info.error & 0xFFFF, 9244) << info.error;
        }
        EXPECT_EQ(engine_stop_task(id), 0);
    }
    EXPECT_TRUE(wait_until([&] { return gets("127.0.0.2", "m.bin") > 0; }));
}

TEST(P2spQueryForms, AddressFormsInOrder) {
    // "\xC4\xE3\xBA\xC3" is GBK text; "\xE4\xBD\xA0\xE5\xA5\xBD" the same in UTF-8.
    struct {
        const char *url;
        std::vector<std::string> forms;
    } cases[] = {
        {"http://127.0.0.1/plain.bin", {}},
        {"http://127.0.0.1/%7Eplain.bin", {"http://127.0.0.1/~plain.bin"}},
        {"http://127.0.0.1/\xE4\xBD\xA0\xE5\xA5\xBD.txt", {"http://127.0.0.1/\xC4\xE3\xBA\xC3.txt"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        u32 state = 0;
        char out[2048];
        std::vector<std::string> got;
        for (int i = 0; i < 8; ++i) {
            i32 rc = p2sp_task_next_url_variant(&state, c.url, out, sizeof out);
            if (rc != 0) {
                EXPECT_EQ(rc, -1);
                break;
            }
            got.push_back(out);
            if (state >= 4) break; // the hub asks no further form from here
        }
        EXPECT_EQ(got, c.forms);
    }
    u32 state = 0;
    char out[2048];
    EXPECT_EQ(p2sp_task_next_url_variant(&state, "not an address", out, sizeof out), 4221);
}

TEST(P2spQueryForms, GbkAddressGoesThroughItsConversions) {
    const char *url = "http://127.0.0.1/\xC4\xE3\xBA\xC3.txt";
    u32 state = 0;
    char out[2048];
    std::vector<u32> states;
    while (state < 4 && p2sp_task_next_url_variant(&state, url, out, sizeof out) == 0)
        states.push_back(state);
    // Its UTF-8 form first; every form that follows is of another code page.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0], 2u);
    EXPECT_GE(state, 3u);
}

TEST(P2spQueryStats, AnswerTimes) {
    u32 stats[TASK_QUERY_STATS_WORDS] = {};
    stats[P2SP_STAT_PHUB] = 1000;
    p2sp_query_note_answer(stats, P2SP_STAT_PHUB, 1100, false);
    stats[P2SP_STAT_PHUB] = 2000;
    p2sp_query_note_answer(stats, P2SP_STAT_PHUB, 2300, false);
    stats[P2SP_STAT_PHUB] = 3000;
    p2sp_query_note_answer(stats, P2SP_STAT_PHUB, 2990, true); // a tick behind counts 0
    const u32 *w = stats + 3 + 5 * P2SP_STAT_PHUB;
    EXPECT_EQ(w[0], 300u); // largest
    EXPECT_EQ(w[1], 0u);   // smallest
    EXPECT_EQ(w[2], 133u); // (0 + 200 x 2) / 3
    EXPECT_EQ(w[3], 2u);
    EXPECT_EQ(w[4], 1u);
    for (u32 i = 3; i < 3 + 5; ++i)
        EXPECT_EQ(stats[i], 0u) << "the server hub's words stay";
}

} // namespace
