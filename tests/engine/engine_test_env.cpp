/*
 * Runs the pool, settings and data-module initialisers one after another, stopping at the first
 * that returns nonzero.
 */
#include "tests/engine/engine_test_env.h"

#include <gtest/gtest.h>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "engine/correct_manager.h"
#include "engine/data_buffer.h"
#include "engine/data_receiver.h"
#include "engine/range.h"

void engine_test_env_up() {
    static bool up = false;
    if (up) return;
    // Set before the steps run, so later calls return at once even when a step failed.
    up = true;
    ASSERT_EQ(kx_list_pool_init(), 0);
    ASSERT_EQ(kx_set_pool_init(), 0);
    ASSERT_EQ(kx_map_pool_init(), 0);
    ASSERT_EQ(kx_cfg_init(), 0);
    ASSERT_EQ(range_module_init(), 0);
    ASSERT_EQ(data_buffer_module_init(), 0);
    ASSERT_EQ(data_receiver_module_init(), 0);
    ASSERT_EQ(correct_manager_module_init(), 0);
}
