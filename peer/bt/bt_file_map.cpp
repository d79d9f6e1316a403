/*
 * Builds a table with one item per torrent file and uses it to turn file units, task units, stream
 * bytes and pieces into one another. bt_file_map_init gathers offsets and sizes from a seed and
 * hands them to bt_file_map_build, which numbers the units and fills the totals. Conversions that
 * are not given a file index find the files they touch with bt_file_map_find_span, then do
 * arithmetic on the items found. Going from units to bytes takes the slack out; going back rounds
 * to unit edges, inwards or outwards. A zeroed map has no files, so lookups by file on it fail.
 */
#include "peer/bt/bt_file_map.h"

#include <cstring>

#include "base/kx_mem.h"
#include "peer/bt/bt_seed.h"

namespace {

u64 key_of(const bt_file_map_item &it, u32 key) {
    return key == BT_SPAN_BY_UNIT ? it.first_unit : it.offset;
}

// The last item whose key is not above v (0 when none is).
u32 last_not_above(const bt_file_map *map, u64 v, u32 key) {
    // Keys must ascend over the items. An empty file shares its key with the file after it, and
    // the search settles on the last of equal keys: with first units 0, 3, 3, 5 and v = 3 it
    // returns item 2, passing over the empty item 1.
    u32 lo = 0, hi = map->file_count; // answer in [lo, hi)
    while (hi - lo > 1) {
        u32 mid = lo + (hi - lo) / 2;
        if (key_of(map->items[mid], key) <= v) lo = mid;
        else hi = mid;
    }
    return lo;
}

u64 file_end(const bt_file_map_item &it) {
    return it.offset + it.size;
}
// One past the file's last unit. The build keeps the running unit count within 32 bits, so this
// u32 sum cannot wrap.
u32 unit_end(const bt_file_map_item &it) {
    return it.first_unit + it.unit_count;
}

} // namespace

i32 bt_file_map_build(bt_file_map *map, const bt_file_map_src *files, u32 count, u64 total,
                      u32 piece_length, u32 unit_size, const u32 *selected, u32 selected_count) {
    *map = bt_file_map{};
    // The map is zeroed first and filled in last, so an error return leaves one without files.
    // Zero lengths are refused because both values are divisors below.
    if (piece_length == 0 || unit_size == 0) return BT_MAP_BAD_RANGE;
    if (count == 0) return BT_MAP_NO_FILES;
    // Rounds up without adding piece_length - 1 to total, a sum that could overflow. 100 bytes in
    // pieces of 40 make 3 pieces.
    u64 pieces = total / piece_length + (total % piece_length != 0);
    if (pieces > 0xFFFFFFFFull) return BT_MAP_BAD_RANGE;
    void *p = nullptr;
    i32 rc = kx_malloc_array(count, sizeof(bt_file_map_item), &p);
    if (rc != 0) return rc;
    bt_file_map_item *items = static_cast<bt_file_map_item *>(p);
    u64 units = 0;
    for (u32 i = 0; i < count; ++i) {
        bt_file_map_item &it = items[i];
        it.file_index = i;
        it.offset = files[i].offset;
        it.size = files[i].size;
        u64 n = it.size / unit_size + (it.size % unit_size != 0);
        // With units of 16 bytes, a 35-byte file takes 3 units and has 3 * 16 - 35 = 13 bytes of
        // slack.
        it.slack = it.size % unit_size ? unit_size - (u32)(it.size % unit_size) : 0;
        // Taken before units grows past this file. The cast loses nothing, since the previous
        // round refused a count above 32 bits.
        it.first_unit = (u32)units;
        units += n;
        // Task units are u32 everywhere (ranges, the range file): a torrent
        // beyond them cannot be downloaded here.
        if (units > 0xFFFFFFFFull || file_end(it) > total || file_end(it) < it.offset) {
            // The table is not attached to the map yet, so bt_file_map_free could not release it
            // later.
            kx_free(items);
            return BT_MAP_BAD_RANGE;
        }
        it.unit_count = (u32)n;
        it.selected = 0;
    }
    // One pass over the selection, whatever its order and length.
    for (u32 i = 0; selected && i < selected_count; ++i)
        if (selected[i] < count) items[selected[i]].selected = 1;
    map->items = items;
    map->file_count = count;
    map->piece_length = piece_length;
    // A remainder of 0 means a full last piece, not an empty one: with pieces of 40, a stream of
    // 100 ends in a piece of 20 and a stream of 80 in one of 40.
    map->last_piece_length = total % piece_length ? (u32)(total % piece_length) : piece_length;
    map->piece_count = (u32)pieces;
    map->total_size = total;
    map->unit_size = unit_size;
    map->total_units = (u32)units;
    return 0;
}

i32 bt_file_map_init(bt_file_map *map, bt_seed *seed, const u32 *selected, u32 selected_count) {
    *map = bt_file_map{};
    u32 count = bt_seed_get_file_count(seed);
    if (count == 0) return BT_MAP_NO_FILES;
    void *p = nullptr;
    i32 rc = kx_malloc_array(count, sizeof(bt_file_map_src), &p);
    if (rc != 0) return rc;
    bt_file_map_src *src = static_cast<bt_file_map_src *>(p);
    for (u32 i = 0; i < count && rc == 0; ++i) {
        bt_seed_file *f = nullptr;
        rc = bt_seed_get_file(seed, i, &f);
        if (rc == BT_SEED_ENTRY_INCOMPLETE) {
            // Unselected files have no name but keep their place in the stream.
            u64 size = 0;
            // Overwrites the incomplete code in rc, which would otherwise end the loop. The offset
            // and size are then taken from the seed's own file table, looked up by index.
            rc = bt_seed_get_file_size(seed, i, &size);
            void *v = nullptr;
            u32 key = i;
            kx_map_find(&seed->files, &key, &v);
            f = static_cast<bt_seed_file *>(v);
        }
        // An index without an entry fails the whole build, because the unit numbers of later files
        // depend on the size of each file before them.
        if (rc == 0 && f) src[i] = bt_file_map_src{f->offset, f->size};
        else if (rc == 0) rc = BT_MAP_BAD_RANGE;
    }
    if (rc == 0)
        rc = bt_file_map_build(map, src, count, seed->next_offset, bt_seed_get_piece_length(seed),
                               range_get_data_unit_size(), selected, selected_count);
    // The build has copied the offsets and sizes into its own items, so the temporary array goes
    // whether it succeeded or not.
    kx_free(src);
    return rc;
}

void bt_file_map_free(bt_file_map *map) {
    // Zeroing the map afterwards makes a second call find no items and free nothing.
    if (map->items) kx_free(map->items);
    *map = bt_file_map{};
}

i32 bt_file_map_get_task_range(const bt_file_map *map, u32 index, range *out) {
    if (index >= map->file_count) return BT_MAP_BAD_RANGE;
    *out = range{map->items[index].first_unit, map->items[index].unit_count};
    return 0;
}

i32 bt_file_map_get_size(const bt_file_map *map, u32 index, u64 *out) {
    if (index >= map->file_count) return BT_MAP_BAD_INDEX;
    *out = map->items[index].size;
    return 0;
}

i32 bt_file_map_find_span(const bt_file_map *map, u64 start, u64 length, u32 key, u32 *first,
                          u32 *last) {
    if (map->file_count == 0) return BT_MAP_NO_FILES;
    // A start beyond the last file still yields that file, so callers compare the result with the
    // file's bounds themselves.
    u32 f = last_not_above(map, start, key);
    u32 l = f;
    // The end is exclusive. With first units 0 and 3, start 1 and length 3 give end 4 and files 0
    // to 1, while length 2 ends at 3 and leaves file 1 out. A length of 0 gives first equal to
    // last.
    u64 end = start + length;
    while (l + 1 < map->file_count && key_of(map->items[l + 1], key) < end) ++l;
    *first = f;
    *last = l;
    return 0;
}

i32 bt_file_range_to_task_range(const bt_file_map *map, u32 index, const range *in, range *out) {
    if (index >= map->file_count) return BT_MAP_BAD_RANGE;
    // Widened to 64 bits so that the sum can be compared with the 32-bit limit instead of
    // wrapping. File unit 1 of a file whose first unit is 3 becomes task unit 4.
    u64 start = (u64)in->index + map->items[index].first_unit;
    if (start + in->num > 0xFFFFFFFFull) return BT_MAP_BAD_RANGE;
    *out = range{(u32)start, in->num};
    return 0;
}

i32 bt_task_range_to_file_range(const bt_file_map *map, u32 index, const range *in, range *out) {
    // The lower bound is tested because the subtraction below would wrap. The range's end is not
    // compared with the file's; bt_task_range_to_file does that.
    if (index >= map->file_count || in->index < map->items[index].first_unit)
        return BT_MAP_BAD_RANGE;
    *out = range{in->index - map->items[index].first_unit, in->num};
    return 0;
}

i32 bt_task_range_to_file(const bt_file_map *map, const range *in, u32 *index, range *out) {
    u32 f = 0, l = 0;
    i32 rc = bt_file_map_find_span(map, in->index, in->num, BT_SPAN_BY_UNIT, &f, &l);
    if (rc != 0) return rc;
    const bt_file_map_item &it = map->items[f];
    // A range that runs into the next file is refused, not cut; bt_task_range_split handles those.
    if (in->index < it.first_unit || range_end(in) > unit_end(it)) return BT_MAP_BAD_RANGE;
    *index = f;
    *out = range{in->index - it.first_unit, in->num};
    return 0;
}

i32 bt_task_range_to_stream(const bt_file_map *map, const range *in, bt_byte_range *out) {
    u32 f = 0, l = 0;
    i32 rc = bt_file_map_find_span(map, in->index, in->num, BT_SPAN_BY_UNIT, &f, &l);
    if (rc != 0) return rc;
    const bt_file_map_item &first = map->items[f];
    if (in->index < first.first_unit || in->index >= map->total_units) return BT_MAP_BAD_RANGE;
    u64 end = range_end(in);
    if (end > map->total_units) return BT_MAP_BAD_RANGE;
    // Starts from full units, then corrects. With units of 16 and files of 35 and 100 bytes, task
    // units 1 to 3 count 48 bytes; the first file ends inside the range and gives back 13, leaving
    // 35 bytes from stream offset 16.
    u64 len = (u64)in->num * map->unit_size;
    // Every file whose last unit the range covers gives back its slack.
    for (u32 i = f; i <= l; ++i)
        if (map->items[i].unit_count && unit_end(map->items[i]) <= end) len -= map->items[i].slack;
    out->offset = first.offset + (u64)(in->index - first.first_unit) * map->unit_size;
    out->length = len;
    return 0;
}

i32 bt_task_range_to_pieces(const bt_file_map *map, const range *in, u32 *first, u32 *last) {
    bt_byte_range b{};
    i32 rc = bt_task_range_to_stream(map, in, &b);
    if (rc != 0) return rc;
    // Without this test, the length - 1 below would step in front of the range. For 35 bytes at
    // offset 16 and pieces of 32, the last byte is 50, so the pieces are 0 to 1, both inclusive.
    if (b.length == 0) return BT_MAP_NO_WHOLE_UNIT;
    *first = (u32)(b.offset / map->piece_length);
    *last = (u32)((b.offset + b.length - 1) / map->piece_length);
    return 0;
}

i32 bt_stream_range_to_task_range(const bt_file_map *map, const bt_byte_range *in, range *out) {
    u64 end = in->offset + in->length;
    if (in->length == 0 || end < in->offset || end > map->total_size) return BT_MAP_PAST_END;
    u32 f = 0, l = 0;
    i32 rc = bt_file_map_find_span(map, in->offset, in->length, BT_SPAN_BY_BYTE, &f, &l);
    if (rc != 0) return rc;
    const bt_file_map_item &a = map->items[f];
    const bt_file_map_item &z = map->items[l];
    if (end > file_end(z)) return BT_MAP_PAST_END;
    u64 skip = in->offset - a.offset;
    // Rounds up, so a unit entered in its middle is left out. Starting inside a file's last unit
    // moves on to the next file's first unit.
    u64 start = a.first_unit + skip / map->unit_size + (skip % map->unit_size != 0);
    // Rounds down, except at a file's end, where the short last unit counts as whole. With units
    // of 16, bytes 10 to 35 of a 35-byte file at offset 0 give start 1 and stop 3.
    u64 stop = end == file_end(z) ? unit_end(z) : z.first_unit + (end - z.offset) / map->unit_size;
    if (stop <= start) return BT_MAP_NO_WHOLE_UNIT;
    *out = range{(u32)start, (u32)(stop - start)};
    return 0;
}

i32 bt_stream_range_to_task_range_cover(const bt_file_map *map, const bt_byte_range *in,
                                        range *out) {
    if (in->length == 0) return BT_MAP_NO_WHOLE_UNIT;
    u64 end = in->offset + in->length;
    if (end < in->offset || end > map->total_size) return BT_MAP_PAST_END;
    u32 f = 0, l = 0;
    i32 rc = bt_file_map_find_span(map, in->offset, in->length, BT_SPAN_BY_BYTE, &f, &l);
    if (rc != 0) return rc;
    const bt_file_map_item &a = map->items[f];
    const bt_file_map_item &z = map->items[l];
    u64 start = a.first_unit + (in->offset - a.offset) / map->unit_size;
    // Bytes of the last file that the range reaches, held to the file's size when the range runs
    // on past its end.
    u64 in_last = end > file_end(z) ? z.size : end - z.offset;
    u64 stop = z.first_unit + in_last / map->unit_size + (in_last % map->unit_size != 0);
    if (stop <= start) return BT_MAP_NO_WHOLE_UNIT;
    *out = range{(u32)start, (u32)(stop - start)};
    return 0;
}

bt_byte_range bt_piece_byte_range(const bt_file_map *map, u32 piece) {
    // The piece number is not checked here; callers must pass one below piece_count.
    u64 len = piece + 1 == map->piece_count ? map->last_piece_length : map->piece_length;
    return bt_byte_range{(u64)piece * map->piece_length, len};
}

i32 bt_piece_to_task_range(const bt_file_map *map, u32 piece, range *out) {
    if (piece >= map->piece_count) return BT_MAP_BAD_RANGE;
    bt_byte_range b = bt_piece_byte_range(map, piece);
    // Covers of neighbouring pieces can share a unit. With units of 16, pieces of 32 and files of
    // 35 and 100 bytes, piece 1 covers task units 2 to 4 and piece 2 covers 4 to 6.
    return bt_stream_range_to_task_range_cover(map, &b, out);
}

i32 bt_file_map_inner_pieces(const bt_file_map *map, u32 index, u32 *first, u32 *last) {
    if (index >= map->file_count) return BT_MAP_BAD_RANGE;
    const bt_file_map_item &it = map->items[index];
    if (it.size == 0) return BT_MAP_NO_INNER_PIECE;
    u64 pl = map->piece_length;
    // First piece that starts at or after the file's start. For 100 bytes at offset 35 and pieces
    // of 32 this is piece 2; the file ends at 135 inside piece 4, so the last inner piece is 3.
    u64 f = it.offset / pl + (it.offset % pl != 0);
    u64 end = file_end(it);
    u64 l = (end - 1) / pl;
    if (end % pl != 0) {
        // Keeps the decrement from wrapping when the file ends inside piece 0.
        if (l == 0) return BT_MAP_NO_INNER_PIECE;
        --l;
    }
    if (l < f) return BT_MAP_NO_INNER_PIECE;
    *first = (u32)f;
    *last = (u32)l;
    return 0;
}

i32 bt_file_map_overlapping_pieces(const bt_file_map *map, u32 index, u32 *first, u32 *last) {
    if (index >= map->file_count) return BT_MAP_BAD_RANGE;
    const bt_file_map_item &it = map->items[index];
    // An empty file has no last byte, and the end - 1 below needs one.
    if (it.size == 0) return BT_MAP_NO_INNER_PIECE;
    *first = (u32)(it.offset / map->piece_length);
    *last = (u32)((file_end(it) - 1) / map->piece_length);
    return 0;
}

i32 bt_task_range_split(const bt_file_map *map, const range *in, bt_task_part **parts,
                        u32 *count) {
    *parts = nullptr;
    *count = 0;
    u32 f = 0, l = 0;
    i32 rc = bt_file_map_find_span(map, in->index, in->num, BT_SPAN_BY_UNIT, &f, &l);
    if (rc != 0) return rc;
    if (in->num == 0 || range_end(in) > map->total_units) return BT_MAP_BAD_RANGE;
    void *p = nullptr;
    // Sized for one part per file of the span; skipped empty files can leave the tail unused, so
    // callers go by count.
    rc = kx_malloc_array((u64)l - f + 1, sizeof(bt_task_part), &p);
    if (rc != 0) return rc;
    bt_task_part *out = static_cast<bt_task_part *>(p);
    u32 n = 0;
    u64 at = in->index, end = range_end(in);
    for (u32 i = f; i <= l && at < end; ++i) {
        const bt_file_map_item &it = map->items[i];
        if (it.unit_count == 0 || unit_end(it) <= at) continue;
        // With first units 0 and 3, task units 1 to 3 become units 1 to 2 of file 0 and unit 3 of
        // file 1. Moving at to stop keeps the parts adjacent.
        u64 stop = end < unit_end(it) ? end : unit_end(it);
        out[n++] = bt_task_part{i, (u32)at, (u32)(stop - at)};
        at = stop;
    }
    *parts = out;
    *count = n;
    return 0;
}

i32 bt_stream_range_split(const bt_file_map *map, const bt_byte_range *in, bt_stream_part **parts,
                          u32 *count) {
    *parts = nullptr;
    *count = 0;
    u64 end = in->offset + in->length;
    if (in->length == 0 || end < in->offset || end > map->total_size) return BT_MAP_PAST_END;
    u32 f = 0, l = 0;
    i32 rc = bt_file_map_find_span(map, in->offset, in->length, BT_SPAN_BY_BYTE, &f, &l);
    if (rc != 0) return rc;
    void *p = nullptr;
    rc = kx_malloc_array((u64)l - f + 1, sizeof(bt_stream_part), &p);
    if (rc != 0) return rc;
    bt_stream_part *out = static_cast<bt_stream_part *>(p);
    u32 n = 0;
    u64 unit = map->unit_size;
    for (u32 i = f; i <= l; ++i) {
        const bt_file_map_item &it = map->items[i];
        if (it.size == 0) continue;
        u64 from = in->offset > it.offset ? in->offset : it.offset;
        u64 to = end < file_end(it) ? end : file_end(it);
        if (to <= from) continue; // a gap of padding between files
        bt_stream_part &s = out[n++];
        s.file_index = i;
        s.file_offset = from - it.offset;
        s.length = to - from;
        s.first_unit = (u32)(s.file_offset / unit);
        // Works from the last byte, so a part ending on a unit edge does not touch the next unit.
        // With units of 16, 32 bytes from file offset 29 end at byte 60 and touch units 1 to 3,
        // for a unit_span of 48.
        u64 last_unit = (s.file_offset + s.length - 1) / unit;
        s.unit_count = (u32)(last_unit - s.first_unit + 1);
        u64 span_end = (last_unit + 1) * unit;
        if (span_end > it.size) span_end = it.size;
        s.unit_span = span_end - (u64)s.first_unit * unit;
        s.not_selected = !it.selected;
    }
    *parts = out;
    *count = n;
    return 0;
}
