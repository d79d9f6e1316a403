/*
 * Checks how a download link becomes a file name, first along the whole path and then helper by
 * helper. name_of feeds complete links to ovk_file_name_from_url, and own_link builds the wrapped
 * Base64 form that has to be undone before the inner address can be read. The later tests call the
 * Base64, percent, naming and sanitising helpers directly, so a wrong name can be traced to a
 * single step.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/kx_codec.h"
#include "taskmgr/ovk_link.h"

namespace {

// The program's own link form: the address wrapped in two characters at each
// end, Base64-encoded behind "brivane://".
std::string own_link(const std::string &address) {
    std::string wrapped = "AA" + address + "ZZ";
    char enc[1024];
    EXPECT_EQ(kx_base64_encode_line(wrapped.c_str(), enc, sizeof(enc)), 0);
    return "brivane://" + std::string(enc);
}

// The result is a borrowed pointer that nobody here frees. The tests compare or copy it before
// they ask for another name on the same thread.
const char *name_of(const std::string &link) {
    return ovk_file_name_from_url(link.c_str(), (u32)link.size());
}

TEST(OvkLink, NamesFromLinks) {
    struct Case {
        std::string link;
        const char *want; // null: no name
    } cases[] = {
        {"http://u:p@host:8080", "host"},
        {"http://h/a%2Fbc.txt", "_bc.txt"},
        {"http://h.com/dir/song.mp3?x=1&y=/z", "song.mp3"},
        {"http://h.com/dir/a%20b%41.zip", "a bA.zip"},
        {"ftp://user@files.h.com:2121/", "files.h.com"},
        {"http://h.com/d/x;jsessionid=9", "x"},
        {"http://h.com/d/a%2Fb", "a_b"},        // "/b" is too short to be the name
        {"http://h.com/d/%3F%2A%3C.txt", "___.txt"},
        {"http://h.com/x/..", "UNKNOWN_FILE_NAME"}, // never a name that climbs
        {"http://h.com/x/%2E%2E", "UNKNOWN_FILE_NAME"},
        {"http:///", "UNKNOWN_FILE_NAME"},
        {"ed2k://|file|movie.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/", "movie.avi"},
        {"ed2k://|file|a%20b.mkv|1|0123456789ABCDEF0123456789ABCDEF|/", "a b.mkv"},
        {"ed2k://|server|1.2.3.4|4661|/", nullptr},
        {"ed2k://|file|noend", nullptr},
        {"no scheme here", nullptr},
        {own_link("http://h.com/f/video.3gp"), "video.3gp"},
        {own_link("ed2k://|file|x.rar|10|0123456789ABCDEF0123456789ABCDEF|/"), "x.rar"},
        {"brivane://" + std::string("QUE="), nullptr},  // "AA": nothing to unwrap
        {"brivane://" + std::string("QUFB"), nullptr},  // "AAA"
        {"brivane://", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        const char *name = name_of(c.link);
        // Null has to be handled before the string comparison: for these links the right answer is
        // no name at all, which differs from the UNKNOWN_FILE_NAME fallback.
        if (!c.want) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.want);
    }
    EXPECT_EQ(ovk_file_name_from_url(nullptr, 10), nullptr);
    EXPECT_EQ(ovk_file_name_from_url("http://h.com/a.b", 0), nullptr);
    // 13 bytes of scheme and host plus 500 make a 513-byte link, which is refused outright and not
    // shortened.
    std::string long_link = "http://h.com/" + std::string(500, 'a');
    EXPECT_EQ(name_of(long_link), nullptr);
    // Only the first len bytes count.
    EXPECT_STREQ(ovk_file_name_from_url("http://h.com/ab.txt?q", 19), "ab.txt");
}

TEST(OvkLink, LongNamesAreCutAtACharacterBoundary) {
    // 246 ASCII bytes, then a GBK character across the 247-byte limit.
    std::string link = "http://h.com/" + std::string(246, 'n') + "\xD6\xD0" + "tail";
    // 246 + 2 = 248 bytes would pass the limit, so both bytes of the character go and 246 remain.
    // Keeping only 0xD6 would leave half a character at the end.
    const char *name = name_of(link);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), std::string(246, 'n'));
    // One ASCII byte fewer gives 245 + 2 = 247, which fits exactly, so the character stays and
    // only "tail" is lost.
    link = "http://h.com/" + std::string(245, 'n') + "\xD6\xD0" + "tail";
    EXPECT_EQ(std::string(name_of(link)), std::string(245, 'n') + "\xD6\xD0");
}

TEST(OvkLink, EachThreadHasItsOwnResult) {
    const char *mine = name_of("http://h.com/mine.txt");
    std::string theirs;
    // The result is copied into a std::string inside the thread, because the pointer belongs to
    // that thread's storage and must not be used once the thread has ended.
    std::thread t([&] { theirs = name_of("http://h.com/theirs.txt"); });
    t.join();
    // Read only after the other thread has made its own call, so a buffer shared between threads
    // would show "theirs.txt" here.
    EXPECT_STREQ(mine, "mine.txt");
    EXPECT_EQ(theirs, "theirs.txt");
}

TEST(OvkLink, Base64GroupsGiveTheirBytes) {
    struct Case {
        const char *text;
        std::string want;
    } cases[] = {
        {"YWJj", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"}, {"YQ", "a"}, {"YWJjZA", "abcd"}, {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        u8 out[16] = {};
        // The answer is the number of bytes written. Padding may be missing: "YWJjZA" has 6
        // characters, 36 bits, which hold 4 whole bytes. Empty text gives 0 and is no error.
        i32 n = ovk_base64_decode(c.text, (u32)strlen(c.text), out, sizeof(out));
        ASSERT_EQ(n, (i32)c.want.size());
        EXPECT_EQ(std::string((char *)out, n), c.want);
    }
    // "YWJj" decodes to 3 bytes, one more than this buffer holds, so the call fails with -1.
    u8 out[2];
    EXPECT_EQ(ovk_base64_decode("YWJj", 4, out, sizeof(out)), -1);
    EXPECT_EQ(ovk_base64_decode(nullptr, 4, out, sizeof(out)), -1);
}

TEST(OvkLink, PercentDecode) {
    char out[16];
    // The answer counts the escapes that were decoded, here the two slashes. A '+' is not turned
    // into a space, and "%zz" and the lone '%' stay as they are because no two hex digits follow.
    EXPECT_EQ(ovk_percent_decode("a%2fb%2F+%zz%", out, sizeof(out)), 2);
    EXPECT_STREQ(out, "a/b/+%zz%");
    EXPECT_EQ(ovk_percent_decode("abcd", out, 3), -1);
    EXPECT_EQ(ovk_percent_decode("abcd", out, 4), -1); // no room for the NUL
    EXPECT_EQ(ovk_percent_decode(nullptr, out, 4), -1);
}

TEST(OvkLink, UrlFileNameAndSanitize) {
    struct Case {
        const char *name, *ext, *want;
        i32 answer;
    } cases[] = {
        {"a%2Fbc.txt", nullptr, "/bc.txt", 1},
        {"a%2Fb", nullptr, "a/b", 1},
        {"page", ".html", "page.html", 1},
        {"x.TXT;sid", ".txt", "x.TXT", 1},
        {".txt", ".txt", ".txt.txt", 1}, // a leading '.' is no suffix
        {"", ".txt", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both helpers rewrite the name in place and may append an extension, so the buffer needs
        // the full OVK_NAME_SIZE and not just the length of the input.
        char name[OVK_NAME_SIZE];
        strcpy(name, c.name);
        // A decoded slash survives this step: "a%2Fbc.txt" becomes "/bc.txt", and sanitising later
        // makes it "_bc.txt". The text after ';' is dropped before the extension is compared,
        // without regard to case, so "x.TXT;sid" gets no second ".txt".
        EXPECT_EQ(ovk_url_file_name(name, c.ext), c.answer);
        EXPECT_STREQ(name, c.want);
    }

    struct Clean {
        const char *name, *ext, *want;
    } cleans[] = {
        {"a<b>c|d", nullptr, "a_b_c_d"},
        {"report", ".p|f", "report.p_f"},
        {"x.TXT", ".txt", "x.TXT"},
        {"", nullptr, "UNKNOWN_FILE_NAME"},
        {"..", nullptr, "UNKNOWN_FILE_NAME"},
    };
    for (const Clean &c : cleans) {
        SCOPED_TRACE(c.name);
        char name[OVK_NAME_SIZE];
        strcpy(name, c.name);
        // The extension is cleaned along with the name, as ".p|f" shows, and an empty or ".." name
        // is replaced as a whole.
        ovk_sanitize_file_name(name, c.ext);
        EXPECT_STREQ(name, c.want);
    }

    for (const char *bad : {"a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "", ".", ".."})
        EXPECT_EQ(ovk_name_is_valid(bad), 0) << bad;
    EXPECT_EQ(ovk_name_is_valid(nullptr), 0);
    EXPECT_EQ(ovk_name_is_valid("a b.mp3"), 1);
    EXPECT_EQ(ovk_name_is_valid("\xD6\x7C.txt"), 1); // a GBK trail byte 0x7C is no '|'
}

} // namespace
