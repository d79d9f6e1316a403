// The P2P data pipe against a fake peer on 127.0.0.1, through the real
// sockets and a stub data interface that stores what the pipe hands it and
// plays the dispatcher. The peer side is scripted in the test: every case
// says what the peer sends and what the pipe must do (store the file byte for
// byte, or fail with the exact error), and nothing may be stored outside the
// units asked for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_net.h"
#include "base/kx_socket.h"
#include "base/kx_speed_limit.h"
#include "base/kx_time.h"
#include "base/socket_test_frame.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "engine/range.h"
#include "engine/resource.h"
#include "peer/p2p/p2p_cmd.h"
#include "peer/p2p/p2p_pipe.h"
#include "peer/p2p/p2p_send_queue.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_tcp.h"
#include "peer/peer_resource.h"
#include "tests/fakes/fake_peer.h"
#include "test_support.h"

namespace {

using namespace sockets_test;
using namespace fake_peer;

const std::string CID(20, '\x3c');

// ---- the stub data interface ----

struct stub_dm {
    dm_interface handle{};
    u64 size = 0;
    std::vector<range> plan; // handed out one by one when the pipe wants work
    size_t next = 0;
    std::string image;
    std::vector<u32> put_units;
    int buffers_out = 0;
    u32 busy_answers = 0; // the buffer slot says "none now" this many times
    bool finished = false;
    p2p_pipe *pipe = nullptr;
    // Taking unit close_at closes the pipe inside the call, as the connect
    // manager does when a failed block check leaves the task to its origin.
    long close_at = -1;
    bool closed_in_put = false;
};
stub_dm *g_stub = nullptr;

u64 st_size(data_pipe *) {
    return g_stub->size;
}
i32 st_set_size(data_pipe *, u64) {
    return 0;
}
i32 st_get_buffer(data_pipe *, void **buf, u32 *len) {
    if (g_stub->busy_answers > 0) {
        g_stub->busy_answers--;
        return 6146;
    }
    *buf = malloc(*len);
    g_stub->buffers_out++;
    return 0;
}
i32 st_free_buffer(data_pipe *, void **buf, u32) {
    if (*buf) {
        free(*buf);
        g_stub->buffers_out--;
    }
    *buf = nullptr;
    return 0;
}
i32 st_put(data_pipe *, const range *r, void **buf, u32 len, u32, resource *) {
    u64 at = (u64)r->index * range_get_data_unit_size();
    if (g_stub->image.size() < at + len) g_stub->image.resize(at + len, '\0');
    g_stub->image.replace(at, len, static_cast<char *>(*buf), len);
    g_stub->put_units.push_back(r->index);
    free(*buf);
    g_stub->buffers_out--;
    *buf = nullptr;
    if (g_stub->pipe && (long)r->index == g_stub->close_at) {
        p2p_pipe_close(g_stub->pipe);
        g_stub->pipe = nullptr;
        g_stub->closed_in_put = true;
    }
    return 0;
}
i32 st_range_done(data_pipe *p) {
    if (pipe_assigned_range_count(p) > 0) return 0;
    if (g_stub->next < g_stub->plan.size()) {
        range r = g_stub->plan[g_stub->next++];
        return p2p_pipe_change_range(g_stub->pipe, &r, 0);
    }
    g_stub->finished = true;
    return 0;
}
i32 st_read(data_pipe *, range_buffer *, dm_read_callback, void *) {
    return 0;
}
i32 st_zero(data_pipe *) {
    return 0;
}
range_list *st_checked(data_pipe *) {
    return nullptr;
}

const dm_interface_ops *stub_ops() {
    static dm_interface_ops ops = [] {
        dm_interface_ops o{};
        o.change_range = [](data_pipe *p, const range *r, u32 f) {
            return p2p_pipe_change_range(reinterpret_cast<p2p_pipe *>(p), r, f);
        };
        o.pipe_range_to_dispatch_range = dm_interface_default_copy_range;
        o.dispatch_range_to_pipe_range = dm_interface_default_copy_range;
        o.get_file_size = st_size;
        o.set_file_size = st_set_size;
        o.get_data_buffer = st_get_buffer;
        o.free_data_buffer = st_free_buffer;
        o.put_data = st_put;
        o.read_data = st_read;
        o.notify_range_done = st_range_done;
        o.get_file_type = st_zero;
        o.get_checked_ranges = st_checked;
        return o;
    }();
    return &ops;
}

i32 always_downloading(const u8 *) {
    return 1;
}

i32 pipe_frame_init(void *) {
    i32 rc = kx_cfg_init();
    if (rc == 0) rc = kx_cfg_set_string("ptl_setting.tcp_port", "0");
    if (rc == 0) rc = kx_socket_layer_init();
    if (rc == 0) rc = range_module_init();
    if (rc == 0) rc = p2p_pipe_module_init();
    if (rc == 0) rc = ptl_init();
    return rc;
}
i32 pipe_frame_uninit(void *) {
    ptl_uninit();
    p2p_pipe_module_uninit();
    range_module_uninit();
    kx_socket_layer_uninit();
    return kx_cfg_uninit();
}

class P2pPipe : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;
    stub_dm stub_;
    peer_resource *res_ = nullptr;
    p2p_pipe *pipe_ = nullptr;
    listener peer_listener_;
    int fd_ = -1;
    u32 unit_ = 0;
    std::string body_;

    void SetUp() override {
        g_stub = &stub_;
        p2p_pipe_set_content_check(always_downloading);
    }
    void start() {
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, pipe_frame_init, nullptr, pipe_frame_uninit, nullptr), 0);
        unit_ = (u32)on_frame([] { return (i32)range_get_data_unit_size(); });
    }
    void TearDown() override {
        if (f_) {
            if (pipe_) on_frame([&] { return p2p_pipe_close(pipe_); });
            pipe_ = nullptr;
            EXPECT_TRUE(wait_until(
                [&] { return on_frame([] { return (i32)p2p_pipe_live_count(); }) == 0; }, 5000));
            EXPECT_EQ(on_frame([&] { return stub_.buffers_out; }), 0) << "a data buffer was lost";
            on_frame([&] { return res_ ? peer_resource_destroy(&res_) : 0; });
            kx_frame_stop(f_);
            kx_frame_destroy(f_);
        }
        if (fd_ >= 0) close(fd_);
        p2p_pipe_set_content_check(nullptr);
        kx_net_set_connection_type(0);
        kx_net_set_state(KX_NET_STATE_IDLE);
        kx_net_set_wap_gateway(0);
        kx_net_set_wap_gateway_port(0);
        g_stub = nullptr;
    }
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
    // A pipe to the fake peer for a file of `units` units and `tail` bytes more.
    void open_pipe(u32 units, u32 tail, std::vector<range> plan, u16 port = 0) {
        body_ = pattern_bytes((size_t)units * unit_ + tail, 77);
        stub_.size = body_.size();
        stub_.plan = std::move(plan);
        if (port == 0) port = peer_listener_.port();
        ASSERT_EQ(on_frame([&] {
                      u64 size = body_.size();
                      i32 rc = peer_resource_create(&res_, "FAKEPEER0000000V",
                                                    reinterpret_cast<const u8 *>(CID.data()),
                                                    (u32)size, (u32)(size >> 32), 0x10,
                                                    htonl(INADDR_LOOPBACK), port, 0, 0, 1);
                      if (rc == 0) rc = p2p_pipe_create(nullptr, res_, &pipe_, nullptr);
                      if (rc != 0) return rc;
                      dm_interface_init(&stub_.handle, DM_KIND_P2SP, -1, nullptr, stub_ops());
                      pipe_set_dm_interface(p2p_pipe_header(pipe_), &stub_.handle);
                      p2p_pipe_header(pipe_)->owner = &stub_;
                      stub_.pipe = pipe_;
                      return p2p_pipe_open(pipe_);
                  }),
                  0);
    }
    void accept_peer() {
        fd_ = peer_listener_.accept_one();
        ASSERT_GE(fd_, 0);
    }
    // Handshake and reply, the ask for ranges, then (unless ranges is given
    // empty) the ranges and the unchoke.
    void handshake_to_downloading(const std::string &ranges_packet = "", u32 version = 62) {
        accept_peer();
        packet_in in;
        ASSERT_TRUE(read_packet(fd_, &in));
        ASSERT_EQ(in.command, 100);
        EXPECT_EQ(in.body.substr(9, 20), CID);
        ASSERT_TRUE(send_all(fd_, handshake_reply(version, 0)));
        ASSERT_TRUE(read_packet(fd_, &in));
        ASSERT_EQ(in.command, 102);
        std::string r =
            ranges_packet.empty() ? ranges(version, {{0, body_.size()}}) : ranges_packet;
        ASSERT_TRUE(send_all(fd_, r + packet(version, 114, "")));
    }
    // The next request's unit; -1 when something else or nothing came.
    long next_request() {
        packet_in in;
        while (read_packet(fd_, &in)) {
            if (in.command == 105) continue;
            if (in.command != 106) return -1000 - in.command;
            u64 off = body_u64(in.body, 1);
            EXPECT_EQ(off % unit_, 0u);
            u64 len = body_u64(in.body, 9);
            EXPECT_EQ(len, std::min<u64>(unit_, body_.size() - off));
            return (long)(off / unit_);
        }
        return -1;
    }
    std::string unit_bytes(u32 index) {
        u64 at = (u64)index * unit_;
        return body_.substr(at, std::min<u64>(unit_, body_.size() - at));
    }
    void serve(u32 index, u32 version = 62) {
        ASSERT_TRUE(send_all(fd_, data(version, (u64)index * unit_, unit_bytes(index))));
    }
    // Answers requests until `units` units are stored.
    void serve_to_the_end(std::vector<long> outstanding, size_t units) {
        for (long u : outstanding)
            serve((u32)u);
        while (puts().size() < units) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            long u = next_request();
            ASSERT_GE(u, 0) << "pipe state " << state() << " error " << error();
            serve((u32)u);
        }
    }
    i32 state() {
        return on_frame([&] { return (i32)p2p_pipe_header(pipe_)->state; });
    }
    i32 error() {
        return on_frame([&] { return res_->header.last_error; });
    }
    bool stored_matches() {
        return on_frame([&] {
                   for (u32 u : stub_.put_units)
                       if (stub_.image.substr((u64)u * unit_, unit_bytes(u).size()) !=
                           unit_bytes(u))
                           return 0;
                   return 1;
               }) == 1;
    }
    std::vector<u32> puts() {
        std::vector<u32> out;
        on_frame([&] {
            out = stub_.put_units;
            return 0;
        });
        return out;
    }
    bool nothing_more_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
};

TEST_F(P2pPipe, OneUnitPerRequestTwelveOutAndTheFileArrivesWhole) {
    start();
    open_pipe(20, 100, {{0, 21}});
    handshake_to_downloading();
    std::vector<long> first;
    for (int i = 0; i < 12; ++i)
        first.push_back(next_request());
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(first[i], i);
    EXPECT_TRUE(nothing_more_within(100)) << "more than 12 requests out";
    EXPECT_EQ(on_frame([&] { return (i32)p2p_pipe_outstanding(pipe_); }), 12);
    serve(0);
    EXPECT_EQ(next_request(), 12) << "a completed unit makes room for one more";
    first.erase(first.begin());
    first.push_back(12);
    serve_to_the_end(first, 21);
    EXPECT_EQ(state(), 4);
    std::vector<u32> p = puts();
    EXPECT_EQ(p.size(), 21u);
    EXPECT_TRUE(on_frame([&] { return stub_.image == body_ ? 1 : 0; }) == 1);
    EXPECT_EQ(on_frame([&] { return (i32)p2p_pipe_is_unchoked(pipe_); }), 1);
}

// What a peer sends that the pipe did not ask for, or that breaks the form.
// error 0: the bytes are read and thrown away and the file still arrives whole.
struct hostile_case {
    const char *name;
    std::function<std::string(u32 unit, u64 size)> bytes; // sent after the first 12 requests
    i32 error;
};

TEST_F(P2pPipe, HostileAndMalformedPackets) {
    const hostile_case cases[] = {
        {"107 at another offset",
         [](u32 unit, u64) { return data(62, 5ull * unit, std::string(unit, 'X')); }, 0},
        {"107 half a unit in, before the start",
         [](u32 unit, u64) { return data(62, unit / 2, std::string(100, 'X')); }, 0},
        {"107 four GiB off the asked offset",
         [](u32 unit, u64) { return data(62, 1ull << 32, std::string(unit, 'X')); }, 0},
        {"107 past the file",
         [](u32, u64 size) { return data(62, size + (1ull << 40), std::string(64, 'X')); }, 0},
        {"unknown command", [](u32, u64) { return packet(62, 200, std::string(40, 'z')); }, 0},
        {"request and keep-alive are ignored",
         [](u32, u64) { return packet(62, 106, std::string(47, '\0')) + packet(62, 105, ""); }, 0},
        {"data result not 0", [](u32 unit, u64) { return data(62, 0, std::string(unit, 'X'), 1); },
         P2P_ERR_DATA_RESULT},
        {"length wraps in 32 bits",
         [](u32, u64) { return le32(62) + le32(0xFFFFFFF8u) + std::string(1, (char)107); }, -1},
        {"length above 64 KiB",
         [](u32, u64) { return le32(62) + le32(65529) + std::string(1, (char)103); }, -1},
        {"length 0", [](u32, u64) { return le32(62) + le32(0) + std::string(1, (char)105); }, -1},
        {"version 50", [](u32, u64) { return packet(50, 105, ""); }, -1},
        {"data length 0", [](u32, u64) { return data(62, 0, ""); }, -1},
        {"more data than the unit holds",
         [](u32 unit, u64) { return data(62, 0, std::string(unit + 1, 'X')); }, -1},
        {"data length beyond its packet",
         [](u32, u64) {
             return packet(62, 107,
                           std::string(1, '\0') + le64(0) + le32(60000) + std::string(100, 'X'));
         },
         -1},
        {"refusal", [](u32, u64) { return packet(62, 112, ""); }, P2P_ERR_PEER_REFUSAL},
        {"ranges cut inside an entry",
         [](u32, u64) { return packet(62, 103, std::string(1, '\0') + le32(2) + "\x88\x01"); },
         BUFFER_OVERFLOW},
    };
    start();
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        open_pipe(20, 100, {{0, 21}});
        handshake_to_downloading();
        std::vector<long> out;
        for (int i = 0; i < 12; ++i)
            out.push_back(next_request());
        ASSERT_TRUE(send_all(fd_, c.bytes(unit_, body_.size())));
        if (c.error == 0) {
            serve_to_the_end(out, 21);
            EXPECT_TRUE(on_frame([&] { return stub_.image == body_ ? 1 : 0; }) == 1);
            EXPECT_EQ(puts().size(), 21u) << "a unit stored twice or not at all";
        } else {
            EXPECT_TRUE(wait_until([&] { return state() == 5; }, 5000));
            EXPECT_EQ(error(), c.error);
            EXPECT_TRUE(puts().empty());
        }
        EXPECT_TRUE(stored_matches());
        // The next case gets a fresh pipe, resource and connection.
        on_frame([&] {
            p2p_pipe_close(pipe_);
            return peer_resource_destroy(&res_);
        });
        pipe_ = nullptr;
        close(fd_);
        fd_ = -1;
        ASSERT_TRUE(wait_until(
            [&] { return on_frame([] { return (i32)p2p_pipe_live_count(); }) == 0; }, 5000));
        EXPECT_EQ(on_frame([&] { return stub_.buffers_out; }), 0);
        stub_ = stub_dm{};
    }
}

TEST_F(P2pPipe, HandshakeRepliesAndPeerVersions) {
    struct {
        const char *name;
        std::string reply;
        i32 error;
    } cases[] = {
        {"busy", packet(62, 101, "j"), P2P_ERR_BUSY},
        {"refused with another code", packet(62, 101, std::string(1, '\3')), P2P_ERR_REFUSED},
        {"peer id of 17", packet(62, 101, std::string(1, '\0') + le32(17) + std::string(17, 'p')),
         P2P_ERR_MALFORMED},
    };
    start();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_pipe(4, 0, {{0, 4}});
        accept_peer();
        packet_in in;
        ASSERT_TRUE(read_packet(fd_, &in));
        ASSERT_TRUE(send_all(fd_, c.reply));
        EXPECT_TRUE(wait_until([&] { return state() == 5; }, 5000));
        EXPECT_EQ(error(), c.error);
        on_frame([&] {
            p2p_pipe_close(pipe_);
            return peer_resource_destroy(&res_);
        });
        pipe_ = nullptr;
        close(fd_);
        fd_ = -1;
        stub_ = stub_dm{};
    }
    // A version 53 peer: its 103 counts as the unchoke, its 107s carry no
    // offset and no trailer; a second handshake is answered with 105.
    open_pipe(3, 10, {{0, 4}});
    accept_peer();
    packet_in in;
    ASSERT_TRUE(read_packet(fd_, &in));
    ASSERT_TRUE(send_all(fd_, handshake_reply(53, 0)));
    ASSERT_TRUE(read_packet(fd_, &in));
    ASSERT_EQ(in.command, 102);
    ASSERT_TRUE(send_all(fd_, ranges(53, {{0, body_.size()}})));
    std::vector<long> out;
    for (int i = 0; i < 4; ++i)
        out.push_back(next_request());
    EXPECT_EQ(out, (std::vector<long>{0, 1, 2, 3}));
    ASSERT_TRUE(send_all(fd_, handshake(53, CID, body_.size(), "OTHER0000000000V")));
    ASSERT_TRUE(read_packet(fd_, &in));
    EXPECT_EQ(in.command, 101);
    EXPECT_EQ((u8)in.body[0], 105);
    for (long u : out)
        serve((u32)u, 53);
    EXPECT_TRUE(wait_until([&] { return puts().size() == 4; }));
    EXPECT_TRUE(on_frame([&] { return stub_.image == body_ ? 1 : 0; }) == 1);
    EXPECT_EQ(state(), 4);
}

// A range entry whose end passes the file (its start + length wraps in 64
// bits) is cut at the file: only the units it covers are asked for.
TEST_F(P2pPipe, RangeEntryPastTheFileIsCut) {
    start();
    open_pipe(10, 500, {});
    accept_peer();
    packet_in in;
    ASSERT_TRUE(read_packet(fd_, &in));
    ASSERT_TRUE(send_all(fd_, handshake_reply(62, 0)));
    ASSERT_TRUE(read_packet(fd_, &in));
    u64 start_byte = 8ull * unit_;
    ASSERT_TRUE(send_all(fd_, ranges(62, {{start_byte, ~0ull - 5},
                                          {body_.size() + 10, 100},
                                          {2ull * unit_ + 1, unit_ - 1}})));
    // Units 8 to 10 (the last one short); the entry beyond the file and the
    // one holding no whole unit add nothing.
    ASSERT_TRUE(wait_until(
        [&] {
            return on_frame([&] {
                       return (i32)range_list_unit_count(&p2p_pipe_header(pipe_)->available);
                   }) == 3;
        },
        5000));
    EXPECT_EQ(on_frame([&] { return (i32)p2p_pipe_header(pipe_)->available.head->index; }), 8);
}

// New work that does not follow the units in flight waits until every
// outstanding request is answered; work that follows them goes at once.
TEST_F(P2pPipe, NonContiguousRangeWaitsForTheRequestsOut) {
    start();
    open_pipe(40, 0, {{0, 12}});
    handshake_to_downloading();
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(next_request(), i);
    ASSERT_EQ(on_frame([&] {
                  range r{30, 2};
                  return p2p_pipe_change_range(pipe_, &r, 0);
              }),
              0);
    for (u32 u = 0; u < 11; ++u)
        serve(u);
    ASSERT_TRUE(wait_until([&] { return puts().size() == 11; }));
    EXPECT_TRUE(nothing_more_within(50)) << "asked for unit 30 with requests out";
    serve(11);
    EXPECT_EQ(next_request(), 30);
    EXPECT_EQ(next_request(), 31);
    // Contiguous work joins what is in flight.
    ASSERT_EQ(on_frame([&] {
                  range r{32, 1};
                  return p2p_pipe_change_range(pipe_, &r, 0);
              }),
              0);
    EXPECT_EQ(next_request(), 32);
    serve_to_the_end({30, 31, 32}, 15);
    EXPECT_TRUE(stored_matches());
}

// A choke drops what is out: the 107s still arriving for it are thrown away,
// and after the unchoke requests go on from the work not yet asked for.
TEST_F(P2pPipe, ChokeDropsOutstandingRequests) {
    start();
    open_pipe(20, 0, {{0, 20}});
    handshake_to_downloading();
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(next_request(), i);
    ASSERT_TRUE(send_all(fd_, packet(62, 113, "")));
    ASSERT_TRUE(wait_until([&] { return state() == 3; }, 5000));
    EXPECT_EQ(on_frame([&] { return (i32)p2p_pipe_outstanding(pipe_); }), 0);
    serve(0);
    serve(1);
    ASSERT_TRUE(send_all(fd_, packet(62, 114, "")));
    EXPECT_EQ(next_request(), 12);
    EXPECT_TRUE(puts().empty()) << "data after the choke was stored";
    EXPECT_EQ(state(), 4);
}

// A cancel while a block is half in: the rest of it and every 107 until the
// 109 are thrown away, then requests start at the new range.
TEST_F(P2pPipe, CancelDiscardsUntilTheCancelReply) {
    start();
    open_pipe(20, 0, {{0, 20}});
    handshake_to_downloading();
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(next_request(), i);
    std::string u0 = unit_bytes(0);
    ASSERT_TRUE(send_all(fd_, data(62, 0, u0.substr(0, unit_ / 2))));
    ASSERT_TRUE(wait_until([&] { return on_frame([&] { return stub_.buffers_out; }) == 1; }, 5000));
    ASSERT_EQ(on_frame([&] {
                  range r{15, 3};
                  return p2p_pipe_change_range(pipe_, &r, 1);
              }),
              0);
    packet_in in;
    ASSERT_TRUE(read_packet(fd_, &in));
    EXPECT_EQ(in.command, 108);
    EXPECT_EQ(on_frame([&] { return (i32)p2p_pipe_cancel_pending(pipe_); }), 1);
    ASSERT_TRUE(send_all(fd_, data(62, unit_ / 2, u0.substr(unit_ / 2))));
    serve(1);
    ASSERT_TRUE(send_all(fd_, packet(62, 109, "")));
    EXPECT_EQ(next_request(), 15);
    EXPECT_EQ(next_request(), 16);
    EXPECT_EQ(next_request(), 17);
    EXPECT_TRUE(puts().empty());
    serve_to_the_end({15, 16, 17}, 3);
    EXPECT_EQ(puts(), (std::vector<u32>{15, 16, 17}));
    EXPECT_TRUE(stored_matches());
}

// A 108 from the peer is answered with 109, a 102 with an empty 103, a 115 with 116.
TEST_F(P2pPipe, AnswersThePeersQuestions) {
    start();
    open_pipe(4, 0, {});
    handshake_to_downloading();
    ASSERT_TRUE(send_all(fd_, packet(62, 108, "") + packet(62, 102, std::string(9, '\0')) +
                                  packet(62, 115, "")));
    std::vector<u8> got;
    packet_in in;
    while (got.size() < 3 && read_packet(fd_, &in)) {
        got.push_back(in.command);
        if (in.command == 103) { EXPECT_EQ(in.body, std::string(5, '\0')); }
    }
    EXPECT_EQ(got, (std::vector<u8>{109, 103, 116}));
}

// An active pipe sends a keep-alive every two minutes of the tick.
TEST_F(P2pPipe, KeepAliveEveryTwoMinutes) {
    test_tick_offset() = 0;
    kx_time_set_tick_source(test_offset_tick);
    start();
    open_pipe(4, 0, {});
    handshake_to_downloading();
    EXPECT_TRUE(nothing_more_within(50));
    test_tick_offset() += P2P_KEEPALIVE_MS + 100;
    packet_in in;
    ASSERT_TRUE(read_packet(fd_, &in));
    EXPECT_EQ(in.command, 105);
    EXPECT_EQ(in.length, 1u);
    EXPECT_EQ(state(), 4);
    on_frame([&] {
        p2p_pipe_close(pipe_);
        return 0;
    });
    pipe_ = nullptr;
    kx_time_set_tick_source(nullptr);
}

// No data buffer now is not a failure: the pipe tries again every second.
TEST_F(P2pPipe, WaitsForADataBuffer) {
    start();
    open_pipe(2, 0, {{0, 2}});
    on_frame([&] {
        stub_.busy_answers = 1;
        return 0;
    });
    handshake_to_downloading();
    ASSERT_EQ(next_request(), 0);
    ASSERT_EQ(next_request(), 1);
    serve(0);
    ASSERT_TRUE(wait_until(
        [&] { return on_frame([&] { return (i32)p2p_pipe_header(pipe_)->waiting_buffer; }) == 1; },
        5000));
    serve(1);
    EXPECT_TRUE(wait_until([&] { return puts().size() == 2; }, 10000));
    EXPECT_EQ(on_frame([&] { return stub_.image == body_ ? 1 : 0; }), 1);
    EXPECT_EQ(state(), 4);
}

// The task may close the pipe while it takes a unit from it (a block that
// fails its check can leave only the origin): the pipe lets go of itself
// once the call returns and touches nothing of itself afterwards (the
// sanitizer build sees any use after the free): a unit in the middle of a
// run, and the last one asked for (which goes on to ask the task for work).
TEST_F(P2pPipe, ClosedByTheTaskWhileItTakesAUnit) {
    start();
    struct {
        const char *name;
        long close_at;
        std::vector<range> plan;
    } cases[] = {
        {"a unit in the middle of the run", 1, {{0, 4}}},
        {"the last unit asked for", 3, {{0, 4}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_pipe(4, 0, c.plan);
        on_frame([&] {
            stub_.close_at = c.close_at;
            stub_.closed_in_put = false;
            return 0;
        });
        handshake_to_downloading();
        std::vector<long> asked;
        for (int i = 0; i < 4; ++i)
            asked.push_back(next_request());
        // The pipe may be gone before the last units are written: a send
        // that finds the connection closed is no failure here.
        for (long u : asked)
            send_all(fd_, data(62, (u64)u * unit_, unit_bytes((u32)u)));
        ASSERT_TRUE(wait_until([&] { return on_frame([&] { return stub_.closed_in_put ? 1 : 0; }) == 1; },
                               5000));
        pipe_ = nullptr;
        EXPECT_TRUE(wait_until(
            [&] { return on_frame([] { return (i32)p2p_pipe_live_count(); }) == 0; }, 5000));
        EXPECT_TRUE(closed_within(fd_, 5000));
        EXPECT_EQ(puts().back(), (u32)c.close_at) << "nothing taken after the close";
        EXPECT_EQ(on_frame([&] { return stub_.buffers_out; }), 0) << "a data buffer was lost";
        close(fd_);
        fd_ = -1;
        on_frame([&] {
            stub_.put_units.clear();
            stub_.next = 0;
            return peer_resource_destroy(&res_);
        });
    }
}

// A cancel while the pipe waits for a buffer: the waiting data is thrown
// away when the buffer would come, and the new range is asked for after 109.
TEST_F(P2pPipe, CancelWhileWaitingForABuffer) {
    start();
    open_pipe(8, 0, {{0, 2}});
    on_frame([&] {
        stub_.busy_answers = 1;
        return 0;
    });
    handshake_to_downloading();
    ASSERT_EQ(next_request(), 0);
    ASSERT_EQ(next_request(), 1);
    serve(0);
    ASSERT_TRUE(wait_until(
        [&] { return on_frame([&] { return (i32)p2p_pipe_header(pipe_)->waiting_buffer; }) == 1; },
        5000));
    ASSERT_EQ(on_frame([&] {
                  range r{5, 2};
                  return p2p_pipe_change_range(pipe_, &r, 1);
              }),
              0);
    packet_in in;
    ASSERT_TRUE(read_packet(fd_, &in));
    EXPECT_EQ(in.command, 108);
    ASSERT_TRUE(wait_until(
        [&] { return on_frame([&] { return (i32)p2p_pipe_header(pipe_)->waiting_buffer; }) == 0; },
        5000));
    serve(1);
    ASSERT_TRUE(send_all(fd_, packet(62, 109, "")));
    EXPECT_EQ(next_request(), 5);
    EXPECT_EQ(next_request(), 6);
    EXPECT_TRUE(puts().empty());
    serve_to_the_end({5, 6}, 2);
    EXPECT_EQ(puts(), (std::vector<u32>{5, 6}));
    EXPECT_TRUE(stored_matches());
}

// Through the WAP gateway the pipe's socket is tunnelled: the handshake
// reaches the gateway as the body of a POST naming the peer.
TEST_F(P2pPipe, GatewayConnectionUsesTheTunnel) {
    listener gateway;
    kx_net_set_state(KX_NET_STATE_CONNECTED);
    kx_net_set_connection_type(PTL_CONNECTION_VIA_GATEWAY);
    kx_net_set_wap_gateway(htonl(INADDR_LOOPBACK));
    kx_net_set_wap_gateway_port(gateway.port());
    start();
    EXPECT_EQ(on_frame([] { return (i32)ptl_get_local_tcp_port(); }), 0) << "no listener on WAP";
    open_pipe(4, 0, {{0, 4}}, 4321);
    fd_ = gateway.accept_one();
    ASSERT_GE(fd_, 0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1)
        head += c;
    ASSERT_EQ(head.rfind("POST /p2p/index.html", 0), 0u) << "[" << head << "]";
    EXPECT_NE(head.find("127.0.0.1:4321"), std::string::npos) << head;
    size_t at = head.find("Content-Length:");
    ASSERT_NE(at, std::string::npos);
    size_t n = std::stoul(head.substr(at + 15));
    std::string body = read_exact(fd_, n);
    ASSERT_EQ(body.size(), n);
    p2p_handshake hs;
    ASSERT_EQ(p2p_parse_handshake(reinterpret_cast<const u8 *>(body.data()), (u32)body.size(), &hs),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(hs.cid), 20), CID);
}

std::atomic<int> g_dev_connected{-100};
std::atomic<int> g_dev_closed{0};
const ptl_device_callbacks k_probe_table = {[](i32 e, ptl_device *) { g_dev_connected = e; },
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            [](ptl_device *) { g_dev_closed++; }};

// A TCP device with a receive out closes later (11267): its record goes and
// on_close is called only when the cancelled receive has come back. Without
// operations out it closes at once, and a refused connect reads 17608.
TEST_F(P2pPipe, DeviceCloseWaitsForItsCancelledReceive) {
    start();
    static u8 buf[9];
    ptl_device *dev = nullptr;
    const u8 cid[20] = {};
    g_dev_connected = -100;
    g_dev_closed = 0;
    ASSERT_EQ(on_frame([&] {
                  i32 rc = ptl_device_create(&dev, nullptr, &k_probe_table);
                  return rc ? rc
                            : ptl_device_connect(dev, 0x10, cid, 1, "ABCDEFGHIJKLMNOP",
                                                 htonl(INADDR_LOOPBACK), peer_listener_.port(), 0);
              }),
              0);
    accept_peer();
    ASSERT_TRUE(wait_until([] { return g_dev_connected.load() != -100; }));
    EXPECT_EQ(g_dev_connected.load(), 0);
    EXPECT_EQ(on_frame([&] {
                  ptl_device_recv(dev, buf, sizeof buf);
                  i32 rc = ptl_device_close(dev);
                  return g_dev_closed.load() == 0 ? rc : -5;
              }),
              P2P_ERR_CLOSE_PENDING);
    ASSERT_TRUE(wait_until([] { return g_dev_closed.load() == 1; }));
    EXPECT_EQ(on_frame([&] { return dev->impl == nullptr && dev->kind == PTL_KIND_NONE ? 1 : 0; }),
              1);
    EXPECT_TRUE(closed_within(fd_, 5000));
    on_frame([&] {
        ptl_device_destroy(dev);
        return 0;
    });

    // Nothing out: closed at once, no on_close.
    g_dev_connected = -100;
    ASSERT_EQ(on_frame([&] {
                  ptl_device_create(&dev, nullptr, &k_probe_table);
                  return ptl_device_connect(dev, 0x10, cid, 1, "ABCDEFGHIJKLMNOP",
                                            htonl(INADDR_LOOPBACK), peer_listener_.port(), 0);
              }),
              0);
    ASSERT_TRUE(wait_until([] { return g_dev_connected.load() == 0; }));
    EXPECT_EQ(on_frame([&] {
                  i32 rc = ptl_device_close(dev);
                  ptl_device_destroy(dev);
                  return rc;
              }),
              0);
    EXPECT_EQ(g_dev_closed.load(), 1);

    // A port held but not listened on: the connect is refused.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr *>(&a), &alen);
    u16 dead = ntohs(a.sin_port);
    g_dev_connected = -100;
    ASSERT_EQ(on_frame([&] {
                  ptl_device_create(&dev, nullptr, &k_probe_table);
                  return ptl_device_connect(dev, 0x10, cid, 1, "ABCDEFGHIJKLMNOP",
                                            htonl(INADDR_LOOPBACK), dead, 0);
              }),
              0);
    ASSERT_TRUE(wait_until([] { return g_dev_connected.load() != -100; }));
    EXPECT_EQ(g_dev_connected.load(), PTL_ERR_TCP_CONNECT);
    on_frame([&] {
        i32 rc = ptl_device_close(dev);
        if (rc == 0) ptl_device_destroy(dev);
        return rc;
    });
    close(held);
}

// An accept that fails (no descriptor left) is tried again after a pause,
// not at once over and over; the connection is taken once descriptors are back.
TEST_F(P2pPipe, AcceptErrorBacksOff) {
    start();
    u16 port = (u16)on_frame([] { return (i32)ptl_get_local_tcp_port(); });
    ASSERT_NE(port, 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    int open_fds = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        open_fds++;
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = (rlim_t)open_fds - 1; // less the iterator's own, closed again
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc = connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // The first failure, then the window in which a spinning listener would
    // fail hundreds of times (no frame call here: it would need a descriptor).
    bool failed = wait_until([] { return ptl_tcp_accept_failures() > 0; }, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failed);
    ASSERT_EQ(rc, 0);
    i32 failures = on_frame([] { return (i32)ptl_tcp_accept_failures(); });
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 2);
    EXPECT_TRUE(wait_until(
        [&] { return on_frame([] { return (i32)ptl_tcp_accepted_total(); }) == 1; }, 5000));
    close(c);
}

// A stop while the accept is out, then a start before the cancelled accept has
// come back (the same frame call, or a new frame after the old one stopped):
// the listener listens again on a port that takes connections, and the late
// cancelled accept leaves the new listener alone.
TEST_F(P2pPipe, ListenerRestartsWhileItsCancelledAcceptIsOut) {
    auto connect_and_count = [&](u16 port) {
        i32 before = on_frame([] { return (i32)ptl_tcp_accepted_total(); });
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  wait_until([&] {
                      return on_frame([] { return (i32)ptl_tcp_accepted_total(); }) > before;
                  });
        if (c >= 0) close(c);
        return ok;
    };
    for (int round = 0; round < 2; ++round) {
        start();
        ASSERT_NE(on_frame([] { return (i32)ptl_tcp_listen_port(); }), 0) << "round " << round;
        i32 port = on_frame([] {
            ptl_tcp_listen_stop();
            i32 rc = ptl_tcp_listen_start();
            return rc != 0 ? -rc : (i32)ptl_tcp_listen_port();
        });
        ASSERT_GT(port, 0) << "round " << round;
        EXPECT_TRUE(connect_and_count((u16)port)) << "round " << round;
        // The whole transport stops with its accept out; the next frame's
        // listener must not inherit the old one's state.
        kx_frame_stop(f_);
        kx_frame_destroy(f_);
        f_ = nullptr;
    }
}

// The send queue's classes: the lowest list goes first, a newer ask or range
// list replaces the older, a cancel drops the queued requests, and a waiting
// keep-alive goes when anything else is queued.
TEST(P2pSendQueue, ClassesOrderAndSupersede) {
    auto pk = [](u8 cmd) {
        u8 *b = nullptr;
        u32 len = 1;
        ptl_alloc_packet(&b, &len, nullptr, nullptr);
        b[33] = cmd;
        return b;
    };
    struct {
        const char *name;
        std::vector<u8> pushed;
        std::vector<u8> sent;
    } cases[] = {
        {"lowest class first", {103, 107, 106, 102, 109}, {106, 102, 109, 103}},
        {"cancel drops requests, 116 drops data", {103, 107, 116, 102, 108}, {108, 102, 103}},
        {"newest 102 only", {102, 102, 102}, {102}},
        {"newest 103 only", {103, 103}, {103}},
        {"cancel drops queued requests", {106, 106, 108, 106}, {108, 106}},
        {"keep-alive goes when anything follows", {105, 103}, {103}},
        {"one keep-alive waits", {105, 105}, {105}},
        {"109 drops queued data", {107, 109}, {109}},
        {"116 drops queued data", {107, 116}, {116}},
        {"113 drops 114 and data", {114, 107, 113}, {113}},
        {"114 replaces 113", {113, 114}, {114}},
    };
    for (auto &c : cases) {
        p2p_send_queue q;
        std::vector<u8> order;
        for (u8 cmd : c.pushed) {
            u8 *b = pk(cmd);
            ASSERT_EQ(p2p_send_queue_push(&q, cmd, b, 1), 0) << c.name;
        }
        p2p_send_item it;
        while (p2p_send_queue_pop(&q, &it)) {
            order.push_back(it.buf[33]);
            ptl_free_packet(it.buf);
        }
        EXPECT_EQ(order, c.sent) << c.name;
    }
    p2p_send_queue q;
    EXPECT_EQ(p2p_send_queue_push(&q, 100, pk(100), 1), -1) << "a handshake is never queued";
    p2p_send_queue_push(&q, 106, pk(106), 1);
    p2p_send_queue_clear(&q);
    p2p_send_item it;
    EXPECT_FALSE(p2p_send_queue_pop(&q, &it));
}

} // namespace
