"""A tour of meshcoll on meshes it builds itself."""
import math
import os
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

    draw(ground, ball, tv)


def section(mesh, xs, y):
    """Heights of the mesh along the line at y, found by casting a ray straight down at each x."""
    zs = []
    for x in xs:
        hit = meshcoll.trimesh_ray_closest_collision(mesh, (x, y, 10.0), (0, 0, -1), 20.0)
        zs.append(np.nan if hit is None else hit.point[2])
    return np.array(zs)


def triangles(mesh):
    return np.array([mesh.triangle(t) for t in range(mesh.triangle_count)])


def draw_mesh(ax, tris, color, alpha=1.0, edges="none"):
    """Flat-shaded triangles: brighter where a face turns towards a light above and in front."""
    from matplotlib.colors import to_rgb
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    n = np.cross(tris[:, 1] - tris[:, 0], tris[:, 2] - tris[:, 0])
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    light = np.array([-0.4, -0.6, 0.7]) / np.linalg.norm([-0.4, -0.6, 0.7])
    shade = 0.45 + 0.55 * np.clip(n @ light, 0.0, 1.0)
    faces = np.clip(shade[:, None] * np.array(to_rgb(color)), 0, 1)
    ax.add_collection3d(Poly3DCollection(tris, facecolors=faces, edgecolors=edges, linewidths=0.2, alpha=alpha))


def limits3d(ax, lo, hi):
    ax.set_xlim(lo[0], hi[0])
    ax.set_ylim(lo[1], hi[1])
    ax.set_zlim(lo[2], hi[2])
    ax.set_box_aspect(np.subtract(hi, lo))  # equal aspect: one unit is as long on every axis
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_zlabel("z")


def draw(ground, ball, terrain_vertices, path="demo.png"):
    """Six panels of what the demo computed; writes the picture and prints its full path."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Circle, FancyBboxPatch
    except ImportError:
        print("\n(matplotlib not installed: no picture)")
        return
    fig = plt.figure(figsize=(16, 11))
    rows = fig.add_gridspec(2, 1, height_ratios=(1, 0.9), hspace=0.12)
    top = rows[0].subgridspec(1, 3, wspace=0.08)
    bottom = rows[1].subgridspec(1, 2, width_ratios=(1.3, 1), wspace=0.15)
    sections = bottom[0].subgridspec(2, 1, hspace=0.35)

    # 1. The ball sunk into the terrain: every contact, coloured by its depth.
    ball.transform(translation(1.0, 2.0, 0.6))
    contacts = meshcoll.trimesh_trimesh_collision(ball, ground)
    ax = fig.add_subplot(top[0], projection="3d")
    near = [t for t in range(ground.triangle_count)
            if all(abs(p[0] - 1.0) < 2.0 and abs(p[1] - 2.0) < 2.0 for p in ground.triangle(t))]
    draw_mesh(ax, np.array([ground.triangle(t) for t in near]), "0.8", alpha=0.6)
    draw_mesh(ax, triangles(ball), "tab:orange", alpha=0.12)
    p = np.array([c.point for c in contacts])
    depth = np.array([c.depth for c in contacts])
    dots = ax.scatter(p[:, 0], p[:, 1], p[:, 2], c=depth, cmap="viridis", s=18, depthshade=False)
    fig.colorbar(dots, ax=ax, shrink=0.5, pad=0.16, label="penetration depth")
    limits3d(ax, (-1.0, 0.0, -0.6), (3.0, 4.0, 1.7))
    ax.view_init(elev=30, azim=-60)
    ax.set_title(f"ball (r = 1) sunk to z = 0.6 in the terrain:\n{len(contacts)} contacts")

    # 2. The sphere along its path, in the vertical section y = 0 that holds its centre.
    xs = np.linspace(-6.5, 6.5, 300)
    ax = fig.add_subplot(sections[0])
    ax.fill_between(xs, section(ground, xs, 0.0), -1.2, color="0.85", label="terrain (section y = 0)")
    for i, x in enumerate(np.linspace(-5, 5, 5)):
        s = meshcoll.trimesh_sphere_collision(ground, (x, 0.0, 0.2), 0.5)
        ax.add_patch(Circle((x, 0.2), 0.5, fill=False, lw=1.5, color="tab:red" if s else "tab:blue"))
        ax.annotate(f"{len(s)}", (x, 0.8), ha="center", fontsize=9)
        q = np.array([c.point for c in s]).reshape(-1, 3)
        ax.scatter(q[:, 0], q[:, 2], s=6, color="k", zorder=3, label="contact points" if i == 0 else None)
    ax.set_aspect("equal")
    ax.set_xlim(-6.5, 6.5)
    ax.set_ylim(-1.2, 1.2)
    ax.set_xlabel("x")
    ax.set_ylabel("z")
    ax.set_title("sphere r = 0.5, centre (x, 0, 0.2), section y = 0 (number: contacts)")
    ax.legend(loc="lower left", fontsize=8)

    # 3. The capsule along the same path, seen from above over the terrain's heights.
    ax = fig.add_subplot(bottom[1])
    heights = ax.tricontourf(*np.asarray(terrain_vertices).T, levels=12, cmap="gist_earth")
    fig.colorbar(heights, ax=ax, shrink=0.6, label="terrain height z")
    for x in np.linspace(-5, 5, 5):
        c = meshcoll.trimesh_capsule_collision(ground, (x, -1.0, 0.3), (x, 1.0, 0.3), 0.4)
        ax.add_patch(FancyBboxPatch((x - 0.4, -1.4), 0.8, 2.8, boxstyle="round,pad=0,rounding_size=0.4",
                                    fill=False, lw=1.5, color="tab:red" if c else "white"))
        q = np.array([k.point for k in c]).reshape(-1, 3)
        ax.scatter(q[:, 0], q[:, 1], s=6, color="k", zorder=3)
        ax.annotate(f"{len(c)}", (x, 1.55), ha="center", fontsize=9)
    ax.set_aspect("equal")
    ax.set_xlim(-6.5, 6.5)
    ax.set_ylim(-2.5, 2.5)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title("capsule r = 0.4, axis (x, -1, 0.3) to (x, 1, 0.3),\nseen from above (number: contacts)")

    # 4. Rays: a fan from a sensor over the terrain, in the section y = 0.3; closest front-face hits.
    ax = fig.add_subplot(sections[1])
    xs = np.linspace(-10, 10, 400)
    ax.fill_between(xs, section(ground, xs, 0.3), -1.0, color="0.85", label="terrain (section y = 0.3)")
    sensor = np.array([-8.0, 0.3, 3.0])
    for k, angle in enumerate(np.radians(np.linspace(-8, -70, 16))):
        d = (np.cos(angle), 0.0, np.sin(angle))
        hit = meshcoll.trimesh_ray_closest_collision(ground, sensor, d, 25.0)
        end = hit.point if hit is not None else sensor + 25.0 * np.array(d)
        ax.plot([sensor[0], end[0]], [sensor[2], end[2]], color="tab:blue", lw=0.8,
                ls="-" if hit is not None else ":")
        if hit is not None:
            ax.scatter(end[0], end[2], s=14, color="tab:red", zorder=3, label="closest hit" if k == 0 else None)
    ax.scatter(*sensor[[0, 2]], marker="s", color="k", label="ray origin")
    ax.set_aspect("equal")
    ax.set_xlim(-10, 10)
    ax.set_ylim(-1.0, 3.5)
    ax.set_xlabel("x")
    ax.set_ylabel("z")
    ax.set_title("rays from (-8, 0.3, 3): closest front-face hits, t <= 25")
    ax.legend(loc="upper right", fontsize=8)

    # 5, 6. The ball before and after decimation (decimate works on the untransformed vertices).
    for col, mesh in ((1, ball.clone()), (2, ball.decimate(160))):
        ax = fig.add_subplot(top[col], projection="3d")
        draw_mesh(ax, triangles(mesh), "tab:orange", edges="k")
        limits3d(ax, (-1.05, -1.05, -1.05), (1.05, 1.05, 1.05))
        for axis in (ax.xaxis, ax.yaxis, ax.zaxis):
            axis.set_ticks([-1, 0, 1])
        ax.set_title("ball" + (" decimated to" if col == 2 else ":") + f" {mesh.triangle_count} triangles")

    fig.savefig(path, dpi=150, bbox_inches="tight", pad_inches=0.3)
    plt.close(fig)
    print(f"\nwrote {os.path.abspath(path)}")


if __name__ == "__main__":
    main()
