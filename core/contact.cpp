/*
 * Merges contacts by sorting small key and index pairs, then walking each run of equal keys and
 * keeping one record per run.
 */
#include "core/contact.hpp"

#include "core/sort.hpp"

namespace meshcoll {

namespace {

// The merge sorts these 8-byte pairs instead of whole records.
struct ContactKeyIndex {
    int32_t key;
    KXUINT32 index;
};

}  // namespace

// Point (0.5, 0.25, 0.1) gives x 501, y -333 and z 216, so the key is (216 * 16 + 333) * 16 + 501
// = 61125.
int32_t contact_key(const Vec3& p) {
    int32_t z = real_trunc_i32_wrap(2133.0f * p.z + 3.0f);
    int32_t y = real_trunc_i32_wrap(-1333.0f * p.y);
    int32_t x = real_trunc_i32_wrap(1000.0f * p.x + 1.0f);
    // Unsigned arithmetic wraps without undefined behaviour; the cast back is two's complement.
    uint32_t key = ((uint32_t)z * 16u - (uint32_t)y) * 16u + (uint32_t)x;
    return (int32_t)key;
}

bool merge_contacts(const DynArray<ContactRecord>* source, DynArray<ContactRecord>* result) {
    // Clearing comes before the count is read, so `source` and `result` must be different arrays.
    dyn_array_clear(result);
    KXUINT32 n = source->count;
    if (n == 0) return true;
    ScopedAlloc scope;
    ContactKeyIndex* pairs = scope.allocate<ContactKeyIndex>(n);
    if (!pairs) return false;
    for (KXUINT32 i = 0; i < n; ++i) {
        pairs[i].key = contact_key(source->data[i].point);
        pairs[i].index = i;
    }
    quicksort_records(pairs, n, [](const ContactKeyIndex& p) { return p.key; });

    ContactRecord* survivor = nullptr;
    for (KXUINT32 i = 0; i < n; ++i) {
        const ContactRecord& rec = source->data[pairs[i].index];
        // Testing i == 0 first keeps pairs[i - 1] in range and sets `survivor` before the other
        // branch reads it.
        if (i == 0 || pairs[i].key != pairs[i - 1].key) {
            if (!dyn_array_push(result, rec)) return false;
            // Taken anew after each push, since growth may move the records.
            survivor = &result->data[result->count - 1];
        } else if (survivor->depth > rec.depth + CONTACT_MERGE_EPSILON) {
            *survivor = rec;
        }
    }
    return true;
}

}  // namespace meshcoll
