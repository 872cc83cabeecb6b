"""Sphere and capsule queries, single and batched, through every kind of change a mesh goes through
(transform, a nearly equal transform, a write through its AABBSet, clone, decimate), each step
compared with a twin searched by the plain scans (its boxes rewritten with their own values), so that
the node boxes a mesh keeps for its placement can never show an outdated placement."""
import numpy as np
import pytest

import meshcoll
from meshcoll import TriMesh


def clustered(n, seed):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-4, 4, size=(n, 1, 3))
    centres[::3, 0, 0] += 9.0
    v = (centres + rng.uniform(-0.5, 0.5, size=(n, 3, 3))).reshape(-1, 3).astype(np.float32)
    return v, np.arange(3 * n, dtype=np.int32)


def placement(angle, shift):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, 0, s, shift], [0, 1, 0, -0.5 * shift], [-s, 0, c, 0.25 * shift], [0, 0, 0, 1]])


# The matrix each mesh holds: a nearly equal one leaves the one before in place.
MATRIX = {}


def place(mesh, matrix, holds=None):
    mesh.transform(matrix)
    MATRIX[id(mesh)] = np.asarray(matrix if holds is None else holds, dtype=np.float64)


def scanned(mesh):
    """A copy of the mesh as placed, searched by the scans."""
    twin = mesh.clone()
    twin.transform(MATRIX[id(mesh)])
    twin.aabb_set[0] = twin.aabb_set[0].bounds
    return twin


def rows(result):
    return tuple(np.asarray(a).tobytes() for a in result)


def contact_tuple(c):
    """The contact as bytes, so that NaN compares equal to itself."""
    values = np.array([*c.point, *c.normal, c.depth], dtype=np.float64).tobytes()
    return values, c.feature1, c.feature2


def expect_same_answers(mesh, twin, what, rng):
    n = 60
    centres = rng.uniform(-6, 14, size=(n, 3))
    ends = centres + rng.uniform(-2, 2, size=(n, 3))
    radii = rng.uniform(0.05, 2.0, size=n)
    centres[7] = np.nan
    radii[11] = np.inf
    for first_only in (False, True):
        for k in range(n):
            got = meshcoll.trimesh_sphere_collision(mesh, centres[k], radii[k], first_only)
            want = meshcoll.trimesh_sphere_collision(twin, centres[k], radii[k], first_only)
            assert [contact_tuple(c) for c in got] == [contact_tuple(c) for c in want], (what, "sphere", k)
            got = meshcoll.trimesh_capsule_collision(mesh, centres[k], ends[k], radii[k], first_only)
            want = meshcoll.trimesh_capsule_collision(twin, centres[k], ends[k], radii[k], first_only)
            assert [contact_tuple(c) for c in got] == [contact_tuple(c) for c in want], (what, "capsule", k)
        for threads in (1, 3):
            got = meshcoll.trimesh_sphere_collision_batch(mesh, centres, radii, first_only, threads=threads)
            want = meshcoll.trimesh_sphere_collision_batch(twin, centres, radii, first_only, threads=threads)
            assert rows(got) == rows(want), (what, "sphere batch", first_only, threads)
            got = meshcoll.trimesh_capsule_collision_batch(mesh, centres, ends, radii, first_only, threads=threads)
            want = meshcoll.trimesh_capsule_collision_batch(twin, centres, ends, radii, first_only, threads=threads)
            assert rows(got) == rows(want), (what, "capsule batch", first_only, threads)


@pytest.mark.parametrize("n", [40, 1500])
def test_box_queries_follow_every_change(n):
    rng = np.random.default_rng(n)
    v, i = clustered(n, n)
    mesh = TriMesh(v, i)
    place(mesh, np.eye(4))
    steps = [
        ("created", lambda: None),
        ("moved", lambda: place(mesh, placement(0.5, 1.5))),
        ("nearly the same matrix", lambda: place(mesh, placement(0.5, 1.5) + 1e-7, placement(0.5, 1.5))),
        ("moved again", lambda: place(mesh, placement(-1.2, -3.0))),
        ("box written through the set", lambda: mesh.aabb_set.__setitem__(3, mesh.aabb_set[3].bounds)),
        ("moved after the write", lambda: place(mesh, placement(0.3, 0.0))),
    ]
    for what, change in steps:
        change()
        expect_same_answers(mesh, scanned(mesh), what, rng)
    clone = mesh.clone()
    place(clone, placement(0.3, 0.0))
    expect_same_answers(clone, scanned(clone), "clone, placed", rng)
    if n >= 1500:
        smaller = mesh.decimate(n // 3)
        place(smaller, placement(0.7, 2.0))
        expect_same_answers(smaller, scanned(smaller), "decimated, placed", rng)
