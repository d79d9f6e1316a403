// Torrent files come from anywhere: the decoder and the metainfo extraction must
// take any bytes without reading or writing outside their buffers, without deep
// recursion and without allocating more than the input could hold. The first
// byte picks the text-encoding mode, the rest is the torrent. The limits on
// file entries and on what they keep are lowered here, so that a short input
// with a long file list meets them as a huge torrent meets the real ones.
#include <cstdint>
#include <cstring>

#include "base/kx_list.h"
#include "base/kx_map.h"
#include "peer/bt/bt_seed.h"

static bt_seed_module g_module;

// Every file entry goes through the same reading as a load, then is dropped;
// no offered name may hold a separator or climb out of the folder.
static i32 on_entry(bt_seed *seed, void *, bencode_item *entry) {
    bt_seed_file *f = nullptr;
    if (bt_seed_file_alloc(seed->module, &f) != 0) return OUT_OF_MEMORY;
    i32 err = torrent_read_file_entry(seed, entry, f);
    if (err == 0 && f->name) {
        if (memchr(f->name, '/', f->name_len) || !strcmp(f->name, "..") || f->name_len == 0)
            __builtin_trap();
        if (strstr(f->path, "/../")) __builtin_trap();
    }
    bt_seed_file_free(seed->module, f);
    return err == BT_SEED_PADDING_ENTRY ? 0 : err;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        kx_set_pool_init();
        kx_map_pool_init();
        kx_list_pool_init();
        if (bt_seed_module_init(&g_module, 1, 1024) != 0) __builtin_trap();
        g_module.items.max_file_entries = 200;
        g_module.kept_budget = 16 << 10;
        ready = true;
    }
    if (size < 1 || size > 65536) return 0;
    u32 mode = data[0] % 6;
    u8 window[16];
    bencode_parser *p = nullptr;
    bt_seed *seed = nullptr;
    if (bencode_parser_create(&g_module.items, window, sizeof window, 0, &p) != 0) return 0;
    bt_seed_create(&g_module, &seed, mode, nullptr, 0);
    bt_seed_set_title(seed, "T", 1);
    bencode_parser_open_memory(p, data + 1, (u32)(size - 1));
    bencode_parser_enable_info_hash(p);
    bencode_parser_set_file_callback(p, on_entry, seed, nullptr);
    bencode_item *root = nullptr;
    i32 rc = bencode_decode(p, &root);
    if (rc == 0 && root->kind == BENCODE_DICT && torrent_read_info(seed, root, p) == 0) {
        if (seed->title[seed->title_len] != 0 || seed->title_len >= BT_SEED_TITLE_SIZE) __builtin_trap();
        bt_seed_get_piece_count(seed);
    }
    // Whatever ended the parse, the limits held.
    if (bencode_parser_file_count(p) > g_module.items.max_file_entries + 1) __builtin_trap();
    if (seed->kept_bytes > g_module.kept_budget) __builtin_trap();
    bencode_item_free(root);
    bencode_parser_destroy(p);
    bt_seed_destroy(seed);
    return 0;
}
