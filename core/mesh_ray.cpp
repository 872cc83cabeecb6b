#include "core/mesh_ray.hpp"

#include "core/box_set_query.hpp"
#include "core/contact.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_query.hpp"
#include "core/triangle_contact.hpp"

namespace meshcoll {

static inline KXREAL vec3_axis(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The three edge functions of the sheared corners (x, y per corner) and whether they show a crossing:
// all of one sign, zeros allowed, and not all zero. A NaN shows none.
template <typename R>
static inline bool edge_functions_cross(R ax, R ay, R bx, R by, R cx, R cy, bool* zero) {
    const R u = cx * by - cy * bx;
    const R v = ax * cy - ay * cx;
    const R w = bx * ay - by * ax;
    *zero = u == 0 || v == 0 || w == 0;
    const bool one_sign = (u >= 0 && v >= 0 && w >= 0) || (u <= 0 && v <= 0 && w <= 0);
    return one_sign && (u + v) + w != 0;
}

// Watertight ray/triangle crossing (Woop, Benthin and Wald): the corners relative to the origin are
// sheared so that the ray runs along axis kz, and the 2D edge functions of the sheared corners decide.
// A corner's sheared coordinates depend on the corner and the ray only, and an edge's function in
// one triangle is exactly the negation of its function in the triangle across it, so a line
// through a shared edge or vertex crosses at least one triangle around it. Edges and vertices count.
// Edge functions that come out exactly zero in float are decided again in double precision, where
// the products of floats are exact.
static bool ray_crosses_triangle(const TriangleData& tri, const Vec3& o, const Vec3& dir) {
    const KXREAL dx = fabsf(dir.x), dy = fabsf(dir.y), dz = fabsf(dir.z);
    int kz = 0;
    if (dy > dx) kz = 1;
    if (dz > (kz == 0 ? dx : dy)) kz = 2;
    int kx = kz == 2 ? 0 : kz + 1;
    int ky = kx == 2 ? 0 : kx + 1;
    const KXREAL dkz = vec3_axis(dir, kz);
    if (dkz < 0.0f) {
        const int k = kx;
        kx = ky;
        ky = k;
    }
    const KXREAL sx = vec3_axis(dir, kx) / dkz, sy = vec3_axis(dir, ky) / dkz;
    KXREAL px[3], py[3];
    for (int k = 0; k < 3; ++k) {
        const Vec3 a = vec3_sub(tri.vertices[k], o);
        const KXREAL az = vec3_axis(a, kz);
        px[k] = vec3_axis(a, kx) - sx * az;
        py[k] = vec3_axis(a, ky) - sy * az;
    }
    bool zero = false;
    const bool cross = edge_functions_cross(px[0], py[0], px[1], py[1], px[2], py[2], &zero);
    if (!zero) return cross;
    return edge_functions_cross<double>(px[0], py[0], px[1], py[1], px[2], py[2], &zero);
}

bool ray_triangle_test(const TriangleData& tri, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit) {
    Vec3 nn = vec3_neg(plane_normal(tri.plane));
    KXREAL g = vec3_dot(dir, nn);
    if (!(g >= RAY_EPSILON)) return false;  // NaN included
    KXREAL t = -(vec3_dot(o, nn) + tri.plane.d) / g;
    if (t != t || t < -RAY_EPSILON || t > tmax + RAY_EPSILON) return false;
    Vec3 p = vec3_add(o, vec3_scale(dir, t));

    // Project onto the two axes on which the face is largest.
    KXREAL ax = fabsf(nn.x), ay = fabsf(nn.y), az = fabsf(nn.z);
    int i, j;
    if (ax > ay) {
        if (ax > az) {
            i = 1;
            j = 2;
        } else {
            i = 0;
            j = 1;
        }
    } else if (az > ay) {
        i = 0;
        j = 1;
    } else {
        i = 0;
        j = 2;
    }
    const Vec3& v0 = tri.vertices[0];
    Vec3 e1 = vec3_sub(tri.vertices[1], v0);
    Vec3 e2 = vec3_sub(tri.vertices[2], v0);
    Vec3 w = vec3_sub(p, v0);
    KXREAL e1i = vec3_axis(e1, i), e1j = vec3_axis(e1, j);
    KXREAL e2i = vec3_axis(e2, i), e2j = vec3_axis(e2, j);
    KXREAL wi = vec3_axis(w, i), wj = vec3_axis(w, j);
    KXREAL u, v;
    if (fabsf(e2j) < RAY_EPSILON) {
        u = (e2i * wj - wi * e2j) / (e2i * e1j - e1i * e2j);
        v = (wi - e1i * u) / e2i;
    } else {
        u = (e2j * wi - wj * e2i) / (e2j * e1i - e1j * e2i);
        v = (wj - e1j * u) / e2j;
    }
    // The weights come from a rounded hit point, so near a shared edge or vertex they may reject on
    // both sides of it; the watertight crossing test then decides.
    const bool inside =
        u >= -RAY_EPSILON && v >= -RAY_EPSILON && u + v >= -RAY_EPSILON && u + v - 1.0f <= RAY_EPSILON;
    if (!inside && !ray_crosses_triangle(tri, o, dir)) return false;
    if (triangle_is_degenerate(tri.vertices)) return false;
    hit->u = u;
    hit->v = v;
    hit->t = t;
    hit->point = p;
    hit->normal = nn;
    return true;
}

// The candidate triangles of the segment.
static auto ray_search(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax,
                       const MeshQueryContext* context) {
    const aabb3f* nodes = context ? context->world_nodes : nullptr;
    return [=](DynArray<KXUINT32>* out) { return mesh_query_ray(mesh, o, dir, tmax, out, nodes); };
}

static RayQueryResult ray_result(QueryOutcome outcome, bool hit) {
    if (outcome == QUERY_NO_MEMORY) return RAY_QUERY_NO_MEMORY;
    return outcome == QUERY_VISITED && hit ? RAY_QUERY_HIT : RAY_QUERY_MISS;
}

RayQueryResult mesh_ray_first_hit(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit,
                                  const MeshQueryContext* context) {
    // A pending placement is searched as it stands, except by worker threads (private fetch).
    MESHCOLL_ASSERT(!context || context->fetch != TRIANGLE_FETCH_PRIVATE || mesh_is_current(mesh));
    bool found = false;
    auto visit = [&](KXUINT32 t, const TriangleData& tri) {
        if (!ray_triangle_test(tri, o, dir, tmax, hit)) return QUERY_VISIT_NEXT;
        hit->triangle = t;
        found = true;
        return QUERY_VISIT_STOP;
    };
    const QueryOutcome outcome =
        mesh_query_triangles(mesh, context, ray_search(mesh, o, dir, tmax, context), visit);
    return ray_result(outcome, found);
}

RayQueryResult mesh_ray_closest_hit(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit,
                                    const MeshQueryContext* context) {
    // A pending placement is searched as it stands, except by worker threads (private fetch).
    MESHCOLL_ASSERT(!context || context->fetch != TRIANGLE_FETCH_PRIVATE || mesh_is_current(mesh));
    // Where tmax + 0.1 rounds back to tmax (large or infinite tmax) the search starts at infinity,
    // and only a record set by an accepted triangle counts.
    const KXREAL above = tmax + RAY_CLOSEST_START_MARGIN;
    RayHit best = {};
    best.t = above > tmax ? above : INFINITY;
    bool recorded = false;
    auto visit = [&](KXUINT32 t, const TriangleData& tri) {
        RayHit candidate;
        if (ray_triangle_test(tri, o, dir, tmax, &candidate) && candidate.t < best.t) {
            best = candidate;
            best.triangle = t;
            recorded = true;
        }
        return QUERY_VISIT_NEXT;
    };
    const QueryOutcome outcome =
        mesh_query_triangles(mesh, context, ray_search(mesh, o, dir, tmax, context), visit);
    // Once there were candidates, `hit` holds the nearest record, or only the search's start in t.
    if (outcome == QUERY_VISITED) {
        if (recorded) {
            *hit = best;
        } else {
            hit->t = best.t;
        }
    }
    return ray_result(outcome, recorded && best.t <= tmax);
}

}  // namespace meshcoll
