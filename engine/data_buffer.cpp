/*
 * Hands out data buffers in size classes, where class n is n units long, and keeps returned ones
 * for reuse. Free buffers of a class form a chain through their own first bytes, so caching needs
 * no extra memory. One byte count covers buffers in use and cached alike; it limits new
 * allocations and decides whether a returned buffer is cached or released. A refusal at the limit
 * is remembered, and the next buffer returned to the running pool calls the registered wakers.
 */
#include "engine/data_buffer.h"

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "engine/range.h"

namespace {

struct buffer_pool {
    u32 unit;
    u32 min_block;
    u32 max_block;
    void **free_heads; // indexed by class, min_block..max_block
    u32 allocated;
    u32 max_alloc;
    u32 max_cache;
};

buffer_pool g_pool = {};
data_buffer_waker g_wakers[DATA_BUFFER_MAX_WAKERS] = {};
bool g_refused = false; // an allocation was refused for the limit since the last wake

// A buffer came back: whoever was refused one may try again.
void wake_waiters() {
    if (!g_refused) return;
    // Cleared before the calls, so that a waker refused again can set it for the next return.
    g_refused = false;
    for (data_buffer_waker fn : g_wakers)
        if (fn) fn();
}

// The class of a length, or 0 when it lies outside the classes.
u32 class_of(u32 len) {
    if (g_pool.unit == 0) return 0;
    // Rounds up, in 64 bits so that the sum cannot wrap: with a unit of 16384, a length of 20000
    // gives class 2. Length 0 gives class 0, which is refused.
    u32 n = (u32)(((u64)len + g_pool.unit - 1) / g_pool.unit);
    if (n < g_pool.min_block || n > g_pool.max_block) return 0;
    return n;
}

void *next_of(void *buf) {
    return *static_cast<void **>(buf);
}

} // namespace

i32 data_buffer_module_init() {
    if (g_pool.free_heads) return 0;
    buffer_pool p = {};
    p.allocated = g_pool.allocated; // buffers still out from before a restart
    p.unit = range_get_data_unit_size();
    p.min_block = kx_cfg_get_count("data_buffer.min_block", 1, nullptr);
    p.max_block = kx_cfg_get_count("data_buffer.max_block", 5, nullptr);
    p.max_cache = kx_cfg_get_count("data_buffer.max_cache_buffer_size", 524288, nullptr);
    p.max_alloc = kx_cfg_get_count("data_buffer.max_alloc_buffer_size", 2097152, nullptr);
    // Class 0 would be an empty buffer.
    if (p.min_block == 0) p.min_block = 1;
    // Guarantees that n * unit fits in 32 bits for each class, as the size computations below
    // assume.
    if (p.max_block < p.min_block || (u64)p.max_block * p.unit > 0xFFFFFFFFull)
        return INVALID_ARGUMENT;
    void *table = nullptr;
    i32 rc = kx_malloc((p.max_block + 1) * (u32)sizeof(void *), &table);
    if (rc != 0) return rc;
    if (!table) return OUT_OF_MEMORY;
    p.free_heads = static_cast<void **>(table);
    for (u32 i = 0; i <= p.max_block; i++)
        p.free_heads[i] = nullptr;
    // Published only once complete; a failed start leaves g_pool unchanged.
    g_pool = p;
    return 0;
}

// Releases cached buffers only. Those still out stay counted, and unit and class bounds remain set
// so that data_buffer_free can size them later.
i32 data_buffer_module_uninit() {
    if (!g_pool.free_heads) return 0;
    for (u32 n = g_pool.min_block; n <= g_pool.max_block; n++) {
        void *b = g_pool.free_heads[n];
        while (b) {
            // The link lies inside the buffer, so it is read before the buffer is freed.
            void *next = next_of(b);
            kx_free(b);
            u32 size = n * g_pool.unit;
            g_pool.allocated = g_pool.allocated > size ? g_pool.allocated - size : 0;
            b = next;
        }
    }
    kx_free(g_pool.free_heads);
    g_pool.free_heads = nullptr;
    return 0;
}

// On success *len becomes the full class size; either that or the requested length leads
// data_buffer_free back to the same class.
i32 data_buffer_alloc(u32 *len, void **buf) {
    if (!len || !buf) return INVALID_ARGUMENT;
    *buf = nullptr;
    if (!g_pool.free_heads) return -1;
    u32 n = class_of(*len);
    if (n == 0) return DATA_BUFFER_INVALID_SIZE;
    u32 size = n * g_pool.unit;
    if (g_pool.free_heads[n]) {
        *buf = g_pool.free_heads[n];
        g_pool.free_heads[n] = next_of(*buf);
    } else {
        // Reached only when the class has no cached buffer; reuse is allowed even at the limit, as
        // it adds no bytes.
        if (g_pool.allocated >= g_pool.max_alloc) {
            g_refused = true;
            return DATA_BUFFER_LIMIT_REACHED;
        }
        void *p = nullptr;
        i32 rc = kx_malloc(size, &p);
        if (rc != 0) return rc;
        if (!p) return OUT_OF_MEMORY;
        *buf = p;
        g_pool.allocated += size;
    }
    *len = size;
    return 0;
}

i32 data_buffer_free(u32 len, void **buf) {
    if (!buf || !*buf) return 0;
    if (!g_pool.free_heads) {
        // The pool is gone: the buffer is simply released, and its bytes leave
        // the count that the next start carries over.
        kx_free(*buf);
        *buf = nullptr;
        u32 size = class_of(len) * g_pool.unit;
        g_pool.allocated = g_pool.allocated > size ? g_pool.allocated - size : 0;
        return 0;
    }
    u32 n = class_of(len);
    // The caller's pointer is left untouched here, so the buffer still belongs to the caller.
    if (n == 0) return DATA_BUFFER_INVALID_SIZE;
    void *b = *buf;
    *buf = nullptr;
    // Compares the total, including buffers in use, not just the cached bytes.
    if (g_pool.allocated < g_pool.max_cache) {
        *static_cast<void **>(b) = g_pool.free_heads[n];
        g_pool.free_heads[n] = b;
    } else {
        kx_free(b);
        u32 size = n * g_pool.unit;
        g_pool.allocated = g_pool.allocated > size ? g_pool.allocated - size : 0;
    }
    // Comes last, so that a waker can already allocate what was returned.
    wake_waiters();
    return 0;
}

i32 data_buffer_add_waker(data_buffer_waker fn) {
    if (!fn) return INVALID_ARGUMENT;
    data_buffer_waker *empty = nullptr;
    // Scans all slots before filling one: removal leaves gaps, and fn may be registered behind the
    // first gap.
    for (data_buffer_waker &w : g_wakers) {
        if (w == fn) return 0;
        if (!w && !empty) empty = &w;
    }
    if (!empty) return OUT_OF_MEMORY;
    *empty = fn;
    return 0;
}

void data_buffer_remove_waker(data_buffer_waker fn) {
    for (data_buffer_waker &w : g_wakers)
        if (w == fn) w = nullptr;
}

u32 data_buffer_allocated_bytes() {
    return g_pool.allocated;
}
