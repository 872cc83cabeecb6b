// Mesh-sphere contacts: the sphere centre classified against each candidate triangle's face and edge
// planes, at most one contact per triangle, merged by spatial key.
#pragma once

#include "core/contact.hpp"
#include "core/mesh.hpp"
#include "core/triangle_contact.hpp"
#include "core/triangle_data.hpp"
#include "core/types.hpp"

namespace meshcoll {

struct MeshQueryContext;

// One contact of the sphere (centre c, radius r) with the triangle: face region when no edge distance
// is positive, else the edge with the largest distance. The normal points from the sphere towards the
// triangle, the point lies on the sphere, depth = r minus the centre's distance. False: no contact,
// always for a degenerate triangle.
bool sphere_triangle_contact(const TriangleData& t, const Vec3& c, KXREAL r, TriangleContact* out);

// Empties `result` and fills it with the merged contacts of the triangles whose boxes overlap the
// sphere's box (handle1 = mesh, handle2 = null, feature2 = 0); with first_only the loop stops after
// the first contact. The mesh must be current. False only when storage could not be obtained; the
// mesh is unlocked and every temporary released on every path. `context` (null in the short
// form): see MeshQueryContext.
bool mesh_sphere_collision(MeshCore* mesh, const Vec3& c, KXREAL r, DynArray<ContactRecord>* result,
                           bool first_only, const MeshQueryContext* context);
static inline bool mesh_sphere_collision(MeshCore* mesh, const Vec3& c, KXREAL r,
                                         DynArray<ContactRecord>* result, bool first_only) {
    return mesh_sphere_collision(mesh, c, r, result, first_only, nullptr);
}

}  // namespace meshcoll
