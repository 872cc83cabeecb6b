// Contact records of the mesh queries, their spatial key and the merge that keeps one record per key.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

// Handles identify the colliding objects; they are copied, never dereferenced, and own nothing.
struct ContactRecord {
    Vec3 point;
    Vec3 normal;
    KXREAL depth;
    const void* handle1;
    const void* handle2;
    KXUINT32 feature1;
    KXUINT32 feature2;
};

// Room of every contact array when it is created.
static const KXUINT32 CONTACT_ARRAY_CAPACITY = 100;
// Room of the queries' candidate lists (triangle indices, triangle pairs) when they are created.
static const KXUINT32 QUERY_CANDIDATE_CAPACITY = 64;
// Depth margin below which a later duplicate does not replace the survivor of its key.
static const KXREAL CONTACT_MERGE_EPSILON = 1e-5f;

// Quantised hash of a point: 256 * trunc(2133 z + 3) + 16 * trunc(1333 y) + trunc(1000 x + 1), wrapping.
int32_t contact_key(const Vec3& point);

// Empties `result` and fills it with one record per distinct key of `source`, in ascending key order;
// within a key the first record in sorted order stands until one is shallower by more than 1e-5.
// False when storage could not be obtained (`result` then holds a partial merge; `source` is unchanged).
bool merge_contacts(const DynArray<ContactRecord>* source, DynArray<ContactRecord>* result);

}  // namespace meshcoll
