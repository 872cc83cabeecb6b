// Bounding-volume hierarchy over the triangle boxes of a mesh in its own (untransformed) frame:
// triangles in Morton order of their box centres, ranges halved down to leaves of BVH_LEAF_SIZE,
// node boxes the unions of their triangles' boxes. Queries map node boxes into the world frame by
// interval arithmetic in double with a rounding margin, so they find a superset of the triangles
// whose world boxes (as mesh_update computes them in single precision) meet the query; the callers
// test those candidates exactly and put them in the order the box-set queries give.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

static const KXUINT32 BVH_LEAF_SIZE = 4;
// Deeper than any tree: a path splits at most 30 times at a bit of the Morton codes and 32 times a
// range of equal codes, and a walk holds at most one entry more than the depth.
static const int BVH_STACK_SIZE = 64;

// Spreads the low 10 bits of x to every third bit (one axis of a 30-bit Morton code).
static inline KXUINT32 morton_spread(KXUINT32 x) {
    x &= 0x3FFu;
    x = (x | (x << 16)) & 0x030000FFu;
    x = (x | (x << 8)) & 0x0300F00Fu;
    x = (x | (x << 4)) & 0x030C30C3u;
    x = (x | (x << 2)) & 0x09249249u;
    return x;
}

// 32 bytes. Inner node: its left child follows it, `first` is the right child, `count` is 0.
// Leaf: triangles order[first .. first + count).
struct BvhNode {
    KXREAL lo[3], hi[3];
    KXUINT32 first;
    KXUINT32 count;
};

// All-zero: no hierarchy (usable false), destroyable.
struct Bvh {
    BvhNode* nodes;
    KXUINT32 node_count;
    KXUINT32* order;  // triangle indices, leaf by leaf
    KXUINT32 triangle_count;
    // Built, and every triangle's own-frame box finite: only then do queries use the hierarchy
    // (a NaN or infinite coordinate gives world boxes that overlap everything or nothing, which the
    // scans handle as they always did).
    bool usable;
};

// Builds the hierarchy over triangles of packed (x, y, z) vertices and three indices each. A mesh
// with an index outside [0, vertex_count) or a non-finite coordinate in a triangle gets none
// (usable false) and true is returned. False only when an allocation failed; `bvh` is then empty.
bool bvh_build(Bvh* bvh, const KXREAL* vertices, KXUINT32 vertex_count, const KXUINT32* indices,
               KXUINT32 triangle_count);
void bvh_destroy(Bvh* bvh);

// The affine map of a matrix (rows 0 to 2) in double, and the absolute values of its entries, for
// mapping node boxes into the world.
struct BvhPlacement {
    double m[12];
    double abs_m[12];
    bool usable;
};

// False (placement unusable) when an entry is not finite or world coordinates of the hierarchy's
// boxes could come near the float range, where single-precision transforms overflow.
bool bvh_placement_make(const Bvh* bvh, const KXREAL* matrix16, BvhPlacement* placement);

// The world interval of a node box (centre c, half extent e: row r maps to t + m.c +- |m|.e),
// enlarged by a bound on the rounding of the single-precision transform ((a*x + b*y) + c*z) + t of
// any point in it: relative 1e-6 of the summed magnitudes |m|.(|c| + e) + |t|, four times the worst
// case, plus an absolute term for underflow. Every world box of a triangle below the node lies inside.
struct BvhWorldBox {
    double lo[3], hi[3];
};

static inline BvhWorldBox bvh_world_box(const BvhPlacement& p, const KXREAL lo[3], const KXREAL hi[3]) {
    double c[3], e[3], ac[3];
    for (int j = 0; j < 3; ++j) {
        c[j] = ((double)lo[j] + (double)hi[j]) * 0.5;
        e[j] = ((double)hi[j] - (double)lo[j]) * 0.5;
        ac[j] = fabs(c[j]) + e[j];
    }
    BvhWorldBox w;
    for (int r = 0; r < 3; ++r) {
        const double* m = p.m + 4 * r;
        const double* a = p.abs_m + 4 * r;
        const double centre = m[3] + m[0] * c[0] + m[1] * c[1] + m[2] * c[2];
        const double half = a[0] * e[0] + a[1] * e[1] + a[2] * e[2];
        const double mag = a[3] + a[0] * ac[0] + a[1] * ac[1] + a[2] * ac[2];
        const double reach = half + mag * 1e-6 + 1e-36;
        w.lo[r] = centre - reach;
        w.hi[r] = centre + reach;
    }
    return w;
}

// aabb_overlap's rejection on the world box: a NaN in q never rejects.
static inline bool bvh_world_box_misses(const BvhWorldBox& w, const aabb3f& q) {
    return w.lo[0] > (double)q.maxX || (double)q.minX > w.hi[0] || w.lo[1] > (double)q.maxY ||
           (double)q.minY > w.hi[1] || w.lo[2] > (double)q.maxZ || (double)q.minZ > w.hi[2];
}

// The world box as a float box containing it (bounds rounded outward).
aabb3f bvh_world_box_outward(const BvhWorldBox& w);

static inline bool bvh_world_boxes_disjoint(const BvhWorldBox& a, const BvhWorldBox& b) {
    for (int r = 0; r < 3; ++r) {
        if (a.lo[r] > b.hi[r] || b.lo[r] > a.hi[r]) return true;
    }
    return false;
}

// As bvh_visit, with reject(node index, node) deciding on each node's box as the caller has it.
template <typename Reject, typename Leaf>
static inline bool bvh_visit_nodes(const Bvh* bvh, Reject reject, Leaf leaf) {
    if (!bvh->node_count) return true;
    KXUINT32 stack[BVH_STACK_SIZE];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const KXUINT32 index = stack[--depth];
        const BvhNode& n = bvh->nodes[index];
        if (reject(index, n)) continue;
        if (n.count) {
            if (!leaf(n)) return false;
            continue;
        }
        const KXUINT32 self = (KXUINT32)(&n - bvh->nodes);
        stack[depth++] = n.first;
        stack[depth++] = self + 1;
    }
    return true;
}

// Calls leaf(node) for every leaf whose world box is not rejected by reject(world box); stops and
// returns false as soon as leaf returns false.
template <typename Reject, typename Leaf>
static inline bool bvh_visit(const Bvh* bvh, const BvhPlacement& p, Reject reject, Leaf leaf) {
    return bvh_visit_nodes(
        bvh, [&](KXUINT32, const BvhNode& n) { return reject(bvh_world_box(p, n.lo, n.hi)); }, leaf);
}

}  // namespace meshcoll
