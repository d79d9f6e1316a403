/*
 * Two layers over IPv4 sockets: thin wrappers around the system calls, and an engine-side layer
 * that runs requests as posted messages and reports through callbacks. The wrappers return 0, an
 * errno or argument error, or -2 when the call would have to wait. The upper layer parks a
 * request's callback in a holder, sends the holder's number along in the message, and takes it out
 * again in kx_socket_op_done or dns_done. Requests by host name do a lookup first and then
 * re-enter the normal connect or send, while ordinary sends and receives pass through the speed
 * limiter's queues. The shared record g has no lock and must be set up by kx_socket_layer_init
 * before an operation can be posted.
 */
#include "base/kx_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/kx_frame.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_socket_reactor.h"
#include "base/kx_speed_limit.h"
#include "base/kx_str.h"
#include "base/kx_tunnel.h"

// ---- platform primitives ---------------------------------------------------------------

namespace {

// Would block: EAGAIN/EWOULDBLOCK for transfers and accepts.
bool would_block(int e) {
    // POSIX lets the two codes differ, so both are tested. The transfer and accept wrappers turn a
    // true answer into -2.
    return e == EAGAIN || e == EWOULDBLOCK;
}

// A connect under way: EINPROGRESS, EALREADY, or an interrupted connect, which
// goes on in the background. EAGAIN from a connect is no such thing (the
// system has no local port left): it fails, else the wait for writability
// would read a clean pending error and report a connect that never started.
bool connect_under_way(int e) {
    return e == EINPROGRESS || e == EALREADY || e == EINTR;
}

// Port and address are already in network order and are copied without swapping. The family stored
// in a is ignored: the result is AF_INET in any case.
sockaddr_in to_in(const kx_sockaddr &a) {
    sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = a.port;
    in.sin_addr.s_addr = a.addr;
    return in;
}

void from_in(const sockaddr_in &in, kx_sockaddr *out) {
    out->family = (i16)in.sin_family; // what the system filled in (0 when it filled nothing)
    out->port = in.sin_port;
    out->addr = in.sin_addr.s_addr;
}

// The peer's or the socket's own address, as get (getpeername or getsockname)
// answers it.
i32 name_of(u32 sock, kx_sockaddr *addr, int (*get)(int, sockaddr *, socklen_t *)) {
    if (!addr) return INVALID_ARGUMENT;
    sockaddr_in in;
    socklen_t len = sizeof in;
    std::memset(&in, 0, sizeof in);
    // The system's answer lands in a zeroed record, so a call that succeeds without filling it
    // gives family 0 and not stack garbage.
    if (get((int)sock, reinterpret_cast<sockaddr *>(&in), &len) != 0) return errno;
    from_in(in, addr);
    return 0;
}

} // namespace

// Makes a non-blocking TCP or UDP socket. The output is set to KX_SOCKET_NONE before the type is
// checked, so a failed call leaves a value that kx_sock_close accepts.
i32 kx_sock_create(u32 *sock, i32 type) {
    if (!sock) return INVALID_ARGUMENT;
    *sock = KX_SOCKET_NONE;
    int st = type == KX_SOCK_STREAM ? SOCK_STREAM : type == KX_SOCK_DGRAM ? SOCK_DGRAM : -1;
    if (st < 0) return INVALID_ARGUMENT;
    int proto = st == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    // Both flags are set in the same call as the creation, so another thread's fork and exec
    // cannot inherit the descriptor in between.
    int s = socket(AF_INET, st | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    if (s < 0) return errno;
    *sock = (u32)s;
    return 0;
}

// Binds to the address given but not to its port: the port in addr is output only. With port 8080
// passed in, the system may choose 40112, and addr->port then holds 40112 in network order.
i32 kx_sock_bind(u32 sock, kx_sockaddr *addr) {
    if (!addr) return INVALID_ARGUMENT;
    int on = 1;
    // The result is ignored: without the option the bind may still succeed, and if not, bind
    // reports the reason itself.
    setsockopt((int)sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    kx_sockaddr any = *addr;
    any.port = 0; // the system chooses the port
    sockaddr_in in = to_in(any);
    if (bind((int)sock, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0) return errno;
    kx_sockaddr got{};
    i32 rc = kx_sock_getsockname(sock, &got);
    if (rc != 0) return rc;
    addr->port = got.port;
    return 0;
}

i32 kx_sock_listen(u32 sock, i32 backlog) {
    return listen((int)sock, backlog) == 0 ? 0 : errno;
}

i32 kx_sock_close(u32 sock) {
    // The result of close is dropped. On Linux the number is free again even when close reports an
    // error, so a second try could close a descriptor another thread has just opened.
    if (sock != KX_SOCKET_NONE) close((int)sock);
    return 0;
}

i32 kx_sock_accept(u32 sock, u32 *new_sock, kx_sockaddr *peer) {
    if (!new_sock) return INVALID_ARGUMENT;
    *new_sock = KX_SOCKET_NONE;
    for (;;) {
        sockaddr_in in;
        socklen_t len = sizeof in;
        std::memset(&in, 0, sizeof in);
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the
        // flags have to be asked for again here.
        int s = accept4((int)sock, reinterpret_cast<sockaddr *>(&in), &len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s >= 0) {
            *new_sock = (u32)s;
            if (peer) from_in(in, peer);
            return 0;
        }
        // ECONNABORTED means that this one peer gave up while it was queued. The next connection
        // may be fine, so the loop goes on until it gets one, the queue is empty (-2) or a real
        // error comes.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return would_block(errno) ? -2 : errno;
    }
}

i32 kx_sock_connect(u32 sock, const kx_sockaddr *addr) {
    if (!addr) return INVALID_ARGUMENT;
    sockaddr_in in = to_in(*addr);
    if (connect((int)sock, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0) return 0;
    // A -2 means that the connect goes on in the background: its outcome shows later, when the
    // socket turns writable and its pending error is read. The call is not repeated after EINTR,
    // unlike the transfers below.
    return connect_under_way(errno) ? -2 : errno;
}

i32 kx_sock_gateway_addr(kx_sockaddr *out) {
    if (!out) return INVALID_ARGUMENT;
    u32 addr = kx_net_get_wap_gateway();
    if (addr == 0) return KX_SOCKET_NO_GATEWAY;
    out->family = AF_INET;
    // The configured port is in host order and needs the swap; the address is used as it comes.
    out->port = htons(kx_net_get_wap_gateway_port());
    out->addr = addr;
    return 0;
}

i32 kx_sock_connect_gateway(u32 sock) {
    kx_sockaddr gw{};
    i32 rc = kx_sock_gateway_addr(&gw);
    return rc != 0 ? rc : kx_sock_connect(sock, &gw);
}

// Reads what is there now. A return of 0 with *got at 0, for a length above 0, means that the peer
// has ended its sending side; no data yet is -2 instead.
i32 kx_sock_recv(u32 sock, char *buffer, u32 length, u32 *got) {
    if (!got) return INVALID_ARGUMENT;
    *got = 0;
    for (;;) {
        // MSG_DONTWAIT keeps this call from blocking even on a descriptor that was not put into
        // non-blocking mode.
        ssize_t n = recv((int)sock, buffer, length, MSG_DONTWAIT);
        if (n >= 0) {
            *got = (u32)n;
            return 0;
        }
        if (errno == EINTR) continue;
        return would_block(errno) ? -2 : errno;
    }
}

// One call takes one datagram. What does not fit into length is lost, and *got at 0 can be a valid
// empty datagram, not an end of stream as in kx_sock_recv.
i32 kx_sock_recvfrom(u32 sock, char *buffer, u32 length, u32 *got, kx_sockaddr *from) {
    if (!got) return INVALID_ARGUMENT;
    *got = 0;
    for (;;) {
        sockaddr_in in;
        socklen_t len = sizeof in;
        std::memset(&in, 0, sizeof in);
        ssize_t n = recvfrom((int)sock, buffer, length, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&in),
                             &len);
        if (n >= 0) {
            *got = (u32)n;
            if (from) from_in(in, from);
            return 0;
        }
        if (errno == EINTR) continue;
        return would_block(errno) ? -2 : errno;
    }
}

// May take fewer bytes than offered: of 4000 bytes, *sent can come back as 1500, and the caller
// has to send the remaining 2500 itself.
i32 kx_sock_send(u32 sock, const char *data, u32 length, u32 *sent) {
    if (!sent) return INVALID_ARGUMENT;
    *sent = 0;
    for (;;) {
        // A peer that has gone must give EPIPE, never the signal.
        ssize_t n = send((int)sock, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            *sent = (u32)n;
            return 0;
        }
        if (errno == EINTR) continue;
        return would_block(errno) ? -2 : errno;
    }
}

i32 kx_sock_sendto(u32 sock, const char *data, u32 length, const kx_sockaddr *to, u32 *sent) {
    if (!sent || !to) return INVALID_ARGUMENT;
    *sent = 0;
    sockaddr_in in = to_in(*to);
    for (;;) {
        ssize_t n = sendto((int)sock, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&in),
                           sizeof in);
        if (n >= 0) {
            *sent = (u32)n;
            return 0;
        }
        if (errno == EINTR) continue;
        return would_block(errno) ? -2 : errno;
    }
}

i32 kx_sock_getpeername(u32 sock, kx_sockaddr *addr) {
    return name_of(sock, addr, getpeername);
}

i32 kx_sock_getsockname(u32 sock, kx_sockaddr *addr) {
    return name_of(sock, addr, getsockname);
}

// Two errors are kept apart: the return value says whether the question could be asked, *error is
// what had happened on the socket. Reading it clears it, so a second call gives 0 unless something
// new went wrong.
i32 kx_sock_get_error(u32 sock, i32 *error) {
    if (!error) return INVALID_ARGUMENT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt((int)sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    *error = err;
    return 0;
}

// Blocks until the system resolver answers, which is why the resolver thread uses it as its
// default lookup. The address comes back in network order.
i32 kx_gethostbyname(const char *name, u32 *addr) {
    if (!name || !addr) return INVALID_ARGUMENT;
    *addr = 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one entry per address, not one per socket type
    addrinfo *res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        // A system failure that left no error code must not read as success.
        if (rc == EAI_SYSTEM && errno != 0) return errno;
        return ERROR_INVALID_INADDR;
    }
    // Stays an error until an address has been found, so a list without a usable IPv4 entry does
    // not count as success.
    i32 result = ERROR_INVALID_INADDR;
    for (addrinfo *a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            *addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
            result = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return result;
}

// ---- the socket layer --------------------------------------------------------------------

namespace {

// The kind decides which completion function consumes the holder: kx_socket_op_done takes HOLD_OP,
// dns_done takes the two lookup kinds and uses the kind to choose between connecting and sending.
enum holder_kind : u8 { HOLD_OP = 0, HOLD_DNS_CONNECT = 1, HOLD_DNS_SENDTO = 2 };

// What a posted operation carries back to its callback. The message's user
// word is 32 bits, so it holds the holder's number in the table below.
struct holder {
    u8 kind;
    u32 sock;
    kx_socket_cb cb;
    void *user;
    u16 port; // network order: the port of a connect or send by name
    // Borrowed, not copied: for a send by name the caller's bytes must stay valid while the lookup
    // runs and until the send has been reported.
    const char *data;
    u32 length;
};

// A socket's lookups in progress (message ids), per kind.
struct dns_entry {
    i32 sock; // first word: the set's key
    kx_list ids;
};

// State of the upper layer. Nothing here is locked, so the functions that touch it have to run on
// one thread.
struct layer {
    // While false, new_holder refuses, so no operation can be posted.
    bool ready = false;
    kx_slab *holders = nullptr;
    kx_slab *entries = nullptr;
    std::vector<holder *> table; // slot i holds number i + 1
    // Slots below table.size() that hold null. They are reused, last freed first, before the table
    // grows.
    std::vector<u32> free_slots;
    kx_set tcp_dns;
    kx_set udp_dns;
};

layer g;

enum : u32 { HOLDERS = 32 + 8 + 64, DNS_ENTRIES = 16 };

// Allocates a holder and gives it a number. With three slots of which slot 1 is free, the new
// number is 2; with none free, slot 3 is appended and the number is 4. Number 0 is not given out,
// so it can stand for no holder.
i32 new_holder(u8 kind, u32 sock, kx_socket_cb cb, void *user, u32 *number, holder **out) {
    if (!g.ready) return -1;
    void *p = nullptr;
    if (kx_slab_alloc(g.holders, &p) != 0) return KX_SOCKET_NO_HOLDER;
    holder *h = static_cast<holder *>(p);
    // Slab memory may carry an earlier record. Clearing it makes port, data and length read 0 for
    // the kinds that do not set them.
    std::memset(h, 0, sizeof *h);
    h->kind = kind;
    h->sock = sock;
    h->cb = cb;
    h->user = user;
    u32 slot;
    if (!g.free_slots.empty()) {
        slot = g.free_slots.back();
        g.free_slots.pop_back();
        g.table[slot] = h;
    } else {
        slot = (u32)g.table.size();
        g.table.push_back(h);
    }
    *number = slot + 1;
    if (out) *out = h;
    return 0;
}

// Takes the holder out of the table; the caller frees it with drop_holder.
holder *take_holder(u32 number) {
    // Numbers out of range and slots already emptied both give null, so a completion that arrives
    // twice, or after the table was cleared, is ignored by its caller.
    if (number == 0 || number > g.table.size()) return nullptr;
    holder *h = g.table[number - 1];
    if (!h) return nullptr;
    g.table[number - 1] = nullptr;
    // The number may be handed out again by the next new_holder, so it must not be used after this
    // point.
    g.free_slots.push_back(number - 1);
    return h;
}

void drop_holder(holder *h) {
    if (h) kx_slab_free(g.holders, h);
}

kx_set *dns_set(u16 kind) {
    // Every kind other than KX_DEV_UDP falls to the TCP set.
    return kind == KX_DEV_UDP ? &g.udp_dns : &g.tcp_dns;
}

dns_entry *find_entry(u16 kind, u32 sock) {
    // The sets compare only the first word of an element, so the address of a plain i32 serves as
    // the search key. This holds only as long as sock stays the first field of dns_entry.
    i32 key = (i32)sock;
    void *e = nullptr;
    kx_set_find(dns_set(kind), &key, &e);
    return static_cast<dns_entry *>(e);
}

// Files a lookup id under its socket and creates the socket's entry with the first one. On failure
// the set is left as it was before the call.
i32 add_lookup(u16 kind, u32 sock, u32 id) {
    dns_entry *e = find_entry(kind, sock);
    bool made = false;
    if (!e) {
        void *p = nullptr;
        i32 rc = kx_slab_alloc(g.entries, &p);
        if (rc != 0) return rc;
        e = static_cast<dns_entry *>(p);
        e->sock = (i32)sock;
        kx_list_init(&e->ids);
        rc = kx_set_insert(dns_set(kind), e);
        if (rc != 0) {
            kx_slab_free(g.entries, e);
            return rc;
        }
        made = true;
    }
    // The id itself is stored in the item pointer; there is no object behind it to free. Readers
    // cast it back the same way.
    i32 rc = kx_list_push_back(&e->ids, reinterpret_cast<void *>((uintptr_t)id));
    // Only an entry made by this call is rolled back. An older one still holds the ids of other
    // lookups and has to stay.
    if (rc != 0 && made) {
        kx_set_erase(dns_set(kind), e);
        kx_slab_free(g.entries, e);
    }
    return rc;
}

void free_entry(u16 kind, dns_entry *e) {
    // The entry leaves the set before its memory goes back to the slab, because the set finds its
    // place by reading the entry's key.
    kx_set_erase(dns_set(kind), e);
    kx_list_clear(&e->ids);
    kx_slab_free(g.entries, e);
}

// Forgets one finished lookup; an unknown socket or id changes nothing. The entry goes with its
// last id, so an entry in the set means that at least one lookup is open.
void remove_lookup(u16 kind, u32 sock, u32 id) {
    dns_entry *e = find_entry(kind, sock);
    if (!e) return;
    for (kx_list_node *n = e->ids.head.next; n != &e->ids.head; n = n->next) {
        if ((u32)(uintptr_t)n->item != id) continue;
        kx_list_erase(&e->ids, n);
        // The node has just been erased, so the loop must not step on through n->next.
        break;
    }
    if (e->ids.count == 0) free_entry(kind, e);
}

// Only asks for the cancels. The ids stay filed, and count as pending, until dns_done receives the
// messages and calls remove_lookup. The walk relies on kx_msg_cancel not delivering from inside
// the call, which would erase the node in use.
void cancel_lookups(u16 kind, u32 sock) {
    dns_entry *e = find_entry(kind, sock);
    if (!e) return;
    for (kx_list_node *n = e->ids.head.next; n != &e->ids.head; n = n->next)
        kx_msg_cancel((u32)(uintptr_t)n->item);
}

bool gateway_mode() {
    return (kx_net_get_connection_type() & KX_NET_TYPE_WAP_BIT) != 0;
}

// Where a gateway connect goes (registered with the device layer).
i32 gateway_for_device(kx_sockaddr *out) {
    return kx_sock_gateway_addr(out);
}

u16 kind_of_code(u16 code) {
    // The operation code carries the kind as a bit, so the two cannot disagree in a posted
    // operation.
    return (code & KX_DEV_UDP) ? KX_DEV_UDP : KX_DEV_TCP;
}

// Posts one socket operation with a fresh holder.
i32 post_op(u32 sock, u16 code, void *param, u32 timeout, kx_socket_cb cb, void *user) {
    u32 number = 0;
    i32 rc = new_holder(HOLD_OP, sock, cb, user, &number, nullptr);
    if (rc != 0) return rc;
    kx_dev_op op{sock, 2, kind_of_code(code), code, 0, param, number};
    rc = kx_msg_post(&op, kx_socket_op_done, 1, timeout, nullptr);
    // A message that was not posted will not reach kx_socket_op_done, so its holder is freed here.
    // The callback is not run; the caller learns of the failure from rc alone.
    if (rc != 0) drop_holder(take_holder(number));
    return rc;
}

i32 post_tcp(u32 sock, u16 code, const char *buf, u32 len, u32 some, u32 timeout, kx_socket_cb cb,
             void *user) {
    // The const is cast away because sends and receives share one parameter record. The done count
    // starts at 0.
    kx_dev_tcp_param p{reinterpret_cast<u8 *>(const_cast<char *>(buf)), len, 0, some};
    return post_op(sock, code, &p, timeout, cb, user);
}

i32 post_udp(u32 sock, u16 code, const char *buf, u32 len, const kx_sockaddr *addr, kx_socket_cb cb,
             void *user) {
    kx_dev_udp_param p{reinterpret_cast<u8 *>(const_cast<char *>(buf)), len, 0, {0, 0, 0}};
    // A receive passes no address. Its record starts zeroed, and kx_socket_op_done later hands the
    // sender's address from it to the callback.
    if (addr) p.addr = *addr;
    return post_op(sock, code, &p, KX_TIMEOUT_NONE, cb, user);
}

// Goes through kx_socket_pending_count and therefore pumps the frame's messages before it counts.
i32 pending_now(u32 sock, u16 kind) {
    u32 n = 0;
    kx_socket_pending_count(sock, kind, &n);
    return (i32)n;
}

i32 dns_done(kx_dev_op *op, i32 result, i16, u32, u32 id);

// Posts a lookup of host for the holder and files its id under the socket.
i32 post_lookup(u8 kind, u32 sock, const char *host, u16 port_host, kx_socket_cb cb, void *user,
                const char *data, u32 length) {
    u32 number = 0;
    holder *h = nullptr;
    i32 rc = new_holder(kind, sock, cb, user, &number, &h);
    if (rc != 0) return rc;
    h->port = htons(port_host);
    h->data = data;
    h->length = length;
    kx_dev_dns_param p{const_cast<char *>(host), kx_strlen(host) + 1, nullptr, 1, 0};
    // The message names no socket (device 0, KX_DEV_NONE). Only the id filed by add_lookup below
    // ties it to sock, for counting and for cancelling.
    kx_dev_op op{0, 2, KX_DEV_NONE, KX_OP_DNS, 0, &p, number};
    u32 id = 0;
    rc = kx_msg_post(&op, dns_done, 1, KX_SOCKET_DNS_TIMEOUT, &id);
    if (rc == 0) {
        rc = add_lookup(kind == HOLD_DNS_SENDTO ? KX_DEV_UDP : KX_DEV_TCP, sock, id);
        if (rc != 0) {
            // The lookup is already posted: it comes back cancelled and its
            // holder is freed then, without a callback.
            h->cb.connect = nullptr;
            h->cb.send = nullptr;
            kx_msg_cancel(id);
            return rc;
        }
        return 0;
    }
    drop_holder(take_holder(number));
    return rc;
}

// Engine thread: a lookup of a connect or send by name has been delivered.
i32 dns_done(kx_dev_op *op, i32 result, i16, u32, u32 id) {
    holder *h = take_holder(op->user);
    if (!h) return 0;
    u16 kind = h->kind == HOLD_DNS_SENDTO ? KX_DEV_UDP : KX_DEV_TCP;
    remove_lookup(kind, h->sock, id);
    const kx_dev_dns_param *p = static_cast<const kx_dev_dns_param *>(op->param);
    // The holder is copied and freed before anything else is started, since the connect or send
    // below needs a holder of its own and may get this very slot.
    holder copy = *h;
    drop_holder(h);
    // Tested for sends too, where only cb.send was set, so it relies on the callback members
    // sharing one storage.
    if (!copy.cb.connect) return 0; // its filing failed; the poster was told
    if (result == 0 && p && p->count >= 1 && p->result) {
        kx_sockaddr addr{AF_INET, copy.port, p->result[0]};
        if (copy.kind == HOLD_DNS_CONNECT) {
            // Starts the connect as if the caller had given the address. On success the callback
            // waits for kx_socket_op_done; on failure nobody else will run it, so the next line
            // does.
            i32 rc = kx_socket_connect(copy.sock, &addr, copy.cb.connect, copy.user);
            if (rc != 0) copy.cb.connect(rc, pending_now(copy.sock, kind), copy.user);
        } else {
            i32 rc =
                kx_socket_sendto(copy.sock, copy.data, copy.length, &addr, copy.cb.send, copy.user);
            if (rc != 0) copy.cb.send(rc, pending_now(copy.sock, kind), copy.data, 0, copy.user);
        }
        return 0;
    }
    // A lookup that reports success but brings no address is turned into -1, so the callback does
    // not take it for a finished connect or send.
    i32 r = result != 0 ? result : -1;
    i32 pending = 0;
    // For -2 the callback gets the reactor's count, asked for directly and so without pumping
    // messages. Other failures are reported with 0 pending.
    if (result == -2) {
        u32 n = 0;
        kx_socket_reactor_pending(copy.sock, &n);
        pending = (i32)n;
    }
    if (copy.kind == HOLD_DNS_CONNECT)
        copy.cb.connect(r, pending, copy.user);
    else
        copy.cb.send(r, pending, copy.data, 0, copy.user);
    return 0;
}

bool tunnelled(u32 sock) {
    kx_tunnel_state *t = nullptr;
    kx_tunnel_find(sock, &t);
    return t != nullptr;
}

bool is_dotted(const char *host) {
    return kx_inet_addr(host) != 0xFFFFFFFFu || kx_strcmp(host, "255.255.255.255") == 0;
}

} // namespace

// Each step runs only if the ones before it succeeded, so rc keeps the first error. A second call
// while the layer is ready does nothing.
i32 kx_socket_layer_init() {
    if (g.ready) return 0;
    i32 rc = kx_set_pool_init();
    if (rc == 0) rc = kx_list_pool_init();
    if (rc == 0) rc = kx_tunnel_init();
    if (rc == 0) rc = kx_slab_create((u32)sizeof(holder), HOLDERS, 0, &g.holders);
    if (rc == 0) rc = kx_slab_create((u32)sizeof(dns_entry), DNS_ENTRIES, 0, &g.entries);
    if (rc == 0) rc = kx_set_init(&g.tcp_dns, kx_compare_first_word);
    if (rc == 0) rc = kx_set_init(&g.udp_dns, kx_compare_first_word);
    if (rc != 0) {
        if (g.holders) kx_slab_destroy(g.holders);
        if (g.entries) kx_slab_destroy(g.entries);
        // Cleared so that a later attempt does not destroy the same slabs again.
        g.holders = g.entries = nullptr;
        kx_tunnel_uninit();
        return rc;
    }
    g.table.clear();
    g.free_slots.clear();
    kx_dev_set_gateway_fn(gateway_for_device);
    // Set before the speed limiter starts, because kx_socket_layer_uninit returns at once while
    // ready is false and could not undo the steps above if that start fails.
    g.ready = true;
    rc = kx_speed_limit_init();
    if (rc != 0) {
        kx_socket_layer_uninit();
        return rc;
    }
    return 0;
}

i32 kx_socket_layer_uninit() {
    if (!g.ready) return 0;
    kx_speed_limit_uninit();
    // Any element will do, as free_entry erases it and the count falls with each round. Stream
    // sockets with an open lookup are closed here as well; for datagram sockets, below, only the
    // entry goes.
    while (g.tcp_dns.count > 0) {
        dns_entry *e = static_cast<dns_entry *>(g.tcp_dns.nil.left->element);
        // A return of 1 means that the reactor has taken the close over; otherwise the descriptor
        // is closed on the spot.
        if (kx_socket_reactor_close_later((u32)e->sock) != 1) kx_sock_close((u32)e->sock);
        free_entry(KX_DEV_TCP, e);
    }
    while (g.udp_dns.count > 0)
        free_entry(KX_DEV_UDP, static_cast<dns_entry *>(g.udp_dns.nil.left->element));
    // From here on new_holder refuses new work, and a close or a count no longer looks into the
    // lookup sets.
    g.ready = false;
    // Holders of operations never delivered (the engine stops).
    for (holder *h : g.table)
        drop_holder(h);
    // With the table empty, a completion that still carries an old number gets null from
    // take_holder and does nothing.
    g.table.clear();
    g.free_slots.clear();
    kx_slab_destroy(g.holders);
    kx_slab_destroy(g.entries);
    g.holders = g.entries = nullptr;
    kx_tunnel_uninit();
    return 0;
}

i32 kx_socket_create(u32 *sock, i32 type) {
    return kx_sock_create(sock, type);
}

i32 kx_socket_create_tunneled(u32 *sock, i32 type) {
    i32 rc = kx_sock_create(sock, type);
    if (rc != 0) return rc;
    // If the tunnel cannot be registered the socket is closed again, so the caller does not end up
    // with a plain socket it believes to be tunnelled.
    rc = kx_tunnel_register_new(*sock);
    if (rc != 0) {
        kx_sock_close(*sock);
        *sock = KX_SOCKET_NONE;
    }
    return rc;
}

// Up to three tries, each for a port of the system's choice; the port passed in is ignored. The
// error returned is that of the last try.
i32 kx_socket_bind(u32 sock, kx_sockaddr *addr) {
    i32 rc = 0;
    for (int attempt = 0; attempt < 3; ++attempt)
        if ((rc = kx_sock_bind(sock, addr)) == 0) break;
    return rc;
}

// Tries the given port and the two after it, then falls back to a port chosen by the system. From
// 5000 it tries 5000, 5001 and 5002; from 65534 only 65534 and 65535, as 65536 exceeds the range.
// Port 0 goes straight to the fallback.
i32 kx_socket_bind_from(u32 sock, kx_sockaddr *addr) {
    if (!addr) return INVALID_ARGUMENT;
    // Address reuse lets a datagram socket share a port that another one
    // holds (and take its datagrams): only stream sockets get it.
    int type = 0;
    socklen_t type_len = sizeof type;
    // If the query fails, type stays 0 and the option is left off.
    getsockopt((int)sock, SOL_SOCKET, SO_TYPE, &type, &type_len);
    int on = 1;
    if (type == SOCK_STREAM) setsockopt((int)sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    u16 first = ntohs(addr->port);
    for (u32 step = 0; first != 0 && step < 3 && first + step <= 0xFFFF; ++step) {
        kx_sockaddr at = *addr;
        at.port = htons((u16)(first + step));
        sockaddr_in in = to_in(at);
        if (bind((int)sock, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0) {
            addr->port = at.port;
            return 0;
        }
    }
    return kx_socket_bind(sock, addr);
}

i32 kx_socket_listen(u32 sock, i32 backlog) {
    return kx_sock_listen(sock, backlog);
}

// Withdraws what is still queued or being looked up, then closes. The number may be reused by the
// system as soon as the descriptor is closed, which is why the order matters.
i32 kx_socket_close(u32 sock) {
    if (sock == KX_SOCKET_NONE) return 0;
    kx_tunnel_remove(sock);
    if (g.ready) {
        // Requests that have not reached the socket yet must never reach the
        // number once it belongs to someone else.
        kx_speed_limit_cancel_queued(sock, KX_DEV_TCP);
        kx_speed_limit_cancel_queued(sock, KX_DEV_UDP);
        cancel_lookups(KX_DEV_TCP, sock);
        cancel_lookups(KX_DEV_UDP, sock);
    }
    // Operations posted but not yet handed to the reactor get there first, so
    // that they count as pending below.
    kx_frame *f = kx_frame_current();
    if (f) kx_frame_pump_msgs(f);
    // With 1 the reactor closes the descriptor itself later; closing it here too could hit a new
    // socket with the same number.
    if (kx_socket_reactor_close_later(sock) == 1) return 0;
    return kx_sock_close(sock);
}

// Adds up three places: the reactor, open lookups and the limiter's queues. With 2, 1 and 3 in
// them the answer is 6. The reactor is asked by socket alone; the other two are also split by
// kind.
i32 kx_socket_pending_count(u32 sock, u16 kind, u32 *count) {
    if (!count) return INVALID_ARGUMENT;
    *count = 0;
    if (kind != KX_DEV_TCP && kind != KX_DEV_UDP) return FRAME_INVALID_OPERATION;
    // Cancels already posted take effect first.
    kx_frame *f = kx_frame_current();
    if (f) kx_frame_pump_msgs(f);
    u32 n = 0;
    kx_socket_reactor_pending(sock, &n);
    *count += n;
    if (g.ready) {
        if (dns_entry *e = find_entry(kind, sock)) *count += e->ids.count;
        n = 0;
        kx_speed_limit_count_queued(sock, kind, &n);
        *count += n;
    }
    return 0;
}

// A request can sit in the limiter's queue, in a posted operation or in a lookup, so all three are
// told to cancel. The return value speaks for the posted operations only.
i32 kx_socket_cancel(u32 sock, u16 kind) {
    if (kind != KX_DEV_TCP && kind != KX_DEV_UDP) return FRAME_INVALID_OPERATION;
    kx_speed_limit_cancel_queued(sock, kind);
    i32 rc = kx_msg_cancel_device(sock, kind);
    if (g.ready) cancel_lookups(kind, sock);
    return rc;
}

i32 kx_socket_connect(u32 sock, const kx_sockaddr *addr, kx_socket_connect_cb cb, void *user) {
    if (!cb || !addr) return KX_SOCKET_BAD_ARGUMENT;
    if (gateway_mode()) {
        // Room for the longest dotted address, 15 characters, and the terminator. The gateway path
        // takes its target as text, with the port in host order.
        char text[16];
        kx_inet_ntoa(addr->addr, text, sizeof text);
        return kx_socket_connect_gateway(sock, text, ntohs(addr->port), cb, user);
    }
    kx_tunnel_set_peer_addr(sock, addr);
    kx_socket_cb c;
    c.connect = cb;
    kx_sockaddr a = *addr;
    return post_op(sock, KX_OP_CONNECT, &a, KX_SOCKET_CONNECT_TIMEOUT, c, user);
}

i32 kx_socket_connect_host(u32 sock, const char *host, u16 port, kx_socket_connect_cb cb,
                           void *user) {
    // Names of one or two characters are refused along with the empty one; a.b is the shortest
    // form that passes.
    if (!host || !cb || kx_strlen(host) <= 2) return KX_SOCKET_BAD_ARGUMENT;
    // Tested before the address forms, so that in gateway mode the name goes on as text and no
    // lookup is made here.
    if (gateway_mode()) return kx_socket_connect_gateway(sock, host, port, cb, user);
    if (is_dotted(host)) {
        kx_sockaddr a{AF_INET, htons(port), kx_inet_addr(host)};
        return kx_socket_connect(sock, &a, cb, user);
    }
    kx_socket_cb c;
    c.connect = cb;
    return post_lookup(HOLD_DNS_CONNECT, sock, host, port, c, user, nullptr, 0);
}

i32 kx_socket_connect_gateway(u32 sock, const char *host, u16 port, kx_socket_connect_cb cb,
                              void *user) {
    if (!cb || !host) return KX_SOCKET_BAD_ARGUMENT;
    // Checked before the tunnel's peer is changed, so a refused call leaves the tunnel as it was.
    if (kx_net_get_wap_gateway() == 0) return KX_SOCKET_NO_GATEWAY;
    // The tunnel names the peer asked for, not the gateway it talks to.
    kx_tunnel_set_peer(sock, host, port);
    kx_socket_cb c;
    c.connect = cb;
    // Only the name travels in this record; it asks for no addresses (count 0).
    kx_dev_dns_param p{const_cast<char *>(host), kx_strlen(host) + 1, nullptr, 0, 0};
    u32 number = 0;
    holder *h = nullptr;
    i32 rc = new_holder(HOLD_OP, sock, c, user, &number, &h);
    if (rc != 0) return rc;
    h->port = htons(port);
    kx_dev_op op{sock, 2, KX_DEV_TCP, KX_OP_GW_CONNECT, 0, &p, number};
    rc = kx_msg_post(&op, kx_socket_op_done, 1, KX_SOCKET_GATEWAY_CONNECT_TIMEOUT, nullptr);
    if (rc != 0) drop_holder(take_holder(number));
    return rc;
}

// One call gives at most one connection, since the holder is used up by the first completion. To
// keep accepting, the callback has to call this again.
i32 kx_socket_accept(u32 sock, kx_socket_accept_cb cb, void *user) {
    if (!cb) return KX_SOCKET_BAD_ARGUMENT;
    kx_socket_cb c;
    c.accept = cb;
    kx_dev_accept_param p{KX_DEV_NO_HANDLE, {0, 0, 0}};
    return post_op(sock, KX_OP_ACCEPT, &p, KX_TIMEOUT_NONE, c, user);
}

// Routes the bytes through the tunnel when the socket has one. kx_socket_send makes no such check,
// so calling it directly bypasses the tunnel.
i32 kx_socket_send_data(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user) {
    if (tunnelled(sock)) return kx_tunnel_send(sock, data, length, cb, user);
    return kx_socket_send(sock, data, length, cb, user);
}

i32 kx_socket_send(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user) {
    if (!data || length == 0 || !cb) return KX_SOCKET_BAD_ARGUMENT;
    i32 rc = kx_speed_limit_queue_send(sock, KX_DEV_TCP, data, length, nullptr, cb, user);
    if (rc != 0) return rc;
    // Queueing comes first and the limiter then decides what may go out now. A return of 0 means
    // that the request was accepted, not that bytes have been sent.
    kx_speed_limit_release_send();
    return 0;
}

i32 kx_socket_recv(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user) {
    if (tunnelled(sock)) return kx_tunnel_recv(sock, buffer, length, cb, user, 0);
    return kx_socket_recv_limited(sock, buffer, length, cb, user, 0);
}

i32 kx_socket_recv_some(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user) {
    if (tunnelled(sock)) return kx_tunnel_recv(sock, buffer, length, cb, user, 1);
    return kx_socket_recv_limited(sock, buffer, length, cb, user, 1);
}

i32 kx_socket_recv_limited(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user,
                           u32 some) {
    if (!buffer || !cb) return KX_SOCKET_BAD_ARGUMENT;
    // Nothing to wait for: it completes at once, even behind a waiting head.
    if (length == 0) return kx_socket_post_recv(sock, buffer, 0, cb, user, some);
    kx_socket_cb c;
    c.recv = cb;
    i32 rc = kx_speed_limit_queue_recv(sock, KX_DEV_TCP, buffer, length, c, user, some);
    if (rc != 0) return rc;
    kx_speed_limit_release_recv();
    return 0;
}

i32 kx_socket_sendto(u32 sock, const char *data, u32 length, const kx_sockaddr *addr,
                     kx_socket_send_cb cb, void *user) {
    if (!data || length == 0 || !cb || !addr) return KX_SOCKET_BAD_ARGUMENT;
    i32 rc = kx_speed_limit_queue_send(sock, KX_DEV_UDP, data, length, addr, cb, user);
    if (rc != 0) return rc;
    kx_speed_limit_release_send();
    return 0;
}

// Sends to a name or a dotted address. Unlike the connects it does not look at gateway mode. On
// the lookup path r->data is kept as a pointer until the name is resolved.
i32 kx_socket_sendto_host(const kx_socket_sendto_host_request *r) {
    if (!r || !r->cb || !r->data || r->length == 0 || !r->host) return KX_SOCKET_BAD_ARGUMENT;
    if (is_dotted(r->host)) {
        kx_sockaddr a{AF_INET, htons(r->port), kx_inet_addr(r->host)};
        return kx_socket_sendto(r->sock, r->data, r->length, &a, r->cb, r->user);
    }
    kx_socket_cb c;
    c.send = r->cb;
    return post_lookup(HOLD_DNS_SENDTO, r->sock, r->host, r->port, c, r->user, r->data, r->length);
}

i32 kx_socket_recvfrom(u32 sock, char *buffer, u32 length, kx_socket_recvfrom_cb cb, void *user) {
    // A length of 0 is refused here, while the stream receive completes it at once.
    if (!buffer || length == 0 || !cb) return KX_SOCKET_BAD_ARGUMENT;
    kx_socket_cb c;
    c.recvfrom = cb;
    i32 rc = kx_speed_limit_queue_recv(sock, KX_DEV_UDP, buffer, length, c, user, 0);
    if (rc != 0) return rc;
    kx_speed_limit_release_recv();
    return 0;
}

// Posts directly, past the limiter. A failed post is reported twice, by the callback and by the
// return value, so the caller must not run the callback again. The other kx_socket_post_ functions
// follow the same rule.
i32 kx_socket_post_send(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user) {
    kx_socket_cb c;
    c.send = cb;
    i32 rc = post_tcp(sock, KX_OP_TCP_SEND, data, length, 0, KX_TIMEOUT_NONE, c, user);
    if (rc != 0 && cb) cb(rc, pending_now(sock, KX_DEV_TCP), data, 0, user);
    return rc;
}

i32 kx_socket_post_recv(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user,
                        u32 some) {
    kx_socket_cb c;
    c.recv = cb;
    // A receive content with any data and one that wants the whole length get different time
    // limits; some also travels in the parameters.
    u32 timeout = some ? KX_SOCKET_RECV_ANY_TIMEOUT : KX_SOCKET_RECV_FULL_TIMEOUT;
    i32 rc = post_tcp(sock, KX_OP_TCP_RECV, buffer, length, some, timeout, c, user);
    if (rc != 0 && cb) cb(rc, pending_now(sock, KX_DEV_TCP), buffer, 0, user);
    return rc;
}

i32 kx_socket_post_sendto(u32 sock, const char *data, u32 length, const kx_sockaddr *addr,
                          kx_socket_send_cb cb, void *user) {
    kx_socket_cb c;
    c.send = cb;
    i32 rc = post_udp(sock, KX_OP_UDP_SEND, data, length, addr, c, user);
    if (rc != 0 && cb) cb(rc, pending_now(sock, KX_DEV_UDP), data, 0, user);
    return rc;
}

i32 kx_socket_post_recvfrom(u32 sock, char *buffer, u32 length, kx_socket_recvfrom_cb cb,
                            void *user) {
    kx_socket_cb c;
    c.recvfrom = cb;
    i32 rc = post_udp(sock, KX_OP_UDP_RECV, buffer, length, nullptr, c, user);
    if (rc != 0 && cb) cb(rc, pending_now(sock, KX_DEV_UDP), buffer, 0, nullptr, user);
    return rc;
}

i32 kx_socket_send_now(u32 sock, const char *data, u32 length, kx_socket_send_cb cb, void *user) {
    if (!data || !cb) return KX_SOCKET_BAD_ARGUMENT;
    kx_socket_cb c;
    c.send = cb;
    // Skips the limiter's queue. A failed post is only returned here and the callback is not run,
    // unlike in kx_socket_recv_now.
    return post_tcp(sock, KX_OP_TCP_SEND, data, length, 0, KX_TIMEOUT_NONE, c, user);
}

i32 kx_socket_recv_now(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user) {
    if (!buffer || !cb) return KX_SOCKET_BAD_ARGUMENT;
    kx_socket_cb c;
    c.recv = cb;
    i32 rc =
        post_tcp(sock, KX_OP_TCP_RECV, buffer, length, 0, KX_SOCKET_RECV_FULL_TIMEOUT, c, user);
    // On a failed post the callback runs at once, and its own return value is handed back in place
    // of rc.
    if (rc != 0) return cb(rc, pending_now(sock, KX_DEV_TCP), buffer, 0, user);
    return 0;
}

i32 kx_socket_recv_some_now(u32 sock, char *buffer, u32 length, kx_socket_recv_cb cb, void *user) {
    if (!buffer || !cb) return KX_SOCKET_BAD_ARGUMENT;
    kx_socket_cb c;
    c.recv = cb;
    i32 rc = post_tcp(sock, KX_OP_TCP_RECV, buffer, length, 1, KX_SOCKET_RECV_ANY_TIMEOUT, c, user);
    if (rc != 0) return cb(rc, pending_now(sock, KX_DEV_TCP), buffer, 0, user);
    return 0;
}

// Completion of the operations posted with HOLD_OP: finds the holder by the number in op->user and
// calls the callback that fits the operation code. A number with no holder is ignored.
i32 kx_socket_op_done(kx_dev_op *op, i32 result, i16, u32, u32) {
    holder *h = take_holder(op->user);
    if (!h) return 0;
    // Copied and freed first, because the callback may post the next operation, which can reuse
    // the same slot and memory.
    holder c = *h;
    drop_holder(h);
    u32 sock = op->device;
    u16 kind = op->kind == KX_DEV_UDP ? KX_DEV_UDP : KX_DEV_TCP;
    // Counted before the callback runs, as the callback may close the socket or post more.
    i32 pending = pending_now(sock, kind);
    switch (op->code) {
    case KX_OP_CONNECT:
    case KX_OP_GW_CONNECT: {
        if (result == 0) {
            // A connected socket knows which local address the system chose for the route, so it
            // is recorded as the local IP. If it cannot be read, the recorded one is left alone.
            kx_sockaddr local{};
            if (kx_sock_getsockname(sock, &local) == 0) kx_set_local_ip(local.addr);
        }
        if (c.cb.connect) c.cb.connect(result, pending, c.user);
        break;
    }
    case KX_OP_ACCEPT: {
        kx_dev_accept_param *p = static_cast<kx_dev_accept_param *>(op->param);
        u32 ns = p ? p->sock : KX_SOCKET_NONE;
        // An accept that was cancelled or timed out after it took a
        // connection must not leak that connection.
        if (result != 0 && ns != KX_SOCKET_NONE) {
            kx_sock_close(ns);
            ns = KX_SOCKET_NONE;
        }
        // The connection now belongs to the callback. Clearing the number in the parameters keeps
        // a later reader of them from treating it as still theirs.
        if (p) p->sock = KX_DEV_NO_HANDLE;
        if (c.cb.accept) c.cb.accept(result, pending, ns, c.user);
        break;
    }
    case KX_OP_TCP_SEND:
    case KX_OP_TCP_RECV: {
        kx_dev_tcp_param *p = static_cast<kx_dev_tcp_param *>(op->param);
        char *buf = p ? reinterpret_cast<char *>(p->buf) : nullptr;
        // Passed on for failures as well, so a receive that ran out of time after 300 of 1000
        // bytes can report those 300.
        u32 done = p ? p->done : 0;
        if (op->code == KX_OP_TCP_SEND) {
            if (c.cb.send) c.cb.send(result, pending, buf, done, c.user);
        } else if (c.cb.recv) {
            c.cb.recv(result, pending, buf, done, c.user);
        }
        break;
    }
    case KX_OP_UDP_SEND:
    case KX_OP_UDP_RECV: {
        kx_dev_udp_param *p = static_cast<kx_dev_udp_param *>(op->param);
        char *buf = p ? reinterpret_cast<char *>(p->buf) : nullptr;
        u32 done = p ? p->done : 0;
        if (op->code == KX_OP_UDP_SEND) {
            if (c.cb.send) c.cb.send(result, pending, buf, done, c.user);
        } else if (c.cb.recvfrom) {
            // The sender's address is given only on success, and it points into the operation's
            // own parameters, so a callback that needs it later has to copy it.
            c.cb.recvfrom(result, pending, buf, done, result == 0 && p ? &p->addr : nullptr,
                          c.user);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}
