// The pair search of two meshes through their hierarchies, in the box set's pair order.
#include "core/mesh_pairs.hpp"

#include <cmath>
#include <cstring>

#include "core/alloc.hpp"
#include "core/geometry.hpp"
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

// Collects every overlapping pair of world boxes with its rank: for the key sweep the record taken
// first (lower min key, a's on equal keys, then position), then the other's position in its sorted
// list (key, then index or quicksort position); for the brute-force order (second, first). Both
// hierarchies are walked together, node world boxes (pair_node_box) carried with each node pair.
static bool pairs_collect(MeshCore* a, const BvhPlacement& pa, MeshCore* b, const BvhPlacement& pb,
                          bool key_order, const KXUINT32* pos_a, const KXUINT32* pos_b,
                          DynArray<PairRank>* ranks) {
    MeshWorld wa, wb;
    LeafCache la = {}, lb = {};
    bool ok = mesh_world_begin(&wa, a);
    ok = mesh_world_begin(&wb, b) && ok;
    ok = leaf_cache_init(&la, &wa, &a->bvh) && ok;
    ok = leaf_cache_init(&lb, &wb, &b->bvh) && ok;
    // sx, sy: the leaf slots of leaf nodes, found when their boxes were.
    struct Item {
        KXUINT32 na, nb;
        aabb3f wx, wy;
        KXUINT32 sx, sy;
    };
    // Each step replaces one item by at most two, so the stack holds at most one waiting sibling per
    // split on the path to the item in hand, plus that item: a path splits each tree at most its depth
    // times, and each depth is below BVH_STACK_SIZE.
    Item stack[2 * BVH_STACK_SIZE + 2];
    int depth = 0;
    if (ok) {
        Item root = {0, 0, {}, {}, 0, 0};
        ok = pair_node_box(&la, a, pa, 0, &root.wx, &root.sx) &&
             pair_node_box(&lb, b, pb, 0, &root.wy, &root.sy);
        if (ok && aabb_overlap(root.wx, root.wy)) stack[depth++] = root;
    }
    const KXUINT32* order_a = a->bvh.order;
    const KXUINT32* order_b = b->bvh.order;
    while (ok && depth > 0) {
        const Item it = stack[--depth];
        const BvhNode& x = a->bvh.nodes[it.na];
        const BvhNode& y = b->bvh.nodes[it.nb];
        if (x.count && y.count) {
            const LeafBoxes& bx = la.leaves.data[it.sx];
            const LeafBoxes& by = lb.leaves.data[it.sy];
            for (KXUINT32 u = 0; u < x.count && ok; ++u) {
                const KXUINT32 i = order_a[x.first + u];
                for (unsigned m = leaf_overlaps(bx, u, by); m; m &= m - 1) {
                    const KXUINT32 v = (KXUINT32)__builtin_ctz(m);
                    const KXUINT32 j = order_b[y.first + v];
                    PairRank r;
                    r.pair.first = i;
                    r.pair.second = j;
                    if (key_order) {
                        const KXUINT32 p_i = pos_a ? pos_a[i] : i, p_j = pos_b ? pos_b[j] : j;
                        if (bx.key[u] <= by.key[v]) {
                            r.major = bx.key[u];
                            r.middle = p_i;
                            r.minor = by.key[v];
                            r.least = p_j;
                        } else {
                            r.major = by.key[v];
                            r.middle = RANK_SIDE_B | p_j;
                            r.minor = bx.key[u];
                            r.least = p_i;
                        }
                    } else {
                        r.major = j;
                        r.middle = i;
                        r.minor = r.least = 0;
                    }
                    if (!dyn_array_push(ranks, r)) {
                        ok = false;
                        break;
                    }
                }
            }
            continue;
        }
        // Split the inner node; of two inner nodes the one larger in the world.
        bool split_a = y.count != 0;
        if (!x.count && !y.count) {
            const aabb3f& wx = it.wx;
            const aabb3f& wy = it.wy;
            const KXREAL ea = (wx.maxX - wx.minX) + (wx.maxY - wx.minY) + (wx.maxZ - wx.minZ);
            const KXREAL eb = (wy.maxX - wy.minX) + (wy.maxY - wy.minY) + (wy.maxZ - wy.minZ);
            split_a = ea >= eb;
        }
        Item c[2];
        if (split_a) {
            c[0] = Item{x.first, it.nb, {}, it.wy, 0, it.sy};
            c[1] = Item{it.na + 1, it.nb, {}, it.wy, 0, it.sy};
            ok = pair_node_box(&la, a, pa, x.first, &c[0].wx, &c[0].sx) &&
                 pair_node_box(&la, a, pa, it.na + 1, &c[1].wx, &c[1].sx);
        } else {
            c[0] = Item{it.na, y.first, it.wx, {}, it.sx, 0};
            c[1] = Item{it.na, it.nb + 1, it.wx, {}, it.sx, 0};
            ok = pair_node_box(&lb, b, pb, y.first, &c[0].wy, &c[0].sy) &&
                 pair_node_box(&lb, b, pb, it.nb + 1, &c[1].wy, &c[1].sy);
        }
        if (!ok) break;
        for (const Item& ci : c) {
            if (aabb_overlap(ci.wx, ci.wy)) stack[depth++] = ci;
        }
    }
    leaf_cache_free(&la);
    leaf_cache_free(&lb);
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

bool mesh_pairs_prepare(MeshCore* a, MeshCore* b, BvhPlacement* pa, BvhPlacement* pb, PairPath* path,
                        KXUINT32** pos_a, KXUINT32** pos_b) {
    *pos_a = *pos_b = nullptr;
    if (!mesh_fast_placement(a, pa) || !mesh_fast_placement(b, pb)) {
        mesh_apply(a);
        mesh_apply(b);
        *path = PAIR_PATH_BOX_SET;
        return true;
    }
    const BoxSet* sa = &a->box_set;
    const BoxSet* sb = &b->box_set;
    // box_set_find_pairs: the key sweep needs both sets' sort arrays and bounds in the key range; the
    // coordinate sweep and the brute force give the brute-force order. No box is NaN here.
    bool key_order = sa->sorted && sb->sorted && sa->max_keys && sb->max_keys;
    if (key_order) key_order = mesh_bound_in_key_range(a, *pa) && mesh_bound_in_key_range(b, *pb);
    *path = key_order ? PAIR_PATH_KEY_ORDER : PAIR_PATH_BRUTE_ORDER;
    if (!key_order) return true;
    if (sa->count < RADIX_THRESHOLD) mesh_apply(a);
    if (sb->count < RADIX_THRESHOLD) mesh_apply(b);
    if (!sorted_positions(sa, pos_a)) return false;
    if (!sorted_positions(sb, pos_b)) {
        mem_release(*pos_a);
        *pos_a = nullptr;
        return false;
    }
    return true;
}

bool mesh_find_pairs(MeshCore* a, MeshCore* b, DynArray<IndexPair>* out) {
    BvhPlacement pa, pb;
    PairPath path;
    KXUINT32 *pos_a, *pos_b;
    if (!mesh_pairs_prepare(a, b, &pa, &pb, &path, &pos_a, &pos_b)) return false;
    if (path == PAIR_PATH_BOX_SET) return box_set_find_pairs(&a->box_set, &b->box_set, out);
    dyn_array_clear(out);
    const bool key_order = path == PAIR_PATH_KEY_ORDER;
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
