// The triangle mesh record: vertices as given, indices, the transformed copy, one box per triangle
// and the triangle-plane cache; creation, cloning, teardown, the lazy absolute transform and the
// lock that readers of the transformed geometry take.
#pragma once

#include "core/box_set.hpp"
#include "core/buffer_array.hpp"
#include "core/bvh.hpp"
#include "core/triangle_data.hpp"
#include "core/types.hpp"

namespace meshcoll {

// MeshCore.flags.
static const uint8_t MESH_APPLY_TRANSFORM = 1;  // mesh_update recomputes the transformed vertices
static const uint8_t MESH_NEEDS_UPDATE = 2;     // transformed vertices, boxes and box set out of date

// Smallest summed change of the 16 matrix entries that counts as a new matrix.
static const KXREAL TRANSFORM_EPSILON = 1e-5f;

// One node's world box for the mesh's matrix, current while `stamp` equals the cache's serial.
struct MeshNodeEntry {
    aabb3f box;
    KXUINT32 stamp;
    KXUINT32 unused;  // keeps entries 32 bytes, two to a cache line
};

// The world boxes of the hierarchy's nodes for the mesh's current matrix, filled as the searches
// visit nodes (mesh_node_box in core/mesh_world.hpp): a new matrix, an update or boxes written from
// outside move `serial` on, which outdates every entry at once, and a moved mesh then maps only the
// nodes a search visits. All-zero: no cache (every box is mapped when asked for).
struct MeshNodeCache {
    MeshNodeEntry* entries;  // one per hierarchy node, allocated with a usable hierarchy
    KXUINT32 serial;         // never 0 while entries exist: stamp 0 is an entry never filled
    // Set while worker threads read the mesh: current entries are read, nothing is written.
    bool frozen;
};

// All-zero is a never-built mesh, which mesh_destroy accepts.
struct MeshCore {
    BufferArray vertices;  // untransformed, stride 12
    BufferArray indices;   // stride 4, three per triangle; T = count / 3
    uint8_t flags;
    BufferArray transformed;  // vertices after `transform`, buffer of its own
    BoxSet box_set;           // T boxes of the transformed triangles; lent to an AABBSet when borrowed
    DynArray<TrianglePlanes> triangle_cache;  // T entries, meaningful where cache_valid says so
    DynArray<KXUINT32> cache_valid;           // bit t mod 32 of word t / 32; count = words in use
    Mat4 transform;                           // row order, translation in the last column
    // Kept by mesh_update over ALL transformed vertices, used by a triangle or not: the bound of
    // their non-NaN coordinates and whether any coordinate is NaN (the plane query's pre-test).
    aabb3f vertex_bound;
    bool vertex_has_nan;
    Bvh bvh;  // over the untransformed triangles, built with the mesh
    // Set by the owner of the box storage when boxes were written from outside (through the mesh's
    // AABBSet); the queries then search the boxes as they stand, until the next update rewrites them.
    bool boxes_rewritten;
    KXUINT32 update_serial;  // counts the updates that ran, so that copies of the bound can follow
    MeshNodeCache node_cache;
};

// One transformed point, ((a*x + b*y) + c*z) + t per row: the arithmetic of every world coordinate.
static inline void mesh_transform_point(const KXREAL* m, const KXREAL* in, KXREAL* out) {
    const KXREAL x = in[0], y = in[1], z = in[2];
    out[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
    out[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
    out[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
}

// The box of one triangle as mesh_update writes it (a NaN coordinate makes its axis NaN).
void mesh_triangle_box(const KXREAL* a, const KXREAL* b, const KXREAL* c, aabb3f* box);

// Whether 12 x vertex_count and 4 x index_count bytes fit the buffers' 32-bit size field.
bool mesh_sizes_fit(uint64_t vertex_count, uint64_t index_count);

// Builds a stale mesh from vertex_count packed (x, y, z) triples and index_count 32-bit indices,
// both copied into the system manager of the initialised table `managers`. False when the sizes do
// not fit or an allocation failed: everything taken is released, and the record is destroyable.
// Indices are not checked here; see mesh_indices_valid.
bool mesh_create_from_data(BufferManager* managers, MeshCore* mesh, const KXREAL* vertex_data,
                           KXUINT32 vertex_count, const KXUINT32* index_data, KXUINT32 index_count);

// Builds a stale mesh around two existing arrays (stride 12 and 4), which it shares; the
// transformed copy goes to the system manager. False (nothing held, record destroyable) on a
// failed allocation or arrays of another stride or reaching outside their buffers.
bool mesh_create(BufferManager* managers, MeshCore* mesh, const BufferArray* vertex_array,
                 const BufferArray* index_array);

// Initialises the fresh manager table `managers` and builds in `mesh` a stale copy of the source's
// untransformed vertices and indices with the identity transform; nothing is shared. False on a
// failed allocation; mesh_destroy (mesh, managers) then releases what was taken.
bool mesh_clone(BufferManager* managers, MeshCore* mesh, const MeshCore* source);

// Releases the box set (unless borrowed), the cache, the three arrays' buffers, then both managers.
void mesh_destroy(MeshCore* mesh, BufferManager* managers);

// Whether every copied index lies in [0, vertex count); reads the indices under a read lock (false
// if it is refused). Checks the mesh's own copy, which no caller can change afterwards.
bool mesh_indices_valid(MeshCore* mesh);

static inline KXUINT32 mesh_triangle_count(const MeshCore* mesh) { return mesh->indices.count / 3; }

// Up to date: mesh_update has run since the last change (what every query requires).
static inline bool mesh_is_current(const MeshCore* mesh) { return !(mesh->flags & MESH_NEEDS_UPDATE); }
// Whether mesh_lock is in effect (both arrays it locks); mesh_update requires neither to be locked.
static inline bool mesh_is_locked(const MeshCore* mesh) {
    return mesh->indices.locked && mesh->transformed.locked;
}
static inline bool mesh_is_unlocked(const MeshCore* mesh) {
    return !mesh->indices.locked && !mesh->transformed.locked;
}

// Stores the 16 entries (row order) when their summed absolute change reaches TRANSFORM_EPSILON (or
// is NaN) and marks the mesh stale; a nearly equal matrix changes nothing.
void mesh_set_transform(MeshCore* mesh, const KXREAL* matrix16);

// Brings a stale mesh up to date: transformed vertices (always from the untransformed ones), vertex
// bound, triangle boxes, invalidated plane cache, box-set bound and order. Allocates nothing; the
// mesh must not be locked.
void mesh_update(MeshCore* mesh);

// Outdates every node world box of the cache in O(1) (a new placement or rewritten boxes).
void mesh_node_cache_invalidate(MeshCore* mesh);

// Marks the box set as written from outside (through the mesh's AABBSet): the searches then use the
// boxes as they stand, until the next update rewrites them.
void mesh_mark_boxes_rewritten(MeshCore* mesh);

// Read locks on the indices and the transformed vertices. Between them, read the geometry with the
// accessors below or mesh_get_triangle_data.
void mesh_lock(MeshCore* mesh);
void mesh_unlock(MeshCore* mesh);

// Locked data: three indices per triangle, three reals per transformed vertex.
static inline const KXUINT32* mesh_locked_indices(const MeshCore* mesh) {
    return (const KXUINT32*)(const void*)mesh->indices.locked;
}
static inline const KXREAL* mesh_locked_vertices(const MeshCore* mesh) {
    return (const KXREAL*)(const void*)mesh->transformed.locked;
}
static inline Vec3 mesh_locked_vertex(const MeshCore* mesh, KXUINT32 i) {
    const KXREAL* p = mesh_locked_vertices(mesh) + (size_t)i * 3;
    return vec3_make(p[0], p[1], p[2]);
}
// Corners of triangle t, in index order.
static inline void mesh_locked_triangle(const MeshCore* mesh, KXUINT32 t, Vec3 out[3]) {
    const KXUINT32* idx = mesh_locked_indices(mesh) + (size_t)t * 3;
    out[0] = mesh_locked_vertex(mesh, idx[0]);
    out[1] = mesh_locked_vertex(mesh, idx[1]);
    out[2] = mesh_locked_vertex(mesh, idx[2]);
}

}  // namespace meshcoll
