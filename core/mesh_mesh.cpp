#include "core/mesh_mesh.hpp"

#include "core/box_set_query.hpp"
#include "core/triangle_contact.hpp"

namespace meshcoll {

bool triangle_plane_side_rejects(const TriangleData& t, const TriangleData& other) {
    KXREAL s0 = plane_distance(other.plane, t.vertices[0]);
    KXREAL s1 = plane_distance(other.plane, t.vertices[1]);
    KXREAL s2 = plane_distance(other.plane, t.vertices[2]);
    // A corner on the plane (product 0) never rejects.
    return s1 * s0 > 0.0f && s2 * s0 > 0.0f;
}

// Runs the pairs with both meshes locked; false when a contact could not be stored.
static bool mesh_mesh_collect(MeshCore* mesh1, MeshCore* mesh2, const DynArray<IndexPair>& pairs,
                              DynArray<ContactRecord>* raw, bool first_only) {
    TriangleData t1, t2;
    TriangleContact hit;
    // Consecutive pairs often share their first triangle; its data is fetched again only when it
    // changes (a fetch has no effect beyond filling the cache, which the first fetch did).
    KXUINT32 current_first = 0;
    bool have_first = false;
    for (KXUINT32 k = 0; k < pairs.count; ++k) {
        KXUINT32 i = pairs.data[k].first;
        KXUINT32 j = pairs.data[k].second;
        if (!have_first || i != current_first) {
            mesh_get_triangle_data(mesh1, i, &t1);
            current_first = i;
            have_first = true;
        }
        mesh_get_triangle_data(mesh2, j, &t2);
        if (triangle_plane_side_rejects(t1, t2) || triangle_plane_side_rejects(t2, t1)) continue;
        if (!triangle_triangle_contact(t1, t2, &hit)) continue;
        for (KXUINT32 p = 0; p < hit.point_count; ++p) {
            ContactRecord rec = {hit.points[p], hit.normal, hit.depth, mesh1, mesh2, i, j};
            if (!dyn_array_push(raw, rec)) return false;
            if (first_only) return true;
        }
    }
    return true;
}

bool mesh_mesh_collision(MeshCore* mesh1, MeshCore* mesh2, DynArray<ContactRecord>* result, bool first_only) {
    dyn_array_clear(result);
    // The pair search's own first test, done before anything is allocated.
    if (!aabb_overlap(mesh1->box_set.global_bound, mesh2->box_set.global_bound)) return true;
    DynArray<IndexPair> pairs;
    if (!dyn_array_init(&pairs, QUERY_CANDIDATE_CAPACITY, true)) return false;
    if (!box_set_find_pairs(&mesh1->box_set, &mesh2->box_set, &pairs)) {
        dyn_array_free(&pairs);
        return false;
    }
    if (pairs.count == 0) {
        dyn_array_free(&pairs);
        return true;
    }
    DynArray<ContactRecord> raw;
    if (!dyn_array_init(&raw, CONTACT_ARRAY_CAPACITY, true)) {
        dyn_array_free(&pairs);
        return false;
    }
    mesh_lock(mesh1);
    mesh_lock(mesh2);
    bool ok = mesh_mesh_collect(mesh1, mesh2, pairs, &raw, first_only);
    if (ok && raw.count > 0) ok = merge_contacts(&raw, result);
    dyn_array_free(&raw);
    dyn_array_free(&pairs);
    mesh_unlock(mesh1);
    mesh_unlock(mesh2);
    return ok;
}

}  // namespace meshcoll
