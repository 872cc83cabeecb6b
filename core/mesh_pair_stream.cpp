// The lazy pair stream: a best-first walk over node pairs of two hierarchies in the key sweep's order.
#include <cmath>
#include <cstring>

#include "core/mesh_pairs.hpp"

namespace meshcoll {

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
// do not overlap. The min key of one box is known (`key`, of wy when key_of_y, else of wx): a child
// pair shares one node with its parent.
static bool node_pair_make(const MeshPairStream* s, KXUINT32 x, KXUINT32 y, const aabb3f& wx,
                           const aabb3f& wy, bool key_of_y, KXUINT32 key, PairNodeItem* item,
                           PairHeapEntry* e) {
    if (!aabb_overlap(wx, wy)) return false;
    item->wx = wx;
    item->wy = wy;
    item->x = x;
    item->y = y;
    // As pairs_collect: split the inner node; of two inner nodes the one larger in the world.
    const BvhNode& nx = s->a->bvh.nodes[x];
    const BvhNode& ny = s->b->bvh.nodes[y];
    item->split_a = ny.count != 0;
    if (!nx.count && !ny.count) {
        const KXREAL ea = (wx.maxX - wx.minX) + (wx.maxY - wx.minY) + (wx.maxZ - wx.minZ);
        const KXREAL eb = (wy.maxX - wy.minX) + (wy.maxY - wy.minY) + (wy.maxZ - wy.minZ);
        item->split_a = ea >= eb;
    }
    const KXUINT32 kx = key_of_y ? node_min_key(wx) : key, ky = key_of_y ? key : node_min_key(wy);
    item->kx = kx;
    item->ky = ky;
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

// The world box of node k of mesh a (or b) in the walk.
static bool stream_node_box(MeshPairStream* s, bool of_a, KXUINT32 k, aabb3f* out) {
    KXUINT32 slot;
    if (of_a) return pair_node_box(&s->leaves_a, s->a, s->pa, k, out, &slot);
    return pair_node_box(&s->leaves_b, s->b, s->pb, k, out, &slot);
}

bool mesh_pair_stream_begin(MeshPairStream* s, MeshCore* a, MeshCore* b, DynArray<IndexPair>* list) {
    memset(s, 0, sizeof *s);
    s->a = a;
    s->b = b;
    s->list = list;
    dyn_array_clear(list);
    PairPath path;
    if (!mesh_pairs_prepare(a, b, &s->pa, &s->pb, &path, &s->pos_a, &s->pos_b)) return false;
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
    ok = ok && leaf_cache_init(&s->leaves_a, &s->wa, &s->a->bvh) &&
         leaf_cache_init(&s->leaves_b, &s->wb, &s->b->bvh);
    aabb3f ra, rb;
    if (!ok || !stream_node_box(s, true, 0, &ra) || !stream_node_box(s, false, 0, &rb)) return false;
    PairNodeItem root;
    PairHeapEntry e;
    if (!node_pair_make(s, 0, 0, ra, rb, true, node_min_key(rb), &root, &e)) return true;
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
            if (!stream_node_box(s, true, x.first, &w0) || !stream_node_box(s, true, it.x + 1, &w1))
                return PAIR_NEXT_FAILED;
            made[0] = node_pair_make(s, x.first, it.y, w0, it.wy, true, it.ky, &c[0], &ce[0]);
            made[1] = node_pair_make(s, it.x + 1, it.y, w1, it.wy, true, it.ky, &c[1], &ce[1]);
        } else {
            if (!stream_node_box(s, false, y.first, &w0) || !stream_node_box(s, false, it.y + 1, &w1))
                return PAIR_NEXT_FAILED;
            made[0] = node_pair_make(s, it.x, y.first, it.wx, w0, false, it.kx, &c[0], &ce[0]);
            made[1] = node_pair_make(s, it.x, it.y + 1, it.wx, w1, false, it.kx, &c[1], &ce[1]);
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
    leaf_cache_free(&s->leaves_a);
    leaf_cache_free(&s->leaves_b);
    mem_release(s->pos_a);
    mem_release(s->pos_b);
    s->pos_a = s->pos_b = nullptr;
    s->opened = false;
}

}  // namespace meshcoll
