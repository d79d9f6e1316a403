// Top-level windows (kind 257) and popups (267): widgets without parent, each
// drawing into a view of the back buffer at its own rectangle. The window
// manager keeps top-level windows in a stack ordered by layer, one of them
// active, opens windows modally over an owner, moves the focus, turns
// invalidations into host repaints, paints the screen, picks mouse and key
// targets and issues widget ids.
//
// UI thread only; the manager's lock guards the stack. A window is owned by
// the manager from creation to window_destroy; modal windows leave the stack
// while open and come back when closed.
#pragma once

#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ui/toolkit/widget.h"

enum : u32 {
    WINDOW_STYLE_BACKGROUND = 0x1000000,
};
enum : i32 {
    WINDOW_BACKGROUND_LAYER = -999999,
};

struct window {
    widget w;
    i32 active;
    i32 activatable;
    i32 closed;
    std::thread::id thread;
    widget *focused;
    window *modal_child;
    void *menu; // the attached menu_item (menu.h) while open, else null
    window *owner;
};

struct window_manager {
    window *active;
    widget *capture;
    std::vector<window *> stack; // ascending layer; the last is the top
    std::recursive_mutex lock;
    u32 id_counter;
    std::unordered_map<u32, widget *> ids;
    std::vector<window *> windows; // every live window and popup, stack or not
};

window *window_create(u32 tag, const gfx_rect *rect, i32 visible, u32 style);
window *popup_create(u32 tag, const gfx_rect *rect, i32 visible);
i32 window_destroy(window *win);
i32 window_set_visible(window *win, i32 flag);
i32 window_close(window *win);
i32 window_open_modal(window *win, window *owner);
i32 window_set_active(window *win, i32 flag);
i32 window_set_rect(window *win, const gfx_rect *rect);
i32 window_set_position(window *win, gfx_point pos);
i32 window_set_focused_child(window *win, widget *child);
widget *window_get_focused_child(const window *win);
i32 window_focus_move(window *win, widget *from, i32 backward, i32 descend);
i32 window_add_dirty(window *win, const gfx_rect *rect);
i32 window_paint_in(window *win, const gfx_rect *screen_rect);
window *window_modal_end(window *win);
window *window_get_owner(const window *win);
std::thread::id window_get_thread(const window *win);
// The window's view of the back buffer is made again (after the window's rect
// or the back buffer changed), then every child's.
void window_remake_surface(window *win);

window_manager *window_manager_create();
void window_manager_destroy(window_manager *wm);
void window_manager_add(window_manager *wm, window *win);
void window_manager_remove(window_manager *wm, window *win);
void window_manager_activate(window_manager *wm, window *win);
void window_manager_activate_next(window_manager *wm, window *win);
void window_manager_uncover(window_manager *wm, window *win);
widget *window_manager_window_at(window_manager *wm, i32 x, i32 y);
widget *window_manager_key_target(window_manager *wm);
void window_manager_paint(window_manager *wm, gfx_image *back_buffer, const gfx_rect *rect);
void window_manager_relayout(window_manager *wm, void *arg);
// After the back buffer was resized: every window's view is made again.
void window_manager_remake_surfaces(window_manager *wm);
u32 widget_id_next(window_manager *wm);
void widget_id_register(window_manager *wm, widget *w);
void widget_id_unregister(window_manager *wm, widget *w);
