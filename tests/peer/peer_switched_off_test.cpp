/*
 * Exercises the peer layer's decisions and refusals with no live peer: which connect kind suits a
 * capability byte and this device's address, which kinds a device declines, how BitTorrent tasks
 * are turned away, and how peer records compare, copy and hash. Two of the connect tests steer the
 * choice through process-wide network state, so they save the local address first and put it back
 * last. The record test builds two records for the same content and then changes one step by step,
 * so its checks depend on their order.
 */
#include <gtest/gtest.h>

#include "peer/bt/bt_seed.h"
#include "peer/bt_task.h"
#include "peer/peer_resource.h"
#include "peer/p2p/ptl.h"

#include <arpa/inet.h>

#include "base/kx_net.h"

namespace {

// All three inputs are passed in, so no global state matters here. Capability 0x41 shows the
// effect of each: 7 from a private address, 9 from a public one, and 0 from either once the
// gateway is in the way.
TEST(PtlConnectKind, ByCapabilityNatAndGateway) {
    struct {
        u8 cap;
        u32 local_private, via_gateway, kind;
    } cases[] = {
        // Same NAT and direct TCP win over everything, also through the gateway.
        {0x04, 1, 0, 1},
        {0x04 | 0x10 | 0x01, 0, 1, 1},
        {0x10, 1, 0, 3},
        {0x10 | 0x01 | 0x40, 0, 1, 3},
        // Local private, peer public.
        {0x00, 1, 0, 3},
        {0x40, 1, 0, 3},
        // Both private: only UDP gets through.
        {0x01 | 0x40, 1, 0, 7},
        {0x01, 1, 0, 0},
        // Local public, peer private.
        {0x01 | 0x40, 0, 0, 9},
        {0x01, 0, 0, 11},
        // Both public.
        {0x40, 0, 0, 5},
        {0x00, 0, 0, 3},
        // Through the gateway kinds 4 to 9 are impossible; 3 and 11 stay.
        {0x01 | 0x40, 1, 1, 0},
        {0x01 | 0x40, 0, 1, 0},
        {0x40, 0, 1, 0},
        {0x01, 0, 1, 11},
        {0x00, 1, 1, 3},
    };
    // The cast makes cap print as a number, not a character, and std::dec is needed because
    // std::hex would stay in force for the values after it.
    for (const auto &c : cases)
        EXPECT_EQ(ptl_choose_connect_kind_for(c.cap, c.local_private, c.via_gateway), c.kind)
            << "cap 0x" << std::hex << (int)c.cap << std::dec << " private " << c.local_private
            << " gateway " << c.via_gateway;
}

// The device's side comes from the network state: the local address the
// socket layer last recorded, and the gateway bit of the connection type.
TEST(PtlConnectKind, ReadsTheLocalAddress) {
    const u32 saved = kx_get_local_ip();
    const i32 saved_state = kx_net_get_state();
    kx_set_local_ip(inet_addr("192.168.1.2"));
    EXPECT_EQ(ptl_choose_connect_kind(0x01 | 0x40), 7u);
    kx_net_set_state(KX_NET_STATE_CONNECTED);
    kx_net_set_connection_type(PTL_CONNECTION_VIA_GATEWAY);
    EXPECT_EQ(ptl_choose_connect_kind(0x01 | 0x40), 0u) << "no UDP kind through the gateway";
    // Another nonzero type brings kind 7 back, so it is the gateway bit that rules UDP out, not
    // just any type being set.
    kx_net_set_connection_type(0x80000);
    EXPECT_EQ(ptl_choose_connect_kind(0x01 | 0x40), 7u);
    kx_net_set_connection_type(0);
    kx_net_set_state(saved_state);
    // Type and state are already reset, so only the public address turns 7 into 9.
    kx_set_local_ip(inet_addr("203.0.113.5"));
    EXPECT_EQ(ptl_choose_connect_kind(0x01 | 0x40), 9u);
    kx_set_local_ip(saved);
}

// Only the TCP kinds have a transport yet: the others fail at once, before
// any socket is made, and the device keeps no transport.
TEST(PtlConnectKind, KindsWithoutATransportAreRefused) {
    const u32 saved = kx_get_local_ip();
    struct {
        const char *own;
        u8 cap;
        u32 kind;
    } cases[] = {
        {"203.0.113.5", 0x40, 5},        {"203.0.113.5", 0x01 | 0x40, 9},
        {"203.0.113.5", 0x01, 11},       {"192.168.1.2", 0x01 | 0x40, 7},
        {"192.168.1.2", 0x01, 0},
    };
    const u8 cid[20] = {};
    for (const auto &c : cases) {
        kx_set_local_ip(inet_addr(c.own));
        ptl_device *dev = nullptr;
        ASSERT_EQ(ptl_device_create(&dev, nullptr, nullptr), 0);
        EXPECT_EQ(ptl_device_connect(dev, c.cap, cid, 100, "ABCDEFGHIJKLMNOP", inet_addr("127.0.0.1"),
                                     80, 81),
                  -1)
            << "kind " << c.kind;
        // A refused connect still leaves the chosen kind in path, while kind and impl show that no
        // transport was attached.
        EXPECT_EQ(dev->path, c.kind);
        EXPECT_EQ(dev->kind, (u32)PTL_KIND_NONE);
        EXPECT_EQ(dev->impl, nullptr);
        // With no transport to wind down, close finishes at once with 0, so the device can be
        // destroyed right after it.
        EXPECT_EQ(ptl_device_close(dev), 0);
        ptl_device_destroy(dev);
    }
    kx_set_local_ip(saved);
}

TEST(PeerSwitchedOff, RefusesBitTorrentTasks) {
    EXPECT_EQ(ptl_product_code(), 105u);
    EXPECT_EQ(bt_module_init(), 0);

    // A non-null dummy, so that the null check below proves the refused create cleared the output.
    // It must never be dereferenced.
    task *t = reinterpret_cast<task *>(1);
    u32 indexes[] = {0};
    bt_task_create_param bt = {"/tmp/x.torrent", "/tmp/", indexes, 1, 5};
    EXPECT_EQ(bt_task_create(&bt, &t), 15365);
    EXPECT_EQ(t, nullptr);

    EXPECT_EQ(bt_seed_set_encoding_mode(6), 15368);
    EXPECT_EQ(bt_module_uninit(), 0);
}

TEST(PeerResource, RecordsCompareCopyAndHash) {
    const u8 cid[20] = {1, 2, 3};
    peer_resource *a = nullptr, *b = nullptr;
    // The size is passed as low and high words: 100 and 1 give 4294967396 bytes.
    ASSERT_EQ(
        peer_resource_create(&a, "ABCDEFGHIJKLMNOP", cid, 100, 1, 0x51, 0x0100007f, 80, 81, 2, 3),
        0);
    ASSERT_EQ(
        peer_resource_create(&b, "ABCDEFGHIJKLMNOP", cid, 100, 1, 0x00, 0x0200007f, 90, 91, 0, 1),
        0);
    EXPECT_EQ(a->header.type, 101);
    EXPECT_EQ(a->header.max_retries, 3u);
    EXPECT_EQ(a->file_size, (1ull << 32) + 100);
    // The records differ in capability, address and ports and still count as equal; one more byte
    // of file size makes them different.
    EXPECT_EQ(peer_resource_equal(&a->header, &b->header), 1);
    b->file_size++;
    EXPECT_EQ(peer_resource_equal(&a->header, &b->header), 0);

    // Copying works although the sizes now differ. It moves more than the address: b's TCP port
    // goes from 90 to 80, its level from 0 to 2 and its capability from 0 to 0x51.
    EXPECT_EQ(peer_resource_copy_address(b, a), 1);
    EXPECT_EQ(b->ip, a->ip);
    EXPECT_EQ(b->tcp_port, 80);
    EXPECT_EQ(peer_resource_get_level(b), 2);
    EXPECT_EQ(peer_resource_get_capability(&b->header), 0x51);
    EXPECT_EQ(peer_resource_is_direct_tcp(&b->header), 1u);
    EXPECT_EQ(peer_resource_get_source_kind(&a->header), 3);

    resource server;
    // Any type but 101 must be recognised by the header alone, since a plain resource has no peer
    // fields to read behind it.
    resource_init(&server, 102);
    EXPECT_EQ(peer_resource_equal(&a->header, &server), -1);
    EXPECT_EQ(peer_resource_get_capability(&server), 0);
    EXPECT_EQ(peer_resource_get_source_kind(&server), 5);
    EXPECT_EQ(peer_resource_is_direct_tcp(&server), 0u);
    resource *as_server = &server;
    // The refusal matters: this resource lives on the stack and must not be freed.
    EXPECT_EQ(peer_resource_destroy(reinterpret_cast<peer_resource **>(&as_server)), -1);

    u32 h1 = 0, h2 = 0;
    // The id must be given with exactly 16 characters; a length of 15 or a null id is refused.
    EXPECT_EQ(peer_resource_hash("ABCDEFGHIJKLMNOP", 15, 1, 2, &h1), -1);
    EXPECT_EQ(peer_resource_hash(nullptr, 16, 1, 2, &h1), -1);
    ASSERT_EQ(peer_resource_hash("ABCDEFGHIJKLMNOP", 16, 0x0100007f, 80, &h1), 0);
    ASSERT_EQ(peer_resource_hash("ABCDEFGHIJKLMNOP", 16, 0x0100007f, 81, &h2), 0);
    // ELF hash over the 16 id bytes, then the address and port as stored.
    EXPECT_EQ(h1, 0x1700fe0u);
    EXPECT_NE(h1, h2);
    // An ELF hash clears its top four bits at each step, so the result fits in 28 bits.
    EXPECT_EQ(h1 & 0x80000000u, 0u);

    // Destroy takes the pointer's address so that it can null it, leaving no dangling record.
    EXPECT_EQ(peer_resource_destroy(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(peer_resource_destroy(&b), 0);
}

} // namespace
