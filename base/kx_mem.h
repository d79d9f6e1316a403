// Memory: the locked engine page pool with its slabs, the unlocked pool of the
// user-interface thread, and the system heap wrappers.
//
// Ownership: whoever allocates a block frees it, to the allocator it came from
// (the engine pool and the user-interface pool are never mixed). A slab owns its
// item area; items that overflow a slab come from the pool or the heap and go
// back there when freed, found by address.
//
// Every function returns an error code (0 on success); pointers come back
// through an out-parameter that is set to null first.
#pragma once

#include "base/kx_types.h"

struct kx_mpool;
struct kx_slab;
struct kx_ui_slab;

// Layout constants of a pool. Every block is aligned to min(block size, 16).
enum : u32 {
    KX_MEM_PAGE = 4096,
    KX_MEM_CLASSES = 522,    // class count of both instances
    KX_MEM_HEAP_LIMIT = 4096 // requests of this size or more go to the system heap
};

// Heap mode sends kx_malloc, the slabs and the user-interface allocations straight
// to the system heap, so that sanitizers watch every record. Freeing always goes by
// address, so blocks taken in either mode may be freed in the other. The default
// comes from the build (BRIVANE_HEAP_ALLOC); the pool's own tests switch it off.
void kx_mem_set_heap_mode(bool on);
bool kx_mem_heap_mode();

// Block size of a size class: 4 << k up to class 10, then (k - 9) pages.
u32 kx_mem_class_size(u32 size_class);

// Engine pool (shared by every thread below the user interface, one lock). Before
// kx_mem_init_default, and in heap mode, kx_malloc and the slabs use the system heap.
// Init is idempotent; uninit frees the pool block, so every pool block dies with it.
i32 kx_mem_init_default();
i32 kx_mem_uninit_default();
i32 kx_mem_init(u32 pages, u32 class_count, const u16 *counts);
i32 kx_mem_uninit(u32 pages);

i32 kx_malloc(u32 size, void **p);
// count blocks of size bytes each, for counts read from outside input: the
// product is computed without wrap, and one beyond a u32 is OUT_OF_MEMORY
// with nothing allocated. A count of 0 gives null and 0.
i32 kx_malloc_array(u64 count, u64 size, void **p);
i32 kx_free(void *p);

i32 kx_slab_create(u32 item_size, u32 count, u32 unused, kx_slab **slab);
i32 kx_slab_destroy(kx_slab *slab);
i32 kx_slab_alloc(kx_slab *slab, void **item);
i32 kx_slab_free(kx_slab *slab, void *item);

// Unlocked pool operations; the caller provides whatever exclusion it needs.
// A pool record is the start of its own system block: kx_sys_free(pool, 0) releases it.
i32 kx_mpool_build(u32 pages, u32 class_count, const u16 *counts, kx_mpool **pool);
i32 kx_mpool_alloc(kx_mpool *pool, u32 size, void **p);
i32 kx_mpool_take(kx_mpool *pool, u32 size_class, void **p);
i32 kx_mpool_free(kx_mpool *pool, void *p);

// System heap.
i32 kx_sys_malloc(u32 size, void **p);
i32 kx_sys_free(void *p, u32 size);

// User-interface pool: user-interface thread only, never locked.
i32 kx_ui_mem_init();
i32 kx_ui_mem_uninit();
i32 kx_ui_mem_alloc(u32 size, void **p);
i32 kx_ui_mem_free(void *p);
i32 kx_ui_slab_create(u32 item_size, u32 count, u32 unused, kx_ui_slab **slab);
i32 kx_ui_slab_alloc(kx_ui_slab *slab, void **item);
i32 kx_ui_slab_free(kx_ui_slab *slab, void *item);
i32 kx_ui_sys_malloc(u32 size, void **p);
i32 kx_ui_sys_free(void *p, u32 size);
