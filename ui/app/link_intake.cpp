/*
 * Turns link text from the browser helper and links found on search pages into lists of
 * link_record, then passes them one list at a time to the new-task dialog. Helper text goes
 * through app_store_link_text and app_parse_link_text; page links are converted directly in
 * search_page_on_links. Both end in offer, which hangs a pending_links holder on the search page
 * and posts APP_EV_LINKS_READY, or queues the list while a holder is there. The event handler only
 * reads the first record. Records leave through the drop functions, after which
 * pending_links_release frees the empty holder and promotes the queue.
 */
#include "ui/app/link_intake.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/kx_codec.h"
#include "base/kx_codepage.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "platform/host/host.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/new_task_dialog.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/ui_event.h"

namespace {

// The scheme as it looks inside a percent-encoded address: %3A is ':' and %2F is '/'. Decoded it
// has 7 + 3 = 10 characters, which is LINK_SCHEME_LENGTH; change the two together.
const char MARKER[] = "brivane%3A%2F%2F";
const char KEY_PARAM[] = "choose_key=";
const char CID_PARAM[] = "choose_cid=";
const char REFERER[] = "Referer: ";
const char COOKIE[] = "Cookie: ";
const char RECORD_END[] = "\t\t\t";
enum : i32 { ARGUMENT_ERROR = 1624 };

// Owned here and allocated from the UI pool. At most one text is held: a store replaces it and a
// parse uses it up.
char *held_text = nullptr;
link_record *waiting = nullptr; // links that came while a holder was busy

void *ui_alloc(u32 size) {
    void *p = nullptr;
    if (kx_ui_mem_alloc(size, &p) != 0) return nullptr;
    return p;
}

// Takes the pointer by reference so that it ends as null; clearing the same record twice then
// frees nothing twice.
void free_text(char *&t) {
    if (t != nullptr) kx_ui_mem_free(t);
    t = nullptr;
}

// A NUL-terminated copy of n bytes, or null when memory runs out.
char *copy_n(const char *text, u32 n) {
    // The source needs no terminator, so slices of a longer text can be copied. With n = 0 the
    // result is an empty string, not null.
    char *p = static_cast<char *>(ui_alloc(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

void drop_held_text() { free_text(held_text); }

// '=' is left out on purpose: padding may stand only at the end, and the decoder counts it
// separately.
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

link_record *new_record() {
    link_record *r = static_cast<link_record *>(ui_alloc(sizeof(link_record)));
    // With its texts null from the start, a record that is only partly filled can go to
    // link_record_free at once.
    if (r != nullptr) std::memset(r, 0, sizeof *r);
    return r;
}

// Walks the addresses of the links rather than the records, so an empty list needs no case of its
// own. The added list keeps its order.
void append_list(link_record **to, link_record *list) {
    while (*to != nullptr) to = &(*to)->next;
    *to = list;
}

minihtml_page *search_page() { return app_ui_state()->markup_page; }

pending_links *holder_of(minihtml_page *page) {
    if (page == nullptr) return nullptr;
    // The cast is unchecked and holds only while nothing but a holder is stored in the page's user
    // data.
    return static_cast<pending_links *>(page->w.user_data);
}

bool page_has_holder(minihtml_page *page) {
    // The page's user data is only ever a holder, or what a holder keeps as
    // the earlier user data (nothing else sets it).
    return page != nullptr && page->w.user_data != nullptr;
}

// Makes the records the page's holder and announces them; frees them when
// the holder cannot be had. 0, or 1.
i32 hand_to_page(minihtml_page *page, link_record *first, i32 from_browser) {
    // The list belongs to this function from here on, whatever it returns; a caller must not touch
    // it afterwards.
    if (page == nullptr) {
        link_record_free_list(first);
        return 1;
    }
    pending_links *h = static_cast<pending_links *>(ui_alloc(sizeof(pending_links)));
    if (h == nullptr) {
        link_record_free_list(first);
        return 1;
    }
    h->first = first;
    h->previous_user_data = page->w.user_data;
    h->from_browser = from_browser;
    // The holder is in place before the event is posted, because the handler finds its records
    // through the page and not through the event's data.
    page->w.user_data = h;
    ui_post(&page->w, APP_EV_LINKS_READY, 0);
    return 0;
}

// Offers records now, or queues them behind the holder being worked through.
i32 offer(link_record *first, i32 from_browser) {
    minihtml_page *page = search_page();
    // Without a page there is no holder either, so the list goes to hand_to_page, which frees it
    // and answers 1.
    if (page_has_holder(page)) {
        // Several batches that arrive during one holder's life join into a single list and later
        // share one holder.
        append_list(&waiting, first);
        return 0;
    }
    return hand_to_page(page, first, from_browser);
}

} // namespace

// ---- records ----

void link_record_clear(link_record *rec) {
    // The next link is left alone, so a record can be cleared while it stays in a list.
    if (rec == nullptr) return;
    free_text(rec->cid);
    free_text(rec->url);
    free_text(rec->file_name);
    free_text(rec->referer);
    free_text(rec->cookie);
}

void link_record_free(link_record *rec) {
    if (rec == nullptr) return;
    link_record_clear(rec);
    kx_ui_mem_free(rec);
}

void link_record_free_list(link_record *first) {
    while (first != nullptr) {
        link_record *next = first->next;
        link_record_free(first);
        first = next;
    }
}

// ---- the program's own link form ----

i32 app_decode_program_link(const char *b64, u32 len, char *out, u32 size) {
    if (b64 == nullptr || out == nullptr || size == 0) return -1;
    // Set before the checks and overwritten only after the last of them, so a refused text leaves
    // an empty string in out.
    out[0] = '\0';
    // Base64 is whole groups of four; a final group may leave out its '='.
    u32 body = 0;
    while (body < len && is_base64_char(b64[body])) body++;
    u32 pad = 0;
    while (body + pad < len && b64[body + pad] == '=') pad++;
    // The text must be Base64 characters followed by at most two '=' and nothing else. As decoding
    // shrinks the text, a length below LINK_DECODE_SIZE also keeps the result within raw.
    if (body == 0 || body + pad != len || pad > 2 || len >= LINK_DECODE_SIZE) return -1;
    // One character over a whole group carries 6 bits, too few for a byte. If '=' is present it
    // must complete the group: 7 characters and one '=' pass and give 5 bytes, 6 characters and
    // one '=' are refused.
    if (body % 4 == 1 || (pad > 0 && (body + pad) % 4 != 0)) return -1;
    u8 raw[LINK_DECODE_SIZE];
    u32 got = 0;
    if (kx_base64_decode_len(b64, len, raw, sizeof raw, &got) != 0) return -1;
    // Two characters of wrapping at each end, and at least one of address.
    if (got < 5) return -1;
    // Of 20 decoded bytes, 16 are kept, those at index 2 to 17; the smallest accepted result, 5
    // bytes, leaves one.
    u32 n = got - 4;
    // A NUL inside would make the string shorter than the length returned. The second test keeps a
    // byte of out for the terminator.
    if (std::memchr(raw + 2, '\0', n) != nullptr || n + 1 > size) return -1;
    std::memcpy(out, raw + 2, n);
    out[n] = '\0';
    return (i32)n;
}

i32 app_parse_search_link(const char *url, u32 len, link_record *rec, u32 *out_len) {
    if (url == nullptr || rec == nullptr || out_len == nullptr) return -1;
    *out_len = 0;
    // Copies up to len or the first NUL, whichever comes first, so the search below has a
    // terminated string. The views made later point into this copy.
    std::string text(url, strnlen(url, len));
    const char *at = kx_stristr(text.c_str(), MARKER, 0);
    // Leaves rec as it was; the zero length tells app_make_link_record to take the address as an
    // ordinary one.
    if (at == nullptr) return 0;
    link_record_clear(rec);
    std::string_view rest(at, text.size() - (size_t)(at - text.c_str()));
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view seg = rest.substr(0, amp);
        // After the last '&' the rest becomes empty, which ends the loop. An empty segment, as in
        // "&&", matches none of the prefixes and is passed over.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        char decoded[LINK_DECODE_SIZE];
        if (seg.substr(0, sizeof MARKER - 1) == MARKER) {
            std::string piece(seg);
            // Percent-decoding comes before Base64, since '/', '+' and '=' may be escaped in an
            // address.
            percent_decode(piece.c_str(), (u32)piece.size(), decoded, sizeof decoded);
            u32 n = (u32)std::strlen(decoded);
            // A scheme with nothing behind it is refused; the test also keeps the subtraction
            // below from wrapping.
            if (n <= LINK_SCHEME_LENGTH) goto refused;
            char address[LINK_DECODE_SIZE];
            i32 got = app_decode_program_link(decoded + LINK_SCHEME_LENGTH, n - LINK_SCHEME_LENGTH, address,
                                              sizeof address);
            if (got < 0) goto refused;
            // When a parameter is repeated the last one counts, and the earlier copy must be freed
            // first.
            free_text(rec->url);
            rec->url = copy_n(address, (u32)got);
            if (rec->url == nullptr) goto no_memory;
            *out_len = (u32)got;
        } else if (seg.substr(0, sizeof KEY_PARAM - 1) == KEY_PARAM) {
            std::string piece(seg.substr(sizeof KEY_PARAM - 1));
            percent_decode(piece.c_str(), (u32)piece.size(), decoded, sizeof decoded);
            free_text(rec->file_name);
            // An empty name leaves file_name null, and app_on_links_ready then derives a name from
            // the address.
            if (decoded[0] != '\0') {
                rec->file_name = copy_n(decoded, (u32)std::strlen(decoded));
                if (rec->file_name == nullptr) goto no_memory;
            }
        } else if (seg.substr(0, sizeof CID_PARAM - 1) == CID_PARAM) {
            std::string_view cid = seg.substr(sizeof CID_PARAM - 1);
            // A content id is 40 characters; a shorter one names nothing.
            if (cid.size() >= LINK_CID_LENGTH) {
                free_text(rec->cid);
                // The id is taken as it stands, without percent-decoding, and a longer value is
                // cut to its first 40 characters.
                rec->cid = copy_n(cid.data(), LINK_CID_LENGTH);
                if (rec->cid == nullptr) goto no_memory;
            }
        }
    }
    return 0;
refused:
    // Earlier segments may have filled some texts already; none of them may outlive a refusal.
    link_record_clear(rec);
    *out_len = 0;
    return ARGUMENT_ERROR;
no_memory:
    link_record_clear(rec);
    *out_len = 0;
    return -1;
}

i32 app_make_link_record(const char *url, u32 url_len, const char *referer, u32 referer_len, const char *cookie,
                         u32 cookie_len, link_record *rec, u32 *out_len) {
    if (url == nullptr || rec == nullptr || out_len == nullptr) return -1;
    i32 rc = app_parse_search_link(url, url_len, rec, out_len);
    // An encoded address that fails to decode is an error and is not retried as an ordinary
    // address.
    if (rc != 0) {
        link_record_clear(rec);
        return rc;
    }
    // The program form brings its own address, so the referer and cookie arguments are not stored
    // with it.
    if (*out_len != 0) return 0;
    // The parse returns before clearing when it finds no marker, so old texts are freed here
    // before their pointers are overwritten.
    link_record_clear(rec);
    rec->url = copy_n(url, url_len);
    if (rec->url == nullptr) goto no_memory;
    // An absent or zero-length referer stays null rather than becoming an empty string; the cookie
    // is treated the same way.
    if (referer != nullptr && referer_len != 0 && (rec->referer = copy_n(referer, referer_len)) == nullptr)
        goto no_memory;
    if (cookie != nullptr && cookie_len != 0 && (rec->cookie = copy_n(cookie, cookie_len)) == nullptr)
        goto no_memory;
    *out_len = url_len;
    return 0;
no_memory:
    link_record_clear(rec);
    *out_len = 0;
    return -1;
}

// ---- the browser helper's text ----

i32 app_store_link_text(const u16 *text, u32 bytes) {
    drop_held_text();
    // An odd last byte is ignored: 7 bytes count as 3 units.
    u32 units = bytes / 2;
    if (text == nullptr && units != 0) return ARGUMENT_ERROR;
    if (units == 0) {
        held_text = copy_n("", 0);
        return held_text != nullptr ? 0 : -1;
    }
    u32 size = 0;
    // The first call passes no buffer and only asks for the size; the second does the conversion.
    i32 rc = kx_ucs2_to_utf8(text, units, nullptr, &size);
    if (rc != 0) return rc;
    // The size the converter asks for; the text and its NUL.
    u32 room = size + 1;
    held_text = static_cast<char *>(ui_alloc(room));
    if (held_text == nullptr) return -1;
    std::memset(held_text, 0, room);
    u32 n = room;
    rc = kx_ucs2_to_utf8(text, units, held_text, &n);
    if (rc != 0) {
        drop_held_text();
        return rc;
    }
    return 0;
}

link_record *app_parse_link_text() {
    if (held_text == nullptr) return nullptr;
    // The view, and the address and header slices cut from it, borrow held_text, so it is freed
    // only on the way out.
    std::string_view all(held_text);
    link_record *records = nullptr;
    size_t pos = 0;
    for (;;) {
        size_t end = all.find(RECORD_END, pos);
        // Text after the last record end is ignored; without a single record end the result is
        // null.
        if (end == std::string_view::npos) break;
        // One record: the address line, then header lines, up to its TABs.
        std::string_view rec_text = all.substr(pos, end - pos);
        size_t crlf = rec_text.find("\r\n");
        // One record without an address line refuses the whole text, including the records already
        // built.
        if (crlf == std::string_view::npos) {
            link_record_free_list(records);
            drop_held_text();
            return nullptr;
        }
        std::string_view address = rec_text.substr(0, crlf), referer, cookie;
        size_t line = crlf + 2;
        while (line < rec_text.size()) {
            size_t stop = rec_text.find("\r\n", line);
            // The last header line needs no line break: with none found, the slice runs to the end
            // of the record.
            std::string_view l = rec_text.substr(line, stop == std::string_view::npos ? stop : stop - line);
            // The comparison is exact, with case and the space after the colon. Other header lines
            // are skipped, and a repeated one replaces the earlier value.
            if (l.substr(0, sizeof REFERER - 1) == REFERER) referer = l.substr(sizeof REFERER - 1);
            else if (l.substr(0, sizeof COOKIE - 1) == COOKIE) cookie = l.substr(sizeof COOKIE - 1);
            if (stop == std::string_view::npos) break;
            line = stop + 2;
        }
        link_record *r = new_record();
        u32 out = 0;
        // Relies on the order of the test: with no record the second half is not evaluated, and
        // link_record_free accepts null.
        if (r == nullptr || app_make_link_record(address.data(), (u32)address.size(), referer.data(),
                                                 (u32)referer.size(), cookie.data(), (u32)cookie.size(), r,
                                                 &out) != 0) {
            link_record_free(r);
            link_record_free_list(records);
            drop_held_text();
            return nullptr;
        }
        r->next = records;
        records = r;
        pos = end + sizeof RECORD_END - 1;
    }
    drop_held_text();
    return records;
}

i32 app_take_pending_links() {
    // Without the page the text stays held, and a later call can still take it unless a new text
    // replaces it first.
    if (search_page() == nullptr) return 0;
    link_record *records = app_parse_link_text();
    if (records == nullptr) return 0;
    return offer(records, 1);
}

intptr_t app_on_copy_data(uintptr_t, const host_copydata *block) {
    if (block == nullptr) return 0;
    // Storing converts into a buffer of its own, so the block is not needed after this call.
    if (app_store_link_text(static_cast<const u16 *>(block->bytes), block->size) == 0) app_take_pending_links();
    return 0;
}

// ---- search pages ----

void search_page_on_links(minihtml_page *page, const minihtml_link *links, u32 count, i32) {
    if (page == nullptr || links == nullptr || count < 1) return;
    link_record *records = nullptr;
    for (u32 i = 0; i < count; i++) {
        const minihtml_link &l = links[i];
        link_record *r = new_record();
        if (r == nullptr) goto no_memory;
        // Here an id must have exactly 40 characters. Another length leaves cid null, and the link
        // can still stand on its address.
        if (l.cid != nullptr && std::strlen(l.cid) == LINK_CID_LENGTH && (r->cid = copy_n(l.cid, LINK_CID_LENGTH)) == nullptr)
            goto no_memory_record;
        if (l.file_name != nullptr && l.file_name[0] != '\0' &&
            (r->file_name = copy_n(l.file_name, (u32)std::strlen(l.file_name))) == nullptr)
            goto no_memory_record;
        if (l.url != nullptr) {
            // Looks one character past the limit, so 512 means "too long" and 511 is the longest
            // length accepted.
            u32 n = (u32)strnlen(l.url, LINK_PAGE_URL_MAX + 1);
            char address[LINK_DECODE_SIZE];
            i32 got = n >= 1 && n <= LINK_PAGE_URL_MAX && n > LINK_SCHEME_LENGTH
                          ? app_decode_program_link(l.url + LINK_SCHEME_LENGTH, n - LINK_SCHEME_LENGTH, address,
                                                    sizeof address)
                          : -1;
            if (got > 0 && (r->url = copy_n(address, (u32)got)) == nullptr) goto no_memory_record;
        }
        if (l.href != nullptr && l.href[0] != '\0' &&
            (r->referer = copy_n(l.href, (u32)std::strlen(l.href))) == nullptr)
            goto no_memory_record;
        // A link needs an id or a decoded address. One without either is dropped alone, and the
        // rest of the batch goes on.
        if (r->cid == nullptr && r->url == nullptr) {
            link_record_free(r);
            continue;
        }
        r->next = records;
        records = r;
        continue;
    // The current record is not in the list yet, so it is freed here before the list itself.
    no_memory_record:
        link_record_free(r);
        goto no_memory;
    }
    if (records == nullptr) return;
    offer(records, 0);
    return;
no_memory:
    link_record_free_list(records);
}

// ---- the hand-off ----

pending_links *app_pending_links() { return holder_of(search_page()); }

void pending_links_drop_first() {
    pending_links *h = app_pending_links();
    if (h == nullptr || h->first == nullptr) return;
    link_record *r = h->first;
    h->first = r->next;
    link_record_free(r);
}

void pending_links_drop_all() {
    pending_links *h = app_pending_links();
    if (h == nullptr) return;
    link_record_free_list(h->first);
    // The empty holder stays on the page and still makes new links queue until
    // pending_links_release takes it away.
    h->first = nullptr;
}

void pending_links_release() {
    minihtml_page *page = search_page();
    pending_links *h = holder_of(page);
    // Does nothing while records remain, so the drop functions have to come first.
    if (h == nullptr || h->first != nullptr) return;
    // Must precede the test below, which would otherwise still see this holder and leave the queue
    // waiting.
    page->w.user_data = h->previous_user_data;
    kx_ui_mem_free(h);
    if (waiting != nullptr && !page_has_holder(page)) {
        link_record *next = waiting;
        // Cleared before the hand-over, since hand_to_page may free the list and the queue must
        // not keep a pointer to it.
        waiting = nullptr;
        hand_to_page(page, next, 1);
    }
}

i32 app_on_links_ready(widget *, i32, void *, i32 *handled) {
    if (handled != nullptr) *handled = 1;
    pending_links *h = app_pending_links();
    link_record *first = h != nullptr ? h->first : nullptr;
    if (first == nullptr) {
        char text[64];
        u32 n = app_gbk("任务为空,请选择下载任务!", text, sizeof text);
        toast_show(text, n);
        // Frees an empty holder, and so lets queued links follow with an event of their own.
        pending_links_release();
        return 0;
    }
    // The record stays in the holder while the dialog is opened; it is not dropped here.
    i32 more = first->next != nullptr ? 1 : 0;
    if (first->file_name != nullptr) {
        new_task_dialog_open(first->url, first->file_name, more);
        return 0;
    }
    char name[256];
    // A record may have only a content id; an empty address then stands in for both the name and
    // the dialog.
    const char *url = first->url != nullptr ? first->url : "";
    default_file_name(url, (u32)std::strlen(url), name, 255, "tmp");
    new_task_dialog_open(url, name, more);
    return 0;
}

i32 search_page_on_destroy(widget *w, i32, void *, i32 *) {
    // The holder (and any it kept as the earlier user data) goes with the page.
    pending_links *h = static_cast<pending_links *>(w->user_data);
    while (h != nullptr) {
        // Read before the holder is freed. Links in the waiting queue are not touched here;
        // link_intake_reset frees them.
        pending_links *earlier = static_cast<pending_links *>(h->previous_user_data);
        link_record_free_list(h->first);
        kx_ui_mem_free(h);
        h = earlier;
    }
    w->user_data = nullptr;
    return 0;
}

// Frees what the intake holds at exit.
void link_intake_reset() {
    drop_held_text();
    link_record_free_list(waiting);
    waiting = nullptr;
}
