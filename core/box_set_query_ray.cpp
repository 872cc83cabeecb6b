// Ray query: a slab test per box, after a division-free cull by precomputed per-axis thresholds.
#include <cmath>
#include <cstring>

#include "core/box_set_query_internal.hpp"

namespace meshcoll {

// One axis of the slab test; false when the segment misses the box on this axis. The far distance
// grows by RAY_SLAB_WIDENING of itself, twice the bound on the relative rounding error of the slab
// arithmetic, so that a box the segment reaches at its boundary (a flat box met on an edge, where
// the distances along two axes are equal in exact arithmetic) is not dropped by rounding. An
// infinite far distance stays as it is (-infinity + infinity would be NaN, which never misses).
static inline bool ray_slab(KXREAL bmin, KXREAL bmax, KXREAL o, KXREAL d, KXREAL* t_near, KXREAL* t_far) {
    if (-RAY_PARALLEL_EPSILON < d && d < RAY_PARALLEL_EPSILON) return !(bmin > o || o > bmax);
    KXREAL t1 = (bmin - o) / d;
    KXREAL t2 = (bmax - o) / d;
    if (t1 > t2) {
        const KXREAL t = t1;
        t1 = t2;
        t2 = t;
    }
    const KXREAL widen = fabsf(t2) * RAY_SLAB_WIDENING;
    if (widen < INFINITY) t2 = t2 + widen;
    if (!(*t_near > t1)) *t_near = t1;
    if (!(t2 > *t_far)) *t_far = t2;
    return !(*t_near > *t_far);
}

static bool ray_hits_box(const aabb3f& box, const Vec3& o, const Vec3& d, KXREAL tmax) {
    KXREAL t_near = 0.0f, t_far = tmax;
    return ray_slab(box.minX, box.maxX, o.x, d.x, &t_near, &t_far) &&
           ray_slab(box.minY, box.maxY, o.y, d.y, &t_near, &t_far) &&
           ray_slab(box.minZ, box.maxZ, o.z, d.z, &t_near, &t_far);
}

bool box_ray_hits(const aabb3f& box, const Vec3& o, const Vec3& d, KXREAL tmax) {
    return ray_hits_box(box, o, d, tmax);
}

// A cheap test that rejects most boxes the slab test misses, without its divisions, and never one it
// hits. Per axis, with u and w the box's min and max times `sign`, a box is culled when
// (u >= p1 and w >= p2) or (u < q1 and w < q2); a NaN threshold culls nothing.
//  - Parallel axis: exactly the slab test's miss (min above o, or max below it).
//  - Otherwise the slab distances are f(v) = (v - o) / d, monotone in v, so the box is missed when
//    both f values exceed tmax (both values beyond the first one that does) or both lie below 0.
//    That holds while the interval is still inside [0, tmax] with no NaN in it, which is the case on
//    the first axis whenever tmax is a number >= 0 and o and d are finite, and on a later axis when
//    the box's values on the earlier axes are numbers too; otherwise the axis culls nothing. The
//    widening keeps a far distance below 0 below 0 and never moves the near one, so it holds for
//    the widened slab test as well.
struct RayCullAxis {
    KXREAL sign, p1, p2, q1, q2;
};

static inline KXREAL real_from_order_key(KXUINT32 k) {
    const uint32_t u = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
    KXREAL v;
    memcpy(&v, &u, sizeof v);
    return v;
}

// The value at the boundary of a predicate on v that is monotone along the order of the reals, false
// then true. The smallest v (above -infinity) with pred(v), given pred(+infinity).
template <typename Pred>
static KXREAL real_first_true(Pred pred) {
    KXUINT32 lo = real_order_key(-INFINITY), hi = real_order_key(INFINITY);
    while (lo < hi) {
        const KXUINT32 mid = lo + (hi - lo) / 2;
        if (pred(real_from_order_key(mid))) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return real_from_order_key(lo);
}

static RayCullAxis ray_cull_axis(KXREAL o, KXREAL d, KXREAL tmax, bool slab_ok) {
    const KXREAL none = NAN;
    if (-RAY_PARALLEL_EPSILON < d && d < RAY_PARALLEL_EPSILON) {
        // Min above o: min >= the next real above o (none above +infinity); max below o. The other
        // thresholds leave u >= p1 and w < q2 alone.
        return RayCullAxis{1.0f, o < INFINITY ? nextafterf(o, INFINITY) : none, -INFINITY, INFINITY, o};
    }
    if (!slab_ok) return RayCullAxis{1.0f, none, none, none, none};
    if (d > 0.0f) {
        const KXREAL beyond = real_first_true([=](KXREAL v) { return (v - o) / d > tmax; });
        const KXREAL ahead = real_first_true([=](KXREAL v) { return (v - o) / d >= 0.0f; });
        return RayCullAxis{1.0f, beyond, beyond, ahead, ahead};
    }
    // f decreases: culled when both values are at most the last v with f(v) > tmax, or both above
    // the last v with f(v) >= 0; in negated values, the same form as above.
    const KXREAL after_beyond = real_first_true([=](KXREAL v) { return !((v - o) / d > tmax); });
    const KXREAL after_ahead = real_first_true([=](KXREAL v) { return !((v - o) / d >= 0.0f); });
    const KXREAL beyond = nextafterf(after_beyond, -INFINITY), ahead = nextafterf(after_ahead, -INFINITY);
    return RayCullAxis{-1.0f, -beyond, -beyond, -ahead, -ahead};
}

static inline bool ray_cull_axis_test(const RayCullAxis& c, KXREAL bmin, KXREAL bmax) {
    const KXREAL u = c.sign * bmin, w = c.sign * bmax;
    return (u >= c.p1 && w >= c.p2) || (u < c.q1 && w < c.q2);
}

bool box_set_query_ray(const Vec3& origin, const Vec3& direction, KXREAL tmax, const BoxSet* set,
                       DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    if (!ray_hits_box(set->global_bound, origin, direction, tmax)) return true;
    const bool slab_ok = tmax >= 0.0f && std::isfinite(tmax) && std::isfinite(origin.x) &&
                         std::isfinite(origin.y) && std::isfinite(origin.z) && std::isfinite(direction.x) &&
                         std::isfinite(direction.y) && std::isfinite(direction.z);
    const RayCullAxis cx = ray_cull_axis(origin.x, direction.x, tmax, slab_ok);
    const RayCullAxis cy = ray_cull_axis(origin.y, direction.y, tmax, slab_ok);
    const RayCullAxis cz = ray_cull_axis(origin.z, direction.z, tmax, slab_ok);
    for (KXUINT32 i = 0; i < set->count; ++i) {
        const aabb3f& b = set->boxes[i];
        if (ray_cull_axis_test(cx, b.minX, b.maxX)) continue;
        const bool x_numbers = b.minX == b.minX && b.maxX == b.maxX;
        if (x_numbers && ray_cull_axis_test(cy, b.minY, b.maxY)) continue;
        const bool y_numbers = b.minY == b.minY && b.maxY == b.maxY;
        if (x_numbers && y_numbers && ray_cull_axis_test(cz, b.minZ, b.maxZ)) continue;
        if (ray_hits_box(b, origin, direction, tmax) && !dyn_array_push(out, i)) return false;
    }
    return true;
}

}  // namespace meshcoll
