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

static const KXUINT32 RANK_SIDE_B = 0x80000000u;

static const KXUINT32 LEAF_CACHE_INITIAL = 256;

static bool leaf_cache_init(LeafCache* c, const MeshWorld* w, const Bvh* bvh) {
    c->world = w;
    c->bvh = bvh;
    c->mask = LEAF_CACHE_INITIAL - 1;
    c->table = (LeafSlot*)mem_allocate_array(LEAF_CACHE_INITIAL, sizeof(LeafSlot));
    dyn_array_init(&c->leaves, 0, true);
    if (!c->table) return false;
    memset(c->table, 0, LEAF_CACHE_INITIAL * sizeof(LeafSlot));
    return true;
}

static void leaf_cache_free(LeafCache* c) {
    mem_release(c->table);
    c->table = nullptr;
    dyn_array_free(&c->leaves);
}

static inline KXUINT32 leaf_hash(KXUINT32 node) { return node * 2654435761u; }

// Doubles the table once it is half full.
static bool leaf_cache_grow(LeafCache* c) {
    const uint64_t size = ((uint64_t)c->mask + 1) * 2;
    if (size > 0x80000000u) return false;
    LeafSlot* table = (LeafSlot*)mem_allocate_array(size, sizeof(LeafSlot));
    if (!table) return false;
    memset(table, 0, (size_t)size * sizeof(LeafSlot));
    const KXUINT32 mask = (KXUINT32)size - 1;
    for (KXUINT32 k = 0; k <= c->mask; ++k) {
        const LeafSlot e = c->table[k];
        if (!e.node_plus_one) continue;
        KXUINT32 h = leaf_hash(e.node_plus_one - 1) & mask;
        while (table[h].node_plus_one) h = (h + 1) & mask;
        table[h] = e;
    }
    mem_release(c->table);
    c->table = table;
    c->mask = mask;
    return true;
}

// The slot of leaf node k's boxes, made when new; false when storage could not be obtained.
static bool leaf_cache_get(LeafCache* c, KXUINT32 k, KXUINT32* slot) {
    KXUINT32 h = leaf_hash(k) & c->mask;
    for (; c->table[h].node_plus_one; h = (h + 1) & c->mask) {
        if (c->table[h].node_plus_one == k + 1) {
            *slot = c->table[h].slot;
            return true;
        }
    }
    if (c->leaves.count >= (c->mask + 1) / 2) {
        if (!leaf_cache_grow(c)) return false;
        h = leaf_hash(k) & c->mask;
        while (c->table[h].node_plus_one) h = (h + 1) & c->mask;
    }
    LeafBoxes boxes;
    const BvhNode& n = c->bvh->nodes[k];
    for (KXUINT32 u = 0; u < BVH_LEAF_SIZE; ++u) {
        aabb3f box = aabb_empty();
        boxes.key[u] = 0;
        if (u < n.count) {
            box = mesh_world_box(*c->world, c->bvh->order[n.first + u]);
            boxes.key[u] = box_min_key(box);
        }
        boxes.min_x[u] = box.minX;
        boxes.max_x[u] = box.maxX;
        boxes.min_y[u] = box.minY;
        boxes.max_y[u] = box.maxY;
        boxes.min_z[u] = box.minZ;
        boxes.max_z[u] = box.maxZ;
    }
    if (!dyn_array_push(&c->leaves, boxes)) return false;
    *slot = c->leaves.count - 1;
    c->table[h].node_plus_one = k + 1;
    c->table[h].slot = *slot;
    return true;
}

// The box of leaf k (count triangles): the union of its triangles' world boxes, which is tighter than
// the mapped node box (a moved mesh's node boxes are its own-frame boxes turned and enlarged) and
// holds every triangle box of the leaf, so it prunes more pairs and bounds their keys as well. False
// when storage could not be obtained.
static bool leaf_union(LeafCache* c, KXUINT32 k, KXUINT32 count, aabb3f* out) {
    KXUINT32 slot;
    if (!leaf_cache_get(c, k, &slot)) return false;
    const LeafBoxes& l = c->leaves.data[slot];
    aabb3f u = {l.min_x[0], l.max_x[0], l.min_y[0], l.max_y[0], l.min_z[0], l.max_z[0]};
    for (KXUINT32 v = 1; v < count; ++v)
        u = aabb_merge(u, aabb3f{l.min_x[v], l.max_x[v], l.min_y[v], l.max_y[v], l.min_z[v], l.max_z[v]});
    *out = u;
    return true;
}

// Node world boxes (mesh_node_box) made on first use during one search, each node mapped once
// however many pairs it takes part in; an open-addressing table sized by the nodes touched.
static const KXUINT32 NODE_CACHE_INITIAL = 1024;

static bool node_cache_init(NodeBoxCache* c, const MeshCore* mesh, const BvhPlacement* p) {
    c->mesh = mesh;
    c->placement = p;
    c->leaves = nullptr;
    c->mask = NODE_CACHE_INITIAL - 1;
    c->used = 0;
    c->table = (NodeBoxEntry*)mem_allocate_array(NODE_CACHE_INITIAL, sizeof(NodeBoxEntry));
    if (!c->table) return false;
    memset(c->table, 0, NODE_CACHE_INITIAL * sizeof(NodeBoxEntry));
    return true;
}

static void node_cache_free(NodeBoxCache* c) {
    mem_release(c->table);
    c->table = nullptr;
}

static bool node_cache_grow(NodeBoxCache* c) {
    const uint64_t size = ((uint64_t)c->mask + 1) * 2;
    if (size > 0x80000000u) return false;
    NodeBoxEntry* table = (NodeBoxEntry*)mem_allocate_array(size, sizeof(NodeBoxEntry));
    if (!table) return false;
    memset(table, 0, (size_t)size * sizeof(NodeBoxEntry));
    const KXUINT32 mask = (KXUINT32)size - 1;
    for (KXUINT32 k = 0; k <= c->mask; ++k) {
        const NodeBoxEntry& e = c->table[k];
        if (!e.node_plus_one) continue;
        KXUINT32 h = leaf_hash(e.node_plus_one - 1) & mask;
        while (table[h].node_plus_one) h = (h + 1) & mask;
        table[h] = e;
    }
    mem_release(c->table);
    c->table = table;
    c->mask = mask;
    return true;
}

// The world box of node k; false when storage could not be obtained.
static inline bool node_cache_get(NodeBoxCache* c, KXUINT32 k, aabb3f* out) {
    KXUINT32 h = leaf_hash(k) & c->mask;
    for (; c->table[h].node_plus_one; h = (h + 1) & c->mask) {
        if (c->table[h].node_plus_one == k + 1) {
            *out = c->table[h].box;
            return true;
        }
    }
    if (c->used >= (c->mask + 1) / 2) {
        if (!node_cache_grow(c)) return false;
        h = leaf_hash(k) & c->mask;
        while (c->table[h].node_plus_one) h = (h + 1) & c->mask;
    }
    const BvhNode& n = c->mesh->bvh.nodes[k];
    if (c->leaves && n.count) {
        if (!leaf_union(c->leaves, k, n.count, out)) return false;
    } else {
        *out = mesh_node_box(c->mesh, *c->placement, k);
    }
    c->table[h].node_plus_one = k + 1;
    c->table[h].box = *out;
    ++c->used;
    return true;
}

// Bit v set where box v of y overlaps box u of x: aabb_overlap(y's box, x's box), every comparison
// evaluated.
static inline unsigned leaf_overlaps(const LeafBoxes& x, KXUINT32 u, const LeafBoxes& y) {
    unsigned mask = 0;
    for (KXUINT32 v = 0; v < BVH_LEAF_SIZE; ++v) {
        const bool miss = (y.min_x[v] > x.max_x[u]) | (x.min_x[u] > y.max_x[v]) | (y.min_y[v] > x.max_y[u]) |
                          (x.min_y[u] > y.max_y[v]) | (y.min_z[v] > x.max_z[u]) | (x.min_z[u] > y.max_z[v]);
        mask |= (unsigned)!miss << v;
    }
    return mask;
}

// Collects every overlapping pair of world boxes with its rank: for the key sweep the record taken
// first (lower min key, a's on equal keys, then position), then the other's position in its sorted
// list (key, then index or quicksort position); for the brute-force order (second, first). Both
// hierarchies are walked together, node world boxes carried with each node pair.
static bool pairs_collect(MeshCore* a, const BvhPlacement& pa, MeshCore* b, const BvhPlacement& pb,
                          bool key_order, const KXUINT32* pos_a, const KXUINT32* pos_b,
                          DynArray<PairRank>* ranks) {
    MeshWorld wa, wb;
    LeafCache la = {}, lb = {};
    // Node world boxes, each mapped once however many pairs it takes part in.
    BvhBoxCache nodes_a = {}, nodes_b = {};
    bool ok = mesh_world_begin(&wa, a);
    ok = mesh_world_begin(&wb, b) && ok;
    ok = ok && bvh_box_cache_init(&nodes_a, a->bvh.node_count) &&
         bvh_box_cache_init(&nodes_b, b->bvh.node_count);
    ok = leaf_cache_init(&la, &wa, &a->bvh) && ok;
    ok = leaf_cache_init(&lb, &wb, &b->bvh) && ok;
    // A leaf's box is the union of its triangles' boxes (leaf_union); a failure to store one ends
    // the walk.
    bool failed = false;
    const auto box_of = [&](LeafCache* leaves, const MeshCore* m, const BvhPlacement& p, KXUINT32 k) {
        const KXUINT32 count = m->bvh.nodes[k].count;
        aabb3f box = aabb_empty();
        if (!count) return mesh_node_box(m, p, k);
        if (!leaf_union(leaves, k, count, &box)) failed = true;
        return box;
    };
    const auto node_a = [&](KXUINT32 k) {
        return bvh_box_cache_get(&nodes_a, k, [&](KXUINT32 n) { return box_of(&la, a, pa, n); });
    };
    const auto node_b = [&](KXUINT32 k) {
        return bvh_box_cache_get(&nodes_b, k, [&](KXUINT32 n) { return box_of(&lb, b, pb, n); });
    };
    struct Item {
        KXUINT32 na, nb;
        aabb3f wx, wy;
    };
    // Each step replaces one item by at most two, and the depth of either tree is below 40.
    Item stack[2 * BVH_STACK_SIZE + 2];
    int depth = 0;
    if (ok) {
        const Item root = {0, 0, node_a(0), node_b(0)};
        if (aabb_overlap(root.wx, root.wy)) stack[depth++] = root;
        ok = !failed;
    }
    const KXUINT32* order_a = a->bvh.order;
    const KXUINT32* order_b = b->bvh.order;
    while (ok && depth > 0) {
        const Item it = stack[--depth];
        const BvhNode& x = a->bvh.nodes[it.na];
        const BvhNode& y = b->bvh.nodes[it.nb];
        if (x.count && y.count) {
            KXUINT32 sx, sy;
            if (!leaf_cache_get(&la, it.na, &sx) || !leaf_cache_get(&lb, it.nb, &sy)) {
                ok = false;
                break;
            }
            const LeafBoxes& bx = la.leaves.data[sx];
            const LeafBoxes& by = lb.leaves.data[sy];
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
            c[0] = Item{x.first, it.nb, node_a(x.first), it.wy};
            c[1] = Item{it.na + 1, it.nb, node_a(it.na + 1), it.wy};
        } else {
            c[0] = Item{it.na, y.first, it.wx, node_b(y.first)};
            c[1] = Item{it.na, it.nb + 1, it.wx, node_b(it.nb + 1)};
        }
        if (failed) {
            ok = false;
            break;
        }
        for (const Item& ci : c) {
            if (aabb_overlap(ci.wx, ci.wy)) stack[depth++] = ci;
        }
    }
    leaf_cache_free(&la);
    leaf_cache_free(&lb);
    bvh_box_cache_free(&nodes_a);
    bvh_box_cache_free(&nodes_b);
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

// How the pairs of two meshes are found: the box set's sweeps (a mesh the hierarchy does not answer
// for), or the hierarchy in the key sweep's order or in the brute-force order.
enum PairPath { PAIR_PATH_BOX_SET, PAIR_PATH_KEY_ORDER, PAIR_PATH_BRUTE_ORDER };

// Decides the path, brings meshes up to date where it needs them, and makes the sorted positions of
// quicksorted sets (released by the caller). False when storage could not be obtained.
static bool pairs_prepare(MeshCore* a, MeshCore* b, BvhPlacement* pa, BvhPlacement* pb, PairPath* path,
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
    if (!pairs_prepare(a, b, &pa, &pb, &path, &pos_a, &pos_b)) return false;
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

// ---------------------------------------------------------------------------------------------------
// The lazy stream: a best-first walk over node pairs in the key sweep's order.
//
// A triangle pair's rank is (major, middle, minor, least) as pairs_collect makes it, major being the
// smaller of the two min keys. Inside the key range a min key is monotone in the box's min x and min
// z (the packed parts compare in order), so the min key of a node's world box, its parts clamped to
// the range, bounds the min key of every triangle box below it from below; the smaller of two nodes'
// bounds bounds the major of every pair below them. A heap ordered by those bounds for node pairs
// and by exact ranks for triangle pairs, node pairs first on equal ranks, hands out the triangle
// pairs in rank order: when one is taken, every node pair left bounds only larger ranks.

static KXUINT32 node_min_key(const aabb3f& w) {
    const KXREAL lo = (KXREAL)KEY_PART_MIN, hi = (KXREAL)KEY_PART_MAX;
    KXREAL x = std::trunc(w.minX * KEY_SCALE), z = std::trunc(w.minZ * KEY_SCALE);
    x = x < lo ? lo : x > hi ? hi : x;
    z = z < lo ? lo : z > hi ? hi : z;
    return (KXUINT32)((int32_t)x + 32768) * 65536u + (KXUINT32)((int32_t)z + 32768);
}

static bool heap_less(const PairHeapEntry& x, const PairHeapEntry& y) {
    if (x.hi != y.hi) return x.hi < y.hi;
    if (x.lo != y.lo) return x.lo < y.lo;
    return x.kind < y.kind;
}

static bool heap_push(DynArray<PairHeapEntry>* h, const PairHeapEntry& e) {
    if (!dyn_array_push(h, e)) return false;
    PairHeapEntry* d = h->data;
    KXUINT32 k = h->count - 1;
    while (k > 0) {
        const KXUINT32 parent = (k - 1) / 2;
        if (!heap_less(e, d[parent])) break;
        d[k] = d[parent];
        k = parent;
    }
    d[k] = e;
    return true;
}

static PairHeapEntry heap_pop(DynArray<PairHeapEntry>* h) {
    PairHeapEntry* d = h->data;
    const PairHeapEntry top = d[0];
    const PairHeapEntry last = d[--h->count];
    const KXUINT32 n = h->count;
    KXUINT32 k = 0;
    for (;;) {
        KXUINT32 c = 2 * k + 1;
        if (c >= n) break;
        if (c + 1 < n && heap_less(d[c + 1], d[c])) ++c;
        if (!heap_less(d[c], last)) break;
        d[k] = d[c];
        k = c;
    }
    if (n) d[k] = last;
    return top;
}

// Node pair (x, y) with its world boxes and its heap entry (index not set yet); false when the boxes
// do not overlap.
static bool node_pair_make(const MeshPairStream* s, KXUINT32 x, KXUINT32 y, const aabb3f& wx,
                           const aabb3f& wy, PairNodeItem* item, PairHeapEntry* e) {
    if (!aabb_overlap(wx, wy)) return false;
    item->wx = wx;
    item->wy = wy;
    item->x = x;
    item->y = y;
    // As bvh_visit_pairs: split the inner node; of two inner nodes the one larger in the world.
    const BvhNode& nx = s->a->bvh.nodes[x];
    const BvhNode& ny = s->b->bvh.nodes[y];
    item->split_a = ny.count != 0;
    if (!nx.count && !ny.count) {
        const KXREAL ea = (wx.maxX - wx.minX) + (wx.maxY - wx.minY) + (wx.maxZ - wx.minZ);
        const KXREAL eb = (wy.maxX - wy.minX) + (wy.maxY - wy.minY) + (wy.maxZ - wy.minZ);
        item->split_a = ea >= eb;
    }
    const KXUINT32 kx = node_min_key(wx), ky = node_min_key(wy);
    e->hi = (uint64_t)(kx < ky ? kx : ky) << 32;
    e->lo = 0;
    e->a = e->b = 0;
    e->kind = 0;
    e->pad = 0;
    return true;
}

// A node pair into the heap, its item in a free slot.
static bool node_pair_push(MeshPairStream* s, const PairNodeItem& item, PairHeapEntry e) {
    if (s->free_slots.count) {
        e.a = s->free_slots.data[--s->free_slots.count];
        s->items.data[e.a] = item;
    } else {
        e.a = s->items.count;
        if (!dyn_array_push(&s->items, item)) return false;
    }
    // The slot list never outgrows the items, so room made now keeps every later release in place.
    return dyn_array_reserve(&s->free_slots, s->items.count) && heap_push(&s->heap, e);
}

// The overlapping triangle pairs of leaves x and y (node indices nx, ny) into the heap with their
// ranks.
static bool stream_push_leaves(MeshPairStream* s, KXUINT32 nx, const BvhNode& x, KXUINT32 ny,
                               const BvhNode& y) {
    KXUINT32 sx, sy;
    if (!leaf_cache_get(&s->leaves_a, nx, &sx) || !leaf_cache_get(&s->leaves_b, ny, &sy)) return false;
    const LeafBoxes& bx = s->leaves_a.leaves.data[sx];
    const LeafBoxes& by = s->leaves_b.leaves.data[sy];
    const KXUINT32* order_a = s->a->bvh.order;
    const KXUINT32* order_b = s->b->bvh.order;
    for (KXUINT32 u = 0; u < x.count; ++u) {
        const KXUINT32 i = order_a[x.first + u];
        for (unsigned m = leaf_overlaps(bx, u, by); m; m &= m - 1) {
            const KXUINT32 v = (KXUINT32)__builtin_ctz(m);
            const KXUINT32 j = order_b[y.first + v];
            const KXUINT32 p_i = s->pos_a ? s->pos_a[i] : i, p_j = s->pos_b ? s->pos_b[j] : j;
            PairHeapEntry e;
            if (bx.key[u] <= by.key[v]) {
                e.hi = (uint64_t)bx.key[u] << 32 | p_i;
                e.lo = (uint64_t)by.key[v] << 32 | p_j;
            } else {
                e.hi = (uint64_t)by.key[v] << 32 | (RANK_SIDE_B | p_j);
                e.lo = (uint64_t)bx.key[u] << 32 | p_i;
            }
            e.a = i;
            e.b = j;
            e.kind = 1;
            e.pad = 0;
            if (!heap_push(&s->heap, e)) return false;
        }
    }
    return true;
}

bool mesh_pair_stream_begin(MeshPairStream* s, MeshCore* a, MeshCore* b, DynArray<IndexPair>* list) {
    memset(s, 0, sizeof *s);
    s->a = a;
    s->b = b;
    s->list = list;
    dyn_array_clear(list);
    PairPath path;
    if (!pairs_prepare(a, b, &s->pa, &s->pb, &path, &s->pos_a, &s->pos_b)) return false;
    // The brute-force order (by second triangle) has no bound a node box gives cheaply, and the box
    // set's own paths know nothing of the hierarchy: both are found whole and handed out.
    if (path == PAIR_PATH_BOX_SET) return box_set_find_pairs(&a->box_set, &b->box_set, list);
    if (path == PAIR_PATH_BRUTE_ORDER) return mesh_find_pairs(a, b, list);
    s->lazy = true;
    return true;
}

bool mesh_pair_stream_open(MeshPairStream* s) {
    if (!s->lazy || s->opened) return true;
    s->opened = true;
    bool ok = mesh_world_begin(&s->wa, s->a);
    ok = mesh_world_begin(&s->wb, s->b) && ok;
    ok = ok && dyn_array_init(&s->heap, 64, true) && dyn_array_init(&s->items, 64, true) &&
         dyn_array_init(&s->free_slots, 64, true);
    ok = ok && node_cache_init(&s->nodes_a, s->a, &s->pa) && node_cache_init(&s->nodes_b, s->b, &s->pb) &&
         leaf_cache_init(&s->leaves_a, &s->wa, &s->a->bvh) &&
         leaf_cache_init(&s->leaves_b, &s->wb, &s->b->bvh);
    s->nodes_a.leaves = &s->leaves_a;
    s->nodes_b.leaves = &s->leaves_b;
    aabb3f ra, rb;
    if (!ok || !node_cache_get(&s->nodes_a, 0, &ra) || !node_cache_get(&s->nodes_b, 0, &rb)) return false;
    PairNodeItem root;
    PairHeapEntry e;
    if (!node_pair_make(s, 0, 0, ra, rb, &root, &e)) return true;
    return node_pair_push(s, root, e);
}

PairNext mesh_pair_stream_next(MeshPairStream* s, IndexPair* out) {
    if (!s->lazy) {
        if (s->next >= s->list->count) return PAIR_NEXT_END;
        *out = s->list->data[s->next++];
        return PAIR_NEXT_PAIR;
    }
    // `it` is the node pair in hand: taken from the heap, or a child that no heap entry precedes,
    // which then skips the heap.
    PairNodeItem it;
    bool in_hand = false;
    for (;;) {
        if (!in_hand) {
            if (!s->heap.count) return PAIR_NEXT_END;
            const PairHeapEntry e = heap_pop(&s->heap);
            if (e.kind == 1) {
                out->first = e.a;
                out->second = e.b;
                return PAIR_NEXT_PAIR;
            }
            it = s->items.data[e.a];
            s->free_slots.data[s->free_slots.count++] = e.a;
        }
        in_hand = false;
        const BvhNode& x = s->a->bvh.nodes[it.x];
        const BvhNode& y = s->b->bvh.nodes[it.y];
        if (x.count && y.count) {
            if (!stream_push_leaves(s, it.x, x, it.y, y)) return PAIR_NEXT_FAILED;
            continue;
        }
        PairNodeItem c[2];
        PairHeapEntry ce[2];
        bool made[2];
        aabb3f w0, w1;
        if (it.split_a) {
            if (!node_cache_get(&s->nodes_a, x.first, &w0) || !node_cache_get(&s->nodes_a, it.x + 1, &w1))
                return PAIR_NEXT_FAILED;
            made[0] = node_pair_make(s, x.first, it.y, w0, it.wy, &c[0], &ce[0]);
            made[1] = node_pair_make(s, it.x + 1, it.y, w1, it.wy, &c[1], &ce[1]);
        } else {
            if (!node_cache_get(&s->nodes_b, y.first, &w0) || !node_cache_get(&s->nodes_b, it.y + 1, &w1))
                return PAIR_NEXT_FAILED;
            made[0] = node_pair_make(s, it.x, y.first, it.wx, w0, &c[0], &ce[0]);
            made[1] = node_pair_make(s, it.x, it.y + 1, it.wx, w1, &c[1], &ce[1]);
        }
        if (!made[0] && !made[1]) continue;
        // The smaller child stays in hand when nothing in the heap comes before it; the other is pushed.
        int best = made[0] ? 0 : 1;
        if (made[0] && made[1]) {
            if (heap_less(ce[1], ce[0])) best = 1;
            if (!node_pair_push(s, c[1 - best], ce[1 - best])) return PAIR_NEXT_FAILED;
        }
        if (!s->heap.count || !heap_less(s->heap.data[0], ce[best])) {
            it = c[best];
            in_hand = true;
        } else if (!node_pair_push(s, c[best], ce[best])) {
            return PAIR_NEXT_FAILED;
        }
    }
}

void mesh_pair_stream_end(MeshPairStream* s) {
    if (s->opened) {
        mesh_world_end(&s->wa);
        mesh_world_end(&s->wb);
    }
    dyn_array_free(&s->heap);
    dyn_array_free(&s->items);
    dyn_array_free(&s->free_slots);
    node_cache_free(&s->nodes_a);
    node_cache_free(&s->nodes_b);
    leaf_cache_free(&s->leaves_a);
    leaf_cache_free(&s->leaves_b);
    mem_release(s->pos_a);
    mem_release(s->pos_b);
    s->pos_a = s->pos_b = nullptr;
    s->opened = false;
}

}  // namespace meshcoll
