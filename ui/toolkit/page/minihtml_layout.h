// Page layout and drawing. Layout is a simple flow in content coordinates: the
// shown boxes stack downwards in document order (a nested box goes below what
// came before it, not inside its parent), items run left to right on lines
// inside their box and wrap, check boxes and submit buttons take a line of
// their own, and the items of a line are centred vertically on it. Every box,
// shown or not, is measured; a collapsed one sits at the top and takes no room,
// so expanding it only moves boxes. Drawing paints the part of the document
// that the view (scroll offset .. + page height) shows. UI thread only.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/page/minihtml_doc.h"

struct gfx_image;
struct widget;

enum : gfx_colour {
    MINIHTML_SELECTED_FILL = 0xffcccccc,
    MINIHTML_PAGE_FILL = 0xffffffff,
};

// The page's content width: its width less the slider's.
i32 minihtml_view_width(const minihtml_page *page);
// Lays out doc (null: the current one): every box measured, the shown ones
// stacked, the scroll offset scaled to the new height; for the current
// document the slider follows and the page is repainted.
void minihtml_layout(minihtml_page *page, minihtml_doc *doc);
// The flow inside one box with its top-left at (x0, y0) and right limit r.
void minihtml_layout_box(minihtml_page *page, minihtml_box *box, i32 x0, i32 y0, i32 r);
// Stacks the shown boxes from the top; the content height becomes the bottom.
void minihtml_flow(minihtml_doc *doc);
// Again after one box changed (an image arrived): the box measured again in
// place, the boxes after it moved, the content height and slider updated.
void minihtml_relayout_box(minihtml_page *page, minihtml_box *box);

// The page widget's paint handler (clip in the widget's coordinates).
void minihtml_paint(widget *w, gfx_image *surface, const gfx_rect *clip);
void minihtml_draw_box(minihtml_page *page, minihtml_box *box, gfx_image *surface, const gfx_rect *clip, i32 scroll);
void minihtml_draw_item(minihtml_page *page, minihtml_item *item, gfx_image *surface, const gfx_rect *clip,
                        i32 scroll);

// Expands or collapses the child boxes of box (an accordion: expanding closes
// every other open box deeper than it).
void minihtml_toggle_box(minihtml_box *box, minihtml_page *page);
// Moves the view of the current document; the slider follows; repaints.
void minihtml_set_scroll(minihtml_page *page, u32 offset);
// Updates the slider from the current document (total, visible span, position).
void minihtml_sync_slider(minihtml_page *page);
