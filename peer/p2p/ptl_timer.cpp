#include "peer/p2p/ptl_timer.h"

#include <vector>

#include "base/kx_msg.h"

namespace {

const ptl_timer_env *g_env = nullptr;

// The frame's timer carries two words: the handler travels as its index in
// this table (a handful of functions, registered on first use).
std::vector<ptl_timer_fn> &handlers() {
    static std::vector<ptl_timer_fn> v;
    return v;
}

u32 index_of(ptl_timer_fn fn) {
    auto &v = handlers();
    for (u32 i = 0; i < v.size(); ++i)
        if (v[i] == fn) return i;
    v.push_back(fn);
    return (u32)v.size() - 1;
}

i32 frame_fire(kx_dev_op *op, i32 result, i16, u32, u32) {
    if (result == -2) return 0;
    auto &v = handlers();
    if (op->device < v.size()) v[op->device](op->user);
    return 0;
}

} // namespace

i32 ptl_timer_start(ptl_timer_fn fn, u32 ref, u32 period_ms, bool repeat, u32 *id) {
    *id = 0;
    if (g_env) return g_env->start(fn, ref, period_ms, repeat, id);
    return kx_timer_start(frame_fire, repeat ? -1 : 1, period_ms, index_of(fn), ref, id);
}

void ptl_timer_cancel(u32 *id) {
    if (!id || *id == 0) return;
    if (g_env)
        g_env->cancel(*id);
    else
        kx_timer_cancel(*id);
    *id = 0;
}

void ptl_timer_set_env(const ptl_timer_env *env) {
    g_env = env;
}
