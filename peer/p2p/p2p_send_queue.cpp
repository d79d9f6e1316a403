/*
 * Orders a pipe's waiting packets by urgency. The command alone decides which of eight lists a
 * packet joins, and so both when it leaves and which waiting packets its arrival makes pointless.
 * Packets are raw buffers that the lists own, so they leave by being handed to the popper or by
 * being freed here.
 */
#include "peer/p2p/p2p_send_queue.h"

#include "peer/p2p/p2p_cmd.h"
#include "peer/p2p/ptl.h"

namespace {

// Frees the buffers before clearing, since the items hold plain pointers and clearing alone would
// leak them.
void drop_list(p2p_send_queue *q, int c) {
    for (p2p_send_item &it : q->lists[c])
        ptl_free_packet(it.buf);
    q->lists[c].clear();
}

} // namespace

int p2p_send_class(u8 command) {
    switch (command) {
    case P2P_CMD_CANCEL:
        return 0;
    case P2P_CMD_REQUEST:
    case P2P_CMD_QUERY_REPLY:
        return 1;
    case P2P_CMD_ASK_RANGES:
        return 2;
    // A handshake reply (the 105 to a second handshake) waits with the other reply.
    case P2P_CMD_HANDSHAKE_REPLY:
    case P2P_CMD_CANCEL_REPLY:
        return 3;
    case P2P_CMD_CHOKE:
    case P2P_CMD_UNCHOKE:
        return 4;
    case P2P_CMD_DATA:
        return 5;
    case P2P_CMD_RANGES:
        return 6;
    case P2P_CMD_KEEPALIVE:
        return 7;
    default:
        return -1;
    }
}

// Takes the packet over on both paths. Superseded packets go before the new one is added, because
// an unchoke or choke empties the very list it then joins.
i32 p2p_send_queue_push(p2p_send_queue *q, u8 command, u8 *buf, u32 len) {
    int c = p2p_send_class(command);
    if (c < 0) {
        ptl_free_packet(buf);
        return -1;
    }
    // At most one keep-alive waits, and any other traffic supersedes it.
    drop_list(q, 7);
    switch (command) {
    case P2P_CMD_CANCEL:
        drop_list(q, 1);
        break;
    case P2P_CMD_QUERY_REPLY:
    case P2P_CMD_CANCEL_REPLY:
        drop_list(q, 5);
        break;
    case P2P_CMD_ASK_RANGES:
        drop_list(q, 2);
        break;
    case P2P_CMD_UNCHOKE:
        drop_list(q, 4);
        break;
    case P2P_CMD_CHOKE:
        drop_list(q, 4);
        drop_list(q, 5);
        break;
    case P2P_CMD_RANGES:
        drop_list(q, 6);
        break;
    default:
        break;
    }
    q->lists[c].push_back({buf, len, command});
    return 0;
}

// Order within a list is first in, first out. The popped buffer belongs to the caller from here
// on.
bool p2p_send_queue_pop(p2p_send_queue *q, p2p_send_item *out) {
    for (auto &l : q->lists) {
        if (l.empty()) continue;
        *out = l.front();
        l.erase(l.begin());
        return true;
    }
    return false;
}

void p2p_send_queue_clear(p2p_send_queue *q) {
    for (int c = 0; c < 8; ++c)
        drop_list(q, c);
}
