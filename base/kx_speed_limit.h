// Speed meter and speed limiter.
//
// A speed meter measures a byte rate over the last 3 seconds in half-second
// slots. The speed limiter holds socket sends and receives back (except the
// socket layer's direct forms) in two queues, oldest first, and releases them
// as posted socket operations while the budget allows. A 200 ms timer grants
// each budget a fifth of its limit (plus, while requests wait, what the last
// grant left unused, at most half a second's worth) and runs a release pass
// over both queues; once a second it feeds the traffic totals into the meters.
// A head that does not fit waits at most 10 passes and then goes without
// charging the budget. Without a limit nothing is held back.
//
// Everything here runs on the engine thread.
#pragma once

#include "base/kx_socket.h"
#include "base/kx_types.h"

// ---- speed meter ----

enum : u32 {
    KX_METER_SLOTS = 6, // 3 seconds of half-second slots
    KX_METER_SLOT_MS = 500,
    KX_METER_SLOT_RANGE = 8589920, // slot numbers run modulo this
    KX_METER_BEHIND = 4294960,     // a difference above this means "behind"
};

struct kx_speed_meter {
    u32 first; // slot number of the oldest slot in the window
    u32 end;   // one past the newest slot
    u32 bytes[KX_METER_SLOTS];
};

void kx_speed_meter_init(kx_speed_meter *meter);
void kx_speed_meter_add(kx_speed_meter *meter, u32 bytes);
// Bytes per second over the window; an empty or inconsistent window leaves
// *rate unchanged. Always 0.
i32 kx_speed_meter_get(kx_speed_meter *meter, u32 *rate);

// ---- speed limiter ----

enum : u32 {
    KX_LIMIT_TIMER_MS = 200,
    KX_LIMIT_MAX_WAITS = 10,
    KX_LIMIT_RECV_SIZE_FREE = 0x40000, // receive size without a download limit
    KX_LIMIT_RECV_STEP = 8192,
    KX_LIMIT_REQUESTS = 16, // each request slab
};

// Reads "system.download_limit_speed" and "system.upload_limit_speed" (KB/s,
// default -1) from the engine's settings store, starts the 200 ms timer on the
// calling frame and the meters. The pools are destroyed again when the timer
// cannot be started.
i32 kx_speed_limit_init();
// Frees every queued request without calling it back, cancels the timer.
i32 kx_speed_limit_uninit();
// Limits in KB/s, -1 (any negative value) for none. Each budget becomes its
// first grant. Returns the download limit in bytes (-1 for none).
i32 kx_speed_limit_set(i32 download_kbs, i32 upload_kbs);
// The limits in KB/s; "none" reads as 4194303 (0x3FFFFF).
void kx_speed_limit_get(u32 *download_kbs, u32 *upload_kbs);
// How much a pipe asks for per receive: 256 KB without a download limit, else
// half the limit rounded down to 8 KB steps, at least 8 KB.
u32 kx_speed_limit_get_receive_size();
// Bytes per second from the received-bytes meter.
u32 kx_speed_limit_get_download_speed();

// kind KX_DEV_TCP or KX_DEV_UDP; addr null for TCP.
i32 kx_speed_limit_queue_send(u32 sock, u16 kind, const char *data, u32 length,
                              const kx_sockaddr *addr, kx_socket_send_cb cb, void *user);
// cb.recv for TCP, cb.recvfrom for UDP; some: complete on any data (TCP).
i32 kx_speed_limit_queue_recv(u32 sock, u16 kind, char *buffer, u32 length, kx_socket_cb cb,
                              void *user, u32 some);
// One release pass over the receive queue / the send queue.
void kx_speed_limit_release_recv();
void kx_speed_limit_release_send();
// Requests of that socket and kind in both queues.
i32 kx_speed_limit_count_queued(u32 sock, u16 kind, u32 *count);
// Marks them cancelled; they are answered with -2 at the next release pass.
i32 kx_speed_limit_cancel_queued(u32 sock, u16 kind);
// Runs the timer's work once at once (a grant when refill is set, then both
// release passes). Tests drive the limiter with it.
void kx_speed_limit_tick(bool refill);
