// Asynchronous sockets against small servers on 127.0.0.1: connects by name
// and by address, echo through the limiter, a peer that closes, cancels,
// connect time-outs, UDP by name, accepts, closing with operations pending,
// and every connect going to the gateway when the connection type says so.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_engine_thread.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_time.h"
#include "socket_test_frame.h"

using namespace sockets_test;

namespace {

// What one callback of each shape reported.
struct outcome {
    waiter *w = nullptr;
    std::atomic<int> calls{0};
    std::atomic<i32> result{9999};
    std::atomic<i32> pending{-1};
    std::atomic<u32> bytes{0};
    std::atomic<u32> new_sock{KX_SOCKET_NONE};
    kx_sockaddr from{};
    void done(i32 r, i32 p) {
        w->report([&] {
            result = r;
            pending = p;
            ++calls;
        });
    }
    bool wait(int ms = 5000) {
        return w->wait([&] { return calls.load() > 0; }, ms);
    }
};

i32 on_connect(i32 r, i32 p, void *u) {
    static_cast<outcome *>(u)->done(r, p);
    return 0;
}
i32 on_send(i32 r, i32 p, const char *, u32 n, void *u) {
    static_cast<outcome *>(u)->bytes = n;
    static_cast<outcome *>(u)->done(r, p);
    return 0;
}
i32 on_recv(i32 r, i32 p, char *, u32 n, void *u) {
    static_cast<outcome *>(u)->bytes = n;
    static_cast<outcome *>(u)->done(r, p);
    return 0;
}
i32 on_recvfrom(i32 r, i32 p, char *, u32 n, const kx_sockaddr *from, void *u) {
    auto *o = static_cast<outcome *>(u);
    o->bytes = n;
    if (from) o->from = *from;
    o->done(r, p);
    return 0;
}
i32 on_accept(i32 r, i32 p, u32 s, void *u) {
    static_cast<outcome *>(u)->new_sock = s;
    static_cast<outcome *>(u)->done(r, p);
    return 0;
}

// Small socket buffers, so that a large send really waits for the peer.
void small_buffers(int fd) {
    int size = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

class Sockets : public SocketFrame {
  protected:
    waiter w_;
    u32 make(i32 type = KX_SOCK_STREAM) {
        u32 s = KX_SOCKET_NONE;
        EXPECT_EQ(on_frame([&] { return kx_socket_create(&s, type); }), 0);
        return s;
    }
    void close_sock(u32 s) {
        on_frame([&] { return kx_socket_close(s); });
    }
    u32 pending(u32 s, u16 kind = KX_DEV_TCP) {
        u32 n = 99;
        on_frame([&] { return kx_socket_pending_count(s, kind, &n); });
        return n;
    }
    // Connects s to 127.0.0.1:port and waits for the result.
    i32 connect_to(u32 s, u16 port) {
        outcome o;
        o.w = &w_;
        kx_sockaddr a = loopback(port);
        EXPECT_EQ(on_frame([&] { return kx_socket_connect(s, &a, on_connect, &o); }), 0);
        EXPECT_TRUE(o.wait());
        return o.result;
    }
    // A fresh socket *s connected to a fresh loopback listener *ls, whose
    // accepted side is *peer; small buffers on both ends where asked.
    void connected(int *ls, u32 *s, int *peer, bool small = false) {
        u16 port = 0;
        *ls = listen_loopback(&port);
        ASSERT_GE(*ls, 0);
        if (small) small_buffers(*ls);
        *s = make();
        if (small) small_buffers((int)*s);
        ASSERT_EQ(connect_to(*s, port), 0);
        *peer = accept_within(*ls);
        ASSERT_GE(*peer, 0);
    }
};

TEST_F(Sockets, ConnectByNameEchoThenPeerClose) {
    u16 port = 0;
    int ls = listen_loopback(&port);
    ASSERT_GE(ls, 0);
    std::thread server([&] {
        int c = accept_within(ls);
        if (c < 0) return;
        std::string got = read_exact(c, 5);
        send(c, got.data(), got.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(c);
    });
    u32 s = make();
    outcome conn;
    conn.w = &w_;
    ASSERT_EQ(
        on_frame([&] { return kx_socket_connect_host(s, "localhost", port, on_connect, &conn); }),
        0);
    ASSERT_TRUE(conn.wait());
    EXPECT_EQ(conn.result, 0);
    EXPECT_EQ(conn.pending, 0);
    EXPECT_EQ(kx_get_local_ip(), htonl(INADDR_LOOPBACK));

    const char msg[] = "hello";
    outcome sent;
    sent.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_send(s, msg, 5, on_send, &sent); }), 0);
    ASSERT_TRUE(sent.wait());
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.bytes, 5u);

    char buf[16] = {};
    outcome got;
    got.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(s, buf, 5, on_recv, &got); }), 0);
    ASSERT_TRUE(got.wait());
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(std::string(buf, got.bytes), "hello");

    outcome closed;
    closed.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(s, buf, 8, on_recv, &closed); }), 0);
    ASSERT_TRUE(closed.wait());
    EXPECT_EQ(closed.result, SOCKET_CLOSED);
    EXPECT_EQ(closed.pending, 0);
    server.join();
    close_sock(s);
    close(ls);
}

TEST_F(Sockets, ArgumentErrorsAndNumericHosts) {
    u32 s = make();
    outcome o;
    o.w = &w_;
    struct {
        const char *host;
        i32 expect;
    } cases[] = {{"ab", KX_SOCKET_BAD_ARGUMENT},
                 {"", KX_SOCKET_BAD_ARGUMENT},
                 {nullptr, KX_SOCKET_BAD_ARGUMENT}};
    for (auto &c : cases)
        EXPECT_EQ(on_frame([&] { return kx_socket_connect_host(s, c.host, 80, on_connect, &o); }),
                  c.expect)
            << (c.host ? c.host : "(null)");
    EXPECT_EQ(on_frame([&] { return kx_socket_connect_host(s, "localhost", 80, nullptr, &o); }),
              KX_SOCKET_BAD_ARGUMENT);
    EXPECT_EQ(on_frame([&] { return kx_socket_connect(s, nullptr, on_connect, &o); }),
              KX_SOCKET_BAD_ARGUMENT);
    char b[4];
    EXPECT_EQ(on_frame([&] { return kx_socket_send(s, nullptr, 4, on_send, &o); }),
              KX_SOCKET_BAD_ARGUMENT);
    EXPECT_EQ(on_frame([&] { return kx_socket_send(s, b, 0, on_send, &o); }),
              KX_SOCKET_BAD_ARGUMENT);
    EXPECT_EQ(on_frame([&] { return kx_socket_recv(s, nullptr, 4, on_recv, &o); }),
              KX_SOCKET_BAD_ARGUMENT);
    u32 n = 0;
    EXPECT_EQ(on_frame([&] { return kx_socket_pending_count(s, 512, &n); }),
              FRAME_INVALID_OPERATION);
    EXPECT_EQ(o.calls, 0);

    // A dotted host is connected to without a lookup: nothing listens on
    // this loopback port, so the refusal comes straight from the connect.
    u16 port = 0;
    int ls = listen_loopback(&port);
    close(ls);
    ASSERT_EQ(
        on_frame([&] { return kx_socket_connect_host(s, "127.0.0.1", port, on_connect, &o); }), 0);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, ECONNREFUSED);
    close_sock(s);
}

TEST_F(Sockets, CancelDeliversMinusTwoOnceAndPendingDrains) {
    int ls = -1, peer = -1;
    u32 s = KX_SOCKET_NONE;
    ASSERT_NO_FATAL_FAILURE(connected(&ls, &s, &peer));

    char buf[64];
    outcome direct, limited;
    direct.w = limited.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv_some_now(s, buf, 32, on_recv, &direct); }), 0);
    ASSERT_EQ(on_frame([&] { return kx_socket_recv(s, buf + 32, 32, on_recv, &limited); }), 0);
    EXPECT_EQ(pending(s), 2u);
    ASSERT_EQ(on_frame([&] { return kx_socket_cancel(s, KX_DEV_TCP); }), 0);
    ASSERT_TRUE(w_.wait([&] { return direct.calls > 0 && limited.calls > 0; }));
    EXPECT_EQ(direct.result, -2);
    EXPECT_EQ(limited.result, -2);
    // Data that arrives later goes to nobody: each receive was delivered once.
    send(peer, "late", 4, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(direct.calls, 1);
    EXPECT_EQ(limited.calls, 1);
    EXPECT_EQ(pending(s), 0u);
    close_sock(s);
    close(peer);
    close(ls);
}

TEST_F(Sockets, ConnectByNameWhoseLookupIsCancelled) {
    u32 s = make();
    outcome o;
    o.w = &w_;
    // Posted and cancelled in one step on the frame thread: the lookup never
    // delivers an address.
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_connect_host(s, "localhost", 9, on_connect, &o);
                  if (rc == 0) rc = kx_socket_cancel(s, KX_DEV_TCP);
                  return rc;
              }),
              0);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, -2);
    EXPECT_EQ(o.pending, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(pending(s), 0u);
    close_sock(s);
}

// The tick the connect's time-out reads, held by the test so that the
// time-out is measured on a clock a busy machine cannot stretch.
std::atomic<u32> &held_tick() {
    static std::atomic<u32> t{0};
    return t;
}
u32 read_held_tick() {
    return held_tick().load();
}

TEST_F(Sockets, ConnectWithoutAnswerTimesOutAfterThreeSeconds) {
    // A listener with a backlog of 0 whose queue is full drops further SYNs,
    // so the connect gets no answer at all.
    u16 port = 0;
    int ls = listen_loopback(&port, 0);
    ASSERT_GE(ls, 0);
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(c);
    }
    struct release {
        std::vector<int> &fds;
        int ls;
        ~release() {
            kx_time_set_tick_source(nullptr);
            for (int c : fds)
                close(c);
            close(ls);
        }
    } undo{fillers, ls};
    // Once one filler is connected the queue is full; SYNs after it are dropped.
    std::vector<pollfd> connecting;
    for (int c : fillers)
        connecting.push_back(pollfd{c, POLLOUT, 0});
    ASSERT_GE(poll(connecting.data(), connecting.size(), 5000), 1);

    // The clock stands still from here; it starts where the real one is, so
    // the frame's timers see no step back.
    u32 now = 0;
    kx_get_tick_ms(&now);
    held_tick() = now;
    kx_time_set_tick_source(read_held_tick);
    u32 s = make();
    outcome o;
    o.w = &w_;
    kx_sockaddr to = loopback(port);
    // The frame arms a posted message when it pumps them, after the command
    // has already answered this thread; the pump here arms it before the clock
    // moves, so that the time-out counts from now.
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_connect(s, &to, on_connect, &o);
                  return rc == 0 ? kx_frame_pump_msgs(f_) : rc;
              }),
              0);

    // 2.9 s on: the frame runs its due timers, and the connect is still
    // waiting, neither answered nor handed to the socket layer to be ended.
    held_tick() += 2900;
    u32 timed_out = 99;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_frame_run_timers(f_);
                  timed_out = f_->timed_out.count;
                  return rc;
              }),
              0);
    EXPECT_EQ(timed_out, 0u);
    EXPECT_EQ(o.calls, 0);
    EXPECT_EQ(pending(s), 1u);

    // 3.1 s on: it ends as timed out.
    held_tick() += 200;
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(pending(s), 0u);
    close_sock(s);
}

TEST_F(Sockets, UdpSendByNameAndReceive) {
    u32 rx = make(KX_SOCK_DGRAM), tx = make(KX_SOCK_DGRAM);
    kx_sockaddr where = loopback(4321); // the port asked for is not used
    ASSERT_EQ(on_frame([&] { return kx_socket_bind(rx, &where); }), 0);
    ASSERT_NE(ntohs(where.port), 0);
    kx_sockaddr txa = loopback(0);
    ASSERT_EQ(on_frame([&] { return kx_socket_bind(tx, &txa); }), 0);

    char buf[64] = {};
    outcome got, sent;
    got.w = sent.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recvfrom(rx, buf, sizeof buf, on_recvfrom, &got); }),
              0);
    kx_socket_sendto_host_request req{tx,      "datagram", 8, "localhost", ntohs(where.port),
                                      on_send, &sent};
    ASSERT_EQ(on_frame([&] { return kx_socket_sendto_host(&req); }), 0);
    ASSERT_TRUE(w_.wait([&] { return got.calls > 0 && sent.calls > 0; }));
    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.bytes, 8u);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(std::string(buf, got.bytes), "datagram");
    EXPECT_EQ(got.from.addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(got.from.port, txa.port);
    EXPECT_EQ(pending(rx, KX_DEV_UDP), 0u);
    close_sock(rx);
    close_sock(tx);
}

TEST_F(Sockets, AcceptGivesANonBlockingConnectedSocket) {
    u32 ls = make();
    kx_sockaddr a = loopback(0);
    ASSERT_EQ(on_frame([&] { return kx_socket_bind(ls, &a); }), 0);
    ASSERT_EQ(on_frame([&] { return kx_socket_listen(ls, 4); }), 0);
    outcome acc;
    acc.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_accept(ls, on_accept, &acc); }), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = a.port;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(acc.wait());
    EXPECT_EQ(acc.result, 0);
    ASSERT_NE(acc.new_sock.load(), KX_SOCKET_NONE);
    char b;
    EXPECT_EQ(recv((int)acc.new_sock.load(), &b, 1, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    close_sock(acc.new_sock);
    close_sock(ls);
    close(c);
}

TEST_F(Sockets, CloseWithAReceivePendingKeepsTheNumberUntilItIsDelivered) {
    int ls = -1, peer = -1;
    u32 s = KX_SOCKET_NONE;
    ASSERT_NO_FATAL_FAILURE(connected(&ls, &s, &peer));
    char buf[16];
    outcome o;
    o.w = &w_;
    u32 fresh = KX_SOCKET_NONE;
    // Close and create in one step, before the receive can be delivered: the
    // new socket must not get the closed one's number.
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_recv_now(s, buf, sizeof buf, on_recv, &o);
                  if (rc == 0) rc = kx_socket_close(s);
                  if (rc == 0) rc = kx_socket_create(&fresh, KX_SOCK_STREAM);
                  return rc;
              }),
              0);
    EXPECT_NE(fresh, s);
    ASSERT_TRUE(o.wait());
    EXPECT_NE(o.result, 0);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(pending(s), 0u);
    close_sock(fresh);
    close(peer);
    close(ls);
}

TEST_F(Sockets, TwoSendsCompleteInOrderAndAReceiveGoesOnBesideThem) {
    int ls = -1, peer = -1;
    u32 s = KX_SOCKET_NONE;
    ASSERT_NO_FATAL_FAILURE(connected(&ls, &s, &peer, true));
    // Larger than the socket buffers, so the first send waits for the peer.
    const size_t big = 4 << 20;
    std::string a(big, 'a'), b(1000, 'b');
    std::vector<int> order;
    std::mutex om;
    struct tagged {
        outcome o;
        int id;
        std::vector<int> *order;
        std::mutex *om;
    } ta{{}, 1, &order, &om}, tb{{}, 2, &order, &om};
    ta.o.w = tb.o.w = &w_;
    auto cb = [](i32 r, i32 p, const char *, u32 n, void *u) -> i32 {
        auto *t = static_cast<tagged *>(u);
        {
            std::lock_guard<std::mutex> lk(*t->om);
            t->order->push_back(t->id);
        }
        t->o.bytes = n;
        t->o.done(r, p);
        return 0;
    };
    char rbuf[8];
    outcome got;
    got.w = &w_;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_send_now(s, a.data(), (u32)a.size(), cb, &ta);
                  if (rc == 0) rc = kx_socket_send_now(s, b.data(), (u32)b.size(), cb, &tb);
                  if (rc == 0) rc = kx_socket_recv_now(s, rbuf, 3, on_recv, &got);
                  return rc;
              }),
              0);
    // The receive completes while the sends still wait for the peer to read.
    send(peer, "xyz", 3, MSG_NOSIGNAL);
    ASSERT_TRUE(got.wait());
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(ta.o.calls, 0);
    std::string all = read_exact(peer, big + b.size(), 10000);
    ASSERT_TRUE(w_.wait([&] { return ta.o.calls > 0 && tb.o.calls > 0; }));
    EXPECT_EQ(all.size(), big + b.size());
    EXPECT_EQ(all.substr(big - 2, 4), "aabb");
    EXPECT_EQ(ta.o.bytes, big);
    EXPECT_EQ(tb.o.bytes, b.size());
    std::lock_guard<std::mutex> lk(om);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    close_sock(s);
    close(peer);
    close(ls);
}

TEST_F(Sockets, PeerResetEndsBothQueuedSides) {
    int ls = -1, peer = -1;
    u32 s = KX_SOCKET_NONE;
    ASSERT_NO_FATAL_FAILURE(connected(&ls, &s, &peer, true));
    const size_t big = 4 << 20;
    std::string a(big, 'a');
    char rbuf[8];
    outcome sent, got;
    sent.w = got.w = &w_;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_send_now(s, a.data(), (u32)a.size(), on_send, &sent);
                  if (rc == 0) rc = kx_socket_recv_now(s, rbuf, 8, on_recv, &got);
                  return rc;
              }),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An abortive close: the peer's reset ends the waiting send and receive.
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);
    ASSERT_TRUE(w_.wait([&] { return sent.calls > 0 && got.calls > 0; }));
    EXPECT_NE(sent.result, 0);
    // One error, read once, for both: a second read would find it cleared.
    EXPECT_EQ(got.result, sent.result);
    EXPECT_EQ(pending(s), 0u);
    close_sock(s);
    close(ls);
}

TEST_F(Sockets, FullWaitSetFailsTheOperationInsteadOfLeavingItUnwatched) {
    // Restart with room for the request notice and one socket only.
    kx_frame_stop(f_);
    kx_frame_destroy(f_);
    f_ = nullptr;
    kx_socket_reactor_set_wait_set_size(2);
    start_frame();
    kx_socket_reactor_set_wait_set_size(0);
    u16 port = 0;
    int ls = listen_loopback(&port);
    u32 s1 = make(), s2 = make();
    ASSERT_EQ(connect_to(s1, port), 0);
    ASSERT_EQ(connect_to(s2, port), 0);
    char b1[4], b2[4];
    outcome r1, r2;
    r1.w = r2.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv_now(s1, b1, 4, on_recv, &r1); }), 0);
    ASSERT_EQ(on_frame([&] { return kx_socket_recv_now(s2, b2, 4, on_recv, &r2); }), 0);
    ASSERT_TRUE(r2.wait());
    EXPECT_EQ(r2.result, NO_ROOM_OF_POLL);
    EXPECT_EQ(r1.calls, 0);
    on_frame([&] { return kx_socket_cancel(s1, KX_DEV_TCP); });
    ASSERT_TRUE(r1.wait());
    EXPECT_EQ(r1.result, -2);
    close_sock(s1);
    close_sock(s2);
    close(ls);
}

// ---- the WAP gateway ----

class GatewaySockets : public Sockets {
  protected:
    int gw_ = -1;
    u16 gw_port_ = 0;
    void SetUp() override {
        Sockets::SetUp();
        gw_ = listen_loopback(&gw_port_);
        kx_net_set_state(KX_NET_STATE_CONNECTED);
        kx_net_set_connection_type(KX_NET_TYPE_CMWAP);
        kx_net_set_wap_gateway_port(gw_port_);
    }
    void TearDown() override {
        if (gw_ >= 0) close(gw_);
        Sockets::TearDown();
    }
};

TEST_F(GatewaySockets, WithoutAGatewayAddressConnectsFailAtOnce) {
    u32 s = make();
    outcome o;
    o.w = &w_;
    EXPECT_EQ(on_frame([&] { return kx_socket_connect_host(s, "localhost", 80, on_connect, &o); }),
              KX_SOCKET_NO_GATEWAY);
    kx_sockaddr a = loopback(80);
    EXPECT_EQ(on_frame([&] { return kx_socket_connect(s, &a, on_connect, &o); }),
              KX_SOCKET_NO_GATEWAY);
    EXPECT_EQ(o.calls, 0);
    close_sock(s);
}

TEST_F(GatewaySockets, EveryConnectGoesToTheGatewayWithoutALookup) {
    kx_net_set_wap_gateway(htonl(INADDR_LOOPBACK));
    // Neither name can be resolved nor address reached: only the gateway can answer.
    struct {
        const char *host;
        bool by_address;
    } cases[] = {{"peer.invalid", false}, {"192.0.2.7", false}, {"198.51.100.1", true}};
    for (auto &c : cases) {
        u32 s = make();
        outcome o;
        o.w = &w_;
        if (c.by_address) {
            kx_sockaddr a{AF_INET, htons(8080), inet_addr(c.host)};
            ASSERT_EQ(on_frame([&] { return kx_socket_connect(s, &a, on_connect, &o); }), 0);
        } else {
            ASSERT_EQ(
                on_frame([&] { return kx_socket_connect_host(s, c.host, 8080, on_connect, &o); }),
                0);
        }
        int peer = accept_within(gw_);
        EXPECT_GE(peer, 0) << c.host;
        ASSERT_TRUE(o.wait()) << c.host;
        EXPECT_EQ(o.result, 0) << c.host;
        if (peer >= 0) close(peer);
        close_sock(s);
    }
}

} // namespace

namespace {

TEST_F(Sockets, StoppingTheFrameClosesSocketsWithOperationsPending) {
    int ls = -1, peer = -1;
    u32 s = KX_SOCKET_NONE;
    ASSERT_NO_FATAL_FAILURE(connected(&ls, &s, &peer));
    char buf[8];
    outcome o;
    o.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_recv_now(s, buf, sizeof buf, on_recv, &o); }), 0);
    EXPECT_EQ(pending(s), 1u);
    kx_frame_stop(f_);
    kx_frame_destroy(f_);
    f_ = nullptr;
    // The peer sees the connection end; the undelivered receive is never called.
    EXPECT_EQ(read_exact(peer, 1, 2000), "");
    EXPECT_EQ(o.calls, 0);
    close(peer);
    close(ls);
}

} // namespace

namespace {

// The same layer on the engine thread itself, with its real resolver.
class EngineThreadSockets : public Sockets {
  protected:
    void SetUp() override {
        ASSERT_EQ(kx_frame_thread_start(frame_init, nullptr, frame_uninit, nullptr), 0);
        f_ = kx_frame_thread();
    }
    void TearDown() override {
        kx_frame_thread_stop();
        f_ = nullptr;
        Sockets::TearDown();
    }
};

TEST_F(EngineThreadSockets, ConnectByNameAndEcho) {
    u16 port = 0;
    int ls = listen_loopback(&port);
    std::thread server([&] {
        int c = accept_within(ls);
        if (c < 0) return;
        std::string got = read_exact(c, 4);
        send(c, got.data(), got.size(), MSG_NOSIGNAL);
        read_exact(c, 1, 2000);
        close(c);
    });
    u32 s = make();
    outcome conn;
    conn.w = &w_;
    ASSERT_EQ(
        on_frame([&] { return kx_socket_connect_host(s, "localhost", port, on_connect, &conn); }),
        0);
    ASSERT_TRUE(conn.wait());
    ASSERT_EQ(conn.result, 0);
    outcome sent, got;
    sent.w = got.w = &w_;
    char buf[8] = {};
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_send(s, "ping", 4, on_send, &sent);
                  if (rc == 0) rc = kx_socket_recv(s, buf, 4, on_recv, &got);
                  return rc;
              }),
              0);
    ASSERT_TRUE(w_.wait([&] { return sent.calls > 0 && got.calls > 0; }));
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(std::string(buf, got.bytes), "ping");
    close_sock(s);
    server.join();
    close(ls);
}

} // namespace

namespace {

TEST_F(Sockets, CancelAfterTheReactorHandedBackBeforeDeliveryStillDeliversCancelled) {
    int ls = -1, peer = -1;
    u32 s = KX_SOCKET_NONE;
    ASSERT_NO_FATAL_FAILURE(connected(&ls, &s, &peer));
    ASSERT_EQ(send(peer, "abc", 3, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[8];
    outcome o;
    o.w = &w_;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = kx_socket_recv_some_now(s, buf, sizeof buf, on_recv, &o);
                  // Hand it to the reactor now; the data is there, so the
                  // reactor finishes it at once, while this thread is busy.
                  if (rc == 0) rc = kx_frame_pump_msgs(kx_frame_current());
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  if (rc == 0) rc = kx_socket_cancel(s, KX_DEV_TCP);
                  return rc;
              }),
              0);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, -2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(pending(s), 0u);
    // Once delivered, a cancel has nothing left to act on.
    EXPECT_EQ(on_frame([&] { return kx_socket_cancel(s, KX_DEV_TCP); }), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(o.calls, 1);
    close_sock(s);
    close(peer);
    close(ls);
}

} // namespace

namespace {

std::atomic<int> g_reactor_passes{0};
// Slow passes: a flooded socket is ready again at every look the reactor takes.
void slow_pass() {
    ++g_reactor_passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(Sockets, ABusySocketDoesNotStarveAnotherOne) {
    u16 port = 0;
    int ls = listen_loopback(&port);
    ASSERT_GE(ls, 0);
    u32 busy = make(), quiet = make();
    small_buffers((int)busy);
    ASSERT_EQ(connect_to(busy, port), 0);
    int busy_peer = accept_within(ls);
    ASSERT_EQ(connect_to(quiet, port), 0);
    int quiet_peer = accept_within(ls);
    ASSERT_GE(busy_peer, 0);
    ASSERT_GE(quiet_peer, 0);

    // Both receives wait in the reactor's wait set, the busy socket's first.
    std::vector<char> big(8 << 20);
    char one[1];
    outcome b, q;
    b.w = q.w = &w_;
    ASSERT_EQ(on_frame([&] {
                  return kx_socket_recv_now(busy, big.data(), (u32)big.size(), on_recv, &b);
              }),
              0);
    EXPECT_EQ(pending(busy), 1u);
    ASSERT_EQ(on_frame([&] { return kx_socket_recv_now(quiet, one, 1, on_recv, &q); }), 0);
    EXPECT_EQ(pending(quiet), 1u);

    kx_socket_reactor_set_pass_hook(slow_pass);
    std::atomic<bool> flood{true};
    // A steady trickle: the busy socket has new bytes at every pass, yet its
    // buffer takes seconds to fill.
    std::thread writer([&] {
        std::string chunk(1024, 'f');
        while (flood && send(busy_peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int before = g_reactor_passes;
    ASSERT_EQ(send(quiet_peer, "q", 1, MSG_NOSIGNAL), 1);
    bool served = q.wait(3000);
    int passes = g_reactor_passes - before;
    int busy_calls = b.calls;
    kx_socket_reactor_set_pass_hook(nullptr);

    EXPECT_TRUE(served);
    EXPECT_EQ(q.result, 0);
    // Served while the busy socket still had its buffer to fill, within a
    // few passes, not after it.
    EXPECT_EQ(busy_calls, 0);
    EXPECT_LE(passes, 10);

    // Both records must be answered before they go out of scope.
    on_frame([&] {
        kx_socket_cancel(quiet, KX_DEV_TCP);
        return kx_socket_cancel(busy, KX_DEV_TCP);
    });
    EXPECT_TRUE(w_.wait([&] { return b.calls > 0 && q.calls > 0; }));
    flood = false;
    shutdown(busy_peer, SHUT_RDWR);
    writer.join();
    close_sock(busy);
    close_sock(quiet);
    close(busy_peer);
    close(quiet_peer);
    close(ls);
}

} // namespace

namespace {

TEST_F(Sockets, SendingToAGonePeerIsAnErrorNotASignal) {
    int ls = -1, peer = -1;
    u32 s = KX_SOCKET_NONE;
    ASSERT_NO_FATAL_FAILURE(connected(&ls, &s, &peer));
    close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first send still goes (and draws a reset), the next ones fail; the
    // one that finds the connection shut would raise the signal that ends
    // the process unless it is suppressed.
    i32 rc = 0;
    for (int i = 0; i < 5 && rc != EPIPE; ++i) {
        u32 sent = 0;
        rc = kx_sock_send(s, "x", 1, &sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, EPIPE);
    outcome o;
    o.w = &w_;
    ASSERT_EQ(on_frame([&] { return kx_socket_send_now(s, "y", 1, on_send, &o); }), 0);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, EPIPE);
    EXPECT_EQ(o.bytes, 0u);
    close_sock(s);
    close(ls);
}

} // namespace

namespace {

// Every primitive reports "would block" as -2, whatever the system called it
// (EAGAIN for transfers and accepts, EINPROGRESS for a connect under way).
TEST(SocketPrimitives, WouldBlockIsMinusTwo) {
    u16 port = 0;
    int ls = listen_loopback(&port);
    ASSERT_GE(ls, 0);
    u32 listener = KX_SOCKET_NONE, c = KX_SOCKET_NONE, udp = KX_SOCKET_NONE;
    ASSERT_EQ(kx_sock_create(&listener, KX_SOCK_STREAM), 0);
    kx_sockaddr any = loopback(0);
    ASSERT_EQ(kx_sock_bind(listener, &any), 0);
    ASSERT_EQ(kx_sock_listen(listener, 4), 0);
    u32 none = 0;
    EXPECT_EQ(kx_sock_accept(listener, &none, nullptr), -2);
    EXPECT_EQ(none, KX_SOCKET_NONE);

    ASSERT_EQ(kx_sock_create(&c, KX_SOCK_STREAM), 0);
    small_buffers((int)c);
    kx_sockaddr to = loopback(port);
    i32 rc = kx_sock_connect(c, &to);
    EXPECT_TRUE(rc == -2 || rc == 0) << rc;
    int peer = accept_within(ls);
    ASSERT_GE(peer, 0);
    i32 err = -1;
    for (int i = 0; i < 100 && kx_sock_getpeername(c, &to) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(kx_sock_get_error(c, &err), 0);
    EXPECT_EQ(err, 0);

    char buf[64];
    u32 got = 99;
    EXPECT_EQ(kx_sock_recv(c, buf, sizeof buf, &got), -2);
    EXPECT_EQ(got, 0u);
    // Fill the connection until it takes no more.
    std::string chunk(64 * 1024, 'w');
    u32 sent = 0;
    rc = 0;
    for (int i = 0; i < 10000 && rc == 0; ++i)
        rc = kx_sock_send(c, chunk.data(), (u32)chunk.size(), &sent);
    EXPECT_EQ(rc, -2);

    ASSERT_EQ(kx_sock_create(&udp, KX_SOCK_DGRAM), 0);
    kx_sockaddr ua = loopback(0);
    ASSERT_EQ(kx_sock_bind(udp, &ua), 0);
    kx_sockaddr from{};
    EXPECT_EQ(kx_sock_recvfrom(udp, buf, sizeof buf, &got, &from), -2);

    kx_sock_close(udp);
    kx_sock_close(c);
    kx_sock_close(listener);
    close(peer);
    close(ls);
}

} // namespace

// A listener's port: the one asked for, else the next two, else one the
// system picks; 0 asks the system at once. The bound port is written back.
TEST(SocketBindFrom, AskedPortThenTheNextTwoThenTheSystems) {
    // Three free ports in a row, below the system's own range, so that
    // tests binding system-chosen ports beside this one cannot take them.
    auto free_port = [](u16 port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0) close(fd);
        return ok;
    };
    u16 base = 0;
    for (u16 p = (u16)(20000 + getpid() % 9000); p < 30000 && !base; p += 3)
        if (free_port(p) && free_port(p + 1) && free_port(p + 2)) base = p;
    ASSERT_NE(base, 0);
    auto make = [] {
        u32 s = KX_SOCKET_NONE;
        EXPECT_EQ(kx_sock_create(&s, KX_SOCK_STREAM), 0);
        return s;
    };
    auto bound = [&](u32 s, u16 asked) {
        kx_sockaddr a{AF_INET, htons(asked), htonl(INADDR_LOOPBACK)};
        EXPECT_EQ(kx_socket_bind_from(s, &a), 0);
        EXPECT_EQ(kx_sock_listen(s, 4), 0);
        return ntohs(a.port);
    };
    std::vector<u32> held;
    for (int i = 0; i < 3; ++i) {
        u32 s = make();
        u16 got = bound(s, base);
        EXPECT_EQ(got, base + i) << "try " << i;
        held.push_back(s);
    }
    u32 s = make();
    u16 got = bound(s, base);
    EXPECT_NE(got, 0);
    EXPECT_TRUE(got < base || got > base + 2) << got;
    held.push_back(s);
    u32 z = make();
    EXPECT_NE(bound(z, 0), 0);
    held.push_back(z);
    for (u32 h : held) kx_sock_close(h);
}
