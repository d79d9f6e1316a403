/*
 * Drives a connect_manager without a network: the tests add sources, let cm_dispatch open stub
 * pipes, write states and speeds into those pipes as if servers had answered, and dispatch again
 * to see how the manager reacts. The results are read from its source and pipe lists, its counters
 * and the stub's record of opened pipes. Settings, the stub world and the global manager are
 * shared by all managers in the process, so stub_env_up has to come before any use and
 * stub_env_down after the last teardown. Time moves only when a test advances the stub's tick.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/kx_cfg.h"
#include "base/kx_net.h"
#include "peer/peer_resource.h"
#include "sources/cm_filter.h"
#include "sources/cm_global.h"
#include "sources/cm_settings.h"
#include "sources/connect_manager.h"
#include "tests/stub_sources.h"

namespace {

// The fixture's release callback agrees to every release by answering 1; the retry test below
// installs one that answers 0.
i32 release_all(task *, resource *) {
    return 1;
}

class ConnectManager : public ::testing::Test {
  protected:
    void SetUp() override {
        stub_env_up();
        cm_init_p2sp(&cm, nullptr, release_all);
    }
    // The stub's live counts are read after the teardown and before the environment goes away, so
    // a source or pipe the manager failed to free fails the test that caused it.
    void TearDown() override {
        cm_teardown(&cm);
        EXPECT_EQ(stub().live_res, 0u);
        EXPECT_EQ(stub().live_pipes, 0u);
        stub_env_down();
    }
    // The index -1 addresses the manager itself; indexes from 0 name sub managers. The returned
    // pointer stays owned by the manager.
    resource *add_origin(const char *url = "http://h/f") {
        resource *r = nullptr;
        EXPECT_EQ(cm_add_origin_server_res(&cm, -1, url, (u32)strlen(url), "", nullptr, &r), 0);
        return r;
    }
    // Only marks the pipes as failed; the manager notices at its next cm_dispatch or
    // cm_update_lists. Entries of closed pipes are null and are skipped.
    void fail_pipes() {
        for (stub_pipe *p : stub().pipes)
            if (p) p->hdr.state = CM_PIPE_FAILED;
    }
    connect_manager cm;
};

// ---- settings ----

struct settings_case {
    u32 connection;
    // Null when the case tests the profile's own value without anything stored.
    const char *key;
    i32 stored; // -1: nothing stored
    cm_setting_id id;
    u32 want;
};

TEST(ConnectManagerSettings, ProfilesAndAdjustments) {
    // A stored value does not always win: 30 for max_pipe_num reads back as 6, the global strategy
    // stays off on 0x10001 even when 1 is stored, and a stored filter limit of 3 holds on 0x10001
    // but reads as 6 on 0x80000.
    const settings_case cases[] = {
        {0x80000, nullptr, -1, CMS_PIPES_NUM_LOW_LIMIT, 2},
        {0x10001, nullptr, -1, CMS_PIPES_NUM_LOW_LIMIT, 2},
        {0x80000, nullptr, -1, CMS_GLOBAL_MAX_FILTER_PIPE_NUM, 6},
        {0x10001, nullptr, -1, CMS_GLOBAL_MAX_FILTER_PIPE_NUM, 6},
        {0x80000, "connect_manager.max_pipe_num", 30, CMS_MAX_PIPE_NUM, 6},
        // 30 enters the floor as 30: min(5, 30/3, 6/3) = 2, while 3 would give 1.
        {0x80000, "connect_manager.max_pipe_num", 3, CMS_PIPES_NUM_LOW_LIMIT, 1},
        {0x10001, "connect_manager.is_use_global_strategy", 1, CMS_IS_USE_GLOBAL_STRATEGY, 0},
        {0x80000, "connect_manager.is_use_global_strategy", 0, CMS_IS_USE_GLOBAL_STRATEGY, 0},
        {0x80000, "connect_manager.is_use_global_strategy", 1, CMS_IS_USE_GLOBAL_STRATEGY, 1},
        {0x10001, "connect_manager.global_max_filter_pipe_num", 3, CMS_GLOBAL_MAX_FILTER_PIPE_NUM, 3},
        {0x80000, "connect_manager.global_max_filter_pipe_num", 3, CMS_GLOBAL_MAX_FILTER_PIPE_NUM, 6},
        {0x10001, nullptr, -1, CMS_PIPE_SPEED_TEST_TIME, 200000},
        {0x80000, nullptr, -1, CMS_PIPE_SPEED_TEST_TIME, 20000},
        {0x10001, nullptr, -1, CMS_ENABLE_P2P_UDT, 0},
        {0x0, nullptr, -1, CMS_FILT_SPEED, 2048}, // network down counts as cellular
    };
    for (const settings_case &c : cases) {
        stub_env_up(c.connection);
        if (c.key) {
            // The value is stored before the settings are loaded, so that the profile's
            // adjustments are applied to it.
            kx_cfg_set_int(c.key, c.stored);
            cm_load_settings();
        }
        EXPECT_EQ(cm_setting(c.id), c.want) << cm_setting_key(c.id) << " on " << c.connection;
        stub_env_down();
    }
}

TEST(ConnectManagerSettings, SettersWriteTheStore) {
    stub_env_up();
    cm_set_max_pipe_num(9);
    i32 v = 0;
    kx_cfg_get_int("connect_manager.max_peer_pipe_num", &v);
    EXPECT_EQ(v, 9);
    // By the floor formula in the table above this is min(5, 9/3, 6/3) = 2. The connecting limit
    // of 3 set next turns the last term into 3/3 and the floor into 1.
    EXPECT_EQ(cm_setting(CMS_PIPES_NUM_LOW_LIMIT), 2u);
    cm_set_local_limits(3);
    kx_cfg_get_int("connect_manager.max_connecting_num", &v);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(cm_setting(CMS_PIPES_NUM_LOW_LIMIT), 1u);
    cm_clear_settings();
    EXPECT_EQ(cm_setting(CMS_MAX_PIPE_NUM), 0u);
    stub_env_down();
}

// ---- speed filter and capability byte ----

TEST(ConnectManagerFilter, SlowTest) {
    stub_env_up();
    // A pipe is slow when the task keeps enough speed without it: with 100000 in total, dropping
    // 5000 leaves 95000, above the bound of 90000. A pipe that was once fast is spared until its
    // strikes reach 3.
    struct {
        u32 task_speed, speed, max_speed, strikes;
        u32 slow, strikes_after;
    } cases[] = {
        {100000, 20000, 0, 0, 0, 0},     // dropping it would leave 80000 < 90000
        {100000, 5000, 0, 0, 1, 0},      // slow
        {100000, 0, 0, 0, 1, 0},         // 0 is always droppable
        {100000, 0, 20000, 0, 0, 1},     // once fast: spared, one strike
        {100000, 0, 20000, 3, 1, 3},     // strikes used up
        {1000000, 50000, 0, 2, 0, 0},    // above filt_speed: not slow, strikes cleared
    };
    for (auto &c : cases) {
        cm_filter f;
        cm_filter_reset(&f, c.task_speed);
        data_pipe p;
        pipe_init(&p, PIPE_TYPE_HTTP, nullptr, nullptr);
        p.speed = c.speed;
        p.max_speed = c.max_speed;
        p.slow_strikes = c.strikes;
        // The check also updates p.slow_strikes, so it is called exactly once for each pipe before
        // the strikes are compared.
        EXPECT_EQ(cm_filter_is_slow(&f, &p), c.slow) << c.speed;
        EXPECT_EQ(p.slow_strikes, c.strikes_after) << c.speed;
    }
    stub_env_down();
}

TEST(ConnectManagerFilter, LocalCapabilityFollowsTheLocalAddress) {
    // The local address is process-wide and this test has no fixture, so it is saved here and put
    // back by hand.
    u32 saved = kx_get_local_ip();
    kx_set_local_ip(0);
    EXPECT_EQ(cm_local_peer_cap(), 0x6A);
    kx_set_local_ip(0x0100A8C0); // 192.168.0.1 in network order
    EXPECT_EQ(cm_local_peer_cap(), 0x6B);
    kx_set_local_ip(0x08080808);
    EXPECT_EQ(cm_local_peer_cap(), 0x6A);
    kx_set_local_ip(saved);
    u8 b = 0;
    // Seven alternating flags set bits 0, 2, 4 and 6: 1 + 4 + 16 + 64 = 85, which is 0x55.
    cm_make_capability(&b, 1, 0, 1, 0, 1, 0, 1);
    EXPECT_EQ(b, 0x55);
    EXPECT_EQ(cm_peer_cap_udp(b), 1u);
    EXPECT_EQ(cm_peer_cap_behind_nat(0x6A), 0u);
}

TEST_F(ConnectManager, SlowPipesAreClosedFromTheSlowEndOnly) {
    cm_set_max_pipe_num(6);
    cm_set_local_limits(6);
    kx_cfg_set_int("connect_manager.pipes_num_low_limit", 0);
    // Three working pipes on three servers.
    const char *urls[] = {"http://a/f", "http://b/f", "http://c/f"};
    for (const char *u : urls)
        ASSERT_EQ(cm_add_server_res(&cm, -1, u, (u32)strlen(u), "", 0, 0, 0), 0);
    cm_dispatch(&cm);
    ASSERT_EQ(kx_list_size(&cm.connecting_server_pipes), 3u);
    u32 speeds[] = {100000, 1000, 2000};
    for (u32 i = 0; i < 3; i++)
        stub().pipes[i]->hdr.state = CM_PIPE_DOWNLOADING;
    cm_dispatch(&cm); // promoted
    for (u32 i = 0; i < 3; i++) {
        // Speeds are written only after the promotion, and the start tick is set to now, so that
        // the first filter run meets pipes of age zero.
        stub().pipes[i]->hdr.speed = speeds[i];
        stub().pipes[i]->hdr.effective_speed = speeds[i];
        stub().pipes[i]->hdr.start_tick = stub().tick;
    }
    // The sum of the three speeds. Without the 1000 and the 2000 pipe 100000 would remain, so
    // speed alone would allow both to be closed and only the floor keeps the second one.
    cm.server_speed = 103000;
    cm_speed_filter(&cm); // too young: nothing closed
    EXPECT_EQ(kx_list_size(&cm.working_server_pipes), 3u);
    // Matches the 20000 of CMS_PIPE_SPEED_TEST_TIME in the 0x80000 profile: the pipes are now old
    // enough to be judged.
    stub().tick += 20000;
    // cm_speed_filter is called directly here, so the test supplies the pipe count that the floor
    // is compared with.
    cm.pipe_count = 3;
    cm_speed_filter(&cm);
    // The floor of 2 pipes (after the profile) stops the walk after one pipe.
    EXPECT_EQ(kx_list_size(&cm.working_server_pipes), 2u);
    EXPECT_EQ(kx_list_size(&cm.slow_server_res), 1u);
    EXPECT_EQ(stub().pipes[1], nullptr); // the slowest went first
}

// ---- sources ----

TEST_F(ConnectManager, DuplicatesAndDroppedKeysAreRefused) {
    resource *o = add_origin("HTTP://h/f");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(reinterpret_cast<stub_res *>(o)->url, "http://h/f"); // scheme lowered
    resource *again = nullptr;
    // Refused with 7172 because the lowered scheme makes both addresses the same key; the origin
    // set first stays in place.
    EXPECT_EQ(cm_add_origin_server_res(&cm, -1, "http://h/f", 10, "", nullptr, &again), 7172);
    EXPECT_EQ(cm.origin_res, o);
    EXPECT_EQ(cm_add_server_res(&cm, -1, "http://x/y", 10, "", 0, 0, 0), 0);
    ASSERT_EQ(cm.res_count, 2u);
    // A destroyed resource's key keeps it out until the dropped keys are forgotten.
    resource *x = static_cast<resource *>(cm.idle_server_res.head.prev->item);
    // The node is unlinked before the resource is destroyed, so the idle list keeps no pointer to
    // freed memory.
    kx_list_erase(&cm.idle_server_res, cm.idle_server_res.head.prev);
    cm_destroy_resource(&cm, x);
    EXPECT_EQ(cm_add_server_res(&cm, -1, "http://x/y", 10, "", 0, 0, 0), 7172);
    kx_map_clear(&cm.dropped_server_keys);
    EXPECT_EQ(cm_add_server_res(&cm, -1, "http://x/y", 10, "", 0, 0, 0), 0);
    EXPECT_EQ(cm_add_origin_server_res(&cm, -1, "gopher://z/", 11, "", nullptr, nullptr), 4200);
}

TEST_F(ConnectManager, OriginOnlyAdmitsOnlyTheOrigin) {
    cm_set_origin_only(&cm, 1);
    // In this mode other sources are turned away quietly: the call returns 0, and only res_count
    // shows that nothing was added.
    EXPECT_EQ(cm_add_server_res(&cm, -1, "http://x/y", 10, "", 0, 0, 0), 0);
    EXPECT_EQ(cm.res_count, 0u);
    u8 cid[20] = {1};
    EXPECT_EQ(cm_add_peer_res(&cm, -1, "0123456789abcdef", cid, 5, 0x10, 0x01020304, 80, 0, 5, 1), 0);
    EXPECT_EQ(cm.res_count, 0u);
    EXPECT_EQ(cm_need_more_server_res(&cm, -1), 0u);
    cm_set_origin_only(&cm, 0);
    EXPECT_EQ(cm_need_more_server_res(&cm, -1), 1u);
}

TEST_F(ConnectManager, PeersQueueByLevelHighestFirst) {
    u8 cid[20] = {1};
    const char *ids[] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc"};
    u8 levels[] = {5, 9, 5};
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(cm_add_peer_res(&cm, -1, ids[i], cid, 5, 0x10, 0x01020304 + i, 80, 0, levels[i], 1),
                  0);
    // A known peer is refused with 7173, where a known server gives 7172. The refused call is not
    // counted either: the statistic below stays at 3 after four calls.
    EXPECT_EQ(cm_add_peer_res(&cm, -1, ids[0], cid, 5, 0x10, 0x01020304, 80, 0, 5, 1), 7173);
    std::string order;
    for (kx_list_node *n = cm.idle_peer_res.head.next; n != &cm.idle_peer_res.head; n = n->next)
        order += reinterpret_cast<peer_resource *>(n->item)->peer_id[0];
    // Level 9 overtakes the earlier peer of level 5, while the two peers of level 5 keep their
    // order of arrival.
    EXPECT_EQ(order, "bac");
    EXPECT_EQ(cm.stats[CM_STAT_CLASS1_ADMITTED], 3u);
}

TEST_F(ConnectManager, KeepOnlyOriginDiscardsTheRest) {
    resource *o = add_origin();
    cm_add_server_res(&cm, -1, "http://x/y", 10, "", 0, 0, 0);
    cm_keep_only_origin_res(&cm, nullptr); // nothing
    EXPECT_EQ(cm.origin_only, 0u);
    cm_keep_only_origin_res(&cm, o);
    EXPECT_EQ(kx_list_size(&cm.idle_server_res), 1u);
    EXPECT_EQ(kx_list_size(&cm.discarded_server_res), 1u);
    cm_set_origin_only(&cm, 0);
    EXPECT_EQ(cm.origin_only, 0u);
    // Lifting the restriction does not bring back what was discarded; the source stays on that
    // list.
    EXPECT_EQ(kx_list_size(&cm.discarded_server_res), 1u);
}

TEST_F(ConnectManager, AbsentSubManagerAnswersNeutrally) {
    // Queries about a sub manager that does not exist give harmless answers: nothing needed, idle,
    // no statistics. Adding a source returns 0 as well, and only destroying it reports an error,
    // 7171.
    EXPECT_EQ(cm_need_more_server_res(&cm, 4), 0u);
    EXPECT_EQ(cm_is_idle(&cm, 4), 1u);
    EXPECT_EQ(cm_get_res_stats(&cm, 4), nullptr);
    EXPECT_EQ(cm_add_server_res(&cm, 4, "http://x/y", 10, "", 0, 0, 0), 0);
    EXPECT_EQ(cm_destroy_sub_manager(&cm, 4), 7171);
    ASSERT_EQ(cm_create_sub_manager(&cm, 4), 0);
    // A second creation under the same index is refused with 1274, and the existing sub manager
    // stays usable.
    EXPECT_EQ(cm_create_sub_manager(&cm, 4), 1274);
    EXPECT_EQ(cm_add_server_res(&cm, 4, "http://x/y", 10, "", 0, 0, 0), 0);
    EXPECT_EQ(cm_need_more_server_res(&cm, 4), 1u);
    EXPECT_EQ(cm_destroy_sub_manager(&cm, 4), 0);
}

// ---- the step: failures, retries and scores ----

TEST_F(ConnectManager, ServerFailsFourTimesOriginElevenBeforeDiscard) {
    // The first attempt plus the retries: 1 + 3 for a server, 1 + 10 for the origin.
    struct {
        bool origin;
        u32 attempts;
    } cases[] = {{false, 4}, {true, 11}};
    for (auto &c : cases) {
        // The fixture has already set up a manager, so each case tears it down and starts with a
        // fresh stub world whose count of opened pipes is zero.
        cm_teardown(&cm);
        stub() = stub_world{};
        // Answers 0 instead of the fixture's 1, and the discarded source is expected to be still
        // on its list at the end.
        cm_init_p2sp(&cm, nullptr, [](task *, resource *) { return 0; });
        if (c.origin)
            add_origin();
        else
            cm_add_server_res(&cm, -1, "http://x/y", 10, "", 0, 0, 0);
        // More rounds than the 11 attempts of the origin, so a source that was retried too often
        // would show up in the count.
        for (u32 i = 0; i < 20; i++) {
            cm_dispatch(&cm);
            fail_pipes();
        }
        cm_dispatch(&cm);
        EXPECT_EQ(stub().opened, c.attempts) << c.origin;
        EXPECT_EQ(kx_list_size(&cm.discarded_server_res), 1u);
    }
}

TEST_F(ConnectManager, RetryScoresPutFasterSourcesFirst) {
    cm_add_server_res(&cm, -1, "http://a/f", 10, "", 0, 0, 0);
    cm_add_server_res(&cm, -1, "http://b/f", 10, "", 0, 0, 0);
    cm_dispatch(&cm);
    ASSERT_EQ(stub().pipes.size(), 2u);
    stub().pipes[1]->hdr.max_speed = 4096;
    fail_pipes();
    // Updates the lists without a full dispatch, so both failed sources can be inspected while
    // they wait in the retry list.
    cm_update_lists(&cm);
    ASSERT_EQ(kx_list_size(&cm.retry_server_res), 2u);
    resource *first = static_cast<resource *>(cm.retry_server_res.head.next->item);
    resource *second = static_cast<resource *>(cm.retry_server_res.head.next->next->item);
    // The list runs from the lowest score up: the source that once reached 4096 gets 1999 and goes
    // ahead of the one that never delivered, with 2000.
    EXPECT_EQ(first->retry_score, 1999u);
    EXPECT_EQ(second->retry_score, 2000u);
    EXPECT_EQ(first->max_speed, 4096u);
}

TEST_F(ConnectManager, BusyServersAreRetriedMoreOften) {
    cm_add_server_res(&cm, -1, "http://a/f", 10, "", 0, 0, 0);
    for (u32 i = 0; i < 20; i++) {
        cm_dispatch(&cm);
        for (stub_pipe *p : stub().pipes)
            if (p) {
                p->hdr.state = CM_PIPE_FAILED;
                // The error is set on the source, not on the pipe, and it is in place before the
                // dispatch that handles the failure.
                p->hdr.resource->last_error = CM_LAST_ERROR_SERVER_BUSY;
            }
    }
    cm_dispatch(&cm);
    EXPECT_EQ(stub().opened, 10u); // max_retries 3 x 3 after the first failure
}

TEST_F(ConnectManager, ExtraPipesOnlyOnServersThatTakeRanges) {
    resource *o = add_origin();
    cm_dispatch(&cm);
    ASSERT_EQ(stub().opened, 1u);
    stub().pipes[0]->hdr.state = CM_PIPE_DOWNLOADING;
    cm_dispatch(&cm); // promoted; speed 0 and never fast: no second pipe
    EXPECT_EQ(stub().opened, 1u);
    // The conditions are added one at a time: first a speed without range support, then both
    // together, and only then may further pipes open.
    o->max_speed = 5000;
    reinterpret_cast<stub_res *>(o)->ranges = 0;
    cm_dispatch(&cm);
    EXPECT_EQ(stub().opened, 1u);
    reinterpret_cast<stub_res *>(o)->ranges = 1;
    // Each round marks the new pipes as downloading so that the next may open more; ten rounds are
    // more than the five pipes allowed, which shows that the limit holds.
    for (u32 i = 0; i < 10; i++) {
        cm_dispatch(&cm);
        for (stub_pipe *p : stub().pipes)
            if (p) p->hdr.state = CM_PIPE_DOWNLOADING;
    }
    EXPECT_EQ(o->pipe_count, 5u); // connect_manager.max_pipe_num_each_server
}

TEST_F(ConnectManager, FailingCdnServerIsGivenUp) {
    ASSERT_EQ(cm_add_server_res(&cm, -1, "http://cdn/f", 12, "", 0, 0, CM_CLASS_CDN_SERVER), 0);
    ASSERT_EQ(kx_list_size(&cm.cdn_res), 1u);
    for (u32 i = 0; i < 20; i++) {
        cm_dispatch(&cm);
        for (stub_pipe *p : stub().pipes)
            if (p) p->hdr.state = CM_PIPE_FAILED;
    }
    // One attempt fewer than the four an ordinary server gets, and the source then leaves the CDN
    // list altogether.
    EXPECT_EQ(stub().opened, 3u);
    EXPECT_EQ(kx_list_size(&cm.cdn_res), 0u);
    EXPECT_EQ(cm.stats[CM_STAT_CDN_FAILURES], 3u);
    // The given-up source does not come back from a query.
    EXPECT_EQ(cm_add_server_res(&cm, -1, "http://cdn/f", 12, "", 0, 0, CM_CLASS_CDN_SERVER), 7172);
}

TEST_F(ConnectManager, IdleAfterNothingToDo) {
    add_origin();
    cm_dispatch(&cm);
    fail_pipes();
    // The bound of 200 only keeps the loop from running forever; it ends as soon as the retries
    // are used up and the manager reports itself idle.
    for (u32 i = 0; i < 200 && !cm_is_idle(&cm, -1); i++) {
        cm_dispatch(&cm);
        fail_pipes();
    }
    EXPECT_EQ(cm_is_idle(&cm, -1), 1u);
    // The test clears the idle mark through cm_clear_idle, without adding a source or dispatching.
    cm_clear_idle(&cm, -1);
    EXPECT_EQ(cm_is_idle(&cm, -1), 0u);
}

// ---- global registration and balancing ----

TEST_F(ConnectManager, RegistrationSharesTheGlobalLimit) {
    EXPECT_EQ(cm_setting(CMS_MAX_PIPE_NUM), 20u);
    for (i32 i = 0; i < 3; i++)
        ASSERT_EQ(cm_create_sub_manager(&cm, i), 0);
    // The manager and its three sub managers make four registrations, and 20 / 4 = 5 pipes for
    // each.
    EXPECT_EQ(cm_setting(CMS_MAX_PIPE_NUM), 5u);
    EXPECT_EQ(cm_setting(CMS_MAX_CONNECTING_PEER_PIPE_NUM), 5u);
}

TEST_F(ConnectManager, SetMaxConnectionsReachesTheNextRegistration) {
    cm_set_max_connections(44);
    // A request for 44 leaves the global limit at 20. The 4 set next is shared by two
    // registrations, the manager and one sub manager, which gives the 2 checked below.
    EXPECT_EQ(gcm_get()->max_pipes, 20u);
    cm_set_max_connections(4);
    ASSERT_EQ(cm_create_sub_manager(&cm, 0), 0);
    EXPECT_EQ(cm_setting(CMS_MAX_PIPE_NUM), 2u);
}

TEST_F(ConnectManager, JoinedManagersGetQuotasFromTheBudget) {
    connect_manager other;
    cm_init_p2sp(&other, nullptr, release_all);
    for (u32 i = 0; i < 3; i++) {
        std::string u = "http://a/" + std::to_string(i);
        cm_add_server_res(&cm, -1, u.c_str(), (u32)u.size(), "", 0, 0, 0);
    }
    for (u32 i = 0; i < 10; i++) {
        std::string u = "http://b/" + std::to_string(i);
        cm_add_server_res(&other, -1, u.c_str(), (u32)u.size(), "", 0, 0, 0);
    }
    stub().tick += 60000;
    stub().open_result = 5; // keep the opening stage from using the quotas up
    cm_global_manager *g = gcm_get();
    g->pass_count = 1; // a pass whose budget is raised to test_pipes first
    g->max_pipes = 10;
    for (u32 i = 0; i < 2; i++)
        cm_global_tick(); // the pass runs at tick 2
    EXPECT_EQ(cm.global_mode, 3u);
    // The quotas add up to the budget of 10: the manager with three sources gets 3, and the
    // remaining 7 go to the one with ten.
    EXPECT_EQ(cm.new_res_quota, 3u);
    EXPECT_EQ(other.new_res_quota, 7u);
    // A joined manager's own step only sorts.
    u32 opened = stub().opened;
    // Opening pipes is the global tick's business once a manager has joined, so this dispatch must
    // leave the count of opened pipes alone.
    cm_dispatch(&cm);
    EXPECT_EQ(stub().opened, opened);
    // The second manager is torn down here because the fixture knows only its own, and its live
    // counts cover the sources of both.
    cm_teardown(&other);
}

} // namespace
