// Doubly linked list of pointer-sized items with a count.
//
// Ownership: a list owns its nodes (all lists share one slab of nodes, made by
// kx_list_pool_init); it never owns the items it holds. A list belongs to one
// thread or is guarded by its owner's lock; the list itself takes no lock (the
// node slab is guarded by the allocator lock, so different threads may use
// different lists at the same time).
//
// The head is a node whose item word the list does not use: head.prev is the
// last node, head.next the first, and an empty list links to itself in both
// directions. The head is the end marker of every walk:
//
//     for (kx_list_node *n = list.head.next; n != &list.head; n = n->next)
//         use(n->item);
#pragma once

#include "base/kx_types.h"

struct kx_list_node {
    void *item;
    kx_list_node *prev;
    kx_list_node *next;
};

struct kx_list {
    kx_list_node head; // head.item is the list's unused data word
    u32 count;
};

// Node slab shared by every list: created once (nothing when it exists) and
// destroyed at the end. Until it exists, the functions that take a node
// return -1.
i32 kx_list_pool_init();
i32 kx_list_pool_uninit();

// Makes list empty (linked to itself, count 0).
i32 kx_list_init(kx_list *list);
// Links a new node holding item in front of before (&list->head: at the end).
i32 kx_list_insert(kx_list *list, void *item, kx_list_node *before);
i32 kx_list_push_back(kx_list *list, void *item);
// Unlinks and frees node (not its item); INVALID_ITERATOR for the list head.
i32 kx_list_erase(kx_list *list, kx_list_node *node);
// The first item (the node is erased), or null and 0 when the list is empty.
i32 kx_list_pop_front(kx_list *list, void **item);
// Frees every node (not the items); the list is empty afterwards.
i32 kx_list_clear(kx_list *list);
// Exchanges the nodes and counts of two lists.
i32 kx_list_swap(kx_list *a, kx_list *b);
// Moves every node of src, in order, to the end of dst; src ends empty.
i32 kx_list_splice(kx_list *dst, kx_list *src);
// The count; 0 for a null list.
u32 kx_list_size(const kx_list *list);

// Record accessors for walks over lists and any other record whose words are
// pointer-sized: the first word (e.g. a node's item), the first word or null
// for a null record, and the fifth word or 0 for a null record.
void *kx_deref(const void *record);
void *kx_deref_safe(const void *record);
uintptr_t kx_get_fifth_word(const void *record);
