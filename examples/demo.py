"""A tour of meshcoll on meshes it builds itself."""
import math
import time

import numpy as np

import meshcoll


def icosphere(subdivisions=2, radius=1.0):
    t = (1.0 + 5 ** 0.5) / 2
    v = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
         (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    f = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
         (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11),
         (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    verts = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(subdivisions):
        cache, nf = {}, []

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in cache:
                m = verts[a] + verts[b]
                verts.append(m / np.linalg.norm(m))
                cache[key] = len(verts) - 1
            return cache[key]

        for a, b, c in f:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            nf += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        f = nf
    return np.array(verts) * radius, np.array(f, dtype=np.int32).ravel()


def terrain(n=60, size=10.0):
    xs, ys = np.meshgrid(np.linspace(-size, size, n + 1), np.linspace(-size, size, n + 1))
    z = 0.4 * np.sin(xs * 0.7) * np.cos(ys * 0.5)
    v = np.c_[xs.ravel(), ys.ravel(), z.ravel()]
    idx = []
    for r in range(n):
        for c in range(n):
            a = r * (n + 1) + c
            idx += [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
    return v, np.array(idx, dtype=np.int32)


def translation(x, y, z):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


def main():
    tv, ti = terrain()
    ground = meshcoll.TriMesh(tv, ti)
    sv, si = icosphere(3, 1.0)
    ball = meshcoll.TriMesh(sv, si)
    print(f"terrain: {ground.triangle_count} triangles, bounds {ground.bounds}")
    print(f"ball:    {ball.triangle_count} triangles")

    print("\nmesh-mesh: the ball sinking into the terrain")
    for z in (1.5, 1.2, 0.9, 0.6):
        ball.transform(translation(1.0, 2.0, z))
        t0 = time.perf_counter()
        contacts = meshcoll.trimesh_trimesh_collision(ball, ground)
        dt = (time.perf_counter() - t0) * 1e3
        depth = max((c.depth for c in contacts), default=0.0)
        print(f"  z={z:4.1f}: {len(contacts):4d} contacts, deepest {depth:.3f}  ({dt:.2f} ms)")

    print("\nsphere and capsule swept along a path")
    for x in np.linspace(-5, 5, 5):
        s = meshcoll.trimesh_sphere_collision(ground, (x, 0.0, 0.2), 0.5)
        c = meshcoll.trimesh_capsule_collision(ground, (x, -1.0, 0.3), (x, 1.0, 0.3), 0.4)
        print(f"  x={x:5.1f}: sphere {len(s):3d} contacts, capsule {len(c):3d} contacts")

    below = meshcoll.trimesh_plane_collision(ground, (0, 0, 1, 0.0))
    print(f"\nplane z <= 0: {len(below)} of {len(tv)} terrain vertices")

    first = meshcoll.trimesh_ray_collision(ground, (0.3, 0.3, 10), (0, 0, -1), 100)
    closest = meshcoll.trimesh_ray_closest_collision(ball, (1.0, 2.0, 10), (0, 0, -1), 100)
    print(f"ray on terrain: first hit at t={first.depth:.4f}, triangle {first.feature1}")
    print(f"ray on ball:    closest hit at t={closest.depth:.4f}, point {np.round(closest.point, 3)}")

    pairs = ball.aabb_set.find_intersections(ground.aabb_set)
    print(f"\nAABBSet pair search, ball x terrain boxes: {len(pairs)} pairs")

    print("\ndecimate the ball")
    for target in (640, 160, 40):
        t0 = time.perf_counter()
        d = ball.decimate(target)
        print(f"  target {target:4d}: {d.triangle_count:4d} triangles ({(time.perf_counter() - t0) * 1e3:.1f} ms)")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\n(matplotlib not installed: no picture)")
        return
    ball.transform(translation(1.0, 2.0, 0.6))
    contacts = meshcoll.trimesh_trimesh_collision(ball, ground)
    fig = plt.figure(figsize=(8, 6))
    ax = fig.add_subplot(projection="3d")
    near = [t for t in range(ground.triangle_count)
            if all(abs(p[0] - 1.0) < 2.2 and abs(p[1] - 2.0) < 2.2 for p in ground.triangle(t))]
    tris = np.array([ground.triangle(t) for t in near])
    ax.plot_trisurf(tris[:, :, 0].ravel(), tris[:, :, 1].ravel(), tris[:, :, 2].ravel(),
                    triangles=np.arange(3 * len(tris)).reshape(-1, 3), color="0.75", alpha=0.5, linewidth=0)
    btris = np.array([ball.triangle(t) for t in range(ball.triangle_count)])
    ax.plot_trisurf(btris[:, :, 0].ravel(), btris[:, :, 1].ravel(), btris[:, :, 2].ravel(),
                    triangles=np.arange(3 * len(btris)).reshape(-1, 3), color="tab:orange", alpha=0.15,
                    linewidth=0)
    p = np.array([c.point for c in contacts])
    n = np.array([c.normal for c in contacts])
    if len(p):
        ax.scatter(p[:, 0], p[:, 1], p[:, 2], s=8, c="red", depthshade=False)
        ax.quiver(p[:, 0], p[:, 1], p[:, 2], n[:, 0], n[:, 1], n[:, 2], length=0.25, color="blue")
    ax.set_box_aspect((1, 1, 0.6))
    ax.set_xlim(-1.2, 3.2)
    ax.set_ylim(-0.2, 4.2)
    ax.set_zlim(-0.5, 1.7)
    ax.set_title(f"{len(contacts)} ball-terrain contacts (red) with their normals (blue)")
    fig.savefig("demo.png", dpi=110, bbox_inches="tight")
    print("\nwrote demo.png")


if __name__ == "__main__":
    main()
