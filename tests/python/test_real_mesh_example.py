"""examples/real_mesh.py on small files of every format it reads, written here by hand."""
import re
import struct

import numpy as np
import pytest

from example_scripts import SANITIZED, load_example, require

if SANITIZED:
    pytest.skip("trimesh's code is not meshcoll's", allow_module_level=True)
require("trimesh")

real_mesh = load_example("real_mesh")

# A 2 x 1 x 1 box; every face's corners run counter-clockwise seen from outside.
BOX_V = np.array([[x, y, z] for x in (0, 2) for y in (0, 1) for z in (0, 1)], dtype=float)
BOX_F = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                  [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])


def write_off(path, v, f):
    lines = ["OFF", f"{len(v)} {len(f)} 0"] + [" ".join(map(str, p)) for p in v] + [f"3 {a} {b} {c}" for a, b, c in f]
    path.write_text("\n".join(lines) + "\n")


def write_obj(path, v, f):
    lines = [f"v {x} {y} {z}" for x, y, z in v] + [f"f {a + 1} {b + 1} {c + 1}" for a, b, c in f]
    path.write_text("\n".join(lines) + "\n")


def write_ply(path, v, f):
    head = ["ply", "format ascii 1.0", f"element vertex {len(v)}", "property float x", "property float y",
            "property float z", f"element face {len(f)}", "property list uchar int vertex_indices", "end_header"]
    lines = head + [" ".join(map(str, p)) for p in v] + [f"3 {a} {b} {c}" for a, b, c in f]
    path.write_text("\n".join(lines) + "\n")


def write_stl_ascii(path, v, f):
    # A soup: each facet repeats its three corners.
    lines = ["solid box"]
    for tri in v[f]:
        lines += ["  facet normal 0 0 0", "    outer loop"] + [f"      vertex {x} {y} {z}" for x, y, z in tri]
        lines += ["    endloop", "  endfacet"]
    path.write_text("\n".join(lines + ["endsolid box"]) + "\n")


def write_stl_binary(path, v, f):
    data = bytearray(80) + struct.pack("<I", len(f))
    for tri in v[f]:
        data += struct.pack("<12fH", 0, 0, 0, *tri.ravel(), 0)
    path.write_bytes(bytes(data))


WRITERS = {"off": write_off, "obj": write_obj, "ply": write_ply, "ascii.stl": write_stl_ascii,
           "binary.stl": write_stl_binary}


@pytest.mark.parametrize("kind", sorted(WRITERS))
def test_box_file_loads_with_its_triangles_and_winding(tmp_path, kind, capsys):
    path = tmp_path / f"box.{kind}"
    WRITERS[kind](path, BOX_V, BOX_F)
    vertices, indices, note = real_mesh.load(str(path))
    assert vertices.dtype == np.float32 and vertices.shape == (8, 3)
    assert indices.dtype == np.int32 and indices.shape == (36,)
    # Welding renumbers the vertices but keeps every triangle's corners in their order.
    np.testing.assert_array_equal(vertices[indices].reshape(-1, 3, 3), BOX_V[BOX_F])
    assert ("welded to 8" in note) == kind.endswith("stl")

    real_mesh.main([str(path)])
    out = capsys.readouterr().out
    assert re.search(r"^  12 triangles; ", out, re.M)
    assert "bounds x [0, 2]  y [0, 1]  z [0, 1]" in out
    moved = re.search(r"moved by [\d.]+ in x: (\d+) contacts", out)
    assert moved and int(moved.group(1)) > 0
    assert re.search(r"ray down the middle: hits triangle (10|11) at z=1 ", out)  # the top face, +z
    assert re.search(r"decimate to 3: \d+ triangles", out)


def test_inward_winding_is_named(tmp_path, capsys):
    path = tmp_path / "inside_out.off"
    write_off(path, BOX_V, BOX_F[:, ::-1])
    real_mesh.main([str(path)])
    out = capsys.readouterr().out
    assert "hits triangle 8 at z=0 " in out  # the far side: the bottom, seen from inside
    assert "but before that, triangle 10 at z=1 faces away from the ray: the winding is inward" in out


def test_file_without_triangles_is_refused(tmp_path):
    path = tmp_path / "points.ply"
    write_ply(path, BOX_V, BOX_F[:0])
    with pytest.raises(SystemExit, match="holds no triangles"):
        real_mesh.main([str(path)])
