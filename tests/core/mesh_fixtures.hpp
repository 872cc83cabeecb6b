// Meshes and triangles shared by the core tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/mesh.hpp"
#include "core/triangle_data.hpp"

namespace meshcoll {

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

// A current mesh with its own manager table, destroyed with the test.
struct TestMesh : OwnedMesh {
    TestMesh(const std::vector<float>& vertices, const std::vector<KXUINT32>& indices) {
        EXPECT_TRUE(build_current(vertices, indices));
    }
    bool any_triangle_fetched() const {
        for (KXUINT32 t = 0; t < mesh_triangle_count(&mesh); ++t)
            if (mesh_triangle_cache_valid(&mesh, t)) return true;
        return false;
    }
};

// Unit square in z = 0 facing up, split along its diagonal (0,0)-(1,1).
inline TestMesh* square_mesh() {
    return new TestMesh({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 3});
}

// n x n unit cells over [offset, offset + n) in x and y, two triangles each (split along the diagonal
// from the cell's low corner), facing +z when `up` and -z otherwise; grid point (i, j) lies at height
// z + height(i, j). 2 n^2 triangles.
template <typename Height>
void grid(int n, float z, float offset, bool up, Height height, std::vector<float>* v,
          std::vector<KXUINT32>* idx) {
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            v->push_back((float)i + offset);
            v->push_back((float)j + offset);
            v->push_back(z + height(i, j));
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const KXUINT32 a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
            const KXUINT32 tris[2][3] = {{a, b, c}, {a, c, d}};
            for (const auto& t : tris) {
                idx->push_back(t[0]);
                idx->push_back(up ? t[1] : t[2]);
                idx->push_back(up ? t[2] : t[1]);
            }
        }
}

// The flat grid, every point at height z.
inline void grid(int n, float z, float offset, bool up, std::vector<float>* v, std::vector<KXUINT32>* idx) {
    grid(
        n, z, offset, up, [](int, int) { return 0.0f; }, v, idx);
}

// n x n cells over [0, n) x [0, n) with pseudo-random heights up to `bump` around z, facing up or down.
inline void bumpy_grid(int n, float z, float offset, float bump, bool up, unsigned seed,
                       std::vector<float>* v, std::vector<KXUINT32>* idx) {
    grid(n, z, offset, up, v, idx);
    unsigned state = seed;
    for (size_t k = 2; k < v->size(); k += 3) {
        state = state * 1664525u + 1013904223u;
        (*v)[k] += bump * ((float)(state >> 8) / 16777216.0f - 0.5f);
    }
}

// The planes of a triangle as the library computes them: the triangle data of a one-triangle mesh.
inline TriangleData triangle(Vec3 a, Vec3 b, Vec3 c) {
    TriangleData t;
    memset(&t, 0, sizeof t);
    OwnedMesh m;
    if (!m.build_current({a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y, c.z}, {0, 1, 2})) return t;
    // The identity placement keeps every finite coordinate (a zero may lose its sign).
    mesh_lock(&m.mesh);
    mesh_compute_triangle_data(&m.mesh, 0, &t);
    mesh_unlock(&m.mesh);
    return t;
}

}  // namespace meshcoll
