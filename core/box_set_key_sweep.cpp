// Pair search by a sweep over the boxes in ascending key order, pruned by buckets banded along y or z.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/box_set_query_internal.hpp"

namespace meshcoll {

// The sweep of the pair queries. Each record taken is paired with the other list's pending records
// up to its max key: a contiguous window of that list, scanned in position order. The result is that
// of the plain scan, found with less work:
// - Each list is cut into buckets of consecutive positions, and the records of a bucket are also
//   kept ordered along a band axis (y or z) by a quantised min coordinate q_min. A record s that the
//   overlap test accepts for the taken box r has q_min(s) <= q_max(r) and q_min(s) >= q_min(r) -
//   reach, reach being the bucket's largest q_max - q_min; only that stretch of each bucket in the
//   window is tested, and the hits are marked in a bitmap and read back in position order.
// - The boxes are copied in band order, so the stretch is read in sequence, not through the set.
// Both bounds rest on one property: "not (x > y)" implies q_min(x) <= q_max(y). It holds because
// q_min and q_max are monotone with q_min <= q_max, and a NaN maps to the end that keeps its record
// (q_min 0, q_max the top), so no record is left out whatever the coordinates.

// Positions per bucket: a power of two from 256 to 4096 (a multiple of 64, one bitmap word each, and
// below 65536 for the 16-bit offsets), chosen per list from the windows its scans will cover.
static const KXUINT32 SWEEP_BUCKET_MIN = 256;
static const KXUINT32 SWEEP_BUCKET_MAX = 4096;
// Quantisation levels of the band axis, 0 to 65535.
static const KXREAL SWEEP_BAND_TOP = 65535.0f;
// Coarse index of a bucket's band order: where the band values reach each of 64 equal steps.
static const KXUINT32 SWEEP_COARSE_SLOTS = 64;
static const KXUINT32 SWEEP_COARSE_STEP = 65536 / SWEEP_COARSE_SLOTS;

// Inside (0, 65535) the conversion truncates, which is the floor of a positive value.
static inline uint16_t band_q_min(const SweepBand& band, KXREAL v) {
    if (band.axis == 0) return 0;
    const KXREAL t = (v - band.base) * band.scale;
    if (!(t > 0.0f)) return 0;  // NaN too
    return t >= SWEEP_BAND_TOP ? (uint16_t)65535 : (uint16_t)(int32_t)t;
}

static inline uint16_t band_q_max(const SweepBand& band, KXREAL v) {
    if (band.axis == 0) return 0;
    const KXREAL t = (v - band.base) * band.scale;
    if (!(t < SWEEP_BAND_TOP)) return 65535;  // NaN too
    if (!(t > 0.0f)) return 0;
    const int32_t c = (int32_t)t;
    return (uint16_t)((KXREAL)c < t ? c + 1 : c);
}

static inline KXREAL band_min(const SweepBand& band, const aabb3f& b) {
    return band.axis == 2 ? b.minZ : b.minY;
}
static inline KXREAL band_max(const SweepBand& band, const aabb3f& b) {
    return band.axis == 2 ? b.maxZ : b.maxY;
}

// Hands out n elements of T from *p; carving wider elements first keeps every array aligned.
template <typename T>
static inline T* carve(unsigned char** p, size_t n) {
    T* a = (T*)(void*)*p;
    *p += n * sizeof(T);
    return a;
}

// Room for up to n records in one block (for buckets of any size); false when it cannot be obtained.
static bool sweep_list_alloc(ScopedAlloc* scope, SweepList* l, KXUINT32 n, const KXUINT32* max_keys) {
    memset(l, 0, sizeof *l);
    l->max_keys = max_keys;
    const uint64_t m = (uint64_t)n + 1, buckets = n / SWEEP_BUCKET_MIN + 1, size = SWEEP_BUCKET_MAX;
    const uint64_t bytes = size / 64 * 8 + size * (sizeof(aabb3f) + 2 * sizeof(KXUINT32)) +
                           m * (2 * sizeof(KXUINT32) + 6 * sizeof(KXREAL) + 3 * sizeof(uint16_t)) +
                           buckets * (sizeof(int32_t) + (SWEEP_COARSE_SLOTS + 1) * sizeof(uint16_t));
    unsigned char* p = scope->allocate<unsigned char>(bytes);
    if (!p) return false;
    l->hits = carve<uint64_t>(&p, size / 64);
    memset(l->hits, 0, (size_t)(size / 64) * 8);
    l->bucket_boxes = carve<aabb3f>(&p, size);
    l->bucket_sort = carve<KXUINT32>(&p, 2 * size);
    l->key = carve<KXUINT32>(&p, m);
    l->index = carve<KXUINT32>(&p, m);
    l->min_x = carve<KXREAL>(&p, m);
    l->max_x = carve<KXREAL>(&p, m);
    l->min_y = carve<KXREAL>(&p, m);
    l->max_y = carve<KXREAL>(&p, m);
    l->min_z = carve<KXREAL>(&p, m);
    l->max_z = carve<KXREAL>(&p, m);
    l->reach = carve<int32_t>(&p, buckets);
    l->slot = carve<uint16_t>(&p, m);
    l->band_q = carve<uint16_t>(&p, m);
    l->band_off = carve<uint16_t>(&p, m);
    l->coarse = carve<uint16_t>(&p, buckets * (SWEEP_COARSE_SLOTS + 1));
    return true;
}

bool sweep_lists_alloc(ScopedAlloc* scope, SweepList* la, KXUINT32 na, const KXUINT32* max_keys_a,
                       SweepList* lb, KXUINT32 nb, const KXUINT32* max_keys_b) {
    return sweep_list_alloc(scope, la, na, max_keys_a) && sweep_list_alloc(scope, lb, nb, max_keys_b);
}

// Mean finite extent of the list's boxes along y (axis 1) or z (axis 2), from at most
// SWEEP_EXTENT_SAMPLES records spread over the list (it only steers the choice of axis).
static const KXUINT32 SWEEP_EXTENT_SAMPLES = 4096;
static double sweep_list_mean_extent(const SweepList& l, int axis) {
    const KXREAL* lo = axis == 1 ? l.min_y : l.min_z;
    const KXREAL* hi = axis == 1 ? l.max_y : l.max_z;
    const KXUINT32 step = l.count / SWEEP_EXTENT_SAMPLES + 1;
    double sum = 0.0;
    KXUINT32 n = 0;
    for (uint64_t k = 0; k < l.count; k += step) {
        const double e = (double)hi[(size_t)k] - (double)lo[(size_t)k];
        if (e >= 0.0 && e < 1e300) {
            sum += e;
            ++n;
        }
    }
    return n ? sum / n : 0.0;
}

// The axis on which the boxes are smallest against the extent of the region o they share, quantised
// over o (boxes reaching beyond it clamp); no band axis when neither has a finite, positive extent.
static SweepBand sweep_band_choose(const SweepList& la, const SweepList& lb, const aabb3f& o) {
    SweepBand band = {0, 0.0f, 0.0f};
    double best = 0.0;
    for (int axis = 1; axis <= 2; ++axis) {
        const KXREAL lo = axis == 1 ? o.minY : o.minZ;
        const KXREAL hi = axis == 1 ? o.maxY : o.maxZ;
        const KXREAL extent = hi - lo;
        if (!(extent > 0.0f) || !std::isfinite(extent)) continue;
        const KXREAL scale = SWEEP_BAND_TOP / extent;
        if (!(scale > 0.0f) || !std::isfinite(scale)) continue;
        const double cost = (sweep_list_mean_extent(la, axis) + sweep_list_mean_extent(lb, axis)) / extent;
        if (band.axis == 0 || cost < best) {
            band = SweepBand{axis, lo, scale};
            best = cost;
        }
    }
    return band;
}

// One pass of the bucket sort: stable by the byte of `in` at `shift`.
static void bucket_sort_pass(const KXUINT32* in, KXUINT32* out, KXUINT32 n, int shift) {
    KXUINT32 count[256];
    memset(count, 0, sizeof count);
    for (KXUINT32 j = 0; j < n; ++j) ++count[(in[j] >> shift) & 0xFFu];
    KXUINT32 sum = 0;
    for (int v = 0; v < 256; ++v) {
        const KXUINT32 c = count[v];
        count[v] = sum;
        sum += c;
    }
    for (KXUINT32 j = 0; j < n; ++j) out[count[(in[j] >> shift) & 0xFFu]++] = in[j];
}

// Puts the band arrays of every bucket in ascending q_min (positions breaking ties) and fills the
// bucket tables.
static void sweep_list_band(SweepList* l, const SweepBand& band, KXUINT32 size) {
    l->band = band;
    l->bucket_size = size;
    const KXREAL* lo = band.axis == 2 ? l->min_z : l->min_y;
    const KXREAL* hi = band.axis == 2 ? l->max_z : l->max_y;
    const KXUINT32 n = l->count;
    l->bucket_count = (KXUINT32)(((uint64_t)n + size - 1) / size);
    aabb3f* boxes = l->bucket_boxes;
    KXUINT32* order = l->bucket_sort;
    KXUINT32* temp = l->bucket_sort + SWEEP_BUCKET_MAX;
    for (KXUINT32 b = 0; b < l->bucket_count; ++b) {
        const KXUINT32 start = b * size, len = n - start < size ? n - start : size;
        int32_t reach = INT32_MIN;
        for (KXUINT32 j = 0; j < len; ++j) {
            const uint16_t q0 = band_q_min(band, lo[start + j]), q1 = band_q_max(band, hi[start + j]);
            if ((int32_t)q1 - (int32_t)q0 > reach) reach = (int32_t)q1 - (int32_t)q0;
            temp[j] = ((KXUINT32)q0 << 16) | j;
            boxes[j] = band_box(*l, start + j);
        }
        l->reach[b] = reach;
        bucket_sort_pass(temp, order, len, 16);
        bucket_sort_pass(order, temp, len, 24);
        uint16_t* coarse = l->coarse + (size_t)b * (SWEEP_COARSE_SLOTS + 1);
        KXUINT32 t = 0;
        for (KXUINT32 j = 0; j < len; ++j) {
            const KXUINT32 off = temp[j] & 0xFFFFu;
            const uint16_t q = (uint16_t)(temp[j] >> 16);
            l->band_q[start + j] = q;
            l->band_off[start + j] = (uint16_t)off;
            l->slot[start + off] = (uint16_t)j;
            band_box_set(l, start + j, boxes[off]);
            for (; t < SWEEP_COARSE_SLOTS && t * SWEEP_COARSE_STEP <= q; ++t) coarse[t] = (uint16_t)j;
        }
        for (; t <= SWEEP_COARSE_SLOTS; ++t) coarse[t] = (uint16_t)len;
    }
}

// The box of the record at position k.
static inline aabb3f sweep_list_box(const SweepList& l, KXUINT32 k) {
    return band_box(l, k / l.bucket_size * l.bucket_size + l.slot[k]);
}

// aabb_overlap of r with the box at band index i: the same six comparisons, all of them evaluated.
static inline bool band_overlap(const aabb3f& r, const SweepList& l, KXUINT32 i) {
    return !((r.minX > l.max_x[i]) | (l.min_x[i] > r.maxX) | (r.minY > l.max_y[i]) | (l.min_y[i] > r.maxY) |
             (r.minZ > l.max_z[i]) | (l.min_z[i] > r.maxZ));
}

// First index in [lo, hi) whose value is above v (or, ABOVE false, at least v), else hi; the steps
// depend on the length only.
template <bool ABOVE, typename T>
static inline KXUINT32 sorted_bound(const T* a, KXUINT32 lo, KXUINT32 hi, int64_t v) {
    KXUINT32 n = hi - lo;
    while (n > 1) {
        const KXUINT32 half = n / 2;
        const int64_t x = (int64_t)a[lo + half - 1];
        lo += (ABOVE ? x <= v : x < v) ? half : 0;
        n -= half;
    }
    if (n == 1 && (ABOVE ? (int64_t)a[lo] <= v : (int64_t)a[lo] < v)) ++lo;
    return lo;
}

// The first band index of bucket b (band indices start to end) whose band value is at least v,
// narrowed first by the bucket's coarse index.
static inline KXUINT32 bucket_lower_bound(const SweepList& l, KXUINT32 b, KXUINT32 start, KXUINT32 end,
                                          int32_t v) {
    if (v <= 0) return start;
    if (v > 65535) return end;
    const uint16_t* coarse = l.coarse + (size_t)b * (SWEEP_COARSE_SLOTS + 1);
    const KXUINT32 t = (KXUINT32)v / SWEEP_COARSE_STEP;
    return sorted_bound<false>(l.band_q, start + coarse[t], start + coarse[t + 1], v);
}

// Index of the lowest set bit of a nonzero word (de Bruijn multiplication).
static inline KXUINT32 bit_lowest(uint64_t v) {
    static const unsigned char INDEX[64] = {0,  1,  48, 2,  57, 49, 28, 3,  61, 58, 50, 42, 38, 29, 17, 4,
                                            62, 55, 59, 36, 53, 51, 43, 22, 45, 39, 33, 30, 24, 18, 12, 5,
                                            63, 47, 56, 27, 60, 41, 37, 16, 54, 35, 52, 21, 44, 32, 23, 11,
                                            46, 26, 40, 15, 34, 20, 31, 10, 25, 14, 19, 9,  13, 8,  7,  6};
    return INDEX[((v & (0 - v)) * 0x03F79D71B4CB0A89ull) >> 58];
}

// Box r (index `own`, max key m) against the records of l from position `from` on while their key is
// at most m, appended in position order. OWN_FIRST: r belongs to the query's first set.
template <bool OWN_FIRST>
static bool sweep_scan(const aabb3f& r, KXUINT32 own, KXUINT32 m, const SweepList& l, KXUINT32 from,
                       DynArray<IndexPair>* out) {
    if (from >= l.count || l.key[from] > m) return true;
    const uint16_t q0 = band_q_min(l.band, band_min(l.band, r));
    const uint16_t q1 = band_q_max(l.band, band_max(l.band, r));
    const KXUINT32 size = l.bucket_size;
    uint64_t* hits = l.hits;
    for (KXUINT32 b = from / size; b < l.bucket_count; ++b) {
        const KXUINT32 start = b * size;
        // The first bucket holds `from`; a later one starts inside the window or lies beyond it.
        if (start > from && l.key[start] > m) break;
        const KXUINT32 end = l.count - start < size ? l.count : start + size;
        // The window's offsets in this bucket: from `from` up to the first key above m.
        const KXUINT32 first_off = from > start ? from - start : 0;
        const KXUINT32 stop_off =
            (l.key[end - 1] <= m ? end : sorted_bound<true>(l.key, start, end, m)) - start;
        KXUINT32 hit_count = 0, first_word = size / 64, last_word = 0;
        for (KXUINT32 i = bucket_lower_bound(l, b, start, end, (int32_t)q0 - l.reach[b]);
             i < end && l.band_q[i] <= q1; ++i) {
            const KXUINT32 off = l.band_off[i];
            const bool hit = (off >= first_off) & (off < stop_off) & band_overlap(r, l, i);
            hits[off / 64] |= (uint64_t)hit << (off % 64);
            hit_count += hit;
            if (hit) {
                first_word = off / 64 < first_word ? off / 64 : first_word;
                last_word = off / 64 > last_word ? off / 64 : last_word;
            }
        }
        if (hit_count == 0) continue;
        // Room first, so that reading the bitmap back cannot stop half way.
        if (out->capacity - out->count < hit_count &&
            (hit_count > 0xFFFFFFFFu - out->count || !dyn_array_reserve(out, out->count + hit_count))) {
            for (KXUINT32 w = first_word; w <= last_word; ++w) hits[w] = 0;
            return false;
        }
        for (KXUINT32 w = first_word; w <= last_word; ++w) {
            for (uint64_t bits = hits[w]; bits; bits &= bits - 1) {
                const KXUINT32 other = l.index[start + w * 64 + bit_lowest(bits)];
                IndexPair* pair = &out->data[out->count++];
                pair->first = OWN_FIRST ? own : other;
                pair->second = OWN_FIRST ? other : own;
            }
            hits[w] = 0;
        }
    }
    return true;
}

// The max key of the record at position k, whose box is `box`.
static inline KXUINT32 sweep_list_max_key(const SweepList& l, KXUINT32 k, const aabb3f& box) {
    return l.max_keys ? l.max_keys[l.index[k]] : real_order_key(box.maxX);
}

bool sweep_pairs(SweepList* la, SweepList* lb, DynArray<IndexPair>* out) {
    KXUINT32 ia = 0, ib = 0;
    while (ia < la->count && ib < lb->count) {
        bool ok;
        if (la->key[ia] <= lb->key[ib]) {
            const aabb3f r = sweep_list_box(*la, ia);
            ok = sweep_scan<true>(r, la->index[ia], sweep_list_max_key(*la, ia, r), *lb, ib, out);
            ++ia;
        } else {
            const aabb3f r = sweep_list_box(*lb, ib);
            ok = sweep_scan<false>(r, lb->index[ib], sweep_list_max_key(*lb, ib, r), *la, ia, out);
            ++ib;
        }
        if (!ok) return false;
    }
    return true;
}

// Records sampled to estimate the scans' windows.
static const KXUINT32 SWEEP_WINDOW_SAMPLES = 128;

// The mean window length, in positions of `scanned`, of the records of `takers`, from a sample:
// the records with a key from the taker's key up to its max key. Before sweep_list_band.
static double sweep_mean_window(const SweepList& scanned, const SweepList& takers) {
    const KXUINT32 step = takers.count / SWEEP_WINDOW_SAMPLES + 1;
    double sum = 0.0;
    KXUINT32 n = 0;
    for (uint64_t i = 0; i < takers.count; i += step, ++n) {
        const KXUINT32 k = (KXUINT32)i;
        const KXUINT32 m = sweep_list_max_key(takers, k, band_box(takers, k));
        const KXUINT32 lo = sorted_bound<false>(scanned.key, 0, scanned.count, takers.key[k]);
        const KXUINT32 hi = sorted_bound<true>(scanned.key, 0, scanned.count, m);
        if (hi > lo) sum += hi - lo;
    }
    return n ? sum / n : 0.0;
}

// The bucket size for scanning `scanned`. A scan visits about window / size + 1 buckets and tests the
// band's share of window + size records; the sum is least near sqrt(window * BUCKET_COST / band
// share), BUCKET_COST being the cost of a bucket visit in record tests. The band share is estimated
// from the mean extents on the band axis (the taken box's and twice the scanned boxes', for reach).
static const double SWEEP_BUCKET_COST = 1.5;
static KXUINT32 sweep_bucket_size(const SweepList& scanned, const SweepList& takers, const SweepBand& band,
                                  const aabb3f& o) {
    if (band.axis == 0) return SWEEP_BUCKET_MIN;
    const double extent = band.axis == 2 ? (double)o.maxZ - (double)o.minZ : (double)o.maxY - (double)o.minY;
    double share =
        (sweep_list_mean_extent(takers, band.axis) + 2 * sweep_list_mean_extent(scanned, band.axis)) / extent;
    if (!(share > 1e-6)) share = 1e-6;
    const double best = std::sqrt(sweep_mean_window(scanned, takers) * SWEEP_BUCKET_COST / share);
    KXUINT32 size = SWEEP_BUCKET_MIN;
    while (size < SWEEP_BUCKET_MAX && best > size * 1.4142) size *= 2;
    return size;
}

void sweep_prepare(SweepList* la, SweepList* lb, const aabb3f& o) {
    if (la->count == 0 || lb->count == 0) return;
    const SweepBand band = sweep_band_choose(*la, *lb, o);
    const KXUINT32 size_a = sweep_bucket_size(*la, *lb, band, o),
                   size_b = sweep_bucket_size(*lb, *la, band, o);
    sweep_list_band(la, band, size_a);
    sweep_list_band(lb, band, size_b);
}

// The records of `sorted` whose boxes overlap o, in their sorted order. True when any box of the set
// has a NaN among the coordinates that enter keys: its keys then sit where a 0 would, and the global
// bound, which takes the next box's value after a NaN, may no longer show that the other boxes lie in
// the key range; either way the sweep can stop before all partners.
static bool sweep_list_fill_sorted(const BoxSet* s, const aabb3f& o, SweepList* l) {
    bool nan_key = false;
    for (KXUINT32 r = 0; r < s->count; ++r) {
        const KeyedIndex rec = s->sorted[r];
        const aabb3f& box = s->boxes[rec.index];
        if (std::isnan(box.minX) || std::isnan(box.maxX) || std::isnan(box.minZ) || std::isnan(box.maxZ))
            nan_key = true;
        if (aabb_overlap(box, o)) sweep_list_push(l, rec.key, rec.index, box);
    }
    return nan_key;
}

// The sweep over the boxes taking part in region o; with `exact` set and a NaN key among them it sets
// *nan_key and appends nothing.
static bool key_sweep_run(const BoxSet* a, const BoxSet* b, const aabb3f& o, bool exact, bool* nan_key,
                          DynArray<IndexPair>* out) {
    ScopedAlloc scope;
    SweepList la, lb;
    if (!sweep_lists_alloc(&scope, &la, a->count, a->max_keys, &lb, b->count, b->max_keys)) return false;
    // Without a box of a taking part there is no pair, whatever b holds.
    *nan_key = sweep_list_fill_sorted(a, o, &la);
    if (la.count) *nan_key |= sweep_list_fill_sorted(b, o, &lb);
    if (exact && *nan_key) return true;
    sweep_prepare(&la, &lb, o);
    return sweep_pairs(&la, &lb, out);
}

bool find_pairs_key_sweep(const BoxSet* a, const BoxSet* b, bool exact, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    bool nan_key = false;
    if (!key_sweep_run(a, b, o, exact, &nan_key, out)) return false;
    // The sweep lists are released by now, before the coordinate sweep takes its own.
    return exact && nan_key ? box_set_find_pairs_coord_sweep(a, b, out) : true;
}

bool box_set_find_pairs_sorted(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    if (!a->sorted || !a->max_keys || !b->sorted || !b->max_keys) return box_set_find_pairs_brute(a, b, out);
    return find_pairs_key_sweep(a, b, false, out);
}

}  // namespace meshcoll
