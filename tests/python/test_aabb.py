import math
import warnings

import pytest

import meshcoll
from meshcoll import AABB


F32_TENTH = 0.10000000149011612


class Flt:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class Idx:
    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__cinit__() takes exactly 6 positional arguments (0 given)"),
        ((1, 2, 3, 4, 5), {}, "__cinit__() takes exactly 6 positional arguments (5 given)"),
        ((1, 2, 3, 4, 5, 6, 7), {}, "__cinit__() takes exactly 6 positional arguments (7 given)"),
        ((1, 2), {"min_y": 0, "min_z": 0}, "__cinit__() takes exactly 6 positional arguments (3 given)"),
        ((), {"max_x": 1}, "__cinit__() takes exactly 6 positional arguments (0 given)"),
        ((1, 2, 3, 4, 5, 6), {"min_x": 1}, "__cinit__() got multiple values for keyword argument 'min_x'"),
        ((1, 2, 3, 4, 5), {"max_z": 6, "other": 1}, "__cinit__() got an unexpected keyword argument 'other'"),
        ((1, 2, 3, 4, 5), {"max_z": 6, 7: 1}, "__cinit__() keywords must be strings"),
    ],
)
def test_constructor_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        AABB(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_keywords_and_conversions():
    a = AABB(max_z=6, min_x=Flt(0.1), max_x=Idx(), min_y=True, max_y=4, min_z=5.5)
    assert a.bounds == (F32_TENTH, 3.0, 1.0, 4.0, 5.5, 6.0)
    with pytest.raises(TypeError):
        AABB(1, 2, 3, 4, 5, "6")
    assert math.isinf(AABB(0, 1e300, 0, 0, 0, 0).max_x)


def test_values_are_32_bit():
    a = AABB(0.1, 1, 0, 1, 0, 1)
    assert a.min_x == F32_TENTH
    assert a.bounds == (F32_TENTH, 1.0, 0.0, 1.0, 0.0, 1.0)


def test_properties_read_and_write():
    a = AABB(0, 1, 2, 3, 4, 5)
    for i, name in enumerate(["min_x", "max_x", "min_y", "max_y", "min_z", "max_z"]):
        assert getattr(a, name) == float(i)
        setattr(a, name, 10 + i)
        assert a[i] == 10.0 + i
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(a, name)
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del a.bounds


def test_subscripts_and_slices():
    a = AABB(0, 1, 2, 3, 4, 5)
    assert a[-1] == a.max_z == 5.0
    assert a[0:2] == (0.0, 1.0)
    assert tuple(a) == a.bounds
    assert list(iter(a)) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    with pytest.raises(IndexError):
        a[6]
    with pytest.raises(IndexError):
        a[6] = 1
    with pytest.raises(TypeError):
        len(a)
    a[1:3] = (7, 8)
    assert a.bounds == (0.0, 7.0, 8.0, 3.0, 4.0, 5.0)
    with pytest.raises(NotImplementedError, match=r"^Subscript deletion not supported by meshcoll.AABB$"):
        del a[0]


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ((1, 2, 3, 4, 5), ValueError, "need more than 5 values to unpack"),
        ([1], ValueError, "need more than 1 value to unpack"),
        ((), ValueError, "need more than 0 values to unpack"),
        ((1, 2, 3, 4, 5, 6, 7), ValueError, r"too many values to unpack \(expected 6\)"),
        (iter(range(7)), ValueError, r"too many values to unpack \(expected 6\)"),
        (iter(range(2)), ValueError, "need more than 2 values to unpack"),
        ((1, 2, 3, 4, 5, "x"), TypeError, None),
        (5, TypeError, None),
    ],
)
def test_bounds_write_errors_leave_box_unchanged(value, exc, message):
    a = AABB(0, 1, 2, 3, 4, 5)
    with pytest.raises(exc, match=message):
        a.bounds = value
    assert a.bounds == (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)


def test_slice_assignment_changing_length_fails_unchanged():
    a = AABB(0, 1, 2, 3, 4, 5)
    with pytest.raises(ValueError, match="^need more than 5 values to unpack$"):
        a[1:3] = (5,)
    assert a.bounds == (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)


def test_bounds_accepts_any_iterable_of_six():
    a = AABB(0, 0, 0, 0, 0, 0)
    a.bounds = (float(i) for i in range(6))
    assert a.bounds == (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)


@pytest.mark.parametrize(
    "other, expected",
    [
        ((1, 2, 1, 2, 1, 2), True),
        ((1.0001, 2, 0, 1, 0, 1), False),
        ((0, 1, 1.0001, 2, 0, 1), False),
        ((0, 1, 0, 1, 1.0001, 2), False),
        ((-1, -0.0001, 0, 1, 0, 1), False),
        ((math.nan, math.nan, 0, 1, 0, 1), True),
    ],
)
def test_intersects(other, expected):
    assert AABB(0, 1, 0, 1, 0, 1).intersects(AABB(*other)) is expected


def test_intersection_and_merge_rules():
    a = AABB(0, 1, 0, 1, 0, 1)
    r = a.intersection(AABB(2, 3, 0, 1, 0, 1))
    assert type(r) is AABB and r.bounds == (2.0, 1.0, 0.0, 1.0, 0.0, 1.0)
    nan = a.intersection(AABB(math.nan, math.nan, 0.5, 0.75, 0, 1))
    assert nan.bounds == (0.0, 1.0, 0.5, 0.75, 0.0, 1.0)

    b = AABB(-1, 0.5, 0.25, 2, 0, 1)
    assert a.merge(b) is None
    assert a.bounds == (-1.0, 1.0, 0.0, 2.0, 0.0, 1.0)
    assert b.bounds == (-1.0, 0.5, 0.25, 2.0, 0.0, 1.0)
    c = AABB(0, 1, 0, 1, 0, 1)
    c.merge(AABB(math.nan, 0, 0, 1, 0, 1))
    assert math.isnan(c.min_x) and c.max_x == 1.0


def test_methods_read_any_object_with_bounds():
    class Boxy:
        bounds = [0.5, 0.75, 0, 1, 0, 1]

    a = AABB(0, 1, 0, 1, 0, 1)
    assert a.intersects(Boxy())
    assert a.intersection(Boxy()).bounds == (0.5, 0.75, 0.0, 1.0, 0.0, 1.0)
    with pytest.raises(AttributeError):
        a.intersects(object())

    class Short:
        bounds = (1, 2, 3)

    with pytest.raises(ValueError, match="^need more than 3 values to unpack$"):
        a.merge(Short())
    assert a.bounds == (0.0, 1.0, 0.0, 1.0, 0.0, 1.0)


def test_methods_take_one_positional_argument():
    a = AABB(0, 1, 0, 1, 0, 1)
    with pytest.raises(TypeError):
        a.intersects()
    with pytest.raises(TypeError):
        a.intersects(a, a)
    with pytest.raises(TypeError):
        a.intersects(aabb=a)
    with pytest.raises(TypeError):
        a.clone(1)


def test_text_forms():
    a = AABB(0, 1, 2, 3, 4, 5)
    assert str(a) == "(0.0 1.0 2.0 3.0 4.0 5.0)"
    assert repr(a) == "AABB(0.0 1.0 2.0 3.0 4.0 5.0)"
    assert str(AABB(0.1, 1e30, -0.0, math.inf, -math.inf, math.nan)) == (
        "(0.10000000149011612 1.0000000150474662e+30 -0.0 inf -inf nan)")


def test_standalone_id_is_zero():
    assert AABB(0, 1, 0, 1, 0, 1)._id() == 0


def test_subclass():
    class Sub(AABB):
        def __init__(self, *args, **kwargs):
            self.extra = 1

    s = Sub(0, 1, 2, 3, 4, 5)
    assert s.extra == 1 and s.bounds == (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)
    assert type(s.clone()) is AABB
    assert type(s.intersection(s)) is AABB
    assert repr(s) == "AABB(0.0 1.0 2.0 3.0 4.0 5.0)"

    class Doubled(AABB):
        def __getitem__(self, key):
            return 2 * AABB.__getitem__(self, key)

    d = Doubled(0, 1, 2, 3, 4, 5)
    assert d.max_z == 10.0

    class Tracked(AABB):
        def __init__(self, *args):
            self.log = []

        def __setitem__(self, key, value):
            self.log.append((key, value))

    t = Tracked(0, 1, 2, 3, 4, 5)
    t.min_y = 9
    assert t.log == [(2, 9)] and t.min_y == 2.0


def test_calling_init_again_changes_nothing():
    a = AABB(0, 1, 2, 3, 4, 5)
    a.__init__(9, 9, 9, 9, 9, 9)
    assert a.bounds == (0.0, 1.0, 2.0, 3.0, 4.0, 5.0)


def test_docstrings():
    assert AABB.__doc__.startswith("Represents an axis-aligned bounding boxes (AABB). If the AABB is returned by\n")
    assert "modifying it will \n    alter" in AABB.__doc__
    assert AABB.__doc__.endswith(":type max_z: float\n    ")
    assert AABB.bounds.__doc__ == (
        "Gets and Sets Bounds of the AABB as a tuple (min_x, max_x, min_y, max_y, min_z, max_z)")
    assert AABB.merge.__doc__ == (
        "Merge the AABB with a given AABB.\n\n        :param aabb: bounding box\n        :type aabb: AABB\n        ")
    assert AABB.clone.__doc__ == "clones the AABB.\n        \n        :return: AABB clone\n        :rtype: AABB\n        "
    assert AABB._id.__doc__ is None
