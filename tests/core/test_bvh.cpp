// The hierarchy's candidate searches against the box set's scans and sweeps: same indices, same pairs,
// same order, on up-to-date and pending meshes, after every kind of change.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/box_set_query.hpp"
#include "core/mesh_batch.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "core/mesh_world.hpp"
#include "mesh_fixtures.hpp"
#include "soup_fixtures.hpp"

namespace meshcoll {
namespace {

template <typename T>
struct Array {
    DynArray<T> a;
    explicit Array(KXUINT32 capacity) { EXPECT_TRUE(dyn_array_init(&a, capacity, true)); }
    ~Array() { dyn_array_free(&a); }
};

const float IDENTITY[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::vector<KXUINT32> list(const DynArray<KXUINT32>& a) {
    return std::vector<KXUINT32>(a.data, a.data + a.count);
}

// A mesh under test (possibly pending) and its reference twin, always up to date, given the same
// changes.
struct Twin {
    OwnedMesh test, ref;
    bool build(const std::vector<float>& v, const std::vector<KXUINT32>& idx) {
        return test.build_current(v, idx) && ref.build_current(v, idx);
    }
    void place(const float* m, bool apply) {
        mesh_set_transform(&test.mesh, m);
        if (apply) mesh_update(&test.mesh);
        mesh_set_transform(&ref.mesh, m);
        mesh_update(&ref.mesh);
    }
    // Box t written from outside, as an AABBSet item assignment does.
    void rewrite(KXUINT32 t, const aabb3f& box) {
        for (OwnedMesh* m : {&test, &ref}) {
            mesh_update(&m->mesh);
            BoxSet copy = m->mesh.box_set;
            copy.boxes[t] = box;
            ASSERT_TRUE(box_set_update(&copy));
            mesh_mark_boxes_rewritten(&m->mesh);
        }
    }
};

struct Probe {
    aabb3f box;
    Vec3 o, d;
    KXREAL tmax;
};

std::vector<Probe> probes(uint64_t seed, float base) {
    Rng r(seed);
    std::vector<Probe> p;
    for (int k = 0; k < 12; ++k) {
        Probe q;
        const float cx = base + r.uniform(-12, 12), cy = r.uniform(-12, 12), cz = base + r.uniform(-12, 12);
        const float h = k % 4 == 0 ? 0.0f : r.uniform(0.0f, k % 3 ? 1.0f : 8.0f);
        q.box = aabb3f{cx - h, cx + h, cy - h, cy + h, cz - h, cz + h};
        q.o = vec3_make(cx, cy, cz);
        q.d = vec3_make(r.uniform(-1, 1), r.uniform(-1, 1), r.uniform(-1, 1));
        if (k % 5 == 1) q.d.y = 0.0f;
        if (k % 5 == 2) q.d = vec3_make(0, 0, 0);
        q.tmax = k % 6 == 3 ? INFINITY : r.uniform(0.0f, 30.0f);
        p.push_back(q);
    }
    Probe all;
    all.box = aabb3f{-INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY};
    all.o = vec3_make(base - 20, 0, base);
    all.d = vec3_make(1, 0.01f, 0.02f);
    all.tmax = 100;
    p.push_back(all);
    Probe nan = all;
    nan.box.minY = NAN;
    nan.o.x = NAN;
    p.push_back(nan);
    return p;
}

// Rays aimed from near and far at corners and edge midpoints of triangles' world boxes, where the
// widened slab test of a node box decides on its boundary.
std::vector<Probe> aimed_probes(const BoxSet& s, uint64_t seed) {
    Rng r(seed);
    std::vector<Probe> p;
    for (KXUINT32 k = 0; k < 24 && s.count; ++k) {
        const aabb3f& b = s.boxes[r.next() % s.count];
        if (!(std::isfinite(b.minX) && std::isfinite(b.maxX) && std::isfinite(b.minY) &&
              std::isfinite(b.maxY) && std::isfinite(b.minZ) && std::isfinite(b.maxZ)))
            continue;
        const Vec3 target = vec3_make(k % 2 ? b.minX : b.maxX, k % 3 ? b.minY : 0.5f * (b.minY + b.maxY),
                                      k % 4 ? b.maxZ : b.minZ);
        Probe q;
        q.box = b;
        const float reach = k % 3 == 0 ? 40.0f : 3.0f;
        q.o = vec3_make(target.x + r.uniform(-reach, reach), target.y + r.uniform(-reach, reach),
                        target.z + (k % 5 == 0 ? 0.0f : r.uniform(-reach, reach)));
        q.d = vec3_sub(target, q.o);
        // Exactly reaching the corner, beyond it, or along an axis through it.
        q.tmax = k % 4 == 1 ? 1.0f : k % 4 == 2 ? INFINITY : 1.5f;
        if (k % 7 == 3)
            q.d = vec3_make(0, 0, target.z > q.o.z ? 1.0f : -1.0f), q.o.x = target.x, q.o.y = target.y;
        p.push_back(q);
    }
    return p;
}

// made (when given): whether the ray search also ran on node boxes made once for the placement.
void expect_queries_match(Twin* m, const std::vector<Probe>& given, const char* what, bool* made = nullptr) {
    Array<KXUINT32> got(64), want(64);
    aabb3f* nodes = nullptr;
    EXPECT_TRUE(mesh_world_nodes_make(&m->test.mesh, &nodes));
    if (made) *made = nodes != nullptr;
    struct Release {
        aabb3f* p;
        ~Release() { mem_release(p); }
    } release = {nodes};
    std::vector<Probe> ps = given;
    const std::vector<Probe> aimed = aimed_probes(m->ref.mesh.box_set, m->ref.mesh.box_set.count);
    ps.insert(ps.end(), aimed.begin(), aimed.end());
    for (size_t k = 0; k < ps.size(); ++k) {
        const Probe& p = ps[k];
        ASSERT_TRUE(mesh_query_box(&m->test.mesh, p.box, &got.a));
        ASSERT_TRUE(box_set_query_box(p.box, &m->ref.mesh.box_set, &want.a));
        EXPECT_EQ(list(got.a), list(want.a)) << what << " box probe " << k;
        EXPECT_EQ(mesh_box_pretest(&m->test.mesh, p.box) || want.a.count == 0, true) << what << " " << k;
        ASSERT_TRUE(mesh_query_ray(&m->test.mesh, p.o, p.d, p.tmax, &got.a));
        ASSERT_TRUE(box_set_query_ray(p.o, p.d, p.tmax, &m->ref.mesh.box_set, &want.a));
        EXPECT_EQ(list(got.a), list(want.a)) << what << " ray probe " << k;
        if (nodes) {
            ASSERT_TRUE(mesh_query_ray(&m->test.mesh, p.o, p.d, p.tmax, &got.a, nodes));
            EXPECT_EQ(list(got.a), list(want.a)) << what << " ray probe on made node boxes " << k;
        }
        EXPECT_TRUE(m->test.unlocked());
    }
}

void expect_pairs_match(Twin* a, Twin* b, const char* what) {
    Array<IndexPair> got(64), want(64);
    ASSERT_TRUE(mesh_find_pairs(&a->test.mesh, &b->test.mesh, &got.a));
    ASSERT_TRUE(box_set_find_pairs(&a->ref.mesh.box_set, &b->ref.mesh.box_set, &want.a));
    EXPECT_EQ(list(got.a), list(want.a)) << what;
    EXPECT_TRUE(mesh_pairs_pretest(&a->test.mesh, &b->test.mesh) || want.a.count == 0) << what;
}

struct Case {
    Shape shape;
    KXUINT32 count;
};

class HierarchyMatchesScans : public ::testing::TestWithParam<Case> {};

TEST_P(HierarchyMatchesScans, AfterEveryChange) {
    const Case c = GetParam();
    std::vector<float> va, vb;
    std::vector<KXUINT32> ia, ib;
    make_soup(c.shape, c.count, 1, &va, &ia);
    make_soup(c.shape, c.count + 37, 2, &vb, &ib);
    Twin a, b;
    ASSERT_TRUE(a.build(va, ia));
    ASSERT_TRUE(b.build(vb, ib));
    // Every shape but the non-finite ones is searched through the hierarchy.
    EXPECT_EQ(a.test.mesh.bvh.usable, c.shape != NONFINITE && c.shape != NAN_ONLY);
    const float base = c.shape == FAR ? 3000.0f : 0.0f;
    const std::vector<Probe> ps = probes(c.count, base);
    float m[16];
    const struct {
        const char* name;
        float angle, tx, scale;
        bool apply;
    } steps[] = {
        {"identity", 0.0f, 0.0f, 1.0f, true},        {"moved, pending", 0.4f, 1.5f, 1.0f, false},
        {"moved, applied", 0.4f, 1.5f, 1.0f, true},  {"scaled, pending", 1.1f, -2.0f, 1.7f, false},
        {"flattened", 0.3f, 0.0f, 0.0f, false},      {"tiny", 0.0f, 0.0f, 1e-30f, false},
        {"beyond keys", 0.2f, 2000.0f, 1.0f, false}, {"back home", 0.0f, 0.0f, 1.0f, false},
    };
    for (const auto& s : steps) {
        rotation(s.angle, s.tx, 0.5f * s.tx, -s.tx, s.scale, m);
        a.place(m, s.apply);
        b.place(IDENTITY, s.apply);
        bool made = false;
        expect_queries_match(&a, ps, s.name, &made);
        // Made for every placement of a mesh the hierarchy answers for.
        EXPECT_EQ(made, a.test.mesh.bvh.usable) << s.name;
        expect_pairs_match(&a, &b, s.name);
        expect_pairs_match(&b, &a, s.name);
        expect_pairs_match(&a, &a, s.name);
    }
    // A NaN matrix, then boxes written from outside (searched as they stand), then an update.
    float nan_m[16];
    memcpy(nan_m, IDENTITY, sizeof nan_m);
    nan_m[5] = NAN;
    a.place(nan_m, false);
    expect_queries_match(&a, ps, "nan matrix");
    expect_pairs_match(&a, &b, "nan matrix");
    a.place(IDENTITY, true);
    a.rewrite(c.count / 2, aabb3f{-1, 1, -1, 1, -1, 1});
    expect_queries_match(&a, ps, "rewritten");
    expect_pairs_match(&a, &b, "rewritten");
    rotation(0.5f, 1, 1, 1, 1, m);
    a.place(m, false);
    expect_queries_match(&a, ps, "rewritten, moved");
    expect_pairs_match(&a, &b, "rewritten, moved");
}

// Contacts as plain values: the same bits whichever mesh record produced them.
std::vector<std::vector<uint32_t>> plain(const DynArray<ContactRecord>& r) {
    std::vector<std::vector<uint32_t>> out;
    for (KXUINT32 k = 0; k < r.count; ++k) {
        const ContactRecord& c = r.data[k];
        const float f[7] = {c.point.x, c.point.y, c.point.z, c.normal.x, c.normal.y, c.normal.z, c.depth};
        std::vector<uint32_t> v(7);
        memcpy(v.data(), f, sizeof f);
        v.push_back(c.feature1);
        v.push_back(c.feature2);
        out.push_back(v);
    }
    return out;
}

// Whole queries on a pending placement against the up-to-date twin: contacts, first_only picks and
// ray hits bit for bit, and the plane cache of the up-to-date mesh filled as before.
TEST(PendingPlacement, QueriesGiveTheUpToDateResults) {
    std::vector<float> va, vb;
    std::vector<KXUINT32> ia, ib;
    make_soup(RANDOM, 1500, 7, &va, &ia);
    make_soup(RANDOM, 900, 8, &vb, &ib);
    Twin a, b;
    ASSERT_TRUE(a.build(va, ia));
    ASSERT_TRUE(b.build(vb, ib));
    float m[16];
    rotation(0.7f, 0.5f, 0.25f, -0.5f, 1.0f, m);
    a.place(m, false);
    ASSERT_TRUE(mesh_is_pending(&a.test.mesh));
    Array<ContactRecord> got(100), want(100);
    Rng r(3);
    for (int k = 0; k < 20; ++k) {
        const Vec3 c = vec3_make(r.uniform(-10, 10), r.uniform(-10, 10), r.uniform(-10, 10));
        const Vec3 d = vec3_make(r.uniform(-1, 1), r.uniform(-1, 1), r.uniform(-1, 1));
        const KXREAL radius = r.uniform(0.2f, 3.0f);
        const bool first = k % 2;
        ASSERT_TRUE(mesh_sphere_collision(&a.test.mesh, c, radius, &got.a, first));
        ASSERT_TRUE(mesh_sphere_collision(&a.ref.mesh, c, radius, &want.a, first));
        EXPECT_EQ(plain(got.a), plain(want.a)) << "sphere " << k;
        const Capsule capsule = {radius, c, vec3_add(c, d)};
        ASSERT_TRUE(mesh_capsule_collision(&a.test.mesh, &capsule, &got.a, first));
        ASSERT_TRUE(mesh_capsule_collision(&a.ref.mesh, &capsule, &want.a, first));
        EXPECT_EQ(plain(got.a), plain(want.a)) << "capsule " << k;
        RayHit h1, h2;
        RayQueryResult f1 = mesh_ray_first_hit(&a.test.mesh, c, d, 30.0f, &h1);
        EXPECT_EQ(f1, mesh_ray_first_hit(&a.ref.mesh, c, d, 30.0f, &h2)) << "first ray " << k;
        if (f1 == RAY_QUERY_HIT) {
            EXPECT_EQ(memcmp(&h1, &h2, sizeof h1), 0) << "first ray " << k;
        }
        f1 = mesh_ray_closest_hit(&a.test.mesh, c, d, 30.0f, &h1);
        EXPECT_EQ(f1, mesh_ray_closest_hit(&a.ref.mesh, c, d, 30.0f, &h2)) << "closest ray " << k;
        if (f1 == RAY_QUERY_HIT) {
            EXPECT_EQ(memcmp(&h1, &h2, sizeof h1), 0) << "closest ray " << k;
        }
    }
    for (bool first : {false, true}) {
        ASSERT_TRUE(mesh_mesh_collision(&a.test.mesh, &b.test.mesh, &got.a, first));
        ASSERT_TRUE(mesh_mesh_collision(&a.ref.mesh, &b.ref.mesh, &want.a, first));
        EXPECT_GT(want.a.count, 0u);
        EXPECT_EQ(plain(got.a), plain(want.a)) << "mesh-mesh " << first;
        ASSERT_TRUE(mesh_mesh_collision(&b.test.mesh, &a.test.mesh, &got.a, first));
        ASSERT_TRUE(mesh_mesh_collision(&b.ref.mesh, &a.ref.mesh, &want.a, first));
        EXPECT_EQ(plain(got.a), plain(want.a)) << "mesh-mesh reversed " << first;
    }
    EXPECT_TRUE(mesh_is_pending(&a.test.mesh));  // nothing needed the whole placement
    for (KXUINT32 t = 0; t < mesh_triangle_count(&b.test.mesh); ++t)
        ASSERT_EQ(mesh_triangle_cache_valid(&b.test.mesh, t), mesh_triangle_cache_valid(&b.ref.mesh, t));
    EXPECT_TRUE(a.test.unlocked() && b.test.unlocked());
}

// The tree itself, on inputs that make the splits at Morton bits extreme: every triangle in exactly one
// leaf of at most BVH_LEAF_SIZE, children laid out as the walks expect, node boxes holding their
// children's and their triangles' own-frame boxes, and no path deeper than the walks' stacks allow.
TEST(HierarchyBuild, TreeInvariants) {
    struct Input {
        const char* name;
        std::vector<float> v;
        std::vector<KXUINT32> idx;
    };
    std::vector<Input> inputs;
    for (Shape shape : {RANDOM, CLUSTERED, DEGENERATE, FAR, GRID}) {
        Input in;
        in.name = "soup";
        make_soup(shape, 3001, 21, &in.v, &in.idx);
        inputs.push_back(in);
    }
    Input same = {"one triangle many times", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {}};
    for (int t = 0; t < 999; ++t) same.idx.insert(same.idx.end(), {0, 1, 2});
    inputs.push_back(same);
    // Points at doubling distances: a split at each bit peels off one triangle.
    Input doubling = {"doubling distances", {}, {}};
    for (int t = 0; t < 120; ++t) {
        const float x = ldexpf(1.0f, t % 40 - 20) * (t % 3 ? 1.0f : -1.0f);
        for (int k = 0; k < 3; ++k) doubling.v.insert(doubling.v.end(), {x, x * (float)k * 1e-3f, 0.5f * x});
        doubling.idx.insert(doubling.idx.end(),
                            {(KXUINT32)(3 * t), (KXUINT32)(3 * t + 1), (KXUINT32)(3 * t + 2)});
    }
    inputs.push_back(doubling);
    for (const Input& in : inputs) {
        OwnedMesh m;
        ASSERT_TRUE(m.build(in.v, in.idx)) << in.name;
        const Bvh& b = m.mesh.bvh;
        ASSERT_TRUE(b.usable) << in.name;
        const KXUINT32 n = (KXUINT32)(in.idx.size() / 3);
        std::vector<int> seen(n, 0);
        struct Item {
            KXUINT32 node, end, depth;  // nodes [node, end) form the subtree
        };
        std::vector<Item> stack = {{0, b.node_count, 0}};
        KXUINT32 deepest = 0;
        while (!stack.empty()) {
            const Item it = stack.back();
            stack.pop_back();
            ASSERT_LT(it.node, it.end) << in.name;
            const BvhNode& node = b.nodes[it.node];
            deepest = it.depth > deepest ? it.depth : deepest;
            if (node.count) {
                ASSERT_LE(node.count, BVH_LEAF_SIZE) << in.name;
                ASSERT_EQ(it.end, it.node + 1) << in.name << ": a leaf's subtree is itself";
                for (KXUINT32 k = node.first; k < node.first + node.count; ++k) {
                    ASSERT_LT(k, n);
                    const KXUINT32 t = b.order[k];
                    ++seen[t];
                    for (int c = 0; c < 3; ++c) {
                        const float* p = &in.v[3 * in.idx[3 * t + c]];
                        for (int j = 0; j < 3; ++j)
                            EXPECT_TRUE(node.lo[j] <= p[j] && p[j] <= node.hi[j])
                                << in.name << " node " << it.node;
                    }
                }
                continue;
            }
            ASSERT_TRUE(it.node + 1 < node.first && node.first < it.end) << in.name;
            for (KXUINT32 child : {it.node + 1, node.first}) {
                for (int j = 0; j < 3; ++j) {
                    EXPECT_LE(node.lo[j], b.nodes[child].lo[j]) << in.name;
                    EXPECT_GE(node.hi[j], b.nodes[child].hi[j]) << in.name;
                }
            }
            stack.push_back({it.node + 1, node.first, it.depth + 1});
            stack.push_back({node.first, it.end, it.depth + 1});
        }
        for (KXUINT32 t = 0; t < n; ++t) ASSERT_EQ(seen[t], 1) << in.name << " triangle " << t;
        EXPECT_LT(deepest + 1, (KXUINT32)BVH_STACK_SIZE) << in.name;
    }
}

// The node cache: every current entry holds bit for bit the box that mapping the node gives for the
// mesh's placement as it stands; returns how many entries are current (0 when the hierarchy does not
// answer for the mesh, whose cache is then never read).
KXUINT32 expect_node_cache_exact(const MeshCore& mesh, const char* what) {
    BvhPlacement p;
    if (!mesh_fast_placement(&mesh, &p)) return 0;
    const MeshNodeCache& c = mesh.node_cache;
    EXPECT_TRUE(c.entries != nullptr) << what;
    if (!c.entries) return 0;
    KXUINT32 current = 0;
    for (KXUINT32 k = 0; k < mesh.bvh.node_count; ++k) {
        if (c.entries[k].stamp != c.serial) continue;
        ++current;
        const BvhNode& n = mesh.bvh.nodes[k];
        const aabb3f fresh = bvh_world_box_outward(bvh_world_box(p, n.lo, n.hi));
        EXPECT_EQ(memcmp(&c.entries[k].box, &fresh, sizeof fresh), 0) << what << " node " << k;
    }
    return current;
}

KXUINT32 node_cache_current(const MeshCore& mesh) {
    KXUINT32 current = 0;
    for (KXUINT32 k = 0; mesh.node_cache.entries && k < mesh.bvh.node_count; ++k)
        current += mesh.node_cache.entries[k].stamp == mesh.node_cache.serial;
    return current;
}

// Box queries on the test mesh against the reference scan, cold and again on the cache they filled.
void expect_box_queries_match(Twin* m, const std::vector<Probe>& ps, const char* what) {
    Array<KXUINT32> got(64), want(64);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < ps.size(); ++k) {
            ASSERT_TRUE(mesh_query_box(&m->test.mesh, ps[k].box, &got.a));
            ASSERT_TRUE(box_set_query_box(ps[k].box, &m->ref.mesh.box_set, &want.a));
            EXPECT_EQ(list(got.a), list(want.a)) << what << " pass " << pass << " probe " << k;
        }
    }
}

// After each kind of change the cache holds only exact boxes, is outdated where the change asks for it
// (a new matrix, an update, boxes written from outside; not a nearly equal matrix), is filled only
// where a search went on a moved mesh, and the box queries give the scan's results throughout.
TEST(NodeCache, FollowsEveryChange) {
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    make_soup(CLUSTERED, 1500, 5, &v, &idx);
    Twin m;
    ASSERT_TRUE(m.test.build(v, idx));  // left pending from its creation
    ASSERT_TRUE(m.ref.build_current(v, idx));
    MeshCore& mesh = m.test.mesh;
    const KXUINT32 nodes = mesh.bvh.node_count;
    ASSERT_TRUE(mesh.bvh.usable && nodes > 100);
    const aabb3f small = {0.0f, 0.2f, 0.0f, 0.2f, 0.0f, 0.2f};
    const aabb3f all = {-INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY};
    Array<KXUINT32> got(64);
    const std::vector<Probe> ps = probes(9, 0.0f);
    auto small_query = [&](const char* what) {
        ASSERT_TRUE(mesh_query_box(&mesh, small, &got.a));
        const KXUINT32 current = expect_node_cache_exact(mesh, what);
        EXPECT_GT(current, 0u) << what;
        EXPECT_LT(current, nodes / 4) << what << ": a small box visits few nodes";
    };

    EXPECT_EQ(node_cache_current(mesh), 0u);
    small_query("pending from creation");
    mesh_update(&mesh);
    EXPECT_EQ(node_cache_current(mesh), 0u) << "update";
    small_query("updated");
    expect_box_queries_match(&m, ps, "updated");

    float moved[16];
    rotation(0.6f, 1.0f, -2.0f, 0.5f, 1.3f, moved);
    m.place(moved, false);
    EXPECT_EQ(node_cache_current(mesh), 0u) << "transform";
    small_query("moved, pending");
    ASSERT_TRUE(mesh_query_box(&mesh, all, &got.a));
    EXPECT_EQ(expect_node_cache_exact(mesh, "moved, all visited"), nodes);
    expect_box_queries_match(&m, ps, "moved, pending");

    float nearly[16];
    memcpy(nearly, moved, sizeof nearly);
    nearly[3] += 1e-6f;  // below TRANSFORM_EPSILON: the matrix stays
    mesh_set_transform(&mesh, nearly);
    EXPECT_EQ(expect_node_cache_exact(mesh, "nearly equal matrix"), nodes);

    mesh_update(&mesh);
    EXPECT_EQ(node_cache_current(mesh), 0u) << "update of a moved mesh";
    expect_box_queries_match(&m, ps, "moved, applied");
    EXPECT_GT(expect_node_cache_exact(mesh, "moved, applied"), 0u);

    m.rewrite(700, aabb3f{-1, 1, -1, 1, -1, 1});
    EXPECT_EQ(node_cache_current(mesh), 0u) << "boxes written from outside";
    expect_box_queries_match(&m, ps, "rewritten");
    EXPECT_EQ(node_cache_current(mesh), 0u) << "the scan serves a rewritten mesh";
    m.place(IDENTITY, false);
    expect_box_queries_match(&m, ps, "rewritten, placed anew");
    EXPECT_GT(expect_node_cache_exact(mesh, "rewritten, placed anew"), 0u);

    // A NaN matrix: the scan answers, the cache is left alone.
    float nan_m[16];
    memcpy(nan_m, IDENTITY, sizeof nan_m);
    nan_m[0] = NAN;
    m.place(nan_m, false);
    expect_box_queries_match(&m, ps, "nan matrix");
    EXPECT_EQ(node_cache_current(mesh), 0u) << "nan matrix";

    // The serial wrapping round: no stamp of long ago may read as current.
    m.place(moved, false);
    mesh.node_cache.serial = 0xFFFFFFFFu;
    ASSERT_TRUE(mesh_query_box(&mesh, all, &got.a));
    EXPECT_EQ(node_cache_current(mesh), nodes);
    m.place(IDENTITY, false);
    EXPECT_EQ(mesh.node_cache.serial, 1u);
    EXPECT_EQ(node_cache_current(mesh), 0u) << "wrapped";
    expect_box_queries_match(&m, ps, "wrapped");
    expect_node_cache_exact(mesh, "wrapped");

    // A clone starts with a cache of its own, nothing current.
    m.place(moved, false);
    ASSERT_TRUE(mesh_query_box(&mesh, all, &got.a));
    OwnedMesh clone;
    ASSERT_TRUE(mesh_clone(clone.managers, &clone.mesh, &mesh));
    EXPECT_NE(clone.mesh.node_cache.entries, mesh.node_cache.entries);
    EXPECT_EQ(node_cache_current(clone.mesh), 0u) << "clone";
    mesh_set_transform(&clone.mesh, moved);
    ASSERT_TRUE(mesh_query_box(&clone.mesh, small, &got.a));
    expect_node_cache_exact(clone.mesh, "clone, moved");
    Array<KXUINT32> want(64);
    ASSERT_TRUE(mesh_query_box(&mesh, small, &want.a));
    EXPECT_EQ(list(got.a), list(want.a)) << "clone, moved";
    EXPECT_TRUE(m.test.unlocked() && clone.unlocked());
}

// Frozen (worker threads reading the mesh) the cache is read but never written, and queries give the
// same results; filled, every entry is current and exact.
TEST(NodeCache, FrozenIsReadOnlyAndFillMakesAllCurrent) {
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    make_soup(RANDOM, 1500, 6, &v, &idx);
    Twin m;
    ASSERT_TRUE(m.build(v, idx));
    MeshCore& mesh = m.test.mesh;
    float moved[16];
    rotation(-0.3f, 0.5f, 0.5f, 0.5f, 0.8f, moved);
    const std::vector<Probe> ps = probes(4, 0.0f);
    for (bool apply : {false, true}) {
        m.place(moved, apply);
        Array<KXUINT32> got(64);
        ASSERT_TRUE(mesh_query_box(&mesh, ps[1].box, &got.a));  // some entries current, most not
        const KXUINT32 before = node_cache_current(mesh);
        mesh_node_cache_freeze(&mesh, true);
        expect_box_queries_match(&m, ps, apply ? "frozen, applied" : "frozen, pending");
        EXPECT_EQ(node_cache_current(mesh), before) << "frozen";
        mesh_node_cache_freeze(&mesh, false);
        mesh_node_cache_fill(&mesh);
        EXPECT_EQ(expect_node_cache_exact(mesh, "filled"), mesh.bvh.node_count);
        mesh_node_cache_freeze(&mesh, true);
        expect_box_queries_match(&m, ps, apply ? "filled, frozen, applied" : "filled, frozen, pending");
        mesh_node_cache_freeze(&mesh, false);
        rotation(0.9f, -1.0f, 0.0f, 2.0f, 1.1f, moved);
    }
}

// Batch rows against the single queries, on a moved mesh, for batches small enough to map node boxes
// on the workers and large enough to have them all mapped first, on one and several threads.
TEST(NodeCache, SphereAndCapsuleBatchesGiveTheSingleQueries) {
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    make_soup(RANDOM, 1500, 8, &v, &idx);
    Twin m;
    ASSERT_TRUE(m.build(v, idx));
    Rng r(12);
    std::vector<double> c1, c2, radii;
    for (int k = 0; k < 200; ++k) {
        for (int j = 0; j < 3; ++j) c1.push_back(r.uniform(-11, 11));
        for (int j = 0; j < 3; ++j) c2.push_back(c1[c1.size() - 3 + j] + r.uniform(-2, 2));
        radii.push_back(k % 17 == 3 ? NAN : r.uniform(0.05f, 2.5f));
    }
    c1[3 * 5] = NAN;
    float moved[16];
    rotation(0.4f, 1.0f, 0.0f, -1.0f, 1.0f, moved);
    Array<ContactRecord> single(64);
    for (size_t count : {(size_t)3, (size_t)200}) {
        for (unsigned threads : {1u, 3u}) {
            for (int kind = 0; kind < 2; ++kind) {
                for (bool first_only : {false, true}) {
                    m.place(moved, false);
                    moved[3] += 0.25f;
                    ContactBatch batch;
                    const BatchReals p1 = {c1.data(), 3}, p2 = {c2.data(), 3}, rr = {radii.data(), 1};
                    ASSERT_TRUE(kind == 0 ? mesh_sphere_batch(&m.test.mesh, p1, rr, count, first_only,
                                                              threads, &batch)
                                          : mesh_capsule_batch(&m.test.mesh, p1, p2, rr, count, first_only,
                                                               threads, &batch));
                    EXPECT_EQ(node_cache_current(m.test.mesh) == m.test.mesh.bvh.node_count, count == 200);
                    expect_node_cache_exact(m.test.mesh, "after a batch");
                    std::vector<int32_t> q(batch.total), f1(batch.total), f2(batch.total);
                    std::vector<double> pt(3 * batch.total), nm(3 * batch.total), dp(batch.total);
                    contact_batch_write(&batch, q.data(), pt.data(), nm.data(), dp.data(), f1.data(),
                                        f2.data());
                    size_t row = 0;
                    for (size_t k = 0; k < count; ++k) {
                        const Vec3 a =
                            vec3_make((float)c1[3 * k], (float)c1[3 * k + 1], (float)c1[3 * k + 2]);
                        const Vec3 b =
                            vec3_make((float)c2[3 * k], (float)c2[3 * k + 1], (float)c2[3 * k + 2]);
                        const Capsule capsule = {(float)radii[k], a, b};
                        ASSERT_TRUE(
                            kind == 0 ? mesh_sphere_collision(&m.ref.mesh, a, (float)radii[k], &single.a,
                                                              first_only)
                                      : mesh_capsule_collision(&m.ref.mesh, &capsule, &single.a, first_only));
                        const KXUINT32 n = kind == 1 && first_only && single.a.count ? 1 : single.a.count;
                        for (KXUINT32 j = 0; j < n; ++j, ++row) {
                            ASSERT_LT(row, batch.total);
                            const ContactRecord& c = single.a.data[j];
                            EXPECT_EQ(q[row], (int32_t)k);
                            EXPECT_EQ(f1[row], (int32_t)c.feature1);
                            const double want[7] = {c.point.x,  c.point.y,  c.point.z, c.normal.x,
                                                    c.normal.y, c.normal.z, c.depth};
                            const double have[7] = {pt[3 * row], pt[3 * row + 1], pt[3 * row + 2],
                                                    nm[3 * row], nm[3 * row + 1], nm[3 * row + 2],
                                                    dp[row]};
                            EXPECT_EQ(memcmp(want, have, sizeof want), 0) << "query " << k << " row " << row;
                        }
                    }
                    EXPECT_EQ(row, batch.total) << kind << " " << count << " " << threads;
                    EXPECT_FALSE(m.test.mesh.node_cache.frozen);
                    contact_batch_free(&batch);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HierarchyMatchesScans,
                         ::testing::Values(Case{RANDOM, 40}, Case{RANDOM, 700}, Case{RANDOM, 1500},
                                           Case{CLUSTERED, 1200}, Case{DEGENERATE, 900}, Case{FAR, 1000},
                                           Case{NONFINITE, 1000}, Case{NAN_ONLY, 900}, Case{GRID, 2000}));

}  // namespace
}  // namespace meshcoll
