#include <gtest/gtest.h>

#include <cstring>

#include "engine/task.h"
#include "engine/task_manager.h"
#include "tests/engine/engine_test_env.h"
#include "tests/stub_sources.h"

namespace {

i32 release_all(task *, resource *) {
    return 1;
}

class TaskBase : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_test_env_up();
        stub_env_up();
        ASSERT_EQ(dispatcher_module_init(), 0);
        std::memset(&t, 0, sizeof t);
        task_base_init(&t, TASK_KIND_EMULE);
        cm_init_p2sp(&t.cm, &t, release_all);
    }
    void TearDown() override {
        task_base_uninit(&t);
        dispatcher_module_uninit();
        stub_env_down();
    }
    task t;
};

TEST_F(TaskBase, StatisticsComeFromTheConnectManager) {
    task_requester req = {&t, -1};
    ASSERT_EQ(task_on_server_res(&req, "http://a/f", 10, "", 0, 0, 0), 0);
    ASSERT_EQ(task_on_server_res(&req, "http://b/f", 10, "", 0, 0, 0), 0);
    cm_dispatch(&t.cm);
    stub().pipes[0]->hdr.state = CM_PIPE_DOWNLOADING;
    cm_dispatch(&t.cm);
    t.state = TASK_STATE_RUNNING;
    task_update_statistics(&t);
    EXPECT_EQ(t.working_server_pipes, 1u);
    EXPECT_EQ(t.connecting_server_pipes, 1u);
    EXPECT_NE(t.last_running_time, 0u);
    t.state = TASK_STATE_FAILED;
    t.report_head[2] = 7;
    t.report_tail[4] = 7;
    task_update_statistics(&t);
    EXPECT_EQ(t.report_head[0], 1u);
    EXPECT_EQ(t.report_head[1], 1u);
    EXPECT_EQ(t.report_head[2], 0u);
    EXPECT_EQ(t.report_tail[4], 0u);
    EXPECT_EQ(t.working_server_pipes, 1u); // the pipe counts are not report words
}

TEST_F(TaskBase, SourcesThatTheTaskCannotTake) {
    task_requester req = {&t, -1};
    // A redirect of the origin is only for P2SP tasks.
    EXPECT_EQ(task_on_server_res(&req, "http://a/f", 10, "", 0, 1, 0), 4208);
    EXPECT_EQ(t.cm.res_count, 0u);
    // A peer without a content id, for a kind that cannot supply one: dropped.
    EXPECT_EQ(task_on_peer_res(&req, "0123456789abcdef", nullptr, 5, 0x01020304, 80, 0, 0x10, 1, 1),
              0);
    EXPECT_EQ(t.cm.res_count, 0u);
    task_set_failed(&t, 130);
    EXPECT_EQ(t.state, TASK_STATE_FAILED);
    EXPECT_EQ(t.error, 130);
}

} // namespace
