// The simplifier's load, run and export on vertex and corner tables from fuzz bytes (degenerate and
// non-finite positions included) and any target, negative ones too. The export must name only the
// vertices it exports; a second run on the same tables must give the same result. The corner merge
// on the same tables must give the rows a sort by float comparison gives, or decline exactly where
// a corner holds NaN or -0.0.
#include <cmath>
#include <cstdio>

#include "decimate/corner_merge.hpp"
#include "decimate/simplifier.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace meshcoll;

static const int32_t MAX_VERTICES = 96;
static const int32_t MAX_CORNERS = 3 * 160;

static bool run_once(const float* coords, int32_t nv, const int32_t* corners, int32_t nc, int32_t target,
                     DynArray<float>* out_coords, DynArray<int32_t>* out_corners) {
    dyn_array_clear(out_coords);
    dyn_array_clear(out_corners);
    return simplifier_load(coords, nv, corners, nc) && simplifier_run(target, 7.0) &&
           simplifier_export(out_coords, out_corners);
}

// Float order of two corner rows, x first; false for rows that compare equal.
static bool row_less(const float* p, const float* q) {
    for (int k = 0; k < 3; ++k) {
        if (p[k] < q[k]) return true;
        if (p[k] > q[k]) return false;
    }
    return false;
}

static void check_corner_merge(const float* coords, int32_t nv, const int32_t* corners, int32_t nc) {
    bool decidable = nc > 0;
    for (int32_t k = 0; k < nc; ++k)
        for (int c = 0; c < 3; ++c) {
            const float x = coords[3 * corners[k] + c];
            if (std::isnan(x) || (x == 0.0f && std::signbit(x))) decidable = false;
        }
    CornerMerge m;
    const CornerMergeResult r = corner_merge(coords, nv, corners, nc, &m);
    FUZZ_CHECK(r == (decidable ? CORNER_MERGE_OK : CORNER_MERGE_UNSUPPORTED));
    if (r != CORNER_MERGE_OK) return;
    // Rows strictly ascending, each one some corner's; each corner's row is its position, bit for bit.
    static bool named[MAX_CORNERS];
    FUZZ_CHECK(m.distinct_count >= 1 && m.distinct_count <= nc);
    for (int32_t i = 0; i < m.distinct_count; ++i) named[i] = false;
    for (int32_t i = 1; i < m.distinct_count; ++i)
        FUZZ_CHECK(row_less(&m.positions[3 * (i - 1)], &m.positions[3 * i]));
    for (int32_t k = 0; k < nc; ++k) {
        FUZZ_CHECK(m.inverse[k] >= 0 && m.inverse[k] < m.distinct_count);
        FUZZ_CHECK(memcmp(&m.positions[3 * m.inverse[k]], &coords[3 * corners[k]], 3 * sizeof(float)) == 0);
        named[m.inverse[k]] = true;
    }
    for (int32_t i = 0; i < m.distinct_count; ++i) FUZZ_CHECK(named[i]);
    corner_merge_free(&m);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    static float coords[3 * MAX_VERTICES];
    static int32_t corners[MAX_CORNERS];
    int32_t nv = 1 + fuzz_u8(&in) % MAX_VERTICES;
    int32_t nc = (int32_t)((fuzz_u8(&in) | (uint32_t)fuzz_u8(&in) << 8) % (MAX_CORNERS + 1));
    for (int32_t i = 0; i < 3 * nv; ++i) coords[i] = fuzz_real(&in);
    for (int32_t k = 0; k < nc; ++k) corners[k] = fuzz_u8(&in) % nv;
    int32_t target = (int8_t)fuzz_u8(&in);
    check_corner_merge(coords, nv, corners, nc);

    DynArray<float> c1, c2;
    DynArray<int32_t> i1, i2;
    FUZZ_CHECK(dyn_array_init(&c1, 0, true) && dyn_array_init(&c2, 0, true));
    FUZZ_CHECK(dyn_array_init(&i1, 0, true) && dyn_array_init(&i2, 0, true));
    FUZZ_CHECK(run_once(coords, nv, corners, nc, target, &c1, &i1));
    FUZZ_CHECK(c1.count % 3 == 0 && i1.count % 3 == 0 && i1.count <= (KXUINT32)(nc / 3 * 3));
    for (KXUINT32 k = 0; k < i1.count; ++k)
        FUZZ_CHECK(i1.data[k] >= 0 && (KXUINT32)i1.data[k] < c1.count / 3);
    FUZZ_CHECK(run_once(coords, nv, corners, nc, target, &c2, &i2));
    FUZZ_CHECK(c1.count == c2.count && i1.count == i2.count);
    FUZZ_CHECK(c1.count == 0 || memcmp(c1.data, c2.data, c1.count * sizeof(float)) == 0);
    FUZZ_CHECK(i1.count == 0 || memcmp(i1.data, i2.data, i1.count * sizeof(int32_t)) == 0);
    dyn_array_free(&c1);
    dyn_array_free(&c2);
    dyn_array_free(&i1);
    dyn_array_free(&i2);
    return 0;
}
