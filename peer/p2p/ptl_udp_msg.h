// The datagrams of the P2P transport's UDP socket: the common head, the
// reliable-UDP packets, the super-node and NAT-traversal commands, and the two
// stream commands of the TCP broker.
//
// Builders write into a caller's buffer and return the length written (0 when
// the buffer is too small). Parsers read a whole datagram from the head on and
// never past its length: a datagram shorter than its fields, a peer id whose
// length is not 16, a data packet whose payload length is not the bytes that
// follow, or an ACK bitmap whose byte count is not ceil(n / 8) is refused.
// Integers are little-endian; IPv4 addresses are 4 bytes in network order and
// are kept that way in the records. Pure functions, any thread.
#pragma once

#include "base/kx_types.h"

enum : u32 {
    PTL_UDP_VERSION = 59,     // written into every datagram this side sends
    PTL_UDP_MIN_VERSION = 50, // older datagrams are refused
    PTL_UDP_HEAD_SIZE = 5,
    PTL_PEER_ID_LEN = 16,
    PTL_PEER_ID_FIELD = 20, // u32 length + 16 characters
};

enum : i32 {
    PTL_ERR_UDP_VERSION = 17708,  // version below 50
    PTL_ERR_UDP_COMMAND = 17808,  // no handler for the command
    PTL_ERR_UDP_MALFORMED = 1424, // a body that does not fit its datagram
};

enum ptl_udp_command : u8 {
    PTL_UDP_SN_QUERY = 0,
    PTL_UDP_REGISTER = 1,
    PTL_UDP_PING = 2,
    PTL_UDP_PUNCH_REQUEST = 3,
    PTL_UDP_PUNCH_FORWARD = 4,
    PTL_UDP_PUNCH_ANSWER = 5,
    PTL_UDP_UDT_SYN = 6,
    PTL_UDP_UDT_CLOSE = 7,
    PTL_UDP_UDT_KEEPALIVE = 8,
    PTL_UDP_IGNORED_9 = 9,
    PTL_UDP_NEW_REGISTRATION = 11,
    PTL_UDP_UDT_ACK = 17,
    PTL_UDP_UDT_DATA = 18,
    PTL_UDP_IGNORED_111 = 111,
    PTL_UDP_TCP_BROKER_REQUEST = 130,
    PTL_UDP_TCP_BROKER_FORWARD = 131,
    PTL_TCP_BROKER_ANSWER = 132, // stream command
    PTL_TCP_BROKER_ACCEPT = 133, // stream command
    PTL_UDP_UDP_BROKER_REQUEST = 134,
    PTL_UDP_UDP_BROKER_FORWARD = 135,
    PTL_UDP_PUNCH_REPLY = 252,
    PTL_UDP_PING_REPLY = 253,
    PTL_UDP_REGISTER_REPLY = 254,
    PTL_UDP_SN_REPLY = 255,
};

// Sizes of the reliable-UDP packets, head included.
enum : u32 {
    UDT_SYN_SIZE = 33,
    UDT_DATA_HEADER_SIZE = 33,
    UDT_ACK_SIZE = 37, // before the bitmap
    UDT_SHORT_SIZE = 13,
    UDT_MAX_PACKET = 1440,
    UDT_MAX_PAYLOAD = UDT_MAX_PACKET - UDT_DATA_HEADER_SIZE, // 1407
};

struct ptl_udp_head {
    u32 version;
    u8 command;
};

// A peer id as text: 16 characters and a terminator.
struct ptl_peer_id {
    char text[PTL_PEER_ID_LEN + 1];
};

struct udt_syn_msg {
    u32 flag; // 0 request, 1 reply
    u16 src_id;
    u16 dst_id;
    u32 peer_hash;
    u32 seq;
    u32 ack;
    u32 window;
};

struct udt_data_msg {
    u16 src_id;
    u16 dst_id;
    u32 peer_hash;
    u32 seq;
    u32 ack;
    u32 window;
    u32 length;
    u32 packet_no;
    const u8 *payload; // inside the datagram
};

struct udt_ack_msg {
    u16 src_id;
    u16 dst_id;
    u32 peer_hash;
    u32 window;
    u32 next_seq;
    u32 ack;
    u32 echo;
    u32 base;
    u32 bits;
    const u8 *bitmap; // ceil(bits / 8) bytes inside the datagram
};

struct udt_short_msg {
    u16 src_id;
    u16 dst_id;
    u32 peer_hash;
};

// Commands that come from the net server or a super node, and the punch
// answer between peers.
struct ptl_punch_forward_msg { // 4
    ptl_peer_id requester;
    u32 address;
    u16 port;
    u16 conn_id;
    u16 port2;
    u16 port3;
};
struct ptl_punch_answer_msg { // 5
    ptl_peer_id sender;
    u16 conn_id;
};
struct ptl_tcp_broker_forward_msg { // 131
    u32 request_id;
    u32 address;
    u16 port;
};
struct ptl_udp_broker_forward_msg { // 135
    u32 request_id;
    u32 address;
    u16 port;
    ptl_peer_id requester;
};
struct ptl_punch_reply_msg { // 252
    ptl_peer_id requester;
    ptl_peer_id target;
    u8 found;
    u32 address;
    u16 port;
    u16 conn_id;
    u16 port2;
    u16 port3; // from version 59, else 0
};
struct ptl_register_reply_msg { // 254
    u8 result;
    u32 has_sn;
    ptl_peer_id sn;
    u32 sn_address;
    u16 sn_port;
};
struct ptl_sn_reply_msg { // 255
    u8 result;
    ptl_peer_id sn;
    u32 sn_address;
    u16 sn_port;
    u32 has_wanted; // version 51 and later
    ptl_peer_id wanted;
};

// ---- head ----

// 0, or PTL_ERR_UDP_MALFORMED for fewer than 5 bytes, or PTL_ERR_UDP_VERSION.
i32 ptl_udp_parse_head(const u8 *data, u32 length, ptl_udp_head *out);

// ---- reliable-UDP packets ----

u32 udt_build_syn(u8 *buf, u32 room, const udt_syn_msg &m);
// Writes the 33-byte header in front of a payload of m.length bytes that the
// caller has placed at buf + 33 (payload is not read).
u32 udt_build_data_header(u8 *buf, u32 room, const udt_data_msg &m);
u32 udt_build_ack(u8 *buf, u32 room, const udt_ack_msg &m);
u32 udt_build_short(u8 *buf, u32 room, u8 command, const udt_short_msg &m);

i32 udt_parse_syn(const u8 *data, u32 length, udt_syn_msg *out);
i32 udt_parse_data(const u8 *data, u32 length, udt_data_msg *out);
i32 udt_parse_ack(const u8 *data, u32 length, udt_ack_msg *out);
i32 udt_parse_short(const u8 *data, u32 length, udt_short_msg *out);

// ---- commands this side sends ----

// 25 bytes.
u32 ptl_build_sn_query(u8 *buf, u32 room, const char *wanted_peer_id);
// 29 bytes, or 49 with a previous super node (previous_sn not null).
u32 ptl_build_register(u8 *buf, u32 room, const char *own_peer_id, const char *previous_sn);
// 39 bytes.
u32 ptl_build_ping(u8 *buf, u32 room, const char *own_peer_id);
// 61 bytes.
u32 ptl_build_punch_request(u8 *buf, u32 room, const char *own_peer_id, const char *target_peer_id,
                            u16 own_conn_id);
// 29 bytes.
u32 ptl_build_punch_answer(u8 *buf, u32 room, const char *own_peer_id, u16 requester_conn_id);
// 35 bytes; address in network order, port in host order.
u32 ptl_build_tcp_broker_request(u8 *buf, u32 room, u32 request_id, u32 own_address, u16 tcp_port,
                                 const char *target_peer_id);
// 55 bytes.
u32 ptl_build_udp_broker_request(u8 *buf, u32 room, u32 request_id, u32 own_address, u16 udp_port,
                                 const char *target_peer_id, const char *own_peer_id);

// ---- commands this side receives ----

i32 ptl_parse_punch_forward(const u8 *data, u32 length, ptl_punch_forward_msg *out);
i32 ptl_parse_punch_answer(const u8 *data, u32 length, ptl_punch_answer_msg *out);
i32 ptl_parse_new_registration(const u8 *data, u32 length, ptl_peer_id *out);
i32 ptl_parse_tcp_broker_forward(const u8 *data, u32 length, ptl_tcp_broker_forward_msg *out);
i32 ptl_parse_udp_broker_forward(const u8 *data, u32 length, ptl_udp_broker_forward_msg *out);
i32 ptl_parse_punch_reply(const u8 *data, u32 length, ptl_punch_reply_msg *out);
i32 ptl_parse_ping_reply(const u8 *data, u32 length, ptl_peer_id *out);
i32 ptl_parse_register_reply(const u8 *data, u32 length, ptl_register_reply_msg *out);
i32 ptl_parse_sn_reply(const u8 *data, u32 length, ptl_sn_reply_msg *out);

// ---- TCP broker stream commands (9-byte stream header, version 59) ----

// The peer network's 64-bit rolling check value over bytes.
u64 ptl_broker_check_value(const u8 *data, u32 length);
// 21 bytes.
u32 ptl_build_tcp_broker_answer(u8 *buf, u32 room, u32 request_id);
// 13 bytes.
u32 ptl_build_tcp_broker_accept(u8 *buf, u32 room, u32 value);
// The request id of a 21-byte 132 (the check value is not verified).
i32 ptl_parse_tcp_broker_answer(const u8 *data, u32 length, u32 *request_id);
// The value of a 13-byte 133.
i32 ptl_parse_tcp_broker_accept(const u8 *data, u32 length, u32 *value);
