// Per-triangle planes: the face plane and the three edge planes standing on it, cached per triangle
// and handed out by mesh_get_triangle_data; the approximate inverse square root they are normalised by.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

struct MeshCore;

// Squared lengths at or below this are not normalised (degenerate or very small triangles).
static const KXREAL NORMALIZE_EPSILON = 1e-7f;

// One cache entry: the last 16 values of a TriangleData. Corners are never cached.
struct TrianglePlanes {
    Plane plane;
    Plane edge_planes[3];
};

// Corners A, B, C (transformed, in index order); face plane n = (B - A) x (C - A) normalised,
// d = n.A; edge j runs from corner j to corner j + 1 (mod 3), normal (end - start) x n normalised,
// offset normal.start. A point of the face lies inside when all three edge distances are negative
// (corners counter-clockwise seen from the side n points to).
struct TriangleData {
    Vec3 vertices[3];
    Plane plane;
    Plane edge_planes[3];
};

// Fast inverse square root of a squared length: the bit-pattern estimate and one Newton step, so
// results are unit length to about 0.2 percent. s <= NORMALIZE_EPSILON gives the largest finite real.
static inline KXREAL inv_sqrt_approx(KXREAL s) {
    if (s <= NORMALIZE_EPSILON) return KXREAL_MAX_FINITE;
    uint32_t bits;
    memcpy(&bits, &s, sizeof bits);
    bits = 0x5f3759dfu - (bits >> 1);
    KXREAL r0;
    memcpy(&r0, &bits, sizeof r0);
    return r0 * (1.5f - ((0.5f * s) * r0) * r0);
}

// Scales v by inv_sqrt_approx((y*y + x*x) + z*z) unless that is the "too small" answer, so tiny and
// zero vectors keep their length.
static inline Vec3 vec3_normalize_approx(const Vec3& v) {
    KXREAL s = (v.y * v.y + v.x * v.x) + v.z * v.z;
    KXREAL r = inv_sqrt_approx(s);
    if (r < KXREAL_MAX_FINITE) return vec3_make(v.x * r, v.y * r, v.z * r);
    return v;
}

// Fills `out` for triangle t (0 <= t < triangle count) of a current mesh locked with mesh_lock. Corners
// are read fresh; planes come from the cache when entry t is valid, else are computed and cached.
void mesh_get_triangle_data(MeshCore* mesh, KXUINT32 t, TriangleData* out);

// The same data computed from the locked geometry without touching the cache: it reads the mesh only,
// so threads may call it at once on a mesh that stays locked (by whoever runs them) throughout.
void mesh_compute_triangle_data(const MeshCore* mesh, KXUINT32 t, TriangleData* out);

// Whether cache entry t is valid (bit t mod 32 of word t / 32, within the words in use).
bool mesh_triangle_cache_valid(const MeshCore* mesh, KXUINT32 t);

}  // namespace meshcoll
