// The pairs of mesh_find_pairs one at a time, in its order, for a caller that may stop early (the
// first_only mesh-mesh query): where the hierarchy answers in the key sweep's order, a best-first walk
// of both hierarchies produces them lazily; elsewhere the whole list is found first and handed out.
#pragma once

#include "core/mesh_candidates.hpp"
#include "core/mesh_pair_caches.hpp"
#include "core/mesh_world.hpp"

namespace meshcoll {

// How the pairs of two meshes are found: the box set's sweeps (a mesh the hierarchy does not answer
// for), or the hierarchy in the key sweep's order or in the brute-force order.
enum PairPath { PAIR_PATH_BOX_SET, PAIR_PATH_KEY_ORDER, PAIR_PATH_BRUTE_ORDER };

// Decides the path of mesh_find_pairs(a, b), brings meshes up to date where it needs them (they must
// not be locked), and makes the sorted positions of quicksorted sets (released by the caller with
// mem_release; null where the set's order is key then index). False when storage could not be
// obtained.
bool mesh_pairs_prepare(MeshCore* a, MeshCore* b, BvhPlacement* pa, BvhPlacement* pb, PairPath* path,
                        KXUINT32** pos_a, KXUINT32** pos_b);

// The side bit of a rank's middle part: the record taken first belongs to b.
static const KXUINT32 RANK_SIDE_B = 0x80000000u;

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
    KXUINT32 kx, ky;  // min keys of wx and wy (node_min_key)
    bool split_a;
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
