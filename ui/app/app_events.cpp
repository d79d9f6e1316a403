#include "ui/app/app_events.h"

#include <cstring>

#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/downloading_list.h"
#include "ui/app/finished_tree.h"
#include "ui/app/os_services.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    DISK_FULL = 112,
    CELLULAR_BELOW = 0x40000,
};

enum : int {
    TONE_SOUND = 1,
    TONE_VIBRATE = 2,
    TONE_BOTH = 3,
};

void close_box(window *box) { message_box_close(box); }

void one_task_at_a_time(window *box) {
    ovk_set_max_running_tasks(1);
    message_box_close(box);
}

void show_box(const char *utf8, message_box_fn ok, message_box_fn cancel) {
    char text[128];
    u32 len = app_gbk(utf8, text, sizeof text);
    message_box_show(text, len, ok, cancel);
}

void announce() {
    int mode = ovk_get_prompt_tone_mode();
    if (mode == TONE_SOUND || mode == TONE_BOTH) os_play_completion_sound(nullptr);
    if (mode == TONE_VIBRATE || mode == TONE_BOTH) os_vibrate();
}

// A finished task leaves the list for the finished tree (and, music, the
// playlist), and is announced.
void on_finished(const ovk_task_info &info) {
    downloading_list_remove_task(info.id);
    finished_tree_file_task(&info);
    // A downloaded torrent is offered as a new task once its dialog exists.
    if (info.type != OVK_TASK_TYPE_BT && file_category(info.file_name) == FILE_CATEGORY_MUSIC) {
        char path[APP_PATH_SIZE];
        if (task_full_path(&info, path) == 0) playlist_add_file(path);
    }
    announce();
}

} // namespace

int app_on_task_event(u32 task_id, const ovk_task_info *) {
    if (!app_on_ui_thread()) return app_post_task_event(task_id, 0);
    ovk_task_info info{};
    ovk_get_task_info(task_id, &info);
    progress_bar *bar = downloading_row_of(task_id);
    // Finished tasks and tasks without a row are not shown here.
    if (bar == nullptr) return 0;
    widget_invalidate(&bar->w);
    if (info.state == OVK_TASK_FAILED) {
        if (info.error_code == DISK_FULL) show_box("磁盘空间已满!", close_box, nullptr);
        return 0;
    }
    if (info.state == OVK_TASK_SUCCESS) on_finished(info);
    return 0;
}

int app_on_network_event(int access_point_id, int result, u32 connection_type) {
    if (!app_on_ui_thread()) return app_post_network_event(access_point_id, result, connection_type);
    if (result != 0) {
        char text[96];
        u32 len = app_gbk("网络连接失败,请切换接入点！", text, sizeof text);
        toast_show(text, len);
        return 0;
    }
    if (connection_type < CELLULAR_BELOW && ovk_get_max_running_tasks() > 1)
        show_box("为了优化网络,您是否愿意将任务数设定为1?", one_task_at_a_time, close_box);
    // The search page reloads and the member logs in once those exist.
    return 0;
}
