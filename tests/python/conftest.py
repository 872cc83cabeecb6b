import sys
from pathlib import Path

# Tests import the installed module; make sure the source tree never shadows it.
_root = Path(__file__).resolve().parents[2]
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != _root]
