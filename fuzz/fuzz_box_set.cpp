// Box-set queries on two sets built from fuzz bytes: the pair search against the brute-force pairs, and
// the box and ray queries for sound, ascending, in-range results (complete too when all is finite).
// Sets reach the brute-force, quicksort and radix-sort sizes; some are queried without an update.
#include <cstdio>

#include "core/box_set.hpp"
#include "core/box_set_query.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace meshcoll;

static const KXUINT32 MAX_BOXES = 900;  // past RADIX_THRESHOLD
static const uint32_t LARGE_SHARE = 16;

// Either up to 40 boxes read one by one, or a large set: a grid of boxes from a few bytes, each one
// moved by a byte, with the odd box read from the input, so the sorted paths run on short inputs. The
// grid's cells are mostly visited in a scattered order (a stride prime to the count): in row order
// the quicksort's first-record pivot makes every sort quadratic, which shape bytes from 240 still ask for.
// Without `large` the grid has up to 40 boxes: the large sets cost as much as a few dozen small runs.
static bool fuzz_set(FuzzInput* in, BoxSet* set, bool* all_finite, bool large) {
    uint8_t shape = fuzz_u8(in);
    KXUINT32 n = fuzz_u8(in);
    if (shape >= 160) {
        n |= (KXUINT32)fuzz_u8(in) << 8;
        n = large ? 560 + n % (MAX_BOXES - 559) : n % 41;
    } else {
        n %= 41;
    }
    const KXUINT32 stride = shape < 240 ? 997 : 1;  // 997 is prime and above MAX_BOXES
    if (!box_set_init(set, n)) return false;
    KXREAL cell = 0.25f + (KXREAL)(fuzz_u8(in) % 16);
    KXREAL origin = fuzz_u8(in) < 32 ? fuzz_real(in) : 0.0f;
    for (KXUINT32 i = 0; i < n; ++i) {
        aabb3f b;
        if (shape < 160 || fuzz_u8(in) >= 248) {
            b = fuzz_box(in);
        } else {
            KXUINT32 c = (KXUINT32)((uint64_t)i * stride % n);
            KXREAL x = origin + (KXREAL)(c % 31) * cell, z = (KXREAL)(c / 31) * cell;
            KXREAL grow = (KXREAL)(fuzz_u8(in) % 4) * 0.25f * cell;
            b = aabb3f{x, x + cell + grow, 0.0f, 1.0f, z, z + cell + grow};
        }
        *all_finite = *all_finite && box_finite(b);
        set->boxes[i] = b;
    }
    return true;
}

// The oracles run uninstrumented, with the overlap test inlined: with coverage feedback and memory
// checks they would cost more than all the code under test, and steer the fuzzer by their own
// branches. They read only the sets' boxes.
#define FUZZ_ORACLE __attribute__((no_sanitize("coverage", "address", "undefined"), flatten))

// The pairs the pair search reports: boxes that overlap each other and the common part O of the two
// global bounds. Both oracles mark them in a bitmap of a.count x b.count bits and return their number.
FUZZ_ORACLE static bool pair_region(const BoxSet* a, const BoxSet* b, aabb3f* o) {
    const aabb3f& ga = a->global_bound;
    const aabb3f& gb = b->global_bound;
    *o = aabb3f{gb.minX > ga.minX ? gb.minX : ga.minX, gb.maxX < ga.maxX ? gb.maxX : ga.maxX,
                gb.minY > ga.minY ? gb.minY : ga.minY, gb.maxY < ga.maxY ? gb.maxY : ga.maxY,
                gb.minZ > ga.minZ ? gb.minZ : ga.minZ, gb.maxZ < ga.maxZ ? gb.maxZ : ga.maxZ};
    return aabb_overlap(ga, gb);
}

FUZZ_ORACLE static inline void mark_pair(uint64_t* bits, KXUINT32 i, KXUINT32 j, KXUINT32 nb, KXUINT32* n) {
    uint64_t k = (uint64_t)i * nb + j;
    uint64_t m = (uint64_t)1 << (k % 64);
    if (!(bits[k / 64] & m)) ++*n;
    bits[k / 64] |= m;
}

// Every box against every box: the definition, for sets whose product is small.
FUZZ_ORACLE static KXUINT32 brute_force_pairs(const BoxSet* a, const BoxSet* b, uint64_t* bits) {
    aabb3f o;
    if (!pair_region(a, b, &o)) return 0;
    KXUINT32 n = 0;
    for (KXUINT32 i = 0; i < a->count; ++i) {
        if (!aabb_overlap(a->boxes[i], o)) continue;
        for (KXUINT32 j = 0; j < b->count; ++j) {
            if (aabb_overlap(b->boxes[j], o) && aabb_overlap(a->boxes[i], b->boxes[j]))
                mark_pair(bits, i, j, b->count, &n);
        }
    }
    return n;
}

struct OracleItem {
    KXREAL lo, hi;  // x extent
    KXUINT32 index;
};

FUZZ_ORACLE static int oracle_item_order(const void* p, const void* q) {
    KXREAL u = ((const OracleItem*)p)->lo, v = ((const OracleItem*)q)->lo;
    return u < v ? -1 : u > v;
}

// The boxes of s overlapping o: those with an ordered x extent (no NaN, min <= max) sorted by min x at
// the front of `items`, the indices of the others in `odd`.
FUZZ_ORACLE static void oracle_split(const BoxSet* s, const aabb3f& o, OracleItem* items, KXUINT32* n_items,
                                     KXUINT32* odd, KXUINT32* n_odd) {
    *n_items = *n_odd = 0;
    for (KXUINT32 i = 0; i < s->count; ++i) {
        const aabb3f& b = s->boxes[i];
        if (!aabb_overlap(b, o)) continue;
        if (b.minX <= b.maxX) {
            items[(*n_items)++] = OracleItem{b.minX, b.maxX, i};
        } else {
            odd[(*n_odd)++] = i;
        }
    }
    qsort(items, *n_items, sizeof(OracleItem), oracle_item_order);
}

// The same pairs in about n log n + pairs steps: ordered x extents meet when the one with the larger
// min x starts before the other ends, so a merge of the two lists by min x, scanning the other list's
// pending items up to the taken one's max x, meets each such pair once; the odd boxes meet every box.
FUZZ_ORACLE static KXUINT32 sweep_pairs(const BoxSet* a, const BoxSet* b, uint64_t* bits) {
    aabb3f o;
    if (!pair_region(a, b, &o) || !a->count || !b->count) return 0;
    OracleItem* la = (OracleItem*)malloc(a->count * sizeof(OracleItem));
    OracleItem* lb = (OracleItem*)malloc(b->count * sizeof(OracleItem));
    KXUINT32* odd_a = (KXUINT32*)malloc(a->count * sizeof(KXUINT32));
    KXUINT32* odd_b = (KXUINT32*)malloc(b->count * sizeof(KXUINT32));
    FUZZ_CHECK(la && lb && odd_a && odd_b);
    KXUINT32 na, nb, nodd_a, nodd_b, n = 0;
    oracle_split(a, o, la, &na, odd_a, &nodd_a);
    oracle_split(b, o, lb, &nb, odd_b, &nodd_b);
    const aabb3f* ba = a->boxes;
    const aabb3f* bb = b->boxes;
    for (KXUINT32 ia = 0, ib = 0; ia < na && ib < nb;) {
        if (la[ia].lo <= lb[ib].lo) {
            const OracleItem r = la[ia++];
            for (KXUINT32 k = ib; k < nb && lb[k].lo <= r.hi; ++k)
                if (aabb_overlap(ba[r.index], bb[lb[k].index]))
                    mark_pair(bits, r.index, lb[k].index, b->count, &n);
        } else {
            const OracleItem r = lb[ib++];
            for (KXUINT32 k = ia; k < na && la[k].lo <= r.hi; ++k)
                if (aabb_overlap(ba[la[k].index], bb[r.index]))
                    mark_pair(bits, la[k].index, r.index, b->count, &n);
        }
    }
    for (KXUINT32 k = 0; k < nodd_a; ++k) {
        KXUINT32 i = odd_a[k];
        for (KXUINT32 m = 0; m < nb; ++m)
            if (aabb_overlap(ba[i], bb[lb[m].index])) mark_pair(bits, i, lb[m].index, b->count, &n);
        for (KXUINT32 m = 0; m < nodd_b; ++m)
            if (aabb_overlap(ba[i], bb[odd_b[m]])) mark_pair(bits, i, odd_b[m], b->count, &n);
    }
    for (KXUINT32 k = 0; k < nodd_b; ++k) {
        KXUINT32 j = odd_b[k];
        for (KXUINT32 m = 0; m < na; ++m)
            if (aabb_overlap(ba[la[m].index], bb[j])) mark_pair(bits, la[m].index, j, b->count, &n);
    }
    free(la);
    free(lb);
    free(odd_a);
    free(odd_b);
    return n;
}

// `found` holds each pair of the bitmap exactly once and nothing else. Clears the bitmap's copy `seen`.
FUZZ_ORACLE static bool same_pairs(const DynArray<IndexPair>& found, const uint64_t* bits, uint64_t* seen,
                                   size_t words, KXUINT32 expected, KXUINT32 nb) {
    if (found.count != expected) return false;
    memcpy(seen, bits, words * sizeof(uint64_t));
    for (KXUINT32 k = 0; k < found.count; ++k) {
        uint64_t bit = (uint64_t)found.data[k].first * nb + found.data[k].second;
        uint64_t mask = (uint64_t)1 << (bit % 64);
        if (!(seen[bit / 64] & mask)) return false;  // not overlapping, or twice
        seen[bit / 64] &= ~mask;
    }
    return true;
}

FUZZ_ORACLE static KXUINT32 brute_force_box_hits(const aabb3f& q, const BoxSet* a) {
    KXUINT32 n = 0;
    for (KXUINT32 i = 0; i < a->count; ++i) n += aabb_overlap(q, a->boxes[i]);
    return n;
}

static void check_indices(const DynArray<KXUINT32>& r, KXUINT32 count) {
    for (KXUINT32 k = 0; k < r.count; ++k) {
        FUZZ_CHECK(r.data[k] < count);
        FUZZ_CHECK(k == 0 || r.data[k - 1] < r.data[k]);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Large sets (560 boxes and more) on one input in LARGE_SHARE, by the input's checksum.
    const bool large = fuzz_input_hash(data, size) % LARGE_SHARE == 0;
    FuzzInput in = {data, size};
    BoxSet a = {}, b = {};
    bool finite = true;
    uint8_t flags = fuzz_u8(&in);
    if (!fuzz_set(&in, &a, &finite, large) || !fuzz_set(&in, &b, &finite, large)) {
        box_set_destroy(&a);
        box_set_destroy(&b);
        return 0;
    }
    bool updated = !(flags & 1);
    if (updated) {
        FUZZ_CHECK(box_set_update(&a));
        FUZZ_CHECK(box_set_update(&b));
    }
    const BoxSet* second = (flags & 2) ? &a : &b;  // a set against itself
    DynArray<IndexPair> pairs, brute;
    FUZZ_CHECK(dyn_array_init(&pairs, 64, true) && dyn_array_init(&brute, 64, true));
    FUZZ_CHECK(box_set_find_pairs(&a, second, &pairs));
    for (KXUINT32 k = 0; k < pairs.count; ++k)
        FUZZ_CHECK(pairs.data[k].first < a.count && pairs.data[k].second < second->count);
    // Whatever path it takes, the pair search finds the brute-force pairs, NaN boxes included.
    if (updated) {
        size_t words = ((uint64_t)a.count * second->count + 63) / 64;
        uint64_t* bits = (uint64_t*)calloc(words + 1, sizeof(uint64_t));
        uint64_t* seen = (uint64_t*)malloc((words + 1) * sizeof(uint64_t));
        FUZZ_CHECK(bits && seen);
        KXUINT32 expected = sweep_pairs(&a, second, bits);
        if ((uint64_t)a.count * second->count <= 64 * 1024) {  // the sweep oracle against the definition
            uint64_t* ref = (uint64_t*)calloc(words + 1, sizeof(uint64_t));
            FUZZ_CHECK(ref && brute_force_pairs(&a, second, ref) == expected);
            FUZZ_CHECK(memcmp(ref, bits, words * sizeof(uint64_t)) == 0);
            free(ref);
        }
        FUZZ_CHECK(same_pairs(pairs, bits, seen, words, expected, second->count));
        // The library's brute force too, where it is cheap: the same loop serves every size.
        if (a.count < SORT_THRESHOLD || second->count < SORT_THRESHOLD) {
            FUZZ_CHECK(box_set_find_pairs_brute(&a, second, &brute));
            FUZZ_CHECK(same_pairs(brute, bits, seen, words, expected, second->count));
        }
        // The coordinate sweep, which the dispatch takes only for bounds beyond the key range or NaN x
        // coordinates, on a quarter of the other inputs too (flags 4 and 8 clear): it costs as much as
        // the rest of the run.
        if (!(flags & 12)) {
            FUZZ_CHECK(box_set_find_pairs_coord_sweep(&a, second, &pairs));
            FUZZ_CHECK(same_pairs(pairs, bits, seen, words, expected, second->count));
        }
        free(bits);
        free(seen);
    }

    DynArray<KXUINT32> hits;
    FUZZ_CHECK(dyn_array_init(&hits, 64, true));
    aabb3f q = fuzz_box(&in);
    FUZZ_CHECK(box_set_query_box(q, &a, &hits));
    check_indices(hits, a.count);
    for (KXUINT32 k = 0; k < hits.count; ++k) FUZZ_CHECK(aabb_overlap(q, a.boxes[hits.data[k]]));
    if (updated && finite && box_finite(q)) FUZZ_CHECK(hits.count == brute_force_box_hits(q, &a));
    Vec3 origin = fuzz_vec3(&in), direction = fuzz_vec3(&in);
    FUZZ_CHECK(box_set_query_ray(origin, direction, fuzz_real(&in), &a, &hits));
    check_indices(hits, a.count);

    dyn_array_free(&pairs);
    dyn_array_free(&brute);
    dyn_array_free(&hits);
    box_set_destroy(&a);
    box_set_destroy(&b);
    return 0;
}
