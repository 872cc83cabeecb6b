// Small geometry shared by the core and the module: plane distance and normal, vector negation, box
// intersection and merge, each with its rule for NaN.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

// Signed distance n.p - d, the dot product summed left to right; a NaN anywhere gives NaN.
static inline KXREAL plane_distance(const Plane& pl, const Vec3& p) {
    return ((pl.a * p.x + pl.b * p.y) + pl.c * p.z) - pl.d;
}

static inline Vec3 plane_normal(const Plane& pl) { return vec3_make(pl.a, pl.b, pl.c); }

// Flips the sign of each component, NaN included.
static inline Vec3 vec3_neg(const Vec3& v) { return vec3_make(-v.x, -v.y, -v.z); }

// Per axis the larger minimum and the smaller maximum. On ties, and where either value is NaN, the
// value of `a` stands (b's is taken only when strictly tighter).
static inline aabb3f aabb_intersection(const aabb3f& a, const aabb3f& b) {
    aabb3f r;
    r.minX = b.minX > a.minX ? b.minX : a.minX;
    r.maxX = b.maxX < a.maxX ? b.maxX : a.maxX;
    r.minY = b.minY > a.minY ? b.minY : a.minY;
    r.maxY = b.maxY < a.maxY ? b.maxY : a.maxY;
    r.minZ = b.minZ > a.minZ ? b.minZ : a.minZ;
    r.maxZ = b.maxZ < a.maxZ ? b.maxZ : a.maxZ;
    return r;
}

// Per axis the smaller minimum and the larger maximum. On ties, and where either value is NaN, the
// value of `b` is taken (a's stands only when strictly wider): a NaN of `a` is replaced by b's value,
// a NaN of `b` replaces a's.
static inline aabb3f aabb_merge(const aabb3f& a, const aabb3f& b) {
    aabb3f r;
    r.minX = a.minX < b.minX ? a.minX : b.minX;
    r.maxX = a.maxX > b.maxX ? a.maxX : b.maxX;
    r.minY = a.minY < b.minY ? a.minY : b.minY;
    r.maxY = a.maxY > b.maxY ? a.maxY : b.maxY;
    r.minZ = a.minZ < b.minZ ? a.minZ : b.minZ;
    r.maxZ = a.maxZ > b.maxZ ? a.maxZ : b.maxZ;
    return r;
}

}  // namespace meshcoll
