// The TCP side of the peer transport: the TCP device (a ptl_device over one
// stream socket) and the listener that takes connections peers open to us.
//
// An accepted connection lives as an accept record until its first packet
// shows what it is; a handshake goes to the accept handler (the P2P pipe
// module's passive connect), which may keep the connection's device. A
// connection that sends no complete first packet within
// PTL_ACCEPT_IDLE_MS is closed; at most PTL_ACCEPT_MAX records of TCP
// connections are open, a connection beyond that is closed at once. The
// socket reactor waits on at most 64 sockets in all, so the cap leaves most
// of them to the downloads. Reliable-UDP connections opened to us have a cap
// of their own (PTL_ACCEPT_UDT_MAX; a SYN beyond it is not answered): a SYN
// costs a sender one datagram, and must not shut the TCP listener. A record
// made for a SYN whose connection is not established within
// PTL_ACCEPT_HALF_OPEN_MS (a real peer answers the SYN reply within a round
// trip) is closed then.
//
// TCP device lifetime: the record is freed by its close; when socket
// operations are still out the close cancels them and returns 11267, and the
// record goes (on_close called) when the last of them has come back. Engine
// thread only.
#pragma once

#include "base/kx_types.h"

struct ptl_device;

enum : u32 {
    PTL_ACCEPT_BUFFER = 256,
    PTL_ACCEPT_IDLE_MS = 30000,
    PTL_ACCEPT_MAX = 16,
    PTL_ACCEPT_UDT_MAX = 16,
    PTL_ACCEPT_HALF_OPEN_MS = 8000, // two SYN-reply resends
    PTL_ACCEPT_SWEEP_MS = 1000,
    PTL_ACCEPT_RETRY_MS = 1000, // after an accept error
    PTL_DEFAULT_TCP_PORT = 1080,
    PTL_LISTEN_BACKLOG = 10,
    PTL_MIN_FIRST_VERSION = 42,
    PTL_BROKER_VERSION = 59,
};

struct ptl_tcp_device;

struct ptl_accept_record {
    ptl_device *device; // null once handed on
    u8 buffer[PTL_ACCEPT_BUFFER];
    u32 received;
    u32 request_id; // the broker request a 132 or a path-8 connection answers
    u32 peer_hash;  // path 8: the hash of the requester's peer id
    u32 udp_broker; // 1: the answer to a UDP-broker request (path 8)
    u32 accepted_tick;
    u32 datagram;    // 1: a reliable-UDP connection (counted apart from TCP)
    u32 established; // the reliable-UDP connection is established
};

// The handler of a first packet other than a broker answer: it takes the
// device out of the record (record->device = null) when it keeps the
// connection; a device still in the record is closed after it returns.
typedef i32 (*ptl_accept_handler)(ptl_accept_record *record, const u8 *packet, u32 length);
void ptl_tcp_set_accept_handler(ptl_accept_handler fn);

i32 ptl_tcp_device_init();
void ptl_tcp_device_uninit();
// sock KX_SOCKET_NONE: a new socket (tunnelled through the gateway on a
// gateway connection); else the given socket is adopted.
i32 ptl_tcp_device_create(ptl_tcp_device **out, u32 sock, ptl_device *owner);
// address network order, port host order. Completion: on_connect 0, or 17608
// for any failure.
i32 ptl_tcp_device_connect(ptl_tcp_device *dev, u32 address, u16 port);
i32 ptl_tcp_device_send(ptl_tcp_device *dev, u8 *packet, u32 length);
// which: 0 on_recv, 1 on_recv_data, 2 on_recv_extra.
i32 ptl_tcp_device_recv(ptl_tcp_device *dev, u8 *buf, u32 length, u32 which);
i32 ptl_tcp_device_close(ptl_tcp_device *dev);
u32 ptl_tcp_device_socket(const ptl_tcp_device *dev);
void ptl_tcp_device_set_owner(ptl_tcp_device *dev, ptl_device *owner);
// TCP devices whose close waits for cancelled operations.
u32 ptl_tcp_closing_count();

// The listener on ptl_setting.tcp_port (default 1080): the configured port,
// the next two, then one the system chooses; 0 asks the system at once.
i32 ptl_tcp_listen_start();
void ptl_tcp_listen_stop();
void ptl_tcp_forget_listener();
u16 ptl_tcp_listen_port();     // host order, 0 when not listening
u32 ptl_tcp_accept_count();    // open accept records, of both kinds
u32 ptl_udt_accept_count();    // those of reliable-UDP connections
u32 ptl_tcp_accepted_total();  // connections taken since the listener started
u32 ptl_tcp_accept_failures(); // accepts that came back with an error (any thread)

struct udt_syn_msg;
// A reliable-UDP SYN request that names no connection: a new accept record
// whose connection answers it (path 4, or 6 when the own address is
// private). A request naming a connection id of ours while the own address
// is public answers a UDP-broker request of ours (or nothing: then ignored).
void ptl_accept_udt(const udt_syn_msg *syn, u32 address, u16 port);

// A TCP connection we opened as the answer to a TCP-broker request, accepted
// by the requester: an accept record (path 10) takes it over and waits for
// the requester's handshake.
i32 ptl_accept_adopt_tcp(ptl_tcp_device *tcp);
// The answer to a UDP-broker request: a reliable-UDP connection to the
// requester (its peer connection id is the request id), kept as an accept
// record of path 8 until its first packet.
i32 ptl_accept_udp_broker_answer(u32 request_id, u32 address, u16 port, u32 requester_hash);
