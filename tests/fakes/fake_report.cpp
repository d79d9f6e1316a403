/*
 * Splits POSTed report packets into their fields and builds the matching answers for both
 * framings. open() picks the framing from the first word of the body, and answer() builds on its
 * result, so a reply takes the framing and sequence of its request. The reader methods at the end
 * walk a byte string from the front and share one position and one bad flag.
 */
#include "tests/fakes/fake_report.h"

#include <cstdlib>

namespace fake_report {

namespace {

u32 le32(const std::string &s, size_t at) {
    return fake_hub::read_u32(s, at);
}

} // namespace

packet open(const fake_hub::request &r) {
    packet p;
    p.head = r.head;
    size_t cl = r.head.find("Content-Length: ");
    if (cl != std::string::npos) p.content_length = (u32)strtoul(r.head.c_str() + cl + 16, nullptr, 10);
    const std::string &b = r.body;
    // A body shorter than 16 bytes comes back with ok still false and only the POST head data
    // filled in.
    if (b.size() < 16) return p;
    p.version = le32(b, 0);
    p.sequence = le32(b, 4);
    p.length = le32(b, 8);
    if (p.version == 54) {
        p.hub = true;
        std::string m = fake_hub::open(b);
        if (m.size() < 20) return p;
        p.length = (u32)(m.size() - 12); // the clear length
        p.command = (u8)m[18] | (u32)(u8)m[19] << 8;
        p.fields = m.substr(20);
        p.ok = le32(m, 12) == 0 && (u8)m[16] == 0 && (u8)m[17] == 0;
    } else {
        p.command = le32(b, 12);
        p.fields = b.substr(16);
        // The length word leaves out the 12 bytes before the command: a 40-byte body must announce
        // 28.
        p.ok = p.version == 1 && p.length == b.size() - 12;
    }
    return p;
}

std::vector<packet> packets(fake_hub::server &s) {
    std::vector<packet> out;
    for (const auto &r : s.requests())
        out.push_back(open(r));
    return out;
}

std::string emb_answer(u32 sequence, u32 command, u32 last_word, u32 words) {
    fake_hub::writer w;
    w.u32v(command);
    // With words = 5 this gives 1, 2, 3, 4 and then last_word; with the command the length is 24.
    for (u32 i = 0; i + 1 < words; ++i)
        w.u32v(i + 1);
    w.u32v(last_word);
    return fake_hub::writer().u32v(1).u32v(sequence).u32v((u32)w.out.size()).raw(w.out).out;
}

std::string hub_answer(u32 sequence, u16 command) {
    fake_hub::writer w;
    w.u32v(0).u16v(0).u16v(command).u32v(1).u32v(2).u32v(3).u32v(4).u16v(5).u16v(6).u8v(7);
    return fake_hub::seal(54, sequence, w.out);
}

fake_hub::reply answer(const fake_hub::request &r) {
    packet p = open(r);
    std::string m = p.hub ? hub_answer(p.sequence, (u16)(p.command + 1))
                          : emb_answer(p.sequence, p.command + 1);
    return fake_hub::reply{fake_hub::http_reply(m), false};
}

u8 reader::u8v() {
    // A failed read leaves the position alone and nothing here clears bad, so one check after a
    // run of reads is enough.
    if (at + 1 > s.size()) return bad = true, 0;
    return (u8)s[at++];
}
u16 reader::u16v() {
    u16 lo = u8v();
    return (u16)(lo | u8v() << 8);
}
u32 reader::u32v() {
    u32 lo = u16v();
    return lo | (u32)u16v() << 16;
}
u64 reader::u64v() {
    u64 lo = u32v();
    return lo | (u64)u32v() << 32;
}
std::string reader::raw(size_t n) {
    if (at + n > s.size()) {
        bad = true;
        return "";
    }
    std::string out = s.substr(at, n);
    at += n;
    return out;
}
std::string reader::str() {
    u32 n = u32v();
    return bad ? "" : raw(n);
}

} // namespace fake_report
