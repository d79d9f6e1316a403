// The three coordinate spaces of a BitTorrent task and the conversions
// between them:
// - stream bytes: every file of the torrent laid end to end in list order, as
//   the pieces and their SHA-1 hashes see them;
// - file units: one file on its own in data units (range.h), its last unit
//   possibly short;
// - task units: every file's units one after another, each file starting on a
//   unit boundary (a file's short last unit is padded up to a whole unit by
//   its "slack"). The dispatcher, the received and needed lists and the
//   piece store count in task units.
// The map is built once per task and read-only afterwards. Engine thread.
#pragma once

#include "base/kx_types.h"
#include "engine/range.h"

struct bt_seed;

enum : i32 {
    BT_MAP_NO_FILES = 15377,
    BT_MAP_BAD_RANGE = 15378,
    BT_MAP_NO_WHOLE_UNIT = 15387,
    BT_MAP_PAST_END = 15388,
    BT_MAP_NO_INNER_PIECE = 15401,
    BT_MAP_BAD_INDEX = 15364,
};

struct bt_file_map_item {
    u32 file_index;
    u64 offset; // in the stream
    u64 size;
    u32 first_unit; // task units of every file before it
    u32 slack;      // unit size - size % unit size, 0 for whole units
    u32 unit_count; // 0 for an empty file
    u32 selected;
};

struct bt_file_map {
    bt_file_map_item *items; // one per file of the torrent, by index
    u32 file_count;
    u32 piece_length;
    u32 last_piece_length;
    u32 piece_count;
    u64 total_size; // the stream's length
    u32 unit_size;
    u32 total_units;
};

// A byte range of the stream.
struct bt_byte_range {
    u64 offset;
    u64 length;
};

// What a file gives to build the map.
struct bt_file_map_src {
    u64 offset;
    u64 size;
};

// One part of a task range, cut at file ends.
struct bt_task_part {
    u32 file_index;
    u32 first_unit; // task units
    u32 unit_count;
};

// One part of a stream range inside one non-empty file.
struct bt_stream_part {
    u32 file_index;
    u32 first_unit;  // in the file
    u32 unit_count;  // units the part touches
    u64 file_offset; // byte offset of the part in the file
    u64 length;      // bytes of the part
    u64 unit_span;   // bytes of the touched units, cut at the file's end
    u32 not_selected;
};

enum : u32 { BT_SPAN_BY_UNIT = 0, BT_SPAN_BY_BYTE = 1 };

// From plain sizes and offsets (count files, stream of total bytes). 15378
// for a piece length or unit size of 0, or task units or pieces that do not
// fit 32 bits; 15377 without files; 1025.
i32 bt_file_map_build(bt_file_map *map, const bt_file_map_src *files, u32 count, u64 total,
                      u32 piece_length, u32 unit_size, const u32 *selected, u32 selected_count);
// From a loaded seed with the engine's unit size.
i32 bt_file_map_init(bt_file_map *map, bt_seed *seed, const u32 *selected, u32 selected_count);
void bt_file_map_free(bt_file_map *map);

i32 bt_file_map_get_task_range(const bt_file_map *map, u32 index, range *out);
i32 bt_file_map_get_size(const bt_file_map *map, u32 index, u64 *out);
// key BT_SPAN_BY_UNIT or BT_SPAN_BY_BYTE: the first file whose key is the last
// not above start, and the last whose key is below start + length.
i32 bt_file_map_find_span(const bt_file_map *map, u64 start, u64 length, u32 key, u32 *first,
                          u32 *last);

i32 bt_file_range_to_task_range(const bt_file_map *map, u32 index, const range *in, range *out);
i32 bt_task_range_to_file_range(const bt_file_map *map, u32 index, const range *in, range *out);
i32 bt_task_range_to_file(const bt_file_map *map, const range *in, u32 *index, range *out);
i32 bt_task_range_to_stream(const bt_file_map *map, const range *in, bt_byte_range *out);
i32 bt_task_range_to_pieces(const bt_file_map *map, const range *in, u32 *first, u32 *last);
// The whole task units inside a stream range.
i32 bt_stream_range_to_task_range(const bt_file_map *map, const bt_byte_range *in, range *out);
// The task units that cover a stream range.
i32 bt_stream_range_to_task_range_cover(const bt_file_map *map, const bt_byte_range *in,
                                        range *out);
i32 bt_piece_to_task_range(const bt_file_map *map, u32 piece, range *out);
bt_byte_range bt_piece_byte_range(const bt_file_map *map, u32 piece);
i32 bt_file_map_inner_pieces(const bt_file_map *map, u32 index, u32 *first, u32 *last);
i32 bt_file_map_overlapping_pieces(const bt_file_map *map, u32 index, u32 *first, u32 *last);
// Parts in a kx_malloc array the caller frees with kx_free (null when none).
i32 bt_task_range_split(const bt_file_map *map, const range *in, bt_task_part **parts,
                        u32 *count);
i32 bt_stream_range_split(const bt_file_map *map, const bt_byte_range *in, bt_stream_part **parts,
                          u32 *count);
