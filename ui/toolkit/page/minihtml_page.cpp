/*
 * Runs the page widget: it keeps a history of documents, loads them from the resource folder, the
 * cache or the network, and shows built-in pages for loading, timeout and failure. A download
 * writes a cache file; its completion, on the task manager's thread, only handles that file and
 * posts an event, and the UI thread's handler then parses or loads the file. A fetch names its
 * page by id and its document by serial, because either may be gone when the reply comes. The
 * history position counts from 1, and the current document is the entry just before it in the
 * array. Loading replaces a document through renew, so older pointers to it must not be used
 * afterwards.
 */
#include "ui/toolkit/page/minihtml_page.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "ui/toolkit/gfx_values.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/page/minihtml_input.h"
#include "ui/toolkit/page/minihtml_layout.h"
#include "ui/toolkit/page/minihtml_reader.h"
#include "ui/toolkit/page/page_slider.h"

namespace {

enum : i32 { BUILTIN_FONT_SIZE = 20 };

// Null means the library's own ovk_http_get. Atomic, so the function can be set while another
// thread reads it.
std::atomic<minihtml_http_get_fn> g_http_get{nullptr};

int http_get(const ovk_http_request *req) {
    minihtml_http_get_fn fn = g_http_get.load();
    return fn != nullptr ? fn(req) : ovk_http_get(req);
}

std::string resource_dir() {
    const char *r = ce_resource_dir();
    // A std::string must not be built from a null pointer, so a missing folder becomes an empty
    // prefix.
    return r != nullptr ? r : "";
}
// The trailing separator matters: file names are appended directly, and minihtml_reload compares
// paths against this prefix.
std::string page_cache_dir() { return resource_dir() + "temporary\\"; }
std::string image_cache_dir() { return resource_dir() + "temporary\\image\\"; }

// ---- fetch contexts (any thread: the general pool is locked) ----

void fetch_free(void *p) {
    // Also serves as the free callback of the done events, which own their fetch once posted.
    minihtml_fetch *f = static_cast<minihtml_fetch *>(p);
    if (f == nullptr) return;
    kx_free(f->address);
    kx_free(f);
}

minihtml_fetch *fetch_new(minihtml_page *page, minihtml_doc *doc, void *target, i32 kind, const char *address,
                          const std::string &path) {
    void *p = nullptr;
    if (kx_malloc(sizeof(minihtml_fetch), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(minihtml_fetch));
    minihtml_fetch *f = static_cast<minihtml_fetch *>(p);
    // Whatever the other threads need is copied now, so that they need not read the page or the
    // document. The target stays a plain pointer and is used only after the document was found
    // again by its serial.
    f->page = page;
    f->page_id = page->w.id;
    f->doc_serial = doc != nullptr ? doc->serial : 0;
    f->target = target;
    f->kind = kind;
    u32 n = kx_strlen(address) + 1;
    if (kx_malloc(n, &p) != KX_OK || p == nullptr) {
        // The address is not set yet, so the record alone is freed.
        kx_free(f);
        return nullptr;
    }
    std::memcpy(p, address, n);
    f->address = static_cast<char *>(p);
    kx_snprintf(f->path, sizeof f->path, "%s", path.c_str());
    return f;
}

// Posts a page event to the fetch's page by id: the page record is not read,
// so a page destroyed meanwhile is never touched (the toolkit drops the event
// and frees its data).
void post_to_page(const minihtml_fetch *f, i32 id, void *data, ui_free_fn free_cb) {
    ui_event *e = ui_event_create(nullptr, id, data, free_cb);
    if (e == nullptr) {
        // Takes over data in every case: without an event to carry it, it is freed here.
        if (free_cb != nullptr && data != nullptr) free_cb(data);
        return;
    }
    // Both fields are set before the post, since data may be the fetch itself and can be freed
    // once the event is handled.
    e->target = &f->page->w;
    e->target_id = f->page_id;
    ui_event_post(e);
}

void post_error(const minihtml_fetch *f, u32 received, i32 status) {
    // The kind travels as the third value, where on_download_error looks for it.
    ui_event *e = ui_event_create_values(nullptr, MINIHTML_EV_DOWNLOAD_ERROR, (i32)received, status, f->kind);
    if (e == nullptr) return;
    e->target = &f->page->w;
    e->target_id = f->page_id;
    ui_event_post(e);
}

// Task manager's thread. A failed fetch leaves no partial file behind.
bool completion_failed(minihtml_fetch *f, i32 status, u32 received) {
    // Three outcomes: data arrived (false, nothing posted); an empty reply with status 0 (error
    // posted, but false, so the caller goes on); any other status (file deleted, error posted,
    // fetch freed, true). After true the caller must not touch f.
    if (status == 0 && received > 0) return false;
    // The partial file goes before the page hears of the failure: by the time
    // the page is no longer busy, nothing of the fetch is left on disk.
    if (status != 0) kx_fs_delete(f->path);
    post_error(f, received, status);
    if (status == 0) return false; // an empty reply still ends the load
    // Only a page load with status -1 leads to the timeout page. The serial itself travels in the
    // data pointer, so there is nothing to free.
    if (status == -1 && f->kind == 0)
        post_to_page(f, MINIHTML_EV_TIMEOUT, (void *)(uintptr_t)f->doc_serial, nullptr);
    fetch_free(f);
    return true;
}

bool is_gzip(const ovk_http_reply_info *info) {
    const char *enc = ovk_http_reply_field(info, 3);
    return enc != nullptr && kx_stricmp(enc, "gzip") == 0;
}

// Task manager's thread.
void on_page_downloaded(void *user, i32 status, void *, u32 received, const ovk_http_reply_info *info) {
    minihtml_fetch *f = static_cast<minihtml_fetch *>(user);
    if (f == nullptr || completion_failed(f, status, received)) return;
    // A broken gzip reply leaves no file: the page then shows its error page.
    if (is_gzip(info)) minihtml_gunzip_in_place(f->path);
    // Posted even when unpacking failed, because this event is what ends the page's busy state.
    // The event now owns f.
    post_to_page(f, MINIHTML_EV_PAGE_DONE, f, fetch_free);
}

// Task manager's thread.
void on_image_downloaded(void *user, i32 status, void *, u32 received, const ovk_http_reply_info *info) {
    minihtml_fetch *f = static_cast<minihtml_fetch *>(user);
    if (f == nullptr || completion_failed(f, status, received)) return;
    // Unlike a page, an image that cannot be unpacked is dropped without an event, and the item or
    // box keeps what it had.
    if (is_gzip(info) && minihtml_gunzip_in_place(f->path) != 0) {
        fetch_free(f);
        return;
    }
    post_to_page(f, MINIHTML_EV_IMAGE_DONE, f, fetch_free);
}

i32 start_fetch(minihtml_page *page, minihtml_doc *doc, void *target, i32 kind, const char *address,
                const std::string &dir, const std::string &name) {
    minihtml_fetch *f = fetch_new(page, doc, target, kind, address, dir + name);
    if (f == nullptr) return OUT_OF_MEMORY;
    ovk_http_request req{};
    req.url = address;
    req.url_len = kx_strlen(address);
    req.to_file = 1;
    kx_snprintf(req.dir, sizeof req.dir, "%s", dir.c_str());
    req.dir_len = kx_strlen(req.dir);
    kx_snprintf(req.file_name, sizeof req.file_name, "%s", name.c_str());
    req.name_len = kx_strlen(req.file_name);
    // Kind 0 is the page itself; the other kinds are images for an item or a box.
    req.callback = kind == 0 ? on_page_downloaded : on_image_downloaded;
    req.user = f;
    req.timeout_s = MINIHTML_FETCH_TIMEOUT_S;
    // Once this succeeds, f belongs to the callback, which may already have run on the other
    // thread, so f is not read again below.
    int rc = http_get(&req);
    if (rc != 0) {
        fetch_free(f); // no completion will come for it
        return rc;
    }
    // Only page loads make the page busy; images arrive beside them.
    if (kind == 0) page->busy = 1;
    return 0;
}

// ---- history ----

bool held(const minihtml_page *page, const minihtml_doc *doc, u32 from, u32 to) {
    // Looks at the entries from .. to - 1. Callers clear their own slot first or leave it out of
    // the range, so a document held twice is not freed too early.
    for (u32 i = from; i < to; i++)
        if (page->history[i] == doc) return true;
    return false;
}

minihtml_doc *doc_by_serial(minihtml_page *page, u32 serial) {
    // Null when the document has left the history, which tells the event handlers to drop a late
    // reply.
    for (u32 i = 0; i < page->history_count; i++)
        if (page->history[i] != nullptr && page->history[i]->serial == serial) return page->history[i];
    return nullptr;
}

// A new empty document in place of doc, with its address and cache file.
minihtml_doc *renew(minihtml_page *page, minihtml_doc *doc) {
    minihtml_doc *fresh = minihtml_doc_create();
    if (fresh == nullptr) {
        // Without memory for a new document the old one is emptied and used again, so the caller
        // gets a usable pointer either way.
        minihtml_doc_clear(doc);
        return doc;
    }
    fresh->address = doc->address;
    // The address moves to the new document; clearing it here keeps minihtml_doc_free from freeing
    // it.
    doc->address = nullptr;
    std::memcpy(fresh->cache_file, doc->cache_file, sizeof fresh->cache_file);
    fresh->view_width = minihtml_view_width(page);
    fresh->view_bottom = page->w.height > 0 ? (u32)page->w.height : 0;
    // Every reference has to change before the old document is freed: the history slots and the
    // current pointer.
    for (u32 i = 0; i < page->history_count; i++)
        if (page->history[i] == doc) page->history[i] = fresh;
    if (page->current == doc) page->current = fresh;
    minihtml_doc_free(doc);
    return fresh;
}

// Parses doc's cache file into it, selects, lays out, and gives a document
// without boxes the error page.
void parse_and_show(minihtml_page *page, minihtml_doc *doc) {
    minihtml_doc *saved = page->current;
    // The parser and the built-in pages work on the current document, so doc is made current for a
    // while even when the user has moved to another entry.
    page->current = doc;
    minihtml_parse_into(page, doc->cache_file);
    minihtml_select_first(page, doc);
    minihtml_layout(page, doc);
    // The error page is added after the normal layout and does its own selecting and layout.
    if (doc->first_box == nullptr) minihtml_show_error_page(page);
    page->current = saved;
    if (doc != page->current) minihtml_sync_slider(page); // the layout above showed doc's
    widget_invalidate(&page->w);
}

// A built-in page of one level-1 box with one text item in the current document.
minihtml_item *add_text_box(minihtml_page *page, const char *utf8, i32 kind) {
    // The item goes into the box just added, so the box has to come first.
    if (minihtml_add_box(page, 1) == nullptr) return nullptr;
    minihtml_item *it = minihtml_add_item(page, kind);
    if (it == nullptr) return nullptr;
    char gbk[64];
    u32 len = sizeof gbk;
    // The literals are UTF-8 while the page's text is GBK. If the conversion fails, the item stays
    // without text and takes no room.
    if (kx_utf8_to_gbk(utf8, kx_strlen(utf8), gbk, &len) == 0) it->text = minihtml_strdup(gbk);
    return it;
}

void show_message(minihtml_page *page, const char *utf8) {
    minihtml_item *it = add_text_box(page, utf8, MINIHTML_ITEM_TEXT);
    if (it != nullptr) it->font_size = BUILTIN_FONT_SIZE;
    minihtml_layout(page, nullptr);
    widget_invalidate(&page->w);
}

// ---- page events (UI thread) ----

i32 on_page_done(widget *w, i32, void *data, i32 *) {
    minihtml_page *page = reinterpret_cast<minihtml_page *>(w);
    minihtml_fetch *f = static_cast<minihtml_fetch *>(data);
    // Cleared before the document is looked up, so that a reply for a dropped document still ends
    // the busy state.
    page->busy = 0;
    minihtml_doc *doc = f != nullptr ? doc_by_serial(page, f->doc_serial) : nullptr;
    if (doc == nullptr) return 0; // its document left the history
    // The loading message or the old page is replaced by an empty document before parsing. f stays
    // the event's and is not freed here.
    parse_and_show(page, renew(page, doc));
    return 0;
}

i32 on_image_done(widget *w, i32, void *data, i32 *) {
    minihtml_page *page = reinterpret_cast<minihtml_page *>(w);
    minihtml_fetch *f = static_cast<minihtml_fetch *>(data);
    minihtml_doc *doc = f != nullptr ? doc_by_serial(page, f->doc_serial) : nullptr;
    if (doc == nullptr || f->target == nullptr) return 0;
    // Loaded before the old image is freed, so a file that cannot be read leaves the old one in
    // place.
    gfx_image *im = gfx_image_load(f->path, 0, GFX_IMAGE_SOURCE);
    if (im == nullptr) return 0;
    minihtml_item *it = static_cast<minihtml_item *>(f->target);
    minihtml_box *b = static_cast<minihtml_box *>(f->target);
    // The kind decides whether the target is an item or a box; only the matching one of the two
    // pointers is followed.
    gfx_image **slot = f->kind == MINIHTML_IMAGE_ITEM            ? &it->image
                       : f->kind == MINIHTML_IMAGE_ITEM_SELECTED ? &it->selected_image
                       : f->kind == MINIHTML_IMAGE_BOX_BACKGROUND ? &b->background
                                                                  : &b->selected_background;
    gfx_image_free(*slot);
    *slot = im;
    // Only the item's normal image sets a size in the layout. The other kinds are drawn into
    // existing rectangles, so a repaint is enough.
    if (f->kind == MINIHTML_IMAGE_ITEM) {
        if (doc == page->current) minihtml_relayout_box(page, it->box);
        else minihtml_layout(page, doc);
    } else if (doc == page->current) {
        widget_invalidate(&page->w);
    }
    return 0;
}

i32 on_download_error(widget *w, i32, void *data, i32 *) {
    const ui_values *v = static_cast<const ui_values *>(data);
    // Failed images have another kind and must not end a page load that is still running.
    if (v != nullptr && v->third == 0) reinterpret_cast<minihtml_page *>(w)->busy = 0;
    return 0;
}

i32 on_timeout(widget *w, i32, void *data, i32 *) {
    minihtml_page *page = reinterpret_cast<minihtml_page *>(w);
    page->busy = 0;
    // The user may have moved on since the fetch began; another document is not replaced by the
    // timeout page.
    if (page->current == nullptr || page->current->serial != (u32)(uintptr_t)data) return 0;
    minihtml_show_timeout_page(page);
    return 0;
}

i32 on_activate_event(widget *w, i32, void *, i32 *) {
    minihtml_activate(reinterpret_cast<minihtml_page *>(w));
    return 0;
}

i32 on_destroy(widget *w, i32, void *, i32 *) {
    // Also runs for a page that minihtml_create gives up half way, when font, style or reader can
    // be null. The style made from the font goes before the font.
    minihtml_page *page = reinterpret_cast<minihtml_page *>(w);
    minihtml_destroy_history(page);
    gfx_free(page->style);
    font_close(page->font);
    minihtml_reader_destroy(page->reader);
    page->style = nullptr;
    page->font = nullptr;
    page->reader = nullptr;
    return 0;
}

} // namespace

// ---- set-up ----

minihtml_page *minihtml_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style) {
    if (rect == nullptr) return nullptr;
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(minihtml_page), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(minihtml_page));
    minihtml_page *page = static_cast<minihtml_page *>(p);
    if (widget_init(&page->w, tag, parent, rect, visible, style, WIDGET_KIND_PAGE) != 0) {
        // The widget was not set up, so the memory is freed directly; later failures go through
        // widget_destroy.
        kx_ui_mem_free(page);
        return nullptr;
    }
    // The zeroed record would otherwise hold the point (0, 0), a real place on the page.
    page->press_x = page->press_y = MINIHTML_NO_POINT;
    page->font_size = MINIHTML_FONT_SIZE;
    page->drag_threshold = MINIHTML_DRAG_THRESHOLD;
    font_desc *fd = font_create(MINIHTML_FONT_SIZE, nullptr, "xfont");
    page->font = font_open(fd);
    gfx_free(fd);
    page->style = page->font != nullptr
                      ? gfx_text_style_create(page->font, MINIHTML_TEXT_COLOUR, 0xffffffff, nullptr, GFX_ALIGN_LEFT, 0)
                      : nullptr;
    if (page->style != nullptr) gfx_text_style_set_placement(page->style, 2 * MINIHTML_PAD_V);
    page->reader = minihtml_reader_create();
    // Connected before the checks below, so that destroying a half-built page releases the parts
    // that were made.
    ui_event_connect(&page->w, UI_EV_DESTROY, nullptr, on_destroy, 1);
    if (page->font == nullptr || page->style == nullptr || page->reader == nullptr) {
        widget_destroy(&page->w);
        return nullptr;
    }
    widget_set_paint_handler(&page->w, minihtml_paint);
    ui_event_connect(&page->w, MINIHTML_EV_PAGE_DONE, nullptr, on_page_done, 0);
    ui_event_connect(&page->w, MINIHTML_EV_IMAGE_DONE, nullptr, on_image_done, 0);
    ui_event_connect(&page->w, MINIHTML_EV_DOWNLOAD_ERROR, nullptr, on_download_error, 0);
    ui_event_connect(&page->w, MINIHTML_EV_TIMEOUT, nullptr, on_timeout, 0);
    ui_event_connect(&page->w, MINIHTML_EV_ACTIVATE, nullptr, on_activate_event, 0);
    minihtml_input_attach(page);
    return page;
}

i32 minihtml_set_font_size(minihtml_page *page, i32 size) {
    if (page == nullptr) return 1;
    // Takes effect at the next layout or paint, and only for items without a size of their own;
    // nothing is laid out again here.
    page->font_size = size;
    return 0;
}

i32 minihtml_set_drag_threshold(minihtml_page *page, i32 pixels) {
    if (page == nullptr) return 1;
    page->drag_threshold = pixels;
    return 0;
}

i32 minihtml_set_checked_image(minihtml_page *page, const bitmap *bm) {
    if (page == nullptr) return 1;
    // Only the pointer is kept, so the bitmap has to outlive its use by the page.
    page->checked_image = bm;
    return 0;
}

i32 minihtml_set_unchecked_image(minihtml_page *page, const bitmap *bm) {
    if (page == nullptr) return 1;
    page->unchecked_image = bm;
    return 0;
}

i32 minihtml_set_link_handler(minihtml_page *page, minihtml_link_handler handler) {
    if (page == nullptr) return 1;
    page->link_handler = handler;
    return 0;
}

void minihtml_set_http_get(minihtml_http_get_fn fn) { g_http_get.store(fn); }

// ---- history ----

minihtml_doc *minihtml_push_history(minihtml_page *page, const char *address) {
    if (page == nullptr) return nullptr;
    minihtml_doc *doc = minihtml_doc_create();
    if (doc == nullptr) return nullptr;
    doc->view_width = minihtml_view_width(page);
    doc->view_bottom = page->w.height > 0 ? (u32)page->w.height : 0;
    // Copied before any document is freed, since the address may belong to one of those dropped
    // below.
    doc->address = minihtml_strdup(address);
    // Everything after the current document goes.
    u32 keep = page->history_position;
    // With position 2 and four entries, the third and fourth go, the new document becomes the
    // third, and position and count end at 3. Each slot is cleared first, so held sees only other
    // references.
    for (u32 i = keep; i < page->history_count; i++) {
        minihtml_doc *d = page->history[i];
        page->history[i] = nullptr;
        if (d != nullptr && !held(page, d, 0, page->history_count)) minihtml_doc_free(d);
    }
    page->history_count = keep;
    // The new entry goes in before the oldest is dropped, so the array needs room for one more
    // than MINIHTML_HISTORY_MAX.
    page->history[page->history_count++] = doc;
    if (page->history_count > MINIHTML_HISTORY_MAX) {
        minihtml_doc *oldest = page->history[0];
        std::memmove(&page->history[0], &page->history[1], sizeof(page->history[0]) * (page->history_count - 1));
        page->history_count--;
        page->history[page->history_count] = nullptr;
        if (!held(page, oldest, 0, page->history_count)) minihtml_doc_free(oldest);
    }
    page->history_position = page->history_count;
    page->current = doc;
    return doc;
}

void minihtml_renew_entry(minihtml_page *page) {
    if (page != nullptr && page->current != nullptr) renew(page, page->current);
}

void minihtml_destroy_history(minihtml_page *page) {
    if (page == nullptr) return;
    for (u32 i = 0; i < page->history_count; i++) {
        minihtml_doc *d = page->history[i];
        page->history[i] = nullptr;
        // Only later slots are searched, as the earlier ones are already null. A document held
        // twice is freed at its last slot.
        if (d != nullptr && !held(page, d, i + 1, page->history_count)) minihtml_doc_free(d);
    }
    page->history_count = 0;
    page->history_position = 0;
    page->current = nullptr;
}

static i32 move_in_history(minihtml_page *page, i32 step) {
    if (page == nullptr || page->history_position == 0) return 1;
    // Signed and wider than the position, so a step back from 1 gives 0 and is refused instead of
    // wrapping round.
    i64 to = (i64)page->history_position + step;
    if (to < 1 || to > (i64)page->history_count) return 1;
    page->history_position = (u32)to;
    // The document still has its boxes, layout and scroll offset, so nothing is loaded again; only
    // the slider and the picture follow.
    page->current = page->history[to - 1];
    minihtml_sync_slider(page);
    widget_invalidate(&page->w);
    return 0;
}

i32 minihtml_back(minihtml_page *page) { return move_in_history(page, -1); }
i32 minihtml_forward(minihtml_page *page) { return move_in_history(page, 1); }

// ---- loading ----

i32 minihtml_open_file(minihtml_page *page, const char *file_name, const char *address) {
    if (page == nullptr || file_name == nullptr) return 1;
    // The address is used only when this call makes the first entry; otherwise the current entry
    // is reused and keeps its own.
    if (page->current == nullptr && minihtml_push_history(page, address) == nullptr) return 1;
    minihtml_doc *doc = page->current;
    kx_snprintf(doc->cache_file, sizeof doc->cache_file, "%s%s", resource_dir().c_str(), file_name);
    if (!kx_ui_fs_exist(doc->cache_file)) {
        // An empty name makes minihtml_reload refuse, so it does not act on a file that was not
        // there.
        doc->cache_file[0] = '\0';
        return 1;
    }
    parse_and_show(page, renew(page, doc));
    return 0;
}

i32 minihtml_load_url(minihtml_page *page, const char *address) {
    if (page == nullptr || page->current == nullptr || address == nullptr) return 1;
    std::string dir = page_cache_dir();
    kx_ui_fs_mkdirs(dir.c_str());
    // 32 hex digits and the terminator. The name depends only on the address, so the same address
    // finds its cached copy again.
    char md5[33];
    minihtml_address_md5(address, md5);
    std::string name = std::string(md5) + ".xml";
    minihtml_doc *doc = page->current;
    // Compares pointers, not text: the caller may pass the document's own address, which must not
    // be replaced by itself.
    if (doc->address != address) minihtml_set_text(&doc->address, address);
    kx_snprintf(doc->cache_file, sizeof doc->cache_file, "%s%s", dir.c_str(), name.c_str());
    bool exists = false;
    // A fresh copy is shown at once, without loading page or network.
    if (minihtml_cache_fresh(doc->cache_file, &exists)) {
        parse_and_show(page, renew(page, doc));
        return 0;
    }
    if (exists) kx_ui_fs_delete(doc->cache_file);
    // The loading page first: the fetch names the document it is for.
    minihtml_doc *fresh = renew(page, doc);
    minihtml_show_loading_page(page);
    // Uses the new document's address and serial, because doc may have been freed by renew.
    return start_fetch(page, fresh, nullptr, 0, fresh->address, dir, name);
}

i32 minihtml_reload(minihtml_page *page) {
    if (page == nullptr || page->current == nullptr || page->current->cache_file[0] == '\0' ||
        page->current->address == nullptr)
        return 1;
    minihtml_doc *doc = page->current;
    std::string dir = page_cache_dir();
    // Only a downloaded copy is thrown away: a page opened from the resource
    // folder (the shipped home pages) stays for the next start.
    if (std::strncmp(doc->cache_file, dir.c_str(), dir.size()) == 0) kx_ui_fs_delete(doc->cache_file);
    kx_ui_fs_mkdirs(dir.c_str());
    char md5[33];
    minihtml_address_md5(doc->address, md5);
    // The reply goes to the cache and is shown from there.
    kx_snprintf(doc->cache_file, sizeof doc->cache_file, "%s%s.xml", dir.c_str(), md5);
    // The document is not renewed yet, so the old page stays in view until on_page_done replaces
    // it.
    i32 rc = start_fetch(page, doc, nullptr, 0, doc->address, dir, std::string(md5) + ".xml");
    if (rc != 0) {
        // No completion will report this failure, so the event is posted here; its third value, 0,
        // marks a page load.
        ui_event *e = ui_event_create_values(&page->w, MINIHTML_EV_DOWNLOAD_ERROR, 0, rc, 0);
        ui_event_post(e);
    }
    return rc;
}

i32 minihtml_follow_link(minihtml_page *page, const char *target) {
    if (page == nullptr) return 1;
    if (target == nullptr) return -1;
    if (std::strcmp(target, "backward()") == 0) {
        minihtml_back(page);
    } else if (std::strcmp(target, "refresh()") == 0 ||
               (page->current != nullptr && page->current->address != nullptr &&
                std::strcmp(target, page->current->address) == 0)) {
        // A link to the page's own address loads it again instead of adding a second entry for it.
        minihtml_reload(page);
    } else {
        std::string copy = target; // the target may belong to a document the push frees
        if (minihtml_push_history(page, copy.c_str()) != nullptr) minihtml_load_url(page, copy.c_str());
    }
    return 0;
}

void minihtml_clear_cache(minihtml_page *) {
    // The image cache lies below this folder and goes with it.
    std::string dir = resource_dir() + "temporary";
    if (kx_ui_fs_exist(dir.c_str())) kx_ui_fs_rmtree(dir.c_str());
}

i32 minihtml_fetch_image(minihtml_page *page, void *target, const char *address, i32 kind) {
    if (page == nullptr || target == nullptr || address == nullptr || *address == '\0') return -1;
    std::string dir = image_cache_dir();
    kx_ui_fs_mkdirs(dir.c_str());
    char md5[33], name[48];
    minihtml_address_md5(address, md5);
    // The format has to take exactly one string, the 32 digits, which leaves 15 characters of name
    // for the rest.
    kx_snprintf(name, sizeof name, minihtml_image_name_format(address), md5);
    std::string path = dir + name;
    bool exists = false;
    if (minihtml_cache_fresh(path.c_str(), &exists)) {
        // The fetch records the current document's serial, so the target has to belong to the
        // current document.
        minihtml_fetch *f = fetch_new(page, page->current, target, kind, address, path);
        if (f == nullptr) return -1;
        // A cached image takes the same way as a downloaded one: on_image_done loads it later from
        // the event, not within this call.
        post_to_page(f, MINIHTML_EV_IMAGE_DONE, f, fetch_free);
        return 0;
    }
    if (exists) kx_ui_fs_delete(path.c_str());
    return start_fetch(page, page->current, target, kind, address, dir, name) == 0 ? 0 : -1;
}

// ---- built-in pages ----

void minihtml_show_loading_page(minihtml_page *page) {
    if (page == nullptr || page->current == nullptr) return;
    minihtml_doc_clear(page->current);
    show_message(page, "页面加载中…");
}

void minihtml_show_timeout_page(minihtml_page *page) {
    if (page == nullptr || page->current == nullptr) return;
    minihtml_doc *doc = page->current;
    // The loading page has a single box. Two or more mean that real content is shown, which a late
    // timeout must not replace.
    if (doc->first_box != nullptr && minihtml_box_next(doc->first_box) != nullptr) return; // a page stays
    renew(page, doc);
    show_message(page, "超时…");
}

void minihtml_show_error_page(minihtml_page *page) {
    if (page == nullptr || page->current == nullptr) return;
    minihtml_item *it = add_text_box(page, "加载页面失败", MINIHTML_ITEM_TEXT);
    if (it != nullptr) it->font_size = BUILTIN_FONT_SIZE;
    struct link {
        const char *text, *href;
    };
    // The targets are the commands that minihtml_follow_link compares against, so both places have
    // to change together.
    for (const link &l : {link{"后退", "backward()"}, link{"刷新", "refresh()"}}) {
        it = add_text_box(page, l.text, MINIHTML_ITEM_LINK);
        if (it == nullptr) continue;
        it->href = minihtml_strdup(l.href);
        it->colour = MINIHTML_LINK_COLOUR;
        it->underline = 1;
    }
    // Plain texts without child boxes cannot be selected, so the selection lands on the first
    // link, the one that goes back.
    minihtml_select_first(page, nullptr);
    minihtml_layout(page, nullptr);
}
