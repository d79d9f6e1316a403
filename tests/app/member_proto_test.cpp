// Member requests byte for byte and replies read field by field, from tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "member_wire.h"
#include "ui/app/member/member_proto.h"

namespace {

using builder = std::function<i32(u8 *, u32, u32 *)>;

// Spells each byte as two hex digits and a space, so a failed comparison shows where two messages
// part and zero bytes stay visible. Looping with unsigned char keeps bytes from 0x80 up from
// turning into negative indexes into d.
std::string hex_of(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    return out;
}

// The builders take these three texts as C strings without a length; the messages must carry them
// whole, at 64, 32 and 40 bytes.
const std::string kEncrypted(64, 'E');
const std::string kCheck = "0123456789abcdef0123456789abcdef";
const std::string kIdent = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";

// One request to build. The build function gets a buffer, its capacity and a length to fill in.
// The head is not part of body because its sequence number is known only when the case runs.
struct build_case {
    const char *name;
    builder build;
    std::string body; // the command word and fields after the 18-byte head
};

// Puts each expected message together with wire, whose str writes a u32 byte count and then the
// bytes, and compares it with the builder's whole output. Over-long input is shortened rather than
// refused: a name of 70 bytes goes out as 63 and a text of 300 as 256.
TEST(MemberRequests, EveryBuilderWritesItsMessageByteForByte) {
    // The lambdas hold these two strings by reference, so they have to live as long as the table
    // of cases.
    std::string name70(70, 'n');
    std::string long_text(300, 't');
    const std::vector<build_case> cases = {
        {"login", [&](u8 *b, u32 c, u32 *n) {
             return member_build_login("alice", 5, kEncrypted.c_str(), kCheck.c_str(), b, c, n);
         },
         wire().u16(1).str("alice").u8(0).u32(0).tail().str(kEncrypted).str("000000000000000V")
             .str(kCheck).b},
        {"login name of 70 bytes sends 63", [&](u8 *b, u32 c, u32 *n) {
             return member_build_login(name70.data(), 70, kEncrypted.c_str(), kCheck.c_str(), b, c, n);
         },
         wire().u16(1).str(std::string(63, 'n')).u8(0).u32(0).tail().str(kEncrypted)
             .str("000000000000000V").str(kCheck).b},
        {"login name cut before a broken character", [&](u8 *b, u32 c, u32 *n) {
             // 62 ASCII bytes then a 3-byte character: 63 would split it.
             std::string s = std::string(62, 'a') + "\xe4\xb8\xad" + "z";
             return member_build_login(s.data(), (u32)s.size(), kEncrypted.c_str(), kCheck.c_str(), b, c, n);
         },
         wire().u16(1).str(std::string(62, 'a')).u8(0).u32(0).tail().str(kEncrypted)
             .str("000000000000000V").str(kCheck).b},
        {"user info", [](u8 *b, u32 c, u32 *n) {
             // Eight different bytes in the user id make a swapped byte order or a dropped upper
             // half show up in the comparison.
             return member_build_user_info(0x0102030405060708ull, "SID9", 4, b, c, n);
         },
         wire().u16(3).u64(0x0102030405060708ull).str("SID9").tail().b},
        {"report", [&](u8 *b, u32 c, u32 *n) {
             // 5000000000 is more than 32 bits can hold, so cutting it short on the way into its
             // u64 field would change the bytes.
             return member_build_report(77, "s", 1, 5000000000ull, kIdent.c_str(), "http://h/f.wav", 14, b, c, n);
         },
         wire().u16(5).u64(77).str("s").tail().u64(5000000000ull).str(kIdent).str("http://h/f.wav")
             .u8(0).u32(0).b},
        {"report text cut to 256", [&](u8 *b, u32 c, u32 *n) {
             return member_build_report(1, "s", 1, 9, kIdent.c_str(), long_text.data(), 300, b, c, n);
         },
         wire().u16(5).u64(1).str("s").tail().u64(9).str(kIdent).str(std::string(256, 't')).u8(0).u32(0).b},
        {"logout", [](u8 *b, u32 c, u32 *n) { return member_build_logout(5, "ab", 2, b, c, n); },
         wire().u16(9).u64(5).str("ab").tail().b},
        {"keepalive", [](u8 *b, u32 c, u32 *n) { return member_build_keepalive(5, "ab", 2, b, c, n); },
         wire().u16(17).u64(5).str("ab").tail().b},
        {"vip info", [](u8 *b, u32 c, u32 *n) { return member_build_vip_info(0xffffffffffull, b, c, n); },
         wire().u16(19).u64(0xffffffffffull).tail().b},
        {"server list, main", [](u8 *b, u32 c, u32 *n) {
             // The kind travels as a number in the last u32: 3 for MEMBER_KIND_MAIN here and 4 for
             // MEMBER_KIND_VIP in the next case.
             return member_build_server_list("member.test", 11, MEMBER_KIND_MAIN, b, c, n);
         },
         wire().u16(23).tail().str("member.test").str("0.0.0.0").u16(0).u32(3).b},
        {"server list, vip", [](u8 *b, u32 c, u32 *n) {
             return member_build_server_list("p", 1, MEMBER_KIND_VIP, b, c, n);
         },
         wire().u16(23).tail().str("p").str("0.0.0.0").u16(0).u32(4).b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u8 buf[MEMBER_BUF_SIZE];
        u32 len = 0;
        // This call tells the number the next message will carry without using it up. The head
        // must therefore hold seq itself, and once the build has taken it the same call gives seq
        // + 1.
        u32 seq = member_next_sequence();
        ASSERT_EQ(c.build(buf, sizeof buf, &len), 0);
        // The third word counts the bytes that follow it: the last 6 of the 18-byte head plus the
        // body. A vip info body has 22 bytes, so the word is 28 and the message 12 + 28 = 40 bytes
        // long.
        std::string head = wire().u32(100).u32(seq).u32((u32)(6 + c.body.size() - 2 + 2)).u32(0).u16(0).b;
        std::string expect = head + c.body;
        ASSERT_EQ(len, expect.size());
        EXPECT_EQ(hex_of(std::string((char *)buf, len)), hex_of(expect));
        EXPECT_EQ(member_next_sequence(), seq + 1);
    }
}

// Compares against literal bytes instead of wire output, so a mistake shared by wire and the
// builders cannot hide. The second half follows the numbering: the good build takes seq, the
// refused one takes seq + 1, and seq + 2 is next.
TEST(MemberRequests, TheHeadIsLiteralAndTooSmallABufferTakesASequenceNumberAnyway) {
    u8 buf[64];
    u32 len = 0;
    u32 seq = member_next_sequence();
    ASSERT_EQ(member_build_vip_info(1, buf, sizeof buf, &len), 0);
    // 18-byte head, command 19, u64 user id, u8 4, u32 7, "1.1.2.1": 40 bytes.
    const u8 expect[] = {100, 0, 0, 0, (u8)seq, (u8)(seq >> 8), (u8)(seq >> 16), (u8)(seq >> 24),
                         28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                         4, 7, 0, 0, 0, '1', '.', '1', '.', '2', '.', '1'};
    ASSERT_EQ(len, sizeof expect);
    EXPECT_EQ(std::memcmp(buf, expect, len), 0);
    // A buffer one byte short refuses the message, and the next message still
    // carries a number of its own.
    EXPECT_EQ(member_build_vip_info(1, buf, len - 1, &len), BUFFER_OVERFLOW);
    EXPECT_EQ(member_next_sequence(), seq + 2);
}

// Adds up the longest report: 18 for the head, 2 for the command, 8 for the user id, 68 for the
// session id with its count, 12 for the tail, 8 for the u64, 44 for the identifier, 260 for the
// text and 5 closing bytes make 425. Lengthening a field means checking this sum against
// MEMBER_BUF_SIZE.
TEST(MemberRequests, TheLargestReportFitsTheRequestBuffer) {
    std::string sid(64, 's'), text(256, 't');
    u8 buf[MEMBER_BUF_SIZE];
    u32 len = 0;
    ASSERT_EQ(member_build_report(1, sid.data(), 64, 1, kIdent.c_str(), text.data(), 256, buf, sizeof buf, &len), 0);
    EXPECT_LE(len, 425u);
}

// ---- replies ----

std::string login_fields(const std::string &name, const std::string &sid, const std::string &avatar) {
    // The string "skip me" lies between the session id and the avatar address; a parser that did
    // not step over it would store it as the address.
    return wire().u8(0).u64(4242).str(name).u64(900001).u8(1).str(sid).str("skip me").str(avatar).b;
}
// The tests check the values up to the rank, 31337. The fields after it are filler that must still
// be there, because a reply ending among them counts as cut short.
std::string user_info_fields(const std::string &nick) {
    return wire().u8(0).str(nick).u32(1400).u8(12).u32(31337).u8(0).str("a").str("b").str("c").u8(0).u8(0)
        .u32(0).u32(0).str("d").b;
}
// The result is two bytes wide here, against one in the login and user info replies. The u32
// between flag and grade is filler that puts the grade at its proper offset.
std::string vip_fields(uint16_t result, uint8_t flag, uint16_t grade) {
    return wire().u16(result).u8(flag).u32(0).u16(grade).u32(0).u32(0).str("x").str("y").u8(0).u8(0).u32(0).b;
}

// One account passes through three parsers in turn, and each fills its own part: login the
// identity and session, user info the nickname and standing, vip the flag and grade.
TEST(MemberReplies, LoginUserInfoAndVipFillTheAccount) {
    member_account a{};
    std::string r = member_reply(1, login_fields("alice", "SESSION-1", "http://127.0.0.1/a.jpg"));
    ASSERT_EQ(member_parse_login((const u8 *)r.data(), (u32)r.size(), &a), 0);
    EXPECT_EQ(a.user_id, 4242u);
    EXPECT_STREQ(a.user_name, "alice");
    EXPECT_EQ(a.user_name_len, 5u);
    EXPECT_EQ(a.user_number, 900001u);
    EXPECT_EQ(a.name_kind, 1);
    EXPECT_STREQ(a.session_id, "SESSION-1");
    EXPECT_STREQ(a.avatar_url, "http://127.0.0.1/a.jpg");

    r = member_reply(3, user_info_fields("\xe5\xb0\x8f\xe6\x98\x8e")); // a Chinese nickname
    ASSERT_EQ(member_parse_user_info((const u8 *)r.data(), (u32)r.size(), &a), 0);
    EXPECT_STREQ(a.nickname, "\xe5\xb0\x8f\xe6\x98\x8e");
    EXPECT_EQ(a.experience, 1400u);
    EXPECT_EQ(a.level, 12);
    EXPECT_EQ(a.global_rank, 31337u);

    r = member_reply(19, vip_fields(0, 1, 3));
    ASSERT_EQ(member_parse_vip_info((const u8 *)r.data(), (u32)r.size(), &a), 0);
    EXPECT_EQ(a.vip_flag, 1);
    EXPECT_EQ(a.vip_grade, 3);
}

// A nonzero result must come back as the return value even when the reply ends right behind it, so
// a parser has to judge the result before it asks for further fields. The vip bytes 00 01 read
// little-endian as 0 + 1 * 256 = 256; reading one byte would give 0 and pass a refusal off as
// success.
TEST(MemberReplies, ResultsComeBackAsTheyStandAndTheVipResultIsTwoBytes) {
    struct row {
        const char *name;
        std::string reply;
        std::function<i32(const std::string &)> parse;
        i32 want;
    };
    member_account a{};
    u8 status = 0;
    u32 exp = 0;
    // These wrappers give parsers with different outputs one signature for the table. The outputs
    // go to the shared locals above, which this test does not look at.
    auto login = [&](const std::string &r) { return member_parse_login((const u8 *)r.data(), (u32)r.size(), &a); };
    auto info = [&](const std::string &r) { return member_parse_user_info((const u8 *)r.data(), (u32)r.size(), &a); };
    auto vip = [&](const std::string &r) { return member_parse_vip_info((const u8 *)r.data(), (u32)r.size(), &a); };
    auto ka = [&](const std::string &r) { return member_parse_keepalive((const u8 *)r.data(), (u32)r.size(), &status); };
    auto rep = [&](const std::string &r) { return member_parse_report((const u8 *)r.data(), (u32)r.size(), &exp); };
    auto out = [&](const std::string &r) { return member_parse_logout((const u8 *)r.data(), (u32)r.size()); };
    const std::vector<row> rows = {
        {"login locked", member_reply(1, wire().u8(7).b), login, 7},
        {"login next server", member_reply(1, wire().u8(6).b), login, 6},
        {"login wrong password", member_reply(1, wire().u8(3).b), login, 3},
        {"user info 8", member_reply(3, wire().u8(8).b), info, 8},
        {"vip bytes 00 01", member_reply(19, wire().u8(0).u8(1).b), vip, 256},
        {"vip bytes 01 00", member_reply(19, wire().u8(1).u8(0).b), vip, 1},
        {"keepalive result", member_reply(17, wire().u8(2).b), ka, 2},
        {"report result", member_reply(5, wire().u8(9).b), rep, 9},
        {"logout ok", member_reply(9, wire().u8(0).b), out, 0},
        {"logout result", member_reply(9, wire().u8(4).b), out, 4},
        {"empty reply", std::string(), login, BUFFER_OVERFLOW},
        {"head only", member_reply(1, ""), login, BUFFER_OVERFLOW},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.parse(r.reply), r.want);
    }
}

// The report's four numbers all differ, so only reading the third gives 2345. In the keepalive
// reply the status follows a 40-byte string; stopping after 32 of its bytes would read a 'z' as
// the status.
TEST(MemberReplies, KeepaliveAndReportReadTheirFieldsPastTheUnusedOnes) {
    u8 status = 0;
    std::string r = member_reply(17, wire().u8(0).u64(1).u8(0).str(std::string(40, 'z')).u8(1).b);
    ASSERT_EQ(member_parse_keepalive((const u8 *)r.data(), (u32)r.size(), &status), 0);
    EXPECT_EQ(status, 1) << "an unused string longer than 32 bytes is passed over whole";
    u32 exp = 0;
    r = member_reply(5, wire().u8(0).u32(1).u32(2).u32(2345).u32(4).b);
    ASSERT_EQ(member_parse_report((const u8 *)r.data(), (u32)r.size(), &exp), 0);
    EXPECT_EQ(exp, 2345u);
}

// Every reply cut short anywhere after its result is 1424, never a read past
// the bytes that arrived (the sanitizers watch the copy in a fresh buffer).
TEST(MemberReplies, EveryTruncationIsBufferOverflow) {
    struct row {
        const char *name;
        std::string reply;
        std::function<i32(const u8 *, u32)> parse;
    };
    member_account a{};
    u8 status;
    u32 exp;
    member_server_list list;
    const std::vector<row> rows = {
        {"login", member_reply(1, login_fields("bob", "S", "http://x/")),
         [&](const u8 *b, u32 n) { return member_parse_login(b, n, &a); }},
        {"user info", member_reply(3, user_info_fields("nick")),
         [&](const u8 *b, u32 n) { return member_parse_user_info(b, n, &a); }},
        {"vip", member_reply(19, vip_fields(0, 1, 2)),
         [&](const u8 *b, u32 n) { return member_parse_vip_info(b, n, &a); }},
        {"keepalive", member_reply(17, wire().u8(0).u64(1).u8(0).str("q").u8(0).b),
         [&](const u8 *b, u32 n) { return member_parse_keepalive(b, n, &status); }},
        {"report", member_reply(5, wire().u8(0).u32(1).u32(2).u32(3).u32(4).b),
         [&](const u8 *b, u32 n) { return member_parse_report(b, n, &exp); }},
        {"server list", member_reply(23, wire().u32(1).str("127.0.0.1").u16(80).b),
         [&](const u8 *b, u32 n) { return member_parse_server_list(b, n, &list); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The uncut reply has to parse first, or a parser that refuses everything would pass the
        // loop below.
        ASSERT_EQ(r.parse((const u8 *)r.reply.data(), (u32)r.reply.size()), 0);
        // Runs from an empty reply to one that lacks only its last byte. The report ends in a
        // number no test reads back, yet losing part of it is still an error, so a parser must
        // walk the reply to its end.
        for (size_t n = 0; n < r.reply.size(); n++) {
            std::vector<u8> cut(r.reply.begin(), r.reply.begin() + (long)n);
            cut.reserve(1); // never a null buffer
            EXPECT_EQ(r.parse(cut.data(), (u32)n), BUFFER_OVERFLOW) << "length " << n;
        }
    }
    // A skipped string whose count runs past the reply.
    std::string bad = member_reply(1, wire().u8(0).u64(1).str("n").u64(2).u8(1).str("s").u32(1000).b);
    // The count of 1000 stands where login_fields has "skip me", with no byte behind it. The
    // parser must compare a count with what is left before moving past the string, even when it
    // keeps nothing of it.
    EXPECT_EQ(member_parse_login((const u8 *)bad.data(), (u32)bad.size(), &a), BUFFER_OVERFLOW);
}

// An over-long string is shortened and the reply still succeeds. The session id and avatar address
// are cut at a plain byte count, while names lose a whole character rather than keep part of one.
TEST(MemberReplies, LongStringsAreCutAtTheirFieldAndNamesAtAWholeCharacter) {
    member_account a{};
    // 63 ASCII bytes and a 2-byte character: 65 bytes for a 64-byte field.
    std::string name = std::string(63, 'u') + "\xc3\xa9";
    std::string avatar = "http://127.0.0.1/" + std::string(200, 'p');
    std::string r = member_reply(1, login_fields(name, std::string(100, 'S'), avatar));
    ASSERT_EQ(member_parse_login((const u8 *)r.data(), (u32)r.size(), &a), 0);
    // Keeping 64 bytes would leave the first byte of the two-byte character without its second, so
    // the name stops at 63.
    EXPECT_EQ(a.user_name_len, 63u);
    EXPECT_EQ(std::string(a.user_name), std::string(63, 'u'));
    EXPECT_EQ(a.session_id_len, 64u);
    EXPECT_EQ(std::string(a.session_id), std::string(64, 'S'));
    // The address sent has 17 + 200 = 217 bytes, of which the first 128 are kept.
    EXPECT_EQ(a.avatar_url_len, 128u);
    EXPECT_EQ(std::string(a.avatar_url), avatar.substr(0, 128));

    // The nickname: 21 three-byte characters and one more (66 bytes) keeps 21.
    std::string nick;
    for (int i = 0; i < 22; i++) nick += "\xe4\xb8\xad";
    r = member_reply(3, user_info_fields(nick));
    ASSERT_EQ(member_parse_user_info((const u8 *)r.data(), (u32)r.size(), &a), 0);
    EXPECT_EQ(a.nickname_len, 63u);
    // The cut limits only what is stored. The parser must still move ahead by all 66 bytes sent,
    // or it would take the rest of the nickname for the experience.
    EXPECT_EQ(a.experience, 1400u) << "the fields after a cut string are still read in place";
}

// Twenty servers are sent and the first sixteen kept; the surplus is dropped without an error. An
// entry whose text is not a usable IPv4 address fails the parse instead.
TEST(MemberReplies, ServerListKeepsSixteenAndRefusesWhatIsNoAddress) {
    wire w;
    w.u32(20);
    for (int i = 0; i < 20; i++) w.str("127.0.0." + std::to_string(i + 1)).u16((uint16_t)(8000 + i));
    std::string r = member_reply(23, w.b);
    member_server_list list{};
    ASSERT_EQ(member_parse_server_list((const u8 *)r.data(), (u32)r.size(), &list), 0);
    ASSERT_EQ(list.count, 16u);
    EXPECT_EQ(list.addrs[0].ip, 0x0100007fu);
    EXPECT_EQ(list.addrs[0].port, 8000);
    EXPECT_EQ(list.addrs[15].ip, 0x1000007fu);
    EXPECT_EQ(list.addrs[15].port, 8015);

    // The list still holds 16 entries from the parse above, so this shows that an empty reply is
    // valid and resets the count.
    r = member_reply(23, wire().u32(0).b);
    ASSERT_EQ(member_parse_server_list((const u8 *)r.data(), (u32)r.size(), &list), 0);
    EXPECT_EQ(list.count, 0u);

    for (const char *text : {"member.example", "1.2.3.4.5", "255.255.255.255", ""}) {
        SCOPED_TRACE(text);
        r = member_reply(23, wire().u32(1).str(text).u16(80).b);
        EXPECT_EQ(member_parse_server_list((const u8 *)r.data(), (u32)r.size(), &list), ERROR_INVALID_INADDR);
    }
}

} // namespace
