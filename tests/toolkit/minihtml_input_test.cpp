// Page interaction through the host: keys move the selection and scroll, the
// action key and pen taps activate, pen drags scroll, and the slider sets the
// view.
#include <string>

#include "toolkit/page_fixture.h"

namespace {

enum : u32 { VK_UP = 38, VK_DOWN = 40, VK_ENTER = 14 };

class input : public page_fixture {
  protected:
    // n boxes with one download link each, then `tail` boxes of plain text.
    void show_links(int n, int tail = 0) {
        std::string xml = "<minihtml>";
        for (int i = 0; i < n; i++)
            xml += "<element><dlink><text>song " + std::to_string(i) + "</text><cid>C" + std::to_string(i) +
                   "</cid><url>http://127.0.0.1/s" + std::to_string(i) + ".mp3</url></dlink></element>";
        for (int i = 0; i < tail; i++) xml += "<element><text>plain " + std::to_string(i) + "</text></element>";
        show(xml + "</minihtml>");
    }
    static void drag(i32 x, i32 y0, i32 y1) {
        host_null_mouse(HOST_WM_LBUTTONDOWN, x, y0);
        pump();
        host_null_mouse(HOST_WM_MOUSEMOVE, x, (y0 + y1) / 2);
        host_null_mouse(HOST_WM_MOUSEMOVE, x, y1);
        pump();
        host_null_mouse(HOST_WM_LBUTTONUP, x, y1);
        pump();
    }
    i32 centre_y(const minihtml_item *it) const { return (it->rect.top + it->rect.bottom) / 2 - (i32)doc()->scroll; }
    u32 bottom_scroll() const { return doc()->content_height - 320; }
};

TEST_F(input, keys_walk_the_selection_keep_it_in_view_and_scroll_to_the_ends) {
    show_links(20, 8);
    auto it = items();
    ASSERT_EQ(it[0], doc()->selected);
    EXPECT_TRUE(it[0]->selected && it[0]->box->on_path);
    for (int i = 1; i < 20; i++) {
        key(VK_DOWN);
        ASSERT_EQ(it[i], doc()->selected) << i;
        EXPECT_FALSE(it[i - 1]->selected || it[i - 1]->box->on_path);
        EXPECT_LE(it[i]->rect.bottom + MINIHTML_KEEP_MARGIN, (i32)(doc()->scroll + 320)) << i;
        EXPECT_GE(it[i]->rect.top - MINIHTML_KEEP_MARGIN, (i32)doc()->scroll) << i;
    }
    ASSERT_GT(doc()->content_height, 320u);
    EXPECT_LT(doc()->scroll, bottom_scroll());
    key(VK_DOWN); // nothing selectable below: to the bottom of the page
    EXPECT_EQ(it[19], doc()->selected);
    EXPECT_EQ(bottom_scroll(), doc()->scroll);
    EXPECT_EQ((i32)doc()->scroll, page->slider->position);
    for (int i = 0; i < 19; i++) key(VK_UP);
    EXPECT_EQ(it[0], doc()->selected);
    EXPECT_LE((i32)doc()->scroll, it[0]->rect.top);
}

TEST_F(input, a_tap_activates_and_a_drag_scrolls_without_activating) {
    show_links(20);
    auto it = items();
    click(20, centre_y(it[2]));
    ASSERT_EQ(1u, page_test::link_calls().size());
    EXPECT_EQ(MINIHTML_LINK_DOWNLOAD, page_test::link_calls()[0].kind);
    EXPECT_EQ("C2", page_test::link_calls()[0].cids[0]);
    EXPECT_EQ("http://127.0.0.1/s2.mp3", page_test::link_calls()[0].urls[0]);
    EXPECT_EQ(it[2], doc()->selected);

    // Within the threshold a press and release is still a tap.
    drag(20, centre_y(it[4]), centre_y(it[4]) + 4);
    ASSERT_EQ(2u, page_test::link_calls().size());
    EXPECT_EQ("C4", page_test::link_calls()[1].cids[0]);

    u32 before = doc()->scroll;
    drag(60, 250, 200); // the pen goes up 50: the view goes down 50
    EXPECT_EQ(before + 50, doc()->scroll);
    EXPECT_EQ(2u, page_test::link_calls().size());
    drag(60, 20, 300);
    EXPECT_EQ(0u, doc()->scroll); // stops at the top
    for (int i = 0; i < 8; i++) drag(60, 300, 10);
    EXPECT_EQ(bottom_scroll(), doc()->scroll); // and at the bottom
    EXPECT_EQ(2u, page_test::link_calls().size());
}

TEST_F(input, submit_hands_over_the_checked_boxes) {
    show("<minihtml><element>"
         "<checkbox><dlink><text>one</text><cid>A</cid></dlink></checkbox>"
         "<checkbox><dlink><text>two</text><cid>B</cid></dlink></checkbox>"
         "<submit><text>download</text></submit></element></minihtml>");
    auto it = items();
    ASSERT_EQ(3u, it.size());
    auto submit = [&] {
        minihtml_select_item(page, it[2]);
        key(VK_ENTER);
        return page_test::link_calls().back();
    };
    page_test::link_call c = submit();
    EXPECT_EQ(MINIHTML_LINK_SUBMIT, c.kind);
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), c.cids);
    click(60, centre_y(it[0])); // untick the first
    EXPECT_EQ(0, it[0]->checked);
    EXPECT_EQ((std::vector<std::string>{"B"}), submit().cids);
    minihtml_select_item(page, it[1]);
    key(VK_ENTER);
    EXPECT_TRUE(submit().cids.empty());
    EXPECT_EQ(3u, page_test::link_calls().size());
}

TEST_F(input, the_action_key_on_a_switch_text_opens_and_closes_its_children) {
    show("<minihtml><element><text>more</text><element><link><text>inner</text><href>x</href></link></element>"
         "</element><element><link><text>after</text></link></element></minihtml>");
    auto b = boxes();
    ASSERT_EQ(3u, b.size());
    EXPECT_EQ(b[0]->first_item, doc()->selected); // a text with child boxes is selectable
    key(VK_ENTER);
    EXPECT_TRUE(b[1]->expanded);
    key(VK_DOWN);
    EXPECT_EQ(b[1]->first_item, doc()->selected);
    minihtml_select_item(page, b[0]->first_item);
    key(VK_ENTER);
    EXPECT_FALSE(b[1]->expanded);
    key(VK_DOWN); // the closed box is skipped
    EXPECT_EQ(b[2]->first_item, doc()->selected);
}

TEST_F(input, the_slider_pages_and_drags_the_view) {
    show_links(40);
    page_slider *s = page->slider;
    ASSERT_GT(doc()->content_height, 640u);
    const i32 sx = s->w.x + 2;
    click(sx, 300); // below the thumb: one thumb length down
    EXPECT_EQ(s->thumb_length, s->thumb_offset);
    EXPECT_EQ((u32)s->position, doc()->scroll);
    EXPECT_GT(doc()->scroll, 0u);
    click(sx, s->thumb_offset - 1 > 0 ? s->thumb_offset - 1 : 0); // above: back to the top
    EXPECT_EQ(0, s->thumb_offset);
    EXPECT_EQ(0u, doc()->scroll);
    drag(sx, s->thumb_length / 2, 400); // the thumb to the end of the track
    EXPECT_EQ(s->track - s->thumb_length, s->thumb_offset);
    EXPECT_EQ(s->total - s->visible, s->position);
    EXPECT_EQ((u32)s->position, doc()->scroll);
}

} // namespace
