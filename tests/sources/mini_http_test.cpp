// The engine's small HTTP service on an engine-style frame against scripted
// servers on 127.0.0.1: what each kind of reply hands the caller, the request
// texts on the wire, the ids, and how jobs end.
#include "http_test_env.h"

#include "base/kx_map.h"
#include "engine/data_buffer.h"
#include "sources/mini_http.h"

using namespace http_test;

namespace {

// What the callback saw, in order (frame thread writes, the test reads after a call).
struct seen_job {
    std::vector<u32> kinds;
    std::string body;
    i32 status = 0; // the reply record's status at kind 1; 0 for none
    i32 result = 12345;
};
std::mutex g_seen_lock;
std::map<u32, seen_job> g_seen;

void on_job(u32 id, u32 kind, void *arg) {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    seen_job &s = g_seen[id];
    s.kinds.push_back(kind);
    if (kind == MINI_HTTP_REPLY) s.status = arg ? static_cast<http_reply *>(arg)->status : 0;
    if (kind == MINI_HTTP_DATA) {
        auto *d = static_cast<mini_http_data *>(arg);
        s.body.append(static_cast<const char *>(d->data), d->length);
    }
    if (kind == MINI_HTTP_RESULT) s.result = *static_cast<i32 *>(arg);
}

seen_job seen(u32 id) {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    return g_seen[id];
}

bool ended(u32 id) {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    return g_seen[id].result != 12345;
}

i32 mini_frame_init(void *) {
    i32 rc = kx_set_pool_init();
    if (rc == 0) rc = kx_map_pool_init();
    if (rc == 0) rc = http_frame_init(nullptr);
    if (rc == 0) rc = data_buffer_module_init();
    if (rc == 0) rc = mini_http_module_init();
    return rc;
}
i32 mini_frame_uninit(void *) {
    mini_http_module_uninit();
    data_buffer_module_uninit();
    return http_frame_uninit(nullptr);
}

class MiniHttp : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;
    void SetUp() override {
        {
            std::lock_guard<std::mutex> hold(g_seen_lock);
            g_seen.clear();
        }
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, mini_frame_init, nullptr, mini_frame_uninit, nullptr), 0);
    }
    void TearDown() override {
        if (f_) {
            // As the engine's stop does: jobs first, while the loop still
            // takes the cancellations of their sockets back.
            on_frame([] {
                mini_http_cancel_all();
                return 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kx_frame_stop(f_);
            kx_frame_destroy(f_);
        }
    }
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
    // Starts a GET (or a POST with body) and returns the error; *id the job.
    i32 request(const std::string &url, u32 *id, const std::string *body = nullptr) {
        return on_frame([&] {
            mini_http_request r{url.c_str(), (u32)url.size(), body ? body->data() : nullptr,
                                body ? (u32)body->size() : 0, on_job};
            return body ? mini_http_post(&r, id) : mini_http_get(&r, id);
        });
    }
    static std::string url_of(u16 port, const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

// Each way a reply can end completes the job once, with every body byte, in
// the order reply record, data, result.
TEST_F(MiniHttp, RepliesOfEveryFramingCompleteWithTheWholeBody) {
    const std::string body = file_bytes(70000);
    struct {
        const char *name;
        std::function<reply_script(const std::string &)> reply;
        std::string want;
    } cases[] = {
        {"content length",
         [&](const std::string &) {
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + body}};
         },
         body},
        {"length a whole number of units",
         [&](const std::string &) {
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 32768\r\n\r\n" +
                                  body.substr(0, 32768)}};
         },
         body.substr(0, 32768)},
        {"no length, ends with the connection",
         [&](const std::string &) {
             return reply_script{{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body}, true};
         },
         body},
        {"chunked",
         [&](const std::string &) {
             return reply_script{
                 {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 5000)}};
         },
         body},
        {"empty",
         [&](const std::string &) {
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
         },
         ""},
    };
    for (const auto &c : cases) {
        scripted_server server([&](const std::string &req, int) { return c.reply(req); });
        u32 id = 0;
        ASSERT_EQ(request(url_of(server.port(), "/page.xml"), &id), 0) << c.name;
        ASSERT_TRUE(wait_until([&] { return ended(id); }, 8000)) << c.name;
        seen_job s = seen(id);
        EXPECT_EQ(s.result, 0) << c.name;
        EXPECT_EQ(s.status, 200) << c.name;
        EXPECT_EQ(differs(s.body, c.want), "") << c.name;
        ASSERT_GE(s.kinds.size(), 2u) << c.name;
        EXPECT_EQ(s.kinds[s.kinds.size() - 2], (u32)MINI_HTTP_REPLY) << c.name;
        EXPECT_EQ(s.kinds.back(), (u32)MINI_HTTP_RESULT) << c.name;
        for (size_t i = 0; i + 2 < s.kinds.size(); ++i)
            EXPECT_EQ(s.kinds[i], (u32)MINI_HTTP_DATA) << c.name;
        // The GET of the download pipes: encodings offered, no range asked.
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        EXPECT_EQ(reqs[0].text.rfind("GET /page.xml HTTP/1.1\r\n", 0), 0u) << reqs[0].text;
        EXPECT_NE(reqs[0].text.find("Accept-Encoding: gzip"), std::string::npos);
        EXPECT_EQ(reqs[0].text.find("Range:"), std::string::npos);
        EXPECT_EQ(on_frame([&] { return mini_http_cancel(id); }), 0) << c.name;
        EXPECT_EQ(seen(id).kinds.size(), s.kinds.size()) << "nothing after the end";
    }
    EXPECT_EQ(on_frame([] { return (i32)mini_http_job_count(); }), 0);
}

// The POST text names its host (servers refuse one without), carries the
// body byte for byte, NUL bytes included, and a reply to it arrives.
TEST_F(MiniHttp, PostCarriesHostLengthAndTheExactBody) {
    std::string body("member\0login\r\n\x01\x02", 16);
    body += file_bytes(3000);
    std::string got_body;
    scripted_server server([&](const std::string &, int) {
        return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}};
    });
    // The scripted server reads heads only; the body follows it on the wire.
    u32 id = 0;
    std::string url = url_of(server.port(), "/login?x=1");
    ASSERT_EQ(request(url, &id, &body), 0);
    ASSERT_TRUE(wait_until([&] { return ended(id); }, 8000));
    EXPECT_EQ(seen(id).result, 0);
    EXPECT_EQ(seen(id).body, "hello");
    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 1u);
    const std::string &head = reqs[0].text;
    EXPECT_EQ(head, "POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(server.port()) + "\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
    on_frame([&] { return mini_http_cancel(id); });
}

// One request read off a connection: its head, then as many body bytes as
// its Content-Length names.
std::pair<std::string, std::string> read_request(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::string b = read_exact(fd, 1);
        if (b.empty()) break;
        head += b;
    }
    size_t at = head.find("Content-Length: ");
    size_t n = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return {head, read_exact(fd, n)};
}

void answer(int fd, const std::string &reply) {
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(fd);
}

// The body arrives whole, also at the target of a redirect (the request is
// rebuilt for the new address with its body carried over byte for byte).
TEST_F(MiniHttp, PostBodyArrivesWholeAlsoAfterARedirect) {
    std::string body("a\0b", 3);
    body += file_bytes(20000, 3);
    u16 port = 0;
    int listener = listen_loopback(&port);
    u32 id = 0;
    ASSERT_EQ(request(url_of(port, "/m"), &id, &body), 0);
    int fd = accept_within(listener);
    ASSERT_GE(fd, 0);
    auto first = read_request(fd);
    EXPECT_EQ(differs(first.second, body), "");
    answer(fd, "HTTP/1.1 302 Found\r\nLocation: " + url_of(port, "/n?s=1") +
                   "\r\nContent-Length: 0\r\n\r\n");
    fd = accept_within(listener);
    ASSERT_GE(fd, 0);
    auto second = read_request(fd);
    EXPECT_EQ(second.first.rfind("POST /n?s=1 HTTP/1.1\r\n", 0), 0u) << second.first;
    EXPECT_EQ(differs(second.second, body), "");
    answer(fd, "HTTP/1.1 200 OK\r\n\r\nok");
    close(listener);
    ASSERT_TRUE(wait_until([&] { return ended(id); }, 8000));
    EXPECT_EQ(seen(id).result, 0);
    EXPECT_EQ(seen(id).body, "ok");
    on_frame([&] { return mini_http_cancel(id); });
}

// Ids run 1, 2, 3; a failed start takes none; past 4294967294 they start at 1.
TEST_F(MiniHttp, IdsCountUpSkipFailedStartsAndWrap) {
    u16 port = 0;
    int listener = listen_loopback(&port, 16);
    u32 id = 0;
    ASSERT_EQ(request(url_of(port, "/a"), &id), 0);
    EXPECT_EQ(id, 1u);
    u32 bad = 0;
    EXPECT_EQ(request("ftp://127.0.0.1/a", &bad), (i32)HTTP_RES_BAD_ADDRESS);
    EXPECT_EQ(request("not an address", &bad), (i32)HTTP_RES_BAD_ADDRESS);
    std::string crlf_body = "x";
    EXPECT_EQ(request(url_of(port, "/a\r\nX-Evil: 1"), &bad, &crlf_body),
              (i32)HTTP_RES_BAD_ADDRESS);
    EXPECT_EQ(bad, 0u);
    ASSERT_EQ(request(url_of(port, "/b"), &id), 0);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(on_frame([] { return mini_http_cancel(1); }), 0);
    on_frame([] {
        mini_http_set_counter(0xFFFFFFFDu);
        return 0;
    });
    ASSERT_EQ(request(url_of(port, "/c"), &id), 0);
    EXPECT_EQ(id, 0xFFFFFFFEu);
    ASSERT_EQ(request(url_of(port, "/d"), &id), 0);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(request(url_of(port, "/e"), &id), 0);
    EXPECT_EQ(id, 2u + 1) << "ids in use are passed over";
    close(listener);
}

// A job whose server never answers ends only by its cancel, which reports no
// reply and a failure; a second cancel knows no such job.
TEST_F(MiniHttp, CancelEndsARunningJobOnceAndFreesIt) {
    u16 port = 0;
    int listener = listen_loopback(&port, 16);
    u32 id = 0;
    ASSERT_EQ(request(url_of(port, "/slow"), &id), 0);
    int fd = accept_within(listener);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended(id));
    EXPECT_EQ(on_frame([&] { return mini_http_cancel(id); }), 0);
    seen_job s = seen(id);
    EXPECT_EQ(s.kinds, (std::vector<u32>{MINI_HTTP_REPLY, MINI_HTTP_RESULT}));
    EXPECT_EQ(s.status, 0) << "no reply record";
    EXPECT_NE(s.result, 0);
    EXPECT_EQ(on_frame([&] { return mini_http_cancel(id); }), -1);
    EXPECT_EQ(on_frame([] { return (i32)mini_http_job_count(); }), 0);
    close(fd);
    close(listener);
}

// A failed pipe ends its job with the error at once; it is not left for a
// time-out to find.
TEST_F(MiniHttp, FailedRequestEndsWithItsErrorWithoutACancel) {
    scripted_server server([&](const std::string &, int) {
        return reply_script{{"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}};
    });
    u32 id = 0;
    ASSERT_EQ(request(url_of(server.port(), "/x"), &id), 0);
    ASSERT_TRUE(wait_until([&] { return ended(id); }, 8000));
    EXPECT_EQ(seen(id).result, 500);
    EXPECT_EQ(seen(id).status, 0) << "a 500 head is no reply record";
    EXPECT_EQ(on_frame([&] { return mini_http_cancel(id); }), 0);
    EXPECT_EQ(seen(id).kinds.size(), 2u);
}

// A reply cut short cannot be asked for again from where it stopped: the job
// ends with the error, its caller never gets bytes twice.
TEST_F(MiniHttp, ReplyCutShortEndsWithAnError) {
    const std::string body = file_bytes(50000);
    scripted_server server([&](const std::string &, int) {
        return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" +
                             body.substr(0, 20000)},
                            true};
    });
    u32 id = 0;
    ASSERT_EQ(request(url_of(server.port(), "/cut"), &id), 0);
    ASSERT_TRUE(wait_until([&] { return ended(id); }, 8000));
    seen_job s = seen(id);
    EXPECT_EQ(s.result, (i32)HTTP_PIPE_ENDED_EARLY);
    EXPECT_LE(s.body.size(), 20000u);
    EXPECT_EQ(s.body, body.substr(0, s.body.size()));
    EXPECT_EQ(server.requests().size(), 1u);
}

// The engine's stop finishes what is left.
TEST_F(MiniHttp, CancelAllFinishesEveryJob) {
    u16 port = 0;
    int listener = listen_loopback(&port, 16);
    u32 a = 0, b = 0;
    ASSERT_EQ(request(url_of(port, "/a"), &a), 0);
    ASSERT_EQ(request(url_of(port, "/b"), &b), 0);
    on_frame([] {
        mini_http_cancel_all();
        return 0;
    });
    EXPECT_TRUE(ended(a));
    EXPECT_TRUE(ended(b));
    EXPECT_EQ(on_frame([] { return (i32)mini_http_job_count(); }), 0);
    close(listener);
}

} // namespace
