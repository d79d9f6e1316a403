/*
 * Builds the search page in the main window, a panel with login bar, search box and button plus a
 * markup page, and carries a search from typed keyword to loaded address. A click on the box asks
 * the system for text, the category dialog takes its own copy of it, and the chosen row is turned
 * into an address that the markup page follows. The widgets are reached through the shared UI
 * state, so the handlers check for null before using them. Text in the box and the dialog is GBK;
 * it becomes UTF-8 only while the address is built. Keys raise events on widgets, and the event
 * handlers do the work or move the focus.
 */
#include "ui/app/search_page.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/kx_codepage.h"
#include "base/kx_mem.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/app_ui_thread.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/link_intake.h"
#include "ui/app/member/member_screens.h"
#include "ui/app/member/member_session.h"
#include "ui/app/os_services.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

// The category rows use TAG_CATEGORY_ROW plus their index, 67 to 71 for five rows, so a new tag
// must not fall in that range.
enum : u32 {
    TAG_PANEL = 60,
    TAG_LOGIN_BAR = 61,
    TAG_LOGIN_BUTTON = 62,
    TAG_SEARCH_BOX = 63,
    TAG_SEARCH_BUTTON = 64,
    TAG_PAGE = 65,
    TAG_CATEGORY_DIALOG = 66,
    TAG_CATEGORY_ROW = 67,
};

// The signs, digits and letters are their ASCII codes; 38 and 40 are the virtual-key codes of the
// up and down arrows.
enum : u32 {
    KEY_UP = 38,
    KEY_DOWN = 40,
    KEY_HASH = 35,
    KEY_STAR = 42,
    KEY_4 = 52,
    KEY_6 = 54,
    KEY_F = 70,
    KEY_H = 72,
};

enum : gfx_colour {
    CATEGORY_FILL = 0xffebf1fa,
    CATEGORY_FRAME = 0xff5b82be,
    CATEGORY_BAR = 0xff0d7bd6,
};

const char SERVICE_KEY[] = "ui.search_service";
// The order matters: the row index plus one is sent as the category, and the last row is treated
// as cancel. A new category goes before the last text.
const char *const CATEGORY_TEXTS[SEARCH_CATEGORY_ROWS] = {"搜影视", "搜书藉", "搜软件", "搜音乐", "取消"};

struct app_ui_state &ui() { return *app_ui_state(); }
widget *as_widget(void *p) { return static_cast<widget *>(p); }

// Converted on the first call and kept in the static buffer, so the view stays valid. The buffer
// is terminated, which search_box_on_click needs when it hands the data to strstr.
std::string_view hint_gbk() {
    static char hint[64] = {0};
    if (hint[0] == '\0') app_gbk("按#号或点击开始搜索", hint, sizeof hint);
    return hint;
}

// The text is the buffer the box widget holds in its user_data, allocated in search_page_build.
// Null when there is no box, so callers check the result.
char *box_text() {
    button *box = ui().search_box;
    return box != nullptr ? static_cast<char *>(box->w.user_data) : nullptr;
}

// Replaces the box's text with at most len bytes, cut to the buffer less its terminator. The
// caller must ask for the repaint. The text must be terminated even though a length is given, and
// must not be the box's own buffer, because it is copied with memcpy.
void set_box_text(const char *text, u32 len) {
    char *buf = box_text();
    if (buf == nullptr) return;
    if (len > SEARCH_BOX_TEXT_SIZE - 1) len = SEARCH_BOX_TEXT_SIZE - 1;
    // A GBK character is not split at the cut.
    u32 i = 0;
    // Advances by whole characters: with two double-byte characters and len 3, i goes to 2, the
    // next step would reach 4, and only 2 bytes are copied.
    while (i < len) {
        u32 step = ((u8)text[i] >= 0x81 && i + 1 < (u32)std::strlen(text)) ? 2 : 1;
        if (i + step > len) break;
        i += step;
    }
    std::memcpy(buf, text, i);
    buf[i] = '\0';
}

// The hint is stored as the box's real text, not drawn as an overlay, so search_box_on_click has
// to recognise it and not offer it as a keyword.
void put_hint() {
    std::string_view h = hint_gbk();
    set_box_text(h.data(), (u32)h.size());
}

void draw_slot(gfx_image *s, i32 slot, gfx_rect r) {
    const gfx_image *image = ui().skin[slot];
    if (image == nullptr) return;
    gfx_blit(s, image, &r, nullptr, 255, 6);
}

void tile_slot(gfx_image *s, i32 slot, gfx_rect r) {
    const gfx_image *image = ui().skin[slot];
    // A bar narrower than its two caps leaves no middle: 20 pixels with caps of 12 each would run
    // from 12 to 8, and is skipped.
    if (image == nullptr || r.right <= r.left) return;
    gfx_blit_tiled(s, image, &r, nullptr, 255, 6);
}

// A missing image counts as 0 by 0, so callers can do their arithmetic without a check of their
// own.
gfx_size image_size(i32 slot) {
    gfx_size z{};
    if (ui().skin[slot] != nullptr) gfx_image_size(ui().skin[slot], &z);
    return z;
}

// A three-part bar: the caps at their own width, the middle tiled between.
void three_part(gfx_image *s, i32 left, i32 middle, i32 right, gfx_rect r) {
    // With r from 0 to 200 and caps of 8 and 10, the middle covers 8 to 190. A missing cap has
    // width 0, so the middle then reaches the edge.
    gfx_size l = image_size(left), rt = image_size(right);
    draw_slot(s, left, {r.left, r.top, r.left + l.width, r.bottom});
    tile_slot(s, middle, {r.left + l.width, r.top, r.right - rt.width, r.bottom});
    draw_slot(s, right, {r.right - rt.width, r.top, r.right, r.bottom});
}

void panel_paint(widget *w, gfx_image *s, const gfx_rect *) {
    gfx_rect all{0, 0, w->width, w->height};
    // The middle image alone decides between skin and plain colour, since it covers the whole
    // width when the caps are missing.
    if (ui().skin[SKIN_SEARCH_TABLE_MIDDLE] != nullptr)
        three_part(s, SKIN_SEARCH_TABLE_LEFT, SKIN_SEARCH_TABLE_MIDDLE, SKIN_SEARCH_TABLE_RIGHT, all);
    else
        gfx_fill_colour(s, 0xffe6eef8, &all);
}

void login_bar_paint(widget *w, gfx_image *s, const gfx_rect *) {
    // The bar itself cannot take the focus; it shows that of its first child, the login button.
    bool focused = w->children != nullptr && !w->children->empty() && (*w->children)[0]->has_focus;
    // Leaves room for the button's width (rect 60) and 8 pixels: a bar of 240 with a button of 50
    // ends its frame at 182. Frames of 16 pixels or less are not drawn.
    gfx_rect r{0, 2, w->width - layout_rect(60).right + layout_rect(60).left - 8, w->height - 2};
    if (r.right > r.left + 16) {
        if (focused)
            three_part(s, SKIN_LOGIN_RECT_SELECT_LEFT, SKIN_LOGIN_RECT_SELECT_MIDDLE, SKIN_LOGIN_RECT_SELECT_RIGHT, r);
        else
            three_part(s, SKIN_LOGIN_RECT_LEFT, SKIN_LOGIN_RECT_MIDDLE, SKIN_LOGIN_RECT_RIGHT, r);
    }
    // Painted after the frame so that it lies on top of it.
    member_login_bar_paint_line(w, s);
}

void login_button_paint(widget *w, gfx_image *s, const gfx_rect *) {
    i32 slot = member_is_logged_in() ? (w->has_focus ? SKIN_LOGOUT_SELECT : SKIN_LOGOUT)
                                     : (w->has_focus ? SKIN_LOGIN_BUTTON_SELECT : SKIN_LOGIN_BUTTON);
    gfx_size z = image_size(slot);
    // Centred at the image's own size. Both halves round alike while the image fits, so no pixel
    // is lost: width 50 and image 21 give 14 to 35.
    draw_slot(s, slot, {(w->width - z.width) / 2, (w->height - z.height) / 2, (w->width + z.width) / 2,
                        (w->height + z.height) / 2});
}

} // namespace

void search_box_text_rect(gfx_rect *out) {
    if (out == nullptr) return;
    // The text starts just after the logo's picture (the skin draws it at
    // the left of rect 11) and ends 4 pixels inside the box.
    gfx_rect logo = layout_rect(11), box = layout_rect(12);
    gfx_size logo_size = image_size(SKIN_SEARCH_LOGO);
    // Without the logo picture the width of rect 11 stands in for it. A logo at 4 with a picture
    // 40 wide puts the text at 50. The result is in the box's own coordinates, hence top 0 and a
    // right edge taken from the box's width.
    i32 left = logo.left + (logo_size.width > 0 ? logo_size.width : logo.right - logo.left) + 6;
    *out = {left, 0, box.right - box.left - 4, box.bottom - box.top};
}

namespace {

void search_box_paint(widget *w, gfx_image *s, const gfx_rect *) {
    bool focused = w->has_focus != 0;
    gfx_rect edit = layout_rect(57);
    // The height comes from the unfocused left cap in both states, so the bar keeps its size and
    // place when the focus changes.
    gfx_size l = image_size(SKIN_SEARCH_EDIT_LEFT);
    i32 top = (w->height - l.height) / 2;
    gfx_rect bar{edit.left, top, edit.right, top + l.height};
    if (focused)
        three_part(s, SKIN_SEARCH_EDIT_SELECT_LEFT, SKIN_SEARCH_EDIT_SELECT_MIDDLE, SKIN_SEARCH_EDIT_SELECT_RIGHT, bar);
    else
        three_part(s, SKIN_SEARCH_EDIT_LEFT, SKIN_SEARCH_EDIT_MIDDLE, SKIN_SEARCH_EDIT_RIGHT, bar);
    gfx_rect logo = layout_rect(11);
    draw_slot(s, SKIN_SEARCH_LOGO, logo);
    const char *text = box_text();
    const gfx_text_style *style = ui().styles[TEXT_STYLE_1_BLACK];
    if (text == nullptr || style == nullptr) return;
    gfx_rect t{};
    search_box_text_rect(&t);
    gfx_draw_text(s, style, text, (i32)std::strlen(text), &t);
}

void search_button_paint(widget *w, gfx_image *s, const gfx_rect *) {
    gfx_size z = image_size(SKIN_SEARCH_BTN);
    if (z.width == 0) return;
    draw_slot(s, SKIN_SEARCH_BTN, {(w->width - z.width) / 2, (w->height - z.height) / 2,
                                   (w->width + z.width) / 2, (w->height + z.height) / 2});
}

i32 handled_only(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    return 0;
}

// The focus moves are event handlers so that bind() can attach keys to them: a key raises the
// event, and the event moves the focus.
i32 focus_search_box(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    if (ui().search_box != nullptr) widget_set_focus(&ui().search_box->w);
    return 0;
}

i32 focus_login_button(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    widget *bar = ui().login_bar;
    // Relies on the login button being the first child of the bar.
    if (bar != nullptr && bar->children != nullptr && !bar->children->empty()) widget_set_focus((*bar->children)[0]);
    return 0;
}

i32 focus_page(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    if (ui().markup_page != nullptr) widget_set_focus(&ui().markup_page->w);
    return 0;
}

i32 on_box_click(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    search_box_on_click();
    return 0;
}

// Leaving the box discards the typed text and brings the hint back. A search under way is not
// affected, as the category dialog holds its own copy of the keyword.
i32 on_box_focus_out(widget *w, i32, void *, i32 *) {
    put_hint();
    widget_invalidate(w);
    return 0;
}

i32 on_box_focus_in(widget *w, i32, void *, i32 *) {
    widget_invalidate(w);
    return 0;
}

// The box owns its text buffer. The pointer is cleared so that nothing reads or frees the buffer
// again through the widget.
i32 on_box_destroy(widget *w, i32, void *, i32 *) {
    if (w->user_data != nullptr) kx_ui_mem_free(w->user_data);
    w->user_data = nullptr;
    return 0;
}

i32 on_page_search_box(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    search_box_reset();
    return 0;
}

i32 on_page_back(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    minihtml_back(ui().markup_page);
    return 0;
}

i32 on_page_forward(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    minihtml_forward(ui().markup_page);
    return 0;
}

// Binds the key for both key-down events, with no modifier of its own to choose. The target may be
// another widget than w: "*" pressed on the page raises the search box's move-up event.
void bind(widget *w, u32 key, widget *target, i32 event_id) {
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) widget_bind_key(w, ev, 0, key, target, event_id);
}

// ---- the category dialog ----

struct category_dialog {
    char *keyword;
    u32 length;
};

gfx_rect category_rect() {
    // As wide as the message windows, as high as its five rows, centred.
    gfx_rect box = layout_rect(37);
    // A title font of 20 gives rows of 34, if that is not below the list's minimum, and five rows
    // plus 12 make 182. The 12 are the 6 pixels that search_category_dialog_open leaves above and
    // below the list; change them together.
    i32 row_h = app_size_config_get()->font_size_title + 14;
    if (row_h < LIST_MIN_ROW_HEIGHT) row_h = LIST_MIN_ROW_HEIGHT;
    gfx_rect screen = layout_rect(43);
    i32 h = row_h * SEARCH_CATEGORY_ROWS + 12;
    // The screen rect need not start at 0, so its top is added: 182 high in 0 to 320 gives a top
    // of 69.
    i32 top = screen.top + (screen.bottom - screen.top - h) / 2;
    return {box.left, top, box.right, top + h};
}

void category_paint(widget *w, gfx_image *s, const gfx_rect *) {
    gfx_rect all{0, 0, w->width, w->height};
    // The frame colour fills everything first; the inner fill, 2 pixels smaller on each side,
    // leaves it visible as the border.
    gfx_fill_colour(s, CATEGORY_FRAME, &all);
    gfx_rect inner{2, 2, w->width - 2, w->height - 2};
    gfx_fill_colour(s, CATEGORY_FILL, &inner);
}

void category_row_paint(widget *w, gfx_image *s, const gfx_rect *) {
    // The highlight is read from the row, because the list selects rows while this cell only draws
    // them.
    widget *row = w->parent;
    bool lit = row != nullptr && row->highlighted;
    if (lit) {
        gfx_rect bar{2, 2, w->width - 2, w->height - 2};
        gfx_fill_colour(s, CATEGORY_BAR, &bar);
    }
    i32 slot = lit ? SKIN_SELECT_YES : SKIN_SELECT_NO;
    gfx_size z = image_size(slot);
    i32 x = 6;
    draw_slot(s, slot, {x, (w->height - z.height) / 2, x + z.width, (w->height + z.height) / 2});
    // The tag tells which text to draw, so the tags must run in the order of CATEGORY_TEXTS.
    i32 index = (i32)(w->tag - TAG_CATEGORY_ROW);
    const gfx_text_style *style = ui().styles[TEXT_STYLE_1_BLACK];
    if (index < 0 || index >= (i32)SEARCH_CATEGORY_ROWS || style == nullptr) return;
    char text[32];
    u32 n = app_gbk(CATEGORY_TEXTS[index], text, sizeof text);
    gfx_rect t{x + z.width + 6, 0, w->width - 4, w->height};
    gfx_draw_text(s, style, text, (i32)n, &t);
}

// Frees the keyword with the dialog, whichever way it was closed. No pointer into the dialog data
// may be used once the window is destroyed.
i32 category_on_destroy(widget *w, i32, void *, i32 *) {
    category_dialog *d = static_cast<category_dialog *>(w->user_data);
    if (d != nullptr) {
        if (d->keyword != nullptr) kx_ui_mem_free(d->keyword);
        kx_ui_mem_free(d);
    }
    w->user_data = nullptr;
    return 0;
}

i32 category_on_row(widget *cell, i32, void *, i32 *handled) {
    *handled = 1;
    // The cast holds only while the widget is the first member of window.
    window *win = reinterpret_cast<window *>(widget_get_window(cell));
    search_category_on_ok(win, (i32)(cell->tag - TAG_CATEGORY_ROW));
    return 0;
}

// Destroying the window also releases its dialog data, so callers take what they need from it
// before this call.
void close_window(window *win) {
    window_close(win);
    window_destroy(win);
}

} // namespace

// ---- addresses ----

search_home search_home_for(i32 w, i32 h) {
    // Tested from the smallest up, and the first match wins. The first test takes portrait only,
    // so 208x176 gets the 240x320 home; the next two accept either orientation. Larger screens,
    // such as 800x480, share the 360x640 file but use a drag threshold of 20.
    if (w <= 176 && h <= 208) return {"wimbel_home_176_208.xml", 176, 208, 5};
    if ((w <= 240 && h <= 320) || (w <= 320 && h <= 240)) return {"wimbel_home_240_320.xml", 240, 320, 8};
    if ((w <= 360 && h <= 640) || (w <= 640 && h <= 360)) return {"wimbel_home_360_640.xml", 360, 640, 15};
    return {"wimbel_home_360_640.xml", 360, 640, 20};
}

void search_screen_class(i32 w, i32 h, i32 *cw, i32 *ch) {
    // The sides are sorted first so that a turned screen keeps its class: 320x240 becomes 240 by
    // 320. A 176x220 screen is too long for the first class and takes the second.
    i32 s = w < h ? w : h, l = w < h ? h : w;
    if (s <= 176 && l <= 208) *cw = 176, *ch = 208;
    else if (s <= 240 && l <= 320) *cw = 240, *ch = 320;
    else *cw = 360, *ch = 640;
}

u32 search_index_address(const char *service, const search_home &home, char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    i32 n = std::snprintf(out, size, "%s/wap_index?sr=%dx%d&x=1", service != nullptr ? service : "", home.width,
                          home.height);
    // snprintf returns the length it wanted, so a cut address is reported as size - 1, the length
    // really stored; an error gives 0.
    return n < 0 ? 0 : ((u32)n < size ? (u32)n : size - 1);
}

// Puts the address together from a head with the service, the escaped keyword and a tail with
// category and screen class. Returns its length, or 0 for a null argument, a category outside 1 to
// 4, or a buffer too small for head and tail. Only the keyword is shortened to fit, so category
// and screen size always arrive whole.
u32 search_address(const char *service, const char *keyword, i32 category, i32 screen_w, i32 screen_h, char *out,
                   u32 size) {
    if (out == nullptr || size == 0 || keyword == nullptr || category < 1 || category > 4) return 0;
    out[0] = '\0';
    // GBK to UTF-8 (the GBK text itself when that fails), then escaped.
    char utf8[257] = {0};
    // Goes in as the room for text and comes back as the length. One byte of the buffer is held
    // back for the terminator set below.
    u32 ulen = sizeof utf8 - 1;
    if (kx_gbk_to_utf8(keyword, (u32)std::strlen(keyword), utf8, &ulen) != 0) {
        std::snprintf(utf8, sizeof utf8, "%s", keyword);
        ulen = (u32)std::strlen(utf8);
    }
    utf8[ulen < sizeof utf8 ? ulen : sizeof utf8 - 1] = '\0';
    char escaped[SEARCH_ADDRESS_SIZE];
    percent_encode_value(utf8, escaped, sizeof escaped);
    i32 cw = 0, ch = 0;
    search_screen_class(screen_w, screen_h, &cw, &ch);
    char tail[48];
    i32 tail_len = std::snprintf(tail, sizeof tail, "&c=%d&x=1&sr=%dx%d", category, cw, ch);
    i32 head = std::snprintf(out, size, "%s/wap_search?search=", service != nullptr ? service : "");
    // Must come before any use of head as an offset, since head is the wanted length even when the
    // text was cut. It also keeps the subtraction for room from wrapping below zero.
    if (head < 0 || (u32)head + (u32)tail_len >= size) {
        out[0] = '\0';
        return 0;
    }
    // The keyword is what gives way; an escape is never cut in half.
    u32 room = size - 1 - (u32)head - (u32)tail_len;
    u32 take = (u32)std::strlen(escaped);
    if (take > room) {
        take = room;
        // "ab%E6" cut to 3 ends in "%" and loses one byte; cut to 4 it ends in "%E" and loses two.
        // Both leave "ab". A cut right after a full escape changes nothing.
        if (take >= 1 && escaped[take - 1] == '%') take -= 1;
        else if (take >= 2 && escaped[take - 2] == '%') take -= 2;
    }
    std::memcpy(out + head, escaped, take);
    // The extra byte is the tail's terminator, which ends the whole address.
    std::memcpy(out + head + take, tail, (size_t)tail_len + 1);
    return (u32)head + take + (u32)tail_len;
}

void search_service(char *out, u32 size) {
    if (out == nullptr || size == 0) return;
    char value[SEARCH_SERVICE_SIZE] = {0};
    // The setting is read on each call, so a changed service counts from the next search or
    // reload. A failed read gives an empty string, which callers take as no service set.
    if (ovk_get_string_setting(SERVICE_KEY, value) != 0) value[0] = '\0';
    // "http://host:port/" and "http://host:port" name the same service.
    u32 n = (u32)strnlen(value, sizeof value - 1);
    while (n > 0 && value[n - 1] == '/') n--;
    // The address builders add their own "/" before the path, so all trailing slashes are dropped
    // here.
    value[n] = '\0';
    std::snprintf(out, size, "%s", value);
}

// ---- the page ----

i32 search_page_build() {
    // Returns 1 when the main window, panel, box, its text or the markup page cannot be had; the
    // login bar and search button may be missing. Parents are created before children, and the box
    // before the page, whose "*" key is bound to it.
    struct app_ui_state &u = ui();
    widget *mw = as_widget(u.main_window);
    if (mw == nullptr) return 1;

    gfx_rect r = layout_rect(7);
    u.search_panel = widget_create(TAG_PANEL, mw, &r, 1, 0, WIDGET_KIND_CONTAINER);
    widget *panel = u.search_panel;
    if (panel == nullptr) return 1;
    // The number must be the one the widget was created with, here 7, or it would move to another
    // rect at the next layout. The same pairing holds for each widget below.
    widget_set_layout_handler(panel, layout_rect_copy<7>);
    widget_set_paint_handler(panel, panel_paint);
    widget_set_focusable(panel, 0);

    r = layout_rect(59);
    u.login_bar = widget_create(TAG_LOGIN_BAR, panel, &r, 1, 0, WIDGET_KIND_CONTAINER);
    if (u.login_bar != nullptr) {
        widget_set_layout_handler(u.login_bar, layout_rect_copy<59>);
        widget_set_paint_handler(u.login_bar, login_bar_paint);
        widget_set_focusable(u.login_bar, 0);
        r = layout_rect(60);
        button *login = button_create(TAG_LOGIN_BUTTON, u.login_bar, &r, 1, 0, nullptr);
        if (login != nullptr) {
            widget *l = &login->w;
            u.login_bar->user_data = login;
            widget_set_layout_handler(l, layout_rect_copy<60>);
            widget_set_paint_handler(l, login_button_paint);
            // Logs in through the login dialog, or out.
            member_login_bar_attach(u.login_bar, login);
            ui_event_connect(l, UI_EV_MOVE_DOWN, nullptr, focus_search_box, 0);
            // The focus frame is painted by the bar, so the parent has to be repainted when the
            // button gains or loses the focus.
            ui_event_connect(l, UI_EV_FOCUS_IN, nullptr, [](widget *w, i32, void *, i32 *) {
                widget_invalidate(w->parent);
                return 0;
            }, 0);
            ui_event_connect(l, UI_EV_FOCUS_OUT, nullptr, [](widget *w, i32, void *, i32 *) {
                widget_invalidate(w->parent);
                return 0;
            }, 0);
            bind(l, UI_KEY_ACTION, l, UI_EV_CLICK);
            bind(l, KEY_DOWN, l, UI_EV_MOVE_DOWN);
            bind(l, KEY_HASH, l, UI_EV_MOVE_DOWN);
        }
    }

    void *text = nullptr;
    // Allocated before the box, so that a box is not left without its text. Until the box takes it
    // over, a failure has to free it here.
    if (kx_ui_mem_alloc(SEARCH_BOX_TEXT_SIZE, &text) != 0 || text == nullptr) return 1;
    std::memset(text, 0, SEARCH_BOX_TEXT_SIZE);
    r = layout_rect(12);
    u.search_box = button_create(TAG_SEARCH_BOX, panel, &r, 1, 0, nullptr);
    if (u.search_box == nullptr) {
        kx_ui_mem_free(text);
        return 1;
    }
    widget *box = &u.search_box->w;
    box->user_data = text;
    // Works only after both the box pointer and its user_data are set, because put_hint finds the
    // buffer through them.
    put_hint();
    widget_set_layout_handler(box, layout_rect_copy<12>);
    widget_set_paint_handler(box, search_box_paint);
    ui_event_connect(box, UI_EV_DESTROY, nullptr, on_box_destroy, 1);
    ui_event_connect(box, UI_EV_CLICK, nullptr, on_box_click, 0);
    ui_event_connect(box, UI_EV_MOVE_DOWN, nullptr, focus_page, 0);
    ui_event_connect(box, UI_EV_MOVE_UP, nullptr, focus_login_button, 0);
    ui_event_connect(box, UI_EV_FOCUS_OUT, nullptr, on_box_focus_out, 1);
    ui_event_connect(box, UI_EV_FOCUS_IN, nullptr, on_box_focus_in, 1);
    bind(box, UI_KEY_ACTION, box, UI_EV_CLICK);
    bind(box, KEY_DOWN, box, UI_EV_MOVE_DOWN);
    bind(box, KEY_UP, box, UI_EV_MOVE_UP);
    bind(box, KEY_STAR, box, UI_EV_MOVE_UP);

    r = layout_rect(13);
    u.search_button = button_create(TAG_SEARCH_BUTTON, panel, &r, 1, 0, nullptr);
    if (u.search_button != nullptr) {
        widget *b = &u.search_button->w;
        widget_set_layout_handler(b, layout_rect_copy<13>);
        widget_set_paint_handler(b, search_button_paint);
        ui_event_connect(b, UI_EV_CLICK, nullptr, handled_only, 0);
        bind(b, UI_KEY_ACTION, b, UI_EV_CLICK);
    }

    gfx_size screen{};
    gfx_screen_size(&screen);
    search_home home = search_home_for(screen.width, screen.height);
    r = layout_rect(14);
    u.markup_page = minihtml_create(TAG_PAGE, mw, &r, 0, 0);
    minihtml_page *page = u.markup_page;
    if (page == nullptr) return 1;
    widget *pw = &page->w;
    widget_set_layout_handler(pw, layout_rect_copy<14>);
    // Font size, drag threshold, images and link handler are set before the file is opened, so
    // that they already hold for the first page.
    minihtml_set_font_size(page, app_size_config_get()->font_size_title);
    minihtml_set_drag_threshold(page, home.drag_threshold);
    if (u.skin[SKIN_MARKUP_CHECKED] != nullptr) minihtml_set_checked_image(page, u.skin[SKIN_MARKUP_CHECKED]->bmp);
    if (u.skin[SKIN_MARKUP_UNCHECKED] != nullptr)
        minihtml_set_unchecked_image(page, u.skin[SKIN_MARKUP_UNCHECKED]->bmp);
    minihtml_set_link_handler(page, search_page_on_links);
    char service[SEARCH_SERVICE_SIZE];
    search_service(service, sizeof service);
    char index[SEARCH_ADDRESS_SIZE];
    search_index_address(service, home, index, sizeof index);
    minihtml_open_file(page, home.file_name, index);

    ui_event_connect(pw, APP_EV_SEARCH_BOX, nullptr, on_page_search_box, 0);
    ui_event_connect(pw, APP_EV_PAGE_BACK, nullptr, on_page_back, 0);
    ui_event_connect(pw, APP_EV_PAGE_FORWARD, nullptr, on_page_forward, 0);
    ui_event_connect(pw, APP_EV_LINKS_READY, nullptr, app_on_links_ready, 0);
    ui_event_connect(pw, UI_EV_DESTROY, nullptr, search_page_on_destroy, 1);
    bind(pw, KEY_HASH, pw, APP_EV_SEARCH_BOX);
    // "*" on the page goes to the login button, as the box's up does.
    bind(pw, KEY_STAR, box, UI_EV_MOVE_UP);
    bind(pw, KEY_4, pw, APP_EV_PAGE_BACK);
    bind(pw, KEY_F, pw, APP_EV_PAGE_BACK);
    bind(pw, KEY_6, pw, APP_EV_PAGE_FORWARD);
    bind(pw, KEY_H, pw, APP_EV_PAGE_FORWARD);
    return 0;
}

void member_on_notice(i32 kind, i32 code) { member_screens_on_notice(kind, code); }

void search_page_reload() {
    minihtml_page *page = ui().markup_page;
    if (page == nullptr) return;
    char service[SEARCH_SERVICE_SIZE];
    search_service(service, sizeof service);
    // Without a service there is nothing to load the page from.
    if (service[0] != '\0') minihtml_reload(page);
}

void search_box_reset() {
    put_hint();
    if (ui().search_box == nullptr) return;
    widget_set_focus(&ui().search_box->w);
    // Changing the text does not repaint by itself, and the box may have had the focus already, so
    // the repaint is asked for here.
    widget_invalidate(&ui().search_box->w);
}

void search_box_on_click() {
    const char *current = box_text();
    if (current == nullptr) return;
    char input[SEARCH_INPUT_SIZE] = {0};
    i32 len = 0;
    // With the hint in the box the input starts empty; otherwise the last keyword is offered for
    // editing, up to 255 bytes.
    if (std::strstr(current, hint_gbk().data()) == nullptr) {
        std::snprintf(input, 256, "%s", current);
        len = (i32)std::strlen(input);
    }
    char prompt[16];
    app_gbk("搜索", prompt, sizeof prompt);
    // Anything but an accepted, non-empty text ends the click here, and the box keeps what it
    // showed.
    if (os_input_text(input, &len, prompt) != 1 || len <= 0 || input[0] == '\0') return;
    set_box_text(input, (u32)std::strlen(input));
    widget_invalidate(&ui().search_box->w);
    // The dialog gets the input itself, not the box's text, which may have been cut to fit its
    // buffer.
    search_category_dialog_open(input, (u32)std::strlen(input));
}

// Opens the category choice for a keyword and returns its window, or null when memory or the
// window fails. The keyword is copied, so the caller's buffer may go as soon as this returns.
window *search_category_dialog_open(const char *keyword, u32 length) {
    if (keyword == nullptr) return nullptr;
    category_dialog *d = nullptr;
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(category_dialog), &p) != 0 || p == nullptr) return nullptr;
    d = static_cast<category_dialog *>(p);
    d->length = length;
    d->keyword = nullptr;
    if (kx_ui_mem_alloc(length + 1, &p) != 0 || p == nullptr) {
        kx_ui_mem_free(d);
        return nullptr;
    }
    d->keyword = static_cast<char *>(p);
    std::memcpy(d->keyword, keyword, length);
    d->keyword[length] = '\0';

    gfx_rect r = category_rect();
    window *win = window_create(TAG_CATEGORY_DIALOG, &r, 0, 0);
    if (win == nullptr) {
        kx_ui_mem_free(d->keyword);
        kx_ui_mem_free(d);
        return nullptr;
    }
    // From here the window owns the data and the destroy handler frees it; the failures above had
    // to free it by hand.
    win->w.user_data = d;
    widget_set_paint_handler(&win->w, category_paint);
    ui_event_connect(&win->w, UI_EV_DESTROY, nullptr, category_on_destroy, 1);
    gfx_rect lr{2, 6, r.right - r.left - 2, r.bottom - r.top - 6};
    list_widget *list = list_create(TAG_CATEGORY_DIALOG, &win->w, &lr, 1, 0);
    if (list != nullptr) {
        list_add_column(list, lr.right - lr.left, WIDGET_KIND_BUTTON, "");
        // Undoes the sum in category_rect: a dialog 182 high leaves a list of 170, which is 34 for
        // each of five rows.
        i32 row_h = (lr.bottom - lr.top) / (i32)SEARCH_CATEGORY_ROWS;
        for (u32 i = 0; i < SEARCH_CATEGORY_ROWS; i++) {
            gfx_rect rr{0, 0, lr.right - lr.left, row_h};
            widget *row = widget_create(0, &list->w, &rr, 1, 0, WIDGET_KIND_CONTAINER);
            if (row == nullptr) continue;
            widget_set_paint_handler(row, [](widget *w, gfx_image *s, const gfx_rect *) {
                gfx_rect all{0, 0, w->width, w->height};
                gfx_fill_colour(s, CATEGORY_FILL, &all);
            });
            // The tag carries the row's number to the paint and click handlers. It comes from i
            // and not from the place in the list, so a row that could not be made does not shift
            // the meaning of the others.
            button *cell = button_create(TAG_CATEGORY_ROW + i, row, &rr, 1, 0, nullptr);
            if (cell == nullptr) {
                widget_destroy(row);
                continue;
            }
            // The focus stays on the row, which the list highlights; the action key is therefore
            // bound on the row and sends the click to the cell.
            widget_set_focusable(&cell->w, 0);
            widget_set_paint_handler(&cell->w, category_row_paint);
            ui_event_connect(&cell->w, UI_EV_CLICK, nullptr, category_on_row, 0);
            bind(row, UI_KEY_ACTION, &cell->w, UI_EV_CLICK);
            list_add_row(list, row);
        }
        list_select_index(list, 0);
    }
    window_open_modal(win, ui().main_window);
    window_set_active(win, 1);
    if (list != nullptr) {
        // The focus ends on the first row, so the action key can choose at once; the list keeps it
        // if there is no row.
        widget_set_focus(&list->w);
        widget *first = list_get_row(list, 0);
        if (first != nullptr) widget_set_focus(first);
    }
    widget_invalidate(&win->w);
    return win;
}

void search_category_on_ok(window *dialog, i32 row) {
    if (dialog == nullptr) return;
    category_dialog *d = static_cast<category_dialog *>(dialog->w.user_data);
    // The last row is cancel. It, a row out of range and missing data just close the dialog
    // without a search.
    if (row < 0 || row >= (i32)SEARCH_CATEGORY_ROWS - 1 || d == nullptr) {
        close_window(dialog);
        return;
    }
    char service[SEARCH_SERVICE_SIZE];
    search_service(service, sizeof service);
    if (service[0] == '\0') {
        close_window(dialog);
        char text[96];
        u32 n = app_gbk("未设置搜索服务,无法搜索!", text, sizeof text);
        toast_show(text, n);
        return;
    }
    gfx_size screen{};
    gfx_screen_size(&screen);
    char address[SEARCH_ADDRESS_SIZE];
    // Built before the dialog is closed, because closing frees d->keyword. Row 0 becomes category
    // 1 and row 3 category 4, the range search_address accepts.
    u32 n = search_address(service, d->keyword, row + 1, screen.width, screen.height, address, sizeof address);
    close_window(dialog);
    // A length of 0 means that no address could be built; the page then stays as it is.
    if (n > 0 && ui().markup_page != nullptr) {
        minihtml_follow_link(ui().markup_page, address);
        widget_set_focus(&ui().markup_page->w);
    }
}
