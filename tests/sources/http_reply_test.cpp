// The HTTP wire texts without a network: the exact GET text, the reply head
// parser, the compaction of an unfinished head and the chunk size-line step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/kx_mem.h"
#include "sources/http_reply.h"

namespace {

std::string build(http_get_request q) {
    char *buf = nullptr;
    u32 size = 0;
    EXPECT_EQ(http_build_get_request(&buf, &size, &q), 0);
    std::string s = buf ? buf : "";
    EXPECT_GE(size, s.size() + 1);
    kx_free(buf);
    return s;
}

http_get_request plain(const char *path, u32 port, u64 start, u64 end) {
    http_get_request q{};
    q.path = path;
    q.host = "files.example";
    q.port = port;
    q.start = start;
    q.end = end;
    return q;
}

const char *TAIL = "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n";

TEST(HttpRequestText, PortRangeAndGatewayForms) {
    struct row {
        http_get_request q;
        std::string want;
    } rows[] = {
        {plain("/a.bin", 8080, 0, 16384),
         std::string("GET /a.bin HTTP/1.1\r\nHost: files.example:8080\r\nRange: bytes=0-16383\r\n") + TAIL},
        {plain("/a.bin", 80, 0, HTTP_ALL_ONES),
         std::string("GET /a.bin HTTP/1.1\r\nHost: files.example\r\nRange: bytes=0-\r\n") + TAIL},
        {plain("/a.bin", 80, 100, 200),
         std::string("GET /a.bin HTTP/1.1\r\nHost: files.example\r\nRange: bytes=100-199\r\n") + TAIL},
        {plain("/a.bin?x=1", 80, HTTP_ALL_ONES, 0),
         std::string("GET /a.bin?x=1 HTTP/1.1\r\nHost: files.example\r\n") + TAIL},
    };
    for (auto &r : rows) EXPECT_EQ(build(r.q), r.want);

    http_get_request g = plain("/a.bin", 80, 0, 294912);
    g.gateway = true;
    EXPECT_EQ(build(g), "GET http://files.example/a.bin HTTP/1.1\r\nX-Online-Host: files.example\r\n"
                        "Range: bytes=0-294911\r\nConnection: close\r\n\r\n");
    g.port = 8080;
    g.accept_encoding = true;
    EXPECT_EQ(build(g), "GET http://files.example:8080/a.bin HTTP/1.1\r\nX-Online-Host: "
                        "files.example:8080\r\nRange: bytes=0-294911\r\nConnection: close\r\n"
                        "Accept-Encoding: gzip,deflate\r\n\r\n");
}

TEST(HttpRequestText, CredentialsRefererAndCookieInOrder) {
    http_get_request q = plain("/a.bin", 80, HTTP_ALL_ONES, 0);
    q.user = "Aladdin";
    q.password = "open sesame";
    q.referer = "http://pages.example/";
    q.extra = "Cookie: k=v\r\n";
    EXPECT_EQ(build(q), std::string("GET /a.bin HTTP/1.1\r\nHost: files.example\r\n"
                                    "Authorization:Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
                                    "Referer: http://pages.example/\r\nCookie: k=v\r\n") +
                            TAIL);
    // Long credentials: one Base64 run, never wrapped.
    std::string user(63, 'u'), pass(63, 'p');
    q.user = user.c_str();
    q.password = pass.c_str();
    std::string text = build(q);
    size_t a = text.find("Authorization:Basic ");
    std::string line = text.substr(a, text.find("\r\n", a) - a);
    EXPECT_EQ(line.size(), 20u + 172u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(HttpRequestText, PathLimitAndBufferReuse) {
    std::string path = "/" + std::string(512, 'a');
    http_get_request q = plain(path.c_str(), 80, 0, 0);
    char *buf = nullptr;
    u32 size = 0;
    EXPECT_EQ(http_build_get_request(&buf, &size, &q), HTTP_ERR_PATH_TOO_LONG);
    path.pop_back();
    q.path = path.c_str();
    ASSERT_EQ(http_build_get_request(&buf, &size, &q), 0);
    char *first = buf;
    q.path = "/short";
    ASSERT_EQ(http_build_get_request(&buf, &size, &q), 0);
    EXPECT_EQ(buf, first); // big enough: reused
    EXPECT_EQ(std::string(buf).rfind("GET /short ", 0), 0u);
    kx_free(buf);
}

// A path decoded for another spelling, or a referer, that holds a line
// break or another control byte never becomes request text.
TEST(HttpRequestText, ControlBytesInAPartAreRefused) {
    char *buf = nullptr;
    u32 size = 0;
    for (const char *path : {"/a\r\nX-Evil: 1", "/a\nb", "/a\tb", "/a\x7f"}) {
        http_get_request q = plain(path, 80, 0, 0);
        EXPECT_EQ(http_build_get_request(&buf, &size, &q), INVALID_ARGUMENT) << path;
    }
    http_get_request q = plain("/a.bin", 80, 0, 0);
    q.referer = "http://pages.example/\r\nX-Evil: 1";
    EXPECT_EQ(http_build_get_request(&buf, &size, &q), INVALID_ARGUMENT);
    q.referer = nullptr;
    q.host = "files.example\r\nX-Evil: 1";
    EXPECT_EQ(http_build_get_request(&buf, &size, &q), INVALID_ARGUMENT);
    kx_free(buf);
}

// A reply record over a copy of text (as the pipe's receive buffer holds it).
struct parsed {
    char buf[HTTP_REPLY_BUFFER];
    http_reply r{};
    i32 rc;
    explicit parsed(const std::string &text) {
        http_reply_reset(&r);
        size_t n = std::min(text.size(), sizeof buf - 1);
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
        r.buffer = buf;
        r.buffer_size = sizeof buf;
        r.received = (u32)n;
        rc = http_parse_reply_header(&r);
        r.buffer = nullptr; // not the pool's: reset must not give it back
    }
    std::string field(const char *p, u32 len) const { return p ? std::string(p, len) : "<none>"; }
};

TEST(HttpReplyHeader, StatusLinesAndHeadEnds) {
    struct row {
        const char *text;
        i32 rc;
        i32 status;
        u32 body_bytes;
    } rows[] = {
        {"HTTP/1.1 206 Partial\r\n\r\nxyz", 0, 206, 3},
        {"HTTP/1.1 200\r\n\r\n", 0, 200, 0},
        {"HTTP/1.0 200 OK\nServer: x\n\nbody", 0, 200, 4},
        {"\r\ngarbage HTTP/1.1 404 Not Found\r\n\r\n", 0, 404, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HTTP_ERR_HEAD_INCOMPLETE, 0, 0},
        {"SSH-2.0\r\n\r\n", HTTP_ERR_HEAD_INCOMPLETE, 0, 0},
        {"HTTP/1.1\r\n\r\n", HTTP_ERR_BAD_STATUS_LINE, 0, 0},
        {"HTTP/1.1  200 OK\r\n\r\n", HTTP_ERR_BAD_STATUS_LINE, 0, 0},
        {"HTTP/1.1 abc OK\r\n\r\n", HTTP_ERR_BAD_STATUS_CODE, 0, 0},
        {"HTTP/1.1 000 OK\r\n\r\n", HTTP_ERR_BAD_STATUS_CODE, 0, 0},
    };
    for (auto &w : rows) {
        parsed p(w.text);
        EXPECT_EQ(p.rc, w.rc) << w.text;
        if (w.rc == 0) {
            EXPECT_EQ(p.r.status, w.status) << w.text;
            EXPECT_EQ(p.r.body_bytes, w.body_bytes) << w.text;
        }
    }
}

TEST(HttpReplyHeader, KnownHeadersFillTheRecord) {
    parsed p("HTTP/1.1 206 Partial Content\r\n"
             "content-length: 16384\r\n"
             "Content-Range: bytes 0-16383/1500000 \r\n"
             "Content-Type:  text/html; charset=utf-8\r\n"
             "Transfer-Encoding: chunked\r\n"
             "Location:  /next.zip \r\n"
             "Accept-Ranges: none\r\n"
             "Connection: close\r\n"
             "Content-Disposition: attachment; filename=\"report 2.pdf\"\r\n"
             "Set-Cookie: sid=42; path=/\r\n"
             "Content-Encoding: gzip\r\n"
             "X-Unknown: 1\r\n"
             "\r\n");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.r.content_length, 16384u);
    EXPECT_EQ(p.r.has_content_length, 1u);
    EXPECT_EQ(p.r.instance_length, 1500000u);
    EXPECT_EQ(p.r.not_html, 0u);
    EXPECT_EQ(p.r.chunked, 1u);
    EXPECT_EQ(p.field(p.r.location, p.r.location_len), "/next.zip");
    EXPECT_EQ(p.r.accept_ranges, 0u);
    EXPECT_EQ(p.r.keep_alive, 0u);
    EXPECT_EQ(p.field(p.r.file_name, p.r.file_name_len), "report 2.pdf");
    EXPECT_EQ(p.field(p.r.cookie, p.r.cookie_len), "Cookie: sid=42; path=/");
    EXPECT_EQ(p.field(p.r.content_encoding, p.r.content_encoding_len), "gzip");
}

TEST(HttpReplyHeader, OddValuesAreBounded) {
    // A lower-case Set-Cookie is not kept; "*" totals give nothing; a WAP type is seen.
    parsed a("HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nContent-Range: bytes 0-99/*\r\n"
             "Content-Type: application/vnd.wap.xhtml+xml\r\nContent-Length: 12a\r\n\r\n");
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.r.cookie, nullptr);
    EXPECT_EQ(a.r.has_instance_length, 0u);
    EXPECT_EQ(a.r.wap_content, 1u);
    EXPECT_EQ(a.r.has_content_length, 0u);
    // Lengths beyond 64 bits are an error, not a wrapped number.
    EXPECT_EQ(parsed("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n").rc,
              HTTP_ERR_REPLY_MISFIT);
    EXPECT_EQ(parsed("HTTP/1.1 206 OK\r\nContent-Range: bytes 0-1/99999999999999999999\r\n\r\n").rc,
              HTTP_ERR_REPLY_MISFIT);
    parsed max("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n");
    EXPECT_EQ(max.r.content_length, HTTP_ALL_ONES);
    // A quoted name of 300 characters is cut to 248; an unclosed quote gives nothing.
    parsed longname("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"" +
                    std::string(300, 'n') + "\"\r\n\r\n");
    EXPECT_EQ(longname.r.file_name_len, 248u);
    parsed open("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"abc\r\n\r\n");
    EXPECT_EQ(open.r.file_name, nullptr);
}

TEST(HttpReplyHeader, CompactionKeepsTheHeadAndDropsCookies) {
    char buf[HTTP_REPLY_BUFFER];
    http_reply r{};
    r.buffer = buf;
    r.buffer_size = sizeof buf;
    auto load = [&](const std::string &t) {
        std::memcpy(buf, t.data(), t.size());
        buf[t.size()] = '\0';
        r.received = (u32)t.size();
        http_compact_header_buffer(&r);
        return std::string(buf, r.received);
    };
    EXPECT_EQ(load("\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: " + std::string(300, 'c') +
                   "\r\nServer: x\r\nSet-Cookie: unfinished"),
              "HTTP/1.1 200 OK\r\nServer: x\r\nSet-Cookie: unfinished");
    EXPECT_EQ(load("junk junk HTT"), "HTT");
    EXPECT_EQ(load("no head here"), "");
}

TEST(HttpChunkLine, SizeLinesPieceByPiece) {
    struct row {
        const char *bytes;
        i32 rc;
        u32 phase;
        u32 size;
        u32 after;
    } rows[] = {
        {"1a\r\nxy", 0, 1, 0x1a, 4},
        {"\r\nFF\r\n", 0, 1, 0xff, 6},
        {"\n10 \nab", 0, 1, 0x10, 5},
        {"0\r\n\r\n", 0, 2, 0, 3},
        {"1a", HTTP_ERR_HEAD_INCOMPLETE, 0, 0, 0},
        {"1a\r", HTTP_ERR_HEAD_INCOMPLETE, 0, 0, 0},
        {"\r", HTTP_ERR_HEAD_INCOMPLETE, 0, 0, 0},
        {"zz\r\n", HTTP_ERR_BAD_CHUNK, 0, 0, 0},
        {"1a;ext=1\r\nx", 0, 1, 0x1a, 10}, // an extension means nothing to a download
        {"0;a=1\r\n", 0, 2, 0, 7},
        {"1a;name=lo", HTTP_ERR_HEAD_INCOMPLETE, 0, 0x1a, 0}, // the rest comes later
        {"123456789\r\n", HTTP_ERR_BAD_CHUNK, 0, 0, 0},
        {"1a\rx", HTTP_ERR_BAD_CHUNK, 0, 0, 0},
        {"00000000000", HTTP_ERR_BAD_CHUNK, 0, 0, 0}, // 11 bytes and no end: never a line
    };
    for (auto &w : rows) {
        chunk_state c{};
        c.line_fill = (u32)std::strlen(w.bytes);
        std::memcpy(c.line, w.bytes, c.line_fill);
        u32 after = 0;
        EXPECT_EQ(http_chunk_parse_line(&c, &after), w.rc) << w.bytes;
        if (w.rc == 0) {
            EXPECT_EQ(c.phase, w.phase) << w.bytes;
            EXPECT_EQ(c.size, w.size) << w.bytes;
            EXPECT_EQ(after, w.after) << w.bytes;
        }
    }
}

} // namespace
