// Triangle soups and placements shared by the tests that compare the hierarchy's searches with the
// box set's scans and sweeps.
#pragma once

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "core/box_set_query.hpp"

namespace meshcoll {

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 2654435761u + 1) {}
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t)(s >> 33);
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * (float)(next() % 1000003) / 1000003.0f; }
};

enum Shape { RANDOM, CLUSTERED, DEGENERATE, FAR, NONFINITE, NAN_ONLY, GRID, SHELL };

// n triangles of the given shape, three fresh vertices each (SHELL: small triangles on a sphere of
// radius 8, the surfaces two placed copies cross in).
inline void make_soup(Shape shape, KXUINT32 n, uint64_t seed, std::vector<float>* v,
                      std::vector<KXUINT32>* idx) {
    Rng r(seed);
    v->clear();
    idx->clear();
    const float spread = shape == CLUSTERED ? 0.5f : 10.0f;
    const float base = shape == FAR ? 3000.0f : 0.0f;
    for (KXUINT32 t = 0; t < n; ++t) {
        float c[3];
        for (int j = 0; j < 3; ++j) c[j] = base + r.uniform(-spread, spread);
        if (shape == CLUSTERED && t % 3 == 0) c[0] += 6.0f;
        if (shape == GRID) {
            c[0] = (float)(t % 37) * 0.5f;
            c[1] = 0.25f * (float)((t / 37) % 2);
            c[2] = (float)(t / 37) * 0.5f;
        }
        if (shape == SHELL) {
            const float len = sqrtf(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) + 1e-3f;
            for (int j = 0; j < 3; ++j) c[j] *= 8.0f / len;
        }
        const float size = shape == CLUSTERED ? 0.05f : shape == SHELL ? 0.5f : 0.7f;
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < 3; ++j) {
                float p = c[j] + (shape == DEGENERATE && (t % 2) ? 0.0f : r.uniform(-size, size));
                if (shape == GRID) p = c[j] + (k == j ? 0.5f : 0.0f);
                v->push_back(p);
            }
            idx->push_back((KXUINT32)(v->size() / 3 - 1));
        }
        if (shape == NONFINITE && t % 97 == 5) (*v)[v->size() - 3 * (t % 3) - 1] = (t % 2) ? NAN : INFINITY;
        // One NaN coordinate, which the comparisons of a box would not show.
        if (shape == NAN_ONLY && t == n / 3) (*v)[v->size() - 5] = NAN;
    }
}

// A rotation about y, scaled, then translated.
inline void rotation(float angle, float tx, float ty, float tz, float scale, float out[16]) {
    const float c = cosf(angle) * scale, s = sinf(angle) * scale;
    const float m[16] = {c, 0, s, tx, 0, scale, 0, ty, -s, 0, c, tz, 0, 0, 0, 1};
    memcpy(out, m, sizeof m);
}

inline std::vector<std::pair<KXUINT32, KXUINT32>> list(const DynArray<IndexPair>& a) {
    std::vector<std::pair<KXUINT32, KXUINT32>> r;
    for (KXUINT32 k = 0; k < a.count; ++k) r.emplace_back(a.data[k].first, a.data[k].second);
    return r;
}

}  // namespace meshcoll
