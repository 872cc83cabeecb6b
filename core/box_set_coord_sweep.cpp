// Pair search by a sweep over the boxes in ascending minX, then a radix sort into the brute-force order.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/box_set_query_internal.hpp"
#include "core/sort.hpp"

namespace meshcoll {

static KXUINT32 keyed_index_key(const KeyedIndex& r) { return r.key; }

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

// The ordered records of a coordinate list into a sweep list.
static void sweep_list_fill_coord(const BoxSet* s, const KeyedIndex* records, KXUINT32 n, SweepList* l) {
    for (KXUINT32 k = 0; k < n; ++k)
        sweep_list_push(l, records[k].key, records[k].index, s->boxes[records[k].index]);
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

    bool ok;
    {
        ScopedAlloc scope;
        SweepList sa, sb;
        if (!sweep_lists_alloc(&scope, &sa, na, nullptr, &sb, nb, nullptr)) return false;
        sweep_list_fill_coord(a, la, na, &sa);
        sweep_list_fill_coord(b, lb, nb, &sb);
        sweep_prepare(&sa, &sb, o);
        ok = sweep_pairs(&sa, &sb, out);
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

// The pairs in sweep order; the record lists are released on return, before the reordering.
static bool coord_sweep_find(const BoxSet* a, const BoxSet* b, const aabb3f& o, DynArray<IndexPair>* out) {
    ScopedAlloc scope;
    KeyedIndex* la = scope.allocate<KeyedIndex>(a->count);
    KeyedIndex* lb = scope.allocate<KeyedIndex>(b->count);
    KeyedIndex* scratch = scope.allocate<KeyedIndex>(a->count > b->count ? a->count : b->count);
    return la && lb && scratch && coord_sweep_collect(a, b, o, la, lb, scratch, out);
}

bool box_set_find_pairs_coord_sweep(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    if (!coord_sweep_find(a, b, o, out)) return false;
    if (out->count < 2) return true;
    // Into the brute-force order: stable by first, then stable by second.
    ScopedAlloc scope;
    IndexPair* temp = scope.allocate<IndexPair>(out->count);
    if (!temp) return false;
    radix_sort_records(out->data, temp, out->count, pair_first);
    radix_sort_records(temp, out->data, out->count, pair_second);
    return true;
}

}  // namespace meshcoll
