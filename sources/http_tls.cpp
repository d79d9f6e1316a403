/*
 * Runs a TLS client session over the engine's callback sockets, with OpenSSL reading and writing
 * two memory BIOs instead of a socket. A handshake, send or receive becomes the one operation in
 * hand, and advance moves it on: waiting ciphertext is sent first, then OpenSSL is asked, then
 * more is read from the network if it wants it. Socket callbacks feed advance again until complete
 * records a result, which a zero-time timer hands to the caller. The module must be initialised
 * before a session is created, and a handshake comes before data.
 */
#include "sources/http_tls.h"

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_str.h"
#include "sources/http_ref.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace {

// Shared by all sessions; while it is null, session creation is refused.
SSL_CTX *g_ctx = nullptr;

// Ciphertext read per receive: several records, so that large plaintext
// receives need few socket operations.
enum : u32 { NET_IN = 65536 };

enum op_kind : u32 { OP_NONE, OP_HANDSHAKE, OP_SEND, OP_RECV };

} // namespace

struct http_tls {
    SSL *ssl;
    BIO *rbio; // network to TLS
    BIO *wbio; // TLS to network
    u32 sock;
    bool limited;
    bool net_busy; // a socket operation of the session is outstanding
    bool peer_closed;
    // Timers carry this number instead of a pointer, so one that fires after the session is
    // destroyed finds nothing and returns.
    u32 ref;
    char *net_in;
    char *net_out;
    u32 net_out_size;
    char host[128];

    // The operation in hand.
    op_kind op;
    const char *send_data;
    char *recv_buf;
    u32 len;
    u32 done;
    // Nonzero: a receive ends with the first plaintext that arrives. Zero: it ends only when len
    // bytes are there.
    u32 some;
    // Set once OpenSSL has taken the plaintext; the send still has to wait until the ciphertext
    // has left.
    bool written;
    void *user;
    kx_socket_connect_cb connect_cb;
    kx_socket_send_cb send_cb;
    kx_socket_recv_cb recv_cb;

    // A completion waiting to be delivered from the timer (never from inside the call).
    i32 final_result;
    // Nonzero while a result waits for delivery, which also keeps advance from doing more work on
    // the operation.
    u32 final_timer;
};

namespace {

void advance(http_tls *t);

i32 deliver(kx_dev_op *op, i32, i16, u32, u32) {
    auto *t = static_cast<http_tls *>(http_ref_get(op->user));
    if (!t) return 0;
    t->final_timer = 0;
    op_kind k = t->op;
    // Cleared before the callback, since the callback may start the next operation or destroy the
    // session. For the same reason nothing reads the session after the callback returns.
    t->op = OP_NONE;
    i32 r = t->final_result;
    switch (k) {
    case OP_HANDSHAKE: t->connect_cb(r, 0, t->user); break;
    case OP_SEND: t->send_cb(r, 0, t->send_data, r == 0 ? t->len : 0, t->user); break;
    // The count is passed on with errors too, so bytes received before a close are not lost.
    case OP_RECV: t->recv_cb(r, 0, t->recv_buf, t->done, t->user); break;
    default: break;
    }
    return 0;
}

// Ends the operation in hand with result; delivered from a zero-time timer.
void complete(http_tls *t, i32 result) {
    t->final_result = result;
    if (kx_timer_start(deliver, 1, 0, 0, t->ref, &t->final_timer) != 0) {
        kx_dev_op op{};
        op.user = t->ref;
        deliver(&op, 0, 0, 0, 0); // no timer to be had: the one remaining road
    }
}

i32 tls_error(http_tls *t) {
    // The certificate verdict is asked first, because a rejected certificate otherwise looks like
    // any failed handshake.
    long v = SSL_get_verify_result(t->ssl);
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return HTTP_TLS_CERT_WRONG_HOST;
    if (v != X509_V_OK) return HTTP_TLS_CERT_UNTRUSTED;
    return t->op == OP_HANDSHAKE ? HTTP_TLS_HANDSHAKE_FAILED : HTTP_TLS_RECORD_ERROR;
}

i32 on_net_sent(i32 result, i32, const char *, u32, void *user) {
    // The socket callbacks get the session itself rather than its number, so it must still exist
    // when a socket operation reports back.
    auto *t = static_cast<http_tls *>(user);
    t->net_busy = false;
    if (result != 0)
        complete(t, result);
    else
        advance(t);
    return 0;
}

i32 on_net_recv(i32 result, i32, char *buf, u32 got, void *user) {
    auto *t = static_cast<http_tls *>(user);
    t->net_busy = false;
    if (got > 0) BIO_write(t->rbio, buf, (int)got);
    // Data that arrives together with the close is still decrypted; peer_closed then tells advance
    // not to wait for more.
    if (result == 0 || (got > 0 && result == SOCKET_CLOSED)) {
        if (result == SOCKET_CLOSED) t->peer_closed = true;
        advance(t);
        return 0;
    }
    if (result == SOCKET_CLOSED && t->op == OP_HANDSHAKE) result = HTTP_TLS_HANDSHAKE_FAILED;
    complete(t, result);
    return 0;
}

// Sends what TLS has written for the network; true when a send went out.
bool flush(http_tls *t) {
    size_t n = BIO_ctrl_pending(t->wbio);
    if (n == 0) return false;
    // The buffer is replaced only when too small, and can be because no send is outstanding here:
    // advance calls flush only while net_busy is false.
    if (n > t->net_out_size) {
        if (t->net_out) kx_free(t->net_out);
        void *p = nullptr;
        t->net_out = nullptr;
        t->net_out_size = 0;
        if (kx_malloc((u32)n, &p) != 0) {
            complete(t, OUT_OF_MEMORY);
            // True also on failure: a completion is already under way, so the caller must stop
            // here as well.
            return true;
        }
        t->net_out = static_cast<char *>(p);
        t->net_out_size = (u32)n;
    }
    int got = BIO_read(t->wbio, t->net_out, (int)n);
    t->net_busy = true;
    i32 rc = t->limited ? kx_socket_send(t->sock, t->net_out, (u32)got, on_net_sent, t)
                        : kx_socket_send_now(t->sock, t->net_out, (u32)got, on_net_sent, t);
    if (rc != 0) {
        t->net_busy = false;
        complete(t, rc);
    }
    return true;
}

void read_net(http_tls *t) {
    // Set before the call, because the posted form may run the callback before it returns, and
    // that callback clears the flag.
    t->net_busy = true;
    i32 rc = t->limited
                 ? kx_socket_recv_limited(t->sock, t->net_in, NET_IN, on_net_recv, t, 1)
                 : kx_socket_post_recv(t->sock, t->net_in, NET_IN, on_net_recv, t, 1);
    // The posted form has already reported its failure through the callback.
    if (rc != 0 && t->limited) {
        t->net_busy = false;
        complete(t, rc);
    }
}

// Moves the operation in hand on as far as the bytes at hand allow.
void advance(http_tls *t) {
    // Stops while the socket is busy, since its callback re-enters here, and while a result waits
    // for its timer.
    while (t->op != OP_NONE && !t->net_busy && t->final_timer == 0) {
        if (flush(t)) return;
        int r = 0;
        switch (t->op) {
        case OP_HANDSHAKE:
            r = SSL_do_handshake(t->ssl);
            if (r == 1) {
                // Finished once the last flight is out (the next pass answers 1 again).
                if (!flush(t)) complete(t, 0);
                return;
            }
            break;
        case OP_SEND:
            // Reached after flush found nothing left to send, so the ciphertext of the whole block
            // has been handed over and reported sent.
            if (t->written) {
                complete(t, 0);
                return;
            }
            // Without partial-write mode a positive answer means all len bytes were taken, so
            // there is no offset to keep.
            r = SSL_write(t->ssl, t->send_data, (int)t->len);
            if (r > 0) {
                t->written = true;
                continue;
            }
            break;
        case OP_RECV:
            r = SSL_read(t->ssl, t->recv_buf + t->done, (int)(t->len - t->done));
            if (r > 0) {
                t->done += (u32)r;
                // With len 1000 and some 0, a read of 600 loops on and a further 400 completes;
                // with some 1 the first 600 would be enough.
                if (t->some || t->done == t->len) {
                    complete(t, 0);
                    return;
                }
                continue;
            }
            break;
        default: return;
        }
        int e = SSL_get_error(t->ssl, r);
        if (e == SSL_ERROR_WANT_READ && !t->peer_closed) {
            // Anything OpenSSL has just produced must go out before waiting, or both sides could
            // wait for each other in the handshake.
            if (flush(t)) return;
            read_net(t);
            return;
        }
        // The peer's close_notify, or its connection ended (many servers
        // close without a close_notify): the body reader decides what that means.
        if (t->op == OP_RECV && (e == SSL_ERROR_ZERO_RETURN || t->peer_closed)) {
            complete(t, SOCKET_CLOSED);
            return;
        }
        complete(t, tls_error(t));
        return;
    }
}

// A return of 0 only says the operation was taken on; its outcome, failures included, comes
// through the callback.
i32 start(http_tls *t, op_kind k, void *user) {
    if (!t) return INVALID_ARGUMENT;
    if (t->op != OP_NONE) return INVALID_ARGUMENT;
    t->op = k;
    t->user = user;
    t->done = 0;
    t->written = false;
    advance(t);
    return 0;
}

} // namespace

i32 http_tls_module_init() {
    if (g_ctx) return 0;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return HTTP_TLS_NO_CONTEXT;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Makes the handshake itself fail when the certificate chain or the host name does not check
    // out.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    char ca[KX_CFG_TEXT_MAX] = "";
    kx_cfg_get_string("http_data_pipe.ca_file", ca);
    // An unreadable CA file does not stop the start; the default paths remain. The error queue is
    // emptied because SSL_get_error consults it and would blame a later call.
    if (ca[0] && SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) ERR_clear_error();
    g_ctx = ctx;
    return 0;
}

void http_tls_module_uninit() {
    // Sessions still alive hold their own reference to the context, so OpenSSL frees it with the
    // last of them.
    if (g_ctx) SSL_CTX_free(g_ctx);
    g_ctx = nullptr;
}

i32 http_tls_create(const char *host, u32 sock, bool limited, http_tls **out) {
    if (!host || !out) return INVALID_ARGUMENT;
    *out = nullptr;
    if (!g_ctx) return HTTP_TLS_NO_CONTEXT;
    void *p = nullptr;
    i32 rc = kx_malloc(sizeof(http_tls), &p);
    if (rc != 0) return rc;
    auto *t = static_cast<http_tls *>(p);
    // Zero is also OP_NONE and "no timer", the idle state that start expects.
    std::memset(t, 0, sizeof *t);
    rc = kx_malloc(NET_IN, &p);
    if (rc != 0) {
        kx_free(t);
        return rc;
    }
    t->net_in = static_cast<char *>(p);
    t->ssl = SSL_new(g_ctx);
    t->rbio = BIO_new(BIO_s_mem());
    t->wbio = BIO_new(BIO_s_mem());
    if (!t->ssl || !t->rbio || !t->wbio) {
        // Until SSL_set_bio the BIOs belong to this function and are freed one by one; afterwards
        // SSL_free takes them along.
        if (t->rbio) BIO_free(t->rbio);
        if (t->wbio) BIO_free(t->wbio);
        if (t->ssl) SSL_free(t->ssl);
        kx_free(t->net_in);
        kx_free(t);
        return HTTP_TLS_NO_CONTEXT;
    }
    // An empty memory buffer means "wait for more", not "end of stream".
    BIO_set_mem_eof_return(t->rbio, -1);
    SSL_set_bio(t->ssl, t->rbio, t->wbio);
    SSL_set_connect_state(t->ssl);
    kx_snprintf(t->host, sizeof t->host, "%s", host);
    X509_VERIFY_PARAM *param = SSL_get0_param(t->ssl);
    // A numeric address is matched against the certificate's IP entries, and no server name is
    // sent, as that extension carries only host names.
    if (kx_inet_addr(host) != 0xFFFFFFFFu) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        SSL_set_tlsext_host_name(t->ssl, host);
        // "*.example.com" may match a host, but a pattern such as "w*.example.com" may not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(t->ssl, host);
    }
    t->sock = sock;
    t->limited = limited;
    // Registered last, after every step that can fail, so the error paths have no number to drop.
    t->ref = http_ref_add(t);
    *out = t;
    return 0;
}

void http_tls_destroy(http_tls **tp) {
    if (!tp || !*tp) return;
    http_tls *t = *tp;
    // Dropped first, so that a completion timer still pending finds no session. The socket is left
    // to its owner, and none of its operations may still be using the buffers freed here.
    http_ref_drop(t->ref);
    SSL_free(t->ssl); // frees both BIOs
    if (t->net_out) kx_free(t->net_out);
    kx_free(t->net_in);
    kx_free(t);
    *tp = nullptr;
}

i32 http_tls_handshake(http_tls *t, kx_socket_connect_cb cb, void *user) {
    if (!t || !cb) return INVALID_ARGUMENT;
    t->connect_cb = cb;
    return start(t, OP_HANDSHAKE, user);
}

i32 http_tls_send(http_tls *t, const char *data, u32 len, kx_socket_send_cb cb, void *user) {
    if (!t || !cb || !data || len == 0) return INVALID_ARGUMENT;
    t->send_cb = cb;
    // The data is not copied: it must stay valid until the callback, which gets the same pointer
    // back.
    t->send_data = data;
    t->len = len;
    return start(t, OP_SEND, user);
}

i32 http_tls_recv(http_tls *t, char *buf, u32 len, u32 some, kx_socket_recv_cb cb, void *user) {
    if (!t || !cb || !buf) return INVALID_ARGUMENT;
    t->recv_cb = cb;
    t->recv_buf = buf;
    t->len = len;
    t->some = some;
    // An empty receive has nothing to ask OpenSSL for; it reports success with 0 bytes through the
    // usual completion.
    if (len == 0) {
        t->op = OP_RECV;
        t->user = user;
        t->done = 0;
        complete(t, 0);
        return 0;
    }
    return start(t, OP_RECV, user);
}
