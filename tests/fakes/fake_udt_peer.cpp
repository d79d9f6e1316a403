/*
 * Carries TCP streams over a reliable UDP protocol, and provides a UDP relay that can damage the
 * path in a repeatable way. The bridge accepts connections from UDP peers, opens one TCP
 * connection to its target for each, and copies bytes both ways with sequence numbers,
 * acknowledgements and resends. on_datagram() handles what arrives from UDP, while pump() sends
 * new data, repeats old data and closes. The relay sits between a client and a target port and
 * drops, doubles or swaps datagrams by a seeded generator. Each class does its work on one thread
 * of its own, which owns the connection or holding state.
 */
#include "tests/fakes/fake_udt_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace fake_udt {

namespace {

constexpr u32 VERSION = 59;
constexpr u32 MAX_PAYLOAD = 1407;
constexpr u32 WINDOW = 262144;
// 48 full segments, 67536 bytes: the cap on unacknowledged data even when the peer's window is
// larger.
constexpr u32 MAX_IN_FLIGHT = 48 * MAX_PAYLOAD;
constexpr u64 RTO_MS = 300;
constexpr u64 SYN_RESEND_MS = 1000;

u64 now_ms() {
    return (u64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Compares sequence numbers across the 32-bit wrap, valid while they lie less than 2^31 apart:
// after(2, 0xFFFFFFFE) is true because the difference is 4. Equal numbers give false.
bool after(u32 a, u32 b) {
    return (int32_t)(a - b) > 0;
}

std::string head(u8 command) {
    return le32(VERSION) + std::string(1, (char)command);
}

int udp_socket(u16 *port) {
    // Non-blocking, because the run loops read until recvfrom fails and would otherwise hang on an
    // empty socket.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void send_udp(int fd, const std::string &d, u32 addr, u16 port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    // The result is ignored: a failed send looks like a lost datagram.
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

bool loopback(u32 addr_network) {
    return (ntohl(addr_network) >> 24) == 127;
}

} // namespace

std::string le16(u16 v) {
    return std::string{(char)v, (char)(v >> 8)};
}

std::string le32(u32 v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = (char)(v >> (8 * i));
    return s;
}

// Neither this nor get32 checks bounds; on_datagram() tests the size before it reads a field.
u16 get16(const std::string &s, size_t at) {
    return (u16)((u8)s[at] | (u8)s[at + 1] << 8);
}

u32 get32(const std::string &s, size_t at) {
    u32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | (u8)s[at + i];
    return v;
}

// ELF hash over at most 16 characters, stopping at a NUL. The top four bits are folded back and
// cleared on every step, so the result stays below 2^28. For "AB": 0x41, then 0x410 + 0x42 =
// 0x452.
u32 elf_hash(const std::string &id) {
    u32 h = 0;
    for (size_t i = 0; i < id.size() && i < 16 && id[i]; ++i) {
        // Characters are added as signed values, so a byte of 0x80 or more lowers the sum; an
        // unsigned read would give another hash for such ids.
        h = (h << 4) + (u32)(int32_t)(signed char)id[i];
        u32 g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Comes to 33 bytes, the least that on_datagram() accepts for command 6; seq sits at 17 and window
// at 25.
std::string syn(u32 flag, u16 src, u16 dst, u32 hash, u32 seq, u32 ack, u32 window) {
    return head(6) + le32(flag) + le16(src) + le16(dst) + le32(hash) + le32(seq) + le32(ack) +
           le32(window) + le32(0);
}

std::string data(u16 src, u16 dst, u32 hash, u32 seq, u32 ack, u32 window, u32 packet_no,
                 const std::string &payload) {
    return head(18) + le16(src) + le16(dst) + le32(hash) + le32(seq) + le32(ack) + le32(window) +
           le32((u32)payload.size()) + le32(packet_no) + payload;
}

// bitmap must hold exactly (bits + 7) / 8 bytes, as on_datagram() drops an acknowledgement whose
// size disagrees with bits.
std::string ack(u16 src, u16 dst, u32 hash, u32 window, u32 next_seq, u32 ack_seq, u32 echo,
                u32 base, u32 bits, const std::string &bitmap) {
    return head(17) + le16(src) + le16(dst) + le32(hash) + le32(window) + le32(next_seq) +
           le32(ack_seq) + le32(echo) + le32(base) + le32(bits) + bitmap;
}

std::string short_packet(u8 command, u16 src, u16 dst, u32 hash) {
    return head(command) + le16(src) + le16(dst) + le32(hash);
}

// ---- bridge ----

bridge::bridge(const std::string &peer_id, u16 tcp_target)
    : id_(peer_id), hash_(elf_hash(peer_id)), target_(tcp_target) {
    fd_ = udp_socket(&port_);
    thread_ = std::thread([this] { run(); });
}

bridge::~bridge() {
    stop_ = true;
    // The thread uses conns_ without a lock, so it must have ended before the sockets are closed
    // here.
    if (thread_.joinable()) thread_.join();
    for (auto &kv : conns_)
        if (kv.second.tcp >= 0) close(kv.second.tcp);
    if (fd_ >= 0) close(fd_);
}

void bridge::send_to(conn &c, const std::string &d) {
    if (!loopback(c.addr)) {
        non_loopback_++;
        return;
    }
    send_udp(fd_, d, c.addr, c.port);
}

void bridge::send_ack(conn &c) {
    // The bitmap of held packets, from the next expected packet number on.
    u32 bits = 0;
    std::string bitmap;
    // Finds the highest held packet number, which fixes the bitmap length. With packet 5 expected
    // and 7 and 9 held, bits is 5 and the single byte is 0x20 | 0x08 = 0x28. With nothing held the
    // bitmap is empty.
    for (auto &kv : c.held_packets)
        if (after(kv.second + 1, c.expected_packet_no))
            bits = std::max(bits, kv.second - c.expected_packet_no + 1);
    // Limits the bitmap to 1000 bytes; held packets further ahead are left out of the report.
    bits = std::min<u32>(bits, 8000);
    bitmap.assign((bits + 7) / 8, '\0');
    for (auto &kv : c.held_packets) {
        // A number below the expected one wraps to a huge index and fails the test that follows.
        u32 i = kv.second - c.expected_packet_no;
        if (i < bits) bitmap[i / 8] |= (char)(0x80 >> (i % 8));
    }
    send_to(c, ack(c.my_id, c.peer_id, hash_, WINDOW, c.my_seq, c.expected, c.echo,
                   c.expected_packet_no, bits, bitmap));
}

void bridge::open_tcp(conn &c) {
    if (c.tcp >= 0) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        // A refused connection is treated like an ended stream, so pump() soon sends the peer a
        // close.
        c.tcp_eof = true;
        return;
    }
    c.tcp = fd;
}

void bridge::on_datagram(const std::string &d, u32 addr, u16 port) {
    if (d.size() < 5 || get32(d, 0) < 50) return;
    u8 command = (u8)d[4];
    u64 now = now_ms();
    if (command == 6 && d.size() >= 33) {
        u32 flag = get32(d, 5);
        u16 src = get16(d, 9);
        u32 seq = get32(d, 17);
        u32 window = get32(d, 25);
        if (flag != 0) return;
        // The peer's own connection id is part of the key, so one UDP address can carry several
        // connections.
        std::string key =
            std::to_string(addr) + ":" + std::to_string(port) + ":" + std::to_string(src);
        auto it = conns_.find(key);
        if (it == conns_.end()) {
            conn c{};
            c.addr = addr;
            c.port = port;
            c.peer_id = src;
            // Gives 1 to 65534, never 0.
            c.my_id = (u16)(1 + (std::rand() % 65534));
            u32 isn = (u32)std::rand() * 2654435761u;
            c.my_seq = isn + 1; // the SYN takes one sequence number
            c.acked = c.my_seq;
            // The peer's SYN takes a sequence number as well, so its first data byte is seq + 1.
            c.expected = seq + 1;
            c.echo = seq;
            c.peer_window = window;
            it = conns_.emplace(key, c).first;
            connections_++;
        }
        conn &c = it->second;
        // A repeated SYN finds the existing entry and gets the same sequence numbers again. Once
        // established, it is ignored.
        if (!c.established) {
            c.syn_sent_ms = now;
            send_to(c, syn(1, c.my_id, c.peer_id, hash_, c.my_seq - 1, c.expected, WINDOW));
        }
        return;
    }
    // The shortest other packet is 13 bytes: head, two ids and the hash.
    if (d.size() < 13) return;
    u16 src = get16(d, 5);
    std::string key = std::to_string(addr) + ":" + std::to_string(port) + ":" + std::to_string(src);
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    conn &c = it->second;
    if (command == 7) {
        if (c.tcp >= 0) close(c.tcp);
        // This destroys what c refers to, so nothing may touch c afterwards. Data still waiting
        // for the peer goes with it.
        conns_.erase(it);
        return;
    }
    u32 ack_seq = 0, window = 0;
    bool has_ack = false;
    if (command == 17 && d.size() >= 37) {
        window = get32(d, 13);
        ack_seq = get32(d, 21);
        u32 base = get32(d, 29);
        u32 bits = get32(d, 33);
        // Computed in 64 bits because bits comes from the wire: 0xFFFFFFFF + 7 would wrap to 6 in
        // 32 bits and pass for an empty bitmap.
        if (d.size() != 37 + ((u64)bits + 7) / 8) return;
        if (!c.established) {
            // The first acknowledgement must confirm our SYN exactly, or the connection stays half
            // open and the TCP side is not opened.
            if (ack_seq != c.my_seq) return;
            c.established = true;
            open_tcp(c);
        }
        // Reads bits in the order send_ack() writes them, highest bit first. A marked segment is
        // skipped by the resend timer but stays queued until the cumulative acknowledgement passes
        // it.
        for (u32 i = 0; i < bits; ++i)
            if ((u8)d[37 + i / 8] & (0x80 >> (i % 8)))
                for (auto &s : c.unacked)
                    if (s.packet_no == base + i) s.sacked = true;
        has_ack = true;
    } else if (command == 18 && d.size() >= 33) {
        u32 seq = get32(d, 13);
        ack_seq = get32(d, 17);
        window = get32(d, 21);
        u32 len = get32(d, 25);
        u32 packet_no = get32(d, 29);
        if (len != d.size() - 33) return;
        // Data completes the handshake too, so losing the peer's bare acknowledgement does not
        // stall the connection.
        if (!c.established) {
            c.established = true;
            open_tcp(c);
        }
        if (after(seq, c.echo)) c.echo = seq;
        if (seq == c.expected) {
            std::string stream = d.substr(33);
            c.expected += len;
            c.expected_packet_no = packet_no + 1;
            // Joins held segments that now follow on. With 1000 expected and 300 bytes held at
            // 1500 as packet 4, the arrival of 500 bytes at 1000 writes 800 bytes, and expected
            // becomes 1800 and the packet number 5. The lookup needs an exact start, so it relies
            // on resends keeping their boundaries.
            for (auto h = c.held.find(c.expected); h != c.held.end(); h = c.held.find(c.expected)) {
                stream += h->second;
                c.expected += (u32)h->second.size();
                c.expected_packet_no = c.held_packets[h->first] + 1;
                // Must come before the erase of h, whose key it uses.
                c.held_packets.erase(h->first);
                c.held.erase(h);
            }
            if (c.tcp >= 0 && !stream.empty())
                send(c.tcp, stream.data(), stream.size(), MSG_NOSIGNAL);
        } else if (after(seq, c.expected) && len) {
            c.held[seq] = d.substr(33);
            c.held_packets[seq] = packet_no;
        }
        // Old duplicates are acknowledged as well; a sender whose acknowledgement got lost would
        // otherwise go on repeating.
        send_ack(c);
        has_ack = true;
    }
    if (!has_ack || !c.established) return;
    // Cumulative acknowledgement and duplicates.
    c.peer_window = window;
    // Accepts only numbers beyond the last acknowledged one and not beyond what was sent. A
    // segment leaves the queue when its end is covered: an acknowledgement of 150 frees 100 to 149
    // but keeps a segment that starts at 150.
    if (after(ack_seq, c.acked) && !after(ack_seq, c.my_seq)) {
        while (!c.unacked.empty() &&
               !after(c.unacked.front().seq + (u32)c.unacked.front().payload.size(), ack_seq))
            c.unacked.erase(c.unacked.begin());
        c.acked = ack_seq;
        c.dups = 0;
    } else if (ack_seq == c.acked && !c.unacked.empty() && command == 17) {
        // Only bare acknowledgements count, since data packets repeat the same number as a matter
        // of course. Testing for exactly 3 resends the oldest segment once, until progress resets
        // the count.
        if (++c.dups == 3) {
            segment &s = c.unacked.front();
            // Restarts the timer, so pump() does not send the same segment again right away.
            s.sent_ms = now;
            retransmits_++;
            send_to(c, data(c.my_id, c.peer_id, hash_, s.seq, c.expected, WINDOW, s.packet_no,
                            s.payload));
        }
    }
}

void bridge::pump(conn &c, u64 now) {
    if (!c.established) {
        if (now - c.syn_sent_ms >= SYN_RESEND_MS) {
            c.syn_sent_ms = now;
            send_to(c, syn(1, c.my_id, c.peer_id, hash_, c.my_seq - 1, c.expected, WINDOW));
        }
        return;
    }
    // The next segment must fit as a whole: at the full limit of 67536 bytes, 48 segments of 1407
    // go out and the 49th waits. A peer window of 0 stops new data.
    u32 limit = std::min(c.peer_window, MAX_IN_FLIGHT);
    while (!c.out.empty() &&
           c.my_seq - c.acked + std::min<size_t>(c.out.size(), MAX_PAYLOAD) <= limit) {
        // The packet number is taken once per segment, and resends reuse it; the bitmap handling
        // matches segments by that number.
        segment s{c.my_seq, c.out.substr(0, MAX_PAYLOAD), c.next_packet_no++, now, false};
        c.out.erase(0, s.payload.size());
        send_to(c,
                data(c.my_id, c.peer_id, hash_, s.seq, c.expected, WINDOW, s.packet_no, s.payload));
        sent_bytes_ += s.payload.size();
        c.my_seq += (u32)s.payload.size();
        c.unacked.push_back(std::move(s));
    }
    int resent = 0;
    for (auto &s : c.unacked) {
        if (s.sacked || now - s.sent_ms < RTO_MS) continue;
        // At most 16 timed resends per connection and pass; the others keep their old time and are
        // due again on the next pass.
        if (++resent > 16) break;
        s.sent_ms = now;
        retransmits_++;
        send_to(c,
                data(c.my_id, c.peer_id, hash_, s.seq, c.expected, WINDOW, s.packet_no, s.payload));
    }
    // Closes only when the TCP side has ended and every byte was sent and acknowledged, so the
    // peer loses no tail. The flag keeps this to one datagram; the entry stays until the peer's
    // own close or the destructor.
    if (c.tcp_eof && c.out.empty() && c.unacked.empty() && !c.closed) {
        c.closed = true;
        send_to(c, short_packet(7, c.my_id, c.peer_id, hash_));
    }
}

void bridge::run() {
    std::vector<char> buf(65536);
    while (!stop_) {
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        // By key: a close datagram read below removes its connection.
        std::vector<std::string> owners{""};
        for (auto &kv : conns_) {
            conn &c = kv.second;
            // With 1 MiB waiting, the TCP side is no longer read, so the kernel's flow control
            // slows the target down.
            if (c.tcp >= 0 && !c.tcp_eof && c.out.size() < (1u << 20)) {
                fds.push_back({c.tcp, POLLIN, 0});
                owners.push_back(kv.first);
            }
        }
        // The 5 ms limit makes the timers in pump() run even when no socket has data.
        poll(fds.data(), fds.size(), 5);
        if (fds[0].revents & POLLIN) {
            // Bounded so that a flood of datagrams cannot keep the TCP sockets and timers waiting.
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &len);
                if (n < 0) break;
                on_datagram(std::string(buf.data(), (size_t)n), from.sin_addr.s_addr,
                            ntohs(from.sin_port));
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto it = conns_.find(owners[i]);
            // The connection may have been closed and its key reused since the poll; the
            // descriptor has to match too.
            if (it == conns_.end() || it->second.tcp != fds[i].fd) continue;
            conn *c = &it->second;
            ssize_t n = recv(c->tcp, buf.data(), buf.size(), MSG_DONTWAIT);
            // Zero means the target closed. Errors other than "nothing to read yet" end the stream
            // the same way, and what is already in out is still delivered.
            if (n > 0)
                c->out.append(buf.data(), (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                c->tcp_eof = true;
        }
        u64 now = now_ms();
        for (auto &kv : conns_)
            pump(kv.second, now);
    }
}

// ---- relay ----

relay::relay(u16 target, double loss, double dup, double reorder, u32 seed)
    : target_(target), loss_(loss), dup_(dup), reorder_(reorder), rng_(seed ? seed : 1) {
    front_ = udp_socket(&port_);
    u16 unused = 0;
    // The target sees this socket as its client, so its answers arrive here, apart from the
    // client's datagrams on front_.
    back_ = udp_socket(&unused);
    thread_ = std::thread([this] { run(); });
}

relay::~relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) close(front_);
    if (back_ >= 0) close(back_);
}

void relay::forward(int direction, const std::string &d) {
    // A xorshift step scaled to [0, 1): a rate of 0 never hits and 1 always does. The same seed
    // and the same order of datagrams give the same decisions.
    auto chance = [this] {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        return (rng_ % 1000000) / 1000000.0;
    };
    auto out = [&](const std::string &x) {
        if (direction == 0)
            send_udp(back_, x, htonl(INADDR_LOOPBACK), target_);
        else if (client_port_ && loopback(client_addr_))
            send_udp(front_, x, client_addr_, client_port_);
        passed_[direction]++;
    };
    if (chance() < loss_) {
        dropped_++;
        return;
    }
    // Holds one datagram per direction. If A is held and B passes, the order becomes B, A; if B is
    // lost, A goes on waiting.
    if (!holding_[direction] && chance() < reorder_) {
        held_[direction] = d;
        holding_[direction] = true;
        reordered_++;
        return;
    }
    out(d);
    if (chance() < dup_) {
        duplicated_++;
        out(d);
    }
    if (holding_[direction]) {
        holding_[direction] = false;
        out(held_[direction]);
    }
}

void relay::run() {
    std::vector<char> buf(65536);
    while (!stop_) {
        pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        int n = poll(fds, 2, 20);
        // Only reached after 20 ms without traffic in either direction; without it, the last
        // datagram of an exchange could stay held forever.
        if (n == 0) {
            // Nothing came after a held datagram: let it go now.
            for (int dir = 0; dir < 2; ++dir)
                if (holding_[dir]) {
                    holding_[dir] = false;
                    std::string x = held_[dir];
                    if (dir == 0)
                        send_udp(back_, x, htonl(INADDR_LOOPBACK), target_);
                    else if (client_port_ && loopback(client_addr_))
                        send_udp(front_, x, client_addr_, client_port_);
                }
            continue;
        }
        for (int dir = 0; dir < 2; ++dir) {
            if (!(fds[dir].revents & POLLIN)) continue;
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t got = recvfrom(dir == 0 ? front_ : back_, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr *>(&from), &len);
                if (got < 0) break;
                if (dir == 0) {
                    // Answers go to whoever sent last, so the relay serves one client at a time.
                    client_addr_ = from.sin_addr.s_addr;
                    client_port_ = ntohs(from.sin_port);
                }
                forward(dir, std::string(buf.data(), (size_t)got));
            }
        }
    }
}

} // namespace fake_udt
