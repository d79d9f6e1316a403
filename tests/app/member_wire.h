// Member messages written by hand for the tests: a little-endian byte
// appender, the 18-byte head and reply bodies of the member server.
#pragma once

#include <cstdint>
#include <string>

struct wire {
    std::string b;
    wire &u8(uint8_t v) { b.push_back((char)v); return *this; }
    wire &u16(uint16_t v) { for (int i = 0; i < 2; i++) b.push_back((char)(v >> (8 * i))); return *this; }
    wire &u32(uint32_t v) { for (int i = 0; i < 4; i++) b.push_back((char)(v >> (8 * i))); return *this; }
    wire &u64(uint64_t v) { for (int i = 0; i < 8; i++) b.push_back((char)(v >> (8 * i))); return *this; }
    wire &str(const std::string &s) { u32((uint32_t)s.size()); b += s; return *this; }
    wire &raw(const std::string &s) { b += s; return *this; }
    // The client tail of every request.
    wire &tail() { return u8(4).str("1.1.2.1"); }
};

// A reply: head (sequence 0) and command word, then the fields.
inline std::string member_reply(uint16_t command, const std::string &fields) {
    wire w;
    w.u32(100).u32(0).u32((uint32_t)(6 + fields.size())).u32(0).u16(0).u16(command);
    return w.b + fields;
}
