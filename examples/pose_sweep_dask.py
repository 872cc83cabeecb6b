"""A pose sweep over a Dask cluster: which of N random placements of a mesh touch a fixed scene mesh.

Usage: python examples/pose_sweep_dask.py [--poses N] [--workers W] [--chunk C] [--scheduler ADDRESS]
(needs `pip install meshcoll[dask]`)

Without --scheduler the sweep runs on a LocalCluster of W worker processes on this machine; with it,
on the cluster whose scheduler listens at ADDRESS (its workers need numpy, meshcoll and dask installed,
under the same Python version). The poses are split into chunks of C; each task carries only its poses
and returns only the indices of those that collide.

TriMesh instances cannot be pickled, so they never travel: the scene and moving arrays go to each worker
once (a worker plugin), and every worker thread builds its two meshes from them on first use and keeps
them for the rest of the sweep. The same sweep then runs in this process alone, to check the answer and
to give the speed-up.
"""
import argparse
import sys
import threading
import time
import uuid

import numpy as np

import meshcoll

try:
    from distributed import WorkerPlugin
except ImportError:  # a single-process sweep needs no Dask
    WorkerPlugin = object


def sweep_chunk(scene, moving, poses, start=0):
    """Indices (start + k) of the poses k at which `moving` touches `scene`; leaves `moving` at the last pose."""
    batch = getattr(meshcoll, "trimesh_trimesh_collision_batch", None)
    if batch is not None:
        # One thread per task: the cluster's workers are the parallelism.
        hits = batch(moving, scene, poses=poses, first_only=True, threads=1)
        return start + np.unique(np.asarray(hits.query, dtype=np.int64))
    colliding = []
    for k, pose in enumerate(poses):
        moving.transform(pose)
        if meshcoll.trimesh_trimesh_collision(moving, scene, first_only=True):
            colliding.append(start + k)
    return np.array(colliding, dtype=np.int64)


class _ByValue:
    """A callable that travels as its code: the workers need no copy of this file.

    Pickling a module-level function stores only its module and name; cloudpickle stores the code
    itself once the module is registered with it (see `sweep_on`), and this wrapper makes sure it is
    cloudpickle that pickles the function, whatever Dask chooses for the message around it.
    """

    def __init__(self, f):
        self.f = f
        self.__name__ = f.__name__  # names the tasks on Dask's dashboard and in its logs

    def __call__(self, *args):
        return self.f(*args)

    def __reduce__(self):
        import cloudpickle

        return cloudpickle.loads, (cloudpickle.dumps(self.f),)


class SweepMeshes(WorkerPlugin):
    """The two meshes' arrays, sent to each worker once; each worker thread builds its meshes from them.

    A thread of its own per pair: `transform` places a mesh for the queries that follow it, so two
    tasks running at once on one worker must not share the moving mesh.
    """

    def __init__(self, name, arrays):
        self.name = name
        self.arrays = arrays
        self._local = threading.local()

    def __reduce__(self):
        # The arrays, not the meshes (which refuse pickling), and the class as code.
        return _ByValue(type(self)), (self.name, self.arrays)

    def meshes(self):
        local = self._local
        if not hasattr(local, "pair"):
            sv, si, mv, mi = self.arrays
            local.pair = (meshcoll.TriMesh(sv, si), meshcoll.TriMesh(mv, mi))
        return local.pair


def _sweep_task(plugin_name, start, poses):
    from distributed import get_worker

    scene, moving = get_worker().plugins[plugin_name].meshes()
    return sweep_chunk(scene, moving, poses, start)


def _chunks(count, chunk):
    if chunk < 1:
        raise ValueError(f"chunk must be at least 1, got {chunk}")
    return range(0, count, chunk)


def _as_arrays(scene_vertices, scene_indices, moving_vertices, moving_indices, poses):
    """The mesh arrays in the types TriMesh keeps (float32 vertices, flat int32 indices), and the poses."""
    poses = np.ascontiguousarray(poses, dtype=np.float64)
    if poses.ndim != 3 or poses.shape[1:] != (4, 4):
        raise ValueError(f"poses must have shape (N, 4, 4), got {poses.shape}")
    arrays = []
    for vertices, indices in ((scene_vertices, scene_indices), (moving_vertices, moving_indices)):
        arrays.append(np.ascontiguousarray(vertices, dtype=np.float32))
        arrays.append(np.ascontiguousarray(indices, dtype=np.int32).ravel())
    return tuple(arrays), poses


def _progress(total, enabled):
    """A tqdm bar counting poses, or None when it is off or tqdm is missing."""
    if not enabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="pose", file=sys.stderr, dynamic_ncols=True)


def sweep_local(arrays, poses, chunk, progress=False):
    """The sweep in this process, chunk after chunk, with the same per-chunk work as a worker's."""
    scene, moving = meshcoll.TriMesh(*arrays[:2]), meshcoll.TriMesh(*arrays[2:])
    bar = _progress(len(poses), progress)
    found = []
    for start in _chunks(len(poses), chunk):
        found.append(sweep_chunk(scene, moving, poses[start:start + chunk], start))
        if bar is not None:
            bar.update(len(poses[start:start + chunk]))
    if bar is not None:
        bar.close()
    return np.sort(np.concatenate(found)) if found else np.zeros(0, dtype=np.int64)


def sweep_on(client, scene_vertices, scene_indices, moving_vertices, moving_indices, poses, chunk, progress=False):
    """The sweep on the cluster behind `client` (a distributed.Client): sorted indices of the colliding poses."""
    import cloudpickle
    from distributed import as_completed

    arrays, poses = _as_arrays(scene_vertices, scene_indices, moving_vertices, moving_indices, poses)

    # Imported under its own name (the benchmark runner, the tests), this module's functions would be
    # pickled by reference, and the cluster's workers do not have this file: send its code instead.
    module = sys.modules.get(__name__)
    if __name__ != "__main__" and module is not None:
        cloudpickle.register_pickle_by_value(module)
    name = f"meshcoll-sweep-{uuid.uuid4().hex}"
    client.register_plugin(SweepMeshes(name, arrays), name=name)
    try:
        task = _ByValue(_sweep_task)
        sizes = {}  # future -> number of poses it carries
        for start in _chunks(len(poses), chunk):
            part = poses[start:start + chunk]
            sizes[client.submit(task, name, start, part, key=f"{name}-{start}")] = len(part)
        futures = list(sizes)
        bar = _progress(len(poses), progress)
        if bar is None and progress:
            from distributed import progress as dask_progress

            dask_progress(futures)
        found = []
        for future in as_completed(futures):
            found.append(future.result())
            if bar is not None:
                bar.update(sizes[future])
        if bar is not None:
            bar.close()
    finally:
        client.unregister_worker_plugin(name)
    return np.sort(np.concatenate(found)) if found else np.zeros(0, dtype=np.int64)


def local_cluster(n_workers):
    """A cluster of worker processes on this machine, one thread each, reachable on the loopback only."""
    import logging

    from distributed import LocalCluster

    return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, silence_logs=logging.ERROR)


def run_sweep(scene_vertices, scene_indices, moving_vertices, moving_indices, poses, n_workers, chunk, *,
              scheduler=None, progress=False, timings=None):
    """Sorted indices (int64) of the poses (N, 4, 4) at which the moving mesh touches the scene mesh.

    n_workers 0 sweeps in this process; otherwise a LocalCluster of that many worker processes is started
    for the sweep and closed after it, unless `scheduler` names an existing cluster to use instead. When
    `timings` is a dict it receives "startup" (cluster start and connection) and "sweep" in seconds.
    """
    arrays, poses = _as_arrays(scene_vertices, scene_indices, moving_vertices, moving_indices, poses)
    t0 = time.perf_counter()
    if n_workers == 0 and scheduler is None:
        t1 = time.perf_counter()
        result = sweep_local(arrays, poses, chunk, progress)
    else:
        from distributed import Client

        cluster = None if scheduler is not None else local_cluster(n_workers)
        try:
            with Client(scheduler if scheduler is not None else cluster) as client:
                t1 = time.perf_counter()
                result = sweep_on(client, *arrays, poses, chunk, progress)
        finally:
            if cluster is not None:
                cluster.close()
    if timings is not None:
        timings.update(startup=t1 - t0, sweep=time.perf_counter() - t1)
    return result


def random_poses(count, seed, low, high):
    """`count` placements: rotations uniform over all orientations, translations uniform in [low, high]."""
    rng = np.random.default_rng(seed)
    q = rng.normal(size=(count, 4))
    w, x, y, z = (q / np.linalg.norm(q, axis=1, keepdims=True)).T
    poses = np.zeros((count, 4, 4))
    poses[:, 0, :3] = np.c_[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)]
    poses[:, 1, :3] = np.c_[2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)]
    poses[:, 2, :3] = np.c_[2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]
    poses[:, :3, 3] = rng.uniform(low, high, size=(count, 3))
    poses[:, 3, 3] = 1.0
    return poses


def terrain(n, size):
    """A wavy height field over [-size, size]^2 with n x n cells (2 n^2 triangles, facing up)."""
    xs, ys = np.meshgrid(np.linspace(-size, size, n + 1), np.linspace(-size, size, n + 1))
    v = np.c_[xs.ravel(), ys.ravel(), (0.4 * np.sin(xs * 0.7) * np.cos(ys * 0.5)).ravel()]
    a = (np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]).ravel()
    return v, np.c_[a, a + 1, a + n + 2, a, a + n + 2, a + n + 1].astype(np.int32).ravel()


def torus(major, minor, n=32, m=12):
    """A ring of n x m quads (2 n m triangles, facing out) around the z axis."""
    u, v = np.meshgrid(np.arange(n) * (2 * np.pi / n), np.arange(m) * (2 * np.pi / m), indexing="ij")
    ring = major + minor * np.cos(v)
    vertices = np.c_[(ring * np.cos(u)).ravel(), (ring * np.sin(u)).ravel(), (minor * np.sin(v)).ravel()]
    i, j = np.meshgrid(np.arange(n), np.arange(m), indexing="ij")
    a, b = i * m + j, i * m + (j + 1) % m
    c, d = (i + 1) % n * m + (j + 1) % m, (i + 1) % n * m + j
    return vertices, np.c_[a.ravel(), d.ravel(), c.ravel(), a.ravel(), c.ravel(), b.ravel()].astype(np.int32).ravel()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--poses", type=int, default=20_000, help="number of random poses (20000)")
    parser.add_argument("--seed", type=int, default=0, help="random seed of the poses (0)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes of the LocalCluster (4)")
    parser.add_argument("--chunk", type=int, default=250, help="poses per task (250)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="use the existing cluster at ADDRESS")
    parser.add_argument("--cells", type=int, default=200, help="the terrain has 2 x CELLS^2 triangles (200)")
    parser.add_argument("--no-baseline", action="store_true", help="skip the single-process sweep")
    args = parser.parse_args(argv)

    sv, si = terrain(args.cells, 10.0)
    mv, mi = torus(0.8, 0.2, 64, 24)
    poses = random_poses(args.poses, args.seed, (-9.0, -9.0, -0.6), (9.0, 9.0, 1.4))
    where = f"the cluster at {args.scheduler}" if args.scheduler else f"a LocalCluster of {args.workers} processes"
    print(f"scene: terrain of {len(si) // 3} triangles; moving: ring of {len(mi) // 3} triangles")
    print(f"{args.poses} poses (seed {args.seed}) in chunks of {args.chunk}, on {where}")
    batch = "trimesh_trimesh_collision_batch" if hasattr(meshcoll, "trimesh_trimesh_collision_batch") else \
        "a loop of transform + trimesh_trimesh_collision"
    print(f"each chunk: {batch}, first_only")

    timings = {}
    hits = run_sweep(sv, si, mv, mi, poses, args.workers, args.chunk, scheduler=args.scheduler, progress=True,
                     timings=timings)
    rate = args.poses / timings["sweep"]
    print(f"cluster: {len(hits)} of {args.poses} poses collide; {timings['sweep']:.2f} s, {rate:,.0f} poses/s"
          f" (cluster start {timings['startup']:.1f} s, not counted)")
    if args.no_baseline:
        return
    alone = {}
    reference = run_sweep(sv, si, mv, mi, poses, 0, args.chunk, progress=True, timings=alone)
    rate1 = args.poses / alone["sweep"]
    print(f"one process: {alone['sweep']:.2f} s, {rate1:,.0f} poses/s")
    same = np.array_equal(hits, reference)
    print(f"speed-up over one process: {rate / rate1:.2f}x; colliding poses "
          f"{'identical' if same else 'DIFFER'}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
