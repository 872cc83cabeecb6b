// Per-triangle planes: the face plane and the three edge planes standing on it, cached per triangle
// and handed out by mesh_get_triangle_data; the approximate inverse square root they are normalised by.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

struct MeshCore;

// Squared lengths below the smallest normal real (zero or subnormal) are not normalised: the
// estimate's bit trick needs a normal input, and such vectors carry no usable direction.
static const KXREAL NORMALIZE_MIN = 1.17549435e-38f;

// Squared sine of the angle between the two edges from the first corner at or below which a
// triangle counts as degenerate: float corners cannot resolve a smaller angle.
static const double DEGENERATE_SINE_SQUARED = 1e-12;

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
// results are unit length to about 0.2 percent. s < NORMALIZE_MIN gives the largest finite real.
static inline KXREAL inv_sqrt_approx(KXREAL s) {
    if (s < NORMALIZE_MIN) return KXREAL_MAX_FINITE;
    uint32_t bits;
    memcpy(&bits, &s, sizeof bits);
    bits = 0x5f3759dfu - (bits >> 1);
    KXREAL r0;
    memcpy(&r0, &bits, sizeof r0);
    return r0 * (1.5f - ((0.5f * s) * r0) * r0);
}

// Scales v by inv_sqrt_approx((y*y + x*x) + z*z) unless that is the "too small" answer, so vectors
// whose squared length is zero or subnormal keep their length.
static inline Vec3 vec3_normalize_approx(const Vec3& v) {
    KXREAL s = (v.y * v.y + v.x * v.x) + v.z * v.z;
    KXREAL r = inv_sqrt_approx(s);
    if (r < KXREAL_MAX_FINITE) return vec3_make(v.x * r, v.y * r, v.z * r);
    return v;
}

// Whether a triangle is degenerate: its edges e1 = B - A and e2 = C - A, taken in double precision
// from the float corners, are parallel to within what the corners resolve (|e1 x e2|^2 at most
// DEGENERATE_SINE_SQUARED |e1|^2 |e2|^2), or its float face normal's squared length is below
// NORMALIZE_MIN. Zero-area triangles, collinear slivers whose float cross product is rounding noise
// and triangles too small for their cross product all qualify; their planes say nothing about a
// side or an inside, so they make no contact and are never hit. NaN corners give false. The queries
// ask this only for a triangle that is about to give a contact, so rejected candidates pay nothing.
static inline bool triangle_is_degenerate(const Vec3 v[3]) {
    const double e1x = (double)v[1].x - (double)v[0].x, e1y = (double)v[1].y - (double)v[0].y,
                 e1z = (double)v[1].z - (double)v[0].z;
    const double e2x = (double)v[2].x - (double)v[0].x, e2y = (double)v[2].y - (double)v[0].y,
                 e2z = (double)v[2].z - (double)v[0].z;
    const double cx = e1y * e2z - e1z * e2y, cy = e1z * e2x - e1x * e2z, cz = e1x * e2y - e1y * e2x;
    const double cc = (cx * cx + cy * cy) + cz * cz;
    const double l1 = (e1x * e1x + e1y * e1y) + e1z * e1z, l2 = (e2x * e2x + e2y * e2y) + e2z * e2z;
    if (cc <= DEGENERATE_SINE_SQUARED * (l1 * l2)) return true;
    const Vec3 n = vec3_cross(vec3_sub(v[1], v[0]), vec3_sub(v[2], v[0]));
    return (n.y * n.y + n.x * n.x) + n.z * n.z < NORMALIZE_MIN;
}

// Fills `out` for triangle t (0 <= t < triangle count) of a current mesh locked with mesh_lock. Corners
// are read fresh; planes come from the cache when entry t is valid, else are computed and cached.
void mesh_get_triangle_data(MeshCore* mesh, KXUINT32 t, TriangleData* out);

// The same data computed from the locked geometry without touching the cache: it reads the mesh only,
// so threads may call it at once on a mesh that stays locked (by whoever runs them) throughout.
void mesh_compute_triangle_data(const MeshCore* mesh, KXUINT32 t, TriangleData* out);

// The planes of the triangle whose corners `out->vertices` holds, computed as for the cache.
void triangle_data_compute_planes(TriangleData* out);

// Whether cache entry t is valid (bit t mod 32 of word t / 32, within the words in use).
bool mesh_triangle_cache_valid(const MeshCore* mesh, KXUINT32 t);

}  // namespace meshcoll
