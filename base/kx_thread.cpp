/*
 * Builds threads, a recursive lock, events, a stop handshake and a pointer queue on pthreads,
 * eventfd and futex calls. An event is a non-blocking eventfd whose counter is above zero while it
 * is set; a side table keyed by descriptor number tells waiters whether to drain that counter or
 * leave it. The condition, the notice queue and the user-interface event rest on these events, so
 * their descriptors must be closed through kx_handle_close to keep the table true. Stopping a
 * thread runs over one atomic word, which the owner and the thread both write.
 */
#include "base/kx_thread.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/kx_mem.h"

// ---- threads ---------------------------------------------------------------

struct kx_thread {
    pthread_t tid;
    kx_thread_entry entry;
    void *arg;
    // Decides who frees the record: the new thread when true, kx_thread_join or kx_thread_release
    // when false.
    bool detached;
};

// Entry and argument are copied out first because a detached record is deleted before entry runs;
// it is thus freed even if entry ends the thread itself.
static void *thread_trampoline(void *p) {
    kx_thread *t = static_cast<kx_thread *>(p);
    kx_thread_entry entry = t->entry;
    void *arg = t->arg;
    if (t->detached) delete t;
    entry(arg);
    return nullptr;
}

static std::atomic<kx_thread_create_hook> g_create_hook{nullptr};

void kx_thread_set_create_hook(kx_thread_create_hook hook) {
    g_create_hook.store(hook, std::memory_order_release);
}

i32 kx_create_thread(kx_thread_entry entry, u32 stack_size, void *arg, kx_thread **out) {
    if (out) *out = nullptr;
    if (!entry) return INVALID_ARGUMENT;
    // Loaded once into a local, so a change to null by another thread cannot fall between the test
    // and the call.
    if (kx_thread_create_hook hook = g_create_hook.load(std::memory_order_acquire)) {
        i32 rc = hook(entry, stack_size, arg);
        if (rc != 0) return rc;
    }
    kx_thread *t = new (std::nothrow) kx_thread{};
    if (!t) return OUT_OF_MEMORY;
    t->entry = entry;
    t->arg = arg;
    t->detached = (out == nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0) {
        // A request of 4096 becomes 65536. The second check matters where PTHREAD_STACK_MIN is
        // larger still: a smaller size would be refused and the default kept.
        size_t sz = stack_size < 65536 ? 65536 : stack_size;
        if (sz < (size_t)PTHREAD_STACK_MIN) sz = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, sz);
    }
    if (t->detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A detached thread frees t itself, possibly before pthread_create returns:
    // the id goes to a local first.
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, thread_trampoline, t);
    pthread_attr_destroy(&attr);
    // The trampoline never ran, so even a detached record still belongs to this function; *out is
    // still null.
    if (rc != 0) {
        delete t;
        return rc;
    }
    if (out) {
        t->tid = tid;
        *out = t;
    }
    return 0;
}

// The record is freed whatever pthread_join returns, so the handle must not be used again even
// after an error.
i32 kx_thread_join(kx_thread *t) {
    if (!t) return INVALID_ARGUMENT;
    int rc = pthread_join(t->tid, nullptr);
    delete t;
    return rc;
}

i32 kx_thread_release(kx_thread *t) {
    if (!t) return INVALID_ARGUMENT;
    int rc = pthread_detach(t->tid);
    delete t;
    return rc;
}

// This is the kernel's thread id, not a pthread_t, so it cannot be compared with the tid in
// kx_thread.
u32 kx_get_current_thread_id() {
    return (u32)syscall(SYS_gettid);
}

i32 kx_sleep(u32 ms) {
    timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the unslept time back into ts, so the retry sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

// ---- lock ------------------------------------------------------------------

i32 kx_lock_init(kx_lock *lock) {
    if (!lock) return INVALID_ARGUMENT;
    // Constructs the mutex in storage the caller provides, which may be raw memory;
    // kx_lock_destroy runs the destructor and leaves that storage to the caller.
    new (lock) kx_lock();
    return 0;
}
i32 kx_lock_destroy(kx_lock *lock) {
    if (!lock) return INVALID_ARGUMENT;
    lock->~kx_lock();
    return 0;
}
i32 kx_lock_enter(kx_lock *lock) {
    lock->m.lock();
    return 0;
}
i32 kx_lock_leave(kx_lock *lock) {
    lock->m.unlock();
    return 0;
}

// ---- events ------------------------------------------------------------------

// Which descriptors are manual-reset events. Small descriptors live in a flat
// table; the rare large ones in a locked set.
static const int kManualTable = 65536;
static std::atomic<u8> g_manual[kManualTable];
static std::mutex g_manual_big_lock;
static std::unordered_set<int> *g_manual_big;

// The kernel reuses descriptor numbers, so the mark is written for both kinds at creation and
// cleared at closing; a stale one would make an auto-reset event stay set after a wait.
static void mark_manual(int fd, bool manual) {
    if (fd >= 0 && fd < kManualTable) {
        g_manual[fd].store(manual ? 1 : 0, std::memory_order_release);
        return;
    }
    std::lock_guard<std::mutex> g(g_manual_big_lock);
    if (!g_manual_big) g_manual_big = new std::unordered_set<int>();
    if (manual)
        g_manual_big->insert(fd);
    else
        g_manual_big->erase(fd);
}

// A handle that was never marked counts as auto-reset.
bool kx_event_is_manual(kx_handle h) {
    if (h >= 0 && h < kManualTable) return g_manual[h].load(std::memory_order_acquire) != 0;
    std::lock_guard<std::mutex> g(g_manual_big_lock);
    return g_manual_big && g_manual_big->count(h) != 0;
}

static i32 make_eventfd(kx_handle *h) {
    // Non-blocking mode lets drain report a clear event instead of hanging; the actual waiting is
    // done in poll. One read takes the whole counter, so three sets before a wait satisfy only one
    // waiter.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return errno;
    *h = fd;
    return 0;
}

i32 kx_event_create(kx_handle *h) {
    if (!h) return INVALID_ARGUMENT;
    *h = KX_INVALID_HANDLE;
    i32 rc = make_eventfd(h);
    if (rc == 0) mark_manual(*h, false);
    return rc;
}

// Both results are the same descriptor, not a duplicate, so only one of them may be closed.
i32 kx_event_create_manual(kx_handle *h, kx_handle *copy) {
    if (!h || !copy) return INVALID_ARGUMENT;
    *h = *copy = KX_INVALID_HANDLE;
    i32 rc = make_eventfd(h);
    if (rc != 0) return rc;
    mark_manual(*h, true);
    *copy = *h;
    return 0;
}

i32 kx_event_set_handle(kx_handle h) {
    u64 one = 1;
    for (;;) {
        ssize_t n = write(h, &one, sizeof one);
        if (n == (ssize_t)sizeof one) return 0;
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: the counter is saturated, so the event is set already.
        if (n < 0 && errno == EAGAIN) return 0;
        return n < 0 ? errno : EIO;
    }
}

// Copying the leading bytes lets this accept any record that begins with a handle, such as
// kx_ui_event.
i32 kx_event_set(void *record) {
    if (!record) return INVALID_ARGUMENT;
    kx_handle h;
    std::memcpy(&h, record, sizeof h);
    return kx_event_set_handle(h);
}

// Drains the counter; 0 when something was taken, KX_WAIT_TIMEOUT when it
// was clear.
static i32 drain(kx_handle h) {
    u64 v;
    for (;;) {
        ssize_t n = read(h, &v, sizeof v);
        if (n == (ssize_t)sizeof v) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return KX_WAIT_TIMEOUT;
        return n < 0 ? errno : EIO;
    }
}

// Resetting an event that is already clear counts as success.
i32 kx_event_reset_handle(kx_handle h) {
    i32 rc = drain(h);
    return rc == KX_WAIT_TIMEOUT ? 0 : rc;
}

i32 kx_event_try_take(kx_handle h) {
    if (kx_event_is_manual(h)) {
        // A poll with zero time-out looks at the state without reading the counter, so the event
        // stays set for other waiters.
        pollfd p{h, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n < 0) return errno;
        return n > 0 ? 0 : KX_WAIT_TIMEOUT;
    }
    return drain(h);
}

static i64 now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (i64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The deadline is fixed once, so interruptions and lost races do not lengthen the wait: with ms
// 100 and a signal after 40 ms, the next poll gets 60. Any negative ms waits without limit.
i32 kx_event_wait_for(const kx_handle *hp, i32 ms) {
    if (!hp || *hp < 0) return INVALID_ARGUMENT;
    kx_handle h = *hp;
    bool manual = kx_event_is_manual(h);
    i64 deadline = ms < 0 ? 0 : now_ms() + ms;
    for (;;) {
        int wait = -1;
        if (ms >= 0) {
            i64 left = deadline - now_ms();
            // Clamped because poll takes a negative time-out as no limit.
            wait = left < 0 ? 0 : (int)left;
        }
        pollfd p{h, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return KX_WAIT_TIMEOUT;
        if (manual) return 0;
        // Another waiter may have consumed it first: then wait on.
        i32 rc = drain(h);
        if (rc == 0) return 0;
        if (rc != KX_WAIT_TIMEOUT) return rc;
        if (ms >= 0 && now_ms() >= deadline) return KX_WAIT_TIMEOUT;
    }
}

i32 kx_event_wait(const kx_handle *h) {
    return kx_event_wait_for(h, -1);
}

i32 kx_handle_close(kx_handle h) {
    if (h < 0) return INVALID_ARGUMENT;
    // Cleared before the close: afterwards another thread could get the same number for a new
    // manual event, and its mark would be wiped.
    mark_manual(h, false);
    return close(h) == 0 ? 0 : errno;
}

// Closing an already invalid handle returns 0, so a repeated call does no harm. The handle is
// invalidated even when the close reports an error.
i32 kx_event_close(kx_handle *h) {
    if (!h) return INVALID_ARGUMENT;
    if (*h < 0) return 0;
    i32 rc = kx_handle_close(*h);
    *h = KX_INVALID_HANDLE;
    return rc;
}

// ---- cond ------------------------------------------------------------------

i32 kx_cond_init(kx_cond *cond) {
    return cond ? kx_event_create(&cond->event) : INVALID_ARGUMENT;
}
i32 kx_cond_destroy(kx_cond *cond) {
    return cond ? kx_event_close(&cond->event) : INVALID_ARGUMENT;
}
// A signal with nobody waiting stays in the event and lets the next wait return at once. Several
// signals before a wait merge into one, so a woken caller must not assume one signal per free
// entry.
i32 kx_cond_signal(kx_cond *cond) {
    return kx_event_set_handle(cond->event);
}
i32 kx_cond_wait(kx_cond *cond, kx_lock *) {
    return kx_event_wait(&cond->event);
}

// ---- thread state ------------------------------------------------------------

// The word is waited on with the futex call directly: std::atomic's own wait
// has no time limit, and its notify may skip the wake-up for waiters it did not
// count itself.
static_assert(sizeof(kx_thread_state) == sizeof(u32), "the state word is one futex word");

void kx_thread_state_set(kx_thread_state *state, u32 value) {
    state->store(value, std::memory_order_release);
    // The store must come before the wake. A waiter either finds the new value when the kernel
    // compares the word with `seen`, or is already asleep and receives the wake; INT32_MAX wakes
    // all of them.
    syscall(SYS_futex, reinterpret_cast<u32 *>(state), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

u32 kx_thread_state_wait(const kx_thread_state *state, u32 seen, u32 ms) {
    timespec left{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        u32 s = state->load(std::memory_order_acquire);
        if (s != seen) return s;
        // Returns at once when the word has already moved on (EAGAIN).
        long rc = syscall(SYS_futex, const_cast<u32 *>(reinterpret_cast<const u32 *>(state)),
                          FUTEX_WAIT_PRIVATE, seen, &left, nullptr, 0);
        // A wake, a time-out and a changed word all end the step here, so the result can still
        // equal `seen` and callers have to loop.
        if (rc == 0 || errno != EINTR) return state->load(std::memory_order_acquire);
        // Interrupted: wait out what is left of the step.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s gives
        // 1000000000 - 800000000 = 200000000.
        i64 used = (i64)(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        i64 rest = (i64)ms * 1000000LL - used;
        if (rest <= 0) return state->load(std::memory_order_acquire);
        left = timespec{(time_t)(rest / 1000000000LL), (long)(rest % 1000000000LL)};
    }
}

i32 kx_thread_set_stopped(kx_thread_state *state) {
    kx_thread_state_set(state, KX_THREAD_STOPPED);
    return 0;
}

i32 kx_thread_wait_stopped_for(kx_thread_state *state, const kx_handle *event, u32 polls) {
    // Only a thread that has not begun to end is asked to stop: writing 2
    // over 3 or 4 would leave the word at 2 for good once the thread is gone.
    u32 s = state->load(std::memory_order_acquire);
    // A failed exchange reloads s, so a move from 0 to 1 is tried again, while a move to 3 or 4
    // ends the loop with nothing written.
    while ((s == KX_THREAD_STARTING || s == KX_THREAD_RUNNING) &&
           !state->compare_exchange_weak(s, KX_THREAD_STOP_REQUESTED, std::memory_order_acq_rel)) {
    }
    // Each poll is a step of at most 20 ms that ends early when the word
    // changes, so the wait stays within polls x 20 ms and ends as soon as the
    // thread writes 4.
    for (u32 i = 0; i < polls; ++i) {
        u32 s = state->load(std::memory_order_acquire);
        if (s == KX_THREAD_STOPPED) break;
        // Repeated in each step while the word stays 2, so a thread that uses up one wake-up and
        // goes back to sleep gets another.
        if (s == KX_THREAD_STOP_REQUESTED && event && *event >= 0) kx_event_set_handle(*event);
        kx_thread_state_wait(state, s, 20);
    }
    return 0;
}

i32 kx_thread_wait_stopped(kx_thread_state *state, const kx_handle *event) {
    // 500 steps of 20 ms bound the wait to about 10 seconds. The caller must read the word to
    // learn whether the thread really stopped.
    return kx_thread_wait_stopped_for(state, event, 500);
}

// ---- notice queue --------------------------------------------------------------

i32 kx_notice_queue_init(kx_notice_queue *q, u32 capacity) {
    if (!q) return INVALID_ARGUMENT;
    std::memset(q, 0, sizeof *q);
    // Zero is a valid descriptor, so the handles need an explicit invalid value; with that, uninit
    // can clean up after a failure at any later step.
    q->notice = q->wait_handle = KX_INVALID_HANDLE;
    if (capacity < 2) capacity = 2;
    q->guard = new (std::nothrow) std::mutex();
    if (!q->guard) return OUT_OF_MEMORY;
    void *p = nullptr;
    i32 rc = kx_malloc(capacity * (u32)sizeof(void *), &p);
    if (rc == 0) {
        q->items = static_cast<void **>(p);
        q->capacity = capacity;
        rc = kx_event_create_manual(&q->notice, &q->wait_handle);
    }
    if (rc != 0) kx_notice_queue_uninit(q);
    return rc;
}

// No other thread may still be using the queue, because the guard is deleted without being taken.
// The two handles are one descriptor, hence the single close.
i32 kx_notice_queue_uninit(kx_notice_queue *q) {
    if (!q) return INVALID_ARGUMENT;
    if (q->notice >= 0) kx_handle_close(q->notice);
    q->notice = q->wait_handle = KX_INVALID_HANDLE;
    if (q->items) kx_free(q->items);
    q->items = nullptr;
    q->capacity = q->count = q->head = 0;
    delete q->guard;
    q->guard = nullptr;
    return 0;
}

i32 kx_notice_queue_push(kx_notice_queue *q, void *item) {
    std::lock_guard<std::mutex> g(*q->guard);
    if (q->count == q->capacity) {
        // Grows by half plus one: 4 becomes 7. If the allocation fails, the old ring is untouched
        // and the item is not queued.
        u32 cap = q->capacity + q->capacity / 2 + 1;
        void *p = nullptr;
        i32 rc = kx_malloc(cap * (u32)sizeof(void *), &p);
        if (rc != 0) return rc;
        void **n = static_cast<void **>(p);
        // Unrolls the ring in queue order so that head can restart at 0: with capacity 4 and head
        // 3, old slots 3, 0, 1, 2 land in 0 to 3.
        for (u32 i = 0; i < q->count; ++i)
            n[i] = q->items[(q->head + i) % q->capacity];
        kx_free(q->items);
        q->items = n;
        q->capacity = cap;
        q->head = 0;
    }
    // The tail is derived from head and count: capacity 7, head 5 and count 3 give slot 8 % 7 = 1.
    q->items[(q->head + q->count) % q->capacity] = item;
    ++q->count;
    if (q->signalled) return 0;
    q->signalled = true;
    return kx_event_set_handle(q->notice);
}

i32 kx_notice_queue_signal(kx_notice_queue *q) {
    std::lock_guard<std::mutex> g(*q->guard);
    if (q->signalled) return 0;
    q->signalled = true;
    return kx_event_set_handle(q->notice);
}

// Caller holds the guard: the queue is empty.
static i32 reset_emptied(kx_notice_queue *q) {
    if (!q->signalled) return 0;
    // Flag and event change together under the guard; otherwise a push in between could have its
    // notice erased by the reset.
    q->signalled = false;
    return kx_event_reset_handle(q->notice);
}

// An empty queue also returns 0, so callers detect it by the null item, and a pushed null would
// look the same. An item can come with an error from resetting the notice, so check it too.
i32 kx_notice_queue_pop(kx_notice_queue *q, void **item) {
    *item = nullptr;
    std::lock_guard<std::mutex> g(*q->guard);
    if (q->count == 0) return reset_emptied(q);
    *item = q->items[q->head];
    q->head = (q->head + 1) % q->capacity;
    --q->count;
    // Reset only when nothing is left, so a set notice never hides items.
    if (q->count == 0) return reset_emptied(q);
    return 0;
}

// The count may be out of date as soon as the guard is released.
u32 kx_notice_queue_size(kx_notice_queue *q) {
    std::lock_guard<std::mutex> g(*q->guard);
    return q->count;
}

// ---- user-interface wrappers ---------------------------------------------------

struct kx_ui_lock {
    kx_lock lock;
};

kx_ui_lock *kx_ui_lock_create() {
    void *p = nullptr;
    if (kx_ui_mem_alloc((u32)sizeof(kx_ui_lock), &p) != 0 || !p) return nullptr;
    kx_ui_lock *l = static_cast<kx_ui_lock *>(p);
    kx_lock_init(&l->lock);
    return l;
}
void kx_ui_lock_destroy(kx_ui_lock *l) {
    if (!l) return;
    kx_lock_destroy(&l->lock);
    kx_ui_mem_free(l);
}
// A null lock is skipped, so the caller then proceeds without mutual exclusion.
void kx_ui_lock_enter(kx_ui_lock *l) {
    if (l) kx_lock_enter(&l->lock);
}
void kx_ui_lock_leave(kx_ui_lock *l) {
    if (l) kx_lock_leave(&l->lock);
}

kx_ui_event *kx_ui_event_create(bool manual) {
    void *p = nullptr;
    if (kx_ui_mem_alloc((u32)sizeof(kx_ui_event), &p) != 0 || !p) return nullptr;
    kx_ui_event *ev = static_cast<kx_ui_event *>(p);
    // Needed only to satisfy kx_event_create_manual; it holds the same descriptor as ev->event, so
    // dropping it leaks nothing.
    kx_handle copy;
    i32 rc = manual ? kx_event_create_manual(&ev->event, &copy) : kx_event_create(&ev->event);
    if (rc != 0) {
        kx_ui_mem_free(ev);
        return nullptr;
    }
    return ev;
}
void kx_ui_event_destroy(kx_ui_event *ev) {
    if (!ev) return;
    kx_event_close(&ev->event);
    kx_ui_mem_free(ev);
}
i32 kx_ui_event_set(kx_ui_event *ev) {
    if (!ev) return 0;
    // Relies on the handle being the first field of kx_ui_event.
    return kx_event_set(ev) != 0 ? 1 : 0;
}
