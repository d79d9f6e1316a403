#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "base/kx_cfg.h"
#include "engine/range.h"
#include "tests/engine/engine_test_env.h"

namespace {

// The list's own invariants: sorted, not touching, no empty node, links and
// count consistent in both directions.
void expect_well_formed(const range_list &l) {
    u32 count = 0;
    range_node *prev = nullptr;
    for (range_node *n = l.head; n; n = n->next) {
        ASSERT_EQ(n->prev, prev);
        ASSERT_GT(n->num, 0u);
        if (prev) {
            ASSERT_LT((u64)prev->index + prev->num, (u64)n->index);
        }
        prev = n;
        count++;
    }
    ASSERT_EQ(l.tail, prev);
    ASSERT_EQ(l.node_count, count);
}

Runs runs_of_set(const std::set<u32> &s) {
    Runs out;
    for (u32 v : s) {
        if (!out.empty() && out.back().first + out.back().second == v)
            out.back().second++;
        else
            out.push_back({v, 1});
    }
    return out;
}

void fill(range_list &l, const Runs &runs) {
    range_list_init(&l);
    for (auto [i, n] : runs) {
        range r = {i, n};
        ASSERT_EQ(range_list_add(&l, &r, nullptr, nullptr), 0);
    }
}

class RangeList : public ::testing::Test {
  protected:
    void SetUp() override { engine_test_env_up(); }
    void TearDown() override { range_test_fail_node_alloc_after(-1); }
};

TEST_F(RangeList, AddMergesTouchingAndCoveredRuns) {
    struct Case {
        Runs before;
        range add;
        Runs after;
    } cases[] = {
        {{}, {5, 0}, {}},
        {{{0, 10}, {15, 5}}, {10, 5}, {{0, 20}}},
        {{{0, 10}}, {3, 2}, {{0, 10}}},
        {{{0, 2}, {5, 2}, {10, 2}}, {1, 10}, {{0, 12}}},
        {{{10, 5}}, {0, 3}, {{0, 3}, {10, 5}}},
        {{{10, 5}}, {15, 3}, {{10, 8}}},
        {{{10, 5}}, {7, 3}, {{7, 8}}},
        {{{10, 5}}, {20, 3}, {{10, 5}, {20, 3}}},
        {{{0, 1}, {4, 1}, {8, 1}}, {2, 1}, {{0, 1}, {2, 1}, {4, 1}, {8, 1}}},
        {{{0, 4}, {8, 4}}, {2, 10}, {{0, 12}}},
    };
    for (const auto &c : cases) {
        range_list l;
        fill(l, c.before);
        range_node *out = reinterpret_cast<range_node *>(1);
        ASSERT_EQ(range_list_add(&l, &c.add, nullptr, &out), 0);
        EXPECT_EQ(runs_of(l), c.after) << "adding {" << c.add.index << "," << c.add.num << "}";
        if (c.add.num == 0) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_LE(out->index, c.add.index);
            EXPECT_GE((u64)out->index + out->num, (u64)c.add.index + c.add.num);
        }
        expect_well_formed(l);
        range_list_clear(&l);
    }
}

TEST_F(RangeList, DeleteShortensRemovesAndSplits) {
    struct Case {
        Runs before;
        range del;
        Runs after;
    } cases[] = {
        {{{0, 10}}, {3, 2}, {{0, 3}, {5, 5}}},
        {{{0, 10}}, {0, 10}, {}},
        {{{0, 10}}, {10, 5}, {{0, 10}}},
        {{{0, 10}}, {0, 3}, {{3, 7}}},
        {{{0, 10}}, {7, 8}, {{0, 7}}},
        {{{0, 4}, {6, 4}, {12, 4}}, {2, 12}, {{0, 2}, {14, 2}}},
        {{{0, 4}, {6, 4}}, {4, 2}, {{0, 4}, {6, 4}}},
        {{}, {0, 4}, {}},
        {{{0, 4}}, {1, 0}, {{0, 4}}},
    };
    for (const auto &c : cases) {
        range_list l;
        fill(l, c.before);
        ASSERT_EQ(range_list_delete(&l, &c.del, nullptr, nullptr), 0);
        EXPECT_EQ(runs_of(l), c.after) << "deleting {" << c.del.index << "," << c.del.num << "}";
        expect_well_formed(l);
        range_list_clear(&l);
    }
}

// Union, subtraction and intersection against a set of unit numbers, with and
// without chained hints, over random lists in a small universe so that
// touching, overlapping and nested runs all occur often.
TEST_F(RangeList, SetOperationsAgreeWithUnitSetModel) {
    std::mt19937 rng(20261216);
    auto random_runs = [&](int count) {
        Runs runs;
        for (int i = 0; i < count; i++) {
            u32 idx = rng() % 200;
            u32 num = rng() % 12; // sometimes empty
            runs.push_back({idx, num});
        }
        return runs;
    };
    auto units = [](const Runs &runs) {
        std::set<u32> s;
        for (auto [i, n] : runs)
            for (u32 k = 0; k < n; k++)
                s.insert(i + k);
        return s;
    };
    for (int round = 0; round < 300; round++) {
        Runs ra = random_runs(rng() % 15), rb = random_runs(rng() % 15);
        std::set<u32> sa = units(ra), sb = units(rb);

        range_list a, b, out;
        fill(a, ra);
        fill(b, rb);
        range_list_init(&out);
        expect_well_formed(a);
        ASSERT_EQ(runs_of(a), runs_of_set(sa));

        // Union through chained hints.
        range_list u;
        range_list_init(&u);
        ASSERT_EQ(range_list_copy(&a, &u), 0);
        ASSERT_EQ(range_list_add_list(&u, &b), 0);
        std::set<u32> su = sa;
        su.insert(sb.begin(), sb.end());
        expect_well_formed(u);
        EXPECT_EQ(runs_of(u), runs_of_set(su));
        EXPECT_EQ(range_list_unit_count(&u), su.size());
        EXPECT_EQ(range_list_is_include_list(&u, &a), 1u);
        EXPECT_EQ(range_list_is_include_list(&u, &b), 1u);

        // Subtraction, chained and one range at a time with a stale hint.
        range_list d;
        range_list_init(&d);
        ASSERT_EQ(range_list_copy(&a, &d), 0);
        ASSERT_EQ(range_list_delete_list(&d, &b), 0);
        std::set<u32> sd;
        for (u32 v : sa)
            if (!sb.count(v)) sd.insert(v);
        expect_well_formed(d);
        EXPECT_EQ(runs_of(d), runs_of_set(sd));

        range_list d2;
        range_list_init(&d2);
        ASSERT_EQ(range_list_copy(&a, &d2), 0);
        for (auto [i, n] : rb) {
            range r = {i, n};
            ASSERT_EQ(range_list_delete(&d2, &r, d2.tail, nullptr), 0);
        }
        EXPECT_EQ(runs_of(d2), runs_of_set(sd));

        // Intersection, both the separate and the in-place form.
        std::set<u32> si;
        for (u32 v : sa)
            if (sb.count(v)) si.insert(v);
        ASSERT_EQ(range_list_intersection(&a, &b, &out), 0);
        expect_well_formed(out);
        EXPECT_EQ(runs_of(out), runs_of_set(si));
        range_list w;
        range_list_init(&w);
        ASSERT_EQ(range_list_copy(&a, &w), 0);
        ASSERT_EQ(range_list_intersect_with(&w, &b), 0);
        expect_well_formed(w);
        EXPECT_EQ(runs_of(w), (sb.empty() || sa.empty()) ? runs_of_set(sa) : runs_of_set(si));

        // Queries over single ranges.
        for (auto [i, n] : random_runs(5)) {
            range r = {i, n};
            bool any = false, all = n > 0;
            for (u32 k = 0; k < n; k++) {
                if (sa.count(i + k))
                    any = true;
                else
                    all = false;
            }
            EXPECT_EQ(range_list_is_intersect(&a, &r), any ? 1u : 0u);
            EXPECT_EQ(range_list_is_include(&a, &r), all ? 1u : 0u);
            EXPECT_EQ(range_list_is_intersect(&a, &r),
                      range_list_first_overlap(&a, &r).num ? 1u : 0u);
        }

        for (range_list *l : {&a, &b, &out, &u, &d, &d2, &w})
            range_list_clear(l);
    }
}

TEST_F(RangeList, QueriesOnEdges) {
    range_list l, empty;
    fill(l, {{0, 10}, {20, 5}});
    range_list_init(&empty);
    range r;

    r = {10, 10};
    EXPECT_EQ(range_list_is_intersect(&l, &r), 0u) << "touching is not overlapping";
    r = {5, 0};
    EXPECT_EQ(range_list_is_intersect(&l, &r), 0u);
    EXPECT_EQ(range_list_is_include(&l, &r), 0u);
    r = {8, 14};
    EXPECT_EQ(range_list_is_include(&l, &r), 0u);
    range f = range_list_first_overlap(&l, &r);
    EXPECT_EQ(f.index, 8u);
    EXPECT_EQ(f.num, 2u);

    struct {
        range r;
        u32 where;
    } locate[] = {{{12, 3}, 2}, {{2, 3}, 0}, {{2, 8}, 1}, {{22, 9}, 1}, {{2, 0}, 0}};
    for (auto &c : locate)
        EXPECT_EQ(range_list_locate(&l, &c.r), c.where) << c.r.index;
    r = {1, 1};
    EXPECT_EQ(range_list_locate(&empty, &r), 2u);

    EXPECT_EQ(range_list_is_include_list(&l, &empty), 1u);
    EXPECT_EQ(range_list_is_include_list(&empty, &empty), 1u);
    EXPECT_EQ(range_list_is_include_list(&empty, &l), 0u);
    range_list two;
    fill(two, {{0, 10}});
    range_list part;
    fill(part, {{9, 2}});
    EXPECT_EQ(range_list_is_include_list(&two, &part), 0u);

    range_list out;
    range_list_init(&out);
    EXPECT_EQ(range_list_intersection(&l, &empty, &out), 0);
    EXPECT_EQ(out.node_count, 0u);
    EXPECT_EQ(range_list_intersection(nullptr, &l, &out), -1);
    EXPECT_EQ(range_list_intersect_with(&l, &empty), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 10}, {20, 5}}));

    range_node *n = nullptr;
    EXPECT_EQ(range_list_largest_node(&l, &n), 10u);
    EXPECT_EQ(n, l.head);
    EXPECT_EQ(range_list_largest_node(&empty, &n), 0u);
    EXPECT_EQ(n, nullptr);
    range_list_node_at_or_after(&l, 1, &n);
    EXPECT_EQ(n, l.tail);
    range_list_node_at_or_after(&l, 21, &n);
    EXPECT_EQ(n, nullptr);
    for (int i = 0; i < 10; i++) {
        u32 num = range_list_random_node(&l, &n);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(num, n->num);
    }

    range x = {0, 4}, y = {4, 4}, z = {3, 2};
    EXPECT_EQ(range_is_overlap(&x, &y), 0u);
    EXPECT_EQ(range_is_overlap(&x, &z), 1u);

    for (range_list *p : {&l, &two, &part})
        range_list_clear(p);
}

// The same list as both operands: nothing is read after it was freed.
TEST_F(RangeList, OneListAsBothOperands) {
    range_list l, other;
    fill(l, {{0, 4}, {6, 4}});
    fill(other, {{2, 6}});
    ASSERT_EQ(range_list_copy(&l, &l), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 4}, {6, 4}}));
    ASSERT_EQ(range_list_add_list(&l, &l), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 4}, {6, 4}}));
    ASSERT_EQ(range_list_intersection(&l, &other, &l), 0);
    EXPECT_EQ(runs_of(l), (Runs{{2, 2}, {6, 2}}));
    ASSERT_EQ(range_list_intersection(&l, &l, &other), 0);
    EXPECT_EQ(runs_of(other), (Runs{{2, 2}, {6, 2}}));
    ASSERT_EQ(range_list_delete_list(&l, &l), 0);
    EXPECT_EQ(l.node_count, 0u);
    expect_well_formed(l);
    range_list_clear(&other);
}

// A stale hint (a node after the place the range belongs) must not break the
// order of the list.
TEST_F(RangeList, HintPastThePlaceStillKeepsOrder) {
    range_list l;
    fill(l, {{0, 2}, {10, 2}, {20, 2}});
    range r = {4, 2};
    ASSERT_EQ(range_list_add(&l, &r, l.tail, nullptr), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 2}, {4, 2}, {10, 2}, {20, 2}}));
    r = {1, 10};
    ASSERT_EQ(range_list_delete(&l, &r, l.tail, nullptr), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 1}, {11, 1}, {20, 2}}));
    expect_well_formed(l);
    range_list_clear(&l);
}

// When no node can be had, every allocating operation reports 1025 and leaves
// its list as it was.
TEST_F(RangeList, NodeExhaustionLeavesListsUnchanged) {
    range_list l;
    fill(l, {{0, 10}, {20, 10}});
    const Runs before = runs_of(l);
    range_test_fail_node_alloc_after(0);

    range r = {3, 2};
    range_node *out = nullptr;
    EXPECT_EQ(range_list_delete(&l, &r, nullptr, &out), OUT_OF_MEMORY) << "split needs a node";
    EXPECT_EQ(runs_of(l), before);
    r = {12, 3};
    EXPECT_EQ(range_list_add(&l, &r, nullptr, &out), OUT_OF_MEMORY);
    EXPECT_EQ(out, nullptr);
    r = {40, 3};
    EXPECT_EQ(range_list_add(&l, &r, nullptr, nullptr), OUT_OF_MEMORY);
    EXPECT_EQ(runs_of(l), before);

    // Operations that need no node still work.
    r = {8, 14};
    EXPECT_EQ(range_list_add(&l, &r, nullptr, nullptr), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 30}}));
    r = {25, 5};
    EXPECT_EQ(range_list_delete(&l, &r, nullptr, nullptr), 0);
    EXPECT_EQ(runs_of(l), (Runs{{0, 25}}));

    range_list filter;
    range_test_fail_node_alloc_after(-1);
    fill(filter, {{2, 3}, {10, 3}});
    range_test_fail_node_alloc_after(1);
    EXPECT_EQ(range_list_intersect_with(&l, &filter), OUT_OF_MEMORY);
    EXPECT_EQ(runs_of(l), (Runs{{0, 25}}));
    range_test_fail_node_alloc_after(-1);
    EXPECT_EQ(range_list_intersect_with(&l, &filter), 0);
    EXPECT_EQ(runs_of(l), (Runs{{2, 3}, {10, 3}}));
    range_list_clear(&l);
    range_list_clear(&filter);
}

TEST_F(RangeList, ListRecordsComeFromThePool) {
    range_list *l = nullptr;
    ASSERT_EQ(range_list_alloc(&l), 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->node_count, 0u);
    range r = {1, 2};
    ASSERT_EQ(range_list_add(l, &r, nullptr, nullptr), 0);
    range_list_clear(l);
    EXPECT_EQ(range_list_free(l), 0);
}

TEST(RangeConversion, UnitsAndBytesWithTheDefaultUnit) {
    engine_test_env_up();
    ASSERT_EQ(range_get_data_unit_size(), 16384u);
    char stored[64] = "0";
    ASSERT_EQ(kx_cfg_get_string("range.data_unit_size", stored), 0);
    EXPECT_STREQ(stored, "16384") << "an absent key is added with its default";
    EXPECT_EQ(range_unit_to_byte(3), 49152u);
    EXPECT_EQ(range_unit_to_byte(0xFFFFFFFFu), 0xFFFFFFFFull * 16384);

    struct {
        u64 bytes;
        u32 units;
    } to_units[] = {{0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {40000, 3}};
    for (auto &c : to_units)
        EXPECT_EQ(range_bytes_to_units(c.bytes), c.units) << c.bytes;

    struct {
        range r;
        u64 file_size;
        u64 len;
    } lengths[] = {
        {{2, 1}, 40000, 7232}, {{0, 3}, 40000, 40000}, {{0, 2}, 40000, 32768},
        {{1, 1}, 0, 16384},    {{5, 1}, 40000, 0},
    };
    for (auto &c : lengths)
        EXPECT_EQ(range_byte_length(&c.r, c.file_size), c.len) << c.r.index << "," << c.r.num;

    enum Kind { TOUCH, INNER };
    struct {
        Kind kind;
        u64 pos, len, file_size;
        range want;
    } spans[] = {
        {TOUCH, 0, 40000, 40000, {0, 3}},
        {TOUCH, 0, 100000, 40000, {0, 3}},
        {TOUCH, 16383, 2, 40000, {0, 2}},
        {TOUCH, 40000, 10, 40000, {0, 0}},
        {TOUCH, 0, 10, 0, {0, 0}},
        {TOUCH, 5000, 0, 40000, {0, 0}},
        {TOUCH, 0, 0, 40000, {0, 0}},
        {INNER, 16384, 23616, 40000, {1, 2}},
        {INNER, 16000, 16384, 40000, {1, 0}},
        {INNER, 0, 32768, 40000, {0, 2}},
        {INNER, 1, 32767, 40000, {1, 1}},
        {INNER, 40000, 5, 40000, {0, 0}},
        {INNER, 0, 5, 0, {0, 0}},
    };
    for (auto &c : spans) {
        range got = {99, 99};
        if (c.kind == TOUCH)
            range_from_bytes(&got, c.pos, c.len, c.file_size);
        else
            range_from_bytes_inner(&got, c.pos, c.len, c.file_size);
        EXPECT_EQ(got.index, c.want.index) << c.kind << " " << c.pos << "+" << c.len;
        EXPECT_EQ(got.num, c.want.num) << c.kind << " " << c.pos << "+" << c.len;
    }
}

} // namespace
