// Speed of the toolkit's raster layer on a 480 x 800 back buffer (32-bit,
// the format the screen is shown from): a full-screen blit, a full-screen
// blend, and the repaint of a list page of 100 rows drawn the way widgets
// draw, each row through its own surface. The goal for the list page is
// under 4 ms on one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "base/kx_mem.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"

namespace {

const i32 SCREEN_W = 480, SCREEN_H = 800;

// The UI pool as the program runs it (not heap mode).
void ui_pool_up() {
    static const bool up = [] {
        kx_mem_set_heap_mode(false);
        return kx_ui_mem_init() == 0;
    }();
    if (!up) {
        std::fprintf(stderr, "toolkit bench: UI pool set-up failed\n");
        std::exit(1);
    }
}

gfx_image *screen() {
    ui_pool_up();
    gfx_size size = {SCREEN_W, SCREEN_H};
    gfx_image *im = gfx_image_create_blank(&size, 32, GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE);
    if (im == nullptr) {
        std::fprintf(stderr, "toolkit bench: no back buffer\n");
        std::exit(1);
    }
    return im;
}

// A picture with an alpha ramp: transparent, half and opaque pixels mixed,
// as skins and icons have them.
gfx_image *picture(i32 w, i32 h) {
    gfx_size size = {w, h};
    gfx_image *im = gfx_image_create_blank(&size, 32, GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE);
    for (i32 y = 0; y < h; ++y)
        for (i32 x = 0; x < w; ++x)
            bitmap_set_pixel(im->bmp, x, y, (u32)((x * 7 + y * 3) & 0xFF) << 24 | 0x3080C0);
    return im;
}

void BM_FullScreenBlit(benchmark::State &state) {
    gfx_image *back = screen();
    gfx_image *src = picture(SCREEN_W, SCREEN_H);
    for (auto _ : state) {
        gfx_blit(back, src, nullptr, nullptr, 255, BLEND_COPY);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * SCREEN_W * SCREEN_H * 4);
    gfx_image_free(src);
    gfx_image_free(back);
}
BENCHMARK(BM_FullScreenBlit)->Unit(benchmark::kMicrosecond);

void BM_FullScreenBlend(benchmark::State &state) {
    gfx_image *back = screen();
    gfx_image *src = picture(SCREEN_W, SCREEN_H);
    i32 alpha = (i32)state.range(0);
    for (auto _ : state) {
        gfx_blit(back, src, nullptr, nullptr, alpha, BLEND_SOURCE_ALPHA);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * SCREEN_W * SCREEN_H * 4);
    gfx_image_free(src);
    gfx_image_free(back);
}
BENCHMARK(BM_FullScreenBlend)->Arg(255)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_FullScreenBlendInto16Bit(benchmark::State &state) {
    ui_pool_up();
    gfx_size size = {SCREEN_W, SCREEN_H};
    gfx_image *back = gfx_image_create_blank(&size, 16, 3);
    gfx_image *src = picture(SCREEN_W, SCREEN_H);
    for (auto _ : state) {
        gfx_blit(back, src, nullptr, nullptr, 255, BLEND_SOURCE_ALPHA);
        benchmark::ClobberMemory();
    }
    gfx_image_free(src);
    gfx_image_free(back);
}
BENCHMARK(BM_FullScreenBlendInto16Bit)->Unit(benchmark::kMicrosecond);

// One list row as the list widget paints it: background (alternating), a
// separator, an icon laid over with its alpha, a title bar of text-sized
// blocks, and a progress bar with frame and fill.
void paint_row(gfx_image *row, const gfx_image *icon, i32 index, i32 w, i32 h) {
    gfx_pen frame = {0xFF607080, GFX_PEN_SOLID, 1};
    gfx_brush bar = {0xFF30A040, GFX_BRUSH_SOLID, nullptr};
    gfx_rect all = {0, 0, w, h};
    gfx_fill_colour(row, index & 1 ? 0xFFF0F4F8 : 0xFFFFFFFF, &all);
    gfx_draw_line(row, &frame, 0, h - 1, w, h - 1);
    gfx_rect at = {4, (h - 24) / 2, 28, (h - 24) / 2 + 24};
    gfx_blit(row, icon, &at, nullptr, 255, BLEND_SOURCE_ALPHA);
    for (i32 word = 0; word < 6; ++word) {
        gfx_rect glyphs = {36 + word * 40, 4, 36 + word * 40 + 32, 14};
        gfx_fill_colour(row, 0xFF202020, &glyphs);
    }
    gfx_fill_rect(row, nullptr, &frame, 36, h - 16, w - 48, 10);
    gfx_rect done = {37, h - 15, 37 + (w - 50) * (index % 10) / 10, h - 7};
    gfx_fill_colour(row, bar.colour, &done);
}

// The whole page: header gradient, then 100 rows of height h, each through a
// surface made from the page's (rows beyond the screen clip to nothing).
void paint_page(gfx_image *back, const gfx_image *icon, i32 row_h) {
    gfx_fill_gradient(back, 0, 0, SCREEN_W, 40, 0xFF305080, 0xFF102040);
    gfx_rect list = {0, 40, SCREEN_W, SCREEN_H};
    gfx_image *page = gfx_surface_sub(back, &list, 0);
    for (i32 i = 0; i < 100; ++i) {
        gfx_rect r = {0, i * row_h, SCREEN_W, (i + 1) * row_h};
        gfx_image *row = gfx_surface_sub(page, &r, 0);
        if (row != nullptr && row->bmp != nullptr) paint_row(row, icon, i, SCREEN_W, row_h);
        gfx_image_free(row);
    }
    gfx_image_free(page);
}

void BM_ListPage100Rows(benchmark::State &state) {
    gfx_image *back = screen();
    gfx_image *icon = picture(24, 24);
    i32 row_h = (i32)state.range(0);
    for (auto _ : state) {
        paint_page(back, icon, row_h);
        benchmark::ClobberMemory();
    }
    gfx_image_free(icon);
    gfx_image_free(back);
}
// 48-pixel rows (about 16 on the screen, the rest clipped) and 8-pixel rows
// (all 100 on the screen at once).
BENCHMARK(BM_ListPage100Rows)->Arg(48)->Arg(8)->Unit(benchmark::kMicrosecond);

} // namespace
