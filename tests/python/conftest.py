import sys
from pathlib import Path

# Tests import the installed module; make sure the source tree never shadows it.
_root = Path(__file__).resolve().parents[2]
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != _root]


import numpy as np  # noqa: E402

from meshcoll import TriMesh  # noqa: E402


def grid_arrays(n, z=0.0, wave=False):
    """An n x n grid of unit squares, two triangles each, facing +z: vertices (float64) and flat indices
    (int32). With `wave` the heights follow a gentle wave instead of the constant z."""
    xs, ys = np.meshgrid(np.arange(n + 1.0), np.arange(n + 1.0))
    zs = np.sin(xs.ravel() * 0.3) * np.cos(ys.ravel() * 0.2) if wave else np.full(xs.size, z)
    v = np.c_[xs.ravel(), ys.ravel(), zs]
    idx = []
    for r in range(n):
        for c in range(n):
            a = r * (n + 1) + c
            idx += [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
    return v, np.array(idx, dtype=np.int32)


def grid_mesh(n, z=0.0, wave=False):
    """The grid of grid_arrays as a TriMesh."""
    return TriMesh(*grid_arrays(n, z, wave))
