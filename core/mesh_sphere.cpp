#include "core/mesh_sphere.hpp"

#include "core/box_set_query.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_query.hpp"

namespace meshcoll {

bool sphere_triangle_contact(const TriangleData& t, const Vec3& c, KXREAL r, TriangleContact* out) {
    const Plane& face = t.plane;
    KXREAL g = plane_distance(face, c);
    if (g > r || g < -r) return false;
    KXREAL f[3];
    for (int j = 0; j < 3; ++j) {
        f[j] = plane_distance(t.edge_planes[j], c);
        if (f[j] > r) return false;
    }
    if (triangle_is_degenerate(t.vertices)) return false;
    // The edge with the largest positive distance, the lower index on equal distances; -1 is the face.
    int region = -1;
    KXREAL level = 0.0f;
    if (f[0] > 0.0f) {
        region = 0;
        level = f[0];
    }
    if (f[1] > level) {
        region = 1;
        level = f[1];
    }
    if (f[2] > level) region = 2;

    if (region < 0) {
        out->depth = r - g;
        out->normal = vec3_neg(plane_normal(face));
        // A centre behind the face touches through the far side of the sphere.
        Vec3 rn = vec3_scale(plane_normal(face), r);
        out->points[0] = g >= 0.0f ? vec3_sub(c, rn) : vec3_add(c, rn);
    } else {
        const Vec3& a = t.vertices[region];
        const Vec3& b = t.vertices[region == 2 ? 0 : region + 1];
        Vec3 e = vec3_sub(b, a);
        KXREAL s_param = vec3_dot(vec3_sub(c, a), e) / vec3_dot(e, e);
        Vec3 q;
        if (s_param < 0.0f) {
            q = a;
        } else if (s_param > 1.0f) {
            q = b;
        } else {
            q = vec3_add(a, vec3_scale(e, s_param));
        }
        Vec3 w = vec3_sub(c, q);
        KXREAL s = vec3_dot(w, w);
        KXREAL dist = 1.0f / inv_sqrt_approx(s);
        if (dist > r) return false;
        out->depth = r - dist;
        // A centre on the edge itself has no direction of its own; the edge plane's normal stands in.
        Vec3 u = s < NORMALIZE_MIN ? plane_normal(t.edge_planes[region]) : vec3_scale(w, 1.0f / dist);
        out->points[0] = vec3_sub(c, vec3_scale(u, r));
        out->normal = vec3_neg(u);
    }
    out->point_count = 1;
    return true;
}

bool mesh_sphere_collision(MeshCore* mesh, const Vec3& c, KXREAL r, DynArray<ContactRecord>* result,
                           bool first_only, const MeshQueryContext* context) {
    // A pending placement is searched as it stands, except by worker threads (private fetch).
    MESHCOLL_ASSERT(!context || context->fetch != TRIANGLE_FETCH_PRIVATE || mesh_is_current(mesh));
    dyn_array_clear(result);
    aabb3f query;
    query.minX = c.x - r;
    query.maxX = c.x + r;
    query.minY = c.y - r;
    query.maxY = c.y + r;
    query.minZ = c.z - r;
    query.maxZ = c.z + r;
    // The box query's own first test, done before anything is allocated: a miss costs no allocation.
    if (!mesh_box_pretest(mesh, query)) return true;
    auto search = [&](DynArray<KXUINT32>* out) { return mesh_query_box(mesh, query, out); };
    auto test = [&](KXUINT32 t, const TriangleData& tri, ContactRecord* out) -> KXUINT32 {
        TriangleContact hit;
        if (!sphere_triangle_contact(tri, c, r, &hit)) return 0;
        out[0] = ContactRecord{hit.points[0], hit.normal, hit.depth, mesh, nullptr, t, 0};
        return 1;
    };
    return mesh_query_contacts(mesh, context, search, test, first_only, result);
}

}  // namespace meshcoll
