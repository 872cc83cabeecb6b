"""The Python-level fuzzer: hypothesis drives every public entry point with arbitrary arrays, shapes,
dtypes, NaN and infinite values, huge and negative counts and indices, wrong types, subclasses and
objects with odd __float__, __int__, __index__ and __getitem__ (raising, returning the wrong type, or
changing the very objects being worked on while they are read).

Each property asserts that only ordinary Python exceptions come out (never SystemError, which means a
call returned without setting one), that the process survives (scripts/fuzz.sh runs this against the
AddressSanitizer build, so memory errors end it), and that the objects involved stay usable: a
reference query gives the answer it gave before. Counts whose storage exceeds physical memory must
raise MemoryError at once.

Run by scripts/fuzz.sh; MESHCOLL_FUZZ_PROFILE chooses "ci" (a few hundred examples per property) or
"long".
"""
import os

import hypothesis.extra.numpy as hnp
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import meshcoll
from meshcoll import AABB, AABBSet, TriMesh

# Conversions of odd arrays warn (complex to real, NaN to int); the warnings are not findings.
pytestmark = pytest.mark.filterwarnings("ignore")

settings.register_profile("ci", max_examples=250, deadline=None, database=None, print_blob=True,
                          suppress_health_check=list(HealthCheck))
settings.register_profile("long", max_examples=20000, deadline=None, database=None, print_blob=True,
                          suppress_health_check=list(HealthCheck))
settings.load_profile(os.environ.get("MESHCOLL_FUZZ_PROFILE", "ci"))

PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
# Bytes per box of the largest sets (box, max key, sorted and scratch records).
BYTES_PER_BOX = 24 + 4 + 8 + 8


def call(f, *args, **kwargs):
    """Runs f; any ordinary exception is an allowed outcome, SystemError is not."""
    try:
        return f(*args, **kwargs)
    except SystemError:
        raise
    except Exception:
        return None


# ---- odd objects ----

class OddFloat:
    def __init__(self, result):
        self.result = result

    def __float__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class OddInt:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def __index__(self):
        return self.__int__()


class OddIndex:
    """Comparisons that pass whatever __index__ says."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __lt__(self, other):
        return False

    def __ge__(self, other):
        return False


class OddSeq:
    """Items through __getitem__, which may raise or act on other objects first."""

    def __init__(self, items, action=None):
        self.items = items
        self.action = action

    def __getitem__(self, i):
        if self.action is not None:
            self.action()
        if isinstance(i, slice):
            return self.items[i]
        return self.items[i]


class SubArray(np.ndarray):
    pass


class ArrayLike:
    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return np.asarray(self.a, dtype=dtype)


class SubMesh(TriMesh):
    pass


huge_ints = st.sampled_from([2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63, -2 ** 63, 10 ** 30])
errors = st.sampled_from([ValueError("odd"), TypeError("odd"), OverflowError("odd"), ZeroDivisionError("odd")])
plain_floats = st.floats(allow_nan=True, allow_infinity=True)
numbers = st.one_of(
    plain_floats,
    st.floats(-4, 4),
    st.integers(-10, 10),
    huge_ints,
    st.booleans(),
    plain_floats.map(np.float32),
    st.integers(-100, 100).map(np.int64),
    st.builds(OddFloat, st.one_of(plain_floats, errors, st.just("1.0"), st.just(None))),
    st.builds(OddInt, st.one_of(st.integers(-5, 5), huge_ints, errors, st.just(1.5))),
    st.sampled_from([None, "1", b"1", 1j, [], object()]),
)
ints = st.one_of(st.integers(-3, 40), huge_ints, st.floats(-5, 50), st.builds(OddInt, st.one_of(
    st.integers(-5, 50), huge_ints, errors, st.just("3"))), st.builds(OddIndex, st.integers(-50, 50)),
    st.sampled_from([None, "2", 2.5, True]))

dtypes = st.one_of(hnp.floating_dtypes(), hnp.integer_dtypes(), hnp.unsigned_integer_dtypes(),
                   hnp.boolean_dtypes(), hnp.complex_number_dtypes())


@st.composite
def arrays(draw, shape=None):
    """An array argument in any of its forms: dtype, shape, layout, subclass, list, array-like."""
    if shape is None:
        shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=7))
    a = draw(hnp.arrays(draw(dtypes), shape, elements=None))
    form = draw(st.integers(0, 7))
    if form == 1:
        return a.tolist()
    if form == 2:
        return a.view(SubArray)
    if form == 3:
        return ArrayLike(a)
    if form == 4 and a.ndim:
        return a[::-1]  # not contiguous
    if form == 5:
        return np.asfortranarray(a)
    if form == 6:
        a.flags.writeable = False
    return a


@st.composite
def mesh_data(draw):
    """Vertices and indices that make a mesh: a few finite or odd coordinates, valid indices."""
    n = draw(st.integers(1, 12))
    coords = st.one_of(st.floats(-3, 3), plain_floats) if draw(st.booleans()) else st.floats(-3, 3)
    v = np.array(draw(st.lists(st.tuples(coords, coords, coords), min_size=n, max_size=n)), dtype=np.float64)
    i = draw(st.lists(st.integers(0, n - 1), min_size=3, max_size=36))
    return v, i


def reference(mesh):
    """A query whose answer must not change when a call fails."""
    return [(c.feature1, c.depth) for c in meshcoll.trimesh_sphere_collision(mesh, (0.0, 0.0, 0.0), 50.0)]


def grid_mesh(n=3):
    xs, ys = np.meshgrid(np.arange(n + 1.0), np.arange(n + 1.0))
    v = np.c_[xs.ravel(), ys.ravel(), np.zeros(xs.size)]
    idx = []
    for r in range(n):
        for c in range(n):
            a = r * (n + 1) + c
            idx += [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
    return TriMesh(v, idx)


def vectors(mesh, length):
    """A small-vector argument: sequences of odd numbers, arrays, mappings, and sequences whose reading
    moves, clones, decimates or queries the mesh being worked on."""
    actions = st.sampled_from([
        None,
        lambda: mesh.transform(np.eye(4)),
        lambda: mesh.transform(np.diag([2.0, 1.0, 1.0, 1.0])),
        lambda: mesh.clone(),
        lambda: mesh.decimate(1),
        lambda: meshcoll.trimesh_sphere_collision(mesh, (0, 0, 0), 1.0),
    ])
    return st.one_of(
        st.lists(numbers, min_size=0, max_size=length + 2),
        st.lists(numbers, min_size=0, max_size=length + 2).map(tuple),
        arrays(),
        st.dictionaries(st.integers(-1, 5), numbers, max_size=5),
        st.builds(OddSeq, st.lists(numbers, min_size=length, max_size=length + 1), actions),
        st.sampled_from([None, "abcd", 3.0, b"\x00" * 16]),
    )


# ---- properties ----

@given(vertices=st.one_of(arrays(), mesh_data().map(lambda d: d[0])),
       indices=st.one_of(arrays(), mesh_data().map(lambda d: d[1]), st.lists(ints, max_size=9)),
       subclass=st.booleans())
def test_trimesh_construction(vertices, indices, subclass):
    mesh = call(SubMesh if subclass else TriMesh, vertices, indices)
    if mesh is not None:
        assert mesh.triangle_count >= 1
        assert len(mesh.aabb_set) == mesh.triangle_count
        for t in range(min(mesh.triangle_count, 3)):
            assert len(mesh.triangle(t)) == 3
        reference(mesh)
        call(mesh.decimate, 1)
        clone = mesh.clone()
        assert clone.triangle_count == mesh.triangle_count


@given(data=st.data())
def test_queries(data):
    mesh = grid_mesh()
    before = reference(mesh)
    other = call(TriMesh, *data.draw(mesh_data())) or mesh
    first_only = data.draw(st.one_of(st.booleans(), numbers))
    which = data.draw(st.integers(0, 5))
    if which == 0:
        call(meshcoll.trimesh_sphere_collision, mesh, data.draw(vectors(mesh, 3)), data.draw(numbers), first_only)
    elif which == 1:
        call(meshcoll.trimesh_capsule_collision, mesh, data.draw(vectors(mesh, 3)), data.draw(vectors(mesh, 3)),
             data.draw(numbers), first_only)
    elif which == 2:
        call(meshcoll.trimesh_plane_collision, mesh, data.draw(vectors(mesh, 4)), first_only)
    elif which == 3:
        call(meshcoll.trimesh_ray_collision, mesh, data.draw(vectors(mesh, 3)), data.draw(vectors(mesh, 3)),
             data.draw(numbers))
    elif which == 4:
        call(meshcoll.trimesh_ray_closest_collision, mesh, data.draw(vectors(mesh, 3)), data.draw(vectors(mesh, 3)),
             data.draw(numbers))
    else:
        call(meshcoll.trimesh_trimesh_collision, mesh, data.draw(st.sampled_from([other, mesh, None, 3])), first_only)
        call(meshcoll.trimesh_trimesh_collision, other, mesh)
    mesh.transform(np.eye(4))  # a reading action may have moved it
    assert reference(mesh) == before


def exact(result):
    """Contacts as bytes, so that NaN values compare too."""
    if result is None or isinstance(result, meshcoll.Contact):
        result = [] if result is None else [result]
    return [(np.asarray(c.point).tobytes(), np.asarray(c.normal).tobytes(), np.float64(c.depth).tobytes(),
             c.feature1, c.feature2) for c in result]


@given(data=st.data(), rows=st.lists(plain_floats, min_size=12, max_size=12))
def test_moved_mesh_answers_like_a_scanned_twin(data, rows):
    """A moved mesh, searched through its hierarchy while its placement is pending, against a twin
    whose boxes were written through its AABBSet (with their own values), which the scans search."""
    v, i = data.draw(mesh_data())
    matrix = np.eye(4)
    matrix[:3, :] = np.reshape(rows, (3, 4)) if data.draw(st.booleans()) else np.eye(4)[:3, :] + 0.5
    mesh, twin, other = call(TriMesh, v, i), call(TriMesh, v, i), grid_mesh()
    if mesh is None:
        return
    twin.transform(matrix)
    twin.aabb_set[0] = twin.aabb_set[0].bounds
    mesh.transform(matrix)
    values = st.one_of(st.floats(-5, 5), plain_floats)
    c, d = data.draw(st.tuples(values, values, values)), data.draw(st.tuples(values, values, values))
    r = data.draw(values)
    for f, args in ((meshcoll.trimesh_sphere_collision, (c, r)), (meshcoll.trimesh_capsule_collision, (c, d, r)),
                    (meshcoll.trimesh_ray_collision, (c, d, r)), (meshcoll.trimesh_ray_closest_collision, (c, d, r))):
        assert exact(call(f, mesh, *args)) == exact(call(f, twin, *args))
    assert exact(meshcoll.trimesh_trimesh_collision(other, mesh)) == exact(meshcoll.trimesh_trimesh_collision(other, twin))
    assert other.aabb_set.find_intersections(mesh.aabb_set) == other.aabb_set.find_intersections(twin.aabb_set)


@given(matrix=st.one_of(arrays(), arrays(shape=(4, 4)), st.lists(st.lists(numbers, min_size=4, max_size=4),
                                                                  min_size=4, max_size=4)),
       t=ints, target=ints)
def test_transform_triangle_decimate(matrix, t, target):
    mesh = grid_mesh()
    call(mesh.transform, matrix)
    call(mesh.triangle, t)
    result = call(mesh.decimate, target)
    if result is not None:
        assert isinstance(result, TriMesh) and result.triangle_count >= 1
    reference(mesh)
    mesh.transform(np.eye(4))
    assert len(reference(mesh)) > 0


@given(values=st.lists(numbers, min_size=0, max_size=8), keys=st.lists(st.one_of(ints, st.slices(8)), max_size=4),
       bounds=st.one_of(vectors(None, 6), st.lists(numbers, min_size=6, max_size=6)))
def test_aabb(values, keys, bounds):
    box = call(AABB, *values) or AABB(0, 1, 0, 1, 0, 1)
    call(setattr, box, "bounds", bounds)
    for k in keys:
        call(box.__getitem__, k)
        call(box.__setitem__, k, values[0] if values else 1.0)
    for name in ("min_x", "max_z"):
        call(setattr, box, name, values[-1] if values else 1.0)
    other = AABB(0, 1, 0, 1, 0, 1)
    call(box.intersects, other)
    call(box.intersection, other)
    call(box.merge, other)
    call(box.merge, bounds)
    str(box), repr(box), box.clone(), list(box)
    assert len(box.bounds) == 6


@st.composite
def counts(draw):
    """Box-set counts: small, negative, beyond the int range, odd objects, and, where the machine's
    memory is smaller than their storage, counts too large to hold."""
    options = [st.integers(-3, 1000), st.sampled_from([-2 ** 31, 2 ** 31, 2 ** 40, -1]), ints]
    smallest_too_large = PHYSICAL_MEMORY // BYTES_PER_BOX + 1
    if smallest_too_large < 2 ** 31 - 1:
        options.append(st.integers(smallest_too_large, 2 ** 31 - 1))
    return draw(st.one_of(options))


@given(count=counts(), keys=st.lists(ints, max_size=4), value=st.one_of(vectors(None, 6), st.tuples(*[numbers] * 6)),
       partner=st.sampled_from([0, 1, 5, 600, 900]))
def test_aabb_set(count, keys, value, partner):
    try:
        s = AABBSet(count)
    except MemoryError:
        # A count the machine can hold is created: only storage beyond memory may be refused.
        assert int(count) * BYTES_PER_BOX > PHYSICAL_MEMORY // 2
        return
    except (TypeError, OverflowError, ValueError, ZeroDivisionError):
        return
    n = len(s)
    if n > 2000:
        return  # a large set that this machine holds: made and released, nothing more
    for k in keys:
        call(s.__getitem__, k)
        call(s.__setitem__, k, value)
    if n:
        # A value whose reading writes into the same set, and a tied box changed through the set.
        tied = s[0]
        call(s.__setitem__, 0, OddSeq([0, 1, 0, 1, 0, 1], lambda: s.__setitem__(n - 1, (5, 6, 5, 6, 5, 6))))
        call(setattr, tied, "bounds", value)
        assert len(tied.bounds) == 6
    other = AABBSet(partner)
    for i in range(0, partner, 97):  # each assignment re-sorts a large set
        other[i] = (i % 37, i % 37 + 1.5, 0, 1, i // 37, i // 37 + 1.5)
    pairs = s.find_intersections(other) + other.find_intersections(s) + s.find_intersections(s)
    assert all(0 <= i < max(n, partner) and 0 <= j < max(n, partner) for i, j in pairs)
    s.global_bounds


@given(data=st.data())
def test_replaced_module_globals(data):
    """Whatever `np` and `Contact` are rebound to, results are checked before native code reads them."""
    mesh = grid_mesh()
    before = reference(mesh)
    junk = data.draw(st.one_of(arrays(), numbers, st.just(None)))
    name = data.draw(st.sampled_from(["asarray", "array", "amin", "amax", "unique", "float32", "int32"]))

    class FakeNumPy:
        def __getattr__(self, attr):
            if attr == name:
                return (lambda *a, **k: junk) if data.draw(st.booleans()) else junk
            return getattr(np, attr)

    saved_np, saved_contact = meshcoll.np, meshcoll.Contact
    try:
        meshcoll.np = FakeNumPy()
        if data.draw(st.booleans()):
            meshcoll.Contact = data.draw(st.sampled_from([None, tuple, lambda *a: 1 / 0]))
        call(TriMesh, *data.draw(mesh_data()))
        call(mesh.transform, np.eye(4))
        call(mesh.decimate, 2)
        call(meshcoll.trimesh_sphere_collision, mesh, (1, 1, 0), 1.0)
        call(meshcoll.trimesh_plane_collision, mesh, (0, 0, 1, 0))
        call(meshcoll.trimesh_ray_closest_collision, mesh, (1, 1, 1), (0, 0, -1), 5)
    finally:
        meshcoll.np, meshcoll.Contact = saved_np, saved_contact
    mesh.transform(np.eye(4))
    assert reference(mesh) == before


@pytest.mark.parametrize("count", [2 ** 31 - 1, PHYSICAL_MEMORY // BYTES_PER_BOX + 1])
def test_counts_beyond_memory_are_refused_up_front(count):
    if count * BYTES_PER_BOX <= PHYSICAL_MEMORY or count > 2 ** 31 - 1:
        pytest.skip("this machine could hold the set")
    with pytest.raises(MemoryError):
        AABBSet(count)
