// Red-black sets and maps: the tree stays a valid red-black tree with a correct
// header through a long random run checked against std::map; walks, duplicates,
// absent keys, iterator stability, and the one map lock shared by all maps.
#include "base/kx_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

i32 id_of(const void *element) {
    return *static_cast<const i32 *>(element);
}

// The id leading a node's element, or its pair's key in a map.
i32 node_id(const kx_set &set, const kx_set_node *node) {
    if (set.compare == kx_map_pair_compare)
        return id_of(static_cast<const kx_pair *>(node->element)->key);
    return id_of(node->element);
}

// Checks the subtree under node and returns its black height (nil counts 1).
int check_subtree(const kx_set &set, const kx_set_node *node, const kx_set_node *parent,
                  std::vector<const kx_set_node *> &in_order, bool &ok) {
    if (node == &set.nil) return 1;
    if (node->parent != parent) {
        ADD_FAILURE() << "parent link broken at " << node_id(set, node);
        ok = false;
    }
    if (node->color == KX_RED && (node->left->color == KX_RED || node->right->color == KX_RED)) {
        ADD_FAILURE() << "red node with a red child at " << node_id(set, node);
        ok = false;
    }
    int left = check_subtree(set, node->left, node, in_order, ok);
    in_order.push_back(node);
    int right = check_subtree(set, node->right, node, in_order, ok);
    if (left != right) {
        ADD_FAILURE() << "black heights differ under " << node_id(set, node);
        ok = false;
    }
    return left + (node->color == KX_BLACK ? 1 : 0);
}

// Every red-black rule, the header links, the count, strict ordering under the
// set's elements (led by their id), and that next/prev agree with the in-order walk.
bool valid_tree(const kx_set &set) {
    bool ok = true;
    const kx_set_node *nil = &set.nil;
    EXPECT_EQ(nil->color, (u32)KX_BLACK);
    EXPECT_EQ(nil->element, nullptr);
    const kx_set_node *root = nil->parent;
    if (root != nil) {
        EXPECT_EQ(root->color, (u32)KX_BLACK);
    }
    std::vector<const kx_set_node *> in_order;
    check_subtree(set, root, nil, in_order, ok);
    EXPECT_EQ(in_order.size(), set.count);
    if (in_order.empty()) {
        EXPECT_EQ(nil->left, nil);
        EXPECT_EQ(nil->right, nil);
    } else {
        EXPECT_EQ(nil->left, in_order.front());
        EXPECT_EQ(nil->right, in_order.back());
    }
    for (size_t i = 1; i < in_order.size(); ++i)
        if (node_id(set, in_order[i - 1]) >= node_id(set, in_order[i])) ok = false;
    const kx_set_node *n = nil->left;
    for (size_t i = 0; i < in_order.size(); ++i) {
        if (n != in_order[i]) ok = false;
        if (kx_set_prev(&set, n) != (i == 0 ? nil : in_order[i - 1])) ok = false;
        n = kx_set_next(&set, n);
    }
    if (n != nil) ok = false;
    return ok && !::testing::Test::HasFailure();
}

// Elements of a walk, led by ids (for a set: the elements; for a map: pairs' keys).
std::vector<i32> walk_ids(const kx_set &set, bool pairs) {
    std::vector<i32> out;
    for (const kx_set_node *n = set.nil.left; n != &set.nil; n = kx_set_next(&set, n)) {
        const void *e = pairs ? static_cast<const kx_pair *>(n->element)->key : n->element;
        out.push_back(id_of(e));
    }
    return out;
}

class KxMap : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kx_set_pool_init(), 0);
        ASSERT_EQ(kx_map_pool_init(), 0);
        ASSERT_EQ(kx_set_init(&set_, kx_compare_first_word), 0);
        ASSERT_EQ(kx_map_init(&map_, kx_compare_first_word), 0);
    }
    void TearDown() override {
        EXPECT_EQ(kx_set_clear(&set_), 0);
        EXPECT_EQ(kx_map_clear(&map_), 0);
    }
    i32 put(i32 *key, void *value) {
        kx_pair pair{key, value};
        return kx_map_insert(&map_, &pair);
    }
    void *get(const i32 *key) {
        void *value = reinterpret_cast<void *>(1);
        EXPECT_EQ(kx_map_find(&map_, key, &value), 0);
        return value;
    }
    kx_set set_{};
    kx_map map_{};
};

// A long random run of inserts and erases (by key and by node) checked against
// std::map, with the tree validated after every step.
TEST_F(KxMap, RandomRunKeepsRedBlackInvariantsAndMatchesModel) {
    std::vector<i32> keys(600);
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = (i32)i * 7 - 2000;
    std::map<i32, uintptr_t> model;
    std::mt19937 rng(2024);
    for (int step = 0; step < 6000; ++step) {
        i32 *key = &keys[rng() % keys.size()];
        u32 op = rng() % 10;
        bool present = model.count(*key) != 0;
        if (op < 5) {
            uintptr_t value = (uintptr_t)step + 1;
            i32 err = put(key, reinterpret_cast<void *>(value));
            ASSERT_EQ(err, present ? MAP_DUPLICATE_KEY : 0);
            if (!present) model[*key] = value;
        } else if (op < 8) {
            ASSERT_EQ(kx_map_erase(&map_, key), present ? 0 : MAP_KEY_NOT_FOUND);
            model.erase(*key);
        } else {
            kx_set_node *node = nullptr;
            ASSERT_EQ(kx_map_find_node(&map_, key, &node), 0);
            ASSERT_EQ(node != &map_.set.nil, present);
            if (present) {
                ASSERT_EQ(kx_map_erase_node(&map_, node), 0);
                model.erase(*key);
            }
        }
        ASSERT_TRUE(valid_tree(map_.set)) << "after step " << step;
        ASSERT_EQ(map_.set.count, model.size());
        if (step % 100 == 0) {
            std::vector<i32> expected;
            for (auto &kv : model) {
                expected.push_back(kv.first);
                i32 k = kv.first;
                ASSERT_EQ(get(&k), reinterpret_cast<void *>(kv.second));
            }
            ASSERT_EQ(walk_ids(map_.set, true), expected);
        }
    }
}

// Ascending and descending runs drive the rotations on each side; erasing from
// the ends moves the leftmost and rightmost links.
TEST_F(KxMap, SortedRunsAndErasingFromBothEnds) {
    std::vector<i32> ids(200);
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = (i32)i;
    for (size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(kx_set_insert(&set_, &ids[i]), 0);
        ASSERT_EQ(kx_set_insert(&set_, &ids[199 - i]), 0);
        ASSERT_TRUE(valid_tree(set_));
    }
    while (set_.count > 0) {
        kx_set_node *end = set_.count % 2 ? set_.nil.left : set_.nil.right;
        ASSERT_EQ(kx_set_erase_node(&set_, end), 0);
        ASSERT_TRUE(valid_tree(set_));
    }
    EXPECT_EQ(set_.nil.parent, &set_.nil);
}

TEST_F(KxMap, WalkNextPrevAroundTheNilNode) {
    i32 one = 1, two = 2, three = 3;
    for (i32 *p : {&two, &three, &one})
        ASSERT_EQ(kx_set_insert(&set_, p), 0);
    EXPECT_EQ(walk_ids(set_, false), (std::vector<i32>{1, 2, 3}));
    kx_set_node *first = set_.nil.left;
    kx_set_node *last = set_.nil.right;
    EXPECT_EQ(first->element, &one);
    EXPECT_EQ(last->element, &three);
    EXPECT_EQ(kx_set_prev(&set_, first), &set_.nil);
    EXPECT_EQ(kx_set_next(&set_, last), &set_.nil);
    // Stepping off the nil node enters at either end, so a reverse walk starts there.
    EXPECT_EQ(kx_set_next(&set_, &set_.nil), first);
    EXPECT_EQ(kx_set_prev(&set_, &set_.nil), last);
    std::vector<i32> backwards;
    for (kx_set_node *n = kx_set_prev(&set_, &set_.nil); n != &set_.nil; n = kx_set_prev(&set_, n))
        backwards.push_back(id_of(n->element));
    EXPECT_EQ(backwards, (std::vector<i32>{3, 2, 1}));
}

TEST_F(KxMap, DuplicatesAbsentKeysAndTheNilNode) {
    i32 k5 = 5, other5 = 5, k9 = 9;
    int v1 = 0, v2 = 0;

    // Empty containers: the nil node, a null element or value, success.
    kx_set_node *node = nullptr;
    void *out = &v1;
    EXPECT_EQ(kx_set_find_node(&set_, &k5, &node), 0);
    EXPECT_EQ(node, &set_.nil);
    EXPECT_EQ(kx_set_find(&set_, &k5, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(get(&k5), nullptr);
    EXPECT_EQ(kx_map_find_node(&map_, &k5, &node), 0);
    EXPECT_EQ(node, &map_.set.nil);

    // Duplicates: refused, count unchanged, the map keeps the first value.
    ASSERT_EQ(kx_set_insert(&set_, &k5), 0);
    EXPECT_EQ(kx_set_insert(&set_, &other5), MAP_DUPLICATE_KEY);
    EXPECT_EQ(set_.count, 1u);
    ASSERT_EQ(put(&k5, &v1), 0);
    EXPECT_EQ(put(&other5, &v2), MAP_DUPLICATE_KEY);
    EXPECT_EQ(map_.set.count, 1u);
    EXPECT_EQ(get(&other5), &v1);
    EXPECT_TRUE(valid_tree(set_));
    EXPECT_TRUE(valid_tree(map_.set));

    // Absent keys and the nil node.
    EXPECT_EQ(kx_set_erase(&set_, &k9), MAP_KEY_NOT_FOUND);
    EXPECT_EQ(kx_map_erase(&map_, &k9), MAP_KEY_NOT_FOUND);
    EXPECT_EQ(kx_set_erase_node(&set_, &set_.nil), INVALID_ITERATOR);
    EXPECT_EQ(kx_map_erase_node(&map_, &map_.set.nil), INVALID_ITERATOR);
    EXPECT_EQ(set_.count, 1u);
    EXPECT_EQ(map_.set.count, 1u);

    // Erasing by an equal key that is a different pointer finds the entry.
    EXPECT_EQ(kx_set_erase(&set_, &other5), 0);
    EXPECT_EQ(kx_map_erase(&map_, &other5), 0);
    EXPECT_EQ(set_.count, 0u);
    EXPECT_EQ(get(&k5), nullptr);
}

// Erasing a node with two children unlinks that node: the successor's node
// stays, holding its own element, so an iterator on it remains usable.
TEST_F(KxMap, ErasingANodeWithTwoChildrenKeepsOtherIterators) {
    std::vector<i32> ids(31);
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = (i32)i;
        ASSERT_EQ(kx_set_insert(&set_, &ids[i]), 0);
    }
    for (int round = 0; round < 20; ++round) {
        kx_set_node *victim = set_.nil.parent; // the root has two children here
        ASSERT_NE(victim->left, &set_.nil);
        ASSERT_NE(victim->right, &set_.nil);
        kx_set_node *successor = kx_set_next(&set_, victim);
        void *successor_element = successor->element;
        i32 gone = id_of(victim->element);
        ASSERT_EQ(kx_set_erase_node(&set_, victim), 0);
        EXPECT_EQ(successor->element, successor_element);
        kx_set_node *found = nullptr;
        i32 key = id_of(successor_element);
        ASSERT_EQ(kx_set_find_node(&set_, &key, &found), 0);
        EXPECT_EQ(found, successor);
        ASSERT_EQ(kx_set_find_node(&set_, &gone, &found), 0);
        EXPECT_EQ(found, &set_.nil);
        ASSERT_TRUE(valid_tree(set_));
        if (set_.count < 3) break;
    }
}

TEST_F(KxMap, FirstWordComparatorHandlesTheWholeRange) {
    struct Case {
        i32 a, b;
        int sign;
    };
    const Case cases[] = {
        {INT_MIN, INT_MAX, -1}, {INT_MAX, INT_MIN, 1}, {INT_MIN, 1, -1},
        {INT_MAX, -1, 1},       {-5, -5, 0},           {0, INT_MIN, 1},
    };
    for (const Case &c : cases) {
        i32 r = kx_compare_first_word(&c.a, &c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    i32 lo = INT_MIN, mid = 0, hi = INT_MAX, minus = -1;
    for (i32 *p : {&hi, &lo, &minus, &mid})
        ASSERT_EQ(put(p, p), 0);
    EXPECT_EQ(walk_ids(map_.set, true), (std::vector<i32>{INT_MIN, -1, 0, INT_MAX}));
    EXPECT_EQ(get(&lo), &lo);
    EXPECT_EQ(get(&hi), &hi);
}

TEST_F(KxMap, ClearEmptiesAndTheContainersAreReusable) {
    std::vector<i32> ids(100);
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = (i32)i;
        ASSERT_EQ(kx_set_insert(&set_, &ids[i]), 0);
        ASSERT_EQ(put(&ids[i], &ids[i]), 0);
    }
    ASSERT_EQ(kx_set_clear(&set_), 0);
    ASSERT_EQ(kx_map_clear(&map_), 0);
    for (kx_set *s : {&set_, &map_.set}) {
        EXPECT_EQ(s->count, 0u);
        EXPECT_EQ(s->nil.parent, &s->nil);
        EXPECT_TRUE(valid_tree(*s));
    }
    ASSERT_EQ(put(&ids[3], &ids[4]), 0);
    EXPECT_EQ(get(&ids[3]), &ids[4]);
}

// Keys in descending order, to tell two maps apart.
i32 reverse_first_word(const void *a, const void *b) {
    return kx_compare_first_word(b, a);
}

kx_map *g_inner_map = nullptr;
std::atomic<int> g_inner_hits{0};

// A key comparator that itself looks something up in another map.
i32 compare_with_lookup(const void *a, const void *b) {
    i32 probe = 1;
    void *value = nullptr;
    kx_map_find(g_inner_map, &probe, &value);
    if (value != nullptr) ++g_inner_hits;
    return kx_compare_first_word(a, b);
}

// Each map orders by its own comparator, also when a comparator runs a map
// operation on another map in the middle of the outer one.
TEST_F(KxMap, EachMapUsesItsOwnComparator) {
    kx_map reversed{};
    ASSERT_EQ(kx_map_init(&reversed, reverse_first_word), 0);
    kx_map outer{};
    ASSERT_EQ(kx_map_init(&outer, compare_with_lookup), 0);
    g_inner_map = &reversed;
    g_inner_hits = 0;

    std::vector<i32> ids = {4, 1, 3, 0, 2};
    for (i32 &id : ids) {
        ASSERT_EQ(put(&id, &id), 0);
        kx_pair pair{&id, &id};
        ASSERT_EQ(kx_map_insert(&reversed, &pair), 0);
        ASSERT_EQ(kx_map_insert(&outer, &pair), 0);
    }
    EXPECT_GT(g_inner_hits.load(), 0);
    EXPECT_EQ(walk_ids(map_.set, true), (std::vector<i32>{0, 1, 2, 3, 4}));
    EXPECT_EQ(walk_ids(reversed.set, true), (std::vector<i32>{4, 3, 2, 1, 0}));
    EXPECT_EQ(walk_ids(outer.set, true), (std::vector<i32>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(valid_tree(map_.set));
    for (i32 id = 0; id < 5; ++id) {
        void *value = nullptr;
        ASSERT_EQ(kx_map_find(&outer, &id, &value), 0);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(id_of(value), id);
        ASSERT_EQ(kx_map_erase(&reversed, &id), 0);
    }
    EXPECT_EQ(kx_map_clear(&outer), 0);
    g_inner_map = nullptr;
}

std::atomic<int> g_in_compare{0};
std::atomic<int> g_overlaps{0};

// Counts how often two comparisons run at the same time.
i32 watching_compare(const void *a, const void *b) {
    if (g_in_compare.fetch_add(1) != 0) ++g_overlaps;
    volatile int sink = 0;
    for (int spin = 0; spin < 50; ++spin)
        sink = sink + 1;
    i32 r = kx_compare_first_word(a, b);
    g_in_compare.fetch_sub(1);
    return r;
}

// Two threads, each with its own map, still compare one operation at a time.
TEST(KxMapLock, ConcurrentMapsShareTheOneLock) {
    ASSERT_EQ(kx_set_pool_init(), 0);
    ASSERT_EQ(kx_map_pool_init(), 0);
    g_overlaps = 0;
    constexpr int N = 3000;
    std::vector<i32> ids(N);
    for (int i = 0; i < N; ++i)
        ids[i] = i;
    std::atomic<int> errors{0};
    auto worker = [&](unsigned seed) {
        kx_map map{};
        kx_map_init(&map, watching_compare);
        std::vector<int> order(N);
        for (int i = 0; i < N; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i : order) {
            if (std::chrono::steady_clock::now() > deadline) break;
            kx_pair pair{&ids[i], &ids[i]};
            if (kx_map_insert(&map, &pair) != 0) ++errors;
            void *value = nullptr;
            if (kx_map_find(&map, &ids[i], &value) != 0 || value != &ids[i]) ++errors;
        }
        for (int i : order)
            if (kx_map_erase(&map, &ids[i]) != 0) ++errors;
        if (map.set.count != 0) ++errors;
    };
    std::thread t1(worker, 1u), t2(worker, 2u);
    t1.join();
    t2.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(g_overlaps.load(), 0);
}

TEST_F(KxMap, WithoutThePoolsNodesAndMapsAreRefused) {
    i32 k = 1;
    ASSERT_EQ(kx_set_pool_uninit(), 0);
    EXPECT_EQ(kx_set_insert(&set_, &k), -1);
    EXPECT_EQ(set_.count, 0u);
    ASSERT_EQ(kx_set_pool_init(), 0);
    ASSERT_EQ(kx_map_pool_uninit(), 0);
    EXPECT_EQ(put(&k, &k), -1);
    void *value = &k;
    EXPECT_EQ(kx_map_find(&map_, &k, &value), -1);
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(kx_map_pool_init(), 0);
    EXPECT_EQ(put(&k, &k), 0);
    EXPECT_EQ(get(&k), &k);
}

} // namespace
