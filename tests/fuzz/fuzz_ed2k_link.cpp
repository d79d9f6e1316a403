// ed2k links come from web pages and the user: whatever the text, a parse
// either fails or leaves a name that is a file name inside the folder, a size
// within the link limits, part hashes of whole 16-byte entries and a source
// address that fits its field; nothing leaks.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_mem.h"
#include "peer/emule/ed2k_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        kx_mem_init_default();
        kx_list_pool_init();
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    std::string text((const char *)data, size);
    ed2k_link link{};
    i32 rc = ed2k_parse_link(text.data(), &link);
    if (rc == 0) {
        if (strnlen(link.name, ED2K_NAME_SIZE) >= ED2K_NAME_SIZE) __builtin_trap();
        if (!kx_file_name_valid(link.name)) __builtin_trap();
        if (link.size == 0 || link.size > ED2K_MAX_FILE_SIZE) __builtin_trap();
        if (link.part_hash_bytes % ED2K_HASH_SIZE) __builtin_trap();
        if ((link.part_hash_bytes != 0) != (link.part_hashes != nullptr)) __builtin_trap();
        if (strnlen(link.source_address, ED2K_SOURCE_ADDRESS_SIZE) >= ED2K_SOURCE_ADDRESS_SIZE)
            __builtin_trap();
    }
    ed2k_link_free(&link);
    return 0;
}
