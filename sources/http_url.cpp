/*
 * Turns http, https and ftp address text into http_url records and back, and respells paths and
 * file names. http_url_parse and http_url_set_path both finish in derive_path_parts, which
 * recomputes the fields that depend on path, so a path written without that step leaves dir, file
 * and ext stale. http_url_resolve merges a reference with its base and then goes through one of
 * those two. decode and escape do the byte work underneath, and http_url_convert_next_mode chooses
 * among the conversions that http_url_convert_by_mode carries out.
 */
#include "sources/http_url.h"

#include "base/kx_codec.h"
#include "base/kx_codepage.h"
#include "base/kx_str.h"

#include <cstring>

namespace {

// The order matters to http_url_has_known_extension, which reports the first hit of a substring
// search: ".rmvb" has to stand before ".rm", ".rar" before ".ra" and ".mpga" before ".mpg", or the
// shorter one would be reported.
const char *const k_known_ext[40] = {
    ".exe", ".mp3", ".avi",  ".rmvb", ".rm",  ".rar", ".zip", ".iso", ".wma", ".wmv",
    ".msi", ".asf", ".mpeg", ".mpga", ".mpg", ".gif", ".wmp", ".torrent", ".jpg", ".bz2",
    ".bmp", ".ra",  ".gz",   ".3gp",  ".dat", ".arj", ".cab", ".pdf", ".jar", ".bin",
    ".lzh", ".swf", ".chm",  ".flv",  ".mov", ".mpq", ".csf", ".zup", ".doc", ".tar"};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_reserved(u8 c) {
    // strchr also matches the terminating NUL, so a zero byte is ruled out first.
    return c && std::strchr("$&+,/:;=?@", c) != nullptr;
}

bool is_unsafe(u8 c) {
    // '%' counts as unsafe, so escape has to recognise a valid %XX before it asks here. Bytes from
    // 128 up are not covered; escape tests them itself.
    return c < 32 || c == 127 || (c && std::strchr(" \"#%<>[\\]^`{|}~", c) != nullptr);
}

// Percent-decodes src into dst (size bytes); keep_reserved leaves sequences of
// reserved characters encoded. The number of sequences decoded, -1 when it does not fit.
i32 decode(const char *src, u32 len, char *dst, u32 size, bool keep_reserved) {
    u32 o = 0;
    i32 n = 0;
    for (u32 i = 0; i < len; ++i) {
        char c = src[i];
        // Both digits must lie inside len. A '%' cut short at the end, or followed by other
        // characters, is copied as it stands.
        if (c == '%' && i + 2 < len + 0 && is_hex(src[i + 1]) && is_hex(src[i + 2])) {
            u8 b = (u8)(kx_hex_digit_value(src[i + 1]) * 16 + kx_hex_digit_value(src[i + 2]));
            if (!(keep_reserved && is_reserved(b))) {
                if (o + 1 >= size) return -1;
                dst[o++] = (char)b;
                i += 2;
                ++n;
                continue;
            }
        }
        // The + 1 keeps a byte free for the closing NUL.
        if (o + 1 >= size) return -1;
        dst[o++] = c;
    }
    dst[o] = '\0';
    return n;
}

// Escapes unsafe and high bytes; an existing %XX stays. The number of escapes, -1 when it does not fit.
i32 escape(const char *src, u32 len, char *dst, u32 size) {
    static const char hex[] = "0123456789ABCDEF";
    u32 o = 0;
    i32 n = 0;
    for (u32 i = 0; i < len; ++i) {
        u8 c = (u8)src[i];
        // A '%' is kept only in front of two hex digits: "a%20b" stays as it is, while "100%"
        // becomes "100%25".
        bool keep = c == '%' && i + 2 < len && is_hex(src[i + 1]) && is_hex(src[i + 2]);
        if (!keep && (is_unsafe(c) || c >= 128)) {
            // Needs room for the three characters of the escape and the NUL.
            if (o + 4 > size) return -1;
            dst[o++] = '%';
            dst[o++] = hex[c >> 4];
            dst[o++] = hex[c & 15];
            ++n;
            continue;
        }
        if (o + 1 >= size) return -1;
        dst[o++] = (char)c;
    }
    dst[o] = '\0';
    return n;
}

// Derives dir, file, ext, has_query and the charset classes from u->path.
void derive_path_parts(http_url *u) {
    u->dir = u->file = nullptr;
    u->dir_len = u->file_len = 0;
    u->dir_charset = u->file_charset = 0;
    u->has_query = 0;
    u->known_ext = 0;
    char *q = std::strchr(u->path, '?');
    // In an ftp path '?' is an ordinary character, so there the whole path is searched for the
    // name.
    if (q && u->scheme != HTTP_URL_SCHEME_FTP) u->has_query = 1;
    u32 end = q && u->has_query ? (u32)(q - u->path) : kx_strlen(u->path);
    u32 last = 0;
    for (u32 i = 0; i < end; ++i)
        if (u->path[i] == '/') last = i;
    // For "/a.zip" last stays 0 and dir stays null; for "/dl/a.zip" last is 3 and dir is "/dl/"
    // with length 4.
    if (last > 0) {
        u->dir = u->path;
        u->dir_len = last + 1;
        u->dir_charset = http_url_charset_class(u->dir, u->dir_len);
    }
    // Counts on a path that starts with '/', which http_url_parse ensures: the name begins one
    // past the last slash.
    const char *name = u->path + last + 1;
    u32 name_len = end - last - 1;
    if (name_len == 0 && u->has_query) {
        // The name may sit in the query: after its last '=', else after the '?'.
        const char *eq = std::strrchr(q, '=');
        // For "/dl/?f=a.zip" the name is "a.zip". For "/dl/?f=" nothing follows the '=', so the
        // name is "f=".
        name = eq && eq[1] ? eq + 1 : q + 1;
        name_len = kx_strlen(name);
    }
    // This default stays when there is no usable name, and also when the name has no '.' or its
    // suffix is too short or too long.
    std::strcpy(u->ext, ".html");
    if (name_len == 0 || name_len >= HTTP_URL_NAME_MAX) return;
    // Points into u->path, as dir does, so it is valid only as long as this record and its path
    // are; http_url_copy moves both pointers to the new record.
    u->file = const_cast<char *>(name);
    u->file_len = name_len;
    u->file_charset = http_url_charset_class(name, name_len);
    char decoded[HTTP_URL_TEXT_MAX];
    if (decode(name, name_len, decoded, sizeof decoded, false) < 0) return;
    const char *dot = std::strrchr(decoded, '.');
    u32 ext_len = dot ? kx_strlen(dot) : 0;
    // At least one character after the '.', and at most 15 in all, so that the suffix and its NUL
    // fit the 16 bytes of ext and probe.
    if (dot && ext_len >= 2 && ext_len <= 15) {
        std::memcpy(u->ext, dot, ext_len + 1);
        char probe[16];
        std::memcpy(probe, dot, ext_len + 1);
        // Only the probe is lower-cased; ext keeps the spelling of the address.
        kx_strlwr(probe);
        for (const char *k : k_known_ext)
            if (std::strcmp(probe, k) == 0) u->known_ext = 1;
    }
}

// Removes "." and ".." segments of an absolute path in place (RFC 3986 5.2.4).
void remove_dot_segments(char *path) {
    char out[HTTP_URL_TEXT_MAX * 2];
    u32 o = 0;
    const char *in = path;
    while (*in) {
        if (std::strncmp(in, "/./", 3) == 0) {
            in += 2;
        } else if (std::strcmp(in, "/.") == 0) {
            in += 1;
            path[0] = 0;
            out[o++] = '/';
            // in now stands on the '.' itself, which another pass would copy as a segment.
            break;
        } else if (std::strncmp(in, "/../", 4) == 0 || std::strcmp(in, "/..") == 0) {
            bool tail = in[3] == '\0';
            in += 3;
            while (o > 0 && out[o - 1] != '/') --o;
            // Drops the slash of the removed segment too, as the next one brings its own:
            // "/a/b/../c" goes from "/a/b" to "/a" and ends as "/a/c". At the root there is
            // nothing to remove and o stays 0.
            if (o > 0) --o;
            if (tail) {
                // A closing ".." names a directory, so the slash is put back: "/a/b/.." gives
                // "/a/".
                out[o++] = '/';
                break;
            }
        } else {
            out[o++] = *in++;
            while (*in && *in != '/') out[o++] = *in++;
        }
    }
    if (o == 0) out[o++] = '/';
    out[o] = '\0';
    std::memcpy(path, out, o + 1);
}

} // namespace

i32 http_url_parse(const char *text, u32 len, http_url *out) {
    if (!text || !out || len < 9 || len >= HTTP_URL_TEXT_MAX) return -1;
    char buf[HTTP_URL_TEXT_MAX];
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    // Refuses text with a NUL inside len, since everything below works on terminated strings.
    if (kx_strlen(buf) != len) return -1;
    kx_trim_right(buf);
    // From here on a failure leaves out cleared or partly filled, so a caller must not use the
    // record after -1.
    std::memset(out, 0, sizeof *out);
    const char *p = buf;
    if (kx_strncmp(p, "http://", 7) == 0) {
        out->scheme = HTTP_URL_SCHEME_HTTP, out->port = 80, p += 7;
    } else if (kx_strncmp(p, "https://", 8) == 0) {
        out->scheme = HTTP_URL_SCHEME_HTTPS, out->port = 443, p += 8;
    } else if (kx_strncmp(p, "ftp://", 6) == 0) {
        out->scheme = HTTP_URL_SCHEME_FTP, out->port = 21, p += 6;
    } else {
        return -1;
    }
    // Authority: up to the first '/', '?' or '#'.
    u32 auth_len = (u32)std::strcspn(p, "/?#");
    const char *at = nullptr;
    // The last '@' ends the user data, while the first ':' splits it: "me:a@b@host" gives user
    // "me", password "a@b" and host "host".
    for (u32 i = 0; i < auth_len; ++i)
        if (p[i] == '@') at = p + i;
    if (at) {
        const char *colon = static_cast<const char *>(std::memchr(p, ':', at - p));
        u32 ulen = colon ? (u32)(colon - p) : (u32)(at - p);
        u32 plen = colon ? (u32)(at - colon - 1) : 0;
        // Measured before decoding, so a %XX counts as three characters; what passes fits the
        // 64-byte fields with its NUL.
        if (ulen >= 64 || plen >= 64) return -1;
        if (decode(p, ulen, out->user, sizeof out->user, false) < 0) return -1;
        if (colon && decode(colon + 1, plen, out->password, sizeof out->password, false) < 0)
            return -1;
        auth_len -= (u32)(at + 1 - p);
        p = at + 1;
    }
    u32 host_len = (u32)std::strcspn(p, ":/?#");
    if (host_len > auth_len) host_len = auth_len;
    if (host_len < 3 || host_len > 127) return -1;
    std::memcpy(out->host, p, host_len);
    out->host[host_len] = '\0';
    if (host_len < auth_len) { // ":port"
        u32 port = 0;
        for (u32 i = host_len + 1; i < auth_len; ++i) {
            if (p[i] < '0' || p[i] > '9') return -1;
            port = port * 10 + (u32)(p[i] - '0');
            // Checked after each digit, so port never grows far enough to overflow, however many
            // digits follow.
            if (port > 65535) return -1;
        }
        // An empty port ("host:") or a zero keeps the scheme's default.
        if (port != 0) out->port = port;
    }
    p += auth_len;
    u32 path_len = kx_strlen(p);
    if (path_len == 0) {
        std::strcpy(out->path, "/");
    } else if (p[0] == '/') {
        std::memcpy(out->path, p, path_len + 1);
    } else { // "?query" or "#frag" straight after the host
        // The added '/' fits: scheme and host took at least 9 of at most 511 characters, which
        // leaves 502 plus the slash and the NUL.
        out->path[0] = '/';
        std::memcpy(out->path + 1, p, path_len + 1);
    }
    derive_path_parts(out);
    if (out->scheme == HTTP_URL_SCHEME_FTP && !out->file) return -1;
    return 0;
}

i32 http_url_set_path(http_url *u, const char *path, u32 len) {
    if (!u || !path || len == 0 || len >= HTTP_URL_TEXT_MAX) return -1;
    std::memcpy(u->path, path, len);
    u->path[len] = '\0';
    derive_path_parts(u);
    return 0;
}

void http_url_copy(http_url *dst, const http_url *src) {
    std::memcpy(dst, src, sizeof *dst);
    // After the memcpy both pointers still lead into src->path; they are set to the same offsets
    // in dst->path.
    if (src->dir) dst->dir = dst->path + (src->dir - src->path);
    if (src->file) dst->file = dst->path + (src->file - src->path);
}

i32 http_url_resolve(const http_url *base, const char *ref, u32 len, http_url *out) {
    if (!base || !ref || !out || len == 0 || len >= HTTP_URL_TEXT_MAX) return -1;
    char r[HTTP_URL_TEXT_MAX];
    std::memcpy(r, ref, len);
    r[len] = '\0';
    kx_trim_left(r);
    kx_trim_right(r);
    // Cut before the emptiness test, so a bare "#top" is refused instead of resolving to the base.
    if (char *hash = std::strchr(r, '#')) *hash = '\0';
    if (r[0] == '\0') return -1;
    // A reference with a scheme of its own ("name:" before any '/', '?').
    u32 lead = (u32)std::strcspn(r, ":/?");
    // "a/b:c" has its '/' before the ':' and so counts as relative. A scheme http_url_parse does
    // not know fails there.
    if (r[lead] == ':' && lead > 0) return http_url_parse(r, kx_strlen(r), out);
    char abs[HTTP_URL_TEXT_MAX * 2];
    const char *scheme = base->scheme == HTTP_URL_SCHEME_HTTPS ? "https:"
                         : base->scheme == HTTP_URL_SCHEME_FTP ? "ftp:"
                                                               : "http:";
    if (r[0] == '/' && r[1] == '/') {
        kx_snprintf(abs, sizeof abs, "%s%s", scheme, r);
        // Parsed as a new address, so the base's user, password and port do not carry over to the
        // other host.
        return http_url_parse(abs, kx_strlen(abs), out);
    }
    char path[HTTP_URL_TEXT_MAX * 2];
    u32 base_end = (u32)std::strcspn(base->path, "?#");
    if (r[0] == '/') {
        kx_snprintf(path, sizeof path, "%s", r);
    } else if (r[0] == '?') {
        kx_snprintf(path, sizeof path, "%.*s%s", (int)base_end, base->path, r);
    } else {
        // Keeps the base up to its last '/' before the query: "/a/b?x=1" with "c" gives "/a/c".
        u32 slash = 0;
        for (u32 i = 0; i < base_end; ++i)
            if (base->path[i] == '/') slash = i;
        kx_snprintf(path, sizeof path, "%.*s%s", (int)(slash + 1), base->path, r);
    }
    // The query is set aside so that dot segments are removed from the path alone;
    // "/a/../b?x=/../y" becomes "/b?x=/../y".
    u32 qpos = (u32)std::strcspn(path, "?");
    char query[HTTP_URL_TEXT_MAX * 2];
    kx_snprintf(query, sizeof query, "%s", path + qpos);
    path[qpos] = '\0';
    remove_dot_segments(path);
    char full[HTTP_URL_TEXT_MAX * 2];
    u32 n = (u32)kx_snprintf(full, sizeof full, "%s%s", path, query);
    if (n >= HTTP_URL_TEXT_MAX) return -1;
    // Scheme, user, password, host and port come from the base. Its path_mode was found for the
    // old path and is cleared below.
    http_url_copy(out, base);
    out->path_mode = 0;
    return http_url_set_path(out, full, n);
}

// User and password are left out, so parsing the result does not give back the full record when
// the address had them.
void http_url_to_text(const http_url *u, char *out, u32 size) {
    const char *scheme = u->scheme == HTTP_URL_SCHEME_HTTPS ? "https://"
                         : u->scheme == HTTP_URL_SCHEME_FTP ? "ftp://"
                                                            : "http://";
    u32 def = u->scheme == HTTP_URL_SCHEME_HTTPS ? 443 : u->scheme == HTTP_URL_SCHEME_FTP ? 21 : 80;
    if (u->port == def)
        kx_snprintf(out, size, "%s%s%s", scheme, u->host, u->path);
    else
        kx_snprintf(out, size, "%s%s:%u%s", scheme, u->host, u->port, u->path);
}

i32 http_url_has_known_extension(char *text, char *out) {
    if (!text) return 0;
    kx_strlwr(text);
    for (const char *k : k_known_ext) {
        // Matches anywhere in the text, not just at its end: "/x.zip/readme" counts as ".zip".
        if (std::strstr(text, k)) {
            if (out) kx_snprintf(out, 16, "%s", k);
            return 1;
        }
    }
    return 0;
}

u32 http_url_charset_class(const char *text, u32 len) {
    char decoded[HTTP_URL_TEXT_MAX];
    if (len >= sizeof decoded) len = sizeof decoded - 1;
    // Reserved characters stay encoded and are not counted: "a%2Fb" gives n = 0, so it does not
    // add the 1 for decoded sequences.
    i32 n = decode(text, len, decoded, sizeof decoded, true);
    if (n < 0) return 0;
    u32 cls = 0;
    switch (kx_detect_encoding(decoded)) {
    case KX_ENCODING_GBK: cls = 2; break;
    case KX_ENCODING_BIG5: cls = 4; break;
    case KX_ENCODING_UTF8: cls = 6; break;
    default: cls = 0; break;
    }
    return cls + (n > 0 ? 1 : 0);
}

i32 http_url_make_file_name(char *name, const char *ext) {
    if (!name || !name[0]) return 0;
    char tmp[HTTP_URL_NAME_MAX];
    // name is written only by the final memcpy, so each return of 0 leaves it as it was.
    if (decode(name, kx_strlen(name), tmp, sizeof tmp, false) < 0) return 0;
    const char *slash = std::strrchr(tmp, '/');
    const char *start = slash && kx_strlen(slash) >= 3 ? slash + 1 : tmp;
    char res[HTTP_URL_NAME_MAX];
    kx_snprintf(res, sizeof res, "%s", start);
    if (char *semi = std::strchr(res, ';')) *semi = '\0';
    if (ext && ext[0]) {
        const char *dot = std::strrchr(res, '.');
        // A name that is nothing but the extension does not count as having one: ".zip" with ext
        // ".zip" becomes ".zip.zip".
        bool has = dot && dot != res && kx_stricmp(dot, ext) == 0;
        // When the extension does not fit, the name goes without it and the call still returns 1.
        if (!has && kx_strlen(res) + kx_strlen(ext) < sizeof res) std::strcat(res, ext);
    }
    if (!res[0]) return 0;
    std::memcpy(name, res, kx_strlen(res) + 1);
    return 1;
}

i32 http_url_convert_by_mode(const char *text, u32 len, char *out, u32 out_size, u32 mode) {
    if (!text || !out || mode < 1 || mode > 8) return -1;
    char a[HTTP_URL_TEXT_MAX * 2], b[HTTP_URL_TEXT_MAX * 2];
    if (mode == 2) return escape(text, len, out, out_size) < 0 ? -1 : 0;
    // Reserved characters stay encoded because a decoded %2F would turn into a path separator. The
    // escape step of the odd modes leaves such a sequence alone.
    if (decode(text, len, a, sizeof a, true) < 0) return -1;
    if (mode == 1) return kx_snprintf(out, out_size, "%s", a) < (i32)out_size ? 0 : -1;
    u32 n = sizeof b;
    i32 rc = -1;
    if (mode == 3 || mode == 4) rc = kx_gbk_to_utf8(a, kx_strlen(a), b, &n);
    if (mode == 5 || mode == 6) rc = kx_utf8_to_gbk(a, kx_strlen(a), b, &n);
    if (mode == 7 || mode == 8) rc = kx_big5_to_utf8(a, kx_strlen(a), b, &n);
    if (rc != 0 || n == 0) return -1;
    if (mode % 2 == 1) return escape(b, kx_strlen(b), out, out_size) < 0 ? -1 : 0;
    return kx_snprintf(out, out_size, "%s", b) < (i32)out_size ? 0 : -1;
}

// Each mode converts text itself, not an earlier result, so a caller walking through the modes
// passes the same text every time, with the mode it last got back.
i32 http_url_convert_next_mode(const char *text, u32 len, char *out, u32 out_size, u32 *mode) {
    if (!text || !out || !mode) return -1;
    u32 order[8];
    u32 count = 0;
    auto by_encoding = [&]() {
        char a[HTTP_URL_TEXT_MAX * 2];
        if (decode(text, len, a, sizeof a, true) < 0) return;
        kx_encoding e = kx_detect_encoding(a);
        // GBK bytes are also tried as Big5 and as UTF-8, in case the detection took one encoding
        // for another.
        if (e == KX_ENCODING_GBK) order[count++] = 3, order[count++] = 7, order[count++] = 5;
        if (e == KX_ENCODING_BIG5) order[count++] = 7, order[count++] = 5;
        if (e == KX_ENCODING_UTF8) order[count++] = 5;
    };
    // Modes 1 and 2 are worth a try only if they alter the text; otherwise the same spelling would
    // be sent again.
    auto changes = [&](u32 m) {
        char t[HTTP_URL_TEXT_MAX * 2];
        return http_url_convert_by_mode(text, len, t, sizeof t, m) == 0 &&
               (kx_strlen(t) != len || std::memcmp(t, text, len) != 0);
    };
    // A path with raw GBK bytes and nothing to decode or otherwise escape gets 2 first, then 3, 4,
    // 7, 8, 5 and 6, as far as each conversion succeeds.
    switch (*mode) {
    case 0:
        if (changes(1)) order[count++] = 1;
        else if (changes(2)) order[count++] = 2;
        else by_encoding();
        break;
    case 1:
        if (changes(2)) order[count++] = 2;
        else by_encoding();
        break;
    case 2: by_encoding(); break;
    case 3: order[count++] = 4; break;
    case 4: order[count++] = 7, order[count++] = 5; break;
    case 5: order[count++] = 6; break;
    case 7: order[count++] = 8; break;
    case 8: order[count++] = 5; break;
    // Mode 6 ends the chain. HTTP_URL_MODE_NONE_LEFT lands here too, so asking again keeps
    // returning -1.
    default: break;
    }
    for (u32 i = 0; i < count; ++i) {
        // A conversion that fails is passed over for the next candidate.
        if (http_url_convert_by_mode(text, len, out, out_size, order[i]) == 0) {
            *mode = order[i];
            return 0;
        }
    }
    *mode = HTTP_URL_MODE_NONE_LEFT;
    return -1;
}
