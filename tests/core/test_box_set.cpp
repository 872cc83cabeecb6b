/*
 * Checks the life of a box set: creation, update, sorting, the overall bound and destruction.
 * Tests write s.boxes directly and then call an update or sort, which derives the bound, the
 * sorted records and the maximum keys from them; until that call these still describe the earlier
 * boxes. Set sizes are chosen around two limits, 600 and 860 boxes, where the set starts to keep
 * sort arrays and then a scratch array. Each set is local to its test and is released with
 * box_set_destroy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/box_set.hpp"

using namespace meshcoll;

namespace {

const float kNaN = std::nanf("");

// The y extent is fixed at 0 to 1 because keys are built from x and z alone.
aabb3f box_at(float minX, float maxX, float minZ, float maxZ) { return aabb3f{minX, maxX, 0, 1, minZ, maxZ}; }

// A bitwise comparison, so -0 and +0 count as different bounds.
bool same_box(const aabb3f& a, const aabb3f& b) { return memcmp(&a, &b, sizeof(aabb3f)) == 0; }

struct KeyCase {
    const char* name;
    float x, z;  // used as minX/minZ for the min key and maxX/maxZ for the max key
    KXUINT32 min_key, max_key;
};

// The x part fills the high 16 bits and the z part the low 16, each as coordinate * 20 plus
// 0x8000. For the first case 0.5 gives 10, so 0x800A, and -0.26 gives -5.2, cut to -5, so 0x7FFB.
// The max key rounds up instead: 0.01 gives 0.2, which becomes 1. The parts are added, not masked:
// z = 3276.8 gives 65536, which raises the x part by one.
const KeyCase kKeyCases[] = {
    {"example min key", 0.5f, -0.26f, 0x800A7FFBu, 0x800A7FFBu},
    {"example max key", 1.0f, 1.0f, 0x80148014u, 0x80148014u},
    {"origin", 0.0f, 0.0f, 0x80008000u, 0x80008000u},
    {"min truncates toward zero, not down", -0.07f, 0.0f, 0x7FFF8000u, 0x7FFF8000u},
    {"max rounds up", 0.01f, 0.0f, 0x80008000u, 0x80018000u},
    {"both parts between steps", 0.049f, 0.051f, 0x80008001u, 0x80018002u},
    {"negative parts between steps", -0.049f, -0.051f, 0x80007FFFu, 0x80007FFFu},
    {"lower end of the range", -1638.4f, -1638.4f, 0x00000000u, 0x00000000u},
    {"upper end of the range", 1638.35f, 1638.35f, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"hi wraps past the range", 1638.4f, 0.0f, 0x00008000u, 0x00008000u},
    {"lo carries into hi", 0.0f, 3276.8f, 0x80018000u, 0x80018000u},
    {"NaN counts as 0", kNaN, 0.0f, 0x80008000u, 0x80008000u},
    {"infinity counts as 0", INFINITY, 0.0f, 0x80008000u, 0x80008000u},
    {"beyond 64 bits counts as 0", 1e30f, 0.0f, 0x80008000u, 0x80008000u},
    {"product overflow counts as 0", -3e38f, 5.0f, 0x80008064u, 0x80008064u},
};

TEST(BoxKeys, Table) {
    for (const KeyCase& c : kKeyCases) {
        // The side that the key must ignore is set to 99 or -99, which no expected key encodes, so
        // reading the wrong side fails.
        EXPECT_EQ(box_min_key(box_at(c.x, 99, c.z, 99)), c.min_key) << c.name;
        EXPECT_EQ(box_max_key(box_at(-99, c.x, -99, c.z)), c.max_key) << c.name;
    }
}

// Keys in ascending order, every index once, keys matching the boxes.
void expect_sorted_arrays(const BoxSet& s) {
    ASSERT_NE(s.sorted, nullptr);
    ASSERT_NE(s.max_keys, nullptr);
    std::vector<int> seen(s.count, 0);
    for (KXUINT32 r = 0; r < s.count; ++r) {
        const KeyedIndex& k = s.sorted[r];
        // Checked before the index is used as a subscript of seen and s.boxes.
        ASSERT_LT(k.index, s.count);
        ++seen[k.index];
        ASSERT_EQ(k.key, box_min_key(s.boxes[k.index])) << r;
        if (r > 0) {
            ASSERT_LE(s.sorted[r - 1].key, k.key) << r;
        }
    }
    for (KXUINT32 i = 0; i < s.count; ++i) {
        // With count records whose indices are all below count, one sighting of each index proves
        // that no box was lost or repeated.
        ASSERT_EQ(seen[i], 1) << i;
        ASSERT_EQ(s.max_keys[i], box_max_key(s.boxes[i])) << i;
    }
}

// True when rank r holds box r throughout. When all keys are equal, this tells whether the sort
// kept index order.
bool index_order(const BoxSet& s) {
    for (KXUINT32 r = 0; r < s.count; ++r) {
        if (s.sorted[r].index != r) return false;
    }
    return true;
}

void fill_random(BoxSet* s, unsigned seed, float extent) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(-extent, extent), size(0.0f, 3.0f);
    for (KXUINT32 i = 0; i < s->count; ++i) {
        const float x = pos(rng), y = pos(rng), z = pos(rng);
        // Sizes are never negative, so no box is inverted.
        s->boxes[i] = aabb3f{x, x + size(rng), y, y + size(rng), z, z + size(rng)};
    }
}

TEST(BoxSetInit, FreshSetsAcrossTheThresholds) {
    // 599 and 600 straddle the limit for the sort arrays, 859 and 860 the one for the scratch
    // array.
    const struct {
        KXUINT32 n;
        bool sort_arrays, scratch;
    } cases[] = {{0, false, false},  {1, false, false},  {599, false, false},
                 {600, true, false}, {859, true, false}, {860, true, true}};
    for (const auto& c : cases) {
        BoxSet s;
        ASSERT_TRUE(box_set_init(&s, c.n));
        EXPECT_EQ(s.count, c.n);
        EXPECT_EQ(s.borrowed, 0);
        EXPECT_TRUE(same_box(s.global_bound, aabb_empty())) << c.n;
        EXPECT_EQ(s.sorted != nullptr, c.sort_arrays) << c.n;
        EXPECT_EQ(s.max_keys != nullptr, c.sort_arrays) << c.n;
        EXPECT_EQ(s.scratch != nullptr, c.scratch) << c.n;
        for (KXUINT32 i = 0; i < c.n; ++i) ASSERT_TRUE(same_box(s.boxes[i], aabb_empty())) << i;
        // Sort arrays are valid from creation, not left for the first update.
        if (c.sort_arrays) expect_sorted_arrays(s);
        box_set_destroy(&s);
    }
}

// 599 boxes: the update recomputes the bound only. 600: sorted by quicksort, which does not keep
// equal keys in index order. 860: radix sort, which does.
TEST(BoxSetUpdate, WhatEachRegimeDoes) {
    for (KXUINT32 n : {599u, 600u, 859u, 860u}) {
        BoxSet s;
        ASSERT_TRUE(box_set_init(&s, n));
        for (KXUINT32 i = 0; i < n; ++i) s.boxes[i] = box_at(0.5f, 1.0f, 0.5f, 1.0f);  // all keys equal
        s.boxes[n - 1] = box_at(-2.0f, 3.0f, -4.0f, 5.0f);
        // This changes the bound but not the key, so the update has to look at y as well. The
        // bound's maxY of 1 and its other extremes also come from box_at.
        s.boxes[n - 1].minY = -6.0f;
        ASSERT_TRUE(box_set_update(&s));
        const aabb3f expected = aabb3f{-2.0f, 3.0f, -6.0f, 1.0f, -4.0f, 5.0f};
        EXPECT_TRUE(same_box(s.global_bound, expected)) << n;
        if (n < SORT_THRESHOLD) {
            EXPECT_EQ(s.sorted, nullptr);
            EXPECT_EQ(s.max_keys, nullptr);
        } else {
            // The min key of box n-1 is 0x7FD87FB0, from -2 * 20 = -40 and -4 * 20 = -80; the
            // others have 0x800A800A.
            expect_sorted_arrays(s);
            // Box n-1 has the smallest key; the others are equal.
            EXPECT_EQ(s.sorted[0].index, n - 1) << n;
            // Now every key is equal, so the resulting order depends on the sorting method alone.
            s.boxes[n - 1] = box_at(0.5f, 1.0f, 0.5f, 1.0f);
            ASSERT_TRUE(box_set_update(&s));
            EXPECT_EQ(index_order(s), n >= RADIX_THRESHOLD) << n;
        }
        box_set_destroy(&s);
    }
}

TEST(BoxSetUpdate, RandomBoxesSortedAndRepeatable) {
    for (KXUINT32 n : {600u, 700u, 859u, 860u, 5000u}) {
        BoxSet s;
        ASSERT_TRUE(box_set_init(&s, n));
        fill_random(&s, n, 1500.0f);
        // Both ends of the key range in one set: the negative one must sort first.
        s.boxes[3] = box_at(1600.0f, 1601.0f, 0.0f, 1.0f);
        // Random minimum x values stay within 1500 of zero, so boxes 3 and 7 hold the extreme
        // keys: x parts 0xFD00 and 0x0300. A signed comparison of the keys would swap the two
        // ends.
        s.boxes[7] = box_at(-1600.0f, -1599.0f, 0.0f, 1.0f);
        ASSERT_TRUE(box_set_update(&s));
        expect_sorted_arrays(s);
        EXPECT_EQ(s.sorted[0].index, 7u) << n;
        EXPECT_EQ(s.sorted[n - 1].index, 3u) << n;
        // Copied because the next update may rewrite s.sorted in place. The records must then
        // match byte for byte, so the order of equal keys has to be repeatable even with
        // quicksort.
        std::vector<KeyedIndex> first(s.sorted, s.sorted + n);
        const aabb3f bound = s.global_bound;
        ASSERT_TRUE(box_set_update(&s));
        EXPECT_EQ(memcmp(first.data(), s.sorted, n * sizeof(KeyedIndex)), 0) << n;
        EXPECT_TRUE(same_box(bound, s.global_bound));
        box_set_destroy(&s);
    }
}

TEST(BoxSetSort, RadixKeepsEqualKeysInIndexOrder) {
    const KXUINT32 n = 3000;
    BoxSet s;
    ASSERT_TRUE(box_set_init(&s, n));
    std::mt19937 rng(5);
    // Few distinct keys, in x and in z, negative and positive.
    const float xs[] = {-3.0f, -0.01f, 0.0f, 0.04f, 900.0f};
    // -0.01, 0 and 0.04 all truncate to step 0, so each axis has three distinct steps and the 3000
    // boxes share at most nine keys. Long runs of equal keys are certain.
    for (KXUINT32 i = 0; i < n; ++i) {
        const float x = xs[rng() % 5], z = xs[rng() % 5];
        s.boxes[i] = box_at(x, x + 1, z, z + 1);
    }
    ASSERT_TRUE(box_set_update(&s));
    expect_sorted_arrays(s);
    for (KXUINT32 r = 1; r < n; ++r) {
        if (s.sorted[r - 1].key == s.sorted[r].key) {
            ASSERT_LT(s.sorted[r - 1].index, s.sorted[r].index) << r;
        }
    }
    box_set_destroy(&s);
}

// Sorting a set without sort arrays gives it some; without scratch it sorts through a temporary.
TEST(BoxSetSort, AllocatesWhatIsMissing) {
    for (KXUINT32 n : {5u, 1000u}) {
        BoxSet s;
        ASSERT_TRUE(box_set_init(&s, n));
        fill_random(&s, 3, 10.0f);
        // A set of 5 has no sort arrays from creation, but one of 1000 does, so they are released
        // here. The pointers must be cleared too: the sort has to see them as missing, and destroy
        // must not release them again.
        if (n >= RADIX_THRESHOLD) {
            mem_release(s.scratch);
            s.scratch = nullptr;
            mem_release(s.sorted);
            s.sorted = nullptr;
            mem_release(s.max_keys);
            s.max_keys = nullptr;
        }
        ASSERT_TRUE(box_set_sort(&s));
        expect_sorted_arrays(s);
        // The temporary is not kept in the set, whichever size was sorted.
        EXPECT_EQ(s.scratch, nullptr);
        box_set_destroy(&s);
    }
}

TEST(BoxSetBound, ComputedFromAllBoxes) {
    BoxSet s;
    ASSERT_TRUE(box_set_init(&s, 3));
    s.boxes[0] = aabb3f{0, 1, 0, 1, 0, 1};
    s.boxes[1] = aabb3f{-1, 0.5f, 2, 3, 0, 4};
    s.boxes[2] = aabb3f{0, 2, -5, 0, 0.5f, 0.5f};
    box_set_compute_bound(&s);
    // No single box supplies all the limits: minX, maxY and maxZ come from box 1, maxX and minY
    // from box 2. The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_TRUE(same_box(s.global_bound, (aabb3f{-1, 2, -5, 3, 0, 4})));
    box_set_destroy(&s);

    // Unwritten boxes are empty and do not widen the bound of the written ones.
    ASSERT_TRUE(box_set_init(&s, 700));
    s.boxes[400] = aabb3f{1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(box_set_update(&s));
    EXPECT_TRUE(same_box(s.global_bound, (aabb3f{1, 2, 3, 4, 5, 6})));
    box_set_destroy(&s);

    // No boxes: the bound is kept.
    ASSERT_TRUE(box_set_init(&s, 0));
    box_set_compute_bound(&s);
    EXPECT_TRUE(same_box(s.global_bound, aabb_empty()));
    EXPECT_TRUE(box_set_update(&s));
    box_set_destroy(&s);
}

TEST(BoxSetDestroy, BorrowedRecordLeavesArraysAlone) {
    BoxSet owner;
    ASSERT_TRUE(box_set_init(&owner, 900));
    fill_random(&owner, 9, 100.0f);
    ASSERT_TRUE(box_set_update(&owner));
    // The assignment copies the pointers, so both records refer to the same arrays. Without the
    // borrowed mark, destroying both would release them twice.
    BoxSet lent = owner;
    lent.borrowed = 1;
    box_set_destroy(&lent);
    EXPECT_EQ(lent.count, 0u);
    EXPECT_EQ(lent.boxes, nullptr);
    EXPECT_EQ(lent.max_keys, nullptr);
    EXPECT_EQ(lent.sorted, nullptr);
    EXPECT_EQ(lent.scratch, nullptr);
    // The owner's arrays are still alive and usable (the sanitizer build checks the accesses).
    ASSERT_TRUE(box_set_update(&owner));
    expect_sorted_arrays(owner);
    box_set_destroy(&owner);
    EXPECT_EQ(owner.boxes, nullptr);

    // An all-zero record is destroyable.
    BoxSet zero;
    // Zero bytes mean a count of 0, null arrays and borrowed unset, so destroy takes the owning
    // path with nothing to release.
    memset(&zero, 0, sizeof(zero));
    box_set_destroy(&zero);
    EXPECT_EQ(zero.count, 0u);
}

}  // namespace
