// Super nodes: finding the super node (SN) a peer is registered with, by
// asking the net server (UDP command 0, answered by 255) and caching the
// answers, and registering this device with a super node of its own (command
// 1 answered by 254, then pings: command 2 answered by 253).
//
// The net server is p2p_setting.net_server_addr (a dotted address or a host
// name, looked up once at start) and p2p_setting.net_server_port (8000). The
// address has no default: while it is empty neither lookups nor registration
// run, and every lookup fails at once.
//
// Trust: replies of the net server (254, 255) count only from its address and
// port; pings' answers and orders of the own super node (253, 11 and the NAT
// forwards 4, 131, 135) only from the registered super node's address and
// port. Anything else is dropped, so nobody can make this device send or
// connect by forging a server's datagram.
//
// Queries are answered exactly once through their callback, except when the
// asker cancels them. Engine thread only.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    PTL_SN_DEFAULT_NET_PORT = 8000,
    PTL_SN_DEFAULT_REQ_TIMEOUT = 10000,
    PTL_SN_DEFAULT_CACHE_TIMEOUT = 120000,
    PTL_SN_MAX_SENDS = 5,
    PTL_SN_SWEEP_FLOOR = 200, // the cache is swept only from this many entries
    PTL_SN_PING_PERIOD = 45000,
    PTL_SN_MAX_MISSED_PINGS = 5,
};

enum : i32 {
    PTL_ERR_SN_UNKNOWN_PEER = 18008, // the net server does not know the peer
    PTL_ERR_SN_NO_SERVER = -1,       // no net server configured
};

// error 0: the SN's address (network order) and port (host order); 18008 with
// what the server said; -1 after the last resend; -2 at uninit.
typedef void (*ptl_sn_callback)(i32 error, u32 sn_address, u16 sn_port, void *user);

// Reads the net server's address and port (and looks a host name up).
void ptl_server_settings_init();
// 0 when no net server is configured.
u32 ptl_net_server_address();
u16 ptl_net_server_port();

i32 ptl_sn_init();
void ptl_sn_uninit();
// Asks for the SN of a peer (16 characters). An error when no net server is
// configured, the query cannot be kept or its first send fails (no callback
// then).
i32 ptl_sn_query(const char *peer_id, ptl_sn_callback cb, void *user);
// Forgets the query of this callback and user without calling it.
void ptl_sn_cancel(ptl_sn_callback cb, void *user);
u32 ptl_sn_pending_count();
u32 ptl_sn_cache_count();

// Registration with the own super node (only off cellular connections, the
// caller decides).
void ptl_register_start();
void ptl_register_stop();
bool ptl_registered();
// The registered SN's address and port; false when not registered.
bool ptl_registered_sn(u32 *address, u16 *port);

// From the dispatcher, with the datagram's source. Each checks its sender.
i32 ptl_sn_on_reply(const u8 *data, u32 length, u32 address, u16 port);            // 255
i32 ptl_register_on_reply(const u8 *data, u32 length, u32 address, u16 port);      // 254
i32 ptl_register_on_ping_reply(const u8 *data, u32 length, u32 address, u16 port); // 253
i32 ptl_register_on_new(const u8 *data, u32 length, u32 address, u16 port);        // 11
// Whether a datagram from address:port comes from the registered super node.
bool ptl_from_own_sn(u32 address, u16 port);
bool ptl_from_net_server(u32 address, u16 port);
