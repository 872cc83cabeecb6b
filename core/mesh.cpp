#include "core/mesh.hpp"

#include "core/alloc.hpp"
#include "core/geometry.hpp"

namespace meshcoll {

static const KXUINT32 VERTEX_STRIDE = 12;
static const KXUINT32 INDEX_STRIDE = 4;

bool mesh_sizes_fit(uint64_t vertex_count, uint64_t index_count) {
    return vertex_count <= 0xFFFFFFFFu / VERTEX_STRIDE && index_count <= 0xFFFFFFFFu / INDEX_STRIDE;
}

static Mat4 mat4_identity() {
    Mat4 m;
    for (int i = 0; i < 16; ++i) m.m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    return m;
}

// The array's elements lie inside its buffer, so locked reads of all `count` elements stay in bounds.
static bool buffer_array_in_buffer(const BufferArray* a) {
    const Buffer* b = buffer_slot(a->buffer);
    if (!b || a->stride < 0) return false;
    return (uint64_t)a->offset + (uint64_t)a->stride * a->count <= b->size;
}

static void buffer_array_drop(BufferArray* a) {
    if (a->locked) buffer_array_unlock(a);
    buffer_release(a->buffer);
    memset(a, 0, sizeof *a);
}

// Everything the mesh holds except the managers, leaving a never-built record behind.
static void mesh_release_parts(MeshCore* mesh) {
    box_set_destroy(&mesh->box_set);
    bvh_destroy(&mesh->bvh);
    mem_release(mesh->node_cache.entries);
    memset(&mesh->node_cache, 0, sizeof mesh->node_cache);
    dyn_array_free(&mesh->triangle_cache);
    dyn_array_free(&mesh->cache_valid);
    buffer_array_drop(&mesh->transformed);
    buffer_array_drop(&mesh->vertices);
    buffer_array_drop(&mesh->indices);
}

// Room for the node world boxes, every entry outdated.
static bool mesh_node_cache_create(MeshCore* mesh) {
    MeshNodeCache* c = &mesh->node_cache;
    const KXUINT32 n = mesh->bvh.node_count;
    c->entries = (MeshNodeEntry*)mem_allocate_array(n ? n : 1, sizeof(MeshNodeEntry));
    if (!c->entries) return false;
    memset(c->entries, 0, (size_t)(n ? n : 1) * sizeof(MeshNodeEntry));
    c->serial = 1;
    c->frozen = false;
    return true;
}

void mesh_node_cache_invalidate(MeshCore* mesh) {
    MeshNodeCache* c = &mesh->node_cache;
    if (!c->entries) return;
    if (++c->serial == 0) {  // wrapped: stamps of long ago would read as current
        memset(c->entries, 0, (size_t)mesh->bvh.node_count * sizeof(MeshNodeEntry));
        c->serial = 1;
    }
}

void mesh_mark_boxes_rewritten(MeshCore* mesh) {
    mesh->boxes_rewritten = true;
    mesh_node_cache_invalidate(mesh);
}

// The hierarchy over the untransformed triangles; false only when an allocation failed.
static bool mesh_build_hierarchy(MeshCore* mesh) {
    const bool had_v = mesh->vertices.locked != nullptr, had_i = mesh->indices.locked != nullptr;
    buffer_array_lock(&mesh->vertices, ACCESS_READ);
    buffer_array_lock(&mesh->indices, ACCESS_READ);
    bool ok = true;
    if (mesh->vertices.locked && mesh->indices.locked)
        ok = bvh_build(&mesh->bvh, (const KXREAL*)(const void*)mesh->vertices.locked, mesh->vertices.count,
                       mesh_locked_indices(mesh), mesh_triangle_count(mesh));
    if (!had_v) buffer_array_unlock(&mesh->vertices);
    if (!had_i) buffer_array_unlock(&mesh->indices);
    if (ok && mesh->bvh.usable) ok = mesh_node_cache_create(mesh);
    return ok;
}

bool mesh_create(BufferManager* managers, MeshCore* mesh, const BufferArray* vertex_array,
                 const BufferArray* index_array) {
    // Copies first: the arrays may live in storage the reset below overwrites.
    BufferArray va = *vertex_array;
    BufferArray ia = *index_array;
    memset(mesh, 0, sizeof *mesh);
    mesh->transform = mat4_identity();
    mesh->vertex_bound = aabb_empty();
    if (!managers || va.stride != (int8_t)VERTEX_STRIDE || ia.stride != (int8_t)INDEX_STRIDE ||
        !buffer_array_in_buffer(&va) || !buffer_array_in_buffer(&ia))
        return false;
    buffer_array_share(&mesh->vertices, &va);
    buffer_array_share(&mesh->indices, &ia);
    mesh->flags = MESH_APPLY_TRANSFORM | MESH_NEEDS_UPDATE;
    KXUINT32 t_count = ia.count / 3;
    bool ok = buffer_array_clone(&va, managers, &mesh->transformed) == BUFFER_OK &&
              box_set_init(&mesh->box_set, t_count) && dyn_array_init(&mesh->triangle_cache, t_count) &&
              dyn_array_init(&mesh->cache_valid, t_count / 32 + 1);
    if (ok) ok = mesh_build_hierarchy(mesh);
    if (!ok) {
        mesh_release_parts(mesh);
        return false;
    }
    mesh->triangle_cache.count = t_count;
    return true;
}

bool mesh_create_from_data(BufferManager* managers, MeshCore* mesh, const KXREAL* vertex_data,
                           KXUINT32 vertex_count, const KXUINT32* index_data, KXUINT32 index_count) {
    memset(mesh, 0, sizeof *mesh);
    if (!managers || !mesh_sizes_fit(vertex_count, index_count)) return false;
    BufferId v, i;
    if (buffer_create_from_data(managers, KX_BUFFER_MANAGER_SYSTEM, vertex_data, vertex_count * VERTEX_STRIDE,
                                &v) != BUFFER_OK)
        return false;
    if (buffer_create_from_data(managers, KX_BUFFER_MANAGER_SYSTEM, index_data, index_count * INDEX_STRIDE,
                                &i) != BUFFER_OK) {
        buffer_release(v);
        return false;
    }
    BufferArray va = {v, nullptr, (int8_t)VERTEX_STRIDE, 0, vertex_count};
    BufferArray ia = {i, nullptr, (int8_t)INDEX_STRIDE, 0, index_count};
    buffer_add_ref(v);
    buffer_add_ref(i);
    bool ok = mesh_create(managers, mesh, &va, &ia);
    // The local references go; the mesh's (if built) keep the buffers alive.
    buffer_release(v);
    buffer_release(i);
    return ok;
}

bool mesh_clone(BufferManager* managers, MeshCore* mesh, const MeshCore* source) {
    memset(mesh, 0, sizeof *mesh);
    if (buffer_managers_init(managers) != BUFFER_OK) return false;
    BufferArray v, i;
    if (buffer_array_clone(&source->vertices, managers, &v) != BUFFER_OK) return false;
    if (buffer_array_clone(&source->indices, managers, &i) != BUFFER_OK) {
        buffer_release(v.buffer);
        return false;
    }
    bool ok = mesh_create(managers, mesh, &v, &i);
    buffer_release(v.buffer);
    buffer_release(i.buffer);
    return ok;
}

void mesh_destroy(MeshCore* mesh, BufferManager* managers) {
    mesh_release_parts(mesh);
    if (!managers) return;
    buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SYSTEM);
    buffer_manager_destroy(managers, KX_BUFFER_MANAGER_SHARED);
}

bool mesh_indices_valid(MeshCore* mesh) {
    bool was_locked = mesh->indices.locked != nullptr;
    if (buffer_array_lock(&mesh->indices, ACCESS_READ) != BUFFER_OK || !mesh->indices.locked) return false;
    const KXUINT32* idx = mesh_locked_indices(mesh);
    KXUINT32 n = mesh->vertices.count;
    bool ok = true;
    for (KXUINT32 k = 0; k < mesh->indices.count; ++k) ok &= idx[k] < n;
    // A lock the caller holds stays in place.
    if (!was_locked) buffer_array_unlock(&mesh->indices);
    return ok;
}

void mesh_set_transform(MeshCore* mesh, const KXREAL* m) {
    KXREAL s = 0.0f;
    for (int i = 0; i < 16; ++i) {
        KXREAL d = mesh->transform.m[i] - m[i];
        s = (KXREAL)((double)s + (double)fabsf(d));
    }
    if (s < TRANSFORM_EPSILON) return;  // false for NaN: such a matrix is always stored
    memcpy(mesh->transform.m, m, sizeof mesh->transform.m);
    mesh->flags |= MESH_NEEDS_UPDATE;
    mesh_node_cache_invalidate(mesh);
}

// Bound of the non-NaN coordinates and the NaN flag, accumulated one point at a time.
struct VertexBoundAcc {
    aabb3f bound;
    bool has_nan;
};

static inline void vertex_bound_add(VertexBoundAcc* acc, KXREAL x, KXREAL y, KXREAL z) {
    // The point first: a NaN coordinate leaves the bound alone; the flag records it.
    acc->bound = aabb_merge(aabb3f{x, x, y, y, z, z}, acc->bound);
    acc->has_nan |= (x != x) | (y != y) | (z != z);
}

// Absolute: always from the untransformed vertices, ((a*x + b*y) + c*z) + t per row; row 3 unused.
// Returns whether it ran (and so filled the vertex bound).
static bool mesh_transform_vertices(MeshCore* mesh, VertexBoundAcc* acc) {
    if (!(mesh->flags & MESH_APPLY_TRANSFORM)) return false;
    buffer_array_lock(&mesh->vertices, ACCESS_READ);
    buffer_array_lock(&mesh->transformed, ACCESS_WRITE);
    const KXREAL* src = (const KXREAL*)(const void*)mesh->vertices.locked;
    KXREAL* dst = (KXREAL*)(void*)mesh->transformed.locked;
    if (src && dst) {
        const KXREAL* m = mesh->transform.m;
        KXUINT32 n = mesh->vertices.count;
        // Both strides are 12 (mesh_create insists): packed triples.
        for (size_t i = 0; i < (size_t)n * 3; i += 3) {
            mesh_transform_point(m, src + i, dst + i);
            vertex_bound_add(acc, dst[i], dst[i + 1], dst[i + 2]);
        }
    }
    buffer_array_unlock(&mesh->vertices);
    buffer_array_unlock(&mesh->transformed);
    return true;
}

// NaN when either is NaN; otherwise of two equal values (0.0 and -0.0 too) the later one.
static inline KXREAL min2(KXREAL a, KXREAL b) {
    if (a != a) return a;
    if (b != b) return b;
    return a < b ? a : b;
}
static inline KXREAL max2(KXREAL a, KXREAL b) {
    if (a != a) return a;
    if (b != b) return b;
    return a > b ? a : b;
}

// Box of one triangle, per axis min2(min2(p0, p1), p2) and max2(max2(p0, p1), p2).
void mesh_triangle_box(const KXREAL* a, const KXREAL* b, const KXREAL* c, aabb3f* box) {
    // The sum is NaN whenever a coordinate is (and for opposite infinities); otherwise plain compares
    // give exactly min2 / max2 and compile to branch-free min / max instructions.
    KXREAL probe = ((a[0] + a[1] + a[2]) + (b[0] + b[1] + b[2])) + (c[0] + c[1] + c[2]);
    if (probe != probe) {
        box->minX = min2(min2(a[0], b[0]), c[0]);
        box->maxX = max2(max2(a[0], b[0]), c[0]);
        box->minY = min2(min2(a[1], b[1]), c[1]);
        box->maxY = max2(max2(a[1], b[1]), c[1]);
        box->minZ = min2(min2(a[2], b[2]), c[2]);
        box->maxZ = max2(max2(a[2], b[2]), c[2]);
        return;
    }
    KXREAL m;
    m = a[0] < b[0] ? a[0] : b[0];
    box->minX = m < c[0] ? m : c[0];
    m = a[0] > b[0] ? a[0] : b[0];
    box->maxX = m > c[0] ? m : c[0];
    m = a[1] < b[1] ? a[1] : b[1];
    box->minY = m < c[1] ? m : c[1];
    m = a[1] > b[1] ? a[1] : b[1];
    box->maxY = m > c[1] ? m : c[1];
    m = a[2] < b[2] ? a[2] : b[2];
    box->minZ = m < c[2] ? m : c[2];
    m = a[2] > b[2] ? a[2] : b[2];
    box->maxZ = m > c[2] ? m : c[2];
}

// With the mesh locked: one box per triangle, the plane cache invalidated, the box set updated.
static void mesh_update_boxes(MeshCore* mesh) {
    const KXUINT32* idx = mesh_locked_indices(mesh);
    const KXREAL* p = mesh_locked_vertices(mesh);
    aabb3f* boxes = mesh->box_set.boxes;
    KXUINT32 t_count = mesh_triangle_count(mesh);
    if (idx && p && boxes) {
        for (KXUINT32 t = 0; t < t_count; ++t) {
            const KXUINT32* corner = idx + 3 * (size_t)t;
            mesh_triangle_box(p + (size_t)corner[0] * 3, p + (size_t)corner[1] * 3, p + (size_t)corner[2] * 3,
                              &boxes[t]);
        }
    }
    if (mesh->cache_valid.count)
        memset(mesh->cache_valid.data, 0, (size_t)mesh->cache_valid.count * sizeof(KXUINT32));
    // Cannot fail: the set's sort and scratch arrays were allocated with the mesh.
    box_set_update(&mesh->box_set);
}

void mesh_update(MeshCore* mesh) {
    MESHCOLL_ASSERT(mesh_is_unlocked(mesh));
    if (!(mesh->flags & MESH_NEEDS_UPDATE)) return;
    VertexBoundAcc acc = {aabb_empty(), false};
    bool bounded = mesh_transform_vertices(mesh, &acc);
    mesh_lock(mesh);
    if (!bounded && mesh->transformed.locked) {
        const KXREAL* p = mesh_locked_vertices(mesh);
        for (size_t i = 0; i < (size_t)mesh->transformed.count * 3; i += 3)
            vertex_bound_add(&acc, p[i], p[i + 1], p[i + 2]);
    }
    mesh->vertex_bound = acc.bound;
    mesh->vertex_has_nan = acc.has_nan;
    mesh_update_boxes(mesh);
    mesh_unlock(mesh);
    mesh->flags &= (uint8_t)~MESH_NEEDS_UPDATE;
    mesh->boxes_rewritten = false;
    ++mesh->update_serial;
    // The node boxes depend on the matrix alone, which a transform already outdated; an update
    // outdates them too, so that nothing kept survives a change of the mesh's world state.
    mesh_node_cache_invalidate(mesh);
}

void mesh_lock(MeshCore* mesh) {
    buffer_array_lock(&mesh->indices, ACCESS_READ);
    buffer_array_lock(&mesh->transformed, ACCESS_READ);
}

void mesh_unlock(MeshCore* mesh) {
    buffer_array_unlock(&mesh->indices);
    buffer_array_unlock(&mesh->transformed);
}

}  // namespace meshcoll
