#include "core/box_set.hpp"

#include <cmath>
#include <cstdlib>

#include "core/geometry.hpp"
#include "core/sort.hpp"

namespace meshcoll {

// The low 32 bits of real_trunc_i64(v), which is all the packing keeps. Inside the 32-bit range the
// direct conversion gives them; the 64-bit rule handles the rest (NaN, huge values).
static inline uint32_t key_part_trunc(KXREAL v) {
    if (v > -2147483648.0f && v < 2147483648.0f) return (uint32_t)(int32_t)v;
    return (uint32_t)(uint64_t)real_trunc_i64(v);
}

// The same for ceilf(v), without the library call: inside the 32-bit range a value that is not an
// integer lies below 2^23, so its truncation converts back exactly and shows whether to round up.
static inline uint32_t key_part_ceil(KXREAL v) {
    if (v > -2147483648.0f && v < 2147483648.0f) {
        const int32_t i = (int32_t)v;
        return (uint32_t)i + ((KXREAL)i < v ? 1u : 0u);
    }
    return (uint32_t)(uint64_t)real_trunc_i64(ceilf(v));
}

// Only the low 16 bits of hi and the low 32 bits of lo survive the packing.
static inline KXUINT32 key_pack(uint32_t hi, uint32_t lo) { return hi * 65536u + lo + 0x80008000u; }

KXUINT32 box_min_key(const aabb3f& box) {
    return key_pack(key_part_trunc(box.minX * KEY_SCALE), key_part_trunc(box.minZ * KEY_SCALE));
}

KXUINT32 box_max_key(const aabb3f& box) {
    return key_pack(key_part_ceil(box.maxX * KEY_SCALE), key_part_ceil(box.maxZ * KEY_SCALE));
}

static void box_set_clear(BoxSet* set) {
    set->count = 0;
    set->global_bound = aabb_empty();
    set->boxes = nullptr;
    set->max_keys = nullptr;
    set->sorted = nullptr;
    set->borrowed = 0;
    set->scratch = nullptr;
}

static void box_set_release(BoxSet* set) {
    mem_release(set->boxes);
    mem_release(set->max_keys);
    mem_release(set->sorted);
    mem_release(set->scratch);
}

bool box_set_init(BoxSet* set, KXUINT32 n) {
    box_set_clear(set);
    if (n == 0) return true;
    // Every array is requested; the set keeps them only when all came.
    ScopedAlloc scope;
    aabb3f* boxes = scope.allocate<aabb3f>(n);
    KXUINT32* max_keys = n >= SORT_THRESHOLD ? scope.allocate<KXUINT32>(n) : nullptr;
    KeyedIndex* sorted = n >= SORT_THRESHOLD ? scope.allocate<KeyedIndex>(n) : nullptr;
    KeyedIndex* scratch = n >= RADIX_THRESHOLD ? scope.allocate<KeyedIndex>(n) : nullptr;
    if (!boxes || (n >= SORT_THRESHOLD && (!max_keys || !sorted)) || (n >= RADIX_THRESHOLD && !scratch))
        return false;
    set->boxes = scope.keep(boxes);
    set->max_keys = scope.keep(max_keys);
    set->sorted = scope.keep(sorted);
    set->scratch = scope.keep(scratch);
    set->count = n;
    // Filled boxes keep the bound determined by written boxes alone and keep every read defined.
    const aabb3f empty = aabb_empty();
    for (KXUINT32 i = 0; i < n; ++i) set->boxes[i] = empty;
    // Sorting now makes the sort arrays valid from creation; with its arrays present it cannot fail.
    if (n >= SORT_THRESHOLD) box_set_sort(set);
    return true;
}

void box_set_destroy(BoxSet* set) {
    set->count = 0;
    if (!set->borrowed) box_set_release(set);
    set->boxes = nullptr;
    set->max_keys = nullptr;
    set->sorted = nullptr;
    set->scratch = nullptr;
}

void box_set_compute_bound(BoxSet* set) {
    if (set->count == 0) return;
    aabb3f g = set->boxes[0];
    for (KXUINT32 i = 1; i < set->count; ++i) g = aabb_merge(g, set->boxes[i]);
    set->global_bound = g;
}

static KXUINT32 keyed_index_key(const KeyedIndex& r) { return r.key; }

// Keys of every box: max keys by index, {min key, index} records into `records`.
static void box_set_write_keys(BoxSet* set, KeyedIndex* records) {
    for (KXUINT32 i = 0; i < set->count; ++i) {
        set->max_keys[i] = box_max_key(set->boxes[i]);
        records[i].key = box_min_key(set->boxes[i]);
        records[i].index = i;
    }
}

bool box_set_sort(BoxSet* set) {
    const KXUINT32 n = set->count;
    if (n == 0) return true;
    // The radix sort's work space, when the set has none, lives for this call; missing key and
    // order arrays stay with the set once both exist.
    ScopedAlloc scope;
    KeyedIndex* temp = nullptr;
    if (n >= RADIX_THRESHOLD && !set->scratch) {
        temp = scope.allocate<KeyedIndex>(n);
        if (!temp) return false;
    }
    KXUINT32* keys = set->max_keys ? set->max_keys : scope.allocate<KXUINT32>(n);
    KeyedIndex* sorted = set->sorted ? set->sorted : scope.allocate<KeyedIndex>(n);
    if (!keys || !sorted) return false;
    set->max_keys = scope.keep(keys);
    set->sorted = scope.keep(sorted);
    if (n < RADIX_THRESHOLD) {
        box_set_write_keys(set, set->sorted);
        quicksort_records(set->sorted, n, keyed_index_key);
    } else {
        KeyedIndex* work = set->scratch ? set->scratch : temp;
        box_set_write_keys(set, work);
        radix_sort_records(work, set->sorted, n, keyed_index_key);
    }
    box_set_compute_bound(set);
    return true;
}

bool box_set_update(BoxSet* set) {
    if (set->count >= SORT_THRESHOLD) return box_set_sort(set);
    box_set_compute_bound(set);
    return true;
}

}  // namespace meshcoll
