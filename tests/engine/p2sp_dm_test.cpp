#include <gtest/gtest.h>

#include <cstring>

#include "engine/data_buffer.h"
#include "engine/p2sp_dm.h"
#include "tests/engine/engine_test_env.h"

namespace {

class P2spDm : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_test_env_up();
        std::memset(&dm, 0, sizeof dm);
        dm_init(&dm, nullptr);
        resource_init(&origin, RESOURCE_TYPE_HTTP);
        resource_init(&mirror, RESOURCE_TYPE_HTTP);
        dm_set_origin(&dm, &origin);
    }
    void TearDown() override {
        correct_manager_clear(&dm.correct);
        res_range_map_clear(&dm.res_ranges);
        range_list_clear(&dm.cid_samples);
        file_info_uninit(&dm.fi);
    }
    p2sp_data_manager dm;
    resource origin, mirror;
};

TEST_F(P2spDm, HubSuffixMustBeAFileName) {
    struct {
        const char *suffix;
        i32 rc;
    } cases[] = {{"mp3", 0}, {"", 0}, {"a/b", 4202}, {"..", 4202}, {"x.y", 4202}, {"a\\b", 4202}};
    for (auto &c : cases) {
        char field[16] = {};
        std::strncpy(field, c.suffix, 15);
        EXPECT_EQ(dm_set_file_suffix(&dm, field), c.rc) << c.suffix;
    }
    EXPECT_STREQ(dm_get_file_suffix(&dm), "");
}

TEST_F(P2spDm, OnlyTheOriginChangesTheSize) {
    ASSERT_EQ(dm_set_file_size(&dm, 5000000, &origin), 0);
    // A mirror with another total is dropped as a source; nothing is reset.
    EXPECT_EQ(dm_set_file_size(&dm, 4000000, &mirror), DM_ERR_NOT_THE_ORIGIN);
    EXPECT_EQ(mirror.use_state, RESOURCE_STATE_ABANDONED);
    EXPECT_EQ(dm_get_file_size(&dm), 5000000u);
    EXPECT_EQ(dm.origin_only, 0u);
    // A tiny size against a large file is not believed from anyone.
    EXPECT_EQ(dm_set_file_size(&dm, 2000, &origin), DM_ERR_SIZE_NOT_BELIEVED);
    // The origin may change it: everything starts again from the origin.
    EXPECT_EQ(dm_set_file_size(&dm, 4000000, &origin), 0);
    EXPECT_EQ(dm_get_file_size(&dm), 4000000u);
    EXPECT_EQ(dm.origin_only, 1u);
}

TEST_F(P2spDm, FirstSizeRules) {
    EXPECT_EQ(dm_set_file_size(&dm, 0, &origin), DM_ERR_SIZE_ZERO);
    EXPECT_EQ(dm_set_file_size(&dm, 10000, &origin), DM_ERR_SIZE_TOO_SMALL);
    dm_note_hub_answer(&dm);
    EXPECT_EQ(dm_set_file_size(&dm, 10000, &origin), 0);
    EXPECT_EQ(dm_get_file_size(&dm), 10000u);
}

TEST_F(P2spDm, NoNameFailsTheTask) {
    dm_note_hub_answer(&dm);
    ASSERT_EQ(dm_set_file_size(&dm, 40000, &origin), 0);
    void *buf = nullptr;
    u32 len = 16384;
    ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
    range r = {0, 1};
    EXPECT_EQ(dm_put_data(&dm, &r, &buf, 16384, len, &origin), DM_ERR_NO_NAME);
    EXPECT_EQ(buf, nullptr); // given back
    EXPECT_EQ(dm_get_status(&dm), (u32)DM_ERR_NO_NAME);
    EXPECT_EQ(dm_get_received_size(&dm), 0u);
}

// Without a given name or one from a server, the address names the file.
TEST_F(P2spDm, NameFromTheAddressWhenNoServerNamedIt) {
    ASSERT_EQ(file_info_set_urls(&dm.fi, "http://127.0.0.1:8080/dir/movie.mp4", nullptr), 0);
    ASSERT_EQ(dm_choose_file_name(&dm), 0);
    char *name = nullptr;
    file_info_get_file_name(&dm.fi, &name);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "movie.mp4.qv");
}

TEST_F(P2spDm, FullUnitForAShortLastUnitIsCut) {
    dm_note_hub_answer(&dm);
    ASSERT_EQ(dm_set_names(&dm, "f.bin", "/nonexistent/", "http://h/f.bin", ""), 0);
    ASSERT_EQ(dm_set_file_size(&dm, 20000, &origin), 0);
    for (u32 unit = 0; unit < 2; unit++) {
        void *buf = nullptr;
        u32 len = 16384;
        ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
        range r = {unit, 1};
        EXPECT_EQ(dm_put_data(&dm, &r, &buf, 16384, len, &origin), 0);
        if (buf) data_buffer_free(len, &buf);
    }
    EXPECT_EQ(dm_get_received_size(&dm), 20000u);
    EXPECT_EQ(dm.server_bytes, 20000u);
    // Data from a mirror while only the origin counts is not taken.
    dm.origin_only = 1;
    void *buf = nullptr;
    u32 len = 16384;
    ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
    range r = {0, 1};
    EXPECT_EQ(dm_put_data(&dm, &r, &buf, 16384, len, &mirror), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(dm.server_bytes, 20000u);
}

// Two pipes may bring the same units: the second copy stores only its first
// run of units not received yet, and only those are its source's; its other
// bytes count as discarded and what it held new beyond the run stays wanted.
TEST_F(P2spDm, AnOverlappingCopyStoresOnlyItsFirstNewRun) {
    dm_note_hub_answer(&dm);
    ASSERT_EQ(dm_set_names(&dm, "f.bin", "/nonexistent/", "http://h/f.bin", ""), 0);
    ASSERT_EQ(dm_set_file_size(&dm, 64 * 16384, &origin), 0);
    auto put = [&](range r, resource *from) {
        void *buf = nullptr;
        u32 len = r.num * 16384;
        ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
        for (u32 u = 0; u < r.num; ++u) // each unit holds its own number
            std::memset(static_cast<u8 *>(buf) + u * 16384, (int)(r.index + u), 16384);
        EXPECT_EQ(dm_put_data(&dm, &r, &buf, r.num * 16384, len, from), 0);
        EXPECT_EQ(buf, nullptr); // taken or given back
    };
    put({10, 5}, &origin);
    put({20, 2}, &origin);
    const u64 discarded = file_info_get_statistics(&dm.fi)[1];
    struct {
        range copy;
        Runs mirror_has; // what the mirror is held to have supplied after it
        u64 dropped;     // units discarded by it
    } cases[] = {
        {{8, 4}, {{8, 2}}, 2},           // new head, then received units
        {{12, 3}, {{8, 2}}, 3},          // wholly received
        {{14, 5}, {{8, 2}, {15, 4}}, 1}, // the new run after a received unit
        {{17, 5}, {{8, 2}, {15, 5}}, 4}, // one new unit between received ones
        {{6, 5}, {{6, 4}, {15, 5}}, 3},  // new head again
    };
    u64 dropped = 0;
    for (auto &c : cases) {
        put(c.copy, &mirror);
        dropped += c.dropped;
        range_list got;
        range_list_init(&got);
        ASSERT_EQ(res_range_map_get_ranges(&dm.res_ranges, &mirror, &got), 0);
        EXPECT_EQ(runs_of(got), c.mirror_has) << c.copy.index;
        range_list_clear(&got);
        EXPECT_EQ(file_info_get_statistics(&dm.fi)[1] - discarded, dropped * 16384) << c.copy.index;
    }
    EXPECT_EQ(runs_of(*file_info_get_received_ranges(&dm.fi)), (Runs{{6, 16}}));
    EXPECT_EQ(dm_get_received_size(&dm), 16u * 16384);
    // A run taken from inside a copy carries its own units' bytes.
    kx_list *l = &dm.fi.receiver.buffers;
    for (kx_list_node *n = l->head.next; n != &l->head; n = n->next) {
        const range_buffer *rb = static_cast<const range_buffer *>(n->item);
        for (u32 u = 0; u < rb->range.num; ++u)
            EXPECT_EQ(static_cast<const u8 *>(rb->buffer)[u * 16384 + 100],
                      (u8)(rb->range.index + u))
                << rb->range.index + u;
    }
}

// The file reports every range verified after a failure was already found
// (here its open failed): the failure stands and nothing is finished, where the
// finish used to go on and end the task done over the failure.
TEST_F(P2spDm, AllVerifiedAfterAFailureKeepsTheFailure) {
    dm_note_hub_answer(&dm);
    ASSERT_EQ(dm_set_names(&dm, "f.bin", "/nonexistent/", "http://h/f.bin", ""), 0);
    ASSERT_EQ(dm_set_file_size(&dm, 20000, &origin), 0);
    dm.status = DM_STATUS_RUNNING;
    dm.fi.callbacks.on_open_result(dm.fi.user_data, &dm.fi, 107);
    ASSERT_EQ(dm_get_status(&dm), 107u);
    dm.fi.callbacks.on_status(dm.fi.user_data, &dm.fi, 0);
    EXPECT_EQ(dm_get_status(&dm), 107u);
    EXPECT_EQ(dm.finish_pending, 0u);
}

} // namespace
