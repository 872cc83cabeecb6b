// Candidate searches on box sets: overlapping pairs between two sets, the boxes overlapping one box,
// and the boxes a ray segment passes through. Overlap is aabb_overlap: touching boxes overlap and a
// NaN never separates. Every query sets its output's count to 0 and refills it (keeping its storage),
// reads the sets as they are (callers update them first), releases every temporary it takes, and
// returns false only when an allocation failed (the output then holds a partial result).
#pragma once

#include "core/box_set.hpp"
#include "core/types.hpp"

namespace meshcoll {

// first indexes a box of the query's first set (the receiver), second a box of the second set.
struct IndexPair {
    KXUINT32 first;
    KXUINT32 second;
};

// Direction components strictly inside (-RAY_PARALLEL_EPSILON, RAY_PARALLEL_EPSILON) count as parallel.
static const KXREAL RAY_PARALLEL_EPSILON = 1e-7f;
// Relative widening of each axis's far slab distance: 3 * 2^-23, twice the rounding bound of three
// float operations.
static const KXREAL RAY_SLAB_WIDENING = 3.5762786865234375e-07f;

// All pairs (i, j) with box i of a overlapping box j of b. The key sweep when both sets carry sort
// arrays, both global bounds lie where keys keep their order and no box has a NaN x or z coordinate
// (a NaN key breaks the order, and the bound forgets it); otherwise exactly the brute-force
// pairs in brute-force order (by second, then first): by brute force for small sets, by the
// coordinate sweep for large ones. a and b may be the same set: (i, i) and both orders are reported.
bool box_set_find_pairs(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out);

// The sweep over the sorted keys, in the order the sweep takes records (on equal keys a's first).
// Requires current sort arrays in both sets (without them it gives the brute-force result); complete
// only while both sets' coordinates lie in the key range.
bool box_set_find_pairs_sorted(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out);

// Nested loops over the boxes inside the overlap region; pairs ordered by second, then first.
bool box_set_find_pairs_brute(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out);

// The brute-force result (same pairs, same order) for any coordinates, NaN and infinities included,
// in about the time of the key sweep: a sweep over x coordinates of each set's boxes sorted by minX,
// then a sort of the pairs. Needs no sort arrays.
bool box_set_find_pairs_coord_sweep(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out);

// Ascending indices of the boxes of `set` overlapping `query`.
bool box_set_query_box(const aabb3f& query, const BoxSet* set, DynArray<KXUINT32>* out);

// The slab test of one box against the segment origin + t * direction, t in [0, tmax].
bool box_ray_hits(const aabb3f& box, const Vec3& origin, const Vec3& direction, KXREAL tmax);

// Whether keys keep their order for coordinates inside this bound (the key sweep finds every pair).
bool box_bound_in_key_range(const aabb3f& bound);

// Ascending indices of the boxes of `set` that the segment origin + t * direction, t in [0, tmax],
// passes through (slab test; direction not normalised, an interval of one point still hits; each
// axis's far distance widened by RAY_SLAB_WIDENING of itself, so boxes reached within rounding count).
bool box_set_query_ray(const Vec3& origin, const Vec3& direction, KXREAL tmax, const BoxSet* set,
                       DynArray<KXUINT32>* out);

}  // namespace meshcoll
