/*
 * Keeps received data in memory as records sorted by position until a caller takes them away.
 * data_receiver_put enters a record together with its range in both range lists;
 * data_receiver_take_all hands the records over and empties `buffered`, while `received` goes on
 * counting those units. When received units must be fetched again, data_receiver_unreceive shrinks
 * `received` and data_receiver_keep_received then drops the records it no longer covers. Records
 * come from a shared pool, or from the heap while there is none.
 */
#include "engine/data_receiver.h"

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "engine/data_buffer.h"

namespace {

// Allocation and release both choose between pool and heap by testing this pointer, so it must not
// change while a record is out: a heap record would otherwise be given to the pool, or the
// reverse.
kx_slab *g_record_pool = nullptr;
u32 g_max_flush_units = 128;

range_buffer *item_of(const kx_list_node *n) {
    return static_cast<range_buffer *>(n->item);
}

// True when adding r to the list needs a new node: no node overlaps or touches r.
bool add_needs_node(const range_list *list, const range *r) {
    // Nodes ascend, so the first one starting beyond r's end settles it. With a node {0,5}, r
    // {5,3} touches it (0 + 5 >= 5) and needs no node; r {6,2} leaves a gap at unit 5 and needs
    // one. The sums are 64-bit so that a range near the top of u32 does not wrap.
    for (const range_node *n = list->head; n; n = n->next) {
        if ((u64)n->index > range_end(r)) return true;
        if ((u64)n->index + n->num >= r->index) return false;
    }
    return true;
}

// Adds r to both lists so that a failure leaves both as they were: the add
// that may need a node runs first; when both need one, r stands alone in the
// first list and taking it out again needs no node.
i32 add_to_both(range_list *a, range_list *b, const range *r) {
    // Both answers are taken before either list changes. If only b needs a node, the swap puts b
    // first, and the second add then has no node to ask for.
    bool a_new = add_needs_node(a, r), b_new = add_needs_node(b, r);
    if (!a_new && b_new) {
        range_list *t = a;
        a = b;
        b = t;
    }
    i32 rc = range_list_add(a, r, nullptr, nullptr);
    if (rc != 0) return rc;
    rc = range_list_add(b, r, nullptr, nullptr);
    // When both lists needed a node, r overlapped nothing in the first one, so this delete removes
    // no units that were there before.
    if (rc != 0) range_list_delete(a, r, nullptr, nullptr);
    return rc;
}

} // namespace

// A setting that is missing or not positive falls back to 128 and the module still works, but the
// first error is returned. A pool that already exists is kept, whatever the new count.
i32 data_receiver_module_init() {
    i32 v = 128;
    i32 rc = kx_cfg_get_int("data_receiver.max_flush_unit_num", &v);
    g_max_flush_units = (rc == 0 && v > 0) ? (u32)v : 128;
    i32 count = 128;
    i32 r2 = kx_cfg_get_int("data_receiver.min_alloc_range_data_buffer_num", &count);
    if (rc == 0) rc = r2;
    if (count <= 0) count = 128;
    if (!g_record_pool) {
        r2 = kx_slab_create(sizeof(range_buffer), (u32)count, 0, &g_record_pool);
        if (r2 != 0) g_record_pool = nullptr;
        if (rc == 0) rc = r2;
    }
    return rc;
}

i32 data_receiver_module_uninit() {
    if (g_record_pool) kx_slab_destroy(g_record_pool);
    g_record_pool = nullptr;
    return 0;
}

u32 data_receiver_max_flush_unit_num() {
    return g_max_flush_units;
}

// On success the record is zeroed and has no buffer; on failure *out is null.
i32 data_receiver_alloc_range_buffer(range_buffer **out) {
    if (!out) return INVALID_ARGUMENT;
    *out = nullptr;
    void *p = nullptr;
    i32 rc = g_record_pool ? kx_slab_alloc(g_record_pool, &p) : kx_malloc(sizeof(range_buffer), &p);
    if (rc != 0) return rc;
    if (!p) return OUT_OF_MEMORY;
    range_buffer *rb = static_cast<range_buffer *>(p);
    *rb = range_buffer{{0, 0}, 0, 0, nullptr};
    *out = rb;
    return 0;
}

void data_receiver_free_range_buffer(range_buffer *rb) {
    if (!rb) return;
    if (g_record_pool)
        kx_slab_free(g_record_pool, rb);
    else
        kx_free(rb);
}

// The size passed on is that of the whole buffer, not data_len, because the pool takes buffers
// back by their allocated size. The pointer is null afterwards, so a second call does nothing.
void data_receiver_free_buffer(range_buffer *rb) {
    if (rb && rb->buffer) data_buffer_free(rb->buffer_size, &rb->buffer);
}

void data_receiver_init_buffer_list(kx_list *list) {
    kx_list_init(list);
}

// Goes past records with an equal index, so a newcomer lands behind them; reaching the list head
// means it goes last.
i32 data_receiver_insert_range_buffer(kx_list *list, range_buffer *rb) {
    kx_list_node *at = list->head.next;
    while (at != &list->head && item_of(at)->range.index <= rb->range.index)
        at = at->next;
    return kx_list_insert(list, rb, at);
}

// Unlike the insert above, this stops at an equal index, so a moved record lands before its equals
// in `list`. The two lists must be different ones.
i32 data_receiver_merge_buffer_list(kx_list *list, kx_list *other) {
    while (other->count > 0) {
        range_buffer *rb = item_of(other->head.next);
        kx_list_node *at = list->head.next;
        while (at != &list->head && item_of(at)->range.index < rb->range.index)
            at = at->next;
        // Inserted before it is erased from `other`: if the insert fails, the record is still in
        // `other` and none is lost.
        i32 rc = kx_list_insert(list, rb, at);
        if (rc != 0) return rc;
        kx_list_erase(other, other->head.next);
    }
    return 0;
}

// Frees the records but not their data buffers, which must have another holder by now;
// data_receiver_free_buffer_list frees both.
void data_receiver_clear_buffer_list(kx_list *list) {
    void *item = nullptr;
    while (kx_list_pop_front(list, &item) == 0 && item)
        data_receiver_free_range_buffer(static_cast<range_buffer *>(item));
}

void data_receiver_free_buffer_list(kx_list *list) {
    void *item = nullptr;
    while (kx_list_pop_front(list, &item) == 0 && item) {
        range_buffer *rb = static_cast<range_buffer *>(item);
        data_receiver_free_buffer(rb);
        data_receiver_free_range_buffer(rb);
    }
}

// The list is sorted, so each add starts from the node the last one touched. An error stops the
// walk, and ranges added before it stay.
i32 data_receiver_add_list_ranges(range_list *ranges, const kx_list *list) {
    range_node *hint = nullptr;
    for (kx_list_node *n = list->head.next; n != &list->head; n = n->next) {
        range_node *at = nullptr;
        i32 rc = range_list_add(ranges, &item_of(n)->range, hint, &at);
        if (rc != 0) return rc;
        if (at) hint = at;
    }
    return 0;
}

// Carries on after an error, so that one failure does not keep the other ranges in; the first
// error is returned.
i32 data_receiver_remove_list_ranges(range_list *ranges, const kx_list *list) {
    i32 first = 0;
    for (kx_list_node *n = list->head.next; n != &list->head; n = n->next) {
        i32 rc = range_list_delete(ranges, &item_of(n)->range, nullptr, nullptr);
        if (first == 0) first = rc;
    }
    return first;
}

void data_receiver_init(data_receiver *recv) {
    recv->reserved = 0;
    range_list_init(&recv->received);
    range_list_init(&recv->buffered);
    kx_list_init(&recv->buffers);
}

void data_receiver_uninit(data_receiver *recv) {
    data_receiver_free_buffer_list(&recv->buffers);
    range_list_clear(&recv->received);
    range_list_clear(&recv->buffered);
}

// On any error the buffer is still the caller's. Units received before are not refused: a repeated
// range gets a second record, while the range lists merge it.
i32 data_receiver_put(data_receiver *recv, const range *r, void *buffer, u32 data_len,
                      u32 buffer_size) {
    if (!recv || !r || r->num == 0) return INVALID_ARGUMENT;
    range_buffer *rb = nullptr;
    i32 rc = data_receiver_alloc_range_buffer(&rb);
    if (rc != 0) return rc;
    *rb = range_buffer{*r, data_len, buffer_size, buffer};
    rc = data_receiver_insert_range_buffer(&recv->buffers, rb);
    if (rc != 0) {
        data_receiver_free_range_buffer(rb);
        return rc;
    }
    // Comes last because it undoes itself on failure, which leaves only the record to take out.
    rc = add_to_both(&recv->received, &recv->buffered, r);
    if (rc != 0) {
        // Nothing is kept: the caller still owns the buffer.
        for (kx_list_node *n = recv->buffers.head.next; n != &recv->buffers.head; n = n->next)
            if (n->item == rb) {
                kx_list_erase(&recv->buffers, n);
                break;
            }
        data_receiver_free_range_buffer(rb);
    }
    return rc;
}

// Drops whole records, not just the units of r: with a record on units 4 to 7, r {6,1} discards
// all four. Units whose records were already taken stay in `received`.
i32 data_receiver_discard(data_receiver *recv, const range *r) {
    if (!recv || !r || r->num == 0) return 0;
    kx_list_node *n = recv->buffers.head.next;
    while (n != &recv->buffers.head) {
        // Read ahead, since the node may be erased below.
        kx_list_node *next = n->next;
        range_buffer *rb = item_of(n);
        if (range_is_overlap(&rb->range, r)) {
            // `received` first: if it cannot shrink, the record and its data
            // stay, so no range is ever claimed received without its data.
            i32 rc = range_list_delete(&recv->received, &rb->range, nullptr, nullptr);
            if (rc != 0) return rc;
            // If this fails, the record stays in the list but outside `received`, which is the
            // case data_receiver_keep_received clears.
            rc = range_list_delete(&recv->buffered, &rb->range, nullptr, nullptr);
            if (rc != 0) return rc;
            kx_list_erase(&recv->buffers, n);
            data_receiver_free_buffer(rb);
            data_receiver_free_range_buffer(rb);
        }
        n = next;
    }
    return 0;
}

// The caller now owns the records and their buffers. If the splice fails, `buffered` is left
// alone.
i32 data_receiver_take_all(data_receiver *recv, kx_list *out) {
    i32 rc = kx_list_splice(out, &recv->buffers);
    if (rc != 0) return rc;
    range_list_clear(&recv->buffered);
    return 0;
}

// Touches neither `buffered` nor the records, so it also works for data already taken away.
i32 data_receiver_unreceive(data_receiver *recv, const range *r) {
    if (!recv || !r || r->num == 0) return 0;
    return range_list_delete(&recv->received, r, nullptr, nullptr);
}

i32 data_receiver_keep_received(data_receiver *recv) {
    i32 first = 0;
    kx_list_node *n = recv->buffers.head.next;
    while (n != &recv->buffers.head) {
        kx_list_node *next = n->next;
        range_buffer *rb = item_of(n);
        // One unit missing from `received` is enough to drop the record.
        if (!range_list_is_include(&recv->received, &rb->range)) {
            // `buffered` shrinks before the data goes; on failure this record stays for a later
            // call and the walk continues with the next.
            i32 rc = range_list_delete(&recv->buffered, &rb->range, nullptr, nullptr);
            if (rc != 0) {
                if (first == 0) first = rc;
            } else {
                kx_list_erase(&recv->buffers, n);
                data_receiver_free_buffer(rb);
                data_receiver_free_range_buffer(rb);
            }
        }
        n = next;
    }
    return first;
}

// True only when all of r has been received; a part is not enough.
u32 data_receiver_is_received(const data_receiver *recv, const range *r) {
    return recv ? range_list_is_include(&recv->received, r) : 0;
}

// The records put in out still belong to the receiver: empty that list without freeing them, and
// do not use it after a call that drops records. On an error, those already added remain in out.
i32 data_receiver_find(data_receiver *recv, const range *r, kx_list *out) {
    if (!recv || !r || !out) return -1;
    for (kx_list_node *n = recv->buffers.head.next; n != &recv->buffers.head; n = n->next) {
        if (range_is_overlap(&item_of(n)->range, r)) {
            i32 rc = kx_list_push_back(out, n->item);
            if (rc != 0) return rc;
        }
    }
    return 0;
}
