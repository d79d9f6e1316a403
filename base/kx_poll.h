// Wait set: one thread waits for any of up to 64 events and sockets at once.
//
// Sockets are watched with poll(2); what fired is reported in the network
// event bits below, one event per entry and check, in the priority order
// accept, connect, read, write, close. A wait set belongs to the one thread
// that waits on it; only that thread adds, modifies and removes entries.
#pragma once

#include "base/kx_msg.h" // SOCKET_CLOSED
#include "base/kx_thread.h"
#include "base/kx_types.h"

enum : i32 {
    NO_ROOM_OF_POLL = 2349,      // capacity above 64, or the set is full
    POLL_ENTRY_EXISTS = 2350,    // duplicate add, or a lookup that found nothing
    NOT_FOUND_POLL_EVENT = 2351, // no further fired entry
};

// Interest flags of kx_poll_add_socket / kx_poll_modify_socket.
enum : i16 {
    KX_POLL_IN = 1,  // read readiness: read, accept and close
    KX_POLL_OUT = 2, // write readiness: write, connect and close
};

// Network event bits in an entry's fired mask.
enum : i16 {
    KX_FD_READ = 1,
    KX_FD_WRITE = 2,
    KX_FD_ACCEPT = 8,
    KX_FD_CONNECT = 16,
    KX_FD_CLOSE = 32,
    KX_POLL_PLAIN_EVENT = 1023, // interest of a plain event, and its fired mask
};

enum : u32 { KX_POLL_MAX = 64 };

struct kx_poll_entry {
    i32 handle;         // socket or event descriptor, -1 when free
    i32 error;          // socket error seen on the last check
    i16 interest;       // KX_POLL_IN/OUT, or KX_POLL_PLAIN_EVENT
    i16 fired;          // bits seen, accumulated until modify/remove
    u8 listening;       // a listening socket: readiness means accept
    u8 connect_pending; // not connected yet when selected: writability means connect
};

struct kx_poll {
    u32 capacity;
    u32 count;
    i32 highest;   // highest index in use, -1 when empty
    i32 signalled; // index the last wait returned, -1 none
    kx_poll_entry *entries;
    i32 *events; // the descriptor each entry waits on
    void **users;
    // The platform wait's array, kept in step with the entries; its revents
    // are what the last wait found.
    struct pollfd *pfds;
};

i32 kx_poll_create(u32 capacity, kx_poll **poll);
i32 kx_poll_create_default(kx_poll **poll);
i32 kx_poll_destroy(kx_poll *poll);

// Plain event (its user value is the handle itself).
i32 kx_poll_add_event(kx_poll *poll, kx_handle handle);
// The socket's role decides how readiness is reported: asked of the system
// here (listening? a stream not connected yet?), or given by a caller that
// knows it (the socket reactor, from the operations it queues), which costs
// no system call.
i32 kx_poll_add_socket(kx_poll *poll, i32 sock, i16 interest, void *user);
// index -1: look the entry up by socket.
i32 kx_poll_modify_socket(kx_poll *poll, i32 index, i32 sock, i16 interest, void *user);
enum : u8 {
    KX_POLL_ROLE_DATA = 0,       // readiness means read and write
    KX_POLL_ROLE_LISTENING = 1,  // read readiness means accept
    KX_POLL_ROLE_CONNECTING = 2, // write readiness means connect (once)
};
// Add, or modify the socket's entry when it has one, with the role given.
i32 kx_poll_set_socket(kx_poll *poll, i32 sock, i16 interest, void *user, u8 role);
// Removes the entry (index, or -1 to look up `handle`); the last entry fills the hole.
i32 kx_poll_remove(kx_poll *poll, i32 index, i32 handle);

// Waits (timeout_ms -1 = none), then writes to out[0] the user value of the
// lowest-numbered fired entry. Returns 0 also when nothing fired; out is then
// left untouched.
i32 kx_poll_wait_events(kx_poll *poll, u32 max, void **out, i32 timeout_ms);

// For the socket reactor: 1 when some entry is signalled, else 0.
i32 kx_poll_wait(kx_poll *poll, i32 timeout_ms);
// Whether entry index was ready when the last kx_poll_wait returned (a plain
// event: set; a socket: some readiness or a hang-up). Entries changed since
// then read false.
bool kx_poll_fired(i32 index, const kx_poll *poll);
// position -1 starts at the signalled index; 0 with *position = the entry, or
// NOT_FOUND_POLL_EVENT when no further entry fired.
i32 kx_poll_next_fired(kx_poll *poll, i32 *position);
bool kx_poll_has_error(const kx_poll *poll, i32 index);
i32 kx_poll_get_error(const kx_poll *poll, i32 index);
bool kx_poll_is_readable(const kx_poll *poll, i32 index); // read or accept fired
bool kx_poll_is_writable(const kx_poll *poll, i32 index); // write or connect fired
i32 kx_poll_get_user(const kx_poll *poll, i32 index, void **user);

// A socket's pending error (0 when none, and cleared by asking), or the errno
// of asking for it. Any thread.
i32 kx_poll_socket_error(i32 sock);
