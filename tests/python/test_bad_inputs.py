"""Bad inputs per public entry point and the exact exception each gives.

Messages that meshcoll itself writes are matched exactly, and so are those that the interpreter or
NumPy raise and meshcoll passes through unchanged (as CPython 3.10 and NumPy 2 word them).
"""
import os
import re

import numpy as np
import pytest

import meshcoll
from meshcoll import (AABB, AABBSet, Contact, TriMesh, trimesh_capsule_collision, trimesh_plane_collision,
                      trimesh_ray_closest_collision, trimesh_ray_collision, trimesh_sphere_collision,
                      trimesh_trimesh_collision)

V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=np.float64)
I = [0, 1, 2, 0, 2, 3]
MESH = TriMesh(V, I)
BOX = AABB(0, 1, 0, 1, 0, 1)
SET = AABBSet(5)
PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def boom(*_):
    raise ZeroDivisionError("boom")


class Float:
    """A number whose __float__ runs `f`."""

    def __init__(self, f):
        self.f = f

    def __float__(self):
        return self.f()


class Int:
    """A number whose __int__ runs `f`."""

    def __init__(self, f):
        self.f = f

    def __int__(self):
        return self.f()


class Index:
    """An index whose comparisons with 0 and the count pass whatever __index__ says."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __lt__(self, other):
        return False

    def __ge__(self, other):
        return False


class Seq:
    """A vector whose items come from `f(i)`."""

    def __init__(self, f):
        self.f = f

    def __getitem__(self, i):
        return self.f(i)


class Bounds:
    def __init__(self, bounds):
        self.bounds = bounds


def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


# (entry point, what is wrong, call, exception, message)
CASES = [
    ("AABB", "no arguments", lambda: AABB(), TypeError, "__cinit__() takes exactly 6 positional arguments (0 given)"),
    ("AABB", "seven arguments", lambda: AABB(1, 2, 3, 4, 5, 6, 7), TypeError,
     "__cinit__() takes exactly 6 positional arguments (7 given)"),
    ("AABB", "a str value", lambda: AABB(1, 2, 3, 4, 5, "x"), TypeError, "must be real number, not str"),
    ("AABB", "None", lambda: AABB(1, 2, 3, 4, 5, None), TypeError, "must be real number, not NoneType"),
    ("AABB", "an int beyond float range", lambda: AABB(1, 2, 3, 4, 5, 10 ** 400), OverflowError,
     "int too large to convert to float"),
    ("AABB", "__float__ raises", lambda: AABB(1, 2, 3, 4, 5, Float(boom)), ZeroDivisionError, "boom"),
    ("AABB", "__float__ returns a str", lambda: AABB(1, 2, 3, 4, 5, Float(lambda: "1")), TypeError,
     "Float.__float__ returned non-float (type str)"),
    ("AABB", "unknown keyword", lambda: AABB(1, 2, 3, 4, 5, 6, foo=1), TypeError,
     "__cinit__() got an unexpected keyword argument 'foo'"),
    ("AABB", "repeated keyword", lambda: AABB(1, 2, 3, 4, 5, 6, min_x=1), TypeError,
     "__cinit__() got multiple values for keyword argument 'min_x'"),
    ("AABB.bounds", "three values", lambda: setattr(BOX, "bounds", (1, 2, 3)), ValueError,
     "need more than 3 values to unpack"),
    ("AABB.bounds", "seven values", lambda: setattr(BOX, "bounds", (1,) * 7), ValueError,
     "too many values to unpack (expected 6)"),
    ("AABB.bounds", "not iterable", lambda: setattr(BOX, "bounds", 5), TypeError, "'int' object is not iterable"),
    ("AABB.bounds", "iteration raises", lambda: setattr(BOX, "bounds", (boom(x) for x in range(6))),
     ZeroDivisionError, "boom"),
    ("AABB.bounds", "deleted", lambda: delattr(BOX, "bounds"), NotImplementedError, "__del__"),
    ("AABB.min_x", "a str", lambda: setattr(BOX, "min_x", "x"), TypeError, "must be real number, not str"),
    ("AABB.max_z", "deleted", lambda: delattr(BOX, "max_z"), NotImplementedError, "__del__"),
    ("AABB[]", "index 6", lambda: BOX[6], IndexError, "tuple index out of range"),
    ("AABB[]", "a str key", lambda: BOX["x"], TypeError, "tuple indices must be integers or slices, not str"),
    ("AABB[]=", "index 6", lambda: BOX.__setitem__(6, 1.0), IndexError, "list assignment index out of range"),
    ("AABB[]=", "a slice that shrinks the box", lambda: BOX.__setitem__(slice(1, 3), [1]), ValueError,
     "need more than 5 values to unpack"),
    ("del AABB[]", "any key", lambda: BOX.__delitem__(0), NotImplementedError,
     "Subscript deletion not supported by meshcoll.AABB"),
    ("AABB.intersects", "no bounds attribute", lambda: BOX.intersects(5), AttributeError,
     "'int' object has no attribute 'bounds'"),
    ("AABB.merge", "two bounds", lambda: BOX.merge(Bounds((1, 2))), ValueError, "need more than 2 values to unpack"),
    ("AABB.intersection", "str bounds", lambda: BOX.intersection(Bounds("abcdef")), TypeError,
     "must be real number, not str"),
    ("AABBSet", "no arguments", lambda: AABBSet(), TypeError,
     "__cinit__() takes at least 1 positional argument (0 given)"),
    ("AABBSet", "three arguments", lambda: AABBSet(1, 2, 3), TypeError,
     "__cinit__() takes at most 2 positional arguments (3 given)"),
    ("AABBSet", "a str count", lambda: AABBSet("3"), TypeError, "an integer is required"),
    ("AABBSet", "count 2**31", lambda: AABBSet(2 ** 31), OverflowError, "value too large to convert to int"),
    ("AABBSet", "count -1", lambda: AABBSet(-1), OverflowError, "can't convert negative value to KXUINT32"),
    ("AABBSet", "__int__ returns a str", lambda: AABBSet(Int(lambda: "3")), TypeError,
     "__int__ returned non-int (type str)"),
    ("AABBSet", "__int__ raises", lambda: AABBSet(Int(boom)), ZeroDivisionError, "boom"),
    ("AABBSet[]", "index == count", lambda: SET[5], IndexError, "AABBSet index out of range"),
    ("AABBSet[]", "index -1", lambda: SET[-1], IndexError, "AABBSet index out of range"),
    ("AABBSet[]", "a str key", lambda: SET["a"], TypeError, "'<' not supported between instances of 'str' and 'int'"),
    ("AABBSet[]", "1.5", lambda: SET[1.5], TypeError, "'float' object cannot be interpreted as an integer"),
    ("AABBSet[]", "__index__ beyond the count behind passing comparisons", lambda: SET[Index(99)], IndexError,
     "AABBSet index out of range"),
    ("AABBSet[]", "negative __index__ behind passing comparisons", lambda: SET[Index(-5)], IndexError,
     "AABBSet index out of range"),
    ("AABBSet[]=", "five values", lambda: SET.__setitem__(0, (1, 2, 3, 4, 5)), IndexError, "tuple index out of range"),
    ("AABBSet[]=", "not subscriptable", lambda: SET.__setitem__(0, 5), TypeError, "'int' object is not subscriptable"),
    ("AABBSet[]=", "str values", lambda: SET.__setitem__(0, ("a",) * 6), TypeError, "must be real number, not str"),
    ("AABBSet[]=", "__getitem__ raises", lambda: SET.__setitem__(0, Seq(boom)), ZeroDivisionError, "boom"),
    ("del AABBSet[]", "any key", lambda: SET.__delitem__(0), NotImplementedError,
     "Subscript deletion not supported by meshcoll.AABBSet"),
    ("AABBSet.global_bounds", "assigned", lambda: setattr(SET, "global_bounds", BOX), AttributeError,
     "attribute 'global_bounds' of 'meshcoll.AABBSet' objects is not writable"),
    ("AABBSet.find_intersections", "an int", lambda: SET.find_intersections(5), TypeError,
     "Argument 'aabb_set' has incorrect type (expected AABBSet, got int)"),
    ("TriMesh", "no arguments", lambda: TriMesh(), TypeError,
     "__cinit__() takes at least 2 positional arguments (0 given)"),
    ("TriMesh", "vertices None", lambda: TriMesh(None, I), ValueError, "vertices and indices cannot be None."),
    ("TriMesh", "str coordinates", lambda: TriMesh([["a", "b", "c"]], [0, 0, 0]), ValueError,
     "could not convert string to float: 'a'"),
    ("TriMesh", "3-D vertices", lambda: TriMesh(np.zeros((2, 2, 3)), [0, 0, 0]), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 3)"),
    ("TriMesh", "(T, 3) indices", lambda: TriMesh(V, np.array(I).reshape(2, 3)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("TriMesh", "negative index", lambda: TriMesh(V, [0, 1, -1]), ValueError, "Vertex index out of range"),
    ("TriMesh", "index == vertex count", lambda: TriMesh(V, [0, 1, 4]), ValueError, "Vertex index out of range"),
    ("TriMesh", "index beyond 32 bits in an array", lambda: TriMesh(V, np.array([0, 1, 2 ** 40])), ValueError,
     "Vertex index out of range"),
    ("TriMesh", "index beyond 32 bits in a list", lambda: TriMesh(V, [0, 1, 2 ** 40]), OverflowError,
     "Python integer 1099511627776 out of bounds for int32"),
    ("TriMesh", "infinite index", lambda: TriMesh(V, np.array([0, 1, np.inf])), ValueError,
     "Vertex index out of range"),
    ("TriMesh", "two columns", lambda: TriMesh(np.zeros((4, 2)), [0, 1, 2]), ValueError,
     "vertices must have shape (N, 3)"),
    ("TriMesh", "no columns", lambda: TriMesh(np.zeros((4, 0)), [0, 1, 2]), IndexError,
     "Out of bounds on buffer access (axis 1)"),
    ("TriMesh", "no indices", lambda: TriMesh(V, []), ValueError,
     "zero-size array to reduction operation minimum which has no identity"),
    ("TriMesh", "two indices", lambda: TriMesh(V, [0, 1]), ValueError, "indices must contain at least one triangle"),
    ("TriMesh", "a str index", lambda: TriMesh(V, [0, 1, "a"]), ValueError, "invalid literal for int() with base 10: 'a'"),
    ("TriMesh", "read-only float32 vertices", lambda: TriMesh(read_only(V.astype(np.float32)), I), ValueError,
     "buffer source array is read-only"),
    ("TriMesh.transform", "None", lambda: MESH.transform(None), TypeError, "Argument 'matrix' must not be None"),
    ("TriMesh.transform", "3 x 3", lambda: MESH.transform(np.eye(3)), ValueError,
     "Transformation _matrix should have dimension (4, 4)"),
    ("TriMesh.transform", "16 numbers flat", lambda: MESH.transform([0.0] * 16), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ("TriMesh.transform", "str entries", lambda: MESH.transform([["a"] * 4] * 4), ValueError,
     "could not convert string to float: 'a'"),
    ("TriMesh.transform", "a keyword", lambda: MESH.transform(matrix=np.eye(4)), TypeError,
     "TriMesh.transform() takes no keyword arguments"),
    ("TriMesh.triangle", "-1", lambda: MESH.triangle(-1), IndexError, "triangle index out of range"),
    ("TriMesh.triangle", "the triangle count", lambda: MESH.triangle(2), IndexError, "triangle index out of range"),
    ("TriMesh.triangle", "2**31", lambda: MESH.triangle(2 ** 31), OverflowError, "value too large to convert to int"),
    ("TriMesh.triangle", "a str", lambda: MESH.triangle("0"), TypeError, "an integer is required"),
    ("TriMesh.decimate", "a str", lambda: MESH.decimate("3"), TypeError, "an integer is required"),
    ("TriMesh.decimate", "2**31", lambda: MESH.decimate(2 ** 31), OverflowError, "value too large to convert to int"),
    ("TriMesh.decimate", "no argument", lambda: MESH.decimate(), TypeError,
     "TriMesh.decimate() takes exactly one argument (0 given)"),
    ("TriMesh.decimate", "target 0 (every triangle removed)", lambda: MESH.decimate(0), ValueError,
     "zero-size array to reduction operation minimum which has no identity"),
    ("trimesh_trimesh_collision", "one argument", lambda: trimesh_trimesh_collision(MESH), TypeError,
     "trimesh_trimesh_collision() takes at least 2 positional arguments (1 given)"),
    ("trimesh_trimesh_collision", "an AABB", lambda: trimesh_trimesh_collision(MESH, BOX), TypeError,
     "Argument 'trimesh2' has incorrect type (expected TriMesh, got meshcoll.AABB)"),
    ("trimesh_trimesh_collision", "first_only's __bool__ raises",
     lambda: trimesh_trimesh_collision(MESH, MESH, type("B", (), {"__bool__": boom})()), ZeroDivisionError, "boom"),
    ("trimesh_sphere_collision", "an int mesh", lambda: trimesh_sphere_collision(5, (1, 2, 3), 1.0), TypeError,
     "Argument 'trimesh' has incorrect type (expected TriMesh, got int)"),
    ("trimesh_sphere_collision", "two-item center", lambda: trimesh_sphere_collision(MESH, (1, 2), 1.0), IndexError,
     "tuple index out of range"),
    ("trimesh_sphere_collision", "center None", lambda: trimesh_sphere_collision(MESH, None, 1.0), TypeError,
     "'NoneType' object is not subscriptable"),
    ("trimesh_sphere_collision", "a str item", lambda: trimesh_sphere_collision(MESH, (1, "a", 3), 1.0), TypeError,
     "must be real number, not str"),
    ("trimesh_sphere_collision", "a dict center without key 2",
     lambda: trimesh_sphere_collision(MESH, {0: 1, 1: 2}, 1.0), KeyError, "2"),
    ("trimesh_sphere_collision", "__getitem__ raises", lambda: trimesh_sphere_collision(MESH, Seq(boom), 1.0),
     ZeroDivisionError, "boom"),
    ("trimesh_sphere_collision", "an item's __float__ raises",
     lambda: trimesh_sphere_collision(MESH, Seq(lambda i: Float(boom)), 1.0), ZeroDivisionError, "boom"),
    ("trimesh_sphere_collision", "a str radius", lambda: trimesh_sphere_collision(MESH, (1, 2, 3), "r"), TypeError,
     "must be real number, not str"),
    ("trimesh_plane_collision", "three coefficients", lambda: trimesh_plane_collision(MESH, (0, 0, 1)), IndexError,
     "tuple index out of range"),
    ("trimesh_plane_collision", "mesh None", lambda: trimesh_plane_collision(None, (0, 0, 1, 0)), TypeError,
     "Argument 'trimesh' has incorrect type (expected TriMesh, got NoneType)"),
    ("trimesh_capsule_collision", "two-item point2", lambda: trimesh_capsule_collision(MESH, (0, 0, 0), (1, 1), 0.5),
     IndexError, "tuple index out of range"),
    ("trimesh_capsule_collision", "radius None", lambda: trimesh_capsule_collision(MESH, (0, 0, 0), (1, 1, 1), None),
     TypeError, "must be real number, not NoneType"),
    ("trimesh_ray_collision", "three arguments", lambda: trimesh_ray_collision(MESH, (0, 0, 0), (0, 0, 1)), TypeError,
     "trimesh_ray_collision() takes exactly 4 positional arguments (3 given)"),
    ("trimesh_ray_collision", "a str tmax", lambda: trimesh_ray_collision(MESH, (0, 0, 0), (0, 0, 1), "t"), TypeError,
     "must be real number, not str"),
    ("trimesh_ray_closest_collision", "two-item direction",
     lambda: trimesh_ray_closest_collision(MESH, (0, 0, 0), (0, 0), 1.0), IndexError, "tuple index out of range"),
    ("Contact", "two arguments", lambda: Contact(1, 2), TypeError,
     "__init__() takes exactly 6 positional arguments (3 given)"),
    ("Contact", "unknown keyword", lambda: Contact(1, 2, 3, 4, 5, extra=1), TypeError,
     "__init__() got an unexpected keyword argument 'extra'"),
    ("Contact.__str__", "attributes missing", lambda: str(Contact.__new__(Contact)), AttributeError,
     "'Contact' object has no attribute 'point'"),
]


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("entry, what, call, exc, message", CASES, ids=[f"{c[0]}: {c[1]}" for c in CASES])
def test_bad_input(entry, what, call, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        call()
    # The objects the table shares stay usable.
    assert BOX.bounds is not None and len(SET) == 5 and MESH.triangle_count == 2


@pytest.mark.skipif(24 * (2 ** 31 - 1) <= PHYSICAL_MEMORY, reason="this machine could hold the set")
def test_count_beyond_physical_memory_raises_memory_error_at_once():
    with pytest.raises(MemoryError):
        AABBSet(2 ** 31 - 1)


def test_nan_index_is_refused_with_numpys_warning():
    with pytest.warns(RuntimeWarning, match="invalid value encountered in cast"), \
            pytest.raises(ValueError, match="^Vertex index out of range$"):
        TriMesh(V, np.array([0.0, 1.0, np.nan]))


class FakeNumPy:
    """NumPy as the module sees it through its global `np`, with one function replaced."""

    def __init__(self, **replaced):
        self.replaced = replaced

    def __getattr__(self, name):
        return self.replaced.get(name) or getattr(np, name)


def wrong_kind(*args, **kwargs):
    return np.arange(12, dtype=np.float64)  # neither the asked type nor shape


@pytest.mark.parametrize("name, replacement, call, exc", [
    ("array", wrong_kind, lambda: TriMesh(V, I), ValueError),
    ("array", lambda *a, **k: "not an array", lambda: TriMesh(V, I), TypeError),
    ("array", wrong_kind, lambda: MESH.transform(np.eye(4)), ValueError),
    ("amin", lambda *a, **k: 0, lambda: TriMesh(V, [0, 1, 9]), ValueError),  # the copy is checked natively
    ("amax", boom, lambda: TriMesh(V, I), ZeroDivisionError),
    ("unique", lambda *a, **k: (np.zeros((2, 3), np.float32), np.array([0, 5, 1, 0, 1, 1])),
     lambda: MESH.decimate(1), ValueError),  # inverse beyond the positions
    ("unique", lambda *a, **k: (np.zeros((2, 2), np.float32), np.zeros(6, int)), lambda: MESH.decimate(1), ValueError),
    ("array", boom, lambda: trimesh_sphere_collision(MESH, (0.5, 0.5, 0.0), 0.5), ZeroDivisionError),
])
def test_a_replaced_numpy_cannot_steer_native_reads(monkeypatch, name, replacement, call, exc):
    """Arrays that come back from Python code are checked before native code reads them."""
    monkeypatch.setattr(meshcoll, "np", FakeNumPy(**{name: replacement}))
    with pytest.raises(exc):
        call()
    monkeypatch.undo()
    assert len(trimesh_sphere_collision(MESH, (0.5, 0.5, 0.0), 0.5)) > 0


def test_decimate_views_are_read_only_and_keep_the_mesh_alive(monkeypatch):
    views = []

    def recording_asarray(x, *args, **kwargs):
        r = np.asarray(x, *args, **kwargs)
        views.append(r)
        return r

    mesh = TriMesh(V, I)
    monkeypatch.setattr(meshcoll, "np", FakeNumPy(asarray=recording_asarray))
    mesh.decimate(1)
    monkeypatch.undo()
    vertices, indices = views[0], views[1]
    assert (vertices.dtype, vertices.shape, indices.dtype, indices.shape) == (np.float32, (4, 3), np.int32, (6,))
    with pytest.raises(ValueError):
        vertices.flags.writeable = True
    del mesh
    assert vertices.tolist() == V.tolist() and indices.tolist() == I
