// Pair search: the dispatch between the sweeps and the brute-force nested loops.
#include <cmath>
#include <cstdlib>

#include "core/box_set_query_internal.hpp"

namespace meshcoll {

// Keys keep their order (and the sweep finds every pair) only for coordinates whose scaled parts
// lie in the 16-bit range; tested in KXREAL as the keys are computed, so no conversion is needed.
bool box_bound_in_key_range(const aabb3f& g) {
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
    if (a->max_keys && b->max_keys && box_bound_in_key_range(a->global_bound) &&
        box_bound_in_key_range(b->global_bound)) {
        return find_pairs_key_sweep(a, b, true, out);
    }
    return box_set_find_pairs_coord_sweep(a, b, out);
}

bool box_set_find_pairs_brute(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    ScopedAlloc scope;
    KXUINT32* ia = scope.allocate<KXUINT32>(a->count);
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
    return ok;
}

}  // namespace meshcoll
