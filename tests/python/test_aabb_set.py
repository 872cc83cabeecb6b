import gc
import math
import random
import weakref

import numpy as np
import pytest

import meshcoll
from meshcoll import AABB, AABBSet

BIG = 3.4028234663852886e38
EMPTY = (BIG, -BIG, BIG, -BIG, BIG, -BIG)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, TypeError, r"^__cinit__\(\) takes at least 1 positional argument \(0 given\)$"),
        ((1, None, 3), {}, TypeError, r"^__cinit__\(\) takes at most 2 positional arguments \(3 given\)$"),
        ((), {"flag": None}, TypeError, r"^__cinit__\(\) takes at least 1 positional argument \(0 given\)$"),
        ((1,), {"count": 2}, TypeError, r"^__cinit__\(\) got multiple values for keyword argument 'count'$"),
        ((1,), {"size": 2}, TypeError, r"^__cinit__\(\) got an unexpected keyword argument 'size'$"),
        (("2",), {}, TypeError, r"^an integer is required$"),
        ((2 ** 31,), {}, OverflowError, None),
        ((-1,), {}, OverflowError, r"^can't convert negative value to KXUINT32$"),
        ((2 ** 31 - 1,), {}, MemoryError, None),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        AABBSet(*args, **kwargs)


def test_count_conversions():
    assert len(AABBSet(2.9)) == 2
    assert len(AABBSet(count=3, flag=True)) == 3

    class WithInt:
        def __int__(self):
            return 4

    assert len(AABBSet(WithInt())) == 4

    class BadInt:
        def __int__(self):
            return "x"

    with pytest.raises(TypeError, match=r"^__int__ returned non-int \(type str\)$"):
        AABBSet(BadInt())

    class SubInt(int):
        pass

    class SubIntReturner:
        def __int__(self):
            return SubInt(5)

    with pytest.warns(DeprecationWarning, match="strict subclass of int is deprecated"):
        assert len(AABBSet(SubIntReturner())) == 5


def test_empty_set():
    s = AABBSet(0)
    assert len(s) == 0
    assert s.global_bounds.bounds == EMPTY
    assert s.find_intersections(AABBSet(3)) == []
    with pytest.raises(IndexError, match="^AABBSet index out of range$"):
        s[0]
    assert list(s) == []


def test_new_boxes_are_empty_and_bound_is_empty():
    s = AABBSet(700)
    assert s.global_bounds.bounds == EMPTY
    assert s[699].bounds == EMPTY
    assert s.find_intersections(s) == []


@pytest.mark.parametrize("key, exc", [(-1, IndexError), (3, IndexError), (10 ** 30, IndexError),
                                      (1.5, TypeError), ("a", TypeError)])
def test_index_errors(key, exc):
    s = AABBSet(3)
    with pytest.raises(exc):
        s[key]
    with pytest.raises(exc):
        s[key] = (0, 1, 0, 1, 0, 1)


def test_write_read_and_bound():
    s = AABBSet(1)
    s[0] = (0, 1, 0, 1, 0, 1)
    assert s.global_bounds.bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)
    b = s[0]
    b.max_x = 5
    assert s[0].max_x == 5.0 and s.global_bounds.max_x == 5.0
    assert b._id() == s._id() != 0 and s.global_bounds._id() == 0
    c = b.clone()
    c.max_x = 9
    assert s[0].max_x == 5.0 and c._id() == 0
    b.merge(AABB(-3, 0, 0, 0, 0, 0))
    assert s.global_bounds.min_x == -3.0
    with pytest.raises(AttributeError):
        s.global_bounds = AABB(0, 0, 0, 0, 0, 0)
    with pytest.raises(NotImplementedError, match="^Subscript deletion not supported by meshcoll.AABBSet$"):
        del s[0]


def test_tied_assignment_is_a_no_op_and_clone_copies():
    s = AABBSet(2)
    s[0] = (0, 1, 0, 1, 0, 1)
    s[1] = (5, 6, 5, 6, 5, 6)
    s[1] = s[0]
    assert s[1].bounds == (5.0, 6.0, 5.0, 6.0, 5.0, 6.0)
    s[1] = s[0].clone()
    assert s[1].bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)
    other = AABBSet(1)
    other[0] = (7, 8, 7, 8, 7, 8)
    s[0] = other[0]
    assert s[0].bounds == (7.0, 8.0, 7.0, 8.0, 7.0, 8.0)


def test_write_converts_the_key_after_each_item():
    # The key's range is tested first; its index conversion comes with each component, after the item.
    s = AABBSet(2)
    s[0] = (0, 1, 0, 1, 0, 1)
    s[1.5] = s[0]  # tied to this set: nothing happens, the key is never converted
    with pytest.raises(IndexError):
        s[1.5] = ()
    with pytest.raises(TypeError, match="must be real number, not str"):
        s[1.5] = ("x", 0, 0, 0, 0, 0)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        s[1.5] = (5, 5, 5, 5, 5, 5)
    assert s[0].bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)

    class Key:
        """In range by comparison, but converting to 1 only on the first call."""
        calls = 0

        def __lt__(self, other):
            return False

        def __ge__(self, other):
            return False

        def __index__(self):
            Key.calls += 1
            return 1 if Key.calls == 1 else 7

    with pytest.raises(IndexError, match="^AABBSet index out of range$"):
        s[Key()] = (2, 3, 2, 3, 2, 3)
    assert Key.calls == 2 and s[1].min_x == 2.0  # the first component was written, nothing beyond


def test_tied_test_asks_both_ids():
    s = AABBSet(1)
    s[0] = (0, 1, 0, 1, 0, 1)

    class Claims(AABB):
        def _id(self):
            return s._id()

    s[0] = Claims(5, 5, 5, 5, 5, 5)  # reports this set's id: nothing is written
    assert s[0].bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)

    class Disowns(AABBSet):
        def _id(self):
            return -1

    d = Disowns(2)
    d[0] = (1, 2, 1, 2, 1, 2)
    d[1] = d[0]  # tied to d, but the ids differ: copied
    assert d[1].bounds == (1.0, 2.0, 1.0, 2.0, 1.0, 2.0)


def test_partial_write_is_not_updated():
    s = AABBSet(1)
    s[0] = (0, 1, 0, 1, 0, 1)
    with pytest.raises(IndexError):
        s[0] = (1, 2, 3, 4, 5)
    assert s[0].bounds == (1.0, 2.0, 3.0, 4.0, 5.0, 1.0)
    assert s.global_bounds.bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)
    with pytest.raises(TypeError):
        s[0] = (9, "x", 0, 0, 0, 0)
    assert s[0].min_x == 9.0


def test_iteration_yields_tied_boxes():
    s = AABBSet(3)
    for i in range(3):
        s[i] = (i, i + 1, 0, 1, 0, 1)
    boxes = list(s)
    assert [b.min_x for b in boxes] == [0.0, 1.0, 2.0]
    assert all(b._id() == s._id() for b in boxes)


def brute_pairs(a, b):
    """All overlapping (i, j), ordered by j then i, the way the nested loops report them."""
    A = np.array([box.bounds for box in a]).reshape(-1, 6)
    B = np.array([box.bounds for box in b]).reshape(-1, 6)
    apart = np.zeros((len(B), len(A)), bool)
    for lo, hi in ((0, 1), (2, 3), (4, 5)):
        apart |= A[None, :, lo] > B[:, None, hi]
        apart |= B[:, None, lo] > A[None, :, hi]
    js, is_ = np.nonzero(~apart)
    return list(zip(is_.tolist(), js.tolist()))


def fill(s, rng, spread, size, offset=0.0):
    for i in range(len(s)):
        x, y, z = (rng.uniform(-spread, spread) + offset for _ in range(3))
        w = rng.uniform(0, size)
        s[i] = (x, x + w, y, y + w, z, z + w)


def test_find_intersections_self_and_orders():
    s = AABBSet(3)
    s[0] = (0, 1, 0, 1, 0, 1)
    s[1] = (1, 2, 1, 2, 1, 2)
    s[2] = (5, 6, 5, 6, 5, 6)
    assert s.find_intersections(s) == [(0, 0), (1, 0), (0, 1), (1, 1), (2, 2)]
    with pytest.raises(TypeError, match=r"^Argument 'aabb_set' has incorrect type \(expected AABBSet, got int\)$"):
        s.find_intersections(1)
    with pytest.raises(TypeError):
        s.find_intersections(aabb_set=s)


@pytest.mark.parametrize("na, nb, offset", [(600, 650, 0.0), (900, 599, 0.0), (700, 900, 5000.0)])
def test_find_intersections_matches_brute_force(na, nb, offset):
    rng = random.Random(na * nb)
    a, b = AABBSet(na), AABBSet(nb)
    fill(a, rng, 20, 3, offset)
    fill(b, rng, 20, 3, offset)
    got = a.find_intersections(b)
    assert sorted(got) == sorted(brute_pairs(a, b))
    if na < 600 or nb < 600 or offset:
        assert got == brute_pairs(a, b)


@pytest.mark.parametrize("index, box", [(10, (math.nan, 1, 0, 1, 0, 0.5)), (400, (-10, 1, 0, 1, 0, math.nan))])
def test_find_intersections_with_nan_box_in_large_set(index, box):
    # A grid of 600 boxes with one NaN box: NaN never separates, so it pairs with every box it reaches
    # on its other axes, wherever the sorted search would have placed it.
    s = AABBSet(600)
    for i in range(600):
        x, z = float(i % 30) - 10, float(i // 30)
        s[i] = (x, x + 0.5, 0, 1, z, z + 0.5)
    s[index] = box
    got = s.find_intersections(s)
    assert sorted(got) == sorted(brute_pairs(s, s))


def test_tied_box_outlives_set():
    s = AABBSet(700)
    s[3] = (0, 1, 0, 1, 0, 1)
    b = s[3]
    r = weakref.ref(s)
    del s
    gc.collect()
    assert r() is not None  # kept alive by the tied box
    b.max_y = 4
    assert b.bounds == (0.0, 1.0, 0.0, 4.0, 0.0, 1.0)
    del b
    gc.collect()
    assert r() is None


def test_cycle_through_subclass_is_collected():
    class Sub(AABBSet):
        pass

    s = Sub(2)
    s.kept = s[0]
    r = weakref.ref(s)
    del s
    gc.collect()
    assert r() is None


def test_docstrings():
    assert AABBSet.__doc__ == ("Represents a collection of axis-aligned bounding boxes (AABBs)\n    \n"
                               "    :param count: number of bounding box\n    :type count: int\n    ")
    assert AABBSet.global_bounds.__doc__.startswith("Gets the AABB for the entire collection\n\n")
    assert AABBSet.find_intersections.__doc__.startswith("Finds all intersections between this AABBs of this \n")
