"""The batch functions: every row equals what the single query function returns for that query, for
every thread count; their argument errors; the result types; and the in-use rule while a batch runs."""
import collections
import re
import threading
import time

import numpy as np
import pytest

import meshcoll
from meshcoll import TriMesh

from public_operations import grid_arrays, translation

THREADS = [1, 2, None]


def wavy(n, **kw):
    v, i = grid_arrays(n, wave=True)
    return TriMesh(v, i, **kw)


# A small mesh (brute-force box search) and one past the sort thresholds (sorted sweeps).
MESHES = {"small": wavy(3), "sorted": wavy(22)}


def f64(v):
    """A Contact's array as the batch stores it."""
    return np.asarray(v, dtype=np.float64)


def contact_rows(result, k):
    """Row k's contacts of a ContactArrays as (point, normal, depth, feature1, feature2) tuples."""
    rows = np.flatnonzero(result.query == k)
    return [(tuple(result.point[r]), tuple(result.normal[r]), result.depth[r], int(result.feature1[r]),
             int(result.feature2[r])) for r in rows]


def expected_rows(contacts):
    return [(tuple(f64(c.point)), tuple(f64(c.normal)), c.depth, c.feature1, c.feature2) for c in contacts]


def same_floats(a, b):
    """Bit-for-bit equality of float sequences, NaN equal to NaN."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


def assert_contacts_match(result, per_query):
    assert result.query.dtype == np.int32 and result.feature1.dtype == np.int32
    assert result.point.dtype == np.float64 and result.point.shape == (len(result.query), 3)
    assert np.all(np.diff(result.query) >= 0), "rows are grouped by ascending query"
    assert len(result.query) == sum(len(c) for c in per_query)
    for k, contacts in enumerate(per_query):
        got, want = contact_rows(result, k), expected_rows(contacts)
        assert len(got) == len(want), f"query {k}"
        for g, w in zip(got, want):
            assert same_floats(g[0], w[0]) and same_floats(g[1], w[1]) and same_floats([g[2]], [w[2]]), f"query {k}"
            assert g[3:] == w[3:], f"query {k}"


def with_specials(rng, a):
    """Seeded rows with NaN and infinities sprinkled in."""
    a = a.copy()
    for value in (np.nan, np.inf, -np.inf):
        rows = rng.choice(len(a), size=max(1, len(a) // 40), replace=False)
        a[rows, rng.integers(0, a.shape[1], size=len(rows))] = value
    return a


def rays(rng, n, size):
    origins = np.c_[rng.uniform(-2, size + 2, n), rng.uniform(-2, size + 2, n), rng.uniform(-3, 4, n)]
    directions = np.c_[rng.normal(0, 0.3, n), rng.normal(0, 0.3, n), rng.normal(-1, 0.8, n)]
    tmax = rng.choice([0.5, 3.0, 10.0, 1e30, -1.0, np.inf, np.nan], size=n, p=[.2, .3, .3, .05, .05, .05, .05])
    return with_specials(rng, origins), with_specials(rng, directions), tmax


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("label", MESHES)
@pytest.mark.parametrize("closest", [False, True], ids=["first", "closest"])
def test_ray_rows_equal_single_queries(label, closest, threads):
    mesh = MESHES[label]
    rng = np.random.default_rng(17)
    origins, directions, tmax = rays(rng, 300, mesh.bounds.max_x)
    batch = meshcoll.trimesh_ray_closest_collision_batch if closest else meshcoll.trimesh_ray_collision_batch
    single = meshcoll.trimesh_ray_closest_collision if closest else meshcoll.trimesh_ray_collision
    for t in (tmax, 4.0):
        result = batch(mesh, origins, directions, t, threads=threads)
        assert isinstance(result, meshcoll.RayHits)
        assert result.triangle.dtype == np.int32 and result.t.dtype == np.float64
        hits = 0
        for k in range(len(origins)):
            c = single(mesh, origins[k], directions[k], t if np.isscalar(t) else t[k])
            if c is None:
                assert result.triangle[k] == -1 and np.isnan(result.t[k]), k
                assert np.isnan(result.point[k]).all() and np.isnan(result.normal[k]).all(), k
            else:
                hits += 1
                assert result.triangle[k] == c.feature1 and same_floats([result.t[k]], [c.depth]), k
                assert same_floats(result.point[k], c.point) and same_floats(result.normal[k], c.normal), k
        assert 0 < hits < len(origins)


def spheres(rng, n, size):
    centers = np.c_[rng.uniform(-1, size + 1, n), rng.uniform(-1, size + 1, n), rng.uniform(-1.5, 1.5, n)]
    centers = with_specials(rng, centers)
    radii = rng.choice([0.3, 1.0, 2.5, -0.5, np.inf, np.nan], size=n, p=[.35, .3, .25, .04, .03, .03])
    return centers, radii


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("first_only", [False, True])
@pytest.mark.parametrize("label", MESHES)
def test_sphere_rows_equal_single_queries(label, first_only, threads):
    mesh = MESHES[label]
    centers, radii = spheres(np.random.default_rng(5), 200, mesh.bounds.max_x)
    for r in (radii, 1.5):
        result = meshcoll.trimesh_sphere_collision_batch(mesh, centers, r, first_only, threads=threads)
        per_query = [meshcoll.trimesh_sphere_collision(mesh, centers[k], r if np.isscalar(r) else r[k], first_only)
                     for k in range(len(centers))]
        assert any(per_query) and not all(per_query)
        assert_contacts_match(result, per_query)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("first_only", [False, True])
@pytest.mark.parametrize("label", MESHES)
def test_capsule_rows_equal_single_queries(label, first_only, threads):
    mesh = MESHES[label]
    rng = np.random.default_rng(9)
    p1, radii = spheres(rng, 200, mesh.bounds.max_x)
    p2 = p1 + rng.normal(0, 1.5, p1.shape)
    p2[::17] = p1[::17]  # a point for an axis
    p2[3::23, 2] = p1[3::23, 2]  # axes parallel to the faces
    result = meshcoll.trimesh_capsule_collision_batch(mesh, p1, p2, radii, first_only=first_only, threads=threads)
    per_query = [meshcoll.trimesh_capsule_collision(mesh, p1[k], p2[k], radii[k], first_only) for k in range(len(p1))]
    assert any(per_query) and not all(per_query)
    assert_contacts_match(result, per_query)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("first_only", [False, True])
@pytest.mark.parametrize("label", MESHES)
def test_plane_rows_equal_single_queries(label, first_only, threads):
    mesh = MESHES[label]
    rng = np.random.default_rng(3)
    normals = rng.normal(size=(120, 3))
    planes = with_specials(rng, np.c_[normals, rng.uniform(-0.7, 0.7, 120) * mesh.bounds.max_x])
    planes[:4] = [[0, 0, 1, -5], [0, 0, 1, 5], [0, 0, 2, 0], [1, 0, 0, 1e6]]  # none, all, scaled, all
    result = meshcoll.trimesh_plane_collision_batch(mesh, planes, first_only, threads)
    assert isinstance(result, meshcoll.PlaneHits)
    assert result.vertex.dtype == np.int32 and result.point.shape == (len(result.query), 3)
    total = 0
    for k in range(len(planes)):
        want = meshcoll.trimesh_plane_collision(mesh, planes[k], first_only)
        rows = np.flatnonzero(result.query == k)
        total += len(want)
        assert len(rows) == len(want), k
        for r, (point, depth) in zip(rows, want):
            assert same_floats(result.point[r], point) and same_floats([result.depth[r]], [depth]), k
    assert total == len(result.query) and total > 0


@pytest.mark.parametrize("threads", [1, 2])
def test_a_pending_placement_is_queried_as_placed(threads):
    """A mesh just transformed (its placement not yet applied by any reader) gives the rows that the
    single queries give on a mesh with the same matrix."""
    v, i = grid_arrays(22, wave=True)
    mesh, reference = TriMesh(v, i), TriMesh(v, i)
    move = translation(0.4, -0.3, 0.2) @ np.array([[0.8, -0.6, 0, 0], [0.6, 0.8, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])
    mesh.transform(move)
    reference.transform(move)
    centers, radii = spheres(np.random.default_rng(8), 80, 20.0)
    result = meshcoll.trimesh_sphere_collision_batch(mesh, centers, radii, threads=threads)
    assert_contacts_match(result, [meshcoll.trimesh_sphere_collision(reference, centers[k], radii[k])
                                   for k in range(len(centers))])
    origins, directions, tmax = rays(np.random.default_rng(8), 80, 20.0)
    mesh.transform(np.eye(4))
    mesh.transform(move)  # pending again
    hits = meshcoll.trimesh_ray_closest_collision_batch(mesh, origins, directions, tmax, threads=threads)
    for k in range(len(origins)):
        c = meshcoll.trimesh_ray_closest_collision(reference, origins[k], directions[k], tmax[k])
        assert hits.triangle[k] == (-1 if c is None else c.feature1), k


def test_plane_vertex_index_is_the_vertex():
    v, i = grid_arrays(4, wave=True)
    mesh = TriMesh(v, i)
    mesh.transform(translation(1, 2, 3))
    result = meshcoll.trimesh_plane_collision_batch(mesh, [[0, 0, 1, 3.2], [1, 0, 0, 2.5]])
    moved = v.astype(np.float32) + np.float32([1, 2, 3])
    assert np.array_equal(result.point, moved[result.vertex].astype(np.float64))


def tilted_pair():
    """A wavy grid and a smaller one stood across it, so that a few triangle pairs touch."""
    base = wavy(12)
    v, i = grid_arrays(5, wave=True)
    return base, (v * [0.6, 0.6, 1.0], i)


def random_poses(rng, n):
    poses = []
    for _ in range(n):
        a, b = rng.uniform(0, np.pi, 2)
        ca, sa, cb, sb = np.cos(a), np.sin(a), np.cos(b), np.sin(b)
        rot = np.array([[ca, -sa, 0], [sa, ca, 0], [0, 0, 1]]) @ np.array([[1, 0, 0], [0, cb, -sb], [0, sb, cb]])
        m = np.eye(4)
        m[:3, :3] = rot
        m[:3, 3] = rng.uniform([0, 0, -1.5], [12, 12, 1.5])
        poses.append(m)
    poses = np.array(poses)
    poses[5] = poses[4]                      # repeated: no new placement
    poses[9] = poses[8] + 5e-6 * np.eye(4)   # nearly equal to the previous: no new placement
    poses[13] = poses[12]
    poses[13][0, 3] += 2e-5                  # just different enough: a new placement
    poses[20, 1, 1] = np.nan                 # a NaN pose is always stored
    poses[30:34] = np.eye(4) * [1, 1, 1, 1]  # the starting placement again
    return poses


def assert_same_placement(a, b):
    assert a.bounds.bounds == b.bounds.bounds
    assert all(a.triangle(t) == b.triangle(t) or np.isnan(a.triangle(t)).any() for t in range(a.triangle_count))
    assert [a.aabb_set[j].bounds for j in range(0, len(a.aabb_set), 7)] == \
        [b.aabb_set[j].bounds for j in range(0, len(b.aabb_set), 7)] or np.isnan(a.bounds.bounds).any()


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("first_only", [False, True])
def test_pose_rows_equal_a_loop_of_transforms(first_only, threads):
    base, (v, i) = tilted_pair()
    start = translation(0.5, 0.5, 0.0)
    moving, reference = TriMesh(v, i), TriMesh(v, i)
    moving.transform(start)
    reference.transform(start)
    poses = random_poses(np.random.default_rng(11), 60)
    poses[30:34] = start
    result = meshcoll.trimesh_trimesh_collision_batch(moving, base, poses, first_only, threads)
    per_query = []
    for p in poses:
        reference.transform(p)
        per_query.append(meshcoll.trimesh_trimesh_collision(reference, base, first_only))
    assert sum(bool(c) for c in per_query) > 5 and not all(per_query)
    assert_contacts_match(result, per_query)
    if first_only:
        assert list(np.unique(result.query)) == [k for k, c in enumerate(per_query) if c]
    # Placed as after the loop, also the AABBSet's bound.
    assert_same_placement(moving, reference)
    assert moving.aabb_set.global_bounds.bounds == reference.aabb_set.global_bounds.bounds


@pytest.mark.parametrize("threads", THREADS)
def test_pose_sweep_of_a_mesh_with_itself_moves_both_sides(threads):
    v, i = grid_arrays(6, wave=True)
    mesh, reference = TriMesh(v, i), TriMesh(v, i)
    poses = random_poses(np.random.default_rng(2), 25)
    poses[:, :3, 3] *= 0.1
    result = meshcoll.trimesh_trimesh_collision_batch(mesh, mesh, poses, threads=threads)
    per_query = []
    for p in poses:
        reference.transform(p)
        per_query.append(meshcoll.trimesh_trimesh_collision(reference, reference))
    assert_contacts_match(result, per_query)
    assert_same_placement(mesh, reference)


def test_pose_prefix_uses_the_boxes_as_they_are():
    """Poses equal to the placement at the call do not move the mesh, so boxes written through its
    aabb_set still count, as they do for the loop of transforms."""
    base, (v, i) = tilted_pair()
    moving, reference = TriMesh(v, i), TriMesh(v, i)
    far = (100, 101, 100, 101, 100, 101)
    for m in (moving, reference):
        for j in range(len(m.aabb_set)):
            m.aabb_set[j] = far
    poses = np.array([np.eye(4), np.eye(4), translation(0.3, 0.2, 0.0), np.eye(4)])
    result = meshcoll.trimesh_trimesh_collision_batch(moving, base, poses, threads=2)
    per_query = []
    for p in poses:
        reference.transform(p)
        per_query.append(meshcoll.trimesh_trimesh_collision(reference, base))
    assert per_query[0] == [] and per_query[2] and per_query[3]
    assert_contacts_match(result, per_query)


@pytest.mark.parametrize("first_only", [False, True])
def test_mesh_pair_without_poses_is_one_query(first_only):
    base, (v, i) = tilted_pair()
    other = TriMesh(v, i)
    other.transform(translation(2.0, 3.0, 0.0))
    result = meshcoll.trimesh_trimesh_collision_batch(base, other, first_only=first_only)
    want = meshcoll.trimesh_trimesh_collision(base, other, first_only)
    assert want and set(result.query) == {0}
    assert_contacts_match(result, [want])


def test_results_are_named_tuples_of_arrays():
    mesh = MESHES["small"]
    hits = meshcoll.trimesh_ray_collision_batch(mesh, [[1, 1, 5]], [[0, 0, -1]], 10.0)
    triangle, t, point, normal = hits
    assert isinstance(hits, tuple) and hits._fields == ("triangle", "t", "point", "normal")
    assert triangle is hits.triangle and t.shape == (1,) and point.shape == normal.shape == (1, 3)
    assert repr(hits).startswith("RayHits(triangle=array([")
    with pytest.raises(AttributeError):
        hits.t = None
    for cls, fields in ((meshcoll.RayHits, "triangle t point normal"),
                        (meshcoll.ContactArrays, "query point normal depth feature1 feature2"),
                        (meshcoll.PlaneHits, "query vertex point depth")):
        assert cls._fields == tuple(fields.split()) and cls.__module__ == "meshcoll" and cls.__doc__
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", meshcoll.__version__)


def test_threads_take_numpy_integers_and_any_count():
    mesh = MESHES["sorted"]
    origins = np.c_[np.linspace(0, 20, 50), np.linspace(0, 20, 50), np.full(50, 3.0)]
    down = np.tile([0.0, 0.0, -1.0], (50, 1))
    results = [meshcoll.trimesh_ray_closest_collision_batch(mesh, origins, down, 9.0, threads=t)
               for t in (np.int32(3), 7, 10 ** 6, None)]
    for r in results[1:]:
        assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(results[0], r))


def test_empty_batches_give_empty_results():
    mesh = MESHES["small"]
    empty3 = np.empty((0, 3))
    hits = meshcoll.trimesh_ray_closest_collision_batch(mesh, empty3, empty3, np.empty(0))
    assert [a.shape for a in hits] == [(0,), (0,), (0, 3), (0, 3)]
    contacts = meshcoll.trimesh_sphere_collision_batch(mesh, empty3, 1.0)
    assert [a.shape for a in contacts] == [(0,), (0, 3), (0, 3), (0,), (0,), (0,)]
    assert [a.dtype for a in contacts] == [np.int32, np.float64, np.float64, np.float64, np.int32, np.int32]
    assert len(meshcoll.trimesh_capsule_collision_batch(mesh, empty3, empty3, 1.0).query) == 0
    assert len(meshcoll.trimesh_plane_collision_batch(mesh, np.empty((0, 4))).vertex) == 0
    before = mesh.bounds.bounds
    assert len(meshcoll.trimesh_trimesh_collision_batch(mesh, mesh, np.empty((0, 4, 4))).query) == 0
    assert mesh.bounds.bounds == before


def test_inputs_convert_as_numpy_asarray_does():
    mesh = MESHES["small"]
    as_lists = meshcoll.trimesh_sphere_collision_batch(mesh, [[1, 1, 0], (2, 2.5, 0.1)], [1, 0.5])
    as_float32 = meshcoll.trimesh_sphere_collision_batch(mesh, np.float32([[1, 1, 0], [2, 2.5, 0.1]]),
                                                         np.float32([1, 0.5]))
    strided = np.zeros((2, 6))
    strided[:, ::2] = [[1, 1, 0], [2, 2.5, 0.1]]
    as_view = meshcoll.trimesh_sphere_collision_batch(mesh, strided[:, ::2], np.array([1, 0.5]))
    for other in (as_float32, as_view):
        assert all(np.array_equal(a, b) for a, b in zip(as_lists, other))


M = MESHES["small"]
O3 = np.zeros((5, 3))
B = meshcoll.trimesh_ray_collision_batch


@pytest.mark.parametrize("call, exc, message", [
    (lambda: B(M, np.zeros((5, 2)), O3, 1.0), ValueError, r"^origins must have shape \(N, 3\), got \(5, 2\)$"),
    (lambda: B(M, np.zeros(3), O3, 1.0), ValueError, r"^origins must have shape \(N, 3\), got \(3,\)$"),
    (lambda: B(M, O3, np.zeros((4, 3)), 1.0), ValueError, r"^directions must have shape \(5, 3\), got \(4, 3\)$"),
    (lambda: B(M, O3, O3, np.zeros(4)), ValueError, r"^tmax must be a float or have shape \(5,\), got \(4,\)$"),
    (lambda: B(M, O3, O3, np.zeros((5, 1))), ValueError,
     r"^tmax must be a float or have shape \(5,\), got \(5, 1\)$"),
    (lambda: B(M, "abc", O3, 1.0), TypeError, r"^origins must be an array of numbers, got str"),
    (lambda: B(M, None, O3, 1.0), TypeError, r"^origins must be an array of numbers, got NoneType"),
    (lambda: B(M, O3, [[1, 2, None]] * 5, 1.0), TypeError, r"^directions must be an array of numbers"),
    (lambda: B(M, O3 + 1j, O3, 1.0), TypeError, r"^origins must be an array of numbers"),
    (lambda: B(M, O3, O3, "far"), TypeError, r"^tmax must be an array of numbers"),
    (lambda: B(3, O3, O3, 1.0), TypeError, r"^Argument 'trimesh' has incorrect type \(expected TriMesh, got int\)$"),
    (lambda: B(M, O3, O3), TypeError,
     r"^trimesh_ray_collision_batch\(\) takes at least 4 positional arguments \(3 given\)$"),
    (lambda: B(M, O3, O3, 1.0, 1, 2), TypeError,
     r"^trimesh_ray_collision_batch\(\) takes at most 5 positional arguments \(6 given\)$"),
    (lambda: B(M, O3, O3, 1.0, threads=0), ValueError, r"^threads must be a positive int or None, got 0$"),
    (lambda: B(M, O3, O3, 1.0, threads=-3), ValueError, r"^threads must be a positive int or None, got -3$"),
    (lambda: B(M, O3, O3, 1.0, threads=2.0), TypeError, r"^threads must be an int or None, got float$"),
    (lambda: B(M, O3, O3, 1.0, threads="2"), TypeError, r"^threads must be an int or None, got str$"),
    (lambda: B(M, O3, O3, 1.0, threads=True), TypeError, r"^threads must be an int or None, got bool$"),
    (lambda: B(M, O3, O3, 1.0, threads=np.int64(0)), ValueError, r"^threads must be a positive int or None, got 0$"),
    (lambda: meshcoll.trimesh_sphere_collision_batch(M, np.zeros((3, 3, 1)), 1.0), ValueError,
     r"^centers must have shape \(N, 3\), got \(3, 3, 1\)$"),
    (lambda: meshcoll.trimesh_sphere_collision_batch(M, np.zeros((3, 3)), np.ones((2, 2))), ValueError,
     r"^radii must be a float or have shape \(3,\), got \(2, 2\)$"),
    (lambda: meshcoll.trimesh_capsule_collision_batch(M, O3, np.zeros((6, 3)), 1.0), ValueError,
     r"^p2 must have shape \(5, 3\), got \(6, 3\)$"),
    (lambda: meshcoll.trimesh_capsule_collision_batch(M, O3, O3), TypeError,
     r"^trimesh_capsule_collision_batch\(\) takes at least 4 positional arguments \(3 given\)$"),
    (lambda: meshcoll.trimesh_plane_collision_batch(M, np.zeros((3, 3))), ValueError,
     r"^planes must have shape \(N, 4\), got \(3, 3\)$"),
    (lambda: meshcoll.trimesh_plane_collision_batch(M, [[0, 0, 1, "a"]]), TypeError,
     r"^planes must be an array of numbers"),
    (lambda: meshcoll.trimesh_trimesh_collision_batch(M, M, np.zeros((2, 4))), ValueError,
     r"^poses must have shape \(N, 4, 4\), got \(2, 4\)$"),
    (lambda: meshcoll.trimesh_trimesh_collision_batch(M, M, np.zeros((2, 3, 4))), ValueError,
     r"^poses must have shape \(N, 4, 4\), got \(2, 3, 4\)$"),
    (lambda: meshcoll.trimesh_trimesh_collision_batch(M, None), TypeError,
     r"^Argument 'trimesh2' has incorrect type \(expected TriMesh, got NoneType\)$"),
    (lambda: meshcoll.trimesh_trimesh_collision_batch(M, M, unknown=1), TypeError,
     r"^trimesh_trimesh_collision_batch\(\) got an unexpected keyword argument 'unknown'$"),
])
def test_bad_arguments(call, exc, message):
    with pytest.raises(exc, match=message) as info:
        call()
    assert info.type is exc


def test_a_failed_call_leaves_the_moving_mesh_where_it_was():
    base, (v, i) = tilted_pair()
    moving = TriMesh(v, i)
    before = moving.bounds.bounds
    with pytest.raises(TypeError):
        meshcoll.trimesh_trimesh_collision_batch(moving, base, np.stack([translation(1, 1, 0)] * 3), threads="x")
    assert moving.bounds.bounds == before


def test_in_use_rule_from_a_second_thread():
    """While a batch runs with the interpreter lock released, every other operation on its mesh raises
    instead of waiting or racing; the batch's own result is unharmed."""
    v, i = grid_arrays(120)  # 28,800 triangles: each ray scans them all
    mesh, other = TriMesh(v, i), TriMesh(v, i)
    rng = np.random.default_rng(1)
    origins = np.c_[rng.uniform(0, 120, 4000), rng.uniform(0, 120, 4000), np.full(4000, 1.0)]
    directions = np.tile([0.0, 0.0, -1.0], (4000, 1))
    expected = meshcoll.trimesh_ray_closest_collision_batch(mesh, origins, directions, 5.0)
    tied = mesh.aabb_set[0]
    box = tied.bounds
    stop, results = threading.Event(), []

    def sweep():
        while not stop.is_set():
            results.append(meshcoll.trimesh_ray_closest_collision_batch(mesh, origins, directions, 5.0, threads=1))

    operations = {
        "query": lambda: meshcoll.trimesh_sphere_collision(mesh, (1, 1, 0), 0.5),
        "mesh-mesh query": lambda: meshcoll.trimesh_trimesh_collision(other, mesh),
        "batch": lambda: meshcoll.trimesh_plane_collision_batch(mesh, [[0, 0, 1, 0]]),
        "transform": lambda: mesh.transform(np.eye(4)),
        "triangle": lambda: mesh.triangle(0),
        "clone": lambda: mesh.clone(),
        "decimate": lambda: mesh.decimate(10 ** 9),
        "bounds": lambda: mesh.bounds,
        "aabb_set read": lambda: mesh.aabb_set[0],
        "aabb_set write": lambda: mesh.aabb_set.__setitem__(0, box),
        "aabb_set bound": lambda: mesh.aabb_set.global_bounds,
        "find_intersections": lambda: other.aabb_set.find_intersections(mesh.aabb_set),
        "tied box write": lambda: setattr(tied, "bounds", box),
    }
    refused = {}
    worker = threading.Thread(target=sweep)
    worker.start()
    try:
        for name, op in operations.items():
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    op()
                except RuntimeError as e:
                    refused[name] = str(e)
                    break
    finally:
        stop.set()
        worker.join()
    assert refused == {name: "TriMesh is in use by a running batch query" for name in operations}
    assert results and all(all(np.array_equal(a, b, equal_nan=True) for a, b in zip(r, expected)) for r in results)
    # Afterwards everything works again.
    for op in operations.values():
        op()
    assert len(mesh.aabb_set) == mesh.triangle_count and mesh.aabb_set._id() != 0


def test_a_kept_aabb_set_outlives_its_mesh_and_is_never_in_use():
    v, i = grid_arrays(3)
    mesh = TriMesh(v, i)
    boxes = mesh.aabb_set
    del mesh
    boxes[0] = (0, 1, 0, 1, 0, 1)
    assert boxes[0].bounds == (0, 1, 0, 1, 0, 1)


def test_batch_functions_are_bound_after_the_other_names():
    names = [n for n in vars(meshcoll) if not n.startswith("__")]
    assert names[names.index("KX_BUFFER_MANAGER__MAX") + 1:][:9] == [
        "trimesh_trimesh_collision_batch", "trimesh_sphere_collision_batch", "trimesh_plane_collision_batch",
        "trimesh_capsule_collision_batch", "trimesh_ray_collision_batch", "trimesh_ray_closest_collision_batch",
        "RayHits", "ContactArrays", "PlaneHits"]
    assert isinstance(meshcoll.RayHits, type) and issubclass(meshcoll.RayHits, tuple)
    assert collections.namedtuple  # the result types are named tuples made by it
