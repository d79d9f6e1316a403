// A fake resource-query hub on 127.0.0.1: it reads HTTP requests (a head and
// the body its Content-Length announces) on one connection after another and
// answers each with bytes a function of the test makes. It speaks the hub
// message format from its own side: it opens a request's body and seals a
// reply with the per-message key (MD5 of the first 8 bytes, AES-128-ECB,
// padding bytes of value n), written here from the wire form, not from the
// client's code.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_types.h"

namespace fake_hub {

struct request {
    std::string head;  // up to and with the empty line
    std::string body;  // as sent (the hub message, still sealed)
    int connection;    // 0-based
    u32 tick;          // kx_get_tick_ms when the connection was accepted
};

struct reply {
    std::string bytes;
    bool close = true; // end the connection afterwards
};
typedef std::function<reply(const request &)> reply_fn;

class server {
  public:
    // reset_all: every connection is reset at once, before anything is read.
    // bind_addr (network order): 127.0.0.1 unless a test in a network
    // namespace of its own names the namespace's address.
    explicit server(reply_fn fn, bool reset_all = false, u32 bind_addr = htonl(0x7F000001));
    ~server();
    u16 port() const { return port_; }
    std::vector<request> requests();
    int connections() const { return connections_.load(); }
    std::vector<u32> accept_ticks();

  private:
    void run();
    void serve(int fd, int number, u32 tick);
    reply_fn fn_;
    bool reset_all_;
    int listener_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<request> seen_;
    std::vector<u32> ticks_;
};

// ---- the message format, from the hub's side ----

// Little-endian writer of message fields.
struct writer {
    std::string out;
    writer &u8v(u8 v);
    writer &u16v(u16 v);
    writer &u32v(u32 v);
    writer &u64v(u64 v);
    writer &raw(const std::string &s);
    writer &str(const std::string &s); // u32 length and bytes
};

u32 read_u32(const std::string &s, size_t at);
// The hub's key for a message: MD5 of its first 8 bytes.
std::string key_of(const std::string &msg);
// Decrypts the body after the 12-byte head and strips the padding; empty
// when the padding is wrong.
std::string open(const std::string &msg);
// A reply message: head {version, sequence, length} and the body, sealed
// (padded and encrypted, the length field rewritten).
std::string seal(u32 version, u32 sequence, const std::string &body);
// As seal, but body (whole 16-byte blocks) is encrypted as it stands, with
// no padding added: a reply whose padding the client must refuse.
std::string seal_unpadded(u32 version, u32 sequence, const std::string &body);
// An HTTP reply carrying message.
std::string http_reply(const std::string &message);

// A request as the hub reads it: its head and command, and the fields after
// the command, opened.
struct opened {
    u32 version = 0, sequence = 0;
    u16 command = 0;
    std::string body;
};
opened open_request(const std::string &sealed);

// ---- replies, sealed, for a request's sequence number ----

struct hub_server {
    std::string url;
    u8 cls = 0; // 'j' a CDN server
};
struct hub_file {
    u64 size = 0;
    std::string cid, gcid; // 20 bytes or empty
    u32 block_size = 262144;
    u32 hub_word = 0;
    std::string hashes; // 20 bytes a block
    std::string suffix;
    u32 passed = 0;
};
// 2002: result 0 (nothing found) ignores file and servers.
std::string server_reply(u32 seq, u8 result, const hub_file &file,
                         const std::vector<hub_server> &servers);
struct hub_peer {
    std::string id; // 16 characters
    u32 ip;         // network order
    u16 tcp_port;
    u16 udp_port = 0;
    u8 capability = 0x10;
};
// 60: peers in the short entry form (the capability byte ends the entry),
// or in the long one for a peer with a UDP port.
std::string peer_reply(u32 seq, const std::string &cid, u64 size, const std::string &gcid,
                       const std::vector<hub_peer> &peers);
// 236: the tracker's fixed entries and the word it passes on.
std::string tracker_reply(u32 seq, const std::vector<hub_peer> &peers, u32 passed);

// 5002, the eMule hub's answer to 5001: result and found, then (both
// non-zero) the hub hash, the part hashes, the CID and the GCID, each as a
// u32 length and its bytes, and three words.
struct emule_ids {
    std::string hub_hash; // 20 bytes
    std::string part_hashes;
    std::string cid, gcid; // 20 bytes
};
std::string emule_reply(u32 seq, u8 result, u32 found, const emule_ids &ids);

} // namespace fake_hub
