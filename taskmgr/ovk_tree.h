// The tree of named nodes the user interface files its categories in: each node
// has an id, an ordered list of children, an opaque data blob and a name of up
// to 255 bytes; the root (id 1) always exists.
//
// Task-manager thread only: the ovk_tree_* API functions post their calls here.
// Nodes and name buffers come from two pools; the tree owns every node but the
// root, which is static. Every change is appended to or rewritten in the tree
// store (ovk_tree_store) at once for a new node, by the flush on the tick for
// changed ones.
#pragma once

#include "base/kx_types.h"

enum : i32 {
    INVALID_NODE_ID = 103425,
    INVALID_PARENT_ID = 103426,
    INVALID_CHILD = 103427,
    CHILD_NOT_EMPTY = 103428,
    NAME_TOO_LONG = 103429,
};

enum : u32 {
    OVK_TREE_ROOT_ID = 1,
    OVK_TREE_NAME_SIZE = 256,
    // dirty bits
    OVK_TREE_D_PARENT = 0x1,
    OVK_TREE_D_PREV = 0x2,
    OVK_TREE_D_NEXT = 0x4,
    OVK_TREE_D_FIRST = 0x8,
    OVK_TREE_D_LAST = 0x10,
    OVK_TREE_D_COUNT = 0x20,
    OVK_TREE_D_DATA = 0x40,
    OVK_TREE_D_NAME = 0x80,
    OVK_TREE_D_LINKS = 0x3F,
    OVK_TREE_D_SIZE = 0x1000, // data or name length changed: the record is appended anew
};

struct ovk_tree_node {
    u32 id;
    u32 dirty;
    ovk_tree_node *parent;
    ovk_tree_node *prev;
    ovk_tree_node *next;
    ovk_tree_node *first_child;
    ovk_tree_node *last_child;
    u32 child_count;
    u32 data_len;
    u8 *data;
    u32 name_len;
    char *name; // OVK_TREE_NAME_SIZE bytes: the name, then zeros; null without one
    u32 store_offset; // 0 while not stored
    // While loading only: the link ids the stored record holds (parent,
    // previous, next, first child, last child).
    u32 stored[5];
};

// ---- module (init, load, tick, unload, uninit of the task manager) ----
i32 ovk_tree_module_init();
i32 ovk_tree_init();
i32 ovk_tree_module_load();
void ovk_tree_on_tick();
void ovk_tree_store_maintain();
void ovk_tree_module_unload();
void ovk_tree_module_uninit();
// Writes every changed node to the store (nothing unless a change is pending).
i32 ovk_tree_flush();

// ---- handlers ----
i32 ovk_tree_on_create_node(u32 parent_id, const void *data, u32 data_len, u32 *node_id);
i32 ovk_tree_on_delete_node(u32 id);
i32 ovk_tree_on_move_node_up(u32 id, u32 steps);
i32 ovk_tree_on_get_children(u32 id, u32 *ids, u32 *count);
i32 ovk_tree_on_get_node_data(u32 id, void *buf, u32 *len);
i32 ovk_tree_on_set_node_data(u32 id, const void *data, u32 len);
i32 ovk_tree_on_get_node_name(u32 id, char *buf);
i32 ovk_tree_on_set_node_name(u32 id, const char *name, u32 len);
i32 ovk_tree_on_find_node_by_data(u32 start_id, const void *data, u32 len, u32 *found);

// ---- for the store ----
ovk_tree_node *ovk_tree_find(u32 id);
u32 ovk_tree_node_count(); // root included
// Calls fn for every node in id order, root first; stops at a non-zero result.
i32 ovk_tree_each(i32 (*fn)(ovk_tree_node *node, void *user), void *user);

// Test seam: the store's path instead of the setting (null or "" restores it).
void ovk_tree_set_store_path(const char *path);
