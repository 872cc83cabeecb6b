// The ray queries' walks over the hierarchy against a twin without one (the box set's scan, the
// collected and sorted candidates, today's triangle loop): the same result, the same hit record bit
// for bit, the same plane cache, on every kind of mesh, placement and ray; the division-free slab
// test against the exact one; batch rows against single calls.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/bvh_ray.hpp"
#include "core/mesh_batch.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_ray.hpp"
#include "tests/core/mesh_fixtures.hpp"

namespace meshcoll {
namespace {

enum Shape { RANDOM, CLUSTERED, DEGENERATE, FAR, GRID, DUPLICATED, WIDE };

// Meshes: random and clustered soups, one with zero-area and collinear triangles, one far from the
// origin, a bumpy grid (shared edges and vertices), a flat grid with every triangle twice (equal t on
// two indices), and a flat 70 x 70 grid that a ray in its plane meets in hundreds of boxes.
void make_mesh(Shape shape, unsigned seed, std::vector<float>* v, std::vector<KXUINT32>* idx) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    v->clear();
    idx->clear();
    if (shape == GRID || shape == DUPLICATED || shape == WIDE) {
        if (shape == GRID) bumpy_grid(24, 0.0f, -12.0f, 0.8f, true, seed, v, idx);
        if (shape != GRID) grid(shape == WIDE ? 70 : 16, 0.0f, -8.0f, true, v, idx);
        if (shape == DUPLICATED) {
            const size_t n = idx->size();
            for (size_t k = 0; k < n; ++k) idx->push_back((*idx)[(k / 3 * 7) % (n / 3) * 3 + k % 3]);
        }
        return;
    }
    const float spread = shape == CLUSTERED ? 0.6f : 8.0f, base = shape == FAR ? 5000.0f : 0.0f;
    const float size = shape == CLUSTERED ? 0.08f : 1.2f;
    for (int t = 0; t < 1500; ++t) {
        float c[3];
        for (float& x : c) x = base + spread * u(rng) + (shape == CLUSTERED && t % 3 == 0 ? 4.0f : 0.0f);
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 3; ++j) {
                float p = c[j] + size * u(rng);
                // Zero-area (all corners equal) and collinear triangles.
                if (shape == DEGENERATE && t % 3 == 0) p = c[j];
                if (shape == DEGENERATE && t % 3 == 1) p = c[j] + (float)k * (j + 1) * 0.25f;
                v->push_back(p);
            }
            idx->push_back((KXUINT32)(v->size() / 3 - 1));
        }
    }
}

struct Ray {
    Vec3 o, d;
    KXREAL tmax;
};

// Random rays, rays aimed at vertices, edge midpoints and box corners of random triangles (from near
// and far), along the axes, with a zero direction, and rays with NaN and infinities.
std::vector<Ray> make_rays(const std::vector<float>& v, const std::vector<KXUINT32>& idx, float base,
                           unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Ray> rays;
    const KXUINT32 n = (KXUINT32)(idx.size() / 3);
    auto corner = [&](KXUINT32 t, int k) {
        const float* p = &v[3 * (size_t)idx[3 * (size_t)t + k]];
        return vec3_make(p[0], p[1], p[2]);
    };
    for (int k = 0; k < 160; ++k) {
        const KXUINT32 t = rng() % n;
        const Vec3 a = corner(t, 0), b = corner(t, 1), c = corner(t, 2);
        Vec3 target;
        switch (k % 5) {
            case 0:
                target = a;
                break;
            case 1:
                target = vec3_scale(vec3_add(a, b), 0.5f);
                break;
            case 2:
                target = vec3_make(fminf(a.x, fminf(b.x, c.x)), fmaxf(a.y, fmaxf(b.y, c.y)), a.z);
                break;
            case 3:
                target = vec3_make(base + 10 * u(rng), 10 * u(rng), base + 10 * u(rng));
                break;
            default:
                target = vec3_scale(vec3_add(vec3_add(a, b), c), 1.0f / 3.0f);
        }
        const float reach = k % 3 == 0 ? 60.0f : 4.0f;
        const Vec3 o =
            vec3_make(target.x + reach * u(rng), target.y + reach * u(rng), target.z + reach * u(rng));
        Ray r = {o, vec3_sub(target, o), k % 4 == 0 ? INFINITY : k % 4 == 1 ? 1.0f : 3.0f * (1 + u(rng))};
        if (k % 11 == 4)
            r.d = vec3_make(0, 0, target.z > o.z ? 1.0f : -1.0f), r.o.x = target.x, r.o.y = target.y;
        if (k % 13 == 6) r.d.x = 0.0f;
        if (k % 17 == 8) r.d = vec3_make(1e-8f, -1e-8f, 0.0f);  // below the parallel threshold
        rays.push_back(r);
        // No direction: a box holding the origin is hit, also with a negative tmax.
        if (k % 29 == 0) rays.push_back(Ray{target, vec3_make(0, 0, 0), k % 2 ? -0.5f : 0.0f});
    }
    const Vec3 zero = vec3_make(0, 0, 0), far = vec3_make(base, 0, base);
    const Ray odd[] = {
        {far, zero, 10.0f},
        {vec3_make(base - 30, 0.1f, base), vec3_make(1, 0, 0), 100.0f},           // in a flat grid's plane
        {vec3_make(base - 30, 0.25f, base), vec3_make(1, 0.001f, 0.0f), 200.0f},  // likewise, slanted
        {far, vec3_make(0, 0, -1), -1.0f},
        {far, vec3_make(0, 0, -1), NAN},
        {vec3_make(NAN, 0, 0), vec3_make(0, 0, -1), 10.0f},
        {far, vec3_make(0, INFINITY, -1), 10.0f},
        {vec3_make(-INFINITY, 0.5f, 0.5f), vec3_make(1, 0, 0), INFINITY},
        {vec3_make(2e38f, 0.5f, 0.3f), vec3_make(-1e38f, 0, 0), 3.0f},  // origin beyond the walk's limit
        {vec3_make(base + 0.3f, 0.2f, 30.0f), vec3_make(0, 0, -1e30f), 1e-20f},
        {vec3_make(base + 0.3f, 0.2f, 30.0f), vec3_make(0, 0, -1e-6f), 3e7f},
    };
    rays.insert(rays.end(), std::begin(odd), std::end(odd));
    return rays;
}

std::string cache_words(const MeshCore& m) {
    return std::to_string(m.cache_valid.count) +
           std::string((const char*)m.cache_valid.data, (size_t)m.cache_valid.count * sizeof(KXUINT32));
}

// The mesh under test and its twin given the same placements, the twin searched by the scans.
struct Twin {
    OwnedMesh test, ref;
    // Whether both caches saw the same queries since the last update of both (a placement left
    // pending reads no cache and is applied by a ray the walks leave to the scan).
    bool same_cache = true;
    bool build(const std::vector<float>& v, const std::vector<KXUINT32>& idx) {
        if (!test.build_current(v, idx) || !ref.build_current(v, idx)) return false;
        ref.mesh.bvh.usable = false;  // every query of the twin takes the scan
        return test.mesh.bvh.usable;
    }
    void place(const float m[16], bool apply) {
        mesh_set_transform(&test.mesh, m);
        if (apply) mesh_update(&test.mesh);
        mesh_set_transform(&ref.mesh, m);
        mesh_update(&ref.mesh);
        // Both caches emptied, as an update empties them, whatever each saw before.
        test.mesh.cache_valid.count = ref.mesh.cache_valid.count = 0;
        same_cache = apply;
    }
};

typedef RayQueryResult (*RayQuery)(MeshCore*, const Vec3&, const Vec3&, KXREAL, RayHit*,
                                   const MeshQueryContext*);

// Both meshes asked the same ray: result, the whole hit record (from the same filling) and the plane
// cache equal (when the mesh under test was up to date); nothing left locked.
void expect_same(Twin* m, RayQuery query, const Ray& r, const char* what, size_t k, KXREAL* hit_t = nullptr) {
    RayHit got, want;
    memset(&got, 0xA5, sizeof got);
    memset(&want, 0xA5, sizeof want);
    const RayQueryResult g = query(&m->test.mesh, r.o, r.d, r.tmax, &got, nullptr);
    const RayQueryResult w = query(&m->ref.mesh, r.o, r.d, r.tmax, &want, nullptr);
    ASSERT_EQ(g, w) << what << " ray " << k;
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << what << " ray " << k;
    if (m->same_cache) {
        EXPECT_TRUE(cache_words(m->test.mesh) == cache_words(m->ref.mesh)) << what << " ray " << k;
    }
    EXPECT_TRUE(m->test.unlocked()) << what << " ray " << k;
    if (hit_t) *hit_t = w == RAY_QUERY_HIT ? want.t : NAN;
}

struct Case {
    Shape shape;
    const char* name;
};

class RaySearchMatchesScan : public ::testing::TestWithParam<Case> {};

TEST_P(RaySearchMatchesScan, OnEveryPlacement) {
    const Case c = GetParam();
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    make_mesh(c.shape, 5, &v, &idx);
    Twin m;
    ASSERT_TRUE(m.build(v, idx));
    const float base = c.shape == FAR ? 5000.0f : 0.0f;
    const std::vector<Ray> rays = make_rays(v, idx, base, 9);
    const float cs = cosf(0.4f), sn = sinf(0.4f);
    const struct {
        const char* name;
        float m[16];
        bool apply;
    } steps[] = {
        {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, true},
        {"moved, pending", {cs, 0, sn, 0.5f, 0, 1, 0, -0.25f, -sn, 0, cs, 0.125f, 0, 0, 0, 1}, false},
        {"moved, applied", {cs, 0, sn, 0.5f, 0, 1, 0, -0.25f, -sn, 0, cs, 0.125f, 0, 0, 0, 1}, true},
        {"scaled, pending", {1.5f, 0.2f, 0, 1, 0, 0.7f, 0, 0, 0, 0, 2, -1, 0, 0, 0, 1}, false},
        {"mirrored, pending", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false},
        // Zeros of either sign in an identity: node boxes as built (a zero coordinate may change sign).
        {"identity with negative zeros",
         {1, -0.0f, 0, -0.0f, -0.0f, 1, -0.0f, 0, 0, -0.0f, 1, -0.0f, 0, 0, 0, 1},
         true},
        {"shifted, pending", {1, 0, 0, 0.375f, 0, 1, 0, 0, 0, 0, 1, -1e-3f, 0, 0, 0, 1}, false},
    };
    KXUINT32 hits = 0;
    for (const auto& s : steps) {
        m.place(s.m, s.apply);
        for (size_t k = 0; k < rays.size(); ++k) {
            KXREAL t = NAN;
            expect_same(&m, mesh_ray_closest_hit, rays[k], s.name, k, &t);
            expect_same(&m, mesh_ray_first_hit, rays[k], s.name, k);
            if (!(t == t)) continue;
            ++hits;
            // tmax exactly at the nearest hit, and one step either side of it.
            for (KXREAL tmax : {t, nextafterf(t, -INFINITY), nextafterf(t, INFINITY)}) {
                const Ray at = {rays[k].o, rays[k].d, tmax};
                expect_same(&m, mesh_ray_closest_hit, at, s.name, k);
                expect_same(&m, mesh_ray_first_hit, at, s.name, k);
            }
        }
    }
    EXPECT_GT(hits, 40u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Meshes, RaySearchMatchesScan,
                         ::testing::Values(Case{RANDOM, "random"}, Case{CLUSTERED, "clustered"},
                                           Case{DEGENERATE, "degenerate"}, Case{FAR, "far"},
                                           Case{GRID, "grid"}, Case{DUPLICATED, "duplicated"},
                                           Case{WIDE, "wide"}));

// The division-free test never rejects a box the exact slab test accepts: boxes whose faces the
// segment touches, flat boxes, boxes at the segment's ends, tiny and huge ones, random rays.
TEST(RaySlabTest, NeverRejectsWhatTheExactTestAccepts) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float scales[] = {1e-30f, 1e-6f, 1.0f, 1e3f, 1e30f};
    KXUINT32 accepted = 0, rejected = 0;
    for (int k = 0; k < 200000; ++k) {
        const float s = scales[k % 5], e = scales[(k / 5) % 5];
        Vec3 o = vec3_make(s * u(rng), s * u(rng), s * u(rng));
        Vec3 d = vec3_make(e * u(rng), e * u(rng), e * u(rng));
        if (k % 7 == 0) d.y = 0.0f;
        if (k % 11 == 0) d.z = 1e-8f;
        KXREAL tmax = k % 9 == 0 ? INFINITY : fabsf(u(rng)) * 3.0f;
        if (k % 13 == 0) tmax = -tmax;
        if (k % 17 == 0) d = vec3_make(0, 0, 0);
        // A box around a point of the segment (or just off it), some flat, some a point.
        const float at = k % 4 == 0 ? tmax : k % 4 == 1 ? 0.0f : fabsf(u(rng)) * 2.0f;
        const Vec3 p = vec3_add(o, vec3_scale(d, at < INFINITY ? at : 1.0f));
        const float h = k % 3 == 0 ? 0.0f : s * 1e-3f * fabsf(u(rng));
        aabb3f b = {p.x - h, p.x + h, p.y - h, p.y + h, p.z, p.z + (k % 5 == 0 ? 0.0f : h)};
        if (k % 6 == 0) b.minX = nextafterf(p.x, INFINITY), b.maxX = b.minX + h;
        BvhRay r;
        ASSERT_TRUE(bvh_ray_make(&r, o, d, tmax));
        const bool exact = box_ray_hits(b, o, d, tmax);
        if (exact) {
            ASSERT_TRUE(bvh_ray_may_hit(r, b)) << k;
            ++accepted;
        } else {
            rejected += !bvh_ray_may_hit(r, b);
        }
    }
    // Both outcomes are reached, and the cheap test rejects most of what the exact one rejects.
    EXPECT_GT(accepted, 50000u);
    EXPECT_GT(rejected, 20000u);
}

// Node-cache entries current for the mesh's placement.
static KXUINT32 current_node_entries(const MeshCore* mesh) {
    KXUINT32 n = 0;
    for (KXUINT32 k = 0; k < mesh->bvh.node_count; ++k)
        n += mesh->node_cache.entries[k].stamp == mesh->node_cache.serial;
    return n;
}

// Batch rows equal single calls on the calling thread, for one thread and several, on a moved mesh
// whose node cache starts empty each time: a batch of many rays fills it before its workers start, a
// batch of a few leaves the workers to map the boxes, which then write nothing into it.
TEST(RayBatch, RowsMatchSingleCalls) {
    for (Shape shape : {GRID, RANDOM, DUPLICATED}) {
        std::vector<float> v;
        std::vector<KXUINT32> idx;
        make_mesh(shape, 2, &v, &idx);
        OwnedMesh m;
        ASSERT_TRUE(m.build_current(v, idx));
        const float moved[16] = {0.8f, -0.6f, 0, 0.5f, 0.6f, 0.8f, 0, 0, 0, 0, 1, 0.25f, 0, 0, 0, 1};
        mesh_set_transform(&m.mesh, moved);
        const std::vector<Ray> rays = make_rays(v, idx, 0.0f, 4);
        for (size_t count : {rays.size(), (size_t)3}) {
            std::vector<double> o, d, tmax;
            for (size_t k = 0; k < count; ++k) {
                const Ray& r = rays[k * (rays.size() / count)];
                o.insert(o.end(), {r.o.x, r.o.y, r.o.z});
                d.insert(d.end(), {r.d.x, r.d.y, r.d.z});
                tmax.push_back(r.tmax);
            }
            for (bool closest : {false, true}) {
                for (unsigned threads : {1u, 3u}) {
                    std::vector<int32_t> tri(count);
                    std::vector<double> t(count), p(3 * count), n(3 * count);
                    const RayBatchOutput out = {tri.data(), t.data(), p.data(), n.data()};
                    mesh_node_cache_invalidate(&m.mesh);
                    ASSERT_TRUE(mesh_ray_batch(&m.mesh, BatchReals{o.data(), 3}, BatchReals{d.data(), 3},
                                               BatchReals{tmax.data(), 1}, count, closest, threads, out));
                    ASSERT_GT(m.mesh.bvh.node_count, 16u * 3u);
                    if (count == 3) {
                        EXPECT_EQ(current_node_entries(&m.mesh), 0u);
                    } else {
                        EXPECT_EQ(current_node_entries(&m.mesh), m.mesh.bvh.node_count);
                    }
                    for (size_t k = 0; k < count; ++k) {
                        const Vec3 ok =
                            vec3_make((KXREAL)o[3 * k], (KXREAL)o[3 * k + 1], (KXREAL)o[3 * k + 2]);
                        const Vec3 dk =
                            vec3_make((KXREAL)d[3 * k], (KXREAL)d[3 * k + 1], (KXREAL)d[3 * k + 2]);
                        RayHit h;
                        const RayQueryResult r =
                            closest ? mesh_ray_closest_hit(&m.mesh, ok, dk, (KXREAL)tmax[k], &h)
                                    : mesh_ray_first_hit(&m.mesh, ok, dk, (KXREAL)tmax[k], &h);
                        ASSERT_NE(r, RAY_QUERY_NO_MEMORY);
                        if (r == RAY_QUERY_HIT) {
                            EXPECT_EQ(tri[k], (int32_t)h.triangle) << k;
                            EXPECT_EQ(t[k], (double)h.t) << k;
                            EXPECT_EQ(p[3 * k + 2], (double)h.point.z) << k;
                            EXPECT_EQ(n[3 * k], (double)h.normal.x) << k;
                        } else {
                            EXPECT_EQ(tri[k], -1) << k;
                            EXPECT_TRUE(std::isnan(t[k])) << k;
                        }
                    }
                }
            }
        }
        EXPECT_TRUE(m.unlocked());
    }
}

}  // namespace
}  // namespace meshcoll
