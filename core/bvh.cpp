#include "core/bvh.hpp"

#include "core/alloc.hpp"
#include "core/box_set.hpp"
#include "core/sort.hpp"

namespace meshcoll {

// World coordinates of the hierarchy stay below this: far from FLT_MAX, so no single-precision
// transform of a point in it overflows.
static const double BVH_WORLD_LIMIT = 1e37;

static inline void triangle_local_box(const KXREAL* v, const KXUINT32* tri, KXREAL lo[3], KXREAL hi[3]) {
    const KXREAL* p0 = v + (size_t)tri[0] * 3;
    const KXREAL* p1 = v + (size_t)tri[1] * 3;
    const KXREAL* p2 = v + (size_t)tri[2] * 3;
    for (int j = 0; j < 3; ++j) {
        KXREAL a = p0[j] < p1[j] ? p0[j] : p1[j];
        KXREAL b = p0[j] < p1[j] ? p1[j] : p0[j];
        lo[j] = a < p2[j] ? a : p2[j];
        hi[j] = b < p2[j] ? p2[j] : b;
    }
}

struct BvhBuild {
    Bvh* bvh;
    const KXREAL* vertices;
    const KXUINT32* indices;
    const KeyedIndex* sorted;  // Morton codes in order
    KXUINT32 next;
};

// Where order[lo, hi) is split: at the highest bit in which the range's Morton codes differ (the
// first code with it set), so that each child covers one half of the range's grid cell and node boxes
// do not straddle the jumps of the curve; a range of equal codes, or one of at most two leaves, is
// halved by count. Either way both sides are non-empty; a side of at most BVH_LEAF_SIZE is a leaf.
static KXUINT32 bvh_split(const KeyedIndex* sorted, KXUINT32 lo, KXUINT32 hi) {
    const KXUINT32 first = sorted[lo].key, last = sorted[hi - 1].key;
    if (first == last || hi - lo <= 2 * BVH_LEAF_SIZE) return lo + (hi - lo) / 2;
    KXUINT32 bit = 0x80000000u;
    while (!((first ^ last) & bit)) bit >>= 1;
    // The codes share every bit above `bit`: those without it come first.
    KXUINT32 l = lo + 1, h = hi - 1;
    while (l < h) {
        const KXUINT32 m = l + (h - l) / 2;
        if (sorted[m].key & bit) {
            h = m;
        } else {
            l = m + 1;
        }
    }
    return l;
}

// The node for order[lo, hi), written at the next free slot, its subtrees after it.
static KXUINT32 bvh_build_range(BvhBuild* b, KXUINT32 lo, KXUINT32 hi) {
    const KXUINT32 self = b->next++;
    BvhNode* n = &b->bvh->nodes[self];
    if (hi - lo <= BVH_LEAF_SIZE) {
        n->first = lo;
        n->count = hi - lo;
        for (int j = 0; j < 3; ++j) {
            n->lo[j] = INFINITY;
            n->hi[j] = -INFINITY;
        }
        for (KXUINT32 k = lo; k < hi; ++k) {
            KXREAL l[3], h[3];
            triangle_local_box(b->vertices, b->indices + (size_t)b->bvh->order[k] * 3, l, h);
            for (int j = 0; j < 3; ++j) {
                n->lo[j] = l[j] < n->lo[j] ? l[j] : n->lo[j];
                n->hi[j] = h[j] > n->hi[j] ? h[j] : n->hi[j];
            }
        }
        return self;
    }
    const KXUINT32 mid = bvh_split(b->sorted, lo, hi);
    bvh_build_range(b, lo, mid);
    const KXUINT32 right = bvh_build_range(b, mid, hi);
    n = &b->bvh->nodes[self];
    const BvhNode& l = b->bvh->nodes[self + 1];
    const BvhNode& r = b->bvh->nodes[right];
    for (int j = 0; j < 3; ++j) {
        n->lo[j] = l.lo[j] < r.lo[j] ? l.lo[j] : r.lo[j];
        n->hi[j] = l.hi[j] > r.hi[j] ? l.hi[j] : r.hi[j];
    }
    n->first = right;
    n->count = 0;
    return self;
}

// The number of nodes bvh_build_range makes for order[lo, hi).
static uint64_t bvh_count_range(const KeyedIndex* sorted, KXUINT32 lo, KXUINT32 hi) {
    if (hi - lo <= BVH_LEAF_SIZE) return 1;
    const KXUINT32 mid = bvh_split(sorted, lo, hi);
    return 1 + bvh_count_range(sorted, lo, mid) + bvh_count_range(sorted, mid, hi);
}

static KXUINT32 keyed_key(const KeyedIndex& r) { return r.key; }

bool bvh_build(Bvh* bvh, const KXREAL* vertices, KXUINT32 vertex_count, const KXUINT32* indices,
               KXUINT32 triangle_count) {
    memset(bvh, 0, sizeof *bvh);
    const KXUINT32 n = triangle_count;
    if (n == 0 || !vertices || !indices) return true;
    // The Morton grid spans the finite vertices (one sequential pass; unused ones only coarsen it).
    KXREAL vmin[3] = {INFINITY, INFINITY, INFINITY}, vmax[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t k = 0; k < (size_t)vertex_count * 3; k += 3) {
        for (int j = 0; j < 3; ++j) {
            const KXREAL x = vertices[k + j];
            vmin[j] = x < vmin[j] ? x : vmin[j];  // false for NaN
            vmax[j] = x > vmax[j] ? x : vmax[j];
        }
    }
    double scale[3], base[3];
    for (int j = 0; j < 3; ++j) {
        const bool finite = std::isfinite(vmin[j]) && std::isfinite(vmax[j]);
        const double extent = finite ? (double)vmax[j] - (double)vmin[j] : 0.0;
        base[j] = finite ? (double)vmin[j] : 0.0;
        scale[j] = extent > 0.0 ? 1023.0 / extent : 0.0;
    }
    KeyedIndex* keys = (KeyedIndex*)mem_allocate((size_t)n * sizeof(KeyedIndex));
    KeyedIndex* sorted = (KeyedIndex*)mem_allocate((size_t)n * sizeof(KeyedIndex));
    bvh->order = (KXUINT32*)mem_allocate((size_t)n * sizeof(KXUINT32));
    bool usable = keys && sorted && bvh->order;
    if (!usable) {
        mem_release(keys);
        mem_release(sorted);
        bvh_destroy(bvh);
        return false;
    }
    for (KXUINT32 t = 0; t < n && usable; ++t) {
        const KXUINT32* tri = indices + (size_t)t * 3;
        if (tri[0] >= vertex_count || tri[1] >= vertex_count || tri[2] >= vertex_count) {
            usable = false;
            break;
        }
        // Each coordinate: a NaN would slip through the box's comparisons.
        for (int k = 0; k < 3; ++k) {
            const KXREAL* p = vertices + (size_t)tri[k] * 3;
            usable &= std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
        }
        if (!usable) break;
        KXREAL lo[3], hi[3];
        triangle_local_box(vertices, tri, lo, hi);
        KXUINT32 code = 0;
        for (int j = 0; j < 3; ++j) {
            double q = ((double)lo[j] * 0.5 + (double)hi[j] * 0.5 - base[j]) * scale[j];
            q = !(q > 0.0) ? 0.0 : q > 1023.0 ? 1023.0 : q;  // a NaN never reaches the conversion
            code |= morton_spread((KXUINT32)q) << j;
        }
        keys[t].key = code;
        keys[t].index = t;
    }
    if (!usable) {  // no hierarchy: the scans serve this mesh
        mem_release(keys);
        mem_release(sorted);
        bvh_destroy(bvh);
        return true;
    }
    radix_sort_records(keys, sorted, n, keyed_key);
    mem_release(keys);
    // At most 2n - 1 nodes (every leaf holds a triangle), so the count fits.
    const uint64_t node_count = bvh_count_range(sorted, 0, n);
    bvh->nodes = (BvhNode*)mem_allocate_array(node_count, sizeof(BvhNode));
    if (!bvh->nodes) {
        mem_release(sorted);
        bvh_destroy(bvh);
        return false;
    }
    for (KXUINT32 t = 0; t < n; ++t) bvh->order[t] = sorted[t].index;
    BvhBuild b = {bvh, vertices, indices, sorted, 0};
    bvh_build_range(&b, 0, n);
    mem_release(sorted);
    bvh->node_count = (KXUINT32)node_count;
    bvh->triangle_count = n;
    bvh->usable = true;
    return true;
}

void bvh_destroy(Bvh* bvh) {
    mem_release(bvh->nodes);
    mem_release(bvh->order);
    memset(bvh, 0, sizeof *bvh);
}

bool bvh_placement_make(const Bvh* bvh, const KXREAL* matrix16, BvhPlacement* p) {
    p->usable = false;
    if (!bvh->usable || !bvh->node_count) return false;
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < 4; ++j) {
            const KXREAL v = matrix16[4 * r + j];
            if (!std::isfinite(v)) return false;
            p->m[4 * r + j] = (double)v;
            p->abs_m[4 * r + j] = fabs((double)v);
        }
    }
    const BvhNode& root = bvh->nodes[0];
    const BvhWorldBox w = bvh_world_box(*p, root.lo, root.hi);
    for (int r = 0; r < 3; ++r) {
        if (!(w.lo[r] > -BVH_WORLD_LIMIT && w.hi[r] < BVH_WORLD_LIMIT)) return false;
    }
    p->usable = true;
    return true;
}

// The next float below (above) f, for finite f: one step of the bit pattern, zero to the smallest
// subnormal of the other sign.
static inline KXREAL real_step(KXREAL f, bool up) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    if ((u & 0x7FFFFFFFu) == 0) {
        u = up ? 1u : 0x80000001u;
    } else if ((u >> 31) == (up ? 0u : 1u)) {
        ++u;  // away from zero
    } else {
        --u;  // toward zero
    }
    memcpy(&f, &u, sizeof f);
    return f;
}

static inline KXREAL real_down(double v) {
    KXREAL f = (KXREAL)v;
    return (double)f > v ? real_step(f, false) : f;
}

static inline KXREAL real_up(double v) {
    KXREAL f = (KXREAL)v;
    return (double)f < v ? real_step(f, true) : f;
}

aabb3f bvh_world_box_outward(const BvhWorldBox& w) {
    aabb3f b;
    b.minX = real_down(w.lo[0]);
    b.maxX = real_up(w.hi[0]);
    b.minY = real_down(w.lo[1]);
    b.maxY = real_up(w.hi[1]);
    b.minZ = real_down(w.lo[2]);
    b.maxZ = real_up(w.hi[2]);
    return b;
}

}  // namespace meshcoll
