#include "base/kx_map.h"

#include "base/kx_mem.h"

#include <atomic>
#include <mutex>

namespace {

constexpr u32 SET_NODES = 2048;
constexpr u32 MAP_PAIRS = 1024;

kx_slab *g_set_nodes = nullptr;
kx_slab *g_map_pairs = nullptr;
std::recursive_mutex *g_map_lock = nullptr;
// The key comparator of the map operation in progress (under the map lock).
std::atomic<kx_compare_fn> g_key_compare_slot{nullptr};

kx_set_node *nil_of(kx_set *set) {
    return &set->nil;
}
kx_set_node *&root_of(kx_set *set) {
    return set->nil.parent;
}

kx_set_node *minimum(const kx_set *set, kx_set_node *x) {
    while (x->left != &set->nil)
        x = x->left;
    return x;
}

kx_set_node *maximum(const kx_set *set, kx_set_node *x) {
    while (x->right != &set->nil)
        x = x->right;
    return x;
}

void set_empty(kx_set *set) {
    set->count = 0;
    set->nil.element = nullptr;
    set->nil.left = &set->nil;
    set->nil.parent = &set->nil;
    set->nil.right = &set->nil;
    set->nil.color = KX_BLACK;
}

void rotate_left(kx_set *set, kx_set_node *x) {
    kx_set_node *nil = nil_of(set);
    kx_set_node *y = x->right;
    x->right = y->left;
    if (y->left != nil) y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        root_of(set) = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(kx_set *set, kx_set_node *x) {
    kx_set_node *nil = nil_of(set);
    kx_set_node *y = x->left;
    x->left = y->right;
    if (y->right != nil) y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        root_of(set) = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Puts v where u hangs. The nil node's own links are the header (root,
// leftmost, rightmost), so v's parent is set only when v is a real node.
void transplant(kx_set *set, kx_set_node *u, kx_set_node *v) {
    kx_set_node *nil = nil_of(set);
    if (u->parent == nil)
        root_of(set) = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    if (v != nil) v->parent = u->parent;
}

// Rebalancing after a black node left the tree; x (possibly nil) carries the
// extra black and x_parent is its parent.
void erase_rebalance(kx_set *set, kx_set_node *x, kx_set_node *x_parent) {
    kx_set_node *nil = nil_of(set);
    while (x != root_of(set) && x->color == KX_BLACK) {
        if (x == x_parent->left) {
            kx_set_node *w = x_parent->right;
            if (w->color == KX_RED) {
                w->color = KX_BLACK;
                x_parent->color = KX_RED;
                rotate_left(set, x_parent);
                w = x_parent->right;
            }
            if (w->left->color == KX_BLACK && w->right->color == KX_BLACK) {
                w->color = KX_RED;
                x = x_parent;
                x_parent = x->parent;
            } else {
                if (w->right->color == KX_BLACK) {
                    w->left->color = KX_BLACK;
                    w->color = KX_RED;
                    rotate_right(set, w);
                    w = x_parent->right;
                }
                w->color = x_parent->color;
                x_parent->color = KX_BLACK;
                w->right->color = KX_BLACK;
                rotate_left(set, x_parent);
                x = root_of(set);
                break;
            }
        } else {
            kx_set_node *w = x_parent->left;
            if (w->color == KX_RED) {
                w->color = KX_BLACK;
                x_parent->color = KX_RED;
                rotate_right(set, x_parent);
                w = x_parent->left;
            }
            if (w->right->color == KX_BLACK && w->left->color == KX_BLACK) {
                w->color = KX_RED;
                x = x_parent;
                x_parent = x->parent;
            } else {
                if (w->left->color == KX_BLACK) {
                    w->right->color = KX_BLACK;
                    w->color = KX_RED;
                    rotate_left(set, w);
                    w = x_parent->left;
                }
                w->color = x_parent->color;
                x_parent->color = KX_BLACK;
                w->left->color = KX_BLACK;
                rotate_right(set, x_parent);
                x = root_of(set);
                break;
            }
        }
    }
    if (x != nil) x->color = KX_BLACK;
}

// The node whose element compares equal to key under cmp(key, element), or nil.
template <typename Compare>
kx_set_node *search(kx_set *set, const void *key, Compare cmp) {
    kx_set_node *nil = nil_of(set);
    kx_set_node *x = root_of(set);
    while (x != nil) {
        i32 c = cmp(key, x->element);
        if (c == 0) return x;
        x = c < 0 ? x->left : x->right;
    }
    return nil;
}

// Descends with cmp(element, node's element); an equal element ends with
// MAP_DUPLICATE_KEY before anything is allocated.
template <typename Compare>
i32 insert_with(kx_set *set, void *element, Compare cmp) {
    kx_set_node *nil = nil_of(set);
    kx_set_node *y = nil;
    kx_set_node *x = root_of(set);
    i32 c = 0;
    while (x != nil) {
        y = x;
        c = cmp(element, x->element);
        if (c == 0) return MAP_DUPLICATE_KEY;
        x = c < 0 ? x->left : x->right;
    }
    if (g_set_nodes == nullptr) return -1;
    void *mem = nullptr;
    i32 err = kx_slab_alloc(g_set_nodes, &mem);
    if (err != KX_OK) return err;
    kx_set_node *z = static_cast<kx_set_node *>(mem);
    z->element = element;
    z->left = nil;
    z->right = nil;
    z->parent = y;
    z->color = KX_RED;
    if (y == nil) {
        root_of(set) = z;
        set->nil.left = z;
        set->nil.right = z;
    } else if (c < 0) {
        y->left = z;
        if (y == set->nil.left) set->nil.left = z;
    } else {
        y->right = z;
        if (y == set->nil.right) set->nil.right = z;
    }
    ++set->count;
    kx_set_insert_fixup(set, z);
    return KX_OK;
}

i32 free_node(kx_set_node *node) {
    if (g_set_nodes == nullptr) return -1;
    return kx_slab_free(g_set_nodes, node);
}

i32 free_pair(void *pair) {
    if (g_map_pairs == nullptr) return -1;
    return kx_slab_free(g_map_pairs, pair);
}

// Frees node before its left and then its right subtree; its children are read
// before it goes. The first error stops the walk.
i32 free_subtree(const kx_set *set, kx_set_node *node, bool with_pairs) {
    if (node == &set->nil) return KX_OK;
    kx_set_node *left = node->left;
    kx_set_node *right = node->right;
    void *element = node->element;
    i32 err = free_node(node);
    if (err == KX_OK && with_pairs) err = free_pair(element);
    if (err == KX_OK) err = free_subtree(set, left, with_pairs);
    if (err == KX_OK) err = free_subtree(set, right, with_pairs);
    return err;
}

// A slab error stops the clear; the set is emptied anyway, so that no freed node
// stays reachable (the rest of the nodes are lost rather than reused).
i32 clear_tree(kx_set *set, bool with_pairs) {
    i32 err = free_subtree(set, root_of(set), with_pairs);
    set_empty(set);
    return err;
}

// Key comparison of one map: pairs' keys under the map's own comparator. For a
// search the first argument is the key itself wrapped in a pair on the stack.
struct pair_compare {
    kx_compare_fn key_compare;
    i32 operator()(const void *a, const void *b) const {
        return key_compare(static_cast<const kx_pair *>(a)->key,
                           static_cast<const kx_pair *>(b)->key);
    }
};

struct set_compare {
    kx_compare_fn compare;
    i32 operator()(const void *a, const void *b) const { return compare(a, b); }
};

// Holds the map lock and fills the comparator slot for one comparing map
// operation; restores the slot of an enclosing operation on this thread.
class map_section {
  public:
    explicit map_section(const kx_map *map) {
        g_map_lock->lock();
        saved_ = g_key_compare_slot.exchange(map->key_compare, std::memory_order_relaxed);
    }
    ~map_section() {
        g_key_compare_slot.store(saved_, std::memory_order_relaxed);
        g_map_lock->unlock();
    }
    map_section(const map_section &) = delete;
    map_section &operator=(const map_section &) = delete;

  private:
    kx_compare_fn saved_ = nullptr;
};

bool map_ready(const kx_map *map) {
    return map != nullptr && map->key_compare != nullptr && map->set.compare != nullptr;
}

} // namespace

// ---- Pools (start-up and shutdown) ----

i32 kx_set_pool_init() {
    if (g_set_nodes != nullptr) return KX_OK;
    return kx_slab_create(sizeof(kx_set_node), SET_NODES, 0, &g_set_nodes);
}

i32 kx_set_pool_uninit() {
    if (g_set_nodes == nullptr) return KX_OK;
    i32 err = kx_slab_destroy(g_set_nodes);
    g_set_nodes = nullptr;
    return err;
}

i32 kx_map_pool_init() {
    if (g_map_pairs != nullptr) return KX_OK;
    i32 err = kx_slab_create(sizeof(kx_pair), MAP_PAIRS, 0, &g_map_pairs);
    if (err != KX_OK) return err;
    g_map_lock = new (std::nothrow) std::recursive_mutex;
    if (g_map_lock == nullptr) {
        kx_slab_destroy(g_map_pairs);
        g_map_pairs = nullptr;
        return OUT_OF_MEMORY;
    }
    return KX_OK;
}

i32 kx_map_pool_uninit() {
    delete g_map_lock;
    g_map_lock = nullptr;
    if (g_map_pairs == nullptr) return KX_OK;
    i32 err = kx_slab_destroy(g_map_pairs);
    g_map_pairs = nullptr;
    return err;
}

// ---- Sets: no lock; the caller owns the set ----

i32 kx_set_init(kx_set *set, kx_compare_fn compare) {
    if (set == nullptr || compare == nullptr) return INVALID_ARGUMENT;
    set->compare = compare;
    set_empty(set);
    return KX_OK;
}

i32 kx_set_insert(kx_set *set, void *element) {
    if (set == nullptr || set->compare == nullptr) return INVALID_ARGUMENT;
    return insert_with(set, element, set_compare{set->compare});
}

i32 kx_set_find_node(kx_set *set, const void *key, kx_set_node **node) {
    if (node == nullptr) return INVALID_ARGUMENT;
    *node = nullptr;
    if (set == nullptr || set->compare == nullptr) return INVALID_ARGUMENT;
    *node = search(set, key, set_compare{set->compare});
    return KX_OK;
}

i32 kx_set_find(kx_set *set, const void *key, void **element) {
    if (element == nullptr) return INVALID_ARGUMENT;
    *element = nullptr;
    kx_set_node *node = nullptr;
    i32 err = kx_set_find_node(set, key, &node);
    if (err != KX_OK) return err;
    *element = node->element; // null for the nil node
    return KX_OK;
}

i32 kx_set_erase_node(kx_set *set, kx_set_node *node) {
    if (set == nullptr || node == nullptr) return INVALID_ARGUMENT;
    if (node == &set->nil) return INVALID_ITERATOR;
    kx_set_erase_fixup(set, node);
    --set->count;
    return free_node(node);
}

i32 kx_set_erase(kx_set *set, const void *key) {
    kx_set_node *node = nullptr;
    i32 err = kx_set_find_node(set, key, &node);
    if (err != KX_OK) return err;
    if (node == &set->nil) return MAP_KEY_NOT_FOUND;
    return kx_set_erase_node(set, node);
}

i32 kx_set_clear(kx_set *set) {
    if (set == nullptr) return INVALID_ARGUMENT;
    return clear_tree(set, false);
}

kx_set_node *kx_set_next(const kx_set *set, const kx_set_node *node) {
    const kx_set_node *nil = &set->nil;
    if (node == nil) return set->nil.left;
    if (node->right != nil) return minimum(set, node->right);
    const kx_set_node *y = node->parent;
    while (y != nil && node == y->right) {
        node = y;
        y = y->parent;
    }
    return const_cast<kx_set_node *>(y);
}

kx_set_node *kx_set_prev(const kx_set *set, const kx_set_node *node) {
    const kx_set_node *nil = &set->nil;
    if (node == nil) return set->nil.right;
    if (node->left != nil) return maximum(set, node->left);
    const kx_set_node *y = node->parent;
    while (y != nil && node == y->left) {
        node = y;
        y = y->parent;
    }
    return const_cast<kx_set_node *>(y);
}

i32 kx_set_insert_fixup(kx_set *set, kx_set_node *z) {
    if (set == nullptr || z == nullptr) return INVALID_ARGUMENT;
    // The nil node is black, so the loop ends at the root.
    while (z->parent->color == KX_RED) {
        kx_set_node *p = z->parent;
        kx_set_node *g = p->parent; // a red node is never the root
        if (p == g->left) {
            kx_set_node *u = g->right;
            if (u->color == KX_RED) {
                p->color = KX_BLACK;
                u->color = KX_BLACK;
                g->color = KX_RED;
                z = g;
                continue;
            }
            if (z == p->right) {
                z = p;
                rotate_left(set, z);
                p = z->parent;
            }
            p->color = KX_BLACK;
            g->color = KX_RED;
            rotate_right(set, g);
        } else {
            kx_set_node *u = g->left;
            if (u->color == KX_RED) {
                p->color = KX_BLACK;
                u->color = KX_BLACK;
                g->color = KX_RED;
                z = g;
                continue;
            }
            if (z == p->left) {
                z = p;
                rotate_right(set, z);
                p = z->parent;
            }
            p->color = KX_BLACK;
            g->color = KX_RED;
            rotate_left(set, g);
        }
    }
    root_of(set)->color = KX_BLACK;
    return KX_OK;
}

// A node with two children trades places with its in-order successor, so the
// node unlinked is always z and every other node keeps its element.
i32 kx_set_erase_fixup(kx_set *set, kx_set_node *z) {
    if (set == nullptr || z == nullptr) return INVALID_ARGUMENT;
    kx_set_node *nil = nil_of(set);
    if (z == nil) return INVALID_ITERATOR;
    if (z == set->nil.left) set->nil.left = z->right != nil ? minimum(set, z->right) : z->parent;
    if (z == set->nil.right) set->nil.right = z->left != nil ? maximum(set, z->left) : z->parent;

    u32 removed_color = z->color;
    kx_set_node *x;
    kx_set_node *x_parent;
    if (z->left == nil) {
        x = z->right;
        x_parent = z->parent;
        transplant(set, z, z->right);
    } else if (z->right == nil) {
        x = z->left;
        x_parent = z->parent;
        transplant(set, z, z->left);
    } else {
        kx_set_node *y = minimum(set, z->right);
        removed_color = y->color;
        x = y->right;
        if (y->parent == z) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            transplant(set, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(set, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->color = z->color;
    }
    if (removed_color == KX_BLACK) erase_rebalance(set, x, x_parent);
    z->left = z->right = z->parent = nil;
    return KX_OK;
}

// ---- Maps ----

i32 kx_map_init(kx_map *map, kx_compare_fn key_compare) {
    if (map == nullptr || key_compare == nullptr) return INVALID_ARGUMENT;
    map->key_compare = key_compare;
    return kx_set_init(&map->set, kx_map_pair_compare);
}

// Takes the map lock around the comparing insert; the pair is taken before it.
i32 kx_map_insert(kx_map *map, const kx_pair *pair) {
    if (!map_ready(map) || pair == nullptr) return INVALID_ARGUMENT;
    if (g_map_pairs == nullptr || g_map_lock == nullptr) return -1;
    void *mem = nullptr;
    i32 err = kx_slab_alloc(g_map_pairs, &mem);
    if (err != KX_OK) return err;
    kx_pair *pooled = static_cast<kx_pair *>(mem);
    *pooled = *pair;
    {
        map_section section(map);
        err = insert_with(&map->set, pooled, pair_compare{map->key_compare});
    }
    if (err != KX_OK) free_pair(pooled);
    return err;
}

// Takes the map lock.
i32 kx_map_find_node(kx_map *map, const void *key, kx_set_node **node) {
    if (node == nullptr) return INVALID_ARGUMENT;
    *node = nullptr;
    if (!map_ready(map)) return INVALID_ARGUMENT;
    if (g_map_lock == nullptr) return -1;
    kx_pair probe{const_cast<void *>(key), nullptr};
    map_section section(map);
    *node = search(&map->set, &probe, pair_compare{map->key_compare});
    return KX_OK;
}

// Takes the map lock.
i32 kx_map_find(kx_map *map, const void *key, void **value) {
    if (value == nullptr) return INVALID_ARGUMENT;
    *value = nullptr;
    kx_set_node *node = nullptr;
    i32 err = kx_map_find_node(map, key, &node);
    if (err != KX_OK) return err;
    if (node != &map->set.nil) *value = static_cast<kx_pair *>(node->element)->value;
    return KX_OK;
}

// Takes the map lock for the search; node and pair are freed after it.
i32 kx_map_erase(kx_map *map, const void *key) {
    kx_set_node *node = nullptr;
    i32 err = kx_map_find_node(map, key, &node);
    if (err != KX_OK) return err;
    if (node == &map->set.nil) return MAP_KEY_NOT_FOUND;
    return kx_map_erase_node(map, node);
}

// No lock: nothing is compared.
i32 kx_map_erase_node(kx_map *map, kx_set_node *node) {
    if (map == nullptr || node == nullptr) return INVALID_ARGUMENT;
    if (node == &map->set.nil) return INVALID_ITERATOR;
    void *pair = node->element;
    i32 err = kx_set_erase_node(&map->set, node);
    i32 pair_err = free_pair(pair);
    return err != KX_OK ? err : pair_err;
}

// No lock: nothing is compared.
i32 kx_map_clear(kx_map *map) {
    if (map == nullptr) return INVALID_ARGUMENT;
    return clear_tree(&map->set, true);
}

// Only meaningful inside a comparing map operation (the slot is filled under
// the map lock); elsewhere there is no comparator and every pair compares equal.
i32 kx_map_pair_compare(const void *a, const void *b) {
    kx_compare_fn key_compare = g_key_compare_slot.load(std::memory_order_relaxed);
    if (key_compare == nullptr) return 0;
    return key_compare(static_cast<const kx_pair *>(a)->key, static_cast<const kx_pair *>(b)->key);
}

i32 kx_compare_u32_key(const void *a, const void *b) {
    u32 x = static_cast<u32>(reinterpret_cast<uintptr_t>(a));
    u32 y = static_cast<u32>(reinterpret_cast<uintptr_t>(b));
    return (x > y) - (x < y);
}

i32 kx_compare_first_word(const void *a, const void *b) {
    i32 x = *static_cast<const i32 *>(a);
    i32 y = *static_cast<const i32 *>(b);
    return (x > y) - (x < y);
}
