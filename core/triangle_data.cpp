/*
 * Derives a triangle's face plane and edge planes from its corners and keeps them in a per-mesh
 * cache with one validity bit per triangle. mesh_get_triangle_data reads the corners, fills the
 * entry if its bit is clear and copies the planes out. The uncached functions share the same
 * computation, so both routes give the same planes.
 */
#include "core/triangle_data.hpp"

#include "core/mesh.hpp"

namespace meshcoll {

// Triangle 70 is bit 6 of word 2. A word at or past count reads as invalid, so its storage need
// not be cleared yet.
bool mesh_triangle_cache_valid(const MeshCore* mesh, KXUINT32 t) {
    KXUINT32 word = t / 32;
    return word < mesh->cache_valid.count && ((mesh->cache_valid.data[word] >> (t % 32)) & 1u);
}

// Words newly taken into use start cleared; beyond the capacity the array grows to the words needed
// plus 64. A failed growth leaves the entry invalid, which only costs a recomputation later.
static void cache_mark_valid(DynArray<KXUINT32>* valid, KXUINT32 t) {
    KXUINT32 word = t / 32;
    if (word >= valid->count) {
        KXUINT32 in_use = word + 1;
        // count + 64 < in_use + 64 here, so the reserve takes exactly in_use + 64 words.
        if (in_use > valid->capacity && !dyn_array_reserve(valid, in_use + 64)) return;
        // With count 1 and t = 100, in_use is 4 and words 1 to 3 are cleared.
        memset(valid->data + valid->count, 0, (size_t)(in_use - valid->count) * sizeof(KXUINT32));
        valid->count = in_use;
    }
    valid->data[word] |= 1u << (t % 32);
}

static Plane plane_make(const Vec3& n, KXREAL d) {
    Plane p;
    p.a = n.x;
    p.b = n.y;
    p.c = n.z;
    p.d = d;
    return p;
}

// Each offset uses the normal as scaled, so the plane passes through its corner, up to rounding,
// even though the length is only approximately 1. For corners (0,0,0), (1,0,0), (0,1,0) the face
// normal points along +z and edge 0's along -y, which makes inner points negative.
static void triangle_planes_compute(const Vec3 v[3], TrianglePlanes* out) {
    Vec3 n = vec3_normalize_approx(vec3_cross(vec3_sub(v[1], v[0]), vec3_sub(v[2], v[0])));
    out->plane = plane_make(n, vec3_dot(n, v[0]));
    for (int j = 0; j < 3; ++j) {
        const Vec3& start = v[j];
        Vec3 m = vec3_normalize_approx(vec3_cross(vec3_sub(v[(j + 1) % 3], start), n));
        out->edge_planes[j] = plane_make(m, vec3_dot(m, start));
    }
}

static void triangle_planes_copy_out(const TrianglePlanes& planes, TriangleData* out) {
    out->plane = planes.plane;
    for (int j = 0; j < 3; ++j) out->edge_planes[j] = planes.edge_planes[j];
}

static void triangle_corners(const MeshCore* mesh, KXUINT32 t, TriangleData* out) {
    MESHCOLL_ASSERT(mesh_is_current(mesh) && mesh_is_locked(mesh) && t < mesh_triangle_count(mesh));
    // The size_t factor comes first so that 3 * t is not computed in 32 bits.
    const KXUINT32* idx =
        (const KXUINT32*)(const void*)(mesh->indices.locked + (size_t)3 * t * (size_t)mesh->indices.stride);
    for (int k = 0; k < 3; ++k) out->vertices[k] = mesh_locked_vertex(mesh, idx[k]);
}

void triangle_data_compute_planes(TriangleData* out) {
    TrianglePlanes planes;
    triangle_planes_compute(out->vertices, &planes);
    triangle_planes_copy_out(planes, out);
}

void mesh_compute_triangle_data(const MeshCore* mesh, KXUINT32 t, TriangleData* out) {
    triangle_corners(mesh, t, out);
    TrianglePlanes planes;
    triangle_planes_compute(out->vertices, &planes);
    triangle_planes_copy_out(planes, out);
}

void mesh_get_triangle_data(MeshCore* mesh, KXUINT32 t, TriangleData* out) {
    if (t >= mesh->triangle_cache.count) {  // outside the cache: computed, never stored
        mesh_compute_triangle_data(mesh, t, out);
        return;
    }
    triangle_corners(mesh, t, out);
    TrianglePlanes* entry = &mesh->triangle_cache.data[t];
    if (!mesh_triangle_cache_valid(mesh, t)) {
        triangle_planes_compute(out->vertices, entry);
        // Marked only after the entry is written. If marking fails, the entry still holds the
        // fresh planes for the copy below.
        cache_mark_valid(&mesh->cache_valid, t);
    }
    triangle_planes_copy_out(*entry, out);
}

}  // namespace meshcoll
