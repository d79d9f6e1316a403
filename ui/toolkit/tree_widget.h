// The tree: node widgets made by the caller (children of the tree widget)
// and a separate structure of node records saying which node is whose parent
// and which are expanded. The nodes of the expanded branches are placed one
// under the other from a first shown node, each level indented; a scrollbar
// shows only while the content is taller than the tree. One node is
// highlighted; the up and down keys move it, the action key or a click
// expands and collapses.
//
// UI thread only. The tree owns the node records; the node widgets are its
// children and go with it. A collapsed node's descendants stay, hidden.
#pragma once

#include <vector>

#include "ui/toolkit/scrollbar.h"
#include "ui/toolkit/widget.h"

enum : u32 {
    TREE_STYLE_LINE_ABOVE = 0x1000,
    TREE_STYLE_LINE_BELOW = 0x2000,
    TREE_SCROLLBAR_TAG = 0x10701001,
    TREE_SCROLLBAR_STYLE = 0x10700002,
};
enum : i32 {
    TREE_SCROLLBAR_WIDTH = 7,
    TREE_DEFAULT_INDENT = 10,
};
enum : gfx_colour {
    TREE_LINE_BELOW = 0xff79abe2,
};

struct tree_node {
    widget *w;
    std::vector<tree_node *> children;
    i32 expanded;
    i32 subtree_height;
    tree_node *parent; // null at top level
};

struct tree_widget {
    widget w;
    std::vector<tree_node *> *nodes; // top level
    tree_node *first_shown;
    scrollbar *bar;
    i32 bar_width;
    i32 content_height;
    i32 indent;
};

tree_widget *tree_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style);
// parent: a node widget, or the tree itself for the top level.
i32 tree_add_node(tree_widget *tree, widget *parent, widget *node);
// where > 0 appends, where < 0 inserts first, 0 adds nothing.
i32 tree_insert_node(tree_widget *tree, widget *parent, widget *node, i32 where);
i32 tree_remove_node(tree_widget *tree, widget *node);
i32 tree_set_indent(tree_widget *tree, i32 pixels);
widget *tree_get_child(const tree_widget *tree, const widget *parent, i32 index);
i32 tree_is_expanded(const tree_widget *tree, const widget *node);
i32 tree_child_count(const tree_widget *tree, const widget *node);
widget *tree_get_selected(const tree_widget *tree);
widget *tree_get_first_shown(const tree_widget *tree);

// Places the nodes in display order from `first`; updates the scrollbar.
i32 tree_layout(tree_widget *tree, tree_node *first);
i32 tree_select(tree_widget *tree, widget *node);
// The action key's toggle of the selected node: 1 when nothing changed.
i32 tree_toggle_selected(tree_widget *tree);
i32 tree_next_node(tree_widget *tree);
i32 tree_previous_node(tree_widget *tree);
tree_node *tree_next(tree_node *node, const tree_widget *tree);
tree_node *tree_previous(tree_node *node, const tree_widget *tree);
i32 tree_height_above(const tree_widget *tree, const tree_node *node);
// The scrollbar's callback: -101 page back, 101 page forward, else the drag
// distance in percent.
i32 tree_on_scroll(widget *tree, i32 request);
// After the tree got a new rect: from the top, then down until the selected
// node shows.
i32 tree_rearrange(tree_widget *tree);
