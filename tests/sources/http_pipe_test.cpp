// The HTTP data pipe against a scripted server on 127.0.0.1, through the
// real sockets and a stub data interface: each case gives the file, the
// ranges the stub hands out and what the server says, and expects the file
// byte for byte or the exact error the pipe fails with.
#include "http_test_env.h"

#include "base/kx_str.h"

#include <cstring>

using namespace http_test;

namespace {

// Builds the server's answer from the raw request text, the number of that request counted from 0,
// and the bytes of the file. A script can therefore react to what was asked, to how often it was
// asked, or to both.
typedef std::function<reply_script(const std::string &req, int n, const std::string &body)>
    case_fn;

// Takes what stands between the first two spaces of the request line, so "GET /a/b?x=1 HTTP/1.1"
// gives "/a/b?x=1" with its query. A request sent in absolute form would give the whole address.
// Without a space, npos + 1 wraps to 0 and the whole text comes back.
std::string path_of(const std::string &req) {
    size_t a = req.find(' ') + 1;
    return req.substr(a, req.find(' ', a) - a);
}

// The reply is complete by its zero Content-Length, and the closing true then ends the connection,
// so a request that follows needs a new one.
reply_script status_only(const char *status) {
    return reply_script{{std::string("HTTP/1.1 ") + status +
                         "\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"},
                        true};
}

// Location goes out exactly as given, so a case can pass an absolute address, an absolute path or
// a relative one. The extra text is pasted in between two header lines: it must be whole lines,
// each with its own CRLF, or it runs into Content-Length.
reply_script redirect_to(const std::string &location, const std::string &extra = "") {
    return reply_script{
        {"HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n" + extra + "Content-Length: 0\r\n\r\n"},
        true};
}

// The chunked body in pieces that cut every size line in two.
std::vector<std::string> chunked_split_lines(const std::string &body, size_t chunk) {
    // For a chunk of 5000 bytes the size line is 1388 in hex. The first piece is just "1"; the
    // second starts with "388" and CRLF, carries the 5000 bytes and their CRLF, and ends with the
    // first digit of the next size line. A reader that expects a whole size line in one read fails
    // on this.
    std::string text = chunked(body, chunk);
    std::vector<std::string> out;
    size_t from = 0;
    // The step is empty because the body moves `at` itself, from one size line to the next.
    for (size_t at = 0; at < text.size(); at += 0) {
        size_t line = text.find("\r\n", at);
        // size line starts at `at`; cut one byte into it
        out.push_back(text.substr(from, at + 1 - from));
        from = at + 1;
        if (line == std::string::npos) break;
        // The size has to be read to find the next size line: file bytes may hold CRLF themselves,
        // so searching for the next one would not do.
        size_t n = std::stoul(text.substr(at, line - at), nullptr, 16);
        at = line + 2 + n + 2;
        if (n == 0) break;
    }
    // What is left after the zero chunk's digit: its line end and the empty line that closes the
    // body.
    out.push_back(text.substr(from));
    return out;
}

// One row of the table. A new case needs no code outside its row: the test body reads these fields
// and leaves whatever is special to `server` and `check`.
struct pipe_case {
    const char *name;
    const char *path;
    size_t size;          // file size
    bool size_known;      // the task knows the size from the start
    // Ranges as {first unit, number of units}, with units of 16384 bytes: {1, 1} is bytes
    // 16384-32767.
    std::vector<range> plan;
    // Called for each request the server gets, redirected and repeated ones included.
    case_fn server;
    i32 error;            // 0: the file must arrive byte for byte
    // Runs after the common checks, with the requests in the order they came; nullptr where the
    // error or the bytes say enough.
    std::function<void(const std::vector<request_seen> &, const run_result &)> check;
};

// GoogleTest finds this by argument lookup and prints the case name in its messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const pipe_case &c, std::ostream *os) {
    *os << c.name;
}

// From unit 0 with the largest count there is: the whole file, for cases where its size, and so
// its number of units, is not known yet.
const range ALL{0, 0xFFFFFFFFu};

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
std::vector<pipe_case> cases() {
    return {
        {"ranges_one_unit_per_request", "/f.bin", 40000, true, {{0, 1}, {1, 1}, {2, 1}},
         [](const std::string &q, int, const std::string &b) { return serve_body(q, b); }, 0,
         [](const std::vector<request_seen> &rq, const run_result &) {
             // ASSERT here leaves just this lambda, which is enough to keep the indexing below in
             // bounds. 40000 bytes are units 0 and 1 in full and 7232 bytes of unit 2.
             ASSERT_EQ(rq.size(), 3u);
             EXPECT_NE(rq[0].text.find("Range: bytes=0-16383\r\n"), std::string::npos);
             EXPECT_NE(rq[1].text.find("Range: bytes=16384-32767\r\n"), std::string::npos);
             // The last range runs to the end: an open range.
             EXPECT_NE(rq[2].text.find("Range: bytes=32768-\r\n"), std::string::npos);
             EXPECT_EQ(rq[2].connection, 0); // kept alive
         }},
        {"contiguous_units_on_one_response", "/f.bin", 50000, true, {{0, 4}},
         [](const std::string &q, int, const std::string &b) { return serve_body(q, b); }, 0,
         [](const std::vector<request_seen> &rq, const run_result &) { EXPECT_EQ(rq.size(), 1u); }},
        {"whole_file_of_unknown_size", "/f.bin", 70000, false, {ALL},
         [](const std::string &q, int, const std::string &b) { return serve_body(q, b); }, 0,
         [](const std::vector<request_seen> &rq, const run_result &r) {
             // Nothing is known about the size and the range starts at 0, so a plain request has
             // to do. The size then comes from Content-Length and is reported once.
             EXPECT_EQ(rq[0].text.find("Range:"), std::string::npos);
             EXPECT_EQ(r.sizes_set, std::vector<u64>{70000});
         }},
        {"lf_lf_head", "/f.bin", 20000, false, {ALL},
         [](const std::string &, int, const std::string &b) {
             // Bare LF ends the lines and LF LF the head. Head and body are one piece, so the
             // bytes read behind the head must be kept as the file's start.
             return reply_script{
                 {"HTTP/1.0 200 OK\nContent-Length: " + std::to_string(b.size()) + "\n\n" + b}};
         },
         0, nullptr},
        {"no_length_ends_with_the_connection", "/f.bin", 45000, false, {ALL},
         [](const std::string &, int, const std::string &b) {
             // With neither a length nor chunks, the close is the one sign that the body is over,
             // hence the closing true. Without it the pipe would go on waiting.
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n\r\n",
                                  b.substr(0, 1000), b.substr(1000)},
                                 true};
         },
         0,
         [](const std::vector<request_seen> &, const run_result &r) {
             // The reply named no size, so this number can come only from counting the bytes up to
             // the close.
             EXPECT_EQ(r.sizes_set, std::vector<u64>{45000});
         }},
        {"chunked_size_lines_split_across_reads", "/f.bin", 40000, false, {ALL},
         [](const std::string &, int, const std::string &b) {
             auto pieces = chunked_split_lines(b, 5000);
             // The head goes out as a piece of its own, ahead of the cut size lines. The script
             // does not ask for a close: the zero chunk must end the body.
             pieces.insert(pieces.begin(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             return reply_script{pieces};
         },
         0,
         [](const std::vector<request_seen> &, const run_result &r) {
             EXPECT_EQ(r.sizes_set, std::vector<u64>{40000});
         }},
        {"chunked_tiny_chunks_in_the_head_read", "/f.bin", 3000, false, {ALL},
         [](const std::string &, int, const std::string &b) {
             // 3000 bytes in chunks of 3 make 1000 chunks of 8 bytes each with their framing. The
             // read that brings the head can bring many of them too, so the decoder has to work
             // through what is already in the head's buffer.
             return reply_script{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  chunked(b, 3)}};
         },
         0, nullptr},
        {"chunked_size_lines_with_extensions", "/f.bin", 40000, false, {ALL},
         [](const std::string &, int, const std::string &b) {
             std::string t = chunked(b, 7000);
             // Every size line gets an extension, the last one two.
             for (size_t at = 0; at < t.size();) {
                 // The size is read before the insertion and `line` is then moved past the
                 // extension, so the jump below lands on the next size line. For 7000 bytes (1b58
                 // in hex) the line end moves from 4 to 13, and the next size line starts at 13 +
                 // 2 + 7000 + 2 = 7017.
                 size_t line = t.find("\r\n", at);
                 size_t n = std::stoul(t.substr(at, line - at), nullptr, 16);
                 const char *ext = n ? ";name=val" : ";a=1;b=\"x y\"";
                 t.insert(line, ext);
                 line += std::strlen(ext);
                 // After the zero chunk there is no further size line, so the loop is ended by
                 // hand.
                 at = n ? line + 2 + n + 2 : t.size();
             }
             return reply_script{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", t}, true};
         },
         0,
         [](const std::vector<request_seen> &, const run_result &r) {
             EXPECT_EQ(r.sizes_set, std::vector<u64>{40000});
         }},
        {"chunked_cut_before_last_chunk_fails", "/f.bin", 40000, false, {ALL},
         [](const std::string &, int, const std::string &b) {
             // All 40000 bytes of the file are still sent; what goes missing is the zero chunk
             // with its empty line, five bytes. The pipe has to fail even so, because a body
             // without its last chunk cannot be told from one that was cut.
             std::string t = chunked(b, 4096);
             t.resize(t.size() - 5); // no last chunk
             return reply_script{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", t}, true};
         },
         HTTP_ERR_BAD_CHUNK, nullptr},
        {"range_ignored_by_200_with_length", "/f.bin", 40000, true, {{1, 1}},
         [](const std::string &, int, const std::string &b) {
             // Unit 1 was asked for and the whole file comes back from byte 0. Put at the place of
             // unit 1, these bytes would damage the file without any error.
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
                                  "\r\n\r\n" + b}};
         },
         HTTP_PIPE_RANGES_IGNORED,
         [](const std::vector<request_seen> &, const run_result &r) {
             // The finding is stored with the resource and not just reported as an error, so that
             // later requests can know about it.
             EXPECT_EQ(r.accepts_ranges, 0u);
             EXPECT_TRUE(r.image.empty());
         }},
        {"range_ignored_by_200_with_a_length_that_fits", "/f.bin", 40000, true, {{1, 1}},
         [](const std::string &, int, const std::string &b) {
             // The length even matches the range: still the file's start.
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n" +
                                  b.substr(0, 16384)}};
         },
         HTTP_PIPE_RANGES_IGNORED,
         [](const std::vector<request_seen> &, const run_result &r) { EXPECT_TRUE(r.image.empty()); }},
        {"range_ignored_by_206_without_content_range", "/f.bin", 40000, true, {{1, 1}},
         [](const std::string &, int, const std::string &b) {
             // A part of the asked length that never says where it starts:
             // this server sends the file's start.
             return reply_script{{"HTTP/1.1 206 Partial Content\r\nContent-Length: 16384\r\n\r\n" +
                                  b.substr(0, 16384)}};
         },
         HTTP_PIPE_RANGES_IGNORED,
         [](const std::vector<request_seen> &, const run_result &r) {
             EXPECT_EQ(r.accepts_ranges, 0u);
             EXPECT_TRUE(r.image.empty());
         }},
        {"range_ignored_by_200_chunked", "/f.bin", 40000, true, {{1, 1}},
         [](const std::string &, int, const std::string &b) {
             // No Content-Length to compare with the range here, nor in the next case: the 200
             // itself must be enough to refuse the bytes.
             return reply_script{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  chunked(b, 8000)}};
         },
         HTTP_PIPE_RANGES_IGNORED, nullptr},
        {"range_ignored_by_200_without_length", "/f.bin", 40000, true, {{1, 1}},
         [](const std::string &, int, const std::string &b) {
             return reply_script{{"HTTP/1.1 200 OK\r\n\r\n" + b}, true};
         },
         HTTP_PIPE_RANGES_IGNORED, nullptr},
        {"partial_reply_for_another_range", "/f.bin", 40000, true, {{1, 1}},
         [](const std::string &, int, const std::string &b) {
             // This server does answer ranges, but with 0-16383 where 16384-32767 was asked. That
             // is a different error from ranges being ignored, and again not a byte may be put.
             return reply_script{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-16383/40000\r\n"
                                  "Content-Length: 16384\r\n\r\n" +
                                  b.substr(0, 16384)}};
         },
         HTTP_ERR_REPLY_MISFIT,
         [](const std::vector<request_seen> &, const run_result &r) { EXPECT_TRUE(r.image.empty()); }},
        {"short_first_part_never_leaves_a_unit_half_filled", "/f.bin", 100000, true, {{0, 7}},
         [](const std::string &q, int n, const std::string &b) {
             // Just the first answer is short. The repeat must get a proper one, or the case could
             // not end with the whole file.
             if (n > 0) return serve_body(q, b);
             // The first answer stops 3616 bytes into unit 1.
             return reply_script{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-19999/" +
                                  std::to_string(b.size()) + "\r\nContent-Length: 20000\r\n\r\n" +
                                  b.substr(0, 20000)}};
         },
         0,
         [](const std::vector<request_seen> &rq, const run_result &) {
             ASSERT_EQ(rq.size(), 2u);
             // The second request starts at 16384, the start of unit 1, and not at 20000 where the
             // first answer stopped: the 3616 bytes of the started unit are dropped and fetched
             // again.
             EXPECT_NE(rq[1].text.find("Range: bytes=16384-\r\n"), std::string::npos);
         }},
        {"reply_cut_short_keeps_its_whole_units_and_fails", "/f.bin", 200000, true, {{0, 7}},
         [](const std::string &q, int, const std::string &b) {
             // The server names the whole part and closes after 40000 bytes.
             std::string head = serve_body(q, b).pieces[0];
             // Relies on serve_body putting the head and the body's start into its first piece.
             // The cut is counted from behind the empty line: 4 bytes for CRLF CRLF, then 40000
             // bytes of body.
             return reply_script{{head.substr(0, head.find("\r\n\r\n") + 4 + 40000)}, true};
         },
         HTTP_PIPE_ENDED_EARLY,
         [](const std::vector<request_seen> &rq, const run_result &r) {
             EXPECT_EQ(rq.size(), 1u) << "the cut is the server's failure, not asked again at once";
             // 40000 is 2 * 16384 + 7232; the 7232 bytes of the third unit are not handed over.
             EXPECT_EQ(r.image.size(), 32768u) << "two whole units kept";
         }},
        {"redirect_absolute", "/old.bin", 30000, false, {ALL},
         [](const std::string &q, int, const std::string &b) {
             if (path_of(q) == "/old.bin") {
                 // "Host: " is 6 characters long. Its value holds the port too, so the absolute
                 // address leads back to this same server whatever port it got.
                 size_t h = q.find("Host: ") + 6;
                 std::string host = q.substr(h, q.find("\r\n", h) - h);
                 return redirect_to("http://" + host + "/new/file.bin");
             }
             // A target resolved wrongly gets a 404, so a mistake shows as an error and not as the
             // right bytes from the wrong path.
             return path_of(q) == "/new/file.bin" ? serve_body(q, b) : status_only("404 Not Found");
         },
         0, nullptr},
        {"redirect_relative_by_rfc3986", "/a/b/old.bin?x=1", 30000, false, {ALL},
         [](const std::string &q, int, const std::string &b) {
             // The base directory is /a/b/; ".." takes away b, which gives /a/c/file.bin. The
             // query of the old address must not come along.
             if (path_of(q) == "/a/b/old.bin?x=1") return redirect_to("../c/file.bin");
             return path_of(q) == "/a/c/file.bin" ? serve_body(q, b) : status_only("404 Not Found");
         },
         0, nullptr},
        {"redirect_chain_relative_to_current_target", "/one/start.bin", 20000, false, {ALL},
         [](const std::string &q, int, const std::string &b) {
             std::string p = path_of(q);
             if (p == "/one/start.bin") return redirect_to("/two/mid.bin");
             // "end.bin" belongs to /two/, the directory of the address that sent this redirect.
             // Resolved against the first address it would be /one/end.bin and end in a 404.
             if (p == "/two/mid.bin") return redirect_to("end.bin");
             return p == "/two/end.bin" ? serve_body(q, b) : status_only("404 Not Found");
         },
         0, nullptr},
        {"redirect_to_ftp", "/f.zip", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) { return redirect_to("ftp://127.0.0.1/f.zip"); },
         HTTP_PIPE_REDIRECT_TO_FTP, nullptr},
        {"redirect_loop_is_cut_after_ten", "/f.zip", 1000, false, {ALL},
         [](const std::string &, int n, const std::string &) {
             // The request number makes each target a new address, so no comparison with earlier
             // addresses could stop the loop, just the count. Ten redirects are followed after the
             // first request, which makes 11 requests; the eleventh answer is refused.
             return redirect_to("/loop" + std::to_string(n) + ".zip");
         },
         HTTP_PIPE_TOO_MANY_REDIRECTS,
         [](const std::vector<request_seen> &rq, const run_result &) { EXPECT_EQ(rq.size(), 11u); }},
        {"not_found_ascii_path", "/missing.zip", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) { return status_only("404 Not Found"); },
         HTTP_PIPE_NOT_FOUND,
         [](const std::vector<request_seen> &rq, const run_result &) { EXPECT_EQ(rq.size(), 1u); }},
        {"not_found_retries_other_path_spellings", "/%D6%D0.zip", 25000, false, {ALL},
         [](const std::string &q, int, const std::string &b) {
             // Only the UTF-8 spelling of the GBK name exists.
             return path_of(q) == "/%E4%B8%AD.zip" ? serve_body(q, b) : status_only("404 Not Found");
         },
         0,
         [](const std::vector<request_seen> &rq, const run_result &) {
             // How many spellings are tried in between is left open. Fixed are the first, which
             // must be the path as given, and the last, which must be the one that worked.
             ASSERT_GE(rq.size(), 2u);
             EXPECT_EQ(path_of(rq[0].text), "/%D6%D0.zip");
             EXPECT_EQ(path_of(rq.back().text), "/%E4%B8%AD.zip");
         }},
        {"not_found_in_every_spelling", "/%D6%D0.zip", 25000, false, {ALL},
         [](const std::string &, int, const std::string &) { return status_only("404 Not Found"); },
         HTTP_PIPE_NOT_FOUND, nullptr},
        {"bad_gateway", "/f.bin", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) { return status_only("502 Bad Gateway"); },
         HTTP_PIPE_SERVER_BUSY, nullptr},
        {"service_unavailable", "/f.bin", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) {
             return status_only("503 Service Unavailable");
         },
         HTTP_PIPE_SERVER_BUSY, nullptr},
        {"html_page_for_a_zip", "/f.zip", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) {
             // The reply is flawless as HTTP and its length is right, so success cannot be judged
             // by the status alone: this page must not be stored as the archive.
             std::string page = "<!DOCTYPE html><html><body>login first</body></html>";
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                  std::to_string(page.size()) + "\r\n\r\n" + page}};
         },
         HTTP_ERR_REPLY_MISFIT, nullptr},
        {"content_length_beyond_64_bits", "/f.bin", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) {
             // The number is beyond 18446744073709551615, the largest a u64 holds. It must be
             // refused; wrapped round, it would pass for some ordinary size.
             return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"}};
         },
         HTTP_ERR_REPLY_MISFIT, nullptr},
        {"status_code_not_a_number", "/f.bin", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) {
             return reply_script{{"HTTP/1.1 abc OK\r\n\r\n"}, true};
         },
         HTTP_ERR_BAD_STATUS_CODE, nullptr},
        {"status_line_without_code", "/f.bin", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) {
             // The version is there but nothing follows it, which has an error of its own, apart
             // from a code that is there and is no number.
             return reply_script{{"HTTP/1.1\r\n\r\n"}, true};
         },
         HTTP_ERR_BAD_STATUS_LINE, nullptr},
        {"not_http_at_all", "/f.bin", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) {
             // The expected error is the socket's close and not one of the head errors of the
             // cases above, so the script has to close.
             return reply_script{{"SSH-2.0-OpenSSH\r\n\r\n"}, true};
         },
         SOCKET_CLOSED, nullptr},
        {"head_longer_than_its_buffer", "/f.bin", 1000, false, {ALL},
         [](const std::string &, int, const std::string &) {
             // The head is well formed and properly ended; its length alone makes it fail.
             return reply_script{{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(3000, 'a') + "\r\n\r\n"}};
         },
         HTTP_ERR_HEAD_TOO_LONG, nullptr},
    };
}

class HttpPipeCases : public HttpPipeTest, public ::testing::WithParamInterface<pipe_case> {};

TEST_P(HttpPipeCases, ServesTheFileOrFailsWithTheExactError) {
    const pipe_case &c = GetParam();
    std::string body = file_bytes(c.size);
    // The lambda holds `c` and `body` by reference and answers requests for as long as the server
    // lives. `body` is declared first so that it is destroyed after the server.
    scripted_server srv([&](const std::string &q, int n) { return c.server(q, n, body); });
    start();
    // 0 tells the pipe that the size is unknown.
    stub_.file_size = c.size_known ? c.size : 0;
    ASSERT_EQ(make_pipe(url_of(srv.port(), c.path)), 0);
    run_result r = run(c.plan);
    if (c.error == 0) {
        EXPECT_TRUE(r.finished) << "failed with " << r.error;
        // Compared inside EXPECT_TRUE so that a failure prints the byte count and the error;
        // EXPECT_EQ would print both files.
        EXPECT_TRUE(r.image == body) << "got " << r.image.size() << " bytes, error " << r.error;
    } else {
        EXPECT_EQ(r.state, 5);
        EXPECT_EQ(r.error, c.error);
    }
    if (c.check) c.check(srv.requests(), r);
    // The buffers are counted after the pipe is gone, since until then it may rightly hold one.
    // This goes for failed cases too: an error must not lose a buffer.
    drop_pipe();
    EXPECT_EQ(stub_.buffers_out, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scripted, HttpPipeCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<pipe_case> &i) {
                             return std::string(i.param.name);
                         });

// ---- cookies and hosts ----

TEST_F(HttpPipeTest, RedirectCookieGoesBackToItsHostOnly) {
    std::string body = file_bytes(5000);
    scripted_server srv([&](const std::string &q, int) {
        std::string p = path_of(q);
        size_t h = q.find("Host: ") + 6;
        std::string port = q.substr(q.find(':', h) + 1, q.find("\r\n", h) - q.find(':', h) - 1);
        if (p == "/start.bin") return redirect_to("/same.bin", "Set-Cookie: sid=abc\r\n");
        if (p == "/same.bin") return redirect_to("http://127.1:" + port + "/other.bin");
        return serve_body(q, body);
    });
    start();
    ASSERT_EQ(make_pipe(url_of(srv.port(), "/start.bin")), 0);
    run_result r = run({ALL});
    EXPECT_TRUE(r.image == body);
    auto rq = srv.requests();
    ASSERT_EQ(rq.size(), 3u);
    EXPECT_EQ(rq[0].text.find("Cookie:"), std::string::npos);
    // The leading CRLF makes sure that the cookie is a header line of its own.
    EXPECT_NE(rq[1].text.find("\r\nCookie: sid=abc\r\n"), std::string::npos);
    // Another host (the same server under another name): the cookie stays behind.
    EXPECT_NE(rq[2].text.find("Host: 127.1:"), std::string::npos);
    EXPECT_EQ(rq[2].text.find("Cookie:"), std::string::npos);
}

TEST_F(HttpPipeTest, TaskCookieAndRefererTravelWithTheRequest) {
    std::string body = file_bytes(3000);
    scripted_server srv([&](const std::string &q, int) { return serve_body(q, body); });
    start();
    ASSERT_EQ(make_pipe(url_of(srv.port(), "/f.bin"), "http://pages.example/list.html"), 0);
    // 16 is the length of the text, header name included: 8 for "Cookie: " and 8 for the two
    // pairs. It has to be set after make_pipe and before run, or the request goes out without it.
    on_frame([&] { return http_res_set_cookie(res_, "Cookie: a=1; b=2", 16); });
    run_result r = run({ALL});
    EXPECT_TRUE(r.image == body);
    auto rq = srv.requests();
    ASSERT_EQ(rq.size(), 1u);
    // The whole request is compared, so the order of the lines counts and an added header breaks
    // this test. There is no Range line because the size is unknown and the range starts at 0.
    std::string want = "GET /f.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                       "\r\nReferer: http://pages.example/list.html\r\nCookie: a=1; b=2\r\n"
                       "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n";
    EXPECT_EQ(rq[0].text, want);
}

TEST_F(HttpPipeTest, PrebuiltRequestIsRebuiltForTheRedirectTarget) {
    std::string body = file_bytes(4000);
    scripted_server srv([&](const std::string &q, int) {
        if (path_of(q) == "/api/get") {
            size_t h = q.find("Host: ") + 6;
            std::string port = q.substr(q.find(':', h) + 1, q.find("\r\n", h) - q.find(':', h) - 1);
            return redirect_to("http://127.1:" + port + "/files/pkg.zip?v=2");
        }
        return serve_body(q, body);
    });
    start();
    ASSERT_EQ(make_pipe(url_of(srv.port(), "/api/get")), 0);
    std::string text = "GET /api/get HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                       "\r\nCookie: s=1\r\nAccept: */*\r\n\r\n";
    // Replaces the request the pipe would build itself, so it must be set before run.
    on_frame([&] { return http_pipe_set_request_text(pipe_, text.c_str(), (u32)text.size()); });
    run_result r = run({ALL});
    EXPECT_TRUE(r.image == body) << r.error << " " << r.image.size();
    auto rq = srv.requests();
    ASSERT_EQ(rq.size(), 2u);
    // The request line takes the new path with its query and Host the new name and port. The
    // Cookie line is gone because the host changed, while Accept is carried over. No header that
    // the prebuilt text lacked is added.
    std::string want = "GET /files/pkg.zip?v=2 HTTP/1.1\r\nHost: 127.1:" +
                       std::to_string(srv.port()) + "\r\nAccept: */*\r\n\r\n";
    EXPECT_EQ(rq[1].text, want);
}

TEST_F(HttpPipeTest, BasicAuthorizationFromTheAddressStaysOnOneLine) {
    std::string body = file_bytes(100);
    scripted_server srv([&](const std::string &q, int) { return serve_body(q, body); });
    start();
    // Long enough that a Base64 encoder which breaks its lines, as the MIME form does after 76
    // characters, would put a line break into the header and split it.
    std::string user(60, 'u'), pass(60, 'p');
    ASSERT_EQ(make_pipe("http://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(srv.port()) +
                        "/f.bin"),
              0);
    run_result r = run({ALL});
    EXPECT_TRUE(r.image == body);
    auto rq = srv.requests();
    ASSERT_EQ(rq.size(), 1u);
    size_t a = rq[0].text.find("Authorization:Basic ");
    ASSERT_NE(a, std::string::npos);
    std::string line = rq[0].text.substr(a, rq[0].text.find("\r\n", a) - a);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // 20 is the length of "Authorization:Basic "; 121 bytes make 41 groups of three, the last one
    // padded, and 41 * 4 = 164.
    EXPECT_EQ(line.size(), 20u + 164u); // 121 bytes of credentials in one Base64 run
}

// The credentials of the address go to its own host: after a redirect to
// another host or port they stay behind, as the cookie does; for the
// download pipe's own requests and for a prebuilt request (the engine's
// HTTP service) alike.
class HttpPipeAuth : public HttpPipeTest {
  protected:
    void redirect_away(bool prebuilt) {
        std::string body = file_bytes(3000);
        // Declared before `srv`, whose script asks for its port, so that it outlives that script.
        scripted_server other([&](const std::string &q, int) { return serve_body(q, body); });
        scripted_server srv([&](const std::string &q, int) {
            std::string p = path_of(q);
            size_t h = q.find("Host: ") + 6;
            std::string port =
                q.substr(q.find(':', h) + 1, q.find("\r\n", h) - q.find(':', h) - 1);
            if (p == "/start.bin") return redirect_to("/same.bin");
            if (p == "/same.bin") return redirect_to("http://127.1:" + port + "/host.bin");
            if (p == "/host.bin")
                return redirect_to("http://127.0.0.1:" + std::to_string(other.port()) +
                                   "/port.bin");
            return serve_body(q, body);
        });
        start();
        std::string host = "127.0.0.1:" + std::to_string(srv.port());
        ASSERT_EQ(make_pipe("http://user:secret@" + host + "/start.bin"), 0);
        // The prebuilt text brings its own Authorization line, so here the pipe has to take a line
        // out of given text, where otherwise it just leaves one out of its own.
        std::string text = "GET /start.bin HTTP/1.1\r\nHost: " + host +
                           "\r\nAuthorization:Basic dXNlcjpzZWNyZXQ=\r\nAccept: */*\r\n\r\n";
        if (prebuilt)
            on_frame([&] { return http_pipe_set_request_text(pipe_, text.c_str(), (u32)text.size()); });
        run_result r = run({ALL});
        EXPECT_TRUE(r.image == body) << r.error;
        auto rq = srv.requests();
        ASSERT_EQ(rq.size(), 3u);
        EXPECT_NE(rq[0].text.find("\r\nAuthorization:Basic "), std::string::npos);
        EXPECT_NE(rq[1].text.find("\r\nAuthorization:Basic "), std::string::npos);
        EXPECT_EQ(rq[2].text.find("Authorization"), std::string::npos) << "another host name";
        auto orq = other.requests();
        ASSERT_EQ(orq.size(), 1u);
        EXPECT_EQ(orq[0].text.find("Authorization"), std::string::npos) << "another port";
    }
};

TEST_F(HttpPipeAuth, DownloadRequestLeavesTheCredentialsWithTheirHost) {
    redirect_away(false);
}

TEST_F(HttpPipeAuth, PrebuiltRequestLeavesTheCredentialsWithTheirHost) {
    redirect_away(true);
}

// ---- servers without ranges, waits and teardown ----

TEST_F(HttpPipeTest, ServerWithoutRangesContinuesItsStreamOrStartsOver) {
    std::string body = file_bytes(20 * 16384);
    scripted_server srv([&](const std::string &, int) {
        return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n",
                             body}};
    });
    start({{"http_data_pipe.receive_ranges_number", "1"}});
    stub_.file_size = body.size();
    stub_.eager = true;
    ASSERT_EQ(make_pipe(url_of(srv.port(), "/f.bin")), 0);
    // on_frame wants a value back, so the assignment is followed by ", 0"; the calls without a
    // result elsewhere do the same. Set before run, it makes the pipe leave out Range from the
    // first request on.
    on_frame([&] { return res_->accepts_ranges = 0, 0; });
    // 10-11 right after 0-9 follow on the same response; 5-6 start over from 0.
    run_result r = run({{0, 10}, {10, 2}, {5, 2}});
    EXPECT_TRUE(r.finished) << r.error;
    auto rq = srv.requests();
    // Units 0-9 and 10-11 share the first response. Unit 5 lies behind that point in the stream,
    // so a second response is read from byte 0 and its units 0-4 are passed over.
    ASSERT_EQ(rq.size(), 2u);
    for (auto &q : rq) EXPECT_EQ(q.text.find("Range:"), std::string::npos);
    EXPECT_EQ(differs(r.image.substr(0, 11 * 16384), body.substr(0, 11 * 16384)), "");
    // Unit 6 is the last one put: the stream goes on behind it, but nothing more was asked for.
    EXPECT_EQ(stub_.puts.back().first.index, 6u);
}

TEST_F(HttpPipeTest, SizeTheTaskCannotTakeYetIsOfferedAgain) {
    std::string body = file_bytes(30000);
    scripted_server srv([&](const std::string &q, int) { return serve_body(q, body); });
    start();
    // The stub turns down the first size it is offered. The pipe must neither fail nor forget it;
    // the list below holds the one that was taken.
    stub_.size_refusals = 1;
    ASSERT_EQ(make_pipe(url_of(srv.port(), "/f.bin")), 0);
    run_result r = run({ALL});
    EXPECT_TRUE(r.finished) << r.error;
    EXPECT_EQ(differs(r.image, body), "");
    EXPECT_EQ(r.sizes_set, std::vector<u64>{30000});
}

// The old file's short last unit asked for, and the server's file has grown
// meanwhile: the reply goes on past the bytes the pipe wanted. Those bytes are
// no whole unit and are not handed over; nor are the bytes behind them, which
// lie further on in the file, handed over as the unit's start: the unit is
// asked for again and every byte put is the new file's at its place.
TEST_F(HttpPipeTest, ShortLastUnitOfAFileThatGrewIsAskedForAgain) {
    const u32 U = 16384;
    const std::string grown = file_bytes(20 * U + 300, 11);
    scripted_server srv([&](const std::string &q, int) { return serve_body(q, grown); });
    start();
    // Unit 10 is the last of the old file and holds 100 bytes, from 163840 to 163939. On the
    // server the file now has 327980 bytes, so the same unit is a full one.
    stub_.file_size = 10 * U + 100;
    ASSERT_EQ(make_pipe(url_of(srv.port(), "/f.bin")), 0);
    run_result r = run({{10, 1}});
    EXPECT_TRUE(r.finished) << r.error;
    EXPECT_EQ(r.sizes_set, std::vector<u64>{grown.size()});
    ASSERT_GE(r.image.size(), 11u * U);
    // All 16384 bytes of the unit are compared, not just the 100 of the old size.
    EXPECT_EQ(differs(r.image.substr(10 * U, U), grown.substr(10 * U, U)), "");
}

// A pipe destroyed while a receive into its data buffer waits gives the
// buffer back when the receive reports back. The task that owns the data
// interface may already be gone by then (released right after destroying its
// pipes): the pipe must not reach the interface again (ASan sees the freed
// handle).
TEST_F(HttpPipeTest, DestroyWhileReceivingGivesEverythingBack) {
    std::string body = file_bytes(40000);
    for (bool interface_released : {false, true}) {
        SCOPED_TRACE(interface_released ? "interface released at destroy" : "interface kept");
        // 40000 bytes are named, 3000 sent and the connection stays open, so the receive neither
        // completes nor fails by itself.
        scripted_server srv([&](const std::string &, int) {
            // Part of the body, then nothing: the pipe waits in a receive.
            return reply_script{{"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" +
                                 body.substr(0, 3000)}};
        });
        // The second round goes on with the frame started in the first.
        if (!f_) start();
        ASSERT_EQ(make_pipe(url_of(srv.port(), "/f.bin")), 0);
        // A heap copy of the stub's handle, so that it can be freed on its own while the stub goes
        // on counting buffers. The pipe has to be pointed at it before it gets a range.
        auto *handle = new dm_interface(stub_.handle);
        on_frame([&] { return pipe_set_dm_interface(&pipe_->header, handle), 0; });
        // The range is given by hand because the test has to step in halfway. The pipe gets a
        // pointer into `plan`, so the vector must stay unchanged meanwhile.
        stub_.plan = {ALL};
        on_frame([&] { return http_pipe_change_range(pipe_, &stub_.plan[0]); });
        // A data buffer is out and a receive into it waits.
        ASSERT_TRUE(wait_until(
            [&] { return on_frame([&] { return (i32)stub_.buffers_out; }) == 1; }, 5000));
        // One operation pending: without this the destroy below could meet an idle pipe and the
        // test would prove nothing.
        ASSERT_EQ(on_frame([&] { return (i32)pipe_->ops; }), 1);
        // Destroy and delete share one on_frame call, which leaves the pipe no turn of its own
        // between them.
        on_frame([&] {
            http_pipe_destroy(pipe_);
            if (interface_released) delete handle;
            return 0;
        });
        pipe_ = nullptr;
        EXPECT_TRUE(wait_until(
            [&] { return on_frame([&] { return (i32)stub_.buffers_out; }) == 0; }, 3000));
        // In this round the handle may be freed only now, after the buffer has come back.
        if (!interface_released) delete handle;
        on_frame([&] { return http_res_destroy(&res_), 0; });
    }
}

// The task may close the pipe inside the put that hands it data (a block
// that fails its check can leave the task to its origin and close every
// other pipe): the pipe lets go once the put returns and touches nothing of
// itself after (ASan sees a use after the free). Both ways data is handed
// over: while the reply streams, and the whole units of a reply cut short.
TEST_F(HttpPipeTest, ClosedByTheTaskInsideItsPut) {
    const std::string body = file_bytes(6 * 16384 + 100, 9);
    struct {
        const char *name;
        bool cut;
    } cases[] = {{"reply streaming", false}, {"reply cut short", true}};
    start();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_server srv([&](const std::string &q, int) {
            if (!c.cut) return serve_body(q, body);
            // Names the full length, sends two whole units and 50 bytes and closes. The units are
            // then handed over on the path that deals with an early end.
            reply_script r{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body.substr(0, 2 * 16384 + 50)}};
            r.close = true;
            return r;
        });
        // Clears the puts of the round before; the count of exactly one below depends on it.
        stub_.reset();
        ASSERT_EQ(make_pipe(url_of(srv.port(), "/f.bin")), 0);
        bool closed = false;
        stub_.on_put = [&] {
            // A put after the close must not destroy the pipe twice. It is still recorded, and the
            // count below reports it.
            if (!stub_.pipe) return;
            http_pipe_destroy(stub_.pipe);
            stub_.pipe = nullptr;
            closed = true;
        };
        stub_.plan = {ALL};
        on_frame([&] { return http_pipe_change_range(pipe_, &stub_.plan[0]); });
        ASSERT_TRUE(wait_until([&] { return on_frame([&] { return closed ? 1 : 0; }) == 1; }, 5000));
        pipe_ = nullptr;
        // The destroy was called inside the put, so the pipe may live until that put returns.
        // Waiting for the live count to reach 0 first means that the two checks below see the
        // final numbers.
        EXPECT_TRUE(wait_until([&] { return on_frame([] { return (i32)http_pipe_live_count(); }) == 0; },
                               5000));
        EXPECT_EQ(on_frame([&] { return (i32)stub_.puts.size(); }), 1) << "a put after the close";
        EXPECT_EQ(on_frame([&] { return (i32)stub_.buffers_out; }), 0);
        on_frame([&] { return http_res_destroy(&res_), 0; });
    }
}

// ---- the operator's gateway ----

class HttpGatewayTest : public HttpPipeTest {
  protected:
    // Makes the scripted server the gateway, on the loopback address in network byte order.
    // Requests then go to it whatever host the address names, so files.example need not resolve.
    // It changes settings of the network layer, not of one pipe, and the tests call it before
    // start().
    void gateway_on(u16 port) {
        kx_net_set_state(KX_NET_STATE_CONNECTED);
        kx_net_set_connection_type(KX_NET_TYPE_CMWAP);
        kx_net_set_wap_gateway(htonl(INADDR_LOOPBACK));
        kx_net_set_wap_gateway_port(port);
    }
    // Requests through the gateway ask for "Connection: close", and this makes the scripted answer
    // keep to it.
    static reply_script close_after(reply_script s) {
        s.close = true;
        return s;
    }
};

TEST_F(HttpGatewayTest, AbsoluteFormWithOnlineHostCappedAtTheGatewayRange) {
    std::string body = file_bytes(300000);
    scripted_server gw([&](const std::string &q, int) { return close_after(serve_body(q, body)); });
    gateway_on(gw.port());
    start();
    stub_.file_size = body.size();
    ASSERT_EQ(make_pipe("http://files.example/big.bin"), 0);
    run_result r = run({{0, 19}}, 15000);
    EXPECT_TRUE(r.finished) << r.error;
    EXPECT_TRUE(r.image == body) << r.error << " " << r.image.size();
    auto rq = gw.requests();
    // 300000 bytes are 19 units, but one gateway request takes at most 18: 18 * 16384 = 294912, so
    // the first ends at 294911. The second fetches the remaining 5088 bytes and names its end,
    // where a direct request leaves the last range open.
    ASSERT_EQ(rq.size(), 2u);
    // Compared as a whole: the request line has the full address, and X-Online-Host stands in the
    // place of Host.
    EXPECT_EQ(rq[0].text, "GET http://files.example/big.bin HTTP/1.1\r\nX-Online-Host: files.example\r\n"
                          "Range: bytes=0-294911\r\nConnection: close\r\n\r\n");
    EXPECT_NE(rq[1].text.find("Range: bytes=294912-299999\r\n"), std::string::npos) << rq[1].text;
}

TEST_F(HttpGatewayTest, GatewayPageIsSkippedByResendingTheRequest) {
    std::string body = file_bytes(20000);
    scripted_server gw([&](const std::string &q, int n) {
        // A valid 200 whose length fits its 13 bytes. Its WML type is what tells that it comes
        // from the gateway; stored, it would pass for a small file.
        if (n == 0)
            return reply_script{{"HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\n"
                                 "Content-Length: 13\r\n\r\n<wml>hi</wml>"}};
        return close_after(serve_body(q, body));
    });
    gateway_on(gw.port());
    start();
    ASSERT_EQ(make_pipe("http://files.example/f.bin"), 0);
    run_result r = run({ALL});
    EXPECT_TRUE(r.image == body) << r.error << " " << r.image.size();
    EXPECT_EQ(gw.requests().size(), 2u);
}

TEST_F(HttpGatewayTest, ThirtyTwoGateway403PagesMakeTheGatewayUnusable) {
    scripted_server gw([&](const std::string &, int) {
        return reply_script{{"HTTP/1.1 403 Forbidden\r\nContent-Type: text/vnd.wap.wml\r\n"
                             "Content-Length: 0\r\n\r\n"},
                            true};
    });
    gateway_on(gw.port());
    start();
    // Each round makes a new pipe and a new resource, so the count of refusals has to live outside
    // both.
    for (int i = 1; i <= 32; ++i) {
        ASSERT_EQ(make_pipe("http://files.example/f.bin"), 0);
        run_result r = run({ALL});
        ASSERT_EQ(r.error, 403);
        // Each download fails with the plain 403, while the frame's own error stays 0 through
        // round 31 and is set in round 32.
        EXPECT_EQ(kx_frame_get_error(), i < 32 ? 0 : HTTP_PIPE_GATEWAY_UNUSABLE) << i;
        drop_pipe();
        on_frame([&] { return http_res_destroy(&res_), 0; });
        stub_.finished = false;
    }
}

TEST_F(HttpGatewayTest, HttpsThroughTheGatewayFailsAtOnce) {
    scripted_server gw([&](const std::string &, int) { return status_only("500 No"); });
    gateway_on(gw.port());
    start();
    ASSERT_EQ(make_pipe("https://files.example/f.bin"), 0);
    // A short wait is enough, as the failure must come before anything is sent; the empty request
    // list below confirms that.
    run_result r = run({ALL}, 2000);
    EXPECT_EQ(r.error, HTTP_PIPE_HTTPS_THROUGH_GATEWAY);
    EXPECT_TRUE(gw.requests().empty());
}

} // namespace
