// The fake member server: one thread, one connection at a time.
#include "tests/fakes/fake_member.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// Binds a free loopback port. If a step fails, fd_ ends as -1, so ok() is false and no thread is
// started.
fake_member_server::fake_member_server(handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

fake_member_server::~fake_member_server() {
    stop_ = true;
    // The thread sees stop_ after a poll of at most 50 ms, though a running handler has to return
    // first. The socket is closed after the join because run still polls it.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

std::vector<fake_member_request> fake_member_server::requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
}

size_t fake_member_server::count() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_.size();
}

std::vector<fake_member_request> fake_member_server::of(uint16_t command) {
    std::vector<fake_member_request> out;
    // Works on the copy requests() returns. Holding lock_ here as well would deadlock, as
    // requests() takes it and the mutex is not recursive.
    for (auto &r : requests())
        if (r.command == command) out.push_back(r);
    return out;
}

void fake_member_server::run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout leads back to the check of stop_, so waiting for a client never blocks the
        // destructor for long.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c);
        close(c);
    }
}

void fake_member_server::serve(int c) {
    std::string in;
    char buf[4096];
    // want is npos until the head is complete, then the size of the whole request: a 100-byte head
    // and a Content-Length of 20 give 120.
    size_t want = std::string::npos, head_end = 0;
    // Bounded: 5 s for the whole request.
    for (int rounds = 0; rounds < 100; rounds++) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
            head_end = end + 4;
            size_t at = in.find("Content-Length: ");
            want = head_end + (at == std::string::npos || at > end ? 0 : std::stoul(in.substr(at + 16)));
        }
        if (want != std::string::npos && in.size() >= want) break;
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            if (stop_) return;
            continue;
        }
        ssize_t r = recv(c, buf, sizeof buf, 0);
        if (r <= 0) return;
        in.append(buf, (size_t)r);
    }
    // An incomplete request is dropped: it is neither recorded nor handed to the handler.
    if (want == std::string::npos || in.size() < want) return;
    fake_member_request req{};
    if (in.rfind("GET ", 0) == 0) {
        size_t sp = in.find(' ', 4);
        std::string target = in.substr(4, sp - 4);
        size_t scheme = target.find("://");
        if (scheme != std::string::npos) {
            size_t path = target.find('/', scheme + 3);
            target = path == std::string::npos ? "/" : target.substr(path);
        }
        req.command = 0;
        req.body = target;
    } else {
        req.body = in.substr(head_end, want - head_end);
        // The command is the little-endian word at 18, so bytes A2 0F give 0x0FA2. A body under 20
        // bytes has none and is marked 0xffff.
        req.command = req.body.size() >= 20 ? (uint16_t)((uint8_t)req.body[18] | ((uint8_t)req.body[19] << 8)) : 0xffff;
    }
    {
        // Recorded before the handler runs, so a handler that calls count() finds its own request
        // included. The lock is released first, which lets it do so.
        std::lock_guard<std::mutex> hold(lock_);
        seen_.push_back(req);
    }
    std::optional<std::string> reply = handler_(req);
    // No value closes the connection unanswered, whereas an empty string is sent as a 200 reply of
    // length 0.
    if (!reply) return;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply->size()) +
                      "\r\nConnection: close\r\n\r\n" + *reply;
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
}
