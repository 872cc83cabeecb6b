// The ray queries: the ray-triangle test on hand-made triangles, then first and closest hits on meshes.
#include <gtest/gtest.h>

#include "core/mesh_ray.hpp"
#include "tests/core/mesh_query_fixtures.hpp"

using namespace meshcoll;

namespace {

// Ray

// Exact planes, so that ray parameters come out exact.
TriangleData exact_up_triangle() {
    TriangleData t = triangle(v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0));
    t.plane = Plane{0, 0, 1, 0};
    return t;
}

TEST(RayTriangleTest, Cases) {
    const TriangleData t = exact_up_triangle();
    const float above_half = std::nextafterf(0.5f, 1.0f);
    struct Case {
        const char* name;
        Vec3 o, dir;
        float tmax;
        bool hit;
        float t;
    };
    const Case cases[] = {
        {"front face", {0.25f, 0.25f, 10}, {0, 0, -2}, 100, true, 5},
        {"back face", {0.25f, 0.25f, -10}, {0, 0, 2}, 100, false, 0},
        {"parallel", {0.25f, 0.25f, 1}, {1, 0, 0}, 100, false, 0},
        {"grazing below epsilon", {0.25f, 0.25f, 1}, {1, 0, -5e-8f}, 1e9f, false, 0},
        {"behind the origin", {0.25f, 0.25f, -1}, {0, 0, -1}, 100, false, 0},
        {"exactly at tmax", {0.25f, 0.25f, 0.5f}, {0, 0, -1}, 0.5f, true, 0.5f},
        {"beyond tmax within epsilon", {0.25f, 0.25f, above_half}, {0, 0, -1}, 0.5f, true, above_half},
        {"beyond tmax + epsilon", {0.25f, 0.25f, 0.5f}, {0, 0, -1}, 0.49999f, false, 0},
        {"origin on the face", {0.25f, 0.25f, 0}, {0, 0, -1}, 1, true, 0},
        {"on edge 0", {0.5f, 0, 1}, {0, 0, -1}, 2, true, 1},
        {"on the long edge", {0.5f, 0.5f, 1}, {0, 0, -1}, 2, true, 1},
        {"on a vertex", {0, 1, 1}, {0, 0, -1}, 2, true, 1},
        {"just outside edge 0", {0.5f, -1e-3f, 1}, {0, 0, -1}, 2, false, 0},
        {"just outside the long edge", {0.5f, 0.501f, 1}, {0, 0, -1}, 2, false, 0},
    };
    for (const Case& c : cases) {
        RayHit hit;
        bool got = ray_triangle_test(t, c.o, c.dir, c.tmax, &hit);
        ASSERT_EQ(got, c.hit) << c.name;
        if (!got) continue;
        EXPECT_EQ(hit.t, c.t) << c.name;
        expect_vec(hit.point, vec3_add(c.o, vec3_scale(c.dir, c.t)), c.name);
        expect_vec(hit.normal, v3(-0.0f, -0.0f, -1), c.name);
    }
}

TEST(RayTriangleTest, WeightsInEveryProjection) {
    // The same triangle turned so that each axis is the dropped one, and a tilted one.
    struct Case {
        Vec3 a, b, c, o, dir;
    };
    const Case cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25f, 0.5f, 1}, {0, 0, -1}},
        {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0.25f, 0.5f}, {-1, 0, 0}},
        {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0.5f, 1, 0.25f}, {0, -1, 0}},
        {{0, 0, 0}, {1, 0, 0.3f}, {0, 1, 0.2f}, {0.25f, 0.5f, 2}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        TriangleData t = triangle(c.a, c.b, c.c);
        RayHit hit;
        ASSERT_TRUE(ray_triangle_test(t, c.o, c.dir, 10, &hit));
        // The point is V0 + u e1 + v e2.
        Vec3 e1 = vec3_sub(c.b, c.a), e2 = vec3_sub(c.c, c.a);
        Vec3 rebuilt = vec3_add(c.a, vec3_add(vec3_scale(e1, hit.u), vec3_scale(e2, hit.v)));
        expect_near_vec(rebuilt, hit.point, 1e-6f, "weights");
    }
}

TEST(MeshRay, FirstVersusClosestOnOverlappingFaces) {
    // Triangle 0 at z = 0, triangle 1 above it at z = 1, both facing up.
    TestMesh m({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1}, {0, 1, 2, 3, 4, 5});
    const Vec3 above = v3(0.25f, 0.25f, 5), down = v3(0, 0, -1);
    RayHit hit;
    ASSERT_EQ(mesh_ray_first_hit(&m.mesh, above, down, 10, &hit), RAY_QUERY_HIT);
    EXPECT_EQ(hit.triangle, 0u);
    ASSERT_EQ(mesh_ray_closest_hit(&m.mesh, above, down, 10, &hit), RAY_QUERY_HIT);
    EXPECT_EQ(hit.triangle, 1u);
    EXPECT_NEAR(hit.t, 4.0f, 1e-5f);
    ASSERT_EQ(mesh_ray_closest_hit(&m.mesh, above, down, INFINITY, &hit), RAY_QUERY_HIT);
    EXPECT_EQ(hit.triangle, 1u);
    // From below only back faces: no hit, also where tmax + 0.1 rounds back to tmax (an unset
    // record must not count as a hit).
    const Vec3 below = v3(0.25f, 0.25f, -5), up = v3(0, 0, 1);
    const float tmaxes[] = {10, 4194304.0f, INFINITY};
    for (float tmax : tmaxes) {
        EXPECT_EQ(mesh_ray_closest_hit(&m.mesh, below, up, tmax, &hit), RAY_QUERY_MISS) << tmax;
        EXPECT_EQ(mesh_ray_first_hit(&m.mesh, below, up, tmax, &hit), RAY_QUERY_MISS) << tmax;
    }
    // Negative tmax and a ray past every box.
    EXPECT_EQ(mesh_ray_first_hit(&m.mesh, above, down, -1, &hit), RAY_QUERY_MISS);
    EXPECT_EQ(mesh_ray_closest_hit(&m.mesh, above, down, -1, &hit), RAY_QUERY_MISS);
    EXPECT_EQ(mesh_ray_closest_hit(&m.mesh, v3(5, 5, 5), down, 10, &hit), RAY_QUERY_MISS);
    EXPECT_TRUE(m.unlocked());
}

TEST(MeshRay, HitJustBeyondTmaxIsFirstButNotClosest) {
    TestMesh m({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    const Vec3 o = v3(0.25f, 0.25f, 0.5f), dir = v3(0, 0, -1);
    RayHit hit;
    ASSERT_EQ(mesh_ray_first_hit(&m.mesh, o, dir, 1, &hit), RAY_QUERY_HIT);
    const float t = hit.t;
    EXPECT_EQ(mesh_ray_closest_hit(&m.mesh, o, dir, t, &hit), RAY_QUERY_HIT);
    // The box (flat at z = 0) is still reached when tmax falls short by one ulp; the plane is within
    // tmax + epsilon.
    const float short_tmax = std::nextafterf(t, 0.0f);
    EXPECT_EQ(mesh_ray_first_hit(&m.mesh, o, dir, short_tmax, &hit), RAY_QUERY_MISS);
}

}  // namespace
