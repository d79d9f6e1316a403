// Network state of the device, read by every layer: whether the data
// connection is up and of which kind (the connection-type word), the device
// serial and the peer identity made from it, the local IPv4 address seen on
// the last outgoing connect, private address ranges, and recognition of a WAP
// gateway's own reply page.
//
// The connection state, the connection-type word and the connection handle are
// written by the task manager's data-connection module on the task-manager
// thread and read from any thread without a lock: each is an atomic word, and
// a reader may see the previous connection's word for a moment after a change.
// The local address is written on the engine thread (atomic as well).
#pragma once

#include "base/kx_types.h"

// Connection-type words.
enum : u32 {
    KX_NET_TYPE_NONE = 0,
    KX_NET_TYPE_CMNET = 0x20001,  // cellular, direct internet access point
    KX_NET_TYPE_CMWAP = 0x10001,  // cellular, WAP access point
    KX_NET_TYPE_CUINET = 0x20002, // cellular, direct internet access point
    KX_NET_TYPE_UNIWAP = 0x10002, // cellular, WAP access point
    KX_NET_TYPE_NOT_CELLULAR = 0x80000,
    // Set: every TCP connection goes through the operator's WAP gateway.
    KX_NET_TYPE_WAP_BIT = 0x10000,
    // Set: direct cellular access.
    KX_NET_TYPE_DIRECT_BIT = 0x20000,
    // Words below this one are cellular connections.
    KX_NET_TYPE_CELLULAR_LIMIT = 0x40000,
};

// States of the data-connection module.
enum : i32 {
    KX_NET_STATE_IDLE = 0,
    KX_NET_STATE_CONNECTING = 1,
    KX_NET_STATE_CONNECTED = 2,
};

enum : u16 {
    KX_NET_WAP_GATEWAY_PORT = 80,
};

// ---- read side ----

// The connection-type word while the module's state is 2, else 0. Any thread.
u32 kx_net_get_connection_type();
// 1 only when the module's state is 2 and kx_connmgr_is_connected still says
// so, else 0. Any thread.
i32 kx_net_is_connected();
// 0 without a connection handle; otherwise asks the Connection Manager for the
// status of the module's connection, stores it in *status when status is
// given and the query succeeded, and gives 1 when it succeeded and the status
// is connected (0x10). Any thread.
i32 kx_connmgr_is_connected(u32 *status);

// The device serial: read once (under a lock of its own, so two threads never
// fill the cache together) and cached for the life of the process. Null when
// the serial cannot be read; an empty text when the device reports none (not
// cached: the next call asks again). Any thread.
const char *kx_read_device_serial();
// The device identity: kx_read_device_serial.
const char *kx_get_device_id();

// Local IPv4 address in network order, 0 until the first outgoing connect
// completes. The socket layer sets it after every successful connect.
u32 kx_get_local_ip();
void kx_set_local_ip(u32 addr);

// 1 for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (address in network
// order), else 0.
i32 kx_is_lan_ip(u32 addr);

// 1 when the first length bytes of data are a WAP gateway's own page: they hold
// "HTTP/1.1 200 " and a "Content-Type:" line, ended by CR LF, whose value's
// first 63 characters contain "vnd.wap.". Nothing past length is read, and the
// data need not be NUL-terminated.
i32 kx_is_wap_gateway_page(const char *data, u32 length);

// The operator's WAP gateway: an IPv4 address in network order (a setting with
// no default: 0 until set) and its port, 80.
u32 kx_net_get_wap_gateway();
u16 kx_net_get_wap_gateway_port();
void kx_net_set_wap_gateway(u32 addr);

// ---- write side: the task manager's data-connection module ----

// Task-manager thread.
void kx_net_set_state(i32 state);
i32 kx_net_get_state();
// Task-manager thread; the word the module found for the connection, 0 when none.
void kx_net_set_connection_type(u32 word);
// Task-manager thread; the Connection Manager's handle of the module's
// connection, 0 when none.
void kx_net_set_connection_handle(u32 handle);
u32 kx_net_get_connection_handle();

// ---- test seams ----

// Replaces the platform's serial source: fn fills buf (size bytes) and returns
// the serial's length, 0 when the device reports none, or -1 when it cannot be
// read. Null restores the platform's. Forgets the cached serial: for tests,
// while no other thread reads it.
typedef i32 (*kx_serial_source)(char *buf, u32 size);
void kx_net_set_serial_source(kx_serial_source fn);
// The gateway's port (tests run a fake gateway on a free port); 0 restores 80.
void kx_net_set_wap_gateway_port(u16 port);
