// Rectangle arithmetic and the plain value records that drawing and text calls
// take: pens, brushes, font descriptors, font handles and text styles. Records
// come from the UI pool and are freed with gfx_free (UI thread only).
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/gfx_types.h"

struct gfx_point {
    i32 x;
    i32 y;
};

// Two descriptors are the same font when every word and the face tag match.
struct font_desc {
    i32 bold;       // non-zero: weight 700
    i32 width_size; // the size as first given; compared only
    i32 size;       // height in pixels; 0 = the default size
    i32 word3, word4;
    i32 italic, quality, strike_out, underline, escapement, orientation, clip_precision, out_precision;
    char face[16]; // "song" (default) or "xfont"; compared only
};

struct font_handle {
    font_desc *desc; // owned clone
};

enum : i32 {
    GFX_ALIGN_LEFT = 0,
    GFX_ALIGN_CENTRE = 1,
    GFX_ALIGN_RIGHT = 2,
    FONT_DEFAULT_SIZE = 12,
};

struct gfx_text_style {
    font_handle *font;
    gfx_colour text_colour;
    gfx_colour background; // 0xffffffff (-1) = none; text is drawn without background anyway
    void *fourth;
    i32 align;
    i32 placement; // 3 at creation
    i32 flag;
};

// ---- rectangles ----
void gfx_rect_copy(gfx_rect *out, const gfx_rect *in);
void gfx_rect_clear(gfx_rect *r);
// 1 (and out cleared) when the intersection is inverted; a zero-width or
// zero-height result stays and gives 0.
i32 gfx_rect_intersect(gfx_rect *out, const gfx_rect *a, const gfx_rect *b);
bool gfx_rect_is_empty(const gfx_rect *r);
bool gfx_rect_equal(const gfx_rect *a, const gfx_rect *b);
void gfx_rect_offset(gfx_rect *r, i32 dx, i32 dy);
// All four edges included.
bool gfx_rect_contains(const gfx_rect *r, const gfx_point *p);
void gfx_rect_union(gfx_rect *out, const gfx_rect *a, const gfx_rect *b);
// a minus b when the rest is one rectangle; else a unchanged.
void gfx_rect_subtract(gfx_rect *out, const gfx_rect *a, const gfx_rect *b);
// Touching edges count.
bool gfx_rect_overlaps(const gfx_rect *a, const gfx_rect *b);

// ---- pens, brushes, styles ----
gfx_pen *gfx_pen_create(gfx_colour argb, i32 width, i32 style);
gfx_brush *gfx_brush_create(gfx_colour argb, i32 style, void *pattern);
i32 gfx_brush_free(gfx_brush *brush);
gfx_text_style *gfx_text_style_create(font_handle *font, gfx_colour text, gfx_colour background, void *fourth,
                                      i32 align, i32 flag);
gfx_text_style *gfx_text_style_set_font(gfx_text_style *style, font_handle *font);
gfx_text_style *gfx_text_style_set_align(gfx_text_style *style, i32 align);
gfx_text_style *gfx_text_style_set_placement(gfx_text_style *style, i32 placement);
i32 gfx_free(void *record);

// ---- fonts ----
font_desc *font_create(i32 size, const i32 *bold, const char *face);
font_desc *font_clone(const font_desc *desc);
i32 font_get_size(const font_desc *desc);
i32 font_set_underline(font_desc *desc, i32 flag);
const char *font_get_face(const font_desc *desc);
bool font_desc_equal(const font_desc *a, const font_desc *b);
font_handle *font_open(const font_desc *desc);
i32 font_close(font_handle *handle);
