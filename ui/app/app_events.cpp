#include "ui/app/app_events.h"

#include "ui/app/app_ui_thread.h"

int app_on_task_event(u32 task_id, const ovk_task_info *) {
    if (!app_on_ui_thread()) return app_post_task_event(task_id, 0);
    // The task lists follow the task here once they exist.
    return 0;
}

int app_on_network_event(int access_point_id, int result, u32 connection_type) {
    if (!app_on_ui_thread()) return app_post_network_event(access_point_id, result, connection_type);
    return 0;
}
