// The per-triangle tests on two triangles from fuzz bytes: the clipping contact in both orders, the
// sphere, capsule-axis and ray tests. Results stay within their fixed capacities and promises.
#include <cstdio>

#include "core/mesh_capsule.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "core/triangle_contact.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_mesh.hpp"

using namespace meshcoll;

static void check_contact(const TriangleData& t1, const TriangleData& t2) {
    TriangleContact out;
    if (triangle_triangle_contact(t1, t2, &out)) {
        FUZZ_CHECK(out.point_count <= CLIP_MAX_POINTS);
        FUZZ_CHECK(!(out.depth < 0.0f));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    KXREAL vertices[18];
    for (int i = 0; i < 18; ++i) vertices[i] = fuzz_real(&in);
    const KXUINT32 indices[6] = {0, 1, 2, 3, 4, 5};
    FuzzMesh m = {};
    if (buffer_managers_init(m.managers) != BUFFER_OK) return 0;
    if (!mesh_create_from_data(m.managers, &m.mesh, vertices, 6, indices, 6)) {
        mesh_destroy(&m.mesh, m.managers);
        return 0;
    }
    m.built = true;
    mesh_update(&m.mesh);
    mesh_lock(&m.mesh);
    TriangleData t1, t2;
    mesh_get_triangle_data(&m.mesh, 0, &t1);
    mesh_get_triangle_data(&m.mesh, 1, &t2);
    // A second read comes from the plane cache and must agree bit for bit.
    TriangleData again;
    mesh_get_triangle_data(&m.mesh, 0, &again);
    FUZZ_CHECK(memcmp(&again.plane, &t1.plane, sizeof t1.plane) == 0);
    mesh_unlock(&m.mesh);

    check_contact(t1, t2);
    check_contact(t2, t1);
    check_contact(t1, t1);

    TriangleContact sphere;
    if (sphere_triangle_contact(t1, fuzz_vec3(&in), fuzz_real(&in), &sphere))
        FUZZ_CHECK(sphere.point_count == 1);
    ContactRecord records[SEGMENT_TRIANGLE_MAX_RECORDS];
    FUZZ_CHECK(segment_triangle_contacts(t1, fuzz_vec3(&in), fuzz_vec3(&in), records) <=
               SEGMENT_TRIANGLE_MAX_RECORDS);
    RayHit hit = {};
    RayHit before = hit;
    if (!ray_triangle_test(t2, fuzz_vec3(&in), fuzz_vec3(&in), fuzz_real(&in), &hit))
        FUZZ_CHECK(memcmp(&hit, &before, sizeof hit) == 0);
    fuzz_mesh_destroy(&m);
    return 0;
}
