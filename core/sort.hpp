// The record sorts of the library: one explicit-stack quicksort (box records of mid-sized sets, the
// contact merge's (key, index) pairs) and one stable three-pass radix sort on 32-bit unsigned keys.
// Neither allocates; the radix sort works between two caller-provided arrays.
#pragma once

#include <cstdint>

#include "core/types.hpp"

namespace meshcoll {

// Ranges are pushed larger-part-first, so the depth stays below log2(n) + 1 <= 33 for any KXUINT32 n.
static const int QUICKSORT_STACK_SIZE = 64;

// In-place quicksort of a[0, n) by ascending key(record); key returns any type with <, <=, >, >=
// (unsigned box keys, signed contact keys). The order of equal keys is the one these exact steps
// produce, and callers observe it (the pair sweep's order, the contact merge), so the steps are not
// to be "improved": first-record pivot, the two-sided scan, and after each swap one of three
// alternative advances chosen by the distance left between the scan positions.
template <typename T, typename KeyOf>
static inline void quicksort_records(T* a, KXUINT32 n, KeyOf key) {
    struct Range {
        int64_t lo, hi;  // [lo, hi)
    };
    Range stack[QUICKSORT_STACK_SIZE];
    int depth = 0;
    stack[depth++] = Range{0, (int64_t)n};
    while (depth > 0) {
        --depth;
        int64_t lo = stack[depth].lo;
        int64_t hi = stack[depth].hi;
        while (hi - lo > 2) {
            const auto p = key(a[lo]);
            int64_t i = lo + 1;
            int64_t j = hi - 1;
            for (;;) {
                while (i <= j && key(a[i]) <= p) ++i;
                if (i > j) break;
                while (j >= i && key(a[j]) >= p) --j;
                if (i > j) break;
                T t = a[i];
                a[i] = a[j];
                a[j] = t;
                // Alternatives, not three tests in a row: applied in sequence they could step over a
                // record that was never compared with the pivot.
                if (j - i >= 3) {
                    ++i;
                    --j;
                } else if (j - i == 2) {
                    ++i;
                }
            }
            {
                T t = a[lo];
                a[lo] = a[j];
                a[j] = t;
            }
            const int64_t s = j;
            if (s - lo <= 1) {
                lo = s + 1;
            } else if (hi - s <= 1) {
                hi = s;
            } else if (s - lo < hi - s - 1) {
                stack[depth++] = Range{s + 1, hi};
                hi = s;
            } else {
                stack[depth++] = Range{lo, s};
                lo = s + 1;
            }
        }
        if (hi - lo == 2 && key(a[lo]) > key(a[lo + 1])) {
            T t = a[lo];
            a[lo] = a[lo + 1];
            a[lo + 1] = t;
        }
    }
}

static const int RADIX_DIGIT_VALUES = 2048;

// Stable LSD radix sort by ascending 32-bit unsigned key(record), digits of 11, 11 and 10 bits.
// Reads the n records from `in`, which it also uses as the intermediate buffer (its contents are
// clobbered), and leaves the sorted records in `out`: in -> out, out -> in, in -> out. Records with
// equal keys keep their input order.
template <typename T, typename KeyOf>
static inline void radix_sort_records(T* in, T* out, KXUINT32 n, KeyOf key) {
    KXUINT32 counts[3][RADIX_DIGIT_VALUES];
    memset(counts, 0, sizeof(counts));
    for (KXUINT32 r = 0; r < n; ++r) {
        const uint32_t k = key(in[r]);
        ++counts[0][k & 0x7FFu];
        ++counts[1][(k >> 11) & 0x7FFu];
        ++counts[2][k >> 22];
    }
    for (int d = 0; d < 3; ++d) {
        KXUINT32 start = 0;
        for (int v = 0; v < RADIX_DIGIT_VALUES; ++v) {
            const KXUINT32 c = counts[d][v];
            counts[d][v] = start;
            start += c;
        }
    }
    for (KXUINT32 r = 0; r < n; ++r) out[counts[0][key(in[r]) & 0x7FFu]++] = in[r];
    for (KXUINT32 r = 0; r < n; ++r) in[counts[1][(key(out[r]) >> 11) & 0x7FFu]++] = out[r];
    for (KXUINT32 r = 0; r < n; ++r) out[counts[2][key(in[r]) >> 22]++] = in[r];
}

}  // namespace meshcoll
