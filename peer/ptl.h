// Peer transport: the connections to other peers, directly, through NAT
// helpers or through the operator's WAP gateway.
//
// This build carries the transport switched off: ptl_init starts nothing and
// the ports are 0, so no peer pipe ever connects. ptl_choose_connect_kind is
// complete, since the connect manager ranks peers by it. Engine thread only.
#pragma once

#include "base/kx_types.h"

// Peer capability bits (the byte a peer announces about itself).
enum : u8 {
    PTL_CAP_PRIVATE_ADDRESS = 0x01,
    PTL_CAP_SAME_NAT = 0x04,
    PTL_CAP_DIRECT_TCP = 0x10,
    PTL_CAP_UDP = 0x40,
};

// Connection-type bit of a connection that goes through the WAP gateway.
enum : u32 { PTL_CONNECTION_VIA_GATEWAY = 0x10000 };

i32 ptl_init();
i32 ptl_uninit();
void ptl_forget_sockets();

// The connection kind for a peer of the given capability byte, seen from this
// device's network (local address private or not, gateway connection or not).
u32 ptl_choose_connect_kind(u8 peer_capability);
// The same decision with the device's side given explicitly.
u32 ptl_choose_connect_kind_for(u8 peer_capability, u32 local_private, u32 via_gateway);

u32 ptl_product_code();
u16 ptl_get_local_tcp_port();
u16 ptl_get_local_udp_port();
