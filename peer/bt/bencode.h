// Bencode decoder over a small window of a torrent file, and the metainfo
// extraction that fills a seed record from the decoded tree.
//
// A parser belongs to one parse on one thread; everything it needs (window,
// file, hash context, item pools) hangs off the parser or the seed module it was
// made for, so the engine and the task manager each run their own without
// sharing anything. The window is the caller's; items come from the module's
// four pools and a decoded tree is freed with bencode_item_free.
//
// Hostile input: nesting is bounded (BENCODE_MAX_DEPTH), the items and string
// copies held at once are bounded (BENCODE_MEMORY_BUDGET: a torrent of empty
// lists would otherwise take about a hundred times its size), a byte string may
// not claim more bytes than the file still holds, integers are read byte by byte so
// that one straddling the window's edge parses, and only the root's "info" value
// is hashed and searched for file entries.
#pragma once

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_types.h"

struct bt_seed;
struct bt_seed_module;
struct kx_slab;

enum : i32 {
    BT_TORRENT_NOT_FOUND = 15361,
    BT_TORRENT_MALFORMED = 15362,
    BT_TORRENT_TOO_LARGE = 15363,
    BT_TORRENT_READ_FAILED = 15367,
    BT_GBK_TO_UTF8_FAILED = 15369,
    BT_GBK_TO_BIG5_REFUSED = 15370,
    BT_UTF8_TO_GBK_FAILED = 15371,
    BT_UTF8_TO_BIG5_FAILED = 15372,
    BT_BIG5_TO_GBK_REFUSED = 15373,
    BT_BIG5_TO_UTF8_FAILED = 15374,
    BT_MISSING_UTF8_NAME = 15375,
    BT_WINDOW_TOO_SMALL = 15407,
};

enum : u32 {
    BENCODE_MIN_WINDOW = 16,
    BENCODE_MAX_DEPTH = 64,      // deeper nesting is refused as malformed
    BENCODE_ITEMS_PER_SLAB = 50,
    // Bytes of items and string copies a pool set holds at once; beyond it a
    // parse fails with BT_TORRENT_TOO_LARGE. A real torrent's tree, whose file
    // entries are handed over and freed as they come, stays far below it.
    BENCODE_MEMORY_BUDGET = 16u << 20,
    // File entries (padding files included) one torrent may hold; one more
    // fails the parse with BT_TORRENT_TOO_LARGE as soon as it is met. Every
    // file of a torrent is kept once parsed (the engine's seed and file map,
    // the task manager's summary), so the count bounds what a parse leaves
    // behind as well as how long it runs.
    BENCODE_MAX_FILE_ENTRIES = 1u << 17,
};

// Text encodings of a torrent.
enum : u32 { BT_TEXT_GBK = 0, BT_TEXT_UTF8 = 1, BT_TEXT_BIG5 = 2 };

enum : u32 { BENCODE_INT = 0, BENCODE_STR = 1, BENCODE_LIST = 2, BENCODE_DICT = 3 };

struct bencode_parser;
struct bencode_pools;

struct bencode_item {
    u32 kind;
    bencode_pools *pools;
    u32 encoded_len; // bytes from the first marker to the last (u32: a torrent is below 4 GiB)
    // integer
    u64 value;
    // byte string: a NUL-terminated copy (null while skipped) and its length
    char *data;
    u32 len;
    // list
    kx_list list;
    // dictionary: key item -> value item, ordered byte-wise by key text
    kx_map dict;
    u32 holds_length;
};

// The four item pools of one module instance.
struct bencode_pools {
    kx_slab *slab[4];
    u64 held; // bytes of the live items and their string copies
    u32 max_file_entries; // BENCODE_MAX_FILE_ENTRIES unless a test lowers it
};

i32 bencode_item_pools_create(bencode_pools *pools);
void bencode_item_pools_destroy(bencode_pools *pools);

// Called with each file entry (a dictionary holding "length" inside a list of the
// root's "info" value) while the root is decoded; a non-zero result ends the parse.
typedef i32 (*bencode_file_callback)(bt_seed *seed, void *user, bencode_item *entry);

i32 bencode_parser_create(bencode_pools *pools, u8 *window, u32 window_size, u32 unused,
                          bencode_parser **out);
i32 bencode_parser_open_file(bencode_parser *p, const char *path);
// Decodes from bytes the caller keeps alive for the parse instead of a file.
i32 bencode_parser_open_memory(bencode_parser *p, const u8 *data, u32 len);
u64 bencode_parser_file_size(const bencode_parser *p);
i32 bencode_parser_enable_info_hash(bencode_parser *p);
void bencode_parser_set_keep_pieces(bencode_parser *p, u32 flag);
void bencode_parser_set_drop_files(bencode_parser *p, u32 flag);
void bencode_parser_set_file_callback(bencode_parser *p, bencode_file_callback cb, bt_seed *seed,
                                      void *user);
// File entries met so far (padding files not counted), plus 1 when the root's
// "info" holds "length" itself.
u32 bencode_parser_file_count(const bencode_parser *p);
i32 bencode_decode(bencode_parser *p, bencode_item **out);
i32 bencode_parser_finish_info_hash(bencode_parser *p, u8 *out20);
void bencode_parser_destroy(bencode_parser *p);

void bencode_item_free(bencode_item *item);
// The value under key, or null; INVALID_ARGUMENT for a null dictionary.
i32 bencode_dict_find(bencode_item *dict, const char *key, bencode_item **value);
// A padding file of an aligned torrent: "attr" holding 'p', or the conventional
// "_____padding_file" name. Such files fill the byte stream and are never offered.
bool bencode_entry_is_padding(bencode_item *entry);
