// Batches of independent queries against meshes, run on worker threads: the rays, spheres, capsules,
// planes and poses of one call, each answered exactly as its single query answers it (the same
// candidates, triangle data, tests and merge), the answers kept in query order whatever the number
// of threads. Workers write nothing shared: they read the meshes, which the calling thread locks for
// the whole batch, compute triangle planes privately (mesh_compute_triangle_data) and keep their own
// lists: every query is the single query's own code run with such a context.
#pragma once

#include "core/contact.hpp"
#include "core/mesh.hpp"
#include "core/types.hpp"

namespace meshcoll {

// A column of per-query reals given as doubles and narrowed to KXREAL value by value, as a single
// query narrows a Python float. Query k's values start at data + k * stride; stride 0 repeats one
// value for every query.
struct BatchReals {
    const double* data;
    size_t stride;
};

static inline KXREAL batch_real(const BatchReals& c, size_t query, size_t k) {
    return (KXREAL)c.data[query * c.stride + k];
}

// One row per ray: the hit triangle or -1, the ray parameter, point and normal (3 each); NaN for a miss.
struct RayBatchOutput {
    int32_t* triangle;
    double* t;
    double* point;
    double* normal;
};

// Records of many queries grouped by query. Workers take chunks of consecutive queries; a chunk's
// records lie together in the output list of the worker that ran it, so reading the chunks in order
// gives the records in query order.
struct BatchChunk {
    unsigned worker;
    KXUINT32 offset;  // first record in that worker's list
};

// Where one query's records lie when queries ran in another order than their own.
struct BatchPlace {
    unsigned worker;
    KXUINT32 offset;  // first record in that worker's list
};

template <typename R>
struct BatchRows {
    size_t queries;
    size_t chunk_queries;  // chunk c holds queries [c * chunk_queries, (c + 1) * chunk_queries)
    size_t chunk_count;
    BatchChunk* chunks;
    KXUINT32* counts;      // records per query
    DynArray<R>* outputs;  // one list per worker
    unsigned workers;
    size_t total;        // records of all queries, known after a successful run
    BatchPlace* places;  // per query, when the queries ran in an order of their own (else null)
};

// A vertex on or behind a plane: the transformed vertex, its depth and its index.
struct PlaneBatchHit {
    Vec3 point;
    KXREAL depth;
    KXUINT32 vertex;
};

// One contact row of a batch: what contact_batch_write writes of a ContactRecord (its handles are the
// batch's own mesh and shape, so they are not kept), 36 bytes instead of 56.
struct BatchContact {
    Vec3 point;
    Vec3 normal;
    KXREAL depth;
    KXUINT32 feature1;
    KXUINT32 feature2;
};

typedef BatchRows<BatchContact> ContactBatch;
typedef BatchRows<PlaneBatchHit> PlaneBatch;

// Releases what a batch holds; a zero-filled or already released batch is accepted.
void contact_batch_free(ContactBatch* batch);
void plane_batch_free(PlaneBatch* batch);

// Writes the records in query order: the query index, point and normal (3 each), depth and the two
// features. Arrays of batch->total rows.
void contact_batch_write(const ContactBatch* batch, int32_t* query, double* point, double* normal,
                         double* depth, int32_t* feature1, int32_t* feature2);
// The same for plane hits: query, vertex index, point (3 each), depth.
void plane_batch_write(const PlaneBatch* batch, int32_t* query, int32_t* vertex, double* point,
                       double* depth);

// Each function below runs `count` queries on up to `threads` threads (the calling thread included).
// The meshes must be unlocked. A pending placement is applied first (so that the workers' searches
// write nothing); then they are locked for the call and unlocked on every path, and nothing else in
// them changes (not even their triangle caches) but the node boxes they keep for their placement,
// which the sphere and capsule batches map before the workers start. False only when storage could
// not be obtained: outputs are then partial and must be dropped (the batch records are released).

// As mesh_ray_closest_hit (closest) or mesh_ray_first_hit per ray; origins and directions 3 per ray.
bool mesh_ray_batch(MeshCore* mesh, BatchReals origins, BatchReals directions, BatchReals tmax, size_t count,
                    bool closest, unsigned threads, RayBatchOutput out);

// As mesh_sphere_collision per sphere; centers 3 per sphere.
bool mesh_sphere_batch(MeshCore* mesh, BatchReals centers, BatchReals radii, size_t count, bool first_only,
                       unsigned threads, ContactBatch* out);

// As mesh_capsule_collision per capsule; with first_only only the first merged contact of each, as the
// Python function keeps it.
bool mesh_capsule_batch(MeshCore* mesh, BatchReals point1, BatchReals point2, BatchReals radii, size_t count,
                        bool first_only, unsigned threads, ContactBatch* out);

// As mesh_plane_collision per plane (a, b, c, d: 4 per plane), with the vertex index of every hit.
bool mesh_plane_batch(MeshCore* mesh, BatchReals planes, size_t count, bool first_only, unsigned threads,
                      PlaneBatch* out);

// As mesh_mesh_collision once, as query 0.
bool mesh_mesh_batch(MeshCore* mesh1, MeshCore* mesh2, bool first_only, ContactBatch* out);

// Index of the pose whose matrix a mesh holds after a run of poses; POSE_NONE: its placement at the call.
static const KXUINT32 POSE_NONE = 0xFFFFFFFFu;

// The contacts of mesh1 placed by each of `count` poses (16 reals each, row order) in turn, as a loop of
// mesh_set_transform, mesh_update and mesh_mesh_collision gives them: each pose is compared with the
// matrix the previous ones left, so a nearly equal pose keeps the previous placement. mesh1 itself is
// not moved; *final_pose is the pose whose matrix the loop leaves in it (POSE_NONE: none), for
// mesh_batch_place. Workers that meet a moved pose place a private copy of mesh1 (O(1): its queries
// compute what they need of the pending placement). mesh1 and mesh2 may be the same mesh, which then
// moves on both sides.
bool mesh_mesh_pose_batch(MeshCore* mesh1, MeshCore* mesh2, const KXREAL* poses, size_t count,
                          bool first_only, unsigned threads, ContactBatch* out, KXUINT32* final_pose);

// Places the mesh as the loop of poses leaves it: the matrix of pose `final_pose` stored, the placement
// pending as after mesh_set_transform; nothing for POSE_NONE. O(1), allocates nothing.
void mesh_batch_place(MeshCore* mesh, const KXREAL* poses, KXUINT32 final_pose);

}  // namespace meshcoll
