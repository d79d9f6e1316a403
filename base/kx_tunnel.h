// Gateway tunnel for peer connections.
//
// Through the operator's WAP gateway only HTTP passes. A tunnelled socket
// (kx_socket_create_tunneled) therefore carries each send as the body of a
// POST of "/p2p/index.html" and reads the bodies of the replies as its byte
// stream; when the receiver wants data and no reply is expected, the tunnel
// sends a GET to fetch some. The Host line names the peer the socket was
// asked to connect to (recorded by the socket layer's connects), not the
// gateway it actually talks to.
//
// A reply head must end with a blank line within 128 bytes and carry a
// "Content-Length:" of at most 7 digits; anything else is malformed and the
// waiting receiver gets -1.
//
// One send and one receive at a time per socket; each waits for its callback.
// Everything runs on the engine thread; the tunnel's own sends and receives
// go through the speed limiter.
#pragma once

#include "base/kx_socket.h"
#include "base/kx_types.h"

enum : u32 {
    KX_TUNNEL_HEAD_MAX = 128,
    KX_TUNNEL_REQUEST_MAX = 256,
    KX_TUNNEL_LENGTH_DIGITS = 7,
    KX_TUNNEL_HOST_MAX = 64,
};

enum : u32 { KX_TUNNEL_PLAIN = 0, KX_TUNNEL_ON = 1 };

// The state of one tunnelled socket (zeroed at creation, mode 1).
struct kx_tunnel_state {
    u32 sock;       // the map's key
    u32 mode;       // 1 tunnelled; 0 plain (the tunnel is bypassed); other values fail with -1
    u32 reply_open; // a request went out and its reply's body is not consumed yet
    u32 in_reply;   // a reply head has been parsed and its body is being delivered
    u32 recv_phase; // 0 reading a head into head[], 1 a body into the receiver's buffer
    char head[KX_TUNNEL_HEAD_MAX];
    u32 head_fill;
    // The receive the tunnel has asked the socket layer for.
    char *recv_target;
    u32 recv_length;
    // The caller's receive.
    u32 receiving;
    char *rbuf;
    u32 rlen;
    u32 rsome;
    u32 delivered;
    kx_socket_recv_cb rcb;
    void *ruser;
    // The current reply.
    u32 buffered; // its body bytes sitting in head[]
    u32 content_length;
    u32 remaining; // its body bytes not yet delivered
    // Sending: 0 idle, 1 a POST, 2 a GET; phase 0 header, 1 body.
    u32 send_state;
    u32 send_phase;
    char request[KX_TUNNEL_REQUEST_MAX];
    u32 request_len;
    u32 request_sent;
    const char *body;
    u32 body_len;
    u32 body_sent;
    kx_socket_send_cb scb;
    void *suser;
    // A send that arrived while a GET was going out.
    u32 deferred;
    const char *ddata;
    u32 dlen;
    kx_socket_send_cb dcb;
    void *duser;
    // The peer the socket was asked to connect to.
    char peer_host[KX_TUNNEL_HOST_MAX];
    u16 peer_port; // host order
    u32 peer_set;
    u32 serial; // set at registration; the tunnel's completions carry it
    // Closed while some of its operations were still out: off the map, kept
    // until their completions have come back (see kx_tunnel_remove).
    u32 closing;
    kx_tunnel_state *next_closing;
};

i32 kx_tunnel_init();
// Frees every state and empties the map.
i32 kx_tunnel_uninit();
// Files a state (from kx_malloc; the tunnel frees it) under the socket.
i32 kx_tunnel_register(u32 sock, kx_tunnel_state *state);
// A fresh zeroed state in mode 1.
i32 kx_tunnel_register_new(u32 sock);
// The socket is being closed: its state leaves the map at once (the number
// may go to a new socket). While an operation of the tunnel is still out, the
// state is kept until it comes back, and the caller's pending receive and
// send (a deferred one too) are then answered once each: with the operation's
// error, or SOCKET_CLOSED where it succeeded, as a closed plain socket
// answers. Nothing new is started on the closed socket. 0 also without a state.
i32 kx_tunnel_remove(u32 sock);
// *state null when the socket has none; 0.
i32 kx_tunnel_find(u32 sock, kx_tunnel_state **state);

// The peer named in the Host line (port in host order). Nothing for a socket
// without a tunnel state.
void kx_tunnel_set_peer(u32 sock, const char *host, u16 port);
void kx_tunnel_set_peer_addr(u32 sock, const kx_sockaddr *addr);

// cb(result, pending, data, bytes sent, user). A send while a GET goes out is
// sent as a POST right after it.
i32 kx_tunnel_send(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user);
// cb(result, pending, buffer, bytes delivered, user); some: complete on any data.
i32 kx_tunnel_recv(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user, u32 some);
// Sends a GET unless a send is in progress.
i32 kx_tunnel_get(u32 sock, void *user);

// The request header of a POST of length bytes (GET for 0) for host:port into
// out (KX_TUNNEL_REQUEST_MAX bytes); its length, or 0 when it does not fit.
u32 kx_tunnel_format_request(char *out, const char *host, u16 port, u32 length);
