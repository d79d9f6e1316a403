// A fake net server and super node of the peer network, written from the
// UDP wire form alone (5-byte head {u32 version, u8 command}; peer ids as
// u32 16 + 16 characters; IPv4 addresses as 4 bytes in network order; other
// integers little-endian), and builders of the datagrams they send.
//
// The server answers lookups (0 -> 255) for the peers registered with it,
// registrations (1 -> 254, naming itself as the super node) and pings
// (2 -> 253), and forwards NAT-traversal requests to the registered target:
// a punch request (3) as 4 to the target and 252 to the requester, a
// TCP-broker request (130) as 131 and a UDP-broker request (134) as 135. The
// address it forwards for a requester is the one the datagram came from.
// It sends only to addresses that datagrams came from. Own thread; every
// wait is bounded.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_types.h"

namespace fake_sn {

std::string le16(u16 v);
std::string le32(u32 v);
std::string head(u8 command, u32 version = 59);
std::string pid(const std::string &id); // u32 16 + 16 characters (padded with NULs)
std::string addr(u32 network_order);

std::string sn_reply(u8 result, const std::string &sn_id, u32 sn_addr, u16 sn_port,
                     const std::string &wanted, u32 version = 59);                         // 255
std::string register_reply(u8 result, const std::string &sn_id, u32 sn_addr, u16 sn_port); // 254
std::string ping_reply(const std::string &sn_id);                                          // 253
std::string new_registration(const std::string &id);                                       // 11
std::string punch_reply(const std::string &requester, const std::string &target, u8 found, u32 a,
                        u16 port, u16 conn_id, u16 port2, u16 port3); // 252
std::string punch_forward(const std::string &requester, u32 a, u16 port, u16 conn_id, u16 port2,
                          u16 port3);                                                   // 4
std::string punch_answer(const std::string &sender, u16 conn_id);                       // 5
std::string tcp_forward(u32 request_id, u32 a, u16 port);                               // 131
std::string udp_forward(u32 request_id, u32 a, u16 port, const std::string &requester); // 135

class server {
  public:
    // Bound to bind_addr (network order; 127.0.0.1 by default), a free port.
    explicit server(u32 bind_addr = htonl(0x7F000001));
    ~server();
    u16 port() const { return port_; }
    // While set, lookups and punch requests find nobody.
    void set_knows_nobody(bool v) { knows_nobody_ = v; }
    // While cleared, punch and broker requests (3, 130, 134) are kept but
    // neither forwarded nor answered: the test plays the rest itself.
    void set_forward(bool v) { forward_ = v; }
    // The last datagram received of a command; empty when none.
    std::string last_request(u8 command);
    // Every datagram received of a command, in order.
    std::vector<std::string> requests(u8 command);
    // Commands received, in order.
    std::vector<u8> commands();
    bool registered(const std::string &id);
    // Waits (bounded) until a command arrived; false on time-out.
    bool wait_command(u8 command, int ms);
    // The target peer id of the last request of the given command (3, 130, 134).
    std::string last_target(u8 command);
    // Sends a datagram of the test's own from the server's socket.
    void send_raw(const std::string &d, u32 to_addr, u16 to_port);

  private:
    void run();
    void send_to(const std::string &d, const sockaddr_in &to);
    int fd_ = -1;
    u16 port_ = 0;
    u32 addr_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> knows_nobody_{false};
    std::atomic<bool> forward_{true};
    std::map<u8, std::string> last_;
    std::map<u8, std::vector<std::string>> all_;
    std::mutex lock_;
    std::vector<u8> commands_;
    std::map<u8, std::string> targets_;
    std::map<std::string, sockaddr_in> peers_;
    std::thread thread_;
};

} // namespace fake_sn
