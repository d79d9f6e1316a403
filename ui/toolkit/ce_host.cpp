/*
 * Connects the host window to the toolkit. ce_window_proc answers activation, painting, rotation,
 * copy-data, close and media-end messages itself and passes the rest to ce_deliver_message, which
 * has ce_translate_message turn the record into a ui_event and then delivers it. Key and mouse
 * events are created without a target widget, while a timer event takes its target from the timer
 * registry. The registry keeps its entries in ascending host id order, which the search for a free
 * id depends on, and they are read and changed under its lock.
 */
#include "ui/toolkit/ce_host.h"

#include <new>

#include "ui/toolkit/player_ctl.h"
#include "ui/toolkit/ui_app.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/widget.h"
#include "ui/toolkit/window.h"

namespace {

// Checked in this order; the first key held gives the one modifier reported.
const struct {
    u32 vk;
    u32 modifier;
} modifier_keys[] = {
    {17, UI_MOD_CTRL},   {162, UI_MOD_LCTRL}, {163, UI_MOD_RCTRL}, {16, UI_MOD_SHIFT}, {160, UI_MOD_LSHIFT},
    {161, UI_MOD_RSHIFT}, {18, UI_MOD_ALT},    {164, UI_MOD_LALT},  {165, UI_MOD_RALT},
};

void rotation_check(const host_window_pos *pos) {
    gfx_size stored{0, 0};
    if (pos == nullptr || gfx_screen_size(&stored) != 0) return;
    // Only an exact swap of the stored width and height counts as a rotation: with 240x320 stored,
    // 320x240 passes and 320x200 does not. A square size is refused because swapping its sides
    // changes nothing.
    if (pos->cx != stored.height || pos->cy != stored.width || pos->cx == pos->cy) return;
    ui_app *app = ui_app_get();
    // A nonzero result ends the rotation here, so the windows are laid out and repainted only
    // after the resize step has succeeded.
    if (ce_host_screen_on_resize() != 0) return;
    window_manager_relayout(app->wm, nullptr);
    host_window_invalidate(nullptr);
}

void paint_back_buffer(const host_rect *r) {
    gfx_rect rect{r->left, r->top, r->right, r->bottom};
    if (ce_host_paint(&rect) != 0) return;
    gfx_image *bb = gfx_back_buffer();
    if (bb == nullptr || bb->bmp == nullptr) return;
    host_present(bb->bmp->pixels, bb->bmp->stride, bb->bmp->width, bb->bmp->height, r);
}

} // namespace

i32 ce_create_main_window(i32 width, i32 height, i32 visible) {
    return host_window_create("手机斐澜", width, height, visible, ce_window_proc);
}

intptr_t ce_window_proc(u32 msg, uintptr_t wparam, intptr_t lparam) {
    switch (msg) {
    case HOST_WM_ACTIVATE:
        if (wparam != 0) host_window_raise();
        return 0;
    case HOST_WM_PAINT:
        if (lparam != 0) paint_back_buffer(reinterpret_cast<const host_rect *>(lparam));
        return 0;
    case HOST_WM_WINDOWPOSCHANGED:
        rotation_check(reinterpret_cast<const host_window_pos *>(lparam));
        return 0;
    case HOST_WM_COPYDATA: {
        ui_app *app = ui_app_get();
        if (app == nullptr || app->host == nullptr || app->host->copy_data == nullptr || lparam == 0) return 0;
        return app->host->copy_data(wparam, reinterpret_cast<const host_copydata *>(lparam));
    }
    case HOST_WM_CLOSE: {
        // The main window's handlers decide; with no window there is no one
        // to ask and the program ends as before.
        window *main = ui_app_main_window();
        // Failing to create the event is treated like having no window, so a close request still
        // ends the program when the handlers can't be asked.
        ui_event *e = main != nullptr ? ui_event_create(&main->w, UI_EV_CLOSE, nullptr, nullptr) : nullptr;
        if (e != nullptr) ui_event_send(e);
        else host_post_quit(0);
        return 0;
    }
    case HOST_WM_MEDIA_ENDED:
        player_ctl_media_ended((u32)wparam);
        return 0;
    case HOST_WM_USER_EVENT:
        if (wparam != 0) ce_deliver_message(reinterpret_cast<void *>(wparam), CE_EVENT_MESSAGE_SIZE, msg);
        return 0;
    default: {
        // The record lives in this stack frame, which is enough because translation reads its
        // fields by value before the call returns.
        ce_host_message m{0, msg, wparam, lparam};
        ce_deliver_message(&m, CE_HOST_MESSAGE_SIZE, msg);
        return 0;
    }
    }
}

i32 ce_deliver_message(void *record, i32 size, u32 message) {
    if (record == nullptr || size <= 0) return 1;
    ui_event *e = ce_translate_message(record, size, message);
    if (e == nullptr) return 1;
    ui_event_deliver(e);
    return 0;
}

ui_event *ce_translate_message(void *record, i32 size, u32 message) {
    // The size serves as a tag for the kind of record. It is compared with fixed constants, not
    // with sizeof the struct, so callers must pass the matching constant.
    if (message == HOST_WM_USER_EVENT) return size == CE_EVENT_MESSAGE_SIZE ? static_cast<ui_event *>(record) : nullptr;
    const ce_host_message *m = static_cast<const ce_host_message *>(record);
    switch (message) {
    case HOST_WM_KEYDOWN:
    case HOST_WM_KEYUP:
    case HOST_WM_SYSKEYDOWN:
    case HOST_WM_SYSKEYUP:
        return ce_translate_key(m, size, message);
    case HOST_WM_TIMER: {
        ui_app *app = ui_app_get();
        if (app == nullptr || app->host == nullptr) return nullptr;
        ce_timer_registry *r = app->host->timers;
        // Held until the event has been made, so no other thread can remove the entry while its
        // fields are being read.
        std::lock_guard<std::recursive_mutex> hold(r->lock);
        for (const ui_timer_entry &t : r->entries)
            if (t.host_id == (u32)m->wparam) {
                // Named by id too: delivery drops it if the widget has gone.
                ui_event *e = ui_event_create(t.w, UI_EV_TIMER, (void *)(uintptr_t)t.timer_id, nullptr);
                if (e != nullptr) e->target_id = t.widget_id;
                return e;
            }
        return nullptr;
    }
    default:
        if (message >= 512 && message <= 521) return ce_translate_mouse(m, size, message);
        return nullptr;
    }
}

ui_event *ce_translate_key(const ce_host_message *m, i32 size, u32 message) {
    if (m == nullptr || size != CE_HOST_MESSAGE_SIZE || ui_app_get() == nullptr) return nullptr;
    bool down = message == HOST_WM_KEYDOWN || message == HOST_WM_SYSKEYDOWN;
    u32 key = (u32)m->wparam;
    i32 id = down ? UI_EV_KEY_DOWN : UI_EV_KEY_UP;
    if (key == 13) {
        key = UI_KEY_ACTION;
    } else if (key == 112 || key == 113) {
        // The soft keys act once per press: the press is the key-down event;
        // its release and the auto-repeat of a held key give nothing.
        if (!down || ((u32)m->lparam & HOST_KEY_REPEAT) != 0) return nullptr;
        key = key == 112 ? UI_KEY_LEFT_SOFT : UI_KEY_RIGHT_SOFT;
    }
    u32 modifiers = 0;
    // The scan stops at the first held key in table order, so Ctrl and Shift together report
    // UI_MOD_CTRL alone. ce_translate_mouse differs: it combines both bits.
    for (const auto &mk : modifier_keys)
        if (host_key_pressed(mk.vk)) {
            modifiers = mk.modifier;
            break;
        }
    return ui_event_create_key(nullptr, id, key, modifiers);
}

ui_event *ce_translate_mouse(const ce_host_message *m, i32 size, u32 message) {
    if (m == nullptr || size != CE_HOST_MESSAGE_SIZE || ui_app_get() == nullptr) return nullptr;
    // Messages 513 to 521 keep their own number as the event id; 512 becomes UI_EV_MOUSE_MOVE.
    i32 id = message >= 513 && message <= 521 ? (i32)message : UI_EV_MOUSE_MOVE;
    u32 mk = (u32)m->wparam;
    i32 modifiers = ((mk & HOST_MK_CONTROL) ? (i32)UI_MOD_CTRL : 0) | ((mk & HOST_MK_SHIFT) ? (i32)UI_MOD_SHIFT : 0);
    u32 l = (u32)m->lparam;
    // The low 16 bits hold x and the high 16 bits y: 0x00500064 gives x 100 and y 80.
    return ui_event_create_values(nullptr, id, modifiers, (i32)(l & 0xffff), (i32)(l >> 16));
}

ce_timer_registry *ce_timer_registry_create() { return new (std::nothrow) ce_timer_registry; }

// Returns the host id this widget and timer id already have, or else takes the smallest free one,
// counting from 1. With 1, 2 and 4 in use, counter stops at 3 and gap at index 2, so the new entry
// lands between 2 and 4 and the order holds. With no gap it is appended.
u32 ce_timer_registry_acquire(ce_timer_registry *r, widget *w, u32 timer_id) {
    if (r == nullptr || w == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    u32 counter = 1;
    size_t gap = r->entries.size();
    bool gap_found = false;
    for (size_t i = 0; i < r->entries.size(); i++) {
        const ui_timer_entry &e = r->entries[i];
        // This test has to go on after a gap is found, since the pair may sit further along and
        // would otherwise be registered twice. Comparing the widget id as well as the pointer
        // keeps a new widget at a reused address from matching an old entry.
        if (e.w == w && e.widget_id == w->id && e.timer_id == timer_id) return e.host_id;
        if (!gap_found && e.host_id != counter) {
            gap = i;
            gap_found = true;
        }
        if (!gap_found) counter++;
    }
    ui_timer_entry entry{w, w->id, timer_id, counter};
    r->entries.insert(r->entries.begin() + (long)gap, entry);
    return counter;
}

// A result of 0 means not registered, which can't be confused with a real id because
// ce_timer_registry_acquire counts from 1.
u32 ce_timer_registry_find(ce_timer_registry *r, const widget *w, u32 timer_id) {
    if (r == nullptr || w == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    for (const ui_timer_entry &e : r->entries)
        if (e.w == w && e.widget_id == w->id && e.timer_id == timer_id) return e.host_id;
    return 0;
}

// The outputs are written only on a match and the result is 0 either way, so a caller must preset
// them to tell whether the id was found.
i32 ce_timer_registry_lookup(ce_timer_registry *r, u32 host_id, widget **w, u32 *timer_id) {
    if (r == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    for (const ui_timer_entry &e : r->entries)
        if (e.host_id == host_id) {
            if (w != nullptr) *w = e.w;
            if (timer_id != nullptr) *timer_id = e.timer_id;
        }
    return 0;
}

i32 ce_timer_registry_remove(ce_timer_registry *r, u32 host_id) {
    if (r == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> hold(r->lock);
    for (auto it = r->entries.begin(); it != r->entries.end(); ++it)
        if (it->host_id == host_id) {
            // Erasing keeps the remaining entries in order and frees the id for a later acquire.
            // The loop must end here because the erase invalidates the iterator.
            r->entries.erase(it);
            break;
        }
    return 0;
}

i32 ce_timer_registry_destroy(ce_timer_registry *r) {
    delete r;
    return 0;
}
