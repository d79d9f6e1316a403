// A fake peer of the reliable-UDP transport on 127.0.0.1, written from the
// wire form alone (5-byte head {u32 version 59, u8 command}; SYN 6, close 7,
// keep-alive 8, ACK 17, data 18; little-endian fields), and a relay that
// loses, duplicates and reorders datagrams both ways.
//
// The fake accepts reliable-UDP connections and carries each one's byte
// stream to a TCP port on 127.0.0.1 (a stream fake such as fake_peer's
// seeder), so a peer of the stream protocol is reached over reliable UDP.
// Its sender keeps a fixed window, retransmits after a fixed time-out and on
// three duplicate acknowledgements, and takes the bitmap of held packets into
// account. Everything runs on its own thread; every wait is bounded.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_types.h"

namespace fake_udt {

std::string le16(u16 v);
std::string le32(u32 v);
u16 get16(const std::string &s, size_t at);
u32 get32(const std::string &s, size_t at);
// The ELF hash over at most 16 characters, each taken as signed.
u32 elf_hash(const std::string &id);

// Datagrams in the wire form.
std::string syn(u32 flag, u16 src, u16 dst, u32 hash, u32 seq, u32 ack, u32 window);
std::string data(u16 src, u16 dst, u32 hash, u32 seq, u32 ack, u32 window, u32 packet_no,
                 const std::string &payload);
std::string ack(u16 src, u16 dst, u32 hash, u32 window, u32 next_seq, u32 ack_seq, u32 echo,
                u32 base, u32 bits, const std::string &bitmap);
std::string short_packet(u8 command, u16 src, u16 dst, u32 hash);

// A reliable-UDP peer whose connections lead to a TCP port on 127.0.0.1.
class bridge {
  public:
    // peer_id: the 16-character id whose hash the fake's packets carry.
    bridge(const std::string &peer_id, u16 tcp_target);
    ~bridge();
    u16 port() const { return port_; }
    int connections() const { return connections_.load(); }
    u64 bytes_sent() const { return sent_bytes_.load(); } // stream bytes toward the connector
    u64 retransmits() const { return retransmits_.load(); }
    int datagrams_to_non_loopback() const { return non_loopback_.load(); }

  private:
    struct segment {
        u32 seq;
        std::string payload;
        u32 packet_no;
        u64 sent_ms;
        bool sacked;
    };
    struct conn {
        u32 addr; // network order
        u16 port; // host order
        u16 peer_id;
        u16 my_id;
        u32 my_seq;   // next sequence to send
        u32 acked;    // oldest unacknowledged
        u32 expected; // next sequence expected
        u32 echo;
        u32 peer_window;
        u32 next_packet_no = 1;
        u32 expected_packet_no = 1;
        bool established = false;
        u64 syn_sent_ms = 0;
        int tcp = -1;
        bool tcp_eof = false;
        std::string out;                 // stream bytes not yet segmented
        std::vector<segment> unacked;    // oldest first
        std::map<u32, std::string> held; // out-of-order payloads by sequence
        std::map<u32, u32> held_packets; // their packet numbers
        u32 last_ack = 0;
        int dups = 0;
        bool closed = false;
    };
    void run();
    void on_datagram(const std::string &d, u32 addr, u16 port);
    void send_to(conn &c, const std::string &d);
    void send_ack(conn &c);
    void pump(conn &c, u64 now);
    void open_tcp(conn &c);
    std::string id_;
    u32 hash_;
    u16 target_;
    int fd_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<u64> sent_bytes_{0};
    std::atomic<u64> retransmits_{0};
    std::atomic<int> non_loopback_{0};
    std::map<std::string, conn> conns_; // by address, port and the connector's id
    std::thread thread_;
};

// Between the engine and a bridge: the engine sends to port(), the relay
// passes datagrams on to the bridge and back to whoever last sent from the
// front, losing `loss` of them, duplicating `dup` and holding back `reorder`
// until the next one has gone (a fixed seed, so runs repeat).
class relay {
  public:
    relay(u16 target, double loss, double dup, double reorder, u32 seed);
    ~relay();
    u16 port() const { return port_; }
    u64 dropped() const { return dropped_.load(); }
    u64 duplicated() const { return duplicated_.load(); }
    u64 reordered() const { return reordered_.load(); }
    u64 passed(int direction) const { return passed_[direction].load(); } // 0 to target, 1 back

  private:
    void run();
    void forward(int direction, const std::string &d);
    int front_ = -1, back_ = -1;
    u16 port_ = 0, target_ = 0;
    u32 client_addr_ = 0;
    u16 client_port_ = 0;
    double loss_, dup_, reorder_;
    u32 rng_;
    std::string held_[2];
    bool holding_[2] = {false, false};
    std::atomic<bool> stop_{false};
    std::atomic<u64> dropped_{0}, duplicated_{0}, reordered_{0};
    std::atomic<u64> passed_[2] = {{0}, {0}};
    std::thread thread_;
};

} // namespace fake_udt
