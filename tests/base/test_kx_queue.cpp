// The pooled ring queue: room and growth errors, first-in-first-out order across
// growth and shrinking, the fill-level adaptation, and one pusher with one popper
// on two threads.
#include "base/kx_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

void *tag(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

// Nodes in the closed ring, walking from the head; 0 when the walk does not
// come back within limit steps.
u32 ring_nodes(const kx_queue &q, u32 limit = 70000) {
    u32 n = 0;
    const kx_queue_node *node = q.head;
    do {
        node = node->next;
        if (++n > limit) return 0;
    } while (node != q.head);
    return n;
}

// The ring's shape matches its counts: two spare nodes plus the ring size, no
// more items than the ring holds, and the tail is the newest item's node.
void expect_shape(const kx_queue &q) {
    i32 n = kx_queue_ring_size(&q);
    i32 s = kx_queue_item_count(&q);
    EXPECT_GE(s, 0);
    EXPECT_LE(s, n);
    EXPECT_EQ(ring_nodes(q), (u32)(n + 2));
    const kx_queue_node *last = q.head->next;
    for (i32 i = 0; i < s; ++i)
        last = last->next;
    EXPECT_EQ(last, q.tail);
}

class KxQueue : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(kx_queue_pool_init(), 0); }
    void TearDown() override {
        if (inited_) {
            EXPECT_EQ(kx_queue_uninit(&q_), 0);
        }
    }
    void init(u32 capacity) {
        ASSERT_EQ(kx_queue_init(&q_, capacity), 0);
        inited_ = true;
    }
    uintptr_t pop() {
        void *item = tag(0xdead);
        EXPECT_EQ(kx_queue_pop(&q_, &item), 0);
        return reinterpret_cast<uintptr_t>(item);
    }
    kx_queue q_{};
    bool inited_ = false;
};

TEST_F(KxQueue, UnreservedRingRefusesPushButGrowsOnPushGrow) {
    init(10);
    EXPECT_EQ(kx_queue_ring_size(&q_), 0);
    EXPECT_EQ(kx_queue_push(&q_, tag(1)), QUEUE_NO_ROOM);
    EXPECT_EQ(kx_queue_item_count(&q_), 0);
    ASSERT_EQ(kx_queue_push_grow(&q_, tag(1)), 0);
    ASSERT_EQ(kx_queue_push_grow(&q_, tag(2)), 0);
    EXPECT_EQ(kx_queue_ring_size(&q_), 2);
    expect_shape(q_);
    EXPECT_EQ(pop(), 1u);
    EXPECT_EQ(pop(), 2u);
    EXPECT_EQ(pop(), 0u); // empty: null item, success
    expect_shape(q_);
}

TEST_F(KxQueue, ReservedRingHoldsExactlyItsSize) {
    init(2);
    ASSERT_EQ(kx_queue_reserve(&q_, 16), 0);
    EXPECT_EQ(q_.capacity, 16);
    for (uintptr_t i = 1; i <= 16; ++i)
        ASSERT_EQ(kx_queue_push(&q_, tag(i)), 0) << i;
    EXPECT_EQ(kx_queue_push(&q_, tag(17)), QUEUE_NO_ROOM);
    expect_shape(q_);
    for (uintptr_t i = 1; i <= 16; ++i)
        ASSERT_EQ(pop(), i);
    // The ring is reused in place: the same 16 pushes fit again.
    for (uintptr_t i = 1; i <= 16; ++i)
        ASSERT_EQ(kx_queue_push(&q_, tag(i)), 0) << i;
    EXPECT_EQ(kx_queue_ring_size(&q_), 16);
}

TEST_F(KxQueue, ReserveBelowTwoAndAboveTheLimit) {
    init(0);
    EXPECT_EQ(q_.capacity, 2);
    ASSERT_EQ(kx_queue_reserve(&q_, 0), 0);
    EXPECT_EQ(kx_queue_ring_size(&q_), 2);
    EXPECT_EQ(kx_queue_reserve(&q_, KX_QUEUE_MAX_RING + 1u), QUEUE_NO_ROOM);
    EXPECT_EQ(kx_queue_ring_size(&q_), 2);
    expect_shape(q_);
}

TEST_F(KxQueue, PushGrowStopsAtTheSixteenBitLimit) {
    init(2);
    for (u32 i = 0; i < KX_QUEUE_MAX_RING; ++i)
        ASSERT_EQ(kx_queue_push_grow(&q_, tag(i + 1)), 0) << i;
    EXPECT_EQ(kx_queue_item_count(&q_), KX_QUEUE_MAX_RING);
    EXPECT_EQ(kx_queue_push_grow(&q_, tag(0)), QUEUE_NO_ROOM);
    EXPECT_EQ(kx_queue_push(&q_, tag(0)), QUEUE_NO_ROOM);
    EXPECT_EQ(kx_queue_item_count(&q_), KX_QUEUE_MAX_RING);
    expect_shape(q_);
    for (u32 i = 0; i < KX_QUEUE_MAX_RING; ++i)
        ASSERT_EQ(pop(), i + 1);
    EXPECT_EQ(kx_queue_item_count(&q_), 0);
    expect_shape(q_);
}

TEST_F(KxQueue, KeptNearlyFullTheRingGrowsByHalf) {
    init(16);
    ASSERT_EQ(kx_queue_reserve(&q_, 16), 0);
    uintptr_t next_in = 1, next_out = 1;
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
    for (int call = 1; call <= 12; ++call) {
        ASSERT_EQ(pop(), next_out++);
        ASSERT_EQ(kx_queue_adapt(&q_), 0);
        EXPECT_EQ(kx_queue_ring_size(&q_), call < 12 ? 16 : 24) << call;
        ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
    }
    expect_shape(q_);
    while (kx_queue_item_count(&q_) > 0)
        ASSERT_EQ(pop(), next_out++);
    EXPECT_EQ(next_out, next_in);
}

TEST_F(KxQueue, KeptUnderHalfFullTheRingHalvesThenFreesOneNodePerPop) {
    init(16);
    ASSERT_EQ(kx_queue_reserve(&q_, 16), 0);
    uintptr_t next_in = 1, next_out = 1;
    ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
    ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
    for (int call = 1; call <= 12; ++call) {
        ASSERT_EQ(pop(), next_out++);
        EXPECT_EQ(kx_queue_ring_size(&q_), 16) << call;
        ASSERT_EQ(kx_queue_adapt(&q_), 0);
        ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
    }
    EXPECT_EQ(q_.capacity - q_.capacity_reduction, 8);
    for (i32 expected = 15; expected >= 8; --expected) {
        ASSERT_EQ(pop(), next_out++);
        EXPECT_EQ(kx_queue_ring_size(&q_), expected);
        expect_shape(q_);
        ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
    }
    ASSERT_EQ(pop(), next_out++);
    EXPECT_EQ(kx_queue_ring_size(&q_), 8); // fits now: the ring advances again
}

TEST_F(KxQueue, TrimAfterPushesFreesSurplusAfterTheTail) {
    init(32);
    ASSERT_EQ(kx_queue_reserve(&q_, 32), 0);
    uintptr_t next_in = 1, next_out = 1;
    for (int call = 1; call <= 12; ++call) {
        ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
        ASSERT_EQ(kx_queue_trim(&q_), 0);
        EXPECT_EQ(kx_queue_ring_size(&q_), call < 12 ? 32 : 16) << call;
        ASSERT_EQ(pop(), next_out++);
    }
    EXPECT_EQ(q_.capacity - q_.capacity_reduction, 16);
    expect_shape(q_);
    // A half-full push resets the streak.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(kx_queue_push(&q_, tag(next_in++)), 0);
    ASSERT_EQ(kx_queue_trim(&q_), 0);
    EXPECT_EQ(q_.shrink_streak, 0);
    while (kx_queue_item_count(&q_) > 0)
        ASSERT_EQ(pop(), next_out++);
    EXPECT_EQ(next_out, next_in);
}

TEST_F(KxQueue, ShrinkNeverFreesNodesHoldingItems) {
    init(2);
    for (uintptr_t i = 1; i <= 10; ++i)
        ASSERT_EQ(kx_queue_push_grow(&q_, tag(i)), 0);
    ASSERT_EQ(kx_queue_reserve(&q_, 20), 0); // ring 20, 10 items, usable 20
    q_.capacity = 3;                         // usable now below the item count
    ASSERT_EQ(kx_queue_shrink(&q_), 0);
    EXPECT_EQ(kx_queue_ring_size(&q_), 10);
    expect_shape(q_);
    for (uintptr_t i = 1; i <= 10; ++i)
        ASSERT_EQ(pop(), i);
}

// A random mix of every operation against a model: items come out in the order
// they went in and the ring's shape matches its counts after each step.
TEST_F(KxQueue, RandomOperationsKeepOrderAndShape) {
    init(4);
    ASSERT_EQ(kx_queue_reserve(&q_, 4), 0);
    std::mt19937 rng(12345);
    std::deque<uintptr_t> model;
    uintptr_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        u32 op = rng() % 100;
        if (op < 30) {
            i32 err = kx_queue_push(&q_, tag(next));
            if (kx_queue_item_count(&q_) > (i32)model.size()) {
                ASSERT_EQ(err, 0);
                model.push_back(next++);
            } else {
                ASSERT_EQ(err, QUEUE_NO_ROOM);
            }
            ASSERT_EQ(kx_queue_trim(&q_), 0);
        } else if (op < 50) {
            ASSERT_EQ(kx_queue_push_grow(&q_, tag(next)), 0);
            model.push_back(next++);
        } else if (op < 85) {
            void *item = tag(1);
            ASSERT_EQ(op < 70 ? kx_queue_pop(&q_, &item) : kx_queue_pop_keep(&q_, &item), 0);
            if (model.empty()) {
                ASSERT_EQ(item, nullptr);
            } else {
                ASSERT_EQ(item, tag(model.front()));
                model.pop_front();
            }
            ASSERT_EQ(kx_queue_adapt(&q_), 0);
        } else if (op < 90) {
            ASSERT_EQ(kx_queue_reserve(&q_, rng() % 40), 0);
        } else {
            ASSERT_EQ(kx_queue_shrink(&q_), 0);
        }
        ASSERT_EQ(kx_queue_item_count(&q_), (i32)model.size());
        expect_shape(q_);
        if (HasFailure()) FAIL() << "at step " << step;
    }
}

// One thread pushes (growing and trimming), the other pops (shrinking and
// adapting): every item arrives once, in order. Each wait is bounded.
TEST(KxQueueRing, ConcurrentPusherAndPopperKeepOrder) {
    ASSERT_EQ(kx_queue_pool_init(), 0);
    kx_queue q{};
    ASSERT_EQ(kx_queue_init(&q, 4), 0);
    ASSERT_EQ(kx_queue_reserve(&q, 4), 0);
    constexpr uintptr_t N = 100000;
    // Each side sleeps a moment while the ring is full or empty. A yield would
    // hand a loaded core to whatever else is runnable for a whole time slice,
    // tens of thousands of times over; a sleeper is woken ahead of them. The
    // bound only guards a hang, and stops short of the runner's own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(20)); };
    std::atomic<bool> timed_out{false};

    std::thread producer([&] {
        std::mt19937 rng(7);
        for (uintptr_t i = 1; i <= N;) {
            if (timed_out || std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                return;
            }
            bool grow = rng() % 4 == 0;
            i32 err = grow ? kx_queue_push_grow(&q, tag(i)) : kx_queue_push(&q, tag(i));
            if (err == 0) {
                ++i;
                kx_queue_trim(&q);
            } else if (err == QUEUE_NO_ROOM) {
                pause();
            } else {
                ADD_FAILURE() << "push error " << err;
                return;
            }
        }
    });

    uintptr_t expected = 1;
    std::mt19937 rng(9);
    while (expected <= N && !timed_out) {
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            break;
        }
        void *item = nullptr;
        i32 err = rng() % 3 == 0 ? kx_queue_pop_keep(&q, &item) : kx_queue_pop(&q, &item);
        if (err != 0) {
            ADD_FAILURE() << "pop error " << err;
            timed_out = true; // stops the producer too
            break;
        }
        if (item == nullptr) {
            pause();
            continue;
        }
        if (item != tag(expected)) {
            ADD_FAILURE() << "expected " << expected << ", got " << (uintptr_t)item;
            timed_out = true;
            break;
        }
        ++expected;
        kx_queue_adapt(&q);
    }
    producer.join();
    EXPECT_FALSE(timed_out) << "stopped at item " << expected;
    EXPECT_EQ(expected, N + 1);
    EXPECT_EQ(kx_queue_item_count(&q), 0);
    expect_shape(q);
    EXPECT_EQ(kx_queue_uninit(&q), 0);
}

TEST_F(KxQueue, WithoutThePoolInitFails) {
    ASSERT_EQ(kx_queue_pool_uninit(), 0);
    EXPECT_EQ(kx_queue_init(&q_, 4), -1);
    EXPECT_EQ(kx_queue_push(&q_, tag(1)), INVALID_ARGUMENT);
    ASSERT_EQ(kx_queue_pool_init(), 0);
    init(4);
    EXPECT_EQ(kx_queue_push_grow(&q_, tag(1)), 0);
}

} // namespace
