// Reading fuzz bytes as the inputs of the core: counts, indices and reals. Reals come either as raw bit
// patterns (NaN, infinities, denormals, huge values) or as small multiples of 1/8, which make boxes and
// triangles that actually meet; a selector byte chooses per value. Past the end every read gives zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/types.hpp"

namespace meshcoll {

struct FuzzInput {
    const uint8_t* data;
    size_t size;
};

static inline uint8_t fuzz_u8(FuzzInput* in) {
    if (!in->size) return 0;
    uint8_t v = *in->data;
    ++in->data;
    --in->size;
    return v;
}

static inline uint32_t fuzz_u32(FuzzInput* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= (uint32_t)fuzz_u8(in) << (8 * i);
    return v;
}

static inline KXREAL fuzz_real(FuzzInput* in) {
    uint8_t kind = fuzz_u8(in);
    if (kind < 32) {  // one in eight: any bit pattern
        uint32_t bits = fuzz_u32(in);
        KXREAL v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }
    return (KXREAL)(int8_t)fuzz_u8(in) * 0.125f;
}

static inline Vec3 fuzz_vec3(FuzzInput* in) {
    KXREAL x = fuzz_real(in);
    KXREAL y = fuzz_real(in);
    KXREAL z = fuzz_real(in);
    return vec3_make(x, y, z);
}

static inline aabb3f fuzz_box(FuzzInput* in) {
    aabb3f b;
    KXREAL* v = &b.minX;
    for (int i = 0; i < 6; ++i) v[i] = fuzz_real(in);
    // Mostly well-formed boxes (min <= max), which is what meets; inverted ones stay possible.
    if (fuzz_u8(in) < 224) {
        if (b.maxX < b.minX) b.maxX = b.minX;
        if (b.maxY < b.minY) b.maxY = b.minY;
        if (b.maxZ < b.minZ) b.maxZ = b.minZ;
    }
    return b;
}

// A checksum of the whole input (FNV-1a). The targets take their costly paths (large sets and meshes,
// the largest differential checks) only when it falls in a slice: a mutation anywhere rerolls it, so
// the fuzzer cannot keep choosing the costly path for the mutants of a costly input, while a replayed
// input takes the same paths.
static inline uint32_t fuzz_input_hash(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

static inline bool real_finite(KXREAL v) { return v == v && v - v == 0.0f; }

static inline bool box_finite(const aabb3f& b) {
    const KXREAL* v = &b.minX;
    for (int i = 0; i < 6; ++i)
        if (!real_finite(v[i])) return false;
    return true;
}

// Stops the fuzzer with a message naming the broken property.
#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

}  // namespace meshcoll
