"""The goal rows: meshcoll against its peers on the workloads users compare us by.

Each group of rows runs in its own interpreter on one set of meshes (group_100k, group_1m, slope,
plane). Rows run pinned to one CPU unless the row is about threads. A row records meshcoll's figure,
the figure of every peer that took part, and the goal; the report compares them. A function that does
not exist yet (the batch functions, the Dask sweep) leaves its row without a meshcoll figure and with
a note, plus, where it is cheap, the same work done by a loop of the existing per-query functions.
"""
import ctypes
import importlib
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

from units import fmt_time

HERE = Path(__file__).resolve().parent

GOALS = {"small": 100_000, "large": 1_000_000, "slope": [10_000, 100_000, 1_000_000],
         "plane_vertices": 1_000_000, "poses": 1_000, "sweep_poses": 10_000, "batch_rays": 100_000,
         "batch_spheres": 100_000, "loop_sample": 200, "dask_poses": 2_000, "dask_workers": [1, 2, 4, 8],
         "threads": [1, 2, 4, 8], "min_runs": 3, "max_runs": 15, "budget": 0.5, "long_call": 3.0}
GOALS_QUICK = {"small": 2_000, "large": 8_000, "slope": [1_000, 4_000, 8_000], "plane_vertices": 4_000,
               "poses": 20, "sweep_poses": 40, "batch_rays": 500, "batch_spheres": 500,
               "loop_sample": 20, "dask_poses": 0, "dask_workers": [], "threads": [1, 2],
               "min_runs": 1, "max_runs": 2, "budget": 0.01, "long_call": 0.2}
GROUPS = ["group_100k", "group_1m", "slope", "plane"]
SEED = 20261221


# ---------------------------------------------------------------------------------------------------
# Shared tools

class Context:
    """What every group needs: the configuration, timing, pinning, peers and the rows it records."""

    def __init__(self, cfg, cpu, measure, progress, use_peers):
        self.cfg = cfg
        self.cpu = cpu
        self.all_cpus = os.sched_getaffinity(0)
        self.measure = measure
        self.progress = progress
        self.use_peers = use_peers
        self.rows = []
        self.notes = []
        self._peers = {}

    def pin(self):
        if self.cpu is not None:
            os.sched_setaffinity(0, {self.cpu})

    def unpin(self):
        os.sched_setaffinity(0, self.all_cpus)

    def time(self, label, fn, calls=1):
        """Median seconds per call of fn (see run.measure), with a progress line."""
        self.progress.step(label)
        return self.measure(fn, self.cfg, calls)["median"]

    def once(self, label, fn):
        """Seconds of one call of fn, and its result: for loops too long to repeat."""
        self.progress.step(label)
        t0 = time.perf_counter()
        r = fn()
        return time.perf_counter() - t0, r

    def peer(self, module):
        """The peer's module, or None with a note (missing, not requested, or failing at import)."""
        if module in self._peers:
            return self._peers[module]
        mod = None
        if not self.use_peers:
            pass
        else:
            try:
                mod = importlib.import_module(module)
            except Exception as e:   # a broken install (missing shared library) is as good as none
                self.notes.append(f"{module} not usable: {type(e).__name__}: {e}".splitlines()[0]
                                  + " (pip install .[bench])")
        self._peers[module] = mod
        return mod

    def ours(self, label, fn, once=False):
        """Times a meshcoll function that may be new: (seconds, result, note); seconds None if it fails.

        The first call also gives the peak memory above the RSS before it (result arrays and scratch
        included), so the note carries it.
        """
        self.progress.step(label)
        try:
            t0 = time.perf_counter()
            result, _, peak = retained_and_peak(fn)
            t = time.perf_counter() - t0
            if not once and t < self.cfg["long_call"]:   # a long first call is the only one
                t = self.measure(fn, self.cfg)["median"]
        except Exception as e:
            return None, None, f"{label}: failed: {type(e).__name__}: {e}".splitlines()[0]
        return t, result, f"peak {peak / 2**20:.1f} MiB above the RSS before the call" if peak else ""

    def peer_time(self, peers, label, fn, calls=1, once=False):
        """Times a peer into `peers`; a peer that fails becomes a note, not a crash."""
        try:
            peers[label] = self.once(label, fn)[0] if once else self.time(label, fn, calls)
        except Exception as e:
            self.notes.append(f"{label}: failed: {type(e).__name__}: {e}".splitlines()[0])

    def row(self, key, workload, goal, kind, limit, value, peers=None, unit="s", note="",
            fallback=None):
        """Records one goal row.

        kind "ratio": value / best peer <= limit; "max": value <= limit; "min": value >= limit;
        "extra": value - the before-run's value <= limit. fallback: the same work through the
        per-query functions (seconds), shown while the function of the row is missing.
        """
        self.rows.append({"key": key, "workload": workload, "goal": goal, "kind": kind, "limit": limit,
                          "value": value, "unit": unit, "peers": dict(peers or {}), "note": note,
                          "fallback": fallback})


def missing(meshcoll, name):
    return None if hasattr(meshcoll, name) else f"meshcoll.{name} does not exist yet"


def fmt_n(n):
    """A triangle count to two significant digits: 100,820 -> 100k, 1,003,520 -> 1M."""
    if n < 1000:
        return str(n)
    r = round(n, 2 - len(str(n)))
    return f"{r / 1e6:g}M" if r >= 1_000_000 else f"{r / 1e3:g}k"


def _mallinfo_bytes():
    """Bytes glibc's malloc has handed out (heap and mmap), native allocations included; or None."""
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]
    try:
        libc = ctypes.CDLL(None)
        f = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    f.restype = MallInfo2
    m = f()
    return m.uordblks + m.hblkhd


def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def retained_and_peak(build):
    """(bytes kept by the object build() returns, peak bytes during the build), either None if unknown.

    Kept: the growth of malloc's in-use bytes (mallinfo2), which sees native allocations that
    tracemalloc does not. Peak: the RSS high-water mark above the RSS before the call.
    """
    import gc
    gc.collect()
    try:   # hand freed memory back, so that the build's peak shows in the RSS
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    before = _mallinfo_bytes()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        rss0 = _status_kb("VmRSS")
    except OSError:
        rss0 = None
    obj = build()
    after = _mallinfo_bytes()
    peak = (_status_kb("VmHWM") - rss0) * 1024 if rss0 is not None else None
    kept = after - before if before is not None and after is not None else None
    return obj, kept, peak


def random_poses(n, seed, near, far):
    """n 4 x 4 poses: uniform random rotations, translations of random direction and length in
    [near, far]."""
    rng = np.random.default_rng(seed)
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    rot = np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1)], 1)
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    poses = np.zeros((n, 4, 4))
    poses[:, :3, :3] = rot
    poses[:, :3, 3] = d * rng.uniform(near, far, size=(n, 1))
    poses[:, 3, 3] = 1.0
    return poses


def aimed_rays(vertices, indices, n, seed, distance):
    """n rays, each from `distance` in front of a random triangle towards its centroid."""
    v = vertices.astype(np.float64)
    corners = v[indices.reshape(-1, 3)]
    cross = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals = cross / np.maximum(np.linalg.norm(cross, axis=1), 1e-30)[:, None]
    rng = np.random.default_rng(seed)
    pick = rng.integers(0, len(corners), size=n)
    centroids = corners[pick].mean(axis=1)
    return centroids + distance * normals[pick], -normals[pick], centroids


def _fcl_model(fcl, v, f):
    m = fcl.BVHModel()
    m.beginModel(len(v), len(f))
    m.addSubModel(v.astype(np.float64), f)
    m.endModel()
    return m


def _coal_model(coal, v, f):
    m = coal.BVHModelOBBRSS()
    m.beginModel(len(f), len(v))
    m.addVertices(v.astype(np.float64))
    m.addTriangles(f.astype(np.int64))
    m.endModel()
    return m


# ---------------------------------------------------------------------------------------------------
# 100k vs 100k: pose sweeps, mesh-mesh, box pairs, the Dask sweep

def group_100k(ctx):
    import meshcoll
    import meshes

    cfg = ctx.cfg
    n = cfg["small"]
    v, i = meshes.icosphere(n)
    f = i.reshape(-1, 3)
    tris = len(f)
    label = fmt_n(tris)
    # Two spheres of radius SCALE: their surfaces cross when the centres are less than 2 SCALE apart,
    # so distances uniform in [SCALE, 3 SCALE] make about half the poses collide.
    sweep = random_poses(max(cfg["poses"], cfg["sweep_poses"]), SEED, meshes.SCALE, 3 * meshes.SCALE)
    poses = sweep[: cfg["poses"]]
    scene = meshcoll.TriMesh(v, i)
    moving = meshcoll.TriMesh(v, i)
    coal, fcl = ctx.peer("coal"), ctx.peer("fcl")
    ctx.pin()

    def meshcoll_sweep(ps):
        hits = []
        for k, p in enumerate(ps):
            moving.transform(p)
            if meshcoll.trimesh_trimesh_collision(moving, scene, True):
                hits.append(k)
        return hits

    t_loop, hits = ctx.once(f"pose sweep {len(poses)} poses: meshcoll", lambda: meshcoll_sweep(poses))
    per_pose = t_loop / len(poses)
    peers, counts = {}, {"meshcoll": len(hits)}
    if coal is not None:
        c_scene = coal.CollisionObject(_coal_model(coal, v, f), coal.Transform3s())
        c_moving = coal.CollisionObject(_coal_model(coal, v, f), coal.Transform3s())
        c_req = coal.CollisionRequest()

        def coal_sweep(ps):
            hit = 0
            res = coal.CollisionResult()
            for p in ps:
                c_moving.setTransform(coal.Transform3s(p[:3, :3], p[:3, 3]))
                res.clear()
                hit += coal.collide(c_moving, c_scene, c_req, res) > 0
            return hit

        t, counts["coal"] = ctx.once("pose sweep: coal", lambda: coal_sweep(poses))
        peers["coal"] = t / len(poses)
    if fcl is not None:
        f_scene = fcl.CollisionObject(_fcl_model(fcl, v, f), fcl.Transform())
        f_moving = fcl.CollisionObject(_fcl_model(fcl, v, f), fcl.Transform())
        f_req = fcl.CollisionRequest()

        def fcl_sweep(ps):
            hit = 0
            for p in ps:
                f_moving.setTransform(fcl.Transform(p[:3, :3], p[:3, 3]))
                hit += fcl.collide(f_moving, f_scene, f_req, fcl.CollisionResult()) > 0
            return hit

        t, counts["python-fcl"] = ctx.once("pose sweep: python-fcl", lambda: fcl_sweep(poses))
        peers["python-fcl"] = t / len(poses)
    ctx.row("pose_sweep", f"pose sweep, {label} vs {label}, `transform` + `first_only` per pose "
            f"({len(poses)} seeded poses)", "<= 0.5x coal and python-fcl", "ratio", 0.5, per_pose, peers,
            note="colliding poses: " + ", ".join(f"{k} {c}" for k, c in counts.items()))

    # Mesh-mesh, all contacts: the mesh against a copy moved by a fixed offset.
    w = meshes.make_workload(v, i, 1)
    a = meshcoll.TriMesh(v, i)
    b = meshcoll.TriMesh(v, i)
    shift = np.eye(4)
    shift[:3, 3] = w.shift
    b.transform(shift)
    contacts = len(meshcoll.trimesh_trimesh_collision(a, b))
    t = ctx.time(f"mesh-mesh {label}: meshcoll", lambda: meshcoll.trimesh_trimesh_collision(a, b))
    peers, note = {}, f"{contacts:,} contacts"
    if fcl is not None:
        fa = fcl.CollisionObject(_fcl_model(fcl, v, f), fcl.Transform())
        fb = fcl.CollisionObject(_fcl_model(fcl, v, f), fcl.Transform(np.eye(3), w.shift))
        req = fcl.CollisionRequest(num_max_contacts=100_000_000, enable_contact=True)

        def fcl_contacts():
            res = fcl.CollisionResult()
            fcl.collide(fa, fb, req, res)
            return res.contacts

        ctx.peer_time(peers, "python-fcl", fcl_contacts)
        note += f"; python-fcl {len(fcl_contacts()):,} (one per triangle pair)"
    ctx.row("mesh_mesh_small", f"mesh-mesh all contacts, {label}", "<= 0.5x python-fcl with contacts",
            "ratio", 0.5, t, peers, note=note)

    # find_intersections of the two meshes' box sets; coal's dynamic AABB tree over the same boxes.
    sa, sb = a.aabb_set, b.aabb_set
    pairs = len(sa.find_intersections(sb))
    t = ctx.time(f"find_intersections {label}: meshcoll", lambda: sa.find_intersections(sb))
    peers, note = {}, f"{pairs:,} pairs"
    if coal is not None:
        ctx.progress.step("coal: dynamic AABB trees of the same boxes")
        t0 = time.perf_counter()
        managers = []
        for s in (sa, sb):
            bounds = np.array([box.bounds for box in s], dtype=np.float64)
            lo, hi = bounds[:, 0::2], bounds[:, 1::2]
            m = coal.DynamicAABBTreeCollisionManager()
            objs = [coal.CollisionObject(coal.Box(*(h - l)), coal.Transform3s(np.eye(3), (l + h) / 2))
                    for l, h in zip(lo, hi)]
            for o in objs:
                m.registerObject(o)
            m.setup()
            managers.append((m, objs))
        setup = time.perf_counter() - t0

        # The callback reserves room for its cap up front: make it once, and empty it per call.
        cap = 64 * (len(sa) + len(sb))
        cb = coal.CollisionCallBackCollect(cap)

        def coal_pairs():
            cb.init()
            managers[0][0].collide(managers[1][0], cb)
            return cb.numCollisionPairs()

        ctx.peer_time(peers, "coal (DynamicAABBTreeCollisionManager)", coal_pairs)
        note += f"; coal {coal_pairs():,} pairs, its tree set-up (not timed in the row) {setup:.2f} s"
    ctx.row("find_intersections", f"find_intersections, {label} x {label} boxes of two meshes",
            "<= 0.5x coal's dynamic AABB tree", "ratio", 0.5, t, peers, note=note)

    # Batch pose sweep: one call for every pose, first_only, one thread.
    many = sweep[: cfg["sweep_poses"]]
    gone = missing(meshcoll, "trimesh_trimesh_collision_batch")
    peers, value = {}, None
    if coal is not None:
        t, _ = ctx.once(f"pose sweep {len(many)} poses: coal loop", lambda: coal_sweep(many))
        peers["coal loop"] = t
    if not gone:
        moving.transform(np.eye(4))
        value, result, gone = ctx.ours(f"pose sweep {len(many)} poses: meshcoll batch", lambda:
                                       meshcoll.trimesh_trimesh_collision_batch(moving, scene, many, True,
                                                                                threads=1), once=True)
        if result is not None:
            gone = f"{len(np.unique(result.query)):,} colliding; {gone}"
    ctx.row("batch_pose_sweep", f"pose sweep, {len(many):,} poses, {label} vs {label}, first_only, "
            "one thread", "<= 0.25x a loop of coal", "ratio", 0.25, value, peers,
            note=gone, fallback=per_pose * len(many))

    # Mesh-mesh as arrays: how much of the call the result arrays take (estimated by copying them).
    gone = missing(meshcoll, "trimesh_trimesh_collision_batch")
    share, note = None, gone
    if not gone:
        call, arrays, note = ctx.ours(f"mesh-mesh arrays {label}: meshcoll batch",
                                      lambda: meshcoll.trimesh_trimesh_collision_batch(a, b, None, threads=1))
        if call is not None:
            build = ctx.time("the same arrays copied", lambda: [np.array(x, copy=True) for x in arrays])
            share = build / call
            note = f"call {call * 1e3:.3g} ms, {len(arrays.depth):,} rows; share estimated as the time " \
                   f"to copy the six result arrays; {note}"
    ctx.row("batch_mesh_mesh_arrays", f"mesh-mesh all contacts as arrays, {label}",
            "array building <= 5 % of the call", "max", 0.05, share, unit="share", note=note)

    ctx.unpin()
    dask_rows(ctx, v, i, sweep[: cfg["dask_poses"]], meshcoll_sweep)


def dask_rows(ctx, v, i, poses, meshcoll_sweep):
    """Poses per second of examples/pose_sweep_dask.run_sweep for 1, 2, 4 and 8 workers."""
    if not len(poses) or not ctx.cfg["dask_workers"]:
        return
    sys.path.insert(0, str(HERE.parent / "examples"))
    try:
        import pose_sweep_dask
        run_sweep = pose_sweep_dask.run_sweep
    except (ImportError, AttributeError) as e:
        ctx.row("dask", "pose sweep through examples/pose_sweep_dask.run_sweep (poses/s)",
                "(no goal: record)", "info",
                None, None, unit="poses/s",
                note=f"examples/pose_sweep_dask.run_sweep is not available yet ({type(e).__name__})")
        return
    if ctx.peer("distributed") is None:
        return
    expected = meshcoll_sweep(poses)
    rates = {}
    for workers in [0] + [w for w in ctx.cfg["dask_workers"] if w <= len(ctx.all_cpus)]:
        what = "one process" if workers == 0 else f"{workers} worker{'s' if workers > 1 else ''}"
        chunk = max(1, len(poses) // (4 * max(1, workers)))
        timings = {}

        def sweep():
            try:   # the sweep's own split of cluster start and sweep, where it offers one
                return run_sweep(v, i, v, i, poses, workers, chunk, timings=timings)
            except TypeError:
                return run_sweep(v, i, v, i, poses, workers, chunk)

        try:
            t, got = ctx.once(f"Dask sweep, {what}", sweep)
        except Exception as e:
            ctx.notes.append(f"Dask sweep, {what}: failed: {type(e).__name__}: {e}".splitlines()[0])
            continue
        if "sweep" in timings:
            rates[what] = f"{len(poses) / timings['sweep']:,.0f} (start {timings.get('startup', 0):.1f} s)"
        else:
            rates[what] = f"{len(poses) / t:,.0f} (start included)"
        if [int(k) for k in got] != list(expected):
            ctx.notes.append(f"Dask sweep, {what}: colliding poses differ from the loop's")
    ctx.row("dask", f"pose sweep through examples/pose_sweep_dask.run_sweep, {len(poses):,} poses, "
            "poses/s", "(no goal: record)", "info", None, None, unit="poses/s",
            note=", ".join(f"{k}: {r}" for k, r in rates.items()))


# ---------------------------------------------------------------------------------------------------
# 1M: build, mesh-mesh, spheres, rays, transform, decimate, ray and sphere batches

def group_1m(ctx):
    import meshcoll
    import meshes

    cfg = ctx.cfg
    v, i = meshes.icosphere(cfg["large"])
    f = i.reshape(-1, 3)
    tris = len(f)
    label = fmt_n(tris)
    w = meshes.make_workload(v, i, cfg["loop_sample"])
    coal, fcl, o3d = ctx.peer("coal"), ctx.peer("fcl"), ctx.peer("open3d")
    ctx.pin()

    # Construction, and what a mesh keeps per triangle.
    mesh, kept, peak = retained_and_peak(lambda: meshcoll.TriMesh(v, i))
    t = ctx.time(f"TriMesh {label}: meshcoll", lambda: meshcoll.TriMesh(v, i))
    peers, note = {}, []
    if kept is not None:
        note.append(f"meshcoll keeps {kept / tris:.0f} B/triangle (peak {peak / tris:.0f})")
    if coal is not None:
        model, c_kept, c_peak = retained_and_peak(lambda: _coal_model(coal, v, f))
        if c_kept is not None:
            note.append(f"coal keeps {c_kept / tris:.0f} B/triangle (peak {c_peak / tris:.0f})")
        del model
        ctx.peer_time(peers, "coal (BVHModelOBBRSS)", lambda: _coal_model(coal, v, f))
    if fcl is not None:
        fcl_build = ctx.time("python-fcl BVH build (not a goal peer)", lambda: _fcl_model(fcl, v, f))
        note.append(f"python-fcl BVH build {fcl_build:.3g} s")
    ctx.row("build", f"TriMesh construction (hierarchy build), {label}", "<= 0.1x coal's BVH build",
            "ratio", 0.1, t, peers, note="; ".join(note))
    ctx.row("bytes", f"bytes a TriMesh keeps per triangle, {label}", "<= 48 extra bytes per triangle",
            "extra", 48, kept / tris if kept is not None else None, unit="B", note="malloc in-use bytes "
            "(mallinfo2) after construction minus before; extra is against the before-run")

    # Mesh-mesh, all contacts, at 1M.
    moved = meshcoll.TriMesh(v, i)
    shift = np.eye(4)
    shift[:3, 3] = w.shift
    moved.transform(shift)
    contacts = len(meshcoll.trimesh_trimesh_collision(mesh, moved))
    t = ctx.time(f"mesh-mesh {label}: meshcoll", lambda: meshcoll.trimesh_trimesh_collision(mesh, moved))
    peers, note = {}, f"{contacts:,} contacts"
    f_mesh = None
    if fcl is not None:
        f_mesh = fcl.CollisionObject(_fcl_model(fcl, v, f), fcl.Transform())
        fb = fcl.CollisionObject(_fcl_model(fcl, v, f), fcl.Transform(np.eye(3), w.shift))
        req = fcl.CollisionRequest(num_max_contacts=100_000_000, enable_contact=True)

        def fcl_contacts():
            res = fcl.CollisionResult()
            fcl.collide(f_mesh, fb, req, res)
            return res.contacts

        ctx.peer_time(peers, "python-fcl", fcl_contacts)
        note += f"; python-fcl {len(fcl_contacts()):,}"
        del fb
    ctx.row("mesh_mesh_large", f"mesh-mesh all contacts, {label}", "<= 0.5x python-fcl with contacts",
            "ratio", 0.5, t, peers, note=note)

    # Spheres: one touching about 20 triangles, one inside the bound touching nothing.
    c_mesh = coal.CollisionObject(_coal_model(coal, v, f), coal.Transform3s()) if coal else None
    c_req = coal.CollisionRequest(coal.CollisionRequestFlag.CONTACT, 100_000_000) if coal else None
    inside = np.zeros(3)
    inside_r = 0.1 * meshes.SCALE
    for key, what, centre, radius in (("sphere_hit", "sphere touching ~20 triangles", w.sphere_center,
                                       w.small_radius),
                                      ("sphere_inside", "sphere inside the bound touching nothing",
                                       inside, inside_r)):
        found = len(meshcoll.trimesh_sphere_collision(mesh, centre, radius))
        t = ctx.time(f"{what}: meshcoll", lambda: meshcoll.trimesh_sphere_collision(mesh, centre, radius),
                     calls=200)
        peers, note = {}, f"{found} contacts"
        if coal is not None:
            sph = coal.CollisionObject(coal.Sphere(radius), coal.Transform3s(np.eye(3), centre))

            def coal_sphere():
                res = coal.CollisionResult()
                return coal.collide(c_mesh, sph, c_req, res)

            ctx.peer_time(peers, "coal", coal_sphere, calls=200)
            note += f"; coal {coal_sphere()}"
        ctx.row(key, f"{what}, {label}, per call", "<= 0.5x coal", "ratio", 0.5, t, peers, note=note)

    # One ray per call, first and closest, over the workload's rays.
    rays = list(zip(w.ray_origins, w.ray_directions))
    o3d_scene = None
    if o3d is not None:
        o3d_scene = o3d.t.geometry.RaycastingScene()
        o3d_scene.add_triangles(o3d.core.Tensor(v), o3d.core.Tensor(f.astype(np.uint32)))
        singles = [o3d.core.Tensor(np.hstack([o, d])[None].astype(np.float32)) for o, d in rays]
        o3d_scene.cast_rays(singles[0], nthreads=1)   # the first query builds its hierarchy

        def o3d_rays():
            for r in singles:
                o3d_scene.cast_rays(r, nthreads=1)

    for key, fn, what in (("ray_first", meshcoll.trimesh_ray_collision, "first"),
                          ("ray_closest", meshcoll.trimesh_ray_closest_collision, "closest")):
        def ours(fn=fn):
            for o, d in rays:
                fn(mesh, o, d, w.ray_tmax)

        t = ctx.time(f"one ray, {what}, {label}: meshcoll", ours) / len(rays)
        peers = {}
        if o3d_scene is not None:
            ctx.peer_time(peers, "open3d (cast_rays, one ray)", o3d_rays)
            if "open3d (cast_rays, one ray)" in peers:
                peers["open3d (cast_rays, one ray)"] /= len(rays)
        ctx.row(key, f"one ray, {what} hit, on {label}, per call", "<= 0.5x Open3D `cast_rays` with one ray",
                "ratio", 0.5, t, peers, note=f"mean over {len(rays)} rays, each aimed at a triangle")

    # Placement without a reader.
    mover = meshcoll.TriMesh(v, i)
    mats = [np.eye(4), shift]
    state = [0]

    def transform():
        state[0] ^= 1
        mover.transform(mats[state[0]])

    t = ctx.time(f"transform {label}, no reader: meshcoll", transform, calls=10)
    peers = {}
    if f_mesh is not None:
        fts = [fcl.Transform(), fcl.Transform(np.eye(3), w.shift)]

        def fcl_move():
            state[0] ^= 1
            f_mesh.setTransform(fts[state[0]])

        ctx.peer_time(peers, "python-fcl setTransform (not a goal)", fcl_move, calls=1000)
    ctx.row("transform", f"transform of a {label} mesh, no reader yet", "<= 5 µs", "max", 5e-6, t, peers)
    mover = None   # frees the mesh before the decimation

    # Decimation to a tenth.
    target = max(1, tris // 10)
    t, out = ctx.once(f"decimate {label} -> {fmt_n(target)}: meshcoll", lambda: mesh.decimate(target))
    peers, note = {}, f"meshcoll keeps {out.triangle_count:,} triangles"
    del out
    fs = ctx.peer("fast_simplification")
    if fs is not None:
        try:
            peers["fast-simplification"], (_, kept_f) = ctx.once(
                "decimate: fast-simplification", lambda: fs.simplify(v, f, target_count=target))
            note += f", fast-simplification {len(kept_f):,}"
        except Exception as e:
            ctx.notes.append(f"fast-simplification: failed: {type(e).__name__}: {e}".splitlines()[0])
    ctx.row("decimate", f"decimate {label} -> {fmt_n(target)}, whole call", "<= 1.0x fast-simplification",
            "ratio", 1.0, t, peers, note=note)

    ray_batches(ctx, meshcoll, mesh, v, f, label, o3d_scene)
    sphere_batch(ctx, meshcoll, mesh, v, i, label, w, c_mesh, c_req)


def ray_batches(ctx, meshcoll, mesh, v, f, label, o3d_scene):
    cfg = ctx.cfg
    n = cfg["batch_rays"]
    import meshes
    origins, directions, _ = aimed_rays(v, f.reshape(-1), n, SEED + 2, 0.2 * meshes.SCALE)
    tmax = 0.4 * meshes.SCALE
    gone = missing(meshcoll, "trimesh_ray_closest_collision_batch")
    sample = cfg["loop_sample"]

    def per_query_loop():
        for o, d in zip(origins[:sample], directions[:sample]):
            meshcoll.trimesh_ray_closest_collision(mesh, o, d, tmax)

    looped = ctx.time(f"{sample} closest rays, per-query loop", per_query_loop) * n / sample
    peers = {}
    if o3d_scene is not None:
        import open3d as o3d
        tensor = o3d.core.Tensor(np.hstack([origins, directions]).astype(np.float32))
        ctx.peer_time(peers, "open3d (cast_rays, 1 thread)",
                      lambda: o3d_scene.cast_rays(tensor, nthreads=1)["t_hit"].numpy())
    trimesh = ctx.peer("trimesh")
    if trimesh is not None and ctx.peer("embreex") is not None:
        from trimesh.ray import ray_pyembree
        tm = trimesh.Trimesh(vertices=v, faces=f, process=False)
        intersector = ray_pyembree.RayMeshIntersector(tm)
        intersector.intersects_first(origins[:1], directions[:1])   # builds the scene
        ctx.peer_time(peers, "trimesh + embreex (intersects_first)",
                      lambda: intersector.intersects_first(origins, directions))
    value = None
    if not gone:
        value, _, gone = ctx.ours(f"{n} closest rays: meshcoll batch, 1 thread", lambda:
                                  meshcoll.trimesh_ray_closest_collision_batch(mesh, origins, directions,
                                                                               tmax, threads=1))
    rates = ", ".join(f"{k} {n / s:,.0f} rays/s" for k, s in peers.items())
    ctx.row("batch_rays", f"{n:,} closest rays into {label}, one thread", ">= 2x Open3D and trimesh + "
            "embreex (rays/s)", "ratio", 0.5, value, peers,
            note="; ".join(x for x in (gone, rates) if x), fallback=looped)

    # Thread scaling: the process may use every CPU here.
    if value is None:
        ctx.row("batch_rays_threads", f"{n:,} closest rays into {label}, 2 to 8 threads and all cores",
                ">= 0.7 x threads x the one-thread rate, up to 8", "min", 0.7, None, unit="fraction",
                note=gone)
        return
    ctx.unpin()
    usable = len(ctx.all_cpus)
    times = {1: value}
    for k in [t for t in cfg["threads"] if 1 < t <= usable] + [None]:
        times[k] = ctx.time(f"{n} closest rays: meshcoll batch, {k or 'all'} threads", lambda:
                            meshcoll.trimesh_ray_closest_collision_batch(mesh, origins, directions, tmax,
                                                                         threads=k))
    ctx.pin()
    one = times[1]
    effs = {}
    for k, t in times.items():
        if k == 1:
            continue
        count = min(usable, 8) if k is None else k
        effs[k] = (one / t) / count
    worst = min(effs.values()) if effs else None
    ctx.row("batch_rays_threads", f"{n:,} closest rays into {label}, 2 to 8 threads and all "
            f"({usable}) cores", ">= 0.7 x threads x the one-thread rate, up to 8", "min", 0.7, worst,
            unit="fraction", note="rate / (threads x one-thread rate): " + ", ".join(
                f"{k or 'all'}: {e:.2f} ({n / times[k]:,.0f} rays/s)" for k, e in effs.items()))


def sphere_batch(ctx, meshcoll, mesh, v, i, label, w, c_mesh, c_req):
    cfg = ctx.cfg
    n = cfg["batch_spheres"]
    _, _, centres = aimed_rays(v, i, n, SEED + 3, 0.0)
    radius = w.small_radius
    sample = cfg["loop_sample"]

    def per_query_loop():
        for c in centres[:sample]:
            meshcoll.trimesh_sphere_collision(mesh, c, radius)

    looped = ctx.time(f"{sample} spheres, per-query loop", per_query_loop) * n / sample
    peers = {}
    if c_mesh is not None:
        import coal
        sph = coal.CollisionObject(coal.Sphere(radius), coal.Transform3s())
        eye = np.eye(3)

        def coal_loop():
            res = coal.CollisionResult()
            total = 0
            for c in centres:
                sph.setTransform(coal.Transform3s(eye, c))
                res.clear()
                total += coal.collide(c_mesh, sph, c_req, res)
            return total

        ctx.peer_time(peers, "coal loop", coal_loop, once=True)
    gone = missing(meshcoll, "trimesh_sphere_collision_batch")
    value = None
    if not gone:
        value, _, gone = ctx.ours(f"{n} spheres: meshcoll batch, 1 thread", lambda:
                                  meshcoll.trimesh_sphere_collision_batch(mesh, centres, radius, threads=1))
    ctx.row("batch_spheres", f"{n:,} spheres of ~20 contacts each on {label}, one thread",
            "<= 0.25x a loop of coal collide calls", "ratio", 0.25, value, peers, note=gone or "", fallback=looped)


# ---------------------------------------------------------------------------------------------------
# Scaling from 10k to 1M

def slope(ctx):
    import meshcoll
    import meshes

    sizes, hit, ray = [], [], []
    ctx.pin()
    for n in ctx.cfg["slope"]:
        v, i = meshes.icosphere(n)
        mesh = meshcoll.TriMesh(v, i)
        w = meshes.make_workload(v, i, ctx.cfg["loop_sample"])
        sizes.append(len(i) // 3)
        hit.append(ctx.time(f"sphere hit, {fmt_n(sizes[-1])}", lambda: meshcoll.trimesh_sphere_collision(
            mesh, w.sphere_center, w.small_radius), calls=100))
        rays = list(zip(w.ray_origins, w.ray_directions))

        def one_rays():
            for o, d in rays:
                meshcoll.trimesh_ray_closest_collision(mesh, o, d, w.ray_tmax)

        ray.append(ctx.time(f"single rays, {fmt_n(sizes[-1])}", one_rays) / len(rays))
        mesh = None   # frees the mesh before the next size
    span = math.log(sizes[-1] / sizes[0])
    for key, what, times in (("slope_sphere", "a sphere touching ~20 triangles", hit),
                             ("slope_ray", "one closest ray", ray)):
        ctx.row(key, f"log-log slope of the time of {what}, {fmt_n(sizes[0])} to {fmt_n(sizes[-1])}",
                "<= 0.2", "max", 0.2, math.log(times[-1] / times[0]) / span, unit="slope",
                note=", ".join(f"{fmt_n(n)}: {t * 1e6:.3g} µs" for n, t in zip(sizes, times)))


# ---------------------------------------------------------------------------------------------------
# The plane query on a mesh of about 1M vertices

def plane(ctx):
    import meshcoll
    import meshes

    target = 2 * ctx.cfg["plane_vertices"]   # a height field has one vertex per two triangles
    v, i = meshes.terrain(target)
    mesh = meshcoll.TriMesh(v, i)
    d = float(np.median(v[:, 2]))
    plane_eq = np.array([0.0, 0.0, 1.0, d])
    v64 = v.astype(np.float64)
    ctx.pin()

    def numpy_plane():
        s = v64 @ plane_eq[:3] - plane_eq[3]
        hit = np.flatnonzero(s <= 0)
        return v64[hit], -s[hit]

    selected = len(numpy_plane()[1])
    looped = ctx.time("plane, trimesh_plane_collision", lambda: meshcoll.trimesh_plane_collision(mesh, plane_eq))
    reported = len(meshcoll.trimesh_plane_collision(mesh, plane_eq))
    peers = {}
    ctx.peer_time(peers, "numpy expression", numpy_plane)
    gone = missing(meshcoll, "trimesh_plane_collision_batch")
    value = None
    if not gone:
        value, _, gone = ctx.ours("plane: meshcoll batch, 1 thread", lambda:
                                  meshcoll.trimesh_plane_collision_batch(mesh, plane_eq[None], threads=1))
    ctx.row("batch_plane", f"plane query, {selected:,} of {len(v):,} vertices selected",
            "<= 1.5x the NumPy expression (points and depths)", "ratio", 1.5, value, peers,
            note=(gone + "; " if gone else "") + f"trimesh_plane_collision reports {reported:,}", fallback=looped)


def run_group(name, ctx):
    {"group_100k": group_100k, "group_1m": group_1m, "slope": slope, "plane": plane}[name](ctx)
    return {"rows": ctx.rows, "notes": ctx.notes}


# ---------------------------------------------------------------------------------------------------
# Report

def _fmt_value(x, unit):
    if x is None or (isinstance(x, float) and not math.isfinite(x)):
        return "–"
    if unit == "s":
        return fmt_time(x)
    if unit == "share":
        return f"{100 * x:.1f} %"
    if unit == "fraction":
        return f"{x:.2f}"
    if unit == "B":
        return f"{x:.0f} B"
    if unit == "slope":
        return f"{x:.2f}"
    return f"{x:.3g} {unit}"


def evaluate(row, before=None):
    """(figure compared with the goal, met or None) for one row."""
    value, kind, limit = row["value"], row["kind"], row["limit"]
    if value is None or kind == "info":
        return None, None
    if kind == "ratio":
        best = min(row["peers"].values()) if row["peers"] else None
        if not best:
            return None, None
        r = value / best
        return r, r <= limit
    if kind == "max":
        return value, value <= limit
    if kind == "min":
        return value, value >= limit
    if kind == "extra":
        if before is None or before.get("value") is None:
            return None, None
        extra = value - before["value"]
        return extra, extra <= limit
    return None, None


def _figure(row, before=None):
    value = row["value"]
    if value is None:
        if row.get("fallback") is not None:
            best = min(row["peers"].values()) if row["peers"] else None
            ratio = f", {row['fallback'] / best:.3g}x" if best else ""
            return f"({_fmt_value(row['fallback'], 's')}{ratio} by the per-query functions)"
        return "–"
    return _fmt_value(value, row["unit"])


def markdown(rows, notes, info, before=None):
    """The goal section for results.md; with `before` (an earlier run's rows) a column for each."""
    prior = {r["key"]: r for r in (before or {}).get("rows", [])}
    head = "| workload | goal | "
    head += "before | after |" if before else "meshcoll |"
    head += " best peer | ratio or figure | met |"
    rule = "|---|---|" + ("---:|---:|" if before else "---:|") + "---|---:|:-:|"
    lines = ["## Goal rows", "",
             f"Taken {info['date']} on {info['cpu']}, {info['usable_cpus']} usable of "
             f"{info['logical_cpus']} logical CPUs, {info['memory_gb']} GiB, {info['os']}; "
             f"one pinned core (CPU {info.get('pinned_cpu')}) except the thread rows"
             + (f"; load average {info['load'][0]:.1f} at the start, {info['load'][1]:.1f} at the end."
                if info.get("load") else "."),
             f"Python {info['python']}, NumPy {info['numpy']}, meshcoll {info['meshcoll']} "
             f"(commit {info['commit']}). Peers: "
             + (", ".join(f"{k} {v}" for k, v in info.get("goal_peers", {}).items() if v) or "none") + ".",
             ""]
    if before:
        b = before["info"]
        lines += [f"Before: taken {b['date']}, meshcoll commit {b['commit']}.", ""]
    lines += ["The ratio is meshcoll / the fastest peer (below 1 meshcoll is faster); for the other rows "
              "the figure the goal names. A function that does not exist yet has no figure; where "
              "given, the same work done by the existing per-query functions (a loop of calls, timed "
              "on a sample and scaled) stands in brackets.", "",
              head, rule]
    for r in rows:
        p = prior.get(r["key"])
        fig, met = evaluate(r, p)
        best = ""
        if r["peers"]:
            name, t = min(r["peers"].items(), key=lambda kv: kv[1])
            best = f"{name}: {_fmt_value(t, 's')}"
        cells = [r["workload"], r["goal"]]
        if before:
            cells.append(_figure(p) if p else "–")
        cells.append(_figure(r))
        cells.append(best)
        shown = "–" if fig is None else (f"{fig:.3g}x" if r["kind"] == "ratio" else _fmt_value(fig, r["unit"]))
        if p and r["kind"] == "ratio":
            was, _ = evaluate(p)
            if was is not None:
                shown = f"{was:.3g}x → {shown}"
        cells.append(shown)
        cells.append("–" if met is None else ("yes" if met else "no"))
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "Per row:", ""]
    for r in rows:
        extra = [f"{k} {_fmt_value(t, 's')}" for k, t in r["peers"].items()]
        text = "; ".join(x for x in [", ".join(extra), r["note"]] if x)
        if text:
            lines.append(f"- {r['workload']}: {text}")
    if notes:
        lines += [""] + [f"- {n}" for n in notes]
    lines.append("")
    return "\n".join(lines)
