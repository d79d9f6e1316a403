// Device operations and the queue pair between the engine thread and a worker.
//
// Blocking work never runs on the engine thread. A socket, DNS or file
// operation travels as a posted kx_msg: the engine thread hands it to a worker
// through the worker's request queue, the worker performs it with the device
// functions below and hands it back through its completion queue, and the
// engine thread delivers it.
//
// Parameter records: every posted message owns its own copy of the record
// (kx_dev_param_table gives the duplicator and the release function of each
// operation index). A worker writes only into the message's copy and into
// buffers the copy points to; the poster keeps such buffers alive until the
// message has been delivered (also when it is cancelled or times out).
#pragma once

#include <atomic>

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_msg.h"
#include "base/kx_thread.h"
#include "base/kx_types.h"

enum : i32 {
    END_OF_FILE = 2298,               // a read at a position found no more data
    FILE_LARGER_THAN_EXPECTED = 3172, // a sized open found the file already larger
    DISK_SPACE_SHORT = 3173,          // a sized open: the volume lacks the space for the growth
};

// IPv4 address as it crosses the socket layer: family 2, port and address in
// network byte order.
struct kx_sockaddr {
    i16 family;
    u16 port;
    u32 addr;
};

// ---- parameter records (one per operation index) ----

// 1 DNS lookup, and 1025 connect through the WAP gateway (host text only).
// The copy holds its own NUL-terminated name. result: IPv4 addresses in
// network order (count wanted on entry, found on return); a copy made from a
// record without a result buffer gets one address of room of its own.
struct kx_dev_dns_param {
    char *name;
    u32 name_len; // counting the terminator
    u32 *result;
    u32 count;
    u32 own_result; // the copy's room when result was null
};

// 2 accept: filled by the operation.
struct kx_dev_accept_param {
    u32 sock; // the new socket, -1 none
    kx_sockaddr peer;
};

// 3 TCP receive, 4 TCP send.
struct kx_dev_tcp_param {
    u8 *buf;
    u32 len;
    u32 done;
    u32 any; // receive: finish as soon as some bytes arrived
};

// 5 UDP receive (addr: the sender), 6 UDP send (addr: the destination).
struct kx_dev_udp_param {
    u8 *buf;
    u32 len;
    u32 done;
    kx_sockaddr addr;
};

// 7 connect: the peer address is the record (kx_sockaddr).

// 8 file open. mode bit 0 goes to the file layer; expected 0 = open as it is,
// otherwise the file is brought to that size. The handle comes back in the
// operation's device word (KX_DEV_NO_HANDLE until then).
struct kx_dev_open_param {
    char *path; // the copy's own NUL-terminated path
    u32 path_len;
    u32 mode;
    u64 expected;
    u64 actual; // filled
};

// 9 file read, 10 file write at a position (the device word is the handle).
//
// The buffer is either the poster's own (lent 0) or lent with the operation
// (lent KX_DEV_RW_LENT):
// - Own buffer: the file worker reads and writes its own copy of the data, so
//   the poster's buffer is never touched by a worker the stop abandoned; the
//   poster keeps it alive until the message is delivered.
// - Lent buffer: a block from kx_sys_malloc whose ownership passes with a
//   successful post (a failed post leaves it with the poster). The worker
//   reads or writes the block itself, without a copy; nobody else touches it
//   until the completion hands it back. On delivery the handler finds it in
//   its record and takes it back by setting lent to 0; a block still lent when
//   the record is released (the handler left it, or the message was dropped
//   at the stop) is freed with the record. While a worker holds it the record
//   says KX_DEV_RW_AT_WORKER, and a worker that the stop abandoned frees the
//   block itself when its disk call returns, never into the engine's memory.
enum : u32 { KX_DEV_RW_OWN = 0, KX_DEV_RW_LENT = 1, KX_DEV_RW_AT_WORKER = 2 };
struct kx_dev_rw_param {
    u8 *buf;
    u32 len;
    u64 pos;
    u32 done;
    u32 lent = KX_DEV_RW_OWN; // or _LENT; _AT_WORKER only inside the message's copy
    u32 writeback = 0;        // a write: 1 starts the device on its bytes once written
    // A read with `hash` set (lent block required) keeps none of its bytes:
    // the block begins with KX_DEV_HASH_LANES slots of KX_DEV_HASH_SLOT
    // bytes, each a kx_dev_hash_lane, and `hash` bytes of room follow them.
    // The first `lanes` (1..KX_DEV_HASH_LANES) slots each name a range whose
    // bytes update the slot's context; the ranges are read a piece at a time,
    // each through its share of the room, and hashed side by side. `len` is
    // the ranges' lengths together and `done` the bytes hashed of them all.
    // Such reads go to a file worker of their own (kx_file_worker.h).
    u32 hash = 0;
    u32 lanes = 0;
    // A write with `pieces` set (lent block required): the block is a
    // kx_dev_write_pieces, and the bytes written are its pieces', one after
    // the other from `pos` (`len` is their sum, `done` counts from their
    // start).
    u32 pieces = 0;
};
enum : u32 {
    KX_DEV_HASH_SLOT = 128,
    KX_DEV_HASH_LANES = 16,
    KX_DEV_HASH_HEAD = KX_DEV_HASH_LANES * KX_DEV_HASH_SLOT,
};
// One slot of a hashing read's block: the range and its hash so far.
struct kx_dev_hash_lane {
    kx_sha1_ctx ctx;
    u64 pos;
    u32 len;
    u32 done;
};

// The lent block of a gathered write. The pieces are the poster's own
// memory, which the worker reads in place (no copy on either side): the
// poster keeps every piece alive and unchanged until the completion is
// delivered, and never frees those of a write still posted when the devices
// stop (a worker the stop abandoned may still be inside its disk call).
enum : u32 { KX_DEV_WRITE_PIECES = 64 };
struct kx_dev_write_pieces {
    u32 count;
    kx_file_piece piece[KX_DEV_WRITE_PIECES];
};

// 11 file close, 12 file data sync: no record.

enum : u32 { KX_DEV_NO_HANDLE = 0xFFFFFFFFu };

// The duplicators and release functions, indexed by the low byte of the code.
extern const kx_dev_param_ops kx_dev_param_table[KX_OP_INDEX_MAX + 1];

// ---- the device functions ----

// *call on entry: 1 first call, 0 a later call (after readiness, or to go on).
// *call on return: 1 finished (the return value is the result), 0 would block
// or not finished. Socket and file errors are the platform's codes (errno).
typedef i32 (*kx_dev_fn)(kx_dev_op *op, i32 *call);
// Indexed by the low byte of the code; entry 0 is null.
extern const kx_dev_fn kx_dev_ops[KX_OP_INDEX_MAX + 1];
// Dispatches on op->code; INVALID_OPERATION_TYPE (finished) for an unknown code.
i32 kx_dev_call(kx_dev_op *op, i32 *call);

// Where a connect through the WAP gateway goes: fills the gateway's address
// (port in network order). Set by the network-state layer; while none is set
// (or it fails) such a connect finishes with EHOSTUNREACH.
typedef i32 (*kx_dev_gateway_fn)(kx_sockaddr *out);
void kx_dev_set_gateway_fn(kx_dev_gateway_fn fn);

// ---- traffic totals (bytes since the engine started; they wrap) ----
// Any thread reads; the socket worker adds.
u32 kx_get_tcp_recv_total();
u32 kx_get_udp_recv_total();
u32 kx_get_tcp_send_total();
u32 kx_get_udp_send_total();
void kx_dev_reset_totals(); // engine start

// ---- the queue pair of one worker ----
//
// One producer and one consumer per direction: the engine thread pushes
// requests and takes completions, the worker pops requests and pushes
// completions. A withdrawable pair (the resolver, the sized-open worker) holds
// each request in a slot that the engine thread can withdraw under the pair's
// lock before the worker takes it; the withdrawn message goes to the pending
// list and is handed back from there without being performed.
enum : u32 {
    KX_DEV_QUEUE_SIZE = 16,
    KX_DEV_STOP_WAIT_MS = 10000, // how long a stop waits for a worker
};

struct kx_dev_queue {
    kx_notice_queue request;    // engine -> worker: kx_dev_slot* or kx_msg*
    kx_notice_queue completion; // worker -> engine, at most KX_DEV_QUEUE_SIZE
    kx_handle space_event;      // auto-reset: the engine took a completion
    kx_list pending;            // withdrawn before the worker took them
    kx_lock lock;
    bool withdrawable;
    bool request_made; // the rings and the event exist (for a partial init)
    bool completion_made;
    bool ready;
};

i32 kx_dev_queue_init(kx_dev_queue *q, bool withdrawable);
// Frees the rings, the slots still queued and the lists (not the messages).
i32 kx_dev_queue_uninit(kx_dev_queue *q);
// The handle the worker sleeps on, and the one the engine thread's wait set watches.
kx_handle kx_dev_queue_request_notice(const kx_dev_queue *q);
kx_handle kx_dev_queue_completion_notice(const kx_dev_queue *q);

// Engine thread: REACTOR_LOGIC_ERROR unless state 0 and in-flight 0; then
// state 1, in-flight 1, and the message joins the request queue.
i32 kx_dev_queue_submit(kx_dev_queue *q, kx_msg *m);
// Engine thread: puts the message on the request queue again as it stands
// (the socket worker's form of a cancel; the caller sets state and in-flight).
i32 kx_dev_queue_push_request(kx_dev_queue *q, kx_msg *m);
// Engine thread: cancel with new_state 3 or 4. REACTOR_LOGIC_ERROR unless the
// state is 1 or 2. On a withdrawable pair a request the worker has not taken
// is withdrawn (it comes back from the pending list without being performed);
// otherwise only the state changes and the worker hands it back when done.
i32 kx_dev_queue_cancel(kx_dev_queue *q, kx_msg *m, u8 new_state);
// Engine thread: the next completion (pending list first), its in-flight
// count decreased, or null.
i32 kx_dev_queue_take(kx_dev_queue *q, kx_msg **m);
// Test seam: the next take from any queue fails with `error` (a machinery
// error of a completion source); 0 clears it.
void kx_dev_fail_next_take(i32 error);

// Worker: the next request or null. On a withdrawable pair withdrawn slots are
// skipped and the message taken is marked running (state 2).
i32 kx_dev_queue_pop(kx_dev_queue *q, kx_msg **m);
// Worker: stores result (as i16) and pushes the completion, waiting for room
// while KX_DEV_QUEUE_SIZE completions wait. Gives up (1, nothing pushed) when
// *worker_state leaves 1 while it waits.
i32 kx_dev_queue_complete(kx_dev_queue *q, kx_msg *m, i32 result,
                          const kx_thread_state *worker_state);

// The message's state (low 7 bits) as a worker may read it while the engine
// thread changes it.
u8 kx_dev_msg_state(kx_msg *m);
void kx_dev_msg_set_state(kx_msg *m, u8 state); // keeps bit 7

// Releases what an undelivered completion holds of the system: the handle of
// a finished file open, the socket of a finished accept. Used when a worker
// stops with completions nobody will deliver.
void kx_dev_drop_completion(kx_msg *m);

// ---- a worker thread with its queue pair ----
//
// The record is shared by the owner (the engine thread) and the worker thread
// and freed by whichever lets go of it last, so a worker the owner had to
// abandon (its stop did not see state 4) never touches freed memory of its
// own; it lives on the system heap, which outlives the engine's pool.
// Messages are another matter: a worker may use a message only while the
// owner waits for it. A worker whose call may outlast the stop works on its
// own copies and touches the message only under the queue's lock while
// `abandoned` is false: the resolver, which also sets `blocked` around its
// lookup so that the owner's stop can abandon it at once, and the file
// workers, which the stop abandons only after its wait.
struct kx_dev_worker {
    kx_dev_queue queue;
    kx_thread_state state;
    kx_thread *thread;
    std::atomic<u32> refs;
    bool blocked;   // under queue.lock: inside a call that cannot be interrupted
    bool abandoned; // under queue.lock: the owner has stopped waiting
    const char *name;
};

i32 kx_dev_worker_create(bool withdrawable, const char *name, kx_dev_worker **out);
// Owner: starts entry(w) and waits (short sleeps) until the thread has left
// state 0. A thread that cannot be created fails at once with the system's
// error and the worker stays stopped.
i32 kx_dev_worker_start(kx_dev_worker *w, kx_thread_entry entry, u32 stack_size);
// Owner: state 2; takes every completion still queued (they are dropped, with
// kx_dev_drop_completion), sleeping drain_sleep_ms after each take, the final
// empty one included; then waits for state 4 at most wait_ms (polling every
// few ms, so a stop costs what the worker needs, not a fixed step), waking
// the worker through its request notice, and abandons a blocked worker at once.
// true when the worker ended.
bool kx_dev_worker_stop(kx_dev_worker *w, u32 drain_sleep_ms, u32 wait_ms);
// Test seam: the nth worker start from now (1 = the next) fails with `error`
// as if its thread could not be created; 0 clears it.
void kx_dev_worker_fail_start(u32 nth, i32 error);
// Owner (after stop) and worker (its last act, after kx_thread_set_stopped):
// lets go of the record.
void kx_dev_worker_release(kx_dev_worker *w);
// Worker: waits for the request notice (no time-out) and resets it.
i32 kx_dev_worker_wait(kx_dev_worker *w);
bool kx_dev_worker_running(const kx_dev_worker *w);
