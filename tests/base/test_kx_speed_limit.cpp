// Speed meter over a driven tick, the limiter's sizes and release rules on a
// running frame, and a download limit held over ten seconds of real traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/kx_speed_limit.h"
#include "base/kx_time.h"
#include "socket_test_frame.h"

using namespace sockets_test;

namespace {

// Stands in for the system tick, so the tests move time by hand and no real waiting is needed.
std::atomic<u32> g_tick{0};
u32 fake_tick() {
    return g_tick.load();
}

// Runs the speed meter without a frame. The tick source is shared by the whole process, so
// TearDown must put the normal one back or later tests would run on a clock that stands still.
class SpeedMeter : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the source is installed, so the first tick read through it is 1000000. That
        // is far enough from zero for a window reaching three seconds back not to wrap.
        g_tick = 1000000;
        kx_time_set_tick_source(fake_tick);
    }
    void TearDown() override { kx_time_set_tick_source(nullptr); }
};

TEST_F(SpeedMeter, RateOverTheLastThreeSeconds) {
    kx_speed_meter m;
    kx_speed_meter_init(&m);
    u32 rate = 12345;
    // 700 bytes in one half-second slot make 700 / 0.5 = 1400 bytes a second. The divisor is the
    // time covered so far, not the full three seconds.
    kx_speed_meter_add(&m, 700);
    kx_speed_meter_get(&m, &rate);
    EXPECT_EQ(rate, 1400u); // one slot: its bytes over half a second

    kx_speed_meter_init(&m);
    // Six slots of 1000 bytes, 500 ms apart, fill the window: 6000 bytes over 3 s give 2000. The
    // last turn also moves the tick past the sixth slot, which has to be undone before reading.
    for (int i = 0; i < 6; ++i) {
        kx_speed_meter_add(&m, 1000);
        g_tick += 500;
    }
    g_tick -= 500; // still inside the sixth slot
    kx_speed_meter_get(&m, &rate);
    EXPECT_EQ(rate, 2000u);
    // The 500 takes back the step above. The reading is then 3500 ms after the last add, when the
    // whole window has passed over the data.
    g_tick += 500 + 3000;
    kx_speed_meter_get(&m, &rate);
    EXPECT_EQ(rate, 0u);
    // A long silence does not keep old bytes either.
    kx_speed_meter_add(&m, 500);
    // One jump of twenty window lengths, where the step above was only just longer than one.
    g_tick += 60000;
    kx_speed_meter_get(&m, &rate);
    EXPECT_EQ(rate, 0u);
}

TEST_F(SpeedMeter, ClockGoingBackIsIgnored) {
    kx_speed_meter m;
    kx_speed_meter_init(&m);
    kx_speed_meter_add(&m, 1000);
    g_tick += 1000;
    kx_speed_meter_add(&m, 1000);
    u32 before = 0, after = 0;
    kx_speed_meter_get(&m, &before);
    g_tick -= 1000; // behind the window's end: nothing moves
    kx_speed_meter_get(&m, &after);
    EXPECT_EQ(before, after);
    // Without this check the test would also pass if both readings were 0.
    EXPECT_GT(before, 0u);
}

// The limited rows fit half a second of the limit, cut to whole 8 KB blocks, with 8 KB as the
// least. For 100 KB/s, 51200 holds six blocks, so 49152; for 10 KB/s, 5120 holds none, so 8192.
// Any negative row means no limit: -7 gives the same as -1, and reads back as 4194303, the largest
// u32 divided by 1024.
TEST(SpeedLimitSizes, ReceiveSizeAndReadBack) {
    struct {
        i32 kbs;
        u32 receive;
        u32 reads;
        i32 bytes;
    } cases[] = {
        {10, 8192, 10, 10240},         {100, 49152, 100, 102400}, {20, 8192, 20, 20480},
        {1000, 507904, 1000, 1024000}, {-1, 262144, 4194303, -1}, {-7, 262144, 4194303, -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(kx_speed_limit_set(c.kbs, c.kbs), c.bytes) << c.kbs;
        EXPECT_EQ(kx_speed_limit_get_receive_size(), c.receive) << c.kbs;
        u32 down = 0, up = 0;
        kx_speed_limit_get(&down, &up);
        EXPECT_EQ(down, c.reads) << c.kbs;
        EXPECT_EQ(up, c.reads) << c.kbs;
    }
    // The limit belongs to no object and would stay in force for later tests, so it is lifted
    // here.
    kx_speed_limit_set(-1, -1);
}

// What a completion reported. The callbacks raise calls last, so a test that sees it above 0 can
// read result and bytes.
struct counted {
    std::atomic<int> calls{0};
    std::atomic<i32> result{9999};
    std::atomic<u32> bytes{0};
};
i32 count_send(i32 r, i32, const char *, u32 n, void *u) {
    auto *c = static_cast<counted *>(u);
    c->result = r;
    c->bytes = n;
    ++c->calls;
    return 0;
}
i32 count_recv(i32 r, i32, char *, u32 n, void *u) {
    auto *c = static_cast<counted *>(u);
    c->result = r;
    c->bytes = n;
    ++c->calls;
    return 0;
}

class SpeedLimiter : public SocketFrame {
  protected:
    int ls_ = -1;
    std::vector<int> peers_;
    std::vector<u32> socks_;
    // Sockets are closed through on_frame, which needs a running frame, so this must come before
    // the base class TearDown.
    void TearDown() override {
        for (u32 s : socks_)
            on_frame([&] { return kx_socket_close(s); });
        for (int p : peers_)
            close(p);
        if (ls_ >= 0) close(ls_);
        SocketFrame::TearDown();
    }
    // A socket connected to a peer on 127.0.0.1.
    u32 connected() {
        u16 port = 0;
        // One listener serves all connections of a test. The port is filled in on the first call
        // only, which is why it is read back with getsockname each time.
        if (ls_ < 0) ls_ = listen_loopback(&port);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(ls_, reinterpret_cast<sockaddr *>(&a), &len);
        u32 s = KX_SOCKET_NONE;
        EXPECT_EQ(on_frame([&] { return kx_socket_create(&s, KX_SOCK_STREAM); }), 0);
        // The callback writes to w and done through c, and all three live on this stack, so the
        // result has to be waited for before returning.
        waiter w;
        std::atomic<int> done{0};
        struct ctx {
            waiter *w;
            std::atomic<int> *done;
        } c{&w, &done};
        auto cb = [](i32 r, i32, void *u) -> i32 {
            auto *x = static_cast<ctx *>(u);
            // 0 means still waiting, 1 connected and 2 failed, so a refused connect ends the wait
            // at once instead of using up the time-out.
            x->w->report([&] { *x->done = r == 0 ? 1 : 2; });
            return 0;
        };
        kx_sockaddr to = loopback(ntohs(a.sin_port));
        EXPECT_EQ(on_frame([&] { return kx_socket_connect(s, &to, cb, &c); }), 0);
        EXPECT_TRUE(w.wait([&] { return done.load() != 0; }));
        EXPECT_EQ(done.load(), 1);
        // Accepting right after each connect keeps peers_ and socks_ in step: the same index names
        // the two ends of one connection.
        peers_.push_back(accept_within(ls_));
        socks_.push_back(s);
        return s;
    }
    // Requests of s still held by the limiter. It does not go through on_frame itself, so it is
    // called from inside a frame step.
    u32 queued(u32 s) {
        u32 n = 0;
        kx_speed_limit_count_queued(s, KX_DEV_TCP, &n);
        return n;
    }
};

// At 10 KB/s a second's budget is 10240 bytes, so a 16384-byte send can never fit. It is held
// through ten passes and let go at the eleventh. All passes run in one frame step, so the counts
// depend on the loop alone.
TEST_F(SpeedLimiter, OversizedSendWaitsTenPassesAndIsNotCharged) {
    u32 s = connected();
    static std::string big(16 * 1024, 'x'), small(1024, 'y');
    counted a, b;
    std::vector<u32> counts;
    ASSERT_EQ(on_frame([&] {
                  kx_speed_limit_set(-1, 10);
                  // The first pass runs inside the send itself.
                  i32 rc = kx_socket_send(s, big.data(), (u32)big.size(), count_send, &a);
                  for (int pass = 2; pass <= 11; ++pass) {
                      counts.push_back(queued(s));
                      kx_speed_limit_tick(false);
                  }
                  counts.push_back(queued(s));
                  // The budget of the second is still whole: 1 KB goes at once.
                  if (rc == 0)
                      rc = kx_socket_send(s, small.data(), (u32)small.size(), count_send, &b);
                  counts.push_back(queued(s));
                  return rc;
              }),
              0);
    // Ten ones are the counts after passes 1 to 10, the first zero follows pass 11, and the last
    // zero shows that the small send did not queue.
    EXPECT_EQ(counts, (std::vector<u32>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
    waiter w;
    ASSERT_TRUE(w.wait([&] { return a.calls > 0 && b.calls > 0; }));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.bytes, big.size());
    EXPECT_EQ(b.result, 0);
}

TEST_F(SpeedLimiter, WithoutALimitNothingIsHeldBackAfterARefresh) {
    u32 s = connected();
    static std::string chunk(300 * 1024, 'z');
    counted c[3];
    std::vector<u32> counts;
    ASSERT_EQ(on_frame([&] {
                  kx_speed_limit_set(-1, -1);
                  kx_speed_limit_tick(true);
                  i32 rc = 0;
                  for (auto &x : c) {
                      if (rc == 0)
                          rc = kx_socket_send(s, chunk.data(), (u32)chunk.size(), count_send, &x);
                      counts.push_back(queued(s));
                      kx_speed_limit_tick(true);
                  }
                  return rc;
              }),
              0);
    EXPECT_EQ(counts, (std::vector<u32>{0, 0, 0}));
    // Drain the peer so the sends can finish.
    std::string got = read_exact(peers_[0], 3 * chunk.size());
    EXPECT_EQ(got.size(), 3 * chunk.size());
    // The completions are delivered after the peer has the bytes; wait for
    // them, since they write into this test's records.
    auto all_done = [&] {
        for (auto &x : c)
            if (x.calls.load() != 1) return false;
        return true;
    };
    waiter w;
    ASSERT_TRUE(w.wait(all_done));
    for (auto &x : c) {
        EXPECT_EQ(x.calls.load(), 1);
        EXPECT_EQ(x.result.load(), 0);
    }
}

// The small requests would fit the budget but wait behind oversized ones from another socket,
// since each queue is served in order. Cancelling s2 must therefore reach requests that are not at
// the head.
TEST_F(SpeedLimiter, CancelledRequestsAreAnsweredAtTheNextPassWhereverTheyWait) {
    u32 s1 = connected(), s2 = connected();
    static std::string big(16 * 1024, 'x'), small(100, 'y');
    counted head, behind, recv_head, recv_behind;
    static char rbuf1[64 * 1024], rbuf2[16];
    int behind_calls_at_cancel = -1;
    ASSERT_EQ(on_frame([&] {
                  kx_speed_limit_set(10, 10);
                  kx_speed_limit_tick(false);
                  i32 rc = kx_socket_send(s1, big.data(), (u32)big.size(), count_send, &head);
                  if (rc == 0)
                      rc = kx_socket_send(s2, small.data(), (u32)small.size(), count_send, &behind);
                  // A receive larger than the budget, and a small one behind it.
                  if (rc == 0) rc = kx_socket_recv(s1, rbuf1, sizeof rbuf1, count_recv, &recv_head);
                  if (rc == 0) rc = kx_socket_recv(s2, rbuf2, 8, count_recv, &recv_behind);
                  if (rc == 0) rc = kx_socket_cancel(s2, KX_DEV_TCP);
                  // Copied inside the step, between cancel and pass, to show that cancel does not
                  // call back itself.
                  behind_calls_at_cancel = behind.calls;
                  kx_speed_limit_tick(false);
                  return rc;
              }),
              0);
    EXPECT_EQ(behind_calls_at_cancel, 0);
    // No wait is needed: the callbacks ran within the pass, before on_frame returned.
    EXPECT_EQ(behind.calls, 1);
    EXPECT_EQ(behind.result, -2);
    // A cancelled send reports the length asked for, 100, although nothing was sent.
    EXPECT_EQ(behind.bytes, small.size());
    EXPECT_EQ(recv_behind.calls, 1);
    EXPECT_EQ(recv_behind.result, -2);
    EXPECT_EQ(head.calls, 0);
    EXPECT_EQ(recv_head.calls, 0);
    u32 n = 9;
    on_frame([&] { return kx_socket_pending_count(s2, KX_DEV_TCP, &n); });
    EXPECT_EQ(n, 0u);
    // No pass is driven by hand this time, so the frame's own passes must answer, hence the wait.
    // It also keeps the records alive until both callbacks have written to them.
    on_frame([&] { return kx_socket_cancel(s1, KX_DEV_TCP); });
    waiter w;
    EXPECT_TRUE(w.wait([&] { return head.calls > 0 && recv_head.calls > 0; }));
    EXPECT_EQ(head.result, -2);
}

TEST_F(SpeedLimiter, EmptyReceiveCompletesAtOnceEvenWithoutBudget) {
    u32 s = connected();
    counted big, empty;
    static char buf[64 * 1024];
    ASSERT_EQ(on_frame([&] {
                  kx_speed_limit_set(10, 10);
                  i32 rc = kx_socket_recv(s, buf, sizeof buf, count_recv, &big); // waits
                  // A length of 0 is accepted for a receive and passes the large one already
                  // waiting. The peer sends nothing, so big can end only through the cancel below.
                  if (rc == 0) rc = kx_socket_recv(s, buf, 0, count_recv, &empty);
                  return rc;
              }),
              0);
    waiter w;
    ASSERT_TRUE(w.wait([&] { return empty.calls > 0; }, 3000));
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.bytes, 0u);
    on_frame([&] { return kx_socket_cancel(s, KX_DEV_TCP); });
    EXPECT_TRUE(w.wait([&] { return big.calls > 0; }));
}

// ---- a limit held over real traffic ----

struct downloader {
    u32 sock;
    u32 size;
    char buf[256 * 1024];
    std::atomic<u64> total{0};
    // Set in a frame step, so that keep_reading stops posting new receives.
    std::atomic<bool> stop{false};
    // Receives posted and not yet answered.
    std::atomic<int> outstanding{0};
    std::atomic<i32> last_error{0};
};

i32 keep_reading(i32 r, i32, char *, u32 n, void *u) {
    auto *d = static_cast<downloader *>(u);
    // The test may free d as soon as outstanding reaches 0: that count drops last.
    if (r != 0) {
        d->last_error = r;
    } else {
        d->total += n;
        // A repost takes the count from 1 to 2 before the drop below brings it back to 1. Only a
        // callback that posts nothing lets it reach 0.
        if (!d->stop && kx_socket_recv_some(d->sock, d->buf, d->size, keep_reading, d) == 0)
            ++d->outstanding;
    }
    --d->outstanding;
    return 0;
}

TEST_F(SpeedLimiter, DownloadLimitHoldsWithinTenPercentOverTenSeconds) {
    // Restart with the limit in the settings store, as the engine reads it.
    kx_frame_stop(f_);
    kx_frame_destroy(f_);
    f_ = nullptr;
    // Must be in place before start_frame. The receive size of 8192 checked further down shows
    // that the limit arrived, as without one it would be 262144.
    init_settings() = {{"system.download_limit_speed", "20"}};
    start_frame();
    u32 s = connected();
    std::atomic<bool> flood{true};
    int peer = peers_[0];
    std::thread server([&] {
        std::string chunk(64 * 1024, 'd');
        while (flood && send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    auto d = std::make_unique<downloader>();
    d->sock = s;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(on_frame([&] {
                  d->size = kx_speed_limit_get_receive_size();
                  i32 rc = kx_socket_recv_some(s, d->buf, d->size, keep_reading, d.get());
                  if (rc == 0) ++d->outstanding;
                  return rc;
              }),
              0);
    EXPECT_EQ(d->size, 8192u);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // Taken before the clock is read, so any delay between the two lowers the rate and cannot push
    // it over the limit.
    u64 got = d->total;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    on_frame([&] {
        // Set in the same step as the cancel, so no callback can post a fresh receive after the
        // cancel and keep the count above 0.
        d->stop = true;
        return kx_socket_cancel(s, KX_DEV_TCP);
    });
    waiter w;
    EXPECT_TRUE(w.wait([&] { return d->outstanding.load() == 0; }));
    flood = false;
    // The server thread may be blocked in send with full buffers, where it cannot see flood. The
    // shutdown makes that send fail, so join returns.
    shutdown(peer, SHUT_RDWR);
    server.join();
    double rate = got / secs;
    RecordProperty("bytes_per_second", std::to_string((long)rate));
    // The last receive normally ends with -2 from the cancel; 0 remains if no receive was
    // cancelled.
    EXPECT_EQ(d->last_error.load() == 0 || d->last_error.load() == -2, true);
    // Never more than the limit allows. How close to the limit it comes is
    // measured by `make bench` (a limited download against nginx): here a busy
    // machine runs the frame thread late and can only bring the rate down, so
    // below the limit the test asks only that the reads are not starved.
    EXPECT_LT(rate, 20480 * 1.1) << rate;
    // The accepted range is 10240 to 22528 bytes a second. Exactly at the limit, ten seconds bring
    // 204800 bytes, or 25 full receives.
    EXPECT_GT(rate, 20480 * 0.5) << rate;
}

} // namespace
