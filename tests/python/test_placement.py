"""Placement and the hierarchy as Python sees them: a moved mesh answers every query exactly as a twin
searched by the plain scans (a twin whose boxes were written through its AABBSet, with their own
values), and a mesh's AABBSet always shows the current placement, also after the mesh is gone."""
import gc

import numpy as np
import pytest

import meshcoll
from meshcoll import TriMesh


def soup(n, seed, spread=4.0, offset=0.0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-spread, spread, size=(n, 1, 3)) + offset
    v = (centres + rng.uniform(-0.6, 0.6, size=(n, 3, 3))).reshape(-1, 3).astype(np.float32)
    return v, np.arange(3 * n, dtype=np.int32)


def placement(angle, shift, scale=1.0):
    c, s = np.cos(angle) * scale, np.sin(angle) * scale
    return np.array([[c, -s, 0, shift], [s, c, 0, 0.5 * shift], [0, 0, scale, -shift], [0, 0, 0, 1]])


def scanned_twin(v, i, matrix):
    """The same mesh, placed, whose boxes were rewritten with their own values: the scans search it."""
    twin = TriMesh(v, i)
    twin.transform(matrix)
    twin.aabb_set[0] = twin.aabb_set[0].bounds
    return twin


def contacts(result):
    if result is None:
        return None
    if isinstance(result, meshcoll.Contact):
        result = [result]
    return [(tuple(c.point), tuple(c.normal), c.depth, c.feature1, c.feature2) for c in result]


SIZES = [40, 700, 1500]
PLACEMENTS = [np.eye(4), placement(0.4, 1.5), placement(1.1, -2.0, 1.7), placement(0.2, 2500.0)]


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("k", range(len(PLACEMENTS)))
def test_moved_mesh_answers_like_the_scans(n, k):
    v, i = soup(n, n)
    w, j = soup(n + 37, n + 1)
    matrix = PLACEMENTS[k]
    mesh, other = TriMesh(v, i), TriMesh(w, j)
    ref, ref_other = scanned_twin(v, i, matrix), scanned_twin(w, j, np.eye(4))
    mesh.transform(matrix)  # pending: nothing reads the whole placement before the queries
    rng = np.random.default_rng(k)
    base = np.asarray(matrix)[:3, 3]
    for _ in range(6):
        c = base + rng.uniform(-5, 5, 3)
        r = float(rng.uniform(0.1, 3.0))
        d = rng.uniform(-1, 1, 3)
        for first_only in (False, True):
            assert contacts(meshcoll.trimesh_sphere_collision(mesh, c, r, first_only)) == contacts(
                meshcoll.trimesh_sphere_collision(ref, c, r, first_only))
            assert contacts(meshcoll.trimesh_capsule_collision(mesh, c, c + d, r, first_only)) == contacts(
                meshcoll.trimesh_capsule_collision(ref, c, c + d, r, first_only))
        assert contacts(meshcoll.trimesh_ray_collision(mesh, c, d, 20.0)) == contacts(
            meshcoll.trimesh_ray_collision(ref, c, d, 20.0))
        assert contacts(meshcoll.trimesh_ray_closest_collision(mesh, c, d, 20.0)) == contacts(
            meshcoll.trimesh_ray_closest_collision(ref, c, d, 20.0))
    for first_only in (False, True):
        assert contacts(meshcoll.trimesh_trimesh_collision(mesh, other, first_only)) == contacts(
            meshcoll.trimesh_trimesh_collision(ref, ref_other, first_only))
        assert contacts(meshcoll.trimesh_trimesh_collision(other, mesh, first_only)) == contacts(
            meshcoll.trimesh_trimesh_collision(ref_other, ref, first_only))
    assert mesh.aabb_set.find_intersections(other.aabb_set) == ref.aabb_set.find_intersections(ref_other.aabb_set)
    assert mesh.aabb_set.find_intersections(mesh.aabb_set) == ref.aabb_set.find_intersections(ref.aabb_set)
    # Read last: the whole placement, as the twin has it.
    assert mesh.bounds.bounds == ref.bounds.bounds
    assert mesh.triangle(n - 1) == ref.triangle(n - 1)
    plane = [(tuple(p), float(d)) for p, d in meshcoll.trimesh_plane_collision(mesh, (0, 0, 1, 0))]
    assert plane == [(tuple(p), float(d)) for p, d in meshcoll.trimesh_plane_collision(ref, (0, 0, 1, 0))]


def test_aabb_set_shows_the_current_placement():
    v, i = soup(900, 3)
    mesh = TriMesh(v, i)
    boxes = mesh.aabb_set
    tied = boxes[5]
    before = tied.bounds
    mesh.transform(placement(0.0, 10.0))
    # A tied box read after the move sees the moved values.
    assert tied.bounds[0] == pytest.approx(before[0] + 10.0, abs=1e-4)
    assert boxes[5].bounds == tied.bounds
    assert mesh.bounds.bounds == boxes.global_bounds.bounds
    assert boxes.global_bounds.min_x == pytest.approx(float(v[:, 0].min()) + 10.0, abs=1e-4)
    # Moved again and the mesh dropped before anything read it: the set keeps the last placement.
    mesh.transform(placement(0.0, -20.0))
    expected_min_x = float(v[:, 0].min()) - 20.0
    pairs = boxes.find_intersections(boxes)  # through the pending mesh's hierarchy
    del mesh
    gc.collect()
    assert boxes.global_bounds.min_x == pytest.approx(expected_min_x, abs=1e-4)
    assert tied.bounds[0] == pytest.approx(before[0] - 20.0, abs=1e-4)
    assert boxes.find_intersections(boxes) == pairs  # the set alone, by the sweep


def test_boxes_written_through_the_set_are_searched_until_the_next_move():
    v, i = soup(700, 4)
    mesh = TriMesh(v, i)
    mesh.transform(placement(0.3, 1.0))
    far = (100.0, 101.0, 100.0, 101.0, 100.0, 101.0)
    mesh.aabb_set[10] = far
    hits = meshcoll.trimesh_sphere_collision(mesh, (100.5, 100.5, 100.5), 0.1)
    assert hits == []  # the triangle is elsewhere, but its box is searched where it was written
    assert (10, 10) in mesh.aabb_set.find_intersections(mesh.aabb_set)
    mesh.transform(placement(0.3, 1.0))  # same matrix: boxes stay as written
    assert mesh.aabb_set[10].bounds == far
    mesh.transform(placement(0.3, 2.0))  # a move rewrites every box
    assert mesh.aabb_set[10].bounds != far
