"""Load a mesh file and print what to check first: counts, bounds, a self-collision, a ray, a decimation.

Usage: python examples/real_mesh.py PATH        (OBJ, STL, PLY or OFF; needs `pip install meshcoll[io]`)

trimesh reads the file; meshcoll gets plain arrays from it: float32 vertices of shape (N, 3) and the
triangle indices flattened to 3 x T int32 values.
"""
import argparse
import sys
import time

import numpy as np

import meshcoll


def load(path):
    """Vertices (N, 3) float32, flat int32 indices, and a line saying what was done to the file's data.

    STL files store every triangle with its own three corners (a soup): nothing tells the queries that
    neighbours share an edge, and decimation cannot collapse an edge whose ends are separate vertices.
    Corners at identical positions are therefore welded into one vertex, for any format that repeats them.
    """
    try:
        import trimesh
    except ImportError:
        sys.exit("real_mesh: reading mesh files needs trimesh: pip install meshcoll[io]")
    # process=False keeps the file's vertices as they are, so the weld below is the only change.
    mesh = trimesh.load(path, force="mesh", process=False)
    if not isinstance(mesh, trimesh.Trimesh) or len(mesh.faces) == 0:
        sys.exit(f"real_mesh: {path} holds no triangles")
    corners = len(mesh.vertices)
    note = f"{corners} vertices in the file"
    if len(np.unique(mesh.vertices, axis=0)) < corners:
        mesh.merge_vertices()
        note += f", welded to {len(mesh.vertices)} (corners at the same position made one vertex)"
    vertices = np.ascontiguousarray(mesh.vertices, dtype=np.float32)
    # Every loader gives faces as (T, 3); TriMesh takes them flat.
    indices = np.ascontiguousarray(mesh.faces, dtype=np.int32).ravel()
    return vertices, indices, note


def translation(offset):
    m = np.eye(4)
    m[:3, 3] = offset
    return m


def timed(f, *args, **kwargs):
    t0 = time.perf_counter()
    result = f(*args, **kwargs)
    return result, (time.perf_counter() - t0) * 1e3


def report(path):
    vertices, indices, note = load(path)
    mesh, ms = timed(meshcoll.TriMesh, vertices, indices)
    print(f"{path}")
    print(f"  {mesh.triangle_count} triangles; {note}; TriMesh built in {ms:.2f} ms")

    b = mesh.bounds
    lo = np.array([b.min_x, b.min_y, b.min_z])
    hi = np.array([b.max_x, b.max_y, b.max_z])
    size = hi - lo
    diagonal = float(np.linalg.norm(size))
    print(f"  bounds x [{lo[0]:.6g}, {hi[0]:.6g}]  y [{lo[1]:.6g}, {hi[1]:.6g}]  z [{lo[2]:.6g}, {hi[2]:.6g}]"
          f"  (diagonal {diagonal:.6g})")

    # A copy moved by 1 % of the diagonal overlaps the original almost everywhere: every triangle pair
    # that crosses is a contact, so this exercises the whole surface.
    moved = mesh.clone()
    moved.transform(translation((0.01 * diagonal, 0.0, 0.0)))
    contacts, ms = timed(meshcoll.trimesh_trimesh_collision, mesh, moved)
    deepest = max((c.depth for c in contacts), default=0.0)
    print(f"  against a copy moved by {0.01 * diagonal:.3g} in x: {len(contacts)} contacts,"
          f" deepest {deepest:.3g} ({ms:.2f} ms)")

    # A ray straight down through the middle of the box, starting above it.
    centre = (lo + hi) / 2
    origin = (centre[0], centre[1], hi[2] + 0.1 * diagonal + 1.0)
    tmax = 2.0 * (origin[2] - lo[2])
    hit, ms = timed(meshcoll.trimesh_ray_closest_collision, mesh, origin, (0.0, 0.0, -1.0), tmax)
    # Only front faces count: corners counter-clockwise seen from the ray's origin. The same ray on the
    # mesh with every triangle flipped sees the faces that turn away from it; a nearer hit there means
    # the first surface the ray meets is wound inward, and the hit above lies on the far side.
    flipped = meshcoll.TriMesh(vertices, indices.reshape(-1, 3)[:, ::-1].ravel())
    back = meshcoll.trimesh_ray_closest_collision(flipped, origin, (0.0, 0.0, -1.0), tmax)
    if hit is not None:
        print(f"  ray down the middle: hits triangle {hit.feature1} at z={hit.point[2]:.6g} ({ms:.3f} ms)")
    if back is not None and (hit is None or back.depth < hit.depth):
        print(f"  ray down the middle: {'no front face before' if hit is None else 'but before that,'} triangle"
              f" {back.feature1} at z={back.point[2]:.6g} faces away from the ray: the winding is inward or"
              f" mixed (flip it with indices.reshape(-1, 3)[:, ::-1].ravel())")
    elif hit is None:
        print("  ray down the middle: misses the mesh")

    target = max(mesh.triangle_count // 4, 1)
    smaller, ms = timed(mesh.decimate, target)
    sb = smaller.bounds
    print(f"  decimate to {target}: {smaller.triangle_count} triangles ({ms:.1f} ms), bounds x"
          f" [{sb.min_x:.6g}, {sb.max_x:.6g}] y [{sb.min_y:.6g}, {sb.max_y:.6g}] z [{sb.min_z:.6g}, {sb.max_z:.6g}]")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", metavar="PATH", help="an OBJ, STL, PLY or OFF file")
    report(parser.parse_args(argv).path)


if __name__ == "__main__":
    main()
