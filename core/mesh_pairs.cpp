// The pair search of two meshes through their hierarchies, in the box set's pair order.
#include "core/alloc.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_world.hpp"
#include "core/sort.hpp"

namespace meshcoll {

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

}  // namespace meshcoll
