// The page pools, slabs and heap wrappers. Every case here runs with heap mode off,
// so the pool itself is exercised whatever the build chose for the other modules.
#include "base/kx_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

const u16 ENGINE_COUNTS[10] = {1024, 512, 1024, 2048, 64, 128, 128, 128, 32, 32};

std::vector<u16> engine_table() {
    std::vector<u16> counts(KX_MEM_CLASSES, 0);
    std::copy(std::begin(ENGINE_COUNTS), std::end(ENGINE_COUNTS), counts.begin());
    return counts;
}

uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Switches heap mode off for one test and puts it back afterwards.
class PoolMode : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = kx_mem_heap_mode();
        kx_mem_set_heap_mode(false);
    }
    void TearDown() override { kx_mem_set_heap_mode(saved_); }

  private:
    bool saved_ = false;
};

// A pool built directly, released at the end of the test.
class MPool : public PoolMode {
  protected:
    void build(u32 pages, std::vector<u16> counts) {
        ASSERT_EQ(kx_mpool_build(pages, (u32)counts.size(), counts.data(), &pool_), 0);
        base_ = reinterpret_cast<u8 *>(pool_);
        end_ = base_ + (u64)pages * KX_MEM_PAGE;
    }
    void TearDown() override {
        if (pool_ != nullptr) kx_sys_free(pool_, 0);
        PoolMode::TearDown();
    }
    bool in_pool(const void *p) const { return addr(p) >= addr(base_) && addr(p) < addr(end_); }

    kx_mpool *pool_ = nullptr;
    u8 *base_ = nullptr;
    u8 *end_ = nullptr;
};

} // namespace

// ---- Building a pool ----

TEST(MPoolBuild, RefusesBadTables) {
    struct Case {
        const char *what;
        u32 pages;
        std::vector<u16> counts;
        i32 err;
    };
    std::vector<u16> many(2000, 0);
    const Case cases[] = {
        {"no pages", 0, {}, TOO_FEW_MPAGE},
        {"one page", 1, engine_table(), TOO_FEW_MPAGE},
        {"100 blocks of 4 bytes: under one page", 4, {100}, INVALID_SSLAB_SIZE},
        {"64-byte run of 63 blocks", 4, {0, 0, 0, 0, 63}, INVALID_SSLAB_SIZE},
        // 300 x 16 = 4800 bytes: more than a page, but no whole number of chunks, so a
        // freed block could not find its chunk's header.
        {"run not a whole number of pages", 8, {0, 0, 300}, INVALID_SSLAB_SIZE},
        {"runs do not fit", 2, {0, 0, 0, 256}, OUT_OF_MEMORY},
        {"large run does not fit", 4, std::vector<u16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
         OUT_OF_MEMORY},
        {"class table beyond the first page", 8, many, OUT_OF_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kx_mpool *pool = reinterpret_cast<kx_mpool *>(&pool); // must be reset
        EXPECT_EQ(kx_mpool_build(c.pages, (u32)c.counts.size(), c.counts.data(), &pool), c.err);
        EXPECT_EQ(pool, nullptr);
    }
}

TEST_F(MPool, BothInstanceTablesBuild) {
    build(256, engine_table());
    kx_sys_free(pool_, 0);
    pool_ = nullptr;
    std::vector<u16> ui(KX_MEM_CLASSES, 0);
    const u16 first[10] = {1024, 512, 1024, 1024, 64, 128, 64, 32, 16, 0};
    std::copy(std::begin(first), std::end(first), ui.begin());
    build(128, ui);
}

// ---- Allocation and freeing ----

TEST_F(MPool, SizesMapToClassBlocks) {
    build(256, engine_table());
    struct Case {
        u32 size;
        u32 block;
    };
    const Case cases[] = {{1, 4},      {4, 4},       {5, 8},       {8, 8},      {9, 16},
                          {17, 32},    {33, 64},     {100, 128},   {129, 256},  {300, 512},
                          {513, 1024}, {1024, 1024}, {1025, 2048}, {2048, 2048}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // The runs are chained in address order, so two fresh blocks of a class sit
        // one block size apart.
        void *a = nullptr, *b = nullptr;
        ASSERT_EQ(kx_mpool_alloc(pool_, c.size, &a), 0);
        ASSERT_EQ(kx_mpool_alloc(pool_, c.size, &b), 0);
        EXPECT_TRUE(in_pool(a));
        EXPECT_EQ(addr(b) - addr(a), c.block);
        EXPECT_EQ(addr(a) % (c.block < 16 ? c.block : 16), 0u);
        std::memset(a, 0x5A, c.size);
        std::memset(b, 0xA5, c.size);
        EXPECT_EQ(kx_mpool_free(pool_, b), 0);
        EXPECT_EQ(kx_mpool_free(pool_, a), 0);
    }
}

TEST_F(MPool, ZeroAndHeapSizes) {
    build(256, engine_table());
    void *p = &p;
    EXPECT_EQ(kx_mpool_alloc(pool_, 0, &p), 0);
    EXPECT_EQ(p, nullptr);
    for (u32 size : {4096u, 4097u, 100000u}) {
        void *big = nullptr;
        ASSERT_EQ(kx_mpool_alloc(pool_, size, &big), 0);
        EXPECT_FALSE(in_pool(big));
        std::memset(big, 1, size);
        EXPECT_EQ(kx_mpool_free(pool_, big), 0); // back to the heap by address
    }
    // A pointer the pool never handed out that lies outside it also goes to the heap.
    void *foreign = nullptr;
    ASSERT_EQ(kx_sys_malloc(64, &foreign), 0);
    EXPECT_EQ(kx_mpool_free(pool_, foreign), 0);
}

TEST_F(MPool, FreedBlockIsReusedFirst) {
    build(256, engine_table());
    std::vector<void *> blocks(10);
    for (void *&b : blocks)
        ASSERT_EQ(kx_mpool_alloc(pool_, 32, &b), 0);
    std::set<void *> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), blocks.size());
    EXPECT_EQ(kx_mpool_free(pool_, blocks[3]), 0);
    EXPECT_EQ(kx_mpool_free(pool_, blocks[7]), 0);
    void *again = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 20, &again), 0);
    EXPECT_EQ(again, blocks[7]);
    ASSERT_EQ(kx_mpool_alloc(pool_, 32, &again), 0);
    EXPECT_EQ(again, blocks[3]);
}

TEST_F(MPool, EmptyClassBorrowsFromLargerListsBeforeCarving) {
    build(256, engine_table());
    // Use up the 2048 blocks of 32 bytes, each in its own chunk slot.
    std::vector<void *> small(2048);
    for (void *&b : small)
        ASSERT_EQ(kx_mpool_alloc(pool_, 32, &b), 0);
    std::set<void *> distinct(small.begin(), small.end());
    EXPECT_EQ(distinct.size(), small.size());

    void *first64 = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 64, &first64), 0);
    ASSERT_EQ(kx_mpool_free(pool_, first64), 0);
    // The next 32-byte request takes the 64-byte list's head rather than carving...
    void *borrowed = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 32, &borrowed), 0);
    EXPECT_EQ(borrowed, first64);
    // ... and the block keeps its class: freed, it serves a 64-byte request again.
    ASSERT_EQ(kx_mpool_free(pool_, borrowed), 0);
    void *back = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 64, &back), 0);
    EXPECT_EQ(back, first64);
    ASSERT_EQ(kx_mpool_free(pool_, back), 0);

    // A freed 32-byte block goes back to its own list and is preferred again.
    ASSERT_EQ(kx_mpool_free(pool_, small[100]), 0);
    ASSERT_EQ(kx_mpool_alloc(pool_, 32, &back), 0);
    EXPECT_EQ(back, small[100]);
    for (void *b : small)
        EXPECT_EQ(kx_mpool_free(pool_, b), 0);
}

TEST_F(MPool, CarvedBlocksGiveBackTheNewestOnly) {
    build(256, engine_table());
    // 2049 to 4095 bytes: a 4096-byte block, of which the table has none: carved.
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 2049, &a), 0);
    ASSERT_EQ(kx_mpool_alloc(pool_, 4095, &b), 0);
    ASSERT_TRUE(in_pool(a));
    ASSERT_TRUE(in_pool(b));
    EXPECT_GE(addr(b), addr(a) + 4096);
    EXPECT_EQ(addr(a) % 16, 0u);
    std::memset(a, 1, 4096);
    std::memset(b, 2, 4096);

    // Freeing the newest carved block moves the carve pointer back: the next carve,
    // of any class, starts where it was.
    ASSERT_EQ(kx_mpool_free(pool_, b), 0);
    void *c = nullptr;
    ASSERT_EQ(kx_mpool_take(pool_, 11, &c), 0);
    EXPECT_EQ(c, b);
    std::memset(c, 3, 8192);

    // An older carved block goes on its class list instead.
    ASSERT_EQ(kx_mpool_free(pool_, a), 0);
    void *d = nullptr;
    ASSERT_EQ(kx_mpool_take(pool_, 10, &d), 0);
    EXPECT_EQ(d, a);
    EXPECT_EQ(kx_mpool_free(pool_, d), 0);
    EXPECT_EQ(kx_mpool_free(pool_, c), 0);
}

TEST_F(MPool, ExhaustedPoolFallsBackToHeapAndFreesByAddress) {
    // One chunk of 32-byte blocks and one spare page to carve from.
    build(3, {0, 0, 0, 128});
    std::vector<void *> got;
    void *p = nullptr;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(kx_mpool_alloc(pool_, 32, &p), 0);
        got.push_back(p);
    }
    size_t in = 0;
    for (void *g : got)
        in += in_pool(g);
    // 128 from the run, a few carved from the last page, the rest from the heap.
    EXPECT_GT(in, 128u);
    EXPECT_LT(in, got.size());
    EXPECT_FALSE(in_pool(got.back()));
    std::set<void *> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());

    // With no room left, a take fails cleanly and leaves the pool as it was.
    p = &p;
    EXPECT_EQ(kx_mpool_take(pool_, 3, &p), OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);

    for (void *g : got)
        EXPECT_EQ(kx_mpool_free(pool_, g), 0);
    // Everything came back: the run and the carve area serve again.
    for (size_t i = 0; i < in; ++i) {
        ASSERT_EQ(kx_mpool_alloc(pool_, 32, &p), 0);
        EXPECT_TRUE(in_pool(p));
    }
}

TEST_F(MPool, LargeClassesServeLastAndKeepTheirClass) {
    // One chunk of 32-byte blocks, one preallocated 8192-byte block (class 11), and
    // less than a page left to carve.
    std::vector<u16> counts(12, 0);
    counts[3] = 128;
    counts[11] = 1;
    build(5, counts);
    // The 32-byte requests use their run, then the carve area, and only then the
    // class above 4096 bytes; after that nothing is left.
    std::vector<void *> got;
    void *p = nullptr;
    i32 err = 0;
    while ((err = kx_mpool_take(pool_, 3, &p)) == 0 && got.size() < 1000)
        got.push_back(p);
    EXPECT_EQ(err, OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);
    ASSERT_GT(got.size(), 129u);
    void *big = got.back();
    EXPECT_LT(addr(big), addr(got[128])); // the large run lies below the carve area
    std::memset(big, 7, 8192);
    ASSERT_EQ(kx_mpool_free(pool_, big), 0);
    void *again = nullptr;
    ASSERT_EQ(kx_mpool_take(pool_, 11, &again), 0);
    EXPECT_EQ(again, big);
    EXPECT_EQ(kx_mpool_take(pool_, 12, &p), OUT_OF_MEMORY); // beyond the class count
}

TEST_F(MPool, ClassBeyondTheTableIsRefused) {
    build(4, {1024, 0, 0, 0});
    void *p = &p;
    EXPECT_EQ(kx_mpool_alloc(pool_, 64, &p), OUT_OF_MEMORY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kx_mpool_alloc(pool_, 16, &p), 0);
    EXPECT_TRUE(in_pool(p));
}

TEST_F(MPool, FreeRefusesPointersThatAreNoBlock) {
    build(256, engine_table());
    void *small = nullptr, *carved = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 64, &small), 0);
    ASSERT_EQ(kx_mpool_alloc(pool_, 3000, &carved), 0);
    u8 *s = static_cast<u8 *>(small);
    u8 *c = static_cast<u8 *>(carved);
    EXPECT_EQ(kx_mpool_free(pool_, base_ + 100), INVALID_MEMORY);         // header page
    EXPECT_EQ(kx_mpool_free(pool_, s + 8), INVALID_MEMORY);               // inside a block
    EXPECT_EQ(kx_mpool_free(pool_, base_ + KX_MEM_PAGE), INVALID_MEMORY); // chunk header
    EXPECT_EQ(kx_mpool_free(pool_, c + 8192), INVALID_MEMORY);            // not carved yet
    std::memset(c, 0, 3000); // an interior word that looks like class 0
    EXPECT_EQ(kx_mpool_free(pool_, c + 32), INVALID_MEMORY); // inside a carved block
    // None of that disturbed the lists: the block comes back as usual.
    EXPECT_EQ(kx_mpool_free(pool_, small), 0);
    void *again = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 64, &again), 0);
    EXPECT_EQ(again, small);
    EXPECT_EQ(kx_mpool_free(pool_, carved), 0);
}

// A block freed twice would sit on its list twice and be handed out to two
// owners; the second free is refused and the block is handed out once.
TEST_F(MPool, SecondFreeOfABlockIsRefused) {
    std::vector<u16> counts = engine_table();
    counts[11] = 2; // one run of a large class, so every kind of block is here
    build(256, counts);
    struct Case {
        const char *what;
        u32 size_class;
    } cases[] = {{"8-byte run block", 1}, {"64-byte run block", 4}, {"large run block", 11},
                 {"carved block", 12}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *a = nullptr, *later = nullptr;
        ASSERT_EQ(kx_mpool_take(pool_, c.size_class, &a), 0);
        ASSERT_EQ(kx_mpool_take(pool_, c.size_class, &later), 0); // keeps a off the carve top
        EXPECT_EQ(kx_mpool_free(pool_, a), 0);
        EXPECT_EQ(kx_mpool_free(pool_, a), INVALID_MEMORY);
        void *x = nullptr, *y = nullptr;
        ASSERT_EQ(kx_mpool_take(pool_, c.size_class, &x), 0);
        ASSERT_EQ(kx_mpool_take(pool_, c.size_class, &y), 0);
        EXPECT_EQ(x, a);
        EXPECT_NE(y, a);
        for (void *p : {later, x, y})
            EXPECT_EQ(kx_mpool_free(pool_, p), 0);
    }
}

// A block in use may hold the free mark's bytes; it is still freed normally.
TEST_F(MPool, BlockHoldingTheFreeMarkByChanceIsFreed) {
    build(256, engine_table());
    void *a = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 64, &a), 0);
    void *b = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 64, &b), 0);
    ASSERT_EQ(kx_mpool_free(pool_, b), 0); // b is free and marked
    std::memcpy(a, b, 64);                 // a now holds the same bytes
    EXPECT_EQ(kx_mpool_free(pool_, a), 0);
    void *x = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 64, &x), 0);
    EXPECT_EQ(x, a);
    EXPECT_EQ(kx_mpool_free(pool_, x), 0);
}

// ---- Engine pool and slabs ----

namespace {

class EnginePool : public PoolMode {
  protected:
    void SetUp() override {
        PoolMode::SetUp();
        ASSERT_EQ(kx_mem_init_default(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(kx_mem_uninit_default(), 0);
        PoolMode::TearDown();
    }
};

} // namespace

TEST_F(EnginePool, DoubleFreeIsRefusedAndTheBlockIsHandedOutOnce) {
    void *a = nullptr;
    ASSERT_EQ(kx_malloc(100, &a), 0);
    EXPECT_EQ(kx_free(a), 0);
    EXPECT_EQ(kx_free(a), INVALID_MEMORY);
    void *x = nullptr, *y = nullptr;
    ASSERT_EQ(kx_malloc(100, &x), 0);
    ASSERT_EQ(kx_malloc(100, &y), 0);
    EXPECT_NE(x, y);
    kx_free(x);
    kx_free(y);
}

TEST_F(EnginePool, MallocReusesFreedBlocksAndRoutesLargeToHeap) {
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(kx_malloc(40, &a), 0);
    ASSERT_EQ(kx_free(a), 0);
    ASSERT_EQ(kx_malloc(64, &b), 0);
    EXPECT_EQ(b, a);
    void *big = nullptr;
    ASSERT_EQ(kx_malloc(8192, &big), 0);
    std::memset(big, 0, 8192);
    EXPECT_EQ(kx_free(big), 0);
    EXPECT_EQ(kx_free(b), 0);
    void *zero = &zero;
    EXPECT_EQ(kx_malloc(0, &zero), 0);
    EXPECT_EQ(zero, nullptr);
    EXPECT_EQ(kx_free(nullptr), 0);
}

TEST_F(EnginePool, FullSlabOverflowsToPoolAndTakesItemsBack) {
    kx_slab *slab = nullptr;
    ASSERT_EQ(kx_slab_create(40, 4, 0, &slab), 0);
    std::vector<u8 *> own(4);
    for (u8 *&it : own)
        ASSERT_EQ(kx_slab_alloc(slab, reinterpret_cast<void **>(&it)), 0);
    for (size_t i = 1; i < own.size(); ++i)
        EXPECT_EQ(own[i] - own[i - 1], 40);

    // The slab is full: a small item comes from the pool's 64-byte list, whose head is
    // the block just freed.
    void *pooled = nullptr;
    ASSERT_EQ(kx_malloc(64, &pooled), 0);
    ASSERT_EQ(kx_free(pooled), 0);
    void *over = nullptr;
    ASSERT_EQ(kx_slab_alloc(slab, &over), 0);
    EXPECT_EQ(over, pooled);

    // Freed, the overflow item goes back to the pool, the slab's own item to the slab.
    ASSERT_EQ(kx_slab_free(slab, over), 0);
    ASSERT_EQ(kx_slab_free(slab, own[2]), 0);
    void *x = nullptr;
    ASSERT_EQ(kx_slab_alloc(slab, &x), 0);
    EXPECT_EQ(x, own[2]);
    ASSERT_EQ(kx_malloc(64, &x), 0);
    EXPECT_EQ(x, pooled);
    ASSERT_EQ(kx_free(x), 0);

    EXPECT_EQ(kx_slab_free(slab, own[1] + 4), INVALID_MEMORY); // not an item boundary
    for (u8 *it : own)
        EXPECT_EQ(kx_slab_free(slab, it), 0);
    EXPECT_EQ(kx_slab_destroy(slab), 0);
}

TEST_F(EnginePool, LargeSlabItemsOverflowToHeap) {
    kx_slab *slab = nullptr;
    ASSERT_EQ(kx_slab_create(200, 2, 0, &slab), 0);
    std::vector<void *> items(6);
    for (void *&it : items) {
        ASSERT_EQ(kx_slab_alloc(slab, &it), 0);
        std::memset(it, 0x11, 200);
    }
    std::set<void *> distinct(items.begin(), items.end());
    EXPECT_EQ(distinct.size(), items.size());
    // The heap items are freed to the heap (the sanitizer checks the pairing).
    for (void *it : items)
        EXPECT_EQ(kx_slab_free(slab, it), 0);
    EXPECT_EQ(kx_slab_destroy(slab), 0);
}

TEST_F(EnginePool, SlabArgumentsAreChecked) {
    kx_slab *slab = reinterpret_cast<kx_slab *>(&slab);
    EXPECT_EQ(kx_slab_create(16, 0, 0, &slab), INVALID_ARGUMENT);
    EXPECT_EQ(slab, nullptr);
    EXPECT_EQ(kx_slab_create(0, 16, 0, &slab), INVALID_ARGUMENT);
    // Items smaller than a link still work.
    ASSERT_EQ(kx_slab_create(1, 3, 0, &slab), 0);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(kx_slab_alloc(slab, &a), 0);
    ASSERT_EQ(kx_slab_alloc(slab, &b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(kx_slab_free(slab, a), 0);
    EXPECT_EQ(kx_slab_free(slab, b), 0);
    EXPECT_EQ(kx_slab_destroy(slab), 0);
}

TEST_F(EnginePool, ThreadsShareThePoolAndFreeEachOthersBlocks) {
    constexpr int kThreads = 4, kRounds = 2000;
    kx_slab *slab = nullptr;
    ASSERT_EQ(kx_slab_create(48, 64, 0, &slab), 0);
    std::vector<std::vector<void *>> handed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, slab, &handed] {
            for (int i = 0; i < kRounds; ++i) {
                void *p = nullptr, *q = nullptr;
                if (kx_malloc(1 + (i * 37 + t) % 3000, &p) != 0) return;
                if (kx_slab_alloc(slab, &q) != 0) return;
                std::memset(q, t, 48);
                kx_free(p);
                if (i % 10 == 0)
                    handed[t].push_back(q); // freed later by another thread
                else
                    kx_slab_free(slab, q);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, slab, &handed] {
            for (void *q : handed[(t + 1) % kThreads])
                kx_slab_free(slab, q);
        });
    }
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(handed[t].size(), (size_t)kRounds / 10);
    EXPECT_EQ(kx_slab_destroy(slab), 0);
}

TEST_F(EnginePool, FreeingGoesByAddressInEitherMode) {
    // A pool block freed while heap mode is on goes back to the pool...
    void *pooled = nullptr;
    ASSERT_EQ(kx_malloc(100, &pooled), 0);
    kx_mem_set_heap_mode(true);
    void *heap = nullptr;
    ASSERT_EQ(kx_malloc(100, &heap), 0);
    EXPECT_EQ(kx_free(pooled), 0);
    kx_mem_set_heap_mode(false);
    // ... and a heap block taken in heap mode goes back to the heap.
    EXPECT_EQ(kx_free(heap), 0);
    void *again = nullptr;
    ASSERT_EQ(kx_malloc(100, &again), 0);
    EXPECT_EQ(again, pooled);
    EXPECT_EQ(kx_free(again), 0);
}

TEST(HeapMode, SlabsUseTheHeapAndPoolIsOptional) {
    bool saved = kx_mem_heap_mode();
    kx_mem_set_heap_mode(true);
    kx_slab *slab = nullptr;
    ASSERT_EQ(kx_slab_create(24, 100, 0, &slab), 0);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(kx_slab_alloc(slab, &a), 0);
    ASSERT_EQ(kx_slab_alloc(slab, &b), 0);
    std::memset(a, 0, 24);
    EXPECT_EQ(kx_slab_free(slab, a), 0);
    EXPECT_EQ(kx_slab_free(slab, b), 0);
    EXPECT_EQ(kx_slab_destroy(slab), 0);

    kx_ui_slab *ui = nullptr;
    ASSERT_EQ(kx_ui_slab_create(24, 100, 0, &ui), 0);
    ASSERT_EQ(kx_ui_slab_alloc(ui, &a), 0);
    EXPECT_EQ(kx_ui_slab_free(ui, a), 0);
    EXPECT_EQ(kx_ui_mem_uninit(), 0); // releases the slab record
    kx_mem_set_heap_mode(saved);
}

TEST_F(PoolMode, MallocWithoutPoolUsesTheHeap) {
    void *p = nullptr;
    ASSERT_EQ(kx_malloc(10, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kx_free(p), 0);
}

// ---- User-interface pool ----

namespace {

class UiPool : public PoolMode {
  protected:
    void SetUp() override {
        PoolMode::SetUp();
        ASSERT_EQ(kx_ui_mem_init(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(kx_ui_mem_uninit(), 0);
        PoolMode::TearDown();
    }
    static std::vector<u8 *> take_all(kx_ui_slab *slab, u32 count) {
        std::vector<u8 *> items(count);
        for (u8 *&it : items)
            EXPECT_EQ(kx_ui_slab_alloc(slab, reinterpret_cast<void **>(&it)), 0);
        return items;
    }
};

} // namespace

TEST_F(UiPool, SlabsAreCarvedFromTheTopDownwards) {
    kx_ui_slab *first = nullptr, *second = nullptr;
    ASSERT_EQ(kx_ui_slab_create(24, 10, 0, &first), 0);
    ASSERT_EQ(kx_ui_slab_create(48, 5, 0, &second), 0);
    std::vector<u8 *> a = take_all(first, 10);
    std::vector<u8 *> b = take_all(second, 5);
    for (size_t i = 1; i < a.size(); ++i)
        EXPECT_EQ(a[i] - a[i - 1], 24);
    EXPECT_LT(b.back(), a.front());
    EXPECT_EQ(addr(a.front()) % 8, 0u);
    EXPECT_EQ(addr(b.front()) % 16, 0u);
    void *block = nullptr;
    ASSERT_EQ(kx_ui_mem_alloc(3000, &block), 0); // carved from below
    EXPECT_LT(addr(block) + 3000, addr(b.front()));
    // Slab items are not the pool's to free.
    EXPECT_EQ(kx_ui_mem_free(a[0]), INVALID_MEMORY);
    EXPECT_EQ(kx_ui_mem_free(block), 0);
    for (u8 *it : a)
        EXPECT_EQ(kx_ui_slab_free(first, it), 0);
    for (u8 *it : b)
        EXPECT_EQ(kx_ui_slab_free(second, it), 0);
}

TEST_F(UiPool, FullSlabOverflowsAndTakesItemsBackByAddress) {
    kx_ui_slab *small = nullptr, *large = nullptr;
    ASSERT_EQ(kx_ui_slab_create(40, 2, 0, &small), 0);
    ASSERT_EQ(kx_ui_slab_create(300, 1, 0, &large), 0);
    std::vector<u8 *> own = take_all(small, 2);

    void *pooled = nullptr;
    ASSERT_EQ(kx_ui_mem_alloc(64, &pooled), 0);
    ASSERT_EQ(kx_ui_mem_free(pooled), 0);
    void *over = nullptr;
    ASSERT_EQ(kx_ui_slab_alloc(small, &over), 0);
    EXPECT_EQ(over, pooled); // from the pool's 64-byte list
    ASSERT_EQ(kx_ui_slab_free(small, over), 0);
    void *x = nullptr;
    ASSERT_EQ(kx_ui_mem_alloc(64, &x), 0);
    EXPECT_EQ(x, pooled);
    ASSERT_EQ(kx_ui_mem_free(x), 0);

    std::vector<u8 *> big = take_all(large, 3); // two from the heap
    for (u8 *it : big)
        std::memset(it, 0x22, 300);
    for (u8 *it : big)
        EXPECT_EQ(kx_ui_slab_free(large, it), 0);
    for (u8 *it : own)
        EXPECT_EQ(kx_ui_slab_free(small, it), 0);
    // The slab's own items come back first, in the order they were freed.
    ASSERT_EQ(kx_ui_slab_alloc(small, &x), 0);
    EXPECT_EQ(x, own[1]);
}

TEST_F(UiPool, ItemFreedToTheWrongSlabIsRefused) {
    kx_ui_slab *small = nullptr, *large = nullptr;
    ASSERT_EQ(kx_ui_slab_create(16, 4, 0, &small), 0);
    ASSERT_EQ(kx_ui_slab_create(64, 4, 0, &large), 0);
    std::vector<u8 *> s = take_all(small, 4);
    std::vector<u8 *> l = take_all(large, 4);
    // Taking a 16-byte item into the 64-byte slab would later hand it out as 64 bytes
    // over its neighbours.
    EXPECT_EQ(kx_ui_slab_free(large, s[0]), INVALID_MEMORY);
    EXPECT_EQ(kx_ui_slab_free(small, l[0] + 8), INVALID_MEMORY);
    EXPECT_EQ(kx_ui_slab_free(small, s[0]), 0);
    EXPECT_EQ(kx_ui_slab_free(large, l[0]), 0);
    void *x = nullptr;
    ASSERT_EQ(kx_ui_slab_alloc(large, &x), 0);
    EXPECT_EQ(x, l[0]);
    ASSERT_EQ(kx_ui_slab_alloc(small, &x), 0);
    EXPECT_EQ(x, s[0]);
}

TEST_F(UiPool, SlabCreationFailsWhenNothingFits) {
    kx_ui_slab *slab = reinterpret_cast<kx_ui_slab *>(&slab);
    EXPECT_EQ(kx_ui_slab_create(4096, 200, 0, &slab), OUT_OF_MEMORY); // beyond 512 KiB
    EXPECT_EQ(slab, nullptr);
    EXPECT_EQ(kx_ui_slab_create(8, 0, 0, &slab), INVALID_ARGUMENT);
    // The headers fill what the class table leaves of the first page.
    int made = 0;
    i32 err = 0;
    while ((err = kx_ui_slab_create(4, 1, 0, &slab)) == 0 && made < 4096)
        ++made;
    EXPECT_EQ(err, OUT_OF_MEMORY);
    EXPECT_GT(made, 50);
    // The pool itself still works.
    void *p = nullptr;
    ASSERT_EQ(kx_ui_mem_alloc(100, &p), 0);
    EXPECT_EQ(kx_ui_mem_free(p), 0);
}

TEST(SysHeap, MallocAndFree) {
    void *p = &p;
    ASSERT_EQ(kx_sys_malloc(32, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kx_sys_free(p, 32), 0);
    ASSERT_EQ(kx_ui_sys_malloc(32, &p), 0);
    EXPECT_EQ(kx_ui_sys_free(p, 32), 0);
}

// Sizes from counts read from outside: a product beyond a u32 is refused
// whole, never wrapped to a small block that the caller would then overrun.
TEST(ArrayAlloc, ProductsBeyondAU32AreRefusedNotWrapped) {
    const struct {
        u64 count, size;
        i32 rc;
        bool block;
    } cases[] = {
        {76695845, 56, 1025, false}, // wraps to 24 bytes as a u32 product
        {0x100000000ull, 1, 1025, false},
        {1ull << 63, 2, 1025, false},
        {3, 40, 0, true},
        {0, 40, 0, false},
    };
    for (const auto &c : cases) {
        void *p = &p;
        EXPECT_EQ(kx_malloc_array(c.count, c.size, &p), c.rc) << c.count << " x " << c.size;
        EXPECT_EQ(p != nullptr, c.block) << c.count << " x " << c.size;
        if (p) {
            std::memset(p, 0xAB, (size_t)(c.count * c.size));
            kx_free(p);
        }
    }
}
