// The widget: every visible element of the interface. A plain record with a
// kind number, a rectangle in its parent's coordinates, state words, a list of
// children ordered by layer (highest first), a drawing surface (a view of its
// parent's surface, or of the back buffer for windows) and handler words.
// Kinds append their own fields after this record. The toolkit is retained:
// widgets persist and are painted on demand into the back buffer.
//
// UI thread only. A widget is owned by its parent (destroyed with it);
// windows are owned by the window manager. Each widget has a serial id that
// is never reused while the program runs; events and timers name widgets by
// id, so nothing queued for a destroyed widget can reach it or a later one.
#pragma once

#include <vector>

#include "base/kx_types.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/gfx_values.h"

struct widget;
struct key_binding;

enum : i32 {
    WIDGET_KIND_CONTAINER = 256,
    WIDGET_KIND_WINDOW = 257,
    WIDGET_KIND_BUTTON = 258,
    WIDGET_KIND_LABEL = 259,
    WIDGET_KIND_CHECKBOX = 261,
    WIDGET_KIND_SCROLLBAR = 263,
    WIDGET_KIND_LIST = 264,
    WIDGET_KIND_MENU_ENTRY = 265,
    WIDGET_KIND_POPUP = 267,
    WIDGET_KIND_PROGRESS = 268,
    WIDGET_KIND_TREE = 273,
    WIDGET_KIND_EDITBOX = 278,
};

enum : gfx_colour {
    WIDGET_DEFAULT_FILL = 0xffe7e7e7,
};

typedef void (*widget_paint_fn)(widget *w, gfx_image *surface, const gfx_rect *clip);
// Point in the parent's coordinates; non-zero when it belongs to the widget.
typedef i32 (*widget_hit_fn)(widget *w, i32 x, i32 y);
// 0 to apply the rect written into `rect`.
typedef i32 (*widget_layout_fn)(void *arg, const gfx_rect *parent_client, gfx_rect *rect);
typedef void (*widget_notify_fn)(widget *w, intptr_t value);

enum : i32 {
    WIDGET_NOTIFY_RESIZED = 0,
    WIDGET_NOTIFY_MOVED = 1,
    WIDGET_NOTIFY_ENABLED = 2,
    WIDGET_NOTIFY_VISIBILITY = 3,
    WIDGET_NOTIFY_FOCUS = 4,
    WIDGET_NOTIFY_STYLE = 5,
    WIDGET_NOTIFY_INVALIDATED = 7,
    WIDGET_NOTIFY_LAYER = 8,
    WIDGET_NOTIFY_SURFACE = 9,
    WIDGET_NOTIFY_CHILD_ADDED = 10,
    WIDGET_NOTIFY_CHILD_REMOVED = 11,
    WIDGET_NOTIFY_SLOTS = 12,
};

struct widget {
    u32 tag;
    u32 id;
    void *priv;
    i32 x, y, width, height;
    i32 visible;
    i32 visible_requested;
    i32 enabled;
    i32 has_focus;
    i32 focusable;
    i32 highlighted;
    i32 kind;
    widget *parent;
    gfx_image *surface;
    gfx_colour text_colour;
    gfx_colour background_colour;
    u32 style;
    i32 layer;
    std::vector<widget *> *children; // highest layer first
    i32 capture_button;              // 0, 1 left, 2 right
    font_desc *font;
    std::vector<key_binding> *key_bindings;
    void *user_data;
    widget_paint_fn paint_handler;
    widget_hit_fn hit_test_handler;
    widget_layout_fn layout_handler;
    widget_notify_fn *notify; // WIDGET_NOTIFY_SLOTS entries, or null
};

// ---- creation and destruction ----
widget *widget_create(u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, i32 kind);
// For kinds with larger records: the common part of an already zeroed record.
i32 widget_init(widget *w, u32 tag, widget *parent, const gfx_rect *rect, i32 visible, u32 style, i32 kind);
// 1 for null. Clears focus and capture held inside, stops the widget's timers
// and disconnects its handlers; queued events for it are dropped on delivery.
i32 widget_destroy(widget *w);

// ---- geometry ----
void widget_get_rect(const widget *w, gfx_rect *out);
void widget_get_client_rect(const widget *w, gfx_rect *out);
void widget_get_window_rect(const widget *w, gfx_rect *out);
void widget_get_screen_rect(const widget *w, gfx_rect *out);
void widget_to_window_coords(const widget *w, gfx_rect *rect);
void widget_from_window_coords(const widget *w, gfx_point *p);
void widget_to_screen_coords(const widget *w, gfx_rect *rect);
void widget_from_screen_coords(const widget *w, gfx_point *p);
i32 widget_set_position(widget *w, gfx_point pos);
i32 widget_set_size(widget *w, gfx_size size);
i32 widget_set_rect(widget *w, const gfx_rect *rect);
i32 widget_set_layer(widget *w, i32 layer);
i32 widget_get_layer(const widget *w);
// Makes the widget's surface again from its parent's (or, for windows, the
// back buffer), then each child's.
void widget_refresh_surfaces(widget *w);

// ---- state ----
i32 widget_set_visible(widget *w, i32 flag);
bool widget_is_visible(const widget *w);
i32 widget_set_enabled(widget *w, i32 flag);
bool widget_is_enabled(const widget *w);
bool widget_can_focus(const widget *w);
i32 widget_set_focus(widget *w);
bool widget_has_focus(const widget *w);
i32 widget_set_focusable(widget *w, i32 flag);
i32 widget_set_highlight(widget *w, i32 flag);
i32 widget_add_style(widget *w, u32 bits);
bool widget_has_style(const widget *w, u32 bits);
i32 widget_set_text_colour(widget *w, gfx_colour c);
i32 widget_set_background_colour(widget *w, gfx_colour c);
i32 widget_set_font(widget *w, const font_desc *font);
i32 widget_set_paint_handler(widget *w, widget_paint_fn fn);
i32 widget_set_layout_handler(widget *w, widget_layout_fn fn);
i32 widget_notify_table(widget *w, const widget_notify_fn *slots);

// ---- structure ----
i32 widget_add_child(widget *parent, widget *child);
i32 widget_remove_child(widget *parent, widget *child);
bool widget_is_window(const widget *w);
widget *widget_get_window(widget *w);
u32 widget_child_count(const widget *w);
widget *widget_find_child(const widget *parent, u32 tag);
bool widget_is_alive(const widget *w);
bool widget_id_is_alive(u32 id);
// Whether `inner` is `outer` or lies inside it.
bool widget_is_within(const widget *inner, const widget *outer);

// ---- painting and input ----
i32 widget_invalidate(widget *w);
i32 widget_invalidate_rect(widget *w, const gfx_rect *rect);
i32 widget_paint(widget *w, const gfx_rect *clip);
void widget_default_paint(widget *w, gfx_image *surface, const gfx_rect *clip);
i32 widget_hit_test(widget *w, i32 x, i32 y);
widget *widget_find_at(widget *w, i32 x, i32 y);
widget *widget_get_capture();
i32 widget_release_capture();
i32 widget_relayout(widget *w, void *arg, const gfx_rect *parent_client);
