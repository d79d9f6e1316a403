#include "ui/toolkit/font_engine.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kx_codepage.h"
#include "ui/toolkit/ui_app.h"

// One rendered glyph of a glyph set: its advance and its coverage bytes
// (rows of `width` bytes) placed relative to the pen and the baseline.
struct cached_glyph {
    i32 advance = -1; // whole pixels; -1 = not loaded yet
    i32 left = 0, top = 0;
    u32 width = 0, rows = 0;
    u32 offset = 0; // first coverage byte in the set's store
};

// The glyphs of one pixel size, weight and slant, loaded and rendered once: a
// repaint then costs one lookup and one blend per glyph. Kept here rather
// than in FreeType's FTC caches: those load and render a glyph from load
// flags alone, and our bold (emboldened strokes on the regular advance plus
// a pixel) and slanted glyphs are made on the loaded slot between the two.
struct glyph_set {
    i32 px = 0;
    bool bold = false, italic = false;
    i32 ascender = 0, height = 0;
    // Lines under and through the text: their tops from the baseline (down
    // positive) and their thickness, in pixels.
    i32 underline_top = 0, underline_size = 1, strike_top = 0, strike_size = 1;
    u64 used = 0; // the engine's clock at the last selection
    cached_glyph ascii[128];
    std::unordered_map<u16, cached_glyph> others;
    std::vector<u8> coverage;
};

struct font_engine {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    font_desc current{}; // the attributes the set was chosen for
    bool selected = false;
    glyph_set *set = nullptr; // the current set, one of sets
    std::vector<std::unique_ptr<glyph_set>> sets;
    i32 face_px = 0; // the pixel size the face is set to; 0 = none
    u64 clock = 0;
};

namespace {

std::string face_name; // process-wide, written once by the probe
bool probed = false;

// A few sizes and weights are in use at once; an older set goes when a
// further one is needed, and a set holding very many glyphs starts afresh.
const size_t MAX_SETS = 8;
const size_t MAX_GLYPHS_PER_SET = 4096;
const size_t MAX_COVERAGE_PER_SET = 4u << 20;

const char *const face_files[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
};

// Opens the first CJK face available; BRIVANE_FONT names another file.
FT_Face open_face(FT_Library lib) {
    FT_Face face = nullptr;
    const char *env = std::getenv("BRIVANE_FONT");
    if (env != nullptr && *env != '\0' && FT_New_Face(lib, env, 0, &face) == 0) return face;
    for (const char *f : face_files)
        if (FT_New_Face(lib, f, 0, &face) == 0) return face;
    return nullptr;
}

bool set_face_size(font_engine *fe, i32 px) {
    if (fe->face_px == px) return true;
    if (FT_Set_Pixel_Sizes(fe->face, 0, (FT_UInt)px) != 0) {
        fe->face_px = 0;
        return false;
    }
    fe->face_px = px;
    return true;
}

// Whole pixels of a vertical distance in font units at the face's size.
i32 font_units_px(const FT_Face face, FT_Long units) {
    return (i32)((FT_MulFix(units, face->size->metrics.y_scale) + 32) >> 6);
}

// The underline and strike-out of the set, from the face's own tables where it
// has them, kept inside the line.
void line_metrics(FT_Face face, glyph_set *gs) {
    gs->underline_size = std::max(1, font_units_px(face, face->underline_thickness));
    gs->underline_top = std::max(1, -font_units_px(face, face->underline_position) - gs->underline_size / 2);
    gs->underline_top = std::min(gs->underline_top, gs->height - gs->ascender - gs->underline_size);
    gs->strike_size = gs->underline_size;
    gs->strike_top = -(gs->ascender * 3 / 10) - gs->strike_size / 2;
    const TT_OS2 *os2 = static_cast<const TT_OS2 *>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 != nullptr && os2->version != 0xffff && os2->yStrikeoutSize > 0) {
        gs->strike_size = std::max(1, font_units_px(face, os2->yStrikeoutSize));
        gs->strike_top = -font_units_px(face, os2->yStrikeoutPosition);
    }
}

glyph_set *find_set(font_engine *fe, i32 px, bool bold, bool italic) {
    for (auto &gs : fe->sets)
        if (gs->px == px && gs->bold == bold && gs->italic == italic) return gs.get();
    if (!set_face_size(fe, px)) return nullptr;
    std::unique_ptr<glyph_set> gs(new (std::nothrow) glyph_set);
    if (gs == nullptr) return nullptr;
    gs->px = px;
    gs->bold = bold;
    gs->italic = italic;
    const FT_Size_Metrics &m = fe->face->size->metrics;
    gs->height = (i32)((m.ascender - m.descender + 63) >> 6);
    gs->ascender = (i32)((m.ascender + 32) >> 6);
    line_metrics(fe->face, gs.get());
    if (fe->sets.size() >= MAX_SETS) {
        auto oldest = std::min_element(fe->sets.begin(), fe->sets.end(),
                                       [](const auto &a, const auto &b) { return a->used < b->used; });
        fe->sets.erase(oldest);
    }
    fe->sets.push_back(std::move(gs));
    return fe->sets.back().get();
}

bool select_font(font_engine *fe, const gfx_text_style *style) {
    if (fe == nullptr || fe->face == nullptr) return false;
    font_desc want{};
    if (style != nullptr && style->font != nullptr && style->font->desc != nullptr) want = *style->font->desc;
    else want.size = FONT_DEFAULT_SIZE;
    if (fe->selected && font_desc_equal(&want, &fe->current)) return true;
    i32 px = want.size > 0 ? want.size : want.size < 0 ? -want.size : FONT_DEFAULT_SIZE;
    glyph_set *gs = find_set(fe, px, want.bold != 0, want.italic != 0);
    if (gs == nullptr) return false;
    gs->used = ++fe->clock;
    fe->set = gs;
    fe->current = want;
    fe->selected = true;
    return true;
}

// GBK to UCS-2 units; false for a missing or empty text.
bool to_units(const char *text, std::vector<u16> *out) {
    if (text == nullptr) return false;
    u32 len = (u32)std::strlen(text);
    if (len == 0) return false;
    out->assign(len + 1, 0);
    u32 units = len + 1;
    if (kx_gbk_to_ucs2(text, len, out->data(), &units) != 0 || units == 0) return false;
    out->resize(units);
    return true;
}

// Loads and renders the character into the set; a character the face cannot
// load is kept too, as an empty glyph without advance.
void load_glyph(font_engine *fe, glyph_set *gs, u16 ch, cached_glyph *g) {
    *g = cached_glyph{};
    g->advance = 0;
    if (!set_face_size(fe, gs->px) || FT_Load_Char(fe->face, ch, FT_LOAD_DEFAULT) != 0) return;
    FT_GlyphSlot slot = fe->face->glyph;
    // The advance is the unemboldened one plus a pixel, so bold text keeps
    // the regular spacing with heavier strokes.
    g->advance = (i32)((slot->advance.x + 32) >> 6) + (gs->bold ? 1 : 0);
    if (gs->bold) FT_GlyphSlot_Embolden(slot);
    if (gs->italic) FT_GlyphSlot_Oblique(slot);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return;
    const FT_Bitmap &b = slot->bitmap;
    if (b.width == 0 || b.rows == 0 || b.buffer == nullptr) return;
    g->left = slot->bitmap_left;
    g->top = slot->bitmap_top;
    g->width = b.width;
    g->rows = b.rows;
    g->offset = (u32)gs->coverage.size();
    gs->coverage.resize(gs->coverage.size() + (size_t)b.width * b.rows);
    u8 *to = gs->coverage.data() + g->offset;
    for (u32 row = 0; row < b.rows; row++)
        std::memcpy(to + (size_t)row * b.width, b.buffer + (long)row * b.pitch, b.width);
}

// A set that grew too large starts afresh (references into it end here).
void trim_set(glyph_set *gs) {
    if (gs->others.size() < MAX_GLYPHS_PER_SET && gs->coverage.size() < MAX_COVERAGE_PER_SET) return;
    gs->others.clear();
    gs->coverage.clear();
    std::fill(std::begin(gs->ascii), std::end(gs->ascii), cached_glyph{});
}

// The character's glyph in the current set, loaded on first use. The
// reference holds until the next call.
const cached_glyph &glyph_of(font_engine *fe, u16 ch) {
    glyph_set *gs = fe->set;
    if (ch < 128 && gs->ascii[ch].advance >= 0) return gs->ascii[ch];
    if (ch >= 128) {
        auto it = gs->others.find(ch);
        if (it != gs->others.end()) return it->second;
    }
    trim_set(gs);
    cached_glyph &g = ch < 128 ? gs->ascii[ch] : gs->others[ch];
    load_glyph(fe, gs, ch, &g);
    return g;
}

i32 advance_of(font_engine *fe, u16 ch) { return glyph_of(fe, ch).advance; }

i32 line_height(font_engine *fe) { return fe->set->height; }

i32 width_of(font_engine *fe, const u16 *s, size_t n) {
    i32 w = 0;
    for (size_t i = 0; i < n; i++) w += advance_of(fe, s[i]);
    return w;
}

bool is_cjk(u16 ch) { return ch >= 0x2e80; }

// Lines of the word-wrapped text: [begin, end) ranges, spaces at breaks dropped.
std::vector<std::pair<size_t, size_t>> wrap(font_engine *fe, const std::vector<u16> &s, i32 avail) {
    std::vector<std::pair<size_t, size_t>> lines;
    size_t start = 0;
    while (start < s.size()) {
        i32 w = 0;
        size_t i = start, last_break = std::string::npos;
        for (; i < s.size() && s[i] != '\n'; i++) {
            if (s[i] == ' ') last_break = i;
            else if (is_cjk(s[i]) && i > start) last_break = i;
            i32 a = advance_of(fe, s[i]);
            if (w + a > avail && i > start) break;
            w += a;
        }
        size_t end = i;
        if (i < s.size() && s[i] != '\n' && last_break != std::string::npos && last_break > start) end = last_break;
        lines.push_back({start, end});
        start = end;
        if (start < s.size() && (s[start] == ' ' || s[start] == '\n')) start++;
    }
    return lines;
}

// One glyph's coverage laid over the bitmap within clip, in the text colour.
// 32-bit ARGB (the back buffer and every surface on it) is written directly.
void blend_glyph(bitmap *bm, const u8 *cov, const cached_glyph &g, i32 x0, i32 y0, gfx_colour colour,
                 const gfx_rect &clip) {
    u32 cr = (colour >> 16) & 0xff, cg = (colour >> 8) & 0xff, cb = colour & 0xff;
    i32 r0 = std::max(0, clip.top - y0), r1 = std::min((i32)g.rows, clip.bottom - y0);
    i32 c0 = std::max(0, clip.left - x0), c1 = std::min((i32)g.width, clip.right - x0);
    bool direct = bm->bpp == 32 && bm->pixel_format == PIXEL_ARGB;
    for (i32 row = r0; row < r1; row++) {
        i32 y = y0 + row;
        const u8 *src = cov + (size_t)row * g.width;
        u32 *line = direct ? reinterpret_cast<u32 *>(bm->pixels + (size_t)y * (size_t)bm->stride) : nullptr;
        for (i32 col = c0; col < c1; col++) {
            u32 a = src[col];
            if (a == 0) continue;
            i32 x = x0 + col;
            gfx_colour d = direct ? line[x] : pixel_decode(bm->pixel_format, bitmap_get_value(bm, x, y));
            u32 dr = (d >> 16) & 0xff, dg = (d >> 8) & 0xff, db = d & 0xff, da = d >> 24;
            u32 nr = div255(a * cr + (255 - a) * dr), ng = div255(a * cg + (255 - a) * dg),
                nb = div255(a * cb + (255 - a) * db);
            u32 na = da + div255((255 - da) * a);
            u32 v = na << 24 | nr << 16 | ng << 8 | nb;
            if (direct) line[x] = v;
            else bitmap_set_pixel(bm, x, y, v);
        }
    }
}

// An opaque band of the text colour (underline, strike-out) within clip.
void fill_band(bitmap *bm, i32 left, i32 right, i32 top, i32 rows, gfx_colour colour, const gfx_rect &clip) {
    static const u8 solid[64] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    left = std::max(left, clip.left);
    right = std::min(right, clip.right);
    for (i32 x = left; x < right; x += 64) {
        cached_glyph piece;
        piece.width = (u32)std::min(64, right - x);
        piece.rows = 1;
        for (i32 y = top; y < top + rows; y++) blend_glyph(bm, solid, piece, x, y, colour, clip);
    }
}

// Draws from the pen at x; glyphs wholly left of the clip are skipped and the
// run ends at the first glyph that starts beyond its right edge. Underline and
// strike-out span the run's advance.
void draw_run(font_engine *fe, bitmap *bm, const u16 *s, size_t n, i32 x, i32 top, gfx_colour colour,
              const gfx_rect &clip) {
    const glyph_set *gs = fe->set;
    i32 base = top + gs->ascender, start = x;
    for (size_t i = 0; i < n; i++) {
        const cached_glyph &g = glyph_of(fe, s[i]);
        i32 gx = x + g.left;
        // No glyph reaches back a whole em, so past that nothing more shows.
        if ((g.width > 0 && gx >= clip.right) || x - gs->px >= clip.right) {
            x = clip.right;
            break;
        }
        if (g.width > 0 && gx + (i32)g.width > clip.left)
            blend_glyph(bm, gs->coverage.data() + g.offset, g, gx, base - g.top, colour, clip);
        x += g.advance;
    }
    if (fe->current.underline != 0) fill_band(bm, start, x, base + gs->underline_top, gs->underline_size, colour, clip);
    if (fe->current.strike_out != 0) fill_band(bm, start, x, base + gs->strike_top, gs->strike_size, colour, clip);
}

i32 aligned_x(const gfx_rect *rect, i32 width, i32 align) {
    if (align == GFX_ALIGN_CENTRE) return rect->left + (rect->right - rect->left - width) / 2;
    if (align == GFX_ALIGN_RIGHT) return rect->right - width;
    return rect->left;
}

bool clip_area(const bitmap *bm, const gfx_rect *rect, gfx_rect *area) {
    gfx_rect all{0, 0, bm->width, bm->height};
    return gfx_rect_intersect(area, &all, rect) == 0 && !gfx_rect_is_empty(area);
}

font_engine *app_engine() {
    ui_app *app = ui_app_get();
    return app != nullptr ? app->fonts : nullptr;
}

// The rect in the surface's bitmap coordinates.
bool surface_rect(gfx_image *surface, const gfx_rect *rect, i32 length, gfx_rect *out) {
    if (surface == nullptr || surface->bmp == nullptr || (surface->flags & GFX_IMAGE_DRAWABLE) == 0 ||
        length <= 0 || rect == nullptr)
        return false;
    *out = *rect;
    gfx_rect_offset(out, -surface->x, -surface->y);
    return true;
}

} // namespace

font_engine *font_engine_create() {
    font_engine *fe = new (std::nothrow) font_engine;
    if (fe == nullptr) return nullptr;
    if (FT_Init_FreeType(&fe->lib) != 0) {
        delete fe;
        return nullptr;
    }
    // No face is not fatal: text then answers 1 and nothing is drawn.
    fe->face = open_face(fe->lib);
    if (!probed) {
        probed = true;
        if (fe->face != nullptr && fe->face->family_name != nullptr) face_name = fe->face->family_name;
    }
    return fe;
}

i32 font_engine_destroy(font_engine *fe) {
    if (fe == nullptr) return 0;
    if (fe->face != nullptr) FT_Done_Face(fe->face);
    FT_Done_FreeType(fe->lib);
    delete fe;
    return 0;
}

const char *font_face_name() { return face_name.c_str(); }

i32 font_engine_measure(font_engine *fe, const gfx_text_style *style, const char *text, gfx_size *out) {
    std::vector<u16> s;
    if (out == nullptr || !select_font(fe, style) || !to_units(text, &s)) return 1;
    *out = {width_of(fe, s.data(), s.size()), line_height(fe)};
    return 0;
}

i32 font_engine_measure_wrapped(font_engine *fe, const gfx_text_style *style, const char *text, gfx_size *io) {
    std::vector<u16> s;
    if (io == nullptr || !select_font(fe, style) || !to_units(text, &s)) return 1;
    auto lines = wrap(fe, s, io->width);
    i32 w = 0;
    for (auto &[b, e] : lines) w = std::max(w, width_of(fe, s.data() + b, e - b));
    *io = {w, (i32)lines.size() * line_height(fe)};
    return 0;
}

i32 font_engine_draw(font_engine *fe, bitmap *bm, const gfx_text_style *style, const char *text,
                     const gfx_rect *rect) {
    std::vector<u16> s;
    gfx_rect area;
    if (bm == nullptr || rect == nullptr || !clip_area(bm, rect, &area)) return 1;
    if (!select_font(fe, style) || !to_units(text, &s)) return 1;
    i32 align = style != nullptr ? style->align : 0;
    // A left-aligned line needs no width: its clipped end is never loaded.
    i32 w = align == GFX_ALIGN_LEFT ? 0 : width_of(fe, s.data(), s.size());
    i32 h = line_height(fe);
    i32 top = rect->top + (rect->bottom - rect->top - h) / 2;
    gfx_colour colour = style != nullptr ? style->text_colour : 0xff000000;
    draw_run(fe, bm, s.data(), s.size(), aligned_x(rect, w, align), top, colour, area);
    return 0;
}

i32 font_engine_draw_wrapped(font_engine *fe, bitmap *bm, const gfx_text_style *style, const char *text,
                             const gfx_rect *rect) {
    std::vector<u16> s;
    gfx_rect area;
    if (bm == nullptr || rect == nullptr || !clip_area(bm, rect, &area)) return 1;
    if (!select_font(fe, style) || !to_units(text, &s)) return 1;
    auto lines = wrap(fe, s, rect->right - rect->left);
    i32 h = line_height(fe);
    i32 top = rect->top + (rect->bottom - rect->top - (i32)lines.size() * h) / 2;
    gfx_colour colour = style != nullptr ? style->text_colour : 0xff000000;
    i32 align = style != nullptr ? style->align : 0;
    for (auto &[b, e] : lines) {
        i32 w = width_of(fe, s.data() + b, e - b);
        draw_run(fe, bm, s.data() + b, e - b, aligned_x(rect, w, align), top, colour, area);
        top += h;
    }
    return 0;
}

i32 gfx_text_measure(const gfx_text_style *style, const char *text, i32, gfx_size *out) {
    font_engine *fe = app_engine();
    return fe != nullptr ? font_engine_measure(fe, style, text, out) : 1;
}

i32 gfx_text_measure_wrapped(const gfx_text_style *style, const char *text, i32, gfx_size *io) {
    font_engine *fe = app_engine();
    return fe != nullptr ? font_engine_measure_wrapped(fe, style, text, io) : 1;
}

i32 gfx_draw_text(gfx_image *surface, const gfx_text_style *style, const char *text, i32 length,
                  const gfx_rect *rect) {
    font_engine *fe = app_engine();
    gfx_rect r;
    if (fe == nullptr || !surface_rect(surface, rect, length, &r)) return 1;
    return font_engine_draw(fe, surface->bmp, style, text, &r);
}

i32 gfx_draw_text_wrapped(gfx_image *surface, const gfx_text_style *style, const char *text, i32 length,
                          const gfx_rect *rect) {
    font_engine *fe = app_engine();
    gfx_rect r;
    if (fe == nullptr || !surface_rect(surface, rect, length, &r)) return 1;
    return font_engine_draw_wrapped(fe, surface->bmp, style, text, &r);
}

i32 gfx_draw_text_in_rect(const font_desc *font, gfx_image *surface, const gfx_rect *rect, const char *text,
                          gfx_colour argb, i32 align) {
    if (text == nullptr) return 1;
    font_desc *temp = font == nullptr ? font_create(FONT_DEFAULT_SIZE, nullptr, "song") : nullptr;
    font_handle *h = font_open(font != nullptr ? font : temp);
    gfx_text_style *style = h != nullptr ? gfx_text_style_create(h, argb, 0xffffffff, nullptr, align, 0) : nullptr;
    i32 rc = style != nullptr ? gfx_draw_text(surface, style, text, (i32)std::strlen(text) + 1, rect) : 1;
    gfx_free(style);
    font_close(h);
    gfx_free(temp);
    return rc;
}
