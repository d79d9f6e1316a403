/*
 * Turns download-task and network events into screen updates, notices and follow-up work. Both
 * entry points hand a call from another thread to their app_post function, so everything past that
 * check runs on the UI thread. A successful task still in the downloading list passes to
 * on_finished, which files it, reports it for a logged-in member and plays the tone. A good
 * connection reloads the search page and starts the automatic login.
 */
#include "ui/app/app_events.h"
#include "ui/app/search_page.h"

#include <cstdio>
#include <cstring>

#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/downloading_list.h"
#include "ui/app/finished_tree.h"
#include "ui/app/member/member_session.h"
#include "ui/app/new_task_dialog.h"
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

// Modes outside the three tone values make neither sound nor vibration.
void announce() {
    int mode = ovk_get_prompt_tone_mode();
    if (mode == TONE_SOUND || mode == TONE_BOTH) os_play_completion_sound(nullptr);
    if (mode == TONE_VIBRATE || mode == TONE_BOTH) os_vibrate();
}

// 20 bytes as 40 upper-case hexadecimal digits.
void hex_upper(const u8 *bytes, char *out) {
    // The high nibble goes first: 0xA3 gives 'A' (10), then '3'. The caller's buffer needs 41
    // bytes, the last for the terminator.
    static const char digits[] = "0123456789ABCDEF";
    for (u32 i = 0; i < 20; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[40] = 0;
}

// A logged-in member earns experience for a finished download; a failed
// report shows nothing.
void report_to_member(const ovk_task_info &info) {
    if (!member_is_logged_in()) return;
    char id[41];
    const char *text = nullptr;
    u32 text_len = 0;
    if (app_member_report_fields(info, id, &text, &text_len)) member_report_download(info.file_size, id, text, text_len);
}

} // namespace

// Returns 1 with 40 characters and a terminator in id, which must hold 41 bytes, or 0 with id and
// text left empty. Text may stay null on success, as it does for BT tasks. It can also point into
// the static user_data buffer, so use it before the next call overwrites it.
i32 app_member_report_fields(const ovk_task_info &info, char *id, const char **text, u32 *text_len) {
    static char user_data[512];
    static u8 ed2k[OVK_ED2K_INFO_SIZE];
    id[0] = 0;
    *text = nullptr;
    *text_len = 0;
    switch (info.type) {
    case OVK_TASK_TYPE_URL:
    case OVK_TASK_TYPE_TCID: {
        const char *cid = ovk_get_task_cid(info.id);
        if (cid == nullptr || std::strlen(cid) != 40) return 0;
        std::memcpy(id, cid, 41);
        if (info.type == OVK_TASK_TYPE_URL) {
            *text = ovk_get_task_url(info.id);
            *text_len = *text != nullptr ? (u32)std::strlen(*text) : 0;
        } else {
            // Holds the capacity going in and the data length coming out, capped below at 512. A
            // failed read still counts as success, just without text.
            u32 len = sizeof user_data;
            if (ovk_get_task_user_data(info.id, user_data, &len) == 0) {
                *text = user_data;
                *text_len = len < sizeof user_data ? len : (u32)sizeof user_data;
            }
        }
        return 1;
    }
    case OVK_TASK_TYPE_BT: {
        const char *seed = ovk_get_task_seed_path(info.id);
        ovk_torrent_seed_info *torrent = nullptr;
        if (seed == nullptr || ovk_get_torrent_info(seed, 2, &torrent) != 0 || torrent == nullptr) return 0;
        hex_upper(torrent->info_hash, id);
        // The hash is already copied into id as text, so nothing refers to the torrent after its
        // release.
        ovk_release_torrent_info(torrent);
        return 1;
    }
    case OVK_TASK_TYPE_EMULE: {
        std::memset(ed2k, 0, sizeof ed2k);
        const char *url = ovk_get_task_url(info.id);
        // A link that cannot be read gives no hash: zeros are no identifier.
        if (url == nullptr || ovk_get_ed2k_link_info(url, ed2k) != 0) return 0;
        hex_upper(ed2k + OVK_ED2K_HASH_AT, id);
        *text = url;
        *text_len = (u32)std::strlen(url);
        return 1;
    }
    default:
        return 0;
    }
}

namespace {

// A finished task leaves the list for the finished tree (and, music, the
// playlist), and is announced.
void on_finished(const ovk_task_info &info) {
    // The info belongs to the caller, so it stays usable below after the row is gone.
    downloading_list_remove_task(info.id);
    finished_tree_file_task(&info);
    // A downloaded torrent is offered as a new task. A name shorter than the
    // suffix cannot end in it (and is not read before its start).
    size_t len = strnlen(info.file_name, sizeof info.file_name);
    // For "a.torrent", 9 bytes long, the comparison starts at offset 2. It is case-sensitive.
    if (len >= 7 && std::memcmp(info.file_name + len - 7, "torrent", 7) == 0) {
        char path[APP_PATH_SIZE];
        if (task_full_path(&info, path) == 0) bt_task_dialog_open(path);
    }
    report_to_member(info);
    if (info.type == OVK_TASK_TYPE_BT) {
        playlist_add_bt_files(&info);
    } else if (file_category(info.file_name) == FILE_CATEGORY_MUSIC) {
        char path[APP_PATH_SIZE];
        if (task_full_path(&info, path) == 0) playlist_add_file(path);
    }
    announce();
}

} // namespace

int app_on_task_event(u32 task_id, const ovk_task_info *) {
    // Only the id crosses threads; the task's state is read afresh when the posted event is
    // handled.
    if (!app_on_ui_thread()) return app_post_task_event(task_id, 0);
    ovk_task_info info{};
    ovk_get_task_info(task_id, &info);
    progress_bar *bar = downloading_row_of(task_id);
    // Finished tasks and tasks without a row are not shown here.
    if (bar == nullptr) return 0;
    // Repainting comes before the state checks, so a failed task's row is refreshed too, even when
    // its error shows no box.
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
    // Any nonzero result ends here, without a reload or login.
    if (result != 0) {
        char text[96];
        u32 len = app_gbk("网络连接失败,请切换接入点！", text, sizeof text);
        toast_show(text, len);
        return 0;
    }
    // With a limit of 3, type 0x3FFFF asks and 0x40000 does not. Accepting sets the limit to 1,
    // which stops the question from recurring while it stays there.
    if (connection_type < CELLULAR_BELOW && ovk_get_max_running_tasks() > 1)
        show_box("为了优化网络,您是否愿意将任务数设定为1?", one_task_at_a_time, close_box);
    search_page_reload();
    member_auto_login();
    return 0;
}
