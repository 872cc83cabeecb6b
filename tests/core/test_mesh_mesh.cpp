// The mesh-mesh query: the plane-side rejection, the query on small and large meshes, and the query
// against its written steps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/box_set_query.hpp"
#include "core/mesh_mesh.hpp"
#include "core/triangle_contact.hpp"
#include "tests/core/mesh_query_fixtures.hpp"

using namespace meshcoll;

namespace {

// Mesh-mesh

TEST(TrianglePlaneSideRejects, StrictlyOneSideOnly) {
    const TriangleData above = triangle(v3(0, 0, 1), v3(1, 0, 1), v3(0, 1, 2));
    const TriangleData touching = triangle(v3(0, 0, 0), v3(1, 0, 1), v3(0, 1, 2));
    const TriangleData crossing = triangle(v3(0, 0, -1), v3(1, 0, 1), v3(0, 1, 2));
    EXPECT_TRUE(triangle_plane_side_rejects(above, kUnit));
    EXPECT_FALSE(triangle_plane_side_rejects(touching, kUnit));
    EXPECT_FALSE(triangle_plane_side_rejects(crossing, kUnit));
}

TEST(MeshMeshCollision, ParallelSeparatedTrianglesAreRejectedByPlaneSide) {
    // Each touches the other's prism (the clipping tie case), but lies strictly on one side of the
    // other's plane, so the pair is skipped before the clipping.
    TestMesh a({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    TestMesh b({0, 0, -0.1f, 0, 1, -0.1f, 1, 0, -0.1f}, {0, 1, 2});
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    ASSERT_TRUE(mesh_mesh_collision(&a.mesh, &b.mesh, &result.a, false));
    EXPECT_EQ(result.a.count, 0u);
}

TEST(MeshMeshCollision, CrossingPairGivesTheShallowerDirection) {
    // Mesh b: two upright triangles through a's face, 0.2 and 0.1 deep below it.
    TestMesh a({-1, -1, 0, 2, -1, 0, -1, 2, 0}, {0, 1, 2});
    TestMesh b({0, 0, -0.2f, 0.5f, 0, 0.3f, 0, 0, 0.3f, 0, 0.5f, -0.1f, 0.5f, 0.5f, 0.3f, 0, 0.5f, 0.3f},
               {0, 1, 2, 3, 4, 5});
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    ASSERT_TRUE(mesh_mesh_collision(&a.mesh, &b.mesh, &result.a, false));
    ASSERT_EQ(result.a.count, 2u);
    // Ascending key: z = -0.2 first.
    const float depths[2] = {0.2f, 0.1f};
    for (KXUINT32 k = 0; k < 2; ++k) {
        EXPECT_EQ(result[k].feature1, 0u);
        EXPECT_EQ(result[k].feature2, k);
        EXPECT_EQ(result[k].point.z, -depths[k]);
        EXPECT_NEAR(result[k].depth, depths[k], 1e-3f);
        expect_near_vec(result[k].normal, v3(0, 0, -1), 0.003f, "normal");
        EXPECT_EQ(result[k].handle1, &a.mesh);
        EXPECT_EQ(result[k].handle2, &b.mesh);
    }
    ASSERT_TRUE(mesh_mesh_collision(&a.mesh, &b.mesh, &result.a, true));
    ASSERT_EQ(result.a.count, 1u);
    EXPECT_EQ(result[0].feature2, 0u);
    // Swapped, the normal points the other way (moving the first mesh along it separates them).
    ASSERT_TRUE(mesh_mesh_collision(&b.mesh, &a.mesh, &result.a, false));
    ASSERT_EQ(result.a.count, 2u);
    EXPECT_GT(result[0].normal.z, 0.0f);
    EXPECT_TRUE(a.unlocked());
    EXPECT_TRUE(b.unlocked());
}

TEST(MeshMeshCollision, DisjointBoundsAndTheSameMeshTwice) {
    TestMesh a({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    TestMesh b({5, 0, 0, 6, 0, 0, 5, 1, 0}, {0, 1, 2});
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    ASSERT_TRUE(dyn_array_push(&result.a, ContactRecord{}));
    ASSERT_TRUE(mesh_mesh_collision(&a.mesh, &b.mesh, &result.a, false));
    EXPECT_EQ(result.a.count, 0u);
    EXPECT_FALSE(a.any_triangle_fetched());
    EXPECT_FALSE(b.any_triangle_fetched());
    std::unique_ptr<TestMesh> sq(square_mesh());
    ASSERT_TRUE(mesh_mesh_collision(&sq->mesh, &sq->mesh, &result.a, false));
    EXPECT_TRUE(sq->unlocked());
}

TEST(MeshMeshCollision, LargeMeshesUseTheSortedSweep) {
    // 800 triangles per side, so both box sets are sorted; the second grid faces down with its
    // vertices alternately 0.05 above and below the first.
    std::vector<float> va, vb;
    std::vector<KXUINT32> ia, ib;
    grid(20, 0.0f, 0.0f, true, &va, &ia);
    grid(20, 0.05f, 0.25f, false, &vb, &ib);
    for (size_t k = 0; k < vb.size() / 3; ++k)
        if (k % 2) vb[3 * k + 2] = -0.05f;
    TestMesh a(va, ia), b(vb, ib);
    ASSERT_NE(a.mesh.box_set.sorted, nullptr);
    ASSERT_NE(b.mesh.box_set.sorted, nullptr);
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    ASSERT_TRUE(mesh_mesh_collision(&a.mesh, &b.mesh, &result.a, false));
    ASSERT_GT(result.a.count, 400u);
    for (KXUINT32 k = 0; k < result.a.count; ++k) {
        const ContactRecord& c = result[k];
        ASSERT_LT(c.feature1, 800u);
        ASSERT_LT(c.feature2, 800u);
        EXPECT_GE(c.depth, 0.0f);
        EXPECT_LE(c.depth, 0.06f);
        if (k > 0) {
            ASSERT_LT(contact_key(result[k - 1].point), contact_key(c.point));
        }
    }
    ASSERT_TRUE(mesh_mesh_collision(&a.mesh, &b.mesh, &result.a, true));
    EXPECT_EQ(result.a.count, 1u);
    EXPECT_TRUE(a.unlocked());
    EXPECT_TRUE(b.unlocked());
}

// ---------------------------------------------------------------------------------------------------
// Mesh-mesh against its written steps

// Every candidate pair's triangles fetched whole, both plane-side tests, the clipping contact, the
// merge: the query as written, without its shortcuts.
std::vector<ContactRecord> reference_mesh_mesh(MeshCore* m1, MeshCore* m2, bool first_only) {
    Array<IndexPair> pairs(QUERY_CANDIDATE_CAPACITY);
    Array<ContactRecord> raw(CONTACT_ARRAY_CAPACITY), result(CONTACT_ARRAY_CAPACITY);
    EXPECT_TRUE(box_set_find_pairs(&m1->box_set, &m2->box_set, &pairs.a));
    mesh_lock(m1);
    mesh_lock(m2);
    TriangleData t1, t2;
    TriangleContact hit;
    bool done = false;
    for (KXUINT32 k = 0; k < pairs.a.count && !done; ++k) {
        const IndexPair p = pairs[k];
        mesh_get_triangle_data(m1, p.first, &t1);
        mesh_get_triangle_data(m2, p.second, &t2);
        if (triangle_plane_side_rejects(t1, t2) || triangle_plane_side_rejects(t2, t1)) continue;
        if (!triangle_triangle_contact(t1, t2, &hit)) continue;
        for (KXUINT32 q = 0; q < hit.point_count && !done; ++q) {
            EXPECT_TRUE(dyn_array_push(
                &raw.a, ContactRecord{hit.points[q], hit.normal, hit.depth, m1, m2, p.first, p.second}));
            done = first_only;
        }
    }
    mesh_unlock(m1);
    mesh_unlock(m2);
    EXPECT_TRUE(merge_contacts(&raw.a, &result.a));
    return std::vector<ContactRecord>(result.a.data, result.a.data + result.a.count);
}

// Two bumpy grids crossing each other in many triangle pairs (both box sets sorted), and a grid with
// itself: the same contacts as the written steps, and the same triangles left in the plane caches.
TEST(MeshMeshCollision, MatchesTheWrittenSteps) {
    std::vector<float> va, vb;
    std::vector<KXUINT32> ia, ib;
    bumpy_grid(24, 0.0f, 0.0f, 0.3f, true, 1, &va, &ia);
    bumpy_grid(24, 0.05f, 0.3f, 0.3f, false, 2, &vb, &ib);
    const struct {
        const char* name;
        bool self, first_only;
    } cases[] = {{"two meshes", false, false}, {"first only", false, true}, {"with itself", true, false}};
    for (const auto& c : cases) {
        TestMesh a(va, ia), b(vb, ib), ref_a(va, ia), ref_b(vb, ib);
        ASSERT_NE(a.mesh.box_set.sorted, nullptr);
        MeshCore* m2 = c.self ? &a.mesh : &b.mesh;
        MeshCore* r2 = c.self ? &ref_a.mesh : &ref_b.mesh;
        Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
        ASSERT_TRUE(mesh_mesh_collision(&a.mesh, m2, &result.a, c.first_only)) << c.name;
        const std::vector<ContactRecord> expected = reference_mesh_mesh(&ref_a.mesh, r2, c.first_only);
        EXPECT_GT(expected.size(), c.first_only ? 0u : 100u) << c.name;
        expect_same_contacts(result, expected, &a.mesh, m2, &ref_a.mesh, r2, c.name);
        for (KXUINT32 t = 0; t < mesh_triangle_count(&a.mesh); ++t) {
            ASSERT_EQ(mesh_triangle_cache_valid(&a.mesh, t), mesh_triangle_cache_valid(&ref_a.mesh, t))
                << c.name;
            ASSERT_EQ(mesh_triangle_cache_valid(m2, t), mesh_triangle_cache_valid(r2, t)) << c.name;
        }
        // A second run reads the planes from the filled caches and finds the same.
        ASSERT_TRUE(mesh_mesh_collision(&a.mesh, m2, &result.a, c.first_only)) << c.name;
        expect_same_contacts(result, expected, &a.mesh, m2, &ref_a.mesh, r2, c.name);
        EXPECT_TRUE(a.unlocked());
        EXPECT_TRUE(b.unlocked());
    }
}

}  // namespace
