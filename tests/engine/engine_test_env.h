// Brings up, once per test binary, what the engine's data-side modules need:
// the engine settings store and the range and data modules with their default
// settings.
#pragma once

#include <utility>
#include <vector>

#include "engine/range.h"

void engine_test_env_up();

// A range list as its (index, count) runs, first to last.
using Runs = std::vector<std::pair<u32, u32>>;
inline Runs runs_of(const range_list &l) {
    Runs out;
    for (range_node *n = l.head; n; n = n->next)
        out.push_back({n->index, n->num});
    return out;
}
