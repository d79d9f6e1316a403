/*
 * Keeps the address records that FTP transfers work from. Creation checks the whole address before
 * it takes memory, so a refused one leaves nothing to release. Records come from a shared pool
 * when it exists and from the heap otherwise. A later change of directory is built on a copy and
 * replaces the address only when it is usable.
 */
#include "sources/ftp_resource.h"

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "sources/http_url.h"

#include <cstring>

namespace {

// Allocation and release both choose between pool and heap by this pointer, so it must not change
// between null and set while a resource is alive.
kx_slab *g_pool = nullptr;

bool has_control_byte(const char *text) {
    for (; *text; ++text)
        if ((u8)*text < 0x20 || *text == 0x7f) return true;
    return false;
}

} // namespace

i32 ftp_res_pool_create() {
    if (g_pool) return 0;
    return kx_slab_create(sizeof(ftp_resource), 32, 0, &g_pool);
}

void ftp_res_pool_destroy() {
    if (g_pool) kx_slab_destroy(g_pool);
    g_pool = nullptr;
}

i32 ftp_res_create(const char *url, u32 len, u32 origin, ftp_resource **out) {
    if (!out) return INVALID_ARGUMENT;
    if (!url || len == 0 || len >= URL_TEXT_MAX) return FTP_RES_BAD_ADDRESS;
    url_record parsed;
    if (url_parse(url, len, &parsed) != 0 || parsed.scheme != URL_SCHEME_FTP)
        return FTP_RES_BAD_ADDRESS;
    if (std::strchr(parsed.path, '?') || !parsed.file || parsed.file_len == 0 ||
        has_control_byte(parsed.user) || has_control_byte(parsed.password) ||
        has_control_byte(parsed.path))
        return FTP_RES_BAD_ADDRESS;
    void *item = nullptr;
    i32 rc = g_pool ? kx_slab_alloc(g_pool, &item) : kx_malloc(sizeof(ftp_resource), &item);
    if (rc != 0) return rc;
    auto *res = static_cast<ftp_resource *>(item);
    std::memset(res, 0, sizeof *res);
    http_url_copy(&res->url, &parsed);
    resource_init(&res->header, RESOURCE_TYPE_FTP);
    res->origin = origin;
    res->rest_supported = 1;
    *out = res;
    return 0;
}

// The caller's pointer is cleared at the end, so a second call through it returns FTP_RES_NOT_FTP.
i32 ftp_res_destroy(ftp_resource **res) {
    if (!res || !*res || (*res)->header.type != RESOURCE_TYPE_FTP) return FTP_RES_NOT_FTP;
    ftp_resource *r = *res;
    r->header.type = 0;
    if (g_pool)
        kx_slab_free(g_pool, r);
    else
        kx_free(r);
    *res = nullptr;
    return 0;
}

i32 ftp_res_get_file_name(ftp_resource *res, char *out, u32 size, bool fallback) {
    if (!res || !out || size == 0) return 0;
    out[0] = '\0';
    const url_record *u = &res->url;
    if (!u->file || (!u->known_ext && !fallback)) return 0;
    char name[URL_NAME_SIZE];
    u32 n = u->file_len < sizeof name - 1 ? u->file_len : (u32)sizeof name - 1;
    std::memcpy(name, u->file, n);
    name[n] = '\0';
    // A name that does not fit with its terminator is refused, not cut: a size of 8 takes at most
    // 7 characters. out then stays the empty string set above.
    if (!url_make_file_name(name, u->known_ext ? u->ext : nullptr) || !kx_file_name_valid(name) ||
        kx_strlen(name) >= size)
        return 0;
    kx_snprintf(out, size, "%s", name);
    return 1;
}

u32 ftp_res_rest_supported(ftp_resource *res) {
    return res ? res->rest_supported : 0;
}

i32 ftp_res_set_dir(ftp_resource *res, const char *dir) {
    char path[URL_PATH_MAX];
    // With "/pub/" and the file "a.zip" this gives "/pub/a.zip". The precision limits the copy to
    // file_len bytes.
    u32 n = (u32)kx_snprintf(path, sizeof path, "%s%.*s", dir, (int)res->url.file_len,
                             res->url.file ? res->url.file : "");
    if (n >= sizeof path) return -1;
    url_record copy;
    http_url_copy(&copy, &res->url);
    // The path may be refused or leave no file name, and in both cases the resource keeps its old
    // address.
    if (url_set_path(&copy, path, n) != 0 || !copy.file) return -1;
    http_url_copy(&res->url, &copy);
    return 0;
}
