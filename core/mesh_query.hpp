// The loop of the single-shape mesh queries (sphere, capsule, ray): candidate search, triangle source
// opened, one test per candidate, collection, source closed, merge. The search, the source of the
// triangle data and the working lists are parameters; the query files keep only their geometry.
#pragma once

#include "core/contact.hpp"
#include "core/mesh.hpp"
#include "core/mesh_candidates.hpp"
#include "core/query_candidates.hpp"
#include "core/triangle_data.hpp"
#include "core/types.hpp"

namespace meshcoll {

// A triangle source: begin() before the first triangle, get(t, &data) per candidate, end() after the
// last, on every path.

// The mesh's own data: its read lock for the loop and its plane cache, filled as it goes; while the
// mesh's placement is pending, computed from the untransformed vertices (core/mesh_candidates.hpp).
struct CachedTriangles {
    MeshCore* mesh;
    void begin() const { mesh_read_lock(mesh); }
    void end() const { mesh_read_unlock(mesh); }
    void get(KXUINT32 t, TriangleData* out) const { mesh_read_triangle(mesh, t, out); }
};

// A worker's memory of the triangle data it computed last: direct-mapped by a hash of the triangle
// index, 2^TRIANGLE_MEMO_BITS entries. Queries that a batch runs in spatial order meet the same
// triangles again and again; the data is a function of the corners alone, which stay as they are
// while the batch holds the mesh locked, so a remembered entry is what computing it again gives.
static const unsigned TRIANGLE_MEMO_BITS = 11;
static const KXUINT32 TRIANGLE_MEMO_NONE = 0xFFFFFFFFu;  // no triangle has this index (3 per triangle)

struct TriangleMemo {
    KXUINT32 tags[1u << TRIANGLE_MEMO_BITS];  // triangle of each entry, or TRIANGLE_MEMO_NONE
    TriangleData data[1u << TRIANGLE_MEMO_BITS];
};

static inline void triangle_memo_clear(TriangleMemo* memo) {
    for (KXUINT32 k = 0; k < (1u << TRIANGLE_MEMO_BITS); ++k) memo->tags[k] = TRIANGLE_MEMO_NONE;
}

// Data computed privately (the same values): no lock taken, the cache neither read nor written, so
// that several threads may query one mesh, which the caller keeps locked while they run. The caller
// brings the mesh up to date first: the searches then write nothing either. With a memo (the
// worker's own), data computed before for the same locked mesh is taken from it.
struct PrivateTriangles {
    const MeshCore* mesh;
    TriangleMemo* memo = nullptr;
    void begin() const {}
    void end() const {}
    void get(KXUINT32 t, TriangleData* out) const {
        if (!memo) {
            mesh_compute_triangle_data(mesh, t, out);
            return;
        }
        const KXUINT32 slot = (t * 0x9E3779B1u) >> (32 - TRIANGLE_MEMO_BITS);
        if (memo->tags[slot] != t) {
            mesh_compute_triangle_data(mesh, t, &memo->data[slot]);
            memo->tags[slot] = t;
        }
        *out = memo->data[slot];
    }
};

enum TriangleFetch {
    TRIANGLE_FETCH_CACHED,   // CachedTriangles: what a query on the calling thread uses
    TRIANGLE_FETCH_PRIVATE,  // PrivateTriangles: for worker threads
};

// How a query runs, for callers other than the plain entry points (which pass null: cached data and
// temporary lists). `scratch`, when given, holds the caller's lists (from query_lists_init): each
// query empties and refills them, keeping and growing their storage, and never releases them (the
// caller does, with query_lists_free). Results are the same either way.
struct MeshQueryContext {
    TriangleFetch fetch;
    QueryLists<KXUINT32>* scratch;
    // The ray searches' node boxes for the mesh's placement (mesh_world_nodes_make), or null.
    const aabb3f* world_nodes;
    // With TRIANGLE_FETCH_PRIVATE: the worker's memo of triangle data for this mesh (its tags cleared
    // when the mesh was locked for the worker), or null.
    TriangleMemo* memo = nullptr;
};

enum QueryVisit {
    QUERY_VISIT_NEXT,    // go on with the next candidate
    QUERY_VISIT_STOP,    // done: skip the remaining candidates
    QUERY_VISIT_FAILED,  // storage could not be obtained: stop
};

enum QueryOutcome {
    QUERY_NO_CANDIDATES,  // the search found nothing; the source was not opened
    QUERY_VISITED,        // the candidates were visited (up to a stop)
    QUERY_NO_MEMORY,      // the search or a visit could not obtain storage
};

// A search is a callable bool(DynArray<KXUINT32>* out) that empties `out` and appends the candidate
// triangles in ascending index order (the order decides the first_only pick, the first ray hit and
// which duplicate the merge keeps); false when it could not store its result.

// Fills lists->candidates by the search and, when there are candidates and with_raw is set, readies
// lists->raw. Temporary lists (own) are created with their initial room, the raw one only once there
// are candidates, and released unless the lists are READY; the caller's lists are emptied and keep
// their storage.
template <typename Search>
static inline QueryStart mesh_query_candidates(Search& search, QueryLists<KXUINT32>* lists, bool own,
                                               bool with_raw) {
    if (own) return query_lists_start(lists, search, with_raw);
    dyn_array_clear(&lists->candidates);
    dyn_array_clear(&lists->raw);
    if (!search(&lists->candidates)) return QUERY_START_FAILED;
    return lists->candidates.count ? QUERY_START_READY : QUERY_START_EMPTY;
}

// visit(t, data) for each candidate t in order, between source.begin() and source.end().
template <typename Source, typename Visit>
static inline QueryVisit mesh_query_visit(const Source& source, const DynArray<KXUINT32>& candidates,
                                          Visit& visit) {
    QueryVisit v = QUERY_VISIT_NEXT;
    source.begin();
    TriangleData tri;
    for (KXUINT32 k = 0; k < candidates.count && v == QUERY_VISIT_NEXT; ++k) {
        const KXUINT32 t = candidates.data[k];
        source.get(t, &tri);
        v = visit(t, tri);
    }
    source.end();
    return v;
}

// The loop without contacts (the ray queries): the visitor keeps its own result. scratch: the
// caller's lists, or null for temporaries.
template <typename Search, typename Source, typename Visit>
static inline QueryOutcome mesh_query_triangles(Search search, const Source& source, Visit visit,
                                                QueryLists<KXUINT32>* scratch) {
    QueryLists<KXUINT32> temp;
    QueryLists<KXUINT32>* lists = scratch ? scratch : &temp;
    const QueryStart start = mesh_query_candidates(search, lists, !scratch, false);
    if (start != QUERY_START_READY) return start == QUERY_START_EMPTY ? QUERY_NO_CANDIDATES : QUERY_NO_MEMORY;
    QueryOutcome outcome = QUERY_VISITED;
    if (mesh_query_visit(source, lists->candidates, visit) == QUERY_VISIT_FAILED) outcome = QUERY_NO_MEMORY;
    if (!scratch) query_lists_free(lists, true);
    return outcome;
}

// Most records one triangle test writes.
static const KXUINT32 MESH_QUERY_MAX_RECORDS = 2;

// The loop with contacts: test(t, data, records) writes up to MESH_QUERY_MAX_RECORDS records for
// candidate t and returns how many; they are collected in order, and with first_only the loop stops
// after the first triangle that gave any. Empties `result` and fills it with the merged contacts.
// False only when storage could not be obtained.
template <typename Search, typename Source, typename Test>
static inline bool mesh_query_contacts(Search search, const Source& source, Test test, bool first_only,
                                       QueryLists<KXUINT32>* scratch, DynArray<ContactRecord>* result) {
    dyn_array_clear(result);
    QueryLists<KXUINT32> temp;
    QueryLists<KXUINT32>* lists = scratch ? scratch : &temp;
    const QueryStart start = mesh_query_candidates(search, lists, !scratch, true);
    if (start != QUERY_START_READY) return start == QUERY_START_EMPTY;
    DynArray<ContactRecord>* raw = &lists->raw;
    auto collect = [&](KXUINT32 t, const TriangleData& tri) {
        ContactRecord records[MESH_QUERY_MAX_RECORDS];
        const KXUINT32 n = test(t, tri, records);
        for (KXUINT32 m = 0; m < n; ++m) {
            if (!dyn_array_push(raw, records[m])) return QUERY_VISIT_FAILED;
        }
        return n && first_only ? QUERY_VISIT_STOP : QUERY_VISIT_NEXT;
    };
    const bool ok = mesh_query_visit(source, lists->candidates, collect) != QUERY_VISIT_FAILED;
    if (!scratch) return query_lists_finish(lists, ok, result);
    return ok && merge_contacts(raw, result);
}

// The same with the source and lists a context names (null: cached data, temporary lists).
template <typename Search, typename Test>
static inline bool mesh_query_contacts(MeshCore* mesh, const MeshQueryContext* context, Search search,
                                       Test test, bool first_only, DynArray<ContactRecord>* result) {
    QueryLists<KXUINT32>* scratch = context ? context->scratch : nullptr;
    if (context && context->fetch == TRIANGLE_FETCH_PRIVATE)
        return mesh_query_contacts(search, PrivateTriangles{mesh, context->memo}, test, first_only, scratch,
                                   result);
    return mesh_query_contacts(search, CachedTriangles{mesh}, test, first_only, scratch, result);
}

// The same for mesh_query_triangles.
template <typename Search, typename Visit>
static inline QueryOutcome mesh_query_triangles(MeshCore* mesh, const MeshQueryContext* context,
                                                Search search, Visit visit) {
    QueryLists<KXUINT32>* scratch = context ? context->scratch : nullptr;
    if (context && context->fetch == TRIANGLE_FETCH_PRIVATE)
        return mesh_query_triangles(search, PrivateTriangles{mesh, context->memo}, visit, scratch);
    return mesh_query_triangles(search, CachedTriangles{mesh}, visit, scratch);
}

}  // namespace meshcoll
