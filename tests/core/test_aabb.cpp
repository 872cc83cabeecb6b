/*
 * Checks the overlap test of two boxes and the truncation of floats to integers. The overlap cases
 * sit in a table that one test walks in both argument orders; the conversions are single
 * expectations. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/types.hpp"

using namespace meshcoll;

namespace {

// Arguments alternate minimum and maximum for x, y and z: box(0, 1, 2, 3, 0, 1) spans y from 2 to
// 3.
aabb3f box(float a, float b, float c, float d, float e, float f) { return aabb3f{a, b, c, d, e, f}; }

struct OverlapCase {
    const char* name;
    aabb3f a, b;
    bool overlap;
};

const float kNaN = std::nanf("");

const OverlapCase kOverlapCases[] = {
    {"same", box(0, 1, 0, 1, 0, 1), box(0, 1, 0, 1, 0, 1), true},
    {"touch corner", box(0, 1, 0, 1, 0, 1), box(1, 2, 1, 2, 1, 2), true},
    {"touch face x", box(0, 1, 0, 1, 0, 1), box(1, 2, 0, 1, 0, 1), true},
    {"gap x", box(0, 1, 0, 1, 0, 1), box(1.0001f, 2, 0, 1, 0, 1), false},
    {"gap y", box(0, 1, 0, 1, 0, 1), box(0, 1, 1.0001f, 2, 0, 1), false},
    {"gap z", box(0, 1, 0, 1, 0, 1), box(0, 1, 0, 1, 1.0001f, 2), false},
    {"gap below x", box(0, 1, 0, 1, 0, 1), box(-2, -0.0001f, 0, 1, 0, 1), false},
    {"contained", box(0, 10, 0, 10, 0, 10), box(2, 3, 2, 3, 2, 3), true},
    {"nan never separates", box(kNaN, kNaN, 0, 1, 0, 1), box(5, 6, 0, 1, 0, 1), true},
    {"nan on other side", box(0, 1, 0, 1, 0, 1), box(0, 1, kNaN, 9, 0, 1), true},
    {"nan does not hide gap on other axis", box(kNaN, kNaN, 0, 1, 0, 1), box(0, 1, 2, 3, 0, 1), false},
    {"empty box overlaps nothing finite", aabb_empty(), box(0, 1, 0, 1, 0, 1), false},
};

TEST(AabbOverlap, Table) {
    for (const OverlapCase& c : kOverlapCases) {
        EXPECT_EQ(aabb_overlap(c.a, c.b), c.overlap) << c.name;
        // Overlap must be symmetric, also where only one of the boxes holds a NaN.
        EXPECT_EQ(aabb_overlap(c.b, c.a), c.overlap) << c.name << " (swapped)";
    }
}

TEST(RealTrunc, DefinedOutsideRange) {
    EXPECT_EQ(real_trunc_i64(-1.9f), -1);
    EXPECT_EQ(real_trunc_i64(1.9f), 1);
    EXPECT_EQ(real_trunc_i64(kNaN), 0);
    EXPECT_EQ(real_trunc_i64(INFINITY), 0);
    EXPECT_EQ(real_trunc_i64(-INFINITY), 0);
    // 1e19 is finite but above the largest signed 64-bit value, about 9.22e18, so it gives 0 like
    // the infinities.
    EXPECT_EQ(real_trunc_i64(1e19f), 0);
    // The sum is 2^32 + 8192, which a float holds exactly; keeping the low 32 bits leaves 8192.
    EXPECT_EQ(real_trunc_i32_wrap(4294967296.0f + 8192.0f), 8192);
    EXPECT_EQ(real_trunc_i32_wrap(-2147483648.0f), INT32_MIN);
}

}  // namespace
