// The mesh-pair stream and the first_only mesh-mesh query built on it, against the box set's pair
// order and the query's written loop over the whole pair list: same pairs in the same order, same
// contacts, same triangles left in the plane caches, on up-to-date and pending meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "closed_meshes.hpp"
#include "core/box_set_query.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_pairs.hpp"
#include "core/triangle_contact.hpp"
#include "mesh_fixtures.hpp"
#include "mesh_query_fixtures.hpp"
#include "soup_fixtures.hpp"

namespace meshcoll {
namespace {

// Every pair of the stream, through its whole life (begin, open, next until the end, end).
std::vector<std::pair<KXUINT32, KXUINT32>> stream_all(MeshCore* a, MeshCore* b, bool* lazy) {
    Array<IndexPair> whole(0);
    MeshPairStream s;
    std::vector<std::pair<KXUINT32, KXUINT32>> r;
    EXPECT_TRUE(mesh_pair_stream_begin(&s, a, b, &whole.a));
    *lazy = s.lazy;
    EXPECT_TRUE(mesh_pair_stream_open(&s));
    IndexPair p;
    PairNext n;
    while ((n = mesh_pair_stream_next(&s, &p)) == PAIR_NEXT_PAIR) r.emplace_back(p.first, p.second);
    EXPECT_EQ(n, PAIR_NEXT_END);
    mesh_pair_stream_end(&s);
    return r;
}

// The first_only query as written: the whole pair list of mesh_find_pairs, every pair's triangles
// read in turn (filling the cache of an up-to-date mesh, computed while pending), both plane-side
// tests, the clipping contact, stopping at the first point.
std::vector<ContactRecord> written_first(MeshCore* m1, MeshCore* m2) {
    Array<IndexPair> pairs(QUERY_CANDIDATE_CAPACITY);
    Array<ContactRecord> raw(CONTACT_ARRAY_CAPACITY), result(CONTACT_ARRAY_CAPACITY);
    dyn_array_clear(&result.a);
    if (!mesh_pairs_pretest(m1, m2)) return {};
    EXPECT_TRUE(mesh_find_pairs(m1, m2, &pairs.a));
    mesh_read_lock(m1);
    if (m2 != m1) mesh_read_lock(m2);
    TriangleData t1, t2;
    TriangleContact hit;
    bool done = false;
    for (KXUINT32 k = 0; k < pairs.a.count && !done; ++k) {
        const IndexPair p = pairs[k];
        mesh_read_triangle(m1, p.first, &t1);
        mesh_read_triangle(m2, p.second, &t2);
        if (triangle_plane_side_rejects(t1, t2) || triangle_plane_side_rejects(t2, t1)) continue;
        if (!triangle_triangle_contact(t1, t2, &hit)) continue;
        if (hit.point_count) {
            EXPECT_TRUE(dyn_array_push(
                &raw.a, ContactRecord{hit.points[0], hit.normal, hit.depth, m1, m2, p.first, p.second}));
            done = true;
        }
    }
    mesh_read_unlock(m1);
    if (m2 != m1) mesh_read_unlock(m2);
    EXPECT_TRUE(merge_contacts(&raw.a, &result.a));
    return std::vector<ContactRecord>(result.a.data, result.a.data + result.a.count);
}

// The plane cache: which entries are valid, and their planes.
std::string cache_state(const MeshCore& m) {
    std::string s;
    for (KXUINT32 t = 0; t < mesh_triangle_count(&m); ++t) {
        const bool valid = mesh_triangle_cache_valid(&m, t);
        s += valid ? '1' : '0';
        if (valid) s += std::string((const char*)&m.triangle_cache.data[t], sizeof(TrianglePlanes));
    }
    return s + (mesh_is_pending(&m) ? "P" : "C");
}

// Two meshes under test and twins given the same changes: `ref` always up to date (for the box set's
// order), `same` in the test meshes' state (for the written loop and the cache it leaves).
struct Quad {
    OwnedMesh a, b, ref_a, ref_b, same_a, same_b;
    bool build(const std::vector<float>& va, const std::vector<KXUINT32>& ia, const std::vector<float>& vb,
               const std::vector<KXUINT32>& ib) {
        return a.build_current(va, ia) && ref_a.build_current(va, ia) && same_a.build_current(va, ia) &&
               b.build_current(vb, ib) && ref_b.build_current(vb, ib) && same_b.build_current(vb, ib);
    }
    void place(const float* m, bool apply) {
        for (OwnedMesh* o : {&a, &same_a, &ref_a}) {
            mesh_set_transform(&o->mesh, m);
            if (apply || o == &ref_a) mesh_update(&o->mesh);
        }
    }
};

struct Case {
    Shape shape;
    KXUINT32 count;  // below 600 brute force, to 859 quicksort, from 860 radix sort
};

class MeshPairStreamMatches : public ::testing::TestWithParam<Case> {};

TEST_P(MeshPairStreamMatches, TheBoxSetOrderAndTheWrittenFirstOnlyLoop) {
    const Case c = GetParam();
    std::vector<float> va, vb;
    std::vector<KXUINT32> ia, ib;
    make_soup(c.shape, c.count, 11, &va, &ia);
    make_soup(c.shape, c.count + 41, 12, &vb, &ib);
    Quad q;
    ASSERT_TRUE(q.build(va, ia, vb, ib));
    float m[16];
    const struct {
        const char* name;
        float angle, tx, scale;
        bool apply;
    } steps[] = {
        {"identity", 0.0f, 0.0f, 1.0f, true},          {"moved, pending", 0.4f, 1.5f, 1.0f, false},
        {"moved, applied", 0.4f, 1.5f, 1.0f, true},    {"scaled, pending", 1.1f, -2.0f, 1.7f, false},
        {"shifted, pending", 2.3f, 6.0f, 1.0f, false}, {"flattened", 0.3f, 0.0f, 0.0f, false},
        {"beyond keys", 0.2f, 2000.0f, 1.0f, false},   {"far apart", 0.0f, 60.0f, 1.0f, false},
        {"back home", 0.0f, 0.0f, 1.0f, false},
    };
    bool any_lazy = false;
    for (const auto& st : steps) {
        // Collapsed to a point every box meets every other: n^2 pairs, all keys equal; kept small.
        if (st.scale == 0.0f && c.count > 700) continue;
        rotation(st.angle, st.tx, 0.0f, 0.0f, st.scale, m);
        q.place(m, st.apply);
        for (int self = 0; self < 2; ++self) {
            MeshCore* b = self ? &q.a.mesh : &q.b.mesh;
            MeshCore* ref_b = self ? &q.ref_a.mesh : &q.ref_b.mesh;
            MeshCore* same_b = self ? &q.same_a.mesh : &q.same_b.mesh;
            const std::string what = std::string(st.name) + (self ? ", with itself" : "");
            Array<IndexPair> want(64), found(64);
            ASSERT_TRUE(box_set_find_pairs(&q.ref_a.mesh.box_set, &ref_b->box_set, &want.a));
            bool lazy = false;
            EXPECT_EQ(stream_all(&q.a.mesh, b, &lazy), list(want.a)) << what;
            any_lazy |= lazy;
            ASSERT_TRUE(mesh_find_pairs(&q.a.mesh, b, &found.a));
            EXPECT_EQ(list(found.a), list(want.a)) << what;

            // The query and the written loop from the same state: the stream above may have brought
            // a mesh up to date, which the written loop's search does too.
            mesh_find_pairs(&q.same_a.mesh, same_b, &found.a);
            Array<ContactRecord> got(0);
            ASSERT_TRUE(mesh_mesh_collision(&q.a.mesh, b, &got.a, true)) << what;
            const std::vector<ContactRecord> expect = written_first(&q.same_a.mesh, same_b);
            expect_same_contacts(got, expect, &q.a.mesh, b, &q.same_a.mesh, same_b, what.c_str());
            EXPECT_EQ(cache_state(q.a.mesh), cache_state(q.same_a.mesh)) << what;
            EXPECT_EQ(cache_state(*b), cache_state(*same_b)) << what;
            EXPECT_TRUE(q.a.unlocked() && q.b.unlocked()) << what;
        }
    }
    // Sorted sets in the key range go through the lazy walk.
    if (c.count >= SORT_THRESHOLD && c.shape != NONFINITE && c.shape != FAR) {
        EXPECT_TRUE(any_lazy);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MeshPairStreamMatches,
                         ::testing::Values(Case{RANDOM, 300}, Case{RANDOM, 700}, Case{RANDOM, 1200},
                                           Case{CLUSTERED, 900}, Case{CLUSTERED, 650}, Case{DEGENERATE, 1200},
                                           Case{FAR, 900}, Case{GRID, 1400}, Case{GRID, 620},
                                           Case{SHELL, 2500}, Case{SHELL, 800}, Case{NONFINITE, 900}));

// A pose sweep of closed meshes: seeded random rotations about every axis and centre distances
// from inside to beyond touching, so that about half the poses collide; subdivided spheres (many
// equal keys along rings) and a bumpy sphere with slivers.
TEST(MeshPairStream, PoseSweepOfClosedMeshes) {
    const double none[3] = {0, 0, 0};
    const MeshData sphere = scaled_mesh(icosphere(4), 5.0, none);
    const MeshData bumpy = bumpy_sphere(24, 48, 4.0, none);
    const MeshData* scenes[] = {&sphere, &bumpy};
    Rng r(99);
    for (const MeshData* scene : scenes) {
        Quad q;
        ASSERT_TRUE(q.build(sphere.v, sphere.idx, scene->v, scene->idx));
        int colliding = 0;
        for (int k = 0; k < 16; ++k) {
            // A unit quaternion from four uniform values, and a translation of length 2 to 14.
            float w = r.uniform(-1, 1), x = r.uniform(-1, 1), y = r.uniform(-1, 1), z = r.uniform(-1, 1);
            const float n = sqrtf(w * w + x * x + y * y + z * z) + 1e-6f;
            w /= n, x /= n, y /= n, z /= n;
            const float d = r.uniform(2, 14), ax = r.uniform(-1, 1), ay = r.uniform(-1, 1),
                        az = r.uniform(-1, 1);
            const float len = sqrtf(ax * ax + ay * ay + az * az) + 1e-6f;
            const float m[16] = {1 - 2 * (y * y + z * z),
                                 2 * (x * y - z * w),
                                 2 * (x * z + y * w),
                                 d * ax / len,
                                 2 * (x * y + z * w),
                                 1 - 2 * (x * x + z * z),
                                 2 * (y * z - x * w),
                                 d * ay / len,
                                 2 * (x * z - y * w),
                                 2 * (y * z + x * w),
                                 1 - 2 * (x * x + y * y),
                                 d * az / len,
                                 0,
                                 0,
                                 0,
                                 1};
            q.place(m, k % 4 == 3);
            Array<IndexPair> want(64);
            ASSERT_TRUE(box_set_find_pairs(&q.ref_a.mesh.box_set, &q.ref_b.mesh.box_set, &want.a));
            bool lazy = false;
            EXPECT_EQ(stream_all(&q.a.mesh, &q.b.mesh, &lazy), list(want.a)) << k;
            EXPECT_TRUE(lazy) << k;
            Array<ContactRecord> got(0);
            ASSERT_TRUE(mesh_mesh_collision(&q.a.mesh, &q.b.mesh, &got.a, true)) << k;
            const std::vector<ContactRecord> expect = written_first(&q.same_a.mesh, &q.same_b.mesh);
            expect_same_contacts(got, expect, &q.a.mesh, &q.b.mesh, &q.same_a.mesh, &q.same_b.mesh, "pose");
            EXPECT_EQ(cache_state(q.a.mesh), cache_state(q.same_a.mesh)) << k;
            EXPECT_EQ(cache_state(q.b.mesh), cache_state(q.same_b.mesh)) << k;
            colliding += got.a.count != 0;
        }
        EXPECT_GT(colliding, 3);
        EXPECT_LT(colliding, 13);
    }
}

// The node boxes of both walks come from the meshes' node caches in every state a search meets them
// in: outdated and kept as mapped, filled before workers start, frozen with outdated entries (mapped
// at every visit, nothing kept), frozen and filled, and filled for the previous placement. The pairs
// and their order stay the box set's.
TEST(MeshPairStream, EveryNodeCacheStateGivesTheBoxSetPairs) {
    const double none[3] = {0, 0, 0};
    const MeshData sphere = scaled_mesh(icosphere(4), 5.0, none);
    std::vector<float> vb;
    std::vector<KXUINT32> ib;
    make_soup(SHELL, 3000, 21, &vb, &ib);
    Quad q;
    ASSERT_TRUE(q.build(sphere.v, sphere.idx, vb, ib));
    enum { KEPT, FILLED, FROZEN_OUTDATED, FROZEN_FILLED, FILLED_BEFORE_MOVE };
    const char* names[] = {"kept", "filled", "frozen outdated", "frozen filled", "filled before move"};
    float m[16];
    for (int k = 0; k < 6; ++k) {
        for (int state = KEPT; state <= FILLED_BEFORE_MOVE; ++state) {
            if (state == FILLED_BEFORE_MOVE) {
                mesh_node_cache_fill(&q.a.mesh);
                mesh_node_cache_fill(&q.b.mesh);
            }
            rotation(0.9f * (float)k, 1.5f * (float)(k % 4), 0.5f, 0.0f, 1.0f, m);
            q.place(m, false);
            if (state == FILLED || state == FROZEN_FILLED) {
                mesh_node_cache_fill(&q.a.mesh);
                mesh_node_cache_fill(&q.b.mesh);
            }
            const bool frozen = state == FROZEN_OUTDATED || state == FROZEN_FILLED;
            mesh_node_cache_freeze(&q.a.mesh, frozen);
            mesh_node_cache_freeze(&q.b.mesh, frozen);
            const std::string what = std::to_string(k) + ", " + names[state];
            Array<IndexPair> want(64), found(64), reversed_want(64), reversed(64);
            ASSERT_TRUE(box_set_find_pairs(&q.ref_a.mesh.box_set, &q.ref_b.mesh.box_set, &want.a));
            ASSERT_TRUE(box_set_find_pairs(&q.ref_b.mesh.box_set, &q.ref_a.mesh.box_set, &reversed_want.a));
            bool lazy = false;
            EXPECT_EQ(stream_all(&q.a.mesh, &q.b.mesh, &lazy), list(want.a)) << what;
            EXPECT_TRUE(lazy) << what;
            ASSERT_TRUE(mesh_find_pairs(&q.a.mesh, &q.b.mesh, &found.a)) << what;
            EXPECT_EQ(list(found.a), list(want.a)) << what;
            ASSERT_TRUE(mesh_find_pairs(&q.b.mesh, &q.a.mesh, &reversed.a)) << what;
            EXPECT_EQ(list(reversed.a), list(reversed_want.a)) << what;
            mesh_node_cache_freeze(&q.a.mesh, false);
            mesh_node_cache_freeze(&q.b.mesh, false);
        }
    }
}

// The batch's contexts: a mesh whose data is computed privately (locked by the caller, its cache
// left alone) and kept lists, which the query empties and refills.
TEST(MeshPairStream, FirstOnlyWithPrivateDataAndKeptLists) {
    std::vector<float> va, vb;
    std::vector<KXUINT32> ia, ib;
    make_soup(SHELL, 2000, 5, &va, &ia);
    make_soup(SHELL, 2100, 6, &vb, &ib);
    Quad q;
    ASSERT_TRUE(q.build(va, ia, vb, ib));
    QueryLists<IndexPair> kept = {};
    const MeshPairContext context = {TRIANGLE_FETCH_CACHED, TRIANGLE_FETCH_PRIVATE, &kept};
    float m[16];
    for (int k = 0; k < 6; ++k) {
        rotation(0.7f * (float)k, 3.0f * (float)(k % 3), 0.0f, 1.0f, 1.0f, m);
        q.place(m, k % 2 == 1);
        const std::string before = cache_state(q.b.mesh);
        mesh_lock(&q.b.mesh);
        Array<ContactRecord> got(0);
        ASSERT_TRUE(mesh_mesh_collision(&q.a.mesh, &q.b.mesh, &got.a, true, &context));
        mesh_unlock(&q.b.mesh);
        // The written loop reads mesh2 through its cache; only mesh1's cache is compared.
        const std::vector<ContactRecord> expect = written_first(&q.same_a.mesh, &q.same_b.mesh);
        expect_same_contacts(got, expect, &q.a.mesh, &q.b.mesh, &q.same_a.mesh, &q.same_b.mesh, "private");
        EXPECT_EQ(cache_state(q.a.mesh), cache_state(q.same_a.mesh)) << k;
        EXPECT_EQ(cache_state(q.b.mesh), before) << k;
        EXPECT_TRUE(q.a.unlocked() && q.b.unlocked()) << k;
    }
    query_lists_free(&kept, true);
}

// Boxes written from outside: the stream hands out the box set's own result.
TEST(MeshPairStream, RewrittenBoxesGiveTheBoxSetResult) {
    std::vector<float> va, vb;
    std::vector<KXUINT32> ia, ib;
    make_soup(RANDOM, 1000, 7, &va, &ia);
    make_soup(RANDOM, 1000, 8, &vb, &ib);
    TestMesh a(va, ia), b(vb, ib);
    BoxSet copy = a.mesh.box_set;
    copy.boxes[3] = aabb3f{-20, 20, -20, 20, -20, 20};
    ASSERT_TRUE(box_set_update(&copy));
    a.mesh.boxes_rewritten = true;
    Array<IndexPair> want(64);
    ASSERT_TRUE(box_set_find_pairs(&a.mesh.box_set, &b.mesh.box_set, &want.a));
    bool lazy = true;
    EXPECT_EQ(stream_all(&a.mesh, &b.mesh, &lazy), list(want.a));
    EXPECT_FALSE(lazy);
}

}  // namespace
}  // namespace meshcoll
