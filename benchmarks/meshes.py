"""Generated meshes for the benchmarks, and the query workloads placed on them.

Every generator takes a target triangle count and returns float32 vertices of shape (N, 3) and a flat
int32 index array, triangles counter-clockwise seen from outside (for the terrain: from above). The
meshes span about [-SCALE, SCALE] on each axis. The size is chosen so that even at a million
triangles a triangle's doubled area stays far above the library's normalisation threshold (a squared
length of 1e-7), below which face normals are left unnormalised; at unit size that already happens
from about 100,000 triangles.
"""
from dataclasses import dataclass

import numpy as np

SCALE = 100.0
SEED = 20240917


def _merge_vertices(points, tris):
    """Merges coincident vertices (shared edges of generated patches) and drops unused ones."""
    key = np.round(points / SCALE, 9)
    _, first, inverse = np.unique(key, axis=0, return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    return points[first].astype(np.float32), inverse[tris].astype(np.int32).reshape(-1)


def _patch_triangles(k):
    """Triangles of a triangular patch with k segments per side, over points (i, j) with i + j <= k."""
    index = {}
    for i in range(k + 1):
        for j in range(k + 1 - i):
            index[(i, j)] = len(index)
    tris = []
    for i in range(k):
        for j in range(k - i):
            tris.append((index[(i, j)], index[(i + 1, j)], index[(i, j + 1)]))
            if i + j < k - 1:
                tris.append((index[(i + 1, j)], index[(i + 1, j + 1)], index[(i, j + 1)]))
    ij = np.array(sorted(index, key=index.get), dtype=np.float64)
    return ij, np.array(tris, dtype=np.int64)


def icosphere(target):
    """Closed sphere: an icosahedron whose faces are split k times per edge (20 k^2 triangles)."""
    k = max(1, int(round((target / 20.0) ** 0.5)))
    t = (1.0 + 5.0 ** 0.5) / 2.0
    corners = np.array([[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
                        [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]],
                       dtype=np.float64)
    faces = np.array([[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9],
                      [5, 11, 4], [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2],
                      [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10],
                      [8, 6, 7], [9, 8, 1]])
    ij, patch = _patch_triangles(k)
    a, b, c = corners[faces[:, 0]], corners[faces[:, 1]], corners[faces[:, 2]]
    # points[f, p] = a + (b - a) i / k + (c - a) j / k
    points = (a[:, None, :] + (b - a)[:, None, :] * (ij[None, :, 0:1] / k)
              + (c - a)[:, None, :] * (ij[None, :, 1:2] / k))
    points /= np.linalg.norm(points, axis=2, keepdims=True)
    tris = patch[None, :, :] + (np.arange(len(faces)) * len(ij))[:, None, None]
    return _merge_vertices(points.reshape(-1, 3) * SCALE, tris.reshape(-1, 3))


def terrain(target):
    """Open height field over a square grid of g x g cells (2 g^2 triangles), smooth random relief."""
    g = max(1, int(round((target / 2.0) ** 0.5)))
    rng = np.random.default_rng(SEED)
    x = np.linspace(-1.0, 1.0, g + 1)
    gx, gy = np.meshgrid(x, x, indexing="xy")
    z = np.zeros_like(gx)
    for _ in range(6):
        fx, fy = rng.uniform(0.5, 4.0, size=2)
        px, py = rng.uniform(0.0, 2.0 * np.pi, size=2)
        z += rng.uniform(0.02, 0.06) * np.sin(np.pi * fx * gx + px) * np.cos(np.pi * fy * gy + py)
    vertices = np.stack([gx, gy, z], axis=-1).reshape(-1, 3) * SCALE
    row = np.arange(g)
    i0 = (row[:, None] * (g + 1) + row[None, :]).reshape(-1)   # lower-left corner of each cell
    i1, i2, i3 = i0 + 1, i0 + g + 1, i0 + g + 2
    tris = np.stack([np.stack([i0, i1, i3], 1), np.stack([i0, i3, i2], 1)], 1).reshape(-1)
    return vertices.astype(np.float32), tris.astype(np.int32)


def soup(target):
    """Random triangle soup: unconnected triangles in the cube, sized like their mean spacing."""
    rng = np.random.default_rng(SEED)
    n = max(1, int(target))
    size = SCALE / n ** (1.0 / 3.0)
    centres = rng.uniform(-SCALE, SCALE, size=(n, 1, 3))
    vertices = centres + rng.uniform(-size, size, size=(n, 3, 3))
    return vertices.reshape(-1, 3).astype(np.float32), np.arange(3 * n, dtype=np.int32)


FAMILIES = {"icosphere": icosphere, "terrain": terrain, "soup": soup}


@dataclass
class Workload:
    """One set of queries on a mesh, the same for meshcoll and every peer."""
    shift: np.ndarray          # translation of the second mesh (mesh-mesh, find_intersections)
    sphere_center: np.ndarray
    sphere_radius: float       # touches a patch of about 3 % of the surface
    small_radius: float        # touches about 20 triangles
    miss_center: np.ndarray    # outside every box: per-call overhead
    capsule_p1: np.ndarray
    capsule_p2: np.ndarray
    capsule_radius: float
    plane: np.ndarray          # (a, b, c, d): vertices with z <= 0, about half of them
    graze_plane: np.ndarray    # the lowest 2 % of the height range
    ray_origins: np.ndarray    # (R, 3) float64, each aimed at the front of one triangle
    ray_directions: np.ndarray
    ray_tmax: float
    miss_origin: np.ndarray
    decimate_target: int


def make_workload(vertices, indices, rays):
    v = vertices.astype(np.float64)
    tri = indices[: len(indices) // 3 * 3].reshape(-1, 3)
    corners = v[tri]
    cross = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    area = 0.5 * np.linalg.norm(cross, axis=1)
    normals = cross / np.maximum(2.0 * area, 1e-30)[:, None]
    centroids = corners.mean(axis=1)
    total_area = float(area.sum())
    rng = np.random.default_rng(SEED + 1)

    pick = len(tri) // 3
    centre = centroids[pick]
    radius = (0.03 * total_area / np.pi) ** 0.5
    small = (20.0 * total_area / len(tri) / np.pi) ** 0.5
    edge = corners[pick, 1] - corners[pick, 0]
    edge /= np.linalg.norm(edge)
    cap_r = 0.5 * radius
    zmin, zmax = float(v[:, 2].min()), float(v[:, 2].max())

    chosen = rng.choice(len(tri), size=min(rays, len(tri)), replace=False)
    distance = 0.2 * SCALE
    origins = centroids[chosen] + distance * normals[chosen]
    return Workload(
        shift=np.array([0.3, 0.2, 0.1]) * SCALE,
        sphere_center=centre,
        sphere_radius=float(radius),
        small_radius=float(small),
        miss_center=np.array([10.0, 10.0, 10.0]) * SCALE,
        capsule_p1=centre - 2.0 * cap_r * edge,
        capsule_p2=centre + 2.0 * cap_r * edge,
        capsule_radius=float(cap_r),
        plane=np.array([0.0, 0.0, 1.0, 0.0]),
        graze_plane=np.array([0.0, 0.0, 1.0, zmin + 0.02 * (zmax - zmin)]),
        ray_origins=origins,
        ray_directions=-normals[chosen],
        ray_tmax=2.0 * distance,
        miss_origin=np.array([10.0, 10.0, 10.0]) * SCALE,
        decimate_target=max(1, len(tri) // 4),
    )
