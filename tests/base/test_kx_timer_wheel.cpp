#include "base/kx_timer_wheel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/kx_time.h"

namespace {

u32 g_tick = 0;
u32 fake_tick() {
    return g_tick;
}

struct KxTimerWheel : ::testing::Test {
    kx_timer_wheel w;
    std::vector<kx_msg> msgs = std::vector<kx_msg>(64);

    void start(u32 tick, u32 nodes = 256) {
        g_tick = tick;
        kx_time_set_tick_source(fake_tick);
        ASSERT_EQ(kx_timer_wheel_init(&w, nodes), 0);
        for (size_t i = 0; i < msgs.size(); ++i) {
            std::memset(&msgs[i], 0, sizeof(kx_msg));
            msgs[i].id = (u32)i + 1;
        }
    }
    void TearDown() override {
        kx_timer_wheel_uninit(&w);
        kx_time_set_tick_source(nullptr);
    }
    void advance(u32 ms) {
        g_tick += ms;
        kx_timer_wheel_tick(&w);
    }
    std::vector<u32> expire() {
        kx_msg_list out;
        kx_msg_list_init(&out);
        EXPECT_EQ(kx_timer_wheel_expire(&w, &out), 0);
        std::vector<u32> ids;
        while (kx_msg *m = kx_msg_list_pop_front(&out))
            ids.push_back(m->id);
        return ids;
    }
    i16 add(u32 timeout, size_t i) {
        i16 slot = -3;
        EXPECT_EQ(kx_timer_wheel_add(&w, timeout, &msgs[i], &slot), 0);
        return slot;
    }
};

TEST_F(KxTimerWheel, FilingCountsTheTenMsBoundariesFromTheClock) {
    struct Case {
        u32 clock, timeout, pending_ms;
        i32 slot;
        u32 laps;
    } cases[] = {
        {1004, 15, 0, 1, 0},    // floor((15 + 4) / 10)
        {1005, 15, 0, 2, 0},    // floor((15 + 5) / 10)
        {1000, 0, 0, 0, 0},     // a 0 ms timer lands where the wheel stands
        {1000, 0, 30, 3, 0},    // ... plus what is pending
        {1000, 2500, 0, 50, 2}, // 250 ticks: slot +50, two laps
        {1003, 990, 0, 99, 0},  // floor(993 / 10)
        {1003, 997, 0, 0, 1},   // exactly one lap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout);
        start(c.clock);
        if (c.pending_ms) advance(c.pending_ms);
        EXPECT_EQ(add(c.timeout, 0), c.slot);
        ASSERT_NE(msgs[0].node, nullptr);
        EXPECT_EQ(msgs[0].node->laps, c.laps);
        kx_timer_wheel_uninit(&w);
    }
    start(0);
}

TEST_F(KxTimerWheel, LongTimerIsDueExactlyAtItsDistanceByStepsOrByOneCatchUp) {
    // One pass per 10 ms: nothing until the 250th pass.
    start(5000);
    add(2500, 0);
    for (int pass = 1; pass < 250; ++pass) {
        advance(10);
        ASSERT_TRUE(expire().empty()) << "pass " << pass;
    }
    advance(10);
    EXPECT_EQ(expire(), std::vector<u32>{1});
    kx_timer_wheel_uninit(&w);

    // A thread blocked for 2.5 s: the pass that reaches distance 250 expires it.
    start(5000);
    add(2500, 0);
    advance(2490);
    EXPECT_TRUE(expire().empty());
    advance(10);
    EXPECT_EQ(expire(), std::vector<u32>{1});
    kx_timer_wheel_uninit(&w);

    start(5000);
    add(2500, 0);
    advance(2500);
    EXPECT_EQ(expire(), std::vector<u32>{1});
}

TEST_F(KxTimerWheel, CatchUpPassExpiresEverythingDueAndKeepsTheRestInOrder) {
    start(10000);
    const u32 timeouts[] = {10, 990, 1000, 1500, 2490, 2500, 2510, 3500, 0};
    for (size_t i = 0; i < std::size(timeouts); ++i)
        add(timeouts[i], i);
    advance(2500);
    // Slot order from the current slot, then chain order within a slot.
    std::vector<u32> first = expire();
    EXPECT_EQ(first, (std::vector<u32>{9, 3, 1, 5, 4, 6, 2}));
    advance(10);
    EXPECT_EQ(expire(), std::vector<u32>{7});
    advance(990);
    EXPECT_EQ(expire(), std::vector<u32>{8});
}

// Each message must come out in the first pass whose tick count reaches its
// due tick, never earlier and never a pass late, whatever the step sizes, across
// the u32 wrap and with the tick stepping backwards now and then.
TEST_F(KxTimerWheel, MatchesTheTickModelAcrossWrapJumpsAndBackwardSteps) {
    const u32 base = 0xFFFFFF00u - 7;
    start(base, 4);
    std::mt19937 rng(12345);
    u64 a = base; // absolute ms, never wraps
    const u64 sub0 = base % 10;
    auto ticks_at = [&](u64 ms) { return (ms - base + sub0) / 10; };
    struct Live {
        u64 due;
        bool out;
    };
    std::vector<Live> live(msgs.size(), Live{0, true});
    u32 expired_total = 0;
    for (int pass = 0; pass < 3000; ++pass) {
        u32 r = rng() % 100;
        if (r < 3) {
            g_tick = (u32)a - 1 - rng() % 50; // behind the clock: ignored
            kx_timer_wheel_tick(&w);
            ASSERT_EQ(kx_timer_wheel_clock(&w), (u32)a);
        } else {
            u32 step = r < 8 ? 500 + rng() % 4000 : rng() % 25;
            a += step;
            g_tick = (u32)a;
            kx_timer_wheel_tick(&w);
        }
        for (int k = 0; k < 2; ++k) {
            size_t i = rng() % msgs.size();
            if (!live[i].out) continue;
            u32 t = rng() % 3 == 0 ? rng() % 30 : rng() % 5000;
            add(t, i);
            live[i] = Live{ticks_at(a + t), false};
        }
        std::vector<u32> out = expire();
        u64 now_ticks = ticks_at(a);
        for (u32 id : out) {
            Live &l = live[id - 1];
            ASSERT_FALSE(l.out);
            ASSERT_LE(l.due, now_ticks) << "early, pass " << pass;
            l.out = true;
            ++expired_total;
        }
        for (size_t i = 0; i < live.size(); ++i) {
            if (!live[i].out) {
                ASSERT_GT(live[i].due, now_ticks) << "late: id " << i + 1 << " pass " << pass;
            }
        }
    }
    EXPECT_GT(expired_total, 1000u);
    EXPECT_LT((u32)a, base); // the tick did wrap
}

TEST_F(KxTimerWheel, BackwardStepChangesNothing) {
    start(2000);
    add(50, 0);
    advance(30);
    u32 pending = w.pending, clock = w.clock;
    g_tick = 1000;
    kx_timer_wheel_tick(&w);
    EXPECT_EQ(w.pending, pending);
    EXPECT_EQ(w.clock, clock);
    EXPECT_TRUE(expire().empty());
    EXPECT_EQ(msgs[0].where, KX_IN_WHEEL);
    g_tick = clock + 20;
    kx_timer_wheel_tick(&w);
    EXPECT_EQ(expire(), std::vector<u32>{1});
}

TEST_F(KxTimerWheel, RemovalMergesLapsAndSearchesAsAsked) {
    start(0);
    add(2000, 0); // slot 0, 2 laps
    add(5000, 1); // slot 0, 5 laps: stored as 3 after the first node
    ASSERT_EQ(w.slots[0]->next->laps, 3u);
    add(KX_TIMEOUT_NONE, 2);
    EXPECT_EQ(msgs[2].slot, -1);

    kx_msg *found = nullptr;
    EXPECT_EQ(kx_timer_wheel_remove(&w, &msgs[0], kx_msg_same_id, 0, &found), 0);
    EXPECT_EQ(found, &msgs[0]);
    ASSERT_NE(w.slots[0], nullptr);
    EXPECT_EQ(w.slots[0]->laps, 5u);
    EXPECT_EQ(w.slots[0]->next, nullptr);

    // -2: every slot, then the untimed list.
    EXPECT_EQ(kx_timer_wheel_remove(&w, &msgs[2], kx_msg_same_id, -2, &found), 0);
    EXPECT_EQ(found, &msgs[2]);
    EXPECT_EQ(w.untimed.count, 0u);

    // Absent ids and bad slots.
    EXPECT_EQ(kx_timer_wheel_remove(&w, &msgs[7], kx_msg_same_id, -2, &found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(kx_timer_wheel_remove(&w, &msgs[1], kx_msg_same_id, 100, &found),
              INVALID_TIMER_INDEX);
    EXPECT_EQ(kx_timer_wheel_remove(&w, &msgs[1], kx_msg_same_id, -3, &found), INVALID_TIMER_INDEX);

    // The kept message still expires on time after the merge.
    advance(4990);
    EXPECT_TRUE(expire().empty());
    advance(10);
    EXPECT_EQ(expire(), std::vector<u32>{2});
}

// Without a place for the match every matching message leaves, and the nodes
// they emptied (borrowed from the allocator here) are not read once freed.
TEST_F(KxTimerWheel, RemovalWithoutFoundTakesEveryMatchAndFreesEmptiedNodes) {
    start(0, 0);
    msgs[1].id = msgs[0].id;
    msgs[3].id = msgs[0].id;
    add(1000, 0); // slot 0, its own node
    add(3000, 1); // slot 0, a later node
    add(3000, 2); // shares that node, stays
    add(50, 3);   // slot 5, its own node
    ASSERT_EQ(w.heap_nodes, 3u);
    EXPECT_EQ(kx_timer_wheel_remove(&w, &msgs[0], kx_msg_same_id, -2, nullptr), 0);
    EXPECT_EQ(w.heap_nodes, 1u);
    EXPECT_EQ(w.slots[5], nullptr);
    for (size_t i : {0, 1, 3})
        EXPECT_EQ(msgs[i].node, nullptr);
    advance(3000);
    EXPECT_EQ(expire(), std::vector<u32>{3});
}

TEST_F(KxTimerWheel, NodePoolFallsBackToTheAllocatorAndReturnsEverything) {
    start(0, 2);
    for (size_t i = 0; i < 6; ++i)
        add((u32)(1000 * (i + 1)), i); // one slot, six lap counts
    EXPECT_EQ(w.heap_nodes, 4u);
    for (size_t i = 0; i < 6; ++i)
        kx_timer_wheel_unlink(&w, &msgs[i]);
    EXPECT_EQ(w.heap_nodes, 0u);
    EXPECT_EQ(w.slots[0], nullptr);
}

} // namespace
