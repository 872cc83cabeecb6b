// World geometry shared by the candidate searches: whether the hierarchy answers for a mesh, and the
// world boxes of its triangles, from the box set or, while the placement is pending, computed from the
// untransformed vertices with mesh_update's arithmetic.
#pragma once

#include <string.h>

#include "core/mesh_candidates.hpp"

namespace meshcoll {

// The whole placement applied, if pending (mesh_update insists on an unlocked mesh even when there
// is nothing to do, and a current mesh may be locked by the caller of worker threads).
static inline void mesh_apply(MeshCore* mesh) {
    if (mesh_is_pending(mesh)) mesh_update(mesh);
}

// The hierarchy's placement of the mesh, when the hierarchy may answer for it.
static inline bool mesh_fast_placement(const MeshCore* mesh, BvhPlacement* p) {
    if (mesh->boxes_rewritten || !(mesh->flags & MESH_APPLY_TRANSFORM)) return false;
    return bvh_placement_make(&mesh->bvh, mesh->transform.m, p);
}

// World boxes of triangles: the box set's, or while the placement is pending computed from the
// untransformed vertices, read under locks taken here if the caller holds none.
struct MeshWorld {
    MeshCore* mesh;
    const KXREAL* local;  // null: the mesh is up to date
    const KXUINT32* indices;
    bool took_vertices, took_indices;
};

static inline bool mesh_world_begin(MeshWorld* w, MeshCore* mesh) {
    memset(w, 0, sizeof *w);
    w->mesh = mesh;
    if (!mesh_is_pending(mesh)) return true;
    w->took_vertices = !mesh->vertices.locked;
    w->took_indices = !mesh->indices.locked;
    buffer_array_lock(&mesh->vertices, ACCESS_READ);
    buffer_array_lock(&mesh->indices, ACCESS_READ);
    w->local = (const KXREAL*)(const void*)mesh->vertices.locked;
    w->indices = mesh_locked_indices(mesh);
    return w->local && w->indices;
}

static inline void mesh_world_end(MeshWorld* w) {
    if (w->took_vertices) buffer_array_unlock(&w->mesh->vertices);
    if (w->took_indices) buffer_array_unlock(&w->mesh->indices);
    w->took_vertices = w->took_indices = false;
}

static inline void world_corners(const KXREAL* m, const KXREAL* local, const KXUINT32* indices, KXUINT32 t,
                                 KXREAL out[9]) {
    const KXUINT32* idx = indices + (size_t)t * 3;
    for (int k = 0; k < 3; ++k) mesh_transform_point(m, local + (size_t)idx[k] * 3, out + 3 * k);
}

static inline aabb3f mesh_world_box(const MeshWorld& w, KXUINT32 t) {
    if (!w.local) return w.mesh->box_set.boxes[t];
    KXREAL p[9];
    world_corners(w.mesh->transform.m, w.local, w.indices, t, p);
    aabb3f box;
    mesh_triangle_box(p, p + 3, p + 6, &box);
    return box;
}

// The world box of hierarchy node k for the placement p of the mesh (from mesh_fast_placement for the
// mesh's matrix as it stands), as a float box rounded outward: every world box of a triangle below the
// node lies inside. The one place the searches get node boxes from: the mesh's node cache answers
// when its entry is current, otherwise the box is mapped and (unless worker threads read the mesh)
// kept there, so each node is mapped once per placement.
static inline aabb3f mesh_node_box(const MeshCore* mesh, const BvhPlacement& p, KXUINT32 k) {
    const MeshNodeCache& c = mesh->node_cache;
    if (c.entries) {
        MeshNodeEntry& e = c.entries[k];
        if (e.stamp == c.serial) return e.box;
        const BvhNode& n = mesh->bvh.nodes[k];
        const aabb3f box = bvh_world_box_outward(bvh_world_box(p, n.lo, n.hi));
        if (!c.frozen) {
            e.box = box;
            e.stamp = c.serial;
        }
        return box;
    }
    const BvhNode& n = mesh->bvh.nodes[k];
    return bvh_world_box_outward(bvh_world_box(p, n.lo, n.hi));
}

// Every node box of the cache made current for the mesh's placement, by the calling thread before
// worker threads that read the mesh (its cache frozen) start, so that they find all of them there.
// Nothing to do when the hierarchy does not answer for the mesh. Allocates nothing.
static inline void mesh_node_cache_fill(MeshCore* mesh) {
    BvhPlacement p;
    MeshNodeCache& c = mesh->node_cache;
    if (!c.entries || !mesh_fast_placement(mesh, &p)) return;
    for (KXUINT32 k = 0; k < mesh->bvh.node_count; ++k) {
        MeshNodeEntry& e = c.entries[k];
        if (e.stamp == c.serial) continue;
        const BvhNode& n = mesh->bvh.nodes[k];
        e.box = bvh_world_box_outward(bvh_world_box(p, n.lo, n.hi));
        e.stamp = c.serial;
    }
}

// While frozen the cache is only read (worker threads share the mesh); the calling thread freezes it
// before they start and thaws it after they ended.
static inline void mesh_node_cache_freeze(MeshCore* mesh, bool frozen) { mesh->node_cache.frozen = frozen; }

}  // namespace meshcoll
