/*
 * Compares corner_merge, which reduces the positions named by an index list to sorted distinct
 * rows plus a row number for each corner, with a plain sort written here as the reference.
 * Generated inputs go through both, and rows must agree bit for bit and row numbers exactly.
 * Further tests pin the inputs that must be refused as unsupported: NaN, negative zero, bad
 * indices, empty input, and denormals while the processor reads them as zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "decimate/corner_merge.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

using namespace meshcoll;

namespace {

struct Corners {
    std::vector<float> vertices;  // rows of x, y, z
    std::vector<int32_t> indices;
};

struct Merged {
    std::vector<float> positions;
    std::vector<int32_t> inverse;
};

// Rows sorted by float comparison, x first; equal rows merged; each corner's row index. This is what
// a sort of the corner rows as records of three floats gives, for rows without NaN.
Merged reference_merge(const Corners& c) {
    // Corners are sorted, not vertices, so a vertex that no corner names never reaches the output.
    // Rows of (2,0,0), (1,0,0), (2,0,0) give two positions, 1 before 2, and the inverse 1, 0, 1.
    const size_t n = c.indices.size();
    auto row = [&](size_t corner) { return &c.vertices[3 * (size_t)c.indices[corner]]; };
    // Lexicographic order on x, y, z. A NaN would compare as equal to everything and break the
    // ordering std::sort requires, so such rows must not be passed in.
    auto less = [&](size_t a, size_t b) {
        const float *p = row(a), *q = row(b);
        for (int k = 0; k < 3; ++k) {
            if (p[k] < q[k]) return true;
            if (p[k] > q[k]) return false;
        }
        return false;
    };
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // std::sort may reorder equal rows, which does no harm: without negative zeros, equal rows
    // have equal bits, so any of them can stand for the group.
    std::sort(order.begin(), order.end(), less);
    Merged m;
    m.inverse.assign(n, -1);
    for (size_t k = 0; k < n; ++k) {
        // In sorted order a row that is not greater than its predecessor equals it, so a position
        // is added only at the start of a run.
        if (k == 0 || less(order[k - 1], order[k]))
            m.positions.insert(m.positions.end(), row(order[k]), row(order[k]) + 3);
        m.inverse[order[k]] = (int32_t)(m.positions.size() / 3 - 1);
    }
    return m;
}

// Runs corner_merge and copies its arrays into vectors, so the result can be freed here on both
// paths. On a refusal both arrays must be null, and `out` is left untouched.
CornerMergeResult merge(const Corners& c, Merged* out) {
    CornerMerge m;
    const CornerMergeResult r = corner_merge(c.vertices.data(), (int32_t)(c.vertices.size() / 3),
                                             c.indices.data(), (int32_t)c.indices.size(), &m);
    if (r == CORNER_MERGE_OK) {
        out->positions.assign(m.positions, m.positions + 3 * (size_t)m.distinct_count);
        out->inverse.assign(m.inverse, m.inverse + c.indices.size());
    } else {
        EXPECT_EQ(m.positions, nullptr);
        EXPECT_EQ(m.inverse, nullptr);
    }
    corner_merge_free(&m);
    return r;
}

// Compares bits because == would take -0.0 for 0.0. The size test comes first to keep memcmp
// inside both buffers, and the empty test avoids handing it a null pointer.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

const float kInf = std::numeric_limits<float>::infinity();
const float kDenormal = std::numeric_limits<float>::denorm_min();

// Random corners over a few vertex rows drawn from `values`, some vertices left unused.
Corners random_corners(unsigned seed, int vertex_count, int index_count, const std::vector<float>& values) {
    // The fixed seed makes each case repeatable. An index_count of 0 gives vertices alone, which
    // the soup case uses before adding its own indices.
    std::mt19937 rng(seed);
    Corners c;
    for (int i = 0; i < 3 * vertex_count; ++i) c.vertices.push_back(values[rng() % values.size()]);
    for (int i = 0; i < index_count; ++i) c.indices.push_back((int32_t)(rng() % (unsigned)vertex_count));
    return c;
}

std::vector<float> uniform_values(unsigned seed, int count, float low, float high) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> v;
    for (int i = 0; i < count; ++i) v.push_back(d(rng));
    return v;
}

struct MergeCase {
    std::string name;
    Corners corners;
};

std::vector<MergeCase> merge_cases() {
    std::vector<MergeCase> cases;
    cases.push_back({"one corner", Corners{{1, 2, 3}, {0}}});
    // Only the middle vertex is named, so the result is the single row 1, 2, 3 with every corner
    // on row 0.
    cases.push_back({"unused vertices only around", Corners{{9, 9, 9, 1, 2, 3, 8, 8, 8}, {1, 1, 1}}});
    cases.push_back(
        {"random, all distinct", random_corners(1, 5000, 15000, uniform_values(2, 100000, -1e3f, 1e3f))});
    // Few distinct values per axis: many equal rows, many rows equal in x or in x and y.
    cases.push_back({"random, heavily duplicated", random_corners(3, 4000, 20000, {-2, -1, 0, 0.5f, 1, 3})});
    // Duplicate vertex records with the same position, as a triangle soup has.
    Corners soup = random_corners(4, 3000, 0, uniform_values(5, 200, -5, 5));
    soup.vertices.insert(soup.vertices.end(), soup.vertices.begin(), soup.vertices.end());
    // 7919 shares no factor with 6000, so the indices run through all 6000 vertices once each in
    // scattered order: 0, 1919, 3838 and so on.
    for (int i = 0; i < 6000; ++i) soup.indices.push_back((int32_t)((i * 7919) % 6000));
    cases.push_back({"duplicated vertex records", soup});
    Corners grid;
    // The minus applies to the integer y, so the first row gets +0.0. Negating a float zero would
    // give -0.0, which corner_merge refuses.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) grid.vertices.insert(grid.vertices.end(), {x * 0.25f, -y * 0.5f, 0.0f});
    // Vertex i + 41 is the diagonal neighbour, and the bound keeps it below 1600. At a row end
    // such as i = 39 the triangle reaches into the next row, which is irrelevant to merging
    // positions.
    for (int i = 0; i + 41 < 1600; ++i)
        grid.indices.insert(grid.indices.end(), {i, i + 1, i + 41, i, i + 41, i + 40});
    cases.push_back({"grid", grid});
    cases.push_back({"infinities", random_corners(6, 500, 3000, {-kInf, kInf, -1, 0, 1, 1e38f, -1e38f})});
    cases.push_back({"denormals", random_corners(7, 800, 4000,
                                                 {kDenormal, 2 * kDenormal, -kDenormal, -3 * kDenormal, 0,
                                                  std::numeric_limits<float>::min(),
                                                  -std::numeric_limits<float>::min()})});
    // Keys that differ only in the low bits of z, and only in the top bits of x.
    std::vector<float> near;
    // The second argument only sets the direction: each value is the next float above 1 + k.
    for (int k = 0; k < 64; ++k) near.push_back(std::nextafter(1.0f + k, 2e9f));
    near.push_back(-1e30f);
    near.push_back(1e30f);
    cases.push_back({"neighbouring floats and extremes", random_corners(8, 3000, 9000, near)});
    // Floats near 1e6 are 0.0625 apart, so this range of 64 holds only about a thousand different
    // values.
    cases.push_back(
        {"far from the origin", random_corners(9, 4000, 12000, uniform_values(10, 300, 1e6f, 1e6f + 64))});
    return cases;
}

TEST(CornerMerge, SameRowsAndInverseAsSortingTheRows) {
    for (const MergeCase& c : merge_cases()) {
        Merged got;
        ASSERT_EQ(merge(c.corners, &got), CORNER_MERGE_OK) << c.name;
        const Merged want = reference_merge(c.corners);
        EXPECT_TRUE(same_bits(got.positions, want.positions)) << c.name;
        EXPECT_EQ(got.inverse, want.inverse) << c.name;
    }
}

TEST(CornerMerge, LeavesUndecidableInputsToTheCaller) {
    const float nan = std::nanf("");
    struct Refused {
        const char* name;
        Corners corners;
    };
    // The sign of the NaN must not matter, hence -nan. The rows (0, -0.0, 0) and (0, 0, 0) compare
    // equal but differ in bits, so the surviving bits would depend on the sort; a -0.0 is refused
    // even with no such partner.
    const Refused refused[] = {
        {"NaN in x", Corners{{nan, 0, 0, 1, 1, 1}, {1, 0, 1}}},
        {"NaN in z", Corners{{0, 0, 0, 1, 1, -nan}, {0, 1, 0}}},
        {"-0.0", Corners{{0, -0.0f, 0, 0, 0, 0}, {0, 1, 1}}},
        {"-0.0 alone", Corners{{1, 2, -0.0f}, {0, 0, 0}}},
        {"index past the vertices", Corners{{0, 0, 0, 1, 1, 1}, {0, 1, 2}}},
        {"negative index", Corners{{0, 0, 0, 1, 1, 1}, {0, -1, 1}}},
        {"no corner", Corners{{0, 0, 0}, {}}},
        {"no vertex", Corners{{}, {0}}},
    };
    for (const Refused& r : refused) {
        Merged got;
        EXPECT_EQ(merge(r.corners, &got), CORNER_MERGE_UNSUPPORTED) << r.name;
    }
    // NaN, -0.0 and a bad index in vertices no corner names do not matter.
    Merged got;
    // Vertex 0 holds the NaN and the -0.0 but is never named. Vertices 1 and 2 are equal, so all
    // three corners land on row 0.
    const Corners unused{{nan, -0.0f, 0, 1, 2, 3, 1, 2, 3}, {2, 1, 1}};
    ASSERT_EQ(merge(unused, &got), CORNER_MERGE_OK);
    EXPECT_TRUE(same_bits(got.positions, {1, 2, 3}));
    EXPECT_EQ(got.inverse, (std::vector<int32_t>{0, 0, 0}));
}

#if defined(__x86_64__) || defined(__i386__)
TEST(CornerMerge, DenormalsReadAsZeroAreLeftToTheCaller) {
    // With the environment's denormals-are-zero flag on, float comparison sees a denormal as a zero.
    const Corners denormal{{std::numeric_limits<float>::denorm_min(), 0, 0, 0, 0, 0}, {0, 1}};
    // The control: with the flag on, input without denormals must still be merged, so the flag
    // alone is no reason to refuse.
    const Corners normal{{1, 0, 0, 0, 0, 0}, {0, 1}};
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr(saved | 0x0040u);  // DAZ
    Merged got;
    const CornerMergeResult with_denormal = merge(denormal, &got);
    const CornerMergeResult without = merge(normal, &got);
    // Restored before the checks, so that neither they nor later tests run with the flag set.
    _mm_setcsr(saved);
    EXPECT_EQ(with_denormal, CORNER_MERGE_UNSUPPORTED);
    EXPECT_EQ(without, CORNER_MERGE_OK);
    // The same denormal input succeeds once the flag is back to its saved state, so the refusal
    // depends on the floating-point mode at the time of the call.
    EXPECT_EQ(merge(denormal, &got), CORNER_MERGE_OK);
}
#endif

}  // namespace
