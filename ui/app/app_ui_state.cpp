/*
 * Keeps the UI's shared record and fills its image slots and background from the resource folder.
 * app_size_config has to run before any image is loaded, because the skin folder and the common
 * folder name both come from the configuration it fills. skin_load then loads the common images,
 * goes over the remaining slots for the screen's set, and stores each result through put_slot,
 * which frees the image it replaces. app_on_relayout later changes just the background and the
 * orientation, leaving skin slots and sizes alone.
 */
#include "ui/app/app_ui_state.h"

#include <cstdio>
#include <cstring>

#include "ui/app/layout_metrics.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_app.h"

namespace {

// Starts zeroed, and a null pointer means an empty slot; the freeing code below depends on that.
struct app_ui_state ui_state{};
i32 tab = APP_TAB_SEARCH;
struct app_size_config size_config{};

enum : i32 {
    STRIP_WIDTH = 50,
    STRIP_DOWN_HEIGHT = 92,
    SKIN_PATH_SIZE = 512,
};

const u32 image_flags = GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE;

// Takes ownership of image; null empties the slot. slot is not checked against SKIN_SLOT_COUNT,
// and image must not be the one already stored, which is freed first. A pointer copied from the
// slot earlier is invalid afterwards.
void put_slot(i32 slot, gfx_image *image) {
    if (ui_state.skin[slot] != nullptr) gfx_image_free(ui_state.skin[slot]);
    ui_state.skin[slot] = image;
}

// The resource folder followed by sub and name; false when it is unknown or
// the path does not fit (a cut path would name another file).
bool resource_path(const char *sub, const char *name, char *out, u32 size) {
    const char *dir = ce_resource_dir();
    if (dir == nullptr) return false;
    int n = std::snprintf(out, size, "%s%s%s", dir, sub, name);
    // snprintf returns the uncut length, so n equal to size already means the last character was
    // lost to the NUL.
    return n > 0 && (u32)n < size;
}

// Loaded by the format its first bytes show (the member images mix BMP,
// JPEG and PNG).
gfx_image *load_common(const char *sub, const char *name) {
    char path[SKIN_PATH_SIZE];
    if (!resource_path(sub, name, path, sizeof path)) return nullptr;
    return gfx_image_load(path, 0, image_flags);
}

} // namespace

struct app_ui_state *app_ui_state() { return &ui_state; }

i32 app_get_current_tab() { return tab; }

// Just stores the number; it neither checks it nor switches a page.
void app_set_current_tab(i32 t) { tab = t; }

void app_size_config(const gfx_size *screen) {
    // Reset first, so a null screen or an unlisted size leaves the class and the font sizes at 0
    // while the image folder name is still set.
    size_config = {};
    std::snprintf(size_config.image_dir_name, sizeof size_config.image_dir_name, "images\\");
    if (screen == nullptr) return;
    size_config.size_class = skin_size_class(screen->width, screen->height);
    if (size_config.size_class == 4) {
        size_config.font_size_title = 14;
        size_config.font2 = 12;
        size_config.font3 = 11;
        size_config.font4 = 13;
        size_config.font5 = 12;
        size_config.font6 = 12;
        size_config.scrollbar_width = 7;
    } else if (size_config.size_class == 5) {
        size_config.font_size_title = 24;
        size_config.font2 = 19;
        size_config.font3 = 16;
        size_config.font4 = 23;
        size_config.font5 = 20;
        size_config.font6 = 25;
        size_config.scrollbar_width = 24;
    }
}

const struct app_size_config *app_size_config_get() { return &size_config; }

u32 skin_image_dir(char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    const char *dir = ce_resource_dir();
    if (dir == nullptr) return 0;
    int n = std::snprintf(out, size, "%s%s", dir, skin_folder_for_class(size_config.size_class));
    if (n < 0) return 0;
    // Returns what out really holds, not the uncut length; skin_load_image adds to this number to
    // see whether the file name fits.
    return (u32)n < size ? (u32)n : size - 1;
}

gfx_image *skin_load_image(const char *file_name, i32 kind) {
    if (file_name == nullptr) return nullptr;
    char path[SKIN_PATH_SIZE];
    u32 len = skin_image_dir(path, sizeof path);
    if (len == 0) return nullptr;
    // This also catches a folder that was cut: its length is then 511, and any non-empty name
    // reaches the 512 limit.
    if (len + std::strlen(file_name) >= sizeof path) return nullptr;
    std::strcat(path, file_name);
    return kind == 1 ? gfx_image_load_bmp(path, 0, image_flags) : gfx_image_load_jpeg(path, 0, image_flags);
}

gfx_image *skin_make_strip(const char *file_name, i32 down) {
    gfx_image *source = skin_load_image(file_name, 1);
    if (source == nullptr) return nullptr;
    gfx_size s;
    gfx_image_size(source, &s);
    // A source of 4 by 30 gives a strip of 50 by 30, or 4 by 92 when tiled downwards.
    gfx_size size = down ? gfx_size{s.width, STRIP_DOWN_HEIGHT} : gfx_size{STRIP_WIDTH, s.height};
    gfx_image *strip = gfx_image_create_blank(&size, 32, image_flags);
    if (strip != nullptr) gfx_blit_tiled(strip, source, nullptr, nullptr, 255, 7);
    // The source is freed whether or not the strip could be made; the strip belongs to the caller.
    gfx_image_free(source);
    return strip;
}

void skin_load_common() {
    char sub[32];
    std::snprintf(sub, sizeof sub, "%s", size_config.image_dir_name);
    put_slot(SKIN_NAVIGATOR, load_common(sub, "navigator_vovedir.bmp"));
    for (i32 slot = 0; slot < SKIN_SLOT_COUNT; slot++) {
        const skin_slot_name &n = skin_slot_names[slot];
        // The navigator was loaded above from its own folder, so going on here would replace it
        // with a file from "member\".
        if (slot == SKIN_NAVIGATOR || !(n.flags & SKIN_FROM_COMMON)) continue;
        put_slot(slot, load_common("member\\", n.base));
    }
    put_slot(SKIN_MEMBER_AVATAR, nullptr);
}

i32 skin_load(const gfx_size *screen) {
    if (screen == nullptr) return 1;
    const i32 set = skin_set_for_screen(screen->width, screen->height);
    // Must come before the loop, which passes over the common slots, and before the halving below,
    // which needs a freshly loaded navigator.
    skin_load_common();
    for (i32 slot = 0; slot < SKIN_SLOT_COUNT; slot++) {
        char name[96];
        // No file name for this set: the slot is emptied so that no image of an earlier set stays
        // in it. Common and avatar slots are exempt, as skin_load_common has just dealt with them.
        if (skin_file_name(slot, set, name, sizeof name) == 0) {
            // Not read in this set: the 360x640 set has no search table.
            if (!(skin_slot_names[slot].flags & (SKIN_FROM_COMMON | SKIN_AVATAR))) put_slot(slot, nullptr);
            continue;
        }
        gfx_image *image;
        if (skin_slot_names[slot].flags & SKIN_STRIP) {
            // The plain sets tile their task selection downwards.
            bool down = slot == SKIN_TASK_SELECT && (set == SKIN_SET_PLAIN || set == SKIN_SET_PLAIN_NO_TABLE);
            image = skin_make_strip(name, down ? 1 : 0);
        } else {
            image = skin_load_image(name, 1);
        }
        put_slot(slot, image);
    }
    if (set == SKIN_SET_240 && ui_state.skin[SKIN_NAVIGATOR] != nullptr) {
        gfx_size s;
        gfx_image_size(ui_state.skin[SKIN_NAVIGATOR], &s);
        gfx_image *half = gfx_image_scale(ui_state.skin[SKIN_NAVIGATOR], s.width / 2, s.height / 2);
        // put_slot frees the full-size image only after the half-size one exists, so a failed
        // scaling keeps the full size. Another skin_load reads the file again, so the image is
        // never halved twice.
        if (half != nullptr) put_slot(SKIN_NAVIGATOR, half);
    }
    return 0;
}

void skin_unload() {
    for (i32 slot = 0; slot < SKIN_SLOT_COUNT; slot++) put_slot(slot, nullptr);
    if (ui_state.background != nullptr) gfx_image_free(ui_state.background);
    // Set to null so that a second call, or a relayout after this one, does not free the image
    // again.
    ui_state.background = nullptr;
}

void app_on_relayout(const gfx_size *screen) {
    // Freed before the screen is looked at, so a null screen or an unlisted width ends with no
    // background.
    if (ui_state.background != nullptr) gfx_image_free(ui_state.background);
    ui_state.background = nullptr;
    if (screen == nullptr) return;
    const char *name;
    // Only the width decides; the height is not read.
    switch (screen->width) {
    case 176:
    case 240:
    case 360:
    case 480:
        // A turned 176x208 screen is 208 wide and is left alone below.
        layout_metrics_set_orientation(1);
        name = "background.jpg";
        break;
    case 320:
    case 640:
    case 800:
        layout_metrics_set_orientation(0);
        name = "background_cross.jpg";
        break;
    default:
        return;
    }
    // The folder still follows the size class from start-up: a 240x320 screen turned to 320x240
    // takes "background_cross.jpg" from the same folder. Kind 0 reads a JPEG, and a failed load
    // leaves the background null.
    ui_state.background = skin_load_image(name, 0);
}
