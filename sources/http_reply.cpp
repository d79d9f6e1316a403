/*
 * Builds GET requests and takes replies apart: status line, headers and chunk size lines. Replies
 * are parsed in place: received bytes gather in one buffer, and once the blank line is there the
 * parser fills the reply with numbers, flags and pointers into that buffer. Those pointers live
 * only until the buffer is compacted, reset or freed, so compaction belongs before a successful
 * parse. Incomplete input gets its own return code, on which the caller adds bytes and calls
 * again. Reply buffers come from a shared slab, or from the heap while there is no slab.
 */
#include "sources/http_reply.h"

#include "base/kx_codec.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"

#include <cstring>
#include <initializer_list>

namespace {

kx_slab *g_buffers = nullptr;

// First occurrence of pat inside [text, text + len), or null.
const char *find(const char *text, u32 len, const char *pat) {
    // memmem rather than strstr, because the range is bounded by len and may hold zero bytes.
    return static_cast<const char *>(memmem(text, len, pat, std::strlen(pat)));
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

bool starts_with(const char *text, u32 len, const char *prefix, bool fold) {
    u32 n = (u32)std::strlen(prefix);
    if (len < n) return false;
    return fold ? strncasecmp(text, prefix, n) == 0 : std::memcmp(text, prefix, n) == 0;
}

// All-digit decimal text to u64: 1 parsed, 0 not a number, -1 beyond 64 bits.
i32 parse_u64(const char *text, u32 len, u64 *out) {
    if (len == 0) return 0;
    u64 v = 0;
    for (u32 i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        u64 d = (u64)(text[i] - '0');
        // Tests before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit 5
        // still fits, while 6 returns -1. On 0 or -1 the caller's out is left as it was.
        if (v > (HTTP_ALL_ONES - d) / 10) return -1;
        v = v * 10 + d;
    }
    *out = v;
    return 1;
}

enum header_name : i32 {
    H_CONTENT_TYPE,
    H_TRANSFER_ENCODING,
    H_LOCATION,
    H_LOCATION_LOWER,
    H_CONTENT_RANGE,
    H_CONTENT_LENGTH,
    H_ACCEPT_RANGES,
    H_CONTENT_DISPOSITION,
    H_CONNECTION,
    H_LAST_MODIFIED,
    H_SET_COOKIE,
    H_CONTENT_ENCODING,
    H_ETAG,
    H_COUNT
};
// The order must follow header_name, since the row number found here selects the case in
// apply_header.
const char *const k_names[H_COUNT] = {
    "Content-Type",        "Transfer-Encoding", "Location",      "location",
    "Content-Range",       "Content-Length",    "Accept-Ranges", "Content-Disposition",
    "Connection",          "Last-Modified",     "Set-Cookie",    "Content-Encoding",
    "ETag"};

// Rows whose value is kept by position only when the name is spelled exactly
// as the table has it (their raw-text search in the head).
bool exact_spelling_row(i32 row) {
    return row == H_LOCATION || row == H_LOCATION_LOWER || row == H_LAST_MODIFIED ||
           row == H_SET_COOKIE || row == H_CONTENT_ENCODING;
}

// One header line [line, line + len) of the buffer (trailing CR removed).
i32 apply_header(http_reply *r, char *line, u32 len) {
    char *colon = static_cast<char *>(std::memchr(line, ':', len));
    // A line without a colon, with an empty name or with nothing after the colon is skipped, not
    // treated as an error, so one odd header does not spoil the reply.
    if (!colon || colon == line || colon + 1 >= line + len) return 0;
    u32 name_len = (u32)(colon - line);
    if (name_len >= 32) return 0;
    i32 row = -1;
    for (i32 i = 0; i < H_COUNT && row < 0; ++i) {
        if (std::strlen(k_names[i]) == name_len && strncasecmp(line, k_names[i], name_len) == 0)
            row = i;
    }
    if (row < 0) return 0;
    if (exact_spelling_row(row) && std::memcmp(line, k_names[row], name_len) != 0) return 0;
    char *v = colon + 1;
    char *end = line + len;
    while (v < end && blank(*v)) ++v;
    char *vend = end;
    while (vend > v && (blank(vend[-1]) || vend[-1] == '\r' || vend[-1] == '\n')) --vend;
    // From here v and vlen describe the trimmed value inside the reply buffer. Nothing is copied
    // or terminated, so users of the stored pointers need the stored lengths too. When a header
    // repeats, the later value replaces the earlier one.
    u32 vlen = (u32)(vend - v);
    switch (row) {
    case H_CONTENT_TYPE:
        r->not_html = starts_with(v, vlen, "text/html", false) ? 0 : 1;
        if (find(v, vlen, "vnd.wap.")) r->wap_content = 1;
        break;
    case H_TRANSFER_ENCODING:
        if (starts_with(v, vlen, "chunked", true)) r->chunked = 1;
        break;
    case H_LOCATION:
    case H_LOCATION_LOWER:
        r->location = v;
        r->location_len = vlen;
        break;
    case H_CONTENT_RANGE: {
        const char *slash = nullptr;
        for (char *p = v; p < vend; ++p)
            if (*p == '/') slash = p;
        if (!slash) break;
        u64 total = 0;
        i32 rc = parse_u64(slash + 1, (u32)(vend - slash - 1), &total);
        if (rc < 0) return HTTP_ERR_REPLY_MISFIT;
        if (rc > 0) r->instance_length = total, r->has_instance_length = 1;
        // "bytes first-last/total": the first byte, to hold against the request.
        if (starts_with(v, vlen, "bytes", true)) {
            const char *f = v + 5;
            while (f < slash && blank(*f)) ++f;
            const char *dash = static_cast<const char *>(std::memchr(f, '-', slash - f));
            u64 first = 0;
            if (dash && parse_u64(f, (u32)(dash - f), &first) > 0)
                r->range_start = first, r->has_range_start = 1;
        }
        break;
    }
    case H_CONTENT_LENGTH: {
        u64 n = 0;
        i32 rc = parse_u64(v, vlen, &n);
        if (rc < 0) return HTTP_ERR_REPLY_MISFIT;
        if (rc > 0) r->content_length = n, r->has_content_length = 1;
        break;
    }
    case H_ACCEPT_RANGES:
        r->accept_ranges = starts_with(v, vlen, "bytes", true) ? 1 : 0;
        break;
    case H_CONTENT_DISPOSITION: {
        const char *f = find(v, vlen, "filename=");
        if (!f) break;
        char *n = const_cast<char *>(f) + 9;
        while (n < vend && blank(*n)) ++n;
        char *nend;
        // A quoted name runs to the closing quote and is ignored if there is none. An unquoted one
        // runs to the next semicolon or the end of the value, inner blanks included: "filename=a
        // b.zip; x=1" gives "a b.zip".
        if (n < vend && *n == '"') {
            ++n;
            nend = static_cast<char *>(std::memchr(n, '"', vend - n));
            if (!nend) break;
        } else {
            nend = static_cast<char *>(std::memchr(n, ';', vend - n));
            if (!nend) nend = vend;
        }
        u32 flen = (u32)(nend - n);
        if (flen == 0) break;
        r->file_name = n;
        r->file_name_len = flen < HTTP_FILE_NAME_MAX ? flen : HTTP_FILE_NAME_MAX;
        break;
    }
    case H_CONNECTION:
        // Only "close" changes anything, because http_reply_reset starts keep_alive at 1, the
        // HTTP/1.1 default.
        if (starts_with(v, vlen, "close", true)) r->keep_alive = 0;
        break;
    case H_LAST_MODIFIED:
        r->last_modified = v;
        r->last_modified_len = vlen;
        break;
    case H_SET_COOKIE:
        // "Set-Cookie: v" read from its fifth character: "Cookie: v".
        r->cookie = line + 4;
        r->cookie_len = (u32)(vend - r->cookie);
        break;
    case H_CONTENT_ENCODING:
        r->content_encoding = v;
        r->content_encoding_len = vlen;
        break;
    case H_ETAG:
        r->etag = v;
        r->etag_len = vlen;
        break;
    }
    return 0;
}

// The status line [line, line + len).
i32 parse_status(http_reply *r, const char *line, u32 len) {
    char s[32];
    // A copy of at most 31 bytes gives strcspn a terminated string to stop in. "HTTP/1.1 206
    // Partial Content" yields 206; the reason text is not kept.
    u32 n = len < 31 ? len : 31;
    std::memcpy(s, line, n);
    s[n] = '\0';
    const char *http = find(s, n, "HTTP");
    if (!http) return HTTP_ERR_BAD_STATUS_LINE;
    const char *sp = static_cast<const char *>(std::memchr(http, ' ', s + n - http));
    if (!sp) return HTTP_ERR_BAD_STATUS_LINE;
    const char *code = sp + 1;
    u32 code_len = (u32)std::strcspn(code, " \r\n");
    if (code_len == 0) return HTTP_ERR_BAD_STATUS_LINE;
    i32 value = 0;
    // Nine digits at most keep value within i32. A non-digit among them rejects the line.
    for (u32 i = 0; i < code_len && i < 9; ++i) {
        if (code[i] < '0' || code[i] > '9') return HTTP_ERR_BAD_STATUS_CODE;
        value = value * 10 + (code[i] - '0');
    }
    if (value == 0) return HTTP_ERR_BAD_STATUS_CODE;
    r->status = value;
    return 0;
}

} // namespace

i32 http_reply_pool_create() {
    if (g_buffers) return 0;
    return kx_slab_create(HTTP_REPLY_BUFFER, 16, 0, &g_buffers);
}

// All pooled buffers must be back before this runs: http_reply_buffer_free picks slab or heap by
// whether g_buffers is set at that moment, so a slab buffer freed later would go to kx_free. For
// the same reason the pool has to exist before the first buffer is taken.
void http_reply_pool_destroy() {
    if (g_buffers) kx_slab_destroy(g_buffers);
    g_buffers = nullptr;
}

i32 http_reply_buffer_alloc(char **buf) {
    void *p = nullptr;
    i32 rc = g_buffers ? kx_slab_alloc(g_buffers, &p) : kx_malloc(HTTP_REPLY_BUFFER, &p);
    *buf = static_cast<char *>(p);
    return rc;
}

void http_reply_buffer_free(char *buf) {
    if (!buf) return;
    if (g_buffers)
        kx_slab_free(g_buffers, buf);
    else
        kx_free(buf);
}

// Frees the buffer, and with it everything location, cookie, etag and the other pointers refer to,
// so copy what is still needed first. The record must already be zeroed or in use, since its
// buffer pointer is read. Afterwards there is no buffer, and the three flags hold what is assumed
// when the server sends no matching header.
void http_reply_reset(http_reply *r) {
    http_reply_buffer_free(r->buffer);
    std::memset(r, 0, sizeof *r);
    r->accept_ranges = 1;
    r->keep_alive = 1;
    r->not_html = 1;
}

i32 http_write_request_line(char *out, u32 size, const char *method, const char *prefix,
                            const char *target, u32 target_len, u32 *written) {
    if (!out || !method || !target || !written) return INVALID_ARGUMENT;
    if (!prefix) prefix = "";
    // Blanks and control bytes would end the target early or start a new header line, so they are
    // refused. The cast to u8 lets bytes from 0x80 up pass where char is signed.
    for (u32 i = 0; i < target_len; ++i)
        if ((u8)target[i] <= ' ' || target[i] == 0x7F) return INVALID_ARGUMENT;
    for (const char *c = prefix; *c; ++c)
        if ((u8)*c <= ' ' || *c == 0x7F) return INVALID_ARGUMENT;
    i32 n = kx_snprintf(out, size, "%s %s%.*s HTTP/1.1\r\n", method, prefix, (int)target_len,
                        target);
    // A line that does not fit is an error, never sent cut short; written is set only on success.
    if (n <= 0 || (u32)n >= size) return HTTP_ERR_PATH_TOO_LONG;
    *written = (u32)n;
    return 0;
}

i32 http_build_get_request(char **buf, u32 *buf_size, const http_get_request *q) {
    if (!buf || !buf_size || !q || !q->path || !q->host) return INVALID_ARGUMENT;
    u32 path_len = kx_strlen(q->path);
    if (path_len > 512) return HTTP_ERR_PATH_TOO_LONG;
    // The host and referer stand in header lines: none of their bytes may end one.
    for (const char *part : {q->host, q->referer})
        for (const char *c = part; c && *c; ++c)
            if ((u8)*c < 0x20 || *c == 0x7F) return INVALID_ARGUMENT;
    char port[16] = "";
    if (q->port != 80) kx_snprintf(port, sizeof port, ":%u", q->port);
    char prefix[300] = "";
    if (q->gateway) kx_snprintf(prefix, sizeof prefix, "http://%s%s", q->host, port);
    char line[512 + sizeof prefix + 32];
    u32 line_len = 0;
    i32 rc = http_write_request_line(line, sizeof line, "GET", prefix, q->path, path_len, &line_len);
    if (rc != 0) return rc;
    char auth[200] = "";
    if (q->user && q->user[0] && q->password && q->password[0]) {
        char plain[130];
        kx_snprintf(plain, sizeof plain, "%s:%s", q->user, q->password);
        char coded[180];
        rc = kx_base64_encode_line(plain, coded, sizeof coded);
        if (rc != 0) return rc;
        kx_snprintf(auth, sizeof auth, "Authorization:Basic %s\r\n", coded);
    }
    char range[64] = "";
    // The end in q is exclusive, the one in the header inclusive: start 100 and end 200 give
    // "bytes=100-199". An end of 0 or all ones leaves the range open, "bytes=100-", and a start of
    // all ones sends no Range header at all.
    if (q->start != HTTP_ALL_ONES) {
        if (q->end != 0 && q->end != HTTP_ALL_ONES)
            kx_snprintf(range, sizeof range, "Range: bytes=%llu-%llu\r\n",
                        (unsigned long long)q->start, (unsigned long long)(q->end - 1));
        else
            kx_snprintf(range, sizeof range, "Range: bytes=%llu-\r\n",
                        (unsigned long long)q->start);
    }
    const char *referer = q->referer ? q->referer : "";
    // Inserted as it is, directly before the tail, so each line in it must bring its own CRLF.
    const char *extra = q->extra ? q->extra : "";
    const char *tail = q->gateway ? "Connection: close\r\n"
                                  : "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n";
    const char *host_name = q->gateway ? "X-Online-Host" : "Host";
    const char *ref_head = referer[0] ? "Referer: " : "";
    const char *ref_end = referer[0] ? "\r\n" : "";
    const char *enc = q->accept_encoding ? "Accept-Encoding: gzip,deflate\r\n" : "";
    // Every fixed text of the format and the pieces, with room to spare.
    u32 need = 64 + line_len + kx_strlen(q->host) + kx_strlen(port) + kx_strlen(auth) +
               kx_strlen(range) + kx_strlen(referer) + 16 + kx_strlen(extra) + kx_strlen(tail) +
               kx_strlen(enc) + 8;
    // The old buffer is freed before the new one is allocated, as its text is not needed. Pointer
    // and size are cleared in between, so a failed allocation leaves the caller with null and 0
    // instead of a dangling pointer.
    if (!*buf || *buf_size < need) {
        if (*buf) kx_free(*buf);
        *buf = nullptr;
        *buf_size = 0;
        u32 size = need < HTTP_REQUEST_MIN ? HTTP_REQUEST_MIN : need;
        void *p = nullptr;
        rc = kx_malloc(size, &p);
        if (rc != 0) return rc;
        *buf = static_cast<char *>(p);
        *buf_size = size;
    }
    kx_snprintf(*buf, *buf_size, "%s%s: %s%s\r\n%s%s%s%s%s%s%s%s\r\n", line, host_name, q->host,
                port, auth, range, ref_head, referer, ref_end, extra, tail, enc);
    return 0;
}

// Can be called after every receive: until the blank line has arrived it returns
// HTTP_ERR_HEAD_INCOMPLETE and changes nothing in the reply. Bytes before "HTTP/" are skipped. If
// a later line fails, fields set by earlier lines stay set.
i32 http_parse_reply_header(http_reply *r) {
    if (!r || !r->buffer) return HTTP_ERR_HEAD_INCOMPLETE;
    char *buf = r->buffer;
    u32 received = r->received < r->buffer_size ? r->received : r->buffer_size - 1;
    char *h = const_cast<char *>(find(buf, received, "HTTP/"));
    if (!h) return HTTP_ERR_HEAD_INCOMPLETE;
    u32 rest = (u32)(buf + received - h);
    char *lines_end;
    char *body;
    if (const char *e = find(h, rest, "\r\n\r\n")) {
        // Keeps the line ending of the last header inside the range, so the loop below finds an LF
        // for every line.
        lines_end = const_cast<char *>(e) + 2;
        body = const_cast<char *>(e) + 4;
    } else if (const char *e2 = find(h, rest, "\n\n")) {
        lines_end = const_cast<char *>(e2) + 1;
        body = const_cast<char *>(e2) + 2;
    } else {
        return HTTP_ERR_HEAD_INCOMPLETE;
    }
    r->body = body;
    // Body bytes that came in the same receives as the head; they have to be consumed before
    // reading more from the socket.
    r->body_bytes = (u32)(buf + received - body);
    // Logical lines: an LF followed by a blank continues the line.
    char *pos = h;
    bool first = true;
    while (pos < lines_end) {
        char *lf = pos;
        while (lf < lines_end && !(*lf == '\n' && (lf + 1 >= lines_end || !blank(lf[1])))) ++lf;
        u32 len = (u32)(lf - pos);
        if (len > 0 && pos[len - 1] == '\r') --len;
        if (first) {
            i32 rc = parse_status(r, pos, len);
            if (rc != 0) return rc;
            first = false;
        } else if (len > 0) {
            // Longer lines are cut to 1023 bytes, so an overlong value is kept only in part.
            i32 rc = apply_header(r, pos, len < 1023 ? len : 1023);
            if (rc != 0) return rc;
        }
        pos = lf + 1;
    }
    return 0;
}

// Makes room while the head is still incomplete. It shifts the buffer's bytes, which would
// invalidate pointers from a parse, and it searches everything received, so it must not run once
// body data is in the buffer.
void http_compact_header_buffer(http_reply *r) {
    if (!r || !r->buffer) return;
    char *buf = r->buffer;
    u32 n = r->received;
    const char *h = find(buf, n, "HTTP/");
    u32 drop;
    if (h) {
        drop = (u32)(h - buf);
    } else {
        // Keep a tail that may be the start of "HTTP/" split across receives.
        u32 keep = 0;
        // Tries the longest tail first; four bytes suffice because a full "HTTP/" would have been
        // found above. A buffer ending in "HTT" keeps these 3 bytes, one without such a tail is
        // emptied.
        for (u32 k = n < 4 ? n : 4; k > 0 && keep == 0; --k)
            if (std::memcmp(buf + n - k, "HTTP/", k) == 0) keep = k;
        drop = n - keep;
    }
    std::memmove(buf, buf + drop, n - drop);
    n -= drop;
    // Complete Set-Cookie lines go: a long cookie must not push the head out.
    for (;;) {
        const char *sc = find(buf, n, "Set-Cookie:");
        if (!sc) break;
        const char *ls = sc;
        while (ls > buf && ls[-1] != '\n') --ls;
        const char *le = find(sc, (u32)(buf + n - sc), "\r\n");
        if (!le || ls == buf) break; // the line has not ended yet, or it is the status line
        // With "HTTP/1.1 200 OK" and its CRLF in front, a line "Set-Cookie: a=1" spans 17 to 34,
        // and n shrinks by 17. The loop then looks for the next cookie. Cookies removed here never
        // reach the reply's cookie field.
        u32 from = (u32)(ls - buf), to = (u32)(le + 2 - buf);
        std::memmove(buf + from, buf + to, n - to);
        n -= to - from;
    }
    r->received = n;
    // Needs one spare byte, so received must stay below the buffer size.
    buf[n] = '\0';
}

// Reads the chunk size line gathered in c->line. On 0, after is the number of bytes the line took,
// and what follows it belongs to the chunk; phase is 1 when data follows and 2 after the zero-size
// chunk. HTTP_ERR_HEAD_INCOMPLETE asks for more bytes, and the line is then read again from its
// start.
i32 http_chunk_parse_line(chunk_state *c, u32 *after) {
    const char *s = c->line;
    u32 fill = c->line_fill;
    // Still inside an extension whose size was stored by an earlier call. Without an LF the bytes
    // are discarded by resetting line_fill, so an extension of any length passes through the small
    // buffer.
    if (c->in_ext) {
        const char *lf = static_cast<const char *>(std::memchr(s, '\n', fill));
        if (!lf) {
            c->line_fill = 0;
            return HTTP_ERR_HEAD_INCOMPLETE;
        }
        c->in_ext = 0;
        c->got = 0;
        c->phase = c->size == 0 ? 2 : 1;
        *after = (u32)(lf + 1 - s);
        return 0;
    }
    // Running out of input is only a wait while the line buffer has room; once it is full, waiting
    // could never help, so it becomes an error.
    i32 need_more = fill >= HTTP_CHUNK_LINE_MAX ? HTTP_ERR_BAD_CHUNK : HTTP_ERR_HEAD_INCOMPLETE;
    u32 i = 0;
    // The line break that closes the previous chunk's data is still in front of the next size.
    // "\r\n1a\r\n" gives size 26 and after 6.
    if (fill >= 1 && s[0] == '\n') {
        i = 1;
    } else if (fill >= 1 && s[0] == '\r') {
        if (fill < 2) return need_more;
        if (s[1] != '\n') return HTTP_ERR_BAD_CHUNK;
        i = 2;
    }
    u32 digits = 0;
    u32 size = 0;
    // strchr also matches the terminating zero of its string, hence the extra test that s[i] is
    // not zero.
    while (i < fill && std::strchr("0123456789abcdefABCDEF", s[i]) && s[i]) {
        // Eight hex digits are the most a u32 holds; leading zeros count too.
        if (++digits > 8) return HTTP_ERR_BAD_CHUNK;
        size = size * 16 + kx_hex_digit_value(s[i]);
        ++i;
    }
    // The size may go on in the next receive: "1" could still become "1a", so it is not accepted
    // until another character follows.
    if (i == fill) return need_more;
    if (digits == 0) return HTTP_ERR_BAD_CHUNK;
    while (i < fill && blank(s[i])) ++i;
    if (i == fill) return need_more;
    if (s[i] == ';') {
        // A chunk extension means nothing to a download and may be longer
        // than the line buffer: the size is kept and the rest of the line is
        // dropped as it comes.
        const char *lf = static_cast<const char *>(std::memchr(s + i, '\n', fill - i));
        c->size = size;
        c->got = 0;
        if (!lf) {
            c->in_ext = 1;
            c->line_fill = 0;
            return HTTP_ERR_HEAD_INCOMPLETE;
        }
        c->phase = size == 0 ? 2 : 1;
        *after = (u32)(lf + 1 - s);
        return 0;
    }
    if (s[i] == '\r') {
        if (i + 1 == fill) return need_more;
        if (s[i + 1] != '\n') return HTTP_ERR_BAD_CHUNK;
        i += 2;
    } else if (s[i] == '\n') {
        i += 1;
    } else {
        return HTTP_ERR_BAD_CHUNK;
    }
    c->size = size;
    c->got = 0;
    c->phase = size == 0 ? 2 : 1;
    *after = i;
    return 0;
}
