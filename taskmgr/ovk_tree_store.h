// The tree store "ovk_tree_store.dat": a 12-byte head {i16 0, i16 version 1,
// i32 0, u32 node-id counter}, then one record per node, little-endian:
// {i16 valid, u16 CRC-16/X-25, u32 length, u32 id, u32 parent, previous, next,
// first child and last child ids, u32 child count, u32 data length, u32 name
// length} (44 bytes), the data, the name. A record is appended when its node is
// made, rewritten in place when links, data or name change at the same lengths,
// appended anew (then the old one marked deleted) when a length changes.
//
// Task-manager thread only. The file is opened lazily and closed after 600000 ms
// without access. A store replaced whole (a new one, a compaction, the repair
// after a failed check) is written as one image: ".tmp", synced, moved over the
// store. A crash between an append and the mark leaves two live records of one
// id; the load keeps the later one.
#pragma once

#include "base/kx_types.h"

struct ovk_tree_node;

enum : u32 {
    OVK_TREE_STORE_HEAD = 12,
    OVK_TREE_RECORD_HEAD = 44,
    OVK_TREE_STORE_IDLE_MS = 600000,
    OVK_TREE_COMPACT_IDLE_MS = 300000,
    OVK_TREE_COMPACT_DELETED = 50,
    OVK_TREE_CHECK_EVERY = 14,
};

#define OVK_TREE_STORE_NAME "ovk_tree_store.dat"
#define OVK_KEY_TREE_STORE_FILE "system.tree_store_file"

// One stored record as the load's walk reads it.
struct ovk_tree_image {
    u32 offset;
    u32 id;
    u32 links[5]; // parent, previous, next, first child, last child
    u32 child_count;
    u32 data_len;
    u8 *data; // kx_malloc'd, null when data_len is 0; the taker frees it
    u32 name_len;
    char name[256];
};

// Opens the store at path, setting aside (".old") one that is not a store and
// making a new one (counter 1) when there is none.
i32 ovk_tree_store_open(const char *path);
i32 ovk_tree_store_read_counter(u32 *out);
i32 ovk_tree_store_write_counter(u32 value);
i32 ovk_tree_store_append(ovk_tree_node *node);
i32 ovk_tree_store_delete_record(ovk_tree_node *node);
i32 ovk_tree_store_update(ovk_tree_node *node);
// The load's walk from the first record: 1 and the next live record, 0 at the
// end (which also sets the append position), or an error.
void ovk_tree_store_walk_start();
i32 ovk_tree_store_next_record(ovk_tree_image *out);
// Marks the record at offset deleted when it is live and holds id.
i32 ovk_tree_store_delete_at(u32 offset, u32 id);
// Every 14th call: the stored records against the tree; 103425 when they differ.
i32 ovk_tree_store_check(u32 nodes_in_map);
// Writes the whole tree (counter and every node) as a new image of the store.
i32 ovk_tree_store_rewrite(u32 counter);
bool ovk_tree_store_compaction_due();
i32 ovk_tree_store_close_idle(bool force);
