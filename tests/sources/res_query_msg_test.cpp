// Hub messages: the cipher's sizes and key, and the reply parsers on replies
// written from the wire form by the fake hub's writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/res_query_msg.h"
#include "tests/fakes/fake_hub.h"

namespace {

using fake_hub::writer;

std::string head_a(u16 command, u32 sequence, u8 result) {
    writer w;
    w.u32v(54).u32v(sequence).u32v(0).u32v(0).u16v(0).u16v(command).u8v(result);
    return w.out;
}
std::string head_b(u8 command, u32 sequence, u8 result) {
    writer w;
    w.u32v(65).u32v(sequence).u32v(0).u8v(command).u8v(result);
    return w.out;
}
std::vector<u8> bytes(const std::string &s) {
    return std::vector<u8>(s.begin(), s.end());
}
std::string id20(char c) {
    return std::string(20, c);
}

TEST(ResQueryCipher, PadsToWholeBlocksUnderThePerMessageKey) {
    struct {
        u32 body;
        u32 sealed; // encrypted length announced
    } cases[] = {{61, 64}, {48, 64}, {0, 16}, {1, 16}, {15, 16}, {16, 32}};
    for (auto c : cases) {
        writer w;
        w.u32v(54).u32v(0).u32v(c.body);
        for (u32 i = 0; i < c.body; ++i) w.u8v((u8)(i * 7 + 1));
        std::string clear = w.out;
        std::vector<u8> msg(clear.size() + 16);
        std::copy(clear.begin(), clear.end(), msg.begin());
        u32 len = (u32)clear.size();
        ASSERT_EQ(res_query_encrypt(msg.data(), &len), 0);
        EXPECT_EQ(len, 12 + c.sealed) << c.body;
        std::string sealed(msg.begin(), msg.begin() + len);
        EXPECT_EQ(fake_hub::read_u32(sealed, 8), c.sealed);
        EXPECT_EQ(sealed.substr(0, 8), clear.substr(0, 8)) << "the head stays clear";
        // The hub opens it with MD5 of the first 8 bytes as the key.
        std::string opened = fake_hub::open(sealed);
        ASSERT_EQ(opened.size(), clear.size()) << c.body;
        EXPECT_EQ(opened.substr(12), clear.substr(12));
        // And the client reads the hub's own sealing back.
        std::vector<u8> back = bytes(sealed);
        u32 usable = 0;
        ASSERT_EQ(res_query_decrypt(back.data(), len, &usable), 0);
        EXPECT_EQ(usable, 12 + c.body);
        EXPECT_EQ(std::string(back.begin() + 12, back.begin() + usable), clear.substr(12));
    }
    u32 len = 11;
    u8 small[32] = {};
    EXPECT_EQ(res_query_encrypt(small, &len), -1);
    EXPECT_EQ(res_query_encrypt(nullptr, &len), -1);
}

TEST(ResQueryCipher, DecryptTakesOddSizesClearAndRefusesBadPadding) {
    // 12 + 30 bytes: not whole blocks, read as it is.
    std::string clear = head_b(60, 3, 0) + std::string(28, 'x');
    std::vector<u8> msg = bytes(clear);
    u32 usable = 0;
    ASSERT_EQ(res_query_decrypt(msg.data(), (u32)msg.size(), &usable), 0);
    EXPECT_EQ(usable, 42u);
    EXPECT_EQ(std::string(msg.begin(), msg.end()), clear);

    // Whole blocks whose last byte decrypts to 0 or 17 are refused.
    for (u8 bad : {0, 17, 200}) {
        // One block whose clear text ends in `bad`: the hub's sealing with its
        // padding block dropped.
        std::string sealed = fake_hub::seal(65, 9, std::string(15, 'a') + std::string(1, (char)bad));
        sealed.resize(28);
        std::vector<u8> b = bytes(sealed);
        EXPECT_EQ(res_query_decrypt(b.data(), (u32)b.size(), &usable), -1) << (int)bad;
    }
    u8 empty[12] = {};
    EXPECT_EQ(res_query_decrypt(empty, 12, &usable), -1) << "whole blocks but no padding byte";
}

// ---- 2002 ----

std::string server_entry(const std::string &url, const std::string &ref, u8 cls, int extra = 0) {
    writer e;
    e.str(url).str(ref).u32v(0).u8v(0).u32v(0).u8v(0).u8v(0).u8v(0).u32v(0).u8v(0).u32v(0).u8v(0)
        .u8v(cls);
    writer w;
    w.u32v((u32)(e.out.size() + (size_t)extra)).raw(e.out);
    return w.out;
}
std::string server_body(const std::vector<std::string> &entries, const std::string &cid = id20('c'),
                        const std::string &text = "txt") {
    writer w;
    w.u64v(123456).str(cid).u64v(0).u32v((u32)entries.size());
    for (auto &e : entries) w.raw(e);
    w.u8v(0).str(id20('g')).u32v(262144).u32v(0xABCD).u8v(0).str(std::string(40, 'h'));
    w.u32v(0).u32v(1).u32v(77).u32v(3).u32v(4).u32v(5).u8v(0).u32v(0);
    w.u8v(1).u8v(9).u8v(3).u8v(4).u8v(5).str(text).u32v(0).u8v(0).u8v(0);
    return w.out;
}

struct seen_servers {
    std::vector<std::string> urls;
    std::vector<u8> classes;
};
void collect_server(void *ctx, const res_query_server_res *r) {
    auto *s = static_cast<seen_servers *>(ctx);
    s->urls.emplace_back(r->url, r->url_len);
    s->classes.push_back(r->cls);
}

TEST(ResQueryParse, ServerReplyPassesEntriesAndTheFieldsItKeeps) {
    std::string msg = head_a(2002, 5, 1) +
                      server_body({server_entry("http://127.0.0.2/f", "", 'j'),
                                   server_entry("http://127.0.0.3/f", "http://r/", 0)});
    std::vector<u8> b = bytes(msg);
    res_query_server_reply rep;
    seen_servers s;
    ASSERT_EQ(res_query_parse_server_reply(b.data(), (u32)b.size(), &rep, collect_server, &s), 0);
    EXPECT_EQ(s.urls, (std::vector<std::string>{"http://127.0.0.2/f", "http://127.0.0.3/f"}));
    EXPECT_EQ(s.classes, (std::vector<u8>{'j', 0}));
    EXPECT_EQ(rep.file_size, 123456u);
    EXPECT_EQ(rep.count, 2u);
    EXPECT_EQ(rep.block_size, 262144u);
    EXPECT_EQ(rep.hub_word, 0xABCDu);
    EXPECT_EQ(rep.hash_bytes, 40u);
    EXPECT_EQ(rep.passed_word, 77u);
    EXPECT_EQ(rep.passed_byte, 9);
    EXPECT_EQ(std::string(rep.text, rep.text_len), "txt");
    ASSERT_NE(rep.gcid, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rep.gcid), 20), id20('g'));
}

TEST(ResQueryParse, ServerReplyRulesAreEnforced) {
    std::string ok_entry = server_entry("http://a/", "", 0);
    struct {
        const char *what;
        std::string msg;
        i32 rc;
    } cases[] = {
        {"nothing found, one word", head_a(2002, 1, 0) + writer().u32v(0).out, 0},
        {"nothing found, x = 1 and its word", head_a(2002, 1, 0) + writer().u32v(1).u32v(8).out, 0},
        {"nothing found with bytes after", head_a(2002, 1, 0) + writer().u32v(0).u8v(1).out, -1},
        {"entry length one too long", head_a(2002, 1, 1) + server_body({server_entry("http://a/", "", 0, 1)}), RES_QUERY_BAD_FIELD},
        {"entry length one too short", head_a(2002, 1, 1) + server_body({server_entry("http://a/", "", 0, -1)}), RES_QUERY_BAD_FIELD},
        {"address of 512 bytes", head_a(2002, 1, 1) + server_body({server_entry(std::string(512, 'a'), "", 0)}), RES_QUERY_BAD_FIELD},
        {"address of 511 bytes", head_a(2002, 1, 1) + server_body({server_entry(std::string(511, 'a'), "", 0)}), 0},
        {"content id of 19 bytes", head_a(2002, 1, 1) + server_body({ok_entry}, std::string(19, 'c')), RES_QUERY_BAD_FIELD},
        {"no content id", head_a(2002, 1, 1) + server_body({ok_entry}, ""), 0},
        {"text of 16 bytes", head_a(2002, 1, 1) + server_body({ok_entry}, id20('c'), std::string(16, 't')), RES_QUERY_BAD_FIELD},
        {"cut short", (head_a(2002, 1, 1) + server_body({ok_entry})).substr(0, 60), 1424},
        {"head only", head_a(2002, 1, 1).substr(0, 20), 1424},
    };
    for (auto &c : cases) {
        std::vector<u8> b = bytes(c.msg);
        res_query_server_reply rep;
        EXPECT_EQ(res_query_parse_server_reply(b.data(), (u32)b.size(), &rep, nullptr, nullptr), c.rc)
            << c.what;
    }
}

// ---- 60 and 236 ----

std::string peer_entry_short(const std::string &id, u32 ip, u16 port, u8 cap) {
    writer e;
    e.str(id).str("").u32v(ip).u16v(port).u8v(cap);
    return writer().u32v((u32)e.out.size()).raw(e.out).out;
}
std::string peer_entry_full(const std::string &id, u32 ip, u16 port, u16 udp, u8 level, u32 flags,
                            const std::string &skipped = "zz") {
    writer e;
    e.str(id).str(skipped).u32v(ip).u16v(port).u16v(udp).u8v(level).u8v(0).u32v(flags);
    return writer().u32v((u32)e.out.size()).raw(e.out).out;
}
std::string peer_body(const std::vector<std::string> &entries, const std::string &gcid = id20('g')) {
    writer w;
    w.str(id20('c')).u64v(999).str(gcid).u8v(0).u32v((u32)entries.size());
    for (auto &e : entries) w.raw(e);
    w.u32v(0).u16v(0);
    return w.out;
}
void collect_peer(void *ctx, const res_query_peer *p) {
    static_cast<std::vector<res_query_peer> *>(ctx)->push_back(*p);
}

TEST(ResQueryParse, PeerReplyTakesBothEntryForms) {
    std::string shortest = peer_entry_short(std::string(16, 'p'), 0x0100007F, 8000, 0x10);
    EXPECT_EQ(shortest.size(), 16u + 4 + 4 + 4 + 2 + 1 + 4);
    std::string msg = head_b(60, 2, 1) +
                      peer_body({shortest, peer_entry_full(std::string(16, 'q'), 0x0200007F, 8001,
                                                           9001, 3, 0x8041)});
    std::vector<u8> b = bytes(msg);
    res_query_peer_reply rep;
    std::vector<res_query_peer> peers;
    ASSERT_EQ(res_query_parse_peer_reply(b.data(), (u32)b.size(), &rep, collect_peer, &peers), 0);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(std::string(peers[0].peer_id, 16), std::string(16, 'p'));
    EXPECT_EQ(peers[0].tcp_port, 8000);
    EXPECT_EQ(peers[0].udp_port, 0);
    EXPECT_EQ(peers[0].level, 0);
    EXPECT_EQ(peers[0].capability, 0x10);
    EXPECT_EQ(peers[1].udp_port, 9001);
    EXPECT_EQ(peers[1].level, 3);
    EXPECT_EQ(peers[1].capability, 0x41);
    EXPECT_EQ(rep.file_size, 999u);

    struct {
        const char *what;
        std::string body;
    } bad[] = {
        {"GCID of 19 bytes", peer_body({}, std::string(19, 'g'))},
        {"no GCID", peer_body({}, "")},
        {"peer id of 15 bytes", peer_body({peer_entry_short(std::string(15, 'p'), 1, 1, 1)})},
        {"entry with two bytes left", peer_body({fake_hub::writer().u32v(32).str(std::string(16, 'p')).str("").u32v(1).u16v(1).u16v(1).out})},
    };
    for (auto &c : bad) {
        std::string m = head_b(60, 2, 1) + c.body;
        std::vector<u8> bb = bytes(m);
        EXPECT_NE(res_query_parse_peer_reply(bb.data(), (u32)bb.size(), &rep, nullptr, nullptr), 0)
            << c.what;
    }
}

TEST(ResQueryParse, TrackerReplyEntriesAreFixedSize) {
    writer w;
    w.u32v(2);
    for (char c : {'a', 'b'})
        w.str(std::string(16, c)).u32v(0x0100007F).u16v(7000).u16v(7001).u8v(2).u8v(0).u32v(0x8010);
    w.u32v(0).u32v(4242).u16v(0);
    std::string msg = head_b(236, 1, 1) + w.out;
    std::vector<u8> b = bytes(msg);
    res_query_peer_reply rep;
    std::vector<res_query_peer> peers;
    ASSERT_EQ(res_query_parse_tracker_reply(b.data(), (u32)b.size(), &rep, collect_peer, &peers), 0);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[1].peer_id[0], 'b');
    EXPECT_EQ(peers[1].udp_port, 7001);
    EXPECT_EQ(rep.passed_word, 4242u);
    // A count larger than the entries there are.
    std::string cut = head_b(236, 1, 1) + writer().u32v(3).out + w.out.substr(4, 68);
    std::vector<u8> c = bytes(cut);
    EXPECT_EQ(res_query_parse_tracker_reply(c.data(), (u32)c.size(), &rep, nullptr, nullptr), 1424);
}

TEST(ResQueryParse, BtReplyHashLengthMustMatchTheRest) {
    auto body = [](u32 n, size_t actual) {
        writer w;
        w.u32v(1).u64v(5000).str(id20('c')).str(id20('g')).u32v(1).u32v(2).u32v(3).u32v(n);
        w.raw(std::string(actual, 'h'));
        return head_a(4002, 7, 1) + w.out;
    };
    res_query_bt_reply rep;
    std::vector<u8> ok = bytes(body(40, 40));
    ASSERT_EQ(res_query_parse_bt_reply(ok.data(), (u32)ok.size(), &rep), 0);
    EXPECT_EQ(rep.found, 1u);
    EXPECT_EQ(rep.hash_bytes, 40u);
    EXPECT_EQ(rep.w2, 2u);
    for (auto m : {body(41, 40), body(39, 40), body(0xFFFFFFFF, 40)}) {
        std::vector<u8> b = bytes(m);
        EXPECT_EQ(res_query_parse_bt_reply(b.data(), (u32)b.size(), &rep), RES_QUERY_BAD_FIELD);
    }
}

TEST(ResQueryUrl, UserInformationIsStripped) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"http://user:pw@host/a@b", "http://host/a@b"},
        {"http://a@b@host:81/x", "http://host:81/x"},
        {"http://host/path?u=a@b", "http://host/path?u=a@b"},
        {"ftp://host", "ftp://host"},
        {"http://u:p@host", "http://host"},
        {"plain@text", "plain@text"},
    };
    for (auto &c : cases) {
        char out[128];
        u32 n = res_query_strip_userinfo(c.in, (u32)strlen(c.in), out);
        EXPECT_EQ(std::string(out, n), c.out) << c.in;
    }
}

} // namespace
