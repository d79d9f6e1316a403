/*
 * Works on the caller's bytes without copying or allocating. The scanner walks the buffer by CR LF
 * and hands back pointers into it, so a found reply must be used before the buffer is shifted by
 * the consumed count. Reply texts are not terminated, which is why the parsers below bound each
 * search by a length. They share one overflow-checked number reader and report malformed text by a
 * code.
 */
#include "sources/ftp_reply.h"

#include <cstring>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The end of the line that starts at from (the CR of its CR LF), or -1.
i32 line_end(const char *buf, u32 len, u32 from) {
    // A CR as the last byte is no line end yet, so a CR LF split across two receives is found once
    // the LF has arrived.
    for (u32 i = from; i + 1 < len; ++i)
        if (buf[i] == '\r' && buf[i + 1] == '\n') return (i32)i;
    return -1;
}

// A code (3 digits, the first 1 to 5), then nothing, a blank or (multi-line
// start) a '-'.
bool is_reply_line(const char *line, u32 n) {
    if (n < 3 || line[0] < '1' || line[0] > '5' || !is_digit(line[1]) || !is_digit(line[2]))
        return false;
    return n == 3 || line[3] == ' ' || line[3] == '-';
}

i32 code_of(const char *line) {
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Digits only, 1 to 20 of them, fitting 64 bits.
bool read_u64(const char *s, u32 n, u64 *out) {
    if (n == 0 || n > 20) return false;
    u64 v = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!is_digit(s[i])) return false;
        u64 d = (u64)(s[i] - '0');
        // Tested before multiplying, since the product could wrap. At v = 1844674407370955161 a
        // last digit of 5 gives the largest 64-bit value and passes, while a 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (~0ull - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool find_text(const char *buf, u32 len, const char *what) {
    u32 n = (u32)std::strlen(what);
    for (u32 i = 0; i + n <= len; ++i)
        if (std::memcmp(buf + i, what, n) == 0) return true;
    return false;
}

} // namespace

i32 ftp_reply_next(const char *buf, u32 len, bool pasv_outstanding, ftp_line *out, u32 *consumed) {
    u32 pos = 0;
    *consumed = 0;
    for (;;) {
        i32 eol = line_end(buf, len, pos);
        if (eol < 0) {
            *consumed = pos;
            return FTP_REPLY_INCOMPLETE;
        }
        const char *line = buf + pos;
        u32 n = (u32)eol - pos;
        u32 after = (u32)eol + 2;
        if (!is_reply_line(line, n)) {
            pos = after;
            continue;
        }
        i32 code = code_of(line);
        const char *last = line;
        u32 last_n = n;
        if (n > 3 && line[3] == '-') {
            // A multi-line reply ends at the line with its code and a blank;
            // what comes between is its text, whatever it looks like.
            u32 q = after;
            for (;;) {
                i32 e = line_end(buf, len, q);
                if (e < 0) {
                    *consumed = pos;
                    // The opening line stays unconsumed, because the next call needs its code
                    // again to recognise the end line.
                    return FTP_REPLY_INCOMPLETE;
                }
                const char *l2 = buf + q;
                u32 n2 = (u32)e - q;
                // A line such as "211-more" inside a 211 reply does not end it; "211 End" or a
                // bare "211" does.
                if (n2 >= 3 && std::memcmp(l2, line, 3) == 0 && (n2 == 3 || l2[3] == ' ')) {
                    last = l2;
                    last_n = n2;
                    after = (u32)e + 2;
                    break;
                }
                q = (u32)e + 2;
            }
        }
        // The 226 is dropped only if "227" is already in the buffer behind it; otherwise it is
        // returned like any other reply.
        if (code == 220 || code == 451 ||
            (code == 226 && pasv_outstanding && find_text(buf + after, len - after, "227"))) {
            pos = after;
            continue;
        }
        out->code = code;
        out->text = last_n > 3 ? last + 4 : last + 3;
        out->text_len = last_n > 3 ? last_n - 4 : 0;
        out->whole = line;
        out->whole_len = (u32)(last + last_n - line);
        *consumed = after;
        return 0;
    }
}

// host and port are written only after every check has passed, so a refused text leaves both as
// they were.
i32 ftp_parse_pasv(const char *text, u32 len, char *host, u16 *port) {
    const char *lp = static_cast<const char *>(std::memchr(text, '(', len));
    if (!lp) return FTP_REPLY_BAD_PASV;
    const char *end = text + len;
    const char *rp = static_cast<const char *>(std::memchr(lp, ')', (size_t)(end - lp)));
    if (!rp) return FTP_REPLY_BAD_PASV;
    // Six fields between the parentheses; the first four make the host.
    const char *field[6];
    u32 flen[6];
    u32 count = 0;
    const char *s = lp + 1;
    // The loop includes the closing parenthesis, which ends the last field as a comma ends the
    // others. "(10,0,0,1,4,1)" gives six fields and port 4 * 256 + 1 = 1025. An empty field gets
    // length 0 and is refused by read_u64.
    for (const char *c = lp + 1; c <= rp; ++c) {
        if (c < rp && *c != ',') continue;
        if (count == 6) return FTP_REPLY_BAD_PASV;
        field[count] = s;
        flen[count] = (u32)(c - s);
        count++;
        s = c + 1;
    }
    if (count != 6) return FTP_REPLY_BAD_PASV;
    // The span from the first field to the comma before the fifth is as long as the dotted host
    // text will be.
    if ((u32)(field[4] - 1 - field[0]) > FTP_PASV_HOST_MAX) return FTP_REPLY_PASV_TOO_LONG;
    u32 v[6];
    for (u32 i = 0; i < 6; ++i) {
        u64 x = 0;
        if (flen[i] > 3 || !read_u64(field[i], flen[i], &x) || x > 255) return FTP_REPLY_BAD_PASV;
        v[i] = (u32)x;
    }
    u32 p = v[4] * 256 + v[5];
    if (p == 0) return FTP_REPLY_BAD_PASV;
    char *h = host;
    for (u32 i = 0; i < 4; ++i) {
        std::memcpy(h, field[i], flen[i]);
        h += flen[i];
        *h++ = i < 3 ? '.' : '\0';
    }
    *port = (u16)p;
    return 0;
}

i32 ftp_parse_size(const char *text, u32 len, u64 *size) {
    while (len > 0 && (text[0] == ' ' || text[0] == '\t')) {
        ++text;
        --len;
    }
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) --len;
    return read_u64(text, len, size) ? 0 : FTP_REPLY_BAD_SIZE;
}

i32 ftp_parse_transfer_size(const char *text, u32 len, u64 *size) {
    const char *lp = nullptr;
    // The last parenthesis counts, so "a(1).zip (1234 bytes)" gives 1234 and not the 1 of the
    // name.
    for (u32 i = 0; i < len; ++i)
        if (text[i] == '(') lp = text + i;
    if (!lp) return FTP_REPLY_BAD_TRANSFER_SIZE;
    const char *num = lp + 1;
    const char *blank =
        static_cast<const char *>(std::memchr(num, ' ', (size_t)(text + len - num)));
    if (!blank) return FTP_REPLY_BAD_TRANSFER_SIZE;
    return read_u64(num, (u32)(blank - num), size) ? 0 : FTP_REPLY_BAD_TRANSFER_SIZE;
}

i32 ftp_parse_550_dir(const char *text, u32 len, char *out) {
    i32 colon = -1;
    for (u32 i = 0; i < len; ++i)
        if (text[i] == ':') colon = (i32)i;
    // A colon below 1 covers a missing colon and an empty text too, so text[0] is read only when
    // it exists.
    if (colon < 1 || (u32)colon > FTP_DIR_TEXT_MAX || text[0] != '/') return -1;
    u32 n = (u32)colon;
    for (u32 i = 0; i < n; ++i)
        if ((u8)text[i] < 0x20 || text[i] == 0x7f) return -1;
    std::memcpy(out, text, n);
    // "/pub: not found" gives "/pub/", and a lone "/" stays as it is. The longest text, 509 bytes,
    // grows to 511 with the slash and the terminator.
    if (out[n - 1] != '/') out[n++] = '/';
    out[n] = '\0';
    return 0;
}
