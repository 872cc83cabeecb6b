// Rays through the shared edges and vertices of closed meshes, against the acceptance by the weights
// alone and the unwidened slab test, which stay here as the reference of what was accepted before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "core/box_set_query.hpp"
#include "core/mesh.hpp"
#include "core/mesh_ray.hpp"
#include "tests/core/closed_meshes.hpp"
#include "tests/core/mesh_fixtures.hpp"

using namespace meshcoll;

namespace {

Vec3 v3(float x, float y, float z) { return vec3_make(x, y, z); }
float axis_of(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The acceptance by the weights alone: front side, parameter range, weights from the rounded hit
// point within 1e-7. Everything it accepts must be accepted with the same t, point and weights.
bool weights_only_ray_triangle_test(const TriangleData& tri, const Vec3& o, const Vec3& dir, KXREAL tmax,
                                    RayHit* hit) {
    Vec3 nn = vec3_make(-tri.plane.a, -tri.plane.b, -tri.plane.c);
    KXREAL g = vec3_dot(dir, nn);
    if (g < 1e-7f) return false;
    KXREAL t = -(vec3_dot(o, nn) + tri.plane.d) / g;
    if (t < -1e-7f || t > tmax + 1e-7f) return false;
    Vec3 p = vec3_add(o, vec3_scale(dir, t));
    KXREAL ax = fabsf(nn.x), ay = fabsf(nn.y), az = fabsf(nn.z);
    int i, j;
    if (ax > ay) {
        i = ax > az ? 1 : 0;
        j = ax > az ? 2 : 1;
    } else if (az > ay) {
        i = 0;
        j = 1;
    } else {
        i = 0;
        j = 2;
    }
    const Vec3& v0 = tri.vertices[0];
    Vec3 e1 = vec3_sub(tri.vertices[1], v0), e2 = vec3_sub(tri.vertices[2], v0), w = vec3_sub(p, v0);
    KXREAL e1i = axis_of(e1, i), e1j = axis_of(e1, j), e2i = axis_of(e2, i), e2j = axis_of(e2, j);
    KXREAL wi = axis_of(w, i), wj = axis_of(w, j);
    KXREAL u, v;
    if (fabsf(e2j) < 1e-7f) {
        u = (e2i * wj - wi * e2j) / (e2i * e1j - e1i * e2j);
        v = (wi - e1i * u) / e2i;
    } else {
        u = (e2j * wi - wj * e2i) / (e2j * e1i - e1j * e2i);
        v = (wj - e1j * u) / e2j;
    }
    if (!(u >= -1e-7f && v >= -1e-7f && u + v >= -1e-7f && u + v - 1.0f <= 1e-7f)) return false;
    hit->u = u;
    hit->v = v;
    hit->t = t;
    hit->point = p;
    hit->normal = nn;
    return true;
}

// The slab test of one box without the widening of the far distance.
bool unwidened_ray_hits_box(const aabb3f& box, const Vec3& o, const Vec3& d, KXREAL tmax) {
    KXREAL t_near = 0.0f, t_far = tmax;
    const KXREAL lo[3] = {box.minX, box.minY, box.minZ}, hi[3] = {box.maxX, box.maxY, box.maxZ};
    for (int axis = 0; axis < 3; ++axis) {
        const KXREAL oc = axis_of(o, axis), dc = axis_of(d, axis);
        if (-1e-7f < dc && dc < 1e-7f) {
            if (lo[axis] > oc || oc > hi[axis]) return false;
            continue;
        }
        KXREAL t1 = (lo[axis] - oc) / dc, t2 = (hi[axis] - oc) / dc;
        if (t1 > t2) std::swap(t1, t2);
        if (!(t_near > t1)) t_near = t1;
        if (!(t2 > t_far)) t_far = t2;
        if (t_near > t_far) return false;
    }
    return true;
}

struct Mesh : OwnedMesh {
    MeshData data;
    explicit Mesh(const MeshData& d) : data(d) { EXPECT_TRUE(build_current(d.v, d.idx)); }
    std::vector<TriangleData> all_triangle_data() {
        std::vector<TriangleData> r(data.triangles());
        mesh_lock(&mesh);
        for (KXUINT32 t = 0; t < data.triangles(); ++t) mesh_get_triangle_data(&mesh, t, &r[t]);
        mesh_unlock(&mesh);
        return r;
    }
};

// The nearest hit by the weights-only acceptance over the unwidened slab candidates, found the way
// mesh_ray_closest_hit finds it.
bool before_closest_hit(Mesh* m, const std::vector<TriangleData>& tris, const Vec3& o, const Vec3& d,
                        KXREAL tmax, RayHit* hit) {
    const BoxSet& s = m->mesh.box_set;
    if (!unwidened_ray_hits_box(s.global_bound, o, d, tmax)) return false;
    const KXREAL above = tmax + 0.1f;
    hit->t = above > tmax ? above : INFINITY;
    bool recorded = false;
    for (KXUINT32 i = 0; i < s.count; ++i) {
        RayHit c;
        if (unwidened_ray_hits_box(s.boxes[i], o, d, tmax) &&
            weights_only_ray_triangle_test(tris[i], o, d, tmax, &c) && c.t < hit->t) {
            *hit = c;
            hit->triangle = i;
            recorded = true;
        }
    }
    return recorded && hit->t <= tmax;
}

// The first accepted triangle in index order, likewise.
bool before_first_hit(Mesh* m, const std::vector<TriangleData>& tris, const Vec3& o, const Vec3& d,
                      KXREAL tmax, RayHit* hit) {
    const BoxSet& s = m->mesh.box_set;
    if (!unwidened_ray_hits_box(s.global_bound, o, d, tmax)) return false;
    for (KXUINT32 i = 0; i < s.count; ++i) {
        if (unwidened_ray_hits_box(s.boxes[i], o, d, tmax) &&
            weights_only_ray_triangle_test(tris[i], o, d, tmax, hit)) {
            hit->triangle = i;
            return true;
        }
    }
    return false;
}

// Where the line o + t d crosses triangle k in double precision: t, the smallest of the three
// weights (negative outside) and, optionally, how far outside the triangle the crossing lies (the
// largest distance beyond an edge line, negative inside). False for a line parallel to the plane.
bool line_crossing(const MeshData& m, KXUINT32 k, const Vec3& o, const Vec3& d, double* t, double* wmin,
                   double* outside = nullptr) {
    double a[3], b[3], c[3], oo[3] = {o.x, o.y, o.z}, dd[3] = {d.x, d.y, d.z};
    for (int q = 0; q < 3; ++q) {
        a[q] = m.v[3 * m.idx[3 * k] + q];
        b[q] = m.v[3 * m.idx[3 * k + 1] + q];
        c[q] = m.v[3 * m.idx[3 * k + 2] + q];
    }
    double e1[3], e2[3], s[3];
    for (int q = 0; q < 3; ++q) {
        e1[q] = b[q] - a[q];
        e2[q] = c[q] - a[q];
        s[q] = oo[q] - a[q];
    }
    auto cross = [](const double* u, const double* v, double* r) {
        r[0] = u[1] * v[2] - u[2] * v[1];
        r[1] = u[2] * v[0] - u[0] * v[2];
        r[2] = u[0] * v[1] - u[1] * v[0];
    };
    auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    double pv[3], qv[3];
    cross(dd, e2, pv);
    const double det = dot(e1, pv);
    if (det == 0) return false;
    cross(s, e1, qv);
    const double u = dot(s, pv) / det, v = dot(dd, qv) / det;
    *t = dot(e2, qv) / det;
    *wmin = std::min(std::min(u, v), 1 - u - v);
    if (outside) {
        // Weight i times the height over the opposite edge is the signed distance from that edge.
        double n[3], ecb[3];
        cross(e1, e2, n);
        const double twice_area = std::sqrt(dot(n, n));
        for (int q = 0; q < 3; ++q) ecb[q] = c[q] - b[q];
        const double w[3] = {1 - u - v, u, v};
        const double len[3] = {std::sqrt(dot(ecb, ecb)), std::sqrt(dot(e2, e2)), std::sqrt(dot(e1, e1))};
        *outside = -INFINITY;
        for (int q = 0; q < 3; ++q) *outside = std::max(*outside, -w[q] * twice_area / len[q]);
    }
    return true;
}

// The first surface along the line from o, in double precision: the smallest t among the
// triangles that the line crosses strictly, and among those it passes within `reach` of (the float
// corners and hit points are only that exact).
void first_surface(const MeshData& m, const Vec3& o, const Vec3& d, double reach, double* strict,
                   double* loose) {
    *strict = *loose = INFINITY;
    for (KXUINT32 k = 0; k < m.triangles(); ++k) {
        double t, w, outside;
        if (!line_crossing(m, k, o, d, &t, &w, &outside) || t < 0) continue;
        if (outside <= reach) *loose = std::min(*loose, t);
        if (outside <= 0) *strict = std::min(*strict, t);
    }
}

// A point of the surface (a vertex or an edge midpoint) and the triangles around it.
struct SurfacePoint {
    Vec3 p;
    std::vector<KXUINT32> around;
};

struct LeakCount {
    int rays = 0, before = 0, after = 0;
};

// Axis-parallel rays from outside through each point, in the directions that meet every triangle
// around it from the front (dir.n <= -1e-7 in the float planes), so that the ray enters the mesh
// there or earlier. Counts those rays and, of them, the ones whose nearest hit is missing or lies
// behind the first surface, before and after. Every ray must hit now, the nearest at the first
// surface: between the first strict crossing and the first crossing within rounding.
void check_axis_rays(Mesh* m, const std::vector<SurfacePoint>& points, LeakCount* count) {
    const std::vector<TriangleData> tris = m->all_triangle_data();
    const aabb3f& b = m->mesh.box_set.global_bound;
    const float reach = 2 * std::max(std::max(b.maxX - b.minX, b.maxY - b.minY), b.maxZ - b.minZ);
    const double coords = std::max(std::max(std::max(std::fabs(b.minX), std::fabs(b.maxX)),
                                            std::max(std::fabs(b.minY), std::fabs(b.maxY))),
                                   std::max(std::fabs(b.minZ), std::fabs(b.maxZ)));
    const double rounding = 4.0 * coords / 16777216.0;  // a few units in the last place of a corner
    for (const SurfacePoint& sp : points) {
        for (int dir = 0; dir < 6; ++dir) {
            Vec3 d = v3(0, 0, 0);
            (&d.x)[dir / 2] = dir % 2 ? -1.0f : 1.0f;
            bool enters = true;
            for (KXUINT32 k : sp.around) {
                const Plane& p = tris[k].plane;
                enters = enters && (d.x * -p.a + d.y * -p.b) + d.z * -p.c >= 1e-7f;
            }
            if (!enters) continue;
            Vec3 o = sp.p;
            (&o.x)[dir / 2] -= (&d.x)[dir / 2] * reach;
            double strict, loose;
            first_surface(m->data, o, d, rounding, &strict, &loose);
            ASSERT_TRUE(strict < INFINITY);
            ++count->rays;
            // The parameter carries the rounding of the plane offset at these coordinates.
            const double tol = 1e-5 * (reach + coords);
            RayHit old_hit;
            if (!before_closest_hit(m, tris, o, d, 2 * reach, &old_hit) || old_hit.t > strict + tol)
                ++count->before;
            RayHit hit;
            const bool closest = mesh_ray_closest_hit(&m->mesh, o, d, 2 * reach, &hit) == RAY_QUERY_HIT;
            const bool at_first = closest && hit.t <= strict + tol && hit.t >= loose - tol;
            if (!at_first) ++count->after;
            EXPECT_TRUE(at_first) << "point " << sp.p.x << " " << sp.p.y << " " << sp.p.z << " dir " << dir
                                  << " t " << (closest ? hit.t : -1) << " first " << strict << " " << loose;
            EXPECT_EQ(mesh_ray_first_hit(&m->mesh, o, d, 2 * reach, &hit), RAY_QUERY_HIT);
        }
    }
}

std::vector<SurfacePoint> vertices_of(const MeshData& m) {
    std::vector<SurfacePoint> r(m.v.size() / 3);
    for (size_t i = 0; i < r.size(); ++i) r[i].p = m.vertex((KXUINT32)i);
    for (KXUINT32 t = 0; t < m.triangles(); ++t)
        for (int j = 0; j < 3; ++j) r[m.idx[3 * t + j]].around.push_back(t);
    return r;
}

// Each edge's midpoint once (rounded to float), with the two triangles that share the edge.
std::vector<SurfacePoint> edge_midpoints_of(const MeshData& m) {
    std::vector<SurfacePoint> r;
    std::vector<std::pair<std::pair<KXUINT32, KXUINT32>, KXUINT32>> edges;  // (low, high) -> triangle
    for (KXUINT32 t = 0; t < m.triangles(); ++t)
        for (int j = 0; j < 3; ++j) {
            KXUINT32 a = m.idx[3 * t + j], b = m.idx[3 * t + (j + 1) % 3];
            edges.push_back({{std::min(a, b), std::max(a, b)}, t});
        }
    std::sort(edges.begin(), edges.end());
    for (size_t k = 0; k + 1 < edges.size(); k += 2) {
        EXPECT_EQ(edges[k].first, edges[k + 1].first);  // closed: every edge has two triangles
        const Vec3 pa = m.vertex(edges[k].first.first), pb = m.vertex(edges[k].first.second);
        r.push_back({vec3_scale(vec3_add(pa, pb), 0.5f), {edges[k].second, edges[k + 1].second}});
    }
    return r;
}

struct ClosedCase {
    const char* name;
    MeshData data;
    double scale;
};

TEST(RayWatertight, AxisRaysThroughEveryVertexAndEdgeMidpointOfClosedMeshesHit) {
    const double at_origin[3] = {0, 0, 0}, off_origin[3] = {0.3, -0.2, 0.1};
    const ClosedCase cases[] = {
        {"icosphere", icosphere(3), 1.0},
        {"bumpy sphere with slivers, scale 1e-2 off the origin", bumpy_sphere(9, 160, 1e-2, off_origin),
         1e-2},
        {"bumpy sphere with slivers, unit", bumpy_sphere(9, 160, 1.0, at_origin), 1.0},
    };
    for (const ClosedCase& c : cases) {
        Mesh m(c.data);
        LeakCount vertices, edges;
        check_axis_rays(&m, vertices_of(c.data), &vertices);
        check_axis_rays(&m, edge_midpoints_of(c.data), &edges);
        EXPECT_GT(vertices.rays, 0) << c.name;
        EXPECT_GT(edges.rays, 0) << c.name;
        printf(
            "[ figures  ] %s: vertex rays %d, leaking before %d, now %d; edge rays %d, leaking before %d, "
            "now %d\n",
            c.name, vertices.rays, vertices.before, vertices.after, edges.rays, edges.before, edges.after);
    }
}

// Oblique rays through points of a cube's edges and corners, entering through the faces that meet
// there: the triangles' boxes are flat, met at their boundary, so the unwidened slab test can drop
// them.
TEST(RayWatertight, ObliqueRaysThroughCubeEdgesAndCornersHit) {
    const double offsets[][3] = {{0, 0, 0}, {10.5, -3.25, 7}};
    const double scales[] = {1.0, 1e-3};
    std::mt19937 rng(15);
    std::uniform_real_distribution<float> weight(0.2f, 1.0f), along(-0.8f, 0.8f);
    const float fractions[] = {0.5f, 0.25f, 0.1f, 1.0f / 3.0f, 0.0f};  // 0: the corner
    int rays = 0, before = 0, after = 0;
    for (const auto& off : offsets)
        for (double scale : scales) {
            Mesh m(cube(scale, off));
            const std::vector<TriangleData> tris = m.all_triangle_data();
            for (int axis = 0; axis < 3; ++axis)            // the edge runs along this axis
                for (int corner = 0; corner < 4; ++corner)  // at these two other coordinates 0 / 1
                    for (float f : fractions)
                        for (int k = 0; k < 8; ++k) {
                            const int a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
                            double p[3], dir[3];
                            p[axis] = off[axis] + scale * f;
                            p[a1] = off[a1] + scale * (corner & 1);
                            p[a2] = off[a2] + scale * (corner >> 1);
                            // Into the cube through both faces at the edge (and the third at a corner).
                            dir[a1] = (corner & 1 ? -1 : 1) * weight(rng);
                            dir[a2] = (corner >> 1 ? -1 : 1) * weight(rng);
                            dir[axis] = f == 0.0f ? weight(rng) : along(rng);
                            const Vec3 pf = v3((float)p[0], (float)p[1], (float)p[2]);
                            const Vec3 d = v3((float)dir[0], (float)dir[1], (float)dir[2]);
                            const Vec3 o = vec3_sub(pf, vec3_scale(d, (float)(3 * scale)));
                            const float tmax = (float)(10 * scale);
                            ++rays;
                            RayHit hit;
                            if (!before_closest_hit(&m, tris, o, d, tmax, &hit)) ++before;
                            const bool closest =
                                mesh_ray_closest_hit(&m.mesh, o, d, tmax, &hit) == RAY_QUERY_HIT;
                            if (!closest) ++after;
                            EXPECT_TRUE(closest) << "axis " << axis << " corner " << corner << " f " << f;
                            if (closest) {  // within the rounding of the coordinates
                                EXPECT_NEAR(hit.t, 3 * scale, 2e-6 * (scale + std::fabs(off[0]) + 7));
                            }
                            EXPECT_EQ(mesh_ray_first_hit(&m.mesh, o, d, tmax, &hit), RAY_QUERY_HIT);
                        }
        }
    printf("[ figures  ] cube edge and corner rays %d, missing before %d, now %d\n", rays, before, after);
}

// Random rays against closed meshes: every hit the weights accept stays exactly as it was, a hit
// only the crossing test accepts lies at an edge (within the rounding of the coordinates), and where no
// crossing is near an edge both ray functions give exactly the results of before.
TEST(RayWatertight, RandomRaysFarFromEdgesAreUnchanged) {
    const double off_origin[3] = {0.3, -0.2, 0.1};
    const ClosedCase cases[] = {
        {"icosphere", icosphere(2), 1.0},
        {"bumpy sphere, scale 1e-2", bumpy_sphere(9, 40, 1e-2, off_origin), 1e-2},
    };
    std::mt19937 rng(16);
    for (const ClosedCase& c : cases) {
        Mesh m(c.data);
        const std::vector<TriangleData> tris = m.all_triangle_data();
        const aabb3f& b = m.mesh.box_set.global_bound;
        const float cx = (b.minX + b.maxX) / 2, cy = (b.minY + b.maxY) / 2, cz = (b.minZ + b.maxZ) / 2;
        const float ext = (float)(2.5 * c.scale);

        std::uniform_real_distribution<float> pos(-ext, ext), dir(-1, 1), len(0.1f, 3.0f);
        int far_rays = 0, added = 0;
        std::uniform_real_distribution<float> unit(0, 1);
        for (int q = 0; q < 800; ++q) {
            Vec3 o = v3(cx + pos(rng), cy + pos(rng), cz + pos(rng));
            const Vec3 d = v3(dir(rng), dir(rng), dir(rng));
            if (q % 2) {  // aimed at a point of a random edge (a corner for every fourth)
                const KXUINT32 t = (KXUINT32)(rng() % c.data.triangles());
                const Vec3 a = c.data.vertex(c.data.idx[3 * t]), e = c.data.vertex(c.data.idx[3 * t + 1]);
                const Vec3 p = vec3_add(a, vec3_scale(vec3_sub(e, a), q % 4 == 1 ? 0.0f : unit(rng)));
                o = vec3_sub(p, vec3_scale(d, ext));
            }
            const float tmax = q % 5 == 0 ? INFINITY : len(rng) * ext;
            // The crossing test works on corners relative to the origin, rounded at that magnitude.
            const double rounding =
                16.0 * (std::fabs(o.x) + std::fabs(o.y) + std::fabs(o.z) + 2 * c.scale) / 16777216.0;
            bool near_edge = false;
            for (KXUINT32 k = 0; k < c.data.triangles(); ++k) {
                double t, w, outside;
                const bool crosses = line_crossing(c.data, k, o, d, &t, &w, &outside);
                if (!crosses || std::fabs(w) < 1e-4) near_edge = true;
                RayHit old_hit, new_hit;
                const bool was = weights_only_ray_triangle_test(tris[k], o, d, tmax, &old_hit);
                const bool now = ray_triangle_test(tris[k], o, d, tmax, &new_hit);
                if (was) {
                    ASSERT_TRUE(now) << c.name << " ray " << q << " triangle " << k;
                    EXPECT_EQ(memcmp(&old_hit, &new_hit, offsetof(RayHit, triangle)), 0);
                    EXPECT_EQ(memcmp(&old_hit.point, &new_hit.point, 2 * sizeof(Vec3)), 0);
                } else if (now) {
                    ++added;
                    EXPECT_TRUE(crosses && std::fabs(outside) <= rounding)
                        << c.name << " ray " << q << " triangle " << k << " " << outside;
                }
            }
            if (near_edge) continue;
            ++far_rays;
            RayHit was_hit, now_hit;
            const bool was_first = before_first_hit(&m, tris, o, d, tmax, &was_hit);
            ASSERT_EQ(mesh_ray_first_hit(&m.mesh, o, d, tmax, &now_hit) == RAY_QUERY_HIT, was_first) << q;
            if (was_first) {
                EXPECT_EQ(memcmp(&was_hit, &now_hit, sizeof now_hit), 0) << q;
            }
            const bool was_closest = before_closest_hit(&m, tris, o, d, tmax, &was_hit);
            ASSERT_EQ(mesh_ray_closest_hit(&m.mesh, o, d, tmax, &now_hit) == RAY_QUERY_HIT, was_closest) << q;
            if (was_closest) {
                EXPECT_EQ(memcmp(&was_hit, &now_hit, sizeof now_hit), 0) << q;
            }
        }
        EXPECT_GT(far_rays, 300) << c.name;
        EXPECT_GT(added, 0) << c.name;
        printf(
            "[ figures  ] %s: %d of 800 random rays far from every edge; %d triangle hits added at edges\n",
            c.name, far_rays, added);
    }
}

// The crossing test on its own: edges and vertices count, either winding, a NaN never crosses; and
// the acceptance keeps its front-side and range tests, now also rejecting a NaN g or t.
TEST(RayTriangleTest, CrossingTestAcceptsEdgesAndVerticesOnly) {
    const TriangleData up = triangle(v3(0, 0, 0), v3(1, 0, 0), v3(0, 1, 0));
    const float nan = std::nanf("");
    const struct {
        const char* name;
        Vec3 o, dir;
        bool hit;
    } cases[] = {
        {"interior", {0.2f, 0.2f, 1}, {0, 0, -1}, true},
        {"on the long edge, oblique", {0.5f - 0.3f, 0.5f - 0.1f, 1}, {0.3f, 0.1f, -1}, true},
        {"on vertex 0, oblique", {-0.3f, -0.2f, 1}, {0.3f, 0.2f, -1}, true},
        {"on vertex 2 along -x major", {0.25f, 1, 0.5f}, {-0.5f, 0, -1}, true},
        {"beyond the long edge by 1e-6", {0.5f, 0.500001f, 1}, {0, 0, -1}, false},
        {"behind the face", {0.2f, 0.2f, -1}, {0, 0, 1}, false},
        {"NaN direction", {0.2f, 0.2f, 1}, {0, 0, nan}, false},
        {"NaN origin", {0.2f, 0.2f, nan}, {0, 0, -1}, false},
    };
    for (const auto& c : cases) {
        RayHit hit;
        EXPECT_EQ(ray_triangle_test(up, c.o, c.dir, 10, &hit), c.hit) << c.name;
    }
}

}  // namespace
