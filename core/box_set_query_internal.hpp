// Internals the box-set query files share: the pair queries' common start, the float order key, and
// the records and steps of the sweep that pairs two key-ordered lists.
#pragma once

#include <cstring>

#include "core/alloc.hpp"
#include "core/box_set_query.hpp"
#include "core/geometry.hpp"

namespace meshcoll {

// Common start of the pair queries: false when the global bounds are disjoint, else the overlap
// region O of the two bounds, which every box taking part must overlap.
static inline bool pair_region(const BoxSet* a, const BoxSet* b, aabb3f* o) {
    if (!aabb_overlap(a->global_bound, b->global_bound)) return false;
    *o = aabb_intersection(a->global_bound, b->global_bound);
    return true;
}

static inline bool pair_push(DynArray<IndexPair>* out, KXUINT32 first, KXUINT32 second) {
    IndexPair p;
    p.first = first;
    p.second = second;
    return dyn_array_push(out, p);
}

// Unsigned key with the order of the (non-NaN) float: -0 and +0 share one key, -inf and +inf are
// the ends.
static inline KXUINT32 real_order_key(KXREAL v) {
    v = v + 0.0f;  // -0 becomes +0
    uint32_t u;
    memcpy(&u, &v, sizeof(u));
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The band axis and its quantisation, common to both lists: (v - base) * scale, floored for a min
// and rounded up for a max, clamped to the levels. Axis 0: no band axis, every value quantises to 0.
struct SweepBand {
    int axis;  // 1 = y, 2 = z
    KXREAL base, scale;
};

// One side of a sweep: the records taking part, ascending by key.
struct SweepList {
    KXUINT32 count;
    KXUINT32 bucket_size;
    KXUINT32 bucket_count;
    SweepBand band;
    // Max keys by box index (the set's own array), or null: the max key is real_order_key(maxX).
    const KXUINT32* max_keys;
    // By position.
    KXUINT32* key;
    KXUINT32* index;
    uint16_t* slot;  // where in its bucket's band order the record is
    // In band order, bucket by bucket.
    KXREAL *min_x, *max_x, *min_y, *max_y, *min_z, *max_z;
    uint16_t* band_q;    // q_min
    uint16_t* band_off;  // position minus the bucket's first position
    // By bucket: the largest q_max - q_min, and where the band values reach each coarse step
    // (SWEEP_COARSE_SLOTS + 1 offsets, the last one the bucket's length).
    int32_t* reach;
    uint16_t* coarse;
    // Working space: one bucket's hit bitmap (all zero between buckets), boxes and sort.
    uint64_t* hits;
    aabb3f* bucket_boxes;
    KXUINT32* bucket_sort;  // 2 * SWEEP_BUCKET_MAX
};

static inline void band_box_set(SweepList* l, KXUINT32 i, const aabb3f& box) {
    l->min_x[i] = box.minX;
    l->max_x[i] = box.maxX;
    l->min_y[i] = box.minY;
    l->max_y[i] = box.maxY;
    l->min_z[i] = box.minZ;
    l->max_z[i] = box.maxZ;
}

static inline aabb3f band_box(const SweepList& l, KXUINT32 i) {
    return aabb3f{l.min_x[i], l.max_x[i], l.min_y[i], l.max_y[i], l.min_z[i], l.max_z[i]};
}

// Appends a record; its box waits in the band arrays, in position order, until sweep_list_band.
static inline void sweep_list_push(SweepList* l, KXUINT32 key, KXUINT32 index, const aabb3f& box) {
    const KXUINT32 k = l->count++;
    l->key[k] = key;
    l->index[k] = index;
    band_box_set(l, k, box);
}

// Room for two lists of up to na and nb records, held by `scope`; false when it cannot be obtained.
bool sweep_lists_alloc(ScopedAlloc* scope, SweepList* la, KXUINT32 na, const KXUINT32* max_keys_a,
                       SweepList* lb, KXUINT32 nb, const KXUINT32* max_keys_b);

// Chooses the band axis and the bucket sizes and orders both filled lists.
void sweep_prepare(SweepList* la, SweepList* lb, const aabb3f& o);

// The sweep over two lists in ascending key order: the record with the smaller key is taken (a's on
// equal keys) and paired with the other list's pending records whose key does not exceed its max key.
bool sweep_pairs(SweepList* la, SweepList* lb, DynArray<IndexPair>* out);

// The key sweep; with `exact` set, a NaN key among the boxes taking part hands the query to the
// coordinate sweep, which finds every pair, before any pair is appended.
bool find_pairs_key_sweep(const BoxSet* a, const BoxSet* b, bool exact, DynArray<IndexPair>* out);

}  // namespace meshcoll
