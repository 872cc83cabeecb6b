#include "core/mesh_ray.hpp"

#include "core/box_set_query.hpp"
#include "core/bvh_ray.hpp"
#include "core/contact.hpp"
#include "core/mesh_candidates.hpp"
#include "core/mesh_query.hpp"
#include "core/mesh_world.hpp"
#include "core/triangle_contact.hpp"

namespace meshcoll {

static inline KXREAL vec3_axis(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The three edge functions of the sheared corners (x, y per corner) and whether they show a crossing:
// all of one sign, zeros allowed, and not all zero. A NaN shows none.
template <typename R>
static inline bool edge_functions_cross(R ax, R ay, R bx, R by, R cx, R cy, bool* zero) {
    const R u = cx * by - cy * bx;
    const R v = ax * cy - ay * cx;
    const R w = bx * ay - by * ax;
    *zero = u == 0 || v == 0 || w == 0;
    const bool one_sign = (u >= 0 && v >= 0 && w >= 0) || (u <= 0 && v <= 0 && w <= 0);
    return one_sign && (u + v) + w != 0;
}

// Watertight ray/triangle crossing (Woop, Benthin and Wald): the corners relative to the origin are
// sheared so that the ray runs along axis kz, and the 2D edge functions of the sheared corners decide.
// A corner's sheared coordinates depend on the corner and the ray only, and an edge's function in
// one triangle is exactly the negation of its function in the triangle across it, so a line
// through a shared edge or vertex crosses at least one triangle around it. Edges and vertices count.
// Edge functions that come out exactly zero in float are decided again in double precision, where
// the products of floats are exact.
static bool ray_crosses_triangle(const TriangleData& tri, const Vec3& o, const Vec3& dir) {
    const KXREAL dx = fabsf(dir.x), dy = fabsf(dir.y), dz = fabsf(dir.z);
    int kz = 0;
    if (dy > dx) kz = 1;
    if (dz > (kz == 0 ? dx : dy)) kz = 2;
    int kx = kz == 2 ? 0 : kz + 1;
    int ky = kx == 2 ? 0 : kx + 1;
    const KXREAL dkz = vec3_axis(dir, kz);
    if (dkz < 0.0f) {
        const int k = kx;
        kx = ky;
        ky = k;
    }
    const KXREAL sx = vec3_axis(dir, kx) / dkz, sy = vec3_axis(dir, ky) / dkz;
    KXREAL px[3], py[3];
    for (int k = 0; k < 3; ++k) {
        const Vec3 a = vec3_sub(tri.vertices[k], o);
        const KXREAL az = vec3_axis(a, kz);
        px[k] = vec3_axis(a, kx) - sx * az;
        py[k] = vec3_axis(a, ky) - sy * az;
    }
    bool zero = false;
    const bool cross = edge_functions_cross(px[0], py[0], px[1], py[1], px[2], py[2], &zero);
    if (!zero) return cross;
    return edge_functions_cross<double>(px[0], py[0], px[1], py[1], px[2], py[2], &zero);
}

bool ray_triangle_test(const TriangleData& tri, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit) {
    Vec3 nn = vec3_neg(plane_normal(tri.plane));
    KXREAL g = vec3_dot(dir, nn);
    if (!(g >= RAY_EPSILON)) return false;  // NaN included
    KXREAL t = -(vec3_dot(o, nn) + tri.plane.d) / g;
    if (t != t || t < -RAY_EPSILON || t > tmax + RAY_EPSILON) return false;
    Vec3 p = vec3_add(o, vec3_scale(dir, t));

    // Project onto the two axes on which the face is largest.
    KXREAL ax = fabsf(nn.x), ay = fabsf(nn.y), az = fabsf(nn.z);
    int i, j;
    if (ax > ay) {
        if (ax > az) {
            i = 1;
            j = 2;
        } else {
            i = 0;
            j = 1;
        }
    } else if (az > ay) {
        i = 0;
        j = 1;
    } else {
        i = 0;
        j = 2;
    }
    const Vec3& v0 = tri.vertices[0];
    Vec3 e1 = vec3_sub(tri.vertices[1], v0);
    Vec3 e2 = vec3_sub(tri.vertices[2], v0);
    Vec3 w = vec3_sub(p, v0);
    KXREAL e1i = vec3_axis(e1, i), e1j = vec3_axis(e1, j);
    KXREAL e2i = vec3_axis(e2, i), e2j = vec3_axis(e2, j);
    KXREAL wi = vec3_axis(w, i), wj = vec3_axis(w, j);
    KXREAL u, v;
    if (fabsf(e2j) < RAY_EPSILON) {
        u = (e2i * wj - wi * e2j) / (e2i * e1j - e1i * e2j);
        v = (wi - e1i * u) / e2i;
    } else {
        u = (e2j * wi - wj * e2i) / (e2j * e1i - e1j * e2i);
        v = (wj - e1j * u) / e2j;
    }
    // The weights come from a rounded hit point, so near a shared edge or vertex they may reject on
    // both sides of it; the watertight crossing test then decides.
    const bool inside =
        u >= -RAY_EPSILON && v >= -RAY_EPSILON && u + v >= -RAY_EPSILON && u + v - 1.0f <= RAY_EPSILON;
    if (!inside && !ray_crosses_triangle(tri, o, dir)) return false;
    if (triangle_is_degenerate(tri.vertices)) return false;
    hit->u = u;
    hit->v = v;
    hit->t = t;
    hit->point = p;
    hit->normal = nn;
    return true;
}

// The candidate triangles of the segment, from the box set's scan or the hierarchy's collect-all
// search: what the walks below replace, and where they do not apply, what runs.
static auto ray_search(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax,
                       const MeshQueryContext* context) {
    const aabb3f* nodes = context ? context->world_nodes : nullptr;
    return [=](DynArray<KXUINT32>* out) { return mesh_query_ray(mesh, o, dir, tmax, out, nodes); };
}

static RayQueryResult ray_result(QueryOutcome outcome, bool hit) {
    if (outcome == QUERY_NO_MEMORY) return RAY_QUERY_NO_MEMORY;
    return outcome == QUERY_VISITED && hit ? RAY_QUERY_HIT : RAY_QUERY_MISS;
}

// The reference loops: candidates collected, sorted ascending, then tested in that order.
static RayQueryResult ray_first_hit_listed(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax,
                                           RayHit* hit, const MeshQueryContext* context) {
    bool found = false;
    auto visit = [&](KXUINT32 t, const TriangleData& tri) {
        if (!ray_triangle_test(tri, o, dir, tmax, hit)) return QUERY_VISIT_NEXT;
        hit->triangle = t;
        found = true;
        return QUERY_VISIT_STOP;
    };
    const QueryOutcome outcome =
        mesh_query_triangles(mesh, context, ray_search(mesh, o, dir, tmax, context), visit);
    return ray_result(outcome, found);
}

// Where tmax + 0.1 rounds back to tmax (large or infinite tmax) the nearest-hit search starts at
// infinity, and only a record set by an accepted triangle counts.
static KXREAL ray_closest_start(KXREAL tmax) {
    const KXREAL above = tmax + RAY_CLOSEST_START_MARGIN;
    return above > tmax ? above : INFINITY;
}

// Once there were candidates, `hit` holds the nearest record, or only the search's start in t.
static RayQueryResult ray_closest_result(QueryOutcome outcome, bool recorded, const RayHit& best, KXREAL tmax,
                                         RayHit* hit) {
    if (outcome == QUERY_VISITED) {
        if (recorded) {
            *hit = best;
        } else {
            hit->t = best.t;
        }
    }
    return ray_result(outcome, recorded && best.t <= tmax);
}

static RayQueryResult ray_closest_hit_listed(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax,
                                             RayHit* hit, const MeshQueryContext* context) {
    RayHit best = {};
    best.t = ray_closest_start(tmax);
    bool recorded = false;
    auto visit = [&](KXUINT32 t, const TriangleData& tri) {
        RayHit candidate;
        if (ray_triangle_test(tri, o, dir, tmax, &candidate) && candidate.t < best.t) {
            best = candidate;
            best.triangle = t;
            recorded = true;
        }
        return QUERY_VISIT_NEXT;
    };
    const QueryOutcome outcome =
        mesh_query_triangles(mesh, context, ray_search(mesh, o, dir, tmax, context), visit);
    return ray_closest_result(outcome, recorded, best, tmax, hit);
}

// Which path runs: the walks over the hierarchy (core/bvh_ray.hpp) when the hierarchy answers for
// the mesh (as in mesh_query_ray) and the ray is finite with its origin inside BVH_RAY_ORIGIN_LIMIT;
// the listed loops above otherwise, and for a first hit with more than RAY_WALK_CANDIDATES
// candidates. The walks find the listed search's candidates (the triangles whose world boxes pass
// box_ray_hits) without a list or a sort; the nearest hit tests each as the walk reaches it, the
// first hit collects them (ascending, on the stack) and tests them in that order. The triangle
// source is opened at the first candidate only, so an empty search opens nothing, as before; the
// same triangles are fetched, so the plane cache ends as the listed loops leave it.
static const KXUINT32 RAY_WALK_CANDIDATES = 128;

// One ray's walk: the segment, the placement and where node and triangle boxes come from.
struct RayWalk {
    MeshCore* mesh;
    BvhPlacement placement;
    BvhRay ray;
    MeshWorld world;
    const aabb3f* world_nodes;
    Vec3 o, dir;
    KXREAL tmax;
    bool local;  // node boxes in the mesh's own frame serve (an identity placement)
    bool opened;

    aabb3f node_box(KXUINT32 k, const BvhNode& n) const {
        if (local) return aabb3f{n.lo[0], n.hi[0], n.lo[1], n.hi[1], n.lo[2], n.hi[2]};
        return world_nodes ? world_nodes[k] : mesh_node_box(mesh, placement, k);
    }
    // The exact slab test on the triangle's world box, after the cheap one that never differs from
    // it when it rejects.
    bool keep(KXUINT32 t) const {
        const aabb3f box = mesh_world_box(world, t);
        return bvh_ray_may_hit(ray, box) && box_ray_hits(box, o, dir, tmax);
    }
    // candidate(t) for every candidate triangle t, leaf by leaf; false as soon as candidate is.
    template <typename Candidate>
    bool visit(Candidate candidate) const {
        const Bvh* bvh = &mesh->bvh;
        const aabb3f* boxes = world.local ? nullptr : mesh->box_set.boxes;
        const auto prefetch = [&](KXUINT32 k) {
            __builtin_prefetch(bvh->nodes + k);
            if (local) return;
            if (world_nodes) {
                __builtin_prefetch(world_nodes + k);
            } else if (mesh->node_cache.entries) {
                __builtin_prefetch(mesh->node_cache.entries + k);
            }
        };
        return bvh_ray_visit(
            bvh, ray, [&](KXUINT32 k, const BvhNode& n) { return node_box(k, n); }, prefetch,
            [&](const BvhNode& n) {
                const KXUINT32* order = bvh->order + n.first;
                if (boxes) {
                    for (KXUINT32 k = 0; k < n.count; ++k) __builtin_prefetch(boxes + order[k]);
                }
                for (KXUINT32 k = 0; k < n.count; ++k) {
                    if (keep(order[k]) && !candidate(order[k])) return false;
                }
                return true;
            });
    }
};

bool mesh_ray_nodes_local(const MeshCore* mesh) {
    const KXREAL* m = mesh->transform.m;
    for (int r = 0; r < 3; ++r) {
        for (int j = 0; j < 4; ++j) {
            if (m[4 * r + j] != (r == j ? 1.0f : 0.0f)) return false;
        }
    }
    return true;
}

static bool ray_walk_begin(RayWalk* w, MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax,
                           const MeshQueryContext* context) {
    if (!bvh_ray_make(&w->ray, o, dir, tmax) || !mesh_fast_placement(mesh, &w->placement)) return false;
    w->mesh = mesh;
    w->world_nodes = context ? context->world_nodes : nullptr;
    w->o = o;
    w->dir = dir;
    w->tmax = tmax;
    w->local = mesh_ray_nodes_local(mesh);
    w->opened = false;
    return true;
}

// Runs walk(source) between the world geometry's locks and the source's (begun at the first
// candidate), on the context's source. The outcome as the reference loop gives it.
template <typename Walk>
static QueryOutcome ray_walk_run(RayWalk* w, const MeshQueryContext* context, Walk walk) {
    if (!mesh_world_begin(&w->world, w->mesh)) {
        mesh_world_end(&w->world);
        return QUERY_NO_MEMORY;
    }
    bool done;
    if (context && context->fetch == TRIANGLE_FETCH_PRIVATE) {
        const PrivateTriangles source = {w->mesh};
        done = walk(source);
        if (w->opened) source.end();
    } else {
        const CachedTriangles source = {w->mesh};
        done = walk(source);
        if (w->opened) source.end();
    }
    mesh_world_end(&w->world);
    if (!done) return QUERY_NO_MEMORY;
    return w->opened ? QUERY_VISITED : QUERY_NO_CANDIDATES;
}

template <typename Source>
static void ray_walk_fetch(RayWalk* w, const Source& source, KXUINT32 t, TriangleData* tri) {
    if (!w->opened) {
        source.begin();
        w->opened = true;
    }
    source.get(t, tri);
}

RayQueryResult mesh_ray_first_hit(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit,
                                  const MeshQueryContext* context) {
    // A pending placement is searched as it stands, except by worker threads (private fetch).
    MESHCOLL_ASSERT(!context || context->fetch != TRIANGLE_FETCH_PRIVATE || mesh_is_current(mesh));
    RayWalk w;
    if (!ray_walk_begin(&w, mesh, o, dir, tmax, context))
        return ray_first_hit_listed(mesh, o, dir, tmax, hit, context);
    // The candidates collected and put in ascending index, then tested in that order up to the first
    // accepted one: the listed loop's triangles, fetched in its order. More candidates than the
    // walk holds: the listed search.
    KXUINT32 found[RAY_WALK_CANDIDATES];
    KXUINT32 count = 0;
    bool full = false, found_hit = false;
    const QueryOutcome outcome = ray_walk_run(&w, context, [&](const auto& source) {
        w.visit([&](KXUINT32 t) {
            if (count == RAY_WALK_CANDIDATES) return !(full = true);
            KXUINT32 j = count++;
            for (; j > 0 && found[j - 1] > t; --j) found[j] = found[j - 1];
            found[j] = t;
            return true;
        });
        for (KXUINT32 k = 0; k < count && !full; ++k) {
            TriangleData tri;
            ray_walk_fetch(&w, source, found[k], &tri);
            if (!ray_triangle_test(tri, o, dir, tmax, hit)) continue;
            hit->triangle = found[k];
            found_hit = true;
            break;
        }
        return true;
    });
    if (full) return ray_first_hit_listed(mesh, o, dir, tmax, hit, context);
    return ray_result(outcome, found_hit);
}

RayQueryResult mesh_ray_closest_hit(MeshCore* mesh, const Vec3& o, const Vec3& dir, KXREAL tmax, RayHit* hit,
                                    const MeshQueryContext* context) {
    // A pending placement is searched as it stands, except by worker threads (private fetch).
    MESHCOLL_ASSERT(!context || context->fetch != TRIANGLE_FETCH_PRIVATE || mesh_is_current(mesh));
    RayWalk w;
    if (!ray_walk_begin(&w, mesh, o, dir, tmax, context))
        return ray_closest_hit_listed(mesh, o, dir, tmax, hit, context);
    // Every candidate, in the walk's order: the listed loop's record is the accepted candidate of
    // least t below the start, the lower index on equal t, which does not depend on the order.
    RayHit best = {};
    best.t = ray_closest_start(tmax);
    bool recorded = false;
    const QueryOutcome outcome = ray_walk_run(&w, context, [&](const auto& source) {
        return w.visit([&](KXUINT32 t) {
            TriangleData tri;
            ray_walk_fetch(&w, source, t, &tri);
            RayHit c;
            if (ray_triangle_test(tri, o, dir, tmax, &c) &&
                (c.t < best.t || (recorded && c.t == best.t && t < best.triangle))) {
                best = c;
                best.triangle = t;
                recorded = true;
            }
            return true;
        });
    });
    return ray_closest_result(outcome, recorded, best, tmax, hit);
}

// ---- many rays at once ----

// One ray of an interleaved run: its walk, its own stack, and what it found so far. A stack entry
// with LANE_LEAF set is a leaf whose box passed, its triangles' boxes fetched in the meantime.
static const KXUINT32 LANE_LEAF = 0x80000000u;

struct RayLane {
    size_t k;
    RayWalk w;
    KXUINT32 stack[BVH_STACK_SIZE];
    int depth;
    bool any;  // a candidate was seen
    // Nearest hit: the record so far. First hit: the candidates, ascending.
    RayHit best;
    bool recorded;
    KXUINT32 found[RAY_WALK_CANDIDATES];
    KXUINT32 count;
    bool full;
};

// One step of a lane: a node taken from its stack. False once the walk is over.
static bool ray_lane_step(RayLane* lane, bool closest) {
    RayWalk& w = lane->w;
    const Bvh* bvh = &w.mesh->bvh;
    if (lane->depth == 0 || lane->full) return false;
    const KXUINT32 item = lane->stack[--lane->depth];
    const BvhNode& n = bvh->nodes[item & ~LANE_LEAF];
    if (item & LANE_LEAF) {
        const KXUINT32* order = bvh->order + n.first;
        for (KXUINT32 j = 0; j < n.count; ++j) {
            const KXUINT32 t = order[j];
            if (!w.keep(t)) continue;
            lane->any = true;
            if (closest) {
                TriangleData tri;
                mesh_compute_triangle_data(w.mesh, t, &tri);
                RayHit c;
                if (ray_triangle_test(tri, w.o, w.dir, w.tmax, &c) &&
                    (c.t < lane->best.t ||
                     (lane->recorded && c.t == lane->best.t && t < lane->best.triangle))) {
                    lane->best = c;
                    lane->best.triangle = t;
                    lane->recorded = true;
                }
                continue;
            }
            if (lane->count == RAY_WALK_CANDIDATES) {
                lane->full = true;
                return false;
            }
            KXUINT32 i = lane->count++;
            for (; i > 0 && lane->found[i - 1] > t; --i) lane->found[i] = lane->found[i - 1];
            lane->found[i] = t;
        }
        return lane->depth > 0;
    }
    if (!bvh_ray_may_hit(w.ray, w.node_box(item, n))) return lane->depth > 0;
    if (n.count) {
        const aabb3f* boxes = w.mesh->box_set.boxes;
        for (KXUINT32 j = 0; j < n.count; ++j) __builtin_prefetch(boxes + bvh->order[n.first + j]);
        lane->stack[lane->depth++] = item | LANE_LEAF;
        return true;
    }
    const KXUINT32 children[2] = {n.first, item + 1};
    for (const KXUINT32 c : children) {
        __builtin_prefetch(bvh->nodes + c);
        if (!w.local && w.mesh->node_cache.entries) __builtin_prefetch(w.mesh->node_cache.entries + c);
        lane->stack[lane->depth++] = c;
    }
    return true;
}

// The lane's ray answered as the single query answers it.
static RayQueryResult ray_lane_finish(RayLane* lane, bool closest, RayHit* hit,
                                      const MeshQueryContext* context) {
    RayWalk& w = lane->w;
    if (closest) {
        const QueryOutcome outcome = lane->any ? QUERY_VISITED : QUERY_NO_CANDIDATES;
        return ray_closest_result(outcome, lane->recorded, lane->best, w.tmax, hit);
    }
    if (lane->full) return ray_first_hit_listed(w.mesh, w.o, w.dir, w.tmax, hit, context);
    for (KXUINT32 j = 0; j < lane->count; ++j) {
        TriangleData tri;
        mesh_compute_triangle_data(w.mesh, lane->found[j], &tri);
        if (!ray_triangle_test(tri, w.o, w.dir, w.tmax, hit)) continue;
        hit->triangle = lane->found[j];
        return RAY_QUERY_HIT;
    }
    return RAY_QUERY_MISS;
}

bool mesh_ray_hits_interleaved(MeshCore* mesh, const MeshQueryContext* context, bool closest, size_t begin,
                               size_t end, RayLaneRead read, const void* input, RayLaneWrite write,
                               void* output) {
    MESHCOLL_ASSERT(context && context->fetch == TRIANGLE_FETCH_PRIVATE && mesh_is_current(mesh));
    RayLane lanes[RAY_LANES];
    int active = 0;
    size_t next = begin;
    for (;;) {
        // Fill free lanes; rays the walk does not take are answered at once by the single query.
        while (active < RAY_LANES && next < end) {
            RayLane* lane = &lanes[active];
            Vec3 o, d;
            KXREAL tmax;
            read(input, next, &o, &d, &tmax);
            if (!ray_walk_begin(&lane->w, mesh, o, d, tmax, context)) {
                RayHit hit = {};
                const RayQueryResult r = closest ? mesh_ray_closest_hit(mesh, o, d, tmax, &hit, context)
                                                 : mesh_ray_first_hit(mesh, o, d, tmax, &hit, context);
                if (r == RAY_QUERY_NO_MEMORY) return false;
                write(output, next++, r, hit);
                continue;
            }
            memset(&lane->w.world, 0, sizeof lane->w.world);  // up to date: the box set's boxes
            lane->w.world.mesh = mesh;
            lane->k = next++;
            lane->depth = 0;
            lane->stack[lane->depth++] = 0;
            lane->any = lane->recorded = lane->full = false;
            lane->count = 0;
            memset(&lane->best, 0, sizeof lane->best);
            lane->best.t = ray_closest_start(tmax);
            ++active;
        }
        if (!active) return true;
        for (int j = 0; j < active;) {
            if (ray_lane_step(&lanes[j], closest)) {
                ++j;
                continue;
            }
            RayHit hit = {};
            const RayQueryResult r = ray_lane_finish(&lanes[j], closest, &hit, context);
            if (r == RAY_QUERY_NO_MEMORY) return false;
            write(output, lanes[j].k, r, hit);
            lanes[j] = lanes[--active];
        }
    }
}

}  // namespace meshcoll
