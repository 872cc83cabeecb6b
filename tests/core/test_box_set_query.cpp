#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "core/box_set.hpp"
#include "core/box_set_query.hpp"

using namespace meshcoll;

namespace {

const float kNaN = std::nanf("");

// Owns a BoxSet for the length of a test.
struct Set {
    BoxSet s;
    explicit Set(KXUINT32 n) { EXPECT_TRUE(box_set_init(&s, n)); }
    Set(std::initializer_list<aabb3f> boxes) {
        EXPECT_TRUE(box_set_init(&s, (KXUINT32)boxes.size()));
        KXUINT32 i = 0;
        for (const aabb3f& b : boxes) s.boxes[i++] = b;
        EXPECT_TRUE(box_set_update(&s));
    }
    ~Set() { box_set_destroy(&s); }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
};

template <typename T>
struct Out {
    DynArray<T> a;
    Out() { EXPECT_TRUE(dyn_array_init(&a, 64, true)); }
    ~Out() { dyn_array_free(&a); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
};

typedef std::vector<std::pair<KXUINT32, KXUINT32>> PairList;
typedef bool (*PairQuery)(const BoxSet*, const BoxSet*, DynArray<IndexPair>*);

PairList run(PairQuery q, const BoxSet& a, const BoxSet& b) {
    Out<IndexPair> out;
    out.a.count = 5;  // must be reset by the query
    EXPECT_TRUE(q(&a, &b, &out.a));
    PairList r;
    for (KXUINT32 k = 0; k < out.a.count; ++k) r.emplace_back(out.a.data[k].first, out.a.data[k].second);
    return r;
}

PairList sorted_copy(PairList p) {
    std::sort(p.begin(), p.end());
    return p;
}

// All overlapping pairs by a plain double loop, in the brute-force order (by second, then first).
PairList reference_pairs(const BoxSet& a, const BoxSet& b) {
    PairList r;
    for (KXUINT32 j = 0; j < b.count; ++j) {
        for (KXUINT32 i = 0; i < a.count; ++i) {
            if (aabb_overlap(a.boxes[i], b.boxes[j])) r.emplace_back(i, j);
        }
    }
    return r;
}

aabb3f cube(float x, float y, float z, float size) { return aabb3f{x, x + size, y, y + size, z, z + size}; }

// Random boxes with x and z in [lo, hi) and y in [0, 2) (so that x and z decide), or clustered: boxes
// snapped to a coarse grid of a few identical boxes, so that many min keys are equal.
void fill(BoxSet* s, unsigned seed, float lo, float hi, float max_size, bool clustered) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(lo, hi), size(0.0f, max_size), unit(0.0f, 1.0f);
    for (KXUINT32 i = 0; i < s->count; ++i) {
        if (clustered) {
            const float step = (hi - lo) / 4;
            s->boxes[i] = cube(lo + step * (float)(rng() % 4), lo + step * (float)(rng() % 4),
                               lo + step * (float)(rng() % 4), step * 0.75f);
        } else {
            const float x = pos(rng), y = unit(rng), z = pos(rng);
            s->boxes[i] = aabb3f{x, x + size(rng), y, y + unit(rng), z, z + size(rng)};
        }
    }
    EXPECT_TRUE(box_set_update(s));
}

struct StrategyCase {
    const char* name;
    KXUINT32 na, nb;
    float lo, hi, max_size;
    bool clustered, self;
};

// Inside the key range: the sweep finds the brute-force pairs (in its own order, each once); the
// dispatcher uses the sweep; the coordinate sweep reproduces the brute-force order exactly.
TEST(FindPairs, StrategiesAgreeInsideKeyRange) {
    const StrategyCase cases[] = {
        {"random quicksort-sized", 700, 650, -20, 20, 4, false, false},
        {"random radix-sized", 1200, 900, -30, 30, 3, false, false},
        {"random near the range ends", 800, 800, -1630, 1430, 200, false, false},
        {"clustered, equal keys", 900, 700, -2, 2, 0, true, false},
        {"random with itself", 900, 900, -20, 20, 4, false, true},
        {"clustered with itself", 640, 640, 0, 1, 0, true, true},
    };
    for (const StrategyCase& c : cases) {
        Set a(c.na), b_own(c.nb);
        fill(&a.s, 1, c.lo, c.hi, c.max_size, c.clustered);
        fill(&b_own.s, 2, c.lo, c.hi, c.max_size, c.clustered);
        const BoxSet& b = c.self ? a.s : b_own.s;
        const PairList brute = run(box_set_find_pairs_brute, a.s, b);
        EXPECT_EQ(brute, reference_pairs(a.s, b)) << c.name;
        EXPECT_GT(brute.size(), (size_t)c.na / 2) << c.name;  // the sets do interact
        const PairList swept = run(box_set_find_pairs_sorted, a.s, b);
        const PairList swept_sorted = sorted_copy(swept);
        EXPECT_EQ(std::adjacent_find(swept_sorted.begin(), swept_sorted.end()), swept_sorted.end()) << c.name;
        EXPECT_EQ(swept_sorted, sorted_copy(brute)) << c.name;
        EXPECT_EQ(run(box_set_find_pairs, a.s, b), swept) << c.name;
        EXPECT_EQ(run(box_set_find_pairs_coord_sweep, a.s, b), brute) << c.name;
    }
}

// Keys wrap beyond about +-1638 and the key sweep then misses pairs; the dispatcher must fall back
// to the brute-force pairs and order, also far from the origin and at millimetre scale.
TEST(FindPairs, OutsideKeyRangeGivesBruteForceResult) {
    const StrategyCase cases[] = {
        {"spanning the wrap point", 900, 900, -3000, 3000, 300, false, false},
        {"far from the origin", 700, 800, 40000, 40100, 5, false, false},
        {"millimetres", 1000, 1000, -2000, 2000, 150, false, true},
    };
    for (const StrategyCase& c : cases) {
        Set a(c.na), b_own(c.nb);
        fill(&a.s, 3, c.lo, c.hi, c.max_size, c.clustered);
        fill(&b_own.s, 4, c.lo, c.hi, c.max_size, c.clustered);
        const BoxSet& b = c.self ? a.s : b_own.s;
        const PairList brute = run(box_set_find_pairs_brute, a.s, b);
        EXPECT_EQ(brute, reference_pairs(a.s, b)) << c.name;
        EXPECT_GT(brute.size(), (size_t)c.na / 2) << c.name;
        EXPECT_EQ(run(box_set_find_pairs, a.s, b), brute) << c.name;
    }
    // The fault itself: the key sweep over wrapped keys loses pairs.
    Set a(900), b(900);
    fill(&a.s, 3, -3000, 3000, 300, false);
    fill(&b.s, 4, -3000, 3000, 300, false);
    EXPECT_LT(run(box_set_find_pairs_sorted, a.s, b.s).size(),
              run(box_set_find_pairs_brute, a.s, b.s).size());
}

// NaN and infinite coordinates: the bound is no longer finite, and the fallback still matches the
// brute force exactly (NaN never separates, -0 equals +0).
TEST(FindPairs, NonFiniteCoordinatesFallBackExactly) {
    Set a(700), b(650);
    fill(&a.s, 5, -5, 5, 2, false);
    fill(&b.s, 6, -5, 5, 2, false);
    a.s.boxes[10] = aabb3f{kNaN, kNaN, 0, 1, 0, 1};
    a.s.boxes[20] = aabb3f{-INFINITY, INFINITY, 0, 1, 0, 1};
    a.s.boxes[30] = aabb3f{-0.0f, 0.5f, -1, 1, -1, 1};
    a.s.boxes[699] = aabb3f{0, 1, kNaN, 2, 0, 1};
    b.s.boxes[11] = aabb3f{0.0f, kNaN, 0, 1, 0, 1};
    b.s.boxes[21] = aabb3f{-1.0f, -0.0f, -1, 1, -1, 1};
    b.s.boxes[649] = aabb3f{2, 3, 0, 1, 0, INFINITY};
    ASSERT_TRUE(box_set_update(&a.s));
    ASSERT_TRUE(box_set_update(&b.s));
    const PairList brute = run(box_set_find_pairs_brute, a.s, b.s);
    EXPECT_GT(brute.size(), 100u);
    EXPECT_EQ(run(box_set_find_pairs, a.s, b.s), brute);
    EXPECT_EQ(run(box_set_find_pairs_coord_sweep, a.s, b.s), brute);
    EXPECT_EQ(run(box_set_find_pairs, a.s, a.s), run(box_set_find_pairs_brute, a.s, a.s));
}

TEST(FindPairs, SmallSetsBruteForceOrder) {
    // Boxes 0 and 1 overlap, box 2 only touches boxes 0 and 1 at a corner, box 3 is apart.
    Set s{cube(0, 0, 0, 2), cube(1, 1, 1, 1), cube(2, 2, 2, 1), cube(10, 10, 10, 1)};
    const PairList expected = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1},
                                {0, 2}, {1, 2}, {2, 2}, {3, 3}};
    EXPECT_EQ(run(box_set_find_pairs, s.s, s.s), expected);
    EXPECT_EQ(run(box_set_find_pairs_coord_sweep, s.s, s.s), expected);

    // Global bounds that only touch are still searched; touching boxes are reported.
    Set a{cube(0, 0, 0, 1), cube(-5, 0, 0, 1)}, b{cube(1, 1, 1, 1)};
    const PairList touching = {{0, 0}};
    EXPECT_EQ(run(box_set_find_pairs, a.s, b.s), touching);
    EXPECT_EQ(run(box_set_find_pairs_coord_sweep, a.s, b.s), touching);
    EXPECT_TRUE(run(box_set_find_pairs, a.s, Set{cube(1.001f, 1, 1, 1)}.s).empty());
}

// On equal keys the sweep takes the record of the first set first, which shows in the pair order.
TEST(FindPairsSorted, EqualKeysTakeFirstSetFirst) {
    Set a{cube(0, 0, 0, 1), cube(0, 0, 0, 1)}, b{cube(0, 0, 0, 1), cube(0, 0, 0, 1)};
    ASSERT_TRUE(box_set_sort(&a.s));  // small sets get sort arrays on request
    ASSERT_TRUE(box_set_sort(&b.s));
    EXPECT_EQ(run(box_set_find_pairs_sorted, a.s, b.s), (PairList{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    EXPECT_EQ(run(box_set_find_pairs_brute, a.s, b.s), (PairList{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
}

// A set that was never updated has the empty box as bound and yields nothing, whatever it is paired
// with; before its boxes were filled, a large one met by a NaN or infinite box read unset indices.
TEST(FindPairs, NeverUpdatedSetYieldsNothing) {
    for (KXUINT32 n : {5u, 700u, 1000u}) {
        Set fresh(n), other(n);
        fill(&other.s, 7, -5, 5, 2, false);
        EXPECT_TRUE(run(box_set_find_pairs, fresh.s, other.s).empty()) << n;
        EXPECT_TRUE(run(box_set_find_pairs, other.s, fresh.s).empty()) << n;
        EXPECT_TRUE(run(box_set_find_pairs, fresh.s, fresh.s).empty()) << n;
        Out<KXUINT32> out;
        ASSERT_TRUE(box_set_query_box(cube(-1, -1, -1, 2), &fresh.s, &out.a));
        EXPECT_EQ(out.a.count, 0u);

        other.s.boxes[0] = aabb3f{-INFINITY, INFINITY, kNaN, kNaN, -INFINITY, INFINITY};
        ASSERT_TRUE(box_set_update(&other.s));
        EXPECT_EQ(run(box_set_find_pairs, fresh.s, other.s), run(box_set_find_pairs_brute, fresh.s, other.s))
            << n;
    }
}

std::vector<KXUINT32> indices(const DynArray<KXUINT32>& a) {
    return std::vector<KXUINT32>(a.data, a.data + a.count);
}

TEST(QueryBox, AscendingOverlapsOnly) {
    Set s{cube(0, 0, 0, 1), cube(2, 0, 0, 1), cube(0.5f, 0.5f, 0.5f, 1), cube(-3, 0, 0, 1)};
    const struct {
        const char* name;
        aabb3f query;
        std::vector<KXUINT32> expected;
    } cases[] = {
        {"inside two", cube(0.6f, 0.6f, 0.6f, 0.2f), {0, 2}},
        {"touching faces", aabb3f{1, 2, 0, 1, 0, 1}, {0, 1, 2}},
        {"everything", cube(-10, -10, -10, 20), {0, 1, 2, 3}},
        {"outside the bound", cube(50, 0, 0, 1), {}},
        {"inverted query meets boxes spanning both values", aabb3f{0.9f, 0.1f, 0, 1, 0, 1}, {0}},
        {"NaN never separates", aabb3f{kNaN, kNaN, 0, 1, 0, 1}, {0, 1, 2, 3}},
    };
    Out<KXUINT32> out;
    for (const auto& c : cases) {
        ASSERT_TRUE(box_set_query_box(c.query, &s.s, &out.a));  // the output is reused: refilled from 0
        EXPECT_EQ(indices(out.a), c.expected) << c.name;
    }
}

TEST(QueryRay, SlabTestEdges) {
    Set s{
        cube(0, 0, 0, 1),                  // 0
        cube(2, 0, 0, 1),                  // 1
        cube(-3, 0, 0, 1),                 // 2: behind an origin at x = -1 looking along +x
        aabb3f{3.5f, 2.5f, 0, 1, 0, 1},    // 3: inverted in x
        cube(5, 0, 0, 1),                  // 4: reached at t = 6 from x = -1
    };
    const struct {
        const char* name;
        Vec3 origin, direction;
        KXREAL tmax;
        std::vector<KXUINT32> expected;
    } cases[] = {
        {"along +x, reaching box 4 exactly at tmax", {-1, 0.5f, 0.5f}, {1, 0, 0}, 6, {0, 1, 3, 4}},
        {"stopping just short of box 4", {-1, 0.5f, 0.5f}, {1, 0, 0}, 5.99f, {0, 1, 3}},
        {"direction is not normalised", {-1, 0.5f, 0.5f}, {2, 0, 0}, 1.0f, {0}},
        {"zero direction inside", {0.5f, 0.5f, 0.5f}, {0, 0, 0}, 1, {0}},
        {"zero direction on a corner", {1, 1, 1}, {0, 0, 0}, 1, {0}},
        // A parallel axis does not put an inverted box's values in order: box 3 is missed.
        {"zero direction on a face", {3, 0.5f, 0.5f}, {0, 0, 0}, 1, {1}},
        {"zero direction outside", {1.5f, 0.5f, 0.5f}, {0, 0, 0}, 1, {}},
        {"component 1e-7 is not parallel", {-1, 0.5f, 0.5f}, {1e-7f, 0, 0}, 2.5e7f, {0}},
        {"component -1e-7 is not parallel", {-1, 0.5f, 0.5f}, {-1e-7f, 0, 0}, 3e7f, {2}},
        {"component below 1e-7 is parallel", {-1, 0.5f, 0.5f}, {9.9e-8f, 0, 0}, 1e9f, {}},
        {"misses the bound", {-1, 5, 0.5f}, {1, 0, 0}, 100, {}},
        {"diagonal through box 0", {-1, -1, -1}, {1, 1, 1}, 10, {0}},
    };
    Out<KXUINT32> out;
    for (const auto& c : cases) {
        ASSERT_TRUE(box_set_query_ray(c.origin, c.direction, c.tmax, &s.s, &out.a));
        EXPECT_EQ(indices(out.a), c.expected) << c.name;
    }
}

// Output lists may grow geometrically; a result of a million pairs fills in one call.
TEST(FindPairs, LargeResultGrowsOutput) {
    Set s(1000);
    for (KXUINT32 i = 0; i < s.s.count; ++i) s.s.boxes[i] = cube(0, 0, 0, 1);
    ASSERT_TRUE(box_set_update(&s.s));
    Out<IndexPair> out;
    ASSERT_TRUE(box_set_find_pairs(&s.s, &s.s, &out.a));
    EXPECT_EQ(out.a.count, 1000u * 1000u);
}

}  // namespace
