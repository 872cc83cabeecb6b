// Ray segments against the hierarchy: a slab test without divisions that never rejects a box the
// exact slab test (box_ray_hits) accepts, and the walk over every leaf the segment may reach.
#pragma once

#include "core/box_set_query.hpp"
#include "core/bvh.hpp"

namespace meshcoll {

// The segment in double: origin, reciprocal direction on the axes box_ray_hits does not treat as
// parallel, and the float origin for those it does.
struct BvhRay {
    double o[3], inv[3];
    KXREAL of[3];
    bool parallel[3];
    double tmax;
};

// Margins of the test in t: box_ray_hits rounds a slab distance twice in float (relative 2^-24 each,
// or an absolute 2^-150 below the normal range) and widens the far one by RAY_SLAB_WIDENING, while
// the double distances here carry relative errors near 2^-51; 2e-6 of the distance and an absolute
// 1e-37 cover both with room. Far distances above BVH_RAY_FAR may be infinite in float.
static const double BVH_RAY_RELATIVE = 2e-6;
static const double BVH_RAY_ABSOLUTE = 1e-37;
static const double BVH_RAY_FAR = 3e38;
// Origins up to this keep (box - origin) finite in float for boxes of the hierarchy (below 1e37), so
// the float distances are the rounded quotients the margins cover.
static const KXREAL BVH_RAY_ORIGIN_LIMIT = 1e38f;

// False when the test does not apply: a coordinate of the origin or direction not finite, the
// origin beyond BVH_RAY_ORIGIN_LIMIT, or tmax NaN.
static inline bool bvh_ray_make(BvhRay* r, const Vec3& o, const Vec3& d, KXREAL tmax) {
    const KXREAL os[3] = {o.x, o.y, o.z}, ds[3] = {d.x, d.y, d.z};
    for (int j = 0; j < 3; ++j) {
        if (!(fabsf(os[j]) < BVH_RAY_ORIGIN_LIMIT) || !std::isfinite(ds[j])) return false;
        r->o[j] = (double)os[j];
        r->of[j] = os[j];
        r->parallel[j] = -RAY_PARALLEL_EPSILON < ds[j] && ds[j] < RAY_PARALLEL_EPSILON;
        r->inv[j] = r->parallel[j] ? 0.0 : 1.0 / (double)ds[j];
    }
    r->tmax = (double)tmax;
    return tmax == tmax;
}

// True whenever box_ray_hits(b, origin, direction, tmax) is: each slab distance here is below
// (near) or above (far) the float one by the margins, so the interval here contains the float one.
// A NaN coordinate rejects nothing.
static inline bool bvh_ray_may_hit(const BvhRay& r, const aabb3f& b) {
    const KXREAL lo[3] = {b.minX, b.minY, b.minZ}, hi[3] = {b.maxX, b.maxY, b.maxZ};
    double t_near = 0.0, t_far = r.tmax;
    bool sloped = false;
    for (int j = 0; j < 3; ++j) {
        if (r.parallel[j]) {
            if (lo[j] > r.of[j] || r.of[j] > hi[j]) return false;
            continue;
        }
        double t1 = ((double)lo[j] - r.o[j]) * r.inv[j];
        double t2 = ((double)hi[j] - r.o[j]) * r.inv[j];
        if (t1 > t2) {
            const double t = t1;
            t1 = t2;
            t2 = t;
        }
        t1 = t1 - (fabs(t1) * BVH_RAY_RELATIVE + BVH_RAY_ABSOLUTE);
        t2 = t2 > BVH_RAY_FAR ? INFINITY : t2 + (fabs(t2) * BVH_RAY_RELATIVE + BVH_RAY_ABSOLUTE);
        if (t1 > t_near) t_near = t1;
        if (t2 < t_far) t_far = t2;
        sloped = true;
    }
    // As in box_ray_hits, only an axis the segment moves along compares the interval: with none, a
    // box holding the origin is hit whatever tmax is.
    return !sloped || !(t_near > t_far);
}

// Calls leaf(node) for every leaf whose node boxes from the root down pass bvh_ray_may_hit, with
// node_box(k, node) the world box of node k; stops and returns false as soon as leaf returns false.
// prefetch(k) is called for the children of each inner node that passes, before either is taken:
// the walk waits on memory more than on arithmetic, and the right child is taken only after the
// left one's subtree.
template <typename NodeBox, typename Prefetch, typename Leaf>
static inline bool bvh_ray_visit(const Bvh* bvh, const BvhRay& ray, NodeBox node_box, Prefetch prefetch,
                                 Leaf leaf) {
    if (!bvh->node_count) return true;
    KXUINT32 stack[BVH_STACK_SIZE];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const KXUINT32 k = stack[--depth];
        const BvhNode& n = bvh->nodes[k];
        if (!bvh_ray_may_hit(ray, node_box(k, n))) continue;
        if (n.count) {
            if (!leaf(n)) return false;
            continue;
        }
        prefetch(n.first);
        prefetch(k + 1);
        stack[depth++] = n.first;
        stack[depth++] = k + 1;
    }
    return true;
}

}  // namespace meshcoll
