// Peer pipes: data pipes (type 201) that fetch from another peer over the
// peer transport. With the transport switched off no peer pipe can be made:
// creation answers -1 and the operations on a pipe are never reached.
// Engine thread only.
#pragma once

#include "base/kx_types.h"
#include "engine/range.h"

struct p2p_pipe;
struct peer_resource;

i32 p2p_pipe_module_init();
void p2p_pipe_module_uninit();
// accepted_device: a transport device of an accepted connection, or null.
i32 p2p_pipe_create(void *owner, peer_resource *res, p2p_pipe **out, void *accepted_device);
i32 p2p_pipe_open(p2p_pipe *pipe);
i32 p2p_pipe_close(p2p_pipe *pipe);
i32 p2p_pipe_change_range(p2p_pipe *pipe, const range *r, u32 flag);
void p2p_pipe_update_speed(p2p_pipe *pipe);
u32 p2p_pipe_is_unchoked(p2p_pipe *pipe);
