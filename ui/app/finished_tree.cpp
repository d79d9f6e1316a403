/*
 * Shows finished downloads as a tree of category nodes with task leaves, and keeps the music among
 * them in the playlist. The task manager's store holds the structure, and the widgets carry a
 * store id in their user data, so painting and opening go from widget to store node to task id to
 * task info. Building fills the store first and makes the widgets from it; adding and forgetting a
 * task change the store before the widgets. The playlist and the player page must exist before the
 * tree is built, or its music gets no rows.
 */
#include "ui/app/finished_tree.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/kx_codepage.h"
#include "base/kx_mem.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_text.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/downloading_list.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/os_services.h"
#include "ui/app/player/player_page.h"
#include "ui/app/player_host.h"
#include "ui/app/task_details.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/font_engine.h"
#include "ui/toolkit/list_widget.h"
#include "ui/toolkit/tree_widget.h"
#include "ui/toolkit/ui_event.h"
#include "ui/toolkit/window.h"

namespace {

enum : u32 {
    TREE_TAG = 27,
    TREE_STYLE = 0x3100,
    EXTENSION_MAX = 31,
    KEY_ACTION = 14,
    CATEGORY_TEXT_SIZE = 1024,
};

// Indexed by the FILE_CATEGORY_ numbers. finished_tree_categories writes these into store nodes
// that have no name yet, and the tree paints the stored name, so a changed text here does not
// reach a node already named.
const char *const CATEGORY_NAMES[FILE_CATEGORY_COUNT] = {"最近下载", "影视", "音乐", "书籍", "软件", "其它"};

struct category_row {
    i32 category;
    const char *extensions[20];
};
const category_row CATEGORY_TABLE[] = {
    {FILE_CATEGORY_VIDEO, {"3gp", "mp4", "rmvb", "rm", "avi", "wmv", "mov", "asf", "mpeg", "mpg", "kv", "flv",
                           "swf", "3g2", "dat", "m4v", "asx", "dv", "ram"}},
    {FILE_CATEGORY_MUSIC, {"mp3", "wma", "mid", "mmf", "wav", "wmp", "aac", "ape", "aiff"}},
    {FILE_CATEGORY_BOOK, {"txt", "umd", "chm", "pdf", "ppt", "excel", "doc", "html"}},
    {FILE_CATEGORY_SOFTWARE, {"sis", "sisx", "jar", "cab", "exe", "rpm", "jad", "mrp", "zip", "rar", "nes", "mgz"}},
};

struct app_ui_state &ui() { return *app_ui_state(); }

// The store's node widgets of the six categories, in order.
widget *category_widgets[FILE_CATEGORY_COUNT] = {};

// Byte by byte, so the stored form does not depend on the machine's byte order: task 300 (0x12C)
// becomes 2C 01 00 00. finished_tree_forget_task searches for these exact bytes, so a task node
// must be written in this form.
void put_u32(u8 *p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
u32 get_u32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

u32 node_of(const widget *w) { return (u32)(uintptr_t)w->user_data; }

// The task id a task node holds; 0 when it cannot be read.
u32 task_of_node(u32 node) {
    u8 data[4] = {0};
    u32 len = sizeof data;
    // len goes in as the room in data and comes back as the stored size; anything but four bytes
    // is no task id.
    if (ovk_tree_get_node_data(node, data, &len) != 0 || len != 4) return 0;
    return get_u32(data);
}

void draw(gfx_image *s, const char *text, const gfx_rect &r) {
    gfx_rect at = r;
    if (text != nullptr && ui().styles[TEXT_STYLE_1_BLACK] != nullptr)
        gfx_draw_text(s, ui().styles[TEXT_STYLE_1_BLACK], text, (i32)std::strlen(text), &at);
}

void draw_image(gfx_image *s, i32 slot, const gfx_rect &r) {
    const gfx_image *image = ui().skin[slot];
    gfx_rect at = r;
    if (image != nullptr) gfx_blit(s, image, &at, nullptr, 255, 6);
}

void tile(gfx_image *s, i32 slot, const widget *w) {
    const gfx_image *image = ui().skin[slot];
    gfx_rect at{0, 0, w->width, w->height};
    if (image != nullptr) gfx_blit_tiled(s, image, &at, nullptr, 255, 6);
}

// Makes the widget for a task node already in the store and hangs it under its category; null when
// that fails. A newly finished task is inserted first, while the build adds leaves in the store's
// order.
widget *make_leaf(widget *category, u32 node, bool first) {
    gfx_rect r = layout_rect(27);
    widget *leaf = widget_create(0, &ui().finished_tree->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
    if (leaf == nullptr) return nullptr;
    widget_set_layout_handler(leaf, layout_rect_node_width);
    widget_set_paint_handler(leaf, finished_leaf_paint);
    leaf->user_data = (void *)(uintptr_t)node;
    i32 rc = first ? tree_insert_node(ui().finished_tree, category, leaf, -1)
                   : tree_add_node(ui().finished_tree, category, leaf);
    if (rc != 0) {
        widget_destroy(leaf);
        return nullptr;
    }
    ui_event_connect(leaf, UI_EV_CLICK, nullptr, finished_leaf_on_activate, 0);
    widget_bind_key(leaf, UI_EV_KEY_DOWN, 0, KEY_ACTION, leaf, UI_EV_CLICK);
    return leaf;
}

// Children of a store node; the store's error, or 0 with the ids it gave.
i32 children_of(u32 node, std::vector<u32> *ids) {
    ids->clear();
    for (int attempt = 0; attempt < 8; attempt++) {
        u32 count = 0;
        int rc = ovk_tree_get_children(node, nullptr, &count);
        if (rc != 0 && rc != NOT_ENOUGH_BUFFER) return rc;
        if (count == 0) return 0;
        // Four spare places absorb nodes added between the count and the read: for a count of 3
        // the buffer holds 7, and only an eighth node would bring NOT_ENOUGH_BUFFER and another
        // round.
        ids->assign(count + 4, 0);
        u32 got = (u32)ids->size();
        rc = ovk_tree_get_children(node, ids->data(), &got);
        if (rc == NOT_ENOUGH_BUFFER) continue;
        if (rc != 0) return rc;
        // The spare zeros must go, or callers would take them for node ids.
        ids->resize(got < ids->size() ? got : ids->size());
        return 0;
    }
    return NOT_ENOUGH_BUFFER;
}


} // namespace

// Takes the text after the last dot, trims blanks and looks it up ignoring case: "Song.MP3 " gives
// "MP3" and so music, while "a.tar.gz" gives "gz" and falls to FILE_CATEGORY_OTHER, as do a null
// name and one without a dot. It never returns FILE_CATEGORY_RECENT.
i32 file_category(const char *name) {
    if (name == nullptr) return FILE_CATEGORY_OTHER;
    const char *dot = std::strrchr(name, '.');
    if (dot == nullptr) return FILE_CATEGORY_OTHER;
    size_t len = std::strlen(dot + 1);
    std::string ext(dot + 1, len < (size_t)EXTENSION_MAX ? len : (size_t)EXTENSION_MAX);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!ext.empty() && blank(ext.back())) ext.pop_back();
    size_t lead = 0;
    while (lead < ext.size() && blank(ext[lead])) lead++;
    ext.erase(0, lead);
    for (const category_row &row : CATEGORY_TABLE)
        for (const char *e : row.extensions)
            if (e != nullptr && strcasecmp(e, ext.c_str()) == 0) return row.category;
    return FILE_CATEGORY_OTHER;
}

const char *file_category_name(i32 category) {
    return category >= 0 && category < FILE_CATEGORY_COUNT ? CATEGORY_NAMES[category] : "";
}

// A category is known by its place among the root's children, not by its name or data, so the
// first six must stay in this order. With four children present the loop below makes two more;
// children after the sixth are ignored.
i32 finished_tree_categories(u32 ids[FILE_CATEGORY_COUNT]) {
    std::vector<u32> got;
    i32 rc = children_of(TREE_STORE_ROOT, &got);
    if (rc != 0) return rc;
    // A start ended between two creations leaves some missing: they are
    // made now, in order, and named.
    for (size_t i = got.size(); i < FILE_CATEGORY_COUNT; i++) {
        u32 node = 0;
        rc = ovk_tree_create_node(TREE_STORE_ROOT, nullptr, 0, &node);
        if (rc != 0) return rc;
        got.push_back(node);
    }
    for (i32 c = 0; c < FILE_CATEGORY_COUNT; c++) {
        ids[c] = got[(size_t)c];
        const char *stored = ovk_tree_get_node_name(ids[c]);
        if (stored != nullptr && stored[0] != '\0') continue;
        char gbk[32];
        u32 len = app_gbk(CATEGORY_NAMES[c], gbk, sizeof gbk);
        rc = ovk_tree_set_node_name(ids[c], gbk, len + 1);
        if (rc != 0) return rc;
    }
    return 0;
}

// Works in three passes: category nodes, then missing task nodes, then widgets. The widget pass
// reads the store again, so tasks filed just before get leaves too. An error part way returns at
// once and leaves what was built so far in place.
i32 finished_tree_build() {
    u32 cats[FILE_CATEGORY_COUNT];
    i32 rc = finished_tree_categories(cats);
    if (rc != 0) return rc;
    // Finished tasks the store does not hold (their filing failed, or the
    // program ended before it heard they finished) are filed under their
    // category and under "最近下载" when the counts differ.
    std::vector<u32> finished, recent;
    // Each finished task belongs under "最近下载" once, so its child count stands for the number
    // filed. If either list cannot be read, the filing is skipped and the build goes on with the
    // store as it is.
    if (task_id_list(OVK_TASK_SUCCESS, &finished) == 0 && children_of(cats[0], &recent) == 0 &&
        finished.size() != recent.size()) {
        for (u32 id : finished) {
            ovk_task_info info{};
            if (ovk_get_task_info(id, &info) != 0) continue;
            i32 c = info.type == OVK_TASK_TYPE_BT ? FILE_CATEGORY_OTHER : file_category(info.file_name);
            u8 data[4];
            put_u32(data, id);
            for (i32 under : {c, (i32)FILE_CATEGORY_RECENT}) {
                // The two places are tested one by one, so a task filed under only one of them
                // gets just the other node and no duplicate.
                if (ovk_tree_find_node_by_data(cats[under], data, 4) != 0) continue;
                u32 node = 0;
                ovk_tree_create_node(cats[under], data, 4, &node);
            }
        }
    }
    struct app_ui_state &s = ui();
    gfx_rect r = layout_rect(1);
    tree_widget *tree = tree_create(TREE_TAG, &s.main_window->w, &r, 0, TREE_STYLE);
    s.finished_tree = tree;
    if (tree == nullptr) return 1;
    widget_set_layout_handler(&tree->w, layout_rect_copy<1>);
    tree->bar_width = app_size_config_get()->scrollbar_width;
    tree_set_indent(tree, 0);
    for (i32 c = 0; c < FILE_CATEGORY_COUNT; c++) {
        u8 zero[4] = {0};
        // Four zero bytes read as task id 0, which finished_tree_selected_task takes as no task.
        ovk_tree_set_node_data(cats[c], zero, 4);
        gfx_rect nr = layout_rect(27);
        widget *node = widget_create(0, &tree->w, &nr, 1, 0, WIDGET_KIND_CONTAINER);
        category_widgets[c] = node;
        if (node == nullptr) return 1;
        widget_set_layout_handler(node, layout_rect_node_width);
        widget_set_paint_handler(node, finished_category_paint);
        node->user_data = (void *)(uintptr_t)cats[c];
        if (tree_add_node(tree, &tree->w, node) != 0) return 1;
        std::vector<u32> kids;
        rc = children_of(cats[c], &kids);
        if (rc != 0) return rc;
        for (u32 kid : kids) {
            ovk_task_info info{};
            if (ovk_get_task_info(task_of_node(kid), &info) != 0) {
                ovk_tree_delete_node(kid); // the task is gone
                continue;
            }
            make_leaf(node, kid, false);
            // A music task also has a leaf under "最近下载"; adding its path only here gives it one
            // playlist row instead of two. Torrents are filed under FILE_CATEGORY_OTHER, so their
            // files are added on that pass and left out on the recent one.
            if (c == FILE_CATEGORY_MUSIC) {
                char path[APP_PATH_SIZE];
                if (task_full_path(&info, path) == 0) playlist_add_file(path);
            }
            if (info.type == OVK_TASK_TYPE_BT && c != FILE_CATEGORY_RECENT) playlist_add_bt_files(&info);
        }
    }
    return 0;
}

// Creates the store node, moves it up and mirrors it with a leaf put first. Without a built tree
// only the store changes, and finished_tree_build makes the leaf later. It does not look for an
// existing node, so call it once per task and category.
i32 finished_tree_add_task(i32 category, u32 task_id) {
    if (category < 0 || category >= FILE_CATEGORY_COUNT) return 1;
    u32 cats[FILE_CATEGORY_COUNT];
    i32 rc = finished_tree_categories(cats);
    if (rc != 0) return rc;
    u8 data[4];
    put_u32(data, task_id);
    u32 node = 0;
    rc = ovk_tree_create_node(cats[category], data, 4, &node);
    if (rc != 0) return rc;
    ovk_tree_move_node_up(node, 0xFFFFFFFFu);
    if (ui().finished_tree != nullptr && category_widgets[category] != nullptr) {
        make_leaf(category_widgets[category], node, true);
        widget_invalidate(&ui().finished_tree->w);
    }
    return 0;
}

// A torrent goes to FILE_CATEGORY_OTHER whatever its name ends in. When the first filing fails the
// second is not tried.
i32 finished_tree_file_task(const ovk_task_info *info) {
    if (info == nullptr) return 1;
    i32 c = info->type == OVK_TASK_TYPE_BT ? FILE_CATEGORY_OTHER : file_category(info->file_name);
    i32 rc = finished_tree_add_task(c, info->id);
    if (rc != 0) return rc;
    return finished_tree_add_task(FILE_CATEGORY_RECENT, info->id);
}

// The result is 1 or 0, not an error code. Category nodes are ruled out by comparing widgets
// before the store is asked.
i32 finished_tree_selected_task(ovk_task_info *out) {
    tree_widget *tree = ui().finished_tree;
    widget *sel = tree != nullptr ? tree_get_selected(tree) : nullptr;
    if (sel == nullptr || out == nullptr) return 0;
    for (widget *c : category_widgets)
        if (c == sel) return 0;
    u32 id = task_of_node(node_of(sel));
    return id != 0 && ovk_get_task_info(id, out) == 0 ? 1 : 0;
}

i32 finished_leaf_on_activate(widget *leaf, i32, void *, i32 *handled) {
    *handled = 1;
    if (!leaf->highlighted) return 0;
    return finished_open_selected();
}

i32 finished_open_selected() {
    ovk_task_info info{};
    if (!finished_tree_selected_task(&info)) return 1;
    char path[APP_PATH_SIZE];
    if (task_full_path(&info, path) != 0) return 1;
    // Music plays in the player, a torrent shows its details, everything
    // else opens through the shell.
    if (file_category(info.file_name) == FILE_CATEGORY_MUSIC) {
        player_page_show();
        player_control(player_host_page(), PLAYER_CMD_PLAY_PATH, (intptr_t)path);
        return 0;
    }
    if (info.type == OVK_TASK_TYPE_BT) return bt_details_open(&info) != nullptr ? 0 : 1;
    return os_open_file_for_user(path);
}

// Three leaves under music show as "音乐(3)". The count is taken at paint time, so a new leaf needs
// only an invalidate. The band is tiled first because the mark and the text lie on top.
void finished_category_paint(widget *node, gfx_image *s, const gfx_rect *) {
    tree_widget *tree = ui().finished_tree;
    const char *name = ovk_tree_get_node_name(node_of(node));
    char text[CATEGORY_TEXT_SIZE];
    // A node without a name shows an empty one.
    std::snprintf(text, sizeof text, "%s(%d)", name != nullptr ? name : "", tree_child_count(tree, node));
    if (node->has_focus || node->highlighted) tile(s, SKIN_TREE_CLASS_SELECT, node);
    draw_image(s, tree_is_expanded(tree, node) ? SKIN_TREE_CLASS_POINT_SELECT : SKIN_TREE_CLASS_POINT,
               layout_rect(28));
    draw(s, text, gfx_rect{3, 0, node->width, node->height});
}

void finished_leaf_paint(widget *leaf, gfx_image *s, const gfx_rect *) {
    ovk_task_info info{};
    if (ovk_get_task_info(task_of_node(node_of(leaf)), &info) != 0) return;
    if (leaf->has_focus || leaf->highlighted) tile(s, SKIN_TREE_NODE_SELECT, leaf);
    if (info.type == OVK_TASK_TYPE_BT) {
        char gbk[256];
        u32 len = 255;
        const char *shown = info.file_name;
        // A torrent's name is converted from UTF-8 to GBK for drawing; when that fails the raw
        // name is drawn. len enters as 255 so the 256-byte buffer keeps room for the terminator.
        if (kx_utf8_to_gbk(info.file_name, (u32)std::strlen(info.file_name), gbk, &len) == 0) {
            gbk[len < 255 ? len : 255] = '\0';
            shown = gbk;
        }
        draw(s, shown, layout_rect(18));
    } else {
        draw(s, info.file_name, gfx_rect{5, 0, leaf->width, leaf->height});
    }
    if (file_category(info.file_name) == FILE_CATEGORY_MUSIC) draw_image(s, SKIN_NOTICE_PLAY, layout_rect(28));
}

// ---- playlist ----

i32 playlist_add_file(const char *path) {
    if (path == nullptr) return 1;
    // '/' becomes '\', and a doubled separator one.
    std::string p;
    // "E:/Music//a.mp3" becomes "E:\Music\a.mp3". One spelling per file matters because
    // playlist_remove_file compares whole strings.
    for (const char *c = path; *c != '\0'; c++) {
        char ch = *c == '/' ? '\\' : *c;
        if (ch == '\\' && !p.empty() && p.back() == '\\') continue;
        p += ch;
    }
    // The limit leaves room for the terminator, so a listed path fits a buffer of APP_PATH_SIZE
    // bytes. Files that are not music end here, so callers may offer every file of a torrent.
    if (file_category(p.c_str()) != FILE_CATEGORY_MUSIC || p.size() >= APP_PATH_SIZE) return 1;
    list_widget *list = ui().playlist;
    player_page *page = player_host_page();
    if (list == nullptr || page == nullptr) return 1;
    gfx_rect r = layout_rect(29);
    widget *row = widget_create(PLAYLIST_ROW_TAG, &list->w, &r, 1, 0, WIDGET_KIND_CONTAINER);
    widget *cell = row != nullptr ? widget_create(0, row, &r, 1, 0, WIDGET_KIND_CONTAINER) : nullptr;
    if (cell == nullptr) {
        widget_destroy(row);
        return 1;
    }
    widget_set_layout_handler(row, layout_rect_parent_width);
    widget_set_layout_handler(cell, layout_rect_parent_width);
    widget_set_focusable(cell, 0);
    widget_set_paint_handler(cell, player_playlist_row_paint);
    ui_event_connect(cell, UI_EV_CLICK, nullptr, playlist_row_on_activate, 0);
    if (list_add_row(list, row) != 0) {
        widget_destroy(row);
        return 1;
    }
    // The row and the player's order stay in step: the entry joins the order
    // only once its row is in the list.
    cell->user_data = player_add_path(page, p.c_str());
    widget_bind_key(row, UI_EV_KEY_DOWN, 0, KEY_ACTION, cell, UI_EV_CLICK);
    return 0;
}

i32 playlist_row_count() { return list_row_count(ui().playlist); }

// The entry hangs on the cell, not on the row, and the text lasts only as long as the player's
// entry.
const char *playlist_path(i32 index) {
    widget *cell = list_get_cell(ui().playlist, index, 0);
    return cell != nullptr ? player_entry_path(static_cast<const player_entry *>(cell->user_data)) : nullptr;
}

i32 playlist_remove_file(const char *path) {
    if (path == nullptr) return 1;
    player_page *page = player_host_page();
    for (i32 i = 0; i < playlist_row_count(); i++) {
        const char *p = playlist_path(i);
        // The exact path: a prefix could name another file.
        if (p == nullptr || std::strcmp(p, path) != 0) continue;
        std::string gone = p; // the entry may be freed with its last row
        // Asked before anything is removed, since afterwards index i no longer means this file. A
        // playing file is stopped first, and playback is asked for again once both the row and the
        // player's entry are gone.
        bool playing = player_is_playing_index(page, i) == 1;
        if (playing) player_control(page, PLAYER_CMD_STOP, 0);
        list_remove_row(ui().playlist, list_get_row(ui().playlist, i));
        player_remove_path(page, gone.c_str(), i);
        if (playing) player_control(page, PLAYER_CMD_PLAY, -1);
        return 0;
    }
    return 1;
}

// Offers each valid file of a torrent to playlist_add_file, which keeps only music; its result is
// not looked at, so one refused file does not stop the rest.
i32 playlist_add_bt_files(const ovk_task_info *info) {
    if (info == nullptr || info->type != OVK_TASK_TYPE_BT) return 1;
    const char *seed = ovk_get_task_seed_path(info->id);
    if (seed == nullptr) return 1;
    std::string seed_path = seed;
    ovk_torrent_seed_info *torrent = nullptr;
    if (ovk_get_torrent_info(seed_path.c_str(), 2, &torrent) != 0 || torrent == nullptr) return 1;
    for (u32 j = 0; j < info->bt_file_count && j < torrent->file_count; j++) {
        ovk_bt_sub_file_info sub{};
        if (ovk_get_bt_sub_file_info(info->id, j, &sub) != 0 || sub.valid != 1) continue;
        const ovk_torrent_file_info &f = torrent->files[j];
        char name[256] = {0};
        u32 len = 255;
        if (f.name != nullptr && kx_utf8_to_gbk(f.name, f.name_len, name, &len) == 0) name[len < 255 ? len : 255] = 0;
        if (std::strstr(name, "_____padding_file_") != nullptr) continue;
        char path[APP_PATH_SIZE];
        if (bt_sub_file_path(info, &f, path) == 0) playlist_add_file(path);
    }
    ovk_release_torrent_info(torrent);
    return 0;
}

// Removes the task from store, tree and playlist. path is used only for single files and may be
// null; a torrent's files come from its seed, so the seed path must still be readable when this is
// called.
i32 finished_tree_forget_task(const ovk_task_info *info, const char *path) {
    if (info == nullptr) return 1;
    tree_widget *tree = ui().finished_tree;
    u8 data[4];
    put_u32(data, info->id);
    // A task normally has two nodes, under its category and under "最近下载"; each round removes one,
    // until the store finds none.
    for (;;) {
        u32 node = ovk_tree_find_node_by_data(TREE_STORE_ROOT, data, 4);
        if (node == 0) break;
        widget *leaf = nullptr;
        for (widget *c : category_widgets) {
            for (i32 i = 0; c != nullptr && tree != nullptr && leaf == nullptr; i++) {
                widget *w = tree_get_child(tree, c, i);
                if (w == nullptr) break;
                if (node_of(w) == node) leaf = w;
            }
            if (leaf != nullptr) break;
        }
        // Going on after a failure would find the same node again without end. The store node goes
        // before its leaf, so a refused deletion leaves the two in step.
        if (leaf == nullptr || ovk_tree_delete_node(node) != 0) break;
        tree_remove_node(tree, leaf);
    }
    if (info->type == OVK_TASK_TYPE_BT) {
        const char *seed = ovk_get_task_seed_path(info->id);
        ovk_torrent_seed_info *torrent = nullptr;
        if (seed != nullptr && ovk_get_torrent_info(std::string(seed).c_str(), 2, &torrent) == 0 && torrent != nullptr) {
            for (u32 j = 0; j < info->bt_file_count && j < torrent->file_count; j++) {
                char sub[APP_PATH_SIZE];
                if (bt_sub_file_path(info, &torrent->files[j], sub) == 0) playlist_remove_file(sub);
            }
            ovk_release_torrent_info(torrent);
        }
    } else if (path != nullptr && file_category(path) == FILE_CATEGORY_MUSIC) {
        playlist_remove_file(path);
    }
    if (tree != nullptr) widget_invalidate(&tree->w);
    return 0;
}
