// The engine's device path and its idle cost, printed one line per figure:
//  - 1 GiB from a local sender (a child process, so its CPU is not counted)
//    received through the engine thread's socket devices at 16 KiB and 256 KiB
//    per receive, beside a plain blocking recv loop on the same kind of
//    connection, same run: wall time, rate and CPU (user + system) of each,
//    and the ratio of the CPU.
//  - the wake-ups per second of the task-manager and engine threads after
//    ovk_init with no task (context switches over a few seconds).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_device.h"
#include "base/kx_engine_thread.h"
#include "base/kx_file.h"
#include "taskmgr/ovk_api.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kTotal = 1ull << 30;

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// A listening socket on 127.0.0.1 and a child process that connects to it and
// sends kTotal bytes; the accepted connection.
int start_sender(pid_t *child) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(ls, 1) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
        static char chunk[256 << 10];
        std::memset(chunk, 'd', sizeof chunk);
        for (u64 sent = 0; sent < kTotal;) {
            u64 left = kTotal - sent;
            ssize_t n = send(s, chunk, left < sizeof chunk ? left : sizeof chunk, MSG_NOSIGNAL);
            if (n <= 0) _exit(2);
            sent += (u64)n;
        }
        close(s);
        _exit(0);
    }
    // Non-blocking, as every socket of the socket layer is.
    int c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
    close(ls);
    *child = pid;
    return c;
}

struct Figure {
    double wall, cpu;
    u64 bytes;
    u64 receives;
};

void print(const char *what, u32 unit, const Figure &f) {
    std::printf("socket recv %-8s %4u KiB: %6.3f s wall, %7.1f MB/s, CPU %6.3f s, %llu receives "
                "of %.1f KiB on average\n",
                what, unit >> 10, f.wall, f.bytes / f.wall / 1e6, f.cpu,
                (unsigned long long)f.receives, f.receives ? f.bytes / 1024.0 / f.receives : 0.0);
}

Figure plain_loop(u32 unit) {
    pid_t child = 0;
    int s = start_sender(&child);
    std::vector<char> buf(unit);
    int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags & ~O_NONBLOCK); // the plain loop blocks in recv
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    u64 got = 0, receives = 0;
    for (;;) {
        ssize_t n = recv(s, buf.data(), unit, 0);
        if (n <= 0) break;
        got += (u64)n;
        ++receives;
    }
    Figure f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0, got,
             receives};
    close(s);
    waitpid(child, nullptr, 0);
    return f;
}

// Engine thread: one receive at a time, each posted from the handler of the last.
struct DeviceRun {
    u32 sock;
    u32 unit;
    u8 *buf;
    u64 got;
    u64 receives;
    std::atomic<u32> finished{0};
};
DeviceRun *g_run = nullptr;

i32 post_recv();
i32 on_recv(kx_dev_op *op, i32 result, i16, u32, u32) {
    u32 done = static_cast<kx_dev_tcp_param *>(op->param)->done;
    g_run->got += done;
    ++g_run->receives;
    if (result == 0 && done > 0 && g_run->got < kTotal && post_recv() == 0) return 0;
    g_run->finished.store(1);
    g_run->finished.notify_all();
    return 0;
}
i32 post_recv() {
    kx_dev_tcp_param p{g_run->buf, g_run->unit, 0, 1};
    kx_dev_op op{g_run->sock, 2, KX_DEV_TCP, KX_OP_TCP_RECV, 0, &p, 0};
    return kx_msg_post(&op, on_recv, 1, KX_TIMEOUT_NONE, nullptr);
}
i32 start_run(void *) {
    return post_recv();
}

Figure device_loop(u32 unit) {
    pid_t child = 0;
    int s = start_sender(&child);
    std::vector<u8> buf(unit);
    DeviceRun run;
    run.sock = (u32)s;
    run.unit = unit;
    run.buf = buf.data();
    run.got = 0;
    run.receives = 0;
    g_run = &run;
    auto t0 = Clock::now();
    double c0 = cpu_seconds();
    if (kx_msg_post_command(start_run, nullptr) != 0) {
        std::fprintf(stderr, "post_command failed\n");
        std::exit(1);
    }
    run.finished.wait(0);
    Figure f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0, run.got,
             run.receives};
    close(s);
    waitpid(child, nullptr, 0);
    return f;
}

void socket_case() {
    if (kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "engine thread did not start\n");
        std::exit(1);
    }
    for (u32 unit : {16u << 10, 256u << 10}) {
        Figure plain = plain_loop(unit);
        Figure dev = device_loop(unit);
        print("plain", unit, plain);
        print("devices", unit, dev);
        std::printf("socket recv %4u KiB: devices / plain CPU = %.2f\n", unit >> 10,
                    dev.cpu / plain.cpu);
    }
    kx_frame_thread_stop();
}

// Context switches of the threads whose name is `name`.
u64 switches_of(const char *name) {
    u64 total = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = {};
        FILE *f = std::fopen((base + "/comm").c_str(), "r");
        if (!f) continue;
        bool match = std::fgets(comm, sizeof comm, f) && std::strncmp(comm, name, std::strlen(name)) == 0;
        std::fclose(f);
        if (!match) continue;
        f = std::fopen((base + "/status").c_str(), "r");
        if (!f) continue;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long v = 0;
            if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
                std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1)
                total += v;
        }
        std::fclose(f);
    }
    closedir(d);
    return total;
}

void idle_case() {
    char tmpl[] = "/tmp/brivane_idle_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    std::string dir = std::string(tmpl) + "/";
    kx_file_set_program_dir(tmpl);
    int rc = ovk_init(dir.c_str(), (u32)dir.size());
    if (rc != 0) {
        std::printf("idle: ovk_init answered %d\n", rc);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // start-up work settles
    const char *names[] = {"brivane-taskmgr", "brivane-engine"};
    u64 before[2], after[2];
    for (int i = 0; i < 2; ++i)
        before[i] = switches_of(names[i]);
    const double seconds = 5;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int i = 0; i < 2; ++i)
        after[i] = switches_of(names[i]);
    for (int i = 0; i < 2; ++i)
        std::printf("idle wake-ups of %-15s: %.1f per second\n", names[i],
                    (double)(after[i] - before[i]) / seconds);
    ovk_uninit();
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    (void)!std::system(cmd.c_str());
}

} // namespace

int main(int argc, char **argv) {
    bool sockets = true, idle = true;
    if (argc > 1) {
        sockets = std::strcmp(argv[1], "sockets") == 0;
        idle = std::strcmp(argv[1], "idle") == 0;
    }
    if (sockets) socket_case();
    if (idle) idle_case();
    return 0;
}
