// Links reach the task manager from the user, the browser helper and search
// pages: the file name taken from any link must stay within its buffers and
// always be a whole, valid name.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/kx_file.h"
#include "taskmgr/ovk_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) return 0;
    std::string text((const char *)data, size);
    const char *name = ovk_file_name_from_url(text.c_str(), (u32)size);
    if (name) {
        if (strnlen(name, OVK_NAME_SIZE) >= OVK_NAME_SIZE) __builtin_trap();
        if (!kx_file_name_valid(name)) __builtin_trap();
    }
    u8 out[400];
    ovk_base64_decode(text.c_str(), (u32)(size < 511 ? size : 511), out, sizeof(out));
    char buf[OVK_NAME_SIZE];
    if (size < OVK_NAME_SIZE) {
        std::memcpy(buf, text.c_str(), size + 1);
        ovk_url_file_name(buf, ".txt");
        std::memcpy(buf, text.c_str(), size + 1);
        ovk_sanitize_file_name(buf, ".p|f");
        if (!kx_file_name_valid(buf)) __builtin_trap();
    }
    return 0;
}
