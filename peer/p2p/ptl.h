// Peer transport: one endpoint record, the ptl_device, for a P2P data pipe
// whatever way the peer is reached, the choice of that way from the peer's
// capability byte and the own network, and the transport's start and stop.
//
// Peers are reached over TCP (kinds 1 and 3, and connections peers open to
// our listener), over reliable UDP (kind 5, the fall-back of a failed TCP
// connect, and reliable-UDP connections peers open to us) and through the
// peer's super node (kinds 7, 9, 11: ptl_nat), which needs a net server
// (ptl_sn): without one those kinds fail at once like kind 0.
//
// Ownership: a device belongs to its user (a data pipe or the listener's
// accept record); the device owns its transport (impl). Completions reach the
// user through its callback table, always on the engine thread. Engine thread
// only.
#pragma once

#include "base/kx_types.h"

// Peer capability bits (the byte a peer announces about itself).
enum : u8 {
    PTL_CAP_PRIVATE_ADDRESS = 0x01,
    PTL_CAP_SAME_NAT = 0x04,
    PTL_CAP_DIRECT_TCP = 0x10,
    PTL_CAP_UDP = 0x40,
};

// Connection-type bit of a connection that goes through the WAP gateway.
enum : u32 { PTL_CONNECTION_VIA_GATEWAY = 0x10000 };

// Device kinds and the paths of accepted connections.
enum : u32 {
    PTL_KIND_NONE = 0,
    PTL_KIND_TCP = 1,
    PTL_KIND_UDT = 2,
    PTL_PATH_TCP_ACCEPTED = 2,
    PTL_PATH_UDT = 5,
    PTL_PATH_UDT_ACCEPTED = 4,
    PTL_PATH_UDT_ACCEPTED_PRIVATE = 6,
    PTL_PATH_PUNCH = 7,
    PTL_PATH_UDP_BROKER_ANSWER = 8,
    PTL_PATH_UDP_BROKER = 9,
    PTL_PATH_TCP_BROKER_ANSWER = 10,
    PTL_PATH_TCP_BROKER = 11,
};

enum : i32 {
    PTL_ERR_TCP_CONNECT = 17608,
};

struct ptl_device;

struct ptl_device_callbacks {
    void (*on_connect)(i32 error, ptl_device *dev);
    void (*on_send)(i32 error, ptl_device *dev, u32 length);
    void (*on_recv)(i32 error, ptl_device *dev, u32 length);
    void (*on_recv_data)(i32 error, ptl_device *dev, u32 length);
    void (*on_recv_extra)(i32 error, ptl_device *dev, u32 length);
    void (*on_close)(ptl_device *dev);
};

struct ptl_device {
    u32 kind;
    void *impl;
    void *user;
    const ptl_device_callbacks *callbacks;
    u32 path;
};

i32 ptl_init();
i32 ptl_uninit();
// The socket layer has closed every socket: forget the listener's.
void ptl_forget_sockets();

// The connection kind for a peer of the given capability byte, seen from this
// device's network (local address private or not, gateway connection or not).
u32 ptl_choose_connect_kind(u8 peer_capability);
// The same decision with the device's side given explicitly.
u32 ptl_choose_connect_kind_for(u8 peer_capability, u32 local_private, u32 via_gateway);

u32 ptl_product_code();
u16 ptl_get_local_tcp_port(); // host order; 0 when the listener is not running
u16 ptl_get_local_udp_port();

i32 ptl_device_create(ptl_device **out, void *user, const ptl_device_callbacks *callbacks);
// Frees a device that holds no transport (kind 0 or impl null).
void ptl_device_destroy(ptl_device *dev);
// address in network order, ports in host order. -1 for kind 0; an error
// when a super-node kind cannot start its request.
i32 ptl_device_connect(ptl_device *dev, u8 capability, const u8 cid[20], u64 file_size,
                       const char *peer_id, u32 address, u16 tcp_port, u16 udp_port);
// The packet must come from ptl_alloc_packet; the transport frees it, also on failure.
i32 ptl_device_send(ptl_device *dev, u8 *packet, u32 length);
i32 ptl_device_recv(ptl_device *dev, u8 *buf, u32 length);
i32 ptl_device_recv_data(ptl_device *dev, u8 *buf, u32 length);
i32 ptl_device_recv_extra(ptl_device *dev, u8 *buf, u32 length);
// 0 closed now (the device record stays the caller's), 11267 when the
// transport still has operations out: on_close follows.
i32 ptl_device_close(ptl_device *dev);

// A packet with header room for the device's transport: *length is the
// message length on entry and the whole length on return; *room the bytes in
// front of the message.
i32 ptl_alloc_packet(u8 **out, u32 *length, u32 *room, ptl_device *dev);
void ptl_free_packet(u8 *packet);

// Trampolines from the transports to the user's table.
void ptl_on_connect(i32 error, ptl_device *dev);
void ptl_on_send(i32 error, ptl_device *dev, u32 length);
void ptl_on_recv(i32 error, ptl_device *dev, u32 length);
void ptl_on_recv_data(i32 error, ptl_device *dev, u32 length);
void ptl_on_recv_extra(i32 error, ptl_device *dev, u32 length);
void ptl_on_close(ptl_device *dev);
// mode 0 on_recv, 1 on_recv_data, 2 on_recv_extra.
void ptl_on_udt_recv(i32 error, u32 mode, ptl_device *dev, u32 length);

// A failed TCP connect tried again over reliable UDP: the TCP part goes, a
// reliable-UDP connection to address and udp_port (path 5) takes its place
// and reports through on_connect. An error when the device cannot switch
// (the TCP part still has operations out, a gateway connection, no UDP).
i32 ptl_device_fall_back_to_udt(ptl_device *dev, const char *peer_id, u32 address, u16 udp_port);

// Small numbers standing for records in the u32 words of timers (a timer
// carries no pointer). A number is not reused while its record lives; a
// timer that fires after the record went finds nothing.
u32 ptl_ref_add(void *p);
void *ptl_ref_get(u32 ref);
void ptl_ref_drop(u32 ref);
