/*
 * Does edge arithmetic on 32-bit rects, and creates, edits and frees the small records that
 * drawing and text calls take. Creators get zeroed memory from ui_new, so a field they leave out
 * is zero, and gfx_free returns a single block. A font handle owns its descriptor and therefore
 * goes back through font_close, while a text style merely points at its font. Apart from copy,
 * clear and the emptiness test, the rect functions need non-null arguments.
 */
#include "ui/toolkit/gfx_values.h"

#include <algorithm>
#include <cstring>

#include "base/kx_mem.h"

namespace {

// No constructor runs, so T must be a plain record for which all zero bytes is a valid start.
template <typename T> T *ui_new() {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(T), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

} // namespace

void gfx_rect_copy(gfx_rect *out, const gfx_rect *in) {
    if (out != nullptr && in != nullptr) *out = *in;
}

void gfx_rect_clear(gfx_rect *r) {
    if (r != nullptr) *r = {0, 0, 0, 0};
}

i32 gfx_rect_intersect(gfx_rect *out, const gfx_rect *a, const gfx_rect *b) {
    // Built in a local, so out may be the same rect as a or b.
    gfx_rect r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
               std::min(a->bottom, b->bottom)};
    // The test is strict: 0..10 with 10..20 gives 10..10 and returns 0. A caller that needs real
    // area must also ask gfx_rect_is_empty.
    if (r.bottom < r.top || r.right < r.left) {
        gfx_rect_clear(out);
        return 1;
    }
    *out = r;
    return 0;
}

bool gfx_rect_is_empty(const gfx_rect *r) {
    return r == nullptr || r->top >= r->bottom || r->left >= r->right;
}

// Compares edges, not area: two empty rects at different places are unequal.
bool gfx_rect_equal(const gfx_rect *a, const gfx_rect *b) {
    return a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// Plain 32-bit sums: the caller must keep the moved edges in range.
void gfx_rect_offset(gfx_rect *r, i32 dx, i32 dy) {
    r->left += dx;
    r->right += dx;
    r->top += dy;
    r->bottom += dy;
}

bool gfx_rect_contains(const gfx_rect *r, const gfx_point *p) {
    return p->x >= r->left && p->x <= r->right && p->y >= r->top && p->y <= r->bottom;
}

// The bounding box of both. An empty rect is not skipped, so a cleared one stretches the result to
// (0, 0).
void gfx_rect_union(gfx_rect *out, const gfx_rect *a, const gfx_rect *b) {
    *out = {std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
            std::max(a->bottom, b->bottom)};
}

void gfx_rect_subtract(gfx_rect *out, const gfx_rect *a, const gfx_rect *b) {
    gfx_rect r = *a;
    // One rectangle remains only if b spans a's full width or height and covers one end. For a
    // with rows 0..50 and a full-width b with rows 0..20, top becomes 20; a b with rows 20..30
    // would leave two pieces, so a stays whole. When b covers all of a, the first branch moves top
    // to a's bottom, giving an empty rect.
    bool spans_x = b->left <= a->left && b->right >= a->right;
    bool spans_y = b->top <= a->top && b->bottom >= a->bottom;
    if (spans_x && b->top <= a->top && b->bottom > a->top) r.top = std::min(b->bottom, a->bottom);
    else if (spans_x && b->bottom >= a->bottom && b->top < a->bottom) r.bottom = std::max(b->top, a->top);
    else if (spans_y && b->left <= a->left && b->right > a->left) r.left = std::min(b->right, a->right);
    else if (spans_y && b->right >= a->right && b->left < a->right) r.right = std::max(b->left, a->left);
    *out = r;
}

bool gfx_rect_overlaps(const gfx_rect *a, const gfx_rect *b) {
    return a->left <= b->right && b->left <= a->right && a->top <= b->bottom && b->top <= a->bottom;
}

gfx_pen *gfx_pen_create(gfx_colour argb, i32 width, i32 style) {
    gfx_pen *p = ui_new<gfx_pen>();
    // Field order puts style before width, the reverse of the parameters.
    if (p != nullptr) *p = {argb, style, width};
    return p;
}

gfx_brush *gfx_brush_create(gfx_colour argb, i32 style, void *pattern) {
    gfx_brush *b = ui_new<gfx_brush>();
    if (b != nullptr) *b = {argb, style, pattern};
    return b;
}

// Returns 1 even for null, unlike gfx_free, and leaves the pattern to the caller.
i32 gfx_brush_free(gfx_brush *brush) {
    gfx_free(brush);
    return 1;
}

// The font is neither cloned nor closed by the style, so it must outlive it.
gfx_text_style *gfx_text_style_create(font_handle *font, gfx_colour text, gfx_colour background, void *fourth,
                                      i32 align, i32 flag) {
    gfx_text_style *s = ui_new<gfx_text_style>();
    if (s != nullptr) *s = {font, text, background, fourth, align, 3, flag};
    return s;
}

gfx_text_style *gfx_text_style_set_font(gfx_text_style *style, font_handle *font) {
    if (style != nullptr) style->font = font;
    return style;
}

gfx_text_style *gfx_text_style_set_align(gfx_text_style *style, i32 align) {
    if (style != nullptr) style->align = align;
    return style;
}

gfx_text_style *gfx_text_style_set_placement(gfx_text_style *style, i32 placement) {
    if (style != nullptr) style->placement = placement;
    return style;
}

// Frees just this block; anything the record points at is left alone.
i32 gfx_free(void *record) {
    if (record != nullptr) kx_ui_mem_free(record);
    return 0;
}

font_desc *font_create(i32 size, const i32 *bold, const char *face) {
    font_desc *d = ui_new<font_desc>();
    if (d == nullptr) return nullptr;
    d->bold = bold != nullptr ? *bold : 0;
    d->width_size = size;
    d->size = size;
    // Copies at most 15 bytes; the zeroed last byte ends the string, and longer names are cut.
    std::strncpy(d->face, face != nullptr ? face : "song", sizeof d->face - 1);
    return d;
}

// The face is stored inside the record, so a plain copy shares nothing with the original.
font_desc *font_clone(const font_desc *desc) {
    if (desc == nullptr) return nullptr;
    font_desc *d = ui_new<font_desc>();
    if (d != nullptr) *d = *desc;
    return d;
}

i32 font_get_size(const font_desc *desc) { return desc != nullptr ? desc->size : -1; }

i32 font_set_underline(font_desc *desc, i32 flag) {
    if (desc == nullptr) return 1;
    desc->underline = flag;
    return 0;
}

// Points into the descriptor, so it is valid only as long as that is.
const char *font_get_face(const font_desc *desc) { return desc != nullptr ? desc->face : nullptr; }

// Two nulls are equal; a null and a descriptor are not.
bool font_desc_equal(const font_desc *a, const font_desc *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->bold == b->bold && a->width_size == b->width_size && a->size == b->size && a->word3 == b->word3 &&
           a->word4 == b->word4 && a->italic == b->italic && a->quality == b->quality &&
           a->strike_out == b->strike_out && a->underline == b->underline && a->escapement == b->escapement &&
           a->orientation == b->orientation && a->clip_precision == b->clip_precision &&
           a->out_precision == b->out_precision && std::strncmp(a->face, b->face, sizeof a->face) == 0;
}

font_handle *font_open(const font_desc *desc) {
    font_handle *h = ui_new<font_handle>();
    if (h == nullptr) return nullptr;
    // The handle gets its own descriptor, so the caller keeps and frees the one passed in.
    h->desc = desc != nullptr ? font_clone(desc) : font_create(FONT_DEFAULT_SIZE, nullptr, "song");
    if (h->desc == nullptr) {
        gfx_free(h);
        return nullptr;
    }
    return h;
}

i32 font_close(font_handle *handle) {
    if (handle == nullptr) return 1;
    // The descriptor goes first, as its pointer is read from the handle.
    gfx_free(handle->desc);
    gfx_free(handle);
    return 0;
}
