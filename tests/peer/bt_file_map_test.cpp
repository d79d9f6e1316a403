// The three spaces of a torrent task (stream bytes, file units, task units)
// and the bit sets: conversions pinned by tables of cases over small maps
// whose files end inside units, so every slack and boundary rule is met.
#include <gtest/gtest.h>

#include <vector>

#include "base/kx_mem.h"
#include "peer/bt/bt_bitset.h"
#include "peer/bt/bt_file_map.h"

namespace {

// Each map below is built with U as both its unit size and its piece length. Units restart at
// every file while pieces run over the whole stream, so the two still drift apart as soon as a
// file ends inside a unit.
const u32 U = 16384;

// A range to pass by address in a table row or a call.
const range *R(u32 index, u32 num) {
    // One static record serves every call, so a pointer from R holds its values only until the
    // next call. Two uses of R in one expression would both point to whichever range was written
    // last.
    static range r;
    r = range{index, num};
    return &r;
}

// Files laid end to end from their sizes.
struct map_holder {
    bt_file_map map{};
    // A file's place in sizes is its file index, and selected lists such indexes.
    map_holder(std::vector<u64> sizes, u32 piece_length, std::vector<u32> selected = {}) {
        std::vector<bt_file_map_src> src;
        u64 at = 0;
        // Each file takes the running total as its offset before its own size is added, so {10000,
        // 20000, 0} gives offsets 0, 10000 and 30000. After the loop the total is the stream
        // length that the build needs.
        for (u64 s : sizes) src.push_back({at, s}), at += s;
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor. A test goes on after a failed build, with the failure
        // already recorded.
        EXPECT_EQ(bt_file_map_build(&map, src.data(), (u32)src.size(), at, piece_length, U,
                                    selected.data(), (u32)selected.size()),
                  0);
    }
    ~map_holder() { bt_file_map_free(&map); }
};

TEST(BtFileMap, ItemsTakeUnitsSlackAndOffsetsFromTheirSizes) {
    // A file takes its size divided by U, rounded up, and slack is what its last unit leaves
    // unused: 20000 bytes need 2 units, and 32768 - 20000 = 12768. The empty file takes no unit,
    // so it shares first unit 3 with the file after it.
    map_holder h({10000, 20000, 0, 3 * U}, U, {1, 3});
    struct row { u32 first, count, slack, selected; u64 offset; };
    const row want[] = {{0, 1, 6384, 0, 0},
                        {1, 2, 12768, 1, 10000},
                        {3, 0, 0, 0, 30000},
                        {3, 3, 0, 1, 30000}};
    for (u32 i = 0; i < 4; ++i) {
        const bt_file_map_item &it = h.map.items[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(it.first_unit, want[i].first);
        EXPECT_EQ(it.unit_count, want[i].count);
        EXPECT_EQ(it.slack, want[i].slack);
        EXPECT_EQ(it.selected, want[i].selected);
        EXPECT_EQ(it.offset, want[i].offset);
    }
    // Units count 1 + 2 + 0 + 3 = 6 because each file rounds up alone, while the 79152 stream
    // bytes need only 5 pieces, the last of 79152 - 65536 = 13616 bytes.
    EXPECT_EQ(h.map.total_units, 6u);
    EXPECT_EQ(h.map.last_piece_length, 79152u - 4 * U);
    EXPECT_EQ(h.map.piece_count, 5u) << "79152 / 16384 rounded up";
}

TEST(BtFileMap, BuildRefusesWhatTheUnitsCannotHold) {
    // All the refusals share this zeroed map, so the null items pointer checked at the end shows
    // that none of them left an array behind.
    bt_file_map m{};
    bt_file_map_src one{0, 100};
    EXPECT_EQ(bt_file_map_build(&m, &one, 1, 100, 0, U, nullptr, 0), BT_MAP_BAD_RANGE);
    EXPECT_EQ(bt_file_map_build(&m, &one, 0, 100, U, U, nullptr, 0), BT_MAP_NO_FILES);
    // 2^32 units of one byte: the task units would wrap.
    bt_file_map_src huge{0, 1ull << 32};
    // Pieces of 1 MiB keep the piece count at 4096, so the unit count alone can cause this
    // refusal.
    EXPECT_EQ(bt_file_map_build(&m, &huge, 1, 1ull << 32, 1u << 20, 1, nullptr, 0),
              BT_MAP_BAD_RANGE);
    // Pieces of one byte over 2^32 bytes: the piece count would wrap.
    bt_file_map_src big{0, (1ull << 32) + 1};
    // Here the units are large, 262145 of them, which leaves the piece count as the only value too
    // big for 32 bits.
    EXPECT_EQ(bt_file_map_build(&m, &big, 1, (1ull << 32) + 1, 1, U, nullptr, 0),
              BT_MAP_BAD_RANGE);
    // A file that claims to end past the stream.
    bt_file_map_src past{50, 100};
    EXPECT_EQ(bt_file_map_build(&m, &past, 1, 100, U, U, nullptr, 0), BT_MAP_BAD_RANGE);
    EXPECT_EQ(m.items, nullptr);
}

TEST(BtFileMap, TaskRangesToStreamBytes) {
    // File 0 holds unit 0, file 1 units 1 and 2, file 2 units 3 to 5. Slack has no stream bytes,
    // so a file's last unit adds only what the file really holds: units 2 and 3 start at byte
    // 10000 + 16384 and give 3616 + 16384 bytes.
    map_holder h({10000, 20000, 3 * U}, U);
    struct row { range in; i32 rc; u64 offset, length; };
    const row cases[] = {
        {{0, 2}, 0, 0, 26384},                    // file 0 whole, file 1's first unit
        {{0, 1}, 0, 0, 10000},                    // ends on file 0's slack-filled unit
        {{1, 2}, 0, 10000, 20000},                // file 1 exactly
        {{2, 2}, 0, 10000 + U, 3616 + U},         // crosses file 1's end into file 2
        {{0, 6}, 0, 0, 30000 + 3 * U},            // everything
        {{6, 1}, BT_MAP_BAD_RANGE, 0, 0},         // past the last unit
        {{5, 2}, BT_MAP_BAD_RANGE, 0, 0},         // runs past the last unit
    };
    for (const row &c : cases) {
        bt_byte_range out{};
        SCOPED_TRACE(testing::Message() << c.in.index << "+" << c.in.num);
        EXPECT_EQ(bt_task_range_to_stream(&h.map, &c.in, &out), c.rc);
        // Refused rows carry zeros as fillers, so the output is compared only on success.
        if (c.rc == 0) {
            EXPECT_EQ(out.offset, c.offset);
            EXPECT_EQ(out.length, c.length);
        }
    }
}

TEST(BtFileMap, StreamBytesToWholeAndCoveringUnits) {
    map_holder h({10000, 20000, 3 * U}, U);
    // The whole conversion keeps only units that lie entirely inside the bytes, the covering one
    // takes each unit touched. Bytes 5000 to 34999 cut into units 0 and 3 but contain units 1 and
    // 2, hence {1, 2} against {0, 4}. A file's short last unit counts as whole once the file's
    // last byte is reached. A range one byte past the end is refused by both, not clipped, and an
    // empty range gets a different error from each.
    struct row { u64 offset, length; i32 whole_rc; range whole; i32 cover_rc; range cover; };
    const row cases[] = {
        {100, 100, BT_MAP_NO_WHOLE_UNIT, {}, 0, {0, 1}},  // inside one unit
        {0, 10000, 0, {0, 1}, 0, {0, 1}},                 // file 0 to its last byte
        {0, 26384, 0, {0, 2}, 0, {0, 2}},
        {5000, 30000, 0, {1, 2}, 0, {0, 4}},              // half of file 0 into file 2
        {10000, 20000, 0, {1, 2}, 0, {1, 2}},             // file 1 to its last byte
        {0, 30000 + 3 * U + 1, BT_MAP_PAST_END, {}, BT_MAP_PAST_END, {}},
        {0, 0, BT_MAP_PAST_END, {}, BT_MAP_NO_WHOLE_UNIT, {}},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        bt_byte_range in{c.offset, c.length};
        range w{}, v{};
        EXPECT_EQ(bt_stream_range_to_task_range(&h.map, &in, &w), c.whole_rc);
        if (c.whole_rc == 0) {
            EXPECT_TRUE(w.index == c.whole.index && w.num == c.whole.num) << w.index << "+" << w.num;
        }
        EXPECT_EQ(bt_stream_range_to_task_range_cover(&h.map, &in, &v), c.cover_rc);
        if (c.cover_rc == 0) {
            EXPECT_TRUE(v.index == c.cover.index && v.num == c.cover.num) << v.index << "+" << v.num;
        }
    }
}

TEST(BtFileMap, FileAndTaskUnitsAndTheFileThatHoldsARange) {
    map_holder h({10000, 20000, 0, 3 * U}, U);
    range out{};
    // The map has files 0 to 3, so 9 cannot be mistaken for an answer written by the call.
    u32 index = 9;
    // File 3 starts at task unit 3, so its own unit 1 is task unit 4; the next call goes back the
    // same way.
    EXPECT_EQ(bt_file_range_to_task_range(&h.map, 3, R(1, 2), &out), 0);
    EXPECT_TRUE(out.index == 4 && out.num == 2);
    EXPECT_EQ(bt_task_range_to_file_range(&h.map, 3, R(4, 2), &out), 0);
    EXPECT_TRUE(out.index == 1 && out.num == 2);
    // Task unit 2 lies before the file's first unit, where an unsigned 2 - 3 would wrap to a huge
    // file unit.
    EXPECT_EQ(bt_task_range_to_file_range(&h.map, 3, R(2, 1), &out),
              BT_MAP_BAD_RANGE);
    EXPECT_EQ(bt_task_range_to_file_range(&h.map, 9, R(0, 1), &out),
              BT_MAP_BAD_RANGE);
    // Unit 3 starts both the empty file 2 and file 3: it belongs to file 3.
    EXPECT_EQ(bt_task_range_to_file(&h.map, R(3, 3), &index, &out), 0);
    EXPECT_EQ(index, 3u);
    EXPECT_TRUE(out.index == 0 && out.num == 3);
    // Units 2 and 3 belong to files 1 and 3, so no single file holds the range.
    EXPECT_EQ(bt_task_range_to_file(&h.map, R(2, 2), &index, &out),
              BT_MAP_BAD_RANGE);
    u64 size = 0;
    EXPECT_EQ(bt_file_map_get_size(&h.map, 4, &size), BT_MAP_BAD_INDEX);
}

TEST(BtFileMap, InnerAndOverlappingPieces) {
    // The stream is 79157 bytes long: four full pieces and a last one of 13621 bytes. File 3
    // starts at byte 30000, inside piece 1, so its first inner piece is 2. Its last inner piece is
    // 3, not 4: the short final piece does not count as inner, though the file holds all its
    // bytes, but it does count as overlapping.
    map_holder h({10000, 20000, 0, 3 * U + 5}, U);
    struct row { u32 file; i32 inner_rc; u32 inner_first, inner_last; i32 over_rc; u32 of, ol; };
    const row cases[] = {
        {0, BT_MAP_NO_INNER_PIECE, 0, 0, 0, 0, 0},   // bytes 0..9999 fill no piece
        {1, BT_MAP_NO_INNER_PIECE, 0, 0, 0, 0, 1},   // 10000..29999
        {2, BT_MAP_NO_INNER_PIECE, 0, 0, BT_MAP_NO_INNER_PIECE, 0, 0}, // empty
        {3, 0, 2, 3, 0, 1, 4},                       // 30000..79156
        {7, BT_MAP_BAD_RANGE, 0, 0, BT_MAP_BAD_RANGE, 0, 0},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.file);
        u32 f = 0, l = 0;
        EXPECT_EQ(bt_file_map_inner_pieces(&h.map, c.file, &f, &l), c.inner_rc);
        if (c.inner_rc == 0) {
            EXPECT_TRUE(f == c.inner_first && l == c.inner_last) << f << ".." << l;
        }
        EXPECT_EQ(bt_file_map_overlapping_pieces(&h.map, c.file, &f, &l), c.over_rc);
        if (c.over_rc == 0) {
            EXPECT_TRUE(f == c.of && l == c.ol) << f << ".." << l;
        }
    }
    range r{};
    // A piece maps to every unit it touches: piece 0 takes all of unit 0 (10000 bytes) and the
    // start of unit 1.
    EXPECT_EQ(bt_piece_to_task_range(&h.map, 0, &r), 0); // bytes 0..16383
    EXPECT_TRUE(r.index == 0 && r.num == 2);
    // Piece 4 starts at byte 35536 of file 3, inside that file's unit 2, and ends in its unit 3,
    // which holds just 5 bytes. With file 3 starting at task unit 3, these are task units 5 and 6.
    EXPECT_EQ(bt_piece_to_task_range(&h.map, 4, &r), 0); // the short last piece
    EXPECT_TRUE(r.index == 5 && r.num == 2) << r.index << "+" << r.num;
    EXPECT_EQ(bt_piece_to_task_range(&h.map, 5, &r), BT_MAP_BAD_RANGE);
}

// A piece across an unselected middle file is read through parts of all
// three files; the middle one is marked so the checker takes it from the store.
TEST(BtFileMap, StreamSplitAcrossAnUnselectedMiddleFile) {
    map_holder h({10000, 2000, 30000}, U, {0, 2});
    bt_stream_part *parts = nullptr;
    u32 n = 0;
    bt_byte_range piece{0, U};
    // The 16384 bytes split into 10000 + 2000 + 4384. The span is what the touched units hold, not
    // what the piece needs: file 2 must supply a full unit of 16384 bytes for the 4384 used, while
    // the other two files end inside their only unit.
    ASSERT_EQ(bt_stream_range_split(&h.map, &piece, &parts, &n), 0);
    ASSERT_EQ(n, 3u);
    struct row { u32 file, first, units; u64 offset, length, span; u32 not_selected; };
    const row want[] = {{0, 0, 1, 0, 10000, 10000, 0},
                        {1, 0, 1, 0, 2000, 2000, 1},
                        {2, 0, 1, 0, 4384, U, 0}};
    for (u32 i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parts[i].file_index, want[i].file);
        EXPECT_EQ(parts[i].first_unit, want[i].first);
        EXPECT_EQ(parts[i].unit_count, want[i].units);
        EXPECT_EQ(parts[i].file_offset, want[i].offset);
        EXPECT_EQ(parts[i].length, want[i].length);
        EXPECT_EQ(parts[i].unit_span, want[i].span);
        EXPECT_EQ(parts[i].not_selected, want[i].not_selected);
    }
    // The split allocates the array and the caller releases it with kx_free; the task split below
    // works alike.
    kx_free(parts);
    bt_byte_range past{40000, 5000};
    EXPECT_EQ(bt_stream_range_split(&h.map, &past, &parts, &n), BT_MAP_PAST_END);

    bt_task_part *tp = nullptr;
    // Here first_unit counts in task units, so file 1 reports 1, where the stream split above gave
    // 0 from the file's own start.
    ASSERT_EQ(bt_task_range_split(&h.map, R(0, 4), &tp, &n), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_TRUE(tp[0].file_index == 0 && tp[0].first_unit == 0 && tp[0].unit_count == 1);
    EXPECT_TRUE(tp[1].file_index == 1 && tp[1].first_unit == 1 && tp[1].unit_count == 1);
    EXPECT_TRUE(tp[2].file_index == 2 && tp[2].first_unit == 2 && tp[2].unit_count == 2);
    kx_free(tp);
    EXPECT_EQ(bt_task_range_split(&h.map, R(3, 2), &tp, &n),
              BT_MAP_BAD_RANGE);
}

TEST(BtBitset, BothBitOrdersOverTheSameBytes) {
    bt_bitset b;
    bt_bitset_init(&b);
    EXPECT_EQ(bt_bitset_set(&b, 0, 1), -1) << "no bytes yet";
    // 15 bits take two bytes and leave one bit of the second outside the set. The plain calls
    // count from the high bit of a byte and the _lsb calls from the low bit, so index 0 gives 0x80
    // and LSB index 9 gives 0x02 in byte 1.
    ASSERT_EQ(bt_bitset_resize(&b, 15), 0);
    EXPECT_EQ(bt_bitset_set(&b, 0, 1), 0);
    EXPECT_EQ(bt_bitset_set_lsb(&b, 9, 1), 0);
    EXPECT_EQ(b.bytes[0], 0x80);
    EXPECT_EQ(b.bytes[1], 0x02);
    EXPECT_EQ(bt_bitset_test(&b, 0), 1u);
    EXPECT_EQ(bt_bitset_test_lsb(&b, 0), 0u);
    EXPECT_EQ(bt_bitset_test(&b, 14), 1u) << "MSB bit 14 is LSB bit 9";
    // The bound is the bit count, not the bytes held: bit 15 exists in the second byte, yet
    // setting it fails and testing it reads 0.
    EXPECT_EQ(bt_bitset_set(&b, 15, 1), -1);
    EXPECT_EQ(bt_bitset_test(&b, 15), 0u);
    EXPECT_EQ(bt_bitset_set(&b, 0, 0), 0);
    EXPECT_EQ(b.bytes[0], 0x00);
    const u8 two[2] = {0xF0, 0x0F};
    // Two bytes hold 16 bits, so a claim of 17 is refused. After the load, 0xF0 read from its high
    // bit has bits 0 to 3 set and bit 4 clear.
    EXPECT_EQ(bt_bitset_load(&b, two, 2, 17), -1);
    EXPECT_EQ(bt_bitset_load(&b, two, 2, 16), 0);
    EXPECT_EQ(bt_bitset_test(&b, 3), 1u);
    EXPECT_EQ(bt_bitset_test(&b, 4), 0u);
    bt_bitset_free(&b);
}

TEST(BtBitset, ResizeKeepsCapacityAndClears) {
    bt_bitset b;
    bt_bitset_init(&b);
    ASSERT_EQ(bt_bitset_resize(&b, 100), 0);
    for (u32 i = 0; i < 100; ++i) bt_bitset_set(&b, i, 1);
    ASSERT_EQ(bt_bitset_resize(&b, 10), 0);
    // 100 bits need 13 bytes and 10 bits only 2. Shrinking keeps all 13 and clears each of them,
    // so no old bit can reappear if the set grows again within its capacity.
    EXPECT_EQ(b.byte_capacity, 13u);
    EXPECT_EQ(b.bit_count, 10u);
    for (u32 i = 0; i < 13; ++i) EXPECT_EQ(b.bytes[i], 0) << i;
    bt_bitset_free(&b);
}

TEST(BtBitset, AllSetChecksThePartialBytesWithMasks) {
    bt_bitset b;
    bt_bitset_init(&b);
    ASSERT_EQ(bt_bitset_resize(&b, 40), 0);
    // bytes: 1F F8 -> bits 3..12 set and nothing else
    b.bytes[0] = 0x1F;
    b.bytes[1] = 0xF8;
    struct row { u32 first, last, want; };
    // Both ends are inclusive, so 3..12 passes while one step further on either side meets a clear
    // bit. 4..7 and 5..5 stay within one byte, and 7..8 needs one bit from each of two. An end at
    // or past bit 40, or a first bit after the last, gives 0 rather than an error.
    const row cases[] = {
        {3, 12, 1}, {2, 12, 0}, {3, 13, 0}, {4, 7, 1}, {5, 5, 1}, {7, 8, 1},
        {0, 0, 0},  {3, 40, 0}, {40, 40, 0}, {12, 3, 0},
    };
    for (const row &c : cases)
        EXPECT_EQ(bt_bitset_all_set(&b, c.first, c.last), c.want) << c.first << ".." << c.last;
    for (u32 i = 0; i < 40; ++i) bt_bitset_set(&b, i, 1);
    EXPECT_EQ(bt_bitset_all_set(&b, 0, 39), 1u);
    // One clear bit is enough: bit 20 is mask 0x08 of byte 2, which turns from 0xFF to 0xF7, so
    // bytes between the two ends must be compared in full.
    bt_bitset_set(&b, 20, 0);
    EXPECT_EQ(bt_bitset_all_set(&b, 0, 39), 0u) << "a clear byte in the middle";
    bt_bitset_free(&b);
}

} // namespace
