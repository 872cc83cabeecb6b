"""Writes the committed seed corpora of the libFuzzer targets (fuzz/corpus/<target>/), in the byte
layout that fuzz/fuzz_input.hpp reads: each real is a selector byte and either a multiple of 1/8 or
raw float bits. Run it after changing a target's layout: python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def nice(v):  # a multiple of 1/8 in [-16, 15.875]
    return bytes([64, int(round(v * 8)) & 0xFF])


def raw(f):  # any float, NaN and infinities included
    return bytes([0]) + struct.pack("<f", f)


def reals(*vs):
    return b"".join(raw(v) if isinstance(v, str) or abs(v) > 15 or v != v else nice(v) for v in vs)


def real(v):
    return raw(float(v)) if isinstance(v, str) else reals(v)


NAN, INF = float("nan"), float("inf")


def box(b, keep=True):
    return b"".join(raw(v) if (v != v or abs(v) > 15) else nice(v) for v in b) + bytes([0 if keep else 255])


def small_set(boxes):  # shape, count, cell, origin selector (none), the boxes
    return bytes([0, len(boxes), 0, 255]) + b"".join(box(b) for b in boxes)


def large_set(count, cell_byte, odd=(), in_order=False):
    """A grid of `count` boxes (560 + n), each grown by its byte; `odd` maps index -> box. Its cells
    are visited in a scattered order unless `in_order`."""
    out = bytes([255 if in_order else 200]) + struct.pack("<H", count - 560) + bytes([cell_byte, 255])
    for i in range(count):
        if i in odd:
            out += bytes([255]) + box(odd[i])
        else:
            out += bytes([0, i % 3])
    return out


def box_set_seeds():
    unit = (0, 1, 0, 1, 0, 1)
    yield "small", bytes([0]) + small_set([unit, (0.5, 2, 0.5, 2, 0.5, 2), (3, 4, 3, 4, 3, 4)]) + \
        small_set([(0.75, 1, 0, 1, 0, 1)]) + box((0, 1, 0, 1, 0, 1)) + reals(0.5, 0.5, -1, 0, 0, 1, 4)
    yield "nan-inf", bytes([0]) + small_set([(NAN, 1, 0, 1, 0, 1), (-INF, INF, -INF, INF, -INF, INF)]) + \
        small_set([unit, (NAN,) * 6]) + box((NAN, 0, 0, 0, 0, 0)) + reals(NAN, 0, 0, 1, 0, 0, INF)
    yield "self", bytes([2]) + small_set([unit, unit, (1, 2, 1, 2, 1, 2)]) + small_set([])
    yield "never-updated", bytes([1]) + large_set(640, 1, {3: (NAN,) * 6}, in_order=True) + small_set([(-INF, INF) * 3])
    yield "quicksort", bytes([0]) + large_set(700, 2) + large_set(650, 3)
    yield "radix", bytes([2]) + large_set(900, 1) + small_set([]) + box((0, 4, 0, 1, 0, 4))
    yield "beyond-key-range", bytes([0]) + large_set(880, 4, {0: (5000, 5001, 0, 1, 0, 1)}) + large_set(700, 4)


def mesh(vertices, indices, matrix=None):
    out = bytes([0, len(vertices) - 1, len(indices) - 3])
    out += b"".join(reals(*v) for v in vertices)
    out += bytes(indices)
    if matrix is None:
        return out + bytes([0])
    out += bytes([200])
    ident = [1 if i % 5 == 0 else 0 for i in range(16)]
    for i, v in enumerate(matrix):
        out += bytes([0]) if v == ident[i] else bytes([255]) + real(v - ident[i])
    return out


def grid_mesh(n, cell_byte, bumps=(), in_order=False):
    out = bytes([255 if in_order else 200, n - 18, cell_byte])
    for i in range((n + 1) ** 2):
        out += (bytes([255]) + real(bumps[i])) if i in bumps else bytes([0])
    return out + bytes([0])


QUAD = ([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [0, 1, 2, 0, 2, 3])
TILT = [1, 0, 0, 0.5, 0, 0, -1, 0.5, 0, 1, 0, -0.5, 0, 0, 0, 1]


def mesh_query_seeds():
    queries = reals(0.5, 0.5, 0.1, 0.3) + reals(0.3, 0.2, 0.3, 0.2, 0.8, 0.5, 0.1) + reals(0, 0, 1, 0.05) + \
        reals(0.5, 0.5, 1, 0, 0, -1, 4) + reals(0.25, 0)
    yield "quads", mesh(*QUAD) + bytes([128]) + mesh(*QUAD, TILT) + bytes([0]) + queries
    yield "self", mesh(*QUAD) + bytes([0, 1]) + queries
    yield "nan-vertex", mesh([(NAN, 0, 0), (1, 0, 0), (0, 1, INF)], [0, 1, 2]) + bytes([128]) + \
        mesh(*QUAD) + bytes([0]) + queries
    yield "grids", grid_mesh(20, 3, {5: 0.5}) + bytes([128]) + mesh(*QUAD) + bytes([0]) + queries
    yield "grid-quad", grid_mesh(22, 1, in_order=True) + bytes([128]) + mesh(*QUAD, TILT) + bytes([1]) + queries


def triangle_seeds():
    tri = lambda *vs: reals(*[c for v in vs for c in v])
    yield "crossing", tri((0, 0, 0), (1, 0, 0), (0, 1, 0)) + tri((0.2, 0.2, -0.5), (0.3, 0.2, 0.5), (0.2, 0.3, 0.5)) + \
        reals(0.2, 0.2, 0.1, 0.3, 0.1, 0.1, 0.5, 0.4, 0.4, 0.2, 0.2, 0.2, 1, 0, 0, -1, 2)
    yield "coplanar", tri((0, 0, 0), (1, 0, 0), (0, 1, 0)) + tri((0, 0, 0), (0, 1, 0), (1, 0, 0))
    yield "degenerate", tri((0, 0, 0), (0, 0, 0), (1, 1, 1)) + tri((NAN, 0, 0), (INF, 0, 0), (0, 0, 0))


def simplifier_seeds():
    def grid(n, wave):
        verts, corners = [], []
        for r in range(n + 1):
            for c in range(n + 1):
                verts.append((c, r, wave * ((r + c) % 3) * 0.125))
        for r in range(n):
            for c in range(n):
                a = r * (n + 1) + c
                corners += [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
        return verts, corners

    for name, (verts, corners), target in (("flat", grid(5, 0), 10), ("wavy", grid(6, 1), 20),
                                           ("all-passes", grid(4, 1), -1)):
        out = bytes([len(verts) - 1]) + struct.pack("<H", len(corners))
        out += b"".join(reals(*v) for v in verts) + bytes(corners) + bytes([target & 0xFF])
        yield name, out
    yield "nan", bytes([3]) + struct.pack("<H", 6) + reals(0, 0, 0, 1, 0, 0, NAN, 1, 0, 0, 1, INF) + \
        bytes([0, 1, 2, 0, 2, 3, 0])


def input_hash(data):  # fuzz_input_hash: FNV-1a over the whole input
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


# The seeds that take the large paths, with the checksum slice they need: (share, sub-share).
LARGE = {"box_set": {"never-updated": (16, 1), "quicksort": (16, 1), "radix": (16, 1), "beyond-key-range": (16, 1)},
         "mesh_queries": {"grids": (16, 1), "grid-quad": (16, 4)}}


def in_slice(data, share, sub):
    h = input_hash(data)
    return h % share == 0 and h // share % sub == 0


def padded(data, share, sub):
    """data with trailing reals of value 0 (a selector from 32 and a zero byte, what a read past the
    end gives too) until its checksum falls in the slice."""
    pads = [b""] + [bytes([s, 0]) for s in range(32, 256)]
    for p in pads:
        for q in pads:
            if in_slice(data + p + q, share, sub):
                return data + p + q
    raise RuntimeError("no padding found")


def main():
    for target, seeds in (("box_set", box_set_seeds), ("mesh_queries", mesh_query_seeds),
                          ("triangle_contact", triangle_seeds), ("simplifier", simplifier_seeds)):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds():
            if name in LARGE.get(target, {}):
                data = padded(data, *LARGE[target][name])
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
