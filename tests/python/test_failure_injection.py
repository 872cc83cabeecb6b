"""Every public operation with its N-th allocation failing, for every N along its path.

Two kinds of allocation are failed, one at a time, by the test extension `_failinject` (tests/failinject/):
- "native": the C runtime requests made by meshcoll's own code (core, simplifier, module), through an
  interposer preloaded in front of the C runtime that counts only requests whose return address lies in
  meshcoll's shared object. The release module itself is unchanged and reads no setting.
- "python": the requests to the interpreter's three allocator domains that meshcoll's own code makes,
  directly or through the interpreter functions it calls (objects, strings, exceptions, traceback
  entries). Requests that NumPy or Python code running inside the call make are left alone: NumPy does
  not survive failed requests of its own everywhere (it crashes in some reductions, or returns a
  scalar array where a buffer export failed), and that is not meshcoll's to test. CPython's own
  `_testcapi.set_nomemory` (present in this build) fails every request alike and keeps no count, so the
  extension does this with hooks of its own.

For each N the operation must either raise MemoryError or, when the failed request was one it can do
without, succeed with the normal result; afterwards it must have released every native block it took,
and the same call on the same objects must succeed with the same result as before. A second sweep fails
the N-th request and every later one. Python-side leaks show as objects or references that a repeated
sweep leaves behind (and, for untracked objects, in the sanitizer run's leak check at exit).

The extension and the interposer are built by scripts/failinject.sh and scripts/sanitize.sh, which put
them on the path and preload the interposer; without them these tests are skipped.
"""
import gc
import os
import sys

import numpy as np
import pytest

import meshcoll

from public_operations import catalogue

fi = pytest.importorskip("_failinject", reason="run through scripts/failinject.sh or scripts/sanitize.sh")

OPS = catalogue()
OPERATIONS = sorted(OPS)
DOMAINS = ["native", "python"]


@pytest.fixture(scope="module")
def ops():
    return OPS


@pytest.fixture(scope="module", autouse=True)
def target():
    assert fi.target(os.path.basename(meshcoll.__file__)), "meshcoll's shared object not found"


def expected_error(e):
    """MemoryError, also as the context of an error raised while handling one (a traceback entry that
    could not be made)."""
    while e is not None:
        if isinstance(e, MemoryError):
            return True
        e = e.__context__
    return False


def native_live():
    live = fi.native_live()
    if live:
        gc.collect()
        live = fi.native_live()
    return live


def sweep(domain, op, every_later, limit=100000):
    """Runs the failing calls for N = 1, 2, ... until one fails nothing; returns how many were failed."""
    expected = op.observe(op.run())
    for n in range(1, limit):
        try:
            result, error = fi.call(domain, n, every_later, op.run), None
        except BaseException as e:  # noqa: B036 - anything but MemoryError is a finding
            result, error = None, e
        calls, fired = fi.stats()
        where = f"{domain} request {n} of {calls} ({'and every later one ' if every_later else ''}failed)"
        if error is not None and not expected_error(error):
            raise AssertionError(f"{where}: {type(error).__name__}: {error}") from error
        if fired == 0:
            assert error is None, f"{where}: failed with nothing failed"
            assert op.observe(result) == expected, f"{where}: result differs"
            return n - 1
        if error is None:
            # The call did without the request: its result must be the normal one.
            got = op.observe(result)
            assert got == expected, f"{where}: succeeded with another result:\n{got}\ninstead of\n{expected}"
        del result, error
        if domain == "native":
            assert native_live() == 0, f"{where}: {fi.native_live()} native blocks not released"
        again = op.run()
        assert op.observe(again) == expected, f"{where}: the next call gives another result"
        del again
    raise AssertionError("the sweep did not end")


@pytest.mark.parametrize("every_later", [False, True], ids=["one", "all-later"])
@pytest.mark.parametrize("domain", DOMAINS)
@pytest.mark.parametrize("name", OPERATIONS)
def test_failed_allocation(ops, name, domain, every_later):
    if domain == "native" and not fi.native_available():
        pytest.skip("the allocation interposer is not preloaded")
    op = ops[name]
    op.run()  # caches and process-wide tables settle first
    sweep(domain, op, every_later)


def held_objects(op):
    """The objects an operation works on: its function's defaults and closure."""
    held = list(op.run.__defaults__ or ()) + [c.cell_contents for c in op.run.__closure__ or ()]
    return [o for o in held if not isinstance(o, (int, float, str, tuple))]


@pytest.mark.parametrize("name", OPERATIONS)
def test_failed_python_requests_leak_no_reference(ops, name):
    """A sweep over every N leaves the number of collected objects and the reference counts of the objects
    involved (and of NumPy and Contact) where they were. Leaked objects that the collector does not track
    (numbers, strings) are found by the leak checker of the sanitizer run; references to None, True and
    False, which the interpreter's caches move about, by the long loops of test_memory_loops."""
    op = ops[name]
    sweep("python", op, False)
    watched = [np, meshcoll.Contact] + held_objects(op)
    refs = [sys.getrefcount(o) for o in watched]
    gc.collect()
    objects = len(gc.get_objects())
    failed = sweep("python", op, False)
    gc.collect()
    grown = len(gc.get_objects()) - objects
    assert grown <= 0, f"{grown} more objects after {failed} failed requests"
    after = [sys.getrefcount(o) for o in watched]  # measured as before: no pairing tuple holds o
    for o, b, a in zip(watched, refs, after):
        assert a <= b, f"{a - b} more references to {o!r:.60}"


# The operations whose result arrays NumPy makes through its C interface, with no Python code of the
# test's own (NumPy arithmetic, patches) inside the call.
RESULT_OPERATIONS = [name for name in OPERATIONS if name.startswith((
    "trimesh_trimesh_collision(", "trimesh_sphere_collision(", "trimesh_capsule_collision(",
    "trimesh_plane_collision(", "trimesh_ray_collision(", "trimesh_ray_closest_collision(",
    "trimesh_sphere_collision_batch(small, threads=1)", "trimesh_plane_collision_batch(small, threads=1)",
    "trimesh_trimesh_collision_batch(small)", "trimesh_capsule_collision_batch(small)",
    )) and "as written" not in name]


@pytest.mark.parametrize("every_later", [False, True], ids=["one", "all-later"])
@pytest.mark.parametrize("name", RESULT_OPERATIONS)
def test_failed_allocation_anywhere_while_results_are_made(ops, name, every_later):
    """NumPy's own requests fail too ("python-all"): the arrays of the results, however they are made,
    give MemoryError or the normal result, never a partial one. Not under the sanitizer build, whose leak
    check at exit also sees blocks that the interpreter's own compiler loses when one of its requests
    fails inside the call (seen in the ray and plane sweeps), which are not meshcoll's."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the interpreter's own failure paths are not meshcoll's to check for leaks")
    op = ops[name]
    op.run()
    sweep("python-all", op, every_later)


def requests_of(op):
    fi.call("python", 0, False, op.run)
    return fi.stats()[0]


def test_results_are_made_natively_while_nothing_is_rebound(ops):
    """Without this the comparisons with the calls as written would compare a way with itself: the same
    query asks the interpreter for fewer blocks on the native way than through np.array and Contact."""
    native, written = ops["trimesh_sphere_collision(small)"], ops["trimesh_sphere_collision(results as written)"]
    assert native.observe(native.run()) == written.observe(written.run())
    contacts, written_requests = len(native.run()), requests_of(written)
    if written_requests == 0:
        pytest.skip("no request is told apart as meshcoll's in this build")
    assert contacts > 1 and requests_of(native) + 4 * contacts <= written_requests
