// The engine thread: start with its workers, refused and failed starts, stop
// bounds (also with a name lookup that never returns), commands caught by a
// stop, the loop ending on a machinery error, and file and name operations
// round-tripping through the workers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "base/kx_device.h"
#include "base/kx_engine_thread.h"
#include "base/kx_file.h"
#include "base/kx_file_worker.h"
#include "base/kx_mem.h"
#include "base/kx_resolver.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ms_since(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// Waits (bounded) until pred holds.
bool wait_until(const std::function<bool()> &pred, int ms = 3000) {
    auto t0 = Clock::now();
    while (!pred()) {
        if (ms_since(t0) > ms) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// A synchronous call into the engine thread running fn there.
struct EngineCall {
    kx_handle event; // first word: the call's event
    i32 result;
    std::function<i32()> fn;
};
i32 run_call(void *p) {
    EngineCall *c = static_cast<EngineCall *>(p);
    c->result = c->fn();
    kx_event_set(c);
    return 0;
}
i32 on_engine(std::function<i32()> fn) {
    EngineCall c{KX_INVALID_HANDLE, 0, std::move(fn)};
    return kx_frame_call(kx_frame_thread(), run_call, &c, &c.event, &c.result);
}

// What the handlers saw, copied out on the engine thread.
struct Delivery {
    u32 id;
    u16 code;
    i32 result;
    u32 device;
    u32 count;        // DNS: addresses found
    u32 addr;         // DNS: the first one
    u64 actual;       // open: the size reached
    u32 done;         // read/write: bytes transferred
    std::string data; // read: what came
};
std::mutex g_mu;
std::vector<Delivery> g_deliveries;

i32 collect(kx_dev_op *op, i32 result, i16, u32, u32 id) {
    Delivery d{id, op->code, result, op->device, 0, 0, 0, 0, {}};
    if (op->code == KX_OP_DNS && op->param) {
        auto *p = static_cast<kx_dev_dns_param *>(op->param);
        d.count = p->count;
        d.addr = p->count ? p->result[0] : 0;
    } else if (op->code == KX_OP_FILE_OPEN && op->param) {
        d.actual = static_cast<kx_dev_open_param *>(op->param)->actual;
    } else if ((op->code == KX_OP_FILE_READ || op->code == KX_OP_FILE_WRITE) && op->param) {
        auto *p = static_cast<kx_dev_rw_param *>(op->param);
        d.done = p->done;
        if (op->code == KX_OP_FILE_READ) d.data.assign(reinterpret_cast<char *>(p->buf), p->done);
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_deliveries.push_back(d);
    return 0;
}

bool delivered(u32 id, Delivery *out = nullptr) {
    std::lock_guard<std::mutex> g(g_mu);
    for (const Delivery &d : g_deliveries)
        if (d.id == id) {
            if (out) *out = d;
            return true;
        }
    return false;
}

size_t deliveries_of(u32 id) {
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (const Delivery &d : g_deliveries)
        n += d.id == id;
    return n;
}

// Posts an operation on the engine thread; its id, 0 on failure.
u32 post(kx_dev_op op, u32 timeout_ms = KX_TIMEOUT_NONE, i32 *rc_out = nullptr) {
    u32 id = 0;
    i32 rc = on_engine([&] { return kx_msg_post(&op, collect, 1, timeout_ms, &id); });
    if (rc_out) *rc_out = rc;
    return rc == 0 ? id : 0;
}

Delivery wait_delivery(u32 id, int ms = 5000) {
    Delivery d{};
    EXPECT_TRUE(wait_until([&] { return delivered(id, &d); }, ms)) << "id " << id;
    return d;
}

// A lookup that blocks until the test lets it go (never longer than 5 s).
std::mutex g_dns_mu;
std::condition_variable g_dns_cv;
bool g_dns_release = false;
std::atomic<int> g_dns_entered{0}, g_dns_returned{0};
std::atomic<size_t> g_lookup_stack{0};

i32 blocking_lookup(const char *name, u32 *addr) {
    ++g_dns_entered;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        g_lookup_stack = size;
        pthread_attr_destroy(&attr);
    }
    {
        std::unique_lock<std::mutex> l(g_dns_mu);
        g_dns_cv.wait_for(l, std::chrono::seconds(5), [] { return g_dns_release; });
    }
    *addr = htonl(0x0A000001);
    i32 rc = std::strcmp(name, "fails.invalid") == 0 ? 11001 : 0;
    ++g_dns_returned;
    return rc;
}

void release_lookups() {
    {
        std::lock_guard<std::mutex> l(g_dns_mu);
        g_dns_release = true;
    }
    g_dns_cv.notify_all();
}

kx_dev_op dns_op(kx_dev_dns_param *p) {
    return kx_dev_op{0, 2, KX_DEV_NONE, KX_OP_DNS, 0, p, 0};
}

std::atomic<u64> g_free_bytes{0};
i32 fake_free_space(const char *, u64 *free_bytes) {
    *free_bytes = g_free_bytes.load();
    return 0;
}

class EngineThread : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kx_eng_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        kx_file_set_program_dir(dir_.c_str());
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_deliveries.clear();
        }
        g_dns_release = false;
        g_dns_entered = g_dns_returned = 0;
    }
    void TearDown() override {
        kx_frame_thread_stop();
        release_lookups();
        // A lookup abandoned by a stop ends on its own once released.
        wait_until([] { return g_dns_returned.load() == g_dns_entered.load(); });
        std::this_thread::sleep_for(milliseconds(20));
        kx_resolver_set_lookup_fn(nullptr);
        kx_file_set_program_dir(nullptr);
        kx_file_set_free_space_fn(nullptr);
        kx_dev_worker_fail_start(0, 0);
        kx_dev_fail_next_take(0);
        kx_file_worker_set_hook(nullptr);
        kx_file_reactor_set_stop_wait(0);
        kx_frame_set_error(0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    i64 host_size(const std::string &name) {
        struct stat st;
        std::string p = dir_ + "/" + name;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::string dir_;
};

std::atomic<int> g_init_calls{0}, g_uninit_calls{0};
std::atomic<i32> g_init_result{0};
i32 counted_init(void *) {
    ++g_init_calls;
    return g_init_result.load();
}
i32 counted_uninit(void *) {
    ++g_uninit_calls;
    return 0;
}

TEST_F(EngineThread, StartsItsWorkersRefusesASecondStartAndStopsWithinBounds) {
    g_init_calls = g_uninit_calls = 0;
    g_init_result = 0;
    // Traffic from before this start does not count.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    u8 data[3] = {1, 2, 3};
    kx_dev_tcp_param tp{data, 3, 0, 0};
    kx_dev_op send_op{(u32)sv[0], 2, KX_DEV_TCP, KX_OP_TCP_SEND, 0, &tp, 0};
    i32 call = 1;
    ASSERT_EQ(kx_dev_call(&send_op, &call), 0);
    close(sv[0]);
    close(sv[1]);
    EXPECT_NE(kx_get_tcp_send_total(), 0u);

    auto t0 = Clock::now();
    ASSERT_EQ(kx_frame_thread_start(counted_init, nullptr, counted_uninit, nullptr), 0);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_RUNNING);
    EXPECT_EQ(kx_get_tcp_send_total(), 0u);
    EXPECT_EQ(g_init_calls.load(), 1);
    EXPECT_EQ(on_engine([] { return kx_file_reactor_running() && kx_dns_reactor_running(); }), 1);
    // Its wait set holds the six notices (message queue first, socket
    // reactor, three file workers, resolver).
    EXPECT_EQ(on_engine([] {
                  kx_frame *f = kx_frame_current();
                  kx_poll *p = kx_frame_poll(f);
                  if (p->entries[0].handle != f->notice_copy) return -1;
                  return (i32)p->count;
              }),
              6);

    EXPECT_EQ(kx_frame_thread_start(counted_init, nullptr, counted_uninit, nullptr),
              ALREADY_OV_INIT);
    EXPECT_EQ(g_init_calls.load(), 1);
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_RUNNING);

    t0 = Clock::now();
    EXPECT_EQ(kx_frame_thread_stop(), 0);
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_STOPPED);
    EXPECT_EQ(g_uninit_calls.load(), 1);
    EXPECT_FALSE(kx_file_reactor_running());
    EXPECT_FALSE(kx_dns_reactor_running());

    // Started again after a stop.
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(on_engine([] { return kx_file_reactor_running() && kx_dns_reactor_running(); }), 1);
}

TEST_F(EngineThread, FailedStartUpEndsTheThreadAndALaterStartWorks) {
    struct Case {
        const char *what;
        i32 init_result;
        u32 failing_worker; // 0 none, 1-3 file worker 0-2, 4 resolver
        i32 expect;
    };
    const Case cases[] = {
        {"init callback fails", 4242, 0, 4242},
        {"file worker 0 cannot be made", 0, 1, 11},
        {"file worker 1 cannot be made", 0, 2, 12},
        {"file worker 2 cannot be made", 0, 3, 13},
        {"resolver cannot be made", 0, 4, 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_init_calls = g_uninit_calls = 0;
        g_init_result = c.init_result;
        if (c.failing_worker) kx_dev_worker_fail_start(c.failing_worker, c.expect);
        auto t0 = Clock::now();
        EXPECT_EQ(kx_frame_thread_start(counted_init, nullptr, counted_uninit, nullptr), c.expect);
        EXPECT_LT(ms_since(t0), 1500); // no wait for a thread that never came
        EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_STOPPED);
        EXPECT_EQ(g_init_calls.load(), c.failing_worker ? 0 : 1);
        EXPECT_EQ(g_uninit_calls.load(), 0);
        EXPECT_EQ(kx_msg_post_command(run_call, nullptr), FRAME_NOT_RUNNING);
        kx_frame_set_error(0);

        g_init_result = 0;
        ASSERT_EQ(kx_frame_thread_start(counted_init, nullptr, counted_uninit, nullptr), 0);
        EXPECT_EQ(on_engine([] { return kx_file_reactor_running() && kx_dns_reactor_running(); }),
                  1);
        EXPECT_EQ(kx_frame_thread_stop(), 0);
        EXPECT_EQ(g_uninit_calls.load(), 1);
    }
}

i32 never_runs(void *p) {
    static_cast<std::atomic<int> *>(p)->fetch_add(1);
    return 0;
}

// The engine thread sits in its uninit callback, or in a command, until the
// test lets it go.
std::atomic<bool> g_hold{false}, g_holding{false};
i32 hold(void *) {
    g_holding = true;
    auto t0 = Clock::now();
    while (g_hold.load() && ms_since(t0) < 5000)
        std::this_thread::sleep_for(milliseconds(1));
    g_holding = false;
    return 0;
}

TEST_F(EngineThread, PostsAreRefusedUnlessTheThreadRuns) {
    std::atomic<int> ran{0};
    kx_frame_thread_stop(); // stopped (or never started) at this point
    EXPECT_EQ(kx_msg_post_command(never_runs, &ran), FRAME_NOT_RUNNING);
    if (kx_frame_thread()) {
        EngineCall c{KX_INVALID_HANDLE, 0, [] { return 0; }};
        EXPECT_EQ(kx_frame_call(kx_frame_thread(), run_call, &c, &c.event, &c.result),
                  FRAME_NOT_RUNNING);
    }
    // While it starts up (its init callback runs): refused, no caller waits.
    g_hold = true;
    i32 start_rc = -1;
    std::thread starter([&] { start_rc = kx_frame_thread_start(hold, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(wait_until([] { return g_holding.load(); }));
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_STARTING);
    EXPECT_EQ(kx_msg_post_command(never_runs, &ran), FRAME_NOT_RUNNING);
    {
        EngineCall c{KX_INVALID_HANDLE, 0, [] { return 0; }};
        EXPECT_EQ(kx_frame_call(kx_frame_thread(), run_call, &c, &c.event, &c.result),
                  FRAME_NOT_RUNNING);
    }
    g_hold = false;
    starter.join();
    ASSERT_EQ(start_rc, 0);
    EXPECT_EQ(kx_msg_post_command(never_runs, &ran), 0);
    EXPECT_TRUE(wait_until([&] { return ran.load() == 1; }));
    EXPECT_EQ(kx_frame_thread_stop(), 0);
    EXPECT_EQ(kx_msg_post_command(never_runs, &ran), FRAME_NOT_RUNNING);
    EXPECT_EQ(ran.load(), 1);
}

// Synchronous callers on threads of their own; each result and how many ran.
struct Callers {
    std::atomic<int> ran{0};
    std::vector<i32> results;
    std::vector<std::thread> threads;
    explicit Callers(int n) : results(n, 12345) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this, i] {
                EngineCall c{KX_INVALID_HANDLE, 0, [this] {
                                 ++ran;
                                 return 0;
                             }};
                results[i] = kx_frame_call(kx_frame_thread(), run_call, &c, &c.event, &c.result);
            });
    }
    void join() {
        for (auto &t : threads)
            t.join();
    }
};

TEST_F(EngineThread, StopWithCommandsQueuedCompletesThemWithAnError) {
    // Callers that come while the thread is on its way out are refused at
    // once; nothing of theirs runs and none of them is left waiting.
    g_hold = true;
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, hold, nullptr), 0);
    std::thread stopper([] { kx_frame_thread_stop(); });
    ASSERT_TRUE(wait_until([] { return g_holding.load(); }));
    Callers late(4);
    std::atomic<int> async_ran{0};
    EXPECT_EQ(kx_msg_post_command(never_runs, &async_ran), FRAME_NOT_RUNNING);
    std::this_thread::sleep_for(milliseconds(50)); // let the callers come
    g_hold = false;
    auto t0 = Clock::now();
    late.join();
    stopper.join();
    EXPECT_LT(ms_since(t0), 3000);
    for (i32 r : late.results)
        EXPECT_EQ(r, FRAME_NOT_RUNNING);
    EXPECT_EQ(late.ran.load(), 0);
    EXPECT_EQ(async_ran.load(), 0);
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_STOPPED);
}

TEST_F(EngineThread, StopWithCallersQueuedBehindABusyThreadLeavesNoneWaiting) {
    // Callers queued before the stop was asked for: each one either ran or got
    // the error; the stop itself stays within its bound.
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    g_hold = true;
    ASSERT_EQ(kx_msg_post_command(hold, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return g_holding.load(); }));
    Callers queued(6);
    std::this_thread::sleep_for(milliseconds(50)); // they are in the ring
    std::thread stopper([] { kx_frame_thread_stop(); });
    std::this_thread::sleep_for(milliseconds(30)); // the stop request is in
    g_hold = false;
    auto t0 = Clock::now();
    queued.join();
    stopper.join();
    EXPECT_LT(ms_since(t0), 3000);
    int ok = 0;
    for (i32 r : queued.results) {
        EXPECT_TRUE(r == 0 || r == FRAME_NOT_RUNNING) << r;
        ok += r == 0;
    }
    EXPECT_EQ(queued.ran.load(), ok);
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_STOPPED);
}

i32 no_op(void *) {
    return 0;
}

TEST_F(EngineThread, LoopErrorStillRunsUninitAndLeavesTheErrorWord) {
    g_init_calls = g_uninit_calls = 0;
    g_init_result = 0;
    ASSERT_EQ(kx_frame_thread_start(counted_init, nullptr, counted_uninit, nullptr), 0);
    // A timer still pending when the loop ends.
    kx_dev_op timer{0, 2, KX_DEV_NONE, KX_OP_TIMER, 0, nullptr, 0};
    u32 id = post(timer, 60000);
    EXPECT_NE(id, 0u);
    // A completion source that fails is a machinery error: the loop ends.
    kx_dev_fail_next_take(REACTOR_LOGIC_ERROR);
    // The next pass takes (an idle loop sleeps until something wakes it).
    EXPECT_EQ(kx_msg_post_command(no_op, nullptr), 0);
    EXPECT_TRUE(wait_until([] { return kx_frame_thread_state() == KX_THREAD_STOPPED; }));
    EXPECT_EQ(g_uninit_calls.load(), 1);
    EXPECT_EQ(kx_frame_get_error(), REACTOR_LOGIC_ERROR);
    EXPECT_FALSE(delivered(id));
    EXPECT_EQ(kx_msg_post_command(never_runs, nullptr), FRAME_NOT_RUNNING);
    kx_frame_set_error(0);
    // Nothing of the failed run is left running: a new start brings up new workers.
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(on_engine([] { return kx_file_reactor_running() && kx_dns_reactor_running(); }), 1);
}

// ---- name lookups ----

TEST_F(EngineThread, LocalhostResolves) {
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    u32 addrs[1] = {0};
    kx_dev_dns_param p{const_cast<char *>("localhost"), 10, addrs, 1, 0};
    u32 id = post(dns_op(&p), 10000);
    ASSERT_NE(id, 0u);
    Delivery d = wait_delivery(id);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(addrs[0], htonl(INADDR_LOOPBACK)); // the poster's buffer
}

TEST_F(EngineThread, LookupResultsThroughTheSeam) {
    kx_resolver_set_lookup_fn(blocking_lookup);
    release_lookups(); // answers at once
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    struct Case {
        const char *name;
        u32 wanted;
        i32 result;
        u32 count;
    };
    const Case cases[] = {
        {"peer.example", 1, 0, 1},
        {"peer.example", 0, 0, 0}, // nothing wanted: nothing copied
        {"fails.invalid", 1, REACTOR_LOGIC_ERROR, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        u32 addrs[1] = {0};
        kx_dev_dns_param p{const_cast<char *>(c.name), (u32)std::strlen(c.name) + 1, addrs,
                           c.wanted, 0};
        u32 id = post(dns_op(&p), 10000);
        Delivery d = wait_delivery(id);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.count, c.count);
        if (c.result == 0 && c.wanted) {
            EXPECT_EQ(d.addr, htonl(0x0A000001));
        }
    }
    // The platform's resolver gets a stack of at least 256 KiB.
    EXPECT_GE(g_lookup_stack.load(), (size_t)256 * 1024);
}

TEST_F(EngineThread, StopsWithinBoundsWhileALookupIsBlocked) {
    kx_resolver_set_lookup_fn(blocking_lookup);
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    u32 addrs[1] = {0};
    kx_dev_dns_param p{const_cast<char *>("stuck.example"), 14, addrs, 1, 0};
    u32 first = post(dns_op(&p), 60000);
    ASSERT_TRUE(wait_until([] { return g_dns_entered.load() == 1; }));

    // Queued behind it: a cancelled lookup comes back at once, never looked up;
    // a timed-out one comes back with -1.
    u32 cancelled = post(dns_op(&p), 60000);
    u32 timed = post(dns_op(&p), 50);
    EXPECT_EQ(on_engine([&] { return kx_msg_cancel(cancelled); }), 0);
    EXPECT_EQ(wait_delivery(cancelled, 1000).result, -2);
    EXPECT_EQ(wait_delivery(timed, 1000).result, -1);
    EXPECT_EQ(g_dns_entered.load(), 1);
    EXPECT_FALSE(delivered(first));

    auto t0 = Clock::now();
    EXPECT_EQ(kx_frame_thread_stop(), 0);
    EXPECT_LT(ms_since(t0), 2000);
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_STOPPED);
    EXPECT_EQ(g_dns_returned.load(), 0); // still inside the lookup

    // Its answer arrives after the engine let go of everything: nothing is
    // written anywhere (the sanitizers watch), nothing is delivered.
    addrs[0] = 0;
    release_lookups();
    ASSERT_TRUE(wait_until([] { return g_dns_returned.load() == 1; }));
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(addrs[0], 0u);
    EXPECT_EQ(deliveries_of(first), 0u);

    // A new run has a resolver of its own.
    kx_resolver_set_lookup_fn(nullptr);
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    kx_dev_dns_param lp{const_cast<char *>("localhost"), 10, addrs, 1, 0};
    EXPECT_EQ(wait_delivery(post(dns_op(&lp), 10000)).result, 0);
}

// ---- files through the workers ----

kx_dev_op file_op(u16 code, u32 device, void *param) {
    return kx_dev_op{device, 2, KX_DEV_FILE, code, 0, param, 0};
}

TEST_F(EngineThread, SizedOpensThroughTheWorkers) {
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    kx_file_set_free_space_fn(fake_free_space);
    struct Case {
        const char *name;
        i64 existing;
        u64 expected;
        u64 free_kb;
        i32 result;
        i64 size;
    };
    const Case cases[] = {
        {"three.bin", 0, 3145728, 1 << 20, 0, 3145728},
        {"large.bin", 4194304, 3145728, 1 << 20, FILE_LARGER_THAN_EXPECTED, 4194304},
        {"short.bin", 0, 3145728, 3072 + 499, DISK_SPACE_SHORT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existing) {
            FILE *f = fopen((dir_ + "/" + c.name).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fclose(f);
            ASSERT_EQ(truncate((dir_ + "/" + c.name).c_str(), c.existing), 0);
        }
        g_free_bytes = c.free_kb * 1024;
        kx_dev_open_param p{const_cast<char *>(c.name), (u32)std::strlen(c.name) + 1, 1, c.expected,
                            0};
        Delivery d = wait_delivery(post(file_op(KX_OP_FILE_OPEN, 0, &p), 20000));
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(host_size(c.name), c.size);
        if (c.result == 0) {
            EXPECT_EQ(d.actual, c.expected);
            ASSERT_NE(d.device, KX_DEV_NO_HANDLE);
            Delivery cl = wait_delivery(post(file_op(KX_OP_FILE_CLOSE, d.device, nullptr), 5000));
            EXPECT_EQ(cl.result, 0);
        } else {
            EXPECT_EQ(d.device, KX_DEV_NO_HANDLE);
        }
    }
}

TEST_F(EngineThread, WriteReadAndReadPastTheEndThroughTheWorkers) {
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    kx_dev_open_param p{const_cast<char *>("data.bin"), 9, 1, 0, 0};
    Delivery o = wait_delivery(post(file_op(KX_OP_FILE_OPEN, 0, &p), 5000));
    ASSERT_EQ(o.result, 0);
    u32 h = o.device;

    u8 text[] = "engine";
    kx_dev_rw_param w{text, 6, 4, 0};
    Delivery wd = wait_delivery(post(file_op(KX_OP_FILE_WRITE, h, &w), 5000));
    EXPECT_EQ(wd.result, 0);
    EXPECT_EQ(wd.done, 6u);
    EXPECT_EQ(w.done, 0u); // the worker wrote into the message's own copy

    u8 buf[16] = {};
    kx_dev_rw_param r{buf, 6, 4, 0};
    Delivery rd = wait_delivery(post(file_op(KX_OP_FILE_READ, h, &r), 5000));
    EXPECT_EQ(rd.result, 0);
    EXPECT_EQ(rd.data, "engine");

    kx_dev_rw_param past{buf, 8, 10, 0};
    Delivery pd = wait_delivery(post(file_op(KX_OP_FILE_READ, h, &past), 5000));
    EXPECT_EQ(pd.result, END_OF_FILE);
    EXPECT_EQ(pd.done, 0u);

    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_CLOSE, h, nullptr), 5000)).result, 0);
}

TEST_F(EngineThread, OperationsNoDeviceServesAreRefusedAtThePost) {
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    struct Case {
        const char *what;
        u16 kind;
        u16 code;
    };
    const Case cases[] = {
        {"kind 0 with an index no lookup has", KX_DEV_NONE, 5},
        {"kind 0 with a file code", KX_DEV_NONE, KX_OP_FILE_READ},
        {"kind 0 with a socket code", KX_DEV_NONE, KX_OP_TCP_RECV},
        {"file class with a socket index", KX_DEV_FILE, 512 | 5},
        {"socket class with a file index", KX_DEV_TCP, 1024 | 9},
        {"two classes at once", KX_DEV_TCP | KX_DEV_UDP, KX_OP_TCP_RECV},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        i32 rc = 0;
        EXPECT_EQ(post(kx_dev_op{0, 2, c.kind, c.code, 0, nullptr, 0}, KX_TIMEOUT_NONE, &rc), 0u);
        EXPECT_EQ(rc, INVALID_OPERATION_TYPE);
    }
    // Nothing of it reached the loop: it still runs and serves files.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_RUNNING);
    EXPECT_EQ(kx_frame_get_error(), 0);
    kx_dev_open_param p{const_cast<char *>("ok.bin"), 7, 1, 0, 0};
    Delivery o = wait_delivery(post(file_op(KX_OP_FILE_OPEN, 0, &p), 5000));
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_CLOSE, o.device, nullptr), 5000)).result, 0);
}

// A disk call that blocks until the test lets it go (never longer than 5 s).
std::mutex g_disk_mu;
std::condition_variable g_disk_cv;
bool g_disk_release = false;
std::atomic<u16> g_disk_block_code{0};
std::atomic<int> g_disk_entered{0}, g_disk_returned{0};

void blocking_disk(u16 code, bool after) {
    if (code != g_disk_block_code.load()) return;
    if (after) { // the disk call itself is over
        ++g_disk_returned;
        return;
    }
    ++g_disk_entered;
    std::unique_lock<std::mutex> l(g_disk_mu);
    g_disk_cv.wait_for(l, std::chrono::seconds(5), [] { return g_disk_release; });
}

void release_disk() {
    {
        std::lock_guard<std::mutex> l(g_disk_mu);
        g_disk_release = true;
    }
    g_disk_cv.notify_all();
}

int count_fds();

TEST_F(EngineThread, AFileWorkerAbandonedInADiskCallTouchesNothingOfTheStoppedEngine) {
    // The frame record (with its own events) outlives runs: make it first.
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(kx_frame_thread_stop(), 0);
    struct Case {
        const char *what;
        u16 code;          // the disk call that hangs
        const char *after; // the file once the call has run after the stop, if fixed
        bool lent;         // the buffer passes to the worker (it frees it)
    };
    const Case cases[] = {
        {"read", KX_OP_FILE_READ, "on disk", false},
        {"write", KX_OP_FILE_WRITE, "xxxxxxx", false}, // what was posted, never the reused buffer
        {"sized open", KX_OP_FILE_OPEN, nullptr, false}, // its one growth step may run
        {"lent read", KX_OP_FILE_READ, "on disk", true},
        {"lent write", KX_OP_FILE_WRITE, "xxxxxxx", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> l(g_disk_mu);
            g_disk_release = false;
        }
        g_disk_entered = g_disk_returned = 0;
        g_disk_block_code = 0;
        kx_file_worker_set_hook(blocking_disk);
        kx_file_reactor_set_stop_wait(50);
        std::string name = std::string(c.what) + ".bin";
        {
            FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fputs("on disk", f);
            fclose(f);
        }
        int fds_before = count_fds();
        ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
        kx_dev_open_param p{const_cast<char *>(name.c_str()), 0, 1, 0, 0};
        Delivery o = wait_delivery(post(file_op(KX_OP_FILE_OPEN, 0, &p), 5000));
        ASSERT_EQ(o.result, 0);

        // The poster's buffer: read into, or the data to write.
        std::vector<u8> buf(7, 'x');
        kx_dev_rw_param rw{buf.data(), 7, 0, 0};
        if (c.lent) {
            void *block = nullptr;
            ASSERT_EQ(kx_sys_malloc(7, &block), 0);
            std::memset(block, 'x', 7);
            rw = kx_dev_rw_param{static_cast<u8 *>(block), 7, 0, 0, KX_DEV_RW_LENT};
        }
        // A sized open that would grow the file: its handle is the worker's to close.
        kx_dev_open_param grow{const_cast<char *>(name.c_str()), 0, 1, 4096, 0};
        g_disk_block_code = c.code;
        u32 id =
            post(file_op(c.code, o.device, c.code == KX_OP_FILE_OPEN ? (void *)&grow : &rw), 60000);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(wait_until([] { return g_disk_entered.load() == 1; }));

        auto t0 = Clock::now();
        EXPECT_EQ(kx_frame_thread_stop(), 0);
        EXPECT_LT(ms_since(t0), 1000); // the stop's bound, not the disk call
        EXPECT_EQ(kx_frame_thread_state(), (u32)KX_THREAD_STOPPED);
        // The engine's messages are gone; the poster reuses its buffer.
        std::fill(buf.begin(), buf.end(), 'y');

        release_disk();
        ASSERT_TRUE(wait_until([] { return g_disk_returned.load() >= 1; }));
        std::this_thread::sleep_for(milliseconds(50)); // the worker puts nothing back and ends
        EXPECT_EQ(std::string(buf.begin(), buf.end()), "yyyyyyy"); // nothing read into it
        EXPECT_FALSE(delivered(id));
        std::string content;
        {
            FILE *f = fopen((dir_ + "/" + name).c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char tmp[16] = {};
            content.assign(tmp, fread(tmp, 1, sizeof tmp, f));
            fclose(f);
        }
        if (c.after) {
            EXPECT_EQ(content, c.after);
        }
        kx_file_close((kx_file_handle)o.device);
        kx_file_worker_set_hook(nullptr);
        // Neither the worker's own queue nor a handle it opened is left behind
        // once it has ended.
        EXPECT_TRUE(wait_until([&] { return count_fds() == fds_before; }, 2000))
            << count_fds() << " descriptors, " << fds_before << " before";
    }
}

// Engine thread: posts the batch of a quota test.
struct Batch {
    u32 handle;
    int reads;
    u8 buf[64][4];
    kx_dev_rw_param params[64];
    bool with_sized_open;
    kx_dev_open_param open_param;
    kx_dev_dns_param lookup;
    u32 addr;
};
i32 post_batch(void *p) {
    Batch *b = static_cast<Batch *>(p);
    u32 id = 0;
    if (b->with_sized_open) {
        kx_dev_op o = file_op(KX_OP_FILE_OPEN, 0, &b->open_param);
        kx_msg_post(&o, collect, 1, 5000, &id);
    }
    for (int i = 0; i < b->reads; ++i) {
        b->params[i] = kx_dev_rw_param{b->buf[i], 4, 0, 0};
        kx_dev_op r = file_op(KX_OP_FILE_READ, b->handle, &b->params[i]);
        kx_msg_post(&r, collect, 1, 5000, &id);
    }
    kx_dev_op l = dns_op(&b->lookup);
    kx_msg_post(&l, collect, 1, 5000, &id);
    // Hand them to the workers now and hold the thread while they finish.
    i32 rc = kx_frame_pump_msgs(kx_frame_current());
    std::this_thread::sleep_for(milliseconds(300));
    return rc;
}

TEST_F(EngineThread, CompletionPassServesFileCompletionsTenAtATimeSizedOpensFirst) {
    kx_resolver_set_lookup_fn(blocking_lookup);
    release_lookups(); // answers at once
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    kx_dev_open_param p{const_cast<char *>("q.bin"), 6, 1, 4096, 0};
    Delivery o = wait_delivery(post(file_op(KX_OP_FILE_OPEN, 0, &p), 5000));
    ASSERT_EQ(o.result, 0);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_deliveries.clear();
    }
    static Batch b; // large; lives past the test's deliveries
    b = Batch{};
    b.handle = o.device;
    b.reads = 15;
    b.with_sized_open = true;
    b.open_param = kx_dev_open_param{const_cast<char *>("q2.bin"), 7, 1, 8192, 0};
    b.lookup = kx_dev_dns_param{const_cast<char *>("peer.example"), 13, &b.addr, 1, 0};
    // Everything completes while the engine thread is held, then one pass
    // finds it all waiting.
    ASSERT_EQ(kx_msg_post_command(post_batch, &b), 0);
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return g_deliveries.size() == 17;
    }));
    std::vector<u16> codes;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (const Delivery &d : g_deliveries)
            codes.push_back(d.code);
    }
    // The sized open (worker 1) first, nine reads to fill the file quota of
    // ten, the lookup, then the remaining six reads in the repeated pass.
    std::vector<u16> want;
    want.push_back(KX_OP_FILE_OPEN);
    for (int i = 0; i < 9; ++i)
        want.push_back(KX_OP_FILE_READ);
    want.push_back(KX_OP_DNS);
    for (int i = 0; i < 6; ++i)
        want.push_back(KX_OP_FILE_READ);
    EXPECT_EQ(codes, want);
    Delivery sized{};
    {
        std::lock_guard<std::mutex> g(g_mu);
        sized = g_deliveries[0];
    }
    EXPECT_EQ(sized.result, 0);
    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_CLOSE, sized.device, nullptr), 5000)).result,
              0);
    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_CLOSE, o.device, nullptr), 5000)).result, 0);
}

int count_fds() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        n += (fcntl(fd, F_GETFD) != -1);
    return n;
}

TEST_F(EngineThread, ARunLeavesNoDescriptorBehind) {
    // The frame record (with its own events) outlives runs: make it first.
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(kx_frame_thread_stop(), 0);
    int before = count_fds();

    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_GT(count_fds(), before); // the workers' queues and events
    kx_dev_open_param p{const_cast<char *>("fd.bin"), 7, 1, 4096, 0};
    Delivery o = wait_delivery(post(file_op(KX_OP_FILE_OPEN, 0, &p), 5000));
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_CLOSE, o.device, nullptr), 5000)).result, 0);
    u32 addrs[1];
    kx_dev_dns_param lp{const_cast<char *>("localhost"), 10, addrs, 1, 0};
    EXPECT_EQ(wait_delivery(post(dns_op(&lp), 10000)).result, 0);
    ASSERT_EQ(kx_frame_thread_stop(), 0);
    EXPECT_EQ(count_fds(), before);
}

// A plain open that is cancelled or times out while the worker opens the file
// is delivered as a failure: the descriptor that open made is closed, not
// left behind in the device word.
TEST_F(EngineThread, AGivenUpPlainOpenClosesWhatTheWorkerOpened) {
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    struct Case {
        const char *what;
        u32 timeout_ms;
        bool cancel;
        i32 result;
    };
    const Case cases[] = {
        {"timed out", 30, false, -1},
        {"cancelled", 60000, true, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> l(g_disk_mu);
            g_disk_release = false;
        }
        g_disk_entered = g_disk_returned = 0;
        g_disk_block_code = KX_OP_FILE_OPEN;
        kx_file_worker_set_hook(blocking_disk);
        int before = count_fds();
        kx_dev_open_param p{const_cast<char *>("given_up.bin"), 13, 1, 0, 0};
        u32 id = post(file_op(KX_OP_FILE_OPEN, 0, &p), c.timeout_ms);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(wait_until([] { return g_disk_entered.load() == 1; }));
        if (c.cancel) {
            ASSERT_EQ(on_engine([&] { return kx_msg_cancel(id); }), 0);
        } else {
            std::this_thread::sleep_for(milliseconds(60)); // past its time-out
        }
        release_disk();
        Delivery d = wait_delivery(id);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.device, KX_DEV_NO_HANDLE);
        kx_file_worker_set_hook(nullptr);
        EXPECT_TRUE(wait_until([&] { return count_fds() == before; }, 2000))
            << count_fds() << " descriptors, " << before << " before";
    }
}

// A lent buffer goes to the worker as it is (no copy: what the block holds
// when the disk call runs is what reaches the file) and comes back with the
// completion; a data sync answers behind the writes posted before it.
std::atomic<u8 *> g_back_block{nullptr};
std::atomic<u32> g_back_lent{99};
i32 take_block_back(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id) {
    auto *p = static_cast<kx_dev_rw_param *>(op->param);
    g_back_lent = p->lent;
    g_back_block = p->buf;
    p->lent = KX_DEV_RW_OWN; // ours again: the record's release leaves it
    return collect(op, result, repeats, elapsed, id);
}

TEST_F(EngineThread, LentBuffersReachTheDiskWithoutACopyAndComeBack) {
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
    kx_dev_open_param p{const_cast<char *>("lent.bin"), 9, 1, 0, 0};
    Delivery o = wait_delivery(post(file_op(KX_OP_FILE_OPEN, 0, &p), 5000));
    ASSERT_EQ(o.result, 0);
    void *raw = nullptr;
    ASSERT_EQ(kx_sys_malloc(8, &raw), 0);
    u8 *block = static_cast<u8 *>(raw);
    std::memcpy(block, "aaaaaaaa", 8);

    {
        std::lock_guard<std::mutex> l(g_disk_mu);
        g_disk_release = false;
    }
    g_disk_entered = g_disk_returned = 0;
    g_disk_block_code = KX_OP_FILE_WRITE;
    kx_file_worker_set_hook(blocking_disk);
    kx_dev_rw_param w{block, 8, 0, 0, KX_DEV_RW_LENT};
    u32 id = 0;
    ASSERT_EQ(on_engine([&] {
                  kx_dev_op op = file_op(KX_OP_FILE_WRITE, o.device, &w);
                  return kx_msg_post(&op, take_block_back, 1, KX_TIMEOUT_NONE, &id);
              }),
              0);
    ASSERT_TRUE(wait_until([] { return g_disk_entered.load() == 1; }));
    std::memcpy(block, "bbbbbbbb", 8); // the worker holds the block, not a copy of it
    release_disk();
    Delivery wd = wait_delivery(id);
    kx_file_worker_set_hook(nullptr);
    EXPECT_EQ(wd.result, 0);
    EXPECT_EQ(wd.done, 8u);
    EXPECT_EQ(g_back_block.load(), block);
    EXPECT_EQ(g_back_lent.load(), (u32)KX_DEV_RW_LENT);

    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_SYNC, o.device, nullptr), 5000)).result, 0);
    FILE *f = fopen((dir_ + "/lent.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char disk[9] = {};
    EXPECT_EQ(fread(disk, 1, 8, f), 8u);
    fclose(f);
    EXPECT_STREQ(disk, "bbbbbbbb");

    // A lent read fills the block itself.
    std::memset(block, 0, 8);
    kx_dev_rw_param r{block, 4, 2, 0, KX_DEV_RW_LENT};
    ASSERT_EQ(on_engine([&] {
                  kx_dev_op op = file_op(KX_OP_FILE_READ, o.device, &r);
                  return kx_msg_post(&op, take_block_back, 1, KX_TIMEOUT_NONE, &id);
              }),
              0);
    EXPECT_EQ(wait_delivery(id).result, 0);
    EXPECT_EQ(g_back_block.load(), block);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block), 4), "bbbb");
    kx_sys_free(block, 0);

    // A lent block the handler leaves in the record is freed with it (the
    // leak check of the sanitised run watches this one).
    void *left = nullptr;
    ASSERT_EQ(kx_sys_malloc(4, &left), 0);
    std::memcpy(left, "cccc", 4);
    kx_dev_rw_param lw{static_cast<u8 *>(left), 4, 8, 0, KX_DEV_RW_LENT};
    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_WRITE, o.device, &lw), 5000)).result, 0);
    EXPECT_EQ(host_size("lent.bin"), 12);
    EXPECT_EQ(wait_delivery(post(file_op(KX_OP_FILE_CLOSE, o.device, nullptr), 5000)).result, 0);
}

// The devices are quiet before the modules' uninit runs: a receive still at
// the socket reactor is cancelled and taken back first, so data arriving while
// the uninit frees its buffer is never written into it (nor delivered).
u8 g_uninit_buf[8];
int g_uninit_peer = -1;
std::atomic<bool> g_uninit_buf_touched{false};
i32 uninit_watching_buffer(void *) {
    std::memset(g_uninit_buf, 'z', sizeof g_uninit_buf);
    (void)!send(g_uninit_peer, "data", 4, MSG_NOSIGNAL);
    std::this_thread::sleep_for(milliseconds(60)); // a running reactor reads it by now
    g_uninit_buf_touched = std::memcmp(g_uninit_buf, "zzzzzzzz", 8) != 0;
    return 0;
}

TEST_F(EngineThread, DevicesAreQuietBeforeTheUninitCallback) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    g_uninit_peer = sv[1];
    g_uninit_buf_touched = false;
    ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, uninit_watching_buffer, nullptr), 0);
    kx_dev_tcp_param p{g_uninit_buf, sizeof g_uninit_buf, 0, 1};
    u32 id = post(kx_dev_op{(u32)sv[0], 2, KX_DEV_TCP, KX_OP_TCP_RECV, 0, &p, 0});
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(milliseconds(30)); // at the reactor, waiting for data
    ASSERT_EQ(kx_frame_thread_stop(), 0);
    EXPECT_FALSE(g_uninit_buf_touched.load());
    EXPECT_FALSE(delivered(id));
    // The socket is its owner's to close: the stop left it open.
    EXPECT_NE(fcntl(sv[0], F_GETFD), -1);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
