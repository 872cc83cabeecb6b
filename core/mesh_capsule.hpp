// Mesh-capsule contacts: where the capsule's axis comes nearest to each candidate triangle (parallel
// to the face, crossing it, or nearest to an edge), moved onto the capsule's surface and merged.
#pragma once

#include "core/contact.hpp"
#include "core/mesh.hpp"
#include "core/triangle_data.hpp"
#include "core/types.hpp"

namespace meshcoll {

struct MeshQueryContext;

// The segment point1 -> point2 swept by a sphere of radius.
struct Capsule {
    KXREAL radius;
    Vec3 point1;
    Vec3 point2;
};

// Most raw records one triangle yields.
static const KXUINT32 SEGMENT_TRIANGLE_MAX_RECORDS = 2;

// Raw records of the axis s0 -> s1 against the triangle, written to out[0..1]: a point on the axis,
// the unit direction from the triangle towards it (face normal or edge direction) and its signed
// distance along that direction in `depth`; handles and features zero. Returns 0, 1 or 2; 0 for a
// degenerate triangle.
KXUINT32 segment_triangle_contacts(const TriangleData& t, const Vec3& s0, const Vec3& s1,
                                   ContactRecord out[SEGMENT_TRIANGLE_MAX_RECORDS]);

// Empties `result` and fills it with the merged contacts of the triangles whose boxes overlap the
// capsule's box and whose first record lies within the radius: point on the capsule's surface, normal
// from the capsule towards the triangle, depth = radius - distance, handle1 = mesh, handle2 = capsule,
// feature2 = 0. With first_only the loop stops after the first accepted triangle (one or two
// contacts). The mesh must be current. False only when storage could not be obtained; the mesh is
// unlocked and every temporary released on every path. `context` (null in the short
// form): see MeshQueryContext.
bool mesh_capsule_collision(MeshCore* mesh, const Capsule* capsule, DynArray<ContactRecord>* result,
                            bool first_only, const MeshQueryContext* context);
static inline bool mesh_capsule_collision(MeshCore* mesh, const Capsule* capsule,
                                          DynArray<ContactRecord>* result, bool first_only) {
    return mesh_capsule_collision(mesh, capsule, result, first_only, nullptr);
}

}  // namespace meshcoll
