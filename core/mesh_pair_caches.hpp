// The table of world boxes that the pair searches fill as they walk both hierarchies: the triangle
// boxes of each leaf touched, and their union, made once per search. Its storage grows with what the
// walk touches, never with the mesh. Inner node boxes come from the mesh's own node cache.
#pragma once

#include <cstring>

#include "core/alloc.hpp"
#include "core/geometry.hpp"
#include "core/mesh_world.hpp"

namespace meshcoll {

// The world boxes of a leaf's triangles by axis (for tests without branches) and their min keys;
// entries past the leaf's count hold empty boxes, which overlap nothing. `bound` is the union of the
// leaf's boxes (the leaf's box in the walks, see pair_node_box).
struct LeafBoxes {
    KXREAL min_x[BVH_LEAF_SIZE], max_x[BVH_LEAF_SIZE], min_y[BVH_LEAF_SIZE], max_y[BVH_LEAF_SIZE],
        min_z[BVH_LEAF_SIZE], max_z[BVH_LEAF_SIZE];
    KXUINT32 key[BVH_LEAF_SIZE];
    aabb3f bound;
};

// Leaf boxes made on first use during one search (a pending mesh's triangle boxes are computed,
// so each is computed once), found by node index in an open-addressing table. Storage grows with
// the leaves touched, not with the mesh.
struct LeafSlot {
    KXUINT32 node_plus_one;  // 0: empty
    KXUINT32 slot;
};
struct LeafCache {
    const MeshWorld* world;
    const Bvh* bvh;
    LeafSlot* table;
    KXUINT32 mask;  // table size - 1, a power of two
    DynArray<LeafBoxes> leaves;
};

static const KXUINT32 LEAF_CACHE_INITIAL = 256;

static inline bool leaf_cache_init(LeafCache* c, const MeshWorld* w, const Bvh* bvh) {
    c->world = w;
    c->bvh = bvh;
    c->mask = LEAF_CACHE_INITIAL - 1;
    c->table = (LeafSlot*)mem_allocate_array(LEAF_CACHE_INITIAL, sizeof(LeafSlot));
    dyn_array_init(&c->leaves, 0, true);
    if (!c->table) return false;
    memset(c->table, 0, LEAF_CACHE_INITIAL * sizeof(LeafSlot));
    return true;
}

static inline void leaf_cache_free(LeafCache* c) {
    mem_release(c->table);
    c->table = nullptr;
    dyn_array_free(&c->leaves);
}

static inline KXUINT32 leaf_hash(KXUINT32 node) { return node * 2654435761u; }

// Doubles the table once it is half full.
static inline bool leaf_cache_grow(LeafCache* c) {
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
static inline bool leaf_cache_get(LeafCache* c, KXUINT32 k, KXUINT32* slot) {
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
        if (u == 0)
            boxes.bound = box;
        else if (u < n.count)
            boxes.bound = aabb_merge(boxes.bound, box);
    }
    if (!dyn_array_push(&c->leaves, boxes)) return false;
    *slot = c->leaves.count - 1;
    c->table[h].node_plus_one = k + 1;
    c->table[h].slot = *slot;
    return true;
}

// The world box of node k of the mesh at placement p in the pair walks. A leaf's box is the union of
// its triangles' world boxes, which is tighter than the mapped node box (a moved mesh's node boxes
// are its own-frame boxes turned and enlarged) and holds every triangle box of the leaf, so it prunes
// more pairs and bounds their keys as well; an inner node's box is mesh_node_box's. False when
// storage for the leaf's boxes could not be obtained. *slot: the leaf's slot in `leaves` (unset for an
// inner node).
static inline bool pair_node_box(LeafCache* leaves, const MeshCore* mesh, const BvhPlacement& p, KXUINT32 k,
                                 aabb3f* out, KXUINT32* slot) {
    if (!mesh->bvh.nodes[k].count) {
        *out = mesh_node_box(mesh, p, k);
        return true;
    }
    if (!leaf_cache_get(leaves, k, slot)) return false;
    *out = leaves->leaves.data[*slot].bound;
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

}  // namespace meshcoll
