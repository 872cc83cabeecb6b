// The capsule query: the segment-triangle contacts on a hand-made triangle, then the query on small meshes.
#include <gtest/gtest.h>

#include <memory>

#include "core/mesh_capsule.hpp"
#include "tests/core/mesh_query_fixtures.hpp"

using namespace meshcoll;

namespace {

// Capsule

const TriangleData kBig = triangle(v3(0, 0, 0), v3(4, 0, 0), v3(0, 4, 0));

struct SegmentCase {
    const char* name;
    Vec3 s0, s1;
    KXUINT32 count;
    Vec3 p0, p1;     // expected points (p1 only for two records)
    float distance;  // expected depth of the raw records; NaN: not checked
};

TEST(SegmentTriangleContacts, Cases) {
    const float h = kBig.plane.c * 0.3f;  // distance of z = 0.3 from the face
    const SegmentCase cases[] = {
        {"parallel inside: both ends",
         {0.5f, 0.5f, 0.3f},
         {1.5f, 0.5f, 0.3f},
         2,
         {0.5f, 0.5f, 0.3f},
         {1.5f, 0.5f, 0.3f},
         h},
        {"zero length inside: two equal records",
         {1, 1, 0.3f},
         {1, 1, 0.3f},
         2,
         {1, 1, 0.3f},
         {1, 1, 0.3f},
         h},
        {"zero length outside: no edge (0/0)", {1, -1, 0.3f}, {1, -1, 0.3f}, 0, {}, {}, kNaN},
        {"crossing inside: the end behind", {1, 1, 0.5f}, {1, 1, -0.3f}, 1, {1, 1, -0.3f}, {}, -h},
        {"in front inside: the nearer end", {1, 1, 0.6f}, {1, 1, 0.3f}, 1, {1, 1, 0.3f}, {}, h},
        {"touching an edge: face normal, distance 0", {1, 0, 0}, {1, -1, 0}, 1, {1, 0, 0}, {}, 0.0f},
        {"1e-20 from an edge: too small to normalise",
         {1, -1e-20f, -1},
         {1, -1e-20f, 1},
         1,
         {1, -1e-20f, 0},
         {},
         0.0f},
    };
    for (const SegmentCase& c : cases) {
        ContactRecord out[SEGMENT_TRIANGLE_MAX_RECORDS];
        KXUINT32 n = segment_triangle_contacts(kBig, c.s0, c.s1, out);
        ASSERT_EQ(n, c.count) << c.name;
        if (n == 0) continue;
        // The parallel pair comes in the order the edge planes leave it; compare as a set.
        bool swapped = n == 2 && out[0].point.x != c.p0.x;
        expect_vec(out[swapped ? 1 : 0].point, c.p0, c.name);
        if (n == 2) expect_vec(out[swapped ? 0 : 1].point, c.p1, c.name);
        for (KXUINT32 k = 0; k < n; ++k) {
            expect_vec(out[k].normal, plane_normal(kBig.plane), c.name);
            EXPECT_EQ(out[k].depth, c.distance) << c.name;
            EXPECT_EQ(out[k].handle1, nullptr);
            EXPECT_EQ(out[k].feature1, 0u);
        }
    }
}

TEST(SegmentTriangleContacts, ParallelAxisIsClippedAtTheEdgePlane) {
    // Leaves the triangle through edge 1 (x + y = 4). The pair is (s1, s0) after edge 0 (equal
    // distances swap), (crossing, s0) after edge 1 and (s0, crossing) after edge 2.
    ContactRecord out[SEGMENT_TRIANGLE_MAX_RECORDS];
    ASSERT_EQ(segment_triangle_contacts(kBig, v3(0.5f, 0.5f, 0.3f), v3(5, 0.5f, 0.3f), out), 2u);
    expect_vec(out[0].point, v3(0.5f, 0.5f, 0.3f), "inside end");
    expect_near_vec(out[1].point, v3(3.5f, 0.5f, 0.3f), 1e-5f, "crossing");
    EXPECT_EQ(out[0].depth, out[1].depth);
}

TEST(SegmentTriangleContacts, OutsideAnEdgeGoesToTheNearestEdgePoint) {
    // Vertical axis 0.5 outside edge 0, crossing the face plane.
    ContactRecord out[SEGMENT_TRIANGLE_MAX_RECORDS];
    ASSERT_EQ(segment_triangle_contacts(kBig, v3(1, -0.5f, -1), v3(1, -0.5f, 1), out), 1u);
    expect_vec(out[0].point, v3(1, -0.5f, 0), "axis point");
    EXPECT_EQ(out[0].depth, 1.0f / inv_sqrt_approx(0.25f));
    expect_near_vec(out[0].normal, v3(0, -1, 0), 0.003f, "direction from the edge");
}

TEST(SegmentTriangleContacts, SmallEdgeDistancesHaveTheirOwnDirection) {
    // Vertical axes 1e-4 and 1e-15 outside edge 0: squared distances 1e-8 and 1e-30 are normalised.
    const float offsets[] = {1e-4f, 1e-15f};
    for (float off : offsets) {
        ContactRecord out[SEGMENT_TRIANGLE_MAX_RECORDS];
        ASSERT_EQ(segment_triangle_contacts(kBig, v3(1, -off, -1), v3(1, -off, 1), out), 1u) << off;
        EXPECT_NEAR(out[0].depth / off, 1.0f, 0.002f) << off;
        expect_near_vec(out[0].normal, v3(0, -1, 0), 0.003f, "direction from the edge");
    }
}

TEST(MeshCapsuleCollision, ContactsOnTheSurfaceAndFirstOnly) {
    std::unique_ptr<TestMesh> m(square_mesh());
    // Above triangle 1, 0.41 from triangle 0's diagonal edge: only triangle 1 is within the radius.
    Capsule cap = {0.35f, v3(0.2f, 0.8f, 0.3f), v3(0.4f, 0.8f, 0.3f)};
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    ASSERT_TRUE(mesh_capsule_collision(&m->mesh, &cap, &result.a, false));
    ASSERT_EQ(result.a.count, 2u);
    for (KXUINT32 k = 0; k < 2; ++k) {
        EXPECT_EQ(result[k].feature1, 1u);
        EXPECT_EQ(result[k].handle2, &cap);
        EXPECT_NEAR(result[k].depth, 0.05f, 1e-3f);
        expect_near_vec(result[k].normal, v3(0, 0, -1), 0.003f, "normal");
        EXPECT_NEAR(result[k].point.z, -0.05f, 1e-3f);
    }
    // Across the diagonal: each triangle clips the axis at the diagonal, and the two crossings merge;
    // first_only keeps the first triangle's two.
    Capsule across = {0.5f, v3(0.2f, 0.5f, 0.3f), v3(0.8f, 0.5f, 0.3f)};
    ASSERT_TRUE(mesh_capsule_collision(&m->mesh, &across, &result.a, false));
    EXPECT_EQ(result.a.count, 3u);
    ASSERT_TRUE(mesh_capsule_collision(&m->mesh, &across, &result.a, true));
    ASSERT_EQ(result.a.count, 2u);
    EXPECT_EQ(result[0].feature1, 0u);
    EXPECT_EQ(result[1].feature1, 0u);
    EXPECT_TRUE(m->unlocked());
}

TEST(MeshCapsuleCollision, ParallelRecordsGoTogether) {
    // Face z = x, normal (-1, 0, 1); the axis runs along y, 0.5 in front of it, inside the
    // triangle's box. Within the radius both records stay, beyond it both go.
    TestMesh m({0, 0, 0, 1, 0, 1, 0, 1, 0}, {0, 1, 2});
    const float off = 0.5f * 0.70710678f;
    Capsule cap = {0.4f, v3(0.5f - off, 0.3f, 0.5f + off), v3(0.5f - off, 0.6f, 0.5f + off)};
    Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
    ASSERT_TRUE(mesh_capsule_collision(&m.mesh, &cap, &result.a, false));
    EXPECT_EQ(result.a.count, 0u);
    EXPECT_TRUE(m.any_triangle_fetched());
    cap.radius = 0.6f;
    ASSERT_TRUE(mesh_capsule_collision(&m.mesh, &cap, &result.a, false));
    ASSERT_EQ(result.a.count, 2u);
    EXPECT_NEAR(result[0].depth, 0.1f, 2e-3f);
    EXPECT_EQ(result[0].depth, result[1].depth);
    EXPECT_TRUE(m.unlocked());
}

}  // namespace
