// P2P data pipes (type 201): one connection to one peer through which a task
// downloads data units, one unit per request and at most 12 requests out.
// Completed units go to the task through the pipe's data interface.
//
// The system only downloads: a peer's requests are ignored, its ask for
// ranges gets an empty list. Data a peer sends that the pipe did not ask for
// (no request out, another offset, a cancel under way) is read and thrown
// away; nothing is written outside the asked units or past the file.
//
// Ownership: the connect manager owns a pipe and closes it with
// p2p_pipe_close; the pipe owns its device and io state and is freed at once
// or, when the device still has operations out, by the device's close.
// Engine thread only.
#pragma once

#include "base/kx_types.h"
#include "engine/data_pipe.h"
#include "engine/range.h"

struct p2p_pipe;
struct peer_resource;
struct ptl_device;
struct ptl_accept_record;

enum : u32 {
    P2P_MAX_REQUESTS = 12,
    P2P_KEEPALIVE_MS = 120000,
    P2P_BUFFER_RETRY_MS = 1000,
};

i32 p2p_pipe_module_init();
void p2p_pipe_module_uninit();
// accepted_device: a transport device of an accepted connection, or null.
i32 p2p_pipe_create(void *owner, peer_resource *res, p2p_pipe **out, void *accepted_device);
i32 p2p_pipe_open(p2p_pipe *pipe);
i32 p2p_pipe_close(p2p_pipe *pipe);
i32 p2p_pipe_change_range(p2p_pipe *pipe, const range *r, u32 flag);
void p2p_pipe_update_speed(p2p_pipe *pipe);
u32 p2p_pipe_is_unchoked(p2p_pipe *pipe);
// Passive start on an accepted connection: 101 code 0, and with flag 1 a 102.
i32 p2p_pipe_start_passive(p2p_pipe *pipe, u32 flag);
// The listener's handler of a first packet (a handshake).
i32 p2p_pipe_on_passive_connect(ptl_accept_record *record, const u8 *packet, u32 length);

data_pipe *p2p_pipe_header(p2p_pipe *pipe);
ptl_device *p2p_pipe_device(p2p_pipe *pipe);
u32 p2p_pipe_outstanding(p2p_pipe *pipe); // requests out
u32 p2p_pipe_cancel_pending(p2p_pipe *pipe);
// Whether a task still downloads the content id (the check before asking a
// peer for its ranges); null restores the task manager's. Tests only.
void p2p_pipe_set_content_check(i32 (*fn)(const u8 gcid[20]));
// Pipes made and not yet freed (a close waiting for its device counts).
u32 p2p_pipe_live_count();
