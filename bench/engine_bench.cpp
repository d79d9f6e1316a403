// Speed of the engine's data-side bookkeeping: the range lists that record
// which units of a file are done, wanted or in flight, and the shared data
// buffers the pipes fill.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "engine/data_buffer.h"
#include "engine/range.h"

namespace {

// The engine pool (not heap mode), the settings store and the two modules
// with their default settings.
void engine_up() {
    static const bool up = [] {
        kx_mem_set_heap_mode(false);
        bool ok = kx_mem_init_default() == 0;
        ok = ok && kx_list_pool_init() == 0;
        ok = ok && kx_set_pool_init() == 0;
        ok = ok && kx_map_pool_init() == 0;
        ok = ok && kx_cfg_init() == 0;
        ok = ok && range_module_init() == 0;
        ok = ok && data_buffer_module_init() == 0;
        return ok;
    }();
    if (!up) {
        std::fprintf(stderr, "engine bench: set-up failed\n");
        std::exit(1);
    }
}

// ---- range lists ----

// A 4 GiB file in 16 KiB units.
constexpr u32 kFileUnits = (u32)((4ull << 30) / RANGE_DEFAULT_DATA_UNIT_SIZE);
constexpr int kRanges = 10000;

// 10k ranges of 1 to 16 units at random places over the file.
const std::vector<range> &scattered_ranges() {
    static const std::vector<range> ranges = [] {
        std::mt19937 rng(2024);
        std::uniform_int_distribution<u32> len(1, 16);
        std::uniform_int_distribution<u32> at(0, kFileUnits - 17);
        std::vector<range> v(kRanges);
        for (range &r : v)
            r = {at(rng), len(rng)};
        return v;
    }();
    return ranges;
}

// The same ranges in file order, as pieces arrive from one sequential pipe.
const std::vector<range> &sorted_ranges() {
    static const std::vector<range> ranges = [] {
        std::vector<range> v = scattered_ranges();
        std::sort(v.begin(), v.end(),
                  [](const range &a, const range &b) { return a.index < b.index; });
        return v;
    }();
    return ranges;
}

// Adds each range with no hint: every add walks the list from its head.
void BM_range_list_add_scattered(benchmark::State &state) {
    engine_up();
    const std::vector<range> &ranges = scattered_ranges();
    range_list list;
    range_list_init(&list);
    u32 nodes = 0;
    for (auto _ : state) {
        for (const range &r : ranges) {
            if (range_list_add(&list, &r, nullptr, nullptr) != 0) {
                state.SkipWithError("range_list_add failed");
                range_list_clear(&list);
                return;
            }
        }
        nodes = list.node_count;
        state.PauseTiming();
        range_list_clear(&list);
        state.ResumeTiming();
    }
    state.counters["nodes"] = nodes;
    state.SetItemsProcessed(state.iterations() * kRanges);
}
BENCHMARK(BM_range_list_add_scattered)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Adds the ranges in file order, each with the node of the previous add as hint.
void BM_range_list_add_sorted_hint(benchmark::State &state) {
    engine_up();
    const std::vector<range> &ranges = sorted_ranges();
    range_list list;
    range_list_init(&list);
    for (auto _ : state) {
        range_node *hint = nullptr;
        for (const range &r : ranges) {
            if (range_list_add(&list, &r, hint, &hint) != 0) {
                state.SkipWithError("range_list_add failed");
                range_list_clear(&list);
                return;
            }
        }
        state.PauseTiming();
        range_list_clear(&list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRanges);
}
BENCHMARK(BM_range_list_add_sorted_hint)->Unit(benchmark::kMicrosecond)->MinTime(0.3);

// Deletes each range from the whole file with no hint: most deletes split a
// node, so the list grows to some 7k nodes while the walks get longer.
void BM_range_list_delete_scattered(benchmark::State &state) {
    engine_up();
    const std::vector<range> &ranges = scattered_ranges();
    const range whole = {0, kFileUnits};
    range_list list;
    range_list_init(&list);
    u32 nodes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        range_list_add(&list, &whole, nullptr, nullptr);
        state.ResumeTiming();
        for (const range &r : ranges) {
            if (range_list_delete(&list, &r, nullptr, nullptr) != 0) {
                state.SkipWithError("range_list_delete failed");
                range_list_clear(&list);
                return;
            }
        }
        nodes = list.node_count;
        state.PauseTiming();
        range_list_clear(&list);
        state.ResumeTiming();
    }
    state.counters["nodes"] = nodes;
    state.SetItemsProcessed(state.iterations() * kRanges);
}
BENCHMARK(BM_range_list_delete_scattered)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Overlap tests of 16-unit ranges against the list the scattered adds leave.
void BM_range_list_is_intersect(benchmark::State &state) {
    engine_up();
    const std::vector<range> &ranges = scattered_ranges();
    range_list list;
    range_list_init(&list);
    for (const range &r : ranges)
        range_list_add(&list, &r, nullptr, nullptr);
    std::mt19937 rng(5);
    std::uniform_int_distribution<u32> at(0, kFileUnits - 17);
    std::vector<range> probes(1024);
    for (range &p : probes)
        p = {at(rng), 16};
    size_t i = 0;
    for (auto _ : state) {
        u32 hit = range_list_is_intersect(&list, &probes[i++ & 1023]);
        benchmark::DoNotOptimize(hit);
    }
    state.counters["nodes"] = list.node_count;
    range_list_clear(&list);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_range_list_is_intersect)->MinTime(0.3);

// ---- data buffers ----

// One unit-sized buffer taken and given back: the cached path.
void BM_data_buffer_alloc_free(benchmark::State &state) {
    engine_up();
    for (auto _ : state) {
        u32 len = RANGE_DEFAULT_DATA_UNIT_SIZE;
        void *buf = nullptr;
        if (data_buffer_alloc(&len, &buf) != 0) {
            state.SkipWithError("data_buffer_alloc failed");
            return;
        }
        static_cast<volatile u8 *>(buf)[0] = 1;
        data_buffer_free(len, &buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_data_buffer_alloc_free)->MinTime(0.2);

// 24 buffers of one to five units held at once (about 1.1 MiB, above the cache
// limit), then all given back: past the cache, buffers go back to the heap.
void BM_data_buffer_batch(benchmark::State &state) {
    engine_up();
    constexpr int kHeld = 24;
    void *bufs[kHeld];
    u32 lens[kHeld];
    for (auto _ : state) {
        for (int i = 0; i < kHeld; i++) {
            lens[i] = (u32)(1 + i % 5) * RANGE_DEFAULT_DATA_UNIT_SIZE;
            bufs[i] = nullptr;
            if (data_buffer_alloc(&lens[i], &bufs[i]) != 0) {
                state.SkipWithError("data_buffer_alloc failed");
                for (int j = 0; j < i; j++)
                    data_buffer_free(lens[j], &bufs[j]);
                return;
            }
            static_cast<volatile u8 *>(bufs[i])[0] = 1;
        }
        for (int i = 0; i < kHeld; i++)
            data_buffer_free(lens[i], &bufs[i]);
    }
    state.counters["allocated_after"] = data_buffer_allocated_bytes();
    state.SetItemsProcessed(state.iterations() * kHeld);
}
BENCHMARK(BM_data_buffer_batch)->MinTime(0.2);

// The same batch straight from the system heap, for comparison.
void BM_malloc_batch(benchmark::State &state) {
    constexpr int kHeld = 24;
    void *bufs[kHeld];
    for (auto _ : state) {
        for (int i = 0; i < kHeld; i++) {
            bufs[i] = std::malloc((size_t)(1 + i % 5) * RANGE_DEFAULT_DATA_UNIT_SIZE);
            static_cast<volatile u8 *>(bufs[i])[0] = 1;
        }
        for (int i = 0; i < kHeld; i++)
            std::free(bufs[i]);
    }
    state.SetItemsProcessed(state.iterations() * kHeld);
}
BENCHMARK(BM_malloc_batch)->MinTime(0.2);

} // namespace
