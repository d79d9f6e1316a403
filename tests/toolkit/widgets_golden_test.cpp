// A download-style list and a category tree, painted by the window manager on
// the null host and compared exactly with their golden images.
#include <string>

#include "tests/toolkit/golden_compare.h"
#include "tests/toolkit/toolkit_test_support.h"
#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/tree_widget.h"

namespace {

// Each test builds its widgets in the 240x320 window from the base fixture and calls expect_area
// last, since that call paints the queue and then compares the pixels.
struct widgets_golden : ui_window_fixture {
    // The back buffer's part at r, as an image of its own.
    static void expect_area(gfx_rect r, const char *name) {
        // The back buffer holds the widgets only once the queued painting has run, so this comes
        // before the copy.
        pump();
        gfx_size size = {r.right - r.left, r.bottom - r.top};
        image_ptr picture(gfx_image_create_blank(&size, 32, GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE));
        ASSERT_NE(nullptr, picture.im);
        gfx_blit(picture, gfx_back_buffer(), nullptr, &r, 255, BLEND_COPY);
        expect_golden(picture->bmp, name);
    }
};

TEST_F(widgets_golden, list_with_progress_cells_selection_and_scrollbar) {
    list_widget *l = list_create(5, &win->w, ptr_rect(0, 0, 120, 100), 1, LIST_STYLE_LINE_BELOW);
    ASSERT_NE(nullptr, l);
    list_add_column(l, 70, WIDGET_KIND_LABEL, "han");
    list_add_column(l, 40, WIDGET_KIND_PROGRESS, "");
    ASSERT_EQ(0, list_attach_scrollbar(l, 0, LIST_SCROLLBAR_STYLE));
    const i32 values[] = {100, 57, 3, 0, 88, 41};
    // Six rows of 20 pixels need 120 pixels in a list 100 high, so the content overflows. Each row
    // is 113 wide, 7 less than the list.
    for (int i = 0; i < 6; i++) {
        widget *row = widget_create(100 + (u32)i, &l->w, ptr_rect(0, 0, 113, 20), 1, 0, WIDGET_KIND_CONTAINER);
        // The digits and ".mp3" are ASCII, which has the same bytes in GBK, so they can be
        // appended after the conversion.
        std::string name = gbk("文件") + std::to_string(i + 1) + ".mp3";
        label_create(0, row, ptr_rect(0, 0, 70, 20), 1, 0, name.c_str());
        progress_create(0, row, ptr_rect(72, 3, 112, 17), 1, 0, values[i]);
        ASSERT_EQ(0, list_add_row(l, row));
    }
    list_select_index(l, 1);
    expect_area(rect(0, 0, 120, 100), "toolkit-list-120x100.png");
}

TEST_F(widgets_golden, tree_with_an_expanded_branch_and_scrollbar) {
    tree_widget *t = tree_create(5, &win->w, ptr_rect(0, 0, 120, 100), 1, TREE_STYLE_LINE_ABOVE | TREE_STYLE_LINE_BELOW);
    ASSERT_NE(nullptr, t);
    auto add = [&](widget *parent, const std::string &text) {
        label *n = label_create(0, &t->w, ptr_rect(0, 0, 100, 18), 1, 0, text.c_str());
        EXPECT_EQ(0, tree_add_node(t, parent, &n->w));
        return &n->w;
    };
    // Top-level nodes take the tree's own widget as parent; deeper ones take the label widget that
    // add returned.
    widget *music = add(&t->w, gbk("音乐"));
    for (int i = 1; i <= 4; i++) add(music, "song" + std::to_string(i) + ".mp3");
    widget *video = add(&t->w, gbk("视频"));
    add(video, "clip.3gp");
    add(&t->w, gbk("其他"));
    // The toggle acts on the selection, so music must be selected first. The video branch is left
    // as it was added.
    tree_select(t, music);
    tree_toggle_selected(t);
    expect_area(rect(0, 0, 120, 100), "toolkit-tree-120x100.png");
}

} // namespace
