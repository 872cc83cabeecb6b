// Edge collapse by the summed error quadric of the two ends, in passes with a growing cost threshold.
// Every double below is evaluated in the written order: whether a determinant is exactly 0 decides
// between the solved position and the three candidates, and flat regions make it 0 by rounding alone.
#include "decimate/simplifier.hpp"

#include <cmath>

static_assert(meshcoll::SIMPLIFIER_PASS_LIMIT < 256, "pass stamps are bytes");
static_assert(sizeof(meshcoll::SimplifierTriangle) == 64, "one cache line per triangle");

namespace meshcoll {

// Geometric growth: the reference table takes appends on every collapse.
DynArray<SimplifierVertex> simplifier_vertices = {nullptr, 0, 0, true};
DynArray<SimplifierTriangle> simplifier_triangles = {nullptr, 0, 0, true};
DynArray<CornerRef> simplifier_refs = {nullptr, 0, 0, true};
DynArray<int32_t> simplifier_vertex_slots = {nullptr, 0, 0, true};

namespace {

// Releases the tables at process exit; they are plain data, so nothing else runs at that point.
struct SimplifierTablesRelease {
    ~SimplifierTablesRelease() {
        dyn_array_free(&simplifier_vertices);
        dyn_array_free(&simplifier_triangles);
        dyn_array_free(&simplifier_refs);
        dyn_array_free(&simplifier_vertex_slots);
    }
};

}  // namespace

static SimplifierTablesRelease simplifier_tables_release;

static inline Vec3d vec3d_make(double x, double y, double z) {
    Vec3d v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}
static inline Vec3d vec3d_sub(const Vec3d& a, const Vec3d& b) {
    return vec3d_make(a.x - b.x, a.y - b.y, a.z - b.z);
}
static inline double vec3d_dot(const Vec3d& a, const Vec3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
static inline Vec3d vec3d_cross(const Vec3d& u, const Vec3d& v) {
    return vec3d_make(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
}
// Divides by the length, unguarded: a zero vector becomes NaN, which every later comparison rejects.
static inline Vec3d vec3d_unit(const Vec3d& v) {
    const double length = std::sqrt(vec3d_dot(v, v));
    return vec3d_make(v.x / length, v.y / length, v.z / length);
}

static inline void error_quadric_add(ErrorQuadric* to, const ErrorQuadric& q) {
    for (int k = 0; k < 10; ++k) to->q[k] = to->q[k] + q.q[k];
}

// Plane a x + b y + c z + d = 0 with unit normal n = (a, b, c).
static inline ErrorQuadric error_quadric_from_plane(const Vec3d& n, double d) {
    const double a = n.x, b = n.y, c = n.z;
    ErrorQuadric q = {{a * a, a * b, a * c, a * d, b * b, b * c, b * d, c * c, c * d, d * d}};
    return q;
}

// Rows (a b c), (d e f), (g h i).
static inline double det3(double a, double b, double c, double d, double e, double f, double g, double h,
                          double i) {
    return a * e * i + c * d * h + b * f * g - c * e * g - a * f * h - b * d * i;
}

// Inline here: the collapse cost evaluates it up to three times per edge.
static inline double quadric_value_at(const ErrorQuadric& quadric, const Vec3d& p) {
    const double* q = quadric.q;
    const double x = p.x, y = p.y, z = p.z;
    return q[0] * x * x + 2.0 * q[1] * x * y + 2.0 * q[2] * x * z + 2.0 * q[3] * x + q[4] * y * y +
           2.0 * q[5] * y * z + 2.0 * q[6] * y + q[7] * z * z + 2.0 * q[8] * z + q[9];
}

double quadric_value(const ErrorQuadric& quadric, const Vec3d& p) { return quadric_value_at(quadric, p); }

static inline double edge_collapse_cost(const SimplifierVertex& a, const SimplifierVertex& b,
                                        Vec3d* position) {
    ErrorQuadric sum = a.quadric;
    error_quadric_add(&sum, b.quadric);
    const double* q = sum.q;
    const double det = det3(q[0], q[1], q[2], q[1], q[4], q[5], q[2], q[5], q[7]);
    // A NaN det is not exactly 0 and takes the solved branch, which yields a NaN cost.
    if (det != 0.0 && !(a.on_border && b.on_border)) {
        const double inv = 1.0 / det;
        position->x = -inv * det3(q[1], q[2], q[3], q[4], q[5], q[6], q[5], q[7], q[8]);
        position->y = inv * det3(q[0], q[2], q[3], q[1], q[5], q[6], q[2], q[7], q[8]);
        position->z = -inv * det3(q[0], q[1], q[3], q[1], q[4], q[6], q[2], q[5], q[8]);
        return quadric_value_at(sum, *position);
    }
    const Vec3d pa = a.position;
    const Vec3d pb = b.position;
    const double half = SIMPLIFIER_MIDPOINT_FACTOR;
    const Vec3d pm = vec3d_make((pa.x + pb.x) * half, (pa.y + pb.y) * half, (pa.z + pb.z) * half);
    const double ca = quadric_value_at(sum, pa);
    const double cb = quadric_value_at(sum, pb);
    const double cm = quadric_value_at(sum, pm);
    const double cost = std::fmin(ca, std::fmin(cb, cm));
    // Later candidates overwrite earlier ones on ties; a's position stands when all three are NaN.
    *position = pa;
    if (cb == cost) *position = pb;
    if (cm == cost) *position = pm;
    return cost;
}

double collapse_cost(const SimplifierVertex& a, const SimplifierVertex& b, Vec3d* position) {
    return edge_collapse_cost(a, b, position);
}

static inline double triangle_cost(const SimplifierTriangle& t, int j) {
    const SimplifierVertex* v = simplifier_vertices.data;
    Vec3d unused;
    return edge_collapse_cost(v[t.corner[j]], v[t.corner[(j + 1) % 3]], &unused);
}

static inline void triangle_update_costs(SimplifierTriangle* t) {
    for (int j = 0; j < 3; ++j) t->edge_cost[j] = triangle_cost(*t, j);
}

// After a collapse into a: only a's quadric and position changed, and every live triangle that holds a
// is relinked, so an edge without a has exactly the inputs of its stored cost, and the same cost. The
// first costs were computed before the borders were known; a triangle gets all three anew once.
static inline void triangle_update_costs_around(SimplifierTriangle* t, int32_t a) {
    for (int j = 0; j < 3; ++j) {
        const bool changed = t->corner[j] == a || t->corner[(j + 1) % 3] == a;
        if (changed || !t->costs_current) t->edge_cost[j] = triangle_cost(*t, j);
    }
    t->costs_current = 1;
}

// Whether some edge may collapse at this threshold; a NaN cost never does.
static inline bool triangle_has_edge_below(const SimplifierTriangle& t, double threshold) {
    return t.edge_cost[0] < threshold || t.edge_cost[1] < threshold || t.edge_cost[2] < threshold;
}

// Keeps the triangles that are not removed, in order, with all their fields.
static void triangles_compact() {
    SimplifierTriangle* t = simplifier_triangles.data;
    KXUINT32 kept = 0;
    for (KXUINT32 i = 0; i < simplifier_triangles.count; ++i) {
        if (t[i].removed) continue;
        if (kept != i) t[kept] = t[i];
        ++kept;
    }
    simplifier_triangles.count = kept;
}

// Resizes a flag list; new entries are zero, existing ones are kept.
static bool flags_resize(DynArray<int32_t>* flags, int32_t length) {
    const KXUINT32 n = (KXUINT32)length;
    if (n > flags->count) {
        if (!dyn_array_reserve(flags, n)) return false;
        memset(flags->data + flags->count, 0, (size_t)(n - flags->count) * sizeof(int32_t));
    }
    flags->count = n;
    return true;
}

// The reference table is addressed by int32 ref_begin.
static inline bool refs_append(const CornerRef& ref) {
    if (simplifier_refs.count >= (KXUINT32)INT32_MAX) return false;
    return dyn_array_push(&simplifier_refs, ref);
}

// Face normals, quadrics and first costs from the loaded positions; no border is known yet.
static void refresh_quadrics_and_costs() {
    SimplifierVertex* v = simplifier_vertices.data;
    SimplifierTriangle* t = simplifier_triangles.data;
    for (KXUINT32 i = 0; i < simplifier_vertices.count; ++i) memset(&v[i].quadric, 0, sizeof(ErrorQuadric));
    for (KXUINT32 i = 0; i < simplifier_triangles.count; ++i) {
        const Vec3d& p0 = v[t[i].corner[0]].position;
        const Vec3d& p1 = v[t[i].corner[1]].position;
        const Vec3d& p2 = v[t[i].corner[2]].position;
        const Vec3d n = vec3d_unit(vec3d_cross(vec3d_sub(p1, p0), vec3d_sub(p2, p0)));
        t[i].face_normal = n;
        const ErrorQuadric plane = error_quadric_from_plane(n, -vec3d_dot(n, p0));
        for (int j = 0; j < 3; ++j) error_quadric_add(&v[t[i].corner[j]].quadric, plane);
    }
    for (KXUINT32 i = 0; i < simplifier_triangles.count; ++i) triangle_update_costs(&t[i]);
}

// Rebuilds every vertex's reference range: the corners that are that vertex, in triangle order.
static bool refresh_refs() {
    SimplifierVertex* v = simplifier_vertices.data;
    const SimplifierTriangle* t = simplifier_triangles.data;
    const KXUINT32 vertex_count = simplifier_vertices.count;
    const KXUINT32 triangle_count = simplifier_triangles.count;
    for (KXUINT32 i = 0; i < vertex_count; ++i) {
        v[i].ref_begin = 0;
        v[i].ref_length = 0;
    }
    for (KXUINT32 i = 0; i < triangle_count; ++i)
        for (int j = 0; j < 3; ++j) ++v[t[i].corner[j]].ref_length;
    int32_t sum = 0;
    for (KXUINT32 i = 0; i < vertex_count; ++i) {
        v[i].ref_begin = sum;
        sum += v[i].ref_length;
        v[i].ref_length = 0;
    }
    const KXUINT32 ref_count = 3 * triangle_count;  // at most 3 * (INT32_MAX / 3) from an int32 index count
    simplifier_refs.count = 0;                      // nothing old is worth copying when the table grows
    if (!dyn_array_reserve(&simplifier_refs, ref_count)) return false;
    simplifier_refs.count = ref_count;
    CornerRef* refs = simplifier_refs.data;
    for (KXUINT32 i = 0; i < triangle_count; ++i) {
        for (int j = 0; j < 3; ++j) {
            SimplifierVertex* c = &v[t[i].corner[j]];
            refs[c->ref_begin + c->ref_length].triangle_index = (int32_t)i;
            refs[c->ref_begin + c->ref_length].corner_index = j;
            ++c->ref_length;
        }
    }
    return true;
}

// A vertex met exactly once among the corners of some vertex's triangles lies on an edge that only
// one triangle has. Counting per vertex index gives the same marks as a list of distinct indices.
static bool refresh_borders() {
    SimplifierVertex* v = simplifier_vertices.data;
    const SimplifierTriangle* t = simplifier_triangles.data;
    const CornerRef* refs = simplifier_refs.data;
    const KXUINT32 vertex_count = simplifier_vertices.count;
    for (KXUINT32 i = 0; i < vertex_count; ++i) v[i].on_border = 0;
    if (vertex_count == 0) return true;
    ScopedAlloc scope;
    int32_t* met = scope.allocate<int32_t>(vertex_count);
    if (!met) return false;
    memset(met, 0, (size_t)vertex_count * sizeof(int32_t));
    for (KXUINT32 i = 0; i < vertex_count; ++i) {
        const int32_t begin = v[i].ref_begin, end = v[i].ref_begin + v[i].ref_length;
        for (int32_t k = begin; k < end; ++k) {
            const int32_t* c = t[refs[k].triangle_index].corner;
            for (int j = 0; j < 3; ++j) ++met[c[j]];
        }
        for (int32_t k = begin; k < end; ++k) {
            const int32_t* c = t[refs[k].triangle_index].corner;
            for (int j = 0; j < 3; ++j)
                if (met[c[j]] == 1) v[c[j]].on_border = 1;
        }
        for (int32_t k = begin; k < end; ++k) {
            const int32_t* c = t[refs[k].triangle_index].corner;
            met[c[0]] = met[c[1]] = met[c[2]] = 0;
        }
    }
    return true;
}

static bool refresh(int32_t pass) {
    if (pass > 0) triangles_compact();
    if (pass == 0) refresh_quadrics_and_costs();
    if (!refresh_refs()) return false;
    if (pass == 0 && !refresh_borders()) return false;
    return true;
}

// True when moving vertex `vertex` to p would make one of its triangles degenerate or turn it away
// from its face normal. Flags the triangles that also hold `other`: they vanish with the collapse.
static bool collapse_flips(int32_t vertex, const Vec3d& p, int32_t other, DynArray<int32_t>* flags) {
    const SimplifierVertex* v = simplifier_vertices.data;
    const SimplifierTriangle* tris = simplifier_triangles.data;
    const CornerRef* refs = simplifier_refs.data;
    const int32_t begin = v[vertex].ref_begin, length = v[vertex].ref_length;
    for (int32_t k = 0; k < length; ++k) {
        const SimplifierTriangle& t = tris[refs[begin + k].triangle_index];
        if (t.removed) continue;
        const int32_t s = refs[begin + k].corner_index;
        const int32_t id1 = t.corner[(s + 1) % 3];
        const int32_t id2 = t.corner[(s + 2) % 3];
        if (id1 == other || id2 == other) {
            flags->data[k] = 1;
            continue;
        }
        const Vec3d d1 = vec3d_unit(vec3d_sub(v[id1].position, p));
        const Vec3d d2 = vec3d_unit(vec3d_sub(v[id2].position, p));
        if (std::fabs(vec3d_dot(d1, d2)) > SIMPLIFIER_COLLINEARITY_LIMIT) return true;
        const Vec3d n = vec3d_unit(vec3d_cross(d1, d2));
        flags->data[k] = 0;
        if (vec3d_dot(n, t.face_normal) < SIMPLIFIER_NORMAL_AGREEMENT_LIMIT) return true;
    }
    return false;
}

// Points vertex's surviving triangles at a and appends their references. The walk reads the
// reference table by index, since the appends may move it.
static bool relink_triangles(int32_t a, int32_t vertex, const DynArray<int32_t>* flags, uint8_t stamp,
                             int64_t* removed_count) {
    SimplifierTriangle* tris = simplifier_triangles.data;
    const int32_t begin = simplifier_vertices.data[vertex].ref_begin;
    const int32_t length = simplifier_vertices.data[vertex].ref_length;
    for (int32_t k = 0; k < length; ++k) {
        const CornerRef ref = simplifier_refs.data[begin + k];
        SimplifierTriangle* t = &tris[ref.triangle_index];
        if (t->removed) continue;
        if (flags->data[k]) {
            t->removed = 1;
            ++*removed_count;
            continue;
        }
        t->corner[ref.corner_index] = a;
        t->touched_pass = stamp;
        triangle_update_costs_around(t, a);
        if (!refs_append(ref)) return false;
    }
    return true;
}

// Collapses b into a at p, then gives a the references just appended, in place when its old range
// is long enough.
static bool collapse(int32_t a, int32_t b, const Vec3d& p, const DynArray<int32_t>* flags_a,
                     const DynArray<int32_t>* flags_b, uint8_t stamp, int64_t* removed_count) {
    SimplifierVertex* va = &simplifier_vertices.data[a];
    va->position = p;
    error_quadric_add(&va->quadric, simplifier_vertices.data[b].quadric);
    const KXUINT32 start = simplifier_refs.count;
    if (!relink_triangles(a, a, flags_a, stamp, removed_count)) return false;
    if (!relink_triangles(a, b, flags_b, stamp, removed_count)) return false;
    const int32_t n = (int32_t)(simplifier_refs.count - start);
    if (n <= va->ref_length) {
        CornerRef* refs = simplifier_refs.data;
        if (n > 0) memcpy(&refs[va->ref_begin], &refs[start], (size_t)n * sizeof(CornerRef));
    } else {
        va->ref_begin = (int32_t)start;
    }
    va->ref_length = n;
    return true;
}

// One pass over the triangle table at the given threshold. False when storage failed.
static bool simplifier_pass(double threshold, uint8_t stamp, int64_t triangle_count, int32_t target_count,
                            int64_t* removed_count, DynArray<int32_t>* flags_a, DynArray<int32_t>* flags_b) {
    // Neither the triangle nor the vertex table moves during a pass; only the reference table grows.
    SimplifierTriangle* tris = simplifier_triangles.data;
    const SimplifierVertex* v = simplifier_vertices.data;
    for (KXUINT32 i = 0; i < simplifier_triangles.count; ++i) {
        SimplifierTriangle* t = &tris[i];
        if (t->removed || t->touched_pass == stamp || !triangle_has_edge_below(*t, threshold)) continue;
        for (int j = 0; j < 3; ++j) {
            if (!(t->edge_cost[j] < threshold)) continue;
            const int32_t a = t->corner[j];
            const int32_t b = t->corner[(j + 1) % 3];
            if (v[a].on_border != v[b].on_border) continue;
            Vec3d p;
            edge_collapse_cost(v[a], v[b], &p);
            if (!flags_resize(flags_a, v[a].ref_length)) return false;
            if (!flags_resize(flags_b, v[b].ref_length)) return false;
            if (collapse_flips(a, p, b, flags_a) || collapse_flips(b, p, a, flags_b)) continue;
            if (!collapse(a, b, p, flags_a, flags_b, stamp, removed_count)) return false;
            break;
        }
        if (triangle_count - *removed_count <= target_count) break;
    }
    return true;
}

// Drops removed triangles and unused vertices and renumbers the corners: the kept vertices in the
// order of the loaded vertices they came from, found through the slot table. Positions are gathered
// into a temporary first, since that order is not the table's. False when it could not be obtained.
static bool simplifier_compact() {
    SimplifierVertex* v = simplifier_vertices.data;
    const KXUINT32 vertex_count = simplifier_vertices.count;
    for (KXUINT32 i = 0; i < vertex_count; ++i) v[i].ref_length = 0;
    triangles_compact();
    SimplifierTriangle* t = simplifier_triangles.data;
    const KXUINT32 triangle_count = simplifier_triangles.count;
    for (KXUINT32 i = 0; i < triangle_count; ++i)
        for (int j = 0; j < 3; ++j) v[t[i].corner[j]].ref_length = 1;
    // slots[k] is overwritten only after slot k has been read: n never passes the loaded index.
    int32_t* slots = simplifier_vertex_slots.data;
    int32_t n = 0;
    for (KXUINT32 k = 0; k < simplifier_vertex_slots.count; ++k) {
        const int32_t i = slots[k];
        if (i < 0 || v[i].ref_length == 0) continue;
        v[i].ref_begin = n;
        slots[n++] = i;
    }
    simplifier_vertex_slots.count = (KXUINT32)n;
    ScopedAlloc scope;
    Vec3d* positions = n > 0 ? scope.allocate<Vec3d>((uint64_t)n) : nullptr;
    if (n > 0 && !positions) return false;
    for (int32_t k = 0; k < n; ++k) positions[k] = v[slots[k]].position;
    for (KXUINT32 i = 0; i < triangle_count; ++i)
        for (int j = 0; j < 3; ++j) t[i].corner[j] = v[t[i].corner[j]].ref_begin;
    for (int32_t k = 0; k < n; ++k) v[k].position = positions[k];
    simplifier_vertices.count = (KXUINT32)n;
    return true;
}

// The vertex table holds only the vertices that complete triangles use, numbered in the order the
// triangles first name them: neighbouring triangles then find their corners close together in
// memory. Nothing the run computes depends on that numbering; the final compaction restores the
// loaded order through the slot table (loaded index -> table index, -1 for a vertex not used).
bool simplifier_load(const float* coords, int32_t vertex_count, const int32_t* corners, int32_t index_count) {
    simplifier_vertices.count = 0;
    simplifier_triangles.count = 0;
    simplifier_vertex_slots.count = 0;
    const int32_t triangle_count = index_count > 0 ? index_count / 3 : 0;
    if (vertex_count <= 0) return true;
    if (!dyn_array_reserve(&simplifier_vertex_slots, (KXUINT32)vertex_count)) return false;
    int32_t* slots = simplifier_vertex_slots.data;
    memset(slots, 0xFF, (size_t)vertex_count * sizeof(int32_t));
    simplifier_vertex_slots.count = (KXUINT32)vertex_count;
    int32_t used = 0;
    for (size_t k = 0; k < 3 * (size_t)triangle_count; ++k) {
        MESHCOLL_ASSERT(corners[k] >= 0 && corners[k] < vertex_count);
        if (slots[corners[k]] < 0) slots[corners[k]] = used++;
    }
    if (triangle_count == 0) return true;
    if (!dyn_array_reserve(&simplifier_vertices, (KXUINT32)used) ||
        !dyn_array_reserve(&simplifier_triangles, (KXUINT32)triangle_count)) {
        simplifier_vertex_slots.count = 0;
        return false;
    }
    SimplifierVertex* v = simplifier_vertices.data;
    memset(v, 0, (size_t)used * sizeof(SimplifierVertex));
    for (int32_t k = 0; k < vertex_count; ++k) {
        if (slots[k] < 0) continue;
        const float* c = &coords[3 * (size_t)k];
        v[slots[k]].position = vec3d_make(c[0], c[1], c[2]);
    }
    simplifier_vertices.count = (KXUINT32)used;
    SimplifierTriangle* t = simplifier_triangles.data;
    memset(t, 0, (size_t)triangle_count * sizeof(SimplifierTriangle));
    for (int32_t i = 0; i < triangle_count; ++i)
        for (int j = 0; j < 3; ++j) t[i].corner[j] = slots[corners[3 * (size_t)i + j]];
    simplifier_triangles.count = (KXUINT32)triangle_count;
    return true;
}

bool simplifier_run(int32_t target_count, double threshold_exponent, int32_t* pass_count) {
    if (pass_count) *pass_count = 0;
    SimplifierTriangle* t = simplifier_triangles.data;
    for (KXUINT32 i = 0; i < simplifier_triangles.count; ++i) t[i].removed = 0;
    const int64_t triangle_count = simplifier_triangles.count;
    int64_t removed_count = 0;
    DynArray<int32_t> flags_a, flags_b;
    bool ok = dyn_array_init(&flags_a, DYN_ARRAY_GROWTH, true);
    ok = dyn_array_init(&flags_b, DYN_ARRAY_GROWTH, true) && ok;
    for (int32_t pass = 0; ok && pass < SIMPLIFIER_PASS_LIMIT; ++pass) {
        if (triangle_count - removed_count <= target_count) break;
        if (pass % SIMPLIFIER_REFRESH_PERIOD == 0 && !refresh(pass)) {
            ok = false;
            break;
        }
        if (pass_count) *pass_count = pass + 1;
        // A stamp per pass: no triangle carries this pass's stamp yet, so none counts as touched.
        const uint8_t stamp = (uint8_t)(pass + 1);
        const double base = (double)(pass + SIMPLIFIER_PASS_OFFSET);
        const double threshold = SIMPLIFIER_THRESHOLD_SCALE * std::pow(base, threshold_exponent);
        ok = simplifier_pass(threshold, stamp, triangle_count, target_count, &removed_count, &flags_a,
                             &flags_b);
    }
    dyn_array_free(&flags_a);
    dyn_array_free(&flags_b);
    if (!ok) {
        // Half-collapsed content is of no use; the next load refills both tables and the first
        // refresh rebuilds the references.
        simplifier_vertices.count = 0;
        simplifier_triangles.count = 0;
        simplifier_vertex_slots.count = 0;
        return false;
    }
    if (!simplifier_compact()) {
        simplifier_vertices.count = 0;
        simplifier_triangles.count = 0;
        simplifier_vertex_slots.count = 0;
        return false;
    }
    return true;
}

bool simplifier_export(DynArray<float>* coords_out, DynArray<int32_t>* corners_out) {
    const uint64_t coord_total = (uint64_t)coords_out->count + 3 * (uint64_t)simplifier_vertices.count;
    const uint64_t corner_total = (uint64_t)corners_out->count + 3 * (uint64_t)simplifier_triangles.count;
    if (coord_total > 0xFFFFFFFFu || corner_total > 0xFFFFFFFFu) return false;
    if (!dyn_array_reserve(coords_out, (KXUINT32)coord_total)) return false;
    if (!dyn_array_reserve(corners_out, (KXUINT32)corner_total)) return false;
    float* c = coords_out->data + coords_out->count;
    const SimplifierVertex* v = simplifier_vertices.data;
    for (KXUINT32 i = 0; i < simplifier_vertices.count; ++i) {
        *c++ = (float)v[i].position.x;
        *c++ = (float)v[i].position.y;
        *c++ = (float)v[i].position.z;
    }
    coords_out->count = (KXUINT32)coord_total;
    int32_t* k = corners_out->data + corners_out->count;
    const SimplifierTriangle* t = simplifier_triangles.data;
    for (KXUINT32 i = 0; i < simplifier_triangles.count; ++i)
        for (int j = 0; j < 3; ++j) *k++ = t[i].corner[j];
    corners_out->count = (KXUINT32)corner_total;
    return true;
}

}  // namespace meshcoll
