"""Sound results at every scale: a closed scan-sized mesh in metres, degenerate triangles, and rays
through the shared edges and vertices of closed meshes."""
import numpy as np
import pytest

from meshcoll import (TriMesh, trimesh_capsule_collision, trimesh_ray_closest_collision, trimesh_ray_collision,
                      trimesh_sphere_collision, trimesh_trimesh_collision)


def bumpy_sphere(radius, lat=40, lon=80, centre=(0.0, 0.0, 0.0), bump=0.15):
    """A closed, outward-wound latitude-longitude sphere with radial bumps (not convex unless bump is
    0), in metres when radius is: about 6,000 triangles of a few millimetres for radius 0.08."""
    th = np.linspace(0, np.pi, lat + 1)[1:-1]
    ph = np.linspace(0, 2 * np.pi, lon, endpoint=False)
    t, p = np.meshgrid(th, ph, indexing="ij")
    r = radius * (1 + bump * np.sin(3 * t) * np.cos(4 * p))
    ring = np.c_[(r * np.sin(t) * np.cos(p)).ravel(), (r * np.sin(t) * np.sin(p)).ravel(), (r * np.cos(t)).ravel()]
    v = np.vstack([[0, 0, radius], ring, [0, 0, -radius]]) + centre
    south = len(v) - 1
    idx = []
    for j in range(lon):
        idx += [0, 1 + j, 1 + (j + 1) % lon]
    for i in range(lat - 2):
        for j in range(lon):
            a, b = 1 + i * lon + j, 1 + (i + 1) * lon + j
            c, d = 1 + (i + 1) * lon + (j + 1) % lon, 1 + i * lon + (j + 1) % lon
            idx += [a, b, c, a, c, d]
    base = 1 + (lat - 2) * lon
    for j in range(lon):
        idx += [south, base + (j + 1) % lon, base + j]
    return v, np.array(idx, dtype=np.int32)


SCAN_V, SCAN_I = bumpy_sphere(0.08)  # 16 cm across, millimetre triangles
ROUND_V, ROUND_I = bumpy_sphere(0.08, bump=0.0)  # the same without bumps: convex


def outward_points(v, i, k, dist):
    """Points `dist` outside triangle k's centroid along its normal, and the unit normals (float64)."""
    a, b, c = v[i[3 * k]], v[i[3 * k + 1]], v[i[3 * k + 2]]
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    return (a + b + c) / 3 + dist * n, n


@pytest.mark.parametrize("scale", [1.0, 1e-2, 1e-3])
def test_spheres_near_a_metre_scale_surface_touch_only_when_they_reach_it(scale):
    v, i = ROUND_V * scale * 10, ROUND_I  # 1.6 m, 16 mm and 1.6 mm across; convex
    m = TriMesh(v, i)
    rng = np.random.default_rng(5)
    k = rng.choice(len(i) // 3, 200, replace=False)
    r = 0.002 * scale * 10
    apart, _ = outward_points(v, i, k, 2.2 * r)
    for c in apart:  # 1.2 radii clear of a convex surface: nothing
        assert trimesh_sphere_collision(m, c, r) == []
    touching, normals = outward_points(v, i, k, 0.5 * r)
    for c, n in zip(touching, normals):
        contacts = trimesh_sphere_collision(m, c, r)
        assert contacts
        for con in contacts:
            assert abs(np.linalg.norm(con.normal) - 1) < 0.003
            assert -1e-3 * r <= con.depth <= 1.01 * r
        if scale == 1.0:  # smaller, the contacts lie within 1/1000 unit and merge into the shallowest
            deepest = max(contacts, key=lambda con: con.depth)
            assert abs(deepest.depth - 0.5 * r) < 0.02 * r
            assert np.dot(deepest.normal, n) < -0.9


@pytest.mark.parametrize("scale", [1.0, 1e-2, 1e-3])
def test_separated_copies_do_not_collide_and_touching_ones_do(scale):
    v, i = bumpy_sphere(0.08 * scale, lat=12, lon=24)
    a = TriMesh(v, i)
    rng = np.random.default_rng(6)
    for _ in range(10):
        u = rng.normal(size=3)
        u /= np.linalg.norm(u)
        # Vertices lie within 1.15 radii of the centre: 2.4 radii apart cannot touch, 1.5 must.
        far = TriMesh(v + 2.4 * 0.08 * scale * u, i)
        assert trimesh_trimesh_collision(a, far) == []
        near = TriMesh(v + 1.5 * 0.08 * scale * u, i)
        contacts = trimesh_trimesh_collision(a, near)
        assert contacts
        assert all(abs(np.linalg.norm(c.normal) - 1) < 0.003 for c in contacts)


def test_downward_rays_over_a_metre_scale_mesh_all_hit():
    m = TriMesh(SCAN_V, SCAN_I)
    xs = np.linspace(-0.06, 0.06, 25)
    for x in xs:
        for y in xs:
            if x * x + y * y > 0.06 ** 2:
                continue
            first = trimesh_ray_collision(m, (x, y, 1.0), (0, 0, -1), 2.0)
            closest = trimesh_ray_closest_collision(m, (x, y, 1.0), (0, 0, -1), 2.0)
            assert first is not None and closest is not None
            assert abs(np.linalg.norm(closest.normal) - 1) < 0.003
            assert closest.normal[2] < 0  # the top surface, met from its front
            assert closest.depth <= first.depth


@pytest.mark.parametrize("scale", [1.0, 1e-2])
def test_axis_rays_through_vertices_and_edge_midpoints_enter_closed_meshes(scale):
    v, i = bumpy_sphere(0.08 * scale, lat=16, lon=48, centre=(0.03 * scale, -0.02 * scale, 0.01 * scale))
    m = TriMesh(v, i)
    v32 = v.astype(np.float32).astype(np.float64)
    tri = i.reshape(-1, 3)
    normals = np.cross(v32[tri[:, 1]] - v32[tri[:, 0]], v32[tri[:, 2]] - v32[tri[:, 0]])
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    points = [(v32[k], np.nonzero((tri == k).any(axis=1))[0]) for k in range(len(v32))]
    edges = {}
    for t, (a, b, c) in enumerate(tri):
        for p, q in ((a, b), (b, c), (c, a)):
            edges.setdefault((min(p, q), max(p, q)), []).append(t)
    points += [(((v32[p].astype(np.float32) + v32[q].astype(np.float32)) * np.float32(0.5)).astype(np.float64),
                np.array(ts)) for (p, q), ts in edges.items()]
    reach = 0.5 * scale
    rays = 0
    for p, around in points:
        for axis in range(3):
            for sign in (1.0, -1.0):
                d = np.zeros(3)
                d[axis] = sign
                # Only where every triangle around the point faces the ray does it enter there.
                if not np.all(normals[around] @ d < -1e-3):
                    continue
                rays += 1
                o = p - reach * d
                assert trimesh_ray_collision(m, o, d, 2 * reach) is not None, (p, d)
                assert trimesh_ray_closest_collision(m, o, d, 2 * reach) is not None, (p, d)
    assert rays > 1000


DEGENERATE = [
    pytest.param([[0, 0, 0], [1, 0, 0], [0, 0, 0]], id="repeated corner"),
    pytest.param([[0, 0, 0], [1, 0, 0], [2, 0, 0]], id="collinear"),
    pytest.param([[0.1, 0.2, 0.3], [0.4, 0.9, 1.4], [0.85, 1.95, 3.05]], id="float-collinear sliver"),
]


@pytest.mark.parametrize("corners", DEGENERATE)
def test_degenerate_triangles_touch_nothing(corners):
    v = np.array(corners, dtype=np.float64)
    m = TriMesh(v, [0, 1, 2])
    mid = v.mean(axis=0)
    assert trimesh_sphere_collision(m, mid + (0, 0.4, 0.4), 0.45) == []
    assert trimesh_sphere_collision(m, mid, 0.1) == []
    assert trimesh_capsule_collision(m, mid + (0, 0, 1), mid - (0, 0, 1), 0.1) == []
    across = TriMesh(np.array([mid + (-1, 0, -1), mid + (1, 0, -1), mid + (0, 0, 1)]), [0, 1, 2])
    assert trimesh_trimesh_collision(m, across) == []
    assert trimesh_trimesh_collision(across, m) == []
    for d in np.vstack([np.eye(3), -np.eye(3)]):
        assert trimesh_ray_collision(m, mid - 2 * d, d, 4) is None
        assert trimesh_ray_closest_collision(m, mid - 2 * d, d, 4) is None


def test_a_degenerate_triangle_among_sound_ones_leaves_them_alone():
    # An STL-style repeated corner next to a sound triangle: only the sound one answers.
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float64)
    m = TriMesh(v, [0, 1, 0, 0, 1, 2])
    (c,) = trimesh_sphere_collision(m, (0.5, 0.4, 0.4), 0.45)
    assert c.feature1 == 1 and abs(c.depth - 0.05) < 1e-3
    assert len(m.aabb_set) == 2  # its box stays in the set
