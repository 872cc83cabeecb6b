// Shared value types, constants and small inline helpers of the collision library.
// Plain C++17 without exceptions: nothing here allocates through operator new or throws.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.hpp"

// Preconditions the caller owns ("the mesh must be current"): checked where MESHCOLL_CHECKS is defined
// (the core tests and the sanitizer builds) or NDEBUG is not, compiled out of release builds. A failed
// check is a bug of the caller: it names the condition and aborts.
#if defined(MESHCOLL_CHECKS) || !defined(NDEBUG)
#define MESHCOLL_ASSERT(cond) ((cond) ? (void)0 : meshcoll::assert_fail(#cond, __FILE__, __LINE__))
#else
#define MESHCOLL_ASSERT(cond) ((void)0)
#endif

namespace meshcoll {

[[noreturn]] static inline void assert_fail(const char* cond, const char* file, int line) {
    fprintf(stderr, "%s:%d: precondition failed: %s\n", file, line, cond);
    abort();
}

typedef float KXREAL;
typedef uint32_t KXUINT32;

// Largest finite KXREAL; the empty box uses it as its inverted extent.
static const KXREAL KXREAL_MAX_FINITE = 3.4028234663852886e+38f;

struct Vec3 {
    KXREAL x, y, z;
};

// Normal (a, b, c) and offset d: signed distance of p is n.p - d.
struct Plane {
    KXREAL a, b, c, d;
};

// Row order, translation in the last column.
struct Mat4 {
    KXREAL m[16];
};

// Min and max per axis, in this order everywhere (storage and the six-value tuples).
struct aabb3f {
    KXREAL minX, maxX, minY, maxY, minZ, maxZ;
};

// Touching boxes overlap; a NaN never separates because every comparison with it is false.
static inline bool aabb_overlap(const aabb3f& a, const aabb3f& b) {
    if (a.minX > b.maxX || b.minX > a.maxX) return false;
    if (a.minY > b.maxY || b.minY > a.maxY) return false;
    if (a.minZ > b.maxZ || b.minZ > a.maxZ) return false;
    return true;
}

static inline aabb3f aabb_empty() {
    aabb3f b;
    b.minX = b.minY = b.minZ = KXREAL_MAX_FINITE;
    b.maxX = b.maxY = b.maxZ = -KXREAL_MAX_FINITE;
    return b;
}

// Truncation toward zero to 64 bits with a defined result for what C++ leaves undefined:
// NaN and values beyond the signed 64-bit range count as 0.
static inline int64_t real_trunc_i64(KXREAL v) {
    // -2^63 and 2^63 are exact floats; the comparisons are false for NaN.
    if (!(v >= -9223372036854775808.0f && v < 9223372036854775808.0f)) return 0;
    return (int64_t)v;
}

// The low 32 bits of the 64-bit truncation, as two's complement.
static inline int32_t real_trunc_i32_wrap(KXREAL v) { return (int32_t)(uint32_t)(uint64_t)real_trunc_i64(v); }

static inline Vec3 vec3_make(KXREAL x, KXREAL y, KXREAL z) {
    Vec3 v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}
static inline Vec3 vec3_sub(const Vec3& a, const Vec3& b) {
    return vec3_make(a.x - b.x, a.y - b.y, a.z - b.z);
}
static inline Vec3 vec3_add(const Vec3& a, const Vec3& b) {
    return vec3_make(a.x + b.x, a.y + b.y, a.z + b.z);
}
static inline Vec3 vec3_scale(const Vec3& a, KXREAL s) { return vec3_make(a.x * s, a.y * s, a.z * s); }
// Left to right: (x + y) + z.
static inline KXREAL vec3_dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static inline Vec3 vec3_cross(const Vec3& u, const Vec3& v) {
    return vec3_make(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
}

// Growable contiguous array on the allocation hook. Plain data: zero-initialised means empty and
// unallocated. Growth adds 64 elements unless the array was told to grow geometrically (output
// lists whose capacity Python never sees).
template <typename T>
struct DynArray {
    T* data;
    KXUINT32 count;
    KXUINT32 capacity;
    bool geometric;
};

static const KXUINT32 DYN_ARRAY_GROWTH = 64;

// Prepares an empty array with room for `capacity` elements. False when the allocation failed
// (the array is then empty with no storage, and still safe to free).
template <typename T>
static inline bool dyn_array_init(DynArray<T>* a, KXUINT32 capacity, bool geometric = false) {
    a->count = 0;
    a->capacity = 0;
    a->geometric = geometric;
    a->data = nullptr;
    if (capacity == 0) return true;
    a->data = (T*)mem_allocate((size_t)capacity * sizeof(T));
    if (!a->data) return false;
    a->capacity = capacity;
    return true;
}

template <typename T>
static inline void dyn_array_free(DynArray<T>* a) {
    mem_release(a->data);
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
}

// Outputs are refilled from count 0 and keep their storage.
template <typename T>
static inline void dyn_array_clear(DynArray<T>* a) {
    a->count = 0;
}

// Makes room for at least `needed` elements, with the growth rule of the array.
template <typename T>
static inline bool dyn_array_reserve(DynArray<T>* a, KXUINT32 needed) {
    if (needed <= a->capacity) return true;
    uint64_t cap;
    if (a->geometric) {
        cap = (uint64_t)a->capacity * 2;
        if (cap < (uint64_t)a->capacity + DYN_ARRAY_GROWTH) cap = (uint64_t)a->capacity + DYN_ARRAY_GROWTH;
    } else {
        cap = (uint64_t)a->count + DYN_ARRAY_GROWTH;
    }
    if (cap < needed) cap = needed;
    if (cap > 0xFFFFFFFFu) cap = 0xFFFFFFFFu;
    if (cap < needed) return false;
    if (cap * sizeof(T) > SIZE_MAX) return false;
    T* fresh = (T*)mem_allocate((size_t)cap * sizeof(T));
    if (!fresh) return false;
    if (a->count) memcpy(fresh, a->data, (size_t)a->count * sizeof(T));
    mem_release(a->data);
    a->data = fresh;
    a->capacity = (KXUINT32)cap;
    return true;
}

// Appends one element; false (and the array unchanged) when the storage could not grow.
template <typename T>
static inline bool dyn_array_push(DynArray<T>* a, const T& value) {
    if (a->count == a->capacity) {
        if (a->count == 0xFFFFFFFFu) return false;
        if (!dyn_array_reserve(a, a->count + 1)) return false;
    }
    a->data[a->count++] = value;
    return true;
}

}  // namespace meshcoll
