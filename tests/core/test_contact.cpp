/*
 * Pins the exact integer keys that contact points map to, and the merging of contact records that
 * share a key. The key test walks a table of points. The merge tests fill a fixture's source array
 * with tagged records, merge into its result array and look at what survived. Together they fix
 * one survivor per key, the shallower one winning beyond a small tolerance, in ascending signed
 * key order, with the source left as it was.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/contact.hpp"

using namespace meshcoll;

namespace {

const float kNaN = std::nanf("");
const float kInf = INFINITY;

struct KeyCase {
    const char* name;
    Vec3 p;
    int32_t key;
};

// A part that counts as 0 is not the same as a coordinate of 0: the origin gives 769, but a NaN x
// gives 768 and an infinite z gives 1. An infinite y still gives 769, because a y of 0 adds
// nothing to the key.
const KeyCase kKeyCases[] = {
    {"origin", {0, 0, 0}, 769},
    {"positive", {1, 2, 3}, 1682569},
    {"negative", {-1, -1, -1}, -567607},
    {"within one x step", {0.0005f, 0, 0}, 769},
    {"parts overlap in their bits", {0.016f, -0.001f, 0}, 769},
    {"z below", {0, 0, -1}, -545279},
    {"z above", {0, 0, 1}, 546817},
    // Beyond the 32-bit range the 64-bit truncation keeps its low 32 bits.
    {"z wraps", {0, 0, 2e6f}, 1174274049},
    {"x wraps", {5e6f, 0, 0}, 705033472},
    {"y wraps", {0, -3e6f, 0}, 440509185},
    // NaN and values beyond the 64-bit range count as 0.
    {"x NaN", {kNaN, 0, 0}, 768},
    {"z infinite", {0, 0, kInf}, 1},
    {"y minus infinity", {0, -kInf, 0}, 769},
    {"x beyond 64 bits", {1e20f, 0, 0}, 768},
    {"z beyond 64 bits", {0, 0, 1e16f}, 1},
};

TEST(ContactKey, Examples) {
    for (const KeyCase& c : kKeyCases) EXPECT_EQ(contact_key(c.p), c.key) << c.name;
}

// Builds a record whose feature1 serves as a tag, so a test can tell which source record survived.
// The memset zeroes the fields not set here.
ContactRecord record(float x, float y, float z, float depth, KXUINT32 feature1) {
    ContactRecord r;
    memset(&r, 0, sizeof(r));
    r.point = vec3_make(x, y, z);
    r.normal = vec3_make(0, 0, 1);
    r.depth = depth;
    r.feature1 = feature1;
    return r;
}

// Source and result arrays released when the test ends.
struct MergeFixture {
    DynArray<ContactRecord> source;
    DynArray<ContactRecord> result;
    MergeFixture() {
        dyn_array_init(&source, CONTACT_ARRAY_CAPACITY);
        dyn_array_init(&result, CONTACT_ARRAY_CAPACITY);
    }
    ~MergeFixture() {
        dyn_array_free(&source);
        dyn_array_free(&result);
    }
    // Both helpers return void because a failing gtest ASSERT leaves through a plain return. It
    // ends the helper only, and the test body goes on.
    void add(const ContactRecord& r) { ASSERT_TRUE(dyn_array_push(&source, r)); }
    void merge() { ASSERT_TRUE(merge_contacts(&source, &result)); }
};

TEST(MergeContacts, EmptyGivesEmptyAndClearsResult) {
    MergeFixture f;
    // A leftover record in the result shows that merging replaces earlier contents instead of
    // appending to them.
    ASSERT_TRUE(dyn_array_push(&f.result, record(0, 0, 0, 1, 0)));
    f.merge();
    EXPECT_EQ(f.result.count, 0u);
}

TEST(MergeContacts, SameKeyDifferentPointsMergeToOne) {
    MergeFixture f;
    f.add(record(0, 0, 0, 0.5f, 1));
    // This point has the same key as the origin, 769, so the key alone decides what merges, not
    // equality of the points.
    f.add(record(0.016f, -0.001f, 0, 0.5f, 2));
    f.merge();
    ASSERT_EQ(f.result.count, 1u);
}

TEST(MergeContacts, ShallowerSurvivesWhateverTheOrder) {
    const float orders[2][2] = {{0.5f, 0.3f}, {0.3f, 0.5f}};
    for (const auto& depths : orders) {
        MergeFixture f;
        f.add(record(1, 1, 1, depths[0], 1));
        f.add(record(1, 1, 1, depths[1], 2));
        f.merge();
        ASSERT_EQ(f.result.count, 1u);
        EXPECT_EQ(f.result.data[0].depth, 0.3f);
        // The whole record is copied, not only the depth.
        EXPECT_EQ(f.result.data[0].feature1, depths[0] == 0.3f ? 1u : 2u);
    }
}

TEST(MergeContacts, DepthsWithinToleranceKeepTheFirstInSortedOrder) {
    // Two equal keys: the quicksort keeps [0, 2) as it is, so sorted order is source order.
    const float orders[2][2] = {{0.3f, 0.300005f}, {0.300005f, 0.3f}};
    for (const auto& depths : orders) {
        MergeFixture f;
        f.add(record(1, 1, 1, depths[0], 1));
        f.add(record(1, 1, 1, depths[1], 2));
        f.merge();
        ASSERT_EQ(f.result.count, 1u);
        // The depths differ by about 5e-6, under the margin, so tag 1 stays in both runs, even in
        // the second, where the later record is slightly shallower.
        EXPECT_EQ(f.result.data[0].feature1, 1u);
        EXPECT_EQ(f.result.data[0].depth, depths[0]);
    }
}

TEST(MergeContacts, SurvivorIsReplacedOnlyBeyondTheMargin) {
    // Survivor 0.5; 0.49999 is within 1e-5 and stays out; 0.4 replaces; 0.399995 stays out again.
    MergeFixture f;
    // Each depth is measured against the current survivor, not the first one: 0.399995 is far
    // below 0.5 but only 5e-6 below 0.4. The tag is the source position, so the expected 2 names
    // the 0.4 record.
    const float depths[] = {0.5f, 0.49999f, 0.4f, 0.399995f};
    for (KXUINT32 i = 0; i < 4; ++i) f.add(record(2, 0, 0, depths[i], i));
    f.merge();
    ASSERT_EQ(f.result.count, 1u);
    EXPECT_EQ(f.result.data[0].depth, 0.4f);
    EXPECT_EQ(f.result.data[0].feature1, 2u);
}

TEST(MergeContacts, AscendingSignedKeyOrder) {
    MergeFixture f;
    f.add(record(0, 0, 1, 0.1f, 0));     // key 546817
    f.add(record(3, 0, 0, 0.1f, 1));     // key 3769
    f.add(record(0, 0, -1, 0.1f, 2));    // key -545279
    f.add(record(-1, -1, -1, 0.1f, 3));  // key -567607
    f.add(record(0, 0, 1, 0.2f, 4));     // duplicate of the first, deeper
    f.merge();
    ASSERT_EQ(f.result.count, 4u);
    // Tags in ascending key order. Comparing the keys as unsigned would put the negative ones last
    // and give 1, 0, 3, 2. Tag 4 is absent because its depth of 0.2 loses to the 0.1 of tag 0.
    const KXUINT32 expected[] = {3, 2, 1, 0};
    for (KXUINT32 i = 0; i < 4; ++i) EXPECT_EQ(f.result.data[i].feature1, expected[i]) << i;
    for (KXUINT32 i = 1; i < 4; ++i)
        EXPECT_LT(contact_key(f.result.data[i - 1].point), contact_key(f.result.data[i].point));
}

TEST(MergeContacts, ManyRecordsOneSurvivorPerKeyAndSourceUntouched) {
    MergeFixture f;
    // 37 and 11 share no factor, so the first 407 records already pair every x with every depth.
    // Each key therefore has a record of depth 0, for example i = 297 for x = 1.
    for (KXUINT32 i = 0; i < 1000; ++i) f.add(record((float)(i % 37), 0, 0, (float)(i % 11), i));
    f.merge();
    ASSERT_EQ(f.result.count, 37u);
    for (KXUINT32 i = 0; i < f.result.count; ++i) {
        EXPECT_EQ(f.result.data[i].depth, 0.0f);
        if (i > 0) {
            EXPECT_LT(contact_key(f.result.data[i - 1].point), contact_key(f.result.data[i].point));
        }
    }
    // The tags still run in source order, so the sorting by key did not reorder the caller's
    // array.
    for (KXUINT32 i = 0; i < 1000; ++i) ASSERT_EQ(f.source.data[i].feature1, i);
}

}  // namespace
