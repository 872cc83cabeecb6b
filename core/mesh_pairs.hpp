// The pairs of mesh_find_pairs one at a time, in its order, for a caller that may stop early (the
// first_only mesh-mesh query): where the hierarchy answers in the key sweep's order, a best-first walk
// of both hierarchies produces them lazily; elsewhere the whole list is found first and handed out.
#pragma once

#include "core/mesh_candidates.hpp"
#include "core/mesh_world.hpp"

namespace meshcoll {

// An entry of the walk's heap: a node pair by a lower bound of its pairs' ranks, or a triangle pair
// by its exact rank (hi, lo). Node pairs come before triangle pairs of an equal rank.
struct PairHeapEntry {
    uint64_t hi, lo;
    KXUINT32 a, b;  // node pair: index into the stream's node pairs; triangle pair: the two triangles
    KXUINT32 kind;  // 0 node pair, 1 triangle pair
    KXUINT32 pad;
};

// A node pair waiting in the heap, with both world boxes and which node the walk splits.
struct PairNodeItem {
    aabb3f wx, wy;
    KXUINT32 x, y;
    bool split_a;
};

// The world boxes of a leaf's triangles by axis (for tests without branches) and their min keys;
// entries past the leaf's count hold empty boxes, which overlap nothing.
struct LeafBoxes {
    KXREAL min_x[BVH_LEAF_SIZE], max_x[BVH_LEAF_SIZE], min_y[BVH_LEAF_SIZE], max_y[BVH_LEAF_SIZE],
        min_z[BVH_LEAF_SIZE], max_z[BVH_LEAF_SIZE];
    KXUINT32 key[BVH_LEAF_SIZE];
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

struct NodeBoxEntry {
    KXUINT32 node_plus_one;  // 0: empty
    aabb3f box;
};
struct NodeBoxCache {
    const MeshCore* mesh;
    const BvhPlacement* placement;
    LeafCache* leaves;  // when set, a leaf's box is the union of its triangles' world boxes
    NodeBoxEntry* table;
    KXUINT32 mask, used;  // table size - 1 (a power of two), entries in use
};

struct MeshPairStream {
    MeshCore* a;
    MeshCore* b;
    bool lazy;  // the best-first walk; otherwise the whole list in `list`
    // The whole list (the caller's candidate list) and the next position in it.
    DynArray<IndexPair>* list;
    KXUINT32 next;
    // The walk.
    BvhPlacement pa, pb;
    MeshWorld wa, wb;
    bool opened;
    KXUINT32 *pos_a, *pos_b;  // sorted positions of quicksorted sets, or null
    DynArray<PairHeapEntry> heap;
    DynArray<PairNodeItem> items;   // node pairs in the heap, by slot
    DynArray<KXUINT32> free_slots;  // slots of items no longer in the heap
    NodeBoxCache nodes_a, nodes_b;  // node world boxes of this search
    LeafCache leaves_a, leaves_b;   // leaf triangle boxes of this search
};

enum PairNext {
    PAIR_NEXT_PAIR,    // *out holds the next pair
    PAIR_NEXT_END,     // no pair is left
    PAIR_NEXT_FAILED,  // storage could not be obtained
};

// Readies the stream of mesh_find_pairs(a, b): brings a mesh up to date where the order needs it
// (the meshes must not be locked) and, where the walk does not apply, fills `list` (emptied first)
// with the whole result. False when storage could not be obtained; the stream may be ended either way.
bool mesh_pair_stream_begin(MeshPairStream* s, MeshCore* a, MeshCore* b, DynArray<IndexPair>* list);
// Opens the stream once the caller has taken its read locks (or earlier, when it takes none); false
// when storage could not be obtained.
bool mesh_pair_stream_open(MeshPairStream* s);
PairNext mesh_pair_stream_next(MeshPairStream* s, IndexPair* out);
// Releases what the stream holds (not `list`), before the caller drops its locks.
void mesh_pair_stream_end(MeshPairStream* s);

}  // namespace meshcoll
