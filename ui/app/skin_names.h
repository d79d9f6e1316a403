// The skin's image slots and their file names per screen set. Header-only and
// free of the toolkit: the program loads the slots by these names and the
// build-time generator draws a file for every name, so the two never differ.
#pragma once

#include <cstdio>
#include <cstring>

#include "base/kx_types.h"

// Slots of app_ui_state's skin images, in record order.
enum : i32 {
    SKIN_MENU_BTN = 0,
    SKIN_MENU_BTN_DOWN,
    SKIN_RETURN_BTN,
    SKIN_RETURN_BTN_DOWN,
    SKIN_TAB_SEARCH,
    SKIN_TAB_DOWNLOADING,
    SKIN_TAB_FINISHED,
    SKIN_TAB_SEARCH_SELECTED,
    SKIN_TAB_DOWNLOADING_SELECTED,
    SKIN_TAB_FINISHED_SELECTED,
    SKIN_TAB_PLAYER,
    SKIN_TAB_PLAYER_SELECTED,
    SKIN_NAVIGATOR,
    SKIN_SELECT_NO,
    SKIN_SELECT_YES,
    SKIN_BUTTON_HEAD,
    SKIN_BUTTON_BODY,
    SKIN_BUTTON_TAIL,
    SKIN_TREE_CLASS_SELECT,
    SKIN_TREE_NODE_SELECT,
    SKIN_TREE_CLASS_POINT,
    SKIN_TREE_CLASS_POINT_SELECT,
    SKIN_OK_BTN,
    SKIN_CANCEL_BTN,
    SKIN_TASK_SELECT,
    SKIN_DOWNLOAD_TASK_SELECT,
    SKIN_TITLE_BG_LEFT,
    SKIN_TITLE_BG_MIDDLE,
    SKIN_TITLE_BG_RIGHT,
    SKIN_BLUE_BAR_LEFT,
    SKIN_BLUE_BAR_MIDDLE,
    SKIN_BLUE_BAR_RIGHT,
    SKIN_RED_BAR_LEFT,
    SKIN_RED_BAR_MIDDLE,
    SKIN_RED_BAR_RIGHT,
    SKIN_GREEN_BAR_LEFT,
    SKIN_GREEN_BAR_MIDDLE,
    SKIN_GREEN_BAR_RIGHT,
    SKIN_EMPTY_BAR_LEFT,
    SKIN_EMPTY_BAR_MIDDLE,
    SKIN_EMPTY_BAR_RIGHT,
    SKIN_SEARCH_LOGO,
    SKIN_SEARCH_BTN,
    SKIN_SEARCH_TABLE_LEFT,
    SKIN_SEARCH_TABLE_MIDDLE,
    SKIN_SEARCH_TABLE_RIGHT,
    SKIN_SEARCH_EDIT_LEFT,
    SKIN_SEARCH_EDIT_MIDDLE,
    SKIN_SEARCH_EDIT_RIGHT,
    SKIN_SEARCH_EDIT_SELECT_LEFT,
    SKIN_SEARCH_EDIT_SELECT_MIDDLE,
    SKIN_SEARCH_EDIT_SELECT_RIGHT,
    SKIN_NOTICE_PLAY,
    SKIN_FLOATING_WINDOW,
    SKIN_FLOATING_WINDOW_BG,
    SKIN_LOGIN_BUTTON,
    SKIN_LOGIN_BUTTON_SELECT,
    SKIN_LOGOUT,
    SKIN_LOGOUT_SELECT,
    SKIN_LOGIN_RECT_LEFT,
    SKIN_LOGIN_RECT_MIDDLE,
    SKIN_LOGIN_RECT_RIGHT,
    SKIN_LOGIN_RECT_SELECT_LEFT,
    SKIN_LOGIN_RECT_SELECT_MIDDLE,
    SKIN_LOGIN_RECT_SELECT_RIGHT,
    SKIN_LOGIN_ENTER_BTN,
    SKIN_LOGIN_ENTER_BTN_SELECT,
    SKIN_VIP,
    SKIN_MEMBER,
    SKIN_MEMBER_AVATAR,
    SKIN_PHOTO_FRAME,
    SKIN_NOT_VIP,
    SKIN_VIP_LEVEL0, // to SKIN_VIP_LEVEL0 + 6
    SKIN_TASK_TYPE_SOFTWARE = SKIN_VIP_LEVEL0 + 7,
    SKIN_TASK_TYPE_MUSIC,
    SKIN_TASK_TYPE_VIDEO,
    SKIN_TASK_TYPE_OTHER,
    SKIN_MARKUP_CHECKED,
    SKIN_MARKUP_UNCHECKED,
    SKIN_SELECT_BG_LEFT,
    SKIN_SELECT_BG_MIDDLE,
    SKIN_SELECT_BG_RIGHT,
    SKIN_SLOT_COUNT, // 88
};

// The four file sets, chosen by the exact screen size.
enum : i32 {
    SKIN_SET_PLAIN = 0,     // 176x208: base names
    SKIN_SET_PLAIN_NO_TABLE = 1, // 360x640, 640x360: base names, no search table background
    SKIN_SET_240 = 2,       // every other screen: "_240_320" names
    SKIN_SET_480 = 3,       // 480x800, 800x480: "_480_800" names
};

inline i32 skin_set_for_screen(i32 width, i32 height)
{
    if (width == 176 && height == 208) return SKIN_SET_PLAIN;
    if ((width == 360 && height == 640) || (width == 640 && height == 360)) return SKIN_SET_PLAIN_NO_TABLE;
    if ((width == 480 && height == 800) || (width == 800 && height == 480)) return SKIN_SET_480;
    return SKIN_SET_240;
}

enum : u32 {
    SKIN_FROM_COMMON = 1,   // loaded by skin_load_common, never from the skin folder
    SKIN_STRIP = 2,         // the middle of a three-part bar, tiled into a 50-pixel strip
    SKIN_KEEP_240 = 4,      // the 240 set keeps the base name
    SKIN_KEEP_480 = 8,      // the 480 set keeps the base name
    SKIN_SEARCH_TABLE = 16, // "search_table_background_<set>_<part>" in the sized sets
    SKIN_AVATAR = 32,       // filled by the member client only
};

struct skin_slot_name {
    const char *base; // without ".bmp"; for SKIN_SEARCH_TABLE the part ("left", "mid", "right")
    u32 flags;
};

inline constexpr skin_slot_name skin_slot_names[SKIN_SLOT_COUNT] = {
    {"menu_btn", 0},
    {"menu_btn_down", 0},
    {"return_btn", 0},
    {"return_btn_down", 0},
    {"wimbel_btn", 0},
    {"download_btn", 0},
    {"done_btn", 0},
    {"wimbel_btn_select", 0},
    {"download_btn_select", 0},
    {"done_btn_select", 0},
    {"player_btn", 0},
    {"player_btn_select", 0},
    {"navigator_vovedir", SKIN_FROM_COMMON},
    {"select_no", SKIN_KEEP_240},
    {"select_yes", SKIN_KEEP_240},
    {"_btn_background_head", SKIN_KEEP_240},
    {"_btn_background_body", SKIN_KEEP_240 | SKIN_STRIP},
    {"_btn_background_tail", SKIN_KEEP_240},
    {"tree_class_select", SKIN_STRIP},
    {"tree_node_select", SKIN_STRIP},
    {"tree_class_point", 0},
    {"tree_class_point_select", 0},
    {"ok_btn", 0},
    {"cancel_btn", 0},
    {"task_select", SKIN_STRIP},
    {"download_task_select", SKIN_STRIP},
    {"download_title_bg_left", 0},
    {"download_title_bg_middle", SKIN_STRIP},
    {"download_title_bg_right", 0},
    {"blue_progressbar_left", 0},
    {"blue_progressbar_middle", SKIN_STRIP},
    {"blue_progressbar_right", 0},
    {"red_progressbar_left", 0},
    {"red_progressbar_middle", SKIN_STRIP},
    {"red_progressbar_right", 0},
    {"green_progressbar_left", 0},
    {"green_progressbar_middle", SKIN_STRIP},
    {"green_progressbar_right", 0},
    {"progressbar_left", 0},
    {"progressbar_middle", SKIN_STRIP},
    {"progressbar_right", 0},
    {"wimbel_logo", 0},
    {"search_btn", 0},
    {"left", SKIN_SEARCH_TABLE},
    {"mid", SKIN_SEARCH_TABLE | SKIN_STRIP},
    {"right", SKIN_SEARCH_TABLE},
    {"search_edit_left", 0},
    {"search_edit_middle", SKIN_STRIP},
    {"search_edit_right", 0},
    {"search_edit_left_select", 0},
    {"search_edit_middle_select", SKIN_STRIP},
    {"search_edit_right_select", 0},
    {"notice_play", 0},
    {"floating_window", 0},
    {"floating_window_bg", 0},
    {"login_button", 0},
    {"login_button_select", 0},
    {"logout", 0},
    {"logout_select", 0},
    {"login_rect_left", 0},
    {"login_rect_middle", SKIN_STRIP},
    {"login_rect_right", 0},
    {"login_rect_select_left", 0},
    {"login_rect_select_middle", SKIN_STRIP},
    {"login_rect_select_right", 0},
    {"login_enter_btn", 0},
    {"login_enter_btn_select", 0},
    {"vip.jpg", SKIN_FROM_COMMON},
    {"member.png", SKIN_FROM_COMMON},
    {"", SKIN_AVATAR},
    {"photo_frame.png", SKIN_FROM_COMMON},
    {"is_not_vip.bmp", SKIN_FROM_COMMON},
    {"vip_level0.bmp", SKIN_FROM_COMMON},
    {"vip_level1.bmp", SKIN_FROM_COMMON},
    {"vip_level2.bmp", SKIN_FROM_COMMON},
    {"vip_level3.bmp", SKIN_FROM_COMMON},
    {"vip_level4.bmp", SKIN_FROM_COMMON},
    {"vip_level5.bmp", SKIN_FROM_COMMON},
    {"vip_level6.bmp", SKIN_FROM_COMMON},
    {"task_type_software", 0},
    {"task_type_music", 0},
    {"task_type_video", 0},
    {"task_type_other", 0},
    {"minibrowser_check", 0},
    {"minibrowser_uncheck", 0},
    {"select_background_left", SKIN_KEEP_480},
    {"select_background_middle", SKIN_KEEP_480},
    {"select_background_right", SKIN_KEEP_480},
};

// The slot's file name in the skin folder for a set, into out. Its length, or
// 0 (out empty) when the set does not read that slot from the skin folder:
// the common and member images, and the search table background of the
// 360x640 set.
inline u32 skin_file_name(i32 slot, i32 set, char *out, u32 size)
{
    if (size == 0) return 0;
    out[0] = '\0';
    if (slot < 0 || slot >= SKIN_SLOT_COUNT) return 0;
    const skin_slot_name &n = skin_slot_names[slot];
    if (n.flags & (SKIN_FROM_COMMON | SKIN_AVATAR)) return 0;
    int len;
    if (n.flags & SKIN_SEARCH_TABLE) {
        // The plain set names the middle "middle", the sized sets "mid".
        switch (set) {
        case SKIN_SET_PLAIN:
            len = std::snprintf(out, size, "search_table_background_%s.bmp",
                                std::strcmp(n.base, "mid") == 0 ? "middle" : n.base);
            break;
        case SKIN_SET_240:
            len = std::snprintf(out, size, "search_table_background_240_320_%s.bmp", n.base);
            break;
        case SKIN_SET_480:
            len = std::snprintf(out, size, "search_table_background_480_800_%s.bmp", n.base);
            break;
        default:
            return 0;
        }
    } else {
        const char *suffix = "";
        if (set == SKIN_SET_240 && !(n.flags & SKIN_KEEP_240)) suffix = "_240_320";
        if (set == SKIN_SET_480 && !(n.flags & SKIN_KEEP_480)) suffix = "_480_800";
        len = std::snprintf(out, size, "%s%s.bmp", n.base, suffix);
    }
    if (len < 0 || (u32)len >= size) {
        out[0] = '\0';
        return 0;
    }
    return (u32)len;
}

// Skin folder under the resource folder by size class: 4 "image_240_320\",
// 5 "image_480_800\", any other class the resource folder itself.
inline const char *skin_folder_for_class(i32 size_class)
{
    return size_class == 4 ? "image_240_320\\" : size_class == 5 ? "image_480_800\\" : "";
}

// Size class of a screen: 4 up to 240x320 in either orientation, 5 for
// exactly 480x800 or 800x480, 0 for every other screen.
inline i32 skin_size_class(i32 width, i32 height)
{
    if ((width <= 240 && height <= 320) || (width <= 320 && height <= 240)) return 4;
    if ((width == 480 && height == 800) || (width == 800 && height == 480)) return 5;
    return 0;
}
