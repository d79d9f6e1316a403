// The take-over rules: which addresses and which content types make a link
// the program's, the extension taken from an address, and the header scan.
#include <gtest/gtest.h>

#include "bho/bho_rule.h"

namespace {

std::u16string u(const std::string &s) {
    return bho_utf16(s);
}

std::string padded_url(size_t units, const std::string &tail) {
    std::string head = "http://h/";
    return head + std::string(units - head.size() - tail.size(), 'a') + tail;
}

TEST(bho_url_rule, decides_by_scheme_suffix_and_marker) {
    struct row {
        std::string address;
        bool taken;
    } rows[] = {
        {"http://h/a/song.mp3", true},
        {"ftp://h/pub/file.zip", true},
        {"http://h/v/CLIP.MP4?x=1;y=2", true}, // cut before '?', matched ignoring case
        {"http://h/v/clip.MP4;jsessionid=1", true},
        {"http://h/v/clip.html?f=a.mp4", false}, // the query is not the name
        {"HTTP://h/v/clip.mp4", false},          // the scheme is compared as written
        {"https://h/v/clip.mp4", false},
        {"file:///tmp/a.mp4", false},
        {"http://h/a.rm", true},
        {"http://h/a.rmvb", true},
        {"http://h/a.rmv", false}, // a prefix of an entry is not the entry
        {"http://h/a.m", false},   // nor the tail of one
        {"http://h/sheet.excel", true},
        {"http://h/sheet.xls", false},
        {"http://h/a", false},        // a one-unit name
        {"http://h/ab", false},       // a name without '.'
        {"http://h/file.", false},    // nothing after the '.'
        {"http://h.mp3", false},      // no '/' after the scheme
        {"http://h/dir.mp3/", false}, // the last segment is empty
        {"http://h/a.torrent", true},
        {"http://h/go?u=brivane%3A%2F%2Fx", true}, // the program's own link, any suffix
        {"http://h/go?u=BRIVANE%3a%2f%2fx", true},
        {"ftp://h/brivane%3A%2F%2F", true},
        {"https://h/brivane%3A%2F%2F", false},
        {"ht", false},
        {"", false},
        // A control character anywhere: the link text would carry a second
        // record or a header of the sender's choosing.
        {"http://h/a.mp3\r\nReferer: http://x/\r\n\t\t\thttp://evil/b.mp3", false},
        {"http://h/a\tb.mp3", false},
        {"http://h/a.mp3\n", false},
        {std::string("http://h/a\0.mp3", 15), false},
        {"http://h/a\x7f.mp3", false},
        {"http://h/a\xc2\x85.mp3", false}, // U+0085, a C1 control
        {"http://h/\xe6\xad\x8c.mp3", true}, // other characters beyond ASCII pass
    };
    for (const row &r : rows)
        EXPECT_EQ(bho_url_decision(u(r.address)), r.taken) << r.address;
}

TEST(bho_url_rule, checks_addresses_up_to_1024_units) {
    std::string at_limit = padded_url(1024, ".mp3");
    std::string over = padded_url(1025, ".mp3");
    ASSERT_EQ(at_limit.size(), 1024u);
    EXPECT_TRUE(bho_url_decision(u(at_limit)));
    EXPECT_FALSE(bho_url_decision(u(over)));
    // Units, not bytes: 1024 Chinese characters are 3072 bytes of UTF-8.
    std::string wide = "http://h/";
    while (bho_utf16(wide).size() < 1020)
        wide += "歌";
    wide += ".mp3";
    ASSERT_EQ(u(wide).size(), 1024u);
    EXPECT_TRUE(bho_url_decision(u(wide)));
}

TEST(bho_url_extension, cuts_and_limits_the_extension) {
    struct row {
        std::string address;
        i32 rc;
        std::string ext;
    } rows[] = {
        {"http://h/a/b.tar.gz", 0, "gz"},
        {"http://h/a.b/c", -1, ""},
        {"http://h/x.MP4?q.zip", 0, "MP4"},
        {"http://h/x.zip;a/b.c", 0, "zip"},
        {"no-scheme/a.zip", -1, ""},
        {"http://h/a." + std::string(63, 'e'), 0, std::string(63, 'e')},
        {"http://h/a." + std::string(64, 'e'), -2, ""},
    };
    for (const row &r : rows) {
        std::u16string ext;
        EXPECT_EQ(bho_url_extension(u(r.address), &ext), r.rc) << r.address;
        if (r.rc == 0) { EXPECT_EQ(ext, u(r.ext)) << r.address; }
    }
}

TEST(bho_lists, tokens_are_whole_entries_ignoring_ascii_case) {
    struct row {
        std::u16string list, token;
        bool has;
    } rows[] = {
        {u"rmvb;rm;", u"rm", true}, // found at its second occurrence
        {u"rmvb;rm;", u"vb", false}, {u"rmvb;rm;", u"RMVB", true},
        {u"a;b;", u"", false},       {u"a;b", u"b", false}, // an entry not closed by ';'
        {u"ä;b;", u"Ä", false},                             // only A-Z fold
        {u"x;y;", u"x;y", true}, // a token spanning entries still lines up
    };
    for (const row &r : rows)
        EXPECT_EQ(bho_list_has_token(r.list, r.token), r.has);
    EXPECT_EQ(bho_suffix_list.size(), 227u);
    EXPECT_EQ(bho_content_type_list.size(), 856u);
    EXPECT_TRUE(bho_suffix_list_has(u"MGZ"));
    EXPECT_TRUE(bho_content_type_list_has(u"Application/Zip"));
    EXPECT_FALSE(bho_content_type_list_has(u"application/zi"));
    EXPECT_EQ(bho_find_nocase(u"", u""), std::u16string_view::npos);
    EXPECT_EQ(bho_find_nocase(u"aXbc", u"xB"), 1u);
}

TEST(bho_content_type_rule, reads_the_header_in_any_form) {
    struct row {
        std::string headers;
        i32 rc;
        std::string value;
        bool download;
    } rows[] = {
        {"Content-Type: application/octet-stream; charset=x\r\n", 0, "application/octet-stream",
         true},
        {"Server: n\r\nContent-Type: Application/Zip\r\n", 0, "Application/Zip", true},
        {"content-type: audio/mpeg\r\n", 0, "audio/mpeg", true},
        {"CONTENT-TYPE:video/mpeg\r\n", 0, "video/mpeg", true},
        {"Content-Type:\t audio/x-wav ;q\r\n", 0, "audio/x-wav", true},
        {"Content-Type: text/html; charset=utf-8\r\n", 0, "text/html", false},
        {"Content-Type: application/octet-stream", -1, "", false}, // an unfinished line
        {"X-Original-Content-Type: application/zip\r\n", -1, "", false},
        {"Content-Types: application/zip\r\n", -1, "", false},
        {"Content-Type: \r\n", 0, "", false},
        {"Content-Type: " + std::string(63, 'a') + "\r\n", 0, std::string(63, 'a'), false},
        {"Content-Type: " + std::string(64, 'a') + "\r\n", -1, "", false},
        {"X: y\nContent-Type: audio/mpeg\n", 0, "audio/mpeg", true},
        {"Content-Type: audio/mp\neg\r\n", 0, "audio/mp",
         false}, // a value never runs past its line
        {"Content-Type: audio/mpeg\rX: y\r\n", 0, "audio/mpeg", true},
        {"", -1, "", false},
    };
    for (const row &r : rows) {
        std::u16string value;
        EXPECT_EQ(bho_response_content_type(u(r.headers), &value), r.rc) << r.headers;
        if (r.rc == 0) { EXPECT_EQ(value, u(r.value)) << r.headers; }
        EXPECT_EQ(bho_response_is_download(u(r.headers)), r.download) << r.headers;
    }
}

TEST(bho_utf16, decodes_and_replaces_malformed_sequences) {
    struct row {
        std::string in;
        std::u16string out;
    } rows[] = {
        {"a", u"a"},
        {"\xe6\xad\x8c", u"\x6b4c"},
        {"\xf0\x9f\x8e\xb5", u"\xd83c\xdfb5"},
        {"\xc0\xaf", u"\xfffd\xfffd"}, // overlong '/'
        {"\xed\xa0\x80", u"\xfffd"},   // a surrogate written out
        {"\xe6\xad", u"\xfffd"},       // cut short
        {"\xe6"
         "a",
         u"\xfffd"
         "a"},
        {"\xf4\x90\x80\x80", u"\xfffd"}, // above U+10FFFF
    };
    for (const row &r : rows)
        EXPECT_EQ(bho_utf16(r.in), r.out);
}

} // namespace
