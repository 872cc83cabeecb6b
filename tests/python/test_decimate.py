import numpy as np
import pytest

import meshcoll
from meshcoll import TriMesh

from conftest import grid_arrays


def wavy_grid(n):
    return grid_arrays(n, wave=True)


def corners(mesh):
    return [mesh.triangle(t) for t in range(mesh.triangle_count)]


def test_target_at_or_above_count_returns_self():
    m = TriMesh(*wavy_grid(4))
    assert m.decimate(m.triangle_count) is m
    assert m.decimate(10 ** 6) is m


def test_argument_rules():
    m = TriMesh(*wavy_grid(6))
    assert m.decimate(10.9).triangle_count <= 10
    with pytest.raises(TypeError):
        m.decimate(target_count=3)
    with pytest.raises(TypeError, match="^an integer is required$"):
        m.decimate("3")
    with pytest.raises(OverflowError):
        m.decimate(2 ** 31)


def test_reduces_and_leaves_source_unchanged():
    v, idx = wavy_grid(20)
    m = TriMesh(v, idx)
    before = corners(m)
    d = m.decimate(200)
    assert type(d) is TriMesh and d is not m
    assert 150 <= d.triangle_count <= 200
    assert corners(m) == before
    lo, hi = m.bounds.bounds, d.bounds.bounds
    assert all(abs(a - b) < 1.0 for a, b in zip(lo, hi))


def test_subclass_gets_plain_trimesh():
    class Sub(TriMesh):
        pass

    assert type(Sub(*wavy_grid(6)).decimate(10)) is TriMesh


def test_transformed_mesh_is_decimated_untransformed():
    m = TriMesh(*wavy_grid(8))
    t = np.eye(4)
    t[0, 3] = 100
    m.transform(t)
    d = m.decimate(20)
    assert d.bounds.min_x == 0.0 and d.bounds.max_x == 8.0


def test_coincident_vertices_are_merged_before_simplifying():
    v, idx = wavy_grid(8)
    shared = TriMesh(v, idx).decimate(30)
    # The same surface with one vertex record per corner, and an unused vertex far away.
    soup = np.vstack([v[idx], [[50.0, 50.0, 50.0]]])
    split = TriMesh(soup, list(range(len(idx)))).decimate(30)
    assert corners(split) == corners(shared)
    assert split.bounds.max_x == 8.0


def test_flat_square_to_zero_fails_at_construction():
    m = TriMesh(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], float), [0, 1, 2, 0, 2, 3])
    with pytest.raises(ValueError) as info:
        m.decimate(0)
    tb = info.value.__traceback__
    names = []
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "meshcoll.TriMesh.decimate" in names and "meshcoll.TriMesh.__cinit__" in names


def test_trailing_indices_are_dropped():
    v, idx = wavy_grid(4)
    v = np.vstack([v, [[50, 50, 50]]])
    m = TriMesh(v, [*idx, len(v) - 1])
    d = m.decimate(m.triangle_count - 1)
    assert d.bounds.max_x == 4.0


def test_views_given_to_numpy_are_read_only_and_keep_the_mesh():
    kept = []
    real_np = meshcoll.np

    class Spy:
        def __getattr__(self, name):
            return getattr(real_np, name)

        def asarray(self, obj, *args, **kwargs):
            a = real_np.asarray(obj, *args, **kwargs)
            kept.append(a)
            return a

    m = TriMesh(*wavy_grid(5))
    meshcoll.np = Spy()
    try:
        d = m.decimate(10)
    finally:
        meshcoll.np = real_np
    assert d.triangle_count <= 10
    vertex_view = kept[0]
    assert vertex_view.dtype == np.float32 and vertex_view.shape == (36, 3)
    with pytest.raises(ValueError):
        vertex_view[0, 0] = 5
    del m
    assert vertex_view[1, 0] == 1.0


def test_bad_unique_results_are_refused():
    real_np = meshcoll.np

    class Liar:
        def __getattr__(self, name):
            return getattr(real_np, name)

        def unique(self, a, **kwargs):
            pos, inv = real_np.unique(a, **kwargs)
            inv = real_np.asarray(inv).ravel().copy()
            inv[0] = len(pos) + 1000
            return pos, inv

    m = TriMesh(*wavy_grid(4))
    meshcoll.np = Liar()
    try:
        with pytest.raises(ValueError):
            m.decimate(5)
    finally:
        meshcoll.np = real_np
    assert m.decimate(5).triangle_count <= 5  # the mesh was unlocked on the failure path
