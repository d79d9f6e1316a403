// Reliable transport over UDP: a connection-oriented byte stream between two
// peers over the transport's one UDP socket.
//
// A connection is keyed by {local id, peer id, peer hash}; packets find it by
// {their destination id, their source id, their sender's hash}. The owner (a
// ptl_device) hears of it only through the upcalls below: connect results,
// send readiness and receive completions, each with the owner's pointer.
// Upcalls may destroy the connection; nothing here touches a connection after
// an upcall without checking it still lives.
//
// Received data stays in the UDP buffers it arrived in (taken from the
// socket's pool) until the reader asks for it; the buffer count therefore
// bounds what out-of-order and unread data can hold.
//
// Sequence and packet-number comparisons are signed 32-bit differences, so
// every counter may wrap. Timers and notices go through udt_env so tests can
// fire them by hand on the injectable tick. Engine thread only.
#pragma once

#include <list>
#include <map>

#include "base/kx_types.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "peer/p2p/udt_cc.h"

enum : u32 {
    UDT_STATE_CREATED = 0,
    UDT_STATE_SYN_SENT = 1,
    UDT_STATE_SYN_RECEIVED = 2,
    UDT_STATE_ESTABLISHED = 3,
    UDT_STATE_CLOSED = 4,
};

enum : u32 {
    UDT_RECV_WINDOW = 327680,
    UDT_SYN_PERIOD_MS = 4000,
    UDT_SYN_MAX_RESENDS = 10,
    UDT_TICK_MS = 30,
    UDT_KEEPALIVE_MS = 15000,
    UDT_SILENCE_MS = 180000,
    UDT_ACK_DELAY_MS = 200,
    UDT_SEND_READY_PACKETS = 8,
    UDT_SEQUENCE_STEP = 64000,
    // Half-open connections (SYN received, not yet established) at once; a
    // SYN request beyond them is ignored, so a flood cannot grow memory.
    UDT_MAX_HALF_OPEN = 32,
    // Bits an ACK bitmap may carry: what fits one packet.
    UDT_MAX_ACK_BITS = (UDT_MAX_PACKET - UDT_ACK_SIZE) * 8,
};

enum : i32 {
    UDT_ERR_PEER_CLOSED = 17408,
    UDT_ERR_SILENCE = 17508,
};

// Receive modes: which completion the owner gets.
enum : u32 { UDT_RECV_HEADER = 0, UDT_RECV_DATA = 1, UDT_RECV_EXTRA = 2 };

// Timers and one-shot notices of a connection.
enum : u32 {
    UDT_TIMER_SYN = 1,
    UDT_TIMER_TICK = 2,
    UDT_NOTICE_SEND = 3,
    UDT_NOTICE_RECV = 4,
};

struct udt_key {
    u16 local_id;
    u16 peer_id;
    u32 peer_hash;
};

struct udt_send_packet {
    u8 *buffer; // 33 bytes of header room, then the payload
    u32 total;
    u32 seq;
    u32 payload;
    u32 retransmits;
    u32 dup_acks;
    u32 sent_time;
    u32 packet_no;
};

struct udt_recv_packet {
    u32 seq;
    u8 *udp_buffer; // the socket pool's buffer, freed when read to its end
    const u8 *payload;
    u32 length;
    u32 packet_no;
};

// Orders sequences by signed difference; valid inside one receive window.
struct udt_seq_less {
    bool operator()(u32 a, u32 b) const { return (i32)(a - b) < 0; }
};

struct udt_connection {
    udt_key key;
    u32 handle; // what timers and notices carry; never reused
    u32 state;
    void *device;
    u32 counter;      // SYN resends
    u32 peer_address; // network order
    u16 peer_port;    // host order
    u32 effective_window;
    u32 peer_window;
    u32 recv_window;
    u32 next_seq;
    u32 window_start;
    u32 expected;
    udt_cc cc;
    udt_rtt rtt;
    std::list<udt_send_packet *> queue;
    std::list<udt_send_packet *> sent;
    // The receive request.
    u32 req_active;
    u32 req_mode;
    u8 *req_buffer;
    u32 req_length;
    u32 req_received;
    u32 read_pos;
    std::map<u32, udt_recv_packet, udt_seq_less> held;
    u32 timer_id;
    u32 ack_pending;
    u32 ack_deadline;
    u32 last_recv;
    u32 last_send;
    u32 next_packet_no;
    u32 next_expected_packet_no;
    u32 highest_held_packet_no;
    u32 echo;
    u32 send_notice_id;
    u32 pending_send_length;
    u32 recv_notice_id;
    u32 recv_notice_mode;
    u32 recv_notice_length;
};

// What the connection tells its owner.
struct udt_upcalls {
    void (*on_connect)(void *device, i32 error);
    void (*on_send)(void *device, u32 length);
    void (*on_recv)(void *device, u32 mode, i32 error, u32 length);
    // A SYN request that names no connection: the listener may accept it
    // (udt_create, udt_register, udt_accept).
    void (*on_unmatched_syn)(const udt_syn_msg *syn, u32 address, u16 port);
};

// Timers (repeating) and notices (one shot, at once) of the engine frame.
struct udt_env {
    i32 (*start_timer)(u32 handle, u32 which, u32 period_ms, u32 *id);
    i32 (*post_notice)(u32 handle, u32 which, u32 *id);
    void (*cancel)(u32 id);
};

// Slabs, seeds, the empty map and the scratch bit set. own_peer_id: the text
// whose hash every packet carries (at most 16 characters are hashed).
i32 udt_init(const char *own_peer_id);
// Destroys every registered connection.
void udt_uninit();
void udt_set_upcalls(const udt_upcalls *u);
// null: the engine frame's timers.
void udt_set_env(const udt_env *e);

// The ELF hash (without the final mask) of at most 16 characters.
u32 udt_peer_hash(const char *peer_id);
u32 udt_own_hash();
// A new local connection id, drawn from the system's random source so that
// no id seen tells another: never 0 (which means "unknown" on the wire) and
// none that a registered connection holds.
u16 udt_next_local_id();
// Whether a registered connection has this local id.
bool udt_local_id_in_use(u16 id);

// -1 on a WAP-gateway connection or without memory.
i32 udt_create(udt_connection **out, u16 local_id, u16 peer_id, u32 peer_hash, void *device);
// -1 when the key is taken.
i32 udt_register(udt_connection *c);
udt_connection *udt_find(const udt_key &key);
// Also unregisters and sends a close packet to an addressed peer. No upcall.
void udt_destroy(udt_connection *c);

i32 udt_connect(udt_connection *c, u32 address, u16 port);
i32 udt_connect_if_idle(udt_connection *c, u32 address, u16 port);
i32 udt_accept(udt_connection *c, const udt_syn_msg *syn, u32 address, u16 port);
// A SYN request of a connection still in state 0 to address:port, the state
// unchanged (hole punching: it opens the own NAT towards the peer).
void udt_send_syn_to(udt_connection *c, u32 address, u16 port);
// packet: 33 bytes of room, then length - 33 bytes of message; the connection
// takes it (freed also on failure). -1 unless established.
i32 udt_send(udt_connection *c, u8 *packet, u32 length);
// 17408 once the connection is closed (by the peer or a give-up).
i32 udt_recv(udt_connection *c, u32 mode, u8 *buffer, u32 length);

// A reliable-UDP datagram (commands 6, 7, 8, 17, 18) from the socket. *taken
// is set when the connection keeps buffer (it is then freed through the
// socket's pool). 0, -1 when dropped, or the parser's error.
i32 udt_on_datagram(u8 *buffer, u32 length, u32 address, u16 port, bool *taken);

// Timer and notice handlers (what udt_env's timers call).
void udt_on_timer(u32 handle, u32 which);

// Window and retransmission steps, exposed for their tests.
void udt_transmit(udt_connection *c);
void udt_check_timeouts(udt_connection *c);
i32 udt_on_ack_fields(udt_connection *c, u32 peer_next, u32 ack, u32 window, const u32 *echo,
                      u32 base, const u8 *bitmap, u32 bits);
void udt_send_ack(udt_connection *c);
// Half-open connections now.
u32 udt_half_open_count();
// Allocation of packets with header room (kx_malloc), and their release.
i32 udt_packet_alloc(u32 length, u8 **out);
void udt_packet_free(u8 *p);
