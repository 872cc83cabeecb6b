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

// A NaN x or z coordinate inside a finite bound: the bound takes the next box's value after the NaN,
// so it still lies in the key range, but the NaN box's keys sit where a 0 would and the key sweep
// stops before its partners. The search must still give every brute-force pair.
TEST(FindPairs, NaNKeyInsideFiniteBoundFallsBack) {
    struct Case {
        const char* name;
        KXUINT32 nan_box;
        aabb3f box;
    };
    const Case cases[] = {
        {"NaN minX", 10, aabb3f{kNaN, 1, 0, 1, 0, 0.5f}},
        {"NaN maxZ", 400, aabb3f{-10, 1, 0, 1, 0, kNaN}},
        {"NaN minX and minZ in the last box", 599, aabb3f{kNaN, 1, 0, 1, kNaN, 0.5f}},
    };
    for (const Case& c : cases) {
        Set a(600);
        for (KXUINT32 i = 0; i < 600; ++i) {
            const float x = (float)(i % 30) - 10, z = (float)(i / 30);
            a.s.boxes[i] = aabb3f{x, x + 0.5f, 0, 1, z, z + 0.5f};
        }
        a.s.boxes[c.nan_box] = c.box;
        ASSERT_TRUE(box_set_update(&a.s));
        EXPECT_EQ(run(box_set_find_pairs, a.s, a.s), run(box_set_find_pairs_brute, a.s, a.s)) << c.name;
    }
    // Boxes before the NaN far outside the key range: the bound forgets them too.
    Set a(700), b(700);
    fill(&a.s, 7, -5, 5, 2, false);
    fill(&b.s, 8, -5, 5, 2, false);
    for (KXUINT32 i = 0; i < 20; ++i) a.s.boxes[i] = aabb3f{-3000, -2, 0, 1, -3000, 4};
    a.s.boxes[20] = aabb3f{kNaN, 0, 0, 1, kNaN, 0};
    ASSERT_TRUE(box_set_update(&a.s));
    EXPECT_EQ(run(box_set_find_pairs, a.s, b.s), run(box_set_find_pairs_brute, a.s, b.s));
    EXPECT_EQ(run(box_set_find_pairs, b.s, a.s), run(box_set_find_pairs_brute, b.s, a.s));
}

TEST(FindPairs, SmallSetsBruteForceOrder) {
    // Boxes 0 and 1 overlap, box 2 only touches boxes 0 and 1 at a corner, box 3 is apart.
    Set s{cube(0, 0, 0, 2), cube(1, 1, 1, 1), cube(2, 2, 2, 1), cube(10, 10, 10, 1)};
    const PairList expected = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1},
                               {2, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 3}};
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
        cube(0, 0, 0, 1),                // 0
        cube(2, 0, 0, 1),                // 1
        cube(-3, 0, 0, 1),               // 2: behind an origin at x = -1 looking along +x
        aabb3f{3.5f, 2.5f, 0, 1, 0, 1},  // 3: inverted in x
        cube(5, 0, 0, 1),                // 4: reached at t = 6 from x = -1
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

// ---------------------------------------------------------------------------------------------------
// The queries against plain implementations of their written steps, on sets chosen to reach every
// path of the faster algorithms: several buckets, equal keys, boxes on key steps, NaN and infinite
// coordinates, inverted boxes, wrapped keys, flat sets (no band axis), a set with itself.

namespace {

// The written sweep: filter the sorted records by the overlap region, then take records in key
// order (a's on equal keys) and scan the other list while its keys do not exceed the max key.
PairList reference_sweep(const BoxSet& a, const BoxSet& b) {
    PairList r;
    const aabb3f& ga = a.global_bound;
    const aabb3f& gb = b.global_bound;
    if (!aabb_overlap(ga, gb) || a.count == 0 || b.count == 0) return r;
    const aabb3f o = {gb.minX > ga.minX ? gb.minX : ga.minX, gb.maxX < ga.maxX ? gb.maxX : ga.maxX,
                      gb.minY > ga.minY ? gb.minY : ga.minY, gb.maxY < ga.maxY ? gb.maxY : ga.maxY,
                      gb.minZ > ga.minZ ? gb.minZ : ga.minZ, gb.maxZ < ga.maxZ ? gb.maxZ : ga.maxZ};
    std::vector<KeyedIndex> la, lb;
    for (KXUINT32 k = 0; k < a.count; ++k)
        if (aabb_overlap(a.boxes[a.sorted[k].index], o)) la.push_back(a.sorted[k]);
    for (KXUINT32 k = 0; k < b.count; ++k)
        if (aabb_overlap(b.boxes[b.sorted[k].index], o)) lb.push_back(b.sorted[k]);
    size_t ia = 0, ib = 0;
    while (ia < la.size() && ib < lb.size()) {
        if (la[ia].key <= lb[ib].key) {
            const KXUINT32 i = la[ia++].index;
            for (size_t k = ib; k < lb.size() && lb[k].key <= a.max_keys[i]; ++k)
                if (aabb_overlap(a.boxes[i], b.boxes[lb[k].index])) r.emplace_back(i, lb[k].index);
        } else {
            const KXUINT32 j = lb[ib++].index;
            for (size_t k = ia; k < la.size() && la[k].key <= b.max_keys[j]; ++k)
                if (aabb_overlap(b.boxes[j], a.boxes[la[k].index])) r.emplace_back(la[k].index, j);
        }
    }
    return r;
}

// The slab test of one box, each axis's far distance widened by 3 * 2^-23 of itself (an infinite one
// kept); `widen` false gives the test without the widening.
bool reference_ray_hits(const aabb3f& box, const Vec3& o, const Vec3& d, KXREAL tmax, bool widen = true) {
    KXREAL t_near = 0.0f, t_far = tmax;
    const KXREAL lo[3] = {box.minX, box.minY, box.minZ}, hi[3] = {box.maxX, box.maxY, box.maxZ};
    const KXREAL oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z};
    for (int axis = 0; axis < 3; ++axis) {
        if (-1e-7f < dc[axis] && dc[axis] < 1e-7f) {
            if (lo[axis] > oc[axis] || oc[axis] > hi[axis]) return false;
            continue;
        }
        KXREAL t1 = (lo[axis] - oc[axis]) / dc[axis], t2 = (hi[axis] - oc[axis]) / dc[axis];
        if (t1 > t2) std::swap(t1, t2);
        if (widen && std::isfinite(t2)) t2 = t2 + std::fabs(t2) * 3.5762786865234375e-07f;
        if (!(t_near > t1)) t_near = t1;
        if (!(t2 > t_far)) t_far = t2;
        if (t_near > t_far) return false;
    }
    return true;
}

std::vector<KXUINT32> reference_query_ray(const BoxSet& s, const Vec3& o, const Vec3& d, KXREAL tmax,
                                          bool widen = true) {
    std::vector<KXUINT32> r;
    if (!reference_ray_hits(s.global_bound, o, d, tmax, widen)) return r;
    for (KXUINT32 i = 0; i < s.count; ++i)
        if (reference_ray_hits(s.boxes[i], o, d, tmax, widen)) r.push_back(i);
    return r;
}

std::vector<KXUINT32> reference_query_box(const BoxSet& s, const aabb3f& q) {
    std::vector<KXUINT32> r;
    if (!aabb_overlap(s.global_bound, q)) return r;
    for (KXUINT32 i = 0; i < s.count; ++i)
        if (aabb_overlap(s.boxes[i], q)) r.push_back(i);
    return r;
}

enum Layout { RANDOM, CLUSTERED, ON_KEY_STEPS, FLAT };

struct SetCase {
    const char* name;
    KXUINT32 na, nb;
    Layout layout;
    float lo, hi, max_size;
    int special_one_in;  // coordinates replaced by NaN, infinities, -0 or far values; 0: none
    bool self;
};

const float kSpecials[] = {kNaN, INFINITY, -INFINITY, -0.0f, 5000.0f, -5000.0f, 1e30f};

// Boxes of the chosen layout, one in 16 with min and max exchanged on an axis, and specials sprinkled.
void fill_case(BoxSet* s, const SetCase& c, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(c.lo, c.hi), size(0.0f, c.max_size);
    for (KXUINT32 i = 0; i < s->count; ++i) {
        float v[6];
        for (int axis = 0; axis < 3; ++axis) {
            float lo = pos(rng);
            if (c.layout == CLUSTERED) lo = c.lo + (c.hi - c.lo) * (float)(rng() % 5) / 4;
            if (c.layout == ON_KEY_STEPS) lo = std::round(lo * 20) / 20;
            if (c.layout == FLAT && axis > 0) lo = c.lo;
            float extent = size(rng);
            if (c.layout == CLUSTERED) extent = (c.hi - c.lo) / 8;
            if (c.layout == FLAT && axis > 0) extent = 0;
            float hi = lo + extent;
            if (rng() % 16 == 0) std::swap(lo, hi);
            v[2 * axis] = lo;
            v[2 * axis + 1] = hi;
        }
        for (float& x : v)
            if (c.special_one_in && rng() % c.special_one_in == 0) x = kSpecials[rng() % 7];
        s->boxes[i] = aabb3f{v[0], v[1], v[2], v[3], v[4], v[5]};
    }
    EXPECT_TRUE(box_set_update(s));
}

const SetCase kSetCases[] = {
    {"random, several buckets", 3000, 2500, RANDOM, -20, 20, 3, 0, false},
    {"random with itself", 2000, 2000, RANDOM, -10, 10, 2, 0, true},
    {"clustered, equal keys", 1500, 1200, CLUSTERED, -2, 2, 0, 0, false},
    {"on key steps, touching", 1200, 1300, ON_KEY_STEPS, -5, 5, 1, 0, false},
    {"flat in y and z", 900, 800, FLAT, -30, 30, 2, 0, false},
    {"NaN, infinities, -0", 1600, 1400, RANDOM, -8, 8, 3, 12, false},
    {"specials with itself", 1000, 1000, RANDOM, -8, 8, 3, 9, true},
    {"far from the origin, wrapped keys", 1000, 1100, RANDOM, 1500, 1800, 40, 0, false},
    {"millimetres over the wrap", 800, 900, RANDOM, -3000, 3000, 300, 0, false},
    {"small sets", 650, 700, RANDOM, 0, 1, 0.2f, 20, false},
};

}  // namespace

// The sweep, including its pair order, is the written one on any input, also where keys wrap.
TEST(FindPairsSorted, MatchesTheWrittenSweep) {
    for (const SetCase& c : kSetCases) {
        Set a(c.na), b_own(c.nb);
        fill_case(&a.s, c, 11);
        fill_case(&b_own.s, c, 12);
        const BoxSet& b = c.self ? a.s : b_own.s;
        const PairList expected = reference_sweep(a.s, b);
        EXPECT_EQ(run(box_set_find_pairs_sorted, a.s, b), expected) << c.name;
        EXPECT_EQ(run(box_set_find_pairs_sorted, b, a.s), reference_sweep(b, a.s)) << c.name;
    }
}

// The coordinate sweep gives the brute-force pairs in brute-force order on any input (the brute force
// of the overlap region: a bound computed over a NaN may leave boxes outside it), and the search
// callers use gives the same pairs: the key sweep's where it is complete, the coordinate sweep's
// elsewhere.
TEST(FindPairsCoordSweep, MatchesBruteForceOnAnyInput) {
    for (const SetCase& c : kSetCases) {
        Set a(c.na), b_own(c.nb);
        fill_case(&a.s, c, 21);
        fill_case(&b_own.s, c, 22);
        const BoxSet& b = c.self ? a.s : b_own.s;
        const PairList brute = run(box_set_find_pairs_brute, a.s, b);
        EXPECT_EQ(run(box_set_find_pairs_coord_sweep, a.s, b), brute) << c.name;
        EXPECT_EQ(sorted_copy(run(box_set_find_pairs, a.s, b)), sorted_copy(brute)) << c.name;
    }
}

TEST(QueryBox, MatchesTheLinearScan) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(-12, 12), size(0, 6);
    for (const SetCase& c : kSetCases) {
        Set s(c.na);
        fill_case(&s.s, c, 31);
        Out<KXUINT32> out;
        for (int q = 0; q < 30; ++q) {
            const float x = pos(rng), y = pos(rng), z = pos(rng);
            aabb3f query = {x, x + size(rng), y, y + size(rng), z, z + size(rng)};
            if (q % 10 == 9) (&query.minX)[rng() % 6] = kSpecials[rng() % 7];
            ASSERT_TRUE(box_set_query_box(query, &s.s, &out.a));
            EXPECT_EQ(indices(out.a), reference_query_box(s.s, query)) << c.name << " query " << q;
        }
    }
}

// Random segments, with components that are 0, exactly +-1e-7 or just inside it, origins and ends
// on box faces, tmax of 0, negative, infinite or NaN, and NaN or infinite origins.
TEST(QueryRay, MatchesTheSlabTestOnEveryBox) {
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> pos(-12, 12), dir(-2, 2);
    const float components[] = {0.0f, 1e-7f, -1e-7f, 9.9e-8f, -9.9e-8f, 1.0f, -0.5f, 1e-30f};
    const float tmaxes[] = {0.0f, -1.0f, INFINITY, kNaN, 1e-3f, 1e30f};
    for (const SetCase& c : kSetCases) {
        Set s(c.na);
        fill_case(&s.s, c, 41);
        Out<KXUINT32> out;
        for (int q = 0; q < 60; ++q) {
            Vec3 o = {pos(rng), pos(rng), pos(rng)}, d = {dir(rng), dir(rng), dir(rng)};
            KXREAL tmax = (float)(rng() % 30);
            if (q % 3 == 0) (&d.x)[rng() % 3] = components[rng() % 8];
            if (q % 4 == 0) (&o.x)[rng() % 3] = std::round((&o.x)[rng() % 3]);
            if (q % 5 == 0) tmax = tmaxes[rng() % 6];
            if (q % 7 == 0) (&o.x)[rng() % 3] = kSpecials[rng() % 3];
            if (q % 11 == 0) d = Vec3{0, 0, 0};
            ASSERT_TRUE(box_set_query_ray(o, d, tmax, &s.s, &out.a));
            EXPECT_EQ(indices(out.a), reference_query_ray(s.s, o, d, tmax)) << c.name << " ray " << q;
        }
    }
}

// The widening only adds boxes that the segment reaches within rounding of their boundary: flat boxes
// met on an edge, where the distances along two axes agree in exact arithmetic but not in float.
TEST(QueryRay, WideningKeepsBoxesMetOnTheirBoundary) {
    // Flat boxes: the faces z = 1 and y = 1 of a unit cube.
    Set s{aabb3f{0, 1, 0, 1, 1, 1}, aabb3f{0, 1, 1, 1, 0, 1}};
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> w(0.2f, 1.0f), x(0.05f, 0.95f);
    int dropped_before = 0;
    Out<KXUINT32> out;
    for (int q = 0; q < 300; ++q) {
        // From a point 3 directions away, through a point of the edge y = z = 1, into the cube.
        const Vec3 d = {w(rng) - 0.6f, -w(rng), -w(rng)};
        const Vec3 o = {x(rng) - 3 * d.x, 1 - 3 * d.y, 1 - 3 * d.z};
        ASSERT_TRUE(box_set_query_ray(o, d, 10, &s.s, &out.a));
        const std::vector<KXUINT32> want = {0, 1};
        EXPECT_EQ(indices(out.a), want) << q;
        EXPECT_EQ(indices(out.a), reference_query_ray(s.s, o, d, 10)) << q;
        dropped_before += reference_query_ray(s.s, o, d, 10, false) != want;
    }
    EXPECT_GT(dropped_before, 0);  // the unwidened test drops some of them
}

// On random segments the widened query holds every box of the unwidened one, and each box it adds
// is missed by the unwidened test only by a gap within the widening.
TEST(QueryRay, WideningOnlyAddsBoxesWithinRounding) {
    std::mt19937 rng(24);
    std::uniform_real_distribution<float> pos(-12, 12), dir(-2, 2);
    for (const SetCase& c : kSetCases) {
        Set s(c.na);
        fill_case(&s.s, c, 43);
        Out<KXUINT32> out;
        for (int q = 0; q < 60; ++q) {
            const Vec3 o = {pos(rng), pos(rng), pos(rng)}, d = {dir(rng), dir(rng), dir(rng)};
            const KXREAL tmax = (float)(rng() % 30);
            ASSERT_TRUE(box_set_query_ray(o, d, tmax, &s.s, &out.a));
            const std::vector<KXUINT32> now = indices(out.a),
                                        before = reference_query_ray(s.s, o, d, tmax, false);
            EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end())) << c.name << q;
            for (KXUINT32 i : now) {
                if (std::binary_search(before.begin(), before.end(), i)) continue;
                // Slightly larger boxes are met by the unwidened test.
                aabb3f grown = s.s.boxes[i];
                const float pad = 1e-5f * (1 + std::fabs(o.x) + std::fabs(o.y) + std::fabs(o.z));
                grown.minX -= pad, grown.minY -= pad, grown.minZ -= pad;
                grown.maxX += pad, grown.maxY += pad, grown.maxZ += pad;
                EXPECT_TRUE(reference_ray_hits(grown, o, d, tmax * 1.00001f + pad, false))
                    << c.name << q << " " << i;
            }
        }
    }
}

// A box beyond an infinite distance behind the origin is missed: the widening leaves -infinity
// alone instead of making it NaN.
TEST(QueryRay, BoxAtMinusInfinityBehindIsMissed) {
    Set s{aabb3f{-INFINITY, -INFINITY, 0, 1, 0, 1}, cube(0, 0, 0, 1)};
    Out<KXUINT32> out;
    ASSERT_TRUE(box_set_query_ray(Vec3{-1, 0.5f, 0.5f}, Vec3{1, 0, 0}, 10, &s.s, &out.a));
    EXPECT_EQ(indices(out.a), std::vector<KXUINT32>{1});
}

// On a parallel axis the slab test compares the origin itself: an origin at an infinity still meets
// a box whose extent reaches that infinity.
TEST(QueryRay, InfiniteOriginOnAParallelAxis) {
    Set s{aabb3f{INFINITY, INFINITY, 0, 1, 0, 1}, aabb3f{0, INFINITY, 0, 1, 0, 1},
          aabb3f{-INFINITY, 0, 0, 1, 0, 1}, cube(0, 0, 0, 1)};
    const struct {
        Vec3 origin;
        std::vector<KXUINT32> expected;
    } cases[] = {{{INFINITY, 0.5f, 0.5f}, {0, 1}}, {{-INFINITY, 0.5f, 0.5f}, {2}}};
    Out<KXUINT32> out;
    for (const auto& c : cases) {
        ASSERT_TRUE(box_set_query_ray(c.origin, Vec3{0, 1, 0}, 0.25f, &s.s, &out.a));
        EXPECT_EQ(indices(out.a), c.expected) << c.origin.x;
        EXPECT_EQ(indices(out.a), reference_query_ray(s.s, c.origin, Vec3{0, 1, 0}, 0.25f)) << c.origin.x;
    }
}
