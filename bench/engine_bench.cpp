// Speed of the engine's data-side bookkeeping: the range lists that record
// which units of a file are done, wanted or in flight, the shared data
// buffers the pipes fill, and the write path of a download through the file
// manager beside a plain write loop on the same disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_engine_thread.h"
#include "base/kx_file.h"
#include "engine/data_buffer.h"
#include "engine/data_receiver.h"
#include "engine/file_info.h"
#include "engine/file_info_data.h"
#include "engine/file_manager.h"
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

// ---- the write path: 256 MiB in 16 KiB units ----

constexpr u64 kWriteBytes = 256ull << 20;
constexpr u32 kUnit = RANGE_DEFAULT_DATA_UNIT_SIZE;

// The download's side: every unit goes through file_info_put_data (hashed in
// memory, buffered, flushed by the threshold rule, written by the file
// manager, the data synced and the progress file saved after each batch).
struct feed_state {
    file_info fi;
    u32 next_unit;
    u32 units;
    std::atomic<bool> closed{false};
    const u8 *pattern;
};

void on_closed(void *u, file_info *) {
    static_cast<feed_state *>(u)->closed.store(true);
}
void ignore_open(void *, file_info *, i32) {}
void ignore_checked(void *, file_info *, const range *, u32) {}
void ignore_status(void *, file_info *, i32) {}
void ignore_reserved(void *, file_info *) {}
const file_info_callbacks k_bench_callbacks = {ignore_open, on_closed, ignore_checked,
                                               ignore_status, ignore_reserved};

i32 feed_some(void *p) {
    feed_state *st = static_cast<feed_state *>(p);
    while (st->next_unit < st->units) {
        u32 len = kUnit;
        void *buf = nullptr;
        if (data_buffer_alloc(&len, &buf) != 0) {
            // Out of buffers: what is buffered goes to the file, as a pipe's
            // data interface does; the writes give buffers back.
            file_info_flush(&st->fi, 1);
            return 0;
        }
        std::memcpy(buf, st->pattern + (st->next_unit % 64) * kUnit, kUnit);
        range r{st->next_unit, 1};
        if (file_info_put_data(&st->fi, &r, &buf, kUnit, len) != 0) {
            data_buffer_free(len, &buf);
            return 0;
        }
        ++st->next_unit;
    }
    return 0;
}

i32 close_when_done(void *p) {
    feed_state *st = static_cast<feed_state *>(p);
    file_info *fi = &st->fi;
    bool idle = fi->fm_file && !fi->fm_file->write_queue.count && !fi->fm_file->write_in_flight &&
                !fi->pending_writes.count && !fi->check_in_flight && !fi->check_queue.count;
    if (file_info_is_complete(fi) && idle && !fi->closing) file_info_close(fi);
    return 0;
}

i32 bench_modules_up(void *) {
    i32 rc = data_receiver_module_init();
    if (rc == 0) rc = file_manager_module_init();
    if (rc == 0) rc = file_info_module_init();
    return rc;
}

i32 start_file(void *p) {
    feed_state *st = static_cast<feed_state *>(p);
    char dir[KX_PATH_MAX];
    kx_file_program_dir(dir, sizeof dir);
    file_info_init(&st->fi, st);
    file_info_set_callbacks(&st->fi, &k_bench_callbacks);
    file_info_set_paths(&st->fi, "bench.bin", dir);
    file_info_set_file_name(&st->fi, "bench.bin.qv");
    file_info_mark_temp_name(&st->fi);
    file_info_set_urls(&st->fi, "http://127.0.0.1/bench.bin", "");
    file_info_set_file_size(&st->fi, kWriteBytes);
    return file_info_open_file(&st->fi);
}

i32 finish_file(void *p) {
    file_info_uninit(&static_cast<feed_state *>(p)->fi);
    return 0;
}

struct sync_call {
    kx_handle event; // first word: the call's event
    i32 result;
    kx_cmd_handler fn;
    void *arg;
};
i32 run_sync(void *p) {
    sync_call *c = static_cast<sync_call *>(p);
    c->result = c->fn(c->arg);
    kx_event_set(c);
    return 0;
}
i32 on_engine(kx_cmd_handler fn, void *arg) {
    sync_call c{KX_INVALID_HANDLE, 0, fn, arg};
    i32 rc = kx_frame_call(kx_frame_thread(), run_sync, &c, &c.event, &c.result);
    return rc != 0 ? rc : c.result;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds to write the 256 MiB through the file manager; negative on failure.
double file_manager_run(const std::string &dir, const u8 *pattern) {
    kx_file_set_program_dir(dir.c_str());
    if (kx_frame_thread_start(bench_modules_up, nullptr, nullptr, nullptr) != 0) return -1;
    feed_state st;
    st.next_unit = 0;
    st.units = (u32)(kWriteBytes / kUnit);
    st.pattern = pattern;
    auto t0 = std::chrono::steady_clock::now();
    double secs = -1;
    if (on_engine(start_file, &st) == 0) {
        // Commands queue on the engine's ring; a full ring holds the feeder back.
        while (!st.closed.load() && seconds_since(t0) < 120) {
            kx_frame_post_command(kx_frame_thread(), feed_some, &st);
            kx_frame_post_command(kx_frame_thread(), close_when_done, &st);
        }
        if (st.closed.load()) secs = seconds_since(t0);
        // Let the commands still queued run before the record goes.
        on_engine([](void *) { return 0; }, nullptr);
        on_engine(finish_file, &st);
    }
    kx_frame_thread_stop();
    kx_file_set_program_dir(nullptr);
    return secs;
}

// Seconds for the plain loop: pwrite of each unit, one fdatasync at the end.
double plain_run(const std::string &path, const u8 *pattern) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    for (u64 at = 0; at < kWriteBytes; at += kUnit) {
        if (pwrite(fd, pattern + (at / kUnit % 64) * kUnit, kUnit, (off_t)at) != (ssize_t)kUnit) {
            close(fd);
            return -1;
        }
    }
    bool ok = fdatasync(fd) == 0;
    close(fd);
    return ok ? seconds_since(t0) : -1;
}

// The file manager's write path beside the plain loop, same directory, same
// run: both rates in MB/s and their ratio.
void BM_write_256MiB_file_manager_vs_plain_pwrite(benchmark::State &state) {
    engine_up();
    char tmpl[] = "/tmp/brivane_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string dir = tmpl;
    std::string pattern(64 * kUnit, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = (char)(i * 2654435761u >> 13);
    const u8 *pat = reinterpret_cast<const u8 *>(pattern.data());
    double fm = 0, plain = 0;
    for (auto _ : state) {
        plain = plain_run(dir + "/plain.bin", pat);
        unlink((dir + "/plain.bin").c_str());
        fm = file_manager_run(dir, pat);
        unlink((dir + "/bench.bin.qv").c_str());
        unlink((dir + "/bench.bin.qv.cfg").c_str());
        state.SetIterationTime(fm > 0 ? fm : 1);
    }
    rmdir(dir.c_str());
    if (fm <= 0 || plain <= 0) {
        state.SkipWithError("a write run failed");
        return;
    }
    const double mb = (double)kWriteBytes / 1e6;
    state.counters["file_manager_MBps"] = mb / fm;
    state.counters["plain_pwrite_MBps"] = mb / plain;
    state.counters["ratio"] = plain / fm;
    std::printf("write 256 MiB in 16 KiB units: file manager %.0f MB/s, plain pwrite + fdatasync "
                "%.0f MB/s, ratio %.2f\n",
                mb / fm, mb / plain, plain / fm);
}
BENCHMARK(BM_write_256MiB_file_manager_vs_plain_pwrite)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
