// The torrent metainfo parser. The task manager runs its own instance on its
// own thread. This build carries no parser: the pools start and stop cleanly
// and every parse answers KX_NOT_AVAILABLE, so no torrent is ever accepted.
#pragma once

#include "base/kx_map.h"
#include "base/kx_types.h"

enum : i32 {
    BT_SEED_NOT_TORRENT = 15362,
    BT_SEED_BAD_INDEX = 15364,
    BT_SEED_BAD_MODE = 15368,
    BT_SEED_MISSING_UTF8_PATH = 15375,
    BT_SEED_BUFFER_TOO_SMALL = 15407,
    BT_SEED_ENTRY_INCOMPLETE = 15408,
};

struct bt_seed_file {
    u32 index;
    char *name;
    u32 name_len;
    char *path;
    u32 path_len;
    u64 offset;
    u64 size;
};

struct bt_seed {
    char title[248];
    u32 title_len;
    u64 total_size;
    u8 info_hash[20];
    kx_map files; // index -> bt_seed_file*
    u32 encoding; // 0 GBK, 1 UTF-8, 2 Big5
    u32 keep_pieces;
};

struct bencode_item;
typedef i32 (*bt_seed_file_callback)(bt_seed *seed, void *user, bencode_item *entry);

i32 bt_seed_get_title(bt_seed *seed, char **out);
u32 bt_seed_get_file_count(bt_seed *seed);
i32 bt_seed_get_file(bt_seed *seed, u32 index, bt_seed_file **out);
i32 bt_seed_get_info_hash(bt_seed *seed, u8 **out);
u64 bt_seed_get_total_size(bt_seed *seed);
u32 bt_seed_get_piece_length(bt_seed *seed);
i32 bt_seed_peek(const char *torrent_path, u32 encoding_mode, u32 *declared_encoding,
                 u32 *file_count, char *title, u32 *length);
i32 bt_seed_create(bt_seed **out, u32 encoding_mode, kx_map *selection);
i32 bt_seed_walk_files(bt_seed *seed, const char *torrent_path, bt_seed_file_callback cb,
                       void *user);
i32 torrent_read_file_entry(bt_seed *seed, bencode_item *entry, bt_seed_file *out);
i32 bt_seed_file_alloc(bt_seed_file **out);
void bt_seed_file_free(bt_seed_file *f);
void bt_seed_destroy(bt_seed *seed);
i32 bt_seed_pool_create();
i32 bt_seed_file_pool_create();
i32 bencode_item_pools_create();
void bt_seed_pool_destroy();
void bt_seed_file_pool_destroy();
void bencode_item_pools_destroy();
i32 bt_seed_module_uninit();
// The default text encoding of torrents (0..5); 15368 above 5.
i32 bt_seed_set_encoding_mode(u32 mode);
