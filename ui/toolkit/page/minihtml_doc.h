// The page document: what a "minihtml" XML page becomes. A document is a tree
// of boxes (the "element" and "form" elements) holding items (texts, links,
// download links, images, check boxes, submit buttons) in document order. The
// page widget (minihtml_page) keeps up to six documents as its history.
//
// UI thread only. A document owns its boxes; a box owns its items; an item
// owns its texts and images (the check-box bitmaps are the page's, borrowed).
// Every document gets a serial number that no other document of the process
// ever had, so that a late image names its document by identity.
#pragma once

#include "base/kx_types.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/gfx_types.h"

struct minihtml_page;
struct minihtml_box;

enum : i32 {
    MINIHTML_ITEM_TEXT = 1,
    MINIHTML_ITEM_LINK = 2,
    MINIHTML_ITEM_DLINK = 3,
    MINIHTML_ITEM_IMAGE = 4,
    MINIHTML_ITEM_CHECKBOX = 5,
    MINIHTML_ITEM_SUBMIT = 6,
};

enum : i32 {
    MINIHTML_PAD_H = 10,
    MINIHTML_PAD_V = 3,
    MINIHTML_FONT_SIZE = 14,
    MINIHTML_SELECT_FONT_SIZE = 16,
};

enum : gfx_colour {
    MINIHTML_TEXT_COLOUR = 0xff000000,
    MINIHTML_LINK_COLOUR = 0xff13519d,
};

struct minihtml_item {
    i32 kind;
    gfx_rect rect;  // laid out, widened by the paddings; what selection and taps use
    gfx_rect inner; // the text or image itself
    i32 selected;
    i32 position; // 2: an image sits at the right edge of its line
    gfx_image *image;
    gfx_image *selected_image;
    char *text; // GBK
    char *url, *href, *cid, *file_name;
    i32 checked;
    const bitmap *checked_image; // the page's
    const bitmap *unchecked_image;
    i32 distance;
    gfx_colour colour;
    i32 font_size;
    i32 underline;
    i32 bold;
    gfx_colour select_colour;
    i32 select_font_size;
    i32 select_underline;
    i32 select_bold;
    minihtml_box *box;
    minihtml_item *next; // in the box, document order
};

struct minihtml_box {
    gfx_image *background;
    gfx_image *selected_background;
    gfx_rect rect; // content coordinates
    i32 expanded;
    i32 on_path; // holds the selected item
    i32 pad_h, pad_v;
    minihtml_item *first_item, *last_item;
    i32 level; // 1 at the top
    minihtml_box *parent, *prev, *next, *first_child, *last_child;
};

struct minihtml_doc {
    u32 content_height;
    minihtml_box *first_box;
    minihtml_box *last_box;
    u32 scroll;
    i32 view_width;
    u32 view_bottom;
    minihtml_item *selected;
    char *address;
    char cache_file[256];
    u32 serial;
    u32 elements; // made while parsing, bounded
};

// The link handler's entries; texts belong to the items (null when absent).
struct minihtml_link {
    const char *cid;
    const char *file_name;
    const char *url;
    const char *href;
};

// ---- documents ----
minihtml_doc *minihtml_doc_create();
// Frees the boxes, items, texts and images, then the record. Null is ignored.
void minihtml_doc_free(minihtml_doc *doc);
// Frees the boxes and items only: the document is empty again.
void minihtml_doc_clear(minihtml_doc *doc);

// The next box in document order: its first child, else its next sibling,
// else the next sibling of the nearest ancestor that has one.
minihtml_box *minihtml_box_next(const minihtml_box *box);
// The same, without entering box's own children.
minihtml_box *minihtml_box_next_skip(const minihtml_box *box);
// Whether the box and every ancestor are expanded.
bool minihtml_box_shown(const minihtml_box *box);
bool minihtml_item_selectable(const minihtml_item *item);

// ---- builders (the current document of the page) ----
// A box linked by level relative to the last box made; null when the level
// fits nowhere or memory runs out (the last box stays the target).
minihtml_box *minihtml_add_box(minihtml_page *page, i32 level);
// An item of that kind at the end of the last box; null before the first box.
minihtml_item *minihtml_add_item(minihtml_page *page, i32 kind);
// A copy of text (null for null or when memory runs out).
char *minihtml_strdup(const char *text);
// Replaces *field with a copy of text.
void minihtml_set_text(char **field, const char *text);

// ---- the page's parse callbacks (see minihtml_reader.h) ----
void *minihtml_on_element(void *page, void *parent_node, i32 parent_value, const char *name, i32 *value);
void minihtml_on_attribute(void *page, void *node, i32 value, const char *name, const char *attr_value);
void minihtml_on_text(void *page, void *node, i32 value, const char *text);
void minihtml_on_end(void *page, void *node, i32 value);

// Parses path into the page's current document. 0 parsed (maybe partly); 1
// when no parser can be made; 2 when the page broke a bound (too deep, too many
// attributes or elements, too long a text): its document is emptied.
i32 minihtml_parse_into(minihtml_page *page, const char *path);

// Attribute values: "color" form (up to 8 hex digits, optional 0x, alpha forced
// to 0xff; empty or bad is black) and the "TRUE"/"1" flags.
gfx_colour minihtml_parse_colour(const char *text);
i32 minihtml_parse_flag(const char *text);
