#include "core/mesh_ray.hpp"

#include "core/box_set_query.hpp"
#include "core/contact.hpp"
#include "core/mesh_query.hpp"
#include "core/triangle_contact.hpp"

namespace meshcoll {

static inline KXREAL vec3_axis(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

bool ray_triangle_test(const TriangleData& tri, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit) {
    Vec3 nn = vec3_neg(plane_normal(tri.plane));
    KXREAL g = vec3_dot(dir, nn);
    if (g < RAY_EPSILON) return false;
    KXREAL t = -(vec3_dot(o, nn) + tri.plane.d) / g;
    if (t < -RAY_EPSILON || t > tmax + RAY_EPSILON) return false;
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
    if (!(u >= -RAY_EPSILON && v >= -RAY_EPSILON && u + v >= -RAY_EPSILON && u + v - 1.0f <= RAY_EPSILON))
        return false;
    hit->u = u;
    hit->v = v;
    hit->t = t;
    hit->point = p;
    hit->normal = nn;
    return true;
}

// The candidate triangles of the segment.
static auto ray_search(const MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax) {
    return [=](DynArray<KXUINT32>* out) { return box_set_query_ray(o, dir, tmax, &mesh->box_set, out); };
}

static RayQueryResult ray_result(QueryOutcome outcome, bool hit) {
    if (outcome == QUERY_NO_MEMORY) return RAY_QUERY_NO_MEMORY;
    return outcome == QUERY_VISITED && hit ? RAY_QUERY_HIT : RAY_QUERY_MISS;
}

RayQueryResult mesh_ray_first_hit(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit,
                                  const MeshQueryContext* context) {
    MESHCOLL_ASSERT(mesh_is_current(mesh));
    bool found = false;
    auto visit = [&](KXUINT32 t, const TriangleData& tri) {
        if (!ray_triangle_test(tri, o, dir, tmax, hit)) return QUERY_VISIT_NEXT;
        hit->triangle = t;
        found = true;
        return QUERY_VISIT_STOP;
    };
    const QueryOutcome outcome = mesh_query_triangles(mesh, context, ray_search(mesh, o, dir, tmax), visit);
    return ray_result(outcome, found);
}

RayQueryResult mesh_ray_closest_hit(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit,
                                    const MeshQueryContext* context) {
    MESHCOLL_ASSERT(mesh_is_current(mesh));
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
    const QueryOutcome outcome = mesh_query_triangles(mesh, context, ray_search(mesh, o, dir, tmax), visit);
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
