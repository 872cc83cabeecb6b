// Every core operation that takes storage, run again and again with its N-th allocation failing, for
// every N along its path: it must report the failure (or, where the failed request was one it can do
// without, succeed with the normal result), leave no mesh locked, release every block it took, and
// leave its inputs giving the same results afterwards.
//
// The allocation hook of the core is swapped for one that counts the requests, refuses the chosen one
// and records the blocks it hands out; disarmed, it only passes through to the C runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/alloc.hpp"
#include "core/box_set_query.hpp"
#include "core/mesh.hpp"
#include "core/mesh_batch.hpp"
#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_plane.hpp"
#include "core/mesh_query.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "decimate/corner_merge.hpp"
#include "decimate/simplifier.hpp"
#include "tests/core/mesh_fixtures.hpp"

namespace {

// State of the hook. Blocks obtained while armed are recorded until they are released.
struct Injection {
    bool armed;
    bool failed;     // the request numbered fail_at came and was refused
    long fail_at;    // 1-based
    long requests;   // requests seen while armed
    int live_count;  // recorded blocks not yet freed
    bool overflow;   // more live blocks than the record holds
    void* live[4096];
};
Injection g_injection;

bool injection_grant() {
    Injection& g = g_injection;
    if (!g.armed) return true;
    if (++g.requests != g.fail_at) return true;
    g.failed = true;
    return false;
}

void injection_track(void* p) {
    Injection& g = g_injection;
    if (!g.armed || !p) return;
    if (g.live_count == (int)(sizeof g.live / sizeof g.live[0])) {
        g.overflow = true;
        return;
    }
    g.live[g.live_count++] = p;
}

bool injection_untrack(void* p) {
    Injection& g = g_injection;
    for (int i = g.live_count - 1; p && i >= 0; --i) {
        if (g.live[i] == p) {
            g.live[i] = g.live[--g.live_count];
            return true;
        }
    }
    return false;
}

void injection_arm(long fail_at) {
    Injection& g = g_injection;
    g.failed = false;
    g.fail_at = fail_at;
    g.requests = 0;
    g.live_count = 0;
    g.overflow = false;
    g.armed = true;
}

void injection_disarm() { g_injection.armed = false; }

void* injection_allocate(size_t size) {
    if (!injection_grant()) return nullptr;
    void* p = malloc(size);
    injection_track(p);
    return p;
}

void* injection_reallocate(void* p, size_t size) {
    if (!injection_grant()) return nullptr;  // the block stays as it was
    // Untracked before the call, as the old block is gone after it; tracked again when it was and the
    // call failed, which leaves it in place.
    bool tracked = injection_untrack(p);
    void* q = realloc(p, size);
    if (q || tracked) injection_track(q ? q : p);
    return q;
}

void injection_release(void* p) {
    injection_untrack(p);
    free(p);
}

const meshcoll::AllocHook INJECTION_HOOK = {injection_allocate, injection_reallocate, injection_release};

// The injection hook for the life of a test, the previous one back afterwards.
struct InjectionHookInstalled {
    meshcoll::AllocHook previous;
    InjectionHookInstalled() : previous(*meshcoll::alloc_hook_get()) {
        meshcoll::alloc_hook_set(&INJECTION_HOOK);
    }
    ~InjectionHookInstalled() { meshcoll::alloc_hook_set(&previous); }
};

}  // namespace

using namespace meshcoll;

namespace {

// n x n unit cells on a gentle wave of height `amplitude` around z, facing up or down.
void wavy_grid(int n, float z, float shift, float amplitude, bool up, std::vector<float>* v,
               std::vector<KXUINT32>* idx) {
    const auto wave = [amplitude](int i, int j) {
        return amplitude * std::sin(0.7f * (float)i) * std::cos(0.5f * (float)j);
    };
    grid(n, z, shift, up, wave, v, idx);
}

template <typename T>
std::string bytes_of(const DynArray<T>& a) {
    return std::string((const char*)a.data, (size_t)a.count * sizeof(T));
}

// Runs an operation that cleans up after itself; returns false when it reported a failure and fills
// `fingerprint` with its result on success.
typedef std::function<bool(std::string* fingerprint)> Operation;

// Contact records field by field: the record has padding, whose bytes mean nothing.
std::string bytes_of(const DynArray<ContactRecord>& a) {
    std::string r;
    for (KXUINT32 k = 0; k < a.count; ++k) {
        const ContactRecord& c = a.data[k];
        const KXREAL values[7] = {c.point.x,  c.point.y,  c.point.z, c.normal.x,
                                  c.normal.y, c.normal.z, c.depth};
        const uintptr_t handles[2] = {(uintptr_t)c.handle1, (uintptr_t)c.handle2};
        const KXUINT32 features[2] = {c.feature1, c.feature2};
        r.append((const char*)values, sizeof values);
        r.append((const char*)handles, sizeof handles);
        r.append((const char*)features, sizeof features);
    }
    return r;
}

// Where two results part, for a readable failure message.
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k]) ++k;
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(k);
}

struct Case {
    const char* name;
    Operation run;
    bool keeps_storage;       // the simplifier keeps its tables between runs, as do a caller's query lists
    bool takes_none = false;  // runs without storage (the hierarchy's ray walks): no request to fail
};

// Owns an output array for one run.
template <typename T>
struct Output {
    DynArray<T> a;
    Output() { dyn_array_init(&a, 0, true); }
    ~Output() { dyn_array_free(&a); }
};

// An operation that fills one output array, which starts without storage so that its growth lies on
// the path too.
template <typename T, typename Query>
Operation filling(Query query) {
    return [query](std::string* fp) {
        Output<T> out;
        const bool ok = query(&out.a);
        *fp = bytes_of(out.a);
        return ok;
    };
}

typedef RayQueryResult (*RayQuery)(MeshCore*, const Vec3&, const Vec3&, KXREAL, RayHit*);

// One ray into the mesh's waves; the hit record has no padding.
Operation ray_through(MeshCore* mesh, RayQuery query) {
    return [mesh, query](std::string* fp) {
        RayHit hit = {};
        const RayQueryResult r = query(mesh, vec3_make(0.5f, 0.5f, 5), vec3_make(0.4f, 0.3f, -1), 40, &hit);
        *fp = std::string((const char*)&hit, sizeof hit) + (char)r;
        return r != RAY_QUERY_NO_MEMORY;
    };
}

template <typename T>
std::string bytes_of(const std::vector<T>& v) {
    return std::string((const char*)v.data(), v.size() * sizeof(T));
}

// A batch run on the calling thread alone (the injection's count is not shared between threads),
// fingerprinted by its rows.
template <typename Run>
Operation contact_batch(Run run) {
    return [run](std::string* fp) {
        ContactBatch batch;
        if (!run(&batch)) return false;
        const size_t k = batch.total;
        std::vector<int32_t> query(k), f1(k), f2(k);
        std::vector<double> point(3 * k), normal(3 * k), depth(k);
        contact_batch_write(&batch, query.data(), point.data(), normal.data(), depth.data(), f1.data(),
                            f2.data());
        contact_batch_free(&batch);
        *fp = bytes_of(query) + bytes_of(point) + bytes_of(normal) + bytes_of(depth) + bytes_of(f1) +
              bytes_of(f2);
        return true;
    };
}

}  // namespace

TEST(FailurePaths, EveryAllocationOfEveryOperation) {
    // Installed first, so that every block of the test's meshes and sets comes from it too.
    const InjectionHookInstalled hook;
    // 800 triangles each, so the box sets are sorted; a waves through the flat b, which faces down.
    std::vector<float> va, vb, vs;
    std::vector<KXUINT32> ia, ib, is;
    wavy_grid(20, 0.0f, 0.0f, 0.3f, true, &va, &ia);
    wavy_grid(20, 0.05f, 0.25f, 0.0f, false, &vb, &ib);
    wavy_grid(6, 0.0f, 0.0f, 0.4f, true, &vs, &is);
    TestMesh a(va, ia), b(vb, ib);
    // a with one more triangle that has a NaN corner: no hierarchy, so its rays take the listed scan.
    std::vector<float> vn = va;
    std::vector<KXUINT32> in = ia;
    for (float c : {50.0f, 50.0f, std::nanf(""), 51.0f, 50.0f, 0.0f, 50.0f, 51.0f, 0.0f}) vn.push_back(c);
    for (KXUINT32 k = 0; k < 3; ++k) in.push_back((KXUINT32)(va.size() / 3 + k));
    TestMesh scanned(vn, in);
    // 882 triangles (radix-sorted), moved and left pending: searched through its hierarchy.
    std::vector<float> vm;
    std::vector<KXUINT32> im;
    wavy_grid(21, 0.05f, 0.25f, 0.0f, false, &vm, &im);
    TestMesh moved(vm, im);
    const KXREAL shift[16] = {1, 0, 0, 0.3f, 0, 1, 0, -0.2f, 0, 0, 1, 0, 0, 0, 0, 1};
    mesh_set_transform(&moved.mesh, shift);
    // Box sets for the coordinate sweep: a NaN box among 900.
    BoxSet nan_set = {}, grid_set = {};
    ASSERT_TRUE(box_set_init(&nan_set, 900));
    ASSERT_TRUE(box_set_init(&grid_set, 700));
    for (KXUINT32 i = 0; i < 900; ++i) {
        const float x = (float)(i % 30), z = (float)(i / 30);
        nan_set.boxes[i] = aabb3f{x, x + 1.5f, 0, 1, z, z + 1.5f};
        if (i < 700) grid_set.boxes[i] = aabb3f{z, z + 2, 0, 1, x, x + 2};
    }
    nan_set.boxes[17].minX = std::nanf("");
    ASSERT_TRUE(box_set_update(&nan_set));
    ASSERT_TRUE(box_set_update(&grid_set));

    // Its address is in the contacts (handle2), so it must stay put between runs.
    const Capsule capsule = {2.0f, vec3_make(2, 3, 0.3f), vec3_make(15, 12, 0.1f)};
    // Lists a caller keeps from query to query (they start without storage), and triangle data
    // computed privately under the caller's lock.
    QueryLists<KXUINT32> kept = {};
    const MeshQueryContext kept_private = {TRIANGLE_FETCH_PRIVATE, &kept, nullptr, nullptr};
    const MeshQueryContext own_private = {TRIANGLE_FETCH_PRIVATE, nullptr, nullptr, nullptr};
    // Batch queries: a few spheres, capsules, rays and planes, and poses of the flat mesh.
    const double centers[] = {8, 9, 0.2, 3, 3, 0.5, 100, 100, 100, 12, 4, -0.2};
    const double ends[] = {15, 12, 0.1, 3, 3, 0.5, 101, 100, 100, 14, 8, 0.3};
    const double radii[] = {5, 1, 1, 2};
    const double directions[] = {0.4, 0.3, -1, 0, 0, -1, 0, 0, -1, -0.2, 0.1, -1};
    const double planes[] = {0, 0, 1, 0, 1, 0, 0, 7, 0, 0, 1, -9};
    KXREAL poses[4 * 16];
    for (int k = 0; k < 4; ++k) {
        for (int e = 0; e < 16; ++e) poses[16 * k + e] = e % 5 == 0 ? 1.0f : 0.0f;
        poses[16 * k + 3] = 0.5f * (float)k;  // the first pose is the placement the mesh has
    }
    const BatchReals c3 = {centers, 3}, e3 = {ends, 3}, r1 = {radii, 1}, d3 = {directions, 3};

    const Case cases[] = {
        {"mesh-mesh", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_mesh_collision(&a.mesh, &b.mesh, out, false);
         }),
         false},
        {"mesh-mesh, first only", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_mesh_collision(&a.mesh, &b.mesh, out, true);
         }),
         false},
        {"mesh-mesh, pending placement", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_mesh_collision(&moved.mesh, &a.mesh, out, false);
         }),
         false},
        {"mesh-mesh, first only, pending placement",
         filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_mesh_collision(&moved.mesh, &a.mesh, out, true);
         }),
         false},
        {"sphere, pending placement", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_sphere_collision(&moved.mesh, vec3_make(8, 9, 0.2f), 5.0f, out, false);
         }),
         false},
        {"mesh with itself", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_mesh_collision(&b.mesh, &b.mesh, out, false);
         }),
         false},
        {"sphere", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_sphere_collision(&a.mesh, vec3_make(8, 9, 0.2f), 5.0f, out, false);
         }),
         false},
        {"capsule", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             return mesh_capsule_collision(&a.mesh, &capsule, out, false);
         }),
         false},
        {"plane", filling<PlaneContact>([&](DynArray<PlaneContact>* out) {
             return mesh_plane_collision(&a.mesh, Plane{0, 0, 1, 0}, out, false);
         }),
         false},
        {"sphere, caller's lists, private triangles",
         filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             mesh_lock(&a.mesh);
             const bool ok =
                 mesh_sphere_collision(&a.mesh, vec3_make(8, 9, 0.2f), 5.0f, out, false, &kept_private);
             mesh_unlock(&a.mesh);
             return ok;
         }),
         true},
        {"capsule, private triangles", filling<ContactRecord>([&](DynArray<ContactRecord>* out) {
             mesh_lock(&a.mesh);
             const bool ok = mesh_capsule_collision(&a.mesh, &capsule, out, true, &own_private);
             mesh_unlock(&a.mesh);
             return ok;
         }),
         false},
        {"sphere batch", contact_batch([&](ContactBatch* out) {
             return mesh_sphere_batch(&a.mesh, c3, r1, 4, false, 1, out);
         }),
         false},
        {"capsule batch, first only", contact_batch([&](ContactBatch* out) {
             return mesh_capsule_batch(&a.mesh, c3, e3, r1, 4, true, 1, out);
         }),
         false},
        {"mesh-mesh batch",
         contact_batch([&](ContactBatch* out) { return mesh_mesh_batch(&a.mesh, &b.mesh, false, out); }),
         false},
        {"pose batch", contact_batch([&](ContactBatch* out) {
             KXUINT32 last;
             return mesh_mesh_pose_batch(&b.mesh, &a.mesh, poses, 4, false, 1, out, &last);
         }),
         false},
        {"plane batch",
         [&](std::string* fp) {
             PlaneBatch batch;
             if (!mesh_plane_batch(&a.mesh, BatchReals{planes, 4}, 3, false, 1, &batch)) return false;
             const size_t k = batch.total;
             std::vector<int32_t> query(k), vertex(k);
             std::vector<double> point(3 * k), depth(k);
             plane_batch_write(&batch, query.data(), vertex.data(), point.data(), depth.data());
             plane_batch_free(&batch);
             *fp = bytes_of(query) + bytes_of(vertex) + bytes_of(point) + bytes_of(depth);
             return true;
         },
         false},
        {"ray batch",
         [&](std::string* fp) {
             std::vector<int32_t> triangle(4);
             std::vector<double> t(4), point(12), normal(12);
             const RayBatchOutput out = {triangle.data(), t.data(), point.data(), normal.data()};
             const double tmax = 40;
             const bool ok =
                 mesh_ray_batch(&a.mesh, BatchReals{centers, 3}, d3, BatchReals{&tmax, 0}, 4, true, 1, out);
             *fp = bytes_of(triangle) + bytes_of(t) + bytes_of(point) + bytes_of(normal);
             return ok;
         },
         false},
        {"ray, first hit", ray_through(&a.mesh, mesh_ray_first_hit), false, true},
        {"ray, closest hit", ray_through(&a.mesh, mesh_ray_closest_hit), false, true},
        {"ray, first hit, pending placement", ray_through(&moved.mesh, mesh_ray_first_hit), false, true},
        {"ray, closest hit, pending placement", ray_through(&moved.mesh, mesh_ray_closest_hit), false, true},
        {"ray, first hit, scanned", ray_through(&scanned.mesh, mesh_ray_first_hit), false},
        {"ray, closest hit, scanned", ray_through(&scanned.mesh, mesh_ray_closest_hit), false},
        {"pair search, key sweep", filling<IndexPair>([&](DynArray<IndexPair>* out) {
             return box_set_find_pairs(&a.mesh.box_set, &b.mesh.box_set, out);
         }),
         false},
        {"pair search, coordinate sweep", filling<IndexPair>([&](DynArray<IndexPair>* out) {
             return box_set_find_pairs(&nan_set, &grid_set, out);
         }),
         false},
        {"box query", filling<KXUINT32>([&](DynArray<KXUINT32>* out) {
             return box_set_query_box(aabb3f{3, 9, 2, 7, -1, 1}, &a.mesh.box_set, out);
         }),
         false},
        {"mesh creation, update and destruction",
         [&](std::string* fp) {
             BufferManager managers[KX_BUFFER_MANAGER__MAX];
             if (buffer_managers_init(managers) != BUFFER_OK) return false;
             MeshCore m;
             memset(&m, 0, sizeof m);
             const bool ok = mesh_create_from_data(managers, &m, va.data(), (KXUINT32)(va.size() / 3),
                                                   ia.data(), (KXUINT32)ia.size());
             if (ok) {
                 mesh_update(&m);
                 *fp = std::string((const char*)&m.box_set.global_bound, sizeof(aabb3f)) +
                       std::string((const char*)m.box_set.sorted, m.box_set.count * sizeof(KeyedIndex));
             }
             mesh_destroy(&m, managers);  // the managers too
             return ok;
         },
         false},
        {"mesh clone",
         [&](std::string* fp) {
             BufferManager managers[KX_BUFFER_MANAGER__MAX];  // mesh_clone sets them up
             memset(managers, 0, sizeof managers);
             MeshCore m;
             const bool ok = mesh_clone(managers, &m, &b.mesh);
             if (ok) {
                 mesh_update(&m);
                 *fp = std::string((const char*)&m.box_set.global_bound, sizeof(aabb3f));
             }
             mesh_destroy(&m, managers);  // the managers too
             return ok;
         },
         false},
        {"corner merge",
         [&](std::string* fp) {
             CornerMerge m;
             const bool ok = corner_merge(va.data(), (int32_t)(va.size() / 3), (const int32_t*)ia.data(),
                                          (int32_t)ia.size(), &m) == CORNER_MERGE_OK;
             if (ok)
                 *fp = std::string((const char*)m.positions, 3 * sizeof(float) * (size_t)m.distinct_count) +
                       std::string((const char*)m.inverse, sizeof(int32_t) * ia.size());
             corner_merge_free(&m);
             return ok;
         },
         false},
        {"simplifier",
         [&](std::string* fp) {
             DynArray<float> coords;
             DynArray<int32_t> corners;
             dyn_array_init(&coords, 0, true);
             dyn_array_init(&corners, 0, true);
             bool ok = simplifier_load(vs.data(), (int32_t)(vs.size() / 3), (const int32_t*)is.data(),
                                       (int32_t)is.size()) &&
                       simplifier_run(20, 7.0) && simplifier_export(&coords, &corners);
             if (ok) *fp = bytes_of(coords) + bytes_of(corners);
             dyn_array_free(&coords);
             dyn_array_free(&corners);
             return ok;
         },
         true},
    };

    for (const Case& c : cases) {
        std::string expected;
        ASSERT_TRUE(c.run(&expected)) << c.name;
        ASSERT_FALSE(expected.empty()) << c.name;
        long n = 1;
        for (; n < 100000; ++n) {
            std::string got;
            injection_arm(n);
            const bool ok = c.run(&got);
            injection_disarm();
            const Injection& g = g_injection;
            ASSERT_FALSE(g.overflow) << c.name;
            EXPECT_TRUE(a.unlocked() && b.unlocked()) << c.name << ", request " << n;
            if (!c.keeps_storage) {
                EXPECT_EQ(g.live_count, 0) << c.name << ", request " << n << ": blocks kept";
            }
            if (ok) {
                EXPECT_EQ(difference(got, expected), "") << c.name << ", request " << n << " failed";
            }
            std::string again;
            EXPECT_TRUE(c.run(&again)) << c.name << ", after request " << n;
            EXPECT_EQ(difference(again, expected), "") << c.name << ", after request " << n;
            if (!g.failed) {
                EXPECT_TRUE(ok) << c.name;
                break;
            }
        }
        if (c.takes_none) {
            EXPECT_EQ(n, 1) << c.name << " took storage";
        } else {
            EXPECT_GT(n, 1) << c.name << " took no storage";
        }
    }
    query_lists_free(&kept, true);
    box_set_destroy(&nan_set);
    box_set_destroy(&grid_set);
}
