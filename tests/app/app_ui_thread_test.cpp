// Task-manager callbacks that arrive on another thread reach the UI thread as
// events 1285 and 1286 with their values, and nothing of them is lost or
// leaked when the window goes first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/kx_thread.h"
#include "tests/toolkit/ui_fixture.h"
#include "ui/app/app_events.h"
#include "ui/app/app_ui_thread.h"

namespace {

struct delivered {
    i32 id;
    i32 a, b;
    u32 c;
    u32 thread;
};
std::vector<delivered> &log_of() {
    static std::vector<delivered> v;
    return v;
}

// Connected after the program's own handlers, so it runs first and sees the
// record before it is freed.
i32 watch(widget *, i32 id, void *data, i32 *) {
    delivered d{id, 0, 0, 0, kx_get_current_thread_id()};
    if (id == APP_EV_TASK) {
        auto *r = static_cast<task_event_record *>(data);
        d.a = (i32)r->task_id;
        d.b = (i32)r->zero;
    } else {
        auto *r = static_cast<network_event_record *>(data);
        d.a = r->access_point_id;
        d.b = r->result;
        d.c = r->connection_type;
    }
    log_of().push_back(d);
    return 0;
}

class app_ui_thread : public ui_fixture {
  protected:
    window *main = nullptr;
    void SetUp() override {
        ui_fixture::SetUp();
        log_of().clear();
        main = make_window(1, rect(0, 0, 240, 320));
    }
    void TearDown() override {
        app_ui_thread_reset();
        ui_fixture::TearDown();
    }
    void watch_main() {
        ui_event_connect(&main->w, APP_EV_TASK, nullptr, watch, 0);
        ui_event_connect(&main->w, APP_EV_NETWORK, nullptr, watch, 0);
    }
};

TEST_F(app_ui_thread, callbacks_from_the_task_manager_thread_run_on_the_ui_thread_with_their_values) {
    ASSERT_EQ(0, app_ui_thread_init(main));
    watch_main();
    u32 ui = kx_get_current_thread_id();
    std::atomic<int> task_rc{-9}, net_rc{-9}, on_ui{-9};
    ovk_task_info junk{};
    junk.id = 99; // never read: the UI thread reads the task again
    std::thread worker([&] {
        on_ui = app_on_ui_thread();
        task_rc = app_on_task_event(7, &junk);
        net_rc = app_on_network_event(3, -1, 0x80000);
    });
    worker.join();
    EXPECT_EQ(0, on_ui.load());
    EXPECT_EQ(0, task_rc.load());
    EXPECT_EQ(0, net_rc.load());
    EXPECT_TRUE(log_of().empty()) << "nothing runs before the UI thread's loop";
    EXPECT_EQ(1, app_on_ui_thread());
    pump();
    ASSERT_EQ(2u, log_of().size());
    EXPECT_EQ(APP_EV_TASK, log_of()[0].id);
    EXPECT_EQ(7, log_of()[0].a);
    EXPECT_EQ(0, log_of()[0].b);
    EXPECT_EQ(ui, log_of()[0].thread);
    EXPECT_EQ(APP_EV_NETWORK, log_of()[1].id);
    EXPECT_EQ(3, log_of()[1].a);
    EXPECT_EQ(-1, log_of()[1].b);
    EXPECT_EQ(0x80000u, log_of()[1].c);
    EXPECT_EQ(ui, log_of()[1].thread);
}

TEST_F(app_ui_thread, on_the_ui_thread_the_handlers_run_at_once_and_post_nothing) {
    ASSERT_EQ(0, app_ui_thread_init(main));
    watch_main();
    EXPECT_EQ(0, app_on_task_event(5, nullptr));
    EXPECT_EQ(0, app_on_network_event(-1, 0, 0));
    pump();
    EXPECT_TRUE(log_of().empty());
}

TEST_F(app_ui_thread, before_the_main_window_is_known_every_callback_is_refused_and_freed) {
    // Until app_ui_thread_init even the UI thread counts as another thread,
    // and with no window to post to the record is freed (the leak checker
    // would name it otherwise).
    EXPECT_EQ(0, app_on_ui_thread());
    EXPECT_EQ(1, app_on_task_event(5, nullptr));
    std::thread([] { EXPECT_EQ(1, app_on_network_event(1, 0, 0)); }).join();
    watch_main();
    pump();
    EXPECT_TRUE(log_of().empty());
}

TEST_F(app_ui_thread, many_threads_posting_at_once_lose_nothing) {
    ASSERT_EQ(0, app_ui_thread_init(main));
    watch_main();
    const int threads = 4, each = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < each; i++) EXPECT_EQ(0, app_on_task_event((u32)(t * each + i + 1), nullptr));
        });
    for (auto &th : pool) th.join();
    pump();
    std::vector<int> seen_ids(threads * each + 1, 0);
    for (const delivered &d : log_of()) {
        ASSERT_EQ(APP_EV_TASK, d.id);
        ASSERT_GE(d.a, 1);
        ASSERT_LE(d.a, threads * each);
        seen_ids[(size_t)d.a]++;
    }
    for (int i = 1; i <= threads * each; i++) EXPECT_EQ(1, seen_ids[(size_t)i]) << "task " << i;
}

TEST_F(app_ui_thread, events_still_queued_when_the_window_system_closes_are_freed_with_their_records) {
    ASSERT_EQ(0, app_ui_thread_init(main));
    watch_main();
    std::thread([] {
        for (u32 i = 1; i <= 10; i++) app_on_task_event(i, nullptr);
        app_on_network_event(2, 0, 1);
    }).join();
    // TearDown closes the window system with the events unread; the records
    // go with them (checked by the leak checker at exit).
    EXPECT_TRUE(log_of().empty());
}

TEST_F(app_ui_thread, after_reset_posts_are_refused) {
    ASSERT_EQ(0, app_ui_thread_init(main));
    app_ui_thread_reset();
    std::thread([] { EXPECT_EQ(1, app_on_task_event(4, nullptr)); }).join();
    EXPECT_EQ(0, app_on_ui_thread());
}

} // namespace
