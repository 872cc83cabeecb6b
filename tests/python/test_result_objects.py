"""The result objects of the queries (Contacts and their arrays, the plane query's arrays, the pairs of
find_intersections) are the same objects however they are made. While `np` and `Contact` are NumPy and
the class as imported and the class is unchanged, they are made natively; any rebinding or patch makes
the module call the globals as written. Each case here forces the calls by a patch that records them,
compares every observable property of the results with the default way, and checks the calls made.
"""
import struct
import subprocess
import sys
import textwrap
import types
from contextlib import contextmanager

import numpy as np
import pytest

import meshcoll
from meshcoll import Contact

from conftest import grid_arrays

FLAGS = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY")
FIELDS = ["point", "normal", "depth", "feature1", "feature2"]
ORIGINAL_INIT = Contact.__dict__["__init__"]


def describe(x):
    """Everything a caller can read of a result, exactly: types, bits, array layout, dict order and size."""
    if isinstance(x, list):
        return ["list"] + [describe(e) for e in x]
    if isinstance(x, tuple):
        return ("tuple", type(x)) + tuple(describe(e) for e in x)
    if isinstance(x, np.ndarray):
        return ("ndarray", type(x), x.dtype.str, x.dtype.isnative, x.shape, x.strides,
                tuple(x.flags[f] for f in FLAGS), x.base is None or describe_base(x.base), x.tobytes(),
                str(x), repr(x))
    if isinstance(x, np.generic):
        return ("scalar", type(x), x.tobytes(), repr(x))
    if type(x) is float:
        return ("float", struct.pack("<d", x))
    if x is None or type(x) is int:
        return ("value", type(x), x)
    if isinstance(x, Contact):
        d = vars(x)
        return ("Contact", type(x), list(d), [k is sys.intern(k) for k in d], [describe(v) for v in d.values()],
                str(x), repr(x), sys.getsizeof(d))
    raise TypeError(f"unexpected result {type(x).__name__}")


def describe_base(base):
    return ("base", base.shape, base.flags["OWNDATA"], base.tobytes())


# ---- the queries whose results are compared ----

def meshes():
    rng = np.random.default_rng(7)
    v, i = grid_arrays(6)
    v = v + rng.uniform(-0.05, 0.05, v.shape).astype(v.dtype)
    mesh = meshcoll.TriMesh(v, i)
    other = meshcoll.TriMesh(v, i)
    c, s = np.cos(0.3), np.sin(0.3)
    upright = np.array([[1, 0, 0, 0], [0, 0, -1, 0], [0, 1, 0, -3.0], [0, 0, 0, 1]])
    turned = np.array([[c, -s, 0, 0.2], [s, c, 0, 2.5], [0, 0, 1, 0], [0, 0, 0, 1.0]])
    other.transform(turned @ upright)  # stands across the mesh
    far = meshcoll.TriMesh(v + np.float32(1e6), i)  # point bits far from the origin
    return mesh, other, far


MESH, OTHER, FAR = meshes()

QUERIES = {
    "sphere": lambda: meshcoll.trimesh_sphere_collision(MESH, (1.5, 1.5, 0.1), 1.1),
    "sphere first_only": lambda: meshcoll.trimesh_sphere_collision(MESH, (1.5, 1.5, 0.1), 1.1, True),
    "sphere far": lambda: meshcoll.trimesh_sphere_collision(FAR, (1e6 + 1.5, 1e6 + 1.5, 1e6), 0.7),
    "capsule": lambda: meshcoll.trimesh_capsule_collision(MESH, (0.5, 0.5, 0.2), (2.5, 1.2, 0.3), 0.4),
    "mesh-mesh": lambda: meshcoll.trimesh_trimesh_collision(MESH, OTHER),
    "ray": lambda: meshcoll.trimesh_ray_collision(MESH, (0.6, 0.3, 1.0), (0.1, 0.0, -1.0), 5.0),
    "ray closest": lambda: meshcoll.trimesh_ray_closest_collision(MESH, (2.6, 3.3, 1.0), (0.0, 0.0, -2.0), 5.0),
    "ray tmax inf": lambda: meshcoll.trimesh_ray_closest_collision(MESH, (0.6, 0.3, 1.0), (0.0, 0.0, -1.0), float("inf")),
    "plane": lambda: meshcoll.trimesh_plane_collision(MESH, (0.3, 0.2, 1.0, 1.5)),
    "find_intersections": lambda: MESH.aabb_set.find_intersections(OTHER.aabb_set),
}


def contacts_of(result):
    if isinstance(result, Contact):
        return [result]
    return [c for c in result if isinstance(c, Contact)] if isinstance(result, list) else []


# ---- patches that make the module call the globals, each recording what is called ----

@contextmanager
def np_rebound(events):
    def array(*args, **kwargs):
        events.append(("array", tuple(type(v) for v in args[0]), len(args), tuple(kwargs)))
        return np.array(*args, **kwargs)

    saved = meshcoll.np
    meshcoll.np = types.SimpleNamespace(array=array)
    try:
        yield
    finally:
        meshcoll.np = saved


@contextmanager
def np_array_rebound(events):
    original = np.array

    def array(*args, **kwargs):
        events.append(("array", tuple(type(v) for v in args[0]), len(args), tuple(kwargs)))
        return original(*args, **kwargs)

    np.array = array
    try:
        yield
    finally:
        np.array = original


@contextmanager
def contact_rebound(events):
    def make(*args, **kwargs):
        events.append(("Contact", tuple(type(a) for a in args), tuple(kwargs)))
        return Contact(*args, **kwargs)

    meshcoll.Contact = make
    try:
        yield
    finally:
        meshcoll.Contact = Contact


@contextmanager
def init_replaced(events):
    def __init__(self, *args, **kwargs):
        events.append(("__init__", len(args), tuple(kwargs)))
        ORIGINAL_INIT(self, *args, **kwargs)

    Contact.__init__ = __init__
    try:
        yield
    finally:
        Contact.__init__ = ORIGINAL_INIT


def recording_setattr(events):
    def __setattr__(self, name, value):
        events.append(("setattr", name, type(name), name is sys.intern(name)))
        object.__setattr__(self, name, value)

    return __setattr__


@contextmanager
def setattr_added(events):
    Contact.__setattr__ = recording_setattr(events)
    try:
        yield
    finally:
        del Contact.__setattr__


@contextmanager
def field_property(events):
    def set_depth(self, value):
        events.append(("set depth", type(value)))
        self.__dict__["depth"] = value

    Contact.depth = property(lambda self: self.__dict__["depth"], set_depth)
    try:
        yield
    finally:
        del Contact.depth


@contextmanager
def field_shadowed(events):
    Contact.feature1 = "class attribute"  # no descriptor: the instance's own value wins
    try:
        yield
    finally:
        del Contact.feature1


@contextmanager
def type_cache_cleared(events):
    """The interpreter's type cache cleared around a patch, so that the class gets new version tags."""
    sys._clear_type_cache()
    with setattr_added(events):
        sys._clear_type_cache()
        yield
    sys._clear_type_cache()


def expected_calls(patch, name, result):
    """What the written calls record for a result, in order."""
    contacts = contacts_of(result)
    array = ("array", (float, float, float), 1, ())
    if patch in ("np rebound", "np.array rebound"):
        if name == "plane":
            return [("array", (float,) * 4, 1, ())] * len(result)
        return [array, array] * len(contacts)
    feature2 = type(None) if name.startswith("ray") else int
    per_contact = {
        "Contact rebound": [("Contact", (np.ndarray, np.ndarray, float, int, feature2), ())],
        "__init__ replaced": [("__init__", 5, ())],
        "__setattr__ added": [("setattr", f, str, True) for f in FIELDS],
        "type cache cleared": [("setattr", f, str, True) for f in FIELDS],
        "property for a field": [("set depth", float)],
        "field shadowed": [],
    }[patch]
    return per_contact * len(contacts)


PATCHES = {
    "np rebound": np_rebound,
    "np.array rebound": np_array_rebound,
    "Contact rebound": contact_rebound,
    "__init__ replaced": init_replaced,
    "__setattr__ added": setattr_added,
    "property for a field": field_property,
    "field shadowed": field_shadowed,
    "type cache cleared": type_cache_cleared,
}


@pytest.mark.parametrize("patch", PATCHES)
@pytest.mark.parametrize("name", QUERIES)
def test_results_are_the_same_when_the_globals_are_called(name, patch):
    query = QUERIES[name]
    before = describe(query())
    events = []
    with PATCHES[patch](events):
        result = query()
        patched = describe(result)
    after = describe(query())
    assert patched == before
    assert after == before
    if name == "find_intersections":
        assert events == []
    else:
        assert events == expected_calls(patch, name, result)
    if contacts_of(result) and patch in ("np rebound", "Contact rebound", "__setattr__ added"):
        assert events, "the query made no contact: the case proves nothing"


def test_patches_combine_in_the_written_order():
    """np.array twice, then the class with its five assignments, for every contact in turn."""
    events = []
    result = QUERIES["mesh-mesh"]()
    with np_rebound(events), setattr_added(events), contact_rebound(events):
        patched = QUERIES["mesh-mesh"]()
    assert describe(patched) == describe(result)
    array = ("array", (float, float, float), 1, ())
    one = [array, array, ("Contact", (np.ndarray, np.ndarray, float, int, int), ())]
    one += [("setattr", f, str, True) for f in FIELDS]
    assert len(result) > 1 and events == one * len(result)


@pytest.mark.parametrize("restored", ["np", "Contact"])
def test_a_global_restored_while_the_results_are_made_is_seen_at_the_next_use(restored):
    """The globals are looked up at every use: a recorder that puts the original back on its first call
    is called once, and the rest of the results are the same as ever."""
    expected = describe(QUERIES["sphere"]())
    calls = []
    if restored == "np":
        def array(values):
            calls.append(values)
            meshcoll.np = np
            return np.array(values)

        meshcoll.np = types.SimpleNamespace(array=array)
    else:
        def make(*args):
            calls.append(args)
            meshcoll.Contact = Contact
            return Contact(*args)

        meshcoll.Contact = make
    try:
        got = describe(QUERIES["sphere"]())
    finally:
        meshcoll.np, meshcoll.Contact = np, Contact
    assert got == expected and len(calls) == 1 and len(expected) > 3


@pytest.mark.parametrize("collection", range(1, 9))
def test_init_replaced_during_a_collection_is_called_for_every_later_contact(collection):
    """A collection while the results are made may run any Python code (finalizers, gc callbacks). Here
    the collection-th one replaces __init__: every contact that did not exist yet when it ran (counted
    through the collector, which tracks an instance from its allocation on) must be initialised by the
    replacement, the one whose allocation set off the collection included."""
    import gc

    calls = []

    def __init__(self, *args):
        calls.append(len(args))
        ORIGINAL_INIT(self, *args)

    def existing():
        return sum(1 for o in gc.get_objects() if type(o) is Contact)

    seen = {"collections": 0, "existing": None}

    def callback(phase, info):
        if phase == "start" and seen["existing"] is None:
            seen["collections"] += 1
            if seen["collections"] == collection:
                seen["existing"] = existing() - before
                Contact.__init__ = __init__

    expected = describe(QUERIES["mesh-mesh"]())
    gc.collect()
    before = existing()
    saved = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        result = QUERIES["mesh-mesh"]()
    finally:
        gc.set_threshold(*saved)
        gc.callbacks.remove(callback)
        Contact.__init__ = ORIGINAL_INIT
    assert describe(result) == expected
    made_after = len(result) - seen["existing"] if seen["existing"] is not None else 0
    assert calls == [5] * made_after


def test_replaced_new_is_called():
    """object.__new__ replaced on the class (which the interpreter never fully undoes, hence a process
    of its own): the replacement is called once per contact and the contacts are the same."""
    script = textwrap.dedent("""
        import numpy as np, meshcoll
        m = meshcoll.TriMesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0.0]]), [0, 1, 2, 1, 3, 2])
        def show(cs):
            return [(list(vars(c)), c.point.tobytes(), c.normal.tobytes(), c.depth, c.feature1, str(c)) for c in cs]
        before = show(meshcoll.trimesh_sphere_collision(m, (0.5, 0.5, 0.0), 0.9))
        calls = []
        def new(cls, *args):
            calls.append(len(args))
            return object.__new__(cls)
        meshcoll.Contact.__new__ = new
        after = show(meshcoll.trimesh_sphere_collision(m, (0.5, 0.5, 0.0), 0.9))
        assert after == before and calls == [5] * len(before) and len(before) >= 1, (calls, before, after)
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


def test_arrays_are_independent_and_writeable():
    """Every array owns its memory: writing one changes no other result."""
    contacts = QUERIES["sphere"]()
    assert len(contacts) > 1
    before = [c.point.copy() for c in contacts]
    contacts[0].point[:] = 7.0
    contacts[0].normal[0] = 9.0
    assert all((c.point == b).all() for c, b in zip(contacts[1:], before[1:]))
    assert len({id(c.point) for c in contacts} | {id(c.normal) for c in contacts}) == 2 * len(contacts)


def test_pairs_are_fresh_tuples_of_ints():
    pairs = QUERIES["find_intersections"]()
    assert pairs and all(type(p) is tuple and len(p) == 2 and type(p[0]) is int and type(p[1]) is int for p in pairs)
    s = meshcoll.AABBSet(300)
    for k in range(300):
        s[k] = (0, 1, 0, 1, 0, 1)
    big = s.find_intersections(s)  # indices above the small-int cache
    assert len(big) == 300 * 300 and big[-1] == (299, 299) and big[0] == (0, 0)


class RecordingNumPy:
    """NumPy under another name, recording the functions the module takes from it."""

    def __init__(self, events):
        self.events = events

    def __getattr__(self, name):
        value = getattr(np, name)
        if callable(value) and not isinstance(value, type):
            def recorded(*args, **kwargs):
                self.events.append((name, tuple(kwargs)))
                return value(*args, **kwargs)

            return recorded
        return value


def describe_batch(result):
    return (type(result), result._fields, [describe(a) for a in result])


CENTERS = np.array([[1.5, 1.5, 0.1], [9.0, 9.0, 9.0], [0.5, 2.5, 0.0]])
BATCHES = {
    "sphere": lambda: meshcoll.trimesh_sphere_collision_batch(MESH, CENTERS, 0.9, threads=1),
    "sphere none": lambda: meshcoll.trimesh_sphere_collision_batch(MESH, CENTERS[1:2], 0.9, threads=1),
    "capsule": lambda: meshcoll.trimesh_capsule_collision_batch(MESH, CENTERS, CENTERS[::-1], 0.3, threads=2),
    "ray": lambda: meshcoll.trimesh_ray_closest_collision_batch(MESH, CENTERS + [0, 0, 1], np.tile([0, 0, -1.0], (3, 1)),
                                                               5.0),
    "plane": lambda: meshcoll.trimesh_plane_collision_batch(MESH, [(0.3, 0.2, 1.0, 1.5), (0, 0, 1.0, -9)]),
    "mesh-mesh": lambda: meshcoll.trimesh_trimesh_collision_batch(MESH, OTHER),
}


@pytest.mark.parametrize("name", BATCHES)
def test_batch_result_arrays_are_the_same_when_numpy_is_called(name):
    """The result arrays of np.empty: the same dtype, shape, flags and contents however they are made."""
    expected = describe_batch(BATCHES[name]())
    events = []
    saved = meshcoll.np
    meshcoll.np = RecordingNumPy(events)
    try:
        got = describe_batch(BATCHES[name]())
    finally:
        meshcoll.np = saved
    assert got == expected
    assert [e for e in events if e[0] == "empty"] == [("empty", ("dtype",))] * len(expected[2])
