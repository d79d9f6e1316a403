// The member session's three faces: the login bar at the top of the search
// tab (a login/logout button and a line with the member's VIP mark, nickname
// and rank, or a greeting), the login dialog and the member information
// page. Images come from the UI state's skin slots, rectangles from the
// layout metrics; texts are GBK.
//
// UI thread only. The bar's widgets belong to the panel they are made in;
// the dialog and the page are modal windows destroyed when closed.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/window.h"

struct member_login_bar {
    widget *background; // the search panel's table background (rects 8 to 10)
    widget *line;       // rect 59: VIP mark, nickname and rank, or a greeting
    struct button *login_button; // rect 60: login or logout
};

// Makes the bar's three widgets in the search panel; the line becomes the UI
// state's login_bar. 0, or 1 when a widget could not be made.
i32 member_login_bar_create(widget *panel, member_login_bar *out);
// The search page's own bar: its line shows the member text (painted by
// member_login_bar_paint_line over the page's frame) and its button logs in
// or out.
void member_login_bar_attach(widget *line, button *login_button);
void member_login_bar_paint_line(widget *w, gfx_image *surface);
void member_login_bar_repaint();
// The line's text as the paint draws it (GBK).
void member_login_bar_text(char *out, u32 size);
// The greeting of a local hour; small: the short forms of a 176x208 screen.
const char *member_greeting(i32 hour, i32 small);
// The local hour the bar reads (a seam for tests; null: the clock).
void member_screens_set_hour_source(i32 (*hour)());

// The bar's button and the menu's login/logout items.
void member_login_or_logout();

// The login dialog; null when it could not be made.
window *member_login_dialog_open();
// The dialog's login button (also Enter on it).
void member_login_dialog_on_login(window *dialog);
// The dialog that is open, or null.
window *member_login_dialog_current();

// The member information page ("用户中心"); null when it could not be made.
window *member_info_page_open();
window *member_info_page_current();

// What the screens do on a member notice: toasts for a failed login or an
// ended session, the avatar loaded, the bar and the page repainted.
void member_screens_on_notice(i32 kind, i32 code);

// The dialog's parts, for the tests.
struct member_login_dialog_parts {
    editbox *account;
    editbox *password;
    checkbox *remember;
    checkbox *auto_login;
    button *login;
    i32 typed; // 1 once a password was typed into the box
};
member_login_dialog_parts *member_login_dialog_parts_of(window *dialog);
