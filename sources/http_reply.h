// HTTP/1.1 on the wire: the GET request text every download connection sends,
// the reply header parser that fills an http_reply, the compaction of a
// header that has not ended yet, and the size-line step of the chunked-body
// decoder.
//
// The parser reads only the bytes the reply record says it holds (its
// buffer is kept NUL-terminated) and never allocates: an over-long head, a
// status line that is not HTTP or a length beyond 64 bits is an error code.
// Engine thread (the 1 KB buffer pool); the parsing functions keep no state.
#pragma once

#include "base/kx_types.h"

enum : i32 {
    HTTP_ERR_HEAD_TOO_LONG = 9217,
    HTTP_ERR_HEAD_INCOMPLETE = 9229,
    HTTP_ERR_BAD_STATUS_LINE = 9230,
    HTTP_ERR_BAD_STATUS_CODE = 9231,
    HTTP_ERR_REPLY_MISFIT = 9247,
    HTTP_ERR_PATH_TOO_LONG = 9249,
    HTTP_ERR_BAD_CHUNK = 9251,
};

enum : u32 {
    HTTP_REPLY_BUFFER = 1024, // receive buffer of a reply head (1023 bytes of text)
    HTTP_REQUEST_MIN = 512,
    HTTP_NO_RANGE = 0xFFFFFFFFu,
    HTTP_FILE_NAME_MAX = 248,
};
constexpr u64 HTTP_ALL_ONES = ~(u64)0;

struct http_reply {
    char *buffer;
    u32 buffer_size;
    u32 received;
    i32 status;
    u32 not_html;
    u32 chunked;
    char *location;
    u64 instance_length;
    u64 content_length;
    u32 accept_ranges;
    char *file_name;
    u32 keep_alive;
    char *last_modified;
    char *cookie;
    char *content_encoding;
    char *body;
    u32 body_bytes;
    u32 has_instance_length;
    u32 has_content_length;
    u32 location_len, file_name_len, last_modified_len, cookie_len, content_encoding_len;
    u32 wap_content;
    u64 range_start; // the first byte a Content-Range names
    u32 has_range_start;
    char *etag; // the ETag value (any spelling of the name), with its quotes
    u32 etag_len;
};

// The pool of 1 KB receive buffers (engine thread).
i32 http_reply_pool_create();
void http_reply_pool_destroy();
i32 http_reply_buffer_alloc(char **buf);
void http_reply_buffer_free(char *buf);

// The buffer goes back to its pool, every field 0, then accept_ranges,
// keep_alive and not_html 1.
void http_reply_reset(http_reply *r);

struct http_get_request {
    const char *path; // path and query, as sent
    const char *referer;
    const char *host;
    u32 port;
    const char *user;
    const char *password;
    const char *extra; // header lines ending in CR LF (the cookie line), or null
    u64 start;         // HTTP_ALL_ONES: no Range line
    u64 end;           // exclusive; 0 or all ones: open-ended
    bool accept_encoding;
    bool gateway; // absolute form with X-Online-Host, "Connection: close"
};

// The one writer of every request line: "<method> <prefix><target>
// HTTP/1.1\r\n" into out (size bytes, NUL-terminated), its length in
// *written. The target comes from addresses, redirects and other spellings of
// a path: INVALID_ARGUMENT when it or the prefix holds a blank, a control
// byte or DEL (any of them would end the line or open a header line of the
// sender's own); 9249 when the line does not fit.
i32 http_write_request_line(char *out, u32 size, const char *method, const char *prefix,
                            const char *target, u32 target_len, u32 *written);

// Writes the request text into *buf, reusing it when *buf_size is enough,
// else replacing it with one of exactly the needed size (at least 512 bytes).
// 9249 for a path of more than 512 characters; 1025 without memory.
i32 http_build_get_request(char **buf, u32 *buf_size, const http_get_request *req);

// 0 when the head is complete and parsed; 9229 while incomplete; 9230/9231
// for a bad status line; 9247 for a Content-Length or Content-Range total
// that does not fit 64 bits.
i32 http_parse_reply_header(http_reply *r);
// Before a further receive of an unfinished head: drops what comes before
// the first "HTTP/" and every complete Set-Cookie line.
void http_compact_header_buffer(http_reply *r);

// The chunked-body decoder's state: phase 0 reading a size line, 1 in chunk
// data, 2 last chunk seen.
struct chunk_state {
    u32 phase;
    u32 size;
    u32 got;
    char line[12];
    char early[8];
    u32 line_fill;
    u32 early_count;
    u32 in_ext; // 1 while the rest of a size line's extension is being dropped (size is set)
};
enum : u32 { HTTP_CHUNK_LINE_READ = 8, HTTP_CHUNK_LINE_MAX = 11 };

// Reads the size line held in c->line (line_fill bytes): skips a CR LF or LF
// left from the chunk before, takes the hexadecimal size and steps over
// blanks, a chunk extension (";name=value", dropped as it comes) and the line
// end. 0 when the line is complete: phase becomes 1 (or
// 2 for size 0), size is set, got 0, and *after is where the bytes behind the
// line end start inside c->line. 9229 when more bytes are needed (9251 when
// the line cannot end within the buffer); 9251 for a bad line.
i32 http_chunk_parse_line(chunk_state *c, u32 *after);
