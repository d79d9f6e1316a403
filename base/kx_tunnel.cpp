#include "base/kx_tunnel.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"

namespace {

kx_map g_map;
bool g_ready = false;
kx_tunnel_state *g_closing = nullptr; // closed states waiting for their completions

i32 compare_sock(const void *a, const void *b) {
    u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

kx_tunnel_state *state_of(u32 sock) {
    if (!g_ready) return nullptr;
    void *v = nullptr;
    kx_map_find(&g_map, &sock, &v);
    return static_cast<kx_tunnel_state *>(v);
}

// Callbacks reach the state through the socket number and the state's serial:
// the state may have gone (the socket was closed) by the time a completion
// comes back, and the system may already have given the number to a new
// tunnelled socket, which must not take the old one's answers.
static_assert(sizeof(uintptr_t) >= 8, "the user word carries a socket and a serial");
u32 g_serial = 0;

void *user_of(const kx_tunnel_state *t) {
    return reinterpret_cast<void *>((static_cast<uintptr_t>(t->serial) << 32) | t->sock);
}
kx_tunnel_state *state_of_user(void *user) {
    uintptr_t u = reinterpret_cast<uintptr_t>(user);
    u32 serial = static_cast<u32>(u >> 32);
    kx_tunnel_state *t = state_of(static_cast<u32>(u & 0xFFFFFFFFu));
    if (t && t->serial == serial) return t;
    for (t = g_closing; t; t = t->next_closing)
        if (t->serial == serial) return t;
    return nullptr;
}

// Whether an operation of the tunnel is still out at the socket layer: a
// receive while a caller's receive is pending, a send while a request goes out.
bool outstanding(const kx_tunnel_state *t) {
    return t->receiving || t->send_state != 0;
}

// A closed state whose last operation has come back is freed.
void release_if_done(kx_tunnel_state *t) {
    if (!t->closing || outstanding(t)) return;
    for (kx_tunnel_state **p = &g_closing; *p; p = &(*p)->next_closing) {
        if (*p != t) continue;
        *p = t->next_closing;
        break;
    }
    kx_free(t);
}

// What a closed socket's pending operation is answered with.
i32 closed_result(i32 result) {
    return result != 0 ? result : SOCKET_CLOSED;
}

// ---- sending ----

i32 on_sent(i32 result, i32 pending, const char *, u32 sent, void *user);

i32 send_more(kx_tunnel_state *t) {
    if (t->send_phase == 0)
        return kx_socket_send(t->sock, t->request + t->request_sent,
                              t->request_len - t->request_sent, on_sent, user_of(t));
    return kx_socket_send(t->sock, t->body + t->body_sent, t->body_len - t->body_sent, on_sent,
                          user_of(t));
}

void peer_of(kx_tunnel_state *t, char *host, u16 *port) {
    if (t->peer_set) {
        kx_strncpy(host, t->peer_host, KX_TUNNEL_HOST_MAX);
        host[KX_TUNNEL_HOST_MAX - 1] = '\0';
        *port = t->peer_port;
        return;
    }
    // Not connected through this layer: the socket's peer as the system sees it.
    kx_sockaddr a{};
    host[0] = '\0';
    *port = 0;
    if (kx_sock_getpeername(t->sock, &a) == 0) {
        kx_inet_ntoa(a.addr, host, KX_TUNNEL_HOST_MAX);
        *port = ntohs(a.port);
    }
}

// Starts a request: a POST of data (state 1), or a GET (state 2, data null).
i32 start_request(kx_tunnel_state *t, u32 state, const char *data, u32 length, kx_socket_send_cb cb,
                  void *user) {
    char host[KX_TUNNEL_HOST_MAX];
    u16 port = 0;
    peer_of(t, host, &port);
    u32 n = kx_tunnel_format_request(t->request, host, port, length);
    if (n == 0) return BUFFER_OVERFLOW;
    t->send_state = state;
    t->send_phase = 0;
    t->request_len = n;
    t->request_sent = 0;
    t->body = data;
    t->body_len = data ? length : 0;
    t->body_sent = 0;
    t->scb = cb;
    t->suser = user;
    i32 rc = send_more(t);
    if (rc != 0) t->send_state = 0;
    return rc;
}

void start_deferred(kx_tunnel_state *t) {
    if (!t->deferred) return;
    t->deferred = 0;
    kx_socket_send_cb cb = t->dcb;
    void *user = t->duser;
    const char *data = t->ddata;
    u32 len = t->dlen;
    i32 rc = start_request(t, 1, data, len, cb, user);
    if (rc != 0 && cb) {
        u32 pending = 0;
        kx_socket_pending_count(t->sock, KX_DEV_TCP, &pending);
        cb(rc, (i32)pending, data, 0, user);
    }
}

// Engine thread: one part of a request has been sent.
i32 on_sent(i32 result, i32 pending, const char *, u32 sent, void *user) {
    kx_tunnel_state *t = state_of_user(user);
    if (!t || t->send_state == 0) return 0;
    if (t->closing) {
        u32 was = t->send_state;
        t->send_state = 0;
        i32 rc = closed_result(result);
        if (was == 1 && t->scb) t->scb(rc, pending, t->body, 0, t->suser);
        if (t->deferred) {
            t->deferred = 0;
            if (t->dcb) t->dcb(rc, pending, t->ddata, 0, t->duser);
        }
        release_if_done(t);
        return 0;
    }
    if (result != 0) {
        u32 was = t->send_state;
        t->send_state = 0;
        if (was == 1) {
            if (t->scb) t->scb(result, pending, t->body, 0, t->suser);
        } else {
            // A failed GET is not reported; a send waiting behind it still
            // goes out (and reports its own outcome).
            start_deferred(t);
        }
        return 0;
    }
    if (t->send_phase == 0) {
        t->request_sent += sent;
        if (t->request_sent < t->request_len) return send_more(t);
        if (t->body_len > 0) {
            t->send_phase = 1;
            return send_more(t);
        }
    } else {
        t->body_sent += sent;
        if (t->body_sent < t->body_len) return send_more(t);
        t->send_phase = 0;
    }
    // The whole request is out: its reply is expected now.
    u32 was = t->send_state;
    t->send_state = 0;
    t->reply_open = 1;
    if (was == 2) {
        start_deferred(t);
    } else if (t->scb) {
        t->scb(0, pending, t->body, t->body_len, t->suser);
    }
    return 0;
}

// ---- receiving ----

i32 on_received(i32 result, i32 pending, char *, u32 n, void *user);

void finish_receiver(kx_tunnel_state *t, i32 result, i32 pending) {
    t->receiving = 0;
    u32 delivered = result == 0 ? t->delivered : 0;
    if (t->rcb) t->rcb(result, pending, t->rbuf, delivered, t->ruser);
}

i32 post_receive(kx_tunnel_state *t, char *target, u32 length, u32 some) {
    t->recv_target = target;
    t->recv_length = length;
    return kx_socket_recv_limited(t->sock, target, length, on_received, user_of(t), some);
}

const char *find_bytes(const char *text, u32 len, const char *pattern, bool fold) {
    u32 plen = kx_strlen(pattern);
    for (u32 i = 0; i + plen <= len; ++i) {
        u32 k = 0;
        for (; k < plen; ++k) {
            char a = text[i + k], b = pattern[k];
            if (fold) {
                a = (char)kx_toupper((u8)a);
                b = (char)kx_toupper((u8)b);
            }
            if (a != b) break;
        }
        if (k == plen) return text + i;
    }
    return nullptr;
}

enum parse_result { HEAD_INCOMPLETE, HEAD_PARSED, HEAD_MALFORMED };

// Parses a reply head at the start of head[]; on success the head is removed
// from the buffer and the reply's lengths are set.
parse_result parse_head(kx_tunnel_state *t) {
    const char *end = find_bytes(t->head, t->head_fill, "\r\n\r\n", false);
    if (!end) return t->head_fill >= KX_TUNNEL_HEAD_MAX ? HEAD_MALFORMED : HEAD_INCOMPLETE;
    u32 head_len = (u32)(end - t->head) + 4;
    const char *cl = find_bytes(t->head, (u32)(end - t->head) + 2, "Content-Length:", true);
    if (!cl) return HEAD_MALFORMED;
    const char *p = cl + 15;
    while (*p == ' ' || *p == '\t')
        ++p;
    u32 digits = 0;
    u32 value = 0;
    for (; p[digits] != '\r'; ++digits) {
        char c = p[digits];
        if (c < '0' || c > '9' || digits >= KX_TUNNEL_LENGTH_DIGITS) return HEAD_MALFORMED;
        value = value * 10 + (u32)(c - '0');
    }
    if (digits == 0 || p[digits + 1] != '\n') return HEAD_MALFORMED;
    std::memmove(t->head, t->head + head_len, t->head_fill - head_len);
    t->head_fill -= head_len;
    t->content_length = value;
    t->remaining = value;
    t->buffered = t->head_fill < value ? t->head_fill : value;
    t->in_reply = 1;
    return HEAD_PARSED;
}

// The current reply's body is all delivered: the next bytes are a new head.
void reply_consumed(kx_tunnel_state *t) {
    if (t->in_reply && t->remaining == 0) {
        t->in_reply = 0;
        t->reply_open = 0;
    }
}

// Moves body bytes out of head[] into the receiver's buffer while it has
// room. false: the reply is malformed.
bool take_from_head(kx_tunnel_state *t) {
    for (;;) {
        u32 room = t->rlen - t->delivered;
        if (room == 0 || t->head_fill == 0) return true;
        if (t->buffered == 0) {
            if (t->in_reply && t->remaining > 0) return true; // the rest comes from the socket
            parse_result pr = parse_head(t);
            if (pr == HEAD_MALFORMED) return false;
            if (pr == HEAD_INCOMPLETE) {
                t->buffered = t->content_length = t->remaining = 0;
                return true;
            }
            if (t->content_length == 0) {
                reply_consumed(t);
                continue; // an empty body: look at what follows
            }
        }
        u32 take = t->buffered < room ? t->buffered : room;
        if (take == 0) return true;
        std::memcpy(t->rbuf + t->delivered, t->head, take);
        std::memmove(t->head, t->head + take, t->head_fill - take);
        t->head_fill -= take;
        t->buffered -= take;
        t->remaining -= take;
        t->delivered += take;
        reply_consumed(t);
    }
}

u32 min_u32(u32 a, u32 b) {
    return a < b ? a : b;
}

// After a completion: finish, or ask for more (sending a GET when no reply is
// expected).
i32 continue_receive(kx_tunnel_state *t, i32 pending) {
    if (t->delivered >= t->rlen || (t->rsome && t->delivered > 0)) {
        finish_receiver(t, 0, pending);
        return 0;
    }
    char *target;
    u32 length, some;
    if (t->recv_phase == 1) {
        target = t->rbuf + t->delivered;
        length = min_u32(t->remaining, t->rlen - t->delivered);
        some = t->rsome;
    } else {
        target = t->head + t->head_fill;
        length = KX_TUNNEL_HEAD_MAX - t->head_fill;
        some = 1;
    }
    if (!t->reply_open) kx_tunnel_get(t->sock, nullptr);
    i32 rc = post_receive(t, target, length, some);
    if (rc != 0) finish_receiver(t, rc, pending);
    return rc;
}

// Engine thread: a receive of the tunnel has completed.
i32 on_received(i32 result, i32 pending, char *, u32 n, void *user) {
    kx_tunnel_state *t = state_of_user(user);
    if (!t || !t->receiving) return 0;
    if (t->closing) {
        finish_receiver(t, closed_result(result), pending);
        release_if_done(t);
        return 0;
    }
    if (result != 0) {
        finish_receiver(t, result, pending);
        return 0;
    }
    if (t->recv_phase == 1) {
        t->delivered += n;
        t->remaining -= min_u32(n, t->remaining);
        if (t->remaining == 0) {
            reply_consumed(t);
            t->recv_phase = 0;
        }
        return continue_receive(t, pending);
    }
    t->head_fill += n;
    if (!take_from_head(t)) {
        finish_receiver(t, -1, pending);
        return 0;
    }
    // The head buffer is empty and the reply's body goes on: whatever comes
    // next is body, read straight into the receiver's buffer (also when this
    // receiver is full and the next one reads it).
    if (t->head_fill == 0 && t->in_reply && t->remaining > 0) t->recv_phase = 1;
    return continue_receive(t, pending);
}

} // namespace

u32 kx_tunnel_format_request(char *out, const char *host, u16 port, u32 length) {
    i32 n;
    if (length > 0)
        n = kx_snprintf(out, KX_TUNNEL_REQUEST_MAX,
                        "POST /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: "
                        "%u\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                        host ? host : "", (u32)port, length);
    else
        n = kx_snprintf(out, KX_TUNNEL_REQUEST_MAX,
                        "GET /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\nContent-Type: "
                        "application/octet-stream\r\nConnection: Close\r\n\r\n",
                        host ? host : "", (u32)port);
    return (n > 0 && (u32)n < KX_TUNNEL_REQUEST_MAX - 1) ? (u32)n : 0;
}

i32 kx_tunnel_init() {
    if (g_ready) return 0;
    i32 rc = kx_map_pool_init();
    if (rc == 0) rc = kx_map_init(&g_map, compare_sock);
    if (rc != 0) return rc;
    g_ready = true;
    return 0;
}

i32 kx_tunnel_uninit() {
    if (!g_ready) return 0;
    for (kx_set_node *n = g_map.set.nil.left; n != &g_map.set.nil; n = kx_set_next(&g_map.set, n))
        kx_free(static_cast<kx_pair *>(n->element)->value);
    kx_map_clear(&g_map);
    while (kx_tunnel_state *t = g_closing) {
        g_closing = t->next_closing;
        kx_free(t);
    }
    g_ready = false;
    return 0;
}

i32 kx_tunnel_register(u32 sock, kx_tunnel_state *state) {
    if (!state) return INVALID_ARGUMENT;
    if (!g_ready) return -1;
    state->sock = sock;
    state->serial = ++g_serial;
    state->closing = 0;
    state->next_closing = nullptr;
    kx_pair pair{&state->sock, state};
    return kx_map_insert(&g_map, &pair);
}

i32 kx_tunnel_register_new(u32 sock) {
    void *p = nullptr;
    i32 rc = kx_malloc((u32)sizeof(kx_tunnel_state), &p);
    if (rc != 0) return rc;
    kx_tunnel_state *t = static_cast<kx_tunnel_state *>(p);
    std::memset(t, 0, sizeof *t);
    t->mode = KX_TUNNEL_ON;
    rc = kx_tunnel_register(sock, t);
    if (rc != 0) kx_free(t);
    return rc;
}

i32 kx_tunnel_remove(u32 sock) {
    kx_tunnel_state *t = state_of(sock);
    if (!t) return 0;
    kx_map_erase(&g_map, &sock);
    if (!outstanding(t)) {
        kx_free(t);
        return 0;
    }
    t->closing = 1;
    t->next_closing = g_closing;
    g_closing = t;
    return 0;
}

i32 kx_tunnel_find(u32 sock, kx_tunnel_state **state) {
    if (!state) return INVALID_ARGUMENT;
    *state = state_of(sock);
    return 0;
}

void kx_tunnel_set_peer(u32 sock, const char *host, u16 port) {
    kx_tunnel_state *t = state_of(sock);
    if (!t || !host) return;
    kx_strncpy(t->peer_host, host, KX_TUNNEL_HOST_MAX - 1);
    t->peer_host[KX_TUNNEL_HOST_MAX - 1] = '\0';
    t->peer_port = port;
    t->peer_set = 1;
}

void kx_tunnel_set_peer_addr(u32 sock, const kx_sockaddr *addr) {
    if (!addr || !state_of(sock)) return;
    char text[16];
    if (kx_inet_ntoa(addr->addr, text, sizeof text) != 0) return;
    kx_tunnel_set_peer(sock, text, ntohs(addr->port));
}

i32 kx_tunnel_send(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user) {
    kx_tunnel_state *t = state_of(sock);
    if (!t || t->mode == KX_TUNNEL_PLAIN) return kx_socket_send(sock, data, length, cb, user);
    if (t->mode != KX_TUNNEL_ON) return -1;
    if (!cb || (length > 0 && !data)) return KX_SOCKET_BAD_ARGUMENT;
    if (t->send_state == 2) {
        t->deferred = 1; // replaces an earlier one
        t->ddata = data;
        t->dlen = length;
        t->dcb = cb;
        t->duser = user;
        return 0;
    }
    if (t->send_state != 0) return -1; // one send at a time
    return start_request(t, 1, data, length, cb, user);
}

i32 kx_tunnel_get(u32 sock, void *) {
    kx_tunnel_state *t = state_of(sock);
    if (!t || t->mode != KX_TUNNEL_ON) return -1;
    if (t->send_state != 0) return 0;
    return start_request(t, 2, nullptr, 0, nullptr, nullptr);
}

i32 kx_tunnel_recv(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user, u32 some) {
    kx_tunnel_state *t = state_of(sock);
    if (!t || t->mode == KX_TUNNEL_PLAIN)
        return kx_socket_recv_limited(sock, buffer, length, cb, user, some);
    if (t->mode != KX_TUNNEL_ON) return -1;
    if (!buffer || !cb) return KX_SOCKET_BAD_ARGUMENT;
    if (t->receiving) return -1; // one receive at a time
    t->receiving = 1;
    t->rbuf = buffer;
    t->rlen = length;
    t->rsome = some;
    t->delivered = 0;
    t->rcb = cb;
    t->ruser = user;
    i32 rc;
    if (t->head_fill > 0 && t->recv_phase == 0) {
        // Bytes of a reply are already here: deliver them from a receive of
        // 0 bytes, which completes at once.
        rc = post_receive(t, t->head + t->head_fill, 0, 0);
    } else {
        if (!t->reply_open) kx_tunnel_get(sock, user);
        if (t->recv_phase == 1)
            rc = post_receive(t, t->rbuf, min_u32(t->remaining, t->rlen), t->rsome);
        else
            rc = post_receive(t, t->head + t->head_fill, KX_TUNNEL_HEAD_MAX - t->head_fill, 1);
    }
    if (rc != 0) t->receiving = 0;
    return rc;
}
