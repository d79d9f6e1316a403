// The engine's shared data buffers: the memory pipes fill with received bytes.
//
// Buffers come in size classes of whole data units (settings
// "data_buffer.min_block" 1 to "data_buffer.max_block" 5 units). At most
// "data_buffer.max_alloc_buffer_size" (2 MiB) of buffers exist, counting
// cached ones; a freed buffer is kept for reuse while less than
// "data_buffer.max_cache_buffer_size" (512 KiB) is allocated in all, else its
// memory is released. Engine thread only; no lock.
#pragma once

#include "base/kx_types.h"

enum : i32 {
    DATA_BUFFER_INVALID_SIZE = 6145,  // a length outside the size classes
    DATA_BUFFER_LIMIT_REACHED = 6146, // no new buffer may be allocated now
};

// Reads the four settings and sets the pool up with the current unit size.
i32 data_buffer_module_init();
// Frees every cached buffer. Buffers still out are the callers' to free first.
i32 data_buffer_module_uninit();

// A buffer of at least *len bytes; *len becomes the buffer's size.
i32 data_buffer_alloc(u32 *len, void **buf);
// Gives back a buffer of len bytes (its size from the allocation); *buf is null afterwards.
i32 data_buffer_free(u32 len, void **buf);

// Bytes of all buffers that exist, in use or cached.
u32 data_buffer_allocated_bytes();

// Who is told that buffers came back: after an allocation was refused for
// the limit, the next free calls every waker once (from inside the free, so a
// waker only marks or schedules its waiters, it never allocates or frees).
// At most DATA_BUFFER_MAX_WAKERS; adding one twice keeps one.
typedef void (*data_buffer_waker)();
enum : u32 { DATA_BUFFER_MAX_WAKERS = 4 };
i32 data_buffer_add_waker(data_buffer_waker fn);
void data_buffer_remove_waker(data_buffer_waker fn);
