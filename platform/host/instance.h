// The program's mailbox for other programs and the single-instance rule: a
// Unix socket $XDG_RUNTIME_DIR/brivane/BRIVANE_EMBED_WINDOW (directory 0700,
// socket 0600). A peer whose uid differs from ours is refused. Each frame is
// {u32 op, u32 data, u32 size, size bytes} (little-endian); the listener hands
// it to the UI thread as host message `op` (HOST_WM_COPYDATA carries a
// host_copydata) and answers with the u32 result, so the sender waits as for a
// synchronous send.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    INSTANCE_MAX_PAYLOAD = 64 * 1024,
    INSTANCE_OP_RAISE = 6, // HOST_WM_ACTIVATE: bring the window to the front
};

// The socket's path (the directory from XDG_RUNTIME_DIR, else
// /tmp/brivane-<uid>); 1 when it does not fit.
i32 instance_path(char *out, u32 size);

// Starts listening. 0 listening; 2 another live instance owns the socket; 1
// on failure. A socket left by a dead instance is replaced.
i32 instance_listen();
void instance_stop();

// Sends one frame to the running instance and waits (bounded) for its answer.
// 0 and the answer; 1 when there is no instance or it did not answer.
i32 instance_send(u32 op, u32 data, const void *bytes, u32 size, u32 *answer);
