#include "engine/range.h"

#include <cstdlib>

#include "base/kx_cfg.h"
#include "base/kx_mem.h"

namespace {

u32 g_unit_size = RANGE_DEFAULT_DATA_UNIT_SIZE;
kx_slab *g_node_pool = nullptr;
kx_slab *g_list_pool = nullptr;
i32 g_fail_after = -1;

u64 end_of(const range_node *n) {
    return (u64)n->index + n->num;
}

i32 node_alloc(range_node **out) {
    *out = nullptr;
    if (g_fail_after == 0) return OUT_OF_MEMORY;
    if (g_fail_after > 0) g_fail_after--;
    void *p = nullptr;
    i32 rc = g_node_pool ? kx_slab_alloc(g_node_pool, &p) : kx_malloc(sizeof(range_node), &p);
    if (rc != 0) return rc;
    if (p == nullptr) return OUT_OF_MEMORY;
    *out = static_cast<range_node *>(p);
    return 0;
}

void node_free(range_node *n) {
    if (g_node_pool)
        kx_slab_free(g_node_pool, n);
    else
        kx_free(n);
}

// Links n in front of `before` (null: at the tail).
void link_before(range_list *list, range_node *n, range_node *before) {
    n->next = before;
    n->prev = before ? before->prev : list->tail;
    if (n->prev)
        n->prev->next = n;
    else
        list->head = n;
    if (before)
        before->prev = n;
    else
        list->tail = n;
    list->node_count++;
}

void unlink_node(range_list *list, range_node *n) {
    if (n->prev)
        n->prev->next = n->next;
    else
        list->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        list->tail = n->prev;
    list->node_count--;
    node_free(n);
}

void set_span(range_node *n, u64 start, u64 end) {
    n->index = (u32)start;
    n->num = (u32)(end - start);
}

// A hint must lie at or before the first node an operation touches. A caller's
// hint that lies too far on is moved back, so a wrong hint costs time, never
// the list's order. `reach` is how far back a node may end and still matter.
range_node *start_node(const range_list *list, range_node *hint, u64 reach) {
    range_node *q = hint ? hint : list->head;
    while (q && q->prev && end_of(q->prev) >= reach)
        q = q->prev;
    return q;
}

// Clamps a range so that its end does not pass 2^32 units.
range clamp(const range *r) {
    range c = *r;
    if (range_end(r) > 0xFFFFFFFFull) c.num = 0xFFFFFFFFu - r->index;
    return c;
}

// A new node for [start, end) linked in front of before (at the tail for
// none); *out (where given) is the new node.
i32 insert_span(range_list *list, u64 start, u64 end, range_node *before, range_node **out) {
    range_node *n = nullptr;
    i32 rc = node_alloc(&n);
    if (rc != 0) return rc;
    set_span(n, start, end);
    link_before(list, n, before);
    if (out) *out = n;
    return 0;
}

i32 read_setting(const char *name, i32 def, u32 *out) {
    i32 v = def;
    i32 rc = kx_cfg_get_int(name, &v);
    *out = (rc == 0 && v > 0) ? (u32)v : (u32)def;
    return rc;
}

// Applies op (adding or deleting) to list once per run of other, in order, each
// time hinted with the node the previous one answered.
i32 for_each_run(range_list *list, const range_list *other,
                 i32 (*op)(range_list *, const range *, range_node *, range_node **)) {
    range_node *hint = nullptr;
    for (range_node *n = other->head; n; n = n->next) {
        range r = {n->index, n->num};
        range_node *at = nullptr;
        i32 rc = op(list, &r, hint, &at);
        if (rc != 0) return rc;
        hint = at;
    }
    return 0;
}

} // namespace

i32 range_module_init() {
    u32 unit = RANGE_DEFAULT_DATA_UNIT_SIZE, nodes = 1024, lists = 128;
    i32 rc = read_setting("range.data_unit_size", RANGE_DEFAULT_DATA_UNIT_SIZE, &unit);
    i32 r2 = read_setting("range.min_range_node_num", 1024, &nodes);
    if (rc == 0) rc = r2;
    r2 = read_setting("range.min_range_list_num", 128, &lists);
    if (rc == 0) rc = r2;
    g_unit_size = unit;
    if (!g_node_pool) {
        r2 = kx_slab_create(sizeof(range_node), nodes, 0, &g_node_pool);
        if (r2 != 0) g_node_pool = nullptr;
        if (rc == 0) rc = r2;
    }
    if (!g_list_pool) {
        r2 = kx_slab_create(sizeof(range_list), lists, 0, &g_list_pool);
        if (r2 != 0) g_list_pool = nullptr;
        if (rc == 0) rc = r2;
    }
    return rc;
}

i32 range_module_uninit() {
    if (g_node_pool) kx_slab_destroy(g_node_pool);
    if (g_list_pool) kx_slab_destroy(g_list_pool);
    g_node_pool = nullptr;
    g_list_pool = nullptr;
    return 0;
}

u32 range_get_data_unit_size() {
    return g_unit_size;
}

void range_test_fail_node_alloc_after(i32 successes) {
    g_fail_after = successes;
}

i32 range_list_alloc(range_list **out) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    void *p = nullptr;
    i32 rc = g_list_pool ? kx_slab_alloc(g_list_pool, &p) : kx_malloc(sizeof(range_list), &p);
    if (rc != 0) return rc;
    if (!p) return OUT_OF_MEMORY;
    *out = static_cast<range_list *>(p);
    range_list_init(*out);
    return 0;
}

i32 range_list_free(range_list *list) {
    if (!list) return 0;
    range_list_clear(list);
    return g_list_pool ? kx_slab_free(g_list_pool, list) : kx_free(list);
}

void range_list_init(range_list *list) {
    list->node_count = 0;
    list->head = nullptr;
    list->tail = nullptr;
}

void range_list_clear(range_list *list) {
    if (!list) return;
    range_node *n = list->head;
    while (n) {
        range_node *next = n->next;
        node_free(n);
        n = next;
    }
    range_list_init(list);
}

i32 range_list_add(range_list *list, const range *rin, range_node *hint, range_node **out) {
    if (out) *out = nullptr;
    if (!list || !rin || rin->num == 0) return 0;
    range r = clamp(rin);
    if (r.num == 0) return 0;
    u64 a = r.index, e = range_end(&r);

    if (!list->tail || a > end_of(list->tail)) {
        return insert_span(list, a, e, nullptr, out);
    }
    range_node *q = start_node(list, hint, a);
    // Skip the nodes that end before r without touching it. Since r does not
    // start past the tail's end, some node ends at or after a.
    while (q && end_of(q) < a)
        q = q->next;
    if (!q || e < q->index) {
        // r lies in a gap: a new node in front of q.
        return insert_span(list, a, e, q, out);
    }
    // q overlaps or touches r: q grows to the union and absorbs every following
    // node that r reaches or touches.
    u64 start = a < q->index ? a : q->index;
    u64 end = e > end_of(q) ? e : end_of(q);
    while (q->next && q->next->index <= end) {
        u64 pe = end_of(q->next);
        if (pe > end) end = pe;
        unlink_node(list, q->next);
    }
    set_span(q, start, end);
    if (out) *out = q;
    return 0;
}

i32 range_list_add_list(range_list *list, const range_list *other) {
    if (!list || !other) return 0;
    return for_each_run(list, other, range_list_add);
}

i32 range_list_delete(range_list *list, const range *rin, range_node *hint, range_node **out) {
    if (out) *out = nullptr;
    if (!list || !rin || rin->num == 0 || !list->tail) return 0;
    range r = clamp(rin);
    u64 a = r.index, e = range_end(&r);
    if (r.num == 0 || a >= end_of(list->tail)) return 0;

    range_node *q = start_node(list, hint, a + 1);
    range_node *last = nullptr;
    while (q) {
        u64 c = q->index, ce = end_of(q);
        if (c >= e) break;
        range_node *next = q->next;
        if (ce <= a) {
            last = q;
        } else if (c >= a && ce <= e) {
            unlink_node(list, q);
        } else if (c < a && ce <= e) {
            set_span(q, c, a);
            last = q;
        } else if (c >= a) {
            // Starts inside r, ends after it.
            set_span(q, e, ce);
            last = q;
            break;
        } else {
            // q holds r strictly inside: split. The node is taken before
            // anything changes, so a failure leaves the list as it was.
            range_node *n = nullptr;
            i32 rc = node_alloc(&n);
            if (rc != 0) return rc;
            set_span(n, e, ce);
            link_before(list, n, next);
            set_span(q, c, a);
            last = n;
            break;
        }
        q = next;
    }
    if (out) *out = last ? last : (q ? q : list->tail);
    return 0;
}

i32 range_list_delete_list(range_list *list, const range_list *other) {
    if (!list || !other) return 0;
    if (list == other) {
        // Walking the list while removing its own nodes would read freed ones.
        range_list_clear(list);
        return 0;
    }
    return for_each_run(list, other, range_list_delete);
}

i32 range_list_copy(const range_list *src, range_list *dst) {
    if (!dst || src == dst) return 0;
    range_list_clear(dst);
    if (!src) return 0;
    i32 rc = range_list_add_list(dst, src);
    if (rc != 0) range_list_clear(dst);
    return rc;
}

i32 range_list_intersection(const range_list *a, const range_list *b, range_list *out) {
    if (!a || !b || !out) return -1;
    // Built aside, so that out may also be one of the inputs.
    range_list result;
    range_list_init(&result);
    const range_node *x = a->head, *y = b->head;
    while (x && y) {
        u64 s = x->index > y->index ? x->index : y->index;
        u64 ex = end_of(x), ey = end_of(y);
        u64 t = ex < ey ? ex : ey;
        if (s < t) {
            range r = {(u32)s, (u32)(t - s)};
            range_node *at = nullptr;
            i32 rc = range_list_add(&result, &r, result.tail, &at);
            if (rc != 0) {
                range_list_clear(&result);
                return rc;
            }
        }
        if (ex <= ey)
            x = x->next;
        else
            y = y->next;
    }
    range_list_clear(out);
    *out = result;
    return 0;
}

i32 range_list_intersect_with(range_list *list, const range_list *filter) {
    if (!list || !filter || !filter->head || !list->head) return 0;
    // Built aside and swapped in, so that running out of nodes half way leaves
    // the list as it was.
    range_list result;
    range_list_init(&result);
    i32 rc = range_list_intersection(list, filter, &result);
    if (rc != 0) return rc;
    range_list_clear(list);
    *list = result;
    return 0;
}

u32 range_list_is_intersect(const range_list *list, const range *r) {
    if (!list || !r || r->num == 0) return 0;
    for (const range_node *n = list->head; n && n->index < range_end(r); n = n->next)
        if (end_of(n) > r->index) return 1;
    return 0;
}

u32 range_list_is_include(const range_list *list, const range *r) {
    if (!list || !r || r->num == 0) return 0;
    for (const range_node *n = list->head; n && n->index <= r->index; n = n->next)
        if (end_of(n) >= range_end(r)) return 1;
    return 0;
}

u32 range_list_is_include_list(const range_list *a, const range_list *b) {
    if (!b || !b->head) return 1;
    if (!a || !a->head) return 0;
    const range_node *x = a->head;
    for (const range_node *y = b->head; y; y = y->next) {
        while (x && y->index >= end_of(x))
            x = x->next;
        if (!x) return 0;
        if (y->index < x->index || end_of(y) > end_of(x)) return 0;
    }
    return 1;
}

range range_list_first_overlap(const range_list *list, const range *r) {
    range none = {0, 0};
    if (!list || !r || r->num == 0) return none;
    for (const range_node *n = list->head; n && n->index < range_end(r); n = n->next) {
        if (end_of(n) > r->index) {
            u64 s = n->index > r->index ? n->index : r->index;
            u64 t = end_of(n) < range_end(r) ? end_of(n) : range_end(r);
            return range{(u32)s, (u32)(t - s)};
        }
    }
    return none;
}

u32 range_list_locate(const range_list *list, const range *r) {
    if (!r || r->num == 0) return 0;
    if (!list) return 2;
    for (const range_node *n = list->head; n && n->index <= r->index; n = n->next)
        if (end_of(n) > r->index) return range_end(r) >= end_of(n) ? 1 : 0;
    return 2;
}

u64 range_list_unit_count(const range_list *list) {
    u64 sum = 0;
    if (!list) return 0;
    for (const range_node *n = list->head; n; n = n->next)
        sum += n->num;
    return sum;
}

u32 range_list_largest_node(const range_list *list, range_node **out) {
    range_node *best = nullptr;
    if (list)
        for (range_node *n = list->head; n; n = n->next)
            if (!best || n->num > best->num) best = n;
    if (out) *out = best;
    return best ? best->num : 0;
}

u32 range_list_random_node(const range_list *list, range_node **out) {
    if (out) *out = nullptr;
    if (!list || list->node_count == 0) return 0;
    u32 pos = (u32)std::rand() % list->node_count;
    range_node *n = list->head;
    while (pos-- && n->next)
        n = n->next;
    if (out) *out = n;
    return n->num;
}

void range_list_node_at_or_after(const range_list *list, u32 unit, range_node **out) {
    range_node *n = list ? list->head : nullptr;
    while (n && n->index < unit)
        n = n->next;
    *out = n;
}

void range_list_get_head_node(const range_list *list, range_node **out) {
    *out = list ? list->head : nullptr;
}

void range_list_get_tail_node(const range_list *list, range_node **out) {
    *out = list ? list->tail : nullptr;
}

void range_list_get_next_node(const range_list *, range_node *node, range_node **out) {
    *out = node ? node->next : nullptr;
}

u32 range_is_overlap(const range *a, const range *b) {
    if (!a || !b || a->num == 0 || b->num == 0) return 0;
    return a->index < range_end(b) && b->index < range_end(a) ? 1 : 0;
}

u64 range_unit_to_byte(u32 unit) {
    return (u64)unit * g_unit_size;
}

u32 range_bytes_to_units(u64 bytes) {
    return (u32)((bytes + g_unit_size - 1) / g_unit_size);
}

u64 range_byte_length(const range *r, u64 file_size) {
    if (!r) return 0;
    u64 start = (u64)r->index * g_unit_size;
    u64 len = (u64)r->num * g_unit_size;
    if (file_size != 0 && start + len > file_size)
        // The short last unit; a range wholly past the end holds no byte.
        return file_size > start ? file_size - start : 0;
    return len;
}

void range_from_bytes(range *out, u64 pos, u64 len, u64 file_size) {
    *out = range{0, 0};
    if (pos >= file_size || len == 0) return;
    if (len > file_size - pos) len = file_size - pos;
    u64 first = pos / g_unit_size;
    u64 last = (pos + len - 1) / g_unit_size;
    *out = range{(u32)first, (u32)(last - first + 1)};
}

void range_from_bytes_inner(range *out, u64 pos, u64 len, u64 file_size) {
    *out = range{0, 0};
    if (pos >= file_size) return;
    if (len > file_size - pos) len = file_size - pos;
    u64 end = pos + len;
    u64 first = (pos + g_unit_size - 1) / g_unit_size;
    u64 last = end == file_size ? (end + g_unit_size - 1) / g_unit_size : end / g_unit_size;
    out->index = (u32)first;
    out->num = last > first ? (u32)(last - first) : 0;
}
