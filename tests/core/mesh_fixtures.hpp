// Meshes and triangles shared by the core tests.
#pragma once

#include <cstring>
#include <vector>

#include "core/mesh.hpp"

namespace meshcoll {

// The planes of a triangle, computed as the mesh computes them for its cache.
inline TriangleData triangle(Vec3 a, Vec3 b, Vec3 c) {
    TriangleData t;
    t.vertices[0] = a;
    t.vertices[1] = b;
    t.vertices[2] = c;
    Vec3 n = vec3_normalize_approx(vec3_cross(vec3_sub(b, a), vec3_sub(c, a)));
    t.plane = Plane{n.x, n.y, n.z, (n.x * a.x + n.y * a.y) + n.z * a.z};
    for (int j = 0; j < 3; ++j) {
        const Vec3& s = t.vertices[j];
        Vec3 m = vec3_normalize_approx(vec3_cross(vec3_sub(t.vertices[(j + 1) % 3], s), n));
        t.edge_planes[j] = Plane{m.x, m.y, m.z, (m.x * s.x + m.y * s.y) + m.z * s.z};
    }
    return t;
}

// A mesh with its own manager table, torn down like its owner would.
struct OwnedMesh {
    BufferManager managers[KX_BUFFER_MANAGER__MAX];
    MeshCore mesh;
    OwnedMesh() {
        memset(managers, 0, sizeof managers);
        memset(&mesh, 0, sizeof mesh);
    }
    ~OwnedMesh() { mesh_destroy(&mesh, managers); }
    OwnedMesh(const OwnedMesh&) = delete;
    OwnedMesh& operator=(const OwnedMesh&) = delete;

    // A stale mesh from packed (x, y, z) vertices and indices.
    bool build(const std::vector<float>& v, const std::vector<KXUINT32>& idx) {
        if (buffer_managers_init(managers) != BUFFER_OK) return false;
        return mesh_create_from_data(managers, &mesh, v.data(), (KXUINT32)(v.size() / 3), idx.data(),
                                     (KXUINT32)idx.size());
    }
    // The same, brought up to date.
    bool build_current(const std::vector<float>& v, const std::vector<KXUINT32>& idx) {
        if (!build(v, idx)) return false;
        mesh_update(&mesh);
        return true;
    }
    bool unlocked() const {
        return !mesh.vertices.locked && !mesh.indices.locked && !mesh.transformed.locked;
    }
    // Transformed vertex i.
    Vec3 vertex(KXUINT32 i) {
        mesh_lock(&mesh);
        Vec3 p = mesh_locked_vertex(&mesh, i);
        mesh_unlock(&mesh);
        return p;
    }
    TriangleData triangle_data(KXUINT32 t) {
        TriangleData td;
        mesh_lock(&mesh);
        mesh_get_triangle_data(&mesh, t, &td);
        mesh_unlock(&mesh);
        return td;
    }
    KXUINT32 live_buffers(KXUINT32 manager) const {
        KXUINT32 n = 0;
        const DynArray<Buffer>& slots = managers[manager].buffers;
        for (KXUINT32 i = 0; i < slots.count; ++i) n += slots.data[i].data != nullptr;
        return n;
    }
};

}  // namespace meshcoll
