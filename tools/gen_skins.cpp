// Draws the program's art at build time: every skin image of every screen
// set (sized from the layout rectangles), the splash and background
// pictures, the member and navigator images, the player's images, the
// completion sound and the search home pages, into the resource folder given
// on the command line. Nothing is copied from anywhere: every pixel and
// sample is computed here.
//
// The style is flat: one palette, rounded shapes with soft edges (each pixel
// covered by a shape's signed distance), straight alpha in 32-bit BMPs.
//
//   gen_skins <resource dir>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ui/app/layout_data.h"
#include "ui/app/skin_names.h"

namespace {

namespace fs = std::filesystem;

// ---- palette ----
struct rgba {
    // Channels run from 0 to 1 and are not multiplied by alpha. The writers clamp and scale them
    // to bytes at the very end, so repeated blending does not gather rounding errors of 8-bit
    // steps.
    float r, g, b, a;
};
// Takes 0xRRGGBB with alpha apart. For example 0x2f80ed gives 47/255, 128/255 and 237/255, about
// 0.18, 0.50 and 0.93.
constexpr rgba hex(unsigned v, float a = 1.0f) {
    return {((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f, a};
}
constexpr rgba NAVY = hex(0x173f6e);
constexpr rgba NAVY_LIGHT = hex(0x245b96);
constexpr rgba BLUE = hex(0x2f80ed);
constexpr rgba BLUE_DARK = hex(0x1f66c7);
constexpr rgba BLUE_PALE = hex(0xdcebff);
constexpr rgba BLUE_MIST = hex(0xeef4fb);
constexpr rgba GREEN = hex(0x27ae60);
constexpr rgba RED = hex(0xeb5757);
constexpr rgba GOLD = hex(0xf2b705);
constexpr rgba GREY = hex(0x8a99ad);
constexpr rgba GREY_LIGHT = hex(0xdfe5ec);
constexpr rgba LINE = hex(0xc9d4e0);
constexpr rgba WHITE = hex(0xffffff);
constexpr rgba CLEAR = {0, 0, 0, 0};

// ---- canvas: straight-alpha RGBA floats ----
struct canvas {
    // The order of these members matters: they are initialised as declared, and px takes its size
    // from w and h after both were raised to at least 1.
    int w, h;
    std::vector<rgba> px;
    canvas(int width, int height, rgba fill = CLEAR)
        : w(std::max(1, width)), h(std::max(1, height)), px((size_t)w * h, fill) {}
    // Rows are stored top to bottom without padding. There is no bounds check, so callers must
    // keep x below w and y below h.
    rgba &at(int x, int y) { return px[(size_t)y * w + x]; }
};

// Source over destination, straight alpha.
void blend(rgba &d, const rgba &s, float cover) {
    // The shape's coverage scales the source alpha, so a half-covered edge pixel acts like a
    // half-transparent one.
    float sa = s.a * cover;
    // This return also protects the divisions below: past it sa is above zero, and so is a. It
    // makes filling with CLEAR do nothing.
    if (sa <= 0) return;
    // The destination keeps what the source lets through. Half-covered opaque blue over opaque
    // white gives sa 0.5, da 0.5 and a 1, an even mix. Over a clear pixel da is 0, so the result
    // is pure blue with alpha 0.5 and no dark fringe.
    float da = d.a * (1 - sa);
    float a = sa + da;
    d.r = (s.r * sa + d.r * da) / a;
    d.g = (s.g * sa + d.g * da) / a;
    d.b = (s.b * sa + d.b * da) / a;
    d.a = a;
}

using sdf_fn = std::function<float(float, float)>;

// Fills where the signed distance is negative, with a one-pixel soft edge.
void fill(canvas &c, const sdf_fn &sdf, rgba colour) {
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
            // The distance is taken at the pixel's centre, half a pixel in from its corner. Shape
            // coordinates therefore name the borders between pixels: a rectangle from 0 to w fills
            // exactly w columns.
            float d = sdf(x + 0.5f, y + 0.5f);
            // A centre lying on the outline (d = 0) gets half cover. Half a pixel inside gives 1,
            // half a pixel outside gives 0, and the values between form the soft edge.
            float cover = std::clamp(0.5f - d, 0.0f, 1.0f);
            if (cover > 0) blend(c.at(x, y), colour, cover);
        }
}

// A vertical gradient fill of the shape.
void fill_vgrad(canvas &c, const sdf_fn &sdf, rgba top, rgba bottom) {
    for (int y = 0; y < c.h; y++) {
        // The position runs from 0 on the canvas's top row to 1 on its bottom row, whatever the
        // shape's own height, so a shape covering part of the canvas shows part of the gradient. A
        // canvas of one row would divide by zero and takes the top colour.
        float t = c.h > 1 ? (float)y / (c.h - 1) : 0;
        rgba col{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t, top.b + (bottom.b - top.b) * t,
                 top.a + (bottom.a - top.a) * t};
        for (int x = 0; x < c.w; x++) {
            float d = sdf(x + 0.5f, y + 0.5f);
            float cover = std::clamp(0.5f - d, 0.0f, 1.0f);
            if (cover > 0) blend(c.at(x, y), col, cover);
        }
    }
}

// ---- shapes (signed distances) ----
sdf_fn round_rect(float x0, float y0, float x1, float y1, float r) {
    // The corner values are captured by copy, so the function can outlive this call. The same
    // holds for the other shapes here.
    return [=](float x, float y) {
        float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        // The box is shrunk by r on every side, and the final "- r" grows it again with round
        // corners. The radius should therefore be at most half the shorter side, or these half
        // sizes turn negative.
        float hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
        float qx = std::fabs(x - cx) - hx, qy = std::fabs(y - cy) - hy;
        float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
        // The root measures points outside the shrunk box, the min term those inside. For
        // round_rect(0, 0, 10, 10, 2) the half size is 3: the centre (5, 5) gives 0 - 3 - 2 = -5,
        // and (11, 5) gives 3 + 0 - 2 = 1.
        return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
    };
}
sdf_fn circle(float cx, float cy, float r) {
    return [=](float x, float y) { return std::hypot(x - cx, y - cy) - r; };
}
sdf_fn ring(float cx, float cy, float r, float width) {
    // r is the radius of the stroke's middle line: r 10 with width 2 covers the distances 9 to 11
    // from the centre.
    return [=](float x, float y) { return std::fabs(std::hypot(x - cx, y - cy) - r) - width / 2; };
}
// A line of the given width with round ends.
sdf_fn segment(float ax, float ay, float bx, float by, float width) {
    return [=](float x, float y) {
        float px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
        float len2 = dx * dx + dy * dy;
        // Projects the point onto the line and clamps it to the two ends, which makes the ends
        // round and lets them reach width / 2 beyond the given points. A line of no length becomes
        // a dot instead of dividing by zero.
        float t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0f, 1.0f) : 0;
        return std::hypot(px - dx * t, py - dy * t) - width / 2;
    };
}
// A convex polygon (points in order, either winding).
sdf_fn polygon(std::vector<std::pair<float, float>> pts) {
    return [=](float x, float y) {
        // Larger than the distances met on these canvases, so the first edge replaces it.
        float best = 1e9f;
        bool inside = true;
        float sign = 0;
        for (size_t i = 0; i < pts.size(); i++) {
            auto [ax, ay] = pts[i];
            auto [bx, by] = pts[(i + 1) % pts.size()];
            float dx = bx - ax, dy = by - ay, px = x - ax, py = y - ay;
            float len2 = dx * dx + dy * dy;
            // Nearest point on this edge, as in segment. Neighbouring points must differ, because
            // the squared edge length is the divisor.
            float t = std::clamp((px * dx + py * dy) / len2, 0.0f, 1.0f);
            best = std::min(best, std::hypot(px - dx * t, py - dy * t));
            // The cross product's sign tells on which side of the edge the point lies. The first
            // edge sets the expected side, which is why either winding works, and a later edge
            // with the opposite sign puts the point outside. A shape with an inward corner would
            // lose parts this way and has to be built from convex pieces with unite.
            float cross = dx * py - dy * px;
            if (sign == 0) sign = cross > 0 ? 1.0f : -1.0f;
            else if (cross * sign < 0) inside = false;
        }
        return inside ? -best : best;
    };
}
sdf_fn unite(sdf_fn a, sdf_fn b) {
    // Inside either shape is enough for a negative result, so the smaller distance wins.
    return [=](float x, float y) { return std::min(a(x, y), b(x, y)); };
}
sdf_fn subtract(sdf_fn a, sdf_fn b) {
    // Negating b swaps its inside and outside, so a point counts as inside when it is in a and not
    // in b.
    return [=](float x, float y) { return std::max(a(x, y), -b(x, y)); };
}

// ---- icons, drawn into the square box {x, y, s} ----
void icon_search(canvas &c, float x, float y, float s, rgba col) {
    // Strokes grow with the icon but stay at least 1.5 pixels wide, so that small icons keep
    // visible lines: a box of 10 would otherwise give 1.1. The other stroked icons have a similar
    // floor.
    float w = std::max(1.5f, s * 0.11f);
    fill(c, ring(x + s * 0.42f, y + s * 0.42f, s * 0.26f, w), col);
    // The handle starts where the diagonal meets the ring's middle line: 0.42 + 0.26 * 0.707 is
    // about 0.60.
    fill(c, segment(x + s * 0.61f, y + s * 0.61f, x + s * 0.84f, y + s * 0.84f, w * 1.3f), col);
}
void icon_download(canvas &c, float x, float y, float s, rgba col) {
    float w = std::max(1.5f, s * 0.11f);
    // A shaft, two strokes meeting at its lower end as the arrowhead, and a base line below.
    fill(c, segment(x + s * 0.5f, y + s * 0.14f, x + s * 0.5f, y + s * 0.62f, w), col);
    fill(c, segment(x + s * 0.28f, y + s * 0.42f, x + s * 0.5f, y + s * 0.64f, w), col);
    fill(c, segment(x + s * 0.72f, y + s * 0.42f, x + s * 0.5f, y + s * 0.64f, w), col);
    fill(c, segment(x + s * 0.2f, y + s * 0.84f, x + s * 0.8f, y + s * 0.84f, w), col);
}
void icon_check(canvas &c, float x, float y, float s, rgba col, float weight = 0.12f) {
    // weight is the stroke's share of the box; check_box passes a heavier one than the default.
    float w = std::max(1.5f, s * weight);
    fill(c, segment(x + s * 0.2f, y + s * 0.52f, x + s * 0.42f, y + s * 0.74f, w), col);
    fill(c, segment(x + s * 0.42f, y + s * 0.74f, x + s * 0.8f, y + s * 0.3f, w), col);
}
void icon_cross(canvas &c, float x, float y, float s, rgba col) {
    float w = std::max(1.5f, s * 0.12f);
    fill(c, segment(x + s * 0.28f, y + s * 0.28f, x + s * 0.72f, y + s * 0.72f, w), col);
    fill(c, segment(x + s * 0.72f, y + s * 0.28f, x + s * 0.28f, y + s * 0.72f, w), col);
}
void icon_note(canvas &c, float x, float y, float s, rgba col) {
    float w = std::max(1.5f, s * 0.1f);
    fill(c, circle(x + s * 0.36f, y + s * 0.72f, s * 0.15f), col);
    fill(c, segment(x + s * 0.49f, y + s * 0.72f, x + s * 0.49f, y + s * 0.16f, w), col);
    fill(c, segment(x + s * 0.49f, y + s * 0.16f, x + s * 0.76f, y + s * 0.3f, w), col);
}
void icon_play(canvas &c, float x, float y, float s, rgba col) {
    fill(c, polygon({{x + s * 0.3f, y + s * 0.2f}, {x + s * 0.8f, y + s * 0.5f}, {x + s * 0.3f, y + s * 0.8f}}), col);
}
void icon_pause(canvas &c, float x, float y, float s, rgba col) {
    fill(c, round_rect(x + s * 0.28f, y + s * 0.22f, x + s * 0.43f, y + s * 0.78f, s * 0.04f), col);
    fill(c, round_rect(x + s * 0.57f, y + s * 0.22f, x + s * 0.72f, y + s * 0.78f, s * 0.04f), col);
}
void icon_skip(canvas &c, float x, float y, float s, rgba col, bool forward) {
    // Maps a share of the box to x, mirrored when the icon points backwards: 0.22 becomes 0.78.
    // This reverses the triangle's winding, which polygon accepts.
    auto X = [&](float f) { return forward ? x + s * f : x + s * (1 - f); };
    fill(c, polygon({{X(0.22f), y + s * 0.25f}, {X(0.62f), y + s * 0.5f}, {X(0.22f), y + s * 0.75f}}), col);
    float a = X(0.66f), b = X(0.78f);
    // Mirroring also swaps a and b, and round_rect needs its left side first, hence the min and
    // max.
    fill(c, round_rect(std::min(a, b), y + s * 0.25f, std::max(a, b), y + s * 0.75f, s * 0.03f), col);
}
void icon_menu(canvas &c, float x, float y, float s, rgba col) {
    float w = std::max(1.5f, s * 0.1f);
    for (float f : {0.3f, 0.5f, 0.7f}) fill(c, segment(x + s * 0.22f, y + s * f, x + s * 0.78f, y + s * f, w), col);
}
void icon_back(canvas &c, float x, float y, float s, rgba col) {
    float w = std::max(1.5f, s * 0.1f);
    fill(c, segment(x + s * 0.24f, y + s * 0.5f, x + s * 0.78f, y + s * 0.5f, w), col);
    fill(c, segment(x + s * 0.24f, y + s * 0.5f, x + s * 0.46f, y + s * 0.28f, w), col);
    fill(c, segment(x + s * 0.24f, y + s * 0.5f, x + s * 0.46f, y + s * 0.72f, w), col);
}
void icon_person(canvas &c, float x, float y, float s, rgba col) {
    fill(c, circle(x + s * 0.5f, y + s * 0.34f, s * 0.17f), col);
    // The shoulders are the top of a large circle, which begins at 0.98 - 0.36 = 0.62 of the box;
    // the rectangle cuts away everything below 0.86.
    fill(c, subtract(circle(x + s * 0.5f, y + s * 0.98f, s * 0.36f), round_rect(x, y + s * 0.86f, x + s, y + s * 2, 0)),
         col);
}
void icon_exit(canvas &c, float x, float y, float s, rgba col) {
    float w = std::max(1.5f, s * 0.1f);
    // The door frame is a rounded rectangle with a copy inset by the stroke width cut out, so its
    // inside stays transparent.
    fill(c, subtract(round_rect(x + s * 0.18f, y + s * 0.18f, x + s * 0.58f, y + s * 0.82f, s * 0.06f),
                     round_rect(x + s * 0.18f + w, y + s * 0.18f + w, x + s * 0.58f - w, y + s * 0.82f - w, 0)),
         col);
    // The arrow starts inside the frame, crosses its right side at 0.58 and ends outside it at
    // 0.86.
    fill(c, segment(x + s * 0.42f, y + s * 0.5f, x + s * 0.86f, y + s * 0.5f, w), col);
    fill(c, segment(x + s * 0.86f, y + s * 0.5f, x + s * 0.72f, y + s * 0.36f, w), col);
    fill(c, segment(x + s * 0.86f, y + s * 0.5f, x + s * 0.72f, y + s * 0.64f, w), col);
}
void icon_star(canvas &c, float x, float y, float s, rgba col) {
    std::vector<std::pair<float, float>> outer;
    float cx = x + s / 2, cy = y + s * 0.54f, R = s * 0.46f, r = s * 0.2f;
    for (int i = 0; i < 10; i++) {
        // Ten points 36 degrees apart, starting straight up because y grows downwards. Even
        // indices are the tips at radius R, odd ones the notches at radius r.
        float ang = (float)(-M_PI / 2 + i * M_PI / 5);
        float rad = i % 2 == 0 ? R : r;
        outer.push_back({cx + rad * std::cos(ang), cy + rad * std::sin(ang)});
    }
    // A star is not convex: its centre pentagon and five tips.
    std::vector<std::pair<float, float>> inner;
    for (int i = 1; i < 10; i += 2) inner.push_back(outer[(size_t)i]);
    sdf_fn shape = polygon(inner);
    // Each tip is a triangle of an even point and its two neighbours. The first one wraps round to
    // points 9, 0 and 1; i + 1 reaches at most 9 and needs no wrap.
    for (int i = 0; i < 10; i += 2)
        shape = unite(shape, polygon({outer[(size_t)(i + 9) % 10], outer[(size_t)i], outer[(size_t)(i + 1)]}));
    fill(c, shape, col);
}
void icon_grid(canvas &c, float x, float y, float s, rgba col) {
    // Four squares of 0.26 each, at 0.20 to 0.46 and 0.54 to 0.80, which leaves equal outer
    // margins and a gap of 0.08.
    for (float fy : {0.2f, 0.54f})
        for (float fx : {0.2f, 0.54f})
            fill(c, round_rect(x + s * fx, y + s * fy, x + s * (fx + 0.26f), y + s * (fy + 0.26f), s * 0.06f), col);
}
void icon_film(canvas &c, float x, float y, float s, rgba col) {
    fill(c, round_rect(x + s * 0.14f, y + s * 0.24f, x + s * 0.86f, y + s * 0.76f, s * 0.08f), col);
    // The triangle is painted in opaque white over the body rather than cut out, so it stays white
    // on any background.
    fill(c, polygon({{x + s * 0.42f, y + s * 0.36f}, {x + s * 0.64f, y + s * 0.5f}, {x + s * 0.42f, y + s * 0.64f}}), WHITE);
}
void icon_doc(canvas &c, float x, float y, float s, rgba col) {
    fill(c, polygon({{x + s * 0.24f, y + s * 0.12f}, {x + s * 0.6f, y + s * 0.12f}, {x + s * 0.78f, y + s * 0.3f},
                     {x + s * 0.78f, y + s * 0.88f}, {x + s * 0.24f, y + s * 0.88f}}),
         col);
    float w = std::max(1.0f, s * 0.07f);
    for (float f : {0.5f, 0.66f}) fill(c, segment(x + s * 0.34f, y + s * f, x + s * 0.68f, y + s * f, w), WHITE);
}
void icon_speaker(canvas &c, float x, float y, float s, rgba col) {
    fill(c, polygon({{x + s * 0.14f, y + s * 0.38f}, {x + s * 0.3f, y + s * 0.38f}, {x + s * 0.52f, y + s * 0.18f},
                     {x + s * 0.52f, y + s * 0.82f}, {x + s * 0.3f, y + s * 0.62f}, {x + s * 0.14f, y + s * 0.62f}}),
         col);
    float w = std::max(1.0f, s * 0.07f);
    // The rectangle removes all of the ring left of 0.56, leaving an arc on the right as a sound
    // wave. The next line does the same with a larger ring.
    fill(c, subtract(ring(x + s * 0.52f, y + s * 0.5f, s * 0.2f, w), round_rect(x, y, x + s * 0.56f, y + s, 0)), col);
    fill(c, subtract(ring(x + s * 0.52f, y + s * 0.5f, s * 0.34f, w), round_rect(x, y, x + s * 0.56f, y + s, 0)), col);
}
void icon_chevron(canvas &c, float x, float y, float s, rgba col, bool down) {
    float w = std::max(1.5f, s * 0.14f);
    if (down) {
        fill(c, segment(x + s * 0.25f, y + s * 0.38f, x + s * 0.5f, y + s * 0.63f, w), col);
        fill(c, segment(x + s * 0.75f, y + s * 0.38f, x + s * 0.5f, y + s * 0.63f, w), col);
    } else {
        fill(c, segment(x + s * 0.38f, y + s * 0.25f, x + s * 0.63f, y + s * 0.5f, w), col);
        fill(c, segment(x + s * 0.38f, y + s * 0.75f, x + s * 0.63f, y + s * 0.5f, w), col);
    }
}
void icon_pad(canvas &c, float x, float y, float s, rgba col) {
    // The disc takes the given colour and alpha, while the centre dot and the four arrowheads are
    // opaque white on top of it.
    fill(c, circle(x + s / 2, y + s / 2, s * 0.47f), col);
    fill(c, circle(x + s / 2, y + s / 2, s * 0.15f), WHITE);
    float a = s * 0.09f;
    float m = s / 2;
    fill(c, polygon({{x + m, y + s * 0.08f}, {x + m + a, y + s * 0.2f}, {x + m - a, y + s * 0.2f}}), WHITE);
    fill(c, polygon({{x + m, y + s * 0.92f}, {x + m - a, y + s * 0.8f}, {x + m + a, y + s * 0.8f}}), WHITE);
    fill(c, polygon({{x + s * 0.08f, y + m}, {x + s * 0.2f, y + m - a}, {x + s * 0.2f, y + m + a}}), WHITE);
    fill(c, polygon({{x + s * 0.92f, y + m}, {x + s * 0.8f, y + m + a}, {x + s * 0.8f, y + m - a}}), WHITE);
}

// ---- writers ----
bool write_bmp(const fs::path &path, const canvas &c) {
    std::vector<unsigned char> out;
    // Values are written byte by byte, low byte first, so the file does not depend on the
    // machine's byte order or on struct padding.
    auto u16 = [&](unsigned v) {
        out.push_back((unsigned char)v);
        out.push_back((unsigned char)(v >> 8));
    };
    auto u32 = [&](unsigned v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    // With four bytes a pixel each row is already a multiple of four bytes, so the row padding of
    // the BMP format does not arise.
    unsigned data = (unsigned)(c.w * c.h * 4);
    out.push_back('B');
    out.push_back('M');
    // The pixels start after a 14-byte file header and a 40-byte info header. A 16x16 image has
    // 1024 bytes of pixels and a file size of 1078.
    u32(54 + data);
    u32(0);
    u32(54);
    u32(40);
    u32((unsigned)c.w);
    u32((unsigned)c.h); // bottom-up
    u16(1);
    u16(32);
    u32(0);
    u32(data);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    // The positive height in the header means that the bottom row comes first, so the canvas is
    // walked upwards.
    for (int y = c.h - 1; y >= 0; y--)
        for (int x = 0; x < c.w; x++) {
            const rgba &p = c.px[(size_t)y * c.w + x];
            // BMP stores blue first, then green, red and alpha. Clamping before the rounding keeps
            // the value within a byte; 0.5 becomes 128.
            out.push_back((unsigned char)std::lround(std::clamp(p.b, 0.0f, 1.0f) * 255));
            out.push_back((unsigned char)std::lround(std::clamp(p.g, 0.0f, 1.0f) * 255));
            out.push_back((unsigned char)std::lround(std::clamp(p.r, 0.0f, 1.0f) * 255));
            out.push_back((unsigned char)std::lround(std::clamp(p.a, 0.0f, 1.0f) * 255));
        }
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered data may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// Pixels over an opaque backdrop, for formats without alpha.
std::vector<unsigned char> rgb_bytes(const canvas &c, rgba backdrop) {
    std::vector<unsigned char> rgb;
    rgb.reserve((size_t)c.w * c.h * 3);
    for (const rgba &p : c.px) {
        // Blends onto a fresh copy of the backdrop for each pixel. With an opaque backdrop the
        // alpha stays 1 and can be dropped.
        rgba d = backdrop;
        blend(d, p, 1.0f);
        rgb.push_back((unsigned char)std::lround(std::clamp(d.r, 0.0f, 1.0f) * 255));
        rgb.push_back((unsigned char)std::lround(std::clamp(d.g, 0.0f, 1.0f) * 255));
        rgb.push_back((unsigned char)std::lround(std::clamp(d.b, 0.0f, 1.0f) * 255));
    }
    return rgb;
}

bool write_jpeg(const fs::path &path, const canvas &c) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<unsigned char> rgb = rgb_bytes(c, WHITE);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error handler must be set before the compressor is created. With libjpeg's standard
    // handler a fatal error prints a message and ends the program, so false comes back just for a
    // failed open or close.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = (JDIMENSION)c.w;
    cinfo.image_height = (JDIMENSION)c.h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space and overwrite earlier parameters, so this
    // follows the four fields above and precedes the quality.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline itself; the loop has no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &rgb[(size_t)cinfo.next_scanline * c.w * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(f) == 0;
}

bool write_png(const fs::path &path, const canvas &c) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, where setjmp then returns non-zero. It
    // has to be set before the first call that writes.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)c.w, (png_uint_32)c.h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<unsigned char> row((size_t)c.w * 4);
    for (int y = 0; y < c.h; y++) {
        for (int x = 0; x < c.w; x++) {
            const rgba &p = c.px[(size_t)y * c.w + x];
            // PNG wants red first, unlike the BMP writer. Its alpha is straight as well, so the
            // canvas values need no conversion.
            row[(size_t)x * 4] = (unsigned char)std::lround(std::clamp(p.r, 0.0f, 1.0f) * 255);
            row[(size_t)x * 4 + 1] = (unsigned char)std::lround(std::clamp(p.g, 0.0f, 1.0f) * 255);
            row[(size_t)x * 4 + 2] = (unsigned char)std::lround(std::clamp(p.b, 0.0f, 1.0f) * 255);
            row[(size_t)x * 4 + 3] = (unsigned char)std::lround(std::clamp(p.a, 0.0f, 1.0f) * 255);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// Counts files that could not be written. Drawing goes on after a failure, so one run reports
// every such file, and main turns the count into the exit status.
int failures = 0;
void save(const fs::path &path, const canvas &c) {
    std::string ext = path.extension().string();
    // The file name's extension chooses the format. Everything except .bmp and .png goes to the
    // JPEG writer, which flattens transparency onto white.
    bool ok = ext == ".bmp" ? write_bmp(path, c) : ext == ".png" ? write_png(path, c) : write_jpeg(path, c);
    if (!ok) {
        std::fprintf(stderr, "gen_skins: cannot write %s\n", path.c_str());
        failures++;
    }
}

// ---- the pieces of three-part bars ----
// A rounded bar of height h split into a left cap (cap wide), a middle strip
// (mid wide) and a right cap. Each piece is the matching part of one whole
// bar, so laid side by side they join without a seam.
struct bar_style {
    rgba fill;
    rgba border; // a = 0: none
    // May exceed half the bar's height; bar_piece limits it, which then gives fully round ends.
    float radius;
    bool gradient = false;
    rgba fill_bottom = CLEAR;
};
canvas bar_piece(int part, int cap, int mid, int h, const bar_style &st) {
    // With cap 6 and mid 4 the whole bar is 16 wide, and the pieces start at columns 0, 6 and 10.
    // With cap 0 the middle piece is the whole bar, which the plain selection strips use.
    int total = cap * 2 + mid;
    canvas whole(total, h);
    sdf_fn body = round_rect(0, 0, (float)total, (float)h, std::min(st.radius, h / 2.0f));
    if (st.border.a > 0) {
        // The whole shape is filled with the border colour, then a copy inset by one pixel is
        // filled over it, leaving a one-pixel rim. The radius shrinks by one too, so that the rim
        // keeps its width round the corners. This needs an opaque fill, as the bordered styles
        // have.
        fill(whole, body, st.border);
        body = round_rect(1, 1, (float)total - 1, (float)h - 1, std::max(0.0f, std::min(st.radius, h / 2.0f) - 1));
    }
    if (st.gradient) fill_vgrad(whole, body, st.fill, st.fill_bottom);
    else fill(whole, body, st.fill);
    int x0 = part == 0 ? 0 : part == 1 ? cap : cap + mid;
    int w = part == 1 ? mid : cap;
    canvas piece(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) piece.at(x, y) = whole.at(x0 + x, y);
    return piece;
}

int rect_w(const gfx_rect &r) { return r.right - r.left; }
int rect_h(const gfx_rect &r) { return r.bottom - r.top; }

// ---- one skin set ----
struct set_geometry {
    // The rectangles of this variant give the sizes in draw_set; width and height below are used
    // by draw_player.
    int variant;  // portrait layout variant whose rects size the images
    int turned;   // its landscape variant, -1 for none: one image serves both
    int width, height;
    // Width / 240, so 1.5 for a 360-wide screen. Sizes written as plain numbers are meant for 240
    // and multiplied by this.
    float k;      // pixel scale against 240
};

canvas tab_image(int w, int h, int which, bool selected) {
    canvas c(w, h);
    // The icon takes 62 percent of the shorter side and is centred, so it is not stretched when
    // the tab is wider than high.
    float s = std::min((float)w, (float)h) * 0.62f;
    float x = (w - s) / 2, y = (h - s) / 2;
    rgba col = GREY;
    if (selected) {
        // The selected tab is a blue plate with a white icon. The plate is drawn first, because
        // later fills cover earlier ones.
        fill(c, round_rect(2, 2, (float)w - 2, (float)h - 2, h * 0.3f), BLUE);
        col = WHITE;
    }
    switch (which) {
    case 0: icon_search(c, x, y, s, col); break;
    case 1: icon_download(c, x, y, s, col); break;
    case 2: icon_check(c, x, y, s, col); break;
    default: icon_note(c, x, y, s, col); break;
    }
    return c;
}

canvas soft_key_image(int w, int h, bool back, bool pressed) {
    canvas c(w, h);
    // The pressed state adds a pale plate under the same icon; otherwise the background stays
    // transparent.
    if (pressed) fill(c, round_rect(1, 1, (float)w - 1, (float)h - 1, h * 0.25f), BLUE_PALE);
    float s = std::min((float)w, (float)h) * 0.72f;
    float x = (w - s) / 2, y = (h - s) / 2;
    if (back) icon_back(c, x, y, s, NAVY);
    else icon_menu(c, x, y, s, NAVY);
    return c;
}

canvas pill_button(int w, int h, rgba fill_colour, int glyph, rgba glyph_colour) {
    canvas c(w, h);
    // With CLEAR as the fill colour this draws nothing and leaves a bare glyph, as for the OK and
    // cancel buttons.
    fill(c, round_rect(1, 1, (float)w - 1, (float)h - 1, h * 0.3f), fill_colour);
    float s = std::min((float)w, (float)h) * 0.8f;
    float x = (w - s) / 2, y = (h - s) / 2;
    switch (glyph) {
    case 0: icon_check(c, x, y, s, glyph_colour); break;
    case 1: icon_cross(c, x, y, s, glyph_colour); break;
    case 2: icon_search(c, x, y, s, glyph_colour); break;
    case 3: icon_person(c, x, y, s, glyph_colour); break;
    case 4: icon_exit(c, x, y, s, glyph_colour); break;
    // A negative size from the far corner turns the box by 180 degrees: the arrow's tip at 0.24
    // lands at x + s - 0.24 * s, or 0.76. The arrow is symmetric top to bottom, so the vertical
    // flip does not show.
    case 5: icon_back(c, x + s, y + s, -s, glyph_colour); break; // an arrow to the right
    }
    return c;
}

canvas check_box(int s, bool checked) {
    canvas c(s, s);
    if (checked) {
        fill(c, round_rect(1, 1, (float)s - 1, (float)s - 1, s * 0.22f), BLUE);
        icon_check(c, 0, 0, (float)s, WHITE, 0.14f);
    } else {
        // The empty box is a grey shape with a white one over it; insets of 1 and 2.5 leave a rim
        // of 1.5 pixels.
        fill(c, round_rect(1, 1, (float)s - 1, (float)s - 1, s * 0.22f), GREY);
        fill(c, round_rect(2.5f, 2.5f, (float)s - 2.5f, (float)s - 2.5f, s * 0.16f), WHITE);
    }
    return c;
}

canvas icon_image(int s, const std::function<void(canvas &, float, float, float)> &draw) {
    canvas c(s, s);
    // The callback runs before this returns, so callers' lambdas may capture locals by reference.
    draw(c, 0, 0, (float)s);
    return c;
}

// Every slot image of one set, written under its file name.
void draw_set(const fs::path &dir, int set, const set_geometry &g) {
    // The skin is not reloaded when the screen turns, so each image takes
    // the smaller width and height of its rect in the two orientations.
    gfx_rect r[LAYOUT_RECT_COUNT], turned[LAYOUT_RECT_COUNT];
    layout_fill_variant(g.variant, r);
    if (g.turned >= 0) {
        layout_fill_variant(g.turned, turned);
        // A rect of 240x20 upright and 320x18 turned becomes 240x18. The origin is set to zero
        // here, so the code below may use widths and heights of r but not positions.
        for (int n = 0; n < LAYOUT_RECT_COUNT; n++)
            r[n] = {0, 0, std::min(rect_w(r[n]), rect_w(turned[n])), std::min(rect_h(r[n]), rect_h(turned[n]))};
    }
    // Scales a size given for 240 and keeps at least one pixel. At 176 wide, px(16) is 11.73,
    // rounded to 12.
    auto px = [&](float v) { return std::max(1, (int)std::lround(v * g.k)); };
    // One image size serves all tabs, so the narrower of the two tab rectangles decides.
    const int tab_w = std::min(rect_w(r[53]), rect_w(r[54])), tab_h = rect_h(r[53]);
    const int key_w = rect_w(r[4]), key_h = rect_h(r[4]);
    const int bar_h = rect_h(r[24]), bar_cap = rect_w(r[24]);
    const int icon = px(16);
    const int row_h = rect_h(r[27]);
    const int hl_h = rect_h(r[17]);
    const int box_h = rect_h(r[12]);
    const int panel_h = rect_h(r[8]), panel_cap = rect_w(r[8]);
    const int login_h = rect_h(r[62]);
    const int btn_h = rect_h(r[52]);
    const int cap = px(6);
    // Width of the middle piece of the bars. The column pattern does not change along it, so a
    // narrow strip is enough.
    const int strip = px(4);

    auto put = [&](int slot, const canvas &c) {
        char name[96];
        // A slot that gets no file name in this set is skipped, so the list below can be the same
        // for every set.
        if (skin_file_name(slot, set, name, sizeof name) == 0) return;
        save(dir / name, c);
    };
    // Relies on the slot numbers of a bar following each other as left, middle and right.
    // Renumbering them would put pieces under the wrong names.
    auto put_bar = [&](int left_slot, int cap_w, int h, const bar_style &st) {
        put(left_slot, bar_piece(0, cap_w, strip, h, st));
        put(left_slot + 1, bar_piece(1, cap_w, strip, h, st));
        put(left_slot + 2, bar_piece(2, cap_w, strip, h, st));
    };

    put(SKIN_MENU_BTN, soft_key_image(key_w, key_h, false, false));
    put(SKIN_MENU_BTN_DOWN, soft_key_image(key_w, key_h, false, true));
    put(SKIN_RETURN_BTN, soft_key_image(key_w, key_h, true, false));
    put(SKIN_RETURN_BTN_DOWN, soft_key_image(key_w, key_h, true, true));
    put(SKIN_TAB_SEARCH, tab_image(tab_w, tab_h, 0, false));
    put(SKIN_TAB_DOWNLOADING, tab_image(tab_w, tab_h, 1, false));
    put(SKIN_TAB_FINISHED, tab_image(tab_w, tab_h, 2, false));
    put(SKIN_TAB_SEARCH_SELECTED, tab_image(tab_w, tab_h, 0, true));
    put(SKIN_TAB_DOWNLOADING_SELECTED, tab_image(tab_w, tab_h, 1, true));
    put(SKIN_TAB_FINISHED_SELECTED, tab_image(tab_w, tab_h, 2, true));
    put(SKIN_TAB_PLAYER, tab_image(tab_w, tab_h, 3, false));
    put(SKIN_TAB_PLAYER_SELECTED, tab_image(tab_w, tab_h, 3, true));
    put(SKIN_SELECT_NO, check_box(px(16), false));
    put(SKIN_SELECT_YES, check_box(px(16), true));
    put_bar(SKIN_BUTTON_HEAD, cap, btn_h, {BLUE_PALE, LINE, btn_h / 2.0f});
    {
        // No border and no radius: together with cap 0 below this gives a flat strip of the row's
        // height.
        bar_style sel{BLUE_PALE, CLEAR, 0};
        put(SKIN_TREE_CLASS_SELECT, bar_piece(1, 0, strip, row_h, sel));
        put(SKIN_TREE_NODE_SELECT, bar_piece(1, 0, strip, row_h, sel));
    }
    // A grey arrow to the right for the normal state and a blue one downwards for the selected
    // state.
    put(SKIN_TREE_CLASS_POINT, icon_image(icon, [&](canvas &c, float x, float y, float s) { icon_chevron(c, x, y, s, GREY, false); }));
    put(SKIN_TREE_CLASS_POINT_SELECT,
        icon_image(icon, [&](canvas &c, float x, float y, float s) { icon_chevron(c, x, y, s, BLUE, true); }));
    put(SKIN_OK_BTN, pill_button(key_w, key_h, CLEAR, 0, GREEN));
    put(SKIN_CANCEL_BTN, pill_button(key_w, key_h, CLEAR, 1, RED));
    {
        // In the other sets the image is a narrow strip of the full height of its rect; in the
        // plain sets it is four pixels high.
        bool plain = set == SKIN_SET_PLAIN || set == SKIN_SET_PLAIN_NO_TABLE;
        // The plain sets tile the task selection downwards: a whole row wide.
        canvas task(plain ? rect_w(r[29]) : strip, plain ? 4 : rect_h(r[29]));
        // The rectangle reaches one pixel past the canvas on each side, so every pixel gets full
        // cover and no soft edge shows where copies meet.
        fill(task, round_rect(-1, -1, (float)task.w + 1, (float)task.h + 1, 0), BLUE_PALE);
        put(SKIN_TASK_SELECT, task);
        put(SKIN_DOWNLOAD_TASK_SELECT, bar_piece(1, 0, strip, hl_h, {BLUE_PALE, CLEAR, 0}));
    }
    put_bar(SKIN_TITLE_BG_LEFT, cap, rect_h(r[35]), {BLUE_PALE, LINE, (float)px(5)});
    const float bar_radius = bar_h / 2.0f;
    put_bar(SKIN_BLUE_BAR_LEFT, bar_cap, bar_h, {BLUE, CLEAR, bar_radius});
    put_bar(SKIN_RED_BAR_LEFT, bar_cap, bar_h, {RED, CLEAR, bar_radius});
    put_bar(SKIN_GREEN_BAR_LEFT, bar_cap, bar_h, {GREEN, CLEAR, bar_radius});
    put_bar(SKIN_EMPTY_BAR_LEFT, bar_cap, bar_h, {GREY_LIGHT, CLEAR, bar_radius});
    {
        // The logo is smaller than its rect by fixed and scaled margins. The minimum of 8 keeps a
        // usable image when the rect is small.
        int lw = std::max(8, rect_w(r[11]) - 12 - px(4)), lh = std::max(8, rect_h(r[11]) - px(4));
        canvas logo(lw, lh);
        float s = (float)std::min(lw, lh);
        // A square plate as high as the shorter side, centred across and placed at the top; the
        // rest of the image stays transparent.
        fill(logo, round_rect((lw - s) / 2, 0, (lw + s) / 2, s, s * 0.25f), BLUE);
        icon_search(logo, (lw - s) / 2, 0, s, WHITE);
        put(SKIN_SEARCH_LOGO, logo);
    }
    put(SKIN_SEARCH_BTN, pill_button(rect_w(r[13]), rect_h(r[13]), BLUE, 2, WHITE));
    put_bar(SKIN_SEARCH_TABLE_LEFT, panel_cap, panel_h, {WHITE, LINE, (float)px(6)});
    put_bar(SKIN_SEARCH_EDIT_LEFT, cap, box_h, {WHITE, LINE, box_h / 2.0f});
    put_bar(SKIN_SEARCH_EDIT_SELECT_LEFT, cap, box_h, {WHITE, BLUE, box_h / 2.0f});
    put(SKIN_NOTICE_PLAY, icon_image(icon, [&](canvas &c, float x, float y, float s) {
            fill(c, circle(x + s / 2, y + s / 2, s * 0.48f), BLUE);
            icon_play(c, x + s * 0.08f, y, s * 0.9f, WHITE);
        }));
    {
        int fw = px(48);
        canvas fwin(fw, fw);
        fill(fwin, round_rect(1, 1, (float)fw - 1, (float)fw - 1, fw * 0.22f), NAVY);
        // An icon of 64 percent with a margin of 18 percent on each side: 0.18 + 0.64 + 0.18 = 1.
        icon_download(fwin, fw * 0.18f, fw * 0.18f, fw * 0.64f, WHITE);
        put(SKIN_FLOATING_WINDOW, fwin);
        canvas fbg(px(120), px(60));
        // Partly transparent; save writes this as a 32-bit BMP, which keeps the alpha.
        fill(fbg, round_rect(1, 1, (float)fbg.w - 1, (float)fbg.h - 1, (float)px(8)), hex(0x173f6e, 0.85f));
        put(SKIN_FLOATING_WINDOW_BG, fbg);
    }
    {
        int lw = rect_w(r[60]), lh = rect_h(r[60]);
        // The normal and selected versions share size and glyph and differ in colours alone, so
        // swapping them does not move anything.
        put(SKIN_LOGIN_BUTTON, pill_button(lw, lh, BLUE_PALE, 3, NAVY));
        put(SKIN_LOGIN_BUTTON_SELECT, pill_button(lw, lh, BLUE, 3, WHITE));
        put(SKIN_LOGOUT, pill_button(lw, lh, BLUE_PALE, 4, NAVY));
        put(SKIN_LOGOUT_SELECT, pill_button(lw, lh, BLUE, 4, WHITE));
    }
    put_bar(SKIN_LOGIN_RECT_LEFT, cap, login_h, {WHITE, LINE, (float)px(5)});
    put_bar(SKIN_LOGIN_RECT_SELECT_LEFT, cap, login_h, {WHITE, BLUE, (float)px(5)});
    put(SKIN_LOGIN_ENTER_BTN, pill_button(rect_w(r[68]), rect_h(r[68]), BLUE, 5, WHITE));
    put(SKIN_LOGIN_ENTER_BTN_SELECT, pill_button(rect_w(r[68]), rect_h(r[68]), BLUE_DARK, 5, WHITE));
    // The numbers 0 to 3 belong to this lambda and must match the four calls below it; other
    // values give the document icon.
    auto type_icon = [&](int which) {
        return icon_image(icon, [&](canvas &c, float x, float y, float s) {
            switch (which) {
            case 0: icon_grid(c, x, y, s, hex(0x7b61ff)); break;
            case 1: icon_note(c, x, y, s, hex(0xf2994a)); break;
            case 2: icon_film(c, x, y, s, hex(0x2d9cdb)); break;
            default: icon_doc(c, x, y, s, GREY); break;
            }
        });
    };
    put(SKIN_TASK_TYPE_SOFTWARE, type_icon(0));
    put(SKIN_TASK_TYPE_MUSIC, type_icon(1));
    put(SKIN_TASK_TYPE_VIDEO, type_icon(2));
    put(SKIN_TASK_TYPE_OTHER, type_icon(3));
    // The same drawing as the selection boxes above, based on 14 pixels instead of 16.
    put(SKIN_MARKUP_CHECKED, check_box(px(14), true));
    put(SKIN_MARKUP_UNCHECKED, check_box(px(14), false));
    put_bar(SKIN_SELECT_BG_LEFT, cap, hl_h, {BLUE_PALE, hex(0xb8d4f7), (float)px(6)});
}

// The main window's background: a navy title strip, a misty page area and a
// white bar for the soft keys and tabs.
canvas background(int variant) {
    gfx_rect r[LAYOUT_RECT_COUNT];
    // Unlike draw_set this needs the real positions in one orientation, so the rects are used as
    // they were filled in.
    layout_fill_variant(variant, r);
    const layout_variant_seed &s = layout_seeds[variant];
    canvas c(s.width, s.height, BLUE_MIST);
    // The bar begins at the higher of the soft key and the tab, so that both lie on white.
    int title = r[0].bottom, bar_top = std::min(r[4].top, r[53].top);
    fill_vgrad(c, round_rect(-2, -2, (float)s.width + 2, (float)title, 0), NAVY_LIGHT, NAVY);
    fill(c, round_rect(-2, (float)bar_top, (float)s.width + 2, (float)s.height + 2, 0), WHITE);
    // A one-pixel line on the bar's top edge, drawn after the white fill that would otherwise
    // cover it.
    fill(c, round_rect(-2, (float)bar_top, (float)s.width + 2, (float)bar_top + 1, 0), LINE);
    return c;
}

// The splash: the mark in the middle of a blue field.
canvas splash(int w, int h) {
    canvas c(w, h);
    fill_vgrad(c, round_rect(-2, -2, (float)w + 2, (float)h + 2, 0), NAVY_LIGHT, NAVY);
    float s = std::min(w, h) * 0.36f;
    // The mark sits 4 percent of the height above the centre, which leaves room for the bar below.
    // On 240x320 its side is 86.4 and its corner is at 76.8, 104.
    float x = (w - s) / 2, y = (h - s) / 2 - h * 0.04f;
    fill(c, round_rect(x, y, x + s, y + s, s * 0.24f), WHITE);
    icon_download(c, x + s * 0.14f, y + s * 0.12f, s * 0.72f, BLUE);
    // The bar's place follows from the mark: on 240x320 it starts at 104 + 86.4 + 25.6 = 216. Its
    // height would be 3.84 and is raised to 4.
    float bw = s * 1.3f, by = y + s + h * 0.08f, bh = std::max(4.0f, h * 0.012f);
    fill(c, round_rect((w - bw) / 2, by, (w + bw) / 2, by + bh, bh / 2), hex(0xffffff, 0.25f));
    // A fixed picture of a bar 62 percent full over its pale track; both begin at the same left
    // edge.
    fill(c, round_rect((w - bw) / 2, by, (w - bw) / 2 + bw * 0.62f, by + bh, bh / 2), WHITE);
    return c;
}

// The player's images of one set. Sizes follow the 240x320 player record,
// scaled.
void draw_player(const fs::path &dir, int set, const set_geometry &g) {
    auto px = [&](float v) { return std::max(1, (int)std::lround(v * g.k)); };
    // The 480 set adds its suffix to every name, the 240 set just where sized_in_240 is true, the
    // others nowhere. So player_play becomes player_play_240_320.bmp in the 240 set, while
    // volumnbar_light stays volumnbar_light.bmp and replaces the file that the 176 set wrote to
    // the same folder.
    auto name = [&](const char *base, bool sized_in_240) {
        std::string n = base;
        if (set == SKIN_SET_480) n += "_480_800";
        else if (set == SKIN_SET_240 && sized_in_240) n += "_240_320";
        return n + ".bmp";
    };
    // The 176 set gets no pressed button images.
    bool pressed = set != SKIN_SET_PLAIN;
    int b = px(50);
    // The glyph numbers follow the order of the buttons array below. The second entry is named
    // player_stop but shows the pause sign.
    auto button = [&](int glyph, bool down) {
        canvas c(b, b);
        fill(c, circle(b / 2.0f, b / 2.0f, b * 0.46f), down ? BLUE_DARK : BLUE);
        float s = b * 0.6f, o = (b - s) / 2;
        switch (glyph) {
        case 0: icon_play(c, o + s * 0.05f, o, s, WHITE); break;
        case 1: icon_pause(c, o, o, s, WHITE); break;
        case 2: icon_skip(c, o, o, s, WHITE, true); break;
        default: icon_skip(c, o, o, s, WHITE, false); break;
        }
        return c;
    };
    const char *buttons[] = {"player_play", "player_stop", "player_play_next", "player_play_pre"};
    for (int i = 0; i < 4; i++) {
        save(dir / name(buttons[i], true), button(i, false));
        if (pressed) save(dir / name((std::string(buttons[i]) + "_down").c_str(), true), button(i, true));
    }
    save(dir / name("player_laba", true), icon_image(px(20), [](canvas &c, float x, float y, float s) { icon_speaker(c, x, y, s, NAVY); }));
    int strip = px(4), cap = px(4);
    // The counterpart of put_bar for files found by name: the three pieces differ by suffix
    // instead of slot number.
    auto bar = [&](const char *stem, bool sized, int h, const bar_style &st) {
        const char *parts[] = {"_left", "_middle", "_right"};
        for (int p = 0; p < 3; p++)
            save(dir / name((std::string(stem) + parts[p]).c_str(), sized), bar_piece(p, cap, strip, h, st));
    };
    bar("playerbar_little_pane", true, px(96), {WHITE, LINE, (float)px(8)});
    bar("volumnbar_bg", false, px(6), {GREY_LIGHT, CLEAR, (float)px(3)});
    // A middle piece without ends, the same height as the volume bar's background.
    save(dir / name("volumnbar_light", false), bar_piece(1, 0, strip, px(6), {BLUE, CLEAR, 0}));
    auto knob = [&](int s) {
        canvas c(s, s);
        fill(c, circle(s / 2.0f, s / 2.0f, s * 0.48f), BLUE);
        fill(c, circle(s / 2.0f, s / 2.0f, s * 0.24f), WHITE);
        return c;
    };
    save(dir / name("volumnbar_position", false), knob(px(12)));
    save(dir / name("player_position", false), knob(px(12)));
    bar("player_bar_bg", false, px(6), {GREY_LIGHT, CLEAR, (float)px(3)});
    bar("player_bar", false, px(6), {BLUE, CLEAR, (float)px(3)});
    save(dir / name("player_current_music_bg", false), bar_piece(1, 0, strip, px(22), {BLUE_PALE, CLEAR, 0}));
    // Nearly the width of the screen: 240 - 12 = 228 pixels in the 240 set. The turned version
    // below starts from the height instead, 320 - 12 = 308.
    canvas line(g.width - px(12), px(3));
    fill(line, round_rect(0, 0, (float)line.w, (float)line.h, line.h / 2.0f), BLUE);
    save(dir / name("player_border_high_light", true), line);
    if (set != SKIN_SET_PLAIN) {
        canvas wide(g.height - px(12), px(3));
        fill(wide, round_rect(0, 0, (float)wide.w, (float)wide.h, wide.h / 2.0f), BLUE);
        save(dir / name("player_border_high_light_cross", true), wide);
    }
    // The player's own backgrounds: the page without the title strip.
    auto player_bg = [&](int w, int h) {
        canvas c(w, h, BLUE_MIST);
        fill_vgrad(c, round_rect(-2, -2, (float)w + 2, (float)h + 2, 0), hex(0xf7faff), BLUE_MIST);
        // A large note slightly darker than the page, so that it stays in the background.
        icon_note(c, w * 0.3f, h * 0.12f, std::min(w, h) * 0.4f, hex(0xe2ecf9));
        return c;
    };
    // These names carry no set suffix, so a later set drawn into the same folder overwrites them.
    // In the 240 folder the 240x320 pictures remain because that set is drawn second. The turned
    // picture swaps width and height.
    save(dir / "player_background.jpg", player_bg(g.width, g.height));
    save(dir / "player_background_cross.jpg", player_bg(g.height, g.width));
}

// The backgrounds and splash pictures of one folder.
void draw_pictures(const fs::path &dir, int portrait_variant, int landscape_variant) {
    save(dir / "background.jpg", background(portrait_variant));
    const layout_variant_seed &p = layout_seeds[portrait_variant];
    save(dir / "logo_portrait.jpg", splash(p.width, p.height));
    // A negative variant means there is no turned layout, and the two "_cross" files are left out;
    // it must not be used as an index into layout_seeds.
    if (landscape_variant >= 0) {
        const layout_variant_seed &l = layout_seeds[landscape_variant];
        save(dir / "background_cross.jpg", background(landscape_variant));
        save(dir / "logo_portrait_cross.jpg", splash(l.width, l.height));
    }
}

void draw_common(const fs::path &res) {
    // This form of create_directories throws on failure, unlike the calls in main, which take an
    // error code.
    fs::create_directories(res / "images");
    fs::create_directories(res / "member");
    // The navigator pad is drawn at twice its shown size; the 240 set halves it.
    save(res / "images" / "navigator_vovedir.bmp", icon_image(64, [](canvas &c, float x, float y, float s) {
             icon_pad(c, x, y, s, hex(0x2f80ed, 0.9f));
         }));
    auto avatar = [](bool vip) {
        canvas c(64, 64);
        // A radius of 31 in a 64-pixel square leaves a margin of one pixel for the soft edge. The
        // VIP picture is saved as JPEG, so its corners become white, while the PNG one keeps them
        // transparent.
        fill(c, circle(32, 32, 31), vip ? hex(0xfff4cc) : BLUE_PALE);
        icon_person(c, 8, 10, 48, vip ? hex(0xc99400) : BLUE);
        if (vip) icon_star(c, 40, 2, 20, GOLD);
        return c;
    };
    save(res / "member" / "vip.jpg", avatar(true));
    save(res / "member" / "member.png", avatar(false));
    {
        canvas frame(72, 72);
        // The inner shape is inset by 4 pixels and cut out, leaving a rim of 4 pixels round a
        // transparent middle.
        fill(frame, subtract(round_rect(0, 0, 72, 72, 12), round_rect(4, 4, 68, 68, 9)), LINE);
        save(res / "member" / "photo_frame.png", frame);
    }
    save(res / "member" / "is_not_vip.bmp", icon_image(16, [](canvas &c, float x, float y, float s) { icon_star(c, x, y, s, GREY_LIGHT); }));
    for (int level = 0; level <= 6; level++) {
        // Each level adds 4 pixels for one more dot. At level 6 the width is 40 and the last dot,
        // centred at 18 + 5 * 4 = 38 with radius 1.5, ends at 39.5 and still fits.
        canvas c(16 + level * 4, 16);
        icon_star(c, 0, 0, 16, GOLD);
        for (int i = 0; i < level; i++) fill(c, circle(18.0f + i * 4, 12, 1.5f), hex(0xc99400));
        save(res / "member" / ("vip_level" + std::to_string(level) + ".bmp"), c);
    }
}

// The completion sound: two soft rising tones, 16-bit mono PCM.
void write_wav(const fs::path &path) {
    const int rate = 22050;
    std::vector<short> samples;
    auto tone = [&](double freq, double seconds, double start) {
        size_t first = (size_t)(start * rate), n = (size_t)(seconds * rate);
        // Grows the buffer with silence when a tone ends later than what is there, so tones may
        // overlap and be added in any order.
        if (samples.size() < first + n) samples.resize(first + n, 0);
        for (size_t i = 0; i < n; i++) {
            double t = (double)i / rate;
            // The volume rises in a straight line over the first 10 ms, which avoids a click, and
            // fades exponentially from the start. After 0.45 s it is down to about 7 percent.
            double env = std::min(1.0, t / 0.01) * std::exp(-t * 6.0);
            // The note plus a quieter one an octave higher. The two shares add up to 0.9, so one
            // tone stays within 8100 and two together within 16200, well inside 16 bits.
            double v = env * (0.7 * std::sin(2 * M_PI * freq * t) + 0.2 * std::sin(2 * M_PI * freq * 2 * t));
            // Adds to what earlier tones left at this position instead of replacing it.
            int s = samples[first + i] + (int)(v * 9000);
            samples[first + i] = (short)std::clamp(s, -32767, 32767);
        }
    };
    tone(880.0, 0.45, 0.0);
    // Starts while the first tone is still sounding; the whole sound lasts about 0.74 s.
    tone(1318.5, 0.6, 0.14);
    std::vector<unsigned char> out;
    auto u16 = [&](unsigned v) {
        out.push_back((unsigned char)v);
        out.push_back((unsigned char)(v >> 8));
    };
    auto u32 = [&](unsigned v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    unsigned data = (unsigned)(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: the full header is 44 bytes, so 36 plus the
    // samples.
    u32(36 + data);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    // Bytes per second: 22050 samples of two bytes in one channel make 44100. It has to agree with
    // the sample size and the channel count in the neighbouring fields.
    u32(rate * 2);
    u16(2);
    u16(16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    u32(data);
    // Going through unsigned short keeps the two's complement bit pattern of negative samples,
    // which u16 then splits into bytes.
    for (short s : samples) u16((unsigned)(unsigned short)s);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "gen_skins: cannot write %s\n", path.c_str());
        failures++;
    }
}

// The search home pages shown before the service answers (UTF-8 mark-up).
void write_home(const fs::path &path, int font) {
    std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<minihtml>\n";
    // The heading is 4 units larger than the body text, so one font value sets the scale of the
    // whole page.
    page += "  <element>\n    <text color=\"173f6e\" fontsize=\"" + std::to_string(font + 4) +
            "\" blod=\"1\">斐澜下载</text>\n  </element>\n";
    // The literals go out byte for byte, so this source file has to be saved as UTF-8 to match the
    // encoding named in the page's first line.
    page += "  <element>\n    <text color=\"5a6b80\" fontsize=\"" + std::to_string(font) +
            "\">按#号或点击上方的搜索框开始搜索,找到的文件可以直接下载。</text>\n  </element>\n";
    page += "  <element>\n    <text color=\"5a6b80\" fontsize=\"" + std::to_string(font) +
            "\">左右键切换标签:搜索、正在下载、已完成、播放器。</text>\n  </element>\n";
    page += "  <element>\n    <link color=\"2f80ed\" underline=\"1\"><text>刷新</text><href>refresh()</href></link>\n"
            "  </element>\n";
    page += "</minihtml>\n";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(page.data(), 1, page.size(), f) != page.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "gen_skins: cannot write %s\n", path.c_str());
        failures++;
    }
}

} // namespace

int main(int argc, char **argv) {
    // Wrong usage returns 2, which a build can tell from the 1 returned when some files could not
    // be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_skins <resource dir>\n");
        return 2;
    }
    const fs::path res = argv[1];
    const fs::path d240 = res / "image_240_320", d480 = res / "image_480_800";
    std::error_code ec;
    // The error code is not looked at here. If a folder is missing, the writes into it fail and
    // are counted and reported one by one.
    fs::create_directories(d240, ec);
    fs::create_directories(d480, ec);
    fs::create_directories(res / "audios", ec);

    // 176x208 reads the base names from the 240 folder; the 240 set's few
    // base-named files (check marks, button background) are drawn after it,
    // at the 240 sizes, and are the ones both read.
    const set_geometry g176{LAYOUT_176_208, -1, 176, 208, 176.0f / 240};
    // The scale in each record is the portrait width divided by 240, and the second variant is the
    // same screen turned.
    const set_geometry g240{LAYOUT_240_320, LAYOUT_320_240, 240, 320, 1.0f};
    const set_geometry g360{LAYOUT_360_640, LAYOUT_640_360, 360, 640, 1.5f};
    const set_geometry g480{LAYOUT_480_800, LAYOUT_800_480, 480, 800, 2.0f};
    // The two sets of this folder must keep their order, because files with the same name are
    // taken from the set drawn last.
    draw_set(d240, SKIN_SET_PLAIN, g176);
    draw_player(d240, SKIN_SET_PLAIN, g176);
    draw_set(d240, SKIN_SET_240, g240);
    draw_player(d240, SKIN_SET_240, g240);
    draw_pictures(d240, LAYOUT_240_320, LAYOUT_320_240);
    draw_set(d480, SKIN_SET_480, g480);
    draw_player(d480, SKIN_SET_480, g480);
    draw_pictures(d480, LAYOUT_480_800, LAYOUT_800_480);
    // The 360x640 set goes straight into the resource folder, with no subfolder of its own.
    draw_set(res, SKIN_SET_PLAIN_NO_TABLE, g360);
    draw_player(res, SKIN_SET_PLAIN_NO_TABLE, g360);
    draw_pictures(res, LAYOUT_360_640, LAYOUT_640_360);
    draw_common(res);
    write_wav(res / "audios" / "download-complete.wav");
    write_home(res / "wimbel_home_176_208.xml", 12);
    write_home(res / "wimbel_home_240_320.xml", 14);
    write_home(res / "wimbel_home_360_640.xml", 20);
    // Every writer adds its failures to the same counter, so it is read after the last one has
    // run.
    return failures == 0 ? 0 : 1;
}
