// Page interaction: the keys move a selection among the selectable items (links,
// check boxes, submit buttons, download links, and texts of boxes that have
// child boxes) and scroll; the action key activates the selected item; a pen tap
// selects and activates; a pen drag scrolls. The slider shows and sets the
// scroll position. UI thread only.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/page/minihtml_doc.h"

struct page_slider;

enum : i32 { MINIHTML_KEEP_MARGIN = 3 };

// Connects the page's key bindings, pen handlers and slider callback.
void minihtml_input_attach(minihtml_page *page);

// When nothing is selected in doc (null: the current one): the first
// selectable item of the shown boxes.
void minihtml_select_first(minihtml_page *page, minihtml_doc *doc);
// Moves the selection of the current document to item (flags and the boxes'
// selection path), without scrolling.
void minihtml_select_item(minihtml_page *page, minihtml_item *item);
void minihtml_select_next(minihtml_page *page);
void minihtml_select_prev(minihtml_page *page);
void minihtml_activate(minihtml_page *page);
// Pen events 513, 529, 514 with the point in the page's coordinates.
void minihtml_on_pen(minihtml_page *page, i32 event_id, i32 x, i32 y);
void minihtml_on_resize(minihtml_page *page, i32 width, i32 height);
// The slider's callback.
void minihtml_scroll_to(page_slider *slider, i32 position);
// The slider's width for a page width: width / 20 within 8 .. 16.
i32 minihtml_slider_width(i32 page_width);
