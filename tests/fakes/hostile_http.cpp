/*
 * Runs a small HTTP server on loopback whose replies can be deliberately broken. One accept thread
 * hands each connection to a detached thread, which cuts the incoming bytes into request heads,
 * records each head, has the whole reply built as one string and then sends it in pieces. Pacing,
 * holding and stopping take effect between those pieces, so they can be switched while a reply is
 * under way. The connection threads share the server object, so its destructor must outwait them.
 */
#include "tests/fakes/hostile_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace hostile_http {

namespace {

// Binds without listening, so a caller that wants connections must call listen itself. The port is
// left at zero for the kernel to choose, and getsockname reads the choice back.
int loopback_listener(u16 *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The first and last byte of "Range: bytes=a-" or "bytes=a-b"; false without one.
bool range_of(const std::string &head, size_t size, size_t *first, size_t *last) {
    // Matching from the preceding CR LF finds the header only at the start of a line; the whole
    // needle is 15 characters, which is the offset of the first digit.
    size_t at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos) return false;
    const char *p = head.c_str() + at + 15;
    char *end = nullptr;
    *first = std::strtoull(p, &end, 10);
    *last = size ? size - 1 : 0;
    // An open end such as "bytes=100-" keeps the last byte of the file, and an end past the file
    // is clamped: "bytes=0-999" on 10 bytes gives 0 to 9.
    if (end && *end == '-' && end[1] >= '0' && end[1] <= '9') {
        size_t l = std::strtoull(end + 1, nullptr, 10);
        if (l < *last) *last = l;
    }
    return true;
}

std::string path_of(const std::string &head) {
    size_t a = head.find(' ');
    size_t b = head.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos ? "/" : head.substr(a + 1, b - a - 1);
}

} // namespace

namespace {
// These are printf formats given one port argument, which entries without %u ignore; a literal
// percent sign in a new entry must be doubled.
const char *const k_bad_locations[] = {
    "/log/a\rX-Injected: yes/b.bin",
    "/log/a b.bin HTTP/1.0\x01\x7f\tX.bin",
    "/space in name.bin",
    "/tab\tname.bin",
    "/del\x7fname.bin?x=1",
    "http://127.0.0.1:%u/ctl\x02name.bin",
};
} // namespace

const size_t k_bad_location_count = sizeof k_bad_locations / sizeof k_bad_locations[0];

std::string bad_location(size_t i, u16 port) {
    char text[256];
    std::snprintf(text, sizeof text, k_bad_locations[i], (unsigned)port);
    return text;
}

// Exactly two blanks are allowed, so "GET /a b HTTP/1.1" fails with three. Bytes are compared as
// unsigned, which lets those above 0x7F pass.
bool request_line_is_clean(const std::string &head) {
    size_t end = head.find("\r\n");
    if (end == std::string::npos) return false;
    std::string line = head.substr(0, end);
    int blanks = 0;
    for (unsigned char ch : line) {
        if (ch == ' ') ++blanks;
        else if (ch < 0x21 || ch == 0x7F) return false;
    }
    size_t last = line.rfind(' ');
    return blanks == 2 && line.compare(last + 1, 7, "HTTP/1.") == 0;
}

u16 refused_port() {
    u16 port = 0;
    int fd = loopback_listener(&port);
    close(fd); // bound, never listened on, and now free: a connect is refused
    return port;
}

server::server(options o) : o_(std::move(o)) {
    if (o_.behaviour == how::size_flips) o_.second = o_.body + std::string(100000, 'f');
    listener_ = loopback_listener(&port_);
    listen(listener_, 64);
    // Started last, once the listener is ready, and from the constructor body because run() uses
    // members declared after thread_.
    thread_ = std::thread([this] { run(); });
}

server::~server() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    // Joining the accept thread first means active_ can no longer rise when the wait below begins.
    if (thread_.joinable()) thread_.join();
    close(listener_);
    // Each connection thread sees stop_ within 100 ms.
    std::unique_lock<std::mutex> lk(mu_);
    idle_.wait(lk, [this] { return active_ == 0; });
}

std::vector<std::string> server::heads() {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
}

void server::run() {
    while (!stop_) {
        pollfd pf{listener_, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lk(mu_);
            // Counted before the thread exists; if the new thread counted itself, the destructor
            // could see zero and finish while that thread was about to start.
            active_++;
        }
        // Detached: a server asked tens of thousands of times must not keep
        // a finished thread per connection.
        std::thread([this, fd] {
            serve(fd);
            close(fd);
            std::lock_guard<std::mutex> lk(mu_);
            // Notified under the lock, so the destructor cannot return and destroy idle_ while
            // this thread is still using it.
            if (--active_ == 0) idle_.notify_all();
        }).detach();
    }
}

void server::serve(int fd) {
    std::string in;
    while (!stop_) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
            pollfd pf{fd, POLLIN, 0};
            int ready = poll(&pf, 1, 100);
            if (ready < 0) return;
            if (ready == 0) continue;
            char buf[4096];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) return;
            in.append(buf, (size_t)r);
            continue;
        }
        std::string head = in.substr(0, end + 4);
        // Bytes after the head stay in the buffer, so requests sent back to back are answered in
        // turn without another read.
        in.erase(0, end + 4);
        int number = requests_++;
        {
            std::lock_guard<std::mutex> lk(mu_);
            heads_.push_back(head);
        }
        bool close_after = false;
        size_t body_at = std::string::npos, first = 0;
        std::string out = reply_for(head, number, &close_after, &body_at, &first);
        bool sent = true;
        for (size_t at = 0; sent && at < out.size() && !stop_; at += 16384) {
            size_t n = std::min<size_t>(16384, out.size() - at);
            u32 pace = pace_ms_.load();
            if (pace && at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace));
            // The file bytes this piece carries: [lo, hi).
            if (body_at != std::string::npos && at + n > body_at) {
                // With a 200-byte head and first = 1000, the opening 16384-byte piece carries file
                // bytes 1000 to 17183 and the next starts at 17184. Replies that leave body_at
                // unset are never held.
                size_t lo = first + (at > body_at ? at - body_at : 0);
                size_t hi = first + (at + n - body_at);
                // Any overlap holds the whole piece, while one ending exactly at hold_from_ goes
                // out. Checking stop_ here lets the destructor finish without a release.
                while (held_ && !stop_ && lo < hold_to_ && hi > hold_from_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sent = send_all(fd, out.data() + at, n);
        }
        if (!sent || stop_ || close_after) return;
    }
}

// number: the request's place in arrival order (0 the server's first).
std::string server::reply_for(const std::string &head, int number, bool *close_after,
                              size_t *body_at, size_t *first_at) {
    bool later = number > 0;
    char line[256];
    switch (o_.behaviour) {
    case how::not_found:
        return "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found";
    case how::empty_ok:
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n";
    case how::redirect_to:
        if (path_of(head).rfind("/r", 0) == 0)
            return "HTTP/1.1 302 Found\r\nLocation: " + o_.location +
                   "\r\nContent-Length: 0\r\n\r\n";
        break;
    case how::redirect_self:
        return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port_) +
               path_of(head) + "\r\nContent-Length: 0\r\n\r\n";
    case how::chunk_extensions: {
        *close_after = true;
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        // Sizes are written in hex, so a full chunk starts "7530;name=val". A Range header is
        // ignored here and the whole body is sent.
        for (size_t at = 0; at < o_.body.size(); at += 30000) {
            size_t n = std::min<size_t>(30000, o_.body.size() - at);
            std::snprintf(line, sizeof line, "%zx;name=val\r\n", n);
            out += line;
            out.append(o_.body, at, n);
            out += "\r\n";
        }
        return out + "0;last=1\r\n\r\n";
    }
    default: break;
    }
    bool ranged = head.find("\r\nRange: bytes=") != std::string::npos;
    // The number counts requests across all connections, so under size_flips even numbers get body
    // and odd ones second, whichever connection asks.
    const std::string &body =
        (o_.behaviour == how::size_changes && later) || (o_.behaviour == how::size_flips && number % 2 == 1)
            ? o_.second
            : o_.body;
    const std::string &extra = later && !o_.extra_later.empty() ? o_.extra_later : o_.extra;
    size_t first = 0, last = body.empty() ? 0 : body.size() - 1;
    range_of(head, body.size(), &first, &last);
    // Answered before the substr below, which throws when its start lies beyond the end of the
    // string.
    if (first >= body.size()) {
        std::snprintf(line, sizeof line,
                      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%zu\r\n"
                      "Content-Length: 0\r\n\r\n",
                      body.size());
        return line;
    }
    size_t length = last - first + 1;
    std::string out;
    if (ranged && o_.behaviour == how::part_without_range) {
        // The asked length, but always from the file's start.
        std::snprintf(line, sizeof line,
                      "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: %zu\r\n",
                      length);
        return line + extra + "\r\n" + body.substr(0, length);
    }
    if (ranged) {
        std::snprintf(line, sizeof line,
                      "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
                      "Accept-Ranges: bytes\r\nContent-Range: bytes %zu-%zu/%zu\r\n"
                      "Content-Length: %zu\r\n",
                      first, last, body.size(), length);
    } else {
        std::snprintf(line, sizeof line,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Accept-Ranges: bytes\r\nContent-Length: %zu\r\n",
                      body.size());
    }
    out = line + extra + "\r\n";
    *body_at = out.size();
    *first_at = first;
    size_t send = length;
    // Content-Length above still promises the full length: with cut at 40000, a 100000-byte reply
    // breaks off after 40000 and the connection closes. The cut counts from the start of the
    // range, and a reply that fits within it goes out whole.
    if (o_.behaviour == how::cut_short && send > o_.cut) send = o_.cut, *close_after = true;
    // Applies under any behaviour that gets this far; combined with cut_short, the smaller limit
    // wins.
    if (o_.first_cut && !later && send > o_.first_cut) send = o_.first_cut, *close_after = true;
    return out + body.substr(first, send);
}

} // namespace hostile_http
