// Addresses and file names. Everything here works on bounded copies of the
// caller's text and writes only within the sizes it is given.
#include "engine/url.h"

#include <cstring>

#include "base/kx_codec.h"
#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "base/kx_str.h"

namespace {

// Indexed by the URL_SCHEME_ values, as is SCHEME_PORT, so both tables and the enum must keep the
// same order. The last entry stands for URL_SCHEME_UNKNOWN.
const char *const SCHEME_TEXT[] = {"http://", "ftp://",   "mms://",    "https://",
                                   "mmst://", "peer://",  "rtsp://",   "rtspt://",
                                   "ftps://", "sftp://",  "UNKNOWN"};
const u32 SCHEME_PORT[] = {80, 21, 1755, 443, 1755, 3077, 554, 554, 21, 80, 80};

// The order matters, because url_has_known_extension takes the first entry found anywhere in a
// text. A longer entry must come before one that begins it: with ".rm" ahead of ".rmvb", "a.rmvb"
// would be reported as ".rm".
const char *const KNOWN_EXT[URL_KNOWN_EXT_COUNT] = {
    ".exe", ".mp3", ".avi", ".rmvb", ".rm",  ".rar", ".zip", ".iso", ".wma",     ".wmv",
    ".msi", ".asf", ".mpeg", ".mpga", ".mpg", ".gif", ".wmp", ".torrent", ".jpg", ".bz2",
    ".bmp", ".ra", ".gz", ".3gp", ".dat", ".arj", ".cab", ".pdf", ".jar", ".bin",
    ".lzh", ".swf", ".chm", ".flv", ".mov", ".mpq", ".csf", ".zup", ".doc", ".tar"};

// The schemes an address may carry, in the order they are looked for.
const i32 ADDRESS_SCHEMES[] = {URL_SCHEME_HTTP, URL_SCHEME_FTP, URL_SCHEME_HTTPS};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// First occurrence of pat in text[0, len), or -1.
i32 find_in(const char *text, u32 len, const char *pat) {
    u32 n = (u32)std::strlen(pat);
    if (n == 0 || len < n) return -1;
    // The test is i + n <= len rather than i <= len - n; the check above has already turned away a
    // pattern longer than the text.
    for (u32 i = 0; i + n <= len; ++i)
        if (std::memcmp(text + i, pat, n) == 0) return (i32)i;
    return -1;
}

// Index of the first / last c in text[0, len), or -1.
i32 first_of(const char *text, u32 len, char c) {
    const void *p = std::memchr(text, c, len);
    return p ? (i32)((const char *)p - text) : -1;
}
i32 last_of(const char *text, u32 len, char c) {
    // i runs one above the index looked at, so the unsigned counter stops at 0 instead of
    // wrapping.
    for (u32 i = len; i > 0; --i)
        if (text[i - 1] == c) return (i32)(i - 1);
    return -1;
}

// Copies at most cap - 1 bytes of text[0, len) (stopping at a NUL) and a NUL;
// the copied length.
u32 bounded_copy(char *dst, u32 cap, const char *text, u32 len) {
    // cap must be at least 1: cap - 1 would wrap at 0 and the limit would be lost.
    u32 n = (u32)strnlen(text, len);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, text, n);
    dst[n] = '\0';
    return n;
}

// The shared decoder: keep_reserved leaves sequences of reserved characters
// encoded. Refuses (dst left empty) when the result and its NUL do not fit.
i32 decode(const char *src, char *dst, u32 dst_size, bool keep_reserved) {
    // src and dst must not overlap, since dst is cleared before src is read. Callers that decode
    // in place go through a second buffer.
    if (!src || !dst || dst_size == 0) return -1;
    size_t n = std::strlen(src);
    // Only a first bound: a dst_size equal to strlen(src) passes and is enough once a sequence
    // shrinks. "%41" fits 3 bytes as "A", while "abc" fails in the loop when o reaches 2.
    if (dst_size < n) return -1;
    std::memset(dst, 0, dst_size);
    u32 o = 0;
    i32 count = 0;
    for (size_t i = 0; i < n;) {
        // One byte stays free for the NUL on each round.
        if (o + 1 >= dst_size) {
            std::memset(dst, 0, dst_size);
            return -1;
        }
        // i + 2 < n requires both digits to lie inside the text, so a '%' near the end, as in
        // "50%" or "a%4", is copied as it stands.
        if (src[i] == '%' && i + 2 < n && is_hex(src[i + 1]) && is_hex(src[i + 2])) {
            u8 b = (u8)(kx_hex_digit_value(src[i + 1]) << 4 | kx_hex_digit_value(src[i + 2]));
            // With keep_reserved, "%2F" stays three characters and cannot turn into a new path
            // separator. It is not counted either, so the result counts only sequences that really
            // changed.
            if (keep_reserved && url_is_reserved_char(b)) {
                if (o + 3 >= dst_size) {
                    std::memset(dst, 0, dst_size);
                    return -1;
                }
                std::memcpy(dst + o, src + i, 3);
                o += 3;
            } else {
                dst[o++] = (char)b;
                ++count;
            }
            i += 3;
        } else {
            dst[o++] = src[i++];
        }
    }
    dst[o] = '\0';
    return count;
}

// Extension of a file name: the text from its last '.', 2 to 15 characters,
// into ext (cleared when there is none).
void extension_of(const char *name, char *ext) {
    ext[0] = '\0';
    const char *dot = std::strrchr(name, '.');
    if (!dot) return;
    u32 n = (u32)std::strlen(dot);
    // ext must hold URL_EXT_SIZE bytes: at most 15 characters and the NUL are copied. A lone "."
    // or a longer tail leaves it empty.
    if (n >= 2 && n < URL_EXT_SIZE) std::memcpy(ext, dot, n + 1);
}

// Compares the whole extension, where url_has_known_extension accepts a match anywhere in a text.
bool is_known_extension(const char *ext) {
    for (const char *k : KNOWN_EXT)
        if (kx_stricmp(ext, k) == 0) return true;
    return false;
}

// Derives directory, file name, charsets, extension and has_query of
// rec->path (already set; path_query: the path may carry a query). 0; -1 for
// a part that is too long. An empty file part sets no file: parse then
// decides what that means.
i32 derive_path_parts(url_record *rec, bool path_query) {
    // dir and file are set as pointers into rec->path, so they go stale when the record is copied
    // or the path is overwritten; url_set_path runs this again for that reason.
    char *path = rec->path;
    u32 plen = (u32)std::strlen(path);
    rec->dir = rec->file = nullptr;
    rec->dir_len = rec->file_len = 0;
    rec->dir_charset = rec->file_charset = 0;
    rec->ext[0] = '\0';
    rec->known_ext = 0;
    i32 q = path_query ? first_of(path, plen, '?') : -1;
    rec->has_query = q >= 0 ? 1 : 0;
    u32 head = q >= 0 ? (u32)q : plen; // the part before the query
    // Only the part before the query is searched, so a '/' inside the query does not move the file
    // name. "/a/b.mp3?x=1" has q 8 and last 2, which gives the directory "/a/" and a file of 8 - 3
    // = 5 characters, "b.mp3".
    i32 last = last_of(path, head, '/');
    if (last < 0) return -1;
    // With last at 0 the path has a single '/' before the query, and dir stays null.
    if (last > 0) {
        u32 dlen = (u32)last + 1;
        if (dlen > URL_DIR_LEN_MAX) return -1;
        rec->dir = path;
        rec->dir_len = dlen;
        rec->dir_charset = url_get_charset_class(path, dlen);
    }
    u32 after = (u32)last + 1;
    if (after >= plen) return 0;
    char *file = path + after;
    u32 flen;
    if (q < 0) {
        flen = plen - after;
    } else if ((u32)q == after) {
        // The query itself names the file: "/?a=b.mp3", "/?song.mp3_77", "/?x".
        char *query = path + after + 1;
        // For "/?a=b.mp3" the query is 9 - 1 - 1 = 7 characters and the last '=' is at 1, so the
        // file is the 5 characters "b.mp3".
        u32 qlen = plen - after - 1;
        i32 eq = last_of(query, qlen, '=');
        i32 us = first_of(query, qlen, '_');
        // An '=' at the very end leaves nothing behind it, so "/?x=" goes on to the later cases
        // and ends up with the whole query, "x=", as its file.
        if (eq >= 0 && (u32)eq + 1 < qlen) {
            file = query + eq + 1;
            flen = qlen - (u32)eq - 1;
        } else if (us > 0 && first_of(query, (u32)us, '.') >= 0) {
            file = query;
            flen = (u32)us;
        } else {
            file = query;
            flen = qlen;
        }
    } else {
        flen = (u32)q - after;
    }
    // Reached with 0 for "/?", whose query is empty.
    if (flen == 0) return 0;
    if (flen > URL_FILE_LEN_MAX) return -1;
    rec->file = file;
    rec->file_len = flen;
    rec->file_charset = url_get_charset_class(file, flen);
    // Must come last: it reads has_query, file and file_len, which are set above.
    url_fill_extension(rec);
    return 0;
}

// Marks a record as naming no file. known_ext stays 0 because ".html" is not in KNOWN_EXT.
void set_no_file(url_record *rec) {
    rec->file = nullptr;
    rec->file_len = 0;
    rec->file_charset = 0;
    std::memcpy(rec->ext, ".html", 6);
    rec->known_ext = 0;
}

// Percent-decodes one part of user information (len bytes) into out.
i32 decode_user_part(const char *text, u32 len, char *out) {
    // The limit applies to the text before decoding, so 22 sequences, 66 characters, are refused
    // although they would decode to 22 bytes.
    if (len >= URL_USER_MAX) return -1;
    char part[URL_USER_MAX];
    std::memcpy(part, text, len);
    part[len] = '\0';
    return url_decode(part, out, URL_USER_MAX) < 0 ? -1 : 0;
}

} // namespace

i32 url_get_scheme_type(const char *text, u32 len) {
    if (!text || len <= 8) return URL_SCHEME_UNKNOWN;
    u32 window = (u32)strnlen(text, 9);
    for (i32 type : ADDRESS_SCHEMES)
        if (find_in(text, window, SCHEME_TEXT[type]) >= 0) return type;
    return URL_SCHEME_UNKNOWN;
}

const char *url_find_scheme_start(const char *text, u32 len) {
    if (!text || len < 9) return nullptr;
    u32 n = (u32)strnlen(text, len < URL_TEXT_MAX - 1 ? len : URL_TEXT_MAX - 1);
    for (i32 type : ADDRESS_SCHEMES) {
        i32 at = find_in(text, n, SCHEME_TEXT[type]);
        // At least 10 bytes, counted by len, must remain from the scheme on. The subtraction
        // cannot wrap, since len is 9 or more here.
        if (at >= 0 && (u32)at < len - 9) return text + at;
    }
    return nullptr;
}

u32 url_default_port(i32 type) {
    if (type < 0 || type > URL_SCHEME_UNKNOWN) return 80;
    return SCHEME_PORT[type];
}

const char *url_scheme_text(i32 type) {
    if (type < 0 || type > URL_SCHEME_UNKNOWN) return SCHEME_TEXT[URL_SCHEME_UNKNOWN];
    return SCHEME_TEXT[type];
}

i32 url_elf_hash(const char *text, u32 len, u32 *out) {
    // The strnlen test refuses a text with a NUL among its first len bytes, so the loop hashes
    // exactly len bytes of text.
    if (!text || !out || len == 0 || strnlen(text, len) < len) return -1;
    u32 h = 0;
    for (u32 i = 0; i < len; ++i) {
        // The byte is sign-extended before it is added, so 0x80 adds 0xFFFFFF80. Taking bytes as
        // unsigned would change the hash of non-ASCII text.
        h = (h << 4) + (u32)(i32)(i8)text[i];
        // The top four bits are folded into bits 4 to 7 and then cleared. h thus stays below
        // 0x10000000 and the next shift loses nothing. "ab" gives 0x61, then 0x610 + 0x62 = 0x672.
        u32 g = h & 0xF0000000u;
        if (g) {
            h ^= g >> 24;
            h &= ~g;
        }
    }
    *out = h & 0x7FFFFFFFu;
    return 0;
}

void url_to_lower(char *text) {
    if (text) kx_strlwr(text);
}

i32 url_has_known_extension(const char *text, char *out) {
    if (!text) return 0;
    for (const char *k : KNOWN_EXT) {
        if (kx_stristr(text, k, 0)) {
            // No NUL is written, so out must be cleared beforehand, as url_fill_extension does
            // with ext. The longest entry, ".torrent", needs 8 bytes.
            if (out) std::memcpy(out, k, std::strlen(k));
            return 1;
        }
    }
    return 0;
}

const char *url_known_extension(u32 i) {
    return i < URL_KNOWN_EXT_COUNT ? KNOWN_EXT[i] : nullptr;
}

i32 url_is_unsafe_char(u8 c) {
    // Handles 0 before strchr, which would otherwise find the terminator of its list and report a
    // match.
    if (c < 32 || c == 127) return 1;
    return std::strchr(" \"#%<>[\\]^`{|}~", c) != nullptr ? 1 : 0;
}

i32 url_is_reserved_char(u8 c) {
    // The test for 0 is needed because strchr also matches the list's own terminator.
    return c != 0 && std::strchr("$&+,/:;=?@", c) != nullptr ? 1 : 0;
}

i32 url_decode(const char *src, char *dst, u32 dst_size) {
    return decode(src, dst, dst_size, false);
}

i32 url_decode_unreserved(const char *src, char *dst, u32 dst_size) {
    return decode(src, dst, dst_size, true);
}

// src and dst must not overlap, as the output can grow past the input still to be read. Existing
// sequences are kept, so escaping twice does not double them: "a b%20" becomes "a%20b%20" with a
// count of 1, and "100%" becomes "100%25".
i32 url_escape(const char *src, char *dst, u32 dst_size) {
    if (!src || !dst || dst_size == 0) return -1;
    size_t n = std::strlen(src);
    if (dst_size < n) return -1;
    static const char digits[] = "0123456789ABCDEF";
    u32 o = 0;
    i32 count = 0;
    for (size_t i = 0; i < n; ++i) {
        u8 c = (u8)src[i];
        bool sequence = c == '%' && i + 2 < n && is_hex(src[i + 1]) && is_hex(src[i + 2]);
        if (sequence || !(url_is_unsafe_char(c) || c >= 128)) {
            // Running out of room ends the loop but is not an error: dst holds the part that
            // fitted and the count covers that part.
            if (o + 1 >= dst_size) break;
            dst[o++] = (char)c;
            continue;
        }
        if (o + 3 >= dst_size) break;
        dst[o++] = '%';
        dst[o++] = digits[c >> 4];
        dst[o++] = digits[c & 15];
        ++count;
    }
    dst[o] = '\0';
    return count;
}

// Detection works on the decoded bytes. Reserved characters stay encoded and do not count as
// escaped, so "%2F" alone adds no URL_CHARSET_ESCAPED.
u32 url_get_charset_class(const char *text, u32 len) {
    if (!text) return URL_CHARSET_ASCII;
    char copy[URL_TEXT_MAX];
    bounded_copy(copy, sizeof(copy), text, len);
    char decoded[URL_TEXT_MAX];
    i32 n = url_decode_unreserved(copy, decoded, sizeof(decoded));
    if (n < 0) return URL_CHARSET_ASCII;
    u32 cls = URL_CHARSET_ASCII;
    switch (kx_detect_encoding(decoded)) {
    case KX_ENCODING_GBK: cls = URL_CHARSET_GBK; break;
    case KX_ENCODING_BIG5: cls = URL_CHARSET_BIG5; break;
    case KX_ENCODING_UTF8: cls = URL_CHARSET_UTF8; break;
    default: break;
    }
    // The encoding classes are even, which leaves the lowest bit for the escape mark: UTF-8 with
    // decoded sequences is 6 + 1 = 7.
    return cls + (n > 0 ? (u32)URL_CHARSET_ESCAPED : 0u);
}

// Works on its own copy, starting at the scheme: first the query and the end of the address are
// settled, then user information, host, port and path are taken in turn. A late failure returns -1
// with out partly filled, so the record counts only after a 0.
i32 url_parse(const char *text, u32 len, url_record *out) {
    if (!text || !out || len < 9 || len > URL_TEXT_MAX - 1) return -1;
    const char *start = url_find_scheme_start(text, len);
    if (!start) return -1;
    // Later steps rely on the cleared record: an empty path means that none was given, and
    // has_query and file start at zero.
    std::memset(out, 0, sizeof(*out));
    char buf[URL_TEXT_MAX];
    u32 blen = bounded_copy(buf, sizeof(buf), start, len - (u32)(start - text));
    i32 scheme = url_get_scheme_type(buf, blen);
    if (scheme == URL_SCHEME_UNKNOWN) return -1;
    out->scheme = scheme;
    u32 slen = (u32)std::strlen(SCHEME_TEXT[scheme]);
    char *rest = buf + slen;
    u32 rlen = blen - slen;

    // Query and the domain form ("http://host?domain=name/..."): the host
    // ends at the first '?' when no '/' comes before it.
    bool http = scheme != URL_SCHEME_FTP;
    i32 domain = -1; // where the host ends in the domain form
    // For FTP a '?' is an ordinary character of the path, so neither a query nor the domain form
    // is looked for.
    if (http) {
        i32 q = first_of(rest, rlen, '?');
        i32 s = first_of(rest, rlen, '/');
        if (q >= 0 && s >= 0 && s < q) {
            out->has_query = 1;
        } else if (q >= 0) {
            if (std::strncmp(rest + q, "?domain=", 8) != 0) return -1;
            domain = q;
            i32 q2 = first_of(rest + q + 1, rlen - (u32)q - 1, '?');
            if (q2 >= 0) {
                // q2 counts from the character after the first '?', so its place in rest is q + 1
                // + q2. In "a.com?domain=b/c?d" q is 5 and q2 is 10; the '/' at 14 comes before
                // the second '?' at 16, so a path with a query follows.
                if (s < 0 || s > q + 1 + q2) return -1;
                out->has_query = 1;
            }
        }
    }
    if (!out->has_query) {
        // A second address pasted behind the first one ends it.
        i32 inner = find_in(rest, rlen, "http://");
        if (inner >= 0) {
            rest[inner] = '\0';
            rlen = (u32)inner;
            if (domain >= inner) return -1;
        }
    }
    // Trimming comes before the control-byte check, so a line end behind the address is dropped
    // while one in the middle refuses it.
    while (rlen > 0 && is_blank(rest[rlen - 1]))
        rest[--rlen] = '\0';
    // The parts of an address go into request lines as they stand: a control
    // byte would end a line there and let the address write lines of its own.
    for (u32 i = 0; i < rlen; ++i)
        if ((u8)rest[i] < 0x20 || rest[i] == 0x7F) return -1;

    // Authority: up to the first '/' (or the domain form's '?').
    i32 slash = first_of(rest, rlen, '/');
    // In the domain form the host ends at the '?' and the path starts at the '/', so
    // "a.com?domain=b/c" gives host "a.com" and path "/c"; the text between them is kept in
    // neither.
    u32 alen = domain >= 0 ? (u32)domain : (slash >= 0 ? (u32)slash : rlen);
    char *auth = rest;
    // The last '@' ends the user information and the first ':' splits it, so "u:p@q@host" has the
    // password "p@q".
    i32 at = last_of(auth, alen, '@');
    if (at >= 0) {
        i32 colon = first_of(auth, (u32)at, ':');
        u32 ulen = colon >= 0 ? (u32)colon : (u32)at;
        if (decode_user_part(auth, ulen, out->user) < 0) return -1;
        if (colon >= 0 && decode_user_part(auth + colon + 1, (u32)(at - colon - 1), out->password) < 0)
            return -1;
        auth += at + 1;
        alen -= (u32)at + 1;
    } else {
        // Without an '@', a ':' before the last '.' ends a user name: "joe:a.com" has user "joe"
        // and host "a.com", while in "a.com:81" the ':' starts the port. A ':' with no '.' at all,
        // as in "localhost:80", is refused.
        i32 colon = first_of(auth, alen, ':');
        i32 dot = last_of(auth, alen, '.');
        if (colon >= 0 && dot < 0) return -1;
        if (colon >= 0 && colon < dot) {
            if (decode_user_part(auth, (u32)colon, out->user) < 0) return -1;
            auth += colon + 1;
            alen -= (u32)colon + 1;
        }
    }

    // Host and port.
    i32 colon = first_of(auth, alen, ':');
    u32 hlen = colon >= 0 ? (u32)colon : alen;
    if (hlen < 3 || hlen >= URL_HOST_MAX) return -1;
    std::memcpy(out->host, auth, hlen);
    out->host[hlen] = '\0';
    u32 port = 0;
    if (colon >= 0) {
        for (u32 i = (u32)colon + 1; i < alen; ++i) {
            if (auth[i] < '0' || auth[i] > '9') return -1;
            port = port * 10 + (u32)(auth[i] - '0');
            // Checked after every digit, so port cannot wrap however many digits follow.
            if (port > 65535) return -1;
        }
    }
    // An empty port ("a.com:") and port 0 both give the scheme's default.
    out->port = port ? port : url_default_port(scheme);

    // Path.
    if (slash >= 0) {
        u32 plen = rlen - (u32)slash;
        // Fits with its NUL: rest is at most 511 bytes less the scheme, which is at least 6.
        std::memcpy(out->path, rest + slash, plen);
        out->path[plen] = '\0';
    }
    // Sets has_query again from the path alone; the value set earlier only decided about the
    // second address.
    if (out->path[0] != '\0' && derive_path_parts(out, http) < 0) return -1;
    if (!out->file) {
        // An FTP address must name a file; the other schemes may point at a directory or at the
        // bare host.
        if (!http) return -1;
        if (out->path[0] == '\0') std::memcpy(out->path, "/", 2);
        set_no_file(out);
    }
    return 0;
}

// path must not point into rec->path, which memcpy overwrites. dir and file are derived again even
// when the new path is refused, because the failed attempt has already reset them.
i32 url_set_path(url_record *rec, const char *path, u32 len) {
    if (!rec || !path || len < 1 || len > URL_PATH_MAX - 1) return -1;
    if (path[0] != '/' || strnlen(path, len) < len) return -1;
    char old[URL_PATH_MAX];
    std::memcpy(old, rec->path, sizeof(old));
    std::memcpy(rec->path, path, len);
    rec->path[len] = '\0';
    bool query = rec->scheme != URL_SCHEME_FTP;
    if (derive_path_parts(rec, query) < 0) {
        // Refused: the record keeps the path it had.
        std::memcpy(rec->path, old, sizeof(old));
        derive_path_parts(rec, query);
        if (!rec->file) set_no_file(rec);
        return -1;
    }
    // A final '/' means no file even when it belongs to the query: "/go?u=/a/" ends with has_query
    // 0 and ".html".
    if (len == 1 || path[len - 1] == '/') {
        rec->has_query = 0;
        set_no_file(rec);
    } else if (!rec->file) {
        set_no_file(rec);
    }
    return 0;
}

void url_fill_extension(url_record *rec) {
    if (!rec) return;
    std::memset(rec->ext, 0, sizeof(rec->ext));
    rec->known_ext = 0;
    // With a query, the whole decoded path is searched for a known extension, so
    // "/get.php?f=a.mp3" gives ".mp3" although its file is "get.php". Only when none is found does
    // the file name's own extension count, and known_ext then stays 0.
    if (rec->has_query) {
        char decoded[URL_PATH_MAX];
        if (url_decode(rec->path, decoded, sizeof(decoded)) >= 0)
            rec->known_ext = url_has_known_extension(decoded, rec->ext);
        if (rec->known_ext || !rec->file) return;
        char name[URL_FILE_LEN_MAX + 1];
        bounded_copy(name, sizeof(name), rec->file, rec->file_len);
        extension_of(name, rec->ext);
        return;
    }
    if (!rec->file) return;
    char name[URL_FILE_LEN_MAX + 1];
    bounded_copy(name, sizeof(name), rec->file, rec->file_len);
    // The name is decoded before its extension is taken, so "a%2Emp3" yields ".mp3".
    char decoded[URL_FILE_LEN_MAX + 1];
    if (url_decode(name, decoded, sizeof(decoded)) < 0) return;
    extension_of(decoded, rec->ext);
    rec->known_ext = rec->ext[0] && is_known_extension(rec->ext) ? 1 : 0;
}

i32 url_make_file_name(char *name, const char *ext) {
    if (!name || name[0] == '\0') return 0;
    u32 n = (u32)strnlen(name, URL_NAME_SIZE);
    if (n >= URL_NAME_SIZE) return 0;
    char copy[URL_NAME_SIZE];
    std::memcpy(copy, name, n + 1);
    char decoded[URL_NAME_SIZE];
    // Decoding comes before the search for '/', so an encoded separator also cuts the name:
    // "a%2Fb.txt" becomes "b.txt".
    if (url_decode(copy, decoded, sizeof(decoded)) < 0) return 0;
    const char *from = decoded;
    const char *slash = std::strrchr(decoded, '/');
    if (slash && std::strlen(slash + 1) >= 2) from = slash + 1;
    std::memmove(name, from, std::strlen(from) + 1);
    return url_finish_file_name(name, URL_NAME_SIZE, ext);
}

i32 url_finish_file_name(char *name, u32 name_size, const char *ext) {
    // The cut comes before the comparison, so "a.mp3;v=1" with ".mp3" ends as "a.mp3" and gets no
    // second extension.
    char *semi = std::strchr(name, ';');
    if (semi) *semi = '\0';
    if (!ext || !ext[0]) return 1;
    u32 len = (u32)std::strlen(name);
    const char *dot = std::strrchr(name, '.');
    // Another extension is kept and ext goes behind it: "get.php" with ".mp3" becomes
    // "get.php.mp3".
    if (dot && dot != name && std::strlen(dot) >= 3 && kx_stricmp(dot, ext) == 0) return 1;
    u32 elen = (u32)std::strlen(ext);
    if (len + elen >= name_size) return 0;
    std::memcpy(name + len, ext, elen + 1);
    return 1;
}

i32 url_make_name_from_url(const char *text, u32 len, char *out) {
    if (!text || !out || len < 1 || len > URL_TEXT_MAX || strnlen(text, len) < len) return -1;
    url_record rec;
    if (url_parse(text, len, &rec) < 0) return -1;
    if (!rec.file) {
        kx_snprintf(out, URL_NAME_SIZE, "%s.html", rec.host);
        return 0;
    }
    // Fits out: derive_path_parts limits file_len to URL_FILE_LEN_MAX, one less than
    // URL_NAME_SIZE.
    std::memcpy(out, rec.file, rec.file_len);
    out[rec.file_len] = '\0';
    const char *ext = rec.ext[0] ? rec.ext : nullptr;
    // A name that cannot be finished or is not valid is not an error: it goes to
    // kx_sanitize_file_name and the result is still 0.
    if (url_make_file_name(out, ext) && kx_file_name_valid(out)) return 0;
    char ext_copy[URL_EXT_SIZE];
    std::memcpy(ext_copy, rec.ext, sizeof(ext_copy));
    kx_sanitize_file_name(out, URL_NAME_SIZE, ext_copy);
    return 0;
}

i32 url_has_user_info(const char *text) {
    if (!text) return 0;
    url_record rec;
    u32 len = (u32)strnlen(text, URL_TEXT_MAX);
    if (url_parse(text, len, &rec) < 0) return 0;
    return rec.user[0] ? 1 : 0;
}

// out must not be the same buffer as text, which is compared with the result at the end.
i32 url_normalize(const char *text, char *out, u32 out_size) {
    if (!text || !out || out_size < URL_TEXT_MAX) return -1;
    u32 len = (u32)strnlen(text, URL_TEXT_MAX);
    url_record rec;
    if (url_parse(text, len, &rec) < 0) return -1;
    char path[URL_PATH_MAX];
    // Reserved characters stay encoded, so the rebuilt path keeps its separators and query marks
    // where they were.
    i32 decoded = url_decode_unreserved(rec.path, path, sizeof(path));
    if (decoded < 0) return -1;
    char port[8] = "";
    if (rec.port != url_default_port(rec.scheme)) kx_snprintf(port, sizeof(port), ":%u", rec.port);
    char built[URL_TEXT_MAX * 2];
    u32 n = (u32)kx_snprintf(built, sizeof(built), "%s%s%s%s", SCHEME_TEXT[rec.scheme], rec.host,
                             port, path);
    if (n + 1 > out_size) return -1; // never hand out a cut address
    std::memcpy(out, built, n + 1);
    // Decoding can leave blanks at the end, from a trailing "%20" for instance, so this runs on
    // the finished text and before the comparison.
    kx_trim_right(out);
    if (std::strcmp(out, text) == 0) return 0;
    // 1 marks a change made without decoding, such as a dropped user name or default port.
    return decoded > 0 ? decoded : 1;
}

// size and name are written only after all checks have passed, but cid and gcid are filled on the
// way and may have changed when -1 is returned.
i32 url_parse_cid_link(const char *text, u32 len, u8 *cid, u8 *gcid, u64 *size, char *name) {
    if (!text || !cid || !gcid || !size || !name || *size != 0) return -1;
    if (len < 1 || len > URL_TEXT_MAX - 1) return -1;
    char buf[URL_TEXT_MAX];
    u32 n = bounded_copy(buf, sizeof(buf), text, len);
    if (std::strncmp(buf, "http://", 7) != 0) return -1;
    // Segments between slashes: host, first segment, cid, gcid, size.
    const u32 limits[] = {URL_HOST_MAX, 64, 41, 41, 41};
    const char *seg[5];
    u32 seg_len[5];
    u32 pos = 7;
    // Each of the five segments must end in a '/', so at least the name has to follow the size.
    for (u32 i = 0; i < 5; ++i) {
        i32 slash = first_of(buf + pos, n - pos, '/');
        if (slash < 0) return -1;
        seg[i] = buf + pos;
        seg_len[i] = (u32)slash;
        if (seg_len[i] >= limits[i]) return -1;
        pos += (u32)slash + 1;
    }
    if (seg_len[2] != 40 || seg_len[3] != 40) return -1;
    i32 zero_cid = kx_hex40_to_id20(seg[2], cid);
    if (zero_cid < 0) return -1;
    i32 zero_gcid = kx_hex40_to_id20(seg[3], gcid);
    if (zero_gcid < 0) return -1;
    u64 value = 0;
    // Reading stops at the first character that is not a hex digit and ignores the rest of the
    // segment: "1A" gives 26, and an empty segment gives 0.
    for (u32 i = 0; i < seg_len[4] && is_hex(seg[4][i]); ++i) {
        // A value with any of its top four bits set would lose them in the shift. Leading zeros do
        // no harm, as the check looks at the value and not at the number of digits.
        if (value > (~(u64)0 >> 4)) return -1;
        value = value << 4 | kx_hex_digit_value(seg[4][i]);
    }
    // The name: the text after the last '/', which lies behind the size.
    i32 last = last_of(buf, n, '/');
    u32 name_len = n - (u32)last - 1;
    if (name_len == 0 || name_len > URL_FILE_LEN_MAX) return -1;
    *size = value;
    std::memcpy(name, buf + last + 1, name_len);
    name[name_len] = '\0';
    return zero_cid == 1 || zero_gcid == 1 ? 1 : 0;
}

// ---- re-encoding ----

namespace {

// Room for the longest result: 511 bytes decoded, grown by half into UTF-8,
// then tripled by escaping.
enum : u32 { CONVERT_MAX = 4096 };

// The last argument holds the output's capacity on entry and the converted length on return; 0
// means success.
typedef i32 (*convert_fn)(const char *, u32, char *, u32 *);

// One conversion step in place on buf (CONVERT_MAX bytes); -1 when it fails or
// yields nothing.
i32 convert_step(char *buf, convert_fn fn) {
    char tmp[CONVERT_MAX];
    u32 out_len = sizeof(tmp);
    if (fn(buf, (u32)std::strlen(buf), tmp, &out_len) != 0 || out_len == 0) return -1;
    // Copies one byte beyond out_len, so the converter must end its text with a NUL.
    std::memcpy(buf, tmp, out_len + 1);
    return 0;
}

// Runs url_escape or url_decode_unreserved on buf in place; its answer.
i32 recode_in_place(char *buf, i32 (*fn)(const char *, char *, u32)) {
    char tmp[CONVERT_MAX];
    i32 n = fn(buf, tmp, sizeof(tmp));
    if (n < 0) return -1;
    std::memcpy(buf, tmp, std::strlen(tmp) + 1);
    return n;
}

// The mode applied to text into buf (CONVERT_MAX bytes).
i32 apply_mode(const char *text, char *buf, i32 mode) {
    // text must be shorter than CONVERT_MAX; both callers pass a copy made by text_copy, at most
    // 511 bytes.
    std::strcpy(buf, text);
    if (mode == URL_MODE_ESCAPE) return recode_in_place(buf, url_escape) < 0 ? -1 : 0;
    if (mode < URL_MODE_DECODE || mode > URL_MODE_BIG5_UTF8) return -1;
    // Every mode but plain escaping decodes first, because the converters need the bytes
    // themselves and not their %XX form. Escaping again comes last, on the converted bytes.
    if (recode_in_place(buf, url_decode_unreserved) < 0) return -1;
    convert_fn fn = nullptr;
    bool escape = false;
    switch (mode) {
    case URL_MODE_GBK_UTF8_ESCAPE: escape = true; [[fallthrough]];
    case URL_MODE_GBK_UTF8: fn = kx_gbk_to_utf8; break;
    case URL_MODE_UTF8_GBK_ESCAPE: escape = true; [[fallthrough]];
    case URL_MODE_UTF8_GBK: fn = kx_utf8_to_gbk; break;
    case URL_MODE_BIG5_UTF8_ESCAPE: escape = true; [[fallthrough]];
    case URL_MODE_BIG5_UTF8: fn = kx_big5_to_utf8; break;
    default: break;
    }
    if (fn && convert_step(buf, fn) < 0) return -1;
    if (escape && recode_in_place(buf, url_escape) < 0) return -1;
    return 0;
}

// Copies the work buffer to the caller's out; -1 when it does not fit.
i32 deliver(const char *buf, char *out, u32 out_size) {
    u32 n = (u32)std::strlen(buf);
    if (n + 1 > out_size) return -1;
    std::memcpy(out, buf, n + 1);
    return 0;
}

// The text as a NUL-terminated copy; false when it is longer than an address.
bool text_copy(const char *text, u32 len, char *copy) {
    if (!text || strnlen(text, len) > URL_TEXT_MAX - 1) return false;
    bounded_copy(copy, URL_TEXT_MAX, text, len);
    return true;
}

} // namespace

// out is written only by the last step, from a private copy, so it stays as it was on failure and
// may be the same buffer as text.
i32 url_convert_by_mode(const char *text, u32 len, char *out, u32 out_size, i32 mode) {
    if (!out || out_size == 0) return -1;
    char copy[URL_TEXT_MAX];
    if (!text_copy(text, len, copy)) return -1;
    char buf[CONVERT_MAX];
    if (apply_mode(copy, buf, mode) < 0) return -1;
    return deliver(buf, out, out_size);
}

// Meant to be called repeatedly with the same text and the mode it last stored. For text detected
// as GBK with sequences to decode and nothing to escape, the modes run 1, 3, 4, 7, 8, 5, 6 and
// then 9, as long as each one applies.
i32 url_convert_next_mode(const char *text, u32 len, char *out, u32 out_size, i32 *mode) {
    if (!mode) return -1;
    char copy[URL_TEXT_MAX];
    i32 prev = *mode;
    *mode = URL_MODE_EXHAUSTED;
    if (!out || out_size == 0 || !text_copy(text, len, copy)) return -1;
    char buf[CONVERT_MAX];

    // Candidates in the order they are tried.
    i32 tries[4];
    u32 count = 0;
    // Detection picks the conversions to try; ASCII text adds no candidate and so ends the search.
    auto by_encoding = [&]() {
        char decoded[CONVERT_MAX];
        if (url_decode_unreserved(copy, decoded, sizeof(decoded)) < 0) return;
        switch (kx_detect_encoding(decoded)) {
        case KX_ENCODING_GBK:
            tries[count++] = URL_MODE_GBK_UTF8_ESCAPE;
            tries[count++] = URL_MODE_BIG5_UTF8_ESCAPE;
            tries[count++] = URL_MODE_UTF8_GBK_ESCAPE;
            break;
        case KX_ENCODING_BIG5:
            tries[count++] = URL_MODE_BIG5_UTF8_ESCAPE;
            tries[count++] = URL_MODE_UTF8_GBK_ESCAPE;
            break;
        case KX_ENCODING_UTF8: tries[count++] = URL_MODE_UTF8_GBK_ESCAPE; break;
        default: break;
        }
    };
    // A mode that would leave the text as it is would only repeat the refused path, so it is not
    // offered. A failed attempt counts as no change.
    auto changes = [&](i32 m) {
        char tmp[CONVERT_MAX];
        i32 n = m == URL_MODE_DECODE ? url_decode_unreserved(copy, tmp, sizeof(tmp))
                                     : url_escape(copy, tmp, sizeof(tmp));
        return n > 0;
    };
    // No step leads back to an earlier mode, so repeated calls come to an end; URL_MODE_UTF8_GBK
    // has no successor.
    switch (prev) {
    case URL_MODE_NONE:
        if (changes(URL_MODE_DECODE))
            tries[count++] = URL_MODE_DECODE;
        else if (changes(URL_MODE_ESCAPE))
            tries[count++] = URL_MODE_ESCAPE;
        else
            by_encoding();
        break;
    case URL_MODE_DECODE:
        if (changes(URL_MODE_ESCAPE))
            tries[count++] = URL_MODE_ESCAPE;
        else
            by_encoding();
        break;
    case URL_MODE_ESCAPE: by_encoding(); break;
    case URL_MODE_GBK_UTF8_ESCAPE: tries[count++] = URL_MODE_GBK_UTF8; break;
    case URL_MODE_GBK_UTF8:
        tries[count++] = URL_MODE_BIG5_UTF8_ESCAPE;
        tries[count++] = URL_MODE_UTF8_GBK_ESCAPE;
        break;
    case URL_MODE_UTF8_GBK_ESCAPE: tries[count++] = URL_MODE_UTF8_GBK; break;
    case URL_MODE_BIG5_UTF8_ESCAPE: tries[count++] = URL_MODE_BIG5_UTF8; break;
    case URL_MODE_BIG5_UTF8: tries[count++] = URL_MODE_UTF8_GBK_ESCAPE; break;
    default: break;
    }
    for (u32 i = 0; i < count; ++i) {
        // A conversion that fails moves on to the next candidate, whereas a result too long for
        // out ends the search at once.
        if (apply_mode(copy, buf, tries[i]) < 0) continue;
        if (deliver(buf, out, out_size) < 0) return -1;
        *mode = tries[i];
        return 0;
    }
    return -1;
}
