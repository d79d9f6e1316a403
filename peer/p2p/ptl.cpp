/*
 * Puts one device interface over two transports, TCP and reliable UDP. A device's kind tells what
 * its impl points to: calls going down dispatch on it, and transport events come back through the
 * ptl_on functions to the device's callback table. Connecting first picks a path from the peer's
 * capability bits and the local network, then attaches a transport at once or leaves the device
 * waiting for a broker. ptl_init has to run first, since the UDP paths refuse to work until it has
 * set their flag. A separate table maps numbers to pointers for timers.
 */
#include "peer/p2p/ptl.h"

#include <cstring>
#include <unordered_map>

#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_str.h"
#include "peer/p2p/ptl_nat.h"
#include "peer/p2p/ptl_sn.h"
#include "peer/p2p/ptl_tcp.h"
#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/udt.h"

namespace {

// Header room a reliable-UDP device needs in front of every message.
constexpr u32 UDT_HEADER_ROOM = 33;

struct refs {
    std::unordered_map<u32, void *> map;
    u32 next = 0;
};

// A function-local static is built on first use, so the table does not depend on the
// initialization order of other files' globals.
refs &g_refs() {
    static refs r;
    return r;
}

// Set once the TCP device pool is up, with or without a gateway; ptl_uninit tears the pool down
// only if it is set.
bool g_tcp_pool = false;

bool via_gateway() {
    return (kx_net_get_connection_type() & PTL_CONNECTION_VIA_GATEWAY) != 0;
}

// The cast is unchecked: callers first test that kind is PTL_KIND_TCP and impl is not null. The
// same holds for udt_of with its own kind.
ptl_tcp_device *tcp_of(ptl_device *dev) {
    return static_cast<ptl_tcp_device *>(dev->impl);
}

udt_connection *udt_of(ptl_device *dev) {
    return static_cast<udt_connection *>(dev->impl);
}

// True only after UDP, super node and UDT have all started. It stays false behind the gateway,
// which makes the UDT, broker and punch paths fail with -1.
bool g_udp = false;

void udt_up_connect(void *device, i32 error) {
    ptl_on_connect(error, static_cast<ptl_device *>(device));
}
// The transport's send upcall carries no error, so the device callback gets 0.
void udt_up_send(void *device, u32 length) {
    ptl_on_send(0, static_cast<ptl_device *>(device), length);
}
void udt_up_recv(void *device, u32 mode, i32 error, u32 length) {
    ptl_on_udt_recv(error, mode, static_cast<ptl_device *>(device), length);
}
const udt_upcalls k_udt_upcalls = {udt_up_connect, udt_up_send, udt_up_recv, ptl_accept_udt};

// A reliable-UDP connection with the next local id to a peer we know by its
// id text, made the device's transport.
i32 attach_udt(ptl_device *dev, const char *peer_id, u32 address, u16 udp_port) {
    if (!g_udp || udp_port == 0) return -1;
    udt_connection *c = nullptr;
    i32 rc = udt_create(&c, udt_next_local_id(), 0, udt_peer_hash(peer_id), dev);
    if (rc != 0) return rc;
    // Until registration succeeds the device does not know the connection, so a failure has to
    // destroy it here.
    if (udt_register(c) != 0) {
        udt_destroy(c);
        return -1;
    }
    // The device is filled in before udt_connect, so an upcall made during that call already finds
    // its transport. If the connect fails, the connection stays attached and ptl_device_close
    // destroys it.
    dev->kind = PTL_KIND_UDT;
    dev->impl = c;
    dev->path = PTL_PATH_UDT;
    return udt_connect(c, address, udp_port);
}

} // namespace

// ---- start and stop ----

i32 ptl_init() {
    ptl_server_settings_init();
    // Through the gateway only outgoing TCP works: no listener, no UDP.
    if (via_gateway()) {
        // g_udp is left false on this branch, so ptl_uninit skips the UDP parts and stops only the
        // pool.
        i32 rc = ptl_tcp_device_init();
        if (rc == 0) g_tcp_pool = true;
        return rc;
    }
    // UDP, super node, UDT and NAT start in this order and ptl_uninit stops them in reverse, so
    // none outlives a part started before it.
    i32 rc = ptl_udp_init();
    if (rc != 0) return rc;
    rc = ptl_sn_init();
    if (rc != 0) {
        ptl_udp_uninit();
        return rc;
    }
    rc = ptl_tcp_device_init();
    if (rc != 0) {
        ptl_sn_uninit();
        ptl_udp_uninit();
        return rc;
    }
    g_tcp_pool = true;
    char own[17] = {};
    kx_get_peer_id(own, sizeof own);
    rc = udt_init(own);
    if (rc != 0) {
        ptl_sn_uninit();
        ptl_udp_uninit();
        return rc;
    }
    udt_set_upcalls(&k_udt_upcalls);
    g_udp = true;
    // Only a connection that is not cellular registers (a super node would
    // otherwise send its traffic over the phone's paid data).
    if (kx_net_get_connection_type() & KX_NET_TYPE_NOT_CELLULAR) ptl_register_start();
    nat_init();
    // A listener that cannot start leaves outgoing connections working; the
    // handshake then names port 0.
    ptl_tcp_listen_start();
    return 0;
}

i32 ptl_uninit() {
    ptl_tcp_listen_stop();
    // These parts run only if the full start succeeded; the listener stop above and the buffer
    // release below are done in either case.
    if (g_udp) {
        nat_uninit();
        udt_uninit();
        udt_set_upcalls(nullptr);
        ptl_sn_uninit();
        ptl_udp_uninit();
    }
    g_udp = false;
    if (g_tcp_pool) ptl_tcp_device_uninit();
    g_tcp_pool = false;
    ptl_udp_buffers_uninit();
    return 0;
}

void ptl_forget_sockets() {
    ptl_tcp_forget_listener();
    ptl_udp_forget_socket();
}

// ---- connection choice ----

u32 ptl_choose_connect_kind_for(u8 cap, u32 local_private, u32 via_gw) {
    // The tests are ordered: a shared NAT wins over direct TCP, and only when neither bit is set
    // do the private addresses and the UDP bit count. For example, two private sides with a
    // UDP-capable peer give 7, which the gateway check turns into 0; a public local side and a
    // private peer without UDP give 11, which the gateway check leaves alone.
    u32 kind;
    if (cap & PTL_CAP_SAME_NAT)
        kind = 1;
    else if (cap & PTL_CAP_DIRECT_TCP)
        kind = 3;
    else {
        bool peer_private = (cap & PTL_CAP_PRIVATE_ADDRESS) != 0;
        bool udp = (cap & PTL_CAP_UDP) != 0;
        if (local_private && !peer_private)
            kind = 3;
        else if (local_private)
            kind = udp ? 7 : 0;
        else if (peer_private)
            kind = udp ? 9 : 11;
        else
            kind = udp ? 5 : 3;
    }
    // Through the gateway only plain TCP kinds can work.
    if (via_gw && kind >= 4 && kind <= 9) kind = 0;
    return kind;
}

u32 ptl_choose_connect_kind(u8 cap) {
    u32 local_private = kx_is_lan_ip(kx_get_local_ip()) ? 1 : 0;
    return ptl_choose_connect_kind_for(cap, local_private, via_gateway() ? 1 : 0);
}

u32 ptl_product_code() {
    return 105;
}

u16 ptl_get_local_tcp_port() {
    return ptl_tcp_listen_port();
}

u16 ptl_get_local_udp_port() {
    return ptl_udp_bound_port();
}

// ---- devices ----

i32 ptl_device_create(ptl_device **out, void *user, const ptl_device_callbacks *callbacks) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    void *p = nullptr;
    i32 rc = kx_malloc(sizeof(ptl_device), &p);
    if (rc != 0) return rc;
    if (!p) return OUT_OF_MEMORY;
    ptl_device *d = static_cast<ptl_device *>(p);
    std::memset(d, 0, sizeof *d);
    // The zeroed device has no transport yet. The callback table is kept by pointer, not copied,
    // so it must outlive the device.
    d->user = user;
    d->callbacks = callbacks;
    *out = d;
    return 0;
}

void ptl_device_destroy(ptl_device *dev) {
    if (!dev) return;
    // Only a device still without a transport can be waiting on a broker, so it is detached before
    // its memory goes. An attached transport is not closed here; ptl_device_close has to come
    // first.
    if (dev->kind == PTL_KIND_NONE &&
        (dev->path == PTL_PATH_TCP_BROKER || dev->path == PTL_PATH_UDP_BROKER))
        nat_broker_detach(dev);
    kx_free(dev);
}

i32 ptl_device_connect(ptl_device *dev, u8 capability, const u8 *, u64, const char *peer_id,
                       u32 address, u16 tcp_port, u16 udp_port) {
    if (!dev) return INVALID_ARGUMENT;
    u32 kind = ptl_choose_connect_kind(capability);
    // Recorded before anything can fail, because close and destroy read the path to decide whether
    // a broker or punch must be told to forget the device.
    dev->path = kind;
    if (kind == 5) return attach_udt(dev, peer_id, address, udp_port);
    if (kind == PTL_PATH_TCP_BROKER || kind == PTL_PATH_UDP_BROKER) {
        // No transport is attached by this function on the broker paths; it only starts the
        // request, which needs the peer's id.
        if (!g_udp || !peer_id) return -1;
        return kind == PTL_PATH_TCP_BROKER ? nat_tcp_broker_start(dev, peer_id)
                                           : nat_udp_broker_start(dev, peer_id);
    }
    if (kind == PTL_PATH_PUNCH) {
        // The connection waits in state 0 until the punch finds the peer.
        if (!g_udp || !peer_id) return -1;
        udt_connection *c = nullptr;
        i32 rc = udt_create(&c, udt_next_local_id(), 0, udt_peer_hash(peer_id), dev);
        if (rc != 0) return rc;
        if (udt_register(c) != 0) {
            udt_destroy(c);
            return -1;
        }
        // Attached before the punch starts, so if the start fails ptl_device_close still finds the
        // connection and destroys it.
        dev->kind = PTL_KIND_UDT;
        dev->impl = c;
        return nat_punch_start(c, peer_id);
    }
    // Kind 0, the choice when no path fits, ends here with -1.
    if (kind != 1 && kind != 3) return -1;
    ptl_tcp_device *tcp = nullptr;
    i32 rc = ptl_tcp_device_create(&tcp, KX_SOCKET_NONE, dev);
    if (rc != 0) return rc;
    // As with UDT, the device owns the transport before the connect starts, so a failed connect is
    // cleaned up through ptl_device_close.
    dev->kind = PTL_KIND_TCP;
    dev->impl = tcp;
    return ptl_tcp_device_connect(tcp, address, tcp_port);
}

i32 ptl_device_send(ptl_device *dev, u8 *packet, u32 length) {
    if (dev && dev->kind == PTL_KIND_TCP && dev->impl)
        return ptl_tcp_device_send(tcp_of(dev), packet, length);
    if (dev && dev->kind == PTL_KIND_UDT && dev->impl) return udt_send(udt_of(dev), packet, length);
    // A device without a transport still consumes the packet, so the caller must not free it again
    // after this -1.
    ptl_free_packet(packet);
    return -1;
}

namespace {
// The last argument picks the kind of read: 0 plain, 1 data, 2 extra. ptl_on_udt_recv uses the
// same numbers to route the completion to the matching callback.
i32 recv_kind(ptl_device *dev, u8 *buf, u32 length, u32 which) {
    if (dev && dev->kind == PTL_KIND_TCP && dev->impl)
        return ptl_tcp_device_recv(tcp_of(dev), buf, length, which);
    if (dev && dev->kind == PTL_KIND_UDT && dev->impl)
        return udt_recv(udt_of(dev), which, buf, length);
    return -1;
}
} // namespace

i32 ptl_device_recv(ptl_device *dev, u8 *buf, u32 length) {
    return recv_kind(dev, buf, length, 0);
}
i32 ptl_device_recv_data(ptl_device *dev, u8 *buf, u32 length) {
    return recv_kind(dev, buf, length, 1);
}
i32 ptl_device_recv_extra(ptl_device *dev, u8 *buf, u32 length) {
    return recv_kind(dev, buf, length, 2);
}

i32 ptl_device_close(ptl_device *dev) {
    if (!dev) return 0;
    if (dev->kind == PTL_KIND_TCP && dev->impl) {
        // Only a result of 0 detaches the transport. Otherwise kind and impl stay set and the
        // result goes to the caller, who must not take the device as closed yet.
        i32 rc = ptl_tcp_device_close(tcp_of(dev));
        if (rc == 0) {
            dev->impl = nullptr;
            dev->kind = PTL_KIND_NONE;
        }
        return rc;
    }
    if (dev->kind == PTL_KIND_UDT && dev->impl) {
        // A punch still running for this connection must not reach it later.
        if (dev->path == PTL_PATH_PUNCH) nat_punch_detach(udt_of(dev));
        // Unlike TCP, a UDT connection is destroyed at once, so this branch returns 0.
        udt_destroy(udt_of(dev));
        dev->impl = nullptr;
        dev->kind = PTL_KIND_NONE;
        return 0;
    }
    // A broker request still waiting for this device forgets it.
    if (dev->path == PTL_PATH_TCP_BROKER || dev->path == PTL_PATH_UDP_BROKER)
        nat_broker_detach(dev);
    return 0;
}

i32 ptl_device_fall_back_to_udt(ptl_device *dev, const char *peer_id, u32 address, u16 udp_port) {
    if (!dev || via_gateway()) return -1;
    if (dev->kind == PTL_KIND_TCP && dev->impl) {
        // A TCP transport that cannot close at once stops the fallback, because attaching UDT
        // would overwrite the impl pointer still in use.
        if (ptl_tcp_device_close(tcp_of(dev)) != 0) return -1;
        dev->impl = nullptr;
        dev->kind = PTL_KIND_NONE;
    }
    return attach_udt(dev, peer_id, address, udp_port);
}

i32 ptl_alloc_packet(u8 **out, u32 *length, u32 *room, ptl_device *dev) {
    if (!out || !length) return INVALID_ARGUMENT;
    *out = nullptr;
    // Only a device already on TCP goes without header room; a null or unattached one gets it too.
    // On return *length is the whole buffer: asking for 100 bytes gives 133 with room 33, or 100
    // with room 0 on TCP.
    u32 extra = dev && dev->kind == PTL_KIND_TCP ? 0 : UDT_HEADER_ROOM;
    void *p = nullptr;
    i32 rc = kx_malloc(*length + extra, &p);
    if (rc != 0) return rc;
    if (!p) return OUT_OF_MEMORY;
    std::memset(p, 0, *length + extra);
    *length += extra;
    if (room) *room = extra;
    *out = static_cast<u8 *>(p);
    return 0;
}

void ptl_free_packet(u8 *packet) {
    if (packet) kx_free(packet);
}

// ---- trampolines ----

void ptl_on_connect(i32 error, ptl_device *dev) {
    // Callbacks see just three outcomes: 0, PTL_ERR_TCP_CONNECT, or 11279 for every other failure.
    // Code that reacts to a failed TCP connect can rely on that one code staying distinct.
    if (error != 0 && error != PTL_ERR_TCP_CONNECT) error = 11279;
    if (dev->callbacks && dev->callbacks->on_connect) dev->callbacks->on_connect(error, dev);
}
void ptl_on_send(i32 error, ptl_device *dev, u32 length) {
    if (dev->callbacks && dev->callbacks->on_send) dev->callbacks->on_send(error, dev, length);
}
void ptl_on_recv(i32 error, ptl_device *dev, u32 length) {
    if (dev->callbacks && dev->callbacks->on_recv) dev->callbacks->on_recv(error, dev, length);
}
void ptl_on_recv_data(i32 error, ptl_device *dev, u32 length) {
    if (dev->callbacks && dev->callbacks->on_recv_data)
        dev->callbacks->on_recv_data(error, dev, length);
}
void ptl_on_recv_extra(i32 error, ptl_device *dev, u32 length) {
    if (dev->callbacks && dev->callbacks->on_recv_extra)
        dev->callbacks->on_recv_extra(error, dev, length);
}
void ptl_on_close(ptl_device *dev) {
    if (dev->callbacks && dev->callbacks->on_close) dev->callbacks->on_close(dev);
}
void ptl_on_udt_recv(i32 error, u32 mode, ptl_device *dev, u32 length) {
    // Any mode other than 1 or 2 counts as a plain read.
    if (mode == 1)
        ptl_on_recv_data(error, dev, length);
    else if (mode == 2)
        ptl_on_recv_extra(error, dev, length);
    else
        ptl_on_recv(error, dev, length);
}

// ---- timer numbers ----

u32 ptl_ref_add(void *p) {
    refs &r = g_refs();
    do {
        // Zero is never handed out, so it can stand for no number. After 0xFFFFFFFF the counter
        // wraps to 0 and becomes 1, and if 1 is still in use the loop moves on to 2.
        if (++r.next == 0) r.next = 1;
    } while (r.map.count(r.next));
    r.map[r.next] = p;
    return r.next;
}

void *ptl_ref_get(u32 ref) {
    // A dropped or unknown number gives null, so a timer that fires late can tell its object is
    // gone, provided the owner dropped the number before freeing the object.
    auto it = g_refs().map.find(ref);
    return it == g_refs().map.end() ? nullptr : it->second;
}

void ptl_ref_drop(u32 ref) {
    // Erasing a number that is not in the table does nothing, so dropping twice is harmless unless
    // the number has been issued again in between.
    g_refs().map.erase(ref);
}
