#include "platform/host/instance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/host/host.h"

namespace {

int listen_fd = -1;
int socket_lock_fd = -1; // held while we own the socket's name
int folder_lock_fd = -1; // held for the program's life
int stop_pipe[2] = {-1, -1};
std::thread listener;

constexpr u32 io_timeout_ms = 5000;
constexpr u32 ui_timeout_ms = 10000;
// A frame that comes while the program is still starting (socket open, the
// window's queue not yet) is held this long for the queue.
constexpr u32 start_timeout_ms = 30000;
// The sender waits for the answer as long as the listener may take to give it.
constexpr u32 answer_timeout_ms = start_timeout_ms + ui_timeout_ms + io_timeout_ms;

u64 now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

// An exclusive lock on path, made 0600 if missing, not inherited by programs
// we start. 0 and the descriptor; 2 another process holds it; 1 on failure.
i32 take_lock(const char *path, int *out) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? 2 : 1;
    }
    *out = fd;
    return 0;
}

// Waits (bounded) until the UI's queue takes messages; false when it did not
// or the listener is being stopped.
bool wait_for_queue() {
    u64 end = now_ms() + start_timeout_ms;
    while (!host_accepting()) {
        u64 now = now_ms();
        if (now >= end) return false;
        pollfd pfd{stop_pipe[0], POLLIN, 0};
        if (poll(&pfd, 1, 20) > 0) return false;
    }
    return true;
}

i32 dir_path(char *out, u32 size) {
    const char *rt = std::getenv("XDG_RUNTIME_DIR");
    int n = rt != nullptr && *rt == '/' ? std::snprintf(out, size, "%s/brivane", rt)
                                        : std::snprintf(out, size, "/tmp/brivane-%u", (unsigned)getuid());
    return n < 0 || (u32)n >= size ? 1 : 0;
}

// Reads or writes exactly len bytes, each wait bounded.
bool io_all(int fd, void *buf, size_t len, bool reading, u32 timeout_ms = io_timeout_ms) {
    u8 *p = static_cast<u8 *>(buf);
    while (len > 0) {
        pollfd pfd{fd, (short)(reading ? POLLIN : POLLOUT), 0};
        if (poll(&pfd, 1, (int)timeout_ms) <= 0) return false;
        ssize_t n = reading ? recv(fd, p, len, 0) : send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

u32 get_u32(const u8 *b) { return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24; }
void put_u32(u8 *b, u32 v) {
    for (int i = 0; i < 4; i++) b[i] = (u8)(v >> (8 * i));
}

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

// One connection: frames until the peer closes.
void serve(int fd) {
    if (!peer_is_us(fd)) return;
    while (true) {
        u8 head[12];
        if (!io_all(fd, head, sizeof head, true)) return;
        u32 op = get_u32(head), data = get_u32(head + 4), size = get_u32(head + 8);
        if (size > INSTANCE_MAX_PAYLOAD) return;
        std::vector<u8> bytes(size);
        if (size > 0 && !io_all(fd, bytes.data(), size, true)) return;
        intptr_t result = 0;
        i32 failed;
        // Held, not refused, while the program is still starting: the socket
        // opens before the window, so a second start finds us at once.
        if ((op == HOST_WM_COPYDATA || op == INSTANCE_OP_RAISE) && !wait_for_queue()) {
            failed = 1;
        } else if (op == HOST_WM_COPYDATA) {
            host_copydata cd{data, size, bytes.data()};
            failed = host_send_from_thread(op, 0, (intptr_t)&cd, ui_timeout_ms, &result);
        } else if (op == INSTANCE_OP_RAISE) {
            failed = host_send_from_thread(op, 1, 0, ui_timeout_ms, &result);
        } else {
            failed = 1; // only the two messages above come from outside
        }
        u8 ack[4];
        put_u32(ack, failed ? 0xffffffffu : (u32)result);
        if (!io_all(fd, ack, sizeof ack, false)) return;
    }
}

void listen_loop() {
    while (true) {
        pollfd pfd[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (pfd[1].revents != 0) return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        close(fd);
    }
}

int connect_to(const sockaddr_un &addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (const sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool make_addr(sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    return instance_path(addr->sun_path, sizeof addr->sun_path) == 0;
}

} // namespace

i32 instance_path(char *out, u32 size) {
    char dir[200];
    if (dir_path(dir, sizeof dir) != 0) return 1;
    int n = std::snprintf(out, size, "%s/BRIVANE_EMBED_WINDOW", dir);
    return n < 0 || (u32)n >= size ? 1 : 0;
}

i32 instance_listen() {
    if (listen_fd >= 0) return 0;
    char dir[200];
    sockaddr_un addr;
    if (dir_path(dir, sizeof dir) != 0 || !make_addr(&addr)) return 1;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return 1;
    // The directory must be ours and closed to others, or anyone could stand
    // in for the program.
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return 1;
    if ((st.st_mode & 077) != 0 && chmod(dir, 0700) != 0) return 1;

    // Who owns the socket's name is decided by a lock beside it, so two
    // starts at one moment cannot both take a socket left by a dead
    // instance for stale and each unlink the other's.
    char lock_path[sizeof addr.sun_path + 8];
    if (std::snprintf(lock_path, sizeof lock_path, "%s.lock", addr.sun_path) >= (int)sizeof lock_path) return 1;
    i32 locked = take_lock(lock_path, &socket_lock_fd);
    if (locked != 0) return locked;
    auto give_up = [](int fd, i32 rc) {
        if (fd >= 0) close(fd);
        close(socket_lock_fd);
        socket_lock_fd = -1;
        return rc;
    };

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return give_up(-1, 1);
    // With the lock free a socket is left by an instance that is gone, unless
    // a program that knows no lock (an older build) still listens on it.
    int other = connect_to(addr);
    if (other >= 0) {
        close(other);
        return give_up(fd, 2);
    }
    unlink(addr.sun_path);
    mode_t old = umask(077);
    int rc = bind(fd, (const sockaddr *)&addr, sizeof addr);
    umask(old);
    if (rc != 0) return give_up(fd, 1);
    if (chmod(addr.sun_path, 0600) != 0 || listen(fd, 8) != 0 || pipe2(stop_pipe, O_CLOEXEC) != 0) {
        unlink(addr.sun_path);
        return give_up(fd, 1);
    }
    listen_fd = fd;
    listener = std::thread(listen_loop);
    // A program that ends through exit() without instance_stop (Xlib does so
    // when the display goes away) still stops the listener and removes the
    // socket; a joinable thread destroyed at exit would abort instead.
    static bool at_exit = std::atexit(instance_stop) == 0;
    (void)at_exit;
    return 0;
}

void instance_stop() {
    if (listen_fd < 0) return;
    char c = 1;
    (void)!write(stop_pipe[1], &c, 1);
    listener.join();
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    stop_pipe[0] = stop_pipe[1] = -1;
    close(listen_fd);
    listen_fd = -1;
    sockaddr_un addr;
    if (make_addr(&addr)) unlink(addr.sun_path);
    // The name is free for the next program only once the socket is gone.
    close(socket_lock_fd);
    socket_lock_fd = -1;
}

i32 instance_lock(const char *path) {
    if (folder_lock_fd >= 0) return 0;
    if (path == nullptr || *path == '\0') return 1;
    return take_lock(path, &folder_lock_fd);
}

void instance_unlock() {
    if (folder_lock_fd < 0) return;
    close(folder_lock_fd);
    folder_lock_fd = -1;
}

i32 instance_send(u32 op, u32 data, const void *bytes, u32 size, u32 *answer) {
    sockaddr_un addr;
    if (size > INSTANCE_MAX_PAYLOAD || !make_addr(&addr)) return 1;
    int fd = connect_to(addr);
    if (fd < 0) return 1;
    std::vector<u8> frame(12 + size);
    put_u32(&frame[0], op);
    put_u32(&frame[4], data);
    put_u32(&frame[8], size);
    if (size > 0) std::memcpy(&frame[12], bytes, size);
    u8 ack[4];
    bool ok = io_all(fd, frame.data(), frame.size(), false) && io_all(fd, ack, sizeof ack, true, answer_timeout_ms);
    close(fd);
    if (!ok) return 1;
    if (answer != nullptr) *answer = get_u32(ack);
    return 0;
}
