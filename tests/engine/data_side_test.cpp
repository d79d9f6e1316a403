/*
 * Exercises the path downloaded data takes in memory: pooled buffers, the pipe and its data
 * interface tables, the receiver that holds ranges until they are taken, and the bookkeeping for
 * failed ranges and their suppliers. Ranges are {index, count} pairs, so {10, 4} covers 10 to 13.
 * The buffer pool, the interface tables and the registered handlers are shared by the whole
 * process, so the fixture restarts the pool before each test and the tests undo their own
 * registrations. Many checks follow buffer ownership: a successful put takes the buffer, while a
 * refused one leaves it with the caller.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <vector>

#include "base/kx_list.h"
#include "engine/correct_manager.h"
#include "engine/data_buffer.h"
#include "engine/data_pipe.h"
#include "engine/data_receiver.h"
#include "engine/dm_interface.h"
#include "engine/resource.h"
#include "tests/engine/engine_test_env.h"

namespace {

// Restarts the buffer pool so that a test sees no cached buffers and its own
// byte count. Every test gives back all it takes.
void fresh_buffer_pool() {
    // Stopping the pool releases its cached buffers, so the count starts from zero. A buffer still
    // held by a caller would stay counted and fail the last check.
    ASSERT_EQ(data_buffer_module_uninit(), 0);
    ASSERT_EQ(data_buffer_module_init(), 0);
    ASSERT_EQ(data_buffer_allocated_bytes(), 0u);
}

class DataSide : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_test_env_up();
        fresh_buffer_pool();
    }
    // Turns injected node failures off even when an assertion ended the test early, so the next
    // test does not inherit them.
    void TearDown() override { range_test_fail_node_alloc_after(-1); }
};

TEST_F(DataSide, BufferSizeClasses) {
    // Lengths round up to a multiple of 16384, so 50000 becomes 65536, and the largest size is 5 x
    // 16384 = 81920. The last case guards the rounding: 0xFFFFFFFF + 16383 would wrap to 16382 in
    // 32 bits and pass for a small request.
    struct {
        u32 len;
        i32 rc;
        u32 size;
    } cases[] = {
        {1, 0, 16384},     {16384, 0, 16384}, {16385, 0, 32768}, {50000, 0, 65536},
        {81920, 0, 81920}, {81921, 6145, 0},  {0, 6145, 0},      {0xFFFFFFFFu, 6145, 0},
    };
    for (auto &c : cases) {
        u32 len = c.len;
        // Starts as a non-null value so that null after a refusal proves the call cleared it.
        void *buf = reinterpret_cast<void *>(1);
        EXPECT_EQ(data_buffer_alloc(&len, &buf), c.rc) << c.len;
        if (c.rc == 0) {
            EXPECT_EQ(len, c.size) << c.len;
            ASSERT_NE(buf, nullptr);
            static_cast<char *>(buf)[len - 1] = 1; // the whole size is usable
            // The size given back is the rounded one that the allocation wrote to len, not the
            // length first asked for.
            EXPECT_EQ(data_buffer_free(len, &buf), 0);
            EXPECT_EQ(buf, nullptr);
        } else {
            EXPECT_EQ(buf, nullptr);
        }
    }
    void *buf = nullptr;
    u32 len = 1;
    ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
    // A size above the largest class is refused and the buffer stays with the caller, so the next
    // line can still free it.
    EXPECT_EQ(data_buffer_free(81921, &buf), 6145);
    EXPECT_EQ(data_buffer_free(len, &buf), 0);
}

TEST_F(DataSide, BufferCapStillHandsOutCachedBuffers) {
    void *small = nullptr;
    u32 len = 1;
    ASSERT_EQ(data_buffer_alloc(&len, &small), 0);
    ASSERT_EQ(data_buffer_free(len, &small), 0); // cached: little is allocated
    // The count covers cached buffers as well as those handed out, which is why it does not fall
    // to zero here.
    EXPECT_EQ(data_buffer_allocated_bytes(), 16384u);

    std::vector<void *> big;
    i32 rc = 0;
    // The bound of 100 ends the loop if the cap never takes effect.
    while (rc == 0 && big.size() < 100) {
        void *b = nullptr;
        u32 l = 81920;
        rc = data_buffer_alloc(&l, &b);
        if (rc == 0) big.push_back(b);
    }
    EXPECT_EQ(rc, 6146);
    // The cap is tested before allocating, not against the result. After 25 big buffers the count
    // is 2064384, still below 2097152, so a 26th is granted and takes it to 2146304; the 27th is
    // refused.
    EXPECT_EQ(big.size(), 26u); // 16384 + 26 x 81920 passes 2 MiB
    EXPECT_GE(data_buffer_allocated_bytes(), 2097152u);

    len = 100;
    ASSERT_EQ(data_buffer_alloc(&len, &small), 0) << "a cached buffer is not held by the cap";
    EXPECT_EQ(len, 16384u);
    len = 100;
    void *another = nullptr;
    // The single cached buffer is out again, so this request would need new memory and meets the
    // cap.
    EXPECT_EQ(data_buffer_alloc(&len, &another), 6146);

    // Whoever was refused is told once when a buffer comes back, not on
    // every free after it.
    static int wakes;
    wakes = 0;
    data_buffer_waker waker = [] { wakes++; };
    ASSERT_EQ(data_buffer_add_waker(waker), 0);
    // Adding the same waker twice succeeds but must not make it run twice, as the count of 1 below
    // shows.
    ASSERT_EQ(data_buffer_add_waker(waker), 0);
    for (void *b : big)
        ASSERT_EQ(data_buffer_free(81920, &b), 0);
    EXPECT_EQ(wakes, 1);
    ASSERT_EQ(data_buffer_free(16384, &small), 0);
    // Nobody has been refused since the last wake, so this free stays silent.
    EXPECT_EQ(wakes, 1);
    data_buffer_remove_waker(waker);
}

TEST_F(DataSide, FreedBuffersAreCachedOnlyBelowTheCacheSize) {
    std::vector<void *> bufs;
    // 37 x 16384 puts the count above the 524288 cache size, so the first frees release memory and
    // the later ones do not.
    for (int i = 0; i < 37; i++) { // 606208 bytes
        void *b = nullptr;
        u32 len = 16384;
        ASSERT_EQ(data_buffer_alloc(&len, &b), 0);
        bufs.push_back(b);
    }
    int released = 0, cached = 0;
    for (void *b : bufs) {
        u32 before = data_buffer_allocated_bytes();
        ASSERT_EQ(data_buffer_free(16384, &b), 0);
        u32 after = data_buffer_allocated_bytes();
        // The count before the free decides. It runs 606208, 589824, 573440, 557056, 540672,
        // 524288, and each of these releases. The seventh free sees 507904 and caches, as do all
        // after it, because caching leaves the count unchanged.
        if (before >= 524288) {
            EXPECT_EQ(after, before - 16384);
            released++;
        } else {
            EXPECT_EQ(after, before);
            cached++;
        }
    }
    EXPECT_EQ(released, 6); // from 606208 while at or above 524288
    EXPECT_EQ(cached, 31);
    // A cached buffer comes back without new memory.
    u32 before = data_buffer_allocated_bytes();
    void *b = nullptr;
    u32 len = 10;
    ASSERT_EQ(data_buffer_alloc(&len, &b), 0);
    EXPECT_EQ(data_buffer_allocated_bytes(), before);
    ASSERT_EQ(data_buffer_free(len, &b), 0);
}

// A buffer still out when the pool stops (an engine stop while a pipe holds
// one) and given back before the next start must not stay counted: the cap
// would otherwise shrink with every restart until nothing can be allocated.
TEST_F(DataSide, BufferGivenBackWhilePoolIsDownLeavesTheCount) {
    void *buf = nullptr;
    u32 len = 20000;
    ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
    ASSERT_EQ(data_buffer_allocated_bytes(), 32768u);
    ASSERT_EQ(data_buffer_module_uninit(), 0);
    // The free has to work between uninit and init, and it must take its 32768 bytes off the
    // count.
    EXPECT_EQ(data_buffer_free(len, &buf), 0);
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(data_buffer_module_init(), 0);
    EXPECT_EQ(data_buffer_allocated_bytes(), 0u);
}

// A kx_list links to its own head, so it is filled in place, never copied.
void set_suppliers(kx_list *l, std::initializer_list<resource *> list) {
    kx_list_init(l);
    for (resource *r : list)
        kx_list_push_back(l, r);
}

// One range failing again and again, supplied the same way each time.
std::vector<i32> fail_repeatedly(correct_manager *cm, const range &r, std::vector<resource *> who,
                                 int times) {
    std::vector<i32> answers;
    for (int i = 0; i < times; i++) {
        // The list is built and emptied for each failure. What the manager needs to remember about
        // suppliers it keeps in its own error block.
        kx_list l;
        kx_list_init(&l);
        for (resource *s : who)
            kx_list_push_back(&l, s);
        answers.push_back(correct_manager_add_error_block(cm, &r, &l));
        correct_manager_clear_resource_list(&l);
    }
    return answers;
}

TEST_F(DataSide, CorrectionSequences) {
    // Declared outside the loop because the table holds their addresses. Each case initialises
    // them again.
    resource origin, peer, server, other;
    struct Case {
        const char *name;
        bool origin_abandoned;
        std::vector<resource *> who;
        std::vector<i32> answers;
    } cases[] = {
        {"one peer, good origin", false, {&peer}, {-2, -2, -2, -2, -3, -4}},
        {"one peer, abandoned origin", true, {&peer}, {-2, -2, -2, -2, -2, -4}},
        {"origin alone", false, {&origin}, {-3, -3, -3, -3, -3, -4}},
        {"no supplier", false, {}, {-2, -2, -2, -2, -3, -4}},
        {"several suppliers", false, {&peer, &server}, {-1, -2, -2, -2, -2, -4}},
        {"one server, good origin", false, {&server}, {-2, -2, -2, -2, -3, -4}},
    };
    for (auto &c : cases) {
        // Charges and abandonment from the previous case would change the answers, so each
        // resource starts over.
        resource_init(&origin, RESOURCE_TYPE_HTTP);
        resource_init(&peer, RESOURCE_TYPE_PEER);
        resource_init(&server, RESOURCE_TYPE_HTTP);
        resource_init(&other, RESOURCE_TYPE_HTTP);
        // Has to follow resource_init, which resets the state.
        if (c.origin_abandoned) origin.use_state = RESOURCE_STATE_ABANDONED;
        correct_manager cm;
        correct_manager_init(&cm);
        correct_manager_set_origin(&cm, &origin);
        range r = {40, 16};
        EXPECT_EQ(fail_repeatedly(&cm, r, c.who, 6), c.answers) << c.name;
        // The -4 answer removes the block.
        EXPECT_EQ(cm.error_blocks.count, 0u) << c.name << ": a block given up is gone";
        EXPECT_EQ(origin.error_count, 0u) << c.name << ": the origin is never charged";
        correct_manager_clear(&cm);
    }
}

TEST_F(DataSide, CorrectionChargesAndAbandonsResources) {
    resource origin, peer, server;
    resource_init(&origin, RESOURCE_TYPE_HTTP);
    resource_init(&peer, RESOURCE_TYPE_PEER);
    resource_init(&server, RESOURCE_TYPE_HTTP);
    correct_manager cm;
    correct_manager_init(&cm);
    correct_manager_set_origin(&cm, &origin);

    // Different ranges, one failure each: a peer is abandoned at its fourth
    // charge, a server at its fifth.
    for (u32 i = 0; i < 5; i++) {
        // The peer's ranges start at 0, 10, 20, 30 and 40, and the server's at 100 to 140. None
        // overlap, so each failure makes a block of its own, ten in all, and each charge is a
        // first failure.
        range r = {i * 10, 2};
        kx_list l;
        set_suppliers(&l, {&peer});
        correct_manager_add_error_block(&cm, &r, &l);
        correct_manager_clear_resource_list(&l);
        r.index += 100;
        set_suppliers(&l, {&server});
        correct_manager_add_error_block(&cm, &r, &l);
        correct_manager_clear_resource_list(&l);
        // i + 1 is the number of charges so far, so the state has to change exactly at the
        // threshold and stay changed.
        EXPECT_EQ(peer.use_state == RESOURCE_STATE_ABANDONED, i + 1 >= 4) << i;
        EXPECT_EQ(server.use_state == RESOURCE_STATE_ABANDONED, i + 1 >= 5) << i;
    }
    // Charging goes on after the peer is abandoned at four.
    EXPECT_EQ(peer.error_count, 5u);
    EXPECT_EQ(cm.error_blocks.count, 10u);

    // Blocks stay sorted by index and record their supplier once.
    u32 last = 0;
    // The list is circular and its head is a sentinel without an item, so the walk ends on coming
    // back to the head.
    for (kx_list_node *n = cm.error_blocks.head.next; n != &cm.error_blocks.head; n = n->next) {
        error_block *b = static_cast<error_block *>(n->item);
        EXPECT_GE(b->range.index, last);
        last = b->range.index;
        EXPECT_EQ(b->resources.count, 1u);
        EXPECT_EQ(b->mode, (u32)ERROR_BLOCK_OTHER_RESOURCE);
    }
    // {11, 3} covers 11 to 13 and shares unit 11 with the block {10, 2}. {12, 8} covers 12 to 19,
    // which just fits between that block and the one at 20.
    range probe = {11, 3};
    EXPECT_EQ(correct_manager_overlaps_error_block(&cm, &probe), 1u);
    probe = {12, 8};
    EXPECT_EQ(correct_manager_overlaps_error_block(&cm, &probe), 0u);

    // The peer goes away: no block names it any more.
    correct_manager_forget_resource(&cm, &peer);
    for (kx_list_node *n = cm.error_blocks.head.next; n != &cm.error_blocks.head; n = n->next) {
        error_block *b = static_cast<error_block *>(n->item);
        // The peer's blocks, below 100, stay with an empty supplier list, since their ranges still
        // need fetching. The server's are unchanged.
        EXPECT_EQ(b->range.index >= 100 ? 1u : 0u, b->resources.count);
    }
    correct_manager_forget_resource(&cm, &origin);
    // Forgetting the origin must clear this pointer too, or it would dangle once the resource is
    // gone.
    EXPECT_EQ(cm.origin, nullptr);

    range_list collected;
    range_list_init(&collected);
    ASSERT_EQ(correct_manager_collect_ranges(&cm, &collected), 0);
    // The ranges neither touch nor overlap, so none merge and each block gives one node.
    EXPECT_EQ(collected.node_count, 10u);
    range_list_clear(&collected);

    range r = {20, 2};
    correct_manager_remove_error_block(&cm, &r);
    EXPECT_EQ(cm.error_blocks.count, 9u);
    correct_manager_clear(&cm);
    EXPECT_EQ(cm.error_blocks.count, 0u);
}

TEST_F(DataSide, GivingUpRangesEndsTheirNextFailure) {
    resource peer;
    resource_init(&peer, RESOURCE_TYPE_PEER);
    correct_manager cm;
    correct_manager_init(&cm);
    // The range given up below, {8, 12}, covers 8 to 19. It holds all of 10 to 13 but only the
    // first two units of 18 to 23.
    range inside = {10, 4}, sticking_out = {18, 6};
    // Both blocks have to exist before the call, because giving up acts on recorded error blocks.
    fail_repeatedly(&cm, inside, {&peer}, 1);
    fail_repeatedly(&cm, sticking_out, {&peer}, 1);

    range_list give_up;
    range_list_init(&give_up);
    range g = {8, 12};
    ASSERT_EQ(range_list_add(&give_up, &g, nullptr, nullptr), 0);
    correct_manager_give_up_ranges(&cm, &give_up);
    range_list_clear(&give_up);

    // The fully covered block ends with -4 on its second failure. The one that sticks out carries
    // on with an ordinary -2.
    EXPECT_EQ(fail_repeatedly(&cm, inside, {&peer}, 1), std::vector<i32>{-4});
    EXPECT_EQ(fail_repeatedly(&cm, sticking_out, {&peer}, 1), std::vector<i32>{-2});
    correct_manager_clear(&cm);
}

// Two resources whose addresses differ only above bit 31.
class TwinResources {
  public:
    TwinResources() {
        const size_t span = (1ull << 32) + 4096;
        // Reserves address space only: PROT_NONE with MAP_NORESERVE commits no memory for the 4
        // GiB, and just the two pages holding the resources are made accessible.
        base_ = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base_ == MAP_FAILED) return;
        char *a = static_cast<char *>(base_);
        // Adding 2^32 leaves the low 32 bits equal, so a key cut to 32 bits could not tell the two
        // apart.
        char *b = a + (1ull << 32);
        if (mprotect(a, 4096, PROT_READ | PROT_WRITE) != 0 ||
            mprotect(b, 4096, PROT_READ | PROT_WRITE) != 0)
            return;
        // Set only after both pages are usable. On any earlier return both pointers stay null,
        // which is what the test checks to skip.
        first = resource_init(reinterpret_cast<resource *>(a), RESOURCE_TYPE_HTTP);
        second = resource_init(reinterpret_cast<resource *>(b), RESOURCE_TYPE_PEER);
    }
    ~TwinResources() {
        // Unmapping the span also ends both resources, so a map that refers to them has to be
        // cleared first.
        if (base_ != MAP_FAILED) munmap(base_, (1ull << 32) + 4096);
    }
    resource *first = nullptr;
    resource *second = nullptr;

  private:
    void *base_ = MAP_FAILED;
};

TEST_F(DataSide, ResourceRangeMapKeepsResourcesApartByWholeAddress) {
    TwinResources twins;
    if (!twins.first) GTEST_SKIP() << "no room for a 4 GiB address span";
    resource *a = twins.first, *b = twins.second;
    // Confirms the setup: if the low halves differed, the checks below would prove nothing.
    ASSERT_EQ((u32) reinterpret_cast<uintptr_t>(a), (u32) reinterpret_cast<uintptr_t>(b));

    res_range_map m;
    res_range_map_init(&m);
    range ra = {0, 10}, rb = {20, 5};
    ASSERT_EQ(res_range_map_add(&m, a, &ra), 0);
    ASSERT_EQ(res_range_map_add(&m, b, &rb), 0);
    // With keys cut to 32 bits the second add would join the first entry and the count would be 1.
    EXPECT_EQ(m.map.set.count, 2u);
    EXPECT_EQ(res_range_map_contains(&m, a, &ra), 1u);
    EXPECT_EQ(res_range_map_contains(&m, b, &ra), 0u);
    EXPECT_EQ(res_range_map_contains(&m, b, &rb), 1u);

    kx_list found;
    kx_list_init(&found);
    // Covers 5 to 24, which overlaps a's 0 to 9 and b's 20 to 24, so both are found.
    range probe = {5, 20};
    ASSERT_EQ(res_range_map_find_resources(&m, &probe, &found), 0);
    ASSERT_EQ(found.count, 2u);
    EXPECT_EQ(found.head.next->item, a) << "key order: the lower address first";
    kx_list_clear(&found);

    // Removing one twin's range drops that twin only.
    ASSERT_EQ(res_range_map_remove_range(&m, &ra, nullptr), 0);
    EXPECT_EQ(m.map.set.count, 1u);
    EXPECT_EQ(res_range_map_contains(&m, b, &rb), 1u);
    res_range_map_remove_resource(&m, b);
    EXPECT_EQ(m.map.set.count, 0u);
    res_range_map_clear(&m);
}

TEST_F(DataSide, ResourceRangeMapRemoveKeepsTheKeeper) {
    resource a, b, c;
    resource_init(&a, RESOURCE_TYPE_HTTP);
    resource_init(&b, RESOURCE_TYPE_PEER);
    resource_init(&c, RESOURCE_TYPE_FTP);
    EXPECT_EQ(a.max_retries, 3u);
    EXPECT_EQ(a.error_count + a.use_state + a.retry_count + a.pipe_count, 0u);

    res_range_map m;
    res_range_map_init(&m);
    // r1 covers 0 to 3 and r2 covers 6 to 9, leaving 4 and 5 missing between them.
    range r1 = {0, 4}, r2 = {6, 4}, whole = {0, 10};
    res_range_map_add(&m, &a, &r1);
    res_range_map_add(&m, &a, &r2);
    res_range_map_add(&m, &b, &r1);
    res_range_map_add(&m, &c, &whole);
    // Covers 2 to 7: both ends are held by a, but 4 and 5 are not, so testing the ends alone would
    // give the wrong answer.
    range split = {2, 6};
    EXPECT_EQ(res_range_map_contains(&m, &a, &split), 0u) << "split over two nodes";
    EXPECT_EQ(res_range_map_contains(&m, nullptr, &r1), 0u);
    // An empty range counts as not contained, even with its index inside r1.
    range empty = {1, 0};
    EXPECT_EQ(res_range_map_contains(&m, &a, &empty), 0u);

    // The last argument names the resource that keeps its range. b loses everything, and c goes
    // from {0, 10} to {4, 6}.
    ASSERT_EQ(res_range_map_remove_range(&m, &r1, &a), 0);
    range_list got;
    range_list_init(&got);
    res_range_map_get_ranges(&m, &a, &got);
    EXPECT_EQ(runs_of(got), (Runs{{0, 4}, {6, 4}})) << "the keeper is untouched";
    range_list_clear(&got);
    res_range_map_get_ranges(&m, &b, &got);
    EXPECT_EQ(got.node_count, 0u) << "b's only range went, and b with it";
    res_range_map_get_ranges(&m, &c, &got);
    EXPECT_EQ(runs_of(got), (Runs{{4, 6}}));
    range_list_clear(&got);
    EXPECT_EQ(m.map.set.count, 2u);
    res_range_map_clear(&m);
    EXPECT_EQ(m.map.set.count, 0u);
}

// record_change leaves its arguments here, since a plain function pointer has no other way to hand
// them to the test.
i32 g_changed_type = 0;
range g_changed_range = {0, 0};
u32 g_changed_abandon = 0;
i32 record_change(data_pipe *pipe, const range *r, u32 abandon) {
    g_changed_type = pipe->type;
    g_changed_range = *r;
    g_changed_abandon = abandon;
    // Any value other than 0 would do: 0 is the answer when no handler is registered, so 77 shows
    // that the handler ran and its result was passed on.
    return 77;
}

// The tests only compare the resulting pointer; it is never dereferenced, so the owner need not be
// a real task.
task *task_of_owner(void *owner) {
    return static_cast<task *>(owner);
}

// A P2SP data manager that stores nothing: every slot answers neutrally.
u64 dm_size(data_pipe *) {
    return 0;
}
i32 dm_set_size(data_pipe *, u64) {
    return 0;
}
// Buffers come from the shared pool, which lets dm_put free them there.
i32 dm_buffer(data_pipe *, void **buf, u32 *len) {
    return data_buffer_alloc(len, buf);
}
// A put ends the caller's ownership even though nothing is stored. The buffer is freed by its
// allocated size, not by the length of its data.
i32 dm_put(data_pipe *, const range *, void **buf, u32, u32 size, resource *) {
    return data_buffer_free(size, buf);
}
i32 dm_read(data_pipe *, range_buffer *, dm_read_callback, void *) {
    return 0;
}
i32 dm_pipe_only(data_pipe *) {
    return 0;
}
range_list *dm_checked(data_pipe *) {
    return nullptr;
}
// The order of entries has to match the slots of dm_data_ops. dm_pipe_only serves two neighbouring
// slots with the same signature.
const dm_data_ops k_test_dm = {dm_size, dm_set_size, dm_buffer,    dm_put,
                               dm_read, dm_pipe_only, dm_pipe_only, dm_checked};

// A table is built whole or not at all: a data manager that lacks a slot is
// refused (its pipes' data would be dropped with a success answer), and
// clearing takes the pipe kinds' change-range handlers too.
TEST_F(DataSide, DataInterfaceTablesAreBuiltWholeOrNotAtAll) {
    // Having no manager is not an error, unlike having an incomplete one: the build succeeds and
    // the two BT tables are complete without it.
    dm_interface_set_p2sp_data_ops(nullptr);
    EXPECT_EQ(data_iface_build_all(), 0); // no P2SP data manager: its table stays empty
    EXPECT_EQ(dm_interface_table_complete(dm_interface_get_p2sp_ops()), 0);
    EXPECT_EQ(dm_interface_table_complete(dm_interface_get_bt_sub_file_ops()), 1);
    EXPECT_EQ(dm_interface_table_complete(dm_interface_get_bt_piece_ops()), 1);

    dm_interface_set_p2sp_data_ops(&k_test_dm);
    ASSERT_EQ(data_iface_build_all(), 0);
    EXPECT_EQ(dm_interface_table_complete(dm_interface_get_p2sp_ops()), 1);

    for (u32 slot = 0; slot < 8; ++slot) {
        SCOPED_TRACE(slot);
        dm_data_ops holed = k_test_dm;
        // Treats the table as an array of pointers to empty one slot by number. This relies on the
        // table holding nothing but function pointers, eight of them.
        reinterpret_cast<void **>(&holed)[slot] = nullptr;
        dm_interface_set_p2sp_data_ops(&holed);
        EXPECT_EQ(data_iface_build_all(), INVALID_ARGUMENT);
        // The failed build also empties what the earlier good build had filled, and not just the
        // P2SP table: the BT piece table loses its entries too.
        EXPECT_EQ(dm_interface_get_p2sp_ops()->change_range, nullptr);
        EXPECT_EQ(dm_interface_get_bt_piece_ops()->put_data, nullptr);
    }

    // Replaces the pointer to the loop's local copy, which no longer exists, before the next build
    // reads it.
    dm_interface_set_p2sp_data_ops(&k_test_dm);
    ASSERT_EQ(data_iface_build_all(), 0);
    dm_interface_register_change_range(PIPE_TYPE_HTTP, record_change);
    // The tables are rebuilt after this, so slot 0 works again; only the registered handler is
    // lost.
    data_iface_clear_all();
    ASSERT_EQ(data_iface_build_all(), 0);
    resource res;
    resource_init(&res, RESOURCE_TYPE_HTTP);
    data_pipe pipe;
    pipe_init(&pipe, PIPE_TYPE_HTTP, &res, nullptr);
    dm_interface h;
    dm_interface_init(&h, DM_KIND_P2SP, -1, nullptr, dm_interface_get_p2sp_ops());
    pipe_set_dm_interface(&pipe, &h);
    range next = {30, 2};
    // Cleared first so that a value left by another test cannot pass for a call made here.
    g_changed_type = 0;
    EXPECT_EQ(dm_interface_change_range(&pipe, &next, 0), 0); // the handler went with the clear
    EXPECT_EQ(g_changed_type, 0);
    pipe_uninit(&pipe);
    data_iface_clear_all();
    dm_interface_set_p2sp_data_ops(nullptr);
}

TEST_F(DataSide, PipeHeaderAndDataInterface) {
    dm_interface_set_p2sp_data_ops(&k_test_dm);
    ASSERT_EQ(data_iface_build_all(), 0);
    resource res;
    resource_init(&res, RESOURCE_TYPE_HTTP);
    data_pipe pipe;
    // Its address stands in for an owner and is used for comparison only.
    int owner_record = 0;
    pipe_init(&pipe, PIPE_TYPE_HTTP, &res, &owner_record);
    EXPECT_EQ(pipe.range_support, 1u);
    EXPECT_EQ(pipe.ready, 1u);
    EXPECT_EQ(pipe.last_data_tick, -1);
    EXPECT_EQ(pipe.dm, nullptr);
    // Kind 5 is the answer for a pipe without a handle; with the P2SP handle set below it becomes
    // 0.
    EXPECT_EQ(pipe_di_kind(&pipe), 5u);
    EXPECT_EQ(pipe_get_file_index(&pipe), -1);
    EXPECT_EQ(pipe_get_task(&pipe), nullptr);

    // Without a handle nothing converts, so nothing is added.
    range r = {4, 3}, out = {9, 9};
    pipe_get_dispatch_range(&pipe, &out);
    EXPECT_EQ(out.num, 0u);
    // The return value is 0 although nothing was added, so callers cannot take it as proof that
    // the range is recorded.
    EXPECT_EQ(pipe_add_available_range(&pipe, &r), 0);
    EXPECT_EQ(pipe_available_range_count(&pipe), 0u);
    EXPECT_EQ(dm_interface_change_range(&pipe, &r, 0), 0);
    EXPECT_EQ(dm_interface_get_file_size(&pipe), 0u);

    // Without a handle buffers come from the shared pool, and a put gives the
    // buffer back instead of dropping it.
    void *buf = nullptr;
    u32 len = 1000;
    ASSERT_EQ(dm_interface_get_buffer(&pipe, &buf, &len), 0);
    EXPECT_EQ(len, 16384u);
    // 1000 is the length of the data and len the full 16384 of the buffer. The pool needs the
    // latter to take it back.
    EXPECT_EQ(dm_interface_put_data(&pipe, &r, &buf, 1000, len, &res), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(data_buffer_allocated_bytes(), 16384u) << "cached, not leaked";

    dm_interface h;
    dm_interface_init(&h, DM_KIND_P2SP, -1, nullptr, dm_interface_get_p2sp_ops());
    pipe_set_dm_interface(&pipe, &h);
    EXPECT_EQ(pipe_di_kind(&pipe), 0u);
    range back = {0, 0};
    // Converts the range out and back through the handle; the two conversions have to cancel out.
    ASSERT_EQ(pipe_di_range_out(&pipe, &r, &out), 0);
    ASSERT_EQ(dm_interface_to_dispatch_range(&pipe, &out, &back), 0);
    EXPECT_EQ(back.index, r.index);
    EXPECT_EQ(back.num, r.num);

    pipe_set_current_range(&pipe, &r);
    pipe_get_dispatch_range(&pipe, &out);
    EXPECT_EQ(out.index, 4u);
    // want covers 5 to 24, and the available ranges cover 0 to 9 and 20 to 29. Trimming leaves the
    // common parts, 5 to 9 and 20 to 24.
    range a1 = {0, 10}, a2 = {20, 10}, want = {5, 20};
    pipe_add_assigned_range(&pipe, &want);
    // An empty available list means nothing is known yet, so trimming must not treat it as nothing
    // being available.
    EXPECT_EQ(pipe_trim_assigned_ranges(&pipe), 0);
    EXPECT_EQ(runs_of(pipe.assigned), (Runs{{5, 20}})) << "nothing announced: all kept";
    pipe_add_available_range(&pipe, &a1);
    pipe_add_available_range(&pipe, &a2);
    EXPECT_EQ(pipe_trim_assigned_ranges(&pipe), 0);
    EXPECT_EQ(runs_of(pipe.assigned), (Runs{{5, 5}, {20, 5}}));
    pipe_get_first_assigned_range(&pipe, &out);
    EXPECT_EQ(out.index, 5u);
    range gone = {5, 5};
    pipe_remove_assigned_range(&pipe, &gone);
    EXPECT_EQ(pipe_assigned_range_count(&pipe), 1u);

    // Slot 0 goes to the pipe kind's handler by the pipe's type.
    dm_interface_register_change_range(PIPE_TYPE_HTTP, record_change);
    range next = {30, 2};
    EXPECT_EQ(dm_interface_change_range(&pipe, &next, 1), 77);
    EXPECT_EQ(g_changed_type, PIPE_TYPE_HTTP);
    EXPECT_EQ(g_changed_range.index, 30u);
    EXPECT_EQ(g_changed_abandon, 1u);
    // A null handler undoes the registration, and the same call then answers 0 instead of 77.
    dm_interface_register_change_range(PIPE_TYPE_HTTP, nullptr);
    EXPECT_EQ(dm_interface_change_range(&pipe, &next, 0), 0);

    pipe_set_owner_task_getter(DM_KIND_P2SP, task_of_owner);
    EXPECT_EQ(pipe_get_task(&pipe), reinterpret_cast<task *>(&owner_record));
    // The getter is registered per kind, not per pipe, so it would otherwise stay in force for
    // later tests.
    pipe_set_owner_task_getter(DM_KIND_P2SP, nullptr);
    EXPECT_EQ(pipe_get_task(&pipe), nullptr);

    // The piece table answers neutrally where it has nothing to do.
    dm_interface piece;
    dm_interface_init(&piece, DM_KIND_BT_PIECE, -1, nullptr, dm_interface_get_bt_piece_ops());
    pipe_set_dm_interface(&pipe, &piece);
    const dm_interface_ops *ops = dm_interface_get_bt_piece_ops();
    EXPECT_EQ(dm_interface_change_range(&pipe, &next, 0), 0);
    EXPECT_EQ(dm_interface_set_file_size(&pipe, 5), 0);
    // Called straight through the table with null arguments, so this entry must not touch the
    // request or the callback.
    EXPECT_EQ(ops->read_data(&pipe, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pipe_di_slot10(&pipe), 0);
    EXPECT_EQ(ops->get_checked_ranges(&pipe), nullptr);

    // A handle whose table has no buffer slots (the P2SP table before its data
    // manager fills them) still hands out a real buffer and takes it back,
    // never a success without one.
    dm_interface_ops bare = {};
    dm_interface none_filled;
    dm_interface_init(&none_filled, DM_KIND_P2SP, -1, nullptr, &bare);
    pipe_set_dm_interface(&pipe, &none_filled);
    // Drops the buffer cached earlier in this test, so the count below reflects this one loan.
    fresh_buffer_pool();
    void *lent = nullptr;
    u32 lent_len = 100;
    ASSERT_EQ(dm_interface_get_buffer(&pipe, &lent, &lent_len), 0);
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent_len, 16384u);
    static_cast<char *>(lent)[lent_len - 1] = 1;
    EXPECT_EQ(dm_interface_free_buffer(&pipe, &lent, lent_len), 0);
    EXPECT_EQ(lent, nullptr);
    // Stopping the pool frees what it has cached. A buffer that had been dropped instead of
    // returned would still be counted as 16384 bytes.
    ASSERT_EQ(data_buffer_module_uninit(), 0);
    EXPECT_EQ(data_buffer_allocated_bytes(), 0u) << "given back to the pool, not dropped";
    ASSERT_EQ(data_buffer_module_init(), 0);

    data_iface_clear_all();
    dm_interface_set_p2sp_data_ops(nullptr);
    EXPECT_EQ(dm_interface_get_p2sp_ops()->change_range, nullptr);
    pipe_uninit(&pipe);
}

TEST_F(DataSide, ReceiverKeepsRecordsSortedAndListsInStep) {
    data_receiver recv;
    data_receiver_init(&recv);
    // On success the receiver owns the buffer, so the helper frees nothing.
    auto put = [&](u32 index, u32 num) {
        void *buf = nullptr;
        u32 len = 16384;
        ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
        range r = {index, num};
        ASSERT_EQ(data_receiver_put(&recv, &r, buf, len, len), 0);
    };
    // The puts arrive out of order. Records end up sorted and separate, four of them, while the
    // range lists join 10 and 11 into one run {10, 2}.
    put(10, 1);
    put(2, 1);
    put(11, 1);
    put(5, 1);
    std::vector<u32> order;
    for (kx_list_node *n = recv.buffers.head.next; n != &recv.buffers.head; n = n->next)
        order.push_back(static_cast<range_buffer *>(n->item)->range.index);
    EXPECT_EQ(order, (std::vector<u32>{2, 5, 10, 11}));
    EXPECT_EQ(runs_of(recv.received), (Runs{{2, 1}, {5, 1}, {10, 2}}));
    EXPECT_EQ(runs_of(recv.buffered), runs_of(recv.received));

    kx_list found;
    kx_list_init(&found);
    // Covers 4 to 10, so it finds the records at 5 and 10 but not those at 2 and 11.
    range probe = {4, 7};
    ASSERT_EQ(data_receiver_find(&recv, &probe, &found), 0);
    EXPECT_EQ(found.count, 2u);
    // Empties only the result list; the records in it still belong to the receiver.
    kx_list_clear(&found);
    EXPECT_EQ(data_receiver_find(&recv, nullptr, &found), -1);

    range bad = {10, 1};
    // Removes the range from both range lists and drops its record. The run {10, 2} shrinks to
    // {11, 1}.
    ASSERT_EQ(data_receiver_discard(&recv, &bad), 0);
    EXPECT_EQ(runs_of(recv.received), (Runs{{2, 1}, {5, 1}, {11, 1}}));
    EXPECT_EQ(runs_of(recv.buffered), runs_of(recv.received));
    EXPECT_EQ(recv.buffers.count, 3u);

    // A range that failed its check leaves `received`; its record is then dropped.
    range failed = {5, 1};
    // Takes the range out of received only, so its record and its place in buffered remain until
    // data_receiver_keep_received drops whatever is no longer received.
    ASSERT_EQ(data_receiver_unreceive(&recv, &failed), 0);
    EXPECT_EQ(data_receiver_is_received(&recv, &failed), 0u);
    ASSERT_EQ(data_receiver_keep_received(&recv), 0);
    EXPECT_EQ(recv.buffers.count, 2u);
    EXPECT_EQ(runs_of(recv.buffered), (Runs{{2, 1}, {11, 1}}));

    kx_list taken;
    kx_list_init(&taken);
    // Moves the records to the caller and empties buffered, but received still remembers both
    // ranges as having arrived.
    ASSERT_EQ(data_receiver_take_all(&recv, &taken), 0);
    EXPECT_EQ(taken.count, 2u);
    EXPECT_EQ(recv.buffered.node_count, 0u);
    EXPECT_EQ(recv.received.node_count, 2u);
    // The caller now owns the taken records, so uninit would not free them or their buffers.
    data_receiver_free_buffer_list(&taken);
    data_receiver_uninit(&recv);
    EXPECT_EQ(recv.received.node_count, 0u);
}

TEST_F(DataSide, BufferListsMergeInPositionOrder) {
    std::vector<range_buffer *> made;
    auto record = [&](u32 index, u32 tag) {
        range_buffer *rb = nullptr;
        EXPECT_EQ(data_receiver_alloc_range_buffer(&rb), 0);
        rb->range = range{index, 1};
        // No buffer is attached, so data_len is free to carry a tag that tells records of equal
        // index apart.
        rb->data_len = tag;
        made.push_back(rb);
        return rb;
    };
    kx_list list, other;
    data_receiver_init_buffer_list(&list);
    data_receiver_init_buffer_list(&other);
    // A sorted insert goes after records of an equal index; a merge before them.
    ASSERT_EQ(data_receiver_insert_range_buffer(&list, record(5, 1)), 0);
    ASSERT_EQ(data_receiver_insert_range_buffer(&list, record(1, 2)), 0);
    ASSERT_EQ(data_receiver_insert_range_buffer(&list, record(5, 3)), 0);
    ASSERT_EQ(data_receiver_insert_range_buffer(&other, record(5, 4)), 0);
    ASSERT_EQ(data_receiver_insert_range_buffer(&other, record(9, 5)), 0);
    ASSERT_EQ(data_receiver_insert_range_buffer(&other, record(0, 6)), 0);
    // list holds tags 2, 1, 3 at indexes 1, 5, 5, and other holds 6, 4, 5 at 0, 5, 9. Tag 4 goes
    // in front of the two older records at index 5, which gives 6, 2, 4, 1, 3, 5.
    ASSERT_EQ(data_receiver_merge_buffer_list(&list, &other), 0);
    EXPECT_EQ(other.count, 0u);
    std::vector<u32> tags;
    for (kx_list_node *n = list.head.next; n != &list.head; n = n->next)
        tags.push_back(static_cast<range_buffer *>(n->item)->data_len);
    EXPECT_EQ(tags, (std::vector<u32>{6, 2, 4, 1, 3, 5}));

    range_list ranges;
    range_list_init(&ranges);
    ASSERT_EQ(data_receiver_add_list_ranges(&ranges, &list), 0);
    // Indexes 0 and 1 join into one run, and the three records at 5 count once. Removal below also
    // copes with the same range coming up three times.
    EXPECT_EQ(runs_of(ranges), (Runs{{0, 2}, {5, 1}, {9, 1}}));
    ASSERT_EQ(data_receiver_remove_list_ranges(&ranges, &list), 0);
    EXPECT_EQ(ranges.node_count, 0u);
    data_receiver_clear_buffer_list(&list); // records only: these hold no buffer
    EXPECT_EQ(list.count, 0u);
}

// Without nodes, a put keeps nothing and leaves the buffer with the caller, and
// a failed block that cannot leave `received` is reported, never hidden.
TEST_F(DataSide, ReceiverOutOfNodesChangesNothing) {
    data_receiver recv;
    data_receiver_init(&recv);
    u32 len = 16384;
    // The three ranges touch, so both range lists join them into {0, 10} while three separate
    // records remain.
    for (range r : {range{0, 3}, range{3, 3}, range{6, 4}}) {
        void *buf = nullptr;
        ASSERT_EQ(data_buffer_alloc(&len, &buf), 0);
        ASSERT_EQ(data_receiver_put(&recv, &r, buf, len, len), 0);
    }
    ASSERT_EQ(runs_of(recv.received), (Runs{{0, 10}}));

    void *buf2 = nullptr;
    ASSERT_EQ(data_buffer_alloc(&len, &buf2), 0);
    range far = {20, 1};
    // The number is how many node allocations succeed before one fails. With 0 the put fails at
    // once; with 1 it fails partway and has to undo what it already added.
    for (i32 allowed : {0, 1}) {
        range_test_fail_node_alloc_after(allowed);
        EXPECT_EQ(data_receiver_put(&recv, &far, buf2, len, len), OUT_OF_MEMORY) << allowed;
        // Ends the injected failure before the state is compared and the next round begins.
        range_test_fail_node_alloc_after(-1);
        EXPECT_EQ(runs_of(recv.received), (Runs{{0, 10}})) << allowed;
        EXPECT_EQ(runs_of(recv.buffered), (Runs{{0, 10}})) << allowed;
        EXPECT_EQ(recv.buffers.count, 3u) << allowed;
    }
    // Both refused puts used this same buffer, and it still belongs to the test.
    ASSERT_EQ(data_buffer_free(len, &buf2), 0);

    // Both need to split {0, 10}.
    range_test_fail_node_alloc_after(0);
    // Cutting unit 4 out of {0, 10} leaves a piece on either side, and the second piece needs a
    // new node.
    range middle = {4, 1};
    EXPECT_EQ(data_receiver_unreceive(&recv, &middle), OUT_OF_MEMORY);
    EXPECT_EQ(data_receiver_discard(&recv, &middle), OUT_OF_MEMORY);
    range_test_fail_node_alloc_after(-1);
    EXPECT_EQ(runs_of(recv.received), (Runs{{0, 10}}));
    EXPECT_EQ(recv.buffers.count, 3u);
    EXPECT_EQ(data_receiver_is_received(&recv, &middle), 1u);
    // Discarding works on whole records. Unit 4 lies in the record {3, 3}, so 3 to 5 all leave
    // received, not just 4.
    ASSERT_EQ(data_receiver_discard(&recv, &middle), 0);
    EXPECT_EQ(runs_of(recv.received), (Runs{{0, 3}, {6, 4}}));
    data_receiver_uninit(&recv);
}

} // namespace
