// The speed filter of the connect managers and the peer capability byte.
//
// Each step a connect manager orders its working pipes by speed and closes
// slow ones while the task stays fast enough; the global balancing uses the
// same slow test over all managers. The capability byte tells how a peer can
// be reached (bits below); this device sends its own in its queries.
// Engine thread only.
#pragma once

#include "base/kx_types.h"

struct data_pipe;
struct connect_manager;

struct cm_filter {
    u32 task_speed; // bytes/s when the step began
    u32 threshold;  // task_speed x task_speed_filter_ratio / 100
    u32 tick;       // ms when the step began
};

enum : u8 {
    CM_CAP_BEHIND_NAT = 0x01,
    CM_CAP_SAME_NAT = 0x04,
    CM_CAP_DIRECT_TCP = 0x10,
    CM_CAP_UDP = 0x40,
    CM_CAP_LOCAL_BASE = 0x6A,
};

void cm_filter_reset(cm_filter *f, u32 speed);
// 1 when the pipe may be closed as slow; updates its slow_strikes.
u32 cm_filter_is_slow(cm_filter *f, data_pipe *pipe);
void cm_sort_working_pipes(connect_manager *cm);
void cm_speed_filter(connect_manager *cm);

void cm_make_capability(u8 *out, u32 f0, u32 f1, u32 f2, u32 f3, u32 f4, u32 f5, u32 f6);
u32 cm_peer_cap_behind_nat(u32 cap);
u32 cm_peer_cap_same_nat(u32 cap);
u32 cm_peer_cap_direct_tcp(u32 cap);
u32 cm_peer_cap_udp(u32 cap);
// 0x6A, plus 0x01 while the local address is private. Computed again whenever
// the local address differs from the one it was computed for, so a device
// that moves behind NAT (or whose address was not known yet) stops claiming
// to be reachable.
u8 cm_local_peer_cap();

// The tick (ms) the connect managers measure with.
u32 cm_now();
// A pipe's age in ms at tick `now` (0 when negative).
u32 cm_pipe_age(const data_pipe *pipe, u32 now);
