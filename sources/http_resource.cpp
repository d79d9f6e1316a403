/*
 * Builds, updates and frees the record of one HTTP or HTTPS address. Creation parses the address,
 * takes a zeroed record from a pool or the plain allocator, and keeps the referer only when it may
 * be sent. Redirects are resolved against the current target, and that target also decides which
 * host a cookie line belongs to. The file name is then worked out from the hint, the redirect
 * target or the resource's own address.
 */
#include "sources/http_resource.h"

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"

#include <cstring>

namespace {

// Null means no pool: records then come from kx_malloc. Create and destroy both choose by this
// pointer, so it must not change between null and set while a record is alive.
kx_slab *g_pool = nullptr;

// A NUL-terminated copy of len bytes from kx_malloc, or null.
char *copy_text(const char *text, u32 len, u32 extra) {
    // The extra bytes lie behind the terminator and are left unset; the cookie setter uses two of
    // them for its line end.
    void *p = nullptr;
    if (kx_malloc(len + extra + 1, &p) != 0) return nullptr;
    std::memcpy(p, text, len);
    static_cast<char *>(p)[len] = '\0';
    return static_cast<char *>(p);
}

void free_text(char **text) {
    if (*text) kx_free(*text);
    *text = nullptr;
}

// 1 when host ends with the suffix held by the setting (empty: never).
bool in_own_domain(const char *host, const char *setting) {
    char suffix[KX_CFG_TEXT_MAX] = "";
    kx_cfg_get_string(setting, suffix);
    u32 s = kx_strlen(suffix), h = kx_strlen(host);
    // Compares only the tail, ignoring case: for "cdn.example.com" (15) and the suffix
    // "example.com" (11) the comparison starts at index 4.
    return s > 0 && h >= s && kx_stricmp(host + h - s, suffix) == 0;
}

} // namespace

i32 http_res_pool_create() {
    if (g_pool) return 0;
    return kx_slab_create(sizeof(http_resource), 10, 0, &g_pool);
}

void http_res_pool_destroy() {
    if (g_pool) kx_slab_destroy(g_pool);
    g_pool = nullptr;
}

i32 http_res_create(const char *url, u32 url_len, const char *referer, u32 referer_len,
                    u32 origin, http_resource **out) {
    if (!out) return INVALID_ARGUMENT;
    if (!url || url_len == 0 || url_len >= HTTP_URL_TEXT_MAX) return HTTP_RES_BAD_ADDRESS;
    http_url parsed;
    if (http_url_parse(url, url_len, &parsed) != 0) return HTTP_RES_BAD_ADDRESS;
    if (parsed.scheme != HTTP_URL_SCHEME_HTTP && parsed.scheme != HTTP_URL_SCHEME_HTTPS)
        return HTTP_RES_BAD_ADDRESS;
    void *item = nullptr;
    i32 rc = g_pool ? kx_slab_alloc(g_pool, &item) : kx_malloc(sizeof(http_resource), &item);
    if (rc != 0) return rc;
    auto *res = static_cast<http_resource *>(item);
    // The zeroed record gives every owned pointer a null start, which the setters and the destroy
    // function rely on when they free the old value.
    std::memset(res, 0, sizeof *res);
    http_url_copy(&res->url, &parsed);
    // A referer that is too long, unparsable or inside an own domain is dropped without failing
    // the creation; so is one whose copy finds no memory.
    if (referer && referer_len > 0 && referer_len < HTTP_URL_TEXT_MAX) {
        http_url ref;
        if (http_url_parse(referer, referer_len, &ref) == 0 &&
            !in_own_domain(ref.host, "http_resource.own_domain_1") &&
            !in_own_domain(ref.host, "http_resource.own_domain_2"))
            res->referer = copy_text(referer, referer_len, 0);
    }
    resource_init(&res->header, RESOURCE_TYPE_HTTP);
    res->origin = origin;
    // Range support and keep-alive are assumed from the start, so these two fields must be set
    // after the zeroing.
    res->accepts_ranges = 1;
    res->keep_alive = 1;
    *out = res;
    return 0;
}

// Strings and redirect are freed and nulled first, so nothing is freed twice if the record itself
// cannot be released; the caller's pointer is cleared only when that release succeeds.
void http_res_destroy(http_resource **res) {
    if (!res || !*res) return;
    http_resource *r = *res;
    free_text(&r->cookie);
    free_text(&r->referer);
    free_text(&r->name_hint);
    if (r->redirect) kx_free(r->redirect);
    r->redirect = nullptr;
    i32 rc = g_pool ? kx_slab_free(g_pool, r) : kx_free(r);
    if (rc == 0) *res = nullptr;
}

http_url *http_res_get_url(http_resource *res) {
    return res && res->url.host[0] ? &res->url : nullptr;
}
http_url *http_res_get_redirect(http_resource *res) {
    return res ? res->redirect : nullptr;
}
// Needs a non-null res, unlike the getters around it. A returned redirect pointer is invalid once
// the redirect is cleared.
http_url *http_res_get_target(http_resource *res) {
    return res->redirect ? res->redirect : &res->url;
}
const char *http_res_get_referer(http_resource *res) {
    return res ? res->referer : nullptr;
}
const char *http_res_get_cookie(http_resource *res) {
    return res ? res->cookie : nullptr;
}
const char *http_res_cookie_for(http_resource *res, const char *host) {
    if (!res || !res->cookie || !host) return nullptr;
    // After a redirect to another host this gives null, so the cookie stays with the host it was
    // set for.
    return kx_stricmp(res->cookie_host, host) == 0 ? res->cookie : nullptr;
}
u32 http_res_accepts_ranges(http_resource *res) {
    return res ? res->accepts_ranges : 0;
}

i32 http_res_set_redirect(http_resource *res, const char *location, u32 len) {
    if (!res || !location || len == 0) return HTTP_RES_BAD_LOCATION;
    http_url target;
    // Resolved into a local record because the base may be the very redirect about to be
    // overwritten. A relative Location thus follows the previous hop, and a failure leaves the old
    // target in place.
    if (http_url_resolve(http_res_get_target(res), location, len, &target) != 0)
        return HTTP_RES_BAD_LOCATION;
    if (!res->redirect) {
        void *p = nullptr;
        i32 rc = kx_malloc(sizeof(http_url), &p);
        if (rc != 0) return rc;
        res->redirect = static_cast<http_url *>(p);
    }
    http_url_copy(res->redirect, &target);
    return 0;
}

void http_res_clear_redirect(http_resource *res) {
    if (res->redirect) kx_free(res->redirect);
    res->redirect = nullptr;
}

i32 http_res_set_name_hint(http_resource *res, const char *text, u32 len) {
    if (!res || !text) return INVALID_ARGUMENT;
    if (len > HTTP_RES_NAME_HINT_MAX) len = HTTP_RES_NAME_HINT_MAX;
    // Copied before the old hint is freed, so running out of memory keeps the old one.
    char *copy = copy_text(text, len, 0);
    if (!copy) return OUT_OF_MEMORY;
    free_text(&res->name_hint);
    res->name_hint = copy;
    return 0;
}

i32 http_res_set_cookie(http_resource *res, const char *line, u32 len) {
    if (!res) return INVALID_ARGUMENT;
    // The old cookie goes first: any later return without a new line leaves the resource with no
    // cookie, and a text not starting with "Cookie:" still returns 0.
    free_text(&res->cookie);
    res->cookie_host[0] = '\0';
    if (!line || len == 0 || len < 7 || std::memcmp(line, "Cookie:", 7) != 0) return 0;
    // A line that carries its own line breaks could add headers: cut there.
    u32 n = 0;
    while (n < len && line[n] != '\r' && line[n] != '\n' && line[n] != '\0') ++n;
    char *copy = copy_text(line, n, 2);
    if (!copy) return OUT_OF_MEMORY;
    // Three bytes, to include the terminator: "Cookie: a=1" has n = 11, so CR LF land at 11 and 12
    // and the NUL at 13, the last of the 14 bytes allocated.
    std::memcpy(copy + n, "\r\n", 3);
    res->cookie = copy;
    kx_snprintf(res->cookie_host, sizeof res->cookie_host, "%s", http_res_get_target(res)->host);
    return 0;
}

// Tries names with a known extension first; only with fallback does it accept any name. An
// existing hint shuts out the names from the addresses in both rounds.
i32 http_res_get_file_name(http_resource *res, char *out, u32 size, bool fallback) {
    if (!res || !out || size == 0) return 0;
    out[0] = '\0';
    char name[HTTP_URL_NAME_MAX];
    auto finish = [&](const char *ext) {
        if (!http_url_make_file_name(name, ext) || !kx_file_name_valid(name)) return 0;
        // The terminator needs room too, so a name of exactly size characters is refused and out
        // stays empty.
        if (kx_strlen(name) >= size) return 0;
        kx_snprintf(out, size, "%s", name);
        return 1;
    };
    auto piece = [&](const char *text, u32 len) {
        if (len >= sizeof name) len = sizeof name - 1;
        std::memcpy(name, text, len);
        name[len] = '\0';
    };
    const http_url *own = &res->url;
    if (res->name_hint) {
        const char *dot = std::strrchr(res->name_hint, '.');
        char probe[HTTP_URL_NAME_MAX];
        char ext[16] = "";
        kx_snprintf(probe, sizeof probe, "%s", dot ? dot : "");
        if (dot && http_url_has_known_extension(probe, ext)) {
            piece(res->name_hint, kx_strlen(res->name_hint));
            // Replaces whatever the lookup left in ext with the hint's own ending, dot included,
            // cut to 15 characters.
            kx_snprintf(ext, sizeof ext, "%s", dot);
            if (finish(ext)) return 1;
        }
    } else {
        const http_url *r = res->redirect;
        // When the own address carries a query and the redirect leads to a plain file with a known
        // extension, the redirect's name wins. If that name is then refused, the own name gets its
        // turn only in the fallback.
        if (own->has_query && r && r->file && !r->has_query && r->known_ext) {
            piece(r->file, r->file_len);
            if (finish(r->ext)) return 1;
        } else if (own->file && own->known_ext) {
            piece(own->file, own->file_len);
            if (finish(own->ext)) return 1;
        }
    }
    if (!fallback) return 0;
    if (res->name_hint)
        piece(res->name_hint, kx_strlen(res->name_hint));
    else if (own->file)
        piece(own->file, own->file_len);
    else
        kx_snprintf(name, sizeof name, "%s.html", own->host);
    // Here the name goes through without an extension to go with it, but it must still pass the
    // same validity and size checks.
    return finish(nullptr);
}
