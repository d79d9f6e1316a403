// The seed object: a parsed torrent held in memory (title, info hash, sizes,
// piece length and hashes, one entry per offered file), built by peek, create,
// set title and encoding, then load or walk.
//
// A bt_seed_module is one instance of the parser: its pools, window size and
// default text-encoding mode. The engine runs one on its thread
// (bt_seed_engine_module) and the task manager another on its own; a seed
// remembers the instance it came from and is used on that instance's thread only.
//
// Names and paths are checked after conversion: an element that is empty, "."
// or ".." refuses the torrent, and '/', '\' and ':' inside an element become '_'
// (by character, so a double-byte character's trail byte is left alone); so no
// torrent names a file outside its own folder. Padding files take their place in
// the byte stream but get no index and are never offered.
#pragma once

#include "base/kx_map.h"
#include "base/kx_types.h"
#include "peer/bt/bencode.h"

enum : i32 {
    BT_SEED_NOT_TORRENT = BT_TORRENT_MALFORMED,
    BT_SEED_BAD_INDEX = 15364,
    BT_SEED_BAD_MODE = 15368,
    BT_SEED_MISSING_UTF8_PATH = BT_MISSING_UTF8_NAME,
    BT_SEED_BUFFER_TOO_SMALL = BT_WINDOW_TOO_SMALL,
    BT_SEED_ENTRY_INCOMPLETE = 15408,
    // torrent_read_file_entry: a padding file; nothing was filled in.
    BT_SEED_PADDING_ENTRY = 1,
};

enum : u32 {
    BT_SEED_TITLE_SIZE = 248,
    BT_SEED_DIR_SIZE = 256,
    BT_SEED_DEFAULT_MODE = 1,
    BT_SEED_DEFAULT_WINDOW = 1024,
    // Bytes the file entries of one seed may keep (each entry's record, its
    // name and path, and a share for allocation and map overhead); beyond it
    // a load or walk fails with BT_TORRENT_TOO_LARGE. The callers keep about
    // as much again per file, so a torrent stays within a phone's memory.
    BT_SEED_KEPT_BUDGET = 16u << 20,
    BT_SEED_ENTRY_OVERHEAD = 32,
};

struct kx_slab;

struct bt_seed_module {
    bencode_pools items;
    kx_slab *seed_pool;
    kx_slab *file_pool;
    u32 default_mode; // 0..5
    u32 window_size;  // bytes of the decoder's window
    u64 kept_budget;  // BT_SEED_KEPT_BUDGET unless a test lowers it
};

struct bt_seed_file {
    u32 index;
    char *name; // last path element, NUL-terminated; null outside the selection
    u32 name_len;
    char *path; // title, "/", each directory and "/"; empty for a single file
    u32 path_len;
    u64 offset; // in the torrent's byte stream
    u64 size;
};

struct bt_seed {
    bt_seed_module *module;
    char title[BT_SEED_TITLE_SIZE]; // always NUL-terminated
    u32 title_len;
    u64 total_size; // sum of the offered files' lengths
    u32 file_count; // running index while files are read
    u64 torrent_size;
    u8 info_hash[20];
    kx_map files; // bt_seed_file (led by its index) -> bt_seed_file
    u32 encoding; // BT_TEXT_*
    u32 mode;     // 0..5
    u32 piece_length;
    u8 *pieces;
    u32 pieces_len;
    u32 *selection; // file indexes wanted, an ascending copy; null for all
    u32 selection_count;
    u64 kept_bytes; // charged against the module's kept_budget
    u64 next_offset; // byte-stream offset of the next file (padding included)
    u32 keep_pieces;
    u32 multi_file;
};

// ---- module ----

// Pools (seeds two per slab, entries one per slab, items 50 per slab), then the
// mode (15368 above 5) and window size; on failure nothing is left.
i32 bt_seed_module_init(bt_seed_module *m, u32 default_mode, u32 window_size);
i32 bt_seed_module_uninit(bt_seed_module *m);
i32 bt_seed_module_set_mode(bt_seed_module *m, u32 mode);
// The engine's own instance (engine thread only).
bt_seed_module *bt_seed_engine_module();
// The engine's default text-encoding mode of torrents (0..5); 15368 above 5.
i32 bt_seed_set_encoding_mode(u32 mode);

// ---- building ----

// Light parse: declared encoding, number of offered files and the title (its
// length in *length; 1424 when it does not fit below *length).
i32 bt_seed_peek(bt_seed_module *m, const char *torrent_path, u32 encoding_mode,
                 u32 *declared_encoding, u32 *file_count, char *title, u32 *length);
// A zeroed seed; 15368 for a mode above 5 (the seed is still handed out).
// selection (count indexes, copied and sorted) limits which entries get names.
i32 bt_seed_create(bt_seed_module *m, bt_seed **out, u32 encoding_mode, const u32 *selection,
                   u32 selection_count);
// At most 247 bytes, cut at a character boundary, always terminated.
void bt_seed_set_title(bt_seed *seed, const char *text, u32 length);
void bt_seed_set_text_encoding(bt_seed *seed, u32 encoding);
void bt_seed_set_keep_pieces(bt_seed *seed, u32 flag);
// Full parse: every offered file becomes an entry of the seed's map.
i32 bt_seed_load_files(bt_seed *seed, const char *torrent_path);
// Full parse handing each file entry to cb instead; then the info is read.
i32 bt_seed_walk_files(bt_seed *seed, const char *torrent_path, bencode_file_callback cb,
                       void *user);
// Fills out from one file entry and advances the seed's count and offsets;
// BT_SEED_PADDING_ENTRY (offsets advanced, nothing filled) for a padding file.
i32 torrent_read_file_entry(bt_seed *seed, bencode_item *entry, bt_seed_file *out);
i32 bt_seed_file_alloc(bt_seed_module *m, bt_seed_file **out);
void bt_seed_file_free(bt_seed_module *m, bt_seed_file *f);
void bt_seed_destroy(bt_seed *seed);

// One offered file's place on disk below the download folder.
struct bt_target_ref {
    const char *path;
    u32 path_len;
    const char *name;
    u32 name_len;
};
// True when two of the files would share a file on disk: the same path and
// name, or one's name is the other's temporary (".qv") or progress
// (".qv.cfg") file. Such files would take each other's data and progress.
bool bt_targets_collide(const bt_target_ref *files, u32 count);

// ---- getters ----

i32 bt_seed_get_title(bt_seed *seed, char **out);
u32 bt_seed_get_file_count(bt_seed *seed);
i32 bt_seed_get_file(bt_seed *seed, u32 index, bt_seed_file **out);
i32 bt_seed_get_file_path_name(bt_seed *seed, u32 index, char *path, u32 *path_size, char *name,
                               u32 *name_size);
i32 bt_seed_get_file_name(bt_seed *seed, u32 index, char *buf, u32 *size);
i32 bt_seed_get_file_full_path(bt_seed *seed, u32 index, char *buf, u32 *size, u64 *file_size);
i32 bt_seed_get_file_size(bt_seed *seed, u32 index, u64 *out);
i32 bt_seed_get_info_hash(bt_seed *seed, u8 **out);
u64 bt_seed_get_total_size(bt_seed *seed);
u32 bt_seed_get_piece_length(bt_seed *seed);
// Byte stream (padding included) over the piece length, rounded up; 0 without one.
u32 bt_seed_get_piece_count(bt_seed *seed);
i32 bt_seed_get_pieces(bt_seed *seed, u8 **out, u32 *length);
u32 bt_seed_is_multi_file(bt_seed *seed);

// ---- metainfo extraction (on a decoded tree, into a seed) ----

// Converts a byte string between BT_TEXT_* encodings into buf (size bytes with
// its NUL); 15362 for size 0, the conversion's own code when it fails or does
// not fit.
i32 torrent_convert_text(const bencode_item *item, u32 from, u32 to, char *buf, u32 size,
                         u32 *len);
void torrent_read_encoding(bt_seed *seed, bencode_item *root);
i32 torrent_read_name(bt_seed *seed, bencode_item *info);
i32 torrent_read_piece_length(bt_seed *seed, bencode_item *info);
i32 torrent_read_pieces(bt_seed *seed, bencode_item *info);
i32 torrent_add_single_file(bt_seed *seed, bencode_item *length);
i32 torrent_read_info(bt_seed *seed, bencode_item *root, bencode_parser *p);
