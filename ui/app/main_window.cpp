/*
 * Builds the main window, switches its tabs, keeps the status line and clock current, and takes
 * everything down again. main_window_build stores the widgets in app_ui_state, where the painters
 * and handlers look them up. Clicks on a tab button and the left and right keys all end in
 * tab_show, which sets visibility, focus and the current tab. Timers on two labels drive the
 * traffic total, the status line and the clock. Order matters at both ends: fonts open before the
 * labels that use them, and close only after the windows are gone.
 */
#include "ui/app/main_window.h"

#include <cstdio>
#include <cstring>

#include "base/kx_codepage.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_notice.h"
#include "ui/app/confirmations.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/downloading_list.h"
#include "ui/app/finished_tree.h"
#include "ui/app/softkey_menus.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/os_services.h"
#include "ui/app/player_host.h"
#include "ui/app/search_page.h"
#include "ui/app/app_ui_thread.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/menu.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/tree_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    TAG_MAIN_WINDOW = 1,
    TAG_LEFT_SOFT_KEY = 5,
    TAG_RIGHT_SOFT_KEY = 6,
    // Tab t has tag 20 + t, and the painter and click handler get the tab back by subtraction. The
    // numbers from 20 up to 20 + TAB_COUNT - 1 must stay free of other widgets.
    TAG_TAB_FIRST = 20,
    TAG_STATUS = 30,
    TAG_CLOCK = 31,
    TAG_HINT = 32,
};

enum : u32 {
    STATUS_MS = 1000,
    // Shorter than a minute, so a full minute cannot pass between two regular updates.
    CLOCK_MS = 50000,
    SMALL_FONT_SIZE = 16,
    // A long line is cut to 47 bytes: a 32-byte name with two 15-byte figures and the separators
    // would need 68.
    STATUS_TEXT_SIZE = 48,
    KEY_LEFT = 37,
    KEY_RIGHT = 39,
    KEY_BACKSPACE = 8,
};

enum : gfx_colour {
    WHITE = 0xffffffff,
    BLACK = 0xff000000,
};

// The text styles, in the record's order after the small one.
struct style_row {
    i32 font; // 1 to 4
    gfx_colour text;
    gfx_colour background;
    i32 align;
};
// Row i becomes ui.styles[i], which other code indexes by the TEXT_STYLE constants. A row inserted
// in the middle would shift the styles after it.
const style_row STYLE_ROWS[14] = {
    {1, 0xffffffff, BLACK, GFX_ALIGN_CENTRE}, {1, 0xff000000, WHITE, GFX_ALIGN_LEFT},
    {1, 0xff7e7e7e, BLACK, GFX_ALIGN_LEFT},   {1, 0xff00427f, BLACK, GFX_ALIGN_LEFT},
    {1, 0xff0d5c00, BLACK, GFX_ALIGN_CENTRE}, {1, 0xffff0000, BLACK, GFX_ALIGN_LEFT},
    {2, 0xff000000, BLACK, GFX_ALIGN_LEFT},   {2, 0xff727272, BLACK, GFX_ALIGN_LEFT},
    {3, 0xff1c5490, BLACK, GFX_ALIGN_LEFT},   {3, 0xffd21a1a, BLACK, GFX_ALIGN_LEFT},
    {3, 0xff4ba754, BLACK, GFX_ALIGN_LEFT},   {4, 0xff929292, BLACK, GFX_ALIGN_LEFT},
    {4, 0xff5dad19, BLACK, GFX_ALIGN_LEFT},   {4, 0xffd21a1a, BLACK, GFX_ALIGN_LEFT},
};

widget *as_widget(void *p) { return static_cast<widget *>(p); }
// The widget of a kind's record (each begins with one); null for null.
template <class T> widget *widget_of(T *p) { return p != nullptr ? &p->w : nullptr; }

// The layout handler that copies rect n, for the rects this window uses.
widget_layout_fn rect_handler(i32 n) {
    // A template argument must be known at compile time, so a rect number held in a variable needs
    // this switch. A number without a case gives null, so a widget placed in a new rect needs a
    // new case here.
    switch (n) {
    case 1: return layout_rect_copy<1>;
    case 4: return layout_rect_copy<4>;
    case 5: return layout_rect_copy<5>;
    case 41: return layout_rect_copy<41>;
    case 42: return layout_rect_copy<42>;
    case 53: return layout_rect_copy<53>;
    case 54: return layout_rect_copy<54>;
    case 55: return layout_rect_copy<55>;
    case 56: return layout_rect_copy<56>;
    default: return nullptr;
    }
}

// Blits an image at the given position of a surface; nothing for an empty slot.
void draw_image(gfx_image *surface, const gfx_image *image, i32 x, i32 y) {
    if (image == nullptr) return;
    gfx_size s{};
    gfx_image_size(image, &s);
    // The target has the image's own size, so the picture is drawn unscaled.
    gfx_rect d{x, y, x + s.width, y + s.height};
    gfx_blit(surface, image, &d, nullptr, 255, 6);
}

void draw_page_panel(gfx_image *surface, i32 dy) {
    gfx_rect r = layout_rect(3);
    // Rect 3 counts from below the title strip; the caller passes the strip's height as dy to
    // bring it into window coordinates.
    gfx_rect_offset(&r, 0, dy);
    gfx_brush *brush = gfx_brush_create(WHITE, 0, nullptr);
    gfx_pen *pen = gfx_pen_create(WHITE, 1, 0);
    // Takes a width and a height, not the right and bottom edges. The brush and pen live for this
    // one call and are freed below.
    gfx_round_rect(surface, brush, pen, r.left, r.top, r.right - r.left, r.bottom - r.top, 4, 4);
    gfx_free(pen);
    gfx_free(brush);
}

void main_window_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    struct app_ui_state &ui = *app_ui_state();
    gfx_rect all{0, 0, w->width, w->height};
    // Without a background picture the screen is still cleared, so nothing
    // painted earlier shows through the labels.
    if (ui.background == nullptr || gfx_blit(surface, ui.background, &all, nullptr, 255, 6) != 0)
        gfx_fill_colour(surface, BLACK, &all);
    // The search tab has no panel, which is why tab_show repaints the whole window when that tab
    // is entered or left.
    if (app_get_current_tab() != APP_TAB_SEARCH) draw_page_panel(surface, layout_rect(0).bottom);
}

// One row for each tab in tab order; the second column is the picture of the selected tab.
const i32 TAB_IMAGES[TAB_COUNT][2] = {
    {SKIN_TAB_SEARCH, SKIN_TAB_SEARCH_SELECTED},
    {SKIN_TAB_DOWNLOADING, SKIN_TAB_DOWNLOADING_SELECTED},
    {SKIN_TAB_FINISHED, SKIN_TAB_FINISHED_SELECTED},
    {SKIN_TAB_PLAYER, SKIN_TAB_PLAYER_SELECTED},
};

void tab_button_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    i32 tab = (i32)(w->tag - TAG_TAB_FIRST);
    // A tag below 20 comes out negative and is refused here, before it can index the picture
    // table.
    if (tab < 0 || tab >= TAB_COUNT) return;
    const gfx_image *image = app_ui_state()->skin[TAB_IMAGES[tab][app_get_current_tab() == tab ? 1 : 0]];
    if (image == nullptr) return;
    gfx_size s{};
    gfx_image_size(image, &s);
    // Centres the picture across the button and keeps it at the top: 40 pixels in a 60-pixel
    // button start at x = 10.
    draw_image(surface, image, (w->width - s.width) / 2, 0);
}

// A menu's opening and closing repaint the left soft key.
i32 on_menu_shown(widget *, i32, void *, i32 *) {
    widget_invalidate(widget_of(app_ui_state()->left_soft_key));
    return 0;
}

i32 on_tab_click(widget *w, i32, void *, i32 *handled) {
    // The tag is not checked here; tab_show refuses a number outside the range.
    tab_show((i32)(w->tag - TAG_TAB_FIRST));
    *handled = 1;
    return 0;
}

i32 on_tab_previous(widget *, i32, void *, i32 *handled) {
    tab_previous();
    *handled = 1;
    return 0;
}

i32 on_tab_next(widget *, i32, void *, i32 *handled) {
    tab_next();
    *handled = 1;
    return 0;
}

// Closing the window ends the program. The window itself stays until the
// task manager has stopped, so no callback can be posted to a freed window.
i32 on_main_close(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    ui_event_post_quit();
    return 0;
}

// A font that cannot be created leaves null in its slot and the others still open; the result is 0
// in either case.
i32 open_fonts() {
    struct app_ui_state &ui = *app_ui_state();
    ui.small_font = font_create(SMALL_FONT_SIZE, nullptr, "xfont");
    ui.small_font_handle = ui.small_font != nullptr ? font_open(ui.small_font) : nullptr;
    ui.small_style = gfx_text_style_create(ui.small_font_handle, 0xff01427e, BLACK, nullptr, GFX_ALIGN_CENTRE, 1);
    const struct app_size_config *size = app_size_config_get();
    // Fonts 1 to 4 are stored at index 0 to 3, in this order.
    const i32 font_sizes[4] = {size->font_size_title, size->font2, size->font3, size->font4};
    for (i32 i = 0; i < 4; i++) {
        ui.fonts[i] = font_create(font_sizes[i], nullptr, "xfont");
        ui.font_handles[i] = ui.fonts[i] != nullptr ? font_open(ui.fonts[i]) : nullptr;
    }
    for (i32 i = 0; i < 14; i++) {
        const style_row &r = STYLE_ROWS[i];
        // Style rows count fonts from 1, hence the subtraction: a row with font 3 uses handle 2.
        ui.styles[i] = gfx_text_style_create(ui.font_handles[r.font - 1], r.text, r.background, nullptr, r.align, 1);
    }
    return 0;
}

void close_fonts() {
    struct app_ui_state &ui = *app_ui_state();
    for (i32 i = 0; i < 14; i++) {
        // Takes things down in reverse: styles were made from the font handles, and the handles
        // from the fonts. Setting each slot to null lets code that tests for a missing font or
        // style skip it.
        gfx_free(ui.styles[i]);
        ui.styles[i] = nullptr;
    }
    gfx_free(ui.small_style);
    ui.small_style = nullptr;
    for (i32 i = 0; i < 4; i++) {
        font_close(ui.font_handles[i]);
        gfx_free(ui.fonts[i]);
        ui.font_handles[i] = nullptr;
        ui.fonts[i] = nullptr;
    }
    font_close(ui.small_font_handle);
    gfx_free(ui.small_font);
    ui.small_font_handle = nullptr;
    ui.small_font = nullptr;
}

label *white_label(u32 tag, widget *parent, i32 rect_no) {
    gfx_rect r = layout_rect(rect_no);
    label *l = label_create(tag, parent, &r, 1, LABEL_STYLE_NO_BACKGROUND, "");
    if (l == nullptr) return nullptr;
    // The rect above only places the label at creation. The handler reads the same rect again at
    // each relayout, so the label follows a rotation.
    widget_set_layout_handler(as_widget(l), rect_handler(rect_no));
    // Reads the font slot at once, so open_fonts must have run before a label is made.
    widget_set_font(as_widget(l), app_ui_state()->fonts[0]);
    widget_set_text_colour(as_widget(l), WHITE);
    // Keeps the focus with the page widgets; a label has nothing to do with keys.
    widget_set_focusable(as_widget(l), 0);
    return l;
}

button *soft_key(u32 tag, widget *parent, i32 rect_no, u32 key, widget_paint_fn paint, ui_handler click) {
    gfx_rect r = layout_rect(rect_no);
    button *b = button_create(tag, parent, &r, 1, 0, nullptr);
    if (b == nullptr) return nullptr;
    widget *w = as_widget(b);
    widget_set_layout_handler(w, rect_handler(rect_no));
    widget_set_paint_handler(w, paint);
    ui_event_connect(w, UI_EV_CLICK, nullptr, click, 0);
    widget_set_focusable(w, 0);
    // The button never takes the focus, so its key is bound on the parent window. A key press
    // arrives as a click on the button, and one handler serves both ways.
    widget_bind_key(parent, UI_EV_KEY_DOWN, 0, key, w, UI_EV_CLICK);
    return b;
}

// Visibility and focus of the six page widgets for a tab.
void show_pages(i32 tab) {
    struct app_ui_state &ui = *app_ui_state();
    // A missing list counts as an empty one, so the hint takes its place.
    bool has_rows = ui.downloading_list != nullptr && list_row_count(ui.downloading_list) > 0;
    widget_set_visible(widget_of(ui.markup_page), tab == APP_TAB_SEARCH);
    widget_set_visible(ui.search_panel, tab == APP_TAB_SEARCH);
    // The hint is shown on the downloading tab with or without rows; only the list depends on
    // them.
    widget_set_visible(ui.empty_hint, tab == APP_TAB_DOWNLOADING);
    widget_set_visible(widget_of(ui.downloading_list), tab == APP_TAB_DOWNLOADING && has_rows);
    widget_set_visible(widget_of(ui.finished_tree), tab == APP_TAB_FINISHED);
    widget_set_visible(as_widget(ui.playlist), tab == APP_TAB_PLAYER);
    widget *focus = nullptr;
    switch (tab) {
    case APP_TAB_SEARCH: focus = widget_of(ui.markup_page); break;
    case APP_TAB_DOWNLOADING:
        // With no rows the list is hidden and the hint must be able to take the focus instead;
        // with rows it gives that up to the list.
        widget_set_focusable(ui.empty_hint, has_rows ? 0 : 1);
        focus = has_rows ? widget_of(ui.downloading_list) : ui.empty_hint;
        break;
    case APP_TAB_FINISHED: focus = widget_of(ui.finished_tree); break;
    default: focus = as_widget(ui.playlist); break;
    }
    // Comes last, when the target has already been made visible.
    if (focus != nullptr) widget_set_focus(focus);
}

} // namespace

namespace {
// Counted from the task manager's start, which comes before the window.
traffic_total g_traffic{};
} // namespace

i32 tab_show(i32 tab) {
    if (tab < 0 || tab >= TAB_COUNT) return 1;
    struct app_ui_state &ui = *app_ui_state();
    // Runs even if the tab is already current, so a repeated call brings list and hint in line
    // with the present row count.
    show_pages(tab);
    i32 old = app_get_current_tab();
    if (old != tab) {
        // Set before the repaints are asked for, because the painters read the current tab to
        // choose their pictures and the panel.
        app_set_current_tab(tab);
        // Both buttons change: the old one loses the selected picture and the new one gains it.
        widget_invalidate(as_widget(ui.tabs[old]));
        widget_invalidate(as_widget(ui.tabs[tab]));
        // The page panel comes and goes with the search tab.
        if (old == APP_TAB_SEARCH || tab == APP_TAB_SEARCH) widget_invalidate(as_widget(ui.main_window));
    }
    return 0;
}

// Adding TAB_COUNT first keeps the value from going negative: with four tabs, tab 0 gives (0 + 4 -
// 1) % 4 = 3.
i32 tab_previous() { return tab_show((app_get_current_tab() + TAB_COUNT - 1) % TAB_COUNT); }
i32 tab_next() { return tab_show((app_get_current_tab() + 1) % TAB_COUNT); }

i32 status_text(i32 access_point_id, u32 speed, u64 received, char *out, u32 size) {
    if (out == nullptr || size == 0) return 1;
    // An unknown access point thus leaves an empty text along with the result 1.
    std::memset(out, 0, size);
    const os_network_destination *d = os_network_destination_find(access_point_id);
    if (d == nullptr) return 1;
    char name[33] = {0};
    // Offers the converter 32 bytes and keeps the last one for the terminator.
    u32 name_len = sizeof name - 1;
    // A name that cannot be converted is left empty, and the line still shows speed and traffic.
    if (kx_ucs2_to_gbk(d->name, d->name_len, name, &name_len) != 0) name_len = 0;
    // The returned length is held to the buffer again before it serves as an index.
    name[name_len < sizeof name ? name_len : sizeof name - 1] = '\0';
    char speed_text[16] = {0}, traffic_text[16] = {0};
    size_text(speed, 0, speed_text, sizeof speed_text, 1);
    size_text(received, 2, traffic_text, sizeof traffic_text, 1);
    // Each part is cut at the room left.
    std::snprintf(out, size, "%s-%s/S - %s", name, speed_text, traffic_text);
    return 0;
}

u64 traffic_total_add(traffic_total *t, u32 reading) {
    if (t == nullptr) return 0;
    // With last at 4294967290 and a reading of 10 the difference is 16, not a huge negative
    // number. This is right as long as fewer than 2^32 bytes pass between two readings.
    t->total += (u32)(reading - t->last); // modulo 2^32: a wrap counts on
    t->last = reading;
    return t->total;
}

void status_line_set_text(const char *text) {
    struct app_ui_state &ui = *app_ui_state();
    label *l = ui.status_label;
    if (l == nullptr || text == nullptr) return;
    label_set_text(l, text);
    // The line is drawn in font 1 when it fits between the label's insets,
    // else in the largest smaller font that does (fonts 2 and 3; the last
    // when none does): on a narrow title strip a cut speed or traffic would
    // run into the clock.
    const i32 room = as_widget(l)->width - 4;
    // One style for each of fonts 1 to 3, used only for measuring; the label keeps its own text
    // colour.
    const i32 styles[3] = {TEXT_STYLE_1_WHITE, TEXT_STYLE_2_BLACK, TEXT_STYLE_3_BLUE};
    font_desc *font = nullptr;
    for (i32 i = 0; i < 3; i++) {
        if (ui.fonts[i] == nullptr || ui.styles[styles[i]] == nullptr) continue;
        // Remembered before measuring, so when no font fits, or measuring fails, the last usable
        // one stays chosen.
        font = ui.fonts[i];
        gfx_size m{};
        if (gfx_text_measure(ui.styles[styles[i]], text, (i32)std::strlen(text), &m) == 0 && m.width <= room) break;
    }
    // Null only if none of the three fonts could be used; the label then keeps the font it has.
    if (font != nullptr) widget_set_font(as_widget(l), font);
    widget_invalidate(as_widget(l));
}

i32 status_bar_on_timer(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    label *l = app_ui_state()->status_label;
    u32 received = 0;
    // The total advances before the early return below, so traffic is counted even while there is
    // no label or access point to show it with. A failed reading leaves the total for the next
    // tick.
    if (ovk_get_traffic(&received, nullptr) == 0) traffic_total_add(&g_traffic, received);
    int id = 0;
    // The previous text stays on the line when the access point is not known.
    if (l == nullptr || ovk_get_ui_access_point(&id) != 0) return 0;
    char text[STATUS_TEXT_SIZE];
    // The result is not tested: for an unknown destination the text is empty, and the line is
    // blanked.
    status_text(id, ovk_get_download_speed(), g_traffic.total, text, sizeof text);
    status_line_set_text(text);
    return 0;
}

i32 clock_on_timer(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    clock_text_update();
    return 0;
}

i32 main_window_on_delete_key(widget *, i32, void *, i32 *handled) {
    *handled = 1;
    // The delete confirmation of the downloading and finished tabs; on the
    // search and player tabs the key does nothing.
    delete_confirm_open();
    return 0;
}

i32 main_window_build() {
    struct app_ui_state &ui = *app_ui_state();
    gfx_size screen{};
    // Only a missing screen size or window makes the build fail. The labels, tab buttons and hint
    // are skipped one by one if they cannot be created.
    if (gfx_screen_size(&screen) != 0) return 1;
    gfx_rect all{0, 0, screen.width, screen.height};
    window *main = window_create(TAG_MAIN_WINDOW, &all, 1, 0);
    if (main == nullptr) return 1;
    // Stored before the rest is built, since tab_show and main_window_destroy reach the window
    // only through this state.
    ui.main_window = main;
    widget *mw = &main->w;
    // Sets the last reading to 0 too, so the first reading after the build counts in full.
    g_traffic = {};
    widget_set_layout_handler(mw, layout_rect_parent);
    widget_set_focusable(mw, 0);
    widget_set_paint_handler(mw, main_window_paint);
    ui_event_connect(mw, UI_EV_CLOSE, nullptr, on_main_close, 0);

    // Has to come before the labels and the hint, which take font 1 from the state as they are
    // made.
    open_fonts();

    ui.status_label = white_label(TAG_STATUS, mw, 42);
    if (ui.status_label != nullptr) {
        ui_event_connect(as_widget(ui.status_label), UI_EV_TIMER, nullptr, status_bar_on_timer, 0);
        ui_timer_start(as_widget(ui.status_label), 0, STATUS_MS);
    }

    ui.left_soft_key = soft_key(TAG_LEFT_SOFT_KEY, mw, 4, UI_KEY_LEFT_SOFT, soft_key_left_paint, main_left_soft_key);
    ui.right_soft_key =
        soft_key(TAG_RIGHT_SOFT_KEY, mw, 5, UI_KEY_RIGHT_SOFT, soft_key_right_paint, main_right_soft_key);
    ui_event_connect(mw, UI_EV_MENU_SHOWN, nullptr, on_menu_shown, 0);

    for (i32 t = 0; t < TAB_COUNT; t++) {
        // Tab t sits in rect 53 + t, and rect_handler needs a case for each of these numbers: four
        // tabs use 53 to 56.
        gfx_rect r = layout_rect(53 + t);
        button *b = button_create(TAG_TAB_FIRST + (u32)t, mw, &r, 1, 0, nullptr);
        ui.tabs[t] = b;
        if (b == nullptr) continue;
        widget_set_layout_handler(&b->w, rect_handler(53 + t));
        widget_set_paint_handler(&b->w, tab_button_paint);
        widget_set_focusable(&b->w, 0);
        ui_event_connect(&b->w, UI_EV_CLICK, nullptr, on_tab_click, 0);
    }

    // The arrow keys become move events on the window itself, and the handlers connected below
    // turn those into the previous and next tab.
    widget_bind_key(mw, UI_EV_KEY_DOWN, 0, KEY_LEFT, mw, UI_EV_MOVE_LEFT);
    widget_bind_key(mw, UI_EV_KEY_DOWN, 0, KEY_RIGHT, mw, UI_EV_MOVE_RIGHT);
    widget_bind_key(mw, UI_EV_KEY_DOWN, 0, KEY_BACKSPACE, mw, APP_EV_DELETE_KEY);
    ui_event_connect(mw, UI_EV_MOVE_LEFT, nullptr, on_tab_previous, 0);
    ui_event_connect(mw, UI_EV_MOVE_RIGHT, nullptr, on_tab_next, 0);
    ui_event_connect(mw, APP_EV_DELETE_KEY, nullptr, main_window_on_delete_key, 0);

    ui.clock_label = white_label(TAG_CLOCK, mw, 41);
    if (ui.clock_label != nullptr) {
        ui_event_connect(as_widget(ui.clock_label), UI_EV_TIMER, nullptr, clock_on_timer, 0);
        ui_timer_start(as_widget(ui.clock_label), 0, CLOCK_MS);
        // Fills the clock at once; otherwise it could stay blank until the first tick.
        clock_text_update();
    }

    gfx_rect hint{};
    // Called directly for the starting rect. It works from rect 1 alone, so no parent is needed: a
    // top of 40 gives a bottom of 103.
    layout_rect_hint(nullptr, nullptr, &hint);
    ui.empty_hint = widget_create(TAG_HINT, mw, &hint, 0, 0, WIDGET_KIND_CONTAINER);
    if (ui.empty_hint != nullptr) {
        widget_set_layout_handler(ui.empty_hint, layout_rect_hint);
        widget_set_font(ui.empty_hint, ui.fonts[0]);
        // An empty painter: as built here, the hint draws nothing of its own.
        widget_set_paint_handler(ui.empty_hint, [](widget *, gfx_image *, const gfx_rect *) {});
    }

    // The menus and pages follow once the window, fonts and hint exist. This function does not
    // call tab_show itself, so the choice of the first tab lies elsewhere.
    softkey_menus_build();
    search_page_build();
    downloading_list_build();
    player_page_host_build();
    finished_tree_build();
    widget_invalidate(mw);
    return 0;
}

void main_window_destroy() {
    struct app_ui_state &ui = *app_ui_state();
    // An open menu is closed while its window still exists.
    if (ui.main_window != nullptr) window_close_menu(ui.main_window);
    if (ui.player_window != nullptr) window_destroy(ui.player_window);
    if (ui.main_window != nullptr) window_destroy(ui.main_window);
    // Comes after the windows are destroyed, and after the menu that may have been open is closed.
    softkey_menus_free();
    ui.player_window = nullptr;
    ui.main_window = nullptr;
    // From here the widget pointers are only cleared, not freed one by one. Code that tests them
    // for null then finds no window, and a later build starts with empty slots.
    for (auto &t : ui.tabs) t = nullptr;
    ui.left_soft_key = ui.right_soft_key = nullptr;
    ui.status_label = ui.clock_label = nullptr;
    ui.empty_hint = nullptr;
    ui.playlist = nullptr;
    ui.player_control = nullptr;
    ui.downloading_list = nullptr;
    ui.finished_tree = nullptr;
    ui.markup_page = nullptr;
    ui.search_panel = nullptr;
    ui.login_bar = nullptr;
    ui.search_box = nullptr;
    ui.search_button = nullptr;
    // The fonts go after the windows, whose labels refer to them.
    close_fonts();
    // The skin images and the destinations the status line names came from
    // the UI pool of this session, which goes with it: a later session loads
    // its own and must neither read these nor free them into its pool.
    skin_unload();
    os_services_uninit();
}
