// Mesh-plane contacts: every transformed vertex on or behind the plane, with its depth.
#pragma once

#include "core/geometry.hpp"
#include "core/mesh.hpp"
#include "core/types.hpp"

namespace meshcoll {

struct PlaneContact {
    Vec3 point;    // the transformed vertex
    KXREAL depth;  // -s, in units of the plane normal's length (a vertex on the plane gives -0.0)
};

// Room of the result array when it is created.
static const KXUINT32 PLANE_CONTACT_CAPACITY = 64;
// Margin of the whole-mesh test: a bound in front of the plane by at most this is still walked.
static const KXREAL PLANE_PRETEST_EPSILON = 1e-6f;

// Whole-mesh early exit: true only when no coordinate is NaN and the corner of `bound` nearest the
// back of the plane, measured exactly as a vertex is, lies in front by more than the margin. Rounding
// is monotone, so this never drops a vertex that qualifies.
bool plane_bound_rejects(const Plane& plane, const aabb3f& bound, bool has_nan);

// Empties `result` and fills it, in vertex order, with every transformed vertex (used by a triangle or
// not) whose distance s <= 0, as {vertex, -s}; with first_only only the first. The mesh must be current.
// False only when storage could not be obtained; the mesh is unlocked on every path.
bool mesh_plane_collision(MeshCore* mesh, const Plane& plane, DynArray<PlaneContact>* result,
                          bool first_only);

}  // namespace meshcoll
