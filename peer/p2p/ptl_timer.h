// Timers of the super-node and NAT-traversal modules: a handler and a small
// record number (ptl_ref_add) in place of a pointer, so a timer that fires
// after its record went finds nothing. By default they run on the engine
// frame's timer wheel; tests put their own clock in (ptl_timer_set_env) and
// fire them on the injectable tick. Engine thread only.
#pragma once

#include "base/kx_types.h"

typedef void (*ptl_timer_fn)(u32 ref);

struct ptl_timer_env {
    // repeat: every period_ms until cancelled; else once after period_ms.
    i32 (*start)(ptl_timer_fn fn, u32 ref, u32 period_ms, bool repeat, u32 *id);
    void (*cancel)(u32 id);
};

i32 ptl_timer_start(ptl_timer_fn fn, u32 ref, u32 period_ms, bool repeat, u32 *id);
// Cancels *id when set and clears it.
void ptl_timer_cancel(u32 *id);
// null: the engine frame's timers.
void ptl_timer_set_env(const ptl_timer_env *env);
