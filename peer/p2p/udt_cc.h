// The congestion window and the delay estimate of one reliable-UDP
// connection: plain arithmetic on two small records, driven by the
// connection's acknowledgements and its 30 ms time-out pass. Engine thread.
#pragma once

#include "base/kx_types.h"

struct udt_cc {
    u32 segment;       // S, payload bytes of a full packet
    u32 window;        // bytes
    u32 threshold;     // slow start below it, one segment per window above it
    u32 min_threshold; // 16 S
    u32 min_window;    // S
    u32 max_window;    // 320 S
};

struct udt_rtt {
    i32 smoothed;  // ms
    i32 deviation; // ms
    u32 timeout;   // ms
    u32 has_sample;
    u32 backoff;        // factor of the retransmission limit, 2 to 1024
    u32 timeout_passes; // consecutive passes that retransmitted
};

void udt_cc_init(udt_cc *cc, u32 segment);
// loss: three duplicate acknowledgements or a time-out; timeout: the latter.
// Neither: a packet that was never sent again was acknowledged.
void udt_cc_update(udt_cc *cc, bool loss, bool timeout);
// The window rounded down to whole segments.
u32 udt_cc_window(const udt_cc *cc);

void udt_rtt_init(udt_rtt *r);
void udt_rtt_sample(udt_rtt *r, u32 ms);
// timeout: a time-out pass retransmitted something; else an acknowledgement
// of a packet never sent again (the back-off starts over).
void udt_rtt_backoff(udt_rtt *r, bool timeout);
// Retransmission limit: back-off factor x time-out, ms.
u32 udt_rto(const udt_rtt *r);
