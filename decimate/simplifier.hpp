// Quadric-error edge-collapse simplifier in double precision, working on three process-wide tables.
// Used in a fixed order: simplifier_load, simplifier_run, simplifier_export. Not re-entrant.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

struct Vec3d {
    double x, y, z;
};

// Symmetric 4x4 matrix with rows (q0 q1 q2 q3), (q1 q4 q5 q6), (q2 q5 q7 q8), (q3 q6 q8 q9).
struct ErrorQuadric {
    double q[10];
};

struct SimplifierVertex {
    Vec3d position;
    int32_t ref_begin;   // first corner reference; the new index during the final compaction
    int32_t ref_length;  // number of corner references; a used-mark during the final compaction
    ErrorQuadric quadric;
    int32_t on_border;
};

// 64 bytes: the pass scan reads the flags and costs of every triangle, the flip test the corners,
// flags and normal of random ones. The smallest edge cost is not stored: a pass admits only edges
// below its threshold, so it tests the three costs themselves.
struct SimplifierTriangle {
    int32_t corner[3];
    uint8_t removed;
    uint8_t touched_pass;   // 1 + the pass that last changed it (0: none); not collapsed again in it
    uint8_t costs_current;  // all three costs computed since the border vertices are known
    Vec3d face_normal;      // from the loaded positions; never updated
    double edge_cost[3];    // edge j runs from corner j to corner (j + 1) mod 3
};

struct CornerRef {
    int32_t triangle_index;
    int32_t corner_index;
};

// The process-wide tables. They keep their capacity between runs and are released at process exit;
// only the three operations below change them.
extern DynArray<SimplifierVertex> simplifier_vertices;
extern DynArray<SimplifierTriangle> simplifier_triangles;
extern DynArray<CornerRef> simplifier_refs;
// For each loaded vertex its index in simplifier_vertices (-1 when no triangle uses it); after a run,
// for each kept vertex in order, the table index it was taken from.
extern DynArray<int32_t> simplifier_vertex_slots;

static const double SIMPLIFIER_THRESHOLD_SCALE = 1e-9;
static const int32_t SIMPLIFIER_PASS_OFFSET = 3;
static const int32_t SIMPLIFIER_REFRESH_PERIOD = 5;
static const int32_t SIMPLIFIER_PASS_LIMIT = 100;
static const double SIMPLIFIER_COLLINEARITY_LIMIT = 0.999;
static const double SIMPLIFIER_NORMAL_AGREEMENT_LIMIT = 0.2;
static const double SIMPLIFIER_MIDPOINT_FACTOR = 0.5;

// q0 x^2 + 2 q1 x y + 2 q2 x z + 2 q3 x + q4 y^2 + 2 q5 y z + 2 q6 y + q7 z^2 + 2 q8 z + q9,
// each term a left-to-right product, summed left to right.
double quadric_value(const ErrorQuadric& q, const Vec3d& p);

// Cost and position of collapsing b into a under the summed quadric: the solved minimum when the
// 3x3 system is regular and not both ends lie on the border, else the cheapest of a, b and the
// midpoint (ties go to the midpoint, then b). With three NaN costs the position stays at a.
double collapse_cost(const SimplifierVertex& a, const SimplifierVertex& b, Vec3d* position);

// Replaces the tables' content: vertex_count positions (x, y, z floats) and one triangle per complete
// group of three of the index_count corners; each corner must be below vertex_count. False when
// storage could not be obtained (the tables are then empty).
bool simplifier_load(const float* coords, int32_t vertex_count, const int32_t* corners, int32_t index_count);

// Collapses edges in passes until at most target_count triangles are left or 100 passes have run,
// then compacts the tables. pass_count (optional) receives the number of passes run. False when
// storage could not be obtained (the tables are then empty; the next load works).
bool simplifier_run(int32_t target_count, double threshold_exponent, int32_t* pass_count = nullptr);

// Appends the vertex positions as floats (x, y, z) and the triangles' corner indices. False when the
// lists could not grow (their content is then unchanged).
bool simplifier_export(DynArray<float>* coords_out, DynArray<int32_t>* corners_out);

}  // namespace meshcoll
