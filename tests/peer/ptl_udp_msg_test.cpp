// The UDP datagrams of the peer transport: what the builders write, and what
// the parsers refuse of datagrams a hostile or broken peer sends (each case
// parsed from an exact-size heap copy, so the sanitizer sees any read past
// the end).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peer/p2p/ptl_udp.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "tests/fakes/fake_udt_peer.h"

namespace {

using fake_udt::le16;
using fake_udt::le32;

// Both ids are exactly 16 characters, the length a peer id field must state. They differ from the
// first character, so a parser that mixed up two id fields would show.
const std::string ID_A = "ABCDEFGHIJKLMNOV";
const std::string ID_B = "0123456789abcdeV";
// The explicit length 4 is needed because the address holds zero bytes: built from the literal
// alone, the string would end after \x7f. The bytes stand in network order, 127.0.0.1.
const std::string LOOP_ADDR("\x7f\x00\x00\x01", 4);
const std::string TEN_ADDR("\x0a\x00\x00\x01", 4);

// Gives the 5 bytes that open a datagram: a little-endian version word, then one command byte. The
// offsets and sizes in the tests below count from the start of this head.
std::string head(u32 version, u8 command) {
    return le32(version) + std::string(1, (char)command);
}
// len goes only into the length word; up to 16 id bytes follow whatever it says. Passing 15 or 17
// therefore makes a field whose stated length disagrees with its content, while the default gives
// a valid 20-byte field.
std::string peer_id(const std::string &id, u32 len = 16) {
    return le32(len) + id.substr(0, 16);
}

// Runs parse on an exact heap copy of bytes.
template <class F>
i32 on_copy(const std::string &bytes, F parse) {
    std::vector<u8> copy(bytes.begin(), bytes.end());
    // A separate allocation of exactly the datagram's size puts its end at the end of a heap
    // block, where a read past it is caught. Empty input gets no allocation, and parse then
    // receives a valid pointer with length 0 instead of null.
    u8 *p = copy.empty() ? nullptr : new u8[copy.size()];
    if (p) std::memcpy(p, copy.data(), copy.size());
    i32 rc = parse(p ? p : reinterpret_cast<const u8 *>(""), (u32)copy.size());
    // The bytes are gone once this returns, so a test may look afterwards only at values held in
    // the message itself, not through a pointer into the datagram.
    delete[] p;
    return rc;
}

TEST(PtlUdpDatagrams, ReliableUdpPacketsRefusedUnlessTheyFit) {
    // These fields take 25 bytes. The payload length and one more word bring the header to 33, so
    // the case cut at 30 bytes ends inside it.
    std::string data_head =
        head(59, 18) + le16(7) + le16(9) + le32(0x1234) + le32(1000) + le32(2000) + le32(65536);
    // 33 bytes up to the bit count. The bitmap must then be exactly as long as its bits need: 9
    // bits need 2 bytes and pass, while 8 need 1 and 17 need 3, so both are refused with 2 bytes
    // present.
    std::string ack_head = head(59, 17) + le16(7) + le16(9) + le32(0x1234) + le32(65536) +
                           le32(100) + le32(200) + le32(300) + le32(5);
    // The length near 2^32 is there for sums that wrap: 33 + 0xFFFFFFFF is 32 in 32-bit
    // arithmetic, which would seem to fit the 36 bytes of that datagram.
    struct {
        const char *name;
        std::string bytes;
        i32 rc;
    } cases[] = {
        {"data: payload as said", data_head + le32(3) + le32(1) + "abc", 0},
        {"data: payload shorter than said", data_head + le32(4) + le32(1) + "abc",
         PTL_ERR_UDP_MALFORMED},
        {"data: payload longer than said", data_head + le32(2) + le32(1) + "abc",
         PTL_ERR_UDP_MALFORMED},
        {"data: a length near 2^32", data_head + le32(0xFFFFFFFFu) + le32(1) + "abc",
         PTL_ERR_UDP_MALFORMED},
        {"data: cut inside the header", data_head.substr(0, 30), PTL_ERR_UDP_MALFORMED},
        {"ack: 9 bits in 2 bytes", ack_head + le32(9) + "\xff\x80", 0},
        {"ack: 8 bits in 2 bytes", ack_head + le32(8) + "\xff\x80", PTL_ERR_UDP_MALFORMED},
        {"ack: 17 bits in 2 bytes", ack_head + le32(17) + "\xff\x80", PTL_ERR_UDP_MALFORMED},
        {"ack: no bits, no bytes", ack_head + le32(0), 0},
        // ceil(n / 8) in 32 bits would wrap to 0 and accept an empty bitmap.
        {"ack: n = 2^32 - 1 with no bytes", ack_head + le32(0xFFFFFFFFu), PTL_ERR_UDP_MALFORMED},
        {"ack: n = 2^32 - 1 with 4 bytes", ack_head + le32(0xFFFFFFFFu) + "abcd",
         PTL_ERR_UDP_MALFORMED},
        {"ack: cut before the bit count", ack_head, PTL_ERR_UDP_MALFORMED},
    };
    for (auto &c : cases) {
        ptl_udp_head h{};
        // Even the shortened datagrams keep their 5-byte head, so this step has to succeed for
        // each case. It also fills h.command, which picks the body parser below.
        ASSERT_EQ(
            on_copy(c.bytes, [&](const u8 *p, u32 n) { return ptl_udp_parse_head(p, n, &h); }), 0)
            << c.name;
        // The body parsers take the whole datagram, head included, not the bytes after it. Command
        // 18 goes to the data parser; the other command in the table, 17, goes to the ack parser.
        i32 rc = on_copy(c.bytes, [&](const u8 *p, u32 n) {
            if (h.command == 18) {
                udt_data_msg m{};
                return udt_parse_data(p, n, &m);
            }
            udt_ack_msg m{};
            return udt_parse_ack(p, n, &m);
        });
        EXPECT_EQ(rc, c.rc) << c.name;
    }
}

TEST(PtlUdpDatagrams, ReliableUdpPacketsRoundTrip) {
    u8 buf[64];
    // The values all differ, so two fields swapped between builder and parser would fail the
    // comparison of the whole struct.
    udt_syn_msg syn{1, 0x1111, 0x2222, 0xABCDEF01, 0xFFFFFFF0, 17, 327680};
    ASSERT_EQ(udt_build_syn(buf, sizeof buf, syn), (u32)UDT_SYN_SIZE);
    udt_syn_msg syn_back{};
    ASSERT_EQ(udt_parse_syn(buf, UDT_SYN_SIZE, &syn_back), 0);
    EXPECT_EQ(std::memcmp(&syn, &syn_back, sizeof syn), 0);
    // A SYN may carry a trailing u16; it is taken and ignored.
    u8 longer[UDT_SYN_SIZE + 2];
    std::memcpy(longer, buf, UDT_SYN_SIZE);
    EXPECT_EQ(udt_parse_syn(longer, sizeof longer, &syn_back), 0);
    EXPECT_NE(udt_parse_syn(buf, UDT_SYN_SIZE - 1, &syn_back), 0);

    udt_short_msg s{3, 4, 5};
    EXPECT_EQ(udt_build_short(buf, sizeof buf, PTL_UDP_UDT_CLOSE, s), (u32)UDT_SHORT_SIZE);
    // A builder returns the number of bytes written, or 0 when the room is too small, here by one
    // byte.
    EXPECT_EQ(udt_build_short(buf, UDT_SHORT_SIZE - 1, PTL_UDP_UDT_CLOSE, s), 0u);

    // Nine bits spill into a second byte, so the ack is two bytes longer than its fixed part.
    u8 bitmap[2] = {0xA0, 0x80};
    udt_ack_msg ack{1, 2, 3, 4, 5, 6, 7, 8, 9, bitmap};
    ASSERT_EQ(udt_build_ack(buf, sizeof buf, ack), (u32)UDT_ACK_SIZE + 2);
    udt_ack_msg ack_back{};
    ASSERT_EQ(udt_parse_ack(buf, UDT_ACK_SIZE + 2, &ack_back), 0);
    EXPECT_EQ(ack_back.bits, 9u);
    EXPECT_EQ(ack_back.echo, 7u);
    EXPECT_EQ(ack_back.bitmap[0], 0xA0);
}

TEST(PtlUdpDatagrams, CommandsThisSideSendsHaveTheirLengths) {
    // The builders in the table share this buffer, each overwriting the one before, so only their
    // returned lengths are kept. The 134 request is built again further down to look at its bytes.
    u8 buf[128];
    const char *a = ID_A.c_str();
    const char *b = ID_B.c_str();
    // The wanted lengths follow from the layout: a query is 5 bytes of head plus a 20-byte id
    // field, 25. Naming a previous node adds one more id field to a register, 29 + 20 = 49.
    struct {
        const char *name;
        u32 length;
        u32 want;
        u8 command;
    } cases[] = {
        {"0 peer query", ptl_build_sn_query(buf, sizeof buf, a), 25, 0},
        {"1 register", ptl_build_register(buf, sizeof buf, a, nullptr), 29, 1},
        {"1 register naming the previous node", ptl_build_register(buf, sizeof buf, a, b), 49, 1},
        {"2 ping", ptl_build_ping(buf, sizeof buf, a), 39, 2},
        {"3 punch request", ptl_build_punch_request(buf, sizeof buf, a, b, 77), 61, 3},
        {"5 punch answer", ptl_build_punch_answer(buf, sizeof buf, a, 77), 29, 5},
        {"130 TCP broker", ptl_build_tcp_broker_request(buf, sizeof buf, 9, 0x0100007F, 1080, b),
         35, 130},
        {"134 UDP broker", ptl_build_udp_broker_request(buf, sizeof buf, 9, 0x0100007F, 3027, b, a),
         55, 134},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.length, c.want) << c.name;
    // Each starts with version 59 and its command; a room one byte short writes nothing.
    EXPECT_EQ(ptl_build_punch_request(buf, 60, a, b, 77), 0u);
    ASSERT_EQ(ptl_build_udp_broker_request(buf, sizeof buf, 9, 0x0100007F, 3027, b, a), 55u);
    ptl_udp_head h{};
    ASSERT_EQ(ptl_udp_parse_head(buf, 55, &h), 0);
    EXPECT_EQ(h.version, 59u);
    EXPECT_EQ(h.command, 134);
    // The address goes out as stored (network order), the port little-endian.
    EXPECT_EQ(std::memcmp(buf + 9, "\x7f\x00\x00\x01", 4), 0);
    // 3027 is 0x0BD3, so byte 13 holds 0xD3 and byte 14 holds 0x0B. The port follows the 4 address
    // bytes that start at offset 9.
    EXPECT_EQ(buf[13] | buf[14] << 8, 3027);
}

TEST(PtlUdpDatagrams, BrokerStreamCommands) {
    u8 buf[32];
    ASSERT_EQ(ptl_build_tcp_broker_answer(buf, sizeof buf, 0xDEADBEEF), 21u);
    u32 id = 0;
    EXPECT_EQ(ptl_parse_tcp_broker_answer(buf, 21, &id), 0);
    EXPECT_EQ(id, 0xDEADBEEFu);
    EXPECT_EQ(buf[4], 13); // the length field counts what follows the first 8 bytes
    // The check value covers the 13 bytes before it: another id, another value.
    u8 other[32];
    ptl_build_tcp_broker_answer(other, sizeof other, 0xDEADBEEE);
    // The check value fills the last 8 bytes, offsets 13 to 20, of the 21-byte answer. That 13 is
    // an offset, while the 13 in the length field is 21 - 8.
    EXPECT_NE(std::memcmp(buf + 13, other + 13, 8), 0);
    EXPECT_EQ(ptl_parse_tcp_broker_answer(buf, 20, &id), PTL_ERR_UDP_MALFORMED);

    ASSERT_EQ(ptl_build_tcp_broker_accept(buf, sizeof buf, 1), 13u);
    u32 value = 0;
    EXPECT_EQ(ptl_parse_tcp_broker_accept(buf, 13, &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(ptl_parse_tcp_broker_accept(buf, 12, &value), PTL_ERR_UDP_MALFORMED);
}

TEST(PtlUdpDatagrams, ServerAndNodeRepliesByVersion) {
    // The body shared by both versions: a flag byte, a word, the node's id, its address and its
    // port, 31 bytes in all.
    std::string sn_body = std::string(1, '\1') + le32(0) + peer_id(ID_B) + TEN_ADDR + le16(8000);
    ptl_sn_reply_msg sn{};
    // Version 50 stops after the node's port: no wanted-peer id.
    std::string v50 = head(50, 255) + sn_body;
    EXPECT_EQ(on_copy(v50, [&](const u8 *p, u32 n) { return ptl_parse_sn_reply(p, n, &sn); }), 0);
    EXPECT_EQ(sn.has_wanted, 0u);
    EXPECT_EQ(sn.sn_port, 8000);
    std::string v52 = head(52, 255) + sn_body + peer_id(ID_A) + le32(0);
    EXPECT_EQ(on_copy(v52, [&](const u8 *p, u32 n) { return ptl_parse_sn_reply(p, n, &sn); }), 0);
    EXPECT_EQ(sn.has_wanted, 1u);
    // The comparison reads text as a C string, so it also needs a terminator right after the 16 id
    // characters.
    EXPECT_EQ(std::string(sn.wanted.text), ID_A);
    // Version 52 without its trailing word is short.
    EXPECT_EQ(on_copy(v52.substr(0, v52.size() - 1),
                      [&](const u8 *p, u32 n) { return ptl_parse_sn_reply(p, n, &sn); }),
              PTL_ERR_UDP_MALFORMED);

    std::string found = peer_id(ID_A) + peer_id(ID_B) + std::string(1, '\1') + LOOP_ADDR +
                        le16(5000) + le16(33) + le32(0) + le16(5001);
    ptl_punch_reply_msg pr{};
    // Version 58 ends with the port 5001. The same body is sent again under version 59, so only
    // the version number decides whether two more bytes are required.
    std::string v58 = head(58, 252) + found;
    EXPECT_EQ(on_copy(v58, [&](const u8 *p, u32 n) { return ptl_parse_punch_reply(p, n, &pr); }),
              0);
    EXPECT_EQ(pr.port3, 0);
    EXPECT_EQ(pr.conn_id, 33);
    // From version 59 the third port is part of the reply.
    EXPECT_EQ(on_copy(head(59, 252) + found,
                      [&](const u8 *p, u32 n) { return ptl_parse_punch_reply(p, n, &pr); }),
              PTL_ERR_UDP_MALFORMED);
    EXPECT_EQ(on_copy(head(59, 252) + found + le16(5002),
                      [&](const u8 *p, u32 n) { return ptl_parse_punch_reply(p, n, &pr); }),
              0);
    EXPECT_EQ(pr.port3, 5002);
    // Not found: nothing follows the flag.
    std::string missing = head(59, 252) + peer_id(ID_A) + peer_id(ID_B) + std::string(1, '\0');
    EXPECT_EQ(
        on_copy(missing, [&](const u8 *p, u32 n) { return ptl_parse_punch_reply(p, n, &pr); }), 0);
    // A peer id field whose length is not 16.
    std::string bad_id = head(59, 252) + peer_id(ID_A, 17) + peer_id(ID_B) + std::string(1, '\0');
    EXPECT_EQ(on_copy(bad_id, [&](const u8 *p, u32 n) { return ptl_parse_punch_reply(p, n, &pr); }),
              PTL_ERR_UDP_MALFORMED);
}

TEST(PtlUdpDispatch, HeadCommandAndOriginRules) {
    ASSERT_EQ(ptl_udp_buffers_init(), 0);
    // The complete datagram is 41 bytes. Cut to 30 in the table, it ends after the first byte of
    // its first port: 5 + 20 + 4 = 29 bytes come before that port.
    std::string forward4 = head(59, 4) + peer_id(ID_A) + LOOP_ADDR + le16(5000) + le16(1) +
                           le32(0) + le16(5001) + le16(5002);
    // A malformed 4 or 253 gives the same -1 as a well-formed one, which shows that the origin is
    // checked before the body. The short SYN is reported as malformed instead, so its body is
    // examined without that origin test.
    struct {
        const char *name;
        std::string bytes;
        i32 rc;
    } cases[] = {
        {"version 49", head(49, 9), PTL_ERR_UDP_VERSION},
        {"version 50 ignored command", head(50, 9), 0},
        {"111 ignored", head(59, 111), 0},
        {"no handler", head(59, 200), PTL_ERR_UDP_COMMAND},
        // Only the net server or the registered super node may send these:
        // with neither, a well-formed one is dropped unread (-1)...
        {"4 from anyone, well formed", forward4, -1},
        {"11 from anyone", head(59, 11) + peer_id(ID_A), -1},
        {"131 from anyone", head(59, 131) + le32(5) + LOOP_ADDR + le16(1080), -1},
        {"253 from anyone", head(59, 253) + peer_id(ID_B), -1},
        // ...and so is a malformed one.
        {"4 cut short", forward4.substr(0, 30), -1},
        {"253 with a 15-byte id", head(59, 253) + peer_id(ID_B, 15), -1},
        {"a SYN cut short", head(59, 6) + le32(0), PTL_ERR_UDP_MALFORMED},
    };
    for (auto &c : cases) {
        bool taken = false;
        std::vector<u8> copy(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(ptl_udp_dispatch(copy.data(), (u32)copy.size(), 0x0100007F, 4000, &taken), c.rc)
            << c.name;
        // taken must stay false for the ignored commands too, although they return 0; a result of
        // 0 alone does not mean the datagram was taken.
        EXPECT_FALSE(taken) << c.name;
    }
    ptl_udp_buffers_uninit();
}

} // namespace
