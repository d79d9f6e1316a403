// Links on their way to the new-task dialog: the text the browser helper
// sends over the program's socket, the download links of search pages, the
// program's own encoded link form, and the hand-off to the dialog.
//
// Both roads end in a list of link_record kept by a pending_links holder,
// which is the mark-up page's user data while the dialogs work through it,
// and in event 1287 on the page. A link record owns its texts (UI pool); the
// holder owns its records; link text that arrives while a holder is still
// being worked through waits in a queue of its own and becomes the next
// holder when the first is released, so no link is dropped for being early.
//
// UI thread only (the socket's frames are handed to the UI thread).
#pragma once

#include <cstdint>

#include "base/kx_types.h"

struct host_copydata;
struct minihtml_page;
struct minihtml_link;
struct widget;

enum : u32 {
    LINK_CID_LENGTH = 40,
    LINK_DECODE_SIZE = 512,      // percent- and Base64-decoding buffers
    LINK_PAGE_URL_MAX = 511,     // longest program-form address a page may give
    LINK_SCHEME_LENGTH = 10,     // "brivane://"
};

// One link. Every text is a separate NUL-terminated copy, or null.
struct link_record {
    char *cid;       // 40 characters
    char *url;       // UTF-8
    char *file_name; // proposed name, UTF-8
    char *referer;
    char *cookie;
    link_record *next;
};

// The links waiting for the new-task dialogs.
struct pending_links {
    link_record *first;
    void *previous_user_data; // the page's user data before the holder
    i32 from_browser;         // 1 from the browser helper, 0 from a page
};

// The host application's copy-data callback: keeps the text and takes the
// pending links. Always 0.
intptr_t app_on_copy_data(uintptr_t wparam, const host_copydata *block);
// Replaces the held text by the UTF-8 form of `bytes` bytes of UTF-16. 0, or
// the converter's or allocator's code (the held text is then gone).
i32 app_store_link_text(const u16 *text, u32 bytes);
// With the search page built: parses the held text, sets the holder and posts
// 1287 to the page. 0; 1 when memory runs out (the links are dropped).
i32 app_take_pending_links();
// The held text as records, last record of the text first; null when there is
// none or the text is refused. The held text is freed in every case.
link_record *app_parse_link_text();
// Fills one cleared record from an address (the program's own form decoded),
// a referer and a cookie (lengths may be 0). 0 and *out_len the address's
// length; -1 when memory runs out; 1624 for a program-form address that does
// not decode. The record is cleared on failure.
i32 app_make_link_record(const char *url, u32 url_len, const char *referer, u32 referer_len,
                         const char *cookie, u32 cookie_len, link_record *rec, u32 *out_len);
// The program's own link form inside an address: *out_len 0 when the address
// holds no marker; else the inner address, "choose_key=" (the name) and
// "choose_cid=" (the content id, 40 characters) fill the record and *out_len
// is the inner address's length. 0; -1 for null arguments or memory; 1624
// when the encoded part is truncated or not Base64.
i32 app_parse_search_link(const char *url, u32 len, link_record *rec, u32 *out_len);
// The inner address of "brivane://" + Base64 (the scheme already skipped):
// decoded, two characters cut at each end. Its length, or -1 when the text
// is empty, too long, not Base64 or decodes to fewer than five bytes or to a
// NUL; out holds the address NUL-terminated.
i32 app_decode_program_link(const char *b64, u32 len, char *out, u32 size);

// The mark-up page's link handler.
void search_page_on_links(minihtml_page *page, const minihtml_link *links, u32 count, i32 kind);
// Event 1287 of the search page.
i32 app_on_links_ready(widget *page, i32 event_id, void *data, i32 *handled);

// Event 2 of the search page: frees the holder and its links.
i32 search_page_on_destroy(widget *page, i32 event_id, void *data, i32 *handled);

// The holder of the search page, or null.
pending_links *app_pending_links();
// Unlinks and frees the first record of the holder.
void pending_links_drop_first();
// Frees every record of the holder.
void pending_links_drop_all();
// When the holder has no records left: frees it, gives the page its earlier
// user data back and offers the links that waited meanwhile.
void pending_links_release();

void link_record_clear(link_record *rec);
void link_record_free(link_record *rec);
void link_record_free_list(link_record *first);

// What 1287 opens for a link: the new-task dialog (address, proposed name,
// more links follow). Installed by the dialogs' module.
// Frees the held text and the queued links (at exit).
void link_intake_reset();

typedef void (*links_dialog_fn)(const char *url, const char *file_name, i32 more);
void app_set_links_dialog(links_dialog_fn fn);
