#include "core/mesh_capsule.hpp"

#include "core/box_set_query.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_query.hpp"
#include "core/triangle_contact.hpp"

namespace meshcoll {

static_assert(SEGMENT_TRIANGLE_MAX_RECORDS <= MESH_QUERY_MAX_RECORDS, "a triangle's records fit the loop's");

static const KXREAL SEGMENT_EPSILON = 1e-7f;

static ContactRecord raw_record(const Vec3& point, const Vec3& direction, KXREAL distance) {
    ContactRecord r = {point, direction, distance, nullptr, nullptr, 0, 0};
    return r;
}

// Behind or on all three edge planes, tested in order and stopping at the first that fails.
static bool triangle_prism_contains(const TriangleData& t, const Vec3& p) {
    for (int j = 0; j < 3; ++j) {
        if (!(plane_distance(t.edge_planes[j], p) <= 0.0f)) return false;
    }
    return true;
}

// Nearest points between the axis and the triangle's edges. The clamps let NaN through, so a 0/0
// quotient makes that edge no candidate.
static KXUINT32 segment_edges_contact(const TriangleData& t, const Vec3& s0, const Vec3& d,
                                      ContactRecord* out) {
    KXREAL best = KXREAL_MAX_FINITE;
    int chosen = -1;
    Vec3 best_ps = s0, best_w = s0;
    for (int i = 0; i < 3; ++i) {
        const Vec3& a = t.vertices[i];
        Vec3 e = vec3_sub(t.vertices[i == 2 ? 0 : i + 1], a);
        Vec3 n = vec3_cross(d, e);
        Vec3 m = vec3_cross(n, e);
        KXREAL ts = -(vec3_dot(m, s0) - vec3_dot(m, a)) / vec3_dot(m, d);
        ts = ts < 0.0f ? 0.0f : ts > 1.0f ? 1.0f : ts;
        Vec3 ps = vec3_add(s0, vec3_scale(d, ts));
        KXREAL te = vec3_dot(vec3_sub(ps, a), e) / vec3_dot(e, e);
        te = te < 0.0f ? 0.0f : te > 1.0f ? 1.0f : te;
        Vec3 pe = vec3_add(a, vec3_scale(e, te));
        Vec3 w = vec3_sub(ps, pe);
        KXREAL v = vec3_dot(w, w);
        if (v < best) {
            best = v;
            best_ps = ps;
            best_w = w;
            chosen = i;
        }
    }
    if (chosen < 0) return 0;
    // Only a distance too small to normalise by has no direction of its own.
    if (best > -NORMALIZE_MIN && best < NORMALIZE_MIN) {
        out[0] = raw_record(best_ps, plane_normal(t.plane), 0.0f);
        return 1;
    }
    KXREAL dist = 1.0f / inv_sqrt_approx(best);
    out[0] = raw_record(best_ps, vec3_scale(best_w, 1.0f / dist), dist);
    return 1;
}

// Axis parallel to the face: clipped to the prism of the edge planes as an ordered pair. False when
// the axis lies outside (or on) an edge plane, which hands over to the edges.
static bool segment_parallel_contact(const TriangleData& t, const Vec3& s0, const Vec3& s1,
                                     ContactRecord* out) {
    Vec3 a_pt = s0, b_pt = s1;
    for (int j = 0; j < 3; ++j) {
        const Plane& edge = t.edge_planes[j];
        KXREAL a = plane_distance(edge, a_pt);
        KXREAL b = plane_distance(edge, b_pt);
        if (a > -SEGMENT_EPSILON && b > -SEGMENT_EPSILON) return false;
        if (a < SEGMENT_EPSILON && b < SEGMENT_EPSILON) {
            if (!(a > b)) {
                Vec3 tmp = a_pt;
                a_pt = b_pt;
                b_pt = tmp;
            }
        } else {
            Vec3 ab = vec3_sub(b_pt, a_pt);
            KXREAL tc = clip_parameter_guard(-a / vec3_dot(plane_normal(edge), ab));
            Vec3 x = vec3_add(a_pt, vec3_scale(ab, tc));
            if (b > a) b_pt = a_pt;
            a_pt = x;
        }
    }
    Vec3 n = plane_normal(t.plane);
    KXREAL h = plane_distance(t.plane, a_pt);
    out[0] = raw_record(a_pt, n, h);
    out[1] = raw_record(b_pt, n, h);
    return true;
}

static KXUINT32 segment_triangle_records(const TriangleData& t, const Vec3& s0, const Vec3& s1,
                                         ContactRecord out[SEGMENT_TRIANGLE_MAX_RECORDS]) {
    Vec3 d = vec3_sub(s1, s0);
    Vec3 n = plane_normal(t.plane);
    KXREAL dist0 = plane_distance(t.plane, s0);
    KXREAL dist1 = plane_distance(t.plane, s1);
    KXREAL q = vec3_dot(n, d);
    if (q > -SEGMENT_EPSILON && q < SEGMENT_EPSILON) {
        if (segment_parallel_contact(t, s0, s1, out)) return 2;
        return segment_edges_contact(t, s0, d, out);
    }
    // The end nearer the back of the face (s1 on equal distances).
    bool first_end = dist1 > dist0;
    Vec3 e = first_end ? s0 : s1;
    KXREAL h = first_end ? dist0 : dist1;
    bool over_face;
    if (dist0 >= 0.0f && dist1 >= 0.0f) {
        over_face = triangle_prism_contains(t, e);
    } else {
        // The axis reaches behind the face: its crossing decides, the end point is reported.
        Vec3 x = vec3_add(s0, vec3_scale(d, -dist0 / q));
        over_face = triangle_prism_contains(t, x);
    }
    if (over_face) {
        out[0] = raw_record(e, n, h);
        return 1;
    }
    return segment_edges_contact(t, s0, d, out);
}

KXUINT32 segment_triangle_contacts(const TriangleData& t, const Vec3& s0, const Vec3& s1,
                                   ContactRecord out[SEGMENT_TRIANGLE_MAX_RECORDS]) {
    const KXUINT32 n = segment_triangle_records(t, s0, s1, out);
    return n > 0 && triangle_is_degenerate(t.vertices) ? 0 : n;
}

// Per axis, from the lower end minus r to the higher end plus r.
static void capsule_query_axis(KXREAL p1, KXREAL p2, KXREAL r, KXREAL* lo, KXREAL* hi) {
    if (p2 > p1) {
        *lo = p1 - r;
        *hi = p2 + r;
    } else {
        *lo = p2 - r;
        *hi = p1 + r;
    }
}

bool mesh_capsule_collision(MeshCore* mesh, const Capsule* capsule, DynArray<ContactRecord>* result,
                            bool first_only, const MeshQueryContext* context) {
    // A pending placement is searched as it stands, except by worker threads (private fetch).
    MESHCOLL_ASSERT(!context || context->fetch != TRIANGLE_FETCH_PRIVATE || mesh_is_current(mesh));
    dyn_array_clear(result);
    const KXREAL r = capsule->radius;
    const Vec3& p1 = capsule->point1;
    const Vec3& p2 = capsule->point2;
    aabb3f query;
    capsule_query_axis(p1.x, p2.x, r, &query.minX, &query.maxX);
    capsule_query_axis(p1.y, p2.y, r, &query.minY, &query.maxY);
    capsule_query_axis(p1.z, p2.z, r, &query.minZ, &query.maxZ);
    // The box query's own first test, done before anything is allocated.
    if (!mesh_box_pretest(mesh, query)) return true;
    auto search = [&](DynArray<KXUINT32>* out) { return mesh_query_box(mesh, query, out); };
    auto test = [&](KXUINT32 t, const TriangleData& tri, ContactRecord* recs) -> KXUINT32 {
        const KXUINT32 n = segment_triangle_contacts(tri, p1, p2, recs);
        // The first record decides for all records of the triangle.
        if (n == 0 || recs[0].depth > r) return 0;
        for (KXUINT32 m = 0; m < n; ++m) {
            ContactRecord& c = recs[m];
            c.normal = vec3_neg(c.normal);
            c.point = vec3_add(c.point, vec3_scale(c.normal, r));
            c.depth = r - c.depth;
            c.handle1 = mesh;
            c.handle2 = capsule;
            c.feature1 = t;
            c.feature2 = 0;
        }
        return n;
    };
    return mesh_query_contacts(mesh, context, search, test, first_only, result);
}

}  // namespace meshcoll
