// Mesh-mesh contacts: triangle pairs from the two box sets, plane-side rejection of both orders, the
// clipping contact on the rest, merged by spatial key.
#pragma once

#include "core/box_set_query.hpp"
#include "core/contact.hpp"
#include "core/mesh.hpp"
#include "core/mesh_query.hpp"
#include "core/triangle_data.hpp"
#include "core/types.hpp"

namespace meshcoll {

// How a mesh-mesh query runs, for callers other than the plain entry point (which passes null: both
// meshes' caches and temporary lists). A mesh with TRIANGLE_FETCH_CACHED is locked by the query and
// its cache filled; one with TRIANGLE_FETCH_PRIVATE has its data computed, and must be up to date and
// stay locked by the caller. `scratch`, when given, holds the caller's lists (emptied, refilled, never
// released).
struct MeshPairContext {
    TriangleFetch fetch1;
    TriangleFetch fetch2;
    QueryLists<IndexPair>* scratch;
};

// True when all three corners of `t` lie strictly on one side of `other`'s face plane.
bool triangle_plane_side_rejects(const TriangleData& t, const TriangleData& other);

// Empties `result` and fills it with the merged contacts of every touching triangle pair (handle1 =
// mesh1, handle2 = mesh2, feature1/feature2 = the triangles); with first_only only the first point of
// the first touching pair in candidate order. Moving mesh1 by depth along the normal brings the
// deepest point of its pair onto the face plane it penetrated. Both meshes must be current; they may
// be the same mesh. False only when storage could not be obtained; both meshes are unlocked and every
// temporary released on every path. `context` (null in the short form): see MeshPairContext.
bool mesh_mesh_collision(MeshCore* mesh1, MeshCore* mesh2, DynArray<ContactRecord>* result, bool first_only,
                         const MeshPairContext* context);
static inline bool mesh_mesh_collision(MeshCore* mesh1, MeshCore* mesh2, DynArray<ContactRecord>* result,
                                       bool first_only) {
    return mesh_mesh_collision(mesh1, mesh2, result, first_only, nullptr);
}

}  // namespace meshcoll
