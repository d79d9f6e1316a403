// Page layout: boxes stacked in document order, items flowing on lines with
// their paddings, wrapping, centring, check boxes on lines of their own, images
// at the right edge, expanding and collapsing, and the slider's share.
#include <string>

#include "tests/toolkit/golden_compare.h"
#include "tests/toolkit/toolkit_test_support.h"
#include "toolkit/page_fixture.h"

namespace {

using layout = page_fixture;

// The bitmap is not freed here because the returned image is built around it. Tests hand the
// result to an item and do not free it themselves.
gfx_image *solid_image(i32 w, i32 h) {
    bitmap *bm = bitmap_create(w, h, 32, 5);
    bitmap_fill_colour(bm, 0xff2060c0, nullptr);
    return gfx_image_wrap(bm, GFX_IMAGE_KIND_FILE, GFX_IMAGE_SOURCE);
}

TEST_F(layout, long_text_wraps_inside_the_paddings_and_boxes_stack) {
    std::string words;
    // About 150 characters, enough to fill more than three lines at this page width.
    for (int i = 0; i < 30; i++) words += "word ";
    show("<minihtml><element><text>" + words + "</text></element><element><text>next</text></element></minihtml>");
    // For a page 240 wide the slider takes 12, which leaves a view of 228.
    const i32 view = minihtml_view_width(page);
    EXPECT_EQ(240 - minihtml_slider_width(240), view);
    auto it = items();
    ASSERT_EQ(2u, it.size());
    EXPECT_EQ(MINIHTML_PAD_H, it[0]->inner.left);
    EXPECT_EQ(view - MINIHTML_PAD_H, it[0]->inner.right);
    EXPECT_GT(it[0]->inner.bottom - it[0]->inner.top, 3 * (it[1]->inner.bottom - it[1]->inner.top));
    auto b = boxes();
    EXPECT_EQ(0, b[0]->rect.top);
    // Bottom edges are exclusive, so stacked boxes share a coordinate with no gap, and the last
    // bottom edge is the content height.
    EXPECT_EQ(b[0]->rect.bottom, b[1]->rect.top);
    EXPECT_EQ(view, b[0]->rect.right);
    EXPECT_EQ((u32)b[1]->rect.bottom, doc()->content_height);
}

TEST_F(layout, a_short_text_is_centred_on_a_tall_images_line) {
    show("<minihtml><element><img/><text>hi</text></element></minihtml>");
    auto it = items();
    ASSERT_EQ(2u, it.size());
    // The markup names no picture, so the test supplies one and lays the page out again; the first
    // layout ran without its size.
    it[0]->image = solid_image(40, 60);
    minihtml_layout(page, nullptr);
    EXPECT_EQ(gfx_rect({MINIHTML_PAD_H, MINIHTML_PAD_V, MINIHTML_PAD_H + 40, MINIHTML_PAD_V + 60}).top, it[0]->inner.top);
    EXPECT_EQ(MINIHTML_PAD_H + 40 + MINIHTML_PAD_H, it[1]->inner.left); // to the right, after its padding
    i32 image_mid = (it[0]->rect.top + it[0]->rect.bottom) / 2;
    i32 text_mid = (it[1]->rect.top + it[1]->rect.bottom) / 2;
    // Halving whole numbers can put the two middles one pixel apart when the heights differ in
    // parity.
    EXPECT_LE(std::abs(image_mid - text_mid), 1);
}

TEST_F(layout, check_boxes_take_lines_of_their_own) {
    show("<minihtml><element><link><text>a</text></link><checkbox><text>pick</text></checkbox>"
         "<link><text>b</text></link><link><text>c</text></link></element></minihtml>");
    auto it = items();
    ASSERT_EQ(4u, it.size());
    // Unlike the links, the check box spans the full view from 0 to its right edge, so nothing can
    // share its line before or after it.
    EXPECT_GE(it[1]->rect.top, it[0]->rect.bottom);
    EXPECT_EQ(0, it[1]->rect.left);
    EXPECT_EQ(minihtml_view_width(page), it[1]->rect.right);
    EXPECT_GE(it[2]->rect.top, it[1]->rect.bottom); // the link after it starts a new line
    EXPECT_EQ(it[2]->rect.top, it[3]->rect.top);    // and the next one shares that line
    // Item rectangles include their paddings, so neighbours on a line touch exactly.
    EXPECT_EQ(it[2]->rect.right, it[3]->rect.left);
}

// An underlined link too long for one line is underlined under each of its
// lines (as its font draws it), not once under the whole block.
TEST_F(layout, a_wrapped_underlined_link_is_underlined_on_each_line) {
    show("<minihtml><element><link underline=\"1\"><text>下载"
         " the whole concert recording in three parts</text></link></element></minihtml>");
    auto it = items();
    ASSERT_EQ(1u, it.size());
    // Guards the picture comparison: text that fitted on one line could not show an underline for
    // each line.
    ASSERT_GT(it[0]->inner.bottom - it[0]->inner.top, 24); // more than one line
    // The pump paints the page into the back buffer, which is what gets copied below.
    widget_invalidate(&page->w);
    pump();
    // Stops at the view width to leave the slider out of the picture, and goes two rows past the
    // item to catch anything drawn just under it.
    gfx_rect r{0, 0, minihtml_view_width(page), it[0]->rect.bottom + 2};
    gfx_size size = {r.right, r.bottom};
    gfx_image *picture = gfx_image_create_blank(&size, 32, GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE);
    ASSERT_NE(nullptr, picture);
    gfx_blit(picture, gfx_back_buffer(), nullptr, &r, 255, BLEND_COPY);
    expect_golden(picture->bmp, "toolkit-page-wrapped-link.png");
    gfx_image_free(picture);
}

TEST_F(layout, an_image_at_position_two_touches_the_right_padding) {
    show("<minihtml><element><img position=\"2\"/></element></minihtml>");
    minihtml_item *img = items()[0];
    img->image = solid_image(30, 20);
    minihtml_layout(page, nullptr);
    // Only the right edge is pinned; the picture keeps its width of 30, so its left edge follows
    // from that.
    EXPECT_EQ(minihtml_view_width(page) - MINIHTML_PAD_H, img->inner.right);
    EXPECT_EQ(30, img->inner.right - img->inner.left);
}

TEST_F(layout, expanding_opens_only_direct_children_and_collapsing_closes_the_gap) {
    show("<minihtml>"
         "<element><text>A</text><element><text>a1</text><element><text>a1x</text></element></element>"
         "<element><text>a2</text></element></element>"
         "<element><text>B</text><element><text>b1</text></element></element>"
         "<element><text>end</text></element></minihtml>");
    auto b = boxes();
    // Boxes are listed parent first, then children, in document order, whether or not they are
    // open.
    ASSERT_EQ(7u, b.size()); // A a1 a1x a2 B b1 end
    minihtml_box *A = b[0], *a1 = b[1], *a1x = b[2], *a2 = b[3], *B = b[4], *b1 = b[5], *end = b[6];
    // Closed children take no height, so A meets B directly.
    EXPECT_EQ(A->rect.bottom, B->rect.top);
    // The height of a box with one line of text, used as the unit for the last check.
    const i32 h = A->rect.bottom - A->rect.top;

    minihtml_toggle_box(A, page);
    EXPECT_TRUE(a1->expanded && a2->expanded);
    // Opening A reaches its own children only; the grandchild waits until a1 is opened.
    EXPECT_FALSE(a1x->expanded);
    EXPECT_EQ(A->rect.bottom, a1->rect.top);
    EXPECT_EQ(a1->rect.bottom, a2->rect.top);
    EXPECT_EQ(a2->rect.bottom, B->rect.top);

    minihtml_toggle_box(B, page); // an accordion: A's children close
    EXPECT_FALSE(a1->expanded || a2->expanded);
    EXPECT_TRUE(b1->expanded);
    EXPECT_EQ(A->rect.bottom, B->rect.top);
    EXPECT_EQ(B->rect.bottom, b1->rect.top);
    EXPECT_EQ(b1->rect.bottom, end->rect.top);

    minihtml_toggle_box(B, page);
    EXPECT_FALSE(b1->expanded);
    EXPECT_EQ(B->rect.bottom, end->rect.top);
    // With everything closed again, three one-line boxes remain: A, B and end.
    EXPECT_EQ(3 * h, end->rect.bottom);
}

TEST_F(layout, a_short_document_has_no_scroll_and_the_slider_spans_the_page) {
    show("<minihtml><element><text>short</text></element></minihtml>");
    EXPECT_EQ(0u, doc()->scroll);
    // The total never falls below the visible height, so a short page gives a thumb as long as the
    // whole 320-pixel track.
    EXPECT_EQ(320, page->slider->total);
    EXPECT_EQ(320, page->slider->visible);
    EXPECT_EQ(320, page->slider->thumb_length);
}

TEST_F(layout, slider_width_follows_the_page_width) {
    // The widths fit a twentieth of the page held between 8 and 16: 120 would give 6 and is raised
    // to 8, 240 gives 12, and 480 would give 24 and is cut to 16.
    struct {
        i32 page, slider;
    } cases[] = {{120, 8}, {160, 8}, {240, 12}, {320, 16}, {480, 16}};
    for (auto c : cases) EXPECT_EQ(c.slider, minihtml_slider_width(c.page)) << c.page;
    minihtml_page *narrow = make_page(rect(0, 0, 120, 100));
    ASSERT_NE(nullptr, narrow);
    EXPECT_EQ(8, narrow->slider->w.width);
    // The slider stands 3 pixels in from the right edge: 109 here, and 461 after the page widens
    // to 480, so a resize must place it again.
    EXPECT_EQ(120 - 8 - 3, narrow->slider->w.x);
    widget_set_rect(&narrow->w, ptr_rect(0, 0, 480, 100));
    EXPECT_EQ(16, narrow->slider->w.width);
    EXPECT_EQ(480 - 16 - 3, narrow->slider->w.x);
}

// A page of no height lays out, scrolls and resizes without dividing by it.
TEST_F(layout, a_page_without_height_divides_by_nothing) {
    minihtml_page *flat = make_page(rect(0, 0, 240, 0));
    ASSERT_NE(nullptr, flat);
    // The content has height while the view has none, which is the case where a ratio of the two
    // could divide by zero.
    write_host(resource("f.xml"), "<minihtml><element><text>x</text></element></minihtml>");
    ASSERT_EQ(0, minihtml_open_file(flat, "f.xml", "http://127.0.0.1/f"));
    minihtml_select_next(flat);
    // The pen handler is called directly, since no point on the screen lies inside a page without
    // height.
    minihtml_on_pen(flat, UI_EV_LBUTTON_DOWN, 5, 5);
    minihtml_on_pen(flat, UI_EV_DRAG, 5, 40);
    minihtml_on_pen(flat, UI_EV_LBUTTON_UP, 5, 40);
    // Once the page is 200 high the one line fits, so the scroll must be back at 0 and the
    // slider's total equals the page height.
    widget_set_rect(&flat->w, ptr_rect(0, 0, 240, 200));
    EXPECT_EQ(0u, flat->current->scroll);
    EXPECT_EQ(200, flat->slider->total);
    pump();
}

} // namespace
