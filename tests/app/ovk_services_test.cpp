// What the window relies on of the task manager: the answers of its calls at
// start, with bad arguments and for unknown ids, as one table per group.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/engine_api.h"
#include "taskmgr/ovk_api.h"
#include "tests/app/app_env.h"

namespace {

// Checks the return codes of the task manager's calls against fixed values, using a fresh home
// folder for each test. Once the manager has started, its calls may answer OVK_BUSY, so the tests
// send them through settled, which repeats a call until another code comes back. Starting and
// stopping are called directly. Engine memory is set up once for the whole suite, while the
// manager itself is started in each test and stopped in TearDown.
int settled(const std::function<int()> &call) {
    int rc = OVK_BUSY;
    // At most 5000 tries with 2 ms between them, about ten seconds; after that OVK_BUSY itself is
    // returned and the caller's check fails.
    for (int i = 0; i < 5000 && rc == OVK_BUSY; i++) {
        rc = call();
        if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return rc;
}

// Does nothing; it only supplies a callback that is not null.
int on_task(u32, const ovk_task_info *) { return 0; }

class ovk_services : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, engine_memory_init()); }
    void SetUp() override { home = app_test_home(); }
    // Also runs after a test that has stopped the manager itself; the -1 this gives is ignored.
    void TearDown() override { ovk_uninit(); }
    std::string home;
};

TEST_F(ovk_services, start_and_stop_answer_as_the_window_expects) {
    EXPECT_EQ(-1, ovk_uninit()) << "not started";
    std::string long_dir(256, 'a');
    std::string missing = home + "/no-such-folder";
    struct row {
        const char *what;
        std::string dir;
        u32 len;
        int rc;
    } rows[] = {
        {"empty folder", "", 0, 1624},
        {"length 256", long_dir, 256, 1624},
        {"missing folder", missing, (u32)missing.size(), INVALID_FILE_PATH},
    };
    // A refused start leaves the manager stopped, which is why the proper start below still
    // answers 0.
    for (const row &r : rows) EXPECT_EQ(r.rc, ovk_init(r.dir.c_str(), r.len)) << r.what;
    ASSERT_EQ(0, ovk_init(home.c_str(), (u32)home.size()));
    EXPECT_EQ(3672, ovk_init(home.c_str(), (u32)home.size()));
    EXPECT_EQ(0, ovk_uninit());
    EXPECT_EQ(-1, ovk_uninit());
}

TEST_F(ovk_services, settings_and_callbacks_refuse_what_the_window_never_sends) {
    ASSERT_EQ(0, ovk_init(home.c_str(), (u32)home.size()));
    std::string long_path(256, 'a');
    const char missing[] = "\\no such folder\\x";
    EXPECT_EQ(1624, settled([] { return ovk_set_task_event_callback(nullptr); }));
    EXPECT_EQ(1624, settled([] { return ovk_set_network_callback(nullptr); }));
    EXPECT_EQ(0, settled([] { return ovk_set_task_event_callback(on_task); }));
    EXPECT_EQ(1624,
              settled([&] { return ovk_set_download_path(long_path.c_str(), (u32)long_path.size()); }));
    // The length leaves out the terminating zero that sizeof counts.
    EXPECT_EQ(INVALID_FILE_PATH, settled([&] { return ovk_set_download_path(missing, sizeof missing - 1); }));
    // No access point chosen: the system default's id, which the status
    // line shows by name.
    int id = 5;
    EXPECT_EQ(0, settled([&] { return ovk_get_ui_access_point(&id); }));
    EXPECT_EQ(-1, id);
}

TEST_F(ovk_services, unknown_tasks_and_tree_nodes_answer_their_codes) {
    ASSERT_EQ(0, ovk_init(home.c_str(), (u32)home.size()));
    ovk_task_info info{};
    u32 count = 0;
    EXPECT_EQ(INVALID_TASK_ID, settled([] { return ovk_start_task(999999); }));
    EXPECT_NE(0, settled([&] { return ovk_get_task_info(999999, &info); }));
    // With no buffer and a count of 0, success and "buffer too small" are both right answers,
    // depending on whether there are running tasks to list.
    int list_rc = settled([&] { return ovk_get_task_id_list(OVK_TASK_RUNNING, nullptr, &count); });
    EXPECT_TRUE(list_rc == 0 || list_rc == NOT_ENOUGH_BUFFER) << list_rc;
    u32 node = 0;
    EXPECT_EQ(103426, settled([&] { return ovk_tree_create_node(999999, "x", 1, &node); }));
    // Node 1 is the root: it cannot be deleted, yet it serves as a parent below.
    EXPECT_EQ(1624, settled([] { return ovk_tree_delete_node(1); }));
    EXPECT_EQ(103425, settled([] { return ovk_tree_delete_node(999999); }));
    ASSERT_EQ(0, settled([&] { return ovk_tree_create_node(1, "cat", 3, &node); }));
    u32 child = 0;
    ASSERT_EQ(0, settled([&] { return ovk_tree_create_node(node, "leaf", 4, &child); }));
    EXPECT_EQ(103428, settled([&] { return ovk_tree_delete_node(node); })) << "it has a child";
    // The refused delete left the node in place, so a search by its data still finds it; a search
    // without a match gives 0.
    EXPECT_EQ(node, ovk_tree_find_node_by_data(1, "cat", 3));
    EXPECT_EQ(0u, ovk_tree_find_node_by_data(1, "none", 4));
}

} // namespace
