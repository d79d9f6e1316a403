/*
 * Holds the rectangles of the active screen and answers lookups by number, by word and through
 * layout callbacks. Selecting a screen size fills a portrait and, where there is one, a landscape
 * record from the seed tables; a pointer marks which of the two is current. Lookups go through
 * that pointer, so switching orientation changes later answers without recomputing anything.
 * Callbacks run after a switch therefore write the new geometry, while rectangles already copied
 * out keep the old one.
 */
#include "ui/app/layout_metrics.h"

#include "ui/app/app_ui_state.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/widget.h"

namespace {

// `current` points into this same object, so a later select refills the records in place and
// pointers handed out earlier stay valid. The filled flags tell whether a record belongs to the
// selected screen: a landscape record left from an earlier select is not cleared, only flagged
// off.
struct layout_state {
    layout_metrics portrait;
    layout_metrics landscape;
    bool portrait_filled = false;
    bool landscape_filled = false;
    const layout_metrics *current = nullptr;
};

layout_state &state() {
    static layout_state s;
    return s;
}

// Before any select the default screen's values stand, so a handler that
// runs early still gets a sensible rect.
const layout_metrics &current() {
    layout_state &s = state();
    if (s.current == nullptr) {
        layout_fill_variant(LAYOUT_240_320, s.portrait.rects);
        layout_fill_variant(LAYOUT_320_240, s.landscape.rects);
        s.portrait_filled = s.landscape_filled = true;
        s.current = &s.portrait;
    }
    return *s.current;
}

// Comes from the running size configuration, not from the seed's font1, so the two can differ.
i32 font1() { return app_size_config_get()->font_size_title; }

} // namespace

// An unlisted size gets the 240x320 pair with portrait current and still returns 0; only a null
// screen returns 1. 176x208 has no landscape partner.
i32 layout_metrics_select(const gfx_size *screen) {
    if (screen == nullptr) return 1;
    layout_state &s = state();
    const i32 w = screen->width, h = screen->height;
    i32 portrait = LAYOUT_240_320, landscape = LAYOUT_320_240;
    bool portrait_current = true, has_landscape = true;
    if (w == 176 && h == 208) {
        portrait = LAYOUT_176_208;
        has_landscape = false;
    } else if (w == 320 && h == 240) {
        portrait_current = false;
    } else if ((w == 360 && h == 640) || (w == 640 && h == 360)) {
        portrait = LAYOUT_360_640;
        landscape = LAYOUT_640_360;
        portrait_current = w == 360;
    } else if ((w == 480 && h == 800) || (w == 800 && h == 480)) {
        portrait = LAYOUT_480_800;
        landscape = LAYOUT_800_480;
        portrait_current = w == 480;
    }
    layout_fill_variant(portrait, s.portrait.rects);
    s.portrait_filled = true;
    if (has_landscape) layout_fill_variant(landscape, s.landscape.rects);
    s.landscape_filled = has_landscape;
    s.current = portrait_current ? &s.portrait : &s.landscape;
    return 0;
}

const layout_metrics *layout_metrics_current() { return &current(); }

i32 layout_metrics_set_orientation(i32 portrait) {
    // Forces the default fill; without it both flags would still be false before the first select
    // and either orientation would be refused.
    current();
    layout_state &s = state();
    if (portrait != 0) {
        if (!s.portrait_filled) return 1;
        s.current = &s.portrait;
    } else {
        // On 176x208 this refuses the switch and leaves portrait current.
        if (!s.landscape_filled) return 1;
        s.current = &s.landscape;
    }
    return 0;
}

i32 layout_metrics_is_portrait() { return &current() == &state().portrait ? 1 : 0; }

gfx_rect layout_rect(i32 n) {
    if (n < 0 || n >= LAYOUT_RECT_COUNT) return gfx_rect{0, 0, 0, 0};
    return current().rects[n];
}

i32 layout_word(i32 n) {
    if (n < 0 || n >= LAYOUT_WORD_COUNT) return 0;
    // Four words per rectangle in the order left, top, right, bottom: word 199 is 49 * 4 + 3, the
    // bottom of rect 49.
    const gfx_rect &r = current().rects[n / 4];
    switch (n % 4) {
    case 0: return r.left;
    case 1: return r.top;
    case 2: return r.right;
    default: return r.bottom;
    }
}

// With a null parent, the rectangle keeps its previous value.
i32 layout_rect_parent(void *, const gfx_rect *parent, gfx_rect *rect) {
    if (parent != nullptr) *rect = *parent;
    return 0;
}

i32 layout_rect_parent_origin(void *, const gfx_rect *parent, gfx_rect *rect) {
    if (parent != nullptr) *rect = {0, 0, parent->right, parent->bottom};
    return 0;
}

i32 layout_rect_parent_width(void *, const gfx_rect *parent, gfx_rect *rect) {
    if (parent != nullptr) rect->right = parent->right;
    return 0;
}

i32 layout_rect_parent_inset(void *, const gfx_rect *parent, gfx_rect *rect) {
    if (parent != nullptr) *rect = {parent->left, parent->top + 2, parent->right - 2, parent->bottom - 2};
    return 0;
}

i32 layout_rect_node_width(void *, const gfx_rect *, gfx_rect *rect) {
    rect->right = layout_rect(27).right;
    return 0;
}

// Moves a soft key from screen coordinates to those of a dialog starting below the title strip: on
// 240x320 the key's 287..320 less 22 becomes 265..298.
static gfx_rect dialog_key(i32 n) {
    gfx_rect r = layout_rect(n);
    i32 title = layout_rect(0).bottom;
    r.top -= title;
    r.bottom -= title;
    return r;
}

i32 layout_rect_dialog_left_key(void *, const gfx_rect *, gfx_rect *rect) {
    *rect = dialog_key(4);
    return 0;
}

i32 layout_rect_dialog_right_key(void *, const gfx_rect *, gfx_rect *rect) {
    *rect = dialog_key(5);
    return 0;
}

i32 layout_rect_line(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r = layout_rect(40);
    *rect = {r.left, r.bottom, r.right, r.bottom + font1() + 2};
    return 0;
}

i32 layout_rect_hint(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r = layout_rect(1);
    r.bottom = r.top + LAYOUT_HEADER_HEIGHT;
    *rect = r;
    return 0;
}

i32 layout_rect_dialog_body5(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r = layout_rect(44);
    r.top = font1() * 5 + 17;
    *rect = r;
    return 0;
}

i32 layout_rect_dialog_body3(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r = layout_rect(44);
    r.top = font1() * 3 + 13;
    *rect = r;
    return 0;
}

// Uses the bottom of rect 49 as both top edge and bottom margin. On 240x320, rect 44 is {4, 4,
// 236, 263} and the word is 26, giving {9, 26, 231, 237}.
i32 layout_rect_dialog_body_inset(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r = layout_rect(44);
    i32 w199 = layout_word(199);
    *rect = {r.left + 5, w199, r.right - 5, r.bottom - w199};
    return 0;
}

i32 layout_rect_bt_row(void *, const gfx_rect *parent, gfx_rect *rect) {
    i32 right = (parent != nullptr ? parent->right : 0) - app_size_config_get()->scrollbar_width;
    // Words 309 and 311 are the top and bottom of rect 77. On 240x320 they are 2 and 26, so the
    // height is 26; the font-based minimum takes over when the configured font needs more.
    i32 a = layout_word(311) - layout_word(309) + 2, b = font1() + 2;
    *rect = {0, 0, right, a > b ? a : b};
    return 0;
}

i32 layout_rect_right_bottom67(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r = layout_rect(67);
    rect->right = r.right;
    rect->bottom = r.bottom;
    return 0;
}

i32 layout_rect_right_bottom68(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r = layout_rect(68);
    rect->right = r.right;
    rect->bottom = r.bottom;
    return 0;
}

i32 layout_rect_soft_key_relative(void *, const gfx_rect *, gfx_rect *rect) {
    // Until the key exists, its planned place, rect 4, stands in.
    button *key = app_ui_state()->left_soft_key;
    if (key != nullptr) {
        widget_get_screen_rect(&key->w, rect);
    } else {
        *rect = layout_rect(4);
    }
    return 0;
}

// Full screen width, but the vertical span of the soft-key menu: {0, 23, 240, 287} on 240x320.
i32 layout_rect_menu_area(void *, const gfx_rect *, gfx_rect *rect) {
    gfx_rect r2 = layout_rect(2), r0 = layout_rect(0);
    *rect = {0, r2.top, r0.right, r2.bottom};
    return 0;
}
