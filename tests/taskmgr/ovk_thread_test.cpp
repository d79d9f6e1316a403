// The task-manager thread: start and stop, the synchronous call's busy slot,
// calls that the thread can no longer run, and its timers.
#include "taskmgr/ovk_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

i32 init_ok(void *) {
    return 0;
}
// The error comes in through arg, so the test picks a number and can look for that same number in
// the return value and in ovk_thread_error.
i32 init_fails(void *arg) {
    return *static_cast<i32 *>(arg);
}
std::atomic<int> g_uninit_runs{0};
i32 count_uninit(void *) {
    ++g_uninit_runs;
    return 0;
}

// A synchronous handler that answers arg[0].n.
i32 h_answer(void *c) {
    ovk_call *k = static_cast<ovk_call *>(c);
    k->result = (i32)k->arg[0].n;
    // The result is stored before the event is set. Once the event is set the caller may return,
    // and the ovk_call, which lives on its stack, is gone.
    kx_event_set(c);
    return 0;
}

// The task-manager thread writes these while the test thread polls them, hence the atomics.
// g_entered counts handlers that have reached the gate, g_runs those that got past it, so the
// difference shows a handler still holding the thread.
std::atomic<int> g_entered{0};
std::atomic<bool> g_gate{false};
std::atomic<int> g_runs{0};

// Waits (bounded) for the gate, then answers 0.
i32 h_gated(void *c) {
    ++g_entered;
    wait_until([] { return g_gate.load(); });
    ++g_runs;
    static_cast<ovk_call *>(c)->result = 0;
    kx_event_set(c);
    return 0;
}

// Returns either the handler's answer or the code with which the call was refused. A test must
// therefore pick an n that differs from OVK_BUSY and FRAME_NOT_RUNNING, or it cannot tell the two
// apart.
i32 call_answer(i64 n) {
    ovk_call c{};
    c.arg[0].n = n;
    return ovk_sync_call(h_answer, &c, &c.done_event, &c.result);
}

class OvkThread : public ::testing::Test {
  protected:
    // The counters and the gate are globals shared by the tests, so each test starts from zero
    // with the gate shut and the thread stopped.
    void SetUp() override {
        g_entered = 0;
        g_gate = false;
        g_runs = 0;
        g_uninit_runs = 0;
        ASSERT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
    }
    void TearDown() override {
        // The gate opens before the stop, so that a handler still waiting at it after a failed
        // assertion ends soon and does not hold up the stop.
        g_gate = true;
        ovk_thread_stop();
        EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
    }
};

TEST_F(OvkThread, StartsOnceStopsAndStartsAgainAfterAFailedStart) {
    i32 failure = 4321;
    EXPECT_EQ(ovk_thread_start(init_fails, &failure, count_uninit, nullptr), 4321);
    EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
    EXPECT_EQ(ovk_thread_error(), 4321);
    EXPECT_EQ(g_uninit_runs.load(), 0); // a failed start-up runs no uninit

    ASSERT_EQ(ovk_thread_start(init_ok, nullptr, count_uninit, nullptr), 0);
    EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_RUNNING);
    EXPECT_EQ(ovk_thread_error(), 0);
    // The refused second start passes no uninit function, yet the stop below still counts one run:
    // the arguments of the first start stay in force.
    EXPECT_EQ(ovk_thread_start(init_ok, nullptr, nullptr, nullptr), ALREADY_OV_INIT);
    EXPECT_EQ(call_answer(7), 7);

    EXPECT_EQ(ovk_thread_stop(), 0);
    EXPECT_EQ(ovk_thread_state(), (u32)KX_THREAD_STOPPED);
    EXPECT_EQ(g_uninit_runs.load(), 1);
    EXPECT_EQ(ovk_thread_error(), 0);
    EXPECT_EQ(call_answer(7), FRAME_NOT_RUNNING);
    EXPECT_EQ(ovk_post_message(init_ok, nullptr), FRAME_NOT_RUNNING);

    // A stopped thread can be started again, this time without an uninit function.
    ASSERT_EQ(ovk_thread_start(init_ok, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(call_answer(8), 8);
}

// The test thread is not the task-manager thread, so the timer calls and ovk_thread_fail are
// refused here although the thread is running. Posting is allowed from outside, and a null handler
// gets its own error code.
TEST_F(OvkThread, PostingTimersOnlyOnTheThread) {
    ASSERT_EQ(ovk_thread_start(init_ok, nullptr, nullptr, nullptr), 0);
    u32 id = 0;
    EXPECT_EQ(ovk_start_timer([](kx_dev_op *, i32, i16, u32, u32) { return 0; }, 1, 10, 0, 0, &id),
              FRAME_NOT_ON_THREAD);
    EXPECT_EQ(ovk_cancel_timer(1), FRAME_NOT_ON_THREAD);
    EXPECT_EQ(ovk_thread_fail(5), FRAME_NOT_ON_THREAD);
    EXPECT_FALSE(ovk_on_thread());
    EXPECT_EQ(ovk_post_message(nullptr, nullptr), INVALID_MSG_HANDLER);
}

struct timer_log {
    std::atomic<int> deliveries{0};
    std::atomic<i32> result{0};
    std::atomic<int> first_pass{0};
};
timer_log g_timer;

i32 on_zero_timer(kx_dev_op *, i32 result, i16, u32, u32) {
    ++g_timer.deliveries;
    g_timer.result = result;
    return 0;
}

// Starting a timer is refused off the thread, so the test sends this handler through a synchronous
// call and gets the return code of ovk_start_timer back as the call's result.
i32 h_start_zero_timer(void *c) {
    u32 id = 0;
    i32 rc = ovk_start_timer(on_zero_timer, 1, 0, 0, 0, &id);
    static_cast<ovk_call *>(c)->result = rc;
    kx_event_set(c);
    return 0;
}

TEST_F(OvkThread, TimerOfZeroIsDeliveredOnceAsExpiry) {
    // The fixture does not reset g_timer, so the count is cleared here before the thread starts.
    g_timer.deliveries = 0;
    ASSERT_EQ(ovk_thread_start(init_ok, nullptr, nullptr, nullptr), 0);
    ovk_call c{};
    ASSERT_EQ(ovk_sync_call(h_start_zero_timer, &c, &c.done_event, &c.result), 0);
    ASSERT_TRUE(wait_until([] { return g_timer.deliveries.load() > 0; }, 2000));
    // The pause gives a wrong second delivery time to show up. It also lets the callback store its
    // result, which it does after raising the count that ended the wait above.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_timer.deliveries.load(), 1);
    EXPECT_EQ(g_timer.result.load(), -1);
}

// ---- the busy slot ----

class OvkThreadConcurrency : public OvkThread {};

TEST_F(OvkThreadConcurrency, SecondCallerIsRefusedAtOnceAndTheSlotIsFreedAfterAnyResult) {
    ASSERT_EQ(ovk_thread_start(init_ok, nullptr, nullptr, nullptr), 0);
    // The start value is one that h_gated never answers, so the 0 expected later proves that the
    // call completed.
    std::atomic<i32> first{-12345};
    std::thread a([&] {
        ovk_call c{};
        first = ovk_sync_call(h_gated, &c, &c.done_event, &c.result);
    });
    // Once the handler has been entered, the first call surely holds the slot. Without this wait
    // the second call could win it and the first be refused.
    ASSERT_TRUE(wait_until([] { return g_entered.load() == 1; }));

    auto t0 = clock_type::now();
    EXPECT_EQ(call_answer(1), OVK_BUSY);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    EXPECT_LT(waited.count(), 1000); // refused, not queued behind the gated call

    g_gate = true;
    a.join();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(g_runs.load(), 1);

    // A failed call leaves the slot free, whatever its error.
    EXPECT_EQ(call_answer(1624), 1624);
    EXPECT_EQ(call_answer(-1), -1);
    EXPECT_EQ(call_answer(0), 0);
}

// Four threads make 200 calls each, 800 in all, and each expects its own answer: thread 2 asks for
// 3. An answer that reached the wrong caller would count as other, and so would an unexpected
// error.
TEST_F(OvkThreadConcurrency, RacingCallersEachRunOrAreRefusedAndNoneHangs) {
    ASSERT_EQ(ovk_thread_start(init_ok, nullptr, nullptr, nullptr), 0);
    std::atomic<int> ok{0}, busy{0}, other{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                i32 rc = call_answer(t + 1);
                if (rc == t + 1)
                    ++ok;
                else if (rc == OVK_BUSY)
                    ++busy;
                else
                    ++other;
            }
        });
    for (auto &c : callers)
        c.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ok.load() + busy.load(), 800);
    EXPECT_GT(ok.load(), 0);
    EXPECT_EQ(call_answer(9), 9); // the slot is free afterwards
}

// ---- a thread that ends under a waiting caller ----

i32 h_noop(void *) {
    return 0;
}

// Blocks the thread until the gate opens, then makes its loop fail.
i32 h_block_then_fail(void *) {
    ++g_entered;
    wait_until([] { return g_gate.load(); });
    // This has to run on the thread itself, which is why it sits in a posted handler. The handler
    // still returns 0, so the error 4321 comes from this call alone.
    ovk_thread_fail(4321);
    return 0;
}

TEST_F(OvkThreadConcurrency, CallQueuedWhenTheThreadFailsIsCompletedWithItsError) {
    ASSERT_EQ(ovk_thread_start(init_ok, nullptr, count_uninit, nullptr), 0);
    ASSERT_EQ(ovk_post_message(h_block_then_fail, nullptr), 0);
    ASSERT_TRUE(wait_until([] { return g_entered.load() == 1; }));
    // Nine more commands fill the loop's batch of ten, so the call below is
    // still queued when the loop ends.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(ovk_post_message(h_noop, nullptr), 0);
    std::atomic<bool> returned{false};
    std::atomic<i32> rc{0};
    std::thread b([&] {
        ovk_call c{};
        // h_gated raises g_runs if it ever runs, so the 0 expected below shows that the queued
        // call was completed without its handler.
        rc = ovk_sync_call(h_gated, &c, &c.done_event, &c.result);
        returned = true;
    });
    // Gives the caller time to queue its call while the thread is still blocked at the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    g_gate = true;
    ASSERT_TRUE(wait_until([&] { return returned.load(); }));
    b.join();
    // Completed with the thread's error (or refused, had it come after the end).
    EXPECT_TRUE(rc.load() == 4321 || rc.load() == FRAME_NOT_RUNNING) << rc.load();
    EXPECT_EQ(g_runs.load(), 0);
    // The waiting caller may be released before the thread has finished ending, so the state is
    // polled and not read once.
    ASSERT_TRUE(wait_until([] { return ovk_thread_state() == KX_THREAD_STOPPED; }));
    EXPECT_EQ(ovk_thread_error(), 4321);
    EXPECT_EQ(g_uninit_runs.load(), 1);
    EXPECT_EQ(call_answer(1), FRAME_NOT_RUNNING);
    EXPECT_EQ(ovk_post_message(h_noop, nullptr), FRAME_NOT_RUNNING);
}

} // namespace
