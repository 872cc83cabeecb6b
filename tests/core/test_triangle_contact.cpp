#include <gtest/gtest.h>

#include <cmath>

#include "core/triangle_contact.hpp"
#include "tests/core/mesh_fixtures.hpp"

using namespace meshcoll;

namespace {

void expect_vec(const Vec3& got, const Vec3& want, const char* what) {
    EXPECT_EQ(got.x, want.x) << what;
    EXPECT_EQ(got.y, want.y) << what;
    EXPECT_EQ(got.z, want.z) << what;
}

const Plane kKeepXBelowZero = {1, 0, 0, 0};  // keeps x <= 1e-7

TEST(ClipPolygon, PointsOnOrJustOutsideThePlaneStayUnchanged) {
    const Vec3 in[3] = {{0, 0, 0}, {1e-7f, 1, 0}, {-1, 0.5f, 0}};
    Vec3 out[CLIP_MAX_POINTS];
    ASSERT_EQ(clip_polygon(in, 3, kKeepXBelowZero, out), 3u);
    for (int i = 0; i < 3; ++i) expect_vec(out[i], in[i], "kept");
}

TEST(ClipPolygon, WhollyOutsideByMoreThanEpsilonVanishes) {
    const float just_out = std::nextafterf(1e-7f, 1.0f);
    const Vec3 in[3] = {{just_out, 0, 0}, {1, 1, 0}, {2, 0, 0}};
    Vec3 out[CLIP_MAX_POINTS];
    EXPECT_EQ(clip_polygon(in, 3, kKeepXBelowZero, out), 0u);
}

TEST(ClipPolygon, CrossingPointsFromTheEarlierPointInStepOrder) {
    // Square from x = -1 to 1 clipped at x = 0: the exit and entry crossings replace the outside corners.
    const Vec3 in[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    const Vec3 want[4] = {{-1, -1, 0}, {0, -1, 0}, {0, 1, 0}, {-1, 1, 0}};
    Vec3 out[CLIP_MAX_POINTS];
    ASSERT_EQ(clip_polygon(in, 4, kKeepXBelowZero, out), 4u);
    for (int i = 0; i < 4; ++i) expect_vec(out[i], want[i], "clipped");
    // Starting outside: the entry crossing comes from step k, which closes the polygon.
    const Vec3 rotated[4] = {in[1], in[2], in[3], in[0]};
    const Vec3 want_rotated[4] = {{0, 1, 0}, {-1, 1, 0}, {-1, -1, 0}, {0, -1, 0}};
    ASSERT_EQ(clip_polygon(rotated, 4, kKeepXBelowZero, out), 4u);
    for (int i = 0; i < 4; ++i) expect_vec(out[i], want_rotated[i], "rotated");
}

TEST(ClipPolygon, SinglePointIsKeptOrDropped) {
    Vec3 out[CLIP_MAX_POINTS];
    const Vec3 inside = {-1, 0, 0}, outside = {1, 0, 0};
    EXPECT_EQ(clip_polygon(&inside, 1, kKeepXBelowZero, out), 1u);
    EXPECT_EQ(clip_polygon(&outside, 1, kKeepXBelowZero, out), 0u);
}

TEST(ClipPolygon, OutputIsCappedAtEightPoints) {
    // Eight points alternating inside and outside would need 4 kept points and 8 crossings.
    Vec3 in[8];
    for (int i = 0; i < 8; ++i) in[i] = vec3_make(i % 2 ? 1.0f : -1.0f, (float)i, 0);
    Vec3 out[CLIP_MAX_POINTS];
    ASSERT_EQ(clip_polygon(in, 8, kKeepXBelowZero, out), 8u);
    // in[0], crossing, crossing, in[2], crossing, crossing, in[4], crossing; then the cap.
    expect_vec(out[0], in[0], "first");
    expect_vec(out[3], in[2], "third kept");
    expect_vec(out[6], in[4], "fifth kept");
    EXPECT_EQ(out[7].x, 0.0f);
}

TEST(ClipPolygon, CrossingParameterIsGuarded) {
    struct Case {
        float t, guarded;
    };
    const Case cases[] = {{0.25f, 0.25f}, {-1.0f, -1.0f}, {2.0f, 2.0f},     {-1.5f, 0.0f},
                          {2.5f, 1.0f},   {NAN, 0.0f},    {INFINITY, 1.0f}, {-INFINITY, 0.0f}};
    for (const Case& c : cases) EXPECT_EQ(clip_parameter_guard(c.t), c.guarded) << c.t;

    // Inside at exactly epsilon, outside by one ulp more: the quotient is about -7e6 and would throw
    // the crossing millions of units along y; the guard pins it to the nearer end (a going out,
    // a again coming back from b, where the quotient is about +7e6).
    const Vec3 in[2] = {{1e-7f, 0, 0}, {std::nextafterf(1e-7f, 1.0f), 1, 0}};
    Vec3 out[CLIP_MAX_POINTS];
    ASSERT_EQ(clip_polygon(in, 2, kKeepXBelowZero, out), 3u);
    expect_vec(out[0], in[0], "kept");
    expect_vec(out[1], in[0], "crossing out");
    expect_vec(out[2], in[0], "crossing back");
}

TEST(SelectDeepest, JoinsWithinEpsilonAndRestartsOnAnyDeeperPoint) {
    const Plane up = {0, 0, 1, 0};  // depth = -z
    // Depths 0.01, 0.01 - 5e-8 (joins), 0.01 + 1e-8 (restarts), 0.01 + 1e-8 - 9e-8 (joins the new set).
    const Vec3 q[4] = {
        {0, 0, -0.01f}, {1, 0, -0.01f + 5e-8f}, {2, 0, -0.01f - 1e-8f}, {3, 0, -0.01f + 8e-8f}};
    KXUINT32 idx[CLIP_MAX_POINTS], n = 0;
    EXPECT_EQ(select_deepest(q, 2, up, idx, &n), 0.01f);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(idx[1], 1u);
    EXPECT_EQ(select_deepest(q, 4, up, idx, &n), 0.01f + 1e-8f);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(idx[0], 2u);
    EXPECT_EQ(idx[1], 3u);
}

TEST(SelectDeepest, StartsAtMinusOneThousand) {
    const Plane up = {0, 0, 1, 0};
    const Vec3 q[2] = {{0, 0, 2000}, {0, 0, 999.9999f}};
    KXUINT32 idx[CLIP_MAX_POINTS], n = 0;
    EXPECT_EQ(select_deepest(q, 1, up, idx, &n), -1000.0f);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(select_deepest(q, 2, up, idx, &n), -999.9999f);
    EXPECT_EQ(n, 1u);
}

const Vec3 kO = {0, 0, 0}, kX = {1, 0, 0}, kY = {0, 1, 0};

TEST(TriangleTriangleContact, FacingDownTieGoesToTheFirstTriangle) {
    TriangleData t1 = triangle(kO, kX, kY);
    const Vec3 v[3] = {{0, 0, -0.1f}, {0, 1, -0.1f}, {1, 0, -0.1f}};
    TriangleData t2 = triangle(v[0], v[1], v[2]);
    TriangleContact out;
    ASSERT_TRUE(triangle_triangle_contact(t1, t2, &out));
    EXPECT_EQ(out.depth, t1.plane.c * 0.1f);
    expect_vec(out.normal, vec3_make(-t1.plane.a, -t1.plane.b, -t1.plane.c), "normal");
    EXPECT_LT(out.normal.z, 0.0f);
    ASSERT_EQ(out.point_count, 3u);
    for (int i = 0; i < 3; ++i) expect_vec(out.points[i], v[i], "point");
}

TEST(TriangleTriangleContact, SameFacingStackedHasNoContactInEitherOrder) {
    TriangleData upper = triangle(vec3_make(-1, -1, 0), vec3_make(3, -1, 0), vec3_make(-1, 3, 0));
    TriangleData lower = triangle(vec3_make(0, 0, -0.1f), vec3_make(1, 0, -0.1f), vec3_make(0, 1, -0.1f));
    TriangleContact out;
    EXPECT_FALSE(triangle_triangle_contact(upper, lower, &out));
    EXPECT_FALSE(triangle_triangle_contact(lower, upper, &out));
}

TEST(TriangleTriangleContact, OutsideAnEdgePlaneHasNoContact) {
    TriangleData t1 = triangle(kO, kX, kY);
    // Below edge 0 (y < 0) of t1, crossing its face plane.
    TriangleData t2 = triangle(vec3_make(0, -0.5f, -1), vec3_make(0, -0.5f, 1), vec3_make(1, -0.5f, 0));
    TriangleContact out;
    EXPECT_FALSE(triangle_triangle_contact(t1, t2, &out));
}

TEST(TriangleTriangleContact, CoplanarOppositeFacesTouchAtDepthZero) {
    TriangleData t1 = triangle(kO, kX, kY);
    TriangleData t2 = triangle(vec3_make(0.1f, 0.1f, 0), vec3_make(0.1f, 0.6f, 0), vec3_make(0.6f, 0.1f, 0));
    TriangleContact out;
    ASSERT_TRUE(triangle_triangle_contact(t1, t2, &out));
    EXPECT_EQ(out.depth, 0.0f);
    // All of t2 lies inside t1's prism, every point at the same depth.
    ASSERT_EQ(out.point_count, 3u);
    for (int i = 0; i < 3; ++i) expect_vec(out.points[i], t2.vertices[i], "point");
}

TEST(TriangleTriangleContact, CrossingTrianglesReportTheShallowerDirection) {
    // t2 stands upright through t1's face and reaches 0.2 below it; t1 reaches about a unit behind
    // t2's face, so direction A wins with t2's lowest corner.
    TriangleData t1 = triangle(vec3_make(-1, -1, 0), vec3_make(2, -1, 0), vec3_make(-1, 2, 0));
    TriangleData t2 = triangle(vec3_make(0, 0, -0.2f), vec3_make(0.5f, 0, 0.3f), vec3_make(0, 0, 0.3f));
    TriangleContact out;
    ASSERT_TRUE(triangle_triangle_contact(t1, t2, &out));
    EXPECT_EQ(out.depth, t1.plane.c * 0.2f);
    expect_vec(out.normal, vec3_make(-t1.plane.a, -t1.plane.b, -t1.plane.c), "normal");
    ASSERT_EQ(out.point_count, 1u);
    expect_vec(out.points[0], t2.vertices[0], "point");
    // Swapped, the same penetration is seen from the other side: direction B, normal +n of the second.
    ASSERT_TRUE(triangle_triangle_contact(t2, t1, &out));
    EXPECT_EQ(out.depth, t1.plane.c * 0.2f);
    expect_vec(out.normal, plane_normal(t1.plane), "swapped normal");
}

}  // namespace
