// Login bar, login dialog and member information page.
#include "ui/app/member/member_screens.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ui/app/app_notice.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/member/member_session.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"

namespace {

// Tags handed to the widgets as they are made. Only the first value is written out and the rest
// count up from it, so a tag inserted in the middle shifts every later one.
enum : u32 {
    TAG_BAR_BACKGROUND = 0x4d420001,
    TAG_BAR_LINE,
    TAG_BAR_BUTTON,
    TAG_DIALOG,
    TAG_ACCOUNT,
    TAG_PASSWORD,
    TAG_REMEMBER,
    TAG_AUTO_LOGIN,
    TAG_LOGIN,
    TAG_CLOSE,
    TAG_INFO_PAGE,
    TAG_INFO_OK,
};

// Close events for the two windows. bind_keys makes a soft key send one of these to the window
// itself, where the same handler is connected as for the on-screen button's click.
enum : i32 {
    EV_DIALOG_CLOSE = 1283, // the dialog's right soft key
    EV_PAGE_CLOSE = 1282,   // the page's left soft key
};

// Shown in the password box when a password hash is stored, so the hash itself never reaches the
// screen. box_paint masks it like typed text, as six asterisks, and it leaves `typed` at 0, which
// sends the login to the stored value.
const char *const kPlaceholder = "804279";

// The bar most recently created or attached; member_login_bar_repaint works on this one alone. The
// widgets belong to their panel, so check that they are alive before use.
member_login_bar g_bar;
// The open dialog, or null. Both dialog_close and the destroy handler clear it, so it does not
// outlive the window whichever way that ends; g_page follows the same rule.
window *g_dialog;
window *g_page;
i32 (*g_hour)() = nullptr;

// The box's text, NUL-terminated, at most size - 1 bytes.
void box_text(const editbox *box, char *out, i32 size) {
    // Clearing the whole buffer supplies the terminator: the getter is told of one byte less than
    // there is, so the last zero stays even when the text fills the rest.
    std::memset(out, 0, (size_t)size);
    editbox_get_text(box, out, size - 1);
}

gfx_image *skin(i32 slot) { return app_ui_state()->skin[slot]; }

// A missing image counts as 0 by 0, so callers can do their layout arithmetic without testing each
// skin slot first.
gfx_size size_of(const gfx_image *im) {
    gfx_size s{0, 0};
    if (im) gfx_image_size(im, &s);
    return s;
}

// The configured title size, or 14 while none is set. The check box side and the level row's
// offsets are also computed from it.
i32 font_size1() {
    i32 s = app_size_config_get()->font_size_title;
    return s > 0 ? s : 14;
}

// Font 1 in one of the UI state's styles, or a style of our own in the same
// colour until the main window has made them.
gfx_text_style *style(i32 which) {
    struct app_ui_state *ui = app_ui_state();
    if (ui->styles[which]) return ui->styles[which];
    // Made at first use and then kept for the life of the program, one for each style. If the font
    // cannot be opened the entry stays null, and the next call tries again.
    static gfx_text_style *own[TEXT_STYLE_COUNT];
    if (!own[which]) {
        gfx_colour c = which == TEXT_STYLE_1_RED ? 0xffd02020 : which == TEXT_STYLE_1_BLUE ? 0xff0b4f9c : 0xff000000;
        font_desc *desc = font_create(font_size1(), nullptr, "xfont");
        font_handle *font = desc ? font_open(desc) : nullptr;
        if (desc) gfx_free(desc);
        if (font) own[which] = gfx_text_style_create(font, c, 0xffffffff, nullptr, GFX_ALIGN_LEFT, 1);
    }
    return own[which];
}

// Styles are shared between painters, so the alignment is put back to left after drawing;
// otherwise a centred caption would leave the next caller's text centred too. A missing style,
// null text or a rectangle without width draws nothing, which lets callers pass a computed left
// edge that may have run past the right one.
void text_at(gfx_image *surface, i32 which, const char *text, gfx_rect r, i32 align = GFX_ALIGN_LEFT) {
    gfx_text_style *s = style(which);
    if (!s || !text || r.right <= r.left) return;
    gfx_text_style_set_align(s, align);
    gfx_draw_text(surface, s, text, (i32)std::strlen(text), &r);
    gfx_text_style_set_align(s, GFX_ALIGN_LEFT);
}

i32 text_width(i32 which, const char *text) {
    gfx_size s{0, 0};
    gfx_text_measure(style(which), text, (i32)std::strlen(text), &s);
    return s.width;
}

// The destination is exactly the image's own size, so the picture is drawn unscaled with its top
// left corner at x, y. A null image is skipped.
void blit(gfx_image *surface, const gfx_image *im, i32 x, i32 y) {
    if (!im) return;
    gfx_size s = size_of(im);
    gfx_rect d{x, y, x + s.width, y + s.height};
    gfx_blit(surface, im, &d, nullptr, 255, 6);
}

// Left cap, tiled middle, right cap across r.
void three(gfx_image *surface, gfx_image *l, gfx_image *m, gfx_image *r, const gfx_rect &at) {
    gfx_size ls = size_of(l), rs = size_of(r);
    blit(surface, l, at.left, at.top);
    // The middle takes what the caps leave: across 0 to 100 with caps 6 wide it is tiled from 6 to
    // 94. When the caps meet or overlap there is nothing to tile, and a missing cap counts as
    // width 0.
    gfx_rect mid{at.left + ls.width, at.top, at.right - rs.width, at.bottom};
    if (m && mid.right > mid.left) gfx_blit_tiled(surface, m, &mid, nullptr, 255, 6);
    blit(surface, r, at.right - rs.width, at.top);
}

// The grade is added to the first level's slot, so the slots for levels 0 to 6 must stay
// consecutive: grade 3 gives SKIN_VIP_LEVEL0 + 3. A VIP grade above 6 gives null, as does an
// unloaded slot, and callers then draw no mark.
const gfx_image *vip_mark(const member_info &info) {
    if (!info.is_vip) return skin(SKIN_NOT_VIP);
    if (info.vip_grade <= 6) return skin(SKIN_VIP_LEVEL0 + info.vip_grade);
    return nullptr;
}

i32 local_hour() {
    if (g_hour) return g_hour();
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return t.tm_hour;
}

// Chooses the short greetings. The size starts at 240 by 320, so a screen call that writes nothing
// counts as a normal screen; 176 on either side is enough, which covers both orientations.
bool small_screen() {
    gfx_size s{240, 320};
    gfx_screen_size(&s);
    return s.width == 176 || s.height == 176;
}

// ---- login bar ----

void bar_background_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    gfx_rect l = layout_rect(8), m = layout_rect(9), r = layout_rect(10);
    if (skin(SKIN_SEARCH_TABLE_LEFT)) blit(surface, skin(SKIN_SEARCH_TABLE_LEFT), l.left, l.top);
    if (skin(SKIN_SEARCH_TABLE_MIDDLE)) gfx_blit_tiled(surface, skin(SKIN_SEARCH_TABLE_MIDDLE), &m, nullptr, 255, 6);
    if (skin(SKIN_SEARCH_TABLE_RIGHT)) blit(surface, skin(SKIN_SEARCH_TABLE_RIGHT), r.left, r.top);
    // Without the middle tile a gradient fills the whole widget. It is drawn last, so it also
    // covers any cap painted above.
    if (!skin(SKIN_SEARCH_TABLE_MIDDLE)) {
        gfx_rect all{0, 0, w->width, w->height};
        gfx_fill_gradient(surface, 0, 0, all.right, all.bottom, 0xffe4f1ff, 0xffc3dcf7);
    }
}

void bar_line_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    gfx_rect button = layout_rect(60), bar = layout_rect(59);
    i32 x = 8;
    member_info info{};
    if (member_is_logged_in() && member_get_info(&info) == 0) {
        const gfx_image *mark = vip_mark(info);
        // The text moves right by the width of the level 1 mark whichever mark is drawn, even when
        // there is none, so the nickname starts in the same column for every grade. With a mark 16
        // wide it starts at 8 + 16 + 10 = 34.
        i32 mark_w = size_of(skin(SKIN_VIP_LEVEL0 + 1)).width;
        if (mark) {
            gfx_size ms = size_of(mark);
            blit(surface, mark, x, (bar.bottom - bar.top - ms.height) / 2);
        }
        x += mark_w + 10;
    }
    char text[128];
    member_login_bar_text(text, sizeof text);
    // The text must end where the login button begins, since the line widget runs on beneath the
    // button.
    text_at(surface, TEXT_STYLE_1_BLUE, text, {x, 0, std::min(button.left, w->width), w->height});
}

void bar_button_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    bool in = member_is_logged_in() != 0;
    // The picture shows what a press will do, not the current state: logout while logged in, login
    // otherwise, each with a focused form. Without the skin image the same choice is made for the
    // caption on a drawn button.
    gfx_image *im = skin(in ? (w->has_focus ? SKIN_LOGOUT_SELECT : SKIN_LOGOUT)
                            : (w->has_focus ? SKIN_LOGIN_BUTTON_SELECT : SKIN_LOGIN_BUTTON));
    gfx_rect r{0, 0, w->width, w->height};
    if (im) {
        gfx_blit(surface, im, &r, nullptr, 255, 6);
        return;
    }
    gfx_brush b{w->has_focus ? 0xff48d2ffu : 0xff2f7bd0u, 0, nullptr};
    gfx_pen p{0xff1b4f8a, 0, 1};
    gfx_round_rect(surface, &b, &p, 0, 0, w->width, w->height, 4, 4);
    text_at(surface, TEXT_STYLE_1_BLUE, member_gbk(in ? "注销" : "登录"), r, GFX_ALIGN_CENTRE);
}

i32 no_hit(widget *, i32, i32) { return 0; }

i32 on_bar_click(widget *, i32, void *, i32 *handled) {
    if (handled) *handled = 1;
    member_login_or_logout();
    return 0;
}

// ---- login dialog ----

member_login_dialog_parts *parts_of(window *d) {
    return d ? static_cast<member_login_dialog_parts *>(d->w.user_data) : nullptr;
}

// The row rectangles: account, password, the two check boxes, the button.
gfx_rect row_rect(const member_login_dialog_parts *p, i32 row) {
    // Rows 0 and 1 join the label's rectangle to the edit box's, from the label's top left to the
    // box's bottom right, so the focus frame surrounds both. The login button is asked for its
    // rectangle because its place is computed when the dialog opens and has no layout slot of its
    // own.
    switch (row) {
    case 0: { gfx_rect a = layout_rect(61), b = layout_rect(62); return {a.left, a.top, b.right, b.bottom}; }
    case 1: { gfx_rect a = layout_rect(63), b = layout_rect(64); return {a.left, a.top, b.right, b.bottom}; }
    case 2: return layout_rect(65);
    case 3: return layout_rect(66);
    default: {
        gfx_rect r;
        widget_get_rect(&p->login->w, &r);
        return r;
    }
    }
}

// Finds the row by comparing widget addresses. The numbers must agree with the cases in row_rect;
// -1 means no focused child, or one that is not a row, and no frame is drawn.
i32 focused_row(window *d, const member_login_dialog_parts *p) {
    widget *f = window_get_focused_child(d);
    if (!f) return -1;
    if (f == &p->account->l.w) return 0;
    if (f == &p->password->l.w) return 1;
    if (f == &p->remember->w) return 2;
    if (f == &p->auto_login->w) return 3;
    if (f == &p->login->w) return 4;
    return -1;
}

void dialog_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    window *d = reinterpret_cast<window *>(w);
    member_login_dialog_parts *p = parts_of(d);
    gfx_rect all{0, 0, w->width, w->height};
    dialog_background_paint(surface, &all);
    text_at(surface, TEXT_STYLE_1_BLUE, member_gbk("账号:"), layout_rect(61));
    text_at(surface, TEXT_STYLE_1_BLUE, member_gbk("密码:"), layout_rect(63));
    i32 row = p ? focused_row(d, p) : -1;
    if (row >= 0) {
        gfx_rect r = row_rect(p, row);
        gfx_pen pen{0xff48d2ff, 0, 2};
        // The frame reaches 6 pixels past the row on the left and 2 on the other sides. A row from
        // 20 to 120 across and 30 to 50 down gets a frame at 14, 28 that is 108 wide and 24 high,
        // so it ends at 122, 52.
        gfx_round_rect(surface, nullptr, &pen, r.left - 4 - 2, r.top - 2, r.right - r.left + 4 + 4, r.bottom - r.top + 4, 3, 3);
    }
}

void box_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    editbox *box = reinterpret_cast<editbox *>(w);
    bool f = w->has_focus != 0;
    gfx_rect r{0, 0, w->width, w->height};
    gfx_image *l = skin(f ? SKIN_LOGIN_RECT_SELECT_LEFT : SKIN_LOGIN_RECT_LEFT);
    gfx_image *m = skin(f ? SKIN_LOGIN_RECT_SELECT_MIDDLE : SKIN_LOGIN_RECT_MIDDLE);
    gfx_image *rt = skin(f ? SKIN_LOGIN_RECT_SELECT_RIGHT : SKIN_LOGIN_RECT_RIGHT);
    if (l || m || rt) three(surface, l, m, rt, r);
    else {
        gfx_brush b{0xffffffff, 0, nullptr};
        gfx_pen p{f ? 0xff48d2ffu : 0xff95c3f2u, 0, 1};
        gfx_round_rect(surface, &b, &p, 0, 0, w->width, w->height, 3, 3);
    }
    char text[80];
    box_text(box, text, sizeof text);
    // Masks the local copy, not the box's own text, with one asterisk for each byte; the
    // terminator after those n bytes is left alone.
    if (box->input_type == EDITBOX_INPUT_PASSWORD) {
        u32 n = (u32)std::strlen(text);
        std::memset(text, '*', n);
    }
    // Text starts after the left cap, but at least 4 pixels in, which is what applies when the
    // skin has no cap.
    i32 x = std::max(4, size_of(l).width);
    text_at(surface, TEXT_STYLE_1_BLUE, text, {x, 0, w->width - 4, w->height});
}

void check_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    checkbox *c = reinterpret_cast<checkbox *>(w);
    gfx_image *im = skin(checkbox_is_checked(c) ? SKIN_SELECT_YES : SKIN_SELECT_NO);
    gfx_size s = size_of(im);
    i32 box_w = s.width;
    if (im) blit(surface, im, 0, (w->height - s.height) / 2);
    else {
        // The drawn box is no taller than the font and keeps 2 pixels above and below. At height
        // 20 and font size 14 the side is 14 and the box runs from 3 to 17 down; the tick is a
        // filled square 3 pixels inside, and the label starts at 14 + 3 = 17.
        i32 side = std::min(w->height - 4, font_size1());
        box_w = side;
        gfx_rect r{0, (w->height - side) / 2, side, (w->height - side) / 2 + side};
        gfx_pen p{0xff0b4f9c, 0, 1};
        gfx_brush b{0xffffffff, 0, nullptr};
        gfx_fill_rect(surface, &b, &p, r.left, r.top, side, side);
        if (checkbox_is_checked(c)) {
            gfx_rect in{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3};
            gfx_fill_colour(surface, 0xff0b4f9c, &in);
        }
    }
    char label[64] = {0};
    // The text getter takes no buffer size, so the length is tested first. A label of 64 bytes or
    // more is left blank rather than overrunning the buffer.
    if (checkbox_get_text_length(c) < (i32)sizeof label) checkbox_get_text(c, label);
    text_at(surface, TEXT_STYLE_1_BLUE, label, {box_w + 3, 0, w->width, w->height});
}

void login_button_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    gfx_image *im = skin(w->has_focus ? SKIN_LOGIN_ENTER_BTN_SELECT : SKIN_LOGIN_ENTER_BTN);
    gfx_rect r{0, 0, w->width, w->height};
    if (im) {
        gfx_blit(surface, im, &r, nullptr, 255, 6);
        return;
    }
    gfx_brush b{w->has_focus ? 0xff48d2ffu : 0xff2f7bd0u, 0, nullptr};
    gfx_pen p{0xff1b4f8a, 0, 1};
    gfx_round_rect(surface, &b, &p, 0, 0, w->width, w->height, 4, 4);
    char text[32];
    button_get_text(reinterpret_cast<button *>(w), text);
    gfx_draw_text_in_rect(nullptr, surface, &r, text, 0xffffffff, GFX_ALIGN_CENTRE);
}

// g_dialog is cleared before the window is closed, so anything that runs during the close no
// longer finds this dialog as the current one. The parts are deleted by the destroy handler, so a
// caller must not use them, or the window, afterwards.
void dialog_close(window *d) {
    if (!d) return;
    if (d == g_dialog) g_dialog = nullptr;
    window_close(d);
    window_destroy(d);
}

// The only place the parts are deleted. It is connected as soon as they are attached to the
// window, so it also covers an opening that fails halfway. Clearing user_data makes parts_of
// return null from then on.
i32 on_dialog_destroy(widget *w, i32, void *, i32 *) {
    delete static_cast<member_login_dialog_parts *>(w->user_data);
    w->user_data = nullptr;
    if (reinterpret_cast<window *>(w) == g_dialog) g_dialog = nullptr;
    return 0;
}

// Serves both the soft key button's click and EV_DIALOG_CLOSE sent to the window, which is why the
// window is looked up from the widget instead of assumed to be its parent.
i32 on_dialog_close(widget *w, i32, void *, i32 *handled) {
    if (handled) *handled = 1;
    dialog_close(reinterpret_cast<window *>(widget_get_window(w)));
    return 0;
}

i32 on_account_click(widget *w, i32, void *, i32 *handled) {
    if (handled) *handled = 1;
    window *d = reinterpret_cast<window *>(widget_get_window(w));
    member_login_dialog_parts *p = parts_of(d);
    if (!p) return 0;
    char before[80];
    // Copied before the edit, because afterwards the box holds only the new text and a change
    // could not be told from an edit that was confirmed unaltered.
    box_text(p->account, before, sizeof before);
    i32 rc = editbox_edit(p->account, member_gbk("账号:"));
    // The dialog may have been destroyed while the editor was up, and p deleted with it, so
    // neither may be touched until the widget proves to be alive.
    if (!widget_is_alive(w)) return 0;
    char after[80];
    box_text(p->account, after, sizeof after);
    if (rc == 1 && std::strcmp(before, after) != 0) {
        // Another account: its password must be typed again.
        editbox_set_text(p->password, "");
        p->typed = 0;
        widget_invalidate(&p->password->l.w);
    }
    return 0;
}

i32 on_password_click(widget *w, i32, void *, i32 *handled) {
    if (handled) *handled = 1;
    window *d = reinterpret_cast<window *>(widget_get_window(w));
    member_login_dialog_parts *p = parts_of(d);
    if (!p) return 0;
    i32 rc = editbox_edit(p->password, member_gbk("密码:"));
    if (!widget_is_alive(w)) return 0;
    // Only an edit that returns 1 marks the password as typed. From then on the login sends the
    // box's text as a plain password instead of the stored hash.
    if (rc == 1) p->typed = 1;
    return 0;
}

// The check boxes' handlers run before the box's own toggle.
i32 on_remember_click(widget *w, i32, void *, i32 *) {
    window *d = reinterpret_cast<window *>(widget_get_window(w));
    member_login_dialog_parts *p = parts_of(d);
    if (!p) return 0;
    widget_set_focus(w);
    // Still the state before the click: checked here means it is about to be cleared. Automatic
    // login needs a remembered password, so it is switched off along with it. `handled` is left
    // alone so that the box's own toggle still follows.
    if (checkbox_is_checked(p->remember)) {
        checkbox_set_checked(p->auto_login, 0);
        widget_invalidate(&p->auto_login->w);
    }
    return 0;
}

i32 on_auto_login_click(widget *w, i32, void *, i32 *) {
    window *d = reinterpret_cast<window *>(widget_get_window(w));
    member_login_dialog_parts *p = parts_of(d);
    if (!p) return 0;
    widget_set_focus(w);
    // The other half of the rule in on_remember_click: unchecked here means automatic login is
    // about to be switched on, which switches remembering on too.
    if (!checkbox_is_checked(p->auto_login)) {
        checkbox_set_checked(p->remember, 1);
        widget_invalidate(&p->remember->w);
    }
    return 0;
}

i32 on_login_click(widget *w, i32, void *, i32 *handled) {
    if (handled) *handled = 1;
    member_login_dialog_on_login(reinterpret_cast<window *>(widget_get_window(w)));
    return 0;
}

// Any widget's change of focus repaints the dialog's focus frame.
i32 on_focus_change(widget *w, i32, void *, i32 *) {
    widget *win = widget_get_window(w);
    if (win) widget_invalidate(win);
    return 0;
}

// Binds the key under both key-down events, so that pressing it sends event `id` to `target`,
// which may be the widget itself or its window.
void bind_keys(widget *w, u32 key, widget *target, i32 id) {
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) widget_bind_key(w, ev, 0, key, target, id);
}

void soft_key_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    char text[32];
    button_get_text(reinterpret_cast<button *>(w), text);
    gfx_rect r{0, 0, w->width, w->height};
    text_at(surface, TEXT_STYLE_1_BLUE, text, r, GFX_ALIGN_CENTRE);
}

button *soft_key(window *win, u32 tag, bool left, const char *text, ui_handler on_click) {
    gfx_rect r;
    if (left) layout_rect_dialog_left_key(nullptr, nullptr, &r);
    else layout_rect_dialog_right_key(nullptr, nullptr, &r);
    button *b = button_create(tag, &win->w, &r, 1, BUTTON_STYLE_NO_FRAME, text);
    if (!b) return nullptr;
    // Kept out of the focus order, so focus moves only among the window's real controls. The soft
    // key still works through its click and through the key its window binds.
    widget_set_focusable(&b->w, 0);
    widget_set_paint_handler(&b->w, soft_key_paint);
    // The same function that gave the starting rectangle is kept as the layout handler, so the
    // button returns to its side when the layout is done again.
    widget_set_layout_handler(&b->w, left ? layout_rect_dialog_left_key : layout_rect_dialog_right_key);
    ui_event_connect(&b->w, UI_EV_CLICK, nullptr, on_click, 0);
    return b;
}

// Modal over the main window when there is one. Without an owner the window is simply made
// visible, so it can still be used before the main window exists.
void show_modal(window *win) {
    window *owner = app_ui_state()->main_window;
    if (owner) window_open_modal(win, owner);
    else window_set_visible(win, 1);
    window_set_active(win, 1);
    widget_invalidate(&win->w);
}

// ---- member information page ----

// The photo frame at the size of its rectangle: the skin's frame is one
// image for every screen, and blitting does not stretch, so a larger
// rectangle would leave the avatar (centred in the rectangle) off the frame.
const gfx_image *photo_frame(const gfx_rect &photo) {
    // One scaled copy is kept between paints, so the image is not scaled again each time. It is
    // freed and remade when the skin's frame or the wanted size changes. The returned pointer
    // belongs to this cache or to the skin, so the caller must not free it.
    static gfx_image *scaled;
    static const gfx_image *scaled_from;
    const gfx_image *frame = skin(SKIN_PHOTO_FRAME);
    if (!frame) return nullptr;
    i32 w = photo.right - photo.left, h = photo.bottom - photo.top;
    gfx_size s = size_of(frame);
    if (s.width == w && s.height == h) return frame;
    if (scaled && (scaled_from != frame || size_of(scaled).width != w || size_of(scaled).height != h)) {
        gfx_image_free(scaled);
        scaled = nullptr;
    }
    if (!scaled) {
        scaled = gfx_image_scale(frame, w, h);
        scaled_from = frame;
    }
    // If scaling fails the skin's own frame is used at its own size, and the next paint tries
    // again.
    return scaled ? scaled : frame;
}

void info_page_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    gfx_rect all{0, 0, w->width, w->height};
    dialog_background_paint(surface, &all);
    member_info info{};
    // Cleared again after a failed call, so nothing it may have half written is shown; the numbers
    // then print as 0.
    if (member_get_info(&info) != 0) std::memset(&info, 0, sizeof info);
    bool in = member_is_logged_in() != 0;
    gfx_rect photo = layout_rect(69);
    if (!gfx_rect_is_empty(&photo)) {
        if (const gfx_image *frame = photo_frame(photo)) gfx_blit(surface, frame, &photo, nullptr, 255, 6);
        else {
            gfx_pen p{0xff95c3f2, 0, 2};
            gfx_brush b{0xffffffff, 0, nullptr};
            gfx_round_rect(surface, &b, &p, photo.left, photo.top, photo.right - photo.left, photo.bottom - photo.top, 4, 4);
        }
        const gfx_image *face = skin(SKIN_MEMBER_AVATAR);
        // Order of choice: the member's own avatar, then the stock VIP or ordinary picture. With
        // neither loaded the frame stays empty.
        if (!face) face = skin(info.is_vip ? SKIN_VIP : SKIN_MEMBER);
        if (face) {
            gfx_size s = size_of(face);
            // Centred by taking half of what is left over: in a photo from 10 to 90 a face 60 wide
            // starts at (100 - 60) / 2 = 20 and ends at 80.
            blit(surface, face, (photo.left + photo.right - s.width) / 2, (photo.top + photo.bottom - s.height) / 2);
        }
        if (in) {
            const gfx_image *mark = vip_mark(info);
            // The mark hangs just below the photo, its right edge in line with the photo's, so it
            // does not cover the face.
            if (mark) blit(surface, mark, photo.right - size_of(mark).width, photo.bottom);
        }
    }
    gfx_rect line = layout_rect(70);
    const i32 h = line.bottom - line.top;
    char text[160];
    // Draws at `line` and then moves that shared rectangle down by one row height, so the order of
    // the calls is the order on the page. The level row is drawn by hand and has to make the same
    // move itself.
    auto row = [&](const char *label, const char *value) {
        std::snprintf(text, sizeof text, "%s%s", member_gbk(label), value);
        text_at(surface, TEXT_STYLE_1_BLUE, text, line);
        gfx_rect_offset(&line, 0, h);
    };
    row("账号:", info.account_text);
    row("昵称:", info.nickname);
    // Level: the label, the level in red after it, the rank one font size further.
    const char *level_label = member_gbk("等级:");
    text_at(surface, TEXT_STYLE_1_BLUE, level_label, line);
    // In GBK a Chinese character is two bytes and is drawn about one font size wide, so each byte
    // counts as half a size. This label is two characters and a colon, 5 bytes, and at size 14 the
    // level starts 5 * 14 / 2 = 35 pixels in.
    i32 x = line.left + (i32)std::strlen(level_label) * font_size1() / 2;
    std::snprintf(text, sizeof text, "%d", info.level);
    text_at(surface, TEXT_STYLE_1_RED, text, {x, line.top, line.right, line.bottom});
    x += text_width(TEXT_STYLE_1_RED, text) + font_size1();
    text_at(surface, TEXT_STYLE_1_BLUE, info.rank_name, {x, line.top, line.right, line.bottom});
    gfx_rect_offset(&line, 0, h);
    char value[64];
    std::snprintf(value, sizeof value, "%lu/%lu", (unsigned long)info.experience, (unsigned long)info.next_level_experience);
    row("经验值:", value);
    std::snprintf(value, sizeof value, "%lu", (unsigned long)info.global_rank);
    row("全球历史排名:", value);
    // The converted text is itself the format, so each variant must keep exactly one %d to match
    // the int passed. The percent sign and letter are ASCII and come through GBK unchanged.
    std::snprintf(text, sizeof text, member_gbk(info.is_vip ? "升级所需:VIP用户%d天" : "升级所需:普通用户%d天"),
                  (int)info.days_to_next_level);
    text_at(surface, TEXT_STYLE_1_BLUE, text, line);
}

i32 on_page_close(widget *w, i32, void *, i32 *handled) {
    if (handled) *handled = 1;
    window *win = reinterpret_cast<window *>(widget_get_window(w));
    if (win == g_page) g_page = nullptr;
    window_close(win);
    window_destroy(win);
    return 0;
}

// Clears g_page when the page is destroyed by some route other than on_page_close; after that
// handler it finds nothing left to do.
i32 on_page_destroy(widget *w, i32, void *, i32 *) {
    if (reinterpret_cast<window *>(w) == g_page) g_page = nullptr;
    return 0;
}

// The cached avatar into the UI state's slot, made to fit the photo frame.
void load_avatar() {
    struct app_ui_state *ui = app_ui_state();
    // The slot owns its image. It is freed and set to null before anything that can fail, so every
    // early return leaves an empty slot, and the page falls back to the stock picture, instead of
    // a pointer to a freed image.
    if (ui->skin[SKIN_MEMBER_AVATAR]) gfx_image_free(ui->skin[SKIN_MEMBER_AVATAR]);
    ui->skin[SKIN_MEMBER_AVATAR] = nullptr;
    char path[260];
    if (member_get_avatar_path(path, sizeof path) != 0 || !path[0]) return;
    gfx_image *im = gfx_image_load(path, (u32)std::strlen(path), GFX_IMAGE_SOURCE);
    if (!im) return; // not an image: the default picture stays
    gfx_rect frame = layout_rect(69);
    // The shorter side of the frame less 8, and never below 1 so that scaling gets a usable size.
    // A 60 by 70 frame gives 52, and a 100 by 80 picture is scaled to 52 by 52. Smaller pictures
    // keep their size, and if scaling fails the original is kept.
    i32 side = std::max(1, std::min(frame.right - frame.left, frame.bottom - frame.top) - 8);
    gfx_size s = size_of(im);
    if (s.width > side || s.height > side) {
        gfx_image *fit = gfx_image_scale(im, side, side);
        if (fit) {
            gfx_image_free(im);
            im = fit;
        }
    }
    ui->skin[SKIN_MEMBER_AVATAR] = im;
}

} // namespace

// ---- public ----

const char *member_greeting(i32 hour, i32 small) {
    if (hour >= 6 && hour <= 11) return member_gbk(small ? "早上好!:)" : "亲爱的澜友,早上好!:)");
    if (hour == 12 || hour == 13) return member_gbk(small ? "中午好!:)" : "亲爱的澜友,中午好!:)");
    if (hour >= 14 && hour <= 19) return member_gbk(small ? "下午好!:)" : "亲爱的澜友,下午好!:)");
    return member_gbk(small ? "晚上好!:)" : "亲爱的澜友,晚上好!:)");
}

void member_screens_set_hour_source(i32 (*hour)()) { g_hour = hour; }

// Picks the first that applies: nickname and rank, the logging-in text, then the greeting. A
// member whose information cannot be read falls through to the later cases, so the line always has
// some text. Longer text is cut to `size` and stays terminated; a null buffer or size 0 is left
// untouched.
void member_login_bar_text(char *out, u32 size) {
    if (!out || size == 0) return;
    member_info info{};
    if (member_is_logged_in() && member_get_info(&info) == 0) {
        std::snprintf(out, size, "%s(%s)", info.nickname, info.rank_name);
        return;
    }
    if (member_is_logging_in()) {
        std::snprintf(out, size, "%s", member_gbk("正在登录..."));
        return;
    }
    std::snprintf(out, size, "%s", member_greeting(local_hour(), small_screen() ? 1 : 0));
}

i32 member_login_bar_create(widget *panel, member_login_bar *out) {
    if (!panel) return 1;
    gfx_rect all{0, 0, panel->width, panel->height};
    gfx_rect line = layout_rect(59), button = layout_rect(60);
    member_login_bar bar{};
    bar.background = widget_create(TAG_BAR_BACKGROUND, panel, &all, 1, 0, WIDGET_KIND_CONTAINER);
    bar.line = widget_create(TAG_BAR_LINE, panel, &line, 1, 0, WIDGET_KIND_CONTAINER);
    bar.login_button = button_create(TAG_BAR_BUTTON, panel, &button, 1, BUTTON_STYLE_NO_FRAME, "");
    // On failure g_bar and the UI state keep what they held before, because both are set only once
    // all three widgets exist.
    if (!bar.background || !bar.line || !bar.login_button) return 1;
    // Painted in the order made, the button last; the line spans the bar
    // under the button, so neither it nor the background takes the mouse.
    bar.background->hit_test_handler = no_hit;
    bar.line->hit_test_handler = no_hit;
    widget_set_paint_handler(bar.background, bar_background_paint);
    widget_set_layout_handler(bar.background, layout_rect_parent_origin);
    widget_set_paint_handler(bar.line, bar_line_paint);
    widget_set_layout_handler(bar.line, layout_rect_copy<59>);
    widget_set_paint_handler(&bar.login_button->w, bar_button_paint);
    widget_set_layout_handler(&bar.login_button->w, layout_rect_copy<60>);
    ui_event_connect(&bar.login_button->w, UI_EV_CLICK, nullptr, on_bar_click, 0);
    // The action key on the focused button raises the same click as the mouse, so both end in
    // on_bar_click.
    bind_keys(&bar.login_button->w, UI_KEY_ACTION, &bar.login_button->w, UI_EV_CLICK);
    g_bar = bar;
    // Only the line is published, not the whole bar.
    app_ui_state()->login_bar = bar.line;
    if (out) *out = bar;
    return 0;
}

// Makes this bar the one that later repaints reach, in place of any created earlier. There is no
// background widget here because the page paints its own; either argument may be null.
void member_login_bar_attach(widget *line, button *login_button) {
    g_bar = member_login_bar{nullptr, line, login_button};
    if (login_button) ui_event_connect(&login_button->w, UI_EV_CLICK, nullptr, on_bar_click, 0);
}

void member_login_bar_paint_line(widget *w, gfx_image *surface) { bar_line_paint(w, surface, nullptr); }

void member_login_bar_repaint() {
    // The panel may have been destroyed with its widgets while g_bar still points at them, so each
    // is checked before it is invalidated.
    if (g_bar.line && widget_is_alive(g_bar.line)) widget_invalidate(g_bar.line);
    if (g_bar.login_button && widget_is_alive(&g_bar.login_button->w)) widget_invalidate(&g_bar.login_button->w);
}

void member_login_or_logout() {
    // While a login is running the button does nothing, so no dialog opens over it and no logout
    // cuts in.
    if (member_is_logging_in()) return;
    if (member_is_logged_in()) {
        i32 rc = member_logout();
        if (rc) {
            const char *t = member_error_text(rc);
            toast_show(t, (u32)std::strlen(t));
        }
        // Repainted whether or not the logout succeeded, since the session's state decides both
        // the button's picture and the line's text.
        member_login_bar_repaint();
        return;
    }
    member_login_dialog_open();
}

window *member_login_dialog_current() { return g_dialog; }

window *member_login_dialog_open() {
    // One dialog at a time: a second request gets the window already open, with whatever has been
    // entered in it.
    if (g_dialog) return g_dialog;
    gfx_rect rect = layout_rect(43);
    window *d = window_create(TAG_DIALOG, &rect, 0, 0);
    if (!d) return nullptr;
    auto *p = new (std::nothrow) member_login_dialog_parts();
    if (!p) {
        window_destroy(d);
        return nullptr;
    }
    d->w.user_data = p;
    widget_set_paint_handler(&d->w, dialog_paint);
    widget_set_layout_handler(&d->w, layout_rect_copy<43>);
    // Connected before any control is made, so from here on destroying the window is enough to
    // release the parts.
    ui_event_connect(&d->w, UI_EV_DESTROY, nullptr, on_dialog_destroy, 1);

    char name[256] = "", stored[256] = "";
    member_setting_get(MEMBER_KEY_NAME, name);
    member_setting_get(MEMBER_KEY_PASSWORD, stored);
    // Length tells the two forms apart: an MD5 in hex is 32 characters, while the password box
    // takes at most 20. A stored value of 8 characters is hashed here; at the next opening it is
    // 32 long and left as it is, so it is not hashed twice.
    if (stored[0] && std::strlen(stored) <= 20) {
        // A plain password left in the settings is replaced by its hash.
        char hash[33];
        member_md5_hex(stored, (u32)std::strlen(stored), hash);
        member_setting_set(MEMBER_KEY_PASSWORD, hash);
        std::snprintf(stored, sizeof stored, "%s", hash);
    }
    // Cut to the account box's limit here, because the limit is set on the box only after it has
    // been created with this text.
    name[32] = 0;
    gfx_rect r62 = layout_rect(62), r64 = layout_rect(64), r65 = layout_rect(65), r66 = layout_rect(66);
    p->account = editbox_create(TAG_ACCOUNT, &d->w, &r62, 1, 0, name, EDITBOX_INPUT_TEXT);
    p->password = editbox_create(TAG_PASSWORD, &d->w, &r64, 1, 0, stored[0] ? kPlaceholder : "",
                                 EDITBOX_INPUT_PASSWORD);
    std::memset(stored, 0, sizeof stored);
    p->remember = checkbox_create(TAG_REMEMBER, &d->w, &r65, 1, 0, member_gbk("记住密码"));
    p->auto_login = checkbox_create(TAG_AUTO_LOGIN, &d->w, &r66, 1, 0, member_gbk("自动登录"));
    gfx_rect size = layout_rect(68);
    i32 bw = size.right - size.left, bh = size.bottom - size.top;
    // One more row step below the last check box: with bottoms at 100 and 124 the button's top is
    // 148. Across, it is centred in the window: 80 wide in 200 runs from 60 to 140.
    i32 top = r66.bottom + (r66.bottom - r65.bottom);
    gfx_rect lr{(rect.right - rect.left - bw) / 2, top, (rect.right - rect.left - bw) / 2 + bw, top + bh};
    p->login = button_create(TAG_LOGIN, &d->w, &lr, 1, BUTTON_STYLE_NO_FRAME, member_gbk("登录"));
    if (!p->account || !p->password || !p->remember || !p->auto_login || !p->login) {
        // The parts are not deleted here: the destroy handler does that, and a second delete would
        // free them twice.
        window_destroy(d);
        return nullptr;
    }
    editbox_set_max_length(p->account, 32);
    editbox_set_max_length(p->password, 20);
    // These values stand if a setting cannot be read: remember the password, but do not log in
    // automatically.
    int remember = 1, auto_login = 0;
    member_setting_get_bool(MEMBER_KEY_REMEMBER, &remember);
    member_setting_get_bool(MEMBER_KEY_AUTO_LOGIN, &auto_login);
    checkbox_set_checked(p->remember, remember ? 1 : 0);
    checkbox_set_checked(p->auto_login, auto_login ? 1 : 0);

    widget_set_paint_handler(&p->account->l.w, box_paint);
    widget_set_paint_handler(&p->password->l.w, box_paint);
    widget_set_paint_handler(&p->remember->w, check_paint);
    widget_set_paint_handler(&p->auto_login->w, check_paint);
    widget_set_paint_handler(&p->login->w, login_button_paint);
    ui_event_connect(&p->account->l.w, UI_EV_CLICK, nullptr, on_account_click, 0);
    ui_event_connect(&p->password->l.w, UI_EV_CLICK, nullptr, on_password_click, 0);
    ui_event_connect(&p->remember->w, UI_EV_CLICK, nullptr, on_remember_click, 0);
    ui_event_connect(&p->auto_login->w, UI_EV_CLICK, nullptr, on_auto_login_click, 0);
    ui_event_connect(&p->login->w, UI_EV_CLICK, nullptr, on_login_click, 0);
    // All five rows get the same keys: the action key clicks the row itself, while 40 and 38 ask
    // the window for the next or previous focus. A new row must be added here and in focused_row
    // and row_rect, or it gets no keys or no focus frame.
    widget *focusables[] = {&p->account->l.w, &p->password->l.w, &p->remember->w, &p->auto_login->w, &p->login->w};
    for (widget *f : focusables) {
        widget_set_focusable(f, 1);
        bind_keys(f, UI_KEY_ACTION, f, UI_EV_CLICK);
        bind_keys(f, 40, &d->w, UI_EV_NEXT_FOCUS);
        bind_keys(f, 38, &d->w, UI_EV_PREV_FOCUS);
        ui_event_connect(f, UI_EV_FOCUS_IN, nullptr, on_focus_change, 1);
        ui_event_connect(f, UI_EV_FOCUS_OUT, nullptr, on_focus_change, 1);
    }
    soft_key(d, TAG_CLOSE, false, member_gbk("返回"), on_dialog_close);
    bind_keys(&d->w, UI_KEY_RIGHT_SOFT, &d->w, EV_DIALOG_CLOSE);
    ui_event_connect(&d->w, EV_DIALOG_CLOSE, nullptr, on_dialog_close, 0);
    // Recorded before the window is shown, so a request to open the dialog that arrives meanwhile
    // returns this one instead of making another.
    g_dialog = d;
    show_modal(d);
    widget_set_focus(&p->account->l.w);
    return d;
}

member_login_dialog_parts *member_login_dialog_parts_of(window *dialog) { return parts_of(dialog); }

void member_login_dialog_on_login(window *d) {
    member_login_dialog_parts *p = parts_of(d);
    if (!p) return;
    char name[80], box[80];
    // Sizes include the terminator, so at most 32 and 20 bytes are read, the same limits as set on
    // the boxes.
    box_text(p->account, name, 33);
    box_text(p->password, box, 21);
    // When both are empty the account is reported first. Focus goes to the box at fault and the
    // dialog stays open.
    if (!name[0] || !box[0]) {
        const char *t = member_gbk(!name[0] ? "用户名不能为空!" : "密码不能为空!");
        toast_show(t, (u32)std::strlen(t));
        widget_set_focus(!name[0] ? &p->account->l.w : &p->password->l.w);
        return;
    }
    char password[256];
    i32 is_hash;
    // `typed` decides what the box's text means. At 1 it is the user's password and goes out as
    // plain text; at 0 the box may hold just the placeholder, so the stored hash is read instead
    // and flagged as one.
    if (p->typed) {
        std::snprintf(password, sizeof password, "%s", box);
        is_hash = 0;
    } else {
        password[0] = 0;
        if (member_setting_get(MEMBER_KEY_PASSWORD, password) != 0) std::snprintf(password, sizeof password, "%s", box);
        is_hash = 1;
    }
    i32 rc = member_login(name, password, is_hash);
    // A refusal at this point leaves the dialog open and the settings unchanged, so the user can
    // correct the entry and try again. Failures that arrive later as a notice are shown by
    // member_screens_on_notice.
    if (rc) {
        std::memset(password, 0, sizeof password);
        const char *t = member_error_text(rc);
        toast_show(t, (u32)std::strlen(t));
        return;
    }
    i32 remember = checkbox_is_checked(p->remember);
    member_setting_set_bool(MEMBER_KEY_REMEMBER, remember);
    if (remember) {
        member_setting_set(MEMBER_KEY_NAME, name);
        // Only a typed password is hashed and saved. Otherwise `password` already holds the stored
        // hash, and hashing it again would save a value that no longer matches the password.
        if (p->typed) {
            char hash[33];
            member_md5_hex(password, (u32)std::strlen(password), hash);
            member_setting_set(MEMBER_KEY_PASSWORD, hash);
        }
    } else {
        member_setting_set(MEMBER_KEY_NAME, "");
        member_setting_set(MEMBER_KEY_PASSWORD, "");
    }
    std::memset(password, 0, sizeof password);
    member_setting_set_bool(MEMBER_KEY_AUTO_LOGIN, checkbox_is_checked(p->auto_login));
    // Must come after the last use of p, since the check boxes are read just above and the parts
    // go with the window.
    dialog_close(d);
    member_login_bar_repaint();
}

window *member_info_page_current() { return g_page; }

window *member_info_page_open() {
    if (g_page) return g_page;
    gfx_rect rect = layout_rect(43);
    window *win = window_create(TAG_INFO_PAGE, &rect, 0, 0);
    if (!win) return nullptr;
    widget_set_paint_handler(&win->w, info_page_paint);
    widget_set_layout_handler(&win->w, layout_rect_copy<43>);
    // The page keeps no data of its own, as info_page_paint asks the session afresh each time, so
    // the destroy handler only has to clear g_page.
    ui_event_connect(&win->w, UI_EV_DESTROY, nullptr, on_page_destroy, 1);
    soft_key(win, TAG_INFO_OK, true, member_gbk("确定"), on_page_close);
    bind_keys(&win->w, UI_KEY_LEFT_SOFT, &win->w, EV_PAGE_CLOSE);
    ui_event_connect(&win->w, EV_PAGE_CLOSE, nullptr, on_page_close, 0);
    // Loaded here only when the slot is empty; a newer avatar comes in through its notice. With no
    // usable picture the slot stays empty and the next opening tries again.
    if (!app_ui_state()->skin[SKIN_MEMBER_AVATAR]) load_avatar();
    g_page = win;
    show_modal(win);
    return win;
}

namespace {
// One exclamation mark after the error's text: some texts end in one already,
// and "!!" reads as a fault.
void with_mark(char *t, u32 size) {
    u32 n = (u32)std::strlen(t);
    if (n > 0 && t[n - 1] == '!') return;
    // Room is needed for the mark and a new terminator. With 160 bytes a text of 158 still gets
    // its mark, at index 158, while one of 159 is left as it is. Testing the last byte works for
    // GBK too, because the second byte of a character is never as low as '!'.
    if (n + 1 < size) {
        t[n] = '!';
        t[n + 1] = 0;
    }
}
} // namespace

void member_screens_on_notice(i32 kind, i32 code) {
    switch (kind) {
    case MEMBER_NOTICE_LOGIN_FAILED: {
        char t[160];
        // The converted text is the format, so it must keep its single %s for the error text; a
        // long result is cut to the buffer.
        std::snprintf(t, sizeof t, member_gbk("登录失败,%s"), member_error_text(code));
        with_mark(t, sizeof t);
        toast_show(t, (u32)std::strlen(t));
        break;
    }
    case MEMBER_NOTICE_ELSEWHERE:
    case MEMBER_NOTICE_EXPIRED: {
        // Lasts until the user has read it: the session is gone.
        char t[160];
        std::snprintf(t, sizeof t, "%s", member_error_text(code));
        with_mark(t, sizeof t);
        message_box_show(t, (u32)std::strlen(t), [](window *box) { message_box_close(box); }, nullptr);
        break;
    }
    case MEMBER_NOTICE_LOGGED_IN:
    case MEMBER_NOTICE_AVATAR:
        // Replaces the avatar even when the slot is already filled, because the member or the
        // picture may have changed since it was loaded.
        load_avatar();
        break;
    default:
        break;
    }
    // Reached for every kind of notice, including those not handled above, so the bar and an open
    // page are repainted from the session's current state.
    member_login_bar_repaint();
    if (g_page) widget_invalidate(&g_page->w);
}
