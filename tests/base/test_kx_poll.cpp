#include "base/kx_poll.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    void pair(int out[2]) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, out), 0);
        add(out[0]);
        add(out[1]);
    }
    int event() {
        kx_handle h;
        EXPECT_EQ(kx_event_create(&h), 0);
        return add(h);
    }
    int manual_event() {
        kx_handle h, copy;
        EXPECT_EQ(kx_event_create_manual(&h, &copy), 0);
        return add(h);
    }
    // A listening TCP socket on 127.0.0.1 with its port.
    int listener(u16 *port) {
        int s = add(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(s, 4), 0);
        socklen_t l = sizeof a;
        getsockname(s, (sockaddr *)&a, &l);
        *port = ntohs(a.sin_port);
        return s;
    }
    int connecting(u16 port, int c = -1) {
        if (c < 0) c = add(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int rc = connect(c, (sockaddr *)&a, sizeof a);
        EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
        return c;
    }
    void close_fd(int fd) {
        for (int &f : fds)
            if (f == fd) {
                close(f);
                f = -1;
            }
    }
};

struct KxPollSet : ::testing::Test {
    kx_poll *p = nullptr;
    Fds fds;
    void SetUp() override { ASSERT_EQ(kx_poll_create_default(&p), 0); }
    void TearDown() override {
        if (p) kx_poll_destroy(p);
    }
    // One wait and one check: the entry that fired, or -1.
    i32 check(i32 timeout = 1000) {
        if (kx_poll_wait(p, timeout) != 1) return -1;
        i32 pos = -1;
        return kx_poll_next_fired(p, &pos) == 0 ? pos : -1;
    }
};

// The connector may see its handshake done a moment before the listener has
// queued the connection; waits (bounded) until both are ready.
void wait_accept_and_connect(int l, int c) {
    pollfd both[2] = {{l, POLLIN, 0}, {c, POLLOUT, 0}};
    for (int i = 0; i < 1000 && !(both[0].revents && both[1].revents); ++i)
        if (poll(both, 2, 0) < 2) usleep(1000);
}

void *tag(intptr_t v) {
    return reinterpret_cast<void *>(v);
}

TEST(KxPoll, CapacityIsAtMost64) {
    kx_poll *p = reinterpret_cast<kx_poll *>(tag(1)); // must come back null
    EXPECT_EQ(kx_poll_create(65, &p), NO_ROOM_OF_POLL);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(kx_poll_create(64, &p), 0);
    EXPECT_EQ(p->capacity, 64u);
    EXPECT_EQ(p->highest, -1);
    kx_poll_destroy(p);
}

TEST_F(KxPollSet, FullSetAndDuplicatesAreRefusedWithoutChange) {
    std::vector<int> evs;
    for (int i = 0; i < 64; ++i) {
        evs.push_back(fds.event());
        ASSERT_EQ(kx_poll_add_event(p, evs.back()), 0);
    }
    EXPECT_EQ(p->highest, 63);
    EXPECT_EQ(kx_poll_add_event(p, fds.event()), NO_ROOM_OF_POLL);
    ASSERT_EQ(kx_poll_remove(p, -1, evs[10]), 0);
    // Same handle again, as an event or as a socket.
    EXPECT_EQ(kx_poll_add_event(p, evs[5]), POLL_ENTRY_EXISTS);
    EXPECT_EQ(kx_poll_add_socket(p, evs[5], KX_POLL_IN, nullptr), POLL_ENTRY_EXISTS);
    EXPECT_EQ(p->count, 63u);
    EXPECT_EQ(kx_poll_remove(p, -1, evs[10]), POLL_ENTRY_EXISTS);
    EXPECT_EQ(kx_poll_modify_socket(p, -1, evs[10], KX_POLL_IN, nullptr), POLL_ENTRY_EXISTS);
}

TEST_F(KxPollSet, RemoveMovesTheLastEntryIntoTheHole) {
    int a[2], b[2], c[2];
    fds.pair(a);
    fds.pair(b);
    fds.pair(c);
    ASSERT_EQ(kx_poll_add_socket(p, a[0], KX_POLL_IN, tag(10)), 0);
    ASSERT_EQ(kx_poll_add_socket(p, b[0], KX_POLL_IN, tag(11)), 0);
    ASSERT_EQ(kx_poll_add_socket(p, c[0], KX_POLL_OUT, tag(12)), 0);
    ASSERT_EQ(kx_poll_remove(p, 0, a[0]), 0);
    EXPECT_EQ(p->count, 2u);
    EXPECT_EQ(p->highest, 1);
    EXPECT_EQ(p->entries[0].handle, c[0]);
    EXPECT_EQ(p->events[0], c[0]);
    EXPECT_EQ(p->entries[0].interest, KX_POLL_OUT);
    void *u = nullptr;
    EXPECT_EQ(kx_poll_get_user(p, 0, &u), 0);
    EXPECT_EQ(u, tag(12));
    EXPECT_EQ(p->entries[2].handle, -1);
    // The moved entry still works where it now stands.
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(kx_poll_is_writable(p, 0));
}

// What one check reports for each kind of readiness, in the order
// accept, connect, read, write, close, one event per check.
TEST_F(KxPollSet, FiredBitsFollowThePriorityOrderOnePerCheck) {
    // read and write both ready: read wins this check; write is not recorded.
    int s[2];
    fds.pair(s);
    ASSERT_EQ(write(s[1], "x", 1), 1);
    ASSERT_EQ(kx_poll_add_socket(p, s[0], KX_POLL_IN | KX_POLL_OUT, tag(1)), 0);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].fired, KX_FD_READ);
    EXPECT_EQ(p->entries[0].error, 0);

    // Data followed by the peer's close: the check reports the read only.
    fds.close_fd(s[1]);
    ASSERT_EQ(kx_poll_modify_socket(p, -1, s[0], KX_POLL_IN, tag(2)), 0);
    EXPECT_EQ(p->entries[0].fired, 0);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].fired, KX_FD_READ);
    EXPECT_EQ(p->entries[0].error, 0);
    // Once the data is taken, the close is what is left.
    char buf[4];
    ASSERT_EQ(read(s[0], buf, sizeof buf), 1);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].error, SOCKET_CLOSED);
    EXPECT_EQ(p->entries[0].fired, KX_FD_READ); // bits accumulate until modified
    ASSERT_EQ(kx_poll_remove(p, 0, -1), 0);

    // accept on a listener; connect, then write, on the connecting side.
    u16 port = 0;
    int l = fds.listener(&port);
    // Selected before its connect starts, as the reactor does.
    int c = fds.add(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(kx_poll_add_socket(p, l, KX_POLL_IN, tag(3)), 0);
    ASSERT_EQ(kx_poll_add_socket(p, c, KX_POLL_OUT, tag(4)), 0);
    fds.connecting(port, c);
    wait_accept_and_connect(l, c);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].fired, KX_FD_ACCEPT);
    EXPECT_TRUE(kx_poll_is_readable(p, 0));
    i32 pos = 0;
    ASSERT_EQ(kx_poll_next_fired(p, &pos), 0);
    ASSERT_EQ(pos, 1);
    EXPECT_EQ(p->entries[1].fired, KX_FD_CONNECT);
    EXPECT_TRUE(kx_poll_is_writable(p, 1));
    EXPECT_EQ(kx_poll_next_fired(p, &pos), NOT_FOUND_POLL_EVENT);
    EXPECT_EQ(p->signalled, -1);
    ASSERT_EQ(kx_poll_remove(p, 0, -1), 0); // the connecting socket moves to 0
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].fired, KX_FD_CONNECT | KX_FD_WRITE);
}

// A caller that knows a socket's role gives it (no system call per change):
// the role, not the socket, decides what readiness is reported as. What the
// last wait found reads as fired until the entry changes.
TEST_F(KxPollSet, RolesGivenByTheCallerDecideWhatReadinessMeans) {
    u16 port = 0;
    int l = fds.listener(&port);
    int c = fds.add(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(kx_poll_set_socket(p, l, KX_POLL_IN, tag(1), KX_POLL_ROLE_LISTENING), 0);
    ASSERT_EQ(kx_poll_set_socket(p, c, KX_POLL_OUT, tag(2), KX_POLL_ROLE_CONNECTING), 0);
    fds.connecting(port, c);
    wait_accept_and_connect(l, c);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].fired, KX_FD_ACCEPT);
    EXPECT_TRUE(kx_poll_fired(1, p)); // not checked yet
    i32 pos = 0;
    ASSERT_EQ(kx_poll_next_fired(p, &pos), 0);
    EXPECT_EQ(p->entries[1].fired, KX_FD_CONNECT);

    // The same connected socket given as a data socket: plain writability.
    ASSERT_EQ(kx_poll_set_socket(p, c, KX_POLL_OUT, tag(3), KX_POLL_ROLE_DATA), 0);
    EXPECT_EQ(p->count, 2u); // modified in place, not added again
    EXPECT_FALSE(kx_poll_fired(1, p));
    ASSERT_EQ(kx_poll_remove(p, 0, -1), 0);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].fired, KX_FD_WRITE);
    void *user = nullptr;
    ASSERT_EQ(kx_poll_get_user(p, 0, &user), 0);
    EXPECT_EQ(user, tag(3));
    // Without interest the entry never wakes the wait.
    ASSERT_EQ(kx_poll_set_socket(p, c, 0, tag(3), KX_POLL_ROLE_DATA), 0);
    EXPECT_EQ(kx_poll_wait(p, 20), 0);
    EXPECT_FALSE(kx_poll_fired(0, p));
}

TEST_F(KxPollSet, SocketErrorsAreRecordedWithoutAFiredBit) {
    // A refused connect: the connect event carries the error.
    u16 port = 0;
    int l = fds.listener(&port);
    fds.close_fd(l);
    int c = fds.add(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(kx_poll_add_socket(p, c, KX_POLL_OUT, nullptr), 0);
    fds.connecting(port, c);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].error, ECONNREFUSED);
    EXPECT_EQ(p->entries[0].fired, 0);
    EXPECT_TRUE(kx_poll_has_error(p, 0));
    ASSERT_EQ(kx_poll_remove(p, 0, -1), 0);

    // A reset connection: the read event carries the error.
    int l2 = fds.listener(&port);
    int c2 = fds.connecting(port);
    int srv = -1;
    for (int i = 0; i < 200 && srv < 0; ++i) {
        srv = accept(l2, nullptr, nullptr);
        if (srv < 0) usleep(1000);
    }
    ASSERT_GE(srv, 0);
    linger lg{1, 0};
    setsockopt(srv, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(srv); // sends a reset
    ASSERT_EQ(kx_poll_add_socket(p, c2, KX_POLL_IN, nullptr), 0);
    ASSERT_EQ(check(), 0);
    EXPECT_EQ(p->entries[0].error, ECONNRESET);
    EXPECT_EQ(p->entries[0].fired, 0);
}

TEST_F(KxPollSet, PlainEventsAndTheLowestFiredEntry) {
    int e0 = fds.event(), e1 = fds.manual_event(), e2 = fds.event();
    ASSERT_EQ(kx_poll_add_event(p, e0), 0);
    ASSERT_EQ(kx_poll_add_event(p, e1), 0);
    ASSERT_EQ(kx_poll_add_event(p, e2), 0);

    // Nothing fired: 0, and no user value written.
    void *out[1] = {tag(77)};
    EXPECT_EQ(kx_poll_wait_events(p, 1, out, 20), 0);
    EXPECT_EQ(out[0], tag(77));

    kx_event_set_handle(e2);
    kx_event_set_handle(e1);
    EXPECT_EQ(kx_poll_wait_events(p, 1, out, 1000), 0);
    EXPECT_EQ(out[0], tag(e1)); // lowest fired; a plain event's user value is its handle
    EXPECT_EQ(p->entries[1].fired, KX_POLL_PLAIN_EVENT);
    // The manual event stays set; the auto-reset one is taken by the walk.
    i32 pos = 1;
    ASSERT_EQ(kx_poll_next_fired(p, &pos), 0);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(kx_event_try_take(e2), KX_WAIT_TIMEOUT);
    EXPECT_EQ(kx_event_try_take(e1), 0);
    // The auto-reset event that wakes a wait is consumed by it.
    kx_event_reset_handle(e1);
    kx_event_set_handle(e0);
    EXPECT_EQ(kx_poll_wait(p, 1000), 1);
    EXPECT_EQ(p->signalled, 0);
    EXPECT_EQ(kx_poll_wait(p, 0), 0);
}

} // namespace
