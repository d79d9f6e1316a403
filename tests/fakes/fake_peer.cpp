/*
 * Builds and reads the peer protocol's packets and gives tests two loopback endpoints: a listener
 * whose connections the test drives itself, and a seeder that serves a body from its own threads.
 * A packet is a version word, a length word and a command byte, then the body, with numbers low
 * byte first. The seeder's accept thread starts a worker for each connection, which reads packets
 * and answers them with the builders here until the peer leaves or the seeder stops. The list of
 * content ids seen is shared between threads under a mutex.
 */
#include "tests/fakes/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace fake_peer {

// Shifting makes the order independent of the host: 0x80001234 becomes 34 12 00 80.
std::string le32(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string le64(u64 v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string packet(u32 version, u8 command, const std::string &body) {
    // The length counts the command byte and the body but not the two words: a 10-byte body gives
    // 11, and 19 bytes in all.
    return le32(version) + le32((u32)body.size() + 1) + std::string(1, (char)command) + body;
}

namespace {
// The fields add up with the version; version 62 gets all 46 bytes. text_from is a parameter
// because the last byte and word start at version 61 in the handshake but at 60 in its reply.
std::string ext_words(u32 version, u32 text_from) {
    std::string s;
    if (version >= 52) s += le64(0) + le64(0) + std::string(1, '\1');
    if (version >= 55) s += le32(0) + le32(0) + le32(0) + le32(0);
    if (version >= 58) s += le32(105);
    if (version >= 59) s += le32(4);
    if (version >= text_from) s += std::string(1, '\0') + le32(0);
    return s;
}
} // namespace

std::string handshake(u32 version, const std::string &cid, u64 size, const std::string &peer_id,
                      const std::string &address, u32 tcp_port) {
    // The length words 20 and 16 are fixed, so cid and peer_id must have exactly those sizes. The
    // cid starts at offset 4 + 1 + 4 = 9, where seeder::serve reads it.
    std::string b = le32(0x80001234u) + std::string(1, '\1') + le32(20) + cid + le64(size) +
                    std::string(1, '\1') + le32(16) + peer_id + le32((u32)address.size()) +
                    address + le32(tcp_port) + le32(339967) + ext_words(version, 61);
    return packet(version, 100, b);
}

std::string handshake_reply(u32 version, u8 code, const std::string &peer_id) {
    std::string b(1, (char)code);
    // A non-zero code is sent alone, without the id and the fields after it.
    if (code == 0) b += le32(16) + peer_id + le32(339967) + ext_words(version, 60);
    return packet(version, 101, b);
}

std::string ranges(u32 version, const std::vector<std::pair<u64, u64>> &entries) {
    std::string b = std::string(1, '\0') + le32((u32)entries.size());
    for (auto &e : entries)
        b += std::string(1, (char)0x88) + le64(e.first) + le64(e.second);
    return packet(version, 103, b);
}

std::string data(u32 version, u64 offset, const std::string &bytes, u8 result) {
    std::string b(1, (char)result);
    // Versions below 54 send the bytes with no offset or size. At version 62, 1000 bytes make a
    // body of 1 + 12 + 1000 + 25 = 1038.
    if (version >= 54) b += le64(offset) + le32((u32)bytes.size());
    b += bytes;
    if (version >= 58) b += std::string(25, '\0');
    return packet(version, 107, b);
}

namespace {
// Reads exactly n bytes within the deadline.
bool read_exact(int fd, char *out, size_t n, std::chrono::steady_clock::time_point end) {
    size_t got = 0;
    while (got < n) {
        // Worked out anew for each poll, so a sender that trickles bytes cannot stretch the
        // deadline.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}
} // namespace

bool read_packet(int fd, packet_in *out, int ms) {
    // One deadline covers both the head and the body.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char h[9];
    if (!read_exact(fd, h, 9, end)) return false;
    // Copies the words as they lie, which reads them correctly on a little-endian host.
    std::memcpy(&out->version, h, 4);
    std::memcpy(&out->length, h + 4, 4);
    out->command = (u8)h[8];
    // The length includes the command byte, so 0 is invalid and would wrap in the subtraction
    // below. The upper bound limits what is allocated.
    if (out->length < 1 || out->length > 65528) return false;
    out->body.assign(out->length - 1, '\0');
    return out->body.empty() || read_exact(fd, out->body.data(), out->body.size(), end);
}

bool closed_within(int fd, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Goes back to the time check, which is what ends the wait when nothing arrives.
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        // An error such as a reset counts as closed, like an orderly end; data received before
        // that is thrown away.
        if (r <= 0) return true;
    }
}

u64 body_u64(const std::string &body, size_t at) {
    u64 v = 0;
    // A field that would run past the end of the body reads as 0.
    if (at + 8 <= body.size()) std::memcpy(&v, body.data() + at, 8);
    return v;
}

u32 body_u32(const std::string &body, size_t at) {
    u32 v = 0;
    if (at + 4 <= body.size()) std::memcpy(&v, body.data() + at, 4);
    return v;
}

bool send_all(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += (size_t)r;
    }
    return true;
}

namespace {
int listen_on_loopback(u16 *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 64);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Returns -1 on a timeout or error; otherwise the caller owns the descriptor and has to close it.
int accept_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}
} // namespace

listener::listener() {
    fd_ = listen_on_loopback(&port_);
}

listener::~listener() {
    if (fd_ >= 0) close(fd_);
}

int listener::accept_one(int ms) {
    return accept_within(fd_, ms);
}

seeder::seeder(std::string body, u32 piece) : body_(std::move(body)), piece_(piece) {
    fd_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { run(); });
}

seeder::~seeder() {
    // The accept thread is joined before workers_ is walked, since run appends to it. Workers
    // waiting for a packet see stop_ within 100 ms; one in the middle of a packet may take up to
    // the 10 s limit of read_packet.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto &w : workers_)
        if (w.joinable()) w.join();
    close(fd_);
}

std::vector<std::string> seeder::handshake_cids() {
    std::lock_guard<std::mutex> g(mu_);
    return cids_;
}

void seeder::run() {
    while (!stop_) {
        int c = accept_within(fd_, 100);
        if (c < 0) continue;
        connections_++;
        // The worker owns c and closes it once serve returns. Finished threads stay in workers_
        // until the destructor joins them.
        workers_.emplace_back([this, c] {
            serve(c);
            close(c);
        });
    }
}

void seeder::serve(int fd) {
    const u32 v = 62;
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        packet_in in;
        if (!read_packet(fd, &in, 10000)) return;
        switch (in.command) {
        case 100: {
            {
                std::lock_guard<std::mutex> g(mu_);
                cids_.push_back(in.body.substr(9, 20));
            }
            if (!send_all(fd, handshake_reply(v, 0))) return;
            break;
        }
        case 102:
            if (!send_all(fd, ranges(v, {{0, body_.size()}}) + packet(v, 114, ""))) return;
            break;
        case 106: {
            u64 off = body_u64(in.body, 1), len = body_u64(in.body, 9);
            // A request at or past the end gets no answer, and the connection stays open.
            if (off >= body_.size()) break;
            // Compared by subtraction so that off + len cannot overflow. With a body of 100000,
            // offset 90000 and length 16384 are cut to 10000.
            if (len > body_.size() - off) len = body_.size() - off;
            // Each piece goes out as a packet of its own: 10000 bytes with piece_ 4096 make 4096,
            // 4096 and 1808. piece_ must not be zero.
            for (u64 at = 0; at < len; at += piece_) {
                u64 n = std::min<u64>(piece_, len - at);
                std::string bytes = body_.substr(off + at, n);
                if (corrupt_) {
                    // Inverts the bytes in every second 16384-byte block, counted from the start
                    // of the body: byte 20000 is in block 1 and changes, byte 40000 is in block 2
                    // and does not.
                    for (u64 i = 0; i < n; ++i)
                        if (((off + at + i) / 16384) % 2 == 1) bytes[i] = (char)~bytes[i];
                    // Counts the whole piece by the block of its first byte, which is exact as
                    // long as pieces do not cross a block boundary.
                    if (((off + at) / 16384) % 2 == 1) corrupt_served_ += n;
                }
                if (!send_all(fd, data(v, off + at, bytes))) return;
                served_ += n;
            }
            break;
        }
        case 108:
            if (!send_all(fd, packet(v, 109, ""))) return;
            break;
        // Other commands are ignored and the connection goes on.
        default:
            break;
        }
    }
}

} // namespace fake_peer
