// Popup menus on the null host: size and placement, numbering and the digit
// keys, moves among entries and levels, choosing, closing and painting.
#include <algorithm>

#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/menu.h"

namespace {

struct menus : ui_fixture {
    window *win = nullptr;
    widget *targets[4] = {};
    void SetUp() override {
        ui_fixture::SetUp();
        win = make_window(1, rect(0, 0, 240, 320));
        for (u32 i = 0; i < 4; i++) targets[i] = make_child(70 + i, &win->w, rect(0, 300, 10, 310));
        ui_event_connect(&win->w, UI_EV_MENU_SHOWN, nullptr, record_value, 0);
    }
    // "more" (with the single entry "leaf") and "two".
    menu_item *two_level(menu_item **more) {
        menu_item *m = menu_item_create("root", nullptr, nullptr);
        *more = item("more", 0);
        menu_add_item(m, *more);
        menu_add_item(m, item("two", 1));
        menu_add_item(*more, item("leaf", 2));
        return m;
    }
    // An item whose click is recorded with tag 70 + n.
    menu_item *item(const char *text, int n) { return menu_item_create(text, targets[n], record_value); }
    static gfx_rect popup_rect(const menu_item *m) {
        gfx_rect r{};
        if (m->popup != nullptr) widget_get_rect(&m->popup->w, &r);
        return r;
    }
    std::vector<u32> chosen() const {
        std::vector<u32> out;
        for (const seen_event &e : seen())
            if (e.id == UI_EV_CLICK) out.push_back(e.widget_tag);
        return out;
    }
    std::vector<intptr_t> shown_events() const {
        std::vector<intptr_t> out;
        for (const seen_event &e : seen())
            if (e.id == UI_EV_MENU_SHOWN) out.push_back(e.value);
        return out;
    }
};

bool same(const gfx_rect &a, const gfx_rect &b) { return gfx_rect_equal(&a, &b); }

TEST_F(menus, popup_size_comes_from_the_texts_and_placement_from_the_direction) {
    menu_item *m = menu_item_create("root", nullptr, nullptr);
    menu_add_item(m, item("abc", 0));
    menu_add_item(m, item("abcdef", 1));
    menu_add_item(m, item("a", 2));
    struct {
        i32 direction;
        gfx_rect anchor, want;
    } cases[] = {
        {MENU_BELOW, {10, 100, 60, 120}, {10, 120, 83, 190}},
        {MENU_BELOW, {10, 250, 60, 270}, {10, 180, 83, 250}}, // no room below: above
        {MENU_BELOW, {200, 50, 230, 300}, {0, 0, 73, 70}},    // neither: the corner
        {MENU_ABOVE, {10, 100, 60, 120}, {10, 30, 83, 100}},
        {MENU_ABOVE, {200, 20, 230, 40}, {167, 40, 240, 110}},
        {MENU_LEFT, {100, 300, 150, 315}, {27, 250, 100, 320}},
        {MENU_LEFT, {20, 0, 200, 10}, {0, 0, 73, 70}},
        {MENU_RIGHT, {100, 10, 150, 30}, {151, 10, 223, 80}},
        {MENU_RIGHT, {200, 10, 230, 30}, {127, 10, 200, 80}},
    };
    for (auto &c : cases) {
        menu_set_direction(m, c.direction);
        ASSERT_EQ(0, menu_open_popup(m, &c.anchor, nullptr));
        gfx_rect got = popup_rect(m);
        EXPECT_TRUE(same(c.want, got)) << c.direction << " at " << c.anchor.left << "," << c.anchor.top << ": "
                                       << got.left << "," << got.top << "," << got.right << "," << got.bottom;
        menu_close(m);
        EXPECT_EQ(nullptr, m->popup);
    }
    // A font sets the metrics: size 12 gives 7-pixel characters and 20-pixel rows.
    font_desc *f = font_create(18, nullptr, "song");
    menu_item_set_font(m, f);
    menu_set_direction(m, MENU_BELOW);
    menu_open_popup(m, ptr_rect(0, 0, 10, 10), nullptr);
    EXPECT_EQ(10 * 9 + 10, m->popup->w.width); // 18 / 2 + 1 = 10 per byte
    EXPECT_EQ(3 * 30 + 10, m->popup->w.height);
    gfx_free(f);
    menu_free(m);
}

// A root menu given bounds keeps every popup inside them: opened above a
// key row, its sub-menu moves up rather than cover the row (without bounds
// it runs down to the screen's edge); the corner is the bounds' corner.
TEST_F(menus, bounds_keep_the_root_and_its_sub_menus_inside_them) {
    menu_item *more = nullptr;
    menu_item *m = two_level(&more);
    menu_add_item(more, item("b", 3));
    menu_add_item(more, item("c", 0));
    menu_add_item(more, item("d", 1));
    const gfx_rect keys{0, 290, 40, 320}; // the key the menu opens above
    struct {
        bool bounded;
        i32 sub_top, sub_bottom;
    } cases[] = {{false, 230, 320}, {true, 200, 290}};
    for (auto &c : cases) {
        const gfx_rect area{0, 22, 240, 290};
        menu_set_bounds(m, c.bounded ? &area : nullptr);
        menu_set_direction(m, MENU_ABOVE);
        window_open_menu(win, m, &keys);
        EXPECT_EQ(290, popup_rect(m).bottom);
        key(39); // "more" opens its four entries beside itself
        ASSERT_NE(nullptr, more->popup);
        gfx_rect sub = popup_rect(more);
        EXPECT_EQ(90, sub.bottom - sub.top);
        EXPECT_EQ(c.sub_bottom, sub.bottom) << c.bounded;
        EXPECT_EQ(c.sub_top, sub.top) << c.bounded;
        window_close_menu(win);
    }
    // Too tall for its bounds above and below the anchor: the bounds' corner.
    const gfx_rect low{0, 260, 240, 300};
    menu_set_bounds(m, &low);
    menu_set_direction(m, MENU_ABOVE);
    ASSERT_EQ(0, menu_open_popup(m, &keys, nullptr));
    EXPECT_TRUE(same(gfx_rect{0, 260, 59, 310}, popup_rect(m)));
    menu_close(m);
    menu_free(m);
}

TEST_F(menus, hidden_items_count_for_width_only_and_digits_choose_the_shown_ones) {
    menu_item *m = menu_item_create("root", nullptr, nullptr);
    menu_set_flags(m, MENU_FLAG_NUMBERED);
    menu_item *hidden = item("abcdefghij", 1);
    menu_add_item(m, item("a", 0));
    menu_add_item(m, hidden);
    menu_add_item(m, item("b", 2));
    menu_add_item(m, item("c", 3));
    menu_item_set_visible(hidden, 0);
    window_open_menu(win, m, ptr_rect(0, 0, 10, 10));
    EXPECT_EQ(7 * 13 + 10, m->popup->w.width);
    EXPECT_EQ(3 * 20 + 10, m->popup->w.height);
    EXPECT_EQ(3u, widget_child_count(&m->popup->w));
    EXPECT_EQ(nullptr, hidden->entry);
    EXPECT_EQ(nullptr, hidden->prefix);
    EXPECT_STREQ("3.", menu_get_item(m, 3)->prefix);
    key('3');
    EXPECT_EQ((std::vector<u32>{73}), chosen());
    EXPECT_FALSE(window_has_menu(win));
    EXPECT_EQ(nullptr, m->popup);
    EXPECT_EQ((std::vector<intptr_t>{1, 0}), shown_events());
    menu_free(m);
}

TEST_F(menus, keys_move_among_entries_and_levels_and_a_leaf_closes_everything) {
    menu_item *m = menu_item_create("root", nullptr, nullptr);
    menu_item *more = item("more", 0);
    menu_add_item(m, more);
    menu_add_item(m, item("other", 1));
    menu_item *deeper = item("deeper", 2);
    menu_add_item(more, deeper);
    menu_add_item(more, item("last", 3));
    menu_add_item(deeper, item("leaf", 0));
    window_open_menu(win, m, ptr_rect(0, 0, 10, 10));
    EXPECT_TRUE(widget_has_focus(more->entry));
    key(40);
    EXPECT_TRUE(widget_has_focus(menu_get_item(m, 1)->entry));
    key(40); // wraps
    EXPECT_TRUE(widget_has_focus(more->entry));
    key(39); // right: the sub-menu opens beside its entry with the focus on its first entry
    ASSERT_NE(nullptr, more->popup);
    EXPECT_EQ(more->popup, menu_deepest_popup(m));
    EXPECT_TRUE(widget_has_focus(deeper->entry));
    gfx_rect entry_screen;
    widget_get_screen_rect(more->entry, &entry_screen);
    EXPECT_EQ(entry_screen.right + 1, more->popup->w.x);
    key(38); // wraps upwards within the sub-menu
    EXPECT_TRUE(widget_has_focus(menu_get_item(more, 1)->entry));
    key(37); // left: only the sub-menu closes
    EXPECT_EQ(nullptr, more->popup);
    ASSERT_NE(nullptr, m->popup);
    key(39);
    key(39); // into "deeper", whose popup has a single entry
    ASSERT_NE(nullptr, deeper->popup);
    key(39); // a single entry: nothing
    EXPECT_EQ(deeper->popup, menu_deepest_popup(m));
    key(13); // Enter: the action key chooses the leaf
    EXPECT_EQ((std::vector<u32>{70}), chosen());
    EXPECT_EQ(nullptr, m->popup);
    EXPECT_EQ(nullptr, more->popup);
    EXPECT_EQ(nullptr, deeper->popup);
    EXPECT_FALSE(window_has_menu(win));
    EXPECT_EQ((std::vector<intptr_t>{1, 0}), shown_events());
    EXPECT_EQ(1, window_menu_choose(win));
    menu_free(m);
}

TEST_F(menus, soft_keys_choose_or_close_and_left_on_the_root_closes) {
    menu_item *m = menu_item_create("root", nullptr, nullptr);
    menu_add_item(m, item("one", 0));
    menu_add_item(m, item("two", 1));
    struct {
        u32 vk;
        std::vector<u32> chosen;
    } cases[] = {{112, {70}}, {113, {}}, {37, {}}};
    for (auto &c : cases) {
        seen().clear();
        window_open_menu(win, m, ptr_rect(0, 0, 10, 10));
        ASSERT_TRUE(window_has_menu(win));
        key(c.vk);
        EXPECT_EQ(c.chosen, chosen()) << c.vk;
        EXPECT_FALSE(window_has_menu(win)) << c.vk;
        EXPECT_EQ(nullptr, m->popup);
    }
    window_open_menu(win, m, ptr_rect(0, 0, 10, 10));
    key(40);
    seen().clear();
    EXPECT_EQ(0, window_menu_choose(win));
    EXPECT_EQ((std::vector<u32>{71}), chosen());
    menu_free(m);
}

TEST_F(menus, clicks_open_and_close_sub_menus_and_a_press_outside_only_closes) {
    widget *outside = make_child(9, &win->w, rect(100, 250, 200, 300));
    ui_event_connect(outside, UI_EV_CLICK, nullptr, record_mouse, 0);
    menu_item *more = nullptr;
    menu_item *m = two_level(&more);
    window_open_menu(win, m, ptr_rect(0, 0, 10, 10)); // popup at (0, 10)
    gfx_rect e;
    widget_get_screen_rect(more->entry, &e);
    click(e.left + 5, e.top + 5);
    ASSERT_NE(nullptr, more->popup);
    EXPECT_TRUE(window_has_menu(win));
    click(e.left + 5, e.top + 5); // the second click closes it
    EXPECT_EQ(nullptr, more->popup);
    EXPECT_NE(nullptr, m->popup);
    click(e.left + 5, e.top + 5);
    gfx_rect leaf;
    widget_get_screen_rect(menu_get_item(more, 0)->entry, &leaf);
    EXPECT_EQ(more->popup, menu_popup_at(m, leaf.left + 1, leaf.top + 1));
    EXPECT_EQ(m->popup, menu_popup_at(m, e.left, e.top));
    EXPECT_EQ(nullptr, menu_popup_at(m, 150, 280));
    click(150, 280);
    EXPECT_FALSE(window_has_menu(win));
    EXPECT_EQ(nullptr, m->popup);
    std::vector<u32> got = chosen();
    EXPECT_EQ(0, std::count(got.begin(), got.end(), 9u)); // the press only closed the menu
    click(150, 280);
    got = chosen();
    EXPECT_EQ(1, std::count(got.begin(), got.end(), 9u));
    menu_free(m);
}

TEST_F(menus, popups_paint_over_their_window_with_the_focused_entry_white) {
    menu_item *more = nullptr;
    menu_item *m = two_level(&more);
    window_open_menu(win, m, ptr_rect(20, 20, 30, 30)); // popup at (20, 30)
    pump();
    EXPECT_EQ(MENU_POPUP_BORDER, frame_pixel(20, 30));
    EXPECT_EQ(MENU_POPUP_BORDER, frame_pixel(20 + m->popup->w.width - 1, 60));
    EXPECT_EQ(MENU_POPUP_INNER, frame_pixel(21, 31));
    EXPECT_EQ(MENU_POPUP_FILL, frame_pixel(22, 32));
    EXPECT_EQ(0xffffffffu, frame_pixel(27, 44));      // the focused entry
    EXPECT_EQ(MENU_POPUP_FILL, frame_pixel(27, 64));  // the other one
    i32 n = 20 / 3; // the arrow of "more" in its first column
    gfx_rect er;
    widget_get_screen_rect(more->entry, &er);
    EXPECT_EQ(MENU_TEXT_FOCUSED, frame_pixel(er.right - n, er.top + n));
    EXPECT_EQ(0xffffffffu, frame_pixel(er.right - n, er.top + n - 1));
    key(39);
    pump();
    ASSERT_NE(nullptr, more->popup);
    EXPECT_EQ(MENU_POPUP_BORDER, frame_pixel(more->popup->w.x, more->popup->w.y));
    gfx_rect leaf;
    widget_get_screen_rect(menu_get_item(more, 0)->entry, &leaf);
    EXPECT_EQ(0xffffffffu, frame_pixel(leaf.left + 3, leaf.top + 10)); // focused in its own popup
    // Closing through the window shows what lay beneath.
    window_close_menu(win);
    pump();
    EXPECT_EQ(WIDGET_DEFAULT_FILL, frame_pixel(22, 32));
    menu_free(m);
}

TEST_F(menus, a_menu_without_items_attaches_without_a_popup_and_the_window_frees_it) {
    menu_item *empty = menu_item_create("root", nullptr, nullptr);
    EXPECT_EQ(0, window_open_menu(win, empty, ptr_rect(0, 0, 10, 10)));
    EXPECT_TRUE(window_has_menu(win));
    EXPECT_EQ(nullptr, empty->popup);
    EXPECT_EQ((std::vector<intptr_t>{1}), shown_events());
    // Another menu replaces it: the window hears it close and open.
    menu_item *first = menu_item_create("root", nullptr, nullptr);
    menu_add_item(first, item("one", 0));
    window_open_menu(win, first, ptr_rect(0, 0, 10, 10));
    menu_item *second = menu_item_create("root", nullptr, nullptr);
    menu_add_item(second, item("two", 1));
    window_open_menu(win, second, ptr_rect(0, 0, 10, 10));
    EXPECT_EQ(nullptr, first->popup);
    EXPECT_EQ(second, win->menu);
    EXPECT_EQ((std::vector<intptr_t>{1, 0, 1, 0, 1}), shown_events());
    window_close_menu(win);
    menu_free(first);
    menu_free(second);
    // A menu left attached goes with its window.
    menu_item *m = menu_item_create("root", nullptr, nullptr);
    menu_add_item(m, item("one", 0));
    window_open_menu(win, m, ptr_rect(0, 0, 10, 10));
    window_destroy(win);
    menu_free(empty);
    // Shutting down with a menu open two levels deep: the manager destroys
    // the popups before their window.
    window *other = make_window(2, rect(0, 0, 240, 320));
    menu_item *deep = menu_item_create("root", nullptr, nullptr);
    menu_item *more = menu_item_create("more", nullptr, nullptr);
    menu_add_item(deep, more);
    menu_add_item(deep, menu_item_create("two", nullptr, nullptr));
    menu_add_item(more, menu_item_create("leaf", nullptr, nullptr));
    window_open_menu(other, deep, ptr_rect(0, 0, 10, 10));
    key(39);
    ASSERT_NE(nullptr, more->popup);
    EXPECT_EQ(1, menu_add_item(nullptr, nullptr));
    EXPECT_EQ(nullptr, menu_get_item(nullptr, 0));
}

} // namespace
