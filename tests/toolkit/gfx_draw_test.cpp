// Drawing primitives: the pixels of lines, rectangles, rounded rectangles,
// fills and gradients, and that no coordinate whatever writes outside a
// surface.
#include "ui/toolkit/gfx_draw.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <utility>
#include <vector>

namespace {

// A set ignores the order in which pixels were found, so comparing two of them compares shapes.
typedef std::set<std::pair<i32, i32>> pixel_set;

const gfx_colour INK = 0xFFFFFFFF;
const gfx_colour PAPER = 0xFF000000;

// Owns one bitmap for the length of a scope. The tests depend on a new bitmap holding no INK, so
// that whatever where() finds was drawn by the call under test.
struct canvas {
    bitmap *bm;
    canvas(i32 w, i32 h, i32 bpp = 32) : bm(bitmap_create(w, h, bpp, bpp == 16 ? 7 : 5)) {}
    ~canvas() { bitmap_free(bm); }
    // The pixels holding colour.
    pixel_set where(gfx_colour colour = INK) const {
        pixel_set out;
        // The colour is first turned into the value this bitmap would store, since pixels are
        // compared in stored form.
        u32 v = bitmap_pixel_value(bm, colour);
        for (i32 y = 0; y < bm->height; ++y)
            for (i32 x = 0; x < bm->width; ++x)
                if (bitmap_get_value(bm, x, y) == v) out.insert({x, y});
        return out;
    }
};

// Both corners belong to the block, unlike gfx_rect, whose right and bottom are exclusive.
// Inverted corners give an empty set.
pixel_set block(i32 x0, i32 y0, i32 x1, i32 y1) { // inclusive
    pixel_set out;
    for (i32 y = y0; y <= y1; ++y)
        for (i32 x = x0; x <= x1; ++x) out.insert({x, y});
    return out;
}

TEST(Line, PixelTable) {
    // The end point is not drawn: 10 to 13 sets x 10, 11 and 12. A wide pen grows downwards on
    // horizontal lines and to the right on vertical ones. Straight lines drawn backwards set
    // nothing, while slanted ones work in all directions. Dotted lines keep every other step of
    // the solid walk, so the steep case keeps its steps 0, 2 and 4.
    const struct {
        const char *name;
        i32 x0, y0, x1, y1, width, style;
        pixel_set want;
    } cases[] = {
        {"horizontal, 2-pixel pen", 10, 5, 13, 5, 2, GFX_PEN_SOLID, block(10, 5, 12, 6)},
        {"horizontal backwards", 13, 5, 10, 5, 2, GFX_PEN_SOLID, {}},
        {"vertical, 3-pixel pen", 3, 2, 3, 5, 3, GFX_PEN_SOLID, block(3, 2, 5, 4)},
        {"vertical backwards", 3, 5, 3, 2, 1, GFX_PEN_SOLID, {}},
        {"a point", 4, 4, 4, 4, 1, GFX_PEN_SOLID, {}},
        {"steep", 0, 0, 2, 6, 1, GFX_PEN_SOLID, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}}},
        {"shallow, backwards and up", 5, 5, 0, 3, 1, GFX_PEN_SOLID,
         {{5, 5}, {4, 5}, {3, 4}, {2, 4}, {1, 3}}},
        {"diagonal, wide pen is one pixel", 0, 0, 3, 3, 4, GFX_PEN_SOLID,
         {{0, 0}, {1, 1}, {2, 2}}},
        {"dotted horizontal", 0, 0, 6, 0, 1, GFX_PEN_DOTTED, {{0, 0}, {2, 0}, {4, 0}}},
        {"dotted steep", 0, 0, 2, 6, 1, GFX_PEN_DOTTED, {{0, 0}, {1, 2}, {1, 4}}},
        {"unknown style draws solid", 0, 0, 3, 0, 1, 999, {{0, 0}, {1, 0}, {2, 0}}},
        {"pen width 0 draws one pixel", 0, 0, 2, 0, 0, GFX_PEN_SOLID, {{0, 0}, {1, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh canvas for each case keeps pixels of one line out of the next comparison.
        canvas cv(20, 20);
        gfx_pen pen = {INK, c.style, c.width};
        // Drawing nothing is still a success: the point and the backwards lines return 0 too. Only
        // a missing bitmap or pen, checked below, gives -1.
        EXPECT_EQ(bitmap_draw_line(cv.bm, &pen, c.x0, c.y0, c.x1, c.y1), 0);
        EXPECT_EQ(cv.where(), c.want);
    }
    canvas cv(4, 4);
    gfx_pen pen = {INK, GFX_PEN_SOLID, 1};
    EXPECT_EQ(bitmap_draw_line(nullptr, &pen, 0, 0, 1, 1), -1);
    EXPECT_EQ(bitmap_draw_line(cv.bm, nullptr, 0, 0, 1, 1), -1);
}

// The slanted lines step by the error term: every step sets a pixel, the
// major axis advances by one, the minor one when the term is not negative.
pixel_set error_term_walk(i32 x0, i32 y0, i32 x1, i32 y1) {
    pixel_set out;
    i32 dx = x1 - x0, dy = y1 - y0, adx = std::abs(dx), ady = std::abs(dy);
    i32 sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1, x = x0, y = y0;
    // An exact diagonal takes the other branch. There the term stays at adx, which is never
    // negative, so both axes move on each step.
    if (adx > ady) {
        // The term starts at twice the minor distance less the major one. For (0,0) to (2,6), in
        // the branch below, it starts at 4 - 6 = -2 and the walk gives (0,0), (0,1), (1,2), (1,3),
        // (1,4), (2,5), as in the table above.
        i32 e = 2 * ady - adx;
        for (i32 i = 0; i < adx; ++i) {
            // The pixel is recorded before the step, and the loop runs once per unit of the major
            // axis, so the end point is left out.
            out.insert({x, y});
            // The test comes before the term is increased. Swapping the two would move the minor
            // steps one pixel earlier.
            if (e >= 0) {
                y += sy;
                e -= 2 * adx;
            }
            e += 2 * ady;
            x += sx;
        }
    } else {
        i32 e = 2 * adx - ady;
        for (i32 i = 0; i < ady; ++i) {
            out.insert({x, y});
            if (e >= 0) {
                x += sx;
                e -= 2 * ady;
            }
            e += 2 * adx;
            y += sy;
        }
    }
    return out;
}

TEST(Line, SlantedLinesFollowTheErrorTermWalk) {
    gfx_pen pen = {INK, GFX_PEN_SOLID, 1};
    // The lines leave the centre (12, 12) for end points on every side, so both signs of both axes
    // and steep as well as shallow slopes are covered. Skipping the centre row and column leaves
    // 24 * 8 = 192 lines.
    for (i32 x1 = 0; x1 <= 24; x1 += 1)
        for (i32 y1 = 0; y1 <= 24; y1 += 3) {
            if (x1 == 12 || y1 == 12) continue; // straight lines have their own rules
            canvas cv(25, 25);
            bitmap_draw_line(cv.bm, &pen, 12, 12, x1, y1);
            ASSERT_EQ(cv.where(), error_term_walk(12, 12, x1, y1)) << x1 << "," << y1;
        }
}

TEST(Rect, OutlinesFillsAndThinRectangles) {
    gfx_pen pen = {INK, GFX_PEN_SOLID, 1};
    gfx_brush brush = {0xFF00FF00, GFX_BRUSH_SOLID, nullptr};
    canvas cv(12, 12);
    ASSERT_EQ(bitmap_draw_rect(cv.bm, &brush, &pen, 0, 0, 10, 10), 0);
    // A 10 x 10 rectangle covers 0 to 9 on each axis. Taking the 8 x 8 inside from it leaves 100 -
    // 64 = 36 border pixels; the brush must fill exactly that inside and not run under the pen.
    pixel_set border = block(0, 0, 9, 9);
    for (const auto &p : block(1, 1, 8, 8)) border.erase(p);
    EXPECT_EQ(cv.where(), border);
    EXPECT_EQ(border.size(), 36u);
    EXPECT_EQ(cv.where(0xFF00FF00), block(1, 1, 8, 8));

    canvas thin(12, 12);
    gfx_pen wide = {INK, GFX_PEN_SOLID, 2};
    // Two 2-pixel edges use up the whole side of 4 and leave no inside. The result is then the
    // plain diagonal, one pixel wide despite the pen and without its end point, and the brush
    // isn't used.
    ASSERT_EQ(bitmap_draw_rect(thin.bm, &brush, &wide, 0, 0, 4, 4), 0);
    EXPECT_EQ(thin.where(), (pixel_set{{0, 0}, {1, 1}, {2, 2}, {3, 3}})) << "the line (0,0)-(4,4)";
    EXPECT_TRUE(thin.where(0xFF00FF00).empty());

    canvas bar(12, 12);
    // Width 5 and height 0 give a bar over x 1 to 5 that is as thick as the pen, rows 1 and 2.
    ASSERT_EQ(bitmap_draw_rect(bar.bm, nullptr, &wide, 1, 1, 5, 0), 0);
    EXPECT_EQ(bar.where(), block(1, 1, 5, 2)) << "a zero-height rectangle is a bar";

    // Dotted: every other pixel from each edge's starting corner, clockwise.
    canvas dots(8, 8);
    gfx_pen dotted = {INK, GFX_PEN_DOTTED, 1};
    ASSERT_EQ(bitmap_draw_rect(dots.bm, nullptr, &dotted, 0, 0, 6, 5), 0);
    // Each edge restarts the pattern at its own corner: top x 0, 2, 4; right y 0, 2; bottom x 5,
    // 3, 1; left y 4, 2. That is why (4,0) and (5,0) are both set although they touch.
    EXPECT_EQ(dots.where(), (pixel_set{{0, 0}, {2, 0}, {4, 0}, {5, 0}, {5, 2}, {5, 4}, {3, 4},
                                       {1, 4}, {0, 4}, {0, 2}}));

    EXPECT_EQ(bitmap_draw_rect(cv.bm, nullptr, &pen, 0, 0, -1, 5), -1);
    EXPECT_EQ(bitmap_draw_rect(cv.bm, nullptr, nullptr, 0, 0, 5, 5), -1);
}

// The bounding box of the pixels set.
gfx_rect extent(const pixel_set &s) {
    // The starting values are inverted so that the first pixel replaces them all. An empty set
    // returns them unchanged. Right and bottom are inclusive here.
    gfx_rect r = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    for (const auto &[x, y] : s) {
        r.left = std::min(r.left, x);
        r.top = std::min(r.top, y);
        r.right = std::max(r.right, x);
        r.bottom = std::max(r.bottom, y);
    }
    return r;
}

// Whether a 4-connected walk over clear pixels from (0, 0) reaches (x, y):
// false when a closed outline lies between them.
bool reachable(const canvas &cv, i32 x, i32 y) {
    // A flood fill with its own stack. It moves along rows and columns only, so it can't slip
    // between two ink pixels that touch at a corner, and an outline with diagonal steps counts as
    // closed.
    pixel_set ink = cv.where(), seen;
    std::vector<std::pair<i32, i32>> todo = {{0, 0}};
    while (!todo.empty()) {
        auto p = todo.back();
        todo.pop_back();
        if (p.first < 0 || p.second < 0 || p.first >= cv.bm->width || p.second >= cv.bm->height)
            continue;
        // insert() reports false for a pixel already visited, which is what makes the walk end. If
        // (0, 0) itself were ink the answer would be false at once, so the shapes tested have to
        // leave that pixel clear.
        if (ink.count(p) || !seen.insert(p).second) continue;
        if (p == std::make_pair(x, y)) return true;
        todo.push_back({p.first + 1, p.second});
        todo.push_back({p.first - 1, p.second});
        todo.push_back({p.first, p.second + 1});
        todo.push_back({p.first, p.second - 1});
    }
    return false;
}

TEST(RoundRect, OutlinesAreClosed) {
    for (i32 width : {1, 2, 3})
        for (auto [rx, ry] : {std::pair{3, 3}, {6, 2}, {1, 5}, {0, 4}}) {
            SCOPED_TRACE(::testing::Message() << "pen " << width << ", corners " << rx << "x" << ry);
            canvas cv(30, 20);
            gfx_pen pen = {INK, GFX_PEN_SOLID, width};
            ASSERT_EQ(bitmap_draw_round_rect(cv.bm, nullptr, &pen, 2, 3, 20, 12, rx, ry), 0);
            // The shape starts at (2, 3) and is 20 x 12, so (12, 9) is its centre. Reaching it
            // from outside means there is a gap in the outline.
            EXPECT_FALSE(reachable(cv, 12, 9));
        }
}

TEST(RoundRect, ExtentsByPenAndBrush) {
    // The far edges depend on how the shape is drawn. With a one-pixel pen the outline reaches 2 +
    // 20 = 22 and 3 + 10 = 13, a two-pixel pen stops one short on both axes, and a brush stops one
    // short on the right only.
    const struct {
        const char *name;
        i32 pen_width;
        bool brush;
        gfx_rect want; // inclusive extent of a 20 x 10 shape at (2, 3)
    } cases[] = {
        {"one-pixel outline reaches x + 20, y + 10", 1, false, {2, 3, 22, 13}},
        {"two-pixel outline ends at x + 19, y + 9", 2, false, {2, 3, 21, 12}},
        {"filled covers columns x .. x + 19", 1, true, {2, 3, 21, 13}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        canvas cv(30, 20);
        gfx_pen pen = {INK, GFX_PEN_SOLID, c.pen_width};
        // Brush and pen share one colour, so the extent measures fill and outline together.
        gfx_brush brush = {INK, GFX_BRUSH_SOLID, nullptr};
        ASSERT_EQ(bitmap_draw_round_rect(cv.bm, c.brush ? &brush : nullptr, &pen, 2, 3, 20, 10,
                                         3, 3),
                  0);
        gfx_rect e = extent(cv.where());
        EXPECT_EQ(e.left, c.want.left);
        EXPECT_EQ(e.top, c.want.top);
        EXPECT_EQ(e.right, c.want.right);
        EXPECT_EQ(e.bottom, c.want.bottom);
        // The corners are cut: the bounding box's corner pixels stay clear.
        EXPECT_EQ(cv.where().count({e.left, e.top}), 0u);
        EXPECT_EQ(cv.where().count({e.right, e.bottom}), 0u);
    }
}

TEST(RoundRect, FillLeavesTheCallersPenAlone) {
    canvas cv(30, 20);
    // Pen and brush have different colours, so a fill that borrowed the pen and left its own
    // colour in it would show in the check below.
    gfx_pen pen = {0xFFFF0000, GFX_PEN_SOLID, 1};
    gfx_brush brush = {0xFF0000FF, GFX_BRUSH_SOLID, nullptr};
    ASSERT_EQ(bitmap_draw_round_rect(cv.bm, &brush, &pen, 1, 1, 10, 8, 2, 2), 0);
    EXPECT_EQ(pen.colour, 0xFFFF0000u);
    EXPECT_FALSE(cv.where(0xFF0000FF).empty());
    // A corner radius one above the limit is refused with -1, even though the other radius is
    // fine.
    EXPECT_EQ(bitmap_draw_round_rect(cv.bm, nullptr, &pen, 0, 0, 10, 10, GFX_MAX_CORNER + 1, 2),
              -1);
}

TEST(Fill, ClippedRectsAndGradients) {
    canvas cv(8, 8);
    const gfx_rect r = {-5, -5, 3, 3};
    ASSERT_EQ(bitmap_fill_colour(cv.bm, INK, &r), 0);
    // The rect ends at 3, exclusive, so after clipping the pixels 0 to 2 remain on both axes.
    EXPECT_EQ(cv.where(), block(0, 0, 2, 2));
    const gfx_rect outside = {10, 10, 12, 12};
    // A rect wholly off the bitmap returns -1, while a null bitmap returns 0. The two must not be
    // mixed up by callers that test the result.
    EXPECT_EQ(bitmap_fill_colour(cv.bm, PAPER, &outside), -1);
    EXPECT_EQ(bitmap_fill_colour(nullptr, INK, &r), 0);
    // The alpha byte is stored as given, never blended.
    ASSERT_EQ(bitmap_fill_colour(cv.bm, 0x40123456, nullptr), 0);
    EXPECT_EQ(bitmap_get_value(cv.bm, 7, 7), 0x40123456u);

    canvas g(3, 6);
    ASSERT_EQ(bitmap_fill_gradient(g.bm, 0, 1, 2, 4, 0x00000000, 0xFF0000FF), 0);
    // Row i gets 255 * i / 4, truncated: 0, 63, 127, 191. The divisor is the number of rows, so
    // the end colour itself is not reached. The start colour has alpha 0, yet the rows are stored
    // opaque.
    const u32 blue[] = {0, 63, 127, 191};
    for (i32 i = 0; i < 4; ++i) {
        EXPECT_EQ(bitmap_get_value(g.bm, 0, 1 + i), 0xFF000000u | blue[i]);
        EXPECT_EQ(bitmap_get_value(g.bm, 1, 1 + i), 0xFF000000u | blue[i]);
        EXPECT_EQ(bitmap_get_value(g.bm, 2, 1 + i), 0xFF000000u) << "outside the width";
    }
    EXPECT_EQ(bitmap_get_value(g.bm, 0, 5), 0xFF000000u);
    // Falling channels truncate towards zero as well.
    ASSERT_EQ(bitmap_fill_gradient(g.bm, 0, 0, 1, 3, 0xFFFF8000, 0xFF000010), 0);
    // Row 1 of 3: red 255 - 85 = 170 and blue 0 + 5 = 5. Green falls by 128 / 3 = 42.67, cut to
    // 42, which leaves 86 or 0x56; truncating the final value instead would give 85.
    EXPECT_EQ(bitmap_get_value(g.bm, 0, 1), 0xFFAA5605u);
    EXPECT_EQ(bitmap_fill_gradient(nullptr, 0, 0, 1, 1, 0, 0), -1);
    EXPECT_EQ(bitmap_fill_gradient(g.bm, 0, 0, 1, 0, 0, 0), 0) << "no rows, no division";
}

// Every primitive, with coordinates anywhere, on a surface in the middle of
// a larger bitmap: the guard band around the surface never changes, and each
// call's work is bounded by the surface, not by the coordinates.
TEST(Clip, NoCoordinateWritesOutsideTheSurface) {
    const i32 big = INT_MAX, small = INT_MIN;
    // The extremes and their halves are there because differences and sums of such coordinates
    // don't fit in 32 bits. The small values lie on or near the surface, so real drawing happens
    // as well.
    const i32 coords[] = {small, small / 2, -70000, -1, 0, 5, 17, 70000, big / 2, big};
    gfx_size size = {40, 30};
    for (i32 bpp : {16, 24, 32}) {
        SCOPED_TRACE(bpp);
        gfx_image *root = gfx_image_create_blank(&size, bpp, 3);
        ASSERT_NE(root, nullptr);
        // Read from the blank bitmap, because the stored form of its background depends on the
        // depth.
        const u32 paper = bitmap_get_value(root->bmp, 0, 0);
        const gfx_rect inner = {10, 10, 30, 20};
        // The sub-surface draws into the root's own pixels, so a write past its edge lands in the
        // band around it, where the loop at the end finds it.
        gfx_image *surface = gfx_surface_sub(root, &inner, 0);
        ASSERT_NE(surface, nullptr);
        surface->x = -3; // a scrolled widget
        // The last pen has the largest possible width, so pen thickness must be clipped like a
        // coordinate.
        gfx_pen pens[] = {{INK, GFX_PEN_SOLID, 1}, {INK, GFX_PEN_DOTTED, 3}, {INK, 257, big}};
        gfx_brush brush = {INK, GFX_BRUSH_SOLID, nullptr};
        for (i32 a : coords)
            for (i32 b : coords)
                for (const gfx_pen &pen : pens) {
                    gfx_draw_line(surface, &pen, a, b, b, a);
                    gfx_draw_line(surface, &pen, a, 3, b, 3);
                    gfx_draw_line(surface, &pen, 4, a, 4, b);
                    gfx_fill_rect(surface, &brush, &pen, a, b, b, a);
                    gfx_fill_rect(surface, &brush, &pen, a, a, big, big);
                    gfx_round_rect(surface, &brush, &pen, a, b, big, big, 30, 20);
                    gfx_round_rect(surface, nullptr, &pen, a, b, b, a, 7, 5);
                    gfx_fill_gradient(surface, a, b, b, big, 0xFF000000, INK);
                    gfx_rect r = {a, b, b, a};
                    gfx_fill_colour(surface, INK, &r);
                    // Source and destination are the same bitmap here, the surface being a part of
                    // root.
                    gfx_blit_bitmap(surface, root->bmp, &r, nullptr, 255, BLEND_COPY);
                }
        for (i32 y = 0; y < 30; ++y)
            for (i32 x = 0; x < 40; ++x) {
                bool inside = x >= 10 && x < 30 && y >= 10 && y < 20;
                // Pixels inside the surface may hold anything; only the band around it has to be
                // unchanged.
                if (inside) continue;
                ASSERT_EQ(bitmap_get_value(root->bmp, x, y), paper) << x << "," << y;
            }
        gfx_image_free(surface);
        gfx_image_free(root);
    }
}

} // namespace
