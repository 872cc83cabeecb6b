import gc
import weakref

import numpy as np
import pytest

import meshcoll
from meshcoll import TriMesh

from conftest import grid_mesh

QUAD_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=np.float64)
QUAD_I = [0, 1, 2, 0, 2, 3]


def quad():
    return TriMesh(QUAD_V, QUAD_I)


def translation(x=0.0, y=0.0, z=0.0):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


class NoShapeList(list):
    pass


@pytest.mark.parametrize(
    "vertices, indices, exc, message",
    [
        (None, QUAD_I, ValueError, r"^vertices and indices cannot be None\.$"),
        (QUAD_V, None, ValueError, r"^vertices and indices cannot be None\.$"),
        (QUAD_V, np.array(QUAD_I).reshape(2, 3), ValueError,
         r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
        (QUAD_V.ravel(), QUAD_I, ValueError, r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
        (QUAD_V, [0, 1, -1], ValueError, r"^Vertex index out of range$"),
        (QUAD_V, [0, 1, 4], ValueError, r"^Vertex index out of range$"),
        (QUAD_V.tolist(), [0, 1, 2], AttributeError, "shape"),
        (QUAD_V.tolist(), [0, 1, -2], ValueError, r"^Vertex index out of range$"),
        (np.zeros((4, 0)), [0, 1, 2], IndexError, r"^Out of bounds on buffer access \(axis 1\)$"),
        (np.zeros((4, 2)), [0, 1, 2], ValueError, r"^vertices must have shape \(N, 3\)$"),
        (np.zeros((4, 4)), [0, 1, 2], ValueError, r"^vertices must have shape \(N, 3\)$"),
        (QUAD_V, [0, 1], ValueError, r"^indices must contain at least one triangle$"),
        (QUAD_V, [], ValueError, None),
        (QUAD_V, [0, 1, 2 ** 33], OverflowError, None),
        (QUAD_V, np.array([0, 1, 2 ** 33]), ValueError, r"^Vertex index out of range$"),
        (QUAD_V, [0, 1, "a"], ValueError, None),
    ],
)
def test_constructor_errors(vertices, indices, exc, message):
    with pytest.raises(exc, match=message):
        TriMesh(vertices, indices)


def test_nan_index_is_caught_on_the_copy():
    # The caller-side range test cannot see a NaN; the copied indices are checked natively.
    with pytest.warns(RuntimeWarning), pytest.raises(ValueError, match=r"^Vertex index out of range$"):
        TriMesh(QUAD_V, np.array([0.0, 1.0, np.nan]))


def test_indices_changed_after_the_range_test_are_caught():
    class Sneaky:
        """Passes the range test, then reports a shape that lets a bad index through."""

        def __init__(self):
            self.data = np.array(QUAD_V)

        def __array__(self, dtype=None, copy=None):
            return self.data.astype(dtype or np.float64)

        @property
        def shape(self):
            return (10 ** 9, 3)

    with pytest.raises(ValueError, match=r"^Vertex index out of range$"):
        TriMesh(Sneaky(), [0, 1, 7])


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at least 2 positional arguments \(1 given\)$"):
        TriMesh(QUAD_V)
    with pytest.raises(TypeError, match=r"^__cinit__\(\) takes at most 3 positional arguments \(4 given\)$"):
        TriMesh(QUAD_V, QUAD_I, None, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        TriMesh(QUAD_V, QUAD_I, colour=1)


def test_read_only_float32_refused_but_float64_copied():
    ro32 = np.array(QUAD_V, dtype=np.float32)
    ro32.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        TriMesh(ro32, QUAD_I)
    ro64 = QUAD_V.copy()
    ro64.flags.writeable = False
    assert TriMesh(ro64, QUAD_I).triangle_count == 2


def test_array_forms():
    assert TriMesh(QUAD_V.tolist() and np.asarray(QUAD_V.tolist()), tuple(QUAD_I)).triangle_count == 2
    strided = np.zeros((4, 6))
    strided[:, ::2] = QUAD_V
    m = TriMesh(strided[:, ::2], np.array(QUAD_I, dtype=np.int64))
    assert m.triangle(1) == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0))
    # Float indices pass the range test unconverted, then truncate.
    assert TriMesh(QUAD_V, [0.2, 1.7, 2.9]).triangle(0) == ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0))
    # Trailing indices form no triangle but are range-checked.
    assert TriMesh(QUAD_V, [0, 1, 2, 3]).triangle_count == 1
    with pytest.raises(ValueError, match="Vertex index out of range"):
        TriMesh(QUAD_V, [0, 1, 2, 9])

    class MappedShape:
        """Array-like whose `shape` is subscripted, not iterated, by the range test."""
        shape = {0: 4}

        def __array__(self, dtype=None, copy=None):
            return QUAD_V.astype(dtype)

    assert TriMesh(MappedShape(), QUAD_I).triangle_count == 2
    with pytest.raises(ValueError, match="Vertex index out of range"):
        TriMesh(MappedShape(), [0, 1, 4])


def test_caller_arrays_are_copied():
    v = np.array(QUAD_V, dtype=np.float32)
    i = np.array(QUAD_I, dtype=np.int32)
    m = TriMesh(v, i)
    v[:] = 7
    i[:] = 0
    assert m.triangle(1) == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0))


def test_triangle_and_values():
    m = TriMesh(np.array([[0.1, 0, 0], [1, 0, 0], [0, 1, 0]]), [0, 1, 2])
    (a, b, c) = m.triangle(0)
    assert a == (0.10000000149011612, 0.0, 0.0)
    assert all(type(x) is float for x in a)
    assert m.triangle(2.9 - 2) == m.triangle(0)
    for bad in (-1, 1, 2 ** 31 - 1):
        with pytest.raises(IndexError, match="^triangle index out of range$"):
            m.triangle(bad)
    with pytest.raises(TypeError, match="^an integer is required$"):
        m.triangle("0")
    with pytest.raises(OverflowError):
        m.triangle(2 ** 40)


def test_transform_moves_triangles_bounds_and_boxes():
    m = quad()
    s = m.aabb_set
    m.transform(translation(5))
    assert m.triangle(0)[0] == (5.0, 0.0, 0.0)
    assert m.bounds.bounds == (5.0, 6.0, 0.0, 1.0, 0.0, 0.0)
    assert s.global_bounds.bounds == m.bounds.bounds
    assert m.aabb_set[0].bounds == (5.0, 6.0, 0.0, 1.0, 0.0, 0.0)
    # Absolute, not composed.
    m.transform(translation(5).tolist())
    assert m.triangle(0)[0] == (5.0, 0.0, 0.0)
    m.transform(translation(5, 0, 1e-6))  # below the change threshold: nothing moves
    assert m.triangle(0)[0] == (5.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "matrix, exc, message",
    [
        (None, TypeError, r"^Argument 'matrix' must not be None$"),
        (list(range(16)), ValueError, r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
        (np.zeros((3, 4)), ValueError, r"^Transformation _matrix should have dimension \(4, 4\)$"),
        (np.zeros((4, 4, 1)), ValueError, r"^Buffer has wrong number of dimensions \(expected 2, got 3\)$"),
        ("abc", ValueError, None),
    ],
)
def test_transform_errors(matrix, exc, message):
    m = quad()
    with pytest.raises(exc, match=message):
        m.transform(matrix)
    assert m.triangle(0)[0] == (0.0, 0.0, 0.0)


def test_clone_is_independent_and_untransformed():
    class Sub(TriMesh):
        pass

    m = Sub(QUAD_V, QUAD_I)
    m.transform(translation(5))
    c = m.clone()
    assert type(c) is TriMesh
    assert c.triangle(0)[0] == (0.0, 0.0, 0.0)
    assert c.bounds.bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 0.0)
    assert c._id() != m._id() and m._id() == m._id()
    del m
    gc.collect()
    assert c.triangle(1)[2] == (0.0, 1.0, 0.0)


def test_aabb_set_identity_lifetime_and_writes():
    m = quad()
    s = m.aabb_set
    assert m.aabb_set is s and len(s) == 2
    s[0] = (10, 11, 10, 11, 10, 11)
    # The queries see the written box until the next update moves the mesh.
    assert meshcoll.trimesh_sphere_collision(m, (0.9, 0.1, 0.0), 0.05) == []
    m.transform(translation(1))
    m.transform(translation(0))
    assert len(meshcoll.trimesh_sphere_collision(m, (0.9, 0.1, 0.0), 0.05)) == 1
    del m
    gc.collect()
    assert s[1].bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 0.0)
    assert s.global_bounds.bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 0.0)


def test_flag_and_properties():
    m = TriMesh(QUAD_V, QUAD_I, flag=True)
    assert m.triangle_count == 2
    for name in ("aabb_set", "bounds", "triangle_count"):
        with pytest.raises(AttributeError):
            setattr(m, name, None)
    assert TriMesh.__doc__.startswith("Represents a triangle mesh\n    \n")
    assert TriMesh.transform.__doc__.startswith("Transform triangle mesh in-place with given matrix.\n")
    assert TriMesh._id.__doc__ is None


def test_large_mesh_uses_sorted_boxes():
    m = grid_mesh(25)
    assert m.triangle_count == 1250
    assert m.bounds.bounds == (0.0, 25.0, 0.0, 25.0, 0.0, 0.0)
    m.transform(translation(0, 0, 2))
    assert m.aabb_set.global_bounds.min_z == 2.0


def test_mesh_lifetime_and_gc():
    class Sub(TriMesh):
        pass

    m = Sub(QUAD_V, QUAD_I)
    m.me = m
    r = weakref.ref(m)
    del m
    gc.collect()
    assert r() is None
