// Ordered sets and maps: red-black trees of caller-owned element pointers.
//
// kx_set orders elements with a three-way comparator. kx_map is a set of pooled
// {key, value} pairs ordered by the map's key comparator. Neither owns the
// elements, keys or values it holds; tree nodes (one slab shared by all sets and
// maps) and pairs (one slab shared by all maps) belong to the container.
//
// The nil node embedded in each set is the tree's header and end marker: its
// element is null, nil.left is the leftmost node, nil.parent the root and
// nil.right the rightmost node (all three the nil node itself when the set is
// empty). Links that lead nowhere point to the nil node. A walk:
//
//     for (kx_set_node *n = set.nil.left; n != &set.nil; n = kx_set_next(&set, n))
//         use(n->element);                    // for a map: (kx_pair *)n->element
//
// Concurrency: a tree is not locked; a set or map belongs to one thread or is
// guarded by its owner. The one map lock is shared by every map of the program
// and held while a map operation compares keys (insert, find, the search step of
// erase); erasing by node and clearing take no lock. Bare set operations take no
// lock. The slabs are guarded by the allocator lock.
#pragma once

#include <cstdint>

#include "base/kx_types.h"

// Three-way comparison: negative, 0 or positive.
typedef i32 (*kx_compare_fn)(const void *a, const void *b);

enum : u32 { KX_BLACK = 0, KX_RED = 1 };

struct kx_set_node {
    void *element;
    kx_set_node *left;
    kx_set_node *parent;
    kx_set_node *right;
    u32 color; // KX_RED or KX_BLACK
};

struct kx_set {
    u32 count;
    kx_compare_fn compare; // called as (a, b) on elements; for find as (key, element)
    kx_set_node nil;
};

struct kx_pair {
    void *key;
    void *value;
};

// A set of kx_pair elements whose comparator is kx_map_pair_compare.
struct kx_map {
    kx_set set;
    kx_compare_fn key_compare; // called as (key a, key b)
};

// Tree-node slab shared by every set and map (created once; -1 from the
// functions that need a node until it exists).
i32 kx_set_pool_init();
i32 kx_set_pool_uninit();
// Pair slab, then the map lock (nothing when the slab exists); uninit deletes the
// lock and destroys the slab. Map operations return -1 until both exist.
i32 kx_map_pool_init();
i32 kx_map_pool_uninit();

i32 kx_set_init(kx_set *set, kx_compare_fn compare);
// MAP_DUPLICATE_KEY (nothing allocated) when an equal element is present.
i32 kx_set_insert(kx_set *set, void *element);
// The node whose element compares equal to key, else &set->nil; always 0.
i32 kx_set_find_node(kx_set *set, const void *key, kx_set_node **node);
// That node's element, or null; always 0.
i32 kx_set_find(kx_set *set, const void *key, void **element);
// Unlinks, rebalances and frees node (not its element); INVALID_ITERATOR for nil.
// Every other node keeps its element, so iterators on them stay valid.
i32 kx_set_erase_node(kx_set *set, kx_set_node *node);
// MAP_KEY_NOT_FOUND when no element compares equal to key.
i32 kx_set_erase(kx_set *set, const void *key);
// Frees every node (not the elements); the set is empty afterwards.
i32 kx_set_clear(kx_set *set);
// In-order successor (nil after the last) and predecessor (nil before the
// first). From nil, next gives the first node and prev the last.
kx_set_node *kx_set_next(const kx_set *set, const kx_set_node *node);
kx_set_node *kx_set_prev(const kx_set *set, const kx_set_node *node);
// The two rebalancing steps. insert_fixup: after a red node has been linked in
// (leftmost and rightmost already updated). erase_fixup: unlinks node from the
// tree, keeping root, leftmost and rightmost right, and rebalances; it neither
// frees the node nor changes the count.
i32 kx_set_insert_fixup(kx_set *set, kx_set_node *node);
i32 kx_set_erase_fixup(kx_set *set, kx_set_node *node);

i32 kx_map_init(kx_map *map, kx_compare_fn key_compare);
// Copies *pair into a pooled pair and inserts it; MAP_DUPLICATE_KEY when the
// key exists (the map and the key's value are unchanged). Takes the map lock.
i32 kx_map_insert(kx_map *map, const kx_pair *pair);
// The value stored for key, or null when absent; 0. Takes the map lock.
i32 kx_map_find(kx_map *map, const void *key, void **value);
// The tree node of key (its element is the kx_pair), or &map->set.nil. Takes the map lock.
i32 kx_map_find_node(kx_map *map, const void *key, kx_set_node **node);
// Removes the entry and frees node and pair; MAP_KEY_NOT_FOUND when absent.
// Takes the map lock for the search only.
i32 kx_map_erase(kx_map *map, const void *key);
// Removes node and frees it and its pair; INVALID_ITERATOR for nil. No lock.
i32 kx_map_erase_node(kx_map *map, kx_set_node *node);
// Frees every node and pair; the map is empty afterwards. No lock.
i32 kx_map_clear(kx_map *map);

// The comparator of every map's set: the key comparator of the map operation in
// progress, applied to (a->key, b->key). It reads the process-wide slot that the
// map operations fill under the map lock; outside such a section it returns 0.
// The map operations themselves compare with the comparator each map carries.
i32 kx_map_pair_compare(const void *a, const void *b);
// Key comparator for keys that point to records led by a signed 32-bit id.
i32 kx_compare_first_word(const void *a, const void *b);
// Keys that are unsigned 32-bit numbers carried in the key pointer itself
// (kx_u32_key), compared as numbers.
i32 kx_compare_u32_key(const void *a, const void *b);
inline void *kx_u32_key(u32 v) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}
