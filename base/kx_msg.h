// Posted messages, device operations and the command ring of a thread frame.
//
// A message (kx_msg) carries a timer or an asynchronous device operation
// (kx_dev_op). It is posted, filed in its frame's timer wheel under its
// time-out, possibly handed to a worker, and delivered to its handler on the
// frame's own thread as handler(op, result, repeats, elapsed, id):
//   result 0 or the operation's error, -1 time-out / timer expiry (replaced by
//   the engine-wide error word on the engine frame when that is set), -2
//   cancelled; repeats is the count left after this delivery.
// Ownership: the frame owns every message from post to free; the handler must
// not keep the op pointer past its return. Posting and cancelling are done only
// on the frame's own thread; the command ring is the one way in from others.
#pragma once

#include <atomic>

#include "base/kx_thread.h"
#include "base/kx_types.h"

enum : i32 {
    INVALID_OPERATION_TYPE = 2049,
    INVALID_MSG_HANDLER = 2050,
    FRAME_INVALID_OPERATION = 2058, // wrong kind for a cancel by device; bad done-list state
    FRAME_SELF_WAIT = 2060,         // the frame's own thread would wait on its own ring
    FRAME_NOT_RUNNING = 2061,       // the frame's thread is not running (or has ended)
    FRAME_NOT_ON_THREAD = 2062,     // posting from a thread that is not the frame's
    REACTOR_LOGIC_ERROR = 2148,
    SOCKET_CLOSED = 2249, // the peer closed the connection
    INVALID_TIMER_INDEX = 2548,
    ALREADY_OV_INIT = 3672,
};

// Device classes (kx_dev_op.kind).
enum : u16 {
    KX_DEV_NONE = 0,
    KX_DEV_FILE = 512,
    KX_DEV_TCP = 1024,
    KX_DEV_UDP = 2048,
};

// Operation codes: class bits plus an index 1-12 in the low byte.
enum kx_dev_op_codes : u16 {
    KX_OP_TIMER = 0,
    KX_OP_DNS = 1,
    KX_OP_GW_CONNECT = 1025,
    KX_OP_ACCEPT = 1026,
    KX_OP_TCP_RECV = 1027,
    KX_OP_TCP_SEND = 1028,
    KX_OP_UDP_RECV = 2053,
    KX_OP_UDP_SEND = 2054,
    KX_OP_CONNECT = 3079,
    KX_OP_FILE_OPEN = 520,
    KX_OP_FILE_READ = 521,
    KX_OP_FILE_WRITE = 522,
    KX_OP_FILE_CLOSE = 523,
    KX_OP_FILE_SYNC = 524, // puts the file's written data on the device (fdatasync)
};
enum : u32 { KX_OP_INDEX_MAX = 12 };

struct kx_dev_op {
    u32 device; // socket or file handle; a timer's tag; 0 for DNS
    u16 fixed;  // always 2
    u16 kind;
    u16 code;
    i16 pending; // on a socket completion: that socket's operations still held
    void *param; // the message's own copy of the parameter record
    u32 user;    // the producer's word
};

typedef i32 (*kx_msg_handler)(kx_dev_op *op, i32 result, i16 repeats, u32 elapsed, u32 id);

// Message state (low 7 bits) and the cancel-during-expiry flag.
enum : u8 {
    KX_MSG_IDLE = 0,
    KX_MSG_QUEUED = 1,
    KX_MSG_RUNNING = 2,
    KX_MSG_CANCELLED = 3,
    KX_MSG_TIMED_OUT = 4,
    KX_MSG_STATE_MASK = 0x7F,
    KX_MSG_CANCEL_IN_BATCH = 0x80,
};

enum : u32 { KX_TIMEOUT_NONE = 0xFFFFFFFFu };

struct kx_wheel_node;

struct kx_msg {
    kx_msg_handler handler;
    kx_dev_op op;
    u32 id;
    u32 timeout; // ms; for a timer its period; KX_TIMEOUT_NONE never due; 0 at once
    i16 repeats; // deliveries still wanted; -1 until cancelled
    i16 slot;    // wheel slot holding it, -1 the untimed list
    u8 inflight; // submissions a worker still holds
    u8 state;
    i16 result; // the worker's result
    void *link; // the workers' and the socket reactor's chaining
    u32 start;  // wheel clock when armed

    // Frame-private bookkeeping.
    u8 kind;  // kx_msg_kind
    u8 where; // kx_msg_where
    u8 cancel_after_timeout;
    u8 from_heap;
    kx_msg *prev, *next; // the one list it is on (wheel node, untimed, expired, done, timed out)
    kx_msg *qnext;       // the message queue
    kx_wheel_node *node; // wheel node holding it
    kx_msg *live_prev, *live_next;
};

enum kx_msg_kind : u8 { KX_MSG_NORMAL = 0, KX_MSG_CANCEL_ID = 1, KX_MSG_CANCEL_DEVICE = 2 };
enum kx_msg_where : u8 {
    KX_IN_NONE = 0,
    KX_IN_WHEEL = 1,
    KX_IN_UNTIMED = 2,
    KX_IN_EXPIRED = 3,
    KX_IN_DONE = 4,
    KX_IN_TIMED_OUT = 5, // timed out while a worker holds it
};

// An intrusive FIFO of messages through prev/next (a message is on one at a time).
struct kx_msg_list {
    kx_msg *first;
    kx_msg *last;
    u32 count;
};
void kx_msg_list_init(kx_msg_list *l);
void kx_msg_list_push_back(kx_msg_list *l, kx_msg *m, u8 where);
void kx_msg_list_remove(kx_msg_list *l, kx_msg *m);
kx_msg *kx_msg_list_pop_front(kx_msg_list *l);
void kx_msg_list_splice(kx_msg_list *dst, kx_msg_list *src, u8 where);

// Duplicator and release function of one parameter-record type (index 1-11).
struct kx_dev_param_ops {
    i32 (*dup)(const void *src, void **copy);
    void (*release)(void *copy);
};

// ---- command ring ------------------------------------------------------------

typedef i32 (*kx_cmd_handler)(void *data);
enum : u32 { KX_CMD_NODES = 16 };

struct kx_cmd_node {
    kx_cmd_handler handler;
    void *data;
    i32 *result_slot;      // synchronous calls: where an undelivered call's error goes
    kx_handle *event_slot; // synchronous calls: the caller's event
    i32 next_free;
};

// Sixteen command nodes with a free list, and a ring of 16 that any thread
// pushes to (under push_lock) and only the frame's thread pops (no lock).
struct kx_cmd_ring {
    kx_cmd_node nodes[KX_CMD_NODES];
    i32 free_head;
    kx_lock pool_lock;
    kx_cond cond; // one wake-up per returned node
    kx_cmd_node *slots[KX_CMD_NODES];
    std::atomic<u32> push_count;
    std::atomic<u32> pop_count;
    kx_lock push_lock;
    kx_handle space_event; // auto-reset: a slot was freed
    kx_handle notice;      // the frame's wake-up (borrowed)
    std::atomic<bool> open;
    std::atomic<u32> owner_tid; // the frame thread's id while it runs, else 0
};

i32 kx_cmd_ring_init(kx_cmd_ring *r, kx_handle notice);
i32 kx_cmd_ring_uninit(kx_cmd_ring *r);
// Frame thread: accepts pushes from now on.
void kx_cmd_ring_open(kx_cmd_ring *r);
// Frame thread: refuses new pushes, completes every queued synchronous call
// with `error` and wakes every waiting pusher.
void kx_cmd_ring_close(kx_cmd_ring *r, i32 error);
// Any thread: queues handler(data). Waits for a node or a slot, except on the
// frame's own thread, which gets FRAME_SELF_WAIT instead of waiting on itself.
i32 kx_cmd_ring_push(kx_cmd_ring *r, kx_cmd_handler handler, void *data, i32 *result_slot,
                     kx_handle *event_slot);
// Frame thread: runs up to max queued commands; returns how many ran.
u32 kx_cmd_ring_run(kx_cmd_ring *r, u32 max, void (*after_each)(void *ctx), void *ctx);

// ---- posting on the calling thread's frame ------------------------------------------

// Frame thread only (the frame whose thread calls). FRAME_NOT_ON_THREAD elsewhere.
i32 kx_msg_post(const kx_dev_op *op, kx_msg_handler handler, i16 repeats, u32 timeout_ms, u32 *id);
i32 kx_timer_start(kx_msg_handler handler, i16 repeats, u32 period_ms, u32 tag, u32 user, u32 *id);
i32 kx_msg_cancel(u32 id);
i32 kx_timer_cancel(u32 id);
i32 kx_msg_cancel_device(u32 device, u16 kind);

// Any thread: queues handler(data) on the engine frame (kx_frame_set_engine).
i32 kx_msg_post_command(kx_cmd_handler handler, void *data);

// The engine-wide error word; any thread.
i32 kx_frame_set_error(i32 code);
i32 kx_frame_get_error();
