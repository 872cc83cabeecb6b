import math

import numpy as np
import pytest

import meshcoll
from meshcoll import (TriMesh, trimesh_capsule_collision, trimesh_plane_collision, trimesh_ray_closest_collision,
                      trimesh_ray_collision, trimesh_sphere_collision, trimesh_trimesh_collision)

from conftest import grid_mesh

QUAD_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=np.float64)
QUAD_I = [0, 1, 2, 0, 2, 3]


def quad(z=0.0):
    return TriMesh(QUAD_V + [0, 0, z], QUAD_I)


M = quad()


class HasId:
    def _id(self):
        raise AssertionError("must not be called")


@pytest.mark.parametrize(
    "func, args, kwargs, exc, message",
    [
        (trimesh_trimesh_collision, (M,), {}, TypeError,
         r"^trimesh_trimesh_collision\(\) takes at least 2 positional arguments \(1 given\)$"),
        (trimesh_trimesh_collision, (M, M, 0, 0), {}, TypeError,
         r"^trimesh_trimesh_collision\(\) takes at most 3 positional arguments \(4 given\)$"),
        (trimesh_trimesh_collision, (M, 3), {}, TypeError,
         r"^Argument 'trimesh2' has incorrect type \(expected TriMesh, got int\)$"),
        (trimesh_trimesh_collision, (None, 3), {}, TypeError,
         r"^Argument 'trimesh1' has incorrect type \(expected TriMesh, got NoneType\)$"),
        (trimesh_sphere_collision, (M,), {"center": (0, 0, 0)}, TypeError,
         r"^trimesh_sphere_collision\(\) takes at least 3 positional arguments \(2 given\)$"),
        (trimesh_sphere_collision, (), {"trimesh": M, "radius": 1}, TypeError,
         r"^trimesh_sphere_collision\(\) takes at least 3 positional arguments \(1 given\)$"),
        (trimesh_sphere_collision, (M, (0, 0, 0), 1), {"radius": 1}, TypeError,
         r"^trimesh_sphere_collision\(\) got multiple values for keyword argument 'radius'$"),
        (trimesh_sphere_collision, (M, (0, 0, 0), 1), {"speed": 1}, TypeError,
         r"^trimesh_sphere_collision\(\) got an unexpected keyword argument 'speed'$"),
        (trimesh_sphere_collision, (M, (0, 0, 0), 1), {1: 1}, TypeError,
         r"^trimesh_sphere_collision\(\) keywords must be strings$"),
        (trimesh_sphere_collision, (M, (0, 0, 0), 1, 0, 0), {}, TypeError,
         r"^trimesh_sphere_collision\(\) takes at most 4 positional arguments \(5 given\)$"),
        (trimesh_sphere_collision, (HasId(), (0, 0, 0), 1), {}, TypeError,
         r"^Argument 'trimesh' has incorrect type \(expected TriMesh, got HasId\)$"),
        (trimesh_sphere_collision, (HasId(), (0, 0, 0), "r"), {}, TypeError, "must be real number"),
        (trimesh_sphere_collision, (M, (1, 2), 1), {}, IndexError, "tuple index out of range"),
        (trimesh_sphere_collision, (M, (1, "a", 3), 1), {}, TypeError, None),
        (trimesh_plane_collision, (M,), {}, TypeError,
         r"^trimesh_plane_collision\(\) takes at least 2 positional arguments \(1 given\)$"),
        (trimesh_plane_collision, (M, (0, 0, 1, 0), 0, 0), {}, TypeError,
         r"^trimesh_plane_collision\(\) takes at most 3 positional arguments \(4 given\)$"),
        (trimesh_plane_collision, (M, (0, 0, 1)), {}, IndexError, None),
        (trimesh_capsule_collision, (M, (0, 0, 0), (1, 1, 1)), {}, TypeError,
         r"^trimesh_capsule_collision\(\) takes at least 4 positional arguments \(3 given\)$"),
        (trimesh_capsule_collision, (M, (0, 0, 0), (1, 1, 1), 1, 0, 0), {}, TypeError,
         r"^trimesh_capsule_collision\(\) takes at most 5 positional arguments \(6 given\)$"),
        (trimesh_capsule_collision, (M, (0, 0), (1, 1), 1), {}, IndexError, None),
        (trimesh_capsule_collision, (M, (0, 0, 0), [1], 1), {}, IndexError, "list index out of range"),
        (trimesh_ray_collision, (M, (0, 0, 0), (0, 0, 1)), {}, TypeError,
         r"^trimesh_ray_collision\(\) takes exactly 4 positional arguments \(3 given\)$"),
        (trimesh_ray_closest_collision, (M, (0, 0, 0), (0, 0, 1)), {}, TypeError,
         r"^trimesh_ray_closest_collision\(\) takes exactly 4 positional arguments \(3 given\)$"),
        (trimesh_ray_collision, (M, (0, 0, 0), (0, 0, 1), None), {}, TypeError, None),
        (trimesh_ray_collision, (1, (0, 0, 0), (0, 0, 1), 1), {}, TypeError,
         r"^Argument 'trimesh' has incorrect type \(expected TriMesh, got int\)$"),
        (trimesh_ray_collision, (M, None, (0, 0, 1), 1), {}, TypeError, None),
    ],
)
def test_argument_errors(func, args, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        func(*args, **kwargs)


def test_traceback_entry_and_function_objects():
    with pytest.raises(TypeError) as info:
        trimesh_sphere_collision(1, (0, 0, 0), 1)
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == "meshcoll.trimesh_sphere_collision"
    assert type(trimesh_sphere_collision).__name__ == "builtin_function_or_method"
    assert trimesh_sphere_collision.__module__ == "meshcoll"
    assert trimesh_trimesh_collision.__doc__.startswith("Determines contacts of a trimesh-trimesh collision. \n")


def test_first_only_truth_value_errors_propagate():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        trimesh_sphere_collision(M, (0, 0, 0), 1, Bad())


def test_sphere_contacts():
    m = quad()
    (c,) = trimesh_sphere_collision(m, (0.3, 0.6, 0.1), 0.2)
    assert isinstance(c, meshcoll.Contact)
    assert c.point.dtype == np.float64 and c.point.shape == (3,)
    assert c.feature2 == 0 and type(c.feature1) is int and type(c.depth) is float
    assert c.normal[2] < -0.99 and abs(c.depth - 0.1) < 1e-3
    # Centre above the shared diagonal: both triangles touch at one point and merge into one contact.
    assert len(trimesh_sphere_collision(m, (0.5, 0.5, 0.1), 0.2)) == 1
    assert trimesh_sphere_collision(m, (5, 5, 5), 0.5) == []
    assert len(trimesh_sphere_collision(grid_mesh(30), (10.5, 10.5, 0.0), 3.0, first_only=True)) == 1
    assert len(trimesh_sphere_collision(grid_mesh(30), (10.5, 10.5, 0.0), 3.0)) > 1
    assert len(trimesh_sphere_collision(m, np.array([0.3, 0.6, 0.1, 99.0]), 0.2)) == 1


def test_mesh_mesh_contacts():
    a = grid_mesh(30)  # 1800 triangles: the sorted sweep path
    b = grid_mesh(30)
    tilt = np.eye(4)
    tilt[:3, :3] = [[1, 0, 0], [0, math.cos(0.3), -math.sin(0.3)], [0, math.sin(0.3), math.cos(0.3)]]
    tilt[:3, 3] = (0.25, 0.0, -3.0)
    b.transform(tilt)
    contacts = trimesh_trimesh_collision(a, b)
    assert len(contacts) > 10
    assert all(0 <= c.feature1 < a.triangle_count and 0 <= c.feature2 < b.triangle_count for c in contacts)
    assert len(trimesh_trimesh_collision(a, b, True)) == 1
    far = quad(50)
    assert trimesh_trimesh_collision(a, far) == []
    assert trimesh_trimesh_collision(quad(), quad(0.5)) == []


def test_plane_contacts():
    m = TriMesh(np.array([[0, 0, -1], [1, 0, 0], [0, 1, 2], [9, 9, -3]], float), [0, 1, 2])
    out = trimesh_plane_collision(m, (0, 0, 1, 0))
    assert [tuple(p) for p, _ in out] == [(0.0, 0.0, -1.0), (1.0, 0.0, 0.0), (9.0, 9.0, -3.0)]
    p, d = out[1]
    assert p.dtype == np.float64 and p.shape == (3,) and isinstance(d, np.float64)
    assert [float(d) for _, d in out] == [1.0, -0.0, 3.0] and math.copysign(1, out[1][1]) == -1
    assert [float(d) for _, d in trimesh_plane_collision(m, (0, 0, 2, 0))] == [2.0, -0.0, 6.0]
    assert len(trimesh_plane_collision(m, (0, 0, 1, 5))) == 4
    assert len(trimesh_plane_collision(m, (0, 0, 1, -10))) == 0
    assert len(trimesh_plane_collision(m, [0, 0, 1, 0], first_only=True)) == 1


def test_plane_on_far_coordinates_finds_vertices_on_the_plane():
    m = TriMesh(np.array([[1000.1, 0, 0], [1000.3, 1, 0], [1000.7, 0, 1]]), [0, 1, 2])
    out = trimesh_plane_collision(m, (1, 0, 0, np.float32(1000.1)))
    assert len(out) == 1


def test_capsule_contacts():
    m = quad()
    out = trimesh_capsule_collision(m, (0.2, 0.3, 0.1), (0.8, 0.3, 0.1), 0.25)
    assert out and all(abs(c.depth - 0.15) < 1e-3 for c in out)
    assert all(c.normal[2] < -0.99 for c in out)
    assert len(trimesh_capsule_collision(m, (0.2, 0.3, 0.1), (0.8, 0.3, 0.1), 0.25, True)) == 1
    assert trimesh_capsule_collision(m, (0.2, 0.3, 1), (0.8, 0.3, 1), 0.25) == []


def test_rays():
    m = quad()
    c = trimesh_ray_collision(m, (0.2, 0.7, 10), (0, 0, -2), 100)
    assert c.depth == 5.0 and c.feature2 is None and c.feature1 == 1
    assert tuple(c.point) == (0.20000000298023224, 0.699999988079071, 0.0)
    assert trimesh_ray_collision(m, (0.2, 0.7, -10), (0, 0, 1), 100) is None  # back face
    assert trimesh_ray_collision(m, (0.2, 0.7, 10), (1, 0, 0), 100) is None   # parallel
    assert trimesh_ray_collision(m, (0.2, 0.7, 10), (0, 0, -1), 10).depth == 10.0
    assert trimesh_ray_closest_collision(m, (0.2, 0.7, 10), (0, 0, -1), 10).depth == 10.0
    assert trimesh_ray_collision(m, (0.2, 0.7, 10), (0, 0, -1), 9.9) is None
    assert trimesh_ray_collision(m, (0.2, 0.7, 10), (0, 0, -1), -1) is None
    assert trimesh_ray_closest_collision(m, (0.2, 0.7, 10), (0, 0, -1), math.inf).depth == 10.0
    assert trimesh_ray_closest_collision(m, (5, 5, 10), (0, 0, -1), math.inf) is None
    assert trimesh_ray_closest_collision(m, (5, 5, 10), (0, 0, -1), 2.0 ** 22) is None


def test_ray_first_versus_closest_on_overlapping_faces():
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [0, 1, 1]], float)
    m = TriMesh(v, [0, 1, 2, 3, 4, 5])  # triangle 0 lies below triangle 1
    first = trimesh_ray_collision(m, (0.2, 0.2, 5), (0, 0, -1), 10)
    closest = trimesh_ray_closest_collision(m, (0.2, 0.2, 5), (0, 0, -1), 10)
    assert first.feature1 == 0 and first.depth == 5.0
    assert closest.feature1 == 1 and abs(closest.depth - 4.0) < 1e-5


def test_queries_leave_meshes_usable():
    m = grid_mesh(26)
    for _ in range(3):
        trimesh_sphere_collision(m, (3, 3, 0), 2)
        trimesh_trimesh_collision(m, m)
        trimesh_plane_collision(m, (0, 0, 1, 0))
        trimesh_ray_closest_collision(m, (3.3, 3.3, 1), (0, 0, -1), 5)
        trimesh_capsule_collision(m, (1, 1, 0.1), (4, 4, 0.1), 0.5)
    m.transform(np.eye(4) * 2)
    assert m.bounds.max_x == 52.0
