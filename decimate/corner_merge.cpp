// LSD radix sort of the used vertices by order-preserving integer keys of their three floats, then one
// walk that numbers the runs of equal keys. Without NaN and -0.0, two floats compare equal exactly when
// their bits are equal, so the sorted distinct rows and the index of each corner's row do not depend on
// how equal rows are ordered among themselves.
#include "decimate/corner_merge.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/alloc.hpp"

namespace meshcoll {

namespace {

struct MergeKey {
    uint32_t word[3];  // keys of x, y, z
    int32_t vertex;
};

const int DIGIT_BITS = 11;
const uint32_t DIGIT_RANGE = 1u << DIGIT_BITS;
const int DIGITS_PER_WORD = 3;  // 11 + 11 + 10 bits
const int DIGIT_PASSES = 3 * DIGITS_PER_WORD;

}  // namespace

// Unsigned order of the keys is the float order: negative floats have their bits inverted, the
// others their sign bit set. Valid for every float but NaN (and it orders -0.0 before +0.0).
static inline uint32_t float_order_key(uint32_t bits) {
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// With denormal inputs read as zero (a flag of the floating-point environment that some libraries
// set), float comparison takes them for zeros of either sign; the keys would keep them apart.
static bool denormals_compare_as_zero() {
    volatile float smallest = std::numeric_limits<float>::denorm_min();
    return smallest == 0.0f;
}

static inline bool float_bits_supported(uint32_t bits, bool denormals_as_zero) {
    const uint32_t magnitude = bits & 0x7FFFFFFFu;
    const bool nan = magnitude > 0x7F800000u;
    const bool negative_zero = bits == 0x80000000u;
    const bool denormal = magnitude != 0 && magnitude < 0x00800000u;
    return !nan && !negative_zero && !(denormal && denormals_as_zero);
}

// Digit `pass` counted from the least significant one of z up to the most significant one of x.
static inline uint32_t key_digit(const MergeKey& k, int pass) {
    const uint32_t word = k.word[2 - pass / DIGITS_PER_WORD];
    return (word >> (DIGIT_BITS * (pass % DIGITS_PER_WORD))) & (DIGIT_RANGE - 1);
}

static inline bool keys_equal(const MergeKey& a, const MergeKey& b) {
    return a.word[0] == b.word[0] && a.word[1] == b.word[1] && a.word[2] == b.word[2];
}

// Stable sort of `count` keys; the result is in `keys` or in `spare`, whichever is returned. `counts`
// holds DIGIT_PASSES * DIGIT_RANGE entries. A pass whose digit is the same for all keys is skipped.
static MergeKey* keys_sort(MergeKey* keys, MergeKey* spare, uint32_t count, uint32_t* counts) {
    memset(counts, 0, sizeof(uint32_t) * DIGIT_PASSES * DIGIT_RANGE);
    for (uint32_t i = 0; i < count; ++i)
        for (int p = 0; p < DIGIT_PASSES; ++p) ++counts[p * DIGIT_RANGE + key_digit(keys[i], p)];
    MergeKey* from = keys;
    MergeKey* to = spare;
    for (int p = 0; p < DIGIT_PASSES; ++p) {
        uint32_t* c = counts + p * DIGIT_RANGE;
        if (c[key_digit(from[0], p)] == count) continue;
        uint32_t sum = 0;
        for (uint32_t d = 0; d < DIGIT_RANGE; ++d) {
            const uint32_t n = c[d];
            c[d] = sum;
            sum += n;
        }
        for (uint32_t i = 0; i < count; ++i) to[c[key_digit(from[i], p)]++] = from[i];
        MergeKey* t = from;
        from = to;
        to = t;
    }
    return from;
}

namespace {

// The scratch of one merge: per vertex its merged row (-1 while no corner named it), two key arrays
// of at most one key per vertex and per corner, and the digit counts.
struct MergeScratch {
    int32_t* merged;
    MergeKey* keys;
    MergeKey* spare;
    uint32_t* counts;
};

}  // namespace

static uint64_t merge_scratch_bytes(uint32_t vertex_count, uint32_t key_count) {
    return sizeof(int32_t) * (uint64_t)vertex_count + 2 * sizeof(MergeKey) * (uint64_t)key_count +
           sizeof(uint32_t) * (uint64_t)DIGIT_PASSES * DIGIT_RANGE;
}

static MergeScratch merge_scratch_layout(unsigned char* block, uint32_t vertex_count, uint32_t key_count) {
    MergeScratch s;
    s.merged = (int32_t*)block;
    s.keys = (MergeKey*)(s.merged + vertex_count);
    s.spare = s.keys + key_count;
    s.counts = (uint32_t*)(s.spare + key_count);
    return s;
}

// One key per vertex that some corner names, in the order of first naming; UNSUPPORTED for a bad
// index or a NaN or -0.0 coordinate.
static CornerMergeResult keys_collect(const float* vertices, uint32_t vertex_count, const int32_t* indices,
                                      uint32_t index_count, MergeScratch* s, uint32_t* used) {
    memset(s->merged, 0xFF, sizeof(int32_t) * (size_t)vertex_count);
    *used = 0;
    const bool daz = denormals_compare_as_zero();
    for (uint32_t i = 0; i < index_count; ++i) {
        const int32_t v = indices[i];
        if ((uint32_t)v >= vertex_count) return CORNER_MERGE_UNSUPPORTED;
        if (s->merged[v] >= 0) continue;
        s->merged[v] = 0;
        uint32_t bits[3];
        memcpy(bits, &vertices[3 * (size_t)v], sizeof bits);
        if (!float_bits_supported(bits[0], daz) || !float_bits_supported(bits[1], daz) ||
            !float_bits_supported(bits[2], daz))
            return CORNER_MERGE_UNSUPPORTED;
        MergeKey& k = s->keys[(*used)++];
        for (int c = 0; c < 3; ++c) k.word[c] = float_order_key(bits[c]);
        k.vertex = v;
    }
    return CORNER_MERGE_OK;
}

// Numbers the runs of equal keys and fills `out`, whose one block holds the inverse and then the rows.
static CornerMergeResult rows_number(const float* vertices, const int32_t* indices, uint32_t index_count,
                                     const MergeKey* sorted, uint32_t used, int32_t* merged,
                                     CornerMerge* out) {
    uint32_t distinct = 1;
    for (uint32_t i = 1; i < used; ++i) distinct += !keys_equal(sorted[i], sorted[i - 1]);
    const uint64_t bytes = sizeof(int32_t) * (uint64_t)index_count + 3 * sizeof(float) * (uint64_t)distinct;
    unsigned char* block = (unsigned char*)mem_allocate_array(bytes, 1);
    if (!block) return CORNER_MERGE_NO_MEMORY;
    int32_t* inverse = (int32_t*)block;
    float* positions = (float*)(inverse + index_count);
    int32_t row = -1;
    for (uint32_t i = 0; i < used; ++i) {
        const int32_t v = sorted[i].vertex;
        if (i == 0 || !keys_equal(sorted[i], sorted[i - 1])) {
            ++row;
            memcpy(&positions[3 * (size_t)row], &vertices[3 * (size_t)v], 3 * sizeof(float));
        }
        merged[v] = row;
    }
    for (uint32_t i = 0; i < index_count; ++i) inverse[i] = merged[indices[i]];
    out->positions = positions;
    out->inverse = inverse;
    out->distinct_count = (int32_t)distinct;
    return CORNER_MERGE_OK;
}

CornerMergeResult corner_merge(const float* vertices, int32_t vertex_count, const int32_t* indices,
                               int32_t index_count, CornerMerge* out) {
    memset(out, 0, sizeof *out);
    if (vertex_count <= 0 || index_count <= 0) return CORNER_MERGE_UNSUPPORTED;
    const uint32_t vertices_n = (uint32_t)vertex_count, corners_n = (uint32_t)index_count;
    const uint32_t keys_n = vertices_n < corners_n ? vertices_n : corners_n;
    const uint64_t scratch_bytes = merge_scratch_bytes(vertices_n, keys_n);
    ScopedAlloc scope;
    unsigned char* block = scope.allocate<unsigned char>(scratch_bytes);
    if (!block) return CORNER_MERGE_NO_MEMORY;
    MergeScratch s = merge_scratch_layout(block, vertices_n, keys_n);
    uint32_t used = 0;
    CornerMergeResult r = keys_collect(vertices, vertices_n, indices, corners_n, &s, &used);
    if (r == CORNER_MERGE_OK) {
        const MergeKey* sorted = keys_sort(s.keys, s.spare, used, s.counts);
        r = rows_number(vertices, indices, corners_n, sorted, used, s.merged, out);
    }
    return r;
}

// positions lie in the block that inverse starts.
void corner_merge_free(CornerMerge* merge) {
    mem_release(merge->inverse);
    memset(merge, 0, sizeof *merge);
}

}  // namespace meshcoll
