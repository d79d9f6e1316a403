// Names from links. Each step works on a bounded copy, so a hostile link can
// neither overrun a buffer nor leave a name with a separator in it.
#include "taskmgr/ovk_link.h"

#include <cstring>

#include "base/kx_codec.h"
#include "base/kx_str.h"

namespace {

const char OWN_SCHEME[] = "brivane://";
const u32 OWN_SCHEME_LEN = sizeof(OWN_SCHEME) - 1;
const char REFUSED[] = "<>/\\|:\"*?";
const char UNKNOWN_NAME[] = "UNKNOWN_FILE_NAME";
const u32 URL_NAME_MAX = 248; // a decoded name is cut to this many bytes

// Copies text[0, len) into name (OVK_NAME_SIZE bytes), cut to
// OVK_LINK_NAME_MAX bytes.
void take_name(char *name, const char *text, u32 len) {
    if (len > OVK_LINK_NAME_MAX) len = OVK_LINK_NAME_MAX;
    std::memcpy(name, text, len);
    name[len] = '\0';
}

i32 hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// name in place: percent-decoded; the text from its last '/' on when that is
// longer than 2 characters; at most URL_NAME_MAX bytes; cut at the first ';'.
// False for an empty name.
bool url_file_name(char *name) {
    if (name[0] == '\0') return false;
    char decoded[OVK_NAME_SIZE] = {};
    u32 n = 0;
    for (const char *p = name; *p && n + 1 < sizeof decoded; ++p) {
        i32 hi = p[0] == '%' ? hex_value(p[1]) : -1;
        i32 lo = hi >= 0 ? hex_value(p[2]) : -1;
        if (lo >= 0) {
            decoded[n++] = (char)(hi * 16 + lo);
            p += 2;
        } else {
            decoded[n++] = *p;
        }
    }
    const char *from = decoded;
    const char *slash = std::strrchr(decoded, '/');
    if (slash && std::strlen(slash) > 2) from = slash;
    u32 len = (u32)strnlen(from, URL_NAME_MAX);
    std::memmove(name, from, len);
    name[len] = '\0';
    if (char *semi = std::strchr(name, ';')) *semi = '\0';
    return true;
}

bool name_is_valid(const char *name) {
    return std::strpbrk(name, REFUSED) == nullptr;
}

// Every refused character becomes '_'; an empty name becomes UNKNOWN_NAME.
void sanitize(char *name) {
    for (char *p = name; *p; ++p)
        if (std::strchr(REFUSED, *p)) *p = '_';
    if (name[0] == '\0') std::memcpy(name, UNKNOWN_NAME, sizeof UNKNOWN_NAME);
}

// The address inside an own link: the body's Base64 decoded, less the two
// characters wrapped around it at each end. False when there is no room for
// those four.
bool unwrap_own_link(const char *body, u32 len, char *out) {
    char text[OVK_LINK_MAX + 1];
    std::memcpy(text, body, len);
    text[len] = '\0';
    char bytes[OVK_LINK_MAX + 4] = {};
    if (kx_base64_decode(text, bytes, sizeof bytes - 1) != 0) return false;
    u32 n = (u32)std::strlen(bytes);
    if (n < 4) return false;
    std::memcpy(out, bytes + 2, n - 4);
    out[n - 4] = '\0';
    return true;
}

// The name of an ed2k link ("ed2k://|file|name|size|hash|/"): the text 9
// characters after the "://" up to the next '|'.
bool ed2k_name(const char *sep, char *name) {
    if (!std::strstr(sep + 3, "|file|") || std::strlen(sep) < 9) return false;
    const char *start = sep + 9;
    const char *bar = std::strchr(start, '|');
    if (!bar) return false;
    take_name(name, start, (u32)(bar - start));
    return true;
}

// The name of an HTTP or FTP link: the text after the last '/' (the query
// left out) when it has 2 characters or more, else the host without user
// information and port.
void address_name(const char *sep, char *name) {
    const char *rest = sep + 3;
    u32 len = (u32)std::strcspn(rest, "?");
    const char *slash = nullptr;
    for (u32 i = 0; i < len; ++i)
        if (rest[i] == '/') slash = rest + i;
    if (slash && rest + len - slash - 1 >= 2) {
        take_name(name, slash + 1, (u32)(rest + len - slash - 1));
        return;
    }
    u32 host_len = (u32)std::strcspn(rest, "/");
    if (host_len > len) host_len = len;
    const char *host = rest;
    for (u32 i = 0; i < host_len; ++i)
        if (rest[i] == '@') host = rest + i + 1;
    u32 n = (u32)(rest + host_len - host);
    for (u32 i = n; i-- > 0;) {
        if (host[i] == ':') {
            n = i;
            break;
        }
    }
    take_name(name, host, n);
}

} // namespace

char *ovk_file_name_from_url(const char *link, u32 len) {
    thread_local char result[OVK_NAME_SIZE];
    if (!link || len == 0 || len > OVK_LINK_MAX) return nullptr;
    char text[OVK_LINK_MAX + 1];
    std::memcpy(text, link, len);
    text[len] = '\0';
    if (len >= OWN_SCHEME_LEN && std::strncmp(text, OWN_SCHEME, OWN_SCHEME_LEN) == 0 &&
        !unwrap_own_link(link + OWN_SCHEME_LEN, len - OWN_SCHEME_LEN, text))
        return nullptr;
    const char *sep = std::strstr(text, "://");
    if (!sep) return nullptr;
    if (std::strncmp(text, "ed2k://", 7) == 0) {
        if (!ed2k_name(sep, result)) return nullptr;
    } else {
        address_name(sep, result);
    }
    // A name that is empty after decoding (";x") is cleaned like a bad one.
    if (!url_file_name(result) || result[0] == '\0' || !name_is_valid(result)) sanitize(result);
    return result;
}
