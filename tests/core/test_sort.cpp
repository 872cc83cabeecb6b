#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/sort.hpp"

using namespace meshcoll;

namespace {

struct SignedRecord {
    int32_t key;
    KXUINT32 index;
};

int32_t signed_key(const SignedRecord& r) { return r.key; }

struct UnsignedRecord {
    KXUINT32 key;
    KXUINT32 index;
};

KXUINT32 unsigned_key(const UnsignedRecord& r) { return r.key; }

template <typename R, typename K>
std::vector<R> records_of(const std::vector<K>& keys) {
    std::vector<R> r(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) r[i] = R{keys[i], (KXUINT32)i};
    return r;
}

// Keys ascending and every index exactly once.
template <typename R>
void expect_sorted_permutation(const std::vector<R>& r, const char* what) {
    std::vector<int> seen(r.size(), 0);
    for (size_t i = 0; i < r.size(); ++i) {
        ASSERT_LT(r[i].index, r.size()) << what;
        ++seen[r[i].index];
        if (i > 0) {
            ASSERT_LE(r[i - 1].key, r[i].key) << what << " at " << i;
        }
    }
    for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(seen[i], 1) << what << " index " << i;
}

// The order of equal keys is part of the behaviour (pair and contact orders depend on it); these
// orders were traced by hand / by an independent transcription of the partition steps.
struct PinnedCase {
    std::vector<int32_t> keys;
    std::vector<KXUINT32> order;
};

TEST(QuicksortRecords, PinnedOrderOfEqualKeys) {
    const PinnedCase cases[] = {
        {{5, 5, 5, 5, 5}, {2, 1, 3, 4, 0}},
        {{3, 1, 2, 1, 3, 2, 1, 3}, {1, 6, 3, 2, 5, 4, 7, 0}},
        {{-2, 7, -2, 0, 7, -9, 0, 3, -2, 1, 7, 0}, {5, 2, 0, 8, 3, 6, 11, 9, 7, 4, 10, 1}},
        {{9, 1, 8, 2, 7, 3, 6, 4, 5, 0, 5, 5}, {9, 1, 3, 5, 7, 11, 8, 10, 6, 4, 2, 0}},
        {{1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6}},
        {{2, 1}, {1, 0}},
        {{1, 1}, {0, 1}},
    };
    for (const PinnedCase& c : cases) {
        std::vector<SignedRecord> r = records_of<SignedRecord>(c.keys);
        quicksort_records(r.data(), (KXUINT32)r.size(), signed_key);
        std::vector<KXUINT32> order;
        for (const SignedRecord& x : r) order.push_back(x.index);
        EXPECT_EQ(order, c.order);
    }
}

// Every array of up to 8 keys from {0, 1, 2}: applying the three post-swap adjustments in a row
// instead of as alternatives leaves some of these unsorted (the first is 1 2 2 0 0 0).
TEST(QuicksortRecords, AllSmallArraysSorted) {
    for (int n = 0; n <= 8; ++n) {
        int total = 1;
        for (int i = 0; i < n; ++i) total *= 3;
        for (int code = 0; code < total; ++code) {
            std::vector<int32_t> keys;
            for (int i = 0, c = code; i < n; ++i, c /= 3) keys.push_back(c % 3);
            std::vector<SignedRecord> r = records_of<SignedRecord>(keys);
            quicksort_records(r.data(), (KXUINT32)n, signed_key);
            expect_sorted_permutation(r, "small");
        }
    }
}

TEST(QuicksortRecords, RandomUnsignedKeys) {
    std::mt19937 rng(7);
    const KXUINT32 sizes[] = {3, 17, 600, 859, 5000};
    for (KXUINT32 n : sizes) {
        for (KXUINT32 spread : {4u, 1000u, 0xFFFFFFFFu}) {
            std::vector<KXUINT32> keys(n);
            for (KXUINT32& k : keys) k = spread == 0xFFFFFFFFu ? (KXUINT32)rng() : (KXUINT32)(rng() % spread);
            std::vector<UnsignedRecord> r = records_of<UnsignedRecord>(keys);
            quicksort_records(r.data(), n, unsigned_key);
            expect_sorted_permutation(r, "random");
        }
    }
}

TEST(RadixSortRecords, AscendingAndStable) {
    std::mt19937 rng(11);
    const KXUINT32 n = 5000;
    std::vector<KXUINT32> keys(n);
    // Few distinct values, spread over all three digits and the top bit.
    const KXUINT32 values[] = {0u, 1u, 0x7FFu, 0x800u, 0x3FFFFFu, 0x400000u, 0x80008000u, 0xFFFFFFFFu};
    for (KXUINT32& k : keys) k = values[rng() % 8];
    std::vector<UnsignedRecord> in = records_of<UnsignedRecord>(keys);
    std::vector<UnsignedRecord> out(n);
    radix_sort_records(in.data(), out.data(), n, unsigned_key);
    expect_sorted_permutation(out, "radix");
    for (KXUINT32 i = 1; i < n; ++i) {
        if (out[i - 1].key == out[i].key) {
            ASSERT_LT(out[i - 1].index, out[i].index) << i;
        }
    }
}

}  // namespace
