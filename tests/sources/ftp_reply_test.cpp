// The FTP control replies as servers send them: which reply the pipe acts
// on first, multi-line replies taken whole, and the texts it reads numbers
// and addresses from.
#include <gtest/gtest.h>

#include <string>

#include "sources/ftp_reply.h"

namespace {

// One buffer handed to ftp_reply_next and what must come back. In rows with a non-zero rc, code
// and text are placeholders that the loop does not compare, while consumed is checked in every
// row.
struct next_case {
    const char *name;
    std::string bytes;
    // True while the answer to PASV is awaited. A 226 is then passed over if a 227 follows it in
    // the buffer, but is still returned when it stands alone.
    bool pasv;
    i32 rc;           // 0 or FTP_REPLY_INCOMPLETE
    i32 code;         // the reply acted on
    std::string text; // its final line's text
    u32 consumed;     // bytes used up (up to the reply's end)
};

TEST(FtpReply, NextReplyInTheBuffer) {
    // The "150 not a reply" line sits inside the 211 block, so it must be taken as text. Only "211
    // End", the same code followed by a blank, closes the reply.
    const std::string feat = "211-Features:\r\n MDTM\r\n150 not a reply\r\n REST STREAM\r\n211 End\r\n";
    // Skipped lines count as consumed: an 11-byte greeting plus the 11 bytes of "331 go on" and
    // its line end give 22. A lone greeting is used up (11) even though the result is incomplete,
    // whereas an unfinished line or an unclosed multi-line reply consumes 0, so its bytes stay for
    // the next try.
    const next_case cases[] = {
        {"plain", "331 Password please\r\n", false, 0, 331, "Password please", 21},
        {"code alone", "200\r\n", false, 0, 200, "", 5},
        {"greeting removed", "220 ready\r\n331 go on\r\n", false, 0, 331, "go on", 22},
        {"greeting only", "220 ready\r\n", false, FTP_REPLY_INCOMPLETE, 0, "", 11},
        {"multi-line greeting removed", "220-hello\r\n220-there\r\n220 ready\r\n230 in\r\n", false,
         0, 230, "in", 41},
        {"451 skipped", "451 local error\r\n550 gone\r\n", false, 0, 550, "gone", 27},
        {"no blank after code", "550x\r\n250 ok\r\n", false, 0, 250, "ok", 14},
        {"line without code", "hello\r\n250 ok\r\n", false, 0, 250, "ok", 15},
        {"no reply code begins with 0", "049 local\r\n250 ok\r\n", false, 0, 250, "ok", 19},
        {"no line end yet", "331 Pass", false, FTP_REPLY_INCOMPLETE, 0, "", 0},
        {"multi-line whole", feat, false, 0, 211, "End", (u32)feat.size()},
        // A line inside a multi-line reply that looks like a reply is its text.
        {"multi-line not ended", "211-Features:\r\n MDTM\r\n150 not a reply\r\n", false,
         FTP_REPLY_INCOMPLETE, 0, "", 0},
        {"multi-line end without text", "230-Welcome\r\n230\r\n", false, 0, 230, "", 18},
        {"226 before 227 skipped", "226 Transfer complete\r\n227 Entering (127,0,0,1,4,1)\r\n",
         true, 0, 227, "Entering (127,0,0,1,4,1)", 53},
        {"226 alone while PASV", "226 Transfer complete\r\n", true, 0, 226,
         "Transfer complete", 23},
        {"226 kept without PASV", "226 Transfer complete\r\n227 x\r\n", false, 0, 226,
         "Transfer complete", 23},
    };
    for (const next_case &c : cases) {
        SCOPED_TRACE(c.name);
        ftp_line l{};
        // Starts at a value no row expects, so the rows that want 0 pass only if the function
        // writes the count on incomplete input too.
        u32 used = 99;
        i32 rc = ftp_reply_next(c.bytes.data(), (u32)c.bytes.size(), c.pasv, &l, &used);
        ASSERT_EQ(rc, c.rc);
        EXPECT_EQ(used, c.consumed);
        if (rc != 0) continue;
        EXPECT_EQ(l.code, c.code);
        // The text is a pointer with a length, so the comparison must be bounded by text_len
        // rather than rely on a terminator.
        EXPECT_EQ(std::string(l.text, l.text_len), c.text);
    }
}

TEST(FtpReply, MultiLineReplySpansItsLines) {
    const std::string feat = "211-Features:\r\n MDTM\r\n REST STREAM\r\n211 End\r\n";
    ftp_line l{};
    u32 used = 0;
    ASSERT_EQ(ftp_reply_next(feat.data(), (u32)feat.size(), false, &l, &used), 0);
    std::string whole(l.whole, l.whole_len);
    EXPECT_NE(whole.find("REST STREAM"), std::string::npos);
    // "211 End" is 7 characters, so finding it at size minus 7 shows that whole stops before the
    // final line end.
    EXPECT_EQ(whole.rfind("211 End"), whole.size() - 7);
}

// The address needs exactly six numbers in closed parentheses. The first four become the dotted
// host and the last two the port, high byte first: 195,80 gives 195 * 256 + 80 = 50000. A port
// byte above 255, an empty field and port 0 are all refused.
TEST(FtpReply, PassiveAddress) {
    struct pasv_case {
        const char *text;
        i32 rc;
        const char *host;
        u16 port;
    } cases[] = {
        {"Entering Passive Mode (127,0,0,1,195,80).", 0, "127.0.0.1", 195 * 256 + 80},
        {"=(10,1,2,3,0,21)", 0, "10.1.2.3", 21},
        {"Entering Passive Mode 127,0,0,1,4,1", FTP_REPLY_BAD_PASV, "", 0},
        {"(127,0,0,1,4)", FTP_REPLY_BAD_PASV, "", 0},
        {"(127,0,0,1,4,1,9)", FTP_REPLY_BAD_PASV, "", 0},
        {"(127,0,0,1,4,x)", FTP_REPLY_BAD_PASV, "", 0},
        {"(127,0,0,1,256,1)", FTP_REPLY_BAD_PASV, "", 0},
        {"(127,0,0,1,0,0)", FTP_REPLY_BAD_PASV, "", 0},
        {"(127,0,0,1,,1)", FTP_REPLY_BAD_PASV, "", 0},
        {"(1,2,3,4,5,6", FTP_REPLY_BAD_PASV, "", 0},
    };
    for (const pasv_case &c : cases) {
        SCOPED_TRACE(c.text);
        char host[FTP_PASV_HOST_MAX + 1] = "";
        u16 port = 0;
        ASSERT_EQ(ftp_parse_pasv(c.text, (u32)strlen(c.text), host, &port), c.rc);
        if (c.rc != 0) continue;
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    // The 130-digit first field makes the host text overlong, which has its own result code,
    // distinct from a malformed address.
    std::string long_host = "(" + std::string(130, '1') + ",0,0,1,4,1)";
    char host[FTP_PASV_HOST_MAX + 1];
    u16 port = 0;
    EXPECT_EQ(ftp_parse_pasv(long_host.data(), (u32)long_host.size(), host, &port),
              FTP_REPLY_PASV_TOO_LONG);
}

// Both parsers fill a 64-bit size: 6442450944 does not fit in 32 bits, 18446744073709551615 is the
// largest value accepted, and one more is an error instead of wrapping to 0. A SIZE answer may
// have blanks around the number but no other characters. The transfer form passes over "(x)" to
// reach "(77 bytes)".
TEST(FtpReply, Sizes) {
    struct size_case {
        const char *text;
        bool transfer; // the transfer reply's "(n bytes)", else a SIZE answer
        i32 rc;
        u64 size;
    } cases[] = {
        {"1234", false, 0, 1234},
        {"  6442450944 ", false, 0, 6442450944ull},
        {"18446744073709551615", false, 0, 18446744073709551615ull},
        {"18446744073709551616", false, FTP_REPLY_BAD_SIZE, 0},
        {"12a", false, FTP_REPLY_BAD_SIZE, 0},
        {"", false, FTP_REPLY_BAD_SIZE, 0},
        {"Opening BINARY mode data connection for f.bin (6442450944 bytes).", true, 0,
         6442450944ull},
        {"Opening (x) data connection (77 bytes)", true, 0, 77},
        {"Opening data connection.", true, FTP_REPLY_BAD_TRANSFER_SIZE, 0},
        {"Opening (bytes)", true, FTP_REPLY_BAD_TRANSFER_SIZE, 0},
        {"Opening (99999999999999999999 bytes)", true, FTP_REPLY_BAD_TRANSFER_SIZE, 0},
    };
    for (const size_case &c : cases) {
        SCOPED_TRACE(c.text);
        u64 size = 0;
        u32 n = (u32)strlen(c.text);
        i32 rc = c.transfer ? ftp_parse_transfer_size(c.text, n, &size)
                            : ftp_parse_size(c.text, n, &size);
        ASSERT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(size, c.size);
        }
    }
}

// The directory is the absolute path before the colon that introduces the message. A colon within
// the name does not end it, so "/a:b: no" gives "/a:b/". The result has one trailing slash,
// whether or not the reply had it, and a name containing a line feed is refused.
TEST(FtpReply, DirectoryNamedByA550) {
    struct dir_case {
        const char *text;
        i32 rc;
        const char *dir;
    } cases[] = {
        {"/real/dir: No such file or directory", 0, "/real/dir/"},
        {"/real/dir/: No such file", 0, "/real/dir/"},
        {"/a:b: no", 0, "/a:b/"},
        {"No such file or directory.", -1, ""},
        {": nothing before", -1, ""},
        {"relative/dir: no", -1, ""},
        {"/x\nDELE y: no", -1, ""},
    };
    for (const dir_case &c : cases) {
        SCOPED_TRACE(c.text);
        // Two bytes beyond the text limit leave room for the added slash and the terminator.
        char out[FTP_DIR_TEXT_MAX + 2] = "";
        ASSERT_EQ(ftp_parse_550_dir(c.text, (u32)strlen(c.text), out), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(out, c.dir);
        }
    }
}

} // namespace
