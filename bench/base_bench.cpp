// Speed of the base pieces the engine leans on in its hot paths: the locked
// allocator and slabs, the block digests, formatting, the queues, the maps and
// the positioned file write that puts every received block on the device.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_queue.h"
#include "base/kx_str.h"

namespace {

// The engine pool as the program runs it (not heap mode), plus the shared
// slabs of queue nodes and map nodes. Safe to call from every thread.
void pool_up() {
    static const bool up = [] {
        kx_mem_set_heap_mode(false);
        bool ok = kx_mem_init_default() == 0;
        ok = ok && kx_queue_pool_init() == 0;
        ok = ok && kx_set_pool_init() == 0;
        ok = ok && kx_map_pool_init() == 0;
        return ok;
    }();
    if (!up) {
        std::fprintf(stderr, "base bench: pool set-up failed\n");
        std::exit(1);
    }
}

std::vector<u8> random_bytes(size_t n) {
    std::vector<u8> v(n);
    std::mt19937 rng(12345);
    for (auto &b : v)
        b = (u8)rng();
    return v;
}

// ---- allocator ----

// Blocks held at once by one thread in one round: the engine allocates a few
// records, works on them and frees them, rarely one block at a time.
constexpr int kBatch = 16;

void BM_kx_malloc_free(benchmark::State &state) {
    pool_up();
    const u32 size = (u32)state.range(0);
    void *blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            if (kx_malloc(size, &blocks[i]) != 0 || !blocks[i]) {
                state.SkipWithError("kx_malloc failed");
                return;
            }
            static_cast<volatile u8 *>(blocks[i])[0] = (u8)i;
        }
        for (int i = 0; i < kBatch; i++)
            kx_free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_kx_malloc_free)
    ->ArgName("bytes")
    ->Arg(32)
    ->Arg(256)
    ->Arg(2048)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(0.2);

void BM_malloc_free(benchmark::State &state) {
    const size_t size = (size_t)state.range(0);
    void *blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            blocks[i] = std::malloc(size);
            static_cast<volatile u8 *>(blocks[i])[0] = (u8)i;
        }
        for (int i = 0; i < kBatch; i++)
            std::free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_malloc_free)
    ->ArgName("bytes")
    ->Arg(32)
    ->Arg(256)
    ->Arg(2048)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(0.2);

// One slab shared by every thread, as the engine's record slabs are. Items of
// 32 bytes: the size of a range node.
kx_slab *shared_slab() {
    pool_up();
    static kx_slab *slab = [] {
        kx_slab *s = nullptr;
        if (kx_slab_create(32, 1024, 0, &s) != 0) s = nullptr;
        return s;
    }();
    return slab;
}

void BM_kx_slab_alloc_free(benchmark::State &state) {
    kx_slab *slab = shared_slab();
    if (!slab) {
        state.SkipWithError("kx_slab_create failed");
        return;
    }
    void *items[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            if (kx_slab_alloc(slab, &items[i]) != 0 || !items[i]) {
                state.SkipWithError("kx_slab_alloc failed");
                return;
            }
            static_cast<volatile u8 *>(items[i])[0] = (u8)i;
        }
        for (int i = 0; i < kBatch; i++)
            kx_slab_free(slab, items[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_kx_slab_alloc_free)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.2);

void BM_malloc_free_32(benchmark::State &state) {
    void *items[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) {
            items[i] = std::malloc(32);
            static_cast<volatile u8 *>(items[i])[0] = (u8)i;
        }
        for (int i = 0; i < kBatch; i++)
            std::free(items[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_malloc_free_32)->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.2);

// ---- digests: every received block is checked with SHA-1 ----

// Our SHA-1 on each compression (arg 0 portable, 1 the CPU's SHA
// instructions) beside OpenSSL's on the same bytes.
void BM_sha1(benchmark::State &state) {
    const u32 len = (u32)state.range(0);
    const u32 impl = (u32)state.range(1);
    if (kx_sha1_use(impl) != 0) {
        state.SkipWithError("this CPU has no SHA instructions");
        return;
    }
    std::vector<u8> data = random_bytes(len);
    kx_sha1_ctx ctx;
    u8 digest[KX_SHA1_DIGEST_SIZE];
    for (auto _ : state) {
        kx_sha1_init(&ctx);
        kx_sha1_update(&ctx, data.data(), len);
        kx_sha1_final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    kx_sha1_use(kx_sha1_has_sha_ext() ? KX_SHA1_SHA_EXT : KX_SHA1_PORTABLE);
    state.SetBytesProcessed(state.iterations() * (int64_t)len);
    state.SetLabel(impl ? "sha-ext" : "portable");
}
BENCHMARK(BM_sha1)
    ->ArgNames({"block", "impl"})
    ->Args({16 << 10, 0})
    ->Args({16 << 10, 1})
    ->Args({256 << 10, 0})
    ->Args({256 << 10, 1})
    ->MinTime(0.3);

// n messages of 64 KiB each hashed together (kx_sha1_update_lanes), arg 1
// choosing how: 0 the SHA instructions two at a time, 2 the sixteen AVX-512
// lanes for any n. Bytes are all n messages' together.
void BM_sha1_lanes(benchmark::State &state) {
    const u32 n = (u32)state.range(0);
    const u32 impl = (u32)state.range(1);
    const u32 len = 64 << 10;
    if (kx_sha1_lanes_use(impl) != 0) {
        state.SkipWithError("this CPU has no AVX-512");
        return;
    }
    std::vector<u8> data = random_bytes(len * n);
    kx_sha1_ctx ctx[KX_SHA1_LANES_MAX];
    kx_sha1_ctx *cp[KX_SHA1_LANES_MAX];
    const void *dp[KX_SHA1_LANES_MAX];
    for (u32 i = 0; i < n; ++i) {
        cp[i] = &ctx[i];
        dp[i] = data.data() + (size_t)i * len;
    }
    u8 digest[KX_SHA1_DIGEST_SIZE];
    for (auto _ : state) {
        for (u32 i = 0; i < n; ++i)
            kx_sha1_init(&ctx[i]);
        kx_sha1_update_lanes(cp, dp, len, n);
        for (u32 i = 0; i < n; ++i)
            kx_sha1_final(&ctx[i], digest);
        benchmark::DoNotOptimize(digest);
    }
    kx_sha1_lanes_use(kx_sha1_has_avx512() ? KX_SHA1_LANES_AVX512 : KX_SHA1_LANES_PAIRED);
    state.SetBytesProcessed(state.iterations() * (int64_t)len * n);
    state.SetLabel(impl ? "avx-512" : "sha-ext pairs");
}
BENCHMARK(BM_sha1_lanes)
    ->ArgNames({"n", "impl"})
    ->ArgsProduct({{1, 2, 3, 4, 6, 8, 16}, {0, 2}})
    ->MinTime(0.2);

void BM_openssl_sha1(benchmark::State &state) {
    const u32 len = (u32)state.range(0);
    std::vector<u8> data = random_bytes(len);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), len);
        EVP_DigestFinal_ex(ctx, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * (int64_t)len);
    state.SetLabel("openssl");
}
BENCHMARK(BM_openssl_sha1)->ArgName("block")->Arg(16 << 10)->Arg(256 << 10)->MinTime(0.3);

void BM_md5(benchmark::State &state) {
    const u32 len = (u32)state.range(0);
    std::vector<u8> data = random_bytes(len);
    kx_md5_ctx ctx;
    u8 digest[KX_MD5_DIGEST_SIZE];
    for (auto _ : state) {
        kx_md5_init(&ctx);
        kx_md5_update(&ctx, data.data(), len);
        kx_md5_final(&ctx, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)len);
}
BENCHMARK(BM_md5)->ArgName("block")->Arg(16 << 10)->Arg(256 << 10)->MinTime(0.3);

// ---- formatting: a host and port line ----

const char *volatile g_host = "mirror7.downloads.example.net";
volatile unsigned g_port = 8080;

void BM_kx_snprintf_host_port(benchmark::State &state) {
    char buf[128];
    for (auto _ : state) {
        i32 n = kx_snprintf(buf, sizeof buf, "%s:%u", g_host, (unsigned)g_port);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_kx_snprintf_host_port)->MinTime(0.2);

void BM_snprintf_host_port(benchmark::State &state) {
    char buf[128];
    for (auto _ : state) {
        int n = std::snprintf(buf, sizeof buf, "%s:%u", g_host, (unsigned)g_port);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_snprintf_host_port)->MinTime(0.2);

// ---- queue ----

// A ring reserved up front: pushes and pops of a steady flow, no allocation.
void BM_kx_queue_push_pop(benchmark::State &state) {
    pool_up();
    constexpr int kFlow = 32;
    kx_queue q;
    if (kx_queue_init(&q, 64) != 0 || kx_queue_reserve(&q, 64) != 0) {
        state.SkipWithError("queue set-up failed");
        return;
    }
    int token[kFlow];
    for (auto _ : state) {
        for (int i = 0; i < kFlow; i++) {
            if (kx_queue_push(&q, &token[i]) != 0) {
                state.SkipWithError("kx_queue_push refused");
                kx_queue_uninit(&q);
                return;
            }
        }
        for (int i = 0; i < kFlow; i++) {
            void *item = nullptr;
            kx_queue_pop(&q, &item);
            benchmark::DoNotOptimize(item);
        }
    }
    kx_queue_uninit(&q);
    state.SetItemsProcessed(state.iterations() * kFlow);
}
BENCHMARK(BM_kx_queue_push_pop)->MinTime(0.2);

// A burst that makes the ring grow node by node, then drains it so it shrinks.
void BM_kx_queue_grow_drain(benchmark::State &state) {
    pool_up();
    constexpr int kBurst = 1000;
    kx_queue q;
    if (kx_queue_init(&q, 2) != 0 || kx_queue_reserve(&q, 2) != 0) {
        state.SkipWithError("queue set-up failed");
        return;
    }
    static int token;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++) {
            if (kx_queue_push_grow(&q, &token) != 0) {
                state.SkipWithError("kx_queue_push_grow refused");
                kx_queue_uninit(&q);
                return;
            }
        }
        for (int i = 0; i < kBurst; i++) {
            void *item = nullptr;
            kx_queue_pop(&q, &item);
            benchmark::DoNotOptimize(item);
        }
    }
    state.counters["ring_after"] = kx_queue_ring_size(&q);
    kx_queue_uninit(&q);
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_kx_queue_grow_drain)->MinTime(0.2);

// ---- map of 10k u32 keys ----

constexpr int kMapKeys = 10000;

i32 compare_u32(const void *a, const void *b) {
    u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<u32> &map_keys() {
    static std::vector<u32> keys = [] {
        std::vector<u32> k(kMapKeys);
        for (int i = 0; i < kMapKeys; i++)
            k[i] = (u32)i * 2654435761u; // distinct, scattered
        std::shuffle(k.begin(), k.end(), std::mt19937(7));
        return k;
    }();
    return keys;
}

void BM_kx_map_insert_10k(benchmark::State &state) {
    pool_up();
    std::vector<u32> &keys = map_keys();
    kx_map map;
    kx_map_init(&map, compare_u32);
    for (auto _ : state) {
        for (u32 &k : keys) {
            kx_pair p = {&k, &k};
            if (kx_map_insert(&map, &p) != 0) {
                state.SkipWithError("kx_map_insert failed");
                kx_map_clear(&map);
                return;
            }
        }
        state.PauseTiming();
        kx_map_clear(&map);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMapKeys);
}
BENCHMARK(BM_kx_map_insert_10k)->MinTime(0.3);

void BM_kx_map_find_10k(benchmark::State &state) {
    pool_up();
    std::vector<u32> &keys = map_keys();
    kx_map map;
    kx_map_init(&map, compare_u32);
    for (u32 &k : keys) {
        kx_pair p = {&k, &k};
        if (kx_map_insert(&map, &p) != 0) {
            state.SkipWithError("kx_map_insert failed");
            kx_map_clear(&map);
            return;
        }
    }
    // Look the keys up in another order than they went in.
    std::vector<u32> probes = keys;
    std::shuffle(probes.begin(), probes.end(), std::mt19937(99));
    for (auto _ : state) {
        for (u32 &k : probes) {
            void *v = nullptr;
            kx_map_find(&map, &k, &v);
            if (!v) {
                state.SkipWithError("kx_map_find missed a key");
                kx_map_clear(&map);
                return;
            }
            benchmark::DoNotOptimize(v);
        }
    }
    kx_map_clear(&map);
    state.SetItemsProcessed(state.iterations() * kMapKeys);
}
BENCHMARK(BM_kx_map_find_10k)->MinTime(0.3);

// ---- positioned file writes of 16 KiB blocks ----

constexpr u32 kWriteBlock = 16384;
constexpr int kWritesPerRound = 64;            // 1 MiB per round
constexpr u32 kWriteFile = 4u * 1024u * 1024u; // rounds cycle over a 4 MiB file

// A scratch device root on a real disk (not a memory file system), made once
// and removed at exit; the file layer places "\..." paths under it.
const std::string &scratch_root() {
    static std::string root = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string t = std::string(tmp && tmp[0] ? tmp : "/var/tmp") + "/brivane-bench-XXXXXX";
        std::vector<char> name(t.begin(), t.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) return std::string();
        std::string dir(name.data());
        setenv("BRIVANE_DEVICE_ROOT", dir.c_str(), 1);
        static std::string to_remove;
        to_remove = dir;
        std::atexit([] { rmdir(to_remove.c_str()); });
        return dir;
    }();
    return root;
}

// Opens the scratch file through the file layer, its space reserved as the
// engine reserves a download's file before writing into it.
bool open_scratch(benchmark::State &state, kx_file_handle *h) {
    if (scratch_root().empty() || kx_file_open("\\write_bench.dat", 0, h) != 0) {
        state.SkipWithError("cannot open a scratch file");
        return false;
    }
    u64 size = 0;
    while (size < kWriteFile) {
        if (kx_file_grow(*h, kWriteFile, 0, &size) != 0) {
            state.SkipWithError("cannot reserve the scratch file");
            kx_file_close(*h);
            return false;
        }
    }
    return true;
}

void close_scratch(kx_file_handle h) {
    kx_file_close(h);
    kx_file_delete("\\write_bench.dat");
}

// kx_file_write_at per block and one kx_file_datasync per round (the write
// itself does not wait for the device).
void BM_kx_file_write_at_16k(benchmark::State &state) {
    kx_file_handle h = KX_FILE_INVALID;
    if (!open_scratch(state, &h)) return;
    std::vector<u8> block = random_bytes(kWriteBlock);
    u32 pos = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWritesPerRound; i++) {
            u32 done = 0;
            if (kx_file_write_at(h, block.data(), kWriteBlock, pos, 0, &done) != 0 ||
                done != kWriteBlock) {
                state.SkipWithError("kx_file_write_at failed");
                close_scratch(h);
                return;
            }
            pos = (pos + kWriteBlock) % kWriteFile;
        }
        if (kx_file_datasync(h) != 0) {
            state.SkipWithError("kx_file_datasync failed");
            close_scratch(h);
            return;
        }
    }
    close_scratch(h);
    state.SetBytesProcessed(state.iterations() * kWritesPerRound * (int64_t)kWriteBlock);
    state.SetItemsProcessed(state.iterations() * kWritesPerRound);
}
BENCHMARK(BM_kx_file_write_at_16k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// The same writes with plain pwrite and one fdatasync per round.
void BM_pwrite_16k_one_sync(benchmark::State &state) {
    kx_file_handle h = KX_FILE_INVALID;
    if (!open_scratch(state, &h)) return;
    const int fd = (int)h;
    std::vector<u8> block = random_bytes(kWriteBlock);
    u32 pos = 0;
    for (auto _ : state) {
        for (int i = 0; i < kWritesPerRound; i++) {
            if (pwrite(fd, block.data(), kWriteBlock, (off_t)pos) != (ssize_t)kWriteBlock) {
                state.SkipWithError("pwrite failed");
                close_scratch(h);
                return;
            }
            pos = (pos + kWriteBlock) % kWriteFile;
        }
        if (fdatasync(fd) != 0) {
            state.SkipWithError("fdatasync failed");
            close_scratch(h);
            return;
        }
    }
    close_scratch(h);
    state.SetBytesProcessed(state.iterations() * kWritesPerRound * (int64_t)kWriteBlock);
    state.SetItemsProcessed(state.iterations() * kWritesPerRound);
}
BENCHMARK(BM_pwrite_16k_one_sync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

} // namespace
