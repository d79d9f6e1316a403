#include "base/kx_frame.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---- what handlers saw ---------------------------------------------------------------

struct Delivery {
    u32 user;
    i32 result;
    i16 repeats;
    u32 elapsed;
    u32 id;
};

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Delivery> all;
    void add(const Delivery &d) {
        std::lock_guard<std::mutex> g(m);
        all.push_back(d);
        cv.notify_all();
    }
    std::vector<Delivery> of(u32 user) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Delivery> v;
        for (const Delivery &d : all)
            if (d.user == user) v.push_back(d);
        return v;
    }
    // Who each delivery was for, in delivery order.
    std::vector<u32> users() {
        std::lock_guard<std::mutex> g(m);
        std::vector<u32> v;
        for (const Delivery &d : all)
            v.push_back(d.user);
        return v;
    }
    // Waits (at most ms) until `user` has n deliveries.
    bool wait(u32 user, size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            return (size_t)std::count_if(all.begin(), all.end(),
                                         [&](const Delivery &d) { return d.user == user; }) >= n;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        all.clear();
    }
};
Recorder g_rec;

i32 record(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id) {
    g_rec.add(Delivery{op->user, result, repeats, elapsed, id});
    return 0;
}

// ---- running code on the frame's thread ------------------------------------------------

struct Call {
    kx_handle done_event;
    i32 result;
    std::function<i32()> *fn;
};

i32 run_call(void *data) {
    Call *c = static_cast<Call *>(data);
    c->result = (*c->fn)();
    kx_event_set(c);
    return 0;
}

i32 run_on(kx_frame *f, std::function<i32()> fn) {
    Call c{KX_INVALID_HANDLE, -99, &fn};
    return kx_frame_call(f, run_call, &c, &c.done_event, &c.result);
}

kx_dev_op timer_op(u32 user) {
    return kx_dev_op{0, 2, KX_DEV_NONE, KX_OP_TIMER, 0, nullptr, user};
}

struct KxFrame : ::testing::Test {
    kx_frame *f = nullptr;
    void start(const kx_frame_params &p) {
        g_rec.clear();
        ASSERT_EQ(kx_frame_create(&p, &f), 0);
        ASSERT_EQ(kx_frame_start(f, nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(kx_frame_state(f), KX_THREAD_RUNNING);
    }
    void TearDown() override {
        if (!f) return;
        kx_frame_stop(f);
        kx_frame_destroy(f);
        kx_frame_set_error(0);
    }
};

// ---- timers and messages ---------------------------------------------------------------

TEST_F(KxFrame, TimersRepeatExpireAndCancel) {
    start(kx_frame_taskmgr_params());
    u32 forever = 0;
    ASSERT_EQ(run_on(f,
                     [&] {
                         u32 id;
                         kx_timer_start(record, 3, 10, 7, 1, &id); // three deliveries
                         kx_timer_start(record, -1, 10, 7, 2, &forever);
                         kx_dev_op op = timer_op(3);
                         kx_msg_post(&op, record, 5, 0, nullptr); // time-out 0: once, at once
                         op.user = 4;
                         kx_msg_post(&op, record, 0, 10, nullptr); // no repeats: never delivered
                         return 0;
                     }),
              0);
    ASSERT_TRUE(g_rec.wait(1, 3));
    ASSERT_TRUE(g_rec.wait(2, 3));
    ASSERT_EQ(run_on(f, [&] { return kx_timer_cancel(forever); }), 0);
    // The cancel's last delivery comes from the done list, which the frame
    // serves before the next command.
    ASSERT_EQ(run_on(f, [] { return 0; }), 0);
    ASSERT_TRUE(g_rec.wait(3, 1));
    kx_sleep(60);

    std::vector<Delivery> three = g_rec.of(1);
    ASSERT_EQ(three.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(three[i].repeats, 2 - i);
        EXPECT_EQ(three[i].result, -1);
        EXPECT_EQ(three[i].elapsed, 10u); // a timer's elapsed is its period
    }
    std::vector<Delivery> rep = g_rec.of(2);
    ASSERT_GE(rep.size(), 4u);
    for (size_t i = 0; i + 1 < rep.size(); ++i)
        EXPECT_EQ(rep[i].result, -1);
    EXPECT_EQ(rep.back().result, -2); // one last delivery after the cancel
    EXPECT_EQ(rep.back().repeats, 0);

    std::vector<Delivery> zero = g_rec.of(3);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].result, -1);
    EXPECT_EQ(zero[0].repeats, 0);
    EXPECT_EQ(zero[0].elapsed, 0u);
    EXPECT_TRUE(g_rec.of(4).empty());
}

u32 g_victim = 0, g_self = 0;
std::atomic<int> g_self_count{0};

i32 cancel_victim(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id) {
    record(op, result, repeats, elapsed, id);
    if (g_victim) kx_msg_cancel(g_victim);
    g_victim = 0;
    return 0;
}

i32 cancel_self(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id) {
    record(op, result, repeats, elapsed, id);
    if (++g_self_count == 2) kx_timer_cancel(id);
    return 0;
}

TEST_F(KxFrame, CancelsIssuedFromInsideHandlers) {
    g_victim = g_self = 0;
    g_self_count = 0;
    start(kx_frame_taskmgr_params());
    ASSERT_EQ(run_on(f,
                     [&] {
                         // Filed together: both expire in the same pass, the first
                         // cancels the second, which is then delivered once with -2.
                         kx_timer_start(cancel_victim, 1, 30, 0, 10, nullptr);
                         kx_timer_start(record, -1, 30, 0, 11, &g_victim);
                         // A repeating timer that cancels itself on its second delivery.
                         kx_timer_start(cancel_self, -1, 10, 0, 12, &g_self);
                         // A time-out-0 message cancelled before its delivery.
                         kx_dev_op op = timer_op(13);
                         u32 zero = 0;
                         kx_msg_post(&op, record, 1, 0, &zero);
                         return kx_msg_cancel(zero);
                     }),
              0);
    ASSERT_TRUE(g_rec.wait(11, 1));
    ASSERT_TRUE(g_rec.wait(12, 3));
    ASSERT_TRUE(g_rec.wait(13, 1));
    kx_sleep(80);
    std::vector<Delivery> victim = g_rec.of(11);
    ASSERT_EQ(victim.size(), 1u);
    EXPECT_EQ(victim[0].result, -2);
    EXPECT_EQ(victim[0].repeats, 0);
    std::vector<Delivery> self = g_rec.of(12);
    ASSERT_EQ(self.size(), 3u);
    EXPECT_EQ(self[0].result, -1);
    EXPECT_EQ(self[1].result, -1);
    EXPECT_EQ(self[2].result, -2);
    std::vector<Delivery> zero = g_rec.of(13);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].result, -2);
    EXPECT_LT(zero[0].elapsed, 1000u); // measured from its posting, not from the clock's origin
    // A cancel of an id nobody carries is ignored.
    EXPECT_EQ(run_on(f, [&] { return kx_msg_cancel(123456); }), 0);
}

TEST_F(KxFrame, IdsWrapToOneAndPostingChecksItsArguments) {
    start(kx_frame_taskmgr_params());
    std::vector<u32> ids(3);
    ASSERT_EQ(run_on(f,
                     [&] {
                         kx_frame_set_last_id(kx_frame_current(), 0xFFFFFFFEu);
                         for (u32 &id : ids)
                             kx_timer_start(record, 1, KX_TIMEOUT_NONE, 0, 20, &id);
                         return 0;
                     }),
              0);
    EXPECT_EQ(ids, (std::vector<u32>{0xFFFFFFFFu, 1u, 2u}));

    struct Case {
        u16 kind, code;
        i32 rc;
    } cases[] = {
        {KX_DEV_TCP, KX_OP_FILE_READ, INVALID_OPERATION_TYPE},  // classes disagree
        {KX_DEV_FILE, 512 | 12, INVALID_OPERATION_TYPE},        // index above 11
        {KX_DEV_FILE, KX_OP_FILE_READ, INVALID_OPERATION_TYPE}, // no devices on this frame
    };
    for (const Case &c : cases) {
        kx_dev_op op{0, 2, c.kind, c.code, 0, nullptr, 0};
        EXPECT_EQ(run_on(f, [&] { return kx_msg_post(&op, record, 1, 10, nullptr); }), c.rc)
            << c.code;
    }
    kx_dev_op op = timer_op(0);
    EXPECT_EQ(run_on(f, [&] { return kx_msg_post(&op, nullptr, 1, 10, nullptr); }),
              INVALID_MSG_HANDLER);
    EXPECT_EQ(run_on(f, [&] { return kx_msg_cancel_device(5, KX_DEV_TCP); }),
              FRAME_INVALID_OPERATION);
    // Off the frame's thread nothing may be posted.
    EXPECT_EQ(kx_msg_post(&op, record, 1, 10, nullptr), FRAME_NOT_ON_THREAD);
    EXPECT_EQ(kx_frame_post(f, &op, record, 1, 10, nullptr), FRAME_NOT_ON_THREAD);
    EXPECT_EQ(kx_timer_cancel(1), FRAME_NOT_ON_THREAD);
}

TEST_F(KxFrame, EngineFrameReportsTheEngineErrorForExpiries) {
    start(kx_frame_engine_params());
    kx_frame_set_error(1728);
    ASSERT_EQ(run_on(f, [&] { return kx_timer_start(record, 1, 0, 0, 30, nullptr); }), 0);
    ASSERT_TRUE(g_rec.wait(30, 1));
    EXPECT_EQ(g_rec.of(30)[0].result, 1728);
    kx_frame_set_error(0);
}

TEST_F(KxFrame, StopDropsMessagesBeyondThePoolWithoutDeliveringThem) {
    // A pool of two: the other messages come from the allocator. Everything
    // still filed (wheel slots, the untimed list) is dropped at the stop.
    kx_frame_params p = kx_frame_taskmgr_params();
    p.msg_count = 2;
    start(p);
    ASSERT_EQ(run_on(f,
                     [] {
                         for (u32 i = 0; i < 6; ++i)
                             if (kx_timer_start(record, 1, 5000 + 1000 * i, 0, 70, nullptr) != 0)
                                 return 1;
                         for (u32 i = 0; i < 3; ++i)
                             if (kx_timer_start(record, 1, KX_TIMEOUT_NONE, 0, 70, nullptr) != 0)
                                 return 1;
                         return kx_frame_pump_msgs(kx_frame_current());
                     }),
              0);
    EXPECT_EQ(kx_frame_stop(f), 0);
    EXPECT_EQ(kx_frame_state(f), KX_THREAD_STOPPED);
    EXPECT_EQ(kx_frame_thread_error(f), 0);
    EXPECT_TRUE(g_rec.of(70).empty());
}

// ---- start, stop and the command ring -------------------------------------------------------

std::atomic<int> g_init_calls{0}, g_uninit_calls{0};
std::atomic<bool> g_uninit_on_frame{false};
i32 init_fails(void *) {
    ++g_init_calls;
    return 4242;
}
i32 init_ok(void *) {
    ++g_init_calls;
    return kx_frame_current() ? 0 : 1;
}
i32 uninit_cb(void *) {
    ++g_uninit_calls;
    g_uninit_on_frame = kx_frame_current() != nullptr;
    return 0;
}

TEST(KxFrameLifecycle, StartRefusalsFailedInitAndRestart) {
    g_init_calls = g_uninit_calls = 0;
    g_uninit_on_frame = false;
    kx_frame_params p = kx_frame_taskmgr_params();
    kx_frame *f = nullptr;
    ASSERT_EQ(kx_frame_create(&p, &f), 0);
    i32 dummy = 0;
    EXPECT_EQ(kx_frame_post_command(f, run_call, &dummy), FRAME_NOT_RUNNING);
    EXPECT_EQ(kx_frame_post_command(f, nullptr, &dummy), INVALID_MSG_HANDLER);

    EXPECT_EQ(kx_frame_start(f, init_fails, nullptr, uninit_cb, nullptr), 4242);
    EXPECT_EQ(kx_frame_state(f), KX_THREAD_STOPPED);
    EXPECT_EQ(g_uninit_calls.load(), 0);
    EXPECT_EQ(kx_frame_start(f, init_ok, nullptr, uninit_cb, nullptr), 0);
    EXPECT_EQ(kx_frame_start(f, init_ok, nullptr, uninit_cb, nullptr), ALREADY_OV_INIT);
    EXPECT_EQ(g_init_calls.load(), 2);
    auto t0 = Clock::now();
    EXPECT_EQ(kx_frame_stop(f), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              500);
    EXPECT_EQ(kx_frame_state(f), KX_THREAD_STOPPED);
    EXPECT_EQ(g_uninit_calls.load(), 1);
    EXPECT_TRUE(g_uninit_on_frame.load());
    EXPECT_EQ(kx_frame_thread_error(f), 0);
    // The engine frame is the one kx_msg_post_command reaches.
    EXPECT_EQ(kx_msg_post_command(run_call, &dummy), FRAME_NOT_RUNNING);
    EXPECT_EQ(kx_frame_start(f, nullptr, nullptr, nullptr, nullptr), 0);
    kx_frame_set_engine(f);
    Call c{KX_INVALID_HANDLE, 0, nullptr};
    std::function<i32()> fn = [] { return kx_frame_current() ? 31 : 0; };
    c.fn = &fn;
    ASSERT_EQ(kx_event_create(&c.done_event), 0);
    EXPECT_EQ(kx_msg_post_command(run_call, &c), 0);
    EXPECT_EQ(kx_event_wait_for(&c.done_event, 3000), 0);
    EXPECT_EQ(c.result, 31);
    kx_event_close(&c.done_event);
    EXPECT_EQ(kx_frame_stop(f), 0);
    // Stopping again, or a frame that never ran, returns at once.
    EXPECT_EQ(kx_frame_stop(f), 0);
    EXPECT_EQ(kx_frame_post_command(f, run_call, &dummy), FRAME_NOT_RUNNING);
    EXPECT_EQ(kx_frame_destroy(f), 0);
}

kx_frame *g_refused_frame = nullptr;
// Refuses to make the thread of g_refused_frame, as a system out of threads would.
i32 refuse_frame_thread(kx_thread_entry, u32, void *arg) {
    return arg == g_refused_frame ? EAGAIN : 0;
}

TEST(KxFrameLifecycle, ThreadThatCannotBeMadeFailsTheStartAtOnce) {
    kx_frame_params p = kx_frame_taskmgr_params();
    kx_frame *f = nullptr;
    ASSERT_EQ(kx_frame_create(&p, &f), 0);
    g_refused_frame = f;
    kx_thread_set_create_hook(refuse_frame_thread);
    // Started from a helper thread, so that a start that waits for a state
    // word nobody writes shows as a failure rather than a hung test.
    struct Starter {
        kx_frame *f;
        std::atomic<i32> rc{-99};
        std::atomic<bool> returned{false};
    } s{f};
    kx_thread *t = nullptr;
    ASSERT_EQ(kx_create_thread(
                  [](void *a) {
                      Starter *s = static_cast<Starter *>(a);
                      s->rc = kx_frame_start(s->f, init_ok, nullptr, uninit_cb, nullptr);
                      s->returned = true;
                  },
                  0, &s, &t),
              0);
    for (int i = 0; i < 2000 && !s.returned; ++i)
        kx_sleep(1);
    kx_thread_set_create_hook(nullptr);
    if (!s.returned.load()) {
        ADD_FAILURE() << "the start waits for a thread that was never made";
        kx_thread_release(t); // the frame is leaked with it
        return;
    }
    kx_thread_join(t);
    EXPECT_EQ(s.rc.load(), EAGAIN);
    EXPECT_EQ(kx_frame_state(f), KX_THREAD_STOPPED);
    EXPECT_EQ(kx_frame_post_command(f, run_call, nullptr), FRAME_NOT_RUNNING);
    // Nothing was left half-made: stop returns at once and a later start runs.
    EXPECT_EQ(kx_frame_stop(f), 0);
    EXPECT_EQ(kx_frame_start(f, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kx_frame_state(f), KX_THREAD_RUNNING);
    EXPECT_EQ(kx_frame_stop(f), 0);
    EXPECT_EQ(kx_frame_destroy(f), 0);
}

struct RingLoad {
    kx_frame *f;
    std::atomic<int> done{0};
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    kx_handle gate = KX_INVALID_HANDLE; // when set, the first handler waits on it
};

// Any thread: one synchronous command whose handler runs on the frame.
void ring_caller(void *arg) {
    RingLoad *l = static_cast<RingLoad *>(arg);
    std::function<i32()> fn = [l] {
        int now = ++l->running;
        int seen = l->max_running.load();
        while (now > seen && !l->max_running.compare_exchange_weak(seen, now)) {
        }
        kx_sleep(2);
        --l->running;
        return 77;
    };
    Call c{KX_INVALID_HANDLE, -99, &fn};
    i32 rc = kx_frame_call(l->f, run_call, &c, &c.done_event, &c.result);
    if (rc == 77)
        ++l->ok;
    else if (rc == FRAME_NOT_RUNNING)
        ++l->refused;
    ++l->done;
}

bool wait_count(std::atomic<int> &v, int n, int ms) {
    auto t0 = Clock::now();
    while (v.load() < n) {
        if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() > ms)
            return false;
        kx_sleep(1);
    }
    return true;
}

std::atomic<bool> g_blocked{false};
kx_handle g_block_gate = KX_INVALID_HANDLE;
// A timer handler that keeps the frame's thread busy until the gate opens.
i32 block_frame(kx_dev_op *, i32, i16, u32, u32) {
    g_blocked = true;
    kx_event_wait_for(&g_block_gate, 5000);
    return 0;
}

TEST_F(KxFrame, RingSeventeenSynchronousCallersAllComplete) {
    start(kx_frame_taskmgr_params());
    ASSERT_EQ(kx_event_create(&g_block_gate), 0);
    g_blocked = false;
    ASSERT_EQ(run_on(f, [] { return kx_timer_start(block_frame, 1, 0, 0, 0, nullptr); }), 0);
    for (int i = 0; i < 3000 && !g_blocked; ++i)
        kx_sleep(1);
    ASSERT_TRUE(g_blocked.load());

    // While the frame is busy, 16 callers fill the nodes and the ring; the
    // 17th waits for a node.
    RingLoad l;
    l.f = f;
    const int n = 17;
    std::vector<kx_thread *> ts(n);
    for (auto &t : ts)
        ASSERT_EQ(kx_create_thread(ring_caller, 0, &l, &t), 0);
    bool full = false;
    for (int i = 0; i < 3000 && !full; ++i) {
        full = f->ring.push_count.load() - f->ring.pop_count.load() == KX_CMD_NODES;
        if (!full) kx_sleep(1);
    }
    EXPECT_TRUE(full);
    kx_sleep(20);
    kx_lock_enter(&f->ring.pool_lock);
    EXPECT_EQ(f->ring.free_head, -1);
    kx_lock_leave(&f->ring.pool_lock);
    EXPECT_EQ(l.done.load(), 0);

    kx_event_set_handle(g_block_gate);
    ASSERT_TRUE(wait_count(l.done, n, 5000));
    for (auto *t : ts)
        kx_thread_join(t);
    EXPECT_EQ(l.ok.load(), n);
    EXPECT_EQ(l.max_running.load(), 1); // one at a time, on the frame's thread
    kx_event_close(&g_block_gate);
}

std::atomic<int> g_slow_done{0};
i32 slow_done(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id) {
    record(op, result, repeats, elapsed, id);
    kx_sleep(3);
    return 0;
}

TEST_F(KxFrame, DoneListQuotaLetsDueTimersIn) {
    start(kx_frame_taskmgr_params());
    ASSERT_EQ(run_on(f,
                     [] {
                         kx_frame *self = kx_frame_current();
                         kx_timer_start(record, 1, 15, 0, 61, nullptr);
                         kx_frame_pump_msgs(self); // filed now
                         kx_dev_op op = timer_op(60);
                         for (int i = 0; i < 30; ++i)
                             kx_msg_post(&op, slow_done, 1, 0, nullptr);
                         return 0;
                     }),
              0);
    ASSERT_TRUE(g_rec.wait(60, 30));
    ASSERT_TRUE(g_rec.wait(61, 1));
    std::vector<u32> order = g_rec.users();
    // Ten done-list messages (30 ms) and the timer is due: it runs before the
    // next ten.
    auto at = std::find(order.begin(), order.end(), 61u) - order.begin();
    EXPECT_EQ(at, 10);
}

i32 noop_cmd(void *) {
    return 0;
}

TEST_F(KxFrame, RingRefusesToMakeTheFrameWaitOnItself) {
    start(kx_frame_taskmgr_params());
    std::vector<i32> rcs;
    ASSERT_EQ(run_on(f,
                     [&] {
                         kx_frame *self = kx_frame_current();
                         // A synchronous call to its own frame would never return.
                         int dummy = 0;
                         Call c{KX_INVALID_HANDLE, 0, nullptr};
                         rcs.push_back(kx_frame_call(self, run_call, &c, &c.done_event, &c.result));
                         // Queuing is fine while there is room; once all 16 nodes
                         // are taken the frame's own thread is refused, not parked.
                         for (int i = 0; i < 17; ++i)
                             rcs.push_back(kx_frame_post_command(self, noop_cmd, &dummy));
                         // Nor may it stop itself.
                         rcs.push_back(kx_frame_stop(self));
                         return 0;
                     }),
              0);
    ASSERT_EQ(rcs.size(), 19u);
    EXPECT_EQ(rcs[0], FRAME_SELF_WAIT);
    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ(rcs[i], 0) << i;
    EXPECT_EQ(rcs[17], FRAME_SELF_WAIT);
    EXPECT_EQ(rcs[18], FRAME_SELF_WAIT);
    // The queued commands still run.
    EXPECT_EQ(run_on(f, [] { return 5; }), 5);
}

kx_handle g_gate = KX_INVALID_HANDLE;
std::atomic<bool> g_in_uninit{false};
i32 uninit_waits_for_gate(void *) {
    g_in_uninit = true;
    kx_event_wait_for(&g_gate, 5000);
    return 0;
}

TEST(KxFrameRing, EndingFrameCompletesQueuedCallsWithAnErrorAndWakesWaiters) {
    kx_frame_params p = kx_frame_taskmgr_params();
    kx_frame *f = nullptr;
    ASSERT_EQ(kx_frame_create(&p, &f), 0);
    ASSERT_EQ(kx_event_create(&g_gate), 0);
    g_in_uninit = false;
    ASSERT_EQ(kx_frame_start(f, nullptr, nullptr, uninit_waits_for_gate, nullptr), 0);

    // Stop from another thread; the frame's uninit then holds it in teardown.
    struct Stopper {
        kx_frame *f;
        std::atomic<bool> done{false};
    } st{f};
    kx_thread *stopper = nullptr;
    ASSERT_EQ(kx_create_thread(
                  [](void *a) {
                      Stopper *s = static_cast<Stopper *>(a);
                      kx_frame_stop(s->f);
                      s->done = true;
                  },
                  0, &st, &stopper),
              0);
    ASSERT_TRUE([&] {
        for (int i = 0; i < 3000 && !g_in_uninit; ++i)
            kx_sleep(1);
        return g_in_uninit.load();
    }());

    // 20 callers: 16 fill the nodes, 4 wait for a node.
    RingLoad l;
    l.f = f;
    const int n = 20;
    std::vector<kx_thread *> ts(n);
    for (auto &t : ts)
        ASSERT_EQ(kx_create_thread(ring_caller, 0, &l, &t), 0);
    kx_sleep(50);
    EXPECT_EQ(l.done.load(), 0);
    kx_event_set_handle(g_gate);

    bool all = wait_count(l.done, n, 5000);
    EXPECT_TRUE(all) << "callers left waiting on an ended frame";
    if (!all) return; // would hang in join
    for (auto *t : ts)
        kx_thread_join(t);
    kx_thread_join(stopper);
    EXPECT_EQ(l.refused.load(), n);
    EXPECT_EQ(l.ok.load(), 0);
    EXPECT_TRUE(st.done.load());
    // And later callers are refused at once.
    EXPECT_EQ(run_on(f, [] { return 0; }), FRAME_NOT_RUNNING);
    kx_event_close(&g_gate);
    kx_frame_destroy(f);
}

// Voluntary context switches of one thread so far: each sleep that ended is one.
u64 switches_of(u32 tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE *fp = std::fopen(path.c_str(), "r");
    if (!fp) return 0;
    u64 total = 0;
    char line[256];
    while (std::fgets(line, sizeof line, fp)) {
        unsigned long long v = 0;
        if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) total += v;
    }
    std::fclose(fp);
    return total;
}

// An idle loop sleeps until its next timer is due or a notice fires, and
// still answers a command at once and fires a timer within about a tick.
TEST_F(KxFrame, IdleLoopSleepsUntilItsNextTimerOrANotice) {
    start(kx_frame_taskmgr_params());
    u32 tid = f->thread_id.load();
    kx_sleep(30);
    u64 before = switches_of(tid);
    kx_sleep(300);
    EXPECT_LE(switches_of(tid) - before, 3u); // not one wake-up per 10 ms

    auto t0 = Clock::now();
    EXPECT_EQ(run_on(f, [] { return 0; }), 0);
    // At once: without the notice the loop, with nothing due, would not wake
    // at all (the bound leaves room for a loaded machine).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1000);

    t0 = Clock::now();
    ASSERT_EQ(run_on(f,
                     [] {
                         kx_dev_op t = timer_op(70);
                         return kx_msg_post(&t, record, 1, 200, nullptr);
                     }),
              0);
    ASSERT_TRUE(g_rec.wait(70, 1));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 190);
    EXPECT_LE(ms, 1000); // a lap of the wheel late would be 1,200
}

// ---- devices -------------------------------------------------------------------------

// A stand-in worker: submitted operations are held until a command completes
// them; completions come back through one source.
struct FakeDevices {
    std::vector<kx_msg *> held;
    std::vector<kx_msg *> ready;
    size_t ready_pos = 0;
    int cancels_to_timed_out = 0;
    int device_cancels = 0;
    u32 device_cancelled = 0;
    u32 refuse_user = 0; // submits of this user fail with REACTOR_LOGIC_ERROR
    std::atomic<int> dups{0}, releases{0};
};
FakeDevices g_dev;

i32 fake_submit(kx_frame *, kx_msg *m, void *) {
    if ((m->state & KX_MSG_STATE_MASK) != 0 || m->inflight != 0) return REACTOR_LOGIC_ERROR;
    if (g_dev.refuse_user != 0 && m->op.user == g_dev.refuse_user) return REACTOR_LOGIC_ERROR;
    m->state = (u8)((m->state & KX_MSG_CANCEL_IN_BATCH) | KX_MSG_QUEUED);
    m->inflight = 1;
    g_dev.held.push_back(m);
    return 0;
}
i32 fake_cancel(kx_frame *, kx_msg *m, u8 new_state, void *) {
    if (new_state == KX_MSG_TIMED_OUT) ++g_dev.cancels_to_timed_out;
    m->state = (u8)((m->state & KX_MSG_CANCEL_IN_BATCH) | new_state);
    return 0;
}
i32 fake_cancel_device(kx_frame *, u32 device, u16, void *) {
    ++g_dev.device_cancels;
    g_dev.device_cancelled = device;
    return 0;
}
i32 fake_take(kx_frame *, void *, kx_msg **m) {
    *m = nullptr;
    if (g_dev.ready_pos < g_dev.ready.size()) {
        *m = g_dev.ready[g_dev.ready_pos++];
        --(*m)->inflight;
    }
    return 0;
}
// Frame thread: hands every held operation back with `result`.
void complete_all(i16 result) {
    for (kx_msg *m : g_dev.held) {
        m->result = result;
        g_dev.ready.push_back(m);
    }
    g_dev.held.clear();
}
i32 dup_param(const void *src, void **copy) {
    ++g_dev.dups;
    *copy = new u32(*static_cast<const u32 *>(src));
    return 0;
}
void release_param(void *p) {
    ++g_dev.releases;
    delete static_cast<u32 *>(p);
}

kx_frame_devices fake_devices() {
    kx_frame_devices d{};
    d.submit = fake_submit;
    d.cancel = fake_cancel;
    d.cancel_device = fake_cancel_device;
    d.sources[0] = kx_frame_source{fake_take, 100};
    d.source_count = 1;
    for (u32 i = 1; i <= KX_OP_INDEX_MAX; ++i)
        d.params[i] = kx_dev_param_ops{dup_param, release_param};
    return d;
}

struct KxFrameDevices : KxFrame {
    kx_frame_devices devs = fake_devices();
    void SetUp() override {
        g_dev.held.clear();
        g_dev.ready.clear();
        g_dev.ready_pos = 0;
        g_dev.cancels_to_timed_out = g_dev.device_cancels = 0;
        g_dev.refuse_user = 0;
        g_dev.dups = g_dev.releases = 0;
        kx_frame_params p = kx_frame_engine_params();
        p.devices = &devs;
        start(p);
    }
};

TEST_F(KxFrameDevices, CompletionsAreTakenWithTheQuotaAndTheDoneListBetween) {
    u32 param = 9;
    ASSERT_EQ(run_on(f,
                     [&] {
                         kx_dev_op op{3, 2, KX_DEV_TCP, KX_OP_TCP_RECV, 0, &param, 40};
                         for (int i = 0; i < 150; ++i)
                             if (kx_msg_post(&op, record, 1, KX_TIMEOUT_NONE, nullptr) != 0)
                                 return 1;
                         return 0;
                     }),
              0);
    ASSERT_EQ(run_on(f,
                     [&] {
                         if (g_dev.held.size() != 150) return 1;
                         complete_all(0);
                         kx_dev_op t = timer_op(41);
                         return kx_msg_post(&t, record, 1, 0, nullptr);
                     }),
              0);
    ASSERT_TRUE(g_rec.wait(40, 150));
    ASSERT_TRUE(g_rec.wait(41, 1));
    std::vector<u32> order = g_rec.users();
    ASSERT_EQ(order.size(), 151u);
    // 100 completions, then the done list, then the other 50.
    EXPECT_EQ(std::count(order.begin(), order.begin() + 100, 40u), 100);
    EXPECT_EQ(order[100], 41u);
    for (const Delivery &d : g_rec.of(40))
        EXPECT_EQ(d.result, 0);
    // Every message had its own parameter copy, released once (read on the
    // frame's thread: the last release follows the last handler's return).
    EXPECT_EQ(run_on(f, [] { return g_dev.dups.load() * 1000 + g_dev.releases.load(); }), 150150);
}

TEST_F(KxFrameDevices, TimedOutOperationsAndCancelsThatArriveAfterTheTimeOut) {
    u32 param = 1, id_a = 0, id_b = 0;
    ASSERT_EQ(run_on(f,
                     [&] {
                         kx_dev_op op{3, 2, KX_DEV_FILE, KX_OP_FILE_READ, 0, &param, 50};
                         kx_msg_post(&op, record, 1, 20, &id_a);
                         op.user = 51;
                         kx_msg_post(&op, record, 1, 20, &id_b);
                         op.user = 52; // completes before its time-out
                         kx_msg_post(&op, record, 1, 5000, nullptr);
                         return 0;
                     }),
              0);
    // Both time out at the worker; the worker is asked to give them back.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 300; ++i) {
            if (run_on(f, [] { return g_dev.cancels_to_timed_out; }) == 2) return true;
            kx_sleep(5);
        }
        return false;
    }());
    ASSERT_EQ(run_on(f,
                     [&] {
                         // A cancel for b while the worker still holds it.
                         kx_msg_cancel(id_b);
                         kx_frame_pump_msgs(kx_frame_current());
                         complete_all(0);
                         return 0;
                     }),
              0);
    ASSERT_TRUE(g_rec.wait(50, 1));
    ASSERT_TRUE(g_rec.wait(51, 1));
    ASSERT_TRUE(g_rec.wait(52, 1));
    EXPECT_EQ(g_rec.of(50)[0].result, -1);
    EXPECT_EQ(g_rec.of(51)[0].result, -2);
    EXPECT_EQ(g_rec.of(52)[0].result, 0);
    EXPECT_GE(g_rec.of(50)[0].elapsed, 10u); // 20 ms on a wheel of 10 ms ticks

    // Cancel by device reaches the device layer for sockets only.
    EXPECT_EQ(run_on(f, [] { return kx_msg_cancel_device(8, KX_DEV_FILE); }),
              FRAME_INVALID_OPERATION);
    EXPECT_EQ(run_on(f, [] { return kx_msg_cancel_device(8, KX_DEV_UDP); }), 0);
    EXPECT_EQ(run_on(f, [] { return g_dev.device_cancels * 1000 + (i32)g_dev.device_cancelled; }),
              1008);
    EXPECT_EQ(g_dev.releases.load(), 3);
}

// A submit that fails inside the pump fails that one message, through its
// handler, and the loop goes on; it never ends the engine loop after the post
// already answered 0.
TEST_F(KxFrameDevices, RefusedSubmitFailsOnlyThatMessage) {
    u32 param = 3;
    g_dev.refuse_user = 60;
    ASSERT_EQ(run_on(f,
                     [&] {
                         kx_dev_op op{3, 2, KX_DEV_TCP, KX_OP_TCP_RECV, 0, &param, 60};
                         i32 rc = kx_msg_post(&op, record, 5, 1000, nullptr);
                         op.user = 62; // posted behind it, handed over normally
                         if (rc == 0) rc = kx_msg_post(&op, record, 1, 1000, nullptr);
                         kx_dev_op t = timer_op(61);
                         if (rc == 0) rc = kx_msg_post(&t, record, 1, 10, nullptr);
                         return rc;
                     }),
              0);
    ASSERT_TRUE(g_rec.wait(60, 1));
    ASSERT_TRUE(g_rec.wait(61, 1));
    EXPECT_EQ(run_on(f, [] { return (i32)g_dev.held.size(); }), 1);
    kx_sleep(30);
    std::vector<Delivery> failed = g_rec.of(60);
    ASSERT_EQ(failed.size(), 1u); // once, whatever its repeats
    EXPECT_EQ(failed[0].result, REACTOR_LOGIC_ERROR);
    EXPECT_EQ(failed[0].repeats, 0);
    EXPECT_EQ(kx_frame_state(f), KX_THREAD_RUNNING);
    EXPECT_EQ(kx_frame_thread_error(f), 0);
    EXPECT_EQ(run_on(f, [] { return g_dev.releases.load(); }), 1); // its record released
}

} // namespace
