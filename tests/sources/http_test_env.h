// What the HTTP pipe tests share: an engine-style frame with the real socket
// reactor and the HTTP modules started in its init; a stub data interface
// that records what the pipe gives it and plays the dispatcher (it hands out
// a planned list of ranges, one per range-done notice); a scripted HTTP
// server on 127.0.0.1 whose replies are functions of the request; and a
// deterministic file body.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_frame.h"
#include "base/kx_msg.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/socket_test_frame.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "engine/range.h"
#include "sources/http_pipe.h"
#include "test_support.h"

namespace http_test {

using namespace sockets_test;

// A file body that shows any misplaced byte: position-dependent, not periodic in 16 KiB.
inline std::string file_bytes(size_t n, u32 seed = 7) {
    std::string s(n, '\0');
    u32 x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Where got differs from want, in a few words (no bytes dumped).
inline std::string differs(const std::string &got, const std::string &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "";
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

// ---- the stub data interface ----

struct stub_dm {
    dm_interface handle{};
    u64 file_size = 0;       // what get_file_size answers
    i32 file_type = 0;       // slot 10
    std::vector<range> plan; // ranges handed out on each range-done notice
    size_t next = 0;
    std::string image;       // bytes put, at their offsets
    std::vector<u64> sizes_set;
    std::vector<std::pair<range, u32>> puts; // range and data length of each put
    u32 buffers_out = 0;
    std::atomic<bool> finished{false}; // a range-done notice with nothing left to hand out
    bool eager = false;      // hand out the next range on every notice, even mid-work
    u32 size_refusals = 0;   // set_file_size answers "not yet" this many times first
    http_data_pipe *pipe = nullptr;
    // Runs inside each put, after the data is stored (as the task may close
    // the very pipe that hands it data).
    std::function<void()> on_put;

    void reset() {
        file_size = 0;
        file_type = 0;
        plan.clear();
        next = 0;
        image.clear();
        sizes_set.clear();
        puts.clear();
        buffers_out = 0;
        finished = false;
        eager = false;
        size_refusals = 0;
        pipe = nullptr;
        on_put = nullptr;
    }
};

// The stub the running test uses (the frame thread reads it).
inline stub_dm *&current_stub() {
    static stub_dm *s = nullptr;
    return s;
}

inline stub_dm *stub_of(data_pipe *) {
    return current_stub();
}

inline u64 st_get_size(data_pipe *p) {
    return stub_of(p)->file_size;
}
inline i32 st_set_size(data_pipe *p, u64 size) {
    if (stub_of(p)->size_refusals > 0) {
        stub_of(p)->size_refusals--;
        return DM_SIZE_NOT_YET;
    }
    stub_of(p)->sizes_set.push_back(size);
    stub_of(p)->file_size = size;
    return 0;
}
inline i32 st_get_buffer(data_pipe *p, void **buf, u32 *len) {
    *buf = malloc(*len);
    stub_of(p)->buffers_out++;
    return 0;
}
inline i32 st_free_buffer(data_pipe *p, void **buf, u32) {
    if (*buf) {
        free(*buf);
        stub_of(p)->buffers_out--;
    }
    *buf = nullptr;
    return 0;
}
inline i32 st_put(data_pipe *p, const range *r, void **buf, u32 len, u32, resource *) {
    stub_dm *s = stub_of(p);
    u64 at = (u64)r->index * range_get_data_unit_size();
    if (s->image.size() < at + len) s->image.resize(at + len, '\0');
    s->image.replace(at, len, static_cast<char *>(*buf), len);
    s->puts.push_back({*r, len});
    free(*buf);
    s->buffers_out--;
    *buf = nullptr;
    if (s->on_put) s->on_put();
    return 0;
}
inline i32 st_range_done(data_pipe *p) {
    stub_dm *s = stub_of(p);
    // Like the dispatcher, the stub adds nothing while the pipe still holds work.
    if (pipe_assigned_range_count(p) > 0 && !s->eager) return 0;
    if (s->next < s->plan.size()) {
        range r = s->plan[s->next++];
        return http_pipe_change_range(reinterpret_cast<http_data_pipe *>(p), &r);
    }
    s->finished = true;
    return 0;
}
inline i32 st_file_type(data_pipe *p) {
    return stub_of(p)->file_type;
}

inline const dm_interface_ops *stub_ops() {
    static dm_interface_ops ops = [] {
        dm_interface_ops o{};
        o.pipe_range_to_dispatch_range = dm_interface_default_copy_range;
        o.dispatch_range_to_pipe_range = dm_interface_default_copy_range;
        o.get_file_size = st_get_size;
        o.set_file_size = st_set_size;
        o.get_data_buffer = st_get_buffer;
        o.free_data_buffer = st_free_buffer;
        o.put_data = st_put;
        o.notify_range_done = st_range_done;
        o.get_file_type = st_file_type;
        return o;
    }();
    return &ops;
}

// ---- the scripted server ----

struct request_seen {
    std::string text;
    int connection; // 0-based number of the connection it came on
};

// A reply: its pieces are sent with a short pause between them (so that
// they arrive in separate reads); close ends the connection afterwards.
struct reply_script {
    std::vector<std::string> pieces;
    bool close = false;
};
typedef std::function<reply_script(const std::string &request, int number)> reply_fn;

class scripted_server {
  public:
    explicit scripted_server(reply_fn fn) : fn_(std::move(fn)) {
        listener_ = listen_loopback(&port_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~scripted_server() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    u16 port() const { return port_; }
    std::vector<request_seen> requests() {
        std::lock_guard<std::mutex> lk(mu_);
        return seen_;
    }

  private:
    void run() {
        int number = 0;
        for (int c = 0; !stop_; ++c) {
            int fd = accept_within(listener_, 300);
            if (fd < 0) {
                if (stop_) return;
                --c;
                continue;
            }
            serve(fd, c, number);
            close(fd);
        }
    }
    void serve(int fd, int conn, int &number) {
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        for (int idle = 0; !stop_ && idle < 25;) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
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
            std::string req = in.substr(0, end + 4);
            in.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> lk(mu_);
                seen_.push_back({req, conn});
            }
            reply_script s = fn_(req, number++);
            for (size_t i = 0; i < s.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
                send(fd, s.pieces[i].data(), s.pieces[i].size(), MSG_NOSIGNAL);
            }
            if (s.close) return;
        }
    }
    reply_fn fn_;
    int listener_ = -1;
    u16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<request_seen> seen_;
};

// The Range header's first byte and (exclusive) end, or {-1, -1} without one.
inline std::pair<long long, long long> range_of(const std::string &req, long long size) {
    size_t at = req.find("Range: bytes=");
    if (at == std::string::npos) return {-1, -1};
    long long a = std::stoll(req.substr(at + 13));
    size_t dash = req.find('-', at + 13);
    long long b = size;
    if (dash != std::string::npos && isdigit((unsigned char)req[dash + 1]))
        b = std::stoll(req.substr(dash + 1)) + 1;
    if (b > size) b = size;
    return {a, b};
}

// A well-behaved server's reply to a GET of body (206 for a Range).
inline reply_script serve_body(const std::string &req, const std::string &body) {
    auto r = range_of(req, (long long)body.size());
    std::string head;
    std::string part = body;
    if (r.first >= 0) {
        part = body.substr((size_t)r.first, (size_t)(r.second - r.first));
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(r.first) +
               "-" + std::to_string(r.second - 1) + "/" + std::to_string(body.size()) + "\r\n";
    } else {
        head = "HTTP/1.1 200 OK\r\n";
    }
    head += "Content-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(part.size()) + "\r\n\r\n";
    return reply_script{{head + part}, false};
}

// Chunked framing of body in chunks of `chunk` bytes, ended by the last chunk.
inline std::string chunked(const std::string &body, size_t chunk) {
    std::string out;
    char line[32];
    for (size_t i = 0; i < body.size(); i += chunk) {
        size_t n = std::min(chunk, body.size() - i);
        snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + body.substr(i, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Splits text into pieces of n bytes.
inline std::vector<std::string> split_every(const std::string &text, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += n) out.push_back(text.substr(i, n));
    return out;
}

// ---- the frame ----

inline i32 http_frame_init(void *) {
    i32 rc = kx_cfg_init();
    for (auto &kv : init_settings())
        if (rc == 0) rc = kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    if (rc == 0) rc = kx_socket_layer_init();
    if (rc == 0) rc = range_module_init();
    if (rc == 0) rc = http_pipe_module_init();
    return rc;
}
inline i32 http_frame_uninit(void *) {
    http_pipe_module_uninit();
    range_module_uninit();
    kx_socket_layer_uninit();
    return kx_cfg_uninit();
}

// Everything the test of one download looks at, read on the frame thread.
struct run_result {
    bool finished = false; // the stub saw its last range done
    i32 state = 0;
    i32 error = 0;
    std::string image;
    std::vector<u64> sizes_set;
    u64 resource_size = 0;
    u32 accepts_ranges = 1;
    u32 buffers_out = 0;
};

class HttpPipeTest : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;
    stub_dm stub_;
    http_resource *res_ = nullptr;
    http_data_pipe *pipe_ = nullptr;

    void SetUp() override { current_stub() = &stub_; }
    void start(std::vector<std::pair<std::string, std::string>> settings = {}) {
        init_settings() = std::move(settings);
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, http_frame_init, nullptr, http_frame_uninit, nullptr), 0);
    }
    void TearDown() override {
        if (f_) {
            drop_pipe();
            on_frame([&] {
                if (res_) http_res_destroy(&res_);
                return 0;
            });
            kx_frame_stop(f_);
            kx_frame_destroy(f_);
        }
        init_settings().clear();
        kx_net_set_connection_type(0);
        kx_net_set_state(KX_NET_STATE_IDLE);
        kx_net_set_wap_gateway(0);
        kx_net_set_wap_gateway_port(0);
        kx_frame_set_error(0);
        current_stub() = nullptr;
    }
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
    // Destroys the pipe and waits (bounded) until its operations are back.
    void drop_pipe() {
        if (!pipe_) return;
        on_frame([&] { return http_pipe_destroy(pipe_); });
        pipe_ = nullptr;
        wait_until([&] { return on_frame([&] { return (i32)stub_.buffers_out; }) == 0; }, 3000);
    }
    // A resource for the address and a pipe on it with the stub interface.
    i32 make_pipe(const std::string &url, const std::string &referer = "") {
        return on_frame([&] {
            i32 rc = http_res_create(url.c_str(), (u32)url.size(), referer.c_str(),
                                     (u32)referer.size(), 1, &res_);
            if (rc != 0) return rc;
            dm_interface_init(&stub_.handle, DM_KIND_P2SP, -1, nullptr, stub_ops());
            rc = http_pipe_create(nullptr, res_, &pipe_);
            if (rc != 0) return rc;
            pipe_set_dm_interface(&pipe_->header, &stub_.handle);
            stub_.pipe = pipe_;
            return 0;
        });
    }
    // Hands the first planned range to the pipe and waits for the end.
    run_result run(std::vector<range> plan, int ms = 8000) {
        stub_.plan = std::move(plan);
        stub_.next = 1;
        on_frame([&] { return http_pipe_change_range(pipe_, &stub_.plan[0]); });
        wait_until(
            [&] {
                return stub_.finished.load() ||
                       on_frame([&] { return (i32)pipe_->header.state; }) == 5;
            },
            ms);
        return snapshot();
    }
    run_result snapshot() {
        run_result r;
        on_frame([&] {
            r.finished = stub_.finished;
            r.state = (i32)pipe_->header.state;
            r.error = pipe_->last_error;
            r.image = stub_.image;
            r.sizes_set = stub_.sizes_set;
            r.resource_size = res_->file_size;
            r.accepts_ranges = res_->accepts_ranges;
            r.buffers_out = stub_.buffers_out;
            return 0;
        });
        return r;
    }
    static std::string url_of(u16 port, const std::string &path, const char *host = "127.0.0.1") {
        return "http://" + std::string(host) + ":" + std::to_string(port) + path;
    }
};

} // namespace http_test
