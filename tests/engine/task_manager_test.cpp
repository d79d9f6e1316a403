#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/kx_frame.h"
#include "base/kx_shareboard.h"
#include "engine/engine_api.h"
#include "peer/bt/bt_task.h"
#include "tests/engine/engine_fake_task.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Tasks of the scripted kind stand in for P2SP tasks, which this engine does
// not carry yet; they go through the same API and handlers. One engine serves
// the whole suite (a start and stop of the engine thread takes a while); each
// test leaves it without tasks and with the default limit.
class TaskManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        engine_api_test_env_up();
        fake_install(TASK_KIND_P2SP);
        ASSERT_EQ(engine_init(nullptr), 0);
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(engine_uninit(), 0);
        engine_api_test_env_after_stop();
        fake_uninstall();
    }
    void SetUp() override {
        fake_uninstall();
        fake_install(TASK_KIND_P2SP);
    }
    void TearDown() override {
        g_fake.destroy_async = false;
        g_fake.create_mode = FAKE_CREATE_OK;
        i32 count = (i32)TM_SNAPSHOT_SLOTS;
        u32 ids[TM_SNAPSHOT_SLOTS];
        if (engine_get_task_ids(&count, ids) == 0) {
            for (i32 i = 0; i < count; ++i) {
                engine_stop_task(ids[i]);
                EXPECT_EQ(engine_destroy_task(ids[i]), 0);
            }
        }
        EXPECT_EQ(engine_set_max_tasks(TM_DEFAULT_MAX_TASKS), 0);
        EXPECT_EQ(g_fake.live.load(), 0u);
        EXPECT_EQ(task_count(), 0);
    }
    static i32 task_count() {
        return on_engine([] { return (i32)tm_task_count(); });
    }
};

TEST_F(TaskManagerTest, SixthCreateIsRefusedUntilADestroy) {
    u32 ids[5];
    for (u32 i = 0; i < 5; ++i) {
        ids[i] = fake_create();
        ASSERT_NE(ids[i], 0u);
        if (i > 0) {
            EXPECT_EQ(ids[i], ids[i - 1] + 1);
        }
    }
    i32 rc = 0;
    EXPECT_EQ(fake_create(&rc), 0u);
    EXPECT_EQ(rc, TM_ERR_TASK_FULL);
    EXPECT_EQ(g_fake.creates.load(), 5u); // refused before the kind was asked
    EXPECT_EQ(engine_destroy_task(ids[2]), 0);
    u32 next = fake_create(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(next, ids[4] + 1);
    EXPECT_EQ(task_count(), 5);
}

TEST_F(TaskManagerTest, RaisedLimitAdmitsSixteenAndNoMore) {
    ASSERT_EQ(engine_set_max_tasks(16), 0);
    for (int i = 0; i < 16; ++i)
        ASSERT_NE(fake_create(), 0u) << i;
    i32 rc = 0;
    fake_create(&rc);
    EXPECT_EQ(rc, TM_ERR_TASK_FULL);
}

TEST_F(TaskManagerTest, StartStopDestroyFollowTheTaskState) {
    engine_task_info info{};
    EXPECT_EQ(engine_start_task(5), TM_ERR_NO_TASK);
    EXPECT_EQ(engine_stop_task(5), TM_ERR_NO_TASK);
    EXPECT_EQ(engine_destroy_task(5), TM_ERR_NO_TASK);
    u32 a = fake_create(), b = fake_create();
    ASSERT_NE(b, 0u);
    struct Step {
        const char *what;
        i32 (*call)(u32);
        u32 id;
        i32 want;
    } steps[] = {
        {"start idle", engine_start_task, a, 0},
        {"start running", engine_start_task, a, TM_ERR_TASK_IS_NOT_READY},
        {"stop idle", engine_stop_task, b, TM_ERR_TASK_NOT_RUNNING},
        {"destroy running", engine_destroy_task, a, TM_ERR_TASK_IS_RUNNING},
        {"start unknown", engine_start_task, 999, TM_ERR_INVALID_TASK_ID},
        {"stop running", engine_stop_task, a, 0},
        {"stop stopped", engine_stop_task, a, TM_ERR_TASK_NOT_RUNNING},
        {"start stopped", engine_start_task, a, TM_ERR_TASK_IS_NOT_READY},
        {"destroy stopped", engine_destroy_task, a, 0},
        {"destroy gone", engine_destroy_task, a, TM_ERR_INVALID_TASK_ID},
        {"destroy idle", engine_destroy_task, b, 0},
    };
    for (const Step &s : steps)
        EXPECT_EQ(s.call(s.id), s.want) << s.what;
    EXPECT_EQ(engine_get_task_info(999, &info), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(task_count(), 0);
}

TEST_F(TaskManagerTest, CreateFailingWithoutATaskAnswersAtOnce) {
    g_fake.create_mode = FAKE_CREATE_FAIL;
    i32 rc = 0;
    fake_create(&rc);
    EXPECT_EQ(rc, 4218);
    g_fake.create_mode = FAKE_CREATE_OK;
    EXPECT_NE(fake_create(&rc), 0u) << rc;
}

TEST_F(TaskManagerTest, CreateTornDownAsynchronouslyHoldsItsCallerAndClashes) {
    u32 existing = fake_create();
    ASSERT_NE(existing, 0u);
    g_fake.create_mode = FAKE_CREATE_FAIL_ASYNC;
    std::atomic<bool> returned{false};
    std::atomic<i32> result{0};
    std::thread caller([&] {
        i32 rc = 0;
        fake_create(&rc);
        result = rc;
        returned = true;
    });
    ASSERT_TRUE(wait_until([] { return g_fake.creates.load() == 2; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned.load());
    g_fake.create_mode = FAKE_CREATE_OK;
    i32 rc = 0;
    fake_create(&rc);
    EXPECT_EQ(rc, TM_ERR_OPERATION_CLASH);
    EXPECT_EQ(engine_destroy_task(existing), TM_ERR_OPERATION_CLASH);
    // The teardown ends: the blocked caller gets the create's failure.
    EXPECT_EQ(on_engine([] { return tm_complete_pending_call(0); }), 0);
    caller.join();
    EXPECT_EQ(result.load(), 4218);
    EXPECT_EQ(on_engine([] { return tm_complete_pending_call(55); }), 55); // nothing pending
    EXPECT_NE(fake_create(&rc), 0u);
    EXPECT_EQ(engine_destroy_task(existing), 0);
}

TEST_F(TaskManagerTest, DestroyFinishingLaterAnswersZeroWhenTheTaskIsGone) {
    u32 a = fake_create(), b = fake_create();
    ASSERT_NE(b, 0u);
    g_fake.destroy_async = true;
    std::atomic<bool> returned{false};
    std::atomic<i32> result{-100};
    std::thread caller([&] {
        result = engine_destroy_task(a);
        returned = true;
    });
    ASSERT_TRUE(wait_until([] { return g_fake.destroys.load() == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(task_count(), 1); // already out of the list
    i32 rc = 0;
    fake_create(&rc);
    EXPECT_EQ(rc, TM_ERR_OPERATION_CLASH);
    on_engine([] { return tm_complete_pending_call(0); });
    caller.join();
    EXPECT_EQ(result.load(), 0);
    g_fake.destroy_async = false;
    EXPECT_EQ(engine_destroy_task(b), 0);
}

TEST_F(TaskManagerTest, IdAfterAllOnesIsOne) {
    on_engine([] {
        tm_set_last_task_id_for_test(0xFFFFFFFEu);
        return 0;
    });
    EXPECT_EQ(fake_create(), 0xFFFFFFFFu);
    EXPECT_EQ(fake_create(), 1u);
}

TEST_F(TaskManagerTest, TaskIdsInCreationOrderAndShortCapacity) {
    u32 a = fake_create(), b = fake_create(), c = fake_create();
    u32 ids[4] = {9, 9, 9, 9};
    i32 count = 2;
    EXPECT_EQ(engine_get_task_ids(&count, ids), TM_ERR_BUFFER_NOT_ENOUGH);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(ids[2], 9u); // beyond the given capacity: untouched
    count = 4;
    EXPECT_EQ(engine_get_task_ids(&count, ids), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ids[0], a);
    EXPECT_EQ(ids[1], b);
    EXPECT_EQ(ids[2], c);
    EXPECT_EQ(ids[3], 0u);
}

TEST_F(TaskManagerTest, SnapshotPublishesTasksAndForgetsDestroyedOnes) {
    u32 idle = fake_create(), run = fake_create();
    engine_task_info info{};
    // Nothing published before the first refresh.
    EXPECT_EQ(engine_get_task_info(idle, &info), TM_ERR_INVALID_TASK_ID);
    ASSERT_EQ(engine_start_task(run), 0);
    ASSERT_EQ(engine_get_task_info(run, &info), 0);
    EXPECT_EQ(info.task_id, run);
    EXPECT_EQ(info.state, TASK_STATE_RUNNING);
    EXPECT_EQ(info.start_time, 1000u);
    EXPECT_GE(info.speed, 1u);
    EXPECT_EQ(info.received, info.speed);
    // The idle task is published too, but its status is not updated.
    u32 updates = g_fake.status_updates.load();
    ASSERT_EQ(engine_get_task_info(idle, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_IDLE);
    EXPECT_EQ(info.speed, 0u);
    EXPECT_EQ(engine_stop_task(run), 0);
    EXPECT_EQ(g_fake.status_updates.load(), updates + 1); // refreshed before the stop
    EXPECT_EQ(engine_destroy_task(run), 0);
    EXPECT_EQ(engine_get_task_info(run, &info), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(engine_get_task_info(idle, &info), 0);
}

TEST_F(TaskManagerTest, RefreshIsSkippedWhileAReaderHoldsTheSnapshot) {
    u32 id = fake_create();
    ASSERT_EQ(engine_start_task(id), 0);
    u32 before = g_fake.status_updates.load();
    void *data = nullptr;
    ASSERT_EQ(kx_global_board_read(&data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(on_engine([] { return tm_refresh_task_snapshot(); }), 0);
    EXPECT_EQ(g_fake.status_updates.load(), before);
    kx_global_board_end_read();
    EXPECT_EQ(on_engine([] { return tm_refresh_task_snapshot(); }), 0);
    EXPECT_EQ(g_fake.status_updates.load(), before + 1);
}

// The end notice comes on the engine thread from the refresh that first
// publishes a task's end, once per end, finished or failed alike.
std::atomic<int> g_end_notices{0};
std::atomic<int> g_end_notices_off_thread{0};
void count_end_notice() {
    ++g_end_notices;
    if (!kx_frame_on_thread(kx_frame_engine())) ++g_end_notices_off_thread;
}

TEST_F(TaskManagerTest, EndNoticeComesOnceWhenTheSnapshotFirstShowsAnEnd) {
    g_end_notices = g_end_notices_off_thread = 0;
    engine_set_task_end_notice(count_end_notice);
    auto refresh = [] { return on_engine([] { return tm_refresh_task_snapshot(); }); };
    u32 a = fake_create(), b = fake_create();
    ASSERT_EQ(engine_start_task(a), 0);
    ASSERT_EQ(engine_start_task(b), 0);
    ASSERT_EQ(refresh(), 0);
    EXPECT_EQ(g_end_notices.load(), 0);
    const struct {
        u32 task, state;
    } ends[] = {{a, TASK_STATE_SUCCESS}, {b, TASK_STATE_FAILED}};
    int told = 0;
    for (const auto &e : ends) {
        SCOPED_TRACE(e.state);
        g_fake.end_state = e.state;
        g_fake.end_task = e.task;
        ASSERT_EQ(refresh(), 0);
        EXPECT_EQ(g_end_notices.load(), ++told);
        // Published again, the same end is not told again.
        ASSERT_EQ(refresh(), 0);
        EXPECT_EQ(g_end_notices.load(), told);
    }
    engine_task_info info{};
    ASSERT_EQ(engine_get_task_info(b, &info), 0);
    EXPECT_EQ(info.state, (u32)TASK_STATE_FAILED);
    EXPECT_EQ(g_end_notices_off_thread.load(), 0);
    engine_set_task_end_notice(nullptr);
    g_fake.end_task = 0;
}

TEST_F(TaskManagerTest, TickStepsRunningTasksAndEndsWithTheLastTask) {
    u32 a = fake_create(), b = fake_create();
    EXPECT_EQ(on_engine([] { return (i32)tm_tick_timer_running(); }), 0);
    ASSERT_EQ(engine_start_task(a), 0);
    EXPECT_EQ(on_engine([] { return (i32)tm_tick_timer_running(); }), 1);
    ASSERT_TRUE(wait_until([] { return g_fake.ticks.load() >= 1; }));
    EXPECT_EQ(engine_stop_task(a), 0);
    EXPECT_EQ(engine_destroy_task(a), 0);
    EXPECT_EQ(on_engine([] { return (i32)tm_tick_timer_running(); }), 1); // b is left
    EXPECT_EQ(engine_destroy_task(b), 0);
    EXPECT_EQ(on_engine([] { return (i32)tm_tick_timer_running(); }), 0);
}

TEST_F(TaskManagerTest, GcidLookupsWalkEveryKindAndTheBtTable) {
    fake_install(TASK_KIND_EMULE);
    fake_install(TASK_KIND_BT);
    const u32 indexes[1] = {0};
    u32 emule_id = 0, bt_id = 0;
    g_fake.gcid_fill = 0xAA;
    ASSERT_EQ(engine_create_emule_task("ed2k://x", 8, "dir", 3, nullptr, 0, &emule_id), 0);
    g_fake.gcid_fill = 0xBB;
    ASSERT_EQ(engine_create_bt_task("a.torrent", 9, "dir", 3, indexes, 1, 0, &bt_id), 0);
    static u8 wanted[20], other[20];
    std::memset(wanted, 0xBB, 20);
    std::memset(other, 0xCC, 20);
    EXPECT_EQ(on_engine([] { return tm_has_task_with_gcid(wanted); }), 1);
    EXPECT_EQ(on_engine([] { return tm_has_task_with_gcid(other); }), 0);
    EXPECT_EQ(on_engine([] { return tm_has_bt_task_with_info_hash(wanted); }), 0);
    EXPECT_EQ(on_engine([] {
                  u32 index = 0;
                  void *cm = tm_find_task_by_gcid(wanted, &index);
                  return cm ? (i32)index : -5;
              }),
              7);
    // The BitTorrent task is in the BT table; the fake's entry has no status
    // board, so no file of it is known.
    bt_sub_file_status st{};
    EXPECT_EQ(engine_get_bt_sub_file_info(bt_id, 0, &st), BT_ERR_FILE_INDEX);
    st = {};
    EXPECT_EQ(engine_get_bt_sub_file_info(emule_id, 0, &st), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(st.error, TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(engine_destroy_task(bt_id), 0);
    // The entry left the table before the kind freed what it points at.
    EXPECT_EQ(g_fake.bt_lookup_in_destroy.load(), TM_ERR_INVALID_TASK_ID);
    EXPECT_EQ(engine_get_bt_sub_file_info(bt_id, 0, &st), TM_ERR_INVALID_TASK_ID);
}

TEST_F(TaskManagerTest, TickTimerThatCannotStartFailsTheStart) {
    u32 id = fake_create();
    ASSERT_EQ(on_engine([] {
                  tm_fail_next_tick_start_for_test(QUEUE_NO_ROOM);
                  return 0;
              }),
              0);
    EXPECT_EQ(engine_start_task(id), QUEUE_NO_ROOM);
    EXPECT_EQ(engine_stop_task(id), TM_ERR_TASK_NOT_RUNNING); // still idle
    EXPECT_EQ(on_engine([] { return (i32)tm_tick_timer_running(); }), 0);
    EXPECT_EQ(engine_start_task(id), 0);
    EXPECT_EQ(on_engine([] { return (i32)tm_tick_timer_running(); }), 1);
}

TEST_F(TaskManagerTest, FileNameAndTcidByKind) {
    u32 id = fake_create();
    char buf[16];
    i32 len = sizeof buf;
    u8 tcid[20];
    // The scripted kind, like BitTorrent, has no file-name or tcid operation.
    EXPECT_EQ(engine_get_task_file_name(id, buf, &len), TM_ERR_TASK_TYPE);
    EXPECT_EQ(engine_get_task_tcid(id, tcid), TM_ERR_TASK_TYPE);
    EXPECT_EQ(engine_get_task_file_name(id + 1, buf, &len), TM_ERR_INVALID_TASK_ID);
}

// ---- the snapshot read from another thread while the engine writes it ----

class ConcurrentSnapshot : public TaskManagerTest {};

TEST_F(ConcurrentSnapshot, ReaderNeverSeesATornSlot) {
    u32 ids[3];
    for (u32 &id : ids) {
        id = fake_create();
        ASSERT_EQ(engine_start_task(id), 0);
    }
    std::atomic<bool> stop{false};
    std::atomic<u32> reads{0}, torn{0};
    std::thread reader([&] {
        engine_task_info info{};
        while (!stop.load()) {
            for (u32 id : ids) {
                if (engine_get_task_info(id, &info) != 0) continue;
                ++reads;
                const u32 n = info.speed;
                const bool same = info.task_id == id && info.server_speed == n &&
                                  info.peer_speed == n && info.percent == n &&
                                  info.working_server_pipes == n &&
                                  info.connecting_peer_pipes == n && info.last_running_time == n &&
                                  info.file_size == n && info.received == n && info.written == n;
                if (!same) ++torn;
            }
        }
    });
    auto end = std::chrono::steady_clock::now() + 300ms;
    u32 refreshes = 0;
    while (std::chrono::steady_clock::now() < end) {
        on_engine([] { return tm_refresh_task_snapshot(); });
        ++refreshes;
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GT(refreshes, 10u);
    EXPECT_EQ(torn.load(), 0u);
}

} // namespace
