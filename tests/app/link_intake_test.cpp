// The browser helper's link text and the program's own encoded link form, as
// the intake turns them into link records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/kx_codec.h"
#include "base/kx_mem.h"
#include "ui/app/link_intake.h"

namespace {

// The bytes of the text as the helper sends them: UTF-16, no terminator.
std::u16string utf16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string b64(const std::string &raw) {
    std::vector<char> out(kx_base64_line_encoded_size((u32)raw.size()) + 1);
    kx_base64_encode_line(raw.c_str(), out.data(), (u32)out.size());
    return out.data();
}

// "brivane://" + Base64 of the address wrapped in two characters each side,
// percent-encoded as a search page puts it into an address.
std::string encoded(const std::string &address) {
    std::string e = b64("xx" + address + "yy");
    std::string out = "brivane%3A%2F%2F";
    for (char c : e) {
        if (c == '=') out += "%3D";
        else if (c == '+') out += "%2B";
        else if (c == '/') out += "%2F";
        else out += c;
    }
    return out;
}

struct seen {
    std::string url, name, referer, cookie, cid;
};

std::string text_of(const char *t) { return t != nullptr ? t : "<null>"; }

class link_intake : public ::testing::Test {
  protected:
    void SetUp() override { kx_ui_mem_init(); }
    void TearDown() override {
        link_intake_reset();
        kx_ui_mem_uninit();
    }
    // Stores the text and parses it; the records in list order.
    static std::vector<seen> parse(const std::string &text) {
        std::u16string u = utf16(text);
        EXPECT_EQ(0, app_store_link_text(reinterpret_cast<const u16 *>(u.data()), (u32)u.size() * 2));
        std::vector<seen> out;
        link_record *first = app_parse_link_text();
        for (link_record *r = first; r != nullptr; r = r->next)
            out.push_back({text_of(r->url), text_of(r->file_name), text_of(r->referer), text_of(r->cookie),
                           text_of(r->cid)});
        link_record_free_list(first);
        // The held text is gone whatever the outcome.
        EXPECT_EQ(nullptr, app_parse_link_text());
        return out;
    }
};

TEST_F(link_intake, link_text_table) {
    const std::string cid40 = "0123456789abcdef0123456789ABCDEF01234567";
    struct row {
        const char *what;
        std::string text;
        std::vector<seen> want;
    } rows[] = {
        {"one record as the helper sends it", "http://127.0.0.1/a.mp3\r\n\t\t\t",
         {{"http://127.0.0.1/a.mp3", "<null>", "<null>", "<null>", "<null>"}}},
        {"two records are offered last first", "http://h/1.bin\r\n\t\t\thttp://h/2.bin\r\n\t\t\t",
         {{"http://h/2.bin", "<null>", "<null>", "<null>", "<null>"},
          {"http://h/1.bin", "<null>", "<null>", "<null>", "<null>"}}},
        {"a record without CR LF drops the whole message", "http://h/1.bin\r\n\t\t\thttp://h/2.bin\t\t\t", {}},
        {"no TAB triple: nothing", "http://h/1.bin\r\n", {}},
        {"Referer and Cookie lines, other lines ignored, the later line wins",
         "http://h/a\r\nReferer: http://r/1\r\nX-Other: 1\r\nreferer: lower\r\nCookie: k=v; m=n\r\n"
         "Referer: http://r/2\r\n\t\t\t",
         {{"http://h/a", "<null>", "http://r/2", "k=v; m=n", "<null>"}}},
        {"a later record's lines stay with it",
         "http://h/1\r\n\t\t\thttp://h/2\r\nCookie: c=2\r\n\t\t\t",
         {{"http://h/2", "<null>", "<null>", "c=2", "<null>"}, {"http://h/1", "<null>", "<null>", "<null>", "<null>"}}},
        {"the encoded form with choose_key and choose_cid",
         "http://search/d?u=" + encoded("http://127.0.0.1/inner.bin") + "&choose_key=%E6%AD%8C.mp3&choose_cid=" +
             cid40 + "\r\n\t\t\t",
         {{"http://127.0.0.1/inner.bin", "\xe6\xad\x8c.mp3", "<null>", "<null>", cid40}}},
        {"the marker in other letter case is found; the segment must match exactly",
         "http://search/d?u=BRIVANE%3a%2f%2fAAAA\r\n\t\t\t",
         {{"http://search/d?u=BRIVANE%3a%2f%2fAAAA", "<null>", "<null>", "<null>", "<null>"}}},
        {"a short choose_cid names no content id",
         "http://s/?" + encoded("http://h/x") + "&choose_cid=" + cid40.substr(0, 39) + "\r\n\t\t\t",
         {{"http://h/x", "<null>", "<null>", "<null>", "<null>"}}},
        {"truncated Base64 (one character of a group) refuses the message",
         "http://s/?brivane%3A%2F%2FeHhodHRwOi8vaC94e\r\n\t\t\t", {}},
        {"malformed Base64 refuses the message", "http://s/?brivane%3A%2F%2FeHh@dHRwOi8vaC94eXk=\r\n\t\t\t", {}},
        {"too short to hold the wrapping and an address", "http://s/?brivane%3A%2F%2FeHl5\r\n\t\t\t", {}},
        {"the marker alone", "http://s/?brivane%3A%2F%2F\r\n\t\t\t", {}},
        {"a decoded NUL would cut the address", "http://s/?" + std::string("brivane%3A%2F%2F") +
                                                    b64(std::string("xxa\0byy", 7)) + "\r\n\t\t\t",
         {}},
    };
    for (const row &r : rows) {
        std::vector<seen> got = parse(r.text);
        ASSERT_EQ(r.want.size(), got.size()) << r.what;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(r.want[i].url, got[i].url) << r.what;
            EXPECT_EQ(r.want[i].name, got[i].name) << r.what;
            EXPECT_EQ(r.want[i].referer, got[i].referer) << r.what;
            EXPECT_EQ(r.want[i].cookie, got[i].cookie) << r.what;
            EXPECT_EQ(r.want[i].cid, got[i].cid) << r.what;
        }
    }
}

TEST_F(link_intake, a_new_message_replaces_the_held_one_and_odd_bytes_are_not_read) {
    std::u16string first = utf16("http://h/first\r\n\t\t\t"), second = utf16("http://h/second\r\n\t\t\t");
    ASSERT_EQ(0, app_store_link_text(reinterpret_cast<const u16 *>(first.data()), (u32)first.size() * 2));
    // An odd byte count: the last half unit is not part of the text.
    ASSERT_EQ(0, app_store_link_text(reinterpret_cast<const u16 *>(second.data()), (u32)second.size() * 2 + 1));
    link_record *r = app_parse_link_text();
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("http://h/second", r->url);
    EXPECT_EQ(nullptr, r->next);
    link_record_free_list(r);
    // A frame with no bytes holds an empty text, which offers nothing.
    EXPECT_EQ(0, app_store_link_text(nullptr, 0));
    EXPECT_EQ(nullptr, app_parse_link_text());
}

TEST_F(link_intake, program_link_decoding_checks_lengths_before_it_cuts) {
    struct row {
        std::string b64;
        i32 want;
        const char *address;
    } rows[] = {
        {b64("xxhttp://h/ayy"), 10, "http://h/a"},
        {b64("xxayy"), 1, "a"},
        {b64("xxyy"), -1, ""},            // the wrapping alone
        {"", -1, ""},                      // nothing
        {"eHhhe", -1, ""},                 // one character left over
        {"eHhheXk", 1, "a"},               // a final group without its '='
        {"eHh=heXk", -1, ""},              // '=' inside
        {"eHhheXk===", -1, ""},            // too much fill
        {std::string(512, 'Q'), -1, ""},   // longer than the decoder takes
    };
    for (const row &r : rows) {
        char out[LINK_DECODE_SIZE];
        EXPECT_EQ(r.want, app_decode_program_link(r.b64.c_str(), (u32)r.b64.size(), out, sizeof out)) << r.b64;
        if (r.want > 0) {
            EXPECT_STREQ(r.address, out) << r.b64;
        }
    }
    // An address that does not fit the caller's buffer is refused, not cut.
    std::string long_one = b64("xx" + std::string(300, 'a') + "yy");
    char small[64];
    EXPECT_EQ(-1, app_decode_program_link(long_one.c_str(), (u32)long_one.size(), small, sizeof small));
}

} // namespace
