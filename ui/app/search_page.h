// Tab 0: the search panel (login bar, search box, search button) over the
// mark-up page that shows the search service's pages; the keyword input and
// the category dialog that build the service's search address.
//
// The service is one setting, "ui.search_service" ("http://host:port"),
// empty by default: the tab then shows the cached home page, and a search
// says that no service is set. The search box's text (128 bytes, GBK) is
// the box's user data and goes with it; the category dialog owns a copy of
// the keyword. UI thread only.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

struct widget;
struct window;

enum : u32 {
    SEARCH_BOX_TEXT_SIZE = 128,
    SEARCH_INPUT_SIZE = 512,
    SEARCH_ADDRESS_SIZE = 512,
    SEARCH_SERVICE_SIZE = 256,
    SEARCH_CATEGORY_ROWS = 5, // four categories and "取消"
};

// The home page for the screen: the cached file's name, the size class of
// the index address and the page's drag threshold.
struct search_home {
    const char *file_name;
    i32 width, height;
    i32 drag_threshold;
};
search_home search_home_for(i32 width, i32 height);
// The size class of a search address by the screen's shorter and longer
// sides: 176x208, 240x320 or 360x640.
void search_screen_class(i32 width, i32 height, i32 *class_w, i32 *class_h);
// service + "/wap_index?sr=WxH&x=1".
u32 search_index_address(const char *service, const search_home &home, char *out, u32 size);
// service + "/wap_search?search=" + the keyword (GBK made UTF-8, escaped as a
// query value) + "&c=" + category + "&x=1&sr=WxH", within size bytes (the
// keyword is cut first). The length; 0 for a category outside 1 to 4.
u32 search_address(const char *service, const char *keyword, i32 category, i32 screen_w, i32 screen_h, char *out,
                   u32 size);
// The service's address from the settings ("" when none is set).
void search_service(char *out, u32 size);

// Builds the panel, its controls and the mark-up page (from the main
// window's builder); 0, or 1 when the search box's text cannot be had.
i32 search_page_build();
// The search box back to its hint, with the focus (event 1290).
void search_box_reset();
// Where the search box draws its text, in the box's coordinates.
void search_box_text_rect(gfx_rect *out);
// Keyword input, then the category dialog (click on the search box).
void search_box_on_click();
// Opens the category dialog for the keyword (GBK).
window *search_category_dialog_open(const char *keyword, u32 length);
// Searches with the highlighted row (row 4 only closes).
void search_category_on_ok(window *dialog, i32 row);
// The page's current entry again, after a connection was made.
void search_page_reload();
// The member session's notices: toasts and boxes for failures, the avatar
// loaded, the login bar and the member page repainted.
void member_on_notice(i32 kind, i32 code);
