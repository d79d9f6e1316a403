/*
 * Keeps a map from a resource to the list of ranges it has delivered, along with small helpers
 * that set up a resource record and note its errors. The first range added for a resource creates
 * its list and entry; later ones merge into that list. Walks over the map start at the left link
 * of the set's nil node and end on reaching nil again. Each entry's list is freed before the entry
 * itself is erased, since only the entry points to it.
 */
#include "engine/resource.h"

#include <cstdint>

namespace {

// Resources are ordered by their whole address: two distinct records never
// compare equal, whatever their low bits.
i32 compare_address(const void *a, const void *b) {
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Compared rather than subtracted: a difference cut to i32 would be 0 for two addresses
    // 0x100000000 apart, making them one key.
    return x < y ? -1 : (x > y ? 1 : 0);
}

range_list *list_of(kx_set_node *n) {
    return static_cast<range_list *>(static_cast<kx_pair *>(n->element)->value);
}

resource *key_of(kx_set_node *n) {
    return static_cast<resource *>(static_cast<kx_pair *>(n->element)->key);
}

range_list *find_list(res_range_map *m, resource *res) {
    void *v = nullptr;
    kx_map_find(&m->map, res, &v);
    return static_cast<range_list *>(v);
}

} // namespace

resource *resource_init(resource *res, i32 type) {
    *res = resource{};
    res->type = type;
    res->max_retries = 3;
    return res;
}

void resource_set_last_error(resource *res, i32 code) {
    res->last_error = code;
}

u32 resource_add_error(resource *res) {
    return ++res->error_count;
}

void res_range_map_init(res_range_map *m) {
    kx_map_init(&m->map, compare_address);
}

void res_range_map_clear(res_range_map *m) {
    for (kx_set_node *n = m->map.set.nil.left; n != &m->map.set.nil;
         n = kx_set_next(&m->map.set, n))
        range_list_free(list_of(n));
    kx_map_clear(&m->map);
}

// A null argument or an empty range records nothing and still answers 0.
i32 res_range_map_add(res_range_map *m, resource *res, const range *r) {
    if (!m || !res || !r || r->num == 0) return 0;
    range_list *list = find_list(m, res);
    if (list) return range_list_add(list, r, nullptr, nullptr);
    i32 rc = range_list_alloc(&list);
    if (rc != 0) return rc;
    // The range goes in before the entry is made, so a failure here cannot leave an entry with an
    // empty list in the map.
    rc = range_list_add(list, r, nullptr, nullptr);
    if (rc == 0) {
        kx_pair pair = {res, list};
        rc = kx_map_insert(&m->map, &pair);
    }
    if (rc != 0) range_list_free(list);
    return rc;
}

i32 res_range_map_find_resources(res_range_map *m, const range *r, kx_list *out) {
    if (!m || !r || !out) return 0;
    for (kx_set_node *n = m->map.set.nil.left; n != &m->map.set.nil;
         n = kx_set_next(&m->map.set, n)) {
        if (range_list_is_intersect(list_of(n), r)) {
            i32 rc = kx_list_push_back(out, key_of(n));
            // Resources appended before the failure stay in out.
            if (rc != 0) return rc;
        }
    }
    return 0;
}

u32 res_range_map_contains(res_range_map *m, resource *res, const range *r) {
    if (!m || !res || !r || r->num == 0) return 0;
    range_list *list = find_list(m, res);
    return list ? range_list_is_include(list, r) : 0;
}

// Merges into whatever out already holds; a resource without an entry leaves it unchanged and
// answers 0.
i32 res_range_map_get_ranges(res_range_map *m, resource *res, range_list *out) {
    if (!m || !res || !out) return 0;
    range_list *list = find_list(m, res);
    return list ? range_list_add_list(out, list) : 0;
}

void res_range_map_remove_resource(res_range_map *m, resource *res) {
    if (!m || !res) return;
    kx_set_node *n = nullptr;
    kx_map_find_node(&m->map, res, &n);
    if (!n || n == &m->map.set.nil) return;
    range_list_free(list_of(n));
    kx_map_erase_node(&m->map, n);
}

i32 res_range_map_remove_range(res_range_map *m, const range *r, resource *keep) {
    if (!m || !r || r->num == 0) return 0;
    i32 first = 0;
    kx_set_node *n = m->map.set.nil.left;
    while (n != &m->map.set.nil) {
        // Taken before the erase below, which would leave no node to step from.
        kx_set_node *next = kx_set_next(&m->map.set, n);
        if (key_of(n) != keep) {
            range_list *list = list_of(n);
            // Cutting units 4-5 out of a run 0-9 leaves 0-3 and 6-9, which takes one more node. If
            // none can be had, this list stays whole, the walk goes on, and the first error is
            // returned.
            i32 rc = range_list_delete(list, r, nullptr, nullptr);
            if (rc != 0 && first == 0) first = rc;
            if (list->node_count == 0) {
                range_list_free(list);
                kx_map_erase_node(&m->map, n);
            }
        }
        n = next;
    }
    return first;
}
