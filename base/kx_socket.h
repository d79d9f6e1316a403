// Asynchronous sockets: non-blocking TCP and UDP sockets whose every
// operation completes through a callback on the engine thread.
//
// Connects, accepts, sends and receives are posted as device operations and
// performed by the socket reactor; names are looked up on the resolver thread
// first. Sends and receives wait in the speed limiter unless the direct
// (_now) forms are used. When the connection type has the WAP gateway bit,
// every TCP connect goes to the operator's gateway (port 80) and carries the
// host it was asked for; sockets made with kx_socket_create_tunneled carry
// their data inside HTTP requests (kx_tunnel.h).
//
// Callbacks run on the engine thread. result: 0 success, -1 time-out (or the
// engine-wide error word), -2 cancelled, 2249 (SOCKET_CLOSED) when the peer
// closed the connection, otherwise the platform's error code (errno).
// pending: the socket's operations still outstanding (kx_socket_pending_count).
// Buffers handed to a send or receive stay the caller's and must stay alive
// until the callback has run (also for a cancel or a time-out).
//
// Every function here runs on the engine thread, except the kx_sock_*
// primitives, which any thread may call.
#pragma once

#include "base/kx_device.h"
#include "base/kx_msg.h"
#include "base/kx_types.h"

enum : i32 {
    KX_SOCKET_NO_HOLDER = 12289,    // no request holder could be allocated
    KX_SOCKET_BAD_ARGUMENT = 12290, // null callback, data, host; a host of 2 characters or fewer
    KX_SOCKET_NO_GATEWAY = 12291,   // gateway mode, but no gateway address is set
};

enum : u32 { KX_SOCKET_NONE = 0xFFFFFFFFu };

// kx_socket_create types.
enum : i32 { KX_SOCK_STREAM = 1, KX_SOCK_DGRAM = 2 };

// Time-outs (ms) of the posted operations.
enum : u32 {
    KX_SOCKET_CONNECT_TIMEOUT = 3000,
    KX_SOCKET_GATEWAY_CONNECT_TIMEOUT = 6000,
    KX_SOCKET_DNS_TIMEOUT = 300000,
    KX_SOCKET_RECV_ANY_TIMEOUT = 60000,
    KX_SOCKET_RECV_FULL_TIMEOUT = 600000,
};

typedef i32 (*kx_socket_connect_cb)(i32 result, i32 pending, void *user);
typedef i32 (*kx_socket_accept_cb)(i32 result, i32 pending, u32 new_socket, void *user);
typedef i32 (*kx_socket_send_cb)(i32 result, i32 pending, const char *data, u32 sent, void *user);
typedef i32 (*kx_socket_recv_cb)(i32 result, i32 pending, char *buffer, u32 received, void *user);
// from is null when nothing was received.
typedef i32 (*kx_socket_recvfrom_cb)(i32 result, i32 pending, char *buffer, u32 received,
                                     const kx_sockaddr *from, void *user);

// One of the callbacks above; which one the operation says.
union kx_socket_cb {
    kx_socket_connect_cb connect;
    kx_socket_accept_cb accept;
    kx_socket_send_cb send;
    kx_socket_recv_cb recv;
    kx_socket_recvfrom_cb recvfrom;
};

// ---- set-up ----

// The tunnel's map, the request holders, the two lookup sets, then the speed
// limiter (which starts its timer on the calling frame).
i32 kx_socket_layer_init();
// The limiter's uninit (queued requests dropped without a callback); sockets
// with a name lookup still in progress are closed; everything is freed.
i32 kx_socket_layer_uninit();

// ---- sockets ----

// An IPv4 socket, non-blocking (TCP for a stream, UDP for a datagram). On
// failure *sock is KX_SOCKET_NONE and the platform's error is returned.
i32 kx_socket_create(u32 *sock, i32 type);
// The same, registered in the gateway tunnel with a fresh state.
i32 kx_socket_create_tunneled(u32 *sock, i32 type);
// Binds to addr's address (address reuse on) on a port the system chooses;
// the chosen port is written back into addr. Three attempts.
i32 kx_socket_bind(u32 sock, kx_sockaddr *addr);
// Binds to addr's address on addr's port (network order), else the next
// port, the one after, then a port the system chooses; a port of 0 goes to
// the system at once. The bound port is written back into addr.
i32 kx_socket_bind_from(u32 sock, kx_sockaddr *addr);
i32 kx_socket_listen(u32 sock, i32 backlog);
// Frees the socket's tunnel state and closes it. Operations already at the
// reactor are not cancelled: the socket is shut down, so they end with an
// error, and its number is released only after the last of them has been
// delivered. Lookups and limiter requests of the socket, which have not
// touched it yet, are cancelled (delivered with -2) so that none of them can
// reach a number the system has given to a new socket.
i32 kx_socket_close(u32 sock);
// kind KX_DEV_TCP or KX_DEV_UDP, else FRAME_INVALID_OPERATION (2058). Pumps
// the posted messages first, then counts the socket's operations at the
// reactor, its lookups of that kind and its limiter requests of that kind.
i32 kx_socket_pending_count(u32 sock, u16 kind, u32 *count);
// Cancels every operation of the socket of that kind: limiter requests,
// reactor operations and lookups are all delivered with -2.
i32 kx_socket_cancel(u32 sock, u16 kind);

// ---- connects and accepts ----

// Operation 3079, time-out 3 s; in gateway mode kx_socket_connect_gateway
// with the address as dotted text.
i32 kx_socket_connect(u32 sock, const kx_sockaddr *addr, kx_socket_connect_cb cb, void *user);
// port in host order. Gateway mode: kx_socket_connect_gateway (never a lookup).
// A dotted IPv4 host: kx_socket_connect. Otherwise a lookup (300 s), then the connect.
i32 kx_socket_connect_host(u32 sock, const char *host, u16 port, kx_socket_connect_cb cb,
                           void *user);
// Operation 1025, time-out 6 s: connects to the operator's gateway; host and
// port (host order) travel with the request. KX_SOCKET_NO_GATEWAY when no
// gateway address is set.
i32 kx_socket_connect_gateway(u32 sock, const char *host, u16 port, kx_socket_connect_cb cb,
                              void *user);
// Operation 1026 without time-out; the new socket is non-blocking.
i32 kx_socket_accept(u32 sock, kx_socket_accept_cb cb, void *user);

// ---- sends and receives through the speed limiter ----

// Through the tunnel for a tunnelled socket, else kx_socket_send.
i32 kx_socket_send_data(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user);
i32 kx_socket_send(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user);
// Completes when the buffer is full (tunnelled sockets read through the tunnel).
i32 kx_socket_recv(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user);
// Completes as soon as some bytes arrived.
i32 kx_socket_recv_some(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user);
// A TCP receive request in the limiter; a length of 0 completes at once with 0 bytes.
i32 kx_socket_recv_limited(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user,
                           u32 some);
i32 kx_socket_sendto(u32 sock, const char *data, u32 length, const kx_sockaddr *addr,
                     kx_socket_send_cb cb, void *user);

struct kx_socket_sendto_host_request {
    u32 sock;
    const char *data;
    u32 length;
    const char *host;
    u16 port; // host order
    kx_socket_send_cb cb;
    void *user;
};
// A dotted host: kx_socket_sendto. Otherwise a lookup (300 s), then the send.
i32 kx_socket_sendto_host(const kx_socket_sendto_host_request *request);
i32 kx_socket_recvfrom(u32 sock, char *buffer, u32 length, kx_socket_recvfrom_cb cb, void *user);

// ---- posted operations (the limiter's releases) and the direct forms ----
// The kx_socket_post_* forms report a failure to post through the callback
// too (a released request has nobody else to tell) and return the error.

i32 kx_socket_post_send(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user);
i32 kx_socket_post_recv(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user,
                        u32 some);
i32 kx_socket_post_sendto(u32 sock, const char *data, u32 length, const kx_sockaddr *addr,
                          kx_socket_send_cb cb, void *user);
i32 kx_socket_post_recvfrom(u32 sock, char *buffer, u32 length, kx_socket_recvfrom_cb cb,
                            void *user);
i32 kx_socket_send_now(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user);
// A failure to post is handed to the callback at once; its result is returned.
i32 kx_socket_recv_now(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user);
i32 kx_socket_recv_some_now(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user);

// The handler of every socket operation.
i32 kx_socket_op_done(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id);

// ---- platform primitives (non-blocking; interrupted calls are retried;
// -2 means it would block; 0 success; else errno) ----

i32 kx_sock_create(u32 *sock, i32 type);
i32 kx_sock_bind(u32 sock, kx_sockaddr *addr);
i32 kx_sock_listen(u32 sock, i32 backlog);
i32 kx_sock_close(u32 sock); // always 0
i32 kx_sock_accept(u32 sock, u32 *new_sock, kx_sockaddr *peer);
// -2 while the connect is under way (readiness for writing ends it); a
// failure to start it, EAGAIN among them, is returned as the error.
i32 kx_sock_connect(u32 sock, const kx_sockaddr *addr);
// Connects to the gateway's address and port whatever host was asked for.
i32 kx_sock_connect_gateway(u32 sock);
// *got 0 with result 0: the peer closed the connection.
i32 kx_sock_recv(u32 sock, char *buffer, u32 length, u32 *got);
i32 kx_sock_recvfrom(u32 sock, char *buffer, u32 length, u32 *got, kx_sockaddr *from);
i32 kx_sock_send(u32 sock, const char *data, u32 length, u32 *sent);
i32 kx_sock_sendto(u32 sock, const char *data, u32 length, const kx_sockaddr *to, u32 *sent);
i32 kx_sock_getpeername(u32 sock, kx_sockaddr *addr);
i32 kx_sock_getsockname(u32 sock, kx_sockaddr *addr);
i32 kx_sock_get_error(u32 sock, i32 *error);
// Blocking lookup: the first IPv4 address of name, network order.
// ERROR_INVALID_INADDR when none is found, else the system's error. It is
// also the resolver thread's lookup.
i32 kx_gethostbyname(const char *name, u32 *addr);
// The gateway's address (port in network order); KX_SOCKET_NO_GATEWAY when none is set.
i32 kx_sock_gateway_addr(kx_sockaddr *out);
