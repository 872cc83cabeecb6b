#!/usr/bin/env python3
"""Benchmark runner: every public operation of meshcoll over meshes of 1,000 to 1,000,000 triangles.

    python benchmarks/run.py [--quick] [--out benchmarks/out] [--families icosphere,terrain,soup]
                             [--sizes 1000,10000] [--no-peers] [--cpu N] [--markdown PATH]
    python benchmarks/run.py --from-json OUT/results.json [--out OUT] [--markdown PATH]
    python benchmarks/run.py --goals [--before OLD/goals.json] [--markdown benchmarks/results.md]
                             [--from-json OUT/goals.json]

Each (family, size) runs in a fresh interpreter, so that peak memory can be read per operation and no
mesh of one size lingers in the next. Writes results.md (tables), results.json (raw numbers) and
time_vs_size.png (when matplotlib is installed) into --out. Peers are compared when installed
(`pip install .[bench]`) and skipped with a note otherwise. --quick is a smoke test for CI: small
sizes, few repeats, and the goal rows on small meshes; nothing here asserts on timings.

--goals runs only the goal rows (benchmarks/goals.py: meshcoll against the peers on the workloads of
the goal tables) and writes their Markdown section to OUT/goals.md and the raw rows to OUT/goals.json;
with --markdown PATH the section replaces the one between the goal markers in PATH (or is appended).
--before OLD/goals.json adds that earlier run as a column; --from-json writes the section again from
an earlier run's goals.json without measuring. Progress goes to stderr only.
"""
import argparse
import gc
import importlib.metadata
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from progress import Progress
from units import fmt_time

HERE = Path(__file__).resolve().parent

FULL = {"sizes": [1_000, 10_000, 100_000, 1_000_000], "min_runs": 3, "max_runs": 30, "budget": 1.0,
        "long_call": 5.0, "rays": 200, "calls": 2000}
QUICK = {"sizes": [1_000, 4_000], "min_runs": 2, "max_runs": 3, "budget": 0.01, "long_call": 0.5,
         "rays": 20, "calls": 50}
PEERS = ["python-fcl", "coal", "trimesh", "open3d", "fast-simplification", "numpy"]

# Operation key -> label, in table order. "(per call)" rows time one call inside a loop of many.
OPS = {
    "construction": "TriMesh(vertices, indices)",
    "clone": "TriMesh.clone()",
    "transform": "TriMesh.transform (new matrix)",
    "transform_same": "TriMesh.transform (same matrix, per call)",
    "triangle": "TriMesh.triangle (per call)",
    "aabb_set_new": "AABBSet(count)",
    "aabb_set_read": "AABBSet[i] read (per call)",
    "aabb_set_write": "AABBSet[i] = box (re-sorts, per call)",
    "aabb_set_iterate": "list(TriMesh.aabb_set)",
    "find_intersections": "find_intersections (mesh vs moved copy)",
    "mesh_mesh": "trimesh_trimesh_collision",
    "mesh_mesh_first": "trimesh_trimesh_collision, first_only",
    "sphere": "trimesh_sphere_collision (3 % of surface)",
    "sphere_small": "trimesh_sphere_collision (~20 triangles)",
    "sphere_miss": "trimesh_sphere_collision, miss (per call)",
    "capsule": "trimesh_capsule_collision",
    "plane_half": "trimesh_plane_collision (half the vertices)",
    "plane_graze": "trimesh_plane_collision (lowest 2 %)",
    "ray_first": "trimesh_ray_collision ({rays} rays)",
    "ray_closest": "trimesh_ray_closest_collision ({rays} rays)",
    "ray_miss": "trimesh_ray_collision, miss (per call)",
    "decimate": "TriMesh.decimate(triangles / 4)",
    "decimate_unique": "np.unique(v[i], axis=0) alone (NumPy's vertex merge, for comparison)",
    "decimate_rest": "  of which simplifier and result mesh",   # in older results only
}
COUNTED = {"find_intersections": "pairs", "mesh_mesh": "contacts", "sphere": "contacts",
           "sphere_small": "contacts", "capsule": "contacts", "plane_half": "vertices",
           "plane_graze": "vertices", "ray_first": "hits", "ray_closest": "hits",
           "decimate": "triangles left"}
PLOTTED = ["construction", "transform", "find_intersections", "mesh_mesh", "sphere", "capsule",
           "plane_half", "ray_closest", "decimate"]
PEER_PLOTTED = ["mesh_mesh", "sphere", "ray_closest", "decimate", "plane_half"]


# ---------------------------------------------------------------------------------------------------
# Measuring (worker side)

def _status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    """Resets VmHWM to the current RSS (Linux 4.0+); False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def measure(fn, cfg, calls=1, count=None):
    """Median wall time of fn over repeated runs, after one warm-up run.

    The warm-up fills caches a real caller would also have filled (the triangle planes). A warm-up
    longer than cfg["long_call"] seconds is the only run.
    """
    def once():
        r = None
        for _ in range(calls):
            r = fn()
        return r

    gc.collect()
    t0 = time.perf_counter()
    r = once()
    first = time.perf_counter() - t0
    n = count(r) if count else None
    del r
    times = [first] if first >= cfg["long_call"] else []
    while not times or (first < cfg["long_call"] and len(times) < cfg["max_runs"]
                        and (len(times) < cfg["min_runs"] or sum(times) < cfg["budget"])):
        t0 = time.perf_counter()
        once()
        times.append(time.perf_counter() - t0)
    return {"median": statistics.median(times) / calls, "runs": len(times), "calls": calls, "count": n}


def _return_freed_memory():
    """Makes malloc hand freed blocks of 64 KiB and more back to the kernel at once (glibc).

    With the default dynamic threshold, memory freed by one call stays mapped and the next call
    reuses it, so its RSS peak would not show. Only the memory pass does this: it slows allocation.
    """
    import ctypes
    try:
        libc = ctypes.CDLL(None)
        m_trim_threshold, m_mmap_threshold = -1, -3
        ok = libc.mallopt(m_mmap_threshold, 64 * 1024) == 1 and libc.mallopt(m_trim_threshold, 0) == 1
        return libc if ok else None
    except (OSError, AttributeError):
        return None


def peak_memory(fn, libc):
    """RSS high-water mark of one call above the RSS before it, in MiB, native allocations included."""
    gc.collect()
    libc.malloc_trim(0)
    if not _reset_peak():
        return None
    base = _status_kb("VmRSS")
    r = fn()
    peak = (_status_kb("VmHWM") - base) / 1024.0
    del r
    return max(0.0, peak)


def _python_object_costs(meshcoll, np, cfg):
    """Seconds per result object, built as the module builds them: np.array of a list of floats.

    Replayed from Python, so it carries a little loop overhead the module does not have: an upper
    bound on the module's own cost.
    """
    rng = np.random.default_rng(1)
    rows = [([float(x) for x in r[0:3]], [float(x) for x in r[3:6]], float(r[6]))
            for r in rng.normal(size=(1000, 7))]
    array, contact = np.array, meshcoll.Contact

    def contacts():
        return [contact(array(p), array(n), d, 1, 2) for p, n, d in rows]

    def plane_tuples():
        out = []
        for p, _, d in rows:
            arr = array(p + [d])
            out.append((arr[0:3], arr[3]))
        return out

    return {"contact": measure(contacts, cfg)["median"] / len(rows),
            "plane_tuple": measure(plane_tuples, cfg)["median"] / len(rows)}


def worker(family, size, cfg, peer_names, result_path, memory):
    """Times every operation on one mesh, or (memory) measures the peak of one call of each."""
    import numpy as np

    import meshcoll
    import meshes
    import peers

    libc = _return_freed_memory() if memory else None
    v, i = meshes.FAMILIES[family](size)
    w = meshes.make_workload(v, i, cfg["rays"])
    ops, tris = meshcoll_ops(meshcoll, np, v, i, w, cfg)
    out = {"family": family, "size": size, "triangles": tris, "vertices": len(v), "ops": {},
           "peers": [], "notes": []}
    if memory and (libc is None or not _reset_peak()):
        out["notes"].append("no per-operation peak memory: needs glibc's mallopt and a writable "
                            "/proc/self/clear_refs")
        Path(result_path).write_text(json.dumps(out))
        return
    peer_ops, peer_notes = peers.peer_ops(peer_names, v, i, w) if peer_names else ([], [])
    progress = Progress(len(ops) + len(peer_ops), f"{family} {size}{' memory' if memory else ''}",
                        bar=False)
    for key, fn, calls, count in ops:
        progress.step(key)
        out["ops"][key] = {"peak_mb": peak_memory(fn, libc)} if memory else measure(fn, cfg, calls, count)
    if not memory:
        timed = out["ops"]
        out["object_cost"] = _python_object_costs(meshcoll, np, cfg)

    if peer_names:
        out["notes"] += peer_notes
        for p in peer_ops:
            progress.step(f"{p.op} / {p.peer}")
            try:
                m = {"peak_mb": peak_memory(p.run, libc)} if memory else measure(p.run, cfg, 1, p.count)
            except Exception as e:
                out["notes"].append(f"{p.peer} {p.op}: failed: {type(e).__name__}: {e}".splitlines()[0])
                continue
            out["peers"].append({"op": p.op, "peer": p.peer, **m})
    out["maxrss_mb"] = _maxrss_mb()
    Path(result_path).write_text(json.dumps(out))


def meshcoll_ops(meshcoll, np, v, i, w, cfg):
    """(key, callable, calls per timed run, result counter) for every operation on one mesh."""
    tris = len(i) // 3
    mesh = meshcoll.TriMesh(v, i)
    moved = meshcoll.TriMesh(v, i)
    shift = np.eye(4)
    shift[:3, 3] = w.shift
    moved.transform(shift)

    mover = meshcoll.TriMesh(v, i)
    placements = [np.eye(4), shift]
    state = {"k": 0}

    def transform_new():
        state["k"] ^= 1
        mover.transform(placements[state["k"]])

    written = meshcoll.TriMesh(v, i).aabb_set   # the set keeps the boxes after its mesh is gone
    box_k = tris // 2
    box_value = written[box_k].bounds
    scaled = max(1, cfg["calls"] * 1000 // tris)   # loop length for per-call rows that are O(n)
    c, r, sr = w.sphere_center, w.sphere_radius, w.small_radius

    def rays(query):
        return sum(query(mesh, o, d, w.ray_tmax) is not None
                   for o, d in zip(w.ray_origins, w.ray_directions))

    def write_box():
        written[box_k] = box_value

    return [
        ("construction", lambda: meshcoll.TriMesh(v, i), 1, None),
        ("clone", mesh.clone, 1, None),
        ("transform", transform_new, 1, None),
        ("transform_same", lambda: moved.transform(shift), cfg["calls"], None),
        ("triangle", lambda: mesh.triangle(box_k), cfg["calls"], None),
        ("aabb_set_new", lambda: meshcoll.AABBSet(tris), 1, None),
        ("aabb_set_read", lambda: mesh.aabb_set[box_k], cfg["calls"], None),
        ("aabb_set_write", write_box, scaled, None),
        ("aabb_set_iterate", lambda: list(mesh.aabb_set), 1, None),
        ("find_intersections", lambda: mesh.aabb_set.find_intersections(moved.aabb_set), 1, len),
        ("mesh_mesh", lambda: meshcoll.trimesh_trimesh_collision(mesh, moved), 1, len),
        ("mesh_mesh_first", lambda: meshcoll.trimesh_trimesh_collision(mesh, moved, True), 1, len),
        ("sphere", lambda: meshcoll.trimesh_sphere_collision(mesh, c, r), 1, len),
        ("sphere_small", lambda: meshcoll.trimesh_sphere_collision(mesh, c, sr), 1, len),
        ("sphere_miss", lambda: meshcoll.trimesh_sphere_collision(mesh, w.miss_center, r),
         cfg["calls"], None),
        ("capsule", lambda: meshcoll.trimesh_capsule_collision(mesh, w.capsule_p1, w.capsule_p2,
                                                                w.capsule_radius), 1, len),
        ("plane_half", lambda: meshcoll.trimesh_plane_collision(mesh, w.plane), 1, len),
        ("plane_graze", lambda: meshcoll.trimesh_plane_collision(mesh, w.graze_plane), 1, len),
        ("ray_first", lambda: rays(meshcoll.trimesh_ray_collision), 1, int),
        ("ray_closest", lambda: rays(meshcoll.trimesh_ray_closest_collision), 1, int),
        ("ray_miss", lambda: meshcoll.trimesh_ray_collision(mesh, w.miss_origin, (1.0, 0.0, 0.0), 1.0),
         cfg["calls"], None),
        ("decimate", lambda: mesh.decimate(w.decimate_target), 1, lambda m: m.triangle_count),
        ("decimate_unique", lambda: np.unique(v[i], return_inverse=True, axis=0), 1, None),
    ], tris


def _maxrss_mb():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def micro(cfg, result_path):
    """Per-call times of the operations whose cost does not depend on a mesh size."""
    import numpy as np

    import meshcoll

    a = meshcoll.AABB(0, 1, 0, 1, 0, 1)
    b = meshcoll.AABB(0.5, 2, 0.5, 2, 0.5, 2)
    s = meshcoll.AABBSet(10)
    for k in range(10):
        s[k] = (k, k + 1, 0, 1, 0, 1)
    tiny = meshcoll.TriMesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32), [0, 1, 2])
    p, n = np.array([1.0, 2.0, 3.0]), np.array([0.0, 0.0, 1.0])

    def set_item():
        a[0] = 0.0

    def set_bounds():
        a.bounds = (0, 1, 0, 1, 0, 1)

    ops = [
        ("AABB(min_x, ..., max_z)", lambda: meshcoll.AABB(0, 1, 0, 1, 0, 1)),
        ("AABB.bounds read", lambda: a.bounds),
        ("AABB.bounds = six values", set_bounds),
        ("AABB.min_x read", lambda: a.min_x),
        ("AABB[0] read", lambda: a[0]),
        ("AABB[0] = value", set_item),
        ("AABB.intersects", lambda: a.intersects(b)),
        ("AABB.intersection", lambda: a.intersection(b)),
        ("AABB.merge", lambda: b.merge(a)),
        ("AABB.clone", a.clone),
        ("str(AABB)", lambda: str(a)),
        ("AABBSet.global_bounds (10 boxes)", lambda: s.global_bounds),
        ("AABBSet.find_intersections (10 x 10 boxes)", lambda: s.find_intersections(s)),
        ("TriMesh.bounds", lambda: tiny.bounds),
        ("TriMesh.triangle_count", lambda: tiny.triangle_count),
        ("Contact(point, normal, depth, f1, f2)", lambda: meshcoll.Contact(p, n, 0.5, 1, 2)),
        ("str(Contact)", lambda: str(meshcoll.Contact(p, n, 0.5, 1, 2))),
        ("trimesh_sphere_collision, 1 triangle, 1 contact",
         lambda: meshcoll.trimesh_sphere_collision(tiny, (0.2, 0.2, 0.1), 0.5)),
    ]
    out = {label: measure(fn, cfg, cfg["calls"] * 10)["median"] for label, fn in ops}
    Path(result_path).write_text(json.dumps(out))


# ---------------------------------------------------------------------------------------------------
# Orchestration and reporting

def machine_info(found, quick):
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = _meminfo_gb()

    def version(dist):
        try:
            return importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            return None

    commit = os.environ.get("MESHCOLL_BENCH_COMMIT") or _source_commit()
    return {
        "cpu": cpu, "logical_cpus": os.cpu_count(), "usable_cpus": len(os.sched_getaffinity(0)),
        "memory_gb": mem, "os": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(), "numpy": version("numpy"),
        "meshcoll": version("meshcoll"), "commit": commit, "meshcoll_file": _module_file(),
        "matplotlib": version("matplotlib"),
        "peers": {k: list(v) for k, v in found.items()},
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "mode": "quick" if quick else "full",
        "openblas_coretype": os.environ.get("OPENBLAS_CORETYPE"),
    }


def _source_commit():
    """The commit of the tree this runner sits in, and whether the module's sources differ from it."""
    def git(*args):
        return subprocess.run(["git", "-C", str(HERE.parent), *args], capture_output=True, text=True,
                              timeout=10)
    try:
        head = git("rev-parse", "--short", "HEAD")
        dirty = git("status", "--porcelain", "--", "core", "module", "decimate", "CMakeLists.txt")
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    if head.returncode != 0:
        return "unknown"
    return head.stdout.strip() + (" (sources modified)" if dirty.stdout.strip() else "")


def _module_file():
    try:
        import meshcoll
        return meshcoll.__file__
    except ImportError:
        return None


def _meminfo_gb():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return round(int(line.split()[1]) / 1024.0 / 1024.0, 1)
    except OSError:
        pass
    return None


def run_child(args, label, cpu=None, progress=None):
    """Runs one worker in a fresh interpreter (pinned to `cpu`) and returns its JSON result.

    The worker's progress lines are relayed as they come; the last ones explain a failure.
    """
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as tmp:
        path = tmp.name
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    say = progress.say if progress else (lambda line: print(line, file=sys.stderr, flush=True))
    if progress:
        progress.step(label)
    try:
        t0 = time.perf_counter()
        proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), *args, "--result", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                preexec_fn=pin)
        tail = []
        for line in proc.stderr:
            line = line.rstrip("\n")
            say("  " + line)
            tail = (tail + [line])[-3:]
        proc.wait()
        took = time.perf_counter() - t0
        if proc.returncode != 0:
            return None, f"{label}: worker failed (exit {proc.returncode}): {' | '.join(tail)}"
        say(f"{label}: {took:.1f} s")
        return json.loads(Path(path).read_text()), None
    finally:
        os.unlink(path)


def goals_config(quick):
    import goals
    return dict(goals.GOALS_QUICK if quick else goals.GOALS)


def goal_worker(group, cfg, cpu, use_peers, result_path):
    """Runs one group of goal rows (benchmarks/goals.py) and writes its rows as JSON."""
    import goals
    progress = Progress(0, group, bar=False)
    ctx = goals.Context(cfg, cpu, measure, progress, use_peers)
    Path(result_path).write_text(json.dumps(goals.run_group(group, ctx)))


GOAL_MARKERS = ("<!-- goal rows: written by benchmarks/run.py --goals -->", "<!-- end of goal rows -->")


def run_goals(args, cfg, out_dir, markdown=""):
    """Runs every goal group in its own interpreter; writes goals.json and the Markdown section.

    The workers pin themselves to one CPU for every row but the thread rows, so they start unpinned.
    """
    import goals
    import peers
    found = {} if args.no_peers else peers.available()
    info = machine_info(found, args.quick)
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    info["pinned_cpu"] = cpu
    info["mode"] = "goals, quick" if args.quick else "goals"
    info["goal_peers"] = {dist: peers._version(dist) for dist in (
        "coal", "python-fcl", "open3d", "trimesh", "embreex", "fast-simplification", "dask",
        "distributed")} if not args.no_peers else {}
    groups = list(goals.GROUPS)
    load_start = os.getloadavg()[0]   # other work on the machine shows in the figures
    progress = Progress(len(groups), "goal groups")
    rows, notes = [], []
    t0 = time.perf_counter()
    conf = json.dumps(cfg)
    for group in groups:
        argv = ["--goal-worker", group, "--config", conf, "--cpu", str(cpu),
                "--peers", "" if args.no_peers else "yes"]
        res, err = run_child(argv, f"goals: {group}", None, progress)
        if err:
            notes.append(err)
            progress.say(err)
            continue
        rows += res["rows"]
        notes += [n for n in res["notes"] if n not in notes]
    progress.close()
    notes.append(f"The goal run took {time.perf_counter() - t0:.0f} s.")
    info["load"] = [load_start, os.getloadavg()[0]]
    (out_dir / "goals.json").write_text(json.dumps({"info": info, "config": cfg, "rows": rows,
                                                    "notes": notes}, indent=1))
    return write_goals({"info": info, "rows": rows, "notes": notes}, args, out_dir,
                       args.markdown if markdown == "" else markdown)


def write_goals(run, args, out_dir, target):
    """Writes the goal section to OUT/goals.md and, when given, into `target` between the markers."""
    import goals
    before = json.loads(Path(args.before).read_text()) if getattr(args, "before", None) else None
    section = goals.markdown(run["rows"], run["notes"], run["info"], before)
    (out_dir / "goals.md").write_text(section)
    if not target:
        return out_dir / "goals.md"
    path = Path(target)
    block = f"{GOAL_MARKERS[0]}\n{section}\n{GOAL_MARKERS[1]}\n"
    text = path.read_text() if path.exists() else ""
    start, end = text.find(GOAL_MARKERS[0]), text.find(GOAL_MARKERS[1])
    if start >= 0 and end > start:
        rest = text[end + len(GOAL_MARKERS[1]):].lstrip("\n")
        text = text[:start] + block + ("\n" + rest if rest else "")
    else:
        text = (text.rstrip("\n") + "\n\n" if text else "") + block
    path.write_text(text)
    return path


def merge_memory(res, mem):
    """Copies the memory pass's peaks into the timing result."""
    for key, m in mem["ops"].items():
        if key in res["ops"]:
            res["ops"][key]["peak_mb"] = m["peak_mb"]
    for p in mem["peers"]:
        for q in res["peers"]:
            if (q["op"], q["peer"]) == (p["op"], p["peer"]):
                q["peak_mb"] = p["peak_mb"]
    res["memory_maxrss_mb"] = mem["maxrss_mb"]
    res["notes"] += [n for n in mem["notes"] if n not in res["notes"]]


def fmt_size(n):
    return f"{n // 1_000_000}M" if n >= 1_000_000 and n % 1_000_000 == 0 else (
        f"{n // 1000}k" if n >= 1000 and n % 1000 == 0 else str(n))


def exponents(points):
    """Scaling exponents log(t2 / t1) / log(n2 / n1) between consecutive sizes."""
    out = []
    for (n1, t1), (n2, t2) in zip(points, points[1:]):
        if t1 and t2 and t1 > 0 and t2 > 0 and n2 != n1:
            out.append(math.log(t2 / t1) / math.log(n2 / n1))
        else:
            out.append(None)
    return out


def fmt_exps(exps):
    return " / ".join("–" if e is None else f"{e:.2f}" for e in exps)


def report(results, micro_result, info, cfg, notes, out_dir, md_path):
    families = list(dict.fromkeys(r["family"] for r in results))
    lines = ["# meshcoll benchmarks", ""]
    peers_line = ", ".join(f"{k} {v[0]}" if v[0] else f"{k}: {v[1]}" for k, v in info["peers"].items())
    lines += [
        f"Taken {info['date']} in {info['mode']} mode on {info['cpu']}, {info['usable_cpus']} usable of "
        f"{info['logical_cpus']} logical CPUs, {info['memory_gb']} GiB, {info['os']}.",
        f"Python {info['python']}, NumPy {info['numpy']}, meshcoll {info['meshcoll']} "
        f"(commit {info['commit']}, {info['meshcoll_file']}).",
        f"Peers: {peers_line or 'not requested'}. Workers pinned to CPU {info.get('pinned_cpu')}.",
        "",
        f"Each cell is the median of repeated runs (at least {cfg['min_runs']}, more while they take "
        f"less than {cfg['budget']} s together) after one warm-up run; a warm-up longer than "
        f"{cfg['long_call']} s is the only run. Rows marked per call time a loop of calls and divide. "
        "Everything runs on one thread (the peers too). Exponents are log(t2/t1) / log(n2/n1) between "
        "neighbouring sizes: 1 is linear; between per-call rows of a microsecond or so they mostly "
        "show machine noise. Meshes span 200 units, the workloads are the same for meshcoll and the "
        "peers (benchmarks/meshes.py).",
        "",
    ]
    for family in families:
        rows = sorted((r for r in results if r["family"] == family), key=lambda r: r["size"])
        if not rows:
            continue
        sizes = [r["size"] for r in rows]
        counts = ", ".join(f"{fmt_size(r['size'])}: {r['triangles']:,} triangles / {r['vertices']:,} vertices"
                           for r in rows)
        header = "| operation | " + " | ".join(fmt_size(s) for s in sizes) + " | exponents |"
        rule = "|---|" + "---:|" * len(sizes) + "---|"
        lines += [f"## {family}", "", counts + ".", "", "### Time", "", header, rule]
        for key, label in OPS.items():
            cells = [r["ops"].get(key) for r in rows]
            if not any(cells):
                continue
            t = [c["median"] if c else None for c in cells]
            exps = exponents([(r["triangles"], x) for r, x in zip(rows, t)])
            lines.append(f"| {label.format(rays=cfg['rays'])} | " + " | ".join(fmt_time(x) for x in t)
                         + f" | {fmt_exps(exps)} |")
        lines += ["", "### Result sizes", "", "| operation | " + " | ".join(fmt_size(s) for s in sizes)
                  + " |", "|---|" + "---:|" * len(sizes)]
        for key, what in COUNTED.items():
            vals = [r["ops"].get(key, {}).get("count") for r in rows]
            lines.append(f"| {key} ({what}) | " + " | ".join("–" if x is None else f"{x:,}" for x in vals)
                         + " |")
        for op, peer in dict.fromkeys((p["op"], p["peer"]) for r in rows for p in r["peers"]):
            vals = [next((p["count"] for p in r["peers"] if p["op"] == op and p["peer"] == peer), None)
                    for r in rows]
            if any(x is not None and x >= 0 for x in vals):
                lines.append(f"| {op}: {peer} | " + " | ".join(
                    "–" if x is None or x < 0 else f"{x:,}" for x in vals) + " |")
        lines += ["", "### Mesh-mesh: where the time goes", "",
                  "The pair search is the whole of `first_only=True` up to its first contact; the "
                  "Python objects are estimated from the cost of building one `Contact` the way the "
                  "module does (two `np.array` calls and the class call), replayed from Python: an "
                  "upper bound.", "",
                  "| part | " + " | ".join(fmt_size(s) for s in sizes) + " |", "|---|" + "---:|" * len(sizes)]
        full = [r["ops"]["mesh_mesh"]["median"] for r in rows]
        first = [r["ops"]["mesh_mesh_first"]["median"] for r in rows]
        objs = [r["ops"]["mesh_mesh"]["count"] * r["object_cost"]["contact"] for r in rows]
        per = [(f - o) / max(1, r["ops"]["mesh_mesh"]["count"]) for r, f, o in zip(rows, full, objs)]
        lines += [
            "| full call | " + " | ".join(fmt_time(x) for x in full) + " |",
            "| first_only=True (pair search + first hit) | " + " | ".join(fmt_time(x) for x in first) + " |",
            "| triangle tests and merge (full − first_only − objects) | "
            + " | ".join(fmt_time(f - g - o) if f - g - o > 0 else "≈ 0" for f, g, o in zip(full, first, objs))
            + " |",
            "| Python objects (est.) | " + " | ".join(fmt_time(x) for x in objs) + " |",
            "| native part per returned contact | " + " | ".join(fmt_time(x) for x in per) + " |",
            "| one `Contact` object | " + " | ".join(fmt_time(r["object_cost"]["contact"]) for r in rows) + " |",
        ]
        lines += ["", "### Share of each query spent on Python result objects (est.)", "",
                  "| operation | " + " | ".join(fmt_size(s) for s in sizes) + " |", "|---|" + "---:|" * len(sizes)]
        for key, kind in (("mesh_mesh", "contact"), ("sphere", "contact"), ("capsule", "contact"),
                          ("plane_half", "plane_tuple"), ("plane_graze", "plane_tuple")):
            shares = []
            for r in rows:
                o = r["ops"][key]
                shares.append(min(1.0, (o["count"] or 0) * r["object_cost"][kind] / o["median"]))
            lines.append(f"| {key} | " + " | ".join(f"{100 * s:.0f} %" for s in shares) + " |")
        peer_keys = list(dict.fromkeys((p["op"], p["peer"]) for r in rows for p in r["peers"]))
        lines += ["", "### Peak memory of one call (MiB above the RSS before it)", "",
                  "Taken in a second interpreter per mesh in which malloc hands freed blocks back at "
                  "once, so that memory left by one call cannot hide the next call's peak; native "
                  "allocations count.", "",
                  "| operation | " + " | ".join(fmt_size(s) for s in sizes) + " |", "|---|" + "---:|" * len(sizes)]
        mem_rows = [(label.format(rays=cfg["rays"]), [r["ops"].get(key, {}).get("peak_mb") for r in rows])
                    for key, label in OPS.items()]
        mem_rows += [(f"{op}: {peer}", [next((p.get("peak_mb") for p in r["peers"]
                                              if (p["op"], p["peer"]) == (op, peer)), None) for r in rows])
                     for op, peer in peer_keys]
        for label, vals in mem_rows:
            if any(x is not None for x in vals):
                lines.append(f"| {label} | " + " | ".join("–" if x is None else f"{x:.1f}" for x in vals) + " |")
        lines.append("| timing process, whole run (ru_maxrss) | "
                     + " | ".join(f"{r['maxrss_mb']:.0f}" for r in rows) + " |")
        if peer_keys:
            lines += ["", "### Peers: their time (meshcoll / peer)", "",
                      "A ratio below 1 means meshcoll is faster. Rays: meshcoll is called once per ray "
                      "from Python, the peers take the whole batch in one call.", "",
                      "| operation: peer | " + " | ".join(fmt_size(s) for s in sizes) + " | exponents |",
                      "|---|" + "---:|" * len(sizes) + "---|"]
            for op, peer in peer_keys:
                cells, pts = [], []
                for r in rows:
                    p = next((p for p in r["peers"] if p["op"] == op and p["peer"] == peer), None)
                    if p is None:
                        cells.append("–")
                        pts.append((r["triangles"], None))
                        continue
                    ours = r["ops"].get(op, {}).get("median")
                    ratio = f" ({ours / p['median']:.2f})" if ours and p["median"] > 0 else ""
                    cells.append(fmt_time(p["median"]) + ratio)
                    pts.append((r["triangles"], p["median"]))
                lines.append(f"| {op}: {peer} | " + " | ".join(cells) + f" | {fmt_exps(exponents(pts))} |")
        fam_notes = sorted({n for r in rows for n in r["notes"]})
        if fam_notes:
            lines += [""] + [f"- {n}" for n in fam_notes]
        lines.append("")
    if micro_result:
        lines += ["## Operations independent of mesh size (per call)", "", "| operation | time |", "|---|---:|"]
        lines += [f"| {k} | {fmt_time(v)} |" for k, v in micro_result.items()]
        lines.append("")
    plot = (out_dir / "time_vs_size.png").resolve()
    plot_note = make_plot(results, families, plot)
    if plot_note is None:
        lines += ["## Time against size", "", f"![time against size]({os.path.relpath(plot, md_path.parent)})",
                  ""]
    lines += ["## Notes", ""]
    lines += [f"- {n}" for n in notes]
    used = {p["peer"] for r in results for p in r["peers"]}
    if used:
        import peers
        lines += [f"- {note}" for name, note in peers.NOTES.items()
                  if any(u.startswith(name) for u in used)]
        if any(p["op"].startswith("ray") for r in results for p in r["peers"]):
            lines.append(f"- {peers.RAY_NOTE}")
    if plot_note:
        lines.append(f"- Plot {plot_note}")
    lines.append("")
    md_path.parent.mkdir(parents=True, exist_ok=True)
    md_path.write_text("\n".join(lines))
    return str(plot) if plot_note is None else plot_note


def make_plot(results, families, path):
    """Writes the plot; returns None, or the reason there is none."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "skipped: matplotlib is not installed (it comes with the bench extra)"
    with_peers = any(r["peers"] for r in results)
    cols = 2 if with_peers else 1
    fig, axes = plt.subplots(len(families), cols, figsize=(8 * cols, 4.5 * len(families)), squeeze=False)
    for row, family in enumerate(families):
        rows = sorted((r for r in results if r["family"] == family), key=lambda r: r["size"])
        n = [r["triangles"] for r in rows]
        ax = axes[row][0]
        for key in PLOTTED:
            t = [r["ops"][key]["median"] for r in rows]
            ax.loglog(n, t, marker="o", label=key)
        ax.set_title(f"meshcoll, {family}")
        ax.set_xlabel("triangles")
        ax.set_ylabel("seconds per call")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
        if with_peers:
            ax = axes[row][1]
            keys = list(dict.fromkeys((p["op"], p["peer"]) for r in rows for p in r["peers"]
                                      if p["op"] in PEER_PLOTTED))
            ops = [op for op in PEER_PLOTTED if any(k[0] == op for k in keys)]
            colours = {op: f"C{k}" for k, op in enumerate(ops)}
            names = list(dict.fromkeys(k[1].split(" (")[0] for k in keys))
            marks = [("x", "--"), ("s", ":"), ("^", "-."), ("d", "--"), ("v", ":"), ("P", "-.")]
            styles = {name: marks[k % len(marks)] for k, name in enumerate(names)}
            for op in ops:
                ax.loglog(n, [r["ops"][op]["median"] for r in rows], marker="o", color=colours[op],
                          label=f"meshcoll {op}")
            for op, peer in keys:
                pts = [(r["triangles"], p["median"]) for r in rows for p in r["peers"]
                       if p["op"] == op and p["peer"] == peer]
                marker, line = styles[peer.split(" (")[0]]
                ax.loglog([a for a, _ in pts], [b for _, b in pts], marker=marker, linestyle=line,
                          color=colours[op], fillstyle="none", label=f"{op}: {peer}")
            ax.set_title(f"meshcoll (solid) and peers (open markers), {family}")
            ax.set_xlabel("triangles")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=6, loc="center left", bbox_to_anchor=(1.0, 0.5))
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, few repeats (CI smoke test)")
    ap.add_argument("--out", default=str(HERE / "out"), help="output directory")
    ap.add_argument("--markdown", help="where to write the Markdown tables (default OUT/results.md)")
    ap.add_argument("--families", default="icosphere,terrain,soup")
    ap.add_argument("--sizes", help="comma-separated target triangle counts")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--cpu", type=int, help="CPU to pin the workers to (default: the highest usable)")
    ap.add_argument("--from-json", help="only write the tables and plot again from a results.json")
    ap.add_argument("--goals", action="store_true", help="run only the goal rows (a few minutes)")
    ap.add_argument("--before", help="goals.json of an earlier --goals run, shown as a column")
    ap.add_argument("--goal-worker", help=argparse.SUPPRESS)
    ap.add_argument("--memory", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--size", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--config", help=argparse.SUPPRESS)
    ap.add_argument("--peers", default="", help=argparse.SUPPRESS)
    ap.add_argument("--result", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.goal_worker:
        goal_worker(args.goal_worker, json.loads(args.config), args.cpu, bool(args.peers), args.result)
        return
    if args.worker == "micro":
        micro(json.loads(args.config), args.result)
        return
    if args.worker:
        worker(args.worker, args.size, json.loads(args.config),
               [p for p in args.peers.split(",") if p], args.result, args.memory)
        return

    if args.goals:
        out_dir = Path(args.out)
        out_dir.mkdir(parents=True, exist_ok=True)
        if args.from_json:
            md = write_goals(json.loads(Path(args.from_json).read_text()), args, out_dir, args.markdown)
            print(f"wrote {md}")
            return
        md = run_goals(args, goals_config(args.quick), out_dir)
        print(f"wrote {md}, {out_dir / 'goals.json'}")
        return

    if args.from_json:
        saved = json.loads(Path(args.from_json).read_text())
        out_dir = Path(args.out)
        out_dir.mkdir(parents=True, exist_ok=True)
        md_path = Path(args.markdown) if args.markdown else out_dir / "results.md"
        plot = report(saved["results"], saved["micro"], saved["machine"], saved["config"], saved["notes"],
                      out_dir, md_path)
        print(f"wrote {md_path}; plot: {plot}")
        return

    cfg = dict(QUICK if args.quick else FULL)
    if args.sizes:
        cfg["sizes"] = [int(s) for s in args.sizes.split(",")]
    families = [f for f in args.families.split(",") if f]
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    md_path = Path(args.markdown) if args.markdown else out_dir / "results.md"

    import meshes
    import peers
    unknown = [f for f in families if f not in meshes.FAMILIES]
    if unknown:
        ap.error(f"unknown families: {', '.join(unknown)} (known: {', '.join(meshes.FAMILIES)})")
    notes = []
    peer_names = []
    found = {} if args.no_peers else peers.available()
    if found:
        for name, (version, why) in found.items():
            if version:
                peer_names.append(name)
                if why:
                    notes.append(f"{name}: {why}")
            else:
                notes.append(f"{name} skipped: {why or 'not installed'} (pip install .[bench])")
    info = machine_info(found, args.quick)

    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    info["pinned_cpu"] = cpu
    t0 = time.perf_counter()
    results = []
    conf = json.dumps(cfg)
    progress = Progress(2 * len(families) * len(cfg["sizes"]) + 1, "meshes")
    for family in families:
        for size in cfg["sizes"]:
            common = ["--worker", family, "--size", str(size), "--config", conf, "--peers", ",".join(peer_names)]
            res, err = run_child(common, f"{family} {size}", cpu, progress)
            if err:
                notes.append(err)
                progress.say(err)
                progress.step(f"{family} {size} memory (skipped)")
                continue
            mem, err = run_child(common + ["--memory"], f"{family} {size} memory", cpu, progress)
            if err:
                notes.append(err)
                progress.say(err)
            else:
                merge_memory(res, mem)
            results.append(res)
    micro_result, err = run_child(["--worker", "micro", "--config", conf], "per-call operations", cpu,
                                  progress)
    progress.close()
    if err:
        notes.append(err)
    notes.append(f"The whole run took {time.perf_counter() - t0:.0f} s.")
    if not results:
        print("no results", file=sys.stderr)
        sys.exit(1)
    (out_dir / "results.json").write_text(json.dumps(
        {"machine": info, "config": cfg, "results": results, "micro": micro_result, "notes": notes}, indent=1))
    plot = report(results, micro_result, info, cfg, notes, out_dir, md_path)
    print(f"wrote {md_path}, {out_dir / 'results.json'}; plot: {plot}")
    if args.quick:
        # The goal rows on small meshes, so that CI sees their code run too.
        md = run_goals(args, goals_config(True), out_dir, markdown=None)
        print(f"wrote {md}, {out_dir / 'goals.json'}")


if __name__ == "__main__":
    main()
