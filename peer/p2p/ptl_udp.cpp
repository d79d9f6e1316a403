#include "peer/p2p/ptl_udp.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "peer/p2p/ptl_nat.h"
#include "peer/p2p/ptl_sn.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "peer/p2p/udt.h"

namespace {

struct udp_globals {
    kx_slab *slab = nullptr;
    u32 available = 0;
    u32 minimum = PTL_UDP_DEFAULT_MIN_BUFFERS;
    bool short_of_buffers = false;
    u32 sock = KX_SOCKET_NONE;
    u16 port = 0;
    bool receiving = false; // a receive is posted
    bool stalled = false;   // the loop waits for a buffer
    bool stopping = false;
    u8 *posted = nullptr; // the buffer of the receive that is out
    u32 generation = 1;   // what the receive out carries; a stale one touches nothing
    ptl_udp_send_hook hook = nullptr;
};
udp_globals g;

// Datagrams out at the socket layer; each completion frees its own. One
// whose completion never comes (the engine stopped first) stays here, held
// until the process ends rather than lost (the set itself is never freed).
std::set<u8 *> &sends_out() {
    static std::set<u8 *> *out = new std::set<u8 *>();
    return *out;
}

i32 on_sent(i32, i32, const char *, u32, void *user) {
    auto *packet = static_cast<u8 *>(user);
    if (sends_out().erase(packet)) kx_free(packet);
    return 0;
}

// The packet is the socket layer's from a posted send on; a send that could
// not be posted frees it here.
i32 posted(u8 *packet, i32 rc) {
    if (rc != 0 && sends_out().erase(packet)) kx_free(packet);
    return rc;
}

// The store takes the value passed in as the key's default.
u32 setting(const char *name, u32 def) {
    i32 v = (i32)def;
    return kx_cfg_get_int(name, &v) == 0 && v >= 0 ? (u32)v : def;
}

void post_receive();

i32 on_received(i32 result, i32, char *buffer, u32 received, const kx_sockaddr *from, void *user) {
    // A receive of a socket that was closed since: its buffer went back then.
    if ((u32)(uintptr_t)user != g.generation) return 0;
    g.receiving = false;
    g.posted = nullptr;
    u8 *buf = reinterpret_cast<u8 *>(buffer);
    if (result == -2 || g.stopping) {
        // Cancelled: the socket goes with its last receive.
        ptl_udp_buffer_free(buf);
        if (g.sock != KX_SOCKET_NONE) {
            kx_socket_close(g.sock);
            g.sock = KX_SOCKET_NONE;
        }
        return 0;
    }
    bool taken = false;
    if (result == 0 && received > 4 && from)
        ptl_udp_dispatch(buf, received, from->addr, ntohs(from->port), &taken);
    if (!taken) ptl_udp_buffer_free(buf);
    post_receive();
    return 0;
}

void post_receive() {
    if (g.sock == KX_SOCKET_NONE || g.receiving || g.stopping) return;
    u8 *buf = ptl_udp_buffer_alloc();
    if (!buf) {
        g.stalled = true;
        return;
    }
    g.stalled = false;
    g.receiving = true;
    g.posted = buf;
    kx_socket_post_recvfrom(g.sock, reinterpret_cast<char *>(buf), PTL_UDP_BUFFER_SIZE, on_received,
                            reinterpret_cast<void *>((uintptr_t)g.generation));
}

} // namespace

// ---- buffers ----

i32 ptl_udp_buffers_init() {
    if (g.slab) return 0;
    i32 rc = kx_slab_create(PTL_UDP_BUFFER_SIZE, 32, 0, &g.slab);
    if (rc != 0) return rc;
    g.available = setting("ptl_setting.max_udp_buffer_num", PTL_UDP_DEFAULT_MAX_BUFFERS);
    g.minimum = setting("ptl_setting.min_udp_buffer_num", PTL_UDP_DEFAULT_MIN_BUFFERS);
    g.short_of_buffers = g.available < g.minimum;
    g.stalled = false;
    return 0;
}

void ptl_udp_buffers_uninit() {
    if (g.slab) kx_slab_destroy(g.slab);
    g.slab = nullptr;
    g.available = 0;
}

u8 *ptl_udp_buffer_alloc() {
    if (!g.slab || g.available == 0) return nullptr;
    void *p = nullptr;
    if (kx_slab_alloc(g.slab, &p) != 0) return nullptr;
    g.available--;
    if (g.available < g.minimum) g.short_of_buffers = true;
    return static_cast<u8 *>(p);
}

void ptl_udp_buffer_free(u8 *buffer) {
    if (!buffer || !g.slab) return;
    kx_slab_free(g.slab, buffer);
    g.available++;
    if (g.available >= g.minimum) g.short_of_buffers = false;
    if (g.stalled) post_receive();
}

u32 ptl_udp_buffers_available() {
    return g.available;
}

bool ptl_udp_short_of_buffers() {
    return g.short_of_buffers;
}

// ---- socket ----

i32 ptl_udp_init() {
    i32 rc = ptl_udp_buffers_init();
    if (rc != 0) return rc;
    u32 sock = KX_SOCKET_NONE;
    rc = kx_socket_create(&sock, KX_SOCK_DGRAM);
    if (rc != 0) return rc;
    u32 wanted = setting("ptl_setting.udp_port", PTL_UDP_DEFAULT_PORT);
    kx_sockaddr addr{AF_INET, htons((u16)wanted), htonl(INADDR_ANY)};
    rc = kx_socket_bind_from(sock, &addr);
    if (rc != 0) {
        kx_socket_close(sock);
        g.sock = KX_SOCKET_NONE;
        return rc;
    }
    g.sock = sock;
    g.port = ntohs(addr.port);
    g.stopping = false;
    post_receive();
    return 0;
}

void ptl_udp_uninit() {
    g.stopping = true;
    g.port = 0;
    g.stalled = false;
    // A closed socket's receive ends without data (the socket is shut down),
    // so its buffer can go back now; the late completion finds a newer
    // generation and touches nothing. (A socket the socket layer closed
    // itself was only forgotten here.)
    if (g.sock != KX_SOCKET_NONE) kx_socket_close(g.sock);
    g.sock = KX_SOCKET_NONE;
    g.generation++;
    if (g.receiving) {
        g.receiving = false;
        u8 *buf = g.posted;
        g.posted = nullptr;
        ptl_udp_buffer_free(buf);
    }
}

void ptl_udp_forget_socket() {
    g.sock = KX_SOCKET_NONE;
}

u16 ptl_udp_bound_port() {
    return g.port;
}

bool ptl_udp_loop_stalled() {
    return g.stalled;
}

i32 ptl_udp_send_to(u8 *packet, u32 length, u32 address, u16 port) {
    if (!packet) return INVALID_ARGUMENT;
    if (g.hook || g.sock == KX_SOCKET_NONE || length == 0) {
        i32 rc = g.hook && length ? g.hook(packet, length, address, port) : -1;
        kx_free(packet);
        return rc;
    }
    kx_sockaddr to{AF_INET, htons(port), address};
    sends_out().insert(packet);
    return posted(packet, kx_socket_sendto(g.sock, reinterpret_cast<const char *>(packet), length,
                                           &to, on_sent, packet));
}

i32 ptl_udp_send_to_host(u8 *packet, u32 length, const char *host, u16 port) {
    if (!packet) return INVALID_ARGUMENT;
    if (!host || !host[0] || g.sock == KX_SOCKET_NONE || length == 0) {
        kx_free(packet);
        return -1;
    }
    kx_socket_sendto_host_request r{g.sock, reinterpret_cast<const char *>(packet), length, host,
                                    port, on_sent, packet};
    sends_out().insert(packet);
    return posted(packet, kx_socket_sendto_host(&r));
}

i32 ptl_udp_send(const u8 *data, u32 length, u32 address, u16 port) {
    if (g.hook) return g.hook(data, length, address, port);
    if (g.sock == KX_SOCKET_NONE) return -1;
    void *copy = nullptr;
    if (!data || length == 0 || kx_malloc(length, &copy) != 0 || !copy) return -1;
    std::memcpy(copy, data, length);
    return ptl_udp_send_to(static_cast<u8 *>(copy), length, address, port);
}

void ptl_udp_set_send_hook(ptl_udp_send_hook hook) {
    g.hook = hook;
}

// ---- dispatcher ----

i32 ptl_udp_dispatch(u8 *buffer, u32 length, u32 address, u16 port, bool *taken) {
    *taken = false;
    ptl_udp_head head{};
    i32 rc = ptl_udp_parse_head(buffer, length, &head);
    if (rc != 0) return rc;
    switch (head.command) {
    case PTL_UDP_UDT_SYN: {
        // Hole punching watches SYNs while the own address is private.
        udt_syn_msg syn{};
        if (kx_is_lan_ip(kx_get_local_ip()) && udt_parse_syn(buffer, length, &syn) == 0)
            nat_on_private_syn(&syn, address, port);
        return udt_on_datagram(buffer, length, address, port, taken);
    }
    case PTL_UDP_UDT_CLOSE:
    case PTL_UDP_UDT_KEEPALIVE:
    case PTL_UDP_UDT_ACK:
    case PTL_UDP_UDT_DATA:
        return udt_on_datagram(buffer, length, address, port, taken);
    case PTL_UDP_IGNORED_9:
    case PTL_UDP_IGNORED_111:
        return 0;
    // Orders that make this device send or connect come only from the super
    // node it registered with; anyone else's are dropped unread.
    case PTL_UDP_PUNCH_FORWARD:
        return ptl_from_own_sn(address, port) ? nat_on_punch_forward(buffer, length) : -1;
    case PTL_UDP_TCP_BROKER_FORWARD:
        return ptl_from_own_sn(address, port) ? nat_on_tcp_broker_forward(buffer, length) : -1;
    case PTL_UDP_UDP_BROKER_FORWARD:
        return ptl_from_own_sn(address, port) ? nat_on_udp_broker_forward(buffer, length) : -1;
    case PTL_UDP_NEW_REGISTRATION:
        return ptl_register_on_new(buffer, length, address, port);
    // Answers: each handler checks that it came from where the question went
    // (a punch answer from the address the super node named for the target).
    case PTL_UDP_PUNCH_REPLY:
        return nat_on_punch_reply(buffer, length, address, port);
    case PTL_UDP_PING_REPLY:
        return ptl_register_on_ping_reply(buffer, length, address, port);
    case PTL_UDP_REGISTER_REPLY:
        return ptl_register_on_reply(buffer, length, address, port);
    case PTL_UDP_SN_REPLY:
        return ptl_sn_on_reply(buffer, length, address, port);
    case PTL_UDP_PUNCH_ANSWER:
        return nat_on_punch_answer(buffer, length, address, port);
    default:
        return PTL_ERR_UDP_COMMAND;
    }
}
