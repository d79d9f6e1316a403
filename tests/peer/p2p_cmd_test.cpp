// The stream messages: what the builders write, byte for byte where it
// matters, and what the parsers take from packets of every sender version,
// including the malformed ones a hostile peer sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peer/p2p/p2p_cmd.h"
#include "peer/p2p/ptl.h"
#include "tests/fakes/fake_peer.h"

namespace {

using namespace fake_peer;

// The ids have the exact sizes the parsers demand, 20 and 16 bytes.
const std::string CID(20, '\x5a');
const std::string PEER_ID = "ABCDEFGHIJKLMNOV";

// Borrows the string's memory, so the string must outlive each use of the pointer.
const u8 *bytes(const std::string &s) {
    return reinterpret_cast<const u8 *>(s.data());
}

// A handshake body with chosen id lengths, for the malformed cases.
std::string handshake_with(u32 cid_len, u32 id_len, const std::string &address) {
    // Each length field agrees with the bytes after it, so a refusal can come only from the size
    // itself being wrong for that field. The body ends after the client code, which is all that
    // version 51 sends.
    std::string b = le32(1) + std::string(1, '\1') + le32(cid_len) + std::string(cid_len, 'c') +
                    le64(1000) + std::string(1, '\1') + le32(id_len) + std::string(id_len, 'p') +
                    le32((u32)address.size()) + address + le32(0) + le32(339967);
    return packet(51, 100, b);
}

TEST(P2pCommands, HandshakeParseBySenderVersion) {
    std::string v62_text = handshake(62, CID, 5000000000ull, PEER_ID);
    // Version 62 with a 300-byte text: the reader keeps 255 of it.
    std::string long_text = handshake(60, CID, 7, PEER_ID);
    // Removes the header, 4 bytes of version, 4 of length and 1 of command, to leave the body. The
    // text group is added to it and packet() then writes a header whose length fits the longer
    // body.
    long_text = long_text.substr(9);
    long_text += std::string(1, '\0') + le32(300) + std::string(300, 't');
    long_text = packet(61, 100, long_text);
    std::string v62 = handshake(62, CID, 1, PEER_ID);
    // Id lengths must match exactly, so 15 bytes are refused as well as 21. The cut at 60 falls
    // inside the peer id: the 9-byte header and 42 bytes of earlier fields put it at bytes 51 to
    // 66.
    struct {
        const char *name;
        std::string packet;
        i32 rc;
        u32 text_len;
    } cases[] = {
        {"v51 stops after the client code", handshake(51, CID, 42, PEER_ID), 0, 0},
        {"v55 ext words", handshake(55, CID, 42, PEER_ID), 0, 0},
        {"v62 empty trailing text", v62_text, 0, 0},
        {"v61 long text kept in part", long_text, 0, 300},
        {"content id of 21 bytes", handshake_with(21, 16, "1.2.3.4"), P2P_ERR_MALFORMED, 0},
        {"peer id of 15 bytes", handshake_with(20, 15, "1.2.3.4"), P2P_ERR_MALFORMED, 0},
        {"address of 24 bytes", handshake_with(20, 16, std::string(24, '9')), P2P_ERR_MALFORMED, 0},
        {"cut inside the peer id", v62.substr(0, 60), P2P_ERR_MALFORMED, 0},
        // The length field says more than the bytes given: nothing past them is read.
        {"length beyond the bytes", v62.substr(0, v62.size() - 4), P2P_ERR_MALFORMED, 0},
        {"header only", v62.substr(0, 9), P2P_ERR_MALFORMED, 0},
    };
    for (auto &c : cases) {
        p2p_handshake hs;
        // An exact-size heap copy lets the sanitizer see any read past the end.
        std::string copy = c.packet;
        EXPECT_EQ(p2p_parse_handshake(bytes(copy), (u32)copy.size(), &hs), c.rc) << c.name;
        // After a refusal the fields have no promised content and are not looked at.
        if (c.rc != 0) continue;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(hs.cid), 20), CID) << c.name;
        // On the wire the id is 16 bytes without an end mark; the parser has to add the zero that
        // makes it a C string.
        EXPECT_STREQ(hs.peer_id, PEER_ID.c_str()) << c.name;
        EXPECT_STREQ(hs.address, "127.0.0.1") << c.name;
        EXPECT_EQ(hs.client_code, 339967u) << c.name;
        // text_len keeps the length the sender stated, 300, even though the buffer holds only 255
        // characters. It must not be used as the length of hs.text.
        EXPECT_EQ(hs.text_len, c.text_len) << c.name;
        if (c.text_len == 300) EXPECT_EQ(std::strlen(hs.text), 255u);
    }
    // A second parse checks the fields the table leaves out. The size of 5000000000 is above 2^32,
    // so a reader that kept 32 bits would fail here.
    p2p_handshake hs;
    ASSERT_EQ(p2p_parse_handshake(bytes(v62_text), (u32)v62_text.size(), &hs), 0);
    EXPECT_EQ(hs.file_size, 5000000000ull);
    EXPECT_EQ(hs.version, 62u);
    EXPECT_EQ(hs.public_flag, 1);
    EXPECT_EQ(hs.ext.words[4], 105u);
    EXPECT_EQ(hs.ext.words[5], 4u);
}

TEST(P2pCommands, HandshakeReplyParse) {
    std::string ok = handshake_reply(62, 0, PEER_ID);
    // The length word and the bytes agree on 17, so the id is refused for its size and not for a
    // cut packet.
    std::string bad_id = packet(62, 101, std::string(1, '\0') + le32(17) + std::string(17, 'x'));
    // A code other than 0 ends the reply, and the parse still succeeds: a refusal by the peer is a
    // valid message. With code 0 the peer id and the rest must follow in full. The character 'j'
    // is 106.
    struct {
        const char *name;
        std::string packet;
        i32 rc;
        u8 code;
    } cases[] = {
        {"accepted v62", ok, 0, 0},
        {"accepted v51", handshake_reply(51, 0, PEER_ID), 0, 0},
        {"accepted v60 (text group from 60)", handshake_reply(60, 0, PEER_ID), 0, 0},
        {"busy: nothing read after the code", packet(62, 101, std::string(1, 'j')), 0, 106},
        {"established", packet(62, 101, std::string(1, (char)105)), 0, 105},
        {"peer id of 17", bad_id, P2P_ERR_MALFORMED, 0},
        {"no code byte", packet(62, 101, ""), P2P_ERR_MALFORMED, 0},
        {"cut in the ext words", ok.substr(0, ok.size() - 10), P2P_ERR_MALFORMED, 0},
    };
    for (auto &c : cases) {
        p2p_handshake_reply r;
        std::string copy = c.packet;
        EXPECT_EQ(p2p_parse_handshake_reply(bytes(copy), (u32)copy.size(), &r), c.rc) << c.name;
        if (c.rc == 0) EXPECT_EQ(r.code, c.code) << c.name;
    }
}

TEST(P2pCommands, RangeEntriesByDescriptor) {
    struct entry {
        u64 start, length;
    };
    // The low half of the descriptor byte gives the number of start bytes and the high half the
    // number of length bytes, both little-endian. So 0x21 reads 05 as the start and 34 12 as the
    // length 0x1234. 0x44 needs eight bytes, and with two given the entry is refused.
    struct {
        const char *name;
        std::string entries;
        u32 count;
        std::vector<entry> want;
        i32 last_rc;
    } cases[] = {
        {"0x00 is start 0 length 0", std::string(1, '\0'), 1, {{0, 0}}, 0},
        {"0x21 one-byte start, two-byte length",
         std::string("\x21\x05\x34\x12", 4),
         1,
         {{5, 0x1234}},
         0},
        {"0x88 full words",
         std::string(1, (char)0x88) + le64(1ull << 40) + le64(7),
         1,
         {{1ull << 40, 7}},
         0},
        // Bytes past the eighth are read and add nothing.
        {"0xF9 nine and fifteen bytes",
         std::string(1, (char)0xF9) + le64(3) + "\x77" + le64(9) + std::string(7, '\x55'),
         1,
         {{3, 9}},
         0},
        {"entry cut short", std::string("\x44\x01\x02", 3), 1, {}, BUFFER_OVERFLOW},
        {"count larger than the entries",
         std::string(1, '\x11') + "\x01\x02",
         3,
         {{1, 2}},
         BUFFER_OVERFLOW},
    };
    for (auto &c : cases) {
        std::string pk = packet(62, 103, std::string(1, '\0') + le32(c.count) + c.entries);
        p2p_ranges r;
        // Opening the list succeeds even when its entries are short or fewer than the count
        // claims; such errors show up only while walking it.
        ASSERT_EQ(p2p_parse_ranges(bytes(pk), (u32)pk.size(), &r), 0) << c.name;
        EXPECT_EQ(r.count, c.count);
        i32 rc = 0;
        size_t i = 0;
        for (u32 n = 0; n < r.count; ++n) {
            u64 s = 0, l = 0;
            // Each call moves the position kept in r, so the entries come out once and in order.
            rc = p2p_ranges_next(&r, &s, &l);
            // Entries read before the error stay valid: a count of 3 with one entry gives that
            // entry and then BUFFER_OVERFLOW.
            if (rc != 0) break;
            // Guards the index below; a parser giving too many entries stops the test here, and
            // one giving too few is caught by the final count.
            ASSERT_LT(i, c.want.size()) << c.name;
            EXPECT_EQ(s, c.want[i].start) << c.name;
            EXPECT_EQ(l, c.want[i].length) << c.name;
            ++i;
        }
        EXPECT_EQ(rc, c.last_rc) << c.name;
        EXPECT_EQ(i, c.want.size()) << c.name;
    }
}

TEST(P2pCommands, DataHeaderBySenderVersion) {
    const std::string d(100, 'd');
    // The length field counts the command byte and all that follows. For version 53 the data is
    // that length less the command and result bytes, 102 - 2 = 100, and starts at 9 + 1 = 10. From
    // 54 on, 8 bytes of offset and 4 of length move it to 22. With no result byte the length is 1,
    // and 1 - 2 would wrap to a huge size, so it has to be refused.
    struct {
        const char *name;
        std::string packet;
        i32 rc;
        u64 offset;
        u32 data_len, data_at, trailer;
    } cases[] = {
        {"v53: no offset, length - 2 bytes", data(53, 0, d), 0, 0, 100, 10, 0},
        {"v54: offset and length fields", data(54, 1ull << 33, d), 0, 1ull << 33, 100, 22, 0},
        {"v58: trailer follows", data(58, 16384, d), 0, 16384, 100, 22, 1},
        {"v53 with no result byte", packet(53, 107, ""), P2P_ERR_MALFORMED, 0, 0, 0, 0},
        {"v62 cut in the offset", packet(62, 107, std::string("\0\1\2", 3)), P2P_ERR_MALFORMED, 0,
         0, 0, 0},
    };
    for (auto &c : cases) {
        p2p_data_header h;
        std::string copy = c.packet;
        EXPECT_EQ(p2p_parse_data_header(bytes(copy), (u32)copy.size(), &h), c.rc) << c.name;
        if (c.rc != 0) continue;
        EXPECT_EQ(h.offset, c.offset) << c.name;
        EXPECT_EQ(h.data_len, c.data_len) << c.name;
        EXPECT_EQ(h.data_at, c.data_at) << c.name;
        EXPECT_EQ(h.has_trailer, c.trailer) << c.name;
    }
}

// Lengths and sizes are judged in 64 bits: 0xFFFFFFF8 + 8 wraps to 0 in 32.
TEST(P2pCommands, HeaderSanityIn64Bits) {
    // The whole packet, 8 bytes plus the length field, may be at most 65536 bytes: 65528 just fits
    // and 65529 does not. A length of 0 leaves no room for the command byte. Versions below the
    // minimum passed in are refused whatever their length.
    struct {
        u32 version, length;
        bool sane;
    } cases[] = {
        {62, 1, true},
        {62, 65528, true},
        {62, 65529, false},
        {62, 0xFFFFFFF8u, false},
        {62, 0xFFFFFFFFu, false},
        {62, 0, false},
        {50, 10, false},
        {51, 10, true},
    };
    for (auto &c : cases) {
        p2p_header h{c.version, c.length, 107};
        EXPECT_EQ(p2p_header_sane(&h, P2P_MIN_VERSION), c.sane) << c.version << " " << c.length;
    }
}

// What the system sends: the fixed lengths, the room a non-TCP device needs,
// and a handshake and reply the parsers read back.
TEST(P2pCommands, BuildersWriteTheWireForm) {
    ptl_device tcp{PTL_KIND_TCP, nullptr, nullptr, nullptr, 1};
    ptl_device none{PTL_KIND_NONE, nullptr, nullptr, nullptr, 0};
    // One signature for all the builders without arguments of their own, so that a single loop can
    // run them.
    typedef i32 (*simple)(u8 **, u32 *, ptl_device *);
    // The length field includes the command byte, so a bare command has 1. The ranges message has
    // 6: the command, one byte and a 4-byte count, with no entries.
    struct {
        const char *name;
        simple build;
        u8 command;
        u32 length_field;
    } simple_cases[] = {
        {"ask ranges", p2p_build_ask_ranges, 102, 10},    {"ranges", p2p_build_ranges, 103, 6},
        {"keep-alive", p2p_build_keepalive, 105, 1},      {"cancel", p2p_build_cancel, 108, 1},
        {"cancel reply", p2p_build_cancel_reply, 109, 1}, {"116", p2p_build_reply_116, 116, 1},
    };
    for (auto &c : simple_cases) {
        for (ptl_device *dev : {&tcp, &none}) {
            u8 *buf = nullptr;
            u32 len = 0;
            ASSERT_EQ(c.build(&buf, &len, dev), 0) << c.name;
            // A device that is not TCP gets 33 bytes in front of the message, and the returned
            // length includes them. The header is therefore read from behind that room.
            u32 room = dev == &tcp ? 0 : 33;
            ASSERT_EQ(len, room + 8 + c.length_field) << c.name;
            p2p_header h;
            ASSERT_EQ(p2p_read_header(buf + room, len - room, &h), 0);
            EXPECT_EQ(h.version, 62u) << c.name;
            EXPECT_EQ(h.length, c.length_field) << c.name;
            EXPECT_EQ(h.command, c.command) << c.name;
            // Takes the pointer the builder gave, not the start of the message after the room.
            ptl_free_packet(buf);
        }
    }
    u8 *buf = nullptr;
    u32 len = 0;
    ASSERT_EQ(p2p_build_ask_ranges(&buf, &len, &tcp), 0);
    // The explicit length of 9 is needed because the expected body has zero bytes in it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 9, 9),
              std::string("\x01\0\0\0\0\xff\xff\xff\xff", 9));
    ptl_free_packet(buf);

    // An offset with only high bits set would turn into 0 if it were cut to 32 bits anywhere on
    // the way.
    ASSERT_EQ(p2p_build_request(&buf, &len, &tcp, 5ull << 32, 16384), 0);
    ASSERT_EQ(len, 56u);
    std::string req(reinterpret_cast<char *>(buf), len);
    // Positions count from the start of the packet: 8 bytes at 10, 8 at 18, 4 at 26 and one at 30.
    // The 25 zero bytes from 31 on complete the 56.
    EXPECT_EQ(body_u64(req, 10), 5ull << 32);
    EXPECT_EQ(body_u64(req, 18), 16384u);
    EXPECT_EQ(body_u32(req, 26), 8192u);
    EXPECT_EQ(req[30], 5);
    EXPECT_EQ(req.substr(31), std::string(25, '\0'));
    ptl_free_packet(buf);

    const u8 cid[20] = {9, 8, 7};
    // The sequence id has its top bit set and the size is beyond 32 bits, so a sign or width error
    // would show when they are read back.
    ASSERT_EQ(p2p_build_handshake(&buf, &len, &tcp, 0x80000007u, cid, 123456789012ull), 0);
    p2p_handshake hs;
    ASSERT_EQ(p2p_parse_handshake(buf, len, &hs), 0);
    p2p_header h;
    p2p_read_header(buf, len, &h);
    // The address text is the part whose length is not fixed, so its length is taken from the
    // parsed message. The whole packet is 8 bytes longer than the length field, 125 against 117.
    EXPECT_EQ(h.length, 117u + std::strlen(hs.address));
    EXPECT_EQ(len, 125u + std::strlen(hs.address));
    EXPECT_EQ(hs.sequence_id, 0x80000007u);
    EXPECT_EQ(std::memcmp(hs.cid, cid, 20), 0);
    EXPECT_EQ(hs.file_size, 123456789012ull);
    EXPECT_EQ(hs.client_code, 339967u);
    EXPECT_EQ(hs.ext.words[4], 105u);
    EXPECT_EQ(hs.ext.words[5], 4u);
    ptl_free_packet(buf);

    ASSERT_EQ(p2p_build_handshake_reply(&buf, &len, &tcp, 0), 0);
    EXPECT_EQ(len, 80u);
    p2p_handshake_reply r;
    // Code 0 is the case in which the parser reads on past the code, so this checks the complete
    // reply.
    ASSERT_EQ(p2p_parse_handshake_reply(buf, len, &r), 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.client_code, 339967u);
    ptl_free_packet(buf);
}

} // namespace
