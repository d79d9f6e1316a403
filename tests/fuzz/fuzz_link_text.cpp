// The browser helper's link text and the program's encoded link form come
// from outside: every record must stay within its buffers, and every text a
// record holds must be NUL-terminated within what was received.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/kx_mem.h"
#include "ui/app/link_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = kx_ui_mem_init() == 0;
    if (!ready || size > 8192) return 0;
    // As received over the socket: UTF-16 bytes.
    app_store_link_text(reinterpret_cast<const u16 *>(std::string((const char *)data, size).data()), (u32)size);
    link_record_free_list(app_parse_link_text());
    // As found in an address.
    std::string text((const char *)data, size);
    link_record rec{};
    u32 out = 0;
    app_parse_search_link(text.c_str(), (u32)text.size(), &rec, &out);
    if (rec.url != nullptr && std::strlen(rec.url) != out) __builtin_trap();
    if (rec.cid != nullptr && std::strlen(rec.cid) != LINK_CID_LENGTH) __builtin_trap();
    link_record_clear(&rec);
    char inner[LINK_DECODE_SIZE];
    app_decode_program_link(text.c_str(), (u32)text.size(), inner, sizeof inner);
    return 0;
}
