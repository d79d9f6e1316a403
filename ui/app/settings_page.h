// The settings page ("下载设置"): one row per download setting, its value
// read from the task manager's store every time it is painted (the page
// keeps no copy), each changed through a choice dialog, a number input or a
// toggle; and the browser integration, switched by the marker file
// "bho_enable.dat" in the program's directory (absent: off). The row of the
// browser integration is left out when "S60v3_KT.dat" lies there.
// UI thread only.
#pragma once

#include <string>

#include "base/kx_types.h"

struct window;
struct button;

enum : i32 {
    SETTINGS_ACCESS_POINT = 1,
    SETTINGS_FOLDER,
    SETTINGS_PROMPT,
    SETTINGS_MAX_TASKS,
    SETTINGS_SPEED_LIMIT,
    SETTINGS_AUTO_START,
    SETTINGS_PIECE_SIZE,
    SETTINGS_RETRY,
    SETTINGS_BROWSER,
};

enum : u32 { SETTINGS_PAGE_TAG = 95 };

window *settings_page_open();
// The value text (GBK) of a row as the page shows it now.
std::string settings_value_text(i32 row);
// With a button, the choice only changes that button's text (the new-task
// dialogs); with null it stores the download folder.
window *folder_dialog_open(button *target);
// Resets the download folder, prompt mode, running tasks, speed limit, auto
// start and piece size; 0, or the first failing setter's code (the
// settings after it are left as they were).
i32 restore_defaults_apply();
// The marker file's path (the program's directory, "bho_enable.dat").
std::string browser_marker_path();
