"""Every public operation of meshcoll as a repeatable call on objects made beforehand.

`catalogue()` makes fresh objects and returns {name: Operation}. An operation's `run()` performs the call
once (mutators set the same value every time, so a repeat changes nothing) and `observe(result)` turns
the result and the state of the objects involved into plain nested tuples, so two runs can be compared
exactly. The leak loops and the failure-injection sweeps both walk this table.
"""
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

import meshcoll
from meshcoll import AABB, AABBSet, TriMesh

from conftest import grid_arrays


def sample(n):
    """Indices that stand for a whole set or mesh: the first few and the last."""
    return sorted(set(range(min(n, 6))) | ({n - 1} if n else set()))


def plain(x: Any) -> Any:
    """A comparable form of any result: numbers, strings, tuples; objects by their observable values."""
    if x is None or isinstance(x, (bool, int, float, str)):
        return x
    if isinstance(x, np.ndarray):  # NaN (a missed ray) compares by its text
        return ("ndarray", str(x.dtype), x.shape, tuple("nan" if v != v else v for v in x.ravel().tolist()))
    if isinstance(x, np.generic):
        return x.item()
    if isinstance(x, AABB):
        return ("AABB", x.bounds)
    if isinstance(x, AABBSet):
        return ("AABBSet", len(x), x.global_bounds.bounds, tuple(x[i].bounds for i in sample(len(x))))
    if isinstance(x, TriMesh):
        return ("TriMesh", x.triangle_count, x.bounds.bounds, tuple(x.triangle(t) for t in sample(x.triangle_count)))
    if isinstance(x, (list, tuple)):
        return tuple(plain(v) for v in x)
    if isinstance(x, meshcoll.Contact):
        return ("Contact", plain(x.point), plain(x.normal), x.depth, x.feature1, x.feature2)
    raise TypeError(f"no plain form for {type(x).__name__}")


@dataclass
class Operation:
    run: Callable[[], Any]
    state: Callable[[], Any] = lambda: None

    def observe(self, result: Any) -> Any:
        return plain(result), plain(self.state())


def translation(x=0.0, y=0.0, z=0.0):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


def filled_set(count, offset=0.0, touching=None):
    """Boxes on a 37-wide grid in x and z; with `touching`, only the first that many lie at the height of
    an unshifted set's boxes and the rest above them, so pair queries give few results."""
    s = AABBSet(count)
    for i in range(count):
        x = (i % 37) + offset
        z = float(i // 37)
        y = 0.0 if touching is None or i < touching else 10.0
        s[i] = (x, x + 1.5, y, y + 1.0, z, z + 1.5)
    return s


# Sizes that reach each path of a box set: brute force, quicksort and radix sort (600 and 860 boxes).
SMALL, SORTED, RADIX = 5, 700, 900
# Grids of 2 n^2 triangles for the same three paths.
GRID_SMALL, GRID_SORTED, GRID_RADIX = 2, 19, 22


def catalogue():
    ops = {}
    quad_v, quad_i = grid_arrays(1)
    small_v, small_i = grid_arrays(GRID_SMALL)
    sorted_v, sorted_i = grid_arrays(GRID_SORTED)
    radix_v, radix_i = grid_arrays(GRID_RADIX)
    wave_v, wave_i = grid_arrays(6, wave=True)

    # AABB
    a = AABB(0, 2, 0, 2, 0, 2)
    b = AABB(1, 3, 1, 3, 1, 3)
    ops["AABB()"] = Operation(lambda: AABB(0, 1, 0.5, 1.5, -1, 1))
    ops["AABB(keywords)"] = Operation(lambda: AABB(0, 1, 0, 1, min_z=0, max_z=1))
    ops["AABB.bounds"] = Operation(lambda: a.bounds)
    ops["AABB.bounds="] = Operation(lambda: setattr(a, "bounds", (0, 2, 0, 2, 0, 2)), lambda: a.bounds)
    for k, name in enumerate(("min_x", "max_x", "min_y", "max_y", "min_z", "max_z")):
        ops[f"AABB.{name}"] = Operation(lambda name=name: getattr(a, name))
        ops[f"AABB.{name}="] = Operation(lambda name=name, k=k: setattr(a, name, (0, 2, 0, 2, 0, 2)[k]), lambda: a.bounds)
    ops["AABB[i]"] = Operation(lambda: a[3])
    ops["AABB[slice]"] = Operation(lambda: a[1:4])
    ops["AABB[i]="] = Operation(lambda: a.__setitem__(2, 0.0), lambda: a.bounds)
    ops["iter(AABB)"] = Operation(lambda: list(a))
    ops["AABB.intersects"] = Operation(lambda: a.intersects(b))
    ops["AABB.intersection"] = Operation(lambda: a.intersection(b))
    m1 = AABB(0, 1, 0, 1, 0, 1)
    ops["AABB.merge"] = Operation(lambda: m1.merge(b), lambda: m1.bounds)
    ops["AABB.clone"] = Operation(lambda: a.clone())
    ops["str(AABB)"] = Operation(lambda: str(a))
    ops["repr(AABB)"] = Operation(lambda: repr(a))
    ops["AABB._id"] = Operation(lambda: a._id() == 0)

    # AABBSet, at each size
    for size in (SMALL, SORTED, RADIX):
        s = filled_set(size)
        other = filled_set(size, offset=0.75, touching=3)
        far = filled_set(size, offset=5000.0)  # beyond the key range: the coordinate sweep
        far_other = filled_set(size, offset=5000.75, touching=3)
        tied = s[1]
        ops[f"AABBSet({size})"] = Operation(lambda size=size: AABBSet(size))
        ops[f"AABBSet({size})[i]"] = Operation(lambda s=s, last=size - 1: s[last])
        ops[f"AABBSet({size})[i]="] = Operation(lambda s=s: s.__setitem__(0, (0, 1.5, 0, 1, 0, 1.5)), lambda s=s: plain(s))
        ops[f"AABBSet({size}) tied AABB.bounds="] = Operation(
            lambda tied=tied: setattr(tied, "bounds", (1, 2.5, 0, 1, 0, 1.5)), lambda s=s: plain(s))
        ops[f"AABBSet({size}) tied AABB.merge"] = Operation(lambda tied=tied: tied.merge(b), lambda s=s: plain(s))
        ops[f"len(AABBSet({size}))"] = Operation(lambda s=s: len(s))
        ops[f"AABBSet({size}).global_bounds"] = Operation(lambda s=s: s.global_bounds)
        ops[f"AABBSet({size}).find_intersections"] = Operation(lambda s=s, o=other: s.find_intersections(o))
        if size == SMALL:  # every box meets itself: a result as large as the set
            ops[f"AABBSet({size}).find_intersections(itself)"] = Operation(lambda s=s: s.find_intersections(s))
        ops[f"AABBSet({size}).find_intersections far"] = Operation(lambda f=far, o=far_other: f.find_intersections(o))
    ops["AABBSet._id"] = Operation(lambda: s._id() != 0)
    # Writing an AABB asks both _id()s: a box of another set is copied, one of the same set is not.
    target, donor = filled_set(SMALL), filled_set(SMALL, offset=0.75)
    ops["AABBSet[i] = box of another set"] = Operation(
        lambda t=target, box=donor[2]: t.__setitem__(2, box), lambda t=target: plain(t))
    ops["AABBSet[i] = box of the same set"] = Operation(
        lambda t=target, box=target[3]: t.__setitem__(0, box), lambda t=target: plain(t))

    # TriMesh, at each size
    for label, (v, i) in (("quad", (quad_v, quad_i)), ("small", (small_v, small_i)),
                          ("sorted", (sorted_v, sorted_i)), ("radix", (radix_v, radix_i))):
        mesh = TriMesh(v, i)
        ops[f"TriMesh({label})"] = Operation(lambda v=v, i=i: TriMesh(v, i))
        ops[f"TriMesh({label}) float32"] = Operation(
            lambda v=v.astype(np.float32), i=i: TriMesh(v, i))
        if len(i) < 100:  # converting long lists costs time and reaches no other native path
            ops[f"TriMesh({label}) lists"] = Operation(lambda v=v.tolist(), i=i.tolist(): TriMesh(np.array(v), i))
        ops[f"TriMesh({label}).transform"] = Operation(
            lambda m=mesh: m.transform(translation(0.25, 0.5, 0.0)), lambda m=mesh: plain(m))
        ops[f"TriMesh({label}).clone"] = Operation(lambda m=mesh: m.clone())
        ops[f"TriMesh({label}).aabb_set"] = Operation(lambda m=mesh: m.aabb_set)
    mesh = TriMesh(small_v, small_i)
    ops["TriMesh.triangle"] = Operation(lambda: mesh.triangle(3))
    ops["TriMesh.bounds"] = Operation(lambda: mesh.bounds)
    ops["TriMesh.triangle_count"] = Operation(lambda: mesh.triangle_count)
    ops["TriMesh._id"] = Operation(lambda: mesh._id() != 0)
    wave = TriMesh(wave_v, wave_i)
    ops["TriMesh.decimate"] = Operation(lambda: wave.decimate(30), lambda: plain(wave))
    ops["TriMesh.decimate(not needed)"] = Operation(lambda: wave.decimate(1000) is wave)
    # A -0.0 corner: merged by numpy.unique rather than natively.
    signed_v = wave_v.copy()
    signed_v[wave_i[0], 2] = -0.0
    signed = TriMesh(signed_v, wave_i)
    ops["TriMesh.decimate(-0.0 corner)"] = Operation(lambda: signed.decimate(30), lambda: plain(signed))

    # The collision functions, on small and sorted meshes
    for label, (v, i) in (("small", (small_v, small_i)), ("sorted", (sorted_v, sorted_i))):
        m = TriMesh(v, i)
        lifted = TriMesh(quad_v, quad_i)  # a small square coplanar with m inside one of its triangles
        lifted.transform(np.diag([0.2, 0.2, 1.0, 1.0]) + translation(0.55, 0.15, 0.0) - np.eye(4) * [0, 0, 0, 1])
        # A copy of m shrunk to a unit square, stood upright and turned in its plane so that only the
        # corner at its origin dips below m's plane: few triangle pairs touch, also for large meshes.
        n_cells = GRID_SMALL if label == "small" else GRID_SORTED
        k, c, s_ = 1.0 / n_cells, np.cos(0.5), np.sin(0.5)
        tilted = TriMesh(v, i)
        tilted.transform(np.array([[k * c, -k * s_, 0, 1.3], [0, 0, 1, 1.5], [k * s_, k * c, 0, -0.02], [0, 0, 0, 1.0]]))
        ops[f"trimesh_trimesh_collision({label})"] = Operation(lambda m=m, t=tilted: meshcoll.trimesh_trimesh_collision(m, t))
        ops[f"trimesh_trimesh_collision({label}, first_only)"] = Operation(
            lambda m=m, t=tilted: meshcoll.trimesh_trimesh_collision(m, t, True))
        ops[f"trimesh_trimesh_collision({label}, coplanar)"] = Operation(
            lambda m=m, t=lifted: meshcoll.trimesh_trimesh_collision(m, t))
        ops[f"trimesh_sphere_collision({label})"] = Operation(
            lambda m=m: meshcoll.trimesh_sphere_collision(m, (1.0, 1.0, 0.5), 1.2))
        ops[f"trimesh_sphere_collision({label}, first_only)"] = Operation(
            lambda m=m: meshcoll.trimesh_sphere_collision(m, [1.0, 1.0, 0.5], 1.2, True))
        ops[f"trimesh_plane_collision({label})"] = Operation(
            lambda m=m: meshcoll.trimesh_plane_collision(m, (1.0, 0.0, 0.0, 0.0)))
        ops[f"trimesh_plane_collision({label}, first_only)"] = Operation(
            lambda m=m: meshcoll.trimesh_plane_collision(m, np.array([1.0, 0, 0, 0.0]), True))
        ops[f"trimesh_capsule_collision({label})"] = Operation(
            lambda m=m: meshcoll.trimesh_capsule_collision(m, (0.5, 0.5, 0.2), (1.5, 1.2, 0.3), 0.5))
        ops[f"trimesh_capsule_collision({label}, first_only)"] = Operation(
            lambda m=m: meshcoll.trimesh_capsule_collision(m, (0.5, 0.5, 0.2), (1.5, 1.2, 0.3), 0.5, True))
        ops[f"trimesh_ray_collision({label})"] = Operation(
            lambda m=m: meshcoll.trimesh_ray_collision(m, (0.6, 0.3, 1.0), (0.0, 0.0, -1.0), 5.0))
        ops[f"trimesh_ray_closest_collision({label})"] = Operation(
            lambda m=m: meshcoll.trimesh_ray_closest_collision(m, (0.6, 0.3, 1.0), (0.0, 0.0, -1.0), 5.0))
        ops[f"trimesh_ray_closest_collision({label}, back face)"] = Operation(
            lambda m=m: meshcoll.trimesh_ray_closest_collision(m, (0.6, 0.3, -1.0), (0.0, 0.0, 1.0), 5.0))

    # Moved meshes whose placement no reader has applied yet: the queries search them through their
    # hierarchies and compute the candidates' world data; the set's search goes through them too.
    moved = TriMesh(radix_v, radix_i)
    moved.transform(translation(0.3, 0.2, 0.1))
    moved_other = TriMesh(radix_v, radix_i)
    moved_other.transform(translation(0.8, 0.4, 0.0) @ np.diag([1.0, 1.0, -1.0, 1.0]))
    ops["trimesh_trimesh_collision(moved)"] = Operation(
        lambda: meshcoll.trimesh_trimesh_collision(moved, moved_other))
    ops["trimesh_sphere_collision(moved)"] = Operation(
        lambda: meshcoll.trimesh_sphere_collision(moved, (3.0, 3.0, 0.2), 2.5))
    ops["trimesh_capsule_collision(moved)"] = Operation(
        lambda: meshcoll.trimesh_capsule_collision(moved, (0.5, 0.5, 0.2), (4.5, 1.2, 0.3), 1.5))
    ops["trimesh_ray_closest_collision(moved)"] = Operation(
        lambda: meshcoll.trimesh_ray_closest_collision(moved, (2.6, 3.3, 1.0), (0.0, 0.0, -1.0), 5.0))
    ops["AABBSet.find_intersections(moved meshes)"] = Operation(
        lambda: moved.aabb_set.find_intersections(moved_other.aabb_set))

    # The batch functions, on small and sorted meshes, on the calling thread and on two
    rng = np.random.default_rng(4)
    centers = np.c_[rng.uniform(0, 3, 24), rng.uniform(0, 3, 24), rng.uniform(-0.5, 0.5, 24)]
    directions = np.tile([0.0, 0.0, -1.0], (24, 1)) + rng.normal(0, 0.2, (24, 3))
    planes = np.c_[rng.normal(size=(6, 3)), rng.uniform(-1, 1, 6)]
    for label, (v, i) in (("small", (small_v, small_i)), ("sorted", (sorted_v, sorted_i))):
        m = TriMesh(v, i)
        other = TriMesh(v, i)
        other.transform(translation(0.5, 0.5, 0.0) @ np.array([[1, 0, 0, 0], [0, 0, -1, 0], [0, 1, 0, 0], [0, 0, 0, 1.0]]))
        poses = np.stack([translation(0.2 * k, 0.1 * k, 0.0) @ np.array(
            [[1, 0, 0, 0], [0, 0, -1, 0], [0, 1, 0, 0], [0, 0, 0, 1.0]]) for k in range(6)])
        moving = TriMesh(v, i)
        for threads in (1, 2):
            tag = f"{label}, threads={threads}"
            ops[f"trimesh_ray_collision_batch({tag})"] = Operation(
                lambda m=m, t=threads: meshcoll.trimesh_ray_collision_batch(m, centers + [0, 0, 1], directions, 3.0, t))
            ops[f"trimesh_ray_closest_collision_batch({tag})"] = Operation(
                lambda m=m, t=threads: meshcoll.trimesh_ray_closest_collision_batch(
                    m, centers + [0, 0, 1], directions, np.full(24, 3.0), t))
            ops[f"trimesh_sphere_collision_batch({tag})"] = Operation(
                lambda m=m, t=threads: meshcoll.trimesh_sphere_collision_batch(m, centers, 0.8, threads=t))
            ops[f"trimesh_capsule_collision_batch({tag}, first_only)"] = Operation(
                lambda m=m, t=threads: meshcoll.trimesh_capsule_collision_batch(
                    m, centers, centers[::-1], 0.4, True, t))
            ops[f"trimesh_plane_collision_batch({tag})"] = Operation(
                lambda m=m, t=threads: meshcoll.trimesh_plane_collision_batch(m, planes, threads=t))
            ops[f"trimesh_trimesh_collision_batch({tag}, poses)"] = Operation(
                lambda m=moving, o=other, t=threads: meshcoll.trimesh_trimesh_collision_batch(m, o, poses, threads=t),
                lambda m=moving: plain(m))
        ops[f"trimesh_trimesh_collision_batch({label})"] = Operation(
            lambda m=m, o=other: meshcoll.trimesh_trimesh_collision_batch(m, o))
        ops[f"trimesh_capsule_collision_batch({label})"] = Operation(
            lambda m=m: meshcoll.trimesh_capsule_collision_batch(m, centers, centers[::-1], np.full(24, 0.4)))

    # Contact
    p, n = np.array([1.0, 2.0, 3.0]), np.array([0.0, 0.0, 1.0])
    c = meshcoll.Contact(p, n, 0.5, 1, 2)
    ops["Contact()"] = Operation(lambda: meshcoll.Contact(p, n, 0.5, 1, 2))
    ops["str(Contact)"] = Operation(lambda: str(c))
    ops["repr(Contact)"] = Operation(lambda: repr(c))
    written_results_operations(ops, TriMesh(small_v, small_i))
    return ops


def called_as_written(function, *args, **kwargs):
    """The query with its results made by calling `np.array` and `Contact` as written: `np` under
    another name and a class attribute that shadows no result turn the native way off. The query is
    called from this frame, whose requests the failure injection counts."""
    def run():
        saved = meshcoll.np
        try:
            meshcoll.np = _WRITTEN_NP
            meshcoll.Contact.feature1 = None
            return function(*args, **kwargs)
        finally:
            meshcoll.np = saved
            if "feature1" in meshcoll.Contact.__dict__:
                del meshcoll.Contact.feature1
    return run


class _WrittenNumPy:
    array = staticmethod(np.array)
    empty = staticmethod(np.empty)
    asarray, ascontiguousarray = staticmethod(np.asarray), staticmethod(np.ascontiguousarray)
    float64, int32 = np.float64, np.int32


_WRITTEN_NP = _WrittenNumPy()


def written_results_operations(ops, m):
    """Result objects made by the calls as written, beside the native way the operations above take."""
    tilted = TriMesh(*grid_arrays(GRID_SMALL))
    tilted.transform(np.array([[0.3, 0, 0, 0.5], [0, 0, 1, 0.5], [0, 1, 0, -0.5], [0, 0, 0, 1.0]]))
    queries = {
        "trimesh_sphere_collision": (meshcoll.trimesh_sphere_collision, m, (1.0, 1.0, 0.5), 1.2),
        "trimesh_trimesh_collision": (meshcoll.trimesh_trimesh_collision, m, tilted),
        "trimesh_plane_collision": (meshcoll.trimesh_plane_collision, m, (1.0, 0.0, 0.0, 1.5)),
        "trimesh_ray_closest_collision": (meshcoll.trimesh_ray_closest_collision, m, (0.6, 0.3, 1.0),
                                          (0.0, 0.0, -1.0), 5.0),
        "trimesh_sphere_collision_batch": (meshcoll.trimesh_sphere_collision_batch, m, np.array([[1.0, 1.0, 0.5]]),
                                           1.2, False, 1),
    }
    for name, call in queries.items():
        ops[f"{name}(results as written)"] = Operation(called_as_written(*call))
