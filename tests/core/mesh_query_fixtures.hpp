// Helpers of the mesh query tests: exact and near comparisons of vectors, an output array that frees
// itself, and the unit triangle.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/contact.hpp"
#include "core/geometry.hpp"
#include "core/types.hpp"
#include "tests/core/mesh_fixtures.hpp"

namespace meshcoll {

static const float kNaN = std::nanf("");

inline Vec3 v3(float x, float y, float z) { return vec3_make(x, y, z); }
inline Vec3 neg(const Vec3& v) { return v3(-v.x, -v.y, -v.z); }

// Components are compared with ==, so -0 matches +0, while a NaN fails even against another NaN.
inline void expect_vec(const Vec3& got, const Vec3& want, const char* what) {
    EXPECT_EQ(got.x, want.x) << what;
    EXPECT_EQ(got.y, want.y) << what;
    EXPECT_EQ(got.z, want.z) << what;
}

// The tolerance holds for each component, not for the distance: with tol 0.1 all three may be off
// by 0.1, which puts the points about 0.17 apart.
inline void expect_near_vec(const Vec3& got, const Vec3& want, float tol, const char* what) {
    EXPECT_NEAR(got.x, want.x, tol) << what;
    EXPECT_NEAR(got.y, want.y, tol) << what;
    EXPECT_NEAR(got.z, want.z, tol) << what;
}

template <typename T>
struct Array {
    DynArray<T> a;
    explicit Array(KXUINT32 capacity) { EXPECT_TRUE(dyn_array_init(&a, capacity)); }
    ~Array() { dyn_array_free(&a); }
    // Not range checked: i must stay below a.count.
    const T& operator[](KXUINT32 i) const { return a.data[i]; }
};

// Same records, bit for bit, with the handles of each run's own meshes.
inline void expect_same_contacts(const Array<ContactRecord>& got, const std::vector<ContactRecord>& want,
                                 const MeshCore* got1, const MeshCore* got2, const MeshCore* want1,
                                 const MeshCore* want2, const char* name) {
    // A failed ASSERT returns from this helper only, which keeps the loop from reading past the
    // end of want; the calling test carries on.
    ASSERT_EQ(got.a.count, want.size()) << name;
    for (KXUINT32 k = 0; k < got.a.count; ++k) {
        const ContactRecord& g = got[k];
        const ContactRecord& w = want[k];
        // Comparing bytes is stricter than ==: -0 and +0 differ, and a NaN matches only the same
        // NaN bits.
        EXPECT_EQ(memcmp(&g.point, &w.point, sizeof g.point), 0) << name << " " << k;
        EXPECT_EQ(memcmp(&g.normal, &w.normal, sizeof g.normal), 0) << name << " " << k;
        EXPECT_EQ(memcmp(&g.depth, &w.depth, sizeof g.depth), 0) << name << " " << k;
        EXPECT_EQ(g.feature1, w.feature1) << name << " " << k;
        EXPECT_EQ(g.feature2, w.feature2) << name << " " << k;
        // The two runs may use different mesh objects, so raw pointers cannot be compared. What
        // must agree is whether each handle names its own run's mesh in that position.
        EXPECT_EQ(g.handle1 == got1, w.handle1 == want1) << name;
        EXPECT_EQ(g.handle2 == got2, w.handle2 == want2) << name;
    }
}

// The triangle (0,0,0), (1,0,0), (0,1,0), facing +z.
static const TriangleData kUnit = triangle(v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0));

}  // namespace meshcoll
