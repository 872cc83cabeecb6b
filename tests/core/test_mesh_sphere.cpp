// The sphere query: the triangle test by region on a hand-made triangle, then the query on small meshes.
#include <gtest/gtest.h>

#include <memory>

#include "core/mesh_sphere.hpp"
#include "tests/core/mesh_query_fixtures.hpp"

using namespace meshcoll;

namespace {

// Sphere

TEST(SphereTriangleContact, MissesOutsideTheRadius) {
    struct Case {
        const char* name;
        Vec3 c;
        float r;
    };
    const Case cases[] = {
        {"negative radius", {0.25f, 0.25f, 0}, -1},      {"in front beyond r", {0.25f, 0.25f, 1.5f}, 1},
        {"behind beyond r", {0.25f, 0.25f, -1.5f}, 1},   {"edge plane beyond r", {0.25f, -1.5f, 0}, 1},
        {"edge distance beyond r", {1.5f, -0.9f, 0}, 1},
    };
    TriangleContact out;
    for (const Case& c : cases) EXPECT_FALSE(sphere_triangle_contact(kUnit, c.c, c.r, &out)) << c.name;
}

TEST(SphereTriangleContact, FaceRegionInFrontAndBehind) {
    const Vec3 n = plane_normal(kUnit.plane);
    const float heights[] = {0.5f, -0.5f};
    for (float h : heights) {
        const Vec3 c = v3(0.25f, 0.25f, h);
        TriangleContact out;
        ASSERT_TRUE(sphere_triangle_contact(kUnit, c, 1.0f, &out)) << h;
        float g = plane_distance(kUnit.plane, c);
        EXPECT_EQ(out.depth, 1.0f - g);
        expect_vec(out.normal, neg(n), "normal");
        // Behind the face the point is on the far side of the sphere.
        expect_vec(out.points[0], h > 0 ? vec3_sub(c, n) : vec3_add(c, n), "point");
        EXPECT_EQ(out.point_count, 1u);
    }
}

TEST(SphereTriangleContact, OnAnEdgePlaneCountsAsFace) {
    // Edge 2 runs along x = 0: its distance is exactly zero there.
    TriangleContact out;
    ASSERT_TRUE(sphere_triangle_contact(kUnit, v3(0, 0.25f, 0.5f), 1.0f, &out));
    expect_vec(out.normal, neg(plane_normal(kUnit.plane)), "normal");
}

TEST(SphereTriangleContact, EdgeRegionPointsFromCentreToEdge) {
    // In the face plane, 0.5 outside edge 0 (y = 0).
    TriangleContact out;
    ASSERT_TRUE(sphere_triangle_contact(kUnit, v3(0.25f, -0.5f, 0), 1.0f, &out));
    float dist = 1.0f / inv_sqrt_approx(0.25f);
    EXPECT_EQ(out.depth, 1.0f - dist);
    EXPECT_NEAR(out.depth, 0.5f, 0.5f * 0.002f);
    expect_near_vec(out.normal, v3(0, 1, 0), 0.003f, "normal");
    expect_near_vec(out.points[0], v3(0.25f, 0.5f, 0), 0.003f, "point");
}

TEST(SphereTriangleContact, CornerRegionUsesTheNearestVertex) {
    // Equal distances outside edges 0 and 2: the lower index, whose closest point clamps to corner 0.
    TriangleContact out;
    ASSERT_TRUE(sphere_triangle_contact(kUnit, v3(-0.5f, -0.5f, 0), 1.0f, &out));
    float dist = 1.0f / inv_sqrt_approx(0.5f);
    EXPECT_EQ(out.depth, 1.0f - dist);
    expect_near_vec(out.normal, v3(0.70710678f, 0.70710678f, 0), 0.003f, "normal");
}

TEST(SphereTriangleContact, CentreOnTheEdgeUsesTheEdgePlaneNormal) {
    // 1e-20 outside edge 0: the squared distance 1e-40 is subnormal, too small to normalise by.
    const Vec3 c = v3(0.5f, -1e-20f, 0);
    TriangleContact out;
    ASSERT_TRUE(sphere_triangle_contact(kUnit, c, 1.0f, &out));
    const Vec3 m = plane_normal(kUnit.edge_planes[0]);
    expect_vec(out.normal, neg(m), "normal");
    expect_vec(out.points[0], vec3_sub(c, m), "point");
    EXPECT_EQ(out.depth, 1.0f - 1.0f / KXREAL_MAX_FINITE);
}

TEST(SphereTriangleContact, SmallEdgeDistancesHaveTheirOwnDirection) {
    // Squared distances 1e-8 and 1e-30 are normal floats: the distance and direction are the centre's.
    const float offsets[] = {1e-4f, 1e-15f};
    for (float off : offsets) {
        const Vec3 c = v3(0.5f, -off, 0);
        TriangleContact out;
        ASSERT_TRUE(sphere_triangle_contact(kUnit, c, 1.0f, &out)) << off;
        const float dist = 1.0f / inv_sqrt_approx(off * off);
        EXPECT_NEAR(dist / off, 1.0f, 0.002f) << off;
        EXPECT_EQ(out.depth, 1.0f - dist) << off;
        expect_near_vec(out.normal, v3(0, 1, 0), 0.003f, "normal");
    }
}

TEST(MeshSphereCollision, SharedEdgeContactsMergeToOne) {
    std::unique_ptr<TestMesh> m(square_mesh());
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    ASSERT_TRUE(mesh_sphere_collision(&m->mesh, v3(0.5f, 0.5f, 0.5f), 1.0f, &result.a, false));
    ASSERT_EQ(result.a.count, 1u);
    EXPECT_EQ(result[0].handle1, &m->mesh);
    EXPECT_EQ(result[0].handle2, nullptr);
    EXPECT_EQ(result[0].feature2, 0u);
    EXPECT_TRUE(m->unlocked());
}

TEST(MeshSphereCollision, FirstOnlyAndMisses) {
    std::unique_ptr<TestMesh> m(square_mesh());
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    // Touches both triangles at different points.
    ASSERT_TRUE(mesh_sphere_collision(&m->mesh, v3(0.3f, 0.6f, 0.2f), 0.5f, &result.a, false));
    EXPECT_EQ(result.a.count, 2u);
    ASSERT_TRUE(mesh_sphere_collision(&m->mesh, v3(0.3f, 0.6f, 0.2f), 0.5f, &result.a, true));
    ASSERT_EQ(result.a.count, 1u);
    EXPECT_EQ(result[0].feature1, 0u);
    // A negative radius and a box beyond every triangle give nothing; the miss fetches no triangle.
    ASSERT_TRUE(mesh_sphere_collision(&m->mesh, v3(0.5f, 0.5f, 0.2f), -0.5f, &result.a, false));
    EXPECT_EQ(result.a.count, 0u);
    std::unique_ptr<TestMesh> fresh(square_mesh());
    ASSERT_TRUE(mesh_sphere_collision(&fresh->mesh, v3(5, 5, 5), 1.0f, &result.a, false));
    EXPECT_EQ(result.a.count, 0u);
    EXPECT_FALSE(fresh->any_triangle_fetched());
    EXPECT_TRUE(m->unlocked());
    EXPECT_TRUE(fresh->unlocked());
}

}  // namespace
