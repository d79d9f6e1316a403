// The send queue of a P2P pipe: packets waiting while another is being sent,
// in eight class lists chosen by command. The lowest-numbered non-empty list
// goes first; queuing a packet first drops what it supersedes (a cancel drops
// the queued requests, a newer ask or range list the older one, and any
// packet a waiting keep-alive). The queue owns its packets and frees the
// dropped ones. Engine thread only.
#pragma once

#include <vector>

#include "base/kx_types.h"

struct p2p_send_item {
    u8 *buf;
    u32 len;
    u8 command;
};

struct p2p_send_queue {
    std::vector<p2p_send_item> lists[8];
};

// The class list of a command, or -1 for one that is never queued.
int p2p_send_class(u8 command);
// -1 (the packet freed) for a command without a class.
i32 p2p_send_queue_push(p2p_send_queue *q, u8 command, u8 *buf, u32 len);
// The next packet to send; false when the queue is empty.
bool p2p_send_queue_pop(p2p_send_queue *q, p2p_send_item *out);
// Frees every queued packet.
void p2p_send_queue_clear(p2p_send_queue *q);
