// The socket reactor: the one worker thread that performs every socket
// operation of the program.
//
// Per socket it keeps an ordered queue of read-side operations (accept, TCP
// receive, UDP receive) and one of write-side operations (TCP send, UDP send,
// connect, gateway connect). A new operation whose queue is empty is tried at
// once; otherwise it waits in its queue, and the socket sits in the reactor's
// wait set with read and/or write interest until the head can go on. Each
// wait serves one fired socket; the search for it starts after the socket
// served last, so one busy socket cannot starve the others.
//
// Time-outs and cancels reach the reactor as the same message pushed again
// with state 3 or 4: the reactor takes it out of its queue, and hands back
// both submissions, so every submission is answered exactly once and the
// engine thread delivers the message when its in-flight count reaches 0.
//
// Ownership: the engine thread owns the per-socket records (their counts and
// message lists, the record set); the reactor thread owns the queues and the
// wait set, and reaches a record only through the messages it was handed. A
// record lives while the reactor holds any submission of its socket.
//
// Descriptors: Linux reuses a closed descriptor number at once, so a socket
// that still has operations at the reactor is never closed under it.
// kx_socket_reactor_close_later shuts such a socket down (its pending
// operations then end with an error) and closes it when its last operation
// has been taken back.
#pragma once

#include "base/kx_device.h"
#include "base/kx_msg.h"
#include "base/kx_types.h"

enum : i32 {
    // REACTOR_LOGIC_ERROR (2148, kx_msg.h): submit of a message already at a
    // worker, or a cancel of one that is not.
    REACTOR_NO_RECORD = 2149,   // a cancel for a socket without a record
    REACTOR_EMPTY_FIRED = 2150, // fatal: a fired socket without a queued message
    REACTOR_BAD_STATE = 2151,   // fatal: a request in a state other than 1 to 4
    REACTOR_BAD_CODE = 2152,    // fatal: not a read-side or write-side socket code
};

enum : u32 {
    KX_REACTOR_RECORDS = 64,  // record slab (more come from the allocator)
    KX_REACTOR_WAIT_SET = 64, // the request notice and up to 63 sockets
};

// Engine thread. Starts the reactor thread and gives the completion queue's
// notice (manual reset, for the engine thread's wait set).
i32 kx_socket_reactor_init(kx_handle *completion_notice);
// Engine thread, at the stop: cancels every operation at the reactor and takes
// the completions back (not delivered; what they hold of the system is
// released) until no socket has a record, at most wait_ms. Sockets closed
// with kx_socket_reactor_close_later are closed on the way; the others stay
// open for their owners. 0, or REACTOR_NO_RECORD when records are left.
i32 kx_socket_reactor_quiesce(u32 wait_ms);
// Engine thread. Stops the thread (at most 10 s), drops completions not yet
// taken, closes every socket that still has a record and frees everything.
i32 kx_socket_reactor_uninit();
// True between a successful init and the uninit.
bool kx_socket_reactor_running();

// Engine thread. REACTOR_LOGIC_ERROR unless state 0 and in-flight 0.
i32 kx_socket_reactor_submit(kx_msg *m);
// Engine thread. new_state 3 (cancelled) or 4 (timed out). REACTOR_LOGIC_ERROR
// unless the message is at the reactor (state 1 or 2); REACTOR_NO_RECORD when
// its socket has no record.
i32 kx_socket_reactor_cancel(kx_msg *m, u8 new_state);
// Engine thread. The next completion (its in-flight count decreased; its
// pending field the socket's messages still known), or null.
i32 kx_socket_reactor_pop(kx_msg **m);
// Engine thread. Messages of the socket the reactor knows (0 without a record).
i32 kx_socket_reactor_pending(u32 sock, u32 *count);
// Engine thread. Cancels every operation of the socket: those at the reactor
// leave the timer wheel of the calling frame and are cancelled with state 3;
// the others are only marked cancelled.
i32 kx_socket_reactor_cancel_all(u32 sock);
// Engine thread. 1 when the socket has operations at the reactor: it has been
// shut down and will be closed when its last one has been taken back. 0 when
// nothing is pending (the caller closes it itself).
i32 kx_socket_reactor_close_later(u32 sock);

// Test seam: the wait set's size (2 to 64) used by the next init; 0 restores 64.
void kx_socket_reactor_set_wait_set_size(u32 entries);
// Test seam: called on the reactor thread at the start of every pass, once its
// wait has returned (a test slows the passes down with it); null removes it.
void kx_socket_reactor_set_pass_hook(void (*hook)());
