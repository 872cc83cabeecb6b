#include "core/box_set_query.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/sort.hpp"

namespace meshcoll {

// Common start of the pair queries: false when the global bounds are disjoint, else the overlap
// region O of the two bounds, which every box taking part must overlap.
static bool pair_region(const BoxSet* a, const BoxSet* b, aabb3f* o) {
    const aabb3f& ga = a->global_bound;
    const aabb3f& gb = b->global_bound;
    if (!aabb_overlap(ga, gb)) return false;
    o->minX = gb.minX > ga.minX ? gb.minX : ga.minX;
    o->maxX = gb.maxX < ga.maxX ? gb.maxX : ga.maxX;
    o->minY = gb.minY > ga.minY ? gb.minY : ga.minY;
    o->maxY = gb.maxY < ga.maxY ? gb.maxY : ga.maxY;
    o->minZ = gb.minZ > ga.minZ ? gb.minZ : ga.minZ;
    o->maxZ = gb.maxZ < ga.maxZ ? gb.maxZ : ga.maxZ;
    return true;
}

static inline bool pair_push(DynArray<IndexPair>* out, KXUINT32 first, KXUINT32 second) {
    IndexPair p;
    p.first = first;
    p.second = second;
    return dyn_array_push(out, p);
}

// Room for n records, or null on failure; n is never 0 here.
static KeyedIndex* keyed_alloc(uint64_t n) {
    const uint64_t bytes = n * sizeof(KeyedIndex);
    if (bytes > (uint64_t)SIZE_MAX) return nullptr;
    return (KeyedIndex*)malloc((size_t)bytes);
}

static KXUINT32 keyed_index_key(const KeyedIndex& r) { return r.key; }

// Unsigned key with the order of the (non-NaN) float: -0 and +0 share one key, -inf and +inf are
// the ends.
static inline KXUINT32 real_order_key(KXREAL v) {
    v = v + 0.0f;  // -0 becomes +0
    uint32_t u;
    memcpy(&u, &v, sizeof(u));
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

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

// The band axis and its quantisation, common to both lists: (v - base) * scale, floored for a min
// and rounded up for a max, clamped to the levels. Axis 0: no band axis, every value quantises to 0.
struct SweepBand {
    int axis;  // 1 = y, 2 = z
    KXREAL base, scale;
};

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

// One side of a sweep: the records taking part, ascending by key.
struct SweepList {
    KXUINT32 count;
    KXUINT32 bucket_size;
    KXUINT32 bucket_count;
    SweepBand band;
    // Max keys by box index (the set's own array), or null: the max key is real_order_key(maxX).
    const KXUINT32* max_keys;
    // By position.
    KXUINT32* key;
    KXUINT32* index;
    uint16_t* slot;  // where in its bucket's band order the record is
    // In band order, bucket by bucket.
    KXREAL *min_x, *max_x, *min_y, *max_y, *min_z, *max_z;
    uint16_t* band_q;    // q_min
    uint16_t* band_off;  // position minus the bucket's first position
    // By bucket: the largest q_max - q_min, and where the band values reach each coarse step
    // (SWEEP_COARSE_SLOTS + 1 offsets, the last one the bucket's length).
    int32_t* reach;
    uint16_t* coarse;
    // Working space: one bucket's hit bitmap (all zero between buckets), boxes and sort.
    uint64_t* hits;
    aabb3f* bucket_boxes;
    KXUINT32* bucket_sort;  // 2 * SWEEP_BUCKET_MAX
};

// Hands out n elements of T from *p; carving wider elements first keeps every array aligned.
template <typename T>
static inline T* carve(unsigned char** p, size_t n) {
    T* a = (T*)(void*)*p;
    *p += n * sizeof(T);
    return a;
}

// Room for up to n records in one block (for buckets of any size); false when it cannot be obtained.
static bool sweep_list_alloc(SweepList* l, KXUINT32 n, const KXUINT32* max_keys) {
    memset(l, 0, sizeof *l);
    l->max_keys = max_keys;
    const uint64_t m = (uint64_t)n + 1, buckets = n / SWEEP_BUCKET_MIN + 1, size = SWEEP_BUCKET_MAX;
    const uint64_t bytes = size / 64 * 8 + size * (sizeof(aabb3f) + 2 * sizeof(KXUINT32)) +
                           m * (2 * sizeof(KXUINT32) + 6 * sizeof(KXREAL) + 3 * sizeof(uint16_t)) +
                           buckets * (sizeof(int32_t) + (SWEEP_COARSE_SLOTS + 1) * sizeof(uint16_t));
    if (bytes > (uint64_t)SIZE_MAX) return false;
    unsigned char* p = (unsigned char*)malloc((size_t)bytes);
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

static void sweep_list_free(SweepList* l) {
    free(l->hits);  // the start of the one block
    l->hits = nullptr;
}

// Room for two lists; false (nothing held) when it cannot be obtained.
static bool sweep_lists_alloc(SweepList* la, KXUINT32 na, const KXUINT32* max_keys_a, SweepList* lb,
                              KXUINT32 nb, const KXUINT32* max_keys_b) {
    if (!sweep_list_alloc(la, na, max_keys_a)) return false;
    if (sweep_list_alloc(lb, nb, max_keys_b)) return true;
    sweep_list_free(la);
    return false;
}

static inline void band_box_set(SweepList* l, KXUINT32 i, const aabb3f& box) {
    l->min_x[i] = box.minX;
    l->max_x[i] = box.maxX;
    l->min_y[i] = box.minY;
    l->max_y[i] = box.maxY;
    l->min_z[i] = box.minZ;
    l->max_z[i] = box.maxZ;
}

static inline aabb3f band_box(const SweepList& l, KXUINT32 i) {
    return aabb3f{l.min_x[i], l.max_x[i], l.min_y[i], l.max_y[i], l.min_z[i], l.max_z[i]};
}

// Appends a record; its box waits in the band arrays, in position order, until sweep_list_band.
static inline void sweep_list_push(SweepList* l, KXUINT32 key, KXUINT32 index, const aabb3f& box) {
    const KXUINT32 k = l->count++;
    l->key[k] = key;
    l->index[k] = index;
    band_box_set(l, k, box);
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

// The sweep over two lists in ascending key order: the record with the smaller key is taken (a's on
// equal keys) and paired with the other list's pending records whose key does not exceed its max key.
static bool sweep_pairs(SweepList* la, SweepList* lb, DynArray<IndexPair>* out) {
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

// Chooses the band axis and the bucket sizes and orders both filled lists.
static void sweep_prepare(SweepList* la, SweepList* lb, const aabb3f& o) {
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

// The key sweep; with `exact` set, a NaN key among the boxes taking part hands the query to the
// coordinate sweep, which finds every pair, before any pair is appended.
static bool find_pairs_key_sweep(const BoxSet* a, const BoxSet* b, bool exact, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    SweepList la, lb;
    if (!sweep_lists_alloc(&la, a->count, a->max_keys, &lb, b->count, b->max_keys)) return false;
    // Without a box of a taking part there is no pair, whatever b holds.
    bool nan_key = sweep_list_fill_sorted(a, o, &la);
    if (la.count) nan_key |= sweep_list_fill_sorted(b, o, &lb);
    if (exact && nan_key) {
        sweep_list_free(&la);
        sweep_list_free(&lb);
        return box_set_find_pairs_coord_sweep(a, b, out);
    }
    sweep_prepare(&la, &lb, o);
    const bool ok = sweep_pairs(&la, &lb, out);
    sweep_list_free(&la);
    sweep_list_free(&lb);
    return ok;
}

bool box_set_find_pairs_sorted(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    if (!a->sorted || !a->max_keys || !b->sorted || !b->max_keys) return box_set_find_pairs_brute(a, b, out);
    return find_pairs_key_sweep(a, b, false, out);
}

bool box_set_find_pairs_brute(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    KXUINT32* ia = (KXUINT32*)malloc((size_t)a->count * sizeof(KXUINT32));
    if (!ia) return false;
    KXUINT32 na = 0;
    for (KXUINT32 i = 0; i < a->count; ++i) {
        if (aabb_overlap(a->boxes[i], o)) ia[na++] = i;
    }
    bool ok = true;
    for (KXUINT32 j = 0; ok && na && j < b->count; ++j) {
        const aabb3f& bj = b->boxes[j];
        if (!aabb_overlap(bj, o)) continue;
        for (KXUINT32 k = 0; ok && k < na; ++k) {
            if (aabb_overlap(bj, a->boxes[ia[k]])) ok = pair_push(out, ia[k], j);
        }
    }
    free(ia);
    return ok;
}

// The boxes of s overlapping o: those with ordered x extents (no NaN in minX or maxX) at the front
// keyed by minX, the others at the back of the `s->count` records. Returns the front's length,
// `*nan_start` is where the back begins.
static KXUINT32 coord_filter(const BoxSet* s, const aabb3f& o, KeyedIndex* list, KXUINT32* nan_start) {
    KXUINT32 front = 0, back = s->count;
    for (KXUINT32 i = 0; i < s->count; ++i) {
        const aabb3f& box = s->boxes[i];
        if (!aabb_overlap(box, o)) continue;
        KeyedIndex r;
        r.index = i;
        if (std::isnan(box.minX) || std::isnan(box.maxX)) {
            r.key = 0;
            list[--back] = r;
        } else {
            r.key = real_order_key(box.minX);
            list[front++] = r;
        }
    }
    *nan_start = back;
    return front;
}

static KXUINT32 pair_first(const IndexPair& p) { return p.first; }
static KXUINT32 pair_second(const IndexPair& p) { return p.second; }

// Pairs of one box (index `own` of its set) with the records list[from, to) of `other`; own_first
// says whether the box belongs to the first set of the query.
static bool pair_brute(DynArray<IndexPair>* out, const aabb3f& box, KXUINT32 own, bool own_first,
                       const BoxSet* other, const KeyedIndex* list, KXUINT32 from, KXUINT32 to) {
    for (KXUINT32 k = from; k < to; ++k) {
        if (!aabb_overlap(box, other->boxes[list[k].index])) continue;
        const bool ok = own_first ? pair_push(out, own, list[k].index) : pair_push(out, list[k].index, own);
        if (!ok) return false;
    }
    return true;
}

// The ordered records of a coordinate list into a sweep list.
static void sweep_list_fill_coord(const BoxSet* s, const KeyedIndex* records, KXUINT32 n, SweepList* l) {
    for (KXUINT32 k = 0; k < n; ++k)
        sweep_list_push(l, records[k].key, records[k].index, s->boxes[records[k].index]);
}

// Sweep over minX of the ordered boxes: a record taken is paired with the other list's pending
// records whose minX does not exceed its maxX. Every x-overlapping pair has one member taken while
// the other is pending, so all pairs are found, each once. Boxes with a NaN x extent (which no x
// comparison separates) are paired with everything by brute force.
static bool coord_sweep_collect(const BoxSet* a, const BoxSet* b, const aabb3f& o, KeyedIndex* la,
                                KeyedIndex* lb, KeyedIndex* scratch, DynArray<IndexPair>* out) {
    KXUINT32 nan_a, nan_b;
    const KXUINT32 na = coord_filter(a, o, la, &nan_a);
    memcpy(scratch, la, (size_t)na * sizeof(KeyedIndex));
    radix_sort_records(scratch, la, na, keyed_index_key);
    const KXUINT32 nb = coord_filter(b, o, lb, &nan_b);
    memcpy(scratch, lb, (size_t)nb * sizeof(KeyedIndex));
    radix_sort_records(scratch, lb, nb, keyed_index_key);

    SweepList sa, sb;
    if (!sweep_lists_alloc(&sa, na, nullptr, &sb, nb, nullptr)) return false;
    sweep_list_fill_coord(a, la, na, &sa);
    sweep_list_fill_coord(b, lb, nb, &sb);
    sweep_prepare(&sa, &sb, o);
    bool ok = sweep_pairs(&sa, &sb, out);
    sweep_list_free(&sa);
    sweep_list_free(&sb);
    // NaN boxes of a against all boxes of b taking part, ordered boxes of a against NaN boxes of b.
    for (KXUINT32 p = nan_a; ok && p < a->count; ++p) {
        ok = pair_brute(out, a->boxes[la[p].index], la[p].index, true, b, lb, 0, nb) &&
             pair_brute(out, a->boxes[la[p].index], la[p].index, true, b, lb, nan_b, b->count);
    }
    for (KXUINT32 p = nan_b; ok && p < b->count; ++p) {
        ok = pair_brute(out, b->boxes[lb[p].index], lb[p].index, false, a, la, 0, na);
    }
    return ok;
}

bool box_set_find_pairs_coord_sweep(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    dyn_array_clear(out);
    aabb3f o;
    if (!pair_region(a, b, &o) || a->count == 0 || b->count == 0) return true;
    KeyedIndex* la = keyed_alloc(a->count);
    KeyedIndex* lb = keyed_alloc(b->count);
    KeyedIndex* scratch = keyed_alloc(a->count > b->count ? a->count : b->count);
    bool ok = la && lb && scratch && coord_sweep_collect(a, b, o, la, lb, scratch, out);
    free(la);
    free(lb);
    free(scratch);
    if (!ok || out->count < 2) return ok;
    // Into the brute-force order: stable by first, then stable by second.
    IndexPair* temp = (IndexPair*)malloc((size_t)out->count * sizeof(IndexPair));
    if (!temp) return false;
    radix_sort_records(out->data, temp, out->count, pair_first);
    radix_sort_records(temp, out->data, out->count, pair_second);
    free(temp);
    return true;
}

// Keys keep their order (and the sweep finds every pair) only for coordinates whose scaled parts
// lie in the 16-bit range; tested in KXREAL as the keys are computed, so no conversion is needed.
bool box_bound_in_key_range(const aabb3f& g) {
    const KXREAL c[6] = {g.minX, g.maxX, g.minY, g.maxY, g.minZ, g.maxZ};
    for (KXREAL v : c) {
        if (!std::isfinite(v)) return false;
    }
    const KXREAL lo = (KXREAL)KEY_PART_MIN, hi = (KXREAL)KEY_PART_MAX;
    const KXREAL parts[4] = {std::trunc(g.minX * KEY_SCALE), std::trunc(g.minZ * KEY_SCALE),
                             ceilf(g.maxX * KEY_SCALE), ceilf(g.maxZ * KEY_SCALE)};
    for (KXREAL p : parts) {
        if (!(p >= lo && p <= hi)) return false;
    }
    return true;
}

bool box_set_find_pairs(const BoxSet* a, const BoxSet* b, DynArray<IndexPair>* out) {
    if (!a->sorted || !b->sorted) return box_set_find_pairs_brute(a, b, out);
    if (a->max_keys && b->max_keys && box_bound_in_key_range(a->global_bound) &&
        box_bound_in_key_range(b->global_bound)) {
        return find_pairs_key_sweep(a, b, true, out);
    }
    return box_set_find_pairs_coord_sweep(a, b, out);
}

bool box_set_query_box(const aabb3f& query, const BoxSet* set, DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    if (!aabb_overlap(set->global_bound, query)) return true;
    for (KXUINT32 i = 0; i < set->count; ++i) {
        if (aabb_overlap(set->boxes[i], query) && !dyn_array_push(out, i)) return false;
    }
    return true;
}

// One axis of the slab test; false when the segment misses the box on this axis.
static inline bool ray_slab(KXREAL bmin, KXREAL bmax, KXREAL o, KXREAL d, KXREAL* t_near, KXREAL* t_far) {
    if (-RAY_PARALLEL_EPSILON < d && d < RAY_PARALLEL_EPSILON) return !(bmin > o || o > bmax);
    KXREAL t1 = (bmin - o) / d;
    KXREAL t2 = (bmax - o) / d;
    if (t1 > t2) {
        const KXREAL t = t1;
        t1 = t2;
        t2 = t;
    }
    if (!(*t_near > t1)) *t_near = t1;
    if (!(t2 > *t_far)) *t_far = t2;
    return !(*t_near > *t_far);
}

static bool ray_hits_box(const aabb3f& box, const Vec3& o, const Vec3& d, KXREAL tmax) {
    KXREAL t_near = 0.0f, t_far = tmax;
    return ray_slab(box.minX, box.maxX, o.x, d.x, &t_near, &t_far) &&
           ray_slab(box.minY, box.maxY, o.y, d.y, &t_near, &t_far) &&
           ray_slab(box.minZ, box.maxZ, o.z, d.z, &t_near, &t_far);
}

bool box_ray_hits(const aabb3f& box, const Vec3& o, const Vec3& d, KXREAL tmax) {
    return ray_hits_box(box, o, d, tmax);
}

// A cheap test that rejects most boxes the slab test misses, without its divisions, and never one it
// hits. Per axis, with u and w the box's min and max times `sign`, a box is culled when
// (u >= p1 and w >= p2) or (u < q1 and w < q2); a NaN threshold culls nothing.
//  - Parallel axis: exactly the slab test's miss (min above o, or max below it).
//  - Otherwise the slab distances are f(v) = (v - o) / d, monotone in v, so the box is missed when
//    both f values exceed tmax (both values beyond the first one that does) or both lie below 0.
//    That holds while the interval is still inside [0, tmax] with no NaN in it, which is the case on
//    the first axis whenever tmax is a number >= 0 and o and d are finite, and on a later axis when
//    the box's values on the earlier axes are numbers too; otherwise the axis culls nothing.
struct RayCullAxis {
    KXREAL sign, p1, p2, q1, q2;
};

static inline KXREAL real_from_order_key(KXUINT32 k) {
    const uint32_t u = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
    KXREAL v;
    memcpy(&v, &u, sizeof v);
    return v;
}

// The value at the boundary of a predicate on v that is monotone along the order of the reals, false
// then true. The smallest v (above -infinity) with pred(v), given pred(+infinity).
template <typename Pred>
static KXREAL real_first_true(Pred pred) {
    KXUINT32 lo = real_order_key(-INFINITY), hi = real_order_key(INFINITY);
    while (lo < hi) {
        const KXUINT32 mid = lo + (hi - lo) / 2;
        if (pred(real_from_order_key(mid))) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return real_from_order_key(lo);
}

static RayCullAxis ray_cull_axis(KXREAL o, KXREAL d, KXREAL tmax, bool slab_ok) {
    const KXREAL none = NAN;
    if (-RAY_PARALLEL_EPSILON < d && d < RAY_PARALLEL_EPSILON) {
        // Min above o: min >= the next real above o (none above +infinity); max below o. The other
        // thresholds leave u >= p1 and w < q2 alone.
        return RayCullAxis{1.0f, o < INFINITY ? nextafterf(o, INFINITY) : none, -INFINITY, INFINITY, o};
    }
    if (!slab_ok) return RayCullAxis{1.0f, none, none, none, none};
    if (d > 0.0f) {
        const KXREAL beyond = real_first_true([=](KXREAL v) { return (v - o) / d > tmax; });
        const KXREAL ahead = real_first_true([=](KXREAL v) { return (v - o) / d >= 0.0f; });
        return RayCullAxis{1.0f, beyond, beyond, ahead, ahead};
    }
    // f decreases: culled when both values are at most the last v with f(v) > tmax, or both above
    // the last v with f(v) >= 0; in negated values, the same form as above.
    const KXREAL after_beyond = real_first_true([=](KXREAL v) { return !((v - o) / d > tmax); });
    const KXREAL after_ahead = real_first_true([=](KXREAL v) { return !((v - o) / d >= 0.0f); });
    const KXREAL beyond = nextafterf(after_beyond, -INFINITY), ahead = nextafterf(after_ahead, -INFINITY);
    return RayCullAxis{-1.0f, -beyond, -beyond, -ahead, -ahead};
}

static inline bool ray_cull_axis_test(const RayCullAxis& c, KXREAL bmin, KXREAL bmax) {
    const KXREAL u = c.sign * bmin, w = c.sign * bmax;
    return (u >= c.p1 && w >= c.p2) || (u < c.q1 && w < c.q2);
}

bool box_set_query_ray(const Vec3& origin, const Vec3& direction, KXREAL tmax, const BoxSet* set,
                       DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    if (!ray_hits_box(set->global_bound, origin, direction, tmax)) return true;
    const bool slab_ok = tmax >= 0.0f && std::isfinite(tmax) && std::isfinite(origin.x) &&
                         std::isfinite(origin.y) && std::isfinite(origin.z) && std::isfinite(direction.x) &&
                         std::isfinite(direction.y) && std::isfinite(direction.z);
    const RayCullAxis cx = ray_cull_axis(origin.x, direction.x, tmax, slab_ok);
    const RayCullAxis cy = ray_cull_axis(origin.y, direction.y, tmax, slab_ok);
    const RayCullAxis cz = ray_cull_axis(origin.z, direction.z, tmax, slab_ok);
    for (KXUINT32 i = 0; i < set->count; ++i) {
        const aabb3f& b = set->boxes[i];
        if (ray_cull_axis_test(cx, b.minX, b.maxX)) continue;
        const bool x_numbers = b.minX == b.minX && b.maxX == b.maxX;
        if (x_numbers && ray_cull_axis_test(cy, b.minY, b.maxY)) continue;
        const bool y_numbers = b.minY == b.minY && b.maxY == b.maxY;
        if (x_numbers && y_numbers && ray_cull_axis_test(cz, b.minZ, b.maxZ)) continue;
        if (ray_hits_box(b, origin, direction, tmax) && !dyn_array_push(out, i)) return false;
    }
    return true;
}

}  // namespace meshcoll
