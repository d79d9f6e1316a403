// The interface's HTTP calls through ovk_http_get and ovk_http_post, against
// nginx (gzip on) and small servers of the test's own on 127.0.0.1: replies
// into files and buffers, the POST on the wire, replies too big for their
// buffer, and time-outs on the injectable tick.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/kx_file.h"
#include "base/kx_time.h"
#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_thread.h"
#include "tests/fakes/hostile_http.h"
#include "tests/local_nginx.h"
#include "test_support.h"
#include "tests/taskmgr/scripted_gprs.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A tick the test moves forward to let time-outs pass without waiting.
std::atomic<u32> g_tick_offset{0};
u32 offset_tick() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   clock_type::now().time_since_epoch())
                   .count();
    return (u32)now + g_tick_offset.load();
}

// One completion as the callback saw it.
struct completion {
    std::atomic<int> calls{0};
    std::atomic<int> off_thread{0};
    i32 status = 99999;
    u32 received = 0;
    void *buffer = nullptr;
    bool has_info = false;
    i32 info_status = 0;
    std::string encoding;
    std::mutex lock;
};

void on_done(void *user, i32 status, void *buffer, u32 received, const ovk_http_reply_info *info) {
    auto *c = static_cast<completion *>(user);
    std::lock_guard<std::mutex> hold(c->lock);
    if (!ovk_on_thread()) c->off_thread++;
    c->status = status;
    c->received = received;
    c->buffer = buffer;
    c->has_info = info != nullptr;
    if (info) {
        c->info_status = info->status;
        const char *enc = ovk_http_reply_field(info, 3);
        c->encoding = enc ? enc : "";
    }
    c->calls++;
}

// A listener on 127.0.0.1 that takes connections (the kernel's backlog) and
// never answers.
struct silent_server {
    int fd = -1;
    unsigned short port = 0;
    silent_server() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~silent_server() { close(fd); }
};

// A server for one POST: reads the head and the body its length names, keeps
// both and answers with `reply`.
struct post_server {
    silent_server listener;
    std::thread thread;
    std::string head, body;
    std::atomic<bool> served{false};
    explicit post_server(std::string reply) {
        thread = std::thread([this, reply] {
            pollfd p{listener.fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int c = accept(listener.fd, nullptr, nullptr);
            if (c < 0) return;
            timeval tv{5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string in;
            char buf[4096];
            size_t want = std::string::npos;
            while (true) {
                size_t end = in.find("\r\n\r\n");
                if (end != std::string::npos && want == std::string::npos) {
                    head = in.substr(0, end + 4);
                    size_t at = head.find("Content-Length: ");
                    want = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
                }
                if (want != std::string::npos && in.size() >= want) break;
                ssize_t r = recv(c, buf, sizeof buf, 0);
                if (r <= 0) break;
                in.append(buf, (size_t)r);
            }
            if (want != std::string::npos && in.size() >= want)
                body = in.substr(head.size(), want - head.size());
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            served = true;
            close(c);
        });
    }
    ~post_server() {
        if (thread.joinable()) thread.join();
    }
};

class OvkHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("ovk_http_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755); // nginx's workers read www/
        ASSERT_EQ(mkdir((dir_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/cache").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "/tmp").c_str(), 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        kx_time_set_tick_source(offset_tick);
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
    }
    void TearDown() override {
        ovk_uninit();
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_time_set_tick_source(nullptr);
        g_tick_offset = 0;
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    void init() {
        ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
        ASSERT_EQ(ovk_set_access_point(0), 0);
        ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    }
    void start_nginx(bool gzip = false) {
        ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www",
                                 gzip ? "types { text/xml xml; } gzip on; gzip_min_length 1; gzip_types text/xml;"
                                      : "types { text/xml xml; image/png png; }"))
            << read_host(dir_ + "/error.log");
    }
    std::string url(unsigned short port, const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // A request with its address, completion and time-out filled in.
    static ovk_http_request request(const std::string &address, completion *c, u32 timeout_s) {
        ovk_http_request r{};
        r.url = address.c_str();
        r.url_len = (u32)address.size();
        r.callback = on_done;
        r.user = c;
        r.timeout_s = timeout_s;
        return r;
    }
    static void into_file(ovk_http_request *r, const std::string &dir, const std::string &name) {
        std::snprintf(r->dir, sizeof r->dir, "%s", dir.c_str());
        r->dir_len = (u32)dir.size();
        std::snprintf(r->file_name, sizeof r->file_name, "%s", name.c_str());
        r->name_len = (u32)name.size();
        r->to_file = 1;
    }
    // Calls fn until the task manager is not busy (the loader may hold it).
    template <class Fn>
    static int posted(Fn fn) {
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = fn();
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return rc;
    }
    static bool completed(completion &c, int ms = 10000) {
        return wait_until([&] { return c.calls.load() > 0; }, ms);
    }
    std::string dir_;
    local_nginx::server nginx_;
};

std::string gunzip(const std::string &path) {
    return run_command("gzip -dc '" + path + "' 2>/dev/null");
}

// A page fetched into a file comes compressed, as offered; the file holds
// exactly the reply (an older, longer file of that name leaves no tail), with
// or without a slash at the folder's end.
TEST_F(OvkHttp, GetIntoAFileKeepsTheGzipReplyWhole) {
    std::string page;
    for (int i = 0; i < 4000; ++i) page += "<item n=\"" + std::to_string(i) + "\">text</item>\n";
    write_host(dir_ + "/www/page.xml", page);
    start_nginx(true);
    init();
    for (const std::string &folder : {dir_ + "/cache", dir_ + "/cache/"}) {
        write_host(dir_ + "/cache/page.gz", std::string(400000, 'Z'));
        completion c;
        std::string address = url(nginx_.port, "/page.xml");
        ovk_http_request r = request(address, &c, 20);
        into_file(&r, folder, "page.gz");
        ASSERT_EQ(posted([&] { return ovk_http_get(&r); }), 0);
        ASSERT_TRUE(completed(c));
        EXPECT_EQ(c.status, 0);
        EXPECT_TRUE(c.has_info);
        EXPECT_EQ(c.info_status, 200);
        EXPECT_EQ(c.encoding, "gzip");
        EXPECT_EQ(c.off_thread.load(), 0);
        std::string stored = read_host(dir_ + "/cache/page.gz");
        EXPECT_EQ(c.received, stored.size());
        EXPECT_LT(stored.size(), page.size() / 4) << "compressed";
        EXPECT_TRUE(gunzip(dir_ + "/cache/page.gz") == page) << folder;
        EXPECT_EQ(c.calls.load(), 1);
    }
}

// Into the caller's buffer: the whole reply when it fits; when it does not,
// the buffer full and the request reported as not fitting, never as success.
TEST_F(OvkHttp, GetIntoABufferFillsItOrSaysItDidNotFit) {
    const std::string image = pattern_bytes(30000, 5);
    write_host(dir_ + "/www/avatar.png", image);
    start_nginx();
    init();
    struct {
        u32 size;
        i32 status;
        u32 received;
    } cases[] = {
        {40000, 0, 30000},
        {30000, 0, 30000},
        {1000, NOT_ENOUGH_BUFFER, 1000},
    };
    for (const auto &k : cases) {
        completion c;
        std::string buffer(k.size + 16, '\x7E');
        std::string address = url(nginx_.port, "/avatar.png");
        ovk_http_request r = request(address, &c, 20);
        r.reply_buffer = buffer.data();
        r.reply_buffer_size = k.size;
        ASSERT_EQ(posted([&] { return ovk_http_get(&r); }), 0);
        ASSERT_TRUE(completed(c)) << k.size;
        EXPECT_EQ(c.status, k.status) << k.size;
        EXPECT_EQ(c.received, k.received) << k.size;
        EXPECT_EQ(c.buffer, buffer.data());
        EXPECT_TRUE(buffer.compare(0, k.received, image, 0, k.received) == 0) << k.size;
        EXPECT_EQ(buffer.substr(k.size), std::string(16, '\x7E')) << "nothing past the buffer";
    }
}

// The member client's POST: the server sees its host line, the length and the
// body byte for byte; the reply comes back in the buffer.
TEST_F(OvkHttp, PostReachesTheServerWithItsHostAndBody) {
    init();
    post_server server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nrank=7");
    std::string body("\x01\x00\x00\x00login\0pw", 12);
    completion c;
    char reply[1024];
    std::string address = url(server.listener.port, "/member");
    ovk_http_request r = request(address, &c, 30);
    r.body = body.data();
    r.body_len = (u32)body.size();
    r.reply_buffer = reply;
    r.reply_buffer_size = sizeof reply;
    ASSERT_EQ(posted([&] { return ovk_http_post(&r); }), 0);
    body.assign(body.size(), 'X'); // the caller's buffer is free once the call returned
    ASSERT_TRUE(completed(c));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(std::string(reply, c.received), "rank=7");
    ASSERT_TRUE(server.served.load());
    EXPECT_NE(server.head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.listener.port) +
                               "\r\n"),
              std::string::npos)
        << server.head;
    EXPECT_EQ(server.head.rfind("POST " + address + " HTTP/1.1\r\n", 0), 0u) << server.head;
    EXPECT_EQ(server.body, std::string("\x01\x00\x00\x00login\0pw", 12));
}

// The first POST after a start finds no data connection: it starts the
// dialling and waits for the attempt, then reaches the server with its body
// as it was when the call returned; an attempt that fails ends the request
// through its completion with an error, never silently.
TEST_F(OvkHttp, FirstRequestWaitsForTheConnectionBeingMade) {
    const u32 waiting_then_up[] = {CONNMGR_STATUS_WAITING, CONNMGR_STATUS_WAITING, CONNMGR_STATUS_CONNECTED};
    const u32 waiting_then_failed[] = {CONNMGR_STATUS_WAITING, CONNMGR_STATUS_FAILED};
    const struct {
        const char *what;
        const u32 *statuses;
        u32 count;
        bool reaches;
    } cases[] = {{"connected at once", nullptr, 0, true},
                 {"connected after two polls", waiting_then_up, 3, true},
                 {"failed", waiting_then_failed, 2, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(script_gprs(k.statuses, k.count));
        ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
        EXPECT_NE(ovk_get_network_state(), OVK_NET_CONNECTED);
        std::unique_ptr<post_server> server;
        silent_server nobody;
        if (k.reaches) server = std::make_unique<post_server>("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
        std::string body = "login";
        completion c;
        char reply[64];
        std::string address = url(k.reaches ? server->listener.port : nobody.port, "/member");
        ovk_http_request r = request(address, &c, 30);
        r.body = body.data();
        r.body_len = (u32)body.size();
        r.reply_buffer = reply;
        r.reply_buffer_size = sizeof reply;
        if (k.count > 0) {
            // A GET is refused while dialling: the page browser reloads its
            // page on the connection event, a held GET would come twice.
            completion g;
            ovk_http_request get = request(address, &g, 30);
            EXPECT_EQ(posted([&] { return ovk_http_get(&get); }), -1);
            EXPECT_EQ(g.calls.load(), 0);
        }
        ASSERT_EQ(posted([&] { return ovk_http_post(&r); }), 0);
        body.assign(body.size(), 'X'); // the caller's buffer is free once the call returned
        address.assign(address.size(), 'X');
        ASSERT_TRUE(completed(c));
        EXPECT_EQ(c.calls.load(), 1);
        if (k.reaches) {
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(std::string(reply, c.received), "pong");
            server->thread.join();
            EXPECT_EQ(server->body, "login");
            EXPECT_EQ(server->head.rfind("POST http://127.0.0.1:" + std::to_string(server->listener.port) + "/member ", 0), 0u)
                << server->head;
        } else {
            EXPECT_NE(c.status, 0);
        }
        ASSERT_EQ(ovk_uninit(), 0);
    }
}

// A request waiting for a connection that takes longer than its own time
// ends with -1 when that time is up; the wait is bounded by it.
TEST_F(OvkHttp, RequestWaitingForTheConnectionEndsWithItsTimeOut) {
    const u32 waiting[] = {CONNMGR_STATUS_WAITING};
    ASSERT_TRUE(script_gprs(waiting, 1));
    ovk_ctl_set_tick_period(60000); // the attempt is polled far later than the time-out
    ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
    completion c;
    char reply[16];
    silent_server nobody;
    std::string address = url(nobody.port, "/member");
    ovk_http_request r = request(address, &c, 30);
    r.body = "x";
    r.body_len = 1;
    r.reply_buffer = reply;
    r.reply_buffer_size = sizeof reply;
    ASSERT_EQ(posted([&] { return ovk_http_post(&r); }), 0);
    EXPECT_FALSE(completed(c, 200)) << "it waits";
    g_tick_offset += 31000;
    ASSERT_TRUE(completed(c));
    EXPECT_EQ(c.status, -1);
    EXPECT_EQ(c.calls.load(), 1);
    ASSERT_EQ(ovk_uninit(), 0);
    EXPECT_EQ(c.calls.load(), 1) << "ended once";
}

// A server that never answers: the request ends when its time is up on the
// task manager's tick, with -1; one without a limit is not ended by the sweep
// and ends, like every request, when the task manager goes.
TEST_F(OvkHttp, SilentServerTimesOutOnTheTickAndUnlimitedRequestsWait) {
    init();
    silent_server server;
    std::string address = url(server.port, "/slow");
    completion limited, unlimited;
    char buf[64];
    ovk_http_request a = request(address, &limited, 20);
    a.reply_buffer = buf;
    a.reply_buffer_size = sizeof buf;
    ovk_http_request b = request(address, &unlimited, 0);
    b.reply_buffer = buf;
    b.reply_buffer_size = sizeof buf;
    ASSERT_EQ(posted([&] { return ovk_http_get(&a); }), 0);
    ASSERT_EQ(posted([&] { return ovk_http_get(&b); }), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(limited.calls.load(), 0);
    g_tick_offset += 19000;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(limited.calls.load(), 0) << "19 s of 20";
    g_tick_offset += 1500;
    ASSERT_TRUE(completed(limited, 5000));
    EXPECT_EQ(limited.status, -1);
    EXPECT_EQ(limited.received, 0u);
    EXPECT_FALSE(limited.has_info);
    g_tick_offset += 30000;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(unlimited.calls.load(), 0);
    ASSERT_EQ(ovk_uninit(), 0);
    EXPECT_EQ(unlimited.calls.load(), 1);
    EXPECT_EQ(unlimited.status, -1);
    EXPECT_EQ(limited.calls.load(), 1);
}

// A request that fails ends with the failure at once, also without a limit.
TEST_F(OvkHttp, MissingPageEndsWithAnErrorWithoutATimeLimit) {
    start_nginx();
    init();
    completion c;
    char buf[64];
    std::string address = url(nginx_.port, "/none.xml");
    ovk_http_request r = request(address, &c, 0);
    r.reply_buffer = buf;
    r.reply_buffer_size = sizeof buf;
    ASSERT_EQ(posted([&] { return ovk_http_get(&r); }), 0);
    ASSERT_TRUE(completed(c));
    EXPECT_NE(c.status, 0);
    EXPECT_NE(c.status, -1);
}

// While a download runs at its limit, a request lowers the download limit to
// four fifths of the measured speed until the last request has ended; then
// the stored limit is back.
TEST_F(OvkHttp, RequestsLowerTheDownloadLimitWhileTheyRun) {
    write_host(dir_ + "/www/big.bin", pattern_bytes(8 * 1024 * 1024, 3));
    start_nginx();
    init();
    ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
    std::string dl = dir_ + "/dl";
    ASSERT_EQ(posted([&] { return ovk_set_download_path(dl.c_str(), (u32)dl.size()); }), 0);
    ASSERT_EQ(posted([] { return ovk_set_download_speed_limit(100); }), 0);
    std::string big = url(nginx_.port, "/big.bin");
    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_URL;
    p.url = big.c_str();
    p.url_len = (u32)big.size();
    u32 task = 0;
    ASSERT_EQ(posted([&] { return ovk_create_task(&p, &task); }), 0);
    ASSERT_TRUE(wait_until([] { return engine_get_download_speed() > 30000u &&
                                       engine_get_download_speed() != 0xFFFFFFFFu; },
                           15000));
    i32 down = 0, up = 0;
    ASSERT_EQ(engine_get_speed_limit(&down, &up), 0);
    EXPECT_EQ(down, 100);

    silent_server server;
    std::string address = url(server.port, "/slow");
    completion c;
    char buf[16];
    ovk_http_request r = request(address, &c, 2);
    r.reply_buffer = buf;
    r.reply_buffer_size = sizeof buf;
    ASSERT_EQ(posted([&] { return ovk_http_get(&r); }), 0);
    ASSERT_EQ(engine_get_speed_limit(&down, &up), 0);
    EXPECT_GT(down, 0);
    EXPECT_LT(down, 100) << "four fifths of what was measured";
    ASSERT_TRUE(completed(c, 10000));
    EXPECT_EQ(c.status, -1);
    ASSERT_TRUE(wait_until([&] { return engine_get_speed_limit(&down, &up) == 0 && down == 100; },
                           2000));
}

TEST_F(OvkHttp, RequestsThatCannotBeMadeAreRefusedAtOnce) {
    init();
    completion c;
    std::string address = "http://127.0.0.1:9/x";
    ovk_http_request r = request(address, &c, 20);
    into_file(&r, dir_ + "/cache", "x.bin");
    EXPECT_EQ(posted([&] { return ovk_http_post(&r); }), KX_NOT_AVAILABLE);
    EXPECT_EQ(ovk_http_get(nullptr), INVALID_ARGUMENT);
    ovk_http_request bad = r;
    bad.callback = nullptr;
    EXPECT_EQ(ovk_http_get(&bad), INVALID_ARGUMENT);
    bad = r;
    bad.url_len = 0;
    EXPECT_EQ(ovk_http_get(&bad), INVALID_ARGUMENT);
    for (const char *name : {"../x", "a/b", "", ".."}) {
        bad = r;
        into_file(&bad, dir_ + "/cache", name);
        EXPECT_NE(ovk_http_get(&bad), 0) << name;
    }
    bad = request(address, &c, 20);
    bad.reply_buffer_size = 10; // and no buffer
    EXPECT_EQ(ovk_http_get(&bad), INVALID_ARGUMENT);
    bad = request("ftp://127.0.0.1/x", &c, 20);
    std::string ftp = "ftp://127.0.0.1/x";
    bad.url = ftp.c_str();
    bad.url_len = (u32)ftp.size();
    EXPECT_EQ(posted([&] { return ovk_http_get(&bad); }), 9223);
    EXPECT_EQ(c.calls.load(), 0);
}

// A body of any size comes back whole, into the caller's buffer or into a
// file: the receives that hand over less than a buffer in the middle of a
// reply are not its end. A reply cut before its Content-Length, and a chunked
// reply cut before its last chunk, end in an error, never in success.
TEST_F(OvkHttp, GetReturnsTheWholeBodyOrAnError) {
    struct body_case {
        size_t size;
        hostile_http::how behaviour;
        size_t cut; // cut_short: bytes sent before the connection closes
        bool whole; // success with every byte, else an error
    } cases[] = {
        {100000, hostile_http::how::normal, 0, true},
        {614523, hostile_http::how::normal, 0, true},
        {16384 * 3, hostile_http::how::normal, 0, true},
        {614523, hostile_http::how::chunk_extensions, 0, true},
        {300000, hostile_http::how::cut_short, 200000, false},
        {300000, hostile_http::how::cut_short, 16384 * 4, false},
    };
    init();
    for (const body_case &k : cases) {
        hostile_http::options o;
        o.behaviour = k.behaviour;
        o.body = pattern_bytes(k.size, 9);
        o.cut = k.cut;
        hostile_http::server server(o);
        std::string address = url(server.port(), "/page.bin");
        for (bool to_file : {false, true}) {
            SCOPED_TRACE(std::to_string(k.size) + (to_file ? " into a file" : " into memory") +
                         " behaviour " + std::to_string((int)k.behaviour));
            completion c;
            std::string buffer(k.size + 1000, '\0');
            ovk_http_request r = request(address, &c, 30);
            if (to_file) {
                into_file(&r, dir_ + "/cache", "page.bin");
            } else {
                r.reply_buffer = buffer.data();
                r.reply_buffer_size = (u32)buffer.size();
            }
            ASSERT_EQ(posted([&] { return ovk_http_get(&r); }), 0);
            ASSERT_TRUE(completed(c, 20000));
            if (k.whole) {
                EXPECT_EQ(c.status, 0);
                EXPECT_EQ(c.received, k.size);
                std::string got = to_file ? read_host(dir_ + "/cache/page.bin")
                                          : buffer.substr(0, c.received);
                EXPECT_TRUE(got == o.body) << got.size() << " bytes";
            } else {
                EXPECT_NE(c.status, 0) << c.received << " bytes";
            }
        }
    }
}

// A redirect whose target holds a line end, a control byte or a blank: the
// request ends in an error and no such byte reaches any request line.
TEST_F(OvkHttp, RedirectTargetWithControlBytesNeverReachesARequestLine) {
    init();
    for (size_t i = 0; i < hostile_http::k_bad_location_count; ++i) {
        SCOPED_TRACE(i);
        // An absolute target points at a second server, whose requests are
        // looked at too.
        hostile_http::options plain;
        plain.body = "page";
        hostile_http::server target(plain);
        hostile_http::options o = plain;
        o.behaviour = hostile_http::how::redirect_to;
        o.location = hostile_http::bad_location(i, target.port());
        hostile_http::server redirecting(o);
        completion c;
        char buf[256];
        std::string address = url(redirecting.port(), "/r/start.bin");
        ovk_http_request r = request(address, &c, 20);
        r.reply_buffer = buf;
        r.reply_buffer_size = sizeof buf;
        ASSERT_EQ(posted([&] { return ovk_http_get(&r); }), 0);
        ASSERT_TRUE(completed(c));
        EXPECT_NE(c.status, 0);
        EXPECT_GE(redirecting.requests(), 1);
        for (hostile_http::server *s : {&redirecting, &target})
            for (const std::string &head : s->heads())
                EXPECT_TRUE(hostile_http::request_line_is_clean(head)) << head;
    }
}

// An address taken from a page, with a line break and a header line of its
// own inside: refused before any byte reaches the server.
TEST_F(OvkHttp, AddressWithALineBreakNeverReachesTheServer) {
    hostile_http::options o;
    o.body = "page";
    hostile_http::server server(o);
    init();
    for (const char *tail : {"/x\r\nX-Evil: 1\r\n", "/x\nX-Evil: 1", "/a\rb", "/a b\x01c"}) {
        completion c;
        std::string address = url(server.port(), tail);
        ovk_http_request r = request(address, &c, 20);
        i32 rc = posted([&] { return ovk_http_get(&r); });
        EXPECT_NE(rc, 0) << tail;
        if (rc == 0) {
            EXPECT_TRUE(completed(c));
        }
    }
    EXPECT_EQ(server.requests(), 0);
}

} // namespace
