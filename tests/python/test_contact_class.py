import numpy as np
import pytest

import meshcoll
from meshcoll import Contact


def test_class_shape():
    assert type(Contact) is type
    assert Contact.__bases__ == (object,)
    assert Contact.__module__ == "meshcoll" and Contact.__qualname__ == "Contact"
    assert Contact.__doc__.startswith("Represents a collision contact\n    \n    :param point: intersection point\n")
    assert Contact.__init__.__qualname__ == "Contact.__init__"
    assert Contact.__str__.__qualname__ == "Contact.__str__"
    assert Contact.__repr__.__qualname__ == "Contact.__repr__"


def test_fields_and_text():
    c = Contact(np.array([1.0, 2.0, 3.0]), np.array([0.0, 0.0, 1.0]), 0.5, 4, 7)
    assert str(c) == "Contact: point: [1. 2. 3.], normal: [0. 0. 1.], depth: 0.5, feature1: 4, feature2: 7"
    assert repr(c) == str(c)
    c.feature2 = None
    assert str(c).endswith("feature2: None")
    k = Contact(point="p", normal="n", depth=1, feature1=2, feature2=3)
    assert vars(k) == {"point": "p", "normal": "n", "depth": 1, "feature1": 2, "feature2": 3}
    del k.depth
    with pytest.raises(AttributeError):
        str(k)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1, 2), {}, r"^__init__\(\) takes exactly 6 positional arguments \(3 given\)$"),
        ((1, 2, 3, 4, 5, 6), {}, r"^__init__\(\) takes exactly 6 positional arguments \(7 given\)$"),
        ((1, 2, 3, 4), {"point": 0}, r"^__init__\(\) takes exactly 6 positional arguments \(5 given\)$"),
        ((1, 2, 3, 4, 5), {"point": 0}, r"^__init__\(\) got multiple values for keyword argument 'point'$"),
        ((1, 2, 3, 4, 5), {"other": 0}, r"^__init__\(\) got an unexpected keyword argument 'other'$"),
    ],
)
def test_init_errors_count_self(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Contact(*args, **kwargs)


def test_functions_bind_like_python_functions():
    c = Contact(1, 2, 3, 4, 5)
    assert Contact.__str__(c) == str(c)
    bound = c.__str__
    assert bound() == str(c)
    with pytest.raises(TypeError, match=r"^__str__\(\) takes exactly 1 positional argument \(2 given\)$"):
        bound(1)


def test_module_global_contact_is_looked_up_at_each_use():
    m = meshcoll.TriMesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]]), [0, 1, 2])
    saved = meshcoll.Contact
    try:
        meshcoll.Contact = lambda *a: ("custom",) + a[2:]
        assert meshcoll.trimesh_ray_collision(m, (0.2, 0.2, 1), (0, 0, -1), 5) == ("custom", 1.0, 0, None)
        del meshcoll.Contact
        with pytest.raises(NameError, match="^name 'Contact' is not defined$"):
            meshcoll.trimesh_sphere_collision(m, (0.2, 0.2, 0), 0.5)
    finally:
        meshcoll.Contact = saved
    saved_np = meshcoll.np
    try:
        del meshcoll.np
        with pytest.raises(NameError, match="^name 'np' is not defined$"):
            meshcoll.trimesh_plane_collision(m, (0, 0, 1, 1))
        with pytest.raises(NameError, match="^name 'np' is not defined$"):
            meshcoll.TriMesh([[0, 0, 0]], [0, 0, 0])
    finally:
        meshcoll.np = saved_np
