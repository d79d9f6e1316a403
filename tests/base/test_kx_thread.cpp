#include "base/kx_thread.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

i64 ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct StackUser {
    std::atomic<u32> sum{0};
};

void use_stack(void *arg) {
    // More than the 4 KiB asked for: the stack size is a minimum of 64 KiB.
    volatile u8 big[40 * 1024];
    for (size_t i = 0; i < sizeof big; i += 512)
        big[i] = (u8)i;
    u32 s = 0;
    for (size_t i = 0; i < sizeof big; i += 512)
        s += big[i];
    static_cast<StackUser *>(arg)->sum = s + 1;
}

TEST(KxThread, SmallStackRequestsAreRaisedToAMinimum) {
    StackUser u;
    kx_thread *t = nullptr;
    ASSERT_EQ(kx_create_thread(use_stack, 4096, &u, &t), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kx_thread_join(t), 0);
    EXPECT_NE(u.sum.load(), 0u);
    EXPECT_EQ(kx_create_thread(nullptr, 0, &u, &t), INVALID_ARGUMENT);
    EXPECT_EQ(t, nullptr);
}

i32 refuse_all(kx_thread_entry, u32, void *) {
    return EAGAIN;
}

TEST(KxThread, ThreadThatCannotBeMadeGivesTheErrorAndNoHandle) {
    StackUser u;
    kx_thread *t = reinterpret_cast<kx_thread *>(&u); // must come back null
    kx_thread_set_create_hook(refuse_all);
    EXPECT_EQ(kx_create_thread(use_stack, 0, &u, &t), EAGAIN);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(kx_create_thread(use_stack, 0, &u, nullptr), EAGAIN); // detached
    kx_thread_set_create_hook(nullptr);
    kx_sleep(20);
    EXPECT_EQ(u.sum.load(), 0u); // the entry never ran
}

TEST(KxThread, EventsResetAsTheirKindSays) {
    kx_handle a = KX_INVALID_HANDLE, m = KX_INVALID_HANDLE, copy = KX_INVALID_HANDLE;
    ASSERT_EQ(kx_event_create(&a), 0);
    ASSERT_EQ(kx_event_create_manual(&m, &copy), 0);
    EXPECT_EQ(copy, m);
    EXPECT_EQ(kx_event_create_manual(&m, nullptr), INVALID_ARGUMENT);
    EXPECT_FALSE(kx_event_is_manual(a));
    EXPECT_TRUE(kx_event_is_manual(m));

    // Auto-reset: two sets, one wake; the waiter consumes it.
    EXPECT_EQ(kx_event_wait_for(&a, 0), KX_WAIT_TIMEOUT);
    kx_event_set_handle(a);
    kx_event_set_handle(a);
    EXPECT_EQ(kx_event_wait_for(&a, 0), 0);
    EXPECT_EQ(kx_event_wait_for(&a, 0), KX_WAIT_TIMEOUT);

    // Manual: stays set for every waiter until reset.
    struct {
        kx_handle ev;
        i32 other;
    } record{m, 5};
    EXPECT_EQ(kx_event_set(&record), 0);
    EXPECT_EQ(kx_event_wait_for(&m, 0), 0);
    EXPECT_EQ(kx_event_wait(&m), 0);
    EXPECT_EQ(kx_event_reset_handle(m), 0);
    EXPECT_EQ(kx_event_wait_for(&m, 0), KX_WAIT_TIMEOUT);

    // A timed wait waits about as long as asked.
    auto t0 = Clock::now();
    EXPECT_EQ(kx_event_wait_for(&a, 30), KX_WAIT_TIMEOUT);
    EXPECT_GE(ms_since(t0), 25);

    EXPECT_EQ(kx_event_close(&a), 0);
    EXPECT_EQ(a, KX_INVALID_HANDLE);
    EXPECT_EQ(kx_event_close(&m), 0);
}

struct Worker {
    kx_thread_state state{KX_THREAD_STARTING};
    kx_handle wake = KX_INVALID_HANDLE;
    bool answer = true;
};

// A worker loop that sleeps on its notice without time-out.
void worker_body(void *arg) {
    Worker *w = static_cast<Worker *>(arg);
    w->state.store(KX_THREAD_RUNNING);
    while (w->state.load() == KX_THREAD_RUNNING)
        kx_event_wait(&w->wake);
    if (!w->answer) return; // never reports 4
    w->state.store(KX_THREAD_STOPPING);
    kx_thread_set_stopped(&w->state);
}

TEST(KxThread, StopProtocolWakesTheThreadAndIsBounded) {
    struct Case {
        bool answer;
        u32 polls;
        i64 min_ms, max_ms;
    } cases[] = {
        {true, 500, 0, 1000}, // woken through its notice, answers at once
        {false, 5, 90, 2000}, // never answers: the owner gives up after its polls
    };
    for (const Case &c : cases) {
        Worker w;
        w.answer = c.answer;
        ASSERT_EQ(kx_event_create(&w.wake), 0);
        kx_thread *t = nullptr;
        ASSERT_EQ(kx_create_thread(worker_body, 0, &w, &t), 0);
        while (w.state.load() == KX_THREAD_STARTING)
            kx_sleep(1);
        auto t0 = Clock::now();
        EXPECT_EQ(kx_thread_wait_stopped_for(&w.state, &w.wake, c.polls), 0);
        i64 took = ms_since(t0);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LT(took, c.max_ms);
        EXPECT_EQ(w.state.load(), c.answer ? KX_THREAD_STOPPED : KX_THREAD_STOP_REQUESTED);
        kx_thread_join(t);
        kx_event_close(&w.wake);
    }
}

// One step of an owner's polling wait: over as soon as the thread writes the
// word, else when its time is up.
TEST(KxThread, StateWaitEndsWhenTheWordIsWrittenOrItsTimeIsUp) {
    struct Case {
        u32 start;     // the word when the wait begins
        i64 write_ms;  // when another thread writes 1 (-1: never)
        u32 wait_ms;
        u32 expect;
        i64 min_ms, max_ms;
    } cases[] = {
        {KX_THREAD_RUNNING, -1, 5000, KX_THREAD_RUNNING, 0, 1000},  // not the word seen: at once
        {KX_THREAD_STARTING, -1, 60, KX_THREAD_STARTING, 55, 2000}, // nobody writes: the full step
        {KX_THREAD_STARTING, 20, 5000, KX_THREAD_RUNNING, 15, 2000}, // written: long before 5 s
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.write_ms);
        kx_thread_state word{c.start};
        kx_thread *writer = nullptr;
        struct Arg {
            kx_thread_state *word;
            i64 after_ms;
        } arg{&word, c.write_ms};
        // Timed from before the writer starts: its sleep then lies wholly
        // inside the measure, however late this thread runs again.
        auto t0 = Clock::now();
        if (c.write_ms >= 0) {
            ASSERT_EQ(kx_create_thread(
                          [](void *p) {
                              auto *a = static_cast<Arg *>(p);
                              kx_sleep((u32)a->after_ms);
                              kx_thread_state_set(a->word, KX_THREAD_RUNNING);
                          },
                          0, &arg, &writer),
                      0);
        }
        EXPECT_EQ(kx_thread_state_wait(&word, KX_THREAD_STARTING, c.wait_ms), c.expect);
        i64 took = ms_since(t0);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LT(took, c.max_ms);
        if (writer) kx_thread_join(writer);
    }
}

TEST(KxThread, StopOfAThreadThatAlreadyEndedReturnsAtOnce) {
    // The thread ended by itself (an error): the owner must not write 2 over
    // its 4 and then wait for a word that nobody will write.
    kx_thread_state s{KX_THREAD_STOPPED};
    auto t0 = Clock::now();
    EXPECT_EQ(kx_thread_wait_stopped(&s, nullptr), 0);
    EXPECT_LT(ms_since(t0), 1000); // a wait for the word would last 500 polls of 20 ms
    EXPECT_EQ(s.load(), KX_THREAD_STOPPED);
}

TEST(KxThread, NoticeQueueMirrorsItsFillStateInTheNotice) {
    kx_notice_queue q;
    ASSERT_EQ(kx_notice_queue_init(&q, 2), 0);
    EXPECT_EQ(q.wait_handle, q.notice);

    // Popping an empty queue: null, and the notice left as it was.
    void *item = &q;
    kx_event_set_handle(q.notice);
    EXPECT_EQ(kx_notice_queue_pop(&q, &item), 0);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(kx_event_wait_for(&q.notice, 0), 0);
    kx_event_reset_handle(q.notice);

    // Growth keeps the order; the notice stays set while items remain.
    std::vector<int> vals(40);
    for (int &v : vals)
        ASSERT_EQ(kx_notice_queue_push(&q, &v), 0);
    EXPECT_EQ(kx_notice_queue_size(&q), 40u);
    for (size_t i = 0; i < vals.size(); ++i) {
        EXPECT_EQ(kx_event_wait_for(&q.notice, 0), 0);
        ASSERT_EQ(kx_notice_queue_pop(&q, &item), 0);
        ASSERT_EQ(item, &vals[i]);
    }
    // Popping the last item reset it.
    EXPECT_EQ(kx_event_wait_for(&q.notice, 0), KX_WAIT_TIMEOUT);
    kx_notice_queue_uninit(&q);
}

struct Pipe {
    kx_notice_queue q;
    std::vector<u32> values;
};

void producer(void *arg) {
    Pipe *p = static_cast<Pipe *>(arg);
    for (u32 &v : p->values)
        kx_notice_queue_push(&p->q, &v);
}

TEST(KxThreadConcurrency, NoticeQueueCarriesItemsBetweenThreadsInOrder) {
    Pipe p;
    p.values.resize(20000);
    for (u32 i = 0; i < p.values.size(); ++i)
        p.values[i] = i;
    ASSERT_EQ(kx_notice_queue_init(&p.q, 16), 0);
    kx_thread *t = nullptr;
    ASSERT_EQ(kx_create_thread(producer, 0, &p, &t), 0);
    u32 next = 0;
    auto t0 = Clock::now();
    while (next < p.values.size() && ms_since(t0) < 5000) {
        // A consumer that sleeps on the notice never misses an item.
        if (kx_event_wait_for(&p.q.wait_handle, 1000) != 0) break;
        void *item = nullptr;
        while (kx_notice_queue_pop(&p.q, &item) == 0 && item) {
            ASSERT_EQ(*static_cast<u32 *>(item), next);
            ++next;
        }
    }
    kx_thread_join(t);
    EXPECT_EQ(next, p.values.size());
    kx_notice_queue_uninit(&p.q);
}

struct CondPool {
    kx_lock lock;
    kx_cond cond;
    int free_items = 0;
    std::atomic<int> served{0};
};

// Takes one item 50 times, waiting for the cond (without the lock) when none is free.
void cond_taker(void *arg) {
    CondPool *c = static_cast<CondPool *>(arg);
    for (int n = 0; n < 50; ++n) {
        for (;;) {
            kx_lock_enter(&c->lock);
            if (c->free_items > 0) {
                --c->free_items;
                bool more = c->free_items > 0;
                kx_lock_leave(&c->lock);
                if (more) kx_cond_signal(&c->cond);
                break;
            }
            kx_lock_leave(&c->lock);
            kx_cond_wait(&c->cond, &c->lock);
        }
        kx_lock_enter(&c->lock);
        ++c->free_items;
        kx_lock_leave(&c->lock);
        kx_cond_signal(&c->cond);
        c->served++;
    }
}

TEST(KxThreadConcurrency, CondWakesWaitersForAFreeListWithoutLosingWakeUps) {
    CondPool c;
    kx_lock_init(&c.lock);
    ASSERT_EQ(kx_cond_init(&c.cond), 0);
    c.free_items = 2;
    std::vector<kx_thread *> ts(6);
    for (auto &t : ts)
        ASSERT_EQ(kx_create_thread(cond_taker, 0, &c, &t), 0);
    for (auto *t : ts)
        kx_thread_join(t);
    EXPECT_EQ(c.served.load(), 300);
    EXPECT_EQ(c.free_items, 2);
    // The lock is recursive.
    kx_lock_enter(&c.lock);
    kx_lock_enter(&c.lock);
    kx_lock_leave(&c.lock);
    kx_lock_leave(&c.lock);
    kx_cond_destroy(&c.cond);
    kx_lock_destroy(&c.lock);
}

TEST(KxThread, UserInterfaceWrappersAcceptNull) {
    kx_ui_lock_enter(nullptr);
    kx_ui_lock_leave(nullptr);
    kx_ui_lock_destroy(nullptr);
    kx_ui_event_destroy(nullptr);
    EXPECT_EQ(kx_ui_event_set(nullptr), 0);

    kx_ui_lock *l = kx_ui_lock_create();
    ASSERT_NE(l, nullptr);
    kx_ui_lock_enter(l);
    kx_ui_lock_enter(l);
    kx_ui_lock_leave(l);
    kx_ui_lock_leave(l);
    kx_ui_lock_destroy(l);

    kx_ui_event *ev = kx_ui_event_create(false);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(kx_ui_event_set(ev), 0);
    EXPECT_EQ(kx_event_wait_for(&ev->event, 0), 0);
    kx_ui_event_destroy(ev);
}

} // namespace
