// The five mesh queries on meshes built from fuzz bytes (and on a clone moved by a second transform):
// mesh-mesh, sphere, capsule, plane, first and closest ray hit. Every result must name existing
// triangles and vertices, leave the meshes unlocked, and hold what the query promises.
#include <cstdio>

#include "core/box_set_query.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_pairs.hpp"
#include "core/mesh_plane.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "fuzz/fuzz_mesh.hpp"

using namespace meshcoll;

static const uint32_t LARGE_SHARE = 16;
static const uint32_t SELF_PAIRS_SHARE = 4;

static void check_contacts(const DynArray<ContactRecord>& r, const MeshCore* m1, const MeshCore* m2) {
    for (KXUINT32 k = 0; k < r.count; ++k) {
        FUZZ_CHECK(r.data[k].feature1 < mesh_triangle_count(m1));
        if (m2) FUZZ_CHECK(r.data[k].feature2 < mesh_triangle_count(m2));
    }
}

static void check_unlocked(const MeshCore* m) { FUZZ_CHECK(!m->indices.locked && !m->transformed.locked); }

template <typename T>
static bool same_list(const DynArray<T>& x, const DynArray<T>& y) {
    return x.count == y.count && (x.count == 0 || memcmp(x.data, y.data, (size_t)x.count * sizeof(T)) == 0);
}

// The pair stream (the first_only query's search) hands out exactly `pairs`, mesh_find_pairs's result.
static void check_pair_stream(MeshCore* a, MeshCore* b, const DynArray<IndexPair>& pairs) {
    DynArray<IndexPair> whole;
    FUZZ_CHECK(dyn_array_init(&whole, 0, true));
    MeshPairStream s;
    FUZZ_CHECK(mesh_pair_stream_begin(&s, a, b, &whole) && mesh_pair_stream_open(&s));
    IndexPair p;
    KXUINT32 k = 0;
    PairNext n;
    while ((n = mesh_pair_stream_next(&s, &p)) == PAIR_NEXT_PAIR) {
        FUZZ_CHECK(k < pairs.count && pairs.data[k].first == p.first && pairs.data[k].second == p.second);
        ++k;
    }
    FUZZ_CHECK(n == PAIR_NEXT_END && k == pairs.count);
    mesh_pair_stream_end(&s);
    dyn_array_free(&whole);
}

// The hierarchy's candidates on `mesh`, whose placement is still pending, against the scans on its box
// set once mesh_update has applied it; `other`, when not null, is up to date. One mesh serves both
// sides: the pending queries read and change nothing.
static void check_hierarchy(MeshCore* mesh, MeshCore* other, const aabb3f& box, const Vec3& o, const Vec3& d,
                            KXREAL tmax) {
    DynArray<KXUINT32> got_box, got_ray, want;
    DynArray<IndexPair> got_pairs, want_pairs;
    FUZZ_CHECK(dyn_array_init(&got_box, 0, true) && dyn_array_init(&got_ray, 0, true) &&
               dyn_array_init(&want, 0, true));
    FUZZ_CHECK(dyn_array_init(&got_pairs, 0, true) && dyn_array_init(&want_pairs, 0, true));
    FUZZ_CHECK(mesh_query_box(mesh, box, &got_box));
    FUZZ_CHECK(mesh_query_ray(mesh, o, d, tmax, &got_ray));
    if (other) FUZZ_CHECK(mesh_find_pairs(mesh, other, &got_pairs));
    if (other) check_pair_stream(mesh, other, got_pairs);
    check_unlocked(mesh);
    mesh_update(mesh);
    FUZZ_CHECK(box_set_query_box(box, &mesh->box_set, &want));
    FUZZ_CHECK(same_list(got_box, want));
    FUZZ_CHECK(box_set_query_ray(o, d, tmax, &mesh->box_set, &want));
    FUZZ_CHECK(same_list(got_ray, want));
    if (other) {
        FUZZ_CHECK(box_set_find_pairs(&mesh->box_set, &other->box_set, &want_pairs));
        FUZZ_CHECK(same_list(got_pairs, want_pairs));
    }
    dyn_array_free(&got_box);
    dyn_array_free(&got_ray);
    dyn_array_free(&want);
    dyn_array_free(&got_pairs);
    dyn_array_free(&want_pairs);
}

// The ray queries' walks on `mesh` (pending) against a clone of `source` with the same matrix,
// brought up to date and searched by the scan: the same result and hit record.
static void check_ray_walks(MeshCore* mesh, const MeshCore* source, const KXREAL* matrix, const Vec3& o,
                            const Vec3& d, KXREAL tmax) {
    FuzzMesh ref = {};
    if (!mesh_clone(ref.managers, &ref.mesh, source)) {
        mesh_destroy(&ref.mesh, ref.managers);
        return;
    }
    ref.built = true;
    mesh_set_transform(&ref.mesh, matrix);
    mesh_update(&ref.mesh);
    ref.mesh.bvh.usable = false;
    for (int closest = 0; closest < 2; ++closest) {
        RayHit got, want;
        memset(&got, 0x5A, sizeof got);
        memset(&want, 0x5A, sizeof want);
        const RayQueryResult g = closest ? mesh_ray_closest_hit(mesh, o, d, tmax, &got)
                                         : mesh_ray_first_hit(mesh, o, d, tmax, &got);
        const RayQueryResult w = closest ? mesh_ray_closest_hit(&ref.mesh, o, d, tmax, &want)
                                         : mesh_ray_first_hit(&ref.mesh, o, d, tmax, &want);
        FUZZ_CHECK(g == w && memcmp(&got, &want, sizeof got) == 0);
    }
    check_unlocked(&ref.mesh);
    fuzz_mesh_destroy(&ref);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Large grids on one input in LARGE_SHARE, by the input's checksum, and the hierarchy's pairs of
    // a large grid against its own placed clone on one of those in SELF_PAIRS_SHARE: that pair search
    // alone costs as much as the rest of a large run.
    const uint32_t hash = fuzz_input_hash(data, size);
    const bool large = hash % LARGE_SHARE == 0;
    const bool large_self_pairs = large && hash / LARGE_SHARE % SELF_PAIRS_SHARE == 0;
    FuzzInput in = {data, size};
    FuzzMesh a, b;
    if (!fuzz_mesh_build(&in, &a, large)) return 0;
    // Two large grids would spend the run on their pair search: large pairs are the box set fuzzer's.
    bool other = fuzz_u8(&in) >= 128;
    if (other && !fuzz_mesh_build(&in, &b, large && mesh_triangle_count(&a.mesh) < SORT_THRESHOLD)) {
        fuzz_mesh_destroy(&a);
        return 0;
    }
    MeshCore* m1 = &a.mesh;
    MeshCore* m2 = other ? &b.mesh : &a.mesh;
    bool first_only = fuzz_u8(&in) & 1;

    DynArray<ContactRecord> contacts;
    FUZZ_CHECK(dyn_array_init(&contacts, 0, true));
    // A large grid against itself touches every neighbour, a second or more per run: left to the box
    // set fuzzer, which pairs large sets with themselves.
    if (m1 != m2 || mesh_triangle_count(m1) < SORT_THRESHOLD) {
        FUZZ_CHECK(mesh_mesh_collision(m1, m2, &contacts, first_only));
        check_contacts(contacts, m1, m2);
        if (first_only) FUZZ_CHECK(contacts.count <= 1);
    }

    Vec3 c = fuzz_vec3(&in);
    KXREAL r = fuzz_real(&in);
    FUZZ_CHECK(mesh_sphere_collision(m1, c, r, &contacts, first_only));
    check_contacts(contacts, m1, nullptr);

    Capsule capsule = {fuzz_real(&in), fuzz_vec3(&in), fuzz_vec3(&in)};
    FUZZ_CHECK(mesh_capsule_collision(m1, &capsule, &contacts, first_only));
    check_contacts(contacts, m1, nullptr);

    DynArray<PlaneContact> plane_contacts;
    FUZZ_CHECK(dyn_array_init(&plane_contacts, 0, true));
    Plane plane = {fuzz_real(&in), fuzz_real(&in), fuzz_real(&in), fuzz_real(&in)};
    FUZZ_CHECK(mesh_plane_collision(m1, plane, &plane_contacts, first_only));
    FUZZ_CHECK(plane_contacts.count <= m1->transformed.count);
    for (KXUINT32 k = 0; k < plane_contacts.count; ++k) FUZZ_CHECK(!(plane_contacts.data[k].depth < 0.0f));

    Vec3 origin = fuzz_vec3(&in), direction = fuzz_vec3(&in);
    KXREAL tmax = fuzz_real(&in);
    RayHit hit;
    RayQueryResult found = mesh_ray_first_hit(m1, origin, direction, tmax, &hit);
    FUZZ_CHECK(found != RAY_QUERY_NO_MEMORY);
    if (found == RAY_QUERY_HIT) FUZZ_CHECK(hit.triangle < mesh_triangle_count(m1));
    found = mesh_ray_closest_hit(m1, origin, direction, tmax, &hit);
    FUZZ_CHECK(found != RAY_QUERY_NO_MEMORY);
    if (found == RAY_QUERY_HIT) FUZZ_CHECK(hit.triangle < mesh_triangle_count(m1) && !(hit.t > tmax));

    // A clone, moved: its own buffers, the same triangles; first pending, for the hierarchy's checks.
    FuzzMesh copy = {};
    if (mesh_clone(copy.managers, &copy.mesh, m1)) {
        copy.built = true;
        KXREAL matrix[16];
        for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        matrix[3] = fuzz_real(&in);
        matrix[11] = fuzz_real(&in);
        mesh_set_transform(&copy.mesh, matrix);
        FUZZ_CHECK(mesh_triangle_count(&copy.mesh) == mesh_triangle_count(m1));
        const bool small = mesh_triangle_count(m1) < SORT_THRESHOLD;
        // The pairs against the original; for a large grid against the second mesh instead, but on
        // large_self_pairs.
        MeshCore* partner = small || large_self_pairs ? m1 : (other ? m2 : nullptr);
        const aabb3f box = {c.x - r, c.x + r, c.y - r, c.y + r, c.z - r, c.z + r};
        check_hierarchy(&copy.mesh, partner, box, origin, direction, tmax);
        check_ray_walks(&copy.mesh, m1, matrix, origin, direction, tmax);
        if (small) {  // a grid against its copy: as above
            FUZZ_CHECK(mesh_mesh_collision(&copy.mesh, m1, &contacts, true));
            check_contacts(contacts, &copy.mesh, m1);
        }
        check_unlocked(&copy.mesh);
    } else {
        mesh_destroy(&copy.mesh, copy.managers);
    }
    check_unlocked(m1);
    check_unlocked(m2);

    dyn_array_free(&contacts);
    dyn_array_free(&plane_contacts);
    fuzz_mesh_destroy(&copy);
    if (other) fuzz_mesh_destroy(&b);
    fuzz_mesh_destroy(&a);
    return 0;
}
