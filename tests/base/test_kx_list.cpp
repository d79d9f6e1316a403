// The doubly linked list: links stay consistent in both directions through every
// operation, the head is never erased, and swap/splice move whole lists.
#include "base/kx_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Exercises the list through a fixture that owns two lists and fills them with small integers cast
// to pointers, so an item can be recognised without allocating anything. The integers are only
// compared, never dereferenced. After an operation, a test usually reads the list back through a
// checking walk and compares the values with the expected order. The node pool has to be up before
// the first insertion, so the fixture starts it ahead of each test.
void *tag(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

// Items front to back, after checking that the links agree in both directions,
// that the walk ends at the head and that the count matches.
std::vector<uintptr_t> items_of(kx_list &list) {
    std::vector<uintptr_t> out;
    kx_list_node *prev = &list.head;
    for (kx_list_node *n = list.head.next; n != &list.head; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(reinterpret_cast<uintptr_t>(n->item));
        prev = n;
        // EXPECT_EQ does not stop the walk, so a cycle that misses the head would loop forever.
        // With a count of 2, the walk gives up once it has collected 4 items.
        if (out.size() > list.count + 1) {
            ADD_FAILURE() << "walk does not end at the head";
            break;
        }
    }
    // prev is now the last node, or the head itself if the list was empty, so one check covers
    // both cases.
    EXPECT_EQ(list.head.prev, prev);
    EXPECT_EQ(out.size(), list.count);
    return out;
}

bool self_linked(const kx_list &list) {
    return list.head.next == &list.head && list.head.prev == &list.head && list.count == 0;
}

class KxList : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kx_list_pool_init(), 0);
        kx_list_init(&a_);
        kx_list_init(&b_);
    }
    void TearDown() override {
        EXPECT_EQ(kx_list_clear(&a_), 0);
        EXPECT_EQ(kx_list_clear(&b_), 0);
    }
    // Appends to what the list already holds. A failed ASSERT returns from this helper only, and
    // the calling test carries on with a partly filled list.
    void fill(kx_list &list, std::vector<uintptr_t> values) {
        for (uintptr_t v : values)
            ASSERT_EQ(kx_list_push_back(&list, tag(v)), 0);
    }
    kx_list a_{};
    kx_list b_{};
};

TEST_F(KxList, InsertBeforeAnyNodeAndErase) {
    fill(a_, {1, 3});
    kx_list_node *three = a_.head.next->next;
    ASSERT_EQ(kx_list_insert(&a_, tag(2), three), 0);
    ASSERT_EQ(kx_list_insert(&a_, tag(0), a_.head.next), 0);
    // Inserting before the head appends, because the head follows the last node in the ring.
    ASSERT_EQ(kx_list_insert(&a_, tag(4), &a_.head), 0);
    EXPECT_EQ(items_of(a_), (std::vector<uintptr_t>{0, 1, 2, 3, 4}));

    // Erase the middle, the first and the last node.
    ASSERT_EQ(kx_list_erase(&a_, three->prev), 0);
    // With 2 gone the list is 0, 1, 3, 4, so head.next is 0 and head.prev is 4.
    ASSERT_EQ(kx_list_erase(&a_, a_.head.next), 0);
    ASSERT_EQ(kx_list_erase(&a_, a_.head.prev), 0);
    EXPECT_EQ(items_of(a_), (std::vector<uintptr_t>{1, 3}));
    EXPECT_EQ(kx_list_size(&a_), 2u);
}

TEST_F(KxList, ErasingTheHeadIsRefusedAndChangesNothing) {
    EXPECT_EQ(kx_list_erase(&a_, &a_.head), INVALID_ITERATOR);
    EXPECT_TRUE(self_linked(a_));
    fill(a_, {7, 8});
    EXPECT_EQ(kx_list_erase(&a_, &a_.head), INVALID_ITERATOR);
    EXPECT_EQ(items_of(a_), (std::vector<uintptr_t>{7, 8}));
}

TEST_F(KxList, PopFrontTakesItemsInOrderThenNull) {
    fill(a_, {5, 6});
    void *item = tag(99);
    ASSERT_EQ(kx_list_pop_front(&a_, &item), 0);
    EXPECT_EQ(item, tag(5));
    ASSERT_EQ(kx_list_pop_front(&a_, &item), 0);
    EXPECT_EQ(item, tag(6));
    // Reset to a non-null value so that the null below must come from the call. An empty list also
    // returns 0, so only the item tells the caller that nothing was popped.
    item = tag(99);
    EXPECT_EQ(kx_list_pop_front(&a_, &item), 0);
    EXPECT_EQ(item, nullptr);
    EXPECT_TRUE(self_linked(a_));
}

TEST_F(KxList, ClearEmptiesAndTheListIsReusable) {
    fill(a_, {1, 2, 3, 4});
    ASSERT_EQ(kx_list_clear(&a_), 0);
    EXPECT_TRUE(self_linked(a_));
    fill(a_, {9});
    EXPECT_EQ(items_of(a_), (std::vector<uintptr_t>{9}));
}

TEST_F(KxList, SwapAndSplice) {
    struct Case {
        const char *name;
        std::vector<uintptr_t> a, b;
    };
    const Case cases[] = {
        {"both empty", {}, {}},
        {"empty with one", {}, {1}},
        {"many with empty", {1, 2, 3}, {}},
        {"many with many", {1, 2, 3}, {4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fill(a_, c.a);
        fill(b_, c.b);
        ASSERT_EQ(kx_list_swap(&a_, &b_), 0);
        EXPECT_EQ(items_of(a_), c.b);
        EXPECT_EQ(items_of(b_), c.a);
        // An empty result must point at its own head, not at the head of the list it was swapped
        // with.
        if (c.b.empty()) {
            EXPECT_TRUE(self_linked(a_));
        }
        if (c.a.empty()) {
            EXPECT_TRUE(self_linked(b_));
        }

        // Now a holds c.b and b holds c.a: splice b onto the end of a.
        ASSERT_EQ(kx_list_splice(&a_, &b_), 0);
        // For the last case a holds 4, 5 and b holds 1, 2, 3, which gives 4, 5, 1, 2, 3.
        std::vector<uintptr_t> joined = c.b;
        joined.insert(joined.end(), c.a.begin(), c.a.end());
        EXPECT_EQ(items_of(a_), joined);
        EXPECT_TRUE(self_linked(b_));
        // Splicing the now empty b changes neither list.
        ASSERT_EQ(kx_list_splice(&a_, &b_), 0);
        EXPECT_EQ(items_of(a_), joined);
        EXPECT_TRUE(self_linked(b_));
        // The fixture lists are shared by all cases, so a must be empty before the next fill; the
        // splice already emptied b.
        ASSERT_EQ(kx_list_clear(&a_), 0);
    }
}

TEST_F(KxList, SizeAndRecordAccessors) {
    EXPECT_EQ(kx_list_size(nullptr), 0u);
    fill(a_, {42});
    EXPECT_EQ(kx_deref(a_.head.next), tag(42));
    EXPECT_EQ(kx_deref_safe(a_.head.next), tag(42));
    EXPECT_EQ(kx_deref_safe(nullptr), nullptr);
    uintptr_t words[6] = {10, 11, 12, 13, 14, 15};
    // The fifth word is index 4, hence 14; a null pointer gives 0.
    EXPECT_EQ(kx_get_fifth_word(words), 14u);
    EXPECT_EQ(kx_get_fifth_word(nullptr), 0u);
}

TEST_F(KxList, WithoutThePoolNodesAreRefused) {
    ASSERT_EQ(kx_list_pool_uninit(), 0);
    EXPECT_EQ(kx_list_push_back(&a_, tag(1)), -1);
    // The refused push must leave both links and count untouched.
    EXPECT_TRUE(self_linked(a_));
    ASSERT_EQ(kx_list_pool_init(), 0);
    ASSERT_EQ(kx_list_pool_init(), 0); // a second init keeps the slab
    EXPECT_EQ(kx_list_push_back(&a_, tag(1)), 0);
    EXPECT_EQ(items_of(a_), (std::vector<uintptr_t>{1}));
}

} // namespace
