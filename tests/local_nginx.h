// nginx started by a test on 127.0.0.1 and a free port, serving one folder;
// stopped (bounded) when the record goes. Empty port when nginx is missing
// or does not answer within the bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace local_nginx {

inline std::string binary() {
    const char *dirs[] = {"/usr/sbin/nginx", "/usr/bin/nginx", "/sbin/nginx"};
    for (const char *d : dirs)
        if (access(d, X_OK) == 0) return d;
    return "";
}

// Loopback addresses only: 127.0.0.1 unless a test names another 127.x.y.z.
inline unsigned short free_port(const char *address = "127.0.0.1") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

inline bool answers(unsigned short port, const char *address = "127.0.0.1") {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Starts argv[0] with stdout and stderr to /dev/null; the child dies with
// the test process, even when that one aborts. Its pid, or -1.
inline pid_t spawn_quiet(std::vector<std::string> argv) {
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL when it has not gone within 2 s; reaped.
inline void stop_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

struct server {
    pid_t pid = -1;
    unsigned short port = 0;
    std::string address = "127.0.0.1"; // set before start for another loopback address
    std::string http_extra;            // set before start: lines for the http block (log_format)

    // Serves `root` from work dir `dir`; extra goes into the server block.
    // With a certificate (pem and key paths) the port speaks TLS.
    bool start(const std::string &dir, const std::string &root, const std::string &extra = "",
               const std::string &cert = "", const std::string &key = "") {
        std::string bin = binary();
        if (bin.empty()) return false;
        port = free_port(address.c_str());
        std::ofstream conf(dir + "/nginx.conf");
        conf << "worker_processes 1;\nerror_log " << dir << "/error.log;\npid " << dir
             << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
             << "access_log " << dir << "/access.log;\n"
             << http_extra << "\n"
             << "client_body_temp_path " << dir << "/tmp;\nproxy_temp_path " << dir
             << "/tmp;\nfastcgi_temp_path " << dir << "/tmp;\nuwsgi_temp_path " << dir
             << "/tmp;\nscgi_temp_path " << dir << "/tmp;\n"
             << "server { listen " << address << ":" << port << (cert.empty() ? "" : " ssl") << "; root "
             << root << ";\n";
        if (!cert.empty()) conf << "ssl_certificate " << cert << "; ssl_certificate_key " << key << ";\n";
        conf
             << extra << "\n}\n}\n";
        conf.close();
        std::vector<std::string> argv = {bin, "-p", dir, "-c", dir + "/nginx.conf", "-g",
                                         "daemon off;"};
        pid = spawn_quiet(argv);
        if (pid < 0) return false;
        for (int i = 0; i < 300; ++i) {
            if (answers(port, address.c_str())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~server() { stop_process(pid); }
};

// nginx's count of open connections (this one included) from a status page
// at /status (`location = /status { stub_status; }`), or -1.
inline int open_connections(unsigned short port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    timeval bound{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string reply;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const char ask[] = "GET /status HTTP/1.0\r\n\r\n";
        if (send(s, ask, sizeof ask - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof ask - 1)) {
            char buf[1024];
            for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, (size_t)n);
        }
    }
    close(s);
    size_t at = reply.find("Active connections:");
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 19);
}

// Waits (bounded, 10 s) until only the status query itself is open: nginx
// logs a request when it ends, and one cut short only once it sees its
// connection closed.
inline bool wait_all_closed(unsigned short port) {
    for (int i = 0; i < 1000; i++) {
        if (open_connections(port) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Lines of the access log that hold `needle`.
inline int count_lines(const std::string &path, const std::string &needle) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) n++;
    return n;
}

} // namespace local_nginx
