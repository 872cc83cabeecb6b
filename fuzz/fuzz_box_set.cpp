// Box-set queries on two sets built from fuzz bytes: the pair search against the brute-force pairs, and
// the box and ray queries for sound, ascending, in-range results (complete too when all is finite).
// Sets reach the brute-force, quicksort and radix-sort sizes; some are queried without an update.
#include <algorithm>
#include <cstdio>

#include "core/box_set.hpp"
#include "core/box_set_query.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace meshcoll;

static const KXUINT32 MAX_BOXES = 1000;

// Either up to 40 boxes read one by one, or a large set: a grid of boxes from a few bytes, each one
// moved by a byte, with the odd box read from the input, so the sorted paths run on short inputs.
static bool fuzz_set(FuzzInput* in, BoxSet* set, bool* all_finite) {
    uint8_t shape = fuzz_u8(in);
    KXUINT32 n =
        shape < 160 ? fuzz_u8(in) % 41 : 560 + (fuzz_u8(in) | (KXUINT32)fuzz_u8(in) << 8) % (MAX_BOXES - 559);
    if (!box_set_init(set, n)) return false;
    KXREAL cell = 0.25f + (KXREAL)(fuzz_u8(in) % 16);
    KXREAL origin = fuzz_u8(in) < 32 ? fuzz_real(in) : 0.0f;
    for (KXUINT32 i = 0; i < n; ++i) {
        aabb3f b;
        if (shape < 160 || fuzz_u8(in) >= 248) {
            b = fuzz_box(in);
        } else {
            KXREAL x = origin + (KXREAL)(i % 31) * cell, z = (KXREAL)(i / 31) * cell;
            KXREAL grow = (KXREAL)(fuzz_u8(in) % 8) * 0.25f * cell;
            b = aabb3f{x, x + cell + grow, 0.0f, 1.0f, z, z + cell + grow};
        }
        *all_finite = *all_finite && box_finite(b);
        set->boxes[i] = b;
    }
    return true;
}

static int compare_pairs(const IndexPair& a, const IndexPair& b) {
    return a.first != b.first ? (a.first < b.first ? -1 : 1)
                              : (a.second < b.second ? -1 : a.second > b.second);
}

static void sort_pairs(DynArray<IndexPair>* p) {
    std::sort(p->data, p->data + p->count,
              [](const IndexPair& a, const IndexPair& b) { return compare_pairs(a, b) < 0; });
}

static void check_indices(const DynArray<KXUINT32>& r, KXUINT32 count) {
    for (KXUINT32 k = 0; k < r.count; ++k) {
        FUZZ_CHECK(r.data[k] < count);
        FUZZ_CHECK(k == 0 || r.data[k - 1] < r.data[k]);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    BoxSet a = {}, b = {};
    bool finite = true;
    uint8_t flags = fuzz_u8(&in);
    if (!fuzz_set(&in, &a, &finite) || !fuzz_set(&in, &b, &finite)) {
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
        FUZZ_CHECK(box_set_find_pairs_brute(&a, second, &brute));
        FUZZ_CHECK(pairs.count == brute.count);
        sort_pairs(&pairs);
        sort_pairs(&brute);
        for (KXUINT32 k = 0; k < pairs.count; ++k)
            FUZZ_CHECK(compare_pairs(pairs.data[k], brute.data[k]) == 0);
        FUZZ_CHECK(box_set_find_pairs_coord_sweep(&a, second, &pairs));
        FUZZ_CHECK(pairs.count == brute.count);
    }

    DynArray<KXUINT32> hits;
    FUZZ_CHECK(dyn_array_init(&hits, 64, true));
    aabb3f q = fuzz_box(&in);
    FUZZ_CHECK(box_set_query_box(q, &a, &hits));
    check_indices(hits, a.count);
    for (KXUINT32 k = 0; k < hits.count; ++k) FUZZ_CHECK(aabb_overlap(q, a.boxes[hits.data[k]]));
    if (updated && finite && box_finite(q)) {
        KXUINT32 expected = 0;
        for (KXUINT32 i = 0; i < a.count; ++i) expected += aabb_overlap(q, a.boxes[i]);
        FUZZ_CHECK(hits.count == expected);
    }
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
