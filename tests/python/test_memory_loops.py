"""Every public operation run thousands of times keeps memory and reference counts flat.

Python objects are measured by the collector's object count, the interpreter allocator's block count
and tracemalloc, native memory by the C runtime's count of bytes in use (mallinfo2, where the allocator
reports it) and the resident set size from /proc/self/statm. Each operation runs a warm-up batch
(caches, free lists and process-wide tables settle), then two measured batches. A leak of one small
object, or of a native block, per call grows the measures in proportion to the batch; the
interpreter's and NumPy's caches grow by a bounded amount, which the thresholds allow. Batches are sized
by the cost of a call (1,000 to 4,000 calls a batch), so the whole file runs in about half a minute.
"""
import ctypes
import gc
import os
import sys
import time
import tracemalloc

import numpy as np
import pytest

import meshcoll

from public_operations import catalogue

OPS = catalogue()
OPERATIONS = sorted(OPS)
PAGE = os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _native_in_use():
    """Bytes the C runtime has handed out and not taken back, or None where it does not say."""
    try:
        f = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    f.restype = MallInfo2
    return lambda: f().uordblks + f().hblkhd


NATIVE_IN_USE = _native_in_use()
# Under AddressSanitizer (scripts/sanitize.sh) freed memory sits in quarantine, PYTHONMALLOC=malloc
# bypasses the block count and the allocator keeps no count of bytes in use: none of the measures here
# means anything, and its leak checker at exit looks at every block instead.
SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")
pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizer's leak checker covers this run")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


@pytest.fixture(scope="module")
def ops():
    # Everything that exists now goes to the collector's permanent generation, so each collection
    # below looks only at what the loops made: fast, and the object counts are of those alone.
    gc.collect()
    gc.freeze()
    yield OPS
    gc.unfreeze()


def batch_size(op):
    """Calls in one batch: about 20 ms worth, at least 1000, at most 4000 (so every operation runs some
    thousands of times: a warm-up batch and two measured ones)."""
    start = time.perf_counter()
    for _ in range(20):
        op.run()
    per_call = (time.perf_counter() - start) / 20
    return int(min(4000, max(1000, 0.02 / max(per_call, 1e-9))))


def run_batch(op, n):
    for _ in range(n):
        op.run()
    gc.collect()


def measure_batch(op, n, watched):
    """Growth of the Python measures over one batch."""
    refs = [sys.getrefcount(o) for o in watched]
    objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
    traced = tracemalloc.get_traced_memory()[0]
    run_batch(op, n)
    grown = {
        "collected objects": len(gc.get_objects()) - objects,
        "allocated blocks": sys.getallocatedblocks() - blocks,
        "traced bytes": tracemalloc.get_traced_memory()[0] - traced,
    }
    after = [sys.getrefcount(o) for o in watched]  # measured as before: no pairing tuple holds o
    grown["references"] = max(a - b for a, b in zip(after, refs))
    return grown


@pytest.mark.parametrize("name", OPERATIONS)
def test_repeated_calls_stay_flat(ops, name):
    op = ops[name]
    # Contact's text formats NumPy arrays, and NumPy's formatting leaves a name in the interpreter's
    # attribute cache now and then for the first tens of thousands of calls: longer batches keep that
    # far below the limits.
    n = 1000 if "(Contact)" in name else batch_size(op)
    watched = [None, True, False, np, meshcoll.Contact]
    watched += [c.cell_contents for c in op.run.__closure__ or ()] + list(op.run.__defaults__ or ())
    run_batch(op, n)

    native_before = NATIVE_IN_USE() if NATIVE_IN_USE else 0
    rss_before = resident_bytes()
    tracemalloc.start()
    try:
        first = measure_batch(op, n, watched)
        second = measure_batch(op, n, watched)
    finally:
        tracemalloc.stop()
    native_grown = (NATIVE_IN_USE() - native_before) if NATIVE_IN_USE else 0
    rss_grown = resident_bytes() - rss_before

    # A leak grows a measure in both batches; the interpreter's and NumPy's caches (NumPy's array
    # formatting fills one for tens of thousands of calls) now and then in one. So the smaller growth
    # of the two counts. Objects the collector tracks (lists, tuples, dicts, Contacts, meshes, boxes)
    # are counted exactly, all small objects by the interpreter's allocator (not while PYTHONMALLOC=malloc
    # bypasses it); one leaked number per call exceeds the bytes allowed.
    limits = {"collected objects": 16, "allocated blocks": 32 + n // 4, "traced bytes": 16384 + 8 * n,
              "references": n // 2}
    for measure, limit in limits.items():
        grown = min(first[measure], second[measure])
        assert grown < limit, f"{grown} more {measure} after each of two batches of {n} calls"
    # A leaked native block of 64 bytes or more per call exceeds this.
    assert native_grown < 65536 + 48 * n, f"{native_grown} native bytes more after {2 * n} calls"
    assert rss_grown < 16 << 20, f"resident set grew by {rss_grown} bytes over {2 * n} calls"
