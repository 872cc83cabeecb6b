// The plane query: the bound test, then the vertices the query reports.
#include <gtest/gtest.h>

#include "core/mesh_plane.hpp"
#include "tests/core/mesh_query_fixtures.hpp"

using namespace meshcoll;

namespace {

// Plane

TEST(PlaneBoundRejects, OnlyBeyondTheMarginAndNeverWithNaN) {
    const aabb3f box = {0, 1, 0, 1, 0, 1};
    struct Case {
        const char* name;
        Plane plane;
        bool nan;
        bool rejects;
    };
    const Case cases[] = {
        {"in front by 2e-6", {0, 0, 1, -2e-6f}, false, true},
        {"in front by 5e-7", {0, 0, 1, -5e-7f}, false, false},
        {"touching", {0, 0, 1, 0}, false, false},
        {"negative normal uses the max corner", {0, 0, -1, -1.5f}, false, true},
        {"negative normal touching", {0, 0, -1, -1}, false, false},
        {"tilted", {1, -1, 1, -1.5f}, false, true},
        {"NaN coordinate", {0, 0, 1, -2e-6f}, true, false},
        {"NaN plane", {kNaN, 0, 1, -2e-6f}, false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(plane_bound_rejects(c.plane, box, c.nan), c.rejects) << c.name;
    // A zero coefficient times an infinite corner is NaN: no rejection.
    const aabb3f wide = {-INFINITY, INFINITY, 0, 1, 0, 1};
    EXPECT_FALSE(plane_bound_rejects(Plane{0, 0, 1, -2e-6f}, wide, false));
}

TEST(MeshPlaneCollision, VerticesOnOrBehindInVertexOrder) {
    // Vertex 4 is used by no triangle.
    TestMesh m({0, 0, 1, 1, 0, -1, 0, 1, 0, 1, 1, 2, 5, 5, -3}, {0, 1, 2, 1, 3, 2});
    Array<PlaneContact> result(PLANE_CONTACT_CAPACITY);
    ASSERT_TRUE(mesh_plane_collision(&m.mesh, Plane{0, 0, 2, 0}, &result.a, false));
    ASSERT_EQ(result.a.count, 3u);
    expect_vec(result[0].point, v3(1, 0, -1), "first");
    EXPECT_EQ(result[0].depth, 2.0f);
    expect_vec(result[1].point, v3(0, 1, 0), "on the plane");
    EXPECT_EQ(result[1].depth, 0.0f);
    EXPECT_TRUE(std::signbit(result[1].depth));
    expect_vec(result[2].point, v3(5, 5, -3), "unused vertex");
    EXPECT_EQ(result[2].depth, 6.0f);

    ASSERT_TRUE(mesh_plane_collision(&m.mesh, Plane{0, 0, 1, 5}, &result.a, true));
    ASSERT_EQ(result.a.count, 1u);
    EXPECT_EQ(result[0].depth, 4.0f);
    EXPECT_TRUE(m.unlocked());
}

TEST(MeshPlaneCollision, BoundTestKeepsVerticesTheTrianglesBoundWouldMiss) {
    // Far from the origin a vertex exactly on the plane qualifies; an unused vertex below the
    // triangles is found although every triangle lies in front.
    TestMesh far({1000.1f, 2000.3f, 77.7f, 1001.1f, 2000.3f, 77.7f, 1000.1f, 2001.3f, 77.7f}, {0, 1, 2});
    Array<PlaneContact> result(PLANE_CONTACT_CAPACITY);
    ASSERT_TRUE(mesh_plane_collision(&far.mesh, Plane{0, 0, 1, 77.7f}, &result.a, false));
    EXPECT_EQ(result.a.count, 3u);
    TestMesh stray({0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, -1}, {0, 1, 2});
    ASSERT_TRUE(mesh_plane_collision(&stray.mesh, Plane{0, 0, 1, 0}, &result.a, false));
    ASSERT_EQ(result.a.count, 1u);
    EXPECT_EQ(result[0].depth, 1.0f);
    // In front of every vertex: rejected before any lock, result emptied.
    ASSERT_TRUE(mesh_plane_collision(&stray.mesh, Plane{0, 0, 1, -1.5f}, &result.a, false));
    EXPECT_EQ(result.a.count, 0u);
}

}  // namespace
