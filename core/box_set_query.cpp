#include "core/box_set_query.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/sort.hpp"

namespace meshcoll {

// Common start of the pair queries: false when the global bounds are disjoint, else the overlap
// region O of the two bounds, which every box taking part must overlap.
static bool pair_region(const BoxSet* a, const BoxSet* b, aabb3f* o) {
    const aabb3f& ga = a->global_bound;
    const aabb3f& gb = b->global_bound;
    if (!aabb_overlap(ga, gb)) return false;
    o->minX = gb.minX > ga.minX ? gb.minX : ga.minX;
    o->maxX = gb.maxX < ga.maxX ? gb.maxX : ga.maxX;
    o->minY = gb.minY > ga.minY ? gb.minY : ga.minY;
    o->maxY = gb.maxY < ga.maxY ? gb.maxY : ga.maxY;
    o->minZ = gb.minZ > ga.minZ ? gb.minZ : ga.minZ;
    o->maxZ = gb.maxZ < ga.maxZ ? gb.maxZ : ga.maxZ;
    return true;
}

static inline bool pair_push(DynArray<IndexPair>* out, KXUINT32 first, KXUINT32 second) {
    IndexPair p;
    p.first = first;
    p.second = second;
    return dyn_array_push(out, p);
}

// Room for n records, or null on failure; n is never 0 here.
static KeyedIndex* keyed_alloc(KXUINT32 n) {
    const uint64_t bytes = (uint64_t)n * sizeof(KeyedIndex);
    if (bytes > (uint64_t)SIZE_MAX) return nullptr;
    return (KeyedIndex*)malloc((size_t)bytes);
}

// The records of `sorted` whose boxes overlap o, in their sorted order.
static KXUINT32 keyed_filter(const BoxSet* s, const aabb3f& o, KeyedIndex* list) {
    KXUINT32 n = 0;
    for (KXUINT32 r = 0; r < s->count; ++r) {
        if (aabb_overlap(s->boxes[s->sorted[r].index], o)) list[n++] = s->sorted[r];
    }
    return n;
}

bool box_set_find_pairs_sorted(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    if (!a->sorted || !a->max_keys || !b->sorted || !b->max_keys) return box_set_find_pairs_brute(a, b, out);
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    KeyedIndex* la = keyed_alloc(a->count);
    KeyedIndex* lb = keyed_alloc(b->count);
    bool ok = la && lb;
    const KXUINT32 na = ok ? keyed_filter(a, o, la) : 0;
    const KXUINT32 nb = ok && na ? keyed_filter(b, o, lb) : 0;
    KXUINT32 ia = 0, ib = 0;
    while (ok && ia < na && ib < nb) {
        // On equal keys a's record goes first.
        if (la[ia].key <= lb[ib].key) {
            const KeyedIndex r = la[ia++];
            const KXUINT32 m = a->max_keys[r.index];
            const aabb3f& box = a->boxes[r.index];
            for (KXUINT32 k = ib; ok && k < nb && lb[k].key <= m; ++k) {
                if (aabb_overlap(box, b->boxes[lb[k].index])) ok = pair_push(out, r.index, lb[k].index);
            }
        } else {
            const KeyedIndex r = lb[ib++];
            const KXUINT32 m = b->max_keys[r.index];
            const aabb3f& box = b->boxes[r.index];
            for (KXUINT32 k = ia; ok && k < na && la[k].key <= m; ++k) {
                if (aabb_overlap(box, a->boxes[la[k].index])) ok = pair_push(out, la[k].index, r.index);
            }
        }
    }
    free(la);
    free(lb);
    return ok;
}

bool box_set_find_pairs_brute(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    KXUINT32* ia = (KXUINT32*)malloc((size_t)a->count * sizeof(KXUINT32));
    if (!ia) return false;
    KXUINT32 na = 0;
    for (KXUINT32 i = 0; i < a->count; ++i) {
        if (aabb_overlap(a->boxes[i], o)) ia[na++] = i;
    }
    bool ok = true;
    for (KXUINT32 j = 0; ok && na && j < b->count; ++j) {
        const aabb3f& bj = b->boxes[j];
        if (!aabb_overlap(bj, o)) continue;
        for (KXUINT32 k = 0; ok && k < na; ++k) {
            if (aabb_overlap(bj, a->boxes[ia[k]])) ok = pair_push(out, ia[k], j);
        }
    }
    free(ia);
    return ok;
}

// Unsigned key with the order of the (non-NaN) float: -0 and +0 share one key, -inf and +inf are
// the ends.
static inline KXUINT32 real_order_key(KXREAL v) {
    v = v + 0.0f;  // -0 becomes +0
    uint32_t u;
    memcpy(&u, &v, sizeof(u));
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The boxes of s overlapping o: those with ordered x extents (no NaN in minX or maxX) at the front
// keyed by minX, the others at the back of the `s->count` records. Returns the front's length,
// `*nan_start` is where the back begins.
static KXUINT32 coord_filter(const BoxSet* s, const aabb3f& o, KeyedIndex* list, KXUINT32* nan_start) {
    KXUINT32 front = 0, back = s->count;
    for (KXUINT32 i = 0; i < s->count; ++i) {
        const aabb3f& box = s->boxes[i];
        if (!aabb_overlap(box, o)) continue;
        KeyedIndex r;
        r.index = i;
        if (std::isnan(box.minX) || std::isnan(box.maxX)) {
            r.key = 0;
            list[--back] = r;
        } else {
            r.key = real_order_key(box.minX);
            list[front++] = r;
        }
    }
    *nan_start = back;
    return front;
}

static KXUINT32 keyed_index_key(const KeyedIndex& r) { return r.key; }
static KXUINT32 pair_first(const IndexPair& p) { return p.first; }
static KXUINT32 pair_second(const IndexPair& p) { return p.second; }

// Pairs of one box (index `own` of its set) with the records list[from, to) of `other`; own_first
// says whether the box belongs to the first set of the query.
static bool pair_brute(DynArray<IndexPair>* out, const aabb3f& box, KXUINT32 own, bool own_first,
                       const BoxSet* other, const KeyedIndex* list, KXUINT32 from, KXUINT32 to) {
    for (KXUINT32 k = from; k < to; ++k) {
        if (!aabb_overlap(box, other->boxes[list[k].index])) continue;
        const bool ok = own_first ? pair_push(out, own, list[k].index) : pair_push(out, list[k].index, own);
        if (!ok) return false;
    }
    return true;
}

// Sweep over minX of the ordered boxes: a record taken is paired with the other list's pending
// records whose minX does not exceed its maxX. Every x-overlapping pair has one member taken while
// the other is pending, so all pairs are found, each once. Boxes with a NaN x extent (which no x
// comparison separates) are paired with everything by brute force.
static bool coord_sweep_collect(const BoxSet* a, const BoxSet* b, const aabb3f& o, KeyedIndex* la,
                                KeyedIndex* lb, KeyedIndex* scratch, DynArray<IndexPair>* out) {
    KXUINT32 nan_a, nan_b;
    const KXUINT32 na = coord_filter(a, o, la, &nan_a);
    memcpy(scratch, la, (size_t)na * sizeof(KeyedIndex));
    radix_sort_records(scratch, la, na, keyed_index_key);
    const KXUINT32 nb = coord_filter(b, o, lb, &nan_b);
    memcpy(scratch, lb, (size_t)nb * sizeof(KeyedIndex));
    radix_sort_records(scratch, lb, nb, keyed_index_key);

    bool ok = true;
    KXUINT32 ia = 0, ib = 0;
    while (ok && ia < na && ib < nb) {
        if (la[ia].key <= lb[ib].key) {
            const aabb3f& box = a->boxes[la[ia].index];
            const KXUINT32 i = la[ia++].index;
            const KXUINT32 m = real_order_key(box.maxX);
            for (KXUINT32 k = ib; ok && k < nb && lb[k].key <= m; ++k) {
                if (aabb_overlap(box, b->boxes[lb[k].index])) ok = pair_push(out, i, lb[k].index);
            }
        } else {
            const aabb3f& box = b->boxes[lb[ib].index];
            const KXUINT32 j = lb[ib++].index;
            const KXUINT32 m = real_order_key(box.maxX);
            for (KXUINT32 k = ia; ok && k < na && la[k].key <= m; ++k) {
                if (aabb_overlap(box, a->boxes[la[k].index])) ok = pair_push(out, la[k].index, j);
            }
        }
    }
    // NaN boxes of a against all boxes of b taking part, ordered boxes of a against NaN boxes of b.
    for (KXUINT32 p = nan_a; ok && p < a->count; ++p) {
        ok = pair_brute(out, a->boxes[la[p].index], la[p].index, true, b, lb, 0, nb) &&
             pair_brute(out, a->boxes[la[p].index], la[p].index, true, b, lb, nan_b, b->count);
    }
    for (KXUINT32 p = nan_b; ok && p < b->count; ++p) {
        ok = pair_brute(out, b->boxes[lb[p].index], lb[p].index, false, a, la, 0, na);
    }
    return ok;
}

bool box_set_find_pairs_coord_sweep(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    KeyedIndex* la = keyed_alloc(a->count);
    KeyedIndex* lb = keyed_alloc(b->count);
    KeyedIndex* scratch = keyed_alloc(a->count > b->count ? a->count : b->count);
    bool ok = la && lb && scratch && coord_sweep_collect(a, b, o, la, lb, scratch, out);
    free(la);
    free(lb);
    free(scratch);
    if (!ok || out->count < 2) return ok;
    // Into the brute-force order: stable by first, then stable by second.
    IndexPair* temp = (IndexPair*)malloc((size_t)out->count * sizeof(IndexPair));
    if (!temp) return false;
    radix_sort_records(out->data, temp, out->count, pair_first);
    radix_sort_records(temp, out->data, out->count, pair_second);
    free(temp);
    return true;
}

// Keys keep their order (and the sweep finds every pair) only for coordinates whose scaled parts
// lie in the 16-bit range; tested in KXREAL as the keys are computed, so no conversion is needed.
static bool bound_in_key_range(const aabb3f& g) {
    const KXREAL c[6] = {g.minX, g.maxX, g.minY, g.maxY, g.minZ, g.maxZ};
    for (KXREAL v : c) {
        if (!std::isfinite(v)) return false;
    }
    const KXREAL lo = (KXREAL)KEY_PART_MIN, hi = (KXREAL)KEY_PART_MAX;
    const KXREAL parts[4] = {std::trunc(g.minX * KEY_SCALE), std::trunc(g.minZ * KEY_SCALE),
                             ceilf(g.maxX * KEY_SCALE), ceilf(g.maxZ * KEY_SCALE)};
    for (KXREAL p : parts) {
        if (!(p >= lo && p <= hi)) return false;
    }
    return true;
}

bool box_set_find_pairs(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    if (!a->sorted || !b->sorted) return box_set_find_pairs_brute(a, b, out);
    if (bound_in_key_range(a->global_bound) && bound_in_key_range(b->global_bound)) {
        return box_set_find_pairs_sorted(a, b, out);
    }
    return box_set_find_pairs_coord_sweep(a, b, out);
}

bool box_set_query_box(const aabb3f& query, const BoxSet* set, DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    if (!aabb_overlap(set->global_bound, query)) return true;
    for (KXUINT32 i = 0; i < set->count; ++i) {
        if (aabb_overlap(set->boxes[i], query) && !dyn_array_push(out, i)) return false;
    }
    return true;
}

// One axis of the slab test; false when the segment misses the box on this axis.
static inline bool ray_slab(KXREAL bmin, KXREAL bmax, KXREAL o, KXREAL d, KXREAL* t_near, KXREAL* t_far) {
    if (-RAY_PARALLEL_EPSILON < d && d < RAY_PARALLEL_EPSILON) return !(bmin > o || o > bmax);
    KXREAL t1 = (bmin - o) / d;
    KXREAL t2 = (bmax - o) / d;
    if (t1 > t2) {
        const KXREAL t = t1;
        t1 = t2;
        t2 = t;
    }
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

bool box_set_query_ray(const Vec3& origin, const Vec3& direction, KXREAL tmax, const BoxSet* set,
                       DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    if (!ray_hits_box(set->global_bound, origin, direction, tmax)) return true;
    for (KXUINT32 i = 0; i < set->count; ++i) {
        if (ray_hits_box(set->boxes[i], origin, direction, tmax) && !dyn_array_push(out, i)) return false;
    }
    return true;
}

}  // namespace meshcoll
