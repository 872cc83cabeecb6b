// Box sets: a fixed number of boxes, their global bound and, for large sets, the boxes in ascending
// order of a packed x/z key for the sorted pair sweep.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

// Sets of at least this many boxes carry sort arrays from creation and are sorted on update.
static const KXUINT32 SORT_THRESHOLD = 600;
// Sets of at least this many boxes are sorted by radix sort, smaller ones by quicksort.
static const KXUINT32 RADIX_THRESHOLD = 860;
// Coordinates are multiplied by this before they are packed into keys.
static const KXREAL KEY_SCALE = 20.0f;
// Keys keep the order of (hi, lo) only while both scaled parts lie in this range.
static const int64_t KEY_PART_MIN = -32768;
static const int64_t KEY_PART_MAX = 32767;

// Packed min key of a box and the box's index; moved as one unit by the sorts.
struct KeyedIndex {
    KXUINT32 key;
    KXUINT32 index;
};

// All-zero is a valid, empty, destroyable record. May be copied as a whole; the copies then share
// the arrays and exactly one of them may release them (the others are marked borrowed).
struct BoxSet {
    KXUINT32 count;
    aabb3f global_bound;     // encloses all boxes after an update; the empty box before
    aabb3f* boxes;           // count boxes
    KXUINT32* max_keys;      // count packed max keys by box index, or null (with sorted)
    KeyedIndex* sorted;      // count records in ascending key order after a sort, or null
    unsigned char borrowed;  // nonzero: box_set_destroy leaves the arrays alone
    // The radix sort's intermediate array of count records, owned like the others; present when
    // count >= RADIX_THRESHOLD so that updating a built set never allocates and cannot fail.
    KeyedIndex* scratch;
};

// Min key: x and z times KEY_SCALE truncated toward zero. Max key: the products rounded up, so that
// for boxes overlapping in x and z each min key is at most the other's max key. Both pack as
// (hi * 65536 + lo + 0x80008000) mod 2^32; NaN or parts beyond the 64-bit range count as 0.
KXUINT32 box_min_key(const aabb3f& box);
KXUINT32 box_max_key(const aabb3f& box);

// Makes `set` a set of n empty boxes (aabb_empty()) with the empty box as bound; from SORT_THRESHOLD
// boxes on it also gets sort arrays (valid from creation), from RADIX_THRESHOLD the scratch array.
// False when storage could not be obtained: everything taken is released and the record is left
// empty and destroyable.
bool box_set_init(BoxSet* set, KXUINT32 n);

// count = 0; releases the arrays unless borrowed; marks them all absent either way.
void box_set_destroy(BoxSet* set);

// Recomputes global_bound from all boxes; a set without boxes keeps its bound.
void box_set_compute_bound(BoxSet* set);

// Recomputes the keys, sorts the records (quicksort below RADIX_THRESHOLD, radix sort from it) and
// recomputes the bound. Absent sort arrays are allocated first, and a missing scratch array is
// replaced by a temporary. False when one of these allocations failed; the set is then unchanged.
bool box_set_sort(BoxSet* set);

// What owners call after changing boxes: box_set_sort from SORT_THRESHOLD boxes on, otherwise only
// the bound. False only when box_set_sort could not allocate.
bool box_set_update(BoxSet* set);

}  // namespace meshcoll
