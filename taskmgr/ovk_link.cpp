// Names from links. Each step works on a bounded copy and cuts at a GBK
// character's boundary, so the result is always a whole, valid name.
#include "taskmgr/ovk_link.h"

#include <cstring>

#include "base/kx_codec.h"
#include "base/kx_file.h"
#include "base/kx_str.h"
#include "engine/url.h"

namespace {

// The longest prefix of text of at most max bytes that does not split a
// double-byte GBK character.
u32 gbk_prefix(const char *text, u32 max) {
    u32 i = 0;
    while (i < max && text[i]) {
        u8 c = (u8)text[i];
        u32 step = c >= 0x81 && c <= 0xFE && text[i + 1] ? 2 : 1;
        if (i + step > max) break;
        i += step;
    }
    return i;
}

// Copies text[0, len) into name (OVK_NAME_SIZE bytes), cut to
// OVK_LINK_NAME_MAX bytes.
void take_name(char *name, const char *text, u32 len) {
    char tmp[OVK_NAME_SIZE];
    if (len > OVK_NAME_SIZE - 1) len = OVK_NAME_SIZE - 1;
    std::memcpy(tmp, text, len);
    tmp[len] = '\0';
    u32 n = gbk_prefix(tmp, OVK_LINK_NAME_MAX);
    std::memcpy(name, tmp, n);
    name[n] = '\0';
}

// The address inside a "brivane://" link: the body's Base64 decoded, less the
// two characters wrapped around it at each end. False when there is no room
// for those four.
bool unwrap_own_link(const char *body, u32 len, char *out, u32 out_size) {
    u8 bytes[OVK_LINK_MAX];
    i32 n = ovk_base64_decode(body, len, bytes, sizeof(bytes));
    if (n < 4) return false;
    u32 keep = (u32)n - 4;
    if (keep > out_size - 1) return false;
    std::memcpy(out, bytes + 2, keep);
    out[keep] = '\0';
    return true;
}

// The name part of an ed2k link ("ed2k://|file|name|size|hash|/"); false when
// "|file|" or the '|' behind the name is missing.
bool ed2k_name(const char *sep, char *name) {
    if (!std::strstr(sep + 3, "|file|")) return false;
    if (std::strlen(sep) < 9) return false;
    const char *start = sep + 9;
    const char *bar = std::strchr(start, '|');
    if (!bar) return false;
    take_name(name, start, (u32)(bar - start));
    return true;
}

// The name of an HTTP or FTP link: the text after the last '/' (the query
// left out) when it has two characters or more, else the host without user
// information and port.
void address_name(const char *sep, char *name) {
    const char *rest = sep + 3;
    u32 len = (u32)std::strcspn(rest, "?");
    const char *slash = nullptr;
    for (u32 i = 0; i < len; ++i)
        if (rest[i] == '/') slash = rest + i;
    if (slash && (u32)(rest + len - slash - 1) >= 2) {
        take_name(name, slash + 1, (u32)(rest + len - slash - 1));
        return;
    }
    u32 host_len = (u32)std::strcspn(rest, "/");
    if (host_len > len) host_len = len;
    const char *host = rest;
    for (u32 i = 0; i < host_len; ++i) {
        if (rest[i] == '@') {
            host = rest + i + 1;
        }
    }
    host_len -= (u32)(host - rest);
    for (u32 i = host_len; i > 0; --i) {
        if (host[i - 1] == ':') {
            host_len = i - 1;
            break;
        }
    }
    take_name(name, host, host_len);
}

} // namespace

char *ovk_file_name_from_url(const char *link, u32 len) {
    static thread_local char result[OVK_NAME_SIZE];
    if (!link || len == 0 || len > OVK_LINK_MAX) return nullptr;
    char text[OVK_LINK_MAX + 1];
    u32 n = (u32)strnlen(link, len);
    std::memcpy(text, link, n);
    text[n] = '\0';
    static const char own[] = "brivane://";
    if (std::strncmp(text, own, sizeof(own) - 1) == 0) {
        char inner[OVK_LINK_MAX + 1];
        if (!unwrap_own_link(text + sizeof(own) - 1, n - (u32)(sizeof(own) - 1), inner, sizeof(inner)))
            return nullptr;
        std::memcpy(text, inner, sizeof(inner));
    }
    const char *sep = std::strstr(text, "://");
    if (!sep) return nullptr;
    char *name = result;
    if (std::strncmp(text, "ed2k://", 7) == 0) {
        if (!ed2k_name(sep, name)) return nullptr;
    } else {
        address_name(sep, name);
    }
    if (!ovk_url_file_name(name, nullptr) || !ovk_name_is_valid(name))
        ovk_sanitize_file_name(name, nullptr);
    return name;
}

i32 ovk_base64_decode(const char *text, u32 len, u8 *out, u32 out_size) {
    u32 n = 0;
    if (kx_base64_decode_len(text, len, out, out_size, &n) != 0) return -1;
    return (i32)n;
}

i32 ovk_percent_decode(const char *src, char *dst, u32 dst_size) {
    return url_decode(src, dst, dst_size);
}

i32 ovk_url_file_name(char *name, const char *extension) {
    if (!name || name[0] == '\0') return 0;
    if (strnlen(name, OVK_NAME_SIZE) >= OVK_NAME_SIZE) return 0;
    char decoded[OVK_NAME_SIZE];
    if (ovk_percent_decode(name, decoded, sizeof(decoded)) < 0) return 0;
    const char *from = decoded;
    const char *slash = std::strrchr(decoded, '/');
    if (slash && std::strlen(slash) > 2) from = slash;
    u32 len = gbk_prefix(from, 248);
    std::memmove(name, from, len);
    name[len] = '\0';
    return url_finish_file_name(name, OVK_NAME_SIZE, extension);
}

i32 ovk_name_is_valid(const char *name) {
    return kx_file_name_valid(name);
}

void ovk_sanitize_file_name(char *name, const char *extension) {
    if (!name) return;
    char ext[OVK_NAME_SIZE] = "";
    if (extension) take_name(ext, extension, (u32)strnlen(extension, OVK_NAME_SIZE - 1));
    name[OVK_NAME_SIZE - 1] = '\0';
    kx_sanitize_file_name(name, OVK_NAME_SIZE, ext);
}
