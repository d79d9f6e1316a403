// A picture composed from the primitives, the blits and the surfaces, compared
// exactly with the golden image in tests/golden/. The picture is written to
// build/<tree>/screens/ to be looked at.
#include <gtest/gtest.h>

#include "tests/toolkit/golden_compare.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"

namespace {

// A 12 x 12 icon with alpha: an opaque disc fading out to a transparent corner.
gfx_image *make_icon() {
    gfx_size size = {12, 12};
    gfx_image *icon = gfx_image_create_blank(&size, 32, GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE);
    for (i32 y = 0; y < 12; ++y)
        for (i32 x = 0; x < 12; ++x) {
            i32 d2 = (x - 5) * (x - 5) + (y - 5) * (y - 5);
            u32 a = d2 <= 16 ? 255 : d2 >= 40 ? 0 : (u32)(255 - (d2 - 16) * 10);
            bitmap_set_pixel(icon->bmp, x, y, a << 24 | 0xE0A020);
        }
    return icon;
}

void compose(gfx_image *screen) {
    gfx_fill_gradient(screen, 0, 0, 120, 90, 0xFF203040, 0xFF8090B0);

    // A panel with its own coordinates, drawn half off the right edge.
    const gfx_rect panel_rect = {8, 6, 130, 56};
    gfx_image *panel = gfx_surface_sub(screen, &panel_rect, 0);
    gfx_pen frame = {0xFFFFFFFF, GFX_PEN_SOLID, 1};
    gfx_brush fill = {0xFF304860, GFX_BRUSH_SOLID, nullptr};
    gfx_fill_rect(panel, &fill, &frame, 0, 0, 122, 50);
    gfx_pen dotted = {0xFFFFD000, GFX_PEN_DOTTED, 1};
    for (i32 row = 0; row < 4; ++row) gfx_draw_line(panel, &dotted, 4, 10 + row * 10, 110, 10 + row * 10);
    gfx_pen thick = {0xFF40E040, GFX_PEN_SOLID, 3};
    gfx_draw_line(panel, &thick, 4, 3, 60, 3);
    gfx_draw_line(panel, &thick, 104, 4, 104, 46);
    gfx_pen slant = {0xFFFF6060, GFX_PEN_SOLID, 1};
    gfx_draw_line(panel, &slant, 10, 45, 95, 6);
    gfx_draw_line(panel, &slant, 95, 45, 10, 30);

    // Rounded buttons: outlined thin and thick, and filled.
    gfx_round_rect(screen, nullptr, &frame, 6, 62, 30, 16, 5, 5);
    gfx_pen wide = {0xFFFFA0A0, GFX_PEN_SOLID, 2};
    gfx_round_rect(screen, nullptr, &wide, 42, 62, 30, 16, 6, 4);
    gfx_brush button = {0xFF2060C0, GFX_BRUSH_SOLID, nullptr};
    gfx_round_rect(screen, &button, &frame, 80, 62, 34, 18, 7, 7);

    // The icon laid over everything at full and half strength, a tiled strip
    // and a copy through a 16-bit picture.
    gfx_image *icon = make_icon();
    const gfx_rect at1 = {20, 20, 32, 32}, at2 = {50, 20, 62, 32};
    gfx_blit(screen, icon, &at1, nullptr, 255, BLEND_SOURCE_ALPHA);
    gfx_blit(screen, icon, &at2, nullptr, 128, BLEND_SOURCE_ALPHA);
    const gfx_rect strip = {0, 82, 120, 90}, tile = {2, 2, 10, 10};
    gfx_blit_tiled(screen, icon, &strip, &tile, 255, BLEND_SOURCE_ALPHA);
    gfx_size small = {12, 12};
    gfx_image *rgb565 = gfx_image_create_blank(&small, 16, 3);
    gfx_fill_colour(rgb565, 0xFF808080, nullptr);
    gfx_blit(rgb565, icon, nullptr, nullptr, 255, BLEND_SOURCE_ALPHA);
    const gfx_rect at3 = {-4, 40, 8, 52}; // hangs off the left edge
    gfx_blit(screen, rgb565, &at3, nullptr, 255, BLEND_COPY);

    gfx_image_free(rgb565);
    gfx_image_free(icon);
    gfx_image_free(panel);
}

TEST(Golden, PrimitivesPicture) {
    gfx_size size = {120, 90};
    gfx_image *screen = gfx_image_create_blank(&size, 32, 3);
    ASSERT_NE(screen, nullptr);
    compose(screen);

    expect_golden(screen->bmp, "toolkit-primitives-120x90.png");
    gfx_image_free(screen);
}

} // namespace
