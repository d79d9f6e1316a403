// The player page: playback commands over the play order, the skin and the paint.
#include "ui/app/player/player_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/player_ctl.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"

namespace {

// The two records the player was designed on; the others are drawn from the
// 240x320 one.
const gfx_rect k176[PLAYER_SLOTS] = {
    {5, 2, 171, 167},   {8, 103, 12, 109},   {12, 103, 160, 109}, {160, 103, 164, 109}, {5, 2, 171, 16},
    {5, 17, 171, 31},   {5, 32, 171, 46},    {8, 150, 28, 170},   {30, 120, 70, 160},   {72, 120, 112, 160},
    {108, 120, 148, 160}, {34, 158, 38, 162}, {38, 158, 85, 162},  {85, 158, 89, 162},   {0, 155, 10, 165},
    {112, 111, 164, 125}, {8, 111, 50, 125},  {5, 98, 171, 167},   {5, 95, 171, 98}};
const gfx_rect k240[PLAYER_SLOTS] = {
    {6, 3, 234, 266},    {16, 180, 20, 186},  {20, 180, 220, 186}, {220, 180, 224, 186}, {6, 5, 234, 23},
    {6, 24, 234, 46},    {6, 47, 234, 65},    {16, 244, 36, 264},  {40, 200, 90, 250},   {100, 200, 150, 250},
    {160, 200, 210, 250}, {40, 252, 44, 256}, {44, 252, 116, 256}, {116, 252, 120, 256}, {0, 249, 10, 259},
    {180, 188, 224, 204}, {16, 188, 55, 204}, {6, 170, 234, 266},  {6, 167, 234, 170}};

// Slots drawn as squares (buttons, speaker, knob) keep their shape when the
// 240x320 record is stretched to another screen.
bool square_slot(i32 i) { return i >= 7 && i <= 10; }

gfx_rect scale(const gfx_rect &r, double sx, double sy, bool square) {
    gfx_rect o{(i32)(r.left * sx), (i32)(r.top * sy), (i32)(r.right * sx), (i32)(r.bottom * sy)};
    if (square) {
        double s = std::min(sx, sy);
        i32 w = (i32)((r.right - r.left) * s), h = (i32)((r.bottom - r.top) * s);
        i32 cx = (o.left + o.right) / 2, cy = (o.top + o.bottom) / 2;
        o = {cx - w / 2, cy - h / 2, cx - w / 2 + w, cy - h / 2 + h};
    }
    return o;
}

i32 width_of(const gfx_rect &r) { return r.right - r.left; }
i32 height_of(const gfx_rect &r) { return r.bottom - r.top; }

gfx_size image_size(const gfx_image *im) {
    gfx_size s{0, 0};
    if (im) gfx_image_size(im, &s);
    return s;
}

void blit_at(gfx_image *surface, const gfx_image *im, i32 x, i32 y) {
    if (!im) return;
    gfx_size s = image_size(im);
    gfx_rect d{x, y, x + s.width, y + s.height};
    gfx_blit(surface, im, &d, nullptr, 255, 6);
}

// The image across the rect (cut, never stretched), else a plain fill.
void draw_or_fill(gfx_image *surface, const gfx_image *im, const gfx_rect &r, gfx_colour fill) {
    if (im) {
        gfx_blit(surface, im, &r, nullptr, 255, 6);
        return;
    }
    gfx_fill_colour(surface, fill, &r);
}

void round_fill(gfx_image *surface, const gfx_rect &r, gfx_colour colour, i32 radius) {
    gfx_brush b{colour, 0, nullptr};
    gfx_pen p{colour, 0, 1};
    gfx_round_rect(surface, &b, &p, r.left, r.top, width_of(r), height_of(r), radius, radius);
}

// A filled triangle pointing left (-1) or right (1), or two bars (0: pause).
void glyph(gfx_image *surface, const gfx_rect &r, i32 kind, gfx_colour colour) {
    i32 h = height_of(r) / 2, w = h;
    i32 cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    gfx_pen p{colour, 0, 1};
    if (kind == 0) {
        gfx_rect a{cx - w / 2, cy - h / 2, cx - w / 6, cy + h / 2};
        gfx_rect b{cx + w / 6, cy - h / 2, cx + w / 2, cy + h / 2};
        gfx_fill_colour(surface, colour, &a);
        gfx_fill_colour(surface, colour, &b);
        return;
    }
    for (i32 dy = -h / 2; dy <= h / 2; dy++) {
        i32 len = (h / 2 - std::abs(dy)) * w / std::max(1, h);
        if (kind > 0) gfx_draw_line(surface, &p, cx - w / 3, cy + dy, cx - w / 3 + len, cy + dy);
        else gfx_draw_line(surface, &p, cx + w / 3 - len, cy + dy, cx + w / 3, cy + dy);
    }
}

// The image as painted: its shrunk copy when it has one.
gfx_image *shown_image(const player_page *p, i32 i) { return p->fitted[i] ? p->fitted[i] : p->images[i]; }

// Buttons, speaker and knobs are made for the portrait record; a record
// whose buttons are smaller (a turned screen) gets copies shrunk by the same
// factor, so their slots do not cut them.
void fit_images(player_page *p) {
    for (auto &f : p->fitted) {
        if (f) gfx_image_free(f);
        f = nullptr;
    }
    gfx_size made = image_size(p->images[PIMG_PLAY]);
    i32 slot = std::min(width_of(p->layout[8]), height_of(p->layout[8]));
    if (made.width <= 0 || made.width <= slot) return;
    const i32 sized[] = {PIMG_PLAY, PIMG_PLAY_DOWN, PIMG_PAUSE, PIMG_PAUSE_DOWN, PIMG_NEXT, PIMG_NEXT_DOWN,
                         PIMG_PREV, PIMG_PREV_DOWN, PIMG_SPEAKER, PIMG_VOL_KNOB, PIMG_KNOB};
    for (i32 i : sized) {
        if (!p->images[i]) continue;
        gfx_size o = image_size(p->images[i]);
        p->fitted[i] = gfx_image_scale(p->images[i], std::max(1, o.width * slot / made.width),
                                       std::max(1, o.height * slot / made.width));
    }
}

player_page *page_of(widget *w) {
    while (w && w->kind != WIDGET_KIND_PLAYER) w = w->parent;
    return reinterpret_cast<player_page *>(w);
}

player_ctl *ctl_of(player_page *p) { return static_cast<player_ctl *>(p->w.priv); }

// ---- the control's side ----

i32 io_exists(void *, const char *path) { return kx_ui_fs_exist(path) ? 1 : 0; }
i32 io_open(void *ctx, const char *path) {
    player_page *p = static_cast<player_page *>(ctx);
    // A file that does not open leaves the control with the last one, which
    // the page no longer shows.
    i32 rc = player_ctl_open(ctl_of(p), path) == 0 ? 0 : -1;
    std::snprintf(p->medium, sizeof p->medium, "%s", rc == 0 ? path : "");
    return rc;
}
i32 io_random(void *, i32 low, i32 high) { return ce_random_range(low, high + 1); }
void io_stop(void *ctx) { player_ctl_stop(ctl_of(static_cast<player_page *>(ctx))); }

void timer_on(player_page *p) {
    if (!p->time_timer_on && ui_timer_start(&p->w, PLAYER_TIMER_ID, PLAYER_TIMER_MS) == 0) p->time_timer_on = 1;
}
void timer_off(player_page *p) {
    if (p->time_timer_on) ui_timer_stop(&p->w, PLAYER_TIMER_ID);
    p->time_timer_on = 0;
}

// After the list played (or gave up): the timer and the buttons follow.
void after_play(player_page *p, i32 rc) {
    if (rc == 0) timer_on(p);
    else timer_off(p);
    widget_invalidate(&p->w);
}

i32 on_media_end(void *user, i32) {
    player_page *p = static_cast<player_page *>(user);
    if (!p || p->list.state != PLAYER_STATE_PLAYING) return 0;
    i32 rc = player_list_track_ended(&p->list, io_stop);
    after_play(p, rc == 0 ? 0 : -1);
    return 0;
}

i32 on_volume(void *user, i32 volume, i32 max, void **) {
    player_page *p = static_cast<player_page *>(user);
    if (!p) return 0;
    if (volume != -1 && volume != -2) p->volume = volume;
    p->volume_max = max;
    return 0;
}

void read_volume(player_page *p) {
    i32 v = player_ctl_get_volume(ctl_of(p));
    if (v != -1 && v != -2) p->volume = v;
}

// ---- buttons ----

i32 button_role(player_page *p, widget *b) {
    if (b == &p->prev_button->w) return 0;
    if (b == &p->play_button->w) return 1;
    return 2;
}

void play_pause(player_page *p) {
    switch (p->list.state) {
    case PLAYER_STATE_PLAYING: player_control(p, PLAYER_CMD_PAUSE, 0); break;
    case PLAYER_STATE_PAUSED: player_control(p, PLAYER_CMD_RESUME, 0); break;
    default: player_control(p, PLAYER_CMD_PLAY, 0); break;
    }
}

void act(player_page *p, i32 role) {
    if (role == 0) player_control(p, PLAYER_CMD_PREVIOUS, 0);
    else if (role == 1) play_pause(p);
    else player_control(p, PLAYER_CMD_PLAY, -1);
}

i32 on_button_down(widget *w, i32, void *, i32 *) {
    w->style |= BUTTON_STYLE_PRESSED;
    widget_invalidate(w);
    return 0;
}

i32 on_button_up(widget *w, i32, void *, i32 *handled) {
    player_page *p = page_of(w);
    w->style &= ~BUTTON_STYLE_PRESSED;
    widget_invalidate(w);
    if (p) act(p, button_role(p, w));
    if (handled) *handled = 1;
    return 0;
}

void button_paint(widget *w, gfx_image *surface, const gfx_rect *) {
    player_page *p = page_of(w);
    if (!p) return;
    i32 role = button_role(p, w);
    bool pressed = (w->style & BUTTON_STYLE_PRESSED) != 0;
    bool playing = p->list.state == PLAYER_STATE_PLAYING;
    i32 normal, down;
    if (role == 0) normal = PIMG_PREV, down = PIMG_PREV_DOWN;
    else if (role == 2) normal = PIMG_NEXT, down = PIMG_NEXT_DOWN;
    else if (playing) normal = PIMG_PAUSE, down = PIMG_PAUSE_DOWN;
    else normal = PIMG_PLAY, down = PIMG_PLAY_DOWN;
    // The play/pause button shows a pressed image only when both exist.
    bool use_down = pressed && p->images[down] &&
                    (role != 1 || (p->images[PIMG_PLAY_DOWN] && p->images[PIMG_PAUSE_DOWN]));
    gfx_image *im = shown_image(p, use_down ? down : normal);
    gfx_rect r{0, 0, w->width, w->height};
    if (im) {
        gfx_blit(surface, im, &r, nullptr, 255, 6);
        return;
    }
    round_fill(surface, r, pressed ? 0xff3cb4ff : 0xff2d4a7a, std::max(2, w->width / 2));
    glyph(surface, r, role == 0 ? -1 : role == 2 ? 1 : (playing ? 0 : 1), 0xffffffff);
}

i32 on_volume_key(widget *w, i32 id, void *, i32 *handled) {
    player_page *p = page_of(w);
    if (!p) return 0;
    player_control(p, id == UI_EV_VOLUME_UP ? PLAYER_CMD_VOLUME_UP : PLAYER_CMD_VOLUME_DOWN, 0);
    if (handled) *handled = 1;
    return 0;
}

i32 on_timer(widget *w, i32, void *data, i32 *) {
    if ((u32)(uintptr_t)data != PLAYER_TIMER_ID) return 0;
    player_page *p = reinterpret_cast<player_page *>(w);
    player_ctl_poll(ctl_of(p));
    widget_invalidate(w);
    return 0;
}

i32 on_destroy(widget *w, i32, void *, i32 *) {
    player_page *p = reinterpret_cast<player_page *>(w);
    timer_off(p);
    player_ctl_destroy(ctl_of(p));
    p->w.priv = nullptr;
    player_list_clear(&p->list);
    player_skin_free(p);
    for (i32 i = 0; i < 2; i++) {
        if (p->styles[i]) gfx_free(p->styles[i]);
        if (p->font_handles[i]) font_close(p->font_handles[i]);
        if (p->fonts[i]) gfx_free(p->fonts[i]);
        p->styles[i] = nullptr;
        p->font_handles[i] = nullptr;
        p->fonts[i] = nullptr;
    }
    p->list.~player_list();
    return 0;
}

void on_size_notify(widget *w, intptr_t) { player_skin_background(reinterpret_cast<player_page *>(w)); }

// ---- paint ----

void text_in(player_page *p, gfx_image *surface, i32 style, const char *text, const gfx_rect &r, i32 align) {
    gfx_text_style *s = p->styles[style];
    if (!s || !text) return;
    gfx_text_style_set_align(s, align);
    gfx_draw_text(surface, s, text, (i32)std::strlen(text), &r);
}

void three_part(gfx_image *surface, gfx_image *left, gfx_image *middle, gfx_image *right, const gfx_rect &l,
                const gfx_rect &m, const gfx_rect &r, gfx_colour fill) {
    if (!left && !middle && !right) {
        gfx_rect all{l.left, l.top, r.right, r.bottom};
        round_fill(surface, all, fill, std::max(1, height_of(all) / 2));
        return;
    }
    draw_or_fill(surface, left, l, fill);
    draw_or_fill(surface, middle, m, fill);
    draw_or_fill(surface, right, r, fill);
}

void paint(widget *w, gfx_image *surface, const gfx_rect *) {
    player_page *p = reinterpret_cast<player_page *>(w);
    const gfx_rect *L = p->layout;
    gfx_image *im[PIMG_COUNT];
    for (i32 i = 0; i < PIMG_COUNT; i++) im[i] = shown_image(p, i);
    // 1. background
    if (p->background) gfx_blit(surface, p->background, &L[0], nullptr, 255, 0);
    else gfx_fill_gradient(surface, L[0].left, L[0].top, width_of(L[0]), height_of(L[0]), 0xff1d3157, 0xff0a1222);

    // 2. titles
    char title[96];
    player_entry *prev = player_list_at(&p->list, p->list.prev_index);
    player_entry *cur = player_list_at(&p->list, p->list.cur_index);
    player_entry *next = player_list_at(&p->list, p->list.next_index);
    if (prev) {
        player_entry_display_title(prev, title, 64);
        text_in(p, surface, 0, title, L[4], GFX_ALIGN_CENTRE);
    }
    if (next) {
        player_entry_display_title(next, title, 64);
        text_in(p, surface, 0, title, L[6], GFX_ALIGN_CENTRE);
    }
    draw_or_fill(surface, im[PIMG_TITLE_BG], L[5], 0xff24406e);
    if (cur) {
        player_current_text(p, title, sizeof title);
        text_in(p, surface, 1, title, L[5], GFX_ALIGN_CENTRE);
    }

    // 3. highlight and control pane
    gfx_image *hl = p->landscape ? im[PIMG_HIGHLIGHT_CROSS] : im[PIMG_HIGHLIGHT];
    draw_or_fill(surface, hl, L[18], 0xff3cb4ff);
    gfx_size pl = image_size(im[PIMG_PANE_LEFT]), pr = image_size(im[PIMG_PANE_RIGHT]);
    gfx_rect pane_l{L[17].left, L[17].top, L[17].left + pl.width, L[17].bottom};
    gfx_rect pane_r{L[17].right - pr.width, L[17].top, L[17].right, L[17].bottom};
    gfx_rect pane_m{pane_l.right, L[17].top, pane_r.left, L[17].bottom};
    if (im[PIMG_PANE_LEFT] || im[PIMG_PANE_MIDDLE] || im[PIMG_PANE_RIGHT]) {
        blit_at(surface, im[PIMG_PANE_LEFT], pane_l.left, pane_l.top);
        if (im[PIMG_PANE_MIDDLE]) gfx_blit(surface, im[PIMG_PANE_MIDDLE], &pane_m, nullptr, 255, 6);
        blit_at(surface, im[PIMG_PANE_RIGHT], pane_r.left, pane_r.top);
    } else {
        gfx_fill_colour(surface, 0xff13213d, &L[17]);
    }

    // 4. times and the progress track
    player_ctl *ctl = ctl_of(p);
    const bool held = p->medium[0] != 0;
    i64 position = held ? player_ctl_get_position(ctl) : 0, duration = held ? player_ctl_get_duration(ctl) : 0;
    char elapsed[16], total[16];
    player_time_text(position, elapsed, sizeof elapsed);
    player_time_text(duration, total, sizeof total);
    three_part(surface, im[PIMG_BAR_LEFT], im[PIMG_BAR_MIDDLE], im[PIMG_BAR_RIGHT], L[1], L[2], L[3], 0xff44546a);

    // 5. the fill and the knob
    if (p->list.state != PLAYER_STATE_STOPPED && position > 0 && duration > 0) {
        gfx_size cap = image_size(im[PIMG_FILL_LEFT]);
        if (!im[PIMG_FILL_LEFT]) cap.width = width_of(L[1]);
        i32 fill = player_progress_fill(position, duration, L[1].left, L[3].right, cap.width);
        gfx_size rcap = image_size(im[PIMG_FILL_RIGHT]);
        if (!im[PIMG_FILL_RIGHT]) rcap.width = width_of(L[3]);
        gfx_rect fl{L[1].left, L[1].top, L[1].left + cap.width, L[1].bottom};
        gfx_rect fm{fl.right, L[2].top, fl.right + fill, L[2].bottom};
        gfx_rect fr{fm.right, L[3].top, fm.right + rcap.width, L[3].bottom};
        if (im[PIMG_FILL_LEFT] || im[PIMG_FILL_MIDDLE] || im[PIMG_FILL_RIGHT]) {
            draw_or_fill(surface, im[PIMG_FILL_LEFT], fl, 0xff3cb4ff);
            draw_or_fill(surface, im[PIMG_FILL_MIDDLE], fm, 0xff3cb4ff);
            draw_or_fill(surface, im[PIMG_FILL_RIGHT], fr, 0xff3cb4ff);
        } else {
            gfx_rect all{fl.left, fl.top, fr.right, fr.bottom};
            round_fill(surface, all, 0xff3cb4ff, std::max(1, height_of(all) / 2));
        }
        i32 kx = (fr.left + fr.right) / 2;
        if (im[PIMG_KNOB]) {
            gfx_size k = image_size(im[PIMG_KNOB]);
            blit_at(surface, im[PIMG_KNOB], kx - k.width / 2, (L[2].top + L[2].bottom) / 2 - k.height / 2);
        } else {
            i32 r = std::max(3, height_of(L[2]));
            gfx_rect knob{kx - r, (L[2].top + L[2].bottom) / 2 - r, kx + r, (L[2].top + L[2].bottom) / 2 + r};
            round_fill(surface, knob, 0xffffffff, r);
        }
    }
    text_in(p, surface, 0, elapsed, L[16], GFX_ALIGN_LEFT);
    text_in(p, surface, 0, total, L[15], GFX_ALIGN_RIGHT);

    // 6. speaker and volume track
    if (im[PIMG_SPEAKER]) gfx_blit(surface, im[PIMG_SPEAKER], &L[7], nullptr, 255, 6);
    else {
        const gfx_rect &s = L[7];
        i32 w3 = width_of(s) / 3, h = height_of(s);
        gfx_rect box{s.left + 1, s.top + h / 3, s.left + 1 + w3, s.bottom - h / 3};
        gfx_fill_colour(surface, 0xffdfe8f5, &box);
        for (i32 x = 0; x < w3; x++) {
            gfx_rect col{box.right + x, s.top + h / 3 - x * h / (3 * std::max(1, w3)), box.right + x + 1,
                         s.bottom - h / 3 + x * h / (3 * std::max(1, w3))};
            gfx_fill_colour(surface, 0xffdfe8f5, &col);
        }
    }
    three_part(surface, im[PIMG_VOL_LEFT], im[PIMG_VOL_MIDDLE], im[PIMG_VOL_RIGHT], L[11], L[12], L[13], 0xff44546a);

    // 7. volume fill and knob
    gfx_size knob = image_size(im[PIMG_VOL_KNOB]);
    if (!im[PIMG_VOL_KNOB]) knob.width = width_of(L[14]);
    i32 right = player_volume_knob_right(p->volume, p->volume_max, L, knob.width);
    gfx_rect fill{L[11].left, L[12].top, right - knob.width + 2, L[12].bottom};
    if (im[PIMG_VOL_FILL]) gfx_blit(surface, im[PIMG_VOL_FILL], &fill, nullptr, 255, 6);
    else if (fill.right > fill.left) gfx_fill_colour(surface, 0xff3cb4ff, &fill);
    gfx_rect kr{right - knob.width, L[14].top, right, L[14].bottom};
    if (im[PIMG_VOL_KNOB]) gfx_blit(surface, im[PIMG_VOL_KNOB], &kr, nullptr, 255, 6);
    else round_fill(surface, kr, 0xffffffff, width_of(kr) / 2);
}

// ---- skin ----

struct image_name {
    const char *name;
    bool middle;   // stretched to the screen's larger side when loaded
    bool pressed;  // none in the 176x208 set
    bool suffixed; // takes "_240_320" in the 240x320 set
};
const image_name kImages[PIMG_COUNT] = {
    {"player_play", false, false, true},          {"player_play_down", false, true, true},
    {"player_stop", false, false, true},          {"player_stop_down", false, true, true},
    {"player_play_next", false, false, true},     {"player_play_next_down", false, true, true},
    {"player_play_pre", false, false, true},      {"player_play_pre_down", false, true, true},
    {"player_laba", false, false, true},          {"playerbar_little_pane_left", false, false, true},
    {"playerbar_little_pane_middle", true, false, true}, {"playerbar_little_pane_right", false, false, true},
    {"volumnbar_bg_left", false, false, false},   {"volumnbar_bg_middle", true, false, false},
    {"volumnbar_bg_right", false, false, false},  {"volumnbar_light", true, false, false},
    {"volumnbar_position", false, false, false},  {"player_position", false, false, false},
    {"player_bar_bg_left", false, false, false},  {"player_bar_bg_middle", true, false, false},
    {"player_bar_bg_right", false, false, false}, {"player_bar_left", false, false, false},
    {"player_bar_middle", true, false, false},    {"player_bar_right", false, false, false},
    {"player_current_music_bg", true, false, false}, {"player_border_high_light", false, false, true},
    {"player_border_high_light_cross", false, false, true},
};

gfx_image *load_image(const player_page *p, const char *file) {
    char path[512];
    std::snprintf(path, sizeof path, "%s%s", p->skin_folder, file);
    if (!kx_ui_fs_exist(path)) return nullptr;
    // The format is read from the file's first bytes, whatever its name says.
    return gfx_image_load(path, (u32)std::strlen(path), GFX_IMAGE_SOURCE);
}

} // namespace

i32 player_layout_for(i32 width, i32 height, i32 landscape, gfx_rect out[PLAYER_SLOTS]) {
    if (width == 176 && height == 208) {
        if (landscape) return 1;
        std::memcpy(out, k176, sizeof k176);
        return 0;
    }
    // Portrait records are laid out on the 240x320 one; landscape records on
    // the same, stretched to the wide screen. The page fills the player
    // window down to its soft keys (rect 78 of the screen's layout), so the
    // height follows that: the 240x320 record's page is 266 high.
    i32 pw = landscape ? std::max(width, height) : std::min(width, height);
    i32 ph = landscape ? std::min(width, height) : std::max(width, height);
    i32 page_h = ph * 266 / 320;
    const struct {
        i32 w, h, variant;
    } variants[] = {{240, 320, LAYOUT_240_320}, {320, 240, LAYOUT_320_240}, {360, 640, LAYOUT_360_640},
                    {640, 360, LAYOUT_640_360}, {480, 800, LAYOUT_480_800}, {800, 480, LAYOUT_800_480}};
    for (const auto &v : variants)
        if (v.w == pw && v.h == ph) {
            gfx_rect rects[LAYOUT_RECT_COUNT];
            layout_fill_variant(v.variant, rects);
            page_h = rects[78].bottom - rects[78].top;
        }
    double sx = pw / 240.0, sy = page_h / 266.0;
    for (i32 i = 0; i < PLAYER_SLOTS; i++) out[i] = scale(k240[i], sx, sy, square_slot(i));
    if (!landscape && pw == 240 && ph == 320) std::memcpy(out, k240, sizeof k240);
    return 0;
}

void player_time_text(i64 microseconds, char *out, u32 size) {
    i64 s = microseconds > 0 ? microseconds / 1000000 : 0;
    std::snprintf(out, size, "%02d:%02d", (int)(s / 60), (int)(s % 60));
}

i32 player_progress_fill(i64 position, i64 duration, i32 track_left, i32 track_right, i32 cap_width) {
    if (duration <= 0 || position <= 0) return 0;
    i64 track = track_right - track_left;
    i64 fill = position * track / duration;
    if (fill > 0) fill -= cap_width * 4 / 3;
    // A position past the duration (a stream that runs long) stays on the track.
    if (fill > track) fill = track;
    if (fill < 0) fill = 0;
    return (i32)fill;
}

i32 player_volume_knob_right(i32 volume, i32 volume_max, const gfx_rect *L, i32 knob_width) {
    i32 v = volume, max = volume_max;
    if (v == -1) v = 0, max = 0;
    else if (v == -2) v = 0, max = 10;
    if (v >= 1 && max >= 1) {
        i32 right = L[11].left + (i32)((i64)v * (L[13].right - L[11].left) / max);
        right = std::min(right, L[13].right);
        return std::max(right, L[11].left + knob_width);
    }
    return L[11].left + L[14].right;
}

player_page *player_page_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, void *host,
                                const char *skin_folder, i32 title_size, i32 current_size) {
    // The toolkit frees widgets with kx_ui_mem_free: the record is made in
    // that memory, and its list is ended by the destroy handler.
    void *mem = nullptr;
    if (!rect || kx_ui_mem_alloc(sizeof(player_page), &mem) != KX_OK || !mem) return nullptr;
    std::memset(mem, 0, sizeof(player_page));
    player_page *p = new (mem) player_page();
    std::snprintf(p->skin_folder, sizeof p->skin_folder, "%s", skin_folder ? skin_folder : "");
    i32 sizes[2] = {title_size, current_size};
    for (i32 i = 0; i < 2; i++) {
        p->fonts[i] = font_create(sizes[i], nullptr, "xfont");
        p->font_handles[i] = p->fonts[i] ? font_open(p->fonts[i]) : nullptr;
        p->styles[i] = p->font_handles[i]
                           ? gfx_text_style_create(p->font_handles[i], 0xFFFFFFFF, 0xFFFFFFFF, nullptr, GFX_ALIGN_LEFT, 1)
                           : nullptr;
    }
    gfx_size screen{240, 320};
    gfx_screen_size(&screen);
    if (player_layout_for(screen.width, screen.height, 0, p->layouts[0]) != 0)
        player_layout_for(240, 320, 0, p->layouts[0]);
    if (player_layout_for(screen.width, screen.height, 1, p->layouts[1]) != 0)
        std::memcpy(p->layouts[1], p->layouts[0], sizeof p->layouts[0]);
    p->landscape = screen.width > screen.height ? 1 : 0;
    p->layout = p->layouts[p->landscape];
    if (widget_init(&p->w, tag, parent, rect, visible, style, WIDGET_KIND_PLAYER) != 0) {
        for (i32 i = 0; i < 2; i++) {
            if (p->styles[i]) gfx_free(p->styles[i]);
            if (p->font_handles[i]) font_close(p->font_handles[i]);
            if (p->fonts[i]) gfx_free(p->fonts[i]);
        }
        p->~player_page();
        kx_ui_mem_free(mem);
        return nullptr;
    }
    widget_set_paint_handler(&p->w, paint);
    widget_set_focusable(&p->w, 1);
    ui_event_connect(&p->w, UI_EV_DESTROY, nullptr, on_destroy, 1);
    ui_event_connect(&p->w, UI_EV_TIMER, nullptr, on_timer, 0);
    ui_event_connect(&p->w, UI_EV_VOLUME_UP, nullptr, on_volume_key, 0);
    ui_event_connect(&p->w, UI_EV_VOLUME_DOWN, nullptr, on_volume_key, 0);
    static const widget_notify_fn notify[WIDGET_NOTIFY_SLOTS] = {on_size_notify};
    widget_notify_table(&p->w, notify);
    p->w.priv = player_ctl_create(host, p, on_media_end);
    button **buttons[3] = {&p->prev_button, &p->play_button, &p->next_button};
    for (i32 i = 0; i < 3; i++) {
        *buttons[i] = button_create(tag + 1 + (u32)i, &p->w, &p->layout[8 + i], 1, BUTTON_STYLE_NO_FRAME, "");
        if (!*buttons[i]) continue;
        widget_set_paint_handler(&(*buttons[i])->w, button_paint);
        ui_event_connect(&(*buttons[i])->w, UI_EV_LBUTTON_DOWN, nullptr, on_button_down, 0);
        ui_event_connect(&(*buttons[i])->w, UI_EV_LBUTTON_UP, nullptr, on_button_up, 0);
    }
    // Left, Enter and Right act as the three buttons; Up and Down step the volume.
    const struct {
        u32 key;
        widget *target;
        i32 id;
    } keys[] = {{37, p->prev_button ? &p->prev_button->w : nullptr, UI_EV_LBUTTON_UP},
                {UI_KEY_ACTION, p->play_button ? &p->play_button->w : nullptr, UI_EV_LBUTTON_UP},
                {39, p->next_button ? &p->next_button->w : nullptr, UI_EV_LBUTTON_UP},
                {38, &p->w, UI_EV_VOLUME_UP},
                {40, &p->w, UI_EV_VOLUME_DOWN}};
    for (i32 ev : {UI_EV_KEY_DOWN_BOUND, UI_EV_KEY_DOWN})
        for (const auto &k : keys)
            if (k.target) widget_bind_key(&p->w, ev, 0, k.key, k.target, k.id);
    player_io io{io_exists, io_open, io_random, p};
    player_list_init(&p->list, &io);
    p->volume = PLAYER_DEFAULT_VOLUME;
    p->volume_max = 100;
    player_ctl_report_volume(ctl_of(p), on_volume);
    player_list_recompute(&p->list);
    return p;
}

void player_skin_load(player_page *p, const gfx_size *screen) {
    if (!p || !screen) return;
    player_skin_free(p);
    bool small = screen->width == 176 || screen->height == 176;
    bool s240 = (screen->width == 240 && screen->height == 320) || (screen->width == 320 && screen->height == 240);
    bool s480 = (screen->width == 480 && screen->height == 800) || (screen->width == 800 && screen->height == 480);
    i32 longer = std::max(screen->width, screen->height);
    for (i32 i = 0; i < PIMG_COUNT; i++) {
        const image_name &n = kImages[i];
        if (small && (n.pressed || i == PIMG_HIGHLIGHT_CROSS)) continue;
        char file[96];
        const char *suffix = (s480 || (s240 && n.suffixed)) ? (s480 ? "_480_800" : "_240_320") : "";
        std::snprintf(file, sizeof file, "%s%s.bmp", n.name, suffix);
        gfx_image *im = load_image(p, file);
        if (im && n.middle) {
            gfx_size s = image_size(im);
            gfx_image *wide = gfx_image_scale(im, longer, s.height);
            if (wide) {
                gfx_image_free(im);
                im = wide;
            }
        }
        p->images[i] = im;
    }
    player_skin_background(p);
}

void player_skin_background(player_page *p) {
    if (!p) return;
    gfx_size screen{0, 0};
    gfx_screen_size(&screen);
    i32 landscape;
    switch (screen.width) {
    case 176: case 240: case 360: case 480: landscape = 0; break;
    case 320: case 640: case 800: landscape = 1; break;
    default: return;
    }
    if (p->background) gfx_image_free(p->background);
    p->background = load_image(p, landscape ? "player_background_cross.jpg" : "player_background.jpg");
    if (player_layout_for(screen.width, screen.height, landscape, p->layouts[landscape]) != 0) landscape = 0;
    p->landscape = landscape;
    p->layout = p->layouts[landscape];
    widget *buttons[3] = {p->prev_button ? &p->prev_button->w : nullptr, p->play_button ? &p->play_button->w : nullptr,
                          p->next_button ? &p->next_button->w : nullptr};
    for (i32 i = 0; i < 3; i++)
        if (buttons[i]) widget_set_rect(buttons[i], &p->layout[8 + i]);
    fit_images(p);
    widget_invalidate(&p->w);
}

void player_skin_free(player_page *p) {
    if (!p) return;
    for (auto &im : p->fitted) {
        if (im) gfx_image_free(im);
        im = nullptr;
    }
    for (auto &im : p->images) {
        if (im) gfx_image_free(im);
        im = nullptr;
    }
    if (p->background) gfx_image_free(p->background);
    p->background = nullptr;
}

player_entry *player_add_path(player_page *p, const char *path) {
    if (!p) return nullptr;
    player_entry *e = player_list_add(&p->list, path);
    widget_invalidate(&p->w);
    return e;
}

void player_remove_path(player_page *p, const char *path, i32 position) {
    if (!p || !path) return;
    player_list_remove(&p->list, path, position);
    // The file the control holds left the list (its last row went): the
    // control lets it go, so neither its times nor a resume bring it back.
    if (p->medium[0] != 0 && !player_list_find(&p->list, p->medium)) {
        p->medium[0] = 0;
        player_ctl_stop(ctl_of(p));
        if (p->list.state != PLAYER_STATE_STOPPED) {
            p->list.state = PLAYER_STATE_STOPPED;
            timer_off(p);
        }
    }
    widget_invalidate(&p->w);
}

i32 player_rename_path(player_page *p, const char *old_path, const char *new_path) {
    if (!p || !old_path || !new_path) return -1;
    bool held = p->medium[0] != 0 && player_list_find(&p->list, old_path) == player_list_find(&p->list, p->medium);
    i32 rc = player_list_rename(&p->list, old_path, new_path);
    if (rc == 0 && held) {
        player_entry *e = player_list_find(&p->list, new_path);
        if (e) std::snprintf(p->medium, sizeof p->medium, "%s", e->path);
    }
    return rc;
}

void player_shown_times(player_page *p, char *elapsed, char *total, u32 size) {
    if (!p || !elapsed || !total) return;
    const bool held = p->medium[0] != 0;
    player_time_text(held ? player_ctl_get_position(ctl_of(p)) : 0, elapsed, size);
    player_time_text(held ? player_ctl_get_duration(ctl_of(p)) : 0, total, size);
}

i32 player_control(player_page *p, i32 command, intptr_t argument) {
    if (!p) return -1;
    player_ctl *ctl = ctl_of(p);
    switch (command) {
    case PLAYER_CMD_PLAY_PATH: {
        const char *src = reinterpret_cast<const char *>(argument);
        if (!src) return -1;
        char path[256];
        std::snprintf(path, sizeof path, "%s", src);
        for (char *c = path; *c; c++)
            if (*c == '/') *c = '\\';
        player_entry *e = player_list_find(&p->list, path);
        if (!e) e = player_list_add(&p->list, path);
        if (!e) return -1;
        i32 first = player_list_first_position(&p->list, e);
        if (p->list.state != PLAYER_STATE_PLAYING || first != p->list.cur_index)
            return player_control(p, PLAYER_CMD_PLAY, first);
        return 0;
    }
    case PLAYER_CMD_STOP:
        p->list.state = PLAYER_STATE_STOPPED;
        timer_off(p);
        player_ctl_stop(ctl);
        widget_invalidate(&p->w);
        return 0;
    case PLAYER_CMD_PAUSE:
        p->list.state = PLAYER_STATE_PAUSED;
        timer_off(p);
        player_ctl_pause(ctl);
        if (p->play_button) widget_invalidate(&p->play_button->w);
        return 0;
    case PLAYER_CMD_RESUME:
        p->list.state = PLAYER_STATE_PLAYING;
        timer_on(p);
        player_ctl_resume(ctl);
        if (p->play_button) widget_invalidate(&p->play_button->w);
        return 0;
    case PLAYER_CMD_PLAY: {
        i32 rc = player_list_play(&p->list, (i32)argument);
        after_play(p, rc);
        return rc;
    }
    case PLAYER_CMD_PREVIOUS: {
        i32 rc = player_list_play_previous(&p->list);
        after_play(p, rc);
        return rc;
    }
    case PLAYER_CMD_VOLUME_UP:
    case PLAYER_CMD_VOLUME_DOWN:
        if (command == PLAYER_CMD_VOLUME_UP) player_ctl_volume_up(ctl, PLAYER_VOLUME_UP_STEP, 0);
        else player_ctl_volume_down(ctl, PLAYER_VOLUME_DOWN_STEP, 0);
        read_volume(p);
        widget_invalidate(&p->w);
        return 0;
    default:
        return -1;
    }
}

void player_set_mode(player_page *p, u32 mode) {
    if (!p || mode > PLAYER_MODE_RANDOM) return;
    p->list.mode = mode;
    widget_invalidate(&p->w);
}

u32 player_get_state(player_page *p) { return p ? p->list.state : PLAYER_STATE_STOPPED; }

i32 player_is_playing_index(player_page *p, i32 position) {
    return p && p->list.state == PLAYER_STATE_PLAYING && position == p->list.cur_index ? 1 : 0;
}

void player_enter(player_page *p) {
    if (!p) return;
    if (p->list.prev_index == 0 && p->list.cur_index == 0 && p->list.next_index == 0) {
        p->list.cur_index = 0;
        p->list.prev_index = 0;
        p->list.next_index = player_list_next_of(&p->list, 0);
    }
}

player_entry *player_entry_at(player_page *p, i32 position) { return p ? player_list_at(&p->list, position) : nullptr; }
const char *player_entry_path(const player_entry *e) { return e ? e->path : nullptr; }
void player_entry_title(const player_entry *e, char *out, u32 size) { player_entry_display_title(e, out, size); }
u32 player_entry_fresh(const player_entry *e) { return e ? e->fresh : 0; }

void player_current_text(player_page *p, char *out, u32 size) {
    if (!out || size == 0) return;
    out[0] = 0;
    player_entry *cur = p ? player_list_at(&p->list, p->list.cur_index) : nullptr;
    if (!cur) return;
    char name[64];
    player_entry_display_title(cur, name, sizeof name);
    std::snprintf(out, size, "%s-%d/%d", name, p->list.cur_index + 1, (int)p->list.order.size());
}

void player_playlist_row_paint(widget *row, gfx_image *surface, const gfx_rect *) {
    const player_entry *e = static_cast<const player_entry *>(row->user_data);
    struct app_ui_state *ui = app_ui_state();
    gfx_rect r{0, 0, row->width, row->height};
    if ((row->has_focus || row->highlighted) && ui->skin[SKIN_TASK_SELECT]) gfx_blit_tiled(surface, ui->skin[SKIN_TASK_SELECT], &r, nullptr, 255, 0);
    gfx_rect r81 = layout_rect(81), r79 = layout_rect(79);
    if (gfx_image *icon = ui->skin[SKIN_NOTICE_PLAY]) {
        gfx_size s = image_size(icon);
        i32 x = r81.left + (width_of(r81) - s.width) / 2, y = (row->height - s.height) / 2;
        blit_at(surface, icon, x, y);
    }
    if (!e) return;
    char title[64];
    player_entry_display_title(e, title, sizeof title);
    gfx_text_style *s = ui->styles[e->fresh ? TEXT_STYLE_1_BLACK : TEXT_STYLE_1_RED];
    gfx_rect tr{r79.left, 0, r79.right, row->height};
    if (s) gfx_draw_text(surface, s, title, (i32)std::strlen(title), &tr);
}
