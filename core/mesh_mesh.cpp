#include "core/mesh_mesh.hpp"

#include "core/box_set_query.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_pairs.hpp"
#include "core/mesh_query.hpp"
#include "core/query_candidates.hpp"
#include "core/triangle_contact.hpp"

namespace meshcoll {

// All three corners strictly on one side of the plane; a corner on the plane (product 0) never
// rejects.
static inline bool corners_one_side(const Vec3 corners[3], const Plane& plane) {
    KXREAL s0 = plane_distance(plane, corners[0]);
    KXREAL s1 = plane_distance(plane, corners[1]);
    KXREAL s2 = plane_distance(plane, corners[2]);
    return s1 * s0 > 0.0f && s2 * s0 > 0.0f;
}

bool triangle_plane_side_rejects(const TriangleData& t, const TriangleData& other) {
    return corners_one_side(t.vertices, other.plane);
}

// One triangle of the current pair. The plane-side test needs only its corners and face plane; the
// edge planes are copied only for the few pairs that reach the clipping test. An entry that is not
// yet valid is fetched whole with mesh_get_triangle_data, so the cache is filled exactly as when
// every pair's triangles are fetched.
struct PairTriangle {
    TriangleData data;
    KXUINT32 index;
    bool complete;  // edge planes present
};

// `own`: the mesh's own data (its cache, or computed while its placement is pending); otherwise
// computed privately, whole, from a mesh that is up to date and locked by the caller.
static void pair_triangle_fetch(MeshCore* mesh, bool own, KXUINT32 t, PairTriangle* p) {
    p->index = t;
    if (!own) {
        mesh_compute_triangle_data(mesh, t, &p->data);
        p->complete = true;
    } else if (mesh_is_pending(mesh)) {
        mesh_read_triangle(mesh, t, &p->data);
        p->complete = true;
    } else if (mesh_triangle_cache_valid(mesh, t)) {
        mesh_locked_triangle(mesh, t, p->data.vertices);
        p->data.plane = mesh->triangle_cache.data[t].plane;
        p->complete = false;
    } else {
        mesh_get_triangle_data(mesh, t, &p->data);
        p->complete = true;
    }
}

static void pair_triangle_complete(const MeshCore* mesh, PairTriangle* p) {
    if (p->complete) return;
    const TrianglePlanes& planes = mesh->triangle_cache.data[p->index];
    for (int j = 0; j < 3; ++j) p->data.edge_planes[j] = planes.edge_planes[j];
    p->complete = true;
}

// Runs the pairs, taken one by one from next(&pair) (a PairNext), with both meshes locked; false when
// a contact could not be stored or the pairs could not be found.
template <typename Next>
static bool mesh_mesh_collect(MeshCore* mesh1, MeshCore* mesh2, bool own1, bool own2, Next next,
                              DynArray<ContactRecord>* raw, bool first_only) {
    PairTriangle t1, t2;
    TriangleContact hit;
    // The sweep emits runs of pairs that share one triangle; a fetch has no effect beyond filling
    // the cache, which the first fetch of a triangle did, so a repeated triangle is not fetched again.
    bool have_pair = false;
    IndexPair pair;
    for (;;) {
        const PairNext n = next(&pair);
        if (n != PAIR_NEXT_PAIR) return n == PAIR_NEXT_END;
        const KXUINT32 i = pair.first;
        const KXUINT32 j = pair.second;
        if (!have_pair || i != t1.index) pair_triangle_fetch(mesh1, own1, i, &t1);
        if (!have_pair || j != t2.index) pair_triangle_fetch(mesh2, own2, j, &t2);
        have_pair = true;
        if (corners_one_side(t1.data.vertices, t2.data.plane) ||
            corners_one_side(t2.data.vertices, t1.data.plane))
            continue;
        pair_triangle_complete(mesh1, &t1);
        pair_triangle_complete(mesh2, &t2);
        if (!triangle_triangle_contact(t1.data, t2.data, &hit)) continue;
        for (KXUINT32 p = 0; p < hit.point_count; ++p) {
            ContactRecord rec = {hit.points[p], hit.normal, hit.depth, mesh1, mesh2, i, j};
            if (!dyn_array_push(raw, rec)) return false;
            if (first_only) return true;
        }
    }
}

// first_only: the pairs are taken from the lazy stream as the loop asks for them, so that the search
// stops with the first touching pair. The triangles fetched, and so the cache, are those of the
// whole list's loop, which stops there too. The lists are the caller's (emptied) or temporaries.
static bool mesh_mesh_first(MeshCore* mesh1, MeshCore* mesh2, bool own1, bool own2,
                            QueryLists<IndexPair>* lists, bool own_lists, DynArray<ContactRecord>* result) {
    if (own_lists) {
        dyn_array_init(&lists->candidates, 0, true);
        dyn_array_init(&lists->raw, 0, true);
    } else {
        dyn_array_clear(&lists->candidates);
        dyn_array_clear(&lists->raw);
    }
    MeshPairStream stream;
    bool ok = mesh_pair_stream_begin(&stream, mesh1, mesh2, &lists->candidates);
    if (ok) {
        if (own1) mesh_read_lock(mesh1);
        if (own2) mesh_read_lock(mesh2);
        ok = mesh_pair_stream_open(&stream);
        const auto next = [&](IndexPair* p) { return mesh_pair_stream_next(&stream, p); };
        ok = ok && mesh_mesh_collect(mesh1, mesh2, own1, own2, next, &lists->raw, true);
        mesh_pair_stream_end(&stream);
        if (own1) mesh_read_unlock(mesh1);
        if (own2) mesh_read_unlock(mesh2);
    } else {
        mesh_pair_stream_end(&stream);
    }
    if (own_lists) return query_lists_finish(lists, ok, result);
    return ok && merge_contacts(&lists->raw, result);
}

bool mesh_mesh_collision(MeshCore* mesh1, MeshCore* mesh2, DynArray<ContactRecord>* result, bool first_only,
                         const MeshPairContext* context) {
    // A mesh with private data is searched and read by several threads: it must be up to date.
    MESHCOLL_ASSERT(!context || context->fetch1 == TRIANGLE_FETCH_CACHED || mesh_is_current(mesh1));
    MESHCOLL_ASSERT(!context || context->fetch2 == TRIANGLE_FETCH_CACHED || mesh_is_current(mesh2));
    dyn_array_clear(result);
    // The pair search's own first test, done before anything is allocated.
    if (!mesh_pairs_pretest(mesh1, mesh2)) return true;
    QueryLists<IndexPair> temp;
    QueryLists<IndexPair>* lists = context && context->scratch ? context->scratch : &temp;
    const bool own_lists = lists == &temp;
    // A mesh whose data is computed privately is locked by the caller, who runs the threads.
    const bool own1 = !context || context->fetch1 == TRIANGLE_FETCH_CACHED;
    const bool own2 = !context || context->fetch2 == TRIANGLE_FETCH_CACHED;
    if (first_only) return mesh_mesh_first(mesh1, mesh2, own1, own2, lists, own_lists, result);
    auto search = [&](DynArray<IndexPair>* c) { return mesh_find_pairs(mesh1, mesh2, c); };
    QueryStart start;
    if (own_lists) {
        start = query_lists_start(lists, search, true);
    } else {
        dyn_array_clear(&lists->candidates);
        dyn_array_clear(&lists->raw);
        start = !search(&lists->candidates) ? QUERY_START_FAILED
                : lists->candidates.count   ? QUERY_START_READY
                                            : QUERY_START_EMPTY;
    }
    if (start != QUERY_START_READY) return start == QUERY_START_EMPTY;
    if (own1) mesh_read_lock(mesh1);
    if (own2) mesh_read_lock(mesh2);
    KXUINT32 k = 0;
    const DynArray<IndexPair>& pairs = lists->candidates;
    const auto next = [&](IndexPair* p) {
        if (k == pairs.count) return PAIR_NEXT_END;
        *p = pairs.data[k++];
        return PAIR_NEXT_PAIR;
    };
    const bool ok = mesh_mesh_collect(mesh1, mesh2, own1, own2, next, &lists->raw, false);
    if (own1) mesh_read_unlock(mesh1);
    if (own2) mesh_read_unlock(mesh2);
    if (own_lists) return query_lists_finish(lists, ok, result);
    return ok && merge_contacts(&lists->raw, result);
}

}  // namespace meshcoll
