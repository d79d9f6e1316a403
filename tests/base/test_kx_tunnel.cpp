// The gateway tunnel against a fake gateway on 127.0.0.1: the exact POST and
// GET it sends, replies split, merged and larger than the receiver's buffer,
// a send made while a GET goes out, and malformed replies reaching the
// receiver as errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_speed_limit.h"
#include "base/kx_tunnel.h"
#include "socket_test_frame.h"

using namespace sockets_test;

namespace {

// Receives the outcome of one socket operation: its address goes in as the user pointer and the
// callbacks below fill it. w must be set before the operation starts, because they call through it
// unchecked. The starting code 9999 matches none of the values the tests expect (0, -1, -2), so an
// operation that was not answered cannot pass for a success.
struct result {
    waiter *w = nullptr;
    std::atomic<int> calls{0};
    std::atomic<i32> code{9999};
    u32 bytes = 0;
};
// code is stored before calls is raised, and both are atomic, so a test that has seen calls > 0
// also sees the code that belongs to it.
i32 on_connected(i32 r, i32, void *u) {
    auto *x = static_cast<result *>(u);
    x->w->report([&] {
        x->code = r;
        ++x->calls;
    });
    return 0;
}
// bytes is a plain u32: it is written before the atomic calls goes up, and the tests read it after
// waiting for calls > 0.
i32 on_sent(i32 r, i32, const char *, u32 n, void *u) {
    auto *x = static_cast<result *>(u);
    x->w->report([&] {
        x->bytes = n;
        x->code = r;
        ++x->calls;
    });
    return 0;
}
// The buffer argument is ignored because each test reads the buffer it passed in itself. bytes
// tells how much of that buffer holds data.
i32 on_received(i32 r, i32, char *, u32 n, void *u) {
    auto *x = static_cast<result *>(u);
    x->w->report([&] {
        x->bytes = n;
        x->code = r;
        ++x->calls;
    });
    return 0;
}

std::string post_head(const char *hostport, u32 length) {
    return std::string("POST /p2p/index.html HTTP/1.1\r\nHost: ") + hostport +
           "\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
}
// Differs from the POST head in its method and in having no Content-Length line. The blank line
// ends the request, so a test can read exactly get.size() bytes and leave whatever follows on the
// connection.
std::string get_head(const char *hostport) {
    return std::string("GET /p2p/index.html HTTP/1.1\r\nHost: ") + hostport +
           "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n";
}
// The length is taken from the body, so reply("hello") announces 5. The malformed cases have to
// spell out their own text instead.
std::string reply(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Tunnel : public SocketFrame {
  protected:
    waiter w_;
    int gw_ = -1;
    int peer_ = -1; // the gateway's side of the connection
    u32 sock_ = KX_SOCKET_NONE;

    // The listener comes first because it yields the port that the gateway settings need. Those
    // settings must in turn be in place before open_tunnel connects.
    void SetUp() override {
        SocketFrame::SetUp();
        u16 port = 0;
        gw_ = listen_loopback(&port);
        kx_net_set_state(KX_NET_STATE_CONNECTED);
        kx_net_set_connection_type(KX_NET_TYPE_CMWAP);
        kx_net_set_wap_gateway(htonl(INADDR_LOOPBACK));
        kx_net_set_wap_gateway_port(port);
        i32 code = -1;
        // A failed ASSERT inside a helper returns from that helper alone. The wrapper makes it end
        // the set-up too.
        ASSERT_NO_FATAL_FAILURE(open_tunnel(&code));
        ASSERT_EQ(code, 0);
    }
    // A fresh tunnelled socket in sock_, connected through the gateway, whose
    // side is peer_; *code (where given) is what the connect reported.
    void open_tunnel(i32 *code = nullptr) {
        ASSERT_EQ(on_frame([&] { return kx_socket_create_tunneled(&sock_, KX_SOCK_STREAM); }), 0);
        result c;
        c.w = &w_;
        // The peer's address is unreachable from here: only the gateway answers.
        ASSERT_EQ(on_frame([&] {
                      return kx_socket_connect_host(sock_, "192.0.2.7", 443, on_connected, &c);
                  }),
                  0);
        peer_ = accept_within(gw_);
        ASSERT_GE(peer_, 0);
        ASSERT_TRUE(w_.wait([&] { return c.calls > 0; }));
        if (code) *code = c.code;
    }
    void TearDown() override {
        if (sock_ != KX_SOCKET_NONE) {
            on_frame([&] { return kx_socket_cancel(sock_, KX_DEV_TCP); });
            // Starts at 1 so that the queue counts as drained when the count call has written a 0,
            // not merely because n was never filled in. The socket is closed after this wait, not
            // straight after the cancel.
            u32 n = 1;
            w_.wait([&] {
                on_frame([&] { return kx_socket_pending_count(sock_, KX_DEV_TCP, &n); });
                return n == 0;
            });
            on_frame([&] { return kx_socket_close(sock_); });
        }
        if (peer_ >= 0) close(peer_);
        if (gw_ >= 0) close(gw_);
        SocketFrame::TearDown();
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, which fails the
    // assertion, where SIGPIPE would end the whole test program. A partial write fails it too.
    void gateway_send(const std::string &s) {
        ASSERT_EQ(send(peer_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
    }
};

TEST_F(Tunnel, PostThenReplyThenGetAreExactAndMergedRepliesArriveInOneReceive) {
    std::string data(100, '\0');
    // Gives binary data: byte 0 is NUL, byte 19 is 133, byte 38 wraps from 266 to a line feed and
    // byte 75 from 525 to a carriage return. A sender that stopped at a terminator or altered line
    // ends would be caught.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 7);
    result sent;
    sent.w = &w_;
    ASSERT_EQ(on_frame([&] {
                  return kx_socket_send_data(sock_, data.data(), (u32)data.size(), on_sent, &sent);
              }),
              0);
    std::string expect = post_head("192.0.2.7:443", 100) + data;
    EXPECT_EQ(read_exact(peer_, expect.size()), expect);
    ASSERT_TRUE(w_.wait([&] { return sent.calls > 0; }));
    EXPECT_EQ(sent.code, 0);
    // The count covers the caller's 100 bytes and leaves out the POST head that went with them.
    EXPECT_EQ(sent.bytes, 100u);

    // The POST's reply is awaited without a GET.
    char buf[64] = {};
    result got;
    got.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 5, on_received, &got); }), 0);
    gateway_send(reply("hello"));
    ASSERT_TRUE(w_.wait([&] { return got.calls > 0; }));
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(std::string(buf, got.bytes), "hello");

    // Nothing is expected now: the next receive fetches with a GET.
    result more;
    more.w = &w_;
    // Seven bytes is the sum of both bodies, 3 + 4, so this receive can complete only by going
    // past the first reply and removing the second head from the middle of the stream.
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 7, on_received, &more); }), 0);
    std::string get = get_head("192.0.2.7:443");
    EXPECT_EQ(read_exact(peer_, get.size()), get);
    gateway_send(reply("abc") + reply("defg"));
    ASSERT_TRUE(w_.wait([&] { return more.calls > 0; }));
    EXPECT_EQ(more.code, 0);
    EXPECT_EQ(std::string(buf, more.bytes), "abcdefg");
}

TEST_F(Tunnel, SplitHeadAndABodyLargerThanTheReceiversBuffer) {
    char buf[512];
    std::string body(1000, 'q');
    // The alphabet repeats every 26 bytes, which does not divide 300, so the pieces start on
    // different letters: offset 300 is 'o', 600 is 'c' and 900 is 'q'. A lost or repeated piece
    // shows in the final comparison.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char)('a' + i % 26);
    std::string got_all;
    result r;
    r.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 300, on_received, &r); }), 0);
    std::string get = get_head("192.0.2.7:443");
    EXPECT_EQ(read_exact(peer_, get.size()), get);
    std::string rep = reply(body);
    // The status line with its line end takes 17 bytes, so this cut falls after "Con" of
    // Content-Length. The pause lets the first part be read by itself before the rest arrives.
    gateway_send(rep.substr(0, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gateway_send(rep.substr(20));
    ASSERT_TRUE(w_.wait([&] { return r.calls > 0; }));
    ASSERT_EQ(r.code, 0);
    got_all.append(buf, r.bytes);
    // These two receives take bytes 300 to 899 of the same body. The gateway sends nothing more,
    // so one that needed a new reply would stay unanswered.
    for (int i = 0; i < 2; ++i) {
        result n;
        n.w = &w_;
        ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 300, on_received, &n); }), 0);
        ASSERT_TRUE(w_.wait([&] { return n.calls > 0; }));
        ASSERT_EQ(n.code, 0);
        got_all.append(buf, n.bytes);
    }
    result last;
    last.w = &w_;
    // Only 100 of the 1000 bytes are left, too few to fill 300, so the last piece is fetched with
    // the call that may end short.
    ASSERT_EQ(on_frame([&] { return kx_socket_recv_some(sock_, buf, 300, on_received, &last); }),
              0);
    ASSERT_TRUE(w_.wait([&] { return last.calls > 0; }));
    EXPECT_EQ(last.code, 0);
    EXPECT_EQ(last.bytes, 100u);
    got_all.append(buf, last.bytes);
    EXPECT_EQ(got_all, body);
}

// The receiver's buffer fills exactly as the body bytes that came with the
// head run out: the next receive reads the rest of the body, not a head.
TEST_F(Tunnel, BufferFilledByTheBodyBytesThatCameWithTheHead) {
    std::string body(1000, 'q');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char)('a' + i % 26);
    char buf[1000];
    std::string got_all;
    result first;
    first.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 5, on_received, &first); }), 0);
    std::string get = get_head("192.0.2.7:443");
    EXPECT_EQ(read_exact(peer_, get.size()), get);
    std::string rep = reply(body);
    // reply() puts the body last, so the difference in size is the length of the head. Sending
    // head_len + 5 bytes delivers the head and exactly the 5 bytes the first receive asks for.
    size_t head_len = rep.size() - body.size();
    gateway_send(rep.substr(0, head_len + 5));
    ASSERT_TRUE(w_.wait([&] { return first.calls > 0; }));
    ASSERT_EQ(first.code, 0);
    got_all.append(buf, first.bytes);

    result second;
    second.w = &w_;
    // Posted while 995 body bytes are still due and none of them has been sent. The next bytes,
    // "fghij", must be taken as data and not parsed as the start of a reply.
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 5, on_received, &second); }), 0);
    gateway_send(rep.substr(head_len + 5));
    ASSERT_TRUE(w_.wait([&] { return second.calls > 0; }));
    ASSERT_EQ(second.code, 0);
    got_all.append(buf, second.bytes);

    result rest;
    rest.w = &w_;
    // Completes the body, 5 + 5 + 990 = 1000, from what the gateway has already sent.
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 990, on_received, &rest); }), 0);
    ASSERT_TRUE(w_.wait([&] { return rest.calls > 0; }));
    EXPECT_EQ(rest.code, 0);
    got_all.append(buf, rest.bytes);
    EXPECT_EQ(got_all, body);
}

// Closing a tunnelled socket answers each of its pending operations exactly
// once, as a plain socket's are: a receive waiting for a reply, and a receive
// and a send (deferred behind the receive's GET) closed before any went out.
TEST_F(Tunnel, ClosingAnswersEveryPendingOperationOnce) {
    struct Case {
        const char *what;
        bool with_send;
    };
    const Case cases[] = {{"receive waiting for its reply", false},
                          {"receive and deferred send", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char buf[16];
        result r, s;
        r.w = s.w = &w_;
        ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 4, on_received, &r); }), 0);
        if (c.with_send) {
            ASSERT_EQ(on_frame([&] {
                          // Send and close follow each other within one on_frame call, so the
                          // close meets a send that was only just made. rc carries the first
                          // failure out to the assertion.
                          i32 rc = kx_socket_send_data(sock_, "ping", 4, on_sent, &s);
                          if (rc == 0) rc = kx_socket_close(sock_);
                          return rc;
                      }),
                      0);
        } else {
            // Once the whole GET has been read here, the receive is past its request and waits for
            // the reply alone.
            std::string get = get_head("192.0.2.7:443");
            EXPECT_EQ(read_exact(peer_, get.size()), get);
            ASSERT_EQ(on_frame([&] { return kx_socket_close(sock_); }), 0);
        }
        // The number is closed already. Clearing it keeps TearDown from using it again should
        // open_tunnel fail before it stores a new one.
        sock_ = KX_SOCKET_NONE;
        // s is waited for only in the case that sends: in the other its calls stay 0 and the
        // condition would never hold.
        EXPECT_TRUE(w_.wait([&] { return r.calls > 0 && (!c.with_send || s.calls > 0); }));
        // Leaves time for a wrong second answer to arrive before calls is compared with 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(r.calls, 1);
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.bytes, 0u);
        if (c.with_send) {
            EXPECT_EQ(s.calls, 1);
            EXPECT_NE(s.code, 0);
        }
        close(peer_);
        peer_ = -1;
        // Gives the next case a new connection, and after the last case leaves TearDown an open
        // one to close.
        ASSERT_NO_FATAL_FAILURE(open_tunnel());
    }
}

TEST_F(Tunnel, SendWhileAGetGoesOutFollowsItAsAPost) {
    char buf[16];
    result r, s;
    r.w = s.w = &w_;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_recv(sock_, buf, 4, on_received, &r); // sends a GET
                  if (rc == 0) rc = kx_socket_send_data(sock_, "ping", 4, on_sent, &s);
                  return rc;
              }),
              0);
    // Reading both requests as one block checks their order as well as their text: the GET must be
    // complete before the first byte of the POST.
    std::string expect = get_head("192.0.2.7:443") + post_head("192.0.2.7:443", 4) + "ping";
    EXPECT_EQ(read_exact(peer_, expect.size()), expect);
    ASSERT_TRUE(w_.wait([&] { return s.calls > 0; }));
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.bytes, 4u);
    gateway_send(reply("pong"));
    ASSERT_TRUE(w_.wait([&] { return r.calls > 0; }));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(std::string(buf, r.bytes), "pong");
}

TEST_F(Tunnel, MalformedRepliesReachTheReceiverAsErrors) {
    // Every text ends in one body byte, "z", which would satisfy the one-byte receive if its head
    // were accepted. The head in the first case is 170 bytes long, 132 of them the filler line.
    struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"head over 128 bytes", "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(120, 'f') +
                                    "\r\nContent-Length: 1\r\n\r\nz"},
        {"length of 8 digits", "HTTP/1.1 200 OK\r\nContent-Length: 12345678\r\n\r\nz"},
        {"no length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nz"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nz"},
    };
    for (auto &c : cases) {
        // A fresh tunnelled connection per case.
        on_frame([&] { return kx_socket_close(sock_); });
        close(peer_);
        sock_ = KX_SOCKET_NONE;
        ASSERT_NO_FATAL_FAILURE(open_tunnel()) << c.what;

        char buf[16];
        result r;
        r.w = &w_;
        ASSERT_EQ(on_frame([&] { return kx_socket_recv(sock_, buf, 1, on_received, &r); }), 0)
            << c.what;
        std::string get = get_head("192.0.2.7:443");
        EXPECT_EQ(read_exact(peer_, get.size()), get) << c.what;
        gateway_send(c.text);
        ASSERT_TRUE(w_.wait([&] { return r.calls > 0; }, 3000)) << c.what;
        // -1 marks a bad reply, as opposed to the -2 that a cancelled receive reports in the reuse
        // test below.
        EXPECT_EQ(r.code, -1) << c.what;
        EXPECT_EQ(r.bytes, 0u) << c.what;
    }
}

// No gateway needed: nothing here reaches a socket, everything waits in the
// speed limiter.
class TunnelReuse : public SocketFrame {
  protected:
    waiter w_;
};

TEST_F(TunnelReuse, AClosedSocketsAnswersNeverReachTheSocketThatGetsItsNumber) {
    u32 blocker = KX_SOCKET_NONE, old_sock = KX_SOCKET_NONE, fresh = KX_SOCKET_NONE;
    // Static storage keeps the buffers valid for as long as a queued request may hold their
    // address.
    static char big[8192], old_buf[16], fresh_buf[16];
    result blocked_recv, blocked_send, old_r, fresh_r;
    blocked_recv.w = blocked_send.w = old_r.w = fresh_r.w = &w_;
    int fresh_calls_after_pass = -1;
    // All steps share one on_frame call, with the limiter's pass made by hand, so the old socket
    // is closed and its number reused while its requests are still queued.
    ASSERT_EQ(on_frame([&] {
                  kx_speed_limit_set(1, 1);
                  i32 rc = kx_socket_create(&blocker, KX_SOCK_STREAM);
                  // Heads larger than any budget: everything behind them waits.
                  if (rc == 0)
                      rc = kx_socket_recv(blocker, big, sizeof big, on_received, &blocked_recv);
                  if (rc == 0)
                      rc = kx_socket_send(blocker, big, sizeof big, on_sent, &blocked_send);
                  // The old socket's GET and receive wait behind them when it is closed.
                  if (rc == 0) rc = kx_socket_create_tunneled(&old_sock, KX_SOCK_STREAM);
                  if (rc == 0) rc = kx_socket_recv(old_sock, old_buf, 10, on_received, &old_r);
                  if (rc == 0) rc = kx_socket_close(old_sock);
                  // The system hands the lowest free number out again.
                  if (rc == 0) rc = kx_socket_create_tunneled(&fresh, KX_SOCK_STREAM);
                  if (rc == 0) rc = kx_socket_recv(fresh, fresh_buf, 10, on_received, &fresh_r);
                  // The pass answers the closed socket's requests as cancelled.
                  kx_speed_limit_tick(false);
                  // Taken right after the pass, before the later cancel gives the fresh receive an
                  // answer of its own.
                  fresh_calls_after_pass = fresh_r.calls;
                  return rc;
              }),
              0);
    EXPECT_EQ(fresh, old_sock); // what makes the case: the number is the same
    EXPECT_EQ(fresh_calls_after_pass, 0);
    u32 queued = 0;
    // Counted by socket number, which both sockets share: leftovers of the old one would raise the
    // result above 2.
    on_frame([&] { return kx_speed_limit_count_queued(fresh, KX_DEV_TCP, &queued); });
    EXPECT_EQ(queued, 2u); // its own GET and receive still wait

    on_frame([&] {
        kx_socket_cancel(fresh, KX_DEV_TCP);
        return kx_socket_cancel(blocker, KX_DEV_TCP);
    });
    EXPECT_TRUE(w_.wait(
        [&] { return fresh_r.calls > 0 && blocked_recv.calls > 0 && blocked_send.calls > 0; }));
    // Exactly one answer, and it comes from the cancel just above. A second would be the old
    // socket's cancellation delivered to the wrong receiver.
    EXPECT_EQ(fresh_r.calls, 1);
    EXPECT_EQ(fresh_r.code, -2);
    // Closed after the wait, when the results on this stack have had their answers.
    on_frame([&] {
        kx_socket_close(fresh);
        return kx_socket_close(blocker);
    });
}

TEST(TunnelForms, RequestHeadersNameThePeer) {
    char out[KX_TUNNEL_REQUEST_MAX];
    // The length chooses the method: 100 gives a POST that announces it, while 0 below gives a GET
    // with no Content-Length. The text is built from n, so no terminator is relied on.
    u32 n = kx_tunnel_format_request(out, "192.0.2.7", 443, 100);
    EXPECT_EQ(std::string(out, n), post_head("192.0.2.7:443", 100));
    n = kx_tunnel_format_request(out, "10.1.2.3", 80, 0);
    EXPECT_EQ(std::string(out, n), get_head("10.1.2.3:80"));
    // A host too long for the request buffer is refused, not cut.
    std::string longhost(240, 'h');
    // 0 cannot be mistaken for a usable length, since a formatted request is never empty.
    EXPECT_EQ(kx_tunnel_format_request(out, longhost.c_str(), 1, 1), 0u);
}

} // namespace
