/*
 * Reduces a peer's capability byte and two facts about this device to a connection kind, while the
 * other functions return fixed values. The device's facts are read anew on each call and passed to
 * a function without state, so a network change shows in the next answer.
 */
#include "peer/ptl.h"

#include "base/kx_net.h"

i32 ptl_init() {
    return 0;
}

i32 ptl_uninit() {
    return 0;
}

void ptl_forget_sockets() {}

// Same-NAT is tested first and so wins over direct TCP. Capability 0x41 with a private local
// address gives 7, or 0 through the gateway.
u32 ptl_choose_connect_kind_for(u8 cap, u32 local_private, u32 via_gateway) {
    u32 kind;
    if (cap & PTL_CAP_SAME_NAT)
        kind = 1;
    else if (cap & PTL_CAP_DIRECT_TCP)
        kind = 3;
    else {
        bool peer_private = (cap & PTL_CAP_PRIVATE_ADDRESS) != 0;
        bool udp = (cap & PTL_CAP_UDP) != 0;
        if (local_private && !peer_private)
            kind = 3;
        else if (local_private)
            kind = udp ? 7 : 0;
        else if (peer_private)
            kind = udp ? 9 : 11;
        else
            kind = udp ? 5 : 3;
    }
    // Through the gateway only plain TCP kinds can work.
    if (via_gateway && kind >= 4 && kind <= 9) kind = 0;
    return kind;
}

u32 ptl_choose_connect_kind(u8 cap) {
    u32 local_private = kx_is_lan_ip(kx_get_local_ip()) ? 1 : 0;
    u32 via_gateway = (kx_net_get_connection_type() & PTL_CONNECTION_VIA_GATEWAY) ? 1 : 0;
    return ptl_choose_connect_kind_for(cap, local_private, via_gateway);
}

u32 ptl_product_code() {
    return 105;
}

u16 ptl_get_local_tcp_port() {
    return 0;
}

u16 ptl_get_local_udp_port() {
    return 0;
}
