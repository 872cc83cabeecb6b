// A small mesh built from fuzz bytes, as the Python layer builds one: copied data, indices checked
// below the vertex count, an optional transform, brought up to date. Zero bytes (what reads give past
// the end) choose the plain cases, so short inputs stay cheap. Either up to 24 triangles read
// one by one or a grid from a few bytes: of 648 to 968 triangles when `large`, so the sorted box-set
// paths run too, otherwise of 8 to 72; a grid's quads are mostly listed in a scattered order (in row
// order every box sort is quadratic).
#pragma once

#include "core/buffer.hpp"
#include "core/mesh.hpp"
#include "fuzz/fuzz_input.hpp"

namespace meshcoll {

struct FuzzMesh {
    BufferManager managers[KX_BUFFER_MANAGER__MAX];
    MeshCore mesh;
    bool built;
};

static const KXUINT32 FUZZ_MAX_VERTICES = 600;
static const KXUINT32 FUZZ_MAX_INDICES = 3000;

static inline bool fuzz_mesh_build(FuzzInput* in, FuzzMesh* m, bool large) {
    static KXREAL vertices[3 * FUZZ_MAX_VERTICES];
    static KXUINT32 indices[FUZZ_MAX_INDICES];
    memset(m, 0, sizeof *m);
    KXUINT32 nv, ni;
    uint8_t kind = fuzz_u8(in);
    if (kind < 200) {
        nv = 1 + fuzz_u8(in) % 16;
        ni = 3 + fuzz_u8(in) % 72;
        for (KXUINT32 i = 0; i < nv; ++i) {
            Vec3 p = fuzz_vec3(in);
            vertices[3 * i] = p.x;
            vertices[3 * i + 1] = p.y;
            vertices[3 * i + 2] = p.z;
        }
        for (KXUINT32 k = 0; k < ni; ++k) indices[k] = fuzz_u8(in) % nv;
    } else {
        KXUINT32 n = (large ? 18 : 2) + fuzz_u8(in) % 5;
        KXREAL cell = 0.125f * (KXREAL)(1 + fuzz_u8(in) % 16);
        nv = (n + 1) * (n + 1);
        for (KXUINT32 i = 0; i < nv; ++i) {
            vertices[3 * i] = (KXREAL)(i % (n + 1)) * cell;
            vertices[3 * i + 1] = (KXREAL)(i / (n + 1)) * cell;
            vertices[3 * i + 2] = fuzz_u8(in) >= 240 ? fuzz_real(in) : 0.0f;
        }
        ni = 0;
        const KXUINT32 stride = kind < 248 ? 997 : 1;  // prime, above the quad count
        for (KXUINT32 q = 0; q < n * n; ++q) {
            KXUINT32 s = q * stride % (n * n);
            KXUINT32 a = (s / n) * (n + 1) + s % n;
            const KXUINT32 quad[6] = {a, a + 1, a + n + 2, a, a + n + 2, a + n + 1};
            for (KXUINT32 j = 0; j < 6; ++j) indices[ni++] = quad[j];
        }
    }
    if (buffer_managers_init(m->managers) != BUFFER_OK) return false;
    if (!mesh_create_from_data(m->managers, &m->mesh, vertices, nv, indices, ni)) {
        mesh_destroy(&m->mesh, m->managers);
        return false;
    }
    m->built = true;
    FUZZ_CHECK(mesh_indices_valid(&m->mesh));
    if (fuzz_u8(in) >= 160) {  // the identity with some entries changed (any value)
        KXREAL matrix[16];
        for (int i = 0; i < 16; ++i)
            matrix[i] = (i % 5 == 0 ? 1.0f : 0.0f) + (fuzz_u8(in) >= 192 ? fuzz_real(in) : 0.0f);
        mesh_set_transform(&m->mesh, matrix);
    }
    mesh_update(&m->mesh);
    return true;
}

static inline void fuzz_mesh_destroy(FuzzMesh* m) {
    if (m->built) mesh_destroy(&m->mesh, m->managers);
    m->built = false;
}

}  // namespace meshcoll
