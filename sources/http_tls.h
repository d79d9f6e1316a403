// TLS for https pipes, on the same sockets and the same socket reactor as
// plain HTTP: OpenSSL works on memory buffers, and its records travel as the
// ordinary posted sends and receives of the socket layer (non-blocking, no
// thread of its own; download pipes' records pass the speed limiter).
//
// The server's certificate is verified against the system's store (plus the
// CA file of the setting "http_data_pipe.ca_file", for tests and private
// installations) and against the host name; the host name also goes out as
// SNI.
//
// Each call completes exactly once through its callback, with the socket
// layer's signatures and results (2249 when the peer closed, -2 cancelled),
// never before the call has returned. One operation at a time per session.
// Engine thread only.
#pragma once

#include "base/kx_socket.h"
#include "base/kx_types.h"

enum : i32 {
    HTTP_TLS_HANDSHAKE_FAILED = 9281, // no TLS session could be agreed
    HTTP_TLS_CERT_UNTRUSTED = 9282,   // the certificate does not lead to a trusted CA
    HTTP_TLS_CERT_WRONG_HOST = 9283,  // the certificate is for another host
    HTTP_TLS_RECORD_ERROR = 9284,     // a broken record after the handshake
    HTTP_TLS_NO_CONTEXT = 9285,       // the TLS library could not be set up
};

struct http_tls;

// Builds the shared context (system store plus the setting's CA file).
i32 http_tls_module_init();
void http_tls_module_uninit();

// A session for the server host on sock; limited: the records go through the speed limiter.
i32 http_tls_create(const char *host, u32 sock, bool limited, http_tls **out);
// Only once no operation of the session is outstanding.
void http_tls_destroy(http_tls **t);

i32 http_tls_handshake(http_tls *t, kx_socket_connect_cb cb, void *user);
i32 http_tls_send(http_tls *t, const char *data, u32 len, kx_socket_send_cb cb, void *user);
// some: complete on any plaintext; else when len bytes have come.
i32 http_tls_recv(http_tls *t, char *buf, u32 len, u32 some, kx_socket_recv_cb cb, void *user);
