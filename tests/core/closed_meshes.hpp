// Closed, consistently wound test meshes built in double precision and rounded to float once.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace meshcoll {

struct MeshData {
    std::vector<float> v;
    std::vector<KXUINT32> idx;
    Vec3 vertex(KXUINT32 i) const { return vec3_make(v[3 * i], v[3 * i + 1], v[3 * i + 2]); }
    KXUINT32 triangles() const { return (KXUINT32)(idx.size() / 3); }
};

// Closed, wound counter-clockwise seen from outside: an icosahedron subdivided `levels` times,
// vertices on the unit sphere (rounded to float once).
inline MeshData icosphere(int levels) {
    std::vector<double> p;
    const double g = (1.0 + std::sqrt(5.0)) / 2.0;
    const double base[12][3] = {{-1, g, 0},  {1, g, 0},  {-1, -g, 0}, {1, -g, 0}, {0, -1, g},  {0, 1, g},
                                {0, -1, -g}, {0, 1, -g}, {g, 0, -1},  {g, 0, 1},  {-g, 0, -1}, {-g, 0, 1}};
    for (const auto& b : base) p.insert(p.end(), {b[0], b[1], b[2]});
    std::vector<KXUINT32> f = {0, 11, 5,  0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                               4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                               6, 8,  3,  8, 9,  4, 9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
    for (int l = 0; l < levels; ++l) {
        std::vector<KXUINT32> next;
        std::vector<std::pair<std::pair<KXUINT32, KXUINT32>, KXUINT32>> mids;
        auto mid = [&](KXUINT32 a, KXUINT32 b) {
            auto key = std::make_pair(std::min(a, b), std::max(a, b));
            for (const auto& m : mids)
                if (m.first == key) return m.second;
            KXUINT32 k = (KXUINT32)(p.size() / 3);
            for (int c = 0; c < 3; ++c) p.push_back((p[3 * a + c] + p[3 * b + c]) / 2);
            mids.push_back({key, k});
            return k;
        };
        for (size_t t = 0; t < f.size(); t += 3) {
            KXUINT32 a = f[t], b = f[t + 1], c = f[t + 2];
            KXUINT32 ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        f = next;
    }
    MeshData m;
    for (size_t i = 0; i < p.size(); i += 3) {
        double r = std::sqrt(p[i] * p[i] + p[i + 1] * p[i + 1] + p[i + 2] * p[i + 2]);
        for (int c = 0; c < 3; ++c) m.v.push_back((float)(p[i + c] / r));
    }
    m.idx = f;
    return m;
}

// Closed and not convex, with small and thin triangles: a latitude-longitude sphere with radial
// bumps, `lon` segments around (slivers near the poles, long thin quads between), scaled and moved.
inline MeshData bumpy_sphere(int lat, int lon, double scale, const double offset[3]) {
    MeshData m;
    auto push = [&](double th, double ph) {
        double r = scale * (1.0 + 0.25 * std::sin(3 * th) * std::cos(4 * ph));
        m.v.push_back((float)(offset[0] + r * std::sin(th) * std::cos(ph)));
        m.v.push_back((float)(offset[1] + r * std::sin(th) * std::sin(ph)));
        m.v.push_back((float)(offset[2] + r * std::cos(th)));
    };
    const double pi = 3.14159265358979323846;
    push(0, 0);  // north pole, vertex 0
    for (int i = 1; i < lat; ++i)
        for (int j = 0; j < lon; ++j) push(pi * i / lat, 2 * pi * j / lon);
    push(pi, 0);  // south pole
    const KXUINT32 south = (KXUINT32)(m.v.size() / 3 - 1);
    auto ring = [&](int i, int j) { return (KXUINT32)(1 + (i - 1) * lon + (j % lon)); };
    for (int j = 0; j < lon; ++j) m.idx.insert(m.idx.end(), {0, ring(1, j), ring(1, j + 1)});
    for (int i = 1; i < lat - 1; ++i)
        for (int j = 0; j < lon; ++j) {
            KXUINT32 a = ring(i, j), b = ring(i + 1, j), c = ring(i + 1, j + 1), d = ring(i, j + 1);
            m.idx.insert(m.idx.end(), {a, b, c, a, c, d});
        }
    for (int j = 0; j < lon; ++j) m.idx.insert(m.idx.end(), {south, ring(lat - 1, j + 1), ring(lat - 1, j)});
    return m;
}

// The cube [0, 1]^3 scaled and moved, two triangles per face, wound outwards.
inline MeshData cube(double scale, const double offset[3]) {
    MeshData m;
    for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 3; ++c) m.v.push_back((float)(offset[c] + scale * ((k >> c) & 1)));
    m.idx = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
             2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    return m;
}

// The mesh with every vertex scaled by s and moved by offset, rounded to float once.
inline MeshData scaled_mesh(const MeshData& m, double s, const double offset[3]) {
    MeshData r = m;
    for (size_t i = 0; i < r.v.size(); ++i) r.v[i] = (float)(offset[i % 3] + s * (double)m.v[i]);
    return r;
}

}  // namespace meshcoll
