#include "core/mesh_candidates.hpp"

#include "core/alloc.hpp"
#include "core/mesh_world.hpp"
#include "core/sort.hpp"

namespace meshcoll {

// Ascending order of the indices in `out`.
static KXUINT32 index_key(const KXUINT32& v) { return v; }
static bool indices_sort(DynArray<KXUINT32>* out) {
    const KXUINT32 n = out->count;
    KXUINT32* a = out->data;
    if (n <= 64) {
        for (KXUINT32 i = 1; i < n; ++i) {
            const KXUINT32 v = a[i];
            KXUINT32 j = i;
            for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
            a[j] = v;
        }
        return true;
    }
    KXUINT32* temp = (KXUINT32*)mem_allocate((size_t)n * sizeof(KXUINT32));
    if (!temp) return false;
    radix_sort_records(a, temp, n, index_key);
    memcpy(a, temp, (size_t)n * sizeof(KXUINT32));
    mem_release(temp);
    return true;
}

bool mesh_box_pretest(MeshCore* mesh, const aabb3f& q) {
    BvhPlacement p;
    // The root's world box holds every triangle's (rounded outward, so it may let a few more
    // queries through to the search, which then finds nothing).
    if (mesh_is_pending(mesh) && mesh_fast_placement(mesh, &p))
        return aabb_overlap(mesh_node_box(mesh, p, 0), q);
    mesh_apply(mesh);
    return aabb_overlap(mesh->box_set.global_bound, q);
}

// The triangles of the leaves that bvh_visit_nodes visits with reject(node index, node), kept when
// keep(world box) holds, ascending.
template <typename Reject, typename Keep>
static bool mesh_query_leaves_nodes(MeshCore* mesh, Reject reject, Keep keep, DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    MeshWorld w;
    bool ok = mesh_world_begin(&w, mesh);
    if (ok) {
        const KXUINT32* order = mesh->bvh.order;
        ok = bvh_visit_nodes(&mesh->bvh, reject, [&](const BvhNode& n) {
            for (KXUINT32 k = n.first; k < n.first + n.count; ++k) {
                const KXUINT32 t = order[k];
                if (keep(mesh_world_box(w, t)) && !dyn_array_push(out, t)) return false;
            }
            return true;
        });
    }
    mesh_world_end(&w);
    return ok && indices_sort(out);
}

bool mesh_query_box(MeshCore* mesh, const aabb3f& q, DynArray<KXUINT32>* out) {
    BvhPlacement p;
    if (!mesh_fast_placement(mesh, &p)) {
        mesh_apply(mesh);
        return box_set_query_box(q, &mesh->box_set, out);
    }
    // Node boxes from the mesh's node cache: a node whose box misses q has no triangle box meeting q
    // below it (a NaN in q rejects nothing, as in aabb_overlap).
    return mesh_query_leaves_nodes(
        mesh, [&](KXUINT32 k, const BvhNode&) { return !aabb_overlap(mesh_node_box(mesh, p, k), q); },
        [&](const aabb3f& box) { return aabb_overlap(box, q); }, out);
}

bool mesh_world_nodes_make(const MeshCore* mesh, aabb3f** out) {
    *out = nullptr;
    BvhPlacement p;
    if (!mesh_fast_placement(mesh, &p)) return true;
    const Bvh* bvh = &mesh->bvh;
    aabb3f* boxes = (aabb3f*)mem_allocate_array(bvh->node_count ? bvh->node_count : 1, sizeof(aabb3f));
    if (!boxes) return false;
    for (KXUINT32 k = 0; k < bvh->node_count; ++k)
        boxes[k] = bvh_world_box_outward(bvh_world_box(p, bvh->nodes[k].lo, bvh->nodes[k].hi));
    *out = boxes;
    return true;
}

bool mesh_query_ray(MeshCore* mesh, const Vec3& o, const Vec3& d, KXREAL tmax, DynArray<KXUINT32>* out,
                    const aabb3f* world_nodes) {
    BvhPlacement p;
    // The slab test grows with the box (a larger box never loses a hit), which holds for numbers; a
    // ray with a NaN or an infinity in it is left to the scan.
    const bool finite_ray = std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) &&
                            std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z) && tmax == tmax;
    if (!finite_ray || !mesh_fast_placement(mesh, &p)) {
        mesh_apply(mesh);
        return box_set_query_ray(o, d, tmax, &mesh->box_set, out);
    }
    const auto keep = [&](const aabb3f& box) { return box_ray_hits(box, o, d, tmax); };
    if (world_nodes) {
        return mesh_query_leaves_nodes(
            mesh, [&](KXUINT32 k, const BvhNode&) { return !box_ray_hits(world_nodes[k], o, d, tmax); }, keep,
            out);
    }
    // Node boxes from the mesh's node cache (mapped as bvh_world_box_outward maps them).
    return mesh_query_leaves_nodes(
        mesh,
        [&](KXUINT32 k, const BvhNode&) { return !box_ray_hits(mesh_node_box(mesh, p, k), o, d, tmax); },
        keep, out);
}

void mesh_read_lock(MeshCore* mesh) {
    mesh_lock(mesh);
    if (mesh_is_pending(mesh)) buffer_array_lock(&mesh->vertices, ACCESS_READ);
}

void mesh_read_unlock(MeshCore* mesh) {
    mesh_unlock(mesh);
    buffer_array_unlock(&mesh->vertices);
}

void mesh_read_triangle(MeshCore* mesh, KXUINT32 t, TriangleData* out) {
    if (!mesh_is_pending(mesh)) {
        mesh_get_triangle_data(mesh, t, out);
        return;
    }
    KXREAL p[9];
    world_corners(mesh->transform.m, (const KXREAL*)(const void*)mesh->vertices.locked,
                  mesh_locked_indices(mesh), t, p);
    for (int k = 0; k < 3; ++k) out->vertices[k] = vec3_make(p[3 * k], p[3 * k + 1], p[3 * k + 2]);
    triangle_data_compute_planes(out);
}

}  // namespace meshcoll
