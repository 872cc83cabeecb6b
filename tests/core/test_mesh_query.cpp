// The query loop shared by the sphere, capsule and ray queries: its other triangle sources and lists,
// and the preconditions of every mesh query.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_plane.hpp"
#include "core/mesh_query.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "tests/core/mesh_query_fixtures.hpp"

using namespace meshcoll;

namespace {

// The query loop's other triangle sources and lists

std::vector<ContactRecord> contacts_of(const Array<ContactRecord>& r) {
    return std::vector<ContactRecord>(r.a.data, r.a.data + r.a.count);
}

std::string cache_words(const MeshCore& m) {
    return std::string((const char*)m.cache_valid.data, (size_t)m.cache_valid.count * sizeof(KXUINT32));
}

// Random spheres, capsules and rays over a bumpy grid, each query also run with privately computed
// triangle data (the caller holding the lock; no lock taken, the cache untouched) and with the
// caller's lists kept from query to query: the same results bit for bit, the mesh unlocked after.
TEST(MeshQueryLoop, ContextsGiveThePlainResults) {
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    bumpy_grid(16, 0.0f, 0.0f, 0.6f, true, 3, &v, &idx);
    TestMesh m(v, idx);
    QueryLists<KXUINT32> kept, bare = {};  // with their initial room, and all-zero
    ASSERT_TRUE(query_lists_init(&kept));
    const struct {
        const char* name;
        MeshQueryContext context;
    } contexts[] = {{"private", {TRIANGLE_FETCH_PRIVATE, nullptr, nullptr, nullptr}},
                    {"private, kept lists", {TRIANGLE_FETCH_PRIVATE, &kept, nullptr, nullptr}},
                    {"cached, kept lists", {TRIANGLE_FETCH_CACHED, &kept, nullptr, nullptr}},
                    {"cached, all-zero lists", {TRIANGLE_FETCH_CACHED, &bare, nullptr, nullptr}}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> across(-3.0f, 19.0f), height(-1.5f, 1.5f), size(0.05f, 4.0f),
        tilt(-0.6f, 0.6f);
    KXUINT32 contacts = 0, hits = 0;
    for (int k = 0; k < 300; ++k) {
        const bool first_only = k % 3 == 0;
        const Vec3 c = v3(across(rng), across(rng), height(rng));
        const float r = size(rng);
        const Capsule capsule = {size(rng) * 0.5f, c, v3(across(rng), across(rng), height(rng))};
        const Vec3 o = v3(across(rng), across(rng), 3.0f), dir = v3(tilt(rng), tilt(rng), -1.0f);
        const float tmax = k % 5 == 0 ? INFINITY : size(rng) * 2.0f;
        // The query kinds as one function each: its contacts or ray hit as bytes.
        auto run = [&](int kind, const MeshQueryContext* ctx, std::vector<ContactRecord>* out, RayHit* hit) {
            Array<ContactRecord> result(CONTACT_ARRAY_CAPACITY);
            memset(hit, 0, sizeof *hit);
            bool ok = true;
            RayQueryResult ray = RAY_QUERY_MISS;
            if (kind == 0) ok = mesh_sphere_collision(&m.mesh, c, r, &result.a, first_only, ctx);
            if (kind == 1) ok = mesh_capsule_collision(&m.mesh, &capsule, &result.a, first_only, ctx);
            if (kind == 2) ray = mesh_ray_first_hit(&m.mesh, o, dir, tmax, hit, ctx);
            if (kind == 3) ray = mesh_ray_closest_hit(&m.mesh, o, dir, tmax, hit, ctx);
            *out = contacts_of(result);
            return ok && ray != RAY_QUERY_NO_MEMORY ? (int)ray : -1;
        };
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<ContactRecord> got_private, want;
            RayHit private_hit, want_hit;
            // Privately computed data first, while the plain query has not yet cached these triangles.
            const std::string cache_before = cache_words(m.mesh);
            mesh_lock(&m.mesh);
            const int private_ray = run(kind, &contexts[0].context, &got_private, &private_hit);
            mesh_unlock(&m.mesh);
            ASSERT_EQ(cache_words(m.mesh), cache_before) << k;
            const int want_ray = run(kind, nullptr, &want, &want_hit);
            ASSERT_GE(want_ray, 0);
            contacts += (KXUINT32)want.size();
            hits += want_ray == RAY_QUERY_HIT;
            auto expect_same = [&](const char* name, int got_ray, const RayHit& got_hit,
                                   const std::vector<ContactRecord>& got) {
                EXPECT_EQ(got_ray, want_ray) << name << " " << k;
                EXPECT_EQ(memcmp(&got_hit, &want_hit, sizeof got_hit), 0) << name << " " << k;
                Array<ContactRecord> g(0);
                for (const ContactRecord& rec : got) ASSERT_TRUE(dyn_array_push(&g.a, rec));
                expect_same_contacts(g, want, &m.mesh, nullptr, &m.mesh, nullptr, name);
            };
            expect_same(contexts[0].name, private_ray, private_hit, got_private);
            for (size_t x = 1; x < sizeof contexts / sizeof contexts[0]; ++x) {
                std::vector<ContactRecord> got;
                RayHit got_hit;
                const bool private_fetch = contexts[x].context.fetch == TRIANGLE_FETCH_PRIVATE;
                if (private_fetch) mesh_lock(&m.mesh);
                const int got_ray = run(kind, &contexts[x].context, &got, &got_hit);
                if (private_fetch) mesh_unlock(&m.mesh);
                expect_same(contexts[x].name, got_ray, got_hit, got);
                ASSERT_TRUE(m.unlocked()) << contexts[x].name;
            }
        }
    }
    // The inputs reach both outcomes.
    EXPECT_GT(contacts, 300u);
    EXPECT_GT(hits, 100u);
    query_lists_free(&kept, true);
    query_lists_free(&bare, true);
}

// ---------------------------------------------------------------------------------------------------
// Preconditions

// A mesh whose placement is pending is searched as it stands on the calling thread (the results are
// those of the up-to-date mesh, compared in test_bvh.cpp); worker threads, which compute triangle
// data privately, must be given an up-to-date mesh.
TEST(MeshQueryPreconditions, StaleMeshIsRefusedByWorkers) {
    OwnedMesh stale;
    ASSERT_TRUE(stale.build({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}));
    MeshCore* m = &stale.mesh;
    const Capsule capsule = {1.0f, v3(0, 0, 0), v3(1, 0, 0)};
    const MeshQueryContext worker = {TRIANGLE_FETCH_PRIVATE, nullptr, nullptr, nullptr};
    const std::function<void()> queries[] = {
        [&] {
            Array<ContactRecord> out(CONTACT_ARRAY_CAPACITY);
            mesh_sphere_collision(m, v3(0, 0, 0), 1.0f, &out.a, false, &worker);
        },
        [&] {
            Array<ContactRecord> out(CONTACT_ARRAY_CAPACITY);
            mesh_capsule_collision(m, &capsule, &out.a, false, &worker);
        },
        [&] {
            RayHit hit;
            mesh_ray_first_hit(m, v3(0, 0, 1), v3(0, 0, -1), 2.0f, &hit, &worker);
        },
        [&] {
            RayHit hit;
            mesh_ray_closest_hit(m, v3(0, 0, 1), v3(0, 0, -1), 2.0f, &hit, &worker);
        },
    };
    for (const auto& query : queries) EXPECT_DEATH(query(), "precondition failed: .*mesh_is_current");
}

TEST(MeshQueryPreconditions, StaleMeshIsSearchedOnTheCallingThread) {
    OwnedMesh stale;
    ASSERT_TRUE(stale.build({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}));
    TestMesh current({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
    MeshCore* m = &stale.mesh;
    Array<ContactRecord> out(CONTACT_ARRAY_CAPACITY);
    EXPECT_TRUE(mesh_sphere_collision(m, v3(0.2f, 0.2f, 0.5f), 1.0f, &out.a, false));
    EXPECT_EQ(out.a.count, 1u);
    EXPECT_TRUE(mesh_mesh_collision(&current.mesh, m, &out.a, false));
    RayHit hit;
    EXPECT_EQ(mesh_ray_first_hit(m, v3(0.2f, 0.2f, 1), v3(0, 0, -1), 2.0f, &hit), RAY_QUERY_HIT);
    EXPECT_EQ(hit.triangle, 0u);
    EXPECT_TRUE(stale.unlocked());
    // The plane query reads every vertex: it applies the placement.
    Array<PlaneContact> plane(PLANE_CONTACT_CAPACITY);
    EXPECT_TRUE(mesh_plane_collision(m, Plane{0, 0, 1, 0}, &plane.a, false));
    EXPECT_EQ(plane.a.count, 3u);
    EXPECT_TRUE(mesh_is_current(m));
}

}  // namespace
