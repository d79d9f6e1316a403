#include "sources/http_url.h"

#include "base/kx_str.h"

#include <cstring>

namespace {

// Removes "." and ".." segments of an absolute path in place (RFC 3986 5.2.4).
void remove_dot_segments(char *path) {
    char out[URL_TEXT_MAX * 2];
    u32 o = 0;
    const char *in = path;
    while (*in) {
        if (std::strncmp(in, "/./", 3) == 0) {
            in += 2;
        } else if (std::strcmp(in, "/.") == 0) {
            out[o++] = '/';
            break;
        } else if (std::strncmp(in, "/../", 4) == 0 || std::strcmp(in, "/..") == 0) {
            bool tail = in[3] == '\0';
            in += 3;
            while (o > 0 && out[o - 1] != '/') --o;
            if (o > 0) --o;
            if (tail) {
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

void http_url_copy(url_record *dst, const url_record *src) {
    std::memcpy(dst, src, sizeof *dst);
    if (src->dir) dst->dir = dst->path + (src->dir - src->path);
    if (src->file) dst->file = dst->path + (src->file - src->path);
}

i32 http_url_resolve(const url_record *base, const char *ref, u32 len, url_record *out) {
    if (!base || !ref || !out || len == 0 || len >= URL_TEXT_MAX) return -1;
    char r[URL_TEXT_MAX];
    std::memcpy(r, ref, len);
    r[len] = '\0';
    kx_trim_left(r);
    kx_trim_right(r);
    if (char *hash = std::strchr(r, '#')) *hash = '\0';
    if (r[0] == '\0') return -1;
    // A reference with a scheme of its own ("name:" before any '/' or '?').
    u32 lead = (u32)std::strcspn(r, ":/?");
    if (r[lead] == ':' && lead > 0) {
        u32 n = kx_strlen(r);
        return url_get_scheme_type(r, n) == URL_SCHEME_UNKNOWN ? -1 : url_parse(r, n, out);
    }
    char abs[URL_TEXT_MAX * 2];
    if (r[0] == '/' && r[1] == '/') {
        const char *scheme = url_scheme_text(base->scheme); // "http://"
        u32 n = (u32)kx_snprintf(abs, sizeof abs, "%.*s%s", (int)(kx_strlen(scheme) - 2), scheme, r);
        return n < URL_TEXT_MAX ? url_parse(abs, n, out) : -1;
    }
    char path[URL_TEXT_MAX * 2];
    u32 base_end = (u32)std::strcspn(base->path, "?#");
    if (r[0] == '/') {
        kx_snprintf(path, sizeof path, "%s", r);
    } else if (r[0] == '?') {
        kx_snprintf(path, sizeof path, "%.*s%s", (int)base_end, base->path, r);
    } else {
        u32 slash = 0;
        for (u32 i = 0; i < base_end; ++i)
            if (base->path[i] == '/') slash = i;
        kx_snprintf(path, sizeof path, "%.*s%s", (int)(slash + 1), base->path, r);
    }
    u32 qpos = (u32)std::strcspn(path, "?");
    char query[URL_TEXT_MAX * 2];
    kx_snprintf(query, sizeof query, "%s", path + qpos);
    path[qpos] = '\0';
    remove_dot_segments(path);
    char full[URL_TEXT_MAX * 2];
    u32 n = (u32)kx_snprintf(full, sizeof full, "%s%s", path, query);
    if (n >= URL_TEXT_MAX) return -1;
    http_url_copy(out, base);
    return url_set_path(out, full, n);
}

void http_url_to_text(const url_record *u, char *out, u32 size) {
    const char *scheme = url_scheme_text(u->scheme);
    if (u->port == url_default_port(u->scheme))
        kx_snprintf(out, size, "%s%s%s", scheme, u->host, u->path);
    else
        kx_snprintf(out, size, "%s%s:%u%s", scheme, u->host, u->port, u->path);
}
