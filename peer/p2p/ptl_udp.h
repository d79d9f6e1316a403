// The P2P transport's one UDP socket: its packet buffers, its receive loop and
// the dispatcher of received datagrams.
//
// Buffers: 1600 bytes each; an available count starts at
// ptl_setting.max_udp_buffer_num (192) and falls with every buffer taken, so
// the buffers held by the reliable-UDP layer (out-of-order and unread data)
// bound its memory. At 0 the receive loop stalls until a buffer comes back.
// Below ptl_setting.min_udp_buffer_num (10) the short-of-buffers flag is set.
//
// Commands that make this device send or connect (4, 11, 131, 135) count
// only from the registered super node, the answers 253 to 255 only from the
// server asked, 252 only from the super node a punch request went to
// (ptl_sn, ptl_nat). Engine thread only.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    PTL_UDP_BUFFER_SIZE = 1600,
    PTL_UDP_DEFAULT_PORT = 3027,
    PTL_UDP_DEFAULT_MAX_BUFFERS = 192,
    PTL_UDP_DEFAULT_MIN_BUFFERS = 10,
};

// The buffer pool (read from the settings; also usable without a socket).
i32 ptl_udp_buffers_init();
void ptl_udp_buffers_uninit();
// null when none is available now.
u8 *ptl_udp_buffer_alloc();
void ptl_udp_buffer_free(u8 *buffer);
u32 ptl_udp_buffers_available();
bool ptl_udp_short_of_buffers();

// The socket on ptl_setting.udp_port (that port, the next two, then one the
// system picks; 0 asks the system at once) and its receive loop.
i32 ptl_udp_init();
void ptl_udp_uninit();
// The socket layer closed every socket itself: forget ours.
void ptl_udp_forget_socket();
// 0 until bound.
u16 ptl_udp_bound_port();
// Whether the receive loop waits for a buffer.
bool ptl_udp_loop_stalled();

// Send one datagram through the socket layer, so that the upload speed
// limit applies to it as to every TCP send (address in network order, port
// in host order). The packet (from kx_malloc) is the send's: it is freed when
// the send completes, and at once when the send cannot be posted (the error
// is returned). A host name is looked up first. A datagram lost on the way
// is sent again by the reliable layer, or asked again by a timer.
i32 ptl_udp_send_to(u8 *packet, u32 length, u32 address, u16 port);
i32 ptl_udp_send_to_host(u8 *packet, u32 length, const char *host, u16 port);
// The same for data that stays the caller's: it is copied.
i32 ptl_udp_send(const u8 *data, u32 length, u32 address, u16 port);

// Where datagrams go instead of the socket (tests); null restores the socket.
typedef i32 (*ptl_udp_send_hook)(const u8 *data, u32 length, u32 address, u16 port);
void ptl_udp_set_send_hook(ptl_udp_send_hook hook);

// One received datagram: 17708 for a version below 50, 17808 for a command
// without handler, the parser's error for a bad body, else 0. *taken when the
// reliable-UDP layer keeps the buffer.
i32 ptl_udp_dispatch(u8 *buffer, u32 length, u32 address, u16 port, bool *taken);
