"""Loads a script of examples/ as a module, for the tests that run the examples."""
import ctypes
import importlib
import importlib.util
import os
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# Under the sanitizer build (scripts/sanitize.sh) the third-party code these examples drive (trimesh,
# Dask's worker processes) would be checked as well; its reports are not about meshcoll's code.
SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")


def require(module):
    """Import a package an example needs: skip without it, except in CI, which installs it (.[test])."""
    if os.environ.get("CI") == "true":
        return importlib.import_module(module)
    import pytest

    return pytest.importorskip(module, reason=f"{module} is not installed (pip install .[test])")


def load_example(name):
    """The module examples/<name>.py, registered under that name.

    examples/ is deliberately not put on sys.path: processes started from here (Dask's workers) must
    get by with what the example sends them, as on a cluster that has no copy of the file.
    """
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module
