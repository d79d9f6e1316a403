// Progress files live beside downloads on the user's storage and may be cut
// short or damaged: both readers must take any bytes without reading past the
// file or the record's fields, and a record filled from them must be sound.
#include <cstdint>
#include <cstring>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "engine/file_info.h"
#include "engine/progress_file.h"
#include "engine/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool up = [] {
        kx_list_pool_init();
        kx_set_pool_init();
        kx_map_pool_init();
        kx_cfg_init();
        range_module_init();
        return true;
    }();
    (void)up;
    if (size > (1u << 16)) return 0;
    progress_file_written_size(data, (u32)size);
    file_info fi;
    file_info_init(&fi, nullptr);
    if (progress_file_apply(&fi, data, (u32)size)) {
        if (std::strlen(fi.name) > FILE_INFO_NAME_MAX) __builtin_trap();
        if (std::strlen(fi.url) > FILE_INFO_URL_MAX) __builtin_trap();
        for (u32 b = 0; b < fi.blocks.block_count; ++b)
            if (file_info_block_bit(&fi, b) && !file_info_block_range(&fi, b).num) __builtin_trap();
    }
    file_info_uninit(&fi);
    return 0;
}
