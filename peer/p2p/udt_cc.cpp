/*
 * Turns acknowledgements, losses and delay samples into two limits: how large the congestion
 * window is and how long to wait before sending again. Both records must be initialised first;
 * after that the window and the delay estimate change independently. The window grows fast up to a
 * threshold and slowly beyond it, and each loss sets the threshold anew.
 */
#include "peer/p2p/udt_cc.h"

#include <algorithm>

namespace {
constexpr u32 MAX_TIMEOUT_MS = 15000;
constexpr u32 MIN_FIRST_TIMEOUT_MS = 30;
constexpr u32 MAX_BACKOFF = 1024;
constexpr u32 PASSES_BEFORE_BACKOFF = 10;
} // namespace

// A zero segment becomes 1, since udt_cc_window divides by it.
void udt_cc_init(udt_cc *cc, u32 segment) {
    cc->segment = segment ? segment : 1;
    cc->window = cc->segment;
    cc->threshold = 320 * cc->segment;
    cc->min_threshold = 16 * cc->segment;
    cc->min_window = cc->segment;
    cc->max_window = 320 * cc->segment;
}

void udt_cc_update(udt_cc *cc, bool loss, bool timeout) {
    u32 s = cc->segment;
    if (!loss) {
        if (cc->window < cc->threshold)
            cc->window += s;
        else
            cc->window += (u32)((u64)s * s / (cc->window ? cc->window : 1));
        cc->window = std::min(cc->window, cc->max_window);
        return;
    }
    // With a segment of 1000 and a window of 32000 the threshold drops to 28000; a time-out cuts
    // the window to 24000, below the threshold, so fast growth resumes.
    cc->threshold = std::max(cc->min_threshold, (u32)((u64)cc->window * 7 / 8));
    if (timeout)
        cc->window = std::max(cc->min_window, (u32)((u64)cc->window * 3 / 4));
    else
        cc->window = cc->threshold;
}

u32 udt_cc_window(const udt_cc *cc) {
    return cc->window / cc->segment * cc->segment;
}

void udt_rtt_init(udt_rtt *r) {
    r->smoothed = 0;
    r->deviation = 3000;
    r->timeout = 3000;
    r->has_sample = 0;
    r->backoff = 2;
    r->timeout_passes = 0;
}

void udt_rtt_sample(udt_rtt *r, u32 ms) {
    // Samples beyond a day are clock noise, not delays; keep the arithmetic in range.
    i32 sample = (i32)std::min<u32>(ms ? ms : 1, 86400000u);
    if (!r->has_sample) {
        r->timeout = std::max<u32>((u32)sample, MIN_FIRST_TIMEOUT_MS);
        r->deviation = sample;
        r->has_sample = 1;
        return;
    }
    i32 e = sample - r->smoothed;
    r->smoothed += e / 8;
    i32 abs_e = e < 0 ? -e : e;
    r->deviation += (abs_e - r->deviation) / 4;
    i64 t = (i64)r->smoothed + 4 * (i64)r->deviation;
    if (t < 0) t = 0;
    r->timeout = (u32)std::min<i64>(t, MAX_TIMEOUT_MS);
}

void udt_rtt_backoff(udt_rtt *r, bool timeout) {
    if (!timeout) {
        r->timeout_passes = 0;
        r->backoff = 2;
        return;
    }
    r->timeout_passes++;
    // Ten passes in a row keep the factor at 2; the eleventh makes it 4 and the nineteenth reaches
    // the cap of 1024.
    if (r->timeout_passes > PASSES_BEFORE_BACKOFF)
        r->backoff = std::min(r->backoff * 2, MAX_BACKOFF);
}

u32 udt_rto(const udt_rtt *r) {
    return r->backoff * r->timeout;
}
