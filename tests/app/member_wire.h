// Member messages written by hand for the tests: a little-endian byte
// appender, the 18-byte head and reply bodies of the member server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Builds the byte bodies of member server replies and takes apart the requests a test receives.
// Appends on wire chain because each returns the object itself, and member_reply puts the 18-byte
// head and the 2-byte command word before the finished fields. The reply_ functions fix a field
// order per command and let the caller choose only the values a test varies. In the other
// direction wire_reader walks a request from byte 20, and read_login_request uses it to pick out
// the login fields.
struct wire {
    std::string b;
    wire &u8(uint8_t v) { b.push_back((char)v); return *this; }
    // Low byte first whatever the host's byte order: 0x1234 is appended as 34 12.
    wire &u16(uint16_t v) { for (int i = 0; i < 2; i++) b.push_back((char)(v >> (8 * i))); return *this; }
    wire &u32(uint32_t v) { for (int i = 0; i < 4; i++) b.push_back((char)(v >> (8 * i))); return *this; }
    wire &u64(uint64_t v) { for (int i = 0; i < 8; i++) b.push_back((char)(v >> (8 * i))); return *this; }
    // A 32-bit byte count goes first and no terminator follows: "abc" becomes 03 00 00 00 61 62
    // 63.
    wire &str(const std::string &s) { u32((uint32_t)s.size()); b += s; return *this; }
    wire &raw(const std::string &s) { b += s; return *this; }
    // The client tail of every request.
    wire &tail() { return u8(4).str("1.1.2.1"); }
};

// A reply: head (sequence 0) and command word, then the fields.
inline std::string member_reply(uint16_t command, const std::string &fields) {
    wire w;
    // The third word is 6 plus the field bytes: reply_result has one field byte, so it holds 7 and
    // the whole message is 21 bytes.
    w.u32(100).u32(0).u32((uint32_t)(6 + fields.size())).u32(0).u16(0).u16(command);
    return w.b + fields;
}

// Reads a request's fields after its 20 bytes of head and command word.
struct wire_reader {
    // Only a reference is kept, so the string must outlive the reader.
    const std::string &b;
    size_t at = 20;
    bool ok = true;
    explicit wire_reader(const std::string &body) : b(body) {}
    uint64_t num(int n) {
        // A short read returns 0 and leaves the position alone; ok stays false afterwards, so
        // checking it once at the end is enough.
        if (at + n > b.size()) { ok = false; return 0; }
        uint64_t v = 0;
        // The cast through uint8_t keeps a byte such as 0xFF from being sign-extended over the
        // higher bits.
        for (int i = 0; i < n; i++) v |= (uint64_t)(uint8_t)b[at + i] << (8 * i);
        at += n;
        return v;
    }
    std::string str() {
        uint32_t n = (uint32_t)num(4);
        if (!ok || at + n > b.size()) { ok = false; return ""; }
        std::string s = b.substr(at, n);
        at += n;
        return s;
    }
};

// The fields of a login request.
struct login_request_fields {
    std::string name, encrypted, peer, check;
    bool ok = false;
};
inline login_request_fields read_login_request(const std::string &body) {
    wire_reader r(body);
    login_request_fields f;
    f.name = r.str();
    // Unused fields are still read, since each one moves the position to the next.
    r.num(1);
    r.num(4);
    r.num(1);
    r.str();
    f.encrypted = r.str();
    f.peer = r.str();
    f.check = r.str();
    // Bytes left over after the last field also count as a malformed request.
    f.ok = r.ok && r.at == body.size();
    return f;
}

// Reply bodies of a member server that accepts the login.
inline std::string reply_login_ok(uint64_t user_id, const std::string &name, const std::string &session,
                                  const std::string &avatar, uint8_t name_kind = 1, uint64_t number = 900001) {
    return member_reply(1, wire().u8(0).u64(user_id).str(name).u64(number).u8(name_kind).str(session)
                               .str("unused").str(avatar).b);
}
inline std::string reply_result(uint16_t command, uint8_t result) {
    return member_reply(command, wire().u8(result).b);
}
inline std::string reply_user_info(const std::string &nick, uint32_t exp, uint8_t level, uint32_t rank) {
    return member_reply(3, wire().u8(0).str(nick).u32(exp).u8(level).u32(rank).u8(0).str("").str("").str("")
                               .u8(0).u8(0).u32(0).u32(0).str("").b);
}
inline std::string reply_vip(uint16_t result, uint8_t flag, uint16_t grade) {
    // The result is 16 bits wide here, not 8 as in reply_result.
    return member_reply(19, wire().u16(result).u8(flag).u32(0).u16(grade).u32(0).u32(0).str("").str("")
                                .u8(0).u8(0).u32(0).b);
}
inline std::string reply_keepalive(uint8_t status) {
    return member_reply(17, wire().u8(0).u64(1).u8(0).str("").u8(status).b);
}
inline std::string reply_report(uint32_t exp) {
    return member_reply(5, wire().u8(0).u32(0).u32(0).u32(exp).u32(0).b);
}
inline std::string reply_servers(const std::vector<std::pair<std::string, uint16_t>> &list) {
    wire w;
    // The count comes before the pairs; an empty list is just four zero bytes.
    w.u32((uint32_t)list.size());
    for (auto &a : list) w.str(a.first).u16(a.second);
    return member_reply(23, w.b);
}
