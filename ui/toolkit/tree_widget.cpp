/*
 * Keeps a hierarchy of node records beside the flat list of child widgets and shows its open part
 * from one node downwards. Changes to structure, expansion or scroll position go into the records,
 * the stored heights and first_shown; tree_layout then places or hides the widgets and refreshes
 * the scrollbar. Key moves, paging and the scrollbar's range rest on the display order given by
 * tree_next and tree_previous. The selection has no field of its own: it is the highlighted child
 * widget. Since tree_select ignores hidden nodes, layout has to come before selecting.
 */
#include "ui/toolkit/tree_widget.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/kx_mem.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/ui_event.h"

namespace {

// Works because the widget is the first member of tree_widget.
tree_widget *as_tree(widget *w) { return reinterpret_cast<tree_widget *>(w); }

// Returns a reference so that tree_remove_node can erase from the stored list itself.
std::vector<tree_node *> &siblings(tree_widget *tree, tree_node *node) {
    return node->parent != nullptr ? node->parent->children : *tree->nodes;
}

const std::vector<tree_node *> &siblings(const tree_widget *tree, const tree_node *node) {
    return node->parent != nullptr ? node->parent->children : *tree->nodes;
}

tree_node *find_in(const std::vector<tree_node *> &list, const widget *w) {
    for (tree_node *n : list) {
        if (n->w == w) return n;
        if (tree_node *d = find_in(n->children, w)) return d;
    }
    return nullptr;
}

tree_node *find(const tree_widget *tree, const widget *w) {
    return tree != nullptr && w != nullptr ? find_in(*tree->nodes, w) : nullptr;
}

// Adds the children's stored heights without descending, so those must be current. A node 20 high
// with children of 20 and 30 counts 70 when expanded and 20 when collapsed.
void compute_height(tree_node *n) {
    n->subtree_height = n->w->height;
    if (n->expanded)
        for (tree_node *c : n->children) n->subtree_height += c->subtree_height;
}

// From node up to the top: each subtree height again, then the content height.
void update_heights(tree_widget *tree, tree_node *node) {
    // The upward order matters, as each parent sums what its child has just stored. With a null
    // node only the content height is summed again, which is what removing a top-level node needs.
    for (tree_node *n = node; n != nullptr; n = n->parent) compute_height(n);
    tree->content_height = 0;
    for (tree_node *n : *tree->nodes) tree->content_height += n->subtree_height;
}

// Deletes records only; the widgets are destroyed separately.
void free_nodes(std::vector<tree_node *> &list) {
    for (tree_node *n : list) {
        free_nodes(n->children);
        delete n;
    }
    list.clear();
}

// Walks the records to find the widgets, so it has to run before free_nodes.
void destroy_subtree(tree_node *n) {
    for (tree_node *c : n->children) destroy_subtree(c);
    widget_destroy(n->w);
}

// The scrollbar sits among the same child widgets as the nodes, so loops that mean nodes use this
// to leave it out.
bool is_bar(const tree_widget *tree, const widget *w) { return tree->bar != nullptr && w == &tree->bar->w; }

void collapse(tree_widget *tree, tree_node *node);

void expand(tree_widget *tree, tree_node *node) {
    if (node->expanded || node->children.empty()) return;
    // Any style bit at all makes the tree keep one open branch among siblings: the others are
    // closed before this one opens.
    if (tree->w.style != 0)
        for (tree_node *s : siblings(tree, node))
            if (s != node && s->expanded) collapse(tree, s);
    node->expanded = 1;
    update_heights(tree, node);
}

void collapse(tree_widget *tree, tree_node *node) {
    if (!node->expanded) return;
    for (tree_node *c : node->children) {
        // Closing the deeper levels first lets first_shown climb one level at a time, from a
        // grandchild to the child and then to node. It also means that expanding node again shows
        // just its direct children.
        collapse(tree, c);
        widget_set_visible(c->w, 0);
        if (tree->first_shown == c) tree->first_shown = node;
    }
    node->expanded = 0;
    update_heights(tree, node);
}

// 1 when the node has no children and nothing changes.
i32 toggle(tree_widget *tree, tree_node *node) {
    if (node == nullptr) return 1;
    if (node->expanded) collapse(tree, node);
    else if (!node->children.empty()) expand(tree, node);
    else return 1;
    return 0;
}

// One walk over the records in display order, carrying the next free y. Nodes before first are
// hidden, placing starts at first, and a node that does not fit is hidden and switches placing
// off.
struct placer {
    tree_widget *tree;
    tree_node *first;
    i32 y = 0;
    bool placing = false;
    bool took_space = false;

    void visit(tree_node *n, i32 depth) {
        widget *w = n->w;
        const u32 style = tree->w.style;
        if (n == first || placing) {
            if (y + w->height > tree->w.height) {
                widget_set_visible(w, 0);
                placing = false;
            } else {
                // With both line styles and nodes 20 high, a top-level node goes to y 1 and leaves
                // y at 22, with one pixel before it and one after. Its first child takes both
                // pixels before itself and goes to y 24, the next child to 46.
                if (depth == 0) {
                    if (style & TREE_STYLE_LINE_ABOVE) y++;
                } else {
                    y += ((style & TREE_STYLE_LINE_ABOVE) ? 1 : 0) + ((style & TREE_STYLE_LINE_BELOW) ? 1 : 0);
                }
                widget_set_position(w, {depth * tree->indent, y});
                widget_set_visible(w, 1);
                y += w->height;
                if (depth == 0 && (style & TREE_STYLE_LINE_BELOW)) y++;
                placing = true;
                took_space = true;
            }
        } else {
            widget_set_visible(w, 0);
        }
        // Descendants of a collapsed node need no visit, because collapse or tree_insert_node has
        // already hidden them.
        if (!n->expanded) return;
        // Cleared to learn whether this branch placed a node, then joined with the old value so
        // that the enclosing call learns it too.
        bool before = took_space;
        took_space = false;
        for (tree_node *c : n->children) visit(c, depth + 1);
        // A branch that placed a node leaves placing on even if its later children did not fit;
        // the nodes after it are still measured against the height.
        if (took_space) placing = true;
        took_space = took_space || before;
    }
};

void update_scrollbar(tree_widget *tree) {
    widget *t = &tree->w;
    if (tree->content_height <= t->height) {
        if (tree->bar != nullptr) widget_set_visible(&tree->bar->w, 0);
        return;
    }
    // The bar is made when the content first outgrows the tree, and after that it is shown or
    // hidden as needed.
    if (tree->bar == nullptr) {
        gfx_rect r = {t->width - TREE_SCROLLBAR_WIDTH, 0, t->width, t->height};
        tree->bar = scrollbar_create(TREE_SCROLLBAR_TAG, t, &r, 1, TREE_SCROLLBAR_STYLE);
        if (tree->bar == nullptr) return;
        scrollbar_set_callback(tree->bar, tree_on_scroll);
        scrollbar_set_target(tree->bar, t);
        widget_set_focusable(&tree->bar->w, 0);
        widget_set_layer(&tree->bar->w, -1);
    }
    widget_set_visible(&tree->bar->w, 1);
    // b is the height above the first shown node, and c adds the widgets on show. With 400 of
    // content, 100 above and 200 showing, the range is 25 to 75. During a drag, setting the range
    // also moves the bar's anchor.
    i32 b = tree_height_above(tree, tree->first_shown);
    i32 c = b;
    for (widget *k : *t->children)
        if (!is_bar(tree, k) && k->visible == 1) c += k->height;
    scrollbar_set_range(tree->bar, b * 100 / tree->content_height, c * 100 / tree->content_height);
    widget_invalidate(&tree->bar->w);
}

tree_node *selected(const tree_widget *tree) {
    for (widget *k : *tree->w.children)
        if (k->highlighted && !is_bar(tree, k)) return find(tree, k);
    return nullptr;
}

i32 count_nodes(const std::vector<tree_node *> &list) {
    i32 n = 0;
    for (const tree_node *c : list) n += 1 + count_nodes(c->children);
    return n;
}

// The node widgets and the bar are child widgets of the tree, so only the records are freed here
// and the bar pointer is just dropped.
i32 on_destroy(widget *w, i32, void *, i32 *) {
    tree_widget *tree = as_tree(w);
    if (tree->nodes != nullptr) free_nodes(*tree->nodes);
    delete tree->nodes;
    tree->nodes = nullptr;
    tree->first_shown = nullptr;
    tree->bar = nullptr;
    return 0;
}

i32 on_toggle(widget *w, i32, void *, i32 *) { return tree_toggle_selected(as_tree(w)); }
i32 on_next(widget *w, i32, void *, i32 *) { return tree_next_node(as_tree(w)); }
i32 on_previous(widget *w, i32, void *, i32 *) { return tree_previous_node(as_tree(w)); }

// Focus given to the tree passes on to the first shown node, which also takes the highlight from
// any other node. An empty tree does nothing.
i32 on_focus_in(widget *w, i32, void *, i32 *) {
    tree_widget *tree = as_tree(w);
    if (tree->first_shown == nullptr) return 0;
    tree_select(tree, tree->first_shown->w);
    widget_set_focus(tree->first_shown->w);
    return 0;
}

i32 on_resized(widget *w, i32, void *, i32 *) {
    tree_widget *tree = as_tree(w);
    tree_layout(tree, tree->first_shown);
    // A bar from before still has the old size; one created by the layout above already fits and
    // is merely set again.
    if (tree->bar != nullptr) {
        gfx_rect r = {w->width - TREE_SCROLLBAR_WIDTH, 0, w->width, w->height};
        widget_set_rect(&tree->bar->w, &r);
    }
    widget_invalidate(w);
    return 0;
}

// Event 527 on a node widget.
i32 on_node_click(widget *w, i32, void *, i32 *) {
    // The tree is reached through the widget's parent; under another kind of parent, find gets a
    // null tree and the click does nothing.
    tree_widget *tree = w->parent != nullptr && w->parent->kind == WIDGET_KIND_TREE ? as_tree(w->parent) : nullptr;
    tree_node *node = find(tree, w);
    if (node == nullptr) return 0;
    // The result does not matter: a node without children is simply selected.
    toggle(tree, node);
    tree_layout(tree, tree->first_shown);
    tree_select(tree, w);
    widget_set_focus(w);
    widget_invalidate(&tree->w);
    return 0;
}

void paint(widget *w, gfx_image *surface, const gfx_rect *) {
    tree_widget *tree = as_tree(w);
    gfx_pen above = {0xffffffff, GFX_PEN_SOLID, 1};
    gfx_pen below = {TREE_LINE_BELOW, GFX_PEN_SOLID, 1};
    for (const widget *k : *w->children) {
        if (k->visible != 1 || is_bar(tree, k)) continue;
        i32 right = k->x + k->width - 1;
        // The lines fall in the gaps that placer::visit leaves around the nodes.
        if (w->style & TREE_STYLE_LINE_ABOVE) gfx_draw_line(surface, &above, k->x, k->y - 1, right, k->y - 1);
        if (w->style & TREE_STYLE_LINE_BELOW)
            gfx_draw_line(surface, &below, k->x, k->y + k->height, right, k->y + k->height);
    }
}

} // namespace

tree_widget *tree_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style) {
    void *p = nullptr;
    if (rect == nullptr || kx_ui_mem_alloc(sizeof(tree_widget), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(tree_widget));
    tree_widget *tree = static_cast<tree_widget *>(p);
    // The vector is held by pointer because the zeroed block never has a constructor run on it.
    tree->nodes = new (std::nothrow) std::vector<tree_node *>;
    if (tree->nodes == nullptr || widget_init(&tree->w, tag, parent, rect, visible, style, WIDGET_KIND_TREE) != 0) {
        delete tree->nodes;
        kx_ui_mem_free(tree);
        return nullptr;
    }
    tree->indent = TREE_DEFAULT_INDENT;
    tree->bar_width = TREE_SCROLLBAR_WIDTH;
    widget *w = &tree->w;
    widget_set_paint_handler(w, paint);
    ui_event_connect(w, UI_EV_DESTROY, nullptr, on_destroy, 1);
    ui_event_connect(w, UI_EV_CLICK, nullptr, on_toggle, 1);
    ui_event_connect(w, UI_EV_MOVE_DOWN, nullptr, on_next, 1);
    ui_event_connect(w, UI_EV_MOVE_UP, nullptr, on_previous, 1);
    ui_event_connect(w, UI_EV_FOCUS_IN, nullptr, on_focus_in, 1);
    ui_event_connect(w, UI_EV_SIZE, nullptr, on_resized, 1);
    // Keys are turned into the tree's own events, so the handlers connected above serve them too.
    // Both key-down events get the same bindings.
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN}) {
        widget_bind_key(w, ev, 0, UI_KEY_ACTION, w, UI_EV_CLICK);
        widget_bind_key(w, ev, 0, 40, w, UI_EV_MOVE_DOWN);
        widget_bind_key(w, ev, 0, 38, w, UI_EV_MOVE_UP);
    }
    return tree;
}

i32 tree_add_node(tree_widget *tree, widget *parent, widget *node) { return tree_insert_node(tree, parent, node, 1); }

// The widget has to be a child of the tree already, since clicks, painting and selection rely on
// its parent link and the child list. Only the sign of where counts. A null or unknown parent is
// refused.
i32 tree_insert_node(tree_widget *tree, widget *parent, widget *node, i32 where) {
    if (tree == nullptr || node == nullptr || where == 0) return 1;
    tree_node *up = nullptr;
    if (parent != &tree->w) {
        up = find(tree, parent);
        if (up == nullptr) return 1;
    }
    if (find(tree, node) != nullptr) return 1; // a widget is one node at most
    tree_node *n = new (std::nothrow) tree_node{node, {}, 0, node->height, up};
    if (n == nullptr) return 1;
    ui_event_connect(node, UI_EV_CLICK, nullptr, on_node_click, 1);
    std::vector<tree_node *> &list = up != nullptr ? up->children : *tree->nodes;
    list.insert(where < 0 ? list.begin() : list.end(), n);
    if (up == nullptr) {
        // Later insertions leave first_shown alone, even at the front; tree_layout returns to the
        // top by itself when everything fits.
        if (tree->nodes->size() == 1) tree->first_shown = n;
    } else {
        update_heights(tree, n);
        // Under a collapsed parent no shown node moves, so hiding the widget is enough and no
        // layout is needed.
        if (!up->expanded) {
            widget_set_visible(node, 0);
            return 0;
        }
    }
    update_heights(tree, up != nullptr ? up : n);
    tree_layout(tree, tree->first_shown);
    return 0;
}

i32 tree_remove_node(tree_widget *tree, widget *node) {
    tree_node *n = find(tree, node);
    if (n == nullptr) return 1;
    std::vector<tree_node *> &list = siblings(tree, n);
    size_t at = (size_t)(std::find(list.begin(), list.end(), n) - list.begin());
    // Of A, B and C, removing B picks C and removing C picks B. An only child picks its parent,
    // and an only top-level node picks null.
    tree_node *neighbour = at + 1 < list.size() ? list[at + 1] : at > 0 ? list[at - 1] : n->parent;
    // Read now, because the widget is gone after destroy_subtree.
    bool chosen = node->highlighted != 0;
    // The parent is picked only when no sibling is left, so it has nothing to expand any more.
    if (neighbour == n->parent && n->parent != nullptr) n->parent->expanded = 0;
    // The first shown node may lie anywhere in the removed branch.
    for (tree_node *f = tree->first_shown; f != nullptr; f = f->parent)
        if (f == n) {
            tree->first_shown = neighbour;
            break;
        }
    list.erase(list.begin() + (long)at);
    tree_node *parent = n->parent;
    destroy_subtree(n);
    // Wrapping n in a list lets free_nodes delete it together with its descendants.
    std::vector<tree_node *> gone{n};
    free_nodes(gone);
    update_heights(tree, parent);
    if (tree->first_shown == nullptr && !tree->nodes->empty()) tree->first_shown = tree->nodes->front();
    tree_layout(tree, tree->first_shown);
    if (chosen && neighbour != nullptr) tree_select(tree, neighbour->w);
    widget_invalidate(&tree->w);
    return 0;
}

// Nothing moves until the next layout reads the new indent.
i32 tree_set_indent(tree_widget *tree, i32 pixels) {
    if (tree == nullptr) return 1;
    tree->indent = pixels;
    return 0;
}

// Looks in the records, so children of a collapsed node are found too. A negative or too large
// index gives null.
widget *tree_get_child(const tree_widget *tree, const widget *parent, i32 index) {
    if (tree == nullptr) return nullptr;
    const std::vector<tree_node *> *list = tree->nodes;
    if (parent != &tree->w) {
        const tree_node *p = find(tree, parent);
        if (p == nullptr) return nullptr;
        list = &p->children;
    }
    return index >= 0 && (size_t)index < list->size() ? (*list)[(size_t)index]->w : nullptr;
}

// -1 tells a widget that is not a node from a collapsed one.
i32 tree_is_expanded(const tree_widget *tree, const widget *node) {
    const tree_node *n = find(tree, node);
    return n != nullptr ? n->expanded : -1;
}

// Counts direct children; a widget that is not a node gives 0, just like a leaf.
i32 tree_child_count(const tree_widget *tree, const widget *node) {
    if (tree == nullptr) return 0;
    if (node == &tree->w) return (i32)tree->nodes->size();
    const tree_node *n = find(tree, node);
    return n != nullptr ? (i32)n->children.size() : 0;
}

widget *tree_get_selected(const tree_widget *tree) {
    if (tree == nullptr) return nullptr;
    tree_node *n = selected(tree);
    return n != nullptr ? n->w : nullptr;
}

widget *tree_get_first_shown(const tree_widget *tree) {
    return tree != nullptr && tree->first_shown != nullptr ? tree->first_shown->w : nullptr;
}

// Callers store first in first_shown beforehand, because the scrollbar's range is computed from
// that field.
i32 tree_layout(tree_widget *tree, tree_node *first) {
    if (tree == nullptr || first == nullptr || tree->nodes->empty()) return 1;
    // Runs at most twice: the second time from the first top-level node.
    for (int pass = 0; pass < 2; pass++) {
        placer p{tree, first};
        for (tree_node *n : *tree->nodes) p.visit(n, 0);
        tree_node *top = tree->nodes->front();
        // When all content fits but first is not the top node, a second pass from the top avoids
        // hiding nodes above free space. With 80 of content in a tree 100 high, starting at the
        // third node leads to that pass.
        if (tree->w.height < tree->content_height || first == top) break;
        tree->first_shown = first = top;
    }
    update_scrollbar(tree);
    widget_invalidate(&tree->w);
    return 0;
}

i32 tree_select(tree_widget *tree, widget *node) {
    if (tree == nullptr || node == nullptr) return 1;
    if (node->highlighted || node->visible != 1 || is_bar(tree, node)) return 0;
    bool had_focus = false;
    for (widget *k : *tree->w.children)
        if (k->highlighted) {
            // Focus moves with the highlight only if the old node had it, so selecting while the
            // focus is elsewhere leaves it there.
            had_focus = had_focus || k->has_focus;
            widget_set_highlight(k, 0);
        }
    widget_set_highlight(node, 1);
    if (had_focus) widget_set_focus(node);
    widget_invalidate(&tree->w);
    return 0;
}

i32 tree_toggle_selected(tree_widget *tree) {
    // Without a selection toggle gets null and answers 1, as it does for a node without children.
    if (tree == nullptr || toggle(tree, selected(tree)) != 0) return 1;
    tree_layout(tree, tree->first_shown);
    widget_invalidate(&tree->w);
    return 0;
}

// Goes into an open branch first, otherwise to the next sibling of the node or of its nearest
// ancestor that has one. With A open over A1 and A2 and followed by B, A leads to A1 and A2 to B.
tree_node *tree_next(tree_node *node, const tree_widget *tree) {
    if (node == nullptr) return nullptr;
    if (node->expanded && !node->children.empty()) return node->children.front();
    for (const tree_node *n = node; n != nullptr; n = n->parent) {
        const std::vector<tree_node *> &list = siblings(tree, n);
        auto it = std::find(list.begin(), list.end(), n);
        if (it != list.end() && it + 1 != list.end()) return *(it + 1);
    }
    return nullptr;
}

// The reverse of tree_next: the last open descendant of the previous sibling, or the parent for a
// first child. With the same nodes, B leads to A2 and A1 to A.
tree_node *tree_previous(tree_node *node, const tree_widget *tree) {
    if (node == nullptr) return nullptr;
    const std::vector<tree_node *> &list = siblings(tree, node);
    auto it = std::find(list.begin(), list.end(), node);
    if (it == list.end()) return nullptr;
    if (it == list.begin()) return node->parent;
    tree_node *p = *(it - 1);
    while (p->expanded && !p->children.empty()) p = p->children.back();
    return p;
}

// The node itself is not counted: the fourth of several nodes 20 high gives 60. Line gaps are left
// out here as in content_height, so the two can be compared. A node inside a collapsed branch is
// not met, and the sum is then that of all open nodes.
i32 tree_height_above(const tree_widget *tree, const tree_node *node) {
    if (tree == nullptr || node == nullptr || tree->nodes->empty()) return 0;
    i32 sum = 0;
    for (tree_node *n = tree->nodes->front(); n != nullptr && n != node; n = tree_next(n, tree)) sum += n->w->height;
    return sum;
}

namespace {

// A move by one node in display order; 1 when there is no neighbour.
i32 step(tree_widget *tree, bool forward) {
    tree_node *sel = selected(tree);
    if (sel == nullptr) return 1;
    tree_node *to = forward ? tree_next(sel, tree) : tree_previous(sel, tree);
    if (to == nullptr) return 1;
    if (to->w->visible != 1) {
        // The view shifts by one node in the direction of the move, and layout runs before the
        // target is selected.
        tree_node *f = forward ? tree_next(tree->first_shown, tree) : tree_previous(tree->first_shown, tree);
        if (f != nullptr) tree->first_shown = f;
        tree_layout(tree, tree->first_shown);
    }
    tree_select(tree, to->w);
    widget_set_focus(to->w);
    return 0;
}

// Passes over hidden nodes up to the first visible one, then follows the unbroken visible run to
// its end. Null when none is visible.
tree_node *lowest_shown(const tree_widget *tree) {
    tree_node *low = nullptr;
    for (tree_node *n = tree->first_shown; n != nullptr; n = tree_next(n, tree))
        if (n->w->visible == 1) low = n;
        else if (low != nullptr) break;
    return low;
}

} // namespace

i32 tree_next_node(tree_widget *tree) { return tree != nullptr ? step(tree, true) : 1; }
i32 tree_previous_node(tree_widget *tree) { return tree != nullptr ? step(tree, false) : 1; }

i32 tree_on_scroll(widget *w, i32 request) {
    tree_widget *tree = as_tree(w);
    if (tree == nullptr || tree->first_shown == nullptr) return 1;
    const i32 height = tree->w.height;
    if (request < -100) {
        i32 sum = 0;
        tree_node *to = tree->first_shown;
        // Goes back while the nodes passed fit in one tree height: at 100 high with nodes of 30,
        // three are passed, since a fourth would make 120.
        for (tree_node *n = tree_previous(to, tree); n != nullptr; n = tree_previous(n, tree)) {
            sum += n->w->height;
            if (sum > height) break;
            to = n;
        }
        tree->first_shown = to;
    } else if (request <= 100) {
        i32 c = (i32)tree->nodes->size();
        for (tree_node *n : *tree->nodes)
            if (n->expanded) c += (i32)n->children.size();
        // A drag moves the view by one node per request, once it exceeds a node's rough share of
        // the bar. Four top-level nodes, one of them open with six children, make c 10 and the
        // limit 9, so 10 moves down and 9 does not. Deeper levels are not counted.
        i32 limit = c > 0 ? 98 / c : 98;
        if (request < -limit) {
            if (tree_node *p = tree_previous(tree->first_shown, tree)) tree->first_shown = p;
        } else if (request > limit) {
            tree_node *low = lowest_shown(tree);
            // Moves down only while a node follows the lowest shown one, so the view stops at the
            // end of the content.
            if (low != nullptr && tree_next(low, tree) != nullptr) {
                if (tree_node *nx = tree_next(tree->first_shown, tree)) tree->first_shown = nx;
            }
        }
    } else {
        tree_node *low = lowest_shown(tree);
        if (low != nullptr) {
            i32 rest = tree->content_height - tree_height_above(tree, low);
            // Take ten nodes of 20 in a tree 100 high. From the top the fifth is lowest, 120
            // remain, and it becomes first. Next the ninth is lowest with 40 remaining; adding the
            // nodes above it reaches 100 at the sixth, which becomes first.
            if (rest > height) {
                tree->first_shown = low;
            } else {
                // The last page: the highest shown node from which the rest fits.
                tree_node *top = low;
                for (tree_node *n = tree_previous(low, tree); n != nullptr && n->w->visible == 1;
                     n = tree_previous(n, tree)) {
                    rest += n->w->height;
                    if (rest > height) break;
                    top = n;
                }
                tree->first_shown = top;
            }
        }
    }
    tree_layout(tree, tree->first_shown);
    tree_node *sel = selected(tree);
    // A selection scrolled out of view gives way to the first shown node, so key moves go on from
    // what is visible.
    if (sel == nullptr || sel->w->visible != 1) tree_select(tree, tree->first_shown->w);
    return 0;
}

i32 tree_rearrange(tree_widget *tree) {
    if (tree == nullptr || tree->nodes->empty()) return 1;
    tree->first_shown = tree->nodes->front();
    tree_layout(tree, tree->first_shown);
    tree_node *sel = selected(tree);
    // Bounds the loop: if all content fits, tree_layout puts first_shown back at the top each
    // time, and a selected node that stays hidden would otherwise keep it running for ever.
    i32 guard = count_nodes(*tree->nodes);
    while (sel != nullptr && sel->w->visible != 1 && guard-- > 0) {
        tree_node *nx = tree_next(tree->first_shown, tree);
        if (nx == nullptr) break;
        tree->first_shown = nx;
        tree_layout(tree, nx);
    }
    return 0;
}
