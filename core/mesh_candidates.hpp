// The candidate searches of the mesh queries (triangles for a box or a ray, triangle pairs for two
// meshes) and the world geometry of a mesh whose placement has not been applied yet.
//
// Which path runs:
//  - The hierarchy (core/bvh.hpp) when the mesh has one (every triangle finite in its own frame), its
//    matrix is finite and keeps world coordinates far inside the float range, and its boxes were not
//    written from outside since its last update (MeshCore.boxes_rewritten). Every world box is then
//    finite, so the global bound encloses them all and the scans' bound tests are implied; the
//    candidates are tested with the scans' own expressions on the same world boxes and put into the
//    scans' order. Such a mesh is also queried while its placement is pending (MESH_NEEDS_UPDATE): the
//    world boxes and triangle data of its candidates are computed from the untransformed vertices with
//    mesh_update's arithmetic, and nothing else is.
//  - Otherwise the mesh is brought up to date and the box set's scans and sweeps run as they always did
//    (NaN or infinite coordinates, rewritten boxes, matrices with NaN, infinities or huge entries).
// Pairs in addition keep the box set's choice of order: the key sweep's when both sets carry sort
// arrays and their bounds lie in the key range, the brute-force order (by second, then first)
// otherwise. A pending mesh is brought up to date when its quicksort order is needed (600 to 859
// triangles, equal keys in no order a rule describes) or when its conservative world bound does not
// settle the key range.
#pragma once

#include "core/box_set_query.hpp"
#include "core/mesh.hpp"

namespace meshcoll {

// Whether the mesh's placement is still to be applied.
static inline bool mesh_is_pending(const MeshCore* mesh) { return (mesh->flags & MESH_NEEDS_UPDATE) != 0; }

// False when no triangle box can overlap q (nothing allocated, nothing locked): the bound test of the
// box query, on a conservative world bound while the placement is pending.
bool mesh_box_pretest(MeshCore* mesh, const aabb3f& q);
// Likewise for the pair search of two meshes.
bool mesh_pairs_pretest(MeshCore* a, MeshCore* b);

// box_set_query_box's result on the mesh's world boxes: ascending triangle indices.
bool mesh_query_box(MeshCore* mesh, const aabb3f& q, DynArray<KXUINT32>* out);
// box_set_query_ray's result on the mesh's world boxes: ascending triangle indices.
bool mesh_query_ray(MeshCore* mesh, const Vec3& origin, const Vec3& direction, KXREAL tmax,
                    DynArray<KXUINT32>* out);
// box_set_find_pairs's result on the two meshes' box sets, in its order.
bool mesh_find_pairs(MeshCore* a, MeshCore* b, DynArray<IndexPair>* out);

// The read locks of a query's triangle loop (mesh_lock, and the untransformed vertices while the
// placement is pending), and the triangle data of triangle t between them: from the plane cache for
// an up-to-date mesh, computed from the untransformed vertices (and not cached) while pending.
void mesh_read_lock(MeshCore* mesh);
void mesh_read_unlock(MeshCore* mesh);
void mesh_read_triangle(MeshCore* mesh, KXUINT32 t, TriangleData* out);

}  // namespace meshcoll
