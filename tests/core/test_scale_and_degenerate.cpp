// Results at every scale: a mesh scaled down to millimetres gives the contacts and hits of the unit
// mesh, scaled, with unit normals; degenerate triangles give no contact and no hit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "core/box_set_query.hpp"
#include "core/mesh.hpp"
#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "core/triangle_contact.hpp"
#include "tests/core/closed_meshes.hpp"
#include "tests/core/mesh_fixtures.hpp"

using namespace meshcoll;

namespace {

Vec3 v3(float x, float y, float z) { return vec3_make(x, y, z); }
double length(const Vec3& v) { return std::sqrt((double)vec3_dot(v, v)); }
double distance(const Vec3& a, const Vec3& b) { return length(vec3_sub(a, b)); }

struct Mesh : OwnedMesh {
    explicit Mesh(const MeshData& d) { EXPECT_TRUE(build_current(d.v, d.idx)); }
    Mesh(const std::vector<float>& v, const std::vector<KXUINT32>& idx) {
        EXPECT_TRUE(build_current(v, idx));
    }
    std::vector<TriangleData> all_triangle_data() {
        std::vector<TriangleData> r(mesh_triangle_count(&mesh));
        mesh_lock(&mesh);
        for (KXUINT32 t = 0; t < r.size(); ++t) mesh_get_triangle_data(&mesh, t, &r[t]);
        mesh_unlock(&mesh);
        return r;
    }
};

struct Contacts {
    DynArray<ContactRecord> a;
    Contacts() { EXPECT_TRUE(dyn_array_init(&a, CONTACT_ARRAY_CAPACITY)); }
    ~Contacts() { dyn_array_free(&a); }
};

// ---------------------------------------------------------------------------------------------------
// Degenerate triangles

// Three points of one line, each rounded to float: a sliver whose float cross product is noise.
void float_line(const double t[3], float out[9]) {
    for (int k = 0; k < 3; ++k) {
        out[3 * k] = (float)(0.1 + 0.3 * t[k]);
        out[3 * k + 1] = (float)(0.2 + 0.7 * t[k]);
        out[3 * k + 2] = (float)(0.3 + 1.1 * t[k]);
    }
}

struct DegenerateCase {
    const char* name;
    std::vector<float> degenerate, sound;  // the sound twin lies close by and gives every contact
    Vec3 centre;
    float radius;
};

std::vector<DegenerateCase> degenerate_cases() {
    const double ts[3] = {0, 1, 2.5};
    float line[9];
    float_line(ts, line);
    std::vector<float> sliver(line, line + 9), thickened = sliver;
    thickened[3] += 0.05f;  // corner B moved off the line: edge C-A keeps the sliver's centroid
    thickened[5] -= 0.02f;
    return {
        {"repeated corner",
         {0, 0, 0, 1, 0, 0, 0, 0, 0},
         {0, 0, 0, 1, 0, 0, 0, 1, 0},
         v3(0.5f, 0.4f, 0.4f),
         0.45f},
        {"float-collinear sliver", sliver, thickened, v3(0.4f + 0.004f, 0.9f, 1.4f), 0.05f},
        {"cross product underflows",
         {0, 0, 0, 1e-10f, 0, 0, 0, 1e-10f, 0},
         {0, 0, 0, 1e-10f, 0, 0, 0, 1e-8f, 0},
         v3(3e-11f, 3e-11f, 1e-11f),
         5e-11f},
    };
}

Vec3 centroid(const std::vector<float>& v) {
    return v3((v[0] + v[3] + v[6]) / 3, (v[1] + v[4] + v[7]) / 3, (v[2] + v[5] + v[8]) / 3);
}

struct QueryCounts {
    KXUINT32 sphere, capsule, mesh_first, mesh_second, rays;
};

// Sphere, capsule, a crossing triangle in either mesh order, and rays from six sides, all through
// the degenerate triangle's centroid (which the sound twin contains or nearly so), against a
// one-triangle mesh.
QueryCounts query_counts(const std::vector<float>& tri, const DegenerateCase& c) {
    Mesh m(tri, {0, 1, 2});
    QueryCounts n = {};
    Contacts out;
    EXPECT_TRUE(mesh_sphere_collision(&m.mesh, c.centre, c.radius, &out.a, false));
    n.sphere = out.a.count;
    // The capsule's axis runs through the degenerate triangle's centroid along the sound twin's
    // normal, one unit each way (a shorter axis would count as parallel to a tiny triangle).
    const Vec3 g = centroid(c.degenerate);
    const std::vector<float>& t = c.sound;
    const double e1[3] = {(double)t[3] - t[0], (double)t[4] - t[1], (double)t[5] - t[2]};
    const double e2[3] = {(double)t[6] - t[0], (double)t[7] - t[1], (double)t[8] - t[2]};
    const double nrm[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                           e1[0] * e2[1] - e1[1] * e2[0]};
    const double nl = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
    const Vec3 axis = v3((float)(nrm[0] / nl), (float)(nrm[1] / nl), (float)(nrm[2] / nl));
    const Capsule cap = {c.radius, vec3_add(g, axis), vec3_sub(g, axis)};
    EXPECT_TRUE(mesh_capsule_collision(&m.mesh, &cap, &out.a, false));
    n.capsule = out.a.count;
    // A triangle standing across that centroid.
    const float l = c.radius * 4;
    Mesh across({g.x - l, g.y, g.z - l, g.x + l, g.y, g.z - l, g.x, g.y, g.z + l}, {0, 1, 2});
    EXPECT_TRUE(mesh_mesh_collision(&m.mesh, &across.mesh, &out.a, false));
    n.mesh_first = out.a.count;
    EXPECT_TRUE(mesh_mesh_collision(&across.mesh, &m.mesh, &out.a, false));
    n.mesh_second = out.a.count;
    for (int dir = 0; dir < 6; ++dir) {
        Vec3 d = v3(0, 0, 0);
        (&d.x)[dir / 2] = dir % 2 ? -1.0f : 1.0f;
        const Vec3 o = vec3_sub(g, vec3_scale(d, 10 * c.radius));
        RayHit hit;
        n.rays += mesh_ray_first_hit(&m.mesh, o, d, 20 * c.radius, &hit) == RAY_QUERY_HIT;
        n.rays += mesh_ray_closest_hit(&m.mesh, o, d, 20 * c.radius, &hit) == RAY_QUERY_HIT;
    }
    return n;
}

TEST(DegenerateTriangles, MakeNoContactAndTakeNoHit) {
    for (const DegenerateCase& c : degenerate_cases()) {
        const QueryCounts sound = query_counts(c.sound, c);
        EXPECT_GT(sound.sphere, 0u) << c.name;
        EXPECT_GT(sound.capsule, 0u) << c.name;
        EXPECT_GT(sound.mesh_first, 0u) << c.name;
        EXPECT_GT(sound.mesh_second, 0u) << c.name;
        EXPECT_GT(sound.rays, 0u) << c.name;
        const QueryCounts degenerate = query_counts(c.degenerate, c);
        EXPECT_EQ(degenerate.sphere, 0u) << c.name;
        EXPECT_EQ(degenerate.capsule, 0u) << c.name;
        EXPECT_EQ(degenerate.mesh_first, 0u) << c.name;
        EXPECT_EQ(degenerate.mesh_second, 0u) << c.name;
        EXPECT_EQ(degenerate.rays, 0u) << c.name;
    }
}

// The degenerate triangle keeps its box and its planes: it is still a candidate, only its contacts go.
TEST(DegenerateTriangles, KeepTheirBoxesAndPlanes) {
    Mesh m({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 3, 4, 5});
    const aabb3f& box = m.mesh.box_set.boxes[0];
    EXPECT_EQ(box.minX, 0.0f);
    EXPECT_EQ(box.maxX, 1.0f);
    const TriangleData td = m.triangle_data(0);
    EXPECT_EQ(td.plane.a, 0.0f);
    EXPECT_EQ(td.plane.c, 0.0f);
    EXPECT_TRUE(triangle_is_degenerate(td.vertices));
    EXPECT_FALSE(triangle_is_degenerate(m.triangle_data(1).vertices));
    // The sphere of the example touches both boxes: only the sound triangle answers.
    Contacts out;
    ASSERT_TRUE(mesh_sphere_collision(&m.mesh, v3(0.5f, 0.4f, 0.4f), 0.45f, &out.a, false));
    ASSERT_EQ(out.a.count, 1u);
    EXPECT_EQ(out.a.data[0].feature1, 1u);
}

// ---------------------------------------------------------------------------------------------------
// Scaled meshes

const double kOffset[3] = {0.3, -0.2, 0.1};

Vec3 scaled_point(const Vec3& p, double s) {
    return v3((float)(s * p.x), (float)(s * p.y), (float)(s * p.z));
}

// Contacts of a mesh scaled by s agree with the unit mesh's, scaled: depths and points to the
// accuracy of the approximate normalisation (0.2 % on each side), normals unit to 0.2 %. A contact
// found at one scale only must be one that barely touches (depth within that accuracy of 0).
struct ScaleCompare {
    double s;
    int both = 0, one_only = 0;
};

void expect_unit(const Vec3& n, const char* what) { EXPECT_NEAR(length(n), 1.0, 0.0025) << what; }

class ScaledMesh : public ::testing::TestWithParam<double> {};

TEST_P(ScaledMesh, SphereContactsPerTriangleMatchTheUnitMesh) {
    const double s = GetParam();
    const MeshData unit_data = scaled_mesh(icosphere(2), 1.0, kOffset);
    const double off_s[3] = {kOffset[0] * s, kOffset[1] * s, kOffset[2] * s};
    Mesh unit(unit_data), small(scaled_mesh(icosphere(2), s, off_s));
    const std::vector<TriangleData> t1 = unit.all_triangle_data(), ts = small.all_triangle_data();
    std::mt19937 rng(151);
    std::uniform_real_distribution<float> dir(-1, 1), rad(0.8f, 1.2f), r_of(0.05f, 0.4f);
    ScaleCompare cmp{s};
    for (int q = 0; q < 150; ++q) {
        Vec3 u = v3(dir(rng), dir(rng), dir(rng));
        u = vec3_scale(u, rad(rng) / (float)length(u));
        const Vec3 c1 = v3((float)(kOffset[0] + u.x), (float)(kOffset[1] + u.y), (float)(kOffset[2] + u.z));
        const float r1 = r_of(rng);
        const Vec3 cs = scaled_point(c1, s);
        const float rs = (float)(r1 * s);
        const double tol = 0.006 * r1;  // in unit-mesh lengths
        for (size_t k = 0; k < t1.size(); ++k) {
            TriangleContact a, b;
            const bool got1 = sphere_triangle_contact(t1[k], c1, r1, &a);
            const bool gots = sphere_triangle_contact(ts[k], cs, rs, &b);
            if (got1 && gots) {
                ++cmp.both;
                EXPECT_NEAR(b.depth / s, a.depth, tol) << q << " " << k;
                EXPECT_LE(distance(scaled_point(b.points[0], 1 / s), a.points[0]), tol) << q << " " << k;
                EXPECT_LE(distance(b.normal, a.normal), 0.006) << q << " " << k;
                expect_unit(b.normal, "scaled normal");
                expect_unit(a.normal, "unit normal");
            } else if (got1 || gots) {
                ++cmp.one_only;
                EXPECT_LE(got1 ? a.depth : b.depth / s, tol) << q << " " << k;
            }
        }
    }
    EXPECT_GT(cmp.both, 100);
    printf("[ figures  ] scale %g spheres: %d triangle contacts at both scales, %d borderline at one\n", s,
           cmp.both, cmp.one_only);
}

TEST_P(ScaledMesh, CapsuleContactsPerTriangleMatchTheUnitMesh) {
    const double s = GetParam();
    const double off_s[3] = {kOffset[0] * s, kOffset[1] * s, kOffset[2] * s};
    Mesh unit(scaled_mesh(icosphere(2), 1.0, kOffset)), small(scaled_mesh(icosphere(2), s, off_s));
    const std::vector<TriangleData> t1 = unit.all_triangle_data(), ts = small.all_triangle_data();
    std::mt19937 rng(152);
    std::uniform_real_distribution<float> dir(-1, 1), rad(0.8f, 1.2f), r_of(0.05f, 0.3f);
    ScaleCompare cmp{s};
    for (int q = 0; q < 150; ++q) {
        Vec3 u = v3(dir(rng), dir(rng), dir(rng));
        u = vec3_scale(u, rad(rng) / (float)length(u));
        const Vec3 p1 = v3((float)(kOffset[0] + u.x), (float)(kOffset[1] + u.y), (float)(kOffset[2] + u.z));
        const Vec3 p2 = vec3_add(p1, v3(0.4f * dir(rng), 0.4f * dir(rng), 0.4f * dir(rng)));
        const float r1 = r_of(rng), rs = (float)(r1 * s);
        const Vec3 p1s = scaled_point(p1, s), p2s = scaled_point(p2, s);
        const double tol = 0.006 * (r1 + distance(p1, p2));
        for (size_t k = 0; k < t1.size(); ++k) {
            ContactRecord a[SEGMENT_TRIANGLE_MAX_RECORDS], b[SEGMENT_TRIANGLE_MAX_RECORDS];
            KXUINT32 n1 = segment_triangle_contacts(t1[k], p1, p2, a);
            KXUINT32 ns = segment_triangle_contacts(ts[k], p1s, p2s, b);
            // The query keeps a triangle's records when its first lies within the radius.
            const bool got1 = n1 > 0 && !(a[0].depth > r1), gots = ns > 0 && !(b[0].depth > rs);
            if (got1 && gots) {
                ++cmp.both;
                ASSERT_EQ(n1, ns) << q << " " << k;
                for (KXUINT32 m = 0; m < n1; ++m) {
                    EXPECT_NEAR(b[m].depth / s, a[m].depth, tol) << q << " " << k;
                    EXPECT_LE(distance(scaled_point(b[m].point, 1 / s), a[m].point), tol) << q << " " << k;
                    EXPECT_LE(distance(b[m].normal, a[m].normal), 0.006) << q << " " << k;
                    expect_unit(b[m].normal, "scaled direction");
                }
            } else if (got1 || gots) {
                ++cmp.one_only;
                EXPECT_NEAR(got1 ? a[0].depth : b[0].depth / s, r1, tol) << q << " " << k;
            }
        }
    }
    EXPECT_GT(cmp.both, 100);
    printf("[ figures  ] scale %g capsules: %d triangle contacts at both scales, %d borderline at one\n", s,
           cmp.both, cmp.one_only);
}

// Two overlapping copies: every candidate pair gives the same contact (depth, normal) at both scales.
TEST_P(ScaledMesh, TriangleContactsPerPairMatchTheUnitMesh) {
    const double s = GetParam();
    const double off2[3] = {kOffset[0] + 1.6, kOffset[1] + 0.3, kOffset[2] + 0.2};
    const double off_s[3] = {kOffset[0] * s, kOffset[1] * s, kOffset[2] * s};
    const double off2_s[3] = {off2[0] * s, off2[1] * s, off2[2] * s};
    Mesh a1(scaled_mesh(icosphere(2), 1.0, kOffset)), b1(scaled_mesh(icosphere(2), 1.0, off2));
    Mesh as(scaled_mesh(icosphere(2), s, off_s)), bs(scaled_mesh(icosphere(2), s, off2_s));
    const std::vector<TriangleData> ta1 = a1.all_triangle_data(), tb1 = b1.all_triangle_data();
    const std::vector<TriangleData> tas = as.all_triangle_data(), tbs = bs.all_triangle_data();
    DynArray<IndexPair> pairs;
    ASSERT_TRUE(dyn_array_init(&pairs, 64));
    ASSERT_TRUE(box_set_find_pairs(&a1.mesh.box_set, &b1.mesh.box_set, &pairs));
    ScaleCompare cmp{s};
    const double tol = 0.006 * 0.5;  // depths here stay below 0.5
    for (KXUINT32 k = 0; k < pairs.count; ++k) {
        const KXUINT32 i = pairs.data[k].first, j = pairs.data[k].second;
        TriangleContact c1, cs;
        const bool got1 = !triangle_plane_side_rejects(ta1[i], tb1[j]) &&
                          !triangle_plane_side_rejects(tb1[j], ta1[i]) &&
                          triangle_triangle_contact(ta1[i], tb1[j], &c1);
        const bool gots = !triangle_plane_side_rejects(tas[i], tbs[j]) &&
                          !triangle_plane_side_rejects(tbs[j], tas[i]) &&
                          triangle_triangle_contact(tas[i], tbs[j], &cs);
        if (got1 && gots) {
            ++cmp.both;
            EXPECT_NEAR(cs.depth / s, c1.depth, tol) << i << " " << j;
            EXPECT_LE(distance(cs.normal, c1.normal), 0.006) << i << " " << j;
            expect_unit(cs.normal, "scaled normal");
        } else if (got1 || gots) {
            ++cmp.one_only;
            EXPECT_LE(got1 ? c1.depth : cs.depth / s, tol) << i << " " << j;
        }
    }
    dyn_array_free(&pairs);
    EXPECT_GT(cmp.both, 20);
    printf("[ figures  ] scale %g triangle pairs: %d contacts at both scales, %d borderline at one\n", s,
           cmp.both, cmp.one_only);
}

// Separated copies whose boxes overlap make no contact at any scale; copies that interpenetrate do.
TEST_P(ScaledMesh, SeparatedCopiesDoNotCollide) {
    const double s = GetParam();
    std::mt19937 rng(153);
    std::uniform_real_distribution<double> dir(-1, 1);
    const double off_s[3] = {kOffset[0] * s, kOffset[1] * s, kOffset[2] * s};
    Mesh a(scaled_mesh(icosphere(2), s, off_s));
    Contacts out;
    for (int q = 0; q < 12; ++q) {
        double u[3] = {dir(rng), dir(rng), dir(rng)};
        const double len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        // Centre distances 2.05 (apart: the copies' vertices lie on spheres of radius 1) and 1.8.
        for (double dist : {2.05, 1.8}) {
            double off[3];
            for (int c = 0; c < 3; ++c) off[c] = s * (kOffset[c] + dist * u[c] / len);
            Mesh b(scaled_mesh(icosphere(2), s, off));
            ASSERT_TRUE(mesh_mesh_collision(&a.mesh, &b.mesh, &out.a, false));
            if (dist > 2) {
                EXPECT_EQ(out.a.count, 0u) << q;
            } else {
                EXPECT_GT(out.a.count, 0u) << q;
            }
            for (KXUINT32 k = 0; k < out.a.count; ++k) expect_unit(out.a.data[k].normal, "contact normal");
        }
    }
}

// Rays aimed at the mesh hit the same triangle at the scaled parameter, apart from rays that meet
// an edge, where a neighbour may answer at the same parameter.
TEST_P(ScaledMesh, RayHitsMatchTheUnitMesh) {
    const double s = GetParam();
    const double off_s[3] = {kOffset[0] * s, kOffset[1] * s, kOffset[2] * s};
    Mesh unit(scaled_mesh(icosphere(2), 1.0, kOffset)), small(scaled_mesh(icosphere(2), s, off_s));
    std::mt19937 rng(154);
    std::uniform_real_distribution<float> dir(-1, 1);
    int same = 0;
    for (int q = 0; q < 300; ++q) {
        Vec3 u = v3(dir(rng), dir(rng), dir(rng)), w = v3(dir(rng), dir(rng), dir(rng));
        u = vec3_scale(u, 3 / (float)length(u));
        w = vec3_scale(w, 0.9f / (float)length(w));
        const Vec3 o1 = v3((float)(kOffset[0] + u.x), (float)(kOffset[1] + u.y), (float)(kOffset[2] + u.z));
        const Vec3 d = vec3_sub(w, u);  // from o towards a point inside the sphere
        const Vec3 os = scaled_point(o1, s);
        const Vec3 ds = scaled_point(d, s);
        RayHit h1, hs;
        ASSERT_EQ(mesh_ray_closest_hit(&unit.mesh, o1, d, 2, &h1), RAY_QUERY_HIT) << q;
        ASSERT_EQ(mesh_ray_closest_hit(&small.mesh, os, ds, 2, &hs), RAY_QUERY_HIT) << q;
        EXPECT_NEAR(hs.t, h1.t, 1e-5) << q;
        EXPECT_NEAR(length(hs.normal), 1.0, 0.0025) << q;
        if (hs.triangle == h1.triangle) {
            ++same;
        } else {
            EXPECT_LT(std::min(std::min(h1.u, h1.v), 1 - h1.u - h1.v), 1e-4) << q;
        }
    }
    EXPECT_GT(same, 290);
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledMesh, ::testing::Values(1e-2, 1e-3));

}  // namespace
