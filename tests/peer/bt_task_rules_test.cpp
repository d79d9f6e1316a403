// Rules of a torrent task that stand on their own: which parts of a
// BitTorrent hub answer a file can use, and the sub-file settings clamped to
// values that still download.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "engine/range.h"
#include "peer/bt/bt_dm.h"
#include "peer/bt/bt_sub_file.h"
#include "peer/bt/bt_task.h"
#include "sources/res_query_msg.h"

namespace {

// The function gives two separate verdicts: the return value says whether the answer's ids count
// for this file, and the out value says whether its hashes do too. A hash takes 20 bytes and
// 600000 bytes span three blocks, so only 60 hash bytes cover the file. 50 is no whole number of
// hashes, 40 is two and 80 is four. Those rows keep the ids and lose only the hashes, while a
// wrong size or an all-zero content id loses both.
TEST(BtHubAnswer, IdsCountOnlyForTheTorrentsSizeAndHashesOnlyWhenTheyCoverTheFile) {
    const u64 size = 600000; // three blocks of 262144 bytes
    const std::string cid(20, 'c'), zero(20, '\0'), hashes(60, 'h');
    struct row {
        const char *what;
        u32 found;
        u64 size;
        const std::string *cid;
        u32 block;
        u32 hash_bytes;
        u32 ids, usable;
    };
    const row cases[] = {
        {"sound", 1, size, &cid, 262144, 60, 1, 1},
        {"not found", 0, size, &cid, 262144, 60, 0, 0},
        {"another size", 1, size + 1, &cid, 262144, 60, 0, 0},
        {"size 0", 1, 0, &cid, 262144, 60, 0, 0},
        {"content id all zero", 1, size, &zero, 262144, 60, 0, 0},
        {"hashes not whole", 1, size, &cid, 262144, 50, 1, 0},
        {"block size 0", 1, size, &cid, 0, 60, 1, 0},
        {"too few hashes", 1, size, &cid, 262144, 40, 1, 0},
        {"a hash more than blocks", 1, size, &cid, 262144, 80, 1, 0},
        {"no hashes", 1, size, &cid, 262144, 0, 1, 0},
    };
    for (const row &c : cases) {
        // Zeroed first, so fields the row does not set hold nothing. The reply only points into
        // the strings above, which outlive the loop.
        res_query_bt_reply r{};
        r.result = 1;
        r.found = c.found;
        r.file_size = c.size;
        r.cid = reinterpret_cast<const u8 *>(c.cid->data());
        r.w1 = c.block;
        r.hashes = c.hash_bytes ? reinterpret_cast<const u8 *>(hashes.data()) : nullptr;
        r.hash_bytes = c.hash_bytes;
        // 9 is neither verdict, so a call that returned without writing the out value would fail
        // the check below, even for rows whose ids are refused.
        u32 usable = 9;
        EXPECT_EQ(bt_hub_ids_usable(&r, size, &usable), c.ids) << c.what;
        EXPECT_EQ(usable, c.usable) << c.what;
    }
}

TEST(BtSubFileSettings, ValuesThatWouldStopEveryDownloadAreClamped) {
    ASSERT_EQ(kx_list_pool_init(), 0);
    ASSERT_EQ(kx_set_pool_init(), 0);
    ASSERT_EQ(kx_map_pool_init(), 0);
    ASSERT_EQ(kx_cfg_init(), 0);
    ASSERT_EQ(range_module_init(), 0);
    // The smallest cap expected is one data unit, so the table takes it from the range module,
    // which has to be initialised first.
    const u64 unit = range_get_data_unit_size();
    struct row {
        i32 idle, files, cap;
        u32 want_idle, want_files;
        u64 want_cap;
    };
    // Zero and negative settings both become 1. A cap of 0 or 100 bytes is less than a unit and is
    // raised to one, while a cap of exactly one unit stays as it is. Negative rows matter because
    // the results are unsigned: -5 converted unclamped would become a huge tick count.
    const row cases[] = {
        {300, 3, 314572800, 300, 3, 314572800},
        {0, 0, 0, 1, 1, unit},
        {-5, -1, 100, 1, 1, unit},
        {7, 2, (i32)unit, 7, 2, unit},
    };
    for (const row &c : cases) {
        kx_cfg_set_int("bt.sub_file_idle_ticks", c.idle);
        kx_cfg_set_int("bt.sub_file_max_num", c.files);
        kx_cfg_set_int("bt.max_cur_downloading_size", c.cap);
        // Settings are taken from the configuration during this call, so it has to follow the
        // three sets and be repeated for each row.
        ASSERT_EQ(bt_sub_files_module_init(), 0);
        const bt_sub_file_settings *s = bt_sub_files_settings();
        EXPECT_EQ(s->idle_ticks, c.want_idle) << c.idle;
        EXPECT_EQ(s->max_files, c.want_files) << c.files;
        EXPECT_EQ(s->max_size, c.want_cap) << c.cap;
    }
    // Configuration and settings outlive the test, so the usual values go back in and are read
    // once more for tests that run later in the process.
    kx_cfg_set_int("bt.sub_file_idle_ticks", 300);
    kx_cfg_set_int("bt.sub_file_max_num", 3);
    kx_cfg_set_int("bt.max_cur_downloading_size", 314572800);
    bt_sub_files_module_init();
}

// A file above the cap on bytes in progress is offered in windows of the
// cap, each replacing the one before in the needed ranges; one not above it
// is offered whole. The file under test is file 1, after a file of 3 units.
TEST(BtSubFileWindows, LargeFilesAreOfferedAWindowOfTheCapAtATime) {
    ASSERT_EQ(kx_list_pool_init(), 0);
    ASSERT_EQ(kx_set_pool_init(), 0);
    ASSERT_EQ(kx_map_pool_init(), 0);
    ASSERT_EQ(kx_cfg_init(), 0);
    ASSERT_EQ(range_module_init(), 0);
    const u64 U = range_get_data_unit_size();
    struct row {
        const char *what;
        u64 cap, size;
        // Each entry is a first unit and a count. An empty entry means the offer leaves nothing
        // needed.
        std::vector<std::vector<u32>> windows; // needed ranges after each offer, in file units
    };
    // A part unit counts as a whole one: 10 * U + 100 bytes are 11 units, giving windows of 4, 4
    // and 3. Once the last window is reached, a further offer repeats it. The 1 GiB row depends on
    // units of 16384 bytes: the cap is 19200 units, the file 65536, and the last window 65536 -
    // 57600 = 7936.
    const row cases[] = {
        {"below the cap", 4 * U, 3 * U - 7, {{0, 3}, {0, 3}}},
        {"exactly the cap", 4 * U, 4 * U, {{0, 4}}},
        {"above the cap", 4 * U, 10 * U + 100, {{0, 4}, {4, 4}, {8, 3}, {8, 3}}},
        {"1 GiB under the default cap", 314572800, 1ull << 30,
         {{0, 19200}, {19200, 19200}, {38400, 19200}, {57600, 7936}, {57600, 7936}}},
        {"empty", 4 * U, 0, {{}}},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        kx_cfg_set_int("bt.max_cur_downloading_size", (i32)c.cap);
        ASSERT_EQ(bt_sub_files_module_init(), 0);
        // The manager, file and needed ranges are new for each row, since the position reached by
        // one offer carries over to the next.
        bt_dm dm{};
        range_list_init(&dm.needed);
        bt_file_map_src src[2] = {{0, 3 * U}, {3 * U, c.size}};
        const u32 sel[1] = {1};
        ASSERT_EQ(bt_file_map_build(&dm.map, src, 2, 3 * U + c.size, 1u << 20, (u32)U, sel, 1), 0);
        // The file reaches the needed ranges and the map through its manager's back pointer, so
        // both links must be set before the first offer.
        dm.files.dm = &dm;
        bt_sub_file f{};
        f.file_index = 1;
        f.size = c.size;
        f.mgr = &dm.files;
        for (const auto &w : c.windows) {
            bt_sub_file_add_window(&f);
            if (w.empty()) {
                EXPECT_EQ(dm.needed.node_count, 0u);
                continue;
            }
            ASSERT_EQ(dm.needed.node_count, 1u);
            // The 3 turns file units into torrent units, as file 0 fills exactly units 0 to 2. The
            // length matters as much as the node count: if the old window stayed, 0..3 and 4..7
            // could join into one node of 8 units.
            EXPECT_EQ(dm.needed.head->index, 3 + w[0]);
            EXPECT_EQ(dm.needed.head->num, w[1]);
        }
        // Only a size strictly above the cap marks the file as the large one; a file of exactly
        // the cap leaves the pointer null.
        EXPECT_EQ(dm.files.large_file, c.size > c.cap ? &f : nullptr);
        range_list_clear(&dm.needed);
        bt_file_map_free(&dm.map);
    }
    kx_cfg_set_int("bt.max_cur_downloading_size", 314572800);
    bt_sub_files_module_init();
}

} // namespace
