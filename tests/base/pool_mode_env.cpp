// The base tests run twice under ctest: as built (heap mode in the sanitizer
// build) and with BRIVANE_TEST_POOL=1, which puts every module on the engine
// pool the way the program runs. The pool is left in place at the end: blocks
// still live at exit are freed with the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/kx_mem.h"

namespace {

class PoolModeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        kx_mem_set_heap_mode(false);
        ASSERT_EQ(kx_mem_init_default(), 0);
    }
};

const bool registered = [] {
    const char *v = std::getenv("BRIVANE_TEST_POOL");
    if (v != nullptr && std::strcmp(v, "1") == 0)
        ::testing::AddGlobalTestEnvironment(new PoolModeEnvironment);
    return true;
}();

} // namespace
