// A fake peer of the P2P stream protocol on 127.0.0.1, written from the wire
// form (9-byte header {u32 version, u32 length, u8 command}, little-endian
// fields): packet writers for every command a peer sends, a bounded packet
// reader, and a seeder that serves one file to whoever connects (handshake
// reply, its ranges, unchoke, then a 107 for every 106).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_types.h"

namespace fake_peer {

// ---- writing ----

std::string le32(u32 v);
std::string le64(u64 v);
// A whole packet: header (length = body + 1) and body.
std::string packet(u32 version, u8 command, const std::string &body);
std::string handshake(u32 version, const std::string &cid, u64 size, const std::string &peer_id,
                      const std::string &address = "127.0.0.1", u32 tcp_port = 0);
std::string handshake_reply(u32 version, u8 code, const std::string &peer_id = "FAKEPEER0000000V");
// One entry per {start, length}, written with 8-byte fields.
std::string ranges(u32 version, const std::vector<std::pair<u64, u64>> &entries);
// A 107: from version 54 offset and length fields, from 58 the 25-byte trailer.
std::string data(u32 version, u64 offset, const std::string &bytes, u8 result = 0);

// ---- reading ----

struct packet_in {
    u32 version = 0;
    u32 length = 0;
    u8 command = 0;
    std::string body; // after the command byte
};
// One whole packet within ms; false on time-out, close or a header whose
// length is out of range.
bool read_packet(int fd, packet_in *out, int ms = 5000);
// True when the peer closed the connection (or reset it) within ms.
bool closed_within(int fd, int ms);
u64 body_u64(const std::string &body, size_t at);
u32 body_u32(const std::string &body, size_t at);
bool send_all(int fd, const std::string &bytes);

// A listening socket on 127.0.0.1 whose connections the test takes one by one.
class listener {
  public:
    listener();
    ~listener();
    u16 port() const { return port_; }
    int accept_one(int ms = 5000); // -1 on time-out
  private:
    int fd_ = -1;
    u16 port_ = 0;
};

// Serves `body` to every connection: answers the handshake (101 code 0),
// the 102 (its ranges: the whole file), sends 114, and answers each 106 with
// the asked bytes in 107s of at most `piece` bytes.
class seeder {
  public:
    explicit seeder(std::string body, u32 piece = 16384);
    ~seeder();
    u16 port() const { return port_; }
    u64 bytes_served() const { return served_.load(); }
    int connections() const { return connections_.load(); }
    std::vector<std::string> handshake_cids();
    // From now on every other 16 KiB unit (the odd ones) is served with its
    // bytes inverted: a peer whose data fails every block check.
    void corrupt_odd_units() { corrupt_ = true; }
    u64 corrupt_bytes_served() const { return corrupt_served_.load(); }

  private:
    void run();
    void serve(int fd);
    std::string body_;
    u32 piece_;
    int fd_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<u64> served_{0};
    std::atomic<u64> corrupt_served_{0};
    std::atomic<bool> corrupt_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> cids_;
    std::vector<std::thread> workers_;
};

} // namespace fake_peer
