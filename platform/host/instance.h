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

// Starts listening. 0 listening; 2 another live instance owns the socket (a
// lock beside it, held while listening, tells); 1 on failure. A socket left by
// a dead instance is replaced. Frames that come before the host's queue takes
// messages (the program still starting) are held for it, bounded.
i32 instance_listen();
void instance_stop();

// One program per program folder: an exclusive lock on path (a file in that
// folder), held until instance_unlock or the end of the process, whatever way
// it ends. 0 taken (or already ours); 2 another live program holds it; 1 when
// it cannot be told (the file cannot be made or locked).
i32 instance_lock(const char *path);
void instance_unlock();

// Sends one frame to the running instance and waits (bounded, long enough for
// an instance still starting) for its answer. 0 and the answer (all ones when
// the instance could not take the frame); 1 when there is no instance or it
// did not answer.
i32 instance_send(u32 op, u32 data, const void *bytes, u32 size, u32 *answer);
