// Share board: one block of data shared by a writer that must never wait (the
// engine thread updating a snapshot) and readers that may.
//
// One atomic state word: bit 0 the writer, the rest a count of readers, so
// the two sides can never hold the board at once and several reader threads
// (the task-manager thread and API callers) may read together.
#pragma once

#include <atomic>

#include "base/kx_types.h"

enum : i32 { LOCK_SHAREBRD_FAILED = 1174 };

struct kx_shareboard {
    std::atomic<u32> state; // bit 0 writer; readers counted in steps of 2
    void *data;
};

i32 kx_shareboard_create(void *data, kx_shareboard **board);
i32 kx_shareboard_destroy(kx_shareboard *board);
// Writer: 0 and the data when no reader holds the board, else 1174 at once.
i32 kx_shareboard_try_write(kx_shareboard *board, void **data);
i32 kx_shareboard_end_write(kx_shareboard *board);
// Reader: 0 and the data when the writer does not hold the board, else 1174.
i32 kx_shareboard_try_read(kx_shareboard *board, void **data);
// Reader: waits 1 ms at a time while the writer holds the board.
i32 kx_shareboard_read(kx_shareboard *board, void **data);
// INVALID_ARGUMENT, board unchanged, when no reader holds it.
i32 kx_shareboard_end_read(kx_shareboard *board);
bool kx_shareboard_writing(const kx_shareboard *board);
u32 kx_shareboard_readers(const kx_shareboard *board);

// The global board of the engine's running-task snapshot. Init and uninit
// replace its data and free the writer side; a reader inside keeps its place.
i32 kx_global_board_init(void *data);
i32 kx_global_board_uninit();
i32 kx_global_board_try_write(void **data);
i32 kx_global_board_end_write();
i32 kx_global_board_read(void **data);
i32 kx_global_board_end_read();
