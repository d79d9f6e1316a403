/*
 * Answers each pipe call with a fixed result and keeps no state; creation clears a non-null out
 * pointer before failing, so no stale pipe remains there.
 */
#include "peer/p2p_pipe.h"

i32 p2p_pipe_module_init() {
    return 0;
}

void p2p_pipe_module_uninit() {}

i32 p2p_pipe_create(void *, peer_resource *, p2p_pipe **out, void *) {
    if (out) *out = nullptr;
    return -1;
}

i32 p2p_pipe_open(p2p_pipe *) {
    return -1;
}

i32 p2p_pipe_close(p2p_pipe *) {
    return 0;
}

i32 p2p_pipe_change_range(p2p_pipe *, const range *, u32) {
    return 0;
}

void p2p_pipe_update_speed(p2p_pipe *) {}

u32 p2p_pipe_is_unchoked(p2p_pipe *) {
    return 0;
}
