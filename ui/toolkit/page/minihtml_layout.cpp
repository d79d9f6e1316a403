/*
 * Turns the boxes and items of a document into rectangles, stacks the boxes, and paints the part
 * that the scroll offset shows. minihtml_layout measures each box at the origin with
 * minihtml_layout_box, then minihtml_flow moves the shown boxes below one another, so that opening
 * or closing a box needs the flow again but no measuring. Rectangles stay in content coordinates;
 * the scroll offset is subtracted only while painting. When the content height or the offset
 * changes, minihtml_sync_slider has to follow. Text is measured and drawn with one font and style,
 * which style_for sets anew for the item at hand.
 */
#include "ui/toolkit/page/minihtml_layout.h"

#include <algorithm>

#include "base/kx_str.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_values.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/page/page_slider.h"

namespace {

enum : i32 {
    IMAGE_BLEND = 6, // by the source's own alpha: fully clear pixels are skipped
    IMAGE_ALPHA = 255,
    // Pixels between a check box's image and its text when drawn. layout_item leaves the image's
    // width plus twice MINIHTML_PAD_H before the text, so a larger gap than twice that padding
    // would draw the image left of the item's start.
    CHECK_GAP = 10,
    // Height limit for the wrapped measure: 1048576 pixels, so that in practice the width alone
    // decides the result.
    WRAP_HEIGHT = 1 << 20,
};

bool line_item(const minihtml_item *it) {
    return it->kind == MINIHTML_ITEM_CHECKBOX || it->kind == MINIHTML_ITEM_SUBMIT;
}

// The page's one font and style, set to the item's size, underline and colour.
gfx_text_style *style_for(minihtml_page *page, const minihtml_item *it) {
    if (page->style == nullptr || page->font == nullptr || page->font->desc == nullptr) return nullptr;
    // The descriptor is shared, so the returned style fits this item only until the next call:
    // measure or draw at once. An item with a size of 0 or less takes the page's.
    page->font->desc->size = it->font_size > 0 ? it->font_size : page->font_size;
    page->font->desc->bold = 0;
    font_set_underline(page->font->desc, it->underline);
    page->style->text_colour = it->colour;
    return page->style;
}

// A missing style, an empty text and a failed measure all give 0 x 0, which layout_item takes as
// nothing to place.
void measure(minihtml_page *page, const minihtml_item *it, gfx_size *one_line) {
    *one_line = {0, 0};
    gfx_text_style *st = style_for(page, it);
    if (st == nullptr || it->text == nullptr || it->text[0] == '\0') return;
    if (gfx_text_measure(st, it->text, (i32)kx_strlen(it->text) + 1, one_line) != 0) *one_line = {0, 0};
}

i32 measure_wrapped(minihtml_page *page, const minihtml_item *it, i32 width) {
    gfx_text_style *st = style_for(page, it);
    // io goes in as the limits and comes back as the size used. The rest of a nearly full line can
    // be 0 or negative, so the width is raised to at least 1.
    gfx_size io{width > 1 ? width : 1, WRAP_HEIGHT};
    if (st == nullptr || gfx_text_measure_wrapped(st, it->text, (i32)kx_strlen(it->text) + 1, &io) != 0) return 0;
    return io.height;
}

const bitmap *check_image(const minihtml_item *it) {
    return it->checked ? it->checked_image : it->unchecked_image;
}

// Places one item's inner rect at the cursor (x, y) of a line starting at x0,
// the next line at y1, right limit r; true when it went to a new line.
bool layout_item(minihtml_page *page, minihtml_item *it, i32 x, i32 y, i32 r, i32 x0, i32 y1, i32 line_bottom) {
    const i32 h = MINIHTML_PAD_H, v = MINIHTML_PAD_V;
    bool at_start = x == x0;
    if (it->kind == MINIHTML_ITEM_IMAGE) {
        if (it->image == nullptr || it->image->bmp == nullptr) {
            it->inner = {x, y, x, y};
            return false;
        }
        i32 iw = it->image->bmp->width, ih = it->image->bmp->height;
        bool moved = false;
        // An image needs its left padding plus its width. At the start of a line it stays even if
        // too wide, since a new line would offer no more room.
        if (!(r - x >= h + iw) && !at_start) {
            x = x0;
            y = y1;
            moved = true;
        }
        it->inner = {x + h, y + v, x + h + iw, y + v + ih};
        // Position 2 pushes the image to the right edge, ending h before r. The next item of any
        // size then finds no room beside it and goes to a new line.
        if (it->position == 2) gfx_rect_offset(&it->inner, (r - h) - it->inner.right, 0);
        return moved;
    }
    gfx_size one;
    measure(page, it, &one);
    if (one.width == 0 && one.height == 0) {
        it->inner = {x, y, x, y};
        return false;
    }
    // A check box's text starts after its image.
    i32 lead = 0;
    if (it->kind == MINIHTML_ITEM_CHECKBOX) {
        const bitmap *bm = check_image(it);
        if (bm != nullptr) lead = bm->width + h;
    }
    const i32 tw = one.width + lead, th = one.height;
    if (r - x >= h + tw) {
        it->inner = {x + h + lead, y + v, x + h + tw, y + v + th};
        return false;
    }
    i32 th2 = measure_wrapped(page, it, r - x - 2 * h - lead);
    // Text too long for the rest of the line may wrap there, but only within the height the line
    // already has. With a padding of 4 and a line from 0 to 48, room is 40: a wrapped height of 36
    // stays, one of 54 moves to y1.
    i32 room = line_bottom - y - 2 * v;
    if (!at_start && (th2 > room || r - x - 2 * h - lead <= 0)) {
        if (r - x0 >= h + tw) {
            it->inner = {x0 + h + lead, y1 + v, x0 + h + tw, y1 + v + th};
        } else {
            // Even a whole line is too short for the text, so it wraps over the full width.
            i32 full = measure_wrapped(page, it, r - x0 - 2 * h - lead);
            it->inner = {x0 + h + lead, y1 + v, r - h, y1 + v + full};
        }
        return true;
    }
    // At the start of a line the text wraps in place whatever its height, because a new line would
    // be no wider.
    it->inner = {x + h + lead, y + v, r - h, y + v + th2};
    return false;
}

// Centres the items of one line on its height.
void centre_line(minihtml_item *from, const minihtml_item *to, i32 top, i32 bottom) {
    for (minihtml_item *it = from; it != to && it != nullptr; it = it->next) {
        if (gfx_rect_is_empty(&it->rect) || it->rect.top < top) continue;
        // In a line from 0 to 40, an item from 0 to 20 has a diff of 20 and moves down by 10, to
        // 10 .. 30. Both rectangles move together.
        i32 diff = bottom - it->rect.bottom;
        if (it->rect.bottom - it->rect.top < bottom - top && diff > 0) {
            gfx_rect_offset(&it->rect, 0, diff / 2);
            gfx_rect_offset(&it->inner, 0, diff / 2);
        }
    }
}

void offset_box(minihtml_box *b, i32 dy) {
    if (dy == 0) return;
    gfx_rect_offset(&b->rect, 0, dy);
    // Item rectangles are content coordinates, not relative to the box, so they have to move with
    // it.
    for (minihtml_item *it = b->first_item; it != nullptr; it = it->next) {
        gfx_rect_offset(&it->rect, 0, dy);
        gfx_rect_offset(&it->inner, 0, dy);
    }
}

// A negative height would become a huge unsigned number, hence the 0.
u32 page_height(const minihtml_page *page) { return page->w.height > 0 ? (u32)page->w.height : 0; }

// Compares pointers only and never reads box, so it can be asked about a box that may be gone.
bool in_doc(const minihtml_page *page, const minihtml_box *box) {
    if (page->current == nullptr) return false;
    for (minihtml_box *b = page->current->first_box; b != nullptr; b = minihtml_box_next(b))
        if (b == box) return true;
    return false;
}

} // namespace

i32 minihtml_view_width(const minihtml_page *page) {
    i32 sw = page->slider != nullptr ? page->slider->w.width : 0;
    return page->w.width - sw > 0 ? page->w.width - sw : 0;
}

void minihtml_layout_box(minihtml_page *page, minihtml_box *box, i32 x0, i32 y0, i32 r) {
    const i32 h = box->pad_h, v = box->pad_v;
    i32 x = x0, line_top = y0, line_bottom = y0;
    bool force_new = false;
    bool any = false;
    // A box without visible items keeps this area: full width, no height.
    gfx_rect area{x0, y0, r, y0};
    minihtml_item *line_first = box->first_item;
    for (minihtml_item *it = box->first_item; it != nullptr; it = it->next) {
        // A check box or submit button, and the item after one, begins a new line unless the
        // cursor is already at the start. The finished line is centred while its top and bottom
        // are still known.
        if ((line_item(it) || force_new) && x != x0) {
            centre_line(line_first, it, line_top, line_bottom);
            line_first = it;
            x = x0;
            line_top = line_bottom;
        }
        force_new = false;
        if (layout_item(page, it, x, line_top, r, x0, line_bottom, line_bottom)) {
            // The item went to the old line_bottom. The line before it is closed with that value,
            // before this item raises it below.
            centre_line(line_first, it, line_top, line_bottom);
            line_first = it;
            line_top = line_bottom;
        }
        it->rect = it->inner;
        // Empty images and texts leave the cursor and the line height alone. An empty check box or
        // button still gets its row.
        if (gfx_rect_is_empty(&it->inner) && !line_item(it)) continue;
        // The right side is not padded: layout_item puts the next item's left padding there, so
        // neighbours are one padding apart, not two.
        it->rect.left -= h;
        it->rect.top -= v;
        it->rect.bottom += v;
        if (line_item(it)) {
            it->rect.left = x0;
            it->rect.right = r;
            if (it->rect.bottom < it->rect.top + 2 * v) it->rect.bottom = it->rect.top + 2 * v;
            force_new = true;
        }
        if (!any) area = it->rect;
        else gfx_rect_union(&area, &area, &it->rect);
        any = true;
        x = it->rect.right;
        line_bottom = std::max(line_bottom, it->rect.bottom);
    }
    centre_line(line_first, nullptr, line_top, line_bottom);
    if (any) area.top = std::min(area.top, y0);
    area.left = x0;
    if (area.right < r) area.right = r;
    box->rect = area;
}

void minihtml_flow(minihtml_doc *doc) {
    if (doc == nullptr) return;
    i32 y = 0;
    for (minihtml_box *b = doc->first_box; b != nullptr; b = minihtml_box_next(b)) {
        if (minihtml_box_shown(b)) {
            // Moves by the distance from the box's present place, so repeating the flow changes
            // nothing. Shown boxes 30 and 50 high get the tops 0 and 30, and y ends at 80.
            offset_box(b, y - b->rect.top);
            y = b->rect.bottom;
        } else {
            offset_box(b, -b->rect.top);
        }
    }
    doc->content_height = (u32)y;
}

void minihtml_sync_slider(minihtml_page *page) {
    page_slider *s = page->slider;
    minihtml_doc *doc = page->current;
    if (s == nullptr) return;
    i32 ph = (i32)page_height(page);
    i32 content = doc != nullptr ? (i32)doc->content_height : 0;
    s->visible = ph;
    // The total is never below the visible span, so a short or missing document leaves nothing to
    // scroll.
    s->total = std::max(ph, content);
    s->position = doc != nullptr ? (i32)doc->scroll : 0;
    page_slider_update(s);
}

void minihtml_layout(minihtml_page *page, minihtml_doc *doc) {
    if (page == nullptr) return;
    if (doc == nullptr) doc = page->current;
    if (doc == nullptr) return;
    i32 w = minihtml_view_width(page);
    doc->view_width = w;
    // Read before minihtml_flow overwrites it; the scroll offset is scaled from this height to the
    // new one.
    u32 old = doc->content_height;
    for (minihtml_box *b = doc->first_box; b != nullptr; b = minihtml_box_next(b)) minihtml_layout_box(page, b, 0, 0, w);
    minihtml_flow(doc);
    u32 ph = page_height(page);
    u32 content = doc->content_height;
    if (content <= ph || old == 0) {
        // Nothing to scale from when the old layout had no height.
        doc->scroll = content <= ph ? 0 : std::min<u32>(doc->scroll, content - ph);
    } else {
        // Keeps about the same part of the text in view: offset 300 becomes 450 when the height
        // grows from 1000 to 1500. The product can exceed 32 bits.
        u64 scaled = (u64)doc->scroll * content / old;
        doc->scroll = (u32)std::min<u64>(scaled, content - ph);
    }
    doc->view_bottom = doc->scroll + ph;
    if (doc == page->current) {
        minihtml_sync_slider(page);
        widget_invalidate(&page->w);
    }
}

void minihtml_relayout_box(minihtml_page *page, minihtml_box *box) {
    if (page == nullptr || box == nullptr || !in_doc(page, box)) return;
    minihtml_doc *doc = page->current;
    minihtml_layout_box(page, box, 0, 0, minihtml_view_width(page));
    minihtml_flow(doc);
    u32 ph = page_height(page);
    // The offset is not scaled here, only pulled back when the content got too short: with height
    // 1000 and a page of 200, 900 becomes 800.
    if (doc->content_height <= ph) doc->scroll = 0;
    else if (doc->scroll > doc->content_height - ph) doc->scroll = doc->content_height - ph;
    doc->view_bottom = doc->scroll + ph;
    minihtml_sync_slider(page);
    widget_invalidate(&page->w);
}

void minihtml_paint(widget *w, gfx_image *surface, const gfx_rect *clip) {
    minihtml_page *page = reinterpret_cast<minihtml_page *>(w);
    gfx_fill_colour(surface, MINIHTML_PAGE_FILL, clip);
    minihtml_doc *doc = page->current;
    if (doc == nullptr) return;
    i32 scroll = (i32)doc->scroll;
    for (minihtml_box *b = doc->first_box; b != nullptr;) {
        // Collapsed boxes lie at the top of the content and could overlap the clip there, so the
        // flag is tested before the rectangle.
        if (!b->expanded) {
            b = minihtml_box_next_skip(b);
            continue;
        }
        gfx_rect r = b->rect;
        gfx_rect_offset(&r, 0, -scroll);
        if (gfx_rect_overlaps(&r, clip)) minihtml_draw_box(page, b, surface, clip, scroll);
        b = minihtml_box_next(b);
    }
}

void minihtml_draw_box(minihtml_page *page, minihtml_box *box, gfx_image *surface, const gfx_rect *clip, i32 scroll) {
    if (box->background != nullptr) {
        gfx_rect r = box->rect;
        gfx_rect_offset(&r, 0, -scroll);
        gfx_blit(surface, box->background, &r, nullptr, IMAGE_ALPHA, IMAGE_BLEND);
    }
    for (minihtml_item *it = box->first_item; it != nullptr; it = it->next) {
        gfx_rect r = it->rect;
        gfx_rect_offset(&r, 0, -scroll);
        if (!gfx_rect_is_empty(&r) && gfx_rect_overlaps(&r, clip)) minihtml_draw_item(page, it, surface, clip, scroll);
    }
}

void minihtml_draw_item(minihtml_page *page, minihtml_item *it, gfx_image *surface, const gfx_rect *, i32 scroll) {
    gfx_rect outer = it->rect, inner = it->inner;
    gfx_rect_offset(&outer, 0, -scroll);
    gfx_rect_offset(&inner, 0, -scroll);
    if (it->selected) gfx_fill_colour(surface, MINIHTML_SELECTED_FILL, &outer);
    if (it->kind == MINIHTML_ITEM_CHECKBOX) {
        const bitmap *bm = check_image(it);
        if (bm != nullptr) {
            // Centred on the text's height: an image 24 high beside text 40 high starts 8 below
            // the text's top.
            i32 top = inner.top + (inner.bottom - inner.top - bm->height) / 2;
            gfx_rect d{inner.left - bm->width - CHECK_GAP, top, inner.left - CHECK_GAP, top + bm->height};
            gfx_blit_bitmap(surface, bm, &d, nullptr, IMAGE_ALPHA, IMAGE_BLEND);
        }
    }
    if (it->kind == MINIHTML_ITEM_IMAGE) {
        const minihtml_box *b = it->box;
        // The second image shows that the child boxes are open, not that the item is selected. It
        // is drawn into the rectangle measured for the first one.
        bool open = b != nullptr && b->first_child != nullptr && b->first_child->expanded;
        gfx_image *im = open && it->selected_image != nullptr ? it->selected_image : it->image;
        if (im != nullptr) gfx_blit(surface, im, &inner, nullptr, IMAGE_ALPHA, IMAGE_BLEND);
        return;
    }
    if (it->text == nullptr || it->text[0] == '\0') return;
    gfx_text_style *st = style_for(page, it);
    if (st == nullptr) return;
    // The font underlines each wrapped line itself.
    gfx_draw_text_wrapped(surface, st, it->text, (i32)kx_strlen(it->text) + 1, &inner);
}

void minihtml_toggle_box(minihtml_box *box, minihtml_page *page) {
    if (box == nullptr || page == nullptr || page->current == nullptr || box->first_child == nullptr) return;
    minihtml_doc *doc = page->current;
    // The first child's state stands for all children of the box.
    bool collapse = box->first_child->expanded != 0;
    if (collapse) {
        // Closes deeper boxes from here to the end of the document, including those under later
        // boxes.
        for (minihtml_box *b = minihtml_box_next(box); b != nullptr; b = minihtml_box_next(b))
            if (b->level > box->level) b->expanded = 0;
    } else {
        // Everything deeper closes before the direct children open; the other order would shut
        // them again. Opening a level 1 box thus also closes level 2 and 3 boxes under its
        // neighbours.
        for (minihtml_box *b = doc->first_box; b != nullptr; b = minihtml_box_next(b))
            if (b->level > box->level) b->expanded = 0;
        for (minihtml_box *c = box->first_child; c != nullptr; c = c->next) c->expanded = 1;
    }
    minihtml_flow(doc);
    u32 ph = page_height(page);
    // After a collapse the content height can therefore lie below the last box's bottom.
    if (collapse && doc->content_height < ph) doc->content_height = ph;
    minihtml_sync_slider(page);
}

void minihtml_set_scroll(minihtml_page *page, u32 offset) {
    if (page == nullptr || page->current == nullptr) return;
    minihtml_doc *doc = page->current;
    // The offset is stored without clamping, unlike in minihtml_layout, so it has to fit the
    // content already.
    doc->scroll = offset;
    doc->view_bottom = offset + page_height(page);
    minihtml_sync_slider(page);
    widget_invalidate(&page->w);
}
