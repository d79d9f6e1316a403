// Datagrams of the P2P transport's UDP socket through its dispatcher, with
// the super-node and NAT-traversal state live: a registered super node, a
// punch request and a broker request waiting. The input is a run of records
// {u8 source (0 net server, 1 super node, else a stranger), u16 length,
// bytes}; nothing is sent (the socket is a sink) and timers never fire.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_net.h"
#include "engine/engine_api.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_nat.h"
#include "peer/p2p/ptl_sn.h"
#include "peer/p2p/ptl_tcp.h"
#include "peer/p2p/ptl_timer.h"
#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/udt.h"

namespace {

const u32 SERVER = htonl(0x7F000009);
const u16 SERVER_PORT = 8000;
const u32 SN = htonl(0x7F00000A);
const u16 SN_PORT = 7000;

i32 sink(const u8 *, u32, u32, u16) {
    return 0;
}
u32 g_id = 1;
i32 start(ptl_timer_fn, u32, u32, bool, u32 *id) {
    *id = g_id++;
    return 0;
}
void cancel(u32) {}
const ptl_timer_env k_env = {start, cancel};
i32 udt_start(u32, u32, u32, u32 *id) {
    *id = g_id++;
    return 0;
}
i32 udt_post(u32, u32, u32 *id) {
    *id = g_id++;
    return 0;
}
const udt_env k_udt_env = {udt_start, udt_post, cancel};
const ptl_device_callbacks k_dev = {};

void up_connect(void *d, i32 e) {
    ptl_on_connect(e, static_cast<ptl_device *>(d));
}
const udt_upcalls k_up = {up_connect, nullptr, nullptr, ptl_accept_udt};

std::vector<u8> le(u32 v, int n) {
    std::vector<u8> out;
    for (int i = 0; i < n; ++i)
        out.push_back((u8)(v >> (8 * i)));
    return out;
}

void deliver(std::vector<u8> d, u32 addr, u16 port) {
    bool taken = false;
    ptl_udp_dispatch(d.data(), (u32)d.size(), addr, port, &taken);
}

bool setup() {
    engine_memory_init();
    kx_cfg_init();
    kx_cfg_set_string("p2p_setting.net_server_addr", "127.0.0.9");
    ptl_udp_set_send_hook(sink);
    ptl_timer_set_env(&k_env);
    udt_set_env(&k_udt_env);
    ptl_udp_buffers_init();
    ptl_server_settings_init();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    udt_init("OWNPEER00000001V");
    udt_set_upcalls(&k_up);
    ptl_sn_init();
    nat_init();
    // Registered with SN, as its 254 would leave us.
    ptl_register_start();
    std::vector<u8> reg = le(59, 4);
    reg.push_back(254);
    reg.push_back(1);
    for (u8 b : le(0, 2))
        reg.push_back(b);
    for (u8 b : le(1, 4))
        reg.push_back(b);
    for (u8 b : le(16, 4))
        reg.push_back(b);
    for (char c : std::string("SUPERNODE000001V"))
        reg.push_back((u8)c);
    u32 sn = SN;
    const u8 *a = reinterpret_cast<const u8 *>(&sn);
    reg.insert(reg.end(), a, a + 4);
    for (u8 b : le(SN_PORT, 2))
        reg.push_back(b);
    deliver(reg, SERVER, SERVER_PORT);
    // A broker request and a punch waiting for answers.
    ptl_device *broker = nullptr, *punch = nullptr;
    ptl_device_create(&broker, nullptr, &k_dev);
    broker->path = PTL_PATH_TCP_BROKER;
    nat_tcp_broker_start(broker, "TARGETPEER00001V");
    ptl_device_create(&punch, nullptr, &k_dev);
    udt_connection *c = nullptr;
    if (udt_create(&c, 7, 0, udt_peer_hash("TARGETPEER00002V"), punch) == 0 &&
        udt_register(c) == 0) {
        punch->kind = PTL_KIND_UDT;
        punch->impl = c;
        punch->path = PTL_PATH_PUNCH;
        nat_punch_start(c, "TARGETPEER00002V");
    }

    size_t at = 0;
    while (size - at >= 3) {
        u8 source = data[at];
        size_t n = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (n > size - at) n = size - at;
        // An exact copy, so that any read past the datagram is seen.
        std::vector<u8> d(data + at, data + at + n);
        at += n;
        if (source == 0)
            deliver(d, SERVER, SERVER_PORT);
        else if (source == 1)
            deliver(d, SN, SN_PORT);
        else
            deliver(d, htonl(0x7F00000B), (u16)(4000 + source));
    }

    ptl_device_close(broker);
    ptl_device_destroy(broker);
    ptl_device_close(punch);
    ptl_device_destroy(punch);
    ptl_tcp_listen_stop();
    nat_uninit();
    ptl_sn_uninit();
    udt_uninit();
    return 0;
}
