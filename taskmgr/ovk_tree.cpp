/*
 * Keeps a tree of nodes in memory, indexed by id in a map, and mirrors it to the tree store. An
 * API call checks its arguments and posts a handler, which finds the node through the map, changes
 * it and marks what changed. The flush on the tick later writes the marked nodes, while a new node
 * is stored at once. Module init must come first, then the load, which reads the records and
 * rebuilds the links from their ids; unload writes what is pending before it frees the nodes, and
 * uninit drops the pools.
 */
#include "taskmgr/ovk_tree.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/kx_map.h"
#include "base/kx_mem.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_api_internal.h"
#include "taskmgr/ovk_cfg.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_tree_store.h"

namespace {

ovk_tree_node g_root;
kx_map g_nodes; // id -> node, the root included
kx_slab *g_node_pool = nullptr;
kx_slab *g_name_pool = nullptr;
// The last id handed out, not the next one: starting from 1, the root's id, the first new node
// gets 2.
u32 g_counter = 1;
// Set with every dirty bit, so that a flush can return at once when nothing changed. It stays set
// after a failed flush, which makes the next tick try again.
bool g_flush_pending = true;
bool g_map_ready = false;

// ---- nodes ----

i32 node_alloc(ovk_tree_node **out) {
    void *mem = nullptr;
    *out = nullptr;
    // A pool that was never created counts as out of memory. The block is cleared because callers
    // rely on null links, no data, no name and a store offset of 0.
    if (!g_node_pool || kx_slab_alloc(g_node_pool, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    memset(mem, 0, sizeof(ovk_tree_node));
    *out = static_cast<ovk_tree_node *>(mem);
    return 0;
}

i32 name_alloc(char **out) {
    void *mem = nullptr;
    *out = nullptr;
    if (!g_name_pool || kx_slab_alloc(g_name_pool, &mem) != 0 || !mem) return OUT_OF_MEMORY;
    memset(mem, 0, OVK_TREE_NAME_SIZE);
    *out = static_cast<char *>(mem);
    return 0;
}

// Frees the node with its data and name but leaves the map and the sibling list alone, so the
// caller must take it out of both first. The root's own memory is static and never goes back to
// the pool.
void node_free(ovk_tree_node *n) {
    if (n->data) kx_free(n->data);
    if (n->name) kx_slab_free(g_name_pool, n->name);
    if (n != &g_root) kx_slab_free(g_node_pool, n);
}

// Changes to stored fields must go through here: a bit set in dirty without the pending flag would
// not be seen by the flush.
void mark(ovk_tree_node *n, u32 bits) {
    n->dirty |= bits;
    g_flush_pending = true;
}

// The node serves as its own key: the map compares first words, and the id is the first field. The
// id must therefore not change while the node is in the map, and the node must be erased before it
// is freed.
i32 map_insert(ovk_tree_node *n) {
    kx_pair pair = {n, n};
    return kx_map_insert(&g_nodes, &pair);
}

// Frees every node but the root and leaves only the root in the map.
void free_all_but_root() {
    kx_set *set = &g_nodes.set;
    for (kx_set_node *s = set->nil.left; s != &set->nil; s = kx_set_next(set, s)) {
        auto *n = static_cast<ovk_tree_node *>(static_cast<kx_pair *>(s->element)->value);
        if (n != &g_root) node_free(n);
    }
    // Until this clear the entries point at freed nodes, so no lookup may come between the loop
    // and here.
    kx_map_clear(&g_nodes);
    g_root.first_child = g_root.last_child = nullptr;
    g_root.child_count = 0;
    if (g_map_ready) map_insert(&g_root);
}

// The advanced counter is stored before the id is used, so an id is not handed out again after a
// restart. When that write fails the creation fails too, and the id is simply skipped.
i32 new_id(u32 *id) {
    if (g_counter + 1 == 0) {
        g_counter = 0;
        return INVALID_NODE_ID;
    }
    *id = ++g_counter;
    return ovk_tree_store_write_counter(g_counter);
}

// Right only for the id handed out last, which holds while one create handler undoes its own work.
void give_back_id() {
    g_counter--;
    ovk_tree_store_write_counter(g_counter);
}

// Expects a node with null links. With children 3 and 4 present, adding 5 marks 5 (previous,
// parent), 4 (next) and the parent (last, count); 3 needs no rewrite.
void append_child(ovk_tree_node *parent, ovk_tree_node *n) {
    if (parent->last_child) {
        n->prev = parent->last_child;
        parent->last_child->next = n;
        mark(n, OVK_TREE_D_PREV);
        mark(parent->last_child, OVK_TREE_D_NEXT);
    } else {
        parent->first_child = n;
        mark(parent, OVK_TREE_D_FIRST);
    }
    parent->last_child = n;
    parent->child_count++;
    n->parent = parent;
    mark(parent, OVK_TREE_D_LAST | OVK_TREE_D_COUNT);
    mark(n, OVK_TREE_D_PARENT);
}

// Mends the parent's ends and both neighbours while the node's own links still tell where it was,
// and clears those links last. A node without a parent is left as it is.
void unlink(ovk_tree_node *n) {
    ovk_tree_node *p = n->parent;
    if (!p) return;
    if (p->first_child == n) p->first_child = n->next, mark(p, OVK_TREE_D_FIRST);
    if (p->last_child == n) p->last_child = n->prev, mark(p, OVK_TREE_D_LAST);
    if (n->prev) n->prev->next = n->next, mark(n->prev, OVK_TREE_D_NEXT);
    if (n->next) n->next->prev = n->prev, mark(n->next, OVK_TREE_D_PREV);
    n->parent = n->prev = n->next = nullptr;
    mark(n, OVK_TREE_D_PARENT | OVK_TREE_D_PREV | OVK_TREE_D_NEXT);
    p->child_count--;
    mark(p, OVK_TREE_D_COUNT);
}

// ---- load ----

void node_from_image(ovk_tree_node *n, ovk_tree_image *img) {
    n->id = img->id;
    // Links are kept as ids for now, since the nodes they name may not have been read yet;
    // rebuild_links turns them into pointers.
    memcpy(n->stored, img->links, sizeof n->stored);
    n->child_count = img->child_count;
    n->data_len = img->data_len;
    n->data = img->data;
    // The node owns the data block from here on, so later error paths free it through node_free
    // and not through the image.
    img->data = nullptr;
    n->name_len = img->name_len;
    n->store_offset = img->offset;
}

// Reads every stored record into the map; a later record of an id already
// there replaces the earlier one (an append whose old record was not yet
// marked deleted), which is marked now.
i32 read_records() {
    ovk_tree_store_walk_start();
    for (;;) {
        ovk_tree_image img;
        i32 r = ovk_tree_store_next_record(&img);
        if (r <= 0) return r;
        // The root is static, so its record supplies just the link ids and the offset; data in it
        // is dropped. An earlier root record is marked deleted when a second one turns up.
        if (img.id == OVK_TREE_ROOT_ID) {
            memcpy(g_root.stored, img.links, sizeof g_root.stored);
            if (g_root.store_offset) ovk_tree_store_delete_at(g_root.store_offset, OVK_TREE_ROOT_ID);
            g_root.store_offset = img.offset;
            if (img.data) kx_free(img.data);
            continue;
        }
        // Id 0 stands for "no node" in the links, so it cannot name a node.
        if (img.id == 0) {
            if (img.data) kx_free(img.data);
            continue;
        }
        ovk_tree_node *old = ovk_tree_find(img.id);
        ovk_tree_node *n = nullptr;
        i32 err = node_alloc(&n);
        if (err == 0 && img.name_len) err = name_alloc(&n->name);
        if (err != 0) {
            // The node does not own the image's data yet, so the two are freed separately.
            if (n) node_free(n);
            if (img.data) kx_free(img.data);
            return err;
        }
        if (img.name_len) memcpy(n->name, img.name, img.name_len);
        node_from_image(n, &img);
        if (old) {
            ovk_tree_store_delete_at(old->store_offset, old->id);
            // The old node leaves the map before it is freed, because its key lies inside it, and
            // before the new node with the same id goes in.
            kx_map_erase(&g_nodes, old);
            node_free(old);
        }
        if ((err = map_insert(n)) != 0) {
            node_free(n);
            return err;
        }
    }
}

// True when following parents from n reaches the root within the map's size.
bool reaches_root(ovk_tree_node *n) {
    // The map counts the root too, so with 4 nodes a sound path has at most 3 steps; a walk that
    // uses up the count is on a cycle.
    u32 steps = g_nodes.set.count;
    while (n && n != &g_root && steps--) n = n->parent;
    return n == &g_root;
}

// Child lists are rebuilt from the parent ids: the stored sibling chain gives
// the order as far as it holds together, children it misses follow in id
// order. A node whose parent is missing or lies on a cycle goes under the
// root. Every link that differs from the stored record is marked for the flush.
void rebuild_links() {
    kx_set *set = &g_nodes.set;
    auto each = [&](auto fn) {
        for (kx_set_node *s = set->nil.left; s != &set->nil; s = kx_set_next(set, s))
            fn(static_cast<ovk_tree_node *>(static_cast<kx_pair *>(s->element)->value));
    };
    each([](ovk_tree_node *n) {
        n->prev = n->next = n->first_child = n->last_child = nullptr;
        n->child_count = 0;
        n->parent = n == &g_root ? nullptr : ovk_tree_find(n->stored[0]);
        if (n != &g_root && (!n->parent || n->parent == n)) n->parent = &g_root;
    });
    // Nodes are moved as the walk goes, so one move can mend a whole cycle. If 5 and 6 are each
    // other's parent, 5 goes under the root; 6 then reaches the root through 5 and stays where it
    // is.
    each([](ovk_tree_node *n) {
        if (n != &g_root && !reaches_root(n)) n->parent = &g_root;
    });
    // In chain order first: each parent follows its stored first child and next links.
    each([](ovk_tree_node *p) {
        // Say 3, 4 and 5 lie under one parent and the stored chain runs 5, 3, 9 with 9 missing:
        // this pass places 5 and 3 and stops at 9, and the next pass adds 4, giving 5, 3, 4.
        u32 id = p->stored[3];
        u32 guard = g_nodes.set.count;
        while (id && guard--) {
            ovk_tree_node *c = ovk_tree_find(id);
            // A child is already placed when it has a previous sibling or is the first one;
            // stopping there keeps a looping chain from linking a node twice.
            if (!c || c->parent != p || c->prev || p->first_child == c) break;
            if (p->last_child) p->last_child->next = c, c->prev = p->last_child;
            else p->first_child = c;
            p->last_child = c;
            p->child_count++;
            id = c->stored[2];
        }
    });
    // Then whatever the chains missed.
    each([](ovk_tree_node *n) {
        if (n == &g_root) return;
        ovk_tree_node *p = n->parent;
        // The same test as above for a node that is already in its parent's list.
        if (n->prev || p->first_child == n) return;
        if (p->last_child) p->last_child->next = n, n->prev = p->last_child;
        else p->first_child = n;
        p->last_child = n;
        p->child_count++;
    });
    each([](ovk_tree_node *n) {
        ovk_tree_node *links[5] = {n->parent, n->prev, n->next, n->first_child, n->last_child};
        // The order of the array matches the dirty bits, parent as bit 0 up to last child as bit
        // 4, and also the order of the stored ids.
        for (u32 i = 0; i < 5; i++)
            if ((links[i] ? links[i]->id : 0) != n->stored[i]) mark(n, 1u << i);
        memset(n->stored, 0, sizeof n->stored);
    });
    // The stored child counts are not trusted either.
    each([](ovk_tree_node *n) { mark(n, OVK_TREE_D_COUNT); });
}

ovk_tree_node *node_of(kx_set_node *s) {
    return static_cast<ovk_tree_node *>(static_cast<kx_pair *>(s->element)->value);
}

std::string g_store_path_seam;

// The setting, read with the file in the system directory as its default
// (which puts that default into the settings when absent).
std::string store_path() {
    if (!g_store_path_seam.empty()) return g_store_path_seam;
    char setting[KX_CFG_TEXT_MAX] = "";
    snprintf(setting, sizeof setting, "%s/%s", ovk_get_system_path(), OVK_TREE_STORE_NAME);
    ovk_cfg_get_string(OVK_KEY_TREE_STORE_FILE, setting);
    return setting;
}

} // namespace

// Test seam: the store's path instead of the setting and the system directory.
void ovk_tree_set_store_path(const char *path) {
    g_store_path_seam = path ? path : "";
}

// The address of the id works as a key because the map compares just the first word. Gives null
// for an unknown id and before the map is set up; the root is found like any other node.
ovk_tree_node *ovk_tree_find(u32 id) {
    if (!g_map_ready) return nullptr;
    void *v = nullptr;
    kx_map_find(&g_nodes, &id, &v);
    return static_cast<ovk_tree_node *>(v);
}

u32 ovk_tree_node_count() {
    return g_nodes.set.count;
}

// The step to the next entry is taken after fn returns, so fn must not add nodes to the map or
// erase them.
i32 ovk_tree_each(i32 (*fn)(ovk_tree_node *node, void *user), void *user) {
    kx_set *set = &g_nodes.set;
    for (kx_set_node *s = set->nil.left; s != &set->nil; s = kx_set_next(set, s)) {
        i32 err = fn(node_of(s), user);
        if (err != 0) return err;
    }
    return 0;
}

// ---- module ----

i32 ovk_tree_module_init() {
    // The node map needs the shared tree-node and pair pools (nothing when they exist).
    i32 err = kx_set_pool_init();
    if (err == 0) err = kx_map_pool_init();
    if (err == 0) err = kx_slab_create(sizeof(ovk_tree_node), 32, 0, &g_node_pool);
    if (err == 0) err = kx_slab_create(OVK_TREE_NAME_SIZE, 32, 0, &g_name_pool);
    if (err == 0) err = ovk_tree_init();
    // Uninit copes with a half-built module: pools not yet created are still null, and the map is
    // skipped until it is ready.
    if (err != 0) ovk_tree_module_uninit();
    return err;
}

i32 ovk_tree_init() {
    memset(&g_root, 0, sizeof g_root);
    g_root.id = OVK_TREE_ROOT_ID;
    kx_map_init(&g_nodes, kx_compare_first_word);
    g_map_ready = true;
    g_flush_pending = true;
    g_counter = 1;
    std::string path = store_path();
    i32 err = ovk_tree_store_open(path.c_str());
    if (err == 0) err = ovk_tree_store_read_counter(&g_counter);
    if (err != 0) {
        ovk_tree_store_close_idle(true);
        return err;
    }
    // The counter must be at least the root's id, or the first new node would be given id 1.
    if (g_counter == 0) g_counter = 1;
    return map_insert(&g_root);
}

i32 ovk_tree_module_load() {
    i32 err = read_records();
    if (err != 0) {
        free_all_but_root();
        return err;
    }
    rebuild_links();
    // Ids handed out must stay above every stored node, whatever the counter says.
    kx_set *set = &g_nodes.set;
    // The last map entry has the greatest id. With a stored counter of 7 and a node 12, the
    // counter becomes 12 and the next node gets 13.
    if (set->count && node_of(set->nil.right)->id > g_counter) {
        g_counter = node_of(set->nil.right)->id;
        ovk_tree_store_write_counter(g_counter);
    }
    // An offset of 0 means no root record was read, as in a new store. The root needs one, since
    // the store check compares live records with a node count that includes it.
    if (!g_root.store_offset && (err = ovk_tree_store_append(&g_root)) != 0) return err;
    // rebuild_links marked the count of every node, so this first flush writes the loaded records
    // again with their mended links.
    return ovk_tree_flush();
}

i32 ovk_tree_flush() {
    if (!g_flush_pending) return 0;
    i32 first_err = 0;
    kx_set *set = &g_nodes.set;
    for (kx_set_node *s = set->nil.left; s != &set->nil; s = kx_set_next(set, s)) {
        ovk_tree_node *n = node_of(s);
        if (!n->dirty) continue;
        // A node without a record is appended; otherwise the update overwrites it in place, or
        // appends it anew when a length changed.
        i32 err = n->store_offset ? ovk_tree_store_update(n) : ovk_tree_store_append(n);
        // One failing node does not hold up the others. The first error is kept, and the failed
        // node stays dirty for the next try.
        if (err != 0 && first_err == 0) first_err = err;
    }
    if (first_err != 0) return first_err;
    g_flush_pending = false;
    // A store that no longer matches the tree is written afresh from the tree,
    // so that none of the nodes in memory is lost by it.
    if (ovk_tree_store_check(ovk_tree_node_count()) != 0) return ovk_tree_store_rewrite(g_counter);
    return 0;
}

void ovk_tree_on_tick() {
    // The order matters: the flush may open the store, and compaction is due only while the store
    // is closed, so the idle close comes between the two.
    ovk_tree_flush();
    ovk_tree_store_close_idle(false);
    ovk_tree_store_maintain();
}

void ovk_tree_store_maintain() {
    if (!ovk_tree_store_compaction_due()) return;
    ovk_tree_store_write_counter(g_counter);
    ovk_tree_flush();
    // The tree in memory is complete after the flush: it is written as the
    // compacted image at once.
    ovk_tree_store_rewrite(g_counter);
    // Compaction is not due while the file is open. If the rewrite failed, the wish to compact is
    // still set, and closing here lets a later tick try again.
    ovk_tree_store_close_idle(true);
}

void ovk_tree_module_unload() {
    if (!g_map_ready) return;
    ovk_tree_store_write_counter(g_counter);
    // Pending changes exist in memory alone, so they are written before the nodes are freed.
    ovk_tree_flush();
    ovk_tree_store_close_idle(true);
    free_all_but_root();
}

// Writes no pending changes; unload has to run before it for that. Nodes go back to their pools
// before the pools are destroyed.
void ovk_tree_module_uninit() {
    ovk_tree_store_close_idle(true);
    if (g_map_ready) {
        free_all_but_root();
        // free_all_but_root put the root back into the map, so it is cleared once more.
        kx_map_clear(&g_nodes);
        g_map_ready = false;
    }
    if (g_name_pool) kx_slab_destroy(g_name_pool);
    if (g_node_pool) kx_slab_destroy(g_node_pool);
    g_name_pool = g_node_pool = nullptr;
}

// ---- handlers ----

i32 ovk_tree_on_create_node(u32 parent_id, const void *data, u32 data_len, u32 *node_id) {
    ovk_tree_node *n = nullptr;
    i32 err = node_alloc(&n);
    if (err != 0) return err;
    ovk_tree_node *parent = ovk_tree_find(parent_id);
    if (!parent) err = INVALID_PARENT_ID;
    if (err == 0) err = new_id(&n->id);
    // Remembers whether an id was really taken, so that the error path gives back no id it did not
    // get.
    bool id_taken = err == 0;
    if (err == 0 && data && data_len) {
        void *mem = nullptr;
        err = kx_malloc(data_len, &mem);
        if (err == 0) {
            n->data = static_cast<u8 *>(mem);
            memcpy(n->data, data, data_len);
            n->data_len = data_len;
        }
    }
    if (err != 0) {
        if (id_taken) give_back_id();
        node_free(n);
        return err;
    }
    // The record is written whole with its link ids, so the node is linked before it is appended.
    // The parent and the previous sibling wait for the flush; after a crash in between, the load
    // still finds the node by its parent id and puts it behind the children the chain names.
    append_child(parent, n);
    err = map_insert(n);
    bool in_map = err == 0;
    if (err == 0) err = ovk_tree_store_append(n);
    if (err != 0) {
        // Undone in reverse, with the node freed last because the map key and the links lie in it.
        if (in_map) kx_map_erase(&g_nodes, n);
        unlink(n);
        give_back_id();
        node_free(n);
        return err;
    }
    *node_id = n->id;
    return 0;
}

i32 ovk_tree_on_delete_node(u32 id) {
    ovk_tree_node *n = ovk_tree_find(id);
    if (!n || n == &g_root) return INVALID_NODE_ID;
    // Only a leaf can go, so no child is left with a dangling parent.
    if (n->child_count) return CHILD_NOT_EMPTY;
    // Marking the record needs the node's offset and id, so it comes before the node is freed. The
    // parent and neighbours are rewritten by the flush.
    ovk_tree_store_delete_record(n);
    kx_map_erase(&g_nodes, n);
    unlink(n);
    node_free(n);
    return 0;
}

// Among siblings 2, 3, 4, 5, moving 5 up by 2 stops the cursor at 3 and gives 2, 5, 3, 4. Moving
// it by 9 runs past the front, so the cursor becomes the first child and the result is 5, 2, 3, 4.
i32 ovk_tree_on_move_node_up(u32 id, u32 steps) {
    ovk_tree_node *n = ovk_tree_find(id);
    if (!n || n == &g_root) return INVALID_NODE_ID;
    ovk_tree_node *p = n->parent;
    if (!p || p->first_child == n || steps == 0) return 0;
    ovk_tree_node *cursor = n;
    while (steps-- && cursor) cursor = cursor->prev;
    if (!cursor) cursor = p->first_child;
    // Out of the sibling list.
    if (n->prev) n->prev->next = n->next, mark(n->prev, OVK_TREE_D_NEXT);
    if (n->next) n->next->prev = n->prev, mark(n->next, OVK_TREE_D_PREV);
    if (p->last_child == n) p->last_child = n->prev, mark(p, OVK_TREE_D_LAST);
    // In front of the cursor.
    n->prev = cursor->prev;
    // The node before the cursor is linked here, while cursor->prev still names it; the lines
    // below overwrite that link.
    if (cursor->prev) cursor->prev->next = n, mark(cursor->prev, OVK_TREE_D_NEXT);
    n->next = cursor;
    cursor->prev = n;
    mark(cursor, OVK_TREE_D_PREV);
    mark(n, OVK_TREE_D_PREV | OVK_TREE_D_NEXT);
    if (p->first_child == cursor) p->first_child = n, mark(p, OVK_TREE_D_FIRST);
    return 0;
}

i32 ovk_tree_on_get_children(u32 id, u32 *ids, u32 *count) {
    ovk_tree_node *n = ovk_tree_find(id);
    if (!n) return INVALID_NODE_ID;
    // All or nothing: for three children and room for two, no id is copied, *count becomes 3 and
    // the result is NOT_ENOUGH_BUFFER. A null ids gives the same result, so it serves to ask for
    // the count.
    bool fits = ids && *count >= n->child_count;
    if (fits) {
        u32 i = 0;
        for (ovk_tree_node *c = n->first_child; c && i < n->child_count; c = c->next) ids[i++] = c->id;
    }
    *count = n->child_count;
    return fits ? 0 : (i32)NOT_ENOUGH_BUFFER;
}

i32 ovk_tree_on_get_node_data(u32 id, void *buf, u32 *len) {
    ovk_tree_node *n = ovk_tree_find(id);
    if (!n) return INVALID_NODE_ID;
    // Works like the child list: a null or short buffer gets no bytes, but *len tells the size
    // needed.
    bool fits = buf && *len >= n->data_len;
    if (fits && n->data_len) memcpy(buf, n->data, n->data_len);
    *len = n->data_len;
    return fits ? 0 : (i32)NOT_ENOUGH_BUFFER;
}

i32 ovk_tree_on_set_node_data(u32 id, const void *data, u32 len) {
    ovk_tree_node *n = ovk_tree_find(id);
    if (!n) return INVALID_NODE_ID;
    if (data && len) {
        // New data of the same length reuses the block, and its record is overwritten in place.
        // Another length, such as 12 bytes for 8, needs a new block and, through the size bit, a
        // new record.
        if (len != n->data_len) {
            void *mem = nullptr;
            i32 err = kx_malloc(len, &mem);
            if (err != 0) return err;
            // The old block is freed only after the new one is there, so a failed allocation
            // leaves the node's data as it was.
            if (n->data) kx_free(n->data);
            n->data = static_cast<u8 *>(mem);
            n->data_len = len;
            mark(n, OVK_TREE_D_SIZE);
        }
        memcpy(n->data, data, len);
        mark(n, OVK_TREE_D_DATA);
    } else {
        if (n->data) kx_free(n->data);
        n->data = nullptr;
        n->data_len = 0;
        mark(n, OVK_TREE_D_SIZE);
    }
    return 0;
}

i32 ovk_tree_on_get_node_name(u32 id, char *buf) {
    ovk_tree_node *n = ovk_tree_find(id);
    if (!n) return INVALID_NODE_ID;
    // A node without a name leaves buf untouched, so the caller clears it first. Names are shorter
    // than OVK_TREE_NAME_SIZE, so a buffer of that size also holds the closing zero.
    if (n->name && n->name_len) {
        memcpy(buf, n->name, n->name_len);
        buf[n->name_len] = 0;
    }
    return 0;
}

i32 ovk_tree_on_set_node_name(u32 id, const char *name, u32 len) {
    ovk_tree_node *n = ovk_tree_find(id);
    if (!n) return INVALID_NODE_ID;
    if (len >= OVK_TREE_NAME_SIZE) return INVALID_ARGUMENT;
    if (name && len) {
        if (!n->name) {
            i32 err = name_alloc(&n->name);
            if (err != 0) return err;
        }
        // A node without a name has length 0, so a first name always sets the size bit and gets a
        // new record.
        if (len != n->name_len) {
            n->name_len = len;
            mark(n, OVK_TREE_D_SIZE);
        }
        // Cleared whatever the length: a shorter name leaves no tail of the old one.
        memset(n->name, 0, OVK_TREE_NAME_SIZE);
        memcpy(n->name, name, len);
        mark(n, OVK_TREE_D_NAME);
    } else {
        if (n->name) kx_slab_free(g_name_pool, n->name);
        n->name = nullptr;
        n->name_len = 0;
        mark(n, OVK_TREE_D_SIZE);
    }
    return 0;
}

namespace {
// Length 0 matches any node without data, whatever the pointer; memcmp is reached only with bytes
// on both sides.
bool data_equal(const ovk_tree_node *n, const void *data, u32 len) {
    return n->data_len == len && (len == 0 || (data && memcmp(n->data, data, len) == 0));
}

// The first node below n, in depth-first order, whose data matches; walked
// without recursion so that a deep tree cannot exhaust the stack.
ovk_tree_node *find_below(ovk_tree_node *n, const void *data, u32 len) {
    ovk_tree_node *c = n->first_child;
    while (c) {
        if (data_equal(c, data, len)) return c;
        // Children come before siblings: if n has children 3 and 4, and 3 has a child 5, the order
        // is 3, 5, 4.
        if (c->first_child) {
            c = c->first_child;
            continue;
        }
        while (c && c != n && !c->next) c = c->parent;
        // Having climbed back to n, the walk has seen the whole subtree; it must not go on to the
        // siblings of n.
        if (!c || c == n) return nullptr;
        c = c->next;
    }
    return nullptr;
}
} // namespace

i32 ovk_tree_on_find_node_by_data(u32 start_id, const void *data, u32 len, u32 *found) {
    *found = 0;
    ovk_tree_node *n = ovk_tree_find(start_id);
    if (!n) return INVALID_NODE_ID;
    // The start node is tested first and may be the match itself. No match is still a success,
    // with *found left at 0.
    if (data_equal(n, data, len)) {
        *found = n->id;
        return 0;
    }
    if (ovk_tree_node *f = find_below(n, data, len)) *found = f->id;
    return 0;
}

// ---- the API (caller's thread: checks, then one synchronous call) ----

namespace {

ovk_call *as_call(void *c) {
    return static_cast<ovk_call *>(c);
}
u32 arg_u32(void *c, int i) {
    return (u32)as_call(c)->arg[i].n;
}
void *arg_ptr(void *c, int i) {
    return as_call(c)->arg[i].p;
}

// This and the handlers below unpack the arguments in the order the matching API function packs
// them, and hand the result to the waiting call through ovk_api_finish.
i32 h_create(void *c) {
    return ovk_api_finish(c, ovk_tree_on_create_node(arg_u32(c, 0), arg_ptr(c, 1), arg_u32(c, 2),
                                                     static_cast<u32 *>(arg_ptr(c, 3))));
}
i32 h_delete(void *c) {
    return ovk_api_finish(c, ovk_tree_on_delete_node(arg_u32(c, 0)));
}
i32 h_move_up(void *c) {
    return ovk_api_finish(c, ovk_tree_on_move_node_up(arg_u32(c, 0), arg_u32(c, 1)));
}
i32 h_get_children(void *c) {
    return ovk_api_finish(c, ovk_tree_on_get_children(arg_u32(c, 0), static_cast<u32 *>(arg_ptr(c, 1)),
                                                      static_cast<u32 *>(arg_ptr(c, 2))));
}
i32 h_set_data(void *c) {
    return ovk_api_finish(c, ovk_tree_on_set_node_data(arg_u32(c, 0), arg_ptr(c, 1), arg_u32(c, 2)));
}
i32 h_get_data(void *c) {
    return ovk_api_finish(c, ovk_tree_on_get_node_data(arg_u32(c, 0), arg_ptr(c, 1),
                                                       static_cast<u32 *>(arg_ptr(c, 2))));
}
i32 h_set_name(void *c) {
    return ovk_api_finish(c, ovk_tree_on_set_node_name(arg_u32(c, 0), static_cast<const char *>(arg_ptr(c, 1)),
                                                       arg_u32(c, 2)));
}
i32 h_get_name(void *c) {
    return ovk_api_finish(c, ovk_tree_on_get_node_name(arg_u32(c, 0), static_cast<char *>(arg_ptr(c, 1))));
}
i32 h_find(void *c) {
    return ovk_api_finish(c, ovk_tree_on_find_node_by_data(arg_u32(c, 0), arg_ptr(c, 1), arg_u32(c, 2),
                                                           static_cast<u32 *>(arg_ptr(c, 3))));
}

// Posts handler with up to four arguments.
i32 post(ovk_call_handler handler, ovk_word a0, ovk_word a1 = {}, ovk_word a2 = {}, ovk_word a3 = {}) {
    // The call lives in this stack frame and its words may point into the caller's buffers, so
    // this relies on ovk_api_call not returning before the handler is done.
    ovk_call c;
    memset(&c, 0, sizeof c);
    c.arg[0] = a0;
    c.arg[1] = a1;
    c.arg[2] = a2;
    c.arg[3] = a3;
    return ovk_api_call(handler, &c);
}
ovk_word N(i64 n) {
    ovk_word w;
    w.n = n;
    return w;
}
ovk_word P(const void *p) {
    ovk_word w;
    // The const is dropped just to fit the word; the handlers take input data and names back as
    // const.
    w.p = const_cast<void *>(p);
    return w;
}

} // namespace

int ovk_tree_create_node(u32 parent_id, const void *data, u32 data_len, u32 *node_id) {
    if (i32 g = ovk_api_gate()) return g;
    // The root is a valid parent here, so only 0 is refused.
    if (parent_id == 0 || !node_id) return INVALID_ARGUMENT;
    return post(h_create, N(parent_id), P(data), N(data_len), P(node_id));
}
int ovk_tree_delete_node(u32 node_id) {
    if (i32 g = ovk_api_gate()) return g;
    // Ids below 2 are 0 and the root, which cannot be deleted.
    if (node_id < 2) return INVALID_ARGUMENT;
    return post(h_delete, N(node_id));
}
int ovk_tree_move_node_up(u32 node_id, u32 steps) {
    if (i32 g = ovk_api_gate()) return g;
    if (node_id < 2 || steps == 0) return INVALID_ARGUMENT;
    return post(h_move_up, N(node_id), N(steps));
}
int ovk_tree_get_children(u32 node_id, u32 *ids, u32 *count) {
    if (i32 g = ovk_api_gate()) return g;
    if (node_id == 0 || !count) return INVALID_ARGUMENT;
    // *count must be the true capacity of ids, as that many entries are cleared. Entries beyond
    // the children read as 0.
    if (ids && *count) memset(ids, 0, (size_t)*count * sizeof(u32));
    return post(h_get_children, N(node_id), P(ids), P(count));
}
int ovk_tree_set_node_data(u32 node_id, const void *data, u32 len) {
    if (i32 g = ovk_api_gate()) return g;
    // The root is refused because the load does not restore its data.
    if (node_id < 2) return INVALID_ARGUMENT;
    return post(h_set_data, N(node_id), P(data), N(len));
}
int ovk_tree_get_node_data(u32 node_id, void *buf, u32 *len) {
    if (i32 g = ovk_api_gate()) return g;
    if (node_id < 2 || !len) return INVALID_ARGUMENT;
    if (buf && *len) memset(buf, 0, *len);
    return post(h_get_data, N(node_id), P(buf), P(len));
}
int ovk_tree_set_node_name(u32 node_id, const char *name, u32 len) {
    if (i32 g = ovk_api_gate()) return g;
    if (node_id < 2 || len >= OVK_TREE_NAME_SIZE) return INVALID_ARGUMENT;
    return post(h_set_name, N(node_id), P(name), N(len));
}
const char *ovk_tree_get_node_name(u32 node_id) {
    // The result points into this one buffer, so it holds only until the next call; a caller that
    // keeps the name must copy it.
    static char name[OVK_TREE_NAME_SIZE];
    if (ovk_api_gate() != 0 || node_id < 2) return nullptr;
    memset(name, 0, sizeof name);
    // An unnamed node succeeds but leaves the cleared buffer empty, and the caller gets null for
    // it just as for an unknown id.
    if (post(h_get_name, N(node_id), P(name)) != 0 || name[0] == 0) return nullptr;
    return name;
}
u32 ovk_tree_find_node_by_data(u32 start_id, const void *data, u32 len) {
    // 0 is no node's id, so it stands both for no match and for a failed call.
    u32 found = 0;
    if (ovk_api_gate() != 0 || start_id == 0) return 0;
    if (post(h_find, N(start_id), P(data), N(len), P(&found)) != 0) return 0;
    return found;
}
