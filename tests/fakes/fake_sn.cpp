/*
 * Answers and forwards peer-network datagrams from a single UDP socket, and builds those datagrams
 * field by field. A thread started by the constructor receives each datagram, records it under
 * lock_ and then reacts according to its command byte. Registrations fill the peer table that
 * lookups, punch requests and broker requests search later, so a target has to register before
 * anything can reach it. The test's own thread reads the same records through the locked
 * accessors, or sends datagrams of its own through the same socket.
 */
#include "tests/fakes/fake_sn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace fake_sn {

namespace {
const std::string SN_ID = "FAKESUPERNODE01V";

u16 get16(const std::string &s, size_t at) {
    // A datagram too short for the field reads as 0; get32 does the same, so run() needs no length
    // check per command.
    return at + 2 <= s.size() ? (u16)((u8)s[at] | ((u8)s[at + 1] << 8)) : 0;
}
u32 get32(const std::string &s, size_t at) {
    u32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | (at + 4 <= s.size() ? (u8)s[at + i] : 0);
    return v;
}
std::string get_id(const std::string &s, size_t at) {
    // Empty unless the length word is exactly 16 and all 16 characters arrived.
    return at + 20 <= s.size() && get32(s, at) == 16 ? s.substr(at + 4, 16) : "";
}
u32 get_addr(const std::string &s, size_t at) {
    u32 v = 0;
    if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
    return v;
}
} // namespace

std::string le16(u16 v) {
    return std::string{(char)(v & 0xFF), (char)(v >> 8)};
}
std::string le32(u32 v) {
    return le16((u16)v) + le16((u16)(v >> 16));
}
std::string head(u8 command, u32 version) {
    return le32(version) + std::string(1, (char)command);
}
std::string pid(const std::string &id) {
    // Cutting and padding hold the field at 20 bytes, which keeps later offsets fixed: with ids at
    // 5 and 25 the next field is at 45.
    std::string t = id.substr(0, 16);
    t.resize(16, '\0');
    return le32(16) + t;
}
std::string addr(u32 a) {
    // The value already lies in memory in network order, so its bytes are copied as they are; le32
    // would reverse them on a big-endian machine.
    return std::string(reinterpret_cast<const char *>(&a), 4);
}

std::string sn_reply(u8 result, const std::string &sn_id, u32 sn_addr, u16 sn_port,
                     const std::string &wanted, u32 version) {
    std::string d = head(255, version) + std::string(1, (char)result) + le32(0) + pid(sn_id) +
                    addr(sn_addr) + le16(sn_port);
    // The size depends on the version: 36 bytes below 51, 56 at 51 and 60 from 52 on.
    if (version >= 51) d += pid(wanted);
    if (version >= 52) d += le32(0);
    return d;
}
std::string register_reply(u8 result, const std::string &sn_id, u32 sn_addr, u16 sn_port) {
    return head(254) + std::string(1, (char)result) + le16(0) + le32(1) + pid(sn_id) +
           addr(sn_addr) + le16(sn_port);
}
std::string ping_reply(const std::string &sn_id) {
    return head(253) + pid(sn_id);
}
std::string new_registration(const std::string &id) {
    return head(11) + pid(id);
}
std::string punch_reply(const std::string &requester, const std::string &target, u8 found, u32 a,
                        u16 port, u16 conn_id, u16 port2, u16 port3) {
    std::string d = head(252) + pid(requester) + pid(target) + std::string(1, (char)found);
    // A reply for an unknown target ends after the found byte, at 46 bytes; with the address part
    // it has 62.
    if (found) d += addr(a) + le16(port) + le16(conn_id) + le32(0) + le16(port2) + le16(port3);
    return d;
}
std::string punch_forward(const std::string &requester, u32 a, u16 port, u16 conn_id, u16 port2,
                          u16 port3) {
    return head(4) + pid(requester) + addr(a) + le16(port) + le16(conn_id) + le32(0) + le16(port2) +
           le16(port3);
}
std::string punch_answer(const std::string &sender, u16 conn_id) {
    return head(5) + pid(sender) + le16(0) + le16(conn_id);
}
std::string tcp_forward(u32 request_id, u32 a, u16 port) {
    return head(131) + le32(request_id) + addr(a) + le16(port);
}
std::string udp_forward(u32 request_id, u32 a, u16 port, const std::string &requester) {
    return head(135) + le32(request_id) + addr(a) + le16(port) + pid(requester);
}

// ---- server ----

server::server(u32 bind_addr) : addr_(bind_addr) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = bind_addr;
    socklen_t n = sizeof a;
    // sin_port was left 0, so the kernel picks the port and getsockname has to read it back. On
    // failure port() stays 0.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port_ = ntohs(a.sin_port);
    // Started last, because run() uses fd_ and port_ without further synchronisation.
    thread_ = std::thread([this] { run(); });
}

server::~server() {
    stop_ = true;
    // The thread has to end before fd_ is closed, since run() polls that descriptor; its 50 ms
    // poll limits how long it takes to notice stop_.
    thread_.join();
    if (fd_ >= 0) close(fd_);
}

std::vector<u8> server::commands() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

bool server::registered(const std::string &id) {
    std::lock_guard<std::mutex> g(lock_);
    // The table is keyed by the 16 characters from the wire, so pass the full id: a shorter one is
    // not padded here as pid() would do.
    return peers_.count(id.substr(0, 16)) != 0;
}

std::string server::last_request(u8 command) {
    std::lock_guard<std::mutex> g(lock_);
    // The count() test keeps operator[] from adding an empty entry for a command that never came.
    return last_.count(command) ? last_[command] : "";
}

std::vector<std::string> server::requests(u8 command) {
    std::lock_guard<std::mutex> g(lock_);
    return all_.count(command) ? all_[command] : std::vector<std::string>{};
}

std::string server::last_target(u8 command) {
    std::lock_guard<std::mutex> g(lock_);
    return targets_.count(command) ? targets_[command] : "";
}

// Looks through the whole history, so a command that arrived before the call counts too. The lock
// is released during each sleep, or run() could not record anything. With ms = 0 the loop is not
// entered and the result is false.
bool server::wait_command(u8 command, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard<std::mutex> g(lock_);
            for (u8 c : commands_)
                if (c == command) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void server::send_raw(const std::string &d, u32 to_addr, u16 to_port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = to_addr;
    to.sin_port = htons(to_port);
    send_to(d, to);
}

// Takes no lock: run() calls it while holding lock_, which is not recursive, and it reads only
// fd_.
void server::send_to(const std::string &d, const sockaddr_in &to) {
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void server::run() {
    char buf[2048];
    while (!stop_ && fd_ >= 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 5) continue;
        std::string d(buf, (size_t)n);
        u8 cmd = (u8)d[4];
        // Held until the datagram is fully handled. Once wait_command() sees a command, its target
        // and registration are therefore stored and its replies have been sent.
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(cmd);
        last_[cmd] = d;
        all_[cmd].push_back(d);
        auto find = [&](const std::string &id, sockaddr_in *out) {
            // On false *out is left untouched, so callers use target only after a true result.
            if (knows_nobody_ || !peers_.count(id)) return false;
            *out = peers_[id];
            return true;
        };
        sockaddr_in target{};
        switch (cmd) {
        case 0: { // lookup
            std::string wanted = get_id(d, 5);
            bool known = find(wanted, &target);
            send_to(sn_reply(known ? 1 : 0, SN_ID, known ? addr_ : 0, known ? port_ : 0, wanted),
                    from);
            break;
        }
        case 1: // registration: we are everybody's super node
            // A repeated registration replaces the stored address, so forwards go to the place the
            // peer last registered from.
            peers_[get_id(d, 5)] = from;
            send_to(register_reply(1, SN_ID, addr_, port_), from);
            break;
        case 2:
            send_to(ping_reply(SN_ID), from);
            break;
        case 3: { // punch request: own id, target id, u16 connection id
            std::string requester = get_id(d, 5), wanted = get_id(d, 25);
            u16 conn = get16(d, 45);
            targets_[3] = wanted;
            // The target is recorded before this test, so last_target() works with forwarding
            // switched off too.
            if (!forward_) break;
            if (!find(wanted, &target)) {
                send_to(punch_reply(requester, wanted, 0, 0, 0, 0, 0, 0), from);
                break;
            }
            u16 rp = ntohs(from.sin_port), tp = ntohs(target.sin_port);
            // Each side learns the other's UDP source port in all three port fields, with the same
            // connection id: for a requester at 40000 and a target at 50000, the target reads
            // 40000 three times and the requester 50000 three times.
            send_to(punch_forward(requester, from.sin_addr.s_addr, rp, conn, rp, rp), target);
            send_to(punch_reply(requester, wanted, 1, target.sin_addr.s_addr, tp, conn, tp, tp),
                    from);
            break;
        }
        case 130: { // request id, address, TCP port, target id
            std::string wanted = get_id(d, 15);
            targets_[130] = wanted;
            // The port comes from the packet at 13, because the TCP port differs from the UDP
            // source port. The requester is told nothing, even when the target is unknown.
            if (forward_ && find(wanted, &target))
                send_to(tcp_forward(get32(d, 5), from.sin_addr.s_addr, get16(d, 13)), target);
            break;
        }
        case 134: { // request id, address, UDP port, target id, own id
            std::string wanted = get_id(d, 15), requester = get_id(d, 35);
            targets_[134] = wanted;
            // The requester's id, at 35 behind the 20-byte target id, is passed on so that the
            // target knows who is asking.
            if (forward_ && find(wanted, &target))
                send_to(udp_forward(get32(d, 5), from.sin_addr.s_addr, get16(d, 13), requester),
                        target);
            break;
        }
        default:
            break;
        }
        (void)get_addr;
    }
}

} // namespace fake_sn
