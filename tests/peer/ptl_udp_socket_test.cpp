// The transport's UDP socket on a running engine-style frame: which port it
// binds and announces, and its receive loop, which stalls while every packet
// buffer is held and picks up what waited in the socket once one comes back.
// Datagrams go to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/kx_mem.h"
#include "base/kx_speed_limit.h"
#include "base/socket_test_frame.h"
#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/udt.h"
#include "tests/fakes/fake_udt_peer.h"

namespace {

using namespace sockets_test;

std::atomic<int> g_syns{0};
std::atomic<u32> g_syn_src{0};
void count_syn(const udt_syn_msg *syn, u32, u16) {
    g_syn_src = syn->src_id;
    g_syns++;
}
const udt_upcalls k_up = {nullptr, nullptr, nullptr, count_syn};

// A datagram socket on any address with address reuse, as another program
// on the machine might hold a port; its port in *port.
int hold_port(u16 *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void send_loopback(u16 port, const std::string &d) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

class UdpSocket : public SocketFrame {
  protected:
    void SetUp() override {}
    void start(u16 wanted) {
        init_settings().push_back({"ptl_setting.udp_port", std::to_string(wanted)});
        start_frame();
    }
    void TearDown() override {
        if (f_) {
            on_frame([] {
                ptl_udp_uninit();
                udt_uninit();
                udt_set_upcalls(nullptr);
                ptl_udp_buffers_uninit();
                return 0;
            });
        }
        SocketFrame::TearDown();
    }
};

TEST_F(UdpSocket, PortTakenByAnotherSocketIsPassedOverAndTheBoundOneAnnounced) {
    u16 taken = 0;
    int other = hold_port(&taken);
    ASSERT_GT(taken, 0);
    start(taken);
    u16 bound = 0;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = ptl_udp_init();
                  bound = ptl_udp_bound_port();
                  return rc;
              }),
              0);
    // Sharing the port would split the datagrams between the two sockets.
    EXPECT_NE(bound, taken);
    EXPECT_NE(bound, 0);
    close(other);
}

TEST_F(UdpSocket, ZeroAsksTheSystem) {
    start(0);
    u16 bound = 0;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = ptl_udp_init();
                  bound = ptl_udp_bound_port();
                  return rc;
              }),
              0);
    EXPECT_NE(bound, 0);
}

TEST_F(UdpSocket, LoopStallsWithEveryBufferTakenAndRestartsWhenOneIsFreed) {
    start(0);
    g_syns = 0;
    std::vector<u8 *> held;
    u16 port = 0;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = udt_init("SOCKETTEST00000V");
                  udt_set_upcalls(&k_up);
                  if (rc == 0) rc = ptl_udp_buffers_init();
                  for (u8 *b = ptl_udp_buffer_alloc(); b; b = ptl_udp_buffer_alloc())
                      held.push_back(b);
                  if (rc == 0) rc = ptl_udp_init();
                  port = ptl_udp_bound_port();
                  return rc;
              }),
              0);
    EXPECT_EQ(held.size(), (size_t)PTL_UDP_DEFAULT_MAX_BUFFERS);
    EXPECT_TRUE(on_frame([] { return ptl_udp_loop_stalled() ? 1 : 0; }));
    // Waits in the socket: nothing may read it while no buffer is posted.
    send_loopback(port, fake_udt::short_packet(9, 1, 2, 3).substr(0, 4)); // 4 bytes: dropped
    send_loopback(port, fake_udt::syn(0, 4242, 0, 99, 1, 0, 65536));
    EXPECT_EQ(on_frame([] { return ptl_udp_short_of_buffers() ? 1 : 0; }), 1);
    EXPECT_EQ(g_syns.load(), 0);
    on_frame([&] {
        ptl_udp_buffer_free(held.back());
        held.pop_back();
        return 0;
    });
    waiter w;
    ASSERT_TRUE(w.wait([] { return g_syns.load() == 1; }));
    EXPECT_EQ(g_syn_src.load(), 4242u);
    EXPECT_FALSE(on_frame([] { return ptl_udp_loop_stalled() ? 1 : 0; }));
    on_frame([&] {
        for (u8 *b : held)
            ptl_udp_buffer_free(b);
        held.clear();
        return ptl_udp_short_of_buffers() ? 1 : 0;
    });
    EXPECT_EQ(on_frame([] { return (i32)ptl_udp_buffers_available(); }),
              PTL_UDP_DEFAULT_MAX_BUFFERS - 1);
}

// A loopback datagram socket of the test; counts what arrives.
struct udp_sink {
    int fd = -1;
    u16 port = 0;
    udp_sink() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~udp_sink() { close(fd); }
    // Datagrams that arrive within ms, up to `most`.
    int count_within(int ms, int most) {
        int n = 0;
        char buf[2048];
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (n < most && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && recv(fd, buf, sizeof buf, 0) > 0) n++;
        }
        return n;
    }
};

// Datagrams leave through the upload speed limit like every other send: at
// 4 KB/s twenty of 1 KB cannot all go in the first 300 ms, and every one
// goes in the end. A packet handed over is the send's (the sanitizer build
// sees a leak or a double free), by address or by host name.
TEST_F(UdpSocket, DatagramsKeepToTheUploadLimit) {
    start(0);
    udp_sink sink;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = ptl_udp_buffers_init();
                  if (rc == 0) rc = ptl_udp_init();
                  kx_speed_limit_set(-1, 4);
                  return rc;
              }),
              0);
    const std::string datagram(1000, 'd');
    ASSERT_EQ(on_frame([&] {
                  for (int i = 0; i < 20; ++i) {
                      i32 rc = ptl_udp_send(reinterpret_cast<const u8 *>(datagram.data()),
                                            (u32)datagram.size(), htonl(INADDR_LOOPBACK), sink.port);
                      if (rc != 0) return rc;
                  }
                  return 0;
              }),
              0);
    int early = sink.count_within(300, 20);
    EXPECT_LT(early, 10) << "the datagrams went past the upload limit";
    EXPECT_EQ(early + sink.count_within(15000, 20 - early), 20) << "datagrams were lost";

    on_frame([] { return kx_speed_limit_set(-1, -1), 0; });
    struct {
        const char *name;
        const char *host; // null: by address
    } ways[] = {{"by address", nullptr}, {"by host name", "localhost"}, {"by dotted host", "127.0.0.1"}};
    for (auto &w : ways) {
        SCOPED_TRACE(w.name);
        ASSERT_EQ(on_frame([&] {
                      void *p = nullptr;
                      if (kx_malloc(100, &p) != 0 || !p) return -1;
                      std::memset(p, 'h', 100);
                      u8 *packet = static_cast<u8 *>(p);
                      return w.host ? ptl_udp_send_to_host(packet, 100, w.host, sink.port)
                                    : ptl_udp_send_to(packet, 100, htonl(INADDR_LOOPBACK), sink.port);
                  }),
                  0);
        EXPECT_EQ(sink.count_within(10000, 1), 1);
    }
}

} // namespace
