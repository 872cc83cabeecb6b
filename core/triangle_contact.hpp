// Triangle-triangle contact by polygon clipping: each triangle is clipped to the prism of the other's
// edge planes and measured against the other's face; the shallower direction is reported.
#pragma once

#include "core/geometry.hpp"
#include "core/triangle_data.hpp"
#include "core/types.hpp"

namespace meshcoll {

// Every polygon, index list and point set of the clipping has this fixed capacity.
static const KXUINT32 CLIP_MAX_POINTS = 8;
// Clipping and tie tolerance.
static const KXREAL CLIP_EPSILON = 1e-7f;
// Starting value of the deepest-depth search.
static const KXREAL DEEPEST_START = -1000.0f;

struct TriangleContact {
    KXREAL depth;
    KXUINT32 point_count;
    Vec3 normal;
    Vec3 points[CLIP_MAX_POINTS];
};

// Guard on a crossing parameter. Small excursions are legitimate (an "inside" point may lie up to
// epsilon outside its plane), but when the two distances nearly cancel the quotient can be thrown
// arbitrarily far or become NaN; such values are pinned to the nearer end of the segment.
static inline KXREAL clip_parameter_guard(KXREAL t) {
    if (t >= -1.0f && t <= 2.0f) return t;
    return t > 2.0f ? 1.0f : 0.0f;
}

// One Sutherland-Hodgman step keeping the side where m.p - e <= epsilon. `in` holds 1 to 8 points;
// writes 0 to 8 points to `out` (which must not alias `in`) and returns their number.
KXUINT32 clip_polygon(const Vec3* in, KXUINT32 in_count, const Plane& plane, Vec3* out);

// Deepest distance behind the face among `points` (starting from -1000) and, in `indices`, the points
// within epsilon of it; a strictly deeper point restarts the set. Returns the depth.
KXREAL select_deepest(const Vec3* points, KXUINT32 count, const Plane& plane, KXUINT32* indices,
                      KXUINT32* index_count);

// True when both directions find a non-negative depth and neither triangle is degenerate; `out` then
// holds the shallower direction (the first triangle's on a tie). On false `out` may be partly written.
bool triangle_triangle_contact(const TriangleData& t1, const TriangleData& t2, TriangleContact* out);

}  // namespace meshcoll
