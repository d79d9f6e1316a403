// Text: one font engine per application measures and draws GBK text with
// FreeType. The face is chosen once per process (the CJK face found at start,
// BRIVANE_FONT overriding); each glyph is rendered once per size and weight
// and kept with its advance, so a repaint only blends kept coverage. Width is
// the sum of the glyphs' whole-pixel advances, and drawing places glyphs at
// exactly those pen positions, so a measured width is what is drawn. A run
// stops at its clip. UI thread only.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/gfx_values.h"

struct font_engine;

font_engine *font_engine_create();
i32 font_engine_destroy(font_engine *fe);
// The face chosen at start ("" when none was found).
const char *font_face_name();

i32 font_engine_measure(font_engine *fe, const gfx_text_style *style, const char *text, gfx_size *out);
// in: the available width (and height); out: what the word-wrapped text needs.
i32 font_engine_measure_wrapped(font_engine *fe, const gfx_text_style *style, const char *text, gfx_size *io);
// Draws one line centred vertically in the rect, aligned by the style.
i32 font_engine_draw(font_engine *fe, bitmap *bm, const gfx_text_style *style, const char *text,
                     const gfx_rect *rect);
// Draws word-wrapped lines, the block centred vertically in the rect.
i32 font_engine_draw_wrapped(font_engine *fe, bitmap *bm, const gfx_text_style *style, const char *text,
                             const gfx_rect *rect);

// Front ends through the application's engine; 1 without it.
i32 gfx_text_measure(const gfx_text_style *style, const char *text, i32 length, gfx_size *out);
i32 gfx_text_measure_wrapped(const gfx_text_style *style, const char *text, i32 length, gfx_size *io);
i32 gfx_draw_text(gfx_image *surface, const gfx_text_style *style, const char *text, i32 length,
                  const gfx_rect *rect);
i32 gfx_draw_text_wrapped(gfx_image *surface, const gfx_text_style *style, const char *text, i32 length,
                          const gfx_rect *rect);
i32 gfx_draw_text_in_rect(const font_desc *font, gfx_image *surface, const gfx_rect *rect, const char *text,
                          gfx_colour argb, i32 align);
