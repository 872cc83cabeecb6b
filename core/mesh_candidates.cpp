#include "core/mesh_candidates.hpp"

#include "core/alloc.hpp"
#include "core/sort.hpp"

namespace meshcoll {

// The whole placement applied, if pending (mesh_update insists on an unlocked mesh even when there
// is nothing to do, and a current mesh may be locked by the caller of worker threads).
static inline void mesh_apply(MeshCore* mesh) {
    if (mesh_is_pending(mesh)) mesh_update(mesh);
}

// The hierarchy's placement of the mesh, when the hierarchy may answer for it.
static bool mesh_fast_placement(const MeshCore* mesh, BvhPlacement* p) {
    if (mesh->boxes_rewritten || !(mesh->flags & MESH_APPLY_TRANSFORM)) return false;
    return bvh_placement_make(&mesh->bvh, mesh->transform.m, p);
}

// World boxes of triangles: the box set's, or while the placement is pending computed from the
// untransformed vertices, read under locks taken here if the caller holds none.
struct MeshWorld {
    MeshCore* mesh;
    const KXREAL* local;  // null: the mesh is up to date
    const KXUINT32* indices;
    bool took_vertices, took_indices;
};

static bool mesh_world_begin(MeshWorld* w, MeshCore* mesh) {
    memset(w, 0, sizeof *w);
    w->mesh = mesh;
    if (!mesh_is_pending(mesh)) return true;
    w->took_vertices = !mesh->vertices.locked;
    w->took_indices = !mesh->indices.locked;
    buffer_array_lock(&mesh->vertices, ACCESS_READ);
    buffer_array_lock(&mesh->indices, ACCESS_READ);
    w->local = (const KXREAL*)(const void*)mesh->vertices.locked;
    w->indices = mesh_locked_indices(mesh);
    return w->local && w->indices;
}

static void mesh_world_end(MeshWorld* w) {
    if (w->took_vertices) buffer_array_unlock(&w->mesh->vertices);
    if (w->took_indices) buffer_array_unlock(&w->mesh->indices);
    w->took_vertices = w->took_indices = false;
}

static inline void world_corners(const KXREAL* m, const KXREAL* local, const KXUINT32* indices, KXUINT32 t,
                                 KXREAL out[9]) {
    const KXUINT32* idx = indices + (size_t)t * 3;
    for (int k = 0; k < 3; ++k) mesh_transform_point(m, local + (size_t)idx[k] * 3, out + 3 * k);
}

static inline aabb3f mesh_world_box(const MeshWorld& w, KXUINT32 t) {
    if (!w.local) return w.mesh->box_set.boxes[t];
    KXREAL p[9];
    world_corners(w.mesh->transform.m, w.local, w.indices, t, p);
    aabb3f box;
    mesh_triangle_box(p, p + 3, p + 6, &box);
    return box;
}

// Ascending order of the indices in `out`.
static KXUINT32 index_key(const KXUINT32& v) { return v; }
static bool indices_sort(DynArray<KXUINT32>* out) {
    const KXUINT32 n = out->count;
    KXUINT32* a = out->data;
    if (n <= 64) {
        for (KXUINT32 i = 1; i < n; ++i) {
            const KXUINT32 v = a[i];
            KXUINT32 j = i;
            for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
            a[j] = v;
        }
        return true;
    }
    KXUINT32* temp = (KXUINT32*)mem_allocate((size_t)n * sizeof(KXUINT32));
    if (!temp) return false;
    radix_sort_records(a, temp, n, index_key);
    memcpy(a, temp, (size_t)n * sizeof(KXUINT32));
    mem_release(temp);
    return true;
}

bool mesh_box_pretest(MeshCore* mesh, const aabb3f& q) {
    BvhPlacement p;
    if (mesh_is_pending(mesh) && mesh_fast_placement(mesh, &p)) {
        const BvhNode& root = mesh->bvh.nodes[0];
        return !bvh_world_box_misses(bvh_world_box(p, root.lo, root.hi), q);
    }
    mesh_apply(mesh);
    return aabb_overlap(mesh->box_set.global_bound, q);
}

// The triangles of the leaves that leaf_test visits, kept when keep(world box) holds, ascending.
template <typename Reject, typename Keep>
static bool mesh_query_leaves(MeshCore* mesh, const BvhPlacement& p, Reject reject, Keep keep,
                              DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    MeshWorld w;
    bool ok = mesh_world_begin(&w, mesh);
    if (ok) {
        const KXUINT32* order = mesh->bvh.order;
        ok = bvh_visit(&mesh->bvh, p, reject, [&](const BvhNode& n) {
            for (KXUINT32 k = n.first; k < n.first + n.count; ++k) {
                const KXUINT32 t = order[k];
                if (keep(mesh_world_box(w, t)) && !dyn_array_push(out, t)) return false;
            }
            return true;
        });
    }
    mesh_world_end(&w);
    return ok && indices_sort(out);
}

bool mesh_query_box(MeshCore* mesh, const aabb3f& q, DynArray<KXUINT32>* out) {
    BvhPlacement p;
    if (!mesh_fast_placement(mesh, &p)) {
        mesh_apply(mesh);
        return box_set_query_box(q, &mesh->box_set, out);
    }
    return mesh_query_leaves(
        mesh, p, [&](const BvhWorldBox& b) { return bvh_world_box_misses(b, q); },
        [&](const aabb3f& box) { return aabb_overlap(box, q); }, out);
}

bool mesh_query_ray(MeshCore* mesh, const Vec3& o, const Vec3& d, KXREAL tmax, DynArray<KXUINT32>* out) {
    BvhPlacement p;
    // The slab test grows with the box (a larger box never loses a hit), which holds for numbers; a
    // ray with a NaN or an infinity in it is left to the scan.
    const bool finite_ray = std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) &&
                            std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z) && tmax == tmax;
    if (!finite_ray || !mesh_fast_placement(mesh, &p)) {
        mesh_apply(mesh);
        return box_set_query_ray(o, d, tmax, &mesh->box_set, out);
    }
    return mesh_query_leaves(
        mesh, p, [&](const BvhWorldBox& b) { return !box_ray_hits(bvh_world_box_outward(b), o, d, tmax); },
        [&](const aabb3f& box) { return box_ray_hits(box, o, d, tmax); }, out);
}

bool mesh_pairs_pretest(MeshCore* a, MeshCore* b) {
    BvhPlacement pa, pb;
    const bool fast_a = mesh_fast_placement(a, &pa), fast_b = mesh_fast_placement(b, &pb);
    if (fast_a && fast_b && (mesh_is_pending(a) || mesh_is_pending(b))) {
        const BvhNode& ra = a->bvh.nodes[0];
        const BvhNode& rb = b->bvh.nodes[0];
        return !bvh_world_boxes_disjoint(bvh_world_box(pa, ra.lo, ra.hi), bvh_world_box(pb, rb.lo, rb.hi));
    }
    mesh_apply(a);
    mesh_apply(b);
    return aabb_overlap(a->box_set.global_bound, b->box_set.global_bound);
}

// A candidate pair with its rank in the output order.
struct PairRank {
    KXUINT32 major, middle, minor, least;
    IndexPair pair;
};
static KXUINT32 rank_major(const PairRank& r) { return r.major; }
static KXUINT32 rank_least(const PairRank& r) { return r.least; }
static KXUINT32 rank_middle(const PairRank& r) { return r.middle; }
static KXUINT32 rank_minor(const PairRank& r) { return r.minor; }

// Whether the mesh's global bound lies in the key range; a pending mesh answers from its conservative
// world bound when that settles it, else it is brought up to date.
static bool mesh_bound_in_key_range(MeshCore* mesh, const BvhPlacement& p) {
    if (mesh_is_pending(mesh)) {
        const BvhNode& root = mesh->bvh.nodes[0];
        if (box_bound_in_key_range(bvh_world_box_outward(bvh_world_box(p, root.lo, root.hi)))) return true;
        mesh_apply(mesh);
    }
    return box_bound_in_key_range(mesh->box_set.global_bound);
}

// Position of each box in its set's sorted records, where the radix sort's rule (key, then index)
// does not give it: quicksorted sets, which are up to date here. Null when not needed.
static bool sorted_positions(const BoxSet* s, KXUINT32** positions) {
    *positions = nullptr;
    if (s->count >= RADIX_THRESHOLD) return true;
    KXUINT32* pos = (KXUINT32*)mem_allocate((size_t)s->count * sizeof(KXUINT32));
    if (!pos) return false;
    for (KXUINT32 r = 0; r < s->count; ++r) pos[s->sorted[r].index] = r;
    *positions = pos;
    return true;
}

static const KXUINT32 RANK_SIDE_B = 0x80000000u;

// Collects every overlapping pair of world boxes with its rank: for the key sweep the record taken
// first (lower min key, a's on equal keys, then position), then the other's position in its sorted
// list (key, then index or quicksort position); for the brute-force order (second, first).
static bool pairs_collect(MeshCore* a, const BvhPlacement& pa, MeshCore* b, const BvhPlacement& pb,
                          bool key_order, const KXUINT32* pos_a, const KXUINT32* pos_b,
                          DynArray<PairRank>* ranks) {
    MeshWorld wa, wb;
    // Node boxes in the world and triangle boxes (computed for a pending mesh), each taken once.
    // With each triangle box its min key, by triangle index.
    BvhBoxCache nodes_a = {}, nodes_b = {}, tris_a = {}, tris_b = {};
    KXUINT32* keys_a = nullptr;
    KXUINT32* keys_b = nullptr;
    bool ok = mesh_world_begin(&wa, a);
    ok = mesh_world_begin(&wb, b) && ok;
    ok = ok && bvh_box_cache_init(&nodes_a, a->bvh.node_count) &&
         bvh_box_cache_init(&nodes_b, b->bvh.node_count);
    ok = ok && bvh_box_cache_init(&tris_a, a->bvh.triangle_count) &&
         bvh_box_cache_init(&tris_b, b->bvh.triangle_count);
    if (ok && key_order) {
        keys_a = (KXUINT32*)mem_allocate((size_t)a->bvh.triangle_count * sizeof(KXUINT32));
        keys_b = (KXUINT32*)mem_allocate((size_t)b->bvh.triangle_count * sizeof(KXUINT32));
        ok = keys_a && keys_b;
    }
    if (ok) {
        const KXUINT32* order_a = a->bvh.order;
        const KXUINT32* order_b = b->bvh.order;
        const auto world_a = [&](KXUINT32 t) {
            const aabb3f box = mesh_world_box(wa, t);
            if (keys_a) keys_a[t] = box_min_key(box);
            return box;
        };
        const auto world_b = [&](KXUINT32 t) {
            const aabb3f box = mesh_world_box(wb, t);
            if (keys_b) keys_b[t] = box_min_key(box);
            return box;
        };
        ok = bvh_visit_pairs(
            &a->bvh, pa, &nodes_a, &b->bvh, pb, &nodes_b, [&](const BvhNode& x, const BvhNode& y) {
                const aabb3f* bx[BVH_LEAF_SIZE];
                const aabb3f* by[BVH_LEAF_SIZE];
                KXUINT32 kx[BVH_LEAF_SIZE], ky[BVH_LEAF_SIZE];
                for (KXUINT32 k = 0; k < y.count; ++k) {
                    const KXUINT32 t = order_b[y.first + k];
                    by[k] = &bvh_box_cache_get(&tris_b, t, world_b);
                    ky[k] = keys_b ? keys_b[t] : 0;
                }
                for (KXUINT32 k = 0; k < x.count; ++k) {
                    const KXUINT32 t = order_a[x.first + k];
                    bx[k] = &bvh_box_cache_get(&tris_a, t, world_a);
                    kx[k] = keys_a ? keys_a[t] : 0;
                }
                for (KXUINT32 u = 0; u < x.count; ++u) {
                    const KXUINT32 i = order_a[x.first + u];
                    for (KXUINT32 v = 0; v < y.count; ++v) {
                        if (!aabb_overlap(*by[v], *bx[u])) continue;
                        const KXUINT32 j = order_b[y.first + v];
                        PairRank r;
                        r.pair.first = i;
                        r.pair.second = j;
                        if (key_order) {
                            const KXUINT32 p_i = pos_a ? pos_a[i] : i, p_j = pos_b ? pos_b[j] : j;
                            if (kx[u] <= ky[v]) {
                                r.major = kx[u];
                                r.middle = p_i;
                                r.minor = ky[v];
                                r.least = p_j;
                            } else {
                                r.major = ky[v];
                                r.middle = RANK_SIDE_B | p_j;
                                r.minor = kx[u];
                                r.least = p_i;
                            }
                        } else {
                            r.major = j;
                            r.middle = i;
                            r.minor = r.least = 0;
                        }
                        if (!dyn_array_push(ranks, r)) return false;
                    }
                }
                return true;
            });
    }
    bvh_box_cache_free(&nodes_a);
    bvh_box_cache_free(&nodes_b);
    bvh_box_cache_free(&tris_a);
    bvh_box_cache_free(&tris_b);
    mem_release(keys_a);
    mem_release(keys_b);
    mesh_world_end(&wa);
    mesh_world_end(&wb);
    return ok;
}

// The ranked pairs into `out` in rank order.
static bool pairs_emit(DynArray<PairRank>* ranks, bool key_order, DynArray<IndexPair>* out) {
    const KXUINT32 n = ranks->count;
    if (n && !dyn_array_reserve(out, n)) return false;
    if (n > 1) {
        PairRank* temp = (PairRank*)mem_allocate((size_t)n * sizeof(PairRank));
        if (!temp) return false;
        PairRank* in = ranks->data;
        if (key_order) {
            radix_sort_records(in, temp, n, rank_least);
            radix_sort_records(temp, in, n, rank_minor);
        }
        radix_sort_records(in, temp, n, rank_middle);
        radix_sort_records(temp, in, n, rank_major);
        for (KXUINT32 k = 0; k < n; ++k) out->data[k] = in[k].pair;
        mem_release(temp);
    } else if (n == 1) {
        out->data[0] = ranks->data[0].pair;
    }
    out->count = n;
    return true;
}

bool mesh_find_pairs(MeshCore* a, MeshCore* b, DynArray<IndexPair>* out) {
    BvhPlacement pa, pb;
    if (!mesh_fast_placement(a, &pa) || !mesh_fast_placement(b, &pb)) {
        mesh_apply(a);
        mesh_apply(b);
        return box_set_find_pairs(&a->box_set, &b->box_set, out);
    }
    dyn_array_clear(out);
    const BoxSet* sa = &a->box_set;
    const BoxSet* sb = &b->box_set;
    // box_set_find_pairs: the key sweep needs both sets' sort arrays and bounds in the key range; the
    // coordinate sweep and the brute force give the brute-force order. No box is NaN here.
    bool key_order = sa->sorted && sb->sorted && sa->max_keys && sb->max_keys;
    if (key_order) key_order = mesh_bound_in_key_range(a, pa) && mesh_bound_in_key_range(b, pb);
    KXUINT32 *pos_a = nullptr, *pos_b = nullptr;
    if (key_order) {
        if (sa->count < RADIX_THRESHOLD) mesh_apply(a);
        if (sb->count < RADIX_THRESHOLD) mesh_apply(b);
        if (!sorted_positions(sa, &pos_a)) return false;
        if (!sorted_positions(sb, &pos_b)) {
            mem_release(pos_a);
            return false;
        }
    }
    DynArray<PairRank> ranks;
    bool ok = dyn_array_init(&ranks, 64, true) &&
              pairs_collect(a, pa, b, pb, key_order, pos_a, pos_b, &ranks) &&
              pairs_emit(&ranks, key_order, out);
    dyn_array_free(&ranks);
    mem_release(pos_a);
    mem_release(pos_b);
    return ok;
}

void mesh_read_lock(MeshCore* mesh) {
    mesh_lock(mesh);
    if (mesh_is_pending(mesh)) buffer_array_lock(&mesh->vertices, ACCESS_READ);
}

void mesh_read_unlock(MeshCore* mesh) {
    mesh_unlock(mesh);
    buffer_array_unlock(&mesh->vertices);
}

void mesh_read_triangle(MeshCore* mesh, KXUINT32 t, TriangleData* out) {
    if (!mesh_is_pending(mesh)) {
        mesh_get_triangle_data(mesh, t, out);
        return;
    }
    KXREAL p[9];
    world_corners(mesh->transform.m, (const KXREAL*)(const void*)mesh->vertices.locked,
                  mesh_locked_indices(mesh), t, p);
    for (int k = 0; k < 3; ++k) out->vertices[k] = vec3_make(p[3 * k], p[3 * k + 1], p[3 * k + 2]);
    triangle_data_compute_planes(out);
}

}  // namespace meshcoll
