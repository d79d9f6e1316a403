#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine/correct_manager.h"
#include "base/kx_engine_thread.h"
#include "engine/dispatcher.h"
#include "tests/engine/engine_fake_task.h"
#include "tests/engine/engine_test_env.h"
#include "tests/stub_sources.h"

inline bool operator==(const range &a, const range &b) {
    return a.index == b.index && a.num == b.num;
}
inline void PrintTo(const range &r, std::ostream *os) {
    *os << "{" << r.index << ", " << r.num << "}";
}

namespace {

// A task seen through the dispatcher's callbacks: a needed list and a size.
struct fake_task_view {
    u64 size = 100ull * 16384;
    u32 origin_only = 0;
    resource *origin = nullptr;
    u32 every_server_origin = 0; // stands for several pipes on the origin
    range_list needed;
    kx_list *errors = nullptr;
};

u64 view_size(void *u) {
    return static_cast<fake_task_view *>(u)->size;
}
u32 view_origin_only(void *u) {
    return static_cast<fake_task_view *>(u)->origin_only;
}
u32 view_is_origin(void *u, resource *r) {
    fake_task_view *v = static_cast<fake_task_view *>(u);
    return v->origin == r || v->every_server_origin;
}
u32 view_priority(void *, range_list *) {
    return 0;
}
u32 view_uncomplete(void *u, range_list *out) {
    fake_task_view *v = static_cast<fake_task_view *>(u);
    if (v->size == 0) return 0;
    range_list_copy(&v->needed, out);
    return 0;
}
i32 view_errors(void *u, kx_list **out) {
    *out = static_cast<fake_task_view *>(u)->errors;
    return 0;
}
u32 view_vod(void *) {
    return 0;
}

i32 release_all(task *, resource *) {
    return 1;
}

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_test_env_up();
        stub_env_up();
        ASSERT_EQ(dispatcher_module_init(), 0);
        range_list_init(&view.needed);
        cm_init_p2sp(&cm, nullptr, release_all);
        dispatcher_ops ops = {view_size,   view_origin_only, view_is_origin, view_priority,
                              view_uncomplete, view_errors,  view_vod,       &view};
        dispatcher_init(&d, &ops, &cm);
    }
    void TearDown() override {
        dispatcher_uninit(&d);
        cm_teardown(&cm);
        range_list_clear(&view.needed);
        dispatcher_module_uninit();
        stub_env_down();
    }
    void need(u32 index, u32 num) {
        range r = {index, num};
        range_list_add(&view.needed, &r, nullptr, nullptr);
    }
    // n working pipes on n servers (the first is the origin), downloading, idle.
    void working_pipes(u32 n, u32 range_support = 1) {
        for (u32 i = 0; i < n; i++) {
            std::string u = "http://s" + std::to_string(i) + "/f";
            if (i == 0) {
                cm_add_origin_server_res(&cm, -1, u.c_str(), (u32)u.size(), "", nullptr,
                                         &view.origin);
            } else {
                cm_add_server_res(&cm, -1, u.c_str(), (u32)u.size(), "", 0, 0, 0);
            }
        }
        cm_dispatch(&cm);
        for (stub_pipe *p : stub().pipes) {
            p->hdr.state = CM_PIPE_DOWNLOADING;
            p->hdr.range_support = range_support;
        }
    }
    std::vector<std::pair<u32, u32>> given() {
        std::vector<std::pair<u32, u32>> out;
        for (stub_pipe *p : stub().pipes)
            if (p)
                for (range r : p->given)
                    out.push_back({r.index, r.num});
        return out;
    }
    fake_task_view view;
    connect_manager cm;
    dispatcher d;
};

TEST_F(Dispatcher, FreshRangesAreCutByThePipeCount) {
    struct {
        u32 pipes, needed;
        std::vector<std::pair<u32, u32>> want;
    } cases[] = {
        {4, 100, {{0, 25}, {25, 25}, {50, 25}, {75, 25}}},
        {3, 100, {{0, 33}, {33, 33}, {66, 33}}},
        // Idle pipes left over fetch the last unit again.
        {3, 1, {{0, 1}, {0, 1}, {0, 1}}},
    };
    for (auto &c : cases) {
        TearDown();
        SetUp();
        need(0, c.needed);
        working_pipes(c.pipes);
        dispatcher_dispatch(&d);
        auto got = given();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.pipes << " pipes, " << c.needed << " units";
    }
}

TEST_F(Dispatcher, OriginOnlyHandsBlocksToOriginPipesOnly) {
    view.origin_only = 1;
    need(0, 100);
    working_pipes(2);
    dispatcher_dispatch(&d);
    // Only the origin's pipe counts: it gets everything in one block.
    EXPECT_EQ(given(), (std::vector<std::pair<u32, u32>>{{0, 100}}));
    EXPECT_TRUE(stub().pipes[1]->given.empty());
}

// With the origin alone, pipes open one after another while the first one is
// on the first missing unit; each cycle between them starts afresh. A pipe
// that asks for its first range after such a cycle must take the back half of
// a run no pipe starts on, not the run another pipe is already fetching.
TEST_F(Dispatcher, OriginOnlyNewPipesSplitRunsInsteadOfRepeatingThem) {
    view.origin_only = 1;
    view.every_server_origin = 1;
    need(5, 95);
    working_pipes(3);
    ASSERT_EQ(stub().pipes.size(), 3u);
    range all = {0, 0xFFFFFFFFu};
    for (stub_pipe *sp : stub().pipes) {
        sp->hdr.state = CM_PIPE_CONNECTED; // still connecting: the cycle passes them over
        pipe_add_available_range(&sp->hdr, &all);
    }
    data_pipe *first = &stub().pipes[0]->hdr;
    first->state = CM_PIPE_DOWNLOADING;
    first->current = range{5, 95};
    struct {
        u32 pipe;
        range want;
    } steps[] = {
        {1, {53, 47}}, // back half of {6, 94}: unit 5 is the first pipe's head
        {2, {30, 23}}, // back half of {6, 47}, the longer of {6, 47} and {54, 46}
    };
    for (auto &s : steps) {
        dispatcher_dispatch(&d);
        data_pipe *p = &stub().pipes[s.pipe]->hdr;
        p->state = CM_PIPE_DOWNLOADING;
        dispatcher_on_range_done(&d, p);
        EXPECT_EQ(stub().pipes[s.pipe]->given, (std::vector<range>{s.want})) << "pipe " << s.pipe;
        p->current = s.want;
    }
}

// A pipe in hand goes on only to the end of the missing run it is in: the
// units after it have arrived already (here through the second pipe, which
// started at unit 59 and has reached 74), and a pipe streaming on into them
// fetches them a second time. The last run ends at 97: units 97..99 are in.
TEST_F(Dispatcher, PipesInHandContinueOnlyToTheEndOfTheirMissingRun) {
    for (u32 origin_only : {1u, 0u}) {
        TearDown();
        SetUp();
        view.origin_only = origin_only;
        view.every_server_origin = 1;
        need(30, 29);
        need(74, 23);
        working_pipes(2);
        ASSERT_EQ(stub().pipes.size(), 2u);
        range all = {0, 0xFFFFFFFFu};
        for (stub_pipe *sp : stub().pipes)
            pipe_add_available_range(&sp->hdr, &all);
        stub().pipes[0]->hdr.current = range{30, 5};
        stub().pipes[1]->hdr.current = range{74, 5};
        dispatcher_dispatch(&d);
        EXPECT_EQ(stub().pipes[0]->given, (std::vector<range>{range{35, 24}}))
            << "origin only " << origin_only;
        EXPECT_EQ(stub().pipes[1]->given, (std::vector<range>{range{79, 18}}))
            << "origin only " << origin_only;
    }
}

TEST_F(Dispatcher, SizelessFileGoesToOnePipeOnce) {
    view.size = 0;
    working_pipes(2);
    cm_dispatch(&cm);
    dispatcher_dispatch(&d);
    EXPECT_EQ(given(), (std::vector<std::pair<u32, u32>>{{0, 0xFFFFFFFFu}}));
    range r = {0, 1};
    pipe_add_assigned_range(&stub().pipes[0]->hdr, &r);
    dispatcher_dispatch(&d);
    EXPECT_EQ(given().size(), 1u);
}

TEST_F(Dispatcher, NoRangePipeGetsTheWholeFile) {
    need(0, 100);
    working_pipes(1, 0);
    dispatcher_dispatch(&d);
    EXPECT_EQ(given(), (std::vector<std::pair<u32, u32>>{{0, 100}}));
}

TEST_F(Dispatcher, FinishedPipeContinuesOrWaits) {
    need(0, 100);
    working_pipes(1);
    cm_dispatch(&cm);
    data_pipe *p = &stub().pipes[0]->hdr;
    p->current = range{0, 10};
    range all = {0, 0xFFFFFFFFu};
    pipe_add_available_range(p, &all);
    // Ready with a current range: nothing.
    dispatcher_on_range_done(&d, p);
    EXPECT_TRUE(given().empty());
    // Not ready: continues into the run that starts one unit after its end.
    range_list_clear(&view.needed);
    need(11, 89);
    p->ready = 0;
    dispatcher_on_range_done(&d, p);
    EXPECT_EQ(given(), (std::vector<std::pair<u32, u32>>{{10, 90}}));
}

TEST_F(Dispatcher, FinishedPipeTakesTheFirstRunThenHalves) {
    need(0, 100);
    working_pipes(2);
    cm_dispatch(&cm);
    range all = {0, 0xFFFFFFFFu};
    for (stub_pipe *sp : stub().pipes)
        pipe_add_available_range(&sp->hdr, &all);
    dispatcher_on_range_done(&d, &stub().pipes[0]->hdr);
    EXPECT_EQ(stub().pipes[0]->given, (std::vector<range>{range{0, 100}}));
    EXPECT_EQ(d.first_unit, 0);
    // The second pipe takes the last half of the longest run without a head.
    stub().pipes[1]->hdr.current = range{0, 0};
    stub().pipes[0]->hdr.current = range{0, 0};
    range_list_clear(&d.heads);
    range head = {0, 1};
    range_list_add(&d.heads, &head, nullptr, nullptr);
    dispatcher_on_range_done(&d, &stub().pipes[1]->hdr);
    ASSERT_EQ(stub().pipes[1]->given.size(), 1u);
    EXPECT_EQ(stub().pipes[1]->given[0].index, 51u); // {1, 99}: its last 49 units
    EXPECT_EQ(stub().pipes[1]->given[0].num, 49u);
}

TEST_F(Dispatcher, RandomDuplicateOnlyFromHeadsThatExist) {
    need(0, 2);
    working_pipes(1);
    cm_dispatch(&cm);
    data_pipe *p = &stub().pipes[0]->hdr;
    range all = {0, 0xFFFFFFFFu};
    pipe_add_available_range(p, &all);
    d.first_unit = 0;
    // Every needed unit is a head and both are crowded: nothing to duplicate.
    range both = {0, 2};
    range_list_add(&d.heads, &both, nullptr, nullptr);
    range_list_add(&d.crowded_heads, &both, nullptr, nullptr);
    dispatcher_on_range_done(&d, p);
    EXPECT_TRUE(given().empty());
    // One uncrowded head: that unit is fetched again.
    range_list_clear(&d.crowded_heads);
    range one = {1, 1};
    range_list_add(&d.crowded_heads, &one, nullptr, nullptr);
    range_list_add(&d.heads, &both, nullptr, nullptr);
    dispatcher_on_range_done(&d, p);
    EXPECT_EQ(given(), (std::vector<std::pair<u32, u32>>{{0, 1}}));
}

// A pipe's first ask comes when it has just connected: a step at once lets
// the connect manager open the next pipe of its budget. A pipe that finished
// a range and is answered with another must not bring a step: each one cuts
// the other pipes' runs again, and on a server that limits each connection
// every cut is one more request. One the answer leaves idle gets a step.
TEST_F(Dispatcher, OnlyAFirstAskOrAnIdleAnswerBringsAStepAtOnce) {
    struct {
        const char *what;
        u32 asked_before;
        bool every_unit_a_crowded_head; // the answer has nothing to give
        bool want_step;
    } cases[] = {
        {"first ask of a pipe that has just connected", 0, false, true},
        {"pipe that finished a range and is given the next", 1, false, false},
        {"pipe that finished a range and is given nothing", 1, true, true},
    };
    for (auto &c : cases) {
        TearDown();
        SetUp();
        need(0, 100);
        working_pipes(2);
        range all = {0, 0xFFFFFFFFu};
        for (stub_pipe *sp : stub().pipes)
            pipe_add_available_range(&sp->hdr, &all);
        d.first_unit = 0;
        range head = {0, 1};
        range_list_add(&d.heads, &head, nullptr, nullptr);
        if (c.every_unit_a_crowded_head) {
            range every = {0, 100};
            range_list_add(&d.heads, &every, nullptr, nullptr);
            range_list_add(&d.crowded_heads, &every, nullptr, nullptr);
        }
        data_pipe *p = &stub().pipes[1]->hdr;
        p->asked = c.asked_before;
        // The step's one-shot timer needs a frame: the answer runs on one.
        ASSERT_EQ(kx_frame_thread_start(nullptr, nullptr, nullptr, nullptr), 0);
        bool step = false;
        EXPECT_EQ(on_engine([&] {
                      dispatcher_on_range_done(&d, p);
                      step = d.soon_timer_id != 0;
                      dispatcher_stop(&d);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(kx_frame_thread_stop(), 0);
        EXPECT_EQ(stub().pipes[1]->given.empty(), c.every_unit_a_crowded_head) << c.what;
        EXPECT_EQ(step, c.want_step) << c.what;
    }
}

TEST_F(Dispatcher, ErrorBlockGoesToAPipeOfAnotherSource) {
    need(0, 100);
    working_pipes(2);
    cm_dispatch(&cm);
    error_block b = {};
    b.range = range{10, 2};
    b.mode = ERROR_BLOCK_OTHER_RESOURCE;
    kx_list_init(&b.resources);
    kx_list_push_back(&b.resources, stub().pipes[0]->hdr.resource);
    kx_list blocks;
    kx_list_init(&blocks);
    kx_list_push_back(&blocks, &b);
    view.errors = &blocks;
    dispatcher_dispatch(&d);
    data_pipe *other = &stub().pipes[1]->hdr;
    EXPECT_EQ(other->retry.index, 10u);
    EXPECT_EQ(other->retry.num, 2u);
    ASSERT_FALSE(stub().pipes[1]->given.empty());
    EXPECT_EQ(stub().pipes[1]->given[0], (range{10, 2}));
    // The first pipe takes the first fresh run, up to the error block.
    EXPECT_EQ(stub().pipes[0]->given, (std::vector<range>{range{0, 10}}));
    kx_list_clear(&b.resources);
    kx_list_clear(&blocks);
}

// A block that failed its check and whose first units have come again: the
// next source is given only the units still missing. Given the whole block,
// a slow source moved on at every cycle would start at the block's first
// unit each time, bring the units already taken, and never reach the rest.
TEST_F(Dispatcher, ErrorBlockPartlyTakenAgainHandsOutOnlyWhatIsMissing) {
    need(0, 12);
    need(21, 79); // units 12..20 of the block 10..25 came again; 10, 11 and 21..25 did not
    working_pipes(2);
    cm_dispatch(&cm);
    error_block b = {};
    b.range = range{10, 16};
    b.mode = ERROR_BLOCK_OTHER_RESOURCE;
    kx_list_init(&b.resources);
    kx_list_push_back(&b.resources, stub().pipes[0]->hdr.resource);
    kx_list blocks;
    kx_list_init(&blocks);
    kx_list_push_back(&blocks, &b);
    view.errors = &blocks;
    dispatcher_dispatch(&d);
    data_pipe *other = &stub().pipes[1]->hdr;
    EXPECT_EQ(other->retry, (range{10, 2}));
    ASSERT_FALSE(stub().pipes[1]->given.empty());
    EXPECT_EQ(stub().pipes[1]->given[0], (range{10, 2}));
    kx_list_clear(&b.resources);
    kx_list_clear(&blocks);
}

} // namespace
