/*
 * Exercises a mesh simplifier that collapses edges until a triangle count is reached. Generated
 * meshes go through simplifier_load, simplifier_run and simplifier_export in that order. These
 * calls take no handle, so the mesh lives in state kept between them, and one test checks that
 * nothing carries over from earlier runs. The edge cost function is also called directly with
 * hand-built quadrics, including ties and NaN. A final sweep demands bit-identical output from a
 * reference simplifier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decimate/simplifier.hpp"
#include "tests/core/simplifier_reference.hpp"

using namespace meshcoll;

namespace {

// The tested simplifier and the reference must run with the same exponent, or their results could
// not be compared exactly.
const double kExponent = 7.0;
const double kNaN = std::nan("");

// Three floats per vertex and three vertex indices per triangle. Vertices may go unnamed and
// indices may trail after the last whole triangle; some tests rely on both.
struct Mesh {
    std::vector<float> coords;
    std::vector<int32_t> corners;
};

// The exported mesh and the number of passes the run reported. passes starts at -1, which no test
// expects, so a run that never writes it shows up.
struct Simplified {
    Mesh mesh;
    int32_t passes;
};

// Runs load, run and export once and copies the result out. A negative index_count, the default
// included, is replaced by the size of in.corners; only zero or more limits what is loaded.
Simplified simplify(const Mesh& in, int32_t target, int32_t index_count = -1) {
    if (index_count < 0) index_count = (int32_t)in.corners.size();
    Simplified out;
    out.passes = -1;
    const int32_t vertex_count = (int32_t)(in.coords.size() / 3);
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. A failure is recorded and the remaining steps still run.
    EXPECT_TRUE(simplifier_load(in.coords.data(), vertex_count, in.corners.data(), index_count));
    EXPECT_TRUE(simplifier_run(target, kExponent, &out.passes));
    DynArray<float> coords;
    DynArray<int32_t> corners;
    dyn_array_init(&coords, 0, true);
    dyn_array_init(&corners, 0, true);
    EXPECT_TRUE(simplifier_export(&coords, &corners));
    // The contents are copied before dyn_array_free releases the arrays they point into.
    out.mesh.coords.assign(coords.data, coords.data + coords.count);
    out.mesh.corners.assign(corners.data, corners.data + corners.count);
    dyn_array_free(&coords);
    dyn_array_free(&corners);
    return out;
}

// Compares bytes, so -0.0f and 0.0f differ although == calls them equal. The empty check keeps
// memcmp from getting the null pointer that data() may return for an empty vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Two triangles in the plane z = 0; vertex 2 is named by no triangle.
Mesh square_with_unused_vertex() {
    // The coordinates include -0.0f and values such as 0.1f and 1/3 that have no exact binary
    // form, so a lost sign or a rounding step on the way through changes the bits.
    return Mesh{{0.1f, -0.0f, 0, 1, 0.3f, 0, 5, 5, 5, 1, 1, 0, 1e-7f, 1.0f / 3.0f, 0}, {0, 1, 3, 0, 3, 4}};
}

// Two triangles sharing the diagonal 0-2; the other four edges are border edges.
Mesh flat_square() { return Mesh{{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3}}; }

// Hexagon fan in the plane z = 0.7 around an interior centre (vertex 0, the first corner of every
// triangle, so edge 0 of each triangle runs from the interior to the border).
Mesh flat_fan() {
    Mesh m;
    const float cx = 0.1f, cy = -0.3f, z = 0.7f;
    m.coords = {cx, cy, z};
    for (int i = 0; i < 6; ++i) {
        const double angle = i * (std::acos(-1.0) / 3.0);
        m.coords.push_back(cx + (float)std::cos(angle));
        m.coords.push_back(cy + (float)std::sin(angle));
        m.coords.push_back(z);
    }
    // The modulo closes the ring: i = 5 gives the triangle 0, 6, 1.
    for (int i = 0; i < 6; ++i) m.corners.insert(m.corners.end(), {0, 1 + i, 1 + (i + 1) % 6});
    return m;
}

// Closed test surface: an icosahedron with each triangle split into four, `levels` times, on the unit sphere.
Mesh icosphere(int levels) {
    // The golden ratio, which places the 12 starting vertices at the corners of a regular
    // icosahedron. With 20 starting faces the result has 20 * 4^levels triangles, so 80 for one
    // level and 5120 for four.
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<double> p = {-1, t,  0,  1, t, 0,  -1, -t, 0,  1, -t, 0, 0,  -1, t,  0,  1, t,
                             0,  -1, -t, 0, 1, -t, t,  0,  -1, t, 0,  1, -t, 0,  -1, -t, 0, 1};
    std::vector<int32_t> tri = {0, 11, 5,  0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                                4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                                6, 8,  3,  8, 9,  4, 9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
    auto normalise = [&p](size_t v) {
        // The pointer is taken anew on each call because push_back may move the storage of p
        // between calls.
        double* c = &p[3 * v];
        const double len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        for (int k = 0; k < 3; ++k) c[k] /= len;
    };
    for (size_t v = 0; v < p.size() / 3; ++v) normalise(v);
    for (int level = 0; level < levels; ++level) {
        // Both triangles at an edge must get the same midpoint vertex, or the surface would split
        // open along it. The neighbours walk the edge in opposite directions, hence the sorted
        // pair as key. A new map per level is enough, since each edge of the old level is replaced
        // by its halves.
        std::map<std::pair<int32_t, int32_t>, int32_t> midpoints;
        auto midpoint = [&](int32_t a, int32_t b) {
            const std::pair<int32_t, int32_t> key(std::min(a, b), std::max(a, b));
            auto found = midpoints.find(key);
            if (found != midpoints.end()) return found->second;
            // Taken before the three pushes, so it is the index of the vertex about to be added.
            const int32_t v = (int32_t)(p.size() / 3);
            for (int k = 0; k < 3; ++k) p.push_back((p[3 * a + k] + p[3 * b + k]) / 2);
            normalise(v);
            midpoints[key] = v;
            return v;
        };
        std::vector<int32_t> next;
        for (size_t i = 0; i < tri.size(); i += 3) {
            const int32_t a = tri[i], b = tri[i + 1], c = tri[i + 2];
            const int32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            // Three corner triangles and the middle one, all wound in the same direction as a, b,
            // c.
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        tri.swap(next);
    }
    Mesh m;
    m.coords.assign(p.begin(), p.end());
    m.corners = tri;
    return m;
}

TEST(Simplifier, NoPassAtOrAboveCountKeepsUsedVerticesExactly) {
    const Mesh in = square_with_unused_vertex();
    // Dropping vertex 2 moves the later ones down by one: old 3 becomes 2 and old 4 becomes 3,
    // while the order of vertices and triangles stays.
    const Mesh expected{{0.1f, -0.0f, 0, 1, 0.3f, 0, 1, 1, 0, 1e-7f, 1.0f / 3.0f, 0}, {0, 1, 2, 0, 2, 3}};
    // The mesh has two triangles, so each of these targets is already met before the first pass.
    for (int32_t target : {2, 3, INT32_MAX}) {
        const Simplified out = simplify(in, target);
        EXPECT_EQ(out.passes, 0) << target;
        EXPECT_TRUE(same_bits(out.mesh.coords, expected.coords)) << target;
        EXPECT_EQ(out.mesh.corners, expected.corners) << target;
    }
}

TEST(Simplifier, NegativeTargetRunsEveryPass) {
    // A triangle count cannot fall below zero, so a negative target is never met and only the pass
    // limit ends the run, even for the square, which can collapse to nothing.
    for (int32_t target : {-1, INT32_MIN}) {
        EXPECT_EQ(simplify(flat_square(), target).passes, SIMPLIFIER_PASS_LIMIT) << target;
        EXPECT_EQ(simplify(icosphere(1), target).passes, SIMPLIFIER_PASS_LIMIT) << target;
    }
}

TEST(Simplifier, FlatSquareCollapsesToNothing) {
    const Simplified none = simplify(flat_square(), 0);
    EXPECT_LT(none.passes, SIMPLIFIER_PASS_LIMIT);
    EXPECT_TRUE(none.mesh.coords.empty());
    EXPECT_TRUE(none.mesh.corners.empty());
    // One collapse removes the one triangle of the edge and stops at the target.
    const Simplified one = simplify(flat_square(), 1);
    EXPECT_EQ(one.passes, 1);
    EXPECT_EQ(one.mesh.corners.size(), 3u);
    // Three vertices of three floats: the fourth vertex has lost its last triangle and is not
    // exported.
    EXPECT_EQ(one.mesh.coords.size(), 9u);
}

TEST(Simplifier, BorderToInteriorEdgeNeverCollapses) {
    const Mesh in = flat_fan();
    const std::vector<float> centre(in.coords.begin(), in.coords.begin() + 3);
    const Simplified out = simplify(in, 0);
    const size_t triangles = out.mesh.corners.size() / 3;
    ASSERT_GT(triangles, 0u);
    EXPECT_LT(triangles, 6u) << "the border edges should have collapsed";
    // The interior centre keeps its exact position and stays a corner of every triangle.
    int32_t centre_index = -1;
    // The export renumbers vertices, so the centre is found again by its exact bits. If it had
    // moved at all, the index would stay -1 and the assertion below would end the test.
    for (size_t v = 0; v < out.mesh.coords.size() / 3; ++v) {
        const std::vector<float> p(out.mesh.coords.begin() + 3 * v, out.mesh.coords.begin() + 3 * v + 3);
        if (same_bits(p, centre)) centre_index = (int32_t)v;
    }
    ASSERT_GE(centre_index, 0);
    for (size_t i = 0; i < triangles; ++i) {
        const int32_t* c = &out.mesh.corners[3 * i];
        EXPECT_TRUE(c[0] == centre_index || c[1] == centre_index || c[2] == centre_index) << i;
    }
}

// One call of collapse_cost: the quadric, position and border flag of both ends, then the position
// and cost expected back.
struct CostCase {
    const char* name;
    ErrorQuadric a_quadric, b_quadric;
    Vec3d a, b;
    bool a_border, b_border;
    Vec3d position;
    double cost;
};

// Builds a quadric without mixed xy, xz or yz terms. Its value at a point is q0 x² + 2 q3 x + q4
// y² + 2 q6 y + q7 z² + 2 q8 z + q9, so the linear arguments are half the usual coefficient.
ErrorQuadric quadric(double q0, double q3 = 0, double q4 = 0, double q6 = 0, double q7 = 0, double q8 = 0,
                     double q9 = 0) {
    return ErrorQuadric{{q0, 0, 0, q3, q4, 0, q6, q7, q8, q9}};
}

// Costs nothing anywhere, so as the second quadric it leaves the first one to decide.
const ErrorQuadric kZero = quadric(0);
// The planes x = 1 and y = 2 on one side, z = 3 on the other: a regular system solved at (1, 2, 3).
const ErrorQuadric kPlanesXY = quadric(1, -1, 1, -2, 0, 0, 5);
// (z - 3)² = z² - 6z + 9, hence 1, -3 and 9.
const ErrorQuadric kPlaneZ = quadric(0, 0, 0, 0, 1, -3, 9);
// x² + y² + z², regular on its own with its minimum at the origin.
const ErrorQuadric kUnitBowl = quadric(1, 0, 1, 0, 1);

// With only x terms the system is singular, so a, b and the midpoint compete. For quadric(1, -0.5)
// the cost is x² - x: 0 at x = 0, 0 at the midpoint x = 1 and 2 at x = 2, and the tie goes to the
// midpoint. With quadric(-1) both ends cost -1 against 0 in the middle, and b wins. The bowl with
// both ends on the border is not solved: the candidates at 1, 2 and 3 cost 1, 4 and 9, so a is
// kept.
const CostCase kCostCases[] = {
    {"all tie: midpoint", kZero, kZero, {0, 0, 0}, {2, 4, 6}, false, false, {1, 2, 3}, 0},
    {"a cheapest", quadric(1), kZero, {0, 0, 0}, {2, 0, 0}, false, false, {0, 0, 0}, 0},
    {"b cheapest", quadric(1), kZero, {2, 0, 0}, {0, 0, 0}, false, false, {0, 0, 0}, 0},
    {"midpoint cheapest", quadric(1), kZero, {-1, 0, 0}, {1, 0, 0}, false, false, {0, 0, 0}, 0},
    {"a ties b: b", quadric(-1), kZero, {-1, 0, 0}, {1, 0, 0}, false, false, {1, 0, 0}, -1},
    {"a ties midpoint: midpoint", quadric(1, -0.5), kZero, {0, 0, 0}, {2, 0, 0}, false, false, {1, 0, 0}, 0},
    {"b ties midpoint: midpoint", quadric(1, -0.5), kZero, {2, 0, 0}, {0, 0, 0}, false, false, {1, 0, 0}, 0},
    {"regular, interior: solved", kPlanesXY, kPlaneZ, {5, 5, 5}, {7, 7, 7}, false, false, {1, 2, 3}, 0},
    {"regular, one border: solved", kUnitBowl, kZero, {1, 0, 0}, {3, 0, 0}, true, false, {0, 0, 0}, 0},
    {"regular, both border: candidates", kUnitBowl, kZero, {1, 0, 0}, {3, 0, 0}, true, true, {1, 0, 0}, 1},
    {"all NaN: stays at a",
     quadric(0, 0, 0, 0, 0, 0, kNaN),
     kZero,
     {4, 5, 6},
     {7, 8, 9},
     false,
     false,
     {4, 5, 6},
     kNaN},
    {"NaN candidates ignored", quadric(1), kZero, {kNaN, 0, 0}, {1, 0, 0}, false, false, {1, 0, 0}, 1},
    {"NaN det: solved, NaN",
     quadric(kNaN),
     kZero,
     {0, 0, 0},
     {1, 0, 0},
     false,
     false,
     {kNaN, kNaN, kNaN},
     kNaN},
};

// NaN matches NaN; otherwise exact.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(CollapseCost, CandidatesAndTies) {
    for (const CostCase& c : kCostCases) {
        SimplifierVertex a, b;
        // Gives every field that the case does not set a defined value.
        memset(&a, 0, sizeof a);
        memset(&b, 0, sizeof b);
        a.position = c.a;
        b.position = c.b;
        a.quadric = c.a_quadric;
        b.quadric = c.b_quadric;
        a.on_border = c.a_border;
        b.on_border = c.b_border;
        // No case expects -99, so a call that leaves the position unwritten fails the check.
        Vec3d p = {-99, -99, -99};
        const double cost = collapse_cost(a, b, &p);
        // Plain equality would reject the cases that expect NaN. A zero of either sign passes.
        EXPECT_TRUE(same_double(cost, c.cost)) << c.name << ": cost " << cost;
        EXPECT_TRUE(same_double(p.x, c.position.x) && same_double(p.y, c.position.y) &&
                    same_double(p.z, c.position.z))
            << c.name << ": position " << p.x << " " << p.y << " " << p.z;
        // The order of the ends changes the position only on an a-b tie, never the cost.
        Vec3d q;
        EXPECT_TRUE(same_double(collapse_cost(b, a, &q), c.cost)) << c.name << " (swapped)";
    }
}

TEST(Simplifier, TrailingIndicesMakeNoTriangle) {
    // Vertex 4 is named only by the trailing indices.
    const Mesh in{{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 9, 9, 9}, {0, 1, 2, 0, 2, 3, 4, 4}};
    // Both counts hold two whole triangles, with one or two indices left over. Target 2 is met at
    // once, so the output shows what loading kept: four vertices, 12 floats.
    for (int32_t index_count : {7, 8}) {
        const Simplified out = simplify(in, 2, index_count);
        EXPECT_EQ(out.mesh.corners, (std::vector<int32_t>{0, 1, 2, 0, 2, 3})) << index_count;
        EXPECT_EQ(out.mesh.coords.size(), 12u) << index_count;
    }
    for (int32_t index_count : {0, 1, 2, -3}) {
        const Simplified out = simplify(in, 0, index_count);
        EXPECT_TRUE(out.mesh.coords.empty()) << index_count;
        EXPECT_TRUE(out.mesh.corners.empty()) << index_count;
    }
}

TEST(Simplifier, ExportAppends) {
    // The temporary meshes live until the end of this statement, so the pointers are valid only
    // during the load call.
    ASSERT_TRUE(simplifier_load(flat_square().coords.data(), 4, flat_square().corners.data(), 6));
    ASSERT_TRUE(simplifier_run(2, kExponent));
    DynArray<float> coords;
    DynArray<int32_t> corners;
    dyn_array_init(&coords, 0, true);
    dyn_array_init(&corners, 0, true);
    ASSERT_TRUE(dyn_array_push(&coords, 42.0f));
    ASSERT_TRUE(dyn_array_push(&corners, 42));
    ASSERT_TRUE(simplifier_export(&coords, &corners));
    // One float already there plus four vertices of three, and likewise 1 + 6 corners.
    EXPECT_EQ(coords.count, 13u);
    EXPECT_EQ(corners.count, 7u);
    EXPECT_EQ(coords.data[0], 42.0f);
    EXPECT_EQ(corners.data[0], 42);
    // Exported indices count from the first vertex of this export; the element already in coords
    // does not shift them.
    EXPECT_EQ(corners.data[1], 0);
    dyn_array_free(&coords);
    dyn_array_free(&corners);
}

// Every exported index names an exported vertex, every vertex is used, no triangle repeats a corner.
void expect_well_formed(const Mesh& m, const char* what) {
    // Its ASSERTs return from this helper only, so a caller carries on with its next target after
    // a failure.
    const size_t vertex_count = m.coords.size() / 3;
    std::vector<bool> used(vertex_count, false);
    for (size_t i = 0; i < m.corners.size(); i += 3) {
        const int32_t* c = &m.corners[i];
        for (int j = 0; j < 3; ++j) {
            // The range must be settled before c[j] indexes used. The sign is checked first
            // because a negative value would become huge in the cast to size_t.
            ASSERT_GE(c[j], 0) << what;
            ASSERT_LT((size_t)c[j], vertex_count) << what;
            used[c[j]] = true;
        }
        EXPECT_TRUE(c[0] != c[1] && c[1] != c[2] && c[2] != c[0]) << what << " triangle " << i / 3;
    }
    for (size_t v = 0; v < vertex_count; ++v) EXPECT_TRUE(used[v]) << what << " vertex " << v;
    for (float x : m.coords) EXPECT_TRUE(std::isfinite(x)) << what;
}

TEST(Simplifier, IcosphereReachesTargetsWellFormed) {
    const Mesh sphere = icosphere(4);  // 5120 triangles, closed: a collapse removes two
    for (int32_t target : {5119, 4000, 2560, 1000, 300, 100}) {
        const Simplified out = simplify(sphere, target);
        const std::string what = "target " + std::to_string(target);
        expect_well_formed(out.mesh, what.c_str());
        const int32_t triangles = (int32_t)(out.mesh.corners.size() / 3);
        EXPECT_LE(triangles, target) << what;
        // Removing two triangles at a time can overshoot an odd target by one: from 5120, target
        // 5119 is met at 5118. The bound allows a shortfall of two.
        EXPECT_GE(triangles, target - 2) << what;
        EXPECT_LT(out.passes, SIMPLIFIER_PASS_LIMIT) << what;
    }
}

TEST(Simplifier, RunsAreIndependentOfEarlierRuns) {
    // A larger mesh first leaves larger tables and stale content behind.
    const Mesh sphere = icosphere(3);
    const Simplified first = simplify(icosphere(4), 500);
    const Simplified small = simplify(sphere, 200);
    // The tiny mesh in between makes the repeated runs start from different leftovers than the
    // first ones did.
    simplify(flat_square(), 0);
    const Simplified again_small = simplify(sphere, 200);
    const Simplified again_first = simplify(icosphere(4), 500);
    EXPECT_TRUE(same_bits(small.mesh.coords, again_small.mesh.coords));
    EXPECT_EQ(small.mesh.corners, again_small.mesh.corners);
    EXPECT_TRUE(same_bits(first.mesh.coords, again_first.mesh.coords));
    EXPECT_EQ(first.mesh.corners, again_first.mesh.corners);
}

TEST(Simplifier, ZeroAreaTriangleEdgesNeverCollapse) {
    // A flat square plus a sliver with three collinear corners: its corners' quadrics are NaN.
    Mesh in = flat_square();
    in.coords.insert(in.coords.end(), {5, 0, 0, 6, 0, 0, 7, 0, 0});
    in.corners.insert(in.corners.end(), {4, 5, 6});
    const Simplified out = simplify(in, -1);
    // The square is gone completely and the sliver remains, its vertices 4, 5 and 6 renumbered
    // from 0. The unreachable target -1 ensures the run did not simply stop before trying the
    // sliver.
    EXPECT_EQ(out.mesh.corners, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(same_bits(out.mesh.coords, (std::vector<float>{5, 0, 0, 6, 0, 0, 7, 0, 0})));
}

// The same run on the reference simplifier, which keeps the full triangle record.
Simplified simplify_reference(const Mesh& in, int32_t target) {
    namespace ref = simplifier_reference;
    Simplified out;
    out.passes = -1;
    // The ref:: prefix matters: without it the call would reach the simplifier under test, and the
    // comparison would check it against itself. The steps must mirror those in simplify.
    EXPECT_TRUE(ref::simplifier_load(in.coords.data(), (int32_t)(in.coords.size() / 3), in.corners.data(),
                                     (int32_t)in.corners.size()));
    EXPECT_TRUE(ref::simplifier_run(target, kExponent, &out.passes));
    DynArray<float> coords;
    DynArray<int32_t> corners;
    dyn_array_init(&coords, 0, true);
    dyn_array_init(&corners, 0, true);
    EXPECT_TRUE(ref::simplifier_export(&coords, &corners));
    out.mesh.coords.assign(coords.data, coords.data + coords.count);
    out.mesh.corners.assign(corners.data, corners.data + corners.count);
    dyn_array_free(&coords);
    dyn_array_free(&corners);
    return out;
}

// Vertices moved by up to `amount` in each coordinate: no two costs tie by symmetry any more.
Mesh jittered(Mesh m, unsigned seed, float amount) {
    // The seed makes the mesh repeatable, but the values drawn by uniform_real_distribution depend
    // on the standard library. That is why such meshes are compared between two simplifiers and
    // not with stored results.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amount, amount);
    for (float& x : m.coords) x += d(rng);
    return m;
}

// Coordinates rounded to a coarse step: coincident corners, zero-area triangles, exactly flat regions.
Mesh quantised(Mesh m, float step) {
    // With step 0.05, 0.13 becomes round(2.6) * 0.05 = 0.15. Vertices that land on the same point
    // keep separate indices; nothing is merged.
    for (float& x : m.coords) x = std::round(x / step) * step;
    return m;
}

// An open height field of n x n cells, two triangles per cell.
Mesh height_field(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    Mesh m;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            m.coords.insert(m.coords.end(),
                            {(float)x, (float)y, std::sin(0.4f * x) * std::cos(0.3f * y) + d(rng)});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Vertices are stored row by row, n + 1 to a row, so a + 1 is the next one in x and a
            // + n + 1 the next in y. Both triangles share the diagonal from a to a + n + 2; for n
            // = 60 the first cell gives 0, 1, 62 and 0, 62, 61.
            const int32_t a = y * (n + 1) + x;
            m.corners.insert(m.corners.end(), {a, a + 1, a + n + 2, a, a + n + 2, a + n + 1});
        }
    return m;
}

// Triangles over random vertices of a small pool: non-manifold edges, repeated triangles, corners
// repeated within a triangle.
Mesh random_soup(int vertices, int triangles, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    Mesh m;
    for (int i = 0; i < 3 * vertices; ++i) m.coords.push_back(d(rng));
    // The three corners are drawn independently, which is how a triangle can name the same vertex
    // twice.
    for (int i = 0; i < 3 * triangles; ++i) m.corners.push_back((int32_t)(rng() % (unsigned)vertices));
    return m;
}

TEST(Simplifier, SameResultsAsTheReferenceLayout) {
    const struct {
        const char* name;
        Mesh mesh;
    } meshes[] = {
        {"icosphere 3", icosphere(3)},
        {"icosphere 5", icosphere(5)},
        {"jittered icosphere 4", jittered(icosphere(4), 1, 1e-3f)},
        {"quantised icosphere 4", quantised(icosphere(4), 0.05f)},
        {"height field", height_field(60, 2)},
        {"random soup", random_soup(300, 1500, 3)},
        {"flat square", flat_square()},
        {"flat fan", flat_fan()},
        {"square with unused vertex", square_with_unused_vertex()},
    };
    for (const auto& m : meshes) {
        const int32_t n = (int32_t)(m.mesh.corners.size() / 3);
        // From no work at all (n), through the first collapses (n - 1), down to an empty mesh and
        // the full pass limit. Small meshes repeat targets through integer division: n = 2 gives
        // 2, 1, 1, 1, 0, 0, 0, -1.
        for (int32_t target : {n, n - 1, n * 9 / 10, n / 2, n / 10, n / 100, 0, -1}) {
            const Simplified got = simplify(m.mesh, target);
            const Simplified want = simplify_reference(m.mesh, target);
            EXPECT_EQ(got.passes, want.passes) << m.name << ", target " << target;
            // Positions must match to the bit and corners in order, so even a different choice
            // between equally cheap collapses can show up here.
            EXPECT_TRUE(same_bits(got.mesh.coords, want.mesh.coords)) << m.name << ", target " << target;
            EXPECT_EQ(got.mesh.corners, want.mesh.corners) << m.name << ", target " << target;
        }
    }
}

}  // namespace
