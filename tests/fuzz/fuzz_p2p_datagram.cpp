// The UDP datagram decoder of the peer transport: every parser on the
// datagram as it stands, then the dispatcher, with one reliable-UDP
// connection established so that data, ACKs and closes reach its state.
// The input is a run of datagrams, each behind a 2-byte length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "peer/p2p/udt.h"

namespace {

u32 g_ids = 1;
i32 start_timer(u32, u32, u32, u32 *id) {
    *id = g_ids++;
    return 0;
}
i32 post_notice(u32 handle, u32 which, u32 *id) {
    *id = g_ids++;
    // Completions run at once here: they reach nobody.
    (void)handle;
    (void)which;
    return 0;
}
void cancel(u32) {}
const udt_env k_env = {start_timer, post_notice, cancel};
i32 nowhere(const u8 *, u32, u32, u16) {
    return 0;
}

void parse_all(const u8 *p, u32 n) {
    ptl_udp_head h;
    ptl_udp_parse_head(p, n, &h);
    udt_syn_msg s;
    udt_parse_syn(p, n, &s);
    udt_data_msg d;
    udt_parse_data(p, n, &d);
    udt_ack_msg a;
    udt_parse_ack(p, n, &a);
    udt_short_msg sh;
    udt_parse_short(p, n, &sh);
    ptl_punch_forward_msg pf;
    ptl_parse_punch_forward(p, n, &pf);
    ptl_punch_answer_msg pa;
    ptl_parse_punch_answer(p, n, &pa);
    ptl_peer_id id;
    ptl_parse_new_registration(p, n, &id);
    ptl_parse_ping_reply(p, n, &id);
    ptl_tcp_broker_forward_msg tf;
    ptl_parse_tcp_broker_forward(p, n, &tf);
    ptl_udp_broker_forward_msg uf;
    ptl_parse_udp_broker_forward(p, n, &uf);
    ptl_punch_reply_msg pr;
    ptl_parse_punch_reply(p, n, &pr);
    ptl_register_reply_msg rr;
    ptl_parse_register_reply(p, n, &rr);
    ptl_sn_reply_msg sr;
    ptl_parse_sn_reply(p, n, &sr);
    u32 v;
    ptl_parse_tcp_broker_answer(p, n, &v);
    ptl_parse_tcp_broker_accept(p, n, &v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = [] {
        ptl_udp_buffers_init();
        ptl_udp_set_send_hook(nowhere);
        udt_set_env(&k_env);
        udt_init("FUZZPEER0000000V");
        return true;
    }();
    (void)up;
    // One connection, local id 1, that the peer (id 2, hash 3) has answered.
    udt_connection *c = nullptr;
    udt_create(&c, 1, 0, 3, nullptr);
    udt_register(c);
    udt_connect(c, 0x0100007F, 4000);
    u8 reply[UDT_SYN_SIZE];
    udt_syn_msg m{1, 2, 1, 3, 1000, c->next_seq + 1, 1u << 20};
    u32 n = udt_build_syn(reply, sizeof reply, m);
    bool taken = false;
    udt_on_datagram(reply, n, 0x0100007F, 4000, &taken);
    static u8 sink[64];
    udt_recv(c, 0, sink, sizeof sink);

    size_t at = 0;
    while (size - at >= 2) {
        size_t len = data[at] | (size_t)data[at + 1] << 8;
        at += 2;
        if (len > size - at) len = size - at;
        if (len > PTL_UDP_BUFFER_SIZE) len = PTL_UDP_BUFFER_SIZE;
        // An exact copy for the parsers, so any read past the datagram is seen.
        std::vector<u8> exact(data + at, data + at + len);
        parse_all(exact.data(), (u32)exact.size());
        u8 *buf = ptl_udp_buffer_alloc();
        if (buf) {
            if (len) std::memcpy(buf, data + at, len);
            taken = false;
            ptl_udp_dispatch(buf, (u32)len, 0x0100007F, 4000, &taken);
            if (!taken) ptl_udp_buffer_free(buf);
        }
        at += len;
    }
    // Every timer step once, then the connection goes with what it holds.
    udt_on_timer(c->handle, UDT_TIMER_TICK);
    udt_on_timer(c->handle, UDT_NOTICE_RECV);
    udt_destroy(c);
    return 0;
}
