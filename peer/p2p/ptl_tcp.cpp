#include "peer/p2p/ptl_tcp.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/kx_buf_cursor.h"
#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_mem.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "peer/p2p/p2p_cmd.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_nat.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "peer/p2p/udt.h"

struct ptl_tcp_device {
    ptl_device *owner;
    u32 sock;
    u32 ops;        // operations out at the socket layer
    u32 closing;    // close asked; the record goes with the last operation
    u32 cancelling; // inside the close's cancel: the close itself finishes
    u32 recv_which; // 0 on_recv, 1 on_recv_data, 2 on_recv_extra
};

namespace {

std::set<ptl_tcp_device *> g_closing; // devices waiting for cancelled operations

u32 now_ms() {
    u32 t = 0;
    kx_get_tick_ms(&t);
    return t;
}

void free_device(ptl_tcp_device *d) {
    kx_socket_close(d->sock);
    kx_free(d);
}

// A completion came back: false when the device is closing (the caller then
// forwards nothing). The last completion of a closing device ends the close.
bool op_back(ptl_tcp_device *d) {
    if (d->ops) d->ops--;
    if (!d->closing) return true;
    if (d->ops == 0 && !d->cancelling) {
        ptl_device *owner = d->owner;
        g_closing.erase(d);
        free_device(d);
        if (owner) {
            owner->impl = nullptr;
            owner->kind = PTL_KIND_NONE;
            ptl_on_close(owner);
        }
    }
    return false;
}

i32 on_connected(i32 result, i32, void *user) {
    auto *d = static_cast<ptl_tcp_device *>(user);
    if (!op_back(d)) return 0;
    ptl_on_connect(result == 0 ? 0 : PTL_ERR_TCP_CONNECT, d->owner);
    return 0;
}

i32 on_sent(i32 result, i32, const char *data, u32 sent, void *user) {
    auto *d = static_cast<ptl_tcp_device *>(user);
    ptl_free_packet(reinterpret_cast<u8 *>(const_cast<char *>(data)));
    if (!op_back(d)) return 0;
    ptl_on_send(result, d->owner, sent);
    return 0;
}

i32 on_received(i32 result, i32, char *, u32 received, void *user) {
    auto *d = static_cast<ptl_tcp_device *>(user);
    if (!op_back(d)) return 0;
    // The peer closing the connection is an error for whoever waits.
    if (result == 0 && received == 0) result = -1;
    switch (d->recv_which) {
    case 1:
        ptl_on_recv_data(result, d->owner, received);
        break;
    case 2:
        ptl_on_recv_extra(result, d->owner, received);
        break;
    default:
        ptl_on_recv(result, d->owner, received);
        break;
    }
    return 0;
}

} // namespace

// ---- TCP device ----

i32 ptl_tcp_device_init() {
    g_closing.clear();
    return 0;
}

void ptl_tcp_device_uninit() {
    // The transport stops with the engine thread: no cancelled operation
    // will come back any more, so the closes waiting for them end here.
    std::set<ptl_tcp_device *> left = std::move(g_closing);
    g_closing.clear();
    for (ptl_tcp_device *d : left) {
        ptl_device *owner = d->owner;
        free_device(d);
        if (owner) {
            owner->impl = nullptr;
            owner->kind = PTL_KIND_NONE;
            ptl_on_close(owner);
        }
    }
}

u32 ptl_tcp_closing_count() {
    return (u32)g_closing.size();
}

i32 ptl_tcp_device_create(ptl_tcp_device **out, u32 sock, ptl_device *owner) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    if (sock == KX_SOCKET_NONE) {
        bool gateway = (kx_net_get_connection_type() & PTL_CONNECTION_VIA_GATEWAY) != 0;
        i32 rc = gateway ? kx_socket_create_tunneled(&sock, KX_SOCK_STREAM)
                         : kx_socket_create(&sock, KX_SOCK_STREAM);
        if (rc != 0) return rc;
    }
    void *p = nullptr;
    i32 rc = kx_malloc(sizeof(ptl_tcp_device), &p);
    if (rc != 0 || !p) {
        kx_socket_close(sock);
        return rc != 0 ? rc : OUT_OF_MEMORY;
    }
    auto *d = static_cast<ptl_tcp_device *>(p);
    std::memset(d, 0, sizeof *d);
    d->owner = owner;
    d->sock = sock;
    *out = d;
    return 0;
}

u32 ptl_tcp_device_socket(const ptl_tcp_device *dev) {
    return dev ? dev->sock : KX_SOCKET_NONE;
}

void ptl_tcp_device_set_owner(ptl_tcp_device *dev, ptl_device *owner) {
    dev->owner = owner;
}

i32 ptl_tcp_device_connect(ptl_tcp_device *d, u32 address, u16 port) {
    kx_sockaddr to{2, kx_htons(port), address};
    d->ops++;
    i32 rc = kx_socket_connect(d->sock, &to, on_connected, d);
    if (rc != 0) d->ops--;
    return rc;
}

i32 ptl_tcp_device_send(ptl_tcp_device *d, u8 *packet, u32 length) {
    d->ops++;
    i32 rc =
        kx_socket_send_data(d->sock, reinterpret_cast<const char *>(packet), length, on_sent, d);
    if (rc != 0) {
        d->ops--;
        ptl_free_packet(packet);
    }
    return rc;
}

i32 ptl_tcp_device_recv(ptl_tcp_device *d, u8 *buf, u32 length, u32 which) {
    d->recv_which = which;
    d->ops++;
    i32 rc = kx_socket_recv(d->sock, reinterpret_cast<char *>(buf), length, on_received, d);
    if (rc != 0) d->ops--;
    return rc;
}

i32 ptl_tcp_device_close(ptl_tcp_device *d) {
    if (!d) return 0;
    if (d->closing) return P2P_ERR_CLOSE_PENDING;
    if (d->ops > 0) {
        d->closing = 1;
        d->cancelling = 1;
        kx_socket_cancel(d->sock, KX_DEV_TCP);
        d->cancelling = 0;
        if (d->ops > 0) {
            g_closing.insert(d);
            return P2P_ERR_CLOSE_PENDING;
        }
    }
    free_device(d);
    return 0;
}

// ---- listener ----

namespace {

struct listener {
    u32 sock = KX_SOCKET_NONE;
    u16 port = 0;           // host order
    bool accepting = false; // an accept is out
    u32 sweep_timer = 0;
    u32 retry_timer = 0;
    std::set<ptl_accept_record *> records;
    ptl_accept_handler handler = nullptr;
    u32 accepted = 0;
    // Bumped by every stop: an accept of an older listener that comes back
    // late (cancelled) must not touch the one started since.
    uintptr_t generation = 0;
    std::atomic<u32> failures{0}; // read by tests from their own thread
};

listener g_l;

void accept_again();
void accept_on_connect(i32 error, ptl_device *dev);
void accept_on_send(i32 error, ptl_device *dev, u32 length);
void accept_on_recv(i32 error, ptl_device *dev, u32 length);
void accept_on_close(ptl_device *dev);

const ptl_device_callbacks k_accept_table = {accept_on_connect, accept_on_send, accept_on_recv,
                                             nullptr,           nullptr,        accept_on_close};

void free_record(ptl_accept_record *r) {
    kx_free(r);
}

// Open records of one kind: each kind has its own cap.
u32 records_of_kind(u32 datagram) {
    u32 n = 0;
    for (ptl_accept_record *r : g_l.records)
        if (r->datagram == datagram) n++;
    return n;
}

bool kind_full(u32 datagram) {
    return records_of_kind(datagram) >= (datagram ? PTL_ACCEPT_UDT_MAX : PTL_ACCEPT_MAX);
}

// Removes the record; a device still attached is closed. The record's buffer
// stays alive while the device's cancelled receive is out (accept_on_close
// frees both then).
void drop(ptl_accept_record *r) {
    g_l.records.erase(r);
    ptl_device *dev = r->device;
    // The responder entry of a UDP-broker answer goes with its record, also
    // when a pipe took the connection (else entries would pile up until the
    // cap refuses every later request).
    if (r->udp_broker) nat_udp_resp_remove(r->request_id, r->peer_hash);
    if (!dev) {
        free_record(r);
        return;
    }
    r->device = nullptr;
    dev->user = r;
    if (ptl_device_close(dev) == P2P_ERR_CLOSE_PENDING) return;
    ptl_device_destroy(dev);
    free_record(r);
}

void accept_on_close(ptl_device *dev) {
    auto *r = static_cast<ptl_accept_record *>(dev->user);
    ptl_device_destroy(dev);
    if (r && !g_l.records.count(r)) free_record(r);
}

void accept_on_connect(i32 error, ptl_device *dev) {
    auto *r = static_cast<ptl_accept_record *>(dev->user);
    if (error == 0) r->established = 1;
    if (error != 0 || ptl_device_recv(dev, r->buffer, P2P_HEADER_SIZE) != 0) drop(r);
}

// The 133 went out: the waiting TCP-broker device takes this connection.
void accept_on_send(i32 error, ptl_device *dev, u32) {
    auto *r = static_cast<ptl_accept_record *>(dev->user);
    ptl_device *waiting = error == 0 ? nat_tcp_broker_waiting(r->request_id) : nullptr;
    if (waiting && dev->kind == PTL_KIND_TCP && dev->impl) {
        auto *tcp = static_cast<ptl_tcp_device *>(dev->impl);
        dev->impl = nullptr;
        dev->kind = PTL_KIND_NONE;
        ptl_tcp_device_set_owner(tcp, waiting);
        waiting->kind = PTL_KIND_TCP;
        waiting->impl = tcp;
        nat_tcp_broker_done(r->request_id);
        drop(r);
        ptl_on_connect(0, waiting);
        return;
    }
    drop(r);
}

void accept_on_recv(i32 error, ptl_device *dev, u32 n) {
    auto *r = static_cast<ptl_accept_record *>(dev->user);
    if (error != 0) {
        drop(r);
        return;
    }
    r->received += n;
    p2p_header h{};
    if (p2p_read_header(r->buffer, r->received, &h) != 0 || h.version < PTL_MIN_FIRST_VERSION ||
        h.version > 255 || h.length == 0) {
        drop(r);
        return;
    }
    u64 whole = (u64)h.length + 8;
    if (whole > PTL_ACCEPT_BUFFER) {
        drop(r);
        return;
    }
    if (r->received < whole) {
        if (ptl_device_recv(dev, r->buffer + r->received, (u32)(whole - r->received)) != 0) drop(r);
        return;
    }
    if (h.command == P2P_CMD_BROKER_ANSWER) {
        // A broker answer is only taken for a request of ours whose id it
        // names and whose check value is right; else the connection goes
        // without a reply.
        u32 id = 0;
        u64 check = 0;
        const u8 *pos = r->buffer + 13;
        i32 left = (i32)r->received - 13;
        if (ptl_parse_tcp_broker_answer(r->buffer, r->received, &id) != 0 || r->received != 21 ||
            kx_buf_get_u64(&pos, &left, &check) != 0 ||
            check != ptl_broker_check_value(r->buffer, 13) || !nat_tcp_broker_waiting(id)) {
            drop(r);
            return;
        }
        r->request_id = id;
        u8 *packet = nullptr;
        u32 length = 13, room = 0;
        if (ptl_alloc_packet(&packet, &length, &room, dev) != 0 ||
            ptl_build_tcp_broker_accept(packet + room, 13, 1) != 13 ||
            ptl_device_send(dev, packet, length) != 0)
            drop(r);
        return;
    }
    if (g_l.handler) g_l.handler(r, r->buffer, r->received);
    drop(r);
}

// Engine thread: closes first packets that never came.
i32 on_sweep(kx_dev_op *, i32, i16, u32, u32) {
    u32 now = now_ms();
    std::vector<ptl_accept_record *> late;
    for (ptl_accept_record *r : g_l.records) {
        u32 age = (u32)(now - r->accepted_tick);
        // Only a SYN we answered: a broker answer of ours connects out and
        // has the whole wait.
        bool half_open = r->datagram && !r->established && !r->udp_broker;
        if (age >= PTL_ACCEPT_IDLE_MS || (half_open && age >= PTL_ACCEPT_HALF_OPEN_MS))
            late.push_back(r);
    }
    for (ptl_accept_record *r : late)
        drop(r);
    return 0;
}

i32 on_retry(kx_dev_op *, i32, i16, u32, u32) {
    g_l.retry_timer = 0;
    accept_again();
    return 0;
}

void take_connection(u32 sock) {
    g_l.accepted++;
    if (kind_full(0)) {
        kx_socket_close(sock);
        return;
    }
    void *p = nullptr;
    if (kx_malloc(sizeof(ptl_accept_record), &p) != 0 || !p) {
        kx_socket_close(sock);
        return;
    }
    auto *r = static_cast<ptl_accept_record *>(p);
    std::memset(r, 0, sizeof *r);
    r->accepted_tick = now_ms();
    ptl_tcp_device *tcp = nullptr;
    if (ptl_device_create(&r->device, r, &k_accept_table) != 0) {
        kx_socket_close(sock);
        free_record(r);
        return;
    }
    if (ptl_tcp_device_create(&tcp, sock, r->device) != 0) {
        kx_socket_close(sock);
        ptl_device_destroy(r->device);
        free_record(r);
        return;
    }
    r->device->kind = PTL_KIND_TCP;
    r->device->impl = tcp;
    r->device->path = PTL_PATH_TCP_ACCEPTED;
    g_l.records.insert(r);
    if (ptl_device_recv(r->device, r->buffer, P2P_HEADER_SIZE) != 0) drop(r);
}

} // namespace

void ptl_accept_udt(const udt_syn_msg *syn, u32 address, u16 port) {
    bool own_private = kx_is_lan_ip(kx_get_local_ip());
    if (syn->dst_id != 0 && !own_private) {
        nat_udp_broker_on_syn(syn, address, port);
        return;
    }
    if (kind_full(1)) return;
    void *p = nullptr;
    if (kx_malloc(sizeof(ptl_accept_record), &p) != 0 || !p) return;
    auto *r = static_cast<ptl_accept_record *>(p);
    std::memset(r, 0, sizeof *r);
    r->accepted_tick = now_ms();
    if (ptl_device_create(&r->device, r, &k_accept_table) != 0) {
        free_record(r);
        return;
    }
    udt_connection *c = nullptr;
    if (udt_create(&c, syn->dst_id, syn->src_id, syn->peer_hash, r->device) != 0 ||
        udt_register(c) != 0) {
        udt_destroy(c);
        ptl_device_destroy(r->device);
        free_record(r);
        return;
    }
    r->datagram = 1;
    r->device->kind = PTL_KIND_UDT;
    r->device->impl = c;
    r->device->path = own_private ? PTL_PATH_UDT_ACCEPTED_PRIVATE : PTL_PATH_UDT_ACCEPTED;
    g_l.records.insert(r);
    udt_accept(c, syn, address, port);
}

namespace {

// A new record with a device of the accept table, counted against the cap
// of its kind.
ptl_accept_record *new_record(u32 datagram) {
    if (kind_full(datagram)) return nullptr;
    void *p = nullptr;
    if (kx_malloc(sizeof(ptl_accept_record), &p) != 0 || !p) return nullptr;
    auto *r = static_cast<ptl_accept_record *>(p);
    std::memset(r, 0, sizeof *r);
    r->accepted_tick = now_ms();
    r->datagram = datagram;
    if (ptl_device_create(&r->device, r, &k_accept_table) != 0) {
        free_record(r);
        return nullptr;
    }
    return r;
}

} // namespace

i32 ptl_accept_adopt_tcp(ptl_tcp_device *tcp) {
    ptl_accept_record *r = new_record(0);
    if (!r) return -1;
    ptl_tcp_device_set_owner(tcp, r->device);
    r->device->kind = PTL_KIND_TCP;
    r->device->impl = tcp;
    r->device->path = PTL_PATH_TCP_BROKER_ANSWER;
    g_l.records.insert(r);
    if (ptl_device_recv(r->device, r->buffer, P2P_HEADER_SIZE) != 0) drop(r);
    return 0;
}

i32 ptl_accept_udp_broker_answer(u32 request_id, u32 address, u16 port, u32 requester_hash) {
    ptl_accept_record *r = new_record(1);
    if (!r) return -1;
    udt_connection *c = nullptr;
    if (udt_create(&c, udt_next_local_id(), (u16)request_id, requester_hash, r->device) != 0 ||
        udt_register(c) != 0) {
        if (c) udt_destroy(c);
        ptl_device_destroy(r->device);
        free_record(r);
        return -1;
    }
    r->request_id = request_id;
    r->peer_hash = requester_hash;
    r->udp_broker = 1;
    r->device->kind = PTL_KIND_UDT;
    r->device->impl = c;
    r->device->path = PTL_PATH_UDP_BROKER_ANSWER;
    g_l.records.insert(r);
    udt_connect(c, address, port);
    return 0;
}

namespace {

i32 on_accept(i32 result, i32, u32 new_sock, void *user) {
    if ((uintptr_t)user != g_l.generation) {
        // A stopped listener's accept: its socket was closed by the stop.
        if (result == 0) kx_socket_close(new_sock);
        return 0;
    }
    g_l.accepting = false;
    if (result == -2) {
        if (g_l.sock != KX_SOCKET_NONE) kx_socket_close(g_l.sock);
        g_l.sock = KX_SOCKET_NONE;
        g_l.port = 0;
        return 0;
    }
    if (g_l.sock == KX_SOCKET_NONE) {
        if (result == 0) kx_socket_close(new_sock);
        return 0;
    }
    if (result == 0) {
        take_connection(new_sock);
        accept_again();
    } else {
        // An accept that fails (descriptors used up, for one) would fail again
        // at once: wait a moment instead of spinning.
        g_l.failures++;
        if (g_l.retry_timer == 0 &&
            kx_timer_start(on_retry, 1, PTL_ACCEPT_RETRY_MS, 0, 0, &g_l.retry_timer) != 0)
            g_l.retry_timer = 0;
    }
    return 0;
}

void accept_again() {
    if (g_l.sock == KX_SOCKET_NONE || g_l.accepting) return;
    if (kx_socket_accept(g_l.sock, on_accept, (void *)g_l.generation) == 0) g_l.accepting = true;
}

} // namespace

void ptl_tcp_set_accept_handler(ptl_accept_handler fn) {
    g_l.handler = fn;
}

i32 ptl_tcp_listen_start() {
    if (g_l.sock != KX_SOCKET_NONE) return 0;
    g_l.records.clear();
    g_l.accepted = 0;
    g_l.failures = 0;
    u32 sock = KX_SOCKET_NONE;
    i32 rc = kx_socket_create(&sock, KX_SOCK_STREAM);
    if (rc != 0) return rc;
    i32 port = PTL_DEFAULT_TCP_PORT;
    kx_cfg_get_int("ptl_setting.tcp_port", &port);
    if (port < 0 || port > 0xFFFF) port = PTL_DEFAULT_TCP_PORT;
    kx_sockaddr at{2, kx_htons((u16)port), 0};
    rc = kx_socket_bind_from(sock, &at);
    if (rc == 0) rc = kx_socket_listen(sock, PTL_LISTEN_BACKLOG);
    if (rc != 0) {
        kx_socket_close(sock);
        return rc;
    }
    g_l.sock = sock;
    g_l.port = kx_ntohs(at.port);
    if (kx_timer_start(on_sweep, -1, PTL_ACCEPT_SWEEP_MS, 0, 0, &g_l.sweep_timer) != 0)
        g_l.sweep_timer = 0;
    accept_again();
    return 0;
}

void ptl_tcp_listen_stop() {
    std::vector<ptl_accept_record *> all(g_l.records.begin(), g_l.records.end());
    for (ptl_accept_record *r : all)
        drop(r);
    g_l.records.clear();
    if (g_l.sweep_timer) kx_timer_cancel(g_l.sweep_timer);
    if (g_l.retry_timer) kx_timer_cancel(g_l.retry_timer);
    g_l.sweep_timer = g_l.retry_timer = 0;
    if (g_l.sock == KX_SOCKET_NONE) return;
    u32 sock = g_l.sock;
    // Forgotten at once: the frame may stop before a cancelled accept comes
    // back, and the next start must listen again. The socket's number stays
    // taken until that accept has been delivered, which then finds an older
    // generation and leaves the listener alone.
    if (g_l.accepting) kx_socket_cancel(sock, KX_DEV_TCP);
    g_l.generation++;
    g_l.sock = KX_SOCKET_NONE;
    g_l.port = 0;
    g_l.accepting = false;
    kx_socket_close(sock);
}

void ptl_tcp_forget_listener() {
    g_l.generation++;
    g_l.sock = KX_SOCKET_NONE;
    g_l.port = 0;
    g_l.accepting = false;
}

u16 ptl_tcp_listen_port() {
    return g_l.port;
}

u32 ptl_tcp_accept_failures() {
    return g_l.failures.load(std::memory_order_relaxed);
}

u32 ptl_tcp_accepted_total() {
    return g_l.accepted;
}

u32 ptl_tcp_accept_count() {
    return (u32)g_l.records.size();
}

u32 ptl_udt_accept_count() {
    return records_of_kind(1);
}
