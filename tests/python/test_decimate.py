import sys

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


class NumpyStandIn:
    """Stands in for NumPy as meshcoll.np: decimate then merges corners with numpy.unique as written."""

    def __getattr__(self, name):
        return getattr(np, name)


def unique_runs(fn):
    """fn's result and how often NumPy's unique implementation ran during it."""
    runs = []

    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and code.co_name == "_unique1d" and "numpy" in code.co_filename:
            runs.append(1)

    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, len(runs)


def decimated(mesh, target, monkeypatch, stand_in=False):
    """The vertex and index arrays decimate builds its result from (bit for bit), and how often
    numpy.unique ran; with stand_in, through an `np` that is not NumPy itself."""
    exported = []
    real_array = np.array

    def capturing(obj, *args, **kwargs):
        a = real_array(obj, *args, **kwargs)
        if isinstance(obj, list):  # the exported coordinates and corners
            exported.append(a)
        return a

    with monkeypatch.context() as mp:
        mp.setattr(np, "array", capturing)
        if stand_in:
            mp.setattr(meshcoll, "np", NumpyStandIn())
        d, runs = unique_runs(lambda: mesh.decimate(target))
    vertices, indices = exported[-2:]
    assert d.triangle_count == len(indices) // 3
    return (vertices.dtype, vertices.shape, vertices.tobytes(), indices.dtype, indices.tobytes()), runs


def soup_of(v, idx):
    """One vertex record per corner, in a shuffled order, plus unused vertices."""
    rng = np.random.default_rng(11)
    corners = np.asarray(v, np.float32)[idx]
    order = rng.permutation(len(corners))
    records = np.vstack([corners[order], [[7.0, 7.0, 7.0], [np.nan, 0.0, -0.0]]])
    where = np.empty(len(order), np.int32)
    where[order] = np.arange(len(order))
    return records, where


def differential_meshes():
    v, idx = wavy_grid(30)
    v = v + 0.0  # -0.0 becomes +0.0
    rng = np.random.default_rng(3)
    inf = v.copy()
    inf[[5, 300, 700]] = [[np.inf, 1.0, 2.0], [3.0, -np.inf, 0.5], [np.inf, np.inf, -np.inf]]
    pool = rng.uniform(-1, 1, (400, 3)).astype(np.float32)
    return {
        "grid": (v, idx),
        "random": (pool, rng.integers(0, 400, 3 * 2000)),
        "duplicated": soup_of(v, idx),
        "infinite": (inf, idx),
        "denormal": ((v * 1e-40).astype(np.float32), idx),
        "far": (v + 1e6, idx),
        "coarse": (np.round(v * 2) / 2 + 0.0, idx),  # coincident corners, zero-area triangles
    }


DIFFERENTIAL = differential_meshes()


@pytest.mark.parametrize("name", sorted(DIFFERENTIAL))
def test_native_merge_gives_what_numpy_unique_gives(name, monkeypatch):
    v, idx = DIFFERENTIAL[name]
    corners = np.asarray(v, np.float32)[idx]
    assert not np.isnan(corners).any() and not np.signbit(corners[corners == 0]).any()
    m = TriMesh(v, idx)
    for target in (m.triangle_count - 1, m.triangle_count // 2, m.triangle_count // 10, -1):
        native, native_runs = decimated(m, target, monkeypatch)
        reference, reference_runs = decimated(m, target, monkeypatch, stand_in=True)
        assert (native_runs, reference_runs) == (0, 1)
        assert native == reference, f"target {target}"


def with_corner(v, idx, row, value):
    v = np.array(v, np.float32)
    v[idx[row]] = value
    return v, idx


@pytest.mark.parametrize("value", [
    (np.nan, 1.0, 1.0), (1.0, 2.0, np.nan), (-0.0, 3.0, 0.5), (4.0, 4.0, -0.0)], ids=["nan-x", "nan-z", "negzero-x", "negzero-z"])
def test_nan_and_negative_zero_are_merged_by_numpy_unique(value, monkeypatch):
    # Rows equal under float comparison but not bit for bit (-0.0 and +0.0), or never equal (NaN):
    # numpy.unique's own sort decides which one stands for the merged row.
    v, idx = wavy_grid(12)
    v, idx = with_corner(v + 0.0, idx, 40, value)
    m = TriMesh(v, idx)
    for target in (m.triangle_count // 3, -1):
        via_numpy, runs = decimated(m, target, monkeypatch)
        reference, reference_runs = decimated(m, target, monkeypatch, stand_in=True)
        assert (runs, reference_runs) == (1, 1)
        assert via_numpy == reference


def test_vertices_no_corner_names_do_not_matter(monkeypatch):
    v, idx = wavy_grid(12)
    v = np.vstack([v + 0.0, [[np.nan, -0.0, 0.0]]])
    m = TriMesh(v, idx)
    native, runs = decimated(m, 50, monkeypatch)
    reference, _ = decimated(m, 50, monkeypatch, stand_in=True)
    assert runs == 0 and native == reference


def counting(name, calls):
    real = getattr(np, name)

    def wrapper(*args, **kwargs):
        calls.append(([(a.dtype, a.shape) for a in args if isinstance(a, np.ndarray)], kwargs))
        return real(*args, **kwargs)

    return wrapper


@pytest.mark.parametrize("name", ["unique", "asarray", "int32"])
def test_replaced_numpy_functions_are_called(name, monkeypatch):
    v, idx = wavy_grid(12)
    m = TriMesh(v + 0.0, idx)
    expected, _ = decimated(m, 40, monkeypatch)
    calls = []
    # int32 is only handed to astype: an equal dtype object in its place shows the same route.
    monkeypatch.setattr(np, name, np.dtype(np.int32) if name == "int32" else counting(name, calls))
    got, runs = decimated(m, 40, monkeypatch)
    assert runs == 1 and got == expected
    if name == "unique":
        assert calls == [([(np.dtype(np.float32), (len(idx), 3))], {"return_inverse": True, "axis": 0})]
    if name == "asarray":
        assert len(calls) >= 2  # the vertex and index views, then what NumPy itself converts
    monkeypatch.undo()
    assert decimated(m, 40, monkeypatch) == (expected, 0)  # NumPy's own again: native again
