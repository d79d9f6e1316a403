/*
 * Waits with poll() on a mixed set of event handles and sockets and turns the raw revents into at
 * most one recorded result per entry and walk. The entries, events, users and pfds arrays share
 * one index and stay packed, so highest is count - 1. The calls go in order: add, kx_poll_wait,
 * then kx_poll_next_fired from position -1 until it finds nothing, with the query functions used
 * on each index it gives. The revents carry the outcome from the wait to the walk, which clears
 * them as it passes. Nothing here locks, so callers must not use one kx_poll from two threads at
 * once.
 */
#include "base/kx_poll.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

#include "base/kx_mem.h"

i32 kx_poll_create(u32 capacity, kx_poll **out) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    if (capacity > KX_POLL_MAX) return NO_ROOM_OF_POLL;
    if (capacity == 0) return INVALID_ARGUMENT;
    // All five pointers start null and each allocation runs only while rc is 0, so the cleanup can
    // skip the blocks that were never reached.
    void *rec = nullptr, *ent = nullptr, *ev = nullptr, *us = nullptr, *pf = nullptr;
    i32 rc = kx_malloc((u32)sizeof(kx_poll), &rec);
    if (rc == 0) rc = kx_malloc(capacity * (u32)sizeof(kx_poll_entry), &ent);
    if (rc == 0) rc = kx_malloc(capacity * (u32)sizeof(i32), &ev);
    if (rc == 0) rc = kx_malloc(capacity * (u32)sizeof(void *), &us);
    if (rc == 0) rc = kx_malloc(capacity * (u32)sizeof(pollfd), &pf);
    if (rc != 0) {
        for (void *p : {rec, ent, ev, us, pf})
            if (p) kx_free(p);
        return rc;
    }
    kx_poll *p = static_cast<kx_poll *>(rec);
    p->capacity = capacity;
    p->count = 0;
    p->highest = -1;
    p->signalled = -1;
    p->entries = static_cast<kx_poll_entry *>(ent);
    p->events = static_cast<i32 *>(ev);
    p->users = static_cast<void **>(us);
    p->pfds = static_cast<pollfd *>(pf);
    // The pfds slots are not filled here: sync_pfd writes a slot when an entry is added, and
    // poll() is given no slot beyond the last entry.
    for (u32 i = 0; i < capacity; ++i) {
        p->entries[i] = kx_poll_entry{-1, 0, 0, 0, 0, 0};
        p->events[i] = -1;
        p->users[i] = nullptr;
    }
    *out = p;
    return 0;
}

i32 kx_poll_create_default(kx_poll **poll) {
    return kx_poll_create(KX_POLL_MAX, poll);
}

i32 kx_poll_destroy(kx_poll *p) {
    if (!p) return INVALID_ARGUMENT;
    kx_free(p->entries);
    kx_free(p->events);
    kx_free(p->users);
    kx_free(p->pfds);
    kx_free(p);
    return 0;
}

// Linear scan. add refuses a handle that is already present, so the first match is the only one.
static i32 find(const kx_poll *p, i32 handle) {
    for (u32 i = 0; i < p->count; ++i)
        if (p->entries[i].handle == handle) return (i32)i;
    return -1;
}

static bool is_plain(const kx_poll_entry &e) {
    return e.interest == KX_POLL_PLAIN_EVENT;
}

// Reads what select-time facts decide how readiness is reported.
static void classify_socket(kx_poll_entry &e) {
    int v = 0;
    socklen_t len = sizeof v;
    e.listening = (getsockopt(e.handle, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0 && v) ? 1 : 0;
    e.connect_pending = 0;
    if (e.listening) return;
    int type = 0;
    len = sizeof type;
    if (getsockopt(e.handle, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    // A stream socket without a peer is taken as still connecting, so its next writability is
    // reported as the connect's outcome and not as a plain write.
    if (getpeername(e.handle, reinterpret_cast<sockaddr *>(&ss), &sl) != 0 && errno == ENOTCONN)
        e.connect_pending = 1;
}

static short wanted(const kx_poll_entry &e) {
    if (is_plain(e)) return POLLIN;
    short ev = 0;
    // poll() reports POLLHUP and POLLERR unasked, but POLLRDHUP only on request; check_socket
    // needs it to notice that the peer has finished sending.
    if (e.interest & KX_POLL_IN) ev |= POLLIN | POLLRDHUP;
    if (e.interest & KX_POLL_OUT) ev |= POLLOUT;
    return ev;
}

// The platform wait's slot of entry i after the entry changed. An entry with
// no interest must not wake the wait with hang-ups.
static void sync_pfd(kx_poll *p, u32 i) {
    short ev = p->entries[i].handle >= 0 ? wanted(p->entries[i]) : 0;
    // poll() ignores a negative descriptor, whereas a valid one with no events requested would
    // still report hang-ups and errors.
    p->pfds[i] = pollfd{ev ? p->events[i] : -1, ev, 0};
}

static void apply_role(kx_poll_entry &e, u8 role) {
    e.listening = role == KX_POLL_ROLE_LISTENING ? 1 : 0;
    e.connect_pending = role == KX_POLL_ROLE_CONNECTING ? 1 : 0;
}

// Lies outside the u8 range, so no role passed to kx_poll_set_socket can be mistaken for it.
enum : i32 { kAskRole = -1 };

static i32 add(kx_poll *p, i32 handle, i16 interest, void *user, i32 role) {
    if (handle < 0) return INVALID_ARGUMENT;
    if (find(p, handle) >= 0) return POLL_ENTRY_EXISTS;
    if (p->count >= p->capacity) return NO_ROOM_OF_POLL;
    u32 i = p->count;
    kx_poll_entry &e = p->entries[i];
    e = kx_poll_entry{handle, 0, interest, 0, 0, 0};
    if (!is_plain(e)) {
        if (role == kAskRole)
            classify_socket(e);
        else
            apply_role(e, (u8)role);
    }
    p->events[i] = handle;
    p->users[i] = user;
    // Must follow the writes to the entry and to events[i], since the slot is derived from both.
    sync_pfd(p, i);
    ++p->count;
    p->highest = (i32)p->count - 1;
    return 0;
}

i32 kx_poll_add_event(kx_poll *p, kx_handle h) {
    if (!p) return INVALID_ARGUMENT;
    // The user word is the handle itself, so kx_poll_wait_events gives back the handle that fired.
    return add(p, h, KX_POLL_PLAIN_EVENT, reinterpret_cast<void *>((intptr_t)h), kAskRole);
}

i32 kx_poll_add_socket(kx_poll *p, i32 sock, i16 interest, void *user) {
    if (!p || (interest & ~(KX_POLL_IN | KX_POLL_OUT)) != 0) return INVALID_ARGUMENT;
    return add(p, sock, interest, user, kAskRole);
}

static i32 modify(kx_poll *p, i32 index, i32 sock, i16 interest, void *user, i32 role) {
    if (!p || (interest & ~(KX_POLL_IN | KX_POLL_OUT)) != 0) return INVALID_ARGUMENT;
    if (index == -1) index = find(p, sock);
    // Event entries are refused because a socket interest written over theirs would erase the mark
    // is_plain goes by.
    if (index < 0 || (u32)index >= p->count || is_plain(p->entries[index]))
        return POLL_ENTRY_EXISTS;
    kx_poll_entry &e = p->entries[index];
    // Old results are dropped and the role is set afresh, since a socket that was connecting at
    // the last call may have a peer by now.
    e.interest = interest;
    e.fired = 0;
    e.error = 0;
    if (role == kAskRole)
        classify_socket(e);
    else
        apply_role(e, (u8)role);
    p->users[index] = user;
    // This also clears revents, dropping readiness not yet reported; poll() is level-triggered, so
    // the next wait finds it again if it still holds.
    sync_pfd(p, (u32)index);
    return 0;
}

i32 kx_poll_modify_socket(kx_poll *p, i32 index, i32 sock, i16 interest, void *user) {
    return modify(p, index, sock, interest, user, kAskRole);
}

// Adds or updates in one call; the role given by the caller saves the socket queries of
// classify_socket.
i32 kx_poll_set_socket(kx_poll *p, i32 sock, i16 interest, void *user, u8 role) {
    if (!p || (interest & ~(KX_POLL_IN | KX_POLL_OUT)) != 0) return INVALID_ARGUMENT;
    i32 index = find(p, sock);
    if (index >= 0) return modify(p, index, sock, interest, user, role);
    return add(p, sock, interest, user, role);
}

i32 kx_poll_remove(kx_poll *p, i32 index, i32 handle) {
    if (!p) return INVALID_ARGUMENT;
    if (index == -1) index = find(p, handle);
    if (index < 0 || (u32)index >= p->count) return POLL_ENTRY_EXISTS;
    // The last entry fills the gap so the arrays stay packed: removing index 1 of 4 moves entry 3
    // to index 1. An index the caller kept for the last entry is stale afterwards.
    u32 last = p->count - 1;
    if ((u32)index != last) {
        p->entries[index] = p->entries[last];
        p->events[index] = p->events[last];
        p->users[index] = p->users[last];
        p->pfds[index] = p->pfds[last];
    }
    p->entries[last] = kx_poll_entry{-1, 0, 0, 0, 0, 0};
    p->events[last] = -1;
    p->users[last] = nullptr;
    p->pfds[last] = pollfd{-1, 0, 0};
    // signalled follows its entry: cleared when that entry is removed, redirected when it was the
    // one moved, so 3 becomes 1 in the case above.
    if (p->signalled == index)
        p->signalled = -1;
    else if (p->signalled == (i32)last)
        p->signalled = index;
    --p->count;
    p->highest = (i32)p->count - 1;
    return 0;
}

i32 kx_poll_wait(kx_poll *p, i32 timeout_ms) {
    if (!p) return 0;
    u32 n = (u32)(p->highest + 1);
    // Any negative time-out becomes -1 and waits without limit; 0 only checks.
    int rc = poll(p->pfds, n, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc <= 0) {
        // An interrupted wait leaves the last revents behind: nothing fired.
        for (u32 i = 0; i < n; ++i)
            p->pfds[i].revents = 0;
        return 0;
    }
    for (u32 i = 0; i < n; ++i) {
        if (p->pfds[i].revents == 0) continue;
        const kx_poll_entry &e = p->entries[i];
        // Like the platform wait, waking on an auto-reset event consumes it;
        // when another thread took it first, look further.
        if (is_plain(e) && !kx_event_is_manual(e.handle) && kx_event_try_take(e.handle) != 0)
            continue;
        // Stops at the first entry that fired. Later ones keep their revents for
        // kx_poll_next_fired, which starts here.
        p->signalled = (i32)i;
        return 1;
    }
    return 0;
}

bool kx_poll_fired(i32 index, const kx_poll *p) {
    // Looks at the raw revents, so the answer turns false once kx_poll_next_fired has passed the
    // entry.
    return p && index >= 0 && (u32)index < p->count && p->pfds[index].revents != 0;
}

i32 kx_poll_socket_error(i32 sock) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the value must be kept: a second call would not see the
    // same error.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// One check of a socket entry against what the last wait found (taken, so
// that it is reported once): records at most one network event. Returns true
// when something was recorded.
static bool check_socket(kx_poll_entry &e, pollfd &pf) {
    e.error = 0;
    short r = pf.revents;
    pf.revents = 0;
    if (e.interest == 0 || r == 0) return false;
    bool in = (e.interest & KX_POLL_IN) != 0, out = (e.interest & KX_POLL_OUT) != 0;
    auto record = [&](i16 bit) {
        // POLLERR alone is not taken as a failure: when the socket's error reads 0, the event
        // itself is recorded.
        i32 err = (r & POLLERR) ? kx_poll_socket_error(e.handle) : 0;
        if (err != 0)
            e.error = err;
        else
            e.fired |= bit;
        return true;
    };
    // poll() sets POLLNVAL for a descriptor that is not open, so this is settled before any call
    // on the handle.
    if (r & POLLNVAL) {
        e.error = SOCKET_CLOSED;
        return true;
    }
    if (in && e.listening && (r & (POLLIN | POLLERR))) return record(KX_FD_ACCEPT);
    // Must come before the read test: a failed connect raises POLLERR too, and the read branch
    // would consume the socket's error while connect_pending stayed set.
    if (out && e.connect_pending && (r & (POLLOUT | POLLERR | POLLHUP))) {
        e.connect_pending = 0;
        i32 err = kx_poll_socket_error(e.handle);
        if (err != 0)
            e.error = err;
        else
            e.fired |= KX_FD_CONNECT;
        return true;
    }
    // Reading goes before writing: with both wanted and POLLIN | POLLOUT set, only KX_FD_READ is
    // recorded, and the writability is left for the next wait to find.
    if (in && (r & (POLLIN | POLLERR))) {
        // End of stream with nothing left to read is a close, not a read;
        // with data still waiting the read is reported and the receive finds
        // the close itself.
        int avail = 0;
        // With POLLIN | POLLRDHUP, 0 bytes waiting gives SOCKET_CLOSED, while 10 bytes waiting
        // gives KX_FD_READ.
        if (!(r & POLLERR) && (r & (POLLRDHUP | POLLHUP)) &&
            ioctl(e.handle, FIONREAD, &avail) == 0 && avail == 0) {
            e.error = SOCKET_CLOSED;
            return true;
        }
        return record(KX_FD_READ);
    }
    if (out && (r & POLLOUT)) return record(KX_FD_WRITE);
    // Takes the hang-ups no branch above claimed, such as POLLHUP without POLLOUT on a connected
    // socket that only wants to write.
    if (r & (POLLHUP | POLLRDHUP | POLLERR)) {
        e.error = SOCKET_CLOSED;
        return true;
    }
    return false;
}

i32 kx_poll_next_fired(kx_poll *p, i32 *position) {
    if (!p || !position) return INVALID_ARGUMENT;
    i32 start;
    if (*position == -1) {
        if (p->signalled < 0) return NOT_FOUND_POLL_EVENT;
        // The wait left nothing to report below the signalled entry, so the walk starts there and
        // later calls go on from *position + 1.
        start = p->signalled;
    } else {
        start = *position + 1;
    }
    for (i32 i = start; i <= p->highest; ++i) {
        kx_poll_entry &e = p->entries[i];
        if (is_plain(e)) {
            // The signalled entry was taken by the wait itself; another one
            // fired in the wait (an auto-reset one is consumed, unless
            // another thread took it first).
            bool fired = *position == -1 && i == p->signalled;
            if (!fired && p->pfds[i].revents != 0)
                fired = kx_event_is_manual(e.handle) || kx_event_try_take(e.handle) == 0;
            p->pfds[i].revents = 0;
            if (fired) {
                e.fired = KX_POLL_PLAIN_EVENT;
                *position = i;
                return 0;
            }
            continue;
        }
        if (check_socket(e, p->pfds[i])) {
            *position = i;
            return 0;
        }
    }
    // The walk is over: another one started from -1 finds nothing until a new wait sets signalled.
    p->signalled = -1;
    return NOT_FOUND_POLL_EVENT;
}

// Gives back at most one user word, in out[0], even when max is larger. A time-out leaves out[0]
// untouched and also returns 0.
i32 kx_poll_wait_events(kx_poll *p, u32 max, void **out, i32 timeout_ms) {
    if (!p || !out || max == 0) return INVALID_ARGUMENT;
    if (kx_poll_wait(p, timeout_ms) == 0) return 0;
    i32 pos = -1;
    if (kx_poll_next_fired(p, &pos) == 0) out[0] = p->users[pos];
    return 0;
}

static bool valid(const kx_poll *p, i32 i) {
    return p && i >= 0 && (u32)i < p->count;
}

bool kx_poll_has_error(const kx_poll *p, i32 i) {
    return valid(p, i) && p->entries[i].error != 0;
}
i32 kx_poll_get_error(const kx_poll *p, i32 i) {
    // 0 stands both for no error and for an index out of range.
    return valid(p, i) ? p->entries[i].error : 0;
}
bool kx_poll_is_readable(const kx_poll *p, i32 i) {
    return valid(p, i) && !is_plain(p->entries[i]) &&
           (p->entries[i].fired & (KX_FD_READ | KX_FD_ACCEPT)) != 0;
}
bool kx_poll_is_writable(const kx_poll *p, i32 i) {
    // A completed connect counts as writable; a failed one shows only through the error, because
    // check_socket records one or the other.
    return valid(p, i) && !is_plain(p->entries[i]) &&
           (p->entries[i].fired & (KX_FD_WRITE | KX_FD_CONNECT)) != 0;
}
i32 kx_poll_get_user(const kx_poll *p, i32 i, void **user) {
    // *user is nulled before the index is checked, so a bad index cannot leave an old pointer in
    // it.
    if (!user) return INVALID_ARGUMENT;
    *user = nullptr;
    if (!valid(p, i)) return POLL_ENTRY_EXISTS;
    *user = p->users[i];
    return 0;
}
