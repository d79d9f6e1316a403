#include "base/kx_shareboard.h"

#include <new>

#include "base/kx_mem.h"
#include "base/kx_thread.h"

enum : u32 { kWriter = 1, kReader = 2 };

i32 kx_shareboard_create(void *data, kx_shareboard **board) {
    if (!board) return INVALID_ARGUMENT;
    *board = nullptr;
    void *p = nullptr;
    i32 rc = kx_malloc((u32)sizeof(kx_shareboard), &p);
    if (rc != 0) return rc;
    kx_shareboard *b = new (p) kx_shareboard();
    b->state.store(0);
    b->data = data;
    *board = b;
    return 0;
}

i32 kx_shareboard_destroy(kx_shareboard *b) {
    if (!b) return INVALID_ARGUMENT;
    b->~kx_shareboard();
    return kx_free(b);
}

i32 kx_shareboard_try_write(kx_shareboard *b, void **data) {
    if (data) *data = nullptr;
    u32 expected = 0;
    if (!b->state.compare_exchange_strong(expected, kWriter, std::memory_order_acquire))
        return LOCK_SHAREBRD_FAILED;
    if (data) *data = b->data;
    return 0;
}

i32 kx_shareboard_end_write(kx_shareboard *b) {
    b->state.fetch_and(~kWriter, std::memory_order_release);
    return 0;
}

i32 kx_shareboard_try_read(kx_shareboard *b, void **data) {
    if (data) *data = nullptr;
    u32 s = b->state.load(std::memory_order_relaxed);
    do {
        if (s & kWriter) return LOCK_SHAREBRD_FAILED;
    } while (!b->state.compare_exchange_weak(s, s + kReader, std::memory_order_acquire,
                                             std::memory_order_relaxed));
    if (data) *data = b->data;
    return 0;
}

i32 kx_shareboard_read(kx_shareboard *b, void **data) {
    while (kx_shareboard_try_read(b, data) != 0)
        kx_sleep(1);
    return 0;
}

// An end without a read is refused: taking a count that is not there would
// wrap it and lock the writer out for good.
i32 kx_shareboard_end_read(kx_shareboard *b) {
    u32 s = b->state.load(std::memory_order_relaxed);
    do {
        if (s < kReader) return INVALID_ARGUMENT;
    } while (!b->state.compare_exchange_weak(s, s - kReader, std::memory_order_release,
                                             std::memory_order_relaxed));
    return 0;
}

bool kx_shareboard_writing(const kx_shareboard *b) {
    return (b->state.load() & kWriter) != 0;
}
u32 kx_shareboard_readers(const kx_shareboard *b) {
    return b->state.load() / kReader;
}

static kx_shareboard g_board;

// Engine thread, holding the writer side or with the board free. Replaces the
// data and lets the writer side go; readers still inside keep their count, so
// their end_read balances it instead of wrapping a cleared word.
static void global_board_set(void *data) {
    g_board.data = data;
    g_board.state.fetch_and(~kWriter, std::memory_order_release);
}
i32 kx_global_board_init(void *data) {
    global_board_set(data);
    return 0;
}
i32 kx_global_board_uninit() {
    global_board_set(nullptr);
    return 0;
}
i32 kx_global_board_try_write(void **data) {
    return kx_shareboard_try_write(&g_board, data);
}
i32 kx_global_board_end_write() {
    return kx_shareboard_end_write(&g_board);
}
i32 kx_global_board_read(void **data) {
    return kx_shareboard_read(&g_board, data);
}
i32 kx_global_board_end_read() {
    return kx_shareboard_end_read(&g_board);
}
