/*
 * Builds one window the size of the screen and keeps its widgets in file-level state that the
 * paint handlers, the focus query and the copy-data callback share. The scene has to be built
 * before the other calls are of use: repainting refuses without it, and a text frame invalidates
 * the label. Text frames only mark the label for a later paint, while a dump paints at once.
 */
#include "tests/toolkit/probe/probe_scene.h"

#include <string>

#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

std::string shown = "-";
widget *label = nullptr;
widget *boxes[3] = {};
window *scene = nullptr;
u32 frames = 0;

void paint_box(widget *w, gfx_image *s, const gfx_rect *clip) {
    // Stays fixed until the first timer tick, so still pictures compare equal; then frame 1 gives
    // 0xff010203 and frame 2 0xff020406. The mask keeps overflow out of the alpha byte.
    u32 grey = frames == 0 ? 0xffc0c0c0 : 0xff000000 | (frames * 0x010203u & 0xffffff);
    gfx_fill_colour(s, w->has_focus ? 0xff2050d0 : grey, clip);
}

i32 repaint_all(widget *w, i32, void *, i32 *handled) {
    *handled = 1;
    frames++;
    widget_invalidate(w);
    return 0;
}

void paint_label(widget *, gfx_image *s, const gfx_rect *clip) {
    gfx_fill_colour(s, 0xffffffff, clip);
    // Counted from the label's own corner: 230 - 10 wide, 230 - 200 high.
    gfx_rect r{0, 0, 220, 30};
    gfx_draw_text_in_rect(nullptr, s, &r, shown.c_str(), 0xff000000, GFX_ALIGN_LEFT);
}

} // namespace

i32 probe_scene_build() {
    gfx_size screen{};
    if (gfx_screen_size(&screen) != 0) return 1;
    gfx_rect all{0, 0, screen.width, screen.height};
    window *win = window_create(1, &all, 1, 0);
    if (win == nullptr) return 1;
    for (i32 i = 0; i < 3; i++) {
        // Boxes are 40 high with gaps of 10: the third (i = 2) spans 110 to 150.
        gfx_rect r{10, 10 + i * 50, 110, 50 + i * 50};
        widget *box = widget_create(10 + (u32)i, &win->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
        if (box == nullptr) return 1;
        widget_set_paint_handler(box, paint_box);
        boxes[i] = box;
    }
    gfx_rect lr{10, 200, 230, 230};
    label = widget_create(20, &win->w, &lr, 1, 0, WIDGET_KIND_CONTAINER);
    if (label == nullptr) return 1;
    widget_set_focusable(label, 0);
    widget_set_paint_handler(label, paint_label);
    widget_set_focus(boxes[0]);
    widget_invalidate(&win->w);
    // Set last, so a build that failed halfway leaves repainting refused.
    scene = win;
    return 0;
}

i32 probe_scene_keep_painting() {
    if (scene == nullptr) return 1;
    ui_event_connect(&scene->w, UI_EV_TIMER, nullptr, repaint_all, 0);
    return ui_timer_start(&scene->w, 1, 1) == 0 ? 0 : 1;
}

i32 probe_scene_focus() {
    for (i32 i = 0; i < 3; i++)
        if (boxes[i] != nullptr && boxes[i]->has_focus) return i + 1;
    return 0;
}

intptr_t probe_scene_copy_data(uintptr_t, const host_copydata *block) {
    // The copy ends in a zero, which the path below needs.
    std::string bytes(static_cast<const char *>(block->bytes), block->size);
    if (block->data == PROBE_DATA_TEXT) {
        shown = bytes.empty() ? "-" : bytes;
        widget_invalidate(label);
        return 1;
    }
    if (block->data == PROBE_DATA_DUMP) {
        // Paint everything now so the file holds the current screen.
        gfx_size s{};
        gfx_screen_size(&s);
        gfx_rect all{0, 0, s.width, s.height};
        ce_host_paint(&all);
        i32 rc = bitmap_write_png(gfx_back_buffer()->bmp, bytes.c_str());
        // Quits even when the write failed; the answer tells the sender which.
        host_post_quit(0);
        return rc == 0 ? 1 : 0;
    }
    return 0;
}
