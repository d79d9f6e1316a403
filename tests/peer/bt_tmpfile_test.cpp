// The piece store's range file: what a sound file gives back, and a table of
// damaged files (cut short, counts that promise more than is there, slots out
// of range or named twice, units outside their lists), each of which must
// leave the store empty rather than name a slot of the wrong bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "engine/range.h"
#include "peer/bt/bt_tmpfile.h"
#include "test_support.h"

namespace {

// Unit size given to the store and written into the images; a file that states another one is
// refused.
const u32 U = 16384;

// Builds a range file field by field: version, unit size, boundary list, stored list, slot
// counter, record count, then records of unit, unit count and slot. Every field is a 32-bit
// number, low byte first, and each method returns the image so calls chain in file order.
struct image {
    std::string b;
    image &u32v(u32 v) {
        for (int i = 0; i < 4; ++i) b += (char)((v >> (8 * i)) & 0xFF);
        return *this;
    }
    image &list(std::vector<std::pair<u32, u32>> rs) {
        u32v((u32)rs.size());
        for (auto &r : rs) u32v(r.first).u32v(r.second);
        return *this;
    }
    // The counter is passed apart from the records, so a case can make it disagree with their
    // number.
    image &records(u32 counter, std::vector<std::vector<u32>> recs) {
        u32v(counter).u32v((u32)recs.size());
        for (auto &r : recs) u32v(r[0]).u32v(r[1]).u32v(r[2]);
        return *this;
    }
};

// Boundary units 4..5 and 9; units 4 and 9 stored in slots 1 and 0.
image sound() {
    return image().u32v(2).u32v(U).list({{4, 2}, {9, 1}}).list({{4, 1}, {9, 1}}).records(
        2, {{9, 1, 0}, {4, 1, 1}});
}

class BtTmpfile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kx_list_pool_init(), 0);
        ASSERT_EQ(kx_set_pool_init(), 0);
        ASSERT_EQ(kx_map_pool_init(), 0);
        kx_cfg_init();
        ASSERT_EQ(range_module_init(), 0);
        dir_ = make_temp_dir("bt_tmpfile_");
        kx_file_set_program_dir(dir_.c_str());
        char inside[KX_PATH_MAX];
        // The store is given the directory as the file layer reports it, so the program directory
        // must be set first. The tests themselves reach the same files through dir_.
        ASSERT_EQ(kx_file_program_dir(inside, sizeof inside), 0);
        ASSERT_EQ(bt_tmpfile_init(&t_, inside, "AB.tmp", U), 0);
    }
    void TearDown() override {
        bt_tmpfile_clear(&t_);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    i32 parse(const std::string &b) {
        return bt_tmpfile_parse(&t_, reinterpret_cast<const u8 *>(b.data()), (u32)b.size());
    }
    // Checks the slot counter as well as the two lists and the slot map, so a partly reset store
    // does not pass as empty.
    bool empty() {
        return t_.boundary.node_count == 0 && t_.stored.node_count == 0 &&
               t_.slots.set.count == 0 && t_.slot_counter == 0;
    }
    std::string dir_;
    bt_tmpfile t_{};
};

TEST_F(BtTmpfile, ASoundFileNamesEachStoredUnitsSlotAndWritesBackTheSameBytes) {
    // Bytes after the last record are ignored on reading, and the image written below must not
    // contain them.
    std::string b = sound().b + "trailing bytes of an older, longer image";
    ASSERT_EQ(parse(b), 0);
    EXPECT_EQ(t_.slot_counter, 2u);
    EXPECT_EQ(bt_tmpfile_slot_of(&t_, 9), 0);
    EXPECT_EQ(bt_tmpfile_slot_of(&t_, 4), 1);
    // Unit 5 lies in the boundary but is not stored, so it has no slot and is the one unit
    // reported missing.
    EXPECT_EQ(bt_tmpfile_slot_of(&t_, 5), -1);
    range five{5, 1};
    EXPECT_TRUE(bt_tmpfile_in_boundary(&t_, &five));
    EXPECT_FALSE(bt_tmpfile_in_stored(&t_, &five));
    range_list missing;
    range_list_init(&missing);
    ASSERT_EQ(bt_tmpfile_missing_units(&t_, &missing), 0);
    ASSERT_EQ(missing.node_count, 1u);
    EXPECT_TRUE(missing.head->index == 5 && missing.head->num == 1);
    range_list_clear(&missing);

    u8 *out = nullptr;
    u32 len = 0;
    ASSERT_EQ(bt_tmpfile_image(&t_, &out, &len), 0);
    // Records come out by unit; the rest as read.
    std::string want = image().u32v(2).u32v(U).list({{4, 2}, {9, 1}}).list({{4, 1}, {9, 1}})
                           .records(2, {{4, 1, 1}, {9, 1, 0}}).b;
    // Built with an explicit length because the image is full of zero bytes, which would end a C
    // string early. The buffer belongs to the caller, who frees it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), want);
    kx_free(out);
}

TEST_F(BtTmpfile, DamagedFilesLeaveTheStoreEmpty) {
    struct row { const char *what; std::string bytes; };
    const std::string s = sound().b;
    // Rows with empty lists are otherwise well formed, so only the version or unit size can be at
    // fault. The range 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and look small. The huge
    // record count equals its counter, so comparing those two cannot catch it; the bytes left
    // must.
    const row cases[] = {
        {"empty", ""},
        {"cut in the head", s.substr(0, 6)},
        {"cut inside the last record", s.substr(0, s.size() - 1)},
        {"version 1", image().u32v(1).u32v(U).list({}).list({}).records(0, {}).b},
        {"another unit size", image().u32v(2).u32v(8192).list({}).list({}).records(0, {}).b},
        {"a boundary count beyond the bytes",
         image().u32v(2).u32v(U).u32v(0xFFFFFFFFu).u32v(1).u32v(1).b},
        {"a range of no units", image().u32v(2).u32v(U).list({{4, 0}}).list({}).records(0, {}).b},
        {"a range past unit 2^32",
         image().u32v(2).u32v(U).list({{0xFFFFFFF0u, 0x20}}).list({}).records(0, {}).b},
        {"a stored unit outside the boundary",
         image().u32v(2).u32v(U).list({{4, 1}}).list({{5, 1}}).records(1, {{5, 1, 0}}).b},
        {"counter and record count differ",
         image().u32v(2).u32v(U).list({{4, 1}}).list({{4, 1}}).records(2, {{4, 1, 0}}).b},
        {"a record count beyond the bytes",
         image().u32v(2).u32v(U).list({{4, 1}}).list({{4, 1}}).u32v(0x10000000).u32v(0x10000000).b},
        {"a slot not below the counter",
         image().u32v(2).u32v(U).list({{4, 1}}).list({{4, 1}}).records(1, {{4, 1, 1}}).b},
        {"one slot named twice",
         image().u32v(2).u32v(U).list({{4, 2}}).list({{4, 2}}).records(2, {{4, 1, 0}, {5, 1, 0}}).b},
        {"one unit named twice",
         image().u32v(2).u32v(U).list({{4, 2}}).list({{4, 1}}).records(2, {{4, 1, 0}, {4, 1, 1}}).b},
        {"a record of two units",
         image().u32v(2).u32v(U).list({{4, 2}}).list({{4, 2}}).records(1, {{4, 2, 0}}).b},
        {"a stored unit without a record",
         image().u32v(2).u32v(U).list({{4, 2}}).list({{4, 2}}).records(1, {{4, 1, 0}}).b},
        {"a record of a unit not stored",
         image().u32v(2).u32v(U).list({{4, 2}}).list({{4, 1}}).records(2, {{4, 1, 0}, {5, 1, 1}}).b},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.what);
        // Without contents loaded beforehand, the emptiness check would pass even if a failed
        // parse left the store untouched.
        ASSERT_EQ(parse(sound().b), 0); // something to lose
        EXPECT_EQ(parse(c.bytes), BT_TMPFILE_DAMAGED);
        EXPECT_TRUE(empty());
    }
}

TEST_F(BtTmpfile, LoadReadsTheRangeFileOnlyBesideItsDataFile) {
    write_host(dir_ + "/AB.tmp.cfg", sound().b);
    // A range file without its data file is not an error: the load succeeds and leaves the store
    // empty.
    EXPECT_EQ(bt_tmpfile_load(&t_), 0);
    EXPECT_TRUE(empty()) << "no data file: nothing is stored";
    // Two units of data, enough for slots 0 and 1 that the range file names.
    write_host(dir_ + "/AB.tmp", std::string(2 * U, 'x'));
    EXPECT_EQ(bt_tmpfile_load(&t_), 0);
    EXPECT_EQ(bt_tmpfile_slot_of(&t_, 4), 1);
    ASSERT_EQ(bt_tmpfile_save(&t_), 0);
    // Sizes are compared, not bytes, because saving puts the records in unit order while sound()
    // lists unit 9 first.
    EXPECT_EQ(read_host(dir_ + "/AB.tmp.cfg").size(), sound().b.size());
    EXPECT_FALSE(host_exists(dir_ + "/AB.tmp.cfg.tmp"));
    // 20 bytes end after the first of the two boundary ranges: 8 for the head, 4 for the count and
    // 8 for one range. The store still holds the earlier load, which the failed one must drop.
    write_host(dir_ + "/AB.tmp.cfg", sound().b.substr(0, 20));
    EXPECT_EQ(bt_tmpfile_load(&t_), BT_TMPFILE_DAMAGED);
    EXPECT_TRUE(empty());
}

} // namespace
