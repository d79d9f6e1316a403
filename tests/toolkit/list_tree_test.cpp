// The list and the tree on the null host: placement, selection and its
// colours, keys, clicks, scrolling, removal and relayout.
#include <algorithm>
#include <string>

#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/tree_widget.h"

namespace {

// Builders and a reader shared by the list tests. Rows hold as many cells as the list has columns
// (two by default), because list_add_row refuses a mismatch; a test that changes one count must
// change the other.
struct lists : ui_window_fixture {
    list_widget *make_list(gfx_rect r, u32 style = 0, i32 columns = 2) {
        list_widget *l = list_create(5, &win->w, &r, 1, style);
        EXPECT_NE(nullptr, l);
        for (i32 c = 0; c < columns; c++) list_add_column(l, 100, WIDGET_KIND_LABEL, c == 0 ? "han" : "");
        return l;
    }
    // A row of label cells, `height` pixels high.
    static widget *make_row(list_widget *l, u32 tag, i32 height = 20, i32 cells = 2) {
        widget *row = widget_create(tag, &l->w, ptr_rect(0, 0, 200, height), 1, 0, WIDGET_KIND_CONTAINER);
        // Cell tags derive from the row's: row 100 gets cells 1000 and 1001, with the texts "row
        // 100.0" and "row 100.1". Each cell is 100 wide, the width make_list gives a column.
        for (i32 c = 0; c < cells; c++) {
            std::string text = "row " + std::to_string(tag) + "." + std::to_string(c);
            label_create(tag * 10 + (u32)c, row, ptr_rect(c * 100, 0, c * 100 + 100, height), 1,
                         LABEL_STYLE_NO_BACKGROUND, text.c_str());
        }
        return row;
    }
    // Returns row indices, not tags, so the result reads directly as the scroll position: {3, 4,
    // 5} means the view starts at row 3.
    static std::vector<i32> shown_rows(const list_widget *l) {
        std::vector<i32> out;
        for (i32 i = 0; i < list_row_count(l); i++)
            if (widget_is_visible(list_get_row(l, i))) out.push_back(i);
        return out;
    }
    // Returns void because ASSERT_EQ leaves the enclosing function with a plain return. A failure
    // therefore stops only the filling; the calling test still runs on.
    static void fill(list_widget *l, int n, i32 height = 20) {
        for (int i = 0; i < n; i++) ASSERT_EQ(0, list_add_row(l, make_row(l, 100 + (u32)i, height)));
    }
};

// Two rows fit in 50 pixels in each style, since a third would end at 60 or lower. With both lines
// a row takes 22 pixels: line at 0, row from 1 to 20, line at 21, so the next row starts at 23.
TEST_F(lists, rows_fit_with_and_without_separators) {
    struct {
        u32 style;
        std::vector<i32> tops;
    } cases[] = {
        {0, {0, 20}},
        {LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW, {1, 23}},
        {LIST_STYLE_LINE_BELOW, {0, 21}},
    };
    for (auto &c : cases) {
        list_widget *l = make_list(rect(0, 0, 200, 50), c.style);
        fill(l, 4);
        EXPECT_EQ((std::vector<i32>{0, 1}), shown_rows(l)) << c.style;
        EXPECT_EQ(c.tops[0], list_get_row(l, 0)->y);
        EXPECT_EQ(c.tops[1], list_get_row(l, 1)->y);
        EXPECT_EQ(200, list_get_row(l, 0)->width);
        // A row outside the view reports an empty rectangle, so code that reads a row's position
        // must first know that it is shown.
        gfx_rect hidden;
        widget_get_rect(list_get_row(l, 3), &hidden);
        EXPECT_TRUE(gfx_rect_is_empty(&hidden));
        // Each case builds its own list in the same window with the same tag, so the old one has
        // to go before the next.
        widget_destroy(&l->w);
    }
}

TEST_F(lists, first_row_is_selected_at_once_with_the_selected_colours) {
    list_widget *l = make_list(rect(0, 0, 200, 100));
    fill(l, 3);
    EXPECT_EQ(0, list_get_selected_index(l));
    EXPECT_EQ(list_get_row(l, 0), list_get_selected_row(l));
    widget *sel = list_get_cell(l, 0, 1);
    widget *other = list_get_cell(l, 2, 0);
    EXPECT_EQ(LIST_SELECTED_TEXT, sel->text_colour);
    EXPECT_EQ(LIST_SELECTED_BACK, sel->background_colour);
    EXPECT_EQ(0xff000000u, other->text_colour);
    EXPECT_EQ(0xffffffffu, other->background_colour);
    // One past the end in either direction, row 3 of three and column 2 of two, gives null.
    EXPECT_EQ(nullptr, list_get_cell(l, 3, 0));
    EXPECT_EQ(nullptr, list_get_cell(l, 0, 2));
    // A row whose cells do not match the columns is refused.
    widget *odd = make_row(l, 9, 20, 3);
    EXPECT_EQ(1, list_add_row(l, odd));
    EXPECT_EQ(3, list_row_count(l));
}

TEST_F(lists, clicking_any_cell_selects_and_focuses_its_row) {
    list_widget *l = make_list(rect(0, 0, 200, 100));
    fill(l, 3);
    // Rows are 20 high, so y 45 falls in row 2 (40 to 60), and x 150 falls in the column that
    // starts at 100.
    click(150, 45); // second cell of the third row
    EXPECT_EQ(2, list_get_selected_index(l));
    EXPECT_TRUE(widget_has_focus(list_get_row(l, 2)));
    EXPECT_EQ(LIST_SELECTED_BACK, list_get_cell(l, 2, 0)->background_colour);
    EXPECT_EQ(0xffffffffu, list_get_cell(l, 0, 0)->background_colour);
}

TEST_F(lists, keys_move_the_selection_and_wrap_around_both_ends) {
    list_widget *l = make_list(rect(0, 0, 200, 60)); // three rows a page
    fill(l, 7);
    widget_set_focus(&l->w); // the selected row takes it
    EXPECT_TRUE(widget_has_focus(list_get_row(l, 0)));
    key(38); // up on the first: the last row and the last page
    EXPECT_EQ(6, list_get_selected_index(l));
    EXPECT_EQ((std::vector<i32>{4, 5, 6}), shown_rows(l));
    EXPECT_TRUE(widget_has_focus(list_get_row(l, 6)));
    key(40); // down on the last: the first row
    EXPECT_EQ(0, list_get_selected_index(l));
    EXPECT_EQ((std::vector<i32>{0, 1, 2}), shown_rows(l));
    // Rows 1 and 2 are already in view, so only the third press scrolls, and by a single row: the
    // view goes from 0-2 to 1-3.
    for (int i = 0; i < 3; i++) key(40);
    EXPECT_EQ(3, list_get_selected_index(l));
    EXPECT_EQ((std::vector<i32>{1, 2, 3}), shown_rows(l));
    // Going up, rows 2 and 1 are still in view; the last press reaches row 0 and scrolls back by
    // one.
    key(38);
    key(38);
    key(38);
    EXPECT_EQ(0, list_get_selected_index(l));
    EXPECT_EQ((std::vector<i32>{0, 1, 2}), shown_rows(l));
}

TEST_F(lists, selecting_a_hidden_row_scrolls_it_to_the_bottom_of_the_view) {
    list_widget *l = make_list(rect(0, 0, 200, 60));
    fill(l, 7);
    // Row 5 becomes the last of the three that fit, so the view starts at 5 - 2 = 3.
    EXPECT_EQ(0, list_select_index(l, 5));
    EXPECT_EQ((std::vector<i32>{3, 4, 5}), shown_rows(l));
    EXPECT_EQ(5, list_get_selected_index(l));
    // Row 1 cannot be at the bottom of a full page, so the view starts at row 0 and shows row 2 as
    // well.
    EXPECT_EQ(0, list_select_row(l, list_get_row(l, 1)));
    EXPECT_EQ((std::vector<i32>{0, 1, 2}), shown_rows(l));
    // Seven rows end at index 6; an index past them is refused with 1.
    EXPECT_EQ(1, list_select_index(l, 7));
}

TEST_F(lists, removing_rows_moves_the_selection_to_a_neighbour) {
    list_widget *l = make_list(rect(0, 0, 200, 100));
    fill(l, 3);
    widget *second = list_get_row(l, 1);
    widget_set_focus(list_get_row(l, 0));
    EXPECT_EQ(0, list_remove_row(l, list_get_row(l, 0)));
    EXPECT_EQ(second, list_get_selected_row(l)); // the row that followed
    EXPECT_TRUE(widget_has_focus(second));
    // Two rows are left, so index 1 is the last. With no row after it, its removal has to fall
    // back to the one before.
    list_select_index(l, 1);
    EXPECT_EQ(0, list_remove_row(l, list_get_row(l, 1)));
    EXPECT_EQ(second, list_get_selected_row(l)); // the previous one
    EXPECT_EQ(0, list_remove_row(l, second));
    EXPECT_EQ(0, list_row_count(l));
    EXPECT_EQ(nullptr, list_get_selected_row(l));
    // A row that is no longer in the list is refused with 1.
    EXPECT_EQ(1, list_remove_row(l, second));
}

TEST_F(lists, empty_one_row_and_oversized_lists_never_spin) {
    list_widget *l = make_list(rect(0, 0, 200, 50));
    ASSERT_EQ(0, list_attach_scrollbar(l, 0, LIST_SCROLLBAR_STYLE));
    // A list takes one scrollbar; a second attach is refused and the first stays in l->bar.
    EXPECT_EQ(1, list_attach_scrollbar(l, 0, LIST_SCROLLBAR_STYLE));
    i32 s = -1, e = -1;
    scrollbar_get_range(l->bar, &s, &e);
    EXPECT_EQ(0, s);
    EXPECT_EQ(99, e);
    // With no rows, moving and scrolling report 1, while rearranging still counts as done and
    // returns 0.
    EXPECT_EQ(1, list_next_row(l));
    EXPECT_EQ(1, list_previous_row(l));
    EXPECT_EQ(1, list_select_index(l, 0));
    EXPECT_EQ(0, list_rearrange(l));
    EXPECT_EQ(1, list_on_scroll(&l->w, SCROLL_PAGE_FORWARD));
    // Rows taller than the list never show: every "until shown" loop ends.
    fill(l, 1, 80);
    EXPECT_EQ(0, list_rearrange(l));
    // With a single row a move still returns 0, unlike on the empty list, even though that row is
    // 80 high in a list of 50 and cannot be shown.
    EXPECT_EQ(0, list_next_row(l));
    EXPECT_EQ(0, list_previous_row(l));
    // Makes three rows. Numbering starts at 100 on each call, so two rows now share tag 100; that
    // does no harm here, as the test reaches rows by index.
    fill(l, 2, 80);
    EXPECT_EQ(0, list_select_index(l, 2));
    EXPECT_EQ(0, list_previous_row(l));
    EXPECT_EQ(0, list_rearrange(l));
    EXPECT_TRUE(shown_rows(l).empty());
}

TEST_F(lists, scrollbar_range_follows_the_shown_rows_and_pages) {
    list_widget *l = make_list(rect(0, 0, 200, 100));
    ASSERT_EQ(0, list_attach_scrollbar(l, 0, LIST_SCROLLBAR_STYLE));
    fill(l, 10);
    EXPECT_EQ(193, list_get_row(l, 0)->width); // seven pixels for the bar
    EXPECT_EQ(193, l->bar->w.x);
    // The bar's range is in hundredths of the content. Five of ten rows fit, so it starts as 0 to
    // 50, and one row's share is 10.
    auto range = [&] {
        i32 s = 0, e = 0;
        scrollbar_get_range(l->bar, &s, &e);
        return std::vector<i32>{s, e};
    };
    EXPECT_EQ((std::vector<i32>{0, 50}), range());
    struct {
        i32 request;
        i32 first;
    } steps[] = {
        {SCROLL_PAGE_FORWARD, 4}, // (50 - 10) * 10 / 100
        {SCROLL_PAGE_FORWARD, 5}, // 10 - 10 * 50 / 100
        {20, 5},                  // at the end a drag down does nothing
        {-20, 4},
        {5, 4}, // within one row's share
        {SCROLL_PAGE_BACK, 1}, // 10 * (10 + 80 - 90) / 100 + 1
        {SCROLL_PAGE_BACK, 0},
    };
    // The steps build on each other, each starting from the row where the last one stopped. A drag
    // beyond one row's share moves a single row, so -20 goes from 5 to 4 and not to 3.
    for (auto &st : steps) {
        list_on_scroll(&l->w, st.request);
        EXPECT_EQ(st.first, l->first) << st.request;
        EXPECT_EQ(st.first, shown_rows(l).front()) << st.request;
    }
    // The focused row scrolled out: the first shown row takes focus and selection.
    widget_set_focus(list_get_row(l, 0));
    // The view starts at row 0 again after the steps, so this page leaves row 0 behind and row 4
    // becomes the first shown.
    list_on_scroll(&l->w, SCROLL_PAGE_FORWARD);
    EXPECT_EQ(l->first, list_get_selected_index(l));
    EXPECT_TRUE(widget_has_focus(list_get_row(l, l->first)));
    // Dragging the thumb scrolls row by row as it passes each row's share.
    list_arrange(l, 0);
    pump();
    // x 196 lies in the bar (193 to 200) and y 25 on its thumb, which covers 0 to 50, so the press
    // starts a drag rather than a page.
    host_null_mouse(HOST_WM_LBUTTONDOWN, 196, 25);
    host_null_mouse(HOST_WM_MOUSEMOVE, 196, 45);
    pump();
    // The pointer went 20 past the press at 25, more than a row's share of 10. The list moves one
    // row and the anchor moves by that share, to 35.
    EXPECT_EQ(1, l->first);
    host_null_mouse(HOST_WM_MOUSEMOVE, 196, 50); // 15 past the anchor, which moved with the rows
    pump();
    EXPECT_EQ(2, l->first);
    host_null_mouse(HOST_WM_MOUSEMOVE, 196, 52);
    pump();
    // The second row moved the anchor to 45, and 52 is only 7 past it.
    EXPECT_EQ(2, l->first); // within one row's share
    // Two rows put the thumb at 20, and the 7 left over are added while the button is down. The
    // release drops them, and the thumb snaps back to 20.
    EXPECT_EQ(27, l->bar->shown_start); // the thumb stays under the pointer
    host_null_mouse(HOST_WM_LBUTTONUP, 196, 52);
    pump();
    EXPECT_EQ(20, l->bar->shown_start);
    // A click on the track below the thumb pages forward too.
    l->first = 0;
    list_arrange(l, 0);
    pump();
    // The thumb covers 0 to 50, so 90 is on the track below it. The result is the same row 4 as
    // SCROLL_PAGE_FORWARD from the top.
    click(196, 90);
    EXPECT_EQ(4, l->first);
}

TEST_F(lists, separators_are_drawn_above_and_below_each_row) {
    list_widget *l = make_list(rect(0, 0, 200, 100), LIST_STYLE_LINE_ABOVE | LIST_STYLE_LINE_BELOW);
    fill(l, 2);
    pump();
    // Each row takes 22 pixels with its two lines: the first has them at 0 and 21, the second at
    // 22 and 43.
    EXPECT_EQ(LIST_LINE_ABOVE, frame_pixel(50, 0));
    EXPECT_EQ(LIST_LINE_BELOW, frame_pixel(50, 21));
    EXPECT_EQ(LIST_LINE_ABOVE, frame_pixel(50, 22));
    EXPECT_EQ(LIST_LINE_BELOW, frame_pixel(50, 43));
}

// A relayout gives the list a new height and keeps the selection in view.
i32 list_layout(void *arg, const gfx_rect *, gfx_rect *r) {
    *r = *static_cast<const gfx_rect *>(arg);
    // The rectangle comes entirely from the argument and the one passed in is ignored, so the test
    // alone decides the new size.
    return 0;
}

TEST_F(lists, relayout_rearranges_until_the_selection_shows) {
    list_widget *l = make_list(rect(0, 0, 200, 100));
    fill(l, 8);
    // Row 4 is the last that fits in 100 pixels, so selecting it does not scroll; the later move
    // of the view comes from the relayout alone.
    list_select_index(l, 4);
    EXPECT_EQ((std::vector<i32>{0, 1, 2, 3, 4}), shown_rows(l));
    widget_set_layout_handler(&l->w, list_layout);
    gfx_rect smaller = {0, 0, 200, 40};
    // &smaller reaches list_layout as its argument. Only two rows fit in 40 pixels, and starting
    // at row 0 would hide the selected row 4, so the view moves to rows 3 and 4.
    widget_relayout(&l->w, &smaller, ptr_rect(0, 0, 240, 320));
    EXPECT_EQ((std::vector<i32>{3, 4}), shown_rows(l));
}

TEST_F(lists, a_growing_cell_grows_its_row) {
    list_widget *l = make_list(rect(0, 0, 200, 100));
    fill(l, 4);
    widget *cell = list_get_cell(l, 0, 1);
    // Only the cell is resized. Its row follows from 20 to 35 and the next row moves down to 35,
    // with no call to rearrange the list.
    widget_set_size(cell, {100, 35});
    EXPECT_EQ(35, list_get_row(l, 0)->height);
    EXPECT_EQ(35, list_get_row(l, 1)->y);
}

// ---- tree ----

struct trees : ui_window_fixture {
    tree_widget *make_tree(gfx_rect r, u32 style = 0) {
        tree_widget *t = tree_create(5, &win->w, &r, 1, style);
        EXPECT_NE(nullptr, t);
        return t;
    }
    // Every node is a widget child of the tree itself, however deep it sits; the branch it belongs
    // to is known only through the parent given to tree_add_node. Pass &t->w as parent for a top
    // node.
    static widget *node(tree_widget *t, widget *parent, u32 tag, i32 height = 20) {
        widget *n = widget_create(tag, &t->w, ptr_rect(0, 0, 150, height), 1, 0, WIDGET_KIND_CONTAINER);
        EXPECT_EQ(0, tree_add_node(t, parent, n));
        return n;
    }
    // Returns the tags of the visible nodes from top to bottom. The children are a flat list that
    // says nothing about display order, so they are sorted by y; the scrollbar is a child too and
    // is left out.
    static std::vector<u32> shown(const tree_widget *t) {
        std::vector<std::pair<i32, u32>> at;
        for (widget *k : *t->w.children)
            if (k->visible == 1 && k->kind != WIDGET_KIND_SCROLLBAR) at.push_back({k->y, k->tag});
        std::sort(at.begin(), at.end());
        std::vector<u32> out;
        for (auto &p : at) out.push_back(p.second);
        return out;
    }
};

TEST_F(trees, expanded_branches_are_placed_in_display_order_with_indent) {
    tree_widget *t = make_tree(rect(0, 0, 200, 300));
    widget *a = node(t, &t->w, 1);
    widget *a1 = node(t, a, 11);
    widget *a2 = node(t, a, 12);
    widget *a21 = node(t, a2, 121);
    node(t, &t->w, 2);
    EXPECT_EQ((std::vector<u32>{1, 2}), shown(t)); // a child under a collapsed node stays hidden
    EXPECT_FALSE(widget_is_visible(a1));
    click(10, 5); // a node click toggles, selects and focuses
    EXPECT_EQ(1, tree_is_expanded(t, a));
    EXPECT_EQ((std::vector<u32>{1, 11, 12, 2}), shown(t));
    EXPECT_EQ(10, a1->x);
    EXPECT_EQ(a, tree_get_selected(t));
    EXPECT_TRUE(widget_has_focus(a));
    // Down walks the nodes as displayed, going from 1 into its open branch: 11, then 12.
    key(40);
    key(40);
    EXPECT_EQ(a2, tree_get_selected(t));
    key(UI_KEY_ACTION); // the action key toggles the selected node
    EXPECT_EQ((std::vector<u32>{1, 11, 12, 121, 2}), shown(t));
    // The indent is 10 pixels a level, so a node two levels down is at 20. Nodes 1, 11 and 12 lie
    // above it, which gives y 60.
    EXPECT_EQ(20, a21->x);
    EXPECT_EQ(60, a21->y);
    key(40);
    key(40);
    EXPECT_EQ(2u, tree_get_selected(t)->tag);
    widget *before = tree_get_selected(t);
    // Unlike the list, the tree does not wrap: the move returns 1 and the selection stays.
    EXPECT_EQ(1, tree_next_node(t)); // down on the last node
    EXPECT_EQ(before, tree_get_selected(t));
    EXPECT_EQ(1, tree_toggle_selected(t)); // a node without children
    EXPECT_EQ((std::vector<u32>{1, 11, 12, 121, 2}), shown(t));
    key(38);
    EXPECT_EQ(a21, tree_get_selected(t)); // up descends into the expanded branch
    // Only direct children count: 11 and 12, not 121 below them.
    EXPECT_EQ(2, tree_child_count(t, a));
    EXPECT_EQ(2, tree_child_count(t, &t->w));
    EXPECT_EQ(a2, tree_get_child(t, a, 1));
    EXPECT_EQ(nullptr, tree_get_child(t, a, 2));
    // -1 marks a widget that is not a node of this tree, as distinct from 0 for a collapsed node.
    EXPECT_EQ(-1, tree_is_expanded(t, &win->w));
    EXPECT_EQ(1, tree_add_node(t, &win->w, widget_create(9, &t->w, ptr_rect(0, 0, 10, 10), 1, 0, 256)));
}

TEST_F(trees, with_a_style_expanding_one_top_node_collapses_the_others) {
    tree_widget *t = make_tree(rect(0, 0, 200, 300), TREE_STYLE_LINE_BELOW);
    widget *a = node(t, &t->w, 1);
    node(t, a, 11);
    widget *b = node(t, &t->w, 2);
    node(t, b, 21);
    click(10, 5);
    EXPECT_EQ((std::vector<u32>{1, 11, 2}), shown(t));
    // Three shown nodes of 20 pixels; the style adds nothing to the height here.
    EXPECT_EQ(60, t->content_height);
    // b is at 40 while the first branch is open, so its position is read rather than written as a
    // number. The click then closes that branch, and b moves up.
    click(10, b->y + 5);
    EXPECT_EQ(0, tree_is_expanded(t, a));
    EXPECT_EQ(1, tree_is_expanded(t, b));
    EXPECT_EQ((std::vector<u32>{1, 2, 21}), shown(t));
}

TEST_F(trees, content_that_fits_shows_from_the_top_without_scrollbar) {
    tree_widget *t = make_tree(rect(0, 0, 200, 100));
    widget *a = node(t, &t->w, 1);
    // Tags 10 to 15 under node 1; with node 2 the open tree has eight nodes, 160 pixels.
    for (u32 i = 0; i < 6; i++) node(t, a, 10 + i);
    node(t, &t->w, 2);
    tree_select(t, a);
    tree_toggle_selected(t); // 8 nodes of 20 in 100 pixels
    ASSERT_NE(nullptr, t->bar);
    EXPECT_TRUE(widget_is_visible(&t->bar->w));
    EXPECT_EQ(193, t->bar->w.x);
    EXPECT_EQ(7, t->bar->w.width);
    i32 s = 0, e = 0;
    scrollbar_get_range(t->bar, &s, &e);
    EXPECT_EQ(0, s);
    EXPECT_EQ(62, e); // 100 of 160
    // Five nodes fit, so the last page starts at the fourth of eight, tag 12. That puts the bar's
    // start at 60 of 160, or 37 after rounding down.
    tree_on_scroll(&t->w, SCROLL_PAGE_FORWARD); // the last page
    EXPECT_EQ((std::vector<u32>{12, 13, 14, 15, 2}), shown(t));
    EXPECT_EQ(12u, tree_get_selected(t)->tag); // the selection scrolled out
    scrollbar_get_range(t->bar, &s, &e);
    EXPECT_EQ(37, s);
    EXPECT_EQ(100, e);
    tree_on_scroll(&t->w, SCROLL_PAGE_BACK);
    EXPECT_EQ(1u, tree_get_first_shown(t)->tag);
    tree_on_scroll(&t->w, -50); // a drag up by more than 98 / 8, at the top
    EXPECT_EQ(1u, tree_get_first_shown(t)->tag);
    // A drag moves one node however far it goes: 50 is about four shares, yet the view only goes
    // from 1 to 10.
    tree_on_scroll(&t->w, 50);
    EXPECT_EQ(10u, tree_get_first_shown(t)->tag);
    tree_on_scroll(&t->w, 12); // within 98 / 8
    EXPECT_EQ(10u, tree_get_first_shown(t)->tag);
    // 98 / 8 is 12 in whole numbers; a drag of 12 is ignored and one of 13 moves a node.
    tree_on_scroll(&t->w, -13);
    EXPECT_EQ(1u, tree_get_first_shown(t)->tag);
    // Collapsing brings everything back in view from the first node.
    click(10, 5);
    EXPECT_EQ(0, tree_is_expanded(t, a));
    EXPECT_EQ((std::vector<u32>{1, 2}), shown(t));
    // The bar is hidden and not removed: t->bar is still used after everything fits.
    EXPECT_FALSE(widget_is_visible(&t->bar->w));
}

TEST_F(trees, resizing_keeps_the_scrollbar_along_the_right_edge) {
    tree_widget *t = make_tree(rect(0, 0, 200, 50));
    for (u32 i = 0; i < 5; i++) node(t, &t->w, 1 + i);
    ASSERT_NE(nullptr, t->bar);
    // The bar keeps its width of 7, so it moves to 180 - 7 = 173 and takes the new height. Three
    // nodes end at 60; a fourth would need 80.
    widget_set_size(&t->w, {180, 70});
    EXPECT_EQ(173, t->bar->w.x);
    EXPECT_EQ(7, t->bar->w.width);
    EXPECT_EQ(70, t->bar->w.height);
    EXPECT_EQ((std::vector<u32>{1, 2, 3}), shown(t));
}

TEST_F(trees, removing_nodes_selects_a_neighbour_or_the_parent) {
    tree_widget *t = make_tree(rect(0, 0, 200, 300));
    widget *a = node(t, &t->w, 1);
    widget *only = node(t, a, 11);
    widget *b = node(t, &t->w, 2);
    widget *c = node(t, &t->w, 3);
    click(10, 5);
    tree_select(t, only);
    // An only child has no neighbour, so its parent is selected, and having no children left the
    // parent counts as collapsed.
    EXPECT_EQ(0, tree_remove_node(t, only));
    EXPECT_EQ(a, tree_get_selected(t));
    EXPECT_EQ(0, tree_is_expanded(t, a));
    EXPECT_EQ(0, tree_child_count(t, a));
    tree_select(t, c);
    EXPECT_EQ(0, tree_remove_node(t, c)); // the last: the previous one
    EXPECT_EQ(b, tree_get_selected(t));
    // Removing a node above the selection keeps the selection but closes the gap: b moves up to 0.
    EXPECT_EQ(0, tree_remove_node(t, a)); // not selected: the selection stays
    EXPECT_EQ(b, tree_get_selected(t));
    EXPECT_EQ((std::vector<u32>{2}), shown(t));
    EXPECT_EQ(0, b->y);
    EXPECT_EQ(0, tree_remove_node(t, b));
    EXPECT_EQ(nullptr, tree_get_selected(t));
    EXPECT_EQ(nullptr, tree_get_first_shown(t));
    // The window is not a node of the tree, so it is refused with 1, even when the tree is empty.
    EXPECT_EQ(1, tree_remove_node(t, &win->w));
}

} // namespace
