/*
 * Builds the page's tree from the reader's callbacks and manages the memory behind it. For an
 * element, minihtml_on_element chooses a node and a value word; the attribute and text callbacks
 * get both back and use the value to know what type the node is, and nested elements see them as
 * their parent's. New items attach to the last box made, so the tree depends on the order of
 * calls. minihtml_parse_into runs the whole on the page's current document, which must exist
 * beforehand, and empties it when the page is refused.
 */
#include "ui/toolkit/page/minihtml_doc.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/kx_codepage.h"
#include "base/kx_mem.h"
#include "base/kx_str.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/page/minihtml_reader.h"

namespace {

// What the reader's value word says about an element's node.
enum : i32 {
    V_ROOT = 1,
    V_BOX = 2,    // node: the box
    V_NONBOX = 3, // a container that made no box
    V_ITEM = 4,   // node: the item (null when none was made)
    V_TEXT_OF = 5, // "text" inside an item: node is that item
    V_IGNORED = 6,
    // With P_TEXT, which is 5, the value is 21 for an item and 277 for a box. Properties must stay
    // below 240, or the sum would run into the V_PROP_BOX bit.
    V_PROP = 16, // + the property; V_PROP_BOX marks a box's property
    V_PROP_BOX = 0x100,
};

enum : i32 { P_URL, P_HREF, P_SELECT_URL, P_CID, P_FILENAME, P_TEXT };

struct prop_name {
    const char *name;
    i32 prop;
};
// Several names may share a property: "ref" is stored like "href", and "bgimg" and "subelements"
// both supply an item's text.
const prop_name k_props[] = {
    {"url", P_URL},     {"href", P_HREF},         {"ref", P_HREF},         {"select_url", P_SELECT_URL},
    {"cid", P_CID},     {"filename", P_FILENAME}, {"bgimg", P_TEXT},       {"subelements", P_TEXT},
};

struct item_name {
    const char *name;
    i32 kind;
};
// "bkimg" makes the same kind of item as "img"; nothing later tells them apart.
const item_name k_items[] = {
    {"link", MINIHTML_ITEM_LINK},         {"dlink", MINIHTML_ITEM_DLINK},   {"img", MINIHTML_ITEM_IMAGE},
    {"bkimg", MINIHTML_ITEM_IMAGE},       {"checkbox", MINIHTML_ITEM_CHECKBOX}, {"submit", MINIHTML_ITEM_SUBMIT},
};

// Font sizes beyond these would only make giant glyphs out of a hostile page.
enum : i32 { FONT_SIZE_MIN = 1, FONT_SIZE_MAX = 96 };

// Incremented before use, so the first document gets 1 and not the 0 of a zeroed record.
std::atomic<u32> g_doc_serial{0};

// Zeroing takes the place of a constructor, so T must be a plain record. The builders rely on it
// and set only the fields that do not start as zero or null.
template <typename T> T *ui_zalloc() {
    void *p = nullptr;
    if (kx_ui_mem_alloc(sizeof(T), &p) != KX_OK || p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(T));
    return static_cast<T *>(p);
}

// The check-box bitmaps are left alone, because minihtml_add_item only borrows them from the page.
// Fields that were never set are passed on as null.
void item_free(minihtml_item *it) {
    kx_ui_mem_free(it->text);
    kx_ui_mem_free(it->url);
    kx_ui_mem_free(it->href);
    kx_ui_mem_free(it->cid);
    kx_ui_mem_free(it->file_name);
    gfx_image_free(it->image);
    gfx_image_free(it->selected_image);
    kx_ui_mem_free(it);
}

// Child boxes are not freed here; minihtml_doc_clear collects the whole tree and calls this once
// for each box.
void box_free(minihtml_box *b) {
    for (minihtml_item *it = b->first_item; it != nullptr;) {
        // Read before item_free, which releases the record that holds the link.
        minihtml_item *next = it->next;
        item_free(it);
        it = next;
    }
    gfx_image_free(b->background);
    gfx_image_free(b->selected_background);
    kx_ui_mem_free(b);
}

// The fallback is for missing or empty text only and is returned unclamped. A "0" becomes 1 and
// "200" becomes 96.
i32 parse_size(const char *text, i32 fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    i32 v = kx_atoi(text);
    return v < FONT_SIZE_MIN ? FONT_SIZE_MIN : v > FONT_SIZE_MAX ? FONT_SIZE_MAX : v;
}

// UTF-8 to GBK; a character GBK lacks (or a broken sequence) becomes '?'.
char *to_gbk(const char *text) {
    // Converting one character at a time means that one GBK lacks costs a single '?' and not the
    // whole text.
    u32 len = kx_strlen(text);
    std::string out;
    out.reserve(len);
    char one[8];
    for (u32 i = 0; i < len;) {
        u8 c = (u8)text[i];
        // The lead byte gives the length: 0xE4 >> 4 is 14, so three bytes are taken. A stray
        // continuation byte such as 0x80 counts as one, so the loop still moves on.
        u32 n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A sequence cut off by the end of the text is shortened, which keeps the memcpy inside
        // it.
        if (i + n > len) n = len - i;
        char src[5] = {};
        std::memcpy(src, text + i, n);
        // Carries the room in one into the call and the converted length out, so it is set again
        // for each character.
        u32 got = sizeof one;
        if (c < 0x80) out.push_back((char)c);
        else if (kx_utf8_to_gbk(src, n, one, &got) == 0) out.append(one, got);
        else out.push_back('?');
        i += n;
    }
    return minihtml_strdup(out.c_str());
}

// Boxes and items share one count. The element that reaches MINIHTML_MAX_ELEMENTS is still made;
// the one after it makes the reader refuse the page. True means that the caller must make nothing.
bool refuse_more(minihtml_page *page) {
    minihtml_doc *doc = page->current;
    if (doc == nullptr) return true;
    if (++doc->elements <= MINIHTML_MAX_ELEMENTS) return false;
    minihtml_reader_refuse(page->reader);
    return true;
}

} // namespace

char *minihtml_strdup(const char *text) {
    if (text == nullptr) return nullptr;
    u32 n = kx_strlen(text) + 1;
    void *p = nullptr;
    if (kx_ui_mem_alloc(n, &p) != KX_OK || p == nullptr) return nullptr;
    std::memcpy(p, text, n);
    return static_cast<char *>(p);
}

void minihtml_set_text(char **field, const char *text) {
    // Copied before the old value is freed, so text may point into *field itself.
    char *copy = minihtml_strdup(text);
    if (copy == nullptr && text != nullptr) return; // out of memory: the old value stays
    kx_ui_mem_free(*field);
    *field = copy;
}

minihtml_doc *minihtml_doc_create() {
    minihtml_doc *d = ui_zalloc<minihtml_doc>();
    if (d != nullptr) d->serial = ++g_doc_serial;
    return d;
}

// The address, cache file and view fields stay, so the same record can be filled by another parse.
void minihtml_doc_clear(minihtml_doc *doc) {
    if (doc == nullptr) return;
    // Gathered first: the walk to the next box reads the ancestors.
    std::vector<minihtml_box *> boxes;
    for (minihtml_box *b = doc->first_box; b != nullptr; b = minihtml_box_next(b)) boxes.push_back(b);
    for (minihtml_box *b : boxes) box_free(b);
    doc->first_box = doc->last_box = nullptr;
    // It pointed to one of the items just freed.
    doc->selected = nullptr;
    doc->content_height = 0;
    doc->scroll = 0;
    doc->elements = 0;
    // Whatever is still on its way for the old boxes and items no longer finds them.
    doc->serial = ++g_doc_serial;
}

void minihtml_doc_free(minihtml_doc *doc) {
    if (doc == nullptr) return;
    minihtml_doc_clear(doc);
    kx_ui_mem_free(doc->address);
    kx_ui_mem_free(doc);
}

minihtml_box *minihtml_box_next(const minihtml_box *box) {
    if (box == nullptr) return nullptr;
    if (box->first_child != nullptr) return box->first_child;
    return minihtml_box_next_skip(box);
}

minihtml_box *minihtml_box_next_skip(const minihtml_box *box) {
    // The climb starts with box itself. If A holds B, B holds C, and D follows A, then C leads
    // through B and A to D.
    for (const minihtml_box *b = box; b != nullptr; b = b->parent)
        if (b->next != nullptr) return b->next;
    return nullptr;
}

bool minihtml_box_shown(const minihtml_box *box) {
    for (const minihtml_box *b = box; b != nullptr; b = b->parent)
        if (!b->expanded) return false;
    // A null box skips the loop and counts as not shown.
    return box != nullptr;
}

bool minihtml_item_selectable(const minihtml_item *item) {
    if (item == nullptr) return false;
    switch (item->kind) {
    case MINIHTML_ITEM_LINK:
    case MINIHTML_ITEM_CHECKBOX:
    case MINIHTML_ITEM_SUBMIT:
    case MINIHTML_ITEM_DLINK:
        return true;
    // A text can be selected only where its box has child boxes, because activating it opens or
    // closes that box.
    case MINIHTML_ITEM_TEXT:
        return item->box != nullptr && item->box->first_child != nullptr;
    default:
        return false;
    }
}

// Where the box goes depends on the last one made. After a box of level 3, level 4 becomes its
// child, level 2 climbs to its level 2 ancestor and is appended behind that one's last sibling,
// and level 5 fits nowhere and gives null.
minihtml_box *minihtml_add_box(minihtml_page *page, i32 level) {
    minihtml_doc *doc = page != nullptr ? page->current : nullptr;
    if (doc == nullptr || level < 1) return nullptr;
    minihtml_box *last = doc->last_box;
    minihtml_box *parent = nullptr, *prev = nullptr;
    if (last == nullptr) {
        if (level != 1) return nullptr;
    } else if (level == last->level + 1) {
        parent = last;
        // The last box made has no children yet, so this is null and the new box becomes the first
        // child.
        prev = last->last_child;
    } else {
        minihtml_box *a = last;
        while (a != nullptr && a->level != level) a = a->parent;
        if (a == nullptr) return nullptr;
        parent = a->parent;
        prev = a;
        // A sibling goes after the last one of its level.
        while (prev->next != nullptr) prev = prev->next;
    }
    // Counted only once a place is found, so a box that fits nowhere does not use up the
    // allowance.
    if (refuse_more(page)) return nullptr;
    minihtml_box *b = ui_zalloc<minihtml_box>();
    if (b == nullptr) return nullptr;
    b->level = level;
    // Only top-level boxes start open; deeper ones stay hidden until they are expanded.
    b->expanded = level == 1;
    b->pad_h = MINIHTML_PAD_H;
    b->pad_v = MINIHTML_PAD_V;
    b->parent = parent;
    b->prev = prev;
    if (prev != nullptr) prev->next = b;
    if (parent != nullptr) {
        if (parent->first_child == nullptr) parent->first_child = b;
        // The new box is behind all its siblings at this point, so it is the parent's last child
        // in either case.
        parent->last_child = b;
    }
    if (doc->first_box == nullptr) doc->first_box = b;
    // From here on new items go to this box, and the next level is judged against it.
    doc->last_box = b;
    return b;
}

minihtml_item *minihtml_add_item(minihtml_page *page, i32 kind) {
    minihtml_doc *doc = page != nullptr ? page->current : nullptr;
    if (doc == nullptr || doc->last_box == nullptr) return nullptr; // before the first box: dropped
    if (refuse_more(page)) return nullptr;
    minihtml_item *it = ui_zalloc<minihtml_item>();
    if (it == nullptr) return nullptr;
    // The target is the last box made, not the element around the item: an image that follows a
    // nested element's end lands in the nested box.
    minihtml_box *b = doc->last_box;
    it->kind = kind;
    it->font_size = page->font_size > 0 ? page->font_size : MINIHTML_FONT_SIZE;
    it->colour = MINIHTML_TEXT_COLOUR;
    it->select_colour = MINIHTML_TEXT_COLOUR;
    it->select_font_size = MINIHTML_FONT_SIZE;
    // Check boxes start ticked, so a submit without any taps reports them all.
    it->checked = kind == MINIHTML_ITEM_CHECKBOX;
    if (kind == MINIHTML_ITEM_CHECKBOX) {
        it->checked_image = page->checked_image;
        it->unchecked_image = page->unchecked_image;
    }
    it->box = b;
    if (b->last_item != nullptr) b->last_item->next = it;
    else b->first_item = it;
    b->last_item = it;
    return it;
}

// Reading stops at the first character that is no hex digit: "0x13519D" gives 0xff13519d and
// "12zz" gives 0xff000012. Of eight digits the first two are overridden by the forced alpha, so
// "80123456" gives 0xff123456.
gfx_colour minihtml_parse_colour(const char *text) {
    if (text == nullptr) return MINIHTML_TEXT_COLOUR;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    u32 v = 0;
    for (int i = 0; i < 8 && p[i] != '\0'; i++) {
        char c = p[i];
        u32 d = c >= '0' && c <= '9' ? (u32)(c - '0')
                : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10)
                : c >= 'A' && c <= 'F' ? (u32)(c - 'A' + 10)
                                       : 16;
        if (d == 16) break;
        v = v << 4 | d;
    }
    return v | 0xff000000;
}

i32 minihtml_parse_flag(const char *text) {
    return text != nullptr && (kx_stricmp(text, "TRUE") == 0 || std::strcmp(text, "1") == 0) ? 1 : 0;
}

void *minihtml_on_element(void *user, void *parent_node, i32 parent_value, const char *name, i32 *value) {
    minihtml_page *page = static_cast<minihtml_page *>(user);
    *value = V_IGNORED;
    // A parent value of 0 marks the outermost element. Only "minihtml" opens the tree there; under
    // another name everything below is ignored as well, since V_IGNORED passes from parent to
    // child.
    if (parent_value == 0) {
        if (std::strcmp(name, "minihtml") == 0) *value = V_ROOT;
        return nullptr;
    }
    if (parent_value == V_IGNORED || parent_value >= V_PROP) return nullptr;
    // For V_BOX the node is a box, so the cast to an item is made for these two values only.
    minihtml_item *parent_item =
        parent_value == V_ITEM || parent_value == V_TEXT_OF ? static_cast<minihtml_item *>(parent_node) : nullptr;

    if (std::strcmp(name, "element") == 0 || std::strcmp(name, "form") == 0) {
        // Only a box as direct parent gives a deeper level. Under the root, an item or a container
        // without a box, the count starts again at 1.
        i32 level = parent_value == V_BOX && parent_node != nullptr
                        ? static_cast<minihtml_box *>(parent_node)->level + 1
                        : 1;
        // Without a box the element still becomes V_NONBOX and not V_IGNORED, so the elements
        // inside it are processed and their links and images go to the last box there is.
        minihtml_box *b = minihtml_add_box(page, level);
        *value = b != nullptr ? V_BOX : V_NONBOX;
        return b;
    }
    if (std::strcmp(name, "text") == 0) {
        if (parent_value == V_BOX) {
            *value = V_ITEM;
            return minihtml_add_item(page, MINIHTML_ITEM_TEXT);
        }
        *value = V_TEXT_OF;
        // Null unless the parent is an item; the attribute and text callbacks then drop what they
        // get.
        return parent_item;
    }
    for (const item_name &n : k_items) {
        if (std::strcmp(name, n.name) != 0) continue;
        *value = V_ITEM;
        // A download link inside a check box is the check box's own.
        if (n.kind == MINIHTML_ITEM_DLINK && parent_item != nullptr && parent_item->kind == MINIHTML_ITEM_CHECKBOX)
            return parent_item;
        return minihtml_add_item(page, n.kind);
    }
    for (const prop_name &n : k_props) {
        if (std::strcmp(name, n.name) != 0) continue;
        // The extra bit tells minihtml_on_text to treat the node as a box; without it the node
        // would be read as an item.
        if (parent_value == V_BOX) {
            *value = V_PROP + n.prop + V_PROP_BOX;
            return parent_node;
        }
        *value = V_PROP + n.prop;
        return parent_item;
    }
    return nullptr;
}

void minihtml_on_attribute(void *user, void *node, i32 value, const char *name, const char *v) {
    minihtml_page *page = static_cast<minihtml_page *>(user);
    if ((value != V_ITEM && value != V_TEXT_OF) || node == nullptr) return;
    minihtml_item *it = static_cast<minihtml_item *>(node);
    // Check boxes and submit buttons take no styling. The same holds for a download link inside a
    // check box, whose node is the check box itself.
    if (it->kind == MINIHTML_ITEM_CHECKBOX || it->kind == MINIHTML_ITEM_SUBMIT) return;
    bool empty = v == nullptr || *v == '\0';
    // Names must match exactly; "blod" is the one that sets bold. An empty distance or position is
    // 0, while an empty fontsize falls back to the page's size.
    if (std::strcmp(name, "distance") == 0) it->distance = empty ? 0 : kx_atoi(v);
    else if (std::strcmp(name, "color") == 0) it->colour = minihtml_parse_colour(v);
    else if (std::strcmp(name, "fontsize") == 0) it->font_size = parse_size(v, page->font_size);
    else if (std::strcmp(name, "underline") == 0) it->underline = minihtml_parse_flag(v);
    else if (std::strcmp(name, "blod") == 0) it->bold = minihtml_parse_flag(v);
    else if (std::strcmp(name, "select_color") == 0) it->select_colour = minihtml_parse_colour(v);
    else if (std::strcmp(name, "select_fontsize") == 0) it->select_font_size = parse_size(v, MINIHTML_SELECT_FONT_SIZE);
    else if (std::strcmp(name, "select_underline") == 0) it->select_underline = minihtml_parse_flag(v);
    else if (std::strcmp(name, "select_blod") == 0) it->select_bold = minihtml_parse_flag(v);
    else if (std::strcmp(name, "position") == 0) it->position = empty ? 0 : kx_atoi(v);
}

void minihtml_on_text(void *user, void *node, i32 value, const char *text) {
    minihtml_page *page = static_cast<minihtml_page *>(user);
    if (node == nullptr) return;
    if (value == V_ITEM || value == V_TEXT_OF) {
        minihtml_item *it = static_cast<minihtml_item *>(node);
        // A later text for the same item replaces the earlier one.
        kx_ui_mem_free(it->text);
        it->text = to_gbk(text);
        return;
    }
    if (value < V_PROP) return;
    if (value & V_PROP_BOX) {
        minihtml_box *b = static_cast<minihtml_box *>(node);
        // Undoes the sum made in minihtml_on_element: 277 - 16 - 256 is 5, P_TEXT. Only the two
        // image properties have an effect on a box.
        i32 prop = value - V_PROP - V_PROP_BOX;
        if (prop == P_URL) minihtml_fetch_image(page, b, text, MINIHTML_IMAGE_BOX_BACKGROUND);
        else if (prop == P_SELECT_URL) minihtml_fetch_image(page, b, text, MINIHTML_IMAGE_BOX_SELECTED);
        return;
    }
    minihtml_item *it = static_cast<minihtml_item *>(node);
    bool image = it->kind == MINIHTML_ITEM_IMAGE;
    switch (value - V_PROP) {
    case P_URL:
        minihtml_set_text(&it->url, text);
        if (image) minihtml_fetch_image(page, it, text, MINIHTML_IMAGE_ITEM);
        break;
    // For an image href is a source just like url, so either one starts a fetch.
    case P_HREF:
        minihtml_set_text(&it->href, text);
        if (image) minihtml_fetch_image(page, it, text, MINIHTML_IMAGE_ITEM);
        break;
    // Nothing is stored here: only images have a picture for the selected state.
    case P_SELECT_URL:
        if (image) minihtml_fetch_image(page, it, text, MINIHTML_IMAGE_ITEM_SELECTED);
        break;
    case P_CID:
        minihtml_set_text(&it->cid, text);
        break;
    case P_FILENAME:
        minihtml_set_text(&it->file_name, text);
        break;
    case P_TEXT:
        kx_ui_mem_free(it->text);
        it->text = to_gbk(text);
        break;
    default:
        break;
    }
}

// Nothing is left to close: nesting comes from the parent node and value that each element
// receives, not from a stack kept here.
void minihtml_on_end(void *, void *, i32) {}

i32 minihtml_parse_into(minihtml_page *page, const char *path) {
    // The callbacks build into page->current, so without it there is nothing to parse into; this
    // returns the same 1 as a parser that cannot be made.
    if (page == nullptr || page->current == nullptr || page->reader == nullptr) return 1;
    i32 rc = minihtml_parse_file(page->reader, path, page, minihtml_on_element, minihtml_on_end,
                                 minihtml_on_attribute, minihtml_on_text);
    if (rc == 2) minihtml_doc_clear(page->current); // a refused page shows nothing of itself
    return rc;
}
