// The page widget (kind 279): shows the search service's mark-up pages. It
// fetches documents and their images through the task manager's HTTP call into
// a cache of files named by the MD5 of their addresses ("temporary\" and
// "temporary\image\" under the resource directory, fresh for a day), unpacks
// gzip replies, keeps a history of at most six documents with back, forward and
// reload, follows links and shows the loading, error and time-out pages.
//
// Threads: everything runs on the UI thread except the two download
// completions, which run on the task manager's thread. They touch only their
// fetch context and the cache files of that fetch, and post page events to the
// widget by id; an event for a destroyed page is dropped by the toolkit and
// frees its context. A context names its document by serial number, never by
// address, so an image that arrives for a document no longer in the history
// (or for a page that is gone) changes nothing.
#pragma once

#include "base/kx_types.h"
#include "taskmgr/ovk_api.h"
#include "ui/toolkit/page/minihtml_cache.h"
#include "ui/toolkit/page/minihtml_doc.h"
#include "ui/toolkit/widget.h"

struct page_slider;
struct minihtml_reader;
struct gfx_text_style;
struct font_handle;

enum : i32 {
    WIDGET_KIND_PAGE = 279,
    MINIHTML_EV_PAGE_DONE = 0x1170310,
    MINIHTML_EV_IMAGE_DONE = 0x1170311,
    MINIHTML_EV_DOWNLOAD_ERROR = 0x1170312,
    MINIHTML_EV_ACTIVATE = 0x1170313,
    MINIHTML_EV_TIMEOUT = 0x1170314,
    MINIHTML_LINK_DOWNLOAD = 0x1170000d,
    MINIHTML_LINK_SUBMIT = 0x1170000a,
};

enum : u32 {
    MINIHTML_HISTORY_MAX = 6,
    MINIHTML_FETCH_TIMEOUT_S = 20,
    MINIHTML_NO_POINT = 0xffffff,
    MINIHTML_DRAG_THRESHOLD = 6,
};

// Image kinds of a fetch.
enum : i32 {
    MINIHTML_IMAGE_ITEM = 2,
    MINIHTML_IMAGE_BOX_BACKGROUND = 3,
    MINIHTML_IMAGE_ITEM_SELECTED = 4,
    MINIHTML_IMAGE_BOX_SELECTED = 5,
};

typedef void (*minihtml_link_handler)(minihtml_page *page, const minihtml_link *links, u32 count, i32 kind);
// The HTTP call the page uses; ovk_http_get unless a test puts its own.
typedef int (*minihtml_http_get_fn)(const ovk_http_request *req);

struct minihtml_page {
    widget w;
    page_slider *slider;
    minihtml_doc *history[MINIHTML_HISTORY_MAX + 1]; // oldest first
    u32 history_count;
    minihtml_doc *current;
    const bitmap *checked_image; // the caller's
    const bitmap *unchecked_image;
    minihtml_link_handler link_handler;
    u32 history_position; // 1-based index of the current document
    i32 dragging;
    i32 press_x, press_y; // MINIHTML_NO_POINT when none
    i32 font_size;
    i32 drag_threshold;
    i32 busy; // a page download is running
    // Drawing and parsing helpers of the widget.
    font_handle *font; // "xfont"; size and underline set per item
    gfx_text_style *style;
    minihtml_reader *reader;
};

// Fetch context: one per download, freed by whatever ends it (the event that
// delivers it, or the completion itself on failure).
struct minihtml_fetch {
    minihtml_page *page; // compared only; reached through page_id
    u32 page_id;
    u32 doc_serial;
    void *target; // the item or box
    i32 kind;     // 0 a page, else MINIHTML_IMAGE_*
    char *address;
    char path[512];
    u32 received;
    i32 status;
};

// ---- widget set-up ----
minihtml_page *minihtml_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style);
i32 minihtml_set_font_size(minihtml_page *page, i32 size);
i32 minihtml_set_drag_threshold(minihtml_page *page, i32 pixels);
i32 minihtml_set_checked_image(minihtml_page *page, const bitmap *bm);
i32 minihtml_set_unchecked_image(minihtml_page *page, const bitmap *bm);
i32 minihtml_set_link_handler(minihtml_page *page, minihtml_link_handler handler);
void minihtml_set_http_get(minihtml_http_get_fn fn);

// ---- loading ----
// 0 shown, 1 when the file does not exist in the resource directory.
i32 minihtml_open_file(minihtml_page *page, const char *file_name, const char *address);
// The result of the HTTP call, 0 for a fresh cached document, 1 without a
// current document.
i32 minihtml_load_url(minihtml_page *page, const char *address);
i32 minihtml_reload(minihtml_page *page);
// 0; 1 for no page, -1 for no target.
i32 minihtml_follow_link(minihtml_page *page, const char *target);
i32 minihtml_back(minihtml_page *page);
i32 minihtml_forward(minihtml_page *page);
void minihtml_clear_cache(minihtml_page *page);
i32 minihtml_fetch_image(minihtml_page *page, void *target, const char *address, i32 kind);

// ---- history ----
minihtml_doc *minihtml_push_history(minihtml_page *page, const char *address);
void minihtml_renew_entry(minihtml_page *page);
void minihtml_destroy_history(minihtml_page *page);

// ---- built-in pages ----
void minihtml_show_error_page(minihtml_page *page);
void minihtml_show_loading_page(minihtml_page *page);
void minihtml_show_timeout_page(minihtml_page *page);
