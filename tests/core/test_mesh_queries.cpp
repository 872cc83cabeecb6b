// The five mesh queries: the per-triangle tests on hand-made triangles, then each query on small meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/box_set_query.hpp"
#include "core/mesh.hpp"
#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_plane.hpp"
#include "core/mesh_query.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "core/triangle_contact.hpp"
#include "tests/core/mesh_fixtures.hpp"

using namespace meshcoll;

namespace {

const float kNaN = std::nanf("");

Vec3 v3(float x, float y, float z) { return vec3_make(x, y, z); }
Vec3 neg(const Vec3& v) { return v3(-v.x, -v.y, -v.z); }

void expect_vec(const Vec3& got, const Vec3& want, const char* what) {
    EXPECT_EQ(got.x, want.x) << what;
    EXPECT_EQ(got.y, want.y) << what;
    EXPECT_EQ(got.z, want.z) << what;
}

void expect_near_vec(const Vec3& got, const Vec3& want, float tol, const char* what) {
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}

// A current mesh with its own manager table, destroyed with the test.
struct TestMesh : OwnedMesh {
    TestMesh(const std::vector<float>& vertices, const std::vector<KXUINT32>& indices) {
        EXPECT_TRUE(build_current(vertices, indices));
    }
    bool any_triangle_fetched() const {
        for (KXUINT32 t = 0; t < mesh_triangle_count(&mesh); ++t)
            if (mesh_triangle_cache_valid(&mesh, t)) return true;
        return false;
    }
};

template <typename T>
struct Array {
    DynArray<T> a;
    explicit Array(KXUINT32 capacity) { EXPECT_TRUE(dyn_array_init(&a, capacity)); }
    ~Array() { dyn_array_free(&a); }
    const T& operator[](KXUINT32 i) const { return a.data[i]; }
};

// Unit square in z = 0 facing up, split along its diagonal (0,0)-(1,1).
TestMesh* square_mesh() { return new TestMesh({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3}); }

// n x n cells of size 1 at height z, facing up (or down), each cell two triangles.
void grid(int n, float z, float offset, bool up, std::vector<float>* v, std::vector<KXUINT32>* idx) {
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            v->push_back(i + offset);
            v->push_back(j + offset);
            v->push_back(z);
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            KXUINT32 a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
            const KXUINT32 tris[2][3] = {{a, b, c}, {a, c, d}};
            for (const auto& t : tris) {
                idx->push_back(t[0]);
                idx->push_back(up ? t[1] : t[2]);
                idx->push_back(up ? t[2] : t[1]);
            }
        }
}

// ---------------------------------------------------------------------------------------------------
// Sphere

const TriangleData kUnit = triangle(v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0));

TEST(SphereTriangleContact, MissesOutsideTheRadius) {
    struct Case {
        const char* name;
        Vec3 c;
        float r;
    };
    const Case cases[] = {
        {"negative radius", {0.25f, 0.25f, 0}, -1},
        {"in front beyond r", {0.25f, 0.25f, 1.5f}, 1},
        {"behind beyond r", {0.25f, 0.25f, -1.5f}, 1},
        {"edge plane beyond r", {0.25f, -1.5f, 0}, 1},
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

// ---------------------------------------------------------------------------------------------------
// Capsule

const TriangleData kBig = triangle(v3(0, 0, 0), v3(4, 0, 0), v3(0, 4, 0));

struct SegmentCase {
    const char* name;
    Vec3 s0, s1;
    KXUINT32 count;
    Vec3 p0, p1;      // expected points (p1 only for two records)
    float distance;   // expected depth of the raw records; NaN: not checked
};

TEST(SegmentTriangleContacts, Cases) {
    const float h = kBig.plane.c * 0.3f;  // distance of z = 0.3 from the face
    const SegmentCase cases[] = {
        {"parallel inside: both ends", {0.5f, 0.5f, 0.3f}, {1.5f, 0.5f, 0.3f}, 2, {0.5f, 0.5f, 0.3f},
         {1.5f, 0.5f, 0.3f}, h},
        {"zero length inside: two equal records", {1, 1, 0.3f}, {1, 1, 0.3f}, 2, {1, 1, 0.3f},
         {1, 1, 0.3f}, h},
        {"zero length outside: no edge (0/0)", {1, -1, 0.3f}, {1, -1, 0.3f}, 0, {}, {}, kNaN},
        {"crossing inside: the end behind", {1, 1, 0.5f}, {1, 1, -0.3f}, 1, {1, 1, -0.3f}, {}, -h},
        {"in front inside: the nearer end", {1, 1, 0.6f}, {1, 1, 0.3f}, 1, {1, 1, 0.3f}, {}, h},
        {"touching an edge: face normal, distance 0", {1, 0, 0}, {1, -1, 0}, 1, {1, 0, 0}, {}, 0.0f},
        {"1e-20 from an edge: too small to normalise", {1, -1e-20f, -1}, {1, -1e-20f, 1}, 1,
         {1, -1e-20f, 0}, {}, 0.0f},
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

// ---------------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------------------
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

// n x n cells over [0, n) x [0, n) with pseudo-random heights up to `bump` around z, facing up or down.
void bumpy_grid(int n, float z, float offset, float bump, bool up, unsigned seed, std::vector<float>* v,
                std::vector<KXUINT32>* idx) {
    grid(n, z, offset, up, v, idx);
    unsigned state = seed;
    for (size_t k = 2; k < v->size(); k += 3) {
        state = state * 1664525u + 1013904223u;
        (*v)[k] += bump * ((float)(state >> 8) / 16777216.0f - 0.5f);
    }
}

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

// Same records, bit for bit, with the handles of each run's own meshes.
void expect_same_contacts(const Array<ContactRecord>& got, const std::vector<ContactRecord>& want,
                          const MeshCore* got1, const MeshCore* got2, const MeshCore* want1,
                          const MeshCore* want2, const char* name) {
    ASSERT_EQ(got.a.count, want.size()) << name;
    for (KXUINT32 k = 0; k < got.a.count; ++k) {
        const ContactRecord& g = got[k];
        const ContactRecord& w = want[k];
        EXPECT_EQ(memcmp(&g.point, &w.point, sizeof g.point), 0) << name << " " << k;
        EXPECT_EQ(memcmp(&g.normal, &w.normal, sizeof g.normal), 0) << name << " " << k;
        EXPECT_EQ(memcmp(&g.depth, &w.depth, sizeof g.depth), 0) << name << " " << k;
        EXPECT_EQ(g.feature1, w.feature1) << name << " " << k;
        EXPECT_EQ(g.feature2, w.feature2) << name << " " << k;
        EXPECT_EQ(g.handle1 == got1, w.handle1 == want1) << name;
        EXPECT_EQ(g.handle2 == got2, w.handle2 == want2) << name;
    }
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

// ---------------------------------------------------------------------------------------------------
// The query loop's other triangle sources and lists

std::vector<ContactRecord> contacts_of(const Array<ContactRecord>& r) {
    return std::vector<ContactRecord>(r.a.data, r.a.data + r.a.count);
}

std::string cache_words(const MeshCore& m) {
    return std::string((const char*)m.cache_valid.data, (size_t)m.cache_valid.count * sizeof(KXUINT32));
}

// Random spheres, capsules and rays over a bumpy grid, each query also run with privately computed
// triangle data (the caller holding the lock; no lock taken, the cache untouched) and with the
// caller's lists kept from query to query: the same results bit for bit, the mesh unlocked after.
TEST(MeshQueryLoop, ContextsGiveThePlainResults) {
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    bumpy_grid(16, 0.0f, 0.0f, 0.6f, true, 3, &v, &idx);
    TestMesh m(v, idx);
    QueryLists<KXUINT32> kept, bare = {};  // with their initial room, and all-zero
    ASSERT_TRUE(query_lists_init(&kept));
    const struct {
        const char* name;
        MeshQueryContext context;
    } contexts[] = {{"private", {TRIANGLE_FETCH_PRIVATE, nullptr}},
                    {"private, kept lists", {TRIANGLE_FETCH_PRIVATE, &kept}},
                    {"cached, kept lists", {TRIANGLE_FETCH_CACHED, &kept}},
                    {"cached, all-zero lists", {TRIANGLE_FETCH_CACHED, &bare}}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> across(-3.0f, 19.0f), height(-1.5f, 1.5f), size(0.05f, 4.0f),
        tilt(-0.6f, 0.6f);
    KXUINT32 contacts = 0, hits = 0;
    for (int k = 0; k < 300; ++k) {
        const bool first_only = k % 3 == 0;
        const Vec3 c = v3(across(rng), across(rng), height(rng));
        const float r = size(rng);
        const Capsule capsule = {size(rng) * 0.5f, c, v3(across(rng), across(rng), height(rng))};
        const Vec3 o = v3(across(rng), across(rng), 3.0f), dir = v3(tilt(rng), tilt(rng), -1.0f);
        const float tmax = k % 5 == 0 ? INFINITY : size(rng) * 2.0f;
        // The query kinds as one function each: its contacts or ray hit as bytes.
        auto run = [&](int kind, const MeshQueryContext* ctx, std::vector<ContactRecord>* out, RayHit* hit) {
            Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
            memset(hit, 0, sizeof *hit);
            bool ok = true;
            RayQueryResult ray = RAY_QUERY_MISS;
            if (kind == 0) ok = mesh_sphere_collision(&m.mesh, c, r, &result.a, first_only, ctx);
            if (kind == 1) ok = mesh_capsule_collision(&m.mesh, &capsule, &result.a, first_only, ctx);
            if (kind == 2) ray = mesh_ray_first_hit(&m.mesh, o, dir, tmax, hit, ctx);
            if (kind == 3) ray = mesh_ray_closest_hit(&m.mesh, o, dir, tmax, hit, ctx);
            *out = contacts_of(result);
            return ok && ray != RAY_QUERY_NO_MEMORY ? (int)ray : -1;
        };
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<ContactRecord> got_private, want;
            RayHit private_hit, want_hit;
            // Privately computed data first, while the plain query has not yet cached these triangles.
            const std::string cache_before = cache_words(m.mesh);
            mesh_lock(&m.mesh);
            const int private_ray = run(kind, &contexts[0].context, &got_private, &private_hit);
            mesh_unlock(&m.mesh);
            ASSERT_EQ(cache_words(m.mesh), cache_before) << k;
            const int want_ray = run(kind, nullptr, &want, &want_hit);
            ASSERT_GE(want_ray, 0);
            contacts += (KXUINT32)want.size();
            hits += want_ray == RAY_QUERY_HIT;
            auto expect_same = [&](const char* name, int got_ray, const RayHit& got_hit,
                                   const std::vector<ContactRecord>& got) {
                EXPECT_EQ(got_ray, want_ray) << name << " " << k;
                EXPECT_EQ(memcmp(&got_hit, &want_hit, sizeof got_hit), 0) << name << " " << k;
                Array<ContactRecord> g(0);
                for (const ContactRecord& rec : got) ASSERT_TRUE(dyn_array_push(&g.a, rec));
                expect_same_contacts(g, want, &m.mesh, nullptr, &m.mesh, nullptr, name);
            };
            expect_same(contexts[0].name, private_ray, private_hit, got_private);
            for (size_t x = 1; x < sizeof contexts / sizeof contexts[0]; ++x) {
                std::vector<ContactRecord> got;
                RayHit got_hit;
                const bool private_fetch = contexts[x].context.fetch == TRIANGLE_FETCH_PRIVATE;
                if (private_fetch) mesh_lock(&m.mesh);
                const int got_ray = run(kind, &contexts[x].context, &got, &got_hit);
                if (private_fetch) mesh_unlock(&m.mesh);
                expect_same(contexts[x].name, got_ray, got_hit, got);
                ASSERT_TRUE(m.unlocked()) << contexts[x].name;
            }
        }
    }
    // The inputs reach both outcomes.
    EXPECT_GT(contacts, 300u);
    EXPECT_GT(hits, 100u);
    query_lists_free(&kept, true);
    query_lists_free(&bare, true);
}

// ---------------------------------------------------------------------------------------------------
// Preconditions

// Every query refuses a mesh that is not current (the checks are on in this build).
TEST(MeshQueryPreconditions, StaleMeshIsRefused) {
    OwnedMesh stale;
    ASSERT_TRUE(stale.build({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}));
    TestMesh current({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    MeshCore* m = &stale.mesh;
    const Capsule capsule = {1.0f, v3(0, 0, 0), v3(1, 0, 0)};
    const std::function<void()> queries[] = {
        [&] {
            Array<ContactRecord> out(CONTACT_ARRAY_CAPACITY);
            mesh_sphere_collision(m, v3(0, 0, 0), 1.0f, &out.a, false);
        },
        [&] {
            Array<ContactRecord> out(CONTACT_ARRAY_CAPACITY);
            mesh_capsule_collision(m, &capsule, &out.a, false);
        },
        [&] {
            Array<PlaneContact> out(PLANE_CONTACT_CAPACITY);
            mesh_plane_collision(m, Plane{0, 0, 1, 0}, &out.a, false);
        },
        [&] {
            Array<ContactRecord> out(CONTACT_ARRAY_CAPACITY);
            mesh_mesh_collision(&current.mesh, m, &out.a, false);
        },
        [&] {
            RayHit hit;
            mesh_ray_first_hit(m, v3(0, 0, 1), v3(0, 0, -1), 2.0f, &hit);
        },
        [&] {
            RayHit hit;
            mesh_ray_closest_hit(m, v3(0, 0, 1), v3(0, 0, -1), 2.0f, &hit);
        },
    };
    for (const auto& query : queries) EXPECT_DEATH(query(), "precondition failed: mesh_is_current");
}

}  // namespace
