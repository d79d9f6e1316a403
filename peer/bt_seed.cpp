/*
 * Gives fixed answers for the torrent interface. Calls that would build an object return an error,
 * the getters with data read a record the caller already holds, and set-up and teardown keep no
 * state. Nothing here allocates.
 */
#include "peer/bt_seed.h"

// The pointer handed out is the array inside the record, so it lives only as long as the seed. A
// null seed gives null and still returns 0.
i32 bt_seed_get_title(bt_seed *seed, char **out) {
    *out = seed ? seed->title : nullptr;
    return 0;
}

u32 bt_seed_get_file_count(bt_seed *) {
    return 0;
}

i32 bt_seed_get_file(bt_seed *, u32, bt_seed_file **out) {
    if (out) *out = nullptr;
    return BT_SEED_BAD_INDEX;
}

i32 bt_seed_get_info_hash(bt_seed *seed, u8 **out) {
    *out = seed ? seed->info_hash : nullptr;
    return 0;
}

u64 bt_seed_get_total_size(bt_seed *seed) {
    return seed ? seed->total_size : 0;
}

u32 bt_seed_get_piece_length(bt_seed *) {
    return 0;
}

// A mode of 6 gives BT_SEED_BAD_MODE and 5 gives KX_NOT_AVAILABLE; neither writes an out
// parameter.
i32 bt_seed_peek(const char *, u32 mode, u32 *, u32 *, char *, u32 *) {
    return mode > 5 ? BT_SEED_BAD_MODE : KX_NOT_AVAILABLE;
}

i32 bt_seed_create(bt_seed **out, u32, kx_map *) {
    if (out) *out = nullptr;
    return KX_NOT_AVAILABLE;
}

i32 bt_seed_walk_files(bt_seed *, const char *, bt_seed_file_callback, void *) {
    return KX_NOT_AVAILABLE;
}

i32 torrent_read_file_entry(bt_seed *, bencode_item *, bt_seed_file *) {
    return KX_NOT_AVAILABLE;
}

i32 bt_seed_file_alloc(bt_seed_file **out) {
    if (out) *out = nullptr;
    return KX_NOT_AVAILABLE;
}

void bt_seed_file_free(bt_seed_file *) {}

void bt_seed_destroy(bt_seed *) {}

i32 bt_seed_pool_create() {
    return 0;
}

i32 bt_seed_file_pool_create() {
    return 0;
}

i32 bencode_item_pools_create() {
    return 0;
}

void bt_seed_pool_destroy() {}

void bt_seed_file_pool_destroy() {}

void bencode_item_pools_destroy() {}

i32 bt_seed_module_uninit() {
    return 0;
}

i32 bt_seed_set_encoding_mode(u32 mode) {
    return mode > 5 ? BT_SEED_BAD_MODE : 0;
}
