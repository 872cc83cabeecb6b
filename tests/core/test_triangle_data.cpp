#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/mesh.hpp"
#include "tests/core/mesh_fixtures.hpp"

using namespace meshcoll;

namespace {

// Moves the mesh by dx along x and brings it up to date.
void move(OwnedMesh* m, float dx) {
    float matrix[16] = {1, 0, 0, dx, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    mesh_set_transform(&m->mesh, matrix);
    mesh_update(&m->mesh);
}

float distance(const Plane& p, Vec3 q) { return (p.a * q.x + p.b * q.y) + p.c * q.z - p.d; }

void expect_plane(const Plane& p, float a, float b, float c, float d, const char* what) {
    EXPECT_EQ(p.a, a) << what;
    EXPECT_EQ(p.b, b) << what;
    EXPECT_EQ(p.c, c) << what;
    EXPECT_EQ(p.d, d) << what;
}

TEST(InvSqrtApprox, OneNewtonStepAndTheSmallVectorGuard) {
    const float min_normal = std::numeric_limits<float>::min();
    EXPECT_EQ(NORMALIZE_MIN, min_normal);
    EXPECT_EQ(inv_sqrt_approx(1.0f), 0.99830717f);
    EXPECT_LT(inv_sqrt_approx(min_normal), KXREAL_MAX_FINITE);  // the smallest normal is normalised
    EXPECT_EQ(inv_sqrt_approx(std::nextafter(min_normal, 0.0f)), KXREAL_MAX_FINITE);  // subnormal
    EXPECT_EQ(inv_sqrt_approx(0.0f), KXREAL_MAX_FINITE);
    EXPECT_EQ(inv_sqrt_approx(-1.0f), KXREAL_MAX_FINITE);
    EXPECT_TRUE(std::isnan(inv_sqrt_approx(std::nanf(""))));
    for (float s : {min_normal, 1e-30f, 1e-16f, 1e-7f, 1.2e-7f, 0.01f, 0.5f, 2.0f, 3.0f, 1e4f, 1e30f}) {
        float exact = 1.0f / std::sqrt(s);
        EXPECT_NEAR(inv_sqrt_approx(s) / exact, 1.0f, 0.002f) << s;
    }
}

TEST(TriangleData, UnitRightTriangleGivesTheExactPlanes) {
    OwnedMesh m;
    ASSERT_TRUE(m.build_current({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}));
    TriangleData td = m.triangle_data(0);
    EXPECT_EQ(td.vertices[1].x, 1.0f);
    EXPECT_EQ(td.vertices[2].y, 1.0f);
    expect_plane(td.plane, 0, 0, 0.99830717f, 0, "face");
    expect_plane(td.edge_planes[0], 0, -0.99831241f, 0, 0, "edge 0");
    expect_plane(td.edge_planes[1], 0.70691103f, 0.70691103f, 0, 0.70691103f, "edge 1");
    expect_plane(td.edge_planes[2], -0.99831241f, 0, 0, 0, "edge 2");

    Vec3 inside = vec3_make(0.25f, 0.25f, 0);
    for (int j = 0; j < 3; ++j) EXPECT_LT(distance(td.edge_planes[j], inside), 0.0f) << j;
    EXPECT_GT(distance(td.edge_planes[1], vec3_make(1, 1, 0)), 0.0f);
}

struct SmallCase {
    const char* name;
    std::vector<float> v;
    Plane face;
};

// Every face normal whose squared length is a normal float is normalised, however small the
// triangle; only a zero or subnormal squared length keeps its length.
TEST(TriangleData, SmallTrianglesAreNormalisedUnlessTheirNormalUnderflows) {
    const float leg = 1e-4f, tiny = 1e-10f;  // cross products 1e-8 (s = 1e-16) and 1e-20 (s subnormal)
    const SmallCase cases[] = {
        {"collinear", {0, 0, 0, 1, 0, 0, 2, 0, 0}, {0, 0, 0, 0}},
        {"legs of 1e-4",
         {0, 0, 0, leg, 0, 0, 0, leg, 0},
         {0, 0, leg * leg * inv_sqrt_approx((leg * leg) * (leg * leg)), 0}},
        {"legs of 1e-10", {0, 0, 0, tiny, 0, 0, 0, tiny, 0}, {0, 0, tiny * tiny, 0}},
    };
    for (const SmallCase& c : cases) {
        OwnedMesh m;
        ASSERT_TRUE(m.build_current(c.v, {0, 1, 2}));
        TriangleData td = m.triangle_data(0);
        expect_plane(td.plane, c.face.a, c.face.b, c.face.c, c.face.d, c.name);
        if (c.face.c == 0) {  // a zero face normal leaves zero edge normals too
            for (int j = 0; j < 3; ++j) expect_plane(td.edge_planes[j], 0, 0, 0, 0, c.name);
        }
        if (c.face.c > 0.5f) {  // a unit face normal gives unit edge normals
            for (int j = 0; j < 3; ++j) {
                const Plane& e = td.edge_planes[j];
                EXPECT_NEAR(std::sqrt((e.a * e.a + e.b * e.b) + e.c * e.c), 1.0f, 0.002f) << c.name << j;
            }
        }
    }
}

// Degenerate: the double-precision sine of the angle at the first corner is 1e-6 or less, or the
// float cross product's squared length is below the smallest normal float.
TEST(TriangleDegenerate, ZeroAreaSliversAndUnderflowOnly) {
    // Three points of one line, each rounded to float: the float cross product is rounding noise.
    Vec3 line[3];
    const double ts[3] = {0, 1, 2.5};
    for (int k = 0; k < 3; ++k)
        line[k] =
            vec3_make((float)(0.1 + 0.3 * ts[k]), (float)(0.2 + 0.7 * ts[k]), (float)(0.3 + 1.1 * ts[k]));
    const Vec3 noise = vec3_cross(vec3_sub(line[1], line[0]), vec3_sub(line[2], line[0]));
    ASSERT_NE(vec3_dot(noise, noise), 0.0f);  // the sliver has a float normal of its own
    const float nan = std::nanf("");
    const struct {
        const char* name;
        Vec3 v[3];
        bool degenerate;
    } cases[] = {
        {"repeated corner", {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}}, true},
        {"three equal corners", {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}}, true},
        {"collinear", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, true},
        {"float-collinear sliver", {line[0], line[1], line[2]}, true},
        {"sine 8e-7", {{0, 0, 0}, {1, 0, 0}, {0.5f, 4e-7f, 0}}, true},
        {"sine 2e-5: thin but sound", {{0, 0, 0}, {1, 0, 0}, {0.5f, 1e-5f, 0}}, false},
        {"legs of 1e-10: the cross product underflows", {{0, 0, 0}, {1e-10f, 0, 0}, {0, 1e-10f, 0}}, true},
        {"legs of 1e-9", {{0, 0, 0}, {1e-9f, 0, 0}, {0, 1e-9f, 0}}, false},
        {"legs of 1e-4", {{0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-4f, 0}}, false},
        {"far from the origin",
         {{1e6f, 1e6f, 1e6f}, {1e6f + 0.5f, 1e6f, 1e6f}, {1e6f, 1e6f + 0.5f, 1e6f}},
         false},
        {"unit right triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, false},
        {"largest floats", {{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 3e38f, 0}}, false},
        {"NaN corner", {{nan, 0, 0}, {1, 0, 0}, {0, 1, 0}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(triangle_is_degenerate(c.v), c.degenerate) << c.name;
}

TEST(TriangleCache, ValidUntilTheMeshMoves) {
    OwnedMesh m;
    ASSERT_TRUE(m.build_current({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 0, 1, 3}));
    EXPECT_FALSE(mesh_triangle_cache_valid(&m.mesh, 0));
    TriangleData first = m.triangle_data(0);
    EXPECT_TRUE(mesh_triangle_cache_valid(&m.mesh, 0));
    EXPECT_FALSE(mesh_triangle_cache_valid(&m.mesh, 1));

    // A poisoned entry shows whether the cache or a recomputation answers.
    m.mesh.triangle_cache.data[0].plane.d = 123.0f;
    EXPECT_EQ(m.triangle_data(0).plane.d, 123.0f);
    move(&m, 0);  // the current matrix: no update, the entry stays valid
    EXPECT_EQ(m.triangle_data(0).plane.d, 123.0f);

    move(&m, 2);
    EXPECT_FALSE(mesh_triangle_cache_valid(&m.mesh, 0));
    EXPECT_EQ(m.mesh.cache_valid.data[0], 0u);
    TriangleData moved = m.triangle_data(0);
    EXPECT_EQ(moved.vertices[0].x, 2.0f);  // corners always fresh
    EXPECT_EQ(moved.plane.c, first.plane.c);
    // Edge 2 runs along the y axis, now at x = 2: its offset follows the corners.
    EXPECT_EQ(moved.edge_planes[2].d, first.edge_planes[2].a * 2.0f);
}

TEST(TriangleCache, WordsInUseGrowToTheRequestedTriangle) {
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    for (KXUINT32 k = 0; k < 202; ++k) v.insert(v.end(), {(float)k, (float)(k & 1), 0});
    for (KXUINT32 k = 0; k < 200; ++k) idx.insert(idx.end(), {k, k + 1, k + 2});
    OwnedMesh m;
    ASSERT_TRUE(m.build_current(v, idx));
    EXPECT_EQ(m.mesh.cache_valid.capacity, 200u / 32 + 1);
    m.triangle_data(100);
    EXPECT_EQ(m.mesh.cache_valid.count, 4u);
    EXPECT_EQ(m.mesh.cache_valid.data[3], 1u << (100 % 32));
    EXPECT_EQ(m.mesh.cache_valid.data[0], 0u);  // newly taken words start cleared
    m.triangle_data(3);
    EXPECT_EQ(m.mesh.cache_valid.count, 4u);  // the words in use never shrink

    // Beyond the capacity the array grows to the words needed plus 64, keeping the words in use.
    dyn_array_free(&m.mesh.cache_valid);
    ASSERT_TRUE(dyn_array_init(&m.mesh.cache_valid, 1));
    m.mesh.cache_valid.count = 1;
    m.mesh.cache_valid.data[0] = 1u << 3;
    m.triangle_data(199);
    EXPECT_EQ(m.mesh.cache_valid.count, 7u);
    EXPECT_EQ(m.mesh.cache_valid.capacity, 7u + 64);
    EXPECT_TRUE(mesh_triangle_cache_valid(&m.mesh, 3));
    EXPECT_TRUE(mesh_triangle_cache_valid(&m.mesh, 199));
    EXPECT_FALSE(mesh_triangle_cache_valid(&m.mesh, 100));

    move(&m, 1);
    for (KXUINT32 w = 0; w < m.mesh.cache_valid.count; ++w) EXPECT_EQ(m.mesh.cache_valid.data[w], 0u) << w;
}

}  // namespace
