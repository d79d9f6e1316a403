// Fake report servers on 127.0.0.1, from the server's side: they take the
// POSTed report packets (hub-framed and sealed, or emb-framed in the clear),
// open them and answer each with its answer command. The framing is written
// here from the wire form, not from the client's code.
#pragma once

#include <string>
#include <vector>

#include "tests/fakes/fake_hub.h"

namespace fake_report {

// A packet as it arrived: the clear head, the command and the fields after it.
struct packet {
    bool ok = false;   // the framing held (and a sealed body opened)
    bool hub = false;  // hub framing (version 54)
    u32 version = 0, sequence = 0, length = 0;
    u32 command = 0;
    std::string fields; // everything after the command
    u32 content_length = 0; // what the POST head announced
    std::string head;
};
packet open(const fake_hub::request &r);
std::vector<packet> packets(fake_hub::server &s);

// The answer of a report server: emb framing {1, seq, len, u32 command, five
// words}, hub framing sealed {54, seq, len, 0, 0, command, four u32, two u16,
// a byte}. 4102 carries six words, the last the usage interval.
std::string emb_answer(u32 sequence, u32 command, u32 last_word = 0, u32 words = 5);
std::string hub_answer(u32 sequence, u16 command);
// Answers every packet with command + 1 as an HTTP reply.
fake_hub::reply answer(const fake_hub::request &r);

// Field reader over a packet's fields; every read past the end marks it bad.
struct reader {
    std::string s;
    size_t at = 0;
    bool bad = false;
    explicit reader(std::string bytes) : s(std::move(bytes)) {}
    u8 u8v();
    u16 u16v();
    u32 u32v();
    u64 u64v();
    std::string raw(size_t n);
    std::string str(); // u32 length and bytes
    bool done() const { return !bad && at == s.size(); }
};

} // namespace fake_report
