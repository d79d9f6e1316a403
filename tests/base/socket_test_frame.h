// A running engine-style frame for socket tests: the socket reactor as its
// device layer, name lookups answered on the frame thread from the system's
// resolver, the engine's settings store and the socket layer started in the
// frame's init. Tests run their steps on the frame thread with on_frame() and
// wait for callbacks with bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_device.h"
#include "base/kx_frame.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_socket_reactor.h"
#include "base/kx_speed_limit.h"

namespace sockets_test {

// Lookups finished on the frame thread, waiting to be taken as completions.
inline std::deque<kx_msg *> &dns_done() {
    static std::deque<kx_msg *> q;
    return q;
}

// Settings the frame's init writes before the socket layer starts.
inline std::vector<std::pair<std::string, std::string>> &init_settings() {
    static std::vector<std::pair<std::string, std::string>> s;
    return s;
}

inline i32 dev_start(kx_frame *f, void *) {
    kx_handle notice = KX_INVALID_HANDLE;
    i32 rc = kx_socket_reactor_init(&notice);
    if (rc != 0) return rc;
    return kx_poll_add_event(kx_frame_poll(f), notice);
}
inline void dev_stop(kx_frame *, void *) {
    kx_socket_reactor_uninit();
    dns_done().clear();
}
inline i32 dev_submit(kx_frame *, kx_msg *m, void *) {
    if (m->op.code != KX_OP_DNS) return kx_socket_reactor_submit(m);
    m->state = KX_MSG_QUEUED;
    m->inflight = 1;
    auto *p = static_cast<kx_dev_dns_param *>(m->op.param);
    u32 addr = 0;
    i32 rc = kx_gethostbyname(p->name, &addr);
    if (rc == 0 && p->count >= 1) {
        p->result[0] = addr;
        p->count = 1;
    } else if (rc == 0) {
        p->count = 0;
    }
    m->result = (i16)rc;
    dns_done().push_back(m);
    return 0;
}
inline i32 dev_cancel(kx_frame *, kx_msg *m, u8 st, void *) {
    if (m->op.code != KX_OP_DNS) return kx_socket_reactor_cancel(m, st);
    kx_dev_msg_set_state(m, st);
    return 0;
}
inline i32 dev_cancel_device(kx_frame *, u32 device, u16, void *) {
    return kx_socket_reactor_cancel_all(device);
}
inline i32 take_socket(kx_frame *, void *, kx_msg **m) {
    return kx_socket_reactor_pop(m);
}
inline i32 take_dns(kx_frame *, void *, kx_msg **m) {
    *m = nullptr;
    if (dns_done().empty()) return 0;
    *m = dns_done().front();
    dns_done().pop_front();
    --(*m)->inflight;
    return 0;
}

inline const kx_frame_devices *devices() {
    static kx_frame_devices d = [] {
        kx_frame_devices x{};
        x.start = dev_start;
        x.stop = dev_stop;
        x.submit = dev_submit;
        x.cancel = dev_cancel;
        x.cancel_device = dev_cancel_device;
        x.sources[0] = {take_socket, 100};
        x.sources[1] = {take_dns, 100};
        x.source_count = 2;
        x.has_work = [](kx_frame *, void *) { return kx_socket_reactor_has_done(); };
        for (u32 i = 0; i <= KX_OP_INDEX_MAX; ++i)
            x.params[i] = kx_dev_param_table[i];
        return x;
    }();
    return &d;
}

inline i32 frame_init(void *) {
    i32 rc = kx_cfg_init();
    for (auto &kv : init_settings())
        if (rc == 0) rc = kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    if (rc == 0) rc = kx_socket_layer_init();
    return rc;
}
inline i32 frame_uninit(void *) {
    kx_socket_layer_uninit();
    return kx_cfg_uninit();
}

struct call_record {
    kx_handle event;
    i32 result;
    std::function<i32()> *fn;
};
inline i32 run_call(void *data) {
    auto *c = static_cast<call_record *>(data);
    c->result = (*c->fn)();
    kx_event_set(c);
    return 0;
}

// A bounded wait for something that callbacks on the frame thread report.
struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    // Also looks every 5 ms, for reporters that do not notify.
    template <class P>
    bool wait(P pred, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lk(mu);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            cv.wait_for(lk, std::chrono::milliseconds(5));
        }
        return true;
    }
    // Runs f under the lock and wakes the waiter; the waiter cannot return
    // (and drop what f wrote to) before the lock is given back.
    template <class F>
    void report(F f) {
        std::lock_guard<std::mutex> lk(mu);
        f();
        cv.notify_all();
    }
};

class SocketFrame : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;

    void start_frame() {
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, frame_init, nullptr, frame_uninit, nullptr), 0);
    }
    void SetUp() override { start_frame(); }
    void TearDown() override {
        if (f_) {
            kx_frame_stop(f_);
            kx_frame_destroy(f_);
        }
        init_settings().clear();
        kx_net_set_connection_type(0);
        kx_net_set_state(KX_NET_STATE_IDLE);
        kx_net_set_wap_gateway(0);
        kx_net_set_wap_gateway_port(0);
    }
    // Runs fn on the frame thread and returns its result.
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
};

inline kx_sockaddr loopback(u16 port_host) {
    return kx_sockaddr{AF_INET, htons(port_host), htonl(INADDR_LOOPBACK)};
}

// A plain listening TCP socket on 127.0.0.1 (blocking), its port in *port.
inline int listen_loopback(u16 *port, int backlog = 8) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Reads exactly n bytes (blocking, with a receive time-out); what arrived.
inline std::string read_exact(int fd, size_t n, int timeout_ms = 5000) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

// Accepts one connection within timeout_ms; -1 when none came.
inline int accept_within(int listener, int timeout_ms = 5000) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return accept(listener, nullptr, nullptr);
}

} // namespace sockets_test
