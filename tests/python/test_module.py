import copy
import importlib
import pickle
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import meshcoll


def test_constants_and_docstring():
    assert meshcoll.KX_BUFFER_MANAGER_SYSTEM == 0
    assert meshcoll.KX_BUFFER_MANAGER_SHARED == 1
    assert meshcoll.KX_BUFFER_MANAGER__MAX == 2
    assert meshcoll.__doc__ is None
    assert meshcoll.np is importlib.import_module("numpy")


def test_attribute_order():
    # A fresh interpreter: other tests rebind module globals, which moves them to the end.
    code = "import meshcoll; print(' '.join(n for n in vars(meshcoll) if not n.startswith('__')))"
    names = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           check=True).stdout.split()
    expected = [
        "AABB", "AABBSet", "TriMesh", "np",
        "trimesh_trimesh_collision", "trimesh_sphere_collision", "trimesh_plane_collision",
        "trimesh_capsule_collision", "trimesh_ray_collision", "trimesh_ray_closest_collision",
        "Contact", "KX_BUFFER_MANAGER_SHARED", "KX_BUFFER_MANAGER_SYSTEM", "KX_BUFFER_MANAGER__MAX",
        # Extensions, after every name above.
        "trimesh_trimesh_collision_batch", "trimesh_sphere_collision_batch", "trimesh_plane_collision_batch",
        "trimesh_capsule_collision_batch", "trimesh_ray_collision_batch", "trimesh_ray_closest_collision_batch",
        "RayHits", "ContactArrays", "PlaneHits",
    ]
    assert names == expected


def test_reimport_and_reload_give_same_object():
    first = meshcoll
    del sys.modules["meshcoll"]
    again = importlib.import_module("meshcoll")
    assert again is first
    assert importlib.reload(again) is first
    assert sys.modules["meshcoll"] is first


def _instances():
    out = [meshcoll.AABB(0, 1, 0, 1, 0, 1)]
    for name in ("AABBSet",):
        if hasattr(meshcoll, name):
            out.append(getattr(meshcoll, name)(2))
    return out


@pytest.mark.parametrize("refuse", [pickle.dumps, copy.copy, copy.deepcopy,
                                    lambda o: o.__reduce__(), lambda o: o.__setstate__({})])
def test_pickling_and_copying_refused(refuse):
    for obj in _instances():
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
            refuse(obj)


def test_pickling_refusal_names_the_class_in_the_traceback():
    class Sub(meshcoll.AABBSet):
        pass

    mesh = meshcoll.TriMesh(np.eye(3), [0, 1, 2])
    for obj, cls in [(meshcoll.AABB(0, 1, 0, 1, 0, 1), "AABB"), (meshcoll.AABBSet(1), "AABBSet"),
                     (Sub(1), "AABBSet"), (mesh, "TriMesh")]:
        for method, call in [("__reduce__", lambda: obj.__reduce__()), ("__setstate__", lambda: obj.__setstate__(0))]:
            with pytest.raises(TypeError) as info:
                call()
            assert _innermost(info.value) == f"meshcoll.{cls}.{method}"


def test_weak_references():
    for obj in _instances():
        r = weakref.ref(obj)
        assert r() is obj


def test_second_interpreter_refused():
    # A subinterpreter does not inherit sys.path changes made at run time: hand it ours.
    code = textwrap.dedent(
        f"""
        import sys
        try:
            import _interpreters as interpreters  # 3.13: returns the failure
        except ImportError:
            import _xxsubinterpreters as interpreters  # up to 3.12: raises it
        import meshcoll
        # From 3.12 on subinterpreters are isolated by default (a GIL of their own), which the import
        # system refuses for this module before it runs; a shared-GIL one reaches the module's check.
        if hasattr(interpreters, "new_config"):
            sub = interpreters.create("legacy")
        else:
            sub = interpreters.create(isolated=False)
        try:
            failure = interpreters.run_string(sub, "import sys; sys.path[:] = {sys.path!r}; import meshcoll")
        except getattr(interpreters, "RunFailedError", ()) as e:
            failure = e
        print("IMPORTED" if failure is None else f"FAILED: {{getattr(failure, 'formatted', failure)}}")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "FAILED:" in out
    assert "ImportError" in out
    assert ("Interpreter change detected - this module can only be loaded into one interpreter "
            "per process.") in out


def _innermost(e):
    tb = e.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_name


def test_traceback_names_the_operation():
    try:
        meshcoll.AABB(1)
    except TypeError as e:
        tb = e.__traceback__
        names = []
        while tb is not None:
            names.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert names[-1] == "meshcoll.AABB.__cinit__"
    else:
        pytest.fail("no error")
