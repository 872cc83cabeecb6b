/*
 * Settles clear misses from one corner of the mesh's vertex bound, and otherwise scans the
 * transformed vertices under the lock.
 */
#include "core/mesh_plane.hpp"

namespace meshcoll {

bool plane_bound_rejects(const Plane& plane, const aabb3f& bound, bool has_nan) {
    if (has_nan) return false;
    // Each axis takes the end that makes its term smallest: with a = -2 and x from 1 to 3, maxX
    // gives -6 against -2.
    KXREAL x = plane.a < 0.0f ? bound.maxX : bound.minX;
    KXREAL y = plane.b < 0.0f ? bound.maxY : bound.minY;
    KXREAL z = plane.c < 0.0f ? bound.maxZ : bound.minZ;
    // NaN (a zero coefficient times an infinite corner, a NaN plane) never rejects.
    return plane_distance(plane, vec3_make(x, y, z)) > PLANE_PRETEST_EPSILON;
}

bool mesh_plane_collision(MeshCore* mesh, const Plane& plane, DynArray<PlaneContact>* result,
                          bool first_only) {
    dyn_array_clear(result);
    mesh_update(mesh);  // reads every vertex: the whole placement is applied
    if (plane_bound_rejects(plane, mesh->vertex_bound, mesh->vertex_has_nan)) return true;
    bool ok = true;
    mesh_lock(mesh);
    const KXREAL* v = mesh_locked_vertices(mesh);
    const KXUINT32 n = mesh->transformed.count;
    for (KXUINT32 i = 0; i < n; ++i, v += 3) {
        const Vec3 p = vec3_make(v[0], v[1], v[2]);
        KXREAL s = plane_distance(plane, p);
        // Written negated so that a NaN distance is skipped too.
        if (!(s <= 0.0f)) continue;
        PlaneContact c = {p, -s};
        if (!dyn_array_push(result, c)) {
            // Leaves by break so that the unlock below still runs; contacts already pushed stay in
            // the result.
            ok = false;
            break;
        }
        if (first_only) break;
    }
    mesh_unlock(mesh);
    return ok;
}

}  // namespace meshcoll
