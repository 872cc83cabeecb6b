"""Other libraries doing the same work, reached only through their public Python APIs.

Each peer turns one mesh and one workload into a list of PeerOp: the operation of the meshcoll table it
corresponds to, and a callable that does that work once. A peer whose package is missing is skipped
with a note. Every peer runs on one thread, like meshcoll.
"""
import importlib
import importlib.metadata
from dataclasses import dataclass
from typing import Callable

import numpy as np

# No caps on the number of contacts a peer may report.
MAX_CONTACTS = 100_000_000

# What differs between meshcoll's answer and a peer's, for reading the ratios; by peer.
NOTES = {
    "python-fcl": "python-fcl reports one contact per intersecting triangle pair (mesh-mesh) or per "
                  "touched triangle (sphere, capsule); meshcoll merges contacts that share a spatial key.",
    "trimesh": "trimesh's CollisionManager hands a watertight convex mesh (the icosphere) to its "
               "collision library as a convex hull and then reports a single contact; it also rebuilds "
               "the query mesh's hierarchy on every call. Its rays are unbounded and two-sided.",
    "open3d": "Open3D's rays are two-sided (test_occlusions stops at tmax, cast_rays does not); its "
              "decimation is its own quadric simplifier on the indexed mesh, while meshcoll's time "
              "includes its NumPy vertex merge (np.unique), shown separately in the time table.",
    "numpy": "The NumPy plane query returns two arrays; meshcoll returns a list of (point, depth) tuples.",
    "coal": "coal reports one contact per touched triangle (sphere); its mesh-mesh row is the boolean "
            "collide, compared with first_only=True.",
    "fast-simplification": "fast-simplification decimates the indexed mesh without a vertex merge.",
}
RAY_NOTE = "meshcoll's rays accept front faces only and stop at tmax."


@dataclass
class PeerOp:
    op: str            # key of the meshcoll operation it is compared with
    peer: str          # label shown in the tables
    run: Callable[[], object]
    count: Callable[[object], int] = lambda r: -1   # results of one call (contacts, hits), -1: n/a


def _version(dist):
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return None


def available():
    """Peer name -> (version or None, note); the note says why a peer is missing."""
    out = {}
    for name, module, dist in (("python-fcl", "fcl", "python-fcl"), ("coal", "coal", "coal"),
                               ("trimesh", "trimesh", "trimesh"), ("open3d", "open3d", "open3d"),
                               ("fast-simplification", "fast_simplification", "fast-simplification"),
                               ("numpy", "numpy", "numpy")):
        try:
            importlib.import_module(module)
        except Exception as e:   # a broken install (missing shared library) is as good as none
            out[name] = (None, f"not usable: {type(e).__name__}: {e}".splitlines()[0])
            continue
        out[name] = (_version(dist), "")
    if out["trimesh"][0]:
        for dep, dist in (("rtree", "rtree"), ("scipy", "scipy")):
            try:
                importlib.import_module(dep)
            except Exception:
                out["trimesh"] = (out["trimesh"][0], f"{dist} missing: trimesh ray queries need rtree, "
                                  "its collision manager needs scipy and python-fcl")
    return out


def _rotation_z_to(u):
    """Rotation matrix that maps the z axis onto the unit vector u."""
    z = np.array([0.0, 0.0, 1.0])
    axis = np.cross(z, u)
    s, c = np.linalg.norm(axis), float(np.dot(z, u))
    if s < 1e-12:
        return np.eye(3) if c > 0 else np.diag([1.0, -1.0, -1.0])
    k = axis / s
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + s * kx + (1 - c) * kx @ kx


def _fcl_ops(v, f, w):
    import fcl

    v64 = v.astype(np.float64)

    def model():
        m = fcl.BVHModel()
        m.beginModel(len(v64), len(f))
        m.addSubModel(v64, f)
        m.endModel()
        return m

    mesh = fcl.CollisionObject(model(), fcl.Transform())
    moved = fcl.CollisionObject(model(), fcl.Transform(np.eye(3), w.shift))
    request = fcl.CollisionRequest(num_max_contacts=MAX_CONTACTS, enable_contact=True)

    def collide(other):
        result = fcl.CollisionResult()
        fcl.collide(mesh, other, request, result)
        return result.contacts

    sphere = fcl.CollisionObject(fcl.Sphere(w.sphere_radius), fcl.Transform(w.sphere_center))
    small = fcl.CollisionObject(fcl.Sphere(w.small_radius), fcl.Transform(w.sphere_center))
    miss = fcl.CollisionObject(fcl.Sphere(w.sphere_radius), fcl.Transform(w.miss_center))
    axis = w.capsule_p2 - w.capsule_p1
    length = float(np.linalg.norm(axis))
    capsule = fcl.CollisionObject(
        fcl.Capsule(w.capsule_radius, length),
        fcl.Transform(_rotation_z_to(axis / length), 0.5 * (w.capsule_p1 + w.capsule_p2)))
    label = "python-fcl"
    return [
        PeerOp("construction", label + " (BVH model)", model),
        PeerOp("mesh_mesh", label, lambda: collide(moved), len),
        PeerOp("sphere", label, lambda: collide(sphere), len),
        PeerOp("sphere_small", label, lambda: collide(small), len),
        PeerOp("sphere_miss", label, lambda: collide(miss), len),
        PeerOp("capsule", label, lambda: collide(capsule), len),
    ]


def _coal_ops(v, f, w):
    import coal

    v64 = v.astype(np.float64)

    def model():
        m = coal.BVHModelOBBRSS()
        m.beginModel(len(f), len(v64))
        m.addVertices(v64)
        m.addTriangles(f.astype(np.int64))
        m.endModel()
        return m

    mesh = coal.CollisionObject(model(), coal.Transform3s())
    moved = coal.CollisionObject(model(), coal.Transform3s(np.eye(3), w.shift))
    boolean = coal.CollisionRequest()
    contacts = coal.CollisionRequest(coal.CollisionRequestFlag.CONTACT, MAX_CONTACTS)

    def collide(other, request):
        result = coal.CollisionResult()
        coal.collide(mesh, other, request, result)
        return result.numContacts()

    def sphere(centre, radius):
        return coal.CollisionObject(coal.Sphere(radius), coal.Transform3s(np.eye(3), centre))

    big, small = sphere(w.sphere_center, w.sphere_radius), sphere(w.sphere_center, w.small_radius)
    miss = sphere(w.miss_center, w.sphere_radius)
    label = "coal"
    return [
        PeerOp("construction", label + " (BVHModelOBBRSS)", model),
        PeerOp("mesh_mesh_first", label + " (boolean)", lambda: collide(moved, boolean)),
        PeerOp("sphere", label, lambda: collide(big, contacts), int),
        PeerOp("sphere_small", label, lambda: collide(small, contacts), int),
        PeerOp("sphere_miss", label, lambda: collide(miss, contacts), int),
    ]


def _fast_simplification_ops(v, f, w):
    import fast_simplification

    return [PeerOp("decimate", "fast-simplification",
                   lambda: fast_simplification.simplify(v, f, target_count=w.decimate_target),
                   lambda r: len(r[1]))]


def _trimesh_ops(v, f, w):
    import trimesh

    ops = []
    origins, directions = w.ray_origins, w.ray_directions

    def ray_mesh():
        m = trimesh.Trimesh(vertices=v, faces=f, process=False)
        _ = m.triangles_tree   # the ray index, built on first use
        return m

    try:
        importlib.import_module("rtree")
        rays = ray_mesh()
        ops += [
            PeerOp("construction", "trimesh (ray index)", ray_mesh),
            PeerOp("ray_first", "trimesh (intersects_any)",
                   lambda: rays.ray.intersects_any(origins, directions), lambda r: int(np.sum(r))),
            PeerOp("ray_closest", "trimesh (intersects_first)",
                   lambda: rays.ray.intersects_first(origins, directions), lambda r: int(np.sum(r >= 0))),
        ]
    except ImportError:
        pass
    try:
        importlib.import_module("embreex")
        from trimesh.ray import ray_pyembree
        embree = ray_pyembree.RayMeshIntersector(trimesh.Trimesh(vertices=v, faces=f, process=False))
        embree.intersects_any(origins[:1], directions[:1])   # builds the scene
        ops += [
            PeerOp("ray_first", "trimesh + embreex (intersects_any)",
                   lambda: embree.intersects_any(origins, directions), lambda r: int(np.sum(r))),
            PeerOp("ray_closest", "trimesh + embreex (intersects_first)",
                   lambda: embree.intersects_first(origins, directions), lambda r: int(np.sum(r >= 0))),
        ]
    except ImportError:
        pass
    try:
        importlib.import_module("scipy")
        importlib.import_module("fcl")
        manager = trimesh.collision.CollisionManager()
        manager.add_object("a", trimesh.Trimesh(vertices=v, faces=f, process=False))
        other = trimesh.Trimesh(vertices=v, faces=f, process=False)
        placement = np.eye(4)
        placement[:3, 3] = w.shift
        ops.append(PeerOp("mesh_mesh", "trimesh (CollisionManager)",
                          lambda: manager.in_collision_single(other, transform=placement, return_data=True)[1],
                          len))
    except ImportError:
        pass
    return ops


def _open3d_ops(v, f, w):
    import open3d as o3d

    f32 = np.ascontiguousarray(f, dtype=np.uint32)
    rays = o3d.core.Tensor(np.hstack([w.ray_origins, w.ray_directions]).astype(np.float32))

    def scene():
        s = o3d.t.geometry.RaycastingScene()
        s.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(f32))
        s.test_occlusions(rays[:1], nthreads=1)   # the first query builds the scene's hierarchy
        return s

    built = scene()
    legacy = o3d.geometry.TriangleMesh(o3d.utility.Vector3dVector(v.astype(np.float64)),
                                       o3d.utility.Vector3iVector(f.astype(np.int32)))
    label = "open3d"
    return [
        PeerOp("construction", label + " (RaycastingScene)", scene),
        PeerOp("ray_first", label + " (test_occlusions)",
               lambda: built.test_occlusions(rays, tnear=0.0, tfar=w.ray_tmax, nthreads=1).numpy(),
               lambda r: int(np.sum(r))),
        PeerOp("ray_closest", label + " (cast_rays)",
               lambda: built.cast_rays(rays, nthreads=1)["t_hit"].numpy(),
               lambda r: int(np.sum(np.isfinite(r)))),
        PeerOp("decimate", label + " (quadric)",
               lambda: legacy.simplify_quadric_decimation(target_number_of_triangles=w.decimate_target),
               lambda r: len(r.triangles)),
    ]


def _numpy_ops(v, f, w):
    v64 = v.astype(np.float64)

    def below(plane):
        s = v64 @ plane[:3] - plane[3]
        hit = np.flatnonzero(s <= 0)
        return v64[hit], -s[hit]

    return [
        PeerOp("plane_half", "numpy (vectorised)", lambda: below(w.plane), lambda r: len(r[1])),
        PeerOp("plane_graze", "numpy (vectorised)", lambda: below(w.graze_plane), lambda r: len(r[1])),
    ]


BUILDERS = {"python-fcl": _fcl_ops, "coal": _coal_ops, "trimesh": _trimesh_ops, "open3d": _open3d_ops,
            "fast-simplification": _fast_simplification_ops, "numpy": _numpy_ops}


def peer_ops(names, vertices, indices, workload):
    """PeerOps of the usable peers in `names`, for one mesh; failures become notes."""
    f = indices[: len(indices) // 3 * 3].reshape(-1, 3)
    ops, notes = [], []
    for name in names:
        try:
            ops += BUILDERS[name](vertices, f, workload)
        except Exception as e:
            notes.append(f"{name}: set-up failed: {type(e).__name__}: {e}".splitlines()[0])
    return ops, notes
