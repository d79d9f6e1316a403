// Speed of the toolkit's raster layer on a 480 x 800 back buffer (32-bit,
// the format the screen is shown from): a full-screen blit, a full-screen
// blend, and the repaint of a list page of 100 rows drawn the way widgets
// draw, each row through its own surface (goal: under 4 ms on one core); and
// the same list built from real widgets drawing real glyphs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "base/kx_mem.h"
#include "platform/host/host.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/window.h"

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

// ---- text ----------------------------------------------------------------
// The same page built from the real widgets on the null host: a list of 100
// rows of 24 pixels, each a label with Chinese and ASCII text and a progress
// bar, painted whole by the window manager with real glyphs. Arg 0: names
// that fit their cell; arg 1: long names clipped by a 330-pixel cell. Goals:
// under 2 ms and under 3 ms.
namespace text_page {

std::string gbk_of(const char *utf8) {
    char out[512];
    u32 len = sizeof out;
    if (kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &len) != 0) return {};
    return std::string(out, len);
}

struct page {
    ce_app *app = nullptr;
    ui_startup *start = nullptr;
    window *win = nullptr;

    explicit page(bool long_names) {
        ui_pool_up();
        setenv("BRIVANE_SCREEN", "480x800", 1);
        char why[128];
        if (host_init(HOST_NULL, why, sizeof why) != 0 || (app = ce_app_create(nullptr, nullptr)) == nullptr ||
            (start = ui_app_create(app)) == nullptr || font_face_name()[0] == '\0') {
            std::fprintf(stderr, "toolkit bench: no null host or no CJK font\n");
            std::exit(1);
        }
        gfx_rect all = {0, 0, SCREEN_W, SCREEN_H};
        win = window_create(1, &all, 1, 0);
        gfx_rect lr = {0, 40, SCREEN_W, SCREEN_H};
        list_widget *l = list_create(2, &win->w, &lr, 1, LIST_STYLE_LINE_BELOW);
        list_add_column(l, 330, WIDGET_KIND_LABEL, "name");
        list_add_column(l, 140, WIDGET_KIND_PROGRESS, "");
        for (i32 i = 0; i < 100; ++i) {
            gfx_rect rr = {0, 0, SCREEN_W - 10, 24}, nr = {0, 0, 330, 24}, pr = {334, 5, SCREEN_W - 14, 19};
            widget *row = widget_create(100 + (u32)i, &l->w, &rr, 1, 0, WIDGET_KIND_CONTAINER);
            std::string name = gbk_of(long_names ? "下载的文件 一个很长很长的名字 concert live recording 2009 "
                                                   "remastered edition disc one of three 第"
                                                 : "下载的文件 song 第") +
                               std::to_string(i + 1) + gbk_of("首.mp3");
            label_create(0, row, &nr, 1, 0, name.c_str());
            progress_create(0, row, &pr, 1, 0, (i * 37) % 101);
            list_add_row(l, row);
        }
    }
    ~page() {
        window_destroy(win);
        ui_app_destroy(start);
        ce_app_destroy(app);
        host_uninit();
    }
    void repaint() {
        gfx_rect all = {0, 0, SCREEN_W, SCREEN_H};
        ui_app *a = ui_app_get();
        window_manager_paint(a->wm, gfx_back_buffer(), &all);
    }
};

} // namespace text_page

void BM_TextListPage100Rows(benchmark::State &state) {
    text_page::page p(state.range(0) != 0);
    p.repaint(); // the first paint loads what later ones reuse
    for (auto _ : state) {
        p.repaint();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TextListPage100Rows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
