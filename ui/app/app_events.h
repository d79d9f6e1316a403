// What the program does when a stored task or the network changes. The task
// manager calls both handlers on its own thread; there they only re-post
// themselves to the UI thread (app_ui_thread.h), where the work is done.
#pragma once

#include "base/kx_types.h"
#include "taskmgr/ovk_api.h"

// The task manager's task callback. The info pointer is never read: the UI
// thread reads the task again. Off the UI thread: the post's result.
int app_on_task_event(u32 task_id, const ovk_task_info *info);
// The task manager's network callback.
int app_on_network_event(int access_point_id, int result, u32 connection_type);

// What the member server is told of a finished task: 1 with its 40-digit
// identifier in id (41 bytes) and its text (the address, or the user data of
// a task by content id; none for a torrent); 0 when the task has no
// identifier to report (a type without one, a content id not known, a
// torrent or ed2k link that cannot be read). The text stays valid until the
// next call.
i32 app_member_report_fields(const ovk_task_info &info, char *id, const char **text, u32 *text_len);
