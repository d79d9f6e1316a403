/*
 * Runs a one-thread HTTP server and builds or opens the binary messages it carries. The thread
 * accepts a connection, takes its requests in turn, records each one and passes it to the test's
 * function, whose bytes go back unchanged. That function can open the body with open_request and
 * wrap a sealed reply in http_reply. The reply builders lay out their fields with writer and
 * finish in seal, which pads the body and encrypts it under a key drawn from the message's own
 * head.
 */
#include "tests/fakes/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/kx_aes.h"
#include "base/kx_digest.h"
#include "base/kx_time.h"

namespace fake_hub {

server::server(reply_fn fn, bool reset_all, u32 bind_addr)
    : fn_(std::move(fn)), reset_all_(reset_all) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = bind_addr;
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    // The port was left at zero for bind, so the system picked a free one, which is read back
    // here.
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    // The timeout also applies to accept, so run looks at stop_ at least every 100 ms while no
    // client comes.
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, when the listener is ready and the members run uses are constructed.
    thread_ = std::thread([this] { run(); });
}

server::~server() {
    stop_ = true;
    // Wakes an accept that is still waiting. The descriptor is closed only after the join, so its
    // number cannot be reused while run still holds it.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
}

std::vector<request> server::requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
}

std::vector<u32> server::accept_ticks() {
    std::lock_guard<std::mutex> lk(mu_);
    return ticks_;
}

void server::run() {
    while (!stop_) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        u32 tick = 0;
        kx_get_tick_ms(&tick);
        // The request gets the old value, so numbers start at 0, while the counter holds how many
        // connections were accepted, those reset below included.
        int number = connections_++;
        {
            std::lock_guard<std::mutex> lk(mu_);
            ticks_.push_back(tick);
        }
        if (reset_all_) {
            // Lingering for zero seconds makes close send a reset instead of an orderly end.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(fd);
            continue;
        }
        serve(fd, number, tick);
        close(fd);
    }
}

void server::serve(int fd, int number, u32 tick) {
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    // 30 timeouts of 100 ms in a row, about 3 s of silence, end the connection; received data
    // starts the count again.
    for (int idle = 0; !stop_ && idle < 30;) {
        size_t end = in.find("\r\n\r\n");
        // Stays npos until the whole head has arrived. A head of 80 bytes with its empty line and
        // a Content-Length of 44 then give 124; without that header the body is taken as empty.
        size_t need = std::string::npos;
        if (end != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            size_t body = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
            need = end + 4 + body;
        }
        if (need == std::string::npos || in.size() < need) {
            char buf[4096];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r == 0) return;
            if (r < 0) {
                ++idle;
                continue;
            }
            idle = 0;
            in.append(buf, (size_t)r);
            continue;
        }
        request q{in.substr(0, end + 4), in.substr(end + 4, need - end - 4), number, tick};
        // Bytes beyond this request stay in the buffer as the start of the next one.
        in.erase(0, need);
        {
            std::lock_guard<std::mutex> lk(mu_);
            seen_.push_back(q);
        }
        // Called with mu_ released, so the function may itself call requests() or accept_ticks().
        reply a = fn_(q);
        send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
        if (a.close) return;
    }
}

// The wider writers all come down to this one, low half first: u16v(4002), which is 0x0FA2,
// appends A2 and then 0F.
writer &writer::u8v(u8 v) {
    out.push_back((char)v);
    return *this;
}
writer &writer::u16v(u16 v) {
    return u8v((u8)v).u8v((u8)(v >> 8));
}
writer &writer::u32v(u32 v) {
    return u16v((u16)v).u16v((u16)(v >> 16));
}
writer &writer::u64v(u64 v) {
    return u32v((u32)v).u32v((u32)(v >> 32));
}
writer &writer::raw(const std::string &s) {
    out += s;
    return *this;
}
writer &writer::str(const std::string &s) {
    return u32v((u32)s.size()).raw(s);
}

u32 read_u32(const std::string &s, size_t at) {
    u32 v = 0;
    // Goes from the highest byte down. The cast to u8 keeps bytes above 0x7F from being
    // sign-extended; the caller must make sure four bytes are there.
    for (int i = 3; i >= 0; --i) v = v << 8 | (u8)s[at + (size_t)i];
    return v;
}

std::string key_of(const std::string &msg) {
    kx_md5_ctx md5;
    u8 key[16];
    kx_md5_init(&md5);
    // These 8 bytes are the version and sequence, which stay in clear, so the key can be derived
    // equally from a sealed and an unsealed message. The message must be at least that long.
    kx_md5_update(&md5, msg.data(), 8);
    kx_md5_final(&md5, key);
    return std::string(reinterpret_cast<char *>(key), 16);
}

std::string open(const std::string &msg) {
    // The least that can be valid is the 12-byte head and one block, as padding is always present.
    if (msg.size() < 28 || (msg.size() - 12) % 16 != 0) return "";
    kx_aes_ctx aes;
    std::string key = key_of(msg);
    kx_aes_set_key(&aes, 16, reinterpret_cast<const u8 *>(key.data()));
    std::string out = msg;
    for (size_t at = 12; at < out.size(); at += 16) {
        u8 *b = reinterpret_cast<u8 *>(&out[at]);
        kx_aes_decrypt_block(&aes, b, b);
    }
    u8 n = (u8)out.back();
    // If the last byte is 5, the last five bytes must all be 5. The returned string still begins
    // with the 12-byte head.
    if (n < 1 || n > 16) return "";
    for (size_t i = out.size() - n; i < out.size(); ++i)
        if ((u8)out[i] != n) return "";
    return out.substr(0, out.size() - n);
}

namespace {

// Encrypts everything after the 12-byte head of msg, block by block.
std::string encrypt_body(std::string msg) {
    kx_aes_ctx aes;
    std::string key = key_of(msg);
    kx_aes_set_key(&aes, 16, reinterpret_cast<const u8 *>(key.data()));
    for (size_t at = 12; at + 16 <= msg.size(); at += 16) {
        u8 *b = reinterpret_cast<u8 *>(&msg[at]);
        kx_aes_encrypt_block(&aes, b, b);
    }
    return msg;
}

} // namespace

std::string seal(u32 version, u32 sequence, const std::string &body) {
    // Gives 1 to 16 and never 0: a body of 29 bytes gains 3, one of 32 gains a whole block. The
    // length field counts the padding too.
    size_t n = 16 - body.size() % 16;
    writer w;
    w.u32v(version).u32v(sequence).u32v((u32)(body.size() + n)).raw(body);
    w.out.append(n, (char)n);
    return encrypt_body(w.out);
}

std::string seal_unpadded(u32 version, u32 sequence, const std::string &body) {
    return encrypt_body(writer().u32v(version).u32v(sequence).u32v((u32)body.size()).raw(body).out);
}

std::string http_reply(const std::string &message) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(message.size()) + "\r\n\r\n" + message;
}

opened open_request(const std::string &sealed) {
    opened o;
    std::string m = open(sealed);
    // Too short for a head and one command byte, which includes a message that failed to open. The
    // caller gets command 0 and an empty body.
    if (m.size() < 13) return o;
    o.version = read_u32(m, 0);
    o.sequence = read_u32(m, 4);
    // In version 54 the command comes after the 12-byte head, a u32 and a u16, so at 18, low byte
    // first. In other versions it is the single byte at 12.
    if (o.version == 54 && m.size() >= 20) {
        o.command = (u16)((u8)m[18] | (u8)m[19] << 8);
        o.body = m.substr(20);
    } else {
        o.command = (u8)m[12];
        o.body = m.substr(13);
    }
    return o;
}

namespace {

std::string head_a(u16 command, u8 result) {
    return writer().u32v(0).u16v(0).u16v(command).u8v(result).out;
}

std::string head_b(u8 command, u8 result) {
    return writer().u8v(command).u8v(result).out;
}

// Puts the entry's byte count in front of it, since entries differ in size with their strings.
std::string sized(const std::string &entry) {
    return writer().u32v((u32)entry.size()).raw(entry).out;
}

} // namespace

std::string server_reply(u32 seq, u8 result, const hub_file &f,
                         const std::vector<hub_server> &servers) {
    writer w;
    // Only a zero word follows the head here; f and servers are not looked at.
    if (result == 0) {
        w.u32v(0);
        return seal(54, seq, head_a(2002, 0) + w.out);
    }
    w.u64v(f.size).str(f.cid).u64v(0).u32v((u32)servers.size());
    for (const hub_server &s : servers) {
        writer e;
        e.str(s.url).str("").u32v(0).u8v(0).u32v(0).u8v(0).u8v(0).u8v(0).u32v(0).u8v(0).u32v(0)
            .u8v(0).u8v(s.cls);
        w.raw(sized(e.out));
    }
    w.u8v(0).str(f.gcid).u32v(f.block_size).u32v(f.hub_word).u8v(0).str(f.hashes);
    w.u32v(0).u32v(0).u32v(f.passed).u32v(0).u32v(0).u32v(0).u8v(0).u32v(0);
    w.u8v(0).u8v(0).u8v(0).u8v(0).u8v(0).str(f.suffix).u32v(0).u8v(0).u8v(0);
    return seal(54, seq, head_a(2002, result) + w.out);
}

std::string emule_reply(u32 seq, u8 result, u32 found, const emule_ids &ids) {
    writer w;
    // The found word is left out when result is 0, and the ids need both values to be non-zero.
    if (result) w.u32v(found);
    if (result && found)
        w.str(ids.hub_hash).str(ids.part_hashes).str(ids.cid).str(ids.gcid).u32v(0).u32v(0).u32v(
            0);
    return seal(54, seq, head_a(5002, result) + w.out);
}

std::string peer_reply(u32 seq, const std::string &cid, u64 size, const std::string &gcid,
                       const std::vector<hub_peer> &peers) {
    writer w;
    w.str(cid).u64v(size).str(gcid).u8v(0).u32v((u32)peers.size());
    // With a 16-character id the short entry has 31 bytes and the long one 38; sized writes that
    // number ahead of it.
    for (const hub_peer &p : peers) {
        writer e;
        e.str(p.id).str("").u32v(p.ip).u16v(p.tcp_port);
        // A peer with a UDP port takes the long form: UDP port, level, a
        // byte, and the capability as the low byte of a word.
        if (p.udp_port) e.u16v(p.udp_port).u8v(1).u8v(0).u32v(p.capability);
        else e.u8v(p.capability);
        w.raw(sized(e.out));
    }
    w.u32v(0).u16v(0);
    return seal(65, seq, head_b(60, 1) + w.out);
}

std::string tracker_reply(u32 seq, const std::vector<hub_peer> &peers, u32 passed) {
    writer w;
    w.u32v((u32)peers.size());
    // These entries carry no size of their own: a 16-character id makes each one 34 bytes. The
    // default capability 0x10 is sent as 0x8010.
    for (const hub_peer &p : peers)
        w.str(p.id).u32v(p.ip).u16v(p.tcp_port).u16v(p.udp_port).u8v(1).u8v(0).u32v(
            0x8000u | p.capability);
    w.u32v(0).u32v(passed).u16v(0);
    return seal(65, seq, head_b(236, 1) + w.out);
}

} // namespace fake_hub
