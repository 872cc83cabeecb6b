#include "core/triangle_contact.hpp"

namespace meshcoll {

// Crossing of the plane on a -> b, parameter measured from the earlier point a.
static Vec3 clip_crossing(const Vec3& a, const Vec3& b, const Plane& plane) {
    Vec3 ab = vec3_sub(b, a);
    KXREAL t = -plane_distance(plane, a) / vec3_dot(plane_normal(plane), ab);
    t = clip_parameter_guard(t);
    return vec3_make(a.x + t * ab.x, a.y + t * ab.y, a.z + t * ab.z);
}

KXUINT32 clip_polygon(const Vec3* in, KXUINT32 k, const Plane& plane, Vec3* out) {
    KXUINT32 n = 0;
    bool prev_outside = false;
    // Step k revisits the first point to close the polygon; step 0 has no previous state.
    for (KXUINT32 s = 0; s <= k; ++s) {
        const Vec3& cur = in[s == k ? 0 : s];
        bool outside = plane_distance(plane, cur) > CLIP_EPSILON;
        if (s > 0 && outside && !prev_outside) {
            if (n < CLIP_MAX_POINTS) out[n++] = clip_crossing(in[s - 1], cur, plane);
        } else if (!outside) {
            bool skip = false;
            if (s > 0 && prev_outside) {
                if (n == CLIP_MAX_POINTS) {
                    skip = true;
                } else {
                    out[n++] = clip_crossing(in[s - 1], cur, plane);
                }
            }
            if (!skip && n < CLIP_MAX_POINTS && s < k) out[n++] = cur;
        }
        prev_outside = outside;
    }
    return n;
}

KXREAL select_deepest(const Vec3* q, KXUINT32 k, const Plane& plane, KXUINT32* indices,
                      KXUINT32* index_count) {
    KXREAL best = DEEPEST_START;
    KXUINT32 n = 0;
    for (KXUINT32 i = 0; i < k; ++i) {
        KXREAL depth = -plane_distance(plane, q[i]);
        if (depth > best) {
            best = depth;
            indices[0] = i;
            n = 1;
        } else if (depth + CLIP_EPSILON >= best) {
            indices[n++] = i;
        }
    }
    *index_count = n;
    return best;
}

// Clips `corners` to the prism of `prism`'s three edge planes and finds the deepest points behind
// its face. False when the polygon vanishes or lies wholly in front of the face.
static bool clip_direction(const Vec3* corners, const TriangleData& prism, Vec3* polygon, KXUINT32* count,
                           KXUINT32* indices, KXUINT32* index_count, KXREAL* best) {
    Vec3 stage_a[CLIP_MAX_POINTS];
    Vec3 stage_b[CLIP_MAX_POINTS];
    KXUINT32 n = clip_polygon(corners, 3, prism.edge_planes[0], stage_a);
    if (n == 0) return false;
    n = clip_polygon(stage_a, n, prism.edge_planes[1], stage_b);
    if (n == 0) return false;
    n = clip_polygon(stage_b, n, prism.edge_planes[2], polygon);
    if (n == 0) return false;
    *count = n;
    *best = select_deepest(polygon, n, prism.plane, indices, index_count);
    return !(*best < 0.0f);
}

bool triangle_triangle_contact(const TriangleData& t1, const TriangleData& t2, TriangleContact* out) {
    Vec3 polygon[CLIP_MAX_POINTS];
    KXUINT32 indices[CLIP_MAX_POINTS];
    KXUINT32 count = 0, index_count = 0;
    KXREAL best_a = 0.0f, best_b = 0.0f;

    // Direction A: the second triangle inside the first's prism, measured behind the first's face.
    if (!clip_direction(t2.vertices, t1, polygon, &count, indices, &index_count, &best_a)) return false;
    Vec3 saved_a[CLIP_MAX_POINTS];
    KXUINT32 saved_a_count = index_count;
    for (KXUINT32 i = 0; i < index_count; ++i) saved_a[i] = polygon[indices[i]];

    // Direction B: the first triangle inside the second's prism.
    if (!clip_direction(t1.vertices, t2, polygon, &count, indices, &index_count, &best_b)) return false;
    if (triangle_is_degenerate(t1.vertices) || triangle_is_degenerate(t2.vertices)) return false;

    if (best_a > best_b) {
        out->depth = best_b;
        out->point_count = index_count;
        out->normal = plane_normal(t2.plane);
        for (KXUINT32 i = 0; i < index_count; ++i) out->points[i] = polygon[indices[i]];
    } else {
        out->depth = best_a;
        out->point_count = saved_a_count;
        out->normal = vec3_neg(plane_normal(t1.plane));
        for (KXUINT32 i = 0; i < saved_a_count; ++i) out->points[i] = saved_a[i];
    }
    return true;
}

}  // namespace meshcoll
