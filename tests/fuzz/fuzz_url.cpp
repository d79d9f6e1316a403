// Addresses come from users, pages, servers' redirects and hub replies: every
// entry of the URL utilities must take any bytes without reading or writing
// outside its buffers.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) return 0;
    std::string text((const char *)data, size); // NUL-terminated copy
    const char *t = text.c_str();
    u32 len = (u32)strlen(t);

    url_record rec;
    if (url_parse(t, len, &rec) == 0) {
        if (rec.file) {
            // dir and file must lie inside the record's own path.
            const char *end = rec.path + sizeof(rec.path);
            if (rec.file < rec.path || rec.file + rec.file_len > end) __builtin_trap();
        }
        if (rec.dir && rec.dir + rec.dir_len > rec.path + strlen(rec.path)) __builtin_trap();
        u32 half = len / 2 ? len / 2 : 1;
        url_set_path(&rec, t, half);
    }
    char out[URL_TEXT_MAX];
    url_normalize(t, out, sizeof(out));
    char name[URL_NAME_SIZE];
    url_make_name_from_url(t, len, name);
    if (len < URL_NAME_SIZE) {
        std::memcpy(name, t, len + 1);
        url_make_file_name(name, ".mp3");
    }
    u8 cid[20], gcid[20];
    u64 fsize = 0;
    url_parse_cid_link(t, len, cid, gcid, &fsize, name);

    char small[64];
    url_decode(t, small, sizeof(small));
    url_decode_unreserved(t, small, sizeof(small));
    url_escape(t, small, sizeof(small));
    url_get_charset_class(t, len);
    url_has_known_extension(t, small);
    u32 h;
    url_elf_hash(t, len, &h);
    for (int mode = 0; mode <= URL_MODE_BIG5_UTF8; ++mode) {
        int m = mode;
        url_convert_next_mode(t, len, out, sizeof(out), &m);
        url_convert_by_mode(t, len, small, sizeof(small), mode);
    }
    return 0;
}
