// The native-messaging channel: frames in and out, and the JSON questions.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "bho/bho_json.h"

namespace {

// Checks both directions of the channel: raw bytes go through a real pipe into the frame reader,
// and JSON text goes straight into the parser. Frames are built either by bho_frame, whose length
// is right, or by hand here, where the length is stated apart from the body so that it can lie
// about it. The four length bytes are copied in the machine's own byte order.
std::string frame_of_length(u32 len, const std::string &body) {
    return std::string(reinterpret_cast<const char *>(&len), 4) + body;
}

// Feeds bytes through a pipe (closed after them) and reads one frame.
bho_frame_result read_one(const std::string &bytes, std::string *out) {
    std::signal(SIGPIPE, SIG_IGN); // the host ignores it too
    int p[2];
    if (pipe(p) != 0) return BHO_FRAME_TRUNCATED;
    // The writer needs its own thread: a pipe holds a limited amount, and a frame of 64 KiB plus
    // its length can fill it and block until someone reads. Closing the write end gives the reader
    // its end of input, which tells an empty channel from a cut frame.
    std::thread writer([&] {
        bho_write_all(p[1], bytes);
        close(p[1]);
    });
    bho_frame_result r = bho_read_frame(p[0], out);
    close(p[0]); // a writer still blocked on an unread rest gets EPIPE
    writer.join();
    return r;
}

TEST(bho_frames, reader_takes_whole_frames_up_to_64_kib) {
    // The limit counts the body alone: exactly BHO_FRAME_MAX bytes pass, one more is refused.
    std::string big(BHO_FRAME_MAX, 'x');
    struct row {
        std::string bytes;
        bho_frame_result result;
        size_t size;
    } rows[] = {
        {bho_frame("{\"id\":1}"), BHO_FRAME_OK, 8},
        {bho_frame(""), BHO_FRAME_OK, 0},
        {bho_frame(big), BHO_FRAME_OK, BHO_FRAME_MAX},
        {frame_of_length(BHO_FRAME_MAX + 1, std::string(BHO_FRAME_MAX + 1, 'x')),
         BHO_FRAME_OVERSIZED, 0},
        {frame_of_length(0xffffffffu, "{}"), BHO_FRAME_OVERSIZED, 0},
        {"", BHO_FRAME_END, 0},
        {std::string("\x05\x00", 2), BHO_FRAME_TRUNCATED, 0}, // the length cut short
        {frame_of_length(10, "{\"id\":"), BHO_FRAME_TRUNCATED, 0},
    };
    for (const row &r : rows) {
        std::string got;
        EXPECT_EQ(read_one(r.bytes, &got), r.result) << r.bytes.size();
        if (r.result == BHO_FRAME_OK) { EXPECT_EQ(got.size(), r.size); }
    }
}

TEST(bho_frames, answer_is_length_then_json) {
    std::string f = bho_frame(bho_json_reply(42, true));
    std::string json = "{\"id\":42,\"cancel\":true}";
    // The prefix holds 23, the size of the JSON without its own four bytes.
    EXPECT_EQ(f, frame_of_length((u32)json.size(), json));
    EXPECT_EQ(bho_json_reply(-3, false), "{\"id\":-3,\"cancel\":false}");
    // Quote, backslash and control characters are escaped; the slash and the UTF-8 letter pass
    // unchanged.
    EXPECT_EQ(bho_json_quote("a\"b\\c\n\x01/é"), "\"a\\\"b\\\\c\\n\\u0001/é\"");
}

TEST(bho_json, reads_questions) {
    bho_request q;
    // The string is raw, so its backslashes are JSON escapes for the parser to decode. Members
    // come in any order, and unknown ones are skipped, nested or not.
    ASSERT_TRUE(bho_json_parse(
        R"( {"kind":"response","id":7,"tab":3,"request":"91","url":"http://h/a?b=\"c\"",
             "headers":"Content-Type: audio/mpeg\r\n","extra":{"deep":[1,2,{"x":null}]},"flag":true} )",
        &q));
    EXPECT_EQ(q.id, 7);
    EXPECT_EQ(q.kind, "response");
    EXPECT_EQ(q.tab, 3);
    EXPECT_EQ(q.request, "91");
    EXPECT_EQ(q.url, "http://h/a?b=\"c\"");
    EXPECT_EQ(q.headers, "Content-Type: audio/mpeg\r\n");

    // A surrogate pair joins into one character: d83c and dfb5 give U+1F3B5, four bytes in UTF-8.
    // A lone half becomes U+FFFD, and the escape after it is still decoded.
    struct row {
        std::string json;
        std::string url; // as decoded
    } escapes[] = {
        {R"({"id":1,"url":"\u6b4c"})", "歌"},
        {R"({"id":1,"url":"\ud83c\udfb5"})", "\xf0\x9f\x8e\xb5"},
        {R"({"id":1,"url":"\ud83c"})", "\xef\xbf\xbd"}, // a lone half
        {R"({"id":1,"url":"\ud83c\u0041"})", "\xef\xbf\xbd"
                                             "A"},
        {R"({"id":1,"url":"a\/b\tc"})", "a/b\tc"},
        {R"({"id":1,"url":"x","url":"y"})", "y"}, // the last one counts
    };
    for (const row &r : escapes) {
        ASSERT_TRUE(bho_json_parse(r.json, &q)) << r.json;
        EXPECT_EQ(q.url, r.url) << r.json;
    }
}

TEST(bho_json, refuses_what_is_not_a_question) {
    // The brackets balance, so only their depth of 40 can get this refused.
    std::string deep = "{\"id\":1,\"x\":" + std::string(40, '[') + std::string(40, ']') + "}";
    const std::string bad[] = {
        "",
        "[]",
        "{}",           // no id
        "{\"id\":1.5}", // not a whole number
        "{\"id\":\"1\"}",
        "{\"id\":12345678901234567890}", // does not fit
        "{\"id\":1",                     // truncated
        "{\"id\":1,\"url\":\"abc",
        "{\"id\":1,\"url\":\"a\\",
        "{\"id\":1,\"url\":\"\\u12\"}",
        "{\"id\":1,\"url\":\"\\x\"}",
        "{\"id\":1,\"url\":\"a\nb\"}", // a raw control character
        "{\"id\":1} x",                // something after the object
        "{\"id\":1,}",
        "{\"id\":01}",
        "{\"id\":-}",
        "{\"id\":1,\"x\":tru}",
        "{\"id\":1,\"x\":[1,}",
        deep, // nested past the limit
    };
    for (const std::string &b : bad) {
        bho_request q;
        EXPECT_FALSE(bho_json_parse(b, &q)) << b;
    }
    bho_request q;
    // A minus before zero is accepted, though a leading zero is not, and a skipped member may have
    // the fraction an id may not.
    EXPECT_TRUE(bho_json_parse("{\"id\":-0,\"tab\":-1,\"n\":-1.5e+3}", &q));
    EXPECT_EQ(q.tab, -1);
}

} // namespace
