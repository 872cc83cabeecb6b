// Ray segment against a mesh: candidates from the box set's ray query, front faces only.
#pragma once

#include "core/mesh.hpp"
#include "core/triangle_data.hpp"
#include "core/types.hpp"

namespace meshcoll {

struct MeshQueryContext;

struct RayHit {
    KXREAL u;  // weight of V1 - V0 in the hit point
    KXREAL v;  // weight of V2 - V0
    KXREAL t;  // point = origin + t * direction
    KXUINT32 triangle;
    Vec3 point;
    Vec3 normal;  // the face normal negated: along the ray, into the mesh
};

static const KXREAL RAY_EPSILON = 1e-7f;
// Start of the nearest-hit search above tmax, so that hits up to tmax + epsilon are recorded.
static const KXREAL RAY_CLOSEST_START_MARGIN = 0.1f;

enum RayQueryResult {
    RAY_QUERY_MISS = 0,
    RAY_QUERY_HIT = 1,
    RAY_QUERY_NO_MEMORY = 2,  // the candidate list could not be obtained
};

// Accepts a ray meeting the face from its front side (dir.n <= -epsilon) at a parameter in
// [-epsilon, tmax + epsilon] whose point lies inside the triangle up to epsilon on the weights, or
// whose line crosses the triangle by the watertight test (edges and vertices included); never a
// degenerate triangle. Fills u, v, t, point and normal (not `triangle`) with the parameter, its
// point and the weights of that point. On false `hit` is unchanged.
bool ray_triangle_test(const TriangleData& t, const Vec3& origin, const Vec3& direction, KXREAL tmax,
                       RayHit* hit);

// Whether the ray searches test the hierarchy's node boxes as built, in the mesh's own frame: under
// an identity matrix (zeros of either sign) every world coordinate is the untransformed one up to
// the sign of a zero, so those boxes contain the triangles' world boxes. Such a mesh needs no node
// boxes mapped into the world (mesh_world_nodes_make).
bool mesh_ray_nodes_local(const MeshCore* mesh);

// The accepted candidate with the lowest triangle index (not necessarily the nearest). The mesh must be
// current. `context` (null in the short form): see MeshQueryContext.
RayQueryResult mesh_ray_first_hit(MeshCore* mesh, const Vec3& origin, const Vec3& direction, KXREAL tmax,
                                  RayHit* hit, const MeshQueryContext* context);
static inline RayQueryResult mesh_ray_first_hit(MeshCore* mesh, const Vec3& origin, const Vec3& direction,
                                                KXREAL tmax, RayHit* hit) {
    return mesh_ray_first_hit(mesh, origin, direction, tmax, hit, nullptr);
}

// The nearest accepted candidate (the lower index on equal parameters), a hit only when its t <= tmax.
// The mesh must be current. `context` (null in the short form): see MeshQueryContext.
RayQueryResult mesh_ray_closest_hit(MeshCore* mesh, const Vec3& origin, const Vec3& direction, KXREAL tmax,
                                    RayHit* hit, const MeshQueryContext* context);
static inline RayQueryResult mesh_ray_closest_hit(MeshCore* mesh, const Vec3& origin, const Vec3& direction,
                                                  KXREAL tmax, RayHit* hit) {
    return mesh_ray_closest_hit(mesh, origin, direction, tmax, hit, nullptr);
}

// Rays begin to end answered as the single queries answer them (row for row the same result and
// hit), several walked at once, a node step of each in turn, so that their waits on memory overlap.
// For worker threads: the mesh up to date, triangle data computed privately (the context's fetch
// TRIANGLE_FETCH_PRIVATE). read(input, k, ...) gives ray k, write(output, k, result, hit) takes its
// answer (in no particular order of k). False when storage could not be obtained.
typedef void (*RayLaneRead)(const void* input, size_t k, Vec3* origin, Vec3* direction, KXREAL* tmax);
typedef void (*RayLaneWrite)(void* output, size_t k, RayQueryResult result, const RayHit& hit);
static const int RAY_LANES = 8;
bool mesh_ray_hits_interleaved(MeshCore* mesh, const MeshQueryContext* context, bool closest, size_t begin,
                               size_t end, RayLaneRead read, const void* input, RayLaneWrite write,
                               void* output);

}  // namespace meshcoll
