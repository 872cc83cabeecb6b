"""The installed type stubs: they sit beside the extension, agree with it, and type real use."""
import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import mypy  # noqa: F401  (installed by the test script; a missing mypy must fail, not skip)

ALLOWLIST = Path(__file__).resolve().parents[2] / "stubs" / "stubtest_allowlist.txt"

# Runs under mypy --strict and then under the interpreter, so the parameter names, keyword use and
# result types that the stub states are also checked against the module (stubtest cannot: the
# extension's callables have no introspectable signatures).
GOOD_USE = '''
import numpy as np
import numpy.typing as npt
import meshcoll

vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], dtype=np.float32)
mesh = meshcoll.TriMesh(vertices=vertices, indices=[0, 1, 2, 1, 3, 2], flag=None)
mesh.transform(np.eye(4))
count: int = mesh.triangle_count
corner: tuple[tuple[float, float, float], ...] = mesh.triangle(0)
assert count == 2 and all(isinstance(x, float) for c in corner for x in c)

box = meshcoll.AABB(min_x=0, max_x=1, min_y=0, max_y=1, min_z=-1, max_z=1)
box.min_x = 0.5
box[1] = 2
box[0:2] = (0, 1)
box.bounds = [0, 1, 0, 1, -1, 1]
values: tuple[float, ...] = tuple(box)
first: float = box[0]
assert values == box.bounds and first == 0.0
assert box.intersects(mesh.bounds) and box.intersection(box).clone()._id() == 0
box.merge(box)

boxes = meshcoll.AABBSet(count=2, flag=None)
boxes[0] = (0, 1, 0, 1, 0, 1)
boxes[1] = box
tied: list[meshcoll.AABB] = list(boxes)
assert len(boxes) == 2 and len(tied) == 2 and boxes[0]._id() == boxes._id()
pairs: list[tuple[int, int]] = mesh.aabb_set.find_intersections(boxes)
assert all(isinstance(i, int) and isinstance(j, int) for i, j in pairs)
hull: meshcoll.AABB = boxes.global_bounds

other = mesh.clone()
contacts: list[meshcoll.Contact] = (
    meshcoll.trimesh_trimesh_collision(trimesh1=mesh, trimesh2=other, first_only=True)
    + meshcoll.trimesh_sphere_collision(trimesh=mesh, center=(0.2, 0.2, 0.1), radius=0.5,
                                         first_only=False)
    + meshcoll.trimesh_capsule_collision(trimesh=mesh, point1=np.array([0.2, 0.2, 0.1]),
                                          point2=[0.3, 0.2, 0.1], radius=0.5)
)
assert contacts
for c in contacts:
    assert isinstance(c, meshcoll.Contact) and c.point.dtype == np.float64
    depth: float = c.depth
    feature: int | None = c.feature2
    assert isinstance(feature, int)

below = meshcoll.trimesh_plane_collision(trimesh=mesh, plane=(0, 0, 1, 0), first_only=False)
point: npt.NDArray[np.float64] = below[0][0]
plane_depth: np.float64 = below[0][1]
assert isinstance(plane_depth, np.float64) and point.shape == (3,)

hit = meshcoll.trimesh_ray_collision(trimesh=mesh, origin=(0.2, 0.2, 1), direction=(0, 0, -1), tmax=2)
nearest = meshcoll.trimesh_ray_closest_collision(mesh, (0.2, 0.2, 1), (0, 0, -1), 2.0)
assert hit is not None and nearest is not None and nearest.feature2 is None
assert meshcoll.trimesh_ray_collision(mesh, (5, 5, 1), (0, 0, -1), 2.0) is None

hits: meshcoll.RayHits = meshcoll.trimesh_ray_closest_collision_batch(
    trimesh=mesh, origins=[[0.2, 0.2, 1.0], [5.0, 5.0, 1.0]], directions=np.tile([0.0, 0, -1], (2, 1)), tmax=2.0, threads=2)
triangles, ts, _, _ = hits
assert triangles.tolist() == [hits.triangle[0], -1] and np.isnan(ts[1])
first_hits = meshcoll.trimesh_ray_collision_batch(mesh, [[0.2, 0.2, 1]], [[0, 0, -1]], [2.0])
spheres: meshcoll.ContactArrays = meshcoll.trimesh_sphere_collision_batch(
    trimesh=mesh, centers=[[0.2, 0.2, 0.1]], radii=0.5, first_only=True, threads=None)
capsules = meshcoll.trimesh_capsule_collision_batch(mesh, p1=[[0.2, 0.2, 0.1]], p2=[[0.3, 0.2, 0.1]], radii=[0.5])
planes: meshcoll.PlaneHits = meshcoll.trimesh_plane_collision_batch(trimesh=mesh, planes=[(0, 0, 1, 0)])
sweep = meshcoll.trimesh_trimesh_collision_batch(trimesh1=other, trimesh2=mesh, poses=np.stack([np.eye(4)]),
                                                 first_only=True, threads=1)
query_rows: npt.NDArray[np.int32] = sweep.query
assert first_hits.triangle[0] >= 0 and len(spheres.query) == 1 and len(capsules.depth) > 0
assert planes.vertex.dtype == np.int32 and list(np.unique(query_rows)) == [0]
version: str = meshcoll.__version__

smaller: meshcoll.TriMesh = mesh.decimate(5)
assert smaller is mesh
assert meshcoll.np.float32 is np.float32
assert meshcoll.KX_BUFFER_MANAGER_SYSTEM == 0
'''

# Each line is a misuse that the stub must reject, with the error code mypy gives it.
MISUSES = [
    ("len(box)", "arg-type"),                                   # AABB has no length
    ("del box[0]", "attr-defined"),                             # deletion is refused
    ("box.intersects(3)", "arg-type"),                          # needs a `bounds`
    ("mesh.decimate(target_count=3)", "call-arg"),              # positional only
    ("mesh.transform(matrix=np.eye(4))", "call-arg"),           # positional only
    ("mesh.aabb_set.find_intersections(box)", "arg-type"),      # another AABBSet
    ("mesh.aabb_set = meshcoll.AABBSet(1)", "misc"),            # read-only property
    ("mesh.aabb_set.global_bounds = box", "misc"),              # read-only property
    ("meshcoll.trimesh_ray_collision(mesh, (0, 0, 1), (0, 0, -1), 2.0).depth", "union-attr"),
    ("meshcoll.trimesh_sphere_collision(mesh, (0, 0, 0))", "call-arg"),   # radius missing
    ("meshcoll.trimesh_plane_collision(mesh, (0, 0, 1, 0))[0].depth", "attr-defined"),  # tuples
    ("meshcoll.TriMesh(np.zeros((3, 3)))", "call-arg"),        # indices missing
    ("meshcoll.trimesh_ray_collision_batch(mesh, [[0, 0, 1]], [[0, 0, -1]])", "call-arg"),  # tmax missing
    ("meshcoll.trimesh_plane_collision_batch(mesh, [[0, 0, 1, 0]]).feature1", "attr-defined"),  # PlaneHits
    ("meshcoll.trimesh_sphere_collision_batch(mesh, [[0, 0, 0]], 1.0, threads='all')", "arg-type"),
]

MISUSE_PRELUDE = '''
import numpy as np
import meshcoll

box = meshcoll.AABB(0, 1, 0, 1, 0, 1)
mesh = meshcoll.TriMesh(np.zeros((3, 3), np.float32), [0, 1, 2])
'''


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("stubs")


def test_stub_package_installed_beside_extension():
    origin = Path(importlib.util.find_spec("meshcoll").origin)
    assert (origin.parent / "meshcoll-stubs" / "__init__.pyi").is_file()


def test_stubtest_agrees_with_module(workdir):
    r = run(["mypy.stubtest", "meshcoll", "--allowlist", str(ALLOWLIST), "--strict-type-check-only"],
            workdir)
    assert r.returncode == 0, r.stdout + r.stderr


def test_typed_use_checks_and_runs(workdir):
    sample = workdir / "good_use.py"
    sample.write_text(textwrap.dedent(GOOD_USE))
    r = run(["mypy", "--strict", "--cache-dir", str(workdir / "cache"), sample.name], workdir)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([sys.executable, sample.name], cwd=workdir, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_misuse_is_rejected(workdir):
    prelude = textwrap.dedent(MISUSE_PRELUDE)
    first_line = prelude.count("\n") + 1
    sample = workdir / "misuse.py"
    sample.write_text(prelude + "".join(code + "\n" for code, _ in MISUSES))
    r = run(["mypy", "--strict", "--cache-dir", str(workdir / "cache"), sample.name], workdir)
    errors = {}
    for line in r.stdout.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[2].strip() == "error":
            errors.setdefault(int(parts[1]), []).append(parts[3])
    assert not any(n < first_line for n in errors), r.stdout  # the prelude itself is clean
    for offset, (code, expected) in enumerate(MISUSES):
        found = errors.get(first_line + offset, [])
        assert any(f"[{expected}]" in e for e in found), (code, found, r.stdout)
