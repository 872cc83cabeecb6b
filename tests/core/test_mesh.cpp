/*
 * Exercises one mesh through its whole life: building from caller arrays, placing it with a
 * matrix, updating, locking for reading, cloning and destroying. The usual path is build,
 * optionally mesh_set_transform, then mesh_update, which recomputes the transformed vertices,
 * triangle boxes and vertex bound from the stored source vertices. Reads of locked triangles come
 * between mesh_lock and mesh_unlock, and an update must not fall inside that pair. Small hand-made
 * meshes keep the expected floats exact, so most checks use plain equality. Reference counts, lock
 * counts and live buffer counts are checked as well, so that refused or finished calls are seen to
 * leave nothing behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/mesh.hpp"
#include "tests/core/mesh_fixtures.hpp"

using namespace meshcoll;

namespace {

const float kNaN = std::nanf("");

// A strip of `t` triangles (k, k + 1, k + 2) over t + 2 vertices zig-zagging along x.
void strip(KXUINT32 t, std::vector<float>* v, std::vector<KXUINT32>* idx) {
    v->clear();
    idx->clear();
    for (KXUINT32 k = 0; k < t + 2; ++k) {
        // x grows with the vertex number, so the whole strip spans 0 to 0.5 * (t + 1): 599
        // triangles use 601 vertices and end at x = 300. All these values are exact in float,
        // which lets the bounds be compared with equality.
        v->push_back(0.5f * (float)k);
        v->push_back((float)(k % 3));
        v->push_back((k & 1) ? 1.0f : 0.0f);
    }
    for (KXUINT32 k = 0; k < t; ++k) {
        idx->push_back(k);
        idx->push_back(k + 1);
        idx->push_back(k + 2);
    }
}

std::vector<float> identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// The offsets go into entries 3, 7 and 11, the last column of a matrix stored row by row; entries
// 12 to 15 are row 3 and stay 0, 0, 0, 1.
std::vector<float> translation(float x, float y, float z) {
    std::vector<float> m = identity();
    m[3] = x;
    m[7] = y;
    m[11] = z;
    return m;
}

// Unit square in the plane z = 0, corners in order around it. Tests index it as (0, 1, 2) and (0,
// 2, 3), so vertex 2 is (1, 1, 0) and vertex 3 is (0, 1, 0).
const std::vector<float> kQuad = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};

TEST(MeshCreate, CopiesCallerDataWithOneReferencePerBuffer) {
    std::vector<float> v = kQuad;
    std::vector<KXUINT32> idx = {0, 1, 2, 0, 2, 3};
    OwnedMesh m;
    ASSERT_TRUE(m.build(v, idx));
    // Overwriting and then freeing the caller's arrays would show up in the triangle read below if
    // the mesh still pointed at them; index 7 would even lie past the four vertices.
    v.assign(v.size(), 42.0f);
    idx.assign(idx.size(), 7);
    v.clear();
    v.shrink_to_fit();

    // The three buffers are the source vertices, the indices and the transformed copy, each held
    // by a single reference.
    EXPECT_EQ(m.live_buffers(KX_BUFFER_MANAGER_SYSTEM), 3u);
    EXPECT_EQ(m.live_buffers(KX_BUFFER_MANAGER_SHARED), 0u);
    for (const BufferArray* a : {&m.mesh.vertices, &m.mesh.indices, &m.mesh.transformed}) {
        ASSERT_NE(buffer_slot(a->buffer), nullptr);
        EXPECT_EQ(buffer_slot(a->buffer)->ref_count, 1u);
        EXPECT_EQ(a->locked, nullptr);
    }
    EXPECT_EQ(m.mesh.flags, MESH_APPLY_TRANSFORM | MESH_NEEDS_UPDATE);
    EXPECT_EQ(m.mesh.vertices.stride, 12);
    EXPECT_EQ(m.mesh.indices.stride, 4);
    EXPECT_EQ(m.mesh.transformed.count, 4u);
    EXPECT_EQ(memcmp(m.mesh.transform.m, identity().data(), sizeof(Mat4)), 0);

    mesh_update(&m.mesh);
    EXPECT_EQ(m.mesh.flags, MESH_APPLY_TRANSFORM);
    mesh_lock(&m.mesh);
    Vec3 tri[3];
    // Triangle 1 is (0, 2, 3), so tri[1] must be vertex 2 at (1, 1, 0) and tri[2] vertex 3 at (0,
    // 1, 0).
    mesh_locked_triangle(&m.mesh, 1, tri);
    EXPECT_EQ(tri[1].x, 1.0f);
    EXPECT_EQ(tri[1].y, 1.0f);
    EXPECT_EQ(tri[2].y, 1.0f);
    mesh_unlock(&m.mesh);
}

// Seven indices give 7 / 3 = 2 triangles, and the box and cache arrays are sized from that count,
// not from the index count. A single cache_valid element is enough for both triangles.
TEST(MeshCreate, SeventhIndexBelongsToNoTriangle) {
    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2, 0, 2, 3, 1}));
    EXPECT_EQ(mesh_triangle_count(&m.mesh), 2u);
    EXPECT_EQ(m.mesh.box_set.count, 2u);
    EXPECT_EQ(m.mesh.triangle_cache.count, 2u);
    EXPECT_EQ(m.mesh.triangle_cache.capacity, 2u);
    EXPECT_EQ(m.mesh.cache_valid.count, 0u);
    EXPECT_EQ(m.mesh.cache_valid.capacity, 1u);
}

struct RegimeCase {
    KXUINT32 triangles;
    bool sorted;
};

TEST(MeshBoxSet, SortedFrom600TrianglesOnEveryUpdate) {
    const RegimeCase cases[] = {{599, false}, {600, true}, {860, true}};
    for (const RegimeCase& c : cases) {
        SCOPED_TRACE(c.triangles);
        std::vector<float> v;
        std::vector<KXUINT32> idx;
        strip(c.triangles, &v, &idx);
        OwnedMesh m;
        ASSERT_TRUE(m.build(v, idx));
        const BoxSet& bs = m.mesh.box_set;
        // The choice between sorted and unsorted is already fixed at build time, before the first
        // update, and follows the triangle count alone: 599 has no sorted array, 600 has one.
        EXPECT_EQ(bs.sorted != nullptr, c.sorted);
        for (float dx : {0.0f, 7.25f}) {  // the second update moves every box
            std::vector<float> t = translation(dx, 0, -dx);
            mesh_set_transform(&m.mesh, t.data());
            mesh_update(&m.mesh);
            // Placements are absolute, so the second pass is offset by 7.25 from the source
            // vertices. With 860 triangles the upper bound is 430.5 + 7.25 = 437.75, still exact.
            EXPECT_EQ(bs.global_bound.minX, dx);
            EXPECT_EQ(bs.global_bound.maxX, 0.5f * (float)(c.triangles + 1) + dx);
            if (!c.sorted) {
                EXPECT_EQ(bs.max_keys, nullptr);
                continue;
            }
            // Counting how often each index turns up proves that sorted is a permutation: an
            // ordered array with one box repeated and another lost would pass the key checks
            // alone.
            std::vector<int> seen(c.triangles, 0);
            for (KXUINT32 k = 0; k < c.triangles; ++k) {
                const KeyedIndex& r = bs.sorted[k];
                ASSERT_LT(r.index, c.triangles);
                ++seen[r.index];
                EXPECT_EQ(r.key, box_min_key(bs.boxes[r.index]));
                if (k) {
                    EXPECT_LE(bs.sorted[k - 1].key, r.key);
                }
                // max_keys follows the box order, entry k belonging to box k, while sorted follows
                // ascending minimum keys. The two arrays must not be indexed with the same
                // position.
                EXPECT_EQ(bs.max_keys[k], box_max_key(bs.boxes[k]));
            }
            for (KXUINT32 k = 0; k < c.triangles; ++k) EXPECT_EQ(seen[k], 1);
        }
    }
}

TEST(MeshClone, LiesWhereTheSourceLayBeforeItsTransformAndSharesNothing) {
    // Declared outside the inner block so that it outlives the source; buffers shared with the
    // source would be gone by the time the clone is updated.
    OwnedMesh clone;
    {
        OwnedMesh src;
        ASSERT_TRUE(src.build(kQuad, {0, 1, 2, 0, 2, 3}));
        std::vector<float> t = translation(5, 0, 0);
        mesh_set_transform(&src.mesh, t.data());
        mesh_update(&src.mesh);
        EXPECT_EQ(src.vertex(1).x, 6.0f);

        ASSERT_TRUE(mesh_clone(clone.managers, &clone.mesh, &src.mesh));
        // The clone starts out stale, so its transformed vertices and boxes are only read after
        // the mesh_update below.
        EXPECT_EQ(clone.mesh.flags & MESH_NEEDS_UPDATE, MESH_NEEDS_UPDATE);
        EXPECT_EQ(clone.live_buffers(KX_BUFFER_MANAGER_SYSTEM), 3u);
        for (const BufferArray* a : {&clone.mesh.vertices, &clone.mesh.indices, &clone.mesh.transformed}) {
            EXPECT_EQ(a->buffer.manager, &clone.managers[KX_BUFFER_MANAGER_SYSTEM]);
            EXPECT_EQ(buffer_slot(a->buffer)->ref_count, 1u);
        }
    }  // the source goes first
    mesh_update(&clone.mesh);
    EXPECT_EQ(memcmp(clone.mesh.transform.m, identity().data(), sizeof(Mat4)), 0);
    // The source had vertex 1 at 1 + 5 = 6; the clone has it back at 1 with an identity matrix, so
    // it took the untransformed vertices and not the placement.
    EXPECT_EQ(clone.vertex(1).x, 1.0f);
    EXPECT_EQ(clone.mesh.box_set.global_bound.minX, 0.0f);
    EXPECT_EQ(clone.mesh.box_set.global_bound.maxX, 1.0f);
    EXPECT_EQ(mesh_triangle_count(&clone.mesh), 2u);
}

TEST(MeshDestroy, BorrowedBoxArraysOutliveTheMesh) {
    BoxSet borrower;
    {
        OwnedMesh m;
        ASSERT_TRUE(m.build(kQuad, {0, 1, 2, 0, 2, 3}));
        mesh_update(&m.mesh);
        borrower = m.mesh.box_set;  // the set takes over the arrays, then the mesh lends them
        // Set after the copy above, so that only the mesh's own record is marked as borrowed.
        // Marking it first would copy the mark into borrower too, which has to stay the owner and
        // release the arrays at the end.
        m.mesh.box_set.borrowed = 1;
    }
    EXPECT_EQ(borrower.boxes[1].maxY, 1.0f);
    box_set_destroy(&borrower);
}

TEST(MeshDestroy, ToleratesNeverBuiltAndLockedMeshes) {
    BufferManager managers[KX_BUFFER_MANAGER__MAX];
    MeshCore mesh;
    memset(managers, 0, sizeof managers);
    memset(&mesh, 0, sizeof mesh);
    // A record of all zero bytes counts as a mesh that holds nothing, so destroying it must be
    // harmless even with zeroed managers.
    mesh_destroy(&mesh, managers);

    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2}));
    mesh_update(&m.mesh);
    mesh_lock(&m.mesh);  // destroy unlocks before it releases; the leak checker sees the rest
}

TEST(MeshCreate, RefusesSizesBeyondTheBufferSizeField) {
    struct Case {
        // Counts are 64 bits wide so that the byte sizes, 12 per vertex and 4 per index, can
        // exceed 4294967295 without wrapping. 1073741824 indices need exactly 4294967296 bytes,
        // which would wrap to 0 in 32 bits.
        uint64_t vertices, indices;
        bool fit;
    } cases[] = {
        {357913941, 0, true},   // 4294967292 bytes
        {357913942, 0, false},  // 4294967304 bytes
        {0, 1073741823, true}, {0, 1073741824, false}, {1ull << 40, 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mesh_sizes_fit(c.vertices, c.indices), c.fit) << c.vertices << " " << c.indices;

    OwnedMesh m;
    ASSERT_EQ(buffer_managers_init(m.managers), BUFFER_OK);
    float v[9] = {0};
    KXUINT32 idx[3] = {0, 1, 2};
    // The count claims far more than the nine floats in v, so the refusal has to come before
    // anything is read or allocated.
    EXPECT_FALSE(mesh_create_from_data(m.managers, &m.mesh, v, 357913942u, idx, 3));
    EXPECT_EQ(m.live_buffers(KX_BUFFER_MANAGER_SYSTEM), 0u);
}

TEST(MeshCreate, RefusesArraysItCannotWalkAndReleasesWhatItTook) {
    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2, 0, 2, 3}));
    // These are plain copies of the descriptors and take no reference of their own, so m must stay
    // alive while they are used, and the count of 1 checked below is the one m holds.
    BufferArray v = m.mesh.vertices, i = m.mesh.indices;
    BufferArray wide = v, narrow = i, long_v = v, long_i = i;
    wide.stride = 16;
    narrow.stride = 2;
    // The buffer holds four vertices, 48 bytes; five would need 60. Likewise, six indices starting
    // at byte 4 would end at byte 28 of 24.
    long_v.count = 5;
    long_i.offset = 4;
    BufferManager cold[KX_BUFFER_MANAGER__MAX];
    memset(cold, 0, sizeof cold);  // no system manager for the transformed copy
    struct Case {
        const char* name;
        BufferManager* managers;
        const BufferArray* v;
        const BufferArray* i;
    } cases[] = {
        {"vertex stride", m.managers, &wide, &i},
        {"index stride", m.managers, &v, &narrow},
        {"vertices past the buffer", m.managers, &long_v, &i},
        {"indices past the buffer", m.managers, &v, &long_i},
        {"transformed copy fails", cold, &v, &i},
    };
    for (const Case& c : cases) {
        MeshCore other;
        memset(&other, 0xab, sizeof other);  // garbage in: the record comes back destroyable
        EXPECT_FALSE(mesh_create(c.managers, &other, c.v, c.i)) << c.name;
        // Back at 1 whichever step refused: a reference taken before the failure must be dropped
        // again, without also dropping the one held by m.
        EXPECT_EQ(buffer_slot(v.buffer)->ref_count, 1u) << c.name;
        EXPECT_EQ(buffer_slot(i.buffer)->ref_count, 1u) << c.name;
        EXPECT_EQ(m.live_buffers(KX_BUFFER_MANAGER_SYSTEM), 3u) << c.name;
        mesh_destroy(&other, nullptr);
    }
}

TEST(MeshIndices, CopiedIndicesAreCheckedAgainstTheVertexCount) {
    struct Case {
        std::vector<KXUINT32> idx;
        bool valid;
    } cases[] = {
        {{0, 1, 2, 3, 2, 1}, true},
        {{0, 1, 4}, false},
        {{0, 1, 0xFFFFFFFFu}, false},  // -1 as a signed caller index
    };
    for (const Case& c : cases) {
        OwnedMesh m;
        // Building succeeds even with an index out of range; only mesh_indices_valid compares the
        // indices with the vertex count. With four vertices, 3 is the last valid index and 4 the
        // first bad one.
        ASSERT_TRUE(m.build(kQuad, c.idx));
        EXPECT_EQ(mesh_indices_valid(&m.mesh), c.valid);
        EXPECT_EQ(m.mesh.indices.locked, nullptr);
    }
    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2}));
    mesh_lock(&m.mesh);
    EXPECT_TRUE(mesh_indices_valid(&m.mesh));
    EXPECT_NE(m.mesh.indices.locked, nullptr);  // the caller's lock stays
    mesh_unlock(&m.mesh);
}

TEST(MeshLock, LocksIndicesAndTransformedForReading) {
    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2}));
    mesh_update(&m.mesh);
    mesh_lock(&m.mesh);
    EXPECT_EQ(mesh_locked_indices(&m.mesh), buffer_slot(m.mesh.indices.buffer)->data);
    EXPECT_EQ(mesh_locked_vertices(&m.mesh), buffer_slot(m.mesh.transformed.buffer)->data);
    EXPECT_EQ(buffer_slot(m.mesh.transformed.buffer)->lock_access, ACCESS_READ);
    // Readers work on the transformed copy, so the source vertex buffer takes no lock.
    EXPECT_EQ(buffer_slot(m.mesh.vertices.buffer)->lock_count, 0u);
    mesh_unlock(&m.mesh);
    EXPECT_EQ(m.mesh.indices.locked, nullptr);
    EXPECT_EQ(m.mesh.transformed.locked, nullptr);
    EXPECT_EQ(buffer_slot(m.mesh.indices.buffer)->lock_count, 0u);
}

// mesh_update refuses a mesh that a reader has locked (the checks are on in this build).
TEST(MeshLock, UpdateOfALockedMeshIsRefused) {
    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2}));
    mesh_lock(&m.mesh);
    // The death test runs its statement in a child process, so here the mesh is still locked and
    // unchanged afterwards, and the unlock that follows is needed before a real update.
    EXPECT_DEATH(mesh_update(&m.mesh), "precondition failed: mesh_is_unlocked");
    mesh_unlock(&m.mesh);
    mesh_update(&m.mesh);
    EXPECT_TRUE(mesh_is_current(&m.mesh));
}

// One change to the identity matrix: delta is added to the first n of entries, and stored tells
// whether mesh_set_transform must take the result.
struct EpsilonCase {
    const char* name;
    int entries[4];
    int n;
    float delta;
    bool stored;
};

// The changes of all entries are added up before the comparison: 5e-6 alone is dropped, but four
// times 3e-6 makes 1.2e-5 and is stored, although each part is smaller. Row 3 counts in the sum
// like the others.
TEST(MeshTransform, SummedChangeBelowEpsilonKeepsTheMatrix) {
    const EpsilonCase cases[] = {
        {"one entry by 5e-6", {0}, 1, 5e-6f, false},
        {"one entry by 2e-5", {0}, 1, 2e-5f, true},
        {"translation by 5e-6", {3}, 1, 5e-6f, false},
        {"four entries by 3e-6 sum past it", {1, 2, 4, 6}, 4, 3e-6f, true},
        {"row 3 by 1", {12}, 1, 1.0f, true},
    };
    for (const EpsilonCase& c : cases) {
        OwnedMesh m;
        ASSERT_TRUE(m.build(kQuad, {0, 1, 2}));
        // Building leaves MESH_NEEDS_UPDATE set, so it has to be cleared here; otherwise the flag
        // could not tell a stored matrix from an ignored one.
        mesh_update(&m.mesh);
        std::vector<float> t = identity();
        for (int k = 0; k < c.n; ++k) t[c.entries[k]] += c.delta;
        mesh_set_transform(&m.mesh, t.data());
        EXPECT_EQ((m.mesh.flags & MESH_NEEDS_UPDATE) != 0, c.stored) << c.name;
        // The conditional yields a temporary copy in either case, and binding it to a const
        // reference keeps it alive to the end of the loop body.
        const std::vector<float>& expect = c.stored ? t : identity();
        EXPECT_EQ(memcmp(m.mesh.transform.m, expect.data(), sizeof(Mat4)), 0) << c.name;
    }
}

TEST(MeshTransform, Row3ChangeRerunsTheUpdateWithoutMovingVertices) {
    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2}));
    mesh_update(&m.mesh);
    mesh_lock(&m.mesh);
    TriangleData td;
    // Fetching the triangle fills its cache entry. An update clears it again, which makes the
    // entry a witness that the update ran even though no vertex moves.
    mesh_get_triangle_data(&m.mesh, 0, &td);
    mesh_unlock(&m.mesh);
    ASSERT_TRUE(mesh_triangle_cache_valid(&m.mesh, 0));

    std::vector<float> t = identity();
    // The bottom-right entry is not used as a divisor: with 2 there, the vertices must keep their
    // coordinates instead of being halved.
    t[15] = 2;
    mesh_set_transform(&m.mesh, t.data());
    mesh_update(&m.mesh);
    EXPECT_FALSE(mesh_triangle_cache_valid(&m.mesh, 0));  // the update ran
    for (KXUINT32 i = 0; i < 4; ++i) {
        Vec3 p = m.vertex(i);
        EXPECT_EQ(p.x, kQuad[3 * i]);
        EXPECT_EQ(p.y, kQuad[3 * i + 1]);
        EXPECT_EQ(p.z, kQuad[3 * i + 2]);
    }
}

TEST(MeshTransform, IsAbsoluteAndEvaluatedLeftToRight) {
    OwnedMesh m;
    ASSERT_TRUE(m.build({1e8f, -1e8f, 1, 2, 3, 4, 0.1f, 0.2f, 0.3f}, {0, 1, 2}));
    std::vector<float> t = translation(1, 2, 3);
    for (int k = 0; k < 2; ++k) {  // twice: placements replace, they do not compose
        mesh_set_transform(&m.mesh, t.data());
        mesh_update(&m.mesh);
    }
    // 2 + 1 = 3 and 4 + 3 = 7; had the two placements been composed, x would be 4 and z would be
    // 10.
    EXPECT_EQ(m.vertex(1).x, 3.0f);
    EXPECT_EQ(m.vertex(1).z, 7.0f);
    std::vector<float> id = identity();
    mesh_set_transform(&m.mesh, id.data());
    mesh_update(&m.mesh);
    EXPECT_EQ(m.vertex(2).x, 0.1f);
    EXPECT_EQ(m.vertex(2).y, 0.2f);
    EXPECT_EQ(m.vertex(2).z, 0.3f);

    // ((1e8 + -1e8) + 1) + 0 = 1; any other grouping loses the 1 against 1e8.
    std::vector<float> sum_row = identity();
    sum_row[0] = sum_row[1] = sum_row[2] = 1;
    mesh_set_transform(&m.mesh, sum_row.data());
    mesh_update(&m.mesh);
    EXPECT_EQ(m.vertex(0).x, 1.0f);
}

TEST(MeshTransform, NaNMatrixIsStoredAndPoisonsCoordinatesAndBoxes) {
    OwnedMesh m;
    ASSERT_TRUE(m.build(kQuad, {0, 1, 2}));
    mesh_update(&m.mesh);
    std::vector<float> t = identity();
    // Only row 0 is poisoned, so x becomes NaN while y and z stay finite. The summed change is NaN
    // too, and must not be taken for a change below epsilon.
    t[0] = kNaN;
    mesh_set_transform(&m.mesh, t.data());
    EXPECT_TRUE(std::isnan(m.mesh.transform.m[0]));
    mesh_update(&m.mesh);
    EXPECT_TRUE(std::isnan(m.vertex(1).x));
    EXPECT_EQ(m.vertex(2).y, 1.0f);
    const aabb3f& b = m.mesh.box_set.boxes[0];
    EXPECT_TRUE(std::isnan(b.minX));
    EXPECT_TRUE(std::isnan(b.maxX));
    EXPECT_EQ(b.maxY, 1.0f);
    EXPECT_TRUE(m.mesh.vertex_has_nan);

    mesh_set_transform(&m.mesh, t.data());  // NaN again: the change is NaN, so it is stored again
    EXPECT_NE(m.mesh.flags & MESH_NEEDS_UPDATE, 0);
}

// Compares the stored bits, because == treats 0 and -0 as equal and could not show which of two
// tied corners was kept.
bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(MeshBoxes, LaterCornerWinsTiesAndNaNGivesNaN) {
    // Raw coordinates (no transform applied), so the zero signs survive.
    std::vector<float> v = {
        0.0f,  0, 0, -0.0f, 0,    0, 1,  0, 0,  // x: 0, -0, 1
        -0.0f, 0, 0, 0.0f,  0,    0, -1, 0, 0,  // x: -0, 0, -1
        0,     0, 0, 1,     kNaN, 0, 0,  1, 0,  // a NaN corner
    };
    OwnedMesh m;
    ASSERT_TRUE(m.build(v, {0, 1, 2, 3, 4, 5, 6, 7, 8}));
    m.mesh.flags &= (uint8_t)~MESH_APPLY_TRANSFORM;
    mesh_update(&m.mesh);
    const aabb3f* boxes = m.mesh.box_set.boxes;
    // 0 and -0 tie for the minimum and the second corner wins, giving -0. In box 1 the maximum
    // ties -0 with a later 0, giving +0.
    EXPECT_TRUE(same_bits(boxes[0].minX, -0.0f));
    EXPECT_TRUE(same_bits(boxes[0].maxX, 1.0f));
    EXPECT_TRUE(same_bits(boxes[1].minX, -1.0f));
    EXPECT_TRUE(same_bits(boxes[1].maxX, 0.0f));
    // The NaN sits in the middle corner, so a finite corner coming after it must not replace it.
    EXPECT_TRUE(std::isnan(boxes[2].minY));
    EXPECT_TRUE(std::isnan(boxes[2].maxY));
    EXPECT_EQ(boxes[2].maxX, 1.0f);

    // Through the identity transform a NaN coordinate reaches all three (0 x NaN is NaN).
    m.mesh.flags |= MESH_APPLY_TRANSFORM | MESH_NEEDS_UPDATE;
    mesh_update(&m.mesh);
    for (float f : {boxes[2].minX, boxes[2].maxX, boxes[2].minY, boxes[2].maxY, boxes[2].minZ, boxes[2].maxZ})
        EXPECT_TRUE(std::isnan(f));
    EXPECT_TRUE(same_bits(boxes[0].minX, 0.0f));  // -0 + 0 is +0
}

TEST(MeshVertexBound, CoversEveryVertexUsedOrNot) {
    const bool apply[] = {true, false};
    for (bool a : apply) {
        SCOPED_TRACE(a);
        std::vector<float> v = kQuad;
        // Vertex 4 belongs to no triangle: vertex_bound must reach it at x = 100, while the box
        // set's global bound, built from triangles, stays at 1. Both the transformed and the raw
        // path are tried.
        v.insert(v.end(), {100, -50, 7});
        OwnedMesh m;
        ASSERT_TRUE(m.build(v, {0, 1, 2}));
        if (!a) m.mesh.flags &= (uint8_t)~MESH_APPLY_TRANSFORM;
        mesh_update(&m.mesh);
        const aabb3f& b = m.mesh.vertex_bound;
        EXPECT_EQ(b.minX, 0.0f);
        EXPECT_EQ(b.maxX, 100.0f);
        EXPECT_EQ(b.minY, -50.0f);
        EXPECT_EQ(b.maxY, 1.0f);
        EXPECT_EQ(b.maxZ, 7.0f);
        EXPECT_FALSE(m.mesh.vertex_has_nan);
        EXPECT_EQ(m.mesh.box_set.global_bound.maxX, 1.0f);
    }
    std::vector<float> v = kQuad;
    // Through the identity transform its y of 9 turns into NaN as well, since 0 times NaN is NaN.
    // The vertex is reported by vertex_has_nan, even though no triangle uses it.
    v.insert(v.end(), {kNaN, 9, 0});  // unused NaN vertex
    OwnedMesh m;
    ASSERT_TRUE(m.build(v, {0, 1, 2}));
    mesh_update(&m.mesh);
    EXPECT_TRUE(m.mesh.vertex_has_nan);
    EXPECT_EQ(m.mesh.vertex_bound.maxX, 1.0f);  // the NaN vertex's coordinates are left out
}

}  // namespace
