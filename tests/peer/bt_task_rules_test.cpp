// Rules of a torrent task that stand on their own: which parts of a
// BitTorrent hub answer a file can use, and the sub-file settings clamped to
// values that still download.
#include <gtest/gtest.h>

#include <string>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "engine/range.h"
#include "peer/bt/bt_sub_file.h"
#include "peer/bt/bt_task.h"
#include "sources/res_query_msg.h"

namespace {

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
        res_query_bt_reply r{};
        r.result = 1;
        r.found = c.found;
        r.file_size = c.size;
        r.cid = reinterpret_cast<const u8 *>(c.cid->data());
        r.w1 = c.block;
        r.hashes = c.hash_bytes ? reinterpret_cast<const u8 *>(hashes.data()) : nullptr;
        r.hash_bytes = c.hash_bytes;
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
    const u64 unit = range_get_data_unit_size();
    struct row {
        i32 idle, files, cap;
        u32 want_idle, want_files;
        u64 want_cap;
    };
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
        ASSERT_EQ(bt_sub_files_module_init(), 0);
        const bt_sub_file_settings *s = bt_sub_files_settings();
        EXPECT_EQ(s->idle_ticks, c.want_idle) << c.idle;
        EXPECT_EQ(s->max_files, c.want_files) << c.files;
        EXPECT_EQ(s->max_size, c.want_cap) << c.cap;
    }
    kx_cfg_set_int("bt.sub_file_idle_ticks", 300);
    kx_cfg_set_int("bt.sub_file_max_num", 3);
    kx_cfg_set_int("bt.max_cur_downloading_size", 314572800);
    bt_sub_files_module_init();
}

} // namespace
