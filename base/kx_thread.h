// Threads, the recursive lock, events, the thread-state protocol, notice
// queues and the user interface's lock and event wrappers.
//
// Handles are eventfd descriptors. An auto-reset event is consumed by the
// waiter that sees it; a manual-reset event stays set until it is reset.
// Every function returns 0 or an error code (errno values for failed system
// calls) unless said otherwise.
#pragma once

#include <atomic>
#include <mutex>

#include "base/kx_types.h"

typedef i32 kx_handle;
enum : i32 { KX_INVALID_HANDLE = -1 };

// A timed wait that ran out.
enum : i32 { KX_WAIT_TIMEOUT = 258 };

// ---- threads ---------------------------------------------------------------

typedef void (*kx_thread_entry)(void *arg);
struct kx_thread;

// Starts entry(arg) on a new thread. stack_size 0 = platform default, any
// other value is raised to at least 64 KiB. When out is null the thread is
// detached; otherwise *out receives the handle (null on failure), which the
// owner passes to kx_thread_join or kx_thread_release exactly once.
i32 kx_create_thread(kx_thread_entry entry, u32 stack_size, void *arg, kx_thread **out);
// Test seam: a non-null hook is asked before each thread is made; a non-zero
// answer is returned by kx_create_thread as the system's error, and no thread
// is started. Null restores plain creation. Any thread.
typedef i32 (*kx_thread_create_hook)(kx_thread_entry entry, u32 stack_size, void *arg);
void kx_thread_set_create_hook(kx_thread_create_hook hook);
// Waits for the thread to end and frees the handle.
i32 kx_thread_join(kx_thread *t);
// Lets the thread run on unjoined and frees the handle.
i32 kx_thread_release(kx_thread *t);

u32 kx_get_current_thread_id();
i32 kx_sleep(u32 ms);

// ---- recursive lock --------------------------------------------------------

struct kx_lock {
    std::recursive_mutex m;
};
i32 kx_lock_init(kx_lock *lock);
i32 kx_lock_destroy(kx_lock *lock);
i32 kx_lock_enter(kx_lock *lock);
i32 kx_lock_leave(kx_lock *lock);

// ---- counting wake-up --------------------------------------------------------

// One auto-reset event used as a wake-up for free lists; no lock of its own.
struct kx_cond {
    kx_handle event;
};
i32 kx_cond_init(kx_cond *cond);
i32 kx_cond_destroy(kx_cond *cond);
i32 kx_cond_signal(kx_cond *cond);
// The caller must not hold `lock` (it is accepted for symmetry only).
i32 kx_cond_wait(kx_cond *cond, kx_lock *lock);

// ---- thread-state protocol ---------------------------------------------------

enum : u32 {
    KX_THREAD_STARTING = 0,
    KX_THREAD_RUNNING = 1,
    KX_THREAD_STOP_REQUESTED = 2,
    KX_THREAD_STOPPING = 3,
    KX_THREAD_STOPPED = 4,
};
typedef std::atomic<u32> kx_thread_state;

// The thread's side: writes the word and wakes whoever waits on it in
// kx_thread_state_wait, so an owner's step ends when the thread answers, not
// when the step's time is up.
void kx_thread_state_set(kx_thread_state *state, u32 value);
// The owner's side: one step of a polling wait. Returns the word once it is no
// longer `seen` or after `ms` milliseconds, whichever comes first.
u32 kx_thread_state_wait(const kx_thread_state *state, u32 seen, u32 ms);
// The thread's last act: writes 4.
i32 kx_thread_set_stopped(kx_thread_state *state);
// Owner side: writes 2 (unless the thread already writes 3 or 4), then polls for 4 at most 500 x 20
// ms, setting *event (when given) while the word is 2 so that a thread asleep on it wakes up.
// Returns 0 whether or not the thread ended.
i32 kx_thread_wait_stopped(kx_thread_state *state, const kx_handle *event);
// The same with a bounded number of 20 ms polls (tests use a short bound).
i32 kx_thread_wait_stopped_for(kx_thread_state *state, const kx_handle *event, u32 polls);

// ---- events ------------------------------------------------------------------

i32 kx_event_create(kx_handle *h);                         // auto-reset, clear
i32 kx_event_create_manual(kx_handle *h, kx_handle *copy); // manual-reset, clear; 1624 for null
// Sets the event whose handle is the first word of `record`.
i32 kx_event_set(void *record);
i32 kx_event_set_handle(kx_handle h);
i32 kx_event_reset_handle(kx_handle h);
// Waits without time-out; an auto-reset event is consumed.
i32 kx_event_wait(const kx_handle *h);
// Waits at most ms milliseconds (-1 none): 0 or KX_WAIT_TIMEOUT.
i32 kx_event_wait_for(const kx_handle *h, i32 ms);
// Consumes a set auto-reset event without waiting: 0 when it was set, else
// KX_WAIT_TIMEOUT. For a manual event only reports its state.
i32 kx_event_try_take(kx_handle h);
bool kx_event_is_manual(kx_handle h);
i32 kx_event_close(kx_handle *h); // closes and writes KX_INVALID_HANDLE
i32 kx_handle_close(kx_handle h);

// ---- notice queue ------------------------------------------------------------

// A FIFO of pointers whose fill state is mirrored in a manual-reset event that
// a wait set can watch: set after a push, reset when a pop leaves it empty.
// Safe for any number of pushers and poppers (a short internal lock guards the
// ring, so the ring may grow while the other side pops).
struct kx_notice_queue {
    std::mutex *guard;
    void **items;
    u32 capacity;
    u32 head;
    u32 count;
    kx_handle notice;      // the handle that is signalled
    kx_handle wait_handle; // the same handle, for wait sets
    // Under the guard: whether the notice was set since the queue last emptied.
    // The notice is written only when it is not set, and read (reset) only
    // when it is, so a busy queue costs no system call per item. A consumer
    // may also reset the notice itself, provided it then pops until empty.
    bool signalled;
};
i32 kx_notice_queue_init(kx_notice_queue *q, u32 capacity);
i32 kx_notice_queue_uninit(kx_notice_queue *q); // frees the ring, not the items
i32 kx_notice_queue_push(kx_notice_queue *q, void *item);
i32 kx_notice_queue_pop(kx_notice_queue *q, void **item); // null when empty
u32 kx_notice_queue_size(kx_notice_queue *q);
// Sets the notice (once) without an item: the consumer has something else to
// look at; its next pop of the empty queue resets the notice.
i32 kx_notice_queue_signal(kx_notice_queue *q);

// ---- user-interface wrappers (user-interface pool) -----------------------------

struct kx_ui_lock;
struct kx_ui_event {
    kx_handle event;
};
kx_ui_lock *kx_ui_lock_create();
void kx_ui_lock_destroy(kx_ui_lock *lock);
void kx_ui_lock_enter(kx_ui_lock *lock);
void kx_ui_lock_leave(kx_ui_lock *lock);
// manual: true for a manual-reset event. Null when it cannot be made.
kx_ui_event *kx_ui_event_create(bool manual);
void kx_ui_event_destroy(kx_ui_event *ev);
// 1 when setting the event failed, else 0 (also for null).
i32 kx_ui_event_set(kx_ui_event *ev);
