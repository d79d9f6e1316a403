// Page pools, slabs and the system heap wrappers.
//
// A pool is one system block of pages x 4096 bytes. The first page holds the pool
// header, the class table (one u32 per class: the offset of the first free block of
// that class, 0 when empty) and, in the user-interface pool, the slab headers. The
// data pages hold the preallocated runs of every class in ascending order, then the
// carve area, which grows upwards towards its top; the user-interface pool lowers that
// top for the items of every slab it carves.
//
// Every block knows its class from a 16-byte header in front of it: one header per
// 4096-byte chunk of a small-class run, one per block for the large classes and for
// carved blocks. Free blocks are chained through their first word as u32 offsets from
// the pool start, so even 4-byte blocks can be linked and the block may lie anywhere
// in 64-bit memory.
#include "base/kx_mem.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr u32 HDR = 16;                       // block or chunk header in front of the data
constexpr u32 CHUNK = HDR + KX_MEM_PAGE;      // one chunk of a small-class run
constexpr u32 SMALL_MAX_CLASS = 10;           // the 4096-byte class; above it pages only
constexpr u32 SLAB_OVERFLOW_POOL = 128;       // smaller overflow items come from the pool
constexpr u64 MAX_POOL_BYTES = 0xFFFFF000ull; // offsets must fit in a u32

constexpr u64 round_up(u64 v, u64 a) {
    return (v + a - 1) / a * a;
}

u32 load_u32(const void *at) {
    u32 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void store_u32(void *at, u32 v) {
    std::memcpy(at, &v, sizeof v);
}

} // namespace

// The header at the start of the pool block, fields in the order of the layout.
struct kx_mpool {
    u8 *first_data;  // block start + 4096
    u8 *large_start; // first run of a class of 4096 bytes or more (= runs_end if none)
    u8 *runs_end;    // end of the class runs = start of the carve area
    u8 *carve;       // first free byte of the carve area
    u8 *carve_top;   // top of the carve area; user-interface slab items lie above it
    u32 *table;      // class table
    u32 *table_end;
    u8 *slab_low;  // lower limit of the slab-header area (end of the class table)
    u8 *slab_high; // upper limit of the slab-header area, lowered per slab header
    u32 class_count;
    u8 *block_end;
};

// Engine slab: this header, then count items in one kx_malloc block. A slab made in
// heap mode has no item area and serves every item from the heap.
struct kx_slab {
    u32 item_size; // stride between items
    u32 free_head; // offset from the slab start of the first free item, 0 when empty
    u8 *items;
    u8 *items_end;
};

// User-interface slab header, carved from the top of the pool's first page. The item
// area is recorded so that an item handed to the wrong slab is refused.
struct kx_ui_slab {
    u32 item_size;
    u32 free_head;   // offset from the pool start of the first free item, 0 when empty
    u32 items_start; // offset of the item area; 0 for a slab made in heap mode
    u32 items_end;
};

namespace {

constexpr u32 SLAB_HDR = (u32)round_up(sizeof(kx_slab), 16);
constexpr u32 POOL_HDR = (u32)round_up(sizeof(kx_mpool), 16);

u8 *pool_base(kx_mpool *pool) {
    return reinterpret_cast<u8 *>(pool);
}
u8 *at_offset(kx_mpool *pool, u32 off) {
    return pool_base(pool) + off;
}
u32 offset_of(kx_mpool *pool, const u8 *p) {
    return (u32)(p - pool_base(pool));
}

bool inside_block(kx_mpool *pool, const u8 *p) {
    return p >= pool_base(pool) && p < pool->block_end;
}

// A free block carries a mark, so that freeing it a second time is refused
// instead of putting it on its list twice (it would then be handed out twice).
// A large or carved block keeps the mark in its own header, which its user never
// writes. A small block shares its chunk's header, so the mark sits in its second
// word while it is free; a block in use may hold the same bytes by chance, so a
// small block showing the mark is only refused once it is found on its list.
// Blocks of 4 bytes have no room for a mark and are not checked.
constexpr u32 FREE_MARK = 0xF7EEB10Cu;

u8 *free_mark_at(kx_mpool *pool, u32 k, u8 *p) {
    if (p >= pool->large_start) return p - HDR + 8;
    return kx_mem_class_size(k) >= 8 ? p + 4 : nullptr;
}

// Pushes block p on the free list of class k.
void push_free(kx_mpool *pool, u32 k, u8 *p) {
    store_u32(p, pool->table[k]);
    pool->table[k] = offset_of(pool, p);
    if (u8 *mark = free_mark_at(pool, k, p)) store_u32(mark, FREE_MARK);
}

u8 *pop_free(kx_mpool *pool, u32 k) {
    u32 head = pool->table[k];
    if (head == 0) return nullptr;
    u8 *p = at_offset(pool, head);
    pool->table[k] = load_u32(p);
    if (u8 *mark = free_mark_at(pool, k, p)) store_u32(mark, 0);
    return p;
}

// True when block p of class k is already free.
bool already_free(kx_mpool *pool, u32 k, u8 *p) {
    u8 *mark = free_mark_at(pool, k, p);
    if (mark == nullptr || load_u32(mark) != FREE_MARK) return false;
    if (p >= pool->large_start) return true;
    u32 want = offset_of(pool, p);
    for (u32 off = pool->table[k]; off != 0; off = load_u32(at_offset(pool, off)))
        if (off == want) return true;
    return false;
}

// Header of a large or carved block: its class, then its own offset, which tells a
// block start from a pointer into the middle of a block.
void set_block_header(kx_mpool *pool, u8 *h, u32 k) {
    store_u32(h, k);
    store_u32(h + 4, offset_of(pool, h + HDR));
    store_u32(h + 8, 0); // not free
}

// Room a carved block of size s takes, header included; keeps the carve pointer
// 16-byte aligned.
u64 carve_step(u32 s) {
    return HDR + round_up(s, 16);
}

u32 class_of_size(u32 size) {
    u32 k = 0;
    while ((4u << k) < size)
        ++k;
    return k;
}

std::mutex g_lock; // the allocator lock of the engine pool
kx_mpool *g_pool = nullptr;
kx_mpool *g_ui_pool = nullptr;
#if defined(BRIVANE_HEAP_ALLOC) && BRIVANE_HEAP_ALLOC
std::atomic<bool> g_heap_mode{true};
#else
std::atomic<bool> g_heap_mode{false};
#endif

// User-interface slabs made in heap mode, kept for kx_ui_mem_uninit to release.
struct heap_ui_slab {
    kx_ui_slab slab;
    heap_ui_slab *next;
};
heap_ui_slab *g_heap_ui_slabs = nullptr;

const u16 ENGINE_COUNTS[10] = {1024, 512, 1024, 2048, 64, 128, 128, 128, 32, 32};
const u16 UI_COUNTS[10] = {1024, 512, 1024, 1024, 64, 128, 64, 32, 16, 0};
constexpr u32 ENGINE_PAGES = 256;
constexpr u32 UI_PAGES = 128;

// Builds a pool with the instance table: the preallocated counts of classes 0 to 9,
// nothing above.
i32 build_instance(u32 pages, const u16 (&first)[10], kx_mpool **pool) {
    u16 counts[KX_MEM_CLASSES] = {};
    std::memcpy(counts, first, sizeof first);
    return kx_mpool_build(pages, KX_MEM_CLASSES, counts, pool);
}

} // namespace

// Any thread; the user-interface pool reads it too, so it is not under the lock.
void kx_mem_set_heap_mode(bool on) {
    g_heap_mode.store(on);
}

bool kx_mem_heap_mode() {
    return g_heap_mode.load();
}

u32 kx_mem_class_size(u32 size_class) {
    if (size_class <= SMALL_MAX_CLASS) return 4u << size_class;
    return (size_class - 9) * KX_MEM_PAGE;
}

// ---- System heap ----

i32 kx_sys_malloc(u32 size, void **p) {
    if (p == nullptr) return INVALID_ARGUMENT;
    *p = std::malloc(size);
    return *p == nullptr ? OUT_OF_MEMORY : KX_OK;
}

i32 kx_sys_free(void *p, u32 /*size*/) {
    std::free(p);
    return KX_OK;
}

i32 kx_ui_sys_malloc(u32 size, void **p) {
    return kx_sys_malloc(size, p);
}

i32 kx_ui_sys_free(void *p, u32 size) {
    return kx_sys_free(p, size);
}

// ---- Pool ----

i32 kx_mpool_build(u32 pages, u32 class_count, const u16 *counts, kx_mpool **pool) {
    if (pool == nullptr || (class_count > 0 && counts == nullptr)) return INVALID_ARGUMENT;
    *pool = nullptr;
    if (pages < 2) return TOO_FEW_MPAGE;
    u64 bytes = (u64)pages * KX_MEM_PAGE;
    if (bytes > MAX_POOL_BYTES) return OUT_OF_MEMORY;
    // The whole class table must lie in the first page.
    if (POOL_HDR + (u64)class_count * sizeof(u32) > KX_MEM_PAGE) return OUT_OF_MEMORY;

    void *block = nullptr;
    i32 err = kx_sys_malloc((u32)bytes, &block);
    if (err != KX_OK) return err;
    u8 *base = static_cast<u8 *>(block);
    kx_mpool *pl = reinterpret_cast<kx_mpool *>(base);
    pl->first_data = base + KX_MEM_PAGE;
    pl->large_start = nullptr;
    pl->block_end = base + bytes;
    pl->carve_top = pl->block_end;
    pl->table = reinterpret_cast<u32 *>(base + POOL_HDR);
    pl->table_end = pl->table + class_count;
    pl->slab_low = reinterpret_cast<u8 *>(pl->table_end);
    pl->slab_high = base + KX_MEM_PAGE;
    pl->class_count = class_count;
    std::memset(pl->table, 0, (size_t)class_count * sizeof(u32));

    u8 *cur = pl->first_data;
    for (u32 k = 0; k < class_count; ++k) {
        u32 n = counts[k];
        if (n == 0) continue;
        u64 s = kx_mem_class_size(k);
        u64 total = n * s;
        // Freeing finds a small block's chunk by counting whole chunks, so a small
        // run must fill its chunks exactly.
        if (total < KX_MEM_PAGE || (s < KX_MEM_PAGE && total % KX_MEM_PAGE != 0)) {
            std::free(block);
            return INVALID_SSLAB_SIZE;
        }
        u64 need = s < KX_MEM_PAGE ? total / KX_MEM_PAGE * CHUNK : n * (HDR + s);
        if (need > (u64)(pl->block_end - cur)) {
            std::free(block);
            return OUT_OF_MEMORY;
        }
        // Chain the run in address order: push from the last block down.
        if (s < KX_MEM_PAGE) {
            u32 chunks = (u32)(total / KX_MEM_PAGE);
            for (u32 c = 0; c < chunks; ++c)
                store_u32(cur + (u64)c * CHUNK, k);
            for (u32 i = n; i-- > 0;) {
                u64 in_run = (u64)i * s;
                u8 *p = cur + in_run / KX_MEM_PAGE * CHUNK + HDR + in_run % KX_MEM_PAGE;
                push_free(pl, k, p);
            }
        } else {
            if (pl->large_start == nullptr) pl->large_start = cur;
            for (u32 i = n; i-- > 0;) {
                u8 *h = cur + (u64)i * (HDR + s);
                set_block_header(pl, h, k);
                push_free(pl, k, h + HDR);
            }
        }
        cur += need;
    }
    pl->runs_end = cur;
    pl->carve = cur;
    if (pl->large_start == nullptr) pl->large_start = cur;
    *pool = pl;
    return KX_OK;
}

i32 kx_mpool_take(kx_mpool *pool, u32 size_class, void **p) {
    if (pool == nullptr || p == nullptr) return INVALID_ARGUMENT;
    *p = nullptr;
    u32 k = size_class;
    if (k >= pool->class_count) return OUT_OF_MEMORY;
    u32 upper = k > SMALL_MAX_CLASS ? k : SMALL_MAX_CLASS;
    if (upper >= pool->class_count) upper = pool->class_count - 1;
    // A block taken from a larger class keeps that class's header and goes back there.
    for (u32 j = k; j <= upper; ++j) {
        if (u8 *b = pop_free(pool, j)) {
            *p = b;
            return KX_OK;
        }
    }
    u32 s = kx_mem_class_size(k);
    u64 step = carve_step(s);
    if (step < (u64)(pool->carve_top - pool->carve)) {
        set_block_header(pool, pool->carve, k);
        *p = pool->carve + HDR;
        pool->carve += step;
        return KX_OK;
    }
    for (u32 j = upper + 1; j < pool->class_count; ++j) {
        if (u8 *b = pop_free(pool, j)) {
            *p = b;
            return KX_OK;
        }
    }
    return OUT_OF_MEMORY;
}

i32 kx_mpool_alloc(kx_mpool *pool, u32 size, void **p) {
    if (pool == nullptr || p == nullptr) return INVALID_ARGUMENT;
    *p = nullptr;
    if (size == 0) return KX_OK;
    if (size >= KX_MEM_HEAP_LIMIT) return kx_sys_malloc(size, p);
    u32 k = class_of_size(size);
    if (k >= pool->class_count) return OUT_OF_MEMORY;
    if (kx_mpool_take(pool, k, p) == KX_OK) return KX_OK;
    return kx_sys_malloc(size, p);
}

i32 kx_mpool_free(kx_mpool *pool, void *ptr) {
    if (pool == nullptr) return INVALID_ARGUMENT;
    u8 *p = static_cast<u8 *>(ptr);
    if (!inside_block(pool, p)) return kx_sys_free(ptr, 0);
    // Nothing in the header page is a block; handing it to the heap would corrupt it.
    if (p < pool->first_data) return INVALID_MEMORY;
    if (p >= pool->carve_top) return INVALID_MEMORY; // user-interface slab items

    u32 k;
    if (p < pool->large_start) {
        u64 rel = (u64)(p - pool->first_data);
        u8 *chunk = pool->first_data + rel / CHUNK * CHUNK;
        u64 in_chunk = rel % CHUNK;
        k = load_u32(chunk);
        if (in_chunk < HDR || k >= SMALL_MAX_CLASS || (in_chunk - HDR) % kx_mem_class_size(k))
            return INVALID_MEMORY;
        if (already_free(pool, k, p)) return INVALID_MEMORY;
        push_free(pool, k, p);
        return KX_OK;
    }
    if (p >= pool->carve || p < pool->large_start + HDR) return INVALID_MEMORY;
    k = load_u32(p - HDR);
    if (k >= pool->class_count || load_u32(p - HDR + 4) != offset_of(pool, p))
        return INVALID_MEMORY;
    if (already_free(pool, k, p)) return INVALID_MEMORY;
    if (p >= pool->runs_end) {
        u32 s = kx_mem_class_size(k);
        if (p - HDR + carve_step(s) == pool->carve) {
            pool->carve = p - HDR; // the newest carved block: give its room back
            return KX_OK;
        }
    }
    push_free(pool, k, p);
    return KX_OK;
}

// ---- Engine pool ----

i32 kx_mem_init(u32 pages, u32 class_count, const u16 *counts) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pool != nullptr) return KX_OK;
    return kx_mpool_build(pages, class_count, counts, &g_pool);
}

i32 kx_mem_uninit(u32 pages) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pool != nullptr) kx_sys_free(g_pool, pages * KX_MEM_PAGE);
    g_pool = nullptr;
    return KX_OK;
}

i32 kx_mem_init_default() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pool != nullptr) return KX_OK;
    // Received data passes through system-heap blocks of 16-80 KiB that come
    // and go at the download's pace. Were the top of the heap handed back to
    // the kernel after each free, every round would cost a TLB shootdown
    // across the engine's threads and fresh page faults on the next receive;
    // the heap keeps a few MiB instead (no more than the data buffers' limit
    // used at the peak anyway).
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    mallopt(M_TOP_PAD, 1 << 20);
    return build_instance(ENGINE_PAGES, ENGINE_COUNTS, &g_pool);
}

i32 kx_mem_uninit_default() {
    return kx_mem_uninit(ENGINE_PAGES);
}

// Any thread; takes the allocator lock. Without a pool (heap mode, or before
// kx_mem_init_default) the block comes from the system heap.
i32 kx_malloc(u32 size, void **p) {
    if (p == nullptr) return INVALID_ARGUMENT;
    *p = nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_heap_mode || g_pool == nullptr) return size == 0 ? KX_OK : kx_sys_malloc(size, p);
    return kx_mpool_alloc(g_pool, size, p);
}

// Any thread.
i32 kx_malloc_array(u64 count, u64 size, void **p) {
    if (p == nullptr) return INVALID_ARGUMENT;
    *p = nullptr;
    if (count == 0 || size == 0) return KX_OK;
    if (count > 0xFFFFFFFFull / size) return OUT_OF_MEMORY;
    return kx_malloc((u32)(count * size), p);
}

// Any thread; takes the allocator lock. The block is found by its address.
i32 kx_free(void *p) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_pool == nullptr) return kx_sys_free(p, 0);
    return kx_mpool_free(g_pool, p);
}

// ---- Engine slabs ----

// Any thread; locks only inside kx_malloc.
i32 kx_slab_create(u32 item_size, u32 count, u32 /*unused*/, kx_slab **slab) {
    if (slab == nullptr) return INVALID_ARGUMENT;
    *slab = nullptr;
    if (item_size == 0 || count == 0) return INVALID_ARGUMENT;
    u32 stride = item_size < 4 ? 4 : item_size;
    bool heap = kx_mem_heap_mode();
    u64 bytes = SLAB_HDR + (heap ? 0 : (u64)stride * count);
    if (bytes > MAX_POOL_BYTES) return OUT_OF_MEMORY;
    void *block = nullptr;
    i32 err = kx_malloc((u32)bytes, &block);
    if (err != KX_OK) return err;
    kx_slab *sl = static_cast<kx_slab *>(block);
    u8 *base = static_cast<u8 *>(block);
    sl->item_size = stride;
    sl->items = base + SLAB_HDR;
    sl->items_end = base + bytes;
    sl->free_head = 0;
    for (u8 *it = sl->items_end; it > sl->items;) {
        it -= stride;
        store_u32(it, sl->free_head);
        sl->free_head = (u32)(it - base);
    }
    *slab = sl;
    return KX_OK;
}

// Any thread; locks only inside kx_free. Items still in use become invalid.
i32 kx_slab_destroy(kx_slab *slab) {
    if (slab == nullptr) return INVALID_ARGUMENT;
    return kx_free(slab);
}

// Any thread; takes the allocator lock.
i32 kx_slab_alloc(kx_slab *slab, void **item) {
    if (slab == nullptr || item == nullptr) return INVALID_ARGUMENT;
    *item = nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    if (slab->free_head != 0) {
        u8 *it = reinterpret_cast<u8 *>(slab) + slab->free_head;
        slab->free_head = load_u32(it);
        *item = it;
        return KX_OK;
    }
    // A heap-mode slab (no item area) always uses the heap, so sanitizers see the item.
    if (slab->items == slab->items_end || g_pool == nullptr ||
        slab->item_size >= SLAB_OVERFLOW_POOL)
        return kx_sys_malloc(slab->item_size, item);
    return kx_mpool_alloc(g_pool, slab->item_size, item);
}

// Any thread; takes the allocator lock. Items that overflowed the slab go back to the
// pool or the heap, found by address.
i32 kx_slab_free(kx_slab *slab, void *item) {
    if (slab == nullptr) return INVALID_ARGUMENT;
    u8 *it = static_cast<u8 *>(item);
    std::lock_guard<std::mutex> guard(g_lock);
    if (it >= slab->items && it < slab->items_end) {
        if ((u64)(it - slab->items) % slab->item_size != 0) return INVALID_MEMORY;
        store_u32(it, slab->free_head);
        slab->free_head = (u32)(it - reinterpret_cast<u8 *>(slab));
        return KX_OK;
    }
    if (g_pool == nullptr) return kx_sys_free(item, 0);
    return kx_mpool_free(g_pool, item);
}

// ---- User-interface pool: user-interface thread only, never locked ----

// User-interface thread only.
i32 kx_ui_mem_init() {
    if (g_ui_pool != nullptr) return KX_OK;
    return build_instance(UI_PAGES, UI_COUNTS, &g_ui_pool);
}

// User-interface thread only. Every slab and block of the pool becomes invalid.
i32 kx_ui_mem_uninit() {
    while (g_heap_ui_slabs != nullptr) {
        heap_ui_slab *next = g_heap_ui_slabs->next;
        std::free(g_heap_ui_slabs);
        g_heap_ui_slabs = next;
    }
    if (g_ui_pool != nullptr) kx_sys_free(g_ui_pool, UI_PAGES * KX_MEM_PAGE);
    g_ui_pool = nullptr;
    return KX_OK;
}

// User-interface thread only.
i32 kx_ui_mem_alloc(u32 size, void **p) {
    if (p == nullptr) return INVALID_ARGUMENT;
    *p = nullptr;
    if (kx_mem_heap_mode() || g_ui_pool == nullptr)
        return size == 0 ? KX_OK : kx_ui_sys_malloc(size, p);
    return kx_mpool_alloc(g_ui_pool, size, p);
}

// User-interface thread only.
i32 kx_ui_mem_free(void *p) {
    if (g_ui_pool == nullptr) return kx_ui_sys_free(p, 0);
    return kx_mpool_free(g_ui_pool, p);
}

// User-interface thread only. The header comes from the top of the first page, the
// items from the top of the carve area; both stay until kx_ui_mem_uninit.
i32 kx_ui_slab_create(u32 item_size, u32 count, u32 /*unused*/, kx_ui_slab **slab) {
    if (slab == nullptr) return INVALID_ARGUMENT;
    *slab = nullptr;
    if (item_size == 0 || count == 0) return INVALID_ARGUMENT;
    u32 stride = item_size < 4 ? 4 : item_size;
    kx_mpool *pool = g_ui_pool;
    if (kx_mem_heap_mode() || pool == nullptr) {
        auto *h = static_cast<heap_ui_slab *>(std::calloc(1, sizeof(heap_ui_slab)));
        if (h == nullptr) return OUT_OF_MEMORY;
        h->slab.item_size = stride;
        h->next = g_heap_ui_slabs;
        g_heap_ui_slabs = h;
        *slab = &h->slab;
        return KX_OK;
    }
    if (pool->slab_low + sizeof(kx_ui_slab) >= pool->slab_high) return OUT_OF_MEMORY;
    u64 bytes = (u64)stride * count;
    u64 room = (u64)(pool->carve_top - pool->carve);
    if (bytes >= room) return OUT_OF_MEMORY;
    // Keep the item area 16-byte aligned: items of stride s then keep the alignment
    // their own size implies.
    u8 *items = pool->carve_top - round_up(bytes, 16);
    if (items <= pool->carve) return OUT_OF_MEMORY;

    pool->slab_high -= sizeof(kx_ui_slab);
    auto *sl = reinterpret_cast<kx_ui_slab *>(pool->slab_high);
    sl->item_size = stride;
    sl->items_start = offset_of(pool, items);
    sl->items_end = offset_of(pool, items + bytes);
    sl->free_head = 0;
    for (u32 i = count; i-- > 0;) {
        u8 *it = items + (u64)i * stride;
        store_u32(it, sl->free_head);
        sl->free_head = offset_of(pool, it);
    }
    pool->carve_top = items;
    *slab = sl;
    return KX_OK;
}

// User-interface thread only.
i32 kx_ui_slab_alloc(kx_ui_slab *slab, void **item) {
    if (slab == nullptr || item == nullptr) return INVALID_ARGUMENT;
    *item = nullptr;
    if (slab->free_head != 0 && g_ui_pool != nullptr) {
        u8 *it = at_offset(g_ui_pool, slab->free_head);
        slab->free_head = load_u32(it);
        *item = it;
        return KX_OK;
    }
    if (slab->items_start == 0 || g_ui_pool == nullptr || slab->item_size >= SLAB_OVERFLOW_POOL)
        return kx_ui_sys_malloc(slab->item_size, item);
    return kx_mpool_alloc(g_ui_pool, slab->item_size, item);
}

// User-interface thread only. An item of the slab area that is not one of this
// slab's items is refused: pushing it would hand out a block of another size later.
i32 kx_ui_slab_free(kx_ui_slab *slab, void *item) {
    if (slab == nullptr) return INVALID_ARGUMENT;
    kx_mpool *pool = g_ui_pool;
    u8 *it = static_cast<u8 *>(item);
    if (pool == nullptr || !inside_block(pool, it)) return kx_ui_sys_free(item, 0);
    if (it < pool->carve_top) return kx_mpool_free(pool, item);
    u32 off = offset_of(pool, it);
    if (slab->items_start == 0 || off < slab->items_start || off >= slab->items_end ||
        (off - slab->items_start) % slab->item_size != 0)
        return INVALID_MEMORY;
    store_u32(it, slab->free_head);
    slab->free_head = off;
    return KX_OK;
}
