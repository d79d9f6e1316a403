// "任务详细信息": what the task manager knows of a task, as a snapshot taken
// when the screen opens (it is not refreshed). Address tasks get a page of
// labelled rows; torrent tasks a header and one row per file with what has
// arrived of it. Each screen is a full-screen modal window whose left soft
// key "确定" closes it; it owns its texts (and, for a torrent, the parsed
// torrent). UI thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/kx_types.h"

struct window;
struct ovk_task_info;

enum : u32 {
    TASK_DETAILS_TAG = 97,
    BT_DETAILS_TAG = 98,
};

// The rows of the task screen: label (UTF-8) and text (GBK), in order.
std::vector<std::pair<std::string, std::string>> task_details_rows(const ovk_task_info &info, u32 now);
window *task_details_open(const ovk_task_info *info);
// Null when the torrent cannot be read.
window *bt_details_open(const ovk_task_info *info);
// The torrent screen's file rows as shown: name and "received/size".
std::vector<std::pair<std::string, std::string>> bt_details_rows(window *screen);
// By the task's type: the torrent screen for type 1, else the task screen.
window *details_open(const ovk_task_info *info);
// The address a details screen shows: the task's user data for a
// content-id task, else its address; without "user:password@".
std::string details_address(const ovk_task_info &info);
// An address without the "user:password@" of its authority.
std::string address_without_login(const std::string &address);
