#include "core/mesh_batch.hpp"

#include <atomic>

#include "core/alloc.hpp"
#include "core/box_set_query.hpp"
#include "core/geometry.hpp"
#include "core/mesh_capsule.hpp"
#include "core/mesh_mesh.hpp"
#include "core/mesh_plane.hpp"
#include "core/mesh_query.hpp"
#include "core/mesh_ray.hpp"
#include "core/mesh_sphere.hpp"
#include "core/mesh_world.hpp"
#include "core/parallel.hpp"
#include "core/sort.hpp"
#include "core/triangle_contact.hpp"

namespace meshcoll {

namespace {

// One worker's lists, reused from query to query: refilled from count 0, grown as needed, released
// after the batch. `query` serves the single-shape queries through their context.
struct QueryScratch {
    QueryLists<KXUINT32> query;
    QueryLists<IndexPair> pairs;
    DynArray<ContactRecord> merged;
    TriangleMemo* memo;  // for the box queries of one locked mesh, or null
};

void scratch_init(QueryScratch* s) {
    dyn_array_init(&s->query.candidates, 0, true);
    dyn_array_init(&s->query.raw, 0, true);
    dyn_array_init(&s->pairs.candidates, 0, true);
    dyn_array_init(&s->pairs.raw, 0, true);
    dyn_array_init(&s->merged, 0, true);
    s->memo = nullptr;
}

void scratch_free(QueryScratch* s) {
    query_lists_free(&s->query, true);
    query_lists_free(&s->pairs, true);
    dyn_array_free(&s->merged);
    mem_release(s->memo);
    s->memo = nullptr;
}

// Worker threads compute triangle data privately and query with their own lists.
MeshQueryContext worker_context(QueryScratch* s) {
    return MeshQueryContext{TRIANGLE_FETCH_PRIVATE, &s->query, nullptr, s->memo};
}

// Scratch lists for `n` workers, or null.
QueryScratch* scratch_create(unsigned n) {
    QueryScratch* s = (QueryScratch*)mem_allocate_array(n, sizeof(QueryScratch));
    if (s) {
        for (unsigned w = 0; w < n; ++w) scratch_init(&s[w]);
    }
    return s;
}

void scratch_destroy(QueryScratch* s, unsigned n) {
    if (!s) return;
    for (unsigned w = 0; w < n; ++w) scratch_free(&s[w]);
    mem_release(s);
}

// Queries per chunk: many chunks per worker, so that a slow stretch of queries does not hold the
// others up, and few enough queries per chunk that claiming one costs nothing against its work. The
// results do not depend on it.
size_t chunk_queries_for(size_t count, unsigned threads) {
    if (threads < 1) threads = 1;
    size_t c = count / ((size_t)threads * 16);
    return c < 1 ? 1 : c > 256 ? 256 : c;
}

unsigned workers_for(size_t chunks, unsigned threads) {
    if (threads < 1) threads = 1;
    if ((size_t)threads > chunks) threads = chunks ? (unsigned)chunks : 1u;
    return threads;
}

// Shared state of one run: the next chunk to claim and whether a worker failed. Both are atomics;
// everything else a worker writes is its own or the chunk it claimed.
template <typename Job>
struct ChunkRun {
    Job* job;
    size_t count;
    size_t chunk_queries;
    size_t chunk_count;
    std::atomic<size_t> next;
    std::atomic<bool> failed;
};

template <typename Job>
void chunk_run_task(void* context, unsigned worker) {
    ChunkRun<Job>* r = (ChunkRun<Job>*)context;
    for (;;) {
        if (r->failed.load(std::memory_order_relaxed)) return;
        const size_t c = r->next.fetch_add(1, std::memory_order_relaxed);
        if (c >= r->chunk_count) return;
        const size_t begin = c * r->chunk_queries;
        const size_t end = begin + r->chunk_queries < r->count ? begin + r->chunk_queries : r->count;
        if (!r->job->run_chunk(worker, c, begin, end)) {
            r->failed.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

// Runs job->run_chunk(worker, chunk, begin, end) over all chunks on `workers` threads; false when a
// chunk failed.
template <typename Job>
bool chunks_run(Job* job, size_t count, size_t chunk_queries, unsigned workers) {
    ChunkRun<Job> r;
    r.job = job;
    r.count = count;
    r.chunk_queries = chunk_queries;
    r.chunk_count = (count + chunk_queries - 1) / chunk_queries;
    r.next.store(0);
    r.failed.store(false);
    if (r.chunk_count == 0) return true;
    parallel_run(workers, chunk_run_task<Job>, &r);
    return !r.failed.load();
}

template <typename R>
bool batch_rows_init(BatchRows<R>* b, size_t count, unsigned threads) {
    memset(b, 0, sizeof *b);
    b->queries = count;
    b->chunk_queries = chunk_queries_for(count, threads);
    b->chunk_count = (count + b->chunk_queries - 1) / b->chunk_queries;
    b->workers = workers_for(b->chunk_count, threads);
    b->chunks = (BatchChunk*)mem_allocate_array(b->chunk_count ? b->chunk_count : 1, sizeof(BatchChunk));
    b->counts = (KXUINT32*)mem_allocate_array(count ? count : 1, sizeof(KXUINT32));
    b->outputs = (DynArray<R>*)mem_allocate_array(b->workers, sizeof(DynArray<R>));
    if (b->outputs) {
        for (unsigned w = 0; w < b->workers; ++w) dyn_array_init(&b->outputs[w], 0, true);
    }
    return b->chunks && b->counts && b->outputs;
}

template <typename R>
void batch_rows_free(BatchRows<R>* b) {
    if (b->outputs) {
        for (unsigned w = 0; w < b->workers; ++w) dyn_array_free(&b->outputs[w]);
    }
    mem_release(b->outputs);
    mem_release(b->chunks);
    mem_release(b->counts);
    mem_release(b->places);
    memset(b, 0, sizeof *b);
}

template <typename R>
void batch_rows_sum(BatchRows<R>* b) {
    size_t total = 0;
    for (size_t k = 0; k < b->queries; ++k) total += b->counts[k];
    b->total = total;
}

// Appends the first `limit` records of `src` to `out`, as batch rows.
bool append_records(DynArray<BatchContact>* out, const DynArray<ContactRecord>& src, KXUINT32 limit) {
    KXUINT32 n = src.count < limit ? src.count : limit;
    if (n == 0) return true;
    if ((uint64_t)out->count + n > 0xFFFFFFFFu) return false;
    if (!dyn_array_reserve(out, out->count + n)) return false;
    BatchContact* dst = out->data + out->count;
    for (KXUINT32 k = 0; k < n; ++k) {
        const ContactRecord& c = src.data[k];
        dst[k] = BatchContact{c.point, c.normal, c.depth, c.feature1, c.feature2};
    }
    out->count += n;
    return true;
}

// A job whose queries each append their records to the worker's list. Query(scratch, k, out) appends
// query k's records and returns false when storage could not be obtained. With `order`, position i of
// the run is query order[i], and each query's place is noted in rows->places.
template <typename R, typename Query>
struct CollectJob {
    BatchRows<R>* rows;
    QueryScratch* scratch;
    const Query* query;
    const KXUINT32* order;

    bool run_chunk(unsigned worker, size_t chunk, size_t begin, size_t end) {
        DynArray<R>* out = &rows->outputs[worker];
        rows->chunks[chunk].worker = worker;
        rows->chunks[chunk].offset = out->count;
        for (size_t i = begin; i < end; ++i) {
            const size_t k = order ? order[i] : i;
            const KXUINT32 before = out->count;
            if (!(*query)(&scratch[worker], k, out)) return false;
            rows->counts[k] = out->count - before;
            if (order) rows->places[k] = BatchPlace{worker, before};
        }
        return true;
    }
};

// Gives every worker a memo of triangle data, cleared; false when storage could not be obtained.
bool scratch_memos_create(QueryScratch* s, unsigned n) {
    for (unsigned w = 0; w < n; ++w) {
        s[w].memo = (TriangleMemo*)mem_allocate(sizeof(TriangleMemo));
        if (!s[w].memo) return false;
        triangle_memo_clear(s[w].memo);
    }
    return true;
}

// order: null, or the order in which the queries run (a permutation of 0 .. count - 1); the records
// come out in query order either way. memos: each worker remembers the triangle data it computed (the
// queries read one mesh, locked throughout).
template <typename R, typename Query>
bool collect_run(BatchRows<R>* rows, size_t count, unsigned threads, const Query& query,
                 const KXUINT32* order = nullptr, bool memos = false) {
    bool ok = batch_rows_init(rows, count, threads);
    if (ok && order) {
        rows->places = (BatchPlace*)mem_allocate_array(count ? count : 1, sizeof(BatchPlace));
        ok = rows->places != nullptr;
    }
    if (!ok) {
        batch_rows_free(rows);
        return false;
    }
    QueryScratch* scratch = scratch_create(rows->workers);
    ok = scratch != nullptr && (!memos || scratch_memos_create(scratch, rows->workers));
    if (ok) {
        CollectJob<R, Query> job = {rows, scratch, &query, order};
        ok = chunks_run(&job, count, rows->chunk_queries, rows->workers);
    }
    scratch_destroy(scratch, rows->workers);
    if (!ok) {
        batch_rows_free(rows);
        return false;
    }
    batch_rows_sum(rows);
    return true;
}

// Calls write(index, query, record) for every record in query order.
template <typename R, typename Write>
void batch_rows_each(const BatchRows<R>* b, Write write) {
    size_t index = 0;
    if (b->places) {
        for (size_t k = 0; k < b->queries; ++k) {
            const R* src = b->outputs[b->places[k].worker].data + b->places[k].offset;
            for (KXUINT32 j = 0; j < b->counts[k]; ++j) write(index++, k, src[j]);
        }
        return;
    }
    for (size_t c = 0; c < b->chunk_count; ++c) {
        const R* src = b->outputs[b->chunks[c].worker].data + b->chunks[c].offset;
        const size_t begin = c * b->chunk_queries;
        const size_t end = begin + b->chunk_queries < b->queries ? begin + b->chunk_queries : b->queries;
        for (size_t k = begin; k < end; ++k) {
            for (KXUINT32 j = 0; j < b->counts[k]; ++j) write(index++, k, *src++);
        }
    }
}

// ---- the queries, one at a time ----

bool sphere_query(MeshCore* mesh, const Vec3& c, KXREAL r, bool first_only, QueryScratch* s,
                  DynArray<BatchContact>* out) {
    const MeshQueryContext context = worker_context(s);
    return mesh_sphere_collision(mesh, c, r, &s->merged, first_only, &context) &&
           append_records(out, s->merged, 0xFFFFFFFFu);
}

bool capsule_query(MeshCore* mesh, const Capsule& capsule, bool first_only, QueryScratch* s,
                   DynArray<BatchContact>* out) {
    const MeshQueryContext context = worker_context(s);
    // The Python function keeps the first merged contact (the smallest key) with first_only.
    return mesh_capsule_collision(mesh, &capsule, &s->merged, first_only, &context) &&
           append_records(out, s->merged, first_only ? 1u : 0xFFFFFFFFu);
}

bool plane_query(const MeshCore* mesh, const Plane& plane, bool first_only, DynArray<PlaneBatchHit>* out) {
    if (plane_bound_rejects(plane, mesh->vertex_bound, mesh->vertex_has_nan)) return true;
    const KXREAL* v = mesh_locked_vertices(mesh);
    const KXUINT32 n = mesh->transformed.count;
    for (KXUINT32 i = 0; i < n; ++i, v += 3) {
        const Vec3 p = vec3_make(v[0], v[1], v[2]);
        const KXREAL s = plane_distance(plane, p);
        if (!(s <= 0.0f)) continue;
        const PlaneBatchHit h = {p, -s, i};
        if (!dyn_array_push(out, h)) return false;
        if (first_only) break;
    }
    return true;
}

// Mesh-mesh through the single query's own loop: a mesh that other workers read too has its triangle
// data computed (the caller holds its lock), a worker's own copy keeps its planes in its own cache.
bool mesh_mesh_query(MeshCore* mesh1, MeshCore* mesh2, bool own1, bool own2, bool first_only, QueryScratch* s,
                     DynArray<BatchContact>* out) {
    const MeshPairContext context = {own1 ? TRIANGLE_FETCH_CACHED : TRIANGLE_FETCH_PRIVATE,
                                     own2 ? TRIANGLE_FETCH_CACHED : TRIANGLE_FETCH_PRIVATE, &s->pairs};
    return mesh_mesh_collision(mesh1, mesh2, &s->merged, first_only, &context) &&
           append_records(out, s->merged, 0xFFFFFFFFu);
}

Vec3 batch_vec3(const BatchReals& c, size_t k) {
    return vec3_make(batch_real(c, k, 0), batch_real(c, k, 1), batch_real(c, k, 2));
}

static const uint64_t RAY_BATCH_NODES_PER_RAY = 16;

// Writes ray results straight into their rows; the rays of a chunk are walked several at once
// (mesh_ray_hits_interleaved), each answered as its single query answers it.
struct RayJob {
    MeshCore* mesh;
    BatchReals origins, directions, tmax;
    bool closest;
    QueryScratch* scratch;
    RayBatchOutput out;

    static void read(const void* self, size_t k, Vec3* o, Vec3* d, KXREAL* tmax_k) {
        const RayJob* job = (const RayJob*)self;
        *o = batch_vec3(job->origins, k);
        *d = batch_vec3(job->directions, k);
        *tmax_k = batch_real(job->tmax, k, 0);
    }

    static void write(void* self, size_t k, RayQueryResult r, const RayHit& hit) {
        const RayBatchOutput& out = ((RayJob*)self)->out;
        double* p = out.point + 3 * k;
        double* n = out.normal + 3 * k;
        if (r == RAY_QUERY_HIT) {
            out.triangle[k] = (int32_t)hit.triangle;
            out.t[k] = (double)hit.t;
            p[0] = hit.point.x;
            p[1] = hit.point.y;
            p[2] = hit.point.z;
            n[0] = hit.normal.x;
            n[1] = hit.normal.y;
            n[2] = hit.normal.z;
        } else {
            out.triangle[k] = -1;
            out.t[k] = p[0] = p[1] = p[2] = n[0] = n[1] = n[2] = NAN;
        }
    }

    bool run_chunk(unsigned worker, size_t, size_t begin, size_t end) {
        const MeshQueryContext context = worker_context(&scratch[worker]);
        return mesh_ray_hits_interleaved(mesh, &context, closest, begin, end, read, this, write, this);
    }
};

// ---- a run of poses ----

// The pose whose matrix is in effect at each pose of the loop: the comparison of mesh_set_transform
// on a record that holds only the matrix, so the arithmetic is the mesh's own.
void pose_sources(const Mat4& start, const KXREAL* poses, size_t count, KXUINT32* sources,
                  KXUINT32* final_pose) {
    MeshCore probe;
    memset(&probe, 0, sizeof probe);
    probe.transform = start;
    KXUINT32 current = POSE_NONE;
    for (size_t k = 0; k < count; ++k) {
        probe.flags = 0;
        mesh_set_transform(&probe, poses + 16 * k);
        if (probe.flags & MESH_NEEDS_UPDATE) current = (KXUINT32)k;
        sources[k] = current;
    }
    *final_pose = current;
}

// Stores the matrix of one pose whatever the matrix before, as mesh_set_transform stores a new one:
// the placement is pending (O(1)) and applied by the first reader that needs all of it.
void mesh_place_exactly(MeshCore* mesh, const KXREAL* matrix16) {
    memcpy(mesh->transform.m, matrix16, sizeof mesh->transform.m);
    mesh->flags |= MESH_NEEDS_UPDATE;
    mesh_node_cache_invalidate(mesh);
}

// A worker's own copy of mesh1, made when the worker first meets a moved pose.
struct PoseCopy {
    MeshCore mesh;
    BufferManager managers[2];
    bool built;
    KXUINT32 placed;  // the pose whose matrix the copy holds
};

struct PoseJob {
    MeshCore* mesh1;
    MeshCore* mesh2;
    const KXREAL* poses;
    const KXUINT32* sources;
    bool first_only;
    ContactBatch* rows;
    QueryScratch* scratch;
    PoseCopy* copies;

    bool query(unsigned worker, size_t k, DynArray<BatchContact>* out) {
        const bool same = mesh1 == mesh2;
        const KXUINT32 source = sources[k];
        if (source == POSE_NONE) {
            return mesh_mesh_query(mesh1, mesh2, false, false, first_only, &scratch[worker], out);
        }
        PoseCopy* c = &copies[worker];
        if (!c->built) {
            if (!mesh_clone(c->managers, &c->mesh, mesh1)) {
                mesh_destroy(&c->mesh, c->managers);
                return false;
            }
            c->built = true;
            c->placed = POSE_NONE;
        }
        if (c->placed != source) {
            mesh_place_exactly(&c->mesh, poses + 16 * (size_t)source);
            c->placed = source;
        }
        if (same) return mesh_mesh_query(&c->mesh, &c->mesh, true, true, first_only, &scratch[worker], out);
        return mesh_mesh_query(&c->mesh, mesh2, true, false, first_only, &scratch[worker], out);
    }

    bool run_chunk(unsigned worker, size_t chunk, size_t begin, size_t end) {
        DynArray<BatchContact>* out = &rows->outputs[worker];
        rows->chunks[chunk].worker = worker;
        rows->chunks[chunk].offset = out->count;
        for (size_t k = begin; k < end; ++k) {
            const KXUINT32 before = out->count;
            if (!query(worker, k, out)) return false;
            rows->counts[k] = out->count - before;
        }
        return true;
    }
};

// A pair search of one pose visits some dozens of the shared meshes' node boxes at least: when the
// batch's searches together visit more than a tree has, every node box of the mesh is mapped before
// the workers start (their reads then all find it; frozen, the cache keeps nothing they map). mesh2
// takes part in every pose, mesh1 only in the poses that leave it where it stands (POSE_NONE, a prefix
// of the sources); the other poses move a worker's own copy, whose cache is its own.
static const uint64_t POSE_BATCH_NODES_PER_POSE = 16;

static void pose_batch_fill(MeshCore* mesh1, MeshCore* mesh2, const KXUINT32* sources, size_t count) {
    size_t unmoved = 0;
    while (unmoved < count && sources[unmoved] == POSE_NONE) ++unmoved;
    if ((uint64_t)count * POSE_BATCH_NODES_PER_POSE >= (uint64_t)mesh2->bvh.node_count)
        mesh_node_cache_fill(mesh2);
    if (mesh1 != mesh2 && (uint64_t)unmoved * POSE_BATCH_NODES_PER_POSE >= (uint64_t)mesh1->bvh.node_count)
        mesh_node_cache_fill(mesh1);
}

// Meshes that several workers read are brought up to date first (so that no query writes them) and
// stay locked while the workers run, their node caches frozen (read where current, never written).
void meshes_lock(MeshCore* a, MeshCore* b) {
    mesh_update(a);
    if (b) mesh_update(b);
    mesh_lock(a);
    if (b && b != a) mesh_lock(b);
    mesh_node_cache_freeze(a, true);
    if (b) mesh_node_cache_freeze(b, true);
}

void meshes_unlock(MeshCore* a, MeshCore* b) {
    mesh_node_cache_freeze(a, false);
    if (b) mesh_node_cache_freeze(b, false);
    mesh_unlock(a);
    if (b && b != a) mesh_unlock(b);
}

}  // namespace

void contact_batch_free(ContactBatch* batch) { batch_rows_free(batch); }
void plane_batch_free(PlaneBatch* batch) { batch_rows_free(batch); }

void contact_batch_write(const ContactBatch* batch, int32_t* query, double* point, double* normal,
                         double* depth, int32_t* feature1, int32_t* feature2) {
    batch_rows_each(batch, [&](size_t i, size_t k, const BatchContact& c) {
        query[i] = (int32_t)k;
        point[3 * i] = c.point.x;
        point[3 * i + 1] = c.point.y;
        point[3 * i + 2] = c.point.z;
        normal[3 * i] = c.normal.x;
        normal[3 * i + 1] = c.normal.y;
        normal[3 * i + 2] = c.normal.z;
        depth[i] = c.depth;
        feature1[i] = (int32_t)c.feature1;
        feature2[i] = (int32_t)c.feature2;
    });
}

void plane_batch_write(const PlaneBatch* batch, int32_t* query, int32_t* vertex, double* point,
                       double* depth) {
    batch_rows_each(batch, [&](size_t i, size_t k, const PlaneBatchHit& h) {
        query[i] = (int32_t)k;
        vertex[i] = (int32_t)h.vertex;
        point[3 * i] = h.point.x;
        point[3 * i + 1] = h.point.y;
        point[3 * i + 2] = h.point.z;
        depth[i] = h.depth;
    });
}

bool mesh_ray_batch(MeshCore* mesh, BatchReals origins, BatchReals directions, BatchReals tmax, size_t count,
                    bool closest, unsigned threads, RayBatchOutput out) {
    const size_t chunk_queries = chunk_queries_for(count, threads);
    const unsigned workers = workers_for((count + chunk_queries - 1) / chunk_queries, threads);
    QueryScratch* scratch = scratch_create(workers);
    if (!scratch) return false;
    meshes_lock(mesh, nullptr);
    // The node boxes in the world once for the batch's one placement, into the mesh's node cache
    // before the workers start (they only read it), when the rays are enough to visit more boxes than
    // mapping them all costs (a search visits some dozens at least) and the searches do not read the
    // boxes as built. Fewer rays map on the workers what the cache does not hold, without keeping it.
    if ((uint64_t)count * RAY_BATCH_NODES_PER_RAY >= (uint64_t)mesh->bvh.node_count &&
        !mesh_ray_nodes_local(mesh))
        mesh_node_cache_fill(mesh);
    RayJob job = {mesh, origins, directions, tmax, closest, scratch, out};
    const bool ok = chunks_run(&job, count, chunk_queries, workers);
    meshes_unlock(mesh, nullptr);
    scratch_destroy(scratch, workers);
    return ok;
}

// A box search visits some dozens of node boxes at least: a batch of queries that together visit more
// than the tree has gets every node box mapped before the workers start, and smaller batches map on
// the workers what the cache does not hold, without keeping it.
static const uint64_t BOX_BATCH_NODES_PER_QUERY = 16;

static void box_batch_prepare(MeshCore* mesh, size_t count) {
    if ((uint64_t)count * BOX_BATCH_NODES_PER_QUERY >= (uint64_t)mesh->bvh.node_count)
        mesh_node_cache_fill(mesh);
}

// The order in which a batch of box queries runs: by the Morton code of each query's centre (the
// midpoint of centres a and b, when b is given) on a 1024^3 grid over the mesh's world bound, so that
// queries run one after another touch neighbouring nodes, boxes and triangles, which then come from
// the processor's caches rather than from memory. Only the speed depends on it: every query is
// answered alone, and the records are put into query order afterwards. *order is null when there is
// nothing to gain (a mesh the scans serve, one query); false when storage could not be obtained.
static bool box_batch_order(const MeshCore* mesh, BatchReals a, const BatchReals* b, size_t count,
                            ScopedAlloc* temps, KXUINT32** order) {
    *order = nullptr;
    if (count < 2 || count > 0xFFFFFFFFu || !mesh->bvh.usable || mesh->boxes_rewritten) return true;
    KeyedIndex* keys = temps->allocate<KeyedIndex>(count);
    KeyedIndex* sorted = keys ? temps->allocate<KeyedIndex>(count) : nullptr;
    KXUINT32* out = sorted ? temps->allocate<KXUINT32>(count) : nullptr;
    if (!out) return false;
    const aabb3f& bound = mesh->box_set.global_bound;
    const double lo[3] = {bound.minX, bound.minY, bound.minZ};
    const double extent[3] = {(double)bound.maxX - lo[0], (double)bound.maxY - lo[1],
                              (double)bound.maxZ - lo[2]};
    double scale[3];
    for (int j = 0; j < 3; ++j) scale[j] = extent[j] > 0.0 && extent[j] < INFINITY ? 1023.0 / extent[j] : 0.0;
    for (size_t k = 0; k < count; ++k) {
        KXUINT32 code = 0;
        for (int j = 0; j < 3; ++j) {
            double c = a.data[k * a.stride + j];
            if (b) c = 0.5 * c + 0.5 * b->data[k * b->stride + j];
            double q = (c - lo[j]) * scale[j];
            q = !(q > 0.0) ? 0.0 : q > 1023.0 ? 1023.0 : q;  // a NaN never reaches the conversion
            code |= morton_spread((KXUINT32)q) << j;
        }
        keys[k].key = code;
        keys[k].index = (KXUINT32)k;
    }
    radix_sort_records(keys, sorted, (KXUINT32)count, [](const KeyedIndex& r) { return r.key; });
    for (size_t k = 0; k < count; ++k) out[k] = sorted[k].index;
    *order = out;
    return true;
}

bool mesh_sphere_batch(MeshCore* mesh, BatchReals centers, BatchReals radii, size_t count, bool first_only,
                       unsigned threads, ContactBatch* out) {
    auto query = [&](QueryScratch* s, size_t k, DynArray<BatchContact>* o) {
        return sphere_query(mesh, batch_vec3(centers, k), batch_real(radii, k, 0), first_only, s, o);
    };
    memset(out, 0, sizeof *out);  // released as it stands if the order cannot be made
    meshes_lock(mesh, nullptr);
    box_batch_prepare(mesh, count);
    ScopedAlloc temps;
    KXUINT32* order;
    const bool ok = box_batch_order(mesh, centers, nullptr, count, &temps, &order) &&
                    collect_run(out, count, threads, query, order, true);
    meshes_unlock(mesh, nullptr);
    return ok;
}

bool mesh_capsule_batch(MeshCore* mesh, BatchReals point1, BatchReals point2, BatchReals radii, size_t count,
                        bool first_only, unsigned threads, ContactBatch* out) {
    auto query = [&](QueryScratch* s, size_t k, DynArray<BatchContact>* o) {
        Capsule capsule;
        capsule.radius = batch_real(radii, k, 0);
        capsule.point1 = batch_vec3(point1, k);
        capsule.point2 = batch_vec3(point2, k);
        return capsule_query(mesh, capsule, first_only, s, o);
    };
    memset(out, 0, sizeof *out);  // released as it stands if the order cannot be made
    meshes_lock(mesh, nullptr);
    box_batch_prepare(mesh, count);
    ScopedAlloc temps;
    KXUINT32* order;
    const bool ok = box_batch_order(mesh, point1, &point2, count, &temps, &order) &&
                    collect_run(out, count, threads, query, order, true);
    meshes_unlock(mesh, nullptr);
    return ok;
}

bool mesh_plane_batch(MeshCore* mesh, BatchReals planes, size_t count, bool first_only, unsigned threads,
                      PlaneBatch* out) {
    const MeshCore* m = mesh;
    auto query = [&](QueryScratch*, size_t k, DynArray<PlaneBatchHit>* o) {
        const Plane plane = {batch_real(planes, k, 0), batch_real(planes, k, 1), batch_real(planes, k, 2),
                             batch_real(planes, k, 3)};
        return plane_query(m, plane, first_only, o);
    };
    meshes_lock(mesh, nullptr);
    const bool ok = collect_run(out, count, threads, query);
    meshes_unlock(mesh, nullptr);
    return ok;
}

bool mesh_mesh_batch(MeshCore* mesh1, MeshCore* mesh2, bool first_only, ContactBatch* out) {
    auto query = [&](QueryScratch* s, size_t, DynArray<BatchContact>* o) {
        return mesh_mesh_query(mesh1, mesh2, false, false, first_only, s, o);
    };
    meshes_lock(mesh1, mesh2);
    // One query, one chunk, one worker (the calling thread): nothing is shared, so the node caches keep
    // what the search maps, as for the single call (frozen, a walk would map a node box at every visit).
    mesh_node_cache_freeze(mesh1, false);
    mesh_node_cache_freeze(mesh2, false);
    const bool ok = collect_run(out, 1, 1, query);
    meshes_unlock(mesh1, mesh2);
    return ok;
}

bool mesh_mesh_pose_batch(MeshCore* mesh1, MeshCore* mesh2, const KXREAL* poses, size_t count,
                          bool first_only, unsigned threads, ContactBatch* out, KXUINT32* final_pose) {
    *final_pose = POSE_NONE;
    if (!batch_rows_init(out, count, threads)) {
        batch_rows_free(out);
        return false;
    }
    const unsigned workers = out->workers;
    ScopedAlloc temps;
    KXUINT32* sources = temps.allocate<KXUINT32>(count ? count : 1);
    PoseCopy* copies = sources ? temps.allocate<PoseCopy>(workers) : nullptr;
    if (copies) memset(copies, 0, sizeof(PoseCopy) * workers);
    QueryScratch* scratch = copies ? scratch_create(workers) : nullptr;
    bool ok = scratch != nullptr;
    KXUINT32 last = POSE_NONE;
    if (ok) {
        pose_sources(mesh1->transform, poses, count, sources, &last);
        meshes_lock(mesh1, mesh2);
        pose_batch_fill(mesh1, mesh2, sources, count);
        PoseJob job = {mesh1, mesh2, poses, sources, first_only, out, scratch, copies};
        ok = chunks_run(&job, count, out->chunk_queries, workers);
        meshes_unlock(mesh1, mesh2);
    }
    if (copies) {
        for (unsigned w = 0; w < workers; ++w) {
            if (copies[w].built) mesh_destroy(&copies[w].mesh, copies[w].managers);
        }
    }
    scratch_destroy(scratch, workers);
    if (!ok) {
        batch_rows_free(out);
        return false;
    }
    batch_rows_sum(out);
    *final_pose = last;
    return true;
}

void mesh_batch_place(MeshCore* mesh, const KXREAL* poses, KXUINT32 final_pose) {
    if (final_pose == POSE_NONE) return;
    mesh_place_exactly(mesh, poses + 16 * (size_t)final_pose);
}

}  // namespace meshcoll
