// The piece store's range file lives in the download folder and may be cut
// short or damaged: the reader must take any bytes without reading past them,
// and a store it accepts must be sound (every stored unit a boundary unit,
// one record per stored unit, every slot below the counter).
#include <cstdint>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "engine/range.h"
#include "peer/bt/bt_tmpfile.h"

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
    bt_tmpfile t;
    if (bt_tmpfile_init(&t, "/nonexistent/", "X.tmp", 16384) != 0) __builtin_trap();
    if (bt_tmpfile_parse(&t, data, (u32)size) == 0) {
        if (!range_list_is_include_list(&t.boundary, &t.stored)) __builtin_trap();
        if (range_list_unit_count(&t.stored) != t.slots.set.count) __builtin_trap();
        for (range_node *n = t.stored.head; n; n = n->next)
            for (u32 u = n->index; u < n->index + n->num; ++u) {
                i64 slot = bt_tmpfile_slot_of(&t, u);
                if (slot < 0 || (u64)slot >= t.slot_counter) __builtin_trap();
            }
        u8 *out = nullptr;
        u32 len = 0;
        if (bt_tmpfile_image(&t, &out, &len) == 0) {
            bt_tmpfile again;
            bt_tmpfile_init(&again, "/nonexistent/", "X.tmp", 16384);
            if (bt_tmpfile_parse(&again, out, len) != 0) __builtin_trap();
            bt_tmpfile_clear(&again);
            kx_free(out);
        }
    }
    bt_tmpfile_clear(&t);
    return 0;
}
