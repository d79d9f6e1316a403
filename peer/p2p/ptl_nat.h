// NAT traversal: reaching a peer behind NAT through the super node (SN) it is
// registered with. Three requesters serve the connection kinds 7 (punch hole:
// both sides send reliable-UDP SYNs so each NAT lets the other in), 9 (UDP
// broker: the SN asks the peer to open a reliable-UDP connection to us) and
// 11 (TCP broker: the SN asks the peer to connect to our TCP listener); three
// responders play the peer's part when somebody asks for us.
//
// A requester works for a ptl_device: a broker device waits in kind 0, a
// punch-hole device holds a reliable-UDP connection in state 0. It ends by
// giving the device a working transport (on_connect 0 follows) or by calling
// on_connect with an error. A device closed meanwhile is detached first
// (nat_broker_detach, nat_punch_detach): its record, timers and SN query go
// and nobody is called later.
//
// Responders act only on forwards from the registered SN (the dispatcher and
// ptl_sn check the sender); each keeps at most PTL_NAT_MAX_RESPONDERS records
// and ignores a forward for a request already in progress. Engine thread only.
#pragma once

#include "base/kx_types.h"

struct ptl_device;
struct ptl_tcp_device;
struct udt_connection;
struct udt_syn_msg;

enum : u32 {
    PTL_NAT_BROKER_PERIOD = 6000,
    PTL_NAT_BROKER_EXPIRIES = 3, // resend at the first two, fail at the third
    PTL_NAT_PUNCH_SN_PERIOD = 10000,
    PTL_NAT_PUNCH_SN_EXPIRIES = 3,
    PTL_NAT_PUNCH_SYN_PERIOD = 4000,
    PTL_NAT_PUNCH_SYN_EXPIRIES = 10,
    PTL_NAT_RESP_PERIOD = 5000,
    PTL_NAT_RESP_EXPIRIES = 10,
    PTL_NAT_MAX_RESPONDERS = 32,
};

enum : i32 {
    PTL_ERR_PUNCH_NOT_FOUND = 17908,
};

i32 nat_init();
void nat_uninit();

// Requesters (ptl_device_connect). An error when the SN query cannot start;
// nothing is kept then.
i32 nat_tcp_broker_start(ptl_device *dev, const char *target_peer_id);
i32 nat_udp_broker_start(ptl_device *dev, const char *target_peer_id);
i32 nat_punch_start(udt_connection *c, const char *target_peer_id);
void nat_broker_detach(ptl_device *dev);
void nat_punch_detach(udt_connection *c);

// Datagrams (the dispatcher has checked the sender where it must). A punch
// answer, like a SYN reply, counts only from the address the SN's 252 named
// for the target.
i32 nat_on_punch_forward(const u8 *data, u32 length);                       // 4
i32 nat_on_punch_answer(const u8 *data, u32 length, u32 address, u16 port); // 5
i32 nat_on_punch_reply(const u8 *data, u32 length, u32 address, u16 port);  // 252
i32 nat_on_tcp_broker_forward(const u8 *data, u32 length);                  // 131
i32 nat_on_udp_broker_forward(const u8 *data, u32 length);                  // 135
// A SYN while the own address is private, before the reliable-UDP layer.
void nat_on_private_syn(const udt_syn_msg *syn, u32 address, u16 port);

// The listener's side of the brokers.
// The waiting device of the TCP-broker request with this id; null when none
// or when the request has not gone to the SN yet. Request ids are drawn from
// the system's random source: the id is what ties an answer to its request.
ptl_device *nat_tcp_broker_waiting(u32 request_id);
// The TCP-broker request is answered: forget it (no call).
void nat_tcp_broker_done(u32 request_id);
// A SYN request naming a connection id of ours while the own address is
// public: the answer to a UDP-broker request when it names the request's id
// and carries the target's peer hash. True when it was one.
bool nat_udp_broker_on_syn(const udt_syn_msg *syn, u32 address, u16 port);
// The accept record of a UDP-broker answer went.
void nat_udp_resp_remove(u32 request_id, u32 requester_hash);

// Records held now (tests).
u32 nat_record_count(u32 which); // 0 punch, 1 punch responder, 2 TCP broker, 3 TCP responder, 4 UDP
                                 // broker, 5 UDP responder
