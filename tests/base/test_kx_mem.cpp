// The page pools, slabs and heap wrappers. Every case here runs with heap mode off,
// so the pool itself is exercised whatever the build chose for the other modules.
#include "base/kx_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

const u16 ENGINE_COUNTS[10] = {1024, 512, 1024, 2048, 64, 128, 128, 128, 32, 32};

std::vector<u16> engine_table() {
    std::vector<u16> counts(KX_MEM_CLASSES, 0);
    std::copy(std::begin(ENGINE_COUNTS), std::end(ENGINE_COUNTS), counts.begin());
    return counts;
}

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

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
    bool in_pool(const void *p) const {
        return addr(p) >= addr(base_) && addr(p) < addr(end_);
    }

    kx_mpool *pool_ = nullptr;
    u8 *base_ = nullptr;
    u8 *end_ = nullptr;
};

} // namespace

TEST_F(MPool, SmokeAllocFree) {
    build(256, engine_table());
    void *p = nullptr;
    ASSERT_EQ(kx_mpool_alloc(pool_, 24, &p), 0);
    ASSERT_TRUE(in_pool(p));
    std::memset(p, 0xAB, 24);
    EXPECT_EQ(kx_mpool_free(pool_, p), 0);
}
