#include "base/kx_shareboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/kx_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(KxShareBoard, SidesExcludeEachOtherAndTakeTurns) {
    int data = 0;
    kx_shareboard *b = nullptr;
    ASSERT_EQ(kx_shareboard_create(&data, &b), 0);

    void *p = nullptr;
    ASSERT_EQ(kx_shareboard_try_read(b, &p), 0);
    EXPECT_EQ(p, &data);
    // The writer gives up at once while a reader holds it; flags unchanged.
    p = &b;
    EXPECT_EQ(kx_shareboard_try_write(b, &p), LOCK_SHAREBRD_FAILED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kx_shareboard_readers(b), 1u);
    EXPECT_FALSE(kx_shareboard_writing(b));
    // A second reader thread may read at the same time; the writer waits for both.
    ASSERT_EQ(kx_shareboard_try_read(b, nullptr), 0);
    kx_shareboard_end_read(b);
    EXPECT_EQ(kx_shareboard_try_write(b, nullptr), LOCK_SHAREBRD_FAILED);
    kx_shareboard_end_read(b);

    ASSERT_EQ(kx_shareboard_try_write(b, &p), 0);
    EXPECT_EQ(p, &data);
    EXPECT_EQ(kx_shareboard_try_read(b, &p), LOCK_SHAREBRD_FAILED);
    EXPECT_EQ(kx_shareboard_try_write(b, nullptr), LOCK_SHAREBRD_FAILED);
    kx_shareboard_end_write(b);
    EXPECT_EQ(kx_shareboard_try_read(b, nullptr), 0);
    kx_shareboard_end_read(b);
    EXPECT_EQ(kx_shareboard_readers(b), 0u);
    kx_shareboard_destroy(b);
}

// Neither an unmatched end_read nor a reset of the global board while a reader
// is inside may leave a count behind that locks the writer out.
TEST(KxShareBoard, UnbalancedEndsAndResetsDoNotWedgeTheWriter) {
    int data = 0;
    kx_shareboard *b = nullptr;
    ASSERT_EQ(kx_shareboard_create(&data, &b), 0);
    EXPECT_EQ(kx_shareboard_end_read(b), INVALID_ARGUMENT);
    EXPECT_EQ(kx_shareboard_readers(b), 0u);
    EXPECT_EQ(kx_shareboard_try_write(b, nullptr), 0);
    EXPECT_EQ(kx_shareboard_end_read(b), INVALID_ARGUMENT); // the writer keeps it
    EXPECT_TRUE(kx_shareboard_writing(b));
    kx_shareboard_end_write(b);
    kx_shareboard_destroy(b);

    // The engine resets the global board at stop even when a reader is slow.
    int snap = 0;
    ASSERT_EQ(kx_global_board_init(&snap), 0);
    void *p = nullptr;
    ASSERT_EQ(kx_global_board_read(&p), 0);
    EXPECT_EQ(p, &snap);
    ASSERT_EQ(kx_global_board_uninit(), 0);
    EXPECT_EQ(kx_global_board_end_read(), 0);
    EXPECT_EQ(kx_global_board_try_write(&p), 0);
    EXPECT_EQ(p, nullptr);
    kx_global_board_end_write();
    // A reset while the writer side is taken lets it go.
    ASSERT_EQ(kx_global_board_try_write(nullptr), 0);
    ASSERT_EQ(kx_global_board_init(&snap), 0);
    EXPECT_EQ(kx_global_board_read(&p), 0);
    EXPECT_EQ(p, &snap);
    EXPECT_EQ(kx_global_board_end_read(), 0);
    kx_global_board_uninit();
}

struct Held {
    kx_shareboard *b;
    std::atomic<bool> returned{false};
};

TEST(KxShareBoard, ReadWaitsUntilTheWriterEnds) {
    int data = 0;
    Held h;
    ASSERT_EQ(kx_shareboard_create(&data, &h.b), 0);
    ASSERT_EQ(kx_shareboard_try_write(h.b, nullptr), 0);
    kx_thread *t = nullptr;
    ASSERT_EQ(kx_create_thread(
                  [](void *a) {
                      Held *h = static_cast<Held *>(a);
                      void *p = nullptr;
                      kx_shareboard_read(h->b, &p);
                      h->returned = true;
                      kx_shareboard_end_read(h->b);
                  },
                  0, &h, &t),
              0);
    kx_sleep(30);
    EXPECT_FALSE(h.returned.load());
    kx_shareboard_end_write(h.b);
    kx_thread_join(t);
    EXPECT_TRUE(h.returned.load());
    kx_shareboard_destroy(h.b);
}

// A snapshot whose fields must always agree when read.
struct Snapshot {
    u32 a;
    u32 b;
    u32 sum;
};

struct Race {
    Snapshot snap{};
    std::atomic<bool> stop{false};
    std::atomic<u32> writes{0};
    std::atomic<u32> skipped{0};
};

void writer(void *arg) {
    Race *r = static_cast<Race *>(arg);
    for (u32 i = 1; !r->stop.load(); ++i) {
        void *p = nullptr;
        if (kx_global_board_try_write(&p) != 0) {
            ++r->skipped; // the engine skips this update and tries on its next tick
            continue;
        }
        Snapshot *s = static_cast<Snapshot *>(p);
        s->a = i;
        s->b = i * 3;
        s->sum = s->a + s->b;
        kx_global_board_end_write();
        ++r->writes;
    }
}

TEST(KxShareBoardConcurrency, WriterAndReadersNeverHoldTheBoardAtOnce) {
    Race r;
    ASSERT_EQ(kx_global_board_init(&r.snap), 0);
    kx_thread *w = nullptr, *reader2 = nullptr;
    ASSERT_EQ(kx_create_thread(writer, 0, &r, &w), 0);
    auto read_loop = [](void *arg) {
        Race *r = static_cast<Race *>(arg);
        // Read until the writer has got through often enough (bounded).
        auto t0 = Clock::now();
        for (int i = 0; i < 1000 || r->writes.load() < 200; ++i) {
            if (Clock::now() - t0 > std::chrono::seconds(5)) break;
            if (i % 8 == 0) kx_sleep(0); // leave the writer a window now and then
            void *p = nullptr;
            kx_global_board_read(&p);
            Snapshot s = *static_cast<Snapshot *>(p);
            kx_global_board_end_read();
            if (s.sum != s.a + s.b || s.b != s.a * 3) {
                r->stop = true;
                ADD_FAILURE() << "torn snapshot " << s.a << " " << s.b << " " << s.sum;
                return;
            }
        }
    };
    ASSERT_EQ(kx_create_thread(read_loop, 0, &r, &reader2), 0);
    read_loop(&r);
    kx_thread_join(reader2);
    r.stop = true;
    kx_thread_join(w);
    EXPECT_GE(r.writes.load(), 200u);
    kx_global_board_uninit();
}

} // namespace
