// The address handling the HTTP resource and pipe need: splitting an http,
// https or ftp address into its parts, replacing the path after a redirect,
// resolving a relative Location against the address it came from (RFC 3986),
// the known-extension test, file names from addresses and the re-spellings of
// a path that a server refused.
//
// Pure functions on caller-owned records; no state, no lock. Text is
// NUL-terminated bytes (GBK inside the engine). The record's dir and file
// point into its own path: copy a record only with http_url_copy.
#pragma once

#include "base/kx_types.h"

enum : i32 {
    HTTP_URL_SCHEME_HTTP = 0,
    HTTP_URL_SCHEME_FTP = 1,
    HTTP_URL_SCHEME_HTTPS = 3,
    HTTP_URL_SCHEME_UNKNOWN = 10,
};

enum : u32 {
    HTTP_URL_TEXT_MAX = 512, // addresses and paths are shorter than this
    HTTP_URL_NAME_MAX = 248, // file names, NUL included
    HTTP_URL_MODE_NONE_LEFT = 9,
};

struct http_url {
    i32 scheme;
    char user[64];
    char password[64];
    char host[128];
    u32 port;
    char path[HTTP_URL_TEXT_MAX];
    char *dir;  // directory part inside path (leading and trailing '/'), null for a single '/'
    char *file; // file-name part inside path, or null
    u32 dir_len;
    u32 file_len;
    char ext[16]; // with its '.'; ".html" when the address names no file
    u32 dir_charset;
    u32 file_charset;
    i32 has_query;
    i32 known_ext;
    u32 path_mode; // the path conversion that worked for this address (0 none yet)
};

// 0, or -1 when the text is not an http, https or ftp address we can use.
i32 http_url_parse(const char *text, u32 len, http_url *out);
// Replaces the path (1 to 511 characters) and derives dir, file, extension and
// query flag again; -1 otherwise (the record is then unchanged).
i32 http_url_set_path(http_url *u, const char *path, u32 len);
void http_url_copy(http_url *dst, const http_url *src);
// Resolves a Location (absolute, scheme-relative, absolute-path, query-only or
// relative reference; a fragment is dropped) against base by RFC 3986. 0, or
// -1 when the result is not an address http_url_parse accepts.
i32 http_url_resolve(const http_url *base, const char *ref, u32 len, http_url *out);
// The address as text (scheme, host, the port when not the default, path).
void http_url_to_text(const http_url *u, char *out, u32 size);

// 1 when text (lower-cased in place) contains one of the 40 known extensions
// with its '.'; the first found is copied to out (NUL-terminated, 16 bytes) when given.
i32 http_url_has_known_extension(char *text, char *out);
// Charset class of a path piece: 0 ASCII, 2 GBK, 4 Big5, 6 UTF-8, plus 1 when
// %XX sequences were decoded.
u32 http_url_charset_class(const char *text, u32 len);
// The name (buffer of HTTP_URL_NAME_MAX bytes) made a file name in place:
// decoded, the part after its last '/', cut at ';', ext appended unless it
// already ends in it. 1, or 0 for an empty result.
i32 http_url_make_file_name(char *name, const char *ext);

// Another spelling of a path: the modes that follow *mode (1 decode, 2 escape,
// 3 decode + GBK to UTF-8 + escape, 4 the same unescaped, 5 decode + UTF-8 to
// GBK + escape, 6 the same unescaped, 7 decode + Big5 to UTF-8 + escape, 8 the
// same unescaped) are tried in the usual order and the first that applies is
// written to out; *mode becomes it. -1 with *mode 9 when none is left.
i32 http_url_convert_next_mode(const char *text, u32 len, char *out, u32 out_size, u32 *mode);
// One given mode; -1 when it does not apply.
i32 http_url_convert_by_mode(const char *text, u32 len, char *out, u32 out_size, u32 mode);
