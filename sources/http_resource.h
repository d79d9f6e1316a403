// An HTTP or HTTPS server resource: one address a task's file can come from
// (the task's own address, a mirror or CDN address, or one request of the
// engine's small HTTP service), what its replies taught (file size, range
// support, keep-alive), the referer and cookie line it sends, the current
// redirect target and a file-name hint.
//
// Ownership: the connect manager creates and destroys it; the resource owns
// its four strings and its redirect record. HTTP pipes read and update it.
// Engine thread only.
#pragma once

#include "base/kx_types.h"
#include "engine/resource.h"
#include "sources/http_url.h"

enum : i32 {
    HTTP_RES_BAD_ADDRESS = 9223,
    HTTP_RES_BAD_LOCATION = 9237,
};

enum : u32 { HTTP_RES_NAME_HINT_MAX = 247 };

struct http_resource {
    resource header; // type 102
    url_record url;
    url_record *redirect; // null before the first redirect
    char *cookie;       // "Cookie: ...\r\n", or null
    char *referer;
    char *name_hint;
    u64 file_size; // 0 unknown
    u32 origin;
    u32 accepts_ranges;
    u32 keep_alive;
    u32 path_mode; // the path spelling that worked for url (0 none yet)
    // The host the cookie line belongs to; a request to another host carries none.
    char cookie_host[128];
    // The file's version as this server's replies name it: hashes of the
    // ETag and Last-Modified values (0 while none came), and a number that
    // grows whenever they change, so that a reply begun on an older version
    // is known when its data arrives.
    u64 etag_hash, date_hash;
    u32 version;
};

i32 http_res_pool_create();
void http_res_pool_destroy();

// 9223 for a missing, over-long (512 bytes or more), unparsable or non-http(s) address.
i32 http_res_create(const char *url, u32 url_len, const char *referer, u32 referer_len,
                    u32 origin, http_resource **out);
void http_res_destroy(http_resource **res);

url_record *http_res_get_url(http_resource *res);
url_record *http_res_get_redirect(http_resource *res);
// The address requests go to: the redirect target when there is one.
url_record *http_res_get_target(http_resource *res);
const char *http_res_get_referer(http_resource *res);
const char *http_res_get_cookie(http_resource *res);
// The cookie line when the request goes to host, else null.
const char *http_res_cookie_for(http_resource *res, const char *host);
u32 http_res_accepts_ranges(http_resource *res);
// Resolves the Location against the current target (RFC 3986) and makes it
// the redirect target. 9237 for a text that gives no usable address.
i32 http_res_set_redirect(http_resource *res, const char *location, u32 len);
void http_res_clear_redirect(http_resource *res);
i32 http_res_set_name_hint(http_resource *res, const char *text, u32 len);
// Keeps a line beginning with "Cookie:" (CR LF appended when missing) for the
// current target's host; anything else leaves the resource without a cookie.
i32 http_res_set_cookie(http_resource *res, const char *line, u32 len);
// 1 when a file name was written to out (size bytes), else 0.
i32 http_res_get_file_name(http_resource *res, char *out, u32 size, bool fallback);

// The two domain suffixes of the program's own services (settings
// "http_resource.own_domain_1" and "_2", empty by default): a referer into
// them is not sent.
