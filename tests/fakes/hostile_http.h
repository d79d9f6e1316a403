// An HTTP file server on 127.0.0.1 that misbehaves the way real ones do. It
// serves one body under any path; GET with "Range: bytes=a-" or "bytes=a-b"
// gets a 206 with Content-Range unless the behaviour says otherwise. Each
// connection runs on a thread of its own (a download opens several at once)
// and keeps alive while the behaviour allows it. Every request is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_types.h"

namespace hostile_http {

enum class how {
    normal,             // 200, or 206 with Content-Range
    part_without_range, // 206 without Content-Range: the body from byte 0, the asked length
    not_found,          // 404 with a small page
    empty_ok,           // 200 with Content-Length: 0
    redirect_self,      // 302 to the address asked for
    chunk_extensions,   // 200 chunked, every size line carrying ";name=val"
    size_changes,       // the first reply serves `body`, every later one `second`
    cut_short,          // every reply stops after `cut` body bytes and the connection closes
    redirect_to,        // a path beginning "/r" gets a 302 to `location`; others `normal`
    size_flips,         // replies alternate between `body` and a file 100000 bytes longer
};

struct options {
    how behaviour = how::normal;
    std::string body;
    std::string second;   // size_changes: the file as it is after the change
    size_t cut = 40000;   // cut_short: body bytes sent before the connection closes
    size_t first_cut = 0; // when not 0, the first reply stops after this many body bytes
    std::string extra;    // header lines (each ending in CR LF) added to every 200 and 206
    std::string extra_later; // when not empty: `extra` of every reply but the server's first
    std::string location; // redirect_to: the Location value, sent byte for byte
};

// Location values that would break a request line if copied into it: line
// ends, control bytes, blanks, a second protocol word.
// The i-th of them (i below k_bad_location_count); an absolute one names
// 127.0.0.1 at port.
extern const size_t k_bad_location_count;
std::string bad_location(size_t i, u16 port);

// True when the request line of head (up to its first CR LF) is
// "METHOD SP target SP HTTP/1.x" with no control byte, blank or DEL inside.
bool request_line_is_clean(const std::string &head);

class server {
  public:
    explicit server(options o);
    ~server();
    u16 port() const { return port_; }
    std::vector<std::string> heads(); // every request head, in arrival order
    int requests() const { return requests_.load(); }
    // From now on every reply goes out 16 KiB at a time, ms milliseconds
    // apart (0: at once), as a slow link would bring it.
    void set_pace(u32 ms) { pace_ms_ = ms; }
    // While held, no byte of the file in [from, to) goes out: a reply
    // reaching them waits there (16 KiB granularity) until release.
    void hold(size_t from, size_t to) {
        hold_from_ = from;
        hold_to_ = to;
        held_ = true;
    }
    void release() { held_ = false; }

  private:
    void run();
    void serve(int fd);
    // body_at: where the body starts in the reply; first: the file offset of its first byte.
    std::string reply_for(const std::string &head, int number, bool *close_after,
                          size_t *body_at, size_t *first);
    options o_;
    int listener_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<u32> pace_ms_{0};
    std::atomic<bool> held_{false};
    std::atomic<size_t> hold_from_{0}, hold_to_{0};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0; // connection threads still running (under mu_)
    std::vector<std::string> heads_;
};

// A port on 127.0.0.1 that nothing listens on: connects to it are refused.
u16 refused_port();

} // namespace hostile_http
