/*
 * Implements circular doubly linked lists whose embedded head is both end marker and link target,
 * so linking at either end needs no null checks. Inserting takes a node from one slab shared by
 * all lists; erasing and clearing give nodes back, so the slab must be created first and destroyed
 * last. Push and pop are thin layers over insert and erase, while swap and splice only relink
 * existing nodes and never touch the slab.
 */
#include "base/kx_list.h"

#include "base/kx_mem.h"

namespace {

constexpr u32 LIST_NODES = 2048;

kx_slab *g_list_nodes = nullptr;

void link_empty(kx_list *list) {
    list->head.prev = &list->head;
    list->head.next = &list->head;
    list->count = 0;
}

} // namespace

// Start-up, before any list is used.
i32 kx_list_pool_init() {
    if (g_list_nodes != nullptr) return KX_OK;
    return kx_slab_create(sizeof(kx_list_node), LIST_NODES, 0, &g_list_nodes);
}

// Shutdown, after every list is cleared.
i32 kx_list_pool_uninit() {
    if (g_list_nodes == nullptr) return KX_OK;
    i32 err = kx_slab_destroy(g_list_nodes);
    // Dropped even when the destroy fails, so a later init creates a new slab.
    g_list_nodes = nullptr;
    return err;
}

i32 kx_list_init(kx_list *list) {
    if (list == nullptr) return INVALID_ARGUMENT;
    list->head.item = nullptr;
    link_empty(list);
    return KX_OK;
}

i32 kx_list_insert(kx_list *list, void *item, kx_list_node *before) {
    if (list == nullptr || before == nullptr) return INVALID_ARGUMENT;
    if (g_list_nodes == nullptr) return -1;
    void *mem = nullptr;
    // Allocation comes before any link changes, so a failure leaves the list as it was.
    i32 err = kx_slab_alloc(g_list_nodes, &mem);
    if (err != KX_OK) return err;
    kx_list_node *node = static_cast<kx_list_node *>(mem);
    node->item = item;
    node->next = before;
    // Must read before->prev before it is overwritten below. With before as the head of an empty
    // list, both neighbours are the head itself.
    node->prev = before->prev;
    before->prev->next = node;
    before->prev = node;
    ++list->count;
    return KX_OK;
}

i32 kx_list_push_back(kx_list *list, void *item) {
    if (list == nullptr) return INVALID_ARGUMENT;
    return kx_list_insert(list, item, &list->head);
}

i32 kx_list_erase(kx_list *list, kx_list_node *node) {
    if (list == nullptr || node == nullptr) return INVALID_ARGUMENT;
    if (node == &list->head) return INVALID_ITERATOR;
    if (g_list_nodes == nullptr) return -1;
    // Unlinking precedes the free, so even if the slab reports an error the node is out of the
    // list and the count is lowered.
    node->prev->next = node->next;
    node->next->prev = node->prev;
    --list->count;
    return kx_slab_free(g_list_nodes, node);
}

i32 kx_list_pop_front(kx_list *list, void **item) {
    if (item == nullptr) return INVALID_ARGUMENT;
    *item = nullptr;
    if (list == nullptr) return INVALID_ARGUMENT;
    // An empty list and a stored null item both give null with KX_OK; only the count beforehand
    // tells them apart.
    if (list->head.next == &list->head) return KX_OK;
    kx_list_node *first = list->head.next;
    *item = first->item;
    return kx_list_erase(list, first);
}

// Every node is freed; the first error from the slab is returned, and the list
// is empty afterwards whatever happened.
i32 kx_list_clear(kx_list *list) {
    if (list == nullptr) return INVALID_ARGUMENT;
    if (list->head.next == &list->head) {
        link_empty(list);
        return KX_OK;
    }
    if (g_list_nodes == nullptr) return -1;
    i32 first_err = KX_OK;
    kx_list_node *node = list->head.next;
    while (node != &list->head) {
        // Read before the free, since the node's memory then belongs to the slab.
        kx_list_node *next = node->next;
        i32 err = kx_slab_free(g_list_nodes, node);
        if (err != KX_OK && first_err == KX_OK) first_err = err;
        node = next;
    }
    link_empty(list);
    return first_err;
}

namespace {

// Moves the nodes of from (count n) under the head of to; from is left as is.
void adopt(kx_list *to, kx_list_node *first, kx_list_node *last, u32 n) {
    if (n == 0 || first == nullptr) {
        link_empty(to);
        return;
    }
    to->head.next = first;
    to->head.prev = last;
    first->prev = &to->head;
    last->next = &to->head;
    to->count = n;
}

} // namespace

i32 kx_list_swap(kx_list *a, kx_list *b) {
    if (a == nullptr || b == nullptr) return INVALID_ARGUMENT;
    if (a == b) return KX_OK;
    bool a_empty = a->head.next == &a->head;
    bool b_empty = b->head.next == &b->head;
    // Saved because the first adopt overwrites a's head. Null marks an empty list, whose head.prev
    // would point back at its own head.
    kx_list_node *a_first = a_empty ? nullptr : a->head.next;
    kx_list_node *a_last = a->head.prev;
    u32 a_count = a->count;
    adopt(a, b_empty ? nullptr : b->head.next, b->head.prev, b_empty ? 0 : b->count);
    adopt(b, a_first, a_last, a_empty ? 0 : a_count);
    return KX_OK;
}

i32 kx_list_splice(kx_list *dst, kx_list *src) {
    if (dst == nullptr || src == nullptr) return INVALID_ARGUMENT;
    // Splicing a list onto itself would close the chain without the head, then empty it.
    if (dst == src || src->head.next == &src->head) return KX_OK;
    kx_list_node *first = src->head.next;
    kx_list_node *last = src->head.prev;
    first->prev = dst->head.prev;
    // If dst is empty, head.prev is the head, so this sets head.next.
    dst->head.prev->next = first;
    last->next = &dst->head;
    dst->head.prev = last;
    dst->count += src->count;
    link_empty(src);
    return KX_OK;
}

u32 kx_list_size(const kx_list *list) {
    return list == nullptr ? 0 : list->count;
}

void *kx_deref(const void *record) {
    return *static_cast<void *const *>(record);
}

void *kx_deref_safe(const void *record) {
    return record == nullptr ? nullptr : *static_cast<void *const *>(record);
}

uintptr_t kx_get_fifth_word(const void *record) {
    // Index 4 counts in words: byte offset 32 with 8-byte pointers.
    return record == nullptr ? 0 : static_cast<const uintptr_t *>(record)[4];
}
